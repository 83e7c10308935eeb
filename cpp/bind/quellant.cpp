// Online identification: the entry function `quellant`, the per-CV identification and its task
// runner, the band and grid helpers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/entry.hpp"
#include "common/help_texts.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/dataprep.hpp"
#include "qx/identify.hpp"
#include "qx/usable_signals.hpp"

namespace qx::bind {

namespace {

constexpr const char* module_name = "Qandrix.quellant";

py::module_ self_module() { return py::module_::import(module_name); }

// Whole numbers of any array-like, fractions truncated toward zero.
IVec whole_numbers(py::handle obj, const char* what) {
    const Vec v = flatten(as_float_array(obj));
    IVec out(v.size());
    for (Index i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i]))
            throw py::value_error(std::string(what) + " must hold finite whole numbers");
        out[i] = static_cast<std::int64_t>(std::trunc(v[i]));
    }
    return out;
}

Mat float_matrix(py::handle obj) {
    py::array a = as_float_array(obj);
    probe(unpack_shape2(a));
    return to_mat(a);
}

// One-character grades (row-major) as a "<U1" array of the given shape that owns its letters, as
// every result array does: the reshaped array is a view, so its copy is returned.
py::array grade_array(const std::vector<char>& grades, const py::tuple& shape) {
    return letter_array({grades.data(), grades.size()}).attr("reshape")(shape).attr("copy")();
}

// The stored dither sequence beside this module, read anew for every CV.
Vec read_noise() {
    py::object np = py::module_::import("numpy");
    py::object module_file = self_module().attr("__file__");
    py::object folder = py::module_::import("pathlib").attr("Path")(module_file).attr("parent");
    py::object path = folder.attr("joinpath")("rdn17046.npz");
    py::object archive = np.attr("load")(path, py::arg("allow_pickle") = false);
    py::object data;
    try {
        data = archive.attr("__getitem__")("rdn17046");
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
    return flatten(as_float_array(data));
}

CvResult run_task(const CvTask& task, PythonHost& host, CvWorkspace* workspace = nullptr) {
    const Vec noise = read_noise();
    return without_gil([&] { return identify_single_cv(task, noise, host, workspace); });
}

py::tuple result_tuple(const CvResult& r) {
    const py::tuple nu = py::make_tuple(r.grade.size());
    return py::make_tuple(py::int_(r.cv_k), from_vec(r.MeanUk), from_vec(r.STDuk), py::float_(r.MeanYk),
                          py::float_(r.STDyk), grade_array(r.grade, nu), grade_array(r.grade_future, nu),
                          from_vec(r.nonD), from_vec(r.ratio_future), from_vec(r.w), from_vec(r.low_order_A),
                          from_mat(r.low_order_B), from_cmat(r.response), from_mat(r.bnd), from_mat(r.bnd_future));
}

// ---- _identify_single_cv --------------------------------------------------------------------

py::object identify_single_cv_py(const Args& a) {
    const py::int_ cv_k = to_int(a[0], "cv_k");
    const py::int_ cv_int = to_int(a[8], "CV_INT_k");
    const py::int_ n_test = to_int(a[9], "Ntest");
    const double delta = float_of(a[10]);
    const Mat U = float_matrix(a[2]);
    const auto [size_rows, size_cols] = unpack_shape2(as_float_array(a[7]));
    CvTask task;
    task.labels.cv_k = int64_of(cv_k);
    const Mat Y = flatten(as_float_array(a[1]));
    task.Y = &Y;
    task.U = &U;
    task.delays = flatten(as_float_array(a[3]));
    const IVec used = whole_numbers(a[4], "MVIndk");
    task.mv_ind.assign(used.data(), used.data() + used.size());
    task.usable.samples = whole_numbers(a[5], "SlSampk");
    const IVec bounds = whole_numbers(a[6], "SlIndk");
    if (bounds.size() % 2 != 0) throw py::value_error("SlIndk must hold [start, end] rows");
    task.usable.intervals = IMat(bounds.size() / 2, 2);
    for (Index i = 0; i < bounds.size() / 2; ++i)
        task.usable.intervals.row(i) << bounds[2 * i], bounds[2 * i + 1];
    task.mv_size_shape = {size_rows, size_cols};
    task.cv_int = int64_of(cv_int);
    probe(int64_of(n_test));  // the test length must be a 64-bit integer, though one CV's fit ignores it
    task.delta_progress = delta;
    PythonHost host({module_name, "_identify_single_cv"});
    return result_tuple(run_task(task, host));
}

py::object run_identify_single_cv(const Args& a) {
    const py::dict args = keyword_mapping(a[0]);
    return self_module().attr("_identify_single_cv")(**args);
}

// ---- The internal routine -------------------------------------------------------------------

// The CVs' excluded intervals, rows [start, end] at the rate of the data; a down-sampling factor
// (`scaled`) asks the entries to be of the form that the scaling of the list form takes.
std::vector<Mat> all_cv_slices(py::handle CVslice, Index ny, bool scaled,
                               const std::vector<std::string>& cv_names) {
    require_entries(CVslice, ny, "CVslice", "columns of CVdata");
    std::vector<Mat> slices;
    const auto list = py::reinterpret_borrow<py::list>(CVslice);
    for (Index k = 0; k < ny; ++k)
        slices.push_back(read_cv_slices(list[k], scaled, RecordLabels::of_cv(k, cv_names, {}, 1).cv()).rows);
    return slices;
}

IMat delay_matrix(py::handle Delay) {
    const Mat d = data_matrix(Delay, "Delay", cv_by_mv_layout);
    IMat out(d.rows(), d.cols());
    for (Index i = 0; i < d.rows(); ++i)
        for (Index j = 0; j < d.cols(); ++j) {
            if (!std::isfinite(d(i, j))) throw py::value_error("Delay must hold finite whole numbers");
            out(i, j) = static_cast<std::int64_t>(std::trunc(d(i, j)));
        }
    return out;
}

struct CallArgs {
    py::object MVdata, MVname, MVsize, CVdata, CVname, CV_INT, CV_MVVALV, CVslice;
    py::int_ Ntest, Tident;
    py::object Tunit, Delay, Expect;
    py::int_ Tfactor;
    bool use_expect = false;
};

std::vector<std::int64_t> integrator_flags(py::handle CV_INT, Index ny) {
    require_entries(CV_INT, ny, "CV_INT", "columns of CVdata");
    std::vector<std::int64_t> flags;
    const py::list list = py::reinterpret_borrow<py::list>(CV_INT);
    for (Index k = 0; k < ny; ++k)
        flags.push_back(equals_one(list[k]) ? 1 : 0);
    return flags;
}

struct Identified {
    IdentificationData data;
    MimoModelSet model;
};

// `mv`: the MV data as converted for the screening. Without down-sampling they move into the
// identification's data, which keep them at the rate of the input data for the post-processing.
Identified online_identification(const CallArgs& c, PythonHost& host, Mat& mv) {
    Identified out;
    IdentificationData& d = out.data;
    d.MVdata = int64_of(c.Tfactor) == 1 ? std::move(mv) : mv;
    d.CVdata = data_matrix(c.CVdata, "CVdata", cv_data_layout);
    const Index nu = d.MVdata.cols(), ny = d.CVdata.cols();
    py::array mv_size = as_float_array(c.MVsize);
    for (py::ssize_t i = 0; i < mv_size.ndim(); ++i) d.mv_size_shape.push_back(mv_size.shape(i));
    d.Delay = delay_matrix(c.Delay);
    d.Tfactor = static_cast<double>(int64_of(c.Tfactor));
    d.mv_names = name_texts(c.MVname);
    d.cv_names = name_texts(c.CVname);
    d.slices = all_cv_slices(c.CVslice, ny, d.Tfactor > 1.0, d.cv_names);
    // Still at the rate of the caller's data, so the warning quotes the rows as they were given.
    for (std::size_t k = 0; k < d.slices.size(); ++k) {
        const RecordLabels labels = RecordLabels::of_cv(static_cast<Index>(k), d.cv_names, {}, 1);
        warn_ignored_slice_rows(d.slices[k], labels.cv(), host);
    }
    d.use_expect = c.use_expect;
    if (d.use_expect) d.Expect = data_matrix(c.Expect, "Expect", cv_by_mv_layout);
    probe(int64_of(c.Ntest));  // the test length must be a 64-bit integer, though identification ignores it
    d.CV_INT = integrator_flags(c.CV_INT, ny);

    std::vector<CvTask> tasks = without_gil([&] { return prepare_identification(d, host); });
    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    PythonHost cv_host({module_name, "_identify_single_cv"});
    std::vector<CvResult> results;
    CvWorkspace workspace;  // what one CV leaves for the next, dropped when the loop ends
    for (const CvTask& task : tasks) {
        host.check_interrupt();
        std::optional<CvResult> result;
        run_sequential_step([&] { result = run_task(task, cv_host, &workspace); }, host);
        results.push_back(std::move(*result));
    }
    out.model = without_gil([&] { return assemble_model(results, d, nu, host); });
    return out;
}

// ---- quellant -------------------------------------------------------------------------------

// Every delay a whole number of at least one sample, in the caller's array and its own dtype;
// valve-position CVs have none. The arguments are checked first, so that a refusal leaves the
// caller's Delay as it was.
void adjust_delays(py::handle Delay, py::handle CV_MVVALV, Index ny, Index nu) {
    if (!py::isinstance<py::array>(Delay))
        throw py::type_error("Delay must be a NumPy array, which quellant adjusts in place, not " +
                             type_name(Delay));
    require_entries(CV_MVVALV, ny, "CV_MVVALV", "columns of CVdata");
    if (ny == 0 || nu == 0) return;
    const auto delay = py::reinterpret_borrow<py::array>(Delay);
    if (delay.ndim() < 2 || delay.shape(0) < ny || delay.shape(1) < nu)
        throw py::index_error("Delay must have one row per CV and one column per MV (" + std::to_string(ny) +
                              " x " + std::to_string(nu) + "), got shape " +
                              std::string(py::str(delay.attr("shape"))));
    if (!delay.writeable())
        throw py::value_error(
            "Delay is read-only, but quellant adjusts the delays in place: pass a writeable array");
    for (Index i = 0; i < ny; ++i)
        for (Index j = 0; j < nu; ++j) {
            const py::tuple at = py::make_tuple(i, j);
            const py::int_ whole = python_int(py::object(Delay[at]));
            Delay[at] = int64_of(whole) < 1 ? py::int_(1) : whole;
        }
    for (Index i = 0; i < ny; ++i)
        if (equals_one(CV_MVVALV[py::int_(i)]))
            for (Index j = 0; j < nu; ++j) Delay[py::make_tuple(i, j)] = py::int_(0);
}

// The 33 entries of quellant's result: the model, its post-processing and the caller's own
// arguments (the very objects).
py::dict result_mapping(const CallArgs& c, const MimoModelSet& m, const IdentPostResults& p,
                        const py::array& CVsim) {
    py::dict r;
    r["A"] = from_mat(m.A);
    r["B"] = from_mat(m.B);
    r["C"] = from_mat(m.C);
    r["D"] = from_mat(m.D);
    r["ORDS"] = from_ivec(Eigen::Map<const Eigen::Matrix<Index, Eigen::Dynamic, 1>>(
                              m.ORDS.data(), static_cast<Index>(m.ORDS.size()))
                              .cast<std::int64_t>());
    r["MeanU"] = from_vec(m.MeanU);
    r["MeanY"] = from_vec(m.MeanY);
    r["STDu"] = from_vec(m.STDu);
    r["STDy"] = from_vec(m.STDy);
    r["NewMVsize"] = from_vec(m.NewMVsize);
    r["STP"] = from_mat(p.STP);
    r["FRQ"] = from_mat(m.FRQ);
    r["BND"] = from_mat(m.BND);
    r["BNDF"] = from_mat(m.BNDF);
    r["w"] = from_vec(m.w);
    r["Gain"] = from_mat(p.Gain);
    const py::tuple ny_nu = py::make_tuple(m.STDy.size(), m.STDu.size());
    r["Grade"] = grade_array(m.Grade, ny_nu);
    r["GradeF"] = grade_array(m.GradeF, ny_nu);
    r["CVsim"] = CVsim;
    r["CVError"] = from_vec(p.CVError);
    r["CVLGTH"] = from_vec(p.CVLGTH);
    r["LGTHmax"] = from_vec(Vec::Constant(1, p.LGTHmax));
    r["Gain_n"] = from_mat(p.Gain_n);
    r["MVname"] = c.MVname;
    r["CVname"] = c.CVname;
    r["CV_INT"] = c.CV_INT;
    r["CV_MVVALV"] = c.CV_MVVALV;
    r["Delay"] = c.Delay;
    r["Expect"] = c.Expect;
    r["Tident"] = c.Tident;
    r["Tunit"] = c.Tunit;
    r["Tfactor"] = c.Tfactor;
    r["use_expect"] = py::bool_(c.use_expect);
    return r;
}

py::object quellant_body(const Args& v) {
    CallArgs c;
    c.Ntest = to_int(v[8], "Ntest");
    c.Tident = to_int(v[9], "Tident");
    c.Tfactor = to_int(v[13], "Tfactor");
    c.use_expect = truth(v[14]);
    probe(truth(v[15]));  // export_file: only the export wrapper acts on it
    require_type(v[1], &PyList_Type, "MVname", "list");
    require_type(v[4], &PyList_Type, "CVname", "list");
    require_type(v[5], &PyList_Type, "CV_INT", "list");
    require_type(v[6], &PyList_Type, "CV_MVVALV", "list");
    require_type(v[7], &PyList_Type, "CVslice", "list");
    require_type(v[10], &PyUnicode_Type, "Tunit", "str");
    c.MVdata = v.object(0);
    c.MVname = v.object(1);
    c.MVsize = v.object(2);
    c.CVdata = v.object(3);
    c.CVname = v.object(4);
    c.CV_INT = v.object(5);
    c.CV_MVVALV = v.object(6);
    c.CVslice = v.object(7);
    c.Tunit = v.object(10);
    c.Delay = v.object(11);
    c.Expect = v.object(12);

    py::array MVdata = as_float_array(c.MVdata);
    const Index nu = data_shape(MVdata, "MVdata", mv_data_layout).second;
    const Index ny = cv_count(as_array(c.CVdata));
    require_entries(c.MVname, nu, "MVname", "columns of MVdata");
    require_entries(c.CVname, ny, "CVname", "columns of CVdata");
    Mat mv = to_mat(MVdata);
    const std::string refusal = screening_message(mv, c.MVname, "Deselect one of the pair!");
    if (!refusal.empty()) return py::make_tuple(refusal, py::none());
    adjust_delays(c.Delay, c.CV_MVVALV, ny, nu);

    PythonHost host({module_name, "quellant"});
    std::optional<Identified> identified;
    py::cpp_function guarded([&] { identified = online_identification(c, host, mv); });
    try {
        guarded();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const std::string text = traceback_text(e);
        print_line("Error in quellant:\n" + text);
        return py::make_tuple(text, py::none());
    }

    MimoModelSet& m = identified->model;
    const IdentificationData& d = identified->data;
    const bool full_rate = d.Tfactor == 1.0;
    const Mat cv_copy = full_rate ? Mat() : float_matrix(c.CVdata);
    const Mat& mv_full = full_rate ? d.MVdata : mv;
    const Mat& cv_full = full_rate ? d.CVdata : cv_copy;
    const std::vector<Mat> slices = all_cv_slices(c.CVslice, ny, false, d.cv_names);
    const IMat delays = delay_matrix(c.Delay);
    // A record's size: the simulation fills NumPy's own array, with no copy after it.
    py::array CVsim = py::array_t<double>({mv_full.rows(), ny});
    auto CVsim_view = writable_view(CVsim);
    const IdentPostResults p =
        without_gil([&] { return post_process(m, mv_full, cv_full, slices, d.CV_INT, delays, CVsim_view); });
    return py::make_tuple("ok", result_mapping(c, m, p, CVsim));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(quellant, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() = quellant_module_doc;
    import_names(m,
                 "import pathlib\n"
                 "import numpy as np\n"
                 "from scipy.signal import lfilter\n"
                 "from Qandrix.tools.ostravel import ostravel\n"
                 "from Qandrix.tools.yarrowen import datapre_on\n"
                 "from Qandrix.tools.elsmarken import hipass\n"
                 "from Qandrix.tools.brisvane import corthwell\n"
                 "from Qandrix.tools.irvenmoss import irvenmoss\n"
                 "from Qandrix.tools.add_dly import add_dly\n"
                 "from Qandrix.tools.abrothen import misofrq\n"
                 "from Qandrix.tools.lurdane import upbnd_on\n"
                 "from Qandrix.tools.jestrine import loord_on\n"
                 "from Qandrix.tools.quorvant import quorvant\n"
                 "from Qandrix.tools.sorbeline import d2cm2ss\n"
                 "from Qandrix.tools.ulvercote import c2dm2ss\n"
                 "from Qandrix.tools.rasphene import rasphene\n"
                 "from Qandrix.tools.tt_ac import tt_ac\n"
                 "from Qandrix.tools.tt_bd import tt_bd\n"
                 "from Qandrix.tools.dorlaspin import unscale\n"
                 "from Qandrix.tools.frunscal import frunscal\n"
                 "from Qandrix.tools.zellicorn import datacheck\n"
                 "from Qandrix.tools.bellgarth import bellgarth\n"
                 "from Qandrix.tools.dsssim import dsssim\n"
                 "from Qandrix.tools.buttfilt import buttfilt\n"
                 "from Qandrix.tools.d_bode2 import d_bode2\n"
                 "from Qandrix.tools.varnhold import doscale\n"
                 "from Qandrix.tools.d_gain import d_gain\n"
                 "from Qandrix.tools.sampling import matlab_round\n"
                 "from Qandrix.tools.sampling import normalize_sampling_factor, scale_cv_slices\n"
                 "from Qandrix.nethergil import auto_save_params\n"
                 "from Qandrix.pacegauge import pacegauge, pacegauge_delta\n"
                 "from loguru import logger\n"
                 "import traceback");

    def_exported_entry(m, "quellant",
                       {"MVdata", "MVname", "MVsize", "CVdata", "CVname", "CV_INT", "CV_MVVALV", "CVslice",
                        "Ntest", "Tident", "Tunit", "Delay", "Expect", "Tfactor", "use_expect"},
                       quellant_doc,
                       quellant_body);

    def(m, "_get_band_1", {"N"}, nullptr, highpass_band_for);
    def(m, "_get_band_2", {"N"}, nullptr, highpass_band_for);
    def(m, "_get_frequency_w", {}, nullptr,
        [](const Args&) { return py::object(from_vec(qx::identification_grid())); });
    def(m, "_identify_single_cv",
        {"cv_k", "Y_k_input", "U_all_input", "Delay_k", "MVIndk", "SlSampk", "SlIndk", "MVsize", "CV_INT_k",
         "Ntest", "delta_progress"},
        nullptr, identify_single_cv_py);
    import_names(m, "from multiprocessing import cpu_count, current_process");
    def(m, "_run_identify_single_cv", {"args"}, nullptr, run_identify_single_cv);
}

// Delay estimation: the entry function `estdelayon`, one delay test and its task runner, the band
// helper.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/arx.hpp"
#include "common/entry.hpp"
#include "common/help_texts.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/dataprep.hpp"
#include "qx/delays.hpp"
#include "qx/identify.hpp"
#include "qx/misosim.hpp"
#include "qx/usable_signals.hpp"

namespace qx::bind {

namespace {

constexpr const char* module_name = "Qandrix.felkrist";

py::module_ self_module() { return py::module_::import(module_name); }

IVec whole_numbers(py::handle obj) {
    const Vec v = flatten(as_float_array(obj));
    IVec out(v.size());
    for (Index i = 0; i < v.size(); ++i) out[i] = static_cast<std::int64_t>(v[i]);
    return out;
}

// (SlIndk, SlSampk) as the core reads them.
UsableSamples usable_samples(py::handle SlIndk, py::handle SlSampk) {
    UsableSamples usable;
    const auto intervals = slice_intervals(SlIndk);
    usable.intervals = IMat(static_cast<Index>(intervals.size()), 2);
    for (std::size_t i = 0; i < intervals.size(); ++i)
        usable.intervals.row(static_cast<Index>(i)) << intervals[i][0], intervals[i][1];
    usable.samples = whole_numbers(SlSampk);
    return usable;
}

py::tuple trial_tuple(Index cv_k, const DelayTrial& t) {
    return py::make_tuple(py::int_(cv_k), py::int_(t.dly), from_vec(t.model.A), from_mat(t.model.B),
                          py::float_(t.err));
}

// ---- _test_single_delay_and_single_cv -------------------------------------------------------

py::object test_single_delay(const Args& a) {
    const Index cv_k = int64_of(to_int(a[0], "cv_k"));
    const std::int64_t dly = int64_of(to_int(a[1], "dly"));
    probe(to_int(a[7], "CV_INT_k"));  // one delay test does not use it
    const double delta = float_of(a[8]);
    py::array U_all = as_float_array(a[3]);
    const auto [N, nu] = unpack_shape2(U_all);
    const Mat U = to_mat(U_all);
    const Vec y = flatten(as_float_array(a[2]));
    const UsableSamples usable = usable_samples(a[6], a[5]);
    whole_sample_delays(Vec::Constant(nu, static_cast<double>(dly)), N);
    PythonHost host({module_name, "_test_single_delay_and_single_cv"});
    const RecordLabels labels{cv_k, "", {}, 1};
    const std::vector<DelayTrial> trials =
        without_gil([&] { return test_cv_delays(U, y, usable, {dly}, labels, delta, host); });
    return trial_tuple(cv_k, trials.front());
}

py::object run_test_single_delay(const Args& a) {
    const py::dict args = keyword_mapping(a[0]);
    return self_module().attr("_test_single_delay_and_single_cv")(**args);
}

// ---- estdelayon -----------------------------------------------------------------------------

// The CVs' entries of CVslice in the list form that scale_cv_slices and ostravel take, read as the
// identification reads them. Rows that a -1 row leaves ignored are warned about here, at the rate
// of the caller's data, before any scaling.
py::list cv_slice_entries(py::handle CVslice, Index ny, bool scaled,
                          const std::vector<std::string>& cv_names, Host& host) {
    require_entries(CVslice, ny, "CVslice", "columns of CVdata");
    const auto list = py::reinterpret_borrow<py::list>(CVslice);
    py::list entries;
    for (Index k = 0; k < ny; ++k) {
        const std::string cv = RecordLabels::of_cv(k, cv_names, {}, 1).cv();
        const CvSliceEntry read = read_cv_slices(list[k], scaled, cv);
        warn_ignored_slice_rows(read.rows, cv, host);
        entries.append(read.entry);
    }
    return entries;
}

struct CvWork {
    Vec y;
    UsableSamples usable;
    RecordLabels labels;
    py::object cv_int;
    std::vector<DelayTrial> trials;
};

py::object estdelayon_body(const Args& v) {
    const std::int64_t Tfactor = int64_of(to_int(v[6], "Tfactor"));
    probe(truth(v[8]));  // use_expect: no delay test reads it
    probe(truth(v[9]));  // export_file: only the export wrapper acts on it
    require_type(v[1], &PyList_Type, "MVname", "list");
    require_type(v[3], &PyList_Type, "CVname", "list");
    require_type(v[4], &PyList_Type, "CVslice", "list");
    const py::object CV_INT = v.object(5);
    py::object CVslice = v.object(4);

    py::array MVarray = as_float_array(v[0]);
    const auto [N_total, nu] = data_shape(MVarray, "MVdata", mv_data_layout);
    Mat MVdata = to_mat(MVarray);
    require_entries(v[1], nu, "MVname", "columns of MVdata");
    const std::string refusal = screening_message(MVdata, v[1], "Deselect one of them!");
    if (!refusal.empty()) return py::make_tuple(refusal, py::none());

    py::array CVarray = as_array(v[2]);
    const Index ny = cv_count(CVarray);
    require_entries(CV_INT, ny, "CV_INT", "columns of CVdata");
    const auto factor = static_cast<std::int64_t>(normalize_sampling_factor(static_cast<double>(Tfactor)));
    if (static_cast<Index>(CVarray.shape(0)) != N_total)
        throw py::value_error("Input and output sample counts must be equal");
    // CVname changes no result: a CV beyond its end is named by its number.
    const std::vector<std::string> mv_names = name_texts(v[1]), cv_names = name_texts(v[3]);
    PythonHost host({module_name, "estdelayon"});
    CVslice = cv_slice_entries(CVslice, ny, factor > 1, cv_names, host);
    Mat CVdata = data_matrix(CVarray, "CVdata", cv_data_layout);
    if (factor > 1) {
        MVdata = every_nth_row(MVdata, factor);
        CVdata = every_nth_row(CVdata, factor);
        CVslice = self_module().attr("scale_cv_slices")(CVslice, factor);
        if (!CVslice.is_none() && !PyList_Check(CVslice.ptr()))
            throw py::type_error("Expected list, got " + type_name(CVslice));
    }
    const Index N = MVdata.rows();
    require_enough_samples(N_total, factor, N);

    PythonHost trial_host({module_name, "_test_single_delay_and_single_cv"});
    host.progress(1.0);
    std::vector<CvWork> work(static_cast<std::size_t>(ny));
    py::object ostravel = self_module().attr("ostravel");
    for (Index k = 0; k < ny; ++k) {
        CvWork& w = work[static_cast<std::size_t>(k)];
        const py::tuple usable = ostravel(CVslice, k, N);
        w.usable = usable_samples(usable[0], usable[1]);
        w.y = CVdata.col(k);
        w.cv_int = CV_INT[py::int_(k)];
        w.labels = RecordLabels::of_cv(k, cv_names, mv_names, factor);
    }

    host.log(LogLevel::info, "Starting sequential execution (single process)...");
    for (Index k = 0; k < ny; ++k) {
        CvWork& w = work[static_cast<std::size_t>(k)];
        // The ladder follows the samples the CV has: excluded ones are no data.
        const std::vector<std::int64_t> ladder = trial_delays(w.usable.samples.size());
        const double delta = 94.0 / (static_cast<double>(ny) * static_cast<double>(ladder.size()));
        run_sequential_step(
            [&] {
                probe(to_int(w.cv_int, "CV_INT_k"));
                w.trials = without_gil([&] {
                    return test_cv_delays(MVdata, w.y, w.usable, ladder, w.labels, delta, trial_host);
                });
            },
            host);
    }

    py::array_t<std::int32_t> Delay({ny, nu});
    auto out = Delay.mutable_unchecked<2>();
    for (Index k = 0; k < ny; ++k) {
        CvWork& w = work[static_cast<std::size_t>(k)];
        const bool integrating = equals_one(w.cv_int);
        const std::vector<std::int32_t> row =
            without_gil([&] { return refine_cv_delays(w.trials, integrating, w.labels, ny, host); });
        for (Index j = 0; j < nu; ++j) out(k, j) = row[static_cast<std::size_t>(j)];
    }
    host.progress(100.0);
    if (factor > 1)
        for (Index k = 0; k < ny; ++k)
            for (Index j = 0; j < nu; ++j) out(k, j) = static_cast<std::int32_t>(out(k, j) * factor);
    return py::make_tuple("ok", Delay);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(felkrist, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() = felkrist_module_doc;
    import_names(m,
                 "import os\n"
                 "import numpy as np\n"
                 "from scipy.signal import lfilter\n"
                 "from Qandrix.tools.zellicorn import datacheck\n"
                 "from Qandrix.pacegauge import pacegauge, pacegauge_delta\n"
                 "from Qandrix.tools.ostravel import ostravel\n"
                 "from Qandrix.tools.yarrowen import datapre_on\n"
                 "from Qandrix.tools.elsmarken import hipass\n"
                 "from Qandrix.tools.brisvane import gorsedale\n"
                 "from Qandrix.tools.irvenmoss import irvenmoss\n"
                 "from Qandrix.tools.add_dly import add_dly\n"
                 "from Qandrix.tools.sampling import normalize_sampling_factor, scale_cv_slices\n"
                 "from Qandrix.nethergil import auto_save_params\n"
                 "from loguru import logger\n"
                 "import traceback");

    def_exported_entry(
        m, "estdelayon",
        {"MVdata", "MVname", "CVdata", "CVname", "CVslice", "CV_INT", "Tfactor", "Expect", "use_expect"},
        estdelayon_doc,
        estdelayon_body);

    def(m, "_get_band", {"N"}, nullptr, highpass_band_for);
    def(m, "_test_single_delay_and_single_cv",
        {"cv_k", "dly", "Y_k_input", "U_all_input", "MVIndk", "SlSampk", "SlIndk", "CV_INT_k", "delta_progress"},
        nullptr, test_single_delay);
    def(m, "_run_test_single_delay_and_single_cv", {"args"}, nullptr, run_test_single_delay);
}

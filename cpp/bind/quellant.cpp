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
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/results.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/drivers/identify.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx::bind {

namespace {

// What the module is for, its entry function and the toolkit.
constexpr const char* quellant_module_doc =
    "Identification of a multivariable process model from the data of a plant test. The entry function "
    "quellant fits every CV a MISO model of the MVs, grades its pairs by upper error bounds and returns "
    "the appended state-space model with its step responses and gains; it reports progress to "
    "Qandrix.pacegauge. The numerical toolkit it draws on is Qandrix.tools.";

// The help text of quellant, in the NumPy docstring style. Its examples run as doctests
// (tests/test_help_texts.py), so they must stay small, fast and exact.
constexpr const char* quellant_doc =
    R"doc(Identify a multivariable process model from the data of a plant test.

Every CV gets a MISO model of all MVs (or of its expected MVs), with upper error bounds and grades,
low-order models, step responses and gains; the models are appended into one state-space model.

Parameters
----------
MVdata : array_like, N x nu
    MV data, one column per MV, in engineering units. Anything NumPy converts to a
    two-dimensional float array is accepted (a DataFrame, an object with __array__).
MVname : list
    nu MV tag names in column order; exactly a list, at least one name per column.
MVsize : array_like, N x nu
    Step sizes of every MV at every sample; must have the shape of MVdata.
CVdata : array_like, N x ny
    CV data, one column per CV, in engineering units; converted as MVdata.
CVname : list
    ny CV tag names in column order; exactly a list, at least one name per column.
CV_INT : list
    ny flags, exactly a list; 1 marks an integrating CV.
CV_MVVALV : list
    ny flags, exactly a list; 1 marks a CV that is the valve position of an MV (its delays
    become 0).
CVslice : list
    Per CV a list of excluded [start, end] sample pairs, 1-based and inclusive, [[-1, -1]]
    for none: [[[-1, -1]], [[3000, 3600]]] excludes samples 3000 to 3600 of the second CV.
    Exactly a list; a CV's entry may also be a k x 2 integer array (one of 0 rows excludes
    nothing). A row starting with -1 ends the CV's list: the rows after it are ignored, with a
    RuntimeWarning for those that hold an interval. The excluded stretches may hold anything,
    NaN included.
Ntest : int
    Planned test length in samples; accepted and without effect on the result.
Tident : int
    Model sampling time in the host's time unit; other numbers are truncated (0.5 gives 0).
Tunit : str
    Time unit text, exactly a str; copied to the result.
Delay : numpy.ndarray, ny x nu
    Dead times in samples. Adjusted in place: every entry becomes a whole number of at least
    1, and 0 on the rows of valve-position CVs.
Expect : array_like, ny x nu
    1 marks an MV expected to move a CV; read only with use_expect.
Tfactor : int
    Down-sampling factor of the data (1: none).
use_expect : bool
    Restrict each CV's model to its expected MVs.
export_file : bool, optional
    Record the call's arguments in export/debug of the working directory (see
    Qandrix.nethergil.auto_save_params).
**kwargs
    Accepted and ignored.

Returns
-------
message : str
    "ok", or the text of a refusal of the MV data, or the traceback of a failed identification
    (its errors name the CV; a NaN or infinity in data a CV uses names the tag, the sample and
    the CV).
results : dict or None
    None unless message is "ok". Keys, n being the model order sum(ORDS): A (n x n), B (n x nu),
    C (ny x n), D (ny x nu), ORDS (ny), MeanU, STDu, NewMVsize (nu), MeanY, STDy (ny), STP
    (6000 x ny*nu step responses, CV k and MV j in column k*nu + j), FRQ, BND, BNDF (175 x ny*nu)
    over w (175), Gain, Grade, GradeF, Gain_n (ny x nu), CVsim (N x ny), CVError, CVLGTH (ny),
    LGTHmax (1), and the arguments MVname, CVname, CV_INT, CV_MVVALV, Delay, Expect, Tident,
    Tunit, Tfactor, use_expect.

    MeanU and STDu, the MV means and deviations that scale the model, are averaged over the CVs:
    each CV gives those of its usable samples (ostravel(CVslice, k, N)[1] - 1, on the rows
    MVdata[::Tfactor] and the slices scale_cv_slices(CVslice, Tfactor) when Tfactor is above 1),
    but none for an MV that holds a value that is not a number there or changes fewer than three
    times there, whether or not Expect selects the MV for the CV's model. An MV that no CV gives a
    moment scales no model (its columns of B, D, Gain and Gain_n are zero): MeanU and STDu average
    its moments over the CVs whose usable data hold numbers for it (with one CV, that CV's), NaN
    where none does.

    A CV whose slices differ from the others' is thus fitted around MV means of its own:
    simulating it with A, B, C, D and MeanU is offset from CVsim, by up to 0.2 of its deviation
    STDy[k] on test records. CVsim[:, k] is CV k's block (bellgarth) simulated from a zero state
    on the MVs less CV k's own means over its usable samples (an MV sample that is not a number
    counts as the mean), each delayed by Delay[k] with zeros in front, plus MeanY[k]; an
    integrating CV's simulation passes through 1 / (1 - 0.999 q^-1) before MeanY[k] is added.
    The last example reproduces it.

Raises
------
TypeError
    An argument of the wrong type ("Argument 'MVname' has incorrect type (expected list, got
    tuple)"), a missing or surplus positional argument.
IndexError
    A name list shorter than the columns of its data; CVdata without a second dimension; a
    Delay or CV_MVVALV smaller than ny x nu.
ValueError
    MVdata that is not two-dimensional; a read-only Delay, which cannot be adjusted in place.

Warns
-----
RuntimeWarning
    CVslice rows after a CV's -1 row that hold an interval: they exclude nothing. A warning
    filter that makes it an error ends the call as a failed identification.
RuntimeWarning
    A CV with fewer than 1000 usable samples (counted after down-sampling): its gains and
    grades may be far off whatever the grades show. On simulated plants of 2 to 15 MVs, more
    than 5 % of the pairs graded A or B had gains over 20 % off below 400 to 800 samples, at
    most 3 % from 1000 on. The warning changes no result.
RuntimeWarning
    An MV that changes fewer than three times inside a CV's usable data: that CV's model leaves
    it out (grade " ", zero response). A CV whose usable data move none of its MVs ends the call
    as a failed identification, naming them.

Examples
--------
>>> import numpy as np
>>> from scipy.signal import lfilter
>>> from Qandrix.quellant import quellant
>>> rng = np.random.default_rng(0)
>>> U = np.repeat(rng.choice([-1.0, 1.0], size=(50, 2)), 30, axis=0)
>>> y = lfilter([0.0, 0.2], [1.0, -0.8], U[:, 0] + 0.5 * U[:, 1]) + 0.01 * rng.standard_normal(1500)
>>> message, r = quellant(U, ["FIC101", "FIC102"], np.ones_like(U), y[:, None], ["TI200"], [0], [0],
...                       [[[-1, -1]]], 1500, 1, "min", np.ones((1, 2)), np.ones((1, 2)), 1, False)
>>> message, r["STP"].shape
('ok', (6000, 2))
>>> print(np.round(r["Gain"], 1))
[[1.  0.5]]

A second CV whose first 500 samples are excluded, simulated as CVsim is and with MeanU:

>>> from Qandrix.quellant import add_dly, bellgarth, dsssim, ostravel
>>> Y = np.column_stack([y, y + 0.01 * rng.standard_normal(1500)])
>>> slices = [[[-1, -1]], [[1, 500]]]
>>> message, r = quellant(U, ["FIC101", "FIC102"], np.ones_like(U), Y, ["TI200", "TI201"], [0, 0],
...                       [0, 0], slices, 1500, 1, "min", np.ones((2, 2)), np.ones((2, 2)), 1, False)
>>> k = 1
>>> usable = ostravel(slices, k, 1500)[1] - 1
>>> Ak, Bk, Ck, Dk = bellgarth(r["A"], r["B"], r["C"], r["D"], r["ORDS"], k)[:4]
>>> def simulate(mean):
...     return dsssim(Ak, Bk, Ck, Dk, add_dly(U - mean, r["Delay"][k]))[0][:, 0] + r["MeanY"][k]
>>> np.allclose(simulate(U[usable].mean(axis=0)), r["CVsim"][:, k], rtol=0, atol=1e-12)
True
>>> offset = simulate(r["MeanU"]) - r["CVsim"][:, k]
>>> print(np.round(offset[-1] / r["STDy"][k], 2))
-0.07
)doc";

constexpr const char* module_name = "Qandrix.quellant";

// Importing by name returns the module already loaded in sys.modules rather than loading it again.
// Callers use it to find the module's own file and its Python-level _identify_single_cv attribute.
py::module_ self_module() { return py::module_::import(module_name); }

// Any error that unpack_shape2 raises for the array's shape surfaces here, before to_mat runs.
// probe discards the unpacked pair, so the call is there only for that check.
Mat float_matrix(py::handle obj) {
    py::array a = as_float_array(obj);
    probe(unpack_shape2(a));
    return to_mat(a);
}

// One-character grades (row-major) as a "<U1" array of the given shape that owns its letters, as
// every result array does: the reshaped array is a view, so its copy is returned.
py::array grade_array(const std::vector<char>& grades, const py::tuple& shape) {
    // With three grades and shape (1, 3), the flat letters become one row of three. A shape whose
    // size differs from grades.size() makes NumPy's reshape raise ValueError.
    return letter_array({grades.data(), grades.size()}).attr("reshape")(shape).attr("copy")();
}

// The stored dither sequence beside this module, read anew for every CV.
Vec read_noise() {
    py::object np = py::module_::import("numpy");
    // The module's __file__ is the path of the loaded extension, so its parent is the folder that
    // must hold rdn17046.npz.
    py::object module_file = self_module().attr("__file__");
    py::object folder = py::module_::import("pathlib").attr("Path")(module_file).attr("parent");
    py::object path = folder.attr("joinpath")("rdn17046.npz");
    // With allow_pickle off, the archive can only yield plain arrays. np.load on an .npz returns
    // an archive that keeps the file open until it is closed.
    py::object archive = np.attr("load")(path, py::arg("allow_pickle") = false);
    py::object data;
    // If the member is missing or unreadable, the archive is closed before the error propagates,
    // so no file handle stays open.
    try {
        data = archive.attr("__getitem__")("rdn17046");
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    // Indexing the archive has already read the member into its own array, so closing here leaves
    // data usable.
    archive.attr("close")();
    // The stored shape does not matter: the sequence is used as one flat vector.
    return flatten(as_float_array(data));
}

// read_noise calls into Python, so it runs while the GIL is still held. Only the numerical fit
// runs with the GIL released.
CvResult run_task(const CvTask& task, PythonHost& host) {
    const Vec noise = read_noise();
    return without_gil([&] { return identify_single_cv(task, noise, host); });
}

// The positions in this tuple are the result layout of _identify_single_cv. The grade count stands
// for nu, so both grade arrays are one-dimensional with one letter per MV.
py::tuple result_tuple(const CvResult& r) {
    const py::tuple nu = py::make_tuple(r.grade.size());
    return py::make_tuple(py::int_(r.cv_k), from_vec(r.MeanUk), from_vec(r.STDuk), py::float_(r.MeanYk),
                          py::float_(r.STDyk), grade_array(r.grade, nu), grade_array(r.grade_future, nu),
                          from_vec(r.nonD), from_vec(r.ratio_future), from_vec(r.w), from_vec(r.low_order_A),
                          from_mat(r.low_order_B), from_cmat(r.response), from_mat(r.bnd), from_mat(r.bnd_future));
}

// ---- _identify_single_cv --------------------------------------------------------------------

py::object identify_single_cv_py(const Args& a) {
    // The argument positions follow the parameter list registered for _identify_single_cv: cv_k,
    // Y_k_input, U_all_input, Delay_k, MVIndk, SlSampk, SlIndk, MVsize, CV_INT_k, Ntest,
    // delta_progress.
    const py::int_ cv_k = to_int(a[0], "cv_k");
    const py::int_ cv_int = to_int(a[8], "CV_INT_k");
    const py::int_ n_test = to_int(a[9], "Ntest");
    const double delta = float_of(a[10]);
    const Mat U = float_matrix(a[2]);
    // Only MVsize's shape is taken, for the check below; its values are never read.
    const auto [size_rows, size_cols] = unpack_shape2(as_float_array(a[7]));
    CvTask task;
    task.labels.cv_k = int64_of(cv_k);
    // Y and U are locals that the task points to. They outlive the fit because run_task finishes
    // before this function returns.
    const Mat Y = flatten(as_float_array(a[1]));
    task.Y = &Y;
    task.U = &U;
    task.delays = flatten(as_float_array(a[3]));
    const IVec used = whole_numbers(a[4], "MVIndk");
    task.mv_ind.assign(used.data(), used.data() + used.size());
    task.usable.samples = whole_numbers(a[5], "SlSampk");
    // The values are taken as consecutive start, end pairs: 1, 500, 700, 1500 gives the rows [1,
    // 500] and [700, 1500]. An odd count cannot form pairs and is refused.
    const IVec bounds = whole_numbers(a[6], "SlIndk");
    if (bounds.size() % 2 != 0) throw py::value_error("SlIndk must hold [start, end] rows");
    task.usable.intervals = IMat(bounds.size() / 2, 2);
    for (Index i = 0; i < bounds.size() / 2; ++i)
        task.usable.intervals.row(i) << bounds[2 * i], bounds[2 * i + 1];
    // Only exactly 1 marks an integrating CV; 2 or -1 count as non-integrating.
    task.integrating = int64_of(cv_int) == 1;
    probe(int64_of(n_test));  // the test length must be a 64-bit integer, though one CV's fit ignores it
    task.delta_progress = delta;
    // The step sizes have no effect on one CV's fit, but must have the MV data's shape.
    if (size_rows != U.rows() || size_cols != U.cols())
        throw py::value_error(task.labels.cv() + ": MVsize must have the shape of the MV data");
    // Progress and messages of this call are labelled with the Python function's name.
    PythonHost host({module_name, "_identify_single_cv"});
    return result_tuple(run_task(task, host));
}

// Taking all keyword arguments as one mapping lets a function that maps over a list of argument
// dicts drive the per-CV fit. The call goes through the module attribute, so it takes the same
// argument path as a direct Python call.
py::object run_identify_single_cv(const Args& a) {
    const py::dict args = keyword_mapping(a[0]);
    return self_module().attr("_identify_single_cv")(**args);
}

// ---- The internal routine -------------------------------------------------------------------

IMat delay_matrix(py::handle Delay) {
    // Entries are truncated toward zero: 2.7 gives 2 and -0.5 gives 0. NaN or infinity is refused
    // instead of being cast.
    const Mat d = data_matrix(Delay, "Delay", cv_by_mv_layout);
    IMat out(d.rows(), d.cols());
    for (Index i = 0; i < d.rows(); ++i)
        for (Index j = 0; j < d.cols(); ++j) {
            if (!std::isfinite(d(i, j))) throw py::value_error("Delay must hold finite whole numbers");
            out(i, j) = static_cast<std::int64_t>(std::trunc(d(i, j)));
        }
    return out;
}

// Holds the caller's own objects unconverted, so result_mapping can return the very objects it
// received. Ntest, Tident and Tfactor are already Python ints, and use_expect is already a bool.
struct CallArgs {
    py::object MVdata, MVname, MVsize, CVdata, CVname, CV_INT, CV_MVVALV, CVslice;
    py::int_ Ntest, Tident;
    py::object Tunit, Delay, Expect;
    py::int_ Tfactor;
    bool use_expect = false;
};

// quellant's per-CV arguments: with use_expect, a CV's row of Expect comes before its CVslice and
// CV_INT entries and selects the MVs of its model, those whose entry is not 0.
class IdentificationArguments : public CvArgumentReader {
public:
    // The base reader takes CVslice and CV_INT. Expect stays a Python object until the first CV's
    // row is requested.
    IdentificationArguments(const CallArgs& c, Index ny, Index nu, std::vector<std::string> cv_names)
        : CvArgumentReader(c.CVslice, c.CV_INT, ny, std::move(cv_names)),
          Expect_(c.Expect),
          use_expect_(c.use_expect),
          nu_(nu) {}

    // The identification calls this with the GIL released (see online_identification), so it takes
    // the GIL before touching any Python object.
    CvArguments cv(Index k) override {
        const py::gil_scoped_acquire gil;
        std::vector<Index> selected;
        // The Expect row is read before the base reader runs, so its errors come first. Without
        // use_expect, selected is left empty.
        if (use_expect_) selected = expected_mvs(k);
        CvArguments out = CvArgumentReader::cv(k);
        out.selected = std::move(selected);
        return out;
    }

private:
    // Expect is converted once, when the first CV's row is read.
    std::vector<Index> expected_mvs(Index k) {
        // Conversion happens only when k is 0, so rows must be requested from CV 0 onward. Until
        // then expect_ is an empty matrix, which the size check below refuses.
        if (k == 0) expect_ = data_matrix(Expect_, "Expect", cv_by_mv_layout);
        // Extra rows or columns are allowed; only the first nu columns of row k are read.
        if (expect_.rows() <= k || expect_.cols() < nu_)
            throw py::index_error("Expect must have one row per CV and one column per MV");
        std::vector<Index> mvs;
        // A row [1, 0, 0.5] selects MVs 0 and 2. NaN also compares unequal to 0.0 and so selects
        // its MV.
        for (Index j = 0; j < nu_; ++j)
            if (expect_(k, j) != 0.0) mvs.push_back(j);
        return mvs;
    }

    py::object Expect_;
    bool use_expect_;
    Index nu_;
    // The converted Expect matrix, kept for every later CV.
    Mat expect_;
};

// The call's arguments as the identification reads them before it opens the record, each
// converted once. `mv` is the MV data as converted for the screening.
IdentificationInput identification_input(const CallArgs& c, Mat mv) {
    IdentificationInput in;
    PlantRecord& record = in.record;
    // The MV data converted for screening is moved in, so the large matrix is converted only once.
    record.MVdata = std::move(mv);
    record.CVdata = data_matrix(c.CVdata, "CVdata", cv_data_layout);
    py::array mv_size = as_float_array(c.MVsize);
    // Only MVsize's shape is kept; its dimensions are recorded whatever their count.
    for (py::ssize_t i = 0; i < mv_size.ndim(); ++i) in.mv_size_shape.push_back(mv_size.shape(i));
    // quellant_body adjusts the delays before this runs, so this reads the adjusted whole numbers.
    in.Delay = delay_matrix(c.Delay);
    record.Tfactor = int64_of(c.Tfactor);
    record.mv_names = name_texts(c.MVname);
    record.cv_names = name_texts(c.CVname);
    probe(int64_of(c.Ntest));  // the test length must be a 64-bit integer, though identification ignores it
    return in;
}

// Each CV's identification is reported as one step of a sequential run, under the host of the
// per-CV function; the stored dither sequence is read once for all CVs.
MimoModelSet online_identification(IdentificationInput& input, CallArguments& arguments, PythonHost& host) {
    // Per-CV work is reported under the _identify_single_cv name, while host carries the quellant
    // label.
    PythonHost cv_host({module_name, "_identify_single_cv"});
    const CvStepRunner run_step = sequential_cv_steps(host);
    // This is called from inside the released-GIL section below, so it takes the GIL itself
    // because read_noise uses Python.
    const NoiseSource stored_noise = [] {
        const py::gil_scoped_acquire gil;
        return read_noise();
    };
    // The whole multi-CV identification runs without the GIL. The argument reader and noise source
    // take it back when they need Python.
    return without_gil([&] { return identify_model(input, arguments, host, cv_host, run_step, stored_noise); });
}

// ---- quellant -------------------------------------------------------------------------------

// Every delay a whole number of at least one sample, in the caller's array and its own dtype;
// valve-position CVs have none. The arguments are checked first, so that a refusal leaves the
// caller's Delay as it was: the delays before CV_MVVALV, which is read once they are adjusted.
void adjust_delays(py::handle Delay, py::handle CV_MVVALV, Index ny, Index nu) {
    // The adjusted delays must be written into the caller's object, so only a NumPy array is
    // accepted.
    if (!py::isinstance<py::array>(Delay))
        throw py::type_error("Delay must be a NumPy array, which quellant adjusts in place, not " +
                             type_name(Delay));
    const auto delay = py::reinterpret_borrow<py::array>(Delay);
    // With no CV or no MV, nothing will be written, so neither the shape nor writeability is
    // checked.
    if (ny > 0 && nu > 0) {
        if (delay.ndim() < 2 || delay.shape(0) < ny || delay.shape(1) < nu)
            throw py::index_error("Delay must have one row per CV and one column per MV (" + std::to_string(ny) +
                                  " x " + std::to_string(nu) + "), got shape " +
                                  std::string(py::str(delay.attr("shape"))));
        if (!delay.writeable())
            throw py::value_error(
                "Delay is read-only, but quellant adjusts the delays in place: pass a writeable array");
    }
    // CV_MVVALV is validated before any write, so its failure leaves Delay untouched.
    require_entries(CV_MVVALV, ny, "CV_MVVALV", "columns of CVdata");
    if (ny == 0 || nu == 0) return;
    for (Index i = 0; i < ny; ++i)
        for (Index j = 0; j < nu; ++j) {
            // Each entry goes through a Python int and back by item assignment, so NumPy casts the
            // result into the array's own dtype. For example, 0 becomes 1, -3 becomes 1 and 4
            // stays 4.
            const py::tuple at = py::make_tuple(i, j);
            const py::int_ whole = python_int(py::object(Delay[at]));
            Delay[at] = int64_of(whole) < 1 ? py::int_(1) : whole;
        }
    // Valve-position rows are zeroed after the floor at 1, so their 0 is not raised back to 1.
    for (Index i = 0; i < ny; ++i)
        if (equals_one(CV_MVVALV[py::int_(i)]))
            for (Index j = 0; j < nu; ++j) Delay[py::make_tuple(i, j)] = py::int_(0);
}

// The 33 entries of quellant's result: the model, its post-processing and the caller's own
// arguments (the very objects).
py::dict result_mapping(const CallArgs& c, const MimoModelSet& m, const IdentPostResults& p,
                        const py::array& CVsim, const py::array& STP) {
    py::dict r;
    r["A"] = from_mat(m.A);
    r["B"] = from_mat(m.B);
    r["C"] = from_mat(m.C);
    r["D"] = from_mat(m.D);
    // ORDS is a std::vector of Index. Viewing it as a vector and casting it gives the result a
    // fixed int64 dtype.
    r["ORDS"] = from_ivec(Eigen::Map<const Eigen::Matrix<Index, Eigen::Dynamic, 1>>(
                              m.ORDS.data(), static_cast<Index>(m.ORDS.size()))
                              .cast<std::int64_t>());
    r["MeanU"] = from_vec(m.MeanU);
    r["MeanY"] = from_vec(m.MeanY);
    r["STDu"] = from_vec(m.STDu);
    r["STDy"] = from_vec(m.STDy);
    r["NewMVsize"] = from_vec(m.NewMVsize);
    r["STP"] = STP;
    r["FRQ"] = from_mat(m.FRQ);
    r["BND"] = from_mat(m.BND);
    r["BNDF"] = from_mat(m.BNDF);
    r["w"] = from_vec(m.w);
    r["Gain"] = from_mat(p.Gain);
    // ny and nu come from the lengths of STDy and STDu, so the grades are laid out ny x nu, row by
    // row.
    const py::tuple ny_nu = py::make_tuple(m.STDy.size(), m.STDu.size());
    r["Grade"] = grade_array(m.Grade, ny_nu);
    r["GradeF"] = grade_array(m.GradeF, ny_nu);
    r["CVsim"] = CVsim;
    r["CVError"] = from_vec(p.CVError);
    r["CVLGTH"] = from_vec(p.CVLGTH);
    // The scalar is wrapped as a one-element array.
    r["LGTHmax"] = from_vec(Vec::Constant(1, p.LGTHmax));
    r["Gain_n"] = from_mat(p.Gain_n);
    r["MVname"] = c.MVname;
    r["CVname"] = c.CVname;
    r["CV_INT"] = c.CV_INT;
    r["CV_MVVALV"] = c.CV_MVVALV;
    // This is the caller's own Delay, already adjusted in place, not a copy.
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
    // The scalar arguments are converted first, so a non-number fails before any data is read.
    // Positions follow the registered parameter list, with export_file at 15.
    c.Ntest = to_int(v[8], "Ntest");
    c.Tident = to_int(v[9], "Tident");
    c.Tfactor = to_int(v[13], "Tfactor");
    c.use_expect = truth(v[14]);
    probe(truth(v[15]));  // export_file: only the export wrapper acts on it
    // These must be exactly list or str; a tuple fails with the TypeError text shown in the help.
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

    // MVdata is converted once; the same matrix serves the screening and, moved, the
    // identification.
    py::array MVdata = as_float_array(c.MVdata);
    const Index nu = data_shape(MVdata, "MVdata", mv_data_layout).second;
    const Index ny = cv_count(as_array(c.CVdata));
    require_entries(c.MVname, nu, "MVname", "columns of MVdata");
    require_entries(c.CVname, ny, "CVname", "columns of CVdata");
    Mat mv = to_mat(MVdata);
    // A refusal is returned as the message with None, before adjust_delays runs, so a refused call
    // leaves Delay as it was.
    const std::string refusal = screening_message(mv, c.MVname, "Deselect one of the pair!");
    if (!refusal.empty()) return py::make_tuple(refusal, py::none());
    adjust_delays(c.Delay, c.CV_MVVALV, ny, nu);

    PythonHost host({module_name, "quellant"});
    std::optional<IdentificationInput> input;
    std::optional<MimoModelSet> model;
    // Calling the work through a pybind11 function makes every C++ error raised inside arrive as a
    // Python exception with its traceback. input and model are filled inside the lambda, so they
    // outlive it.
    py::cpp_function guarded([&] {
        input = identification_input(c, std::move(mv));
        IdentificationArguments arguments(c, ny, nu, input->record.cv_names);
        model = online_identification(*input, arguments, host);
    });
    try {
        guarded();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become a returned message. KeyboardInterrupt and SystemExit
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string text = traceback_text(e);
        print_line("Error in quellant:\n" + text);
        return py::make_tuple(text, py::none());
    }

    // The model is set here, because any failure inside guarded has already returned or rethrown.
    MimoModelSet& m = *model;
    // A record's size, and the step responses of every pair (0.96 GB at 100 MVs x 200 CVs): the
    // post-processing fills NumPy's own arrays, with no copy after it.
    py::array CVsim = py::array_t<double>({input->record.MVdata.rows(), ny});
    py::array_t<double> STP({step_response_length, ny * nu});
    auto CVsim_view = writable_view(CVsim);
    // A row-major map matches NumPy's C order, so the post-processing writes straight into STP.
    Eigen::Map<RowMat> STP_view(STP.mutable_data(), step_response_length, ny * nu);
    const IdentPostResults p = without_gil([&] { return post_process(m, *input, CVsim_view, STP_view); });
    return py::make_tuple("ok", result_mapping(c, m, p, CVsim, STP));
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(quellant, m) {
    using namespace qx::bind;
    init_module(m);
    // Shares the CV budget with the module.
    share_cv_budget(m);
    m.doc() = quellant_module_doc;
    // These names become attributes of the module, which is how the help examples import add_dly,
    // bellgarth, dsssim and ostravel from Qandrix.quellant.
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

    // These fifteen names are quellant's positional parameters; export_file and **kwargs are
    // handled by the exported-entry wrapper, and quellant_body reads export_file at position 15.
    def_exported_entry(m, "quellant",
                       {"MVdata", "MVname", "MVsize", "CVdata", "CVname", "CV_INT", "CV_MVVALV", "CVslice",
                        "Ntest", "Tident", "Tunit", "Delay", "Expect", "Tfactor", "use_expect"},
                       quellant_doc,
                       quellant_body);

    // Both band helpers are bound to the same function, so they return the same band for a given
    // N.
    def(m, "_get_band_1", {"N"}, nullptr, highpass_band_for);
    def(m, "_get_band_2", {"N"}, nullptr, highpass_band_for);
    // The frequency grid takes no arguments and is the same for every call.
    def(m, "_get_frequency_w", {}, nullptr,
        [](const Args&) { return py::object(from_vec(qx::identification_grid())); });
    // The parameter order here fixes the argument positions read by identify_single_cv_py.
    def(m, "_identify_single_cv",
        {"cv_k", "Y_k_input", "U_all_input", "Delay_k", "MVIndk", "SlSampk", "SlIndk", "MVsize", "CV_INT_k",
         "Ntest", "delta_progress"},
        nullptr, identify_single_cv_py);
    import_names(m, "from multiprocessing import cpu_count, current_process");
    // This takes one mapping of keyword arguments; see run_identify_single_cv.
    def(m, "_run_identify_single_cv", {"args"}, nullptr, run_identify_single_cv);
}

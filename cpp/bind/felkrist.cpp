// Delay estimation: the entry function `estdelayon`, one delay test and its task runner, the band
// helper.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/arrays.hpp"
#include "common/arx.hpp"
#include "common/entry.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/drivers/delays.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/estimation/misosim.hpp"
#include "qx/signals/downsampling.hpp"
#include "qx/signals/usable_intervals.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx::bind {

namespace {

// What the module is for, its entry function and the toolkit.
constexpr const char* felkrist_module_doc =
    "Dead-time estimation from the data of a plant test. The entry function estdelayon fits every CV ARX "
    "models of all MVs over a ladder of trial delays and returns the ny x nu delays in samples, the Delay "
    "that quellant takes; it reports progress to Qandrix.pacegauge. The numerical toolkit it draws on is "
    "Qandrix.tools.";

// The help text of estdelayon, in the NumPy docstring style. Its examples run as doctests
// (tests/test_help_texts.py), so they must stay small, fast and exact.
constexpr const char* estdelayon_doc =
    R"doc(Estimate the dead time of every CV/MV pair of a plant test.

For every CV an order-30 ARX model of all MVs is fitted for each delay of a ladder of trial delays
(1 to 120 samples of the down-sampled data; up to 40 when the CV has fewer than 1000 usable
samples, up to 65 below 2000),
the same delay on all MVs; the delay whose simulation error, penalised by 1 % per sample of
delay, is smallest is then refined per MV from the chosen model's step responses.

Parameters
----------
MVdata : array_like, N x nu
    MV data, one column per MV. Anything NumPy converts to a two-dimensional float array is
    accepted (a DataFrame, an object with __array__).
MVname : list
    nu MV tag names in column order, named in the refusal messages; exactly a list, at least one
    name per column.
CVdata : array_like, N x ny
    CV data, one column per CV, N rows as MVdata; converted as MVdata.
CVname : list
    CV tag names in column order, named in error messages and warnings; exactly a list, of any
    length: a CV beyond its end is named by its number.
CVslice : list
    Per CV a list of excluded [start, end] sample pairs, 1-based and inclusive, [[-1, -1]]
    for none; exactly a list. A CV's entry may also be a k x 2 integer array (one of 0 rows
    excludes nothing). A row starting with -1 ends the CV's list: the rows after it are
    ignored, with a RuntimeWarning for those that hold an interval. The excluded stretches may
    hold anything, NaN included.
CV_INT : sequence
    ny flags; 1 marks an integrating CV, whose row gets the chosen trial delay on every MV.
Tfactor : int
    Down-sampling factor (1: none); other numbers are truncated. The delays are returned in
    samples of the input data.
Expect : any
    Accepted and without effect: every MV enters every fit.
use_expect : bool
    Accepted and without effect.
export_file : bool, optional
    Record the call's arguments in export/debug of the working directory (see
    Qandrix.nethergil.auto_save_params).
**kwargs
    Accepted and ignored.

Returns
-------
message : str
    "ok", or the refusal of (almost) constant or 100 % correlated MVs.
Delay : numpy.ndarray or None
    ny x nu int32 dead times in samples of the input data (None with a refusal).

Raises
------
TypeError
    An argument of the wrong type ("Argument 'MVname' has incorrect type (expected list, got
    tuple)"), a missing or surplus positional argument.
IndexError
    MVname, CV_INT or CVslice shorter than the columns of its data; CVdata without a second
    dimension.
ValueError
    Different sample counts of MVdata and CVdata, "Tfactor must be an integer >= 1", 400 or
    fewer samples after down-sampling; a CVslice entry that does not hold [start, end] rows,
    naming the CV (an AssertionError while assertions are on, when the entry is not a
    two-column matrix); a CV whose usable data move none of the MVs, naming them, before any
    delay test.
RuntimeError
    "Sequential execution failed." when a delay test fails; its cause names the CV, for example
    a ValueError for a NaN or infinity in data the CV uses (tag, sample and CV named: exclude the
    stretch with CVslice, or repair the data).

Warns
-----
RuntimeWarning
    A CV for which no trial delay fitted: its row holds the longest trial delay, no estimate.
    CVslice rows after a CV's -1 row that hold an interval: they exclude nothing.
    A CV with fewer than 1000 usable samples (counted after down-sampling): its delays may be
    far off (see quellant). The warning changes no result.
    An MV that changes fewer than three times inside a CV's usable data: that CV's delay tests
    leave it out and it gets the chosen trial delay. This warning and the one of few usable
    samples come for every CV before the first delay test.

Examples
--------
>>> import numpy as np
>>> from scipy.signal import lfilter
>>> from Qandrix.felkrist import estdelayon
>>> rng = np.random.default_rng(0)
>>> U = np.repeat(rng.choice([-1.0, 1.0], size=(50, 2)), 30, axis=0)
>>> y = lfilter([0.0, 0.2], [1.0, -0.8], U[:, 0] + 0.5 * U[:, 1]) + 0.01 * rng.standard_normal(1500)
>>> message, Delay = estdelayon(U, ["FIC101", "FIC102"], y[:, None], ["TI200"], [[[-1, -1]]], [0], 1,
...                             None, False)
>>> message, Delay.shape, Delay.dtype
('ok', (1, 2), dtype('int32'))
)doc";

// The same name is used to import the module itself and to label the hosts, so lookups and reports
// refer to one module.
constexpr const char* module_name = "Qandrix.felkrist";

// The module is imported at each call, so the attributes it gives are the ones the module holds at
// that moment, including any replaced since import.
py::module_ self_module() { return py::module_::import(module_name); }

// (SlIndk, SlSampk) as the core reads them.
UsableSamples usable_samples(py::handle SlIndk, py::handle SlSampk) {
    // Each [start, end] pair of SlIndk becomes one row of an n x 2 integer matrix; no pairs give a
    // matrix of zero rows.
    UsableSamples usable;
    const auto intervals = slice_intervals(SlIndk);
    usable.intervals = IMat(static_cast<Index>(intervals.size()), 2);
    for (std::size_t i = 0; i < intervals.size(); ++i)
        usable.intervals.row(static_cast<Index>(i)) << intervals[i][0], intervals[i][1];
    // The refusal of a value that is not a whole number names SlSampk.
    usable.samples = whole_numbers(SlSampk, "SlSampk");
    return usable;
}

// The result is (cv_k, delay, A as a vector, B as a matrix, simulation error) of one delay trial.
py::tuple trial_tuple(Index cv_k, const DelayTrial& t) {
    return py::make_tuple(py::int_(cv_k), py::int_(t.dly), from_vec(t.model.A), from_mat(t.model.B),
                          py::float_(t.err));
}

// ---- _test_single_delay_and_single_cv -------------------------------------------------------

py::object test_single_delay(const Args& a) {
    // cv_k and dly go through to_int with their names, so a wrong type is refused naming the
    // argument.
    const Index cv_k = int64_of(to_int(a[0], "cv_k"));
    const std::int64_t dly = int64_of(to_int(a[1], "dly"));
    // CV_INT_k is converted only so that a value that is not an integer raises as it would in
    // estdelayon's own tests.
    probe(to_int(a[7], "CV_INT_k"));  // one delay test does not use it
    const double delta = float_of(a[8]);
    py::array U_all = as_float_array(a[3]);
    // U must be two-dimensional: N samples by nu MVs.
    const auto [N, nu] = unpack_shape2(U_all);
    const Mat U = to_mat(U_all);
    // The CV is flattened, so an N x 1 column and a vector of length N are read alike.
    const Vec y = flatten(as_float_array(a[2]));
    // The arguments are reversed here: a[6] is SlIndk and a[5] is SlSampk.
    const UsableSamples usable = usable_samples(a[6], a[5]);
    // Every MV carries the trial delay, which must lie within the data.
    if (nu > 0 && (dly < 0 || dly > N))
        throw py::value_error("delay 0 (" + std::to_string(dly) + " samples) is outside 0 .. " + std::to_string(N) +
                              ", the number of samples");
    // The host is labelled with the public name of this function, not the C++ one.
    PythonHost host({module_name, "_test_single_delay_and_single_cv"});
    const RecordLabels labels{cv_k, "", {}, 1};
    // The indices 0 .. nu-1 put every MV into the trial before screening.
    std::vector<Index> all_mvs(static_cast<std::size_t>(nu));
    std::iota(all_mvs.begin(), all_mvs.end(), Index{0});
    // The GIL is released for screening and the test; all_mvs is moved into the CV record and not
    // used afterwards.
    const std::vector<DelayTrial> trials = without_gil([&] {
        // The CV's usable data are screened as estdelayon screens every CV's before its tests.
        std::vector<CvUsableData> cv{{usable, labels, std::move(all_mvs), {}}};
        screen_for_delay_tests(cv, U, host);
        // The test reads the inputs as screening left them, and a ladder of one delay gives one
        // trial, read with front().
        return test_cv_delays(U, y, usable, cv.front().inputs, {dly}, labels, delta, host);
    });
    return trial_tuple(cv_k, trials.front());
}

// The single argument is a mapping of the keyword arguments, passed on with ** to the module's
// attribute as it is found at this call.
py::object run_test_single_delay(const Args& a) {
    const py::dict args = keyword_mapping(a[0]);
    return self_module().attr("_test_single_delay_and_single_cv")(**args);
}

// ---- estdelayon -----------------------------------------------------------------------------

py::object estdelayon_body(const Args& v) {
    // Tfactor is converted before any other argument, so its type error comes first.
    const std::int64_t Tfactor = int64_of(to_int(v[6], "Tfactor"));
    probe(truth(v[8]));  // use_expect: no delay test reads it
    probe(truth(v[9]));  // export_file: only the export wrapper acts on it
    // The exact list type is required, so a tuple is refused with a message naming the argument
    // and both types.
    require_type(v[1], &PyList_Type, "MVname", "list");
    require_type(v[3], &PyList_Type, "CVname", "list");
    require_type(v[4], &PyList_Type, "CVslice", "list");
    // CV_INT is kept as an object: its entries are read one CV at a time later.
    const py::object CV_INT = v.object(5);

    PlantRecord record;
    record.Tfactor = Tfactor;
    py::array MVarray = as_float_array(v[0]);
    const Index nu = data_shape(MVarray, "MVdata", mv_data_layout).second;
    record.MVdata = to_mat(MVarray);
    // MVname must hold at least one name per column of MVdata before the MVs are screened.
    require_entries(v[1], nu, "MVname", "columns of MVdata");
    // Constant or fully correlated MVs are reported as a message with None for Delay rather than
    // raised, before CVdata is even converted.
    const std::string refusal = screening_message(record.MVdata, v[1], "Deselect one of them!");
    if (!refusal.empty()) return py::make_tuple(refusal, py::none());

    py::array CVarray = as_array(v[2]);
    const Index ny = cv_count(CVarray);
    // CVname changes no result: a CV beyond its end is named by its number.
    record.mv_names = name_texts(v[1]);
    record.cv_names = name_texts(v[3]);
    record.CVdata = data_matrix(CVarray, "CVdata", cv_data_layout);
    // The reader of CVslice and CV_INT is bound to the ny CVs of CVdata and to the CV names for
    // its messages.
    CvArgumentReader arguments(v[4], CV_INT, ny, record.cv_names);

    PythonHost host({module_name, "estdelayon"});
    // Reports of single delay tests are labelled with the private test function, apart from those
    // of estdelayon itself.
    PythonHost trial_host({module_name, "_test_single_delay_and_single_cv"});
    // Each CV's trials run as one step of a sequential run, which takes the CV's CV_INT entry as an
    // integer first, as every delay test does.
    const CvStepRunner run_step =
        sequential_cv_steps(host, [&](Index k) { probe(to_int(CV_INT[py::int_(k)], "CV_INT_k")); });
    // The whole estimation runs without the GIL; the hosts and runner capture by reference, and
    // all of them live until it returns.
    const DelayMatrix delays =
        without_gil([&] { return estimate_delays(record, arguments, host, trial_host, run_step); });
    // The result is an ny x nu int32 array; the delays' storage is copied element for element into
    // its C-ordered buffer, so that storage order decides where each entry lands.
    py::array_t<std::int32_t> Delay({ny, nu});
    std::copy(delays.data(), delays.data() + delays.size(), Delay.mutable_data());
    return py::make_tuple("ok", Delay);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(felkrist, m) {
    using namespace qx::bind;
    init_module(m);
    share_cv_budget(m);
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

    // export_file, read in the body as v[9], is added by def_exported_entry and is not in this
    // list of names.
    def_exported_entry(
        m, "estdelayon",
        {"MVdata", "MVname", "CVdata", "CVname", "CVslice", "CV_INT", "Tfactor", "Expect", "use_expect"},
        estdelayon_doc,
        estdelayon_body);

    // _get_band exposes the high-pass band chosen for a sample count N.
    def(m, "_get_band", {"N"}, nullptr, highpass_band_for);
    // The parameter order fixes the indices test_single_delay reads: SlSampk is a[5] and SlIndk is
    // a[6].
    def(m, "_test_single_delay_and_single_cv",
        {"cv_k", "dly", "Y_k_input", "U_all_input", "MVIndk", "SlSampk", "SlIndk", "CV_INT_k", "delta_progress"},
        nullptr, test_single_delay);
    // The runner takes one mapping of the keyword arguments, so a task can be handed over as a
    // single value.
    def(m, "_run_test_single_delay_and_single_cv", {"args"}, nullptr, run_test_single_delay);
}

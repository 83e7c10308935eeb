/*
 * Implements the helpers that the driver modules share. These cover shape checks worded through
 * dimensions_text, the per-CV argument reader, the MV screening text, the decorated entry binding,
 * the sequential step runner and the ** mapping conversion. CvArgumentReader keeps references to
 * the CVslice and CV_INT lists and takes the GIL on each call, so the core may call it from code
 * that runs without the GIL. Each CVslice entry is checked twice: once converted to int64 for its
 * shape and its errors, and then returned as float64 rows. A failure of a sequential step is
 * logged through the host and raised again as RuntimeError, with the original exception as its
 * cause.
 */
#include "common/entry.hpp"

#include <pybind11/numpy.h>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/module.hpp"
#include "common/probe.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/signals/highpass.hpp"
#include "qx/signals/mv_check.hpp"
#include "qx/signals/usable_signals.hpp"

namespace qx::bind {

std::pair<Index, Index> data_shape(const py::array& data, const char* name, const char* layout) {
    // Only exactly two dimensions pass. A vector or a 3-D array is refused here with the array's
    // name and layout, before any shape is unpacked.
    if (data.ndim() != 2) throw py::value_error(dimensions_text(data, name, layout));
    return {data.shape(0), data.shape(1)};
}

Mat data_matrix(py::handle value, const char* name, const char* layout) {
    const py::array data = as_float_array(value);
    probe(data_shape(data, name, layout));
    return to_mat(data);
}

Index cv_count(const py::array& CVdata) {
    // Unlike data_shape, this raises IndexError and accepts more than two dimensions: a (N, ny, 1)
    // array yields ny.
    if (CVdata.ndim() < 2) throw py::index_error(dimensions_text(CVdata, "CVdata", cv_data_layout));
    return CVdata.shape(1);
}

void require_type(py::handle value, PyTypeObject* type, const char* name, const char* expected) {
    // The comparison is on the exact type object, so a subclass of list is refused just like a
    // tuple would be.
    if (Py_TYPE(value.ptr()) != type) throw argument_type_error(name, expected, value);
}

std::string traceback_text(const py::error_already_set& e) {
    py::object lines = py::module_::import("traceback").attr("format_exception")(e.value());
    // The formatted lines already end in newlines, so joining them with "" rebuilds the printed
    // traceback.
    return py::str("").attr("join")(lines).cast<std::string>();
}

namespace {

// The same test whether or not assertions are on: without it the slices cannot be read.
void require_slice_shape(bool condition, const std::string& message) {
    // check_assertion runs first, so an AssertionError wins while assertions are on. Without
    // assertions the same condition still raises ValueError, because the slices cannot be read
    // from a malformed entry.
    check_assertion(condition, message.c_str());
    if (!condition) throw py::value_error(message);
}

void require_slice_matrix(const py::array& rows, const std::string& cv) {
    // The shape text is built once and used by both messages. It is computed before either test,
    // so it reflects the entry as given.
    const std::string shape = py::str(rows.attr("shape"));
    require_slice_shape(rows.ndim() == 2, cv + ": CVslice entry must be a matrix of [start, end] rows " +
                                              "([[-1, -1]] for none), got shape " + shape);
    // This test runs only when the first one passed, because require_slice_shape throws; shape(1)
    // therefore exists.
    require_slice_shape(rows.shape(1) == 2,
                        cv + ": CVslice entry must have two columns, [start, end], got shape " + shape);
}

// Only list and tuple count as sequences here. Arrays are handled separately, and any other
// iterable is refused.
bool is_sequence(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// Builds [[-1, -1]], the row that excludes nothing. It stands in for an array with zero rows.
py::list nothing_excluded() {
    py::list row;
    row.append(-1);
    row.append(-1);
    py::list rows;
    rows.append(row);
    return rows;
}

// Runs `convert`; a conversion error of the kinds NumPy's and the interpreter's conversions raise
// comes back of its kind with the CV named.
template <class Convert>
auto naming_conversion(const std::string& cv, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (py::error_already_set& e) {
        // Only TypeError, ValueError and OverflowError are reworded, as "<cv>: CVslice entry:
        // <original text>" with the original as cause. Every other error is rethrown unchanged.
        for (PyObject* kind : {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError})
            if (e.matches(kind)) {
                const std::string text = cv + ": CVslice entry: " + std::string(py::str(e.value()));
                py::raise_from(e, kind, text.c_str());
                throw py::error_already_set();
            }
        throw;
    }
}

// The entry as whole numbers, as ostravel converts it.
py::array whole_number_rows(py::handle entry, const std::string& cv) {
    py::module_ np = py::module_::import("numpy");
    return naming_conversion(cv, [&] {
        // This int64 array serves only to check the shape and to raise conversion errors under the
        // CV's name; read_cv_slices discards it.
        return py::array(np.attr("array")(entry, py::arg("dtype") = np.attr("int64")));
    });
}

Mat read_cv_slices(py::handle given, const std::string& cv) {
    auto entry = py::reinterpret_borrow<py::object>(given);
    // An array entry is shape-checked as an array, then replaced by its nested list. A 0 x 2 array
    // becomes [[-1, -1]], so arrays and lists take the same path from here on.
    if (py::isinstance<py::array>(given)) {
        const auto array = py::reinterpret_borrow<py::array>(given);
        require_slice_matrix(array, cv);
        entry = array.shape(0) == 0 ? py::object(nothing_excluded()) : array.attr("tolist")();
    }
    // The entry is validated as whole numbers, but the returned matrix is read again as float64,
    // so fractional bounds reach the core unchanged.
    require_slice_matrix(whole_number_rows(entry, cv), cv);
    return to_mat(as_float_array(entry));
}

// Entry k of the per-CV list `entries`, given as `name`: where the list stops before it,
// require_entries' refusal of the list for the ny CVs.
py::object cv_entry(py::handle entries, Index k, Index ny, const char* name) {
    // An object without a length makes PyObject_Length return -1 with an error set. The error is
    // cleared so that the -1 leads to require_entries' refusal instead.
    const Py_ssize_t length = PyObject_Length(entries.ptr());
    if (length < 0) PyErr_Clear();
    if (length <= k) require_entries(entries, ny, name, "columns of CVdata");
    return object(entries)[py::int_(k)];
}

}  // namespace

CvArgumentReader::CvArgumentReader(py::handle CVslice, py::handle CV_INT, Index ny,
                                   std::vector<std::string> cv_names)
    : CVslice_(object(CVslice)), CV_INT_(object(CV_INT)), ny_(ny), cv_names_(std::move(cv_names)) {}

std::string CvArgumentReader::cv_label(Index k) const {
    return RecordLabels::of_cv(k, cv_names_, {}, 1).cv();
}

void CvArgumentReader::check_slices_scale() {
    const py::gil_scoped_acquire gil;
    Index k = 0;
    // Every entry is scanned, including those beyond ny_. k counts entries, so of_a_cv decides
    // whether the errors name a CV or use the generic wording.
    for (py::handle entry : CVslice_) {
        const bool of_a_cv = k < ny_;
        const std::string cv = cv_label(k++);
        // Array entries are skipped here; read_cv_slices checks them when their CV is read.
        if (py::isinstance<py::array>(entry)) continue;
        if (!is_sequence(entry))
            throw py::value_error(of_a_cv ? cv + ": CVslice entry must be a list of [start, end] intervals or " +
                                                "a k x 2 array, not " + type_name(entry)
                                          : "Each CVslice entry must be a list of intervals");
        for (py::handle interval : entry) {
            if (!is_sequence(interval) || py::len(interval) != 2)
                throw py::value_error(of_a_cv ? cv + ": each CVslice interval must contain two indexes, got " +
                                                    std::string(py::repr(interval))
                                              : "Each CVslice interval must contain two indexes");
            for (py::handle bound : interval) {
                // The comparison with 1 is made only so that an incomparable bound raises the
                // comparison's own TypeError; probe consumes the result.
                probe(compares(bound, Py_GE, py::int_(1)));
                // The scaling makes every bound a whole number.
                const auto whole = [&] { return python_int(bound); };
                // Only entries of a CV get their conversion errors prefixed with the CV label;
                // entries past ny_ raise the conversion's bare error.
                probe(of_a_cv ? naming_conversion(cv, whole) : whole());
            }
        }
    }
}

qx::CvArguments CvArgumentReader::cv(Index k) {
    const py::gil_scoped_acquire gil;
    qx::CvArguments out;
    // A missing entry in either list raises require_entries' refusal, and read errors name the CV
    // through cv_label(k).
    out.slices = read_cv_slices(cv_entry(CVslice_, k, ny_, "CVslice"), cv_label(k));
    out.integrating = equals_one(cv_entry(CV_INT_, k, ny_, "CV_INT"));
    return out;
}

std::string screening_message(const Mat& mv, py::handle MVname, const char* pair_advice) {
    // The screening itself runs without the GIL. Names are then looked up through Python indexing
    // of MVname, so a short MVname raises that object's IndexError.
    const MvDataCheck check = without_gil([&] { return screen_mv_data(mv); });
    const auto name = [&](Index k) { return py::str(MVname[py::int_(k)]).cast<std::string>(); };
    // Constant MVs are reported before correlated pairs, and only one of the two kinds is ever
    // reported. Example: constant MVs 0 and 2 named A, B, C give "MV A C (almost) constant.
    // Deselect it!".
    if (!check.constant.empty()) {
        std::string text = "MV ";
        for (const Index k : check.constant) text += name(k) + " ";
        return text + "(almost) constant. Deselect it!";
    }
    if (!check.correlated.empty()) {
        std::string text = "MVs ";
        for (const auto& [i, j] : check.correlated) text += name(i) + " and " + name(j) + " ";
        // Each pair is listed as "<i> and <j> ", followed by two spaces before pair_advice.
        return text + "(almost) 100% correlated.  " + pair_advice;
    }
    return {};
}

std::vector<std::string> name_texts(py::handle names) {
    std::vector<std::string> out;
    for (py::handle name : names) out.push_back(py::str(name).cast<std::string>());
    return out;
}

void def_exported_entry(py::module_& m, const char* name, std::vector<Param> params, const char* doc,
                        Body body) {
    // export_file is appended after the caller's parameters and **kwargs last. This lets keywords
    // that are not parameters be collected and ignored.
    params.emplace_back("export_file", py::bool_(false));
    params.push_back(Param::extra_keywords("kwargs"));
    const py::object raw = builtin_function(m, name, std::move(params), doc, std::move(body));
    // The module attribute is rebound to what auto_save_params returns, so Python callers reach
    // the wrapped function, not raw.
    m.attr(name) = m.attr("auto_save_params")(raw);
}

void run_sequential_step(const std::function<void()>& step, qx::Host& host) {
    const py::cpp_function runner(step);
    try {
        // The step is called through a pybind11 function object. A C++ exception thrown in it is
        // therefore translated into its Python exception and caught here as error_already_set.
        runner();
    } catch (py::error_already_set& e) {
        // Exceptions outside Exception, such as KeyboardInterrupt or SystemExit, are rethrown
        // without logging or rewrapping.
        if (!e.matches(PyExc_Exception)) throw;
        host.log(LogLevel::error, "Sequential execution failed: " + traceback_text(e));
        py::raise_from(e, PyExc_RuntimeError, "Sequential execution failed.");
        throw py::error_already_set();
    }
}

qx::CvStepRunner sequential_cv_steps(qx::Host& host, std::function<void(Index)> before) {
    // host is captured by reference, so it must outlive the returned runner.
    return [&host, before = std::move(before)](Index k, const std::function<void()>& work) {
        const py::gil_scoped_acquire gil;
        // The interrupt check runs with the GIL held, once before each CV's step.
        host.check_interrupt();
        run_sequential_step(
            [&] {
                if (before) before(k);
                // before(k) runs with the GIL inside the same step, so its failures are logged and
                // wrapped like those of the work.
                without_gil(work);
            },
            host);
    };
}

py::dict keyword_mapping(py::handle mapping) {
    // A dict is returned as the same object; changes made through the result reach the caller's
    // dict.
    if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping);
    // Both tests are required: an object that passes PyMapping_Check but has no keys() is refused,
    // as a ** call refuses it.
    if (!PyMapping_Check(mapping.ptr()) || !py::hasattr(mapping, "keys"))
        throw py::type_error("argument after ** must be a mapping, not " + type_name(mapping));
    return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

py::object highpass_band_for(const Args& args) {
    // N is converted by to_int, which words its refusals with the parameter name, before being
    // widened to 64 bits; the band is returned as a Python float.
    return py::float_(qx::highpass_band(int64_of(to_int(args[0], "N"))));
}

}  // namespace qx::bind

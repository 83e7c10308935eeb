// Low-order model export: the first- to fourth-order models of every CV/MV pair, their step
// responses and the four low-order model files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/arrays.hpp"
#include "common/host.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"
#include "qx/estimation/pairmodels.hpp"
#include "qx/files/lofiles.hpp"

namespace qx::bind {

namespace {

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

std::vector<std::string> texts_of(py::handle sequence) {
    std::vector<std::string> texts;
    for (py::handle item : py::iter(sequence)) texts.push_back(text_of(item));
    return texts;
}

// `text` (what `what` names), refused when it holds a line break: it would split the line that holds
// it, and a reader of the files would take the rest for a line of its own.
const std::string& one_line(const std::string& text, const std::string& what) {
    if (qx::holds_line_break(text))
        throw py::value_error(what + " " + text_of(py::repr(py::str(text))) +
                              " holds a line break: it must stay within its line of the files");
    return text;
}

// The tags of `names` (cv_name or mv_name) as text, each within one line.
std::vector<std::string> tags_of(py::handle sequence, const char* names) {
    std::vector<std::string> tags = texts_of(sequence);
    for (const std::string& tag : tags) one_line(tag, std::string(names) + " tag");
    return tags;
}

// The prefix as the file system spells it: a path-like object gives its path, any other value its
// text, except None and bytes, whose texts ("None", "b'...'") name files nobody asked for.
std::string file_prefix(py::handle model_file_pre) {
    const py::module_ os = py::module_::import("os");
    py::object prefix = object(model_file_pre);
    if (py::isinstance(prefix, os.attr("PathLike"))) prefix = os.attr("fspath")(prefix);
    if (prefix.is_none() || py::isinstance<py::bytes>(prefix) || PyByteArray_Check(prefix.ptr()))
        throw py::type_error("model_file_pre must be a str or os.PathLike path, not " + type_name(prefix));
    const std::string path = py::bytes(os.attr("fsencode")(py::str(prefix)));
    // A NUL would silently cut the name.
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
}

// A matrix of whole numbers as NumPy's astype(int) gives it (fractions truncated toward zero).
py::array whole_matrix(py::handle obj) {
    const py::module_ np = py::module_::import("numpy");
    return np.attr("asarray")(object(obj)).attr("astype")(np.attr("int_"));
}

qx::IMat to_imat(const py::array& a) {
    if (a.ndim() != 2) throw py::value_error("expected a two-dimensional matrix of whole numbers");
    return to_mat(as_float_array(a)).cast<std::int64_t>();
}

// The grade of pair (i, j): row i indexed by j, or the matrix indexed by the pair where the row
// cannot be indexed. A row shorter than the `nu` MVs is refused naming it.
std::string grade_of(py::handle grade, Index i, Index j, Index nu) {
    try {
        return text_of(object(grade)[py::int_(i)][py::int_(j)]);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_IndexError))
            require_entries(object(grade)[py::int_(i)], nu, ("grade[" + std::to_string(i) + "]").c_str(),
                            "MVs of mv_name");
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_KeyError)) throw;
    }
    return text_of(object(grade)[py::make_tuple(i, j)]);
}

// B and D as the step responses read them, refused naming them: B's shape is unpacked, D indexed
// twice.
void check_input_matrices(py::handle B, py::handle D) {
    const py::array b = as_array(B), d = as_array(D);
    if (b.ndim() != 2) throw py::value_error(dimensions_text(b, "B", "n x nu (as quellant returns it)"));
    if (d.ndim() < 2) throw py::index_error(dimensions_text(d, "D", "ny x nu (as quellant returns it)"));
}

// The model's sampling time, which every conversion and the dead times in time units rest on.
// quellant passes Tident on as a whole number of time units, so a Tident below one arrives as 0.
double sampling_time(py::handle t_ident) {
    if (py::isinstance<py::str>(t_ident) || py::isinstance<py::bytes>(t_ident))
        throw py::type_error("t_ident (Tident) must be a number, not " + type_name(t_ident));
    const double value = py::float_(object(t_ident));
    if (!(value > 0.0))
        throw py::value_error("t_ident (Tident) must be positive: it is the model's sampling time, a whole "
                              "number of time units, not " + text_of(t_ident));
    return value;
}

py::object dunmarrow(const Args& args) {
    const std::string prefix = file_prefix(args[0]);

    py::handle cv_int = args[1], t_ident = args[3], grade = args[13];
    const double ts = sampling_time(t_ident);
    qx::LowOrderLabels labels;
    labels.mv_names = tags_of(args[2], "mv_name");
    labels.session = one_line(text_of(args[4]), "ses_name");
    labels.cv_names = tags_of(args[6], "cv_name");
    const auto ny = static_cast<Index>(labels.cv_names.size());
    require_entries(cv_int, ny, "cv_int", "CVs of cv_name");
    require_entries(grade, ny, "grade", "CVs of cv_name");
    labels.sampling_time = text_of(t_ident);
    labels.grade = [grade, nu = static_cast<Index>(labels.mv_names.size())](Index i, Index j) {
        return grade_of(grade, i, j, nu);
    };
    labels.integrating = [cv_int](Index i) { return equals_one(object(cv_int)[py::int_(i)]); };

    const py::array delay = whole_matrix(args[7]);
    py::handle A = args[8], B = args[9], C = args[10], D = args[11], ords = args[12];
    // The services as the module's own names hold them when the call starts.
    const py::module_ self = py::module_::import("Qandrix.dunmarrow");
    const py::object rasphene = self.attr("rasphene"), hamblest = self.attr("hamblest");
    check_input_matrices(B, D);
    const qx::Mat high_steps =
        to_mat(as_float_array(rasphene(A, B, C, D, qx::low_order_step_length, delay)[py::int_(0)]));
    const qx::IMat delays = to_imat(delay);
    if (!py::isinstance<py::iterable>(ords))
        throw py::type_error("ords must be a sequence of the ny model orders (quellant's ORDS), not " +
                             type_name(ords));

    PythonHost host;
    std::vector<std::string> texts;
    py::list steps;
    for (Index order = 1; order <= qx::max_low_order; ++order) {
        const py::tuple models = py::tuple(hamblest(A, B, C, D, ords, order, t_ident));
        if (order == qx::max_low_order && models.size() != 9)
            throw py::value_error(models.size() > 9 ? "too many values to unpack (expected 9)"
                                                    : "not enough values to unpack (expected 9, got " +
                                                          std::to_string(models.size()) + ")");
        if (models.size() < static_cast<std::size_t>(2 * order + 1))
            throw py::value_error("not enough values to unpack (expected " + std::to_string(2 * order + 1) +
                                  ", got " + std::to_string(models.size()) + ")");
        std::vector<qx::Mat> num, den;
        for (Index k = 0; k < order; ++k) {
            num.push_back(to_mat(as_float_array(models[2 * k + 1])));
            den.push_back(to_mat(as_float_array(models[2 * k + 2])));
        }
        const qx::LowOrderFile file =
            qx::low_order_file(order, high_steps, delays, to_imat(models[0]), num, den, ts, labels, host);
        texts.push_back(file.text);
        if (order <= 3) steps.append(from_mat(file.steps));
    }
    without_gil([&] { qx::write_low_order_files(prefix, texts); });
    return py::tuple(steps);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(dunmarrow, m) {
    using namespace qx::bind;
    init_module(m);
    m.doc() =
        "Low-order model files. The entry function dunmarrow fits first- to fourth-order models to every "
        "CV/MV pair of a model that quellant identified, writes them to the files <prefix>.LO1 to .LO4 and "
        "returns their step responses. The numerical toolkit it draws on is Qandrix.tools.";
    import_names(m,
                 "import numpy as np\n"
                 "from scipy.signal import lfilter\n"
                 "from Qandrix.tools.rasphene import rasphene\n"
                 "from Qandrix.tools.hamblest import hamblest\n"
                 "from Qandrix.tools.c2dm2 import c2dm2");
    // The examples of the help text run as doctests (tests/test_help_texts.py).
    def(m, "dunmarrow",
        {"model_file_pre", "cv_int", "mv_name", "t_ident", "ses_name", "t_unit", "cv_name", "delay", "A", "B", "C",
         "D", "ords", "grade"},
        R"doc(Write the low-order models of every CV/MV pair to four model files.

For orders 1 to 4 the pair models of hamblest are normalised (gain, time constants, lead
coefficients, dead time), converted to discrete time by a zero-order hold at t_ident and compared
with the step responses of the high-order model (A, B, C, D) delayed by delay over 1000 samples.
The files <model_file_pre>.LO1 to .LO4 replace earlier ones together once all four are complete.

Parameters
----------
model_file_pre : str or os.PathLike
    Prefix of the file names, a path (relative to the working directory); a path-like object
    gives its os.fspath(), any other value but None and bytes its text. No folder is created.
cv_int : sequence
    ny flags, one per CV name; 1 marks an integrating CV.
mv_name : sequence of str
    The nu MV tag names; their number must be the model's MV count. A tag holds no line break
    (no character on which str.splitlines() splits): each stays on its line of the files.
t_ident : number
    Model sampling time, positive: quellant's Tident, a whole number of time units.
ses_name : str
    Identification session, written into the first line of every file; it holds no line break.
t_unit : any
    Accepted and without effect.
cv_name : sequence of str
    The ny CV tag names; their number must be the model's CV count. A tag holds no line break.
delay : array_like, ny x nu
    Dead times of the high-order model in whole samples (fractions are truncated).
A, B, C, D : array_like
    The identified model as quellant returns it: n x n, n x nu, ny x n, ny x nu.
ords : sequence of int
    The ny MISO model orders (quellant's ORDS).
grade : array_like, ny x nu
    One-character grades, written per pair.

Returns
-------
(STP1, STP2, STP3) : tuple of numpy.ndarray
    1500 x ny*nu step responses of the first- to third-order models with their delays, CV i and
    MV j in column i*nu + j, zero for pairs without a model.

Raises
------
TypeError
    A prefix that is None, bytes or bytearray, or a path-like object whose path is bytes; no
    file is touched.
IndexError
    Name lists that do not match the model's CVs and MVs, a cv_int or grade shorter than the
    CVs; no file is touched.
ValueError
    A t_ident that is not positive, a delay whose size does not fit the model, a CV or MV tag
    or a ses_name holding a line break (naming the argument and the text), "embedded null byte"
    in the prefix.
OSError
    A file that cannot be written, naming it; earlier files stay as they were. A file the user
    may not write raises PermissionError before any of the four is replaced, as writing it
    directly would.

Examples
--------
>>> import os, tempfile
>>> import numpy as np
>>> from Qandrix.dunmarrow import dunmarrow
>>> folder = tempfile.mkdtemp()
>>> A, B, C, D = np.array([[0.8]]), np.array([[0.2]]), np.array([[1.0]]), np.zeros((1, 1))
>>> STP1, STP2, STP3 = dunmarrow(os.path.join(folder, "plant"), [0], ["FIC101"], 1, "S1", "min",
...                              ["TI200"], np.array([[3]]), A, B, C, D, [1], [["A"]])
>>> STP1.shape, sorted(os.listdir(folder))
((1500, 1), ['plant.LO1', 'plant.LO2', 'plant.LO3', 'plant.LO4'])
>>> with open(os.path.join(folder, "plant.LO1"), encoding="utf-8") as file:
...     print(file.read().splitlines()[10])
MV  FIC101: , CV  TI200: , Grade: A, Reduction error PCT:   0.00
)doc",
        dunmarrow);
}

// The help texts of the host's entry points, in the NumPy docstring style. Their examples run as
// doctests (tests/test_help_texts.py), so they must stay small, fast and exact.
#pragma once

namespace qx::bind {

// dunmarrow.dunmarrow
inline constexpr const char* dunmarrow_doc = R"doc(Write the low-order models of every CV/MV pair to four model files.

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
)doc";

// pellacor.pellacor
inline constexpr const char* pellacor_doc = R"doc(Design a plant test: one pseudo-random binary sequence per MV.

Parameters
----------
n_signal : int
    Number of test signals, one per MV to be moved; 0 or more. Other numbers are truncated.
T2ST : int
    Time to steady state of the process in samples, positive. Other numbers are truncated.

Returns
-------
Message : str
    "ok".
TestSig : numpy.ndarray
    60*T2ST x n_signal matrix of +1/-1 signals with a mean switching period of T2ST/6 samples,
    drawn from NumPy's process-wide generator (numpy.random.seed makes them reproducible).
R : numpy.ndarray
    n_signal x n_signal correlation matrix of the signals (zero-dimensional for one signal).
Ntest : int
    Planned test length in samples: 15*T2ST, lengthened by 10 % per signal beyond ten.

Raises
------
TypeError
    An argument that is not a number.
ValueError
    A T2ST that leaves no signal length, a negative n_signal.

Examples
--------
>>> import numpy as np
>>> from Qandrix.pellacor import pellacor
>>> np.random.seed(0)
>>> Message, TestSig, R, Ntest = pellacor(3, 20)
>>> Message, TestSig.shape, R.shape, Ntest
('ok', (1200, 3), (3, 3), 300)
)doc";

// nethergil.auto_save_params
inline constexpr const char* auto_save_params_doc = R"doc(Decorate a function so that a call can record its arguments.

A call of the returned wrapper with export_file true first writes every argument, bound to the
function's signature with its defaults, to export/debug/p_<name>_<time>.pkl (a pickle of module,
version, function name, parameters and time) and export/debug/m_<name>_<time>.mat (MAT format 5,
CVslice in matrix form) under the working directory; then it calls the function with the
arguments as given. A failed export is printed and logged and does not stop the call.

Parameters
----------
func : callable
    The function; it must take the arguments of its calls, export_file among them where the
    export is wanted.

Returns
-------
wrapper : callable
    Calls func and returns its result unchanged; carries func's name, docstring and signature.

Examples
--------
>>> from Qandrix.nethergil import auto_save_params
>>> def scaled(X, factor, export_file=False):
...     """X times factor."""
...     return X * factor
>>> recorded = auto_save_params(scaled)
>>> recorded(3, 2), recorded.__name__, recorded.__doc__
(6, 'scaled', 'X times factor.')
)doc";

// cindrevel.cindrevel
inline constexpr const char* cindrevel_doc = R"doc(Singular values of a scaled gain matrix, or of its chosen CVs and MVs.

A small last singular value, or a large ratio of the first to the last, shows CVs that the MVs
cannot move independently.

Parameters
----------
Gain_n : array_like, ny x nu
    Steady-state gains in scaled units (hollistar, or quellant's Gain_n).
cvnumb : sequence of int, optional
    0-based CV (row) numbers to analyse; None: all. Numbers are truncated toward zero; negative
    ones count from the end.
mvnumb : sequence of int, optional
    0-based MV (column) numbers, only together with cvnumb; None: all.

Returns
-------
sv : numpy.ndarray
    The min(m, n) singular values of the m x n matrix analysed, in descending order.

Raises
------
ValueError
    "cvnumb must be provided when mvnumb is provided", a Gain_n of more than two dimensions.
IndexError
    A CV or MV number outside the matrix.
numpy.linalg.LinAlgError
    A Gain_n of fewer than two dimensions; a single number as cvnumb, which selects a row as a
    vector.

Examples
--------
>>> import numpy as np
>>> from Qandrix.cindrevel import cindrevel
>>> Gain_n = np.array([[2.0, 0.0], [0.0, 0.5]])
>>> cindrevel(Gain_n)
array([2. , 0.5])
>>> cindrevel(Gain_n, [1])
array([0.5])
)doc";

// hollistar.hollistar
inline constexpr const char* hollistar_doc = R"doc(Steady-state gains in scaled units.

Gain_n = diag(1 / STDy) Gain diag(STDu): Gain_n[k, j] = Gain[k, j] * STDu[j] / STDy[k], the gains
for inputs and outputs divided by their standard deviations.

Parameters
----------
Gain : array_like, ny x nu
    Gains in engineering units, entry (k, j) from MV j to CV k.
STDu : array_like, nu
    MV standard deviations, finite.
STDy : array_like, ny
    CV standard deviations, nonzero and finite.

Returns
-------
Gain_n : numpy.ndarray
    A new ny x nu array.

Raises
------
ValueError
    Lengths of STDu or STDy that do not match Gain, a zero or non-finite scaling.

Examples
--------
>>> import numpy as np
>>> from Qandrix.hollistar import hollistar
>>> hollistar(np.array([[2.0, 1.0]]), np.array([0.5, 2.0]), np.array([4.0]))
array([[0.25, 0.5 ]])
)doc";

// nethergil.convert_to_matlab_format
inline constexpr const char* convert_to_matlab_format_doc =
    R"doc(Turn CV slices into the matrix form of the MAT-file export.

auto_save_params stores a CVslice argument in this form in the MAT-file it writes.

Parameters
----------
cv_slice : sequence
    Per CV a sequence of excluded [start, end] pairs, as quellant's CVslice; a CV's entry may
    also be a k x 2 array. The values are converted as NumPy assigns them to an integer matrix
    (fractions truncated toward zero).

Returns
-------
matrix : numpy.ndarray
    max_rows x 2*ny integer matrix, max_rows the most pairs of a CV: columns 2k and 2k + 1 hold
    the starts and ends of CV k, one pair per row in list order. A pair starting with -1 and the
    rows that a CV does not fill hold -1.

Raises
------
TypeError
    A CV entry or a pair that is not a sequence, a value that is not a number.
ValueError
    A pair without exactly two values.

Examples
--------
>>> from Qandrix.nethergil import convert_to_matlab_format
>>> convert_to_matlab_format([[[100, 200], [700, 800]], [[150, 200]], [[-1, -1]]])
array([[100, 200, 150, 200,  -1,  -1],
       [700, 800,  -1,  -1,  -1,  -1]])
)doc";

// The docstrings of the host's modules: what each is for, its entry function and the toolkit.

inline constexpr const char* dunmarrow_module_doc =
    "Low-order model files. The entry function dunmarrow fits first- to fourth-order models to every "
    "CV/MV pair of a model that quellant identified, writes them to the files <prefix>.LO1 to .LO4 and "
    "returns their step responses. The numerical toolkit it draws on is Qandrix.tools.";

inline constexpr const char* nethergil_module_doc =
    "Recording the arguments of a call for later analysis. The entry function auto_save_params decorates "
    "a function, as it does quellant and estdelayon, so that a call with export_file=True first writes "
    "its arguments to export/debug as a pickle and a MAT-file; convert_to_matlab_format gives CVslice "
    "the matrix form of the MAT-file. The numerical toolkit of the package is Qandrix.tools.";

inline constexpr const char* pellacor_module_doc =
    "Plant test design. The entry function pellacor draws one pseudo-random binary test signal per MV "
    "from NumPy's process-wide generator and plans the length of the test. The numerical toolkit of the "
    "package is Qandrix.tools.";

inline constexpr const char* cindrevel_module_doc =
    "Directionality of a gain matrix. The entry function cindrevel returns the singular values of scaled "
    "steady-state gains (hollistar's, or quellant's Gain_n), of all CVs and MVs or of chosen ones. The "
    "numerical toolkit of the package is Qandrix.tools.";

inline constexpr const char* hollistar_module_doc =
    "Scaling of steady-state gains. The entry function hollistar divides gains in engineering units by "
    "the standard deviations of their CVs and multiplies them by those of their MVs, the scaled gains "
    "that cindrevel analyses. The numerical toolkit of the package is Qandrix.tools.";

}  // namespace qx::bind

// The help texts of the host's entry points, in the NumPy docstring style. Their examples run as
// doctests (tests/test_help_texts.py), so they must stay small, fast and exact.
#pragma once

namespace qx::bind {

// quellant.quellant
inline constexpr const char* quellant_doc =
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
)doc";

// felkrist.estdelayon
inline constexpr const char* estdelayon_doc =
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
    two-column matrix).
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
    leave it out and it gets the chosen trial delay; a CV whose usable data move none of the
    MVs fails the call, naming them.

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

// The docstrings of the host's modules: what each is for, its entry function and the toolkit.

inline constexpr const char* quellant_module_doc =
    "Identification of a multivariable process model from the data of a plant test. The entry function "
    "quellant fits every CV a MISO model of the MVs, grades its pairs by upper error bounds and returns "
    "the appended state-space model with its step responses and gains; it reports progress to "
    "Qandrix.pacegauge. The numerical toolkit it draws on is Qandrix.tools.";

// The module docstring of felkrist, the counterpart of quellant_module_doc. Its adjacent literals
// join into one string. It has no examples, so the doctests never check it. Its statements that
// estdelayon returns ny x nu delays in samples, and that these are the Delay quellant takes, must
// be kept in step with estdelayon_doc and quellant_doc by hand. The same holds for the module
// names Qandrix.pacegauge and Qandrix.tools.
inline constexpr const char* felkrist_module_doc =
    "Dead-time estimation from the data of a plant test. The entry function estdelayon fits every CV ARX "
    "models of all MVs over a ladder of trial delays and returns the ny x nu delays in samples, the Delay "
    "that quellant takes; it reports progress to Qandrix.pacegauge. The numerical toolkit it draws on is "
    "Qandrix.tools.";

}  // namespace qx::bind

// What the drivers (quellant, felkrist) share: exact-type checks, the dimensions of their data,
// the MV screening text, the decorated entry function, the steps of a sequential run and their
// task runners, and the band helper.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/signature.hpp"
#include "qx/drivers/cv_steps.hpp"
#include "qx/drivers/plant_record.hpp"
#include "qx/host.hpp"
#include "qx/types.hpp"

namespace qx::bind {

namespace py = pybind11;

// The layouts of the drivers' arrays, as their refusals word them (dimensions_text).
inline constexpr const char* mv_data_layout = "N x nu (one column per MV)";
inline constexpr const char* cv_data_layout = "N x ny (one column per CV)";
inline constexpr const char* cv_by_mv_layout = "ny x nu (one row per CV, one column per MV)";

// The two sizes of the data array `data`, given as `name`; another number of dimensions raises
// ValueError naming it, where unpacking the shape would not.
std::pair<Index, Index> data_shape(const py::array& data, const char* name, const char* layout);

// `value` as a float64 matrix, refused as data_shape refuses it.
Mat data_matrix(py::handle value, const char* name, const char* layout);

// ny, the columns of CVdata. CVdata without a second dimension (one CV as a vector, a pandas
// Series) raises IndexError, which the help texts promise, naming CVdata and the layout it needs.
Index cv_count(const py::array& CVdata);

// The argument's type error unless `value` is exactly of `type`.
void require_type(py::handle value, PyTypeObject* type, const char* name, const char* expected);

// The printable traceback of a caught Python exception.
std::string traceback_text(const py::error_already_set& e);

// The texts of a list of tag names (MVname, CVname), for messages.
std::vector<std::string> name_texts(py::handle names);

// The per-CV arguments of a driver call, read for the core's opening of the record when its order
// reaches them, each read taking the GIL. CV k's CVslice entry is read as its [start, end] rows, the
// bounds as given (fractions kept: the core decides how they count at each rate); a NumPy array,
// what a detector of missing stretches hands over, as its nested list of rows, and one without rows
// as [[-1, -1]], which excludes nothing: it then gives the list's results at every down-sampling
// factor. The bounds must convert to whole numbers, as ostravel converts them. CV k's CV_INT entry
// equal to 1 marks an integrating CV. An entry missing from either list raises require_entries'
// refusal of the list. Above factor 1 every entry of CVslice, also beyond the CVs, must first be
// scalable as the scaling of the list form takes it: a list or tuple of [start, end] pairs (or an
// array, read in its CV's turn), each bound comparing with 1 (the comparison's TypeError otherwise)
// and converting to a whole number. Every other refusal of an entry names its CV; entries beyond
// the CVs are refused in the scaling's words.
class CvArgumentReader : public qx::CallArguments {
public:
    CvArgumentReader(py::handle CVslice, py::handle CV_INT, Index ny, std::vector<std::string> cv_names);

    void check_slices_scale() override;
    qx::CvArguments cv(Index k) override;

private:
    std::string cv_label(Index k) const;

    py::object CVslice_, CV_INT_;
    Index ny_;
    std::vector<std::string> cv_names_;
};

// The refusal text for (almost) constant or collinear MVs of `mv`, named from MVname; a pair
// sentence ends with `pair_advice`. Empty when the data pass. Rows where an MV holds no number
// are left out: the CVs' slices decide whether such rows matter.
std::string screening_message(const Mat& mv, py::handle MVname, const char* pair_advice);

// Binds the entry function `name`(<params>, export_file=False, **kwargs) of `m` as def does,
// wrapped by the auto_save_params already bound on `m`: export_file switches the parameter export
// on, and keywords that name no parameter are accepted and ignored.
void def_exported_entry(py::module_& m, const char* name, std::vector<Param> params, const char* doc,
                        Body body);

// Runs one step of a sequential run as a Python call, so that a failure arrives as the Python
// exception it stands for. An ordinary exception is logged as "Sequential execution failed:
// <traceback>" through `host` and raises RuntimeError "Sequential execution failed." from it;
// other (non-Exception) errors pass on unchanged.
void run_sequential_step(const std::function<void()>& step, qx::Host& host);

// The runner of the work of each CV in a driver's sequential run: a check for Ctrl-C through
// `host` before each CV, then one step of the run (run_sequential_step) in which `before(k)`,
// where given, runs with the GIL and the core's work without it (for CVs the core runs side by
// side, the report of the CV's recorded host calls and error, run_cv_steps). It takes the GIL
// itself, so the core may call it with the GIL released.
qx::CvStepRunner sequential_cv_steps(qx::Host& host, std::function<void(Index)> before = {});

// `mapping` as a call's **mapping reads it: a dict as it is, another mapping (one with keys())
// copied into a dict; anything else raises TypeError "argument after ** must be a mapping, not
// <type>". The drivers' task runners call their task function with it.
py::dict keyword_mapping(py::handle mapping);

// The body of the drivers' band helpers (N): the high-pass band for N samples, N an integer
// parameter.
py::object highpass_band_for(const Args& args);

}  // namespace qx::bind

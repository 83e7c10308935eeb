#include "common/module.hpp"

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>

#include <Eigen/Core>

#include "qx/drivers/cv_steps.hpp"
#include "qx/errors.hpp"
#include "qx/numerics/product_blocking.hpp"

namespace qx::bind {

namespace {

bool g_assertions = true;

PyObject* numpy_exception(const char* module, const char* name) {
    return py::module_::import(module).attr(name).ptr();
}

// Sets the Python error for a core exception; returns false when `e` is not one of ours.
bool set_python_error(const std::exception& e) {
    if (const auto* file = dynamic_cast<const qx::FileError*>(&e)) {
        // The OSError subclass of the errno, with the file as its filename, as open() raises it.
        errno = file->error_number();
        if (file->path().empty()) PyErr_SetFromErrno(PyExc_OSError);
        else PyErr_SetFromErrnoWithFilename(PyExc_OSError, file->path().c_str());
        return true;
    }
    PyObject* type = nullptr;
    if (dynamic_cast<const qx::ValueError*>(&e)) type = PyExc_ValueError;
    else if (dynamic_cast<const qx::TypeError*>(&e)) type = PyExc_TypeError;
    else if (dynamic_cast<const qx::IndexError*>(&e)) type = PyExc_IndexError;
    else if (dynamic_cast<const qx::KeyError*>(&e)) type = PyExc_KeyError;
    else if (dynamic_cast<const qx::AttributeError*>(&e)) type = PyExc_AttributeError;
    else if (dynamic_cast<const qx::ZeroDivisionError*>(&e)) type = PyExc_ZeroDivisionError;
    else if (dynamic_cast<const qx::OverflowError*>(&e)) type = PyExc_OverflowError;
    else if (dynamic_cast<const qx::RuntimeError*>(&e)) type = PyExc_RuntimeError;
    else if (dynamic_cast<const qx::FileNotFoundError*>(&e)) type = PyExc_FileNotFoundError;
    else if (dynamic_cast<const qx::AssertionError*>(&e)) type = PyExc_AssertionError;
    else if (dynamic_cast<const qx::LinAlgError*>(&e)) type = numpy_exception("numpy.linalg", "LinAlgError");
    else if (dynamic_cast<const qx::AxisError*>(&e)) type = numpy_exception("numpy.exceptions", "AxisError");
    else if (dynamic_cast<const qx::MemoryError*>(&e)) type = PyExc_MemoryError;
    else if (dynamic_cast<const qx::Error*>(&e)) type = PyExc_RuntimeError;
    else return false;
    PyErr_SetString(type, e.what());
    return true;
}

// The raised exception as one normalised object, taken out of the error indicator.
PyObject* take_raised_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

void restore_raised_exception(PyObject* value) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
    Py_DECREF(value);
}

// Translates `e`, and the exception nested in it (std::throw_with_nested) as its __cause__.
void translate(const std::exception& e) {
    PyObject* cause = nullptr;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        translate(inner);
        cause = take_raised_exception();
    } catch (...) {
    }
    if (!set_python_error(e)) PyErr_SetString(PyExc_RuntimeError, e.what());
    if (cause) {
        PyObject* raised = take_raised_exception();
        PyException_SetCause(raised, cause);  // steals cause
        restore_raised_exception(raised);
    }
}

// Eigen keeps its blocking sizes once per shared object, so each module has its own. Each module
// therefore carries its own private probe, _product_blocking(), that returns (l1, l2, l3) as this
// module's products see them: the package's tests check through it that every module fixed them.
void add_blocking_probe(py::module_& m) {
    m.def("_product_blocking",
          [] { return py::make_tuple(Eigen::l1CacheSize(), Eigen::l2CacheSize(), Eigen::l3CacheSize()); });
}

// What a module that adopts another module's budget must share with it, named in the capsule that holds
// the budget: each core locks and changes the budget through its own code, so both must read CvBudget
// alike. That is decided by the members and what they mean (the layout version, raised whenever either
// changes: sizes alone cannot tell what a member counts), by their sizes and alignments (a change that
// missed the raise), and by the std::mutex among them, which is the standard library's type locked by
// that library's code: libstdc++ keeps its mutex, a pthread_mutex_t, the same across releases and
// whatever _GLIBCXX_USE_CXX11_ABI says (that flag changes strings and lists), while libc++ may lay its
// types out anew in another ABI version. The compiler does not decide it: GCC and Clang lay a class out
// by the same C++ ABI on this platform, and no core calls another's functions.
constexpr int kCvBudgetLayout = 1;

std::string standard_library() {
#if defined(_LIBCPP_VERSION)
    return "libc++ ABI " + std::to_string(_LIBCPP_ABI_VERSION);
#elif defined(__GLIBCXX__)
    return "libstdc++";
#else
#error "the capsule of the drivers' budget names the standard library: add this one"
#endif
}

// The name of the capsule that holds the process's budget, a CvBudget of the core that published it.
const std::string& cv_budget_capsule() {
    static const std::string name =
        "Qandrix._cv_budget layout " + std::to_string(kCvBudgetLayout) + ", " + standard_library() +
        ", CvBudget " + std::to_string(sizeof(qx::CvBudget)) + "/" + std::to_string(alignof(qx::CvBudget)) +
        ", mutex " + std::to_string(sizeof(std::mutex)) + "/" + std::to_string(alignof(std::mutex));
    return name;
}

// Each module of the drivers carries a private probe, _cv_budget_held(), that returns the bytes the budget
// its calls count in holds at that moment: the package's tests check through it that a call of the module
// imported second counts in the budget the first one published.
void add_budget_probe(py::module_& m) {
    m.def("_cv_budget_held", [] {
        qx::CvBudget& budget = qx::cv_budget();
        const std::lock_guard<std::mutex> lock(budget.mutex);
        return budget.held;
    });
}

}  // namespace

void share_cv_budget(py::module_& m) {
    add_budget_probe(m);
    // A module's init runs with the GIL held and calls nothing that would let another init run
    // between the look-up and the publication. The capsule frees nothing: extension modules are never
    // unloaded, so the core whose budget it holds, and the static string that names it, stay for the
    // life of the process.
    const std::string& name = cv_budget_capsule();
    const py::module_ package = py::module_::import("Qandrix");
    if (!py::hasattr(package, "_cv_budget")) {
        package.attr("_cv_budget") = py::capsule(&qx::cv_budget(), name.c_str());
        return;
    }
    // A module of another build, left behind by an installation over an older one, may read the budget
    // otherwise: refused rather than let its calls and ours corrupt each other's counts.
    const py::object published = package.attr("_cv_budget");
    const char* tag = PyCapsule_CheckExact(published.ptr()) ? PyCapsule_GetName(published.ptr()) : nullptr;
    if (tag == nullptr || name != tag) {
        const std::string found = tag != nullptr ? tag : py::repr(published).cast<std::string>();
        throw py::import_error(m.attr("__name__").cast<std::string>() +
                               " cannot count in the drivers' memory budget that another module published as "
                               "Qandrix._cv_budget: that module names it '" + found + "', this one needs '" +
                               name + "'. The package's modules come from different builds: reinstall "
                               "Qandrix (or build it again) so that all of them come from one build.");
    }
    void* budget = PyCapsule_GetPointer(published.ptr(), name.c_str());
    if (budget == nullptr) throw py::error_already_set();
    qx::use_cv_budget(*static_cast<qx::CvBudget*>(budget));
}

void set_core_error(const qx::Error& e) { translate(e); }

void init_module(py::module_& m) {
    qx::use_fixed_product_blocking();
    add_blocking_probe(m);
    g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    py::register_local_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const qx::Error& e) {
            translate(e);
        }
    });
}

bool assertions_enabled() { return g_assertions; }

void check_assertion(bool condition, const char* message) {
    if (g_assertions && !condition) throw qx::AssertionError(message);
}

}  // namespace qx::bind

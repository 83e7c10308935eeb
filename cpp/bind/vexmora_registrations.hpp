// The registrations of the toolkit's functions, def_<function> for each, defined in the binding
// file of its area (vexmora_<area>.cpp, built into module vexmora as CMakeLists.txt's glob of
// cpp/bind/vexmora_*.cpp finds them). vexmora.cpp calls them in the order of the function table.
#pragma once

#include <pybind11/pybind11.h>

namespace qx::bind::vexmora {

namespace py = pybind11;

// vexmora_misosim.cpp
void def_add_dly(py::module_& m);
void def_arxpe(py::module_& m);
void def_irvenmoss(py::module_& m);

// vexmora_frequency.cpp
void def_crsspct(py::module_& m);
void def_d_bode2(py::module_& m);
void def_fiinvdia(py::module_& m);
void def_misofrq(py::module_& m);

// vexmora_statespace.cpp
void def_d_gain(py::module_& m);
void def_dsssim(py::module_& m);

// vexmora_polynomial.cpp
void def_quorvant(py::module_& m);
void def_bj2armax(py::module_& m);
void def_gainmodifyss(py::module_& m);
void def_ss2armax(py::module_& m);
void def_stabpoly(py::module_& m);

// vexmora_appended.cpp
void def_frunscal(py::module_& m);
void def_bellgarth(py::module_& m);
void def_tt_ac(py::module_& m);
void def_tt_bd(py::module_& m);
void def_matlab_diag(py::module_& m);
void def_unscale(py::module_& m);

// vexmora_linalg.cpp
void def_mldivide(py::module_& m);

// vexmora_filters.cpp
void def_buttfilt(py::module_& m);
void def_buttfilthi(py::module_& m);
void def_buttfilt_hi(py::module_& m);
void def_d_data(py::module_& m);
void def_filtini(py::module_& m);
void def_hipass(py::module_& m);
void def_hipass001(py::module_& m);

// vexmora_c2d.cpp
void def_c2dm2(py::module_& m);
void def_d2cm2(py::module_& m);
void def_ssc2d(py::module_& m);

}  // namespace qx::bind::vexmora

// The numerical toolkit: one module whose functions come from several areas of the core.
#include <pybind11/pybind11.h>

#include "common/imports.hpp"
#include "common/module.hpp"
#include "vexmora_registrations.hpp"

PYBIND11_MODULE(vexmora, m) {
    using namespace qx::bind;
    using namespace qx::bind::vexmora;
    init_module(m);
    import_names(m, "import numpy as np");
    // The function table, in order.
    def_add_dly(m);
    def_quorvant(m);
    def_arxpe(m);
    def_bj2armax(m);
    def_buttfilt(m);
    def_buttfilthi(m);
    def_buttfilt_hi(m);
    def_c2dm2(m);
    def_crsspct(m);
    def_d_bode2(m);
    def_d_data(m);
    def_d_gain(m);
    def_d2cm2(m);
    def_dsssim(m);
    def_fiinvdia(m);
    def_filtini(m);
    def_frunscal(m);
    def_gainmodifyss(m);
    def_bellgarth(m);
    def_hipass(m);
    def_hipass001(m);
    def_mldivide(m);
    def_misofrq(m);
    def_irvenmoss(m);
    def_ss2armax(m);
    def_ssc2d(m);
    def_stabpoly(m);
    def_tt_ac(m);
    def_tt_bd(m);
    def_matlab_diag(m);
    def_unscale(m);
}

// The reference three-order ARX estimator: one per-slice pass for three model orders.
#include <pybind11/pybind11.h>

#include "common/arx.hpp"
#include "common/imports.hpp"
#include "common/module.hpp"
#include "common/signature.hpp"
#include "common/values.hpp"

namespace qx::bind {

namespace {

// Arguments arrive in parameter order: U, Y, SlInd, n1, n2, n, Delay, Nini, randFactor.
py::object corthwell(const Args& a) {
    if (assertions_enabled()) {
        // The orders are compared as Python objects before any conversion, and only when
        // assertions were on at import; a pair that does not compare raises TypeError.
        check_assertion(!compares(a[5], Py_LT, a[3]), "n must be greater than or equal to n1");
        check_assertion(!compares(a[5], Py_LT, a[4]), "n must be greater than or equal to n2");
    }
    std::vector<qx::Index> orders;
    // operator.index reads n1, n2 and n in that order, so an order given as a float raises
    // TypeError.
    for (std::size_t k : {3, 4, 5}) orders.push_back(static_cast<qx::Index>(whole_number(a[k])));
    return reference_estimate(a[0], a[1], a[2], orders, a[6], a[7], a[8]);
}

}  // namespace

}  // namespace qx::bind

PYBIND11_MODULE(corthwell, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m, "from Qandrix.tools.gorsedale import gorsedale");
    // The first six parameters are required; Delay, Nini and randFactor default to None, 120 and
    // 0.0.
    def(m, "corthwell",
        {"U", "Y", "SlInd", "n1", "n2", "n", Param("Delay", py::none()), Param("Nini", py::int_(120)),
         Param("randFactor", py::float_(0.0))},
        "MISO ARX models (A1, B1, A2, B2, A3, B3) of orders n1, n2 and n (the largest) from one\n"
        "per-slice pass over one CV's data: the order-n slice matrices are built once and the lower\n"
        "orders cut out of them. Arguments as gorsedale; each pair equals gorsedale's model of that\n"
        "order on the same data.",
        corthwell);
}

// The MISO simulator under its own module path: the toolkit's function object itself.
#include <pybind11/pybind11.h>

#include "common/imports.hpp"
#include "common/module.hpp"

PYBIND11_MODULE(irvenmoss, m) {
    using namespace qx::bind;
    init_module(m);
    import_names(m,
                 "import numpy as np\n"
                 "from Qandrix.tools.vexmora import irvenmoss");
}

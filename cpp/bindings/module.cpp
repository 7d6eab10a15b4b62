// tessel._core: the one native module. Each kernel family registers its functions from its own file.
#include <nanobind/nanobind.h>

#include "registry.hpp"
#include "tessel/panel.hpp"

namespace nb = nanobind;

// Defines the init function of tessel._core; the functions below are added to m when Python first
// imports the module.
NB_MODULE(_core, m) {
    m.doc() = "tessel native kernels (internal; use the tessel Python API)";
    // The thread-count functions sit directly on the module; every kernel family's functions come
    // from its own register_* call below.
    m.def("num_threads", &tessel::num_threads, "Threads the kernels use.");
    m.def("set_num_threads", &tessel::set_num_threads, nb::arg("n"),
          "Set the kernels' thread count; 0 restores the default.");
    tessel::py::register_layout(m);
    tessel::py::register_stats(m);
    tessel::py::register_returns(m);
    tessel::py::register_correlation(m);
    tessel::py::register_rank(m);
    tessel::py::register_rolling(m);
    tessel::py::register_winsorize(m);
    tessel::py::register_group_correlation(m);
    tessel::py::register_ic_decay(m);
    tessel::py::register_xsection(m);
    tessel::py::register_linalg(m);
    tessel::py::register_groups(m);
    tessel::py::register_portfolio(m);
    tessel::py::register_memory(m);
}

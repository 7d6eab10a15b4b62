// One registration function per kernel family, each defined in its own bindings/<family>.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace tessel::py {

// Each declaration takes the module under construction and adds one family's functions to it;
// module.cpp calls all fourteen, each defined in its family's own file.
void register_layout(nanobind::module_& m);
void register_stats(nanobind::module_& m);
void register_returns(nanobind::module_& m);
void register_correlation(nanobind::module_& m);
void register_rank(nanobind::module_& m);
void register_rolling(nanobind::module_& m);
void register_winsorize(nanobind::module_& m);
void register_group_correlation(nanobind::module_& m);
void register_ic_decay(nanobind::module_& m);
void register_xsection(nanobind::module_& m);
void register_linalg(nanobind::module_& m);
void register_groups(nanobind::module_& m);
void register_portfolio(nanobind::module_& m);
void register_memory(nanobind::module_& m);

}  // namespace tessel::py

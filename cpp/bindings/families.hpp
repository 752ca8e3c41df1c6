// Registration functions of the kernel families bound in vaxo._native.
#pragma once

#include <pybind11/pybind11.h>

namespace vaxo::bindings {

void register_binning(pybind11::module_& m);
void register_stats(pybind11::module_& m);
void register_checksum(pybind11::module_& m);
void register_condition(pybind11::module_& m);
void register_tree(pybind11::module_& m);
void register_quality(pybind11::module_& m);
void register_inference(pybind11::module_& m);
void register_drift(pybind11::module_& m);
void register_neighbours(pybind11::module_& m);
void register_ks(pybind11::module_& m);

}  // namespace vaxo::bindings

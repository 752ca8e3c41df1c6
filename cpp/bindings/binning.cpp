// Bindings of the binning kernels.
#include "families.hpp"

namespace vaxo::bindings {

void register_binning(pybind11::module_& /*m*/) {}

}  // namespace vaxo::bindings

// Bindings of the stats kernels.
#include "families.hpp"

namespace vaxo::bindings {

void register_stats(pybind11::module_& /*m*/) {}

}  // namespace vaxo::bindings

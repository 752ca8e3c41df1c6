// Bindings of the condition kernels.
#include "families.hpp"

namespace vaxo::bindings {

void register_condition(pybind11::module_& /*m*/) {}

}  // namespace vaxo::bindings

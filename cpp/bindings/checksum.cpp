// Bindings of the checksum kernels.
#include "families.hpp"

namespace vaxo::bindings {

void register_checksum(pybind11::module_& /*m*/) {}

}  // namespace vaxo::bindings

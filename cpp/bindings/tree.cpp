// Bindings of the tree kernels.
#include "families.hpp"

namespace vaxo::bindings {

void register_tree(pybind11::module_& /*m*/) {}

}  // namespace vaxo::bindings

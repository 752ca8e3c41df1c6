// Bindings of the nearest-rows kernel.
#include <pybind11/numpy.h>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/neighbours.hpp"
#include "vaxo/parallel.hpp"

namespace py = pybind11;

namespace vaxo::bindings {

void register_neighbours(py::module_& m) {
    m.def(
        "nearest_rows",
        [](const Floats& x, std::int64_t k) -> py::object {
            const py::buffer_info info = x.request();
            if (info.ndim != 2)
                throw std::invalid_argument("'x' must be two-dimensional, got " +
                                            std::to_string(info.ndim) + " dimensions");
            const auto n = static_cast<std::size_t>(info.shape[0]);
            const auto d = static_cast<std::size_t>(info.shape[1]);
            const std::size_t neighbours = count_of(k, 1, "k");
            if (neighbours >= n)
                throw std::invalid_argument("'k' must be less than the number of rows " +
                                            std::to_string(n) + ", got " + std::to_string(k));
            py::array_t<std::int64_t> nearest({n, neighbours});
            std::int64_t* out = nearest.mutable_data();
            const auto* data = static_cast<const double*>(info.ptr);
            bool determined;
            {
                py::gil_scoped_release release;
                determined = nearest_rows(data, n, d, neighbours, out, worker_count(n * n * std::max<std::size_t>(d, 1), 1 << 20));
            }
            if (!determined) return py::none();
            return std::move(nearest);
        },
        py::arg("x"), py::arg("k"),
        "The k nearest rows of every row of x (itself included, nearest first) by scikit-learn's "
        "Euclidean distance, or None when equal distances leave them to the ball tree's traversal.");
}

}  // namespace vaxo::bindings

// Bindings of the nearest-row search and the individual-fairness kernel.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "array_views.hpp"
#include "families.hpp"
#include "vaxo/neighbours.hpp"
#include "vaxo/parallel.hpp"

namespace py = pybind11;

namespace vaxo::bindings {
namespace {

// Binds the nearest-row search and the individual-fairness kernel, both of which read tables as
// row-major doubles. finite_table checks a NumPy array and returns a Table that only borrows its
// buffer, so the array must outlive it; here the bound function's arguments see to that. Shapes,
// lengths and finiteness are checked and the outputs allocated under the GIL, and then the kernels
// run without it on raw pointers.
struct Table {
    const double* data;
    std::size_t rows, columns;
};

// A two-dimensional table of finite values.
Table finite_table(const Floats& x, const std::string& name) {
    // This must precede the construction of the Table, which reads shape(1), an axis a
    // one-dimensional array does not have.
    if (x.ndim() != 2)
        throw std::invalid_argument("The '" + name + "' argument must be two-dimensional. Got shape " +
                                    shape_text(x) + " instead.");
    const Table t{x.data(), static_cast<std::size_t>(x.shape(0)), static_cast<std::size_t>(x.shape(1))};
    // One flat scan covers the whole table and refuses NaN and both infinities. The row in the
    // message is the flat index divided by the columns: with 3 columns, index 7 is in row 2.
    // Without columns the loop never runs, and the max with 1 merely keeps the divisor from being
    // 0.
    for (std::size_t i = 0; i < t.rows * t.columns; ++i)
        if (!std::isfinite(t.data[i]))
            throw std::invalid_argument("The '" + name + "' argument must hold finite values. Got " +
                                        std::to_string(t.data[i]) + " at row " +
                                        std::to_string(i / std::max<std::size_t>(t.columns, 1)) + ".");
    return t;
}

}  // namespace

void register_neighbours(py::module_& m) {
    m.def(
        "nearest_rows",
        [](const Floats& x, std::int64_t k) {
            const Table t = finite_table(x, "x");
            const std::size_t neighbours = count_of(k, 1, "k");
            // Each row counts as its own neighbour, so k may equal the number of rows but not pass
            // it: with 3 rows, k = 4 throws. For a table without rows the limit is 0, which every
            // positive k exceeds.
            if (neighbours > std::min(t.rows, NeighbourTree::kMaxNeighbours))
                throw std::invalid_argument(
                    "The 'k' argument must be at most the number of rows (" + std::to_string(t.rows) +
                    ") and at most " + std::to_string(NeighbourTree::kMaxNeighbours) + ". Got " +
                    std::to_string(k) + " instead.");
            py::array_t<std::int64_t> nearest({t.rows, neighbours});
            std::int64_t* out = nearest.mutable_data();
            {
                py::gil_scoped_release release;
                nearest_rows(t.data, t.rows, t.columns, neighbours, out, worker_count(t.rows, 2048));
            }
            return nearest;
        },
        py::arg("x"), py::arg("k"),
        "The k nearest rows of every row of x (itself included): the rows in ascending order of "
        "their squared Euclidean distance (summed in column order), equal distances in ascending "
        "row number.");

    m.def(
        "individual_fairness",
        [](const std::vector<Floats>& tables, const std::vector<Floats>& preds, std::int64_t sum_block) {
            // Must come first, since the loop below indexes preds with the positions of tables.
            check_same_length(tables.size(), preds.size(), "tables", "preds");
            const std::size_t block = count_of(sum_block, 0, "sum_block");
            std::vector<FairnessRows> sets(tables.size());
            for (std::size_t s = 0; s < sets.size(); ++s) {
                // The position goes into the name so that an error tells which table of the list
                // was refused, such as tables[2].
                const std::string name = "tables[" + std::to_string(s) + "]";
                const Table t = finite_table(tables[s], name);
                const View<double> pred = view_1d(preds[s], "preds[" + std::to_string(s) + "]");
                check_rows(pred.size, t.rows, "preds[" + std::to_string(s) + "]");
                // Only pointers and sizes are stored; the buffers belong to the arrays in `tables`
                // and `preds`, which live until the call ends. The check above ensures a
                // prediction for every row, as the set carries a single row count for both.
                sets[s] = FairnessRows{t.data, t.rows, t.columns, pred.data};
            }
            // Both outputs have one entry per table, so empty input lists give two empty arrays.
            py::array_t<double> values(static_cast<py::ssize_t>(sets.size()));
            py::array_t<bool> finite(static_cast<py::ssize_t>(sets.size()));
            {
                py::gil_scoped_release release;
                individual_fairness_many(sets.data(), sets.size(), block, values.mutable_data(),
                                         finite.mutable_data());
            }
            return py::make_tuple(values, finite);
        },
        py::arg("tables"), py::arg("preds"), py::arg("sum_block"),
        "The unrounded individual fairness (1 - the mean gap between a prediction and the mean "
        "prediction of its row's 5 nearest rows in the standardised table, its column sums "
        "pairwise whatever the layout) of each table and its predictions, and whether its "
        "standardised values were finite.");
}

}  // namespace vaxo::bindings

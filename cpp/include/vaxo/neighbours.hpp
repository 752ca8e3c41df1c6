// The nearest rows of every row of a table, for the individual-fairness metric.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo {

// The k nearest rows of every row of the row-major table x (n rows, d columns), the row itself
// included, nearest first, into `nearest` (n * k row indices). Distances are squared Euclidean
// distances summed over the columns in column order, as scikit-learn's ball tree measures them
// (its euclidean rdist), so every distance equals the ball tree's bit for bit. Returns false,
// with `nearest` unspecified, when for some row two of its k + 1 smallest distances are equal or
// a value is NaN: the neighbours (or their order) then depend on the ball tree's traversal, and
// the caller asks the ball tree itself. Requires k < n. Runs on up to `workers` threads.
bool nearest_rows(const double* x, std::size_t n, std::size_t d, std::size_t k,
                  std::int64_t* nearest, std::size_t workers);

}  // namespace vaxo

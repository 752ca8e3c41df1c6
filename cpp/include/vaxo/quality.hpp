// Data-quality kernels: the distinct values of a column, whether two columns
// hold the same values, and rows that duplicate other rows.
//
// Numbers compare with ==: -0.0 and 0.0 are one value, and a float NaN is a
// missing value (never a value of its own, never part of a duplicate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaxo {

// Positions of the first appearance of each distinct value of x[0, n), in
// order of first appearance: the values x[positions] are pandas.unique(x)
// without its NaN. *first_nan receives the position of the first NaN, or -1.
std::vector<std::int64_t> first_appearances(const double* x, std::size_t n,
                                            std::int64_t* first_nan);
std::vector<std::int64_t> first_appearances(const std::int64_t* x, std::size_t n);

// Whether a[i] == b[i] for every i < n, stopping at the first difference.
// With nan_equal a NaN equals a NaN (numpy.array_equal with equal_nan=True);
// without it a NaN on either side makes the columns differ.
bool equal_columns(const double* a, const double* b, std::size_t n, bool nan_equal);
bool equal_columns(const std::int64_t* a, const std::int64_t* b, std::size_t n);

// One column of a row key over n rows: exactly one of ints and floats is set.
// missing, when set, flags (non-zero) the rows whose value is missing.
struct KeyColumn {
    const std::int64_t* ints = nullptr;
    const double* floats = nullptr;
    const std::uint8_t* missing = nullptr;
};

// 1 for every row whose values over all columns equal those of at least one
// other row, else 0; a row with a missing value in any column is never
// flagged: pandas' DataFrame.duplicated(keep=False) & notna().all(axis=1).
// Throws std::invalid_argument without columns or with a column that sets
// neither or both value pointers.
std::vector<std::uint8_t> duplicated_rows(const KeyColumn* columns, std::size_t n_columns,
                                          std::size_t n_rows);

}  // namespace vaxo

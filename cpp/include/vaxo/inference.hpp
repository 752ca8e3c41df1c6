// Inference of a two-class attribute from linked evidence, per group of rows.
//
// Rows come with a group code (0 .. n_groups - 1, negative: the row belongs to
// no group) and a value code (0 .. n_values - 1) of their linked value; every
// value code maps to a label code (0 .. n_labels - 1), and every label has the
// natural logarithm of its likelihood under class 0 and under class 1 (made by
// numpy.log on the Python side, so that the logarithms are NumPy's own).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaxo {

// The naive-Bayes class of every group, written to classes[i] for each of its
// rows (-1 for a row without a group). Per group, the values of its rows are
// counted in the order in which they first occur; each counted value passes
// its count to its label, the label keeping the position of its first value
// and the count of its last one. The class-c log posterior starts at
// log_prior_c and adds log_likelihood_c[label] * count label by label, in that
// order, as the plain Python loop does; the class is 0 when the class-0
// posterior is >= the class-1 posterior, else 1 (NaN on either side gives 1).
// One stable counting pass orders the rows by group, so the work is linear in
// rows + groups + values + labels. Throws std::invalid_argument for a group
// code of n_groups or more, a value code outside [0, n_values) on a grouped
// row, or a label code outside [0, n_labels).
void naive_bayes_group_classes(const std::int64_t* group_codes, const std::int64_t* value_codes,
                               std::size_t n, std::size_t n_groups,
                               const std::int64_t* label_of_value, std::size_t n_values,
                               const double* log_likelihood0, const double* log_likelihood1,
                               std::size_t n_labels, double log_prior0, double log_prior1,
                               std::int8_t* classes);

}  // namespace vaxo

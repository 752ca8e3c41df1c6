// The nearest rows of every row of a table, and the individual-fairness consistency built on them.
//
// The library's tie rule: a row's nearest rows are the rows of its table in ascending order of their
// squared Euclidean distance to it (the squares of the column differences summed from 0.0 in column
// order, without fused multiply-adds), rows at equal distances in ascending row number. The row
// itself is among them at distance 0, after any copy of it that has a smaller number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaxo {

// A tree of boxes over the rows of a table, for exact nearest-row searches by the tie rule:
// 2^L - 1 nodes with L = 1 + floor(log2(max(1, (n - 1) / leaf_size))); an inner node splits its
// rows at the middle of the column of the largest spread (the first of equal spreads), rows
// compared by value and then by row number. Each node keeps its rows' least and largest value
// per column and its smallest row number.
class NeighbourTree {
public:
    static constexpr std::size_t kLeafSize = 8;
    // Searches keep at most this many rows.
    static constexpr std::size_t kMaxNeighbours = 15;

    NeighbourTree() = default;
    NeighbourTree(const NeighbourTree&) = delete;
    NeighbourTree& operator=(const NeighbourTree&) = delete;

    // Builds the tree over the row-major table x (n >= 1 rows of d values, all finite). The tree
    // keeps its own copy of the rows.
    void build(const double* x, std::size_t n, std::size_t d, std::size_t leaf_size = kLeafSize);

    // The k nearest rows of row `row` of the table by the tie rule into rows[0, k), their squared
    // distances into distances[0, k). The row scans its own leaf, then walks the tree from the
    // root, nearer child first, passing over a node whose box is farther than the k-th row kept
    // (or as far, when all its rows have larger numbers); a box's bound never exceeds a distance
    // computed to a row in it, so the search is exact. Requires 1 <= k <= min(n, kMaxNeighbours).
    void nearest(std::size_t row, std::size_t k, double* distances, std::int64_t* rows) const;

    // The rows in tree order (rows of a node are next to each other).
    const std::vector<std::int64_t>& order() const { return order_; }

private:
    bool is_leaf(std::size_t node) const { return 2 * node + 1 >= nodes_ || leaf_[node]; }
    double box_rdist(std::size_t node, const double* point, double limit) const;
    // The squared distances from `point` to the rows first .. first + count - 1 of a leaf.
    void leaf_distances(std::size_t node, std::size_t first, std::size_t count, const double* point,
                        double* out) const;

    std::size_t n_ = 0, d_ = 0, nodes_ = 0;
    std::vector<std::int64_t> order_;
    std::vector<double> rows_;  // each leaf's rows in tree order, stored column after column
    std::vector<std::size_t> start_, end_, leaves_;
    std::vector<std::size_t> leaf_of_row_, position_of_row_;
    std::vector<char> leaf_;    // inner nodes of fewer than two rows
    std::vector<std::int64_t> first_row_;  // per node, its smallest row number
    std::vector<double> lower_, upper_;  // per node and column, its rows' least and largest value
};

// The k nearest rows of every row of the row-major table x (n rows of d finite values) by the tie
// rule, itself included, into nearest[0, n * k). Requires 1 <= k <= min(n, 15). Searches run on up
// to `workers` threads.
void nearest_rows(const double* x, std::size_t n, std::size_t d, std::size_t k,
                  std::int64_t* nearest, std::size_t workers);

// Buffers of one individual-fairness computation, kept across the row sets a
// worker computes.
struct FairnessScratch {
    std::vector<double> rows, pred, scaled, column, gaps, scales, previous_scales, bound;
    std::vector<double> added_rows;
    std::vector<char> fresh;
    std::vector<std::uint32_t> set, merged, position, kept, pool;
    NeighbourTree boxes;
};

// The unrounded value 1 - mean(|pred[i] - mean of pred over row i's 5 nearest
// rows|) of the library's individual_fairness over the row-major table x (n
// rows of d finite values) and the predictions pred, as NumPy and
// scikit-learn compute it:
// - the rows are standardised as StandardScaler().fit_transform(x) does of
//   the table stored by column, its column sums taken as np.sum(axis=0) takes
//   them there: pairwise (NumPy's order, in runs of `sum_block` values, 0 for
//   one run), whatever the layout the rows came in, so that the value is a
//   function of the values alone;
// - a row's neighbours are its 5 nearest rows by the tie rule (the first 5
//   of nearest_rows with k = 10);
// - the neighbours' mean sums from 0.0 in neighbour order, the mean of the
//   gaps is the pairwise sum (runs of `sum_block`) over n.
// NaN for fewer than 10 rows. `finite` is false (and the value NaN) when a
// standardised value is not finite (column sums that overflow), which the
// neighbour search refuses. Queries run on up to `workers` threads.
double individual_fairness(const double* x, std::size_t n, std::size_t d, const double* pred,
                           std::size_t sum_block, std::size_t workers, FairnessScratch& scratch,
                           bool& finite);

// individual_fairness of nested row sets, each as individual_fairness computes
// it, into values[k] and finite[k]: set k holds the
// rows of steps[0] .. steps[k] of the row-major table (m rows of d finite
// values in row order, each step ascending and disjoint from the ones before),
// in row order. Every step's rows lie beyond the rows before in column
// `split`: above them when `ascending`, else below. A row of the set before
// keeps its nearest rows where bounds prove that no other row can be among
// its first five: its kept rows' distances are taken
// anew, every row it did not keep is at least a bound carried from the set
// before (scaled by how far the columns' scales moved) away, and the step's
// rows are at least their distance in the split column away or, when that
// may be nearer, are measured; each bound is lowered by a margin far above
// the rounding of the distances. The other rows are searched anew.
void individual_fairness_chain(const double* table, std::size_t m, std::size_t d,
                               const double* pred,
                               const std::vector<std::vector<std::uint32_t>>& steps,
                               std::size_t split, bool ascending, std::size_t sum_block,
                               FairnessScratch& scratch, double* values, bool* finite);

// One row set of individual_fairness_many: its table and predictions.
struct FairnessRows {
    const double* x = nullptr;
    std::size_t n = 0, d = 0;
    const double* pred = nullptr;
};

// individual_fairness of every row set into values[0, count) and finite[0, count):
// several sets run side by side, each on one thread, or one after the other with
// their queries spread over the threads when they are fewer than the cores.
void individual_fairness_many(const FairnessRows* sets, std::size_t count,
                              std::size_t sum_block, double* values, bool* finite);

}  // namespace vaxo

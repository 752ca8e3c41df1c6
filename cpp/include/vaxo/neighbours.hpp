// The nearest rows of every row of a table, as scikit-learn's ball tree finds
// them, and the individual-fairness consistency built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaxo {

// scikit-learn's BallTree (sklearn.neighbors.BallTree, leaf_size 30, the
// Euclidean metric) and its depth-first k-nearest query, step for step, so
// that equal distances are decided as the ball tree decides them:
// - build: 2^L - 1 nodes with L = 1 + floor(log2(max(1, (n - 1) / 30)));
//   a node's centroid is the mean of its rows summed in the tree's row
//   order, its radius the root of the largest squared distance to it; an
//   inner node splits on the column of the largest spread (the first of
//   equal spreads) by std::nth_element at its middle, rows compared by value
//   and then by row number (scikit-learn's comparator);
// - query: nodes depth first, the child of the smaller bound first, a node
//   skipped when its bound exceeds the largest distance kept; the rows of a
//   leaf pushed in tree order into scikit-learn's fixed-size max-heap, which
//   is sorted by insertion sort at the end (its sort for up to 15 entries).
// Distances are squared Euclidean distances summed in column order, bit for
// bit those of scikit-learn (the build turns fused multiply-adds off).
class BallTree {
public:
    static constexpr std::size_t kLeafSize = 30;
    // Queries keep at most this many rows: scikit-learn sorts them by insertion.
    static constexpr std::size_t kMaxNeighbours = 15;

    BallTree() = default;
    BallTree(const BallTree&) = delete;
    BallTree& operator=(const BallTree&) = delete;

    // Builds the tree over the row-major table x (n >= 1 rows of d values,
    // all finite), sized by `leaf_size` as scikit-learn sizes it, with the
    // nodes' centroids and radii when `balls` is set (query needs them;
    // smallest does not). The tree keeps its own copy of the rows.
    void build(const double* x, std::size_t n, std::size_t d, std::size_t leaf_size = kLeafSize,
               bool balls = true);

    // The k nearest rows of `point` (d values), nearest first, into rows[0, k);
    // requires a tree built with balls and 1 <= k <= min(n, kMaxNeighbours).
    void query(const double* point, std::size_t k, std::int64_t* rows) const;

    // The k smallest squared distances from row `row` of the table to its
    // rows, each computed as query computes it, ascending, into
    // distances[0, k), and rows at those distances into rows[0, k) (which of
    // equally distant rows is not defined). The row scans its own leaf, then
    // walks the tree from the root, nearer child first, pruning the nodes by
    // their bounding boxes, whose bounds never exceed a distance computed in
    // them, so the search is exact. Requires 1 <= k <= min(n, kMaxNeighbours).
    void smallest(std::size_t row, std::size_t k, double* distances, std::int64_t* rows) const;

    // The tree as scikit-learn's BallTree.get_arrays() holds it: the rows in
    // tree order, per node its first and end position in that order, and its
    // centroid (row-major) and radius.
    const std::vector<std::int64_t>& order() const { return order_; }
    const std::vector<std::size_t>& node_start() const { return start_; }
    const std::vector<std::size_t>& node_end() const { return end_; }
    const std::vector<double>& centroids() const { return centroid_; }
    const std::vector<double>& radii() const { return radius_; }

private:
    bool is_leaf(std::size_t node) const { return 2 * node + 1 >= nodes_ || leaf_[node]; }
    double min_rdist(std::size_t node, const double* point) const;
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
    std::vector<double> centroid_, radius_;
    std::vector<double> lower_, upper_;  // per node and column, its rows' least and largest value
};

// The k nearest rows of every row of the row-major table x (n rows of d
// finite values), itself included, nearest first, as
// NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(x).kneighbors(x)
// gives them, into nearest[0, n * k). Requires 1 <= k <= min(n, 15). Queries
// run on up to `workers` threads.
void nearest_rows(const double* x, std::size_t n, std::size_t d, std::size_t k,
                  std::int64_t* nearest, std::size_t workers);

// Buffers of one individual-fairness computation, kept across the row sets a
// worker computes.
struct FairnessScratch {
    std::vector<double> rows, pred, scaled, column, gaps, scales, previous_scales, bound;
    std::vector<double> added_rows;
    std::vector<char> undecided, fresh;
    std::vector<std::size_t> left;
    std::vector<std::uint32_t> set, merged, position, kept, pool;
    BallTree boxes, tree;
};

// The unrounded value 1 - mean(|pred[i] - mean of pred over the first 5 of
// row i's 10 nearest rows|) of the library's individual_fairness over the
// row-major table x (n rows of d finite values) and the predictions pred, as
// NumPy and scikit-learn compute it:
// - the rows are standardised as StandardScaler().fit_transform(x) does, its
//   column sums taken as np.sum(axis=0) takes them: pairwise (NumPy's order,
//   in runs of `sum_block` values, 0 for one run) for a table stored by
//   column (`by_column`) or of one column, else row after row;
// - the neighbours are those of nearest_rows with k = 10. Where a row's six
//   smallest distances alone decide its first five neighbours (and their
//   order, unless every prediction is a whole number, whose sums do not
//   depend on it), the exact search by boxes gives them; the ball tree's own
//   query answers for the other rows, where equal distances leave them to
//   its traversal;
// - the neighbours' mean sums from 0.0 in neighbour order, the mean of the
//   gaps is the pairwise sum (runs of `sum_block`) over n.
// NaN for fewer than 10 rows. `finite` is false (and the value NaN) when a
// standardised value is not finite (column sums that overflow), which the
// neighbour search refuses. Queries run on up to `workers` threads.
double individual_fairness(const double* x, std::size_t n, std::size_t d, const double* pred,
                           bool by_column, std::size_t sum_block, std::size_t workers,
                           FairnessScratch& scratch, bool& finite);

// individual_fairness of nested row sets, each as individual_fairness computes
// it (a table stored by row), into values[k] and finite[k]: set k holds the
// rows of steps[0] .. steps[k] of the row-major table (m rows of d finite
// values in row order, each step ascending and disjoint from the ones before),
// in row order. Every step's rows lie beyond the rows before in column
// `split`: above them when `ascending`, else below. A row of the set before
// keeps its nearest rows where bounds prove that no other row can be among
// its first five, nor come between them: its kept rows' distances are taken
// anew, every row it did not keep is at least a bound carried from the set
// before (scaled by how far the columns' scales moved) away, and the step's
// rows are at least their distance in the split column away or, when that
// may be nearer, are measured; each bound is lowered by a margin far above
// the rounding of the distances. The other rows are searched anew, the ball
// tree deciding equal distances as before.
void individual_fairness_chain(const double* table, std::size_t m, std::size_t d,
                               const double* pred,
                               const std::vector<std::vector<std::uint32_t>>& steps,
                               std::size_t split, bool ascending, std::size_t sum_block,
                               FairnessScratch& scratch, double* values, bool* finite);

// One row set of individual_fairness_many: its table, predictions and storage order.
struct FairnessRows {
    const double* x = nullptr;
    std::size_t n = 0, d = 0;
    const double* pred = nullptr;
    bool by_column = false;
};

// individual_fairness of every row set into values[0, count) and finite[0, count):
// several sets run side by side, each on one thread, or one after the other with
// their queries spread over the threads when they are fewer than the cores.
void individual_fairness_many(const FairnessRows* sets, std::size_t count,
                              std::size_t sum_block, double* values, bool* finite);

}  // namespace vaxo

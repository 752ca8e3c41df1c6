#include "vaxo/neighbours.hpp"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The individual-fairness settings: rows needed, nearest rows a row carries from one row set to
// the next, neighbours averaged.
constexpr std::size_t kFairnessRows = 10;
constexpr std::size_t kCarried = 10;
constexpr std::size_t kAveraged = 5;
// How far above the rounding of a squared distance the bounds on carried nearest rows stay.
constexpr double kMargin = 1e-9;
// Distances of a leaf computed at once.
constexpr std::size_t kChunk = 64;
// Nodes waiting on a walk's stack, at most: one per level and one more (below 2^62 rows).
constexpr std::size_t kStack = 2 * 64;
// Columns of a query point held on the stack; wider tables take the heap.
constexpr std::size_t kMaxColumnsOnStack = 64;

// The squared distance of the tie rule: the squares summed from 0.0 in column order.
inline double squared_distance(const double* a, const double* b, std::size_t d) {
    double sum = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        const double t = a[j] - b[j];
        sum += t * t;
    }
    return sum;
}

// Four lanes of squared_distance at once (GCC and Clang vector types; each lane computes as
// the scalar code does, in the same order, and the build turns fused multiply-adds off).
typedef double Quad __attribute__((vector_size(32)));

// Whether (value, row) comes before (other_value, other_row) by the tie rule.
template <class Row>
inline bool before(double value, Row row, double other_value, Row other_row) {
    return value < other_value || (value == other_value && row < other_row);
}

// Puts (value, row) into the lists values[0, k) and rows[0, k), ascending by the tie rule, when it
// comes before the last entry, which drops out.
template <class Row>
inline void keep_nearest(double* values, Row* rows, std::size_t k, double value, Row row) {
    if (!before(value, row, values[k - 1], rows[k - 1])) return;
    std::size_t at = k - 1;
    while (at > 0 && before(value, row, values[at - 1], rows[at - 1])) {
        values[at] = values[at - 1];
        rows[at] = rows[at - 1];
        --at;
    }
    values[at] = value;
    rows[at] = row;
}

// Empty lists for keep_nearest: every row comes before their entries.
template <class Row>
inline void clear_nearest(double* values, Row* rows, std::size_t k) {
    std::fill(values, values + k, kInf);
    std::fill(rows, rows + k, std::numeric_limits<Row>::max());
}

// A node waiting on a walk's stack with the bound of its distance.
struct Pending {
    std::size_t node;
    double bound;
};

// |pred[i] - the mean of pred over the first five neighbours|, summed from 0.0 in their order.
template <class Index>
inline double prediction_gap(const double* pred, std::size_t i, const Index* neighbours) {
    double sum = 0.0;
    for (std::size_t t = 0; t < kAveraged; ++t) sum += pred[static_cast<std::size_t>(neighbours[t])];
    return std::fabs(pred[i] - sum / static_cast<double>(kAveraged));
}

// One column's sum as np.sum(axis=0) takes it of a table stored by column: the column's values
// `at(i)` pairwise in runs of `block` (0: one run) added to 0.0.
template <class At>
double column_sum(std::size_t n, std::size_t block, const At& at) {
    double total = 0.0;
    if (block == 0) block = n;
    for (std::size_t begin = 0; begin < n; begin += block)
        total += pairwise_accumulate(begin, std::min(block, n - begin), at);
    return total;
}

// StandardScaler().fit_transform(x) into `scaled`, as scikit-learn computes it of the table
// stored by column, whatever the layout x came in: the corrected two-pass mean and variance of
// _incremental_mean_and_var, a scale of 1 for a column that _is_constant_feature finds constant,
// then (x - mean) / scale. The column sums are pairwise, so the nearest rows are a function of
// the values alone.
void standardise(const double* x, std::size_t n, std::size_t d, std::size_t block, std::vector<double>& column, std::vector<double>& scaled,
                 std::vector<double>& scales) {
    const double count = static_cast<double>(n);
    column.resize(n);
    scaled.resize(n * d);
    scales.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
        const double sum = column_sum(n, block, [&](std::size_t i) { return x[i * d + j]; });
        const double mean = (0.0 + sum) / count;
        const double shift = sum / count;
        for (std::size_t i = 0; i < n; ++i) column[i] = x[i * d + j] - shift;
        const auto at = [&](std::size_t i) { return column[i]; };
        const double correction = column_sum(n, block, at);
        for (std::size_t i = 0; i < n; ++i) column[i] = column[i] * column[i];
        const double squares = column_sum(n, block, at);
        const double variance = (squares - correction * correction / count) / count;
        const double spread = count * mean * DBL_EPSILON;
        const bool constant = variance <= count * DBL_EPSILON * variance + spread * spread;
        const double scale = constant ? 1.0 : std::sqrt(variance);
        scales[j] = scale;
        for (std::size_t i = 0; i < n; ++i) scaled[i * d + j] = (x[i * d + j] - mean) / scale;
    }
}

}  // namespace

void NeighbourTree::build(const double* x, std::size_t n, std::size_t d, std::size_t leaf_size) {
    assert(n >= 1 && leaf_size >= 1);
    n_ = n;
    d_ = d;
    std::size_t levels = 1;
    while (levels < 62 && n - 1 >= leaf_size * (std::size_t{1} << levels)) ++levels;
    nodes_ = (std::size_t{1} << levels) - 1;
    order_.resize(n);
    std::iota(order_.begin(), order_.end(), std::int64_t{0});
    start_.assign(nodes_, 0);
    end_.assign(nodes_, 0);
    leaf_.assign(nodes_, 0);
    first_row_.assign(nodes_, 0);
    lower_.resize(nodes_ * d);
    upper_.resize(nodes_ * d);
    std::int64_t* order = order_.data();
    const auto row_of = [&](std::size_t i) { return x + static_cast<std::size_t>(order[i]) * d; };
    leaves_.clear();
    // A node's rows only change order when the node itself is split, after its box is taken,
    // so the nodes may be made in any order: last in, first out here.
    std::vector<std::size_t> pending{0};
    end_[0] = n;
    while (!pending.empty()) {
        const std::size_t node = pending.back();
        pending.pop_back();
        const std::size_t start = start_[node], end = end_[node], size = end - start;
        first_row_[node] = *std::min_element(order + start, order + end);
        double* low = &lower_[node * d];
        double* high = &upper_[node * d];
        std::copy(row_of(start), row_of(start) + d, low);
        std::copy(low, low + d, high);
        for (std::size_t i = start + 1; i < end; ++i) {
            const double* row = row_of(i);
            for (std::size_t j = 0; j < d; ++j) {
                high[j] = row[j] > high[j] ? row[j] : high[j];
                low[j] = row[j] < low[j] ? row[j] : low[j];
            }
        }
        if (2 * node + 1 >= nodes_ || size < 2) {
            leaf_[node] = 2 * node + 1 < nodes_;
            leaves_.push_back(node);
            continue;
        }
        // The column of the largest spread, the first of equal ones, split at the middle.
        std::size_t split = 0;
        double widest = 0.0;
        for (std::size_t j = 0; j < d; ++j)
            if (high[j] - low[j] > widest) {
                widest = high[j] - low[j];
                split = j;
            }
        const std::size_t middle = size / 2;
        std::nth_element(order + start, order + start + middle, order + end,
                         [x, d, split](std::int64_t a, std::int64_t b) {
                             const double va = x[static_cast<std::size_t>(a) * d + split];
                             const double vb = x[static_cast<std::size_t>(b) * d + split];
                             return va == vb ? a < b : va < vb;
                         });
        const std::size_t left = 2 * node + 1, right = left + 1;
        start_[left] = start;
        end_[left] = start + middle;
        start_[right] = start + middle;
        end_[right] = end;
        pending.push_back(right);
        pending.push_back(left);
    }
    std::sort(leaves_.begin(), leaves_.end(),
              [this](std::size_t a, std::size_t b) { return start_[a] < start_[b]; });
    leaf_of_row_.resize(n);
    position_of_row_.resize(n);
    for (std::size_t node : leaves_)
        for (std::size_t i = start_[node]; i < end_[node]; ++i) {
            leaf_of_row_[static_cast<std::size_t>(order[i])] = node;
            position_of_row_[static_cast<std::size_t>(order[i])] = i;
        }
    // Each leaf's rows column after column, so that distances to them are taken four at once.
    rows_.resize(n * d);
    for (std::size_t node : leaves_) {
        const std::size_t start = start_[node], size = end_[node] - start;
        double* block = rows_.data() + start * d;
        for (std::size_t r = 0; r < size; ++r)
            for (std::size_t j = 0; j < d; ++j) block[j * size + r] = row_of(start + r)[j];
    }
}

void NeighbourTree::leaf_distances(std::size_t node, std::size_t first, std::size_t count,
                                   const double* point, double* out) const {
    const std::size_t size = end_[node] - start_[node];
    const double* block = rows_.data() + start_[node] * d_ + first;
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        Quad sum = {0.0, 0.0, 0.0, 0.0};
        for (std::size_t j = 0; j < d_; ++j) {
            Quad values;
            std::memcpy(&values, block + j * size + r, sizeof(Quad));
            const Quad t = Quad{point[j], point[j], point[j], point[j]} - values;
            sum += t * t;
        }
        std::memcpy(out + r, &sum, sizeof(Quad));
    }
    for (; r < count; ++r) {
        double sum = 0.0;
        for (std::size_t j = 0; j < d_; ++j) {
            const double t = point[j] - block[j * size + r];
            sum += t * t;
        }
        out[r] = sum;
    }
}

double NeighbourTree::box_rdist(std::size_t node, const double* point, double limit) const {
    // The gap to the box in each column (at most one of the two terms is not 0), squared and
    // summed as squared_distance sums: every row of the box is at least as far in each column,
    // and rounding keeps that order. Partial sums only grow, so one beyond `limit` stops.
    const double* low = &lower_[node * d_];
    const double* high = &upper_[node * d_];
    double sum = 0.0;
    for (std::size_t j = 0; j < d_; ++j) {
        const double below = low[j] - point[j], above = point[j] - high[j];
        const double t = (below > 0.0 ? below : 0.0) + (above > 0.0 ? above : 0.0);
        sum += t * t;
        if (sum > limit) return kInf;
    }
    return sum;
}

void NeighbourTree::nearest(std::size_t row, std::size_t k, double* distances,
                            std::int64_t* rows) const {
    assert(k >= 1 && k <= kMaxNeighbours && k <= n_);
    const std::size_t leaf = leaf_of_row_[row];
    const std::size_t first_row = start_[leaf], m = end_[leaf] - first_row;
    const std::size_t at_leaf = position_of_row_[row] - first_row;
    double point[kMaxColumnsOnStack];
    std::vector<double> wide;
    double* coordinates = point;
    if (d_ > kMaxColumnsOnStack) {
        wide.resize(d_);
        coordinates = wide.data();
    }
    const double* block = rows_.data() + first_row * d_;
    for (std::size_t j = 0; j < d_; ++j) coordinates[j] = block[j * m + at_leaf];
    clear_nearest(distances, rows, k);
    const double& kth = distances[k - 1];
    const std::int64_t& kth_row = rows[k - 1];
    double found[kChunk];
    // The rows of `node` against the k kept.
    const auto scan = [&](std::size_t node) {
        const std::size_t start = start_[node], size = end_[node] - start;
        for (std::size_t first = 0; first < size; first += kChunk) {
            const std::size_t count = std::min(kChunk, size - first);
            leaf_distances(node, first, count, coordinates, found);
            for (std::size_t c = 0; c < count; ++c)
                keep_nearest(distances, rows, k, found[c], order_[start + first + c]);
        }
    };
    // The row's own leaf first, so that the walk from the root prunes from the start.
    scan(leaf);
    Pending stack[kStack];
    std::size_t top = 0;
    stack[top++] = {0, 0.0};
    while (top > 0) {
        const Pending next = stack[--top];
        // No row there comes before the k-th kept: all are farther, or as far with larger numbers.
        if (next.node == leaf || next.bound > kth || (next.bound == kth && first_row_[next.node] > kth_row))
            continue;
        if (is_leaf(next.node)) {
            scan(next.node);
            continue;
        }
        // The nearer child first; of equally near ones, the one that holds the row.
        const std::size_t a = 2 * next.node + 1, b = a + 1;
        const double bound_a = box_rdist(a, coordinates, kth), bound_b = box_rdist(b, coordinates, kth);
        const bool a_first = bound_a < bound_b || (bound_a == bound_b && first_row < end_[a]);
        assert(top + 2 <= kStack);
        if (a_first) {
            stack[top++] = {b, bound_b};
            stack[top++] = {a, bound_a};
        } else {
            stack[top++] = {a, bound_a};
            stack[top++] = {b, bound_b};
        }
    }
}

void nearest_rows(const double* x, std::size_t n, std::size_t d, std::size_t k,
                  std::int64_t* nearest, std::size_t workers) {
    NeighbourTree tree;
    tree.build(x, n, d);
    // Rows are taken in the tree's order: one after another they walk the same nodes.
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        double distances[NeighbourTree::kMaxNeighbours];
        for (std::size_t position = begin; position < end; ++position) {
            const auto i = static_cast<std::size_t>(tree.order()[position]);
            tree.nearest(i, k, distances, nearest + i * k);
        }
    });
}

double individual_fairness(const double* x, std::size_t n, std::size_t d, const double* pred,
                           std::size_t sum_block, std::size_t workers, FairnessScratch& scratch,
                           bool& finite) {
    finite = true;
    if (n < kFairnessRows) return kNaN;
    standardise(x, n, d, sum_block, scratch.column, scratch.scaled, scratch.scales);
    for (double v : scratch.scaled)
        if (!std::isfinite(v)) {
            finite = false;
            return kNaN;
        }
    scratch.boxes.build(scratch.scaled.data(), n, d);
    scratch.gaps.resize(n);
    const NeighbourTree& boxes = scratch.boxes;
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        double distances[kAveraged];
        std::int64_t neighbours[kAveraged];
        for (std::size_t position = begin; position < end; ++position) {
            const auto i = static_cast<std::size_t>(boxes.order()[position]);
            boxes.nearest(i, kAveraged, distances, neighbours);
            scratch.gaps[i] = prediction_gap(pred, i, neighbours);
        }
    });
    return 1.0 - pairwise_sum(scratch.gaps.data(), n, sum_block) / static_cast<double>(n);
}

void individual_fairness_chain(const double* table, std::size_t m, std::size_t d,
                               const double* pred,
                               const std::vector<std::vector<std::uint32_t>>& steps,
                               std::size_t split, bool ascending, std::size_t sum_block,
                               FairnessScratch& s, double* values, bool* finite) {
    constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
    s.set.clear();
    s.position.assign(m, kAbsent);
    s.kept.resize(m * kCarried);
    s.bound.assign(m, kNaN);
    s.fresh.assign(m, 0);
    bool carried = false;  // the rows of the set before have nearest rows to carry
    double previous_spread = 0.0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const std::vector<std::uint32_t>& added = steps[k];
        s.merged.resize(s.set.size() + added.size());
        std::merge(s.set.begin(), s.set.end(), added.begin(), added.end(), s.merged.begin());
        s.set.swap(s.merged);
        for (std::uint32_t r : added) s.fresh[r] = 1;
        const std::size_t n = s.set.size();
        values[k] = kNaN;
        finite[k] = true;
        const bool carry = carried;
        carried = false;
        if (n < kFairnessRows) {
            for (std::uint32_t r : added) s.fresh[r] = 0;
            continue;
        }
        s.rows.resize(n * d);
        s.pred.resize(n);
        for (std::size_t p = 0; p < n; ++p) {
            std::copy(table + s.set[p] * d, table + s.set[p] * d + d, s.rows.begin() + static_cast<std::ptrdiff_t>(p * d));
            s.pred[p] = pred[s.set[p]];
            s.position[s.set[p]] = static_cast<std::uint32_t>(p);
        }
        s.previous_scales.swap(s.scales);
        standardise(s.rows.data(), n, d, sum_block, s.column, s.scaled, s.scales);
        double largest = 0.0;
        for (double v : s.scaled) largest = std::fmax(largest, std::fabs(v));
        if (!std::isfinite(largest)) {
            finite[k] = false;
            for (std::uint32_t r : added) s.fresh[r] = 0;
            continue;
        }
        // Rounding moves a squared distance of the standardised rows by far less than
        // kMargin * (the distance + spread) from the distance of the exact standardised values.
        const double spread = static_cast<double>(d) * largest * largest;
        const auto margin = [](double distance, double of) { return kMargin * (distance + of); };
        // The exact squared distance of two rows divided by the columns' new scales is at least
        // `ratio` times the one divided by their old scales.
        double ratio = kInf;
        double edge = ascending ? kInf : -kInf;
        if (carry) {
            for (std::size_t j = 0; j < d; ++j) {
                const double r = s.previous_scales[j] / s.scales[j];
                ratio = std::fmin(ratio, r * r);
            }
            ratio *= 1.0 - kMargin;
            for (std::uint32_t r : added)
                edge = ascending ? std::fmin(edge, table[r * d + split]) : std::fmax(edge, table[r * d + split]);
        }
        const double* scaled = s.scaled.data();
        const double* step_pred = s.pred.data();
        // The step's rows, standardised, one after another.
        s.added_rows.resize(added.size() * d);
        for (std::size_t b = 0; b < added.size(); ++b)
            std::copy(scaled + s.position[added[b]] * d, scaled + s.position[added[b]] * d + d,
                      s.added_rows.begin() + static_cast<std::ptrdiff_t>(b * d));
        s.pool.resize(kCarried);
        s.gaps.resize(n);
        bool searched = false;
        for (std::size_t p = 0; p < n; ++p) {
            const std::uint32_t r = s.set[p];
            std::uint32_t* kept = &s.kept[r * kCarried];
            double distances[kCarried];
            if (carry && !s.fresh[r] && !std::isnan(s.bound[r])) {
                // Every row that the row did not keep is at least the carried bound away, moved by
                // the new scales; the step's new rows are at least their distance in the split
                // column away, or, when that may be nearer, are measured one by one.
                const double carried_bound = s.bound[r];
                double bound = ratio * (carried_bound - margin(carried_bound, previous_spread));
                bound -= margin(std::fmax(bound, 0.0), spread);
                const double apart = ascending ? edge - table[r * d + split] : table[r * d + split] - edge;
                const double gap = std::fmax(apart, 0.0) * (1.0 - kMargin) / s.scales[split];
                const double slab = gap * gap * (1.0 - kMargin) - margin(gap * gap, spread);
                const double* point = scaled + p * d;
                std::uint32_t* near = s.pool.data();
                clear_nearest(distances, near, kCarried);
                for (std::size_t t = 0; t < kCarried; ++t)
                    keep_nearest(distances, near, kCarried,
                                 squared_distance(point, scaled + s.position[kept[t]] * d, d), kept[t]);
                if (slab < bound) {
                    // Each of the step's rows either enters the kept ones or is at least the last
                    // kept one away, which only comes nearer: that bounds every row left out.
                    double& last = distances[kCarried - 1];
                    for (std::size_t b = 0; b < added.size(); ++b) {
                        const double* row = &s.added_rows[b * d];
                        double sum = 0.0;
                        for (std::size_t j = 0; j < d && sum <= last; ++j) {  // beyond it: left out
                            const double t = point[j] - row[j];
                            sum += t * t;
                        }
                        keep_nearest(distances, near, kCarried, sum, added[b]);
                    }
                    bound = std::fmin(bound, last);
                }
                // The first five kept stand when every row left out is farther than the fifth.
                if (distances[kAveraged - 1] < bound) {
                    std::uint32_t positions[kAveraged];
                    for (std::size_t t = 0; t < kAveraged; ++t) positions[t] = s.position[near[t]];
                    s.gaps[p] = prediction_gap(step_pred, p, positions);
                    std::copy(near, near + kCarried, kept);
                    s.bound[r] = bound;
                    continue;
                }
            }
            // Searched anew in the set's own standardised rows.
            if (!searched) {
                s.boxes.build(scaled, n, d);
                searched = true;
            }
            std::int64_t found[kCarried];
            s.boxes.nearest(p, kCarried, distances, found);
            for (std::size_t t = 0; t < kCarried; ++t) kept[t] = s.set[static_cast<std::size_t>(found[t])];
            s.bound[r] = distances[kCarried - 1];
            s.gaps[p] = prediction_gap(step_pred, p, found);
        }
        for (std::uint32_t r : added) s.fresh[r] = 0;
        values[k] = 1.0 - pairwise_sum(s.gaps.data(), n, sum_block) / static_cast<double>(n);
        previous_spread = spread;
        carried = true;
    }
}

void individual_fairness_many(const FairnessRows* sets, std::size_t count,
                              std::size_t sum_block, double* values, bool* finite) {
    // A query costs about a microsecond: blocks of this many rows pay for a thread.
    constexpr std::size_t kQueriesPerThread = 2048;
    const std::size_t cores = recent_free_cores();
    if (count >= cores) {
        std::vector<FairnessScratch> scratch(cores);
        for_each_dynamic_worker(count, cores, [&](std::size_t s, std::size_t w) {
            bool ok = true;
            values[s] = individual_fairness(sets[s].x, sets[s].n, sets[s].d, sets[s].pred, sum_block, 1,
                                            scratch[w], ok);
            finite[s] = ok;
        });
        return;
    }
    FairnessScratch scratch;
    for (std::size_t s = 0; s < count; ++s) {
        bool ok = true;
        values[s] = individual_fairness(sets[s].x, sets[s].n, sets[s].d, sets[s].pred, sum_block,
                                        worker_count(sets[s].n, kQueriesPerThread), scratch, ok);
        finite[s] = ok;
    }
}

}  // namespace vaxo

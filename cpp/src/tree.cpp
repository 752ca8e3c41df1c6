// The split search of the segment trees.
#include "vaxo/tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "vaxo/binning.hpp"
#include "vaxo/ks.hpp"
#include "vaxo/neighbours.hpp"
#include "vaxo/parallel.hpp"
#include "vaxo/stats.hpp"

namespace vaxo::tree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kUnit = 0x1p-53;  // unit roundoff of double
constexpr std::int32_t kNoRow = std::numeric_limits<std::int32_t>::max();
// Cells of the concept scorer's two matrices per part statistic, at most.
constexpr std::size_t kConceptCells = std::size_t{1} << 14;

// ---------------------------------------------------------------- ladder

// Puts the order statistics v[k] for every k of `ranks` (ascending, unique)
// in place, as repeated nth_element calls would, without recursion.
void select_ranks(std::vector<double>& v, const std::vector<std::size_t>& ranks) {
    struct Range {
        std::size_t lo, hi, first, last;  // v[lo, hi) holds ranks[first, last)
    };
    std::vector<Range> stack{{0, v.size(), 0, ranks.size()}};
    while (!stack.empty()) {
        const Range r = stack.back();
        stack.pop_back();
        if (r.first >= r.last || r.lo >= r.hi) continue;
        const std::size_t mid = r.first + (r.last - r.first) / 2;
        const std::size_t k = ranks[mid];
        const auto at = [&v](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
        std::nth_element(at(r.lo), at(k), at(r.hi));
        stack.push_back({r.lo, k, r.first, mid});
        stack.push_back({k + 1, r.hi, mid + 1, r.last});
    }
}

// np.mean of values in row order: the pairwise sum, then one division.
double numpy_mean(const std::vector<double>& values, std::size_t sum_block) {
    const double n = static_cast<double>(values.size());
    if (sum_block == kSequentialSum) {
        double sum = values[0];
        for (std::size_t i = 1; i < values.size(); ++i) sum += values[i];
        return sum / n;
    }
    if (sum_block == kExactIntegerSum) {
        std::int64_t sum = 0;  // whole numbers whose magnitudes sum to at most 2^53
        for (const double v : values) sum += static_cast<std::int64_t>(v);
        return static_cast<double>(sum) / n;
    }
    return pairwise_sum(values.data(), values.size(), sum_block) / n;
}

// NumPy's _lerp(a, b, t).
double numpy_lerp(double a, double b, double t) {
    const double diff = b - a;
    if (t >= 0.5) return b - diff * (1 - t);
    return a + diff * t;
}

// The order statistics a ladder needs of m values: np.quantile's linear
// method takes, for each point p, the virtual index (m - 1) p, its floor and
// the next index (both clipped to the last index at or past it) and the
// weight against the clipped floor, as NumPy does. Without points the
// median fallback applies.
struct LadderPlan {
    struct Point {
        std::size_t below, above;
        double gamma;
    };
    std::vector<Point> points;
    std::vector<std::size_t> ranks;  // ascending, unique; 0 and m - 1 included
    bool fallback = false;
};

LadderPlan ladder_plan(std::size_t m, std::size_t n_node, std::int64_t min_samples) {
    LadderPlan plan;
    // The step and the points, as Python computes them.
    const double step =
        std::max(static_cast<double>(min_samples) / static_cast<double>(n_node), 0.01);
    const auto n_points = static_cast<std::int64_t>(std::floor(1.0 / step));
    plan.ranks = {0, m - 1};
    if (n_points < 2) {
        plan.fallback = true;
        return plan;
    }
    const double last = static_cast<double>(m - 1);
    for (std::int64_t i = 1; i < n_points; ++i) {
        const double p = static_cast<double>(i) * step;
        const double virtual_index = last * p;
        double floor_index = std::floor(virtual_index);
        std::size_t below, above;
        if (virtual_index >= last) {
            below = above = m - 1;
            floor_index = -1.0;
        } else {
            below = static_cast<std::size_t>(floor_index);
            above = below + 1;
        }
        plan.points.push_back({below, above, virtual_index - floor_index});
        plan.ranks.push_back(below);
        plan.ranks.push_back(above);
    }
    std::sort(plan.ranks.begin(), plan.ranks.end());
    plan.ranks.erase(std::unique(plan.ranks.begin(), plan.ranks.end()), plan.ranks.end());
    return plan;
}

// np.unique(np.quantile(...)) from the order statistics `at(rank)`; NaN
// thresholds (from infinite values) are left out.
template <class At>
std::vector<double> quantile_thresholds(const LadderPlan& plan, const At& at) {
    std::vector<double> thresholds;
    thresholds.reserve(plan.points.size());
    for (const LadderPlan::Point& p : plan.points) {
        const double t = numpy_lerp(at(p.below), at(p.above), p.gamma);
        if (!std::isnan(t)) thresholds.push_back(t);
    }
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end(),
                                 [](double a, double b) { return !(a != b); }),
                     thresholds.end());
    return thresholds;
}

// np.median of values in row order (left unchanged).
double numpy_median(const std::vector<double>& values, std::size_t sum_block) {
    std::vector<double> sorted = values;
    const std::size_t m = sorted.size(), half = m / 2;
    if (m % 2 == 1) {
        select_ranks(sorted, {half});
        return numpy_mean({sorted[half]}, sum_block);
    }
    select_ranks(sorted, {half - 1, half});
    return numpy_mean({sorted[half - 1], sorted[half]}, sum_block);
}

// np.median, or np.mean when the median equals the largest value, of values
// in row order (left unchanged).
double median_fallback(const std::vector<double>& values, double high, std::size_t sum_block) {
    const double median = numpy_median(values, sum_block);
    return median == high ? numpy_mean(values, sum_block) : median;
}

// How a tree family makes its thresholds when the ladder has no points, and
// whether a single threshold becomes every distinct value.
enum class LadderKind : std::uint8_t { kFrame, kMedian, kEveryValue };

// ---------------------------------------------------------------- cuts

// Number of the sorted a[0, n) that are below v, without branches on data.
inline std::size_t count_below(const double* a, std::size_t n, double v) {
    if (n == 0) return 0;
    const double* base = a;
    while (n > 1) {
        const std::size_t half = n / 2;
        base += static_cast<std::size_t>(base[half] < v) * half;
        n -= half;
    }
    return static_cast<std::size_t>(base - a) + static_cast<std::size_t>(*base < v);
}

// Sorted distinct pivots with a guess table: locate(v) is the number of
// pivots below v, found from a first guess by value (equal slices of
// [low, high]) and moved to the exact place, so it never depends on the
// guess.
class PivotLocator {
public:
    void reset(std::vector<double> pivots) {
        pivots_ = std::move(pivots);
        guess_.clear();
        if (pivots_.empty()) return;
        low_ = pivots_.front();
        const double width = pivots_.back() - low_;
        if (!(width > 0) || !std::isfinite(width)) return;
        const std::size_t slices = 4 * pivots_.size();
        scale_ = static_cast<double>(slices) / width;
        guess_.resize(slices + 1);
        for (std::size_t c = 0; c <= slices; ++c)
            guess_[c] = static_cast<std::uint32_t>(count_below(
                pivots_.data(), pivots_.size(), low_ + static_cast<double>(c) / scale_));
    }
    const std::vector<double>& pivots() const { return pivots_; }
    std::size_t locate(double v) const {
        const std::size_t n = pivots_.size();
        if (guess_.empty()) return count_below(pivots_.data(), n, v);
        const double slot = (v - low_) * scale_;
        std::size_t j;
        if (!(slot > 0)) j = 0;
        else if (slot >= static_cast<double>(guess_.size() - 1)) j = n;
        else j = guess_[static_cast<std::size_t>(slot)];
        while (j > 0 && !(pivots_[j - 1] < v)) --j;
        while (j < n && pivots_[j] < v) ++j;
        return j;
    }
    // The cell of v: 2 i + 1 when v equals pivot i, else 2 i with i pivots below v.
    std::uint32_t cell(double v) const {
        const std::size_t i = locate(v);
        return static_cast<std::uint32_t>(2 * i + (i < pivots_.size() && pivots_[i] == v));
    }

private:
    std::vector<double> pivots_;
    std::vector<std::uint32_t> guess_;
    double low_ = 0.0, scale_ = 0.0;
};

// Ladders of at least this many values take their order statistics through
// sample pivots; smaller ones select them directly.
constexpr std::size_t kPivotFrom = 8192;
constexpr std::size_t kPivots = 1024;

// The order statistics of a ladder through sample pivots: one pass puts every
// value in a cell (equal to a pivot, or between two), a wanted rank then
// lies on a pivot or inside one of a few cells, which alone are selected in.
// The cells stay, for the buckets of the values.
struct PivotSelection {
    PivotLocator locator;
    std::vector<std::uint32_t> cells;  // per value
    std::vector<std::size_t> cell_start;

    std::vector<double> thresholds(const std::vector<double>& present, const LadderPlan& plan) {
        const std::size_t m = present.size();
        std::vector<double> sample(kPivots);
        for (std::size_t i = 0; i < kPivots; ++i) sample[i] = present[i * (m - 1) / (kPivots - 1)];
        std::sort(sample.begin(), sample.end());
        sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
        locator.reset(std::move(sample));
        const std::size_t n_cells = 2 * locator.pivots().size() + 1;
        cells.resize(m);
        cell_start.assign(n_cells + 1, 0);
        for (std::size_t i = 0; i < m; ++i) {
            cells[i] = locator.cell(present[i]);
            ++cell_start[cells[i] + 1];
        }
        for (std::size_t c = 0; c < n_cells; ++c) cell_start[c + 1] += cell_start[c];
        // Each wanted rank: a pivot's value, or a rank within an open cell.
        std::vector<double> at_rank(plan.ranks.size());
        std::vector<std::size_t> rank_cell(plan.ranks.size());
        std::vector<std::int32_t> needed(n_cells, -1);
        std::vector<std::size_t> gather_start;
        std::size_t c = 0, total = 0;
        for (std::size_t k = 0; k < plan.ranks.size(); ++k) {
            const std::size_t r = plan.ranks[k];
            while (cell_start[c + 1] <= r) ++c;
            rank_cell[k] = c;
            if (c % 2 == 1) {
                at_rank[k] = locator.pivots()[c / 2];
            } else if (needed[c] < 0) {
                needed[c] = static_cast<std::int32_t>(gather_start.size());
                gather_start.push_back(total);
                total += cell_start[c + 1] - cell_start[c];
            }
        }
        std::vector<double> gathered(total);
        std::vector<std::size_t> fill = gather_start;
        for (std::size_t i = 0; i < m; ++i) {
            const std::int32_t slot = needed[cells[i]];
            if (slot >= 0) gathered[fill[static_cast<std::size_t>(slot)]++] = present[i];
        }
        // Order statistics inside each needed cell, all ranks of a cell at once.
        for (std::size_t k = 0; k < plan.ranks.size();) {
            const std::size_t cell = rank_cell[k];
            std::size_t end = k;
            while (end < plan.ranks.size() && rank_cell[end] == cell) ++end;
            if (cell % 2 == 0) {
                const std::size_t begin = gather_start[static_cast<std::size_t>(needed[cell])];
                const std::size_t size = cell_start[cell + 1] - cell_start[cell];
                const auto at = [&](std::size_t i) {
                    return gathered.begin() + static_cast<std::ptrdiff_t>(i);
                };
                std::vector<double> part(at(begin), at(begin + size));
                std::vector<std::size_t> local;
                for (std::size_t j = k; j < end; ++j) local.push_back(plan.ranks[j] - cell_start[cell]);
                select_ranks(part, local);
                for (std::size_t j = k; j < end; ++j) at_rank[j] = part[local[j - k]];
            }
            k = end;
        }
        return quantile_thresholds(plan, [&](std::size_t r) {
            const auto k = std::lower_bound(plan.ranks.begin(), plan.ranks.end(), r) -
                           plan.ranks.begin();
            return at_rank[static_cast<std::size_t>(k)];
        });
    }
};

// The distinct values, ascending.
std::vector<double> distinct_values(const std::vector<double>& present) {
    std::vector<double> values = present;
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The thresholds of the values (row order, no NaN) and, through `selection`,
// their cells when the pivots were used (true).
bool ladder_thresholds(const std::vector<double>& present, std::size_t n_node,
                       std::int64_t min_samples, std::size_t sum_block, LadderKind kind,
                       PivotSelection& selection, std::vector<double>& thresholds) {
    thresholds.clear();
    const std::size_t m = present.size();
    if (m == 0) return false;
    const auto [low, high] = std::minmax_element(present.begin(), present.end());
    if (!(*low < *high)) return false;  // fewer than two distinct values
    const LadderPlan plan = ladder_plan(m, n_node, min_samples);
    bool pivoted = false;
    if (plan.fallback) {
        const double split = kind == LadderKind::kFrame
                                 ? median_fallback(present, *high, sum_block)
                                 : numpy_median(present, sum_block);
        if (!std::isnan(split)) thresholds.push_back(split);
    } else if (m >= kPivotFrom) {
        thresholds = selection.thresholds(present, plan);
        pivoted = true;
    } else {
        std::vector<double> values = present;
        select_ranks(values, plan.ranks);
        thresholds = quantile_thresholds(plan, [&values](std::size_t r) { return values[r]; });
    }
    if (kind == LadderKind::kEveryValue && thresholds.size() == 1) {
        thresholds = distinct_values(present);
        return false;
    }
    return pivoted;
}

}  // namespace

std::vector<double> frame_ladder(std::vector<double>& values, std::size_t n_node,
                                 std::int64_t min_samples, std::size_t sum_block) {
    PivotSelection selection;
    std::vector<double> thresholds;
    ladder_thresholds(values, n_node, min_samples, sum_block, LadderKind::kFrame, selection,
                      thresholds);
    return thresholds;
}

std::vector<double> recursive_ladder(std::vector<double>& values, std::size_t n_node,
                                     std::int64_t min_samples, bool every_value,
                                     std::size_t sum_block) {
    PivotSelection selection;
    std::vector<double> thresholds;
    ladder_thresholds(values, n_node, min_samples, sum_block,
                      every_value ? LadderKind::kEveryValue : LadderKind::kMedian, selection,
                      thresholds);
    return thresholds;
}

double round_hundredths(double x) {
    if (!std::isfinite(x) || std::fabs(x) >= 0x1p40) return x;
    // x * 100 exactly, as p + e; then the nearest whole number, halves to
    // even; the result is the double nearest k / 100, as Python's strtod of
    // the rounded decimal text gives.
    const double p = x * 100.0;
    const double e = std::fma(x, 100.0, -p);
    double k = std::floor(p);
    const double frac = p - k;  // exact: p and k are within one unit
    bool up;
    if (frac > 0.5) {
        up = true;
    } else if (frac < 0.5) {
        up = false;
        if (frac == 0.0 && e < 0) {  // the exact value is just below p
            k -= 1.0;
            up = true;               // 1 - tiny > 0.5
        }
    } else {
        up = e > 0 || (e == 0 && std::fmod(k, 2.0) != 0.0);
    }
    if (up) k += 1.0;
    const double result = k / 100.0;
    return result == 0.0 ? std::copysign(0.0, x) : result;
}

std::shared_ptr<const RankedColumn> rank_column(Span<double> x, Span<double> y) {
    // Distinct values through an open-addressing table keyed by the value's
    // bits (0.0 for both zeros), numbered in order of first appearance.
    constexpr std::size_t kLimit = kNoRank;  // ranks 0 .. kNoRank - 1
    constexpr unsigned kBits = 17;           // twice the limit, rounded up
    constexpr std::size_t kSlots = std::size_t{1} << kBits;
    std::vector<std::uint64_t> keys(kSlots);
    std::vector<std::int32_t> ids(kSlots, -1);
    auto ranked = std::make_shared<RankedColumn>();
    std::vector<double>& values = ranked->values;
    const auto number = [&](Span<double> v, std::vector<std::uint16_t>& out) {
        out.resize(v.size);
        for (std::size_t i = 0; i < v.size; ++i) {
            const double value = v[i];
            if (std::isnan(value)) {
                out[i] = kNoRank;
                continue;
            }
            const double key_value = value == 0.0 ? 0.0 : value;
            std::uint64_t bits;
            std::memcpy(&bits, &key_value, sizeof bits);
            std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
            while (ids[slot] >= 0 && keys[slot] != bits) slot = (slot + 1) & (kSlots - 1);
            if (ids[slot] < 0) {
                if (values.size() == kLimit) return false;
                keys[slot] = bits;
                ids[slot] = static_cast<std::int32_t>(values.size());
                values.push_back(key_value);
            }
            out[i] = static_cast<std::uint16_t>(ids[slot]);
        }
        return true;
    };
    if (!number(x, ranked->x) || !number(y, ranked->y)) return nullptr;
    // First-appearance numbers to ranks in ascending order of the values.
    std::vector<std::uint16_t> order(values.size());
    std::iota(order.begin(), order.end(), std::uint16_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::uint16_t a, std::uint16_t b) { return values[a] < values[b]; });
    std::vector<std::uint16_t> rank_of(values.size() + 1);
    std::vector<double> sorted(values.size());
    for (std::size_t r = 0; r < order.size(); ++r) {
        rank_of[order[r]] = static_cast<std::uint16_t>(r);
        sorted[r] = values[order[r]];
    }
    rank_of[values.size()] = kNoRank;
    for (std::vector<std::uint16_t>* codes : {&ranked->x, &ranked->y})
        for (std::uint16_t& code : *codes)
            code = code == kNoRank ? kNoRank : rank_of[code];
    values = std::move(sorted);
    return ranked;
}

namespace {

// ---------------------------------------------------------------- cuts

// The thresholds of a continuous column over a node's values and the bucket
// of every x and y row: the number of thresholds below its value (v <= t_k
// for bucket <= k), -1 for NaN. When the ladder went through pivots the
// buckets come from a table per pivot cell. Every row's value (or rank) is
// read from the column once per node, into buffers in row order.
struct ContinuousCut {
    std::vector<double> values, y_values, present;
    PivotSelection selection;
    std::vector<std::size_t> bucket_base, inside_end;

    // The node's ranks in row order, when the column is ranked. With
    // `by_rank`, a cut through ranks leaves x_part and y_part empty and sets
    // `ranked`: a row's part is then rank_bucket[its rank].
    std::vector<std::uint16_t> rank_x, rank_y;
    const RankedColumn* ranked = nullptr;
    std::vector<std::uint32_t> rank_count;
    std::vector<std::int32_t> rank_bucket;  // per rank, then -1 for a missing value

    std::vector<double> cut(const Column& col, Span<std::int64_t> rows_x,
                            Span<std::int64_t> rows_y, std::int64_t min_samples, LadderKind kind,
                            std::vector<std::int32_t>& x_part, std::vector<std::int32_t>& y_part,
                            bool by_rank = false) {
        std::vector<double> thresholds;
        ranked = nullptr;
        const bool use_ranks =
            col.ranks && col.ranks->values.size() <= 4 * (rows_x.size + rows_y.size) + 4096;
        if (use_ranks) {
            gather(col.ranks->x.data(), rows_x, rank_x);
            gather(col.ranks->y.data(), rows_y, rank_y);
            if (ranked_cut(*col.ranks, rows_x.size, min_samples, kind, x_part, y_part, thresholds,
                           by_rank))
                return thresholds;
            // The ladder has no points: its median or mean needs the values in row order.
            const std::vector<double>& rank_value = col.ranks->values;
            const auto value_of = [&rank_value](std::uint16_t r) {
                return r == kNoRank ? kNaN : rank_value[r];
            };
            values.resize(rows_x.size);
            for (std::size_t i = 0; i < rows_x.size; ++i) values[i] = value_of(rank_x[i]);
            y_values.resize(rows_y.size);
            for (std::size_t i = 0; i < rows_y.size; ++i) y_values[i] = value_of(rank_y[i]);
        } else {
            gather(col.x.data, rows_x, values);
            gather(col.y.data, rows_y, y_values);
        }
        present.clear();
        for (const double v : values)
            if (!std::isnan(v)) present.push_back(v);
        const bool pivoted = ladder_thresholds(present, rows_x.size, min_samples, col.sum_block,
                                               kind, selection, thresholds);
        if (thresholds.empty()) return thresholds;
        x_part.resize(rows_x.size);
        y_part.resize(rows_y.size);
        if (!pivoted) {
            const auto bucket = [&thresholds](double v) -> std::int32_t {
                if (std::isnan(v)) return -1;
                return static_cast<std::int32_t>(
                    count_below(thresholds.data(), thresholds.size(), v));
            };
            for (std::size_t i = 0; i < rows_x.size; ++i) x_part[i] = bucket(values[i]);
            for (std::size_t i = 0; i < rows_y.size; ++i) y_part[i] = bucket(y_values[i]);
            return thresholds;
        }
        bucket_table(thresholds);
        for (std::size_t i = 0, k = 0; i < rows_x.size; ++i)
            x_part[i] = std::isnan(values[i])
                            ? -1
                            : bucket_of(selection.cells[k++], values[i], thresholds);
        for (std::size_t i = 0; i < rows_y.size; ++i) {
            const double v = y_values[i];
            y_part[i] = std::isnan(v) ? -1 : bucket_of(selection.locator.cell(v), v, thresholds);
        }
        return thresholds;
    }

private:
    template <class T>
    static void gather(const T* column, Span<std::int64_t> rows, std::vector<T>& out) {
        out.resize(rows.size);
        for (std::size_t i = 0; i < rows.size; ++i) out[i] = column[static_cast<std::size_t>(rows[i])];
    }

    // The cut from counts per rank (the node's ranks in rank_x and rank_y):
    // the order statistics are the values of the ranks where the running
    // count passes them, a rank's bucket is the number of thresholds below
    // its value. False when the ladder has no points (its median or mean
    // needs the values in row order).
    bool ranked_cut(const RankedColumn& ranked, std::size_t n_node, std::int64_t min_samples,
                    LadderKind kind, std::vector<std::int32_t>& x_part,
                    std::vector<std::int32_t>& y_part, std::vector<double>& thresholds,
                    bool by_rank) {
        const std::vector<double>& rank_value = ranked.values;
        const std::size_t n_ranks = rank_value.size();
        rank_count.assign(n_ranks, 0);
        std::size_t m = 0;
        for (const std::uint16_t r : rank_x) {
            if (r != kNoRank) {
                ++rank_count[r];
                ++m;
            }
        }
        thresholds.clear();
        if (m == 0) return true;
        std::size_t low = 0, high = n_ranks - 1;
        while (rank_count[low] == 0) ++low;
        while (rank_count[high] == 0) --high;
        if (low == high) return true;  // fewer than two distinct values
        const LadderPlan plan = ladder_plan(m, n_node, min_samples);
        if (plan.fallback) return false;
        std::vector<double> at_rank(plan.ranks.size());
        std::size_t below = 0, r = low;
        for (std::size_t k = 0; k < plan.ranks.size(); ++k) {
            while (below + rank_count[r] <= plan.ranks[k]) below += rank_count[r++];
            at_rank[k] = rank_value[r];
        }
        thresholds = quantile_thresholds(plan, [&](std::size_t rank) {
            const auto k = std::lower_bound(plan.ranks.begin(), plan.ranks.end(), rank) -
                           plan.ranks.begin();
            return at_rank[static_cast<std::size_t>(k)];
        });
        if (kind == LadderKind::kEveryValue && thresholds.size() == 1) {
            thresholds.clear();
            for (std::size_t d = low; d <= high; ++d)
                if (rank_count[d] > 0) thresholds.push_back(rank_value[d]);
        }
        if (thresholds.empty()) return true;
        rank_bucket.resize(n_ranks + 1);
        for (std::size_t d = 0, k = 0; d < n_ranks; ++d) {
            while (k < thresholds.size() && thresholds[k] < rank_value[d]) ++k;
            rank_bucket[d] = static_cast<std::int32_t>(k);
        }
        rank_bucket[n_ranks] = -1;  // missing
        if (by_rank) {
            this->ranked = &ranked;
            return true;
        }
        const auto bucket = [&](std::uint16_t rank) {
            return rank_bucket[rank == kNoRank ? n_ranks : rank];
        };
        x_part.resize(rank_x.size());
        y_part.resize(rank_y.size());
        for (std::size_t i = 0; i < rank_x.size(); ++i) x_part[i] = bucket(rank_x[i]);
        for (std::size_t i = 0; i < rank_y.size(); ++i) y_part[i] = bucket(rank_y[i]);
        return true;
    }

    // Per cell: the thresholds below every value of the cell, and the end of
    // those that lie among its values (between its two pivots).
    void bucket_table(const std::vector<double>& thresholds) {
        const std::vector<double>& p = selection.locator.pivots();
        const std::size_t n_cells = 2 * p.size() + 1;
        bucket_base.resize(n_cells);
        inside_end.resize(n_cells);
        const auto below = [&](double v) {
            return count_below(thresholds.data(), thresholds.size(), v);
        };
        const auto at_most = [&](double v) {
            return static_cast<std::size_t>(
                std::upper_bound(thresholds.begin(), thresholds.end(), v) - thresholds.begin());
        };
        for (std::size_t c = 0; c < n_cells; ++c) {
            const std::size_t i = c / 2;
            if (c % 2 == 1) {  // values equal to pivot i
                bucket_base[c] = inside_end[c] = below(p[i]);
                continue;
            }
            // values strictly between pivot i - 1 and pivot i
            const std::size_t base = i == 0 ? 0 : at_most(p[i - 1]);
            const std::size_t end = i == p.size() ? thresholds.size() : below(p[i]);
            bucket_base[c] = base;
            inside_end[c] = std::max(base, end);
        }
    }

    std::int32_t bucket_of(std::uint32_t cell, double v, const std::vector<double>& thresholds) const {
        std::size_t b = bucket_base[cell];
        while (b < inside_end[cell] && thresholds[b] < v) ++b;
        return static_cast<std::int32_t>(b);
    }
};

// ---------------------------------------------------------------- parts

// Every row of a node falls in a part: a threshold bucket (rows v <= t_k and
// above t_{k-1}) or a present category; x_part and y_part hold each row's
// part, -1 for a row on no side. The rest part (index `parts`) holds the
// rows of missing codes of a categorical column.
struct NodeParts {
    std::size_t parts = 0;
    bool continuous = true;
    std::vector<std::int32_t> x_part, y_part;
    std::vector<std::int64_t> x_count;  // per part, the rest included
    // Set instead of x_part and y_part: a row's part is rank_bucket[its rank]
    // (the last entry, n_ranks, for a missing value), its rank in rank_x or
    // rank_y (in row order); rank_count holds the x rows per rank.
    bool by_rank = false;
    std::size_t n_ranks = 0;
    const std::uint16_t* rank_x = nullptr;
    const std::uint16_t* rank_y = nullptr;
    const std::int32_t* rank_bucket = nullptr;
    const std::uint32_t* rank_count = nullptr;

    std::size_t with_rest() const { return continuous ? parts : parts + 1; }
    void count() {
        x_count.assign(with_rest(), 0);
        if (by_rank) {
            for (std::size_t r = 0; r < n_ranks; ++r)
                if (rank_count[r] > 0) x_count[static_cast<std::size_t>(rank_bucket[r])] += rank_count[r];
            return;
        }
        for (std::int32_t p : x_part)
            if (p >= 0) ++x_count[static_cast<std::size_t>(p)];
    }
};

struct SidePair {
    SideValue left, right;
    std::int64_t n_left = 0, n_right = 0;
};

SideValue none_value() { return SideValue{0.0, true, 0.0}; }

// The x counts of both sides of every candidate. Continuous: candidate k has
// parts 0 .. k on the left and k + 1 .. parts - 1 on the right. Categorical:
// candidate p has part p on the left and every other part and the rest on
// the right.
void side_counts(const NodeParts& np, std::vector<SidePair>& out) {
    std::int64_t total = 0;
    for (std::int64_t c : np.x_count) total += c;
    const std::size_t n_candidates = np.continuous ? np.parts - 1 : np.parts;
    out.assign(n_candidates, SidePair{});
    std::int64_t left = 0;
    for (std::size_t k = 0; k < n_candidates; ++k) {
        left = np.continuous ? left + np.x_count[k] : np.x_count[k];
        out[k].n_left = left;
        out[k].n_right = total - left;
    }
}

// The statistic of every part: each row streamed, in row order, into its part's.
template <class S>
void part_statistics(const S& s, const typename S::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     std::vector<typename S::Stat>& stat) {
    for (std::size_t i = 0; i < rows_x.size; ++i)
        if (np.x_part[i] >= 0)
            s.add_x(ctx, stat[static_cast<std::size_t>(np.x_part[i])],
                    static_cast<std::int32_t>(rows_x[i]));
    for (std::size_t i = 0; i < rows_y.size; ++i)
        if (np.y_part[i] >= 0)
            s.add_y(ctx, stat[static_cast<std::size_t>(np.y_part[i])],
                    static_cast<std::int32_t>(rows_y[i]));
}

// Side scores from merged part statistics; the rows are streamed in row
// order into their part's statistic. Sides with fewer than `floor` x rows
// are not scored. With `parts_only` (the issue trees' categorical split)
// every part's own score is the left one and no right side is scored.
// With `also`, the same sides are scored by a second scorer of the same
// statistics into `also_out`.
template <class S>
void mergeable_sides(const S& s, const typename S::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y, std::int64_t floor,
                     bool parts_only, std::vector<SidePair>& out, const S* also = nullptr,
                     std::vector<SidePair>* also_out = nullptr) {
    using Stat = typename S::Stat;
    const std::size_t with_rest = np.with_rest();
    std::vector<Stat> stat(with_rest);
    for (Stat& st : stat) s.init(ctx, st);
    part_statistics(s, ctx, np, rows_x, rows_y, stat);
    side_counts(np, out);
    if (also != nullptr) side_counts(np, *also_out);
    const auto score = [&](std::size_t k, const Stat& left, const Stat* right) {
        out[k].left = s.score(ctx, left);
        if (right != nullptr) out[k].right = s.score(ctx, *right);
        if (also == nullptr) return;
        (*also_out)[k].left = also->score(ctx, left);
        if (right != nullptr) (*also_out)[k].right = also->score(ctx, *right);
    };
    if (parts_only) {
        for (std::size_t k = 0; k < out.size(); ++k) score(k, stat[k], nullptr);
        return;
    }
    // Suffix merges: right of candidate k (continuous), or of part p.
    std::vector<Stat> suffix(with_rest + 1);
    s.init(ctx, suffix[with_rest]);
    for (std::size_t p = with_rest; p-- > 0;) {
        suffix[p] = suffix[p + 1];
        s.merge(ctx, suffix[p], stat[p]);
    }
    Stat prefix;
    s.init(ctx, prefix);
    for (std::size_t k = 0; k < out.size(); ++k) {
        SidePair& pair = out[k];
        const bool scored = pair.n_left >= floor && pair.n_right >= floor;
        if (np.continuous) {
            s.merge(ctx, prefix, stat[k]);
            if (!scored) continue;
            score(k, prefix, &suffix[k + 1]);
        } else {
            if (scored) {
                Stat right = prefix;
                s.merge(ctx, right, suffix[k + 1]);
                score(k, stat[k], &right);
            }
            s.merge(ctx, prefix, stat[k]);
        }
    }
}

// ---------------------------------------------------------------- helpers

// Neumaier's compensated sum.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double x) {
        const double t = sum + x;
        carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    void merge(const CompensatedSum& other) {
        add(other.sum);
        add(other.carry);
    }
    double value() const { return sum + carry; }
};

// A group's bit in the per-row flags, or every row when there are no flags.
inline bool in_group(GroupFlags flags, std::int32_t row, std::size_t group) {
    return flags.empty() || (flags[static_cast<std::size_t>(row)] >> group & 1u) != 0;
}

inline std::size_t group_count(GroupFlags flags) { return flags.empty() ? 1 : 2; }

// |g0| for one group, |g0 - g1| for two; NaN when one is NaN. Errors add.
SideValue group_score(const SideValue* g, std::size_t groups) {
    if (groups == 1) return SideValue{std::fabs(g[0].v), false, g[0].err};
    const double d = std::fabs(g[0].v - g[1].v);
    const double err = g[0].err + g[1].err;
    return SideValue{d, false, err == 0.0 ? 0.0 : err + kUnit * d};
}

// ---------------------------------------------------------------- count scorers

// Counts of rows per cell (a small per-row code); the score is a function of
// the counts.
template <std::size_t Cells, class Eval>
struct CellScorer {
    using Stat = std::array<std::int64_t, Cells>;
    struct Context {};
    static constexpr bool kMergeable = true;

    Span<std::uint8_t> codes;
    Eval eval;

    Context context(Span<std::int64_t>, Span<std::int64_t>) const { return {}; }
    void init(const Context&, Stat& s) const { s.fill(0); }
    void add_x(const Context&, Stat& s, std::int32_t row) const {
        ++s[codes[static_cast<std::size_t>(row)]];
    }
    void add_y(const Context&, Stat&, std::int32_t) const {}
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t c = 0; c < Cells; ++c) into[c] += from[c];
    }
    SideValue score(const Context&, const Stat& s) const { return eval(s); }
};

// Sum of the counts of the cells whose code has every bit of `mask`.
template <std::size_t Cells>
std::int64_t cells_with(const std::array<std::int64_t, Cells>& s, unsigned mask) {
    std::int64_t total = 0;
    for (unsigned c = 0; c < Cells; ++c)
        if ((c & mask) == mask) total += s[c];
    return total;
}

struct SkewEval {
    SideValue operator()(const std::array<std::int64_t, 8>& s) const {
        const std::int64_t unpriv_pos = cells_with(s, 5u), unpriv = cells_with(s, 4u);
        const std::int64_t priv_pos = cells_with(s, 3u), priv = cells_with(s, 2u);
        const double unpriv_frac =
            unpriv > 0 ? static_cast<double>(unpriv_pos) / static_cast<double>(unpriv) : 0.0;
        const double priv_frac =
            priv > 0 ? static_cast<double>(priv_pos) / static_cast<double>(priv) : 0.0;
        return SideValue{std::fabs(unpriv_frac - priv_frac), false, 0.0};
    }
};

struct MetricEval {
    MetricKind metric;
    bool diff;

    // The metric over the cells that have every bit of `group`.
    double value(const std::array<std::int64_t, 64>& s, unsigned group) const {
        const auto count = [&](unsigned bits) { return cells_with(s, group | bits); };
        const auto ratio = [](std::int64_t a, std::int64_t b) {
            return b == 0 ? kNaN : static_cast<double>(a) / static_cast<double>(b);
        };
        switch (metric) {
            case MetricKind::kAccuracy: {
                const std::int64_t rows = count(0);
                return rows == 0 ? kNaN : round_hundredths(ratio(count(1), rows));
            }
            case MetricKind::kTruePositiveRate: return ratio(count(1 | 2), count(2));
            case MetricKind::kTrueNegativeRate: return ratio(count(1 | 4), count(4));
            case MetricKind::kDemographicParity: return ratio(count(8), count(0));
        }
        return kNaN;
    }

    SideValue operator()(const std::array<std::int64_t, 64>& s) const {
        if (!diff) return SideValue{value(s, 0), false, 0.0};
        return SideValue{value(s, 16) - value(s, 32), false, 0.0};
    }
};

using SkewScorer = CellScorer<8, SkewEval>;
using MetricScorer = CellScorer<64, MetricEval>;

// ---------------------------------------------------------------- binned drift

// Natural logarithms of the whole numbers below kLogTable, made once.
constexpr std::size_t kLogTable = std::size_t{1} << 15;

const std::vector<double>& log_table() {
    static const std::vector<double> table = [] {
        std::vector<double> logs(kLogTable);
        logs[0] = -kInf;
        for (std::size_t c = 1; c < kLogTable; ++c) logs[c] = std::log(static_cast<double>(c));
        return logs;
    }();
    return table;
}

// ln(c) of a count.
inline double log_count(const std::vector<double>& logs, std::int64_t c) {
    return static_cast<std::size_t>(c) < kLogTable ? logs[static_cast<std::size_t>(c)]
                                                    : std::log(static_cast<double>(c));
}

struct BinnedScorer {
    struct Stat {
        std::vector<std::int64_t> count_x, count_y;
        std::vector<std::int32_t> first_x, first_y;  // categorical and ordered only
        std::int64_t size_x = 0, size_y = 0;
    };
    // The node's bins in row order, read once for all its columns.
    struct Context {
        std::vector<std::int32_t> bins_x, bins_y;
    };
    static constexpr bool kMergeable = true;

    BinnedOperands op;
    // Whether the statistics keep each category's first row, for the order of the library's
    // share lists (a side's exact counts); the search's scores do not need it.
    bool ordered = false;
    const std::vector<double>* logs = &log_table();

    // Both measures are scored with a bound on their distance from the library's value.
    bool exact() const { return false; }

    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        ctx.bins_x.resize(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            ctx.bins_x[i] = op.bins_x[static_cast<std::size_t>(rows_x[i])];
        ctx.bins_y.resize(rows_y.size);
        for (std::size_t i = 0; i < rows_y.size; ++i)
            ctx.bins_y[i] = op.bins_y[static_cast<std::size_t>(rows_y[i])];
        return ctx;
    }
    void init(const Context&, Stat& s) const {
        const auto bins = static_cast<std::size_t>(op.n_bins);
        s.count_x.assign(bins, 0);
        s.count_y.assign(bins, 0);
        if (op.categorical && ordered) {
            s.first_x.assign(bins, kNoRow);
            s.first_y.assign(bins, kNoRow);
        }
        s.size_x = s.size_y = 0;
    }
    // Every value counts in its sample's size, missing ones included; in its bin if it has one.
    static void add(std::int32_t bin, std::int32_t row, std::vector<std::int64_t>& count,
                    std::vector<std::int32_t>& first, std::int64_t& size) {
        ++size;
        if (bin < 0) return;
        const auto b = static_cast<std::size_t>(bin);
        ++count[b];
        if (!first.empty()) first[b] = std::min(first[b], row);
    }
    void add_x(const Context&, Stat& s, std::int32_t row) const {
        add(op.bins_x[static_cast<std::size_t>(row)], row, s.count_x, s.first_x, s.size_x);
    }
    void add_y(const Context&, Stat& s, std::int32_t row) const {
        add(op.bins_y[static_cast<std::size_t>(row)], row, s.count_y, s.first_y, s.size_y);
    }
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t b = 0; b < into.count_x.size(); ++b) {
            into.count_x[b] += from.count_x[b];
            into.count_y[b] += from.count_y[b];
        }
        for (std::size_t b = 0; b < into.first_x.size(); ++b) {
            into.first_x[b] = std::min(into.first_x[b], from.first_x[b]);
            into.first_y[b] = std::min(into.first_y[b], from.first_y[b]);
        }
        into.size_x += from.size_x;
        into.size_y += from.size_y;
    }

    // The bins in the order of the library's share lists (an ordered statistic).
    std::vector<std::size_t> order(const Stat& s) const {
        std::vector<std::size_t> bins;
        if (!op.categorical) {
            bins.resize(s.count_x.size());
            std::iota(bins.begin(), bins.end(), std::size_t{0});
            return bins;
        }
        std::vector<std::size_t> only_y;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            if (s.count_x[b] > 0) bins.push_back(b);
            else if (s.count_y[b] > 0) only_y.push_back(b);
        }
        std::sort(bins.begin(), bins.end(),
                  [&](std::size_t a, std::size_t b) { return s.first_x[a] < s.first_x[b]; });
        std::sort(only_y.begin(), only_y.end(),
                  [&](std::size_t a, std::size_t b) { return s.first_y[a] < s.first_y[b]; });
        bins.insert(bins.end(), only_y.begin(), only_y.end());
        return bins;
    }

    SideValue score(const Context&, const Stat& s) const {
        if (s.size_x == 0 || s.size_y == 0 || op.n_bins == 0) return none_value();
        if (op.categorical) {  // the share lists hold the categories present in the side
            bool present = false;
            for (std::size_t b = 0; b < s.count_x.size() && !present; ++b)
                present = s.count_x[b] > 0 || s.count_y[b] > 0;
            if (!present) return none_value();
        }
        return op.measure == DriftKind::kJensenShannon ? jensen_shannon_bound(s) : psi_bound(s);
    }

    // The population stability index of the shares e = count_x / size_x and
    // a = count_y / size_y, with a bound on its distance from
    // np.sum(sub_psi(e, a)) over the library's share lists. The logarithm of
    // a share is ln(count) - ln(size), which differs from NumPy's log(e / a)
    // by a few units of the magnitudes involved; a bin empty in both samples
    // adds nothing. The two sums, in whatever order, differ by at most n
    // units of the sum of the terms' magnitudes.
    SideValue psi_bound(const Stat& s) const {
        const std::vector<double>& lc = *logs;
        const double size_x = static_cast<double>(s.size_x), size_y = static_cast<double>(s.size_y);
        const double log_size_x = std::log(size_x), log_size_y = std::log(size_y);
        const double log_empty = std::log(0.0001);
        double value = 0.0, total_abs = 0.0, term_error = 0.0;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            const std::int64_t cx = s.count_x[b], cy = s.count_y[b];
            if (cx == 0 && cy == 0) continue;
            const double e = cx == 0 ? 0.0001 : static_cast<double>(cx) / size_x;
            const double a = cy == 0 ? 0.0001 : static_cast<double>(cy) / size_y;
            const double log_cx = cx == 0 ? 0.0 : log_count(lc, cx);
            const double log_cy = cy == 0 ? 0.0 : log_count(lc, cy);
            const double log_e = cx == 0 ? log_empty : log_cx - log_size_x;
            const double log_a = cy == 0 ? log_empty : log_cy - log_size_y;
            const double d = e - a;
            const double log_ratio = log_e - log_a;
            const double term = d * log_ratio;
            value += term;
            total_abs += std::fabs(term);
            term_error += std::fabs(d) * (std::fabs(log_cx) + std::fabs(log_cy) + log_size_x +
                                          log_size_y + std::fabs(log_ratio) + 12.0);
        }
        const double n = static_cast<double>(s.count_x.size());
        double err = 4 * (8 * kUnit * term_error + 2 * (n + 4) * kUnit * total_abs) +
                     4 * kUnit * std::fabs(value);
        if (!std::isfinite(err) || std::isnan(value)) err = kInf;
        return SideValue{value, false, err};
    }

    // The Jensen-Shannon distance of the shares (SciPy's jensenshannon of
    // e = count_x / size_x and a = count_y / size_y: p = e / sum(e), q = a /
    // sum(a), m = (p + q) / 2, sqrt((sum rel_entr(p, m) + sum rel_entr(q, m))
    // / 2)), with a bound on its distance from SciPy's value. Here p = count_x
    // / total_x, which differs from SciPy's by n + 4 units at most, and ln p =
    // ln(count_x) - ln(total_x); a bin empty in one sample contributes the
    // other's share times ln 2. A side whose divergence may round below zero
    // (SciPy's square root then gives NaN) has an unbounded error: only the
    // library's value decides it.
    SideValue jensen_shannon_bound(const Stat& s) const {
        const std::vector<double>& lc = *logs;
        std::int64_t total_x = 0, total_y = 0;
        bool same = s.size_x == s.size_y;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            total_x += s.count_x[b];
            total_y += s.count_y[b];
            same = same && s.count_x[b] == s.count_y[b];
        }
        if (total_x == 0 || total_y == 0) return SideValue{kNaN, false, 0.0};  // 0 / 0 shares
        if (same) return SideValue{0.0, false, 0.0};  // p == q bin by bin: every term is 0
        const double tx = static_cast<double>(total_x), ty = static_cast<double>(total_y);
        const double log_tx = std::log(tx), log_ty = std::log(ty);
        const double ln2 = std::log(2.0);
        const double n = static_cast<double>(s.count_x.size());
        double js = 0.0, total_abs = 0.0, term_error = 0.0;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            const std::int64_t cx = s.count_x[b], cy = s.count_y[b];
            if (cx == 0 && cy == 0) continue;
            const double p = static_cast<double>(cx) / tx, q = static_cast<double>(cy) / ty;
            double log_p = 0.0, log_q = 0.0, log_pq = 0.0, magnitude = 0.0;
            if (cx > 0 && cy > 0) {
                log_p = log_count(lc, cx) - log_tx;
                log_q = log_count(lc, cy) - log_ty;
                log_pq = std::log(p + q);
                magnitude = std::fabs(log_p) + std::fabs(log_q) + log_tx + log_ty +
                            std::fabs(log_pq);
            }
            double term_p = 0.0, term_q = 0.0;
            if (cx > 0) term_p = p * (cy > 0 ? ln2 + log_p - log_pq : ln2);
            if (cy > 0) term_q = q * (cx > 0 ? ln2 + log_q - log_pq : ln2);
            js += term_p + term_q;
            total_abs += std::fabs(term_p) + std::fabs(term_q);
            term_error += (p + q) * (magnitude + 2 * (n + 8) + 8.0) +
                          (n + 4) * (std::fabs(term_p) + std::fabs(term_q));
        }
        const double bound = 4 * (8 * kUnit * term_error + 2 * (n + 4) * kUnit * total_abs);
        if (!std::isfinite(bound) || !(js - bound > 0)) return SideValue{0.0, false, kInf};
        const double value = std::sqrt(js / 2.0);
        const double high = std::sqrt((js + bound) / 2.0), low = std::sqrt((js - bound) / 2.0);
        const double err = (high - low) * (1 + 16 * kUnit) + 8 * kUnit * value;
        return SideValue{value, false, err};
    }
};

// The binned statistics of every part from one flat table of counts per
// (part, bin): the same counts, sizes and first rows as streaming each row
// into its part's statistic.
void part_statistics(const BinnedScorer& s, const BinnedScorer::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     std::vector<BinnedScorer::Stat>& stat) {
    using Stat = BinnedScorer::Stat;
    const std::size_t parts = np.with_rest();
    const auto bins = static_cast<std::size_t>(s.op.n_bins);
    const std::size_t width = bins + 2;  // a missing value, a value outside the bins, the bins
    const bool ordered = s.op.categorical && s.ordered;
    const std::int32_t* rank_bucket = np.rank_bucket;
    const std::size_t missing_rank = np.n_ranks;
    std::vector<std::int32_t> table(parts * width);
    std::vector<std::int32_t> first_row;
    const auto tally = [&](Span<std::int64_t> rows, const std::vector<std::int32_t>& part,
                           const std::uint16_t* ranks, const std::vector<std::int32_t>& row_bins,
                           std::vector<std::int64_t> Stat::*count, std::vector<std::int32_t> Stat::*first,
                           std::int64_t Stat::*sample_size) {
        std::fill(table.begin(), table.end(), 0);
        if (ordered) first_row.assign(parts * width, kNoRow);
        for (std::size_t i = 0; i < rows.size; ++i) {
            std::int32_t p;
            if (ranks != nullptr) {
                const std::uint16_t r = ranks[i];
                p = rank_bucket[r == kNoRank ? missing_rank : r];
            } else {
                p = part[i];
            }
            if (p < 0) continue;
            const std::size_t cell = static_cast<std::size_t>(p) * width +
                                     static_cast<std::size_t>(row_bins[i] + 2);
            if (ordered && table[cell] == 0) first_row[cell] = static_cast<std::int32_t>(rows[i]);
            ++table[cell];
        }
        for (std::size_t p = 0; p < parts; ++p) {
            Stat& st = stat[p];
            const std::int32_t* counts = &table[p * width];
            std::int64_t total = counts[0] + counts[1];
            for (std::size_t b = 0; b < bins; ++b) {
                (st.*count)[b] = counts[b + 2];
                total += counts[b + 2];
            }
            st.*sample_size = total;
            if (ordered)
                for (std::size_t b = 0; b < bins; ++b) (st.*first)[b] = first_row[p * width + b + 2];
        }
    };
    tally(rows_x, np.x_part, np.by_rank ? np.rank_x : nullptr, ctx.bins_x, &Stat::count_x,
          &Stat::first_x, &Stat::size_x);
    tally(rows_y, np.y_part, np.by_rank ? np.rank_y : nullptr, ctx.bins_y, &Stat::count_y,
          &Stat::first_y, &Stat::size_y);
}

// ---------------------------------------------------------------- concept drift

// scipy.stats.wasserstein_distance of the values u and v (n each) with a
// bound on its distance from SciPy's: the terms |u_cdf - v_cdf| * delta are
// SciPy's own, only their sum (a dot product there) runs in another order.
SideValue wasserstein(std::vector<double> u, std::vector<double> v) {
    const std::size_t n = u.size();
    std::sort(u.begin(), u.end());
    std::sort(v.begin(), v.end());
    std::vector<double> all(2 * n);
    std::merge(u.begin(), u.end(), v.begin(), v.end(), all.begin());
    double total = 0.0, magnitude = 0.0;
    const double size = static_cast<double>(n);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const double delta = all[i + 1] - all[i];
        const auto at_most = [&](const std::vector<double>& s) {
            return static_cast<double>(std::upper_bound(s.begin(), s.end(), all[i]) - s.begin());
        };
        const double term = std::fabs(at_most(u) / size - at_most(v) / size) * delta;
        total += term;
        magnitude += std::fabs(term);
    }
    double err = 4 * static_cast<double>(2 * n + 2) * kUnit * magnitude;
    if (!std::isfinite(err) || std::isnan(total)) err = kInf;
    return SideValue{total, false, err};
}

struct ConceptScorer {
    struct Stat {
        std::vector<std::int32_t> x, y;  // n_targets by n_features counts
        std::int64_t n_x = 0, n_y = 0;
    };
    // The cell of each of the node's x and y rows (in node order), looked up
    // once for all split columns.
    struct Context {
        std::vector<std::int32_t> cell_x, cell_y;
    };
    static constexpr bool kMergeable = true;

    ConceptOperands op;
    bool exact() const { return op.measure != ConceptMeasure::kWasserstein; }
    std::size_t n_targets() const { return static_cast<std::size_t>(op.n_targets); }
    std::size_t n_features() const { return static_cast<std::size_t>(op.n_features); }

    // A row's cell, target key by feature key; -1 (not counted) without a key of each.
    std::int32_t cell(Span<std::int32_t> target, Span<std::int32_t> feature, std::int64_t row) const {
        const auto r = static_cast<std::size_t>(row);
        const std::int32_t t = target[r], f = feature[r];
        return t < 0 || f < 0 ? -1 : t * op.n_features + f;
    }
    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        ctx.cell_x.resize(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            ctx.cell_x[i] = cell(op.target_x, op.feature_x, rows_x[i]);
        ctx.cell_y.resize(rows_y.size);
        for (std::size_t i = 0; i < rows_y.size; ++i)
            ctx.cell_y[i] = cell(op.target_y, op.feature_y, rows_y[i]);
        return ctx;
    }
    void init(const Context&, Stat& s) const {
        s.x.assign(n_targets() * n_features(), 0);
        s.y.assign(n_targets() * n_features(), 0);
        s.n_x = s.n_y = 0;
    }
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t i = 0; i < into.x.size(); ++i) {
            into.x[i] += from.x[i];
            into.y[i] += from.y[i];
        }
        into.n_x += from.n_x;
        into.n_y += from.n_y;
    }

    SideValue measure(const std::vector<double>& p, const std::vector<double>& q) const {
        switch (op.measure) {
            case ConceptMeasure::kKullbackLeibler:
                return SideValue{kl_divergence(p.data(), q.data(), p.size(), op.sum_block), false,
                                 0.0};
            case ConceptMeasure::kJensenShannon:
                return SideValue{jensen_shannon(p.data(), q.data(), p.size(), op.sum_block), false,
                                 0.0};
            case ConceptMeasure::kWasserstein: return wasserstein(p, q);
        }
        return none_value();
    }

    // The largest measure over the columns of the two conditional matrices,
    // each cell (count / n) / (column count / n) as the tree divides;
    // `replaced` (when given) tells whether a measure replaced the 0.0.
    SideValue score(const Context&, const Stat& s, bool* replaced = nullptr) const {
        if (s.n_x == 0 || s.n_y == 0) return none_value();
        const std::size_t nt = n_targets(), nf = n_features();
        std::vector<std::int64_t> column_x(nf, 0), column_y(nf, 0), row_total(nt, 0);
        for (std::size_t t = 0; t < nt; ++t)
            for (std::size_t f = 0; f < nf; ++f) {
                const std::size_t cell = t * nf + f;
                column_x[f] += s.x[cell];
                column_y[f] += s.y[cell];
                row_total[t] += s.x[cell] + s.y[cell];
            }
        std::vector<std::size_t> rows;
        for (std::size_t t = 0; t < nt; ++t)
            if (op.every_key || row_total[t] > 0) rows.push_back(t);
        const double n_x = static_cast<double>(s.n_x), n_y = static_cast<double>(s.n_y);
        std::vector<double> p(rows.size()), q(rows.size());
        double best = 0.0, err = 0.0;
        bool first = true;
        for (std::size_t f = 0; f < nf; ++f) {
            if (!op.every_key && column_x[f] + column_y[f] == 0) continue;  // no such column
            const bool compared = column_x[f] > 0 && column_y[f] > 0;  // else a NaN column
            if (compared) {
                const double share_x = static_cast<double>(column_x[f]) / n_x;
                const double share_y = static_cast<double>(column_y[f]) / n_y;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const std::size_t cell = rows[i] * nf + f;
                    p[i] = (static_cast<double>(s.x[cell]) / n_x) / share_x;
                    q[i] = (static_cast<double>(s.y[cell]) / n_y) / share_y;
                }
                const SideValue d = measure(p, q);
                err = std::max(err, d.err);
                if (first || !(best > d.v)) {
                    best = d.v;
                    if (replaced != nullptr) *replaced = true;
                }
            }
            first = false;
        }
        return SideValue{best, false, err};
    }
};

// The concept scorer's part statistics: a row's cell comes from the node's
// context and its part from the split column, both in node order; the row
// counts follow from the cells.
template <>
void part_statistics<ConceptScorer>(const ConceptScorer&, const ConceptScorer::Context& ctx,
                                    const NodeParts& np, Span<std::int64_t> rows_x,
                                    Span<std::int64_t> rows_y,
                                    std::vector<ConceptScorer::Stat>& stat) {
    const auto tally = [&](const std::vector<std::int32_t>& part,
                           const std::vector<std::int32_t>& cell, std::size_t n,
                           std::vector<std::int32_t> ConceptScorer::Stat::*counts) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t p = part[i], c = cell[i];
            if (p >= 0 && c >= 0)
                ++(stat[static_cast<std::size_t>(p)].*counts)[static_cast<std::size_t>(c)];
        }
    };
    tally(np.x_part, ctx.cell_x, rows_x.size, &ConceptScorer::Stat::x);
    tally(np.y_part, ctx.cell_y, rows_y.size, &ConceptScorer::Stat::y);
    for (ConceptScorer::Stat& st : stat) {
        st.n_x = std::accumulate(st.x.begin(), st.x.end(), std::int64_t{0});
        st.n_y = std::accumulate(st.y.begin(), st.y.end(), std::int64_t{0});
    }
}

// ---------------------------------------------------------------- count vectors

// Side scores of scorers that keep a count per index (a node rank, a class)
// for each side: the node's rows are grouped by part; a continuous sweep adds
// the parts to the left counts, the right counts being the total minus the
// left; a categorical part is counted on its own. score(counts, n, total,
// complement) scores `counts` (total - counts with complement) of n rows.
template <class Score>
void count_vector_sides(const NodeParts& np, const std::vector<std::int32_t>& index,
                        std::size_t n_index, std::int64_t floor, bool parts_only,
                        const Score& score, std::vector<SidePair>& out) {
    side_counts(np, out);
    const std::size_t with_rest = np.with_rest();
    std::vector<std::size_t> offset(with_rest + 1, 0);
    for (std::size_t p = 0; p < with_rest; ++p)
        offset[p + 1] = offset[p] + static_cast<std::size_t>(np.x_count[p]);
    std::vector<std::int32_t> grouped(offset[with_rest]);
    std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < np.x_part.size(); ++i)
        if (np.x_part[i] >= 0) grouped[next[static_cast<std::size_t>(np.x_part[i])]++] = index[i];
    std::vector<std::int64_t> total(n_index, 0), left(n_index, 0);
    for (std::int32_t v : grouped) ++total[static_cast<std::size_t>(v)];
    const auto n_total = static_cast<std::int64_t>(grouped.size());
    const auto scored = [&](const SidePair& pair) {
        return parts_only || (pair.n_left >= floor && pair.n_right >= floor);
    };
    const auto add = [&](std::size_t p, std::int64_t delta) {
        for (std::size_t i = offset[p]; i < offset[p + 1]; ++i)
            left[static_cast<std::size_t>(grouped[i])] += delta;
    };
    if (np.continuous) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            add(k, 1);
            if (!scored(out[k])) continue;
            out[k].left = score(left, out[k].n_left, total, false);
            out[k].right = score(left, n_total - out[k].n_left, total, true);
        }
        return;
    }
    for (std::size_t p = 0; p < np.parts; ++p) {
        if (!scored(out[p])) continue;
        add(p, 1);
        out[p].left = score(left, out[p].n_left, total, false);
        if (!parts_only) out[p].right = score(left, n_total - out[p].n_left, total, true);
        add(p, -1);
    }
}

// The tree's totals of the KS and Hellinger scorers: rows per rank or class.
std::vector<std::int64_t> code_totals(Span<std::int32_t> codes, std::int32_t n_codes) {
    std::vector<std::int64_t> totals(static_cast<std::size_t>(n_codes), 0);
    for (std::size_t i = 0; i < codes.size; ++i) ++totals[static_cast<std::size_t>(codes[i])];
    return totals;
}

struct KsScorer {
    static constexpr bool kMergeable = false;

    KsOperands op;
    const std::vector<std::int64_t>* rank_rows = nullptr;  // rows of all ranks (the tree's)

    // Per node: each rank's place among the node's distinct values, and the
    // cumulative shares of all rows at and just below each of them.
    struct Context {
        std::vector<std::int32_t> local;
        std::vector<double> at, below;
    };
    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        Context ctx;
        const auto n_ranks = static_cast<std::size_t>(op.n_ranks);
        ctx.local.assign(n_ranks, -1);
        for (std::size_t i = 0; i < rows.size; ++i)
            ctx.local[static_cast<std::size_t>(op.ranks[static_cast<std::size_t>(rows[i])])] = 0;
        const double n_all = static_cast<double>(op.ranks.size);
        std::int64_t cumulative = 0;
        std::int32_t k = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) {
            const std::int64_t below = cumulative;
            cumulative += (*rank_rows)[r];
            if (ctx.local[r] < 0) continue;
            ctx.local[r] = k++;
            ctx.at.push_back(static_cast<double>(cumulative) / n_all);
            ctx.below.push_back(static_cast<double>(below) / n_all);
        }
        return ctx;
    }

    // scipy.stats.ks_2samp(all rows, side).statistic from the side's counts
    // per node value: SciPy's differences of the two empirical distribution
    // functions are largest or smallest at the node's values or just below
    // them (or 0.0 at the largest value of all), where they are evaluated
    // as SciPy evaluates them.
    double statistic(const Context& ctx, const std::vector<std::int64_t>& counts,
                     std::int64_t n_side, const std::vector<std::int64_t>& total,
                     bool complement) const {
        const double n = static_cast<double>(n_side);
        double high = 0.0, low = 0.0;
        std::int64_t side = 0;
        for (std::size_t k = 0; k < ctx.at.size(); ++k) {
            const double before = ctx.below[k] - static_cast<double>(side) / n;
            side += complement ? total[k] - counts[k] : counts[k];
            const double after = ctx.at[k] - static_cast<double>(side) / n;
            high = std::max({high, before, after});
            low = std::min({low, before, after});
        }
        const double min_s = std::clamp(-low, 0.0, 1.0);
        double d = min_s > high ? min_s : high;
        const std::int64_t n_all = static_cast<std::int64_t>(op.ranks.size);
        if (std::max(n_all, n_side) <= 10000) {  // SciPy's exact mode rounds to 1 / lcm
            const std::int64_t g = std::gcd(n_all, n_side);
            const double lcm = static_cast<double>((n_all / g) * n_side);
            d = std::nearbyint(d * lcm) / lcm;
        }
        return d;
    }

    void sides(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        std::vector<std::int32_t> index(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            index[i] = ctx.local[static_cast<std::size_t>(op.ranks[static_cast<std::size_t>(rows_x[i])])];
        count_vector_sides(np, index, ctx.at.size(), floor, parts_only,
                           [&](const std::vector<std::int64_t>& counts, std::int64_t n,
                               const std::vector<std::int64_t>& total, bool complement) {
                               return SideValue{statistic(ctx, counts, n, total, complement),
                                                false, 0.0};
                           },
                           out);
    }
};

struct HellingerScorer {
    static constexpr bool kMergeable = false;

    HellingerOperands op;
    const std::vector<std::int64_t>* class_rows = nullptr;  // rows of all classes

    struct Context {};
    Context context(Span<std::int64_t>, Span<std::int64_t>) const { return {}; }

    void sides(const Context&, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        std::vector<std::int32_t> index(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            index[i] = op.classes[static_cast<std::size_t>(rows_x[i])];
        const auto n_classes = static_cast<std::size_t>(op.n_classes);
        const auto n_all = static_cast<std::int64_t>(op.classes.size);
        std::vector<std::int64_t> side(n_classes);
        count_vector_sides(np, index, n_classes, floor, parts_only,
                           [&](const std::vector<std::int64_t>& counts, std::int64_t n,
                               const std::vector<std::int64_t>& total, bool complement) {
                               for (std::size_t c = 0; c < n_classes; ++c)
                                   side[c] = complement ? total[c] - counts[c] : counts[c];
                               return SideValue{hellinger_distance(class_rows->data(), n_all,
                                                                   side.data(), n, n_classes),
                                                false, 0.0};
                           },
                           out);
    }
};

// ---------------------------------------------------------------- individual fairness

// Every side's standardisation, and so its distances, are its own. The left sides of a
// continuous column's candidates grow from one candidate to the next (and the right sides from
// the last candidate to the first): each group's row sets make one chain, whose rows keep their
// nearest rows from one set to the next wherever bounds prove them (individual_fairness_chain).
// A categorical column's sides are computed one by one. Chains and sides are the work items of
// the threads that the search leaves to a column.
struct FairnessScorer {
    FairnessOperands op;

    // The parts of one column at the node, its index among the features, whether its parts are
    // the split's sides (the issue trees' categorical split), and its side values, to be filled.
    struct ColumnSides {
        const NodeParts* np;
        std::size_t split;
        bool parts_only;
        std::vector<SidePair>* out;
    };

    // A chain of a continuous column's sides (all its candidates), or one side of a candidate.
    struct Item {
        std::size_t column;
        bool chain;
        std::uint8_t side, group;
        std::size_t candidate;
    };

    static bool on_side(const NodeParts& np, std::int32_t part, std::uint8_t side, std::size_t k) {
        const auto c = static_cast<std::int32_t>(k);
        if (np.continuous) return part >= 0 && (side == 0 ? part <= c : part > c);
        return side == 0 ? part == c : part != c;
    }

    static double rounded(double raw, bool finite) { return finite ? round_hundredths(raw) : kNaN; }

    // The values of one side and group of every candidate of a continuous column, into value[k].
    void chain(const ColumnSides& cs, Span<std::int64_t> rows_x, const Item& item,
               FairnessScratch& s, double* value) const {
        const NodeParts& np = *cs.np;
        const std::size_t d = op.n_features, candidates = np.parts - 1;
        // The parts in the order the side takes them: the left side from the first part on, the
        // right side from the last part back.
        const auto step_of = [&](std::int32_t part) -> std::size_t {
            if (part < 0) return candidates;
            const auto p = static_cast<std::size_t>(part);
            if (item.side == 0) return p < candidates ? p : candidates;
            return p >= 1 ? np.parts - 1 - p : candidates;
        };
        std::vector<std::vector<std::uint32_t>> steps(candidates);
        std::vector<double> table, pred;
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const std::size_t step = step_of(np.x_part[i]);
            const auto row = static_cast<std::size_t>(rows_x[i]);
            if (step == candidates || !in_group(op.groups, static_cast<std::int32_t>(row), item.group))
                continue;
            steps[step].push_back(static_cast<std::uint32_t>(pred.size()));
            table.insert(table.end(), op.features.data + row * d, op.features.data + row * d + d);
            pred.push_back(op.pred[row]);
        }
        std::vector<double> values(candidates);
        std::unique_ptr<bool[]> finite(new bool[candidates]);
        individual_fairness_chain(table.data(), pred.size(), d, pred.data(), steps, cs.split,
                                  item.side == 0, op.sum_block, s, values.data(), finite.get());
        for (std::size_t j = 0; j < candidates; ++j)
            value[item.side == 0 ? j : candidates - 1 - j] = rounded(values[j], finite[j]);
    }

    double one_side(const ColumnSides& cs, Span<std::int64_t> rows_x, const Item& item,
                    FairnessScratch& s) const {
        const std::size_t d = op.n_features;
        s.rows.clear();
        s.pred.clear();
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const auto row = static_cast<std::size_t>(rows_x[i]);
            if (!on_side(*cs.np, cs.np->x_part[i], item.side, item.candidate) ||
                !in_group(op.groups, static_cast<std::int32_t>(row), item.group))
                continue;
            s.rows.insert(s.rows.end(), op.features.data + row * d, op.features.data + row * d + d);
            s.pred.push_back(op.pred[row]);
        }
        bool finite = true;
        const double raw = individual_fairness(s.rows.data(), s.pred.size(), d, s.pred.data(), false,
                                               op.sum_block, 1, s, finite);
        return rounded(raw, finite);
    }

    // The side values of every candidate of the columns, their sides and chains side by side on
    // up to `threads` threads.
    void score(const std::vector<ColumnSides>& columns, Span<std::int64_t> rows_x,
               std::int64_t floor, std::size_t threads) const {
        const std::size_t groups = group_count(op.groups);
        std::vector<std::vector<double>> value[2];  // [side][column][k * groups + group]
        std::vector<Item> items;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<SidePair>& out = *columns[c].out;
            side_counts(*columns[c].np, out);
            const bool parts_only = columns[c].parts_only;
            for (auto& v : value) v.emplace_back(out.size() * groups, kNaN);
            const bool chains = columns[c].np->continuous && !parts_only && out.size() > 1;
            for (std::uint8_t side = 0; side < (parts_only ? 1 : 2); ++side)
                for (std::size_t g = 0; g < groups; ++g) {
                    const auto group = static_cast<std::uint8_t>(g);
                    if (chains) {
                        items.push_back(Item{c, true, side, group, 0});
                        continue;
                    }
                    for (std::size_t k = 0; k < out.size(); ++k)
                        if (parts_only || (out[k].n_left >= floor && out[k].n_right >= floor))
                            items.push_back(Item{c, false, side, group, k});
                }
        }
        // Chains first: they are the longest items.
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.chain && !b.chain; });
        const std::size_t workers = std::max<std::size_t>(1, std::min(threads, items.size()));
        std::vector<FairnessScratch> scratch(workers);
        for_each_dynamic_worker(items.size(), workers, [&](std::size_t t, std::size_t w) {
            const Item& item = items[t];
            std::vector<double>& v = value[item.side][item.column];
            if (!item.chain) {
                v[item.candidate * groups + item.group] =
                    one_side(columns[item.column], rows_x, item, scratch[w]);
                return;
            }
            std::vector<double> by_candidate(v.size() / groups);
            chain(columns[item.column], rows_x, item, scratch[w], by_candidate.data());
            for (std::size_t k = 0; k < by_candidate.size(); ++k) v[k * groups + item.group] = by_candidate[k];
        });
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<SidePair>& out = *columns[c].out;
            for (std::size_t k = 0; k < out.size(); ++k)
                for (std::uint8_t side = 0; side < (columns[c].parts_only ? 1 : 2); ++side) {
                    // Sides below the floor keep NaN; their split has no score.
                    const double* v = &value[side][c][k * groups];
                    (side == 0 ? out[k].left : out[k].right) =
                        SideValue{groups == 1 ? v[0] : v[0] - v[1], false, 0.0};
                }
        }
    }
};

// ---------------------------------------------------------------- moments

// Sums of one group's rows: plain running sums over at most kMomentRun rows,
// flushed into compensated sums, so each plain sum is off by at most
// kMomentRun units of the sum of its terms' magnitudes.
constexpr std::int64_t kMomentRun = 256;

struct MomentGroup {
    std::int64_t rows = 0, nan = 0, run = 0;
    double pa = 0, pb = 0, paa = 0, pbb = 0, pab = 0;  // the current run
    CompensatedSum sa, sb, saa, sbb, sab;
    double abs_a = 0.0, abs_b = 0.0;
    double min_a = kInf, max_a = -kInf, min_b = kInf, max_b = -kInf;

    void flush() {
        sa.add(pa);
        sb.add(pb);
        saa.add(paa);
        sbb.add(pbb);
        sab.add(pab);
        pa = pb = paa = pbb = pab = 0;
        run = 0;
    }
};

struct MomentScorer {
    struct Stat {
        std::array<MomentGroup, 2> g;
    };
    struct Context {
        double ca = 0.0, cb = 0.0;  // centres: the node's means
    };
    static constexpr bool kMergeable = true;

    MomentOperands op;

    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        CompensatedSum sa, sb;
        std::size_t n = 0;
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const double a = op.a[r], b = op.b[r];
            if (std::isfinite(a) && std::isfinite(b)) {
                sa.add(a);
                sb.add(b);
                ++n;
            }
        }
        Context ctx;
        if (n > 0) {
            ctx.ca = sa.value() / static_cast<double>(n);
            ctx.cb = sb.value() / static_cast<double>(n);
        }
        return ctx;
    }
    void init(const Context&, Stat& s) const { s = Stat{}; }
    void add_x(const Context& ctx, Stat& s, std::int32_t row) const {
        const auto r = static_cast<std::size_t>(row);
        const double a = op.a[r], b = op.b[r];
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            if (!in_group(op.groups, row, g)) continue;
            MomentGroup& m = s.g[g];
            ++m.rows;
            if (std::isnan(a) || std::isnan(b)) {
                ++m.nan;
                continue;
            }
            m.min_a = std::min(m.min_a, a);
            m.max_a = std::max(m.max_a, a);
            m.min_b = std::min(m.min_b, b);
            m.max_b = std::max(m.max_b, b);
            const double da = a - ctx.ca, db = b - ctx.cb;
            m.pa += da;
            m.pb += db;
            m.paa += da * da;
            m.pbb += db * db;
            m.pab += da * db;
            m.abs_a += std::fabs(a);
            m.abs_b += std::fabs(b);
            if (++m.run == kMomentRun) m.flush();
        }
    }
    void add_y(const Context&, Stat&, std::int32_t) const {}
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t g = 0; g < 2; ++g) {
            MomentGroup& m = into.g[g];
            MomentGroup o = from.g[g];
            m.flush();
            o.flush();
            m.rows += o.rows;
            m.nan += o.nan;
            m.sa.merge(o.sa);
            m.sb.merge(o.sb);
            m.saa.merge(o.saa);
            m.sbb.merge(o.sbb);
            m.sab.merge(o.sab);
            m.abs_a += o.abs_a;
            m.abs_b += o.abs_b;
            m.min_a = std::min(m.min_a, o.min_a);
            m.max_a = std::max(m.max_a, o.max_a);
            m.min_b = std::min(m.min_b, o.min_b);
            m.max_b = std::max(m.max_b, o.max_b);
        }
    }

    // r of one group with a bound on its distance from the library's pearson
    // (block-wise pairwise means and sums of centred products): the error of
    // its means (at most g units of the sum of |values|) shifts the centred
    // sums by n d^2, and its sums are off by g units relative; this engine's
    // own centred sums are off by a few units relative to the uncentred ones.
    static SideValue pearson(MomentGroup m, const Context& ctx) {
        if (m.rows < 2 || m.nan > 0 || !(m.min_a != m.max_a) || !(m.min_b != m.max_b))
            return SideValue{kNaN, false, 0.0};
        m.flush();
        const double n = static_cast<double>(m.rows);
        const double sa = m.sa.value(), sb = m.sb.value();
        const double saa = m.saa.value(), sbb = m.sbb.value(), sab = m.sab.value();
        const double cxx = saa - sa * sa / n;
        const double cyy = sbb - sb * sb / n;
        const double cxy = sab - sa * sb / n;
        if (!(cxx > 0) || !(cyy > 0)) return SideValue{0.0, false, kInf};
        const double sq = std::sqrt(cxx) * std::sqrt(cyy);
        const double r = std::clamp(cxy / sq, -1.0, 1.0);
        const double g = (std::log2(n) + 40.0 + n / 65536.0) * kUnit;
        const double mean_a = std::fabs(ctx.ca + sa / n), mean_b = std::fabs(ctx.cb + sb / n);
        const double da = g * m.abs_a / n + 4 * kUnit * mean_a;
        const double db = g * m.abs_b / n + 4 * kUnit * mean_b;
        // This engine's runs: each plain sum off by kMomentRun units of its
        // terms' magnitudes, which for the centred sums are at most saa, sbb and
        // sqrt(saa sbb) (and the cross terms of sa^2 / n at most as much again).
        const double run = 4 * static_cast<double>(kMomentRun + 8) * kUnit;
        const double e_xx = g + 8 * kUnit + n * da * da / cxx + run * saa / cxx;
        const double e_yy = g + 8 * kUnit + n * db * db / cyy + run * sbb / cyy;
        const double e_xy =
            g + 8 * kUnit + n * da * db / sq + run * std::sqrt(saa) * std::sqrt(sbb) / sq;
        double err = 2 * (e_xy + std::fabs(r) * (e_xx + e_yy) + 32 * kUnit);
        if (!std::isfinite(err)) err = kInf;
        return SideValue{r, false, err};
    }

    SideValue score(const Context& ctx, const Stat& s) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> r{pearson(s.g[0], ctx), pearson(s.g[1], ctx)};
        for (std::size_t g = 0; g < groups; ++g)
            if (std::isnan(r[g].v)) return SideValue{kNaN, false, 0.0};
        return group_score(r.data(), groups);
    }
};

// ---------------------------------------------------------------- contingency

struct ContingencyGroup {
    std::vector<std::int64_t> counts;           // ka by kb, pairs of present codes
    std::vector<std::int32_t> first_a, first_b;  // first row of each code
    std::int64_t rows = 0;
};

struct ContingencyScorer {
    struct Stat {
        std::array<ContingencyGroup, 2> g;
    };
    struct Context {};
    static constexpr bool kMergeable = true;

    ContingencyOperands op;

    Context context(Span<std::int64_t>, Span<std::int64_t>) const { return {}; }
    void init(const Context&, Stat& s) const {
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            ContingencyGroup& c = s.g[g];
            c.counts.assign(static_cast<std::size_t>(op.ka) * static_cast<std::size_t>(op.kb), 0);
            c.first_a.assign(static_cast<std::size_t>(op.ka), kNoRow);
            c.first_b.assign(static_cast<std::size_t>(op.kb), kNoRow);
            c.rows = 0;
        }
    }
    void add_x(const Context&, Stat& s, std::int32_t row) const {
        const auto r = static_cast<std::size_t>(row);
        const std::int32_t a = op.a[r], b = op.b[r];
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            if (!in_group(op.groups, row, g)) continue;
            ContingencyGroup& c = s.g[g];
            ++c.rows;
            if (a >= 0) {
                auto& f = c.first_a[static_cast<std::size_t>(a)];
                f = std::min(f, row);
            }
            if (b >= 0) {
                auto& f = c.first_b[static_cast<std::size_t>(b)];
                f = std::min(f, row);
            }
            if (a >= 0 && b >= 0)
                ++c.counts[static_cast<std::size_t>(a) * static_cast<std::size_t>(op.kb) +
                           static_cast<std::size_t>(b)];
        }
    }
    void add_y(const Context&, Stat&, std::int32_t) const {}
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            ContingencyGroup& c = into.g[g];
            const ContingencyGroup& o = from.g[g];
            for (std::size_t i = 0; i < c.counts.size(); ++i) c.counts[i] += o.counts[i];
            for (std::size_t i = 0; i < c.first_a.size(); ++i)
                c.first_a[i] = std::min(c.first_a[i], o.first_a[i]);
            for (std::size_t i = 0; i < c.first_b.size(); ++i)
                c.first_b[i] = std::min(c.first_b[i], o.first_b[i]);
            c.rows += o.rows;
        }
    }

    // Cramer's V as the stats kernel computes it over the side's values:
    // codes by first appearance, empty rows and columns dropped.
    double cramers_v(const ContingencyGroup& c) const {
        if (c.rows < 2) return kNaN;
        const auto ka = static_cast<std::size_t>(op.ka), kb = static_cast<std::size_t>(op.kb);
        std::vector<std::size_t> rows, cols;
        for (std::size_t a = 0; a < ka; ++a) {
            if (c.first_a[a] == kNoRow) continue;
            std::int64_t total = 0;
            for (std::size_t b = 0; b < kb; ++b) total += c.counts[a * kb + b];
            if (total > 0) rows.push_back(a);
        }
        for (std::size_t b = 0; b < kb; ++b) {
            if (c.first_b[b] == kNoRow) continue;
            std::int64_t total = 0;
            for (std::size_t a = 0; a < ka; ++a) total += c.counts[a * kb + b];
            if (total > 0) cols.push_back(b);
        }
        if (cols.size() < 2 || rows.size() < 2) return kNaN;
        std::sort(rows.begin(), rows.end(),
                  [&](std::size_t x, std::size_t y) { return c.first_a[x] < c.first_a[y]; });
        std::sort(cols.begin(), cols.end(),
                  [&](std::size_t x, std::size_t y) { return c.first_b[x] < c.first_b[y]; });
        std::vector<double> kept;
        kept.reserve(rows.size() * cols.size());
        double total = 0.0;
        for (std::size_t a : rows)
            for (std::size_t b : cols) {
                kept.push_back(static_cast<double>(c.counts[a * kb + b]));
                total += kept.back();
            }
        const double chi2 = chi_square(kept.data(), rows.size(), cols.size());
        const double phi = chi2 / total;
        const double smaller = static_cast<double>(std::min(rows.size(), cols.size()) - 1);
        return std::sqrt(phi / smaller);
    }

    SideValue score(const Context&, const Stat& s) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> v{};
        for (std::size_t g = 0; g < groups; ++g) {
            v[g] = SideValue{cramers_v(s.g[g]), false, 0.0};
            if (std::isnan(v[g].v)) return SideValue{kNaN, false, 0.0};
        }
        return group_score(v.data(), groups);
    }
};

// ---------------------------------------------------------------- rank-biserial

// Counts by position in a sorted list of ranks, with prefix sums.
struct Fenwick {
    std::vector<std::int32_t> tree, at;
    void reset(std::size_t n) {
        tree.assign(n + 1, 0);
        at.assign(n, 0);
    }
    void add(std::size_t i, std::int32_t delta) {
        at[i] += delta;
        for (std::size_t j = i + 1; j < tree.size(); j += j & (~j + 1)) tree[j] += delta;
    }
    // Sum of the counts at positions below i.
    std::int64_t below(std::size_t i) const {
        std::int64_t s = 0;
        for (std::size_t j = i; j > 0; j -= j & (~j + 1)) s += tree[j];
        return s;
    }
};

// One row as the rank-biserial sweeps read it: its category, its rank as the
// node's Fenwicks index it, and its group flags.
struct RankRow {
    std::int32_t row, category, rank;
    std::uint32_t groups;
};

// The rows of one group that a side holds, for the Mann-Whitney statistics of
// every pair of categories: twice_u[a][b] (a < b) is twice the U of the
// values of a against those of b.
// Counts per category and node rank of a set of rows, with exclusive prefix
// sums once `prefix` has run: a lookup answers how many values of a
// category lie below or at a rank.
struct RankCounts {
    std::size_t ranks = 0;
    std::vector<std::int32_t> at;     // category by rank
    std::vector<std::int64_t> below;  // category by rank
    void reset(std::size_t k, std::size_t n_ranks) {
        ranks = n_ranks;
        at.assign(k * n_ranks, 0);
        below.assign(k * n_ranks, 0);
    }
    void prefix() {
        for (std::size_t start = 0; start < at.size(); start += ranks) {
            std::int64_t running = 0;
            for (std::size_t r = start; r < start + ranks; ++r) {
                below[r] = running;
                running += at[r];
            }
        }
    }
};

struct RankState {
    RankCounts counts;                       // in batch mode
    std::vector<Fenwick> fen;                // per category, over its node ranks
    std::vector<std::int64_t> n;             // values (not NaN) per category
    std::vector<std::int64_t> twice_u;       // k by k
    std::vector<std::int32_t> first;         // first row per category
    std::int64_t rows = 0, nan = 0;
};

struct RankBiserialScorer {
    static constexpr bool kMergeable = false;

    RankBiserialOperands op;

    // Per node: where each rank sits in a category's Fenwick. When k Fenwicks
    // over all the node's distinct ranks fit in kSharedCells counts, every
    // category shares that rank space (a lookup per rank); otherwise each
    // category has the sorted distinct ranks of its own rows (a search).
    static constexpr std::size_t kSharedCells = std::size_t{1} << 25;
    struct Context {
        bool shared = false;
        std::vector<std::int32_t> local;               // rank -> node rank (shared)
        std::size_t n_local = 0;
        std::vector<std::vector<std::int32_t>> ranks;  // per category (not shared)

        std::size_t size(std::size_t c) const { return shared ? n_local : ranks[c].size(); }
        // The rank a row carries through the sweeps: its node rank when shared.
        std::int32_t node_rank(std::int32_t rank) const {
            return shared && rank >= 0 ? local[static_cast<std::size_t>(rank)] : rank;
        }
        // The Fenwick position of a carried rank in category c, and whether
        // that rank has one.
        std::pair<std::size_t, bool> position(std::size_t c, std::int32_t rank) const {
            if (shared) return {static_cast<std::size_t>(rank), true};
            const auto& list = ranks[c];
            const auto pos = static_cast<std::size_t>(
                std::lower_bound(list.begin(), list.end(), rank) - list.begin());
            return {pos, pos < list.size() && list[pos] == rank};
        }
    };

    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        Context ctx;
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(op.n_ranks), 0);
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            if (op.categories[r] >= 0 && op.ranks[r] >= 0) seen[static_cast<std::size_t>(op.ranks[r])] = 1;
        }
        std::size_t distinct = 0;
        for (std::uint8_t v : seen) distinct += v;
        if (distinct * k() <= kSharedCells) {
            ctx.shared = true;
            ctx.local.assign(seen.size(), -1);
            for (std::size_t r = 0; r < seen.size(); ++r)
                if (seen[r]) ctx.local[r] = static_cast<std::int32_t>(ctx.n_local++);
            return ctx;
        }
        ctx.ranks.resize(k());
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const std::int32_t c = op.categories[r], rank = op.ranks[r];
            if (c >= 0 && rank >= 0) ctx.ranks[static_cast<std::size_t>(c)].push_back(rank);
        }
        for (auto& list : ctx.ranks) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
        return ctx;
    }

    std::size_t k() const { return static_cast<std::size_t>(op.k); }

    void reset(const Context& ctx, RankState& s) const {
        s.fen.resize(k());
        for (std::size_t c = 0; c < k(); ++c) s.fen[c].reset(ctx.size(c));
        s.n.assign(k(), 0);
        s.twice_u.assign(k() * k(), 0);
        s.first.assign(k(), kNoRow);
        s.rows = s.nan = 0;
    }

    // Rows of category b below and at `rank` in the Fenwick of b.
    static std::pair<std::int64_t, std::int64_t> below_at(const Context& ctx, const Fenwick& f,
                                                          std::size_t b, std::int32_t rank) {
        const auto [pos, exists] = ctx.position(b, rank);
        return {f.below(pos), exists ? f.at[pos] : 0};
    }

    // Twice the U contributions of a value of category a at `rank` against
    // the rows of `other` (its counts n), into `twice_u`.
    void contribute(const Context& ctx, const RankState& other, std::size_t a,
                    std::int32_t rank, std::vector<std::int64_t>& twice_u,
                    std::int32_t sign) const {
        for (std::size_t b = 0; b < k(); ++b) {
            if (b == a || other.n[b] == 0) continue;
            const auto [below, at] = below_at(ctx, other.fen[b], b, rank);
            if (a < b)
                twice_u[a * k() + b] += sign * (2 * below + at);
            else
                twice_u[b * k() + a] += sign * (2 * (other.n[b] - below - at) + at);
        }
    }

    // Adds (delta 1) or removes (delta -1) a row's value in the state.
    void update(const Context& ctx, RankState& s, const RankRow& row, std::int32_t delta) const {
        s.rows += delta;
        if (row.category < 0) return;
        const auto a = static_cast<std::size_t>(row.category);
        if (delta > 0) s.first[a] = std::min(s.first[a], row.row);
        if (row.rank < 0) {  // counted as missing only: n counts the values
            s.nan += delta;
            return;
        }
        const std::size_t pos = ctx.position(a, row.rank).first;
        if (delta < 0) {  // remove from its own counts first
            s.fen[a].add(pos, -1);
            s.n[a] -= 1;
            contribute(ctx, s, a, row.rank, s.twice_u, -1);
        } else {
            contribute(ctx, s, a, row.rank, s.twice_u, 1);
            s.fen[a].add(pos, 1);
            s.n[a] += 1;
        }
    }

    // Batch mode: whole parts are added at once against the counts of the
    // state (prefix sums over the node's ranks), which costs O(k R) per part
    // instead of O(k log R) per row. It pays when parts x ranks is small
    // against rows x log(ranks).
    static bool batch_mode(const Context& ctx, std::size_t parts, std::size_t rows) {
        if (!ctx.shared) return false;
        const double ranks = static_cast<double>(ctx.n_local);
        return static_cast<double>(parts + 2) * ranks <
               static_cast<double>(rows) * std::log2(ranks + 2.0);
    }

    void reset_counts(const Context& ctx, RankState& s) const {
        s.counts.reset(k(), ctx.n_local);
        s.n.assign(k(), 0);
        s.twice_u.assign(k() * k(), 0);
        s.first.assign(k(), kNoRow);
        s.rows = s.nan = 0;
    }

    // Twice the U contributions of a value of category a at node rank r
    // against the values counted in `c` (their numbers per category n).
    void contribute_counts(const RankCounts& c, const std::vector<std::int64_t>& n, std::size_t a,
                           std::int32_t rank, std::vector<std::int64_t>& twice_u) const {
        const auto r = static_cast<std::size_t>(rank);
        for (std::size_t b = 0; b < k(); ++b) {
            if (b == a || n[b] == 0) continue;
            const std::int64_t below = c.below[b * c.ranks + r], at = c.at[b * c.ranks + r];
            if (a < b)
                twice_u[a * k() + b] += 2 * below + at;
            else
                twice_u[b * k() + a] += 2 * (n[b] - below - at) + at;
        }
    }

    // Adds the rows [begin, end) of group g to the state: their pairs with the
    // state's values, then their pairs among themselves (`batch` is scratch).
    void add_batch(const RankRow* rows, std::size_t count, std::size_t g, RankState& s,
                   RankCounts& batch) const {
        s.counts.prefix();
        std::fill(batch.at.begin(), batch.at.end(), 0);
        std::vector<std::int64_t> batch_n(k(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const RankRow& row = rows[i];
            if ((row.groups >> g & 1u) == 0) continue;
            ++s.rows;
            if (row.category < 0) continue;
            const auto a = static_cast<std::size_t>(row.category);
            s.first[a] = std::min(s.first[a], row.row);
            if (row.rank < 0) {
                ++s.nan;
                continue;
            }
            ++batch_n[a];
            contribute_counts(s.counts, s.n, a, row.rank, s.twice_u);
            ++batch.at[a * batch.ranks + static_cast<std::size_t>(row.rank)];
        }
        batch.prefix();
        for (std::size_t i = 0; i < count; ++i) {
            const RankRow& row = rows[i];
            if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
            const auto a = static_cast<std::size_t>(row.category);
            const auto r = static_cast<std::size_t>(row.rank);
            for (std::size_t b = a + 1; b < k(); ++b)  // each pair of the batch once
                s.twice_u[a * k() + b] +=
                    2 * batch.below[b * batch.ranks + r] + batch.at[b * batch.ranks + r];
        }
        for (std::size_t j = 0; j < batch.at.size(); ++j) s.counts.at[j] += batch.at[j];
        for (std::size_t c = 0; c < k(); ++c) s.n[c] += batch_n[c];
    }

    // Side scores in batch mode (see `sides`).
    void batch_sides(const Context& ctx, const NodeParts& np, const std::vector<RankRow>& rows,
                     const std::vector<std::size_t>& offset, std::int64_t floor,
                     std::vector<SidePair>& out) const {
        const std::size_t groups = group_count(op.groups);
        std::array<RankState, 2> a, b;
        RankCounts batch;
        batch.reset(k(), ctx.n_local);
        for (std::size_t g = 0; g < groups; ++g) {
            reset_counts(ctx, a[g]);
            reset_counts(ctx, b[g]);
        }
        const auto add = [&](std::array<RankState, 2>& st, std::size_t p) {
            for (std::size_t g = 0; g < groups; ++g)
                add_batch(rows.data() + offset[p], offset[p + 1] - offset[p], g, st[g], batch);
        };
        const auto scored = [&](const SidePair& pair) {
            return pair.n_left >= floor && pair.n_right >= floor;
        };
        if (np.continuous) {
            for (std::size_t k = 0; k < out.size(); ++k) {
                add(a, k);
                if (scored(out[k])) out[k].left = state_score(a);
            }
            for (std::size_t k = out.size(); k-- > 0;) {
                add(b, k + 1);
                if (scored(out[k])) out[k].right = state_score(b);
            }
            return;
        }
        for (std::size_t p = 0; p < np.with_rest(); ++p) add(a, p);
        for (std::size_t g = 0; g < groups; ++g) a[g].counts.prefix();
        const auto [first1, first2, part1] = first_rows(np, rows, offset);
        std::vector<std::int64_t> cross(k() * k());
        for (std::size_t p = 0; p < np.parts; ++p) {
            if (!scored(out[p])) continue;
            add(b, p);
            out[p].left = state_score(b);
            std::array<double, 2> right{};
            for (std::size_t g = 0; g < groups; ++g) {
                std::fill(cross.begin(), cross.end(), 0);
                for (std::size_t i = offset[p]; i < offset[p + 1]; ++i) {
                    const RankRow& row = rows[i];
                    if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
                    contribute_counts(a[g].counts, a[g].n, static_cast<std::size_t>(row.category),
                                      row.rank, cross);
                }
                right[g] = right_coefficient(a[g], b[g], cross, first1[g], first2[g], part1[g], p);
            }
            out[p].right = combine(right);
            for (std::size_t g = 0; g < groups; ++g) reset_counts(ctx, b[g]);
        }
    }

    // First rows per category and group: the smallest over all parts, the
    // smallest over the other parts, and the part of the smallest.
    std::tuple<std::array<std::vector<std::int32_t>, 2>, std::array<std::vector<std::int32_t>, 2>,
               std::array<std::vector<std::size_t>, 2>>
    first_rows(const NodeParts& np, const std::vector<RankRow>& rows,
               const std::vector<std::size_t>& offset) const {
        std::array<std::vector<std::int32_t>, 2> first1, first2;
        std::array<std::vector<std::size_t>, 2> part1;
        const std::size_t with_rest = np.with_rest();
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            first1[g].assign(k(), kNoRow);
            first2[g].assign(k(), kNoRow);
            part1[g].assign(k(), with_rest);
            for (std::size_t p = 0; p < with_rest; ++p) {
                std::vector<std::int32_t> part_first(k(), kNoRow);
                for (std::size_t i = offset[p]; i < offset[p + 1]; ++i) {
                    const RankRow& row = rows[i];
                    if (row.category >= 0 && (row.groups >> g & 1u) != 0) {
                        auto& f = part_first[static_cast<std::size_t>(row.category)];
                        f = std::min(f, row.row);
                    }
                }
                for (std::size_t c = 0; c < k(); ++c) {
                    const std::int32_t f = part_first[c];
                    if (f < first1[g][c]) {
                        first2[g][c] = first1[g][c];
                        first1[g][c] = f;
                        part1[g][c] = p;
                    } else if (f < first2[g][c]) {
                        first2[g][c] = f;
                    }
                }
            }
        }
        return {first1, first2, part1};
    }

    // The coefficient of the node without part p: node - cross + part.
    double right_coefficient(const RankState& node, const RankState& part,
                             const std::vector<std::int64_t>& cross,
                             const std::vector<std::int32_t>& first1,
                             const std::vector<std::int32_t>& first2,
                             const std::vector<std::size_t>& part1, std::size_t p) const {
        std::vector<std::int64_t> n(k()), twice_u(k() * k());
        std::vector<std::int32_t> first(k());
        for (std::size_t c = 0; c < k(); ++c) {
            n[c] = node.n[c] - part.n[c];
            first[c] = part1[c] == p ? first2[c] : first1[c];
        }
        for (std::size_t i = 0; i < twice_u.size(); ++i)
            twice_u[i] = node.twice_u[i] - cross[i] + part.twice_u[i];
        return coefficient(n, twice_u, first, node.rows - part.rows, node.nan - part.nan);
    }

    // The library's coefficient from the pair statistics: categories by first
    // appearance, pairs in that order, the largest |r|, the first on a tie.
    double coefficient(const std::vector<std::int64_t>& n, const std::vector<std::int64_t>& twice_u,
                       const std::vector<std::int32_t>& first, std::int64_t rows,
                       std::int64_t nan) const {
        if (rows < 2) return kNaN;
        std::vector<std::size_t> present;
        for (std::size_t c = 0; c < k(); ++c)
            if (first[c] != kNoRow) present.push_back(c);
        if (present.size() < 2 || nan > 0) return kNaN;
        std::sort(present.begin(), present.end(),
                  [&](std::size_t x, std::size_t y) { return first[x] < first[y]; });
        double best = 0.0;
        bool any = false;
        for (std::size_t i = 0; i < present.size(); ++i)
            for (std::size_t j = i + 1; j < present.size(); ++j) {
                const std::size_t a = present[i], b = present[j];
                const std::int64_t pairs = n[a] * n[b];
                const std::int64_t twice =
                    a < b ? twice_u[a * k() + b] : 2 * pairs - twice_u[b * k() + a];
                const double r = static_cast<double>(twice) / static_cast<double>(pairs) - 1;
                if (!any || std::fabs(r) > std::fabs(best)) best = r;
                any = true;
            }
        return any ? best : kNaN;
    }

    SideValue combine(const std::array<double, 2>& v) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> s{};
        for (std::size_t g = 0; g < groups; ++g) {
            if (std::isnan(v[g])) return SideValue{kNaN, false, 0.0};
            s[g] = SideValue{v[g], false, 0.0};
        }
        return group_score(s.data(), groups);
    }

    SideValue state_score(const std::array<RankState, 2>& st) const {
        std::array<double, 2> v{};
        for (std::size_t g = 0; g < group_count(op.groups); ++g)
            v[g] = coefficient(st[g].n, st[g].twice_u, st[g].first, st[g].rows, st[g].nan);
        return combine(v);
    }

    void stream(const Context& ctx, std::array<RankState, 2>& st, const RankRow& row,
                std::int32_t delta) const {
        for (std::size_t g = 0; g < group_count(op.groups); ++g)
            if ((row.groups >> g & 1u) != 0) update(ctx, st[g], row, delta);
    }

    // The node's x rows as records, grouped by part (row order within a part).
    void records(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
                 std::vector<RankRow>& out, std::vector<std::size_t>& offset) const {
        const std::size_t with_rest = np.with_rest();
        offset.assign(with_rest + 1, 0);
        for (std::size_t p = 0; p < with_rest; ++p) offset[p + 1] = offset[p] + static_cast<std::size_t>(np.x_count[p]);
        out.resize(offset[with_rest]);
        std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const std::int32_t p = np.x_part[i];
            if (p < 0) continue;
            const auto r = static_cast<std::size_t>(rows_x[i]);
            out[next[static_cast<std::size_t>(p)]++] =
                RankRow{static_cast<std::int32_t>(r), op.categories[r], ctx.node_rank(op.ranks[r]),
                        op.groups.empty() ? 1u : op.groups[r]};
        }
    }

    // Continuous: one sweep adds parts left to right, one right to left.
    // Categorical: the right side of part c is the node without c; its pair
    // statistics follow by inclusion and exclusion from the node's, c's and
    // the pairs between c and the node.
    void sides(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        if (parts_only) floor = 0;  // every part is scored (its right side too, unused)
        const std::size_t groups = group_count(op.groups);
        const std::size_t parts = np.parts;
        const bool continuous = np.continuous;
        const std::size_t with_rest = np.with_rest();
        std::vector<RankRow> rows;
        std::vector<std::size_t> offset;
        records(ctx, np, rows_x, rows, offset);
        side_counts(np, out);
        if (batch_mode(ctx, with_rest, rows.size())) {
            batch_sides(ctx, np, rows, offset, floor, out);
            return;
        }
        std::array<RankState, 2> a, b;
        for (std::size_t g = 0; g < groups; ++g) {
            reset(ctx, a[g]);
            reset(ctx, b[g]);
        }
        const auto rows_of = [&](std::size_t p) { return std::make_pair(offset[p], offset[p + 1]); };

        if (continuous) {
            const std::size_t n_candidates = out.size();
            for (std::size_t k = 0; k < n_candidates; ++k) {
                const auto [begin, end] = rows_of(k);
                for (std::size_t i = begin; i < end; ++i) stream(ctx, a, rows[i], 1);
                if (out[k].n_left >= floor && out[k].n_right >= floor)
                    out[k].left = state_score(a);
            }
            for (std::size_t k = n_candidates; k-- > 0;) {
                const auto [begin, end] = rows_of(k + 1);
                for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], 1);
                if (out[k].n_left >= floor && out[k].n_right >= floor)
                    out[k].right = state_score(b);
            }
            return;
        }

        // `a` holds the node; `b` holds part c while c is scored.
        for (std::size_t p = 0; p < with_rest; ++p) {
            const auto [begin, end] = rows_of(p);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, a, rows[i], 1);
        }
        const auto [first1, first2, part1] = first_rows(np, rows, offset);

        std::vector<std::int64_t> cross(k() * k());
        for (std::size_t p = 0; p < parts; ++p) {
            SidePair& pair = out[p];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            const auto [begin, end] = rows_of(p);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], 1);
            pair.left = state_score(b);
            std::array<double, 2> right{};
            for (std::size_t g = 0; g < groups; ++g) {
                // Pairs between the part's values and the node's, both ways.
                std::fill(cross.begin(), cross.end(), 0);
                for (std::size_t i = begin; i < end; ++i) {
                    const RankRow& row = rows[i];
                    if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
                    contribute(ctx, a[g], static_cast<std::size_t>(row.category), row.rank, cross, 1);
                }
                right[g] = right_coefficient(a[g], b[g], cross, first1[g], first2[g], part1[g], p);
            }
            pair.right = combine(right);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], -1);
            for (std::size_t g = 0; g < groups; ++g) b[g].first.assign(k(), kNoRow);
        }
    }
};

// ---------------------------------------------------------------- policy

struct SplitScore {
    double v = 0.0;
    bool none = true;
    double err = 0.0;
};

SplitScore split_score(const Policy& policy, const SidePair& s) {
    if (s.n_left < policy.floor || s.n_right < policy.floor) return {};
    const bool left_ok = s.n_left >= policy.min_samples;
    const bool right_ok = s.n_right >= policy.min_samples;
    SideValue chosen;
    double err = 0.0;
    if (left_ok == right_ok) {
        if (s.left.none) {
            chosen = s.right;
        } else if (s.right.none) {
            chosen = s.left;
        } else {
            const bool larger = policy.side_rule == SideRule::kLarger || policy.maximize;
            const bool right_wins = larger ? s.right.v > s.left.v : s.right.v < s.left.v;
            chosen = right_wins ? s.right : s.left;
            err = std::max(s.left.err, s.right.err);
        }
    } else {
        chosen = left_ok ? s.left : s.right;
    }
    if (chosen.none || std::isnan(chosen.v)) return {};
    return SplitScore{chosen.v, false, std::max(err, chosen.err)};
}

// The issue trees' running split score: a part that holds at least part_min
// rows and has a number replaces it unless it is larger.
void take_part(const Policy& policy, const SideValue& part, std::int64_t rows, SplitScore& best) {
    if (rows < policy.part_min || part.none || std::isnan(part.v)) return;
    if (!(best.v > part.v)) best.v = part.v;
    best.err = std::max(best.err, part.err);
}

// The issue trees' score of a split into the parts of a categorical column.
SplitScore largest_part(const Policy& policy, const std::vector<SidePair>& parts) {
    SplitScore best{0.0, false, 0.0};
    for (const SidePair& part : parts) take_part(policy, part.left, part.n_left, best);
    return best;
}

// The split score of a binary candidate of the recursive families.
SplitScore recursive_split_score(const Policy& policy, const SidePair& s) {
    if (s.n_left == 0 || s.n_right == 0) return {};  // a side would be empty
    SplitScore score{0.0, false, 0.0};
    if (s.n_left < policy.floor || s.n_right < policy.floor) return score;
    if (policy.family == Family::kIssue) {
        take_part(policy, s.left, s.n_left, score);
        take_part(policy, s.right, s.n_right, score);
        return score;
    }
    // The exploratory running score: each side replaces it unless it is larger.
    for (const SideValue& side : {s.left, s.right}) {
        if (side.none) continue;
        if (!(score.v > side.v)) score.v = side.v;
        score.err = std::max(score.err, side.err);
    }
    if (std::isnan(score.v)) return {};
    return score;
}

bool better(const Policy& policy, double a, double b) {
    return policy.maximize ? a > b : a < b;
}

// ---------------------------------------------------------------- drift Kolmogorov-Smirnov

// The drift trees' Kolmogorov-Smirnov scorer (DriftKsOperands). A side's statistic comes from
// one sweep over the node's values in ascending order that keeps, for every candidate, the rows
// of each sample at or below the value on its left side (the right side's being the node's
// less those). At each value the difference a / n1 - b / n2 is compared as the exact integer
// a n2 - b n1; SciPy's rounded differences are taken where that integer reaches its largest or
// smallest so far, which is where SciPy's largest and smallest differences lie (distinct
// integers differ by far more than the rounding while n1 n2 stays below kExactProducts).
// P-values cost from nothing to tens of milliseconds: when the search looks for the lowest
// score, candidates are visited in order of their sides' bounds (ks_pvalue_floor), and a
// candidate whose bound exceeds an exact score found by any column is left without score.
constexpr double kExactProducts = 0x1p49;
// ks_2samp's exact method takes samples of at most this many values.
constexpr std::int64_t kKsExactSize = 10000;
// Below this product of sizes its p-value costs about what the finer bound does.
constexpr double kKsCheapPaths = 1e5;

struct DriftKsScorer {

    DriftKsOperands op;
    const Policy* policy = nullptr;

    // Per node: each rank's place among the node's distinct values, and the lowest exact split
    // score found so far.
    struct Context {
        std::vector<std::int32_t> local;
        std::size_t n_local = 0;
        std::unique_ptr<std::atomic<double>> best;
    };
    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        ctx.local.assign(static_cast<std::size_t>(op.n_ranks), -1);
        const auto mark = [&](Span<std::int64_t> rows, Span<std::int32_t> ranks) {
            for (std::size_t i = 0; i < rows.size; ++i) {
                const std::int32_t r = ranks[static_cast<std::size_t>(rows[i])];
                if (r >= 0) ctx.local[static_cast<std::size_t>(r)] = 0;
            }
        };
        mark(rows_x, op.ranks_x);
        mark(rows_y, op.ranks_y);
        std::int32_t k = 0;
        for (std::int32_t& place : ctx.local)
            if (place == 0) place = k++;
        ctx.n_local = static_cast<std::size_t>(k);
        ctx.best = std::make_unique<std::atomic<double>>(kInf);
        return ctx;
    }

    // One side of a candidate: its sample sizes (rows with a value), the sweep's extremes and the
    // statistic.
    struct Side {
        std::int64_t m = 0, n = 0;
        bool live = false;     // the sweep measures it
        double high = -kInf, low = kInf;
        KsDistance distance{1, 1};
        double floor = kNaN;   // ks_pvalue_floor, NaN: the value is known
        bool known = false;
    };

    static void visit(Side& s, double a, double b) {
        const double n1 = static_cast<double>(s.m), n2 = static_cast<double>(s.n);
        const double number = a * n2 - b * n1;
        if (number >= s.high || number <= s.low || n1 * n2 > kExactProducts) {
            s.high = std::max(s.high, number);
            s.low = std::min(s.low, number);
            s.distance.step(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        }
    }

    static SideValue pvalue(const Side& s) {
        const KsPvalue p = ks_pvalue(s.distance.statistic(), static_cast<std::uint64_t>(s.m),
                                     static_cast<std::uint64_t>(s.n));
        return SideValue{p.value, false, p.agreement == KsAgreement::exact ? 0.0 : kInf};
    }

    // The candidates of one column whose p-values wait for the search's order.
    struct Pending {
        std::vector<std::array<Side, 2>> sides;
        std::vector<std::uint32_t> candidates;
        std::vector<double> bounds;
    };

    // The side statistics of a column's candidates, their values where cheap (or where every
    // value is needed) and the bounds of the others.
    void prepare(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
                 Span<std::int64_t> rows_y, std::int64_t floor, std::vector<SidePair>& out,
                 Pending& pending) const {
        side_counts(np, out);
        const std::size_t with_rest = np.with_rest(), n_candidates = out.size();
        // Rows per part and sample, those without value, and the rows with a value grouped by
        // the node's ranks (their parts).
        std::vector<std::int64_t> size[2], missing[2];
        std::vector<std::uint32_t> start[2];
        std::vector<std::int32_t> grouped[2];
        const Span<std::int64_t> rows[2] = {rows_x, rows_y};
        const Span<std::int32_t> ranks[2] = {op.ranks_x, op.ranks_y};
        const std::vector<std::int32_t>* parts[2] = {&np.x_part, &np.y_part};
        for (int s = 0; s < 2; ++s) {
            size[s].assign(with_rest, 0);
            missing[s].assign(with_rest, 0);
            start[s].assign(ctx.n_local + 1, 0);
            const std::vector<std::int32_t>& part = *parts[s];
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                if (part[i] < 0) continue;
                const auto p = static_cast<std::size_t>(part[i]);
                ++size[s][p];
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                if (r < 0)
                    ++missing[s][p];
                else
                    ++start[s][static_cast<std::size_t>(ctx.local[static_cast<std::size_t>(r)]) + 1];
            }
            for (std::size_t r = 0; r < ctx.n_local; ++r) start[s][r + 1] += start[s][r];
            grouped[s].resize(start[s][ctx.n_local]);
            std::vector<std::uint32_t> next(start[s].begin(), start[s].end() - 1);
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                if (part[i] < 0 || r < 0) continue;
                grouped[s][next[static_cast<std::size_t>(ctx.local[static_cast<std::size_t>(r)])]++] = part[i];
            }
        }
        // The sides' sizes: continuous candidate k has parts 0 .. k on the left and the parts
        // above on the right; categorical candidate p has part p on the left and the rest right.
        std::vector<std::array<Side, 2>>& sides = pending.sides;
        sides.assign(n_candidates, {});
        std::int64_t total[2] = {0, 0}, total_missing[2] = {0, 0};
        for (int s = 0; s < 2; ++s)
            for (std::size_t p = 0; p < with_rest; ++p) {
                total[s] += size[s][p];
                total_missing[s] += missing[s][p];
            }
        std::int64_t left[2] = {0, 0}, left_missing[2] = {0, 0};
        std::vector<std::uint32_t> live;
        for (std::size_t k = 0; k < n_candidates; ++k) {
            for (int s = 0; s < 2; ++s) {
                if (np.continuous) {
                    left[s] += size[s][k];
                    left_missing[s] += missing[s][k];
                } else {
                    left[s] = size[s][k];
                    left_missing[s] = missing[s][k];
                }
            }
            // A row without value is in neither sample of the test.
            Side& l = sides[k][0];
            Side& r = sides[k][1];
            l.m = left[0] - left_missing[0];
            l.n = left[1] - left_missing[1];
            r.m = total[0] - left[0] - (total_missing[0] - left_missing[0]);
            r.n = total[1] - left[1] - (total_missing[1] - left_missing[1]);
            SidePair& pair = out[k];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            bool any = false;
            for (Side* side : {&l, &r}) {
                side->distance = KsDistance(static_cast<std::size_t>(side->m), static_cast<std::size_t>(side->n));
                side->live = side->m > 0 && side->n > 0;
                any |= side->live;
            }
            if (any) live.push_back(static_cast<std::uint32_t>(k));
        }
        sweep(ctx, np, start, grouped, sides, live);
        first_values(sides, out, floor, pending);
    }

    void sweep(const Context& ctx, const NodeParts& np, const std::vector<std::uint32_t> (&start)[2],
               const std::vector<std::int32_t> (&grouped)[2], std::vector<std::array<Side, 2>>& sides,
               const std::vector<std::uint32_t>& live) const {
        if (live.empty()) return;
        const std::size_t n_candidates = sides.size(), with_rest = np.with_rest();
        // Continuous: rows at or below the value on the left of each candidate; categorical:
        // per part.
        std::vector<double> below_x(with_rest, 0.0), below_y(with_rest, 0.0);
        std::vector<double> step_x(with_rest, 0.0), step_y(with_rest, 0.0);
        double all_x = 0.0, all_y = 0.0;
        for (std::size_t v = 0; v < ctx.n_local; ++v) {
            const std::uint32_t x0 = start[0][v], x1 = start[0][v + 1];
            const std::uint32_t y0 = start[1][v], y1 = start[1][v + 1];
            if (x0 == x1 && y0 == y1) continue;
            if (np.continuous) {
                for (std::uint32_t i = x0; i < x1; ++i) step_x[static_cast<std::size_t>(grouped[0][i])] += 1.0;
                for (std::uint32_t i = y0; i < y1; ++i) step_y[static_cast<std::size_t>(grouped[1][i])] += 1.0;
                double run_x = 0.0, run_y = 0.0;
                for (std::size_t k = 0; k < n_candidates; ++k) {
                    run_x += step_x[k];
                    run_y += step_y[k];
                    step_x[k] = step_y[k] = 0.0;
                    below_x[k] += run_x;
                    below_y[k] += run_y;
                }
                step_x[n_candidates] = step_y[n_candidates] = 0.0;
            } else {
                for (std::uint32_t i = x0; i < x1; ++i) below_x[static_cast<std::size_t>(grouped[0][i])] += 1.0;
                for (std::uint32_t i = y0; i < y1; ++i) below_y[static_cast<std::size_t>(grouped[1][i])] += 1.0;
            }
            all_x += static_cast<double>(x1 - x0);
            all_y += static_cast<double>(y1 - y0);
            for (const std::uint32_t k : live) {
                std::array<Side, 2>& pair = sides[k];
                if (pair[0].live) visit(pair[0], below_x[k], below_y[k]);
                if (pair[1].live) visit(pair[1], all_x - below_x[k], all_y - below_y[k]);
            }
        }
    }

    // A bound of the candidate's split score from below: of the sides that the policy may choose.
    double split_floor(const SidePair& pair, const std::array<Side, 2>& sides) const {
        const bool left_ok = pair.n_left >= policy->min_samples;
        const bool right_ok = pair.n_right >= policy->min_samples;
        const SideValue* values[2] = {&pair.left, &pair.right};
        double b = kInf;
        for (int s = 0; s < 2; ++s) {
            if (left_ok != right_ok && (s == 0) != left_ok) continue;
            const Side& side = sides[s];
            const SideValue& value = *values[s];
            double of_side;
            if (!side.known)
                of_side = side.floor;
            else if (value.none)
                of_side = kInf;
            else if (std::isnan(value.v) || value.err != 0.0)
                of_side = -kInf;
            else
                of_side = value.v;
            b = std::min(b, of_side);
        }
        return b;
    }

    // The side values that are cheap (every value when the search looks for the highest score),
    // and for the others their bounds and the candidates' bounds (Pending).
    void first_values(std::vector<std::array<Side, 2>>& sides, std::vector<SidePair>& out,
                      std::int64_t floor, Pending& pending) const {
        const bool prune = !policy->maximize;
        pending.candidates.clear();
        pending.bounds.clear();
        for (std::size_t k = 0; k < out.size(); ++k) {
            SidePair& pair = out[k];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            SideValue* values[2] = {&pair.left, &pair.right};
            const bool left_ok = pair.n_left >= policy->min_samples;
            const bool right_ok = pair.n_right >= policy->min_samples;
            for (int s = 0; s < 2; ++s) {
                Side& side = sides[k][s];
                if (left_ok != right_ok && (s == 0) != left_ok) {
                    *values[s] = none_value();  // the policy never reads it
                    side.known = true;
                } else if (side.m == 0 || side.n == 0) {
                    *values[s] = none_value();
                    side.known = true;
                } else {
                    if (prune)
                        side.floor = ks_pvalue_floor(side.distance.statistic(),
                                                     static_cast<std::uint64_t>(side.m),
                                                     static_cast<std::uint64_t>(side.n));
                    if (std::isnan(side.floor)) {
                        *values[s] = pvalue(side);
                        side.known = true;
                    }
                }
            }
            if (!prune) continue;
            pending.candidates.push_back(static_cast<std::uint32_t>(k));
            pending.bounds.push_back(split_floor(pair, sides[k]));
        }
    }

    // One candidate, visited in the order of the bounds of all columns' candidates: left without
    // score when its bound exceeds the best score found, else its bounds made finer and its
    // p-values computed, the side of the lower bound first (a number below the other side's
    // bound is the split score: the other side is never chosen; a number above the best score,
    // with the other side's bound above it too, cannot win). Its exact score may become the best.
    void settle(const Context& ctx, SidePair& pair, std::array<Side, 2>& sides, double bound) const {
        std::atomic<double>& best = *ctx.best;
        const auto cannot_win = [&](double b) {
            if (!(b > best.load(std::memory_order_relaxed))) return false;
            pair.left = pair.right = none_value();
            return true;
        };
        if (cannot_win(bound)) return;
        const bool left_ok = pair.n_left >= policy->min_samples;
        const bool right_ok = pair.n_right >= policy->min_samples;
        const bool both = left_ok == right_ok;
        bool finer = false;
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            if (side.known || (!both && (s == 0) != left_ok) || std::max(side.m, side.n) > kKsExactSize ||
                static_cast<double>(side.m) * static_cast<double>(side.n) <= kKsCheapPaths)
                continue;
            side.floor = std::max(side.floor, ks_pvalue_floor(side.distance.statistic(),
                                                              static_cast<std::uint64_t>(side.m),
                                                              static_cast<std::uint64_t>(side.n), true));
            finer = true;
        }
        if (finer && cannot_win(split_floor(pair, sides))) return;
        SideValue* values[2] = {&pair.left, &pair.right};
        int order[2] = {0, 1};
        if (sides[1].floor < sides[0].floor) std::swap(order[0], order[1]);
        for (int i = 0; i < 2; ++i) {
            const int s = order[i], t = 1 - s;
            Side& side = sides[s];
            if (side.known) continue;
            if (!both && (s == 0) != left_ok) {
                *values[s] = none_value();  // not read
                continue;
            }
            const SideValue& first = *values[t];
            const bool first_number = sides[t].known && !first.none && first.err == 0.0 &&
                                      !std::isnan(first.v);
            if (both && first_number && side.floor > first.v) {
                *values[s] = none_value();  // above the other side: never chosen
                continue;
            }
            *values[s] = pvalue(side);
            side.known = true;
            const SideValue& v = *values[s];
            const double seen = best.load(std::memory_order_relaxed);
            if (both && !sides[t].known && !v.none && v.err == 0.0 && !std::isnan(v.v) &&
                v.v > seen && sides[t].floor > seen) {
                pair.left = pair.right = none_value();  // both sides above a score found
                return;
            }
        }
        const SplitScore found = split_score(*policy, pair);
        if (found.none || found.err != 0.0) return;
        double seen = best.load(std::memory_order_relaxed);
        while (found.v < seen && !best.compare_exchange_weak(seen, found.v, std::memory_order_relaxed)) {
        }
    }
};

// ---------------------------------------------------------------- search

struct Scored {
    Candidate candidate;
    SplitScore score;
};

// Per-worker buffers, kept across the columns a worker searches.
struct Scratch {
    ContinuousCut cut;
    NodeParts parts;
    std::vector<std::int32_t> code_part;  // per code: its part, or -1
    std::vector<std::int32_t> part_code;
    std::vector<SidePair> sides, also_sides;
};

// Scratch buffers outlive a search, so that the next one (of any tree, from
// any thread) finds its row-sized buffers allocated.
std::mutex scratch_mutex;
std::vector<std::unique_ptr<Scratch>> scratch_pool;

std::unique_ptr<Scratch> take_scratch() {
    {
        const std::lock_guard<std::mutex> lock(scratch_mutex);
        if (!scratch_pool.empty()) {
            std::unique_ptr<Scratch> w = std::move(scratch_pool.back());
            scratch_pool.pop_back();
            return w;
        }
    }
    return std::make_unique<Scratch>();
}

void give_scratch(std::unique_ptr<Scratch> w) {
    const std::lock_guard<std::mutex> lock(scratch_mutex);
    if (scratch_pool.size() < available_cores()) scratch_pool.push_back(std::move(w));
}

void check_rows(Span<std::int64_t> rows, std::size_t n, const char* name) {
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < rows.size; ++i) {
        const std::int64_t r = rows[i];
        if (r <= previous || r >= static_cast<std::int64_t>(n))
            throw std::invalid_argument(std::string("'") + name +
                                        "' must hold ascending row positions below " +
                                        std::to_string(n) + ", got " + std::to_string(r) +
                                        " at position " + std::to_string(i));
        previous = r;
    }
}

template <class T>
void check_length(Span<T> span, std::size_t n, const std::string& name) {
    if (span.size != n)
        throw std::invalid_argument("'" + name + "' must hold " + std::to_string(n) +
                                    " values, got " + std::to_string(span.size));
}

void check_codes(Span<std::int32_t> codes, std::int32_t n_codes, std::int32_t lowest,
                 const std::string& name) {
    for (std::size_t i = 0; i < codes.size; ++i)
        if (codes[i] < lowest || codes[i] >= n_codes)
            throw std::invalid_argument("'" + name + "' holds the code " +
                                        std::to_string(codes[i]) + " at position " +
                                        std::to_string(i) + ", outside " +
                                        std::to_string(lowest) + " .. " +
                                        std::to_string(n_codes - 1));
}

// Per-row codes of both samples of a drift tree: `name`_x and `name`_y.
void check_sample_codes(Span<std::int32_t> x, Span<std::int32_t> y, std::size_t n_x, std::size_t n_y,
                        std::int32_t n_codes, std::int32_t lowest, const std::string& name) {
    check_length(x, n_x, name + "_x");
    check_length(y, n_y, name + "_y");
    check_codes(x, n_codes, lowest, name + "_x");
    check_codes(y, n_codes, lowest, name + "_y");
}

void check_concept(const ConceptOperands& op, std::size_t n_x, std::size_t n_y) {
    if (op.n_targets < 0 || op.n_features < 0)
        throw std::invalid_argument("negative 'n_targets' or 'n_features'");
    check_length(op.target_x, n_x, "target_x");
    check_length(op.feature_x, n_x, "feature_x");
    check_length(op.target_y, n_y, "target_y");
    check_length(op.feature_y, n_y, "feature_y");
    check_codes(op.target_x, op.n_targets, -1, "target_x");
    check_codes(op.feature_x, op.n_features, -1, "feature_x");
    check_codes(op.target_y, op.n_targets, -1, "target_y");
    check_codes(op.feature_y, op.n_features, -1, "feature_y");
    if (static_cast<std::size_t>(op.n_targets) * static_cast<std::size_t>(op.n_features) >
        kConceptCells)
        throw std::invalid_argument("the conditional matrices of " + std::to_string(op.n_targets) +
                                    " by " + std::to_string(op.n_features) +
                                    " keys are too large");
}

}  // namespace

struct TreeWorkspace::Impl {
    std::size_t n_x, n_y;
    std::shared_ptr<const ColumnSet> set;
    ScorerSpec spec;
    Policy policy;
    bool disjoint;
    std::vector<std::int64_t> code_rows;  // rows per rank (KS) or class (Hellinger)
    std::vector<bool> left_out;           // columns this tree does not search (empty: none)

    LadderKind ladder_kind() const {
        switch (policy.family) {
            case Family::kFrame: return LadderKind::kFrame;
            case Family::kIssue: return LadderKind::kMedian;
            case Family::kExploratory: return LadderKind::kEveryValue;
        }
        return LadderKind::kFrame;
    }

    // Parts of a categorical column: the codes present in the x rows (then
    // y rows) in order of first appearance, sorted for the frame trees; the
    // rest part holds the missing codes. False when the column offers no
    // candidate.
    bool categorical_parts(const Column& col, Span<std::int64_t> rows_x,
                           Span<std::int64_t> rows_y, Scratch& w) const {
        NodeParts& np = w.parts;
        w.code_part.assign(static_cast<std::size_t>(col.n_codes), -1);
        w.part_code.clear();
        std::size_t in_x = 0;
        bool missing = false;
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const std::int32_t code = col.codes_x[static_cast<std::size_t>(rows_x[i])];
            if (code < 0) {
                missing = true;
            } else if (w.code_part[static_cast<std::size_t>(code)] < 0) {
                w.code_part[static_cast<std::size_t>(code)] = 0;
                w.part_code.push_back(code);
                ++in_x;
            }
        }
        // The exploratory tree counts a missing value among the column's
        // values (it is never a candidate itself).
        const std::size_t values = in_x + (policy.family == Family::kExploratory && missing);
        if (in_x == 0 || values < 2) return false;
        for (std::size_t i = 0; i < rows_y.size; ++i) {
            const std::int32_t code = col.codes_y[static_cast<std::size_t>(rows_y[i])];
            if (code >= 0 && w.code_part[static_cast<std::size_t>(code)] < 0) {
                w.code_part[static_cast<std::size_t>(code)] = 0;
                w.part_code.push_back(code);
            }
        }
        if (policy.family == Family::kFrame) std::sort(w.part_code.begin(), w.part_code.end());
        np.parts = w.part_code.size();
        for (std::size_t p = 0; p < np.parts; ++p)
            w.code_part[static_cast<std::size_t>(w.part_code[p])] = static_cast<std::int32_t>(p);
        const auto part_of = [&](std::int32_t code) {
            return code < 0 ? static_cast<std::int32_t>(np.parts)
                            : w.code_part[static_cast<std::size_t>(code)];
        };
        np.x_part.resize(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            np.x_part[i] = part_of(col.codes_x[static_cast<std::size_t>(rows_x[i])]);
        np.y_part.resize(rows_y.size);
        for (std::size_t i = 0; i < rows_y.size; ++i)
            np.y_part[i] = part_of(col.codes_y[static_cast<std::size_t>(rows_y[i])]);
        return true;
    }

    // The parts of column c at the node (counted) and, for a continuous column, its thresholds;
    // false when the column offers no candidate. With `by_rank` a continuous column's parts are
    // read through its ranks (the binned drift scorer).
    bool column_parts(std::size_t c, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                      Scratch& w, std::vector<double>& thresholds, bool by_rank) const {
        const Column& col = set->columns[c];
        thresholds.clear();
        NodeParts& np = w.parts;
        np.continuous = col.kind == ColumnKind::kContinuous;
        if (np.continuous) {
            thresholds = w.cut.cut(col, rows_x, rows_y, policy.min_samples, ladder_kind(),
                                   np.x_part, np.y_part, by_rank);
            if (thresholds.empty()) return false;
            np.parts = thresholds.size() + 1;
            np.by_rank = w.cut.ranked != nullptr;
            if (np.by_rank) {
                np.n_ranks = w.cut.ranked->values.size();
                np.rank_x = w.cut.rank_x.data();
                np.rank_y = w.cut.rank_y.data();
                np.rank_bucket = w.cut.rank_bucket.data();
                np.rank_count = w.cut.rank_count.data();
            }
        } else {
            np.by_rank = false;
            if (!categorical_parts(col, rows_x, rows_y, w)) return false;
        }
        np.count();
        return true;
    }

    // Sides are scored when the split may use them (never an empty one).
    std::int64_t side_floor() const {
        return policy.family == Family::kFrame ? policy.floor : std::max<std::int64_t>(policy.floor, 1);
    }

    // The issue trees split a categorical column into all its categories.
    bool multiway(const NodeParts& np) const {
        return policy.family == Family::kIssue && !np.continuous;
    }

    // The candidates of column c with their split scores, from the side values in w.sides (and,
    // with `also_out`, in w.also_sides).
    void collect(std::size_t c, const std::vector<double>& thresholds, const Scratch& w,
                 std::vector<Scored>& out, std::vector<Scored>* also_out) const {
        const NodeParts& np = w.parts;
        const bool frame = policy.family == Family::kFrame;
        const auto column = static_cast<std::int32_t>(c);
        if (multiway(np)) {
            Scored s;
            s.candidate.column = column;
            s.candidate.categorical = true;
            s.score = largest_part(policy, w.sides);
            out.push_back(s);
            return;
        }
        for (std::size_t k = 0; k < w.sides.size(); ++k) {
            Scored s;
            s.candidate.column = column;
            s.candidate.categorical = !np.continuous;
            if (np.continuous) {
                s.candidate.threshold = thresholds[k];
            } else {
                if (np.x_count[k] == 0) continue;  // a category of y rows only
                s.candidate.code = w.part_code[k];
            }
            s.score = frame ? split_score(policy, w.sides[k])
                            : recursive_split_score(policy, w.sides[k]);
            out.push_back(s);
            if (also_out == nullptr) continue;
            s.score = frame ? split_score(policy, w.also_sides[k])
                            : recursive_split_score(policy, w.also_sides[k]);
            also_out->push_back(s);
        }
    }

    // The candidates of one column at the node, with their split scores.
    // With `also`, the candidates are scored by that scorer too, into `also_out`.
    template <class S>
    void column_candidates(const S& scorer, const typename S::Context& ctx, std::size_t c,
                           Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                           Scratch& w, std::vector<Scored>& out, const S* also,
                           std::vector<Scored>* also_out) const {
        out.clear();
        if (also != nullptr) also_out->clear();
        std::vector<double> thresholds;
        // The binned drift scorer reads a row's part through its rank.
        if (!column_parts(c, rows_x, rows_y, w, thresholds, std::is_same_v<S, BinnedScorer>)) return;
        const NodeParts& np = w.parts;
        if constexpr (S::kMergeable)
            mergeable_sides(scorer, ctx, np, rows_x, rows_y, side_floor(), multiway(np), w.sides,
                            also, &w.also_sides);
        else
            scorer.sides(ctx, np, rows_x, side_floor(), multiway(np), w.sides);
        collect(c, thresholds, w, out, also != nullptr ? also_out : nullptr);
    }

    // The individual-fairness search: the sides of every candidate of every column are the work
    // items of all the threads at once (a batch of columns at a time, which bounds the parts held).
    BestSplit fairness_search(const FairnessOperands& op, Span<std::int64_t> rows_x,
                              std::size_t threads) const {
        std::vector<std::size_t> eligible;
        for (std::size_t c = 0; c < set->columns.size(); ++c)
            if (set->columns[c].kind != ColumnKind::kSkip && (left_out.empty() || !left_out[c]))
                eligible.push_back(c);
        const std::size_t total = threads == 0 ? available_cores() : threads;
        const FairnessScorer scorer{op};
        std::vector<std::vector<Scored>> found(eligible.size());
        const std::size_t batch = std::max<std::size_t>(total, 8);
        for (std::size_t first = 0; first < eligible.size(); first += batch) {
            const std::size_t count = std::min(batch, eligible.size() - first);
            std::vector<std::unique_ptr<Scratch>> scratch(count);
            std::vector<std::vector<double>> thresholds(count);
            std::vector<char> offered(count, 0);
            std::vector<FairnessScorer::ColumnSides> sides;
            for (std::size_t i = 0; i < count; ++i) {
                scratch[i] = take_scratch();
                const std::size_t c = eligible[first + i];
                offered[i] = column_parts(c, rows_x, {}, *scratch[i], thresholds[i], false);
                if (offered[i])
                    sides.push_back({&scratch[i]->parts, c, multiway(scratch[i]->parts), &scratch[i]->sides});
            }
            scorer.score(sides, rows_x, side_floor(), total);
            for (std::size_t i = 0; i < count; ++i) {
                if (offered[i]) collect(eligible[first + i], thresholds[i], *scratch[i], found[first + i], nullptr);
                give_scratch(std::move(scratch[i]));
            }
        }
        return reduce(found, true);
    }

    // The Kolmogorov-Smirnov search: the columns' side statistics on all threads, then the
    // candidates of all columns in the order of their bounds (pruning against the best score
    // found by any of them), then every column's candidates as the other searches collect them.
    BestSplit drift_ks_search(const DriftKsOperands& op, Span<std::int64_t> rows_x,
                              Span<std::int64_t> rows_y, std::size_t threads) const {
        const DriftKsScorer scorer{op, &policy};
        const DriftKsScorer::Context ctx = scorer.context(rows_x, rows_y);
        std::vector<std::size_t> eligible;
        for (std::size_t c = 0; c < set->columns.size(); ++c)
            if (set->columns[c].kind != ColumnKind::kSkip && (left_out.empty() || !left_out[c]))
                eligible.push_back(c);
        struct ColumnKs {
            bool offered = false;
            std::vector<double> thresholds;
            Scratch kept;  // what collect reads: the parts' kind and counts, codes and sides
            DriftKsScorer::Pending pending;
        };
        std::vector<ColumnKs> columns(eligible.size());
        const std::size_t rows = rows_x.size + rows_y.size;
        const std::size_t total = threads == 0 ? available_cores() : threads;
        std::size_t workers = std::min(total, std::max<std::size_t>(1, rows * eligible.size() / 65536));
        workers = std::max<std::size_t>(1, std::min(workers, eligible.size()));
        std::vector<std::unique_ptr<Scratch>> scratch(workers);
        for (auto& w : scratch) w = take_scratch();
        for_each_dynamic_worker(eligible.size(), workers, [&](std::size_t k, std::size_t w) {
            ColumnKs& col = columns[k];
            Scratch& sc = *scratch[w];
            col.offered = column_parts(eligible[k], rows_x, rows_y, sc, col.thresholds, false);
            if (!col.offered) return;
            scorer.prepare(ctx, sc.parts, rows_x, rows_y, side_floor(), col.kept.sides, col.pending);
            col.kept.parts.continuous = sc.parts.continuous;
            col.kept.parts.parts = sc.parts.parts;
            col.kept.parts.x_count = sc.parts.x_count;
            col.kept.part_code = sc.part_code;
        });
        for (auto& w : scratch) give_scratch(std::move(w));
        struct Item {
            double bound;
            std::uint32_t column, candidate;
        };
        std::vector<Item> items;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            const DriftKsScorer::Pending& p = columns[k].pending;
            for (std::size_t i = 0; i < p.candidates.size(); ++i)
                items.push_back({p.bounds[i], static_cast<std::uint32_t>(k), p.candidates[i]});
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.bound < b.bound; });
        const std::size_t settle_workers = std::max<std::size_t>(1, std::min(total, items.size() / 16));
        for_each_dynamic_worker(items.size(), settle_workers, [&](std::size_t i, std::size_t) {
            ColumnKs& col = columns[items[i].column];
            scorer.settle(ctx, col.kept.sides[items[i].candidate], col.pending.sides[items[i].candidate],
                          items[i].bound);
        });
        std::vector<std::vector<Scored>> found(eligible.size());
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (columns[k].offered) collect(eligible[k], columns[k].thresholds, columns[k].kept, found[k], nullptr);
        return reduce(found, true);
    }

    // With `also`, the search by that scorer of the same statistics goes to `also_result`.
    template <class S>
    BestSplit search(const S& scorer, bool exact, Span<std::int64_t> rows_x,
                     Span<std::int64_t> rows_y, std::size_t threads, const S* also = nullptr,
                     bool also_exact = true, BestSplit* also_result = nullptr) const {
        const typename S::Context ctx = scorer.context(rows_x, rows_y);
        std::vector<std::size_t> eligible;
        for (std::size_t c = 0; c < set->columns.size(); ++c)
            if (set->columns[c].kind != ColumnKind::kSkip && (left_out.empty() || !left_out[c]))
                eligible.push_back(c);
        std::vector<std::vector<Scored>> found(eligible.size()), also_found;
        if (also != nullptr) also_found.resize(eligible.size());
        const std::size_t rows = rows_x.size + rows_y.size;
        std::size_t workers = threads == 0 ? available_cores() : threads;
        workers = std::min(workers, std::max<std::size_t>(1, rows * eligible.size() / 65536));
        workers = std::max<std::size_t>(1, std::min(workers, eligible.size()));
        std::vector<std::unique_ptr<Scratch>> scratch(workers);
        for (auto& w : scratch) w = take_scratch();
        for_each_dynamic_worker(eligible.size(), workers, [&](std::size_t k, std::size_t w) {
            column_candidates(scorer, ctx, eligible[k], rows_x, rows_y, *scratch[w], found[k],
                              also, also != nullptr ? &also_found[k] : nullptr);
        });
        for (auto& w : scratch) give_scratch(std::move(w));
        if (also != nullptr) *also_result = reduce(also_found, also_exact);
        return reduce(found, exact);
    }

    // The best of the candidates, found per column, and its band when inexact.
    BestSplit reduce(const std::vector<std::vector<Scored>>& found, bool exact) const {
        // Reduced in column order, so any number of threads gives one answer.
        // A candidate whose error is unbounded is never the reference of the band, but always
        // in it: only its library value says where it stands.
        BestSplit result;
        const Scored* best = nullptr;
        const Scored* unbounded = nullptr;
        for (const auto& list : found)
            for (const Scored& s : list) {
                if (s.score.none) continue;
                if (!std::isfinite(s.score.err)) {
                    if (unbounded == nullptr) unbounded = &s;
                } else if (best == nullptr || better(policy, s.score.v, best->score.v)) {
                    best = &s;
                }
            }
        if (best == nullptr && unbounded == nullptr) return result;
        const Scored* reference = best != nullptr ? best : unbounded;
        result.best = reference->candidate;
        result.score = reference->score.v;
        result.exact = exact && unbounded == nullptr;
        exact = result.exact;
        if (exact) return result;
        // Every candidate whose library value may still equal or pass the best's.
        for (const auto& list : found)
            for (const Scored& s : list) {
                if (s.score.none) continue;
                bool near = !std::isfinite(s.score.err) || &s == best;
                if (!near && best != nullptr) {
                    const double slack = s.score.err + best->score.err;
                    near = policy.maximize ? s.score.v >= best->score.v - slack
                                           : s.score.v <= best->score.v + slack;
                }
                if (near) result.band.push_back(s.candidate);
            }
        return result;
    }
};

namespace {

// The y rows of a tree with this scorer: only the drift trees have their own.
std::size_t disjoint_rows(const ScorerSpec& scorer, std::size_t n_y) {
    const bool disjoint = std::holds_alternative<BinnedOperands>(scorer) ||
                          std::holds_alternative<ConceptOperands>(scorer) ||
                          std::holds_alternative<DriftKsOperands>(scorer);
    if (!disjoint && n_y != 0)
        throw std::invalid_argument("only a drift tree has y rows of its own");
    return n_y;
}

}  // namespace

ColumnSet::ColumnSet(std::size_t rows_x, std::size_t rows_y, std::vector<Column> cols)
    : n_x(rows_x), n_y(rows_y), columns(std::move(cols)) {
    constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (n_x >= kMaxRows || n_y >= kMaxRows)
        throw std::invalid_argument("a tree holds fewer than 2^31 - 1 rows, got " +
                                    std::to_string(std::max(n_x, n_y)));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        const std::string name = "column " + std::to_string(c);
        if (col.kind == ColumnKind::kContinuous) {
            check_length(col.x, n_x, name + " x");
            check_length(col.y, n_y, name + " y");
        } else if (col.kind == ColumnKind::kCategorical) {
            if (col.n_codes < 0)
                throw std::invalid_argument(name + " has a negative number of codes");
            check_length(col.codes_x, n_x, name + " x");
            check_length(col.codes_y, n_y, name + " y");
            check_codes(col.codes_x, col.n_codes, -1, name + " x");
            check_codes(col.codes_y, col.n_codes, -1, name + " y");
        }
    }
}

TreeWorkspace::TreeWorkspace(std::size_t n_x, std::size_t n_y, std::vector<Column> columns,
                             ScorerSpec scorer, Policy policy)
    : TreeWorkspace(std::make_shared<const ColumnSet>(n_x, disjoint_rows(scorer, n_y),
                                                      std::move(columns)),
                    std::move(scorer), policy) {}

TreeWorkspace::TreeWorkspace(std::shared_ptr<const ColumnSet> column_set, ScorerSpec scorer,
                             Policy policy, std::vector<bool> left_out)
    : impl_(std::make_unique<Impl>()) {
    if (!column_set) throw std::invalid_argument("a tree needs its columns");
    if (!left_out.empty() && left_out.size() != column_set->columns.size())
        throw std::invalid_argument("'left_out' must hold one entry per column (" +
                                    std::to_string(column_set->columns.size()) + "), got " +
                                    std::to_string(left_out.size()));
    impl_->left_out = std::move(left_out);
    const std::size_t n_x = column_set->n_x, n_y = column_set->n_y;
    const bool disjoint = std::holds_alternative<BinnedOperands>(scorer) ||
                          std::holds_alternative<ConceptOperands>(scorer) ||
                          std::holds_alternative<DriftKsOperands>(scorer);
    std::visit(
        [&](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, SkewOperands> || std::is_same_v<T, MetricOperands>) {
                check_length(op.codes, n_x, "codes");
                const std::uint8_t limit = std::is_same_v<T, SkewOperands> ? 8 : 64;
                for (std::size_t i = 0; i < op.codes.size; ++i)
                    if (op.codes[i] >= limit)
                        throw std::invalid_argument("'codes' holds " + std::to_string(op.codes[i]) +
                                                    ", not below " + std::to_string(limit));
            } else if constexpr (std::is_same_v<T, BinnedOperands>) {
                if (op.n_bins < 0) throw std::invalid_argument("'n_bins' is negative");
                check_sample_codes(op.bins_x, op.bins_y, n_x, n_y, op.n_bins, -2, "bins");
            } else if constexpr (std::is_same_v<T, MomentOperands>) {
                check_length(op.a, n_x, "a");
                check_length(op.b, n_x, "b");
                if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
            } else if constexpr (std::is_same_v<T, ContingencyOperands>) {
                if (op.ka < 0 || op.kb < 0) throw std::invalid_argument("negative 'ka' or 'kb'");
                check_length(op.a, n_x, "a");
                check_length(op.b, n_x, "b");
                check_codes(op.a, op.ka, -1, "a");
                check_codes(op.b, op.kb, -1, "b");
                if (static_cast<std::size_t>(op.ka) * static_cast<std::size_t>(op.kb) > (1u << 24))
                    throw std::invalid_argument("the contingency table of " +
                                                std::to_string(op.ka) + " by " +
                                                std::to_string(op.kb) + " cells is too large");
                if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
            } else if constexpr (std::is_same_v<T, RankBiserialOperands>) {
                if (op.k < 0 || op.n_ranks < 0)
                    throw std::invalid_argument("negative 'k' or 'n_ranks'");
                if (static_cast<std::size_t>(op.k) * static_cast<std::size_t>(op.k) > (1u << 24))
                    throw std::invalid_argument("too many categories: " + std::to_string(op.k));
                check_length(op.categories, n_x, "categories");
                check_length(op.ranks, n_x, "ranks");
                check_codes(op.categories, op.k, -1, "categories");
                check_codes(op.ranks, op.n_ranks, -1, "ranks");
                if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
            } else if constexpr (std::is_same_v<T, ConceptOperands>) {
                check_concept(op, n_x, n_y);
            } else if constexpr (std::is_same_v<T, KsOperands>) {
                if (op.n_ranks < 0) throw std::invalid_argument("negative 'n_ranks'");
                check_length(op.ranks, n_x, "ranks");
                check_codes(op.ranks, op.n_ranks, 0, "ranks");
            } else if constexpr (std::is_same_v<T, DriftKsOperands>) {
                if (op.n_ranks < 0) throw std::invalid_argument("negative 'n_ranks'");
                check_sample_codes(op.ranks_x, op.ranks_y, n_x, n_y, op.n_ranks, -1, "ranks");
                if (policy.family != Family::kFrame)
                    throw std::invalid_argument("only the frame trees test drift by Kolmogorov-Smirnov");
            } else if constexpr (std::is_same_v<T, HellingerOperands>) {
                if (op.n_classes < 0) throw std::invalid_argument("negative 'n_classes'");
                check_length(op.classes, n_x, "classes");
                check_codes(op.classes, op.n_classes, 0, "classes");
            } else if constexpr (std::is_same_v<T, FairnessOperands>) {
                if (op.n_features != 0 && n_x > std::numeric_limits<std::size_t>::max() / op.n_features)
                    throw std::invalid_argument("the features of " + std::to_string(n_x) + " rows by " +
                                                std::to_string(op.n_features) + " columns are too many");
                check_length(op.features, n_x * op.n_features, "features");
                check_length(op.pred, n_x, "pred");
                if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
                for (std::size_t i = 0; i < op.features.size; ++i)
                    if (!std::isfinite(op.features[i]))
                        throw std::invalid_argument("'features' holds " + std::to_string(op.features[i]) +
                                                    " at position " + std::to_string(i) +
                                                    ", not a finite value");
            }
        },
        scorer);
    if (policy.family != Family::kFrame && !policy.maximize)
        throw std::invalid_argument("the recursive trees rank their splits by the larger score");
    if (!disjoint && n_y != 0)
        throw std::invalid_argument("only a drift tree has y rows of its own");
    impl_->n_x = n_x;
    impl_->n_y = n_y;
    impl_->set = std::move(column_set);
    impl_->spec = std::move(scorer);
    impl_->policy = policy;
    impl_->disjoint = disjoint;
    if (const auto* ks = std::get_if<KsOperands>(&impl_->spec))
        impl_->code_rows = code_totals(ks->ranks, ks->n_ranks);
    if (const auto* hellinger = std::get_if<HellingerOperands>(&impl_->spec))
        impl_->code_rows = code_totals(hellinger->classes, hellinger->n_classes);
}

TreeWorkspace::~TreeWorkspace() = default;

std::size_t TreeWorkspace::n_x() const { return impl_->n_x; }
std::size_t TreeWorkspace::n_y() const { return impl_->n_y; }
bool TreeWorkspace::disjoint() const { return impl_->disjoint; }

BestSplit TreeWorkspace::best_split(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                    std::size_t threads, BestSplit* other_measure) const {
    if (other_measure != nullptr &&
        (!std::holds_alternative<BinnedOperands>(impl_->spec) || impl_->policy.family != Family::kFrame))
        throw std::invalid_argument("only the binned drift search of a frame tree scores the other measure");
    check_rows(rows_x, impl_->n_x, "rows_x");
    if (!impl_->disjoint && rows_y.size != 0)
        throw std::invalid_argument("'rows_y' must be empty: the tree has one sample");
    check_rows(rows_y, impl_->n_y, "rows_y");
    const Impl& ws = *impl_;
    return std::visit(
        [&](const auto& op) -> BestSplit {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, SkewOperands>) {
                return ws.search(SkewScorer{op.codes, SkewEval{}}, true, rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, MetricOperands>) {
                return ws.search(MetricScorer{op.codes, MetricEval{op.metric, op.diff}}, true,
                                 rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, BinnedOperands>) {
                const BinnedScorer s{op};
                if (other_measure == nullptr) return ws.search(s, s.exact(), rows_x, rows_y, threads);
                BinnedOperands other_op = op;
                other_op.measure = op.measure == DriftKind::kPsi ? DriftKind::kJensenShannon
                                                                 : DriftKind::kPsi;
                const BinnedScorer other{other_op};
                return ws.search(s, s.exact(), rows_x, rows_y, threads, &other, other.exact(),
                                 other_measure);
            } else if constexpr (std::is_same_v<T, MomentOperands>) {
                return ws.search(MomentScorer{op}, false, rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, ContingencyOperands>) {
                return ws.search(ContingencyScorer{op}, true, rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, RankBiserialOperands>) {
                return ws.search(RankBiserialScorer{op}, true, rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, ConceptOperands>) {
                const ConceptScorer s{op};
                return ws.search(s, s.exact(), rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, KsOperands>) {
                return ws.search(KsScorer{op, &ws.code_rows}, true, rows_x, rows_y, threads);
            } else if constexpr (std::is_same_v<T, HellingerOperands>) {
                return ws.search(HellingerScorer{op, &ws.code_rows}, true, rows_x, rows_y,
                                 threads);
            } else if constexpr (std::is_same_v<T, DriftKsOperands>) {
                return ws.drift_ks_search(op, rows_x, rows_y, threads);
            } else {
                return ws.fairness_search(op, rows_x, threads);
            }
        },
        ws.spec);
}

// ---------------------------------------------------------------- concept sides

ConceptSides::ConceptSides(ConceptOperands op) : op_(op) {
    constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (op.target_x.size >= kMaxRows || op.target_y.size >= kMaxRows)
        throw std::invalid_argument("a tree holds fewer than 2^31 - 1 rows, got " +
                                    std::to_string(std::max(op.target_x.size, op.target_y.size)));
    check_concept(op, op.target_x.size, op.target_y.size);
}

ConceptSide ConceptSides::side(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
    check_rows(rows_x, op_.target_x.size, "rows_x");
    check_rows(rows_y, op_.target_y.size, "rows_y");
    const ConceptScorer scorer{op_};
    const std::size_t cells = scorer.n_targets() * scorer.n_features();
    const auto tally = [&](Span<std::int32_t> target, Span<std::int32_t> feature,
                           Span<std::int64_t> rows) {
        return parallel_tally(rows.size, cells, [&](std::size_t begin, std::size_t end,
                                                    std::int64_t* counts) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t c = scorer.cell(target, feature, rows[i]);
                if (c >= 0) ++counts[static_cast<std::size_t>(c)];
            }
        });
    };
    ConceptSide side;
    side.counts_x = tally(op_.target_x, op_.feature_x, rows_x);
    side.counts_y = tally(op_.target_y, op_.feature_y, rows_y);
    ConceptScorer::Stat stat;
    scorer.init({}, stat);
    for (std::size_t c = 0; c < cells; ++c) {
        // Fewer than 2^31 - 1 rows: every count fits.
        stat.x[c] = static_cast<std::int32_t>(side.counts_x[c]);
        stat.y[c] = static_cast<std::int32_t>(side.counts_y[c]);
        stat.n_x += side.counts_x[c];
        stat.n_y += side.counts_y[c];
    }
    side.score = scorer.score({}, stat, &side.replaced);
    return side;
}

void side_rows(Span<std::int64_t> rows, const std::vector<std::uint8_t>& side, std::uint8_t which,
               std::int64_t* out) {
    for (std::size_t i = 0; i < rows.size; ++i)
        if (side[i] == which) *out++ = rows[i];
}

SplitSides TreeWorkspace::split(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                const Candidate& candidate, bool rows) const {
    const Impl& ws = *impl_;
    check_rows(rows_x, ws.n_x, "rows_x");
    if (!ws.disjoint && rows_y.size != 0)
        throw std::invalid_argument("'rows_y' must be empty: the tree has one sample");
    check_rows(rows_y, ws.n_y, "rows_y");
    const std::vector<Column>& columns = ws.set->columns;
    if (candidate.column < 0 || static_cast<std::size_t>(candidate.column) >= columns.size())
        throw std::invalid_argument("no column " + std::to_string(candidate.column));
    const Column& col = columns[static_cast<std::size_t>(candidate.column)];
    const bool categorical = col.kind == ColumnKind::kCategorical;
    if (col.kind == ColumnKind::kSkip || categorical != candidate.categorical)
        throw std::invalid_argument("column " + std::to_string(candidate.column) + " is no " +
                                    (candidate.categorical ? "categorical" : "continuous") +
                                    " split column");
    if (categorical && (candidate.code < 0 || candidate.code >= col.n_codes))
        throw std::invalid_argument("column " + std::to_string(candidate.column) + " has no code " +
                                    std::to_string(candidate.code));
    const double t = candidate.threshold;
    const BinnedOperands* binned = std::get_if<BinnedOperands>(&ws.spec);
    const std::size_t bins = binned != nullptr ? static_cast<std::size_t>(binned->n_bins) : 0;
    const bool ordered = binned != nullptr && binned->categorical;
    // Per side (0 left, 1 right) and sample: counts per bin after two places for the rows in
    // no bin (missing -2, outside -1), and each bin's first row (rows ascend).
    struct Tally {
        std::vector<std::int64_t> count;
        std::vector<std::int32_t> first;
    };
    Tally tally[2][2];
    SplitSides out;
    const auto walk = [&](Span<std::int64_t> node_rows, Span<std::int32_t> codes,
                          Span<double> values, Span<std::int32_t> row_bins,
                          std::vector<std::uint8_t>& row_side, std::size_t& n_left,
                          std::size_t& n_right, Tally* sample) {
        if (rows) row_side.assign(node_rows.size, 2);
        std::size_t n_side[2] = {0, 0};
        if (binned != nullptr)
            for (int k = 0; k < 2; ++k) {
                sample[k].count.assign(bins + 2, 0);
                if (ordered) sample[k].first.assign(bins + 2, kNoRow);
            }
        for (std::size_t i = 0; i < node_rows.size; ++i) {
            const auto row = static_cast<std::size_t>(node_rows[i]);
            std::size_t k;
            if (categorical) {
                k = codes[row] != candidate.code;
            } else {
                const double v = values[row];
                if (std::isnan(v)) continue;  // on neither side
                k = v > t;
            }
            if (rows) row_side[i] = static_cast<std::uint8_t>(k);
            ++n_side[k];
            if (binned == nullptr) continue;
            const auto cell = static_cast<std::size_t>(row_bins[row] + 2);
            if (ordered && sample[k].count[cell] == 0)
                sample[k].first[cell] = static_cast<std::int32_t>(row);
            ++sample[k].count[cell];
        }
        n_left = n_side[0];
        n_right = n_side[1];
    };
    const Span<std::int32_t> no_bins{};
    walk(rows_x, col.codes_x, col.x, binned != nullptr ? binned->bins_x : no_bins, out.side_x,
         out.left_x, out.right_x, tally[0]);
    walk(rows_y, col.codes_y, col.y, binned != nullptr ? binned->bins_y : no_bins, out.side_y,
         out.left_y, out.right_y, tally[1]);
    if (binned == nullptr) return out;
    out.binned = true;
    const BinnedScorer scorer{*binned, true};
    for (int k = 0; k < 2; ++k) {
        BinnedScorer::Stat stat;
        scorer.init(BinnedScorer::Context{}, stat);
        std::int64_t* sizes[2] = {&stat.size_x, &stat.size_y};
        std::vector<std::int64_t>* counts[2] = {&stat.count_x, &stat.count_y};
        std::vector<std::int32_t>* firsts[2] = {&stat.first_x, &stat.first_y};
        for (int sample = 0; sample < 2; ++sample) {
            const Tally& from = tally[sample][k];
            std::int64_t size = from.count[0] + from.count[1];
            for (std::size_t b = 0; b < bins; ++b) {
                (*counts[sample])[b] = from.count[b + 2];
                size += from.count[b + 2];
                if (ordered) (*firsts[sample])[b] = from.first[b + 2];
            }
            *sizes[sample] = size;
        }
        SideBins& side = k == 0 ? out.left_bins : out.right_bins;
        for (const std::size_t b : scorer.order(stat)) {
            side.count_x.push_back(stat.count_x[b]);
            side.count_y.push_back(stat.count_y[b]);
        }
        side.size_x = stat.size_x;
        side.size_y = stat.size_y;
    }
    return out;
}

}  // namespace vaxo::tree

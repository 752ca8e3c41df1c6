// The split search of the segment trees: the candidates of every split column
// at a node, the parts they cut it into, and the reduction of the scorers'
// side values into the best split. The scorers live in files of their own
// (tree_<family>.cpp, see tree_engine.hpp).
#include "vaxo/tree.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "tree_engine.hpp"
#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo::tree {

using namespace detail;

namespace {

// ---------------------------------------------------------------- ladder

// Puts the order statistics v[k] for every k of `ranks` (ascending, unique)
// in place, as repeated nth_element calls would, without recursion.
template <class Values>
void select_ranks(Values& v, const std::vector<std::size_t>& ranks) {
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

// np.add's sum of term(0) .. term(n - 1) with sums of the type Sum: the pairwise sums of
// consecutive runs of `block` terms (0: one run) added in order to zero (see pairwise_sum).
template <class Sum, class Term>
Sum numpy_sum(std::size_t n, std::size_t block, const Term& term) {
    if (block == 0) block = n;
    Sum total = 0;
    for (std::size_t begin = 0; begin < n; begin += block)
        total += pairwise_accumulate_as<Sum>(begin, std::min(block, n - begin), term);
    return total;
}

// np.mean of values in row order, in the arithmetic of their type (see Arithmetic): the sum,
// then one division.
template <class Values>
double numpy_mean(const Values& values, std::size_t sum_block, Arithmetic arithmetic) {
    using T = typename Values::value_type;
    const std::size_t m = values.size();
    const double n = static_cast<double>(m);
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (sum_block == kExactIntegerSum) {  // Python integers: exactly, whatever their number
            __int128 sum = 0;
            for (const std::int64_t v : values) sum += v;
            return static_cast<double>(sum) / n;
        }
        return numpy_sum<double>(m, sum_block, [&values](std::size_t i) {
                   return static_cast<double>(values[i]);
               }) / n;
    } else {
        if (arithmetic == Arithmetic::kSingle || arithmetic == Arithmetic::kHalf) {
            // Summed in float32 (float16 by NumPy's float32 accumulator), divided in double.
            const float sum = numpy_sum<float>(m, sum_block, [&values](std::size_t i) {
                return static_cast<float>(values[i]);
            });
            const double mean = static_cast<double>(sum) / n;
            return arithmetic == Arithmetic::kSingle ? static_cast<double>(static_cast<float>(mean))
                                                     : round_to_half(mean);
        }
        if (sum_block == kSequentialSum) {
            double sum = values[0];
            for (std::size_t i = 1; i < m; ++i) sum += values[i];
            return sum / n;
        }
        if (sum_block == kExactIntegerSum) {
            std::int64_t sum = 0;  // whole numbers whose magnitudes sum to at most 2^53
            for (const double v : values) sum += static_cast<std::int64_t>(v);
            return static_cast<double>(sum) / n;
        }
        return pairwise_sum(values.data(), m, sum_block) / n;
    }
}

// NumPy's _lerp(a, b, t): b - a in the values' own type (float16 subtracts in float32 and rounds
// to float16), the rest in double.
double numpy_lerp(double a, double b, double t, Arithmetic arithmetic) {
    double diff = b - a;
    if (arithmetic == Arithmetic::kSingle || arithmetic == Arithmetic::kHalf) {
        diff = static_cast<double>(static_cast<float>(b) - static_cast<float>(a));
        if (arithmetic == Arithmetic::kHalf) diff = round_to_half(diff);
    }
    if (t >= 0.5) return b - diff * (1 - t);
    return a + diff * t;
}

// _lerp of integers: b - a exact (Python integers; int64 arrays whose span would overflow are
// not handed over), then its nearest double.
double numpy_lerp(std::int64_t a, std::int64_t b, double t, Arithmetic) {
    const double diff = static_cast<double>(static_cast<__int128>(b) - static_cast<__int128>(a));
    if (t >= 0.5) return static_cast<double>(b) - diff * (1 - t);
    return static_cast<double>(a) + diff * t;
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

LadderPlan ladder_plan(std::size_t m, std::size_t n_node, double min_samples) {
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
std::vector<double> quantile_thresholds(const LadderPlan& plan, const At& at,
                                        Arithmetic arithmetic) {
    std::vector<double> thresholds;
    thresholds.reserve(plan.points.size());
    for (const LadderPlan::Point& p : plan.points) {
        const double t = numpy_lerp(at(p.below), at(p.above), p.gamma, arithmetic);
        if (!std::isnan(t)) thresholds.push_back(t);
    }
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end(),
                                 [](double a, double b) { return !(a != b); }),
                     thresholds.end());
    return thresholds;
}

// np.median of values in row order (left unchanged): the mean of the middle one or two.
template <class Values>
double numpy_median(const Values& values, std::size_t sum_block, Arithmetic arithmetic) {
    using T = typename Values::value_type;
    WorkerVector<T> sorted(values.begin(), values.end());
    const std::size_t m = sorted.size(), half = m / 2;
    if (m % 2 == 1) {
        select_ranks(sorted, {half});
        return numpy_mean(std::vector<T>{sorted[half]}, sum_block, arithmetic);
    }
    select_ranks(sorted, {half - 1, half});
    return numpy_mean(std::vector<T>{sorted[half - 1], sorted[half]}, sum_block, arithmetic);
}

// np.median, or np.mean when the median equals the largest value (compared as
// doubles, as NumPy compares a float with an integer), of values in row order
// (left unchanged).
template <class Values, class T>
double median_fallback(const Values& values, T high, std::size_t sum_block, Arithmetic arithmetic) {
    const double median = numpy_median(values, sum_block, arithmetic);
    return median == static_cast<double>(high) ? numpy_mean(values, sum_block, arithmetic) : median;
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

// Calls f(i) for i in [0, n), blocks of rows on the team's threads too (null: none).
template <class F>
void each_row(std::size_t n, Team* team, F&& f) {
    each_row_block(team, n, [&f](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) f(i);
    });
}

// The order statistics of a ladder through sample pivots: one pass puts every
// value in a cell (equal to a pivot, or between two), a wanted rank then
// lies on a pivot or inside one of a few cells, which alone are selected in.
// The cells stay, for the buckets of the values.
struct PivotSelection {
    PivotLocator locator;
    WorkerVector<std::uint32_t> cells;  // per value
    std::vector<std::size_t> cell_start;
    Team* team = nullptr;  // lent to the loops over the values

    template <class Values>
    std::vector<double> thresholds(const Values& present, const LadderPlan& plan,
                                   Arithmetic arithmetic) {
        const std::size_t m = present.size();
        std::vector<double> sample(kPivots);
        for (std::size_t i = 0; i < kPivots; ++i) sample[i] = present[i * (m - 1) / (kPivots - 1)];
        std::sort(sample.begin(), sample.end());
        sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
        locator.reset(std::move(sample));
        const std::size_t n_cells = 2 * locator.pivots().size() + 1;
        cells.resize(m);
        cell_start.assign(n_cells + 1, 0);
        // Each value's cell, and the values per cell counted by blocks of values.
        const std::size_t blocks = row_blocks(m);
        std::vector<std::size_t> in_block(blocks * n_cells, 0);
        each_row_block(team, m, [&](std::size_t begin, std::size_t end) {
            std::size_t* count = in_block.data() + begin / kRowBlock * n_cells;
            for (std::size_t i = begin; i < end; ++i) {
                cells[i] = locator.cell(present[i]);
                ++count[cells[i]];
            }
        });
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t c = 0; c < n_cells; ++c) cell_start[c + 1] += in_block[b * n_cells + c];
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
        // The values of the needed cells, in row order within each, a block's after the blocks
        // before it.
        WorkerVector<double> gathered(total);
        const std::size_t slots = gather_start.size();
        std::vector<std::size_t> fill(blocks * slots);
        for (std::size_t c = 0; c < n_cells; ++c) {
            if (needed[c] < 0) continue;
            const auto k = static_cast<std::size_t>(needed[c]);
            std::size_t at = gather_start[k];
            for (std::size_t b = 0; b < blocks; ++b) {
                fill[b * slots + k] = at;
                at += in_block[b * n_cells + c];
            }
        }
        each_row_block(team, m, [&](std::size_t begin, std::size_t end) {
            std::size_t* next = fill.data() + begin / kRowBlock * slots;
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t slot = needed[cells[i]];
                if (slot >= 0) gathered[next[static_cast<std::size_t>(slot)]++] = present[i];
            }
        });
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
                WorkerVector<double> part(at(begin), at(begin + size));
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
        }, arithmetic);
    }
};

// The smallest and the largest of the values (no NaN; at least one), found in blocks on the
// team's threads (null: none).
template <class Values>
auto value_range(const Values& values, Team* team) {
    using T = typename Values::value_type;
    const std::size_t blocks = row_blocks(values.size());
    std::vector<std::pair<T, T>> range(blocks);
    each_row_block(team, values.size(), [&](std::size_t begin, std::size_t end) {
        const auto at = [&](std::size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
        const auto [low, high] = std::minmax_element(at(begin), at(end));
        range[begin / kRowBlock] = {*low, *high};
    });
    std::pair<T, T> all = range[0];
    for (std::size_t b = 1; b < blocks; ++b) {
        if (range[b].first < all.first) all.first = range[b].first;
        if (!(range[b].second < all.second)) all.second = range[b].second;
    }
    return all;
}

// The distinct values, ascending (integers as their nearest doubles, which distinct ones may
// share).
template <class Values>
std::vector<double> distinct_values(const Values& present) {
    std::vector<double> values;
    values.reserve(present.size());
    for (const auto v : present) values.push_back(static_cast<double>(v));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The thresholds of the values (row order, no NaN; doubles, or the exact values of a kInteger
// column) and, through `selection`, their cells when the pivots were used (true; doubles only).
template <class Values>
bool ladder_thresholds(const Values& present, std::size_t n_node,
                       double min_samples, std::size_t sum_block, Arithmetic arithmetic,
                       LadderKind kind, PivotSelection& selection,
                       std::vector<double>& thresholds) {
    using T = typename Values::value_type;
    constexpr bool kDoubles = std::is_same_v<T, double>;  // integers select their ranks directly
    thresholds.clear();
    const std::size_t m = present.size();
    if (m == 0) return false;
    const auto [low, high] = value_range(present, selection.team);
    if (!(low < high)) return false;  // fewer than two distinct values
    const LadderPlan plan = ladder_plan(m, n_node, min_samples);
    bool pivoted = false;
    if (plan.fallback) {
        const double split = kind == LadderKind::kFrame
                                 ? median_fallback(present, high, sum_block, arithmetic)
                                 : numpy_median(present, sum_block, arithmetic);
        if (!std::isnan(split)) thresholds.push_back(split);
    } else if (kDoubles && m >= kPivotFrom) {
        if constexpr (kDoubles) thresholds = selection.thresholds(present, plan, arithmetic);
        pivoted = true;
    } else {
        WorkerVector<T> values(present.begin(), present.end());
        select_ranks(values, plan.ranks);
        thresholds = quantile_thresholds(plan, [&values](std::size_t r) { return values[r]; },
                                         arithmetic);
    }
    if (kind == LadderKind::kEveryValue && thresholds.size() == 1) {
        thresholds = distinct_values(present);
        return false;
    }
    return pivoted;
}


}  // namespace

std::vector<double> frame_ladder(std::vector<double>& values, std::size_t n_node,
                                 double min_samples, std::size_t sum_block,
                                 Arithmetic arithmetic) {
    PivotSelection selection;
    std::vector<double> thresholds;
    ladder_thresholds(values, n_node, min_samples, sum_block, arithmetic, LadderKind::kFrame,
                      selection, thresholds);
    return thresholds;
}

std::vector<double> frame_ladder(std::vector<std::int64_t>& values, std::size_t n_node,
                                 double min_samples, std::size_t sum_block) {
    PivotSelection selection;
    std::vector<double> thresholds;
    ladder_thresholds(values, n_node, min_samples, sum_block, Arithmetic::kInteger,
                      LadderKind::kFrame, selection, thresholds);
    return thresholds;
}

std::vector<double> recursive_ladder(std::vector<double>& values, std::size_t n_node,
                                     double min_samples, bool every_value,
                                     std::size_t sum_block, Arithmetic arithmetic) {
    PivotSelection selection;
    std::vector<double> thresholds;
    ladder_thresholds(values, n_node, min_samples, sum_block, arithmetic,
                      every_value ? LadderKind::kEveryValue : LadderKind::kMedian, selection,
                      thresholds);
    return thresholds;
}

double round_to_half(double x) {
    if (!std::isfinite(x) || x == 0.0) return x;
    const double magnitude = std::fabs(x);
    // 65504 is the largest float16; from halfway to the next power of two on, the infinity.
    if (magnitude >= 65520.0) return std::copysign(std::numeric_limits<double>::infinity(), x);
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude in [2^(exponent - 1), 2^exponent)
    // 11 significant bits, and the subnormals' step 2^-24 below 2^-14.
    const double step = std::ldexp(1.0, std::max(exponent, -13) - 11);
    return std::copysign(std::nearbyint(magnitude / step) * step, x);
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
    for (std::vector<std::uint16_t>* codes : {&ranked->x, &ranked->y}) {
        std::vector<std::size_t> rows(values.size(), 0);
        for (std::uint16_t& code : *codes) {
            if (code == kNoRank) continue;
            ++rows[code];
            code = rank_of[code];
        }
        for (const std::size_t n : rows) ranked->most_rows = std::max(ranked->most_rows, n);
    }
    values = std::move(sorted);
    return ranked;
}

namespace {

// ---------------------------------------------------------------- cuts

// The thresholds of a ranked column from the node's x rows per rank
// (`rank_count`; m rows with a value, n_node rows in all): the order
// statistics are the values of the ranks where the running count passes
// them. `rank_bucket` gets each rank's bucket, the number of thresholds below
// its value, and -1 after them for a missing value. False when the ladder
// has no points (its median or mean needs the values in row order).
template <class Count, class Buckets>
bool ranked_thresholds(const RankedColumn& ranked, const Count* rank_count, std::size_t m,
                       std::size_t n_node, double min_samples, LadderKind kind,
                       Arithmetic arithmetic, std::vector<double>& thresholds,
                       Buckets& rank_bucket) {
    const std::vector<double>& rank_value = ranked.values;
    const std::size_t n_ranks = rank_value.size();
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
        while (below + static_cast<std::size_t>(rank_count[r]) <= plan.ranks[k])
            below += static_cast<std::size_t>(rank_count[r++]);
        at_rank[k] = rank_value[r];
    }
    thresholds = quantile_thresholds(plan, [&](std::size_t rank) {
        const auto k = std::lower_bound(plan.ranks.begin(), plan.ranks.end(), rank) -
                       plan.ranks.begin();
        return at_rank[static_cast<std::size_t>(k)];
    }, arithmetic);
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
    return true;
}

// The thresholds of a continuous column over a node's values and the bucket
// of every x and y row: the number of thresholds below its value (v <= t_k
// for bucket <= k), -1 for NaN. When the ladder went through pivots the
// buckets come from a table per pivot cell. Every row's value (or rank) is
// read from the column once per node, into buffers in row order.
struct ContinuousCut {
    WorkerVector<double> values, y_values, present;
    WorkerVector<std::int64_t> exact;  // the x rows' values of an integer column
    PivotSelection selection;
    std::vector<std::size_t> bucket_base, inside_end;

    // The node's ranks in row order, when the column is ranked. With
    // `by_rank`, a cut through ranks leaves x_part and y_part empty and sets
    // `ranked`: a row's part is then rank_bucket[its rank].
    WorkerVector<std::uint16_t> rank_x, rank_y;
    const RankedColumn* ranked = nullptr;
    WorkerVector<std::uint32_t> rank_count;
    WorkerVector<std::int32_t> rank_bucket;  // per rank, then -1 for a missing value
    // The search's team, for the loops over a node's rows (null: none).
    Team* team = nullptr;

    std::vector<double> cut(const Column& col, Span<std::int64_t> rows_x,
                            Span<std::int64_t> rows_y, double min_samples, LadderKind kind,
                            WorkerVector<std::int32_t>& x_part, WorkerVector<std::int32_t>& y_part,
                            bool by_rank = false) {
        std::vector<double> thresholds;
        ranked = nullptr;
        const bool use_ranks =
            col.ranks && col.ranks->values.size() <= 4 * (rows_x.size + rows_y.size) + 4096;
        if (use_ranks) {
            gather(col.ranks->x.data(), rows_x, rank_x);
            gather(col.ranks->y.data(), rows_y, rank_y);
            if (ranked_cut(*col.ranks, rows_x.size, min_samples, kind, col.arithmetic, x_part,
                           y_part, thresholds, by_rank))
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
        selection.team = team;
        bool pivoted = false;
        if (col.arithmetic == Arithmetic::kInteger) {
            // The ladder of the exact values (an integer column misses none).
            gather(col.exact.data, rows_x, exact);
            ladder_thresholds(exact, rows_x.size, min_samples, col.sum_block, col.arithmetic, kind,
                              selection, thresholds);
        } else {
            // The x values without the missing ones: the values themselves when none is missing.
            count_present();
            const bool all_present = present_before.back() == rows_x.size;
            if (!all_present) {
                present.resize(present_before.back());
                each_row_block(team, rows_x.size, [&](std::size_t begin, std::size_t end) {
                    std::size_t k = present_before[begin / kRowBlock];
                    for (std::size_t i = begin; i < end; ++i)
                        if (!std::isnan(values[i])) present[k++] = values[i];
                });
            }
            pivoted = ladder_thresholds(all_present ? values : present, rows_x.size, min_samples,
                                        col.sum_block, col.arithmetic, kind, selection, thresholds);
        }
        if (thresholds.empty()) return thresholds;
        x_part.resize(rows_x.size);
        y_part.resize(rows_y.size);
        if (!pivoted) {
            const auto bucket = [&thresholds](double v) -> std::int32_t {
                if (std::isnan(v)) return -1;
                return static_cast<std::int32_t>(
                    count_below(thresholds.data(), thresholds.size(), v));
            };
            each_row(rows_x.size, team, [&](std::size_t i) { x_part[i] = bucket(values[i]); });
            each_row(rows_y.size, team, [&](std::size_t i) { y_part[i] = bucket(y_values[i]); });
            return thresholds;
        }
        bucket_table(thresholds);
        // The cell of the k-th value present is selection.cells[k].
        each_row_block(team, rows_x.size, [&](std::size_t begin, std::size_t end) {
            std::size_t k = present_before[begin / kRowBlock];
            for (std::size_t i = begin; i < end; ++i)
                x_part[i] = std::isnan(values[i]) ? -1 : bucket_of(selection.cells[k++], values[i], thresholds);
        });
        each_row(rows_y.size, team, [&](std::size_t i) {
            const double v = y_values[i];
            y_part[i] = std::isnan(v) ? -1 : bucket_of(selection.locator.cell(v), v, thresholds);
        });
        return thresholds;
    }

private:
    // Per block of kRowBlock x rows (as each_block cuts them), the x values present before it,
    // and last their number.
    std::vector<std::size_t> present_before;

    void count_present() {
        const std::size_t n = values.size(), blocks = (n + kRowBlock - 1) / kRowBlock;
        present_before.assign(blocks + 1, 0);
        each_row_block(team, n, [&](std::size_t begin, std::size_t end) {
            std::size_t count = 0;
            for (std::size_t i = begin; i < end; ++i) count += !std::isnan(values[i]);
            present_before[begin / kRowBlock + 1] = count;
        });
        for (std::size_t b = 0; b < blocks; ++b) present_before[b + 1] += present_before[b];
    }

    template <class T>
    void gather(const T* column, Span<std::int64_t> rows, WorkerVector<T>& out) const {
        out.resize(rows.size);
        each_row(rows.size, team, [&](std::size_t i) { out[i] = column[static_cast<std::size_t>(rows[i])]; });
    }

    // The cut from counts per rank (the node's ranks in rank_x and rank_y; see
    // ranked_thresholds). False when the ladder has no points.
    bool ranked_cut(const RankedColumn& ranked, std::size_t n_node, double min_samples,
                    LadderKind kind, Arithmetic arithmetic, WorkerVector<std::int32_t>& x_part,
                    WorkerVector<std::int32_t>& y_part, std::vector<double>& thresholds,
                    bool by_rank) {
        const std::size_t n_ranks = ranked.values.size();
        // The x rows per rank, the missing ones last.
        const WorkerVector<std::int64_t> per_rank = tally_row_blocks(team, rank_x.size(), n_ranks + 1, [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
                for (std::size_t i = begin; i < end; ++i) ++counts[rank_x[i] == kNoRank ? n_ranks : rank_x[i]];
            });
        rank_count.assign(per_rank.begin(), per_rank.end() - 1);
        const std::size_t m = rank_x.size() - static_cast<std::size_t>(per_rank[n_ranks]);
        if (!ranked_thresholds(ranked, rank_count.data(), m, n_node, min_samples, kind, arithmetic,
                               thresholds, rank_bucket))
            return false;
        if (thresholds.empty()) return true;
        if (by_rank) {
            this->ranked = &ranked;
            return true;
        }
        const auto bucket = [&](std::uint16_t rank) {
            return rank_bucket[rank == kNoRank ? n_ranks : rank];
        };
        x_part.resize(rank_x.size());
        y_part.resize(rank_y.size());
        each_row(rank_x.size(), team, [&](std::size_t i) { x_part[i] = bucket(rank_x[i]); });
        each_row(rank_y.size(), team, [&](std::size_t i) { y_part[i] = bucket(rank_y[i]); });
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

}  // namespace

namespace detail {

// ---------------------------------------------------------------- policy

SplitScore split_score(const Policy& policy, const SidePair& s) {
    if (s.n_left < policy.floor || s.n_right < policy.floor) return {};
    const bool left_ok = policy.enough_rows(s.n_left);
    const bool right_ok = policy.enough_rows(s.n_right);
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

namespace {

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

LadderKind ladder_kind(const Policy& policy) {
    switch (policy.family) {
        case Family::kFrame: return LadderKind::kFrame;
        case Family::kIssue: return LadderKind::kMedian;
        case Family::kExploratory: return LadderKind::kEveryValue;
    }
    return LadderKind::kFrame;
}

}  // namespace

// ---------------------------------------------------------------- search

// A lane's buffers, kept across the columns it searches, and its pages: its own (first, so that
// they outlive the buffers), or those of its lane in a strand of growths, or of a lane that an idle
// strand lent (`lent_by`, which takes them back once the buffers are freed).
struct Scratch {
    WorkPages own_pages;
    WorkPages* pages = &own_pages;
    SpareLanes* lent_by = nullptr;
    Team* team = nullptr;  // lent to the loops over the node's rows (null: none)
    ContinuousCut cut;
    std::vector<std::int32_t> code_part;  // per code: its part, or -1
    ColumnWork work;
    BinnedWork binned;
    KsWork ks;
};

void ScratchDeleter::operator()(Scratch* s) const {
    SpareLanes* const lent_by = s->lent_by;
    WorkPages* const pages = s->pages;
    delete s;
    if (lent_by != nullptr) lent_by->lend(pages);
}

ColumnWork& work_of(Scratch& w) { return w.work; }

BinnedWork& binned_of(Scratch& w) { return w.binned; }

KsWork& ks_of(Scratch& w) { return w.ks; }

void lend_team(Scratch& w, Team* team) {
    if (team != nullptr && team->size() < 2) team = nullptr;
    w.team = w.cut.team = w.ks.team = team;
}

Team* team_of(Scratch& w) { return w.team; }

WorkPages& pages_of(Scratch& w) { return *w.pages; }

Team& search_team() {
    Team* team = Team::current();
    assert(team != nullptr);
    return *team;
}

// A lane's buffers live for one search: kept beyond it, they would hold a node's rows per lane
// for the life of the process.
ScratchPtr take_scratch() { return ScratchPtr(new Scratch()); }

void give_scratch(ScratchPtr w) { w.reset(); }

std::vector<ScratchPtr> lane_scratch(std::size_t count, Team& team) {
    StrandPages* const strand = StrandPages::current();
    std::vector<ScratchPtr> lanes;
    lanes.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        ScratchPtr lane = take_scratch();
        if (strand != nullptr && k < kStrandLanes) {
            lane->pages = &strand->lanes[k];
        } else if (strand != nullptr) {
            // Beyond its strand's own lanes, a search takes those that idle strands lent, else
            // lanes whose pages go back when it ends.
            WorkPages* const lent = strand->spare != nullptr ? strand->spare->borrow() : nullptr;
            if (lent != nullptr) {
                lane->pages = lent;
                lane->lent_by = strand->spare;
            }
        }
        lend_team(*lane, &team);
        lanes.push_back(std::move(lane));
    }
    return lanes;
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

void check_sample_codes(Span<std::int32_t> x, Span<std::int32_t> y, std::size_t n_x, std::size_t n_y,
                        std::int32_t n_codes, std::int32_t lowest, const std::string& name) {
    check_length(x, n_x, name + "_x");
    check_length(y, n_y, name + "_y");
    check_codes(x, n_codes, lowest, name + "_x");
    check_codes(y, n_codes, lowest, name + "_y");
}

namespace {

// The kind of every code in codes[0 .. n) of a column with kinds, or -1 when
// the column has none or the codes are of several kinds.
std::int32_t common_kind(const Column& col, const std::int32_t* codes, std::size_t n) {
    if (col.kinds.empty() || n == 0) return -1;
    const std::int32_t kind = col.kinds[static_cast<std::size_t>(codes[0])];
    for (std::size_t i = 1; i < n; ++i)
        if (col.kinds[static_cast<std::size_t>(codes[i])] != kind) return -1;
    return kind;
}

// Ascending codes reordered for a node whose candidates are all of one kind:
// that kind's codes by their rank among its categories, then the others
// (codes of y rows only) as they were. Categories of different kinds do not
// compare, so such a node tries them in the order in which they compare
// among themselves.
void order_by_kind(const Column& col, std::int32_t kind, std::vector<std::int32_t>& part_code) {
    const auto of_kind = [&](std::int32_t code) {
        return col.kinds[static_cast<std::size_t>(code)] == kind;
    };
    const auto others = std::stable_partition(part_code.begin(), part_code.end(), of_kind);
    const auto rank = [&](std::int32_t code) { return col.kind_ranks[static_cast<std::size_t>(code)]; };
    std::sort(part_code.begin(), others, [&](std::int32_t a, std::int32_t b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
}

// The codes present in the x rows (then the y rows) in order of first appearance, into
// w.part_code (code_part marks them); in_x of them in the x rows, `missing` whether an x row has
// no code.
void codes_in_order(const Column& col, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y, Scratch& s,
                    std::size_t& in_x, bool& missing) {
    ColumnWork& w = s.work;
    for (std::size_t i = 0; i < rows_x.size; ++i) {
        const std::int32_t code = col.codes_x[static_cast<std::size_t>(rows_x[i])];
        if (code < 0) {
            missing = true;
        } else if (s.code_part[static_cast<std::size_t>(code)] < 0) {
            s.code_part[static_cast<std::size_t>(code)] = 0;
            w.part_code.push_back(code);
            ++in_x;
        }
    }
    for (std::size_t i = 0; i < rows_y.size; ++i) {
        const std::int32_t code = col.codes_y[static_cast<std::size_t>(rows_y[i])];
        if (code >= 0 && s.code_part[static_cast<std::size_t>(code)] < 0) {
            s.code_part[static_cast<std::size_t>(code)] = 0;
            w.part_code.push_back(code);
        }
    }
}

// The codes present in the x rows or the y rows, ascending, into w.part_code, from the rows per
// code counted in blocks on the team's threads; in_x of them in the x rows, `missing` whether an
// x row has no code; `x_codes` gets the x rows' codes, ascending.
void codes_ascending(const Column& col, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y, Scratch& s,
                     std::size_t& in_x, bool& missing, std::vector<std::int32_t>& x_codes) {
    const auto n_codes = static_cast<std::size_t>(col.n_codes);
    const auto tally = [&](Span<std::int32_t> codes, Span<std::int64_t> rows) {
        return tally_row_blocks(s.team, rows.size, n_codes + 1,
                          [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
                              for (std::size_t i = begin; i < end; ++i) {
                                  const std::int32_t code = codes[static_cast<std::size_t>(rows[i])];
                                  ++counts[code < 0 ? n_codes : static_cast<std::size_t>(code)];
                              }
                          });
    };
    const WorkerVector<std::int64_t> count_x = tally(col.codes_x, rows_x);
    const WorkerVector<std::int64_t> count_y = tally(col.codes_y, rows_y);
    missing = count_x[n_codes] > 0;
    for (std::size_t code = 0; code < n_codes; ++code) {
        if (count_x[code] > 0) x_codes.push_back(static_cast<std::int32_t>(code));
        if (count_x[code] > 0 || count_y[code] > 0) s.work.part_code.push_back(static_cast<std::int32_t>(code));
    }
    in_x = x_codes.size();
}

// Parts of a categorical column: the codes present in the x rows (then
// y rows) in order of first appearance, sorted for the frame trees (and
// ordered by kind, see order_by_kind); the rest part holds the missing codes.
// False when the column offers no candidate. The frame trees, which sort the
// codes, count them in blocks of rows where the codes are fewer than the rows.
bool categorical_parts(const Policy& policy, const Column& col, Span<std::int64_t> rows_x,
                       Span<std::int64_t> rows_y, Scratch& s) {
    ColumnWork& w = s.work;
    NodeParts& np = w.parts;
    s.code_part.assign(static_cast<std::size_t>(col.n_codes), -1);
    w.part_code.clear();
    std::size_t in_x = 0;
    bool missing = false;
    const bool frame = policy.family == Family::kFrame;
    std::vector<std::int32_t> x_codes;
    if (frame && static_cast<std::size_t>(col.n_codes) < rows_x.size)
        codes_ascending(col, rows_x, rows_y, s, in_x, missing, x_codes);
    else
        codes_in_order(col, rows_x, rows_y, s, in_x, missing);
    // The exploratory tree counts a missing value among the column's
    // values (it is never a candidate itself).
    const std::size_t values = in_x + (policy.family == Family::kExploratory && missing);
    if (in_x == 0 || values < 2) return false;
    if (frame) {
        const std::int32_t kind = x_codes.empty() ? common_kind(col, w.part_code.data(), in_x)
                                                  : common_kind(col, x_codes.data(), in_x);
        std::sort(w.part_code.begin(), w.part_code.end());
        if (kind >= 0) order_by_kind(col, kind, w.part_code);
    }
    np.parts = w.part_code.size();
    for (std::size_t p = 0; p < np.parts; ++p)
        s.code_part[static_cast<std::size_t>(w.part_code[p])] = static_cast<std::int32_t>(p);
    const auto part_of = [&](std::int32_t code) {
        return code < 0 ? static_cast<std::int32_t>(np.parts)
                        : s.code_part[static_cast<std::size_t>(code)];
    };
    np.x_part.resize(rows_x.size);
    each_row(rows_x.size, s.team, [&](std::size_t i) { np.x_part[i] = part_of(col.codes_x[static_cast<std::size_t>(rows_x[i])]); });
    np.y_part.resize(rows_y.size);
    each_row(rows_y.size, s.team, [&](std::size_t i) { np.y_part[i] = part_of(col.codes_y[static_cast<std::size_t>(rows_y[i])]); });
    return true;
}

}  // namespace

std::vector<std::size_t> Engine::eligible() const {
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < set->columns.size(); ++c)
        if (set->columns[c].kind != ColumnKind::kSkip && (left_out.empty() || !left_out[c]))
            columns.push_back(c);
    return columns;
}

std::size_t Engine::thread_budget(std::size_t threads) {
    // Every core allowed, busy or not: no thread of a search spins while it waits and the work is
    // taken in small pieces, so a thread that loses its core holds up no other.
    return threads == 0 ? available_cores() : threads;
}

std::size_t Engine::workers(std::size_t rows, std::size_t columns, std::size_t threads) {
    std::size_t workers = thread_budget(threads);
    workers = std::min(workers, std::max<std::size_t>(1, rows * columns / 65536));
    return std::max<std::size_t>(1, std::min(workers, columns));
}

std::size_t Engine::lanes(std::size_t rows, std::size_t columns) const {
    const std::size_t held = kLaneRowsHeld * (n_x + n_y) / std::max<std::size_t>(rows, 1);
    return std::max<std::size_t>(1, std::min({columns, rows * columns / kLaneCells, held}));
}

std::vector<std::size_t> Engine::lane_order(const std::vector<std::size_t>& columns, std::size_t lanes) const {
    std::vector<std::size_t> of_kind[2];  // positions of the categorical, then the continuous columns
    for (std::size_t k = 0; k < columns.size(); ++k)
        of_kind[set->columns[columns[k]].kind == ColumnKind::kCategorical ? 0 : 1].push_back(k);
    std::vector<std::size_t> order;
    std::size_t next[2] = {0, 0};
    for (std::size_t round = 0; order.size() < columns.size(); ++round)
        for (std::size_t lane = 0; lane < lanes && order.size() < columns.size(); ++lane) {
            std::size_t kind = round % 2;
            if (next[kind] == of_kind[kind].size()) kind = 1 - kind;
            order.push_back(of_kind[kind][next[kind]++]);
        }
    return order;
}

bool Engine::column_parts(std::size_t c, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                          Scratch& w, std::vector<double>& thresholds, bool by_rank) const {
    const Column& col = set->columns[c];
    thresholds.clear();
    NodeParts& np = w.work.parts;
    np.continuous = col.kind == ColumnKind::kContinuous;
    if (np.continuous) {
        thresholds = w.cut.cut(col, rows_x, rows_y, policy.min_samples, ladder_kind(policy),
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
        if (!categorical_parts(policy, col, rows_x, rows_y, w)) return false;
    }
    np.count(w.team);
    return true;
}

void Engine::collect(std::size_t c, const std::vector<double>& thresholds, const ColumnWork& w,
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

BestSplit Engine::search(const NodeScorer& scorer, bool exact, const NodeSearch& node,
                         bool also_exact) const {
    const bool also = scorer.scores_also();
    const std::vector<std::size_t> columns = eligible();
    std::vector<std::vector<Scored>> found(columns.size()), also_found;
    if (also) also_found.resize(columns.size());
    const Span<std::int64_t> rows_x = node.rows_x, rows_y = node.rows_y;
    const std::size_t n_rows = rows_x.size + rows_y.size;
    std::vector<ScratchPtr> lanes = lane_scratch(this->lanes(n_rows, columns.size()), search_team());
    const std::vector<std::size_t> order = lane_order(columns, lanes.size());
    run_lanes(search_team(), lanes, columns.size(), [&](std::size_t item, Scratch& w) {
        // The candidates of one column at the node, with their split scores.
        const std::size_t k = order[item];
        std::vector<Scored>& out = found[k];
        out.clear();
        if (also) also_found[k].clear();
        std::vector<double> thresholds;
        const ColumnOutcome counted = scorer.from_counts(columns[k], w, thresholds);
        if (counted == ColumnOutcome::kNone) return;
        if (counted == ColumnOutcome::kFromRows) {
            if (!column_parts(columns[k], rows_x, rows_y, w, thresholds, scorer.parts_by_rank()))
                return;
            const NodeParts& np = w.work.parts;
            scorer.sides(np, rows_x, rows_y, side_floor(), multiway(np), w.work.sides,
                         &w.work.also_sides, w);
        }
        collect(columns[k], thresholds, w.work, out, also ? &also_found[k] : nullptr);
    });
    lanes.clear();
    if (also) *node.other_measure = reduce(also_found, also_exact);
    return reduce(found, exact);
}

ColumnOutcome Engine::parts_from_counts(std::size_t c, const std::int64_t* count_x,
                                        const std::int64_t* count_y, std::size_t n_node_x,
                                        Scratch& w, std::vector<double>& thresholds) const {
    const Column& col = set->columns[c];
    ColumnWork& work = w.work;
    NodeParts& np = work.parts;
    std::vector<std::int32_t>& index_part = work.index_part;
    np.x_part.clear();
    np.y_part.clear();
    np.by_rank = false;
    thresholds.clear();
    if (col.kind == ColumnKind::kContinuous) {
        const std::size_t n_ranks = col.ranks->values.size();
        std::size_t m = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) m += static_cast<std::size_t>(count_x[r]);
        if (!ranked_thresholds(*col.ranks, count_x, m, n_node_x, policy.min_samples,
                               ladder_kind(policy), col.arithmetic, thresholds, index_part))
            return ColumnOutcome::kFromRows;
        if (thresholds.empty()) return ColumnOutcome::kNone;
        np.continuous = true;
        np.parts = thresholds.size() + 1;
        np.x_count.assign(np.parts, 0);
        for (std::size_t r = 0; r < n_ranks; ++r)
            np.x_count[static_cast<std::size_t>(index_part[r])] += count_x[r];
        return ColumnOutcome::kScored;
    }
    // A categorical column's parts as categorical_parts makes them for the frame trees: the
    // codes present in the node, ascending (or ordered by kind, see order_by_kind); the rest
    // part holds the missing code.
    if (policy.family != Family::kFrame) return ColumnOutcome::kFromRows;
    const auto n_codes = static_cast<std::size_t>(col.n_codes);
    std::size_t in_x = 0;
    for (std::size_t code = 0; code < n_codes; ++code) in_x += count_x[code] > 0;
    if (in_x < 2) return ColumnOutcome::kNone;
    np.continuous = false;
    work.part_code.clear();
    index_part.assign(n_codes + 1, -1);
    for (std::size_t code = 0; code < n_codes; ++code) {
        if (count_x[code] == 0 && count_y[code] == 0) continue;
        index_part[code] = static_cast<std::int32_t>(work.part_code.size());
        work.part_code.push_back(static_cast<std::int32_t>(code));
    }
    if (!col.kinds.empty()) {
        std::vector<std::int32_t> candidates;
        for (std::int32_t code : work.part_code)
            if (count_x[static_cast<std::size_t>(code)] > 0) candidates.push_back(code);
        const std::int32_t kind = common_kind(col, candidates.data(), candidates.size());
        if (kind >= 0) {
            order_by_kind(col, kind, work.part_code);
            for (std::size_t p = 0; p < work.part_code.size(); ++p)
                index_part[static_cast<std::size_t>(work.part_code[p])] = static_cast<std::int32_t>(p);
        }
    }
    np.parts = work.part_code.size();
    index_part[n_codes] = static_cast<std::int32_t>(np.parts);
    np.x_count.assign(np.parts + 1, 0);
    for (std::size_t code = 0; code <= n_codes; ++code)
        if (index_part[code] >= 0) np.x_count[static_cast<std::size_t>(index_part[code])] += count_x[code];
    return ColumnOutcome::kScored;
}

BestSplit Engine::reduce(const std::vector<std::vector<Scored>>& found, bool exact) const {
    // Reduced in column order, so any number of threads gives one answer.
    // A candidate whose error is unbounded is never the reference of the band, but always
    // in it: only its library value says where it stands.
    BestSplit result;
    const Scored* best = nullptr;
    const Scored* unbounded = nullptr;
    for (const auto& list : found)
        for (const Scored& s : list) {
            if (s.score.none) continue;
            if (s.score.err != 0.0) exact = false;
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

}  // namespace detail


namespace {

// Whether the scorer compares two samples (the drift trees, which have y rows of their own).
bool two_samples(const ScorerSpec& scorer) {
    return std::holds_alternative<BinnedOperands>(scorer) ||
           std::holds_alternative<ConceptOperands>(scorer) ||
           std::holds_alternative<DriftKsOperands>(scorer);
}

// The y rows of a tree with this scorer: only the drift trees have their own.
std::size_t disjoint_rows(const ScorerSpec& scorer, std::size_t n_y) {
    if (!two_samples(scorer) && n_y != 0)
        throw std::invalid_argument("only a drift tree has y rows of its own");
    return n_y;
}

// An integer column's exact values, one per x row, each held by its double in x; no ranks.
void check_exact_integers(const Column& col, const std::string& name) {
    check_length(col.exact, col.x.size, name + " exact");
    if (col.ranks)
        throw std::invalid_argument(name + " holds integers, whose doubles cannot rank them");
    for (std::size_t i = 0; i < col.exact.size; ++i)
        if (static_cast<double>(col.exact[i]) != col.x[i])
            throw std::invalid_argument(name + " holds the integer " + std::to_string(col.exact[i]) +
                                        " at position " + std::to_string(i) +
                                        ", whose nearest double is not its x value");
}

}  // namespace

ColumnSet::ColumnSet(std::size_t rows_x, std::size_t rows_y, std::vector<Column> cols)
    : n_x(rows_x), n_y(rows_y), columns(std::move(cols)),
      // Two node tables of x and y counts per column in use at once (a node's and its child's).
      buffers(std::make_unique<CountBuffers>(4 * columns.size())) {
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
            if (col.arithmetic == Arithmetic::kInteger) check_exact_integers(col, name);
        } else if (col.kind == ColumnKind::kCategorical) {
            if (col.n_codes < 0)
                throw std::invalid_argument(name + " has a negative number of codes");
            check_length(col.codes_x, n_x, name + " x");
            check_length(col.codes_y, n_y, name + " y");
            check_codes(col.codes_x, col.n_codes, -1, name + " x");
            check_codes(col.codes_y, col.n_codes, -1, name + " y");
            if (!col.kinds.empty() || !col.kind_ranks.empty()) {
                check_length(col.kinds, static_cast<std::size_t>(col.n_codes), name + " kinds");
                check_length(col.kind_ranks, static_cast<std::size_t>(col.n_codes), name + " kind_ranks");
                check_codes(col.kinds, std::numeric_limits<std::int32_t>::max(), 0, name + " kinds");
                check_codes(col.kind_ranks, col.n_codes, 0, name + " kind_ranks");
            }
        }
    }
}

ColumnSet::~ColumnSet() = default;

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
    const bool disjoint = two_samples(scorer);
    std::visit([&](const auto& op) { check_operands(op, n_x, n_y, policy); }, scorer);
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

namespace {

// Checks that the tables count the rows of the node with the tree's columns and bins.
void check_tables(const Engine& engine, const NodeCounts& counts, Span<std::int64_t> rows_x,
                  Span<std::int64_t> rows_y) {
    const auto* op = std::get_if<BinnedOperands>(&engine.spec);
    if (op == nullptr || engine.policy.family != Family::kFrame)
        throw std::invalid_argument("only the binned drift search of a frame tree reads node tables");
    if (counts.set != engine.set || counts.bins_x != op->bins_x.data ||
        counts.bins_y != op->bins_y.data || counts.n_bins != op->n_bins)
        throw std::invalid_argument("the node tables count the columns or bins of another tree");
    if (counts.n_x != rows_x.size || counts.n_y != rows_y.size ||
        counts.print_x != row_print(rows_x) || counts.print_y != row_print(rows_y))
        throw std::invalid_argument("the node tables count other rows than the node's");
}

}  // namespace

BestSplit TreeWorkspace::best_split(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                    std::size_t threads, BestSplit* other_measure,
                                    const NodeTables* tables) const {
    if (other_measure != nullptr &&
        (!std::holds_alternative<BinnedOperands>(impl_->spec) || impl_->policy.family != Family::kFrame))
        throw std::invalid_argument("only the binned drift search of a frame tree scores the other measure");
    check_rows(rows_x, impl_->n_x, "rows_x");
    if (!impl_->disjoint && rows_y.size != 0)
        throw std::invalid_argument("'rows_y' must be empty: the tree has one sample");
    check_rows(rows_y, impl_->n_y, "rows_y");
    const Engine& engine = *impl_;
    std::unique_lock<std::mutex> lock;
    NodeSearch node{rows_x, rows_y, threads, other_measure, nullptr};
    if (tables != nullptr) {
        NodeCounts& counts = tables->counts();
        lock = std::unique_lock<std::mutex>(counts.mutex);
        check_tables(engine, counts, rows_x, rows_y);
        node.counts = &counts;
    }
    // The search's threads: every loop of the search and of its scorers runs on them.
    Team team(Engine::thread_budget(threads));
    return std::visit([&](const auto& op) { return find_split(engine, op, node); }, engine.spec);
}

std::unique_ptr<NodeTables> TreeWorkspace::node_tables(Span<std::int64_t> rows_x,
                                                       Span<std::int64_t> rows_y,
                                                       std::size_t threads) const {
    check_rows(rows_x, impl_->n_x, "rows_x");
    check_rows(rows_y, impl_->n_y, "rows_y");
    const auto* op = std::get_if<BinnedOperands>(&impl_->spec);
    if (op == nullptr) return nullptr;
    // Threads of their own, as a search's: those of a team of growths side by side are its strands.
    Team team(Engine::thread_budget(threads));
    std::unique_ptr<NodeCounts> counts = binned_counts(*impl_, *op, rows_x, rows_y, threads);
    if (!counts) return nullptr;
    return std::make_unique<NodeTables>(std::move(counts));
}

void TreeWorkspace::child_tables(NodeTables& tables, Span<std::int64_t> rows_x,
                                 Span<std::int64_t> rows_y, Span<std::int64_t> child_x,
                                 Span<std::int64_t> child_y, std::size_t threads) const {
    check_rows(rows_x, impl_->n_x, "rows_x");
    check_rows(rows_y, impl_->n_y, "rows_y");
    check_rows(child_x, impl_->n_x, "child_x");
    check_rows(child_y, impl_->n_y, "child_y");
    NodeCounts& counts = tables.counts();
    const std::lock_guard<std::mutex> lock(counts.mutex);
    check_tables(*impl_, counts, rows_x, rows_y);
    Team team(Engine::thread_budget(threads));
    binned_child_counts(counts, rows_x, rows_y, child_x, child_y, threads);
}

NodeTables::NodeTables(std::unique_ptr<NodeCounts> counts) : counts_(std::move(counts)) {
    if (!counts_) throw std::invalid_argument("node tables need their counts");
}

NodeTables::~NodeTables() = default;

std::unique_ptr<NodeTables> NodeTables::copy() const {
    const std::lock_guard<std::mutex> lock(counts_->mutex);
    return std::make_unique<NodeTables>(copy_counts(*counts_));
}

void side_rows(Span<std::int64_t> rows, const WorkerVector<std::uint8_t>& side, std::int64_t* left,
               std::int64_t* right) {
    for (std::size_t i = 0; i < rows.size; ++i) {
        if (side[i] == 0) *left++ = rows[i];
        else if (side[i] == 1) *right++ = rows[i];
    }
}

SideBins TreeWorkspace::node_bins(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
    const Impl& ws = *impl_;
    const auto* binned = std::get_if<BinnedOperands>(&ws.spec);
    if (binned == nullptr) throw std::invalid_argument("only a binned drift tree counts its bins");
    check_rows(rows_x, ws.n_x, "rows_x");
    check_rows(rows_y, ws.n_y, "rows_y");
    const std::size_t places = static_cast<std::size_t>(binned->n_bins) + 2;
    std::vector<std::int64_t> count[2];
    std::vector<std::int32_t> first[2];
    const Span<std::int64_t> rows[2] = {rows_x, rows_y};
    const Span<std::int32_t> row_bins[2] = {binned->bins_x, binned->bins_y};
    for (int s = 0; s < 2; ++s) {
        count[s].assign(places, 0);
        first[s].assign(places, kNoRow);
        for (std::size_t i = 0; i < rows[s].size; ++i) {
            const auto row = static_cast<std::size_t>(rows[s][i]);
            const auto place = static_cast<std::size_t>(row_bins[s][row] + 2);
            if (count[s][place]++ == 0) first[s][place] = static_cast<std::int32_t>(row);
        }
    }
    const std::int64_t* counts[2] = {count[0].data(), count[1].data()};
    const std::int32_t* firsts[2] = {binned->categorical ? first[0].data() : nullptr,
                                     binned->categorical ? first[1].data() : nullptr};
    return side_bins(*binned, counts, firsts);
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
                          WorkerVector<std::uint8_t>& row_side, std::size_t& n_left,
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
    for (int k = 0; k < 2; ++k) {
        const std::int64_t* counts[2] = {tally[0][k].count.data(), tally[1][k].count.data()};
        const std::int32_t* first[2] = {ordered ? tally[0][k].first.data() : nullptr,
                                        ordered ? tally[1][k].first.data() : nullptr};
        (k == 0 ? out.left_bins : out.right_bins) = side_bins(*binned, counts, first);
    }
    return out;
}

}  // namespace vaxo::tree

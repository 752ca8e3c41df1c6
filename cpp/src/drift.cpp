// Drift between a base and a comparison sample: Kolmogorov-Smirnov, breakpoints, column summaries.
#include "vaxo/drift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "vaxo/binning.hpp"  // pairwise_accumulate
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An unsigned key whose order is the numeric order of non-NaN doubles; -0.0
// and 0.0, which compare equal, get one key.
inline std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ULL);
}

inline double key_value(std::uint64_t key) {
    const std::uint64_t bits = (key >> 63) ? (key & 0x7FFFFFFFFFFFFFFFULL) : ~key;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Sorts keys in place with a least-significant-digit radix sort of 11-bit
// digits; a digit that all keys share costs no pass. `scratch` is resized
// and used as the second buffer.
void sort_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
    const std::size_t n = keys.size();
    if (n < 256) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr int kBits = 11;
    constexpr int kPasses = 6;  // 66 bits cover the 64 of a key
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<std::array<std::size_t, kBuckets>> tallies(kPasses);
    for (auto& tally : tallies) tally.fill(0);
    for (const std::uint64_t key : keys)
        for (int p = 0; p < kPasses; ++p) ++tallies[p][(key >> (p * kBits)) & (kBuckets - 1)];
    scratch.resize(n);
    std::uint64_t* from = keys.data();
    std::uint64_t* to = scratch.data();
    for (int p = 0; p < kPasses; ++p) {
        auto& tally = tallies[p];
        const int shift = p * kBits;
        if (tally[(from[0] >> shift) & (kBuckets - 1)] == n) continue;
        std::size_t offset = 0;
        for (std::size_t& count : tally) {
            const std::size_t here = count;
            count = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = from[i];
            to[tally[(key >> shift) & (kBuckets - 1)]++] = key;
        }
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(from, from + n, keys.data());
}

// The non-NaN values of x: how many, their smallest and largest (NaN when
// there is none), and whether a NaN or an infinite value was met.
struct Extent {
    std::size_t valid = 0;
    bool has_nan = false;
    bool all_finite = true;
    double low = kNaN, high = kNaN;
};

Extent extent_of(const double* x, std::size_t n) {
    Extent out;
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
            out.has_nan = true;
            continue;
        }
        ++out.valid;
        low = std::min(low, v);
        high = std::max(high, v);
        out.all_finite = out.all_finite && std::isfinite(v);
    }
    if (out.valid > 0) {
        out.low = low;
        out.high = high;
    }
    return out;
}

// The two-sided Kolmogorov-Smirnov distance, fed the step heights of the two
// empirical distribution functions at each distinct value in ascending
// order. The differences are those ks_2samp takes: count / size of each
// sample, subtracted.
class KsDistance {
public:
    KsDistance(std::size_t n1, std::size_t n2)
        : n1_(static_cast<double>(n1)), n2_(static_cast<double>(n2)) {}

    void step(std::size_t below_a, std::size_t below_b) {
        const double diff =
            static_cast<double>(below_a) / n1_ - static_cast<double>(below_b) / n2_;
        max_ = std::max(max_, diff);
        min_ = std::min(min_, diff);
    }

    // SciPy: minS = clip(-min, 0, 1); the statistic is minS when it exceeds maxS.
    double statistic() const {
        const double min_s = std::min(std::max(-min_, 0.0), 1.0);
        return min_s > max_ ? min_s : max_;
    }

private:
    double n1_, n2_;
    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
};

// The keys of the values of x, sorted.
std::vector<std::uint64_t> sorted_keys(const double* x, std::size_t n,
                                       std::vector<std::uint64_t>& scratch) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(x[i]);
    sort_keys(keys, scratch);
    return keys;
}

// Walks the distinct values of two sorted key arrays that hold the values of
// one value interval, the samples having start_a and start_b values below it.
void walk_sorted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                 std::size_t start_a, std::size_t start_b, KsDistance& distance) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const std::uint64_t v =
            (j == b.size() || (i < a.size() && a[i] <= b[j])) ? a[i] : b[j];
        while (i < a.size() && a[i] == v) ++i;
        while (j < b.size() && b[j] == v) ++j;
        distance.step(start_a + i, start_b + j);
    }
}

// The Kolmogorov-Smirnov distance of two samples without NaN, neither empty,
// whose values lie in [low, high]. The values are tallied in buckets of equal
// width; the differences at bucket ends are exact, and only the buckets within
// which a difference could come near the largest one (or the smallest) and
// that hold more than one value are sorted and walked value by value. Comparisons are made on the exact
// differences i * nb - j * na, with a margin wider than the rounding of
// i / na - j / nb, so no value that decides the statistic is skipped.
double ks_distance(const double* a, std::size_t na, const double* b, std::size_t nb, double low,
                   double high) {
    KsDistance distance(na, nb);
    const double range = high - low;
    std::vector<std::uint64_t> scratch;
    if (!std::isfinite(range)) {  // infinite values: sort everything
        walk_sorted(sorted_keys(a, na, scratch), sorted_keys(b, nb, scratch), 0, 0, distance);
        return distance.statistic();
    }
    const std::size_t n_buckets =
        std::clamp<std::size_t>((na + nb) / 16, std::size_t{1}, std::size_t{1} << 14);
    const double scale = range > 0.0 ? static_cast<double>(n_buckets) / range : 0.0;
    auto bucket = [low, scale, n_buckets](double v) {
        return std::min(static_cast<std::size_t>((v - low) * scale), n_buckets - 1);
    };
    // Per bucket: the values of each sample, and whether they are not all one value.
    std::vector<std::size_t> tally_a(n_buckets, 0), tally_b(n_buckets, 0);
    std::vector<double> seen(n_buckets, kNaN);
    std::vector<char> mixed(n_buckets, 0);
    auto tally = [&](const double* x, std::size_t n, std::vector<std::size_t>& counts) {
        for (std::size_t i = 0; i < n; ++i) {
            const double v = x[i];
            const std::size_t k = bucket(v);
            ++counts[k];
            if (std::isnan(seen[k]))
                seen[k] = v;
            else if (v != seen[k])
                mixed[k] = 1;
        }
    };
    tally(a, na, tally_a);
    tally(b, nb, tally_b);

    using Wide = __int128;
    auto exact = [na, nb](std::size_t i, std::size_t j) {
        return static_cast<Wide>(i) * static_cast<Wide>(nb) -
               static_cast<Wide>(j) * static_cast<Wide>(na);
    };
    std::vector<std::size_t> start_a(n_buckets), start_b(n_buckets);
    Wide e_max = 0, e_min = 0;
    bool first = true;
    std::size_t below_a = 0, below_b = 0;
    for (std::size_t k = 0; k < n_buckets; ++k) {
        start_a[k] = below_a;
        start_b[k] = below_b;
        below_a += tally_a[k];
        below_b += tally_b[k];
        if (tally_a[k] + tally_b[k] == 0) continue;
        distance.step(below_a, below_b);  // at the bucket's largest value
        const Wide e = exact(below_a, below_b);
        e_max = first ? e : std::max(e_max, e);
        e_min = first ? e : std::min(e_min, e);
        first = false;
    }
    // |fl(i / na - j / nb) - (i / na - j / nb)| < 2 ** -51; in units of 1 / (na * nb):
    const Wide margin = static_cast<Wide>(std::ldexp(static_cast<double>(na) *
                                                         static_cast<double>(nb), -50)) + 1;
    std::vector<char> wanted(n_buckets, 0);
    bool any = false;
    for (std::size_t k = 0; k < n_buckets; ++k) {
        const bool high_side =
            tally_a[k] > 0 && exact(start_a[k] + tally_a[k], start_b[k]) >= e_max - margin;
        const bool low_side =
            tally_b[k] > 0 && exact(start_a[k], start_b[k] + tally_b[k]) <= e_min + margin;
        // A bucket of one value has no point but its end, which is counted already.
        wanted[k] = mixed[k] && (high_side || low_side);
        any = any || wanted[k];
    }
    if (!any) return distance.statistic();
    auto gathered = [&](const double* x, std::size_t n) {
        std::vector<std::uint64_t> keys;
        for (std::size_t i = 0; i < n; ++i)
            if (wanted[bucket(x[i])]) keys.push_back(order_key(x[i]));
        sort_keys(keys, scratch);
        return keys;
    };
    const std::vector<std::uint64_t> ga = gathered(a, na);
    const std::vector<std::uint64_t> gb = gathered(b, nb);
    // The gathered values are in bucket order: walk each wanted bucket's share.
    std::size_t ia = 0, ib = 0;
    std::vector<std::uint64_t> part_a, part_b;
    for (std::size_t k = 0; k < n_buckets; ++k) {
        if (!wanted[k]) continue;
        part_a.assign(ga.begin() + static_cast<std::ptrdiff_t>(ia),
                      ga.begin() + static_cast<std::ptrdiff_t>(ia + tally_a[k]));
        part_b.assign(gb.begin() + static_cast<std::ptrdiff_t>(ib),
                      gb.begin() + static_cast<std::ptrdiff_t>(ib + tally_b[k]));
        ia += tally_a[k];
        ib += tally_b[k];
        walk_sorted(part_a, part_b, start_a[k], start_b[k], distance);
    }
    return distance.statistic();
}

// Sum over positions [0, n) of term(i), as np.sum of a contiguous array
// (see pairwise_sum): pairwise within runs of `block`, the runs in order.
template <class Term>
double blocked_sum(std::size_t n, std::size_t block, const Term& term) {
    if (block == 0) block = n;
    double total = 0.0;
    for (std::size_t begin = 0; begin < n; begin += block)
        total += pairwise_accumulate(begin, std::min(block, n - begin), term);
    return total;
}

// Population standard deviation of a and b joined, as pandas' Series.std(ddof=0)
// computes it: NaN counts as 0 in both sums and not in the count.
double joined_std(const DriftColumn& c, std::size_t valid, std::size_t block) {
    if (valid == 0) return kNaN;
    const std::size_t n = c.na + c.nb;
    auto value = [&c](std::size_t i) { return i < c.na ? c.a[i] : c.b[i - c.na]; };
    const double count = static_cast<double>(valid);
    const double avg = blocked_sum(n, block, [&](std::size_t i) {
                           const double v = value(i);
                           return std::isnan(v) ? 0.0 : v;
                       }) /
                       count;
    const double squares = blocked_sum(n, block, [&](std::size_t i) {
        const double v = value(i);
        if (std::isnan(v)) return 0.0;
        const double d = avg - v;
        return d * d;
    });
    return std::sqrt(squares / count);
}

// np.histogram(x, edges)[0] of finite or NaN values within [edges[0],
// edges[last]]: bin j holds edges[j] <= v < edges[j + 1], the last bin is
// closed, NaN counts nowhere. The edges are nearly even, so each value's bin
// is guessed from the even spacing and corrected against the edges.
std::vector<std::int64_t> bin_counts(const double* x, std::size_t n,
                                     const std::vector<double>& edges) {
    const std::size_t bins = edges.size() - 1;
    std::vector<std::int64_t> counts(bins, 0);
    const double low = edges.front();
    const double range = edges.back() - low;
    const double scale = range > 0.0 ? static_cast<double>(bins) / range : 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v) || v < low || v > edges.back()) continue;
        std::size_t j = std::min(static_cast<std::size_t>((v - low) * scale), bins - 1);
        while (j > 0 && v < edges[j]) --j;
        while (j + 1 < bins && v >= edges[j + 1]) ++j;
        ++counts[j];
    }
    return counts;
}

void summarize_continuous(const DriftColumn& c, std::size_t n_samples, std::size_t block,
                          std::size_t max_bins, DriftSummary& out) {
    const Extent a = extent_of(c.a, c.na);
    const Extent b = extent_of(c.b, c.nb);
    out.valid_a = a.valid;
    out.valid_b = b.valid;
    if (a.valid == 0 || b.valid == 0 || !a.all_finite || !b.all_finite) return;
    out.binned = true;
    const double low = std::min(a.low, b.low);
    const double high = std::max(a.high, b.high);
    out.std = joined_std(c, a.valid + b.valid, block);
    Breakpoints breakpoints = drift_breakpoints(out.std, low, high, n_samples, max_bins);
    out.capped = breakpoints.capped;
    out.counts_a = bin_counts(c.a, c.na, breakpoints.edges);
    out.counts_b = bin_counts(c.b, c.nb, breakpoints.edges);
    out.edges = std::move(breakpoints.edges);
    out.ks = (a.has_nan || b.has_nan) ? kNaN : ks_distance(c.a, c.na, c.b, c.nb, low, high);
}

// Codes of numbers in order of first appearance; -0.0 and 0.0 are one number.
// A linear-probing table, for the few categories of a column.
class CodeTable {
public:
    CodeTable() : slots_(64, kEmpty) {}

    // The code of v (not NaN), made when v is new.
    std::size_t code(double v) {
        v += 0.0;  // -0.0 becomes 0.0
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::size_t slot = home(bits);
        while (slots_[slot] != kEmpty) {
            if (values_[slots_[slot]] == v) return slots_[slot];
            slot = (slot + 1) & (slots_.size() - 1);
        }
        slots_[slot] = values_.size();
        values_.push_back(v);
        if (values_.size() * 2 > slots_.size()) grow();
        return values_.size() - 1;
    }

    // The numbers, by code.
    const std::vector<double>& values() const { return values_; }

private:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();

    std::size_t home(std::uint64_t bits) const {
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 32) &
               (slots_.size() - 1);
    }

    void grow() {
        slots_.assign(slots_.size() * 2, kEmpty);
        for (std::size_t code = 0; code < values_.size(); ++code) {
            std::uint64_t bits;
            std::memcpy(&bits, &values_[code], sizeof bits);
            std::size_t slot = home(bits);
            while (slots_[slot] != kEmpty) slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = code;
        }
    }

    std::vector<std::size_t> slots_;
    std::vector<double> values_;
};

// Adds the values of x to the counts of their codes; false when a NaN was met.
bool count_codes(const double* x, std::size_t n, CodeTable& table,
                 std::vector<std::int64_t>& counts) {
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) {
            has_nan = true;
            continue;
        }
        const std::size_t code = table.code(x[i]);
        if (code == counts.size()) counts.push_back(0);
        ++counts[code];
    }
    return has_nan;
}

void summarize_categorical(const DriftColumn& c, DriftSummary& out) {
    // The base sample's categories come first, then those met only in the comparison sample.
    CodeTable table;
    bool has_nan = count_codes(c.a, c.na, table, out.counts_a);
    out.counts_b.assign(out.counts_a.size(), 0);
    has_nan = count_codes(c.b, c.nb, table, out.counts_b) || has_nan;
    out.counts_a.resize(out.counts_b.size(), 0);
    out.valid_a = static_cast<std::size_t>(
        std::accumulate(out.counts_a.begin(), out.counts_a.end(), std::int64_t{0}));
    out.valid_b = static_cast<std::size_t>(
        std::accumulate(out.counts_b.begin(), out.counts_b.end(), std::int64_t{0}));
    if (has_nan || out.valid_a == 0 || out.valid_b == 0) {
        out.ks = kNaN;
        return;
    }
    // The categories in ascending order of value: the steps of both distribution functions.
    const std::vector<double>& values = table.values();
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&values](std::size_t x, std::size_t y) { return values[x] < values[y]; });
    KsDistance distance(out.valid_a, out.valid_b);
    std::size_t below_a = 0, below_b = 0;
    for (const std::size_t code : order) {
        below_a += static_cast<std::size_t>(out.counts_a[code]);
        below_b += static_cast<std::size_t>(out.counts_b[code]);
        distance.step(below_a, below_b);
    }
    out.ks = distance.statistic();
}

}  // namespace

double ks_statistic(const double* a, std::size_t na, const double* b, std::size_t nb) {
    const Extent ea = extent_of(a, na);
    const Extent eb = extent_of(b, nb);
    if (ea.has_nan || eb.has_nan || ea.valid == 0 || eb.valid == 0) return kNaN;
    return ks_distance(a, na, b, nb, std::min(ea.low, eb.low), std::max(ea.high, eb.high));
}

Breakpoints drift_breakpoints(double std, double low, double high, std::size_t n_samples,
                              std::size_t max_bins) {
    if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(std))
        throw std::invalid_argument("drift breakpoints need finite values, got std " +
                                    std::to_string(std) + ", low " + std::to_string(low) +
                                    " and high " + std::to_string(high));
    if (high < low)
        throw std::invalid_argument("drift breakpoints need low <= high, got low " +
                                    std::to_string(low) + " and high " + std::to_string(high));
    if (max_bins < 1) throw std::invalid_argument("drift breakpoints need max_bins >= 1");
    Breakpoints out{{low, high}, false};
    if (low == high) return out;
    const double width = 3.49 * std / std::pow(static_cast<double>(n_samples), 0.3333333333333333);
    double count = (high - low) / width;
    if (count > static_cast<double>(max_bins)) {
        count = static_cast<double>(max_bins);
        out.capped = true;
    }
    if (!(count > 0.0) || !std::isfinite(count)) return out;
    // np.arange(count + 1) has ceil(count + 1) levels i, each divided by the
    // count and multiplied by 100; scale_range then shifts them by their
    // minimum, multiplies them by (high - low) / their maximum and adds low.
    const auto levels = static_cast<std::size_t>(std::ceil(count + 1.0));
    std::vector<double> grid(levels);
    for (std::size_t i = 0; i < levels; ++i) grid[i] = static_cast<double>(i) / count * 100.0;
    const double shift = -*std::min_element(grid.begin(), grid.end());
    for (double& g : grid) g += shift;
    const double factor = (high - low) / *std::max_element(grid.begin(), grid.end());
    for (double& g : grid) g = g * factor + low;
    grid.back() = high;
    out.edges = std::move(grid);
    return out;
}

std::vector<DriftSummary> summarize_drift(const std::vector<DriftColumn>& columns,
                                          std::size_t n_samples, std::size_t block,
                                          std::size_t max_bins) {
    std::vector<DriftSummary> out(columns.size());
    for_each_dynamic(columns.size(), available_cores(), [&](std::size_t k) {
        if (columns[k].categorical)
            summarize_categorical(columns[k], out[k]);
        else
            summarize_continuous(columns[k], n_samples, block, max_bins, out[k]);
    });
    return out;
}

}  // namespace vaxo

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

// The whole part of x (>= 0, below 2 ** 63) as an index; the signed conversion
// is one instruction, the unsigned one a branch.
inline std::size_t whole(double x) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(x));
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

// The non-NaN values of a sample: how many, their smallest and largest (+inf
// and -inf when there is none), and whether a NaN or an infinite value was met.
struct Extent {
    std::size_t valid = 0;
    bool has_nan = false;
    bool all_finite = true;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

// Written without branches, so that the compiler can vectorise it: NaN fails
// every comparison and so changes neither bound.
Extent extent_of(const double* x, std::size_t n) {
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t valid = 0, infinite = 0;
    double low = inf, high = -inf;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        valid += static_cast<std::size_t>(v == v);
        infinite += static_cast<std::size_t>(std::fabs(v) == inf);
        low = v < low ? v : low;
        high = v > high ? v : high;
    }
    Extent out;
    out.valid = valid;
    out.has_nan = valid < n;
    out.all_finite = infinite == 0;
    out.low = low;
    out.high = high;
    return out;
}

// The extent of n values whose sample_range is `range`, as extent_of finds it.
Extent extent_from(const SampleRange& range, std::size_t n) {
    Extent out;
    out.valid = range.valid;
    out.has_nan = range.valid < n;
    if (range.valid == 0) return out;
    out.all_finite = std::isfinite(range.low) && std::isfinite(range.high);
    out.low = range.low;
    out.high = range.high;
    return out;
}

// A range of no value yet, and the range with v (not NaN) counted too.
SampleRange counting_start() {
    return {0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
}

SampleRange counted(SampleRange range, double v) {
    return {range.valid + 1, std::min(range.low, v), std::max(range.high, v)};
}

// Whether the values counted are those the extent says: as many, with its smallest and largest.
bool same_extent(const SampleRange& seen, const Extent& extent) {
    return seen.valid == extent.valid && seen.low == extent.low && seen.high == extent.high;
}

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
template <class Steps>
void walk_sorted(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b,
                 std::size_t start_a, std::size_t start_b, Steps& distance) {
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
// found without sorting them. The values are tallied in buckets of equal width
// over their range; the differences at bucket ends are exact. Only the buckets
// within which a difference could come near the largest one (or the smallest)
// are searched further: their values are gathered and searched the same way
// over their own range, a few levels deep, then sorted and walked value by
// value. A bucket is passed over on the exact differences i * nb - j * na,
// with a margin wider than the rounding of i / na - j / nb, so no value that
// decides the statistic is skipped.
class KsSearch {
public:
    // Buckets over [low, high], a finite range that holds every value.
    KsSearch(double low, double high, std::size_t na, std::size_t nb)
        : na_(na),
          nb_(nb),
          margin_(static_cast<Wide>(
                      std::ldexp(static_cast<double>(na) * static_cast<double>(nb), -50)) +
                  1),
          distance_(na, nb),
          top_(low, high, na + nb) {}

    // Whether buckets of equal width exist for these values, a finite range,
    // and their counts fit the buckets' 32 bits.
    static bool applies(double low, double high, std::size_t na, std::size_t nb) {
        constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
        return std::isfinite(high - low) && na <= kMaxCount && nb <= kMaxCount;
    }

    void add_a(double v) { ++top_.tally[top_.of(v)].a; }
    void add_b(double v) { ++top_.tally[top_.of(v)].b; }

    // The distance; a and b are the samples tallied.
    double distance(const double* a, const double* b) {
        if (top_.scale == 0.0)
            step(na_, nb_);  // one value
        else
            search(top_, a, na_, b, nb_, 0, 0, 0);
        return distance_.statistic();
    }

private:
    using Wide = __int128;
    static constexpr int kMaxDepth = 3;
    static constexpr std::size_t kSortBelow = 1024;

    // Buckets of equal width over [low, high] and the values of each sample in them.
    struct Buckets {
        Buckets(double low, double high, std::size_t values)
            : low(low),
              count(std::clamp<std::size_t>(values / 16, std::size_t{1}, std::size_t{1} << 16)),
              scale(high > low ? static_cast<double>(count) / (high - low) : 0.0),
              tally(count) {}

        std::size_t of(double v) const { return std::min(whole((v - low) * scale), count - 1); }

        double low;
        std::size_t count;
        double scale;
        // Both samples' counts side by side, one cache line for a value of either.
        struct Counts {
            std::uint32_t a = 0, b = 0;
        };
        std::vector<Counts> tally;
    };

    Wide exact(std::size_t i, std::size_t j) const {
        return static_cast<Wide>(i) * static_cast<Wide>(nb_) -
               static_cast<Wide>(j) * static_cast<Wide>(na_);
    }

    // The differences within a group of values a[0, ca) and b[0, cb) tallied in
    // `buckets`, the samples holding sa and sb values below the group.
    void search(const Buckets& buckets, const double* a, std::size_t ca, const double* b,
                std::size_t cb, std::size_t sa, std::size_t sb, int depth) {
        const std::size_t n = buckets.count;
        std::vector<std::size_t> start_a(n), start_b(n);
        std::size_t below_a = sa, below_b = sb;
        for (std::size_t k = 0; k < n; ++k) {
            start_a[k] = below_a;
            start_b[k] = below_b;
            below_a += buckets.tally[k].a;
            below_b += buckets.tally[k].b;
            if (buckets.tally[k].a + buckets.tally[k].b > 0) step(below_a, below_b);  // at its largest value
        }
        // The wanted buckets' values, gathered bucket by bucket.
        std::vector<char> want(n);
        std::vector<std::size_t> offset_a(n), offset_b(n);
        std::size_t size_a = 0, size_b = 0;
        for (std::size_t k = 0; k < n; ++k) {
            offset_a[k] = size_a;
            offset_b[k] = size_b;
            want[k] = wanted(buckets.tally[k].a, buckets.tally[k].b, start_a[k], start_b[k]);
            if (!want[k]) continue;
            size_a += buckets.tally[k].a;
            size_b += buckets.tally[k].b;
        }
        if (size_a + size_b == 0) return;
        std::vector<double> ga(size_a), gb(size_b);
        gather(buckets, a, ca, want, offset_a, ga);
        gather(buckets, b, cb, want, offset_b, gb);
        for (std::size_t k = 0; k < n; ++k) {
            if (want[k])
                group(ga.data() + offset_a[k], buckets.tally[k].a, gb.data() + offset_b[k], buckets.tally[k].b,
                      start_a[k], start_b[k], depth + 1);
        }
    }

    // Whether a bucket holding ka and kb values, above start_a and start_b, may
    // hold a difference within the margin of the largest or the smallest so far.
    bool wanted(std::size_t ka, std::size_t kb, std::size_t start_a, std::size_t start_b) const {
        return (ka > 0 && exact(start_a + ka, start_b) >= e_max_ - margin_) ||
               (kb > 0 && exact(start_a, start_b + kb) <= e_min_ + margin_);
    }

    // Copies the values of x in wanted buckets to out, each bucket's from its offset on.
    static void gather(const Buckets& buckets, const double* x, std::size_t n,
                       const std::vector<char>& want, std::vector<std::size_t> offset,
                       std::vector<double>& out) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = buckets.of(x[i]);
            if (want[k]) out[offset[k]++] = x[i];
        }
    }

    // One wanted bucket's values: one value, few enough to sort, or searched again.
    void group(double* a, std::size_t ca, double* b, std::size_t cb, std::size_t sa,
               std::size_t sb, int depth) {
        const Extent ea = extent_of(a, ca), eb = extent_of(b, cb);
        const double low = std::min(ea.low, eb.low), high = std::max(ea.high, eb.high);
        if (low == high) {
            step(sa + ca, sb + cb);
        } else if (ca + cb <= kSortBelow || depth >= kMaxDepth) {
            std::vector<std::uint64_t> scratch;
            walk_sorted(sorted_keys(a, ca, scratch), sorted_keys(b, cb, scratch), sa, sb, *this);
        } else {
            Buckets buckets(low, high, ca + cb);
            for (std::size_t i = 0; i < ca; ++i) ++buckets.tally[buckets.of(a[i])].a;
            for (std::size_t i = 0; i < cb; ++i) ++buckets.tally[buckets.of(b[i])].b;
            search(buckets, a, ca, b, cb, sa, sb, depth);
        }
    }

public:
    // A point of both distribution functions: sa and sb values at or below it.
    void step(std::size_t sa, std::size_t sb) {
        distance_.step(sa, sb);
        const Wide e = exact(sa, sb);
        e_max_ = std::max(e_max_, e);
        e_min_ = std::min(e_min_, e);
    }

private:
    std::size_t na_, nb_;
    Wide margin_;
    Wide e_max_ = std::numeric_limits<std::int64_t>::min();
    Wide e_min_ = std::numeric_limits<std::int64_t>::max();
    KsDistance distance_;
    Buckets top_;
};

// The distance of two samples without NaN, neither empty, within [low, high].
double ks_distance(const double* a, std::size_t na, const double* b, std::size_t nb, double low,
                   double high) {
    if (!KsSearch::applies(low, high, na, nb)) {  // infinite values: sort everything
        KsDistance distance(na, nb);
        std::vector<std::uint64_t> scratch;
        walk_sorted(sorted_keys(a, na, scratch), sorted_keys(b, nb, scratch), 0, 0, distance);
        return distance.statistic();
    }
    KsSearch search(low, high, na, nb);
    for (std::size_t i = 0; i < na; ++i) search.add_a(a[i]);
    for (std::size_t i = 0; i < nb; ++i) search.add_b(b[i]);
    return search.distance(a, b);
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

// The sum of the values of a then b as pandas' standard deviation takes it:
// NaN counted as 0, in np.sum's order.
double joined_sum(const DriftColumn& c, std::size_t block) {
    return blocked_sum(c.na + c.nb, block, [&c](std::size_t i) {
        const double v = i < c.na ? c.a[i] : c.b[i - c.na];
        return std::isnan(v) ? 0.0 : v;
    });
}

// Population standard deviation of a and b joined, as pandas' Series.std(ddof=0)
// computes it from the sum of their values: the mean, then the squared
// differences from it, NaN counting as 0 in both sums and not in the count.
double joined_std(const DriftColumn& c, double sum, std::size_t valid, std::size_t block) {
    if (valid == 0) return kNaN;
    const double count = static_cast<double>(valid);
    const double avg = sum / count;
    const double squares = blocked_sum(c.na + c.nb, block, [&](std::size_t i) {
        const double v = i < c.na ? c.a[i] : c.b[i - c.na];
        if (std::isnan(v)) return 0.0;
        const double d = avg - v;
        return d * d;
    });
    return std::sqrt(squares / count);
}

// The bin of v (not NaN, within the edges) as np.histogram finds it: bin j holds
// edges[j] <= v < edges[j + 1], the last bin is closed. The edges are nearly
// even, so the bin is guessed from the even spacing and corrected against them.
class Bins {
public:
    explicit Bins(const std::vector<double>& edges)
        : edges_(edges),
          bins_(edges.size() - 1),
          scale_(edges.back() > edges.front()
                     ? static_cast<double>(bins_) / (edges.back() - edges.front())
                     : 0.0) {}

    std::size_t size() const { return bins_; }

    std::size_t of(double v) const {
        std::size_t j =
            std::min(whole((v - edges_.front()) * scale_), bins_ - 1);
        while (j > 0 && v < edges_[j]) --j;
        while (j + 1 < bins_ && v >= edges_[j + 1]) ++j;
        return j;
    }

private:
    const std::vector<double>& edges_;
    std::size_t bins_;
    double scale_;
};

void summarize_continuous(const DriftColumn& c, std::size_t n_samples, std::size_t block,
                          std::size_t max_bins, DriftSummary& out) {
    const Extent a = c.ranges_given ? extent_from(c.range_a, c.na) : extent_of(c.a, c.na);
    const Extent b = c.ranges_given ? extent_from(c.range_b, c.nb) : extent_of(c.b, c.nb);
    out.valid_a = a.valid;
    out.valid_b = b.valid;
    if (a.valid == 0 || b.valid == 0 || !a.all_finite || !b.all_finite) return;
    const double low = std::min(a.low, b.low);
    const double high = std::max(a.high, b.high);
    out.std = joined_std(c, joined_sum(c, block), a.valid + b.valid, block);
    if (!std::isfinite(out.std)) return;  // values so large that their spread overflows
    out.binned = true;
    Breakpoints breakpoints = drift_breakpoints(out.std, low, high, n_samples, max_bins);
    out.capped = breakpoints.capped;
    out.edges = std::move(breakpoints.edges);
    // One more pass counts the bins and, without missing values, tallies the distance; with
    // missing values it gathers the values present, whose distance is then found on its own.
    const Bins bins(out.edges);
    out.counts_a.assign(bins.size(), 0);
    out.counts_b.assign(bins.size(), 0);
    const bool complete = !a.has_nan && !b.has_nan;
    const bool tallied = complete && KsSearch::applies(low, high, c.na, c.nb);
    KsSearch tally(low, high, tallied ? c.na : 0, tallied ? c.nb : 0);
    std::vector<double> present_a, present_b;
    if (!complete) {
        present_a.reserve(a.valid);
        present_b.reserve(b.valid);
    }
    // Given ranges are checked against the values as they are counted: a value outside [low, high]
    // ends the count, and other counts or extremes than the ranges say refuse the column.
    SampleRange seen_a = counting_start(), seen_b = counting_start();
    for (std::size_t i = 0; i < c.na; ++i) {
        const double v = c.a[i];
        if (std::isnan(v)) continue;
        if (!(v >= low && v <= high)) break;
        seen_a = counted(seen_a, v);
        ++out.counts_a[bins.of(v)];
        if (tallied) tally.add_a(v);
        if (!complete) present_a.push_back(v);
    }
    for (std::size_t i = 0; i < c.nb; ++i) {
        const double v = c.b[i];
        if (std::isnan(v)) continue;
        if (!(v >= low && v <= high)) break;
        seen_b = counted(seen_b, v);
        ++out.counts_b[bins.of(v)];
        if (tallied) tally.add_b(v);
        if (!complete) present_b.push_back(v);
    }
    if (!same_extent(seen_a, a) || !same_extent(seen_b, b))
        throw std::invalid_argument("the ranges given for a continuous column do not describe its values");
    if (!complete)
        out.ks = ks_distance(present_a.data(), a.valid, present_b.data(), b.valid, low, high);
    else
        out.ks = tallied ? tally.distance(c.a, c.b) : ks_distance(c.a, c.na, c.b, c.nb, low, high);
}

// Codes of numbers in order of first appearance; -0.0 and 0.0 are one number.
// A linear-probing table, for the few categories of a column: each slot holds
// a number's bits and its code; the home slot is taken from the high bits of a
// Fibonacci hash, which small whole numbers (bits only at the top) spread too.
class CodeTable {
public:
    CodeTable() { resize(6); }

    // The code of v (not NaN), made when v is new.
    std::size_t code(double v) {
        v += 0.0;  // -0.0 becomes 0.0
        // Small whole numbers, the usual codes of categories, are looked up directly.
        if (v >= 0.0 && v < static_cast<double>(kDirect)) {
            const std::size_t index = whole(v);
            if (static_cast<double>(index) == v) {
                std::size_t& known = direct_[index];
                if (known == kEmpty) known = hashed(v);
                return known;
            }
        }
        return hashed(v);
    }

    // The numbers, by code.
    const std::vector<double>& values() const { return values_; }

private:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kDirect = 4096;

    std::size_t hashed(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (std::size_t slot = home(bits);; slot = (slot + 1) & mask_) {
            if (codes_[slot] == kEmpty) break;
            if (keys_[slot] == bits) return codes_[slot];
        }
        values_.push_back(v);
        if (values_.size() * 2 > codes_.size()) {
            resize(shift_bits_ + 1);
        } else {
            place(bits, values_.size() - 1);
        }
        return values_.size() - 1;
    }

    std::size_t home(std::uint64_t bits) const {
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - shift_bits_));
    }

    void place(std::uint64_t bits, std::size_t code) {
        std::size_t slot = home(bits);
        while (codes_[slot] != kEmpty) slot = (slot + 1) & mask_;
        keys_[slot] = bits;
        codes_[slot] = code;
    }

    // 2 ** size_bits slots, holding every number met so far.
    void resize(int size_bits) {
        shift_bits_ = size_bits;
        mask_ = (std::size_t{1} << size_bits) - 1;
        keys_.assign(mask_ + 1, 0);
        codes_.assign(mask_ + 1, kEmpty);
        for (std::size_t code = 0; code < values_.size(); ++code) {
            std::uint64_t bits;
            std::memcpy(&bits, &values_[code], sizeof bits);
            place(bits, code);
        }
    }

    std::vector<std::size_t> direct_ = std::vector<std::size_t>(kDirect, kEmpty);
    int shift_bits_ = 0;
    std::size_t mask_ = 0;
    std::vector<std::uint64_t> keys_;
    std::vector<std::size_t> codes_;
    std::vector<double> values_;
};

// Adds the values of x to the counts of their codes; a NaN has no code.
void count_codes(const double* x, std::size_t n, CodeTable& table,
                 std::vector<std::int64_t>& counts) {
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        const std::size_t code = table.code(x[i]);
        if (code == counts.size()) counts.push_back(0);
        ++counts[code];
    }
}

// The sample sizes and the Kolmogorov-Smirnov statistic of a categorical summary from its counts:
// the distribution functions step at the categories in the order `before` sorts their codes.
template <class Before>
void finish_categorical(DriftSummary& out, Before before) {
    out.valid_a = static_cast<std::size_t>(
        std::accumulate(out.counts_a.begin(), out.counts_a.end(), std::int64_t{0}));
    out.valid_b = static_cast<std::size_t>(
        std::accumulate(out.counts_b.begin(), out.counts_b.end(), std::int64_t{0}));
    if (out.valid_a == 0 || out.valid_b == 0) {
        out.ks = kNaN;
        return;
    }
    std::vector<std::size_t> order(out.counts_a.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), before);
    KsDistance distance(out.valid_a, out.valid_b);
    std::size_t below_a = 0, below_b = 0;
    for (const std::size_t code : order) {
        below_a += static_cast<std::size_t>(out.counts_a[code]);
        below_b += static_cast<std::size_t>(out.counts_b[code]);
        distance.step(below_a, below_b);
    }
    out.ks = distance.statistic();
}

void summarize_categorical(const DriftColumn& c, DriftSummary& out) {
    // The base sample's categories come first, then those met only in the comparison sample.
    CodeTable table;
    count_codes(c.a, c.na, table, out.counts_a);
    out.counts_b.assign(out.counts_a.size(), 0);
    count_codes(c.b, c.nb, table, out.counts_b);
    out.counts_a.resize(out.counts_b.size(), 0);
    // The categories in ascending order of value: the steps of both distribution functions.
    const std::vector<double>& values = table.values();
    finish_categorical(out, [&values](std::size_t x, std::size_t y) { return values[x] < values[y]; });
}

// Adds the rows of a coded sample to the counts of their categories.
template <class Code>
void count_coded(const CodedSample& sample, std::vector<std::int64_t>& counts) {
    const Code* codes = static_cast<const Code*>(sample.codes);
    for (std::size_t i = 0; i < sample.n; ++i) {
        const Code code = codes[i];
        if (code < 0) continue;
        const auto entry = static_cast<std::uint64_t>(code);
        if (entry >= sample.table_size)
            throw std::invalid_argument("code " + std::to_string(entry) + " is not below the size of its table " +
                                        std::to_string(sample.table_size));
        const std::int64_t category = sample.table[entry];
        if (category < 0) continue;
        ++counts[static_cast<std::size_t>(category)];
    }
}

void count_coded_sample(const CodedSample& sample, std::vector<std::int64_t>& counts) {
    switch (sample.width) {
        case 1: return count_coded<std::int8_t>(sample, counts);
        case 2: return count_coded<std::int16_t>(sample, counts);
        case 4: return count_coded<std::int32_t>(sample, counts);
        default: return count_coded<std::int64_t>(sample, counts);
    }
}

// summarize_categorical of a coded column: the same counts, in the same order of categories,
// and the same steps of the distribution functions, in the order of the categories' ranks.
void summarize_coded(const DriftColumn& c, DriftSummary& out) {
    const std::size_t k = c.n_categories;
    for (const CodedSample* sample : {&c.coded_a, &c.coded_b})
        for (std::size_t j = 0; j < sample->table_size; ++j)
            if (sample->table[j] >= static_cast<std::int64_t>(k))
                throw std::invalid_argument("category " + std::to_string(sample->table[j]) +
                                            " is not below the number of categories " + std::to_string(k));
    out.counts_a.assign(k, 0);
    out.counts_b.assign(k, 0);
    count_coded_sample(c.coded_a, out.counts_a);
    count_coded_sample(c.coded_b, out.counts_b);
    // Categories met in no row have no place among the counts (the base sample's come first).
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < k; ++j)
        if (out.counts_a[j] != 0 || out.counts_b[j] != 0) kept.push_back(j);
    if (kept.size() != k) {
        for (std::size_t j = 0; j < kept.size(); ++j) {
            out.counts_a[j] = out.counts_a[kept[j]];
            out.counts_b[j] = out.counts_b[kept[j]];
        }
        out.counts_a.resize(kept.size());
        out.counts_b.resize(kept.size());
    }
    finish_categorical(out, [&](std::size_t x, std::size_t y) { return c.rank[kept[x]] < c.rank[kept[y]]; });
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

DriftJob::DriftJob(std::vector<DriftColumn> columns, std::size_t n_samples, std::size_t block,
                   std::size_t max_bins, bool ks_pvalues)
    : columns_(std::move(columns)),
      n_samples_(n_samples),
      block_(block),
      max_bins_(max_bins),
      ks_pvalues_(ks_pvalues),
      summaries_(columns_.size()),
      errors_(columns_.size()) {
    // The caller's thread summarises columns too, in next().
    const std::size_t threads = std::min(recent_free_cores(), columns_.size());
    helpers_.emplace(threads > 1 ? threads - 1 : 0, helper_);
}

DriftJob::~DriftJob() {
    stop_ = true;
    helpers_.reset();
}

void DriftJob::work() {
    for (std::size_t k = next_column_++; k < columns_.size() && !stop_; k = next_column_++) summarize(k);
}

void DriftJob::summarize(std::size_t k) {
    try {
        const DriftColumn& column = columns_[k];
        DriftSummary& summary = summaries_[k];
        if (column.coded)
            summarize_coded(column, summary);
        else if (column.categorical)
            summarize_categorical(column, summary);
        else
            summarize_continuous(column, n_samples_, block_, max_bins_, summary);
        if (ks_pvalues_ && (column.categorical || summary.binned) && summary.valid_a > 0 &&
            summary.valid_b > 0) {
            summary.ks_pvalue = ks_pvalue(summary.ks, summary.valid_a, summary.valid_b);
            summary.has_ks_pvalue = true;
        }
    } catch (...) {
        errors_[k] = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(k);
    }
    done_.notify_one();
}

std::size_t DriftJob::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (taken_ == columns_.size()) return kNone;
    while (finished_.empty()) {
        const std::size_t k = next_column_++;
        if (k >= columns_.size()) {
            // The columns left are the helpers': each is done once it is taken up.
            done_.wait(lock, [this] { return !finished_.empty(); });
            break;
        }
        lock.unlock();
        summarize(k);
        lock.lock();
    }
    const std::size_t k = finished_.front();
    finished_.pop_front();
    ++taken_;
    if (errors_[k]) std::rethrow_exception(errors_[k]);
    return k;
}

std::vector<DriftSummary> summarize_drift(const std::vector<DriftColumn>& columns,
                                          std::size_t n_samples, std::size_t block,
                                          std::size_t max_bins, bool ks_pvalues) {
    DriftJob job(columns, n_samples, block, max_bins, ks_pvalues);
    std::vector<DriftSummary> out(columns.size());
    for (std::size_t k = job.next(); k != DriftJob::kNone; k = job.next())
        out[k] = std::move(job.summary(k));
    return out;
}

}  // namespace vaxo

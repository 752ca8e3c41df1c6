// Histogram binning of two samples and the distances between binned samples.
#include "vaxo/binning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "vaxo/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vaxo {
namespace {

struct Span {
    const double* data;
    std::size_t size;
};

std::size_t total_size(const std::vector<Span>& parts) {
    std::size_t total = 0;
    for (const Span& part : parts) total += part.size;
    return total;
}

// Calls f(v) for the values at flat positions [begin, end) of the parts taken
// one after the other.
template <class F>
void visit(const std::vector<Span>& parts, std::size_t begin, std::size_t end, F&& f) {
    std::size_t offset = 0;
    for (const Span& part : parts) {
        const std::size_t lo = std::max(begin, offset);
        const std::size_t hi = std::min(end, offset + part.size);
        for (std::size_t i = lo; i < hi; ++i) f(part.data[i - offset]);
        offset += part.size;
        if (offset >= end) break;
    }
}

// An unsigned key whose order is the numeric order of the (non-NaN) doubles.
inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ULL);
}

constexpr std::size_t kSortBelow = std::size_t{1} << 14;
constexpr int kDigitBits = 11;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Writes to out[i] the value of rank ranks[i] (0-based, ascending order) of
// the non-NaN values of the parts, whose order keys agree above bit `hi`.
// ranks must be ascending. Radix selection: the values are tallied by the
// next digit of their keys, the buckets holding a wanted rank are copied out
// (each worker writing to offsets known from the tallies), and only they are
// searched further, so the result is exact without sorting all values.
void select_ranks(const std::vector<Span>& parts, int hi, const std::size_t* ranks, double* out,
                  std::size_t n_ranks) {
    if (n_ranks == 0) return;
    const std::size_t total = total_size(parts);
    if (total <= kSortBelow || hi == 0) {
        std::vector<double> values;
        values.reserve(total);
        visit(parts, 0, total, [&](double v) {
            if (!std::isnan(v)) values.push_back(v);
        });
        if (hi != 0) std::sort(values.begin(), values.end());
        // With hi == 0 every key, and so every value, is the same.
        for (std::size_t i = 0; i < n_ranks; ++i) out[i] = values[hi == 0 ? 0 : ranks[i]];
        return;
    }
    const int width = std::min(kDigitBits, hi);
    const int shift = hi - width;
    const std::size_t n_buckets = std::size_t{1} << width;
    const std::uint64_t mask = n_buckets - 1;
    auto digit = [shift, mask](double v) {
        return static_cast<std::size_t>((order_key(v) >> shift) & mask);
    };
    // Only the values of the caller's samples can be NaN; copied buckets hold none.
    const bool may_hold_nan = hi == 64;

    // Tally per worker; the same split of the values serves the copy below.
    const std::size_t workers = worker_count(total, kParallelBlock);
    std::vector<std::vector<std::size_t>> local(workers, std::vector<std::size_t>(n_buckets, 0));
    parallel_for(total, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::size_t* const counts = local[w].data();
        visit(parts, begin, end, [counts, digit, may_hold_nan](double v) {
            if (!may_hold_nan || !std::isnan(v)) ++counts[digit(v)];
        });
    });
    std::vector<std::size_t> counts(n_buckets, 0);
    for (const auto& mine : local)
        for (std::size_t b = 0; b < n_buckets; ++b) counts[b] += mine[b];

    // The bucket of each wanted rank (a slot per bucket) and the rank within it.
    std::vector<std::size_t> slot_of_bucket(n_buckets, kNone);
    std::vector<std::size_t> slot_bucket, slot_first_rank;
    std::vector<std::size_t> inner_ranks(n_ranks);
    std::size_t bucket = 0, start = 0;
    for (std::size_t i = 0; i < n_ranks; ++i) {
        while (start + counts[bucket] <= ranks[i]) start += counts[bucket++];
        if (slot_of_bucket[bucket] == kNone) {
            slot_of_bucket[bucket] = slot_bucket.size();
            slot_bucket.push_back(bucket);
            slot_first_rank.push_back(i);
        }
        inner_ranks[i] = ranks[i] - start;
    }
    const std::size_t n_slots = slot_bucket.size();

    // Copy the values of the wanted buckets, slot after slot, worker after worker.
    std::vector<std::size_t> slot_start(n_slots + 1, 0);
    for (std::size_t s = 0; s < n_slots; ++s)
        slot_start[s + 1] = slot_start[s] + counts[slot_bucket[s]];
    std::vector<std::vector<std::size_t>> position(workers, std::vector<std::size_t>(n_slots));
    for (std::size_t s = 0; s < n_slots; ++s) {
        std::size_t at = slot_start[s];
        for (std::size_t w = 0; w < workers; ++w) {
            position[w][s] = at;
            at += local[w][slot_bucket[s]];
        }
    }
    // Left uninitialised: every place is written by the copy below.
    const std::unique_ptr<double[]> wanted(new double[slot_start[n_slots]]);
    parallel_for(total, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        std::size_t* const next = position[w].data();
        const std::size_t* const slots = slot_of_bucket.data();
        double* const target = wanted.get();
        visit(parts, begin, end, [=](double v) {
            if (may_hold_nan && std::isnan(v)) return;
            const std::size_t slot = slots[digit(v)];
            if (slot != kNone) target[next[slot]++] = v;
        });
    });
    for (std::size_t s = 0; s < n_slots; ++s) {
        const std::size_t first = slot_first_rank[s];
        const std::size_t last = s + 1 < n_slots ? slot_first_rank[s + 1] : n_ranks;
        const Span slot{wanted.get() + slot_start[s], slot_start[s + 1] - slot_start[s]};
        select_ranks({slot}, shift, inner_ranks.data() + first, out + first, last - first);
    }
}

// Finds the bin of a value among non-decreasing edges: bin j holds
// edges[j] <= v < edges[j + 1], the last bin also v == edges[bins]. A table
// over equal slices of [edges[0], edges[bins]] gives a first guess (the bin of
// the slice's lower end), which is then moved to the bin whose edges hold v;
// the result never depends on the guess.
class BinLocator {
public:
    BinLocator(const double* edges, std::size_t bins) : edges_(edges), bins_(bins) {
        const double width = edges[bins] - edges[0];
        if (!(width > 0) || !std::isfinite(width)) return;  // guess bin 0 then
        const std::size_t slices = std::min<std::size_t>(4096, 16 * bins);
        scale_ = static_cast<double>(slices) / width;
        guess_.resize(slices);
        for (std::size_t c = 0; c < slices; ++c)
            guess_[c] = search(edges[0] + static_cast<double>(c) / scale_);
    }

    // The bin of v, which must lie within [edges[0], edges[bins]].
    std::size_t operator()(double v) const {
        std::size_t j;
        if (guess_.empty()) {
            j = search(v);
        } else {
            const auto slice = static_cast<std::size_t>((v - edges_[0]) * scale_);
            j = guess_[std::min(slice, guess_.size() - 1)];
        }
        while (j > 0 && v < edges_[j]) --j;
        while (j + 1 < bins_ && v >= edges_[j + 1]) ++j;
        return j;
    }

private:
    // Last edge at or below v (binary search), as a bin.
    std::size_t search(double v) const {
        std::size_t lo = 0, len = bins_ + 1;
        while (len > 1) {
            const std::size_t half = len / 2;
            lo = edges_[lo + half] <= v ? lo + half : lo;
            len -= half;
        }
        return std::min(lo, bins_ - 1);
    }

    const double* edges_;
    std::size_t bins_;
    double scale_ = 0.0;
    std::vector<std::size_t> guess_;
};

// Distinct keys in order of insertion, found by open addressing. Hash has
// hash(key) and same(a, b).
template <class Key, class Hash>
class FirstSeen {
public:
    // The id of key, a new one (the number of keys so far) if it is new.
    std::size_t id(const Key& key) {
        if (2 * (keys_.size() + 1) > slots_.size()) grow();
        const std::size_t hash = Hash::hash(key);
        std::size_t at = hash & (slots_.size() - 1);
        while (slots_[at] != kNone) {
            const std::size_t k = slots_[at];
            if (hashes_[k] == hash && Hash::same(keys_[k], key)) return k;
            at = (at + 1) & (slots_.size() - 1);
        }
        slots_[at] = keys_.size();
        keys_.push_back(key);
        hashes_.push_back(hash);
        return slots_[at];
    }

    const std::vector<Key>& keys() const { return keys_; }

private:
    void grow() {
        std::vector<std::size_t> slots(std::max<std::size_t>(16, 2 * slots_.size()), kNone);
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            std::size_t at = hashes_[k] & (slots.size() - 1);
            while (slots[at] != kNone) at = (at + 1) & (slots.size() - 1);
            slots[at] = k;
        }
        slots_.swap(slots);
    }

    std::vector<Key> keys_;
    std::vector<std::size_t> hashes_;
    std::vector<std::size_t> slots_;
};

inline std::size_t mix(std::uint64_t x) {
    // splitmix64 finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}

struct NumberHash {
    static constexpr bool kRemember = false;
    static std::size_t hash(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return mix(bits);
    }
    static std::size_t hash(std::int64_t v) { return mix(static_cast<std::uint64_t>(v)); }
    template <class T>
    static bool same(T a, T b) { return a == b; }
};

struct TextHash {
    // Repeated texts are often one object, whose bytes are at one address:
    // factorize_blocks remembers recent addresses, and equal addresses need
    // no comparison of the bytes.
    static constexpr bool kRemember = true;
    static std::size_t hash(std::string_view v) { return std::hash<std::string_view>{}(v); }
    static bool same(std::string_view a, std::string_view b) {
        return a.size() == b.size() && (a.data() == b.data() || a == b);
    }
};

// The ids of the texts seen last at a few addresses (direct-mapped).
class RecentTexts {
public:
    // The id remembered for exactly this view (same address and size), or kNone.
    std::size_t find(std::string_view v) const {
        const Entry& entry = entries_[slot(v)];
        return entry.data == v.data() && entry.size == v.size() ? entry.id : kNone;
    }
    void remember(std::string_view v, std::size_t id) {
        entries_[slot(v)] = Entry{v.data(), v.size(), id};
    }

private:
    struct Entry {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t id = kNone;
    };
    static std::size_t slot(std::string_view v) {
        return (reinterpret_cast<std::uintptr_t>(v.data()) >> 4) & (kEntries - 1);
    }
    static constexpr std::size_t kEntries = 256;
    std::array<Entry, kEntries> entries_{};
};

// Factorises block by block in parallel, then numbers the keys of the blocks
// in block order, which is the order of first appearance over all values.
// key_of(i, key) returns false for a missing value, else sets the key.
template <class Key, class Hash, class KeyOf>
std::vector<std::int64_t> factorize_blocks(std::size_t n, KeyOf key_of, std::int64_t* codes) {
    std::vector<std::int64_t> first_of_code;
    const std::size_t workers = worker_count(n, kParallelBlock);
    std::vector<FirstSeen<Key, Hash>> seen(workers);
    std::vector<std::vector<std::int64_t>> first(workers);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        FirstSeen<Key, Hash>& mine = seen[w];
        RecentTexts recent;
        Key key{};
        for (std::size_t i = begin; i < end; ++i) {
            if (!key_of(i, key)) {
                codes[i] = -1;
                continue;
            }
            std::size_t code;
            if constexpr (Hash::kRemember) {
                code = recent.find(key);
                if (code == kNone) {
                    code = mine.id(key);
                    recent.remember(key, code);
                }
            } else {
                code = mine.id(key);
            }
            if (code == first[w].size()) first[w].push_back(static_cast<std::int64_t>(i));
            codes[i] = static_cast<std::int64_t>(code);
        }
    });
    FirstSeen<Key, Hash> all;
    std::vector<std::vector<std::int64_t>> global(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        for (std::size_t k = 0; k < seen[w].keys().size(); ++k) {
            const std::size_t code = all.id(seen[w].keys()[k]);
            if (code == first_of_code.size()) first_of_code.push_back(first[w][k]);
            global[w].push_back(static_cast<std::int64_t>(code));
        }
    }
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        const std::int64_t* const to_global = global[w].data();
        for (std::size_t i = begin; i < end; ++i)
            if (codes[i] >= 0) codes[i] = to_global[codes[i]];
    });
    return first_of_code;
}

// scipy.special.rel_entr, x * ln(x / y), in SciPy's three forms: through
// log1p when x and y are close, and through two logarithms when x / y
// would overflow or underflow.
inline double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    if (x > 0 && y > 0) {
        const double ratio = x / y;
        if (0.5 < ratio && ratio < 2) return x * std::log1p((x - y) / y);
        if (std::numeric_limits<double>::min() < ratio &&
            ratio < std::numeric_limits<double>::infinity())
            return x * std::log(ratio);
        return x * (std::log(x) - std::log(y));
    }
    if (x == 0 && y >= 0) return 0.0;
    return std::numeric_limits<double>::infinity();
}

void check_edges(const double* edges, std::size_t n_edges) {
    if (n_edges == 0) throw std::invalid_argument("the bin edges must hold at least one edge");
    for (std::size_t i = 0; i < n_edges; ++i) {
        if (std::isnan(edges[i]))
            throw std::invalid_argument("bin edge " + std::to_string(i) + " is NaN");
        if (i > 0 && edges[i - 1] > edges[i])
            throw std::invalid_argument("`bins` must increase monotonically, when an array");
    }
}

// The number of edges below a value v with edges[0] < v <= edges[last]
// (np.searchsorted(edges, v, "left"), between 1 and the number of bins), for
// non-decreasing edges without NaN. A table over equal slices of the edges'
// range gives a first guess, which is then moved to the exact count: the
// result never depends on the guess.
class EdgesBelow {
public:
    EdgesBelow(const double* edges, std::size_t n_edges) : edges_(edges) {
        const double width = edges[n_edges - 1] - edges[0];
        if (!(width > 0) || !std::isfinite(width)) {
            guess_.assign(1, 1);
            return;
        }
        const std::size_t slices = std::min<std::size_t>(4096, 16 * n_edges);
        scale_ = static_cast<double>(slices) / width;
        guess_.resize(slices);
        for (std::size_t c = 0; c < slices; ++c) {
            const double lower = edges[0] + static_cast<double>(c) / scale_;
            const auto below = static_cast<std::size_t>(std::lower_bound(edges, edges + n_edges, lower) - edges);
            guess_[c] = std::min(std::max<std::size_t>(below, 1), n_edges - 1);
        }
    }

    std::size_t operator()(double v) const {
        const double slice = (v - edges_[0]) * scale_;
        const std::size_t last = guess_.size() - 1;
        std::size_t k = guess_[slice < static_cast<double>(last) ? static_cast<std::size_t>(slice) : last];
        // edges[0] < v <= edges[last] bounds both walks.
        while (edges_[k] < v) ++k;
        while (!(edges_[k - 1] < v)) --k;
        return k;
    }

private:
    const double* edges_;
    double scale_ = 0.0;
    std::vector<std::size_t> guess_;
};

// Counts of up to `limit` distinct values in a table of open addressing,
// in no particular order; full once a value beyond the limit comes.
template <class T>
class SmallCounts {
public:
    explicit SmallCounts(std::size_t limit) : limit_(limit) {
        const std::size_t slots = distinct_table_slots(limit);
        keys_.resize(slots);
        counts_.assign(slots, 0);
        mask_ = slots - 1;
    }

    // Adds `count` occurrences of v; false (and nothing added) when v would be
    // a distinct value beyond the limit.
    bool add(T v, std::int64_t count) {
        std::size_t at = slot(v);
        while (counts_[at] != 0) {
            if (keys_[at] == v) {
                counts_[at] += count;
                return true;
            }
            at = (at + 1) & mask_;
        }
        if (size_ == limit_) return false;
        keys_[at] = v;
        counts_[at] = count;
        ++size_;
        return true;
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t at = 0; at <= mask_; ++at)
            if (counts_[at] != 0) f(keys_[at], counts_[at]);
    }

private:
    std::size_t slot(T v) const {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return static_cast<std::size_t>((bits * 0x9e3779b97f4a7c15ULL) >> 40) & mask_;
    }

    std::size_t limit_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
    std::vector<T> keys_;
    std::vector<std::int64_t> counts_;
};

// Counts of 64-bit keys, with each key's first position, in a table of open
// addressing that grows; for_each visits the keys in order of first addition.
// A key and its count share a slot, so a repeated key costs one cache line.
class KeyTally {
public:
    KeyTally() { resize(64); }

    void add(std::uint64_t key, std::size_t position, std::int64_t count) {
        std::size_t at = slot(key);
        while (slots_[at].count != 0) {
            if (slots_[at].key == key) {
                slots_[at].count += count;
                return;
            }
            at = (at + 1) & mask_;
        }
        slots_[at] = Slot{key, count};
        first_.push_back(position);
        order_.push_back(key);
        if (2 * order_.size() > mask_) resize(2 * (mask_ + 1));
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t k = 0; k < order_.size(); ++k) {
            std::size_t at = slot(order_[k]);
            while (slots_[at].key != order_[k]) at = (at + 1) & mask_;
            f(order_[k], first_[k], slots_[at].count);
        }
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int64_t count = 0;  // 0 marks an empty slot
    };

    std::size_t slot(std::uint64_t key) const { return mix(key) & mask_; }

    void resize(std::size_t size) {
        std::vector<Slot> slots(size);
        const std::size_t mask = size - 1;
        for (const Slot& entry : slots_) {
            if (entry.count == 0) continue;
            std::size_t to = mix(entry.key) & mask;
            while (slots[to].count != 0) to = (to + 1) & mask;
            slots[to] = entry;
        }
        slots_.swap(slots);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::vector<std::size_t> first_;
    std::vector<std::uint64_t> order_;
    std::size_t mask_ = 0;
};

template <class T>
constexpr T largest() {
    if constexpr (std::numeric_limits<T>::has_infinity) return std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::max();
}

template <class T>
constexpr T smallest() {
    if constexpr (std::numeric_limits<T>::has_infinity) return -std::numeric_limits<T>::infinity();
    return std::numeric_limits<T>::lowest();
}

// The tallies of a block of values, without their distinct values.
template <class T>
struct Tallies {
    std::size_t masked = 0, nan = 0, negative_infinite = 0, positive_infinite = 0;
    T low = largest<T>(), high = smallest<T>();
};

// Adds the values [begin, end) to the tallies, in a loop the compiler can
// vectorise: every test is a select, not a branch.
template <class T, bool Masked>
void tally_range(const T* x, const std::uint8_t* missing, std::size_t begin, std::size_t end,
                 Tallies<T>& t) {
    constexpr T kInfinity = largest<T>();
    T low = t.low, high = t.high;
    std::size_t masked = 0, nan = 0, below = 0, above = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const T v = x[i];
        bool kept = true;
        if constexpr (Masked) {
            kept = missing[i] == 0;
            masked += !kept;
        }
        if constexpr (std::is_floating_point_v<T>) {
            nan += kept && v != v;
            below += kept && v == -kInfinity;
            above += kept && v == kInfinity;
            kept = kept && v > -kInfinity && v < kInfinity;  // finite
        }
        low = kept && v < low ? v : low;
        high = kept && v > high ? v : high;
    }
    t.low = low;
    t.high = high;
    t.masked += masked;
    t.nan += nan;
    t.negative_infinite += below;
    t.positive_infinite += above;
}

#if defined(__SSE2__)
// tally_range of unmasked doubles, two at a time: NaN and the infinities are
// counted by comparisons, and the extremes of the finite values kept by
// minimum and maximum over values whose non-finite ones are replaced by the
// identities.
void tally_doubles(const double* x, std::size_t begin, std::size_t end, Tallies<double>& t) {
    const __m128d infinity = _mm_set1_pd(largest<double>());
    const __m128d negative_infinity = _mm_set1_pd(smallest<double>());
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d low = infinity, high = negative_infinity;
    __m128i nan = _mm_setzero_si128(), below = _mm_setzero_si128(), above = _mm_setzero_si128();
    std::size_t i = begin;
    for (; i + 2 <= end; i += 2) {
        const __m128d v = _mm_loadu_pd(x + i);
        // A true comparison is all ones, -1 as an integer: subtracting it counts one.
        nan = _mm_sub_epi64(nan, _mm_castpd_si128(_mm_cmpunord_pd(v, v)));
        below = _mm_sub_epi64(below, _mm_castpd_si128(_mm_cmpeq_pd(v, negative_infinity)));
        above = _mm_sub_epi64(above, _mm_castpd_si128(_mm_cmpeq_pd(v, infinity)));
        const __m128d finite = _mm_cmplt_pd(_mm_and_pd(v, magnitude), infinity);
        low = _mm_min_pd(_mm_or_pd(_mm_and_pd(finite, v), _mm_andnot_pd(finite, infinity)), low);
        high = _mm_max_pd(_mm_or_pd(_mm_and_pd(finite, v), _mm_andnot_pd(finite, negative_infinity)), high);
    }
    double lows[2], highs[2];
    std::int64_t nans[2], belows[2], aboves[2];
    _mm_storeu_pd(lows, low);
    _mm_storeu_pd(highs, high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(nans), nan);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(belows), below);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(aboves), above);
    Tallies<double> paired;
    paired.low = std::min(lows[0], lows[1]);
    paired.high = std::max(highs[0], highs[1]);
    paired.nan = static_cast<std::size_t>(nans[0] + nans[1]);
    paired.negative_infinite = static_cast<std::size_t>(belows[0] + belows[1]);
    paired.positive_infinite = static_cast<std::size_t>(aboves[0] + aboves[1]);
    tally_range<double, false>(x, nullptr, i, end, paired);
    t.low = std::min(t.low, paired.low);
    t.high = std::max(t.high, paired.high);
    t.nan += paired.nan;
    t.negative_infinite += paired.negative_infinite;
    t.positive_infinite += paired.positive_infinite;
}
#endif

// A block's tallies and, while they stay few, its distinct values: values are
// added to the table until one beyond the limit comes, the rest only tallied.
template <class T, bool Masked>
bool summarize_block(const T* x, const std::uint8_t* missing, std::size_t begin, std::size_t end,
                     Tallies<T>& t, SmallCounts<T>& distinct) {
    std::size_t i = begin;
    for (; i < end; ++i) {
        if constexpr (Masked) {
            if (missing[i]) continue;
        }
        T v = x[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (v != v) continue;
            v = v + 0.0;  // -0.0 becomes 0.0, as pandas' unique() merges them
        }
        if (!distinct.add(v, 1)) break;
    }
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, double> && !Masked) {
        tally_doubles(x, begin, end, t);
        return i == end;
    }
#endif
    tally_range<T, Masked>(x, missing, begin, end, t);
    return i == end;
}

template <class T>
ColumnSummary<T> summarize(const T* x, const std::uint8_t* missing, std::size_t n,
                           std::size_t max_distinct) {
    // n values hold at most n distinct ones, so a limit beyond n counts as n: the
    // tables are sized by the column, never by a limit it cannot reach. Workers
    // beyond the first get tables of their own only while those hold no more
    // slots than there are values, so the memory stays linear in n.
    const std::size_t limit = std::min(max_distinct, n);
    const std::size_t affordable = 1 + n / distinct_table_slots(limit);
    const std::size_t workers = std::min(worker_count(n, kParallelBlock), affordable);
    std::vector<Tallies<T>> tallies(workers);
    std::vector<SmallCounts<T>> tables(workers, SmallCounts<T>(limit));
    std::vector<char> few(workers, 1);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        few[w] = missing != nullptr
                     ? summarize_block<T, true>(x, missing, begin, end, tallies[w], tables[w])
                     : summarize_block<T, false>(x, missing, begin, end, tallies[w], tables[w]);
    });
    ColumnSummary<T> all;
    Tallies<T> total;
    SmallCounts<T> distinct(limit);
    for (std::size_t w = 0; w < workers; ++w) {
        const Tallies<T>& t = tallies[w];
        total.masked += t.masked;
        total.nan += t.nan;
        total.negative_infinite += t.negative_infinite;
        total.positive_infinite += t.positive_infinite;
        total.low = std::min(total.low, t.low);
        total.high = std::max(total.high, t.high);
        all.many = all.many || !few[w];
        if (!all.many)
            tables[w].for_each([&](T v, std::int64_t count) { all.many = all.many || !distinct.add(v, count); });
    }
    all.nan = total.nan;
    all.negative_infinite = total.negative_infinite;
    all.positive_infinite = total.positive_infinite;
    all.present = n - total.masked - total.nan;
    all.finite = all.present - all.negative_infinite - all.positive_infinite;
    all.low = total.low;
    all.high = total.high;
    if (!all.many) {
        distinct.for_each([&](T v, std::int64_t count) {
            all.distinct.push_back(v);
            all.counts.push_back(count);
        });
    }
    return all;
}

template <class T, bool Masked, bool Weighted>
std::vector<std::int64_t> tally_right_closed(const T* x, const std::uint8_t* missing,
                                             const std::int64_t* weights, std::size_t n,
                                             const RightClosedBins& bins) {
    const double* const edges = bins.edges;
    const std::size_t n_bins = bins.n_edges - 1;
    const double first = edges[0], last = edges[n_bins];
    const double scale = bins.halve ? 0.5 : 1.0;
    const bool clamp = bins.clamp;
    const EdgesBelow below(edges, bins.n_edges);
    return parallel_tally(n, n_bins, [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
        for (std::size_t i = begin; i < end; ++i) {
            if constexpr (Masked) {
                if (missing[i]) continue;
            }
            // Halving by a product is exact as a division is; NaN fails every test below.
            const double v = static_cast<double>(x[i]) * scale;
            std::size_t bin;
            if (v > first && v <= last) {
                bin = below(v) - 1;
            } else if (v == first) {
                bin = 0;
            } else if (clamp && std::isfinite(v)) {
                bin = v < first ? 0 : n_bins - 1;
            } else {
                continue;
            }
            if constexpr (Weighted) {
                counts[bin] += weights[i];
            } else {
                ++counts[bin];
            }
        }
    });
}

template <class T>
std::vector<std::int64_t> right_closed(const T* x, const std::uint8_t* missing,
                                       const std::int64_t* weights, std::size_t n,
                                       const RightClosedBins& bins) {
    if (bins.n_edges < 2)
        throw std::invalid_argument("right-closed bins need at least 2 edges, got " +
                                    std::to_string(bins.n_edges));
    check_edges(bins.edges, bins.n_edges);
    if (missing != nullptr) {
        if (weights != nullptr) return tally_right_closed<T, true, true>(x, missing, weights, n, bins);
        return tally_right_closed<T, true, false>(x, missing, weights, n, bins);
    }
    if (weights != nullptr) return tally_right_closed<T, false, true>(x, missing, weights, n, bins);
    return tally_right_closed<T, false, false>(x, missing, weights, n, bins);
}

}  // namespace

std::size_t count_valid(const double* x, std::size_t n) {
    const std::vector<std::int64_t> counts =
        parallel_tally(n, 1, [x](std::size_t begin, std::size_t end, std::int64_t* count) {
            std::int64_t valid = 0;
            for (std::size_t i = begin; i < end; ++i) valid += !std::isnan(x[i]);
            *count += valid;
        });
    return static_cast<std::size_t>(counts[0]);
}

std::vector<double> percent_grid(std::size_t bins) {
    if (bins == 0) throw std::invalid_argument("the number of bins must be at least 1, got 0");
    std::vector<double> grid(bins + 1);
    const double k = static_cast<double>(bins);
    for (std::size_t j = 0; j <= bins; ++j) grid[j] = static_cast<double>(j) / k * 100.0;
    return grid;
}

SampleRange sample_range(const double* x, std::size_t n) {
    const std::size_t workers = worker_count(n, kParallelBlock);
    std::vector<SampleRange> parts(workers);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        // Without branches, so that the compiler can vectorise it: NaN fails every comparison,
        // and so changes neither bound.
        std::size_t valid = 0;
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = x[i];
            valid += static_cast<std::size_t>(v == v);
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        parts[w] = SampleRange{valid, low, high};
    });
    SampleRange range = parts[0];
    for (std::size_t w = 1; w < workers; ++w) {
        range.valid += parts[w].valid;
        range.low = std::min(range.low, parts[w].low);
        range.high = std::max(range.high, parts[w].high);
    }
    if (range.valid == 0) range.low = range.high = std::numeric_limits<double>::quiet_NaN();
    return range;
}

std::vector<double> even_edges(double low, double high, std::size_t bins) {
    std::vector<double> edges = percent_grid(bins);
    // The grid runs from 0 to 100: shifting by its minimum changes nothing, and
    // the scale is (high - low) divided by its maximum, 100.
    const double scale = (high - low) / 100.0;
    for (double& e : edges) {
        const double scaled = e * scale;
        e = scaled + low;
    }
    // The outer edges are the extremes themselves: computed, the last one can
    // round below the maximum, which would then fall outside every bin.
    edges.front() = low;
    edges.back() = high;
    return edges;
}

namespace {

// np.quantile (method "linear") of the n_valid non-NaN values of the parts at
// each level of q, in NumPy's order of operations: virtual index (n - 1) * q;
// an index at or above n - 1 takes the largest value, with the lower index
// recorded as -1 (so its weight is index + 1).
std::vector<double> linear_quantiles(const std::vector<Span>& parts, std::size_t n_valid,
                                     const std::vector<double>& q) {
    const double last = static_cast<double>(n_valid - 1);
    std::vector<std::size_t> lower(q.size()), upper(q.size());
    std::vector<double> gamma(q.size());
    std::vector<std::size_t> ranks;
    for (std::size_t j = 0; j < q.size(); ++j) {
        const double index = last * q[j];
        if (index >= last) {
            lower[j] = upper[j] = n_valid - 1;
            gamma[j] = index - (-1.0);
        } else {
            const double below = std::floor(index);
            lower[j] = static_cast<std::size_t>(below);
            upper[j] = lower[j] + 1;
            gamma[j] = index - below;
        }
        ranks.push_back(lower[j]);
        ranks.push_back(upper[j]);
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> values(ranks.size());
    select_ranks(parts, 64, ranks.data(), values.data(), ranks.size());
    auto value_of = [&](std::size_t rank) {
        return values[static_cast<std::size_t>(
            std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };

    // NumPy's _lerp: a + (b - a) * t, or b - (b - a) * (1 - t) from t = 0.5 on.
    std::vector<double> result(q.size());
    for (std::size_t j = 0; j < q.size(); ++j) {
        const double lo = value_of(lower[j]);
        const double hi = value_of(upper[j]);
        const double t = gamma[j];
        const double diff = hi - lo;
        if (t >= 0.5) {
            const double step = diff * (1 - t);
            result[j] = hi - step;
        } else {
            const double step = diff * t;
            result[j] = lo + step;
        }
    }
    return result;
}

}  // namespace

std::vector<double> percentile_edges(const double* a, std::size_t na, const double* b,
                                     std::size_t nb, std::size_t bins) {
    const std::vector<Span> parts{Span{a, na}, Span{b, nb}};
    const std::size_t n = count_valid(a, na) + count_valid(b, nb);
    if (n == 0) throw std::invalid_argument("the samples hold no value to bin");
    std::vector<double> q = percent_grid(bins);
    for (double& level : q) level /= 100.0;  // np.percentile divides the levels by 100
    return linear_quantiles(parts, n, q);
}

std::vector<double> quantiles(const double* x, std::size_t n, const double* levels,
                              std::size_t n_levels) {
    std::vector<double> q(levels, levels + n_levels);
    for (std::size_t j = 0; j < n_levels; ++j)
        if (!(q[j] >= 0.0 && q[j] <= 1.0))
            throw std::invalid_argument("quantile level " + std::to_string(j) + " (" +
                                        std::to_string(q[j]) + ") is not within [0, 1]");
    const std::size_t valid = count_valid(x, n);
    if (valid == 0) throw std::invalid_argument("the sample holds no value to take quantiles of");
    return linear_quantiles({Span{x, n}}, valid, q);
}

void edges_below(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                 double* out) {
    const bool sorted = std::is_sorted(edges, edges + n_edges) &&
                        std::none_of(edges, edges + n_edges, [](double e) { return std::isnan(e); });
    parallel_for(n, worker_count(n, kParallelBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            const double v = x[i];
            if (std::isnan(v)) {
                out[i] = v;
            } else if (sorted) {
                out[i] = static_cast<double>(std::lower_bound(edges, edges + n_edges, v) - edges);
            } else {
                std::size_t below = 0;
                for (std::size_t k = 0; k < n_edges; ++k) below += edges[k] < v;
                out[i] = static_cast<double>(below);
            }
        }
    });
}

std::vector<std::int64_t> histogram_counts(const double* x, std::size_t n,
                                           const double* edges, std::size_t n_edges) {
    check_edges(edges, n_edges);
    const std::size_t bins = n_edges - 1;
    if (bins == 0) return {};
    const BinLocator bin_of(edges, bins);
    const double first = edges[0];
    const double last = edges[bins];
    return parallel_tally(n, bins, [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
        for (std::size_t i = begin; i < end; ++i) {
            const double v = x[i];
            if (v >= first && v <= last) ++counts[bin_of(v)];  // NaN fails both tests
        }
    });
}

void histogram_bins(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                    std::int32_t* out) {
    check_edges(edges, n_edges);
    if (n_edges - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::invalid_argument("too many edges for 32-bit bins");
    const std::size_t bins = n_edges - 1;
    const double first = edges[0];
    const double last = edges[bins];
    if (bins == 0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) ? -2 : -1;
        return;
    }
    const BinLocator bin_of(edges, bins);
    parallel_for(n, worker_count(n, 1 << 16), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            const double v = x[i];
            if (std::isnan(v))
                out[i] = -2;
            else if (v >= first && v <= last)
                out[i] = static_cast<std::int32_t>(bin_of(v));
            else
                out[i] = -1;
        }
    });
}

std::vector<std::int64_t> factorize(const double* x, std::size_t n, std::int64_t* codes) {
    auto key_of = [x](std::size_t i, double& key) {
        key = x[i] + 0.0;  // -0.0 becomes 0.0
        return !std::isnan(key);
    };
    return factorize_blocks<double, NumberHash>(n, key_of, codes);
}

std::vector<std::int64_t> factorize(const std::int64_t* x, std::size_t n, std::int64_t* codes) {
    auto key_of = [x](std::size_t i, std::int64_t& key) {
        key = x[i];
        return true;
    };
    return factorize_blocks<std::int64_t, NumberHash>(n, key_of, codes);
}

std::vector<std::int64_t> factorize(const std::string_view* x, std::size_t n,
                                    std::int64_t* codes) {
    auto key_of = [x](std::size_t i, std::string_view& key) {
        key = x[i];
        return key.data() != nullptr;
    };
    return factorize_blocks<std::string_view, TextHash>(n, key_of, codes);
}

template <class Raw>
std::vector<std::int64_t> recode_in_order(const Raw* raw, std::size_t n, const std::int64_t* key_of,
                                          std::size_t n_table, std::size_t n_keys, std::int64_t* codes) {
    for (std::size_t j = 0; j < n_table; ++j)
        if (key_of[j] >= 0 && static_cast<std::uint64_t>(key_of[j]) >= n_keys)
            throw std::invalid_argument("key " + std::to_string(key_of[j]) +
                                        " is not below the number of keys " + std::to_string(n_keys));
    // The new code of each table entry, -1 until its key is met (keys met through other
    // entries share the code of their key).
    std::vector<std::int64_t> code_of_key(n_keys, -1);
    std::vector<std::int64_t> code_of_entry(n_table, -1);
    std::vector<std::int64_t> first;
    for (std::size_t i = 0; i < n; ++i) {
        const Raw entry = raw[i];
        if (entry < 0) {
            codes[i] = -1;
            continue;
        }
        const auto j = static_cast<std::uint64_t>(entry);
        if (j >= n_table)
            throw std::invalid_argument("code " + std::to_string(j) + " is not below the size of the table " +
                                        std::to_string(n_table));
        std::int64_t code = code_of_entry[j];
        if (code < 0) {
            const std::int64_t key = key_of[j];
            if (key < 0) {
                codes[i] = -1;
                continue;
            }
            code = code_of_key[static_cast<std::size_t>(key)];
            if (code < 0) {
                code = static_cast<std::int64_t>(first.size());
                code_of_key[static_cast<std::size_t>(key)] = code;
                first.push_back(static_cast<std::int64_t>(i));
            }
            code_of_entry[j] = code;
        }
        codes[i] = code;
    }
    return first;
}

template std::vector<std::int64_t> recode_in_order(const std::int8_t*, std::size_t, const std::int64_t*,
                                                   std::size_t, std::size_t, std::int64_t*);
template std::vector<std::int64_t> recode_in_order(const std::int16_t*, std::size_t, const std::int64_t*,
                                                   std::size_t, std::size_t, std::int64_t*);
template std::vector<std::int64_t> recode_in_order(const std::int32_t*, std::size_t, const std::int64_t*,
                                                   std::size_t, std::size_t, std::int64_t*);
template std::vector<std::int64_t> recode_in_order(const std::int64_t*, std::size_t, const std::int64_t*,
                                                   std::size_t, std::size_t, std::int64_t*);

std::vector<std::int64_t> code_counts(const std::int64_t* codes, std::size_t n,
                                      std::size_t n_codes) {
    return parallel_tally(n, n_codes, [&](std::size_t begin, std::size_t end,
                                          std::int64_t* counts) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t code = codes[i];
            if (code < 0) continue;
            if (static_cast<std::uint64_t>(code) >= n_codes)
                throw std::invalid_argument("code " + std::to_string(code) +
                                            " is not below the number of codes " +
                                            std::to_string(n_codes));
            ++counts[code];
        }
    });
}

double pairwise_sum(const double* x, std::size_t n, std::size_t block) {
    if (block == 0) block = n;
    // np.sum starts the reduction from 0.0, so a sum of -0.0 values is 0.0.
    double total = 0.0;
    for (std::size_t begin = 0; begin < n; begin += block)
        total += pairwise_accumulate(begin, std::min(block, n - begin),
                                     [x](std::size_t i) { return x[i]; });
    return total;
}

double exact_sum(const double* x, std::size_t n) {
    // The partials: nonoverlapping, ascending in magnitude, their sum the exact sum so far.
    std::vector<double> partials;
    for (std::size_t k = 0; k < n; ++k) {
        double value = x[k];
        std::size_t kept = 0;
        for (double y : partials) {
            if (std::fabs(value) < std::fabs(y)) std::swap(value, y);
            const double hi = value + y;
            const double lo = y - (hi - value);
            if (lo != 0.0) partials[kept++] = lo;
            value = hi;
        }
        partials.resize(kept);
        if (value != 0.0) partials.push_back(value);
    }
    // From the largest partial down, while the sum stays exact; then the rounding of the rest
    // (a remainder of exactly half a unit) made half-even across the partials below.
    std::size_t left = partials.size();
    if (left == 0) return 0.0;
    double hi = partials[--left], lo = 0.0;
    while (left > 0) {
        const double before = hi, y = partials[--left];
        hi = before + y;
        lo = y - (hi - before);
        if (lo != 0.0) break;
    }
    if (left > 0 && ((lo < 0.0 && partials[left - 1] < 0.0) || (lo > 0.0 && partials[left - 1] > 0.0))) {
        const double twice = lo * 2.0;
        const double up = hi + twice;
        if (twice == up - hi) hi = up;
    }
    return hi;
}

double jensen_shannon(const double* p, const double* q, std::size_t n, std::size_t block) {
    const double p_total = pairwise_sum(p, n, block);
    const double q_total = pairwise_sum(q, n, block);
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pi = p[i] / p_total;
        const double qi = q[i] / q_total;
        const double mi = (pi + qi) / 2.0;
        left[i] = rel_entr(pi, mi);
        right[i] = rel_entr(qi, mi);
    }
    const double js = pairwise_sum(left.data(), n, block) + pairwise_sum(right.data(), n, block);
    return std::sqrt(js / 2.0);
}

void ArrayLoop::operator()(const double* in, double* out, std::size_t n) const {
    char* args[2] = {reinterpret_cast<char*>(const_cast<double*>(in)), reinterpret_cast<char*>(out)};
    const std::intptr_t dimensions[1] = {static_cast<std::intptr_t>(n)};
    const std::intptr_t steps[2] = {sizeof(double), sizeof(double)};
    loop(args, dimensions, steps, data);
}

double psi(const double* e, const double* a, std::size_t n, std::size_t block, const ArrayLoop& log) {
    // sub_psi's operations in its order: the floors, the ratios, their logarithms in one call of
    // the loop, the terms, then their sum.
    std::vector<double> expected(n), actual(n), ratio(n), terms(n);
    for (std::size_t i = 0; i < n; ++i) {
        expected[i] = e[i] == 0.0 ? kEmptyBinFraction : e[i];
        actual[i] = a[i] == 0.0 ? kEmptyBinFraction : a[i];
        ratio[i] = expected[i] / actual[i];
    }
    log(ratio.data(), terms.data(), n);
    for (std::size_t i = 0; i < n; ++i) terms[i] = (expected[i] - actual[i]) * terms[i];
    return pairwise_sum(terms.data(), n, block);
}

double kl_divergence(const double* p, const double* q, std::size_t n, std::size_t block) {
    const double p_total = pairwise_sum(p, n, block);
    const double q_total = pairwise_sum(q, n, block);
    std::vector<double> terms(n);
    for (std::size_t i = 0; i < n; ++i) terms[i] = rel_entr(p[i] / p_total, q[i] / q_total);
    return pairwise_sum(terms.data(), n, block);
}

namespace {

// Whether x is a positive normal finite number (NaN is not).
inline bool log_reducible(double x) {
    return x >= std::numeric_limits<double>::min() && x <= std::numeric_limits<double>::max();
}

}  // namespace

void screening_logs(const double* x, double* out, std::size_t n) {
    bool inside = true;
    for (std::size_t i = 0; i < n; ++i) inside = inside && log_reducible(x[i]);
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        DoubleLanes v, r;
        std::memcpy(&v, x + i, sizeof v);
        screening_log<DoubleLanes, WordLanes>(v, r);
        std::memcpy(out + i, &r, sizeof r);
    }
    for (; i < n; ++i) screening_log<double, std::uint64_t>(x[i], out[i]);
    if (inside) return;
    for (i = 0; i < n; ++i)
        if (!log_reducible(x[i])) out[i] = std::log(x[i]);
}

ColumnSummary<double> summarize_column(const double* x, const std::uint8_t* missing, std::size_t n,
                                       std::size_t max_distinct) {
    return summarize(x, missing, n, max_distinct);
}

ColumnSummary<std::int64_t> summarize_column(const std::int64_t* x, const std::uint8_t* missing,
                                             std::size_t n, std::size_t max_distinct) {
    return summarize(x, missing, n, max_distinct);
}

std::size_t distinct_table_slots(std::size_t max_distinct) {
    // At most half full, in a power of 2 of slots: the largest power of 2 a
    // size_t holds bounds max_distinct.
    constexpr std::size_t kLargest = (std::numeric_limits<std::size_t>::max() >> 1) + 1;
    if (max_distinct >= kLargest / 2)
        throw std::length_error("a table of " + std::to_string(max_distinct) +
                                " distinct values is too large to index");
    std::size_t slots = 16;
    while (slots < 2 * (max_distinct + 1)) slots *= 2;
    return slots;
}

std::vector<std::int64_t> right_closed_counts(const double* x, const std::uint8_t* missing,
                                              const std::int64_t* weights, std::size_t n,
                                              const RightClosedBins& bins) {
    return right_closed(x, missing, weights, n, bins);
}

std::vector<std::int64_t> right_closed_counts(const std::int64_t* x, const std::uint8_t* missing,
                                              const std::int64_t* weights, std::size_t n,
                                              const RightClosedBins& bins) {
    return right_closed(x, missing, weights, n, bins);
}

KeyCounts key_counts(const std::uint64_t* keys, std::size_t n) {
    const std::size_t workers = worker_count(n, kParallelBlock);
    std::vector<KeyTally> tallies(workers);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        KeyTally& mine = tallies[w];
        for (std::size_t i = begin; i < end; ++i) mine.add(keys[i], i, 1);
    });
    // Blocks in order, each block's keys in order: the order of first appearance.
    KeyTally all;
    for (const KeyTally& part : tallies)
        part.for_each([&](std::uint64_t key, std::size_t first, std::int64_t count) { all.add(key, first, count); });
    KeyCounts found;
    all.for_each([&](std::uint64_t key, std::size_t first, std::int64_t count) {
        found.keys.push_back(key);
        found.first.push_back(static_cast<std::int64_t>(first));
        found.counts.push_back(count);
    });
    return found;
}

KeyCounts text_counts(const KeyCounts& found, const std::string_view* views) {
    KeyCounts texts;
    FirstSeen<std::string_view, TextHash> distinct;
    for (std::size_t k = 0; k < found.counts.size(); ++k) {
        if (views[k].data() == nullptr) continue;
        const std::size_t id = distinct.id(views[k]);
        if (id == texts.counts.size()) {
            texts.first.push_back(found.first[k]);
            texts.counts.push_back(0);
        }
        texts.counts[id] += found.counts[k];
    }
    return texts;
}

}  // namespace vaxo

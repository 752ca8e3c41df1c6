// Histogram binning of two samples and the distances between binned samples.
//
// Missing values (NaN) belong to no bin and are left out of every edge
// computation. Where a result is compared with NumPy it is computed in
// NumPy's order of operations, so that it equals NumPy bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vaxo/parallel.hpp"

namespace vaxo {

// Number of values of x[0, n) that are not NaN.
std::size_t count_valid(const double* x, std::size_t n);

// The number of non-NaN values of x[0, n) and the smallest and the largest of
// them (both NaN when there is none), in one pass.
struct SampleRange {
    std::size_t valid;
    double low, high;
};
SampleRange sample_range(const double* x, std::size_t n);

// The grid of bins + 1 levels g(j) = (j / bins) * 100, from 0 to 100
// (np.arange(bins + 1) / bins * 100).
std::vector<double> percent_grid(std::size_t bins);

// Edges of `bins` equal-width bins from low to high: the first edge is low and
// the last is high exactly, inner edge j is g(j) * ((high - low) / 100) + low,
// the order in which an in-place rescaling of percent_grid by NumPy computes it.
std::vector<double> even_edges(double low, double high, std::size_t bins);

// Edge j is np.percentile (linear interpolation) of the non-NaN values of a and
// b together at the level g(j) of percent_grid, bit for bit.
// Throws std::invalid_argument when neither sample holds a value.
std::vector<double> percentile_edges(const double* a, std::size_t na, const double* b,
                                     std::size_t nb, std::size_t bins);

// Quantiles of the non-NaN values of x[0, n) at the levels (fractions), as
// np.quantile(values, levels) with its default "linear" method, bit for bit.
// Throws std::invalid_argument when x holds no value or a level is NaN or
// outside [0, 1].
std::vector<double> quantiles(const double* x, std::size_t n, const double* levels,
                              std::size_t n_levels);

// Writes to out[i] the number of edges strictly below x[i], as a double: for
// sorted edges np.searchsorted(edges, x[i], "left"), so x at or below edges[0]
// gives 0 and x above the last edge gives n_edges. The edges may come in any
// order (a NaN edge is below nothing); a NaN x[i] gives NaN.
void edges_below(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                 double* out);

// Counts of x per bin, as np.histogram(x, edges)[0]: bin j holds
// edges[j] <= v < edges[j + 1], the last bin also holds v == edges[last];
// values outside the edges and NaN are counted nowhere. Throws
// std::invalid_argument for no edges, a NaN edge or decreasing edges.
std::vector<std::int64_t> histogram_counts(const double* x, std::size_t n,
                                           const double* edges, std::size_t n_edges);

// The bin of every x as np.histogram(x, edges) counts it, written to
// out[0, n): -1 for a value outside the edges, -2 for NaN. Throws as
// histogram_counts does.
void histogram_bins(const double* x, std::size_t n, const double* edges, std::size_t n_edges,
                    std::int32_t* out);

// Category codes of values in order of first appearance (pandas.factorize
// without sorting), written to codes[0, n): codes[i] is the number of distinct
// values met before the first one equal to x[i], or -1 for a missing value.
// Returns, per code, the position of its first appearance.
// Numbers compare with ==: NaN is missing, -0.0 and 0.0 are one category.
std::vector<std::int64_t> factorize(const double* x, std::size_t n, std::int64_t* codes);
std::vector<std::int64_t> factorize(const std::int64_t* x, std::size_t n, std::int64_t* codes);
// Texts compare by their bytes; a view without data (nullptr) is missing.
std::vector<std::int64_t> factorize(const std::string_view* x, std::size_t n,
                                    std::int64_t* codes);

// Codes of rows given as codes into a table of keys (a pandas categorical's codes, an arrow
// dictionary's indices), renumbered in order of first appearance as factorize numbers the keys the
// rows stand for: row i stands for key key_of[raw[i]] (-1: a missing key), and a negative raw code
// is a missing value. Writes codes[0, n) (-1 for missing) and returns, per code, the position of its
// first appearance. Throws std::invalid_argument for a raw code of n_table or more, or a key of
// n_keys or more.
template <class Raw>
std::vector<std::int64_t> recode_in_order(const Raw* raw, std::size_t n, const std::int64_t* key_of,
                                          std::size_t n_table, std::size_t n_keys, std::int64_t* codes);

// Occurrences of each code 0 .. n_codes - 1 in codes[0, n); negative codes
// (missing values) are skipped. Throws std::invalid_argument for a code of
// n_codes or more.
std::vector<std::int64_t> code_counts(const std::int64_t* codes, std::size_t n,
                                      std::size_t n_codes);

// ---- Labelled counts of one column for the chart summaries (pandas'
// value_counts with and without bins).

// What one pass over a numeric column tells: the values not missing, their
// infinities, the smallest and largest finite value and, when there are at
// most `max_distinct` of them, the distinct values (-0.0 as 0.0) with their
// counts, in no particular order. A value is missing where `missing`
// (optional, one flag per value) is set, or when it is NaN; NaN where
// `missing` is not set is also counted in `nan`.
template <class T>
struct ColumnSummary {
    std::size_t present = 0;  // values neither missing nor NaN, infinities included
    std::size_t nan = 0;
    std::size_t negative_infinite = 0;
    std::size_t positive_infinite = 0;
    std::size_t finite = 0;
    T low{}, high{};  // of the finite values; meaningful when finite > 0
    bool many = false;  // more than max_distinct distinct values: `distinct` is empty
    std::vector<T> distinct;
    std::vector<std::int64_t> counts;
};
ColumnSummary<double> summarize_column(const double* x, const std::uint8_t* missing, std::size_t n,
                                       std::size_t max_distinct);
ColumnSummary<std::int64_t> summarize_column(const std::int64_t* x, const std::uint8_t* missing,
                                             std::size_t n, std::size_t max_distinct);

// The slots of a table that counts up to max_distinct distinct values, each
// of kDistinctSlotBytes (a value and its count). summarize_column holds two
// such tables of min(max_distinct, n) values, and one more for each worker
// beyond the first while the workers' tables hold no more slots than there
// are values. Throws std::length_error for a max_distinct whose table cannot
// be indexed.
constexpr std::size_t kDistinctSlotBytes = 16;
std::size_t distinct_table_slots(std::size_t max_distinct);

// Counts of the finite values of x per right-closed bin, as pandas.cut(x,
// edges, include_lowest=True) tallies them: a value v (v / 2 with `halve`)
// goes to bin k - 1, k being the number of edges below v, and to bin 0 when
// v equals edges[0]; values outside the edges are counted nowhere, or with
// `clamp` in the first or last bin. NaN, the infinities and the values where
// `missing` (optional) is set are left out. Each value counts weights[i]
// (optional) times, else once; integers are compared as the nearest double.
// Throws std::invalid_argument for fewer than two edges, a NaN edge or
// decreasing edges.
struct RightClosedBins {
    const double* edges;
    std::size_t n_edges;
    bool halve;
    bool clamp;
};
std::vector<std::int64_t> right_closed_counts(const double* x, const std::uint8_t* missing,
                                              const std::int64_t* weights, std::size_t n,
                                              const RightClosedBins& bins);
std::vector<std::int64_t> right_closed_counts(const std::int64_t* x, const std::uint8_t* missing,
                                              const std::int64_t* weights, std::size_t n,
                                              const RightClosedBins& bins);

// Distinct keys (such as the addresses of objects) in order of first
// appearance, each with its first position and its number of occurrences.
struct KeyCounts {
    std::vector<std::uint64_t> keys;
    std::vector<std::int64_t> first;
    std::vector<std::int64_t> counts;
};
KeyCounts key_counts(const std::uint64_t* keys, std::size_t n);

// The keys of `found` grouped by their texts (views[k] is the text of
// found.keys[k]; a view without data stands for a missing value, left out):
// per distinct text in order of first appearance, its first position and the
// sum of its keys' counts (`keys` is left empty).
KeyCounts text_counts(const KeyCounts& found, const std::string_view* views);

// Sum of term(0) .. term(n - 1) in the order of NumPy's pairwise summation:
// plain below 8 terms, eight running sums up to 128 terms, halves (cut at a
// multiple of 8) above; every sum in the type Sum (float for NumPy's float32
// loop).
template <class Sum, class Term>
Sum pairwise_accumulate_as(std::size_t begin, std::size_t n, const Term& term) {
    if (n < 8) {
        Sum res = 0;
        for (std::size_t i = 0; i < n; ++i) res += term(begin + i);
        return res;
    }
    if (n <= 128) {
        Sum r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = term(begin + j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += term(begin + i + j);
        Sum res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += term(begin + i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_accumulate_as<Sum>(begin, n2, term) +
           pairwise_accumulate_as<Sum>(begin + n2, n - n2, term);
}

template <class Term>
double pairwise_accumulate(std::size_t begin, std::size_t n, const Term& term) {
    return pairwise_accumulate_as<double>(begin, n, term);
}

// Sum of x[0, n) as np.sum of a contiguous float64 array, bit for bit: the
// pairwise sums of consecutive runs of `block` values (the last one shorter)
// added in order to 0.0; block 0 stands for one run of all n. NumPy 2.3 and
// later sum the whole array at once; earlier versions hand their pairwise
// loop runs of np.getbufsize() values.
double pairwise_sum(const double* x, std::size_t n, std::size_t block);

// math.fsum of x[0, n) (finite values), as Python computes it: Shewchuk's exact partial sums,
// then their sum rounded once to the nearest double (ties to even).
double exact_sum(const double* x, std::size_t n);

// Jensen-Shannon distance of two distributions of n entries, natural
// logarithm, as scipy.spatial.distance.jensenshannon(p, q): both are
// normalised to sum 1, then sqrt((sum rel_entr(p, m) + sum rel_entr(q, m)) / 2)
// with m = (p + q) / 2; every sum as pairwise_sum with the given block.
double jensen_shannon(const double* p, const double* q, std::size_t n, std::size_t block);

// A float64 function of one array in the form of a NumPy ufunc's inner loop: loop(args, dimensions,
// steps, data) with args {in, out}, dimensions {n} and steps {8, 8}. NumPy's own loop (fetched by
// the bindings) gives its ufunc's values bit for bit, which its SIMD code may not share with libm's;
// its loops need no GIL.
struct ArrayLoop {
    using Loop = void (*)(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void* data);
    Loop loop = nullptr;
    void* data = nullptr;

    // out[0, n) = the function of in[0, n).
    void operator()(const double* in, double* out, std::size_t n) const;
};

// The share that psi counts for an empty bin (the library's EMPTY_BIN_FRACTION).
inline constexpr double kEmptyBinFraction = 0.0001;

// Population stability index of two lists of n bin fractions, as the library's psi_of_fractions
// computes it with NumPy: each fraction of 0 counted as kEmptyBinFraction, then
// np.sum((e - a) * log(e / a)) with `log` NumPy's float64 loop, the sum as pairwise_sum with the
// given block.
double psi(const double* e, const double* a, std::size_t n, std::size_t block, const ArrayLoop& log);

// A natural logarithm for sums that carry an error bound, faster than std::log over arrays:
// out[i] = ln(x[i]) within screening_log_error(out[i]), as screening_log gives it; an x that is
// not a positive normal finite number (0, subnormal, infinite, negative, NaN) gets std::log(x).
void screening_logs(const double* x, double* out, std::size_t n);

// The largest distance of screening_log's value r from the natural logarithm of its argument:
// half a unit of r's last place for the final rounding, and kScreeningLogAbsolute for the rest
// (see screening_log).
inline constexpr double kScreeningLogAbsolute = 4e-16;
inline double screening_log_error(double r) {
    return 0x1p-53 * (r < 0 ? -r : r) + kScreeningLogAbsolute;
}

// GCC's vectors of two doubles and of two words: SSE2's registers, which every x86-64 has (and
// which SSE2 compares, selects and divides in whole, unlike vectors of four without AVX); and of
// four, AVX2's, for code made for that target.
inline constexpr std::size_t kLanes = 2;
typedef double DoubleLanes __attribute__((vector_size(16)));
typedef std::uint64_t WordLanes __attribute__((vector_size(16)));
typedef double WideDoubleLanes __attribute__((vector_size(32)));
typedef std::uint64_t WideWordLanes __attribute__((vector_size(32)));

namespace screening {
// ln 2 in two parts: k * kLn2High is exact for |k| < 2^21 (kLn2High has 32 significant bits),
// and kLn2High + kLn2Low is within 1.2e-26 of ln 2.
inline constexpr double kLn2High = 0x1.62e42feep-1;
inline constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
inline constexpr std::uint64_t kSqrtHalfBits = 0x3FE6A09E667F3BCDull;  // sqrt(1/2), rounded
inline constexpr std::uint64_t kMantissaBits = (std::uint64_t{1} << 52) - 1;
inline constexpr std::uint64_t kTwo52Bits = 0x4330000000000000ull;  // 2^52
}  // namespace screening

// out = ln(x) for a positive normal finite x, within screening_log_error(out); one at a time (D
// double, W std::uint64_t) or in lanes (DoubleLanes and WordLanes, or the wide ones), by the
// same operations, so with the same bits.
//
// Range reduction: x = 2^k m with m in [sqrt(1/2), sqrt(2)), exact: m's bits are x's offset
// from those of sqrt(1/2) kept below the exponent, added back; k + 1024 is the offset's
// exponent field (2 to 2048), read as a double through 2^52's mantissa. On the reduced interval
// f = m - 1 is exact (Sterbenz), s = f / (2 + f) has |s| <= 3 - 2 sqrt(2) < 0.1716, and ln m =
// 2 atanh(s) = 2s + 2s z Q(z), z = s^2, Q(z) = sum over j = 1 .. 9 of z^(j - 1) / (2j + 1): the
// series of atanh up to s^19 (Q of degree 8 in z, each term after the first at most 0.03 of
// it). Its tail, sum over j >= 10 of 2|s|^(2j + 1) / (2j + 1), is at most 2|s| z^10 / (21 (1 -
// z)) < 2.5e-17 |ln m| (as |ln m| >= 2|s|).
// Rounding, with u = 2^-53: s carries 2u of relative error (two roundings), which 2s passes on
// to ln m as 2u |ln m|; the correction 2s z Q (at most 0.0203 |s|) carries 12u of its own, and
// the last sum rounds by u |ln m|: on the reduced interval the error is at most 3.5u |ln m|, a
// relative error of 3.9e-16 and an absolute one of 1.4e-16 (|ln m| <= ln sqrt(2) < 0.3466).
// Then r = k ln2_high + (k ln2_low + ln m): the product k ln2_high is exact (|k| <= 1075), the
// inner sum rounds by at most 3.9e-17, ln2_high + ln2_low misses ln 2 by 1.2e-26 (k times that
// is below 1.3e-23) and the final sum rounds by u |r|. In all |r - ln x| <= u |r| + 1.8e-16,
// within screening_log_error's u |r| + 4e-16.
template <class D, class W>
__attribute__((always_inline)) inline void screening_log(const D& x, D& out) {
    using namespace screening;
    const W offset = __builtin_bit_cast(W, x) - kSqrtHalfBits + (std::uint64_t{1024} << 52);
    const D k = __builtin_bit_cast(D, (offset >> 52) | kTwo52Bits) - (0x1p52 + 1024.0);
    const D m = __builtin_bit_cast(D, (offset & kMantissaBits) + kSqrtHalfBits);
    const D f = m - 1.0;
    const D s = f / (2.0 + f);
    const D z = s * s;
    // Q by Estrin's scheme: short chains of dependent operations, which run side by side.
    const D z2 = z * z;
    const D z4 = z2 * z2;
    const D low = (1.0 / 3 + z * (1.0 / 5)) + z2 * (1.0 / 7 + z * (1.0 / 9));
    const D high = (1.0 / 11 + z * (1.0 / 13)) + z2 * (1.0 / 15 + z * (1.0 / 17));
    const D poly = low + z4 * (high + z4 * (1.0 / 19));
    const D two_s = 2.0 * s;
    const D log_m = two_s + two_s * (z * poly);
    out = k * kLn2High + (k * kLn2Low + log_m);
}

// Kullback-Leibler divergence of p from q, natural logarithm, as
// scipy.stats.entropy(p, q): both normalised to sum 1, then the sum of
// rel_entr(p, q); every sum as pairwise_sum with the given block.
double kl_divergence(const double* p, const double* q, std::size_t n, std::size_t block);

}  // namespace vaxo

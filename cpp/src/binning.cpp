// Histogram binning of two samples and the distances between binned samples.
#include "vaxo/binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "vaxo/parallel.hpp"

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

// Tallies of the values of the parts: bin_of(v) returns the bin of v or `skip`.
template <class BinOf>
std::vector<std::int64_t> tally(const std::vector<Span>& parts, std::size_t n_bins,
                                BinOf&& bin_of) {
    constexpr std::size_t skip = std::numeric_limits<std::size_t>::max();
    return parallel_tally(total_size(parts), n_bins,
                          [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
                              visit(parts, begin, end, [&](double v) {
                                  const std::size_t bin = bin_of(v);
                                  if (bin != skip) ++counts[bin];
                              });
                          });
}

// An unsigned key whose order is the numeric order of the (non-NaN) doubles.
inline std::uint64_t order_key(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) ? ~bits : (bits | 0x8000000000000000ULL);
}

constexpr std::size_t kSortBelow = std::size_t{1} << 14;
constexpr int kDigitBits = 11;

// Writes to out[i] the value of rank ranks[i] (0-based, ascending order) of
// the `count` non-NaN values of the parts, whose order keys agree above bit
// `hi`. ranks must be ascending. Radix selection: the values are split by
// the next digit of their keys, and only the buckets holding a wanted rank are
// visited again, so the result is exact without sorting all values.
void select_ranks(const std::vector<Span>& parts, std::size_t count, int hi,
                  const std::size_t* ranks, double* out, std::size_t n_ranks) {
    if (n_ranks == 0) return;
    if (count <= kSortBelow || hi == 0) {
        std::vector<double> values;
        values.reserve(count);
        visit(parts, 0, total_size(parts), [&](double v) {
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
    constexpr std::size_t skip = std::numeric_limits<std::size_t>::max();
    auto bucket_of = [&](double v) -> std::size_t {
        return std::isnan(v) ? skip : static_cast<std::size_t>((order_key(v) >> shift) & mask);
    };
    const std::vector<std::int64_t> counts = tally(parts, n_buckets, bucket_of);

    // Bucket of each wanted rank, and the rank within that bucket.
    std::vector<std::size_t> slot_of_bucket(n_buckets, skip);
    std::vector<std::size_t> slot_buckets, slot_first_rank, slot_start;
    std::vector<std::size_t> inner_ranks(n_ranks);
    std::size_t bucket = 0, start = 0;
    for (std::size_t i = 0; i < n_ranks; ++i) {
        while (start + static_cast<std::size_t>(counts[bucket]) <= ranks[i]) {
            start += static_cast<std::size_t>(counts[bucket]);
            ++bucket;
        }
        if (slot_of_bucket[bucket] == skip) {
            slot_of_bucket[bucket] = slot_buckets.size();
            slot_buckets.push_back(bucket);
            slot_first_rank.push_back(i);
            slot_start.push_back(start);
        }
        inner_ranks[i] = ranks[i] - start;
    }

    // Gather the values of the wanted buckets, worker by worker.
    const std::size_t total = total_size(parts);
    const std::size_t workers = worker_count(total);
    const std::size_t n_slots = slot_buckets.size();
    std::vector<std::vector<std::vector<double>>> gathered(
        workers, std::vector<std::vector<double>>(n_slots));
    parallel_for(total, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        auto& mine = gathered[w];
        visit(parts, begin, end, [&](double v) {
            const std::size_t b = bucket_of(v);
            if (b == skip) return;
            const std::size_t slot = slot_of_bucket[b];
            if (slot != skip) mine[slot].push_back(v);
        });
    });
    for (std::size_t s = 0; s < n_slots; ++s) {
        std::vector<double> values;
        values.reserve(static_cast<std::size_t>(counts[slot_buckets[s]]));
        for (std::size_t w = 0; w < workers; ++w) {
            values.insert(values.end(), gathered[w][s].begin(), gathered[w][s].end());
            std::vector<double>().swap(gathered[w][s]);
        }
        const std::size_t first = slot_first_rank[s];
        const std::size_t last = s + 1 < n_slots ? slot_first_rank[s + 1] : n_ranks;
        select_ranks({Span{values.data(), values.size()}}, values.size(), shift,
                     inner_ranks.data() + first, out + first, last - first);
    }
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

}  // namespace

std::size_t count_valid(const double* x, std::size_t n) {
    const std::vector<std::int64_t> counts =
        tally({Span{x, n}}, 1, [](double v) { return std::isnan(v) ? ~std::size_t{0} : 0; });
    return static_cast<std::size_t>(counts[0]);
}

std::vector<double> percent_grid(std::size_t bins) {
    if (bins == 0) throw std::invalid_argument("the number of bins must be at least 1, got 0");
    std::vector<double> grid(bins + 1);
    const double k = static_cast<double>(bins);
    for (std::size_t j = 0; j <= bins; ++j) grid[j] = static_cast<double>(j) / k * 100.0;
    return grid;
}

std::vector<double> even_edges(const double* a, std::size_t na, const double* b,
                               std::size_t nb, std::size_t bins) {
    const std::vector<Span> parts{Span{a, na}, Span{b, nb}};
    const std::size_t total = na + nb;
    const std::size_t workers = worker_count(total);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> lows(workers, inf), highs(workers, -inf);
    std::vector<char> seen(workers, 0);
    parallel_for(total, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        double lo = inf, hi = -inf;
        bool any = false;
        visit(parts, begin, end, [&](double v) {
            if (std::isnan(v)) return;
            any = true;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        });
        lows[w] = lo;
        highs[w] = hi;
        seen[w] = any;
    });
    if (std::find(seen.begin(), seen.end(), 1) == seen.end())
        throw std::invalid_argument("the samples hold no value to bin");
    const double lo = *std::min_element(lows.begin(), lows.end());
    const double hi = *std::max_element(highs.begin(), highs.end());
    std::vector<double> edges = percent_grid(bins);
    // The grid runs from 0 to 100: shifting by its minimum changes nothing, and
    // the scale is (max - min) divided by its maximum, 100.
    const double scale = (hi - lo) / 100.0;
    for (double& e : edges) {
        const double scaled = e * scale;
        e = scaled + lo;
    }
    return edges;
}

std::vector<double> percentile_edges(const double* a, std::size_t na, const double* b,
                                     std::size_t nb, std::size_t bins) {
    const std::vector<Span> parts{Span{a, na}, Span{b, nb}};
    const std::size_t n = count_valid(a, na) + count_valid(b, nb);
    if (n == 0) throw std::invalid_argument("the samples hold no value to bin");
    const std::vector<double> grid = percent_grid(bins);
    const double last = static_cast<double>(n - 1);

    // np.quantile, method "linear": virtual index (n - 1) * q; indexes at or
    // above n - 1 take the largest value with the lower index recorded as -1.
    std::vector<std::size_t> lower(grid.size()), upper(grid.size());
    std::vector<double> gamma(grid.size());
    std::vector<std::size_t> ranks;
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const double q = grid[j] / 100.0;
        const double index = last * q;
        if (index >= last) {
            lower[j] = upper[j] = n - 1;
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
    select_ranks(parts, n, 64, ranks.data(), values.data(), ranks.size());
    auto value_of = [&](std::size_t rank) {
        return values[static_cast<std::size_t>(
            std::lower_bound(ranks.begin(), ranks.end(), rank) - ranks.begin())];
    };

    // NumPy's _lerp: a + (b - a) * t, or b - (b - a) * (1 - t) from t = 0.5 on.
    std::vector<double> edges(grid.size());
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const double lo = value_of(lower[j]);
        const double hi = value_of(upper[j]);
        const double t = gamma[j];
        const double diff = hi - lo;
        if (t >= 0.5) {
            const double step = diff * (1 - t);
            edges[j] = hi - step;
        } else {
            const double step = diff * t;
            edges[j] = lo + step;
        }
    }
    return edges;
}

std::vector<std::int64_t> histogram_counts(const double* x, std::size_t n,
                                           const double* edges, std::size_t n_edges) {
    check_edges(edges, n_edges);
    const std::size_t bins = n_edges - 1;
    if (bins == 0) return {};
    const double first = edges[0];
    const double last = edges[bins];
    constexpr std::size_t skip = std::numeric_limits<std::size_t>::max();
    return tally({Span{x, n}}, bins, [&](double v) -> std::size_t {
        if (!(v >= first && v <= last)) return skip;  // NaN fails both tests
        // Last edge at or below v (branch-free binary search); a value equal
        // to the last edge belongs to the last bin.
        std::size_t lo = 0, len = n_edges;
        while (len > 1) {
            const std::size_t half = len / 2;
            lo = edges[lo + half] <= v ? lo + half : lo;
            len -= half;
        }
        return lo == bins ? bins - 1 : lo;
    });
}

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

double pairwise_sum(const double* x, std::size_t n) {
    // np.sum starts the reduction from 0.0, so a sum of -0.0 values is 0.0.
    return 0.0 + pairwise_accumulate(0, n, [x](std::size_t i) { return x[i]; });
}

double jensen_shannon(const double* p, const double* q, std::size_t n) {
    const double p_total = pairwise_sum(p, n);
    const double q_total = pairwise_sum(q, n);
    std::vector<double> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double pi = p[i] / p_total;
        const double qi = q[i] / q_total;
        const double mi = (pi + qi) / 2.0;
        left[i] = rel_entr(pi, mi);
        right[i] = rel_entr(qi, mi);
    }
    const double js = pairwise_sum(left.data(), n) + pairwise_sum(right.data(), n);
    return std::sqrt(js / 2.0);
}

}  // namespace vaxo

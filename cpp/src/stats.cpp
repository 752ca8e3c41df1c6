// Statistics of two variables and per-group confusion counts.
#include "vaxo/stats.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sum of term(0) .. term(n - 1): blocks of a fixed size summed in NumPy's
// pairwise order by `workers` workers, then the block sums in block order, so
// the result does not depend on the number of workers.
template <class Term>
double block_sum(std::size_t n, const Term& term, std::size_t workers) {
    const std::size_t blocks = (n + kParallelBlock - 1) / kParallelBlock;
    std::vector<double> sums(blocks, 0.0);
    parallel_for(blocks, workers, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t first = b * kParallelBlock;
            sums[b] = pairwise_accumulate(first, std::min(kParallelBlock, n - first), term);
        }
    });
    double total = 0.0;
    for (double s : sums) total += s;
    return total;
}

// Whether x[0, n) holds a NaN or only equal values, checked by `workers` workers.
bool nan_or_constant(const double* x, std::size_t n, std::size_t workers) {
    workers = std::max<std::size_t>(1, std::min(workers, n));
    std::vector<char> found(workers, 0);
    parallel_for(n, workers, [&](std::size_t begin, std::size_t end, std::size_t w) {
        bool nan = false, varies = false;
        for (std::size_t i = begin; i < end; ++i) {
            nan |= std::isnan(x[i]);
            varies |= x[i] != x[0];
        }
        found[w] = nan ? 2 : (varies ? 1 : 0);
    });
    bool varies = false;
    for (char f : found) {
        if (f == 2) return true;
        varies |= f == 1;
    }
    return !varies;
}

// One variable's values over a set of rows with what pearson() needs of them
// alone: its mean and centred sum of squares, and whether it is usable (at
// least 2 values, no NaN, not all equal).
struct Operand {
    const double* data = nullptr;
    std::size_t n = 0;
    double mean = kNaN;
    double squares = kNaN;
    bool usable = false;
};

// The mean and centred squares of x[0, n), known to hold at least 2 values,
// no NaN and not only equal ones.
Operand centred_checked(const double* x, std::size_t n, std::size_t workers) {
    Operand o;
    o.data = x;
    o.n = n;
    o.mean = block_sum(n, [x](std::size_t i) { return x[i]; }, workers) / static_cast<double>(n);
    const double m = o.mean;
    o.squares = block_sum(n, [x, m](std::size_t i) { return (x[i] - m) * (x[i] - m); }, workers);
    o.usable = true;
    return o;
}

Operand centred(const double* x, std::size_t n, std::size_t workers) {
    if (n < 2 || nan_or_constant(x, n, workers)) return Operand{x, n, kNaN, kNaN, false};
    return centred_checked(x, n, workers);
}

// centred() of x at rows[0, m), gathered into out[0, m) while checking them.
Operand centred_gathered(const double* x, const std::int64_t* rows, std::size_t m, double* out,
                         std::size_t workers) {
    bool nan = false, varies = false;
    // Rows of a segment lie scattered over the column: ask for them a little ahead.
    constexpr std::size_t kAhead = 32;
    for (std::size_t k = 0; k < m; ++k) {
        if (k + kAhead < m) __builtin_prefetch(x + rows[k + kAhead]);
        const double value = x[rows[k]];
        out[k] = value;
        nan |= std::isnan(value);
        varies |= value != out[0];
    }
    if (m < 2 || nan || !varies) return Operand{out, m, kNaN, kNaN, false};
    return centred_checked(out, m, workers);
}

// Pearson's coefficient of two operands over the same rows, in np.corrcoef's
// order of operations: the covariance divided by both standard deviations
// (x's first), clipped.
double centred_pearson(const Operand& x, const Operand& y, std::size_t workers) {
    if (x.n < 2 || !x.usable || !y.usable) return kNaN;
    const double *dx = x.data, *dy = y.data;
    const double mx = x.mean, my = y.mean;
    const double sxy = block_sum(x.n, [=](std::size_t i) { return (dx[i] - mx) * (dy[i] - my); }, workers);
    const double dof = static_cast<double>(x.n) - 1;
    const double r = (sxy / dof) / std::sqrt(x.squares / dof) / std::sqrt(y.squares / dof);
    return std::clamp(r, -1.0, 1.0);
}

// Sorts v with std::sort on equal chunks in parallel, then merges the sorted
// chunks pairwise, the merges of one round in parallel.
template <class T, class Less>
void parallel_sort(std::vector<T>& v, Less less) {
    const std::size_t n = v.size();
    std::size_t chunks = 1;
    while (2 * chunks <= worker_count(n, kParallelBlock)) chunks *= 2;
    std::vector<std::size_t> bound(chunks + 1);
    for (std::size_t k = 0; k <= chunks; ++k) bound[k] = n * k / chunks;
    parallel_for(chunks, chunks, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t k = begin; k < end; ++k)
            std::sort(v.begin() + static_cast<std::ptrdiff_t>(bound[k]),
                      v.begin() + static_cast<std::ptrdiff_t>(bound[k + 1]), less);
    });
    if (chunks == 1) return;
    std::vector<T> other(n);
    std::vector<T>* from = &v;
    std::vector<T>* to = &other;
    for (std::size_t width = 1; width < chunks; width *= 2) {
        const std::size_t merges = chunks / (2 * width);
        parallel_for(merges, merges, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t m = begin; m < end; ++m) {
                const auto at = [&](std::size_t k) {
                    return static_cast<std::ptrdiff_t>(bound[k]);
                };
                const std::size_t k = 2 * width * m;
                std::merge(from->begin() + at(k), from->begin() + at(k + width),
                           from->begin() + at(k + width), from->begin() + at(k + 2 * width),
                           to->begin() + at(k), less);
            }
        });
        std::swap(from, to);
    }
    if (from != &v) v.swap(*from);
}

void check_code(std::int64_t code, std::size_t n_codes, const char* name) {
    if (code >= 0 && static_cast<std::uint64_t>(code) >= n_codes)
        throw std::invalid_argument(std::string(name) + " code " + std::to_string(code) +
                                    " is not below the number of codes " +
                                    std::to_string(n_codes));
}

// The values of y grouped by code, each group sorted ascending.
struct SortedGroups {
    std::vector<double> values;       // group after group
    std::vector<std::size_t> offset;  // start of group g; offset[n_groups] = end
    bool has_nan = false;

    std::size_t size(std::size_t g) const { return offset[g + 1] - offset[g]; }
    const double* begin(std::size_t g) const { return values.data() + offset[g]; }
};

SortedGroups sort_groups(const std::int64_t* groups, const double* y, std::size_t n,
                         std::size_t n_groups) {
    SortedGroups out;
    const std::vector<std::int64_t> sizes = code_counts(groups, n, n_groups);
    out.offset.assign(n_groups + 1, 0);
    for (std::size_t g = 0; g < n_groups; ++g)
        out.offset[g + 1] = out.offset[g] + static_cast<std::size_t>(sizes[g]);
    out.values.resize(out.offset[n_groups]);
    std::vector<std::size_t> fill(out.offset.begin(), out.offset.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (groups[i] < 0) continue;
        const double v = y[i];
        out.has_nan = out.has_nan || std::isnan(v);
        out.values[fill[static_cast<std::size_t>(groups[i])]++] = v;
    }
    if (out.has_nan) return out;
    // Largest groups first, so that the workers finish together.
    std::vector<std::size_t> order(n_groups);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return out.size(a) > out.size(b); });
    for_each_dynamic(n_groups, worker_count(out.values.size(), kParallelBlock), [&](std::size_t k) {
        double* first = out.values.data() + out.offset[order[k]];
        std::sort(first, first + out.size(order[k]));
    });
    return out;
}

// Twice the Mann-Whitney U of sorted a against sorted b: every couple with
// u > v counts 2, every couple with u == v counts 1.
std::int64_t twice_u(const double* a, std::size_t na, const double* b, std::size_t nb) {
    std::size_t below = 0, at_or_below = 0;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < na; ++i) {
        const double u = a[i];
        while (below < nb && b[below] < u) ++below;
        at_or_below = std::max(at_or_below, below);
        while (at_or_below < nb && b[at_or_below] <= u) ++at_or_below;
        total += static_cast<std::int64_t>(below + at_or_below);
    }
    return total;
}

// Codes renumbered 0 .. k - 1 in ascending order of the codes that occur
// (negative codes stay missing), for code counts far above the number of
// rows: the tables below then grow with the rows, not with the declared count.
std::vector<std::int64_t> compact_codes(const std::int64_t* codes, std::size_t n,
                                        std::size_t& n_codes) {
    std::vector<std::int64_t> present;
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] >= 0) present.push_back(codes[i]);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    std::vector<std::int64_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = codes[i] < 0 ? -1
                              : std::lower_bound(present.begin(), present.end(), codes[i]) -
                                    present.begin();
    n_codes = present.size();
    return out;
}

// Tables of more cells than this per row counted are left sparse.
constexpr std::size_t kDenseCellsPerRow = 4;

// Pearson's chi-square of the table of pairs (x, y), neither missing, over
// its rows and columns that hold counts: r by k counts whose row and column
// totals come from row_total and col_total, n pairs in all. The nonzero cells
// are found by sorting the pairs, so memory stays linear in the rows; the
// empty cells add their expected counts, n minus those of the filled ones.
double sparse_chi_square(const std::int64_t* x, const std::int64_t* y, std::size_t n,
                         const std::vector<std::int64_t>& row_total,
                         const std::vector<std::int64_t>& col_total, std::size_t pairs) {
    const auto n_y = static_cast<std::uint64_t>(col_total.size());
    std::vector<std::uint64_t> cells;
    cells.reserve(pairs);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] >= 0 && y[i] >= 0)
            cells.push_back(static_cast<std::uint64_t>(x[i]) * n_y + static_cast<std::uint64_t>(y[i]));
    parallel_sort(cells, std::less<std::uint64_t>());
    const double total = static_cast<double>(pairs);
    double chi2 = 0.0, filled_expected = 0.0;
    for (std::size_t start = 0; start < cells.size();) {
        std::size_t end = start + 1;
        while (end < cells.size() && cells[end] == cells[start]) ++end;
        const auto row = static_cast<std::size_t>(cells[start] / n_y);
        const auto col = static_cast<std::size_t>(cells[start] % n_y);
        const double expected =
            static_cast<double>(row_total[row]) * static_cast<double>(col_total[col]) / total;
        const double diff = static_cast<double>(end - start) - expected;
        chi2 += diff * diff / expected;
        filled_expected += expected;
        start = end;
    }
    return chi2 + (total - filled_expected);
}

// Cramer's V over the dense n_x by n_y table, without its empty rows and
// columns, its chi-square summed cell by cell as scipy sums it.
double dense_cramers_v(const std::int64_t* x, const std::int64_t* y, std::size_t n,
                       std::size_t n_x, std::size_t n_y) {
    const std::vector<std::int64_t> table = contingency_table(x, y, n, n_x, n_y);
    std::vector<std::size_t> rows, cols;
    for (std::size_t i = 0; i < n_x; ++i) {
        std::int64_t total = 0;
        for (std::size_t j = 0; j < n_y; ++j) total += table[i * n_y + j];
        if (total > 0) rows.push_back(i);
    }
    for (std::size_t j = 0; j < n_y; ++j) {
        std::int64_t total = 0;
        for (std::size_t i = 0; i < n_x; ++i) total += table[i * n_y + j];
        if (total > 0) cols.push_back(j);
    }
    if (cols.size() < 2 || rows.size() < 2) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> kept;
    kept.reserve(rows.size() * cols.size());
    double total = 0.0;
    for (std::size_t i : rows)
        for (std::size_t j : cols) {
            kept.push_back(static_cast<double>(table[i * n_y + j]));
            total += kept.back();
        }
    const double chi2 = chi_square(kept.data(), rows.size(), cols.size());
    const double phi = chi2 / total;
    const double smaller = static_cast<double>(std::min(rows.size(), cols.size()) - 1);
    return std::sqrt(phi / smaller);
}

}  // namespace

double pearson(const double* x, const double* y, std::size_t n) {
    const std::size_t workers = worker_count(n, kParallelBlock);
    const Operand ox = centred(x, n, workers);
    if (!ox.usable) return kNaN;
    return centred_pearson(ox, centred(y, n, workers), workers);
}

std::vector<double> average_ranks(const double* x, std::size_t n) {
    struct Item {
        double value;
        std::size_t index;
    };
    std::vector<Item> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = Item{x[i], i};
    parallel_sort(order, [](const Item& a, const Item& b) { return a.value < b.value; });
    std::vector<double> ranks(n);
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && order[end].value == order[start].value) ++end;
        // Positions start .. end - 1 hold the ranks start + 1 .. end.
        const double rank = static_cast<double>(start + 1 + end) / 2.0;
        for (std::size_t k = start; k < end; ++k) ranks[order[k].index] = rank;
        start = end;
    }
    return ranks;
}

double spearman(const double* x, const double* y, std::size_t n) {
    const auto has_nan = [n](const double* v) {
        return std::any_of(v, v + n, [](double e) { return std::isnan(e); });
    };
    if (n < 2 || has_nan(x) || has_nan(y)) return kNaN;
    const std::vector<double> rx = average_ranks(x, n);
    const std::vector<double> ry = average_ranks(y, n);
    return pearson(rx.data(), ry.data(), n);
}

std::vector<std::int64_t> contingency_table(const std::int64_t* x, const std::int64_t* y,
                                            std::size_t n, std::size_t n_x,
                                            std::size_t n_y) {
    if (n_y != 0 && n_x > std::numeric_limits<std::size_t>::max() / n_y)
        throw std::invalid_argument("a table of " + std::to_string(n_x) + " by " +
                                    std::to_string(n_y) + " cells cannot be indexed");
    return parallel_tally(n, n_x * n_y, [&](std::size_t begin, std::size_t end,
                                            std::int64_t* counts) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t a = x[i], b = y[i];
            check_code(a, n_x, "x");
            check_code(b, n_y, "y");
            if (a < 0 || b < 0) continue;
            ++counts[static_cast<std::size_t>(a) * n_y + static_cast<std::size_t>(b)];
        }
    });
}

double chi_square(const double* table, std::size_t r, std::size_t k) {
    std::vector<double> row_sum(r, 0.0), col_sum(k, 0.0);
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            row_sum[i] += table[i * k + j];
            col_sum[j] += table[i * k + j];
        }
    double n = 0.0;
    for (double c : col_sum) n += c;
    double chi2 = 0.0;
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const double expected = row_sum[i] * col_sum[j] / n;
            const double diff = table[i * k + j] - expected;
            chi2 += diff * diff / expected;
        }
    return chi2;
}

double cramers_v(const std::int64_t* x, const std::int64_t* y, std::size_t n,
                 std::size_t n_x, std::size_t n_y) {
    // Declared counts beyond the rows are renumbered over the codes that occur.
    std::vector<std::int64_t> compact_x, compact_y;
    if (n_x > n) {
        for (std::size_t i = 0; i < n; ++i) check_code(x[i], n_x, "x");
        compact_x = compact_codes(x, n, n_x);
        x = compact_x.data();
    }
    if (n_y > n) {
        for (std::size_t i = 0; i < n; ++i) check_code(y[i], n_y, "y");
        compact_y = compact_codes(y, n, n_y);
        y = compact_y.data();
    }
    const std::size_t dense_cells = kDenseCellsPerRow * n + 4096;
    if (n_y == 0 || n_x <= dense_cells / n_y) return dense_cramers_v(x, y, n, n_x, n_y);

    std::vector<std::int64_t> row_total(n_x, 0), col_total(n_y, 0);
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
        check_code(x[i], n_x, "x");
        check_code(y[i], n_y, "y");
        if (x[i] < 0 || y[i] < 0) continue;
        ++row_total[static_cast<std::size_t>(x[i])];
        ++col_total[static_cast<std::size_t>(y[i])];
        ++pairs;
    }
    const auto filled = [](const std::vector<std::int64_t>& totals) {
        return static_cast<std::size_t>(
            std::count_if(totals.begin(), totals.end(), [](std::int64_t t) { return t > 0; }));
    };
    const std::size_t rows = filled(row_total), cols = filled(col_total);
    if (cols < 2 || rows < 2) return kNaN;
    const double chi2 = sparse_chi_square(x, y, n, row_total, col_total, pairs);
    const double smaller = static_cast<double>(std::min(rows, cols) - 1);
    return std::sqrt(chi2 / static_cast<double>(pairs) / smaller);
}

double rank_biserial(const std::int64_t* groups, const double* y, std::size_t n,
                     std::size_t n_groups) {
    const SortedGroups sorted = sort_groups(groups, y, n, n_groups);
    if (sorted.has_nan) return kNaN;
    std::vector<std::size_t> filled;
    for (std::size_t g = 0; g < n_groups; ++g)
        if (sorted.size(g) > 0) filled.push_back(g);
    if (filled.size() < 2) return kNaN;
    // The pairs (a, b), a < b, are visited row by row: each row keeps its first
    // coefficient of largest magnitude, so memory stays linear in the groups.
    const std::size_t last = filled.size() - 1;
    std::vector<double> row_best(last);
    for_each_dynamic(last, worker_count(sorted.values.size(), kParallelBlock), [&](std::size_t i) {
        const std::size_t a = filled[i];
        double best = 0.0;
        for (std::size_t j = i + 1; j < filled.size(); ++j) {
            const std::size_t b = filled[j];
            const std::int64_t u2 = twice_u(sorted.begin(a), sorted.size(a), sorted.begin(b), sorted.size(b));
            const auto pairs_count = static_cast<std::int64_t>(sorted.size(a)) *
                                     static_cast<std::int64_t>(sorted.size(b));
            // (2 U) / (n_a n_b) - 1, with 2 U exact; the first of equal magnitudes wins.
            const double r = static_cast<double>(u2) / static_cast<double>(pairs_count) - 1;
            if (j == i + 1 || std::fabs(r) > std::fabs(best)) best = r;
        }
        row_best[i] = best;
    });
    double best = row_best[0];
    for (std::size_t i = 1; i < last; ++i)
        if (std::fabs(row_best[i]) > std::fabs(best)) best = row_best[i];
    return best;
}

double kruskal_h(const std::int64_t* groups, const double* y, std::size_t n,
                 std::size_t n_groups) {
    std::vector<double> values;
    std::vector<std::int64_t> sizes(n_groups, 0);
    bool has_nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        check_code(groups[i], n_groups, "group");
        if (groups[i] < 0) continue;
        has_nan = has_nan || std::isnan(y[i]);
        values.push_back(y[i]);
        ++sizes[static_cast<std::size_t>(groups[i])];
    }
    const auto filled = std::count_if(sizes.begin(), sizes.end(), [](std::int64_t s) { return s > 0; });
    if (has_nan || filled < 2) return kNaN;
    parallel_sort(values, std::less<double>());

    // Each distinct value with its rank doubled (tied values share the average
    // of their ranks, a whole number once doubled) and its tie term, in
    // ascending order of value as scipy.stats.tiecorrect lists them.
    const std::size_t total = values.size();
    std::vector<double> distinct, tie_terms;
    std::vector<std::int64_t> twice_rank;
    for (std::size_t start = 0; start < total;) {
        std::size_t end = start + 1;
        while (end < total && values[end] == values[start]) ++end;
        distinct.push_back(values[start]);
        twice_rank.push_back(static_cast<std::int64_t>(start + 1 + end));
        const auto t = static_cast<double>(end - start);
        tie_terms.push_back(std::pow(t, 3.0) - t);
        start = end;
    }
    // The doubled rank sum of each group, one lookup per row.
    const std::vector<std::int64_t> twice_rank_sum =
        parallel_tally(n, n_groups, [&](std::size_t begin, std::size_t end, std::int64_t* sums) {
            for (std::size_t i = begin; i < end; ++i) {
                if (groups[i] < 0) continue;
                const auto at = std::lower_bound(distinct.begin(), distinct.end(), y[i]) - distinct.begin();
                sums[groups[i]] += twice_rank[static_cast<std::size_t>(at)];
            }
        });

    // scipy.stats.tiecorrect and kruskal, in their order of operations.
    const double size = static_cast<double>(total);
    const double correction =
        1.0 - pairwise_sum(tie_terms.data(), tie_terms.size(), 0) / (std::pow(size, 3.0) - size);
    if (correction == 0.0) return kNaN;
    double ssbn = 0.0;
    for (std::size_t g = 0; g < n_groups; ++g) {
        if (sizes[g] == 0) continue;
        const double rank_sum = static_cast<double>(twice_rank_sum[g]) / 2.0;
        ssbn += rank_sum * rank_sum / static_cast<double>(sizes[g]);
    }
    double h = 12.0 / (size * (size + 1)) * ssbn - 3 * (size + 1);
    h /= correction;
    return h;
}

namespace {

// The codes of `variable` at `rows`, renumbered 0 .. k - 1 in order of first
// appearance (negative codes stay missing, -1); returns k. A dense map serves
// code counts of the order of the rows, a hash map larger ones.
std::size_t renumbered_codes(const std::int64_t* variable, std::int64_t code_count,
                             const std::int64_t* rows, std::size_t m, std::int64_t* out) {
    const auto count = static_cast<std::size_t>(code_count);
    std::int64_t next = 0;
    const auto checked = [&](std::int64_t code) {
        if (code >= code_count)
            throw std::invalid_argument("code " + std::to_string(code) +
                                        " is not below the variable's code count " +
                                        std::to_string(code_count));
        return code;
    };
    if (count <= 4 * m + 4096) {
        std::vector<std::int64_t> number(count, -1);
        for (std::size_t k = 0; k < m; ++k) {
            const std::int64_t code = checked(variable[rows[k]]);
            if (code < 0) {
                out[k] = -1;
                continue;
            }
            std::int64_t& slot = number[static_cast<std::size_t>(code)];
            if (slot < 0) slot = next++;
            out[k] = slot;
        }
    } else {
        std::unordered_map<std::int64_t, std::int64_t> number;
        for (std::size_t k = 0; k < m; ++k) {
            const std::int64_t code = checked(variable[rows[k]]);
            out[k] = code < 0 ? -1 : number.emplace(code, next).first->second;
            if (code >= 0 && out[k] == next) ++next;
        }
    }
    return static_cast<std::size_t>(next);
}

void gather(const double* variable, const std::int64_t* rows, std::size_t m, double* out) {
    for (std::size_t k = 0; k < m; ++k) out[k] = variable[rows[k]];
}

void check_pair_arguments(const PairVariables& v, const std::int64_t* positions,
                          std::size_t n_positions, const std::int64_t* offsets,
                          std::size_t n_sets, const std::int64_t* jobs, std::size_t n_jobs) {
    const auto bad = [](const std::string& what) { throw std::invalid_argument(what); };
    if (offsets[0] != 0 || static_cast<std::size_t>(offsets[n_sets]) != n_positions)
        bad("the set offsets must run from 0 to the number of positions " +
            std::to_string(n_positions));
    for (std::size_t s = 0; s < n_sets; ++s)
        if (offsets[s + 1] < offsets[s]) bad("the set offsets must not decrease");
    for (std::size_t k = 0; k < n_positions; ++k)
        if (positions[k] < 0 || static_cast<std::size_t>(positions[k]) >= v.n)
            bad("row position " + std::to_string(positions[k]) + " is outside 0 .. " +
                std::to_string(v.n) + " - 1");
    for (std::size_t j = 0; j < n_jobs; ++j) {
        const std::int64_t* job = jobs + 4 * j;
        const std::int64_t measure = job[0], x = job[1], y = job[2], set = job[3];
        if (measure < 0 || measure >= kPairMeasures)
            bad("job " + std::to_string(j) + " names the unknown measure " + std::to_string(measure));
        const std::size_t x_count = measure == kPairPearson ? v.n_floats : v.n_codes;
        const std::size_t y_count = measure == kPairCramersV ? v.n_codes : v.n_floats;
        if (x < 0 || static_cast<std::size_t>(x) >= x_count || y < 0 ||
            static_cast<std::size_t>(y) >= y_count)
            bad("job " + std::to_string(j) + " names a variable that does not exist");
        if (set < 0 || static_cast<std::size_t>(set) >= n_sets)
            bad("job " + std::to_string(j) + " names the set " + std::to_string(set) +
                " of " + std::to_string(n_sets));
    }
}

// The Pearson jobs of a pair_measures call. Every value equals pearson() of
// the set's values, read in set order; the jobs only share the reading. A
// variable that several jobs of one set use ("shared", such as the target
// against every feature) is gathered, checked and centred once, and a set of
// all rows in order is read in place. The jobs that read the same variable for
// themselves run one after the other, set after set, so that its column comes
// from the cache after the first.
class PearsonJobs {
public:
    PearsonJobs(const PairVariables& v, const std::int64_t* positions, const std::int64_t* offsets,
                std::size_t n_sets, const std::int64_t* jobs, std::vector<std::size_t> numbers)
        : v_(v), positions_(positions), offsets_(offsets), jobs_(jobs),
          numbers_(std::move(numbers)), in_place_(n_sets, false) {
        std::vector<std::unordered_map<std::size_t, std::size_t>> uses(n_sets);
        for (std::size_t j : numbers_) {
            auto& counts = uses[set_of(j)];
            ++counts[x_of(j)];
            if (y_of(j) != x_of(j)) ++counts[y_of(j)];
        }
        for (std::size_t s = 0; s < n_sets; ++s) {
            if (uses[s].empty()) continue;
            in_place_[s] = size(s) == v_.n && is_identity(positions_ + offsets_[s], v_.n);
            for (const auto& [variable, count] : uses[s])
                if (count > 1) shared_.push_back(Shared{s, variable, {}, {}});
        }
        std::sort(shared_.begin(), shared_.end(), [](const Shared& a, const Shared& b) {
            return a.set != b.set ? a.set < b.set : a.variable < b.variable;
        });
        std::vector<std::pair<std::size_t, std::size_t>> order;
        order.reserve(numbers_.size());
        for (std::size_t j : numbers_) order.emplace_back(own_variable(j), j);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < order.size(); ++k) numbers_[k] = order[k].second;
    }

    void run(std::vector<double>& out) {
        std::size_t workers = outer_workers(shared_.size());
        std::size_t inner = workers > 1 ? 1 : inner_workers();
        for_each_dynamic(shared_.size(), workers, [&](std::size_t k) {
            Shared& item = shared_[k];
            item.operand = read(item.set, item.variable, item.values, inner);
        });
        workers = outer_workers(numbers_.size());
        inner = workers > 1 ? 1 : inner_workers();
        std::vector<std::vector<double>> scratch(2 * workers);
        for_each_dynamic_worker(numbers_.size(), workers, [&](std::size_t k, std::size_t w) {
            const std::size_t j = numbers_[k];
            const std::size_t set = set_of(j), x = x_of(j), y = y_of(j);
            const Shared* fixed_x = find_shared(set, x);
            const Operand ox = fixed_x != nullptr ? fixed_x->operand : read(set, x, scratch[2 * w], inner);
            if (!ox.usable) return;
            const Shared* fixed_y = find_shared(set, y);
            const Operand oy = fixed_y != nullptr ? fixed_y->operand : read(set, y, scratch[2 * w + 1], inner);
            out[j] = centred_pearson(ox, oy, inner);
        });
    }

private:
    struct Shared {
        std::size_t set, variable;
        std::vector<double> values;
        Operand operand;
    };

    std::size_t set_of(std::size_t j) const { return static_cast<std::size_t>(jobs_[4 * j + 3]); }
    std::size_t x_of(std::size_t j) const { return static_cast<std::size_t>(jobs_[4 * j + 1]); }
    std::size_t y_of(std::size_t j) const { return static_cast<std::size_t>(jobs_[4 * j + 2]); }

    std::size_t size(std::size_t set) const {
        return static_cast<std::size_t>(offsets_[set + 1] - offsets_[set]);
    }

    static bool is_identity(const std::int64_t* rows, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (rows[k] != static_cast<std::int64_t>(k)) return false;
        return true;
    }

    const Shared* find_shared(std::size_t set, std::size_t variable) const {
        const auto found = std::lower_bound(
            shared_.begin(), shared_.end(), std::make_pair(set, variable),
            [](const Shared& a, const std::pair<std::size_t, std::size_t>& key) {
                return a.set != key.first ? a.set < key.first : a.variable < key.second;
            });
        const bool hit = found != shared_.end() && found->set == set && found->variable == variable;
        return hit ? &*found : nullptr;
    }

    // The variable that job j reads for itself: x unless x is shared in its set.
    std::size_t own_variable(std::size_t j) const {
        return find_shared(set_of(j), x_of(j)) != nullptr ? y_of(j) : x_of(j);
    }

    // Workers across items when there are enough of them to keep the cores
    // busy; otherwise the items run one by one, each split across the cores.
    std::size_t outer_workers(std::size_t items) const {
        std::size_t work = 0;
        for (std::size_t j : numbers_) work += size(set_of(j));
        return items >= recent_free_cores() ? std::min(worker_count(work, 1 << 14), items) : 1;
    }

    std::size_t inner_workers() const { return worker_count(v_.n, kParallelBlock); }

    // The variable's values over the set (in place, or gathered into `buffer`
    // with the checks of the gathering pass), centred.
    Operand read(std::size_t set, std::size_t variable, std::vector<double>& buffer,
                 std::size_t workers) const {
        const double* values = v_.floats[variable];
        const std::size_t m = size(set);
        if (in_place_[set]) return centred(values, m, workers);
        buffer.resize(m);
        return centred_gathered(values, positions_ + offsets_[set], m, buffer.data(), workers);
    }

    const PairVariables& v_;
    const std::int64_t* positions_;
    const std::int64_t* offsets_;
    const std::int64_t* jobs_;
    std::vector<std::size_t> numbers_;
    std::vector<bool> in_place_;
    std::vector<Shared> shared_;
};

}  // namespace

std::vector<double> pair_measures(const PairVariables& v, const std::int64_t* positions,
                                  std::size_t n_positions, const std::int64_t* offsets,
                                  std::size_t n_sets, const std::int64_t* jobs,
                                  std::size_t n_jobs) {
    check_pair_arguments(v, positions, n_positions, offsets, n_sets, jobs, n_jobs);
    std::vector<double> out(n_jobs, kNaN);
    std::vector<std::size_t> pearson_jobs, other_jobs;
    std::size_t other_work = 0;
    for (std::size_t j = 0; j < n_jobs; ++j) {
        if (jobs[4 * j] == kPairPearson) {
            pearson_jobs.push_back(j);
            continue;
        }
        other_jobs.push_back(j);
        const auto set = static_cast<std::size_t>(jobs[4 * j + 3]);
        other_work += static_cast<std::size_t>(offsets[set + 1] - offsets[set]);
    }
    PearsonJobs(v, positions, offsets, n_sets, jobs, std::move(pearson_jobs)).run(out);
    for_each_dynamic(other_jobs.size(), worker_count(other_work, 1 << 14), [&](std::size_t k) {
        const std::size_t j = other_jobs[k];
        const std::int64_t* job = jobs + 4 * j;
        const auto x = static_cast<std::size_t>(job[1]), y = static_cast<std::size_t>(job[2]);
        const auto set = static_cast<std::size_t>(job[3]);
        const std::int64_t* rows = positions + offsets[set];
        const auto m = static_cast<std::size_t>(offsets[set + 1] - offsets[set]);
        std::vector<double> fy;
        std::vector<std::int64_t> cx, cy;
        cx.resize(m);
        const std::size_t kx = renumbered_codes(v.codes[x], v.code_counts[x], rows, m, cx.data());
        if (job[0] == kPairCramersV) {
            cy.resize(m);
            const std::size_t ky = renumbered_codes(v.codes[y], v.code_counts[y], rows, m, cy.data());
            out[j] = cramers_v(cx.data(), cy.data(), m, kx, ky);
        } else {
            fy.resize(m);
            gather(v.floats[y], rows, m, fy.data());
            out[j] = rank_biserial(cx.data(), fy.data(), m, kx);
        }
    });
    return out;
}

// Bits of the comparisons of one row; a row's cell is its group flags and these bits.
enum OutcomeBit : unsigned {
    kIsCorrect = 1,
    kIsLabelPositive = 2,
    kIsLabelNegative = 4,
    kIsPredPositive = 8,
    kIsPredNegative = 16,
    kOutcomeBits = 5
};

template <class T>
std::vector<std::int64_t> outcome_counts(const T* pred, const T* label, std::size_t n,
                                         const std::uint8_t* flags, std::size_t n_groups,
                                         Outcome<T> positive, Outcome<T> negative) {
    if (n_groups > 8) throw std::invalid_argument("at most 8 groups, got " + std::to_string(n_groups));
    // One pass tallies every row into one cell (its flags and comparison bits);
    // the counts of each group are sums over cells afterwards.
    constexpr std::size_t n_cells = std::size_t{256} << kOutcomeBits;
    const std::vector<std::int64_t> cells = parallel_tally(
        n, n_cells, [&](std::size_t begin, std::size_t end, std::int64_t* tally) {
            const bool has_pos = positive.present, has_neg = negative.present;
            const T pos = positive.value, neg = negative.value;
            for (std::size_t i = begin; i < end; ++i) {
                const T p = pred[i], l = label[i];
                const unsigned bits = unsigned{p == l} * kIsCorrect |
                                      unsigned{has_pos && l == pos} * kIsLabelPositive |
                                      unsigned{has_neg && l == neg} * kIsLabelNegative |
                                      unsigned{has_pos && p == pos} * kIsPredPositive |
                                      unsigned{has_neg && p == neg} * kIsPredNegative;
                const unsigned member = flags ? flags[i] : 1u;
                ++tally[member << kOutcomeBits | bits];
            }
        });
    std::vector<std::int64_t> counts(n_groups * kOutcomeCounts, 0);
    for (std::size_t cell = std::size_t{1} << kOutcomeBits; cell < n_cells; ++cell) {
        const std::int64_t rows = cells[cell];
        if (rows == 0) continue;
        const std::size_t member = cell >> kOutcomeBits;
        const bool correct = cell & kIsCorrect, label_pos = cell & kIsLabelPositive,
                   label_neg = cell & kIsLabelNegative, pred_pos = cell & kIsPredPositive,
                   pred_neg = cell & kIsPredNegative;
        for (std::size_t g = 0; g < n_groups; ++g) {
            if (!(member & (std::size_t{1} << g))) continue;
            std::int64_t* c = counts.data() + g * kOutcomeCounts;
            c[kRows] += rows;
            c[kCorrect] += correct * rows;
            c[kLabelPositive] += label_pos * rows;
            c[kTruePositive] += (correct && label_pos) * rows;
            c[kLabelNegative] += label_neg * rows;
            c[kTrueNegative] += (correct && label_neg) * rows;
            c[kPredPositive] += pred_pos * rows;
            c[kPredNegative] += pred_neg * rows;
            c[kPositiveToNegative] += (label_pos && pred_neg) * rows;
            c[kNegativeToPositive] += (label_neg && pred_pos) * rows;
        }
    }
    return counts;
}

template <class T>
void group_flags(const T* values, std::size_t n, const std::vector<std::vector<T>>& sets,
                 std::uint8_t* flags) {
    if (sets.size() > 8) throw std::invalid_argument("at most 8 sets, got " + std::to_string(sets.size()));
    // Members flattened with the flag bit of their set, held in locals so that
    // the byte stores below cannot make the compiler reload them.
    std::vector<T> members;
    std::vector<std::uint8_t> bits;
    for (std::size_t s = 0; s < sets.size(); ++s)
        for (const T& member : sets[s]) {
            members.push_back(member);
            bits.push_back(static_cast<std::uint8_t>(1u << s));
        }
    parallel_for(n, worker_count(n, kParallelBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        const T* const member = members.data();
        const std::uint8_t* const bit = bits.data();
        const std::size_t count = members.size();
        const T* const in = values;
        std::uint8_t* const out = flags;
        std::fill(out + begin, out + end, std::uint8_t{0});
        // Member by member over the block: simple loops the compiler vectorises.
        for (std::size_t k = 0; k < count; ++k) {
            const T m = member[k];
            const std::uint8_t b = bit[k];
            for (std::size_t i = begin; i < end; ++i)
                out[i] = static_cast<std::uint8_t>(out[i] | (in[i] == m) * b);
        }
    });
}

namespace {

constexpr std::uint64_t kWordBits = 64;

// present_among where every value of `among` lies in [base, base + 64): their offsets from base are
// the bits of one word, set in one pass. False, with nothing written, where one lies outside.
bool flags_in_word(const std::int64_t* values, std::size_t n,
                   const std::vector<std::pair<const std::int64_t*, std::size_t>>& among, std::uint64_t base,
                   std::uint8_t* flags) {
    std::uint64_t bits = 0;
    bool inside = true;
    for (const auto& [data, size] : among) {
        const std::int64_t* const in = data;
        const std::size_t count = size;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = static_cast<std::uint64_t>(in[i]) - base;
            inside = inside && at < kWordBits;
            bits |= at < kWordBits ? std::uint64_t{1} << at : 0;
        }
    }
    if (!inside) return false;
    parallel_for(n, worker_count(n, kParallelBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        const std::int64_t* const in = values;
        std::uint8_t* const out = flags;
        const std::uint64_t word = bits, first = base;
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t at = static_cast<std::uint64_t>(in[i]) - first;
            out[i] = static_cast<std::uint8_t>(at < kWordBits ? (word >> at) & 1 : 0);
        }
    });
    return true;
}

}  // namespace

void present_among(const std::int64_t* values, std::size_t n,
                   const std::vector<std::pair<const std::int64_t*, std::size_t>>& among, std::uint8_t* flags) {
    // Whole numbers from 0 to 63, the usual codes of classes, are read in one pass, as bits of a word.
    if (flags_in_word(values, n, among, 0, flags)) return;
    std::int64_t low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
    std::size_t total = 0;
    for (const auto& [data, size] : among) {
        for (std::size_t i = 0; i < size; ++i) {
            low = std::min(low, data[i]);
            high = std::max(high, data[i]);
        }
        total += size;
    }
    // Values as offsets from the lowest, in unsigned arithmetic (the span of int64 fits), in locals:
    // a byte store could otherwise make the compiler reload what the loops read at every value.
    const std::uint64_t base = static_cast<std::uint64_t>(low);
    const std::uint64_t span = static_cast<std::uint64_t>(high) - base;
    if (span < kWordBits && flags_in_word(values, n, among, base, flags)) return;
    constexpr std::uint64_t kTabulatedSpan = std::uint64_t{1} << 20;
    if (span < kTabulatedSpan) {
        std::vector<std::uint8_t> present(static_cast<std::size_t>(span) + 1, 0);
        std::uint8_t* const table = present.data();
        for (const auto& [data, size] : among) {
            const std::int64_t* const in = data;
            const std::size_t count = size;
            for (std::size_t i = 0; i < count; ++i) table[static_cast<std::uint64_t>(in[i]) - base] = 1;
        }
        parallel_for(n, worker_count(n, kParallelBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
            const std::int64_t* const in = values;
            const std::uint8_t* const known = table;
            std::uint8_t* const out = flags;
            const std::uint64_t first = base, last = span;
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint64_t at = static_cast<std::uint64_t>(in[i]) - first;
                out[i] = at <= last ? known[at] : std::uint8_t{0};
            }
        });
        return;
    }
    std::vector<std::int64_t> sorted;
    sorted.reserve(total);
    for (const auto& [data, size] : among) sorted.insert(sorted.end(), data, data + size);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    parallel_for(n, worker_count(n, kParallelBlock), [&](std::size_t begin, std::size_t end, std::size_t) {
        const std::int64_t* const in = values;
        const std::int64_t* const first = sorted.data();
        const std::int64_t* const last = first + sorted.size();
        std::uint8_t* const out = flags;
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<std::uint8_t>(std::binary_search(first, last, in[i]));
    });
}

template std::vector<std::int64_t> outcome_counts<double>(const double*, const double*,
                                                          std::size_t, const std::uint8_t*,
                                                          std::size_t, Outcome<double>,
                                                          Outcome<double>);
template std::vector<std::int64_t> outcome_counts<std::int64_t>(
    const std::int64_t*, const std::int64_t*, std::size_t, const std::uint8_t*, std::size_t,
    Outcome<std::int64_t>, Outcome<std::int64_t>);
template void group_flags<double>(const double*, std::size_t,
                                  const std::vector<std::vector<double>>&, std::uint8_t*);
template void group_flags<std::int64_t>(const std::int64_t*, std::size_t,
                                        const std::vector<std::vector<std::int64_t>>&,
                                        std::uint8_t*);

namespace {

// ---------------------------------------------------------------- legacy stream

// The hottest loops of the subset null are compiled twice: for any x86-64, and
// for the instructions most processors of the last decade have, chosen at run
// time. Both give the same numbers.
#if defined(__GNUC__) && defined(__x86_64__)
#define VAXO_WIDE_KERNELS 1
#include <immintrin.h>
bool cpu_has_wide_vectors() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
bool cpu_has_wide_shifts() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}
// Read when the library loads (see process_state in parallel.hpp).
const bool kWideVectors = cpu_has_wide_vectors();
const bool kWideShifts = cpu_has_wide_shifts();
#endif

// The words of a block of kSkipBlock that a stretch of one shuffle's draws
// takes, as bits (bit k for word k): `sure` those whose masked value is at most
// i - (kSkipBlock - 1), taken whatever the words before them; `maybe` those at
// most i, taken or not by how many before them are.
constexpr std::uint32_t kSkipBlock = 64;
struct BlockTakes {
    std::uint64_t sure, maybe;
};

struct StepBlocks {
    static BlockTakes takes(const std::uint32_t* words, std::uint32_t mask, std::uint32_t sure,
                            std::uint32_t i) {
        std::uint64_t below_sure = 0, below_i = 0;
        for (std::uint32_t k = 0; k < kSkipBlock; ++k) {
            const std::uint32_t v = words[k] & mask;
            below_sure |= static_cast<std::uint64_t>(v <= sure) << k;
            below_i |= static_cast<std::uint64_t>(v <= i) << k;
        }
        return {below_sure, below_i};
    }
};

#ifdef VAXO_WIDE_KERNELS
// Eight words a vector; an unsigned v <= x is min(v, x) == v.
struct WideBlocks {
    __attribute__((target("avx2"))) static BlockTakes takes(const std::uint32_t* words,
                                                            std::uint32_t mask,
                                                            std::uint32_t sure, std::uint32_t i) {
        const __m256i masks = _mm256_set1_epi32(static_cast<int>(mask));
        const __m256i sures = _mm256_set1_epi32(static_cast<int>(sure));
        const __m256i tops = _mm256_set1_epi32(static_cast<int>(i));
        std::uint64_t below_sure = 0, below_i = 0;
        for (std::uint32_t q = 0; q < kSkipBlock / 8; ++q) {
            const __m256i v = _mm256_and_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 8 * q)), masks);
            const __m256i a = _mm256_cmpeq_epi32(_mm256_min_epu32(v, sures), v);
            const __m256i b = _mm256_cmpeq_epi32(_mm256_min_epu32(v, tops), v);
            below_sure |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                              _mm256_movemask_ps(_mm256_castsi256_ps(a))))
                          << (8 * q);
            below_i |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                           _mm256_movemask_ps(_mm256_castsi256_ps(b))))
                       << (8 * q);
        }
        return {below_sure, below_i};
    }
};
#endif

// NumPy's legacy MT19937 (mt19937_gen and mt19937_next32 of numpy.random):
// the key is twisted 624 words at a time and each word tempered when read.
class LegacyWords {
public:
    static constexpr std::size_t kWords = 624;

    explicit LegacyWords(LegacyRandomState& state) : state_(state) {
        if (state_.pos < 0 || state_.pos > static_cast<std::int64_t>(kWords))
            throw std::invalid_argument("the generator's position must be from 0 to 624, got " +
                                        std::to_string(state_.pos));
        pos_ = static_cast<std::size_t>(state_.pos);
        temper_from(pos_);
    }
    ~LegacyWords() { state_.pos = static_cast<std::int64_t>(pos_); }
    LegacyWords(const LegacyWords&) = delete;
    LegacyWords& operator=(const LegacyWords&) = delete;

    // Index j in [0, i] as NumPy's random_interval(i) draws it, for i >= 1:
    // words masked to the smallest all-ones mask covering i until one is <= i.
    // Fills out[0, count) with the draws for i = top, top - 1, ... and returns
    // the next i (0 when the shuffle is complete).
    std::uint32_t intervals(std::uint32_t top, std::uint32_t* out, std::size_t count) {
#ifdef VAXO_WIDE_KERNELS
        if (kWideVectors) return intervals_wide_vectors(top, out, count);
#endif
        return intervals_steps(top, out, count);
    }

    // Moves past `shuffles` whole shuffles of top + 1 flags: the words that
    // intervals would draw for them, counted without keeping the indices.
    void skip(std::uint32_t top, std::size_t shuffles) {
#ifdef VAXO_WIDE_KERNELS
        if (kWideVectors) return skip_wide_vectors(top, shuffles);
#endif
        skip_steps<StepBlocks>(top, shuffles);
    }

    // The generator at this point of the stream.
    LegacyRandomState state() const {
        LegacyRandomState now;
        now.key = state_.key;
        now.pos = static_cast<std::int64_t>(pos_);
        return now;
    }

private:
#ifdef VAXO_WIDE_KERNELS
    // Flattened, so that the vector blocks are compiled into it.
    __attribute__((target("avx2"), flatten)) void skip_wide_vectors(std::uint32_t top,
                                                                    std::size_t shuffles) {
        skip_steps<WideBlocks>(top, shuffles);
    }
#endif

    // Blocks of kSkipBlock words are counted at once: the sure takes by their
    // bits, and each word that may be taken by the takes before it, which the
    // bits tell. The count of a shuffle is a chain from word to word; blocks
    // cut it to one link a block. A block takes at most kSkipBlock words, so
    // one runs while i is that far above the next mask's range.
    template <class Blocks>
    void skip_steps(std::uint32_t top, std::size_t shuffles) {
        std::array<std::uint32_t, kSkipBlock> joined;
        for (std::size_t s = 0; s < shuffles; ++s) {
            std::uint32_t i = top;
            while (i >= 1) {
                const std::uint32_t mask = ~std::uint32_t{0} >> __builtin_clz(i);
                const std::uint32_t low = mask >> 1;  // the mask holds while i > low
                while (i > low) {
                    if (mask >= kSkipBlockMask && i - low >= kSkipBlock) {
                        const std::uint32_t* block = words_.data() + pos_;
                        if (pos_ + kSkipBlock <= kWords) {
                            pos_ += kSkipBlock;
                        } else {  // the block's last words come with the next key
                            const std::size_t rest = kWords - pos_;
                            std::copy(words_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                      words_.end(), joined.begin());
                            refill();
                            std::copy(words_.begin(),
                                      words_.begin() + static_cast<std::ptrdiff_t>(kSkipBlock - rest),
                                      joined.begin() + static_cast<std::ptrdiff_t>(rest));
                            block = joined.data();
                            pos_ = kSkipBlock - rest;
                        }
                        i -= taken_in(Blocks::takes(block, mask, i - (kSkipBlock - 1), i), block,
                                      mask, i);
                        continue;
                    }
                    if (pos_ == kWords) refill();
                    i -= static_cast<std::uint32_t>((words_[pos_++] & mask) <= i);
                }
            }
        }
    }

    // How many words of a block are taken, from i down: the sure ones and
    // those of the others that are at most i less the takes before them.
    static std::uint32_t taken_in(const BlockTakes& takes, const std::uint32_t* block,
                                  std::uint32_t mask, std::uint32_t i) {
        std::uint64_t taken = takes.sure;
        for (std::uint64_t maybe = takes.maybe & ~takes.sure; maybe != 0; maybe &= maybe - 1) {
            const auto k = static_cast<std::uint32_t>(__builtin_ctzll(maybe));
            const auto before = static_cast<std::uint32_t>(
                __builtin_popcountll(taken & ((std::uint64_t{1} << k) - 1U)));
            if ((block[k] & mask) <= i - before) taken |= std::uint64_t{1} << k;
        }
        return static_cast<std::uint32_t>(__builtin_popcountll(taken));
    }

    // Below this mask most blocks hold a word that may be taken: counted one by one.
    static constexpr std::uint32_t kSkipBlockMask = 127;

    // Blocks drawn without a check per word, for masks wide enough that a word
    // rarely falls just below i.
    static constexpr std::uint32_t kBlock = 32;
    static constexpr std::uint32_t kFastMask = (std::uint32_t{1} << 12) - 1;

#ifdef VAXO_WIDE_KERNELS
    // The draws and the key's twists, eight words a vector.
    __attribute__((target("avx2"))) std::uint32_t intervals_wide_vectors(std::uint32_t top,
                                                                        std::uint32_t* out,
                                                                        std::size_t count) {
        return intervals_steps(top, out, count);
    }
#endif

    __attribute__((always_inline)) inline std::uint32_t intervals_steps(std::uint32_t top,
                                                                        std::uint32_t* out,
                                                                        std::size_t count) {
        std::uint32_t i = top;
        std::size_t produced = 0;
        while (produced < count && i >= 1) {
            const std::uint32_t mask = ~std::uint32_t{0} >> __builtin_clz(i);
            const std::uint32_t low = mask >> 1;  // the mask holds while i > low
            while (produced < count && i > low) {
                if (pos_ == kWords) refill();
                // Words that can be read without a check: each takes at most one
                // index and one step of i.
                std::size_t p = pos_;
                const std::size_t end = p + std::min({kWords - p, count - produced,
                                                      static_cast<std::size_t>(i - low)});
                // A block of kBlock words moves i down by less than kBlock, so a
                // word at most i - (kBlock - 1) is taken and one above i is not,
                // whatever came before it in the block. A block without a word
                // in between is drawn with no dependence from word to word.
                if (mask >= kFastMask) {
                    for (; end - p >= kBlock; p += kBlock) {
                        const std::uint32_t* block = words_.data() + p;
                        const std::uint32_t sure = i - (kBlock - 1);
                        std::uint32_t between = 0;
                        for (std::size_t k = 0; k < kBlock; ++k)
                            between |= ((block[k] & mask) - sure - 1U) < kBlock - 1;
                        if (between != 0) break;
                        std::size_t taken = produced;
                        for (std::size_t k = 0; k < kBlock; ++k) {
                            const std::uint32_t v = block[k] & mask;
                            out[taken] = v;
                            taken += v <= sure;
                        }
                        i -= static_cast<std::uint32_t>(taken - produced);
                        produced = taken;
                    }
                }
                for (; p < end; ++p) {
                    const std::uint32_t v = words_[p] & mask;
                    const std::uint32_t accepted = v <= i;
                    out[produced] = v;
                    produced += accepted;
                    i -= accepted;
                }
                pos_ = p;
            }
        }
        return i;
    }

    __attribute__((always_inline)) inline void refill() {
        constexpr std::uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
        constexpr std::size_t kShift = 397;
        auto& key = state_.key;
        std::size_t i = 0;
        for (; i < kWords - kShift; ++i) {
            const std::uint32_t y = (key[i] & kUpper) | (key[i + 1] & kLower);
            key[i] = key[i + kShift] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrix);
        }
        for (; i < kWords - 1; ++i) {
            const std::uint32_t y = (key[i] & kUpper) | (key[i + 1] & kLower);
            key[i] = key[i + kShift - kWords] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrix);
        }
        const std::uint32_t y = (key[kWords - 1] & kUpper) | (key[0] & kLower);
        key[kWords - 1] = key[kShift - 1] ^ (y >> 1) ^ ((0U - (y & 1U)) & kMatrix);
        temper_from(0);
        pos_ = 0;
    }

    __attribute__((always_inline)) inline void temper_from(std::size_t first) {
        for (std::size_t i = first; i < kWords; ++i) {
            std::uint32_t y = state_.key[i];
            y ^= y >> 11;
            y ^= (y << 7) & 0x9d2c5680U;
            y ^= (y << 15) & 0xefc60000U;
            y ^= y >> 18;
            words_[i] = y;
        }
    }

    LegacyRandomState& state_;
    std::array<std::uint32_t, kWords> words_{};
    std::size_t pos_ = 0;
};

// Refuses a sample too large for the shuffles' 32-bit indices, or a generator
// position outside the key.
void check_shuffled(std::size_t n, const LegacyRandomState& state) {
    if (n >= (std::size_t{1} << 32))
        throw std::invalid_argument("a shuffled sample holds fewer than 2^32 values, got " +
                                    std::to_string(n));
    if (state.pos < 0 || state.pos > static_cast<std::int64_t>(LegacyWords::kWords))
        throw std::invalid_argument("the generator's position must be from 0 to 624, got " +
                                    std::to_string(state.pos));
}

// ---------------------------------------------------------------- shuffled mask

// The mask of a subset null distribution as 64-bit words, shuffled one swap
// partner at a time. A shuffle finalises positions from the top down, so a
// block of 64 positions is held in registers while its positions are taken
// and written back, counted per class, once all of them are final.
class ShuffledMask {
public:
    ShuffledMask(const std::int32_t* classes, std::size_t n, std::size_t n_classes,
                 std::size_t n_set)
        : classes_(classes), n_(n), n_classes_(n_classes), bits_((n + 63) / 64, 0),
          counts_(n_classes, 0) {
        for (std::size_t i = 0; i < n_set; ++i) bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
        // Few classes are counted by population counts over per-class masks;
        // many by visiting the set positions.
        if (n_classes_ <= kMaskedClasses) {
            class_bits_.assign(n_classes_ * bits_.size(), 0);
            for (std::size_t i = 0; i < n; ++i)
                class_bits_[static_cast<std::size_t>(classes[i]) * bits_.size() + (i >> 6)] |=
                    std::uint64_t{1} << (i & 63);
        }
    }

    // Starts a shuffle: positions n - 1 down to 1 take a partner each.
    void begin() {
        i_ = n_ - 1;
        block_ = i_ >> 6;
        held_ = bits_[block_];
        flips_ = 0;
        std::fill(counts_.begin(), counts_.end(), 0);
    }

    // Swaps position i with partner j <= i (the next position down), for
    // `count` partners. A swap only changes anything where the two flags
    // differ: both are flipped then. The held block keeps the flags of its
    // positions not yet final; the flips of its final ones gather in a word of
    // their own, so that no swap waits for the one before it. The block state
    // lives in locals: stores into the mask words could otherwise alias it.
    void swap(const std::uint32_t* partners, std::size_t count) {
#ifdef VAXO_WIDE_KERNELS
        if (kWideShifts) return swap_wide_shifts(partners, count);
#endif
        swap_steps(partners, count);
    }

    // Ends a shuffle (every partner taken): position 0 keeps its value.
    // Returns the counts per class of the set positions.
    const std::vector<std::int64_t>& end() {
        if (n_ > 0) close_block(held_ ^ flips_);
        return counts_;
    }

private:
    static constexpr std::size_t kMaskedClasses = 16;

#ifdef VAXO_WIDE_KERNELS
    // The swaps with shifts free to take any register as count (a third fewer
    // instructions a swap) and a population count in hardware.
    __attribute__((target("bmi2,popcnt"))) void swap_wide_shifts(const std::uint32_t* partners,
                                                                  std::size_t count) {
        swap_steps(partners, count);
    }
#endif

    __attribute__((always_inline)) inline void swap_steps(const std::uint32_t* partners,
                                                          std::size_t count) {
        std::uint64_t* bits = bits_.data();
        std::size_t i = i_, block = block_;
        std::uint64_t held = held_, flips = flips_;
        const std::uint32_t* const stop = partners + count;
        while (partners != stop) {
            // The swaps down to the block's lowest position (or the chunk's end).
            const std::size_t run = std::min(static_cast<std::size_t>(stop - partners),
                                             (i & 63) + 1);
            for (const std::uint32_t* const run_end = partners + run; partners != run_end;
                 ++partners, --i) {
                const std::size_t j = *partners;
                const std::size_t j_block = j >> 6;
                if (j_block != block) {
                    const std::uint64_t word = bits[j_block];
                    const std::uint64_t differ = ((word >> (j & 63)) ^ (held >> (i & 63))) & 1U;
                    bits[j_block] = word ^ (differ << (j & 63));
                    flips ^= differ << (i & 63);
                } else {
                    const std::uint64_t differ = ((held >> (j & 63)) ^ (held >> (i & 63))) & 1U;
                    held ^= differ << (j & 63);
                    flips ^= differ << (i & 63);
                }
            }
            if ((i >> 6) != block) {  // the block's lowest position taken: the block is final
                block_ = block;
                close_block(held ^ flips);
                --block;
                held = bits[block];
                flips = 0;
            }
        }
        i_ = i;
        block_ = block;
        held_ = held;
        flips_ = flips;
    }

    __attribute__((always_inline)) inline void close_block(std::uint64_t word) {
        bits_[block_] = word;
        if (!class_bits_.empty()) {
            for (std::size_t c = 0; c < n_classes_; ++c)
                counts_[c] += __builtin_popcountll(word & class_bits_[c * bits_.size() + block_]);
            return;
        }
        const std::size_t base = block_ * 64;
        while (word != 0) {
            ++counts_[static_cast<std::size_t>(classes_[base + static_cast<std::size_t>(__builtin_ctzll(word))])];
            word &= word - 1;
        }
    }

    const std::int32_t* classes_;
    std::size_t n_, n_classes_;
    std::vector<std::uint64_t> bits_, class_bits_;
    std::vector<std::int64_t> counts_;
    std::size_t i_ = 0, block_ = 0;
    std::uint64_t held_ = 0, flips_ = 0;
};

// The swap partners of the shuffles of a run of tests, drawn from the generator chunk after
// chunk for the thread that shuffles with them: a test's partners continue across its shuffles,
// in chunks of kChunk (its last chunk fewer), and the next test's start where its last ends. A
// pool thread (the drawer) draws ahead while the shuffling thread works, up to kSlots chunks.
// A chunk that is wanted before the drawer has handed it over is drawn by the shuffling thread
// itself: at once when the drawer is not at it, else once the drawer has taken twice as long as
// a chunk takes (a drawer without a core). Every chunk is drawn from where the one before it
// left the generator, so it is the same whoever draws it, and neither thread waits for the other
// while that one has no core. The partners of a test that needs no more of them (settle) are
// counted rather than drawn, as a test run on one thread counts them.
class PartnerStream {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 12;
    static constexpr std::size_t kSlots = 8;

    // A test's shuffles: each of `top` partners (one for each of the positions top .. 1), and
    // `partners` in all.
    struct Shuffles {
        std::uint32_t top;
        std::size_t partners;
        std::size_t chunks() const { return (partners + kChunk - 1) / kChunk; }
    };

    // The partners of the tests' shuffles, from `state`, which the stream leaves where all the
    // draws leave the generator when it ends.
    PartnerStream(LegacyRandomState& state, std::vector<Shuffles> tests)
        : state_(state), tests_(std::move(tests)), first_(tests_.size() + 1, 0),
          unwinding_(std::uncaught_exceptions()),
          slots_(kSlots * kChunk), slot_chunk_(kSlots, kNone), own_(kChunk), drawer_buffer_(kChunk) {
        for (std::size_t t = 0; t < tests_.size(); ++t) first_[t + 1] = first_[t] + tests_[t].chunks();
        point_.state = state;
        point_.test = next_test(0);
        helpers_.emplace(first_.back() > 1 ? 1 : 0, drawer_);
    }
    PartnerStream(const PartnerStream&) = delete;
    PartnerStream& operator=(const PartnerStream&) = delete;

    ~PartnerStream() {
        // Every chunk is drawn, wanted or not, so that the generator ends past them all (not when
        // an error ends the draws: the state is not handed back then).
        const bool failed = std::uncaught_exceptions() > unwinding_;
        if (first_.back() > 0 && !failed) take(first_.back() - 1);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            stopping_.store(true, std::memory_order_relaxed);
        }
        room_.notify_all();
        helpers_.reset();
        if (!failed) state_ = point_.state;
    }

    // The partners of chunk c of test t (chunks counted from 0 in each test), valid until the
    // next call. Chunks are asked for in order; those skipped are drawn all the same.
    const std::uint32_t* partners(std::size_t t, std::size_t c) { return take(first_[t] + c); }

    // Test t, whose chunks were asked for last, wants no more: the generator moves past the rest
    // of its partners without drawing them.
    void settle(std::size_t t) { settled_.store(t, std::memory_order_relaxed); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    using Clock = std::chrono::steady_clock;

    // Where the stream stands before a chunk: the generator, the test and its chunk, and the
    // position of the shuffle in progress (0: a shuffle is to begin).
    struct Point {
        LegacyRandomState state;
        std::size_t chunk = 0, test = 0, test_chunk = 0;
        std::uint32_t next_i = 0;
    };

    // The first test from t on that has partners.
    std::size_t next_test(std::size_t t) const {
        while (t < tests_.size() && tests_[t].partners == 0) ++t;
        return t;
    }

    // Draws the chunk the point stands before into `out` and moves the point past it; or, in a
    // test that wants no more partners, moves the point past the rest of the test, the shuffle
    // in progress drawn to its end (into `out`) and whole shuffles counted. Whether it drew a chunk.
    bool draw(Point& point, LegacyWords& words, std::uint32_t* out) const {
        const Shuffles& test = tests_[point.test];
        if (point.test == settled_.load(std::memory_order_relaxed)) {
            for (std::uint32_t i = point.next_i; i >= 1;) i = words.intervals(i, out, kChunk);
            const std::size_t drawn = std::min(test.partners, point.test_chunk * kChunk);
            words.skip(test.top, test.partners / test.top - (drawn + test.top - 1) / test.top);
            point.chunk = first_[point.test + 1];
            point.test = next_test(point.test + 1);
            point.test_chunk = 0;
            point.next_i = 0;
            return false;
        }
        const std::size_t count = std::min(kChunk, test.partners - point.test_chunk * kChunk);
        std::size_t filled = 0;
        while (filled < count) {
            if (point.next_i == 0) point.next_i = test.top;
            const std::uint32_t before = point.next_i;
            point.next_i = words.intervals(point.next_i, out + filled, count - filled);
            filled += before - point.next_i;
        }
        ++point.chunk;
        if (++point.test_chunk == test.chunks()) {
            point.test = next_test(point.test + 1);
            point.test_chunk = 0;
        }
        return true;
    }

    // The point after `point`'s chunk was drawn by `words`.
    static void keep_state(Point& point, const LegacyWords& words) { point.state = words.state(); }

    // Chunk g, drawn here where the drawer has not handed it over in time, and those before it.
    const std::uint32_t* take(std::size_t g) {
        std::unique_lock<std::mutex> lock(mutex_);
        taken_.store(g, std::memory_order_relaxed);  // the slots of the chunks before g are free
        if (drawer_sleeps_) room_.notify_one();
        for (;;) {
            const std::size_t drawn = drawn_.load(std::memory_order_relaxed);
            if (drawn > g) return slot_chunk_[g % kSlots] == g ? &slots_[g % kSlots * kChunk] : own_.data();
            if (drawer_chunk_ == drawn) {
                // The drawer is at the chunk: watched while it takes no longer than twice a chunk's time.
                const Clock::time_point patience = drawer_since_ + 2 * chunk_time_;
                lock.unlock();
                const bool came = watch_until([&] { return drawn_.load(std::memory_order_acquire) > drawn; }, patience);
                lock.lock();
                if (came || drawer_chunk_ != drawn) continue;
            }
            Point point = point_;
            lock.unlock();
            const Clock::time_point start = Clock::now();
            bool drew;
            {
                LegacyWords words(point.state);
                drew = draw(point, words, own_.data());
                keep_state(point, words);
            }
            const Clock::duration took = Clock::now() - start;
            lock.lock();
            if (drew) chunk_time_ = took;
            if (drawn_.load(std::memory_order_relaxed) == drawn) publish(point);
            if (drew && drawn == g) return own_.data();
        }
    }

    // The point past a chunk becomes the stream's (under the lock).
    void publish(const Point& point) {
        point_ = point;
        drawn_.store(point.chunk, std::memory_order_release);
    }

    // Whether the drawer may draw chunk `drawn`: its slot is free.
    bool room(std::size_t drawn) const {
        return drawn - std::min(taken_.load(std::memory_order_relaxed), drawn) < kSlots;
    }

    // The drawer: chunk after chunk into its own buffer (written in place, the slots' lines, last
    // read by the other thread, would cost a transfer at each word), each copied into its slot
    // once the shuffling thread has freed it. A drawer overtaken by the shuffling thread starts
    // again from the stream's point.
    void draw_ahead() {
        std::unique_lock<std::mutex> lock(mutex_);
        Point point;
        std::optional<LegacyWords> words;
        for (;;) {
            const std::size_t drawn = drawn_.load(std::memory_order_relaxed);
            if (stop_ || drawn == first_.back()) return;
            if (!room(drawn)) {
                // A slot comes free as soon as the other thread takes its next chunk: watched a
                // while, then slept for.
                lock.unlock();
                watch_until([&] { return room(drawn) || stopping_.load(std::memory_order_relaxed); },
                            Clock::now() + kWatchBeforeSleep);
                lock.lock();
                if (!room(drawn) && !stop_) {
                    drawer_sleeps_ = true;
                    room_.wait(lock);
                    drawer_sleeps_ = false;
                }
                continue;
            }
            if (!words || point.chunk != drawn) {
                words.reset();
                point = point_;
                words.emplace(point.state);
            }
            drawer_chunk_ = drawn;
            drawer_since_ = Clock::now();
            lock.unlock();
            const bool drew = draw(point, *words, drawer_buffer_.data());
            const Clock::time_point end = Clock::now();
            lock.lock();
            drawer_chunk_ = kNone;
            if (drawn_.load(std::memory_order_relaxed) != drawn) continue;  // drawn by the other thread meanwhile
            if (drew) {
                chunk_time_ = end - drawer_since_;
                std::copy(drawer_buffer_.begin(), drawer_buffer_.end(),
                          slots_.begin() + static_cast<std::ptrdiff_t>(drawn % kSlots * kChunk));
                slot_chunk_[drawn % kSlots] = drawn;
            }
            keep_state(point, *words);
            publish(point);
        }
    }

    LegacyRandomState& state_;
    const std::vector<Shuffles> tests_;
    std::vector<std::size_t> first_;  // per test, its first chunk; then the number of chunks
    const int unwinding_;             // exceptions on their way when the stream was made
    std::mutex mutex_;
    std::condition_variable room_;     // the drawer waits for a free slot
    Point point_;                      // where the stream stands, under the lock
    std::atomic<std::size_t> drawn_{0};  // chunks handed over, changed under the lock
    std::atomic<std::size_t> taken_{0};  // the chunk the shuffling thread has, changed under the lock
    std::vector<std::uint32_t> slots_;   // kSlots chunks of the drawer's
    std::vector<std::size_t> slot_chunk_;  // the chunk in each slot
    std::vector<std::uint32_t> own_;       // the shuffling thread's chunk, when it draws one
    std::vector<std::uint32_t> drawer_buffer_;
    std::atomic<std::size_t> settled_{kNone};  // the test that wants no more partners
    std::size_t drawer_chunk_ = kNone;     // the chunk the drawer is at, under the lock
    Clock::time_point drawer_since_;
    Clock::duration chunk_time_{0};        // the time of the last chunk drawn
    bool stop_ = false, drawer_sleeps_ = false;  // under the lock
    std::atomic<bool> stopping_{false};          // stop_, for the drawer's watch
    const std::function<void(std::size_t)> drawer_ = [this](std::size_t) { draw_ahead(); };
    std::optional<Helpers> helpers_;  // last: stopped before the rest goes
};

}  // namespace

double hellinger_distance(const std::int64_t* counts1, std::int64_t n1,
                          const std::int64_t* counts2, std::int64_t n2, std::size_t n_classes) {
    const double size1 = static_cast<double>(n1), size2 = static_cast<double>(n2);
    double total = 0.0;
    for (std::size_t c = 0; c < n_classes; ++c) {
        const double d = std::sqrt(static_cast<double>(counts1[c]) / size1) -
                         std::sqrt(static_cast<double>(counts2[c]) / size2);
        total += d * d;
    }
    return std::sqrt(total) / std::sqrt(2.0);
}

namespace {

// A reach past which a test's outcome is settled: the draws stop counting once
// more than `limit` of them are at least `distance`.
struct ReachLimit {
    double distance;
    std::size_t limit;
};

// Where a test's swap partners come from: drawn here from the generator state, or taken from a
// stream that draws them for a run of tests (test `test` of it).
struct PartnerSource {
    LegacyRandomState& state;
    PartnerStream* stream = nullptr;
    std::size_t test = 0;
};

// The shuffles of a subset null distribution over n_parent values, as the stream counts them.
PartnerStream::Shuffles null_shuffles(std::size_t n_parent, std::size_t draws) {
    const auto top = static_cast<std::uint32_t>(n_parent == 0 ? 0 : n_parent - 1);
    return {top, draws * top};
}

// The draws of hellinger_subset_null, all of them, or with a limit those up to
// the one that passes it. Drawn here, the generator state ends where all the
// draws leave it (the rest of the stream counted, not drawn); from a stream, the
// stream draws them all.
std::vector<double> subset_null(const std::int32_t* parent_classes, std::size_t n_parent,
                                std::size_t n_classes, std::size_t n_child, std::size_t draws,
                                const PartnerSource& source, const ReachLimit* reach_limit) {
    if (n_child > n_parent)
        throw std::invalid_argument("the subsets of " + std::to_string(n_parent) +
                                    " values cannot hold " + std::to_string(n_child));
    check_shuffled(n_parent, source.state);
    std::vector<std::int64_t> parent(n_classes, 0);
    for (std::size_t i = 0; i < n_parent; ++i) {
        const std::int32_t c = parent_classes[i];
        if (c < 0 || static_cast<std::size_t>(c) >= n_classes)
            throw std::invalid_argument("class " + std::to_string(c) + " at position " +
                                        std::to_string(i) + " is outside 0 .. " +
                                        std::to_string(n_classes) + " - 1");
        ++parent[static_cast<std::size_t>(c)];
    }
    const auto n1 = static_cast<std::int64_t>(n_parent), n2 = static_cast<std::int64_t>(n_child);
    std::vector<double> null(draws);
    const PartnerStream::Shuffles shuffles = null_shuffles(n_parent, draws);
    const std::uint32_t top = shuffles.top;
    const std::size_t per_draw = top, total = shuffles.partners, chunks = shuffles.chunks();
    constexpr std::size_t kChunk = PartnerStream::kChunk;
    // Every subset of an all-set (or empty) mask is the parent (or empty):
    // the words are drawn, and nothing is shuffled.
    if (n_child == n_parent || n_child == 0) {
        if (source.stream == nullptr) {
            LegacyWords words(source.state);
            std::vector<std::uint32_t> scratch(kChunk);
            for (std::size_t d = 0; d < draws; ++d)
                for (std::uint32_t i = top; i >= 1;)
                    i = words.intervals(i, scratch.data(), scratch.size());
        }
        const double same = n_child == 0 ? std::numeric_limits<double>::quiet_NaN()
                                         : hellinger_distance(parent.data(), n1, parent.data(),
                                                              n2, n_classes);
        std::fill(null.begin(), null.end(), n_parent == 0 ? 0.0 : same);
        return null;
    }
    // Shuffles with the partners of a chunk, recording each finished shuffle.
    ShuffledMask mask(parent_classes, n_parent, n_classes, n_child);
    std::size_t draw = 0, left_in_draw = per_draw, reach = 0;
    bool settled = false;
    const auto shuffle_chunk = [&](const std::uint32_t* partners, std::size_t chunk) {
        std::size_t count = std::min(kChunk, total - chunk * kChunk);
        while (count > 0 && !settled) {
            if (left_in_draw == per_draw) mask.begin();
            const std::size_t take = std::min(count, left_in_draw);
            mask.swap(partners, take);
            partners += take;
            count -= take;
            left_in_draw -= take;
            if (left_in_draw == 0) {
                const double d = hellinger_distance(parent.data(), n1, mask.end().data(), n2,
                                                    n_classes);
                null[draw++] = d;
                left_in_draw = per_draw;
                if (reach_limit != nullptr && d >= reach_limit->distance &&
                    ++reach > reach_limit->limit)
                    settled = true;
            }
        }
    };
    if (source.stream != nullptr) {
        for (std::size_t c = 0; c < chunks && !settled; ++c)
            shuffle_chunk(source.stream->partners(source.test, c), c);
        if (settled) {
            source.stream->settle(source.test);
            null.resize(draw);
        }
        return null;
    }
    // Drawn here: the partners of chunk after chunk, continuing across shuffles.
    LegacyWords words(source.state);
    std::uint32_t next_i = top;
    std::vector<std::uint32_t> partners(kChunk);
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t count = std::min(kChunk, total - c * kChunk);
        for (std::size_t filled = 0; filled < count;) {
            if (next_i == 0) next_i = top;  // the next shuffle
            const std::uint32_t before = next_i;
            next_i = words.intervals(next_i, partners.data() + filled, count - filled);
            filled += before - next_i;
        }
        shuffle_chunk(partners.data(), c);
        if (!settled) continue;
        // The rest of the stream the draws would take: the partners left in
        // the shuffle the chunk ends in, then whole shuffles counted by words.
        const std::size_t drawn = std::min(total, (c + 1) * kChunk);
        for (std::uint32_t i = next_i; i >= 1;)
            i = words.intervals(i, partners.data(), partners.size());
        words.skip(top, draws - (drawn + per_draw - 1) / per_draw);
        null.resize(draw);
        break;
    }
    return null;
}

// The threads of a Hellinger kernel: as many as asked (0: the cores free), at most the cores.
std::size_t hellinger_threads(std::size_t threads) {
    return threads == 0 ? recent_free_cores() : std::min(threads, available_cores());
}

}  // namespace

std::vector<double> hellinger_subset_null(const std::int32_t* parent_classes,
                                          std::size_t n_parent, std::size_t n_classes,
                                          std::size_t n_child, std::size_t draws,
                                          LegacyRandomState& state, std::size_t threads) {
    const bool shuffled = n_child != 0 && n_child < n_parent;
    if (hellinger_threads(threads) >= 2 && shuffled && null_shuffles(n_parent, draws).chunks() >= 2) {
        check_shuffled(n_parent, state);
        PartnerStream stream(state, {null_shuffles(n_parent, draws)});
        return subset_null(parent_classes, n_parent, n_classes, n_child, draws, {state, &stream, 0},
                           nullptr);
    }
    return subset_null(parent_classes, n_parent, n_classes, n_child, draws, {state}, nullptr);
}

namespace {

// One test of hellinger_tests: its two samples' sizes and the longer's role.
struct TestSizes {
    std::size_t first, second;
    bool first_is_parent() const { return first > second; }
    std::size_t parent() const { return first_is_parent() ? first : second; }
    std::size_t child() const { return first_is_parent() ? second : first; }
};

// A thread's work space for the tests: classes relabelled in order of first
// appearance, and the parent's relabelled classes.
class TestScratch {
public:
    TestScratch(std::size_t n, std::size_t n_classes) : label_(n_classes, kUnseen) {
        parent_.reserve(n);
        seen_.reserve(std::min(n, n_classes));
    }

    // The distance of the two samples and the reach of the null distribution
    // drawn with the partners of `source` (its state advanced where they are drawn).
    // With a reach limit the reach counts up to limit + 1 at most.
    std::pair<double, std::int64_t> run(const std::int32_t* classes, std::size_t n,
                                        const std::uint8_t* first, const std::uint8_t* second,
                                        const TestSizes& sizes, std::size_t draws,
                                        const PartnerSource& source, std::size_t reach_limit) {
        // The distance: classes in order of first appearance over the first
        // sample, then the second, as over the two samples one after the other.
        counts1_.clear();
        counts2_.clear();
        count_flagged(classes, n, first, counts1_, counts2_);
        count_flagged(classes, n, second, counts2_, counts1_);
        forget();
        const double distance =
            hellinger_distance(counts1_.data(), static_cast<std::int64_t>(sizes.first),
                               counts2_.data(), static_cast<std::int64_t>(sizes.second),
                               counts1_.size());
        // The null distribution: the parent's classes in order of first appearance.
        const std::uint8_t* parent = sizes.first_is_parent() ? first : second;
        parent_.clear();
        for (std::size_t r = 0; r < n; ++r)
            if (parent[r] != 0) parent_.push_back(relabelled(classes[r]));
        const std::size_t n_parent_classes = seen_.size();
        forget();
        const ReachLimit limit{distance, reach_limit};
        const std::vector<double> null =
            subset_null(parent_.data(), parent_.size(), n_parent_classes, sizes.child(), draws,
                        source, reach_limit < draws ? &limit : nullptr);
        const auto reached = static_cast<std::size_t>(
            std::count_if(null.begin(), null.end(), [distance](double d) { return d >= distance; }));
        return {distance, static_cast<std::int64_t>(
                              reach_limit < draws ? std::min(reached, reach_limit + 1) : reached)};
    }

private:
    static constexpr std::int32_t kUnseen = -1;

    std::int32_t relabelled(std::int32_t c) {
        std::int32_t& label = label_[static_cast<std::size_t>(c)];
        if (label == kUnseen) {
            label = static_cast<std::int32_t>(seen_.size());
            seen_.push_back(c);
        }
        return label;
    }

    // Counts the flagged rows' classes into `counts`, a new class also
    // getting an empty count in `other`.
    void count_flagged(const std::int32_t* classes, std::size_t n, const std::uint8_t* flags,
                       std::vector<std::int64_t>& counts, std::vector<std::int64_t>& other) {
        for (std::size_t r = 0; r < n; ++r) {
            if (flags[r] == 0) continue;
            const auto label = static_cast<std::size_t>(relabelled(classes[r]));
            if (label == counts.size()) {
                counts.push_back(0);
                other.push_back(0);
            }
            ++counts[label];
        }
    }

    void forget() {
        for (const std::int32_t c : seen_) label_[static_cast<std::size_t>(c)] = kUnseen;
        seen_.clear();
    }

    std::vector<std::int32_t> label_, seen_, parent_;
    std::vector<std::int64_t> counts1_, counts2_;
};

// The generator's state where each test of a chunk starts, handed from the
// thread that walks the stream to the threads that run the tests. The walk
// never waits for them.
class TestStarts {
public:
    explicit TestStarts(std::size_t tests) : starts_(tests) {}
    TestStarts(const TestStarts&) = delete;
    TestStarts& operator=(const TestStarts&) = delete;

    void put(std::size_t t, const LegacyRandomState& start) {
        starts_[t] = start;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            walked_ = t + 1;
        }
        changed_.notify_all();
    }

    const LegacyRandomState& wait(std::size_t t) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return walked_ > t; });
        return starts_[t];
    }

private:
    std::vector<LegacyRandomState> starts_;
    std::size_t walked_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Tests whose starts are kept at a time (2.5 kB each).
constexpr std::size_t kTestsPerChunk = 4096;

}  // namespace

HellingerTests hellinger_tests(const std::int32_t* classes, std::size_t n, std::size_t n_classes,
                               const std::vector<const std::uint8_t*>& first,
                               const std::vector<const std::uint8_t*>& second, std::size_t draws,
                               LegacyRandomState& state, std::size_t threads,
                               std::size_t reach_limit) {
    if (first.size() != second.size())
        throw std::invalid_argument("every test needs two samples, got " +
                                    std::to_string(first.size()) + " first and " +
                                    std::to_string(second.size()) + " second samples");
    check_shuffled(n, state);
    for (std::size_t r = 0; r < n; ++r)
        if (classes[r] < 0 || static_cast<std::size_t>(classes[r]) >= n_classes)
            throw std::invalid_argument("class " + std::to_string(classes[r]) + " at position " +
                                        std::to_string(r) + " is outside 0 .. " +
                                        std::to_string(n_classes) + " - 1");
    const std::size_t tests = first.size();
    std::vector<TestSizes> sizes(tests);
    for (std::size_t t = 0; t < tests; ++t) {
        sizes[t] = {n - static_cast<std::size_t>(std::count(first[t], first[t] + n, 0)),
                    n - static_cast<std::size_t>(std::count(second[t], second[t] + n, 0))};
        if ((sizes[t].first == 0) != (sizes[t].second == 0))
            throw std::invalid_argument("test " + std::to_string(t) +
                                        " compares an empty sample with one of " +
                                        std::to_string(sizes[t].parent()) + " values");
    }
    HellingerTests out{std::vector<double>(tests), std::vector<std::int64_t>(tests)};
    const auto record = [&](std::size_t t, std::pair<double, std::int64_t> result) {
        out.distances[t] = result.first;
        out.reached[t] = result.second;
    };
    const std::size_t workers = hellinger_threads(threads);
    // One thread walks and at least two run tests, or else the tests run one
    // after the other, their partners drawn ahead by a second thread where
    // there is one.
    if (workers < 3 || tests < 2) {
        TestScratch scratch(n, n_classes);
        std::optional<PartnerStream> stream;
        if (workers >= 2) {
            std::vector<PartnerStream::Shuffles> shuffles(tests);
            for (std::size_t t = 0; t < tests; ++t) shuffles[t] = null_shuffles(sizes[t].parent(), draws);
            stream.emplace(state, std::move(shuffles));
        }
        for (std::size_t t = 0; t < tests; ++t)
            record(t, scratch.run(classes, n, first[t], second[t], sizes[t], draws,
                                  {state, stream ? &*stream : nullptr, t}, reach_limit));
        return out;
    }
    // A test's draws start where the one before it ends, which its size alone
    // decides: the first worker to come walks the stream test after test and
    // hands each start over; the others, and the walk once done, run the
    // tests from their starts, each test on one thread. The walk needs no
    // other worker, so the tests end even where fewer workers start.
    for (std::size_t begin = 0; begin < tests; begin += kTestsPerChunk) {
        const std::size_t end = std::min(tests, begin + kTestsPerChunk);
        TestStarts starts(end - begin);
        std::atomic<bool> walking{false}, failed{false};
        std::atomic<std::size_t> next{begin};
        std::exception_ptr error;
        std::mutex error_mutex;
        parallel_for(workers, workers, [&](std::size_t, std::size_t, std::size_t) {
            if (!walking.exchange(true)) {
                LegacyWords words(state);
                for (std::size_t t = begin; t < end; ++t) {
                    starts.put(t - begin, words.state());
                    const std::size_t parent = sizes[t].parent();
                    if (parent >= 2) words.skip(static_cast<std::uint32_t>(parent - 1), draws);
                }
            }
            try {
                TestScratch scratch(n, n_classes);
                for (std::size_t t = next++; t < end && !failed; t = next++) {
                    LegacyRandomState start = starts.wait(t - begin);
                    record(t, scratch.run(classes, n, first[t], second[t], sizes[t], draws, {start},
                                          reach_limit));
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        });
        if (error) std::rethrow_exception(error);
    }
    return out;
}

}  // namespace vaxo

// Statistics of two variables and per-group confusion counts.
#include "vaxo/stats.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool any_nan(const double* x, std::size_t n) {
    return std::any_of(x, x + n, [](double v) { return std::isnan(v); });
}

bool is_constant(const double* x, std::size_t n) {
    return std::all_of(x, x + n, [first = x[0]](double v) { return v == first; });
}

void check_code(std::int64_t code, std::size_t n_codes, const char* name) {
    if (code >= 0 && static_cast<std::uint64_t>(code) >= n_codes)
        throw std::invalid_argument(std::string(name) + " code " + std::to_string(code) +
                                    " is not below the number of codes " +
                                    std::to_string(n_codes));
}

// Calls f(k) for k in [0, count), handing the next k to whichever worker is
// free, for items of unequal cost.
template <class F>
void for_each_dynamic(std::size_t count, std::size_t workers, F&& f) {
    std::atomic<std::size_t> next{0};
    workers = std::max<std::size_t>(1, std::min(workers, count));
    parallel_for(workers, workers, [&](std::size_t, std::size_t, std::size_t) {
        for (std::size_t k = next++; k < count; k = next++) f(k);
    });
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
    for_each_dynamic(n_groups, worker_count(out.values.size(), 1 << 14), [&](std::size_t k) {
        double* first = out.values.data() + out.offset[order[k]];
        std::sort(first, first + out.size(order[k]));
    });
    return out;
}

// Codes of the groups that hold values, in code order.
std::vector<std::size_t> filled_groups(const SortedGroups& sorted, std::size_t n_groups) {
    std::vector<std::size_t> filled;
    for (std::size_t g = 0; g < n_groups; ++g)
        if (sorted.size(g) > 0) filled.push_back(g);
    return filled;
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

}  // namespace

double pearson(const double* x, const double* y, std::size_t n) {
    if (n < 2 || any_nan(x, n) || any_nan(y, n) || is_constant(x, n) || is_constant(y, n))
        return kNaN;
    const double count = static_cast<double>(n);
    const double mx = pairwise_sum(x, n) / count;
    const double my = pairwise_sum(y, n) / count;
    const double sxy = pairwise_accumulate(0, n, [&](std::size_t i) {
        return (x[i] - mx) * (y[i] - my);
    });
    const double sxx = pairwise_accumulate(0, n, [&](std::size_t i) {
        return (x[i] - mx) * (x[i] - mx);
    });
    const double syy = pairwise_accumulate(0, n, [&](std::size_t i) {
        return (y[i] - my) * (y[i] - my);
    });
    // np.corrcoef: the covariance divided by both standard deviations, clipped.
    const double dof = count - 1;
    const double r = (sxy / dof) / std::sqrt(sxx / dof) / std::sqrt(syy / dof);
    return std::clamp(r, -1.0, 1.0);
}

std::vector<double> average_ranks(const double* x, std::size_t n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [x](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    std::vector<double> ranks(n);
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && x[order[end]] == x[order[start]]) ++end;
        // Positions start .. end - 1 hold the ranks start + 1 .. end.
        const double rank = static_cast<double>(start + 1 + end) / 2.0;
        for (std::size_t k = start; k < end; ++k) ranks[order[k]] = rank;
        start = end;
    }
    return ranks;
}

double spearman(const double* x, const double* y, std::size_t n) {
    if (n < 2 || any_nan(x, n) || any_nan(y, n)) return kNaN;
    const std::vector<double> rx = average_ranks(x, n);
    const std::vector<double> ry = average_ranks(y, n);
    return pearson(rx.data(), ry.data(), n);
}

std::vector<std::int64_t> contingency_table(const std::int64_t* x, const std::int64_t* y,
                                            std::size_t n, std::size_t n_x,
                                            std::size_t n_y) {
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
    if (cols.size() < 2 || rows.size() < 2) return kNaN;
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

double rank_biserial(const std::int64_t* groups, const double* y, std::size_t n,
                     std::size_t n_groups) {
    const SortedGroups sorted = sort_groups(groups, y, n, n_groups);
    const std::vector<std::size_t> filled = filled_groups(sorted, n_groups);
    if (filled.size() < 2 || sorted.has_nan) return kNaN;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t a = 0; a < filled.size(); ++a)
        for (std::size_t b = a + 1; b < filled.size(); ++b) pairs.emplace_back(filled[a], filled[b]);
    std::vector<double> coefficient(pairs.size());
    for_each_dynamic(pairs.size(), worker_count(sorted.values.size(), 1 << 14), [&](std::size_t p) {
        const auto [a, b] = pairs[p];
        const std::size_t na = sorted.size(a), nb = sorted.size(b);
        const std::int64_t u2 = twice_u(sorted.begin(a), na, sorted.begin(b), nb);
        // (2 U) / (n_a n_b) - 1, with 2 U exact.
        const auto pairs_count = static_cast<std::int64_t>(na) * static_cast<std::int64_t>(nb);
        coefficient[p] = static_cast<double>(u2) / static_cast<double>(pairs_count) - 1;
    });
    double best = coefficient[0];
    for (double r : coefficient)
        if (std::fabs(r) > std::fabs(best)) best = r;
    return best;
}

double kruskal_h(const std::int64_t* groups, const double* y, std::size_t n,
                 std::size_t n_groups) {
    const SortedGroups sorted = sort_groups(groups, y, n, n_groups);
    const std::vector<std::size_t> filled = filled_groups(sorted, n_groups);
    if (filled.size() < 2 || sorted.has_nan) return kNaN;

    // Walk all values in ascending order by merging the sorted groups; each
    // run of equal values shares the average of the ranks it occupies.
    using Head = std::pair<double, std::size_t>;  // value, group
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    std::vector<std::size_t> next(n_groups, 0);
    for (std::size_t g : filled) heads.emplace(*sorted.begin(g), g);
    std::vector<double> rank_sum(n_groups, 0.0);
    std::vector<double> tie_terms;
    std::vector<std::size_t> run;
    std::size_t position = 0;
    while (!heads.empty()) {
        const double value = heads.top().first;
        run.clear();
        while (!heads.empty() && heads.top().first == value) {
            const std::size_t g = heads.top().second;
            heads.pop();
            run.push_back(g);
            if (++next[g] < sorted.size(g)) heads.emplace(sorted.begin(g)[next[g]], g);
        }
        const std::size_t t = run.size();
        const double rank = static_cast<double>(2 * position + t + 1) / 2.0;
        for (std::size_t g : run) rank_sum[g] += rank;
        const double ties = static_cast<double>(t);
        tie_terms.push_back(std::pow(ties, 3.0) - ties);
        position += t;
    }
    // scipy.stats.tiecorrect and kruskal, in their order of operations.
    const double size = static_cast<double>(position);
    const double correction =
        1.0 - pairwise_sum(tie_terms.data(), tie_terms.size()) / (std::pow(size, 3.0) - size);
    if (correction == 0.0) return kNaN;
    double ssbn = 0.0;
    for (std::size_t g : filled) ssbn += rank_sum[g] * rank_sum[g] / static_cast<double>(sorted.size(g));
    double h = 12.0 / (size * (size + 1)) * ssbn - 3 * (size + 1);
    h /= correction;
    return h;
}

template <class T>
std::vector<std::int64_t> outcome_counts(const T* pred, const T* label, std::size_t n,
                                         const std::uint8_t* flags, std::size_t n_groups,
                                         Outcome<T> positive, Outcome<T> negative) {
    if (n_groups > 8) throw std::invalid_argument("at most 8 groups, got " + std::to_string(n_groups));
    return parallel_tally(n, n_groups * kOutcomeCounts, [&](std::size_t begin, std::size_t end,
                                                           std::int64_t* counts) {
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned member = flags ? flags[i] : 1u;
            if (member == 0) continue;
            const T p = pred[i], l = label[i];
            const bool correct = p == l;
            const bool label_pos = positive.present && l == positive.value;
            const bool label_neg = negative.present && l == negative.value;
            const bool pred_pos = positive.present && p == positive.value;
            const bool pred_neg = negative.present && p == negative.value;
            for (std::size_t g = 0; g < n_groups; ++g) {
                if (!(member & (1u << g))) continue;
                std::int64_t* c = counts + g * kOutcomeCounts;
                c[kRows] += 1;
                c[kCorrect] += correct;
                c[kLabelPositive] += label_pos;
                c[kTruePositive] += correct && label_pos;
                c[kLabelNegative] += label_neg;
                c[kTrueNegative] += correct && label_neg;
                c[kPredPositive] += pred_pos;
                c[kPredNegative] += pred_neg;
                c[kPositiveToNegative] += label_pos && pred_neg;
                c[kNegativeToPositive] += label_neg && pred_pos;
            }
        }
    });
}

template <class T>
std::vector<std::uint8_t> group_flags(const T* values, std::size_t n,
                                      const std::vector<std::vector<T>>& sets) {
    if (sets.size() > 8) throw std::invalid_argument("at most 8 sets, got " + std::to_string(sets.size()));
    std::vector<std::uint8_t> flags(n, 0);
    parallel_for(n, worker_count(n), [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            unsigned flag = 0;
            for (std::size_t s = 0; s < sets.size(); ++s)
                for (const T& member : sets[s])
                    if (values[i] == member) flag |= 1u << s;
            flags[i] = static_cast<std::uint8_t>(flag);
        }
    });
    return flags;
}

template std::vector<std::int64_t> outcome_counts<double>(const double*, const double*,
                                                          std::size_t, const std::uint8_t*,
                                                          std::size_t, Outcome<double>,
                                                          Outcome<double>);
template std::vector<std::int64_t> outcome_counts<std::int64_t>(
    const std::int64_t*, const std::int64_t*, std::size_t, const std::uint8_t*, std::size_t,
    Outcome<std::int64_t>, Outcome<std::int64_t>);
template std::vector<std::uint8_t> group_flags<double>(const double*, std::size_t,
                                                       const std::vector<std::vector<double>>&);
template std::vector<std::uint8_t> group_flags<std::int64_t>(
    const std::int64_t*, std::size_t, const std::vector<std::vector<std::int64_t>>&);

}  // namespace vaxo

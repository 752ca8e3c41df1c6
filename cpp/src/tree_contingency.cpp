// The split scorer of Cramer's V between two categorical columns (the library's cramersv), of
// all a side's rows or the difference between two groups.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/stats.hpp"

namespace vaxo::tree::detail {
namespace {

// Tallies of one group. The counts and `rows` add up and the first rows combine by minimum, so the
// rows can be taken in any order or in separate parts and still give the same result. `rows`
// includes rows with a missing code, so it can exceed the sum of `counts`.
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
            // Row-major table: with kb = 3, the pair a = 2, b = 1 is counted at 2 * 3 + 1 = 7. The
            // first rows start at kNoRow, which the minimum in add_x replaces and cramers_v reads
            // as a code that never occurred.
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
            // A negative code is a missing value. The other column's code still records its first
            // row, although the pair is not counted.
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
            // Both statistics must come from init with the same operands, since the loops take
            // their sizes from `into` alone.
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
        // Missing values count towards these two rows; the pairs actually present are judged by
        // the table below.
        if (c.rows < 2) return kNaN;
        const auto ka = static_cast<std::size_t>(op.ka), kb = static_cast<std::size_t>(op.kb);
        std::vector<std::size_t> rows, cols;
        for (std::size_t a = 0; a < ka; ++a) {
            if (c.first_a[a] == kNoRow) continue;
            std::int64_t total = 0;
            for (std::size_t b = 0; b < kb; ++b) total += c.counts[a * kb + b];
            // A code seen only beside missing values has a first row but an empty total. Keeping
            // it would enlarge the table and so could change the divisor `smaller`.
            if (total > 0) rows.push_back(a);
        }
        for (std::size_t b = 0; b < kb; ++b) {
            if (c.first_b[b] == kNoRow) continue;
            std::int64_t total = 0;
            for (std::size_t a = 0; a < ka; ++a) total += c.counts[a * kb + b];
            if (total > 0) cols.push_back(b);
        }
        // With a single row or column `smaller` would be 0. Past this point `total` is positive
        // too, so neither division below is by zero.
        if (cols.size() < 2 || rows.size() < 2) return kNaN;
        // A row holds one code per column, so no two kept codes share a first row and the order
        // has no ties. The order matters only for the rounding of floating-point sums.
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
        // A 3 by 2 table gives min(3, 2) - 1 = 1; with chi2 = 5 and total = 20, phi is 0.25 and V
        // is 0.5.
        const double smaller = static_cast<double>(std::min(rows.size(), cols.size()) - 1);
        return std::sqrt(phi / smaller);
    }

    SideValue score(const Context&, const Stat& s) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> v{};
        for (std::size_t g = 0; g < groups; ++g) {
            v[g] = SideValue{cramers_v(s.g[g]), false, 0.0};
            // One group without a defined V leaves the whole side without a score, even if the
            // other group has one.
            if (std::isnan(v[g].v)) return SideValue{kNaN, false, 0.0};
        }
        return group_score(v.data(), groups);
    }
};

}  // namespace

void check_operands(const ContingencyOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    // Tested before the casts to std::size_t below, where a negative size would turn into a huge
    // one.
    if (op.ka < 0 || op.kb < 0) throw std::invalid_argument("negative 'ka' or 'kb'");
    check_length(op.a, n_x, "a");
    check_length(op.b, n_x, "b");
    // -1 is accepted as the missing code. add_x indexes the tables with the codes unchecked, so it
    // relies on these bounds.
    check_codes(op.a, op.ka, -1, "a");
    check_codes(op.b, op.kb, -1, "b");
    // The limit is 16,777,216 cells, so 4096 by 4096 still passes. init allocates such a table for
    // each group of every statistic.
    if (static_cast<std::size_t>(op.ka) * static_cast<std::size_t>(op.kb) > (1u << 24))
        throw std::invalid_argument("the contingency table of " + std::to_string(op.ka) + " by " +
                                    std::to_string(op.kb) + " cells is too large");
    if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
}

BestSplit find_split(const Engine& engine, const ContingencyOperands& op, const NodeSearch& node) {
    const ContingencyScorer scorer{op};
    return engine.search(MergeableScorer<ContingencyScorer>(scorer, node.rows_x, node.rows_y), true, node);
}

}  // namespace vaxo::tree::detail

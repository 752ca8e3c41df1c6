// The split scorers of rows counted per cell of a small per-row code: the skew of the
// positive outcome between two groups and the metrics of comparison counts.
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "tree_engine.hpp"

namespace vaxo::tree::detail {
namespace {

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

// The count scorers' part statistics: each x row counted in its part's cell of its code; where
// the parts' cells are fewer than the rows, in blocks of rows on the search's threads (the counts
// are the same).
template <std::size_t Cells, class Eval>
void part_statistics(const CellScorer<Cells, Eval>& s, const typename CellScorer<Cells, Eval>::Context&,
                     const NodeParts& np, Span<std::int64_t> rows_x, Span<std::int64_t>,
                     std::vector<std::array<std::int64_t, Cells>>& stat) {
    tally_part_cells(
        Team::current(), rows_x.size, stat.size(), Cells, [&](std::size_t i) { return np.x_part[i]; },
        [&](std::size_t i) { return static_cast<std::int32_t>(s.codes[static_cast<std::size_t>(rows_x[i])]); },
        [&](std::size_t p, std::size_t c, std::int64_t count) { stat[p][c] += count; });
}

using SkewScorer = CellScorer<8, SkewEval>;
using MetricScorer = CellScorer<64, MetricEval>;

// Per-row codes of the count scorers: below `limit`.
void check_cell_codes(Span<std::uint8_t> codes, std::size_t n_x, std::uint8_t limit) {
    check_length(codes, n_x, "codes");
    for (std::size_t i = 0; i < codes.size; ++i)
        if (codes[i] >= limit)
            throw std::invalid_argument("'codes' holds " + std::to_string(codes[i]) +
                                        ", not below " + std::to_string(limit));
}

}  // namespace

double metric_of_rows(const MetricOperands& op, Span<std::int64_t> rows) {
    std::array<std::int64_t, 64> counts{};
    for (std::size_t i = 0; i < rows.size; ++i) ++counts[op.codes[static_cast<std::size_t>(rows[i])]];
    return MetricEval{op.metric, op.diff}(counts).v;
}

void check_operands(const SkewOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    check_cell_codes(op.codes, n_x, 8);
}

void check_operands(const MetricOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    check_cell_codes(op.codes, n_x, 64);
}

BestSplit find_split(const Engine& engine, const SkewOperands& op, const NodeSearch& node) {
    const SkewScorer scorer{op.codes, SkewEval{}};
    return engine.search(MergeableScorer<SkewScorer>(scorer, node.rows_x, node.rows_y), true, node);
}

BestSplit find_split(const Engine& engine, const MetricOperands& op, const NodeSearch& node) {
    const MetricScorer scorer{op.codes, MetricEval{op.metric, op.diff}};
    return engine.search(MergeableScorer<MetricScorer>(scorer, node.rows_x, node.rows_y), true, node);
}

}  // namespace vaxo::tree::detail

// The split scorer of concept drift: the largest measure between the columns of
// P(target | feature) of a side's x rows and those of its y rows; and the concept tree's
// score of one set of rows (ConceptSides).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo::tree {
namespace detail {
namespace {

// Cells of the concept scorer's two matrices per part statistic, at most.
constexpr std::size_t kConceptCells = std::size_t{1} << 14;

// The library's earth_mover_distance of the values u and v (n each, finite): SciPy's terms
// |u_cdf - v_cdf| * delta over the merged sorted values, summed as math.fsum sums them.
double wasserstein(std::vector<double> u, std::vector<double> v) {
    const std::size_t n = u.size();
    std::sort(u.begin(), u.end());
    std::sort(v.begin(), v.end());
    std::vector<double> all(2 * n);
    std::merge(u.begin(), u.end(), v.begin(), v.end(), all.begin());
    std::vector<double> terms(all.size() - 1);
    const double size = static_cast<double>(n);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        const double delta = all[i + 1] - all[i];
        const auto at_most = [&](const std::vector<double>& s) {
            return static_cast<double>(std::upper_bound(s.begin(), s.end(), all[i]) - s.begin());
        };
        terms[i] = std::fabs(at_most(u) / size - at_most(v) / size) * delta;
    }
    return exact_sum(terms.data(), terms.size());
}

struct ConceptScorer {
    struct Stat {
        std::vector<std::int32_t> x, y;  // n_targets by n_features counts
        std::int64_t n_x = 0, n_y = 0;
    };
    // The cell of each of the node's x and y rows (in node order), looked up
    // once for all split columns.
    struct Context {
        std::vector<std::int32_t> cell_x, cell_y;
    };
    static constexpr bool kMergeable = true;

    ConceptOperands op;
    std::size_t n_targets() const { return static_cast<std::size_t>(op.n_targets); }
    std::size_t n_features() const { return static_cast<std::size_t>(op.n_features); }

    // A row's cell, target key by feature key; -1 (not counted) without a key of each.
    std::int32_t cell(Span<std::int32_t> target, Span<std::int32_t> feature, std::int64_t row) const {
        const auto r = static_cast<std::size_t>(row);
        const std::int32_t t = target[r], f = feature[r];
        return t < 0 || f < 0 ? -1 : t * op.n_features + f;
    }
    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        const auto cells = [&](Span<std::int32_t> target, Span<std::int32_t> feature, Span<std::int64_t> rows,
                               std::vector<std::int32_t>& out) {
            out.resize(rows.size);
            each_row_block(Team::current(), rows.size, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) out[i] = cell(target, feature, rows[i]);
            });
        };
        cells(op.target_x, op.feature_x, rows_x, ctx.cell_x);
        cells(op.target_y, op.feature_y, rows_y, ctx.cell_y);
        return ctx;
    }
    void init(const Context&, Stat& s) const {
        s.x.assign(n_targets() * n_features(), 0);
        s.y.assign(n_targets() * n_features(), 0);
        s.n_x = s.n_y = 0;
    }
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t i = 0; i < into.x.size(); ++i) {
            into.x[i] += from.x[i];
            into.y[i] += from.y[i];
        }
        into.n_x += from.n_x;
        into.n_y += from.n_y;
    }

    double measure(const std::vector<double>& p, const std::vector<double>& q) const {
        switch (op.measure) {
            case ConceptMeasure::kKullbackLeibler: return kl_divergence(p.data(), q.data(), p.size(), op.sum_block);
            case ConceptMeasure::kJensenShannon: return jensen_shannon(p.data(), q.data(), p.size(), op.sum_block);
            case ConceptMeasure::kWasserstein: return wasserstein(p, q);
        }
        return kNaN;
    }

    // The largest measure over the columns of the two conditional matrices,
    // each cell (count / n) / (column count / n) as the tree divides;
    // `replaced` (when given) tells whether a measure replaced the 0.0.
    SideValue score(const Context&, const Stat& s, bool* replaced = nullptr) const {
        if (s.n_x == 0 || s.n_y == 0) return none_value();
        const std::size_t nt = n_targets(), nf = n_features();
        std::vector<std::int64_t> column_x(nf, 0), column_y(nf, 0), row_total(nt, 0);
        for (std::size_t t = 0; t < nt; ++t)
            for (std::size_t f = 0; f < nf; ++f) {
                const std::size_t cell = t * nf + f;
                column_x[f] += s.x[cell];
                column_y[f] += s.y[cell];
                row_total[t] += s.x[cell] + s.y[cell];
            }
        std::vector<std::size_t> rows;
        for (std::size_t t = 0; t < nt; ++t)
            if (op.every_target_key || row_total[t] > 0) rows.push_back(t);
        const double n_x = static_cast<double>(s.n_x), n_y = static_cast<double>(s.n_y);
        std::vector<double> p(rows.size()), q(rows.size());
        double best = 0.0;
        bool first = true;
        for (std::size_t f = 0; f < nf; ++f) {
            if (!op.every_feature_key && column_x[f] + column_y[f] == 0) continue;  // no such column
            const bool compared = column_x[f] > 0 && column_y[f] > 0;  // else a NaN column
            if (compared) {
                const double share_x = static_cast<double>(column_x[f]) / n_x;
                const double share_y = static_cast<double>(column_y[f]) / n_y;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    const std::size_t cell = rows[i] * nf + f;
                    p[i] = (static_cast<double>(s.x[cell]) / n_x) / share_x;
                    q[i] = (static_cast<double>(s.y[cell]) / n_y) / share_y;
                }
                const double d = measure(p, q);
                if (first || !(best > d)) {
                    best = d;
                    if (replaced != nullptr) *replaced = true;
                }
            }
            first = false;
        }
        return SideValue{best, false, 0.0};
    }
};

// The concept scorer's part statistics: a row's cell comes from the node's
// context and its part from the split column, both in node order; the row
// counts follow from the cells. Where the parts' cells are fewer than the rows,
// the rows are counted in blocks on the search's threads.
void part_statistics(const ConceptScorer&, const ConceptScorer::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     std::vector<ConceptScorer::Stat>& stat) {
    const std::size_t cells = stat.empty() ? 0 : stat[0].x.size();
    const auto tally = [&](const WorkerVector<std::int32_t>& part,
                           const std::vector<std::int32_t>& cell, std::size_t n,
                           std::vector<std::int32_t> ConceptScorer::Stat::*counts) {
        tally_part_cells(
            Team::current(), n, stat.size(), cells, [&](std::size_t i) { return part[i]; },
            [&](std::size_t i) { return cell[i]; },
            // Fewer than 2^31 - 1 rows: every count fits.
            [&](std::size_t p, std::size_t c, std::int64_t count) {
                (stat[p].*counts)[c] += static_cast<std::int32_t>(count);
            });
    };
    tally(np.x_part, ctx.cell_x, rows_x.size, &ConceptScorer::Stat::x);
    tally(np.y_part, ctx.cell_y, rows_y.size, &ConceptScorer::Stat::y);
    for (ConceptScorer::Stat& st : stat) {
        st.n_x = std::accumulate(st.x.begin(), st.x.end(), std::int64_t{0});
        st.n_y = std::accumulate(st.y.begin(), st.y.end(), std::int64_t{0});
    }
}

void check_concept(const ConceptOperands& op, std::size_t n_x, std::size_t n_y) {
    if (op.n_targets < 0 || op.n_features < 0)
        throw std::invalid_argument("negative 'n_targets' or 'n_features'");
    check_length(op.target_x, n_x, "target_x");
    check_length(op.feature_x, n_x, "feature_x");
    check_length(op.target_y, n_y, "target_y");
    check_length(op.feature_y, n_y, "feature_y");
    check_codes(op.target_x, op.n_targets, -1, "target_x");
    check_codes(op.feature_x, op.n_features, -1, "feature_x");
    check_codes(op.target_y, op.n_targets, -1, "target_y");
    check_codes(op.feature_y, op.n_features, -1, "feature_y");
    if (static_cast<std::size_t>(op.n_targets) * static_cast<std::size_t>(op.n_features) >
        kConceptCells)
        throw std::invalid_argument("the conditional matrices of " + std::to_string(op.n_targets) +
                                    " by " + std::to_string(op.n_features) +
                                    " keys are too large");
}

}  // namespace

void check_operands(const ConceptOperands& op, std::size_t n_x, std::size_t n_y, const Policy&) {
    check_concept(op, n_x, n_y);
}

BestSplit find_split(const Engine& engine, const ConceptOperands& op, const NodeSearch& node) {
    const ConceptScorer s{op};
    return engine.search(MergeableScorer<ConceptScorer>(s, node.rows_x, node.rows_y), true, node);
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- concept sides

ConceptSides::ConceptSides(ConceptOperands op) : op_(op) {
    constexpr auto kMaxRows = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (op.target_x.size >= kMaxRows || op.target_y.size >= kMaxRows)
        throw std::invalid_argument("a tree holds fewer than 2^31 - 1 rows, got " +
                                    std::to_string(std::max(op.target_x.size, op.target_y.size)));
    check_concept(op, op.target_x.size, op.target_y.size);
}

ConceptSide ConceptSides::side(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
    check_rows(rows_x, op_.target_x.size, "rows_x");
    check_rows(rows_y, op_.target_y.size, "rows_y");
    const ConceptScorer scorer{op_};
    const std::size_t cells = scorer.n_targets() * scorer.n_features();
    const auto tally = [&](Span<std::int32_t> target, Span<std::int32_t> feature,
                           Span<std::int64_t> rows) {
        return parallel_tally(rows.size, cells, [&](std::size_t begin, std::size_t end,
                                                    std::int64_t* counts) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t c = scorer.cell(target, feature, rows[i]);
                if (c >= 0) ++counts[static_cast<std::size_t>(c)];
            }
        });
    };
    ConceptSide side;
    side.counts_x = tally(op_.target_x, op_.feature_x, rows_x);
    side.counts_y = tally(op_.target_y, op_.feature_y, rows_y);
    ConceptScorer::Stat stat;
    scorer.init({}, stat);
    for (std::size_t c = 0; c < cells; ++c) {
        // Fewer than 2^31 - 1 rows: every count fits.
        stat.x[c] = static_cast<std::int32_t>(side.counts_x[c]);
        stat.y[c] = static_cast<std::int32_t>(side.counts_y[c]);
        stat.n_x += side.counts_x[c];
        stat.n_y += side.counts_y[c];
    }
    side.score = scorer.score({}, stat, &side.replaced);
    return side;
}

}  // namespace vaxo::tree

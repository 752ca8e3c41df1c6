// The split scorers of counts per index: the Kolmogorov-Smirnov statistic of all rows against
// a side (counts per rank) and the Hellinger distance of the classes (counts per class).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/stats.hpp"

namespace vaxo::tree::detail {
namespace {

// Side scores of scorers that keep a count per index (a node rank, a class)
// for each side: the node's rows are grouped by part; a continuous sweep adds
// the parts to the left counts, the right counts being the total minus the
// left; a categorical part is counted on its own. score(counts, n, total,
// complement) scores `counts` (total - counts with complement) of n rows.
template <class Score>
void count_vector_sides(const NodeParts& np, const WorkerVector<std::int32_t>& index,
                        std::size_t n_index, std::int64_t floor, bool parts_only,
                        const Score& score, std::vector<SidePair>& out) {
    side_counts(np, out);
    const std::size_t with_rest = np.with_rest();
    std::vector<std::size_t> offset(with_rest + 1, 0);
    for (std::size_t p = 0; p < with_rest; ++p)
        offset[p + 1] = offset[p] + static_cast<std::size_t>(np.x_count[p]);
    WorkerVector<std::int32_t> grouped(offset[with_rest]);
    std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < np.x_part.size(); ++i)
        if (np.x_part[i] >= 0) grouped[next[static_cast<std::size_t>(np.x_part[i])]++] = index[i];
    std::vector<std::int64_t> total(n_index, 0), left(n_index, 0);
    for (std::int32_t v : grouped) ++total[static_cast<std::size_t>(v)];
    const auto n_total = static_cast<std::int64_t>(grouped.size());
    const auto scored = [&](const SidePair& pair) {
        return parts_only || (pair.n_left >= floor && pair.n_right >= floor);
    };
    const auto add = [&](std::size_t p, std::int64_t delta) {
        for (std::size_t i = offset[p]; i < offset[p + 1]; ++i)
            left[static_cast<std::size_t>(grouped[i])] += delta;
    };
    if (np.continuous) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            add(k, 1);
            if (!scored(out[k])) continue;
            out[k].left = score(left, out[k].n_left, total, false);
            out[k].right = score(left, n_total - out[k].n_left, total, true);
        }
        return;
    }
    for (std::size_t p = 0; p < np.parts; ++p) {
        if (!scored(out[p])) continue;
        add(p, 1);
        out[p].left = score(left, out[p].n_left, total, false);
        if (!parts_only) out[p].right = score(left, n_total - out[p].n_left, total, true);
        add(p, -1);
    }
}

struct KsScorer {
    static constexpr bool kMergeable = false;

    KsOperands op;
    const std::vector<std::int64_t>* rank_rows = nullptr;  // rows of all ranks (the tree's)

    // Per node: each rank's place among the node's distinct values, and the
    // cumulative shares of all rows at and just below each of them.
    struct Context {
        std::vector<std::int32_t> local;
        std::vector<double> at, below;
    };
    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        Context ctx;
        const auto n_ranks = static_cast<std::size_t>(op.n_ranks);
        ctx.local.assign(n_ranks, -1);
        for (std::size_t i = 0; i < rows.size; ++i)
            ctx.local[static_cast<std::size_t>(op.ranks[static_cast<std::size_t>(rows[i])])] = 0;
        const double n_all = static_cast<double>(op.ranks.size);
        std::int64_t cumulative = 0;
        std::int32_t k = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) {
            const std::int64_t below = cumulative;
            cumulative += (*rank_rows)[r];
            if (ctx.local[r] < 0) continue;
            ctx.local[r] = k++;
            ctx.at.push_back(static_cast<double>(cumulative) / n_all);
            ctx.below.push_back(static_cast<double>(below) / n_all);
        }
        return ctx;
    }

    // scipy.stats.ks_2samp(all rows, side).statistic from the side's counts
    // per node value: SciPy's differences of the two empirical distribution
    // functions are largest or smallest at the node's values or just below
    // them (or 0.0 at the largest value of all), where they are evaluated
    // as SciPy evaluates them.
    double statistic(const Context& ctx, const std::vector<std::int64_t>& counts,
                     std::int64_t n_side, const std::vector<std::int64_t>& total,
                     bool complement) const {
        const double n = static_cast<double>(n_side);
        double high = 0.0, low = 0.0;
        std::int64_t side = 0;
        for (std::size_t k = 0; k < ctx.at.size(); ++k) {
            const double before = ctx.below[k] - static_cast<double>(side) / n;
            side += complement ? total[k] - counts[k] : counts[k];
            const double after = ctx.at[k] - static_cast<double>(side) / n;
            high = std::max({high, before, after});
            low = std::min({low, before, after});
        }
        const double min_s = std::clamp(-low, 0.0, 1.0);
        double d = min_s > high ? min_s : high;
        const std::int64_t n_all = static_cast<std::int64_t>(op.ranks.size);
        if (std::max(n_all, n_side) <= 10000) {  // SciPy's exact mode rounds to 1 / lcm
            const std::int64_t g = std::gcd(n_all, n_side);
            const double lcm = static_cast<double>((n_all / g) * n_side);
            d = std::nearbyint(d * lcm) / lcm;
        }
        return d;
    }

    void sides(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        WorkerVector<std::int32_t> index(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            index[i] = ctx.local[static_cast<std::size_t>(op.ranks[static_cast<std::size_t>(rows_x[i])])];
        count_vector_sides(np, index, ctx.at.size(), floor, parts_only,
                           [&](const std::vector<std::int64_t>& counts, std::int64_t n,
                               const std::vector<std::int64_t>& total, bool complement) {
                               return SideValue{statistic(ctx, counts, n, total, complement),
                                                false, 0.0};
                           },
                           out);
    }
};

struct HellingerScorer {
    static constexpr bool kMergeable = false;

    HellingerOperands op;
    const std::vector<std::int64_t>* class_rows = nullptr;  // rows of all classes

    struct Context {};
    Context context(Span<std::int64_t>, Span<std::int64_t>) const { return {}; }

    void sides(const Context&, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        WorkerVector<std::int32_t> index(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            index[i] = op.classes[static_cast<std::size_t>(rows_x[i])];
        const auto n_classes = static_cast<std::size_t>(op.n_classes);
        const auto n_all = static_cast<std::int64_t>(op.classes.size);
        std::vector<std::int64_t> side(n_classes);
        count_vector_sides(np, index, n_classes, floor, parts_only,
                           [&](const std::vector<std::int64_t>& counts, std::int64_t n,
                               const std::vector<std::int64_t>& total, bool complement) {
                               for (std::size_t c = 0; c < n_classes; ++c)
                                   side[c] = complement ? total[c] - counts[c] : counts[c];
                               return SideValue{hellinger_distance(class_rows->data(), n_all,
                                                                   side.data(), n, n_classes),
                                                false, 0.0};
                           },
                           out);
    }
};

}  // namespace

std::vector<std::int64_t> code_totals(Span<std::int32_t> codes, std::int32_t n_codes) {
    std::vector<std::int64_t> totals(static_cast<std::size_t>(n_codes), 0);
    for (std::size_t i = 0; i < codes.size; ++i) ++totals[static_cast<std::size_t>(codes[i])];
    return totals;
}

void check_operands(const KsOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    if (op.n_ranks < 0) throw std::invalid_argument("negative 'n_ranks'");
    check_length(op.ranks, n_x, "ranks");
    check_codes(op.ranks, op.n_ranks, 0, "ranks");
}

void check_operands(const HellingerOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    if (op.n_classes < 0) throw std::invalid_argument("negative 'n_classes'");
    check_length(op.classes, n_x, "classes");
    check_codes(op.classes, op.n_classes, 0, "classes");
}

BestSplit find_split(const Engine& engine, const KsOperands& op, const NodeSearch& node) {
    const KsScorer scorer{op, &engine.code_rows};
    return engine.search(SweepScorer<KsScorer>(scorer, node.rows_x, node.rows_y), true, node);
}

BestSplit find_split(const Engine& engine, const HellingerOperands& op, const NodeSearch& node) {
    const HellingerScorer scorer{op, &engine.code_rows};
    return engine.search(SweepScorer<HellingerScorer>(scorer, node.rows_x, node.rows_y), true, node);
}

}  // namespace vaxo::tree::detail

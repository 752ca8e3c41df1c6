// The split scorer of individual fairness (the library's individual_fairness) of a side's rows,
// or the difference between two groups, and its search, whose work items are the sides of all
// the candidates of a batch of columns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/neighbours.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo::tree::detail {
namespace {

// Every side's standardisation, and so its distances, are its own. The left sides of a
// continuous column's candidates grow from one candidate to the next (and the right sides from
// the last candidate to the first): each group's row sets make one chain, whose rows keep their
// nearest rows from one set to the next wherever bounds prove them (individual_fairness_chain).
// A categorical column's sides are computed one by one. Chains and sides are the work items of
// the threads that the search leaves to a column.
struct FairnessScorer {
    FairnessOperands op;

    // The parts of one column at the node, its index among the features, whether its parts are
    // the split's sides (the issue trees' categorical split), and its side values, to be filled.
    struct ColumnSides {
        const NodeParts* np;
        std::size_t split;
        bool parts_only;
        std::vector<SidePair>* out;
    };

    // A chain of a continuous column's sides (all its candidates), or one side of a candidate.
    struct Item {
        std::size_t column;
        bool chain;
        std::uint8_t side, group;
        std::size_t candidate;
    };

    static bool on_side(const NodeParts& np, std::int32_t part, std::uint8_t side, std::size_t k) {
        const auto c = static_cast<std::int32_t>(k);
        if (np.continuous) return part >= 0 && (side == 0 ? part <= c : part > c);
        return side == 0 ? part == c : part != c;
    }

    static double rounded(double raw, bool finite) { return finite ? round_hundredths(raw) : kNaN; }

    // The values of one side and group of every candidate of a continuous column, into value[k].
    void chain(const ColumnSides& cs, Span<std::int64_t> rows_x, const Item& item,
               FairnessScratch& s, double* value) const {
        const NodeParts& np = *cs.np;
        const std::size_t d = op.n_features, candidates = np.parts - 1;
        // The parts in the order the side takes them: the left side from the first part on, the
        // right side from the last part back.
        const auto step_of = [&](std::int32_t part) -> std::size_t {
            if (part < 0) return candidates;
            const auto p = static_cast<std::size_t>(part);
            if (item.side == 0) return p < candidates ? p : candidates;
            return p >= 1 ? np.parts - 1 - p : candidates;
        };
        std::vector<std::vector<std::uint32_t>> steps(candidates);
        std::vector<double> table, pred;
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const std::size_t step = step_of(np.x_part[i]);
            const auto row = static_cast<std::size_t>(rows_x[i]);
            if (step == candidates || !in_group(op.groups, static_cast<std::int32_t>(row), item.group))
                continue;
            steps[step].push_back(static_cast<std::uint32_t>(pred.size()));
            table.insert(table.end(), op.features.data + row * d, op.features.data + row * d + d);
            pred.push_back(op.pred[row]);
        }
        std::vector<double> values(candidates);
        std::unique_ptr<bool[]> finite(new bool[candidates]);
        individual_fairness_chain(table.data(), pred.size(), d, pred.data(), steps, cs.split,
                                  item.side == 0, op.sum_block, s, values.data(), finite.get());
        for (std::size_t j = 0; j < candidates; ++j)
            value[item.side == 0 ? j : candidates - 1 - j] = rounded(values[j], finite[j]);
    }

    double one_side(const ColumnSides& cs, Span<std::int64_t> rows_x, const Item& item,
                    FairnessScratch& s) const {
        const std::size_t d = op.n_features;
        s.rows.clear();
        s.pred.clear();
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const auto row = static_cast<std::size_t>(rows_x[i]);
            if (!on_side(*cs.np, cs.np->x_part[i], item.side, item.candidate) ||
                !in_group(op.groups, static_cast<std::int32_t>(row), item.group))
                continue;
            s.rows.insert(s.rows.end(), op.features.data + row * d, op.features.data + row * d + d);
            s.pred.push_back(op.pred[row]);
        }
        bool finite = true;
        const double raw = individual_fairness(s.rows.data(), s.pred.size(), d, s.pred.data(), op.sum_block,
                                               1, s, finite);
        return rounded(raw, finite);
    }

    // The side values of every candidate of the columns, their sides and chains side by side on
    // up to `threads` threads.
    void score(const std::vector<ColumnSides>& columns, Span<std::int64_t> rows_x,
               std::int64_t floor, std::size_t threads) const {
        const std::size_t groups = group_count(op.groups);
        std::vector<std::vector<double>> value[2];  // [side][column][k * groups + group]
        std::vector<Item> items;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<SidePair>& out = *columns[c].out;
            side_counts(*columns[c].np, out);
            const bool parts_only = columns[c].parts_only;
            for (auto& v : value) v.emplace_back(out.size() * groups, kNaN);
            const bool chains = columns[c].np->continuous && !parts_only && out.size() > 1;
            for (std::uint8_t side = 0; side < (parts_only ? 1 : 2); ++side)
                for (std::size_t g = 0; g < groups; ++g) {
                    const auto group = static_cast<std::uint8_t>(g);
                    if (chains) {
                        items.push_back(Item{c, true, side, group, 0});
                        continue;
                    }
                    for (std::size_t k = 0; k < out.size(); ++k)
                        if (parts_only || (out[k].n_left >= floor && out[k].n_right >= floor))
                            items.push_back(Item{c, false, side, group, k});
                }
        }
        // Chains first: they are the longest items.
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.chain && !b.chain; });
        const std::size_t workers = std::max<std::size_t>(1, std::min(threads, items.size()));
        std::vector<FairnessScratch> scratch(workers);
        for_each_dynamic_worker(items.size(), workers, [&](std::size_t t, std::size_t w) {
            const Item& item = items[t];
            std::vector<double>& v = value[item.side][item.column];
            if (!item.chain) {
                v[item.candidate * groups + item.group] =
                    one_side(columns[item.column], rows_x, item, scratch[w]);
                return;
            }
            std::vector<double> by_candidate(v.size() / groups);
            chain(columns[item.column], rows_x, item, scratch[w], by_candidate.data());
            for (std::size_t k = 0; k < by_candidate.size(); ++k) v[k * groups + item.group] = by_candidate[k];
        });
        for (std::size_t c = 0; c < columns.size(); ++c) {
            std::vector<SidePair>& out = *columns[c].out;
            for (std::size_t k = 0; k < out.size(); ++k)
                for (std::uint8_t side = 0; side < (columns[c].parts_only ? 1 : 2); ++side) {
                    // Sides below the floor keep NaN; their split has no score.
                    const double* v = &value[side][c][k * groups];
                    (side == 0 ? out[k].left : out[k].right) =
                        SideValue{groups == 1 ? v[0] : v[0] - v[1], false, 0.0};
                }
        }
    }
};

}  // namespace

void check_operands(const FairnessOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    if (op.n_features != 0 && n_x > std::numeric_limits<std::size_t>::max() / op.n_features)
        throw std::invalid_argument("the features of " + std::to_string(n_x) + " rows by " +
                                    std::to_string(op.n_features) + " columns are too many");
    check_length(op.features, n_x * op.n_features, "features");
    check_length(op.pred, n_x, "pred");
    if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
    for (std::size_t i = 0; i < op.features.size; ++i)
        if (!std::isfinite(op.features[i]))
            throw std::invalid_argument("'features' holds " + std::to_string(op.features[i]) +
                                        " at position " + std::to_string(i) +
                                        ", not a finite value");
}

// Columns whose parts the individual-fairness search holds at once, whatever the threads.
constexpr std::size_t kFairnessBatch = 8;

// The individual-fairness search: the sides of every candidate of every column are the work
// items of all the threads at once (a batch of columns at a time, which bounds the parts held).
BestSplit find_split(const Engine& engine, const FairnessOperands& op, const NodeSearch& node) {
    const Span<std::int64_t> rows_x = node.rows_x;
    const std::vector<std::size_t> eligible = engine.eligible();
    const std::size_t total = Engine::thread_budget(node.threads);
    const FairnessScorer scorer{op};
    std::vector<std::vector<Scored>> found(eligible.size());
    const std::size_t batch = kFairnessBatch;
    for (std::size_t first = 0; first < eligible.size(); first += batch) {
        const std::size_t count = std::min(batch, eligible.size() - first);
        std::vector<ScratchPtr> scratch(count);
        std::vector<std::vector<double>> thresholds(count);
        std::vector<char> offered(count, 0);
        std::vector<FairnessScorer::ColumnSides> sides;
        for (std::size_t i = 0; i < count; ++i) {
            scratch[i] = take_scratch();
            const std::size_t c = eligible[first + i];
            offered[i] = engine.column_parts(c, rows_x, {}, *scratch[i], thresholds[i], false);
            ColumnWork& work = work_of(*scratch[i]);
            if (offered[i]) sides.push_back({&work.parts, c, engine.multiway(work.parts), &work.sides});
        }
        scorer.score(sides, rows_x, engine.side_floor(), total);
        for (std::size_t i = 0; i < count; ++i) {
            if (offered[i])
                engine.collect(eligible[first + i], thresholds[i], work_of(*scratch[i]),
                               found[first + i], nullptr);
            give_scratch(std::move(scratch[i]));
        }
    }
    return engine.reduce(found, true);
}

}  // namespace vaxo::tree::detail

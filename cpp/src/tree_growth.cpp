// The growth of a frame tree in the core: each node measured, stopped or split at its best
// split, its children's rows made, in the order the frame tree grows its nodes; what the core
// does not compute as the library does, it asks of the tree.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/binning.hpp"
#include "vaxo/ks.hpp"

namespace vaxo::tree {

using namespace detail;

namespace {

// The rows a side of a split holds at least to have a score (the frame trees' SIDE_FLOOR).
constexpr std::int64_t kSideFloor = 2;

// The library's Kolmogorov-Smirnov test of the node's values (its kolmogorov_smirnov on the values
// present): the statistic of the rows' ranks as ks_2samp takes its differences, at each value the
// rows of each sample at or below it over the sample's size; none for a sample without a value.
// `exact`: the p-value is SciPy's own (else the tree's measure gives it).
NodeScore ks_node_score(const DriftKsOperands& op, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                        bool& exact) {
    exact = true;
    const Span<std::int32_t> ranks[2] = {op.ranks_x, op.ranks_y};
    const Span<std::int64_t> rows[2] = {rows_x, rows_y};
    WorkerVector<std::int32_t> present[2];
    for (int s = 0; s < 2; ++s) {
        present[s].reserve(rows[s].size);
        for (std::size_t i = 0; i < rows[s].size; ++i) {
            const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
            if (r >= 0) present[s].push_back(r);
        }
    }
    const std::size_t n1 = present[0].size(), n2 = present[1].size();
    if (n1 == 0 || n2 == 0) return {};
    KsDistance distance(n1, n2);
    const auto n_ranks = static_cast<std::size_t>(op.n_ranks);
    if (n_ranks <= 4 * (n1 + n2)) {
        // Counted per rank, the ranks of neither sample passed over.
        WorkerVector<std::uint32_t> count[2] = {WorkerVector<std::uint32_t>(n_ranks, 0),
                                                WorkerVector<std::uint32_t>(n_ranks, 0)};
        for (int s = 0; s < 2; ++s)
            for (const std::int32_t r : present[s]) ++count[s][static_cast<std::size_t>(r)];
        std::size_t a = 0, b = 0;
        for (std::size_t r = 0; r < n_ranks; ++r) {
            if (count[0][r] == 0 && count[1][r] == 0) continue;
            a += count[0][r];
            b += count[1][r];
            distance.step(a, b);
        }
    } else {
        for (auto& p : present) std::sort(p.begin(), p.end());
        std::size_t a = 0, b = 0;
        while (a < n1 || b < n2) {
            const std::int32_t v = a == n1 ? present[1][b] : b == n2 ? present[0][a] : std::min(present[0][a], present[1][b]);
            while (a < n1 && present[0][a] == v) ++a;
            while (b < n2 && present[1][b] == v) ++b;
            distance.step(a, b);
        }
    }
    const KsPvalue p = ks_pvalue(distance.statistic(), n1, n2);
    if (p.agreement != KsAgreement::exact) {
        exact = false;
        return {};
    }
    return {p.value, false};
}

// The shares count / size of both samples of a node's binned counts, as the library's share
// lists hold them (bin_shares, count_shares); false where a list is empty: an empty sample, or no
// category.
bool node_shares(const SideBins& bins, std::vector<double>& p, std::vector<double>& q) {
    if (bins.size_x == 0 || bins.size_y == 0 || bins.count_x.empty()) return false;
    const std::size_t n = bins.count_x.size();
    p.resize(n);
    q.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        p[k] = static_cast<double>(bins.count_x[k]) / static_cast<double>(bins.size_x);
        q[k] = static_cast<double>(bins.count_y[k]) / static_cast<double>(bins.size_y);
    }
    return true;
}

// The library's Jensen-Shannon distance of a node's binned counts, of their shares; none where
// the shares are empty.
NodeScore jensen_shannon_node_score(const SideBins& bins, std::size_t sum_block) {
    std::vector<double> p, q;
    if (!node_shares(bins, p, q)) return {};
    return {jensen_shannon(p.data(), q.data(), p.size(), sum_block), false};
}

// The library's psi of a node's binned counts, of their shares with NumPy's logarithm; none where
// the shares are empty.
NodeScore psi_node_score(const SideBins& bins, const BinnedOperands& op) {
    std::vector<double> e, a;
    if (!node_shares(bins, e, a)) return {};
    return {psi(e.data(), a.data(), e.size(), op.sum_block, op.log), false};
}

// choose_side_score of the frame trees: the score of the side with enough rows (at least
// min_samples) when one alone has them, else the better side's, the left one on a tie, a NaN
// comparison or a side without score losing to one with.
NodeScore side_score(const NodeScore& left, const NodeScore& right, std::int64_t n_left, std::int64_t n_right,
                     const Policy& policy) {
    const bool left_ok = policy.enough_rows(n_left), right_ok = policy.enough_rows(n_right);
    if (left_ok != right_ok) return left_ok ? left : right;
    if (left.none) return right;
    if (right.none) return left;
    return (policy.maximize ? right.value > left.value : right.value < left.value) ? right : left;
}

// better_split_score: a score (a NaN ranks as none) that beats the best so far.
bool better(const NodeScore& score, const NodeScore& best, bool maximize) {
    if (score.none || std::isnan(score.value)) return false;
    if (best.none || std::isnan(best.value)) return true;
    return maximize ? score.value > best.value : score.value < best.value;
}

bool stops(const GrowthRules& rules, const Policy& policy, const GrownNode& node, std::size_t rows_x) {
    const NodeScore& score = node.score;
    if (score.none) return true;
    if (policy.min_samples > 0 && static_cast<double>(rows_x) < policy.min_samples) return true;
    if (rules.max_depth > 0 && node.depth >= rules.max_depth) return true;
    if (std::isinf(score.value) && score.value > 0) return true;
    if (std::isnan(score.value)) return true;
    const bool passed = rules.maximize ? score.value > rules.threshold : score.value < rules.threshold;
    if (passed && !rules.find_most_granular) return true;
    return rules.stop_at_zero && score.value == 0.0;
}

// A node's rows while the growth needs them, in the pages of the strand that grows the tree.
using NodeRows = WorkerVector<std::int64_t>;

Span<std::int64_t> span_of(const NodeRows& rows) { return {rows.data(), rows.size()}; }

// The bytes of a split and its side, which extend a node's path to its child's.
void extend_path(std::string& path, const Candidate& c, bool left) {
    char bytes[sizeof c.column + sizeof c.threshold + sizeof c.code + 2];
    char* at = bytes;
    std::memcpy(at, &c.column, sizeof c.column);
    at += sizeof c.column;
    std::memcpy(at, &c.threshold, sizeof c.threshold);
    at += sizeof c.threshold;
    std::memcpy(at, &c.code, sizeof c.code);
    at += sizeof c.code;
    *at++ = c.categorical ? 1 : 0;
    *at++ = left ? 1 : 0;
    path.append(bytes, sizeof bytes);
}

}  // namespace

struct SearchAnswers::Kept {
    std::mutex mutex;
    std::map<std::pair<DriftKind, std::string>, BestSplit> answers;
};

SearchAnswers::SearchAnswers() : kept_(std::make_unique<Kept>()) {}
SearchAnswers::~SearchAnswers() = default;

void SearchAnswers::keep(DriftKind measure, const std::string& path, const BestSplit& answer) {
    const std::lock_guard<std::mutex> lock(kept_->mutex);
    kept_->answers[{measure, path}] = answer;
}

bool SearchAnswers::take(DriftKind measure, const std::string& path, BestSplit& answer) {
    const std::lock_guard<std::mutex> lock(kept_->mutex);
    const auto found = kept_->answers.find({measure, path});
    if (found == kept_->answers.end()) return false;
    answer = std::move(found->second);
    kept_->answers.erase(found);
    return true;
}

GrownTree TreeWorkspace::grow(const GrowthRules& rules, NodeMeasure measure,
                                           const GrowthQuestions& ask, std::size_t threads,
                                           std::unique_ptr<NodeTables> root_tables, SearchAnswers* answers,
                                           bool answer_other, GrownTree tree) const {
    const Engine& engine = *impl_;
    if (engine.policy.family != Family::kFrame)
        throw std::invalid_argument("only a frame tree grows in the core");
    const auto* ks = std::get_if<DriftKsOperands>(&engine.spec);
    const auto* binned = std::get_if<BinnedOperands>(&engine.spec);
    const auto* concept_op = std::get_if<ConceptOperands>(&engine.spec);
    const auto* metric = std::get_if<MetricOperands>(&engine.spec);
    if ((measure == NodeMeasure::kDriftKs && ks == nullptr) ||
        (measure == NodeMeasure::kJensenShannon && (binned == nullptr || binned->measure != DriftKind::kJensenShannon)) ||
        (measure == NodeMeasure::kPsi && (binned == nullptr || binned->measure != DriftKind::kPsi ||
                                          binned->log.loop == nullptr)) ||
        (measure == NodeMeasure::kConcept && concept_op == nullptr) ||
        (measure == NodeMeasure::kMetric && metric == nullptr))
        throw std::invalid_argument("the node measure is not the search's");
    std::unique_ptr<ConceptSides> concept_sides;
    if (measure == NodeMeasure::kConcept) concept_sides = std::make_unique<ConceptSides>(*concept_op);
    if (!ask.score || !ask.best_of_band) throw std::invalid_argument("a growth needs its questions");
    if (answers != nullptr && binned == nullptr)
        throw std::invalid_argument("only a binned drift growth takes the answers of another");
    const DriftKind other_measure =
        binned != nullptr && binned->measure == DriftKind::kPsi ? DriftKind::kJensenShannon : DriftKind::kPsi;
    // Per node: the tables handed down to it (with the rows they count), and its binned counts.
    struct Handed {
        std::unique_ptr<NodeTables> tables;
        std::size_t counted = 0;  // the node whose rows they count
    };
    tree.nodes.clear();
    std::vector<GrownNode>& nodes = tree.nodes;
    nodes.resize(1);
    std::vector<Handed> handed(1);
    // Per node its rows, dropped once it is grown and no tables count them (`counting`: the tables
    // that count them), so that a growth holds the rows of the nodes on its way alone; what stays
    // of them is the deepest node of each row.
    std::vector<NodeRows> node_x(1), node_y(1);
    std::vector<std::uint32_t> counting(1, 0);
    std::vector<bool> grown(1, false);
    const auto forget = [&](std::size_t n) {
        if (grown[n] && counting[n] == 0) {
            node_x[n] = NodeRows();
            node_y[n] = NodeRows();
        }
    };
    const auto uncount = [&](std::size_t n) {
        --counting[n];
        forget(n);
    };
    tree.deepest_x.assign(engine.n_x, 0);
    if (engine.disjoint) tree.deepest_y.assign(engine.n_y, 0);
    std::vector<std::string> paths(1);  // per node, while answers are kept
    std::vector<SideBins> bins(binned != nullptr ? 1 : 0);
    node_x[0].resize(engine.n_x);
    std::iota(node_x[0].begin(), node_x[0].end(), std::int64_t{0});
    if (engine.disjoint) {
        node_y[0].resize(engine.n_y);
        std::iota(node_y[0].begin(), node_y[0].end(), std::int64_t{0});
    }
    if (binned != nullptr) bins[0] = node_bins(span_of(node_x[0]), span_of(node_y[0]));
    handed[0].tables = std::move(root_tables);
    if (handed[0].tables != nullptr) ++counting[0];
    // The measure of a set of rows from its binned counts: the core's, or the tree's own.
    const auto measure_bins = [&](const SideBins& counts, std::size_t node) {
        if (measure == NodeMeasure::kJensenShannon) return jensen_shannon_node_score(counts, binned->sum_block);
        if (measure == NodeMeasure::kPsi) return psi_node_score(counts, *binned);
        return ask.score(node, {}, {}, &counts);
    };
    const auto measure_node_bins = [&](const SideBins& counts, std::size_t node, bool& asked) {
        asked = measure != NodeMeasure::kJensenShannon && measure != NodeMeasure::kPsi;
        return measure_bins(counts, node);
    };
    // The measure of a set of rows (a node's, or a side's: kSide): the core's where it is the
    // library's value, else the tree's own (`asked`).
    const auto measure_rows = [&](std::size_t node, Span<std::int64_t> x, Span<std::int64_t> y, bool& asked,
                                  bool* unreplaced) {
        asked = false;
        if (measure == NodeMeasure::kDriftKs) {
            bool exact = false;
            const NodeScore score = ks_node_score(*ks, x, y, exact);
            if (exact) return score;
        } else if (measure == NodeMeasure::kConcept) {
            const ConceptSide side = concept_sides->side(x, y);
            if (side.score.none) return NodeScore{};
            if (side.score.err == 0.0) {
                if (unreplaced != nullptr) *unreplaced = !side.replaced;
                return NodeScore{side.replaced ? side.score.v : 0.0, false};
            }
        } else if (measure == NodeMeasure::kMetric) {
            return NodeScore{metric_of_rows(*metric, x), false};
        }
        asked = true;
        return ask.score(node, x, y, nullptr);
    };
    const auto children_searched = [&](std::int32_t depth) {
        return rules.max_depth <= 0 || depth + 1 < rules.max_depth;
    };
    std::vector<std::size_t> stack{0};
    // Measures node i and, unless it stops, splits it: its children's rows made and pushed, the
    // tables (counting the rows of `counted`) handed to the larger one.
    const auto grow_node = [&](std::size_t i, std::unique_ptr<NodeTables>& tables, std::size_t& counted) {
        const Span<std::int64_t> rows_x = span_of(node_x[i]), rows_y = span_of(node_y[i]);
        bool asked = false;
        const NodeScore score = binned != nullptr ? measure_node_bins(bins[i], i, asked)
                                                  : measure_rows(i, rows_x, rows_y, asked, &nodes[i].unreplaced);
        nodes[i].score = score;
        nodes[i].asked = asked;
        if (stops(rules, engine.policy, nodes[i], rows_x.size)) return;
        const std::int32_t depth = nodes[i].depth;
        // The node's answer kept by the other measure's tree, else its search, from its tables:
        // those handed down, turned into its own; else new ones for a node whose children may be
        // searched.
        BestSplit best;
        if (answers == nullptr || !answers->take(binned->measure, paths[i], best)) {
            if (tables != nullptr && counted != i) {
                child_tables(*tables, span_of(node_x[counted]), span_of(node_y[counted]), rows_x, rows_y, threads);
                uncount(counted);
                counted = i;
                ++counting[i];
            } else if (tables == nullptr && binned != nullptr && rules.keep_tables && children_searched(depth)) {
                tables = node_tables(rows_x, rows_y, threads);
                counted = i;
                ++counting[i];
            }
            BestSplit other;
            const bool also = answers != nullptr && answer_other;
            best = best_split(rows_x, rows_y, threads, also ? &other : nullptr, tables.get());
            if (also) answers->keep(other_measure, paths[i], other);
        }
        if (best.best.column < 0) return;
        Candidate chosen = best.best;
        if (!best.exact) {
            std::int64_t k = -1;
            if (binned != nullptr) {
                // The band in candidate order by the split scores of the library's side scores,
                // of the sides' counts (the tree's _split_score_of_sides).
                NodeScore top;
                for (std::size_t b = 0; b < best.band.size(); ++b) {
                    const SplitSides band_sides = split(rows_x, rows_y, best.band[b], false);
                    const std::int64_t n_left = band_sides.left_bins.size_x, n_right = band_sides.right_bins.size_x;
                    if (n_left < kSideFloor || n_right < kSideFloor) continue;
                    const NodeScore found =
                        side_score(measure_bins(band_sides.left_bins, GrowthQuestions::kSide),
                                   measure_bins(band_sides.right_bins, GrowthQuestions::kSide), n_left,
                                   n_right, engine.policy);
                    if (better(found, top, engine.policy.maximize)) {
                        top = found;
                        k = static_cast<std::int64_t>(b);
                    }
                }
            } else if ((measure == NodeMeasure::kDriftKs || measure == NodeMeasure::kConcept) &&
                       engine.policy.side_rule == SideRule::kBetter) {
                // The band in candidate order by the split scores of the node measure of its
                // sides' rows (the tree's score_split), a side of fewer rows than the floor
                // leaving the candidate without score.
                NodeScore top;
                for (std::size_t b = 0; b < best.band.size(); ++b) {
                    const SplitSides band_sides = split(rows_x, rows_y, best.band[b], true);
                    const auto n_left = static_cast<std::int64_t>(band_sides.left_x);
                    const auto n_right = static_cast<std::int64_t>(band_sides.right_x);
                    if (n_left < engine.policy.floor || n_right < engine.policy.floor) continue;
                    NodeRows side_x[2] = {NodeRows(band_sides.left_x), NodeRows(band_sides.right_x)};
                    NodeRows side_y[2] = {NodeRows(band_sides.left_y), NodeRows(band_sides.right_y)};
                    side_rows(rows_x, band_sides.side_x, side_x[0].data(), side_x[1].data());
                    side_rows(rows_y, band_sides.side_y, side_y[0].data(), side_y[1].data());
                    NodeScore sides_score[2];
                    for (int s = 0; s < 2; ++s) {
                        bool asked = false;
                        sides_score[s] = measure_rows(GrowthQuestions::kSide, span_of(side_x[s]), span_of(side_y[s]),
                                                      asked, nullptr);
                    }
                    const NodeScore found = side_score(sides_score[0], sides_score[1], n_left, n_right, engine.policy);
                    if (better(found, top, engine.policy.maximize)) {
                        top = found;
                        k = static_cast<std::int64_t>(b);
                    }
                }
            } else {
                k = ask.best_of_band(i, rows_x, rows_y, best.band);
                if (static_cast<std::size_t>(std::max<std::int64_t>(k, 0)) >= best.band.size())
                    throw std::invalid_argument("the band holds no candidate " + std::to_string(k));
            }
            if (k < 0) return;
            chosen = best.band[static_cast<std::size_t>(k)];
        }
        const SplitSides sides = split(rows_x, rows_y, chosen, true);
        const std::size_t left = nodes.size(), right = left + 1;
        if (right > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("a tree of too many nodes");
        nodes.resize(right + 1);
        handed.resize(right + 1);
        node_x.resize(right + 1);
        node_y.resize(right + 1);
        counting.resize(right + 1, 0);
        grown.resize(right + 1, false);
        if (answers != nullptr) {
            paths.resize(right + 1);
            paths[left] = paths[right] = paths[i];
            extend_path(paths[left], chosen, true);
            extend_path(paths[right], chosen, false);
        }
        GrownNode& parent = nodes[i];
        parent.split = chosen;
        parent.left = static_cast<std::int32_t>(left);
        parent.right = static_cast<std::int32_t>(right);
        for (const std::size_t c : {left, right}) {
            nodes[c].depth = depth + 1;
            nodes[c].parent = static_cast<std::int32_t>(i);
        }
        node_x[left].resize(sides.left_x);
        node_x[right].resize(sides.right_x);
        side_rows(rows_x, sides.side_x, node_x[left].data(), node_x[right].data());
        node_y[left].resize(sides.left_y);
        node_y[right].resize(sides.right_y);
        side_rows(rows_y, sides.side_y, node_y[left].data(), node_y[right].data());
        for (const std::size_t c : {left, right}) {
            for (const std::int64_t r : node_x[c]) tree.deepest_x[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(c);
            for (const std::int64_t r : node_y[c]) tree.deepest_y[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(c);
        }
        if (binned != nullptr) {
            bins.resize(right + 1);
            bins[left] = sides.left_bins;
            bins[right] = sides.right_bins;
        }
        // The counts go to the larger child, which takes them out of the rows it does not hold
        // when it is searched; a child of too few rows is not searched.
        if (tables != nullptr && children_searched(depth)) {
            const std::size_t larger =
                sides.left_x + sides.left_y >= sides.right_x + sides.right_y ? left : right;
            if (static_cast<double>(node_x[larger].size()) >= engine.policy.min_samples) {
                handed[larger].tables = std::move(tables);  // still counting the rows of `counted`
                handed[larger].counted = counted;
            }
        }
        stack.push_back(right);
        stack.push_back(left);
    };
    while (!stack.empty()) {
        throw_if_stopped();
        const std::size_t i = stack.back();
        stack.pop_back();
        // The tables handed down to the node (counting the rows of `counted`), until they go on
        // to a child or are dropped.
        std::unique_ptr<NodeTables> tables = std::move(handed[i].tables);
        std::size_t counted = handed[i].counted;
        grow_node(i, tables, counted);
        if (tables != nullptr) {
            tables.reset();
            uncount(counted);
        }
        grown[i] = true;
        forget(i);
    }
    return tree;
}

std::vector<GrownTree> grow_side_by_side(std::vector<Growth>& growths, std::size_t in_flight,
                                         const std::function<bool()>& interrupted) {
    const std::size_t n = growths.size();
    for (const Growth& g : growths)
        if (g.tree == nullptr) throw std::invalid_argument("a growth needs its tree");
    std::vector<GrownTree> grown(n);
    if (n == 0) return grown;
    // A strand per thread of the search at most. Each takes the costliest tree left whenever it is
    // free (the first given among equals), so that no strand is left with the others' work when
    // the costs are misjudged; a strand with no tree left lends its lane to the searches of the
    // trees still growing.
    const std::size_t strands =
        std::max<std::size_t>(1, std::min({in_flight, n, Engine::thread_budget(growths[0].threads)}));
    std::vector<std::size_t> by_cost(n);
    std::iota(by_cost.begin(), by_cost.end(), std::size_t{0});
    std::stable_sort(by_cost.begin(), by_cost.end(),
                     [&](std::size_t a, std::size_t b) { return growths[a].cost > growths[b].cost; });
    // The rows' deepest nodes, which each grown tree keeps until reported, are made here: made by
    // the threads of the pool, they would stay in those threads' heaps once freed.
    for (std::size_t k = 0; k < n; ++k) {
        grown[k].deepest_x.reserve(growths[k].tree->n_x());
        if (growths[k].tree->disjoint()) grown[k].deepest_y.reserve(growths[k].tree->n_y());
    }
    SpareLanes spare(strands * kStrandLanes);
    std::vector<StrandPages> pages(strands);
    for (StrandPages& strand : pages) strand.spare = &spare;
    std::atomic<std::size_t> next{0};
    // The strands run on the pool's threads while this one watches for an interrupt; an error or
    // an interrupt stops every strand's tree at its next node.
    std::atomic<bool> stopped{false};
    Team team(strands + 1, stopped);
    team.run_watched(strands, strands, [&](std::size_t s, std::size_t) {
        {
            const StrandPages::Scope strand(&pages[s]);
            for (std::size_t i = next++; i < n; i = next++) {
                throw_if_stopped();
                const std::size_t k = by_cost[i];
                Growth& g = growths[k];
                grown[k] = g.tree->grow(g.rules, g.measure, g.ask, g.threads, std::move(g.root_tables), g.answers,
                                        g.answer_other, std::move(grown[k]));
            }
        }
        for (WorkPages& lane : pages[s].lanes) spare.lend(&lane);
    }, interrupted);
    return grown;
}

namespace {

// Rows per block of node_masks' pass over a grown tree's rows: a walk from a row's deepest node to the
// root costs the tree's depth, so that blocks smaller than kParallelBlock pay for their thread.
constexpr std::size_t kNodeRowsBlock = std::size_t{1} << 14;

// The blocks in which node_masks cuts n_rows rows.
std::size_t node_row_blocks(std::size_t n_rows) {
    return std::max<std::size_t>(1, std::min({worker_count(n_rows, kNodeRowsBlock), n_rows, available_cores()}));
}

}  // namespace

std::vector<std::size_t> GrownTree::node_masks(bool y, std::uint8_t* const* out) const {
    const std::vector<std::int32_t>& deepest = y ? deepest_y : deepest_x;
    const std::size_t n_nodes = nodes.size(), blocks = node_row_blocks(deepest.size());
    // Each block of rows writes its own bytes of every mask and counts its rows per node.
    std::vector<std::size_t> per_block(blocks * n_nodes, 0);
    parallel_for(deepest.size(), blocks, [&](std::size_t begin, std::size_t end, std::size_t b) {
        std::size_t* counts = per_block.data() + b * n_nodes;
        for (std::size_t n = 0; n < n_nodes; ++n) std::memset(out[n] + begin, 0, end - begin);
        for (std::size_t r = begin; r < end; ++r)
            for (std::int32_t n = deepest[r]; n >= 0; n = nodes[static_cast<std::size_t>(n)].parent) {
                out[n][r] = 1;
                ++counts[static_cast<std::size_t>(n)];
            }
    });
    std::vector<std::size_t> counts(n_nodes, 0);
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t n = 0; n < n_nodes; ++n) counts[n] += per_block[b * n_nodes + n];
    return counts;
}

}  // namespace vaxo::tree

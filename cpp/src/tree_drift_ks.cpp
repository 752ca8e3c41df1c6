// The drift trees' split scorer of the Kolmogorov-Smirnov test of a side's x rows against its
// y rows (the p-value of scipy.stats.ks_2samp), and its search, which visits the candidates of
// all columns in the order of their p-value bounds.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/ks.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo::tree::detail {
namespace {

// The drift trees' Kolmogorov-Smirnov scorer (DriftKsOperands). A side's statistic comes from
// one sweep over the node's values in ascending order that keeps, for every candidate, the rows
// of each sample at or below the value on its left side (the right side's being the node's
// less those). At each value the difference a / n1 - b / n2 is compared as the exact integer
// a n2 - b n1; SciPy's rounded differences are taken where that integer reaches its largest or
// smallest so far, which is where SciPy's largest and smallest differences lie (distinct
// integers differ by far more than the rounding while n1 n2 stays below kExactProducts).
// P-values cost from nothing to tens of milliseconds: when the search looks for the lowest
// score, candidates are visited in order of their sides' bounds (ks_pvalue_floor), and a
// candidate whose bound exceeds a score found by any column (at the most its library value can
// be) is left without score.
constexpr double kExactProducts = 0x1p49;
// ks_2samp's exact method takes samples of at most this many values.
constexpr std::int64_t kKsExactSize = 10000;
// Below this product of sizes its p-value costs about what the finer bound does.
constexpr double kKsCheapPaths = 1e5;

struct DriftKsScorer {

    DriftKsOperands op;
    const Policy* policy = nullptr;

    // Per node: each rank's place among the node's distinct values, and the lowest split score
    // found so far (the most that its library value can be).
    struct Context {
        std::vector<std::int32_t> local;
        std::size_t n_local = 0;
        std::unique_ptr<std::atomic<double>> best;
    };
    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        ctx.local.assign(static_cast<std::size_t>(op.n_ranks), -1);
        const auto mark = [&](Span<std::int64_t> rows, Span<std::int32_t> ranks) {
            for (std::size_t i = 0; i < rows.size; ++i) {
                const std::int32_t r = ranks[static_cast<std::size_t>(rows[i])];
                if (r >= 0) ctx.local[static_cast<std::size_t>(r)] = 0;
            }
        };
        mark(rows_x, op.ranks_x);
        mark(rows_y, op.ranks_y);
        std::int32_t k = 0;
        for (std::int32_t& place : ctx.local)
            if (place == 0) place = k++;
        ctx.n_local = static_cast<std::size_t>(k);
        ctx.best = std::make_unique<std::atomic<double>>(kInf);
        return ctx;
    }

    // One side of a candidate: its sample sizes (rows with a value), the sweep's extremes and the
    // statistic.
    struct Side {
        std::int64_t m = 0, n = 0;
        bool live = false;     // the sweep measures it
        double high = -kInf, low = kInf;
        KsDistance distance{1, 1};
        double floor = kNaN;   // ks_pvalue_floor, NaN: the value is known
        bool known = false;
    };

    static void visit(Side& s, double a, double b) {
        const double n1 = static_cast<double>(s.m), n2 = static_cast<double>(s.n);
        const double number = a * n2 - b * n1;
        if (number >= s.high || number <= s.low || n1 * n2 > kExactProducts) {
            s.high = std::max(s.high, number);
            s.low = std::min(s.low, number);
            s.distance.step(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        }
    }

    static SideValue pvalue(const Side& s) {
        const KsPvalue p = ks_pvalue(s.distance.statistic(), static_cast<std::uint64_t>(s.m),
                                     static_cast<std::uint64_t>(s.n));
        const double err = p.agreement == KsAgreement::exact        ? 0.0
                           : p.agreement == KsAgreement::numpy_math ? kKsNumpyMathError
                                                                    : kInf;
        return SideValue{p.value, false, err};
    }

    // The candidates of one column whose p-values wait for the search's order.
    struct Pending {
        std::vector<std::array<Side, 2>> sides;
        std::vector<std::uint32_t> candidates;
        std::vector<double> bounds;
    };

    // The side statistics of a column's candidates, their values where cheap (or where every
    // value is needed) and the bounds of the others.
    void prepare(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
                 Span<std::int64_t> rows_y, std::int64_t floor, std::vector<SidePair>& out,
                 Pending& pending) const {
        side_counts(np, out);
        const std::size_t with_rest = np.with_rest(), n_candidates = out.size();
        // Rows per part and sample, those without value, and the rows with a value grouped by
        // the node's ranks (their parts).
        std::vector<std::int64_t> size[2], missing[2];
        std::vector<std::uint32_t> start[2];
        std::vector<std::int32_t> grouped[2];
        const Span<std::int64_t> rows[2] = {rows_x, rows_y};
        const Span<std::int32_t> ranks[2] = {op.ranks_x, op.ranks_y};
        const std::vector<std::int32_t>* parts[2] = {&np.x_part, &np.y_part};
        for (int s = 0; s < 2; ++s) {
            size[s].assign(with_rest, 0);
            missing[s].assign(with_rest, 0);
            start[s].assign(ctx.n_local + 1, 0);
            const std::vector<std::int32_t>& part = *parts[s];
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                if (part[i] < 0) continue;
                const auto p = static_cast<std::size_t>(part[i]);
                ++size[s][p];
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                if (r < 0)
                    ++missing[s][p];
                else
                    ++start[s][static_cast<std::size_t>(ctx.local[static_cast<std::size_t>(r)]) + 1];
            }
            for (std::size_t r = 0; r < ctx.n_local; ++r) start[s][r + 1] += start[s][r];
            grouped[s].resize(start[s][ctx.n_local]);
            std::vector<std::uint32_t> next(start[s].begin(), start[s].end() - 1);
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                if (part[i] < 0 || r < 0) continue;
                grouped[s][next[static_cast<std::size_t>(ctx.local[static_cast<std::size_t>(r)])]++] = part[i];
            }
        }
        // The sides' sizes: continuous candidate k has parts 0 .. k on the left and the parts
        // above on the right; categorical candidate p has part p on the left and the rest right.
        std::vector<std::array<Side, 2>>& sides = pending.sides;
        sides.assign(n_candidates, {});
        std::int64_t total[2] = {0, 0}, total_missing[2] = {0, 0};
        for (int s = 0; s < 2; ++s)
            for (std::size_t p = 0; p < with_rest; ++p) {
                total[s] += size[s][p];
                total_missing[s] += missing[s][p];
            }
        std::int64_t left[2] = {0, 0}, left_missing[2] = {0, 0};
        std::vector<std::uint32_t> live;
        for (std::size_t k = 0; k < n_candidates; ++k) {
            for (int s = 0; s < 2; ++s) {
                if (np.continuous) {
                    left[s] += size[s][k];
                    left_missing[s] += missing[s][k];
                } else {
                    left[s] = size[s][k];
                    left_missing[s] = missing[s][k];
                }
            }
            // A row without value is in neither sample of the test.
            Side& l = sides[k][0];
            Side& r = sides[k][1];
            l.m = left[0] - left_missing[0];
            l.n = left[1] - left_missing[1];
            r.m = total[0] - left[0] - (total_missing[0] - left_missing[0]);
            r.n = total[1] - left[1] - (total_missing[1] - left_missing[1]);
            SidePair& pair = out[k];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            bool any = false;
            for (Side* side : {&l, &r}) {
                side->distance = KsDistance(static_cast<std::size_t>(side->m), static_cast<std::size_t>(side->n));
                side->live = side->m > 0 && side->n > 0;
                any |= side->live;
            }
            if (any) live.push_back(static_cast<std::uint32_t>(k));
        }
        sweep(ctx, np, start, grouped, sides, live);
        first_values(sides, out, floor, pending);
    }

    void sweep(const Context& ctx, const NodeParts& np, const std::vector<std::uint32_t> (&start)[2],
               const std::vector<std::int32_t> (&grouped)[2], std::vector<std::array<Side, 2>>& sides,
               const std::vector<std::uint32_t>& live) const {
        if (live.empty()) return;
        const std::size_t n_candidates = sides.size(), with_rest = np.with_rest();
        // Continuous: rows at or below the value on the left of each candidate; categorical:
        // per part.
        std::vector<double> below_x(with_rest, 0.0), below_y(with_rest, 0.0);
        std::vector<double> step_x(with_rest, 0.0), step_y(with_rest, 0.0);
        double all_x = 0.0, all_y = 0.0;
        for (std::size_t v = 0; v < ctx.n_local; ++v) {
            const std::uint32_t x0 = start[0][v], x1 = start[0][v + 1];
            const std::uint32_t y0 = start[1][v], y1 = start[1][v + 1];
            if (x0 == x1 && y0 == y1) continue;
            if (np.continuous) {
                for (std::uint32_t i = x0; i < x1; ++i) step_x[static_cast<std::size_t>(grouped[0][i])] += 1.0;
                for (std::uint32_t i = y0; i < y1; ++i) step_y[static_cast<std::size_t>(grouped[1][i])] += 1.0;
                double run_x = 0.0, run_y = 0.0;
                for (std::size_t k = 0; k < n_candidates; ++k) {
                    run_x += step_x[k];
                    run_y += step_y[k];
                    step_x[k] = step_y[k] = 0.0;
                    below_x[k] += run_x;
                    below_y[k] += run_y;
                }
                step_x[n_candidates] = step_y[n_candidates] = 0.0;
            } else {
                for (std::uint32_t i = x0; i < x1; ++i) below_x[static_cast<std::size_t>(grouped[0][i])] += 1.0;
                for (std::uint32_t i = y0; i < y1; ++i) below_y[static_cast<std::size_t>(grouped[1][i])] += 1.0;
            }
            all_x += static_cast<double>(x1 - x0);
            all_y += static_cast<double>(y1 - y0);
            for (const std::uint32_t k : live) {
                std::array<Side, 2>& pair = sides[k];
                if (pair[0].live) visit(pair[0], below_x[k], below_y[k]);
                if (pair[1].live) visit(pair[1], all_x - below_x[k], all_y - below_y[k]);
            }
        }
    }

    // A bound of the candidate's split score from below: of the sides that the policy may choose.
    double split_floor(const SidePair& pair, const std::array<Side, 2>& sides) const {
        const bool left_ok = policy->enough_rows(pair.n_left);
        const bool right_ok = policy->enough_rows(pair.n_right);
        const SideValue* values[2] = {&pair.left, &pair.right};
        double b = kInf;
        for (int s = 0; s < 2; ++s) {
            if (left_ok != right_ok && (s == 0) != left_ok) continue;
            const Side& side = sides[s];
            const SideValue& value = *values[s];
            double of_side;
            if (!side.known)
                of_side = side.floor;
            else if (value.none)
                of_side = kInf;
            else if (std::isnan(value.v))
                of_side = -kInf;
            else
                of_side = value.v - value.err;  // -inf where the error is unbounded
            b = std::min(b, of_side);
        }
        return b;
    }

    // The side values that are cheap (every value when the search looks for the highest score),
    // and for the others their bounds and the candidates' bounds (Pending).
    void first_values(std::vector<std::array<Side, 2>>& sides, std::vector<SidePair>& out,
                      std::int64_t floor, Pending& pending) const {
        const bool prune = !policy->maximize;
        pending.candidates.clear();
        pending.bounds.clear();
        for (std::size_t k = 0; k < out.size(); ++k) {
            SidePair& pair = out[k];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            SideValue* values[2] = {&pair.left, &pair.right};
            const bool left_ok = policy->enough_rows(pair.n_left);
            const bool right_ok = policy->enough_rows(pair.n_right);
            for (int s = 0; s < 2; ++s) {
                Side& side = sides[k][s];
                if (left_ok != right_ok && (s == 0) != left_ok) {
                    *values[s] = none_value();  // the policy never reads it
                    side.known = true;
                } else if (side.m == 0 || side.n == 0) {
                    *values[s] = none_value();
                    side.known = true;
                } else {
                    if (prune)
                        side.floor = ks_pvalue_floor(side.distance.statistic(),
                                                     static_cast<std::uint64_t>(side.m),
                                                     static_cast<std::uint64_t>(side.n));
                    if (std::isnan(side.floor)) {
                        *values[s] = pvalue(side);
                        side.known = true;
                    }
                }
            }
            if (!prune) continue;
            pending.candidates.push_back(static_cast<std::uint32_t>(k));
            pending.bounds.push_back(split_floor(pair, sides[k]));
        }
    }

    // One candidate, visited in the order of the bounds of all columns' candidates: left without
    // score when its bound exceeds the best score found, else its bounds made finer and its
    // p-values computed, the side of the lower bound first (a number below the other side's
    // bound is the split score: the other side is never chosen; a number above the best score,
    // with the other side's bound above it too, cannot win). Its score may become the best.
    void settle(const Context& ctx, SidePair& pair, std::array<Side, 2>& sides, double bound) const {
        std::atomic<double>& best = *ctx.best;
        const auto cannot_win = [&](double b) {
            if (!(b > best.load(std::memory_order_relaxed))) return false;
            pair.left = pair.right = none_value();
            return true;
        };
        if (cannot_win(bound)) return;
        const bool left_ok = policy->enough_rows(pair.n_left);
        const bool right_ok = policy->enough_rows(pair.n_right);
        const bool both = left_ok == right_ok;
        bool finer = false;
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            if (side.known || (!both && (s == 0) != left_ok) || std::max(side.m, side.n) > kKsExactSize ||
                static_cast<double>(side.m) * static_cast<double>(side.n) <= kKsCheapPaths)
                continue;
            side.floor = std::max(side.floor, ks_pvalue_floor(side.distance.statistic(),
                                                              static_cast<std::uint64_t>(side.m),
                                                              static_cast<std::uint64_t>(side.n), true));
            finer = true;
        }
        if (finer && cannot_win(split_floor(pair, sides))) return;
        SideValue* values[2] = {&pair.left, &pair.right};
        int order[2] = {0, 1};
        if (sides[1].floor < sides[0].floor) std::swap(order[0], order[1]);
        for (int i = 0; i < 2; ++i) {
            const int s = order[i], t = 1 - s;
            Side& side = sides[s];
            if (side.known) continue;
            if (!both && (s == 0) != left_ok) {
                *values[s] = none_value();  // not read
                continue;
            }
            const SideValue& first = *values[t];
            const bool first_number = sides[t].known && !first.none && first.err == 0.0 &&
                                      !std::isnan(first.v);
            if (both && first_number && side.floor > first.v) {
                *values[s] = none_value();  // above the other side: never chosen
                continue;
            }
            *values[s] = pvalue(side);
            side.known = true;
            const SideValue& v = *values[s];
            const double seen = best.load(std::memory_order_relaxed);
            if (both && !sides[t].known && !v.none && v.err == 0.0 && !std::isnan(v.v) &&
                v.v > seen && sides[t].floor > seen) {
                pair.left = pair.right = none_value();  // both sides above a score found
                return;
            }
        }
        const SplitScore found = split_score(*policy, pair);
        if (found.none || !std::isfinite(found.err)) return;
        const double highest = found.v + found.err;  // what the library's score can be at most
        double seen = best.load(std::memory_order_relaxed);
        while (highest < seen && !best.compare_exchange_weak(seen, highest, std::memory_order_relaxed)) {
        }
    }
};

}  // namespace

void check_operands(const DriftKsOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy) {
    if (op.n_ranks < 0) throw std::invalid_argument("negative 'n_ranks'");
    check_sample_codes(op.ranks_x, op.ranks_y, n_x, n_y, op.n_ranks, -1, "ranks");
    if (policy.family != Family::kFrame)
        throw std::invalid_argument("only the frame trees test drift by Kolmogorov-Smirnov");
}

// The Kolmogorov-Smirnov search: the columns' side statistics on all threads, then the
// candidates of all columns in the order of their bounds (pruning against the best score
// found by any of them), then every column's candidates as the other searches collect them.
BestSplit find_split(const Engine& engine, const DriftKsOperands& op, const NodeSearch& node) {
    const Span<std::int64_t> rows_x = node.rows_x, rows_y = node.rows_y;
    const std::size_t threads = node.threads;
    const DriftKsScorer scorer{op, &engine.policy};
    const DriftKsScorer::Context ctx = scorer.context(rows_x, rows_y);
    const std::vector<std::size_t> eligible = engine.eligible();
    struct ColumnKs {
        bool offered = false;
        std::vector<double> thresholds;
        ColumnWork kept;  // what collect reads: the parts' kind and counts, codes and sides
        DriftKsScorer::Pending pending;
    };
    std::vector<ColumnKs> columns(eligible.size());
    const std::size_t total = Engine::thread_budget(threads);
    const std::size_t workers = Engine::workers(rows_x.size + rows_y.size, eligible.size(), threads);
    std::vector<ScratchPtr> scratch(workers);
    for (auto& w : scratch) w = take_scratch();
    for_each_dynamic_worker(eligible.size(), workers, [&](std::size_t k, std::size_t w) {
        ColumnKs& col = columns[k];
        Scratch& sc = *scratch[w];
        col.offered = engine.column_parts(eligible[k], rows_x, rows_y, sc, col.thresholds, false);
        if (!col.offered) return;
        const ColumnWork& work = work_of(sc);
        scorer.prepare(ctx, work.parts, rows_x, rows_y, engine.side_floor(), col.kept.sides,
                       col.pending);
        col.kept.parts.continuous = work.parts.continuous;
        col.kept.parts.parts = work.parts.parts;
        col.kept.parts.x_count = work.parts.x_count;
        col.kept.part_code = work.part_code;
    });
    for (auto& w : scratch) give_scratch(std::move(w));
    struct Item {
        double bound;
        std::uint32_t column, candidate;
    };
    std::vector<Item> items;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const DriftKsScorer::Pending& p = columns[k].pending;
        for (std::size_t i = 0; i < p.candidates.size(); ++i)
            items.push_back({p.bounds[i], static_cast<std::uint32_t>(k), p.candidates[i]});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.bound < b.bound; });
    const std::size_t settle_workers = std::max<std::size_t>(1, std::min(total, items.size() / 16));
    for_each_dynamic_worker(items.size(), settle_workers, [&](std::size_t i, std::size_t) {
        ColumnKs& col = columns[items[i].column];
        scorer.settle(ctx, col.kept.sides[items[i].candidate], col.pending.sides[items[i].candidate],
                      items[i].bound);
    });
    std::vector<std::vector<Scored>> found(eligible.size());
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (columns[k].offered)
            engine.collect(eligible[k], columns[k].thresholds, columns[k].kept, found[k], nullptr);
    return engine.reduce(found, true);
}

}  // namespace vaxo::tree::detail

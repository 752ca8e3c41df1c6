// The drift trees' split scorer of the Kolmogorov-Smirnov test of a side's x rows against its
// y rows (the p-value of scipy.stats.ks_2samp), and its search, which visits the candidates of
// all columns in the order of their p-value bounds.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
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
// A categorical candidate's sides need not be swept over every value of the node: the left
// side's differences change only at its category's values, and the right side's (the node less
// the category) between two of them are the node's own, in the direction of the right side's
// sizes, less a constant. category_sweep reads the node's cumulative counts once per column and
// each candidate's category rows alone, and it visits the node's values of a stretch between
// two of the category's values only where a bound says the extremes may lie there.
// P-values cost from nothing to tens of milliseconds: when the search looks for the lowest
// score, candidates are visited in order of their sides' bounds (ks_pvalue_floor), and a
// candidate whose bound exceeds a score found by any column (at the most its library value can
// be) is left without score.
constexpr double kExactProducts = 0x1p49;
// ks_2samp's exact method takes samples of at most this many values.
constexpr std::int64_t kKsExactSize = 10000;
// Below this product of sizes its p-value costs about what the finer bound does.
constexpr double kKsCheapPaths = 1e5;
// Values times candidates of a continuous sweep from which its values are split into at most
// kSweepStretches stretches of at least kFewestSweepValues values, swept on the threads of the
// search's team: as many whatever the threads, so that their copies of the sides are too.
constexpr double kSplitSweepFrom = 1 << 21;
constexpr std::size_t kFewestSweepValues = 8192;
constexpr std::size_t kSweepStretches = 16;
// Stretches of places of at most this many are read place by place.
constexpr std::uint32_t kFewPlaces = 8;

// Per sample, where the rows of each of a node's values begin among its rows grouped by value
// (entry n_values: the rows grouped).
using Starts = std::array<const std::uint32_t*, 2>;

// The number N_t = X_t Y - Y_t X of each place t of a node's sweep (X_t, Y_t: the node's rows at
// or below t; X, Y: all its rows), made when read (see rest_extremes).
struct PlaceNumbers {
    const std::uint32_t* below_x = nullptr;
    const std::uint32_t* below_y = nullptr;
    std::int64_t all_x = 0, all_y = 0;
    std::size_t places = 0;

    std::size_t size() const { return places; }
    std::int64_t operator[](std::size_t t) const {
        return std::int64_t{below_x[t]} * all_y - std::int64_t{below_y[t]} * all_x;
    }
};

// The position of a largest (Largest) or smallest value of a stretch [l, r] of a sequence, in
// constant time: blocks of kBlock values, each with its running extremes from either end, and
// a sparse table over the blocks (a stretch within one block is scanned).
template <bool Largest>
class StretchExtreme {
public:
    StretchExtreme(const StretchExtreme&) = delete;
    StretchExtreme& operator=(const StretchExtreme&) = delete;

    explicit StretchExtreme(const PlaceNumbers& values) : v_(values) {
        const std::size_t n = values.size();
        const std::size_t blocks = (n + kBlock - 1) / kBlock;
        from_start_.resize(n);
        to_end_.resize(n);
        levels_.emplace_back(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto lo = static_cast<std::uint32_t>(b * kBlock);
            const auto hi = static_cast<std::uint32_t>(std::min(n, (b + 1) * kBlock));
            from_start_[lo] = lo;
            for (std::uint32_t i = lo + 1; i < hi; ++i) from_start_[i] = pick(i, from_start_[i - 1]);
            to_end_[hi - 1] = hi - 1;
            for (std::uint32_t i = hi - 1; i-- > lo;) to_end_[i] = pick(i, to_end_[i + 1]);
            levels_[0][b] = from_start_[hi - 1];
        }
        for (std::size_t width = 2; width <= blocks; width *= 2) {
            const std::vector<std::uint32_t>& below = levels_.back();
            std::vector<std::uint32_t> level(blocks - width + 1);
            for (std::size_t b = 0; b < level.size(); ++b) level[b] = pick(below[b], below[b + width / 2]);
            levels_.push_back(std::move(level));
        }
    }

    std::uint32_t operator()(std::uint32_t l, std::uint32_t r) const {
        const std::size_t first = l / kBlock, last = r / kBlock;
        if (first == last) {
            std::uint32_t best = l;
            for (std::uint32_t i = l + 1; i <= r; ++i) best = pick(i, best);
            return best;
        }
        std::uint32_t best = pick(to_end_[l], from_start_[r]);
        if (first + 1 < last) {
            const std::size_t count = last - first - 1;
            const auto j = static_cast<std::size_t>(63 - __builtin_clzll(count));
            const std::vector<std::uint32_t>& level = levels_[j];
            best = pick(best, pick(level[first + 1], level[last - (std::size_t{1} << j)]));
        }
        return best;
    }

private:
    static constexpr std::size_t kBlock = 32;
    // i when its value is better than that of `than`, else `than`.
    std::uint32_t pick(std::uint32_t i, std::uint32_t than) const {
        return (Largest ? v_[i] > v_[than] : v_[i] < v_[than]) ? i : than;
    }
    const PlaceNumbers v_;
    WorkerVector<std::uint32_t> from_start_, to_end_;
    std::vector<std::vector<std::uint32_t>> levels_;
};

// A category's rows at one of the node's values (its place among the values swept): those at
// the value, then, once its candidate reads them, those at or below it.
struct CategoryStep {
    std::uint32_t place, x, y;
};

// The p-values that a node's search has computed, by statistic and sample sizes, shared by
// its threads (a value is computed outside the lock, so two threads may both compute one); and
// for each pair of sizes of the exact method, the largest statistic among the sides that wait
// for a value, whose p-value bounds those of the others from below (ks_pvalue_floor_below).
class KnownPvalues {
public:
    KnownPvalues() = default;
    KnownPvalues(const KnownPvalues&) = delete;
    KnownPvalues& operator=(const KnownPvalues&) = delete;

    // A side that may wait for its value; before the threads ask for any.
    void expect(double statistic, std::int64_t m, std::int64_t n) {
        double& top = largest_.try_emplace(sizes_key(m, n), statistic).first->second;
        top = std::max(top, statistic);
    }

    KsPvalue value(double statistic, std::int64_t m, std::int64_t n) {
        const Key key{m, n, bits_of(statistic)};
        {
            const std::lock_guard<std::mutex> hold(lock_);
            const auto found = known_.find(key);
            if (found != known_.end()) return found->second;
        }
        const KsPvalue p = ks_pvalue(statistic, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(n));
        const std::lock_guard<std::mutex> hold(lock_);
        known_.emplace(key, p);
        return p;
    }

    // A bound from below of the p-value of the statistic from the largest one expected of the
    // same sizes (computing that one's p-value if need be); NaN when there is none.
    double floor_below(double statistic, std::int64_t m, std::int64_t n) {
        if (std::max(m, n) > kKsExactSize) return kNaN;
        const auto top = largest_.find(sizes_key(m, n));
        if (top == largest_.end() || !(statistic < top->second)) return kNaN;
        return ks_pvalue_floor_below(value(top->second, m, n), top->second, statistic,
                                     static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(n));
    }

private:
    struct Key {
        std::int64_t m, n;
        std::uint64_t statistic;
        bool operator==(const Key& o) const { return m == o.m && n == o.n && statistic == o.statistic; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = k.statistic * 0x9e3779b97f4a7c15ull;
            h ^= (sizes_key(k.m, k.n) + 0x632be59bd9b4e019ull) * 0xbf58476d1ce4e5b9ull;
            return static_cast<std::size_t>(h ^ (h >> 31));
        }
    };
    static std::uint64_t sizes_key(std::int64_t m, std::int64_t n) {
        return static_cast<std::uint64_t>(m) << 32 ^ static_cast<std::uint64_t>(n);
    }
    static std::uint64_t bits_of(double x) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    }
    std::unordered_map<std::uint64_t, double> largest_;
    std::mutex lock_;
    std::unordered_map<Key, KsPvalue, KeyHash> known_;
};

// Whether the candidate of the lowest bound, the first that the threads take, is settled: most
// often the best, its score leaves the candidates of costly p-values that cannot win without
// score, as it does when the candidates are settled one after the other.
class FirstSettled {
public:
    void settle() {
        const std::lock_guard<std::mutex> hold(lock_);
        settled_ = true;
        done_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [&] { return settled_; });
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    bool settled_ = false;
};

struct DriftKsScorer {

    DriftKsOperands op;
    const Policy* policy = nullptr;

    // The node's rows at or below each of its places (the values that hold rows), its
    // differences in the direction of its own sizes (made when read), and where they are largest
    // and smallest over a stretch of places: what the categorical sweeps read of the node (see
    // rest_extremes). Where every value holds rows, the rows at or below a place are where the
    // grouping starts the next one, read in place: the starts outlive the sweep.
    struct NodeSweep {
        std::size_t places = 0;
        const std::uint32_t* below_x = nullptr;
        const std::uint32_t* below_y = nullptr;
        WorkerVector<std::uint32_t> own_below_x, own_below_y;  // where some value holds no row
        PlaceNumbers number;
        std::unique_ptr<StretchExtreme<true>> highest;
        std::unique_ptr<StretchExtreme<false>> lowest;

        // From a column's rows grouped by the node's n_values values (start, see prepare).
        NodeSweep(const Starts& start, std::size_t n_values) {
            for (std::size_t v = 0; v < n_values; ++v)
                places += start[0][v] != start[0][v + 1] || start[1][v] != start[1][v + 1];
            if (places == n_values) {
                below_x = start[0] + 1;
                below_y = start[1] + 1;
            } else {
                own_below_x.resize(places);
                own_below_y.resize(places);
                for (std::size_t v = 0, t = 0; v < n_values; ++v) {
                    if (start[0][v] == start[0][v + 1] && start[1][v] == start[1][v + 1]) continue;
                    own_below_x[t] = start[0][v + 1];
                    own_below_y[t] = start[1][v + 1];
                    ++t;
                }
                below_x = own_below_x.data();
                below_y = own_below_y.data();
            }
            number = {below_x, below_y, start[0][n_values], start[1][n_values], places};
            highest = std::make_unique<StretchExtreme<true>>(number);
            lowest = std::make_unique<StretchExtreme<false>>(number);
        }
    };

    // The node's NodeSweep, made by the first categorical column that needs it, for every column
    // whose rows grouped by value are all the node's rows with a value.
    struct SharedSweep {
        std::once_flag made;
        std::unique_ptr<NodeSweep> sweep;
    };

    // Per node: the number of its distinct values (places), and per sample each row's place and
    // the rows grouped by place (row order within a place), shared by the columns; the lowest
    // split score found so far (the most that its library value can be).
    struct Context {
        std::size_t n_local = 0;
        std::uint32_t with_value[2] = {0, 0};  // the node's rows with a value, per sample
        WorkerVector<std::int32_t> place[2];     // per row: its value's place, -1 for none
        WorkerVector<std::uint32_t> order[2];    // the rows with a value, grouped by place
        WorkerVector<std::uint32_t> start[2];    // per place: where its rows begin in order
        std::unique_ptr<std::atomic<double>> best;
        std::unique_ptr<KnownPvalues> known;
        std::unique_ptr<SharedSweep> shared;
    };
    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        // Each rank's place among the node's values: as many as the tree's ranks, so dropped once
        // the rows have their places.
        std::vector<std::int32_t> local(static_cast<std::size_t>(op.n_ranks), -1);
        const Span<std::int64_t> rows[2] = {rows_x, rows_y};
        const Span<std::int32_t> ranks[2] = {op.ranks_x, op.ranks_y};
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                if (r < 0) continue;
                local[static_cast<std::size_t>(r)] = 0;
                ++ctx.with_value[s];
            }
        std::int32_t k = 0;
        for (std::int32_t& place : local)
            if (place == 0) place = k++;
        ctx.n_local = static_cast<std::size_t>(k);
        for (std::size_t s = 0; s < 2; ++s) {
            WorkerVector<std::int32_t>& place = ctx.place[s];
            WorkerVector<std::uint32_t>& start = ctx.start[s];
            place.resize(rows[s].size);
            start.assign(ctx.n_local + 1, 0);
            for (std::size_t i = 0; i < rows[s].size; ++i) {
                const std::int32_t r = ranks[s][static_cast<std::size_t>(rows[s][i])];
                place[i] = r < 0 ? -1 : local[static_cast<std::size_t>(r)];
                if (r >= 0) ++start[static_cast<std::size_t>(place[i]) + 1];
            }
            for (std::size_t v = 0; v < ctx.n_local; ++v) start[v + 1] += start[v];
            ctx.order[s].resize(start[ctx.n_local]);
            WorkerVector<std::uint32_t> next(start.begin(), start.end() - 1);
            for (std::size_t i = 0; i < rows[s].size; ++i)
                if (place[i] >= 0) ctx.order[s][next[static_cast<std::size_t>(place[i])]++] = static_cast<std::uint32_t>(i);
        }
        ctx.best = std::make_unique<std::atomic<double>>(kInf);
        ctx.known = std::make_unique<KnownPvalues>();
        ctx.shared = std::make_unique<SharedSweep>();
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

    static SideValue pvalue(KnownPvalues& known, const Side& s) {
        const KsPvalue p = known.value(s.distance.statistic(), s.m, s.n);
        const double err = p.agreement == KsAgreement::exact        ? 0.0
                           : p.agreement == KsAgreement::numpy_math ? kKsNumpyMathError
                                                                    : kInf;
        return SideValue{p.value, false, err};
    }

    // The sides of one column's candidates whose values the search computes next on all its
    // threads (2 k + s for side s of candidate k), and the candidates whose p-values wait for the
    // search's order.
    struct Pending {
        std::vector<std::uint32_t> now;
        std::vector<std::array<Side, 2>> sides;
        std::vector<std::uint32_t> candidates;
        std::vector<double> bounds;
    };

    // The side statistics of a column's candidates and the sides whose values are cheap (or
    // where every value is needed, see first_values); `work` holds the lane's buffers.
    void prepare(const Context& ctx, const NodeParts& np, std::int64_t floor, std::vector<SidePair>& out,
                 Pending& pending, KsWork& work) const {
        side_counts(np, out);
        const std::size_t with_rest = np.with_rest(), n_candidates = out.size();
        // Per sample: the rows per part, those of each part without a value, and the parts of the
        // rows with a value grouped by the node's values, in blocks of rows on the team's
        // threads. A column whose rows with a value all have a part (no value of its own missing)
        // has the node's grouping; another's leaves out the rows without part.
        std::vector<std::int64_t> size[2], missing[2];
        Starts start{};
        WorkerVector<std::int32_t>* grouped = work.grouped;
        const WorkerVector<std::int32_t>* parts[2] = {&np.x_part, &np.y_part};
        for (std::size_t s = 0; s < 2; ++s) {
            const WorkerVector<std::int32_t>& part = *parts[s];
            const WorkerVector<std::int32_t>& place = ctx.place[s];
            const WorkerVector<std::int64_t> tally = tally_row_blocks(work.team, part.size(), 2 * with_rest + 1,
                [&](std::size_t begin, std::size_t end, std::int64_t* counts) {
                    for (std::size_t i = begin; i < end; ++i) {
                        const std::int32_t p = part[i];
                        if (p < 0) {
                            counts[2 * with_rest] += place[i] >= 0;  // a row with a value, without part
                            continue;
                        }
                        ++counts[static_cast<std::size_t>(p)];
                        counts[with_rest + static_cast<std::size_t>(p)] += place[i] < 0;
                    }
                });
            const auto at = [&tally](std::size_t k) { return tally.begin() + static_cast<std::ptrdiff_t>(k); };
            size[s].assign(at(0), at(with_rest));
            missing[s].assign(at(with_rest), at(2 * with_rest));
            const WorkerVector<std::uint32_t>& order = ctx.order[s];
            const std::size_t n_order = order.size();
            if (tally[2 * with_rest] == 0) {
                start[s] = ctx.start[s].data();
                grouped[s].resize(n_order);
                each_row_block(work.team, n_order, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t k = begin; k < end; ++k) grouped[s][k] = part[order[k]];
                });
                continue;
            }
            // Per block of the node's grouping, its rows with a part; then each block's rows with
            // a part and the new start of each place that begins in it.
            const std::size_t blocks = (n_order + kRowBlock - 1) / kRowBlock;
            std::vector<std::size_t> before(blocks + 1, 0);
            each_row_block(work.team, n_order, [&](std::size_t begin, std::size_t end) {
                std::size_t kept = 0;
                for (std::size_t k = begin; k < end; ++k) kept += part[order[k]] >= 0;
                before[begin / kRowBlock + 1] = kept;
            });
            for (std::size_t b = 0; b < blocks; ++b) before[b + 1] += before[b];
            const WorkerVector<std::uint32_t>& node_start = ctx.start[s];
            WorkerVector<std::uint32_t>& own_start = work.start[s];
            grouped[s].resize(before[blocks]);
            own_start.resize(ctx.n_local + 1);
            each_row_block(work.team, n_order, [&](std::size_t begin, std::size_t end) {
                std::size_t v = static_cast<std::size_t>(
                    std::lower_bound(node_start.begin(), node_start.end(), begin) - node_start.begin());
                std::size_t kept = before[begin / kRowBlock];
                for (std::size_t k = begin; k < end; ++k) {
                    for (; v <= ctx.n_local && node_start[v] == k; ++v) own_start[v] = static_cast<std::uint32_t>(kept);
                    const std::int32_t p = part[order[k]];
                    if (p >= 0) grouped[s][kept++] = p;
                }
            });
            for (std::size_t v = ctx.n_local + 1; v-- > 0 && node_start[v] == n_order;)
                own_start[v] = static_cast<std::uint32_t>(before[blocks]);
            start[s] = own_start.data();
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
        sweep(ctx, np, start, work.grouped, sides, live, work.team);
        first_values(sides, out, floor, pending);
    }

    void sweep(const Context& ctx, const NodeParts& np, const Starts& start,
               const WorkerVector<std::int32_t> (&grouped)[2], std::vector<std::array<Side, 2>>& sides,
               const std::vector<std::uint32_t>& live, Team* team) const {
        if (live.empty()) return;
        const double products = static_cast<double>(start[0][ctx.n_local]) * static_cast<double>(start[1][ctx.n_local]);
        if (!np.continuous && products <= kExactProducts) {
            category_sweep(ctx, start, grouped, sides, live, team);
            return;
        }
        if (np.continuous) {
            continuous_sweep(ctx, start, grouped, sides, live, team);
            return;
        }
        // Categorical: rows per part at or below the value.
        const std::size_t with_rest = np.with_rest();
        std::vector<double> below_x(with_rest, 0.0), below_y(with_rest, 0.0);
        double all_x = 0.0, all_y = 0.0;
        for (std::size_t v = 0; v < ctx.n_local; ++v) {
            const std::uint32_t x0 = start[0][v], x1 = start[0][v + 1];
            const std::uint32_t y0 = start[1][v], y1 = start[1][v + 1];
            if (x0 == x1 && y0 == y1) continue;
            for (std::uint32_t i = x0; i < x1; ++i) below_x[static_cast<std::size_t>(grouped[0][i])] += 1.0;
            for (std::uint32_t i = y0; i < y1; ++i) below_y[static_cast<std::size_t>(grouped[1][i])] += 1.0;
            all_x += static_cast<double>(x1 - x0);
            all_y += static_cast<double>(y1 - y0);
            for (const std::uint32_t k : live) {
                std::array<Side, 2>& pair = sides[k];
                if (pair[0].live) visit(pair[0], below_x[k], below_y[k]);
                if (pair[1].live) visit(pair[1], all_x - below_x[k], all_y - below_y[k]);
            }
        }
    }

    // The sweep of a continuous column's candidates. With many values and candidates, the values
    // are cut into stretches (see kSweepStretches), and each stretch is swept from
    // the counts below it on its own copy of the sides, whose extremes are then merged: extremes
    // do not depend on the order in which the differences are seen, so the statistics are those
    // of one sweep.
    void continuous_sweep(const Context& ctx, const Starts& start,
                          const WorkerVector<std::int32_t> (&grouped)[2], std::vector<std::array<Side, 2>>& sides,
                          const std::vector<std::uint32_t>& live, Team* team) const {
        const std::size_t n_values = ctx.n_local;
        const bool split = static_cast<double>(n_values) * static_cast<double>(live.size()) >= kSplitSweepFrom;
        const std::size_t stretches =
            split ? std::min(kSweepStretches, std::max<std::size_t>(1, n_values / kFewestSweepValues)) : 1;
        const std::uint32_t low = live.front(), high = live.back();
        const std::size_t width = high - low + 1;
        if (stretches <= 1) {
            const std::vector<double> none(width, 0.0);
            sweep_values(start, grouped, sides, live, low, 0, n_values, {none.data(), none.data()});
            return;
        }
        // Per stretch: its first value, and per sample its rows at or below each candidate's left
        // side.
        std::vector<std::size_t> first(stretches + 1);
        for (std::size_t t = 0; t <= stretches; ++t) first[t] = n_values * t / stretches;
        std::vector<std::vector<double>> below(2 * stretches, std::vector<double>(width, 0.0));
        on_team(team, stretches, [&](std::size_t t) {
            for (int s = 0; s < 2; ++s) {
                std::vector<double>& counts = below[2 * t + static_cast<std::size_t>(s)];
                double under = 0.0;
                for (std::uint32_t i = start[s][first[t]]; i < start[s][first[t + 1]]; ++i) {
                    const auto p = static_cast<std::uint32_t>(grouped[s][i]);
                    if (p < low)
                        under += 1.0;
                    else if (p <= high)
                        counts[p - low] += 1.0;
                }
                double run = under;
                for (double& c : counts) c = run += c;
            }
        });
        // From each stretch's own rows to those of the stretches before it.
        for (std::size_t s = 0; s < 2; ++s) {
            std::vector<double> running(width, 0.0);
            for (std::size_t t = 0; t < stretches; ++t)
                for (std::size_t k = 0; k < width; ++k) {
                    const double own = below[2 * t + s][k];
                    below[2 * t + s][k] = running[k];
                    running[k] += own;
                }
        }
        std::vector<std::vector<std::array<Side, 2>>> copies(stretches - 1, sides);
        on_team(team, stretches, [&](std::size_t t) {
            sweep_values(start, grouped, t == 0 ? sides : copies[t - 1], live, low, first[t], first[t + 1],
                         {below[2 * t].data(), below[2 * t + 1].data()});
        });
        for (const auto& copy : copies)
            for (const std::uint32_t k : live)
                for (int s = 0; s < 2; ++s) {
                    Side& side = sides[k][static_cast<std::size_t>(s)];
                    const Side& seen = copy[k][static_cast<std::size_t>(s)];
                    side.high = std::max(side.high, seen.high);
                    side.low = std::min(side.low, seen.low);
                    side.distance.merge(seen.distance);
                }
    }

    // The continuous sweep of values [v_begin, v_end) for the live candidates (ascending, from
    // `low`): `before` holds per sample the rows below v_begin at or below each candidate's left
    // side (candidate low + k at k). Each side's integer a n2 - b n1 is kept as it stands: a value
    // of one row (every value, where the values are distinct) changes one side of each candidate,
    // by n2 for an x row and by -n1 for a y row, and only that side is visited, since a side
    // visited again at the same counts meets its extremes again and adds no difference. The sums
    // are exact while n1 n2 stays below kExactProducts; beyond, every visit takes the difference.
    void sweep_values(const Starts& start, const WorkerVector<std::int32_t> (&grouped)[2],
                      std::vector<std::array<Side, 2>>& sides, const std::vector<std::uint32_t>& live,
                      std::uint32_t low, std::size_t v_begin, std::size_t v_end,
                      std::array<const double*, 2> before) const {
        const std::uint32_t high = live.back();
        const std::size_t width = high - low + 1;
        std::vector<double> below_x(before[0], before[0] + width), below_y(before[1], before[1] + width);
        std::vector<double> step_x(width, 0.0), step_y(width, 0.0);
        double all_x = static_cast<double>(start[0][v_begin]), all_y = static_cast<double>(start[1][v_begin]);
        // Per candidate low + j and side: its integer, what an x or a y row adds to it, and the
        // extremes that a visit must reach (never, for a side not measured; always, for one whose
        // sums are not exact).
        struct Track {
            double number = 0.0, add_x = 0.0, add_y = 0.0, high = kInf, low = -kInf;
            bool exact = true;
        };
        std::vector<std::array<Track, 2>> track(width);
        const auto counts = [&](std::size_t j, int s, double& a, double& b) {
            a = s == 0 ? below_x[j] : all_x - below_x[j];
            b = s == 0 ? below_y[j] : all_y - below_y[j];
        };
        for (const std::uint32_t k : live)
            for (int s = 0; s < 2; ++s) {
                const Side& side = sides[k][static_cast<std::size_t>(s)];
                if (!side.live) continue;
                Track& t = track[k - low][static_cast<std::size_t>(s)];
                const double n1 = static_cast<double>(side.m), n2 = static_cast<double>(side.n);
                double a, b;
                counts(k - low, s, a, b);
                t.number = a * n2 - b * n1;
                t.add_x = n2;
                t.add_y = -n1;
                t.exact = n1 * n2 <= kExactProducts;
                t.high = t.exact ? side.high : -kInf;
                t.low = t.exact ? side.low : kInf;
            }
        // A visit of side s of candidate low + j, whose integer reached an extreme (see visit).
        const auto reached = [&](std::size_t j, int s) {
            Track& t = track[j][static_cast<std::size_t>(s)];
            Side& side = sides[low + j][static_cast<std::size_t>(s)];
            side.high = std::max(side.high, t.number);
            side.low = std::min(side.low, t.number);
            double a, b;
            counts(j, s, a, b);
            side.distance.step(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
            if (t.exact) {
                t.high = side.high;
                t.low = side.low;
            }
        };
        const auto move = [&](std::size_t j, int s, double add) {
            Track& t = track[j][static_cast<std::size_t>(s)];
            t.number += add;
            if (t.number >= t.high || t.number <= t.low) reached(j, s);
        };
        for (std::size_t v = v_begin; v < v_end; ++v) {
            const std::uint32_t x0 = start[0][v], x1 = start[0][v + 1];
            const std::uint32_t y0 = start[1][v], y1 = start[1][v + 1];
            if (x0 == x1 && y0 == y1) continue;
            if ((x1 - x0) + (y1 - y0) == 1) {
                // One row, of part p: on the left of candidates from p on, on the right of those below.
                const bool is_x = x1 > x0;
                const auto p = static_cast<std::uint32_t>(is_x ? grouped[0][x0] : grouped[1][y0]);
                const std::size_t first_left = p < low ? 0 : p > high ? width : p - low;
                (is_x ? all_x : all_y) += 1.0;
                std::vector<double>& below = is_x ? below_x : below_y;
                for (std::size_t j = 0; j < first_left; ++j) {
                    const Track& t = track[j][1];
                    move(j, 1, is_x ? t.add_x : t.add_y);
                }
                for (std::size_t j = first_left; j < width; ++j) {
                    below[j] += 1.0;
                    const Track& t = track[j][0];
                    move(j, 0, is_x ? t.add_x : t.add_y);
                }
                continue;
            }
            double under_x = 0.0, under_y = 0.0;
            const auto tally = [&](std::int32_t part, double& under, std::vector<double>& step) {
                const auto p = static_cast<std::uint32_t>(part);
                if (p < low)
                    under += 1.0;
                else if (p <= high)
                    step[p - low] += 1.0;
            };
            for (std::uint32_t i = x0; i < x1; ++i) tally(grouped[0][i], under_x, step_x);
            for (std::uint32_t i = y0; i < y1; ++i) tally(grouped[1][i], under_y, step_y);
            double run_x = under_x, run_y = under_y;
            for (std::size_t k = 0; k < width; ++k) {
                run_x += step_x[k];
                run_y += step_y[k];
                step_x[k] = step_y[k] = 0.0;
                below_x[k] += run_x;
                below_y[k] += run_y;
            }
            all_x += static_cast<double>(x1 - x0);
            all_y += static_cast<double>(y1 - y0);
            for (const std::uint32_t k : live)
                for (int s = 0; s < 2; ++s) {
                    Track& t = track[k - low][static_cast<std::size_t>(s)];
                    double a, b;
                    counts(k - low, s, a, b);
                    t.number = a * t.add_x + b * t.add_y;
                    if (t.number >= t.high || t.number <= t.low) reached(k - low, s);
                }
        }
    }

    // The sweep of a categorical column's candidates whose sides' differences are compared as
    // exact integers (every product of sample sizes at most kExactProducts): the same extremes,
    // and the same differences taken where they are reached, as sweep's. A side's extremes lie
    // at values where its counts change, which for the left side are its category's values.
    void category_sweep(const Context& ctx, const Starts& start,
                        const WorkerVector<std::int32_t> (&grouped)[2], std::vector<std::array<Side, 2>>& sides,
                        const std::vector<std::uint32_t>& live, Team* team) const {
        const std::size_t n_candidates = sides.size();
        // The node's values that hold rows (their places), the rows at or below each: the node's,
        // shared by its columns, unless rows without part leave some out.
        std::unique_ptr<NodeSweep> apart;
        const NodeSweep* node_sweep = nullptr;
        if (start[0][ctx.n_local] == ctx.with_value[0] && start[1][ctx.n_local] == ctx.with_value[1]) {
            // The node's, whichever lane makes it: its buffers are none of the lane's pages.
            std::call_once(ctx.shared->made, [&] {
                const WorkPages::Scope of_the_node(nullptr);
                const Starts node_start{ctx.start[0].data(), ctx.start[1].data()};
                ctx.shared->sweep = std::make_unique<NodeSweep>(node_start, ctx.n_local);
            });
            node_sweep = ctx.shared->sweep.get();
        } else {
            apart = std::make_unique<NodeSweep>(start, ctx.n_local);
            node_sweep = apart.get();
        }
        // Each category's rows per place, in blocks of the node's values on the team's threads:
        // per block, its places with rows and each category's steps, counted; then written from
        // the offsets of the blocks before, each category's steps after those of the categories
        // before it.
        std::vector<std::uint32_t> first(n_candidates + 1, 0), filled(n_candidates, 0);
        WorkerVector<CategoryStep> steps;
        const std::size_t blocks = row_blocks(ctx.n_local);
        const std::size_t width = n_candidates + 1;  // per block: its places, then each category's steps
        std::vector<std::uint32_t> at(blocks * width, 0);
        const auto walk = [&](std::size_t begin, std::size_t end, bool write) {
            std::uint32_t* block = at.data() + begin / kRowBlock * width;
            std::uint32_t place = write ? block[0] : 0;
            std::vector<std::uint32_t> last(n_candidates, UINT32_MAX);  // a category's last place
            for (std::size_t v = begin; v < end; ++v) {
                const std::uint32_t x0 = start[0][v], x1 = start[0][v + 1];
                const std::uint32_t y0 = start[1][v], y1 = start[1][v + 1];
                if (x0 == x1 && y0 == y1) continue;
                const auto add = [&](std::int32_t part, bool is_x) {
                    const auto k = static_cast<std::size_t>(part);
                    if (k >= n_candidates) return;  // the rest part: on the right of every candidate
                    std::uint32_t& next = block[k + 1];
                    if (last[k] != place) {
                        last[k] = place;
                        if (write) steps[next] = {place, 0, 0};
                        ++next;
                    }
                    if (write) ++(is_x ? steps[next - 1].x : steps[next - 1].y);
                };
                for (std::uint32_t i = x0; i < x1; ++i) add(grouped[0][i], true);
                for (std::uint32_t i = y0; i < y1; ++i) add(grouped[1][i], false);
                ++place;
            }
            if (!write) block[0] = place;
        };
        each_row_block(team, ctx.n_local, [&](std::size_t begin, std::size_t end) { walk(begin, end, false); });
        // Counts to offsets: the places and each category's steps before each block.
        for (std::size_t b = 0; b < blocks; ++b)
            for (std::size_t k = 0; k < n_candidates; ++k) first[k + 1] += at[b * width + k + 1];
        for (std::size_t k = 0; k < n_candidates; ++k) first[k + 1] += first[k];
        steps.resize(first[n_candidates]);
        std::uint32_t places = 0;
        for (std::size_t k = 0; k < n_candidates; ++k) filled[k] = first[k];
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint32_t* block = at.data() + b * width;
            std::swap(places, block[0]);
            places += block[0];
            for (std::size_t k = 0; k < n_candidates; ++k) {
                std::swap(filled[k], block[k + 1]);
                filled[k] += block[k + 1];
            }
        }
        each_row_block(team, ctx.n_local, [&](std::size_t begin, std::size_t end) { walk(begin, end, true); });
        for (std::size_t k = 0; k < n_candidates; ++k) filled[k] -= first[k];
        // The candidates' sides, each on its own on the team's threads, from its category's rows at
        // or below each of its values (made in place); what a thread keeps besides is a small stack.
        const auto candidate = [&](std::size_t i) {
            const std::uint32_t k = live[i];
            CategoryStep* own = steps.data() + first[k];
            const std::size_t n_own = filled[k];
            for (std::size_t j = 1; j < n_own; ++j) {
                own[j].x += own[j - 1].x;
                own[j].y += own[j - 1].y;
            }
            Side& left = sides[k][0];
            if (left.live)
                for (std::size_t j = 0; j < n_own; ++j) visit(left, own[j].x, own[j].y);
            if (sides[k][1].live) {
                RestWork work;
                rest_extremes(*node_sweep, own, n_own, left.m, left.n, sides[k][1], work);
            }
        };
        on_team(team, live.size(), candidate);
    }

    // The stack of rest_extremes.
    struct RestWork {
        struct Pending {
            std::uint32_t l, r;  // places
            std::uint32_t i, j;  // stretches
            std::int64_t bound;
        };
        std::vector<Pending> stack;
    };

    // The extremes of the right side of a categorical candidate: the node less the category's
    // rows (`own`: the category's rows at or below each of its values, m x rows and n y rows in
    // all). At a place t of a stretch (the places
    // from one of the category's values up to its next), where the category holds cx and cy rows
    // at or below t, the side's difference (as an integer) is
    //     (X_t - cx) n2 - (Y_t - cy) n1  =  N_t - (X_t n - Y_t m) - (cx n2 - cy n1),
    // with the node's rows X_t, Y_t at or below t, the side's sizes n1 = X - m and n2 = Y - n, and
    // the node's number N_t = X_t Y - Y_t X. Over the places l .. r of stretches i .. j, where
    // X_t, Y_t, cx and cy grow with t, it is at most the largest N_t less X_l n - Y_r m and less
    // cx_i n2 - cy_j n1, and at least the smallest less X_r n - Y_l m and cx_j n2 - cy_i n1. A run
    // of stretches whose bound cannot reach the extreme found so far is left; one that can is
    // halved, down to single stretches and then to a few places read one by one; each bound
    // also reads the place of its N_t. Every place whose number reaches the side's extreme so
    // far is stepped (sweep's visit steps more, but a difference below the largest number is
    // below its rounded difference): the distance is sweep's. An extreme of 0 (of the last place,
    // where the side holds all its rows) is the rounded difference 0 at each of its places, so
    // those need not be found.
    static void rest_extremes(const NodeSweep& node, const CategoryStep* own, std::size_t n_own,
                              std::int64_t m, std::int64_t n, Side& side, RestWork& work) {
        const std::int64_t n1 = side.m, n2 = side.n;
        const auto places = static_cast<std::uint32_t>(node.places);
        assert(places > 0 && node.below_x[places - 1] - m == n1 && node.below_y[places - 1] - n == n2);
        // The category's rows at or below stretch s (0: before its first value).
        const auto cum_x = [own](std::size_t s) -> std::int64_t { return s == 0 ? 0 : own[s - 1].x; };
        const auto cum_y = [own](std::size_t s) -> std::int64_t { return s == 0 ? 0 : own[s - 1].y; };
        const auto first_place = [&](std::size_t i) { return i == 0 ? 0 : own[i - 1].place; };
        const auto last_place = [&](std::size_t i) { return i == n_own ? places - 1 : own[i].place - 1; };
        // The stretch of place t among stretches i .. j: the category's values at or below t.
        const auto stretch_of = [&](std::uint32_t t, std::size_t i, std::size_t j) {
            const auto after = std::upper_bound(own + i, own + j, t,
                                                [](std::uint32_t u, const CategoryStep& c) { return u < c.place; });
            return static_cast<std::size_t>(after - own);
        };
        const auto step = [&](std::uint32_t t, std::size_t s) {
            side.distance.step(static_cast<std::size_t>(node.below_x[t] - cum_x(s)),
                               static_cast<std::size_t>(node.below_y[t] - cum_y(s)));
        };
        step(places - 1, n_own);
        for (const bool largest : {true, false}) {
            const std::int64_t sign = largest ? 1 : -1;  // the smallest: the largest of the negated
            std::int64_t extreme = 0;
            const auto reach = [&](std::uint32_t t, std::size_t s) {
                const std::int64_t at =
                    sign * ((node.below_x[t] - cum_x(s)) * n2 - (node.below_y[t] - cum_y(s)) * n1);
                if (at >= extreme) {
                    extreme = at;
                    step(t, s);
                }
            };
            const auto bound = [&](std::uint32_t l, std::uint32_t r, std::size_t i, std::size_t j) {
                const std::uint32_t t = largest ? (*node.highest)(l, r) : (*node.lowest)(l, r);
                reach(t, i == j ? i : stretch_of(t, i, j));
                const std::int64_t off = largest ? node.below_x[l] * n - node.below_y[r] * m
                                                 : node.below_x[r] * n - node.below_y[l] * m;
                const std::int64_t own_part = largest ? cum_x(i) * n2 - cum_y(j) * n1 : cum_x(j) * n2 - cum_y(i) * n1;
                return RestWork::Pending{l, r, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j),
                                         sign * node.number[t] - sign * off - sign * own_part};
            };
            const auto may_reach = [&](std::int64_t b) { return b > extreme || (b == extreme && extreme != 0); };
            const auto push_halves = [&](const RestWork::Pending& low, const RestWork::Pending& high) {
                // The more promising half is searched first.
                if (low.bound > high.bound) {
                    work.stack.push_back(high);
                    work.stack.push_back(low);
                } else {
                    work.stack.push_back(low);
                    work.stack.push_back(high);
                }
            };
            const std::size_t from = n_own > 0 && own[0].place == 0 ? 1 : 0;  // stretch 0 may be empty
            work.stack.clear();
            work.stack.push_back(bound(first_place(from), places - 1, from, n_own));
            while (!work.stack.empty()) {
                const RestWork::Pending p = work.stack.back();
                work.stack.pop_back();
                if (!may_reach(p.bound)) continue;
                if (p.i < p.j) {
                    const std::size_t mid = p.i + (p.j - p.i) / 2;
                    push_halves(bound(p.l, last_place(mid), p.i, mid), bound(first_place(mid + 1), p.r, mid + 1, p.j));
                } else if (p.r - p.l < kFewPlaces) {
                    for (std::uint32_t t = p.l; t <= p.r; ++t) reach(t, p.i);
                } else {
                    const std::uint32_t mid = p.l + (p.r - p.l) / 2;
                    push_halves(bound(p.l, mid, p.i, p.i), bound(mid + 1, p.r, p.i, p.i));
                }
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

    // The sides whose values are cheap (every side when the search looks for the highest score),
    // left for the search to compute on all its threads (Pending::now), and the bounds of the
    // others; the sides the policy never reads have none.
    void first_values(std::vector<std::array<Side, 2>>& sides, std::vector<SidePair>& out, std::int64_t floor,
                      Pending& pending) const {
        const bool prune = !policy->maximize;
        pending.now.clear();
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
                    if (std::isnan(side.floor)) pending.now.push_back(static_cast<std::uint32_t>(2 * k + s));
                }
            }
        }
    }

    // Side `side` (2 k + s) of candidate k, whose value first_values left to compute.
    void first_value(const Context& ctx, std::vector<std::array<Side, 2>>& sides, std::vector<SidePair>& out,
                     std::uint32_t side) const {
        Side& of = sides[side / 2][side % 2];
        (side % 2 == 0 ? out[side / 2].left : out[side / 2].right) = pvalue(*ctx.known, of);
        of.known = true;
    }

    // The candidates whose p-values wait for the search's order, with their bounds (none when
    // the search looks for the highest score: every value is known).
    void bounds(std::vector<std::array<Side, 2>>& sides, std::vector<SidePair>& out, std::int64_t floor,
                Pending& pending) const {
        pending.candidates.clear();
        pending.bounds.clear();
        if (policy->maximize) return;
        for (std::size_t k = 0; k < out.size(); ++k) {
            if (out[k].n_left < floor || out[k].n_right < floor) continue;
            pending.candidates.push_back(static_cast<std::uint32_t>(k));
            pending.bounds.push_back(split_floor(out[k], sides[k]));
        }
    }

    // One candidate, visited in the order of the bounds of all columns' candidates: left without
    // score when its bound exceeds the best score found, else its bounds made finer and its
    // p-values computed, the side of the lower bound first (a number below the other side's
    // bound is the split score: the other side is never chosen; a number above the best score,
    // with the other side's bound above it too, cannot win). Its score may become the best.
    // `in_turn` waits until the candidate of the lowest bound is settled (see FirstSettled): a side
    // whose p-value may cost much is computed only then.
    template <class InTurn>
    void settle(const Context& ctx, SidePair& pair, std::array<Side, 2>& sides, double bound,
                InTurn&& in_turn) const {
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
        const auto read = [&](int s) { return !sides[s].known && (both || (s == 0) == left_ok); };
        const auto costly = [&](int s) {
            return read(s) && static_cast<double>(sides[s].m) * static_cast<double>(sides[s].n) > kKsCheapPaths;
        };
        if (costly(0) || costly(1)) {
            in_turn();
            if (cannot_win(bound)) return;
        }
        // The bounds from the largest statistic of the side's sizes, then the finer bounds.
        bool tighter = false;
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            if (!read(s)) continue;
            const double below = ctx.known->floor_below(side.distance.statistic(), side.m, side.n);
            if (below > side.floor) {
                side.floor = below;
                tighter = true;
            }
        }
        if (tighter && cannot_win(split_floor(pair, sides))) return;
        bool finer = false;
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            if (!read(s) || std::max(side.m, side.n) > kKsExactSize ||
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
            *values[s] = pvalue(*ctx.known, side);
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
    const std::size_t n_rows = rows_x.size + rows_y.size;
    Team& team = search_team();
    // Each lane searches categorical and continuous columns in turn, a categorical one first: a
    // categorical sweep keeps fewer threads busy, so that the continuous columns' loops fill the
    // team around it.
    std::vector<ScratchPtr> lanes = lane_scratch(engine.lanes(n_rows, eligible.size()), team);
    const std::vector<std::size_t> column_order = engine.lane_order(eligible, lanes.size());
    run_lanes(team, lanes, eligible.size(), [&](std::size_t item, Scratch& sc) {
        const std::size_t k = column_order[item];
        ColumnKs& col = columns[k];
        col.offered = engine.column_parts(eligible[k], rows_x, rows_y, sc, col.thresholds, false);
        if (!col.offered) return;
        const ColumnWork& work = work_of(sc);
        scorer.prepare(ctx, work.parts, engine.side_floor(), col.kept.sides, col.pending, ks_of(sc));
        col.kept.parts.continuous = work.parts.continuous;
        col.kept.parts.parts = work.parts.parts;
        col.kept.parts.x_count = work.parts.x_count;
        col.kept.part_code = work.part_code;
    });
    lanes.clear();
    // The values that first_values left, on all the threads: they hold little memory.
    struct Side {
        std::uint32_t column, side;
    };
    std::vector<Side> now;
    for (std::size_t k = 0; k < columns.size(); ++k)
        for (const std::uint32_t side : columns[k].pending.now) now.push_back({static_cast<std::uint32_t>(k), side});
    team.run_workers(now.size(), total, [&](std::size_t i, std::size_t) {
        ColumnKs& col = columns[now[i].column];
        scorer.first_value(ctx, col.pending.sides, col.kept.sides, now[i].side);
    });
    for (ColumnKs& col : columns)
        if (col.offered) scorer.bounds(col.pending.sides, col.kept.sides, engine.side_floor(), col.pending);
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
    for (const ColumnKs& col : columns)
        for (const std::uint32_t k : col.pending.candidates)
            for (const DriftKsScorer::Side& side : col.pending.sides[k])
                if (!side.known) ctx.known->expect(side.distance.statistic(), side.m, side.n);
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.bound < b.bound; });
    const std::size_t settle_workers = std::max<std::size_t>(1, std::min(total, items.size() / 16));
    FirstSettled first;
    team.run_workers(items.size(), settle_workers, [&](std::size_t i, std::size_t) {
        // The first candidate is settled once its item returns, whether or not it throws.
        const struct Settled {
            FirstSettled* first;
            ~Settled() {
                if (first != nullptr) first->settle();
            }
        } settled{i == 0 ? &first : nullptr};
        ColumnKs& col = columns[items[i].column];
        scorer.settle(ctx, col.kept.sides[items[i].candidate], col.pending.sides[items[i].candidate],
                      items[i].bound, [&] {
                          if (i > 0) first.wait();
                      });
    });
    std::vector<std::vector<Scored>> found(eligible.size());
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (columns[k].offered)
            engine.collect(eligible[k], columns[k].thresholds, columns[k].kept, found[k], nullptr);
    return engine.reduce(found, true);
}

}  // namespace vaxo::tree::detail

// The split scorer of the rank-biserial coefficient of categories against values (the
// library's rankbiserial), of all a side's rows or the difference between two groups.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tree_engine.hpp"

namespace vaxo::tree::detail {
namespace {

// Counts by position in a sorted list of ranks, with prefix sums.
struct Fenwick {
    std::vector<std::int32_t> tree, at;
    void reset(std::size_t n) {
        tree.assign(n + 1, 0);
        at.assign(n, 0);
    }
    void add(std::size_t i, std::int32_t delta) {
        at[i] += delta;
        for (std::size_t j = i + 1; j < tree.size(); j += j & (~j + 1)) tree[j] += delta;
    }
    // Sum of the counts at positions below i.
    std::int64_t below(std::size_t i) const {
        std::int64_t s = 0;
        for (std::size_t j = i; j > 0; j -= j & (~j + 1)) s += tree[j];
        return s;
    }
};

// One row as the rank-biserial sweeps read it: its category, its rank as the
// node's Fenwicks index it, and its group flags.
struct RankRow {
    std::int32_t row, category, rank;
    std::uint32_t groups;
};

// The rows of one group that a side holds, for the Mann-Whitney statistics of
// every pair of categories: twice_u[a][b] (a < b) is twice the U of the
// values of a against those of b.
// Counts per category and node rank of a set of rows, with exclusive prefix
// sums once `prefix` has run: a lookup answers how many values of a
// category lie below or at a rank.
struct RankCounts {
    std::size_t ranks = 0;
    std::vector<std::int32_t> at;     // category by rank
    std::vector<std::int64_t> below;  // category by rank
    void reset(std::size_t k, std::size_t n_ranks) {
        ranks = n_ranks;
        at.assign(k * n_ranks, 0);
        below.assign(k * n_ranks, 0);
    }
    void prefix() {
        for (std::size_t start = 0; start < at.size(); start += ranks) {
            std::int64_t running = 0;
            for (std::size_t r = start; r < start + ranks; ++r) {
                below[r] = running;
                running += at[r];
            }
        }
    }
};

struct RankState {
    RankCounts counts;                       // in batch mode
    std::vector<Fenwick> fen;                // per category, over its node ranks
    std::vector<std::int64_t> n;             // values (not NaN) per category
    std::vector<std::int64_t> twice_u;       // k by k
    std::vector<std::int32_t> first;         // first row per category
    std::int64_t rows = 0, nan = 0;
};

struct RankBiserialScorer {
    static constexpr bool kMergeable = false;

    RankBiserialOperands op;

    // Per node: where each rank sits in a category's Fenwick. When k Fenwicks
    // over all the node's distinct ranks fit in kSharedCells counts, every
    // category shares that rank space (a lookup per rank); otherwise each
    // category has the sorted distinct ranks of its own rows (a search).
    static constexpr std::size_t kSharedCells = std::size_t{1} << 25;
    struct Context {
        bool shared = false;
        std::vector<std::int32_t> local;               // rank -> node rank (shared)
        std::size_t n_local = 0;
        std::vector<std::vector<std::int32_t>> ranks;  // per category (not shared)

        std::size_t size(std::size_t c) const { return shared ? n_local : ranks[c].size(); }
        // The rank a row carries through the sweeps: its node rank when shared.
        std::int32_t node_rank(std::int32_t rank) const {
            return shared && rank >= 0 ? local[static_cast<std::size_t>(rank)] : rank;
        }
        // The Fenwick position of a carried rank in category c, and whether
        // that rank has one.
        std::pair<std::size_t, bool> position(std::size_t c, std::int32_t rank) const {
            if (shared) return {static_cast<std::size_t>(rank), true};
            const auto& list = ranks[c];
            const auto pos = static_cast<std::size_t>(
                std::lower_bound(list.begin(), list.end(), rank) - list.begin());
            return {pos, pos < list.size() && list[pos] == rank};
        }
    };

    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        Context ctx;
        std::vector<std::uint8_t> seen(static_cast<std::size_t>(op.n_ranks), 0);
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            if (op.categories[r] >= 0 && op.ranks[r] >= 0) seen[static_cast<std::size_t>(op.ranks[r])] = 1;
        }
        std::size_t distinct = 0;
        for (std::uint8_t v : seen) distinct += v;
        if (distinct * k() <= kSharedCells) {
            ctx.shared = true;
            ctx.local.assign(seen.size(), -1);
            for (std::size_t r = 0; r < seen.size(); ++r)
                if (seen[r]) ctx.local[r] = static_cast<std::int32_t>(ctx.n_local++);
            return ctx;
        }
        ctx.ranks.resize(k());
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const std::int32_t c = op.categories[r], rank = op.ranks[r];
            if (c >= 0 && rank >= 0) ctx.ranks[static_cast<std::size_t>(c)].push_back(rank);
        }
        for (auto& list : ctx.ranks) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
        return ctx;
    }

    std::size_t k() const { return static_cast<std::size_t>(op.k); }

    void reset(const Context& ctx, RankState& s) const {
        s.fen.resize(k());
        for (std::size_t c = 0; c < k(); ++c) s.fen[c].reset(ctx.size(c));
        s.n.assign(k(), 0);
        s.twice_u.assign(k() * k(), 0);
        s.first.assign(k(), kNoRow);
        s.rows = s.nan = 0;
    }

    // Rows of category b below and at `rank` in the Fenwick of b.
    static std::pair<std::int64_t, std::int64_t> below_at(const Context& ctx, const Fenwick& f,
                                                          std::size_t b, std::int32_t rank) {
        const auto [pos, exists] = ctx.position(b, rank);
        return {f.below(pos), exists ? f.at[pos] : 0};
    }

    // Twice the U contributions of a value of category a at `rank` against
    // the rows of `other` (its counts n), into `twice_u`.
    void contribute(const Context& ctx, const RankState& other, std::size_t a,
                    std::int32_t rank, std::vector<std::int64_t>& twice_u,
                    std::int32_t sign) const {
        for (std::size_t b = 0; b < k(); ++b) {
            if (b == a || other.n[b] == 0) continue;
            const auto [below, at] = below_at(ctx, other.fen[b], b, rank);
            if (a < b)
                twice_u[a * k() + b] += sign * (2 * below + at);
            else
                twice_u[b * k() + a] += sign * (2 * (other.n[b] - below - at) + at);
        }
    }

    // Adds (delta 1) or removes (delta -1) a row's value in the state.
    void update(const Context& ctx, RankState& s, const RankRow& row, std::int32_t delta) const {
        s.rows += delta;
        if (row.category < 0) return;
        const auto a = static_cast<std::size_t>(row.category);
        if (delta > 0) s.first[a] = std::min(s.first[a], row.row);
        if (row.rank < 0) {  // counted as missing only: n counts the values
            s.nan += delta;
            return;
        }
        const std::size_t pos = ctx.position(a, row.rank).first;
        if (delta < 0) {  // remove from its own counts first
            s.fen[a].add(pos, -1);
            s.n[a] -= 1;
            contribute(ctx, s, a, row.rank, s.twice_u, -1);
        } else {
            contribute(ctx, s, a, row.rank, s.twice_u, 1);
            s.fen[a].add(pos, 1);
            s.n[a] += 1;
        }
    }

    // Batch mode: whole parts are added at once against the counts of the
    // state (prefix sums over the node's ranks), which costs O(k R) per part
    // instead of O(k log R) per row. It pays when parts x ranks is small
    // against rows x log(ranks).
    static bool batch_mode(const Context& ctx, std::size_t parts, std::size_t rows) {
        if (!ctx.shared) return false;
        const double ranks = static_cast<double>(ctx.n_local);
        return static_cast<double>(parts + 2) * ranks <
               static_cast<double>(rows) * std::log2(ranks + 2.0);
    }

    void reset_counts(const Context& ctx, RankState& s) const {
        s.counts.reset(k(), ctx.n_local);
        s.n.assign(k(), 0);
        s.twice_u.assign(k() * k(), 0);
        s.first.assign(k(), kNoRow);
        s.rows = s.nan = 0;
    }

    // Twice the U contributions of a value of category a at node rank r
    // against the values counted in `c` (their numbers per category n).
    void contribute_counts(const RankCounts& c, const std::vector<std::int64_t>& n, std::size_t a,
                           std::int32_t rank, std::vector<std::int64_t>& twice_u) const {
        const auto r = static_cast<std::size_t>(rank);
        for (std::size_t b = 0; b < k(); ++b) {
            if (b == a || n[b] == 0) continue;
            const std::int64_t below = c.below[b * c.ranks + r], at = c.at[b * c.ranks + r];
            if (a < b)
                twice_u[a * k() + b] += 2 * below + at;
            else
                twice_u[b * k() + a] += 2 * (n[b] - below - at) + at;
        }
    }

    // Adds the rows [begin, end) of group g to the state: their pairs with the
    // state's values, then their pairs among themselves (`batch` is scratch).
    void add_batch(const RankRow* rows, std::size_t count, std::size_t g, RankState& s,
                   RankCounts& batch) const {
        s.counts.prefix();
        std::fill(batch.at.begin(), batch.at.end(), 0);
        std::vector<std::int64_t> batch_n(k(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const RankRow& row = rows[i];
            if ((row.groups >> g & 1u) == 0) continue;
            ++s.rows;
            if (row.category < 0) continue;
            const auto a = static_cast<std::size_t>(row.category);
            s.first[a] = std::min(s.first[a], row.row);
            if (row.rank < 0) {
                ++s.nan;
                continue;
            }
            ++batch_n[a];
            contribute_counts(s.counts, s.n, a, row.rank, s.twice_u);
            ++batch.at[a * batch.ranks + static_cast<std::size_t>(row.rank)];
        }
        batch.prefix();
        for (std::size_t i = 0; i < count; ++i) {
            const RankRow& row = rows[i];
            if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
            const auto a = static_cast<std::size_t>(row.category);
            const auto r = static_cast<std::size_t>(row.rank);
            for (std::size_t b = a + 1; b < k(); ++b)  // each pair of the batch once
                s.twice_u[a * k() + b] +=
                    2 * batch.below[b * batch.ranks + r] + batch.at[b * batch.ranks + r];
        }
        for (std::size_t j = 0; j < batch.at.size(); ++j) s.counts.at[j] += batch.at[j];
        for (std::size_t c = 0; c < k(); ++c) s.n[c] += batch_n[c];
    }

    // Side scores in batch mode (see `sides`).
    void batch_sides(const Context& ctx, const NodeParts& np, const std::vector<RankRow>& rows,
                     const std::vector<std::size_t>& offset, std::int64_t floor,
                     std::vector<SidePair>& out) const {
        const std::size_t groups = group_count(op.groups);
        std::array<RankState, 2> a, b;
        RankCounts batch;
        batch.reset(k(), ctx.n_local);
        for (std::size_t g = 0; g < groups; ++g) {
            reset_counts(ctx, a[g]);
            reset_counts(ctx, b[g]);
        }
        const auto add = [&](std::array<RankState, 2>& st, std::size_t p) {
            for (std::size_t g = 0; g < groups; ++g)
                add_batch(rows.data() + offset[p], offset[p + 1] - offset[p], g, st[g], batch);
        };
        const auto scored = [&](const SidePair& pair) {
            return pair.n_left >= floor && pair.n_right >= floor;
        };
        if (np.continuous) {
            for (std::size_t k = 0; k < out.size(); ++k) {
                add(a, k);
                if (scored(out[k])) out[k].left = state_score(a);
            }
            for (std::size_t k = out.size(); k-- > 0;) {
                add(b, k + 1);
                if (scored(out[k])) out[k].right = state_score(b);
            }
            return;
        }
        for (std::size_t p = 0; p < np.with_rest(); ++p) add(a, p);
        for (std::size_t g = 0; g < groups; ++g) a[g].counts.prefix();
        const auto [first1, first2, part1] = first_rows(np, rows, offset);
        std::vector<std::int64_t> cross(k() * k());
        for (std::size_t p = 0; p < np.parts; ++p) {
            if (!scored(out[p])) continue;
            add(b, p);
            out[p].left = state_score(b);
            std::array<double, 2> right{};
            for (std::size_t g = 0; g < groups; ++g) {
                std::fill(cross.begin(), cross.end(), 0);
                for (std::size_t i = offset[p]; i < offset[p + 1]; ++i) {
                    const RankRow& row = rows[i];
                    if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
                    contribute_counts(a[g].counts, a[g].n, static_cast<std::size_t>(row.category),
                                      row.rank, cross);
                }
                right[g] = right_coefficient(a[g], b[g], cross, first1[g], first2[g], part1[g], p);
            }
            out[p].right = combine(right);
            for (std::size_t g = 0; g < groups; ++g) reset_counts(ctx, b[g]);
        }
    }

    // First rows per category and group: the smallest over all parts, the
    // smallest over the other parts, and the part of the smallest.
    std::tuple<std::array<std::vector<std::int32_t>, 2>, std::array<std::vector<std::int32_t>, 2>,
               std::array<std::vector<std::size_t>, 2>>
    first_rows(const NodeParts& np, const std::vector<RankRow>& rows,
               const std::vector<std::size_t>& offset) const {
        std::array<std::vector<std::int32_t>, 2> first1, first2;
        std::array<std::vector<std::size_t>, 2> part1;
        const std::size_t with_rest = np.with_rest();
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            first1[g].assign(k(), kNoRow);
            first2[g].assign(k(), kNoRow);
            part1[g].assign(k(), with_rest);
            for (std::size_t p = 0; p < with_rest; ++p) {
                std::vector<std::int32_t> part_first(k(), kNoRow);
                for (std::size_t i = offset[p]; i < offset[p + 1]; ++i) {
                    const RankRow& row = rows[i];
                    if (row.category >= 0 && (row.groups >> g & 1u) != 0) {
                        auto& f = part_first[static_cast<std::size_t>(row.category)];
                        f = std::min(f, row.row);
                    }
                }
                for (std::size_t c = 0; c < k(); ++c) {
                    const std::int32_t f = part_first[c];
                    if (f < first1[g][c]) {
                        first2[g][c] = first1[g][c];
                        first1[g][c] = f;
                        part1[g][c] = p;
                    } else if (f < first2[g][c]) {
                        first2[g][c] = f;
                    }
                }
            }
        }
        return {first1, first2, part1};
    }

    // The coefficient of the node without part p: node - cross + part.
    double right_coefficient(const RankState& node, const RankState& part,
                             const std::vector<std::int64_t>& cross,
                             const std::vector<std::int32_t>& first1,
                             const std::vector<std::int32_t>& first2,
                             const std::vector<std::size_t>& part1, std::size_t p) const {
        std::vector<std::int64_t> n(k()), twice_u(k() * k());
        std::vector<std::int32_t> first(k());
        for (std::size_t c = 0; c < k(); ++c) {
            n[c] = node.n[c] - part.n[c];
            first[c] = part1[c] == p ? first2[c] : first1[c];
        }
        for (std::size_t i = 0; i < twice_u.size(); ++i)
            twice_u[i] = node.twice_u[i] - cross[i] + part.twice_u[i];
        return coefficient(n, twice_u, first, node.rows - part.rows, node.nan - part.nan);
    }

    // The library's coefficient from the pair statistics: categories by first
    // appearance, pairs in that order, the largest |r|, the first on a tie.
    double coefficient(const std::vector<std::int64_t>& n, const std::vector<std::int64_t>& twice_u,
                       const std::vector<std::int32_t>& first, std::int64_t rows,
                       std::int64_t nan) const {
        if (rows < 2) return kNaN;
        std::vector<std::size_t> present;
        for (std::size_t c = 0; c < k(); ++c)
            if (first[c] != kNoRow) present.push_back(c);
        if (present.size() < 2 || nan > 0) return kNaN;
        std::sort(present.begin(), present.end(),
                  [&](std::size_t x, std::size_t y) { return first[x] < first[y]; });
        double best = 0.0;
        bool any = false;
        for (std::size_t i = 0; i < present.size(); ++i)
            for (std::size_t j = i + 1; j < present.size(); ++j) {
                const std::size_t a = present[i], b = present[j];
                const std::int64_t pairs = n[a] * n[b];
                const std::int64_t twice =
                    a < b ? twice_u[a * k() + b] : 2 * pairs - twice_u[b * k() + a];
                const double r = static_cast<double>(twice) / static_cast<double>(pairs) - 1;
                if (!any || std::fabs(r) > std::fabs(best)) best = r;
                any = true;
            }
        return any ? best : kNaN;
    }

    SideValue combine(const std::array<double, 2>& v) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> s{};
        for (std::size_t g = 0; g < groups; ++g) {
            if (std::isnan(v[g])) return SideValue{kNaN, false, 0.0};
            s[g] = SideValue{v[g], false, 0.0};
        }
        return group_score(s.data(), groups);
    }

    SideValue state_score(const std::array<RankState, 2>& st) const {
        std::array<double, 2> v{};
        for (std::size_t g = 0; g < group_count(op.groups); ++g)
            v[g] = coefficient(st[g].n, st[g].twice_u, st[g].first, st[g].rows, st[g].nan);
        return combine(v);
    }

    void stream(const Context& ctx, std::array<RankState, 2>& st, const RankRow& row,
                std::int32_t delta) const {
        for (std::size_t g = 0; g < group_count(op.groups); ++g)
            if ((row.groups >> g & 1u) != 0) update(ctx, st[g], row, delta);
    }

    // The node's x rows as records, grouped by part (row order within a part).
    void records(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
                 std::vector<RankRow>& out, std::vector<std::size_t>& offset) const {
        const std::size_t with_rest = np.with_rest();
        offset.assign(with_rest + 1, 0);
        for (std::size_t p = 0; p < with_rest; ++p) offset[p + 1] = offset[p] + static_cast<std::size_t>(np.x_count[p]);
        out.resize(offset[with_rest]);
        std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
        for (std::size_t i = 0; i < rows_x.size; ++i) {
            const std::int32_t p = np.x_part[i];
            if (p < 0) continue;
            const auto r = static_cast<std::size_t>(rows_x[i]);
            out[next[static_cast<std::size_t>(p)]++] =
                RankRow{static_cast<std::int32_t>(r), op.categories[r], ctx.node_rank(op.ranks[r]),
                        op.groups.empty() ? 1u : op.groups[r]};
        }
    }

    // Continuous: one sweep adds parts left to right, one right to left.
    // Categorical: the right side of part c is the node without c; its pair
    // statistics follow by inclusion and exclusion from the node's, c's and
    // the pairs between c and the node.
    void sides(const Context& ctx, const NodeParts& np, Span<std::int64_t> rows_x,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out) const {
        if (parts_only) floor = 0;  // every part is scored (its right side too, unused)
        const std::size_t groups = group_count(op.groups);
        const std::size_t parts = np.parts;
        const bool continuous = np.continuous;
        const std::size_t with_rest = np.with_rest();
        std::vector<RankRow> rows;
        std::vector<std::size_t> offset;
        records(ctx, np, rows_x, rows, offset);
        side_counts(np, out);
        if (batch_mode(ctx, with_rest, rows.size())) {
            batch_sides(ctx, np, rows, offset, floor, out);
            return;
        }
        std::array<RankState, 2> a, b;
        for (std::size_t g = 0; g < groups; ++g) {
            reset(ctx, a[g]);
            reset(ctx, b[g]);
        }
        const auto rows_of = [&](std::size_t p) { return std::make_pair(offset[p], offset[p + 1]); };

        if (continuous) {
            const std::size_t n_candidates = out.size();
            for (std::size_t k = 0; k < n_candidates; ++k) {
                const auto [begin, end] = rows_of(k);
                for (std::size_t i = begin; i < end; ++i) stream(ctx, a, rows[i], 1);
                if (out[k].n_left >= floor && out[k].n_right >= floor)
                    out[k].left = state_score(a);
            }
            for (std::size_t k = n_candidates; k-- > 0;) {
                const auto [begin, end] = rows_of(k + 1);
                for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], 1);
                if (out[k].n_left >= floor && out[k].n_right >= floor)
                    out[k].right = state_score(b);
            }
            return;
        }

        // `a` holds the node; `b` holds part c while c is scored.
        for (std::size_t p = 0; p < with_rest; ++p) {
            const auto [begin, end] = rows_of(p);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, a, rows[i], 1);
        }
        const auto [first1, first2, part1] = first_rows(np, rows, offset);

        std::vector<std::int64_t> cross(k() * k());
        for (std::size_t p = 0; p < parts; ++p) {
            SidePair& pair = out[p];
            if (pair.n_left < floor || pair.n_right < floor) continue;
            const auto [begin, end] = rows_of(p);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], 1);
            pair.left = state_score(b);
            std::array<double, 2> right{};
            for (std::size_t g = 0; g < groups; ++g) {
                // Pairs between the part's values and the node's, both ways.
                std::fill(cross.begin(), cross.end(), 0);
                for (std::size_t i = begin; i < end; ++i) {
                    const RankRow& row = rows[i];
                    if ((row.groups >> g & 1u) == 0 || row.category < 0 || row.rank < 0) continue;
                    contribute(ctx, a[g], static_cast<std::size_t>(row.category), row.rank, cross, 1);
                }
                right[g] = right_coefficient(a[g], b[g], cross, first1[g], first2[g], part1[g], p);
            }
            pair.right = combine(right);
            for (std::size_t i = begin; i < end; ++i) stream(ctx, b, rows[i], -1);
            for (std::size_t g = 0; g < groups; ++g) b[g].first.assign(k(), kNoRow);
        }
    }
};

}  // namespace

void check_operands(const RankBiserialOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    if (op.k < 0 || op.n_ranks < 0) throw std::invalid_argument("negative 'k' or 'n_ranks'");
    if (static_cast<std::size_t>(op.k) * static_cast<std::size_t>(op.k) > (1u << 24))
        throw std::invalid_argument("too many categories: " + std::to_string(op.k));
    check_length(op.categories, n_x, "categories");
    check_length(op.ranks, n_x, "ranks");
    check_codes(op.categories, op.k, -1, "categories");
    check_codes(op.ranks, op.n_ranks, -1, "ranks");
    if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
}

BestSplit find_split(const Engine& engine, const RankBiserialOperands& op, const NodeSearch& node) {
    const RankBiserialScorer scorer{op};
    return engine.search(SweepScorer<RankBiserialScorer>(scorer, node.rows_x, node.rows_y), true,
                         node);
}

}  // namespace vaxo::tree::detail

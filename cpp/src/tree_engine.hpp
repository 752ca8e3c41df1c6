// What the split search of the segment trees shares with its scorers.
//
// The search (tree.cpp) cuts every split column of a node into parts and asks
// the tree's scorer for the side values of the column's candidates. Each
// family of scorers has a file of its own (tree_<family>.cpp) offering the
// search of its operands (find_split) and their checks (check_operands).
// Nothing here is part of the core's interface: see vaxo/tree.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo/parallel.hpp"
#include "vaxo/tree.hpp"

namespace vaxo::tree::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kUnit = 0x1p-53;  // unit roundoff of double
inline constexpr std::int32_t kNoRow = std::numeric_limits<std::int32_t>::max();
// Rows of a loop over a node's rows that one thread's item takes.
inline constexpr std::size_t kRowBlock = std::size_t{1} << 14;

// ---------------------------------------------------------------- blocks of rows

// The loops over a node's rows cut them into blocks of kRowBlock rows (of more where a block's
// table needs them), as many on any team and on none, so that what a loop keeps per block is the
// same whatever the threads.

// The blocks of at most `block` rows that cover [0, n) (at least one).
inline std::size_t row_blocks(std::size_t n, std::size_t block = kRowBlock) {
    return std::max<std::size_t>(1, (n + block - 1) / block);
}

// Calls f(i) for i in [0, n) on the team's threads (null: this thread alone, in order).
template <class F>
void on_team(Team* team, std::size_t n, F&& f) {
    if (team == nullptr || n < 2) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    team->run(n, f);
}

// Calls f(begin, end) for the blocks of at most `block` rows covering [0, n), on the team's
// threads (null: this thread alone, in order).
template <class F>
void each_row_block(Team* team, std::size_t n, F&& f, std::size_t block = kRowBlock) {
    if (n == 0) return;
    on_team(team, row_blocks(n, block), [&](std::size_t k) { f(k * block, std::min(n, (k + 1) * block)); });
}

// Integer tallies of n rows into n_bins bins, counted by blocks on the team's threads (null: this
// thread alone): body(begin, end, counts) adds the rows [begin, end) to counts[0, n_bins). A
// block holds at least n_bins rows, so that the blocks' tables hold no more counters than there
// are rows and bins. Returns the summed counts.
template <class Body>
WorkerVector<std::int64_t> tally_row_blocks(Team* team, std::size_t n, std::size_t n_bins, Body&& body) {
    const std::size_t block = std::max({kRowBlock, n_bins, std::size_t{1}});
    const std::size_t blocks = row_blocks(n, block);
    WorkerVector<std::int64_t> counts(blocks * n_bins, 0);
    each_row_block(team, n, [&](std::size_t begin, std::size_t end) {
        body(begin, end, counts.data() + begin / block * n_bins);
    }, block);
    for (std::size_t b = 1; b < blocks; ++b)
        for (std::size_t j = 0; j < n_bins; ++j) counts[j] += counts[b * n_bins + j];
    counts.resize(n_bins);
    return counts;
}

// ---------------------------------------------------------------- parts

// Every row of a node falls in a part: a threshold bucket (rows v <= t_k and
// above t_{k-1}) or a present category; x_part and y_part hold each row's
// part, -1 for a row on no side. The rest part (index `parts`) holds the
// rows of missing codes of a categorical column.
struct NodeParts {
    std::size_t parts = 0;
    bool continuous = true;
    WorkerVector<std::int32_t> x_part, y_part;
    std::vector<std::int64_t> x_count;  // per part, the rest included
    // Set instead of x_part and y_part: a row's part is rank_bucket[its rank]
    // (the last entry, n_ranks, for a missing value), its rank in rank_x or
    // rank_y (in row order); rank_count holds the x rows per rank.
    bool by_rank = false;
    std::size_t n_ranks = 0;
    const std::uint16_t* rank_x = nullptr;
    const std::uint16_t* rank_y = nullptr;
    const std::int32_t* rank_bucket = nullptr;
    const std::uint32_t* rank_count = nullptr;

    std::size_t with_rest() const { return continuous ? parts : parts + 1; }
    // x_count, the rows counted in blocks on the team's threads (null: this thread alone).
    void count(Team* team) {
        if (by_rank) {
            x_count.assign(with_rest(), 0);
            for (std::size_t r = 0; r < n_ranks; ++r)
                if (rank_count[r] > 0) x_count[static_cast<std::size_t>(rank_bucket[r])] += rank_count[r];
            return;
        }
        const WorkerVector<std::int64_t> counts =
            tally_row_blocks(team, x_part.size(), with_rest(),
                       [this](std::size_t begin, std::size_t end, std::int64_t* into) {
                           for (std::size_t i = begin; i < end; ++i)
                               if (x_part[i] >= 0) ++into[static_cast<std::size_t>(x_part[i])];
                       });
        x_count.assign(counts.begin(), counts.end());
    }
};

struct SidePair {
    SideValue left, right;
    std::int64_t n_left = 0, n_right = 0;
};

inline SideValue none_value() { return SideValue{0.0, true, 0.0}; }

// The x counts of both sides of every candidate. Continuous: candidate k has
// parts 0 .. k on the left and k + 1 .. parts - 1 on the right. Categorical:
// candidate p has part p on the left and every other part and the rest on
// the right.
inline void side_counts(const NodeParts& np, std::vector<SidePair>& out) {
    std::int64_t total = 0;
    for (std::int64_t c : np.x_count) total += c;
    const std::size_t n_candidates = np.continuous ? np.parts - 1 : np.parts;
    out.assign(n_candidates, SidePair{});
    std::int64_t left = 0;
    for (std::size_t k = 0; k < n_candidates; ++k) {
        left = np.continuous ? left + np.x_count[k] : np.x_count[k];
        out[k].n_left = left;
        out[k].n_right = total - left;
    }
}

// The statistic of every part: each row streamed, in row order, into its part's.
template <class S>
void part_statistics(const S& s, const typename S::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     std::vector<typename S::Stat>& stat) {
    for (std::size_t i = 0; i < rows_x.size; ++i)
        if (np.x_part[i] >= 0)
            s.add_x(ctx, stat[static_cast<std::size_t>(np.x_part[i])],
                    static_cast<std::int32_t>(rows_x[i]));
    for (std::size_t i = 0; i < rows_y.size; ++i)
        if (np.y_part[i] >= 0)
            s.add_y(ctx, stat[static_cast<std::size_t>(np.y_part[i])],
                    static_cast<std::int32_t>(rows_y[i]));
}

// The rows [0, n) counted by part and cell: add(p, c, count) gets the rows whose part_of(i) is p
// and cell_of(i) is c (a row with either below 0 is not counted). Where the parts' cells are
// fewer than the rows, the rows are counted in blocks on the team's threads (null: this thread
// alone) and each cell is added once; else the rows are added one at a time, without a table.
template <class PartOf, class CellOf, class Add>
void tally_part_cells(Team* team, std::size_t n, std::size_t parts, std::size_t cells, PartOf&& part_of,
                      CellOf&& cell_of, Add&& add) {
    if (parts * cells >= n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t p = part_of(i);
            if (p < 0) continue;
            const std::int32_t c = cell_of(i);
            if (c >= 0) add(static_cast<std::size_t>(p), static_cast<std::size_t>(c), std::int64_t{1});
        }
        return;
    }
    const WorkerVector<std::int64_t> counts =
        tally_row_blocks(team, n, parts * cells, [&](std::size_t begin, std::size_t end, std::int64_t* into) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int32_t p = part_of(i);
                if (p < 0) continue;
                const std::int32_t c = cell_of(i);
                if (c >= 0) ++into[static_cast<std::size_t>(p) * cells + static_cast<std::size_t>(c)];
            }
        });
    for (std::size_t p = 0; p < parts; ++p)
        for (std::size_t c = 0; c < cells; ++c) add(p, c, counts[p * cells + c]);
}

// Side scores from merged part statistics; the rows are streamed in row
// order into their part's statistic. Sides with fewer than `floor` x rows
// are not scored. With `parts_only` (the issue trees' categorical split)
// every part's own score is the left one and no right side is scored.
template <class S>
void mergeable_sides(const S& s, const typename S::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y, std::int64_t floor,
                     bool parts_only, std::vector<SidePair>& out) {
    using Stat = typename S::Stat;
    const std::size_t with_rest = np.with_rest();
    std::vector<Stat> stat(with_rest);
    for (Stat& st : stat) s.init(ctx, st);
    part_statistics(s, ctx, np, rows_x, rows_y, stat);
    side_counts(np, out);
    const auto score = [&](std::size_t k, const Stat& left, const Stat* right) {
        out[k].left = s.score(ctx, left);
        if (right != nullptr) out[k].right = s.score(ctx, *right);
    };
    if (parts_only) {
        for (std::size_t k = 0; k < out.size(); ++k) score(k, stat[k], nullptr);
        return;
    }
    // Suffix merges: right of candidate k (continuous), or of part p.
    std::vector<Stat> suffix(with_rest + 1);
    s.init(ctx, suffix[with_rest]);
    for (std::size_t p = with_rest; p-- > 0;) {
        suffix[p] = suffix[p + 1];
        s.merge(ctx, suffix[p], stat[p]);
    }
    Stat prefix;
    s.init(ctx, prefix);
    for (std::size_t k = 0; k < out.size(); ++k) {
        SidePair& pair = out[k];
        const bool scored = pair.n_left >= floor && pair.n_right >= floor;
        if (np.continuous) {
            s.merge(ctx, prefix, stat[k]);
            if (!scored) continue;
            score(k, prefix, &suffix[k + 1]);
        } else {
            if (scored) {
                Stat right = prefix;
                s.merge(ctx, right, suffix[k + 1]);
                score(k, stat[k], &right);
            }
            s.merge(ctx, prefix, stat[k]);
        }
    }
}

// ---------------------------------------------------------------- helpers

// Neumaier's compensated sum.
struct CompensatedSum {
    double sum = 0.0, carry = 0.0;
    void add(double x) {
        const double t = sum + x;
        carry += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    void merge(const CompensatedSum& other) {
        add(other.sum);
        add(other.carry);
    }
    double value() const { return sum + carry; }
};

// A group's bit in the per-row flags, or every row when there are no flags.
inline bool in_group(GroupFlags flags, std::int32_t row, std::size_t group) {
    return flags.empty() || (flags[static_cast<std::size_t>(row)] >> group & 1u) != 0;
}

inline std::size_t group_count(GroupFlags flags) { return flags.empty() ? 1 : 2; }

// |g0| for one group, |g0 - g1| for two; NaN when one is NaN. Errors add.
inline SideValue group_score(const SideValue* g, std::size_t groups) {
    if (groups == 1) return SideValue{std::fabs(g[0].v), false, g[0].err};
    const double d = std::fabs(g[0].v - g[1].v);
    const double err = g[0].err + g[1].err;
    return SideValue{d, false, err == 0.0 ? 0.0 : err + kUnit * d};
}

// ---------------------------------------------------------------- policy

struct SplitScore {
    double v = 0.0;
    bool none = true;
    double err = 0.0;
};

// The frame trees' score of a candidate from its side values (see Policy).
SplitScore split_score(const Policy& policy, const SidePair& s);

// ---------------------------------------------------------------- search

struct Scored {
    Candidate candidate;
    SplitScore score;
};

// What the search makes of one column at a node: its parts, the code of each
// part of a categorical column, and the side values of its candidates (by a
// second scorer too in `also_sides`). When the parts come from counts per
// index (Engine::parts_from_counts), `index_part` holds each index's part.
struct ColumnWork {
    NodeParts parts;
    std::vector<std::int32_t> part_code;
    std::vector<SidePair> sides, also_sides;
    std::vector<std::int32_t> index_part;
};

// A bin of a part that holds rows, with its rows of both samples.
struct BinEntry {
    std::uint32_t bin = 0;
    std::int32_t x = 0, y = 0;
};

// Per-worker buffers of the binned drift scorer, kept from column to column of a search: every
// part's bins that hold rows (part p's in entries[entry_begin[p] ..
// entry_begin[p + 1]), in the order of the bins) and its sizes, made from a table of parts by
// places or from the rows grouped by part; counts per bin of the node and of a candidate's sides.
// A table of parts by places is made only where it holds no more cells than the node has rows
// (or than the node's counts hold): nothing here grows with the parts times the bins.
struct BinnedWork {
    WorkerVector<std::int32_t> table_x, table_y;
    WorkerVector<std::uint32_t> grouped_x, grouped_y;
    std::vector<std::size_t> begin_x, begin_y, cursor;
    WorkerVector<BinEntry> entries;
    std::vector<std::size_t> entry_begin;
    std::vector<std::int64_t> size_x, size_y;
    std::vector<std::int64_t> total_x, total_y, left_x, left_y, right_x, right_y;
};

// Per-worker buffers of the Kolmogorov-Smirnov drift scorer: per sample, the parts of the node's
// rows with a value grouped by rank, and where each rank's rows begin when some rows have no part.
struct KsWork {
    WorkerVector<std::int32_t> grouped[2];
    WorkerVector<std::uint32_t> start[2];
    Team* team = nullptr;  // lent to its groupings and sweeps (null: none)
};

// How the search takes a column at a node: scored from counts kept for the
// node, without candidate, or from the node's rows.
enum class ColumnOutcome : std::uint8_t { kScored, kNone, kFromRows };

// Per-worker buffers of the search, kept across the columns a worker searches. Each search
// makes its own: their node-sized buffers go back to the system when it ends (see WorkerVector).
struct Scratch;
struct ScratchDeleter {
    void operator()(Scratch* s) const;
};
using ScratchPtr = std::unique_ptr<Scratch, ScratchDeleter>;
ScratchPtr take_scratch();
void give_scratch(ScratchPtr w);
ColumnWork& work_of(Scratch& w);
BinnedWork& binned_of(Scratch& w);
KsWork& ks_of(Scratch& w);
// Lends w's loops over a node's rows (its cuts', its scorers' groupings and sweeps) the threads
// of the search's team (null, or a team of one thread: none); team_of(w) is the team lent.
void lend_team(Scratch& w, Team* team);
Team* team_of(Scratch& w);
// The team of the search that the calling thread works for (TreeWorkspace::best_split opens it).
Team& search_team();
// The pages of w's lane (see run_lanes).
WorkPages& pages_of(Scratch& w);
// The scratches of `count` lanes, their loops over a node's rows lent the team; in a strand of
// growths, of at most its own lanes and those that idle strands lend (fewer than `count` then).
std::vector<ScratchPtr> lane_scratch(std::size_t count, Team& team);

// Calls item(k, w) for k in [0, n), dealt into lanes: lane l (of as many as `lanes` holds) takes
// the items l, l + L, l + 2 L, ... in turn with its scratch w, on one thread at a time, its pages
// that thread's meanwhile; the lanes run on the team's threads. The buffers and pages of a lane
// follow from its items alone (see WorkPages), and the lanes hold them until the caller drops
// them: what the search holds is the same whatever the threads and the order in which they come.
// The loops that an item hands to the team make no large buffers of their own. A stopped team's
// lanes start no further item (Stopped).
template <class Item>
void run_lanes(Team& team, const std::vector<ScratchPtr>& lanes, std::size_t n, Item&& item) {
    const std::size_t count = lanes.size();
    team.run_workers(count, count, [&](std::size_t lane, std::size_t) {
        Scratch& w = *lanes[lane];
        const WorkPages::Scope scope(&pages_of(w));
            for (std::size_t k = lane; k < n; k += count) {
            throw_if_stopped();
            item(k, w);
        }
    });
}

// A scorer bound to the node being searched: the side values of a column's
// candidates from the column's parts.
class NodeScorer {
public:
    virtual ~NodeScorer() = default;
    // Whether a continuous column's parts are read through its ranks (no part per row).
    virtual bool parts_by_rank() const { return false; }
    // Whether a second scorer of the same statistics scores the sides too (into `also_out`).
    virtual bool scores_also() const { return false; }
    // `w` holds the searching worker's buffers.
    virtual void sides(const NodeParts& np, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                       std::int64_t floor, bool parts_only, std::vector<SidePair>& out,
                       std::vector<SidePair>* also_out, Scratch& w) const = 0;
    // Column c scored from counts the scorer keeps for the node (parts and sides into
    // work_of(w), thresholds into `thresholds`), when it can.
    virtual ColumnOutcome from_counts(std::size_t, Scratch&, std::vector<double>&) const {
        return ColumnOutcome::kFromRows;
    }
};

// A scorer of mergeable part statistics.
template <class S>
class MergeableScorer final : public NodeScorer {
public:
    MergeableScorer(const S& s, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y)
        : s_(s), ctx_(s.context(rows_x, rows_y)) {}
    void sides(const NodeParts& np, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out,
               std::vector<SidePair>*, Scratch&) const override {
        mergeable_sides(s_, ctx_, np, rows_x, rows_y, floor, parts_only, out);
    }

private:
    const S& s_;
    const typename S::Context ctx_;
};

// A scorer that sweeps the node's x rows itself (S::sides).
template <class S>
class SweepScorer final : public NodeScorer {
public:
    SweepScorer(const S& s, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y)
        : s_(s), ctx_(s.context(rows_x, rows_y)) {}
    void sides(const NodeParts& np, Span<std::int64_t> rows_x, Span<std::int64_t>,
               std::int64_t floor, bool parts_only, std::vector<SidePair>& out,
               std::vector<SidePair>*, Scratch&) const override {
        s_.sides(ctx_, np, rows_x, floor, parts_only, out);
    }

private:
    const S& s_;
    const typename S::Context ctx_;
};

struct NodeCounts;

// One search of a node: its rows, the threads, the search of the other drift measure to make
// (binned drift only, else null) and the counts kept for the node (binned drift only, or null).
struct NodeSearch {
    Span<std::int64_t> rows_x, rows_y;
    std::size_t threads = 0;
    BestSplit* other_measure = nullptr;
    const NodeCounts* counts = nullptr;
};

// The rows that the lanes of one search hold buffers for at once, in multiples of the tree's rows
// (see Engine::lanes): a lane's buffers hold its node's rows, and the lanes of a node hold them
// together, so that two lanes search the root and more the smaller nodes.
inline constexpr std::size_t kLaneRowsHeld = 2;

// The rows times columns of a node that one lane of its search takes at least: a lane costs about
// as much as searching a column of some thousand rows, and the nodes of few rows are many.
inline constexpr std::size_t kLaneCells = std::size_t{1} << 14;

// The lanes of each search of a tree grown among others side by side (see grow_side_by_side) of its
// strand's own: one, as the strands already search side by side and a lane keeps its pages for all
// its strand's trees. A search borrows the lanes of strands that have no tree left (SpareLanes), and
// its other lanes have pages that go back when it ends.
inline constexpr std::size_t kStrandLanes = 1;

// The lane pages of the strands of a batch that have no tree left, lent to the searches of the
// trees still growing, so that the batch's last trees search their columns on the idle strands'
// threads: the pages held stay those of one lane per strand. Taken and given back without a lock.
class SpareLanes {
public:
    SpareLanes(const SpareLanes&) = delete;
    SpareLanes& operator=(const SpareLanes&) = delete;
    explicit SpareLanes(std::size_t strands) : slots_(new std::atomic<WorkPages*>[strands]), count_(strands) {
        for (std::size_t k = 0; k < count_; ++k) slots_[k].store(nullptr, std::memory_order_relaxed);
    }

    // Lends a lane's pages (given back to a free slot: there is one per strand).
    void lend(WorkPages* pages) {
        for (std::size_t k = 0;; k = (k + 1) % count_) {
            WorkPages* none = nullptr;
            if (slots_[k].compare_exchange_strong(none, pages, std::memory_order_acq_rel)) return;
        }
    }

    // A lane's pages lent and not borrowed (null: none).
    WorkPages* borrow() {
        for (std::size_t k = 0; k < count_; ++k)
            if (WorkPages* pages = slots_[k].exchange(nullptr, std::memory_order_acq_rel)) return pages;
        return nullptr;
    }

private:
    const std::unique_ptr<std::atomic<WorkPages*>[]> slots_;
    const std::size_t count_;
};

// The pages of a strand of growths (see grow_side_by_side), kept from tree to tree until the
// growths end: its own, for what a growth makes beside its searches' lanes, and one for each lane
// of its searches (kStrandLanes lanes). Each follows from the strand's trees alone, in their order,
// but for the lanes that its searches borrow from `spare` and those lent to the others' searches.
struct StrandPages {
    WorkPages own;
    WorkPages lanes[kStrandLanes];
    SpareLanes* spare = nullptr;

    // The strand that the calling thread grows trees for (null: none).
    static StrandPages* current() { return current_; }

    // Makes `strand` the calling thread's while it lives.
    class Scope {
    public:
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit Scope(StrandPages* strand) : previous_(current_), pages_(&strand->own) { current_ = strand; }
        ~Scope() { current_ = previous_; }

    private:
        StrandPages* const previous_;
        const WorkPages::Scope pages_;
    };

private:
    static inline thread_local StrandPages* current_ = nullptr;
};

// The search of one tree: its checked columns, scorer operands and policy.
struct Engine {
    std::size_t n_x = 0, n_y = 0;
    std::shared_ptr<const ColumnSet> set;
    ScorerSpec spec;
    Policy policy;
    bool disjoint = false;
    std::vector<std::int64_t> code_rows;  // rows per rank (KS) or class (Hellinger)
    std::vector<bool> left_out;           // columns this tree does not search (empty: none)

    // The columns the tree searches, in order.
    std::vector<std::size_t> eligible() const;

    // The threads a search may use when asked for `threads` (0: the cores free).
    static std::size_t thread_budget(std::size_t threads);

    // The threads for `columns` columns of a node of `rows` rows, of `threads` (0: every core), for
    // loops whose memory does not depend on the threads that run them.
    static std::size_t workers(std::size_t rows, std::size_t columns, std::size_t threads);

    // The lanes of a search of `columns` columns at a node of `rows` rows: the strands of work into
    // which the search deals the node's columns, each with buffers and pages of its own (see
    // run_lanes). Their number follows from the node and the tree alone, never from the threads,
    // and their buffers of the node's rows hold at most kLaneRowsHeld times the tree's rows
    // together; a node of few rows times columns (kLaneCells) has one. A search in a strand of
    // growths has kStrandLanes of them whose pages it keeps (see lane_scratch).
    std::size_t lanes(std::size_t rows, std::size_t columns) const;

    // The order in which a search of `lanes` lanes deals the positions of `columns` (run_lanes):
    // in rounds of one column a lane, categorical and continuous columns in turn round by round
    // (a kind's while the other's last), so that the lanes search columns of both kinds alike.
    std::vector<std::size_t> lane_order(const std::vector<std::size_t>& columns, std::size_t lanes) const;

    // The parts of column c at the node (counted) and, for a continuous column, its thresholds;
    // false when the column offers no candidate. With `by_rank` a continuous column's parts are
    // read through its ranks (the binned drift scorer).
    bool column_parts(std::size_t c, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                      Scratch& w, std::vector<double>& thresholds, bool by_rank) const;

    // The parts of column c at a node from its x (y) rows per index, count_x (count_y): per
    // rank of a continuous column with ranks, per code of a categorical one and then for the
    // missing code. The same parts (and thresholds) as column_parts makes from the rows, with
    // each index's part in work_of(w).index_part (-1: none); kFromRows where they need the rows
    // (the ladder's median, or categories in order of first appearance). `n_node_x` counts
    // the node's x rows, missing values included.
    ColumnOutcome parts_from_counts(std::size_t c, const std::int64_t* count_x,
                                    const std::int64_t* count_y, std::size_t n_node_x, Scratch& w,
                                    std::vector<double>& thresholds) const;

    // Sides are scored when the split may use them (never an empty one).
    std::int64_t side_floor() const {
        return policy.family == Family::kFrame ? policy.floor : std::max<std::int64_t>(policy.floor, 1);
    }

    // The issue trees split a categorical column into all its categories.
    bool multiway(const NodeParts& np) const {
        return policy.family == Family::kIssue && !np.continuous;
    }

    // The candidates of column c with their split scores, from the side values in w.sides (and,
    // with `also_out`, in w.also_sides).
    void collect(std::size_t c, const std::vector<double>& thresholds, const ColumnWork& w,
                 std::vector<Scored>& out, std::vector<Scored>* also_out) const;

    // The search of the node's columns by `scorer`; the search by its second scorer, when it
    // has one, goes to node.other_measure.
    BestSplit search(const NodeScorer& scorer, bool exact, const NodeSearch& node,
                     bool also_exact = true) const;

    // The best of the candidates, found per column, and its band when inexact.
    BestSplit reduce(const std::vector<std::vector<Scored>>& found, bool exact) const;
};

// ---------------------------------------------------------------- node counts

// Zeroed count buffers of the node tables of the trees over one column set,
// reused from tree to tree: fresh memory costs a page fault a page.
class CountBuffers {
public:
    explicit CountBuffers(std::size_t kept) : kept_(kept) {}
    // A buffer of n zeros.
    template <class T>
    std::vector<T> take(std::size_t n);
    template <class T>
    void give(std::vector<T>&& buffer);

private:
    template <class T>
    std::vector<std::vector<T>>& kept_buffers();

    std::mutex mutex_;
    std::vector<std::vector<std::int32_t>> wide_;
    std::vector<std::vector<std::uint16_t>> narrow_;
    std::size_t kept_;  // buffers kept at most, of each width
};

// One split column's counts at a node (see NodeCounts): per index (a rank of
// a continuous column; a code of a categorical one, then its missing code) and
// per place of the scored column's bins (`width` places: missing, outside the
// bins, then the bins), the node's x rows and y rows, and the rows per index
// of each sample. Counts of a column none of whose indices holds more than
// 65535 rows of a sample take 16 bits (`narrow`), others 32.
struct IndexCounts {
    std::size_t n_index = 0;
    bool narrow = false;
    std::vector<std::int32_t> x, y;            // n_index by width, wide
    std::vector<std::uint16_t> x16, y16;       // n_index by width, narrow
    std::vector<std::int64_t> rows_x, rows_y;  // per index
    std::size_t cells() const { return narrow ? x16.size() + y16.size() : x.size() + y.size(); }
};

// Calls f(x cells, y cells) with the counts' cells of their width.
template <class F>
decltype(auto) with_cells(IndexCounts& t, F&& f) {
    return t.narrow ? f(t.x16, t.y16) : f(t.x, t.y);
}
template <class F>
decltype(auto) with_cells(const IndexCounts& t, F&& f) {
    return t.narrow ? f(t.x16, t.y16) : f(t.x, t.y);
}

// The counts of a node's rows that the binned drift search reads, per split
// column (null: the column is searched from the rows), with the identity of
// what they count: the columns, the scored column's bins, and the rows (their
// number and the sum of a hash of each row, per sample).
struct NodeCounts {
    NodeCounts() = default;
    NodeCounts(const NodeCounts&) = delete;
    NodeCounts& operator=(const NodeCounts&) = delete;
    ~NodeCounts();  // the buffers go back to the column set's

    std::shared_ptr<const ColumnSet> set;
    const std::int32_t* bins_x = nullptr;
    const std::int32_t* bins_y = nullptr;
    std::int32_t n_bins = 0;
    std::size_t n_x = 0, n_y = 0;
    std::uint64_t print_x = 0, print_y = 0;
    std::vector<std::unique_ptr<IndexCounts>> columns;
    std::mutex mutex;  // held by whoever reads or changes them
};

// The sum of a hash of each row: with the number of rows, what tells the rows of a node's counts.
std::uint64_t row_print(Span<std::int64_t> rows);

// The binned drift search's counts of the node's rows (see TreeWorkspace::node_tables).
std::unique_ptr<NodeCounts> binned_counts(const Engine& engine, const BinnedOperands& op,
                                          Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                          std::size_t threads);

// The counts of the node's rows `rows_x`, `rows_y` turned into those of its child: the node's
// rows that are not the child's taken out (see TreeWorkspace::child_tables).
void binned_child_counts(NodeCounts& counts, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                         Span<std::int64_t> child_x, Span<std::int64_t> child_y, std::size_t threads);

// A copy of the counts.
std::unique_ptr<NodeCounts> copy_counts(const NodeCounts& counts);

// ---------------------------------------------------------------- checks

void check_rows(Span<std::int64_t> rows, std::size_t n, const char* name);
void check_codes(Span<std::int32_t> codes, std::int32_t n_codes, std::int32_t lowest,
                 const std::string& name);
// Per-row codes of both samples of a drift tree: `name`_x and `name`_y.
void check_sample_codes(Span<std::int32_t> x, Span<std::int32_t> y, std::size_t n_x, std::size_t n_y,
                        std::int32_t n_codes, std::int32_t lowest, const std::string& name);

template <class T>
void check_length(Span<T> span, std::size_t n, const std::string& name) {
    if (span.size != n)
        throw std::invalid_argument("'" + name + "' must hold " + std::to_string(n) +
                                    " values, got " + std::to_string(span.size));
}

// ---------------------------------------------------------------- families

// Each family's checks of its operands for a tree of n_x (and n_y) rows, and its search of a
// node.
void check_operands(const SkewOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const MetricOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const BinnedOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const MomentOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const ContingencyOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const RankBiserialOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const ConceptOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const KsOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const HellingerOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const FairnessOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);
void check_operands(const DriftKsOperands& op, std::size_t n_x, std::size_t n_y, const Policy& policy);

BestSplit find_split(const Engine& engine, const SkewOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const MetricOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const BinnedOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const MomentOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const ContingencyOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const RankBiserialOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const ConceptOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const KsOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const HellingerOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const FairnessOperands& op, const NodeSearch& node);
BestSplit find_split(const Engine& engine, const DriftKsOperands& op, const NodeSearch& node);

// The metric of the x rows `rows`, as a side of MetricOperands scores it.
double metric_of_rows(const MetricOperands& op, Span<std::int64_t> rows);

// The tree's rows per code of the KS ranks or the Hellinger classes.
std::vector<std::int64_t> code_totals(Span<std::int32_t> codes, std::int32_t n_codes);

// One side of a binned drift split from its tallies per sample: counts[s] holds the rows of
// sample s (0: x, 1: y) per bin after two places for the rows in no bin (missing, outside),
// first[s] the first row of each (categorical score feature only). The bins come in the order
// of the library's share lists.
SideBins side_bins(const BinnedOperands& op, const std::int64_t* const counts[2],
                   const std::int32_t* const first[2]);

}  // namespace vaxo::tree::detail

namespace vaxo::tree {

// A workspace is the search of its tree.
struct TreeWorkspace::Impl : detail::Engine {};

}  // namespace vaxo::tree

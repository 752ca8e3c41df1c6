// The split scorer of binned drift: psi and Jensen-Shannon of a side's x rows against its y
// rows, from their counts per bin of the score feature.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "tree_engine.hpp"

namespace vaxo::tree::detail {
namespace {

// Natural logarithms of the whole numbers below kLogTable, made once.
constexpr std::size_t kLogTable = std::size_t{1} << 15;

const std::vector<double>& log_table() {
    static const std::vector<double> table = [] {
        std::vector<double> logs(kLogTable);
        logs[0] = -kInf;
        for (std::size_t c = 1; c < kLogTable; ++c) logs[c] = std::log(static_cast<double>(c));
        return logs;
    }();
    return table;
}

// ln(c) of a count.
inline double log_count(const std::vector<double>& logs, std::int64_t c) {
    return static_cast<std::size_t>(c) < kLogTable ? logs[static_cast<std::size_t>(c)]
                                                    : std::log(static_cast<double>(c));
}

struct BinnedScorer {
    struct Stat {
        std::vector<std::int64_t> count_x, count_y;
        std::vector<std::int32_t> first_x, first_y;  // categorical and ordered only
        std::int64_t size_x = 0, size_y = 0;
    };
    // The node's bins in row order, read once for all its columns.
    struct Context {
        std::vector<std::int32_t> bins_x, bins_y;
    };
    static constexpr bool kMergeable = true;

    BinnedOperands op;
    // Whether the statistics keep each category's first row, for the order of the library's
    // share lists (a side's exact counts); the search's scores do not need it.
    bool ordered = false;
    const std::vector<double>* logs = &log_table();

    // Both measures are scored with a bound on their distance from the library's value.
    bool exact() const { return false; }

    Context context(Span<std::int64_t> rows_x, Span<std::int64_t> rows_y) const {
        Context ctx;
        ctx.bins_x.resize(rows_x.size);
        for (std::size_t i = 0; i < rows_x.size; ++i)
            ctx.bins_x[i] = op.bins_x[static_cast<std::size_t>(rows_x[i])];
        ctx.bins_y.resize(rows_y.size);
        for (std::size_t i = 0; i < rows_y.size; ++i)
            ctx.bins_y[i] = op.bins_y[static_cast<std::size_t>(rows_y[i])];
        return ctx;
    }
    void init(const Context&, Stat& s) const {
        const auto bins = static_cast<std::size_t>(op.n_bins);
        s.count_x.assign(bins, 0);
        s.count_y.assign(bins, 0);
        if (op.categorical && ordered) {
            s.first_x.assign(bins, kNoRow);
            s.first_y.assign(bins, kNoRow);
        }
        s.size_x = s.size_y = 0;
    }
    // Every value counts in its sample's size, missing ones included; in its bin if it has one.
    static void add(std::int32_t bin, std::int32_t row, std::vector<std::int64_t>& count,
                    std::vector<std::int32_t>& first, std::int64_t& size) {
        ++size;
        if (bin < 0) return;
        const auto b = static_cast<std::size_t>(bin);
        ++count[b];
        if (!first.empty()) first[b] = std::min(first[b], row);
    }
    void add_x(const Context&, Stat& s, std::int32_t row) const {
        add(op.bins_x[static_cast<std::size_t>(row)], row, s.count_x, s.first_x, s.size_x);
    }
    void add_y(const Context&, Stat& s, std::int32_t row) const {
        add(op.bins_y[static_cast<std::size_t>(row)], row, s.count_y, s.first_y, s.size_y);
    }
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t b = 0; b < into.count_x.size(); ++b) {
            into.count_x[b] += from.count_x[b];
            into.count_y[b] += from.count_y[b];
        }
        for (std::size_t b = 0; b < into.first_x.size(); ++b) {
            into.first_x[b] = std::min(into.first_x[b], from.first_x[b]);
            into.first_y[b] = std::min(into.first_y[b], from.first_y[b]);
        }
        into.size_x += from.size_x;
        into.size_y += from.size_y;
    }

    // The bins in the order of the library's share lists (an ordered statistic).
    std::vector<std::size_t> order(const Stat& s) const {
        std::vector<std::size_t> bins;
        if (!op.categorical) {
            bins.resize(s.count_x.size());
            std::iota(bins.begin(), bins.end(), std::size_t{0});
            return bins;
        }
        std::vector<std::size_t> only_y;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            if (s.count_x[b] > 0) bins.push_back(b);
            else if (s.count_y[b] > 0) only_y.push_back(b);
        }
        std::sort(bins.begin(), bins.end(),
                  [&](std::size_t a, std::size_t b) { return s.first_x[a] < s.first_x[b]; });
        std::sort(only_y.begin(), only_y.end(),
                  [&](std::size_t a, std::size_t b) { return s.first_y[a] < s.first_y[b]; });
        bins.insert(bins.end(), only_y.begin(), only_y.end());
        return bins;
    }

    SideValue score(const Context&, const Stat& s) const {
        if (s.size_x == 0 || s.size_y == 0 || op.n_bins == 0) return none_value();
        if (op.categorical) {  // the share lists hold the categories present in the side
            bool present = false;
            for (std::size_t b = 0; b < s.count_x.size() && !present; ++b)
                present = s.count_x[b] > 0 || s.count_y[b] > 0;
            if (!present) return none_value();
        }
        return op.measure == DriftKind::kJensenShannon ? jensen_shannon_bound(s) : psi_bound(s);
    }

    // The population stability index of the shares e = count_x / size_x and
    // a = count_y / size_y, with a bound on its distance from
    // np.sum(sub_psi(e, a)) over the library's share lists. The logarithm of
    // a share is ln(count) - ln(size), which differs from NumPy's log(e / a)
    // by a few units of the magnitudes involved; a bin empty in both samples
    // adds nothing. The two sums, in whatever order, differ by at most n
    // units of the sum of the terms' magnitudes.
    SideValue psi_bound(const Stat& s) const {
        const std::vector<double>& lc = *logs;
        const double size_x = static_cast<double>(s.size_x), size_y = static_cast<double>(s.size_y);
        const double log_size_x = std::log(size_x), log_size_y = std::log(size_y);
        const double log_empty = std::log(0.0001);
        double value = 0.0, total_abs = 0.0, term_error = 0.0;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            const std::int64_t cx = s.count_x[b], cy = s.count_y[b];
            if (cx == 0 && cy == 0) continue;
            const double e = cx == 0 ? 0.0001 : static_cast<double>(cx) / size_x;
            const double a = cy == 0 ? 0.0001 : static_cast<double>(cy) / size_y;
            const double log_cx = cx == 0 ? 0.0 : log_count(lc, cx);
            const double log_cy = cy == 0 ? 0.0 : log_count(lc, cy);
            const double log_e = cx == 0 ? log_empty : log_cx - log_size_x;
            const double log_a = cy == 0 ? log_empty : log_cy - log_size_y;
            const double d = e - a;
            const double log_ratio = log_e - log_a;
            const double term = d * log_ratio;
            value += term;
            total_abs += std::fabs(term);
            term_error += std::fabs(d) * (std::fabs(log_cx) + std::fabs(log_cy) + log_size_x +
                                          log_size_y + std::fabs(log_ratio) + 12.0);
        }
        const double n = static_cast<double>(s.count_x.size());
        double err = 4 * (8 * kUnit * term_error + 2 * (n + 4) * kUnit * total_abs) +
                     4 * kUnit * std::fabs(value);
        if (!std::isfinite(err) || std::isnan(value)) err = kInf;
        return SideValue{value, false, err};
    }

    // The Jensen-Shannon distance of the shares (SciPy's jensenshannon of
    // e = count_x / size_x and a = count_y / size_y: p = e / sum(e), q = a /
    // sum(a), m = (p + q) / 2, sqrt((sum rel_entr(p, m) + sum rel_entr(q, m))
    // / 2)), with a bound on its distance from SciPy's value. Here p = count_x
    // / total_x, which differs from SciPy's by n + 4 units at most, and ln p =
    // ln(count_x) - ln(total_x); a bin empty in one sample contributes the
    // other's share times ln 2. A side whose divergence may round below zero
    // (SciPy's square root then gives NaN) has an unbounded error: only the
    // library's value decides it.
    SideValue jensen_shannon_bound(const Stat& s) const {
        const std::vector<double>& lc = *logs;
        std::int64_t total_x = 0, total_y = 0;
        bool same = s.size_x == s.size_y;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            total_x += s.count_x[b];
            total_y += s.count_y[b];
            same = same && s.count_x[b] == s.count_y[b];
        }
        if (total_x == 0 || total_y == 0) return SideValue{kNaN, false, 0.0};  // 0 / 0 shares
        if (same) return SideValue{0.0, false, 0.0};  // p == q bin by bin: every term is 0
        const double tx = static_cast<double>(total_x), ty = static_cast<double>(total_y);
        const double log_tx = std::log(tx), log_ty = std::log(ty);
        const double ln2 = std::log(2.0);
        const double n = static_cast<double>(s.count_x.size());
        double js = 0.0, total_abs = 0.0, term_error = 0.0;
        for (std::size_t b = 0; b < s.count_x.size(); ++b) {
            const std::int64_t cx = s.count_x[b], cy = s.count_y[b];
            if (cx == 0 && cy == 0) continue;
            const double p = static_cast<double>(cx) / tx, q = static_cast<double>(cy) / ty;
            double log_p = 0.0, log_q = 0.0, log_pq = 0.0, magnitude = 0.0;
            if (cx > 0 && cy > 0) {
                log_p = log_count(lc, cx) - log_tx;
                log_q = log_count(lc, cy) - log_ty;
                log_pq = std::log(p + q);
                magnitude = std::fabs(log_p) + std::fabs(log_q) + log_tx + log_ty +
                            std::fabs(log_pq);
            }
            double term_p = 0.0, term_q = 0.0;
            if (cx > 0) term_p = p * (cy > 0 ? ln2 + log_p - log_pq : ln2);
            if (cy > 0) term_q = q * (cx > 0 ? ln2 + log_q - log_pq : ln2);
            js += term_p + term_q;
            total_abs += std::fabs(term_p) + std::fabs(term_q);
            term_error += (p + q) * (magnitude + 2 * (n + 8) + 8.0) +
                          (n + 4) * (std::fabs(term_p) + std::fabs(term_q));
        }
        const double bound = 4 * (8 * kUnit * term_error + 2 * (n + 4) * kUnit * total_abs);
        if (!std::isfinite(bound) || !(js - bound > 0)) return SideValue{0.0, false, kInf};
        const double value = std::sqrt(js / 2.0);
        const double high = std::sqrt((js + bound) / 2.0), low = std::sqrt((js - bound) / 2.0);
        const double err = (high - low) * (1 + 16 * kUnit) + 8 * kUnit * value;
        return SideValue{value, false, err};
    }
};

// The binned statistics of every part from one flat table of counts per
// (part, bin): the same counts, sizes and first rows as streaming each row
// into its part's statistic.
void part_statistics(const BinnedScorer& s, const BinnedScorer::Context& ctx, const NodeParts& np,
                     Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                     std::vector<BinnedScorer::Stat>& stat) {
    using Stat = BinnedScorer::Stat;
    const std::size_t parts = np.with_rest();
    const auto bins = static_cast<std::size_t>(s.op.n_bins);
    const std::size_t width = bins + 2;  // a missing value, a value outside the bins, the bins
    const bool ordered = s.op.categorical && s.ordered;
    const std::int32_t* rank_bucket = np.rank_bucket;
    const std::size_t missing_rank = np.n_ranks;
    std::vector<std::int32_t> table(parts * width);
    std::vector<std::int32_t> first_row;
    const auto tally = [&](Span<std::int64_t> rows, const std::vector<std::int32_t>& part,
                           const std::uint16_t* ranks, const std::vector<std::int32_t>& row_bins,
                           std::vector<std::int64_t> Stat::*count, std::vector<std::int32_t> Stat::*first,
                           std::int64_t Stat::*sample_size) {
        std::fill(table.begin(), table.end(), 0);
        if (ordered) first_row.assign(parts * width, kNoRow);
        for (std::size_t i = 0; i < rows.size; ++i) {
            std::int32_t p;
            if (ranks != nullptr) {
                const std::uint16_t r = ranks[i];
                p = rank_bucket[r == kNoRank ? missing_rank : r];
            } else {
                p = part[i];
            }
            if (p < 0) continue;
            const std::size_t cell = static_cast<std::size_t>(p) * width +
                                     static_cast<std::size_t>(row_bins[i] + 2);
            if (ordered && table[cell] == 0) first_row[cell] = static_cast<std::int32_t>(rows[i]);
            ++table[cell];
        }
        for (std::size_t p = 0; p < parts; ++p) {
            Stat& st = stat[p];
            const std::int32_t* counts = &table[p * width];
            std::int64_t total = counts[0] + counts[1];
            for (std::size_t b = 0; b < bins; ++b) {
                (st.*count)[b] = counts[b + 2];
                total += counts[b + 2];
            }
            st.*sample_size = total;
            if (ordered)
                for (std::size_t b = 0; b < bins; ++b) (st.*first)[b] = first_row[p * width + b + 2];
        }
    };
    tally(rows_x, np.x_part, np.by_rank ? np.rank_x : nullptr, ctx.bins_x, &Stat::count_x,
          &Stat::first_x, &Stat::size_x);
    tally(rows_y, np.y_part, np.by_rank ? np.rank_y : nullptr, ctx.bins_y, &Stat::count_y,
          &Stat::first_y, &Stat::size_y);
}

}  // namespace

void check_operands(const BinnedOperands& op, std::size_t n_x, std::size_t n_y, const Policy&) {
    if (op.n_bins < 0) throw std::invalid_argument("'n_bins' is negative");
    check_sample_codes(op.bins_x, op.bins_y, n_x, n_y, op.n_bins, -2, "bins");
}

BestSplit find_split(const Engine& engine, const BinnedOperands& op, Span<std::int64_t> rows_x,
                     Span<std::int64_t> rows_y, std::size_t threads, BestSplit* other_measure) {
    // A row's part is read through its rank (see the part statistics above).
    const BinnedScorer s{op};
    if (other_measure == nullptr)
        return engine.search(MergeableScorer<BinnedScorer>(s, rows_x, rows_y, nullptr, true),
                             s.exact(), rows_x, rows_y, threads);
    BinnedOperands other_op = op;
    other_op.measure = op.measure == DriftKind::kPsi ? DriftKind::kJensenShannon : DriftKind::kPsi;
    const BinnedScorer other{other_op};
    return engine.search(MergeableScorer<BinnedScorer>(s, rows_x, rows_y, &other, true), s.exact(),
                         rows_x, rows_y, threads, other.exact(), other_measure);
}

SideBins side_bins(const BinnedOperands& op, const std::int64_t* const counts[2],
                   const std::int32_t* const first[2]) {
    const auto bins = static_cast<std::size_t>(op.n_bins);
    const BinnedScorer scorer{op, true};
    BinnedScorer::Stat stat;
    scorer.init(BinnedScorer::Context{}, stat);
    std::int64_t* sizes[2] = {&stat.size_x, &stat.size_y};
    std::vector<std::int64_t>* stat_counts[2] = {&stat.count_x, &stat.count_y};
    std::vector<std::int32_t>* firsts[2] = {&stat.first_x, &stat.first_y};
    for (int sample = 0; sample < 2; ++sample) {
        const std::int64_t* from = counts[sample];
        std::int64_t size = from[0] + from[1];
        for (std::size_t b = 0; b < bins; ++b) {
            (*stat_counts[sample])[b] = from[b + 2];
            size += from[b + 2];
            if (first[sample] != nullptr) (*firsts[sample])[b] = first[sample][b + 2];
        }
        *sizes[sample] = size;
    }
    SideBins side;
    for (const std::size_t b : scorer.order(stat)) {
        side.count_x.push_back(stat.count_x[b]);
        side.count_y.push_back(stat.count_y[b]);
    }
    side.size_x = stat.size_x;
    side.size_y = stat.size_y;
    return side;
}

}  // namespace vaxo::tree::detail

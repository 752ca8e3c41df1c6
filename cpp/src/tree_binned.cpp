// The split scorer of binned drift: psi and Jensen-Shannon of a side's x rows against its y
// rows, from their counts per bin of the score feature.
#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <string>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "tree_engine.hpp"
#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

// The vectors of four doubles cross no call between code made for different targets: the dense
// sides of a target are summed in functions made for it, inlined whole.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vaxo::tree::detail {
namespace {

// Natural logarithms of the whole numbers below kLogTable, made once.
constexpr std::size_t kLogTable = std::size_t{1} << 15;

// Made when the library loads (see process_state in parallel.hpp) and never freed: pool threads
// may still read it at exit.
const std::vector<double>& kLogs = *[] {
    auto* logs = new std::vector<double>(kLogTable);
    (*logs)[0] = -kInf;
    for (std::size_t c = 1; c < kLogTable; ++c) (*logs)[c] = std::log(static_cast<double>(c));
    return logs;
}();

const std::vector<double>& log_table() { return kLogs; }

// ln(c) of a count.
inline double log_count(const std::vector<double>& logs, std::int64_t c) {
    return static_cast<std::size_t>(c) < kLogTable ? logs[static_cast<std::size_t>(c)]
                                                    : std::log(static_cast<double>(c));
}

// ln(c) of a count, 0 for none.
inline double log_of(const std::vector<double>& logs, std::int64_t c) {
    return c == 0 ? 0.0 : log_count(logs, c);
}

// One bin to a visitor of lanes (see SideCounts::each_lanes).
template <class Screened, class F>
inline void visit_one(const std::vector<double>& logs, std::int64_t cx, std::int64_t cy, Screened screened,
                      F& f) {
    f(static_cast<double>(cx), static_cast<double>(cy), log_of(logs, cx), log_of(logs, cy), screened);
}

// Operations that one bin (D double) and lanes of bins (DoubleLanes, WideDoubleLanes) share; W
// holds D's bits, in `count` lanes.
template <class D>
struct Lanes {
    using W = std::conditional_t<std::is_same_v<D, double>, std::uint64_t,
                                 std::conditional_t<std::is_same_v<D, DoubleLanes>, WordLanes, WideWordLanes>>;
    static constexpr std::size_t count = sizeof(D) / sizeof(double);
    static D splat(double v) { return D{} + v; }
    static D magnitude(const D& v) {
        return __builtin_bit_cast(D, __builtin_bit_cast(W, v) & ~(std::uint64_t{1} << 63));
    }
    // Counts below 2^52, exactly.
    static D as_double(const W& c) {
        return __builtin_bit_cast(D, c | screening::kTwo52Bits) - 0x1p52;
    }
    // Lane sums in lane order.
    static double total(const D& v) {
        if constexpr (std::is_same_v<D, double>) {
            return v;
        } else {
            double sum = 0.0;
            for (std::size_t i = 0; i < count; ++i) sum += v[i];
            return sum;
        }
    }
};

// The counts of one side of a candidate: per bin its x rows and y rows, and the sizes of both
// samples (rows in no bin included). `each` visits the bins holding rows, in the order of the
// bins: every sum over a side's bins runs through it.
struct SideCounts {
    const std::int64_t* x = nullptr;
    const std::int64_t* y = nullptr;
    std::size_t n_bins = 0;
    std::int64_t size_x = 0, size_y = 0;

    template <class F>
    void each(F&& f) const {
        for (std::size_t b = 0; b < n_bins; ++b)
            if (x[b] != 0 || y[b] != 0) f(x[b], y[b]);
    }
    bool any() const {
        for (std::size_t b = 0; b < n_bins; ++b)
            if (x[b] != 0 || y[b] != 0) return true;
        return false;
    }

    // Every bin, V's lanes at a time, then one: f(cx, cy, log_cx, log_cy, screened) with the
    // counts (V or double), their logarithms (0 for a count of 0) and screened true (see
    // BinnedScorer::JsSums). A bin without rows adds 0 to every sum. Sizes of 2^52 rows or more
    // (counts that a double may not hold) go through `each`, screened false.
    template <class V, class F>
    __attribute__((always_inline)) void each_lanes(const std::vector<double>& logs, F&& f) const {
        constexpr std::int64_t kWhole = std::int64_t{1} << 52;
        if (size_x >= kWhole || size_y >= kWhole) {
            each([&](std::int64_t cx, std::int64_t cy) { visit_one(logs, cx, cy, std::false_type{}, f); });
            return;
        }
        using L = Lanes<V>;
        std::size_t b = 0;
        for (; b + L::count <= n_bins; b += L::count) {
            typename L::W cx, cy;
            std::memcpy(&cx, x + b, sizeof cx);
            std::memcpy(&cy, y + b, sizeof cy);
            V log_cx, log_cy;
            for (std::size_t i = 0; i < L::count; ++i) {
                log_cx[i] = log_of(logs, x[b + i]);
                log_cy[i] = log_of(logs, y[b + i]);
            }
            f(L::as_double(cx), L::as_double(cy), log_cx, log_cy, std::true_type{});
        }
        for (; b < n_bins; ++b) visit_one(logs, x[b], y[b], std::true_type{}, f);
    }
};

// A side given by its bins that hold rows only (a category's, which holds few of the bins), in
// the order of the bins: the same sums as SideCounts over the same counts.
struct SparseSide {
    const BinEntry* entries = nullptr;
    std::size_t n_entries = 0;
    std::size_t n_bins = 0;
    std::int64_t size_x = 0, size_y = 0;

    template <class F>
    void each(F&& f) const {
        for (std::size_t e = 0; e < n_entries; ++e)
            f(std::int64_t{entries[e].x}, std::int64_t{entries[e].y});
    }
    bool any() const { return n_entries > 0; }

    // Its bins one at a time, as SideCounts::each_lanes visits them, screened false.
    template <class V, class F>
    void each_lanes(const std::vector<double>& logs, F&& f) const {
        each([&](std::int64_t cx, std::int64_t cy) { visit_one(logs, cx, cy, std::false_type{}, f); });
    }
};

struct BinnedScorer {
    // A side's counts with each category's first row (for the order of the share lists).
    struct Stat {
        std::vector<std::int64_t> count_x, count_y;
        std::vector<std::int32_t> first_x, first_y;  // categorical only
        std::int64_t size_x = 0, size_y = 0;
    };

    BinnedOperands op;
    const std::vector<double>* logs = &log_table();

    // Both measures are scored with a bound on their distance from the library's value.
    bool exact() const { return false; }

    void init(Stat& s) const {
        const auto bins = static_cast<std::size_t>(op.n_bins);
        s.count_x.assign(bins, 0);
        s.count_y.assign(bins, 0);
        if (op.categorical) {
            s.first_x.assign(bins, kNoRow);
            s.first_y.assign(bins, kNoRow);
        }
        s.size_x = s.size_y = 0;
    }

    // The bins in the order of the library's share lists.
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

    // Whether the side has a score: both samples hold rows and, for a categorical score
    // feature, some category (the share lists hold the categories present in the side).
    template <class Side>
    bool scored(const Side& s) const {
        if (s.size_x == 0 || s.size_y == 0 || op.n_bins == 0) return false;
        return !op.categorical || s.any();
    }

    // V: the vectors that a dense side's bins are summed in.
    template <class V = DoubleLanes, class Side>
    SideValue score(const Side& s) const {
        if (!scored(s)) return none_value();
        return op.measure == DriftKind::kJensenShannon ? jensen_shannon_bound<V>(s) : psi_bound<V>(s);
    }

    // The side's scores by both measures (psi, then Jensen-Shannon) in one pass over its bins:
    // the values psi_bound and jensen_shannon_bound give.
    template <class V = DoubleLanes, class Side>
    void score_both(const Side& s, SideValue& psi, SideValue& js) const {
        if (!scored(s)) {
            psi = js = none_value();
            return;
        }
        const JsTotals totals = js_totals(s);
        if (totals.decided) {
            psi = psi_bound<V>(s);
            js = totals.value;
            return;
        }
        PsiSums<V> psi_sums(s);
        JsSums<V> js_sums(s, totals);
        const bool same_shares = s.size_x == totals.x && s.size_y == totals.y;
        s.template each_lanes<V>(*logs, [&](const auto& cx, const auto& cy, const auto& log_cx, const auto& log_cy,
                                auto screened) {
            // With no row outside the bins, a share of the size is one of the bins' total.
            const auto p = cx / js_sums.tx, q = cy / js_sums.ty;
            psi_sums.add(cx, cy, same_shares ? p : cx / psi_sums.size_x, same_shares ? q : cy / psi_sums.size_y,
                         log_cx, log_cy);
            js_sums.add(cx, cy, p, q, log_cx, log_cy, screened);
        });
        psi = psi_sums.value();
        js = js_sums.value();
    }

    // The population stability index of the shares e = count_x / size_x and
    // a = count_y / size_y, with a bound on its distance from
    // np.sum(sub_psi(e, a)) over the library's share lists. The logarithm of
    // a share is ln(count) - ln(size), which differs from NumPy's log(e / a)
    // by a few units of the magnitudes involved; a bin empty in both samples
    // adds nothing. The two sums, in whatever order (bins summed in lanes
    // among them), differ by at most n units of the sum of the terms'
    // magnitudes.
    template <class V>
    struct PsiSums {
        double size_x, size_y, log_size_x, log_size_y, log_empty, n;
        double value_sum = 0.0, total_abs = 0.0, term_error = 0.0;
        // The sums of the bins taken V's lanes at a time, per lane, added to the sums by value().
        V lane_sum{}, lane_abs{}, lane_error{};

        template <class Side>
        explicit PsiSums(const Side& s)
            : size_x(static_cast<double>(s.size_x)), size_y(static_cast<double>(s.size_y)),
              log_size_x(std::log(size_x)), log_size_y(std::log(size_y)), log_empty(std::log(0.0001)),
              n(static_cast<double>(s.n_bins)) {}

        // Bins of counts cx and cy, their shares cx / size_x and cy / size_y and their logarithms
        // (0 for 0).
        template <class D>
        __attribute__((always_inline)) void add(const D& cx, const D& cy, const D& share_x, const D& share_y,
                                                const D& log_cx, const D& log_cy) {
            using L = Lanes<D>;
            const auto none_x = cx == 0.0, none_y = cy == 0.0;  // as doubles: SSE2 compares them
            const D e = none_x ? L::splat(0.0001) : share_x;
            const D a = none_y ? L::splat(0.0001) : share_y;
            const D log_e = none_x ? L::splat(log_empty) : log_cx - log_size_x;
            const D log_a = none_y ? L::splat(log_empty) : log_cy - log_size_y;
            const D d = e - a;
            const D log_ratio = log_e - log_a;
            const D term = d * log_ratio;
            const D error = L::magnitude(d) * (L::magnitude(log_cx) + L::magnitude(log_cy) + log_size_x +
                                                log_size_y + L::magnitude(log_ratio) + 12.0);
            if constexpr (std::is_same_v<D, double>) {
                value_sum += term;
                total_abs += std::fabs(term);
                term_error += error;
            } else {
                lane_sum += term;
                lane_abs += L::magnitude(term);
                lane_error += error;
            }
        }

        SideValue value() const {
            using L = Lanes<V>;
            const double sum = value_sum + L::total(lane_sum);
            const double err = 4 * (8 * kUnit * (term_error + L::total(lane_error)) +
                                    2 * (n + 4) * kUnit * (total_abs + L::total(lane_abs))) +
                               4 * kUnit * std::fabs(sum);
            if (!std::isfinite(err) || std::isnan(sum)) return SideValue{sum, false, kInf};
            return SideValue{sum, false, err};
        }
    };

    template <class V = DoubleLanes, class Side>
    SideValue psi_bound(const Side& s) const {
        PsiSums<V> sums(s);
        s.template each_lanes<V>(*logs, [&](const auto& cx, const auto& cy, const auto& log_cx, const auto& log_cy, auto) {
            sums.add(cx, cy, cx / sums.size_x, cy / sums.size_y, log_cx, log_cy);
        });
        return sums.value();
    }

    // The bins' totals of a side's two samples, and its Jensen-Shannon score when they decide it.
    struct JsTotals {
        std::int64_t x = 0, y = 0;
        bool decided = false;
        SideValue value;
    };

    // Bins without rows add nothing to the totals and hold equal counts.
    template <class Side>
    static JsTotals js_totals(const Side& s) {
        JsTotals totals;
        bool same = s.size_x == s.size_y;
        s.each([&](std::int64_t cx, std::int64_t cy) {
            totals.x += cx;
            totals.y += cy;
            same = same && cx == cy;
        });
        totals.decided = true;
        if (totals.x == 0 || totals.y == 0)
            totals.value = SideValue{kNaN, false, 0.0};  // 0 / 0 shares
        else if (same)
            totals.value = SideValue{0.0, false, 0.0};  // p == q bin by bin: every term is 0
        else
            totals.decided = false;
        return totals;
    }

    // The Jensen-Shannon distance of the shares (SciPy's jensenshannon of
    // e = count_x / size_x and a = count_y / size_y: p = e / sum(e), q = a /
    // sum(a), m = (p + q) / 2, sqrt((sum rel_entr(p, m) + sum rel_entr(q, m))
    // / 2)), with a bound on its distance from SciPy's value. Here p = count_x
    // / total_x, which differs from SciPy's by n + 4 units at most, and ln p =
    // ln(count_x) - ln(total_x); a bin empty in one sample contributes the
    // other's share times ln 2. The sums may run in lanes, in any order. A
    // screened bin takes ln(p + q) from screening_log: its distance from the
    // logarithm (screening_log_error), times the bin's p + q (the weight of
    // ln(p + q) in its terms; at most 2 over the side), joins the bound twice
    // over, since the rest of the bound allows for std::log's rounding only
    // and these terms are summed too. A side whose divergence may round below
    // zero (SciPy's square root then gives NaN) has an unbounded error: only
    // the library's value decides it.
    template <class V>
    struct JsSums {
        double tx, ty, log_tx, log_ty, ln2, n;
        double js = 0.0, total_abs = 0.0, term_error = 0.0, screened = 0.0;
        // The sums of the bins taken V's lanes at a time, per lane, added to the sums by value().
        V lane_js{}, lane_abs{}, lane_error{}, lane_screened{};

        template <class Side>
        JsSums(const Side& s, const JsTotals& totals)
            : tx(static_cast<double>(totals.x)), ty(static_cast<double>(totals.y)), log_tx(std::log(tx)),
              log_ty(std::log(ty)), ln2(std::log(2.0)), n(static_cast<double>(s.n_bins)) {}

        // Bins of counts cx and cy, their shares p = cx / tx and q = cy / ty and their logarithms
        // (0 for 0); ln(p + q) from screening_log when screened, else from std::log.
        template <class D, class Screened>
        __attribute__((always_inline)) void add(const D& cx, const D& cy, const D& p, const D& q, const D& log_cx,
                                                const D& log_cy, Screened) {
            using L = Lanes<D>;
            const auto some_x = cx > 0.0, some_y = cy > 0.0;
            const auto both = some_x & some_y;
            const D log_p = log_cx - log_tx;
            const D log_q = log_cy - log_ty;
            D log_pq;
            if constexpr (Screened::value) {
                // p + q lies in [2^-52, 2] where both counts are positive: a normal number.
                screening_log<D, typename L::W>(both ? p + q : L::splat(1.0), log_pq);
            } else {
                static_assert(std::is_same_v<D, double>);
                log_pq = both ? std::log(p + q) : 0.0;
            }
            const D magnitude = both ? L::magnitude(log_p) + L::magnitude(log_q) + log_tx + log_ty +
                                           L::magnitude(log_pq)
                                     : L::splat(0.0);
            const D term_p = some_x ? p * (both ? ln2 + log_p - log_pq : L::splat(ln2)) : L::splat(0.0);
            const D term_q = some_y ? q * (both ? ln2 + log_q - log_pq : L::splat(ln2)) : L::splat(0.0);
            const D terms_abs = L::magnitude(term_p) + L::magnitude(term_q);
            const D error = (p + q) * (magnitude + 2 * (n + 8) + 8.0) + (n + 4) * terms_abs;
            if constexpr (std::is_same_v<D, double>) {
                js += term_p + term_q;
                total_abs += terms_abs;
                term_error += error;
                if constexpr (Screened::value)
                    if (both) screened += (p + q) * screening_log_error(log_pq);
            } else {
                lane_js += term_p + term_q;
                lane_abs += terms_abs;
                lane_error += error;
                const D log_error = L::magnitude(log_pq) * 0x1p-53 + kScreeningLogAbsolute;
                lane_screened += both ? (p + q) * log_error : L::splat(0.0);
            }
        }

        SideValue value() const {
            using L = Lanes<V>;
            const double sum = js + L::total(lane_js);
            const double bound = 4 * (8 * kUnit * (term_error + L::total(lane_error)) +
                                      2 * (n + 4) * kUnit * (total_abs + L::total(lane_abs))) +
                                 2 * (screened + L::total(lane_screened));
            if (!std::isfinite(bound) || !(sum - bound > 0)) return SideValue{0.0, false, kInf};
            const double v = std::sqrt(sum / 2.0);
            const double high = std::sqrt((sum + bound) / 2.0), low = std::sqrt((sum - bound) / 2.0);
            const double err = (high - low) * (1 + 16 * kUnit) + 8 * kUnit * v;
            return SideValue{v, false, err};
        }
    };

    template <class V = DoubleLanes, class Side>
    SideValue jensen_shannon_bound(const Side& s) const {
        const JsTotals totals = js_totals(s);
        if (totals.decided) return totals.value;
        JsSums<V> sums(s, totals);
        s.template each_lanes<V>(*logs, [&](const auto& cx, const auto& cy, const auto& log_cx, const auto& log_cy,
                                auto screened) {
            sums.add(cx, cy, cx / sums.tx, cy / sums.ty, log_cx, log_cy, screened);
        });
        return sums.value();
    }
};

// Scores the sides of a candidate into out[k] (and, with `also`, also_out[k]): both measures score
// every side in one pass each.
struct SideScoring {
    const BinnedScorer& s;
    const BinnedScorer* also;
    std::vector<SidePair>& out;
    std::vector<SidePair>* also_out;

    template <class V = DoubleLanes, class Side>
    void one(const Side& side, SideValue& mine, SideValue* other) const {
        if (other == nullptr)
            mine = s.score<V>(side);
        else if (s.op.measure == DriftKind::kPsi)
            s.score_both<V>(side, mine, *other);
        else
            s.score_both<V>(side, *other, mine);
    }

    // A dense side in AVX2's lanes where the processor has them.
    void one(const SideCounts& side, SideValue& mine, SideValue* other) const;

    template <class Left>
    void pair(std::size_t k, const Left& left, const SideCounts* right) const {
        one(left, out[k].left, also != nullptr ? &(*also_out)[k].left : nullptr);
        if (right != nullptr)
            one(*right, out[k].right, also != nullptr ? &(*also_out)[k].right : nullptr);
    }

    void count(const NodeParts& np) const {
        side_counts(np, out);
        if (also != nullptr) side_counts(np, *also_out);
    }
};

#if defined(__x86_64__) && defined(__GNUC__)
// Made for AVX2 with every call inlined, so that its vectors of four are AVX2's registers.
__attribute__((target("avx2"), flatten)) void one_in_wide_lanes(const SideScoring& scoring, const SideCounts& side,
                                                              SideValue& mine, SideValue* other) {
    scoring.one<WideDoubleLanes>(side, mine, other);
}
#endif

void SideScoring::one(const SideCounts& side, SideValue& mine, SideValue* other) const {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) {
        one_in_wide_lanes(*this, side, mine, other);
        return;
    }
#endif
    one<DoubleLanes>(side, mine, other);
}

// The node's counts per bin from its parts' bins that hold rows, into w.right_x and w.right_y; its
// sizes returned.
std::pair<std::int64_t, std::int64_t> node_totals(std::size_t parts, std::size_t bins, BinnedWork& w) {
    w.right_x.assign(bins, 0);
    w.right_y.assign(bins, 0);
    for (const BinEntry& e : w.entries) {
        w.right_x[e.bin] += e.x;
        w.right_y[e.bin] += e.y;
    }
    std::int64_t size_x = 0, size_y = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        size_x += w.size_x[p];
        size_y += w.size_y[p];
    }
    return {size_x, size_y};
}

// The side scores of a continuous column's candidates from its parts' bins that hold rows
// (w.entries, see BinnedWork), as mergeable_sides makes them: candidate k's left side merges the
// parts up to k, its right side is the node's counts less the left side's (exact in integers).
void continuous_sides(const SideScoring& score, const NodeParts& np, std::size_t bins,
                      std::int64_t floor, BinnedWork& w) {
    score.count(np);
    const auto [total_size_x, total_size_y] = node_totals(np.with_rest(), bins, w);
    w.total_x.swap(w.right_x);
    w.total_y.swap(w.right_y);
    w.left_x.assign(bins, 0);
    w.left_y.assign(bins, 0);
    w.right_x.resize(bins);
    w.right_y.resize(bins);
    std::int64_t left_size_x = 0, left_size_y = 0;
    for (std::size_t k = 0; k < score.out.size(); ++k) {
        for (std::size_t e = w.entry_begin[k]; e < w.entry_begin[k + 1]; ++e) {
            w.left_x[w.entries[e].bin] += w.entries[e].x;
            w.left_y[w.entries[e].bin] += w.entries[e].y;
        }
        left_size_x += w.size_x[k];
        left_size_y += w.size_y[k];
        const SidePair& pair = score.out[k];
        if (pair.n_left < floor || pair.n_right < floor) continue;
        for (std::size_t b = 0; b < bins; ++b) {
            w.right_x[b] = w.total_x[b] - w.left_x[b];
            w.right_y[b] = w.total_y[b] - w.left_y[b];
        }
        const SideCounts left{w.left_x.data(), w.left_y.data(), bins, left_size_x, left_size_y};
        const SideCounts right{w.right_x.data(), w.right_y.data(), bins, total_size_x - left_size_x,
                               total_size_y - left_size_y};
        score.pair(k, left, &right);
    }
}

// The side scores of a categorical column's candidates from its parts' bins that hold rows
// (w.entries, see BinnedWork), as mergeable_sides makes them: candidate p's left side is part p,
// its right side the node's counts less the part's (exact in integers), made by changing the
// node's counts at the part's bins only. With `parts_only` every part's own score is the left one
// and no right side is scored.
void categorical_sides(const SideScoring& score, const NodeParts& np, std::size_t bins,
                       std::int64_t floor, bool parts_only, BinnedWork& w) {
    score.count(np);
    const auto part = [&](std::size_t p) {
        return SparseSide{w.entries.data() + w.entry_begin[p], w.entry_begin[p + 1] - w.entry_begin[p],
                          bins, w.size_x[p], w.size_y[p]};
    };
    if (parts_only) {
        for (std::size_t k = 0; k < score.out.size(); ++k) score.pair(k, part(k), nullptr);
        return;
    }
    const auto [total_size_x, total_size_y] = node_totals(np.with_rest(), bins, w);
    for (std::size_t k = 0; k < score.out.size(); ++k) {
        const SidePair& pair = score.out[k];
        if (pair.n_left < floor || pair.n_right < floor) continue;
        const SparseSide left = part(k);
        const auto change = [&](std::int64_t sign) {
            for (std::size_t e = 0; e < left.n_entries; ++e) {
                w.right_x[left.entries[e].bin] -= sign * left.entries[e].x;
                w.right_y[left.entries[e].bin] -= sign * left.entries[e].y;
            }
        };
        change(1);
        const SideCounts right{w.right_x.data(), w.right_y.data(), bins, total_size_x - left.size_x,
                               total_size_y - left.size_y};
        score.pair(k, left, &right);
        change(-1);
    }
}

// The bins that hold rows of every part from the parts' counts per place: part p's of sample s
// at row(s, p), `width` = bins + 2 places (see continuous_sides); into w.entries, w.entry_begin,
// w.size_x and w.size_y.
template <class Row>
void entries_from_tables(std::size_t parts, std::size_t width, Row&& row, BinnedWork& w) {
    w.entries.clear();
    w.entry_begin.assign(parts + 1, 0);
    w.size_x.assign(parts, 0);
    w.size_y.assign(parts, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        const auto* x = row(0, p);
        const auto* y = row(1, p);
        std::int64_t size_x = std::int64_t{x[0]} + x[1], size_y = std::int64_t{y[0]} + y[1];
        for (std::size_t j = 2; j < width; ++j) {
            if (x[j] == 0 && y[j] == 0) continue;
            w.entries.push_back(BinEntry{static_cast<std::uint32_t>(j - 2),
                                         static_cast<std::int32_t>(x[j]), static_cast<std::int32_t>(y[j])});
            size_x += x[j];
            size_y += y[j];
        }
        w.size_x[p] = size_x;
        w.size_y[p] = size_y;
        w.entry_begin[p + 1] = w.entries.size();
    }
}

// A sample's places grouped by part (part p's in grouped[begin[p] .. begin[p + 1])), ascending
// within a part; part_of(i) is the part of the sample's i-th row (-1: none).
template <class PartOf>
void group_places(const std::vector<std::uint32_t>& places, PartOf&& part_of, std::size_t parts,
                  std::vector<std::size_t>& begin, WorkerVector<std::uint32_t>& grouped,
                  std::vector<std::size_t>& cursor) {
    begin.assign(parts + 1, 0);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::int32_t p = part_of(i);
        if (p >= 0) ++begin[static_cast<std::size_t>(p) + 1];
    }
    for (std::size_t p = 0; p < parts; ++p) begin[p + 1] += begin[p];
    grouped.resize(begin[parts]);
    cursor.assign(begin.begin(), begin.end() - 1);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::int32_t p = part_of(i);
        if (p >= 0) grouped[cursor[static_cast<std::size_t>(p)]++] = places[i];
    }
    for (std::size_t p = 0; p < parts; ++p)
        std::sort(grouped.begin() + static_cast<std::ptrdiff_t>(begin[p]),
                  grouped.begin() + static_cast<std::ptrdiff_t>(begin[p + 1]));
}

// The part of a sample's i-th row of a node: x_part or y_part, or through its rank.
struct RowPart {
    const NodeParts& np;
    bool y;
    std::int32_t operator()(std::size_t i) const {
        if (!np.by_rank) return y ? np.y_part[i] : np.x_part[i];
        const std::uint16_t r = y ? np.rank_y[i] : np.rank_x[i];
        return np.rank_bucket[r == kNoRank ? np.n_ranks : r];
    }
};

// The bins that hold rows of every part from the rows' parts and places: the same counts as
// entries_from_tables reads from the tallied rows, without a table of parts by places (of a size
// of parts times bins, which may outgrow the node's rows).
void entries_from_rows(const NodeParts& np, const std::vector<std::uint32_t>& places_x,
                       const std::vector<std::uint32_t>& places_y, BinnedWork& w) {
    const std::size_t parts = np.with_rest();
    group_places(places_x, RowPart{np, false}, parts, w.begin_x, w.grouped_x, w.cursor);
    group_places(places_y, RowPart{np, true}, parts, w.begin_y, w.grouped_y, w.cursor);
    w.entries.clear();
    w.entry_begin.assign(parts + 1, 0);
    w.size_x.assign(parts, 0);
    w.size_y.assign(parts, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        std::size_t i = w.begin_x[p], j = w.begin_y[p];
        const std::size_t end_x = w.begin_x[p + 1], end_y = w.begin_y[p + 1];
        w.size_x[p] = static_cast<std::int64_t>(end_x - i);
        w.size_y[p] = static_cast<std::int64_t>(end_y - j);
        while (i < end_x && w.grouped_x[i] < 2) ++i;  // in no bin
        while (j < end_y && w.grouped_y[j] < 2) ++j;
        while (i < end_x || j < end_y) {
            const std::uint32_t place = std::min(i < end_x ? w.grouped_x[i] : UINT32_MAX,
                                                 j < end_y ? w.grouped_y[j] : UINT32_MAX);
            std::int32_t x = 0, y = 0;
            for (; i < end_x && w.grouped_x[i] == place; ++i) ++x;
            for (; j < end_y && w.grouped_y[j] == place; ++j) ++y;
            w.entries.push_back(BinEntry{place - 2, x, y});
        }
        w.entry_begin[p + 1] = w.entries.size();
    }
}

// ---------------------------------------------------------------- node counts

// A node's counts of a column pay while their cells are at most kCountsKept times the node's
// rows: merging them into parts costs a small part of tallying a row per cell. They are made
// where their cells are at most kCountsMade times the node's rows (at most eight bytes a row per
// column, what the column's own values take).
constexpr std::size_t kCountsKept = 8;
constexpr std::size_t kCountsMade = 2;

// The index of a row in a column's counts: its rank (continuous; -1 without value), its code or
// the missing code's index (categorical).
struct IndexOf {
    const std::uint16_t* ranks = nullptr;
    const std::int32_t* codes = nullptr;
    std::int32_t n_codes = 0;
    std::int32_t operator()(std::size_t row) const {
        if (ranks != nullptr) return ranks[row] == kNoRank ? -1 : static_cast<std::int32_t>(ranks[row]);
        return codes[row] < 0 ? n_codes : codes[row];
    }
};

IndexOf index_of(const Column& col, bool y) {
    IndexOf index;
    if (col.kind == ColumnKind::kContinuous)
        index.ranks = y ? col.ranks->y.data() : col.ranks->x.data();
    else
        index.codes = y ? col.codes_y.data : col.codes_x.data;
    index.n_codes = col.n_codes;
    return index;
}

// The indices of a column's counts: its ranks, or its codes and the missing code; 0 when the
// column keeps none.
std::size_t count_indices(const Column& col) {
    if (col.kind == ColumnKind::kContinuous) return col.ranks ? col.ranks->values.size() : 0;
    if (col.kind == ColumnKind::kCategorical) return static_cast<std::size_t>(col.n_codes) + 1;
    return 0;
}

// The places of the rows in the scored column's bins (missing, outside the bins, then the bins),
// in row order; read in blocks on the threads of the calling thread's team.
std::vector<std::uint32_t> places_of(Span<std::int32_t> bins, Span<std::int64_t> rows) {
    std::vector<std::uint32_t> places(rows.size);
    each_row_block(Team::current(), rows.size, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            places[i] = static_cast<std::uint32_t>(bins[static_cast<std::size_t>(rows[i])] + 2);
    });
    return places;
}

// Counts the rows of a sample (their places in row order); then the rows per index.
template <class Cell>
void tally_rows(Span<std::int64_t> rows, const std::vector<std::uint32_t>& places,
                const IndexOf& index, std::size_t width, std::vector<Cell>& cells,
                std::vector<std::int64_t>& per_index) {
    Cell* counts = cells.data();
    if (index.ranks != nullptr) {
        const std::uint16_t* ranks = index.ranks;
        for (std::size_t i = 0; i < rows.size; ++i) {
            const std::uint16_t r = ranks[rows[i]];
            if (r != kNoRank) ++counts[static_cast<std::size_t>(r) * width + places[i]];
        }
    } else {
        for (std::size_t i = 0; i < rows.size; ++i)
            ++counts[static_cast<std::size_t>(index(static_cast<std::size_t>(rows[i]))) * width +
                     places[i]];
    }
    const std::size_t n_index = per_index.size();
    for (std::size_t k = 0; k < n_index; ++k) {
        std::int64_t sum = 0;
        for (std::size_t p = 0; p < width; ++p) sum += counts[k * width + p];
        per_index[k] = sum;
    }
}

// Takes rows of a sample (their places in row order) out of its counts. The cells of the rows
// are scattered over counts that the search has left cold: each is fetched ahead of its turn.
// The rows go in blocks, so that a worker's buffers do not grow with the rows.
template <class Cell>
void take_out(Span<std::int64_t> rows, const std::vector<std::uint32_t>& places,
              const IndexOf& index, std::size_t width, std::vector<Cell>& cells,
              std::vector<std::int64_t>& per_index) {
    constexpr std::size_t kAhead = 16, kBlock = 4096;
    std::array<std::size_t, kBlock> at;
    Cell* counts = cells.data();
    for (std::size_t begin = 0; begin < rows.size; begin += kBlock) {
        const std::size_t end = std::min(rows.size, begin + kBlock);
        std::size_t n = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const std::int32_t k = index(static_cast<std::size_t>(rows[i]));
            if (k < 0) continue;
            --per_index[static_cast<std::size_t>(k)];
            at[n++] = static_cast<std::size_t>(k) * width + places[i];
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) __builtin_prefetch(counts + at[i + kAhead], 1);
            --counts[at[i]];
        }
    }
}

// The binned search of a node, which scores a column from the node's counts when it keeps them.
class BinnedNodeScorer final : public NodeScorer {
public:
    BinnedNodeScorer(const Engine& engine, const BinnedScorer& s, const BinnedScorer* also,
                     const NodeSearch& node)
        : engine_(engine), s_(s), also_(also), counts_(node.counts), n_node_x_(node.rows_x.size),
          bins_x_(places_of(s.op.bins_x, node.rows_x)), bins_y_(places_of(s.op.bins_y, node.rows_y)) {}

    // A row's part is read through its rank (see part_tables).
    bool parts_by_rank() const override { return true; }
    bool scores_also() const override { return also_ != nullptr; }

    void sides(const NodeParts& np, Span<std::int64_t>, Span<std::int64_t>, std::int64_t floor,
               bool parts_only, std::vector<SidePair>& out, std::vector<SidePair>* also_out,
               Scratch& scratch) const override {
        BinnedWork& w = binned_of(scratch);
        const std::size_t parts = np.with_rest(), width = static_cast<std::size_t>(s_.op.n_bins) + 2;
        if (parts * width <= bins_x_.size() + bins_y_.size()) {
            // A table of parts by places no larger than the node's rows: the rows tallied in it,
            // in blocks on the team's threads.
            const auto tally = [&](const std::vector<std::uint32_t>& places, RowPart part_of,
                                   WorkerVector<std::int32_t>& table) {
                table.assign(parts * width, 0);
                // No more cells than the node's rows (fewer than 2^31 - 1): places and counts fit.
                tally_part_cells(
                    team_of(scratch), places.size(), parts, width, part_of,
                    [&](std::size_t i) { return static_cast<std::int32_t>(places[i]); },
                    [&](std::size_t p, std::size_t c, std::int64_t count) {
                        table[p * width + c] += static_cast<std::int32_t>(count);
                    });
            };
            tally(bins_x_, RowPart{np, false}, w.table_x);
            tally(bins_y_, RowPart{np, true}, w.table_y);
            entries_from_tables(parts, width, [&](int sample, std::size_t p) {
                return (sample == 0 ? w.table_x : w.table_y).data() + p * width;
            }, w);
        } else {
            entries_from_rows(np, bins_x_, bins_y_, w);
        }
        scored_sides(np, floor, parts_only, out, also_out, w);
    }

    // The parts from the counts per index, their counts by merging those of their indices (read
    // in place where a part is one index): the same integers as tallying the rows.
    ColumnOutcome from_counts(std::size_t c, Scratch& scratch, std::vector<double>& thresholds) const override {
        if (counts_ == nullptr || !counts_->columns[c]) return ColumnOutcome::kFromRows;
        const IndexCounts& t = *counts_->columns[c];
        const ColumnOutcome outcome = engine_.parts_from_counts(c, t.rows_x.data(), t.rows_y.data(),
                                                                n_node_x_, scratch, thresholds);
        if (outcome != ColumnOutcome::kScored) return outcome;
        ColumnWork& work = work_of(scratch);
        BinnedWork& w = binned_of(scratch);
        const NodeParts& np = work.parts;
        const std::size_t parts = np.with_rest(), width = static_cast<std::size_t>(s_.op.n_bins) + 2;
        with_cells(t, [&](const auto& cells_x, const auto& cells_y) {
            if (!np.continuous) {
                // A categorical column's part is one code (the rest: the missing code).
                w.cursor.assign(parts, t.n_index);
                for (std::size_t k = 0; k < t.n_index; ++k)
                    if (work.index_part[k] >= 0) w.cursor[static_cast<std::size_t>(work.index_part[k])] = k;
                entries_from_tables(parts, width, [&](int sample, std::size_t p) {
                    const std::size_t k = w.cursor[p];
                    assert(k < t.n_index);
                    return (sample == 0 ? cells_x : cells_y).data() + k * width;
                }, w);
                return;
            }
            w.table_x.assign(parts * width, 0);
            w.table_y.assign(parts * width, 0);
            for (std::size_t k = 0; k < t.n_index; ++k) {
                const std::int32_t p = work.index_part[k];
                if (p < 0) continue;
                std::int32_t* into_x = w.table_x.data() + static_cast<std::size_t>(p) * width;
                std::int32_t* into_y = w.table_y.data() + static_cast<std::size_t>(p) * width;
                const auto* from_x = cells_x.data() + k * width;
                const auto* from_y = cells_y.data() + k * width;
                for (std::size_t j = 0; j < width; ++j) into_x[j] += from_x[j];
                for (std::size_t j = 0; j < width; ++j) into_y[j] += from_y[j];
            }
            entries_from_tables(parts, width, [&](int sample, std::size_t p) {
                return (sample == 0 ? w.table_x : w.table_y).data() + p * width;
            }, w);
        });
        scored_sides(np, engine_.side_floor(), engine_.multiway(np), work.sides, &work.also_sides, w);
        return ColumnOutcome::kScored;
    }

private:
    void scored_sides(const NodeParts& np, std::int64_t floor, bool parts_only, std::vector<SidePair>& out,
                      std::vector<SidePair>* also_out, BinnedWork& w) const {
        const SideScoring score{s_, also_, out, also_out};
        const auto bins = static_cast<std::size_t>(s_.op.n_bins);
        if (np.continuous)
            continuous_sides(score, np, bins, floor, w);
        else
            categorical_sides(score, np, bins, floor, parts_only, w);
    }

    const Engine& engine_;
    const BinnedScorer& s_;
    const BinnedScorer* also_;
    const NodeCounts* counts_;
    std::size_t n_node_x_;
    const std::vector<std::uint32_t> bins_x_, bins_y_;  // the node's places, in row order
};

}  // namespace

void check_operands(const BinnedOperands& op, std::size_t n_x, std::size_t n_y, const Policy&) {
    if (op.n_bins < 0) throw std::invalid_argument("'n_bins' is negative");
    check_sample_codes(op.bins_x, op.bins_y, n_x, n_y, op.n_bins, -2, "bins");
}

BestSplit find_split(const Engine& engine, const BinnedOperands& op, const NodeSearch& node) {
    const BinnedScorer s{op};
    if (node.other_measure == nullptr)
        return engine.search(BinnedNodeScorer(engine, s, nullptr, node), s.exact(), node);
    BinnedOperands other_op = op;
    other_op.measure = op.measure == DriftKind::kPsi ? DriftKind::kJensenShannon : DriftKind::kPsi;
    const BinnedScorer other{other_op};
    return engine.search(BinnedNodeScorer(engine, s, &other, node), s.exact(), node, other.exact());
}

std::uint64_t row_print(Span<std::int64_t> rows) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < rows.size; ++i) {
        // splitmix64's finaliser: every bit of the row moves every bit of its hash.
        std::uint64_t z = static_cast<std::uint64_t>(rows[i]) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        sum += z ^ (z >> 31);
    }
    return sum;
}

std::unique_ptr<NodeCounts> binned_counts(const Engine& engine, const BinnedOperands& op,
                                          Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                                          std::size_t threads) {
    if (engine.policy.family != Family::kFrame) return nullptr;
    const std::size_t width = static_cast<std::size_t>(op.n_bins) + 2;
    const std::size_t rows = rows_x.size + rows_y.size;
    std::vector<std::size_t> kept;
    for (const std::size_t c : engine.eligible()) {
        const std::size_t n_index = count_indices(engine.set->columns[c]);
        if (n_index > 0 && 2 * n_index * width <= kCountsMade * rows) kept.push_back(c);
    }
    if (kept.empty()) return nullptr;
    auto counts = std::make_unique<NodeCounts>();
    counts->set = engine.set;
    counts->bins_x = op.bins_x.data;
    counts->bins_y = op.bins_y.data;
    counts->n_bins = op.n_bins;
    counts->n_x = rows_x.size;
    counts->n_y = rows_y.size;
    counts->print_x = row_print(rows_x);
    counts->print_y = row_print(rows_y);
    counts->columns.resize(engine.set->columns.size());
    const std::vector<std::uint32_t> places_x = places_of(op.bins_x, rows_x);
    const std::vector<std::uint32_t> places_y = places_of(op.bins_y, rows_y);
    CountBuffers& buffers = *engine.set->buffers;
    for_each_dynamic_worker(kept.size(), Engine::workers(rows, kept.size(), threads),
                            [&](std::size_t k, std::size_t) {
        const Column& col = engine.set->columns[kept[k]];
        auto t = std::make_unique<IndexCounts>();
        t->n_index = count_indices(col);
        t->narrow = col.kind == ColumnKind::kContinuous && col.ranks->most_rows <= 0xFFFF;
        t->rows_x.assign(t->n_index, 0);
        t->rows_y.assign(t->n_index, 0);
        const auto tally = [&](auto& cells_x, auto& cells_y) {
            using Cell = typename std::decay_t<decltype(cells_x)>::value_type;
            cells_x = buffers.take<Cell>(width * t->n_index);
            cells_y = buffers.take<Cell>(width * t->n_index);
            tally_rows(rows_x, places_x, index_of(col, false), width, cells_x, t->rows_x);
            tally_rows(rows_y, places_y, index_of(col, true), width, cells_y, t->rows_y);
        };
        with_cells(*t, tally);
        counts->columns[kept[k]] = std::move(t);
    });
    return counts;
}

namespace {

// Hands the cells of a column's counts back to the buffers they were taken from.
void give_cells(CountBuffers& buffers, IndexCounts& t) {
    with_cells(t, [&](auto& cells_x, auto& cells_y) {
        buffers.give(std::move(cells_x));
        buffers.give(std::move(cells_y));
    });
}

// The rows of `rows` that are not in `kept` (both ascending); throws when `kept` holds a row
// that `rows` does not.
std::vector<std::int64_t> rows_left_out(Span<std::int64_t> rows, Span<std::int64_t> kept,
                                        const char* name) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size - std::min(rows.size, kept.size));
    std::size_t j = 0;
    for (std::size_t i = 0; i < rows.size; ++i) {
        if (j < kept.size && kept[j] == rows[i])
            ++j;
        else
            out.push_back(rows[i]);
    }
    if (j != kept.size)
        throw std::invalid_argument(std::string("'") + name + "' holds the row " +
                                    std::to_string(kept[j]) + ", which the node does not");
    return out;
}

}  // namespace

void binned_child_counts(NodeCounts& counts, Span<std::int64_t> rows_x, Span<std::int64_t> rows_y,
                         Span<std::int64_t> child_x, Span<std::int64_t> child_y, std::size_t threads) {
    const std::vector<std::int64_t> out_x = rows_left_out(rows_x, child_x, "child_x");
    const std::vector<std::int64_t> out_y = rows_left_out(rows_y, child_y, "child_y");
    const Span<std::int64_t> gone_x{out_x.data(), out_x.size()}, gone_y{out_y.data(), out_y.size()};
    const std::vector<std::uint32_t> places_x = places_of({counts.bins_x, counts.set->n_x}, gone_x);
    const std::vector<std::uint32_t> places_y = places_of({counts.bins_y, counts.set->n_y}, gone_y);
    const std::size_t width = static_cast<std::size_t>(counts.n_bins) + 2;
    const std::size_t rows = child_x.size + child_y.size;
    CountBuffers& buffers = *counts.set->buffers;
    std::vector<std::size_t> kept;
    for (std::size_t c = 0; c < counts.columns.size(); ++c) {
        std::unique_ptr<IndexCounts>& t = counts.columns[c];
        if (!t) continue;
        if (t->cells() <= kCountsKept * rows) {
            kept.push_back(c);
            continue;
        }
        // The child's rows are tallied faster than these counts are merged.
        give_cells(buffers, *t);
        t.reset();
    }
    for_each_dynamic_worker(kept.size(), Engine::workers(gone_x.size + gone_y.size, kept.size(), threads),
                            [&](std::size_t k, std::size_t) {
        const Column& col = counts.set->columns[kept[k]];
        IndexCounts& t = *counts.columns[kept[k]];
        with_cells(t, [&](auto& cells_x, auto& cells_y) {
            take_out(gone_x, places_x, index_of(col, false), width, cells_x, t.rows_x);
            take_out(gone_y, places_y, index_of(col, true), width, cells_y, t.rows_y);
        });
    });
    counts.n_x = child_x.size;
    counts.n_y = child_y.size;
    counts.print_x = row_print(child_x);
    counts.print_y = row_print(child_y);
}

std::unique_ptr<NodeCounts> copy_counts(const NodeCounts& from) {
    auto counts = std::make_unique<NodeCounts>();
    counts->set = from.set;
    counts->bins_x = from.bins_x;
    counts->bins_y = from.bins_y;
    counts->n_bins = from.n_bins;
    counts->n_x = from.n_x;
    counts->n_y = from.n_y;
    counts->print_x = from.print_x;
    counts->print_y = from.print_y;
    counts->columns.resize(from.columns.size());
    CountBuffers& buffers = *from.set->buffers;
    for (std::size_t c = 0; c < from.columns.size(); ++c) {
        if (!from.columns[c]) continue;
        const IndexCounts& t = *from.columns[c];
        auto copy = std::make_unique<IndexCounts>();
        copy->n_index = t.n_index;
        copy->narrow = t.narrow;
        const auto copied = [&](const auto& from) {
            using Cell = typename std::decay_t<decltype(from)>::value_type;
            std::vector<Cell> cells = buffers.take<Cell>(from.size());
            std::copy(from.begin(), from.end(), cells.begin());
            return cells;
        };
        if (t.narrow) {
            copy->x16 = copied(t.x16);
            copy->y16 = copied(t.y16);
        } else {
            copy->x = copied(t.x);
            copy->y = copied(t.y);
        }
        copy->rows_x = t.rows_x;
        copy->rows_y = t.rows_y;
        counts->columns[c] = std::move(copy);
    }
    return counts;
}

NodeCounts::~NodeCounts() {
    if (!set) return;
    for (std::unique_ptr<IndexCounts>& t : columns)
        if (t) give_cells(*set->buffers, *t);
}

template <>
std::vector<std::vector<std::int32_t>>& CountBuffers::kept_buffers<std::int32_t>() {
    return wide_;
}

template <>
std::vector<std::vector<std::uint16_t>>& CountBuffers::kept_buffers<std::uint16_t>() {
    return narrow_;
}

template <class T>
std::vector<T> CountBuffers::take(std::size_t n) {
    std::vector<T> buffer;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::vector<T>>& free = kept_buffers<T>();
        // The smallest buffer that holds n.
        std::size_t best = free.size();
        for (std::size_t i = 0; i < free.size(); ++i)
            if (free[i].capacity() >= n &&
                (best == free.size() || free[i].capacity() < free[best].capacity()))
                best = i;
        if (best < free.size()) {
            buffer = std::move(free[best]);
            free[best] = std::move(free.back());
            free.pop_back();
        }
    }
    buffer.assign(n, 0);
    return buffer;
}

template <class T>
void CountBuffers::give(std::vector<T>&& buffer) {
    if (buffer.capacity() == 0) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<T>>& free = kept_buffers<T>();
    if (free.size() < kept_) {
        free.push_back(std::move(buffer));
        return;
    }
    // Kept full: the smallest buffer goes.
    auto smallest = std::min_element(free.begin(), free.end(), [](const auto& a, const auto& b) {
        return a.capacity() < b.capacity();
    });
    if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

template std::vector<std::int32_t> CountBuffers::take<std::int32_t>(std::size_t);
template std::vector<std::uint16_t> CountBuffers::take<std::uint16_t>(std::size_t);
template void CountBuffers::give<std::int32_t>(std::vector<std::int32_t>&&);
template void CountBuffers::give<std::uint16_t>(std::vector<std::uint16_t>&&);

SideBins side_bins(const BinnedOperands& op, const std::int64_t* const counts[2],
                   const std::int32_t* const first[2]) {
    const auto bins = static_cast<std::size_t>(op.n_bins);
    const BinnedScorer scorer{op};
    BinnedScorer::Stat stat;
    scorer.init(stat);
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

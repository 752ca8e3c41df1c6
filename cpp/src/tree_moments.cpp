// The split scorer of Pearson's r between two columns (the library's pearsons and
// pointbiserial), of all a side's rows or the difference between two groups.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "tree_engine.hpp"

namespace vaxo::tree::detail {
namespace {

// Sums of one group's rows: plain running sums over at most kMomentRun rows,
// flushed into compensated sums, so each plain sum is off by at most
// kMomentRun units of the sum of its terms' magnitudes.
constexpr std::int64_t kMomentRun = 256;

struct MomentGroup {
    std::int64_t rows = 0, nan = 0, run = 0;
    double pa = 0, pb = 0, paa = 0, pbb = 0, pab = 0;  // the current run
    CompensatedSum sa, sb, saa, sbb, sab;
    double abs_a = 0.0, abs_b = 0.0;
    double min_a = kInf, max_a = -kInf, min_b = kInf, max_b = -kInf;

    void flush() {
        sa.add(pa);
        sb.add(pb);
        saa.add(paa);
        sbb.add(pbb);
        sab.add(pab);
        pa = pb = paa = pbb = pab = 0;
        run = 0;
    }
};

struct MomentScorer {
    struct Stat {
        std::array<MomentGroup, 2> g;
    };
    struct Context {
        double ca = 0.0, cb = 0.0;  // centres: the node's means
    };
    static constexpr bool kMergeable = true;

    MomentOperands op;

    Context context(Span<std::int64_t> rows, Span<std::int64_t>) const {
        CompensatedSum sa, sb;
        std::size_t n = 0;
        for (std::size_t i = 0; i < rows.size; ++i) {
            const auto r = static_cast<std::size_t>(rows[i]);
            const double a = op.a[r], b = op.b[r];
            if (std::isfinite(a) && std::isfinite(b)) {
                sa.add(a);
                sb.add(b);
                ++n;
            }
        }
        Context ctx;
        if (n > 0) {
            ctx.ca = sa.value() / static_cast<double>(n);
            ctx.cb = sb.value() / static_cast<double>(n);
        }
        return ctx;
    }
    void init(const Context&, Stat& s) const { s = Stat{}; }
    void add_x(const Context& ctx, Stat& s, std::int32_t row) const {
        const auto r = static_cast<std::size_t>(row);
        const double a = op.a[r], b = op.b[r];
        for (std::size_t g = 0; g < group_count(op.groups); ++g) {
            if (!in_group(op.groups, row, g)) continue;
            MomentGroup& m = s.g[g];
            ++m.rows;
            if (std::isnan(a) || std::isnan(b)) {
                ++m.nan;
                continue;
            }
            m.min_a = std::min(m.min_a, a);
            m.max_a = std::max(m.max_a, a);
            m.min_b = std::min(m.min_b, b);
            m.max_b = std::max(m.max_b, b);
            const double da = a - ctx.ca, db = b - ctx.cb;
            m.pa += da;
            m.pb += db;
            m.paa += da * da;
            m.pbb += db * db;
            m.pab += da * db;
            m.abs_a += std::fabs(a);
            m.abs_b += std::fabs(b);
            if (++m.run == kMomentRun) m.flush();
        }
    }
    void add_y(const Context&, Stat&, std::int32_t) const {}
    void merge(const Context&, Stat& into, const Stat& from) const {
        for (std::size_t g = 0; g < 2; ++g) {
            MomentGroup& m = into.g[g];
            MomentGroup o = from.g[g];
            m.flush();
            o.flush();
            m.rows += o.rows;
            m.nan += o.nan;
            m.sa.merge(o.sa);
            m.sb.merge(o.sb);
            m.saa.merge(o.saa);
            m.sbb.merge(o.sbb);
            m.sab.merge(o.sab);
            m.abs_a += o.abs_a;
            m.abs_b += o.abs_b;
            m.min_a = std::min(m.min_a, o.min_a);
            m.max_a = std::max(m.max_a, o.max_a);
            m.min_b = std::min(m.min_b, o.min_b);
            m.max_b = std::max(m.max_b, o.max_b);
        }
    }

    // r of one group with a bound on its distance from the library's pearson
    // (block-wise pairwise means and sums of centred products): the error of
    // its means (at most g units of the sum of |values|) shifts the centred
    // sums by n d^2, and its sums are off by g units relative; this engine's
    // own centred sums are off by a few units relative to the uncentred ones.
    static SideValue pearson(MomentGroup m, const Context& ctx) {
        if (m.rows < 2 || m.nan > 0 || !(m.min_a != m.max_a) || !(m.min_b != m.max_b))
            return SideValue{kNaN, false, 0.0};
        m.flush();
        const double n = static_cast<double>(m.rows);
        const double sa = m.sa.value(), sb = m.sb.value();
        const double saa = m.saa.value(), sbb = m.sbb.value(), sab = m.sab.value();
        const double cxx = saa - sa * sa / n;
        const double cyy = sbb - sb * sb / n;
        const double cxy = sab - sa * sb / n;
        if (!(cxx > 0) || !(cyy > 0)) return SideValue{0.0, false, kInf};
        const double sq = std::sqrt(cxx) * std::sqrt(cyy);
        const double r = std::clamp(cxy / sq, -1.0, 1.0);
        const double g = (std::log2(n) + 40.0 + n / 65536.0) * kUnit;
        const double mean_a = std::fabs(ctx.ca + sa / n), mean_b = std::fabs(ctx.cb + sb / n);
        const double da = g * m.abs_a / n + 4 * kUnit * mean_a;
        const double db = g * m.abs_b / n + 4 * kUnit * mean_b;
        // This engine's runs: each plain sum off by kMomentRun units of its
        // terms' magnitudes, which for the centred sums are at most saa, sbb and
        // sqrt(saa sbb) (and the cross terms of sa^2 / n at most as much again).
        const double run = 4 * static_cast<double>(kMomentRun + 8) * kUnit;
        const double e_xx = g + 8 * kUnit + n * da * da / cxx + run * saa / cxx;
        const double e_yy = g + 8 * kUnit + n * db * db / cyy + run * sbb / cyy;
        const double e_xy =
            g + 8 * kUnit + n * da * db / sq + run * std::sqrt(saa) * std::sqrt(sbb) / sq;
        double err = 2 * (e_xy + std::fabs(r) * (e_xx + e_yy) + 32 * kUnit);
        if (!std::isfinite(err)) err = kInf;
        return SideValue{r, false, err};
    }

    SideValue score(const Context& ctx, const Stat& s) const {
        const std::size_t groups = group_count(op.groups);
        std::array<SideValue, 2> r{pearson(s.g[0], ctx), pearson(s.g[1], ctx)};
        for (std::size_t g = 0; g < groups; ++g)
            if (std::isnan(r[g].v)) return SideValue{kNaN, false, 0.0};
        return group_score(r.data(), groups);
    }
};

}  // namespace

void check_operands(const MomentOperands& op, std::size_t n_x, std::size_t, const Policy&) {
    check_length(op.a, n_x, "a");
    check_length(op.b, n_x, "b");
    if (!op.groups.empty()) check_length(op.groups, n_x, "groups");
}

BestSplit find_split(const Engine& engine, const MomentOperands& op, const NodeSearch& node) {
    const MomentScorer scorer{op};
    return engine.search(MergeableScorer<MomentScorer>(scorer, node.rows_x, node.rows_y), false, node);
}

}  // namespace vaxo::tree::detail

// P-values of the two-sided Kolmogorov-Smirnov test, as SciPy computes them.
//
// Each function transcribes one SciPy routine (named in its comment) with
// the same operations in the same order: where SciPy works in NumPy scalars
// or Python floats, every operation is one IEEE double operation here too,
// and the library functions (exp, log, pow, log1p) are the C library's, as
// NumPy's and SciPy's are. Constants that SciPy computes at import are
// written out bit for bit.
#include "vaxo/ks.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "vaxo/binning.hpp"
#include "vaxo/parallel.hpp"

namespace vaxo {
namespace {

// The double-double helpers run some fifty times for each term of the Smirnov series: calls to
// them cost more than their work.
#define VAXO_HOT [[gnu::always_inline]] inline

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 0x1.921fb54442d18p+1;
// scipy.stats._ksstats: np.pi ** 2, ** 4, ** 6, np.sqrt(2 * np.pi),
// np.log(2 * np.pi), np.sqrt(3).
constexpr double kPiSquared = 0x1.3bd3cc9be45dep+3;
constexpr double kPiFour = 0x1.85a2e8c290824p+6;
constexpr double kPiSix = 0x1.e0b1d11856df6p+9;
constexpr double kSqrt2Pi = 0x1.40d931ff62705p+1;
constexpr double kLog2Pi = 0x1.d67f1c864beb4p+0;
constexpr double kSqrt3 = 0x1.bb67ae8584caap+0;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;  // M_LN2
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// ks_2samp takes the exact method while neither sample holds more values.
constexpr std::uint64_t kExactMaxSize = 10000;

double clip01(double p) { return std::isnan(p) ? p : std::min(std::max(p, 0.0), 1.0); }

// pow() of the C library for a power that NumPy or Python computes: they
// call pow() at run time, which is not always x * x for y = 2, so the
// compiler must not rewrite or fold it (the exponent is opaque to it).
double c_pow(double x, double y) {
    volatile double exponent = y;
    return std::pow(x, exponent);
}

// ------------------------------------------------------------ double-double
//
// The double-double arithmetic of SciPy's special functions (xsf/cephes
// dd_real.h, from the QD package): a value hi + lo with |lo| <= ulp(hi) / 2.

struct DD {
    double hi, lo;
};

VAXO_HOT DD dd(double x) { return {x, 0.0}; }

VAXO_HOT double quick_two_sum(double a, double b, double* err) {
    const double s = a + b;
    *err = b - (s - a);
    return s;
}

VAXO_HOT double two_sum(double a, double b, double* err) {
    const double s = a + b;
    const double c = s - a;
    const double d = b - c;
    const double e = s - c;
    *err = (a - e) + d;
    return s;
}

VAXO_HOT double two_prod(double a, double b, double* err) {
    const double p = a * b;
    *err = std::fma(a, b, -p);
    return p;
}

VAXO_HOT DD operator-(const DD& a) { return {-a.hi, -a.lo}; }

VAXO_HOT DD operator+(const DD& a, const DD& b) {
    double s2, t2;
    double s1 = two_sum(a.hi, b.hi, &s2);
    const double t1 = two_sum(a.lo, b.lo, &t2);
    s2 += t1;
    s1 = quick_two_sum(s1, s2, &s2);
    s2 += t2;
    s1 = quick_two_sum(s1, s2, &s2);
    return {s1, s2};
}

VAXO_HOT DD operator+(const DD& a, double b) {
    double s2;
    double s1 = two_sum(a.hi, b, &s2);
    s2 += a.lo;
    s1 = quick_two_sum(s1, s2, &s2);
    return {s1, s2};
}

VAXO_HOT DD operator-(const DD& a, const DD& b) { return a + (-b); }

VAXO_HOT DD operator-(const DD& a, double b) {
    double s2;
    double s1 = two_sum(a.hi, -b, &s2);
    s2 += a.lo;
    s1 = quick_two_sum(s1, s2, &s2);
    return {s1, s2};
}

VAXO_HOT DD operator*(const DD& a, const DD& b) {
    double p2;
    double p1 = two_prod(a.hi, b.hi, &p2);
    p2 += (a.hi * b.lo + a.lo * b.hi);
    p1 = quick_two_sum(p1, p2, &p2);
    return {p1, p2};
}

VAXO_HOT DD operator*(const DD& a, double b) {
    double e1, e2;
    double p1 = two_prod(a.hi, b, &e1);
    const double p2 = two_prod(a.lo, b, &e2);
    p1 = quick_two_sum(p1, e2 + p2 + e1, &e1);
    return {p1, e1};
}

VAXO_HOT DD operator*(double a, const DD& b) {
    double e1, e2;
    double p1 = two_prod(a, b.hi, &e1);
    const double p2 = two_prod(a, b.lo, &e2);
    p1 = quick_two_sum(p1, e2 + p2 + e1, &e1);
    return {p1, e1};
}

VAXO_HOT DD operator/(const DD& a, const DD& b) {
    const double q1 = a.hi / b.hi;
    DD r = a - b * q1;
    double q2 = r.hi / b.hi;
    r = r - b * q2;
    const double q3 = r.hi / b.hi;
    const double s = quick_two_sum(q1, q2, &q2);
    return DD{s, q2} + q3;
}

VAXO_HOT DD operator/(const DD& a, double b) { return a / dd(b); }
VAXO_HOT DD operator/(double a, const DD& b) { return dd(a) / b; }

VAXO_HOT bool is_zero(const DD& a) { return a.hi == 0.0 && a.lo == 0.0; }

DD floor_dd(const DD& a) {
    double hi = std::floor(a.hi);
    double lo = 0.0;
    if (hi == a.hi) {
        lo = std::floor(a.lo);
        hi = quick_two_sum(hi, lo, &lo);
    }
    return {hi, lo};
}

// std::frexp and std::ldexp, by the exponent field where the value and the
// result are normal numbers (the series calls them millions of times), by
// the library otherwise; the results are the same.
constexpr std::uint64_t kExponentMask = std::uint64_t{0x7ff} << 52;

VAXO_HOT double frexp_fast(double x, int* e) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const auto biased = static_cast<int>((bits & kExponentMask) >> 52);
    if (biased == 0 || biased == 0x7ff) return std::frexp(x, e);
    *e = biased - 1022;
    bits = (bits & ~kExponentMask) | (std::uint64_t{1022} << 52);
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

VAXO_HOT double ldexp_fast(double x, int e) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const auto biased = static_cast<int>((bits & kExponentMask) >> 52);
    if (x == 0.0) return x;  // the low part of a double-double that holds a double
    if (biased == 0 || biased == 0x7ff || e <= -biased || e >= 0x7ff - biased) return std::ldexp(x, e);
    bits = (bits & ~kExponentMask) | (static_cast<std::uint64_t>(biased + e) << 52);
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

VAXO_HOT DD ldexp_dd(const DD& a, int e) { return {ldexp_fast(a.hi, e), ldexp_fast(a.lo, e)}; }

VAXO_HOT DD frexp_dd(const DD& a, int* e) {
    int exponent;
    double man = frexp_fast(a.hi, &exponent);
    double b1 = ldexp_fast(a.lo, -exponent);
    if (std::abs(man) == 0.5 && man * b1 < 0) {
        man *= 2;
        b1 *= 2;
        exponent -= 1;
    }
    *e = exponent;
    return {man, b1};
}

// ------------------------------------------------------------ cephes helpers

// cephes polevl / p1evl: Horner's scheme, leading coefficient first (p1evl's is 1).
template <std::size_t N>
double polevl(double x, const double (&coef)[N]) {
    double ans = coef[0];
    for (std::size_t i = 1; i < N; ++i) ans = ans * x + coef[i];
    return ans;
}

template <std::size_t N>
double p1evl(double x, const double (&coef)[N]) {
    double ans = x + coef[0];
    for (std::size_t i = 1; i < N; ++i) ans = ans * x + coef[i];
    return ans;
}

// cephes expm1 (xsf/cephes/unity.h): a rational approximation on [-0.5, 0.5].
double cephes_expm1(double x) {
    static constexpr double kEP[] = {1.2617719307481059087798E-4, 3.0299440770744196129956E-2,
                                     9.9999999999999999991025E-1};
    static constexpr double kEQ[] = {3.0019850513866445504159E-6, 2.5244834034968410419224E-3,
                                     2.2726554820815502876593E-1, 2.0000000000000000000897E0};
    if (!std::isfinite(x)) {
        if (std::isnan(x) || x > 0) return x;
        return -1.0;
    }
    if (x < -0.5 || x > 0.5) return std::exp(x) - 1.0;
    const double xx = x * x;
    double r = x * polevl(xx, kEP);
    r = r / (polevl(xx, kEQ) - r);
    return r + r;
}

// ------------------------------------------------------------ smirnov
//
// xsf/cephes/kolmogorov.h: _smirnov(n, x).sf and its helpers.

// (hi + lo) ** m for a double-double, by pow() of the high part and a
// correction for the low part.
DD pow_dd(const DD& a, std::int64_t m) {
    if (m <= 0) {
        if (m == 0) return dd(1.0);
        return 1.0 / pow_dd(a, -m);
    }
    if (is_zero(a)) return dd(0.0);
    const double md = static_cast<double>(m);
    const double ans = std::pow(a.hi, md);
    const double r = a.lo / a.hi;
    double adj = md * r;
    if (std::abs(adj) > 1e-8) {
        if (std::abs(adj) < 1e-4) {
            // The first two terms of the Taylor series of (1 + r) ** m.
            adj += (md * r) * (static_cast<double>(m - 1) / 2.0 * r);
        } else {
            adj = cephes_expm1(md * std::log1p(r));
        }
    }
    return dd(ans) + ans * adj;
}

double pow2(double a, double b, std::int64_t m) { return pow_dd(dd(a) + b, m).hi; }

// nextPowerOf2 of xsf's smirnov (which rounds x up by one unit of 2 ** -52).
double next_power_of_2(double x) {
    const double q = std::ldexp(x, 1 - std::numeric_limits<double>::digits);
    double big = std::abs(q + x);
    if (big == 0) {
        big = std::abs(x);
    } else {
        const int whole = static_cast<int>(big);
        if (whole == big) big = whole;
    }
    return big;
}

constexpr int kSmMaxExponent = 960;

// a ** m as a significand and a binary exponent, so that it neither
// overflows nor underflows.
DD pow2_scaled(const DD& a, std::int64_t m, std::int64_t* exponent) {
    if (m <= 0) {
        if (m == 0) {
            *exponent = 0;
            return dd(1.0);
        }
        std::int64_t e1;
        int e2;
        DD ans = pow2_scaled(a, -m, &e1);
        ans = frexp_dd(1.0 / ans, &e2);
        *exponent = -e1 + e2;
        return ans;
    }
    int ye;
    const DD y = frexp_dd(a, &ye);
    if (m == 1) {
        *exponent = ye;
        return y;
    }
    std::int64_t max_expt = kSmMaxExponent;
    const double md = static_cast<double>(m);
    if (md * (y.hi - 1) / y.hi < -kSmMaxExponent * kLn2) {
        // Now carefully, by the logarithm.
        const double lg2y = std::log(y.hi) / kLn2;
        const double lg_ans = md * lg2y;
        if (lg_ans <= -kSmMaxExponent)
            max_expt = static_cast<int>(next_power_of_2(-kSmMaxExponent / lg2y + 1) / 2);
    }
    if (m <= max_expt) {
        int ans_e;
        const DD ans1 = pow_dd(y, m);
        const DD ans = frexp_dd(ans1, &ans_e);
        *exponent = ans_e + m * ye;
        return ans;
    }
    const std::int64_t q = m / max_expt;
    const std::int64_t r = m % max_expt;
    std::int64_t y2r_e, y2m_e, y2mq_e;
    // y ** m = (y ** max_expt) ** q * y ** r
    const DD y2r = pow2_scaled(y, r, &y2r_e);
    const DD y2m = pow2_scaled(y, max_expt, &y2m_e);
    const DD y2mq = pow2_scaled(y2m, q, &y2mq_e);
    int ans_e;
    const DD ans = frexp_dd(y2r * y2mq, &ans_e);
    y2mq_e += y2m_e * q;
    *exponent = ans_e + y2mq_e + y2r_e + m * ye;
    return ans;
}

// ((a + b) / (c + d)) ** m
DD pow4(double a, double b, double c, double d, std::int64_t m) {
    if (m <= 0) {
        if (m == 0) return dd(1.0);
        return pow4(c, d, a, b, -m);
    }
    const DD top = dd(a) + b;
    const DD bottom = dd(c) + d;
    if (is_zero(top)) return is_zero(bottom) ? dd(kNaN) : dd(0.0);
    if (is_zero(bottom))
        return dd(top.hi < 0 ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity());
    return pow_dd(top / bottom, m);
}

// floor(n x) and n x - floor(n x), computed exactly.
double mod_nx(std::int64_t n, double x, std::int64_t* nx_floor) {
    const DD nx = static_cast<double>(n) * dd(x);
    const DD floor_nx = floor_dd(nx);
    const DD alpha_dd = nx - floor_nx;
    double alpha = alpha_dd.hi;
    std::int64_t whole = static_cast<std::int64_t>(floor_nx.hi);
    if (alpha == 1) {
        whole += 1;
        alpha = 0;
    }
    *nx_floor = whole;
    return alpha;
}

// The binomial coefficient C(n, j + 1) from C(n, j), as a significand in
// [0.5, 1) and a binary exponent.
void update_binomial(DD* man, std::int64_t* expt, std::int64_t n, std::int64_t j) {
    const DD rat = dd(static_cast<double>(n - j)) / (static_cast<double>(j) + 1.0);
    int e;
    *man = frexp_dd(*man * rat, &e);
    *expt += e;
}

// One term of the series: C(n, v) (1 - x - v/n) ** (n - v) (x + v/n) ** (v - 1).
DD series_term(std::int64_t n, double x, std::int64_t v, const DD& c_man, std::int64_t c_expt) {
    const double nd = static_cast<double>(n);
    std::int64_t t1_e, t2_e;
    const DD t2x = dd(static_cast<double>(n - v)) / nd - x;
    const DD t2 = pow2_scaled(t2x, n - v, &t2_e);
    const DD t1x = dd(static_cast<double>(v)) / nd + x;
    const DD t1 = pow2_scaled(t1x, v - 1, &t1_e);
    const DD ans = (t1 * t2) * c_man;
    const std::int64_t e = c_expt + t1_e + t2_e;
    // 1/8 <= |ans| <= 1: beyond +-4096 the result is 0 or infinite either way.
    const int clamped = static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(e, 4096), -4096));
    return ldexp_dd(ans, clamped);
}

// The survival function from the sum of the lower (step 1) or upper (step -1) series.
double sum_probability(double x, const DD& sum, std::int64_t step) {
    const double prob = (x * sum).hi;
    return step < 0 ? 1 - prob : prob;
}

// Terms of the series in the first round and in the largest, and per worker at least: a term costs
// about a microsecond, a thread some tens. The rounds grow from a few terms, twice as many each round,
// so that a sum that stops after a few terms computes few past its stop. A round's buffers hold some
// 80 kB at most: the p-values that the threads of a search compute at once hold little.
constexpr std::int64_t kSeriesFirstRound = 1 << 5;
constexpr std::int64_t kSeriesRound = 1 << 11;
constexpr std::size_t kSeriesBlock = 1 << 8;

constexpr std::int64_t kSmirnovMaxComputeN = 1000000;
constexpr double kMinLog = -7.451332191019412076235245305675398106812E2;  // log(2 ** -1075)

}  // namespace

double smirnov(std::int64_t n, double x) {
    if (std::isnan(x)) return kNaN;
    if (!(n > 0 && x >= 0.0 && x <= 1.0)) return kNaN;
    if (n == 1) return 1 - x;
    if (x == 0.0) return 1.0;
    if (x == 1.0) return 0.0;
    const double nd = static_cast<double>(n);

    std::int64_t nxfl;
    const double alpha = mod_nx(n, x, &nxfl);
    std::int64_t n1mxfl = n - nxfl - (alpha == 0 ? 0 : 1);
    std::int64_t n1mxceil = n - nxfl;
    // With alpha 0 the last term belongs to neither sum.
    if (alpha == 0) {
        n1mxfl -= 1;
        n1mxceil += 1;
    }
    // x <= 1/n
    if (nxfl == 0 || (nxfl == 1 && alpha == 0)) {
        const double t = pow2(1, x, n - 1);
        return 1 - x * t;
    }
    // The survival function underflows.
    if (static_cast<double>(-2 * n) * x * x < kMinLog) return 0.0;
    // x >= 1 - 1/n
    if (nxfl >= n - 1) return pow2(1, -x, n);
    if (n > kSmirnovMaxComputeN) {
        // p ~ e^(-(6nx+1)^2 / 18n)
        const double logp = -std::pow(6.0 * nd * x + 1, 2) / 18.0 / nd;
        if (logp < -kLn2) return std::exp(logp);
        return 1 - (-cephes_expm1(logp));
    }
    // The upper sum when it has few terms, else the lower one.
    const std::int64_t upper_terms = n - n1mxceil + 1;
    bool use_upper = upper_terms <= 1 && x < 0.5;
    use_upper = use_upper || (n >= 10 && upper_terms <= 3 && x <= 0.5 / std::sqrt(nd));

    std::int64_t start = 0, step = 1, terms = n1mxfl + 1;
    const std::int64_t vmid = n / 2;
    DD c_man = dd(1.0);
    std::int64_t c_expt = 0;
    DD aj;
    if (use_upper) {
        start = n;
        step = -1;
        terms = n - n1mxceil + 1;
        aj = pow4(1, x, 1, 0, n - 1);
    } else {
        aj = pow4(1, -x, 1, 0, n) / x;
    }
    DD sum = dd(0.0) + aj;
    update_binomial(&c_man, &c_expt, n, 0);
    // The terms j = 1 .. terms - 1 in rounds: the binomial coefficients (a running product)
    // in order, the costly powers of each round's terms in parallel, then the sum in order up
    // to the term where SciPy stops. Each value is the one SciPy's loop computes.
    // Buffers of a worker, handed back to the system when the call ends (see WorkerVector).
    WorkerVector<DD> c_mans, ajs;
    WorkerVector<std::int64_t> c_expts;
    for (std::int64_t first = 1, round = kSeriesFirstRound; first < terms; round = std::min(2 * round, kSeriesRound)) {
        const std::int64_t last = std::min(terms, first + round);
        const auto count = static_cast<std::size_t>(last - first);
        c_mans.resize(count);
        c_expts.resize(count);
        ajs.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            c_mans[i] = c_man;
            c_expts[i] = c_expt;
            update_binomial(&c_man, &c_expt, n, first + static_cast<std::int64_t>(i));
        }
        const auto compute = [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t v = start + (first + static_cast<std::int64_t>(i)) * step;
                ajs[i] = series_term(n, x, v, c_mans[i], c_expts[i]);
            }
        };
        parallel_for(count, worker_count(count, kSeriesBlock), compute);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t j = first + static_cast<std::int64_t>(i);
            const DD& term = ajs[i];
            const bool nonzero = !is_zero(term);
            if (std::isfinite(term.hi) && nonzero) sum = sum + term;
            // Stop once the remaining terms cannot change the sum.
            if (nonzero) {
                if ((static_cast<double>(4 * (terms - j)) * std::abs(term.hi)) < (kEpsilon * sum.hi) &&
                    j != terms - 1)
                    return clip01(sum_probability(x, sum, step));
            } else if (j > vmid) {
                return clip01(sum_probability(x, sum, step));
            }
        }
        first = last;
    }
    return clip01(sum_probability(x, sum, step));
}

namespace {

// ------------------------------------------------------------ kstwo branches
//
// scipy/stats/_ksstats.py: _kolmogn(n, x, cdf) and the methods it chooses.

// log(n! / n ** n) by Stirling's series (_log_nfactorial_div_n_pow_n).
double log_nfactorial_div_n_pow_n(double n) {
    static constexpr double kStirling[] = {
        -2.955065359477124183e-2, 6.4102564102564102564e-3, -1.9175269175269175269e-3,
        8.4175084175084175084e-4, -5.952380952380952381e-4, 7.9365079365079365079e-4,
        -2.7777777777777777778e-3, 8.3333333333333333333e-2};
    const double rn = 1.0 / n;
    // np.polyval: y = y * x + c from y = 0, so its first step gives the leading coefficient.
    const double x = rn / n;
    double y = 0.0;
    for (const double c : kStirling) y = y * x + c;
    return std::log(n) / 2 - n + kLog2Pi / 2 + rn * y;
}

// Pr(D_n <= d) by the Marsaglia-Tsang-Wang evaluation of Durbin's matrix
// (_kolmogn_DMTW): the k-th diagonal entry of H ** n, scaled by n! / n ** n.
// SciPy multiplies its matrices with np.matmul (BLAS); here they are
// multiplied in index order.
double kolmogn_dmtw(std::int64_t n, double d) {
    constexpr int kE128 = 128;
    const double p128 = std::ldexp(1.0, kE128);
    const double m128 = std::ldexp(1.0, -kE128);
    if (d >= 1.0) return 1.0;
    const double nd_ = static_cast<double>(n) * d;
    if (nd_ <= 0.5) return 0.0;
    const auto k = static_cast<std::size_t>(std::ceil(nd_));
    const double h = static_cast<double>(k) - nd_;
    const std::size_t m = 2 * k - 1;

    std::vector<double> v(m), w(m);
    double fac = 1.0;
    for (std::size_t j = 1; j <= m; ++j) {
        v[j - 1] = 1.0 - std::pow(h, static_cast<double>(j));
        w[j - 1] = fac;
        fac /= static_cast<double>(j);
        v[j - 1] *= fac;
    }
    const double tt = std::pow(std::max(2 * h - 1.0, 0.0), static_cast<double>(m)) -
                      2 * std::pow(h, static_cast<double>(m));
    v[m - 1] = (1.0 + tt) * fac;

    std::vector<double> big(m * m, 0.0);
    auto at = [m](std::vector<double>& a, std::size_t i, std::size_t j) -> double& { return a[i * m + j]; };
    for (std::size_t i = 1; i < m; ++i)
        for (std::size_t r = i - 1; r < m; ++r) at(big, r, i) = w[r - (i - 1)];
    for (std::size_t r = 0; r < m; ++r) at(big, r, 0) = v[r];
    for (std::size_t c = 0; c < m; ++c) at(big, m - 1, c) = v[m - 1 - c];

    // Only row k - 1 of the running power is needed.
    std::vector<double> row(m, 0.0), next(m), square(m * m);
    row[k - 1] = 1.0;
    std::int64_t expnt = 0, h_expnt = 0;
    for (std::int64_t nn = n; nn > 0; nn /= 2) {
        if (nn % 2) {
            for (std::size_t c = 0; c < m; ++c) {
                double s = 0.0;
                for (std::size_t i = 0; i < m; ++i) s += row[i] * at(big, i, c);
                next[c] = s;
            }
            row.swap(next);
            expnt += h_expnt;
        }
        std::fill(square.begin(), square.end(), 0.0);
        for (std::size_t r = 0; r < m; ++r)
            for (std::size_t i = 0; i < m; ++i) {
                const double factor = at(big, r, i);
                double* out = square.data() + r * m;
                const double* in = big.data() + i * m;
                for (std::size_t c = 0; c < m; ++c) out[c] += factor * in[c];
            }
        big.swap(square);
        h_expnt *= 2;
        if (std::abs(at(big, k - 1, k - 1)) > p128) {
            for (double& x : big) x /= p128;
            h_expnt += kE128;
        }
    }
    double p = row[k - 1];
    const double nd = static_cast<double>(n);
    for (std::int64_t i = 1; i <= n; ++i) {
        p = static_cast<double>(i) * p / nd;
        if (std::abs(p) < m128) {
            p *= p128;
            expnt -= kE128;
        }
    }
    if (expnt != 0) p = std::ldexp(p, static_cast<int>(expnt));
    return clip01(p);
}

// The endpoints of row i of Pomeranz's recursion (_pomeranz_compute_j1j2).
void pomeranz_j1j2(std::int64_t i, std::int64_t n, std::int64_t ll, std::int64_t ceilf,
                   std::int64_t roundf, std::int64_t* j1_out, std::int64_t* j2_out) {
    std::int64_t j1, j2;
    if (i == 0) {
        j1 = -ll - ceilf - 1;
        j2 = ll + ceilf - 1;
    } else {
        const std::int64_t half = (i + 1) / 2, odd = (i + 1) % 2;
        if (odd == 0) {
            if (half == n + 1) {
                j1 = n - ll - ceilf - 1;
                j2 = n + ll + ceilf - 1;
            } else {
                j1 = half - 1 - ll - roundf - 1;
                j2 = half + ll - 1 + ceilf - 1;
            }
        } else {
            j1 = half - 1 - ll - 1;
            j2 = half + ll + roundf - 1;
        }
    }
    *j1_out = std::max<std::int64_t>(j1 + 2, 0);
    *j2_out = std::min(j2, n);
}

// Pr(D_n <= x) by Pomeranz's recursion (_kolmogn_Pomeranz). SciPy convolves
// with np.convolve (a BLAS dot product); here the products are summed in
// index order.
double kolmogn_pomeranz(std::int64_t n, double x) {
    constexpr int kE128 = 128;
    const double p128 = std::ldexp(1.0, kE128);
    const double m128 = std::ldexp(1.0, -kE128);
    const double nd = static_cast<double>(n);
    const double t = nd * x;
    const auto ll = static_cast<std::int64_t>(std::floor(t));
    const double f = 1.0 * (t - static_cast<double>(ll));
    const double g = std::min(f, 1.0 - f);
    const std::int64_t ceilf = f > 0 ? 1 : 0;
    const std::int64_t roundf = f > 0.5 ? 1 : 0;
    const auto npwrs = static_cast<std::size_t>(2 * (ll + 1));
    std::vector<double> gpower(npwrs), twogpower(npwrs), onem2gpower(npwrs);
    gpower[0] = twogpower[0] = onem2gpower[0] = 1.0;
    const double g_over_n = g / nd, two_g_over_n = 2 * g / nd, one_minus_two_g_over_n = (1 - 2 * g) / nd;
    for (std::size_t m = 1; m < npwrs; ++m) {
        const double md = static_cast<double>(m);
        gpower[m] = gpower[m - 1] * g_over_n / md;
        twogpower[m] = twogpower[m - 1] * two_g_over_n / md;
        onem2gpower[m] = onem2gpower[m - 1] * one_minus_two_g_over_n / md;
    }
    std::vector<double> v0(npwrs, 0.0), v1(npwrs, 0.0);
    v1[0] = 1;
    std::int64_t v0s = 0, v1s = 0, expnt = 0;
    std::int64_t j1, j2;
    pomeranz_j1j2(0, n, ll, ceilf, roundf, &j1, &j2);
    for (std::int64_t i = 1; i < 2 * n + 2; ++i) {
        const std::int64_t k1 = j1;
        v0.swap(v1);
        std::swap(v0s, v1s);
        std::fill(v1.begin(), v1.end(), 0.0);
        pomeranz_j1j2(i, n, ll, ceilf, roundf, &j1, &j2);
        const std::vector<double>& pwrs =
            (i == 1 || i == 2 * n + 1) ? gpower : ((i % 2) ? twogpower : onem2gpower);
        const std::int64_t ln2 = j2 - k1 + 1;
        if (ln2 > 0) {
            // conv = np.convolve(V0[k1 - V0s:][:ln2], pwrs[:ln2]); V1[:len] = conv[j1 - k1:][:len]
            const std::int64_t conv_start = j1 - k1, conv_len = j2 - j1 + 1;
            const double* a = v0.data() + (k1 - v0s);
            double top = 0.0;
            for (std::int64_t c = 0; c < conv_len; ++c) {
                const std::int64_t out = conv_start + c;
                double s = 0.0;
                for (std::int64_t p = std::max<std::int64_t>(0, out - ln2 + 1); p <= std::min(out, ln2 - 1); ++p)
                    s += a[p] * pwrs[static_cast<std::size_t>(out - p)];
                v1[static_cast<std::size_t>(c)] = s;
                top = std::max(top, s);
            }
            if (0 < top && top < m128) {
                for (double& value : v1) value *= p128;
                expnt -= kE128;
            }
            v1s = v0s + j1 - k1;
        }
    }
    double ans = v1[static_cast<std::size_t>(n - v1s)];
    for (std::int64_t m = 1; m <= n; ++m) {
        if (std::abs(ans) > p128) {
            ans *= m128;
            expnt += kE128;
        }
        ans *= static_cast<double>(m);
    }
    if (expnt != 0) ans = std::ldexp(ans, static_cast<int>(expnt));
    return clip01(ans);
}

// The Pelz-Good approximation of Pr(D_n <= x) (_kolmogn_PelzGood), as
// NumPy evaluates it: float64 scalars, elementwise arrays, np.sum pairwise.
double kolmogn_pelz_good(std::int64_t n, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double nd = static_cast<double>(n);
    const double z = std::sqrt(nd) * x;
    const double zsquared = c_pow(z, 2.0), zthree = c_pow(z, 3.0), zfour = c_pow(z, 4.0),
                 zsix = c_pow(z, 6.0);
    const double qlog = -kPiSquared / 8 / zsquared;
    if (qlog < -708) return 0.0;
    double q = std::exp(qlog);

    const double k1a = -zsquared;
    const double k1b = kPiSquared / 4;
    const double k2a = 6 * zsix + 2 * zfour;
    const double k2b = (2 * zfour - 5 * zsquared) * kPiSquared / 4;
    const double k2c = kPiFour * (1 - 2 * zsquared) / 16;
    const double k3d = kPiSix * (5 - 30 * zsquared) / 64;
    const double k3c = kPiFour * (-60 * zsquared + 212 * zfour) / 16;
    const double k3b = kPiSquared * (135 * zfour - 96 * zsix) / 4;
    const double k3a = -30 * zsix - 90 * c_pow(z, 8.0);

    double big_k[4] = {0.0, 0.0, 0.0, 0.0};
    // Horner's scheme over the odd integers m = 2k - 1, k from maxk down.
    const auto maxk = static_cast<std::int64_t>(std::ceil(16 * z / kPi));
    for (std::int64_t k = maxk; k > 0; --k) {
        const std::int64_t m = 2 * k - 1;
        const double msquared = static_cast<double>(m * m), mfour = static_cast<double>(m * m * m * m),
                     msix = static_cast<double>(m * m * m * m * m * m);
        const double qpower = c_pow(q, static_cast<double>(8 * k));
        const double coeffs[4] = {1.0, k1a + k1b * msquared, k2a + k2b * msquared + k2c * mfour,
                                  k3a + k3b * msquared + k3c * mfour + k3d * msix};
        for (int i = 0; i < 4; ++i) {
            big_k[i] *= qpower;
            big_k[i] += coeffs[i];
        }
    }
    const double divisors[4] = {z, 6 * zfour, 72 * c_pow(z, 7.0), 6480 * c_pow(z, 10.0)};
    for (int i = 0; i < 4; ++i) {
        big_k[i] *= q;
        big_k[i] *= kSqrt2Pi;
        big_k[i] /= divisors[i];
    }

    // The other sum, over all integers k.
    q = std::exp(-kPiSquared / 2 / zsquared);
    const double sqrt3z = kSqrt3 * z;
    std::vector<double> k2terms(static_cast<std::size_t>(std::max<std::int64_t>(maxk, 0)));
    std::vector<double> k3terms(k2terms.size());
    for (std::int64_t k = maxk, i = 0; k > 0; --k, ++i) {
        const double ksquared = static_cast<double>(k * k);
        const double kspi = kPi * static_cast<double>(k);
        const double qpwer = c_pow(q, ksquared);
        k2terms[static_cast<std::size_t>(i)] = ksquared * qpwer;
        k3terms[static_cast<std::size_t>(i)] = (sqrt3z + kspi) * (sqrt3z - kspi) * ksquared * qpwer;
    }
    double k2extra = pairwise_sum(k2terms.data(), k2terms.size(), 0);
    k2extra *= kPiSquared * kSqrt2Pi / (-36 * zthree);
    big_k[2] += k2extra;
    double k3extra = pairwise_sum(k3terms.data(), k3terms.size(), 0);
    k3extra *= kPiSquared * kSqrt2Pi / (216 * zsix);
    big_k[3] += k3extra;
    const double exponents[4] = {0.0, 0.5, 1.0, 1.5};
    for (int i = 0; i < 4; ++i) big_k[i] /= c_pow(nd * 1.0, exponents[i]);
    // Python's sum() from 0
    return ((big_k[0] + big_k[1]) + big_k[2]) + big_k[3];
}

// _kolmogn(n, x, cdf=False) for 0 < x < 1.
KsPvalue kolmogn_sf(std::int64_t n, double x) {
    const KsAgreement same = KsAgreement::exact;
    const double nd = static_cast<double>(n);
    if (x >= 1.0) return {0.0, same};
    if (x <= 0.0) return {1.0, same};
    const double t = nd * x;
    if (t <= 1.0) {  // Ruben-Gambino: 1/2n <= x <= 1/n
        if (t <= 0.5) return {1.0, same};
        double prob;
        if (n <= 140) {
            // np.prod(np.arange(1, n + 1) * (1.0 / n) * (2 * t - 1)), a product in order
            const double rn = 1.0 / nd, base = 2 * t - 1;
            prob = 1.0;
            for (std::int64_t i = 1; i <= n; ++i) prob *= static_cast<double>(i) * rn * base;
        } else {
            prob = std::exp(log_nfactorial_div_n_pow_n(nd) + nd * std::log(2 * t - 1));
        }
        return {clip01(1.0 - prob), same};
    }
    if (t >= nd - 1) return {clip01(2 * c_pow(1.0 - x, nd)), same};  // Ruben-Gambino
    if (x >= 0.5) return {clip01(2 * smirnov(n, x)), same};
    const double nxsquared = t * x;
    if (n <= 140) {
        if (nxsquared <= 0.754693) return {clip01(1.0 - kolmogn_dmtw(n, x)), KsAgreement::blas};
        if (nxsquared <= 4) return {clip01(1.0 - kolmogn_pomeranz(n, x)), KsAgreement::blas};
        return {clip01(2 * smirnov(n, x)), same};
    }
    if (nxsquared >= 370.0) return {0.0, same};
    if (nxsquared >= 2.2) return {clip01(2 * smirnov(n, x)), same};
    // The survival function as 1 - cdf; nxsquared < 2.2 keeps the cdf below 1.
    if (n <= 100000 && nd * c_pow(x, 1.5) <= 1.4)
        return {clip01(1.0 - kolmogn_dmtw(n, x)), KsAgreement::blas};
    return {clip01(1.0 - kolmogn_pelz_good(n, x)),
            numpy_math_is_c_library() ? same : KsAgreement::numpy_math};
}

// ------------------------------------------------------------ exact two-sample
//
// scipy/stats/_stats_py.py and _stats_pythran.py, two-sided.

// Pr(D_{n,n} >= h/n) (_compute_prob_outside_square), by the alternating sum
// of binomial ratios in Horner form.
double prob_outside_square(std::int64_t n, std::int64_t h) {
    double big_p = 0.0;
    auto k = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / static_cast<double>(h)));
    for (; k >= 0; --k) {
        double p1 = 1.0;
        for (std::int64_t j = 0; j < h; ++j)
            p1 = static_cast<double>(n - k * h - j) * p1 / static_cast<double>(n + k * h + j + 1);
        big_p = p1 * (1.0 - big_p);
    }
    return 2 * big_p;
}

// The share of lattice paths from (0, 0) to (m, n) that leave the band
// |x/m - y/n| < h / lcm(m, n) (_compute_outer_prob_inside_method), computed
// as 1 - p directly, one column of the band at a time.
double outer_prob_inside(std::int64_t m, std::int64_t n, std::int64_t g, std::int64_t h) {
    if (m < n) std::swap(m, n);
    const std::int64_t mg = m / g, ng = n / g;
    const double mgd = static_cast<double>(mg);
    std::int64_t minj = 0;
    std::int64_t maxj = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(h) / mgd)), n + 1);
    std::int64_t curlen = maxj - minj;
    const std::int64_t len_a = std::min(2 * maxj + 2, n + 1);
    std::vector<double> a(static_cast<std::size_t>(len_a), 1.0);
    std::fill(a.begin() + minj, a.begin() + maxj, 0.0);
    for (std::int64_t i = 1; i <= m; ++i) {
        const std::int64_t lastminj = minj, lastlen = curlen;
        minj = std::max<std::int64_t>(
            static_cast<std::int64_t>(std::floor(static_cast<double>(ng * i - h) / mgd)) + 1, 0);
        minj = std::min(minj, n);
        maxj = std::min(static_cast<std::int64_t>(std::ceil(static_cast<double>(ng * i + h) / mgd)), n + 1);
        if (maxj <= minj) return 1.0;
        const double id = static_cast<double>(i);
        double val = minj == 0 ? 0.0 : 1.0;
        for (std::int64_t jj = 0; jj < maxj - minj; ++jj) {
            const std::int64_t j = jj + minj;
            assert(jj + minj - lastminj < len_a);
            val = (a[static_cast<std::size_t>(jj + minj - lastminj)] * id + val * static_cast<double>(j)) /
                  static_cast<double>(i + j);
            a[static_cast<std::size_t>(jj)] = val;
        }
        curlen = maxj - minj;
        if (lastlen > curlen)
            std::fill(a.begin() + (maxj - minj), a.begin() + (maxj - minj + (lastlen - curlen)), 1.0);
    }
    return a[static_cast<std::size_t>(maxj - minj - 1)];
}

}  // namespace

KsPvalue kstwo_sf(double d, std::uint64_t n) {
    if (n < 1) throw std::invalid_argument("kstwo needs n >= 1, got " + std::to_string(n));
    if (n > static_cast<std::uint64_t>(INT64_MAX / 4))
        throw std::invalid_argument("kstwo needs n below 2**61, got " + std::to_string(n));
    const double nd = static_cast<double>(n);
    // rv_continuous.sf: 1 up to the support's lower end 0.5 / n, 0 from its upper end 1.
    if (std::isnan(d)) return {kNaN, KsAgreement::exact};
    if (d <= 0.5 / nd) return {1.0, KsAgreement::exact};
    if (d >= 1.0) return {0.0, KsAgreement::exact};
    return kolmogn_sf(static_cast<std::int64_t>(n), d);
}

namespace {
std::atomic<bool> g_numpy_math_is_c_library{false};
}  // namespace

void set_numpy_math_is_c_library(bool same) { g_numpy_math_is_c_library.store(same, std::memory_order_relaxed); }

bool numpy_math_is_c_library() { return g_numpy_math_is_c_library.load(std::memory_order_relaxed); }

KsPvalue ks_pvalue(double statistic, std::uint64_t n1, std::uint64_t n2) {
    if (n1 == 0 || n2 == 0)
        throw std::invalid_argument("the Kolmogorov-Smirnov p-value needs two samples of at least one value, got " +
                                    std::to_string(n1) + " and " + std::to_string(n2));
    if (std::isnan(statistic)) return {kNaN, KsAgreement::exact};
    if (statistic < 0.0 || statistic > 1.0)
        throw std::invalid_argument("a Kolmogorov-Smirnov statistic lies in [0, 1], got " + std::to_string(statistic));
    // ks_2samp's asymptotic method: kstwo at the effective size, the larger size first.
    auto asymptotic = [n1, n2](double d) {
        const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
        const double en = m * n / (m + n);
        const KsPvalue p = kstwo_sf(d, static_cast<std::uint64_t>(std::nearbyint(en)));
        return KsPvalue{clip01(p.value), p.agreement};
    };
    if (std::max(n1, n2) > kExactMaxSize) return asymptotic(statistic);

    // _attempt_exact_2kssamp: the statistic rounded to a multiple of 1 / lcm(n1, n2).
    const auto a = static_cast<std::int64_t>(n1), b = static_cast<std::int64_t>(n2);
    const std::int64_t g = std::gcd(a, b);
    const std::int64_t lcm = (a / g) * b;
    const auto h = static_cast<std::int64_t>(std::nearbyint(statistic * static_cast<double>(lcm)));
    if (h == 0) return {1.0, KsAgreement::exact};
    const double prob = a == b ? prob_outside_square(a, h) : outer_prob_inside(a, b, g, h);
    if (!(0 <= prob && prob <= 1)) {
        // SciPy warns and switches to the asymptotic method, with the rounded statistic.
        return {asymptotic(static_cast<double>(h) * 1.0 / static_cast<double>(lcm)).value,
                KsAgreement::switched};
    }
    return {prob, KsAgreement::exact};
}

namespace {

// log Gamma(x) for x > 0, without the sign that std::lgamma writes to a global.
double log_gamma(double x) {
#if defined(__GLIBC__)
    int sign = 0;
    return ::lgamma_r(x, &sign);
#else
    return std::lgamma(x);
#endif
}

double log_choose(double a, double b) {
    return log_gamma(a + 1.0) - log_gamma(b + 1.0) - log_gamma(a - b + 1.0);
}

// log k! for k up to twice the exact method's largest sample, made when the library loads (see
// process_state in parallel.hpp) and never freed: pool threads may still read it at exit.
const std::vector<double>& kLogFactorials = *[] {
    auto* t = new std::vector<double>(2 * 10000 + 2);
    for (std::size_t k = 0; k < t->size(); ++k) (*t)[k] = log_gamma(static_cast<double>(k) + 1.0);
    return t;
}();

const std::vector<double>& log_factorials() { return kLogFactorials; }

// Partial sums of a tail are bounds from below too: the tails below stop
// once a term adds less than a ten-thousandth or after this many of them.
constexpr int kTailTerms = 64;
constexpr double kTailShare = 1e-4;

// P(X >= lo) + P(X <= hi) for X hypergeometric: `k` draws from n1 + n2
// values of which n1 count.
double hypergeometric_tails(std::int64_t n1, std::int64_t n2, std::int64_t k, std::int64_t lo,
                            std::int64_t hi) {
    const std::int64_t low = std::max<std::int64_t>(0, k - n2), high = std::min(k, n1);
    const std::vector<double>& lf = log_factorials();
    const auto choose = [&lf](std::int64_t u, std::int64_t v) {
        return lf[static_cast<std::size_t>(u)] - lf[static_cast<std::size_t>(v)] -
               lf[static_cast<std::size_t>(u - v)];
    };
    const auto pmf = [&](std::int64_t x) {
        return std::exp(choose(n1, x) + choose(n2, k - x) - choose(n1 + n2, k));
    };
    double total = 0.0;
    if (lo <= high) {
        std::int64_t x = std::max(lo, low);
        double term = pmf(x), sum = 0.0;
        for (int i = 0; i < kTailTerms && x <= high && term > sum * kTailShare; ++i, ++x) {
            sum += term;
            term *= static_cast<double>(n1 - x) * static_cast<double>(k - x) /
                    (static_cast<double>(x + 1) * static_cast<double>(n2 - k + x + 1));
        }
        total += sum;
    }
    if (hi >= low) {
        std::int64_t x = std::min(hi, high);
        double term = pmf(x), sum = 0.0;
        for (int i = 0; i < kTailTerms && x >= low && term > sum * kTailShare; ++i, --x) {
            sum += term;
            term *= static_cast<double>(x) * static_cast<double>(n2 - k + x) /
                    (static_cast<double>(n1 - x + 1) * static_cast<double>(k - x + 1));
        }
        total += sum;
    }
    return total;
}

// 2 P(X >= lo) for X binomial of n trials of probability 1/2 (lo > n / 2).
double binomial_tails(std::int64_t n, std::int64_t lo) {
    if (lo > n) return 0.0;
    const double nd = static_cast<double>(n);
    double term = std::exp(log_choose(nd, static_cast<double>(lo)) - nd * std::log(2.0));
    double sum = 0.0;
    for (std::int64_t x = lo, i = 0; i < kTailTerms && x <= n && term > sum * kTailShare; ++i, ++x) {
        sum += term;
        term *= static_cast<double>(n - x) / static_cast<double>(x + 1);
    }
    return 2.0 * sum;
}

// The rounding of the bounds (logarithms of up to 1e8 and sums of a few hundred terms) and of
// SciPy's own sums of positive terms stays far within this share; below the smallest bound
// kept, SciPy's values may have lost their relative precision to underflow.
constexpr double kFloorMargin = 1e-6;
constexpr double kSmallestFloor = 1e-280;

// The share of the lattice paths of the exact method (n1 steps of one sample, n2 of the other,
// in random order) that stand outside the band |(n1 + n2) x - n1 k| < reach at one of
// `checkpoints` evenly spaced steps k, x being the first sample's steps among the first k. From
// checkpoint to checkpoint the paths inside the band move on by hypergeometric steps; the share
// that leaves is summed from its terms, never as a difference. Masses below a millionth of a
// millionth of a state's are left out: the bound only gets smaller.
double checkpoint_exits(std::int64_t n1, std::int64_t n2, std::int64_t reach, int checkpoints) {
    const std::int64_t total = n1 + n2;
    const std::vector<double>& lf = log_factorials();
    const auto inside = [&](std::int64_t k, std::int64_t x) {
        const std::int64_t gap = total * x - n1 * k;
        return gap < reach && -gap < reach;
    };
    // States: x from `first` on, at step k.
    std::int64_t k = 0, first = 0;
    std::vector<double> mass{1.0}, next;
    double exits = 0.0;
    for (int c = 1; c <= checkpoints; ++c) {
        const std::int64_t k2 = (total * c) / (checkpoints + 1);
        const std::int64_t delta = k2 - k;
        if (delta <= 0) continue;
        // Band at k2: x with |total x - n1 k2| < reach.
        const std::int64_t lo2 = std::max<std::int64_t>(0, (n1 * k2 - reach) / total - 1);
        const std::int64_t hi2 = std::min<std::int64_t>(n1, (n1 * k2 + reach) / total + 1);
        next.assign(static_cast<std::size_t>(std::max<std::int64_t>(hi2 - lo2 + 1, 0)), 0.0);
        for (std::size_t s = 0; s < mass.size(); ++s) {
            const double m = mass[s];
            if (!(m > 0.0)) continue;
            const std::int64_t a = first + static_cast<std::int64_t>(s);
            // j of the next delta steps are the first sample's: hypergeometric of the
            // total - k remaining steps, n1 - a of them the first sample's.
            const std::int64_t rest = total - k, succ = n1 - a;
            const std::int64_t jlo = std::max<std::int64_t>(0, delta - (rest - succ));
            const std::int64_t jhi = std::min(delta, succ);
            if (jlo > jhi) continue;
            auto mode = static_cast<std::int64_t>(static_cast<double>(delta + 1) * static_cast<double>(succ + 1) /
                                                  static_cast<double>(rest + 2));
            mode = std::min(std::max(mode, jlo), jhi);
            const auto choose = [&lf](std::int64_t u, std::int64_t v) {
                return lf[static_cast<std::size_t>(u)] - lf[static_cast<std::size_t>(v)] -
                       lf[static_cast<std::size_t>(u - v)];
            };
            const double peak =
                std::exp(choose(succ, mode) + choose(rest - succ, delta - mode) - choose(rest, delta)) * m;
            const auto place = [&](std::int64_t j, double w) {
                const std::int64_t b = a + j;
                if (inside(k2, b)) {
                    if (b >= lo2 && b <= hi2) next[static_cast<std::size_t>(b - lo2)] += w;
                } else {
                    exits += w;
                }
            };
            const double cut = peak * 1e-13;
            double w = peak;
            for (std::int64_t j = mode; j <= jhi && w > cut; ++j) {
                place(j, w);
                w *= static_cast<double>(succ - j) * static_cast<double>(delta - j) /
                     (static_cast<double>(j + 1) * static_cast<double>(rest - succ - delta + j + 1));
            }
            w = peak;
            for (std::int64_t j = mode; j > jlo && w > cut;) {
                w *= static_cast<double>(j) * static_cast<double>(rest - succ - delta + j) /
                     (static_cast<double>(succ - j + 1) * static_cast<double>(delta - j + 1));
                --j;
                place(j, w);
            }
        }
        mass.swap(next);
        first = lo2;
        k = k2;
    }
    return exits;
}

// Checkpoints of the fine bound of the exact method.
constexpr int kCheckpoints = 16;

double kept_floor(double bound) {
    bound *= 1.0 - kFloorMargin;
    return bound >= kSmallestFloor ? bound : 0.0;
}

}  // namespace

double ks_pvalue_floor(double statistic, std::uint64_t n1, std::uint64_t n2, bool fine) {
    if (n1 == 0 || n2 == 0 || !(statistic > 0.0) || statistic >= 1.0) return kNaN;
    if (std::max(n1, n2) > kExactMaxSize) {
        const double m = static_cast<double>(std::max(n1, n2)), n = static_cast<double>(std::min(n1, n2));
        const double big_n = std::nearbyint(m * n / (m + n));
        if (!(big_n >= 1.0) || big_n > 1e8 || statistic <= 0.5 / big_n) return kNaN;
        const double t = big_n * statistic, nxsquared = t * statistic;
        // kolmogn_sf's branches whose value may lie below the probability: 0.0 from
        // nxsquared 370, and Pelz and Good's approximation (both cheap).
        if (big_n > 140 && t > 1.0 && t < big_n - 1 && statistic < 0.5) {
            if (nxsquared >= 370.0) return kNaN;
            if (nxsquared < 2.2 && !(big_n <= 100000 && big_n * std::pow(statistic, 1.5) <= 1.4))
                return kNaN;
        }
        // The statistic reaches d when the count of n uniform values at or below 1/2 is at
        // least n/2 + n d or at most n/2 - n d.
        const auto n_int = static_cast<std::int64_t>(big_n);
        const double edge = 0.5 * big_n + big_n * statistic + 1e-9 * (big_n + 1.0);
        return kept_floor(binomial_tails(n_int, static_cast<std::int64_t>(std::floor(edge)) + 1));
    }
    const auto a = static_cast<std::int64_t>(n1), b = static_cast<std::int64_t>(n2);
    const std::int64_t g = std::gcd(a, b);
    const std::int64_t lcm = (a / g) * b;
    const auto h = static_cast<std::int64_t>(std::nearbyint(statistic * static_cast<double>(lcm)));
    if (h == 0) return kNaN;
    // The paths of the exact method that stand at |n2 x - n1 y| >= h g after k = x + y steps.
    const std::int64_t k = (a + b) / 2, reach = h * g, total = a + b;
    if (fine) return std::min(kept_floor(checkpoint_exits(a, b, reach, kCheckpoints)), 0.5);
    const std::int64_t lo = (a * k + reach + total - 1) / total;
    const std::int64_t below = a * k - reach;
    const std::int64_t hi = below >= 0 ? below / total : -1;
    // A probability just above 1 makes SciPy switch methods: bounds stay below 1/2, where the
    // switched values of such statistics never are.
    return std::min(kept_floor(hypergeometric_tails(a, b, k, lo, hi)), 0.5);
}

double ks_pvalue_floor_below(const KsPvalue& larger, double larger_statistic, double statistic, std::uint64_t n1,
                             std::uint64_t n2) {
    if (n1 == 0 || n2 == 0 || std::max(n1, n2) > kExactMaxSize || larger.agreement != KsAgreement::exact ||
        std::isnan(larger.value) || !(statistic <= larger_statistic))
        return kNaN;
    // Unequal sizes: sums of positive terms, which never leave [0, 1]. Equal sizes: an
    // alternating series whose terms fall fast, which SciPy leaves for the asymptotic method
    // when it rounds to just above 1 (see ks_pvalue_floor).
    const double bound = kept_floor(larger.value);
    return n1 == n2 ? std::min(bound, 0.5) : bound;
}

}  // namespace vaxo

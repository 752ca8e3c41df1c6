// P-values of the two-sided Kolmogorov-Smirnov test, as SciPy computes them.
//
// ks_pvalue answers scipy.stats.ks_2samp(a, b).pvalue (alternative
// 'two-sided', method 'auto') from the statistic and the two sample sizes:
// the exact distribution of the two-sample statistic for samples of at most
// 10,000 values, else the one-sample distribution scipy.stats.kstwo at the
// effective size round(n1 n2 / (n1 + n2)). Every branch is SciPy's algorithm
// with its arithmetic in its order, so the values are SciPy's bit for bit,
// except in the two branches of kstwo that multiply matrices or convolve
// vectors through NumPy (Durbin's matrix and Pomeranz's recursion): their
// rounding depends on the BLAS build, its kernel for the processor and its
// thread count, so there the result says that its value is this kernel's
// own evaluation of the same formula (a few units in the last place apart).
// Likewise Pelz and Good's approximation: SciPy evaluates its exponentials
// and powers through NumPy, whose vectorised exp and power are the C
// library's on some processors and its own (on AVX-512) on others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vaxo {

// How far a p-value of this family stands from SciPy's.
enum class KsAgreement : std::uint8_t {
    exact = 0,     // SciPy's value, bit for bit
    switched = 1,  // ks_2samp's exact method fails here (a probability just
                   // above 1): SciPy warns and takes the asymptotic value of
                   // the rounded statistic, which `value` holds (from a
                   // BLAS branch or not)
    blas = 2,      // a branch whose value depends on SciPy's BLAS (see above)
    numpy_math = 3,  // Pelz-Good where NumPy's exp and power are not the C
                     // library's (see set_numpy_math_is_c_library): `value`
                     // is within kKsNumpyMathError of SciPy's
};

// How far the Pelz-Good value (a p-value of at least 0.02 there) can stand from
// SciPy's: NumPy's exp and power are within a few units in the last place of
// the C library's, and the series adds a few dozen such terms of at most 1.
constexpr double kKsNumpyMathError = 1e-12;

// Whether NumPy's exp and power give the C library's values in this process,
// which makes the Pelz-Good values exact. The Python package tells once it
// has compared them; until then (and in programs without it) they are taken
// to differ. Safe to call from several threads.
void set_numpy_math_is_c_library(bool same);
bool numpy_math_is_c_library();

struct KsPvalue {
    double value;
    KsAgreement agreement;
};

// The p-value of ks_2samp for samples of n1 and n2 values (both at least 1)
// whose statistic is `statistic` (NaN gives NaN). Throws
// std::invalid_argument for an empty sample or a statistic outside [0, 1].
// Safe to call from several threads; SciPy's series of about n terms (for an
// effective size n of 10,000 or more and a moderate statistic, about a
// microsecond per term) is split over worker threads of its own.
KsPvalue ks_pvalue(double statistic, std::uint64_t n1, std::uint64_t n2);

// scipy.stats.kstwo.sf(d, n): the probability that the two-sided statistic
// of n values reaches d. Throws std::invalid_argument for n < 1.
KsPvalue kstwo_sf(double d, std::uint64_t n);

// scipy.special.smirnov(n, x): the probability that the one-sided statistic
// of n values reaches x, by the Birnbaum-Tingey series in double-double
// arithmetic as SciPy sums it. NaN for n < 1 or x outside [0, 1]. (SciPy
// takes n as a C int: beyond 2**31 - 1 it does not answer for n itself.)
double smirnov(std::int64_t n, double x);

// The two-sided Kolmogorov-Smirnov distance, fed the step heights of the two
// empirical distribution functions at each distinct value in ascending
// order. The differences are those ks_2samp takes: count / size of each
// sample, subtracted.
class KsDistance {
public:
    KsDistance(std::size_t n1, std::size_t n2)
        : n1_(static_cast<double>(n1)), n2_(static_cast<double>(n2)) {}

    void step(std::size_t below_a, std::size_t below_b) {
        const double diff =
            static_cast<double>(below_a) / n1_ - static_cast<double>(below_b) / n2_;
        max_ = std::max(max_, diff);
        min_ = std::min(min_, diff);
    }

    // Takes in the differences that `other`, of the same sample sizes, has seen.
    void merge(const KsDistance& other) {
        max_ = std::max(max_, other.max_);
        min_ = std::min(min_, other.min_);
    }

    // SciPy: minS = clip(-min, 0, 1); the statistic is minS when it exceeds maxS.
    double statistic() const {
        const double min_s = std::min(std::max(-min_, 0.0), 1.0);
        return min_s > max_ ? min_s : max_;
    }

private:
    double n1_, n2_;
    double max_ = -std::numeric_limits<double>::infinity();
    double min_ = std::numeric_limits<double>::infinity();
};

// A lower bound of ks_pvalue(statistic, n1, n2).value that costs a few
// logarithms and sums, where the p-value may cost much (the exact method, or
// SciPy's series of about n terms); NaN where the p-value is plain (1, 0, an
// empty sample) or has no sure bound (Pelz and Good's approximation, cheap). The bound
// is the probability that the two empirical distribution functions already
// differ by the statistic halfway through the pooled sample (or, for the
// asymptotic method's one-sample distribution, at the median), made smaller
// by a margin that covers the rounding of both computations. SciPy's value
// in these branches is that probability's exact value or larger. With `fine`
// the exact method's bound is the share of paths that leave the band at one
// of a few dozen checkpoints: a few times tighter, for some hundred times
// the cost (still far below the p-value's).
double ks_pvalue_floor(double statistic, std::uint64_t n1, std::uint64_t n2, bool fine = false);

// A lower bound of ks_pvalue(statistic, n1, n2).value from `larger`, the
// answer of ks_pvalue(larger_statistic, n1, n2) for a statistic at least as
// large: the probability of a larger distance is no larger, and the exact
// method's values stand within a far smaller share of that probability than
// the margin of ks_pvalue_floor. NaN where the exact method does not answer
// (samples of more than 10,000 values, or `larger` not SciPy's exact value)
// or the statistic is the larger one.
double ks_pvalue_floor_below(const KsPvalue& larger, double larger_statistic, double statistic, std::uint64_t n1,
                             std::uint64_t n2);

}  // namespace vaxo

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
#pragma once

#include <cstdint>

namespace vaxo {

// How far a p-value of this family stands from SciPy's.
enum class KsAgreement : std::uint8_t {
    exact = 0,     // SciPy's value, bit for bit
    switched = 1,  // ks_2samp's exact method fails here (a probability just
                   // above 1): SciPy warns and takes the asymptotic value of
                   // the rounded statistic, which `value` holds (from a
                   // BLAS branch or not)
    blas = 2,      // a branch whose value depends on SciPy's BLAS (see above)
};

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

}  // namespace vaxo

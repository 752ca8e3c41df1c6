// The Kolmogorov-Smirnov p-values on hand-worked cases and at the edges the
// bindings never reach (the Python tests compare them with SciPy).
#include <cmath>
#include <stdexcept>

#include "check.hpp"
#include "vaxo/ks.hpp"

TEST_CASE(ks_pvalue_of_hand_worked_exact_cases) {
    // One value against one: always apart, p = 1. Two against two: the
    // largest distance 1 in 2 of the 6 orders.
    const vaxo::KsPvalue one = vaxo::ks_pvalue(1.0, 1, 1);
    CHECK(one.value == 1.0 && one.agreement == vaxo::KsAgreement::exact);
    CHECK(vaxo::ks_pvalue(1.0, 2, 2).value == 1.0 / 3.0);
    // Three against one: the distance is 1 when the one value lies outside the
    // three, in 2 of the 4 positions.
    CHECK(vaxo::ks_pvalue(1.0, 3, 1).value == 0.5);
    CHECK(vaxo::ks_pvalue(0.0, 4000, 30000).value == 1.0);
    CHECK(std::isnan(vaxo::ks_pvalue(std::nan(""), 5, 7).value));
}

TEST_CASE(ks_pvalue_refuses_an_empty_sample) {
    CHECK_THROWS(std::invalid_argument, vaxo::ks_pvalue(0.5, 0, 3));
    CHECK_THROWS(std::invalid_argument, vaxo::ks_pvalue(0.5, 3, 0));
    CHECK_THROWS(std::invalid_argument, vaxo::kstwo_sf(0.5, 0));
}

TEST_CASE(kstwo_sf_outside_its_support_and_for_one_value) {
    CHECK(vaxo::kstwo_sf(0.0, 10).value == 1.0);
    CHECK(vaxo::kstwo_sf(0.05, 10).value == 1.0);  // at most 1 / 2n
    CHECK(vaxo::kstwo_sf(1.0, 10).value == 0.0);
    // One value: D = max(U, 1 - U) reaches d >= 1/2 with probability 2 (1 - d).
    CHECK(vaxo::kstwo_sf(0.75, 1).value == 0.5);
}

TEST_CASE(smirnov_edges) {
    CHECK(vaxo::smirnov(1, 0.25) == 0.75);
    CHECK(vaxo::smirnov(7, 0.0) == 1.0);
    CHECK(vaxo::smirnov(7, 1.0) == 0.0);
    CHECK(std::isnan(vaxo::smirnov(0, 0.5)));
    CHECK(std::isnan(vaxo::smirnov(5, 1.5)));
    // Far in the tail the survival function underflows to 0.
    CHECK(vaxo::smirnov(1000, 0.9) == 0.0);
}

TEST_CASE(ks_pvalue_floor_below_of_hand_worked_cases) {
    // Three against one: the distance 1 (the one value outside the three) has p = 1/2, the
    // distance 2/3 p = 1 (every order reaches it): the bound from 1 stays just below 1/2.
    const vaxo::KsPvalue top = vaxo::ks_pvalue(1.0, 3, 1);
    const double bound = vaxo::ks_pvalue_floor_below(top, 1.0, 2.0 / 3.0, 3, 1);
    CHECK(bound < 0.5 && bound > 0.4999 && bound <= vaxo::ks_pvalue(2.0 / 3.0, 3, 1).value);
    // Equal sizes: at most 1/2, where SciPy's exact method may switch to the asymptotic one.
    CHECK(vaxo::ks_pvalue_floor_below(vaxo::ks_pvalue(0.5, 2, 2), 0.5, 0.0, 2, 2) == 0.5);
    // No bound for a larger statistic, for the asymptotic method, or from a switched value.
    CHECK(std::isnan(vaxo::ks_pvalue_floor_below(top, 1.0, 1.0 + 1e-9, 3, 1)));
    CHECK(std::isnan(vaxo::ks_pvalue_floor_below(vaxo::ks_pvalue(0.05, 12000, 900), 0.05, 0.01, 12000, 900)));
    const vaxo::KsPvalue switched{0.9, vaxo::KsAgreement::switched};
    CHECK(std::isnan(vaxo::ks_pvalue_floor_below(switched, 0.5, 0.1, 30, 30)));
}

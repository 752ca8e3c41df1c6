"""Checks of the compiled Kolmogorov-Smirnov p-values against SciPy: `scipy.special.smirnov`,
`scipy.stats.kstwo.sf` branch by branch, and the p-value that `scipy.stats.ks_2samp` hands out for a
statistic and two sample sizes, on a table of more than 10,000 cases over every range where SciPy
changes its method; bit for bit, except where SciPy's value depends on its BLAS library or on
NumPy's exp and power (which are the C library's on some processors, NumPy's own on AVX-512 ones).
"""
import math
import threading
import warnings

import numpy as np
import pytest
import scipy.special
from scipy.stats import kstwo, ks_2samp
from scipy.stats._stats_py import _attempt_exact_2kssamp

from vaxo import _native
from vaxo.drift_measures import KS_SWITCHED_WARNING, _numpy_sum_block, kolmogorov_smirnov

EXACT, SWITCHED, BLAS, NUMPY_MATH = 0, 1, 2, 3
# Where SciPy multiplies matrices or convolves through NumPy, its rounding is its BLAS's; the core
# evaluates the same formula and stays this close (measured: 2.4e-15).
BLAS_TOLERANCE = 1e-14
# Where SciPy takes NumPy's exp and power (Pelz-Good), the core's C library values stay within the
# bound that its tree search allows for them (measured on AVX-512: 2e-15).
NUMPY_MATH_TOLERANCE = 1e-12


def same_bits(a, b) -> bool:
    return np.float64(a).tobytes() == np.float64(b).tobytes()


def kstwo_branch(d: float, n: int) -> str:
    """The method scipy.stats.kstwo.sf(d, n) takes: its support, then the choices of _kolmogn."""
    t = n * d
    if d <= 0.5 / n:
        return "below support"
    if d >= 1:
        return "above support"
    if t <= 1:
        return "Ruben-Gambino low"
    if t >= n - 1:
        return "Ruben-Gambino high"
    if d >= 0.5:
        return "smirnov, d >= 1/2"
    if n <= 140:
        if t * d <= 0.754693:
            return "Durbin matrix, n <= 140"
        if t * d <= 4:
            return "Pomeranz"
        return "smirnov, n <= 140"
    if t * d >= 370:
        return "zero"
    if t * d >= 2.2:
        return "smirnov"
    if n <= 100_000 and n * d**1.5 <= 1.4:
        return "Durbin matrix"
    return "Pelz-Good"


BLAS_BRANCHES = {"Durbin matrix, n <= 140", "Pomeranz", "Durbin matrix"}


def expected_agreement(branch: str) -> int:
    if branch == "Pelz-Good" and not _native.numpy_math_is_c_library():
        return NUMPY_MATH
    return BLAS if branch in BLAS_BRANCHES else EXACT


def agrees(p: float, agreement: int, value: float) -> bool:
    """Whether the core's p-value is SciPy's as closely as its agreement says."""
    if agreement == BLAS:
        return abs(p - value) <= BLAS_TOLERANCE
    if agreement == NUMPY_MATH:
        return abs(p - value) <= NUMPY_MATH_TOLERANCE
    return same_bits(p, value)


def effective_size(n1: int, n2: int) -> float:
    m, n = sorted([float(n1), float(n2)], reverse=True)
    return np.round(m * n / (m + n))


def scipy_pvalues(cases):
    """ks_2samp's p-value and whether it switches methods, per (statistic, n1, n2): its own steps,
    transcribed, with SciPy's exact routine and one vectorised kstwo call for the asymptotic ones."""
    values, switched, asymptotic = [None] * len(cases), [False] * len(cases), []
    for k, (d, n1, n2) in enumerate(cases):
        if max(n1, n2) <= 10_000:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                success, d_rounded, prob = _attempt_exact_2kssamp(n1, n2, math.gcd(n1, n2), d, "two-sided")
            if success:
                values[k] = np.clip(prob, 0, 1)
                continue
            switched[k], d = True, d_rounded
        asymptotic.append((k, d, effective_size(n1, n2)))
    if asymptotic:
        index, d, n = (np.array(column) for column in zip(*asymptotic))
        for k, value in zip(index, np.clip(kstwo.sf(d, n), 0, 1)):
            values[k] = value
    return values, switched


def statistic(rng, n1: int, n2: int, target: float) -> float:
    """A statistic that two samples of n1 and n2 values can have, |i/n1 - j/n2| computed as ks_2samp
    computes its steps, near `target`."""
    j = int(rng.integers(0, n2 + 1))
    i = int(np.clip(round((j / n2 + target * rng.choice([-1, 1])) * n1), 0, n1))
    return float(abs(np.float64(i) / n1 - np.float64(j) / n2))


def case_table():
    """(statistic, n1, n2) cases over every method ks_2samp and kstwo choose."""
    rng = np.random.default_rng(20240611)
    cases = []

    def add(n1, n2, targets):
        cases.extend((statistic(rng, n1, n2, t), n1, n2) for t in targets)

    # Exact: equal sizes (with the smallest distances, where SciPy's exact sum passes 1 and it
    # switches), small unequal sizes, a few up to 10,000.
    for _ in range(400):
        n = int(rng.integers(1, 3000))
        add(n, n, [1.5 / n, 3.5 / n, rng.uniform(0, 2.5 / math.sqrt(n)), rng.uniform(0, 1)])
    for _ in range(500):
        n1, n2 = (int(v) for v in rng.integers(1, 300, 2))
        add(n1, n2, [rng.uniform(0, 1), rng.uniform(0, 2 / math.sqrt(min(n1, n2)))])
    for _ in range(20):
        n1, n2 = (int(v) for v in rng.integers(5000, 10_001, 2))
        add(n1, n2, [rng.uniform(0, 0.03)])
    add(10_000, 10_000, [0.0001, 0.02])
    # Asymptotic, effective sizes up to 140: a large sample against a small one.
    for _ in range(700):
        n1, n2 = int(rng.integers(10_001, 60_000)), int(rng.integers(1, 145))
        add(n1, n2, rng.uniform(0, 1, 2).tolist() + rng.uniform(0, 2.2 / math.sqrt(n2), 4).tolist()
            + [rng.uniform(1 - 1.5 / n2, 1)])
    # Effective sizes up to 100,000, where the Durbin matrix takes the smallest distances.
    for _ in range(600):
        n1, n2 = int(rng.integers(10_001, 150_000)), int(rng.integers(145, 6_000))
        n = effective_size(n1, n2)
        targets = [rng.uniform(0, (1.4 / n) ** (2 / 3)), rng.uniform(0, 1.5 / math.sqrt(n)), rng.uniform(0, 1),
                   rng.uniform(1.6, 4) / math.sqrt(n), rng.uniform(0, 1.2 / n)]
        add(n1, n2, targets)
    # Larger effective sizes: Pelz-Good, SciPy's series at half a million values, its approximation
    # beyond a million, and p-values that underflow.
    for _ in range(300):
        n1, n2 = int(rng.integers(200_000, 8_000_000)), int(rng.integers(200_000, 8_000_000))
        n = effective_size(n1, n2)
        add(n1, n2, [rng.uniform(0.1, 1.45) / math.sqrt(n), rng.uniform(30, 100) / math.sqrt(n), rng.uniform(0, 1)])
        if n > 1_000_000:
            add(n1, n2, [rng.uniform(1.5, 5) / math.sqrt(n)])
    add(1_000_000, 1_000_000, [0.0024])
    return cases


@pytest.mark.slow
def test_ks_pvalue_is_ks_2samps_on_a_table_over_every_method():
    cases = case_table()
    assert len(cases) >= 10_000
    expected, switched = scipy_pvalues(cases)
    branches = {}
    for (d, n1, n2), value, was_switched in zip(cases, expected, switched):
        p, agreement = _native.ks_pvalue(d, n1, n2)
        exact_method = max(n1, n2) <= 10_000 and not was_switched
        branch = "exact" if exact_method else kstwo_branch(d, effective_size(n1, n2))
        branches[branch] = branches.get(branch, 0) + 1
        assert agreement == (SWITCHED if was_switched else expected_agreement(branch)), (d, n1, n2, branch)
        assert agrees(p, agreement, value), (d, n1, n2, p, value)
    assert sum(switched) >= 20
    for branch in ["exact", "below support", "Ruben-Gambino low", "Ruben-Gambino high", "smirnov, d >= 1/2",
                   "Durbin matrix, n <= 140", "Pomeranz", "smirnov, n <= 140", "zero", "smirnov",
                   "Durbin matrix", "Pelz-Good"]:
        assert branches.get(branch, 0) >= 20, (branch, branches)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 50, 140, 141, 1000, 25_000, 100_000, 3_000_000])
def test_kstwo_sf_is_scipys_on_a_grid(n):
    near = 101 if n < 10_000 else 31
    grid = np.concatenate([np.linspace(0, 1, 201), np.linspace(0, 3 / math.sqrt(n), near), [0.5 / n, 1 / n, 1 - 1 / n]])
    if n >= 100_000:  # leave SciPy's series of n terms to the table above
        grid = grid[(n * grid**2 < 2.2) | (grid > 0.07)]
    expected = kstwo.sf(grid, n)
    for d, value in zip(grid, expected):
        p, agreement = _native.kstwo_sf(float(d), n)
        assert agreement == expected_agreement(kstwo_branch(d, n)), (d, n)
        assert agrees(p, agreement, value), (d, n, p, value)


@pytest.mark.parametrize(
    "n", [1, 2, 3, 9, 10, 11, 140, 1001, 65_536, pytest.param(1_000_000, marks=pytest.mark.slow), 1_000_001,
          40_000_000])
def test_smirnov_is_scipys(n):
    rng = np.random.default_rng(n)
    # SciPy sums about n terms for x near 1 / sqrt(n): few such points for large n.
    near = 40 if n <= 10_000 else 6 if n < 1_000_000 else 1
    xs = np.concatenate([rng.uniform(0, 1, 40), rng.uniform(0, 4 / math.sqrt(n), near),
                         [0.0, 1.0, 1 / n, 0.5 / n, 1 - 1 / n, 0.5, -0.1, 1.1, np.nan]])
    for x in xs:
        assert same_bits(_native.smirnov(n, float(x)), scipy.special.smirnov(n, x)), (n, x)


# (n, x) for which SciPy's series stops at the last term of one of the compiled series' rounds (of 32,
# 64, 128, ... terms from its first) or at the first of the next, and one stop within the first round.
SERIES_STOPS = [(64, 0.5525), (64, 0.4675), (64, 0.4525), (150, 0.3075), (150, 0.3025), (300, 0.195),
                (300, 0.1925), (500, 0.0375), (1500, 0.1675), (2000, 0.26)]


@pytest.mark.parametrize("n, x", SERIES_STOPS)
def test_smirnov_stops_its_series_where_scipy_stops(n, x):
    # The neighbours too: they stop a term or so before or after.
    for value in (np.nextafter(x, 0.0), x, np.nextafter(x, 1.0), x * (1 - 1e-3), x * (1 + 1e-3)):
        assert same_bits(_native.smirnov(n, float(value)), scipy.special.smirnov(n, value)), (n, value)


def test_smirnov_of_no_values_is_nan():
    assert np.isnan(_native.smirnov(0, 0.5))
    assert np.isnan(scipy.special.smirnov(0, 0.5))


def test_hand_worked_exact_p_values():
    # Two samples of one value each always differ by 1; of two values each, by 1 in 2 of the 6
    # orders (both of one sample below both of the other).
    assert _native.ks_pvalue(1.0, 1, 1) == (1.0, EXACT)
    assert _native.ks_pvalue(1.0, 2, 2) == (1 / 3, EXACT)
    assert _native.ks_pvalue(0.0, 5000, 20_000) == (1.0, EXACT)
    assert _native.ks_pvalue(np.nan, 5, 7)[0] != _native.ks_pvalue(np.nan, 5, 7)[0]


@pytest.mark.parametrize(
    "call, message",
    [(lambda: _native.ks_pvalue(0.5, 0, 3), "'n1' argument must be at least 1"),
     (lambda: _native.ks_pvalue(0.5, 3, -1), "'n2' argument must be at least 1"),
     (lambda: _native.kstwo_sf(0.5, 0), "'n' argument must be at least 1"),
     (lambda: _native.ks_pvalue(-0.1, 3, 4), r"lies in \[0, 1\], got -0.1"),
     (lambda: _native.ks_pvalue(1.5, 30_000, 40_000), r"lies in \[0, 1\], got 1.5")],
)
def test_sizes_below_one_and_statistics_outside_the_unit_interval_are_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_kolmogorov_smirnov_warns_where_scipy_switches_methods():
    # Equal sizes at the smallest distance: SciPy's exact sum passes 1 and it switches, with a warning.
    a, b = np.arange(30.0), np.arange(30.0) + 0.5
    assert _native.ks_pvalue(_native.ks_statistic(a, b), 30, 30)[1] == SWITCHED
    with pytest.warns(RuntimeWarning, match="Exact calculation unsuccessful"):
        expected = ks_2samp(a, b).pvalue
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        assert kolmogorov_smirnov(a, b).value == expected
    assert [(w.category, str(w.message)) for w in said] == [(RuntimeWarning, KS_SWITCHED_WARNING)]


@pytest.mark.parametrize("shift", [0.0, 0.002, 0.2])
def test_kolmogorov_smirnov_takes_scipys_value_where_its_blas_decides(shift):
    # An effective size of 100 and a small statistic: the Durbin matrix or Pomeranz's recursion.
    rng = np.random.default_rng(5)
    a, b = np.sort(rng.normal(size=20_000)), np.linspace(-2, 2, 100) + shift
    d = _native.ks_statistic(a, b)
    if kstwo_branch(d, 100) in BLAS_BRANCHES:
        assert _native.ks_pvalue(d, 20_000, 100)[1] == BLAS
    assert kolmogorov_smirnov(a, b).value == ks_2samp(a, b).pvalue


def test_p_values_from_many_threads_equal_serial_ones():
    rng = np.random.default_rng(8)
    cases = [(float(d), int(n1), int(n2)) for d, n1, n2 in
             zip(rng.uniform(0, 0.05, 40), rng.integers(100, 40_000, 40), rng.integers(100, 40_000, 40))]
    serial = [_native.ks_pvalue(*case) for case in cases]
    threaded = [None] * len(cases)

    def work(k):
        threaded[k] = _native.ks_pvalue(*cases[k])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(cases))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert threaded == serial


def test_drift_summaries_carry_the_p_value_of_their_statistic():
    rng = np.random.default_rng(9)
    columns = [(rng.normal(size=n1), rng.normal(0.01, size=n2), False) for n1, n2 in
               [(300, 200), (20_000, 15_000), (12_000, 90)]]
    columns.append((rng.integers(0, 5, 800).astype(float), rng.integers(0, 6, 900).astype(float), True))
    columns.append((np.array([1.0, np.nan]), np.array([2.0, 3.0]), True))
    columns.append((np.array([1.0, np.nan, 4.0]), np.array([2.0, 3.0, np.nan, 5.0]), False))
    with_pvalues = _native.summarize_drift(columns, 10_000, _numpy_sum_block(), 1000, ks_pvalues=True)
    without = _native.summarize_drift(columns, 10_000, _numpy_sum_block(), 1000)
    for (a, b, _), summary, plain in zip(columns, with_pvalues, without):
        assert plain[9] is None
        p, agreement = summary[9]
        # The test compares the values present.
        expected = _native.ks_pvalue(summary[8], np.count_nonzero(~np.isnan(a)), np.count_nonzero(~np.isnan(b)))
        assert agreement == expected[1] and same_bits(p, expected[0])

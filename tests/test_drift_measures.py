"""Binning of two samples, PSI, Jensen-Shannon, the earth mover's distance and a custom auto-binned
drift measure."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy, wasserstein_distance

from vaxo.drift_measures import (
    DriftMeasure,
    created_expected_new_histogram,
    drift_measure,
    earth_mover_distance,
    psi,
    jensen_shannon,
    ks_samples,
)


def _samples():
    x = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
    y = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
    return x, y


def test_drift_categorical_binning():
    x, y = _samples()
    dist1, dist2 = created_expected_new_histogram(x, y, is_categorical=True)
    assert len(dist1) == 4
    assert len(dist2) == 4
    assert sum(dist1) == pytest.approx(1)
    assert sum(dist2) == pytest.approx(1)


def test_drift_continuous_binning1():
    x, y = _samples()
    dist1, dist2 = created_expected_new_histogram(x, y, number_of_bins=10)
    assert len(dist1) == 10
    assert len(dist2) == 10
    assert sum(dist1) == pytest.approx(1)
    assert sum(dist2) == pytest.approx(1)


def test_drift_continuous_binning2():
    x, y = _samples()
    breakpoints = [0.0, 2, 4, 6, 8, 10]
    dist1, dist2 = created_expected_new_histogram(x, y, breakpoints=breakpoints)
    assert len(dist1) == 5
    assert len(dist2) == 5
    assert sum(dist1) == pytest.approx(1)
    assert sum(dist2) == pytest.approx(1)


def test_psi():
    x, y = _samples()
    assert psi(x, y, is_categorical=True).value == pytest.approx(3.29552463)


def test_psi_one_empty_categorical():
    x, _ = _samples()
    assert psi(x, [], is_categorical=True).value is None


def test_psi_one_empty_continuous():
    x, _ = _samples()
    assert psi(x, []).value is None


def test_jensen_shannon():
    x, y = _samples()
    assert jensen_shannon(x, y, is_categorical=True).value == pytest.approx(0.404841438)


def test_jensen_shannon_one_empty_categorical():
    x, _ = _samples()
    assert jensen_shannon(x, [], is_categorical=True).value is None


def test_jensen_shannon_one_empty_continuous():
    x, _ = _samples()
    assert jensen_shannon(x, []).value is None


def test_drift_measure_custom():
    x, y = _samples()

    @drift_measure(autobin=True)
    def kl_divergence(expected_dist, new_dist):
        return entropy(expected_dist, new_dist)

    assert type(kl_divergence(x, y, is_categorical=True)) == DriftMeasure  # noqa: E721
    assert kl_divergence(x, y, is_categorical=True).value == pytest.approx(0.510825623)


def test_earth_mover_distance_sums_scipys_terms_exactly():
    # SciPy sums the same terms with BLAS's dot product, whose order (and so the last bits of the
    # distance) depends on the BLAS build and the processor: it is compared to a tolerance. The
    # library's sum is exact: the same terms in any order give the same distance.
    rng = np.random.default_rng(3)
    for n, m in [(1, 4), (7, 7), (300, 41), (2000, 1999)]:
        u, v = rng.normal(size=n), rng.exponential(size=m)
        found = earth_mover_distance(u, v).value
        assert found == pytest.approx(wasserstein_distance(u, v), rel=1e-12)
        merged = np.sort(np.concatenate([u, v]))
        terms = (np.abs(np.searchsorted(np.sort(u), merged[:-1], "right") / n
                        - np.searchsorted(np.sort(v), merged[:-1], "right") / m) * np.diff(merged))
        assert found == math.fsum(rng.permutation(terms))
    assert earth_mover_distance([1, 2, 2], [2, 1, 2]).value == 0.0
    with pytest.raises(ValueError):
        earth_mover_distance([], [1.0])  # SciPy's own refusal


@pytest.mark.parametrize("unit", ["ns", "us"])
@pytest.mark.parametrize("kind", ["datetime64", "timedelta64"])
def test_numpy_dates_beside_texts_rank_as_the_equal_pandas_objects(kind, unit):
    # Date-times beside a text cannot be ordered together: they are ranked as labels, and a NumPy
    # datetime64 of nanoseconds must meet the Timestamp that equals it, not its integer.
    stamps = np.array(["2024-01-02", "2024-01-03", "2024-01-02"], dtype=f"datetime64[{unit}]")
    values = stamps if kind == "datetime64" else stamps - np.datetime64("2024-01-01", unit)
    mixed = pd.Series([*pd.Series(values).astype(object)[:2], "n/a"], dtype=object)
    for expected in (pd.Series(values), values):
        ranks, mixed_ranks = ks_samples(expected, mixed)
        assert ranks[0] == ranks[2] == mixed_ranks[0] and ranks[1] == mixed_ranks[1]
        assert len(set(ranks) | set(mixed_ranks)) == 3

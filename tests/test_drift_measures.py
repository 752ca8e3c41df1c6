"""Binning of two samples, PSI, Jensen-Shannon and a custom auto-binned drift measure."""
import pytest
from scipy.stats import entropy

from vaxo.drift_measures import (
    DriftMeasure,
    created_expected_new_histogram,
    drift_measure,
    psi,
    jensen_shannon,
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

"""Binning of two samples, PSI, Jensen-Shannon, the earth mover's distance and a custom auto-binned
drift measure; how the drift and correlation measures read their samples."""
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy, ks_2samp, wasserstein_distance

from vaxo.drift_measures import (
    DriftMeasure,
    created_expected_new_histogram,
    drift_measure,
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    ks_samples,
    psi,
)
from vaxo.measures import cramersv, epsilonSquare, pearsons, pointbiserial, rankbiserial, spearmans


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


# Values that are no sample of one column: the error each gets, and what its message says it got.
NO_SAMPLES = [
    (None, TypeError, "Got None"),
    ({"a": 0.2, "b": 0.8}, TypeError, "Got dict {'a': 0.2, 'b': 0.8}"),
    ("ab", TypeError, "Got the text 'ab'"),
    (0.5, TypeError, "Got float 0.5"),
    ([[0.2, 0.8], [0.5, 0.5]], ValueError, "one value per row"),
    ([[0.2], [0.3, 0.5]], ValueError, "one value per row"),
    ([0.2, [0.3, 0.5]], ValueError, "one value per row"),
    (np.full((2, 2), 0.5), ValueError, "one value per row"),
    (pd.DataFrame({"a": [0.2, 0.8], "b": [0.5, 0.5]}), ValueError, "a frame of 2 columns"),
]
NO_SAMPLE_IDS = ["None", "dict", "text", "number", "nested lists", "ragged lists", "a list inside", "2-D array",
                 "frame of two columns"]
_COMPARED = [kolmogorov_smirnov, earth_mover_distance, kl_divergence, jensen_shannon_distance]
# The correlation measures read their two samples as the drift measures do.
_SAMPLED = [*_COMPARED, pearsons, spearmans, cramersv, pointbiserial, rankbiserial, epsilonSquare]


@pytest.mark.parametrize("second", [False, True], ids=["first sample", "second sample"])
@pytest.mark.parametrize("value, error, message", NO_SAMPLES, ids=NO_SAMPLE_IDS)
@pytest.mark.parametrize("measure", _SAMPLED, ids=lambda m: m.__name__)
def test_what_is_no_sample_is_refused_naming_the_argument(measure, value, error, message, second):
    names = ("x", "y") if measure in _SAMPLED[len(_COMPARED):] else ("expected_dist", "new_dist")
    samples = {names[0]: [0.2, 0.8], names[1]: [0.5, 0.6], names[second]: value}
    with pytest.raises(error, match=f"The '{names[second]}' argument must be a sample of values.*"
                                    f"{re.escape(message)}"):
        measure(**samples)


@pytest.mark.parametrize(
    "measure, reference",
    [(kolmogorov_smirnov, lambda u, v: ks_2samp(u, v).pvalue), (earth_mover_distance, wasserstein_distance),
     (kl_divergence, entropy), (jensen_shannon_distance, jensenshannon)],
    ids=lambda m: getattr(m, "__name__", ""),
)
def test_a_frame_of_one_column_is_measured_as_its_column(measure, reference):
    expected, new = [0.1, 0.4, 0.2, 0.3], [0.35, 0.3, 0.25, 0.1]
    found = measure(pd.DataFrame({"p": expected}), pd.DataFrame({"q": new})).value
    assert np.ndim(found) == 0
    assert found == pytest.approx(reference(expected, new), rel=1e-12)


@pytest.mark.parametrize("measure", _COMPARED[1:], ids=lambda m: m.__name__)
@pytest.mark.parametrize(
    "expected, new, message",
    [([], [0.5, 0.5], "The 'expected_dist' argument must hold at least one value"),
     ([0.5, 0.5], np.array([]), "The 'new_dist' argument must hold at least one value"),
     (["a", "b"], [0.5, 0.5], "The 'expected_dist' argument must hold numbers")],
    ids=["empty", "empty array", "texts"],
)
def test_concept_drift_measures_refuse_distributions_without_numbers(measure, expected, new, message):
    with pytest.raises(ValueError, match=message):
        measure(expected, new)


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance], ids=lambda m: m.__name__)
def test_distributions_over_different_outcomes_are_refused(measure):
    with pytest.raises(ValueError, match="The 'expected_dist' and 'new_dist' arguments must have the same length. "
                                         "Got 2 and 3 values instead."):
        measure([0.5, 0.5], [0.2, 0.3, 0.5])


def test_the_kolmogorov_smirnov_test_of_an_empty_sample_is_nan():
    assert np.isnan(kolmogorov_smirnov([], [0.5, 0.5]).value)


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

"""The compiled nearest-rows search of the individual-fairness metric, against scikit-learn's ball tree."""
import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo import _native, metrics
from vaxo.metrics import individual_fairness


def ball_tree(scaled, k):
    search = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled)
    return search.kneighbors(scaled, return_distance=False)[:, :k]


def table(seed, n, d, codes=0):
    """Normal columns and ``codes`` columns of a few integer codes, standardised."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:, :codes] = rng.integers(0, 4, size=(n, codes))
    return StandardScaler().fit_transform(x)


@pytest.mark.parametrize("n, d, codes", [(11, 1, 0), (40, 3, 1), (300, 13, 8), (2001, 6, 2)])
def test_nearest_rows_equal_the_ball_tree(n, d, codes):
    for seed in range(3):
        scaled = table(seed, n, d, codes)
        found = _native.nearest_rows(scaled, 5)
        assert found is not None and np.array_equal(found, ball_tree(scaled, 5))


def test_equal_distances_and_missing_values_are_left_to_the_ball_tree():
    scaled = table(1, 50, 4)
    duplicated = np.vstack([scaled, scaled[:3]])  # a row and its copy are equally near to every row
    assert _native.nearest_rows(duplicated, 5) is None
    scaled[7, 2] = np.nan
    assert _native.nearest_rows(scaled, 5) is None
    with pytest.raises(ValueError, match="'k' must be less than the number of rows 50, got 50"):
        _native.nearest_rows(table(1, 50, 4), 50)
    with pytest.raises(ValueError, match="two-dimensional"):
        _native.nearest_rows(np.zeros(5), 1)


@pytest.mark.parametrize("duplicates", [False, True])
@pytest.mark.parametrize("integers", [False, True])
def test_individual_fairness_equals_the_ball_tree_version(duplicates, integers):
    rng = np.random.default_rng(3)
    data = rng.normal(size=(400, 5))
    if duplicates:  # equal distances: the ball tree decides
        data[200:] = data[:200]
    pred = rng.integers(0, 2, 400) if integers else rng.random(400)
    nearest = ball_tree(StandardScaler().fit_transform(data), metrics.CONSISTENCY_NEIGHBOURS)
    assert np.array_equal(metrics._nearest_rows(data, metrics.CONSISTENCY_NEIGHBOURS), nearest)
    counterfactual = ball_tree(StandardScaler().fit_transform(data), metrics.FAIRNESS_NEIGHBOURS)
    assert np.array_equal(metrics._nearest_rows(data, metrics.FAIRNESS_NEIGHBOURS), counterfactual)
    expected = round(float(1 - np.mean(np.abs(pred - pred[nearest].mean(axis=1)))), 2)
    assert individual_fairness(data=data, pred=pred) == {"individual_fairness": expected}

"""The compiled ball tree and neighbour search, against scikit-learn's BallTree and NearestNeighbors."""
import numpy as np
import pytest
from sklearn.neighbors import BallTree, NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo import _native


def table(seed, n, d, codes=0, copies=0):
    """Normal columns, ``codes`` of them replaced by a few integer codes, and the first ``copies``
    rows repeated at the end; standardised."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:, :codes] = rng.integers(0, 4, size=(n, codes))
    x = np.vstack([x, x[:copies]])
    return np.ascontiguousarray(StandardScaler().fit_transform(x))


# Tables of unequal and of equal distances: integer codes, repeated rows, one column.
TABLES = [(11, 1, 0, 0), (40, 3, 1, 0), (300, 13, 8, 0), (2001, 6, 2, 0), (500, 4, 4, 0),
          (400, 5, 0, 200), (1000, 2, 2, 300), (64, 1, 1, 0)]


@pytest.mark.parametrize("n, d, codes, copies", TABLES)
def test_ball_tree_is_scikit_learns(n, d, codes, copies):
    for seed in range(2):
        x = table(seed, n, d, codes, copies)
        _, order, nodes, centroids = BallTree(x, leaf_size=30).get_arrays()
        found = _native.ball_tree(x)
        assert np.array_equal(found[0], order)
        assert np.array_equal(found[1], nodes["idx_start"]) and np.array_equal(found[2], nodes["idx_end"])
        assert np.array_equal(found[3], centroids[0]) and np.array_equal(found[4], nodes["radius"])


@pytest.mark.parametrize("n, d, codes, copies", TABLES)
@pytest.mark.parametrize("k", [1, 5, 10])
def test_nearest_rows_are_the_ball_trees_equal_distances_included(n, d, codes, copies, k):
    for seed in range(2):
        x = table(seed, n, d, codes, copies)
        expected = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(x).kneighbors(
            x, return_distance=False)
        assert np.array_equal(_native.nearest_rows(x, k), expected)


@pytest.mark.parametrize(
    "x, k, error, message",
    [
        (table(1, 50, 4), 0, ValueError, "'k' argument must be at least 1"),
        (table(1, 12, 4), 13, ValueError, "at most the number of rows \\(12\\)"),
        (table(1, 50, 4), 16, ValueError, "at most 15"),
        (np.zeros(5), 1, ValueError, "two-dimensional"),
        (np.where(np.eye(12, 3) > 0, np.nan, 1.0), 2, ValueError, "finite values. Got nan at row 0"),
        (np.full((12, 2), np.inf), 2, ValueError, "finite values"),
    ],
)
def test_bad_tables_are_refused(x, k, error, message):
    with pytest.raises(error, match=message):
        _native.nearest_rows(x, k)

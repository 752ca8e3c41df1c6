"""The compiled nearest-row search and the metrics' search, against the rule written out by brute
force: equal distances in ascending row number, whatever scikit-learn's ball tree would do."""
import numpy as np
import pytest
from sklearn.preprocessing import StandardScaler

from tests.reference.neighbours import nearest_rows
from vaxo import _native, metrics


def table(seed, n, d, codes=0, copies=0):
    """Normal columns, ``codes`` of them replaced by a few integer codes, and the first ``copies``
    rows repeated at the end; standardised."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, d))
    x[:, :codes] = rng.integers(0, 4, size=(n, codes))
    x = np.vstack([x, x[:copies]])
    return np.ascontiguousarray(StandardScaler().fit_transform(x))


# Tables of unequal and of equal distances: integer codes, repeated rows, one column, many columns.
TABLES = [(11, 1, 0, 0), (40, 3, 1, 0), (300, 13, 8, 0), (2001, 6, 2, 0), (500, 4, 4, 0),
          (400, 5, 0, 200), (1000, 2, 2, 300), (64, 1, 1, 0), (150, 70, 60, 30)]


@pytest.mark.parametrize("n, d, codes, copies", TABLES)
@pytest.mark.parametrize("k", [1, 5, 10, 15])
def test_nearest_rows_follow_the_tie_rule(n, d, codes, copies, k):
    k = min(k, n + copies)
    for seed in range(2):
        x = table(seed, n, d, codes, copies)
        assert np.array_equal(_native.nearest_rows(x, k), nearest_rows(x, k))


def test_equal_distances_go_by_row_number():
    # Four corners of a square and its centre: the centre's four neighbours are equally far.
    x = np.array([[1.0, 1.0], [-1.0, 1.0], [0.0, 0.0], [1.0, -1.0], [-1.0, -1.0], [0.0, 0.0]])
    found = _native.nearest_rows(x, 6)
    # The centre's copy (row 5) is as near to row 2 as row 2 itself; the lower number comes first.
    assert found[2].tolist() == [2, 5, 0, 1, 3, 4]
    assert found[5].tolist() == [2, 5, 0, 1, 3, 4]
    assert found[0].tolist() == [0, 2, 5, 1, 3, 4]


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_the_metrics_search_takes_the_same_rule_in_any_precision(dtype):
    # Narrow floats are standardised in their own precision; their nearest rows are found by the
    # same rule over the standardised values.
    rng = np.random.default_rng(4)
    data = rng.integers(0, 3, size=(400, 3)).astype(dtype)
    scaled = StandardScaler().fit_transform(data)
    assert np.array_equal(metrics._nearest_rows(data, 5), nearest_rows(scaled.astype(np.float64), 10)[:, :5])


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

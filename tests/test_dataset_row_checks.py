"""The row checks of the pandas datasets over many rows: the rows they select, read lazily.

Each check is compared with the same selection written eagerly in plain pandas, iterated
with `iterrows`: labels, row values, record identifiers, column order and count.
"""
import numpy as np
import pandas as pd
import pytest

from vaxo.datasets import SimpleDatasetBuilder
from vaxo.datasets.pandas._quality import OffendingRows

N_ROWS = 3_000  # more than two blocks of rows


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(5)
    start = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 400, N_ROWS), unit="D")
    end = start + pd.to_timedelta(rng.integers(-5, 60, N_ROWS), unit="D")
    data = pd.DataFrame({
        "ref": np.where(rng.random(N_ROWS) < 0.05, np.nan, np.arange(N_ROWS, dtype=float)),
        "code": [f"c{i}" if i % 37 else None for i in range(N_ROWS)],
        "start": start,
        "end": end.where(rng.random(N_ROWS) > 0.05),
        "low": rng.integers(0, 3, N_ROWS),
        "high": rng.integers(0, 3, N_ROWS),
        "kind": rng.choice(["a", "b"], N_ROWS),
        "y": rng.integers(0, 2, N_ROWS),
    })
    copies = rng.choice(N_ROWS, 100, replace=False)
    data.loc[data.index[-100:], ["start", "end", "low", "high", "kind", "y"]] = (
        data.loc[copies, ["start", "end", "low", "high", "kind", "y"]].to_numpy()
    )
    return data


@pytest.fixture(scope="module")
def dataset(frame):
    return SimpleDatasetBuilder.dataset(
        frame, label="y", id_col=["ref", "code"], date_col=["start", "end"], cat_col=["kind", "low", "high"],
        train_valid_test_splits=(0.5, 0.3, 0.2), register_creation=False,
    )


def whole(dataset):
    """All rows of the dataset in its own order, features then target, labelled 0 to N-1."""
    return pd.concat([dataset.all_features, dataset.target], axis=1)


def texts(rows, names):
    return ["|".join(f"{name}={row[name]}" for name in names) for _, row in rows.iterrows()]


def assert_same_rows(found, expected):
    found = list(found)
    assert [label for label, _ in found] == list(expected.index)
    for (_, row), (_, expected_row) in zip(found, expected.iterrows()):
        pd.testing.assert_series_equal(row, expected_row)


def test_ordering_rows_equal_the_eager_selection(dataset):
    table = whole(dataset)
    selected = table[(table["start"] > table["end"]).to_numpy()]
    expected = selected[["start", "end"]].copy()
    expected.insert(0, "order_violation_id", texts(selected, ["ref", "code"]))
    rows = dataset.check_column_ordering_violations(gt_feature="end", lt_feature="start")
    assert len(rows) == len(expected) > OffendingRows.BLOCK // 10
    assert_same_rows(rows, expected)
    records, values = rows.head_columns(["order_violation_id", "start"], 5)
    assert records == expected["order_violation_id"].tolist()[:5]
    assert values == expected["start"].tolist()[:5]


def test_missing_id_rows_equal_the_eager_selection(dataset):
    features = dataset.all_features
    selected = features[features["ref"].isna().to_numpy()]
    expected = selected.assign(missing_record_id=texts(selected, ["code"]))
    rows = dataset.check_missing_ids(id_feature="ref")
    assert_same_rows(rows, expected)
    # Without primary ids a row is identified by its position among all rows.
    by_position = dataset.check_missing_ids(id_feature="code", primary_ids=[])
    expected_positions = list(features.index[features["code"].isna().to_numpy()])
    assert [row["missing_record_id"] for _, row in by_position] == expected_positions


@pytest.mark.parametrize("ids", [None, []])
def test_duplicate_rows_equal_the_eager_selection(dataset, ids):
    table = whole(dataset)
    subset = sorted(set(dataset.all_feature_names) - {"ref", "code"})
    selected = table[(table[subset].duplicated(keep=False) & table[subset].notna().all(axis=1)).to_numpy()].copy()
    if ids is None:
        selected["duplicate_record_id"] = texts(selected, ["ref", "code"])
    else:
        selected["duplicate_record_id"] = range(len(selected))
    rows = dataset.check_duplicate_row_violations(duplicate_features_subset=subset, ids=ids)
    assert len(rows) == len(selected) >= 100
    assert_same_rows(rows, selected)
    # Read in bulk from a later block: positions among the selected rows keep counting.
    head = rows.head_columns(["duplicate_record_id", "low"], len(rows))
    assert head == [selected["duplicate_record_id"].tolist(), selected["low"].tolist()]


def test_reading_stops_where_the_reader_stops(dataset, monkeypatch):
    monkeypatch.setattr(OffendingRows, "BLOCK", 50)
    made = []
    rows = dataset.check_column_ordering_violations(gt_feature="end", lt_feature="start")
    original = rows._record_ids
    monkeypatch.setattr(rows, "_record_ids", lambda positions, start: made.append(len(positions)) or original(positions, start))
    first = next(rows)
    assert len(rows) > 100 and first[1]["order_violation_id"].startswith("ref=")
    assert made == [50]
    assert iter(rows) is rows and sum(1 for _ in rows) == len(rows) - 1
    assert rows.head_columns(["order_violation_id"], 0) == [[]]


@pytest.mark.parametrize(
    "values",
    [
        [3.0, np.nan, -1.0, 3.0],
        [np.nan, np.nan],
        [0.0, -0.0, 2.0],
        [-0.0, 0.0, np.nan],
        [5, -3, 5, 2**62],
        [np.inf, -np.inf, 1.0],
    ],
)
def test_categories_and_extremes_equal_pandas(values):
    column = pd.Series(values)
    frame = pd.DataFrame({"v": column, "y": [0, 1] * (len(values) // 2) + [0] * (len(values) % 2)})
    ds = SimpleDatasetBuilder.dataset(frame, label="y", cont_col=["v"], train_valid_test_splits=(1.0, 0.0, 0.0),
                                      register_creation=False)
    stored = ds.feature("v")
    unique = stored.unique()
    expected = sorted(v for v in unique if not pd.isna(v)) + [v for v in unique if pd.isna(v)][:1]
    found = ds.get_feature_categories("v")
    assert len(found) == len(expected)
    for got, want in zip(found, expected):
        assert type(got) is type(want) and np.signbit(got) == np.signbit(want)
        assert got == want or (np.isnan(got) and np.isnan(want))
    for got, want in ((ds.feature_min("v"), stored.min()), (ds.feature_max("v"), stored.max())):
        assert type(got) is type(want)
        assert (np.isnan(got) and np.isnan(want)) or (got == want and np.signbit(got) == np.signbit(want))

"""Durations and whole numbers beyond 2**53 are measured as the values they are.

The dataset builders read a duration (NumPy's timedelta64 of any unit, or arrow's duration, which they
read as timedelta64 of its unit) as its seconds, a missing one as a missing value: the same waits give
the findings of the same waits held as float seconds, whatever the unit of each dataset. A nullable
integer column (``Int64``, ``UInt64``; the builders make one of an arrow integer column with a null) is
read exactly, each whole number its own value, as the column without its missing values is read.
"""
import importlib.util
import uuid

import numpy as np
import pandas as pd
import pytest
import scipy.stats

import vaxo
from vaxo import SimpleDatasetBuilder

from .test_text_representations import cells

HAS_GREAT_EXPECTATIONS = importlib.util.find_spec("great_expectations") is not None
ROWS = 400


def _seconds(seed, shift=0.0, missing=0.0):
    """Waits in whole seconds (a gamma of mean 240 s) and ``shift`` seconds more, a share ``missing`` missing."""
    rng = np.random.default_rng(seed)
    seconds = rng.gamma(4, 60, ROWS).round() + shift
    seconds[rng.random(ROWS) < missing] = np.nan
    return seconds


def _durations(seconds, unit):
    """The seconds as durations of the unit, NumPy's ("us") or arrow's ("arrow us")."""
    durations = pd.Series(pd.to_timedelta(seconds, unit="s"))
    if unit.startswith("arrow"):
        import pyarrow as pa

        return pd.Series(pd.array(pa.array(durations, type=pa.duration(unit.split()[1]))))
    return durations.astype(f"timedelta64[{unit}]")


def _frame(waits, seed):
    return pd.DataFrame({"wait": waits, "done": np.random.default_rng(seed + 10).integers(0, 2, ROWS)})


def _snapshot(base, comparison, **create):
    datasets = [SimpleDatasetBuilder.dataset(frame, label="done", cont_col=["wait"], register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(f"durations {uuid.uuid4()}")
    return project.snapshots.create(name="waits", dataset=datasets[0], comparison_dataset=datasets[1], model=None,
                                    **create)


DURATION_SCANS = {
    "drift": lambda s: s.scan_drift_metrics(),
    "drift rca": lambda s: s.scan_drift_metrics_rca(),
    "data issues": lambda s: s.scan_data_issues(),
}
UNITS = [("us", "ns"), ("s", "ms"), ("ns", "ns"),
         pytest.param("arrow us", "ns", marks=pytest.mark.skipif(importlib.util.find_spec("pyarrow") is None,
                                                                  reason="pyarrow is not installed"))]


@pytest.mark.parametrize("scan", DURATION_SCANS)
@pytest.mark.parametrize("base_unit, comparison_unit", UNITS)
def test_durations_give_the_findings_of_their_seconds(base_unit, comparison_unit, scan):
    # The dataset misses 5 % of its waits; the comparison's waits are a minute longer.
    base, comparison = _seconds(1, missing=0.05), _seconds(2, shift=60.0)
    in_seconds = _snapshot(_frame(base, 1), _frame(comparison, 2))
    in_durations = _snapshot(_frame(_durations(base, base_unit), 1), _frame(_durations(comparison, comparison_unit), 2))
    expected = [cells(frame) for frame in DURATION_SCANS[scan](in_seconds)]
    assert [cells(frame) for frame in DURATION_SCANS[scan](in_durations)] == expected


def test_the_drift_of_durations_is_that_of_their_seconds():
    base, comparison = _seconds(1, missing=0.05), _seconds(2, shift=60.0)
    snapshot = _snapshot(_frame(_durations(base, "us"), 1), _frame(_durations(comparison, "ns"), 2))
    issues = snapshot.scan_drift_metrics()[1]
    measured = dict(zip(issues["measure"].map(lambda m: m.__name__), issues["measure_value"]))
    # Missing waits are missing values (psi counts them in the sample's size only), not -2**63.
    assert 0.3 < measured["psi"] < 0.6
    expected = scipy.stats.ks_2samp(base[~np.isnan(base)], comparison).pvalue
    assert measured["kolmogorov_smirnov"] == pytest.approx(expected, rel=1e-9)


def test_the_profile_of_durations_counts_the_missing_ones():
    base = _seconds(1, missing=0.05)
    snapshot = _snapshot(_frame(_durations(base, "us"), 1), _frame(_durations(_seconds(2), "ns"), 2))
    (profile,) = [p for p in snapshot.dataset.generate_data_profile().feature_profiles if p.feature == "wait"]
    assert (profile.missing_values, profile.minimum, profile.maximum) == (
        np.isnan(base).sum(), np.nanmin(base), np.nanmax(base))


def test_an_ordering_of_durations_in_two_units_compares_the_durations():
    rng = np.random.default_rng(5)
    start, end = rng.integers(0, 600, ROWS).astype(float), rng.integers(0, 600, ROWS).astype(float)
    frame = pd.DataFrame({"start": _durations(start, "s"), "end": _durations(end, "ns"),
                          "done": rng.integers(0, 2, ROWS)})
    dataset = SimpleDatasetBuilder.dataset(frame, label="done", cont_col=["start", "end"], register_creation=False)
    project = vaxo.projects.open(f"durations {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="spans", dataset=dataset, model=None)
    issues = snapshot.scan_data_issues(orderings=[("start", "end")])[1]
    assert (issues["feature"] == "start").sum() == (frame["start"] > frame["end"]).sum() > 0


@pytest.mark.skipif(not HAS_GREAT_EXPECTATIONS, reason="Great Expectations is not installed")
def test_equal_durations_in_two_units_meet_each_others_profile():
    seconds = _seconds(3, missing=0.05)
    first = _snapshot(_frame(_durations(seconds, "s"), 1), _frame(_durations(seconds, "s"), 1))
    second = _snapshot(_frame(_durations(seconds, "ns"), 1), _frame(_durations(seconds, "ns"), 1))
    assert second.scan_data_changes(first, margin=1.0)[1].empty


# --- whole numbers beyond 2**53 in nullable columns ----------------------------------------------------

# 30 merchants whose ids float64 holds as one number.
MERCHANTS = [2**60 + 3 * k for k in range(30)]


def _nullable(values, dtype):
    """The whole numbers (None for a missing one) in a nullable or arrow-backed dtype, or held as `HELD_AS` says."""
    if dtype in HELD_AS:
        return HELD_AS[dtype](values)
    if dtype.startswith("arrow"):
        import pyarrow as pa

        return pd.array(pa.array(values, type=getattr(pa, dtype.split()[1])()), dtype=pd.ArrowDtype(
            getattr(pa, dtype.split()[1])()))
    return pd.array(values, dtype=dtype)


NULLABLE = ["Int64", "UInt64", pytest.param("arrow int64", marks=pytest.mark.skipif(
    importlib.util.find_spec("pyarrow") is None, reason="pyarrow is not installed"))]


def _texts(values):
    return [None if value is None else str(value) for value in values]


# How else a frame holds whole numbers beside missing values: the builders read each form exactly.
HELD_AS = {
    "Python integers": lambda values: pd.array(values, dtype=object),
    "categories of integers": lambda values: pd.Categorical(values),
    "categories of Int64": lambda values: pd.Series(pd.array(values, dtype="Int64")).astype("category").array,
    "texts": lambda values: pd.array(_texts(values), dtype=object),
    "categories of texts": lambda values: pd.Categorical(_texts(values)),
    "string": lambda values: pd.array(_texts(values), dtype="string[python]"),
}
WHOLE_NUMBER_FORMS = [*NULLABLE, *HELD_AS]


@pytest.mark.parametrize("dtype", NULLABLE)
@pytest.mark.parametrize("form", [pd.Series, pd.Index, lambda array: array])
def test_category_codes_of_nullable_whole_numbers_keep_each_number(dtype, form):
    from vaxo._validation import category_codes

    values = [MERCHANTS[k] for k in (3, 1, 3, 0)] + [None] + [MERCHANTS[k] for k in (2, 1)]
    codes, categories = category_codes(form(_nullable(values, dtype)))
    expected_codes, expected = pd.factorize(np.asarray(values, dtype=object))  # Python's integers, exactly
    assert codes.tolist() == expected_codes.tolist()
    assert [int(c) for c in categories] == list(expected)


def _merchant_frame(seed, merchants, ids):
    """Payments to the merchants at positions ``merchants`` (5 % of them missing), the ids given by ``ids``."""
    rng = np.random.default_rng(seed)
    picked = np.asarray(merchants)[rng.integers(0, len(merchants), ROWS)].astype(object)
    picked[rng.random(ROWS) < 0.05] = None
    return pd.DataFrame({"merchant": ids(picked.tolist()), "amount": rng.normal(size=ROWS).round(2),
                         "done": rng.integers(0, 2, ROWS)})


@pytest.mark.parametrize("dtype", WHOLE_NUMBER_FORMS)
def test_the_drift_of_nullable_ids_is_that_of_the_merchants_they_stand_for(dtype):
    # 10 merchants gone, 10 new: the same payments numbered 0 to 29 (floats, NaN missing) drift as much.
    def snapshot(ids):
        frames = [_merchant_frame(1, range(20), ids), _merchant_frame(2, range(10, 30), ids)]
        datasets = [SimpleDatasetBuilder.dataset(frame, label="done", cat_col=["merchant"], register_creation=False)
                    for frame in frames]
        project = vaxo.projects.open(f"merchants {uuid.uuid4()}")
        return project.snapshots.create(name="payments", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None)

    numbered = snapshot(lambda picked: np.asarray([np.nan if k is None else float(k) for k in picked]))
    by_id = snapshot(lambda picked: _nullable([None if k is None else MERCHANTS[k] for k in picked], dtype))
    expected = cells(numbered.scan_drift_metrics()[1])
    assert cells(by_id.scan_drift_metrics()[1]) == expected
    assert ("str", "'merchant'") in expected[3][expected[0].index("feature")]  # the merchants drift


@pytest.mark.parametrize("dtype", WHOLE_NUMBER_FORMS)
def test_duplicated_records_of_nullable_ids_are_those_pandas_finds(dtype):
    # 19 payments of distinct merchants and 4 of one merchant twice, one payment without a merchant.
    ids = MERCHANTS[:19] + [MERCHANTS[20], MERCHANTS[20], MERCHANTS[21], MERCHANTS[21], None]
    frame = pd.DataFrame({"merchant": _nullable(ids, dtype), "amount": [1.0] * len(ids), "done": [0, 1] * 12})
    dataset = SimpleDatasetBuilder.dataset(frame, label="done", cat_col=["merchant"], register_creation=False)
    project = vaxo.projects.open(f"merchants {uuid.uuid4()}")
    issues = project.snapshots.create(name="payments", dataset=dataset, model=None).scan_data_issues()[1]
    features = frame[["amount", "merchant"]]
    expected = features.dropna().duplicated(keep=False).sum()
    assert (issues["name"] == "duplicate_record").sum() == expected == 4


@pytest.mark.parametrize("values, dtype", [
    ([2**63 + 5, 3, None], "UInt64"),  # numbers that pandas holds in no dtype of numbers, read exactly
    (["9223372036854775813", "3", None], "UInt64"),
    (["1e20", "5", None], "float64"),  # texts of floats, read as the floats they stand for
    ([1.5, 2**53 + 1, None], "object"),  # no dtype of numbers holds both: the column as it is
    ([2**64 + 1, 5, None], "object"),
    ([-1, 2**63, None], "object"),
])
def test_whole_numbers_are_read_exactly_or_kept_as_they_are(values, dtype):
    frame = pd.DataFrame({"merchant": pd.array(values * 10, dtype=object), "amount": np.arange(30.0),
                          "done": np.arange(30) % 2})
    dataset = SimpleDatasetBuilder.dataset(frame, label="done", cat_col=["merchant"], register_creation=False,
                                           train_valid_test_splits=(1, 0, 0))
    read = dataset.feature("merchant")
    assert str(read.dtype) == dtype
    expected = [None if value is None else float(value) if dtype == "float64" else
                int(value) if dtype == "UInt64" else value for value in values]
    assert [None if pd.isna(value) else value for value in read.tolist()[:3]] == expected
    assert str(dataset.to_dataframe()["merchant"].dtype) == {"float64": "Float64"}.get(dtype, dtype)


@pytest.mark.skipif(not HAS_GREAT_EXPECTATIONS, reason="Great Expectations is not installed")
@pytest.mark.parametrize("dtype, first", [("Int64", MERCHANTS[0]), ("UInt64", 2**63),
                                          pytest.param("arrow int64", MERCHANTS[0], marks=NULLABLE[-1].marks),
                                          pytest.param("arrow uint64", 2**63, marks=NULLABLE[-1].marks)])
def test_identical_payments_to_nullable_ids_meet_each_others_profile(dtype, first):
    # Merchants whose ids float64 holds as one number, one payment without a merchant, as a categorical feature.
    ids = [first + 3 * (row % 5) for row in range(ROWS)]
    ids[7] = None

    def snapshot():
        frame = pd.DataFrame({"merchant": _nullable(ids, dtype), "amount": np.arange(ROWS, dtype=float),
                              "done": np.arange(ROWS) % 2})
        dataset = SimpleDatasetBuilder.dataset(frame, label="done", cat_col=["merchant"], register_creation=False)
        project = vaxo.projects.open(f"merchants {uuid.uuid4()}")
        return project.snapshots.create(name="payments", dataset=dataset, model=None)

    first_snapshot = snapshot()
    (profile,) = [p for p in first_snapshot.dataset.generate_data_profile().feature_profiles if p.feature == "merchant"]
    assert profile.distinct_values == 5
    assert snapshot().scan_data_changes(first_snapshot, margin=1.0)[1].empty


@pytest.mark.skipif(importlib.util.find_spec("pyarrow") is None, reason="pyarrow is not installed")
@pytest.mark.parametrize("kind", ["id_col", "cont_col", "cat_col"])
def test_keys_above_2_63_of_a_frame_read_with_arrow_dtypes_are_taken_and_told_apart(tmp_path, kind):
    # Parquet with pyarrow's dtypes: every column arrow-backed, the keys unsigned 64-bit integers.
    rng = np.random.default_rng(7)
    keys = np.uint64(2**63) + rng.integers(0, 40, ROWS).astype(np.uint64) * np.uint64(2**20)
    frame = pd.DataFrame({"key": keys, "amount": rng.normal(size=ROWS), "done": rng.integers(0, 2, ROWS)})
    frame.to_parquet(tmp_path / "loans.parquet")
    read = pd.read_parquet(tmp_path / "loans.parquet", dtype_backend="pyarrow")
    moved = read.copy()
    moved.loc[0, "key"] = int(keys[0]) + 1  # one key another whole number, which no float tells apart

    def dataset(data):
        return SimpleDatasetBuilder.dataset(data, label="done", register_creation=False, **{kind: ["key"]})

    built = dataset(read)
    project = vaxo.projects.open(f"keys {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="keys", dataset=built, comparison_dataset=dataset(frame), model=None)
    for scan in (snapshot.scan_drift_metrics, snapshot.scan_drift_metrics_rca, snapshot.scan_data_issues):
        assert scan()[0].shape[0] >= 1
    assert built.overall_checksum == dataset(read).overall_checksum != dataset(moved).overall_checksum

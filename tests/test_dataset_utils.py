"""Dataset utilities: index labels, the JSON encoder, the bounded cache, conditional probability tables and
best-fitting dtypes."""
import datetime
import decimal
import importlib.util
import json
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from vaxo.datasets import calculate_conditional_probs
from vaxo.datasets.pandas._histogram import pandas_histogram
from vaxo.datasets.utils import Cache, PdEncoder, best_fitting_dtypes, calculate_conditionals_from_counter, str_index

# ---------------------------------------------------------------- str_index


@pytest.mark.parametrize(
    ("index", "use_int_bins", "label"),
    [
        (pd.Interval(0.5, 1.5), True, "1"),
        (pd.Interval(1.0, 4.0), True, "2"),
        (pd.Interval(3.0, 6.0), True, "4"),
        (pd.Interval(0.123, 9.9), False, "0.12"),
        (pd.Interval(-0.001, 1.0), False, "-0.0"),
        (pd.Interval(0.5, 1.5, closed="left"), True, "1"),
        ("Private", True, "Private"),
        ("Private", False, "Private"),
        (7, False, "7"),
    ],
)
def test_str_index(index, use_int_bins, label):
    assert str_index(index, use_int_bins) == label


def test_str_index_labels_the_bins_pandas_makes():
    counts = pd.Series([1.0, 2.0, 3.0, 3.0]).value_counts(bins=3, sort=False)
    assert [str_index(i, True) for i in counts.index] == ["1", "2", "3"]


def test_str_index_needs_both_arguments():
    with pytest.raises(TypeError):
        str_index(pd.Interval(0, 1))


# ---------------------------------------------------------------- PdEncoder


def test_encoder_writes_time_stamps_and_nat():
    text = json.dumps([pd.Timestamp("2022-10-25 13:45"), pd.NaT, 1.5, float("nan")], cls=PdEncoder)
    assert json.loads(text)[:3] == ["2022-10-25 13:45:00", "NaT", 1.5]
    assert text.endswith("NaN]")


@pytest.mark.parametrize(
    "value", [datetime.datetime(2022, 1, 1), np.datetime64("2022-01-01"), pd.Timedelta(1), pd.Series([1])]
)
def test_encoder_refuses_other_values(value):
    with pytest.raises(TypeError):
        json.dumps(value, cls=PdEncoder)


# ---------------------------------------------------------------- Cache


def test_cache_defaults():
    cache = Cache()
    assert (cache.maxlen, len(cache), list(cache)) == (32, 0, [])
    assert len(Cache(items=None)) == 0 and len(Cache(items=[])) == 0


@pytest.mark.parametrize(
    ("steps", "order"),
    [
        (["set a", "set b", "get a", "set c"], ["a", "c"]),
        (["set a", "set b", "set a"], ["b", "a"]),
        (["set a", "set b", "has a", "set c"], ["a", "c"]),
        (["set a", "set b", "has z", "set c"], ["b", "c"]),
        (["set a", "set b", "del a", "set c", "set d"], ["c", "d"]),
    ],
)
def test_cache_drops_the_least_recently_used(steps, order):
    cache = Cache(maxlen=2)
    for step in steps:
        action, key = step.split()
        if action == "set":
            cache[key] = step
        elif action == "get":
            cache[key]
        elif action == "has":
            key in cache  # noqa: B015 (a membership test refreshes the key)
        else:
            del cache[key]
    assert list(cache) == order


def test_cache_replacing_a_value_keeps_every_entry():
    cache = Cache(maxlen=2, items=[("a", 1), ("b", 2)])
    cache["a"] = 3
    assert dict(cache.items()) == {"b": 2, "a": 3}
    assert list(cache) == ["b", "a"]


def test_cache_views_and_equality_read_every_value_without_reordering():
    cache = Cache(maxlen=3, items=[("a", 1), ("b", 2), ("c", 3)])
    assert list(cache.items()) == [("a", 1), ("b", 2), ("c", 3)]
    assert list(cache.values()) == [1, 2, 3]
    assert cache == {"a": 1, "b": 2, "c": 3}
    assert list(cache) == ["a", "b", "c"]


def test_cache_from_more_items_than_capacity_keeps_the_last():
    cache = Cache(2, [("a", 1), ("b", 2), ("a", 3), ("c", 4)])
    assert dict(cache.items()) == {"a": 3, "c": 4}
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        Cache(2, [("a", 1, 2)])


def test_cache_missing_keys():
    cache = Cache(maxlen=2, items=[("a", 1), ("b", 2)])
    for operation in (lambda: cache["z"], lambda: cache.__delitem__("z")):
        with pytest.raises(KeyError):
            operation()
    assert list(cache) == ["a", "b"]
    assert cache.get("z") is None


def test_cache_capacity_zero_refuses_and_negative_never_drops():
    with pytest.raises(KeyError):
        Cache(maxlen=0)["a"] = 1
    cache = Cache(maxlen=-1, items=[(i, i) for i in range(50)])
    assert len(cache) == 50


# ---------------------------------------------------------------- conditional probability tables


class FrameDataset:
    """The dataset members the tables read, over one frame."""

    def __init__(self, frame, target="y", categorical=(), target_categorical=True):
        self._frame = frame.reset_index(drop=True)
        self._target = target
        self.categorical_features = tuple(categorical)
        self._target_categorical = target_categorical

    @property
    def target(self):
        return self._frame[self._target]

    def is_target_categorical(self):
        return self._target_categorical

    @property
    def feature_names(self):
        return tuple(c for c in self._frame.columns if c != self._target)

    def feature(self, name, mask=""):
        if name not in self.feature_names:
            raise ValueError(f"Unknown feature {name}")
        return self._frame[name]


def reference_tables(base, comparison, number_of_bins=10):
    """The written algorithm with counters and linear searches; continuous keys padded like categorical ones."""

    def counter_values(values, all_values, is_categorical):
        if is_categorical:
            counter = Counter(values)
            keys = set(all_values)
        else:
            edges = np.quantile(all_values, np.arange(number_of_bins) / number_of_bins)
            values = np.digitize(values, edges).tolist()
            counter = Counter(values)
            keys = set(np.digitize(all_values, edges).tolist())
        for key in keys - set(counter):
            counter[key] = 0
        return counter, list(values)

    def table(target_counter, feature_counter, target_values, feature_values):
        target_cats, feature_cats = sorted(target_counter), sorted(feature_counter)
        feature_prob = [feature_counter[k] / len(feature_values) for k in feature_cats]
        result = np.zeros((len(target_cats), len(feature_cats)))
        for t, f in zip(target_values, feature_values):
            result[target_cats.index(t), feature_cats.index(f)] += 1
        result /= len(target_values)
        with np.errstate(invalid="ignore"):
            for c, prob in enumerate(feature_prob):
                result[:, c] /= prob
        return result

    targets_all = np.concatenate([base.target, comparison.target])
    base_targets = counter_values(base.target, targets_all, base.is_target_categorical())
    comparison_targets = counter_values(comparison.target, targets_all, comparison.is_target_categorical())
    tables = {}
    for name in base.feature_names:
        values_all = np.concatenate([base.feature(name), comparison.feature(name)])
        categorical = name in base.categorical_features
        base_features = counter_values(base.feature(name), values_all, categorical)
        comparison_features = counter_values(comparison.feature(name), values_all, categorical)
        tables[name] = (
            table(base_targets[0], base_features[0], base_targets[1], base_features[1]),
            table(comparison_targets[0], comparison_features[0], comparison_targets[1], comparison_features[1]),
        )
    return tables


def random_pair(seed):
    rng = np.random.default_rng(seed)

    def frame(n, shift):
        return pd.DataFrame({
            "colour": rng.choice(["red", "green", "blue", "ü"][: 3 + shift], n),
            "rooms": rng.integers(1, 6 + shift, n),
            "price": np.round(rng.normal(100 + 20 * shift, 30, n), 0),
            "y": rng.choice([0, 1, 2], n, p=[0.5, 0.3, 0.2] if shift else [0.2, 0.3, 0.5]),
            "score": rng.normal(shift, 1, n),
        })

    return frame(int(rng.integers(20, 200)), 0), frame(int(rng.integers(20, 200)), 1)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("target", ["y", "score"])
def test_tables_equal_the_reference(seed, target):
    base_frame, comparison_frame = random_pair(seed)
    dropped = "score" if target == "y" else "y"
    kw = dict(target=target, categorical=("colour", "rooms"), target_categorical=target == "y")
    base = FrameDataset(base_frame.drop(columns=dropped), **kw)
    comparison = FrameDataset(comparison_frame.drop(columns=dropped), **kw)
    result = calculate_conditional_probs(base, comparison, number_of_bins=4)
    expected = reference_tables(base, comparison, number_of_bins=4)
    assert list(result) == list(expected) == ["colour", "rooms", "price"]
    for name, (base_table, comparison_table) in result.items():
        np.testing.assert_array_equal(base_table, expected[name][0])
        np.testing.assert_array_equal(comparison_table, expected[name][1])
        assert base_table.shape == comparison_table.shape


def tables_of(base_frame, comparison_frame, categorical=("c",), number_of_bins=10, **kw):
    result = calculate_conditional_probs(
        FrameDataset(base_frame, categorical=categorical, **kw),
        FrameDataset(comparison_frame, categorical=categorical, **kw),
        number_of_bins=number_of_bins,
    )
    return result


def test_a_category_of_one_dataset_is_a_column_of_both():
    base = pd.DataFrame({"c": ["b", "a", "b", "a"], "y": [1, 0, 1, 1]})
    comparison = pd.DataFrame({"c": ["c", "a", "b"], "y": [0, 0, 1]})
    base_table, comparison_table = tables_of(base, comparison)["c"]
    # Columns a, b, c in ascending order; rows are the targets 0 and 1.
    np.testing.assert_array_equal(base_table, [[0.5, 0.0, np.nan], [0.5, 1.0, np.nan]])
    np.testing.assert_array_equal(comparison_table, [[1.0, 0.0, 1.0], [0.0, 1.0, 0.0]])


def test_a_target_class_of_one_dataset_is_a_row_of_both():
    base = pd.DataFrame({"c": ["a", "b"], "y": [0, 1]})
    comparison = pd.DataFrame({"c": ["a", "b"], "y": [2, 2]})
    base_table, comparison_table = tables_of(base, comparison)["c"]
    np.testing.assert_array_equal(base_table, [[1, 0], [0, 1], [0, 0]])
    np.testing.assert_array_equal(comparison_table, [[0, 0], [0, 0], [1, 1]])


def test_continuous_bins_over_quantiles_of_both_datasets():
    base = pd.DataFrame({"x": np.arange(10.0), "y": [0] * 5 + [1] * 5})
    comparison = pd.DataFrame({"x": np.arange(10.0, 20.0), "y": [1] * 10})
    base_table, comparison_table = tables_of(base, comparison, categorical=())["x"]
    # Edges 0, 1.9, 3.8, ..., 17.1 (the 0, 0.1, ..., 0.9 quantiles of 0..19): base values
    # fill bins 1 to 5 two by two, the comparison's bins 6 to 10; both tables list all ten.
    assert base_table.shape == comparison_table.shape == (2, 10)
    np.testing.assert_array_equal(base_table[:, :5], [[1, 1, 0.5, 0, 0], [0, 0, 0.5, 1, 1]])
    assert np.isnan(base_table[:, 5:]).all() and np.isnan(comparison_table[:, :5]).all()
    np.testing.assert_array_equal(comparison_table[:, 5:], [[0] * 5, [1] * 5])


@pytest.mark.parametrize(
    ("x", "number_of_bins"),
    [(np.arange(8.0), 1), (np.full(8, 3.0), 10)],
    ids=["one bin", "constant column"],
)
def test_a_single_bin_holds_each_target_distribution(x, number_of_bins):
    base = pd.DataFrame({"x": x[:4], "y": [0, 0, 0, 1]})
    comparison = pd.DataFrame({"x": x[4:], "y": [0, 1, 1, 1]})
    base_table, comparison_table = tables_of(base, comparison, categorical=(), number_of_bins=number_of_bins)["x"]
    np.testing.assert_array_equal(base_table, [[0.75], [0.25]])
    np.testing.assert_array_equal(comparison_table, [[0.25], [0.75]])


def test_each_dataset_treats_its_own_target():
    base = pd.DataFrame({"c": ["a", "a", "b"], "y": [0.5, 1.5, 2.5]})
    comparison = pd.DataFrame({"c": ["a", "b", "b"], "y": [0.5, 3.5, 9.5]})
    result = calculate_conditional_probs(
        FrameDataset(base, categorical=("c",), target_categorical=True),
        FrameDataset(comparison, categorical=("c",), target_categorical=False),
        number_of_bins=2,
    )
    base_table, comparison_table = result["c"]
    # Base rows: the distinct targets of both datasets (0.5, 1.5, 2.5, 3.5, 9.5);
    # comparison rows: the bins of its own targets over the joined edges (1 and 2).
    assert base_table.shape == (5, 2) and comparison_table.shape == (2, 2)
    np.testing.assert_array_equal(comparison_table, [[1, 0], [0, 1]])


def test_features_follow_the_base_dataset():
    base = FrameDataset(pd.DataFrame({"x": [1.0, 2.0], "y": [0, 1]}))
    comparison = FrameDataset(pd.DataFrame({"x": [1.0, 2.0], "z": ["a", "b"], "y": [0, 1]}), categorical=("x",))
    result = calculate_conditional_probs(base, comparison, number_of_bins=2)
    assert list(result) == ["x"]
    assert result["x"][0].shape == (2, 2)  # bins of a continuous column, not the categories 1.0, 2.0
    assert calculate_conditional_probs(FrameDataset(pd.DataFrame({"y": [0]})), base) == {}
    with pytest.raises(ValueError, match="Unknown feature z"):
        calculate_conditional_probs(comparison, base)


def test_the_same_dataset_twice_gives_equal_tables():
    frame, _ = random_pair(1)
    dataset = FrameDataset(frame.drop(columns="score"), categorical=("colour",))
    for base_table, comparison_table in calculate_conditional_probs(dataset, dataset).values():
        np.testing.assert_array_equal(base_table, comparison_table)


def test_a_missing_value_is_a_key_of_its_own():
    base = pd.DataFrame({"c": ["a", None, "b", None], "x": [1.0, np.nan, 2.0, 3.0], "y": [0, 1, 0, 1]})
    comparison = pd.DataFrame({"c": ["a", "b", "b", "a"], "x": [1.0, 2.0, 3.0, 4.0], "y": [0, 0, 1, 1]})
    result = tables_of(base, comparison, number_of_bins=2)
    base_table, comparison_table = result["c"]
    # Columns a, b, then the missing key; the comparison never misses a value.
    np.testing.assert_array_equal(base_table, [[1, 1, 0], [0, 0, 1]])
    np.testing.assert_array_equal(comparison_table, [[0.5, 0.5, np.nan], [0.5, 0.5, np.nan]])
    base_table, comparison_table = result["x"]
    # Bins over the non-missing values (edges 1.0 and 2.0), then the missing key.
    np.testing.assert_array_equal(base_table, [[1, 0.5, 0], [0, 0.5, 1]])
    np.testing.assert_array_equal(comparison_table, [[1, 1 / 3, np.nan], [0, 2 / 3, np.nan]])


@pytest.mark.parametrize("categorical", [("c",), ()], ids=["categorical", "continuous"])
def test_an_empty_dataset_gives_nan_not_an_error(categorical):
    base = pd.DataFrame({"c": pd.Series([], dtype=float), "y": pd.Series([], dtype=int)})
    comparison = pd.DataFrame({"c": [1.0, 2.0], "y": [0, 1]})
    base_table, comparison_table = tables_of(base, comparison, categorical=categorical)["c"]
    assert base_table.shape == comparison_table.shape == (2, 2)
    assert np.isnan(base_table).all()
    np.testing.assert_array_equal(comparison_table, [[1, 0], [0, 1]])
    both_empty = tables_of(base, base, categorical=categorical)["c"]
    assert [t.shape for t in both_empty] == [(0, 0), (0, 0)]


@pytest.mark.parametrize("bins", [0, -1, 2.5, True, "3"])
def test_number_of_bins_must_be_a_whole_number(bins):
    dataset = FrameDataset(pd.DataFrame({"x": [1.0], "y": [0]}))
    with pytest.raises(ValueError, match="'number_of_bins' argument must be a whole number of at least 1"):
        calculate_conditional_probs(dataset, dataset, number_of_bins=bins)


def test_table_from_counters():
    table = calculate_conditionals_from_counter(
        Counter({1: 2, 0: 1}), Counter({"b": 2, "a": 1, "c": 0}), [0, 1, 1], ["a", "b", "b"]
    )
    np.testing.assert_array_equal(table, [[1, 0, np.nan], [0, 1, np.nan]])


def test_table_from_counters_merges_missing_keys():
    nan_a, nan_b = float("nan"), float("nan")
    feature_counter = {1.0: 1, nan_a: 1, nan_b: 1}
    table = calculate_conditionals_from_counter({0: 2, 1: 1}, feature_counter, [0, 0, 1], [1.0, nan_b, None])
    np.testing.assert_array_equal(table, [[1, 0.5], [0, 0.5]])


@pytest.mark.parametrize(
    ("target_values", "feature_values", "match"),
    [
        ([0, 1], ["a", "z"], "'z' is not a key"),
        ([0, 1], ["a", None], "None is not a key"),
        ([0, 1], ["a"], "must describe the same rows"),
    ],
)
def test_table_from_counters_errors(target_values, feature_values, match):
    with pytest.raises(ValueError, match=match):
        calculate_conditionals_from_counter({0: 1, 1: 1}, {"a": 2}, target_values, feature_values)


# ---------------------------------------------------------------- best-fitting dtypes

needs_pyarrow = pytest.mark.skipif(importlib.util.find_spec("pyarrow") is None, reason="pyarrow is not installed")
_TIMES = pd.Series(pd.to_datetime(["2021-06-30 23:30", None, "2022-03-27 02:30", "2021-06-30 23:30"]))


_ZONED_TIMES = _TIMES.dt.tz_localize("UTC").dt.tz_convert("Europe/Amsterdam")


# Each NumPy-backed column, and the arrow type of the same values (made once pyarrow is imported).
@needs_pyarrow
@pytest.mark.parametrize("numpy_backed, arrow_type", [
    (_TIMES.astype("datetime64[ns]"), lambda pa: pa.timestamp("ns")),
    (_TIMES.astype("datetime64[us]"), lambda pa: pa.timestamp("us")),
    (_ZONED_TIMES.astype("datetime64[ns, Europe/Amsterdam]"), lambda pa: pa.timestamp("ns", tz="Europe/Amsterdam")),
    (_TIMES.dt.tz_localize("+01:00").astype("datetime64[s, +01:00]"), lambda pa: pa.timestamp("s", tz="+01:00")),
    ((_TIMES - _TIMES.iloc[0]).astype("timedelta64[ns]"), lambda pa: pa.duration("ns")),
], ids=["ns", "us", "ns-zone", "s-offset", "duration"])
def test_arrow_backed_times_fit_as_the_numpy_backed_ones(numpy_backed, arrow_type):
    import pyarrow

    arrow_backed = numpy_backed.astype(pd.ArrowDtype(arrow_type(pyarrow)))
    others = {"n": pd.array([1, None, 3, 4], dtype="int64[pyarrow]"), "t": ["a", "b", None, "a"]}
    fitted = best_fitting_dtypes(pd.DataFrame({"x": arrow_backed, **others}))
    pd.testing.assert_frame_equal(fitted, pd.DataFrame({"x": numpy_backed, **others}).convert_dtypes())
    assert fitted["x"].dtype == numpy_backed.dtype
    pd.testing.assert_series_equal(best_fitting_dtypes(arrow_backed), numpy_backed)
    assert pandas_histogram(arrow_backed, 15) == pandas_histogram(numpy_backed, 15)


@needs_pyarrow
@pytest.mark.parametrize("values, arrow_type", [
    ([datetime.date(2021, 6, 30), None, datetime.date(2022, 1, 1)], lambda pa: pa.date32()),
    ([datetime.time(8, 30), None, datetime.time(9)], lambda pa: pa.time64("us")),
    ([decimal.Decimal("1.25"), None, decimal.Decimal("-3.50")], lambda pa: pa.decimal128(5, 2)),
], ids=["date", "time", "decimal"])
def test_arrow_backed_kinds_without_a_nullable_dtype_are_kept(values, arrow_type):
    import pyarrow

    column = pd.Series(values, dtype=pd.ArrowDtype(arrow_type(pyarrow)))
    fitted = best_fitting_dtypes(pd.DataFrame({"kept": column, "n": [1.0, None, 2.0]}))
    assert fitted["kept"].dtype == column.dtype and fitted["kept"].equals(column)
    assert str(fitted["n"].dtype) == "Int64"

"""The simple pandas dataset: construction, checksums, filtering and feature comparison."""

import numpy as np
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from vaxo.datasets import DatasetSegment
from vaxo.datasets.builders import SimpleDatasetBuilder
from vaxo.datasets.pandas import SimplePandasDataset
from .checksum_support import md5_number

FEATURES = ["gender", "age2", "age3", "age4", "age5", "age6"]
TEN_ROWS = [[1, 2, 3, 4, 5, 6, 1], [2, 8, 9, 10, 11, 12, 0]] * 4 + [
    [1, 14, 15, 16, 17, 18, 1],
    [2, 15, 16, 17, 18, 19, 1],
]
SIX_KEYS = ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
PREDICTION_KEYS = ["prediction_train", "prediction_valid", "prediction_test"]



def make(x_train=None, y_train=None, x_valid=None, y_valid=None, x_test=None, y_test=None, **kwargs):
    names = kwargs.pop("feature_names", ["a", "b"])
    return SimplePandasDataset(
        x_train=x_train, y_train=y_train, x_valid=x_valid, y_valid=y_valid, x_test=x_test, y_test=y_test,
        feature_names=names, continuous_features=kwargs.pop("continuous_features", names), **kwargs,
    )


def frame(rows, columns=("a", "b")):
    return pd.DataFrame(rows, columns=list(columns))


@pytest.fixture
def ten_rows():
    """The ten-row dataset split 60/20/20 with seed 4."""
    return SimpleDatasetBuilder.from_nparray(
        np.asarray(TEN_ROWS), FEATURES + ["income"], cat_features=["gender", "income"], random_seed=4
    ).build()


# ------------------------------------------------------------------ target column


@pytest.mark.parametrize("target_name, expected", [(None, "target"), ("income", "income")])
@pytest.mark.parametrize("series_name", [None, 0, "label"])
def test_target_column_carries_the_target_name(target_name, expected, series_name):
    from vaxo.charting import generate_data_profile

    dataset = make(frame([[1, 2.5], [3, 4.5]]), pd.Series([0, 1], name=series_name),
                   x_valid=frame([[5, 6.5]]), y_valid=pd.Series([1], name=series_name),
                   target_name=target_name)
    assert dataset.target_name == expected and dataset.target.name == expected
    assert list(dataset.to_dataframe().columns) == ["a", "b", expected]
    assert dataset.filter(f"`{expected}` == 1").number_of_samples == 2
    assert [profile.feature for profile in dataset.generate_data_profile().feature_profiles] == [
        "a", "b", expected]
    generate_data_profile(dataset)  # stores the profile (once per checksum) without failing


# ------------------------------------------------------------------ checksums


def test_empty_dataset_checksums():
    dataset = make()
    assert dataset.checksum == dict.fromkeys(SIX_KEYS, "0")
    assert dataset.overall_checksum == "0" and dataset.get_dataset_checksum() is dataset.checksum
    assert dataset.get_predictions_cache() is None


def test_one_row_part_checksum_is_the_md5_of_its_text():
    dataset = make(frame([[1, 2]]), pd.Series([0]), x_valid=frame([[3, 4]]), y_valid=pd.Series([1]))
    expected = {"x_train": "1|2", "x_valid": "3|4", "y_train": "0", "y_valid": "1"}
    for key, text in expected.items():
        assert dataset.checksum[key] == format(md5_number(text), "x")
    assert dataset.checksum["x_test"] == "0" and dataset.checksum["y_test"] == "0"
    total = sum(md5_number(text) for text in expected.values()) % 2**128
    assert dataset.overall_checksum == format(total, "x")


def test_overall_checksum_wraps_to_128_bits():
    rows = [[i, i * 7] for i in range(40)]
    dataset = make(frame(rows), pd.Series(range(40)))
    total = sum(md5_number(f"{a}|{b}") for a, b in rows) + sum(md5_number(str(i)) for i in range(40))
    assert total >= 2**128
    assert dataset.overall_checksum == format(total % 2**128, "x")
    assert len(dataset.overall_checksum) <= 32 and not dataset.overall_checksum.startswith("0")


def test_prediction_parts_are_checksummed_only_with_a_prediction_name():
    x, y, p = frame([[1, 2], [3, 4]]), pd.Series([0, 1]), pd.Series([1, 1])
    without = make(x, y, prediction_train=p)
    assert list(without.checksum) == SIX_KEYS
    named = make(x, y, prediction_train=p, prediction_name="pred")
    assert list(named.checksum) == SIX_KEYS + PREDICTION_KEYS
    assert named.checksum["prediction_train"] != "0" and named.checksum["prediction_valid"] == "0"
    assert named.overall_checksum != without.overall_checksum


def test_algorithmic_dataset_hashes_nothing():
    x, y = frame([[1, 2], [3, 4]]), pd.Series([0, 1])
    dataset = make(x, y, x_valid=x, y_valid=y, prediction_name="pred", is_algorithmic=True)
    assert dataset.checksum == dict.fromkeys(SIX_KEYS + PREDICTION_KEYS, "0")
    assert dataset.overall_checksum == "0" and dataset.number_of_samples == 4


def test_checksums_ignore_row_order_labels_and_names():
    x, y = frame([[1, 2], [3, 4], [5, 6]]), pd.Series([0, 1, 1])
    base = make(x, y)
    shuffled = make(x.iloc[[2, 0, 1]], y.iloc[[2, 0, 1]].rename("other"), target_name="renamed")
    assert shuffled.checksum == base.checksum and shuffled.overall_checksum == base.overall_checksum
    assert shuffled.id != base.id


def test_moving_rows_between_segments_keeps_the_overall_checksum():
    x, y = frame([[1, 2], [3, 4], [5, 6]]), pd.Series([0, 1, 1])
    base = make(x, y)
    moved = make(x.iloc[:2], y.iloc[:2], x_valid=x.iloc[2:], y_valid=y.iloc[2:])
    changed = [key for key in SIX_KEYS if moved.checksum[key] != base.checksum[key]]
    assert changed == ["x_train", "x_valid", "y_train", "y_valid"]
    assert moved.overall_checksum == base.overall_checksum


def test_simple_dataset_keeps_its_history():
    assert make().history == []
    history = [("parent", "", {})]
    dataset = make(history=history)
    assert dataset.history == [("parent", "", {})] and len(history) == 1


def test_construction_errors_propagate():
    with pytest.raises(ValueError, match="No feature names specified."):
        SimplePandasDataset()


# ------------------------------------------------------------------ filter


def test_filter_keeps_rows_meeting_the_condition(ten_rows):
    ones = ten_rows.filter("`gender` == 1")
    others = ten_rows.filter("not `gender` == 1")
    assert set(ones.feature("gender")) == {1} and set(others.feature("gender")) == {2}
    assert ones.number_of_samples + others.number_of_samples == 10
    assert ones.overall_checksum == "0" and others.overall_checksum == "0"
    assert ten_rows.filter("`gender` == 4").number_of_samples == 0
    assert ten_rows.number_of_samples == 10 and ten_rows.overall_checksum != "0"


def test_filter_per_segment_keeps_each_segments_rows(ten_rows):
    filtered = ten_rows.filter("age2 > 8")
    for segment in ("training", "validation", "testing"):
        kept = getattr(filtered, f"features_{segment}")
        source = getattr(ten_rows, f"features_{segment}")
        expected = source[source["age2"] > 8].reset_index(drop=True)
        pd.testing.assert_frame_equal(kept, expected)
        target = getattr(ten_rows, f"target_{segment}")[(source["age2"] > 8).to_numpy()]
        assert getattr(filtered, f"target_{segment}").tolist() == target.tolist()


def test_filter_on_one_segment_keeps_the_others(ten_rows):
    filtered = ten_rows.filter("`gender` == 1", DatasetSegment.TRAINING)
    assert set(filtered.features_training["gender"]) == {1}
    assert filtered.number_of_validation_samples == ten_rows.number_of_validation_samples
    assert filtered.number_of_testing_samples == ten_rows.number_of_testing_samples


@pytest.mark.parametrize("segment", [1, "ALL", None])
def test_filter_refuses_a_segment_that_is_no_member(ten_rows, segment):
    with pytest.raises(ValueError, match="'dataset_segment' argument must be a member of DatasetSegment"):
        ten_rows.filter("`gender` == 1", segment)


def test_filter_on_the_target_text():
    x = frame([[1, 2], [3, 4], [5, 6]])
    dataset = make(x, pd.Series([">50K", "<=50K", ">50K"], name="income"), target_name="income")
    assert set(dataset.filter("income == '>50K'").target) == {">50K"}
    assert set(dataset.filter("not income == '>50K'").target) == {"<=50K"}


def test_filter_may_name_the_prediction_column_and_drops_predictions():
    x = frame([[1, 2], [3, 4], [5, 6]])
    dataset = make(x, pd.Series([0, 1, 1]), prediction_train=pd.Series([1, 0, 1], name="pred"), prediction_name="pred",
                   name=None)
    filtered = dataset.filter("pred == 1")
    assert filtered.number_of_samples == 2 and filtered.has_predictions is False
    assert filtered.name == "None|pred == 1"
    assert filtered.filter("a > 1").name == "None|pred == 1|a > 1"


def test_filtered_dataset_shares_the_history_and_kinds(ten_rows):
    filtered = ten_rows.filter("`gender` == 1")
    assert filtered.history == ten_rows.history
    assert sorted(filtered.categorical_features) == sorted(ten_rows.categorical_features)
    assert filtered.target_name == ten_rows.target_name and filtered.get_predictions_cache() is None


@pytest.mark.parametrize(
    "condition, error",
    [
        ("`gender1` == 1 and `income1` == 0", UndefinedVariableError),
        ("`gender` == 1 ad `age2` > 3", SyntaxError),
        ("__import__('os').system('true')", ValueError),
    ],
)
def test_filter_errors_make_no_dataset(ten_rows, condition, error):
    with pytest.raises(error):
        ten_rows.filter(condition)


# ------------------------------------------------------------------ compare_feature


def test_compare_feature_on_equal_datasets(ten_rows):
    twin = SimpleDatasetBuilder.from_nparray(
        np.asarray(TEN_ROWS), FEATURES + ["income"], cat_features=["gender", "income"], random_seed=4
    ).build()
    assert all(ten_rows.compare_feature(twin, name) is True for name in FEATURES + ["income"])


def test_compare_feature_finds_a_changed_value():
    x, y = frame([[1, 2], [3, 4]]), pd.Series([0, 1])
    changed = x.copy()
    changed.loc[1, "a"] = 9
    assert make(x, y).compare_feature(make(changed, y), "a") is False
    assert make(x, y).compare_feature(make(changed, y), "b") is True


def test_compare_feature_with_different_sizes_reads_nothing():
    small, large = make(frame([[1, 2]]), pd.Series([0])), make(frame([[1, 2], [3, 4]]), pd.Series([0, 1]))
    assert small.compare_feature(large, "nothere") is False


def test_compare_feature_unknown_name():
    dataset = make(frame([[1, 2]]), pd.Series([0]))
    with pytest.raises(ValueError, match="Unknown feature nothere"):
        dataset.compare_feature(dataset, "nothere")


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ([1.0, np.nan], [1.0, np.nan], False),
        (["x", None], ["x", None], False),
        (pd.Series(["x", None], dtype=object), pd.Series(["x", None], dtype=object), False),
        (["x", "y"], ["x", "y"], True),
        (pd.array([1, None], dtype="Int64"), pd.array([1, None], dtype="Int64"), False),
        (["x", "y"], [1, 2], False),
    ],
)
def test_compare_feature_missing_values_never_match(left, right, expected):
    def one_column(values):
        return SimplePandasDataset(x_train=pd.DataFrame({"a": values}), y_train=pd.Series([0, 1]),
                                   feature_names=["a"], categorical_features=["a"])

    assert one_column(left).compare_feature(one_column(right), "a") is expected


def test_compare_feature_of_empty_datasets():
    assert make().compare_feature(make(), "a") is True

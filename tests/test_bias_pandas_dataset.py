"""The bias pandas dataset: protected parts, checksums, history, segment reads, profiles,
filtering, comparison and the column-ordering check."""
import hashlib

import numpy as np
import pandas as pd
import pytest

from vaxo.dataprofile import FeatureType
from vaxo.datasets import BiasDataset, DatasetSegment
from vaxo.datasets.pandas import BiasPandasDataset, SimplePandasDataset

NINE_KEYS = ["x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid",
             "y_test", "protected_test"]
PREDICTION_KEYS = ["prediction_train", "prediction_valid", "prediction_test"]
AGES = ["age2", "age3", "age4", "age5", "age6"]
TEN_ROWS = [[1, 2, 3, 4, 5, 6, 1], [2, 8, 9, 10, 11, 12, 0]] * 4 + [
    [1, 14, 15, 16, 17, 18, 1],
    [2, 15, 16, 17, 18, 19, 1],
]
SPLIT = ([6, 4, 9, 1, 5, 2], [0, 7], [3, 8])


def col(names, cat=()):
    return {"features_col": list(names), "cat_col": list(cat), "cont_col": [n for n in names if n not in cat]}


def segment_parts(frame, rows, target, protected, features):
    part = frame.iloc[rows]
    return part[features], part[target], part[protected]


def bias_dataset(frame, features, target="income", protected="gender", split=SPLIT, **kwargs):
    """A bias dataset of `frame` cut into the three segments at the given positions."""
    keywords = {}
    for suffix, rows in zip(("train", "valid", "test"), split):
        x, y, p = segment_parts(frame, rows, target, protected, features)
        keywords.update({f"x_{suffix}": x, f"y_{suffix}": y, f"protected_{suffix}": p})
    kwargs.setdefault("col", col(features))
    return BiasPandasDataset(target_name=target, protected_name=protected, **keywords, **kwargs)


@pytest.fixture
def ten_rows():
    """The ten-row data with gender as the protected attribute, split as the seeded splitter does."""
    return bias_dataset(pd.DataFrame(np.asarray(TEN_ROWS), columns=["gender"] + AGES + ["income"]), AGES)


@pytest.fixture
def people():
    frame = pd.DataFrame({
        "age": [25, 40, 31, 52, 47, 38],
        "hours": [40, 50, 20, 45, 60, 38],
        "gender": ["Male", "Female", "Female", "Male", "Male", "Female"],
        "income": [">50K", "<=50K", "<=50K", ">50K", "<=50K", ">50K"],
    })
    return bias_dataset(frame, ["age", "hours"], split=([0, 1, 2], [3, 4], [5]))


# ------------------------------------------------------------------ construction, checksums, history


def test_col_is_required_first():
    with pytest.raises(ValueError, match="^col must not be None$"):
        BiasPandasDataset(x_train=pd.DataFrame({"a": [1]}))
    with pytest.raises(KeyError):
        BiasPandasDataset(col={"features_col": ["a"], "cat_col": []})


def test_dataset_from_col_alone():
    dataset = BiasPandasDataset(col=col(["a", "b"], cat=["a"]))
    for part in (dataset.protected_training, dataset.protected_validation, dataset.protected_testing):
        assert len(part) == 0 and part.dtype == np.int64 and part.name == "protected"
    assert dataset.protected_name == "protected"
    assert dataset.checksum == dict.fromkeys(NINE_KEYS, "0") and dataset.overall_checksum == "0"
    assert dataset.history == [(dataset.id, "", dataset.checksum)]
    assert dataset.get_dataset_history()[0][2] is dataset.get_dataset_checksum()
    assert dataset.get_predictions_cache() is None


def test_given_protected_parts_keep_name_and_dtype_and_are_renumbered():
    protected = pd.Series(["F", "M", "F"], index=[5, 9, 12], name="sex")
    dataset = BiasPandasDataset(x_train=pd.DataFrame({"a": [1, 2, 3]}), y_train=pd.Series([0, 1, 0]),
                                protected_train=protected, col=col(["a"]), protected_name="gender")
    assert dataset.protected_training.index.tolist() == [0, 1, 2]
    assert dataset.protected_training.name == "sex" and dataset.protected_training.tolist() == ["F", "M", "F"]
    assert protected.index.tolist() == [5, 9, 12]
    assert dataset._all_training["gender"].tolist() == ["F", "M", "F"]


def test_protected_parts_are_checksummed_after_their_target():
    x, y, p = pd.DataFrame({"a": [1]}), pd.Series([0]), pd.Series([7])
    dataset = BiasPandasDataset(x_train=x, y_train=y, protected_train=p, col=col(["a"]))
    assert list(dataset.checksum) == NINE_KEYS
    assert dataset.checksum["protected_train"] == hashlib.md5(b"7").hexdigest().lstrip("0")
    total = sum(int(hashlib.md5(t).hexdigest(), 16) for t in (b"1", b"0", b"7")) % 2**128
    assert dataset.overall_checksum == format(total, "x")


def test_prediction_parts_close_the_checksums():
    x, y = pd.DataFrame({"a": [1]}), pd.Series([0])
    dataset = BiasPandasDataset(x_train=x, y_train=y, prediction_train=pd.Series([1]), prediction_name="pred",
                                col=col(["a"]))
    assert list(dataset.checksum) == NINE_KEYS + PREDICTION_KEYS
    assert dataset.checksum["prediction_valid"] == "0"
    without = BiasPandasDataset(x_train=x, y_train=y, prediction_train=pd.Series([1]), col=col(["a"]))
    assert list(without.checksum) == NINE_KEYS


def test_algorithmic_dataset_records_only_the_feature_parts(ten_rows):
    algorithmic = BiasPandasDataset(x_train=ten_rows.features_training, y_train=ten_rows.target_training,
                                    col=col(AGES), is_algorithmic=True)
    assert algorithmic.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert algorithmic.overall_checksum == "0"
    assert algorithmic.history[-1][2] is algorithmic.checksum


def test_history_is_copied_and_extended(ten_rows):
    parent = [("p", "parent", {"x_train": "1"})]
    dataset = BiasPandasDataset(col=col(["a"]), history=parent, name="child")
    assert len(parent) == 1
    assert dataset.history[:1] == parent and dataset.history[0] is parent[0]
    assert dataset.history[1] == (dataset.id, "child", dataset.checksum)


def test_equal_data_equal_checksums_new_ids(ten_rows):
    twin = bias_dataset(pd.DataFrame(np.asarray(TEN_ROWS), columns=["gender"] + AGES + ["income"]), AGES)
    assert twin.checksum == ten_rows.checksum and twin.overall_checksum == ten_rows.overall_checksum
    assert twin.id != ten_rows.id


def test_protected_name_of_a_feature_replaces_that_column():
    x = pd.DataFrame({"a": [1, 2], "g": [9, 9]})
    dataset = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1]), protected_train=pd.Series([5, 6]),
                                protected_name="g", col=col(["a", "g"]))
    assert list(dataset._all_training.columns).count("g") == 1
    assert dataset._all_training["g"].tolist() == [5, 6]
    assert dataset.get_segment_data("g", DatasetSegment.TRAINING).tolist() == [5, 6]


def test_frame_and_histogram_show_the_protected_values_under_a_feature_name():
    x = pd.DataFrame({"a": [1, 2, 2], "g": [9, 9, 9]})
    dataset = BiasPandasDataset(x_train=x, y_train=pd.Series([0, 1, 1], name="target"), protected_train=pd.Series([5, 6, 6]),
                                protected_name="g", col=col(["a", "g"]))
    frame = dataset.to_dataframe()
    assert list(frame.columns) == ["a", "g", "target"] and frame["g"].tolist() == [5, 6, 6]
    assert dataset.histogram("g") == [["5", "6"], [1, 2]]
    # The stored frame of all rows keeps the feature's own values.
    assert dataset._all_data["g"].tolist() == [9, 9, 9]


# ------------------------------------------------------------------ reads


def test_protected_joins_the_segments_with_their_labels(ten_rows):
    assert ten_rows.protected.tolist() == [1, 1, 2, 2, 2, 1, 1, 2, 2, 1]
    assert ten_rows.protected.index.tolist() == [0, 1, 2, 3, 4, 5, 0, 1, 0, 1]


def test_to_dataframe_appends_the_protected_column(people):
    frame = people.to_dataframe()
    assert list(frame.columns) == ["age", "hours", "income", "gender"]
    assert len(frame) == 6 and frame["gender"].tolist() == ["Male", "Female", "Female", "Male", "Male", "Female"]
    assert people.histogram("gender") == [["Male", "Female"], [3, 3]]


def test_get_segment_data_of_the_protected_column(ten_rows):
    name = ten_rows.protected_name
    assert ten_rows.get_segment_data(name, DatasetSegment.TRAINING, "") is ten_rows.protected_training
    young = ten_rows.get_segment_data(name, DatasetSegment.TRAINING, "age2 > 8")
    assert young.tolist() == [2] and young.index.tolist() == [2]
    whole = ten_rows.get_segment_data(name)
    assert whole.tolist() == ten_rows.protected.tolist()
    masked = ten_rows.get_segment_data(name, DatasetSegment.ALL, "age2 > 8")
    # Rows 2 of training and 1 of testing: positions 2 and 6 + 2 + 1 over all segments.
    assert masked.index.tolist() == [2, 9] and masked.tolist() == [2, 1]
    assert ten_rows.get_segment_data(name, DatasetSegment.ALL, "age2 > 8") is masked


def test_get_segment_data_of_other_columns_is_the_shared_one(ten_rows):
    assert ten_rows.get_segment_data("age2", DatasetSegment.VALIDATION).tolist() == [2, 8]
    assert ten_rows.get_segment_data("income", DatasetSegment.TESTING).tolist() == [0, 1]


def test_protected_metric_calculation_params(ten_rows):
    whole = ten_rows.get_protected_metric_calculation_params()
    assert whole.tolist() == [1, 2] and whole is not ten_rows.protected_validation
    masked = ten_rows.get_protected_metric_calculation_params("`age2` > 5")
    assert masked.tolist() == [2] and masked.index.tolist() == [0]


def test_data_profile_ends_with_the_protected_profile(people):
    for group_by in (None, "income"):
        profiles = people.generate_data_profile(group_by=group_by).feature_profiles
        last = profiles[-1]
        assert last.feature == "gender" and last.type == FeatureType.Categorical and last.condition is None
        assert last.distinct_values == 2
        assert sum(profile.feature == "gender" for profile in profiles) == 1


# ------------------------------------------------------------------ filter and compare


def test_filter_by_a_feature(ten_rows):
    kept = ten_rows.filter("`age2` > 8")
    assert sorted(kept.feature("age2")) == [14, 15]
    assert sorted(ten_rows.filter("not `age2` > 8").feature("age2").unique()) == [2, 8]
    assert kept.overall_checksum == "0"


def test_filter_by_the_protected_text(people):
    males = people.filter("gender == 'Male'")
    assert set(males.protected) == {"Male"} and males.number_of_samples == 3
    assert set(people.filter("not gender == 'Male'").protected) == {"Female"}


@pytest.mark.parametrize(
    "segment, kept",
    [
        (DatasetSegment.TRAINING, (["Male"], [], [])),
        (DatasetSegment.VALIDATION, ([], ["Male", "Male"], [])),
        (DatasetSegment.TESTING, ([], [], [])),
        (DatasetSegment.ALL, (["Male"], ["Male", "Male"], [])),
    ],
)
def test_filter_on_one_segment_empties_the_other_segments(people, segment, kept):
    filtered = people.filter("gender == 'Male'", segment)
    parts = (filtered.protected_training, filtered.protected_validation, filtered.protected_testing)
    assert tuple(part.tolist() for part in parts) == kept
    counts = (filtered.number_of_training_samples, filtered.number_of_validation_samples,
              filtered.number_of_testing_samples)
    assert counts == tuple(len(rows) for rows in kept)
    assert list(filtered.features_validation.columns) == ["age", "hours"]
    assert filtered.features_validation["age"].dtype == people.features_validation["age"].dtype


@pytest.mark.parametrize("segment", [1, DatasetSegment.ALL.value, "TRAINING"])
def test_filter_refuses_a_segment_that_is_no_member(people, segment):
    with pytest.raises(ValueError, match="DatasetSegment"):
        people.filter("gender == 'Male'", segment)


def test_each_filter_generation_adds_a_history_entry(people):
    once = people.filter("age > 30")
    twice = once.filter("hours > 40")
    assert len(once.history) == len(people.history) + 1 and len(twice.history) == len(people.history) + 2
    assert twice.name == "None|age > 30|hours > 40"
    assert twice.protected_name == "gender" and twice.col["features_col"] == ["age", "hours"]


def test_with_protected_values_derives_a_dataset_and_leaves_this_one():
    frame = pd.DataFrame({"id": ["a", "b", "c", "d"], "age": [30, 41, 52, 63], "gender": ["M", "F", "F", "M"],
                          "income": [1, 0, 0, 1], "pred": [1, 1, 0, 1]})
    dataset = bias_dataset(frame, ["id", "age"], split=([0, 1], [2], [3]), id_features=["id"], name="people",
                           prediction_name="pred", prediction_train=frame["pred"][:2],
                           prediction_valid=frame["pred"][2:3], prediction_test=frame["pred"][3:],
                           col=col(["id", "age"], cat=["id"]))
    before = dict(dataset.checksum)
    derived = dataset.with_protected_values(np.array([0, 1]), pd.Series([1], index=[7]), [0])
    assert [part.tolist() for part in (derived.protected_training, derived.protected_validation,
                                       derived.protected_testing)] == [[0, 1], [1], [0]]
    assert derived.protected_validation.index.tolist() == [0] and derived.protected_name == "gender"
    assert dataset.protected.tolist() == ["M", "F", "F", "M"] and dataset.checksum == before
    assert (derived.name, derived.id_feature_names, derived.prediction_name) == ("people", ("id",), "pred")
    assert derived.history[:-1] == dataset.history and derived.id != dataset.id
    changed = {key for key in before if derived.checksum[key] != before[key]}
    assert changed == {"protected_train", "protected_valid", "protected_test"}
    pd.testing.assert_frame_equal(derived.to_dataframe().drop(columns="gender"),
                                  dataset.to_dataframe().drop(columns="gender"))
    with pytest.raises(ValueError, match="Expecting 1 protected values for the validation rows but you provided 2"):
        dataset.with_protected_values([0, 1], [0, 1], [0])


def test_compare_feature_of_the_protected_column(people):
    twin = bias_dataset(people.to_dataframe(), ["age", "hours"], split=([0, 1, 2], [3, 4], [5]))
    assert people.compare_feature(twin, "gender") is True
    other = bias_dataset(people.to_dataframe().assign(gender="Male"), ["age", "hours"], split=([0, 1, 2], [3, 4], [5]))
    assert people.compare_feature(other, "gender") is False
    simple = SimplePandasDataset(x_train=people.all_features, y_train=people.target, feature_names=["age", "hours"],
                                 continuous_features=["age", "hours"], target_name="income")
    assert not isinstance(simple, BiasDataset)
    assert people.compare_feature(simple, "gender") is False
    assert people.compare_feature(simple, "age") is True and people.compare_feature(simple, "income") is True


# ------------------------------------------------------------------ column ordering


def ordering_dataset(ids=()):
    frame = pd.DataFrame({
        "id": [1, 2, 3, 4, 5, 6, 7, 8],
        "low": [1, 5, 2, 2, 9, 1, 3, 4],
        "high": [2, 6, 1, 3, 9, 2, 4, 5],
        "y": [0, 1, 0, 1, 0, 1, 0, 1],
        "p": [3, 1, 1, 4, 2, 9, 1, 1],
    })
    features = ["id", "low", "high"]
    split = ([0, 1, 2, 3, 4, 5], [6], [7])
    return bias_dataset(frame, features, target="y", protected="p", split=split, id_features=list(ids))


def test_ordering_rows_have_the_shared_shape():
    rows = list(ordering_dataset().check_column_ordering_violations(gt_feature="high", lt_feature="low"))
    assert [label for label, _ in rows] == [2]
    label, row = rows[0]
    assert list(row.index) == ["order_violation_id", "low", "high"]
    assert row["order_violation_id"] == 2 and row["low"] == 2 and row["high"] == 1


def test_ordering_with_the_protected_attribute_counts_positions_over_segments():
    rows = list(ordering_dataset().check_column_ordering_violations(gt_feature="low", lt_feature="p"))
    assert [label for label, _ in rows] == [0, 3, 5]
    assert [row["order_violation_id"] for _, row in rows] == [0, 3, 5]
    assert all(list(row.index) == ["order_violation_id", "p", "low"] for _, row in rows)


def test_ordering_with_id_texts_and_the_target():
    dataset = ordering_dataset(ids=["id"])
    rows = list(dataset.check_column_ordering_violations(gt_feature="y", lt_feature="p"))
    assert [row["order_violation_id"] for _, row in rows] == ["id=1", "id=3", "id=4", "id=5", "id=6", "id=7"]
    assert list(dataset.check_column_ordering_violations(gt_feature="p", lt_feature="p")) == []


@pytest.mark.parametrize(
    "gt, lt, ids, message",
    [
        ("nothere", "alsonot", None, "Feature or target nothere does not exist."),
        ("p", "alsonot", None, "Feature or target alsonot does not exist."),
        ("p", "low", ("id", "high"), "high is not a valid id feature."),
    ],
)
def test_ordering_refusals(gt, lt, ids, message):
    with pytest.raises(ValueError) as raised:
        ordering_dataset(ids=["id"]).check_column_ordering_violations(gt_feature=gt, lt_feature=lt, ids=ids)
    assert str(raised.value) == message

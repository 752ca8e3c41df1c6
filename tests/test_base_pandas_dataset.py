"""The shared pandas dataset: construction, views, kinds, masks, statistics, profiles, histograms and checks."""
import datetime
import gc
import re
import uuid
import warnings
import weakref

import numpy as np
import pandas as pd
import pytest

from vaxo import conditions
from vaxo.dataprofile import DataProfile, FeatureType
from vaxo.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vaxo.datasets.backend import DataBackend
from vaxo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval
from vaxo.datasets.simple_dataset import SimpleDataset
from vaxo.datasets.utils import Cache

ALL, TRAINING, VALIDATION, TESTING = (
    DatasetSegment.ALL,
    DatasetSegment.TRAINING,
    DatasetSegment.VALIDATION,
    DatasetSegment.TESTING,
)
CONCRETE_MEMBERS = {"filter", "compare_feature", "cache_predictions"}


class PandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """The smallest concrete dataset over the shared implementation."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def filter(self, condition, dataset_segment=DatasetSegment.ALL):
        raise NotImplementedError

    def compare_feature(self, other_dataset, afeature):
        raise NotImplementedError

    def cache_predictions(self, *args, **kwargs):
        raise NotImplementedError


def split(frame, target, prediction=None):
    if frame is None:
        return None, None, None
    features = frame.drop(columns=[c for c in (target, prediction) if c is not None])
    pred = frame[prediction] if prediction is not None else None
    return features, frame[target], pred


def make(train=None, valid=None, test=None, *, target="target", prediction=None,
         categorical=None, continuous=None, ids=(), dates=(), **kwargs):
    """A dataset from whole frames holding features, target and optionally predictions."""
    x_train, y_train, p_train = split(train, target, prediction)
    x_valid, y_valid, p_valid = split(valid, target, prediction)
    x_test, y_test, p_test = split(test, target, prediction)
    first = next(x for x in (x_train, x_valid, x_test) if x is not None)
    names = list(first.columns)
    categorical = list(categorical or [])
    if continuous is None:
        continuous = [n for n in names if n not in categorical and n not in ids and n not in dates]
    return PandasDataset(
        x_train=x_train, y_train=y_train, prediction_train=p_train,
        x_valid=x_valid, y_valid=y_valid, prediction_valid=p_valid,
        x_test=x_test, y_test=y_test, prediction_test=p_test,
        feature_names=names, categorical_features=categorical, continuous_features=list(continuous),
        id_features=list(ids), date_features=list(dates), target_name=target,
        prediction_name=prediction, **kwargs,
    )


@pytest.fixture
def segmented():
    """3 training, 2 validation and 1 testing rows; `a` numeric, `g` text, target `y`."""
    train = pd.DataFrame({"a": [1, 2, 3], "g": ["x", "y", "x"], "y": [0, 1, 0]})
    valid = pd.DataFrame({"a": [4, 5], "g": ["y", "y"], "y": [1, 1]}, index=[10, 11])
    test = pd.DataFrame({"a": [6], "g": ["x"], "y": [0]})
    return make(train, valid, test, target="y", categorical=["g"])


# Construction and validation


def test_feature_names_are_required_before_anything_else():
    frame = pd.DataFrame({"a": [1]})
    with pytest.raises(ValueError, match="^No feature names specified.$"):
        PandasDataset(x_train=frame, y_train=frame["a"], categorical_features=["zz"],
                      continuous_features=["a"])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"categorical_features": ["zz"]}, 'Categorical feature "zz" not present in features.'),
        ({"continuous_features": ["a", "b", "zz"]}, 'Continuous feature "zz" not present in features.'),
        ({"date_features": ["zz"]}, 'Date feature "zz" not present in features.'),
        ({"id_features": ["zz"]}, 'ID feature" zz" not present in features.'),
        ({"categorical_features": ["a"], "continuous_features": ["a", "b"]},
         "Features ['a'] are  both categorical and continuous."),
        ({"continuous_features": ["a"]}, "Category of features {'b'}  are not specified."),
        ({"feature_names": ["a"], "continuous_features": ["a"]},
         "Expecting 2 feature names  but you provided 1."),
        ({"x_valid": pd.DataFrame({"a": [1]})},
         "Expecting 2 features in validation data but you provided 1."),
        ({"x_test": pd.DataFrame({"a": [1], "b": [2], "c": [3]})},
         "Expecting 2 features in test data but you provided 3."),
        # Kind membership is tested before the column counts.
        ({"categorical_features": ["zz"], "x_valid": pd.DataFrame({"a": [1]})},
         'Categorical feature "zz" not present in features.'),
    ],
)
def test_construction_errors(kwargs, message):
    arguments = {
        "x_train": pd.DataFrame({"a": [1, 2], "b": [3, 4]}),
        "y_train": pd.Series([0, 1]),
        "feature_names": ["a", "b"],
        "continuous_features": ["a", "b"],
    }
    arguments.update(kwargs)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PandasDataset(**arguments)


def test_dataset_from_names_and_kinds_alone():
    ds = PandasDataset(feature_names=["a", "b"], categorical_features=["a"], continuous_features=["b"])
    for frame in (ds._x_train, ds._x_valid, ds._x_test):
        assert list(frame.columns) == ["a", "b"] and len(frame) == 0
    for target in (ds._y_train, ds._y_valid, ds._y_test):
        assert target.name == "target" and target.dtype == np.int64 and len(target) == 0
    for prediction in (ds._prediction_train, ds._prediction_valid, ds._prediction_test):
        assert prediction.name is None and len(prediction) == 0
    assert ds.number_of_samples == 0
    assert list(ds._all_data.columns) == ["a", "b", "target"]


def test_parts_are_renumbered_and_stacked_without_touching_the_callers_frames(segmented):
    valid = pd.DataFrame({"a": [4, 5], "g": ["y", "y"], "y": [1, 1]}, index=[10, 11])
    assert list(segmented._x_valid.index) == [0, 1]
    assert list(valid.index) == [10, 11]
    assert list(segmented._all_features.index) == list(range(6))
    assert segmented._all_features["a"].tolist() == [1, 2, 3, 4, 5, 6]
    assert segmented._all_target.tolist() == [0, 1, 0, 1, 1, 0]
    assert list(segmented._all_data.columns) == ["a", "g", "y"]
    assert list(segmented._all_validation.columns) == ["a", "g", "y"]


def test_a_name_both_categorical_and_id_is_only_an_id():
    frame = pd.DataFrame({"id": [1, 2], "b": [3, 4], "y": [0, 1]})
    ds = make(frame, target="y", categorical=["id", "b"], continuous=[], ids=["id"])
    assert ds._categorical_features == ["b"]
    assert ds._id_indices == [0] and ds._non_date_id_indices == [1]


def test_predictions_without_a_prediction_name_are_kept_but_not_joined():
    x = pd.DataFrame({"a": [1, 2]}, index=[5, 6])
    ds = PandasDataset(x_train=x, y_train=pd.Series([0, 1], index=[5, 6], name="target"),
                       prediction_train=pd.Series([1, 1], index=[5, 6], name="p"),
                       feature_names=["a"], continuous_features=["a"])
    assert ds.prediction_training.index.tolist() == [0, 1]
    assert ds.prediction.tolist() == [1, 1]
    assert list(ds._all_data.columns) == ["a", "target"]
    assert not ds.has_predictions


def test_a_prediction_name_without_predictions_joins_a_missing_column():
    x = pd.DataFrame({"a": [1, 2]})
    ds = PandasDataset(x_train=x, y_train=pd.Series([0, 1]), feature_names=["a"],
                       continuous_features=["a"], prediction_name="p")
    for frame in (ds._all_data, ds._all_training):
        assert frame["p"].isna().all() and len(frame) == 2


def test_identity_caches_and_history():
    history = [("id", "name", {})]
    first = PandasDataset(feature_names=["a"], continuous_features=["a"], history=history)
    second = PandasDataset(feature_names=["a"], continuous_features=["a"])
    assert first.id != second.id
    assert str(uuid.UUID(first.id, version=4)) == first.id
    assert first.history == history and second.history == []
    assert list(first._eval_cache) == list(DatasetSegment)
    caches = list(first._eval_cache.values())
    assert all(isinstance(c, Cache) and len(c) == 0 for c in caches)
    assert len({id(c) for c in caches}) == 4
    assert first.overall_checksum == "" and first.checksum == {}


@pytest.mark.parametrize(
    "train_values",
    [
        [1, 2],
        [1.5, 2.5],
        ["u", "v"],
        [True, False],
        pd.Categorical(["u", "v"]),
        pd.to_datetime(["2020-01-01", "2021-01-01"]),
    ],
)
def test_empty_parts_keep_the_given_parts_dtypes(train_values):
    x = pd.DataFrame({"a": train_values})
    y = pd.Series(train_values, name="y")
    ds = PandasDataset(x_train=x, y_train=y, prediction_train=y.rename("p"),
                       feature_names=["a"], categorical_features=["a"], target_name="y",
                       prediction_name="p")
    expected = x["a"].dtype
    assert ds._x_valid["a"].dtype == expected
    assert ds.all_features["a"].dtype == expected
    assert ds.target.dtype == expected
    assert ds.prediction.dtype == expected
    assert ds._all_data["a"].dtype == expected


def test_id_and_date_lists_are_copied():
    ids, dates = ["i"], ["d"]
    frame = pd.DataFrame({"i": [1], "d": [2], "a": [3]})
    ds = PandasDataset(x_train=frame, y_train=pd.Series([0]), feature_names=["i", "d", "a"],
                       continuous_features=["a"], id_features=ids, date_features=dates)
    ds.categorical_features = ["i", "d"]
    assert ids == ["i"] and dates == ["d"]
    # Tuples, as a filtered dataset passes them back, serve the setters too.
    ds = PandasDataset(x_train=frame, y_train=pd.Series([0]), feature_names=["i", "d", "a"],
                       continuous_features=["a"], id_features=("i",), date_features=("d",))
    ds.continuous_features = ["i"]
    assert ds.continuous_features == ("i",) and not ds.is_id_feature("i")


@pytest.mark.parametrize(
    "part, message",
    [
        ("y_train", "Expecting 3 rows of target in training data but you provided 2."),
        ("prediction_valid", "Expecting 2 rows of prediction in validation data but you provided 1."),
        ("y_test", "Expecting 0 rows of target in test data but you provided 1."),
    ],
)
def test_parts_of_one_segment_must_have_equal_rows(part, message):
    arguments = {
        "x_train": pd.DataFrame({"a": [1, 2, 3]}), "y_train": pd.Series([0, 1, 0]),
        "x_valid": pd.DataFrame({"a": [4, 5]}), "y_valid": pd.Series([1, 1]),
        "prediction_valid": pd.Series([1, 0]),
        "feature_names": ["a"], "continuous_features": ["a"], "prediction_name": "p",
    }
    arguments[part] = pd.Series([1] if part != "y_train" else [1, 2])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PandasDataset(**arguments)


def test_predictions_of_one_segment_stay_with_their_rows():
    ds = PandasDataset(
        x_train=pd.DataFrame({"a": [1, 2, 3]}), y_train=pd.Series([0, 1, 0]),
        x_valid=pd.DataFrame({"a": [4, 5]}), y_valid=pd.Series([1, 1]),
        prediction_valid=pd.Series([7, 8], name="p"),
        feature_names=["a"], continuous_features=["a"], prediction_name="p",
    )
    assert ds.prediction_training.empty and ds.prediction_validation.tolist() == [7, 8]
    assert len(ds.prediction) == 5
    assert ds._all_data["p"].tolist()[3:] == [7, 8]
    assert ds._all_data["p"].iloc[:3].isna().all()
    assert ds.get_eval(ALL, "p == 8").tolist() == [False, False, False, False, True]


# Declaration and memoisation


def test_the_mixin_supplies_every_abstract_member_but_the_concrete_ones():
    supplied = {name for name in AbstractDataset.__abstractmethods__
                if name in vars(BasePandasDatasetMixin)}
    assert set(AbstractDataset.__abstractmethods__) - supplied == CONCRETE_MEMBERS
    assert not PandasDataset.__abstractmethods__
    assert isinstance(BasePandasDatasetMixin(feature_names=[]), BasePandasDatasetMixin)


@pytest.mark.parametrize(
    "call",
    [
        lambda ds: ds.check_column_ordering_violations(gt_feature="a"),
        lambda ds: ds.check_missing_ids(),
    ],
)
def test_required_arguments(segmented, call):
    with pytest.raises(TypeError):
        call(segmented)


def count_evaluations(monkeypatch):
    calls = []
    evaluate = conditions.PreparedFrame.evaluate

    def counting(prepared, text):
        calls.append(text)
        return evaluate(prepared, text)

    monkeypatch.setattr(conditions.PreparedFrame, "evaluate", counting)
    return calls


def test_feature_validation_is_memoised_per_dataset(segmented):
    first = segmented.feature_validation("a", "a > 4")
    assert segmented.feature_validation("a", "a > 4") is first
    assert segmented.feature_validation("a", mask="a > 4") is not first
    twin = make(pd.DataFrame({"a": [1], "g": ["x"], "y": [0]}),
                pd.DataFrame({"a": [4, 5], "g": ["y", "y"], "y": [1, 1]}),
                target="y", categorical=["g"])
    assert twin.feature_validation("a", "a > 4") is not first
    assert twin.feature_validation("a", "a > 4").equals(first)


def test_filter_count_keys_follow_the_arguments_as_passed(segmented, monkeypatch):
    calls = []
    get_eval = segmented.get_eval
    monkeypatch.setattr(segmented, "get_eval", lambda *a: calls.append(a) or get_eval(*a))
    assert segmented.filter_count("a > 2") == segmented.filter_count("a > 2", ALL) == 4
    assert segmented.filter_count("a > 2") == 4
    assert len(calls) == 2


def test_memo_evicts_its_least_recently_used_entry(segmented, monkeypatch):
    calls = count_evaluations(monkeypatch)
    segmented.filter_count("a > 0")
    for bound in range(1, 129):
        segmented.filter_count(f"a > {bound}")
    segmented._eval_cache[ALL].clear()
    segmented.filter_count("a > 128")
    assert calls.count("a > 128") == 1
    segmented.filter_count("a > 0")
    assert calls.count("a > 0") == 2


def test_failed_and_unhashable_calls_are_not_memoised(segmented, monkeypatch):
    calls = []
    read = BasePandasDatasetMixin._read_feature
    monkeypatch.setattr(BasePandasDatasetMixin, "_read_feature",
                        lambda self, *a: calls.append(a) or read(self, *a))
    for _ in range(2):
        with pytest.raises(ValueError, match="^Unknown feature nope$"):
            segmented.feature_validation("nope")
    assert len(calls) == 2
    with pytest.raises(TypeError):
        segmented.get_segment_data(["a"])
    assert len(calls) == 2


def test_memo_does_not_keep_a_dataset_alive():
    ds = make(pd.DataFrame({"a": [1, 2], "target": [0, 1]}))
    ds.get_segment_data("a", mask="a > 1")
    ds.feature_validation("a")
    ds.filter_count("a > 1")
    alive = weakref.ref(ds)
    del ds
    gc.collect()
    assert alive() is None


# Views and name lists


def test_views_without_id_and_date_features(segmented):
    for view in (segmented.id_features, segmented.date_features_validation):
        assert view.shape[1] == 0
    assert segmented.id_features.shape[0] == 6
    assert segmented.id_feature_names == () and segmented.date_feature_names == ()
    assert segmented.features.equals(segmented.all_features)
    assert segmented.feature_names == segmented.all_feature_names == ("a", "g")


def test_id_views_follow_column_order():
    frame = pd.DataFrame({"a": [1, 2], "b": [3, 4], "c": [5, 6], "y": [0, 1]})
    ds = make(frame, target="y", continuous=["b"], ids=["c", "a", "c"])
    assert ds.id_feature_names == ("a", "c")
    assert list(ds.id_features.columns) == ["a", "c"]
    assert ds.feature_names == ("b",) and list(ds.features.columns) == ["b"]
    assert ds.number_of_id_features == 3


def test_non_text_names():
    frame = pd.DataFrame({"a": [1], 7: [2]})
    ds = PandasDataset(x_train=frame, y_train=pd.Series([0]), feature_names=["a", 7],
                       continuous_features=["a"], id_features=[7])
    assert ds.all_feature_names == ("a", 7)
    assert ds.id_feature_names == ("7",)


def test_dataset_without_predictions(segmented):
    assert segmented.prediction_name is None and not segmented.has_predictions
    for prediction in (segmented.prediction, segmented.prediction_training,
                       segmented.prediction_validation, segmented.prediction_testing):
        assert isinstance(prediction, pd.Series) and prediction.empty
    assert list(segmented.to_dataframe().columns) == ["a", "g", "y"]
    assert segmented.name is None
    assert PandasDataset(feature_names=[], prediction_name="").has_predictions


def test_counts_and_object_identity(segmented):
    assert (segmented.number_of_training_samples, segmented.number_of_validation_samples,
            segmented.number_of_testing_samples, segmented.number_of_samples) == (3, 2, 1, 6)
    assert segmented.features is not segmented.features
    assert segmented.all_features is segmented.all_features
    assert segmented.target is segmented.target and segmented.checksum is segmented.checksum
    assert segmented.data_backend == DataBackend.PANDAS
    assert segmented.features_validation["a"].tolist() == [4, 5]


def test_dataset_history_reads_the_property():
    class Derived(PandasDataset):
        @property
        def history(self):
            return ["derived"]

    assert Derived(feature_names=[]).get_dataset_history() == ["derived"]


# Feature kinds


@pytest.fixture
def kinds():
    frame = pd.DataFrame({n: [1, 2] for n in ["id", "gender", "age2", "age3", "age4", "age5",
                                              "age6", "income"]})
    return make(frame, target="income", categorical=["gender"], ids=["id"])


@pytest.mark.parametrize(
    "setter, value, categorical, continuous",
    [
        ("categorical_features", ["gender", "age2", "age3"], ["age2", "age3", "gender"],
         ["age4", "age5", "age6"]),
        ("continuous_features", ["age4", "age5", "age6"], ["age2", "age3", "gender"],
         ["age4", "age5", "age6"]),
        ("categorical_features", ["income", "gender", "age3", "age3"], ["age3", "gender"],
         ["age2", "age4", "age5", "age6"]),
        ("continuous_features", ["income"], ["age2", "age3", "age4", "age5", "age6", "gender"], []),
        ("categorical_features", [], [], ["age2", "age3", "age4", "age5", "age6", "gender"]),
    ],
)
def test_kind_setters(kinds, setter, value, categorical, continuous):
    setattr(kinds, setter, value)
    assert sorted(kinds.categorical_features) == categorical
    assert sorted(kinds.continuous_features) == continuous
    assert kinds.is_id_feature("id")


@pytest.mark.parametrize("setter", ["categorical_features", "continuous_features"])
def test_kind_setter_refuses_unknown_names(kinds, setter):
    before = (kinds.categorical_features, kinds.continuous_features, list(kinds._id_features))
    with pytest.raises(ValueError, match=re.escape("Feature(s) {'age20'} not in dataset features.")):
        setattr(kinds, setter, ["income", "gender", "age20"])
    assert (kinds.categorical_features, kinds.continuous_features, kinds._id_features) == (
        before[0], before[1], before[2])


def test_kind_setter_takes_names_out_of_the_id_kind_and_its_views(kinds):
    kinds.categorical_features = ["id", "gender"]
    assert kinds.is_categorical_feature("id") and not kinds.is_id_feature("id")
    assert not kinds.is_continuous_feature("id")
    assert kinds.id_feature_names == () and kinds.id_features.shape[1] == 0
    assert kinds.feature_names[0] == "id" and list(kinds.features.columns)[0] == "id"
    assert kinds.number_of_id_features == 0


def test_flags_and_restricted_names(kinds):
    frame = pd.DataFrame({"a": [1.0], "y": [0.5], "p": [0.4]})
    ds = make(frame, target="y", target_categorical=False, prediction_categorical=True)
    assert ds.prediction_categorical is False and ds.target_categorical is False
    assert ds.is_target_continuous() is True
    ds = make(frame, target="y", prediction="p", target_categorical=False)
    assert ds.prediction_categorical is True
    assert kinds.get_restricted_features() == ("income",)
    assert PandasDataset(feature_names=[]).get_restricted_features() == ("target",)
    assert not kinds.is_categorical_feature("nope")


@pytest.mark.parametrize(
    "values, numeric",
    [([1, 2], True), ([1.5, 2.0], True), ([True, False], True), (["a", "b"], False),
     (pd.to_datetime(["2020-01-01", "2020-01-02"]), False)],
)
def test_is_numerical(values, numeric):
    ds = make(pd.DataFrame({"a": values, "target": [0, 1]}), categorical=["a"])
    assert ds.is_numerical("a") is numeric
    with pytest.raises(KeyError):
        ds.is_numerical("nope")


# Condition texts and masks


@pytest.fixture
def brands():
    return pd.DataFrame({"brand": ["acme", "band", "acme", None],
                         "price": [1.5, 2.0, np.nan, 4.0],
                         "n": [1, 2, 3, 4]})


@pytest.mark.parametrize(
    "text, expected",
    [
        ("`brand` == \"acme\" and `n` > 1", [False, False, True, False]),
        ("`price` >= 2.0 and `n` < 4", [False, True, False, False]),
        ("not `n` == 3", [True, True, False, True]),
        ("`brand` == 'band'", [False, True, False, False]),
        ("`brand` != \"and\" and `price` <= 1.5", [True, False, False, False]),
        ("`price` != 2.0", [True, False, True, True]),
    ],
)
def test_query_eval(brands, text, expected):
    mask = query_eval(brands, text)
    assert isinstance(mask, np.ndarray) and mask.dtype == bool
    assert mask.tolist() == expected


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("`zz` =< 3", ValueError, 'Unknown operator "=<"'),
        ("`n` = 3 and `n` > 1", ValueError, 'Unknown operator "="'),
        ("`n` > 1 and `zz` == 3", KeyError, "'zz'"),
        ("", IndexError, None),
        ("`n` > 1 and", IndexError, None),
    ],
)
def test_query_eval_errors(brands, text, error, message):
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        query_eval(brands, text)


def test_get_eval_caches_masks_per_segment(segmented, monkeypatch):
    calls = count_evaluations(monkeypatch)
    mask = segmented.get_eval(VALIDATION, "a > 4")
    assert isinstance(mask, pd.Series) and mask.tolist() == [False, True]
    assert segmented.get_eval(VALIDATION, "a > 4") is mask
    segmented.get_eval(TRAINING, "a > 4")
    assert calls == ["a > 4", "a > 4"]
    assert segmented._eval_cache[VALIDATION]["a > 4"] is mask


@pytest.mark.parametrize("refresh_first", [False, True])
def test_mask_cache_drops_the_least_recently_used_text(segmented, monkeypatch, refresh_first):
    calls = count_evaluations(monkeypatch)
    texts = [f"a > {i}" for i in range(33)]
    segmented.get_eval(ALL, texts[0])
    segmented.get_eval(ALL, texts[1])
    for text in texts[2:32]:
        segmented.get_eval(ALL, text)
    if refresh_first:
        segmented.get_eval(ALL, texts[0])
    segmented.get_eval(ALL, texts[32])
    dropped, kept = (texts[1], texts[0]) if refresh_first else (texts[0], texts[1])
    assert dropped not in segmented._eval_cache[ALL] and kept in segmented._eval_cache[ALL]
    assert calls.count(texts[0]) == 1


def test_conditions_on_the_target_only_in_the_whole_dataset(segmented):
    assert segmented.get_eval(ALL, "y == 1").tolist() == [False, True, False, True, True, False]
    for segment in (TRAINING, VALIDATION, TESTING):
        with pytest.raises(pd.errors.UndefinedVariableError):
            segmented.get_eval(segment, "y == 1")
    assert segmented.filter_count("y == 1") == 3


@pytest.mark.parametrize(
    "segment, empty, matching",
    [(ALL, 6, 4), (TRAINING, 3, 1), (VALIDATION, 2, 2), (TESTING, 1, 1)],
)
def test_filter_count(segmented, segment, empty, matching):
    assert segmented.filter_count("", segment) == empty
    assert segmented.filter_count("a > 2", segment) == matching
    assert segmented.filter_count("a > 100", segment) == 0
    assert segmented.filter_count("not a > 2", segment) + matching == empty


# Feature columns under a condition


def test_feature_readers(segmented):
    assert segmented.feature("a").index.tolist() == list(range(6))
    assert segmented.feature("a", "y == 0").tolist() == [1, 3, 6]
    selected = segmented.feature_validation("g", "a == 5")
    assert selected.index.tolist() == [1] and selected.tolist() == ["y"]
    assert segmented.feature_testing("a", "a > 0").index.tolist() == [0]
    assert segmented.feature_training("a", "g == 'x'").tolist() == [1, 3]
    with pytest.raises(ValueError, match="^Unknown feature y$"):
        segmented.feature("y")
    for reader in (segmented.feature_training, segmented.feature_validation,
                   segmented.feature_testing):
        with pytest.raises(pd.errors.UndefinedVariableError):
            reader("a", "y == 0")


def test_unknown_name_still_caches_its_mask(segmented):
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        segmented.feature_training("nope", "a > 1")
    assert "a > 1" in segmented._eval_cache[TRAINING]


def test_get_segment_data(segmented):
    assert segmented.get_segment_data("y").tolist() == [0, 1, 0, 1, 1, 0]
    assert segmented.get_segment_data("y", VALIDATION, "a == 5").index.tolist() == [1]
    column = segmented.get_segment_data("a", VALIDATION, "")
    assert segmented.get_segment_data("a", VALIDATION, "") is column
    assert segmented.get_segment_data("a", VALIDATION).equals(column)
    assert segmented.get_segment_data(name="a", dataset_segment=TESTING).tolist() == [6]
    with pytest.raises(pd.errors.UndefinedVariableError):
        segmented.get_segment_data("nope", TRAINING, "y > 0")


# Segment statistics and metric inputs


@pytest.fixture
def numbers():
    train = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [3.0, np.nan, 1.0, 7.0],
                          "c": [np.nan] * 4, "g": ["z", "x", "y", "x"], "y": [1, 0, 1, 0]})
    return make(train, target="y", categorical=["g"], prediction=None)


def test_statistics(numbers):
    assert numbers.median("a") == 2.5 and numbers.mean("a") == 2.5
    assert numbers.quantiles("a", [0.5, 0.25]) == [2.5, 1.75]
    assert numbers.quantiles("a", []) == []
    assert numbers.quantiles("a", [0.0, 0.5, 1.0], TRAINING) == [1.0, 2.5, 4.0]
    assert numbers.median("b", mask="a < 4") == 2.0 and numbers.mean("b", mask="a < 4") == 2.0
    assert numbers.feature_min("b") == 1.0 and numbers.feature_max("b") == 7.0
    assert numbers.feature_min("g") == "x"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isnan(numbers.median("c"))


def test_statistics_of_no_rows(numbers):
    for statistic in (numbers.median, numbers.mean, numbers.feature_min, numbers.feature_max):
        assert np.isnan(statistic("a", mask="a > 9"))
    assert np.isnan(numbers.quantiles("a", [0.1, 0.9], mask="a > 9")).all()
    assert numbers.get_feature_categories("a", mask="a > 9") == ()
    assert numbers.all_identical("a", mask="a > 9") is False


def test_distinct_values(numbers):
    assert numbers.get_feature_categories("g") == ("x", "y", "z")
    assert numbers.get_feature_categories("y", TRAINING, "a > 1") == (0, 1)
    categories = numbers.get_feature_categories("b")
    assert categories[:3] == (1.0, 3.0, 7.0) and np.isnan(categories[3])
    assert numbers.get_feature_categories("nope") == ()
    assert numbers.all_identical("c") is True
    assert numbers.all_identical("b", mask="a == 2 or a == 4") is False
    assert numbers.all_identical("y", mask="a == 1") is True
    with pytest.raises(ValueError, match="^Unknown feature nope$"):
        numbers.all_identical("nope")


def test_feature_combined_std():
    first = make(pd.DataFrame({"a": [1.0, 3.0], "target": [0, 1]}))
    second = make(pd.DataFrame({"a": [5.0, 7.0, np.nan], "target": [0, 1, 1]}))
    assert first.feature_combined_std(second, "a") == pytest.approx(np.std([1, 3, 5, 7]))
    assert first.feature_combined_std(second, "a", mask="a < 6") == pytest.approx(
        np.std([1, 3, 5]))
    assert first.feature_combined_std(second, "a", mask="a > 6") == 0.0


def test_feature_combined_std_refuses_other_backends(segmented):
    class Spark:
        data_backend = DataBackend.SPARK

        def get_segment_data(self, **kwargs):
            raise AssertionError("read before the back-end test")

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        segmented.feature_combined_std(Spark(), "nope")


def test_metric_calculation_params():
    train = pd.DataFrame({"i": [1, 2], "a": [1, 2], "y": [0, 1], "p": [1, 1]})
    valid = pd.DataFrame({"i": [3, 4, 5], "a": [3, 4, 5], "y": [1, 0, 1], "p": [0, 0, 1]})
    ds = make(train, valid, target="y", prediction="p", ids=["i"])
    features, predictions, target, protected = ds.get_metric_calculation_params("a > 3")
    assert list(features.columns) == ["a"] and features["a"].tolist() == [4, 5]
    assert predictions.tolist() == [0, 1] and target.tolist() == [0, 1]
    assert features.index.tolist() == predictions.index.tolist() == [0, 1] and protected is None
    features["a"] = 0
    assert ds.features_validation["a"].tolist() == [3, 4, 5]
    plain = make(train, valid, target="y")
    features, predictions, target, protected = plain.get_metric_calculation_params()
    assert len(features) == 3 and predictions is None and protected is None
    features, predictions, target, _ = plain.get_metric_calculation_params("a > 9")
    assert features.empty and predictions is None and target.empty


# Data profile


def test_profile_without_grouping():
    frame = pd.DataFrame({"f1": ["a", "b", "a", None], "f2": [1.0, 2.0, 2.0, np.nan],
                          "target": [1, 0, 1, 1]})
    ds = make(frame, categorical=["f1"])
    ds._overall_checksum = "abc"
    profile = ds.generate_data_profile()
    assert isinstance(profile, DataProfile)
    assert (profile.name, profile.hash) == ("", "abc")
    assert [(p.feature, p.condition, p.type) for p in profile.feature_profiles] == [
        ("f1", None, FeatureType.Categorical), ("f2", None, FeatureType.Continuous),
        ("target", None, FeatureType.Categorical)]
    f1, f2, _ = profile.feature_profiles
    assert (f1.distinct_values, f1.missing_values, f1.missing_values_percentage) == (2, 1, 0.25)
    assert np.isnan(f1.minimum) and np.isnan(f1.maximum)
    assert (f2.distinct_values, f2.minimum, f2.maximum, f2.missing_values) == (4, 1.0, 2.0, 1)


def nanoseconds(text):
    return int(pd.Timestamp(text).as_unit("ns").value)


@pytest.mark.parametrize(
    "values, kind, expected",
    [
        (["a", "b", "a", None], FeatureType.ID, (2, np.nan, np.nan, 1)),
        ([1, 1.0, 2, np.nan], FeatureType.Categorical, (2, np.nan, np.nan, 1)),
        ([3, 1, None, 2], FeatureType.Continuous, (4, 1, 3, 1)),
        ([np.nan] * 4, FeatureType.Continuous, (4, np.nan, np.nan, 4)),
        ([pd.Timestamp("1970-01-02"), pd.Timestamp("2020-01-01"), pd.NaT, pd.Timestamp("2020-01-01")],
         FeatureType.Date, (2, 86_400 * 10**9, nanoseconds("2020-01-01"), 1)),
        ([pd.Timestamp("1969-12-31")], FeatureType.Date, (1, -86_400 * 10**9, -86_400 * 10**9, 0)),
        # Date-times in a time zone count from midnight UTC: 01:00 in Amsterdam, 05:00 at UTC+5 are 0.
        ([pd.Timestamp("1970-01-02", tz="UTC"), pd.NaT, pd.Timestamp("1970-01-01 01:00", tz="Europe/Amsterdam")],
         FeatureType.Date, (2, 0, 86_400 * 10**9, 1)),
        ([datetime.datetime(1970, 1, 1, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))],
         FeatureType.Date, (1, 0, 0, 0)),
    ],
)
def test_feature_profile(values, kind, expected):
    ds = make(pd.DataFrame({"a": [1, 2, 3, 4], "target": [0, 0, 1, 1]}))
    entry = ds.get_feature_profile("col", values, kind, condition="c")
    got = (entry.distinct_values, entry.minimum, entry.maximum, entry.missing_values)
    np.testing.assert_equal(got, expected)
    assert entry.missing_values_percentage == expected[3] / 4
    assert (entry.feature, entry.condition, entry.type) == ("col", "c", kind)


@pytest.mark.parametrize("zone, hours_ahead", [(None, 0), ("UTC", 0), ("Asia/Tokyo", 9)])
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_date_profiles_are_nanoseconds_whatever_the_unit(unit, zone, hours_ahead):
    dates = pd.Series([pd.Timestamp("2022-10-25"), pd.Timestamp("2022-11-03 00:00:01")]).astype(
        f"datetime64[{unit}]")
    if zone is not None:
        dates = dates.dt.tz_localize(zone)
    frame = pd.DataFrame({"d": dates, "target": [0, 1]})
    ds = make(frame, continuous=[], dates=["d"])
    entry = ds.generate_data_profile().feature_profiles[0]
    assert entry.type == FeatureType.Date
    ahead = hours_ahead * 3600 * 10**9  # a zone ahead of UTC reaches a wall-clock time that much earlier
    assert entry.minimum == nanoseconds("2022-10-25") - ahead
    assert entry.maximum == nanoseconds("2022-11-03") + 10**9 - ahead


@pytest.fixture
def grouped():
    frame = pd.DataFrame({
        "w": ["B", "A", "B", "B", "B", "A", "A", "A", "A", "A"],
        "v": [1.0, np.nan, np.nan, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0],
        "c": ["x", None, None, "y", "x", "x", "x", "x", "x", "x"],
        "target": [1, 0, 1, 0, 1, 0, 1, 0, 1, 0],
        "p": [0.5] * 10,
    })
    return make(frame, prediction="p", categorical=["w", "c"], prediction_categorical=False)


def test_grouped_profile(grouped):
    profile = grouped.generate_data_profile(group_by="w")
    conditions_seen = list(dict.fromkeys(p.condition for p in profile.feature_profiles))
    assert conditions_seen == ['`w` == "B"', '`w` == "A"']
    assert len(profile.feature_profiles) == 2 * 5
    b = {p.feature: p for p in profile.feature_profiles[:5]}
    assert b["w"].distinct_values == 1
    # Group B holds 4 of the 10 rows: a missing share is a share of the group's rows.
    assert (b["c"].missing_values, b["c"].missing_values_percentage) == (1, 0.25)
    assert (b["v"].distinct_values, b["v"].missing_values) == (10, 1)
    assert (b["v"].missing_values_percentage, b["v"].minimum, b["v"].maximum) == (0.25, 1.0, 3.0)
    assert b["target"].type == FeatureType.Categorical and b["p"].type == FeatureType.Continuous


@pytest.mark.parametrize(
    "name, values, expected",
    [
        ("g", ["Private", "Other"], '`g` == "Private"'),
        ("g", [True, False], "`g` == True"),
        ("g", [42, 7], "`g` == 42"),
        ("g", [1.0, 2.5], "`g` == 1.0"),
        # Names and values with quotes, backquotes and " = " are quoted, not cut.
        ('g" = "x', ['say "hi"', "x"], '`g" = "x` == "say \\"hi\\""'),
        ("a`b", ["it's", "b"], '`a``b` == "it\'s"'),
        (0, ["a", "b"], '`0` == "a"'),
        ("g", pd.to_datetime(["2021-06-30", "2022-01-01"]), '`g` == "2021-06-30 00:00:00"'),
        ("g", pd.to_timedelta([2, 5], unit="D"), '`g` == "2 days 00:00:00"'),
    ],
)
def test_group_conditions_select_their_groups(name, values, expected):
    frame = pd.DataFrame({name: list(values) * 2, "target": [0, 1, 1, 0]})
    ds = make(frame, categorical=[name])
    profiles = ds.generate_data_profile(group_by=name).feature_profiles
    assert profiles[0].condition == expected
    for value, profile in zip(values, profiles[::2]):
        selected = conditions.evaluate(ds.to_dataframe(), profile.condition)
        np.testing.assert_array_equal(selected, (frame[name] == value).to_numpy())


@pytest.mark.parametrize(
    "values",
    [
        pd.Series([1.0, np.nan, 2.0, np.nan]),
        pd.Series(["a", None, "b", np.nan], dtype=object),
        pd.Series(["a", None, "b", None], dtype="string"),  # missing values are NA: no group's "==" holds there
        pd.Series([1, None, 2, None], dtype="Int64"),
        pd.Series(pd.to_datetime(["2021-06-30", None, "2022-01-01", None])),
    ],
)
def test_missing_group_values_form_one_group(values):
    frame = pd.DataFrame({"g": values, "v": [1.0, 2.0, 3.0, 4.0], "target": [0, 1, 0, 1]})
    ds = make(frame, categorical=["g"])
    profile = ds.generate_data_profile(group_by="g")
    missing_group = [p for p in profile.feature_profiles if p.condition == "`g` != `g`"]
    assert len(profile.feature_profiles) == 9
    assert [p.missing_values for p in profile.feature_profiles if p.feature == "g"] == [0, 2, 0]
    by_feature = {p.feature: p for p in missing_group}
    assert by_feature["g"].missing_values == 2 and by_feature["g"].distinct_values == 0
    assert (by_feature["v"].minimum, by_feature["v"].maximum) == (2.0, 4.0)


def test_profile_of_an_empty_dataset():
    ds = PandasDataset(feature_names=["a", "b"], categorical_features=["a"],
                       continuous_features=["b"])
    entries = ds.generate_data_profile().feature_profiles
    assert [p.feature for p in entries] == ["a", "b", "target"]
    assert all(p.missing_values_percentage == 0.0 for p in entries)
    assert np.isnan(entries[1].minimum)
    assert ds.generate_data_profile(group_by="a").feature_profiles == []
    with pytest.raises(KeyError):
        ds.generate_data_profile(group_by="nope")


def test_unlisted_columns_profile_as_dates():
    frame = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-01-02"]), "target": [0, 1]})
    ds = make(frame, continuous=[], dates=["d"])
    assert ds.generate_data_profile().feature_profiles[0].type == FeatureType.Date


# Histogram


def histogram_of(values, **kwargs):
    ds = make(pd.DataFrame({"a": values, "target": [0] * len(values)}), categorical=["a"])
    return ds.histogram("a", **kwargs)


def test_histogram_of_text():
    labels, counts = histogram_of(["b", "c", "a", "a", "c", "a", None], bins=3)
    # most frequent first, ties in order of appearance, missing values left out
    assert (labels, counts) == (["a", "c", "b"], [3, 2, 1])
    assert all(type(count) is int for count in counts)


@pytest.mark.parametrize(
    "values, labels, counts",
    [
        ([0, 1, 2, 2, 0, 2], ["0", "1", "2"], [2, 1, 3]),
        ([1, 2, 5, 5], ["2", "3", "4"], [2, 0, 2]),
        ([4, 4], ["4"], [2]),
        ([1.0, 2.0, np.nan, 1.0], ["1", "2"], [2, 1]),
        ([np.nan, np.nan], [], []),
    ],
)
def test_histogram_of_whole_numbers(values, labels, counts):
    assert histogram_of(values) == [labels, counts]


def test_histogram_bins_by_distinct_count():
    labels, counts = histogram_of(list(range(100)) * 2)
    assert len(labels) == 100 and labels[:3] == ["0", "1", "2"] and counts == [2] * 100
    labels, counts = histogram_of(list(range(101)))
    assert len(labels) == 15 and labels[0] == "-0.1" and sum(counts) == 101
    labels, counts = histogram_of([0.5, 1.5])
    assert len(labels) == 15 and labels[0] == "0.5" and counts[0] == 1 and counts[-1] == 1
    assert sum(counts) == 2


def test_histogram_of_target_prediction_and_unknown_names():
    frame = pd.DataFrame({"a": [1, 2], "y": [0, 1], "p": ["u", "v"]})
    ds = make(frame, target="y", prediction="p")
    assert ds.histogram("y") == [["0", "1"], [1, 1]]
    assert sorted(ds.histogram("p")[0]) == ["u", "v"]
    with pytest.raises(
        ValueError,
        match="^No feature, protected feature, prediction or target age20 in dataset.$",
    ):
        ds.histogram("age20")


# Data-quality checks


def ages(violating_ids=(), extra=None):
    rows = [[i, 1 + i % 2, 2 + i, 3 + i, 4 + i, i % 2] for i in range(1, 11)]
    for i in violating_ids:
        rows[i - 1][3:5] = [4 + i, 3 + i]
    frame = pd.DataFrame(rows, columns=["id", "gender", "age1", "age2", "age3", "income"])
    if extra is not None:
        frame.insert(5, "extra", extra)
    return frame


def ordering_dataset(frame, ids=("id",)):
    half = len(frame) // 2
    return make(frame.iloc[:half], frame.iloc[half:], target="income",
                categorical=[c for c in frame.columns[:-1] if c not in ids], continuous=[],
                ids=list(ids))


@pytest.mark.parametrize(
    "violating, lt, gt, expected",
    [
        ((), "age1", "age3", []),
        ((1,), "age2", "age3", ["id=1"]),
        ((1, 8), "age2", "age3", ["id=1", "id=8"]),
        ((1,), "age1", "age3", []),
        ((1,), "age2", "age2", []),
        ((), "age3", "income", [f"id={i}" for i in range(1, 11)]),
    ],
)
def test_ordering_violations(violating, lt, gt, expected):
    ds = ordering_dataset(ages(violating))
    found = list(ds.check_column_ordering_violations(gt_feature=gt, lt_feature=lt))
    assert [row["order_violation_id"] for _, row in found] == expected
    for label, row in found:
        assert list(row.index) == ["order_violation_id", lt, gt]
        assert row[lt] > row[gt]


def test_ordering_ids_are_positions_or_texts_of_the_id_columns():
    ds = ordering_dataset(ages((6,), extra=[0.5] * 10))
    (label, row), = ds.check_column_ordering_violations(gt_feature="age3", lt_feature="age2")
    assert (label, row["order_violation_id"]) == (5, "id=6")
    (label, row), = ds.check_column_ordering_violations(
        gt_feature="age3", lt_feature="age2", ids=[])
    assert (label, row["order_violation_id"]) == (5, 5)
    assert list(row.index) == ["order_violation_id", "age2", "age3"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"gt_feature": "age3", "lt_feature": "age2", "ids": ("id", "gender")},
         "gender is not a valid id feature."),
        ({"gt_feature": "age3", "lt_feature": "age2", "ids": "id"}, "i is not a valid id feature."),
        ({"gt_feature": "age9", "lt_feature": "nope"}, "Feature or target age9 does not exist."),
        ({"gt_feature": "income", "lt_feature": None}, "Feature or target None does not exist."),
        ({"gt_feature": "age3", "lt_feature": "p"}, "Feature or target p does not exist."),
    ],
)
def test_ordering_check_refuses_at_the_call(kwargs, message):
    frame = ages((1,))
    frame["p"] = 1
    half = 5
    ds = make(frame.iloc[:half], frame.iloc[half:], target="income", prediction="p",
              categorical=["gender", "age1", "age2", "age3"], continuous=[], ids=["id"])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ds.check_column_ordering_violations(**kwargs)


def test_missing_values_are_never_ordering_violations():
    frame = pd.DataFrame({"lo": [5.0, np.nan, 5.0, 1.0], "hi": [np.nan, 1.0, 4.0, 2.0],
                          "target": [0, 0, 0, 0]})
    ds = make(frame)
    found = list(ds.check_column_ordering_violations(gt_feature="hi", lt_feature="lo"))
    assert [label for label, _ in found] == [2]


@pytest.fixture
def duplicates():
    frame = pd.DataFrame({
        "id": [10, 11, 12, 13, 14, 15],
        "a": [1, 2, 3, 1, 5, 3],
        "b": ["x", "y", "z", "w", "v", "z"],
        "c": [np.nan, 1.0, 2.0, np.nan, 3.0, 4.0],
        "target": [0, 1, 0, 1, 0, 1],
    })
    return make(frame.iloc[:3], frame.iloc[3:], categorical=["b"], ids=["id"])


def test_duplicate_rows(duplicates):
    assert list(duplicates.check_duplicate_row_violations()) == []
    for subset in (("b", "a"), ["a", "b", "a"]):
        found = list(duplicates.check_duplicate_row_violations(subset, ids=[]))
        assert [label for label, _ in found] == [2, 5]
        assert [row["duplicate_record_id"] for _, row in found] == [0, 1]
        assert list(found[0][1].index) == ["id", "a", "b", "c", "target", "duplicate_record_id"]
    found = list(duplicates.check_duplicate_row_violations(duplicate_features_subset=["a", "b"]))
    assert [row["duplicate_record_id"] for _, row in found] == ["id=12", "id=15"]
    # Rows equal on the subset but missing a subset value belong to no group.
    assert list(duplicates.check_duplicate_row_violations(["a", "c"])) == []
    assert [label for label, _ in duplicates.check_duplicate_row_violations(["target"])] == list(
        range(6))


def test_duplicate_check_errors(duplicates):
    with pytest.raises(ValueError, match="^a is not a valid id feature.$"):
        duplicates.check_duplicate_row_violations(["a"], ids=["a"])
    with pytest.raises(ValueError, match="duplicate_features_subset"):
        duplicates.check_duplicate_row_violations([])
    with pytest.raises(KeyError):
        duplicates.check_duplicate_row_violations(["nope"])


@pytest.fixture
def missing_ids():
    frame = pd.DataFrame({
        "id": [1.0, 2.0, 3.0, np.nan, 5.0, 6.0, 7.0, np.nan],
        "branch": ["n", "s", "e", "w", "n", "s", "e", "w"],
        "id2": [7, 8, 9, 10, 11, 12, 13, 14],
        "v": [0.5] * 8,
        "target": [0] * 8,
    })
    frame.loc[7, "branch"] = np.nan  # what None becomes in a text column of pandas 3
    return make(frame.iloc[:5], frame.iloc[5:], ids=["id", "id2", "branch"], continuous=["v"])


def test_missing_ids(missing_ids):
    found = list(missing_ids.check_missing_ids(id_feature="id", primary_ids=[]))
    assert [(label, row["missing_record_id"]) for label, row in found] == [(3, 3), (7, 7)]
    assert list(found[0][1].index) == ["id", "branch", "id2", "v", "missing_record_id"]
    found = list(missing_ids.check_missing_ids(id_feature="id", primary_ids=["branch", "id2"]))
    assert [row["missing_record_id"] for _, row in found] == ["branch=w|id2=10",
                                                                "branch=nan|id2=14"]
    found = list(missing_ids.check_missing_ids(id_feature="id", primary_ids=("id2", "branch")))
    assert [row["missing_record_id"] for _, row in found] == ["id2=10|branch=w",
                                                                "id2=14|branch=nan"]
    # The default primary ids are the other id features, in column order.
    found = list(missing_ids.check_missing_ids(id_feature="id"))
    assert [row["missing_record_id"] for _, row in found] == ["branch=w|id2=10",
                                                                "branch=nan|id2=14"]
    assert list(missing_ids.check_missing_ids(id_feature="v")) == []
    with pytest.raises(KeyError):
        list(missing_ids.check_missing_ids(id_feature="target"))

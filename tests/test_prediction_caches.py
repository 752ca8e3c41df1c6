"""Prediction caches of both pandas datasets: reads, stored validation masks, memo and refills."""
import numpy as np
import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from vaxo.datasets import DatasetSegment
from vaxo.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasPredictionCache
from vaxo.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache

VALIDATION = pd.DataFrame({"age": [25, 40, 31, 52, 47, 38], "hours": [40, 50, 20, 45, 60, 38]})
TARGET = pd.Series([1, 0, 0, 1, 0, 1], name="income")
PROTECTED = pd.Series([1, 2, 2, 1, 1, 2], name="gender")
CONDITION = "`age` > 35"
EXPECTED_ROWS = [1, 3, 4, 5]


def make_dataset(kind):
    common = dict(x_valid=VALIDATION, y_valid=TARGET, target_name="income")
    if kind == "bias":
        return BiasPandasDataset(protected_valid=PROTECTED, protected_name="gender",
                                 col={"features_col": ["age", "hours"], "cat_col": [], "cont_col": ["age", "hours"]},
                                 **common)
    return SimplePandasDataset(feature_names=["age", "hours"], continuous_features=["age", "hours"], **common)


def predictions_frame(kind, rows=slice(None), with_features=True):
    """Validation rows as the metric tree caches them: features, target, predictions (and protected)."""
    frame = VALIDATION.copy() if with_features else pd.DataFrame(index=VALIDATION.index)
    frame["income"] = TARGET
    frame["scored"] = [1, 1, 0, 1, 0, 0]
    if kind == "bias":
        frame["gender"] = PROTECTED
    return frame.iloc[rows]


def make_cache(kind, frame):
    if kind == "bias":
        return BiasPandasPredictionCache(frame, "income", "gender", "scored")
    return SimplePandasPredictionCache(frame, "income", "scored")


KINDS = ["simple", "bias"]


@pytest.mark.parametrize("kind", KINDS)
def test_empty_condition_reads_the_stored_frame(kind):
    frame = predictions_frame(kind).set_axis([10, 11, 12, 13, 14, 15])
    cache = make_cache(kind, frame)
    data = cache.get_data()
    assert data is cache.get_data("") and data.index.tolist() == list(range(6))
    assert frame.index.tolist()[0] == 10
    assert cache.get_target().tolist() == TARGET.tolist()
    assert cache.get_predicted().tolist() == [1, 1, 0, 1, 0, 0]
    protected = cache.get_protected()
    assert (protected is None) if kind == "simple" else protected.tolist() == PROTECTED.tolist()


@pytest.mark.parametrize("kind", KINDS)
def test_condition_answers_keep_the_cached_labels_and_are_memoised(kind):
    cache = make_cache(kind, predictions_frame(kind))
    answer = cache.get_data(condition=CONDITION)
    assert answer.index.tolist() == EXPECTED_ROWS
    assert cache.get_data(CONDITION) is answer and cache.get_cache_query(CONDITION) is answer
    assert cache.get_target(CONDITION).tolist() == [0, 1, 0, 1]
    assert cache.get_predicted(CONDITION).tolist() == [1, 1, 0, 0]


@pytest.mark.parametrize("kind, error", [("simple", ValueError), ("bias", IndexError)])
def test_get_cache_query_of_the_empty_text_evaluates_it(kind, error):
    with pytest.raises(error):
        make_cache(kind, predictions_frame(kind)).get_cache_query("")


def test_simple_cache_has_no_protected_values():
    cache = make_cache("simple", predictions_frame("simple"))
    assert cache.get_protected("this is not a condition") is None


@pytest.mark.parametrize("kind", KINDS)
def test_memo_is_bounded_per_cache(kind):
    cache, other = make_cache(kind, predictions_frame(kind)), make_cache(kind, predictions_frame(kind))
    first = cache.get_data("`age` > 0")
    assert other.get_data("`age` > 0") is not first
    for value in range(1, 129):
        cache.get_data(f"`hours` > {value}")
    again = cache.get_data("`age` > 0")
    assert again is not first and again.equals(first)


@pytest.mark.parametrize("kind", KINDS)
def test_refill_answers_from_the_new_frame(kind):
    cache = make_cache(kind, predictions_frame(kind))
    before = cache.get_predicted(CONDITION)
    frame = predictions_frame(kind).rename(columns={"scored": "rescored"})
    frame["rescored"] = [0, 0, 0, 0, 0, 1]
    if kind == "bias":
        cache.set_cache(frame, "income", "gender", "rescored")
    else:
        cache.set_cache(frame, "income", "rescored")
    assert cache.get_data("") is not frame and cache.get_data("").columns.tolist() == frame.columns.tolist()
    assert before.tolist() == [1, 1, 0, 0]
    assert cache.get_predicted(CONDITION).tolist() == [0, 0, 0, 1]


@pytest.mark.parametrize("kind", KINDS)
def test_a_missing_label_fails_on_read(kind):
    cache = make_cache(kind, predictions_frame(kind).drop(columns="income"))
    with pytest.raises(KeyError):
        cache.get_target()


# ------------------------------------------------------------------ through the datasets


@pytest.mark.parametrize("kind", KINDS)
def test_dataset_binds_its_validation_masks(kind):
    dataset = make_dataset(kind)
    assert dataset.get_predictions_cache() is None
    dataset.cache_predictions(predictions_frame(kind, with_features=False), "scored", "")
    cache = dataset.get_predictions_cache()
    # Counting the condition stores its mask; the cache answers from it without the feature columns.
    assert dataset.filter_count(CONDITION, DatasetSegment.VALIDATION) == 4
    assert cache.get_data(CONDITION).index.tolist() == EXPECTED_ROWS
    assert cache.get_target(CONDITION).tolist() == [0, 1, 0, 1]


@pytest.mark.parametrize("kind, error", [("simple", UndefinedVariableError), ("bias", KeyError)])
def test_unbound_cache_evaluates_on_its_own_frame(kind, error):
    cache = make_cache(kind, predictions_frame(kind, with_features=False))
    with pytest.raises(error):
        cache.get_data(CONDITION)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("rows", [slice(None, None, -1), slice(0, 4), [0, 2, 1, 3, 4, 5]])
def test_masks_serve_only_a_cache_of_the_validation_rows_in_order(kind, rows):
    dataset = make_dataset(kind)
    dataset.filter_count(CONDITION, DatasetSegment.VALIDATION)
    frame = predictions_frame(kind, rows)
    dataset.cache_predictions(frame, "scored", "")
    answer = dataset.get_predictions_cache().get_data(CONDITION)
    assert answer["age"].tolist() == [age for age in frame["age"] if age > 35]


@pytest.mark.parametrize("kind", KINDS)
def test_refilling_keeps_the_cache_object(kind):
    dataset = make_dataset(kind)
    dataset.cache_predictions(predictions_frame(kind), "scored", "")
    cache = dataset.get_predictions_cache()
    dataset.cache_predictions(predictions_frame(kind).rename(columns={"scored": "other"}), "other", "")
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted().name == "other"
    dataset.filter_count("`hours` > 39", DatasetSegment.VALIDATION)
    assert cache.get_data("`hours` > 39").index.tolist() == [0, 1, 3, 4]


@pytest.mark.parametrize("kind", KINDS)
def test_cache_predictions_under_a_condition(kind):
    dataset = make_dataset(kind)
    dataset.cache_predictions(predictions_frame(kind), "scored", "`hours` > 39")
    cached = dataset.get_predictions_cache().get_data()
    assert cached.index.tolist() == [0, 1, 2, 3] and cached["hours"].tolist() == [40, 50, 45, 60]
    # A subset of the validation rows must not be answered with the masks of all of them.
    dataset.filter_count(CONDITION, DatasetSegment.VALIDATION)
    assert dataset.get_predictions_cache().get_data(CONDITION)["age"].tolist() == [40, 52, 47]


def test_condition_argument_is_required_only_for_the_simple_dataset():
    with pytest.raises(TypeError):
        make_dataset("simple").cache_predictions(predictions_frame("simple"), "scored")
    dataset = make_dataset("bias")
    dataset.cache_predictions(predictions_frame("bias"), "scored")
    assert len(dataset.get_predictions_cache().get_data()) == 6


@pytest.mark.parametrize("kind, condition, error", [
    ("simple", "`nothere` > 1", UndefinedVariableError),
    ("bias", "`nothere` > 1", KeyError),
    ("bias", "`age` => 1", ValueError),
])
def test_failed_condition_leaves_the_cache_alone(kind, condition, error):
    dataset = make_dataset(kind)
    dataset.cache_predictions(predictions_frame(kind), "scored", "")
    cache = dataset.get_predictions_cache()
    with pytest.raises(error):
        dataset.cache_predictions(predictions_frame(kind, [0]), "scored", condition)
    assert len(cache.get_data()) == 6
    with pytest.raises(error):
        cache.get_data(condition)
    with pytest.raises(error):
        cache.get_data(condition)

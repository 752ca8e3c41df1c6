"""The simple dataset builder: state and setters, build, the frame, array and split builders,
and the configuration-driven entry points."""
import json

import numpy as np
import pandas as pd
import pytest

from vaxo import InputWarning
from vaxo.config import vaxo_config
from vaxo.datasets.builders import SimpleDatasetBuilder
from vaxo.datasets.builders.simple_dataset_builder import DatasetError, read_as_reference
from vaxo.datasets.pandas import SimplePandasDataset
from vaxo.datasets.utils import copy_on_write
from vaxo.db.events import Events, register_handler
from vaxo.utils import load_sample

from .event_support import announcements, created  # noqa: F401
from .checksum_support import md5_number

NAMES = ["gender", "age2", "age3", "age4", "age5", "age6", "income"]
ODD_ROW = [1, 2, 3, 4, 5, 6, 1]
EVEN_ROW = [2, 8, 9, 10, 11, 12, 0]
TEN_ROWS = [ODD_ROW, EVEN_ROW] * 4 + [[1, 14, 15, 16, 17, 18, 1], [2, 15, 16, 17, 18, 19, 1]]
# Positions the seeded splitter gives ten rows with (0.6, 0.2, 0.2) and seed 4.
TRAIN_POS, VALID_POS, TEST_POS = [6, 4, 9, 1, 5, 2], [0, 7], [3, 8]
CAT = ["gender", "age2", "age3", "income"]
CONT = ["age4", "age5", "age6"]


def ten_row_frame():
    return pd.DataFrame(np.asarray(TEN_ROWS), columns=NAMES)


def split_frames(with_id=False):
    frame = ten_row_frame()
    if with_id:
        frame.insert(0, "ID", range(1, 11))
    return frame.iloc[:6].reset_index(drop=True), frame.iloc[6:8].reset_index(drop=True), frame.iloc[8:].reset_index(drop=True)


def parts(dataset):
    return [
        (dataset.features_training, dataset.target_training),
        (dataset.features_validation, dataset.target_validation),
        (dataset.features_testing, dataset.target_testing),
    ]


def assert_parts(dataset, rows_by_part, features=NAMES[:-1]):
    """Every part holds the given rows of the ten-row data, in the given order."""
    data = np.asarray(TEN_ROWS)
    columns = [NAMES.index(name) for name in features]
    for (x, y), rows in zip(parts(dataset), rows_by_part):
        assert np.array_equal(x.to_numpy(), data[rows][:, columns].reshape(len(rows), len(columns)))
        assert np.array_equal(y.to_numpy(), data[rows, -1])


# ------------------------------------------------------------------ state and setters


def test_new_and_reset_builder_state():
    builder = SimpleDatasetBuilder()
    assert not hasattr(builder, "random_seed")
    for field in ("feature_data", "training_data", "validation_data", "test_data"):
        frame = getattr(builder, field)
        assert isinstance(frame, pd.DataFrame) and frame.shape == (0, 0)
    for field in ("target_data", "training_target", "validation_target", "test_target"):
        series = getattr(builder, field)
        assert isinstance(series, pd.Series) and len(series) == 0 and series.dtype == np.int64
    for field in ("prediction_data", "training_prediction", "validation_prediction", "test_prediction", "prediction_name"):
        assert getattr(builder, field) is None
    assert builder.name == "" and builder.target_name == "" and builder.splits == ()
    assert builder.target_categorical is True and builder.prediction_categorical is True
    lists = [builder.feature_names, builder.categorical_features, builder.continuous_features,
             builder.date_features, builder.id_features]
    assert all(a == [] for a in lists) and len({id(a) for a in lists}) == 5

    builder.add_train_test_valid_splits(random_seed=7).add_feature_names(["a"])
    old_names = builder.feature_names
    assert builder.reset() is builder
    assert builder.random_seed == 7 and builder.splits == () and builder.feature_names == []
    assert builder.feature_names is not old_names


def test_setters_chain_and_store_the_object_itself():
    builder = SimpleDatasetBuilder()
    frame, series = pd.DataFrame({"a": [1]}), pd.Series([1])
    chained = (
        builder.add_name(dataset_name="n")
        .add_feature_data(feature_data=frame)
        .add_target_data(series)
        .add_prediction_training_data(training_data=series)
        .set_continuous_target()
        .set_continuous_prediction()
    )
    assert chained is builder
    assert builder.feature_data is frame and builder.target_data is series and builder.training_prediction is series
    assert builder.target_categorical is False and builder.prediction_categorical is False
    assert builder.set_categorical_target().set_categorical_prediction().target_categorical is True


class _ResettingBuilder(SimpleDatasetBuilder):
    def reset(self):
        super().reset()
        self.extra = []
        return self


def test_construction_runs_an_overriding_reset():
    assert _ResettingBuilder().extra == []


@pytest.mark.parametrize(
    "given, expected",
    [
        ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
        ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
        ((60, 20, 20), (0.6, 0.2, 0.2)),
        ((1, 1, 2), (0.25, 0.25, 0.5)),
    ],
)
def test_split_proportions_are_normalised(given, expected):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits(given, random_seed=5)
    assert builder.splits == pytest.approx(expected) and builder.random_seed == 5


def test_split_proportions_summing_to_one_keep_the_object():
    shares = [0.7, 0.3, 0.0]
    assert SimpleDatasetBuilder().add_train_test_valid_splits(shares).splits is shares
    assert SimpleDatasetBuilder().add_train_test_valid_splits().splits == (0.6, 0.2, 0.2)


@pytest.mark.parametrize("given", [(0, 0, 0), (0.5, 0.25), (), (0.5, 0.5), (2, 1, 1, 4)])
def test_bad_split_proportions_change_nothing(given):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=3)
    with pytest.raises(ValueError, match=r"^The 'train_valid_test_splits' argument must be three shares of the rows"):
        builder.add_train_test_valid_splits(given, random_seed=9)
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 3


def test_kind_setters_keep_the_lists_apart():
    builder = SimpleDatasetBuilder().add_feature_names(["gender", "age2", "age3", "age4"])
    builder.add_id_features(["age4"]).add_categorical_features(["gender", "age2"])
    assert builder.categorical_features == ["gender", "age2"]
    assert builder.continuous_features == ["age3"]
    builder.add_continuous_features(["age2"])
    assert builder.continuous_features == ["age2"]
    assert sorted(builder.categorical_features) == ["age3", "gender"]
    assert builder.id_features == ["age4"]


def test_kind_setters_keep_their_list_objects():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    lists = [builder.categorical_features, builder.continuous_features, builder.id_features, builder.date_features]
    builder.add_categorical_features(["a"]).add_continuous_features(["b"]).add_id_features(["c"]).add_date_features(["a"])
    assert [builder.categorical_features, builder.continuous_features, builder.id_features, builder.date_features] == lists
    assert all(new is old for new, old in zip(
        [builder.categorical_features, builder.continuous_features, builder.id_features, builder.date_features], lists))


@pytest.mark.parametrize("setter, kind, other", [
    ("add_categorical_features", "categorical_features", "continuous_features"),
    ("add_continuous_features", "continuous_features", "categorical_features"),
])
def test_empty_kind_list_gives_every_ordinary_feature_the_other_kind(setter, kind, other):
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b", "c", "d"]).add_id_features(["d"])
    getattr(builder, setter)([])
    assert getattr(builder, kind) == [] and sorted(getattr(builder, other)) == ["a", "b", "c"]


def test_id_setter_takes_a_name_away_without_recomputing():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
    builder.add_id_features(["b"])
    assert builder.continuous_features == ["a"] and builder.categorical_features == [] and builder.id_features == ["b"]


def test_repeated_names_kept_by_categorical_but_not_by_continuous():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b"])
    assert builder.add_categorical_features(["a", "a"]).categorical_features == ["a", "a"]
    assert builder.add_continuous_features(["a", "a"]).continuous_features == ["a"]


@pytest.mark.parametrize("setter", ["add_categorical_features", "add_continuous_features", "add_id_features", "add_date_features"])
def test_kind_setter_refuses_names_outside_the_feature_names(setter):
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    with pytest.raises(DatasetError) as raised:
        getattr(builder, setter)(["a", "x"])
    assert str(raised.value) == "The features {'x'} are not in the set"
    assert builder.categorical_features == ["a"] and builder.continuous_features == ["b"]


def test_kind_setter_copies_the_callers_list():
    names = ["a"]
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_date_features(names)
    names.append("b")
    assert builder.date_features == ["a"]


# ------------------------------------------------------------------ build


def whole_data_builder(splits=(0.6, 0.2, 0.2), seed=4, index=None, prediction=False):
    frame = ten_row_frame()
    if index is not None:
        frame.index = index
    builder = (
        SimpleDatasetBuilder()
        .add_feature_names(NAMES[:-1])
        .add_target_name("income")
        .add_feature_data(frame[NAMES[:-1]])
        .add_target_data(frame["income"])
        .add_train_test_valid_splits(splits, random_seed=seed)
        .add_categorical_features(["gender"])
    )
    if prediction:
        builder.add_prediction_name("pred").add_prediction_data(frame["age2"] * 10)
    return builder


def test_empty_builder_refuses_to_build():
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        SimpleDatasetBuilder().build()


@pytest.mark.parametrize("index", [None, range(100, 110), [3, 9, 0, 7, 1, 8, 2, 6, 4, 5]])
def test_split_road_takes_rows_by_position(index):
    dataset = whole_data_builder(index=index).build()
    assert isinstance(dataset, SimplePandasDataset)
    assert_parts(dataset, [TRAIN_POS, VALID_POS, TEST_POS])
    assert dataset.has_predictions is False
    assert dataset.categorical_features == ("gender",) or list(dataset.categorical_features) == ["gender"]


def _texts_held_as(texts, representation):
    if representation == "category":
        return pd.Categorical(texts, categories=sorted(set(texts) - {None}, reverse=True))
    if representation == "arrow":
        return pd.array(texts, dtype=pd.StringDtype("pyarrow", na_value=np.nan))
    # The missing text as NaN: pandas 2 keeps a None among objects, which the checksum writes otherwise.
    return pd.array([np.nan if text is None else text for text in texts], dtype=object)


@pytest.mark.parametrize("representation", ["object", "arrow", "category"])
def test_split_road_copies_each_text_once_and_gives_the_same_datasets(representation, monkeypatch):
    if representation == "arrow":
        pytest.importorskip("pyarrow")
    texts = ["red", "blue", None, "green", "red", "ünïcode", "blue", "red", "", "green"]
    frame = ten_row_frame()
    frame.insert(1, "colour", _texts_held_as(texts, representation))
    copies = []
    if representation == "arrow":
        # The texts' bytes are copied where arrow takes rows or joins arrays: once for the split's rows
        # (the column's rows, not those of the index of labels, which may be arrow texts too).
        from pandas.arrays import ArrowExtensionArray

        take, join = ArrowExtensionArray.take, ArrowExtensionArray._concat_same_type.__func__

        def counted_take(self, rows, **kwargs):
            if self is texts_array or len(self) == len(texts):
                copies.append(("taken", len(rows)))
            return take(self, rows, **kwargs)

        def counted_join(cls, arrays):
            if sum(len(array) for array in arrays) == len(texts):
                copies.append(("joined", len(arrays)))
            return join(cls, arrays)

        texts_array = frame["colour"].array
        monkeypatch.setattr(ArrowExtensionArray, "take", counted_take)
        monkeypatch.setattr(ArrowExtensionArray, "_concat_same_type", classmethod(counted_join))
    names = ["gender", "colour", *NAMES[1:-1]]
    dataset = (SimpleDatasetBuilder().add_feature_names(names).add_target_name("income")
               .add_feature_data(frame[names]).add_target_data(frame["income"])
               .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4)
               .add_categorical_features(["gender", "colour"]).build())
    if representation == "arrow" and copy_on_write():  # else the parts are taken one by one, as before
        assert [copy for copy in copies if copy[1]] == [("taken", 10)]
    for (x, y), rows in zip(parts(dataset), [TRAIN_POS, VALID_POS, TEST_POS]):
        assert x["colour"].dtype == frame["colour"].dtype
        assert x["colour"].astype(object).where(x["colour"].notna(), None).tolist() == [texts[row] for row in rows]
        pd.testing.assert_frame_equal(x.drop(columns="colour"), frame.iloc[rows][names[:1] + names[2:]].reset_index(drop=True))
    stacked = dataset.to_dataframe()["colour"]
    assert stacked.astype(object).where(stacked.notna(), None).tolist() == [texts[row] for row in TRAIN_POS + VALID_POS + TEST_POS]
    objects = frame.assign(colour=_texts_held_as(texts, "object"))
    reference = (SimpleDatasetBuilder().add_feature_names(names).add_target_name("income")
                 .add_feature_data(objects[names]).add_target_data(objects["income"])
                 .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4)
                 .add_categorical_features(["gender", "colour"]).build())
    assert dataset.overall_checksum == reference.overall_checksum


def test_split_road_cuts_predictions_at_the_same_positions():
    dataset = whole_data_builder(prediction=True).build()
    assert dataset.has_predictions
    data = np.asarray(TEN_ROWS)
    for predictions, rows in zip(
        (dataset.prediction_training, dataset.prediction_validation, dataset.prediction_testing),
        (TRAIN_POS, VALID_POS, TEST_POS),
    ):
        assert np.array_equal(predictions.to_numpy(), data[rows, 1] * 10)


def test_zero_testing_share_gives_an_empty_testing_part():
    dataset = whole_data_builder(splits=(0.8, 0.2, 0.0), prediction=True).build()
    assert dataset.number_of_testing_samples == 0
    assert list(dataset.features_testing.columns) == NAMES[:-1]
    assert len(dataset.target_testing) == 0 and len(dataset.prediction_testing) == 0
    assert dataset.number_of_training_samples + dataset.number_of_validation_samples == 10


def test_zero_validation_share_holds_the_last_row_alone():
    dataset = whole_data_builder(splits=(0.8, 0.0, 0.2)).build()
    assert np.array_equal(dataset.features_validation.to_numpy(), np.asarray([TEN_ROWS[9][:-1]]))


def test_split_road_wins_over_given_parts():
    frame = ten_row_frame()
    builder = whole_data_builder().add_feature_training_data(frame.iloc[:1, :-1]).add_target_training_data(frame.iloc[:1, -1])
    assert_parts(builder.build(), [TRAIN_POS, VALID_POS, TEST_POS])


def test_given_parts_road_without_proportions_ignores_whole_data():
    frame = ten_row_frame()
    builder = whole_data_builder()
    builder.splits = ()
    builder.add_feature_training_data(frame.iloc[:3, :-1]).add_target_training_data(frame.iloc[:3, -1])
    dataset = builder.build()
    assert dataset.number_of_samples == 3
    assert np.array_equal(dataset.features_training.to_numpy(), np.asarray(TEN_ROWS)[:3, :-1])
    assert dataset.number_of_validation_samples == 0 and dataset.has_predictions is False
    # Parts never given come out empty with the feature columns.
    assert list(dataset.features_validation.columns) == NAMES[:-1]


def test_per_part_targets_without_features_are_no_data():
    builder = SimpleDatasetBuilder().add_target_training_data(pd.Series([1, 0]))
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        builder.build()


def test_whole_features_without_target_are_refused():
    builder = whole_data_builder()
    builder.target_data = pd.Series(dtype=np.int64)
    with pytest.raises(ValueError, match="got 10 rows of features and 0 rows of target"):
        builder.build()


def test_two_builds_give_equal_checksums_and_new_identities():
    builder = whole_data_builder()
    first, second = builder.build(), builder.build()
    assert first.checksum == second.checksum and first.overall_checksum == second.overall_checksum
    assert first.id != second.id


# ------------------------------------------------------------------ one frame or array


def test_from_nparray_takes_the_last_column_as_categorical_target():
    builder = SimpleDatasetBuilder.from_nparray(
        np.asarray(TEN_ROWS), NAMES, cat_features=CAT, cont_features=CONT, random_seed=4
    )
    assert builder.target_name == "income" and builder.target_categorical is True
    assert builder.feature_names == NAMES[:-1]
    assert builder.categorical_features == ["gender", "age2", "age3"]
    assert sorted(builder.continuous_features) == sorted(CONT)
    assert builder.name == ""
    assert_parts(builder.build(), [TRAIN_POS, VALID_POS, TEST_POS])


def test_from_nparray_guesses_every_small_integer_column_continuous():
    builder = SimpleDatasetBuilder.from_nparray(np.asarray(TEN_ROWS), NAMES, target_feature="income")
    assert builder.categorical_features == [] and sorted(builder.continuous_features) == sorted(NAMES[:-1])
    assert builder.target_categorical is False
    assert builder.build().target_categorical is False


def test_from_nparray_refuses_a_wrong_name_count():
    with pytest.raises(DatasetError, match="^The number of feature names does not match the number of columns in the provided array.$"):
        SimpleDatasetBuilder.from_nparray(np.asarray(TEN_ROWS), NAMES[:-1])


def test_categorical_features_win_over_continuous_features():
    builder = SimpleDatasetBuilder.from_dataframe(ten_row_frame(), cat_features=["gender"], cont_features=["age2"])
    assert builder.categorical_features == ["gender"]
    assert sorted(builder.continuous_features) == sorted(NAMES[1:-1])


def test_continuous_features_alone_make_the_rest_categorical():
    builder = SimpleDatasetBuilder.from_dataframe(ten_row_frame(), cont_features=["age2", "age3", "age4", "age5"])
    assert sorted(builder.categorical_features) == ["age6", "gender"]


def test_id_features_are_neither_kind_and_sort_the_categorical_list():
    frame = ten_row_frame()
    frame.insert(0, "id", range(1, 11))
    builder = SimpleDatasetBuilder.from_dataframe(
        frame, cat_features=["gender", "age3", "age2", "income"], cont_features=CONT, id_features=["id"], random_seed=4
    )
    assert builder.feature_names == ["id"] + NAMES[:-1]
    assert builder.categorical_features == ["age2", "age3", "gender"]
    assert "id" not in builder.continuous_features and builder.id_features == ["id"]
    dataset = builder.build()
    assert np.array_equal(dataset.id_features_training.to_numpy(), np.asarray(TRAIN_POS).reshape(6, 1) + 1)
    assert_parts(dataset, [TRAIN_POS, VALID_POS, TEST_POS])


def test_prediction_column_is_neither_feature_nor_target():
    frame = ten_row_frame()
    frame["pred"] = frame["income"]
    builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature="income", prediction_feature="pred", random_seed=4)
    assert "pred" not in builder.feature_names and builder.target_name == "income"
    assert builder.prediction_name == "pred" and builder.prediction_categorical is True
    dataset = builder.build()
    assert np.array_equal(dataset.prediction_training.to_numpy(), np.asarray(TEN_ROWS)[TRAIN_POS, -1])


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": "nothere"}, "Target feature nothere not present in dataframe."),
        ({"prediction_feature": "nothere"}, "Prediction feature nothere not present in dataframe."),
        ({"prediction_feature": "", "target_feature": "income"}, "Prediction feature  not present in dataframe."),
        ({"prediction_feature": "age6", "cat_features": ["age6"]},
         "Categorical features specified that are not present in dataframe: ['age6']."),
        ({"cat_features": ["nothere"]}, "Categorical features specified that are not present in dataframe: ['nothere']."),
        ({"id_features": ["income"]}, "The features {'income'} are not in the set"),
    ],
)
def test_from_dataframe_refusals(kwargs, message):
    with pytest.raises(DatasetError) as raised:
        SimpleDatasetBuilder.from_dataframe(ten_row_frame(), **kwargs)
    assert str(raised.value) == message


def test_from_dataframe_refuses_duplicate_labels():
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "a", "b"])
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe: 'a' \(2 columns\)\. Give each"):
        SimpleDatasetBuilder.from_dataframe(frame)


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame(columns=["a", "b"])])
def test_from_dataframe_refuses_a_frame_without_data(frame):
    with pytest.raises(DatasetError, match="No feature data provided."):
        SimpleDatasetBuilder.from_dataframe(frame)


def test_empty_target_name_takes_the_last_column_but_zero_is_a_label():
    frame = pd.DataFrame(np.asarray(TEN_ROWS)[:, :3])
    assert SimpleDatasetBuilder.from_dataframe(frame, target_feature="").target_name == 2
    builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature=0)
    assert builder.target_name == 0 and builder.feature_names == [1, 2]


def test_integer_column_labels_are_guessed_by_label():
    # Text columns are categorical by the guess, also when their labels are integers.
    frame = pd.DataFrame({0: ["a", "b"] * 5, 1: range(10), 2: [0, 1] * 5})
    builder = SimpleDatasetBuilder.from_dataframe(frame)
    assert builder.categorical_features == [0] and builder.continuous_features == [1]
    builder.build()


def test_from_dataframe_converts_a_copy():
    frame = pd.DataFrame({"a": ["1", "2", "3", "4", "5"], "b": ["x", "y", "x", "y", "x"], "t": ["0", "1", "0", "1", "0"]})
    before = frame.copy()
    builder = SimpleDatasetBuilder.from_dataframe(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert builder.feature_data["a"].dtype == np.int64
    assert builder.feature_data["b"].tolist() == ["x", "y", "x", "y", "x"]
    assert builder.target_data.dtype == np.int64


def test_date_texts_day_first_become_date_times_when_asked():
    frame = pd.DataFrame({
        "timestamp": ["25/10/2022", "26/10/2022", "31/10/2022", "1/11/2022", "3/11/2022"],
        "id": ["1", "2", "3", "4", "5"],
        "x": ["4", "5", "6", "7", "8"],
        "t": ["0", "1", "0", "1", "1"],
    })
    converted = frame.copy()
    SimpleDatasetBuilder.smart_convert_dataframe(converted, ["timestamp"], convert_date_cols=True)
    assert converted["timestamp"].tolist() == list(pd.to_datetime(
        ["2022-10-25", "2022-10-26", "2022-10-31", "2022-11-01", "2022-11-03"]))
    assert converted["id"].dtype == np.int64 and converted["x"].dtype == np.int64
    kept = frame.copy()
    SimpleDatasetBuilder.smart_convert_dataframe(kept, ["timestamp"])
    assert kept["timestamp"].tolist() == frame["timestamp"].tolist()


@pytest.mark.parametrize(
    "values, fmt, converts",
    [
        (["2022-10-25", "", "2022-10-27"], "", True),
        (["01/02/2022", "25/12/2022"], "", False),
        (["hello", "2022-01-01"], "", False),
        (["25.10.2022", "26.10.2022"], "%d.%m.%Y", True),
        (["25.10.2022", "2022-10-26"], "%d.%m.%Y", False),
    ],
)
def test_date_column_converts_as_a_whole_or_not_at_all(values, fmt, converts):
    frame = pd.DataFrame({"d": values})
    SimpleDatasetBuilder.smart_convert_dataframe(frame, ["d"], convert_date_cols=True, datetime_format=fmt)
    assert pd.api.types.is_datetime64_any_dtype(frame["d"]) is converts
    if not converts:
        assert frame["d"].tolist() == values


def _numeric_or_kept(column: pd.Series) -> pd.Series:
    try:
        return pd.to_numeric(column)
    except (ValueError, TypeError):
        return column


@pytest.mark.parametrize("dtype", [object, "str"])
@pytest.mark.parametrize(
    "values",
    [
        ["x", "1", "2"],  # the first value does not parse
        ["1", "2", "x"],  # a later one does not
        ["", "1", "2.5"],  # an empty text is a missing number
        ["1", "2", "3"],
        [None, "4", "x"],
        ["1e400", "-inf", "0x10"],
        [],
    ],
)
def test_text_columns_convert_as_pandas_converts_them_whole(values, dtype):
    frame = pd.DataFrame({"a": pd.Series(values, dtype=dtype)})
    expected = _numeric_or_kept(frame["a"].copy())
    SimpleDatasetBuilder.smart_convert_dataframe(frame, None)
    pd.testing.assert_series_equal(frame["a"], expected)


def _dated_column(kind):
    if kind == "datetime64":
        return pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02"]), name="d")
    if kind == "arrow timestamps":  # pandas 2 converted them to their integers
        pytest.importorskip("pyarrow")
        return pd.Series(pd.to_datetime(["2020-01-01", None]), name="d").astype("timestamp[ns][pyarrow]")
    # pandas 3 converted them to their ordinals, a missing one to -2**63
    return pd.Series(pd.period_range("2021-05", periods=2, freq="M"), name="d").mask([False, True])


@pytest.mark.parametrize("kind", ["datetime64", "arrow timestamps", "periods"])
def test_date_time_and_period_columns_skip_numeric_conversion(kind):
    column = _dated_column(kind)
    frame = column.to_frame()
    SimpleDatasetBuilder.smart_convert_dataframe(frame, None)
    pd.testing.assert_series_equal(frame["d"], column)


def test_missing_date_features_are_passed_over():
    frame = pd.DataFrame({"a": ["1", "x"]})
    SimpleDatasetBuilder.smart_convert_dataframe(frame, ["nothere"], convert_date_cols=True)
    assert frame["a"].tolist() == ["1", "x"]


# ------------------------------------------------------------------ split frames and arrays


def test_split_frames_keep_each_part_in_its_own_order():
    train, valid, test = split_frames()
    builder = SimpleDatasetBuilder.from_split_dataframes(train, valid, test, cat_features=CAT, cont_features=CONT)
    assert builder.splits == () and builder.target_name == "income" and builder.target_categorical is True
    assert "income" not in builder.categorical_features
    assert_parts(builder.build(), [list(range(6)), [6, 7], [8, 9]])


def test_split_arrays_give_the_same_parts():
    arrays = [np.asarray(TEN_ROWS[:6]), np.asarray(TEN_ROWS[6:8]), np.asarray(TEN_ROWS[8:])]
    builder = SimpleDatasetBuilder.from_split_nparrays(*arrays, NAMES, target_feature="income", cat_features=CAT)
    assert_parts(builder.build(), [list(range(6)), [6, 7], [8, 9]])


def test_split_frames_with_an_id_column():
    train, valid, test = split_frames(with_id=True)
    dataset = SimpleDatasetBuilder.from_split_dataframes(
        train, valid, test, id_features=["ID"], cat_features=CAT, cont_features=CONT
    ).build()
    assert [dataset.id_features_training["ID"].tolist(), dataset.id_features_validation["ID"].tolist(),
            dataset.id_features_testing["ID"].tolist()] == [[1, 2, 3, 4, 5, 6], [7, 8], [9, 10]]
    assert list(dataset.categorical_features) == ["age2", "age3", "gender"] or sorted(dataset.categorical_features) == ["age2", "age3", "gender"]
    assert "ID" not in dataset.continuous_features


def test_split_frames_of_texts_convert_numbers_and_keep_text_ids():
    train, valid, test = (frame.astype(str) for frame in split_frames())
    for frame, start in zip((train, valid, test), (1, 7, 9)):
        frame.insert(0, "ID", [f"ID{start + i}" for i in range(len(frame))])
    dataset = SimpleDatasetBuilder.from_split_dataframes(train, valid, test, id_features=["ID"], cat_features=CAT).build()
    assert dataset.id_features_testing["ID"].tolist() == ["ID9", "ID10"]
    assert_parts(dataset, [list(range(6)), [6, 7], [8, 9]])
    assert dataset.target_training.dtype == np.int64


def test_split_frames_convert_a_column_once_over_all_parts():
    train, valid, test = (frame.astype({"age2": str}) for frame in split_frames())
    test.loc[1, "age2"] = "many"
    builder = SimpleDatasetBuilder.from_split_dataframes(train, valid, test, cat_features=CAT)
    parts_age2 = [builder.training_data["age2"], builder.validation_data["age2"], builder.test_data["age2"]]
    assert all(part.map(type).eq(str).all() for part in parts_age2)
    assert builder.training_data["age3"].dtype == np.int64


def test_split_frames_leave_the_callers_frames_alone():
    train, valid, test = (frame.astype(str) for frame in split_frames())
    before = [frame.copy() for frame in (train, valid, test)]
    SimpleDatasetBuilder.from_split_dataframes(train, valid, test).build()
    for frame, saved in zip((train, valid, test), before):
        pd.testing.assert_frame_equal(frame, saved)


def test_missing_validation_part_is_empty():
    train, _, test = split_frames()
    dataset = SimpleDatasetBuilder.from_split_dataframes(train, None, test, cat_features=CAT).build()
    assert dataset.number_of_validation_samples == 0 and len(dataset.target_validation) == 0
    assert list(dataset.features_validation.columns) == NAMES[:-1]
    assert_parts(dataset, [list(range(6)), [], [8, 9]])


def test_only_a_testing_part():
    dataset = SimpleDatasetBuilder.from_split_dataframes(testing=ten_row_frame(), cat_features=CAT).build()
    assert dataset.number_of_training_samples == 0 and dataset.number_of_validation_samples == 0
    assert_parts(dataset, [[], [], list(range(10))])


def test_validation_frame_with_columns_in_another_order_is_matched_by_label():
    train, valid, test = split_frames()
    valid = valid[list(reversed(NAMES))]
    assert_parts(SimpleDatasetBuilder.from_split_dataframes(train, valid, test, cat_features=CAT).build(),
                 [list(range(6)), [6, 7], [8, 9]])


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda t, v, s: (t, v.drop(columns="age6"), s), "Validation dataframe contains columns not in training dataframe"),
        (lambda t, v, s: (t, v.rename(columns={"age6": "age7"}), s), "Validation dataframe contains columns not in training dataframe"),
        (lambda t, v, s: (t, v, s.rename(columns={"age6": "age7"})), "Testing dataframe contains columns not in training dataframe"),
        (lambda t, v, s: (t, v, s.set_axis(NAMES[:-2] + ["age5", "income"], axis=1)), "Duplicate columns in testing dataframe: 'age5' (2 columns). Give each column its own label."),
        (lambda t, v, s: (t.iloc[:0], v.iloc[:0], s.iloc[:0]), "No feature data provided."),
        (lambda t, v, s: (None, None, None), "No feature data provided."),
    ],
)
def test_split_frame_refusals(change, message):
    train, valid, test = change(*split_frames())
    with pytest.raises(DatasetError) as raised:
        SimpleDatasetBuilder.from_split_dataframes(train, valid, test)
    assert str(raised.value) == message


def test_split_prediction_parts_follow_their_rows():
    frame = ten_row_frame()
    frame["pred"] = range(10)
    train, valid, test = frame.iloc[:5], frame.iloc[5:7], frame.iloc[7:]
    builder = SimpleDatasetBuilder.from_split_dataframes(train, valid, test, target_feature="income", prediction_feature="pred")
    assert builder.validation_prediction.tolist() == [5, 6]
    assert builder.test_prediction.tolist() == [7, 8, 9]
    assert "pred" not in builder.feature_names and builder.prediction_name == "pred"
    assert builder.build().has_predictions


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": ""}, "Target feature  not present in dataframes."),
        ({"target_feature": "nothere"}, "Target feature nothere not present in dataframes."),
        ({"prediction_feature": "nothere"}, "Prediction feature nothere not present in dataframe."),
        ({"cat_features": ["nothere"]}, "Categorical features specified that are not present in dataframe: ['nothere']."),
        ({"prediction_feature": "age6", "cat_features": ["age6"]}, "The features {'age6'} are not in the set"),
    ],
)
def test_split_frame_name_refusals(kwargs, message):
    with pytest.raises(DatasetError) as raised:
        SimpleDatasetBuilder.from_split_dataframes(*split_frames(), **kwargs)
    assert str(raised.value) == message


def test_unnamed_target_name_is_text():
    frame = pd.DataFrame(np.asarray(TEN_ROWS), columns=[0, 1, 2, 3, 4, 5, 6])
    builder = SimpleDatasetBuilder.from_split_dataframes(frame.iloc[:6], frame.iloc[6:8], frame.iloc[8:])
    assert builder.target_name == "6" and builder.name == ""


@pytest.mark.parametrize("short, part", [(0, "training"), (1, "validation"), (2, "testing")])
def test_split_arrays_refuse_a_wrong_column_count(short, part):
    arrays = [np.asarray(TEN_ROWS[:6]), np.asarray(TEN_ROWS[6:8]), np.asarray(TEN_ROWS[8:])]
    arrays[short] = arrays[short][:, 1:]
    with pytest.raises(DatasetError) as raised:
        SimpleDatasetBuilder.from_split_nparrays(*arrays, NAMES)
    assert str(raised.value) == f"The number of feature names does not match the number of columns in the {part} array."


def test_class_methods_return_a_builder_of_the_calling_class():
    train, valid, test = split_frames()
    assert type(_ResettingBuilder.from_dataframe(ten_row_frame())) is _ResettingBuilder
    assert type(_ResettingBuilder.from_split_dataframes(train, valid, test)) is _ResettingBuilder


# ------------------------------------------------------------------ configuration-driven entry points


def test_dataset_joins_a_separate_target(created):
    frame = ten_row_frame()
    dataset = SimpleDatasetBuilder.dataset(features=frame[NAMES[:-1]], target=frame["income"], label="income")
    assert dataset.target_name == "income" and list(dataset.all_feature_names) == NAMES[:-1]
    assert created == [dataset]
    # Without proportions the default (0.8, 0.2, 0.0) leaves no testing rows.
    assert dataset.number_of_testing_samples == 0 and dataset.number_of_samples == 10


def test_dataset_with_label_and_prediction_in_the_frame(created):
    frame = ten_row_frame()
    frame["predicted_income"] = frame["income"]
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="income", prediction="predicted_income")
    assert dataset.has_predictions and dataset.prediction_name == "predicted_income"
    assert "income" not in dataset.all_feature_names and "predicted_income" not in dataset.all_feature_names


def test_dataset_refuses_a_target_repeating_a_feature_label():
    frame = ten_row_frame()
    with pytest.raises(DatasetError, match=r"^Duplicate columns in dataframe: 'income' \(2 columns\)\."):
        SimpleDatasetBuilder.dataset(features=frame, target=frame["income"])


def test_dataset_without_features_is_a_missing_argument():
    with pytest.raises(TypeError):
        SimpleDatasetBuilder.dataset()


@pytest.fixture
def dataset_config(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"dataset": {"label": "income", "cat_col": ["gender"], "name": "configured",
                                            "unknown_key": "ignored"}}))
    return path


def test_dataset_takes_missing_arguments_from_the_configuration(dataset_config, created):
    frame = ten_row_frame()
    frame = frame[["income"] + NAMES[:-1]]
    with vaxo_config(dataset_config), pytest.warns(InputWarning, match="'unknown_key'.*so it is ignored"):
        configured = SimpleDatasetBuilder.dataset(features=frame)
        explicit = SimpleDatasetBuilder.dataset(frame, label="age6")
    assert configured.target_name == "income" and list(configured.categorical_features) == ["gender"]
    assert configured.name == "configured"
    assert explicit.target_name == "age6"


def test_dataset_arguments_from_configuration_extras(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"dataset": {"extras": {"label": "age2", "random_seed": 4}}}))
    with vaxo_config(path):
        dataset = SimpleDatasetBuilder.dataset(features=ten_row_frame(), register_creation=False)
    assert dataset.target_name == "age2"


def test_dataset_without_registration_raises_no_event(created):
    SimpleDatasetBuilder.dataset(features=ten_row_frame(), register_creation=False)
    assert created == []


def test_datasets_joins_each_part_and_announces_once(created):
    train, valid, test = split_frames()
    dataset = SimpleDatasetBuilder.datasets(
        training_features=train[NAMES[:-1]], training_target=train["income"],
        validation_features=valid[NAMES[:-1]], validation_target=valid["income"],
        testing_features=test, label="income", cat_col=CAT,
    )
    assert_parts(dataset, [list(range(6)), [6, 7], [8, 9]])
    assert created == [dataset]


def test_datasets_from_the_validation_part_alone():
    dataset = SimpleDatasetBuilder.datasets(validation_features=ten_row_frame(), label="income", register_creation=False)
    assert dataset.number_of_validation_samples == 10 and dataset.number_of_samples == 10


def test_datasets_takes_the_dataset_section(dataset_config):
    with vaxo_config(dataset_config), pytest.warns(InputWarning, match="'unknown_key'.*so it is ignored"):
        dataset = SimpleDatasetBuilder.datasets(training_features=ten_row_frame()[["income"] + NAMES[:-1]],
                                                register_creation=False)
    assert dataset.target_name == "income" and dataset.name == "configured"


@pytest.mark.parametrize("part", ["training", "validation", "testing"])
def test_datasets_refuses_a_target_without_features(part):
    with pytest.raises(ValueError) as raised:
        SimpleDatasetBuilder.datasets(**{f"{part}_target": pd.Series([1, 0])})
    assert str(raised.value) == f"No {part} features provided for {part} target."
    assert not isinstance(raised.value, DatasetError)


def test_handler_error_reaches_the_caller():
    def failing(dataset):
        raise RuntimeError("handler failed")

    register_handler(Events.DATASET_CREATED, failing)
    with pytest.raises(RuntimeError, match="handler failed"):
        SimpleDatasetBuilder.dataset(features=ten_row_frame())



def test_adult_sample_dataset_checksum_and_kinds():
    adult = load_sample("adultdataset.csv")
    dataset = SimpleDatasetBuilder.dataset(features=adult, label="income", register_creation=False)
    texts = [label for label in adult.columns if adult[label].dtype.kind not in "iuf" and label != "income"]
    assert set(texts) <= set(dataset.categorical_features)
    assert {"age", "fnlwgt", "hours-per-week"} <= set(dataset.continuous_features)
    assert dataset.number_of_samples == len(adult) and dataset.number_of_testing_samples == 0
    # The overall checksum sums one MD5 per feature row and one per target value, whatever
    # the split; the text columns keep every row's values in their own types.
    features = adult.drop(columns="income").astype(object).to_numpy().tolist()
    total = sum(md5_number("|".join(map(str, row))) for row in features)
    total += sum(md5_number(str(value)) for value in adult["income"])
    assert dataset.overall_checksum == format(total % 2**128, "x")


# reference, column -> the column's values as the reference reads them (None: read alike as they are)
READ_AS_REFERENCE = [
    # The reference's floats: "1" meets 1.0, "x" stays a text, a missing text stays missing.
    ([1.0, 2.5], pd.array(["1", "2.5", "x", None], dtype="string[python]"), [1.0, 2.5, "x", np.nan]),
    # The reference's texts: a number meets the first text that parses as it, another number is its text.
    (pd.array(["1", "01", "x"], dtype=object), [1.0, 4.0, np.nan], ["1", "4.0", np.nan]),
    # Numbers held as objects beside a stray text meet the numbers as they are; the text is named.
    ([1, 2, 3], pd.array([1, 2, "x"], dtype=object), ([1, 2, "x"], ["x"])),
    # Truth values are no numbers that a text parses as; "True" and "False" stand for them.
    ([True, False], pd.array(["1", "x"], dtype=object), "apart"),
    ([True, False], pd.array(["True", "false", "x", None], dtype=object), ([True, False, "x", np.nan], ["x"])),
    (pd.array(["True", "x"], dtype=object), [False, True], (["False", "True"], ["x"])),
    # ISO date-times stand for date-times, in the reference's zone; a day before the month does not.
    (pd.to_datetime(["2024-01-31"]), pd.array(["2024-01-31", "2024-02-01T12:00", "31/01/2024"], dtype=object),
     ([pd.Timestamp("2024-01-31"), pd.Timestamp("2024-02-01 12:00"), "31/01/2024"], ["31/01/2024"])),
    (pd.to_datetime(["2024-01-31"]).tz_localize("UTC"),
     pd.array(["2024-01-31 01:00:00+01:00", "2024-01-31"], dtype=object),
     ([pd.Timestamp("2024-01-31", tz="UTC"), "2024-01-31"], ["2024-01-31"])),
    (pd.array(["2024-01-31", "x"], dtype=object), pd.to_datetime(["2024-01-31", "2024-02-01"]),
     (["2024-01-31", "2024-02-01 00:00:00"], ["x"])),
]


@pytest.mark.parametrize("reference, column, expected", READ_AS_REFERENCE)
def test_a_column_is_read_as_the_reference_reads_its_feature(reference, column, expected):
    read = read_as_reference(pd.Series(reference), pd.Series(column))
    if expected is None:
        assert read is None
    elif expected == "apart":
        assert read.values is None and read.unparsed == ["1", "x"]
    else:
        if isinstance(expected, tuple):
            expected, unparsed = expected
            assert read.unparsed == unparsed
        assert [None if v is np.nan else v for v in read.values.tolist()] == \
            [None if v is np.nan else v for v in expected]
        assert [type(v) for v in read.values.tolist()] == [type(v) for v in expected]

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from vaxo._validation import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.dataprofile import FeatureDataProfile, FeatureType
from vaxo.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vaxo.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vaxo.utils import load_sample

from .adult_support import encode_adult

ADULT_DATASET = load_sample("adultdata")

ARRAY_COLUMNS = ["gender", "age2", "age3", "age4", "age5", "age6", "income"]
CAT_FEATURES = ["gender", "age2", "age3", "income"]
CONT_FEATURES = ["age4", "age5", "age6"]

# The four kinds of row of the ten-row example; rows 0, 2, 4, 6 are A, rows 1, 3,
# 5, 7 are B, row 8 is C and row 9 is D.
A = [1, 2, 3, 4, 5, 6, 1]
B = [2, 8, 9, 10, 11, 12, 0]
C = [1, 14, 15, 16, 17, 18, 1]
D = [2, 15, 16, 17, 18, 19, 1]
TEN_ROWS = [A, B, A, B, A, B, A, B, C, D]

# Ten rows, default fractions (0.6, 0.2, 0.2) and seed 4 split into training
# positions 6, 4, 9, 1, 5, 2, validation 0, 7 and testing 3, 8.
SEEDED_SPLIT = {"training": [6, 4, 9, 1, 5, 2], "validation": [0, 7], "testing": [3, 8]}
GIVEN_SPLIT = {"training": [A, B, A, B, A, B], "validation": [A, B], "testing": [C, D]}


@pytest.fixture
def adult_data_raw():
    data = load_sample("adultdataset.csv")
    return data.replace("?", np.nan)


def _expected_parts(split_rows, features="six", protected=False, ids=None):
    """Every split part a check compares, from the rows of each split.

    ``features`` "six" keeps gender to age6 as features, "five" age2 to age6;
    ``ids`` maps a split to its id values (an n-by-1 part).
    """
    first = 0 if features == "six" else 1
    parts = {}
    for split, rows in split_rows.items():
        parts[f"features_{split}"] = [row[first:6] for row in rows]
        if ids is not None:
            parts[f"id_features_{split}"] = np.asarray(ids[split]).reshape(len(ids[split]), 1)
        parts[f"target_{split}"] = [row[6] for row in rows]
        if protected:
            parts[f"protected_{split}"] = [row[0] for row in rows]
    return parts


def _assert_parts(dataset, parts):
    for name, expected in parts.items():
        assert np.array_equal(getattr(dataset, name), np.asarray(expected)), name


def _rows_at(positions):
    return {split: [TEN_ROWS[p] for p in rows] for split, rows in positions.items()}


# Array builder checks -------------------------------------------------------


def _from_whole_array(builder, **kwargs):
    a = np.asarray(TEN_ROWS)
    return builder.from_nparray(
        a, feature_names=ARRAY_COLUMNS, cat_features=CAT_FEATURES, cont_features=CONT_FEATURES, random_seed=4, **kwargs
    ).build()


def _from_split_arrays(builder, **kwargs):
    train_array, valid_array, test_array = (np.asarray(GIVEN_SPLIT[s]) for s in ("training", "validation", "testing"))
    return builder.from_split_nparrays(
        training=train_array, validation=valid_array, testing=test_array, target_feature="income",
        feature_names=ARRAY_COLUMNS, cat_features=CAT_FEATURES, cont_features=CONT_FEATURES, **kwargs
    ).build()


@pytest.mark.parametrize(
    "build, parts",
    [
        (lambda: _from_whole_array(SimpleDatasetBuilder), _expected_parts(_rows_at(SEEDED_SPLIT))),
        (lambda: _from_whole_array(BiasDatasetBuilder, protected_feature="gender"),
         _expected_parts(_rows_at(SEEDED_SPLIT), "five", protected=True)),
        (lambda: _from_whole_array(BiasDatasetBuilder, protected_feature="gender", retain_protected_feature=True),
         _expected_parts(_rows_at(SEEDED_SPLIT), "six", protected=True)),
        (lambda: _from_split_arrays(SimpleDatasetBuilder), _expected_parts(GIVEN_SPLIT)),
        (lambda: _from_split_arrays(BiasDatasetBuilder, protected_feature="gender"),
         _expected_parts(GIVEN_SPLIT, "five", protected=True)),
    ],
    ids=[
        "test_simple_dataset_builder_from_numpy",
        "test_bias_dataset_builder_from_numpy",
        "test_bias_dataset_builder_retain_protected",
        "test_simple_dataset_builder_from_numpy_split",
        "test_bias_dataset_builder_from_numpy_split",
    ],
)
def test_array_builders_store_every_split_part(build, parts):
    """Test that x_train, y_train, x_valid, y_valid,  x_test, y_test (and the protected parts) are stored
    for built dataset"""
    _assert_parts(build(), parts)


@pytest.mark.parametrize(
    "builder, kwargs",
    [(SimpleDatasetBuilder, {}), (BiasDatasetBuilder, {"protected_feature": "gender"})],
    ids=["test_simple_dataset_to_dataframe", "test_bias_dataset_to_dataframe"],
)
def test_dataset_converts_to_a_dataframe(builder, kwargs):
    """Test that a dataset converts to a dataframe"""
    adataframe = _from_whole_array(builder, **kwargs).to_dataframe()
    columns = sorted(adataframe.columns)
    assert columns == ["age2", "age3", "age4", "age5", "age6", "gender", "income"]


# Frame builder checks ---------------------------------------------------------

DATES = ["25/10/2022", "26/10/2022", "27/10/2022", "28/10/2022", "29/10/2022", "30/10/2022", "31/10/2022",
         "1/11/2022", "2/11/2022", "3/11/2022"]
SEEDED_IDS = {split: [p + 1 for p in rows] for split, rows in SEEDED_SPLIT.items()}


def _ten_row_frame(id_column=None, with_dates=False):
    rows = [
        ([DATES[i]] if with_dates else []) + ([i + 1] if id_column else []) + row for i, row in enumerate(TEN_ROWS)
    ]
    columns = (["timestamp"] if with_dates else []) + ([id_column] if id_column else []) + ARRAY_COLUMNS
    return pd.DataFrame(np.asarray(rows), columns=columns)


@pytest.mark.parametrize(
    "builder, frame, kwargs, parts",
    [
        (SimpleDatasetBuilder, {}, {}, _expected_parts(_rows_at(SEEDED_SPLIT))),
        (SimpleDatasetBuilder, {"id_column": "id"}, {"id_features": ["id"]},
         _expected_parts(_rows_at(SEEDED_SPLIT), ids=SEEDED_IDS)),
        (SimpleDatasetBuilder, {"id_column": "id", "with_dates": True},
         {"id_features": ["id"], "date_features": ["timestamp"], "convert_date_cols": True},
         _expected_parts(_rows_at(SEEDED_SPLIT), ids=SEEDED_IDS)),
        (BiasDatasetBuilder, {}, {"protected_feature": "gender"},
         _expected_parts(_rows_at(SEEDED_SPLIT), "five", protected=True)),
        (BiasDatasetBuilder, {"id_column": "ID"}, {"id_features": ["ID"], "protected_feature": "gender"},
         _expected_parts(_rows_at(SEEDED_SPLIT), "five", protected=True, ids=SEEDED_IDS)),
    ],
    ids=[
        "test_simple_dataset_builder_from_pandas",
        "test_simple_dataset_builder_from_pandas_with_id",
        "test_simple_dataset_builder_from_pandas_with_id_and_date",
        "test_bias_dataset_builder_from_pandas",
        "test_bias_dataset_builder_from_pandas_with_id",
    ],
)
def test_frame_builders_store_every_split_part(builder, frame, kwargs, parts):
    """Test that x_train, y_train, x_valid, y_valid,  x_test, y_test are stored for
    built dataset"""
    a = _ten_row_frame(**frame)
    before = a.copy()
    dataset = builder.from_dataframe(a, cat_features=CAT_FEATURES, cont_features=CONT_FEATURES, **kwargs,
                                     random_seed=4).build()
    _assert_parts(dataset, parts)
    pd.testing.assert_frame_equal(a, before)
    if "date_features" in kwargs:
        # The day-first texts of the training rows, converted, in training order.
        expected_dates = pd.to_datetime([DATES[p] for p in SEEDED_SPLIT["training"]], dayfirst=True)
        assert list(dataset.date_features_training["timestamp"]) == list(expected_dates)


# Split-frame builder checks ------------------------------------------------------


def _split_frames(ids=()):
    """The training, validation and testing frames, each row prefixed with its ids."""
    frames, number = [], 0
    for split in ("training", "validation", "testing"):
        rows = []
        for row in GIVEN_SPLIT[split]:
            number += 1
            rows.append([f"{prefix}{number}" if prefix else number for prefix in ids] + row)
        names = ["ID", "GP"][: len(ids)]
        frames.append(pd.DataFrame(np.asarray(rows), columns=names + ARRAY_COLUMNS))
    return frames


@pytest.mark.parametrize(
    "builder, ids, kwargs, parts",
    [
        (SimpleDatasetBuilder, (), {}, _expected_parts(GIVEN_SPLIT)),
        (SimpleDatasetBuilder, ("",), {"id_features": ["ID"]},
         _expected_parts(GIVEN_SPLIT, ids={"training": [1, 2, 3, 4, 5, 6], "validation": [7, 8], "testing": [9, 10]})),
        (BiasDatasetBuilder, (), {"protected_feature": "gender"}, _expected_parts(GIVEN_SPLIT, "five", protected=True)),
        (BiasDatasetBuilder, ("ID", "GP"), {"id_features": ["ID", "GP"], "protected_feature": "gender"},
         {**_expected_parts(GIVEN_SPLIT, "five", protected=True),
          "id_features_training": [[f"ID{i}", f"GP{i}"] for i in range(1, 7)],
          "id_features_validation": [["ID7", "GP7"], ["ID8", "GP8"]],
          "id_features_testing": [["ID9", "GP9"], ["ID10", "GP10"]]}),
    ],
    ids=[
        "test_simple_dataset_builder_from_pandas_split",
        "test_simple_dataset_builder_from_pandas_split_with_id",
        "test_bias_dataset_builder_from_pandas_split",
        "test_bias_dataset_builder_from_pandas_split_with_id",
    ],
)
def test_split_frame_builders_keep_each_split_as_given(builder, ids, kwargs, parts):
    train, valid, test = _split_frames(ids)
    copies = [frame.copy() for frame in (train, valid, test)]
    dataset = builder.from_split_dataframes(
        training=train, validation=valid, testing=test, cat_features=CAT_FEATURES, cont_features=CONT_FEATURES, **kwargs
    ).build()
    _assert_parts(dataset, parts)
    for frame, copy in zip((train, valid, test), copies):
        pd.testing.assert_frame_equal(frame, copy)


# Column role checks -----------------------------------------------------------

ADULT_KWARGS = {"target_feature": "income", "train_valid_test_splits": [0.6, 0.3, 0.1], "random_seed": 2,
                "dataset_name": "adult"}
PLAIN_ARRAY_KWARGS = {"target_feature": "income", "feature_names": ARRAY_COLUMNS, "random_seed": 4}
BIAS_ARRAY_KWARGS = {"target_feature": "income", "protected_feature": "gender", "feature_names": ARRAY_COLUMNS,
                     "random_seed": 4}
# Planted in the sample: these five integer columns have at least one distinct value per
# thousand rows; "educational-num" (16 values) and the text columns are categorical.
ADULT_CONTINUOUS = ["hours-per-week", "capital-gain", "capital-loss", "age", "fnlwgt"]


# The tests of other matters that build a bias dataset without naming its protected column, which is then made up at
# random with a warning (see tests/test_bias_dataset_builder.py).
MADE_UP_PROTECTED = pytest.mark.filterwarnings("ignore:No protected column was named:vaxo._validation.InputWarning")


def _same_names(names, expected):
    return np.array_equal(np.sort(np.asarray(names, dtype=str)), np.sort(np.asarray(expected, dtype=str)))


def _array_dataset(builder, kwargs):
    a = np.asarray(TEN_ROWS)
    return builder.from_nparray(a, **kwargs).build()


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: SimpleDatasetBuilder.from_dataframe(ADULT_DATASET, **ADULT_KWARGS).build(), ADULT_CONTINUOUS),
        pytest.param(lambda: BiasDatasetBuilder.from_dataframe(ADULT_DATASET, **ADULT_KWARGS).build(),
                     ADULT_CONTINUOUS, marks=MADE_UP_PROTECTED),
        (lambda: _array_dataset(SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS),
         ["age4", "age5", "age6", "age2", "age3", "gender"]),
        (lambda: _array_dataset(BiasDatasetBuilder, BIAS_ARRAY_KWARGS), ["age4", "age5", "age6", "age2", "age3"]),
    ],
    ids=[
        "test_simple_dataset_col_type_pandas",
        "test_bias_dataset_col_type_pandas",
        "test_simple_dataset_col_type_numpy",
        "test_bias_dataset_col_type_numpy",
    ],
)
def test_builders_guess_the_continuous_features(build, expected):
    cont_col = build().continuous_features
    assert _same_names(cont_col, expected)


@pytest.mark.parametrize(
    "builder, kwargs, role, names, continuous, categorical",
    [
        (SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS, "continuous_features", ["age4", "age5", "age6"],
         ["age4", "age5", "age6"], ["gender", "age2", "age3"]),
        (SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS, "categorical_features", ["gender", "age2", "age3"],
         ["age4", "age5", "age6"], ["gender", "age2", "age3"]),
        (BiasDatasetBuilder, BIAS_ARRAY_KWARGS, "continuous_features", ["age4", "age5", "age6"],
         ["age4", "age5", "age6"], ["age2", "age3"]),
        (BiasDatasetBuilder, BIAS_ARRAY_KWARGS, "categorical_features", ["age2", "age3"],
         ["age4", "age5", "age6"], ["age2", "age3"]),
        (SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS, "categorical_features", ["gender", "income", "age3"],
         ["age2", "age4", "age5", "age6"], ["gender", "age3"]),
        (SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS, "continuous_features", ["gender", "income", "age3"],
         ["gender", "age3"], ["age2", "age4", "age5", "age6"]),
    ],
    ids=[
        "test_simple_dataset_continuous_setter",
        "test_simple_dataset_categorical_setter",
        "test_bias_dataset_continuous_setter",
        "test_bias_dataset_categorical_setter",
        "test_simple_dataset_cat_cont_setter_ignores_target-categorical",
        "test_simple_dataset_cat_cont_setter_ignores_target-continuous",
    ],
)
def test_role_setter_gives_the_other_role_every_other_feature(builder, kwargs, role, names, continuous, categorical):
    dataset = _array_dataset(builder, kwargs)
    setattr(dataset, role, list(names))
    assert _same_names(dataset.continuous_features, continuous)
    assert _same_names(dataset.categorical_features, categorical)


@pytest.mark.parametrize(
    "builder, kwargs, names",
    [
        (SimpleDatasetBuilder, PLAIN_ARRAY_KWARGS, ["gender", "age20", "age3"]),
        (BiasDatasetBuilder, BIAS_ARRAY_KWARGS, ["gender", "age3"]),
    ],
    ids=["test_simple_dataset_cat_cont_setter_nonfeature", "test_bias_dataset_cat_cont_setter_nonfeature"],
)
def test_role_setters_refuse_names_that_are_no_feature(builder, kwargs, names):
    dataset = _array_dataset(builder, kwargs)
    roles = (tuple(dataset.continuous_features), tuple(dataset.categorical_features))
    with pytest.raises(ValueError):
        dataset.categorical_features = list(names)
    with pytest.raises(ValueError):
        dataset.continuous_features = list(names)
    assert (tuple(dataset.continuous_features), tuple(dataset.categorical_features)) == roles


# Dataset name, identity and checksum checks ---------------------------------------------


@MADE_UP_PROTECTED
def test_dataset_name():
    cont_col = ["age", "educational-num", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]
    cat_col = ["race", "workclass", "education", "marital-status", "relationship", "occupation", "native-country",
               "gender", "income"]
    bias_dataset = BiasDatasetBuilder.from_dataframe(
        ADULT_DATASET, cat_features=cat_col, cont_features=cont_col, target_feature="income",
        train_valid_test_splits=[0.6, 0.3, 0.1], random_seed=2, dataset_name="duckduck",
    ).build()
    assert bias_dataset.name == "duckduck"


@pytest.mark.parametrize(
    "kwargs",
    [pytest.param({}, marks=MADE_UP_PROTECTED), {"protected_feature": "gender", "retain_protected_feature": True}],
    ids=["test_simple_dataset_id_identical_datasets", "test_bias_dataset_id_identical_datasets"],
)
def test_identical_datasets_get_different_ids_but_identical_checksums(kwargs):
    """Check that identical datasets get different IDs but identical checksums"""
    a = np.asarray(TEN_ROWS)
    builder = BiasDatasetBuilder.from_nparray(
        a, feature_names=ARRAY_COLUMNS, cat_features=CAT_FEATURES, cont_features=CONT_FEATURES, **kwargs, random_seed=4
    )
    dataset1, dataset2 = builder.build(), builder.build()
    assert dataset1.id != dataset2.id
    assert dataset1.get_dataset_checksum() == dataset2.get_dataset_checksum()
    assert dataset1.get_dataset_checksum()["x_train"] == dataset2.get_dataset_checksum()["x_train"]


# The overall checksums of the generated sample "adultdata" under three settings. Each
# was read from the built dataset and checked against a plain-Python sum over its nine
# (or six) parts: each row's values as the part's to_numpy() holds them, written with
# str, joined by "|", MD5 of the UTF-8 bytes read as a big-endian integer, all summed
# modulo 2**128. The bias one without a named protected feature also covers the made-up
# 0/1 column drawn from RandomState(2); the bias one with "gender" has 31 hex digits,
# as leading zeros are not written.
@pytest.mark.parametrize(
    "builder, kwargs, expected",
    [
        (SimpleDatasetBuilder, {"target_feature": "income"}, "72efe32af18245d6b3288e2814ddbdaf"),
        (BiasDatasetBuilder, {"target_feature": "income", "protected_feature": "gender"}, "c0f2a78b8828fc3ad722635e6d6c916"),
        pytest.param(BiasDatasetBuilder, {"target_feature": "income"}, "d95b0989405cf78dcb9b6c3aa875f419",
                     marks=MADE_UP_PROTECTED),
    ],
    ids=[
        "test_simple_dataset_hash_consistent",
        "test_bias_dataset_hash_consistent",
        "test_bias_dataset_hash_consistent_noprotected",
    ],
)
def test_overall_checksum_is_consistent(builder, kwargs, expected):
    dataset1 = builder.from_dataframe(ADULT_DATASET, **kwargs).build()
    dataset2 = builder.from_dataframe(ADULT_DATASET, **kwargs).build()
    assert dataset1.overall_checksum == dataset2.overall_checksum
    assert dataset1.overall_checksum == expected


# Data profile checks ----------------------------------------------------------------------


def test_simple_dataset_builder_date_feature_profile():
    """Test that date features work in a feature profile"""
    a = pd.DataFrame(np.asarray([[DATES[i], i + 1, TEN_ROWS[i][0]] for i in range(10)]),
                     columns=["timestamp", "id", "gender"])
    simple_dataset = SimpleDatasetBuilder.from_dataframe(
        a, cat_features=["gender"], cont_features=[], id_features=["id"], date_features=["timestamp"],
        convert_date_cols=True, random_seed=4,
    ).build()
    profile = simple_dataset.generate_data_profile()
    date_profiles = [p for p in profile.feature_profiles if p.feature == "timestamp"]
    assert len(date_profiles) == 1
    date_profile = date_profiles[0]
    assert date_profile.minimum == (pd.Timestamp("2022-10-25") - pd.Timestamp("1970-01-01")).value
    assert date_profile.maximum == (pd.Timestamp("2022-11-03") - pd.Timestamp("1970-01-01")).value


# Planted in the sample: "workclass" is "?" in exactly 2,799 rows and has 8 other
# values, "occupation" is "?" in those rows and the 10 "Never-worked" rows (2,809) and
# has 14 values, "gender" is never missing and has 2 values.
@pytest.mark.parametrize(
    "builder, kwargs, extra_names, workclass_missing",
    [
        (SimpleDatasetBuilder, {"target_feature": "income"}, [], 2799),
        (BiasDatasetBuilder, {"target_feature": "income", "protected_feature": "gender"}, ["gender"], None),
    ],
    ids=["test_simple_dataset_profile_creation", "test_bias_dataset_profile_creation"],
)
def test_profile_covers_every_feature_and_counts_all_rows(adult_data_raw, builder, kwargs, extra_names,
                                                          workclass_missing):
    dataset = builder.from_dataframe(adult_data_raw, **kwargs).build()
    dataprofile = dataset.generate_data_profile()
    dataprofile.hash = dataset.overall_checksum
    feature_target_names = list(dataset.feature_names) + [dataset.target_name] + extra_names
    dataprofile_names = [p.feature for p in dataprofile.feature_profiles]
    assert len(dataprofile.feature_profiles) == dataset.number_of_features + 1 + len(extra_names)
    assert set(feature_target_names) == set(dataprofile_names)
    counts = {p.feature: (p.distinct_values, p.missing_values) for p in dataprofile.feature_profiles}
    assert counts["workclass"][0] == 8
    if workclass_missing is not None:
        assert counts["workclass"][1] == workclass_missing
    assert counts["occupation"] == (14, 2809)
    assert counts["gender"] == (2, 0)


def _dataset_with_missing_dates(**kwargs):
    rows = [["2022-10-10"] + A[1:], ["2022-10-11"] + B[1:], [""] + A[1:]] + [
        [f"2022-10-{13 + i}"] + row[1:] for i, row in enumerate(TEN_ROWS[3:])
    ]
    df = pd.DataFrame(np.asarray(rows), columns=["start_date"] + ARRAY_COLUMNS[1:])
    return SimpleDatasetBuilder.datasets(
        validation_features=df, label="income", cat_col=["age2", "age3", "income"], cont_col=["age4", "age5", "age6"],
        date_col=["start_date"], convert_date_cols=True, name="test_dataset", **kwargs,
    )


def test_dataset_with_missing_dates():
    dataset = _dataset_with_missing_dates()
    dates = dataset.date_features_validation["start_date"]
    assert dates.isna().tolist() == [False, False, True] + [False] * 7
    assert dates.iloc[3] == pd.Timestamp("2022-10-13")


# One-call dataset checks ---------------------------------------------------------------

def _encoded_adult(with_id=False, with_predictions=False):
    data = load_sample("adultdata")
    data = data.replace("?", np.nan).dropna()
    if with_predictions:
        data["predicted_income"] = data["income"]
    data_encoded, label_encoders = encode_adult(data)
    if with_id:
        data_encoded["ID"] = [f"ID{i}" for i in range(len(data_encoded))]
    return data_encoded, label_encoders


@pytest.fixture
def adult_data():
    return _encoded_adult()


@pytest.fixture
def adult_data_with_id():
    return _encoded_adult(with_id=True)


@pytest.fixture
def adult_data_with_predictions():
    return _encoded_adult(with_predictions=True)[0]


def _adult_bias_params():
    return BiasParams(protected="gender", privileged=0, unprivileged=1, positive_outcome_label=1,
                      negative_outcome_label=0)


def test_encoding_fixtures_line_codes_up_with_their_rows(adult_data_with_id, adult_data_with_predictions):
    data_encoded, label_encoders = adult_data_with_id
    raw = load_sample("adultdata").replace("?", np.nan).dropna()
    assert not data_encoded.isna().any().any()
    assert list(data_encoded.index) == list(raw.index)
    assert data_encoded.columns[-1] == "ID" and "ID" not in label_encoders
    for name, encoder in label_encoders.items():
        assert list(encoder.inverse_transform(data_encoded[name])) == list(raw[name])
    assert (adult_data_with_predictions["predicted_income"] == adult_data_with_predictions["income"]).all()


def test_bias_dataset_from_df_no_bias_params(adult_data):
    data_encoded, _ = adult_data
    try:
        with pytest.warns(InputWarning, match="protected attribute 'protected_feature\\d{4}' is made up at random"):
            BiasDatasetBuilder.dataset(data_encoded, label="income", train_valid_test_splits=(0.8, 0.1, 0.1))
    except AttributeError as exc:
        raise AssertionError("Creating BiasDataset without specifiying bias_paramsraised an exception " + str(exc))


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder],
                         ids=["test_simple_dataset_with_id_from_df", "test_bias_dataset_with_id_from_df"])
def test_id_column_stays_an_id_when_features_and_target_are_joined(adult_data_with_id, builder):
    data_encoded, _ = adult_data_with_id
    features = data_encoded.drop(["income"], axis=1)
    target = data_encoded["income"]
    extra = {"bias_params": _adult_bias_params()} if builder is BiasDatasetBuilder else {}
    adataset = builder.dataset(features, target, id_col=["ID"], label="income", **extra)
    assert set(adataset.id_feature_names) == {"ID"}
    if builder is BiasDatasetBuilder:
        assert adataset.protected_name == "gender"


def _prediction_lengths(adataset):
    return [(len(getattr(adataset, "prediction" + part)), len(getattr(adataset, "target" + part)))
            for part in ("", "_training", "_validation", "_testing")]


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder],
                         ids=["test_simple_dataset_with_predictions", "test_bias_dataset_with_predictions"])
def test_dataset_with_predictions(adult_data_with_predictions, builder):
    extra = {"bias_params": _adult_bias_params()} if builder is BiasDatasetBuilder else {}
    adataset = builder.dataset(adult_data_with_predictions, label="income", prediction="predicted_income", **extra)
    assert adataset.has_predictions is True
    assert adataset.prediction_name == "predicted_income"
    assert all(predictions == targets for predictions, targets in _prediction_lengths(adataset))


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder],
                         ids=["test_simple_dataset_with_nopredictions", "test_bias_dataset_with_nopredictions"])
def test_dataset_without_predictions(adult_data, builder):
    data, _ = adult_data
    extra = {"bias_params": _adult_bias_params()} if builder is BiasDatasetBuilder else {}
    adataset = builder.dataset(data, label="income", **extra)
    assert adataset.has_predictions is False
    assert adataset.prediction_name is None
    assert [predictions for predictions, _ in _prediction_lengths(adataset)] == [0, 0, 0, 0]


# View-warning checks -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "builder, subset_features",
    [
        (SimpleDatasetBuilder, ["age", "educational-num", "fnlwgt", "capital-gain", "income"]),
        (BiasDatasetBuilder, ["age", "educational-num", "fnlwgt", "capital-gain", "income", "gender"]),
    ],
    ids=["test_simple_datasets_nowarning_for_view", "test_bias_datasets_nowarning_for_view"],
)
def test_datasets_from_a_view_raise_no_copy_warning(adult_data, builder, subset_features):
    data_encoded, _ = adult_data
    _, test = train_test_split(data_encoded, test_size=0.2, random_state=3)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        extra = {"bias_params": _adult_bias_params()} if builder is BiasDatasetBuilder else {}
        _ = builder.datasets(validation_features=test[subset_features], label="income", **extra)
        for awarning in w:
            assert awarning.category.__name__ != "SettingWithCopyWarning", "SettingWithCopyWarning Warning"


# Split-call dataset checks ------------------------------------------------------------------


def _split_adult(data_encoded, **kwargs):
    train, test = train_test_split(data_encoded, test_size=0.2, **kwargs)
    return (train.drop(["income"], axis=1), train["income"], test.drop(["income"], axis=1), test["income"])


@pytest.mark.parametrize("builder", [SimpleDatasetBuilder, BiasDatasetBuilder],
                         ids=["test_simple_datasets_preserves_column_order", "test_bias_datasets_preserves_column_order"])
def test_datasets_preserve_column_order(adult_data_with_id, builder):
    data_encoded, _ = adult_data_with_id
    _, _, test_features, test_target = _split_adult(data_encoded, random_state=3)
    feature_columns = list(test_features.columns)
    extra = {}
    if builder is BiasDatasetBuilder:
        extra = {"bias_params": _adult_bias_params()}
        feature_columns.remove("gender")
    adataset = builder.datasets(validation_features=test_features, validation_target=test_target, **extra,
                                id_col=["ID"], label="income")
    assert list(adataset.all_feature_names) == feature_columns


def test_simple_splitdatasets_with_id_from_df(adult_data_with_id):
    data_encoded, _ = adult_data_with_id
    train_features, train_target, test_features, test_target = _split_adult(data_encoded)
    adataset = SimpleDatasetBuilder.datasets(
        training_features=train_features, training_target=train_target, validation_features=test_features,
        validation_target=test_target, id_col=["ID"], label="income",
    )
    assert set(adataset.id_feature_names) == {"ID"}


@pytest.mark.parametrize(
    "builder, prefix",
    [
        (SimpleDatasetBuilder, "Creating SimpleDataset without config raised an exception "),
        (BiasDatasetBuilder, "Creating BiasDataset without config raised an exception "),
    ],
    ids=["test_simple_splitdatasets_from_df_no_config", "test_bias_splitdatasets_from_df_no_config"],
)
def test_splitdatasets_build_without_a_configuration(adult_data, builder, prefix):
    data_encoded, _ = adult_data
    train_features, train_target, test_features, test_target = _split_adult(data_encoded)
    try:
        extra = {"bias_params": _adult_bias_params()} if builder is BiasDatasetBuilder else {}
        builder.datasets(training_features=train_features, training_target=train_target,
                         validation_features=test_features, validation_target=test_target, **extra, label="income")
    except TypeError as exc:
        raise AssertionError(prefix + str(exc))


EXAMPLE_DF = pd.DataFrame(
    {"Animal": ["Falcon", "Falcon", "Parrot", "Parrot"], "Max Speed": [380.0, 370.0, 24.0, 26.0],
     "Weight": [1.5, 1.7, 0.5, 0.6]}
)


def test_generate_dataprofile():
    """We can generate a data profile from a dataset object"""
    simple_dataset = SimpleDatasetBuilder.from_dataframe(EXAMPLE_DF, target_feature="Max Speed").build()
    animal_profile, speed_profile, weight_profile = sorted(
        simple_dataset.generate_data_profile().feature_profiles, key=lambda p: p.feature
    )
    assert animal_profile == FeatureDataProfile(feature="Animal", type=FeatureType.Categorical, distinct_values=2,
                                                missing_values=0)
    assert speed_profile == FeatureDataProfile(feature="Max Speed", type=FeatureType.Continuous, minimum=24, maximum=380)
    assert weight_profile == FeatureDataProfile(feature="Weight", type=FeatureType.Continuous, minimum=0.5,
                                                maximum=1.7)
    assert (animal_profile.distinct_values, speed_profile.minimum, speed_profile.maximum) == (2, 24, 380)
    assert (weight_profile.type, weight_profile.minimum, weight_profile.maximum) == (FeatureType.Continuous, 0.5, 1.7)


def test_generate_grouped_dataprofile():
    """We can generate a dataprofile grouping on a specified column"""
    simple_dataset = SimpleDatasetBuilder.from_dataframe(EXAMPLE_DF, target_feature="Max Speed").build()
    profile = simple_dataset.generate_data_profile(group_by="Animal")
    profiles = sorted(profile.feature_profiles, key=lambda p: (p.feature, p.condition or ""))
    falcon, parrot = '`Animal` == "Falcon"', '`Animal` == "Parrot"'
    expected = [
        FeatureDataProfile("Animal", FeatureType.Categorical, distinct_values=1, condition=falcon),
        FeatureDataProfile("Animal", FeatureType.Categorical, distinct_values=1, condition=parrot),
        FeatureDataProfile("Max Speed", FeatureType.Continuous, minimum=370, maximum=380, condition=falcon),
        FeatureDataProfile("Max Speed", FeatureType.Continuous, minimum=24, maximum=26, condition=parrot),
        FeatureDataProfile("Weight", FeatureType.Continuous, minimum=1.5, maximum=1.7, condition=falcon),
        FeatureDataProfile("Weight", FeatureType.Continuous, minimum=0.5, maximum=0.6, condition=parrot),
    ]
    assert len(profiles) == 6
    assert profiles == expected
    # Equality compares feature and condition only; the kinds, counts and extremes too:
    assert [(p.type, p.minimum, p.maximum) for p in profiles[2:]] == [(e.type, e.minimum, e.maximum) for e in expected[2:]]
    assert [(p.type, p.distinct_values) for p in profiles[:2]] == [(FeatureType.Categorical, 1)] * 2


def _kinds_frame(job):
    return pd.DataFrame({"age": [30.0, 41.0, 52.0, 63.0], "job": job, "income": [0, 1, 0, 1]})


ONE_TEXT_COLUMN = ("The feature 'job' is taken as continuous ({}) but holds texts, such as {!r}, which vaxo cannot "
                   "measure as numbers: the drift scans count the texts as categories, while the root-cause, "
                   "concept-drift and leakage scans and the data profiles refuse the feature. Name it in cat_col "
                   "(the values are then counted as categories), or convert it to numbers.")


@pytest.mark.parametrize("job, kinds, message", [
    (["a", "b", "a", "c"], {"cont_col": ["age", "job"]}, ONE_TEXT_COLUMN.format("it is named in cont_col", "a")),
    (pd.array(["a", None, "a", "c"], dtype="string"), {"cat_col": []},
     ONE_TEXT_COLUMN.format("it is named neither in cat_col nor in date_col", "a")),
    (pd.Categorical(["b", "a", "b", "b"]), {"cat_col": ["income"], "cont_col": ["job"]},
     ONE_TEXT_COLUMN.format("it is named in cont_col", "b")),
    (["39", "?", "41", "7"], {"cont_col": ["age", "job"]}, ONE_TEXT_COLUMN.format("it is named in cont_col", "?")),
    # Texts of numbers are read as numbers; texts in cat_col are counted as categories.
    (["39", "40", "41", "7"], {"cont_col": ["age", "job"]}, None),
    (["a", "b", "a", "c"], {"cat_col": ["job"]}, None),
    (["a", "b", "a", "c"], {}, None),
])
@pytest.mark.parametrize("build", [
    lambda frame, kinds: SimpleDatasetBuilder.dataset(frame, label="income", register_creation=False, **kinds),
    lambda frame, kinds: BiasDatasetBuilder.dataset(frame.assign(sex=[0, 1, 0, 1]), label="income",
                                                    bias_params=BiasParams("sex", 1, 0, 1, 0),
                                                    register_creation=False, train_valid_test_splits=(0.5, 0.5, 0),
                                                    **kinds),
], ids=["simple", "bias"])
def test_the_builders_warn_once_of_texts_among_the_continuous_features(build, job, kinds, message):
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        build(_kinds_frame(job), kinds)
    assert [str(warning.message) for warning in warned] == ([] if message is None else [message])


def test_texts_in_several_continuous_features_are_named_in_one_warning():
    frame = _kinds_frame(["a", "b", "a", "c"]).assign(town=["x", "y", "x", "y"])
    with pytest.warns(InputWarning) as warned:
        SimpleDatasetBuilder.dataset(frame, label="income", cat_col=["income"], cont_col=["job"],
                                     register_creation=False)
    (message,) = [str(warning.message) for warning in warned]
    assert message.startswith("The features 'job', 'town' are taken as continuous (named in cont_col, or in neither "
                              "cat_col nor date_col) but hold texts, such as 'a' in 'job', which vaxo cannot ")

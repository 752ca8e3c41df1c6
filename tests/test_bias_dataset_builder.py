"""Tests of the bias dataset builder: state, build roads, entry points, made-up protected columns, configuration."""
import json
import logging
import re

import numpy as np
import pandas as pd
import pytest
from numpy.random import RandomState

from vaxo import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.config import vaxo_config
from vaxo.datasets import BiasDatasetBuilder
from vaxo.datasets.builders.simple_dataset_builder import DatasetError

from .event_support import announcements, created  # noqa: F401

COLUMNS = ["gender", "age2", "age3", "age4", "age5", "age6", "income"]
A = [1, 2, 3, 4, 5, 6, 1]
B = [2, 8, 9, 10, 11, 12, 0]
C = [1, 14, 15, 16, 17, 18, 1]
D = [2, 15, 16, 17, 18, 19, 1]
CAT = ["gender", "age2", "age3", "income"]
CONT = ["age4", "age5", "age6"]


def _frame(rows):
    return pd.DataFrame(np.asarray(rows), columns=COLUMNS)


@pytest.fixture()
def ten_rows():
    return _frame([A, B, A, B, A, B, A, B, C, D])


@pytest.fixture()
def splits():
    return _frame([A, B, A, B, A, B]), _frame([A, B]), _frame([C, D])


def _values(part):
    return np.asarray(part).tolist()


# State and setters -----------------------------------------------------------------


def test_new_builder_is_in_the_reset_state():
    builder = BiasDatasetBuilder()
    assert builder.protected_data.empty and builder.protected_data.dtype == np.int64
    assert builder.protected_name is None and builder.retain_protected_feature is False
    for field in ("protected_training_data", "protected_validation_data", "protected_testing_data"):
        assert not hasattr(builder, field)


def test_setters_chain_and_store_or_copy():
    series = pd.Series([1, 2])
    builder = BiasDatasetBuilder()
    assert builder.add_protected_data(series).add_protected_name("g") is builder
    for setter in ("add_protected_training_data", "add_protected_validation_data", "add_protected_testing_data"):
        assert getattr(builder, setter)(series) is builder
    assert builder.set_retain_protected_feature(True) is builder and builder.retain_protected_feature is True
    series.iloc[0] = 9
    assert builder.protected_data.iloc[0] == 9 and builder.protected_training_data.iloc[0] == 9
    assert builder.protected_validation_data.iloc[0] == 1 and builder.protected_testing_data.iloc[0] == 1


def test_none_stands_for_a_name_or_part_not_given():
    features = pd.DataFrame({"age2": [2, 8, 2, 8]})
    builder = (BiasDatasetBuilder().add_feature_names(["age2"]).add_categorical_features(["age2"])
               .add_feature_training_data(features).add_target_training_data(pd.Series([1, 0, 1, 0]))
               .add_protected_training_data(pd.Series([1, 2, 1, 2])).add_target_name(None).add_protected_name(None))
    builder.add_protected_validation_data(None).add_protected_testing_data(None).add_prediction_name(None)
    dataset = builder.build()
    assert (dataset.target_name, dataset.protected_name) == ("target", "protected")
    assert _values(dataset.protected_training) == [1, 2, 1, 2] and len(dataset.protected_validation) == 0
    assert dataset.has_predictions is False


def test_reset_keeps_the_per_split_protected_parts():
    training = pd.Series([1])
    builder = BiasDatasetBuilder().add_protected_training_data(training).add_protected_data(pd.Series([3]))
    builder.reset()
    assert builder.protected_training_data is training
    assert builder.protected_data.empty and builder.protected_name is None


# Build --------------------------------------------------------------------------------


def test_nothing_to_build_is_an_error(ten_rows):
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        BiasDatasetBuilder().build()
    whole_without_splits = BiasDatasetBuilder().add_feature_data(ten_rows)
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        whole_without_splits.build()


def test_split_road_without_protected_data_is_refused(ten_rows):
    builder = BiasDatasetBuilder().add_feature_data(ten_rows).add_target_data(ten_rows["income"])
    builder.add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4)
    with pytest.raises(ValueError, match="got 10 rows of features and 0 rows of protected values"):
        builder.build()


def test_split_road_takes_protected_rows_with_the_features(ten_rows):
    builder = BiasDatasetBuilder.from_dataframe(ten_rows, train_valid_test_splits=(0.8, 0.2, 0.0), random_seed=4,
                                                protected_feature="gender", cat_features=CAT, cont_features=CONT)
    builder.add_prediction_data(ten_rows["income"]).add_prediction_name("income")
    dataset = builder.build()
    assert dataset.number_of_testing_samples == 0 and len(dataset.protected_testing) == 0
    assert len(dataset.prediction_testing) == 0
    for split in ("training", "validation"):
        features = getattr(dataset, f"features_{split}")
        protected = getattr(dataset, f"protected_{split}")
        # age2 is 2 exactly in the rows whose gender is 1 (A), 8 in B; C and D are told apart by age2.
        expected = [1 if age2 in (2, 14) else 2 for age2 in features["age2"]]
        assert _values(protected) == expected


def test_given_parts_win_only_without_split_positions(splits, ten_rows):
    training, validation, testing = splits
    builder = BiasDatasetBuilder.from_split_dataframes(training, validation, testing, protected_feature="gender")
    dataset = builder.build()
    assert dataset.number_of_training_samples == 6
    builder.add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=4)
    builder.add_feature_data(ten_rows[COLUMNS[1:6]]).add_target_data(ten_rows["income"])
    builder.add_protected_data(ten_rows["gender"])
    whole = builder.build()
    assert (whole.number_of_training_samples, whole.number_of_validation_samples) == (6, 2)
    assert _values(whole.protected_training) == [1, 1, 2, 2, 2, 1]


def test_build_twice_gives_two_datasets_with_the_same_rows(ten_rows):
    builder = BiasDatasetBuilder.from_dataframe(ten_rows, protected_feature="gender", random_seed=4)
    first, second = builder.build(), builder.build()
    assert first is not second and first.get_dataset_checksum() == second.get_dataset_checksum()


def test_kind_flags_and_lists_reach_the_dataset(ten_rows):
    builder = BiasDatasetBuilder.from_dataframe(ten_rows, protected_feature="gender", cat_features=CAT,
                                                cont_features=CONT, random_seed=4)
    builder.set_continuous_target().set_continuous_prediction().set_retain_protected_feature(True)
    dataset = builder.build()
    assert dataset.target_categorical is False and dataset.prediction_categorical is False
    assert dataset.protected_name == "gender"
    assert "gender" not in dataset.all_feature_names
    assert sorted(dataset.categorical_features) == ["age2", "age3"]


# Entry points from frames and arrays -----------------------------------------------------


def _made_up(seed):
    generator = RandomState(seed)
    name = f"protected_feature{generator.randint(1, 1000):04}"
    return name, generator


def _made_up_warning(name=r"protected_feature\d{4}", seed=r"\d+"):
    """The warning that a bias dataset's protected attribute is made up at random, naming it and the seed."""
    return pytest.warns(InputWarning, match=(rf"^No protected column was named \(BiasParams\(protected=None\), or no "
                                             rf"bias_params\), so the bias dataset's protected attribute '{name}' is "
                                             rf"made up at random: 0 and 1 values drawn with the seed {seed}\. Bias "
                                             r"figures and bias scans over it measure noise\. Name the protected "
                                             r"column, such as BiasParams\(protected='gender', \.\.\.\)\.$"))


def test_made_up_protected_column_repeats_for_a_seed_and_leaves_the_caller_alone(ten_rows, caplog):
    cat = list(CAT)
    before = ten_rows.copy()
    name, generator = _made_up(7)
    with caplog.at_level(logging.WARNING, logger="vaxo.datasets.builders.bias_dataset_builder"), \
            _made_up_warning(name, 7) as warned:
        builder = BiasDatasetBuilder.from_dataframe(ten_rows, cat_features=cat, random_seed=7)
    assert [record.filename for record in warned] == [__file__]  # the caller's line, not the builder's
    assert builder.protected_name == name and re.fullmatch(r"protected_feature0\d{3}", name)
    assert _values(builder.protected_data) == generator.choice([0, 1], 10).tolist()
    assert name not in builder.feature_names and name not in builder.categorical_features
    pd.testing.assert_frame_equal(ten_rows, before)
    assert cat == CAT
    assert name in caplog.text and "random" in caplog.text
    with _made_up_warning(name, 7):
        again = BiasDatasetBuilder.from_dataframe(ten_rows, cat_features=cat, random_seed=7).build()
    assert again.overall_checksum == builder.build().overall_checksum


@pytest.mark.parametrize("bias_params", [None, BiasParams(None, 1, 0, 1, 0)], ids=["no bias_params", "protected None"])
def test_a_dataset_without_a_protected_column_keeps_a_made_up_one_and_warns(ten_rows, bias_params):
    name, generator = _made_up(3)
    with _made_up_warning(name, 3):
        dataset = BiasDatasetBuilder.dataset(ten_rows, label="income", bias_params=bias_params, random_seed=3)
    assert dataset.protected_name == name and name not in dataset.feature_names
    assert sorted(_values(dataset.protected)) == sorted(generator.choice([0, 1], 10).tolist())


@pytest.mark.parametrize("retain", [False, True])
def test_a_named_protected_column_leaves_the_caller_alone(ten_rows, splits, retain):
    # Text digits: the builder converts the columns it keeps, never the caller's.
    whole, parts = ten_rows.astype(str), [frame.astype(str) for frame in splits]
    before = [frame.copy() for frame in [whole, *parts]]
    options = dict(target_feature="income", protected_feature="gender", retain_protected_feature=retain)
    built = BiasDatasetBuilder.from_dataframe(whole, **options).build()
    split_built = BiasDatasetBuilder.from_split_dataframes(*parts, **options).build()
    for frame, copy in zip([whole, *parts], before):
        pd.testing.assert_frame_equal(frame, copy)
    assert built.feature("age2").dtype == split_built.feature("age2").dtype == np.int64


def test_split_frames_get_made_up_values_per_split_in_copies(splits, caplog):
    before = [frame.copy() for frame in splits]
    name, generator = _made_up(5)
    with caplog.at_level(logging.WARNING, logger="vaxo.datasets.builders.bias_dataset_builder"), \
            _made_up_warning(name, 5) as warned:
        builder = BiasDatasetBuilder.from_split_dataframes(*splits, random_seed=5)
    assert len(warned) == 1  # once for the three splits
    drawn = [generator.choice([0, 1], len(frame)).tolist() for frame in splits]
    assert builder.protected_name == name
    assert [_values(builder.protected_training_data), _values(builder.protected_validation_data),
            _values(builder.protected_testing_data)] == drawn
    for frame, copy in zip(splits, before):
        pd.testing.assert_frame_equal(frame, copy)
    assert name in caplog.text


def test_named_protected_column_leaves_features_unless_retained(ten_rows):
    cat = list(CAT)
    plain = BiasDatasetBuilder.from_dataframe(ten_rows, cat_features=cat, protected_feature="gender", random_seed=4)
    assert "gender" not in plain.feature_names and "gender" not in plain.categorical_features
    assert cat == CAT
    kept = BiasDatasetBuilder.from_dataframe(ten_rows, cat_features=cat, protected_feature="gender",
                                             retain_protected_feature=True, random_seed=4).build()
    assert kept.all_feature_names[0] == "gender" and "gender" in kept.categorical_features
    assert _values(kept.protected) == _values(kept.feature("gender"))


def test_retained_made_up_column_is_the_last_column_and_so_the_target(ten_rows):
    with _made_up_warning(seed=4):
        builder = BiasDatasetBuilder.from_dataframe(ten_rows, retain_protected_feature=True, random_seed=4)
    assert builder.target_name == builder.protected_name
    assert "income" in builder.feature_names


def test_split_frames_example_of_the_bias_builder(splits):
    dataset = BiasDatasetBuilder.from_split_dataframes(*splits, protected_feature="gender", cat_features=CAT,
                                                       cont_features=CONT).build()
    assert _values(dataset.features_training) == [row[1:6] for row in (A, B, A, B, A, B)]
    assert _values(dataset.target_training) == [1, 0, 1, 0, 1, 0]
    assert _values(dataset.protected_training) == [1, 2, 1, 2, 1, 2]
    assert _values(dataset.protected_validation) == [1, 2]
    assert _values(dataset.features_testing) == [C[1:6], D[1:6]]
    assert _values(dataset.protected_testing) == [1, 2]
    arrays = BiasDatasetBuilder.from_split_nparrays(
        *(frame.to_numpy() for frame in splits), feature_names=COLUMNS, target_feature="income",
        protected_feature="gender", cat_features=CAT, cont_features=CONT).build()
    assert arrays.overall_checksum == dataset.overall_checksum


def test_only_a_training_frame_gives_empty_int64_protected_parts(splits):
    builder = BiasDatasetBuilder.from_split_dataframes(splits[0], protected_feature="gender")
    for part in (builder.protected_validation_data, builder.protected_testing_data):
        assert part.empty and part.dtype == np.int64


def test_protected_texts_are_converted_together_over_the_splits(splits):
    training, validation, _ = splits
    validation = validation.assign(gender=["x", "y"])
    builder = BiasDatasetBuilder.from_split_dataframes(training.astype(str), validation, protected_feature="gender")
    assert _values(builder.protected_training_data) == ["1", "2", "1", "2", "1", "2"]
    numbers = BiasDatasetBuilder.from_split_dataframes(training.astype(str), splits[1].astype(str),
                                                       protected_feature="gender")
    assert _values(numbers.protected_validation_data) == [1, 2]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda frames: BiasDatasetBuilder.from_dataframe(frames[0], protected_feature="sex"),
         "Protected feature sex not present in dataframe."),
        (lambda frames: BiasDatasetBuilder.from_split_dataframes(frames[0], frames[1].drop(columns=["gender"]),
                                                                 protected_feature="gender"),
         "Protected feature gender not present in validation dataframe."),
        (lambda frames: BiasDatasetBuilder.from_split_dataframes(None, None, frames[2].drop(columns=["gender"]),
                                                                 protected_feature="gender"),
         "Protected feature gender not present in testing dataframe."),
        (lambda frames: BiasDatasetBuilder.from_nparray(frames[0].to_numpy(), feature_names=COLUMNS[:-1]),
         "The number of feature names does not match the number of columns in the provided array."),
        (lambda frames: BiasDatasetBuilder.from_split_nparrays(frames[0].to_numpy(), frames[1].to_numpy()[:, :6],
                                                               frames[2].to_numpy(), feature_names=COLUMNS),
         "The number of feature names does not match the number of columns in the validation array."),
    ],
)
def test_entry_point_errors(splits, call, message):
    with pytest.raises(DatasetError, match=f"^{re.escape(message)}$"):
        call(splits)


def test_arrays_go_to_the_frame_entry_points_of_the_calling_class(ten_rows):
    class Derived(BiasDatasetBuilder):
        pass

    builder = Derived.from_nparray(ten_rows.to_numpy(), feature_names=COLUMNS, protected_feature="gender",
                                   random_seed=4)
    assert type(builder) is Derived
    assert list(builder.protected_data) == list(ten_rows["gender"])


# Configuration-filled entry points -------------------------------------------------------


def _params(protected="gender"):
    return BiasParams(protected=protected, privileged=1, unprivileged=2, positive_outcome_label=1,
                      negative_outcome_label=0)


def test_dataset_joins_target_and_announces_the_dataset(ten_rows, created):
    dataset = BiasDatasetBuilder.dataset(ten_rows.drop(columns=["income"]), ten_rows[["income"]], label="income",
                                         bias_params=_params())
    assert created == [dataset]
    assert dataset.protected_name == "gender" and dataset.target_name == "income"
    assert dataset.number_of_testing_samples == 0
    quiet = BiasDatasetBuilder.dataset(ten_rows, label="income", bias_params=_params(), register_creation=False,
                                       remove_protected_from_features=False)
    assert created == [dataset] and "gender" in quiet.all_feature_names


def test_datasets_refuses_a_target_without_its_features(splits):
    with pytest.raises(ValueError, match="^No training features provided for training target.$"):
        BiasDatasetBuilder.datasets(training_target=splits[0][["income"]], validation_features=splits[1])
    with pytest.raises(ValueError, match="^No testing features provided for testing target.$"):
        BiasDatasetBuilder.datasets(validation_features=splits[1], testing_target=splits[2][["income"]])


def test_datasets_keeps_the_column_order_less_the_protected_column(splits, created):
    training, validation, _ = splits
    reordered = [c for c in ("age6", "gender", "age2", "age5", "age3", "age4")]
    dataset = BiasDatasetBuilder.datasets(training_features=training[reordered], training_target=training[["income"]],
                                          validation_features=validation[reordered + ["income"]], label="income",
                                          bias_params=_params())
    assert list(dataset.all_feature_names) == ["age6", "age2", "age5", "age3", "age4"]
    assert created == [dataset] and dataset.number_of_testing_samples == 0


def test_configuration_fills_what_the_call_leaves_out(ten_rows, tmp_path):
    section = {"dataset": {"label": "age6", "bias_params": {"protected": "gender", "privileged": 1, "unprivileged": 2,
                                                            "positive_outcome_label": 1, "negative_outcome_label": 0},
                           "register_creation": False}}
    path = tmp_path / "config.json"
    path.write_text(json.dumps(section))
    with vaxo_config(path):
        # The configured outcome labels are not values of the target: the builder says so.
        with pytest.warns(InputWarning) as warned:
            configured = BiasDatasetBuilder.dataset(ten_rows)
        explicit = BiasDatasetBuilder.dataset(ten_rows, label="income")
        params = BiasDatasetBuilder.bias_params()
    assert (configured.target_name, configured.protected_name) == ("age6", "gender")
    assert [str(warning.message).split(" of the")[0] for warning in warned] == [
        "The positive_outcome_label 1", "The negative_outcome_label 0"]
    assert explicit.target_name == "income"
    assert params == _params()


def test_bias_params_from_single_values_or_unchanged():
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)
    given = _params()
    assert BiasDatasetBuilder.bias_params(given, protected="other") is given
    assert BiasDatasetBuilder.bias_params(protected="race", privileged="White", unprivileged="Black",
                                          positive_outcome_label=1, negative_outcome_label=0) == BiasParams(
        "race", "White", "Black", 1, 0)

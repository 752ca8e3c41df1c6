"""The builder of bias datasets: a simple dataset builder that also collects a protected attribute.

The protected attribute's values come for the whole data (split by ``build``
with the same row positions as the features) or per split. When the user
names no protected column, the entry points make one up: a column of random
0 and 1 values under the name "protected_feature" and four digits, drawn from
``RandomState(random_seed)``, so the same data and seed always give the same
column; a warning is logged, since bias figures over such a column are noise.
The entry points never change the frames or lists they are given.
"""
import logging
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from numpy.random import RandomState

from vaxo.biasparams import BiasParams
from vaxo.config import use_config_for_missing_args, use_config_section_for_missing_args
from vaxo.db.events import Events, handle_event
from vaxo.utils import split_dataset
from vaxo.datasets import BiasDataset
from vaxo.datasets.pandas import BiasPandasDataset
from vaxo.datasets.builders.simple_dataset_builder import DatasetError, SimpleDatasetBuilder

log = logging.getLogger(__name__)

_SPLIT_NAMES = ("training", "validation", "testing")


def _made_up_protected_name(generator: RandomState) -> str:
    return f"protected_feature{generator.randint(1, 1000):04}"


def _made_up_protected_values(generator: RandomState, row_count: int) -> np.ndarray:
    return generator.choice([0, 1], row_count)


def _warn_made_up(name: str, random_seed) -> None:
    log.warning(
        "No protected feature was named: the bias dataset's protected attribute %r is made up "
        "of random 0 and 1 values (seed %r).",
        name,
        random_seed,
    )


def _without_name(cat_features: Optional[List[str]], name) -> Optional[List[str]]:
    """A copy of the categorical list without ``name`` (its first occurrence)."""
    if cat_features is None:
        return None
    remaining = list(cat_features)
    if name in remaining:
        remaining.remove(name)
    return remaining


def _numeric_if_possible(values: pd.Series) -> pd.Series:
    """The values as numbers when every one of them reads as a number, else unchanged."""
    try:
        return pd.to_numeric(values)
    except (ValueError, TypeError):
        return values


def _split_frame(features: Optional[pd.DataFrame], target: Optional[pd.DataFrame], split_name: str):
    if target is None:
        return features
    if features is None:
        raise ValueError(f"No {split_name} features provided for {split_name} target.")
    return pd.concat((features, target), axis=1)


class BiasDatasetBuilder(SimpleDatasetBuilder):
    def reset(self):
        super().reset()
        self.protected_data = pd.Series(dtype=np.int64)
        self.protected_name = None
        self.retain_protected_feature = False
        return self

    def build(self):
        positions = ((), (), ())
        if len(self.splits) > 0 and len(self.feature_data) > 0:
            positions = split_dataset(self.feature_data, self.splits, self.random_seed)
        train, valid, test = (np.asarray(part, dtype=np.int64) for part in positions)
        if not (len(train) or len(valid) or len(test)):
            if not (len(self.training_data) or len(self.validation_data) or len(self.test_data)):
                raise DatasetError("No training, test or validation data provided.")
            return self._build_dataset(
                self.training_data, self.training_target, self.protected_training_data, self.training_prediction,
                self.validation_data, self.validation_target, self.protected_validation_data,
                self.validation_prediction,
                self.test_data, self.test_target, self.protected_testing_data, self.test_prediction,
            )
        parts = []
        for rows in (train, valid, test):
            prediction = None if self.prediction_data is None else self.prediction_data.iloc[rows]
            parts += [
                self.feature_data.iloc[rows], self.target_data.iloc[rows], self.protected_data.iloc[rows], prediction
            ]
        return self._build_dataset(*parts)

    def _build_dataset(
        self, x_train, y_train, protected_train, prediction_train,
        x_valid, y_valid, protected_valid, prediction_valid,
        x_test, y_test, protected_test, prediction_test,
    ) -> BiasPandasDataset:
        return BiasPandasDataset(
            x_train=x_train,
            y_train=y_train,
            protected_train=protected_train,
            prediction_train=prediction_train,
            x_valid=x_valid,
            y_valid=y_valid,
            protected_valid=protected_valid,
            prediction_valid=prediction_valid,
            x_test=x_test,
            y_test=y_test,
            protected_test=protected_test,
            prediction_test=prediction_test,
            col={
                "features_col": self.feature_names,
                "cat_col": self.categorical_features,
                "cont_col": self.continuous_features,
            },
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            protected_name=self.protected_name,
            prediction_name=self.prediction_name,
            name=self.name,
            target_categorical=self.target_categorical,
            prediction_categorical=self.prediction_categorical,
        )

    def add_protected_data(self, protected_data: pd.Series):
        self.protected_data = protected_data
        return self

    def add_protected_training_data(self, protected_training_data: pd.Series):
        self.protected_training_data = protected_training_data
        return self

    def add_protected_validation_data(self, protected_validation_data: pd.Series):
        self.protected_validation_data = protected_validation_data.copy()
        return self

    def add_protected_testing_data(self, protected_testing_data: pd.Series):
        self.protected_testing_data = protected_testing_data.copy()
        return self

    def add_protected_name(self, protected_name: str):
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasDatasetBuilder":
        self.retain_protected_feature = retain_protected_feature
        return self

    @classmethod
    def from_dataframe(
        cls,
        x: pd.DataFrame,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        random_seed: int = 2,
        retain_protected_feature: bool = False,
        protected_feature: Optional[str] = None,
    ):
        generator = RandomState(random_seed)
        working = x.copy()
        categorical = None if cat_features is None else cat_features.copy()
        if protected_feature is None:
            protected_feature = _made_up_protected_name(generator)
            working[protected_feature] = _made_up_protected_values(generator, len(working))
            _warn_made_up(protected_feature, random_seed)
        elif protected_feature not in working.columns:
            raise DatasetError(f"Protected feature {protected_feature} not present in dataframe.")
        protected_values = working[protected_feature]
        features = working
        if not retain_protected_feature:
            categorical = _without_name(categorical, protected_feature)
            features = working.iloc[:, ~working.columns.isin([protected_feature])]
        builder = super().from_dataframe(
            x=features,
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=categorical,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )
        return builder.add_protected_data(protected_values).add_protected_name(protected_feature)

    @classmethod
    def from_split_dataframes(
        cls,
        training: Optional[pd.DataFrame] = None,
        validation: Optional[pd.DataFrame] = None,
        testing: Optional[pd.DataFrame] = None,
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        categorical = None if cat_features is None else cat_features.copy()
        generator = RandomState(random_seed)
        # Own copies of the given splits: a made-up column goes into them, not into the caller's frames.
        splits = [None if frame is None else frame.copy() for frame in (training, validation, testing)]
        if protected_feature is None:
            protected_feature = _made_up_protected_name(generator)
            for frame in splits:
                if frame is not None:
                    frame[protected_feature] = _made_up_protected_values(generator, len(frame))
            _warn_made_up(protected_feature, random_seed)
        else:
            for split_name, frame in zip(_SPLIT_NAMES, splits):
                if frame is not None and protected_feature not in frame.columns:
                    raise DatasetError(f"Protected feature {protected_feature} not present in {split_name} dataframe.")
        protected_parts = [
            pd.Series(dtype=np.int64) if frame is None else _numeric_if_possible(frame[protected_feature])
            for frame in splits
        ]
        feature_frames = splits
        if not retain_protected_feature:
            feature_frames = [None if frame is None else frame.drop(columns=[protected_feature]) for frame in splits]
            categorical = _without_name(categorical, protected_feature)
        training_frame, validation_frame, testing_frame = feature_frames
        builder = super().from_split_dataframes(
            training=training_frame,
            validation=validation_frame,
            testing=testing_frame,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=categorical,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
        )
        protected_training, protected_validation, protected_testing = protected_parts
        return (
            builder.add_protected_training_data(protected_training)
            .add_protected_validation_data(protected_validation)
            .add_protected_testing_data(protected_testing)
            .add_protected_name(protected_name=protected_feature)
        )

    @classmethod
    def from_nparray(
        cls,
        x: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        random_seed: int = 2,
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ):
        if len(feature_names) != x.shape[1]:
            raise DatasetError("The number of feature names does not match the number of columns in the provided array.")
        return cls.from_dataframe(
            x=pd.DataFrame(x, columns=feature_names),
            train_valid_test_splits=train_valid_test_splits,
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            dataset_name=dataset_name,
            protected_feature=protected_feature,
            retain_protected_feature=retain_protected_feature,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
        )

    @classmethod
    def from_split_nparrays(
        cls,
        training: np.ndarray,
        validation: np.ndarray,
        testing: np.ndarray,
        feature_names: List[str],
        target_feature: Optional[str] = None,
        prediction_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
        protected_feature: Optional[str] = None,
    ):
        for split_name, array in zip(_SPLIT_NAMES, (training, validation, testing)):
            if len(feature_names) != array.shape[1]:
                raise DatasetError(
                    f"The number of feature names does not match the number of columns in the {split_name} array."
                )
        frames = [pd.DataFrame(array, columns=feature_names) for array in (training, validation, testing)]
        return cls.from_split_dataframes(
            training=frames[0],
            validation=frames[1],
            testing=frames[2],
            target_feature=target_feature,
            prediction_feature=prediction_feature,
            protected_feature=protected_feature,
            cat_features=cat_features,
            cont_features=cont_features,
            id_features=id_features,
            date_features=date_features,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=dataset_name,
        )

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: pd.DataFrame,
        target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits=(0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed=2,
        name=None,
        register_creation: bool = True,
    ) -> BiasDataset:
        protected_feature = None if bias_params is None else bias_params.protected
        frame = features if target is None else pd.concat((features, target), axis=1)
        new_dataset = BiasDatasetBuilder.from_dataframe(
            x=frame,
            train_valid_test_splits=train_valid_test_splits,
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            dataset_name=name,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            random_seed=random_seed,
            retain_protected_feature=not remove_protected_from_features,
            protected_feature=protected_feature,
        ).build()
        if register_creation:
            handle_event(Events.DATASET_CREATED, new_dataset)
        return new_dataset

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[pd.DataFrame] = None,
        training_target: Optional[pd.DataFrame] = None,
        validation_features: Optional[pd.DataFrame] = None,
        validation_target: Optional[pd.DataFrame] = None,
        testing_features: Optional[pd.DataFrame] = None,
        testing_target: Optional[pd.DataFrame] = None,
        label: Optional[str] = None,
        prediction: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        remove_protected_from_features: bool = True,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        name: Optional[str] = None,
        register_creation: bool = True,
    ) -> BiasDataset:
        protected_feature = None if bias_params is None else bias_params.protected
        training = _split_frame(training_features, training_target, "training")
        validation = _split_frame(validation_features, validation_target, "validation")
        testing = _split_frame(testing_features, testing_target, "testing")
        new_dataset = BiasDatasetBuilder.from_split_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            target_feature=label,
            prediction_feature=prediction,
            cat_features=cat_col,
            cont_features=cont_col,
            id_features=id_col,
            date_features=date_col,
            convert_date_cols=convert_date_cols,
            datetime_format=datetime_format,
            dataset_name=name,
            protected_feature=protected_feature,
            retain_protected_feature=not remove_protected_from_features,
        ).build()
        if register_creation:
            handle_event(Events.DATASET_CREATED, new_dataset)
        return new_dataset

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
    ):
        if bias_params is not None:
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )

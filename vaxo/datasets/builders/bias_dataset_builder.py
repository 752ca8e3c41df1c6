"""The builder of bias datasets: a simple dataset builder that also collects a protected attribute.

The protected attribute's values come for the whole data (split by ``build``
with the same row positions as the features) or per split. When the user
names no protected column, the entry points make one up: a column of random
0 and 1 values under the name "protected_feature" and four digits, drawn from
``RandomState(random_seed)``, so the same data and seed always give the same
column; a warning is logged and given as an ``InputWarning``, since bias figures over such a column are noise.
The entry points never change the frames or lists they are given.
"""
import logging
from typing import List, Optional, Tuple

import numpy as np
import pandas as pd
from numpy.random import RandomState

from vaxo._column_reading import native_order
from vaxo._declarations import declared_checks
from vaxo._validation import TRUTH_VALUE, check_column_name, check_series, checks_arguments, or_none, shown
from vaxo.biasparams import BiasParams, check_bias_params_type, warn_protected_made_up
from vaxo.config import use_config_for_missing_args, use_config_section_for_missing_args
from vaxo.datasets import BiasDataset
from vaxo.datasets.pandas import BiasPandasDataset
from vaxo.datasets.utils import rows_at
from vaxo.metrics import warn_absent_bias_values
from vaxo.datasets.builders.simple_dataset_builder import (
    DatasetError,
    SimpleDatasetBuilder,
    _PART_NAMES,
    _announced,
    _array_builder_checks,
    _array_frame,
    _builder_arguments,
    _cut,
    _joined_parts,
    _split_array_frames,
    _split_frames,
    _to_numeric_or_keep,
    _with_target,
    builder_checks,
)

log = logging.getLogger(__name__)


def _made_up_protected_name(generator: RandomState) -> str:
    return f"protected_feature{generator.randint(1, 1000):04}"


def _made_up_protected_values(generator: RandomState, row_count: int) -> np.ndarray:
    return generator.choice([0, 1], row_count)


def _warn_made_up(name: str, random_seed) -> None:
    log.warning(
        "No protected feature was named: the bias dataset's protected attribute %r is made up "
        "of random 0 and 1 values (seed %s).",
        name,
        shown(random_seed),
    )
    warn_protected_made_up(name, random_seed)


def _without_name(features: Optional[List[str]], name) -> Optional[List[str]]:
    """A copy of the list of features (categorical or continuous) without ``name`` (its first occurrence)."""
    if features is None:
        return None
    remaining = list(features)
    if name in remaining:
        remaining.remove(name)
    return remaining


def _protected_parts(splits: list, name) -> List[pd.Series]:
    """Each given split's protected column, as numbers when all of them read as numbers.

    The columns are converted together, so one part cannot end up as numbers and
    another as text; a split not given has an empty int64 part.
    """
    given = [frame[name] for frame in splits if frame is not None]
    converted = iter(_cut(_to_numeric_or_keep(pd.concat(given)), [len(part) for part in given]))
    return [pd.Series(dtype=np.int64) if frame is None else next(converted) for frame in splits]


def _with_protected(frames, protected_feature: Optional[str], random_seed, places) -> Tuple[list, str]:
    """The given frames holding the protected column, and the column's name.

    Without a name, a made-up column is added to a copy of each given frame in turn,
    from one generator seeded by `random_seed`; a named column must be in every given
    frame, and `places` names each frame in the refusal. Frames are only read afterwards,
    so the caller's frames are handed back as they are when the column is named.
    """
    if protected_feature is None:
        generator = RandomState(random_seed)
        protected_feature = _made_up_protected_name(generator)
        # Own copies: the made-up column goes into them, not into the caller's frames.
        frames = [None if frame is None else frame.copy() for frame in frames]
        for frame in frames:
            if frame is not None:
                frame[protected_feature] = _made_up_protected_values(generator, len(frame))
        _warn_made_up(protected_feature, random_seed)
        return frames, protected_feature
    for place, frame in zip(places, frames):
        if frame is not None and protected_feature not in frame.columns:
            raise DatasetError(f"Protected feature {protected_feature} not present in {place}.")
    return frames, protected_feature


def _protected_keywords(bias_params: Optional[BiasParams], remove_protected_from_features: bool) -> dict:
    """The builder keywords of the protected column named by `bias_params` (none: a made-up one)."""
    check_bias_params_type(bias_params)
    return dict(
        protected_feature=None if bias_params is None else bias_params.protected,
        retain_protected_feature=not remove_protected_from_features,
    )


def _warn_absent_values(dataset: BiasPandasDataset, bias_params: Optional[BiasParams]) -> None:
    """Warn of each value of the bias parameters that never occurs in the new dataset, as a snapshot
    of it would."""
    if bias_params is not None:
        warn_absent_bias_values(bias_params, dataset.protected, dataset.protected_name, dataset.target,
                                dataset.target_name)


# The fields of the bias parameters that `bias_params` makes, checked as BiasParams checks them (given beside
# bias parameters too, which are then taken as they are).
_FIELD_CHECKS = {field: check for field, check in declared_checks(BiasParams).items()
                 if field in ("protected", "privileged", "unprivileged", "positive_outcome_label",
                              "negative_outcome_label")}
# The protected values of one part, as the dataset takes them: None for none.
_PART_PROTECTED = or_none(check_series)


class BiasDatasetBuilder(SimpleDatasetBuilder):
    def reset(self):
        super().reset()
        self.protected_data = pd.Series(dtype=np.int64)
        self.protected_name = None
        self.retain_protected_feature = False
        return self

    def build(self) -> BiasPandasDataset:
        """Builds and returns a bias dataset of the collected data.

        Whole data with split proportions is split at random (the protected values
        by the same row positions); otherwise the given parts are used as they are.
        """
        fields = self._descriptive_fields()
        col = {
            "features_col": fields.pop("feature_names"),
            "cat_col": fields.pop("categorical_features"),
            "cont_col": fields.pop("continuous_features"),
        }
        return self._new_dataset(BiasPandasDataset, **self._parts(), col=col, protected_name=self.protected_name, **fields)

    def _whole_columns(self) -> dict:
        return {**super()._whole_columns(), "protected values": self.protected_data}

    def _whole_data_part(self, suffix: str, rows: np.ndarray, stacked_rows: np.ndarray) -> dict:
        """One split's parts, the protected values cut at the same row positions as the features."""
        part = super()._whole_data_part(suffix, rows, stacked_rows)
        part["protected_" + suffix] = rows_at(self.protected_data, rows)
        return part

    def _given_parts(self) -> dict:
        """The given parts with the protected values given per split."""
        parts = super()._given_parts()
        parts.update(
            protected_train=self.protected_training_data,
            protected_valid=self.protected_validation_data,
            protected_test=self.protected_testing_data,
        )
        return parts

    @checks_arguments(protected_data=check_series)
    def add_protected_data(self, protected_data: pd.Series):
        self.protected_data = native_order(protected_data)
        return self

    @checks_arguments(protected_training_data=_PART_PROTECTED)
    def add_protected_training_data(self, protected_training_data: pd.Series):
        self.protected_training_data = protected_training_data
        return self

    @checks_arguments(protected_validation_data=_PART_PROTECTED)
    def add_protected_validation_data(self, protected_validation_data: pd.Series):
        self.protected_validation_data = None if protected_validation_data is None else protected_validation_data.copy()
        return self

    @checks_arguments(protected_testing_data=_PART_PROTECTED)
    def add_protected_testing_data(self, protected_testing_data: pd.Series):
        self.protected_testing_data = None if protected_testing_data is None else protected_testing_data.copy()
        return self

    @checks_arguments(protected_name=or_none(check_column_name))
    def add_protected_name(self, protected_name: str):
        self.protected_name = protected_name
        return self

    @checks_arguments(retain_protected_feature=TRUTH_VALUE)
    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasDatasetBuilder":
        self.retain_protected_feature = retain_protected_feature
        return self

    @classmethod
    @builder_checks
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
        x = native_order(x)  # pandas takes no rows nor columns of values in the other byte order
        categorical, continuous = cat_features, cont_features
        (working,), protected_feature = _with_protected([x], protected_feature, random_seed, ["dataframe"])
        protected_values = working[protected_feature]
        features = working
        if not retain_protected_feature:
            categorical = _without_name(categorical, protected_feature)
            continuous = _without_name(continuous, protected_feature)
            features = working.iloc[:, ~working.columns.isin([protected_feature])]
        arguments = _builder_arguments(
            target_feature, prediction_feature, categorical, continuous, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        builder = super().from_dataframe(
            x=features, train_valid_test_splits=train_valid_test_splits, random_seed=random_seed, **arguments
        )
        return builder.add_protected_data(protected_values).add_protected_name(protected_feature)

    @classmethod
    @builder_checks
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
        categorical, continuous = cat_features, cont_features
        places = [f"{part} dataframe" for part in _PART_NAMES]
        splits, protected_feature = _with_protected(
            _split_frames(training, validation, testing), protected_feature, random_seed, places
        )
        feature_frames = splits
        if not retain_protected_feature:
            feature_frames = [None if frame is None else frame.drop(columns=[protected_feature]) for frame in splits]
            categorical = _without_name(categorical, protected_feature)
            continuous = _without_name(continuous, protected_feature)
        training_frame, validation_frame, testing_frame = feature_frames
        arguments = _builder_arguments(
            target_feature, prediction_feature, categorical, continuous, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        builder = super().from_split_dataframes(
            training=training_frame, validation=validation_frame, testing=testing_frame, **arguments
        )
        protected_training, protected_validation, protected_testing = _protected_parts(splits, protected_feature)
        return (
            builder.add_protected_training_data(protected_training)
            .add_protected_validation_data(protected_validation)
            .add_protected_testing_data(protected_testing)
            .add_protected_name(protected_name=protected_feature)
        )

    @classmethod
    @_array_builder_checks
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
        frame = _array_frame(x, feature_names)
        arguments = _builder_arguments(
            target_feature, prediction_feature, cat_features, cont_features, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        return cls.from_dataframe(
            x=frame,
            train_valid_test_splits=train_valid_test_splits,
            random_seed=random_seed,
            protected_feature=protected_feature,
            retain_protected_feature=retain_protected_feature,
            **arguments,
        )

    @classmethod
    @_array_builder_checks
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
        frames = _split_array_frames((training, validation, testing), feature_names)
        arguments = _builder_arguments(
            target_feature, prediction_feature, cat_features, cont_features, id_features, date_features,
            convert_date_cols, datetime_format, dataset_name,
        )
        return cls.from_split_dataframes(
            training=frames[0],
            validation=frames[1],
            testing=frames[2],
            protected_feature=protected_feature,
            **arguments,
        )

    @classmethod
    @use_config_for_missing_args
    @builder_checks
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
        """Build a bias dataset from one frame of features (and a separate target, if given).

        The protected attribute is the column that ``bias_params`` names (without one,
        a made-up column of random values); it is left out of the features unless
        ``remove_protected_from_features`` is false. A value of ``bias_params`` that never
        occurs in its column gives an ``InputWarning``. Arguments left out are taken from
        the configuration; the new dataset is announced with DATASET_CREATED unless
        ``register_creation`` is false.
        """
        frame = _with_target(features, target)
        arguments = _builder_arguments(
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
        )
        new_dataset = BiasDatasetBuilder.from_dataframe(
            x=frame,
            train_valid_test_splits=train_valid_test_splits,
            random_seed=random_seed,
            **_protected_keywords(bias_params, remove_protected_from_features),
            **arguments,
        ).build()
        _warn_absent_values(new_dataset, bias_params)
        return _announced(new_dataset, register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    @builder_checks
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
        """Build a bias dataset from frames already split into training, validation and testing.

        Each part's target, when given, is joined to the right of its features; the
        protected attribute is the column that ``bias_params`` names in every part; a value of
        ``bias_params`` that never occurs in its column gives an ``InputWarning``. Arguments
        left out are taken from the configuration section "dataset"; the new dataset is
        announced with DATASET_CREATED unless ``register_creation`` is false.
        """
        training, validation, testing = _joined_parts(
            (training_features, validation_features, testing_features),
            (training_target, validation_target, testing_target),
        )
        arguments = _builder_arguments(
            label, prediction, cat_col, cont_col, id_col, date_col, convert_date_cols, datetime_format, name
        )
        new_dataset = BiasDatasetBuilder.from_split_dataframes(
            training=training,
            validation=validation,
            testing=testing,
            **_protected_keywords(bias_params, remove_protected_from_features),
            **arguments,
        ).build()
        _warn_absent_values(new_dataset, bias_params)
        return _announced(new_dataset, register_creation)

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    @checks_arguments(bias_params=check_bias_params_type, **_FIELD_CHECKS)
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
            check_bias_params_type(bias_params)
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )

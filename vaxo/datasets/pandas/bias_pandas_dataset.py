"""The bias dataset over pandas frames and its prediction cache.

A bias dataset is a simple dataset with one protected-attribute column per segment. The
protected column stands, under the protected name, in each segment's frame of all columns,
so conditions of `filter` may name it; the frame of all segments does not carry it. The
protected parts take part in the checksums, each after the target part of its segment, and
every bias dataset appends its own entry (id, name, checksums) to a copy of its history.
"""
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vaxo._column_reading import native_order
from vaxo.dataprofile import DataProfile, FeatureType
from vaxo.datasets import AbstractDataset, BiasDataset, DatasetSegment, PredictionCache
from vaxo.datasets.pandas._concrete_helpers import (
    PandasPredictionCacheBase,
    columns_equal,
    dataset_checksums,
    filtered_name,
    fill_prediction_cache,
    filtered_segment_parts,
    same_feature_values,
)
from vaxo.datasets.pandas.base_pandas_dataset import (
    BasePandasDatasetMixin,
    per_dataset_lru_cache,
    query_eval,
)
from vaxo.datasets.utils import owned_columns


class BiasPandasPredictionCache(PandasPredictionCacheBase, PredictionCache[pd.DataFrame, pd.Series]):
    def __init__(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self._eval_cache = None
        self.set_cache(df, target_label, protected_label, predicted_label)

    def _evaluate(self, condition: str) -> np.ndarray:
        return query_eval(self._cache, condition)

    def get_protected(self, condition: str = "") -> Optional[Union[pd.Series, str]]:
        return self._column(self._protected_label, condition)

    def set_cache(self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str):
        self._fill(df)
        self._target_label = target_label
        self._protected_label = protected_label
        self._predicted_label = predicted_label


def _protected_part(part: Optional[pd.Series], protected_name: str) -> pd.Series:
    if part is None:
        return pd.Series(name=protected_name, dtype=np.int64)
    return owned_columns(native_order(part.reset_index(drop=True)))


class BiasPandasDataset(BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]):
    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        protected_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        protected_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        protected_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        col: Optional[Dict[str, List]] = None,
        distances_train: Optional[np.ndarray] = None,
        indices_train: Optional[np.ndarray] = None,
        distances_valid: Optional[np.ndarray] = None,
        indices_valid: Optional[np.ndarray] = None,
        history: Optional[List] = None,
        target_name: Optional[str] = None,
        target_categorical: bool = True,
        protected_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        prediction_categorical: bool = True,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        name: Optional[str] = None,
        is_algorithmic: bool = False,
    ):
        """A dataset with a protected attribute per segment.

        `col` maps "features_col", "cat_col" and "cont_col" to the feature names and the
        categorical and continuous features. `distances_train` and `indices_train`
        (`distances_valid`, `indices_valid`) hold, for each training (validation) row, the
        distances to and the row indices of its 100 closest neighbours; they are kept as given.
        """
        if col is None:
            raise ValueError("col must not be None")
        if history is None:
            history = []
        feature_names = col["features_col"]
        categorical_features = col["cat_col"]
        continuous_features = col["cont_col"]
        super().__init__(
            x_train=x_train,
            y_train=y_train,
            prediction_train=prediction_train,
            x_valid=x_valid,
            y_valid=y_valid,
            prediction_valid=prediction_valid,
            x_test=x_test,
            y_test=y_test,
            prediction_test=prediction_test,
            feature_names=feature_names,
            categorical_features=categorical_features,
            continuous_features=continuous_features,
            id_features=id_features,
            date_features=date_features,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
            name=name,
        )
        self._protected_name = "protected" if protected_name is None else protected_name
        self._protected_train = _protected_part(protected_train, self._protected_name)
        self._protected_valid = _protected_part(protected_valid, self._protected_name)
        self._protected_test = _protected_part(protected_test, self._protected_name)
        self.col = col
        self._all_training[self._protected_name] = self._protected_train
        self._all_validation[self._protected_name] = self._protected_valid
        self._all_testing[self._protected_name] = self._protected_test
        self.distances_train = distances_train
        self.indices_train = indices_train
        self.distances_valid = distances_valid
        self.indices_valid = indices_valid

        column_parts = [
            ("y_train", self._y_train),
            ("protected_train", self._protected_train),
            ("y_valid", self._y_valid),
            ("protected_valid", self._protected_valid),
            ("y_test", self._y_test),
            ("protected_test", self._protected_test),
        ]
        self._checksum, self._overall_checksum = dataset_checksums(
            self,
            column_parts,
            is_algorithmic=is_algorithmic,
            keep_skipped_columns=False,
        )
        self._history = history.copy()
        self._history.append((self.id, "" if self.name is None else self.name, self._checksum))
        self._prediction_cache = None

    @property
    def protected_name(self) -> str:
        return self._protected_name

    @property
    def protected_training(self) -> pd.Series:
        return self._protected_train

    @property
    def protected_validation(self) -> pd.Series:
        return self._protected_valid

    @property
    def protected_testing(self) -> pd.Series:
        return self._protected_test

    @property
    def protected(self) -> pd.Series:
        # Parts without rows stay out, so that their dtype never decides the result's (pandas 2
        # and pandas 3 weigh such parts differently).
        parts = [self._protected_train, self._protected_valid, self._protected_test]
        return pd.concat([part for part in parts if len(part)] or parts[:1])

    def get_dataset_history(self):
        return self.history

    def get_dataset_checksum(self):
        return self._checksum

    def _unconverted_frame(self) -> pd.DataFrame:
        # A shallow copy: assigning the protected column never reaches the stored frame.
        frame = self._all_data.copy(deep=False)
        frame[self.protected_name] = self._unconverted_protected()
        return frame

    def _unconverted_column(self, name) -> pd.Series:
        # The frame's column, or the protected column assigned over it or after the frame's columns.
        if name == self.protected_name:
            return self._unconverted_protected()
        return super()._unconverted_column(name)

    def _unconverted_protected(self) -> pd.Series:
        """The protected values of all rows as ``_unconverted_frame`` holds them (the parts' values
        joined and read as a new column of the frame), made once for the parts' columns."""
        parts = (self.protected_training, self.protected_validation, self.protected_testing)
        kept = self.__dict__.get("_unconverted_protected_column")
        if kept is None or any(part is not held for part, held in zip(parts, kept[0])):
            holder = pd.DataFrame(index=self._all_data.index)
            holder[self.protected_name] = np.concatenate(parts)
            kept = self.__dict__["_unconverted_protected_column"] = (parts, holder.iloc[:, 0])
        return kept[1]

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        dataprofile = super().generate_data_profile(group_by=group_by)
        dataprofile.add_feature_profile(
            self.get_feature_profile(self.protected_name, list(self.protected), atype=FeatureType.Categorical)
        )
        return dataprofile

    @per_dataset_lru_cache(maxsize=128)
    def get_segment_data(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        if name != self.protected_name:
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        rows = None if mask == "" else np.asarray(self.get_eval(dataset_segment, mask), dtype=bool)
        if dataset_segment == DatasetSegment.TRAINING:
            column = self.protected_training
        elif dataset_segment == DatasetSegment.VALIDATION:
            column = self.protected_validation
        elif dataset_segment == DatasetSegment.TESTING:
            column = self.protected_testing
        else:
            column = self.protected
            if rows is not None:
                # Under a condition, rows are labelled by their position over all segments.
                column = column.reset_index(drop=True)
        if rows is None:
            return column
        return column[rows]

    def compare_feature(self, other_dataset: "AbstractDataset", afeature: str):
        if afeature != self.protected_name:
            return same_feature_values(self, other_dataset, afeature)
        if self.number_of_samples != other_dataset.number_of_samples or not isinstance(other_dataset, BiasDataset):
            return False
        return columns_equal(self.protected, other_dataset.protected)

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str]] = None
    ) -> Iterator:
        for afeature in (gt_feature, lt_feature):
            known = (
                afeature in self.all_feature_names or afeature == self.protected_name or afeature == self.target_name
            )
            if not known:
                raise ValueError(f"Feature or target {afeature} does not exist.")
        if self.protected_name not in (gt_feature, lt_feature):
            return super().check_column_ordering_violations(gt_feature=gt_feature, lt_feature=lt_feature, ids=ids)
        # Rows are matched by position: the frame of all rows is labelled 0 to N-1.
        frame = self._features_and_target()
        frame[self.protected_name] = self.protected.to_numpy()
        return self._ordering_violations(frame, gt_feature, lt_feature, ids)

    def get_protected_metric_calculation_params(self, mask: str = "") -> Any:
        protected = self.protected_validation
        if mask != "":
            protected = protected[query_eval(self._x_valid, mask)]
        return protected.reset_index(drop=True)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "BiasPandasDataset":
        protected_parts = (self._protected_train, self._protected_valid, self._protected_test)
        (x_train, y_train, p_train), (x_valid, y_valid, p_valid), (x_test, y_test, p_test) = filtered_segment_parts(
            self, condition, dataset_segment, protected_parts, keep_unselected=False
        )
        col = {
            "features_col": list(self.all_feature_names),
            "cat_col": list(self.categorical_features),
            "cont_col": list(self.continuous_features),
        }
        return BiasPandasDataset(
            x_train=x_train,
            y_train=y_train,
            protected_train=p_train,
            x_valid=x_valid,
            y_valid=y_valid,
            protected_valid=p_valid,
            x_test=x_test,
            y_test=y_test,
            protected_test=p_test,
            col=col,
            date_features=list(self.date_feature_names),
            id_features=list(self.id_feature_names),
            history=self.history,
            name=filtered_name(self.name, condition),
            protected_name=self.protected_name,
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def with_protected_values(
        self, protected_train: pd.Series, protected_valid: pd.Series, protected_test: pd.Series
    ) -> "BiasPandasDataset":
        """A new dataset of the same rows whose protected attribute holds the given values.

        Each part gives one value per row of its segment, in row order; everything else (features,
        target, predictions, neighbours, names) is taken over, and this dataset is left unchanged.
        """
        given = {"training": protected_train, "validation": protected_valid, "testing": protected_test}
        rows = (self.number_of_training_samples, self.number_of_validation_samples, self.number_of_testing_samples)
        for (segment, part), expected in zip(given.items(), rows):
            if len(part) != expected:
                msg = f"Expecting {expected} protected values for the {segment} rows but you provided {len(part)}."
                raise ValueError(msg)
        predictions = [self._prediction_train, self._prediction_valid, self._prediction_test]
        if not self.has_predictions:
            predictions = [None, None, None]
        return BiasPandasDataset(
            x_train=self._x_train,
            y_train=self._y_train,
            protected_train=pd.Series(protected_train, name=self.protected_name),
            prediction_train=predictions[0],
            x_valid=self._x_valid,
            y_valid=self._y_valid,
            protected_valid=pd.Series(protected_valid, name=self.protected_name),
            prediction_valid=predictions[1],
            x_test=self._x_test,
            y_test=self._y_test,
            protected_test=pd.Series(protected_test, name=self.protected_name),
            prediction_test=predictions[2],
            col={
                "features_col": list(self.all_feature_names),
                "cat_col": list(self.categorical_features),
                "cont_col": list(self.continuous_features),
            },
            distances_train=self.distances_train,
            indices_train=self.indices_train,
            distances_valid=self.distances_valid,
            indices_valid=self.indices_valid,
            history=self.history,
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            protected_name=self.protected_name,
            prediction_name=self.prediction_name,
            prediction_categorical=self._prediction_categorical,
            id_features=list(self.id_feature_names),
            date_features=list(self.date_feature_names),
            name=self.name,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str = "") -> None:
        if condition != "":
            predictions = predictions[query_eval(predictions, condition)]
        labels = (self.target_name, self.protected_name, prediction_name)
        fill_prediction_cache(self, BiasPandasPredictionCache, predictions, labels)

    def get_predictions_cache(self) -> Optional[BiasPandasPredictionCache]:
        return self._prediction_cache

"""The simple dataset over pandas frames and its prediction cache.

A simple dataset holds, per segment (training, validation, testing), a feature frame, a
target column and optionally a prediction column. Its checksums are fixed when it is
constructed: one per part ("x_train", ..., "y_test", and the prediction parts when the
dataset has predictions) and an overall one, all lowercase hexadecimal texts.
"""
from typing import List, Optional, Sequence, Union

import numpy as np
import pandas as pd

from vaxo.datasets import AbstractDataset, DatasetSegment, PredictionCache, SimpleDataset
from vaxo.datasets.pandas._concrete_helpers import (
    PandasPredictionCacheBase,
    condition_mask,
    dataset_checksums,
    filtered_name,
    fill_prediction_cache,
    filtered_segment_parts,
    same_feature_values,
)
from vaxo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin


class SimplePandasPredictionCache(PandasPredictionCacheBase, PredictionCache[pd.DataFrame, pd.Series]):
    def __init__(self, df: pd.DataFrame, target_label: str, predicted_label: str):
        self._eval_cache = None
        self.set_cache(df, target_label, predicted_label)

    def _evaluate(self, condition: str) -> np.ndarray:
        return condition_mask(self._cache, condition)

    def get_protected(self, condition: str = "") -> Optional[Union[pd.Series, str]]:
        return None

    def set_cache(self, df: pd.DataFrame, target_label: str, predicted_label: str):
        self._fill(df)
        self._target_label = target_label
        self._predicted_label = predicted_label


class SimplePandasDataset(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
    """
    Implementation of the Simple dataset class using pandas and numpy
    """

    def __init__(
        self,
        x_train: Optional[pd.DataFrame] = None,
        y_train: Optional[pd.Series] = None,
        prediction_train: Optional[pd.Series] = None,
        x_valid: Optional[pd.DataFrame] = None,
        y_valid: Optional[pd.Series] = None,
        prediction_valid: Optional[pd.Series] = None,
        x_test: Optional[pd.DataFrame] = None,
        y_test: Optional[pd.Series] = None,
        prediction_test: Optional[pd.Series] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        prediction_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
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
            history=history,
            target_name=target_name,
            prediction_name=prediction_name,
            target_categorical=target_categorical,
            prediction_categorical=prediction_categorical,
            name=name,
        )
        column_parts = [("y_train", self._y_train), ("y_valid", self._y_valid), ("y_test", self._y_test)]
        self._checksum, self._overall_checksum = dataset_checksums(
            self,
            column_parts,
            is_algorithmic=is_algorithmic,
            keep_skipped_columns=True,
        )
        self._prediction_cache = None

    def compare_feature(self, other_dataset: "AbstractDataset[pd.DataFrame, pd.Series]", afeature: str):
        return same_feature_values(self, other_dataset, afeature)

    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "SimplePandasDataset":
        (x_train, y_train), (x_valid, y_valid), (x_test, y_test) = filtered_segment_parts(
            self, condition, dataset_segment
        )
        return SimplePandasDataset(
            x_train=x_train,
            y_train=y_train,
            x_valid=x_valid,
            y_valid=y_valid,
            x_test=x_test,
            y_test=y_test,
            feature_names=self.all_feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            date_features=self.date_feature_names,
            id_features=self.id_feature_names,
            history=self.history,
            name=filtered_name(self.name, condition),
            target_name=self.target_name,
            target_categorical=self.target_categorical,
            is_algorithmic=True,
        )

    def cache_predictions(self, predictions: pd.DataFrame, prediction_name: str, condition: str) -> None:
        if condition != "":
            predictions = predictions[condition_mask(predictions, condition)]
        fill_prediction_cache(self, SimplePandasPredictionCache, predictions, (self.target_name, prediction_name))

    def get_predictions_cache(self) -> Optional[SimplePandasPredictionCache]:
        return self._prediction_cache

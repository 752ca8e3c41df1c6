"""Datasets over pandas frames: the simple dataset and the bias dataset."""
from .simple_pandas_dataset import SimplePandasDataset
from .bias_pandas_dataset import BiasPandasDataset

__all__ = ["SimplePandasDataset", "BiasPandasDataset"]

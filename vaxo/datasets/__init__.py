"""The dataset model: dataset kinds, segments, back-ends, prediction caches and conditional probability tables."""
from .bias_dataset import BiasDataset
from .simple_dataset import SimpleDataset
from .abstract_dataset import AbstractDataset, PredictionCache, DatasetSegment
from .builders import SimpleDatasetBuilder, BiasDatasetBuilder
from .utils import calculate_conditional_probs
from .backend import DataBackend

__all__ = [
    "AbstractDataset",
    "SimpleDataset",
    "BiasDataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "calculate_conditional_probs",
    "DataBackend",
    "PredictionCache",
    "DatasetSegment",
]

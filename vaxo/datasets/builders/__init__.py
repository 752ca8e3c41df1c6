"""Fluent builders that turn frames and arrays into datasets."""
from .simple_dataset_builder import SimpleDatasetBuilder
from .bias_dataset_builder import BiasDatasetBuilder

__all__ = ["SimpleDatasetBuilder", "BiasDatasetBuilder"]

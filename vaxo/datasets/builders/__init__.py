"""Fluent builders that turn frames and arrays into datasets."""
from .simple_dataset_builder import SimpleDatasetBuilder

__all__ = ["SimpleDatasetBuilder"]

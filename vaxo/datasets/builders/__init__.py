from .simple_dataset_builder import SimpleDatasetBuilder

__all__ = ["SimpleDatasetBuilder"]

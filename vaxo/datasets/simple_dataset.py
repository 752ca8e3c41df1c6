"""The simple dataset kind: features, a target and optional predictions."""
from typing import TypeVar

from vaxo.datasets.abstract_dataset import AbstractDataset

T = TypeVar("T")
S = TypeVar("S")


class SimpleDataset(AbstractDataset[T, S]):
    """Abstract simple dataset class"""

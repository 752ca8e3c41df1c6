"""The back-ends that can hold a dataset's data."""
from enum import Enum


class DataBackend(Enum):
    PANDAS = 0
    SPARK = 1

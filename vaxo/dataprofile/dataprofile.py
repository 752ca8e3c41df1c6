"""Data profile records: per-column statistics of a dataset.

A feature profile is identified by its feature and its condition (none for a
profile over all rows, else the condition text of the group's rows, such as
'`Animal` == "Falcon"'); kind and statistics take no part in equality or
hashing. Missing-value shares are fractions from 0 to 1 of the rows profiled:
the dataset's, or the group's.
"""
from dataclasses import dataclass, field
from enum import Enum
from typing import List, Optional

import numpy as np


class FeatureType(Enum):
    Categorical = 1
    Continuous = 2
    ID = 3
    Date = 4


class DatasetType(Enum):
    Base = 1
    Comparison = 2


@dataclass(frozen=True, eq=False)
class FeatureDataProfile:
    """A simple data class to represent a data profile for a feature"""

    feature: str
    type: FeatureType = FeatureType.Continuous
    distinct_values: int = 0
    minimum: float = np.nan
    maximum: float = np.nan
    missing_values: int = 0
    missing_values_percentage: float = 0.0
    condition: Optional[str] = None

    def __post_init__(self):
        # A column's label need not be a text (integer labels are common).
        if isinstance(self.feature, str) and self.feature.strip() == "":
            raise ValueError("The feature data profile must have a non-empty feature name")

    @classmethod
    def of_column(cls, feature, **fields) -> "FeatureDataProfile":
        """The profile of a dataset's column ``feature``: its label is a name pandas looks the column up
        by, so a blank header (" ") is taken too, which a profile made by hand is refused."""
        profile = cls("column", **fields)
        object.__setattr__(profile, "feature", feature)
        return profile

    def __hash__(self) -> int:
        return hash((self.feature, self.condition))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, FeatureDataProfile):
            return (self.feature, self.condition) == (other.feature, other.condition)
        if isinstance(other, tuple):
            return (self.feature, self.condition) == other
        return False


@dataclass
class DataProfile:
    """A simple data class to represent a data profile"""

    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)

    def add_feature_profile(self, afeature_profile: FeatureDataProfile) -> None:
        if any(item == afeature_profile for item in self.feature_profiles):
            raise ValueError(f'A profile for "{afeature_profile.feature}" already exists.')
        self.feature_profiles.append(afeature_profile)

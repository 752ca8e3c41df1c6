"""The data profile of a dataset: feature profiles, their kinds and the profile's role."""
from vaxo.dataprofile.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType

__all__ = ["FeatureDataProfile", "FeatureType", "DataProfile", "DatasetType"]

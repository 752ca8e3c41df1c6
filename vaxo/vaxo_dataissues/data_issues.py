"""The data-issue record and its fluent builder.

A data issue is one finding of the comparison of a dataset with a base
dataset; its fields are, in positional order, the issue name, the feature,
the value and the segment.
"""
from dataclasses import dataclass
from typing import Union


@dataclass(frozen=True)
class DataIssue:
    """A simple data class that represents a data issue found by a pipeline in the data."""

    name: str
    feature: str
    value: Union[str, float]
    segment: str


class DataIssueBuilder:
    """Builds ``DataIssue`` records field by field; ``build`` leaves the fields as they are."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.value = None
        return self

    def add_issue_name(self, issue_name: str):
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str):
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str):
        self.segment = asegment_name
        return self

    def add_value(self, value: Union[str, float]):
        self.value = value
        return self

    def build(self) -> DataIssue:
        return DataIssue(name=self.issue_name, feature=self.feature_name, segment=self.segment, value=self.value)

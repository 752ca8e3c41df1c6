"""The records a scan reports (issues, aggregate issues, segments) and their fluent builders.

The records are standard-library dataclasses, so a list of them turns into a pandas frame with one
column per field, in declaration order. `Issue` and `Segment` are frozen; `IssueAggregate` is updated
in place while a step counts its tests. A segment's `volume` is a row count and its
`volume_percent_total` a fraction of all rows (0.25 for a quarter), NaN when the total is unknown (0).

The builders store what they are given unchecked and uncopied; `build()` leaves the builder as it was,
so callers `reset()` before each record.
"""
import math
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional, Set, Tuple, Union

import numpy as np

from vaxo.utils import label_precedes


@dataclass(frozen=True)
class Issue:
    """One finding of one issue kind on one segment, with the value that raised it and its bounds."""

    name: str
    feature: str
    segment: str
    measure: Optional[Callable[[List[float], List[float]], float]] = None
    measure_value: float = math.nan
    metric: Optional[Callable[..., float]] = None
    metric_value: float = math.nan
    threshold: Optional[Tuple[float, float]] = None
    value: Any = None
    record: Any = None

    def __post_init__(self):
        if not self.name:
            raise ValueError("The issue must have an non-empty name.")
        if not self.threshold:
            raise ValueError("The issue must have a threshold.")
        if label_precedes(self.threshold[1], self.threshold[0]):
            raise ValueError("The lower threshold cannot be greater than the upper threshold.")


@dataclass
class IssueAggregate:
    """The running totals of one issue kind over a pipeline run."""

    name: str
    metric: Optional[Callable[..., float]] = None
    measure: Optional[Callable[..., float]] = None
    features: Set = field(default_factory=set)
    segments: Set = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    threshold: Tuple[float, float] = (0.0, 1.0)

    def __hash__(self):
        # The name alone, so the hash stays put while the counters grow.
        return hash(self.name)

    def add_issue_found(self, aIssue: Issue) -> None:
        """Count a test that found ``aIssue`` when it is of this aggregate's kind."""
        if aIssue.name != self.name:
            return
        self.metric = aIssue.metric
        self.measure = aIssue.measure
        self.total_issues_tested += 1
        self.issues_found += 1
        if aIssue.feature is not None:
            self.features.add(aIssue.feature)
        if aIssue.segment is not None:
            self.segments.add(aIssue.segment)

    def add_issue_tested(self) -> None:
        """Count a test that found no issue."""
        self.total_issues_tested += 1


def count_unbuilt_issues(aggregate: IssueAggregate, count: int, feature=None, segment=None, metric=None,
                         measure=None) -> None:
    """Count ``count`` findings of ``aggregate``'s kind with these fields as `IssueAggregate.add_issue_found`
    counts their issues, without building them: the findings past a pipeline's issue cap."""
    if count <= 0:
        return
    aggregate.metric = metric
    aggregate.measure = measure
    aggregate.total_issues_tested += count
    aggregate.issues_found += count
    if feature is not None:
        aggregate.features.add(feature)
    if segment is not None:
        aggregate.segments.add(segment)


def _mask_sum(mask):
    """The number of true entries of a list or array mask (NumPy's integer for arrays)."""
    if _is_bool_array(mask):
        return _true_count(mask)
    return mask.sum() if hasattr(mask, "sum") else sum(mask, 0)


def _is_bool_array(mask) -> bool:
    return isinstance(mask, np.ndarray) and mask.dtype == np.bool_


def _true_count(mask):
    """``np.sum`` of a boolean array (NumPy's default integer), counted without adding its entries."""
    return np.int_(np.count_nonzero(mask))


@dataclass(frozen=True)
class Segment:
    """One named set of rows of a scan's data, with its condition, mask, tags and sizes."""

    name: str
    business_rule: str
    mask: Union[List[bool], str]
    tags: set
    is_global: bool = False
    number_of_samples: int = 0
    total_number_of_samples: int = 0
    raw_business_rule: str = ""
    parent_segment_business_rule: Optional[str] = None

    def _counts_only(self) -> bool:
        return self.mask is None or isinstance(self.mask, str)

    @property
    def volume(self):
        """The number of rows in the segment."""
        if self._counts_only() or self.is_global:
            return self.number_of_samples
        return _mask_sum(self.mask)

    @property
    def volume_percent_total(self):
        """The segment's rows as a fraction of all rows; NaN when the total is 0."""
        if self._counts_only():
            if self.total_number_of_samples == 0:
                return math.nan
            return self.number_of_samples / self.total_number_of_samples
        if self.is_global:
            return 1.0
        if len(self.mask) > 0:
            return _mask_sum(self.mask) / len(self.mask)
        return 0.0


class IssueBuilder:
    """Fluent builder of `Issue`; its threshold defaults to (0.0, 1.0)."""

    def __init__(self):
        self.reset()

    def reset(self) -> "IssueBuilder":
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.measure = None
        self.measure_value = math.nan
        self.metric = None
        self.metric_value = math.nan
        self.threshold = (0.0, 1.0)
        self.value = None
        self.record = None
        return self

    def add_issue_name(self, issue_name: str) -> "IssueBuilder":
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str) -> "IssueBuilder":
        self.feature_name = issue_name
        return self

    def add_measure(
        self, measure: Callable[[List[float], List[float]], float], value
    ) -> "IssueBuilder":
        self.measure = measure
        self.measure_value = value
        return self

    def add_metric(self, metric: Callable[..., float], value) -> "IssueBuilder":
        self.metric = metric
        self.metric_value = value
        return self

    def add_segment(self, asegment_name: str) -> "IssueBuilder":
        self.segment = asegment_name
        return self

    def add_threshold(self, athreshold: Tuple[float, float]) -> "IssueBuilder":
        self.threshold = athreshold
        return self

    def add_upper_threshold(self, athreshold_upper: float) -> "IssueBuilder":
        self.threshold = (self.threshold[0], athreshold_upper)
        return self

    def add_lower_threshold(self, athreshold_lower: float) -> "IssueBuilder":
        self.threshold = (athreshold_lower, self.threshold[1])
        return self

    def add_value(self, avalue: Any) -> "IssueBuilder":
        self.value = avalue
        return self

    def add_record(self, arecord: Any) -> "IssueBuilder":
        self.record = arecord
        return self

    def build(self) -> Issue:
        return Issue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            measure=self.measure,
            measure_value=self.measure_value,
            metric=self.metric,
            metric_value=self.metric_value,
            threshold=self.threshold,
            value=self.value,
            record=self.record,
        )

    @classmethod
    def from_issue(cls, aissue: Issue) -> "IssueBuilder":
        """A builder loaded with the fields of ``aissue`` except its value and record."""
        return (
            cls()
            .add_issue_name(aissue.name)
            .add_feature_name(aissue.feature)
            .add_metric(aissue.metric, aissue.metric_value)
            .add_measure(aissue.measure, aissue.measure_value)
            .add_threshold(aissue.threshold)
            .add_segment(aissue.segment)
        )


class SegmentBuilder:
    """Fluent builder of `Segment`; a segment built without a raw rule carries None as its raw rule."""

    def __init__(self):
        self.reset()

    def reset(self) -> "SegmentBuilder":
        self.name = None
        self.business_rule = None
        self.raw_business_rule = None
        self.mask = []
        self.tags = set()
        self.is_global = False
        self.number_of_samples = 0
        self.total_number_of_samples = 0
        self.parent_business_rule = None
        return self

    def add_name(self, segment_name: str) -> "SegmentBuilder":
        self.name = segment_name
        return self

    def add_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.business_rule = business_rule
        return self

    def add_raw_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.raw_business_rule = business_rule
        return self

    def add_mask(self, mask: List[bool]) -> "SegmentBuilder":
        """Set the mask, and the number of samples to its count of true entries (a None mask keeps it)."""
        if mask is not None:
            self.number_of_samples = _true_count(mask) if _is_bool_array(mask) else np.sum(mask)
        self.mask = mask
        return self

    def add_parent_business_rule(self, business_rule: str) -> "SegmentBuilder":
        self.parent_business_rule = business_rule
        return self

    def add_tag(self, tag: Set[str]) -> "SegmentBuilder":
        """Replace the tag set by ``tag``."""
        self.tags = tag
        return self

    def add_global_tag(self, global_tag: bool) -> "SegmentBuilder":
        self.is_global = global_tag
        return self

    def add_number_of_samples(self, number_of_samples: int) -> "SegmentBuilder":
        self.number_of_samples = number_of_samples
        return self

    def add_total_number_of_samples(self, total_number_of_samples: int) -> "SegmentBuilder":
        self.total_number_of_samples = total_number_of_samples
        return self

    def build(self) -> Segment:
        return Segment(
            name=self.name,
            business_rule=self.business_rule,
            raw_business_rule=self.raw_business_rule,
            parent_segment_business_rule=self.parent_business_rule,
            mask=self.mask,
            tags=self.tags,
            is_global=self.is_global,
            number_of_samples=self.number_of_samples,
            total_number_of_samples=self.total_number_of_samples,
        )


def find_segment_parent(asegment: Segment, segment_list: List[Segment]) -> Optional[Segment]:
    """The first segment of ``segment_list`` whose raw rule is ``asegment``'s parent rule, or None."""
    parent_rule = asegment.parent_segment_business_rule
    if parent_rule is None:
        return None
    for candidate in segment_list:
        if candidate.raw_business_rule == parent_rule:
            return candidate
    return None

"""The conversion of one grown segment tree into the results of a root-cause scan.

A root-cause step grows one tree per metric or measure and threshold side and hands its segment
summaries here: every summary becomes a `Segment` of the pipeline (a business rule the pipeline
already holds only adds its tag to the segment held), every summary the tree reports as past its
threshold also an `Issue` on that segment, and the step's `IssueAggregate` counts one test per
segment and one finding per issue. Segments are tagged with the metric's name, else the measure's.
"""
from typing import Callable, Dict, Optional, Tuple

from vaxo.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vaxo.pipeline import Pipeline
from vaxo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder

__all__ = ["update_segments"]


def update_segments(
    segment_masks: Dict[int, SegmentSummary],
    segment_business_rules: Dict[int, str],
    all_segments: SegmentSummaryDict,
    critical_segments: SegmentSummaryDict,
    pipeline: Pipeline,
    issue_name: str,
    athreshold_interval: Tuple[float, float],
    feature: Optional[str] = None,
    metric: Optional[Callable] = None,
    measure: Optional[Callable] = None,
    issue_aggregate: Optional[IssueAggregate] = None,
) -> None:
    """Add the segments of ``segment_masks`` (labels in order) to the pipeline, with an issue for each
    one whose business rule is critical, and count them on ``issue_aggregate``."""
    segment_builder = SegmentBuilder()
    issue_builder = IssueBuilder()
    if metric is not None:
        segment_tag = metric.__name__
    elif measure is not None:
        segment_tag = measure.__name__
    else:
        segment_tag = None
    for label in segment_masks:
        segment_business_rule = segment_business_rules[label]
        asegment_summary = all_segments[segment_business_rule]
        segment_builder.reset().add_name(label).add_business_rule(segment_business_rule)
        segment_builder.add_mask(asegment_summary.business_rule_or_mask)
        segment_builder.add_raw_business_rule(asegment_summary.raw_business_rule)
        segment_builder.add_parent_business_rule(asegment_summary.parent_business_rule)
        segment_builder.add_number_of_samples(asegment_summary.number_of_samples)
        segment_builder.add_total_number_of_samples(asegment_summary.total_number_of_samples)
        if segment_tag is not None:
            segment_builder.add_tag({segment_tag})
        new_label = pipeline.add_segment(segment_builder.build())
        if segment_business_rule not in critical_segments:
            if issue_aggregate is not None:
                issue_aggregate.add_issue_tested()
            continue
        issue_builder.reset().add_issue_name(issue_name).add_segment(new_label)
        issue_builder.add_threshold(athreshold_interval)
        if metric is not None:
            issue_builder.add_metric(metric, asegment_summary.score)
        if measure is not None:
            issue_builder.add_measure(measure, asegment_summary.score)
        if feature is not None:
            issue_builder.add_feature_name(feature)
        aissue = issue_builder.build()
        pipeline.add_issue(aissue)
        if issue_aggregate is not None:
            issue_aggregate.add_issue_found(aissue)

"""Checks of the scan result records, their builders and segment parentage."""
import dataclasses
import math

import numpy as np
import pandas as pd
import pytest

from vaxo.pipeline_output import (
    Issue,
    IssueAggregate,
    IssueBuilder,
    Segment,
    SegmentBuilder,
    find_segment_parent,
)

NAME_MSG = "The issue must have an non-empty name."
THRESHOLD_MSG = "The issue must have a threshold."
ORDER_MSG = "The lower threshold cannot be greater than the upper threshold."


def some_metric(*args):
    return 0.5


def some_measure(a, b):
    return 0.1


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("drift", None, THRESHOLD_MSG),
        ("drift", (), THRESHOLD_MSG),
        ("", None, NAME_MSG),  # the name is checked first
        (None, (0.0, 1.0), NAME_MSG),
        ("drift", (1.0, 0.5), ORDER_MSG),
    ],
)
def test_issue_validation_rejects(name, threshold, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Issue(name, "age", "all", threshold=threshold)


@pytest.mark.parametrize("threshold", [(0.5, 0.5), (math.nan, math.nan), (0.0, 1.0)])
def test_issue_validation_accepts(threshold):
    issue = Issue("drift", "age", "all", threshold=threshold)
    assert issue.threshold is threshold


def test_issue_defaults_and_frozen():
    issue = Issue(name="drift", feature="age", segment="all", threshold=(0.0, 1.0))
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert (issue.measure, issue.metric, issue.value, issue.record) == (None, None, None, None)
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "other"
    assert issue.name == "drift"


def test_issue_threshold_not_indexable_fails():
    with pytest.raises(TypeError):
        Issue("drift", "age", "all", threshold=0.5)


def _issue(name="skew", feature="age", segment="s1", metric=some_metric):
    return Issue(name, feature, segment, metric=metric, measure=some_measure, threshold=(0.0, 1.0))


def test_aggregate_ignores_issue_of_another_kind():
    aggregate = IssueAggregate(name="proxy")
    before = dataclasses.replace(aggregate, features=set(), segments=set())
    aggregate.add_issue_found(_issue(name="skew"))
    assert aggregate == before


def test_aggregate_counts_issues_and_tests():
    aggregate = IssueAggregate(name="skew", threshold=(0.1, 0.2))
    aggregate.add_issue_found(_issue())
    aggregate.add_issue_found(_issue())
    aggregate.add_issue_found(_issue(feature=None, segment=None, metric=None))
    for _ in range(3):
        aggregate.add_issue_tested()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (6, 3)
    assert aggregate.features == {"age"} and aggregate.segments == {"s1"}
    # The last issue counted decides metric and measure, even when it has none.
    assert aggregate.metric is None and aggregate.measure is some_measure
    assert aggregate.threshold == (0.1, 0.2)


def test_aggregates_have_own_sets_and_hash_by_name():
    first, second = IssueAggregate("skew"), IssueAggregate("skew")
    assert first.features is not second.features and first.segments is not second.segments
    first.add_issue_found(_issue())
    assert hash(first) == hash(second) == hash("skew")
    assert first != second
    assert len({first, second}) == 2


@pytest.mark.parametrize(
    "mask, is_global, samples, total, volume, share",
    [
        ([True, False, True, True], False, 99, 7, 3, 0.75),
        (np.array([True, False, True, True]), False, 0, 0, 3, 0.75),
        (pd.Series([True, False, False, False]), False, 0, 0, 1, 0.25),
        ([], False, 5, 10, 0, 0.0),
        ("age > 30", False, 30, 120, 30, 0.25),
        (None, False, 30, 120, 30, 0.25),
        ([True, False], True, 50, 0, 50, 1.0),
        ("age > 30", True, 50, 200, 50, 0.25),
    ],
)
def test_segment_volumes(mask, is_global, samples, total, volume, share):
    segment = Segment("s", "rule", mask, set(), is_global, samples, total)
    assert segment.volume == volume
    assert segment.volume_percent_total == pytest.approx(share)


@pytest.mark.parametrize("mask", ["age > 30", None])
@pytest.mark.parametrize("total", [0, np.int64(0)])
def test_segment_share_of_empty_total_is_nan(mask, total):
    segment = Segment("s", "rule", mask, set(), True, 50, total)
    assert math.isnan(segment.volume_percent_total)
    assert segment.volume == 50


def test_segment_volume_of_array_is_numpy_integer():
    segment = Segment("s", "rule", np.array([True, True, False]), set())
    assert isinstance(segment.volume, np.integer) and segment.volume == 2


@pytest.mark.parametrize("mask", [
    np.array([True, False, True, True]),
    np.array([True, False, True, True, False, True])[::2],  # a view of every other entry
    np.array([], dtype=bool),
    np.array([2, 0, 1]),  # numbers, summed as numbers
])
def test_counts_of_array_masks_are_numpys_sums(mask):
    expected = np.sum(mask)
    for count in (Segment("s", "rule", mask, set()).volume, SegmentBuilder().add_mask(mask).number_of_samples):
        assert type(count) is type(expected) and count == expected


def test_segment_mask_that_cannot_be_summed_fails():
    with pytest.raises(TypeError):
        Segment("s", "rule", ["a", "b"], set()).volume


def test_segments_frame_has_one_column_per_field():
    segments = [Segment("s1", "a > 1", [True], {"t"}), Segment("s2", "a <= 1", [False], set())]
    frame = pd.DataFrame(segments)
    assert list(frame.columns) == [
        "name",
        "business_rule",
        "mask",
        "tags",
        "is_global",
        "number_of_samples",
        "total_number_of_samples",
        "raw_business_rule",
        "parent_segment_business_rule",
    ]
    assert frame["name"].tolist() == ["s1", "s2"]


def test_segment_is_frozen_but_tags_stay_mutable():
    segment = Segment("s", "rule", [True], {"a"})
    with pytest.raises(dataclasses.FrozenInstanceError):
        segment.name = "t"
    segment.tags.add("b")
    assert segment.tags == {"a", "b"}
    with pytest.raises(TypeError):
        hash(segment)


def test_fresh_issue_builder_needs_a_name():
    builder = IssueBuilder()
    with pytest.raises(ValueError, match=NAME_MSG):
        builder.build()
    issue = builder.add_issue_name("drift").build()
    assert (issue.feature, issue.segment, issue.measure, issue.metric) == (None,) * 4
    assert issue.threshold == (0.0, 1.0)
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)


def test_issue_builder_threshold_bounds():
    builder = IssueBuilder().add_issue_name("drift")
    assert builder.add_upper_threshold(0.5).threshold == (0.0, 0.5)
    assert builder.add_lower_threshold(0.7).threshold == (0.7, 0.5)
    with pytest.raises(ValueError, match=ORDER_MSG):
        builder.build()
    assert builder.add_lower_threshold(0.5).build().threshold == (0.5, 0.5)

    bounds = [0.1, 0.9]
    assert builder.add_threshold(bounds).threshold is bounds
    assert builder.add_upper_threshold(0.8).threshold == (0.1, 0.8)

    builder.add_threshold(None)
    with pytest.raises(TypeError):
        builder.add_upper_threshold(0.3)
    assert builder.threshold is None


def test_issue_builder_chain_reset_and_from_issue():
    builder = IssueBuilder()
    assert builder.reset() is builder
    issue = (
        builder.add_issue_name("drift")
        .add_feature_name("age")
        .add_segment("s1")
        .add_metric(some_metric, 0.3)
        .add_measure(some_measure, 0.2)
        .add_threshold((0.1, 0.4))
        .add_value(12)
        .add_record("row-7")
        .build()
    )
    assert issue == Issue("drift", "age", "s1", some_measure, 0.2, some_metric, 0.3, (0.1, 0.4), 12, "row-7")
    # build() leaves the builder as it was.
    assert builder.build() == issue

    copy = IssueBuilder.from_issue(issue).build()
    assert copy == dataclasses.replace(issue, value=None, record=None)


def test_segment_builder_mask_and_counts():
    builder = SegmentBuilder()
    assert builder.add_mask([True, False, True]).number_of_samples == 2
    assert builder.add_number_of_samples(10).number_of_samples == 10
    assert builder.reset().add_number_of_samples(10).add_mask(np.array([True, False, True])).number_of_samples == 2
    builder.reset().add_mask(None)
    assert builder.mask is None and builder.number_of_samples == 0
    builder.add_mask([True])
    with pytest.raises(TypeError):
        builder.add_mask(["x", 1])
    assert builder.mask == [True] and builder.number_of_samples == 1


def test_segment_builder_builds_all_fields():
    segment = (
        SegmentBuilder()
        .add_name("s1")
        .add_business_rule("age > 3")
        .add_raw_business_rule("(age > 3)")
        .add_parent_business_rule("(all)")
        .add_mask([True, False])
        .add_tag({"accuracy"})
        .add_global_tag(True)
        .add_total_number_of_samples(2)
        .build()
    )
    assert segment == Segment("s1", "age > 3", [True, False], {"accuracy"}, True, 1, 2, "(age > 3)", "(all)")
    assert SegmentBuilder().build().raw_business_rule is None


def test_segment_builder_shares_tags_until_reset():
    builder = SegmentBuilder().add_name("s").add_tag({"a"})
    first = builder.build()
    second = builder.build()
    assert first.tags is second.tags
    builder.reset()
    assert first.tags == {"a"} and builder.tags == set() and builder.tags is not first.tags


def _with_rules(raw, parent=None):
    return Segment(str(raw), "rule", None, set(), raw_business_rule=raw, parent_segment_business_rule=parent)


@pytest.mark.parametrize(
    "parent_rule, raws, expected_index",
    [
        (None, [None, "a"], None),
        ("", ["x", "", ""], 1),
        ("a", ["b", "a", "a"], 1),
        ("a", ["b", "A", " a"], None),
    ],
)
def test_find_segment_parent(parent_rule, raws, expected_index):
    candidates = [_with_rules(raw) for raw in raws]
    found = find_segment_parent(_with_rules("child", parent_rule), candidates)
    if expected_index is None:
        assert found is None
    else:
        assert found is candidates[expected_index]

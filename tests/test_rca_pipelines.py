"""The root-cause metric and drift pipelines: their steps, the tree-segment conversion and the breakpoints.

The pipelines' findings are held against the written-out search of tests/reference/rca.py (reference
trees, frames and breakpoints made anew for every tree); the rest checks the constructors, the
refusals and the corrections: trees limited to `max_tree_depth`, unfitted models fitted, rules met
again reported by every tree, the issue cap reaching the drift pipelines, the tree and measure
keywords reaching the trees, and one coding of the frames for all trees of a run.
"""
import inspect
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from tests import rca_support
from tests.object_tree_support import pandas_dataset
from tests.reference import rca
from vaxo.algorithms import VaxoDriftDecisionTreeDataset, _shared_work, _split_engine
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.segment_types import SegmentSummary
from vaxo.datasets import DataBackend
from vaxo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vaxo.drift_measures import (
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
)
from vaxo.metrics import (
    accuracy,
    demographic_parity,
    equal_opportunity,
    individual_fairness,
    true_neg_rate,
    true_pos_rate,
)
from vaxo.model import Model
from vaxo.pipeline import Pipeline
from vaxo.pipeline_output import IssueAggregate
from vaxo.pipelines import (
    IdentifyAccuracyMetricIssuesRCA,
    IdentifyBiasMetricIssuesRCA,
    IdentifyConceptDriftIssuesRCA,
    IdentifyFeatureDriftIssuesRCA,
    IdentifyTargetDriftIssuesRCA,
)
from vaxo.pipelines import identify_rca_drift_pipeline as drift_rca
from vaxo.pipelines.identify_metric_issues_rca_pipeline import (
    AccuracyMetricsSegmentsStep,
    BiasMetricsSegmentsStep,
)
from vaxo.pipelines.identify_rca_concept_drift_pipeline import RCAConceptDriftSegmentsStep
from vaxo.pipelines.identify_rca_drift_pipeline import (
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
    calculate_breakpoints,
)
from vaxo.pipelines.pipeline_steps.utils import update_segments
from vaxo.store import Store

# --- the tree-segment conversion ---------------------------------------------------------------


def summaries(*rules, total=10):
    """Summaries keyed by rule, the root "all" first, each holding as many rows as its position + 1."""
    return {rule: SegmentSummary(None, 0.1 * (i + 1), i + 1, total, f"raw {rule}", f"parent {rule}")
            for i, rule in enumerate(rules)}


def convert(pipeline, rules, critical, **kwargs):
    all_segments = summaries(*rules)
    labels = dict(enumerate(rules))
    update_segments(segment_masks={label: all_segments[rule] for label, rule in labels.items()},
                    segment_business_rules=labels, all_segments=all_segments,
                    critical_segments={rule: None for rule in critical}, pipeline=pipeline,
                    issue_name="x_RCA_below_threshold", athreshold_interval=(0.2, 0.9), **kwargs)


def test_segments_issues_and_counts_of_one_tree():
    pipeline = Pipeline(steps=[])
    aggregate = IssueAggregate(name="x_RCA_below_threshold")
    convert(pipeline, ["all", "a", "b"], ["b", "not listed"], metric=accuracy, issue_aggregate=aggregate)
    assert [(s.name, s.business_rule, s.raw_business_rule, s.parent_segment_business_rule,
             s.number_of_samples, s.total_number_of_samples, s.tags, s.is_global) for s in pipeline.segments] == [
        (0, "all", "raw all", "parent all", 1, 10, {"accuracy"}, False),
        (1, "a", "raw a", "parent a", 2, 10, {"accuracy"}, False),
        (2, "b", "raw b", "parent b", 3, 10, {"accuracy"}, False),
    ]
    (issue,) = pipeline.issues
    assert (issue.name, issue.segment, issue.metric, issue.metric_value, issue.threshold) == (
        "x_RCA_below_threshold", 2, accuracy, pytest.approx(0.3), (0.2, 0.9))
    assert issue.measure is None and np.isnan(issue.measure_value) and issue.feature is None
    assert (aggregate.total_issues_tested, aggregate.issues_found, aggregate.segments) == (3, 1, {2})


@pytest.mark.parametrize(
    "arguments, tags, metric_value, measure_value",
    [
        ({"metric": accuracy}, {"accuracy"}, 0.2, None),
        ({"measure": psi, "feature": "age"}, {"psi"}, None, 0.2),
        ({"metric": accuracy, "measure": psi}, {"accuracy"}, 0.2, 0.2),
        ({}, set(), None, None),
    ],
)
def test_tags_and_values_follow_the_metric_else_the_measure(arguments, tags, metric_value, measure_value):
    pipeline = Pipeline(steps=[])
    convert(pipeline, ["all", "a"], ["a"], **arguments)
    assert [s.tags for s in pipeline.segments] == [tags, tags]
    (issue,) = pipeline.issues
    for value, expected in ((issue.metric_value, metric_value), (issue.measure_value, measure_value)):
        assert np.isnan(value) if expected is None else value == pytest.approx(expected)
    assert issue.feature == arguments.get("feature")


def test_a_rule_held_already_adds_its_tag_and_names_its_issues():
    pipeline = Pipeline(steps=[])
    convert(pipeline, ["all", "a"], [], metric=accuracy)
    convert(pipeline, ["all", "b", "a"], ["a"], metric=true_pos_rate)  # "a" comes under label 2 now
    assert [(s.name, s.business_rule, s.tags) for s in pipeline.segments] == [
        (0, "all", {"accuracy", "true_pos_rate"}), (1, "a", {"accuracy", "true_pos_rate"}),
        (1, "b", {"true_pos_rate"})]
    assert [issue.segment for issue in pipeline.issues] == [1]


def test_conversion_without_segments_or_aggregate():
    pipeline = Pipeline(steps=[])
    aggregate = IssueAggregate(name="x_RCA_below_threshold")
    convert(pipeline, [], [], metric=accuracy, issue_aggregate=aggregate)
    assert pipeline.segments == [] and aggregate.total_issues_tested == 0
    convert(pipeline, ["all", "a"], ["all"], metric=accuracy)
    assert len(pipeline.segments) == 2 and len(pipeline.issues) == 1


def test_a_reversed_interval_fails_at_the_first_critical_segment():
    pipeline = Pipeline(steps=[])
    all_segments = summaries("all", "a")
    with pytest.raises(ValueError, match="^The lower threshold cannot be greater than the upper threshold.$"):
        update_segments({0: all_segments["all"], 1: all_segments["a"]}, {0: "all", 1: "a"}, all_segments,
                        {"a": all_segments["a"]}, pipeline, "n", (0.7, 0.3), metric=accuracy)
    assert len(pipeline.segments) == 2 and pipeline.issues == []


# --- breakpoints ---------------------------------------------------------------------------


def column_datasets(base_values, comparison_values):
    def dataset(values):
        frame = pd.DataFrame({"v": np.asarray(values, dtype=float), "w": np.arange(len(values))})
        return pandas_dataset(frame, np.zeros(len(values), dtype=int), [], ["v", "w"])

    return dataset(base_values), dataset(comparison_values)


def test_breakpoints_follow_the_bin_rule_over_both_datasets():
    rng = np.random.default_rng(8)
    for _ in range(20):
        base = rng.normal(rng.uniform(-50, 50), rng.uniform(0.1, 20), rng.integers(5, 400))
        comparison = rng.exponential(rng.uniform(0.1, 20), rng.integers(5, 400))
        base[rng.random(len(base)) < 0.1] = np.nan
        edges = calculate_breakpoints(*column_datasets(base, comparison), name="v")
        expected = rca.breakpoints(base, comparison, len(base) + len(comparison))
        assert np.array_equal(edges, expected)


@pytest.mark.filterwarnings("ignore:invalid value encountered in subtract:RuntimeWarning")
def test_breakpoints_hand_worked():
    # sd 2.5 over 8 rows: bins of 3.49 * 2.5 / 2 = 4.3625 over the range 5, so 1.15 bins: two of 2.5.
    edges = calculate_breakpoints(*column_datasets([0, 0, 0, 0], [5, 5, 5, 5]), name="v")
    assert edges.tolist() == [0.0, 2.5, 5.0]
    base, comparison = column_datasets([3, 3], [3, 3])
    assert calculate_breakpoints(base, comparison, "v").tolist() == [3.0, 3.0]  # one bin, no failure
    with pytest.raises(ValueError, match="'v' cannot be binned"):
        calculate_breakpoints(*column_datasets([1, np.inf], [2, 3]), name="v")


# --- the pipelines against the reference search ----------------------------------------------


@pytest.mark.parametrize(
    "pipeline_class, metrics, diff, search",
    [
        (IdentifyAccuracyMetricIssuesRCA, [accuracy, true_pos_rate, true_neg_rate], False,
         {"threshold_lookup": {"accuracy": (0.8, 1.0)}}),
        (IdentifyAccuracyMetricIssuesRCA, [accuracy], False,
         {"ignore_lower_threshold": False, "ignore_upper_threshold": False, "find_most_granular": True,
          "threshold_lookup": {"accuracy": (0.75, 0.85)}}),
        (IdentifyBiasMetricIssuesRCA, [demographic_parity, equal_opportunity], True,
         {"ignore_lower_threshold": True, "ignore_upper_threshold": False, "find_most_granular": True,
          "threshold_lookup": {"demographic_parity": (0.0, 0.1)}, "split_on_features": ["age", "kind"]}),
        (IdentifyBiasMetricIssuesRCA, [demographic_parity], True,
         {"ignore_lower_threshold": False, "ignore_upper_threshold": False, "min_segment_size": 80,
          "threshold_lower": -0.1, "threshold_upper": 0.1}),
        # a metric of each row's nearest rows, computed anew in every candidate segment
        (IdentifyBiasMetricIssuesRCA, [individual_fairness], True,
         {"ignore_lower_threshold": True, "ignore_upper_threshold": False, "find_most_granular": True,
          "threshold_lookup": {"individual_fairness": (0.0, 0.02)}, "split_on_features": ["level", "kind"]}),
    ],
)
def test_metric_pipelines_equal_the_reference_search(pipeline_class, metrics, diff, search):
    dataset, model, encoder = rca_support.metric_dataset()
    pipeline = pipeline_class(dataset=dataset, model=model, bias_params=rca_support.BIAS,
                              metric_filter=[m.__name__ for m in metrics], encoders={"kind": encoder}, **search)
    pipeline.run()
    reference = rca_support.reference_metric(
        dataset, model, metrics, encoders={"kind": encoder}, use_metric_diff=diff,
        min_samples=search.get("min_segment_size"),
        interval=(search.get("threshold_lower", 0.5), search.get("threshold_upper", 1.0)),
        lookup=search.get("threshold_lookup"), ignore_lower=search.get("ignore_lower_threshold", False),
        ignore_upper=search.get("ignore_upper_threshold", True),
        find_most_granular=search.get("find_most_granular", False), split_on=search.get("split_on_features"))
    found = rca_support.pipeline_result(pipeline)
    assert found == reference
    assert len(found[1]) > 0  # the planted errors are found


@pytest.mark.parametrize(
    "measures, search",
    [
        ([psi, jensen_shannon], {"threshold_lower": 0.0, "threshold_upper": 0.05, "ignore_upper_threshold": False}),
        ([psi], {"threshold_lower": 0.0, "threshold_upper": 0.2, "ignore_lower_threshold": True,
                 "ignore_upper_threshold": False, "find_most_granular": True, "features": ["score", "kind"]}),
        # The p-value is searched below 0.05 whatever the interval and flags, unless the lookup names it.
        ([psi, kolmogorov_smirnov], {"threshold_lower": 0.0, "threshold_upper": 0.2, "ignore_lower_threshold": True,
                                     "ignore_upper_threshold": False, "features": ["score"]}),
        ([kolmogorov_smirnov], {"threshold_lower": 0.0, "threshold_upper": 0.2, "ignore_upper_threshold": False,
                                "threshold_lookup": {"kolmogorov_smirnov": (0.01, 0.9)}, "features": ["score"]}),
    ],
)
def test_feature_drift_pipeline_equals_the_reference_search(measures, search):
    base, comparison, base_dataset, comparison_dataset = rca_support.drift_datasets()
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=base_dataset, comparison_dataset=comparison_dataset,
                                             drift_measures=measures, **search)
    pipeline.run()
    features = search.get("features", list(base_dataset.feature_names))
    reference = rca_support.reference_drift(
        base, comparison, base_dataset, features, measures,
        interval=(search["threshold_lower"], search["threshold_upper"]), lookup=search.get("threshold_lookup"),
        ignore_lower=search.get("ignore_lower_threshold", False), ignore_upper=search["ignore_upper_threshold"],
        find_most_granular=search.get("find_most_granular", False))
    found = rca_support.pipeline_result(pipeline)
    assert found == reference
    assert any(issue[2] == "score" for issue in found[1])  # the planted drift is found


def test_target_drift_pipeline_equals_the_reference_search():
    base, comparison, base_dataset, comparison_dataset = rca_support.drift_datasets(target=True)
    pipeline = IdentifyTargetDriftIssuesRCA(
        base_dataset=base_dataset, comparison_dataset=comparison_dataset, drift_measures=[psi, jensen_shannon],
        threshold_lower=0.0, threshold_upper=0.1, ignore_upper_threshold=False)
    pipeline.run()
    reference = rca_support.reference_drift(base, comparison, base_dataset, ["y"], [psi, jensen_shannon],
                                            target="y", interval=(0.0, 0.1), ignore_upper=False)
    found = rca_support.pipeline_result(pipeline)
    assert found == reference
    segments, issues, aggregates = found
    # The planted segment is an issue of both measures: the second tree reports the rule that the first
    # listed, under its label. Every aggregate lists the target.
    (drifted,) = [s[0] for s in segments if s[1] == '`kind`  == "b"']
    assert [issue[3] > 0.1 for issue in issues if issue[1] == drifted] == [True, True]
    assert all(a[3] == ["y"] for a in aggregates)


@pytest.mark.parametrize(
    "measures, search",
    [
        ([kl_divergence, jensen_shannon_distance],
         {"threshold_lower": 0.0, "threshold_upper": 0.1, "ignore_upper_threshold": False}),
        ([earth_mover_distance],
         {"threshold_lower": 0.0, "threshold_upper": 0.05, "ignore_lower_threshold": True,
          "ignore_upper_threshold": False, "find_most_granular": True, "features": ["kind", "score"],
          "max_tree_depth": 2, "threshold_lookup": {"earth_mover_distance": (0.0, 0.1)}}),
    ],
)
# SciPy's Jensen-Shannon distance of two equal columns may round to the root of a tiny negative number.
@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
def test_concept_drift_pipeline_equals_the_reference_search(measures, search):
    base, comparison, base_dataset, comparison_dataset = rca_support.drift_datasets(target=True)
    pipeline = IdentifyConceptDriftIssuesRCA(base_dataset=base_dataset, comparison_dataset=comparison_dataset,
                                             drift_measures=measures, **search)
    pipeline.run()
    features = search.get("features", list(base_dataset.feature_names))
    reference = rca_support.reference_concept(
        base, comparison, base_dataset, features, measures,
        interval=(search["threshold_lower"], search["threshold_upper"]), lookup=search.get("threshold_lookup"),
        ignore_lower=search.get("ignore_lower_threshold", False), ignore_upper=search["ignore_upper_threshold"],
        find_most_granular=search.get("find_most_granular", False), max_tree_depth=search.get("max_tree_depth", 5))
    found = rca_support.pipeline_result(pipeline)
    assert found == reference
    assert len(found[1]) > 0


def test_concept_drift_pipeline_passes_keywords_on_and_skips_drift_breakpoints():
    base, comparison, _, _ = rca_support.drift_datasets(n=600, target=True)
    base_dataset, comparison_dataset = (
        pandas_dataset(frame.drop(columns="y").assign(age=7.0, score=frame["score"].where(frame.index >= 5)),
                       frame["y"], rca_support.CATEGORICAL, rca_support.CONTINUOUS, target_name="y")
        for frame in (base, comparison))  # a constant and a NaN-holding feature: drift bins are not needed
    pipeline = IdentifyConceptDriftIssuesRCA(
        base_dataset=base_dataset, comparison_dataset=comparison_dataset, drift_measures=[jensen_shannon_distance],
        threshold_lower=0.0, threshold_upper=0.0, ignore_lower_threshold=True, ignore_upper_threshold=False,
        issue_storage_limit=3, name="capped", max_tree_depth=2, find_most_granular=True, number_of_bins=4)
    pipeline.run()
    assert pipeline.issue_storage_limit == 3 and len(pipeline.issues) == 3 and pipeline.name == "capped"
    assert pipeline.get_aggregate_issues()[0].issues_found > 3
    depths = [s.raw_business_rule.count(" and ") + 1 for s in pipeline.segments if s.raw_business_rule]
    assert max(depths) == 2
    (step,) = pipeline.steps
    assert step.kwargs == {"number_of_bins": 4}
    with pytest.raises(ValueError, match="^A RCAConceptDriftSegmentsStep object needs a list of concept drift"):
        IdentifyConceptDriftIssuesRCA(base_dataset=base_dataset, comparison_dataset=comparison_dataset).run()


# --- construction ------------------------------------------------------------------------------


def small_bias_dataset(validation_rows):
    frame = pd.DataFrame({"a": np.arange(10 + validation_rows, dtype=float), "b": [0, 1] * 5 + [1] * validation_rows})
    return pandas_dataset(frame, frame["b"].to_numpy(), ["b"], ["a"], protected=np.zeros(len(frame), dtype=int),
                          shares=(10 / len(frame), validation_rows / len(frame)))


@pytest.mark.parametrize("pipeline_class", [IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA])
@pytest.mark.parametrize("validation_rows, size", [(1234, 25.0), (50, 1.0), (51, 2.0), (0, 0.0)])
def test_metric_pipelines_default_minimum_size(pipeline_class, validation_rows, size):
    pipeline = pipeline_class(dataset=small_bias_dataset(validation_rows))
    assert pipeline.min_segment_size == size and isinstance(pipeline.min_segment_size, np.floating)
    (step,) = pipeline.steps
    assert (step.group_threshold, step.threshold_interval, step.ignore_lower, step.ignore_upper,
            step.max_tree_depth) == (size, (0.5, 1.0), False, True, 5)
    assert pipeline.store.model is None and pipeline.store.dataset is step.dataset


@pytest.mark.parametrize(
    "pipeline_class, step_class, base_dataset, message",
    [
        (IdentifyAccuracyMetricIssuesRCA, AccuracyMetricsSegmentsStep, "dataset",
         "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."
         " Give it as the 'dataset' argument."),
        (IdentifyBiasMetricIssuesRCA, BiasMetricsSegmentsStep, "dataset",
         "A BiasMetricsSegmentsStep object needs a Dataset object to read data from."
         " Give it as the 'dataset' argument."),
        (IdentifyFeatureDriftIssuesRCA, RCAFeatureDriftSegmentsStep, "base_dataset",
         "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."
         " Give them as the 'base_dataset' and 'comparison_dataset' arguments."),
        (IdentifyTargetDriftIssuesRCA, RCATargetDriftSegmentsStep, "base_dataset",
         "A RCATargetDriftSegmentsStep object needs base and comparison dataset object to read data from."
         " Give them as the 'base_dataset' and 'comparison_dataset' arguments."),
        (IdentifyConceptDriftIssuesRCA, RCAConceptDriftSegmentsStep, "base_dataset",
         "A RCAConceptDriftSegmentsStep object needs base and comparison dataset object to read data from."
         " Give them as the 'base_dataset' and 'comparison_dataset' arguments."),
    ],
)
def test_pipelines_refuse_a_missing_dataset_and_both_sides_ignored(pipeline_class, step_class, base_dataset,
                                                                    message):
    for arguments in ({"min_segment_size": 10}, {}):
        with pytest.raises(ValueError) as refused:
            pipeline_class(**arguments)
        assert str(refused.value) == message
    store = Store()
    dataset = small_bias_dataset(20)
    datasets = {base_dataset: dataset, "comparison_dataset": dataset}
    with pytest.raises(ValueError, match="^Both thresholds cannot be ignored.$"):
        pipeline_class(store=store, ignore_lower_threshold=True, ignore_upper_threshold=True,
                       **{k: v for k, v in datasets.items() if k in inspect.signature(pipeline_class).parameters})
    assert store.get("dataset", None) is None


def test_pipelines_choose_their_store():
    dataset = small_bias_dataset(40)
    parent = Pipeline(steps=[])
    parent.store.shared = "parent item"
    with_parent = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, dataset=dataset, min_segment_size=0)
    assert with_parent.store.shared == "parent item" and with_parent.parent_id == parent.id
    assert with_parent.min_segment_size == 0 and with_parent.steps[0].group_threshold == 0
    given = Store()
    chosen = IdentifyFeatureDriftIssuesRCA(pipeline=parent, store=given, base_dataset=dataset,
                                           comparison_dataset=dataset)
    assert chosen.store is given and chosen.parent_id == parent.id
    rows_1001 = small_bias_dataset(991)  # 2 % of all 1,001 rows, rounded up
    assert IdentifyTargetDriftIssuesRCA(base_dataset=rows_1001, comparison_dataset=dataset).min_segment_size == 21.0
    assert chosen.name.startswith("IdentifyFeatureDriftPipeline")
    concept = IdentifyConceptDriftIssuesRCA(base_dataset=rows_1001, comparison_dataset=dataset, features=[])
    assert concept.name.startswith("IdentifyConceptDriftPipeline") and concept.min_segment_size == 21.0
    concept.run()  # no feature to search: nothing is reported
    assert (concept.get_segments(), concept.get_issues_output(), concept.get_aggregate_issues()) == ([], [], [])


@pytest.mark.parametrize("pipeline_class", [IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA])
def test_drift_pipelines_take_the_issue_cap_and_pass_tree_keywords_on(pipeline_class):
    base, comparison, base_dataset, comparison_dataset = rca_support.drift_datasets(n=600, target=True)
    calls = []

    def measure(expected, new, **kwargs):
        calls.append(kwargs)
        return psi(expected, new, **kwargs)

    measure.__name__ = "psi"
    pipeline = pipeline_class(base_dataset=base_dataset, comparison_dataset=comparison_dataset,
                              drift_measures=[measure], threshold_lower=0.0, threshold_upper=0.0,
                              ignore_lower_threshold=True, ignore_upper_threshold=False, issue_storage_limit=3,
                              name="capped", number_of_bins=20, max_tree_depth=2, find_most_granular=True)
    pipeline.run()
    assert pipeline.issue_storage_limit == 3 and len(pipeline.issues) == 3 and pipeline.name == "capped"
    assert pipeline.get_aggregate_issues()[0].issues_found > 3
    assert calls and all(call["number_of_bins"] == 20 and call["max_tree_depth"] == 2 for call in calls)
    assert "issue_storage_limit" not in calls[0] and "name" not in calls[0]
    depths = [s.raw_business_rule.count(" and ") + 1 for s in pipeline.segments if s.raw_business_rule]
    assert max(depths) == 2


def test_max_tree_depth_bounds_the_metric_trees():
    dataset, model, _ = rca_support.metric_dataset()
    for depth in (1, 3):
        step = AccuracyMetricsSegmentsStep(model=model, dataset=dataset, min_segment_size=10, max_tree_depth=depth,
                                           threshold_lower=0.99, metric_filter=["accuracy"])
        pipeline = Pipeline(steps=[step])
        pipeline.run()
        assert max(s.raw_business_rule.count(" and ") + 1 for s in pipeline.segments[1:]) == depth


@pytest.mark.filterwarnings("ignore:X does not have valid feature names:UserWarning")
def test_an_unfitted_model_is_fitted_on_the_training_rows(caplog):
    dataset, fitted, _ = rca_support.metric_dataset()
    unfitted = Model(model_architecture=DecisionTreeClassifier(max_depth=3, random_state=0))
    caplog.set_level(logging.INFO)
    pipeline = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, model=unfitted, metric_filter=["accuracy"])
    assert len(pipeline.steps) == 2
    pipeline.run()
    assert "Fitting model" in caplog.messages and unfitted.isfitted
    reference = IdentifyAccuracyMetricIssuesRCA(dataset=dataset, model=fitted, metric_filter=["accuracy"])
    assert len(reference.steps) == 1
    reference.run()
    assert rca_support.pipeline_result(pipeline) == rca_support.pipeline_result(reference)
    frame = pd.DataFrame({"a": np.arange(30.0), "b": [0, 1, 2] * 10})
    validation_only = pandas_dataset(frame, frame["b"] % 2, ["b"], ["a"], protected=frame["b"] % 2,
                                     shares=(0.0, 1.0))
    with pytest.raises(ValueError, match="no training rows to fit it on"):
        IdentifyBiasMetricIssuesRCA(dataset=validation_only, model=unfitted.__class__(
            model_architecture=DecisionTreeClassifier()))


# --- work shared by the trees of a run ---------------------------------------------------------


def test_trees_of_a_run_share_the_coding_of_their_frames():
    base, comparison, _, _ = rca_support.drift_datasets(n=300)
    settings = {"categorical": rca_support.CATEGORICAL, "continuous": rca_support.CONTINUOUS, "breakpoints": None,
                "is_categorical": True}

    def grown(score_feature, measure):
        tree = VaxoDriftDecisionTree(base, comparison, score_feature, measure=measure, **settings)
        tree.build_decision_tree()
        return tree

    def age_column(tree):  # the engine's coding of the split column "age"
        return _split_engine._coded_columns(tree)[0][0][1]

    with _shared_work.shared_tree_work():
        first, second = grown("level", psi), grown("kind", jensen_shannon)
        assert first.x is second.x and first.y is second.y
        assert age_column(first) is age_column(second)
    alone = grown("kind", jensen_shannon)
    assert alone.x is not first.x and age_column(alone) is not age_column(first)
    assert [(n.segment_name, n.score) for n in alone.nodes] == [(n.segment_name, n.score) for n in second.nodes]


def test_breakpoints_are_made_once_per_column(monkeypatch):
    made = []

    def counted(**kwargs):
        made.append(kwargs["name"])
        return calculate_breakpoints(**kwargs)

    monkeypatch.setattr(drift_rca, "calculate_breakpoints", counted)
    _, _, base_dataset, comparison_dataset = rca_support.drift_datasets(n=400)
    IdentifyFeatureDriftIssuesRCA(base_dataset=base_dataset, comparison_dataset=comparison_dataset,
                                  drift_measures=[psi, jensen_shannon], ignore_upper_threshold=False).run()
    assert made == ["age", "score"]


class OtherBackendDataset(SimplePandasDataset):
    """A pandas dataset that names another back-end, so that the scans take the trees over dataset objects."""

    @property
    def data_backend(self):
        return DataBackend.SPARK


def test_other_backends_search_with_the_dataset_trees():
    base, comparison, _, _ = rca_support.drift_datasets(n=300)
    datasets = [OtherBackendDataset(feature_names=list(frame.columns), categorical_features=rca_support.CATEGORICAL,
                                    continuous_features=rca_support.CONTINUOUS, x_train=frame,
                                    y_train=pd.Series(np.zeros(len(frame), dtype=int), name="target"))
                for frame in (base, comparison)]
    pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=datasets[0], comparison_dataset=datasets[1],
                                             drift_measures=[psi], features=["score"], min_segment_size=60,
                                             threshold_lower=0.0, threshold_upper=0.1, find_most_granular=True,
                                             ignore_lower_threshold=True, ignore_upper_threshold=False)
    pipeline.run()
    segments = pipeline.get_segments()
    assert segments[0].business_rule == "all" and all(s.mask is None for s in segments)
    tree = VaxoDriftDecisionTreeDataset(
        base_dataset=datasets[0], comparison_dataset=datasets[1], score_feature="score", measure=psi, threshold=0.1,
        min_samples=60, maximize=True, find_most_granular=True, max_depth=5, is_categorical=False,
        breakpoints=calculate_breakpoints(datasets[0], datasets[1], "score"))
    tree.build_decision_tree()
    assert [s.business_rule for s in segments] == list(tree.get_all_segments(include_segments_below_min=True))
    assert len(segments) > 1 and pipeline.get_aggregate_issues()[0].total_issues_tested == len(segments)


def tables_frame(n, seed, drift):
    """Columns whose counts the drift search keeps in node tables (few distinct values, texts,
    missing values) beside one it tallies from the rows (many distinct values)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": np.round(rng.normal(40, 12, n)),
        "dose": np.where(rng.random(n) < 0.05, np.nan, np.round(rng.exponential(2, n), 1)),
        "level": rng.integers(0, 6, n),
        "kind": np.array(["a", "b", "c", "d", "é"], dtype=object)[rng.integers(0, 5, n)],
        "score": rng.normal(0, 1, n),
    })
    if drift:
        shifted = ((frame["kind"] == "b") & (frame["level"] > 2)).to_numpy()
        frame.loc[shifted, "score"] += 1.5
        frame.loc[frame["age"] > 55, "dose"] *= 2
    return frame


@pytest.mark.parametrize("seed", range(3))
def test_drift_pipeline_finds_the_same_with_and_without_node_tables(monkeypatch, seed):
    # The larger child of a split takes its parent's counts less its sibling's rows, and the
    # trees of a scored column share its root's counts; the search without them, every node
    # tallied from its rows, finds the same segments and issues to the bit.
    n = 12_000
    base, comparison = tables_frame(n, seed, False), tables_frame(n, seed + 10, True)
    datasets = [pandas_dataset(frame, np.zeros(n, int), ["level", "kind"], ["age", "dose", "score"])
                for frame in (base, comparison)]
    made = []
    new_tables = _split_engine.SplitSearch.new_tables

    def counted(self, rows_x, rows_y):
        tables = new_tables(self, rows_x, rows_y)
        made.append(tables is not None)
        return tables

    monkeypatch.setattr(_split_engine.SplitSearch, "new_tables", counted)
    found = {}
    for keep in (True, False):
        monkeypatch.setattr(_split_engine.SplitSearch, "keep_tables", keep)
        pipeline = IdentifyFeatureDriftIssuesRCA(
            base_dataset=datasets[0], comparison_dataset=datasets[1], drift_measures=[psi, jensen_shannon],
            threshold_lower=0.0, threshold_upper=0.02, ignore_upper_threshold=False, min_segment_size=150)
        pipeline.run()
        found[keep] = rca_support.pipeline_result(pipeline)
    assert any(made), "the searches must keep node tables"
    assert found[True] == found[False]
    assert len(found[True][0]) > 20

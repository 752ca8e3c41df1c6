"""Checks of the leakage pipelines: their default steps and stores, their run as a phase of a debias
pipeline on a baseline (the parent's dataset, bias parameters and model), the segments they add and
the accessors; the automatic one on tree segments that stand-in trees return."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import vaxo.pipelines
import vaxo.pipelines.pipeline_steps
from vaxo._validation import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.datasets import BiasDatasetBuilder
from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from vaxo.model import Model
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipelines import (
    DataPipeline,
    DebiasPipeline,
    IdentifyDemographicLeakagePipeline,
    IdentifyFeatureLeakPipelineAuto,
    IdentifyLeakagePipeline,
    IdentifyTargetLeakagePipeline,
)
from vaxo.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from vaxo.pipelines.steps import DemographicLeakageStep, GetGroupLabelStep, GetTreeSegmentLabelStep, TargetLeakageStep
from vaxo.store import Store

PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
CUSTOM = [IdentifyTargetLeakagePipeline, IdentifyDemographicLeakagePipeline]


def leaky_dataset(rows=600, seed=5):
    """"x1" leaks the income, "x2" stands in for gender; "level" has three categories."""
    rng = np.random.default_rng(seed)
    gender = rng.integers(0, 2, rows)
    income = rng.integers(0, 2, rows)
    frame = pd.DataFrame({"x1": income + rng.normal(scale=0.1, size=rows),
                          "x2": gender + rng.normal(scale=0.1, size=rows),
                          "level": rng.integers(0, 3, rows), "gender": gender, "income": income})
    return BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, cat_col=["level", "income"],
                                      cont_col=["x1", "x2"], train_valid_test_splits=(0.8, 0.2, 0.0),
                                      register_creation=False)


def baseline(dataset):
    model = Model(model_architecture=LogisticRegression())
    pipeline = DataPipeline(dataset=dataset, model=model, bias_params=PARAMS)
    pipeline.run()
    return pipeline


def run_in_debias(leakage, dataset):
    debias = DebiasPipeline(baseline(dataset), steps=[leakage])
    debias.run()
    return debias


# ------------------------------------------------------------------ construction


def test_pipelines_of_the_package_and_of_the_step_package():
    names = vaxo.pipelines.__all__
    assert names == sorted(names, key=str.lower)
    for name in ("IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline", "IdentifyDemographicLeakagePipeline",
                 "IdentifyFeatureLeakPipelineAuto", "TargetLeakageStep", "DemographicLeakageStep"):
        assert name in names and getattr(vaxo.pipelines, name) is not None
    auto = vaxo.pipelines.identify_pipeline_auto.IdentifyFeatureLeakPipelineAuto
    assert vaxo.pipelines.IdentifyFeatureLeakPipelineAuto is auto
    assert vaxo.pipelines.pipeline_steps.__all__ == ["TargetCustomMetricLeakageStep",
                                                     "DemographicCustomMetricLeakageStep"]
    assert "TargetCustomMetricLeakageStep" not in names


def test_default_construction():
    plain = IdentifyLeakagePipeline()
    group, target, demographic = plain.steps
    assert (type(group), type(target), type(demographic)) == (GetGroupLabelStep, TargetLeakageStep,
                                                              DemographicLeakageStep)
    assert group.group_def == ["cluster_level", "feature_level"] and group.nr_groups is None
    assert plain.issue_metric is np.corrcoef is target.issue_metric is demographic.issue_metric
    assert (plain.random_seed, plain.issue_threshold, plain.group_threshold) == (4, 0.9, 1000)
    assert (demographic.issue_threshold, demographic.group_threshold) == (0.9, 1000)
    assert plain.TYPE == "identify-feature-leak" and plain.store.tags == ["IdentifyDataLeakage"]
    assert plain.store.computed_metrics == {} == plain.store.protected_metrics == plain.store.diff_metrics
    for pipeline_class, step_class in zip(CUSTOM, [TargetCustomMetricLeakageStep, DemographicCustomMetricLeakageStep]):
        custom = pipeline_class()
        assert custom.steps == [custom.label_step, custom.leakage_step] and type(custom.leakage_step) is step_class
        step = custom.leakage_step
        assert (step.cont_cont_measure, step.cat_cat_measure, step.cat_cont_measure, step.binary_cont_measure) == (
            pearsons, cramersv, rankbiserial, pointbiserial)
        assert (step.issue_threshold, step.group_threshold, custom.random_seed) == (0.9, 1000, 4)
        assert custom.TYPE == "identify-feature-leak" and custom.store.tags == ["IdentifyDataLeakage"]
    auto = IdentifyFeatureLeakPipelineAuto()
    tree, target, demographic = auto.steps
    assert type(tree) is GetTreeSegmentLabelStep and (tree.proxy_threshold, tree.skew_threshold,
                                                      tree.correlation_threshold, tree.group_threshold,
                                                      tree.max_tree_depth) == (0.6, 0.2, 0.2, 1000, 5)
    assert tree.continuous_continuous_measure is pearsons and auto.random_seed == 4
    assert (target.issue_metric, target.issue_threshold, demographic.group_threshold) == (np.corrcoef, 0.9, 1000)
    assert auto.TYPE == "identify-feature-leak-auto" and auto.store.tags == ["IdentifyDataLeakageAuto"]


def test_arguments_reach_the_steps():
    plain = IdentifyLeakagePipeline(nr_groups=3, group_def=["unsupervised"], issue_metric=spearmans,
                                    issue_threshold=0.4, group_threshold=7, issue_storage_limit=5)
    assert plain.steps[0].group_def == ["unsupervised"] and plain.steps[0].nr_groups == 3
    assert all((step.issue_metric, step.issue_threshold, step.group_threshold) == (spearmans, 0.4, 7)
               for step in plain.steps[1:])
    assert plain.issue_storage_limit == 5
    target = IdentifyTargetLeakagePipeline(leak_threshold=0.5, cat_cat_measure=spearmans, group_threshold=3)
    assert (target.issue_threshold, target.leakage_step.issue_threshold) == (0.5, 0.5)
    assert target.leakage_step.cat_cat_measure is spearmans and target.leakage_step.group_threshold == 3
    demographic = IdentifyDemographicLeakagePipeline(issue_threshold=0.6)
    assert demographic.leakage_step.issue_threshold == 0.6
    with pytest.raises(TypeError):
        IdentifyTargetLeakagePipeline(issue_threshold=0.5)
    with pytest.raises(TypeError):
        IdentifyDemographicLeakagePipeline(leak_threshold=0.5)
    assert IdentifyFeatureLeakPipelineAuto(issue_metric=spearmans).steps[2].issue_metric is spearmans


def test_given_steps_and_stores():
    step = TargetLeakageStep()
    store = Store()
    store.computed_metrics = {"kept": 1}
    for pipeline_class in (IdentifyLeakagePipeline, *CUSTOM, IdentifyFeatureLeakPipelineAuto):
        given = pipeline_class(steps=[step], store=store)
        assert given.steps == [step] and given.store is store and store.computed_metrics == {"kept": 1}
        assert len(pipeline_class(steps=[]).steps) >= 2
    assert not hasattr(IdentifyTargetLeakagePipeline(steps=[step]), "leakage_step")
    parent = Pipeline("parent", [step], store=Store())
    parent.store.computed_metrics = {"parent": 1}
    child = IdentifyLeakagePipeline(pipeline=parent)
    assert child.parent is parent and child.store.computed_metrics == {"parent": 1}
    assert "computed_metrics" not in child.store._db  # read from the parent's store, not made again


# ------------------------------------------------------------------ runs


def test_plain_pipeline_runs_as_a_phase_of_a_debias_pipeline(caplog):
    dataset = leaky_dataset()
    leakage = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"], issue_threshold=0.8,
                                      group_threshold=100)
    with caplog.at_level(logging.INFO):
        debias = run_in_debias(leakage, dataset)
    assert "Using parent model" in caplog.text and leakage.model is debias.model
    assert leakage.store is debias.store and leakage.state == PipelineState.COMPLETE
    target_rows, demographic_rows = leakage.get_issues_all()
    features = list(dataset.feature_names)
    assert [row[1] for row in target_rows] == features == [row[1] for row in demographic_rows]
    assert [(issue.name, issue.feature) for issue in leakage.get_issues_output()] == [
        ("target_leakage_issue", "x1"), ("demographic_leakage_issue", "x2")]
    assert leakage.get_issues() == [row for row in target_rows + demographic_rows if row[3] != "no_issue"]
    (segment,) = leakage.get_segments()
    assert (segment.name, segment.tags, segment.business_rule) == (0, {"corrcoef"}, "kmeans segment 0")
    assert segment.mask.all() and len(segment.mask) == dataset.number_of_training_samples
    assert [a.name for a in leakage.get_aggregate_issues()] == ["target_leakage_issue", "demographic_leakage_issue"]
    assert leakage.get_dataset() is dataset and leakage.get_debias_params_all() is PARAMS
    assert leakage.get_debias_params_by_key("protected") == "gender"
    assert leakage.get_debias_params_by_key("unknown") is None
    assert "IdentifyDataLeakage" not in debias.store.tags  # left behind in the constructor's store
    assert debias.store.tags[-2:] == ["Identify Data Leakage - Target leakage",
                                      "Identify Data Leakage - Demographic leakage"]
    with pytest.raises(AttributeError, match="profiler_dataframe_top5"):
        leakage.get_profile()


@pytest.mark.parametrize("pipeline_class, feature, measure", [
    (IdentifyTargetLeakagePipeline, "x1", "pointbiserial"),
    (IdentifyDemographicLeakagePipeline, "x2", "pointbiserial"),
])
def test_custom_pipelines_run_alone_on_their_dataset(pipeline_class, feature, measure):
    dataset = leaky_dataset()
    threshold = "leak_threshold" if pipeline_class is IdentifyTargetLeakagePipeline else "issue_threshold"
    leakage = pipeline_class(nr_groups=1, group_def=["unsupervised", "feature_level"], group_threshold=100,
                             **{threshold: 0.8})
    leakage.store.dataset = dataset
    leakage.run()
    issues = leakage.get_issues_output()
    assert {issue.feature for issue in issues} == {feature}
    # One segment of all rows and one per level; every segment carries the measure of the last feature.
    segments = leakage.get_segments()
    assert [segment.name for segment in segments] == [0, 1, 2, 3]
    assert {frozenset(segment.tags) for segment in segments} == {frozenset({"cramersv"})}
    assert leakage.leakage_step.issue_measure_used is cramersv
    assert [a.measure.__name__ for a in leakage.get_aggregate_issues()] == [measure, "cramersv"]
    rows = leakage.get_issues_all()
    assert len(rows) == 4 * 3 and leakage.get_issues() == [row for row in rows if row.issue_name != "no_issue"]


GROUPINGS = ["unsupervised", "feature_level"]


@pytest.mark.parametrize("pipeline_class", [vaxo.pipelines.IdentifyBiasSources, IdentifyLeakagePipeline,
                                            IdentifyTargetLeakagePipeline, IdentifyDemographicLeakagePipeline])
@pytest.mark.parametrize("form", [pd.Index, pd.Series, np.array, tuple, iter])
def test_group_def_of_any_list_like_reaches_the_group_step_as_a_list(pipeline_class, form):
    pipeline = pipeline_class(group_def=form(GROUPINGS))
    (step,) = [step for step in pipeline.steps if isinstance(step, GetGroupLabelStep)]
    assert step.group_def == GROUPINGS and type(step.group_def) is list


def test_group_def_as_a_series_forms_the_segments_of_its_values():
    # A Series's own 'in' reads its index (0, 1), which names no grouping: its values must be read.
    found = []
    for group_def in (GROUPINGS, pd.Series(GROUPINGS, index=["a", "b"])):
        leakage = IdentifyTargetLeakagePipeline(nr_groups=1, group_def=group_def, group_threshold=100)
        leakage.store.dataset = leaky_dataset()
        leakage.run()
        found.append([(segment.name, segment.business_rule) for segment in leakage.get_segments()])
    assert len(found[0]) == 4 and found[1] == found[0]


def test_demographic_pipeline_refuses_a_dataset_without_protected_attribute():
    leakage = IdentifyDemographicLeakagePipeline(nr_groups=1, group_def=["unsupervised"])
    from vaxo.datasets import SimpleDatasetBuilder

    leakage.store.dataset = SimpleDatasetBuilder.dataset(
        pd.DataFrame({"x": np.arange(20.0), "y": np.arange(20) % 2}), label="y", register_creation=False)
    with pytest.raises(ValueError, match='Unable to run "DemographicLeakageStep"'):
        leakage.run()
    assert leakage.state == PipelineState.FAILED and leakage.get_segments() == []


def test_runs_without_their_items_fail_with_the_item_named():
    with pytest.raises(AttributeError, match="dataset"):
        IdentifyLeakagePipeline().run()
    dataset = leaky_dataset(rows=100)
    leakage = IdentifyTargetLeakagePipeline(group_def=["cluster_level"])  # forms no segment
    leakage.store.dataset = dataset
    with pytest.raises(AttributeError, match="segment_masks"):
        leakage.run()
    empty = IdentifyTargetLeakagePipeline(steps=[TargetCustomMetricLeakageStep()])
    empty.store.dataset = dataset
    empty.store.segment_masks = {}
    empty.run()
    assert empty.get_segments() == [] and empty.state == PipelineState.COMPLETE
    unruled = IdentifyLeakagePipeline(steps=[TargetLeakageStep()])
    unruled.store.dataset = dataset
    unruled.store.segment_masks = {"a": np.ones(dataset.number_of_training_samples, bool)}
    unruled.store.segment_business_rules = {}
    with pytest.raises(KeyError), pytest.warns(InputWarning, match="no leakage can be reported"):
        unruled.run()
    assert unruled.state == PipelineState.COMPLETE


def test_given_steps_tag_segments_with_their_leakage_steps_measure():
    dataset = leaky_dataset(rows=100)
    masks = {"all": np.ones(dataset.number_of_training_samples, bool)}
    step = TargetCustomMetricLeakageStep(cat_cat_measure=spearmans, group_threshold=10)
    leakage = IdentifyTargetLeakagePipeline(steps=[step])
    leakage.store.dataset = dataset
    leakage.store.segment_masks = masks
    leakage.store.segment_business_rules = {"all": "all"}
    leakage.run()
    (segment,) = leakage.get_segments()
    assert segment.tags == {"spearmans"}


def _stand_in_trees(monkeypatch, segments):
    """Issue trees that return ``segments`` (rule -> mask) for every feature."""
    class Tree:
        def __init__(self, x, y, min_samples, max_depth=None, **config):
            self.score_measure = config.get("cont_cont_measure", pearsons)

        def get_segments(self):
            return segments

    for name in ("ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"):
        monkeypatch.setattr(vaxo.pipelines.steps, name, Tree)


def test_automatic_pipeline_tests_the_tree_segments(monkeypatch):
    dataset = leaky_dataset()
    rows = dataset.number_of_training_samples
    masks = {"`level` == 1": dataset.features_training["level"].to_numpy() == 1, "all": np.ones(rows, bool)}
    _stand_in_trees(monkeypatch, masks)
    auto = IdentifyFeatureLeakPipelineAuto()
    with pytest.warns(InputWarning) as given:
        debias = run_in_debias(auto, dataset)
    # Its threshold is fixed: the user is told that no segment is large enough, once for both steps.
    assert [str(record.message) for record in given] == [
        "All 2 segments hold fewer rows than the group threshold of 1,000 rows that a segment needs for its "
        "leakage tests (the largest holds 480): no leakage can be reported for them. scan_target_leakage and "
        "scan_demographic_leakage take that size as minimum_segment_size (2 % of the training rows by default), "
        "the leakage pipelines and steps as group_threshold."]
    target_rows, demographic_rows = auto.get_issues_all()
    assert [row[0] for row in target_rows[::3]] == [0, 1] and len(demographic_rows) == 6
    assert debias.store.segment_business_rules == {0: "`level` == 1", 1: "all"}
    # The level segment holds fewer than 1,000 rows: its leaks are rows, not issues.
    issues = auto.get_issues()
    assert [(row[0], row[1], row[3]) for row in issues] == [
        (0, "x1", "target_leakage_issue"), (1, "x1", "target_leakage_issue"),
        (0, "x2", "demographic_leakage_issue"), (1, "x2", "demographic_leakage_issue")]
    assert auto.get_segments() == [] and auto.get_issues_output() == []
    assert auto.model is None  # no model taken over
    assert "IdentifyDataLeakageAuto" not in debias.store.tags
    assert "IdentifyBiasSources - group by tree segmentation" in debias.store.tags


def test_automatic_pipeline_reports_the_leaks_of_a_tree_segment_large_enough(monkeypatch):
    dataset = leaky_dataset(rows=1300)
    rows = dataset.number_of_training_samples
    _stand_in_trees(monkeypatch, {"`level` == 1": dataset.features_training["level"].to_numpy() == 1,
                                  "all": np.ones(rows, bool)})
    auto = IdentifyFeatureLeakPipelineAuto()
    run_in_debias(auto, dataset)  # no warning: the segment of all training rows holds 1,000 or more
    assert rows >= 1000
    assert [(issue.segment, issue.feature) for issue in auto.issues] == [(1, "x1"), (1, "x2")]

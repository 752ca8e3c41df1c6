"""Checks of the pipeline run loop, its results, tags, deletion, registry and pickling."""
import gc
import logging
import pickle
import re
from datetime import datetime, timedelta, timezone

import pandas as pd
import pytest

import vaxo.pipeline as pipeline_module
from vaxo.pipeline import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, Pipeline, PipelineState, Segment, Step
from vaxo.pipeline_output import Issue as OutputIssue
from vaxo.store import Store


class NoopStep(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


class FailingStep(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(_issue("before-failure"))
        pipeline.store.written = True
        raise RuntimeError("step failed")


class ReportingStep(Step):
    """Reports one issue, one data issue, one aggregate and one segment."""

    def execute(self, log, pipeline, **kwargs):
        pipeline.add_issue(_issue("found"))
        pipeline.add_dataissue("data issue")
        pipeline.add_aggregate_issue(IssueAggregate("found"))
        pipeline.add_segment(_segment("s", "a > 1"))


def _issue(name="issue"):
    return Issue(name, "feature", "segment", threshold=(0.0, 1.0))


def _segment(name, rule, tags=()):
    return Segment(name, rule, None, set(tags))


@pytest.fixture
def pipeline_log(caplog):
    caplog.set_level(logging.INFO, logger="vaxo.pipeline")
    return caplog


def _messages(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == f"vaxo.pipeline.{name}"]


def test_unnamed_pipeline_defaults():
    pipeline = Pipeline()
    assert re.fullmatch(r"BasePipeline\d{4,}", pipeline.name)
    assert pipeline.steps is None and isinstance(pipeline.store, Store)
    assert pipeline.state == PipelineState.IDLE and not pipeline.deleted
    assert pipeline.parent_id is None and pipeline.start_date is None and pipeline.model is None
    assert pipeline.issues == [] and pipeline.dataissues == []
    assert pipeline.aggregate_issues == [] and pipeline.segments == []
    assert pipeline.issue_storage_limit == DEFAULT_ISSUE_LIMIT == 10000
    assert pipeline.record_to_db is True and pipeline.child_pipelines == []
    assert pipeline.log.name == f"vaxo.pipeline.{pipeline.name}"
    assert repr(pipeline) == f"<{pipeline.name} ({pipeline.id})>"
    # The store answers to the pipeline's lower-cased name with itself.
    assert getattr(pipeline.store, pipeline.name.lower()) is pipeline.store


def test_records_are_published_by_the_pipeline_module():
    assert Issue is OutputIssue


@pytest.mark.parametrize(
    "kind, prefix",
    [("base", "BasePipeline"), ("identify-feature-drift", "IdentifyFeatureDriftPipeline"), ("EDA", "EdaPipeline")],
)
def test_default_names_follow_the_kind_and_never_repeat(kind, prefix):
    Kind = type("Kind", (Pipeline,), {"TYPE": kind})
    pipelines = [Kind(), Kind(""), Kind(None)]
    names = [p.name for p in pipelines]
    assert all(re.fullmatch(rf"{prefix}\d{{4,}}", name) for name in names)
    assert len(set(names)) == 3
    assert len({p.id for p in pipelines}) == 3


def test_store_choice():
    given, inherited = Store(), Store()
    inherited.item = "parent"
    assert Pipeline("a", store=given, inherit_store=inherited).store is given
    child = Pipeline("b", inherit_store=inherited)
    assert child.store is not inherited and child.store.item == "parent"
    child.store.own = 1
    assert not hasattr(inherited, "own")


def test_store_and_model_set_by_a_derived_class_stay():
    preset_store, preset_model = Store(), object()

    class Derived(Pipeline):
        def __init__(self, **kwargs):
            self.store = preset_store
            self.model = preset_model
            super().__init__(**kwargs)

    derived = Derived(name="Derived-One")
    assert derived.store is preset_store and derived.model is preset_model
    assert preset_store.get("derived-one", None) is preset_store
    assert Derived(store=Store()).store is not preset_store


def test_parent_pipeline_argument_and_registry():
    parent = Pipeline("parent", [NoopStep()])
    child = Pipeline("child", parent_pipeline=parent)
    assert child.parent_id == parent.id and child.parent is parent
    assert pipeline_module._pipelines_by_id[parent.id] is parent
    del parent
    gc.collect()
    # The registry holds its pipelines weakly.
    assert child.parent is None


def test_parent_is_never_the_pipeline_itself():
    pipeline = Pipeline("self")
    pipeline.parent_id = pipeline.id
    assert pipeline.parent is None


@pytest.mark.parametrize("steps", [None, []])
def test_run_without_steps(steps, pipeline_log):
    pipeline = Pipeline("empty", steps)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        pipeline.run()
    assert pipeline.state == PipelineState.IDLE and pipeline.start_date is None
    assert _messages(pipeline_log, "empty") == []


def test_run_logs_states_and_dates(pipeline_log):
    pipeline = Pipeline("logged", [NoopStep(), Pipeline("phase", [NoopStep()])])
    before = datetime.now(timezone.utc).replace(tzinfo=None)
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert pipeline.start_date.tzinfo is None
    assert before <= pipeline.start_date <= before + timedelta(minutes=1)
    assert _messages(pipeline_log, "logged") == [
        "Starting pipeline",
        "Start Phase phase",
        "Completed Phase phase",
        "Completed pipeline",
    ]
    assert _messages(pipeline_log, "phase") == ["Starting pipeline", "Completed pipeline"]
    assert all(r.levelno == logging.INFO for r in pipeline_log.records)


def test_failing_step_fails_the_run(pipeline_log):
    pipeline = Pipeline("failing", [FailingStep(), NoopStep()])
    with pytest.raises(RuntimeError, match="step failed"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    # What the step did before it failed stays.
    assert [i.name for i in pipeline.issues] == ["before-failure"] and pipeline.store.written
    assert _messages(pipeline_log, "failing") == ["Starting pipeline"]


def test_failing_phase_fails_every_pipeline_that_ran_it(pipeline_log):
    phase = Pipeline("inner", [FailingStep()])
    middle = Pipeline("middle", [phase])
    outer = Pipeline("outer", [NoopStep(), middle])
    with pytest.raises(RuntimeError, match="step failed"):
        outer.run()
    assert [p.state for p in (phase, middle, outer)] == [PipelineState.FAILED] * 3
    assert "Completed Phase middle" not in _messages(pipeline_log, "outer")
    assert outer.issues == [] and [i.name for i in phase.issues] == ["before-failure"]


@pytest.mark.parametrize("element, held", [(object(), "object <object"), (None, "NoneType None"), ("fit", "str 'fit'")])
def test_an_element_that_is_no_step_nor_pipeline_is_refused_when_the_pipeline_is_made(element, held):
    with pytest.raises(TypeError) as refused:
        Pipeline("odd", [element])
    assert str(refused.value).startswith(
        "The 'steps' argument must be a list of vaxo steps and pipelines, such as [FitModelStep(x, y), "
        f"IdentifyBiasSources()], but its element 0 is {held}")


def test_an_element_without_execute_put_in_place_later_fails_the_run():
    pipeline = Pipeline("odd", [])
    pipeline.steps = [object()]
    with pytest.raises(AttributeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED


def test_derived_init_steps_that_leaves_no_steps_fails_the_run():
    class NoSteps(Pipeline):
        def init_steps(self):
            pass

    pipeline = NoSteps("none")
    with pytest.raises(TypeError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED


def test_run_again_empties_the_live_result_lists():
    pipeline = Pipeline("again", [ReportingStep()])
    pipeline.run()
    lists = (pipeline.get_issues_output(), pipeline.get_dataissues_output(),
             pipeline.get_aggregate_issues(), pipeline.get_segments())
    assert lists == (pipeline.issues, pipeline.dataissues, pipeline.aggregate_issues, pipeline.segments)
    assert all(len(found) == 1 for found in lists)
    pipeline.steps = [NoopStep()]
    pipeline.run()
    # The getters hand out the very lists, which the new run emptied.
    assert all(found == [] for found in lists)
    assert lists[0] is pipeline.issues


def test_phase_parentage_store_and_findings():
    outer_store = Store()
    phase = Pipeline("phase", [ReportingStep()])
    adopted = Pipeline("adopted", [NoopStep()])
    adopted.parent_id = 12345
    outer = Pipeline("outer", [phase, adopted], store=outer_store)
    outer.run()
    assert phase.parent_id == outer.id and adopted.parent_id == 12345
    assert phase.store is outer_store and adopted.store is outer_store
    assert len(phase.issues) == 1 and outer.issues == [] and outer.segments == []


def test_phase_of_an_anonymous_parent_takes_the_grandparent_id():
    outer = Pipeline("outer", [Pipeline("phase", [NoopStep()])])
    outer.id, outer.parent_id = 0, 777
    outer.run()
    assert outer.steps[0].parent_id == 777


def test_issue_cap_keeps_the_first_issues_and_warns_once_per_run(caplog):
    pipeline = Pipeline("capped", issue_storage_limit=3)
    issues = [_issue(f"i{n}") for n in range(5)]
    for issue in issues:
        pipeline.add_issue(issue)
    assert pipeline.issues == issues[:3] and pipeline.dropped_issue_count == 2
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "3 issues" in warnings[0].getMessage()

    class FourIssues(Step):
        def execute(self, log, pipeline, **kwargs):
            for issue in issues[:4]:
                pipeline.add_issue(issue)

    caplog.clear()
    pipeline.steps = [FourIssues()]
    pipeline.run()
    assert pipeline.issues == issues[:3] and pipeline.dropped_issue_count == 1
    assert len([r for r in caplog.records if r.levelno == logging.WARNING]) == 1


def test_room_under_the_cap_and_issues_dropped_in_bulk(caplog):
    pipeline = Pipeline("bulk", issue_storage_limit=3)
    assert pipeline.issue_room() == 3
    pipeline.add_issue(_issue())
    assert pipeline.issue_room() == 2
    pipeline.drop_issues(0)
    assert pipeline.dropped_issue_count == 0 and not caplog.records
    pipeline.drop_issues(4)
    for _ in range(3):
        pipeline.add_issue(_issue())
    assert pipeline.issue_room() == 0 and len(pipeline.issues) == 3
    assert pipeline.dropped_issue_count == 5
    assert len([r for r in caplog.records if r.levelno == logging.WARNING]) == 1
    pipeline.issue_storage_limit = 1
    assert pipeline.issue_room() == 0


@pytest.mark.parametrize("limit", [0, -2])
def test_issue_cap_of_zero_or_less_keeps_nothing(limit):
    pipeline = Pipeline("nothing", issue_storage_limit=limit)
    pipeline.add_issue(_issue())
    assert pipeline.issues == [] and pipeline.dropped_issue_count == 1


def test_lowering_the_cap_removes_nothing():
    pipeline = Pipeline("lowered")
    for _ in range(3):
        pipeline.add_issue(_issue())
    pipeline.issue_storage_limit = 1
    pipeline.add_issue(_issue())
    assert len(pipeline.issues) == 3


@pytest.mark.parametrize("cap", [None, "10", 2.5, True])
def test_a_cap_that_is_no_whole_number_is_refused(cap):
    with pytest.raises((TypeError, ValueError), match=re.escape(
            "The 'issue_storage_limit' argument must be a whole number, the most issues the pipeline keeps (0 or less "
            f"keeps none). Got {cap!r} instead.")):
        Pipeline("bad cap", issue_storage_limit=cap)


def test_a_cap_that_is_no_number_set_later_fails_the_first_issue():
    pipeline = Pipeline("bad cap")
    pipeline.issue_storage_limit = None
    with pytest.raises(TypeError):
        pipeline.add_issue(_issue())
    assert pipeline.issues == []


def test_aggregates_and_data_issues_are_never_merged():
    pipeline = Pipeline("aggregates")
    aggregate = IssueAggregate("kind")
    pipeline.add_aggregate_issue(aggregate)
    pipeline.add_aggregate_issue(aggregate)
    pipeline.add_dataissue("x")
    pipeline.add_dataissue("x")
    assert pipeline.aggregate_issues == [aggregate, aggregate] and pipeline.dataissues == ["x", "x"]


def test_add_segment_merges_by_business_rule():
    pipeline = Pipeline("segments")
    held = _segment("first", "age > 3", {"accuracy"})
    assert pipeline.add_segment(held) == "first"
    assert pipeline.add_segment(_segment("second", "age > 3", {"drift"})) == "first"
    assert pipeline.segments == [held] and pipeline.segments[0] is held
    assert held.tags == {"accuracy", "drift"}
    # Names are never compared.
    assert pipeline.add_segment(_segment("first", "age <= 3")) == "first"
    assert len(pipeline.segments) == 2
    # The list changed outside add_segment: the look-up follows it.
    pipeline.segments.clear()
    again = _segment("third", "age > 3")
    assert pipeline.add_segment(again) == "third" and pipeline.segments == [again]
    pipeline.segments = [held]
    assert pipeline.add_segment(_segment("fourth", "age > 3", {"bias"})) == "first"
    assert pipeline.segments == [held] and "bias" in held.tags


def test_add_tag_keeps_duplicates():
    pipeline = Pipeline("tagged")
    pipeline.add_tag("scan")
    pipeline.add_tag("scan")
    assert pipeline.store.tags == ["scan", "scan"]


def test_add_tag_appends_to_an_inherited_list():
    parent_store = Store()
    parent_store.tags = ["parent"]
    pipeline = Pipeline("inheriting", inherit_store=parent_store)
    pipeline.add_tag("child")
    assert parent_store.tags == ["parent", "child"]
    assert "tags" not in pipeline.store.__getstate__()["_db"]


@pytest.mark.parametrize(
    "getter, item",
    [
        ("get_metrics_for_pipeline", "computed_metrics"),
        ("get_diff_metrics", "diff_metrics"),
        ("get_protected_metrics", "protected_metrics"),
    ],
)
def test_metric_getters(getter, item):
    parent_store = Store()
    pipeline = Pipeline("metrics", steps=[NoopStep()], inherit_store=parent_store)
    pipeline.run()
    empty = getattr(pipeline, getter)()
    assert empty == {}
    empty["p"] = [1]
    assert getattr(pipeline, getter)() == {} and not hasattr(pipeline.store, item)
    setattr(parent_store, item, {"p": [{"accuracy": 0.5}]})
    assert getattr(pipeline, getter)() is getattr(parent_store, item)


def test_get_issues_is_an_empty_frame():
    pipeline = Pipeline("plain", steps=[NoopStep()])
    pipeline.run()
    frame = pipeline.get_issues()
    assert isinstance(frame, pd.DataFrame) and frame.shape == (0, 0)


class Named:
    NAME = "Forest"


class Nameless:
    pass


class Falsy:
    NAME = "Falsy"

    def __bool__(self):
        return False


def test_algorithm_name_of_the_model_or_the_parent():
    parent = Pipeline("parent")
    parent.model = Named()
    child = Pipeline("child", parent_pipeline=parent)
    grandchild = Pipeline("grandchild", parent_pipeline=child)
    assert grandchild.get_algorithm_class_name() == "Forest"
    child.model = Nameless()
    assert grandchild.get_algorithm_class_name() == "Unknown"
    child.model = Falsy()
    assert grandchild.get_algorithm_class_name() == "Falsy"
    assert Pipeline("alone").get_algorithm_class_name() is None


def test_algorithm_name_climb_ends_on_a_cycle():
    first, second = Pipeline("first"), Pipeline("second")
    first.parent_id, second.parent_id = second.id, first.id
    assert first.get_algorithm_class_name() is None
    assert second.get_algorithm_class_name() is None


def test_delete_without_children_logs_nothing(caplog):
    pipeline = Pipeline("lonely")
    pipeline.delete()
    assert pipeline.deleted and caplog.records == []


def _tree():
    """root -> (child-1 -> grandchild, child-2)"""
    root, child_1, child_2, grandchild = (Pipeline(n) for n in ("root", "child-1", "child-2", "grandchild"))
    root.child_pipelines = [child_1, child_2]
    child_1.child_pipelines = [grandchild]
    return root, child_1, child_2, grandchild


def test_delete_flags_the_tree_depth_first(caplog):
    root, child_1, child_2, grandchild = _tree()
    root.delete()
    assert all(p.deleted for p in (root, child_1, child_2, grandchild))
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("vaxo.pipeline.child-1", logging.WARNING, "Also deleted child pipelines: grandchild"),
        ("vaxo.pipeline.root", logging.WARNING, "Also deleted child pipelines: child-1, child-2"),
    ]


def test_undelete_finds_the_pipeline_it_names():
    root, child_1, child_2, grandchild = _tree()
    root.delete()
    assert root.undelete(grandchild.id) is grandchild
    assert not grandchild.deleted
    assert all(p.deleted for p in (root, child_1, child_2))
    assert root.undelete(str(child_2.id)) is None and child_2.deleted
    assert root.undelete(-1) is None
    assert root.undelete(root.id) is root and not root.deleted and child_1.deleted


def test_delete_and_undelete_end_on_a_cycle():
    first, second = Pipeline("first"), Pipeline("second")
    first.child_pipelines, second.child_pipelines = [second], [first]
    first.delete()
    assert first.deleted and second.deleted
    assert first.undelete(-5) is None
    assert first.undelete(second.id) is second and not second.deleted


class StoringStep(Step):
    def execute(self, log, pipeline, **kwargs):
        pipeline.store.dataset = "big"
        pipeline.store.kept = [1, 2]
        pipeline.add_issue(_issue("kept"))


def test_pickle_round_trip():
    pipeline = Pipeline("pickled", [StoringStep()])
    pipeline.run()
    restored = pickle.loads(pickle.dumps(pipeline))
    assert restored.log is logging.getLogger("vaxo.pipeline.pickled")
    assert restored.name == "pickled" and restored.id == pipeline.id
    assert restored.state == PipelineState.COMPLETE
    assert [(i.name, i.threshold) for i in restored.issues] == [("kept", (0.0, 1.0))]
    assert restored.store.kept == [1, 2] and not hasattr(restored.store, "dataset")
    assert pipeline_module._pipelines_by_id[pipeline.id] is pipeline
    assert "log" not in pipeline.__getstate__() and pipeline.log is not None


def test_setstate_without_name_has_no_logger():
    pipeline = Pipeline.__new__(Pipeline)
    state = {"steps": []}
    pipeline.__setstate__(state)
    assert pipeline.steps == [] and not hasattr(pipeline, "log")


def test_step_needs_execute():
    class Incomplete(Step):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    assert repr(NoopStep()) == "<Step: NoopStep>"

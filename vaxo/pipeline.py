"""The run framework of every scan: pipelines of steps that share one store and collect findings.

A `Pipeline` runs its elements in list order: a `Step` through its `execute(log, pipeline)`, another
pipeline as a phase that works on this pipeline's store and keeps its findings in its own lists.
Steps report issues, data issues, aggregate issues and segments through the pipeline's `add_...`
operations; the getters hand out the live lists, which each run empties when it starts, and raise
`NotRunError` before the first run, whose empty lists would read as a run that found nothing. A run, with
the runs that its steps start, is one run for the warnings given once per run.

Every pipeline gets a unique `id` and, when it is not named, a unique default name, both from process
counters; live pipelines are found by id in the weak registry `_pipelines_by_id`, which is how
`parent` resolves `parent_id`.

Logging: the module's logger is "vaxo.pipeline" and each pipeline logs through its child named after
the pipeline. Loading this module calls the logging facility's basic configuration, so the process's
root output writes INFO and above to standard output ("LEVEL:logger:message"); the call changes
nothing when the root logger already has a handler, so an application that sets up logging before
importing vaxo keeps its own set-up.
"""
import contextvars
import enum
import itertools
import logging
import sys
import weakref
from abc import ABCMeta, abstractmethod
from contextlib import contextmanager
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional

import pandas as pd

from vaxo._declarations import of_kind
from vaxo._validation import (PIPELINE_NAME, TRUTH_VALUE, checks_arguments, further_keywords, instance_check,
                              number_check, one_run, or_none, shown, text_check, unchecked)
from vaxo.model import BaseModel
# The records are published here too: callers import `Issue` from this module.
from vaxo.pipeline_output import Issue, IssueAggregate, Segment  # noqa: F401
from vaxo.store import Store

if TYPE_CHECKING:
    from vaxo.vaxo_dataissues import DataIssue

logging.basicConfig(stream=sys.stdout, level=logging.INFO)
logger = logging.getLogger(__name__)

DEFAULT_ISSUE_LIMIT = 10000

# Logged by the pipelines that are handed a model that is already fitted.
FITTED_MODEL_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that "
    "you used to train the model and you pass on just the training/validation/test split without passing "
    "on which was your validation dataset when you fitted the model, some observations that were "
    "previously in train can now be in test - which can skew your results"
)
# Logged by the pipelines whose bias dataset does not hold its protected attribute among the features.
PROTECTED_COLUMN_WARNING = (
    "Vaxo removed the column encoding the protected attribute values from the dataset. The models are "
    "fitted and metrics are computed on a dataset without the protected attribute column. The protected "
    "attribute values can be found in the protected_train or protected_valid fields of each dataset"
)

# The further keywords of a pipeline that passes the others on to its steps, which configure the pipeline itself.
PIPELINE_KEYWORDS = ("name", "inherit_store", "record_to_db", "issue_storage_limit")

# Live pipelines by id; an entry never keeps its pipeline alive.
_pipelines_by_id: "weakref.WeakValueDictionary[int, Pipeline]" = weakref.WeakValueDictionary()

_pipeline_ids = itertools.count(1)
_default_name_numbers = itertools.count(1)

# The pipelines already reached by the walk in progress over parents or child lists, so that a
# cycle ends the walk instead of recursing without end.
_algorithm_walk = contextvars.ContextVar("_algorithm_walk", default=None)
_delete_walk = contextvars.ContextVar("_delete_walk", default=None)
_undelete_walk = contextvars.ContextVar("_undelete_walk", default=None)


@contextmanager
def _first_visit(walk: contextvars.ContextVar, pipeline) -> Iterator[bool]:
    """Yield whether ``pipeline`` is reached for the first time in the current ``walk``."""
    seen = walk.get()
    token = None
    if seen is None:
        seen = set()
        token = walk.set(seen)
    first = id(pipeline) not in seen
    seen.add(id(pipeline))
    try:
        yield first
    finally:
        if token is not None:
            walk.reset(token)


class PipelineState(enum.Enum):
    IDLE = 0
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


class Step(metaclass=ABCMeta):
    """One unit of pipeline work; a derived step defines its constructor and `execute`."""

    @abstractmethod
    def execute(self, log, pipeline, **kwargs):
        pass

    def __repr__(self):
        return f"<Step: {type(self).__name__}>"


@of_kind("instance", of=("Step",), none=True)
def check_steps(value, name) -> None:
    """Refuse steps that are no list of vaxo steps and pipelines (one step, not in a list, included): a pipeline
    runs each element in order, calling a step's ``execute`` and running a pipeline as a phase."""
    example = "[FitModelStep(x, y), IdentifyBiasSources()]"
    if isinstance(value, (Step, Pipeline)):
        raise TypeError(f"The {name!r} argument must be a list of vaxo steps and pipelines, such as {example}. Got "
                        f"the {type(value).__name__} itself instead: give it in a list.")
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"The {name!r} argument must be a list of vaxo steps and pipelines, such as {example}. Got "
                        f"{type(value).__name__} {shown(value)} instead.")
    for position, element in enumerate(value):
        if not isinstance(element, (Step, Pipeline)):
            msg = (f"The {name!r} argument must be a list of vaxo steps and pipelines, such as {example}, but its "
                   f"element {position} is {type(element).__name__} {shown(element)}.")
            raise TypeError(msg)


def _check_output(value, name, kind) -> None:
    """Refuse a finding that a step hands its pipeline that is no record of its ``kind``."""
    if not isinstance(value, kind):
        raise TypeError(f"The {name!r} argument must be a vaxo.pipeline_output.{kind.__name__}, as the builders of "
                        f"vaxo.pipeline_output make it. Got {type(value).__name__} instead.")


@of_kind("instance", of=("Pipeline",), none=True)
def _check_pipeline(value, name) -> None:
    if not isinstance(value, Pipeline):
        raise TypeError(f"The {name!r} argument must be a vaxo pipeline, such as the DataPipeline whose store holds "
                        f"the dataset and the bias parameters, or None. Got {type(value).__name__} instead.")


@of_kind("instance", of=("Pipeline", "Step"))
def _check_phase(value, name) -> None:
    if not isinstance(value, (Pipeline, Step)):
        raise TypeError(f"The {name!r} argument must be a vaxo pipeline or step, such as IdentifyBiasSources() or "
                        f"RepairResamplePipeline(), or None. Got {type(value).__name__} instead.")


# The check of the most issues a pipeline keeps: a cap of 0 or less keeps none.
_ISSUE_CAP = number_check("a whole number, the most issues the pipeline keeps (0 or less keeps none)", whole=True)
# The check of a pipeline argument that names the parent pipeline, whose store the pipeline reads.
PARENT_PIPELINE = or_none(_check_pipeline)
# The check of an argument that gives a pipeline a phase of its run: a pipeline or a step.
PHASE = or_none(_check_phase)
# The check of the steps of a pipeline, and of a store that a pipeline's steps share.
STEPS = or_none(check_steps)
STORE = or_none(instance_check(Store, "a vaxo Store (vaxo.store.Store()), whose items the pipeline's steps share, "
                                      "or None"))
# The check of the further keywords of a pipeline that makes its steps, its store and its parent itself: they go to
# the base pipeline.
PIPELINE_FURTHER_KEYWORDS = further_keywords(*PIPELINE_KEYWORDS, made=("steps", "store", "parent_pipeline"))


class NotRunError(ValueError, AttributeError):
    """A result of a pipeline's run read before the run made it: the pipeline has not run, or its run failed."""


class Pipeline:
    """A named, ordered list of steps and phases run over one shared store."""

    TYPE = "base"

    @checks_arguments(name=PIPELINE_NAME, steps=STEPS, store=STORE, inherit_store=STORE,
                      parent_pipeline=PARENT_PIPELINE, record_to_db=TRUTH_VALUE, issue_storage_limit=_ISSUE_CAP)
    def __init__(
        self,
        name=None,
        steps=None,
        store=None,
        inherit_store=None,
        parent_pipeline=None,
        record_to_db=True,
        issue_storage_limit=DEFAULT_ISSUE_LIMIT,
    ):
        self.name = name if name else self.default_pipeline_name()
        self.steps = steps
        self.store = self._choose_store(store, inherit_store)
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines = []
        self.id = next(_pipeline_ids)
        self.log = logger.getChild(self.name)
        self.parent_id = parent_pipeline.id if parent_pipeline is not None else None
        self.start_date = None
        self.record_to_db = record_to_db
        self.issues = []
        self.dataissues = []
        self.aggregate_issues = []
        self.segments = []
        self.issue_storage_limit = issue_storage_limit
        self.dropped_issue_count = 0
        self.model: Optional[BaseModel] = getattr(self, "model", None)
        _pipelines_by_id[self.id] = self

    def _choose_store(self, store, inherit_store) -> Store:
        if store is not None:
            return store
        if inherit_store is not None:
            return Store(parent_store=inherit_store)
        # A derived class may have set its store before this constructor ran.
        own = getattr(self, "store", None)
        return own if own is not None else Store()

    def default_pipeline_name(self) -> str:
        kind = self.TYPE.title().replace("-", "")
        return f"{kind}Pipeline{next(_default_name_numbers):04d}"

    @property
    def parent(self) -> Optional["Pipeline"]:
        """The live pipeline whose id is this pipeline's `parent_id`, or None."""
        if self.parent_id is None:
            return None
        candidate = _pipelines_by_id.get(self.parent_id)
        return None if candidate is self else candidate

    def init_steps(self):
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")

    def delete(self):
        """Flags dataset as deleted and should this will flag child DebiasPipelines as deleted and output a
        message with flagged entities"""
        with _first_visit(_delete_walk, self) as first:
            if not first:
                return
            self.deleted = True
            for child in self.child_pipelines:
                child.delete()
            if self.child_pipelines:
                names = ", ".join(child.name for child in self.child_pipelines)
                self.log.warning("Also deleted child pipelines: %s", names)

    @checks_arguments(data_pipeline_id=unchecked("the id of a pipeline; an id of none undeletes nothing"))
    def undelete(self, data_pipeline_id: str):
        """Undelete the given pipeline id

        :param data_pipeline_id: id of the pipeline to undelete
        :returns: Undeleted Pipeline if found or None.
        """
        with _first_visit(_undelete_walk, self) as first:
            if not first:
                return None
            if data_pipeline_id == self.id:
                self.deleted = False
                return self
            for child in self.child_pipelines:
                found = child.undelete(data_pipeline_id)
                if found is not None:
                    return found
            return None

    def get_metrics_for_pipeline(self) -> Dict[str, list]:
        """Return metrics calculated on dataset in pipeline"""
        self.require_run("get_metrics_for_pipeline")
        return self.store.get("computed_metrics", {})

    def get_diff_metrics(self) -> Dict[str, list]:
        """Return metrics calculated as the difference between privileged and unprivileged"""
        self.require_run("get_diff_metrics")
        return self.store.get("diff_metrics", {})

    def get_protected_metrics(self) -> Dict[str, list]:
        """Get Protected Metrics"""
        self.require_run("get_protected_metrics")
        return self.store.get("protected_metrics", {})

    def get_algorithm_class_name(self) -> Optional[str]:
        """Get the algorithm class used by this pipeline"""
        if self.model is not None:
            return getattr(self.model, "NAME", "Unknown")
        with _first_visit(_algorithm_walk, self) as first:
            parent = self.parent if first else None
            return parent.get_algorithm_class_name() if parent is not None else None

    def get_issues(self):
        """Returns list of issues found"""
        self.require_run("get_issues")
        return pd.DataFrame()

    @checks_arguments(reader=unchecked("the name of the accessor"))
    def require_run(self, reader: str) -> None:
        """Raise `NotRunError` for the result getter ``reader`` when the pipeline has not run: its findings and
        store items are then the empty placeholders of its constructor, which would read as a run that found
        nothing. A running pipeline's steps read what the run has made so far, and a failed run keeps what it
        found before it failed."""
        if self.state == PipelineState.IDLE:
            self._refuse_read(reader)

    @checks_arguments(item=unchecked("the name of a store item"), reader=unchecked("the name of the accessor"))
    def run_result(self, item: str, reader: str):
        """The store item ``item`` that a run of the pipeline makes, for the accessor ``reader``; `NotRunError`
        when there is none yet: the pipeline has not run, its run failed, or it ran without making it."""
        self.require_run(reader)
        try:
            return getattr(self.store, item)
        except AttributeError:
            self._refuse_read(reader, item)

    def _refuse_read(self, reader: str, item: Optional[str] = None):
        happened, advice = {
            PipelineState.IDLE: ("has not run yet", "call its run() first"),
            PipelineState.RUNNING: ("is still running", "read it once the run is done"),
            PipelineState.FAILED: ("failed in its run", "mend what its run's error names, and run it again"),
        }.get(self.state, (f"ran without making its {item!r}", "give it the steps that make it"))
        msg = f"The {type(self).__name__} {self.name!r} {happened}, so {reader}() has nothing to return: {advice}."
        raise NotRunError(msg)

    def get_issues_output(self) -> List[Issue]:
        self.require_run("get_issues_output")
        return self.issues

    def get_dataissues_output(self) -> List["DataIssue"]:
        self.require_run("get_dataissues_output")
        return self.dataissues

    def get_segments(self) -> List[Segment]:
        self.require_run("get_segments")
        return self.segments

    def get_aggregate_issues(self):
        self.require_run("get_aggregate_issues")
        return self.aggregate_issues

    @checks_arguments(aissue=of_kind("instance", of=("Issue",))(
        lambda value, name: _check_output(value, name, Issue)))
    def add_issue(self, aissue: Issue):
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(aissue)
            return
        self.drop_issues(1)

    def issue_room(self) -> int:
        """How many more issues `add_issue` keeps before the cap drops them."""
        return max(0, self.issue_storage_limit - len(self.issues))

    @checks_arguments(count=number_check("a whole number of issues", whole=True))
    def drop_issues(self, count: int) -> None:
        """Count ``count`` issues past the cap as dropped, without their objects; warns once per run."""
        if count <= 0:
            return
        if self.dropped_issue_count == 0:
            self.log.warning(
                "The pipeline holds its limit of %s issues; further issues are dropped",
                self.issue_storage_limit,
            )
        self.dropped_issue_count += count

    @checks_arguments(aissue=unchecked("a data issue of the run, as a step makes it"))
    def add_dataissue(self, aissue: "DataIssue"):
        self.dataissues.append(aissue)

    @checks_arguments(aIssueAggregate=of_kind("instance", of=("IssueAggregate",))(
        lambda value, name: _check_output(value, name, IssueAggregate)))
    def add_aggregate_issue(self, aIssueAggregate: IssueAggregate):
        self.aggregate_issues.append(aIssueAggregate)

    @checks_arguments(segment=of_kind("instance", of=("Segment",))(
        lambda value, name: _check_output(value, name, Segment)))
    def add_segment(self, segment: Segment):
        # One segment per business rule: a repeated rule only adds its tags to the segment held.
        held = self._segments_by_rule().get(segment.business_rule)
        if held is not None:
            held.tags.update(segment.tags)
            return held.name
        self.segments.append(segment)
        self._segment_index[segment.business_rule] = segment
        self._segment_index_key = (id(self.segments), len(self.segments))
        return segment.name

    def _segments_by_rule(self) -> dict:
        """The first held segment of each business rule. A scan adds thousands of segments, so
        the look-up is an index kept beside the list, made anew when the list changed otherwise."""
        key = (id(self.segments), len(self.segments))
        if getattr(self, "_segment_index_key", None) != key:
            self._segment_index = {}
            for held in self.segments:
                self._segment_index.setdefault(held.business_rule, held)
            self._segment_index_key = key
        return self._segment_index

    def run(self):
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.now(timezone.utc).replace(tzinfo=None)
        self.state = PipelineState.RUNNING
        self.issues.clear()
        self.dataissues.clear()
        self.segments.clear()
        self.aggregate_issues.clear()
        self.dropped_issue_count = 0
        try:
            with one_run():
                for element in self.steps:
                    if isinstance(element, Pipeline):
                        self._run_phase(element)
                    else:
                        element.execute(self.log, self)
            self.state = PipelineState.COMPLETE
        finally:
            if self.state == PipelineState.RUNNING:
                self.state = PipelineState.FAILED
        self.log.info("Completed pipeline")

    def _run_phase(self, phase: "Pipeline"):
        self.log.info("Start Phase %s", phase.name)
        if not phase.parent_id:
            phase.parent_id = self.id if self.id else self.parent_id
        phase.store = self.store
        phase.run()
        self.log.info("Completed Phase %s", phase.name)

    def __repr__(self):
        return f"<{self.name} ({self.id})>"

    @checks_arguments(tag=text_check("a text that tags the pipeline's store"))
    def add_tag(self, tag: str):
        """Add a tag to the store 'tags' property"""
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def __getstate__(self) -> dict:
        """Get picklable state of the pipeline"""
        state = dict(self.__dict__)
        state.pop("log", None)
        return state

    def __setstate__(self, state: dict) -> None:
        """Restore state from a pickle"""
        if "name" in state:
            state["log"] = logger.getChild(state["name"])
        self.__dict__.update(state)



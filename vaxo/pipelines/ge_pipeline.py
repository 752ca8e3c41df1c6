"""Experimental Great Expectations pipeline.

`GEPipeline` runs an expectation suite against one dataset in its single step, `GEStep`, and reports
the outcome through the pipeline framework: the global segment "all", one `IssueAggregate` per
expectation result (aggregates of one expectation type are not merged) and one `Issue` per failed
expectation, whose threshold is the expectation's (minimum, maximum) bounds, NaN where it has none,
and whose record is the expectation's row condition as a condition text (a group of a grouped
data-change scan, such as `country` == "India"), none where it has none.

The expectations come by one of four roads, taken in this order: the result of a checkpoint the
caller has run (nothing is run then); a JSON suite, holding each of its expectations but a repeat
(two of one type and domain are both tested), validated in a new in-memory context (not with the
dataset's cached validator, so that a scan tests exactly its own suite, whatever earlier scans or
the caller added there); a validator
holding a suite; a data context with the name of a suite stored in it. The last two are run as a
checkpoint named after the pipeline (its name and " checkpoint"), made for the one run and removed
after it. Great Expectations is optional: this module loads and builds without it, and
running the step then raises ``ImportError`` with the fixed message.
"""
import numbers
from ctypes import ArgumentError
from typing import Any, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from vaxo import ge_adapter
from vaxo._declarations import of_kind
from vaxo._validation import checks_arguments, or_none, shown, warn_input
from vaxo.datasets import AbstractDataset
from vaxo.expectations import (
    ExpectationResult,
    _get_batch_request,
    check_json_suite_entries,
    get_expectation_results,
    json_suite_context,
)
from vaxo.pipeline import Pipeline, Step
from vaxo.pipeline_output import Issue, IssueAggregate
from vaxo.pipelines.data_issues_pipeline import GLOBAL_SEGMENT, register_global_segment

__all__ = ["GEPipeline", "GEStep", "ExpectationArgumentError"]

NO_INPUT_MESSAGE = "Scan requires either a validator, context and suite name, checkpoint results or json suite"
RUN_MESSAGE = "Running Great Expectation scans"
CHECKPOINT_SUFFIX = " checkpoint"


class ExpectationArgumentError(ArgumentError, ValueError):
    """No usable input for an expectation scan; caught as ``ctypes.ArgumentError`` or as ``ValueError``."""


@of_kind("dataset", of="any")
def _check_dataset(dataset, name) -> None:
    if not isinstance(dataset, AbstractDataset):
        msg = f"The 'dataset' argument must be a vaxo dataset. Got an object of type {type(dataset).__name__} instead."
        raise TypeError(msg)


@of_kind("text", none=True)
def _check_suite_name(suite_name, name) -> None:
    if not isinstance(suite_name, str):
        raise TypeError(f"The 'suite_name' argument must be a text. Got {suite_name!r} instead.")


@of_kind("mapping", of="expectations", none=True)
def _check_json_suite(json_suite, name="json_suite") -> None:
    if not isinstance(json_suite, (list, tuple)):
        msg = ("The 'json_suite' argument must be a list of expectation entries. "
               f"Got an object of type {type(json_suite).__name__} instead.")
        raise TypeError(msg)
    for entry in json_suite:
        if not isinstance(entry, Mapping):
            msg = ("Each entry of the 'json_suite' argument must map an expectation name to its arguments. "
                   f"Got {entry!r} instead.")
            raise TypeError(msg)


# The checks of the suites that an expectation scan takes, of the wrong kind, given or not used (``TypeError``).
EXPECTATION_SUITE_CHECKS = dict(
    validator=or_none(of_kind("instance", of=("Validator",))(lambda value, name: ge_adapter.check_validator(value))),
    context=or_none(of_kind("instance", of=("DataContext",))(lambda value, name: ge_adapter.check_context(value))),
    suite_name=or_none(_check_suite_name),
    results=or_none(of_kind("mapping", of="validation results")(
        lambda value, name: ge_adapter.check_run_results(value))),
    json_suite=or_none(_check_json_suite),
)


def _bound(value: Any) -> float:
    """A threshold bound as the issue holds it: a number, or NaN for no bound (None, a text, a date)."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return value
    return np.nan


def _issue_threshold(threshold: Tuple[Any, Any]) -> Tuple[float, float]:
    return _bound(threshold[0]), _bound(threshold[1])


class GEStep(Step):
    """Great Expectations Pipeline Step"""

    @checks_arguments(dataset=_check_dataset, **EXPECTATION_SUITE_CHECKS)
    def __init__(self, *, dataset: AbstractDataset, validator, context, suite_name: Optional[str], results,
                 json_suite: Optional[List[Mapping[str, Any]]]):
        self.dataset = dataset
        if not (validator or (context and suite_name) or results or json_suite):
            raise ExpectationArgumentError(NO_INPUT_MESSAGE)
        if results is None and json_suite is not None:
            check_json_suite_entries(dataset, json_suite)  # the road taken: refused here, before anything runs
        self.validator = validator
        self.context = context
        self.suite_name = suite_name
        self.results = results
        self.json_suite = json_suite
        super().__init__()

    def execute(self, log, pipeline):
        """Execute the expectations and log results"""
        ge_adapter.require_great_expectations()
        results = self._expectation_results(log, f"{pipeline.name}{CHECKPOINT_SUFFIX}")
        register_global_segment(pipeline, self.dataset.number_of_samples)
        for result in results:
            if result.error is not None:
                self._warn_untested(result)
            _report(pipeline, result)

    def _warn_untested(self, result: ExpectationResult) -> None:
        """Warn of an expectation that failed on an error the library raised while testing it, not on the
        data; it is not reported as an issue. A column the dataset lacks is named with the dataset's."""
        columns = list(self.dataset.to_dataframe().columns)
        lacking = [name for name in result.error.columns if name not in columns]
        if lacking:
            named, known = (", ".join(shown(name) for name in names) for names in (lacking, columns))
            msg = (f"The expectation {result.name!r} of the suite names {named}, which is no column of the "
                   "dataset, so it is not tested and is not reported as an issue. The columns of the dataset "
                   f"are: {known}. Correct the name in the suite.")
        else:
            msg = (f"The expectation {result.name!r} of the suite could not be tested: the expectation library "
                   f"raised the error {result.error.message!r}, so it is not reported as an issue. Check the "
                   "expectation's arguments.")
        warn_input(msg, in_scans=True)

    def _expectation_results(self, log, checkpoint_name: str) -> Sequence[ExpectationResult]:
        if self.results is not None:
            return get_expectation_results(self.results)
        if self.json_suite is not None:
            # A context of its own: the dataset's cached validator may hold earlier scans' expectations
            # (and the caller's), which this scan must not test.
            context, batch_request, suite = json_suite_context(self.dataset, self.json_suite)
            log.info(RUN_MESSAGE)
            return get_expectation_results(ge_adapter.validate_suite(context, batch_request, suite))
        if self.validator:
            log.info(RUN_MESSAGE)
            return get_expectation_results(ge_adapter.run_validator(self.validator, checkpoint_name))
        batch_request = _get_batch_request(self.dataset, self.context)
        log.info(RUN_MESSAGE)
        return get_expectation_results(ge_adapter.run_suite(self.context, batch_request, self.suite_name,
                                                            checkpoint_name))


def _report(pipeline: Pipeline, result: ExpectationResult) -> None:
    """One aggregate for the result, handed over before it is counted; one issue when it failed."""
    aggregate = IssueAggregate(name=result.name, features={result.column})
    pipeline.add_aggregate_issue(aggregate)
    if result.error is not None:
        return  # not tested: warned of, neither passed nor failed
    if result.success:
        aggregate.add_issue_tested()
        return
    # The record names the rows the expectation held over: a group's condition, none for all rows.
    issue = Issue(name=result.name, feature=result.column, segment=GLOBAL_SEGMENT,
                  threshold=_issue_threshold(result.threshold), record=result.condition)
    aggregate.add_issue_found(issue)
    pipeline.add_issue(issue)


class GEPipeline(Pipeline):
    """Pipeline for running GE expectations against the dataset"""

    TYPE = "data"

    @checks_arguments(dataset=_check_dataset, **EXPECTATION_SUITE_CHECKS)
    def __init__(self, *, dataset: AbstractDataset, validator=None, context=None, suite_name: Optional[str] = None,
                 results=None, json_suite: Optional[List[Mapping[str, Any]]] = None):
        step = GEStep(dataset=dataset, validator=validator, context=context, suite_name=suite_name,
                      results=results, json_suite=json_suite)
        super().__init__(steps=[step])

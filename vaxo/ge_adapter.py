"""The one module that calls Great Expectations (the 1.x releases).

Great Expectations is optional: it is imported on first use, not when vaxo
loads (its import alone takes seconds), and every operation that needs it
raises ``ImportError`` with ``GE_MISSING_MESSAGE`` when it is not installed;
when it is installed but its import fails (a local file that hides one of its
dependencies, say), the message goes on with the error of that import. Its
import turns on ``logging.captureWarnings`` for the whole process; the
process's warning routing is put back as it was, so that the warnings of
later calls still reach the caller's filters and ``catch_warnings`` blocks.

What the rest of vaxo gets from here, whatever the release does inside:
in-memory data contexts, a pandas data source holding one data-frame asset,
expectation suites by name, validators that record ``expect_<name>(**kwargs)``
calls without evaluating them (keeping one expectation per type and domain, and
warning of each one replaced), suites built in one step from such calls (as the
library's suite holds them added one at a time: every one but a repeat, at a cost
that grows with their number), a run
of a suite (directly, or as a checkpoint made for that one run and removed
after it), and the outcome of each expectation of a run (success, keyword
arguments, result mapping). The objects callers bring (validators, contexts,
run results) are taken by what they offer, not by their class.

Row conditions. Great Expectations filters pandas rows with ``DataFrame.query``
over a text: the condition text itself for the "pandas" parser, else a text
it builds from a structured condition, without escaping column names. Both
can run code or misread a name. Row conditions reaching a validator through
this module are therefore checked here: texts (whatever parser they name) are
read in the condition syntax of ``vaxo.conditions``, restricted to what Great
Expectations can express (clauses joined by ``and``, each comparing one column
with one literal, ```marital-status` == "Never-married"``, or a column with
itself: ``!=`` holds where it is missing, ``==`` where it is present), and
become structured conditions; structured conditions may only compare, test
for missing values and combine, over columns of the validator's frame (any
name) or over names without backquotes that Unicode normalisation keeps
(Python, and so ``DataFrame.query``, reads "ﬁle" as "file", backquoted or
not), with text, number or truth values. That query
tests "==" against a text as membership, which no date-time, duration or period
holds: "==" and "!=" on such a column of the validator's frame are written as
orderings.
A comparison on a column of dates, periods or times held as Python objects, which
that query never finds equal to a text, is refused with the conversion to make.
That query also misreads many names in backquotes (which ones depends on the pandas
release) and reads some identifiers as values ("Inf"): a run whose structured row
conditions name a column by anything but a plain ASCII identifier that it reads as a column
goes over the batch's frame with such columns renamed to aliases, and over a copy of the
suite naming the aliases; its results are given back with the names.
"""
import contextlib
import copy
import importlib
import keyword
import logging
import re
import unicodedata
import uuid
import warnings
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import pandas as pd

from vaxo import _column_reading, conditions
from vaxo._validation import warn_input
from vaxo.utils import is_datetime_dtype

GE_MISSING_MESSAGE = "Great Expectations module must be installed to use this functionality"

_NOT_LOADED = object()
_gx_module = _NOT_LOADED
_gx_import_error = None


class ExpectationOutcome(NamedTuple):
    """One expectation of a run: whether it held, its type, arguments and result."""

    success: bool
    name: str
    kwargs: Mapping[str, Any]
    result: Mapping[str, Any]
    # The library's message where testing the expectation raised an error (a column the data
    # lacks, say), so that it failed without testing the data; None where it was tested.
    error: Optional[str] = None


def load_great_expectations():
    """The ``great_expectations`` module, imported once; None when it cannot be imported."""
    global _gx_module, _gx_import_error
    if _gx_module is _NOT_LOADED:
        try:
            with _warning_routing_kept():
                _gx_module = importlib.import_module("great_expectations")
        except ImportError as error:
            _gx_module, _gx_import_error = None, error
    return _gx_module


@contextlib.contextmanager
def _warning_routing_kept():
    """Put ``warnings.showwarning`` back as it was before the block, undoing a
    ``logging.captureWarnings(True)`` made inside it (which would send every later warning of the
    process to logging, past the ``catch_warnings`` blocks that record them)."""
    before = warnings.showwarning
    try:
        yield
    finally:
        if warnings.showwarning is not before:
            logging.captureWarnings(False)  # logging's own undo, which forgets what it replaced
            warnings.showwarning = before


def require_great_expectations():
    """The ``great_expectations`` module, or ``ImportError`` with the fixed message."""
    gx = load_great_expectations()
    if gx is None:
        raise ImportError(_missing_message(_gx_import_error)) from _gx_import_error
    return gx


def _missing_message(import_error) -> str:
    """The fixed message, and where the library was found but failed inside its import, that failure: it
    says what to repair, which installing the library again would not."""
    if import_error is None or getattr(import_error, "name", None) == "great_expectations":
        return GE_MISSING_MESSAGE
    return f"{GE_MISSING_MESSAGE}. Importing it failed with {type(import_error).__name__}: {import_error}"


def validator_type():
    """The library's validator class (for type tests and annotations)."""
    require_great_expectations()
    from great_expectations.validator.validator import Validator

    return Validator


def context_type():
    """The library's data-context base class (for type tests and annotations)."""
    require_great_expectations()
    from great_expectations.data_context import AbstractDataContext

    return AbstractDataContext


def new_context():
    """A new data context whose stores live in memory; no analytics, no progress bars."""
    gx = require_great_expectations()
    from great_expectations.data_context.types.base import (
        DataContextConfig,
        InMemoryStoreBackendDefaults,
        ProgressBarsConfig,
    )

    config = DataContextConfig(
        store_backend_defaults=InMemoryStoreBackendDefaults(),
        analytics_enabled=False,
        progress_bars=ProgressBarsConfig(globally=False),
    )
    return gx.get_context(project_config=config, mode="ephemeral")


def dataframe_batch_request(context, source_name: str, frame):
    """A batch request over ``frame`` through the pandas source and asset ``source_name``.

    The source and its asset (both named ``source_name``) are added to the
    context when it lacks them and are never removed; one asset serves any
    number of frames, each request carrying its own. Expectations name columns
    by text, so a column whose label is no text (an integer) is named by its
    text form, as in condition texts. The library reads no sparse column, so
    sparse columns go in as their dense twins.
    """
    frame = _dictionaries_as_read(_column_reading.sparse_as_dense(_named_by_texts(frame)))
    if source_name not in context.data_sources.all():
        context.data_sources.add_pandas(name=source_name)
    source = context.data_sources.get(source_name)
    if source_name not in source.get_asset_names():
        source.add_dataframe_asset(name=source_name)
    asset = source.get_asset(source_name)
    return asset.build_batch_request(options={"dataframe": frame})


def _named_by_texts(frame):
    """``frame`` with each column label that is no text (an integer) as its text form."""
    texts = [conditions.name_text(label) for label in frame.columns]
    if texts == list(frame.columns):
        return frame
    if len(set(texts)) < len(texts):
        msg = f"The frame's column labels must have distinct texts. Got {list(frame.columns)!r} instead."
        raise ValueError(msg)
    return frame.set_axis(texts, axis=1)


def _dictionaries_as_read(frame):
    """``frame`` with each arrow dictionary column whose values pandas counts otherwise than its reading
    does (a dictionary that repeats a text, or holds a missing one) as the categorical of its reading:
    the library counts and lists distinct values with pandas, which takes each dictionary entry as a
    value of its own."""
    columns = [(position, frame.iloc[:, position]) for position, dtype in enumerate(frame.dtypes)
               if isinstance(dtype, pd.ArrowDtype) and _is_dictionary(dtype)]
    misread = [position for position, column in columns if _column_reading.text_codes(column) is not None
               and column.nunique() != _column_reading.distinct_count(column)]
    if not misread:
        return frame
    frame = frame.copy(deep=False)
    for position in misread:
        reading = _column_reading.text_codes(frame.iloc[:, position])
        frame.isetitem(position, pd.Series(pd.Categorical.from_codes(reading.int64_codes(), reading.keys),
                                           index=frame.index))
    return frame


def _is_dictionary(dtype: pd.ArrowDtype) -> bool:
    import pyarrow  # present wherever an arrow-backed dtype is

    return pyarrow.types.is_dictionary(dtype.pyarrow_dtype)


def reset_suite(context, suite_name: str) -> None:
    """Give the context an empty expectation suite ``suite_name``, replacing one of that name."""
    gx = require_great_expectations()
    context.suites.add_or_update(gx.ExpectationSuite(name=suite_name))


def new_validator(context, batch_request, suite_name: str):
    """A validator over the request's batch, bound to the context's suite ``suite_name``.

    Expectation calls on it are recorded in its suite and evaluated only when
    the suite is run (``run_validator``).
    """
    validator = context.get_validator(batch_request=batch_request, expectation_suite_name=suite_name)
    validator.interactive_evaluation = False
    return validator


def check_expectation_name(name) -> None:
    """Refuse, with ``ValueError``, a name that is no registered ``expect_...`` expectation."""
    if isinstance(name, str) and name.startswith("expect_") and _is_registered(name):
        return
    msg = f"The expectation name must be a registered 'expect_...' expectation. Got {name!r} instead."
    raise ValueError(msg)


def _is_registered(name: str) -> bool:
    if load_great_expectations() is None:
        return True
    from great_expectations.expectations.registry import list_registered_expectation_implementations

    return name in list_registered_expectation_implementations()


def add_expectation(validator, name: str, kwargs: Mapping[str, Any]):
    """Record the expectation ``name`` with ``kwargs`` on the validator.

    The name must be registered; a row condition is made safe first (see the
    module notes). Returns what the validator's expectation call returns.
    """
    arguments = _checked_arguments(name, kwargs, _batch_frame(validator))
    suite = getattr(validator, "expectation_suite", None)
    before = list(getattr(suite, "expectations", None) or ())
    outcome = getattr(validator, name)(**arguments)
    _warn_replaced(before, list(getattr(suite, "expectations", None) or ()))
    return outcome


def _warn_replaced(before: List[Any], after: List[Any]) -> None:
    """Warn of each expectation of a validator's suite that an expectation call put another in place of:
    a validator keeps one expectation per type and domain (column and row condition), and the earlier one
    is then not tested."""
    if len(after) != len(before):
        return
    for old, new in zip(before, after):
        if old is new or _comparable(old) == _comparable(new):
            continue
        configuration = old.configuration
        msg = (f"The validator replaced the expectation {configuration.type} {dict(configuration.kwargs)!r} by a "
               "later one of the same type, column and row condition: it is not tested. Pass the suite as "
               "'json_suite' to scan_expectations, which tests both.")
        warn_input(msg, in_scans=True)


def _comparable(expectation) -> Tuple[str, Dict[str, Any]]:
    """What the library's suite compares to find a repeat of an expectation (``ExpectationSuite.add_expectation``)."""
    return expectation.expectation_type, expectation.dict(exclude=_NOT_COMPARED)


def _checked_arguments(name: str, kwargs: Mapping[str, Any], frame) -> Dict[str, Any]:
    """The arguments of the expectation ``name`` over ``frame`` (None: unknown), its row condition made safe."""
    check_expectation_name(name)
    arguments = _safe_condition_arguments(dict(kwargs), _time_columns(frame), _aliasable_columns(frame))
    _check_compared_columns(arguments.get("row_condition"), frame)
    return arguments


def _batch_frame(validator):
    """The frame the validator's batch holds, or None."""
    request = getattr(getattr(validator, "active_batch", None), "batch_request", None)
    return _request_frame(request)


def _request_frame(batch_request):
    """The frame a batch request carries, or None."""
    frame = (getattr(batch_request, "options", None) or {}).get("dataframe")
    return frame if isinstance(frame, pd.DataFrame) else None


def store_suite(context, batch_request, suite_name: str, expectations: Sequence[Tuple[str, Mapping[str, Any]]]):
    """Store in the context the suite ``suite_name`` of ``expectations`` (pairs of a name and its
    keyword arguments, over the request's frame), replacing one of that name; the stored suite.

    The suite holds what the library's suite holds after adding the expectations one at a time: each
    expectation checked as ``add_expectation`` checks it, in order, and every one kept but a repeat of an
    earlier one (the same type and arguments); two of one type and domain (column and row condition) are
    both tested. It is built and stored in one step, so the cost grows with the number of expectations,
    not with its square.
    """
    gx = require_great_expectations()
    kept: List[Any] = []
    seen: Dict[Any, List[Any]] = {}
    for recorded in _recorded_expectations(expectations, _request_frame(batch_request)):
        if recorded is None:
            continue
        compared = _comparable(recorded[1])
        alike = seen.setdefault((compared[0], _hashable(compared[1])), [])
        if compared not in alike:
            alike.append(compared)
            kept.append(recorded[1])
    return context.suites.add_or_update(gx.ExpectationSuite(name=suite_name, expectations=kept))


def check_expectations(expectations: Sequence[Tuple[str, Mapping[str, Any]]], frame) -> None:
    """Refuse, before anything runs, the expectations (pairs of a name and its keyword arguments, over
    ``frame``) that `store_suite` would refuse: an unknown name, arguments the expectation does not take
    or values it refuses. Without the library there is nothing to check them against."""
    if load_great_expectations() is not None:
        _recorded_expectations(expectations, _named_by_texts(frame))


def _recorded_expectations(expectations, frame) -> List[Any]:
    """What `_recorded_expectation` gives for each expectation, checked as `add_expectation` checks it."""
    return [_recorded_expectation(name, _checked_arguments(name, kwargs, frame)) for name, kwargs in expectations]


# The fields of an expectation's model that are no arguments a suite gives it.
_NO_ARGUMENTS = frozenset(("id", "rendered_content", "batch_id", "windows"))


def _argument_refusal(name: str, arguments: Mapping[str, Any], error: Exception) -> Optional[ValueError]:
    """The vaxo error for an expectation's arguments that its model refuses (a pydantic validation error):
    it names the entry, the arguments it does not take or the values it refuses; None for another error."""
    listed = getattr(error, "errors", None)
    if not callable(listed):
        return None
    errors = listed()
    unknown = [str(entry["loc"][0]) for entry in errors if entry.get("type") == "value_error.extra"]
    if unknown:
        from great_expectations.expectations.registry import get_expectation_impl

        model = get_expectation_impl(name)
        fields = getattr(model, "model_fields", None) or getattr(model, "__fields__", {})
        known = ", ".join(repr(field) for field in fields if field not in _NO_ARGUMENTS)
        msg = (f"The 'json_suite' entry {name!r} takes no argument {', '.join(map(repr, unknown))}: check its "
               f"spelling. The arguments it takes are: {known}.")
        return ValueError(msg)
    # A field of several accepted kinds is refused once per kind: its first refusal says enough.
    refusals = {}
    for entry in errors:
        refusals.setdefault(".".join(map(str, entry["loc"])), entry["msg"])
    problems = "; ".join(f"{field}: {refusal}" for field, refusal in refusals.items())
    msg = (f"The 'json_suite' entry {name!r} has arguments that the expectation refuses ({problems}). "
           f"Got {dict(arguments)!r}.")
    return ValueError(msg)


# The fields of an expectation that the library's suite leaves out when it looks for a repeat.
_NOT_COMPARED = frozenset(("id", "rendered_content", "notes", "meta"))


def _recorded_expectation(name: str, arguments: Dict[str, Any]):
    """The configuration and expectation that a validator, not evaluating, records for
    ``expect_<name>(**arguments)``; None where it records nothing (the call fails while its
    arguments ask for caught exceptions)."""
    from great_expectations.expectations.registry import get_expectation_impl
    from great_expectations.validator.util import recursively_convert_to_json_serializable

    kwargs = recursively_convert_to_json_serializable(arguments)
    meta = kwargs.pop("meta", None)
    try:
        configuration = get_expectation_impl(name)(**kwargs, meta=meta).configuration.get_raw_configuration()
        return configuration, configuration.to_domain_obj()
    except Exception as error:
        if arguments.get("catch_exceptions"):
            return None
        refusal = _argument_refusal(name, arguments, error)
        if refusal is None:
            raise
        raise refusal from None


def _hashable(value):
    """A hashable stand-in for ``value``, equal for equal values (a model as its mapping)."""
    if isinstance(value, Mapping):
        return frozenset((key, _hashable(item)) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return tuple(_hashable(item) for item in value)
    if callable(getattr(value, "dict", None)):
        return _hashable(value.dict())
    try:
        hash(value)
    except TypeError:
        return type(value).__name__
    return value


def _aliasable_columns(frame) -> frozenset:
    """The text labels of the columns of ``frame`` (None: no frame): a row condition naming one runs over
    an alias where the query would misread its name (see ``_condition_aliases``)."""
    if frame is None:
        return frozenset()
    return frozenset(label for label in frame.columns if isinstance(label, str))


def _time_columns(frame) -> frozenset:
    """The names of the date-time, duration and period columns of ``frame`` (None: no frame)."""
    if frame is None:
        return frozenset()
    return frozenset(conditions.name_text(label) for label, dtype in frame.dtypes.items()
                     if is_datetime_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)
                     or isinstance(dtype, pd.PeriodDtype))


# Python objects that the query pandas runs for the library never finds equal to a text, by the type
# pandas infers for a column of them: what they are, and how to convert such a column.
_TEXT_BLIND_OBJECTS = {
    "date": ("datetime.date", "pd.to_datetime({column})"),
    "period": ("Period", "{column}.astype({period_dtype!r})"),
    "time": ("datetime.time", "{column}.astype(str)"),
}


def check_compared_column(frame, label) -> None:
    """Refuse, with ``ValueError``, a column of ``frame`` that row conditions are to compare (a scan's
    ``group_by``) when it holds objects they never find equal (see `_check_compared_columns`): before the
    scan starts, so that it leaves no failed record."""
    if label in frame.columns:
        _check_compared_columns({"type": "comparison", "column": {"name": conditions.name_text(label)}},
                                frame[[label]])


def _check_compared_columns(condition, frame) -> None:
    """Refuse, with ``ValueError``, a comparison on a column of ``frame`` that holds objects of
    ``_TEXT_BLIND_OBJECTS``: it would select no row, or fail inside the library."""
    if condition is None or frame is None:
        return
    kind = condition.get("type")
    if kind in ("and", "or"):
        for part in condition.get("conditions") or ():
            _check_compared_columns(part, frame)
        return
    if kind != "comparison":
        return
    name = condition["column"]["name"]
    # By position, so that no other column is made into a Series: this runs once per expectation.
    for position, (label, dtype) in enumerate(frame.dtypes.items()):
        if dtype != object or conditions.name_text(label) != name:
            continue
        values = frame.iloc[:, position]
        inferred = pd.api.types.infer_dtype(values, skipna=True)
        if inferred in _TEXT_BLIND_OBJECTS:
            what, conversion = _TEXT_BLIND_OBJECTS[inferred]
            present = values.dropna()
            period_dtype = str(pd.PeriodDtype(present.iloc[0].freq)) if inferred == "period" else None
            fix = conversion.format(column=f"frame[{label!r}]", period_dtype=period_dtype)
            msg = (f"The column {name!r} holds {what} objects, which the row conditions of Great Expectations "
                   f"never find equal to a value; convert the column before the scan, with {fix}.")
            raise ValueError(msg)


# Runs ----------------------------------------------------------------------

DEFAULT_CHECKPOINT_NAME = "vaxo checkpoint"

# What each input road needs of the objects a caller brings: the names of the
# operations a validator, a data context and a run result offer.
_VALIDATOR_MEMBERS = ("data_context", "expectation_suite")
_CONTEXT_MEMBERS = ("suites", "checkpoints", "validation_definitions", "data_sources")
_RUN_RESULT_MEMBERS = ("run_results", "list_validation_results", "results")


def _offers(obj, members) -> bool:
    return all(hasattr(obj, member) for member in members)


def check_validator(validator) -> None:
    """Refuse, with ``TypeError``, an object that is not validator-like (a data context and a suite)."""
    if not _offers(validator, _VALIDATOR_MEMBERS):
        msg = ("The 'validator' argument must be a Great Expectations validator with a data context and an "
               f"expectation suite. Got an object of type {type(validator).__name__} instead.")
        raise TypeError(msg)


def check_context(context) -> None:
    """Refuse, with ``TypeError``, an object that is not a Great Expectations 1.x data context."""
    if not _offers(context, _CONTEXT_MEMBERS):
        msg = ("The 'context' argument must be a Great Expectations data context. "
               f"Got an object of type {type(context).__name__} instead.")
        raise TypeError(msg)


def check_run_results(run_results) -> None:
    """Refuse, with ``TypeError``, an object that is no result of a run (see ``first_validation_outcomes``)."""
    if not any(hasattr(run_results, member) for member in _RUN_RESULT_MEMBERS):
        msg = ("The 'results' argument must be the result of a Great Expectations checkpoint or validation run. "
               f"Got an object of type {type(run_results).__name__} instead.")
        raise TypeError(msg)


def run_validator(validator, checkpoint_name: str = DEFAULT_CHECKPOINT_NAME):
    """Store the validator's suite in its context and run it over the validator's batch.

    The run is a checkpoint ``checkpoint_name`` made for it (see ``_run_checkpoint``). The suite
    run is the validator's own, whatever its name.
    """
    suite = validator.data_context.suites.add_or_update(validator.expectation_suite)
    return _run_checkpoint(validator.data_context, checkpoint_name, _batch_request_of(validator), suite)


def run_suite(context, batch_request, suite_name: str, checkpoint_name: str = DEFAULT_CHECKPOINT_NAME):
    """Run the context's stored suite ``suite_name`` over the request's batch as checkpoint ``checkpoint_name``."""
    return _run_checkpoint(context, checkpoint_name, batch_request, context.suites.get(suite_name))


def validate_suite(context, batch_request, suite):
    """Whether each expectation of ``suite`` (as the context stores it) holds over the request's batch.

    The suite is validated directly: through no checkpoint or validation definition (whose freshness
    checks each compare the whole suite with its stored copy), storing no result. Each outcome's
    success and arguments are those of a checkpoint run; its result mapping is empty, since counting
    and listing the unexpected values takes half the time of a run. Row conditions on names that
    ``DataFrame.query`` may misread run over aliased columns, as in ``_run_checkpoint``.
    """
    source = context.data_sources.get(batch_request.datasource_name)
    frame = _request_frame(batch_request)
    aliases = _condition_aliases(suite, frame)
    if not aliases:
        return source.get_batch(batch_request).validate(suite, result_format="BOOLEAN_ONLY")
    # Validated directly, the copy is never stored: it keeps the suite's name and expectation ids.
    options = {**batch_request.options, "dataframe": _aliased_frame(frame, aliases)}
    request = batch_request.copy(update={"options": options})
    validation = source.get_batch(request).validate(_aliased_suite(suite, aliases, suite.name),
                                                    result_format="BOOLEAN_ONLY")
    _restore_validation(validation, suite, aliases, {})
    return validation


def _batch_request_of(validator):
    batch = getattr(validator, "active_batch", None)
    request = getattr(batch, "batch_request", None)
    if request is None:
        msg = "The validator holds no batch of data to run its expectation suite on."
        raise ValueError(msg)
    return request


def _run_checkpoint(context, name: str, batch_request, suite):
    """Run ``suite`` over the request's batch through a checkpoint ``name`` made for this one run.

    The checkpoint, its validation definition and its batch definition (all named
    ``name``; a checkpoint or definition of that name is replaced) are removed again
    afterwards, also when the run fails. Where a row condition names a column that
    ``DataFrame.query`` may misread, the run is over aliased columns (see
    ``_condition_aliases``) and its result reads as that of a run over the names.
    """
    frame = _request_frame(batch_request)
    aliases = _condition_aliases(suite, frame)
    if not aliases:
        return _checkpoint_run(context, name, batch_request, suite, batch_request.options)
    with contextlib.ExitStack() as cleanup:
        stored = context.suites.add(_aliased_suite(suite, aliases, f"{suite.name} {uuid.uuid4().hex}"))
        cleanup.callback(context.suites.delete, stored.name)
        options = {**batch_request.options, "dataframe": _aliased_frame(frame, aliases)}
        result = _checkpoint_run(context, name, batch_request, stored, options)
    ids = {alias.id: original.id for alias, original in zip(stored.expectations, suite.expectations)}
    return _restore_checkpoint_result(context, result, suite, aliases, ids)


def _checkpoint_run(context, name: str, batch_request, suite, batch_parameters):
    """The run of ``_run_checkpoint``, over the batch that ``batch_parameters`` select."""
    gx = require_great_expectations()
    asset = context.data_sources.get(batch_request.datasource_name).get_asset(batch_request.data_asset_name)
    if any(definition.name == name for definition in asset.batch_definitions):
        asset.delete_batch_definition(name)
    # The suite is stored already: adding the definition and the checkpoint (rather than adding or
    # updating them) spares two more comparisons of the whole suite with its stored copy.
    _delete_if_stored(context.checkpoints, name)
    _delete_if_stored(context.validation_definitions, name)
    with contextlib.ExitStack() as cleanup:
        batch_definition = asset.add_batch_definition(name=name, partitioner=batch_request.partitioner)
        cleanup.callback(asset.delete_batch_definition, name)
        definition = context.validation_definitions.add(
            gx.ValidationDefinition(name=name, data=batch_definition, suite=suite)
        )
        cleanup.callback(context.validation_definitions.delete, name)
        checkpoint = context.checkpoints.add(gx.Checkpoint(name=name, validation_definitions=[definition]))
        cleanup.callback(context.checkpoints.delete, name)
        return checkpoint.run(batch_parameters=batch_parameters)


def _delete_if_stored(factory, name: str) -> None:
    """Delete the object ``name`` of a context's collection (checkpoints, validation definitions), if it holds one."""
    from great_expectations.exceptions import DataContextError

    with contextlib.suppress(DataContextError):
        factory.delete(name)


def first_validation_outcomes(run_results) -> List[ExpectationOutcome]:
    """The outcome of each expectation of the first validation of a run, in order.

    ``run_results`` is what a run gives: a checkpoint result (its validations
    by identifier), a suite validation result, or an object that lists its
    validation results. A run without validations gives an empty list.
    """
    validation = _first_validation(run_results)
    if validation is None:
        return []
    return [_outcome(result) for result in validation.results]


def _first_validation(run_results):
    if hasattr(run_results, "run_results"):
        validations = list(run_results.run_results.values())
    elif hasattr(run_results, "list_validation_results"):
        validations = list(run_results.list_validation_results())
    else:
        validations = [run_results]
    return validations[0] if validations else None


def _outcome(result) -> ExpectationOutcome:
    config = result.expectation_config
    name = getattr(config, "type", None) or getattr(config, "expectation_type", None)
    return ExpectationOutcome(
        success=result.success, name=name, kwargs=config.kwargs, result=result.result or {},
        error=_raised_error(getattr(result, "exception_info", None)),
    )


def _raised_error(info) -> Optional[str]:
    """The message of the error that testing an expectation raised, or None: the library gives one
    mapping of it, or one per metric it could not compute, each with "raised_exception"."""
    if not isinstance(info, Mapping):
        return None
    parts = [info] if "raised_exception" in info else [part for part in info.values() if isinstance(part, Mapping)]
    for part in parts:
        if part.get("raised_exception"):
            return str(part.get("exception_message") or "an error")
    return None


# Aliased condition columns ----------------------------------------------------

# The library writes a structured row condition as a ``DataFrame.query`` text, which misreads many
# names in backquotes (on pandas 2 a quote, "#", a backslash, "£"; on every release a line break, a
# tab, NUL, "·"), and reads some identifiers as values even in backquotes ("Inf" and "inf" as
# infinity; bare, as the library writes identifiers, also "True", "False" and "None"). Every name but a
# plain ASCII identifier that the query reads as a column is therefore aliased for a run, whatever
# the release, so that results do not depend on it.
_PLAIN_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# Identifiers that the query, or the Python it is read as, may take for a value or an object of its own.
_QUERY_WORDS = frozenset(("True", "False", "None", "inf", "Inf", "nan", "NaN", "NA", "NaT", "Timestamp", "datetime",
                          "list", "tuple"))
_ALIAS_PREFIX = "vaxo_condition_column_"
# The arguments of the library's expectations that name one column, and those that list columns.
_COLUMN_ARGUMENTS = ("column", "column_A", "column_B")
_COLUMN_LIST_ARGUMENTS = ("column_list", "column_set")
# Where a structured row condition names its columns.
_CONDITION_COLUMN_KEYS = ("column", "other_column")
# Result lists that the library sorts by name, by expectation type: sorted again once names are restored.
_SORTED_NAME_LISTS = {
    "expect_table_columns_to_match_set": (("observed_value",), ("details", "mismatched", "unexpected"),
                                          ("details", "mismatched", "missing")),
}


def _is_plain_name(name: str) -> bool:
    return _PLAIN_NAME.fullmatch(name) is not None and not keyword.iskeyword(name) and name not in _QUERY_WORDS


def _condition_mapping(condition):
    """A structured row condition as a mapping (a model as its mapping); anything else as it is."""
    if hasattr(condition, "dict") and not isinstance(condition, Mapping):
        return condition.dict()
    return condition


def _renamed_condition(condition, rename: Callable[[str], str]):
    """A structured row condition (a mapping, or a model of one) with ``rename`` applied to each
    column name, as a mapping; a condition text or None as it is."""
    condition = _condition_mapping(condition)
    if not isinstance(condition, Mapping):
        return condition
    renamed = dict(condition)
    for key in _CONDITION_COLUMN_KEYS:
        column = condition.get(key)
        if isinstance(column, Mapping) and isinstance(column.get("name"), str):
            renamed[key] = {**column, "name": rename(column["name"])}
    if isinstance(condition.get("conditions"), (list, tuple)):
        renamed["conditions"] = [_renamed_condition(part, rename) for part in condition["conditions"]]
    return renamed


def _condition_texts(condition) -> List[str]:
    """The filter texts that a row condition hands to the data library as they are: a condition
    text, or the texts of its pass-through parts."""
    condition = _condition_mapping(condition)
    if isinstance(condition, str):
        return [condition]
    if not isinstance(condition, Mapping):
        return []
    texts = [condition["pass_through_filter"]] if isinstance(condition.get("pass_through_filter"), str) else []
    for part in condition.get("conditions") or ():
        texts += _condition_texts(part)
    return texts


def _renamed_arguments(kwargs: Mapping[str, Any], rename: Callable[[str], str]) -> Dict[str, Any]:
    """An expectation's keyword arguments with ``rename`` applied to every column name they hold:
    the column arguments, the columns of its result format and of its row condition."""
    def names(values):
        return [rename(value) if isinstance(value, str) else value for value in values]

    renamed = dict(kwargs)
    for key in _COLUMN_ARGUMENTS:
        if isinstance(kwargs.get(key), str):
            renamed[key] = rename(kwargs[key])
    for key in _COLUMN_LIST_ARGUMENTS:
        if isinstance(kwargs.get(key), (list, tuple, set)):
            renamed[key] = type(kwargs[key])(names(kwargs[key]))
    result_format = kwargs.get("result_format")
    index_columns = result_format.get("unexpected_index_column_names") if isinstance(result_format, Mapping) else None
    if isinstance(index_columns, list):
        renamed["result_format"] = {**result_format, "unexpected_index_column_names": names(index_columns)}
    if kwargs.get("row_condition") is not None:
        renamed["row_condition"] = _renamed_condition(kwargs["row_condition"], rename)
    return renamed


def _condition_aliases(suite, frame) -> Dict[str, str]:
    """An alias (a plain name) for each column of ``frame`` that a structured row condition of ``suite``
    names and that is no plain name, in the order the suite names them; empty when there is none. A
    column that a filter text of a row condition (see ``_condition_texts``) may name keeps its name,
    or that text would lose it.

    No alias equals a column label, a text of an expectation's arguments, or a text value of a column
    the suite names or of the frame's index, so that restoring the names in the results (every text
    equal to an alias) changes nothing else.
    """
    if frame is None:
        return {}
    labels = {label for label in frame.columns if isinstance(label, str)}
    misread: Dict[str, None] = {}

    def note(name):
        if name in labels and not _is_plain_name(name):
            misread[name] = None
        return name

    texts = []
    for expectation in suite.expectations:
        condition = getattr(expectation, "row_condition", None)
        _renamed_condition(condition, note)
        texts += _condition_texts(condition)
    for name in [name for name in misread if any(name in text for text in texts)]:
        del misread[name]
    if not misread:
        return {}
    taken, named = set(labels), set()

    def name_of_suite(name):
        named.add(name)
        return name

    for expectation in suite.expectations:
        kwargs = expectation.configuration.kwargs
        _renamed_arguments(kwargs, name_of_suite)
        taken.update(_texts(kwargs))
    while True:
        aliases = _unused_aliases(taken, len(misread))
        held = _values_among(frame, named, aliases)
        if not held:
            return dict(zip(misread, aliases))
        taken |= held


def _unused_aliases(taken, count: int) -> List[str]:
    """The first ``count`` names ``vaxo_condition_column_<n>`` that ``taken`` does not hold."""
    aliases, number = [], 0
    while len(aliases) < count:
        alias = f"{_ALIAS_PREFIX}{number}"
        if alias not in taken:
            aliases.append(alias)
        number += 1
    return aliases


def _texts(value) -> List[str]:
    """Every text inside ``value``: itself, or the keys and items of its mappings and sequences."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, Mapping):
        return [text for key, item in value.items() for text in _texts(key) + _texts(item)]
    if isinstance(value, (list, tuple, set, frozenset)):
        return [text for item in value for text in _texts(item)]
    return []


def _values_among(frame, labels, candidates: List[str]) -> set:
    """The candidates that a value of the index of ``frame`` or of its columns ``labels`` equals."""
    # By position, so that a repeated label is read once per column and no other column is made into a Series.
    columns = [frame.index.get_level_values(level) for level in range(frame.index.nlevels)] + [
        frame.iloc[:, position] for position, label in enumerate(frame.columns)
        if label in labels]
    return {value for values in columns if _may_hold_text(values.dtype)
            for value in pd.unique(values[values.isin(candidates)])}


def _may_hold_text(dtype) -> bool:
    return dtype == object or isinstance(dtype, pd.CategoricalDtype) or pd.api.types.is_string_dtype(dtype)


def _aliased_frame(frame, aliases: Mapping[str, str]):
    """``frame`` with its columns renamed by ``aliases``, sharing its data."""
    aliased = frame.copy(deep=False)
    aliased.columns = [aliases.get(label, label) if isinstance(label, str) else label for label in frame.columns]
    return aliased


def _aliased_suite(suite, aliases: Mapping[str, str], name: str):
    """A copy of ``suite`` named ``name`` whose expectations name the aliased columns by their aliases;
    they keep the ids of the suite's (storing the copy gives them new ones)."""
    gx = require_great_expectations()

    def alias(column):
        return aliases.get(column, column)

    expectations = []
    for expectation in suite.expectations:
        configuration = expectation.configuration
        configuration.kwargs = _renamed_arguments(configuration.kwargs, alias)
        # A suite takes no expectation that has an id, as one of another suite.
        configuration.id = None
        expectations.append(configuration.to_domain_obj())
    aliased = gx.ExpectationSuite(name=name, expectations=expectations,
                                  suite_parameters=copy.deepcopy(suite.suite_parameters),
                                  meta=copy.deepcopy(suite.meta), notes=copy.deepcopy(suite.notes))
    for expectation, original in zip(aliased.expectations, suite.expectations):
        expectation.id = original.id
    return aliased


def _restored(value, names: Mapping[str, str]):
    """``value`` with every text equal to an alias, inside mappings (keys too), lists and tuples, back
    to the name in ``names``."""
    if isinstance(value, str):
        return names.get(value, value)
    if isinstance(value, Mapping):
        return {_restored(key, names): _restored(item, names) for key, item in value.items()}
    if type(value) in (list, tuple):
        return type(value)(_restored(item, names) for item in value)
    return value


def _sorted_names(kind: str, result: Dict[str, Any]) -> Dict[str, Any]:
    """The result with the name lists that the library sorts for expectations ``kind`` sorted again."""
    for path in _SORTED_NAME_LISTS.get(kind, ()):
        holder = result
        for key in path[:-1]:
            holder = holder.get(key) if isinstance(holder, Mapping) else None
        if isinstance(holder, dict) and isinstance(holder.get(path[-1]), list):
            holder[path[-1]] = sorted(holder[path[-1]])
    return result


def _restore_validation(validation, suite, aliases: Mapping[str, str], ids: Mapping[Any, Any]) -> None:
    """Give a validation of an aliased copy of ``suite`` the suite's name, and each of its expectation
    results the names the aliases stand for and the id (by ``ids``) of the suite's expectation."""
    names = {alias: name for name, alias in aliases.items()}
    validation.suite_name = suite.name
    for result in validation.results:
        configuration = result.expectation_config
        configuration.kwargs = _restored(configuration.kwargs, names)
        configuration.id = ids.get(configuration.id, configuration.id)
        result.result = _sorted_names(configuration.type, _restored(result.result, names))


def _restore_checkpoint_result(context, checkpoint_result, suite, aliases: Mapping[str, str], ids):
    """The checkpoint result of a run of an aliased copy of ``suite``, read as a run of ``suite``: each
    validation restored (``_restore_validation``) and, with the context's stored copy, keyed by the
    suite's name; its validation definitions hold ``suite``."""
    from great_expectations.data_context.types.resource_identifiers import (
        ExpectationSuiteIdentifier,
        ValidationResultIdentifier,
    )

    store = context.validation_results_store
    run_results = {}
    for key, validation in checkpoint_result.run_results.items():
        _restore_validation(validation, suite, aliases, ids)
        if isinstance(key, ValidationResultIdentifier):
            renamed = ValidationResultIdentifier(ExpectationSuiteIdentifier(name=suite.name), key.run_id,
                                                 key.batch_identifier)
            if store.has_key(key):
                store.remove_key(key)
                store.set(renamed, validation)
            key = renamed
        run_results[key] = validation
    checkpoint_result.run_results = run_results
    for definition in checkpoint_result.checkpoint_config.validation_definitions:
        definition.suite = suite
    return checkpoint_result


# Row conditions -------------------------------------------------------------


# Each comparison operator with its operands swapped.
_FLIPPED = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}


def ge_row_condition(text: str) -> Dict[str, Any]:
    """The structured Great Expectations condition (as a mapping) of a condition text.

    The text is a conjunction (``and`` or ``&``) of clauses that each compare
    one column with one literal, or a column with itself (``!=`` for "missing",
    ``==`` for "present"). Anything else raises ``ValueError`` naming what was
    found.
    """
    clauses = [_clause(clause) for clause in conditions.split_clauses(text)]
    if not clauses:
        raise ValueError(f"Row condition {text!r}: the condition is empty.")
    if len(clauses) == 1:
        return clauses[0]
    return {"type": "and", "conditions": clauses}


def _comparison(text: str) -> conditions.ConditionNode:
    """The one comparison of two operands that the clause ``text`` must be."""
    try:
        node = conditions.syntax_tree(text)
    except (SyntaxError, ValueError) as error:
        reason = error.msg if isinstance(error, SyntaxError) else str(error)
        raise ValueError(f"Row condition {text!r}: {reason}.") from None
    simple = (
        node.kind == "compare"
        and len(node.ops) == 1
        and node.ops[0] in _FLIPPED
        and all(child.kind in ("name", "literal") for child in node.children)
    )
    # The clause must be the bare comparison, without parentheses around it or an operand.
    if not simple or node.position != 0 or not text.endswith(node.children[1].source):
        raise ValueError(f"Row condition {text!r}: expected a column, a comparison and a value.")
    return node


def _clause(text: str) -> Dict[str, Any]:
    comparison = _comparison(text)
    left, right = comparison.children
    op = comparison.ops[0]
    if left.kind == right.kind == "name":
        if left.value != right.value or op not in ("==", "!="):
            raise ValueError(f"Row condition {text!r}: two columns can only be compared as the same column.")
        return {"type": "nullity", "column": {"name": left.value}, "is_null": op == "!="}
    if right.kind == "name":
        left, right, op = right, left, _FLIPPED[op]
    if left.kind != "name":
        raise ValueError(f"Row condition {text!r}: a clause must name a column.")
    return {"type": "comparison", "column": {"name": left.value}, "operator": op, "parameter": right.value}


def row_condition_text(condition) -> Any:
    """The condition text of an expectation's row condition, as the evaluator reads it; None for none.

    A text stays as it is. A structured condition (a mapping, or a model of one) is written back
    clause by clause; the ranges that `_time_equalities_as_ranges` writes for a time column are written
    as the "==" and "!=" they stand for, so that a condition text passed in comes back as it was.
    """
    if condition is None or isinstance(condition, str):
        return condition or None
    return _structured_text(_condition_mapping(condition))


def _structured_text(condition: Mapping[str, Any]) -> str:
    kind = condition.get("type")
    parts = list(condition.get("conditions") or ())
    if kind in ("and", "or"):
        equality = _time_equality(kind, parts)
        if equality is not None:
            return equality
        texts = [_structured_text(part) for part in parts]
        return f" {kind} ".join(text if part.get("type") not in ("and", "or") else f"({text})"
                                for part, text in zip(parts, texts))
    name = conditions.quote_name(condition["column"]["name"])
    if kind == "nullity":
        return f"{name} {'!=' if condition.get('is_null') else '=='} {name}"
    parameter = condition.get("parameter")
    if isinstance(parameter, list):
        value = "[" + ", ".join(conditions.value_literal(item) for item in parameter) + "]"
    else:
        value = conditions.value_literal(parameter)
    return f"{name} {condition.get('operator')} {value}"


def _time_equality(kind: str, parts: List[Mapping[str, Any]]) -> Any:
    """The "==" or "!=" text of a range written for a time column, or None for any other compound."""
    comparisons = [part for part in parts if part.get("type") == "comparison"]
    if not comparisons or len({(part["column"]["name"], repr(part.get("parameter"))) for part in comparisons}) != 1:
        return None
    operators = sorted(part.get("operator") for part in comparisons)
    nullity = [part for part in parts if part.get("type") == "nullity"]
    if kind == "and" and operators == ["<=", ">="] and len(parts) == 2:
        operator = "=="
    elif (kind == "or" and operators == ["<", ">"] and len(parts) == 3 and len(nullity) == 1
          and nullity[0].get("is_null") and nullity[0]["column"]["name"] == comparisons[0]["column"]["name"]):
        operator = "!="
    else:
        return None
    return _structured_text({**comparisons[0], "operator": operator})


def _safe_condition_arguments(arguments: Dict[str, Any], time_columns=frozenset(),
                               aliasable=frozenset()) -> Dict[str, Any]:
    condition = arguments.get("row_condition")
    if condition is None:
        return arguments
    if isinstance(condition, str):
        # Whatever parser was named, the text is read here: the library would
        # hand it (or a query text built from it) to the data library.
        condition = ge_row_condition(condition)
        arguments.pop("condition_parser", None)
    else:
        condition = _condition_mapping(condition)
    _check_structured(condition, aliasable)
    arguments["row_condition"] = _time_equalities_as_ranges(condition, time_columns)
    return arguments


def _time_equalities_as_ranges(condition: Mapping[str, Any], time_columns) -> Mapping[str, Any]:
    """The condition with each "==" and "!=" on a date-time, duration or period column written by ordering.

    The query pandas runs for the library tests "==" against a text as membership, which no
    date-time, duration or period equals, while "<=" and ">=" read the text as a time; "!=" also holds
    where the column is missing, as in the condition texts.
    """
    kind = condition.get("type")
    if kind in ("and", "or"):
        parts = [_time_equalities_as_ranges(part, time_columns) for part in condition.get("conditions") or ()]
        return {**condition, "conditions": parts}
    if kind != "comparison" or condition["column"]["name"] not in time_columns:
        return condition
    operator = condition.get("operator")
    if operator == "==":
        return {"type": "and", "conditions": [{**condition, "operator": ">="}, {**condition, "operator": "<="}]}
    if operator == "!=":
        missing = {"type": "nullity", "column": condition["column"], "is_null": True}
        return {"type": "or", "conditions": [{**condition, "operator": "<"}, {**condition, "operator": ">"}, missing]}
    return condition


_SAFE_PARAMETER_TYPES = (str, bool, int, float)


def _check_structured(condition, aliasable=frozenset()) -> None:
    """Refuse conditions that pass filter text on, or whose names or values would not
    read back as themselves in the query text the library builds from them. A name among
    ``aliasable`` (columns of the frame the condition runs over) is read through an alias,
    whatever it holds."""
    if not isinstance(condition, Mapping):
        raise ValueError(f"A row condition must be a condition text or mapping. Got {condition!r} instead.")
    kind = condition.get("type")
    if kind in ("and", "or"):
        for part in condition.get("conditions") or ():
            _check_structured(part, aliasable)
        return
    if kind not in ("comparison", "nullity"):
        raise ValueError(f"Row conditions of the kind {kind!r} are not accepted.")
    column = condition.get("column")
    name = column.get("name") if isinstance(column, Mapping) else None
    if not isinstance(name, str) or ("`" in name and name not in aliasable):
        raise ValueError(f"A row condition's column must be a name without backquotes. Got {name!r} instead.")
    # pandas reads the query text as Python, which normalises names (NFKC) quoted
    # or not: such a name would select another column, or none.
    normalised = unicodedata.normalize("NFKC", name)
    if normalised != name and name not in aliasable:
        msg = (
            f"A row condition's column must be a name that Unicode normalisation keeps. Got {name!r}, "
            f"which the data library would read as {normalised!r}."
        )
        raise ValueError(msg)
    if kind == "comparison":
        parameter = condition.get("parameter")
        values = parameter if isinstance(parameter, list) else [parameter]
        if not all(isinstance(v, _SAFE_PARAMETER_TYPES) for v in values):
            raise ValueError(f"A row condition's value must be a text, a number or a truth value. Got {parameter!r} instead.")

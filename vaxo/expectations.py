"""Expectation suites over pandas datasets: validators, JSON suites, run results.

A dataset gets one cached validator (bound to the suite ``EXPECTATION_SUITE_NAME``
in an in-memory data context unless the caller passes a context); expectations
reach it as calls ``expect_<name>(**kwargs)`` or as a JSON suite, a list of
one-pair mappings from an expectation name to its keyword arguments (or to the
value of its "column"). A JSON suite can also be stored, built in one step, in a
new in-memory context of its own (``json_suite_context``). A run is flattened
into ``ExpectationResult`` records.

Great Expectations is optional: this module loads without it, and only the
operations that need it raise ``ImportError`` with a fixed message. Every call
into it goes through ``vaxo.ge_adapter``; the names ``gx``, ``Validator`` and
``Context`` are looked up on first access (``gx`` is ``NO_GE_MODULE`` when the
library is not installed).
"""
import math
import numbers
import re
from fractions import Fraction
from typing import Any, Dict, List, Mapping, NamedTuple, Optional, Tuple, Union
from weakref import WeakValueDictionary

import pandas as pd

from vaxo import ge_adapter
from vaxo._declarations import Kind, of_kind
from vaxo._validation import checked_where_read, checks_arguments, or_none, shown
from vaxo.conditions import equality_condition, name_text
from vaxo.dataprofile.dataprofile import FeatureDataProfile, FeatureType
from vaxo.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

NO_GE_MODULE = object()

DATASET_NAME = "VAXO Dataset"
DATA_ASSET_NAME = "dataset"
EXPECTATION_SUITE_NAME = "vaxo-expectations"

# One validator per dataset object while something else still holds it.
_VALIDATORS_BY_DATASET = WeakValueDictionary()


def __getattr__(name):
    if name == "gx":
        module = ge_adapter.load_great_expectations()
        return NO_GE_MODULE if module is None else module
    if name == "Validator":
        return ge_adapter.validator_type()
    if name == "Context":
        return ge_adapter.context_type()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _check_pandas_dataset(dataset, name="dataset") -> None:
    if not isinstance(dataset, BasePandasDatasetMixin):
        msg = (f"We can only operate on VAXO Pandas datasets: the '{name}' argument must be a vaxo dataset over a "
               "pandas frame, made with vaxo.SimpleDatasetBuilder.dataset(frame, label=...). "
               f"Got {type(dataset).__name__} instead.")
        raise TypeError(msg)


def _get_batch_request(dataset: BasePandasDatasetMixin, context: "Context"):
    """Register the dataset's rows with ``context`` where needed; a batch request over them."""
    _check_pandas_dataset(dataset)
    return ge_adapter.dataframe_batch_request(context, DATASET_NAME, dataset.to_dataframe())


# The checks of what the validators take: the dataset is checked once the expectations library is found.
_DATASET = checked_where_read(Kind("dataset", of="any"), "a vaxo dataset over pandas, checked once the "
                             "expectations library is found")


@checks_arguments(dataset=_DATASET, context=or_none(of_kind("instance", of=("DataContext",))(
    lambda value, name: ge_adapter.check_context(value))))
def get_validator(dataset: BasePandasDatasetMixin, context: Optional["Context"] = None) -> "Validator":
    """The dataset's validator, bound to the suite ``EXPECTATION_SUITE_NAME``.

    While a caller still holds the validator, later calls return the same
    object (and ignore ``context``); otherwise a new one is made, in ``context``
    or in a new in-memory context, with an empty suite.
    """
    ge_adapter.require_great_expectations()
    _check_pandas_dataset(dataset)
    validator = _VALIDATORS_BY_DATASET.get(dataset)
    if validator is not None:
        return validator
    validator = _new_validator(dataset, context)
    _VALIDATORS_BY_DATASET[dataset] = validator
    return validator


def _new_validator(dataset: BasePandasDatasetMixin, context: Optional["Context"] = None) -> "Validator":
    """A new validator of the dataset with an empty suite ``EXPECTATION_SUITE_NAME``, in ``context``
    or in a new in-memory context; it is not cached, so no other caller shares its suite."""
    ge_adapter.require_great_expectations()
    _check_pandas_dataset(dataset)
    if not context:
        context = ge_adapter.new_context()
    batch_request = _get_batch_request(dataset, context)
    ge_adapter.reset_suite(context, EXPECTATION_SUITE_NAME)
    return ge_adapter.new_validator(context, batch_request, EXPECTATION_SUITE_NAME)


@checks_arguments(dataset=_DATASET)
def get_context(dataset: BasePandasDatasetMixin) -> "Context":
    """The data context of the dataset's validator."""
    return get_validator(dataset).data_context


class ExpectationResult(NamedTuple):
    """Normalised expectation result"""

    success: bool
    name: str
    column: Optional[str]
    count: Optional[int]
    failed: Optional[int]
    threshold: Tuple[float, float]
    # The row condition of the expectation as a condition text (a grouped profile's group), or None.
    condition: Optional[str] = None
    # Where testing the expectation raised an error (so that it failed without testing the data), that
    # error; None where it was tested.
    error: Optional["RaisedError"] = None


class RaisedError(NamedTuple):
    """An error that testing an expectation raised: the expectation library's message, and the
    columns the expectation's arguments name ("column", "column_A", "column_B", "column_list")."""

    message: str
    columns: Tuple[Any, ...]


def get_min_max_threshold(kwargs: Dict[str, Any]) -> Tuple[float, float]:
    """The (lower, upper) bound of an expectation: its last "min_..." and "max_..." arguments."""
    lower = upper = math.nan
    for key, value in kwargs.items():
        if key.startswith("min_"):
            lower = value
        elif key.startswith("max_"):
            upper = value
    return lower, upper


def get_expectation_results(run_results: Any) -> List[ExpectationResult]:
    """One ``ExpectationResult`` per expectation of the run's first validation, in order."""
    return [_expectation_result(outcome) for outcome in ge_adapter.first_validation_outcomes(run_results)]


def _expectation_result(outcome: ge_adapter.ExpectationOutcome) -> ExpectationResult:
    kwargs = outcome.kwargs
    if "column" in kwargs:
        column = kwargs["column"]
    elif "column_list" in kwargs:
        column = ", ".join(kwargs["column_list"])
    else:
        column = None
    return ExpectationResult(
        success=outcome.success,
        name=outcome.name,
        column=column,
        count=outcome.result.get("element_count"),
        failed=outcome.result.get("unexpected_count"),
        threshold=get_min_max_threshold(kwargs),
        condition=ge_adapter.row_condition_text(kwargs.get("row_condition")),
        error=None if outcome.error is None else RaisedError(outcome.error, _named_columns(kwargs)),
    )


_COLUMN_KEYWORDS = ("column", "column_A", "column_B")


def _named_columns(kwargs: Mapping[str, Any]) -> Tuple[Any, ...]:
    names = [kwargs[key] for key in _COLUMN_KEYWORDS if key in kwargs]
    listed = kwargs.get("column_list")
    if isinstance(listed, (list, tuple)):
        names.extend(listed)
    return tuple(name for position, name in enumerate(names) if name not in names[:position])


JsonExpectation = Dict[str, Union[Dict[str, Any], Any]]


def add_json_suite_to_validator(validator: "Validator", json_suite: List[JsonExpectation]) -> None:
    """Record every expectation of a JSON suite on the validator, in suite order.

    A pair whose value is not a mapping stands for the keyword "column". Every
    name must be a registered ``expect_...`` expectation; the names are checked
    before the first expectation is recorded, so a refused suite adds nothing.
    A validator keeps one expectation per type and domain: one that a later
    expectation replaces is warned of (``InputWarning``), as it is not tested.
    """
    for name, kwargs in _json_suite_calls(json_suite):
        ge_adapter.add_expectation(validator, name, kwargs)


def json_suite_context(dataset: BasePandasDatasetMixin, json_suite: List[JsonExpectation]):
    """A new in-memory context storing the JSON suite as its suite ``EXPECTATION_SUITE_NAME``: the
    context, a batch request over the dataset's rows and the stored suite.

    The suite holds every expectation of the JSON suite but a repeat, also two of one type and domain
    (column and row condition), of which a validator keeps the last only; it is built in one step
    (see ``ge_adapter.store_suite``).
    """
    ge_adapter.require_great_expectations()
    context = ge_adapter.new_context()
    batch_request = _get_batch_request(dataset, context)
    suite = ge_adapter.store_suite(context, batch_request, EXPECTATION_SUITE_NAME, _json_suite_calls(json_suite))
    return context, batch_request, suite


def check_json_suite_entries(dataset: BasePandasDatasetMixin, json_suite: List[JsonExpectation]) -> None:
    """Refuse a JSON suite whose names or arguments `json_suite_context` would refuse, before it runs."""
    _check_pandas_dataset(dataset)
    ge_adapter.check_expectations(_json_suite_calls(json_suite), dataset.to_dataframe())


def _json_suite_calls(json_suite: List[JsonExpectation]) -> List[Tuple[str, Dict[str, Any]]]:
    """The (name, keyword arguments) pairs of a JSON suite, in order, every name checked."""
    calls = []
    for entry in json_suite:
        _refuse_own_form(entry)
        for name, value in entry.items():
            ge_adapter.check_expectation_name(name)
            calls.append((name, value if isinstance(value, dict) else {"column": value}))
    return calls


def _refuse_own_form(entry) -> None:
    """Refuse, saying which form to give, an entry in Great Expectations' own form (``{"expectation_type": name,
    "kwargs": {...}}``, or ``"type"`` beside ``"kwargs"``), whose keys name no expectation."""
    if not isinstance(entry, Mapping):
        return
    if "expectation_type" in entry:
        key = "expectation_type"
    elif "type" in entry and "kwargs" in entry:
        key = "type"
    else:
        return
    given = {entry[key]: entry.get("kwargs", {})} if isinstance(entry[key], str) else None
    example = shown(given) if given is not None else "{'expect_column_values_to_be_between': {'column': 'age', ...}}"
    msg = (f"The expectation name must be a registered 'expect_...' expectation. Got {key!r} instead: the entry is "
           f"in Great Expectations' own form, {{{key!r}: ..., 'kwargs': ...}}, which json_suite does not read. Give "
           f"each entry as a one-entry mapping from the expectation's name to its keyword arguments, here {example}, "
           "or to a column name alone, such as {'expect_column_values_to_not_be_null': 'occupation'}.")
    raise ValueError(msg)


def expectations_from_data_profile(record: FeatureDataProfile, margin: float = 0.8) -> List[Dict[str, Any]]:
    """Two JSON-suite entries drawn from one feature's profile.

    A continuous feature gets a value range (its minimum and maximum, held by
    the share ``margin`` of its values; a whole number beyond 2**53 as the
    nearest float outside the range, since the expectation library holds
    bounds as floats), any other feature a range of its
    distinct-value count (the count give or take the whole part of count times
    one minus ``margin``); then every feature gets a not-null entry whose
    "mostly" is the profile's share of present values, or ``margin`` when the
    profile had no missing values. A continuous feature without a present value
    in the profile (no minimum, no maximum) has no range to test: it gets the
    not-null entry alone. A grouped profile's condition becomes the
    "row_condition" of its entries, since the group's shares hold over its rows.
    """
    row_condition = _row_condition(record.condition)
    column = name_text(record.feature)
    not_null = {"column": column, "mostly": _present_share(record, margin)}
    if row_condition is not None:
        not_null["row_condition"] = row_condition
    not_null_entry = {"expect_column_values_to_not_be_null": not_null}
    if record.type == FeatureType.Continuous and pd.isna(record.minimum) and pd.isna(record.maximum):
        return [not_null_entry]
    if record.type == FeatureType.Continuous:
        first = {
            "expect_column_values_to_be_between": {
                "column": column,
                "min_value": _float_bound(record.minimum, upward=False),
                "max_value": _float_bound(record.maximum, upward=True),
                "mostly": margin,
                "row_condition": row_condition,
            }
        }
    else:
        lower, upper = _distinct_count_bounds(record.distinct_values, margin)
        first = {
            "expect_column_unique_value_count_to_be_between": {
                "column": column,
                "min_value": lower,
                "max_value": upper,
                "row_condition": row_condition,
            }
        }
    return [first, not_null_entry]


def _float_bound(value: Any, upward: bool) -> Any:
    """A range bound that the expectation library, which holds bounds as floats, keeps on its side of
    ``value``: a whole number that no float equals (beyond 2**53) becomes the nearest float above it
    (``upward``) or below it, so the values it bounds stay inside; any other value as it is."""
    if not isinstance(value, numbers.Integral):
        return value
    whole = int(value)  # Python compares it with a float exactly; NumPy would round it first
    try:
        bound = float(whole)
    except OverflowError:
        bound = math.inf if whole > 0 else -math.inf
    if bound == whole:
        return value
    if upward:
        return bound if bound > whole else math.nextafter(bound, math.inf)
    return bound if bound < whole else math.nextafter(bound, -math.inf)


def _present_share(record: FeatureDataProfile, margin: float) -> float:
    """The profile's share of present values, or ``margin`` when it had no missing values.

    Worked out as the expectation library works out the share it holds against it, present rows
    over rows, so that the same data meet it exactly (one minus the missing share can exceed that
    by a rounding step: 1 - 1/3 > 2/3).
    """
    share = record.missing_values_percentage
    if not share or math.isnan(share):
        return margin
    missing = record.missing_values
    if isinstance(missing, numbers.Integral) and missing > 0:
        rows = round(missing / share)
        if rows >= missing and missing / rows == share:
            return (rows - missing) / rows
    return 1 - share


def _distinct_count_bounds(distinct_values: int, margin: float) -> Tuple[int, int]:
    """The count give or take the whole part of count times one minus ``margin``, worked out on the
    decimal that ``margin`` prints as (0.8 as 4/5): in floats 1 - 0.8 falls short of 0.2, and the
    whole part of 10 times it would be 1."""
    share = Fraction(margin) if isinstance(margin, numbers.Rational) else Fraction(repr(float(margin)))
    tolerance = int(distinct_values * (1 - share))
    lower = max(0, distinct_values - tolerance)
    return lower, max(lower, distinct_values + tolerance)


# A grouped profile's condition as profiles stored in databases of earlier releases hold it:
# the column in double quotes, " = ", then the value, in double quotes when it is a text (both
# written without escaping, so a column name holding '" = ' is read up to it). Profiles now
# hold condition texts (`equality_condition`), which pass as they are.
_PROFILE_CONDITION = re.compile(r'"(?P<column>.*?)" = (?P<value>.*)', re.DOTALL)
_PROFILE_WORDS = {"True": True, "False": False, "None": None, "nan": None}


def _row_condition(condition: Optional[str]) -> Optional[str]:
    """A profile's condition as a condition text; texts of other forms unchanged."""
    if not condition:
        return None
    match = _PROFILE_CONDITION.fullmatch(condition)
    if match is None:
        return condition
    return equality_condition(match["column"], _profile_value(match["value"]))


def _profile_value(text: str) -> Any:
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1]
    if text in _PROFILE_WORDS:
        return _PROFILE_WORDS[text]
    for number in (int, float):
        try:
            return number(text)
        except ValueError:
            pass
    return text

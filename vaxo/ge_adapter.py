"""The one module that calls Great Expectations (the 1.x releases).

Great Expectations is optional: it is imported on first use, not when vaxo
loads (its import alone takes seconds), and every operation that needs it
raises ``ImportError`` with ``GE_MISSING_MESSAGE`` when it is not installed.

What the rest of vaxo gets from here, whatever the release does inside:
in-memory data contexts, a pandas data source holding one data-frame asset,
expectation suites by name, validators that record ``expect_<name>(**kwargs)``
calls without evaluating them, a run of a validator's suite, and the outcome
of each expectation of a run (success, keyword arguments, result mapping).

Row conditions. Great Expectations would hand a plain text condition of the
"pandas" or "python" parser to ``DataFrame.query``, which can run code. Texts
reaching a validator through this module are therefore read here, in the
closed condition syntax that vaxo writes (``row_condition_text``): comparisons
of one column with one literal, joined by ``and``, such as
``\\`marital-status\\` == "Never-married"``; names bare or in backquotes (a
backquote doubled inside), text literals quoted with backslash escapes, and
``None``/``nan`` for a missing value. They reach Great Expectations as its
structured conditions. Texts for its own closed parser ("great_expectations")
pass unchanged; structured conditions pass unless they hand a filter text on.
"""
import ast
import importlib
import json
import math
import re
from typing import Any, Dict, List, Mapping, NamedTuple

import numpy as np

GE_MISSING_MESSAGE = "Great Expectations module must be installed to use this functionality"

_NOT_LOADED = object()
_gx_module = _NOT_LOADED

# The condition parsers whose texts Great Expectations reads with its own
# closed grammar; any other parser would pass the text on to the data library.
_GE_CONDITION_PARSERS = ("great_expectations", "great_expectations__experimental__")


class ExpectationOutcome(NamedTuple):
    """One expectation of a run: whether it held, its type, arguments and result."""

    success: bool
    name: str
    kwargs: Mapping[str, Any]
    result: Mapping[str, Any]


def load_great_expectations():
    """The ``great_expectations`` module, imported once; None when it is not installed."""
    global _gx_module
    if _gx_module is _NOT_LOADED:
        try:
            _gx_module = importlib.import_module("great_expectations")
        except ImportError:
            _gx_module = None
    return _gx_module


def require_great_expectations():
    """The ``great_expectations`` module, or ``ImportError`` with the fixed message."""
    gx = load_great_expectations()
    if gx is None:
        raise ImportError(GE_MISSING_MESSAGE)
    return gx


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
    number of frames, each request carrying its own.
    """
    if source_name not in context.data_sources.all():
        context.data_sources.add_pandas(name=source_name)
    source = context.data_sources.get(source_name)
    if source_name not in source.get_asset_names():
        source.add_dataframe_asset(name=source_name)
    asset = source.get_asset(source_name)
    return asset.build_batch_request(options={"dataframe": frame})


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
    check_expectation_name(name)
    arguments = _safe_condition_arguments(dict(kwargs))
    return getattr(validator, name)(**arguments)


def run_validator(validator):
    """Store the validator's suite in its context and run it over the validator's batch."""
    validator.data_context.suites.add_or_update(validator.expectation_suite)
    return validator.validate()


def run_suite(context, batch_request, suite_name: str):
    """Run the context's stored suite ``suite_name`` over the request's batch."""
    validator = context.get_validator(batch_request=batch_request, expectation_suite_name=suite_name)
    return validator.validate()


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
        success=result.success, name=name, kwargs=config.kwargs, result=result.result or {}
    )


# Row conditions -------------------------------------------------------------


def row_condition_text(column: str, value: Any) -> str:
    """The condition "``column`` equals ``value``" in the syntax this module reads back.

    A missing value (None or NaN) gives ``== None``, read back as a test for
    missing entries.
    """
    return f"{_quote_name(column)} == {_literal_text(value)}"


def _quote_name(name: str) -> str:
    return "`" + str(name).replace("`", "``") + "`"


def _literal_text(value: Any) -> str:
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "None"
    if isinstance(value, (bool, int)):
        return str(value)
    if isinstance(value, float):
        # inf has no literal of its own; 1e999 reads back as inf
        return repr(value) if math.isfinite(value) else ("1e999" if value > 0 else "-1e999")
    return json.dumps(str(value), ensure_ascii=False)


_TOKEN = re.compile(
    r"""\s*(?:
      (?P<name>`(?:[^`]|``)*`)
    | (?P<text>"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')
    | (?P<number>[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)
    | (?P<op>==|!=|<=|>=|<|>|&)
    | (?P<word>[A-Za-z_][A-Za-z_0-9]*)
    )""",
    re.VERBOSE | re.DOTALL,
)
_FLIPPED = {"==": "==", "!=": "!=", "<": ">", "<=": ">=", ">": "<", ">=": "<="}
_MISSING_WORDS = ("None", "nan", "NaN")
_BOOLEAN_WORDS = {"True": True, "False": False}
# Stands for a missing value among the parsed literals (None is no literal of its own).
_MISSING = object()


def ge_row_condition(text: str) -> Dict[str, Any]:
    """The structured Great Expectations condition (as a mapping) of a condition text.

    Raises ``ValueError`` naming the construct and its position for anything
    outside the syntax of the module notes.
    """
    clauses = [_clause(tokens) for tokens in _split_conjunction(_tokenize(text), text)]
    if len(clauses) == 1:
        return clauses[0]
    return {"type": "and", "conditions": clauses}


def _tokenize(text: str) -> list:
    tokens, pos = [], 0
    while pos < len(text):
        if not text[pos:].strip():
            break
        match = _TOKEN.match(text, pos)
        if match is None:
            raise ValueError(f"Row condition {text!r}: unsupported text {text[pos:].strip()[:20]!r} at position {pos}.")
        kind = match.lastgroup
        tokens.append((kind, match.group(kind), match.start(kind)))
        pos = match.end()
    return tokens


def _split_conjunction(tokens: list, text: str) -> List[list]:
    clauses, current = [], []
    for token in tokens:
        if token[1] in ("and", "&"):
            clauses.append(current)
            current = []
        else:
            current.append(token)
    clauses.append(current)
    for clause in clauses:
        if len(clause) != 3:
            where = clause[0][2] if clause else len(text)
            raise ValueError(
                f"Row condition {text!r}: expected 'column operator value' clauses joined by 'and' "
                f"at position {where}."
            )
    return clauses


def _clause(tokens: list) -> Dict[str, Any]:
    left, (op_kind, op, op_pos), right = tokens
    if op_kind != "op" or op == "&":
        raise ValueError(f"Row condition: unsupported operator {op!r} at position {op_pos}.")
    if _is_column(left) and not _is_column(right):
        column, literal = left, right
    elif _is_column(right) and not _is_column(left):
        column, literal, op = right, left, _FLIPPED[op]
    else:
        raise ValueError(f"Row condition: a clause must compare one column with one value (position {left[2]}).")
    return _comparison(_column_name(column), op, _literal_value(literal), literal[2])


def _is_column(token) -> bool:
    kind, value, _ = token
    return kind == "name" or (kind == "word" and value not in _MISSING_WORDS and value not in _BOOLEAN_WORDS)


def _column_name(token) -> str:
    kind, value, _ = token
    return value[1:-1].replace("``", "`") if kind == "name" else value


def _literal_value(token):
    kind, value, pos = token
    if kind == "text":
        try:
            return ast.literal_eval(value)
        except (SyntaxError, ValueError):
            raise ValueError(f"Row condition: malformed text literal at position {pos}.") from None
    if kind == "number":
        return float(value) if any(c in value for c in ".eE") else int(value)
    if value in _BOOLEAN_WORDS:
        return _BOOLEAN_WORDS[value]
    if value in _MISSING_WORDS:
        return _MISSING
    raise ValueError(f"Row condition: unsupported value {value!r} at position {pos}.")


def _comparison(column: str, op: str, value, pos: int) -> Dict[str, Any]:
    if value is _MISSING:
        if op not in ("==", "!="):
            raise ValueError(f"Row condition: a missing value can only be compared with == or != (position {pos}).")
        return {"type": "nullity", "column": {"name": column}, "is_null": op == "=="}
    return {"type": "comparison", "column": {"name": column}, "operator": op, "parameter": value}


def _safe_condition_arguments(arguments: Dict[str, Any]) -> Dict[str, Any]:
    condition = arguments.get("row_condition")
    if condition is None:
        return arguments
    parser = arguments.get("condition_parser")
    if isinstance(condition, str):
        if parser in _GE_CONDITION_PARSERS:
            return arguments
        arguments.pop("condition_parser", None)
        arguments["row_condition"] = ge_row_condition(condition)
        return arguments
    if _hands_on_filter_text(condition):
        raise ValueError("Row conditions that pass a filter text on to the data library are not accepted.")
    return arguments


def _hands_on_filter_text(condition) -> bool:
    if hasattr(condition, "dict") and not isinstance(condition, Mapping):
        condition = condition.dict()
    if isinstance(condition, Mapping):
        if condition.get("type") == "pass_through" or "pass_through_filter" in condition:
            return True
        return any(_hands_on_filter_text(c) for c in condition.get("conditions") or ())
    return False

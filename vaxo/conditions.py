"""Condition texts: the one safe evaluator of row conditions over pandas frames.

A condition names a subset of a frame's rows, written in a closed subset of the
language of ``DataFrame.eval``: column names, bare (``age``) or in backquotes
(```marital-status```, a backquote inside doubled); literals (integers, floats,
``True``/``False``, strings in single or double quotes with backslash escapes,
bracketed lists of literals); comparisons ``==``, ``!=``, ``<``, ``<=``, ``>``,
``>=``, ``in``, ``not in``, also chained (``20.5 < age <= 40.5``); and ``and``,
``or``, ``not``, ``&``, ``|``, ``~`` with parentheses (``&`` and ``|`` bind like
``and`` and ``or``, as in ``DataFrame.eval``). Nothing else is read: no ``@``
names, attributes, calls, subscripts or arithmetic, so no text can run code.

Conventions:

- A mask is a NumPy bool array with one value per row of the frame, by position.
- Comparisons follow pandas: a missing value (NaN, None, NA) makes a comparison
  false except ``!=``, which is true; numbers compare as doubles (two integers
  exactly, float32 columns in float32); texts compare by code point; a text and
  a number are never equal, and ordering them raises ``TypeError``; unordered
  categorical columns refuse ``<``-style comparisons, ordered ones order by
  their categories. An object column that holds both numbers and texts (or a
  categorical one whose categories do) compares with values by ``==``, ``!=``,
  ``in`` and ``not in`` as Python compares each value (``1001`` equals
  ``1001.0`` and ``True`` equals ``1``, never the text ``"1001"``), and with
  itself by ``==`` and ``!=``; ordering it, or comparing it with another
  column, raises ``TypeError``.
- Every column is read in a type that holds its values exactly (float64, int64
  or uint64, nullable ones with their missing values marked); a column that none
  holds (integers beyond 64 bits, decimals float64 would round, float16) raises
  ``TypeError`` when a condition uses it.
- Date-time, duration and period columns (``datetime64``, with or without a time
  zone, ``timedelta64`` and ``period``, and categoricals of such values) compare
  with texts, as a pandas Series does: a date-time with an ISO 8601 timestamp
  (```d` == "2021-06-30 00:00:00"``; a text without an offset is read in the
  column's time zone; a year of five digits or more in the form pandas writes
  it, ``"292277026596-12-04 15:30:07"``), a duration with a duration text
  (```td` != "2 days 00:00:00"``), a period with a period text read in the column's frequency
  (```p` == "2021-06"``), and each with a column of its own kind and unit. A
  column of ``datetime.date`` objects compares as dates with date texts
  (```day` == "2021-06-30"``), and one of other date-time, duration or period
  objects (of one time zone or frequency) as a column of their kind, so that the
  texts written for their values read back. A text finer than the column's unit,
  a number, or any other use of such a column raises ``ValueError`` or
  ``TypeError`` naming it.
- Errors: a name that is no column raises ``pandas.errors.UndefinedVariableError``;
  malformed text raises ``SyntaxError``, as does a text nested more than 200
  levels deep (parentheses, brackets, ``not``, ``~`` and signs); the empty text
  and constructs outside the language raise ``ValueError`` naming the construct
  and its position (positions count characters from 0).
- A name stands for the column whose label has that text (:func:`name_text`: a
  label that is no text, such as an integer, by its ``str`` form); a name that
  two labels share is refused with ``ValueError``. The empty name is written
  as two backquotes.
- Writers build texts with :func:`quote_name` and :func:`quote_value` (and
  :func:`equality_condition`), which the evaluator reads back exactly; readers that need a text's structure (rather
  than its mask) take it from :func:`syntax_tree`.
"""
import datetime
import decimal
import math
import numbers
import re
import threading
from typing import Any, Dict, NamedTuple, Optional

import numpy as np
import pandas as pd
from pandas.errors import OutOfBoundsTimedelta, UndefinedVariableError

from vaxo import _native
from vaxo._column_reading import text_codes
from vaxo._validation import check_frame, checks_arguments, is_missing, shown, text_check

try:  # pandas 2 localises time zones through pytz, and raises its errors for missing local times
    from pytz.exceptions import InvalidTimeError as _PytzInvalidTimeError
except ImportError:
    _PytzInvalidTimeError = ValueError

__all__ = [
    "ConditionNode",
    "PreparedFrame",
    "column_names",
    "equality_condition",
    "evaluate",
    "name_text",
    "quote_name",
    "quote_value",
    "split_clauses",
    "syntax_tree",
    "value_literal",
]

_ORDER = _native.ConditionOrder
_ERROR_KIND = _native.ConditionErrorKind


def _encode(text):
    return text.encode("utf-8", "surrogatepass")


def _decode(raw):
    return raw.decode("utf-8", "surrogatepass")


def _reraise(error, condition):
    """Raises the public exception for a failure of the compiled evaluator."""
    kind, message, position, name = error.args
    if kind is _ERROR_KIND.UNKNOWN_NAME:
        raise UndefinedVariableError(name) from None
    if kind is _ERROR_KIND.SYNTAX:
        raise SyntaxError(message, ("<condition>", 1, position + 1, condition)) from None
    if kind is _ERROR_KIND.TYPE:
        raise TypeError(message) from None
    raise ValueError(message) from None


def _parse(condition):
    try:
        return _native.ConditionExpression(_encode(condition))
    except _native.ConditionError as error:
        _reraise(error, condition)


# The check of a condition text (a text of the grammar that the module's docstring describes).
_CONDITION = text_check("a condition text (str), such as \"age > 30 and income <= 5000\"")


@checks_arguments(condition=_CONDITION)
def column_names(condition: str) -> list:
    """The distinct column names ``condition`` uses, in order of first use.

    Parses the whole text, so it raises the errors of a malformed or refused text.
    """
    return [_decode(name) for name in _parse(condition).names]


class ConditionNode(NamedTuple):
    """One node of a parsed condition.

    ``kind`` is "or", "and", "not", "invert" (``~``), "compare", "name",
    "literal" or "list". ``children`` are the operand nodes (one for "not" and
    "invert"); ``ops`` the operators of a comparison between its operands
    ("==", "!=", "<", "<=", ">", ">=", "in", "not in"). ``value`` is a name's
    column name, a literal's value (integers exact, whatever their size) or a
    list's tuple of values. ``source`` is the text a name, literal or list was
    read from; ``position`` where the node starts, in characters from 0.
    """

    kind: str
    position: int
    children: tuple
    ops: tuple
    value: Any
    source: str


@checks_arguments(condition=_CONDITION)
def syntax_tree(condition: str) -> ConditionNode:
    """The root of ``condition``'s syntax tree, as the evaluator reads it.

    Parentheses leave no node of their own, and a sign before a number is part
    of the literal. Raises the errors of a malformed or refused text.
    """
    expression = _parse(condition)
    nodes = []
    for kind, position, children, ops, value, source in expression.nodes:
        # Children always precede their parent, so each is built already.
        nodes.append(ConditionNode(kind, position, tuple(nodes[c] for c in children), ops, value, source))
    return nodes[expression.root]


@checks_arguments(condition=_CONDITION)
def split_clauses(condition: str) -> list:
    """The top-level clauses of ``condition`` joined by ``and`` or ``&``, as texts.

    Quoted values and backquoted names are never cut (``brand`` and ``'x and y'``
    stay whole), nor is anything in parentheses or brackets. A text with a
    top-level ``or``/``|`` is one clause, since ``and`` binds tighter; a blank text
    has none. Clauses are stripped of surrounding blanks and are not checked
    beyond tokenizing, so ``a =< 1 and b`` splits into ``a =< 1`` and ``b``; an
    empty clause (as in ``a and and b``) is kept as ''.
    """
    try:
        spans = _native.condition_clauses(_encode(condition))
    except _native.ConditionError as error:
        _reraise(error, condition)
    return [condition[begin:end] for begin, end in spans]


def _text_categories(values):
    return [_encode(str(value)) for value in values]


def _add_text(native, key, series):
    codes, uniques = pd.factorize(series, use_na_sentinel=True)
    native.add_text_codes(key, codes.astype(np.int32), _text_categories(uniques), _ORDER.BY_VALUE)


def _unsupported(name, what):
    msg = (
        f"The column {name!r} holds {what}; a condition compares columns of numbers, "
        "texts or truth values only."
    )
    return TypeError(msg)


def _inexact(name, what):
    msg = (
        f"The column {name!r} holds {what}, which no float64, int64 or uint64 column holds "
        "exactly; convert the column to one of these types to compare it."
    )
    return TypeError(msg)


def _exact_integers(values, name):
    """Integers as an int64 array, else a uint64 array, holding each exactly."""
    for dtype in (np.int64, np.uint64):
        try:
            return np.array(values, dtype=dtype)
        except (OverflowError, TypeError, ValueError):
            pass
    raise _inexact(name, "integers beyond 64 bits")


def _exact_floats(values, name):
    """Numbers as a float64 array, provided each converts without rounding."""
    try:
        floats = np.array(values, dtype=np.float64)
    except (OverflowError, TypeError, ValueError):
        raise _inexact(name, "numbers beyond the range of float64") from None
    # Python compares a float with an int or a Decimal exactly.
    if not all(number == value for number, value in zip(floats.tolist(), values) if type(value) is not float):
        raise _inexact(name, "numbers that float64 would round")
    return floats


def _exact_numbers(values, name):
    """Present numbers (a NumPy array or a list of objects) as an int64, uint64 or float64
    array holding each exactly; ``TypeError`` where none does."""
    array = np.asarray(values)
    kind = array.dtype.kind
    if kind == "b":
        return array.astype(np.int64)
    if kind in "iu":
        wide = np.uint64 if kind == "u" and array.dtype.itemsize == 8 else np.int64
        return array.astype(wide, copy=False)
    if kind == "f":
        return array.astype(np.float64, copy=False)
    items = list(values)
    if all(isinstance(item, numbers.Integral) for item in items):
        return _exact_integers([int(item) for item in items], name)
    return _exact_floats(items, name)


def _add_exact(native, key, values, missing):
    """Numbers held exactly (int64, uint64 or float64) with the marks of missing values, if any."""
    if values.dtype == np.float64:
        if missing is not None:
            values = np.where(missing, np.nan, values)
        return native.add_float(key, np.ascontiguousarray(values), False)
    values = np.ascontiguousarray(values)
    add = native.add_uint if values.dtype == np.uint64 else native.add_int
    return add(key, values, None if missing is None else np.ascontiguousarray(missing, dtype=bool))


def _add_object_numbers(native, key, name, series):
    """An object column of numbers, missing values (None, NaN, NA) included."""
    missing = series.isna().to_numpy(dtype=bool)
    present = series.to_numpy(dtype=object)[~missing]
    exact = _exact_numbers(present, name)
    values = np.zeros(len(series), dtype=exact.dtype)
    values[~missing] = exact
    _add_exact(native, key, values, missing if missing.any() else None)


def _is_number(value):
    return isinstance(value, (numbers.Real, decimal.Decimal, np.bool_))


def _add_mixed(native, key, name, series, inferred):
    """An object column of numbers and texts (truth values are numbers, as Python compares them),
    missing values included, as two aligned parts: its numbers, held exactly, and its texts."""
    values = series.to_numpy(dtype=object)
    missing = series.isna().to_numpy(dtype=bool)
    texts = np.fromiter((isinstance(value, str) for value in values), dtype=bool, count=len(values))
    at_numbers = ~(missing | texts)
    present = values[at_numbers]
    foreign = [type(value).__name__ for value in present if not _is_number(value)]
    if foreign:
        raise _unsupported(name, f"values of type {inferred!r} ({foreign[0]} among them)")
    if not texts.any():
        return _add_object_numbers(native, key, name, series)
    exact = _exact_numbers(present, name)
    numbers_part = np.zeros(len(values), dtype=exact.dtype)
    numbers_part[at_numbers] = exact
    not_numbers = None
    if exact.dtype == np.float64:
        numbers_part[~at_numbers] = np.nan
    else:
        not_numbers = ~at_numbers
    codes, uniques = pd.factorize(np.where(texts, values, None), use_na_sentinel=True)
    native.add_mixed(key, numbers_part, not_numbers, codes.astype(np.int32), _text_categories(uniques))


def _numpy_type(dtype):
    """The NumPy dtype of the values of a numeric extension dtype (nullable, sparse), or None."""
    for attribute in ("numpy_dtype", "subtype"):
        value = getattr(dtype, attribute, None)
        if isinstance(value, np.dtype):
            return value
    return None


def _add_extension_numbers(native, key, name, series, values_type):
    """A nullable (or otherwise extension) column of truth values or numbers."""
    missing = series.isna().to_numpy(dtype=bool)
    has_missing = bool(missing.any())
    kind = values_type.kind
    if kind == "b" and not has_missing:
        return native.add_bool(key, np.ascontiguousarray(series.to_numpy(dtype=bool)))
    if kind in "biu":
        wide = np.uint64 if kind == "u" and values_type.itemsize == 8 else np.int64
        values = series.to_numpy(dtype=wide, na_value=0)
        return _add_exact(native, key, values, missing if has_missing else None)
    if kind == "f" and values_type.itemsize >= 4:
        values = np.ascontiguousarray(series.to_numpy(dtype=np.float64, na_value=np.nan))
        return native.add_float(key, values, values_type.itemsize == 4)
    raise _unsupported(name, f"values of dtype {series.dtype}")


def _add_categorical(native, key, name, series):
    dtype = series.dtype
    codes = np.ascontiguousarray(series.cat.codes.to_numpy(), dtype=np.int32)
    order = _ORDER.BY_POSITION if dtype.ordered else _ORDER.UNORDERED
    categories = dtype.categories
    if _time_column(name, dtype) is not None:
        # Date-times, durations and periods by their ticks, as such columns are held.
        return native.add_number_codes(key, codes, np.ascontiguousarray(categories.asi8, dtype=np.int64), order)
    inferred = pd.api.types.infer_dtype(categories, skipna=True)
    if inferred in ("string", "empty"):
        native.add_text_codes(key, codes, _text_categories(categories), order)
    elif inferred in ("integer", "floating", "mixed-integer-float", "boolean", "decimal"):
        values = categories.to_numpy()
        native.add_number_codes(key, codes, np.ascontiguousarray(_exact_numbers(values, name)), order)
    elif inferred in ("mixed-integer", "mixed"):
        # Compared as its values are; ordered or not, such categories are never ordered.
        _add_mixed(native, key, name, series.astype(object), inferred)
    else:
        raise _unsupported(name, f"categories of type {inferred!r}")


def _add_object(native, key, name, series):
    inferred = pd.api.types.infer_dtype(series, skipna=True)
    found = _object_times(name, series) if inferred in _OBJECT_TIME_TYPES else None
    if found is not None:
        return _add_time(native, key, series, found[1])
    if inferred in ("string", "empty"):
        _add_text(native, key, series)
    elif inferred == "boolean" and not series.isna().any():
        native.add_bool(key, np.ascontiguousarray(series.to_numpy(dtype=bool)))
    elif inferred in ("boolean", "integer", "floating", "mixed-integer-float", "integer-na", "decimal"):
        _add_object_numbers(native, key, name, series)
    elif inferred in ("mixed-integer", "mixed"):
        _add_mixed(native, key, name, series, inferred)
    elif inferred in _OBJECT_TIME_TYPES:
        msg = (f"The column {name!r} holds {inferred} values of more than one kind, time zone or frequency, which "
               "no one date-time, duration or period column holds; convert it with pd.to_datetime or "
               "pd.to_timedelta to compare it.")
        raise TypeError(msg)
    else:
        raise _unsupported(name, f"values of type {inferred!r}")


class _TimeColumn(NamedTuple):
    """What the evaluator needs of a date-time, duration, date or period column: its name, its
    kind ("datetime", "timedelta", "date" or "period"), the unit of its ticks (a period column's
    dtype, whose frequency its ticks count) and its time zone (or None)."""

    name: str
    kind: str
    unit: str
    tz: Any


# Nanoseconds per tick of each unit pandas keeps date-times and durations in, and of the days
# that a column of dates is held in.
_NANOSECONDS = {"D": 86400 * 10**9, "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}
# A timestamp text starts with its year (ISO 8601); "now" and "today" would change meaning over time.
_TIMESTAMP_START = re.compile(r"\s*[+-]?\d")
# The duration text pandas writes ("-106752 days +00:12:43.145224193"): the days, then a time of
# day added to them.
_DURATION_TEXT = re.compile(r"\s*(-?\d+) days \+?(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?\s*")
# The timestamp text pandas writes ("-290308-12-21 19:59:05.224193+00:00"): a date of the proleptic
# Gregorian calendar (year 0 the one before year 1), a time of day and an offset from UTC.
_TIMESTAMP_TEXT = re.compile(
    r"\s*([+-]?\d+)-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([+-])(\d{2}):(\d{2}))?\s*")
# A date whose year has five digits or more, which pandas misreads or refuses.
_LONG_YEAR = re.compile(r"\s*[+-]?\d{5,}-")
# Days of 400 years of that calendar, after which its dates repeat.
_GREGORIAN_CYCLE_DAYS = 146097
_EXAMPLES = {"datetime": 'a timestamp text such as "2021-06-30 00:00:00"',
             "timedelta": 'a duration text such as "2 days 00:00:00"',
             "date": 'a date text such as "2021-06-30"',
             "period": 'a period text such as "2021-06"'}
_EPOCH_DAY = datetime.date(1970, 1, 1).toordinal()


def _time_column(name, dtype) -> Optional[_TimeColumn]:
    """The date-time, duration or period column of this dtype (a categorical one by its categories),
    or None for any other dtype."""
    if isinstance(dtype, pd.CategoricalDtype):
        return _time_column(name, dtype.categories.dtype)
    if isinstance(dtype, pd.DatetimeTZDtype):
        return _TimeColumn(name, "datetime", dtype.unit, dtype.tz)
    if isinstance(dtype, pd.PeriodDtype):
        return _TimeColumn(name, "period", dtype, None)
    if isinstance(dtype, np.dtype) and dtype.kind in "mM":
        unit = np.datetime_data(dtype)[0]
        if unit in _NANOSECONDS and unit != "D":
            return _TimeColumn(name, "datetime" if dtype.kind == "M" else "timedelta", unit, None)
    return None


# What an object column of such values is read as: ``datetime.date`` objects as dates; date-times,
# durations and periods as the pandas column they make.
_OBJECT_TIME_TYPES = ("date", "datetime", "datetime64", "timedelta", "timedelta64", "period")
_TIME_OBJECTS = (datetime.date, datetime.timedelta, pd.Period, np.datetime64, np.timedelta64)


def _first_present(series):
    """The first value of an object column that is not missing (None if there is none)."""
    values = series.to_numpy(dtype=object)
    for value in values[:64]:
        if not is_missing(value):
            return value
    present = ~pd.isna(values)
    return values[present.argmax()] if present.any() else None


def _object_times(name, series):
    """The date, date-time, duration or period column that an object column of such values (all of
    one kind, time zone and frequency) is read as, with its int64 ticks (0 where missing); None for
    any other column."""
    if not (isinstance(series.dtype, np.dtype) and series.dtype.kind == "O"):
        return None
    # The first value settles it for most columns, without a look at every value.
    if not isinstance(_first_present(series), _TIME_OBJECTS):
        return None
    if pd.api.types.infer_dtype(series, skipna=True) not in _OBJECT_TIME_TYPES:
        return None
    missing = series.isna().to_numpy(dtype=bool)
    present = series.to_numpy(dtype=object)[~missing]
    ticks = np.zeros(len(series), dtype=np.int64)
    # A date-time is a date too, and would lose its time of day as one.
    if all(isinstance(value, datetime.date) and not isinstance(value, datetime.datetime) for value in present):
        ticks[~missing] = [value.toordinal() - _EPOCH_DAY for value in present]
        return _TimeColumn(name, "date", "D", None), ticks
    try:
        array = pd.array(list(present))
    except (ValueError, TypeError):  # time zones or frequencies that differ, say
        return None
    column = _time_column(name, array.dtype)
    if column is None:
        return None
    ticks[~missing] = array.asi8
    return column, ticks


def _add_time(native, key, series, ticks=None):
    """A date-time, duration or period column as its int64 ticks (UTC for a time zone; ``ticks`` when
    given), missing values marked."""
    missing = series.isna().to_numpy(dtype=bool)
    values = np.ascontiguousarray(series.array.asi8 if ticks is None else ticks, dtype=np.int64)
    return native.add_int(key, values, missing if missing.any() else None)


def _time_ticks(column: _TimeColumn, literal) -> int:
    """The ticks of ``column``'s unit that the text ``literal`` stands for, read as pandas reads it."""
    if not isinstance(literal, str):
        msg = f"The column {column.name!r} holds {column.kind} values; compare it with {_EXAMPLES[column.kind]}, not {literal!r}."
        raise TypeError(msg)
    try:
        if column.kind == "timedelta":
            value = _duration(literal)
        elif not _TIMESTAMP_START.match(literal):
            raise ValueError("not an ISO 8601 timestamp" if column.kind != "period" else "not a period")
        elif column.kind == "period":
            value = pd.Period(literal, freq=column.unit.freq)
        else:
            value = _timestamp(literal)
    except ValueError as error:
        raise ValueError(f"The text {literal!r} compared with the column {column.name!r} is not "
                         f"{_EXAMPLES[column.kind]} ({error}).") from None
    if value is pd.NaT:
        raise ValueError(f"A missing value ({literal!r}) cannot be compared with the column {column.name!r}; "
                         f"test the column for it instead ({quote_name(column.name)} != {quote_name(column.name)}).")
    if column.kind == "period":
        return value.ordinal
    if column.kind in ("datetime", "date"):
        value = _in_zone_of(column, value, literal)
    nanoseconds = value if isinstance(value, int) else int(value.asm8.astype(np.int64)) * _NANOSECONDS[value.unit]
    ticks, remainder = divmod(nanoseconds, _NANOSECONDS[column.unit])
    if remainder:
        raise ValueError(f"The text {literal!r} is finer than the unit {column.unit!r} of the column "
                         f"{column.name!r}; no value of the column equals it.")
    return ticks


def _duration(literal: str):
    """The duration the text ``literal`` stands for: a Timedelta, or, for the text pandas writes for a
    duration beyond the nanosecond range (of a column in seconds, say), its nanoseconds as an int."""
    try:
        return pd.Timedelta(literal)
    except (OutOfBoundsTimedelta, OverflowError, ValueError):
        # pandas 3 tells a duration beyond its range apart (OutOfBoundsTimedelta); pandas 2
        # raises a plain overflow or "cannot convert input" for it, as for a text it cannot read.
        match = _DURATION_TEXT.fullmatch(literal)
        if match is None:
            raise
    days, hours, minutes, seconds, fraction = match.groups()
    whole_seconds = int(days) * 86400 + int(hours) * 3600 + int(minutes) * 60 + int(seconds)
    return whole_seconds * 10**9 + int((fraction or "").ljust(9, "0"))


class _FarTimestamp(NamedTuple):
    """A date-time beyond the years pandas reads: its nanoseconds since the epoch on the clock of
    its text, and the text's offset from UTC in nanoseconds (None for a text without one)."""

    nanoseconds: int
    offset: Optional[int]


def _timestamp(literal: str):
    """The date-time the text ``literal`` stands for: a Timestamp, or, for the text pandas writes for
    a date-time beyond the years it reads (of a column in seconds, say), a _FarTimestamp."""
    if not _LONG_YEAR.match(literal):
        return pd.Timestamp(literal)
    match = _TIMESTAMP_TEXT.fullmatch(literal)
    if match is None:
        raise ValueError("a year of five digits or more is read in the form 'YYYYY-MM-DD HH:MM:SS', "
                         "with a fraction of a second and an offset if any")
    year, month, day, hour, minute, second, fraction, sign, offset_hours, offset_minutes = match.groups()
    # The date's place in its 400-year cycle, which datetime.date reads and checks.
    cycles, year_of_cycle = divmod(int(year) - 1, 400)
    date = datetime.date(year_of_cycle + 1, int(month), int(day))
    days = date.toordinal() - _EPOCH_DAY + cycles * _GREGORIAN_CYCLE_DAYS
    time = datetime.time(int(hour), int(minute), int(second))
    seconds = days * 86400 + time.hour * 3600 + time.minute * 60 + time.second
    offset = None
    if sign:
        offset = datetime.timedelta(hours=int(offset_hours), minutes=int(offset_minutes))
        if offset >= datetime.timedelta(days=1):
            raise ValueError(f"the offset {sign}{offset_hours}:{offset_minutes} is a day or more")
        offset = (-1 if sign == "-" else 1) * (offset // datetime.timedelta(seconds=1)) * 10**9
    return _FarTimestamp(seconds * 10**9 + int((fraction or "").ljust(9, "0")), offset)


def _in_zone_of(column: _TimeColumn, value, literal):
    """The Timestamp ``value`` in the column's time zone; a _FarTimestamp as its nanoseconds since the
    epoch in UTC."""
    far = isinstance(value, _FarTimestamp)
    if (value.offset if far else value.tz) is not None and column.tz is None:
        held = "dates" if column.kind == "date" else "date-times without a time zone"
        raise TypeError(f"The column {column.name!r} holds {held}; compare it with "
                        f"a timestamp text without an offset, not {literal!r}.")
    if far:
        offset = value.offset
        if offset is None and column.tz is not None:
            fixed = column.tz.utcoffset(None)
            if fixed is None:
                raise ValueError(f"The text {literal!r} names no single time in the time zone of the column "
                                 f"{column.name!r} (its rules stop short of that year); give its offset.")
            offset = fixed // datetime.timedelta(microseconds=1) * 1000
        return value.nanoseconds - (offset or 0)
    if value.tz is None and column.tz is not None:
        try:
            return value.tz_localize(column.tz)
        except (ValueError, TypeError, _PytzInvalidTimeError) as error:  # a local time that is missing or ambiguous there
            raise ValueError(f"The text {literal!r} names no single time in the time zone of the column "
                             f"{column.name!r} ({error}); give its offset.") from None
    return value


def _resolved_time_literals(condition: str, columns: Dict[str, _TimeColumn]) -> str:
    """``condition`` with every text compared with a date-time or duration column written as that
    column's ticks, the form in which the evaluator holds such a column."""
    edits = {}
    _resolve_times(syntax_tree(condition), columns, edits)
    for position, (source, replacement) in sorted(edits.items(), reverse=True):
        condition = condition[:position] + replacement + condition[position + len(source):]
    return condition


def _resolve_times(node: "ConditionNode", columns, edits) -> None:
    if node.kind == "compare":
        _resolve_comparison(node, columns, edits)
        return
    if node.kind == "name" and node.value in columns:
        column = columns[node.value]
        msg = (f"The column {column.name!r} holds {column.kind} values; a condition can only compare it "
               f"with {_EXAMPLES[column.kind]} or with a column of its kind.")
        raise TypeError(msg)
    for child in node.children:
        _resolve_times(child, columns, edits)


def _resolve_comparison(node, columns, edits) -> None:
    operands = node.children
    for position, operand in enumerate(operands):
        if operand.kind not in ("name", "literal", "list"):
            _resolve_times(operand, columns, edits)
            continue
        neighbours = [other for other in operands[max(position - 1, 0):position + 2] if other is not operand]
        names = neighbours + [operand] if operand.kind == "name" else neighbours
        times = [columns.get(other.value) for other in names if other.kind == "name"]
        present = [time for time in times if time is not None]
        if not present:
            continue
        if len({(time.kind, time.unit, time.tz) for time in present}) > 1 or len(present) < len(times):
            shown_times = sorted({f"{t.name!r} ({t.kind}, unit {t.unit!r}, time zone {t.tz})" for t in present})
            others = " and a column of another kind" if len(present) < len(times) else ""
            raise TypeError(f"The columns {', '.join(shown_times)}{others} cannot be compared: "
                            "compare date-time and duration columns with columns of their kind, unit and time zone.")
        column = present[0]
        if operand.kind == "literal":
            edits[operand.position] = (operand.source, str(_time_ticks(column, operand.value)))
        elif operand.kind == "list":
            ticks = ", ".join(str(_time_ticks(column, value)) for value in operand.value)
            edits[operand.position] = (operand.source, f"[{ticks}]")


def _add_column(native, key, name, series):
    """Hands one column to the evaluator in a form that holds its values exactly."""
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return _add_categorical(native, key, name, series)
    if _time_column(name, dtype) is not None:
        return _add_time(native, key, series)
    if isinstance(dtype, pd.StringDtype):
        return _add_text(native, key, series)
    if isinstance(dtype, np.dtype):
        kind = dtype.kind
        if kind == "b":
            return native.add_bool(key, np.ascontiguousarray(series.to_numpy()))
        if kind in "iu":
            return _add_exact(native, key, _exact_numbers(series.to_numpy(), name), None)
        if kind == "f" and dtype.itemsize >= 4:
            values = np.ascontiguousarray(series.to_numpy(), dtype=np.float64)
            return native.add_float(key, values, dtype == np.float32)
        if kind == "O":
            return _add_object(native, key, name, series)
        if kind in "US":
            return _add_text(native, key, series)
        raise _unsupported(name, f"values of dtype {dtype}")
    reading = text_codes(series)
    if reading is not None:  # texts held by arrow, or by its dictionaries, as the engine reads them
        codes = np.ascontiguousarray(reading.codes, dtype=np.int32)
        return native.add_text_codes(key, codes, _text_categories(reading.keys), _ORDER.BY_VALUE)
    values_type = _numpy_type(dtype)
    if values_type is not None and values_type.kind in "biuf":
        return _add_extension_numbers(native, key, name, series, values_type)
    raise _unsupported(name, f"values of dtype {dtype}")


class PreparedFrame:
    """A frame made ready for many conditions.

    Each column is handed to the evaluator once, when a condition first uses it
    (text columns are factorized into codes then); later conditions reuse it.
    The frame must not change while it is prepared. Safe for concurrent use:
    columns are prepared one thread at a time, and each evaluation reads the
    columns prepared when it starts, which nothing changes afterwards.
    """

    @checks_arguments(frame=check_frame)
    def __init__(self, frame: pd.DataFrame):
        self._frame = frame
        self._native = _native.ConditionFrame(len(frame))
        self._lock = threading.Lock()
        # Made by `_name_maps` when first needed.
        self._labels = None
        self._times = None
        # Name text -> what `_object_times` found for an object column, once looked at: the time
        # column it is read as and its ticks (until the evaluator holds them), or None.
        self._object_times = {}

    @property
    def frame(self) -> pd.DataFrame:
        """The prepared frame."""
        return self._frame

    def _name_maps(self):
        """Name text -> column positions, and name text -> date-time, duration or period column (or
        None for an object column, which its values may make a time column)."""
        if self._labels is None:
            labels, times = {}, {}
            for position, (label, dtype) in enumerate(zip(self._frame.columns, self._frame.dtypes)):
                name = name_text(label)
                labels.setdefault(name, []).append(position)
                column = _time_column(name, dtype)
                if column is not None or (isinstance(dtype, np.dtype) and dtype.kind == "O"):
                    times[name] = column
            self._times = times
            self._labels = labels
            return labels, times
        return self._labels, self._times

    def _positions(self, name):
        """The positions of the columns that the name text ``name`` stands for."""
        return self._name_maps()[0].get(name, ())

    def _time_columns(self, keys) -> Dict[str, _TimeColumn]:
        """The date-time, duration, date and period columns among the names ``keys`` (a condition's,
        encoded)."""
        labels, times = self._name_maps()
        if not times:
            return {}
        found = {}
        for key in keys:
            name = _decode(key)
            if name not in times or len(labels[name]) != 1:
                continue
            column = times[name]
            if column is None:
                if name not in self._object_times:
                    self._object_times[name] = _object_times(name, self._frame.iloc[:, labels[name][0]])
                found_times = self._object_times[name]
                column = None if found_times is None else found_times[0]
            if column is not None:
                found[name] = column
        return found

    def _prepare(self, key):
        if self._native.has(key):
            return
        name = _decode(key)
        positions = self._positions(name)
        if not positions:
            return  # the evaluator reports the unknown name with its position
        if len(positions) > 1:
            raise ValueError(f"The column name {name!r} is not unique in the frame.")
        series = self._frame.iloc[:, positions[0]]
        found_times = self._object_times.get(name)
        if found_times is not None and found_times[1] is not None:
            # An object column of times read for its literals: its ticks are made already.
            _add_time(self._native, key, series, found_times[1])
            self._object_times[name] = (found_times[0], None)  # the evaluator holds them now
            return
        _add_column(self._native, key, name, series)

    @checks_arguments(condition=_CONDITION)
    def evaluate(self, condition: str) -> np.ndarray:
        """The mask of ``condition`` over the frame: a bool array, one value per row."""
        expression = _parse(condition)
        times = self._time_columns(expression.names)
        if times:
            # Such columns are held as ticks: the texts they are compared with become ticks too.
            expression = _parse(_resolved_time_literals(condition, times))
        missing = [key for key in expression.names if not self._native.has(key)]
        if missing:
            with self._lock:
                for key in missing:
                    self._prepare(key)
        try:
            return self._native.evaluate(expression)
        except _native.ConditionError as error:
            _reraise(error, condition)


@checks_arguments(frame=check_frame, condition=_CONDITION)
def evaluate(frame: pd.DataFrame, condition: str) -> np.ndarray:
    """The mask of ``condition`` over ``frame``: a bool array, one value per row.

    For many conditions over one frame, use :class:`PreparedFrame`.
    """
    return PreparedFrame(frame).evaluate(condition)


def name_text(label) -> str:
    """The text by which a condition names the column labelled ``label``: a text label
    itself, any other label (an integer, say) its ``str`` form."""
    return label if isinstance(label, str) else str(label)


def quote_name(name, bare: bool = False) -> str:
    """The column label ``name`` as a name of the condition language: its text
    (:func:`name_text`) in backquotes, a backquote inside doubled (```a b``` for ``a b``,
    ```0``` for the label 0, two backquotes for the empty name).

    With ``bare`` true, a name that the evaluator reads as itself without backquotes
    (``age``, not ``and`` or ``a-b``) is written bare. The evaluator resolves a name text
    to the column whose label has that text, so the label is read back whatever its type.
    """
    text = name_text(name)
    if bare and _reads_as_bare_name(text):
        return text
    return "`" + text.replace("`", "``") + "`"


def _reads_as_bare_name(text):
    if not text.isidentifier():
        return False
    try:
        node = syntax_tree(text)
    except (SyntaxError, ValueError, TypeError):
        return False
    return node.kind == "name" and node.value == text


def _escape_table(quote):
    table = {ord("\\"): "\\\\", ord(quote): "\\" + quote, ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t"}
    for code in [*range(0x20), 0x7F]:
        table.setdefault(code, f"\\x{code:02x}")
    for code in range(0xD800, 0xE000):  # lone surrogates, written so the text stays valid UTF-8
        table[code] = f"\\u{code:04x}"
    return table


_ESCAPES = {"'": _escape_table("'"), '"': _escape_table('"')}
_DOUBLE_QUOTE = '"'


def quote_value(value, quote: str = "'") -> str:
    """``value`` as a literal of the condition language.

    Texts go between ``quote`` (a single or double quote) with backslash escapes;
    truth values as ``True``/``False``; integers in full; floats by ``repr``
    (``inf`` and ``-inf`` included), so they read back to the same double;
    date-times and durations (pandas, NumPy or ``datetime`` ones), dates and
    periods as the texts pandas writes for them (``"2021-06-30 00:00:00"``,
    ``"2 days 00:00:00"``, ``"2021-06-30"``, ``"2021-06"``), which read back to
    the same value against a column of their kind. A missing
    value (NaN, NaT) has no literal and raises ``ValueError``; other types raise
    ``TypeError``.
    """
    if quote not in _ESCAPES:
        raise ValueError(f"The 'quote' argument must be ' or \". Got {quote!r} instead.")
    if isinstance(value, str):
        return quote + value.translate(_ESCAPES[quote]) + quote
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    time_text = _time_text(value)
    if time_text is not None:
        return quote_value(time_text, quote)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        if math.isnan(number):
            raise ValueError("A missing value (NaN) cannot be written in a condition; test the column for it instead.")
        return repr(number)
    msg = f"The 'value' argument must be a text, a number or a truth value. Got {type(value).__name__} {shown(value)} instead."
    raise TypeError(msg)


def _time_text(value) -> Optional[str]:
    """The text pandas writes for a date-time, duration, date or period (None for any other value)."""
    if isinstance(value, (np.datetime64, datetime.datetime)):
        value = pd.Timestamp(value)
    elif isinstance(value, (np.timedelta64, datetime.timedelta)):
        value = pd.Timedelta(value)
    elif isinstance(value, (datetime.date, pd.Period)):
        return str(value)
    elif value is not pd.NaT:
        return None
    if value is pd.NaT:
        raise ValueError("A missing value (NaT) cannot be written in a condition; test the column for it instead.")
    return str(value)


def equality_condition(name, value) -> str:
    """The condition "the column ``name`` holds ``value``", as the evaluator reads it back.

    A missing value (None, NaN, NaT, NA) compares the column with itself by ``!=``,
    which holds exactly for the rows where the column is missing.
    """
    quoted = quote_name(name)
    if is_missing(value):
        return f"{quoted} != {quoted}"
    return f"{quoted} == {value_literal(value)}"


def value_literal(value) -> str:
    """A value as segment names and group conditions write it: :func:`quote_value` with double
    quotes; a value of any other type (a ``datetime.time``, say) as its text in double quotes."""
    try:
        return quote_value(value, quote=_DOUBLE_QUOTE)
    except TypeError:
        return quote_value(str(value), quote=_DOUBLE_QUOTE)

"""Checks and conversions of what the public functions receive, before the compiled core sees it.

Every caller of a kernel turns its input into clean arrays here, once, at the public
boundary: one-dimensional arrays, contiguous float64 values (NaN for a missing value),
int64 category codes in order of first appearance (-1 for a missing value), a binary
variable of two texts as 0.0 and 1.0 in ascending order, frames as one array whose
nullable columns hold NaN for their missing values (NumPy cannot compare pd.NA), and equal
lengths. Each error names the argument it is about; ``vaxo._native`` checks the same
things with the same messages, so a kernel called directly fails the same way.

Input that is valid but most likely not what was meant (a group value that never occurs)
gets an ``InputWarning``, attributed to the caller's line outside vaxo. Values quoted in
messages are shown as plain Python values (``1.5``, not ``np.float64(1.5)``). A warning
about a whole run's input, checked by more than one of its steps, is given once per text
inside `one_run` (a scan, or a pipeline's run with the runs it starts).

A public function or constructor declares the checks of its arguments once, with `checks_arguments`:
each check (`number_check`, `function_check`, `options_check` and the rest) takes the value and the
parameter's name, and makes the checks that the scans make of their own arguments (`check_number`,
`check_name_list`, `refuse_unknown_names`).
"""
import contextvars
import functools
import inspect
import math
import numbers
import os
import re
import sys
import threading
import warnings
from collections.abc import Iterable, Mapping
from contextlib import contextmanager
from decimal import Decimal
from fractions import Fraction
from typing import Callable, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.core.dtypes.dtypes import BaseMaskedDtype

from vaxo import _native
from vaxo._declarations import (Kind, base_check, checked_call_name, checked_where_read, checks_arguments,
                                declared_checks, kind_of, naming_known, of_kind, or_none, unchecked)
from vaxo._column_reading import TextCodes, arrow_type_is, joint_text_codes, sorted_text_codes, text_codes
from vaxo.utils import is_datetime_dtype, numpy_dtype_of, sorted_labels

__all__ = [
    "base_check",
    "BIN_COUNT",
    "binary_values",
    "BOUND",
    "category_codes",
    "check_column_name",
    "check_encoders",
    "check_encoders_decode",
    "check_frame",
    "check_interval",
    "check_name_list",
    "check_number",
    "check_orderings",
    "check_quantile_levels",
    "check_rows",
    "check_returned_number",
    "check_same_length",
    "check_seed",
    "check_series",
    "check_storable_text",
    "check_text",
    "check_threshold_intervals",
    "check_truth_value",
    "checked_call_name",
    "checked_where_read",
    "checks_arguments",
    "chosen_names_check",
    "CLUSTER_COUNT",
    "COLUMN_NAMES",
    "COLUMN_NAMES_KEPT",
    "CONCEPT_DRIFT_MEASURE_FUNCTIONS",
    "CORRELATION_MEASURE",
    "CORRELATION_THRESHOLD",
    "DATE_COLUMN_FIX",
    "declared_checks",
    "DRIFT_MEASURE_FUNCTIONS",
    "encoder_codes",
    "ENCODERS",
    "exact_array",
    "first_text",
    "float_range",
    "float_values",
    "frame_array",
    "frame_check",
    "frame_objects",
    "function_check",
    "functions_check",
    "further_keywords",
    "group_members",
    "held_dates",
    "held_values",
    "InputWarning",
    "instance_check",
    "INTERVAL",
    "is_int_kind",
    "is_time_dtype",
    "issue_limit_check",
    "Kind",
    "kind_of",
    "LEAKAGE_THRESHOLD",
    "list_like_items",
    "list_like_numbers",
    "MAX_BIN_COUNT",
    "MEASURE_NAMES",
    "merged_positions",
    "metric_filter_check",
    "METRIC_FUNCTION",
    "METRIC_FUNCTIONS",
    "METRIC_NAMES",
    "METRIC_NAMES_KEPT",
    "missing_argument",
    "name_list_check",
    "named_parameters",
    "naming_known",
    "NO_FURTHER_KEYWORDS",
    "not_numbers",
    "number_check",
    "of_kind",
    "one_dimensional",
    "one_run",
    "options_check",
    "or_none",
    "ordered_text_codes",
    "ORDERINGS",
    "PIPELINE_NAME",
    "PIPELINE_SEED",
    "plain_number",
    "threshold_float",
    "passes_threshold",
    "record_key_check",
    "refuse_made_keywords",
    "refuse_naming_none",
    "refuse_texts",
    "refuse_unknown_keywords",
    "refuse_unknown_names",
    "returned_text",
    "sample_check",
    "sample_values",
    "seed_check",
    "SEGMENT_ROWS",
    "segment_size_check",
    "shown",
    "storable_text_check",
    "STORED_INTEGER_RANGE",
    "text_check",
    "TEXT_COLUMN_FIX",
    "thread_limit_warning",
    "THRESHOLDS",
    "TREE_DEPTH",
    "TREE_THRESHOLD",
    "TREE_DEPTH_LIMIT",
    "TRUTH_VALUE",
    "truth_values_as_numbers",
    "unchecked",
    "warn_input",
    "warn_unknown_names",
]

_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


class InputWarning(UserWarning):
    """Input that vaxo accepts but that most likely does not mean what was intended."""


# The form of a VAXO_NUM_THREADS that the compiled core reads (C's strtoull of a whole text): leading white space,
# an optional plus sign, digits.
_THREAD_LIMIT_FORM = re.compile(r"[ \t\n\v\f\r]*\+?[0-9]+")


def thread_limit_warning(environ) -> Optional[str]:
    """The warning for a ``VAXO_NUM_THREADS`` in ``environ`` that the compiled core ignores (it reads a whole
    number of at least 1, and leaves the threads uncapped otherwise), saying what is used; None for an unset
    variable or one that the core reads."""
    text = environ.get("VAXO_NUM_THREADS")
    if text is None or (_THREAD_LIMIT_FORM.fullmatch(text) and int(text) >= 1):
        return None
    return (f"The environment variable VAXO_NUM_THREADS must be a whole number of at least 1, such as 4 (the most "
            f"threads of vaxo's compiled core and of its default models). It holds {text!r}, which is ignored: their "
            "threads are not capped. Set it to a whole number, or unset it, before importing vaxo.")


def shown(value):
    """The repr of a value as people read it: NumPy scalars as the Python values they hold."""
    return repr(_plain(value))


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        items = [_plain(item) for item in value]
        return type(value)(*items) if hasattr(value, "_fields") else type(value)(items)
    if isinstance(value, dict):
        return {_plain(key): _plain(item) for key, item in value.items()}
    return value


# Modules that call metrics on segments and nodes, where a group that never occurs is expected.
_ORCHESTRATION = tuple(
    os.path.join(_PACKAGE_FOLDER, name)
    for name in ("pipelines", "algorithms", "decisiontree.py", "eda_decisiontree.py", "pipeline.py", "snapshots.py")
)


class _RunWarnings:
    """What the run in progress has said: the texts of the warnings given with ``once_per_run``, and the
    warnings that other threads (the compiled core's, calling the tree back) gave, waiting to be said on the
    run's own thread, where they point at the caller's line as on one thread."""

    def __init__(self):
        self.thread = threading.get_ident()
        self.given = set()
        self.waiting = []
        self.lock = threading.Lock()

    def first(self, message) -> bool:
        """Whether ``message`` is said for the first time in the run (and now taken as said)."""
        with self.lock:
            if message in self.given:
                return False
            self.given.add(message)
            return True


# The run in progress; None outside a run.
_RUN_WARNINGS = contextvars.ContextVar("vaxo_run_warnings", default=None)


@contextmanager
def one_run():
    """The block of one scan or pipeline run; a run inside it belongs to it."""
    if _RUN_WARNINGS.get() is not None:
        yield
        return
    token = _RUN_WARNINGS.set(_RunWarnings())
    try:
        yield
    finally:
        _RUN_WARNINGS.reset(token)


def warn_input(message, in_scans=False, once_per_run=False, category=None):
    """Warn with ``InputWarning`` (or ``category``), pointing at the first caller outside the vaxo package.

    Only a direct call is warned about: scans, steps and trees call metrics on segments
    and nodes where an absent group is expected, not a mistake. A warning about the scan's
    own input (``in_scans``) is given there too; with ``once_per_run`` it is given once per
    text inside `one_run`, however many steps of the run check that input. A warning given inside a
    run on another thread than the run's waits for `say_waiting_warnings` on the run's thread.
    """
    run = _RUN_WARNINGS.get()
    if run is not None and once_per_run and not run.first(message):
        return
    if run is not None and threading.get_ident() != run.thread:
        with run.lock:
            run.waiting.append((message, in_scans, category))
        return
    _say(message, in_scans, category)


def say_waiting_warnings():
    """Say, on the run's own thread, the warnings that other threads gave in the run (see `warn_input`), in
    the order they were given."""
    run = _RUN_WARNINGS.get()
    if run is None or threading.get_ident() != run.thread:
        return
    with run.lock:
        waiting, run.waiting = run.waiting, []
    for message, in_scans, category in waiting:
        _say(message, in_scans, category)


def _say(message, in_scans, category):
    """The warning of `warn_input`, pointing at the first caller outside vaxo of the function that calls this."""
    level = _outside_level(quiet_in_orchestration=not in_scans, depth=1)
    if level is not None:
        warnings.warn(message, category or InputWarning, stacklevel=level)


def _outside_level(quiet_in_orchestration, depth=0):
    """The ``stacklevel`` of the first frame outside the vaxo package, for a warning that the caller
    of this function issues (``depth`` frames below the function that asks for the warning); None when
    ``quiet_in_orchestration`` and a scan, step or tree module is on the way."""
    level = 2 + depth
    frame = sys._getframe(2 + depth)
    while frame is not None and _inside_vaxo(frame):
        if quiet_in_orchestration and frame.f_code.co_filename.startswith(_ORCHESTRATION):
            return None
        frame = frame.f_back
        level += 1
    return level


def warn_unknown_names(argument, given, known, kind):
    """Warn, once for all of them, about the entries of the ``argument`` (a list of names, or a
    mapping keyed by name such as ``thresholds``) that name none of the ``known`` names (the
    metrics, measures or features a scan knows, ``kind`` saying which): such an entry is most
    likely a typo, and it is ignored."""
    known = list(dict.fromkeys(known))
    unknown = _unknown_entries(given, known)
    if not unknown:
        return
    names, listed = _listed(unknown), _listed(known) or "none"
    msg = (
        f"The {argument!r} argument names {names}, which is no {kind} that this scan knows, so the "
        f"entry is ignored. The {kind}s it knows are: {listed}."
    )
    warnings.warn(msg, InputWarning, stacklevel=_outside_level(quiet_in_orchestration=False))


def refuse_unknown_names(argument, given, known, kind, holder):
    """Raise ``ValueError`` naming the entries of the ``argument`` (a list of names) that name none of
    the ``known`` names (the ``kind``s of the ``holder``, such as the columns of the dataset): the
    argument would fail on them deep inside, or take them for something else."""
    known = list(dict.fromkeys(known))
    unknown = _unknown_entries(given, known)
    if unknown:
        msg = (
            f"The {argument!r} argument names {_listed(unknown)}, which is no {kind} of {holder}. "
            f"The {kind}s of {holder} are: {_listed(known) or 'none'}."
        )
        raise ValueError(msg)


def refuse_naming_none(argument, names, known, kind):
    """Raise ``ValueError`` when none of the ``names`` (a list, of the ``argument``) is one of the ``known`` names of
    the ``kind``s that a scan computes (its metrics, its measures): it would measure nothing, and be stored as a scan
    that did. Each name that is not known is warned of where the scan chooses among them."""
    known = list(dict.fromkeys(known))
    if any(name in known for name in names):
        return
    msg = (f"The {argument!r} argument names {_listed(names) or 'none'}, none of which is a {kind} that this scan "
           f"knows, so it would measure nothing. The {kind}s it knows are: {_listed(known) or 'none'}.")
    raise ValueError(msg)


def _refuse_empty_choice(listed, name, kind, none_means):
    """Raise ``ValueError`` for an empty list given as the argument ``name``, which would choose none of the
    ``kind``s (such as "metric names") where None asks for ``none_means``: the scan would have nothing to do."""
    if not listed:
        msg = (f"The {name!r} argument must be a list of {kind} that holds one at least, or None for {none_means}: an "
               "empty list chooses none, leaving the scan nothing to do. Got [] instead.")
        raise ValueError(msg)


def _unknown_entries(given, known):
    """The entries of ``given`` (one name or a collection of them) that are not ``known``, each once."""
    unknown = []
    for name in [given] if isinstance(given, str) else (list_like_items(given) or ()):
        if name not in known and name not in unknown:
            unknown.append(name)
    return unknown


def _listed(names):
    return ", ".join(shown(name) for name in names)


def _inside_vaxo(frame) -> bool:
    """Whether a frame runs vaxo's code: a vaxo file, or code that vaxo's modules generated (the
    constructors of data classes)."""
    if frame.f_code.co_filename.startswith(_PACKAGE_FOLDER):
        return True
    module = frame.f_globals.get("__name__", "")
    return frame.f_code.co_filename == "<string>" and (module == "vaxo" or module.startswith("vaxo."))


@of_kind("frame")
def check_frame(value, name, series_too=False):
    """Raise ``TypeError`` unless the value is a pandas DataFrame (or, with ``series_too``, a Series)."""
    kinds = (pd.DataFrame, pd.Series) if series_too else pd.DataFrame
    if isinstance(value, kinds):
        return
    expected = "a pandas DataFrame or Series" if series_too else "a pandas DataFrame"
    msg = f"The '{name}' argument must be {expected}. Got {type(value).__name__} instead."
    if isinstance(value, np.ndarray):
        msg += " Wrap an array as pandas.DataFrame(array, columns=names)."
    raise TypeError(msg)


def frame_check(series_too=False):
    """The check of a pandas DataFrame (with ``series_too``, a Series too): see `check_frame`."""
    checked = functools.partial(check_frame, series_too=series_too)
    checked.kind = Kind("frame", series=series_too)
    return checked


@of_kind("instance", of=("Series",))
def check_series(value, name):
    """Raise ``TypeError`` unless the value is a pandas Series: the values of one column, one per row, which
    are cut into parts and named by position."""
    if isinstance(value, pd.Series):
        return
    msg = f"The '{name}' argument must be a pandas Series, one value per row. Got {type(value).__name__} instead."
    if isinstance(value, pd.DataFrame):
        msg += " Take one column of a frame as frame[name]."
    elif isinstance(value, (list, tuple, np.ndarray, pd.Index, pd.Categorical)):
        msg += " Wrap the values as pandas.Series(values)."
    raise TypeError(msg)


@of_kind("rows")
def check_rows(value, name):
    """Raise ``TypeError`` unless the value is rows of data: a pandas DataFrame or a two-dimensional NumPy array."""
    if isinstance(value, pd.DataFrame) or (isinstance(value, np.ndarray) and value.ndim == 2):
        return
    if isinstance(value, np.ndarray):
        held = f"a {value.ndim}-dimensional array"
    else:
        held = "a pandas Series" if isinstance(value, pd.Series) else _held(value)
    msg = (f"The {name!r} argument must be rows of data: a pandas DataFrame, or a two-dimensional NumPy array. "
           f"Got {held} instead.")
    if isinstance(value, pd.Series):
        msg += " Make it a frame of one column first: series.to_frame()."
    elif isinstance(value, (list, tuple)):
        msg += " Make it a frame first, such as pandas.DataFrame(rows, columns=names)."
    raise TypeError(msg)


def list_like_items(value, ordered=False):
    """The items of a list-like value as a new list, NumPy and pandas scalars as the plain values they hold
    (names as plain ``str``); None for a value that is no list-like.

    A list-like is any iterable but a text: a list, tuple, one-dimensional NumPy array, pandas Index or
    Series, an iterator. A set is one too, its items sorted so that runs repeat, except where the order of
    the items carries meaning (``ordered``: pairs, intervals, shares per part), and so is a mapping (its
    keys) except there.
    """
    if value is None or isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        return None
    if isinstance(value, (set, frozenset)):
        return None if ordered else sorted_labels(_plain(item) for item in value)
    if ordered and isinstance(value, Mapping):
        return None
    if isinstance(value, np.ndarray) and value.ndim != 1:
        return None
    items = value.tolist() if isinstance(value, (np.ndarray, pd.Series, pd.Index)) else list(value)
    return [_plain(item) for item in items]


def plain_number(value):
    """A Decimal or Fraction as the float it stands for (vaxo computes with floats); any other value as it is."""
    if not isinstance(value, (Decimal, Fraction)):
        return value
    try:
        return float(value)
    except OverflowError:  # a Fraction beyond float's range
        return math.copysign(math.inf, value)
    except ValueError:  # a signalling NaN
        return math.nan


def threshold_float(value, maximize=True, name="threshold", score_type=float) -> float:
    """A tree's threshold ``value`` (the argument ``name``) as the Python float that a score of ``score_type``
    passes exactly when it passes ``value`` as NumPy compares them: above it with ``maximize``, else below it. A
    NumPy float narrower than a double compares in its own precision beside a score that NumPy does not widen it
    for (a Python float or int, a NumPy float no wider), and exactly beside a wider NumPy score (an np.float64);
    any other number (a Decimal, a Fraction, a large int, a long double) compares exactly. Raise ``TypeError`` for
    a value that is no number (a truth value included)."""
    if isinstance(value, float):  # np.float64 too
        return float(value)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, Decimal)):
        raise TypeError(f"The '{name}' argument must be a number, such as 0.5. {_got(value)}")
    if isinstance(value, np.floating) and value.dtype.itemsize < 8:
        if _widened_beside(score_type, value.dtype):
            return float(value)  # a double holds a narrower float exactly
        return _narrow_threshold_float(value, maximize)
    if isinstance(value, Decimal) and not value.is_finite():
        return float(value)
    if isinstance(value, np.floating) and not np.isfinite(value):
        return float(value)
    exact = Fraction(*value.as_integer_ratio()) if isinstance(value, np.floating) else Fraction(value)
    return _float_edge(exact, maximize)


def passes_threshold(score, threshold, maximize) -> bool:
    """Whether ``score`` passes a tree's ``threshold`` (as given): above it with ``maximize``, else below it, as
    NumPy compares the score's type with the threshold's (see `threshold_float`)."""
    edge = threshold_float(threshold, maximize, score_type=type(score))
    if isinstance(score, np.floating) and score.dtype.itemsize < 8:
        score = float(score)  # exactly: beside a Python float NumPy would round the edge to the score's precision
    return bool(score > edge if maximize else score < edge)


def _widened_beside(score_type, dtype) -> bool:
    """Whether NumPy compares a score of ``score_type`` with a float of the narrower ``dtype`` in a wider
    precision than the dtype's: a NumPy number whose type widens it; a Python float or int is taken as weak,
    in the dtype's own precision."""
    return issubclass(score_type, np.generic) and np.result_type(score_type, dtype) != dtype


def _float_edge(exact: Fraction, maximize: bool) -> float:
    """The double that a double passes (above it with ``maximize``, else below it) exactly when it passes
    ``exact``: the largest double at most ``exact``, or the smallest at least it."""
    largest = Fraction(sys.float_info.max)
    if exact > largest:
        return sys.float_info.max if maximize else math.inf
    if exact < -largest:
        return -math.inf if maximize else -sys.float_info.max
    nearest = float(exact)
    if maximize and Fraction(nearest) > exact:
        return math.nextafter(nearest, -math.inf)
    if not maximize and Fraction(nearest) < exact:
        return math.nextafter(nearest, math.inf)
    return nearest


def _narrow_threshold_float(value: np.floating, maximize: bool) -> float:
    """``threshold_float`` of a NumPy float narrower than a double: a score passes it where the score, rounded to
    the threshold's precision (to nearest, ties to even), passes; so the edge is the midpoint between the threshold
    and its neighbour on the passing side, that midpoint included where it rounds to the neighbour."""
    dtype = value.dtype
    if np.isnan(value):
        return math.nan
    toward = np.array(np.inf if maximize else -np.inf, dtype=dtype)
    with np.errstate(over="ignore"):  # the largest finite value's neighbour is infinite, as meant
        neighbour = np.nextafter(value, toward)
    if neighbour == value:  # an infinite threshold on the passing side: no score passes it
        return float(value)
    # Beyond the largest finite value, rounding overflows to infinity at the power of two past it.
    overflow = Fraction(2) ** np.finfo(dtype).maxexp

    def exact(number):
        return Fraction(float(number)) if np.isfinite(number) else math.copysign(1, number) * overflow

    midpoint = (exact(value) + exact(neighbour)) / 2
    edge = float(midpoint)  # a double holds the midpoint of two narrower floats exactly
    with np.errstate(over="ignore"):
        rounds_to_neighbour = np.array(edge).astype(dtype) == neighbour
    if rounds_to_neighbour:
        return math.nextafter(edge, -math.inf if maximize else math.inf)
    return edge


def list_like_numbers(value):
    """The numbers of a list-like value whose order carries meaning (the bounds of an interval, a share per
    part), Decimal and Fraction as floats: the value itself when it is a list or tuple holding neither, else
    a new tuple; None for a value that is no such list-like. The items are not checked to be numbers."""
    items = list_like_items(value, ordered=True)
    if items is None:
        return None
    if isinstance(value, (list, tuple)) and not any(isinstance(item, (Decimal, Fraction)) for item in value):
        return value
    return tuple(plain_number(item) for item in items)


def check_name_list(names, name, kind="column names", ordered=False):
    """The names as a new list of plain names (see `list_like_items`; ``ordered`` where their order carries
    meaning), or None for None. Raise ``TypeError`` for a value that is no list-like (``kind`` says of what):
    one text would be read letter by letter, or matched inside other names, and one label not at all."""
    if names is None:
        return None
    listed = list_like_items(names, ordered)
    if listed is not None:
        _refuse_nested_names(names, listed, name, kind)
        return listed
    if isinstance(names, (set, frozenset)):
        raise TypeError(f"The '{name}' argument must be a list of {kind} in order: a set has none. "
                        f"Got {_held(names)} instead.")
    # A text of several names ("psi, jensen_shannon") is shown as the list it most likely means, and so is
    # an array of several dimensions.
    parts = [part.strip() for part in names.split(",") if part.strip()] if isinstance(names, str) else []
    if isinstance(names, np.ndarray) and names.ndim > 1:
        parts = names.ravel().tolist()
    example = _listed(parts) if len(parts) > 1 else shown(names)
    msg = f"The '{name}' argument must be a list of {kind}, such as [{example}]. Got {_held(names)} instead."
    raise TypeError(msg)


def _refuse_nested_names(names, listed, name, kind):
    """Raise ``TypeError`` when an item of the listed names (see `check_name_list`) cannot name one column,
    such as a list of names inside the list: it would fail deep inside, as a value that cannot be hashed."""
    if all(_names_one_column(item) for item in listed):
        return
    flat = [part for item in listed for part in (list_like_items(item) or [item])]
    msg = (f"The '{name}' argument must be a list of {kind}, each item one name, such as [{_listed(flat)}]. "
           f"Got {_held(names)} instead.")
    raise TypeError(msg)


def _names_one_column(value) -> bool:
    """Whether the value can name one column: a text, a number or another label that pandas can look up;
    a list or set of names cannot."""
    try:
        hash(value)
    except TypeError:
        return False
    return not isinstance(value, frozenset)


@of_kind("name")
def check_column_name(value, name):
    """Raise ``TypeError`` unless the value can name one column (a text, a number or another label that
    pandas can look up): a list of names is no column name, nor pandas' NA, which neither equals nor
    differs from a name."""
    if value is pd.NA:
        raise TypeError(f"The '{name}' argument must be the name of one column. Got pandas' NA, a missing value, "
                        "instead.")
    if not _names_one_column(value):
        msg = f"The '{name}' argument must be the name of one column. Got {_held(value)} instead."
        raise TypeError(msg)


def check_text(value, name, what="a text"):
    """Raise ``TypeError`` unless the value is a text (``what`` says what it names, for the message): a list
    of names would reach the record store, which cannot keep it."""
    if not isinstance(value, str):
        raise TypeError(f"The '{name}' argument must be {what}. Got {_held(value)} instead.")


@of_kind("truth")
def check_truth_value(value, name):
    """The value as a plain ``bool`` when it is a truth value (Python's or NumPy's); raise ``TypeError``
    otherwise: a text such as "no" would count as true."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"The '{name}' argument must be True or False. Got {_held(value)} instead.")


def _held(value):
    """What a value that is not what an argument takes is, for a message: "the text 'a'", "list ['a']"."""
    if isinstance(value, (str, bytes)):
        return f"the text {shown(value)}"
    return f"{type(value).__name__} {shown(value)}"


@of_kind("text", storable=True)
def check_storable_text(value, name):
    """``value``; refused with ``ValueError`` when it is a text that UTF-8 cannot write: one that holds
    the stand-ins `os.fsdecode` leaves for the bytes of a file name that were no UTF-8. The record
    store keeps UTF-8 texts, and its driver would fail on it deep inside."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError as error:
            msg = (f"The {name!r} argument must be a text that UTF-8 can write. Got {value!r}, whose "
                   f"{value[error.start:error.end]!r} at position {error.start} stands for a byte of a file name "
                   "that was no UTF-8. Decode the file name with its own encoding, for example "
                   "os.fsencode(name).decode('latin-1').")
            raise ValueError(msg) from None
    return value


def check_number(value, name, expected, minimum=None, maximum=None, whole=False):
    """The value, a Decimal or Fraction as its float, when it is a number from ``minimum`` to ``maximum`` (either
    bound left open when None); with ``whole``, a whole number, which a Decimal, Fraction or float holding one
    gives as its int. Raise ``TypeError`` for a value of another kind (a bool, a text or a 0-d array included),
    ``ValueError`` for NaN, a number that is not whole where one must be, or one outside the bounds. ``expected``
    says what the argument takes, for the message."""
    number = plain_number(_held_whole_number(value) if whole else value)
    error = _number_refusal(number, whole, minimum, maximum)
    if error is None:
        return number
    raise error(f"The '{name}' argument must be {expected}. {_got(value)}")


def _held_whole_number(value):
    """The int that a Decimal, Fraction or float (NumPy's too) holding a whole number stands for, exactly; any
    other value as it is."""
    if isinstance(value, Decimal):
        return int(value) if value.is_finite() and value == value.to_integral_value() else value
    if isinstance(value, Fraction):
        return int(value) if value.denominator == 1 else value
    if isinstance(value, (float, np.floating)) and math.isfinite(value) and float(value).is_integer():
        return int(value)
    return value


def _number_refusal(number, whole=False, minimum=None, maximum=None):
    """The error that a value which must be a number (a whole number with ``whole``) from ``minimum`` to
    ``maximum`` gets: ``TypeError`` for a value of another kind (a truth value or a text included),
    ``ValueError`` for NaN, a number that is not whole or one outside the bounds; None for a number that fits."""
    if not isinstance(number, numbers.Real) or isinstance(number, (bool, np.bool_)):
        return TypeError
    if not isinstance(number, numbers.Integral) and math.isnan(number):  # an integer is no NaN, however large
        return ValueError
    if whole and not isinstance(number, numbers.Integral):
        return ValueError
    if (minimum is not None and number < minimum) or (maximum is not None and number > maximum):
        return ValueError
    return None


def _is_0d_array(value) -> bool:
    return isinstance(value, np.ndarray) and value.ndim == 0


def _got(value) -> str:
    """The end of the refusal of a number, showing the value it got: "Got 0.9 instead.". A 0-d NumPy array, which
    reads as the number it holds, is named as one, saying how to pass its number."""
    if _is_0d_array(value):
        hint = ": pass its number with .item()" if value.dtype.kind in "iuf" else ""
        return f"Got a 0-d array, {value!r}, instead{hint}."
    return f"Got {shown(value)} instead."


def _got_interval(interval, bounds) -> str:
    """The end of the refusal of an interval, as `_got` ends that of a number: a bound among its ``bounds`` (None
    unless it has two) that is a 0-d NumPy array is named as one."""
    if _is_0d_array(interval):
        return f"Got a 0-d array, {interval!r}, instead."
    sides = [side for side, bound in zip(("lower", "upper"), bounds or ()) if _is_0d_array(bound)]
    if not sides:
        return f"Got {shown(interval)} instead."
    listed = ", ".join(repr(bound) if _is_0d_array(bound) else shown(bound) for bound in bounds)
    if len(sides) == 1:
        return f"Got ({listed}) instead: its {sides[0]} bound is a 0-d array; pass its number with .item()."
    return f"Got ({listed}) instead: both its bounds are 0-d arrays; pass their numbers with .item()."


@of_kind("thresholds", none=True)
def check_threshold_intervals(thresholds, name="thresholds"):
    """The thresholds (the argument ``name``) as a new dict, or None for None, when they map each name to a
    (lower, upper) interval of two numbers: a list-like of two numbers (see `list_like_numbers`, which gives each
    interval as the scan takes it), neither a truth value. Raise ``TypeError`` for a value of another kind,
    ``ValueError`` for a list of another length, a NaN bound (no value compares with it) or a lower bound above the
    upper one."""
    if thresholds is None:
        return None
    if not isinstance(thresholds, Mapping):
        msg = (
            f"The {name!r} argument must map each metric or measure name to its (lower, upper) interval, "
            f"such as {{'accuracy': (0.8, 1.0)}}. Got {type(thresholds).__name__} {shown(thresholds)} instead."
        )
        raise TypeError(msg)
    checked = {}
    for key, interval in thresholds.items():
        bounds = list_like_numbers(interval)
        listed = bounds is not None
        refusals = [_number_refusal(bound) for bound in bounds] if listed and len(bounds) == 2 else [TypeError]
        if TypeError not in refusals:
            if ValueError in refusals:
                msg = (
                    f"The {name!r} entry {shown(key)} must be a (lower, upper) interval of two numbers that are "
                    f"not NaN (-inf or inf leaves a side open), such as {{{shown(key)}: (0.8, 1.0)}}. "
                    f"Got {shown(interval)} instead."
                )
                raise ValueError(msg)
            if not bounds[0] > bounds[1]:
                checked[key] = bounds
                continue
            msg = (
                f"The {name!r} entry {shown(key)} must be a (lower, upper) interval whose lower bound is not "
                f"above its upper bound, such as {{{shown(key)}: {shown(tuple(sorted(bounds)))}}}. "
                f"Got {shown(interval)} instead."
            )
            raise ValueError(msg)
        msg = (
            f"The {name!r} entry {shown(key)} must be a (lower, upper) interval of two numbers, such as "
            f"{{{shown(key)}: (0.8, 1.0)}}. {_got_interval(interval, bounds if listed and len(bounds) == 2 else None)}"
        )
        raise (ValueError if listed and len(bounds) != 2 else TypeError)(msg)
    return checked


@of_kind("orderings", none=True)
def check_orderings(orderings, name="orderings"):
    """The orderings as a new list of (smaller, larger) pairs of column names, or None for None: any list-like
    of pairs (an iterator of them too, or a two-dimensional array of one pair per row), each pair a list-like
    whose order is kept, so not a set. Raise ``TypeError`` for a value of another kind, ``ValueError`` for an
    entry of another length."""
    if orderings is None:
        return None
    entries = None if isinstance(orderings, Mapping) else list_like_items(orderings)
    if isinstance(orderings, np.ndarray) and orderings.ndim == 2:
        entries = list(orderings)
    pairs = []
    for entry in [orderings] if entries is None else entries:
        pair = None if entries is None else list_like_items(entry, ordered=True)
        if pair is not None and len(pair) == 2:
            pairs.append(tuple(pair))
            continue
        got = shown(entry) if entries is None else f"the entry {shown(entry)}"
        msg = (
            f"The {name!r} argument must be a list of (smaller, larger) pairs of column names, such as "
            f"[('start_date', 'end_date')]. Got {got} instead."
        )
        raise (ValueError if pair is not None else TypeError)(msg)
    return pairs


def check_returned_number(value, kind, function):
    """The value that a user's metric or measure (``function``, of the ``kind`` "metric" or "drift measure")
    gave, when it is a number (NaN where the figure is undefined); raise ``TypeError`` naming the function
    otherwise: an array, a text, None or a truth value would fail deep inside a scan, or compare wrongly."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return value
    msg = (f"The {kind} {_function_name(function)} must give one number, such as 0.8 (NaN where it is undefined), "
           f"for the values it is given. It gave {returned_text(value)} instead.")
    raise TypeError(msg)


def _function_name(function) -> str:
    return getattr(function, "__name__", repr(function))


def returned_text(value) -> str:
    """What a function returned, for a message: an array by its shape, anything else as `_held` shows it."""
    if isinstance(value, np.ndarray):
        return f"an array of shape {value.shape}"
    return "None" if value is None else _held(value)


@of_kind("interval")
def check_interval(value, name) -> None:
    """Raise unless the value is a (lower, upper) interval of two numbers (see `list_like_numbers`): ``TypeError``
    for a value of another kind, ``ValueError`` for a NaN bound or a lower bound above the upper one."""
    bounds = list_like_numbers(value)
    refusals = [_number_refusal(bound) for bound in bounds] if bounds is not None and len(bounds) == 2 else [TypeError]
    if TypeError in refusals:
        error = ValueError if bounds is not None and len(bounds) != 2 else TypeError
        raise error(f"The {name!r} argument must be a (lower, upper) interval of two numbers, such as (0.8, 1.0). "
                    f"{_got_interval(value, bounds if bounds is not None and len(bounds) == 2 else None)}")
    if ValueError in refusals or bounds[0] > bounds[1]:
        raise ValueError(f"The {name!r} argument must be a (lower, upper) interval of two numbers that are not NaN, "
                         f"the lower not above the upper, such as (0.8, 1.0). Got {shown(value)} instead.")


@of_kind("values", of="quantile levels", none=True)
def check_quantile_levels(value, name) -> Optional[list]:
    """The quantile levels as a new list of floats, or None for None, when they are a one-dimensional list-like of
    numbers from 0 to 1 (see `list_like_numbers`); ``TypeError`` for a value of another kind (a frame or a table
    included, whose column labels a list would read), ``ValueError`` for a NaN level or one outside 0 to 1."""
    if value is None:
        return None
    levels = None if isinstance(value, pd.DataFrame) else list_like_numbers(value)
    expected = "a list of quantile levels, numbers from 0 to 1, such as [0, 0.25, 0.5, 0.75]"
    if levels is None:
        tabled = isinstance(value, (pd.DataFrame, np.ndarray))
        held = f"{type(value).__name__} of shape {value.shape}" if tabled else _held(value)
        raise TypeError(f"The {name!r} argument must be {expected}. Got {held} instead.")
    refusals = [_number_refusal(level, minimum=0, maximum=1) for level in levels]
    if any(refusal is not None for refusal in refusals):
        error = TypeError if TypeError in refusals else ValueError
        raise error(f"The {name!r} argument must be {expected}. Got {shown(value)} instead.")
    return [float(level) for level in levels]


def refuse_unknown_keywords(function, given, known):
    """Raise ``TypeError``, worded as Python words it, for the first of the ``given`` keywords that is not
    among the ``known`` ones: a function that passes its further keywords on would otherwise ignore it."""
    for name in given:
        if name not in known:
            raise TypeError(f"{function}() got an unexpected keyword argument {name!r}")


def refuse_made_keywords(function, given, made):
    """Raise ``TypeError`` for the first of the ``given`` keywords that is among those ``made``, which the
    ``function`` sets itself where it passes its further keywords on: the receiver would get it twice."""
    for name in given:
        if name in made:
            raise TypeError(f"{function}() got the keyword argument {name!r}, which it sets itself.")


def named_parameters(*functions):
    """The names of the parameters of the functions (or classes) that can be given by keyword: neither
    the positional-only ones nor ``*args`` and ``**kwargs``."""
    return {name for function in functions for name, parameter in inspect.signature(function).parameters.items()
            if parameter.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)}


# ------------------------------------------------------------------ declared checks of arguments


def further_keywords(*receivers, made=()):
    """The check of the further keywords (``**kwargs``) of a function that passes them on to ``receivers``
    (functions or classes, or the names of keywords): a keyword that none of them takes is refused as Python
    refuses an unexpected keyword, since it would be dropped without a word, and so is one of those ``made``,
    which the function passes on itself. The receivers check the values themselves."""
    known = []  # the receivers' keywords, read at the first call: a receiver may be defined after the check

    def checked(value, name):
        if not known:
            names = {receiver for receiver in receivers if isinstance(receiver, str)}
            known.append(names | named_parameters(*(receiver for receiver in receivers if callable(receiver))))
        refuse_made_keywords(checked_call_name(), value, made)
        refuse_unknown_keywords(checked_call_name(), value, known[0])

    checked.receivers = receivers
    checked.kind = Kind("keywords", receivers=receivers, made=made)
    return checked


def number_check(expected, minimum=None, maximum=None, whole=False):
    """The check of a number (see `check_number`); ``expected`` says what the parameter takes."""
    checked = functools.partial(check_number, expected=expected, minimum=minimum, maximum=maximum, whole=whole)
    checked.kind = Kind("number", minimum=minimum, maximum=maximum, whole=whole)
    return checked


def options_check(known, kind):
    """The check of a list of names of options, each one of the ``known`` ones (``kind`` names them); None
    and an empty list ask for the default. The function gets the names as a new list of plain names, whatever
    list-like (a pandas Index or Series, an array) held them."""

    def checked(value, name):
        listed = check_name_list(value, name, f"{kind} names")
        if listed:
            refuse_unknown_names(name, listed, known, kind, "the pipeline")
        return listed

    checked.kind = Kind("names", of=f"{kind} names", known=True, options=tuple(known), none=True)
    return checked


def function_check(kind, example):
    """The check of one function, such as a metric (``kind``; ``example`` names one to give)."""

    def checked(value, name):
        if not callable(value):
            raise TypeError(f"The '{name}' argument must be {kind}, such as {example}. Got {_held(value)} instead.")

    checked.kind = Kind("function", of=kind)
    return checked


def functions_check(kind, example):
    """The check of a list of functions, such as metrics (``kind`` names one; ``example`` one to give)
    besides None and an empty list, which ask for the default."""

    def checked(value, name):
        if callable(value):  # one function, not in a list
            msg = (f"The '{name}' argument must be a list of {kind}s, such as [{example}]. Got the function "
                   f"{getattr(value, '__name__', type(value).__name__)} itself instead: give it in a list.")
            raise TypeError(msg)
        listed = list_like_items(value)
        if listed is None or not all(callable(item) for item in listed):
            msg = f"The '{name}' argument must be a list of {kind}s, such as [{example}]. Got {_held(value)} instead."
            raise TypeError(msg)

    checked.kind = Kind("functions", of=f"{kind}s")
    return checked


def instance_check(kinds, expected):
    """The check of an object of one of the classes ``kinds``; ``expected`` says what to give."""

    def checked(value, name):
        if not isinstance(value, kinds):
            raise TypeError(f"The '{name}' argument must be {expected}. Got {type(value).__name__} instead.")

    checked.kind = Kind("instance", of=expected)
    return checked


@of_kind("seed")
def check_seed(value, name="random_seed", purpose="the random split", example=2):
    """The seed (of ``purpose``) as `check_number` gives it; raise for one that scikit-learn's splitters and NumPy's
    generators refuse once they draw: it must be a whole number from 0 to 2**32 - 1 (a NumPy generator is none)."""
    expected = f"a whole number from 0 to 4294967295 that seeds {purpose}, such as {example}"
    if isinstance(value, (np.random.Generator, np.random.RandomState)):
        msg = (f"The '{name}' argument must be {expected}. Got a {type(value).__name__} instead: give "
               "the whole number it was made with.")
        raise TypeError(msg)
    return check_number(value, name, expected, minimum=0, maximum=2**32 - 1, whole=True)


def seed_check(purpose, example):
    """The check of a seed of ``purpose`` (see `check_seed`)."""
    checked = functools.partial(check_seed, purpose=purpose, example=example)
    checked.kind = Kind("seed")
    return checked


# What a threshold of absolute correlations takes.
CORRELATION_THRESHOLD = ("a number from 0 to 1, such as 0.9 (a feature whose absolute correlation is above it "
                         "leaks)")

# The checks of the arguments that the pipelines share.
METRIC_FUNCTIONS = or_none(functions_check("metric function", "vaxo.metrics.accuracy"))
METRIC_FUNCTION = or_none(function_check("a metric function", "vaxo.metrics.true_pos_rate"))
CORRELATION_MEASURE = function_check("a correlation measure function", "vaxo.measures.pearsons")
LEAKAGE_THRESHOLD = number_check(CORRELATION_THRESHOLD, minimum=0, maximum=1)
SEGMENT_ROWS = number_check("a number of rows of at least 0 (the size below which a segment is too small to report)",
                            minimum=0)
PIPELINE_SEED = seed_check("the pipeline's random draws", 4)


def text_check(what):
    """The check of a text (see `check_text`); ``what`` says what it names."""
    checked = functools.partial(check_text, what=what)
    checked.kind = Kind("text")
    return checked


def storable_text_check(what):
    """The check of a text that the record store keeps or looks up (see `check_text` and `check_storable_text`):
    any other value would reach its driver, which fails on it quoting its statement. ``what`` says what it names."""

    def checked(value, name):
        check_text(value, name, what)
        check_storable_text(value, name)

    checked.kind = Kind("text", storable=True)
    return checked


# The least and the greatest integer that the record store binds (a 64-bit signed integer).
STORED_INTEGER_RANGE = (-(2**63), 2**63 - 1)


def record_key_check(what):
    """The check of the key of a record that a text column holds (``what`` says what it names, such as "the id
    of a snapshot"), which the function gets as that text: a text that UTF-8 can write, or a whole number (a
    NumPy integer, a whole Decimal or Fraction) in `STORED_INTEGER_RANGE`, as its decimal text, which is how
    SQLite compares a number with a text column; so every store finds the same record. Any other value
    would reach the driver, which fails on it quoting its statement."""
    low, high = STORED_INTEGER_RANGE

    def checked(value, name):
        if isinstance(value, str):
            return check_storable_text(value, name)
        whole = _whole_number(value)
        if whole is not None and low <= whole <= high:
            return str(whole)
        number = not isinstance(value, (bool, np.bool_)) and isinstance(plain_number(value), numbers.Real)
        error = ValueError if number else TypeError
        raise error(f"The '{name}' argument must be {what}: a text, or a whole number from {low} to {high}. "
                    f"Got {_held(value)} instead.")

    checked.kind = Kind("name", of=what)
    return checked


def _whole_number(value) -> Optional[int]:
    """The int that a whole number (a NumPy integer, a Decimal or Fraction without a fraction part) stands
    for; None for a value of another kind, a truth value included."""
    if isinstance(value, (bool, np.bool_)):
        return None
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, Decimal) and not value.is_finite():
        return None
    if isinstance(value, (Decimal, Fraction)) and value == int(value):
        return int(value)
    return None


def name_list_check(kind="column names", ordered=False, kept=False, none=True):
    """The check of a list of names (see `check_name_list`), which the function gets as a new list of plain names,
    or, with ``kept``, as it was given; None is refused unless ``none``."""

    def checked(value, name):
        if value is None and not none:
            raise TypeError(f"The '{name}' argument must be a list of {kind}. Got None instead.")
        listed = check_name_list(value, name, kind, ordered)
        return None if kept else listed

    checked.kind = Kind("names", of=kind, ordered=ordered, none=none)
    return checked


def chosen_names_check(kind, none_means):
    """The check of a list of names (see `check_name_list`) that chooses some of those a scan would use (``kind``
    names them, such as "column names"), which the function gets as a new list, or None, asking for ``none_means``
    (such as "every feature"): an empty list is refused (see `_refuse_empty_choice`)."""

    def checked(value, name):
        listed = check_name_list(value, name, kind)
        if listed is not None:
            _refuse_empty_choice(listed, name, kind, none_means)
        return listed

    checked.kind = Kind("names", of=kind, empty=False, none=True)
    return checked


def metric_filter_check(registry, kept=False):
    """The check of the names of the metrics of the ``registry`` (a list of metrics, which those registered later
    join) that a scan computes, or None for all of them: a list of names (see `check_name_list`), which the function
    gets as a new list or, with ``kept``, as it was given. One that names none of the registry's metrics is refused,
    an empty one too: the scan would measure nothing (see `refuse_naming_none`)."""

    def checked(value, name):
        listed = check_name_list(value, name, "metric names")
        if listed is not None:
            _refuse_empty_choice(listed, name, "metric names", "all of them")
            refuse_naming_none(name, listed, [metric.__name__ for metric in registry], "metric")
        return None if kept else listed

    checked.kind = Kind("names", of="metric names", known=True, empty=False, none=True)
    return checked


def issue_limit_check(holder):
    """The check of a cap on the issues that the ``holder`` (a scan, a pipeline) keeps."""
    return number_check(f"a whole number of at least 0 (the most issues the {holder} keeps)", minimum=0, whole=True)


def segment_size_check(holder):
    """The check of a minimum segment size, in rows (None asks for the ``holder``'s default): a Decimal or
    Fraction is taken as its float, since the sizes it is held against are counted with NumPy."""

    def checked(value, name):
        number = plain_number(value)
        if _number_refusal(number, minimum=0) is None and math.isfinite(number):
            return number
        msg = (f"The {name!r} argument must be a number of rows of at least 0, or None for the {holder}'s default. "
               f"{_got(value)}")
        raise ValueError(msg)

    checked.kind = Kind("number", minimum=0, finite=True)
    return or_none(checked)


def encoder_codes(column, name, count: Optional[int]) -> np.ndarray:
    """The codes of a label-encoded column as integers; refused unless each is a whole number from 0 to
    ``count`` - 1, as its encoder made them (whole numbers held as floats are codes too), or, for an encoder
    of an unknown count (None), a whole number."""
    column = pd.Series(column, copy=False)
    values = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    wrong = ~(np.isfinite(values) & (values == np.round(values)))
    if count is not None:
        wrong |= ~((values >= 0) & (values < count))
    if wrong.any():
        codes = "whole numbers" if count is None else f"the whole numbers from 0 to {count - 1}"
        shown_value = shown(column.iloc[int(np.flatnonzero(wrong)[0])])
        msg = f"The column {shown(name)} must hold codes of its encoder, {codes}. Got {shown_value} instead."
        raise ValueError(msg)
    return values.astype(np.int64)


@of_kind("mapping", of="label encoders", none=True)
def check_encoders(value, name="encoders"):
    """The encoders as a new dict, or None for None, when they map column names to label encoders: objects
    that turn codes back into labels with ``inverse_transform``, as the fitted scikit-learn ``LabelEncoder`` that
    `vaxo.transforms.EncodeLabels.encode` returns for each column. Raise ``TypeError`` otherwise: a misspelt
    mapping would be ignored, and a wrong encoder fail deep inside a scan."""
    if value is None:
        return None
    example = "{'home': encoder}, the encoders that vaxo.transforms.EncodeLabels.encode returns"
    if not isinstance(value, Mapping):
        raise TypeError(f"The {name!r} argument must map each encoded column to its fitted LabelEncoder, such as "
                        f"{example}. Got {_held(value)} instead.")
    for key, encoder in value.items():
        if not callable(getattr(encoder, "inverse_transform", None)):
            msg = (f"The {name!r} entry {shown(key)} must be a fitted LabelEncoder (an object with inverse_transform, "
                   f"which turns codes back into labels), such as {example}. Got {_held(encoder)} instead.")
            raise TypeError(msg)
    return dict(value)


def check_encoders_decode(encoders, columns, features, values_of: Callable, name="encoders") -> None:
    """Refuse an entry of the encoders (see `check_encoders`) that names no column of the dataset (its
    ``columns``, by name), or whose encoder cannot decode the codes of the feature it names among the
    ``features`` that a scan's trees split on (``values_of(feature)``, the values of every row): the scan would
    ignore it, or fail on it once its trees name a segment. An encoder of another column, such as the target,
    is not read."""
    if not encoders:
        return
    refuse_unknown_names(name, list(encoders), list(columns), "column", "the dataset")
    features = set(features)
    for key, encoder in encoders.items():
        if key not in features:
            continue
        values = pd.Series(values_of(key), copy=False)
        present = pd.Series(pd.unique(values[~np.asarray(pd.isna(values), dtype=bool)]), dtype=object)
        classes = getattr(encoder, "classes_", None)
        try:
            encoder.inverse_transform(encoder_codes(present, key, None if classes is None else len(classes)))
        except (ValueError, TypeError, IndexError, KeyError) as error:
            msg = (f"The {name!r} entry {shown(key)} cannot decode the codes of the feature {shown(key)}: {error} "
                   "Give the encoder that encoded this column (as vaxo.transforms.EncodeLabels.encode returns "
                   "it), or leave the column out of the encoders.")
            raise ValueError(msg) from None


# The checks of what the scans and the pipelines of measures share.
TRUTH_VALUE = check_truth_value
THRESHOLDS = check_threshold_intervals
BOUND = number_check("a number, a bound of the interval that is tested (-inf or inf leaves that side open), such as "
                     "0.5")
# The most bins a continuous column is cut into: each bin takes memory in every sample binned.
MAX_BIN_COUNT = 1_000_000
BIN_COUNT = number_check(f"a whole number of at least 1 and at most {MAX_BIN_COUNT:,} (the bins of each continuous "
                         "feature)",
                         minimum=1, maximum=MAX_BIN_COUNT, whole=True)
CLUSTER_COUNT = or_none(number_check("a whole number of at least 1 (clusters)", minimum=1, whole=True))
# A tree's threshold, which a node's score passes above or below it (-inf or inf lets every score or none pass).
TREE_THRESHOLD = number_check("a number, the threshold that a segment's score passes, such as 0.5")
TREE_DEPTH = number_check("a whole number, the depth to which the trees grow (-1 or 0 for no limit), such as 5",
                          minimum=-1, whole=True)
# A depth that a caller gives a search's trees in place of the search's own: a limit, as the search has one.
TREE_DEPTH_LIMIT = number_check("a whole number of at least 1, the depth to which the trees grow, such as 5",
                                minimum=1, whole=True)
COLUMN_NAMES = name_list_check()
METRIC_NAMES = name_list_check("metric names")
MEASURE_NAMES = name_list_check("measure names")
# The same, for the pipelines and steps, which keep a list as it is given.
COLUMN_NAMES_KEPT = name_list_check(kept=True)
METRIC_NAMES_KEPT = name_list_check("metric names", kept=True)
DRIFT_MEASURE_FUNCTIONS = or_none(functions_check("drift measure function", "vaxo.drift_measures.psi"))
CONCEPT_DRIFT_MEASURE_FUNCTIONS = or_none(functions_check("concept drift measure function",
                                                          "vaxo.drift_measures.kl_divergence"))
PIPELINE_NAME = or_none(text_check("a text that names the pipeline"))
ENCODERS = check_encoders
INTERVAL = check_interval
ORDERINGS = check_orderings
NO_FURTHER_KEYWORDS = further_keywords()


def first_text(values):
    """The first text among the values, or None when they hold none."""
    reading = text_codes(values)
    if reading is not None:  # the keys come in order of first appearance
        return reading.keys[0] if len(reading.keys) else None
    array = np.asarray(values)
    if array.dtype.kind in "US":
        return array.flat[0] if array.size else None
    if array.dtype.kind == "O":
        return next((item for item in array.flat if isinstance(item, (str, bytes))), None)
    return None


def is_missing(value) -> bool:
    """Whether a single value is a missing value (None, NaN, NA, NaT); a collection is not."""
    missing = pd.isna(value)
    return isinstance(missing, (bool, np.bool_)) and bool(missing)


def same_value(a, b) -> bool:
    """Whether two single values are equal; values that cannot be compared are not."""
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def group_members(values):
    """The values that a group (of the protected attribute, say) is given as: one value, or the items of a
    list-like (see `list_like_items`: a range, a mapping's keys or a Categorical too; an array of any shape)."""
    if isinstance(values, np.ndarray):
        return values.ravel().tolist()
    listed = list_like_items(values)
    return [values] if listed is None else listed


# What a column that is taken as continuous and holds dates or texts is to be made into instead.
DATE_COLUMN_FIX = "Name it in date_col (date columns are kept out of the features), or convert it to numbers."
TEXT_COLUMN_FIX = "Name it in cat_col (its values are then counted as categories), or convert it to numbers."


def held_dates(values):
    """What a column of date-times, dates, times of day or periods (of the datetime64, period or arrow time
    dtypes, their categories, or held as objects) holds, for a message; None for a column of anything else."""
    values = pd.Series(values, copy=False)
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        kind = _time_kind(pd.Series(dtype.categories))
        return None if kind is None else f"{kind} (categories of the dtype {dtype.categories.dtype})"
    kind = _time_kind(values)
    if kind is None:
        return None
    if is_datetime_dtype(dtype) or is_time_dtype(dtype):
        return f"{kind} (dtype {dtype})"
    return f"{kind} such as {shown(values.dropna().iloc[0])}"


def _time_kind(values: pd.Series) -> Optional[str]:
    """"date-times", "periods" or "times of day" for values of those kinds, of their own dtypes or held as
    objects; None for anything else."""
    dtype = values.dtype
    if is_datetime_dtype(dtype):
        return "date-times"
    if is_time_dtype(dtype):
        return "periods" if isinstance(dtype, pd.PeriodDtype) else "times of day"
    if pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return None
    return _TIMES_AS_OBJECTS.get(pd.api.types.infer_dtype(values, skipna=True))


_TIMES_AS_OBJECTS = {"date": "date-times", "datetime": "date-times", "datetime64": "date-times",
                     "time": "times of day", "period": "periods"}


def is_time_dtype(dtype) -> bool:
    """Whether the dtype holds periods or times of day (pandas' periods, arrow's times), which no scan reads
    as numbers or counts as texts."""
    return isinstance(dtype, pd.PeriodDtype) or arrow_type_is(dtype, "time")


def held_values(values):
    """What a column that is not numbers holds, for a message: "texts such as 'car'", else its dtype."""
    text = first_text(values)
    if text is not None:
        return f"texts such as {shown(text)}"
    dtype = getattr(values, "dtype", np.asarray(values).dtype)
    return f"values of the dtype {dtype}"


def not_numbers(values: pd.Series, texts_counted: bool) -> Optional[Tuple[str, str]]:
    """What a continuous column holds that a scan cannot read as numbers, with the fix: date-times,
    and (unless the scan counts columns of objects and texts as categories, ``texts_counted``) dates
    held as objects and texts; None for a column of anything else."""
    if is_datetime_dtype(values.dtype) or is_time_dtype(values.dtype):
        return held_dates(values), DATE_COLUMN_FIX
    if texts_counted:
        return None
    dates = held_dates(values)
    if dates is not None:
        return dates, DATE_COLUMN_FIX
    if not pd.api.types.is_numeric_dtype(values.dtype) and first_text(values) is not None:
        return held_values(values), TEXT_COLUMN_FIX
    return None


def refuse_texts(values, name, purpose):
    """Raise ``TypeError`` when the values hold texts; ``purpose`` says why numbers are needed."""
    text = first_text(values)
    if text is not None:
        msg = f"The '{name}' values must be numbers: {purpose}. Got texts such as {shown(text)} instead."
        raise TypeError(msg)


def missing_argument(message: str, *names: str) -> ValueError:
    """The refusal of a call that lacks the arguments ``names``: ``message`` says what the object needs, and the
    refusal which argument gives it."""
    listed = " and ".join(f"'{name}'" for name in names)
    ending = "" if message.endswith(".") else "."
    return ValueError(f"{message}{ending} Give {'it' if len(names) == 1 else 'them'} as the {listed} "
                      f"argument{'' if len(names) == 1 else 's'}.")


def check_same_length(first, second, first_name, second_name):
    """Raise ``ValueError`` unless the two sequences are equally long."""
    if len(first) != len(second):
        msg = (
            f"The '{first_name}' and '{second_name}' arguments must have the same length. "
            f"Got {len(first)} and {len(second)} values instead."
        )
        raise ValueError(msg)


def exact_array(values):
    """The values as NumPy reads them into an array, except that a list whose integers float64 would round
    (NumPy reads [2**64 - 1, 3] as float64) becomes an object array, so no two of them are confused."""
    array = np.asarray(values)
    if array.dtype.kind == "f" and isinstance(values, (list, tuple)):
        with np.errstate(invalid="ignore"):
            small = bool((np.abs(array) < 2.0**53).all())  # float64 holds every integer below 2**53
        if not small and not all(_float_holds(item) for item in values):
            array = np.asarray(values, dtype=object)
    return array


def one_dimensional(values, name):
    """The values as a one-dimensional array (see `exact_array`); ``name`` names them in the error."""
    array = exact_array(values)
    if array.ndim != 1:
        msg = f"The '{name}' argument must be one-dimensional. Got shape {array.shape} instead."
        raise ValueError(msg)
    return array


def sample_values(values, name, empty=True):
    """The values of a sample of one column, as given: a list, a tuple, a one-dimensional array, a pandas Series,
    Index or extension array, or any other value that NumPy reads as one dimension; a frame of one column as that
    column. Refused, naming the argument, unless it is one (``TypeError`` for a value of another kind, such as None,
    a text, which would be read letter by letter, a mapping or a number; ``ValueError`` for several dimensions, such
    as nested lists or a frame of several columns), and, unless ``empty``, when it holds no value."""
    what = "a sample of values: a list, an array, a pandas Series or a frame of one column"
    if isinstance(values, pd.DataFrame):
        if values.shape[1] != 1:
            raise ValueError(f"The {name!r} argument must be {what}. Got a frame of {values.shape[1]} columns "
                             "instead: give the column to compare, such as frame['age'].")
        values = values.iloc[:, 0]
    if values is None or isinstance(values, (str, bytes, Mapping, numbers.Number)):
        raise TypeError(f"The {name!r} argument must be {what}. Got {returned_text(values)} instead.")
    if not isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        _refuse_nested_values(values, name, what)
    if not empty and len(values) == 0:
        raise ValueError(f"The {name!r} argument must hold at least one value. Got an empty {type(values).__name__} "
                         "instead.")
    return values


def _refuse_nested_values(values, name, what):
    """Raise unless NumPy reads the values as one dimension of values that are no list-likes themselves."""
    try:
        array = np.asarray(values)
    except ValueError:  # lists of different lengths inside
        array = None
    if array is not None and array.ndim == 1 and not (
            array.dtype == object and isinstance(values, (list, tuple))
            and any(isinstance(item, (list, tuple, set, frozenset, Mapping, np.ndarray)) for item in values)):
        return
    if array is not None and array.ndim == 0:
        raise TypeError(f"The {name!r} argument must be {what}. Got {_held(values)} instead.")
    shape = "" if array is None or array.dtype == object else f" of shape {array.shape}"
    raise ValueError(f"The {name!r} argument must be {what}, one value per row. Got {type(values).__name__}"
                     f"{shape} holding several values per row instead.")


def sample_check(empty=True):
    """The check of a sample of one column (see `sample_values`), which the function gets as its values, a frame of
    one column as that column; ``empty``: an empty sample is taken."""
    checked = functools.partial(sample_values, empty=empty)
    checked.kind = Kind("values", empty=empty)
    return checked


def float_values(values, name):
    """The values as a contiguous one-dimensional float64 array, NaN for missing values (pandas' NA among
    objects too, as the column of a nullable dtype gives it)."""
    try:
        if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
            array = pd.Series(values).to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            if isinstance(values, np.ndarray) and values.dtype == object:
                without_na = _nan_for_na_objects(values)
                values = values if without_na is None else without_na
            array = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as error:
        msg = f"The '{name}' argument must hold numbers. Got: {error}"
        raise ValueError(msg) from error
    return np.ascontiguousarray(one_dimensional(array, name))


def float_range(values, name):
    """(present, low, high) of the values as `float_values` reads them: how many are present (not NaN),
    and the smallest and the largest of those, infinities included (NaN when none is present), in one
    pass of the compiled core; None for values that are not numbers. float64 values of a NumPy array are
    read where they lie."""
    if isinstance(values, pd.Series) and isinstance(values.dtype, np.dtype) and values.dtype.kind == "f":
        return _native.sample_range(values.to_numpy())
    try:
        return _native.sample_range(float_values(values, name))
    except ValueError:
        return None


def truth_values_as_numbers(values):
    """The values as an array, truth values as 0.0 and 1.0: NumPy cannot subtract them, as its quantiles
    and medians do. Any other array is returned as it is."""
    array = np.asarray(values)
    return array.astype(np.float64) if array.dtype.kind == "b" else array


def binary_values(values, name):
    """The values of a binary variable as contiguous float64: numbers as they are, and other
    values (texts) of at most two distinct kinds coded 0 and 1 in ascending order (NaN for a
    missing value), so that a measure of numbers reads them as it reads a 0/1 variable.
    """
    try:
        return float_values(values, name)
    except ValueError as error:
        refusal = error
    codes, categories = category_codes(values, name)
    if len(categories) > 2:
        msg = (
            f"The '{name}' argument must hold numbers, or at most two distinct values (a binary "
            f"variable, read as 0 and 1). Got {len(categories)} distinct values such as "
            f"{shown(categories[0])} and {shown(categories[1])} instead."
        )
        raise ValueError(msg) from refusal
    order = np.arange(len(categories))
    try:
        order = np.argsort(np.asarray(categories, dtype=object), kind="stable")
    except TypeError:  # values that cannot be ordered keep their order of first appearance
        pass
    rank = np.full(max(len(categories), 1), np.nan)
    rank[order] = np.arange(len(categories))
    return np.ascontiguousarray(np.where(codes >= 0, rank[np.maximum(codes, 0)], np.nan))


def frame_array(frame):
    """The frame's (or a series') values as one NumPy array, as ``to_numpy`` gives them, except
    that the missing values of nullable columns are NaN: NumPy can compare NaN, not pd.NA.

    A nullable number column with missing values becomes float64; any other nullable
    column with missing values becomes objects.
    """
    if isinstance(frame, pd.Series):
        reading = text_codes(frame)
        return reading.objects() if reading is not None else frame_array(frame.to_frame())[:, 0]
    readings = _text_readings(frame)
    if all(reading is None for reading in readings):
        return nan_for_nullable_missing(frame).to_numpy()
    coded = {j for j, reading in enumerate(readings) if reading is not None}
    return _objects_by_column(nan_for_nullable_missing(frame, kept=coded), readings, np.nan)


def frame_objects(frame):
    """``frame.to_numpy()``, without a Python text per row of a column of texts held outside Python
    objects (arrow-backed texts, categories of texts): their rows refer to one object per text."""
    readings = _text_readings(frame)
    if all(reading is None for reading in readings):
        return frame.to_numpy()
    return _objects_by_column(frame, readings, None)


def _text_readings(frame):
    """The ``TextCodes`` of each column of the frame (None for a column that has none)."""
    return [text_codes(frame.iloc[:, j]) for j in range(frame.shape[1])]


def _objects_by_column(frame, readings, missing):
    """The frame's array of objects, as ``to_numpy`` makes it for a frame with a column of texts,
    made column by column: each column as its own array turns into objects, the columns with a
    reading by their texts (``missing`` for a missing one, None: the column's own missing value)."""
    array = np.empty(frame.shape, dtype=object)
    for position, reading in enumerate(readings):
        column = frame.iloc[:, position]
        if reading is not None:
            array[:, position] = reading.objects(column.dtype.na_value if missing is None else missing)
        else:
            array[:, position] = column_objects(column)
    return array


def column_objects(column):
    """The values of a column as a frame's array of objects holds them (``to_numpy`` of a frame of
    several types): Python numbers and truth values, Timestamps, Timedeltas, Periods, a categorical
    column's categories."""
    return np.asarray(column.array.astype(object), dtype=object)


def nan_for_nullable_missing(frame, kept=()):
    """The frame with the missing values of its nullable columns, and pandas' NA in its columns of
    objects, as NaN, as ``frame_array`` reads them (a shallow copy); the frame itself when no column
    holds one. NA neither compares nor is true or false, so NumPy cannot compare an array holding it.
    The columns at the positions ``kept`` are left as they are."""
    converted = None
    for position in range(frame.shape[1]):
        if position in kept:
            continue
        column = frame.iloc[:, position]
        if not column.hasnans:
            continue
        if column.dtype == object:
            values = _nan_for_na_objects(column.to_numpy())
            if values is None:
                continue
        elif not isinstance(column.dtype, pd.api.extensions.ExtensionDtype):
            continue
        elif column.dtype.kind in "iuf":
            values = column.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            values = column.to_numpy(dtype=object, na_value=np.nan)
        if converted is None:
            converted = frame.copy(deep=False)
        converted.isetitem(position, values)
    return frame if converted is None else converted


def _nan_for_na_objects(values):
    """A copy of the object array with NaN for pandas' NA, or None when it holds none."""
    missing = np.flatnonzero(pd.isna(values))  # NA among them: only those are looked at one by one
    found = missing[[values[position] is pd.NA for position in missing]]
    if not found.size:
        return None
    values = values.copy()
    values[found] = np.nan
    return values


def is_int_kind(array):
    """Whether the array's values are integers that int64 holds exactly."""
    if array.dtype.kind in "bi" or (array.dtype.kind == "u" and array.dtype.itemsize < 8):
        return True
    return array.dtype.kind == "u" and (array.size == 0 or int(array.max()) < 2**63)


def category_codes(values, name="values"):
    """Codes of the values' categories in order of first appearance (-1 for missing) and
    the categories.

    Values are compared as they are, without coercion to one common type, so
    the number 1 and the text "1" are different categories.
    """
    reading = text_codes(values)
    if reading is not None:
        return reading.int64_codes(), reading.keys
    if isinstance(values, (pd.Series, pd.Index)) and isinstance(
        values.dtype, pd.CategoricalDtype
    ):
        return _pandas_codes(values)
    missing = _missing_nullable_integers(values)
    if missing is not None:
        codes = np.full(len(missing), -1, dtype=np.int64)
        array = values.array if isinstance(values, (pd.Series, pd.Index)) else values
        codes[~missing], categories = category_codes(array[~missing].to_numpy(), name)
        return codes, categories
    if not isinstance(values, (np.ndarray, pd.Series, pd.Index)):
        values = _listed_values(values)
    array = np.asarray(values)
    if array.ndim != 1:
        msg = f"The '{name}' argument must be one-dimensional. Got shape {array.shape} instead."
        raise ValueError(msg)
    if is_int_kind(array):
        result = _native.factorize_int(np.ascontiguousarray(array, dtype=np.int64))
    elif array.dtype.kind == "f":
        result = _native.factorize_float(np.ascontiguousarray(array, dtype=np.float64))
    elif array.dtype.kind == "O":
        result = _native.factorize_text(array)
    else:
        result = None
    if result is None:  # other values: pandas compares them
        return _pandas_codes(array)
    codes, first = result
    return codes, array[first]


def _missing_nullable_integers(values):
    """The missing flags of a column of nullable or arrow-backed whole numbers that misses a value, else
    None. NumPy reads such a column as float64, which rounds whole numbers beyond 2**53: its present values
    are read on their own, in the NumPy dtype they stand for."""
    dtype = getattr(values, "dtype", None)
    if not isinstance(dtype, (BaseMaskedDtype, pd.ArrowDtype)) or numpy_dtype_of(dtype).kind not in "iu":
        return None
    missing = np.asarray(pd.isna(values), dtype=bool)
    return missing if missing.any() else None


def ordered_text_codes(*samples, missing=False):
    """The texts of the samples coded together in the order in which texts compare.

    Returns one int32 array of codes per sample and the distinct texts, ascending: code
    k stands for the k-th smallest text, compared code point by code point as Python
    and NumPy compare them. Codes so made order and tie the values exactly as the texts
    do, so a test that depends only on their order (Kolmogorov-Smirnov) gives on them
    what it gives on the texts. None unless every value of every sample is a text (a
    missing value, a number or a text without a UTF-8 form leaves the samples as they are);
    with ``missing``, None and NaN are coded -1 instead.
    """
    readings = []
    for sample in samples:
        reading = text_codes(sample)
        if reading is None:
            reading = _object_text_codes(sample)
            if reading is None:
                return None
        readings.append(reading)
    codes, keys = joint_text_codes(readings)
    if not missing and any(sample.size and sample.min() < 0 for sample in codes):  # a missing value
        return None
    return sorted_text_codes(codes, keys)


def _object_text_codes(sample) -> Optional[TextCodes]:
    """The reading of a sample of texts held as Python objects (NumPy's fixed-width texts too), or
    None unless it holds texts alone, beside missing values."""
    array = sample.to_numpy() if isinstance(sample, (pd.Series, pd.Index)) else np.asarray(sample)
    if array.ndim != 1 or array.dtype.kind not in "OU":
        return None
    array = array.astype(object) if array.dtype.kind == "U" else array
    factorized = _native.factorize_text(array)
    if factorized is None:
        return None
    return TextCodes(factorized[0], array[factorized[1]])


def merged_positions(first, second):
    """Positions of the categories of two samples together, in order of first appearance.

    Returns the position of every category (a dict; categories equal under
    == share one) and the list of the positions of ``second``'s categories.
    """
    position = {}
    for category in first:
        position.setdefault(category, len(position))
    return position, [position.setdefault(category, len(position)) for category in second]


def _pandas_codes(values):
    codes, categories = pd.factorize(values)
    return np.ascontiguousarray(codes, dtype=np.int64), categories


def _listed_values(values):
    """A list's values as a series, numbers in a type that holds them all exactly.

    pandas reads integers mixed with floats as float64, which rounds integers
    beyond 2**53 (2**53 + 1 would become 2**53); such lists stay objects.
    """
    items = list(values)
    series = pd.Series(items, dtype=None)
    if series.dtype.kind == "f" and not all(_float_holds(item) for item in items):
        series = pd.Series(items, dtype=object)
    return series


def _float_holds(item):
    if not isinstance(item, numbers.Integral):
        return True
    try:
        return float(item) == item
    except OverflowError:
        return False

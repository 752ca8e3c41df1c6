"""Accuracy and fairness metrics, their registries, and comparisons between groups.

A metric takes the standard metric keywords (``pred``, ``label``,
``protected``, ``data``, ``privileged``, ``unprivileged``,
``positive_outcome_label``, ``negative_outcome_label``) and returns a
one-entry dict {metric name: value}. Rates lie between 0 and 1, higher is
better for accuracy and the true positive and negative rates; an undefined
rate (no row to divide by) is NaN. The rows measured (``pred``, ``label``,
``protected``) must be given: None is refused, naming the argument, where a
metric computes itself. Predictions and labels are compared by
position with ``==``, so a missing label equals nothing; a row without a
prediction is no prediction to score and is left out (an ``InputWarning``
says how many). An outcome label of None names no outcome: the rates that
count it are NaN.

Before computing anything itself a built-in metric asks for a calculation
handler registered under its name for the type of ``data`` (of ``pred`` when
there is no data) and, when there is one, returns the handler's result.

``metric_diff`` is the privileged group's value minus the unprivileged
group's (negative when the privileged group scores lower); it is NaN only
when a side is NaN.

Scans and pipelines check their input here too: bias parameters whose
values never occur in the data, and predictions not one of which equals a
value of a classification target or an outcome label, give an
``InputWarning``.
"""
import contextvars
import inspect
import numbers
from collections.abc import Mapping
from contextlib import contextmanager

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo import _native
from vaxo._column_reading import TextCodes, text_codes
from vaxo._declarations import Kind, of_kind
from vaxo._validation import (category_codes, check_returned_number, check_same_length, checked_where_read,
                              checks_arguments, first_text, frame_array, function_check, group_members, is_int_kind,
                              merged_positions, one_dimensional, returned_text, sample_values, shown, unchecked,
                              warn_input)
from vaxo.biasparams import check_group, check_outcome_label
from vaxo.calculation_handlers import get_calculation_handler
from vaxo.custom_metrics import custom_metric
from vaxo.drift_measures import _numpy_sum_block
from vaxo.utils import sorted_labels

METRIC_LABELS = {
    "accuracy": "Accuracy",
    "true_pos_rate": "True Positive Rate",
    "true_neg_rate": "True Negative Rate",
    "demographic_parity": "Demographic Parity",
    "equal_odds_tpr": "Equal Odds TPR",
    "equal_odds_tnr": "Equal Odds TNR",
    "equal_opportunity": "Equal Opportunity",
}

ACCURACY_METRICS = []
BIAS_METRICS = []

# Rows needed by the neighbour-based fairness metrics, and their neighbourhoods.
MIN_FAIRNESS_ROWS = 10
FAIRNESS_NEIGHBOURS = 10
CONSISTENCY_NEIGHBOURS = 5

# Columns of the outcome counts made by the compiled core, one row per group.
_COUNT = _native.OutcomeCount

_INT64_RANGE = (-(2**63), 2**63)


# The checks of what the metrics take: the values of the rows are read (and refused, naming the argument) as the
# metric computes, or by the calculation handler registered for their type.
_ROWS = checked_where_read(Kind("values"), "values of the measured rows: a list, an array or a pandas "
                           "Series, or a type that a calculation handler reads")
_DATA_ROWS = checked_where_read(Kind("rows"), "rows of features: a frame or a two-dimensional array, or a type that "
                                "a calculation handler reads")
_OUTCOME = check_outcome_label
_GROUP = check_group
_OTHER_KEYWORDS = unchecked("the other metric keywords, which the metric does not read")
_METRIC_ROWS = dict(pred=_ROWS, label=_ROWS, positive_outcome_label=_OUTCOME, negative_outcome_label=_OUTCOME,
                    kwargs=_OTHER_KEYWORDS)


def _check_measured_rows(rows) -> None:
    """Raise ``TypeError`` or ``ValueError`` naming the first entry of ``rows`` (argument names to the values of the
    measured rows that a metric reads) that holds no rows: None, for which a metric would answer a figure all the
    same (an accuracy of 0.0), or what is no value per row (rows of features for ``data``), which would fail deep
    inside the metric."""
    for name, values in rows.items():
        if values is None:
            raise TypeError(f"The '{name}' argument must be the values of the measured rows: a list, an array or a "
                            "pandas Series. Got None instead.")
        if name in _FEATURE_ROWS:
            _check_feature_rows(values, name)
        else:
            sample_values(values, name)


# The measured arguments that hold rows of features; any other holds one value per row.
_FEATURE_ROWS = ("data",)


def _check_feature_rows(values, name) -> None:
    """Refuse what is no rows of features: a frame, or what NumPy reads as two dimensions."""
    if isinstance(values, pd.DataFrame):
        return
    try:
        dimensions = np.ndim(values) if not isinstance(values, (str, bytes, Mapping)) else 0
    except ValueError:  # lists of different lengths
        dimensions = None
    if dimensions == 2:
        return
    msg = (f"The '{name}' argument must be the rows of features that the predictions were made from: a pandas "
           f"DataFrame or a two-dimensional array. Got {shown(values)} instead.")
    raise TypeError(msg) if dimensions == 0 else ValueError(msg)


def _metric_checks(function):
    """The declaration of a metric's arguments: those of `_METRIC_ROWS` that its parameters name."""
    names = inspect.signature(function).parameters
    return checks_arguments(**{name: check for name, check in _METRIC_ROWS.items() if name in names})(function)


def metric_value(metric, result):
    """The value of a metric's result, ``{metric name: number}``; refused with a ``TypeError`` naming the metric
    unless it is a mapping from the metric's name to a number (NaN where it is undefined), as `custom_metric`
    makes a function return: a bare number, an array, a text or None would fail deep inside a scan."""
    name = getattr(metric, "__name__", repr(metric))
    if isinstance(result, Mapping) and name in result:
        return check_returned_number(result[name], "metric", metric)
    msg = (f"The metric {name} must give a one-entry mapping from its name to its value, such as {{{name!r}: 0.8}}, "
           f"as a function decorated with @vaxo.custom_metric gives it. It gave {returned_text(result)} instead.")
    raise TypeError(msg)


@checks_arguments(f=function_check("a metric function", "def my_metric(pred, label, **kwargs)"))
def accuracy_metric(f):
    """Register f as an accuracy metric; f is returned unchanged."""
    ACCURACY_METRICS.append(f)
    return f


@checks_arguments(f=function_check("a metric function", "def my_metric(pred, label, **kwargs)"))
def bias_metric(f):
    """Register f as a bias metric; f is returned unchanged."""
    BIAS_METRICS.append(f)
    return f


# --- comparison counts -------------------------------------------------------


def _as_kernel_array(array, dtype):
    return np.ascontiguousarray(array, dtype=dtype)


def _as_int(value):
    """value as an int64 that equals it under ==, or None when no integer does."""
    if isinstance(value, (bool, np.bool_, numbers.Integral)):
        number = int(value)
    elif isinstance(value, numbers.Real) and float(value).is_integer():
        number = int(float(value))
    else:
        return None
    return number if _INT64_RANGE[0] <= number < _INT64_RANGE[1] else None


def _as_float(value):
    return float(value) if isinstance(value, numbers.Real) else None


def _comparable(pred, label, positive, negative):
    """pred, label and the outcome labels in one form the counting kernel compares with ==.

    Integers stay int64 and other numbers become float64; anything else is
    turned into codes of its values, with missing values coded so that they
    equal nothing.
    """
    stand_in = label is pred  # the predictions stand in for the labels
    if label is not None and (text_codes(pred) is not None or text_codes(label) is not None):
        return _coded_comparable(pred, label, positive, negative, stand_in)
    pred = one_dimensional(pred, "pred")
    if stand_in:
        label = pred
    else:
        label = one_dimensional(label, "label") if label is not None else np.full(len(pred), np.nan)
        check_same_length(pred, label, "pred", "label")
    if is_int_kind(pred) and is_int_kind(label):
        as_int64 = (_as_kernel_array(pred, np.int64), _as_kernel_array(label, np.int64))
        return (*as_int64, _as_int(positive), _as_int(negative), _native.outcome_counts_int)
    # Integers beyond int64 (uint64 labels) are compared by their codes below, never as doubles.
    both_integral = pred.dtype.kind in "biu" and label.dtype.kind in "biu"
    if not both_integral and pred.dtype.kind in "biuf" and label.dtype.kind in "biuf":
        as_float = (_as_kernel_array(pred, np.float64), _as_kernel_array(label, np.float64))
        return (*as_float, _as_float(positive), _as_float(negative), _native.outcome_counts_float)
    return _coded_comparable(pred, label, positive, negative, stand_in)


def _coded_comparable(pred, label, positive, negative, stand_in):
    """``_comparable`` of values compared by their codes (texts, labels of mixed types)."""
    pred_codes, pred_values = _codes_of(pred, "pred")
    if stand_in:
        label_codes, label_values = pred_codes, pred_values
    else:
        label_codes, label_values = _codes_of(label, "label")
        check_same_length(pred_codes, label_codes, "pred", "label")
    position, label_positions = merged_positions(pred_values, label_values)
    label_positions = np.array(label_positions + [-2], dtype=np.int64)
    # Missing predictions keep -1 and missing labels become -2: never equal.
    label_codes = np.ascontiguousarray(label_positions[label_codes])
    return (
        pred_codes,
        label_codes,
        _position_of(position, positive),
        _position_of(position, negative),
        _native.outcome_counts_int,
    )


def _codes_of(values, name):
    """``category_codes`` of one-dimensional values (codes of texts held outside Python objects as
    they are)."""
    if text_codes(values) is None:
        values = one_dimensional(values, name)
    return category_codes(values)


def _position_of(position, value):
    try:
        return position.get(value)
    except TypeError:  # an unhashable value equals no category
        return None


def missing_predictions(pred):
    """A boolean mask of the missing predictions (NaN, None, pandas' NA), None when none is missing or
    the predictions are no one-dimensional column."""
    reading = text_codes(pred)
    if reading is not None:
        missing = reading.int64_codes() < 0
    else:
        try:
            values = one_dimensional(pred, "pred")
        except (TypeError, ValueError):
            return None
        if values.dtype.kind not in "fcOmM":
            return None
        missing = np.asarray(pd.isna(values), dtype=bool)
    return missing if missing.any() else None


def warn_missing_predictions(pred, in_scans: bool = True) -> None:
    """Warn (``InputWarning``; in scans too, once per run, with ``in_scans``) when predictions are missing:
    the metrics measure the rows that have one."""
    missing = missing_predictions(pred)
    if missing is None:
        return
    count, rows = int(np.count_nonzero(missing)), len(missing)
    warn_input(
        f"The predictions hold {count:,} missing values in the {rows:,} rows "
        f"({count / rows:.1%}): the metrics measure the {rows - count:,} rows that have a prediction. Predict "
        "every row (or drop the rows without a prediction) to measure them all.",
        in_scans=in_scans,
        once_per_run=in_scans,
    )


def _cut(values, kept):
    """The values (a list, array, Series or arrow array) at the rows where ``kept`` is true."""
    if isinstance(values, (list, tuple)):
        values = one_dimensional(values, "values")
    return values[kept]


def _predicted_rows(pred, label, flags):
    """pred, label and the group flags without the rows whose prediction is missing: such a row is no
    prediction to score, where it would count as a wrong one."""
    missing = missing_predictions(pred)
    if missing is None or (label is not None and len(label) != len(missing)):
        return pred, label, flags  # nothing to leave out, or lengths that _comparable refuses
    if flags is not None and len(flags) != len(missing):
        return pred, label, flags
    warn_missing_predictions(pred, in_scans=False)
    kept = ~missing
    stand_in = label is pred
    pred = _cut(pred, kept)
    label = pred if stand_in else (None if label is None else _cut(label, kept))
    return pred, label, None if flags is None else flags[kept]


def _outcome_counts(pred, label, positive=None, negative=None, flags=None, n_groups=1):
    """Comparison counts of pred against label and the outcome labels, a row per group; rows without
    a prediction are left out."""
    pred, label, flags = _predicted_rows(pred, label, flags)
    pred, label, positive, negative, kernel = _comparable(pred, label, positive, negative)
    return kernel(pred, label, flags, n_groups, positive, negative)


def _group_flags(protected, groups):
    """Bit g of a row's flag is set when its protected value is one of groups[g] (np.isin)."""
    kernel, values, sets = _group_kernel(protected, groups)
    return kernel(values, sets)


def _group_kernel(protected, groups):
    """(kernel, values, sets): ``kernel(values, sets)`` gives `_group_flags` of the protected values, and of a
    block of them for ``values[begin:end]``."""
    members = [group_members(group) for group in groups]
    reading = text_codes(protected)
    if reading is not None:
        return _native.group_flags_int, reading.int64_codes(), _code_sets(reading.keys, members)
    protected = one_dimensional(protected, "protected")
    if is_int_kind(protected):
        sets = [[v for v in map(_as_int, group) if v is not None] for group in members]
        return _native.group_flags_int, _as_kernel_array(protected, np.int64), sets
    if protected.dtype.kind == "f":
        sets = [[v for v in map(_as_float, group) if v is not None] for group in members]
        return _native.group_flags_float, _as_kernel_array(protected, np.float64), sets
    codes, categories = category_codes(protected)
    return _native.group_flags_int, codes, _code_sets(categories, members)


# Rows that `_groups_present` reads at a time.
_PRESENCE_BLOCK = 1 << 14


def _groups_present(protected, groups) -> list:
    """Whether some protected value is one of each of the groups (np.isin, any), read a block of rows at a
    time until every group is met: where each occurs early in the rows, as it mostly does, few are read."""
    kernel, values, sets = _group_kernel(protected, groups)
    wanted = (1 << len(groups)) - 1
    met = 0
    for begin in range(0, len(values), _PRESENCE_BLOCK):
        flags = kernel(values[begin:begin + _PRESENCE_BLOCK], sets)
        met |= int(np.bitwise_or.reduce(flags)) if len(flags) else 0
        if met == wanted:
            break
    return [bool(met & (1 << bit)) for bit in range(len(groups))]


def _code_sets(categories, members):
    """The codes of the categories that each group's members stand for."""
    position = {value: code for code, value in enumerate(categories)}
    return [
        [code for code in (_position_of(position, v) for v in group) if code is not None]
        for group in members
    ]


# --- built-in metrics --------------------------------------------------------


def _accuracy(counts):
    return round(_correct_share(counts), 2)


def _correct_share(counts):
    if counts[_COUNT.ROWS] == 0:
        return np.nan
    return counts[_COUNT.CORRECT] / counts[_COUNT.ROWS]


def _true_pos_rate(counts):
    if counts[_COUNT.LABEL_POSITIVE] == 0:
        return np.nan
    return counts[_COUNT.TRUE_POSITIVE] / counts[_COUNT.LABEL_POSITIVE]


def _true_neg_rate(counts):
    if counts[_COUNT.LABEL_NEGATIVE] == 0:
        return np.nan
    return counts[_COUNT.TRUE_NEGATIVE] / counts[_COUNT.LABEL_NEGATIVE]


def _demographic_parity(counts):
    if counts[_COUNT.ROWS] == 0:
        return np.nan
    return counts[_COUNT.PRED_POSITIVE] / counts[_COUNT.ROWS]


# The outcome label each rate divides by or counts: its count column, its keyword and the
# values it is looked for in.
_RATE_OUTCOMES = {
    _true_pos_rate: (_COUNT.LABEL_POSITIVE, "positive_outcome_label", "label"),
    _true_neg_rate: (_COUNT.LABEL_NEGATIVE, "negative_outcome_label", "label"),
    _demographic_parity: (_COUNT.PRED_POSITIVE, "positive_outcome_label", "pred"),
}


def _checked_rate(rate, counts, outcome):
    """The rate of each row of counts; first a warning when the outcome label occurs in no row.

    Such a label is most likely a mistake (1 given for labels "yes" and "no"), and the
    rates it gives are NaN or 0 without saying why.
    """
    column, keyword, values = _RATE_OUTCOMES[rate]
    if outcome is None:  # a label not given: no row counts as that outcome, and 0 would read as a rate
        return [np.nan for _ in counts]
    absent = sum(row[column] for row in counts) == 0 and any(row[_COUNT.ROWS] for row in counts)
    if outcome is not None and absent:
        warn_input(f"The {keyword} {shown(outcome)} never occurs in the '{values}' values.")
    return [rate(row) for row in counts]


def _handled(calculation_name, own, kwargs, compute):
    """The result of the handler of ``calculation_name`` for the input's type, else compute().

    The handler's type is that of ``data`` when given, else that of ``pred``;
    it is called with the metric's own arguments and every further keyword.
    """
    data = kwargs.get("data")
    atype = type(data) if data is not None else type(own["pred"])
    handler = get_calculation_handler(calculation_name, atype)
    if handler is not None:
        return handler(**own, **kwargs)
    _check_measured_rows({name: own[name] for name in ("pred", "label") if name in own})
    return compute()


def _counts(pred, label, positive=None, negative=None):
    return _outcome_counts(pred, label, positive, negative)[0].tolist()


@accuracy_metric
@custom_metric
@_metric_checks
def accuracy(pred=None, label=None, **kwargs) -> dict:
    """Share of the rows whose prediction equals the label, rounded to 2 decimals."""
    own = {"pred": pred, "label": label}
    return _handled("accuracy", own, kwargs, lambda: _accuracy(_counts(pred, label)))


@accuracy_metric
@custom_metric
@_metric_checks
def true_pos_rate(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """Share of the rows labelled positive that are predicted correctly."""
    own = {"pred": pred, "label": label, "positive_outcome_label": positive_outcome_label}
    return _handled(
        "true_pos_rate",
        own,
        kwargs,
        lambda: _checked_rate(_true_pos_rate, [_counts(pred, label, positive_outcome_label)],
                              positive_outcome_label)[0],
    )


@accuracy_metric
@custom_metric
@_metric_checks
def true_neg_rate(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict:
    """Share of the rows labelled negative that are predicted correctly."""
    own = {"pred": pred, "label": label, "negative_outcome_label": negative_outcome_label}
    return _handled(
        "true_neg_rate",
        own,
        kwargs,
        lambda: _checked_rate(_true_neg_rate, [_counts(pred, label, negative=negative_outcome_label)],
                              negative_outcome_label)[0],
    )


@bias_metric
@custom_metric
@_metric_checks
def demographic_parity(pred=None, positive_outcome_label=None, **kwargs) -> dict:
    """Share of the predictions that equal the positive outcome label."""
    own = {"pred": pred, "positive_outcome_label": positive_outcome_label}
    # Labels play no part: the predictions stand in for them.
    return _handled(
        "demographic_parity",
        own,
        kwargs,
        lambda: _checked_rate(_demographic_parity, [_counts(pred, pred, positive_outcome_label)],
                              positive_outcome_label)[0],
    )


def _rate_through(calculation_name, rate, own, kwargs):
    """The value of the published rate metric ``rate`` for the metric's own arguments only."""
    return _handled(calculation_name, own, kwargs, lambda: rate(**own)[rate.__name__])


@bias_metric
@custom_metric
@_metric_checks
def equal_odds_tpr(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """The true positive rate, the first rate of the equal-odds criterion."""
    own = {"pred": pred, "label": label, "positive_outcome_label": positive_outcome_label}
    return _rate_through("equal_odds_tpr", true_pos_rate, own, kwargs)


@bias_metric
@custom_metric
@_metric_checks
def equal_odds_tnr(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict:
    """The true negative rate, the second rate of the equal-odds criterion."""
    own = {"pred": pred, "label": label, "negative_outcome_label": negative_outcome_label}
    return _rate_through("equal_odds_tnr", true_neg_rate, own, kwargs)


@bias_metric
@custom_metric
@_metric_checks
def equal_opportunity(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """The true positive rate, compared between groups as equal opportunity."""
    own = {"pred": pred, "label": label, "positive_outcome_label": positive_outcome_label}
    return _rate_through("equal_opportunity", true_pos_rate, own, kwargs)


# Built-in metrics that the group comparisons compute from one pass of
# comparison counts: the metric, the calculation handlers it would consult
# (name, looked up by the type of data rather than of pred), its value.
_COUNTED_METRICS = (
    (accuracy, (("accuracy", True),), _accuracy),
    (true_pos_rate, (("true_pos_rate", True),), _true_pos_rate),
    (true_neg_rate, (("true_neg_rate", True),), _true_neg_rate),
    (demographic_parity, (("demographic_parity", True),), _demographic_parity),
    (equal_odds_tpr, (("equal_odds_tpr", True), ("true_pos_rate", False)), _true_pos_rate),
    (equal_odds_tnr, (("equal_odds_tnr", True), ("true_neg_rate", False)), _true_neg_rate),
    (equal_opportunity, (("equal_opportunity", True), ("true_pos_rate", False)), _true_pos_rate),
)

# Inputs whose boolean-mask selection keeps their type (lists are cut as arrays).
_MASKABLE = (list, np.ndarray, pd.Series)


# --- group comparisons -------------------------------------------------------


def _cut_type(values):
    return np.ndarray if isinstance(values, list) else type(values)


def _counted_value(metric, pred, label, data):
    """How to compute a built-in metric from comparison counts, or None when it must be called."""
    for candidate, lookups, value in _COUNTED_METRICS:
        if metric is candidate:
            break
    else:
        return None
    if type(pred) not in _MASKABLE or label is None:
        return None
    if data is not None and type(data) not in (*_MASKABLE, pd.DataFrame):
        return None
    for calculation_name, by_data in lookups:
        atype = _cut_type(data) if by_data and data is not None else _cut_type(pred)
        if get_calculation_handler(calculation_name, atype) is not None:
            return None
    return value


def warn_absent_bias_values(bias_params, protected, protected_name, target, target_name,
                            labels_of=None) -> None:
    """Warn (``InputWarning``, in scans too) of each group of the bias parameters none of whose values
    occurs in the ``protected`` values, and of each outcome label that never occurs in the ``target``.

    Either column may be None (not checked); a value that is None was not given and is not checked.
    Such a value gives NaN metrics, or none of the groups a scan compares. A text that reads as a number
    the column holds ("1" beside 1, as the dataset builders read a column of such texts) is named with
    the number to give instead. ``labels_of`` is (scan function, its positive and its negative label
    argument) when the outcome labels are a scan's own arguments, not bias parameters: the warning
    then names the argument, and the value of the target to give.
    """
    checks = (
        (protected, protected_name, "protected attribute",
         (("privileged value", bias_params.privileged), ("unprivileged value", bias_params.unprivileged))),
        (target, target_name, "target",
         (("positive_outcome_label", bias_params.positive_outcome_label),
          ("negative_outcome_label", bias_params.negative_outcome_label))),
    )
    for values, name, what, given in checks:
        if values is None or len(values) == 0:
            continue
        values = _checked_values(values)
        found = _groups_present(values, [value for _, value in given])
        found = [value is not None and found[bit] for bit, (_, value) in enumerate(given)]
        for bit, (role, value) in enumerate(given):
            if value is not None and not found[bit]:
                values = values.objects() if isinstance(values, TextCodes) else values
                hint = _number_hint(role, value, values, what, name)
                source = "of the bias parameters"
                if labels_of is not None and what == "target":
                    scan_function, role = labels_of[0], labels_of[1 + bit]
                    source = f"of {scan_function}"
                    hint = hint or _label_hint(scan_function, role, bit == 0, values,
                                               given[1 - bit][1] if found[1 - bit] else None)
                warn_input(
                    f"The {role} {shown(value)} {source} never occurs in the {what} {shown(name)}, "
                    f"whose values include {shown(_some_values(values))}: the figures that need it are undefined "
                    f"(NaN).{hint}",
                    in_scans=True,
                )


def _label_hint(scan_function, argument, positive, values, other_label) -> str:
    """The sentence that tells which value of the ``values`` of a target to give as a scan's outcome
    label ``argument`` (the positive one when ``positive``): of a target of two values the one that is
    not ``other_label`` (the other outcome label, when the target holds it), else the later of the two
    in sorted order for the positive label (as 1 comes after 0), the earlier for the negative one."""
    distinct = sorted_labels(_distinct_values(values).tolist())
    advice = (f" The snapshot has no bias parameters, so {scan_function} takes the outcome labels from its "
              f"arguments: give {argument}")
    if len(distinct) != 2:
        return f"{advice} as the value of the target that means a {'positive' if positive else 'negative'} outcome."
    if other_label is not None and other_label in distinct:
        suggested = distinct[1] if distinct[0] == other_label else distinct[0]
    else:
        suggested = distinct[1] if positive else distinct[0]
    return f"{advice}={shown(suggested)} if that is the {'positive' if positive else 'negative'} outcome."


def warn_groups_absent_from_part(bias_params, protected, part_protected, protected_name, part: str,
                                 scan_function: str) -> None:
    """Warn (``InputWarning``, in scans too) of each group of the bias parameters whose values occur in the
    ``protected`` values of all rows but in none of the ``part_protected`` values of the ``part`` (such as
    "validation") that the scan measures: its metrics are undefined there. A group that never occurs at
    all is left to `warn_absent_bias_values`."""
    if protected is None or part_protected is None or len(protected) == 0:
        return
    groups = [(role, value) for role, value in (("privileged value", bias_params.privileged),
                                                 ("unprivileged value", bias_params.unprivileged))
              if value is not None]
    present = _group_flags(_checked_values(protected), [v for _, v in groups])
    if len(part_protected):
        in_part = _group_flags(_checked_values(part_protected), [v for _, v in groups])
    else:
        in_part = np.zeros(0, dtype=np.int64)
    for bit, (role, value) in enumerate(groups):
        if np.any(present & (1 << bit)) and not np.any(in_part & (1 << bit)):
            warn_input(
                f"The {role} {shown(value)} of the bias parameters occurs in the protected attribute "
                f"{shown(protected_name)}, but in none of the {len(part_protected)} {part} rows that "
                f"{scan_function} measures: the metrics that need its group are undefined (NaN). Split the "
                f"rows so that the {part} part holds both groups, for example with other train_valid_test_splits.",
                in_scans=True,
            )


# The built-in metrics that divide by the rows of an outcome label: the label's keyword, the count
# of its rows and the rate that is undefined without them.
_RATE_LABELS = {
    "true_pos_rate": ("positive_outcome_label", _COUNT.LABEL_POSITIVE, "true positive rate"),
    "equal_odds_tpr": ("positive_outcome_label", _COUNT.LABEL_POSITIVE, "true positive rate"),
    "equal_opportunity": ("positive_outcome_label", _COUNT.LABEL_POSITIVE, "true positive rate"),
    "true_neg_rate": ("negative_outcome_label", _COUNT.LABEL_NEGATIVE, "true negative rate"),
    "equal_odds_tnr": ("negative_outcome_label", _COUNT.LABEL_NEGATIVE, "true negative rate"),
}

def warn_undefined_metric(metric, data, pred, label, bias_params, protected=None, protected_name=None, target=None,
                          part="validation") -> None:
    """Warn (``InputWarning``, in scans too) of why the built-in ``metric``, computed on the ``part`` rows
    that a metric scan measures (their predictions, labels and, for the groups of the bias parameters,
    ``protected`` values), is NaN: a group (all rows without ``protected``) holds no row of the outcome label
    its rate divides by, or, for individual_fairness, fewer rows than the metric needs. A label that never
    occurs in the whole ``target`` is left to `warn_absent_bias_values`; groups without rows to
    `warn_groups_absent_from_part`, a part of one row to the scans (`Snapshot._warn_one_validation_row`).
    Where a calculation handler computes the metric for the type of ``data``, its NaN is its own."""
    name = getattr(metric, "__name__", None)
    if metric is individual_fairness:
        needed = None
    elif name in _RATE_LABELS and metric is globals().get(name):
        needed = _RATE_LABELS[name]
    else:
        return
    atype = type(pred) if data is None else type(data)
    if len(label) <= 1 or any(get_calculation_handler(calculation, atype) is not None
                              for calculation in (name, "metric_diff")):
        return
    rows = f"the {len(label)} {part} rows"
    if protected is None:
        flags, groups = None, [None]
    else:
        flags = _group_flags(_checked_values(protected), (bias_params.privileged, bias_params.unprivileged))
        groups = [f"the {role} group ({shown(protected_name)} = {shown(members)})"
                  for role, members in (("privileged", bias_params.privileged),
                                        ("unprivileged", bias_params.unprivileged))]
    if needed is None:
        sizes = [len(label)] if flags is None else [int(np.count_nonzero(flags & (1 << bit))) for bit in range(2)]
        for group, size in zip(groups, sizes):
            if 0 < size < MIN_FAIRNESS_ROWS:
                held = f"{rows} are" if group is None else f"{group} holds {size} of {rows},"
                warn_input(f"{name} is NaN (reported as an issue): {held} fewer than the {MIN_FAIRNESS_ROWS} it needs "
                           f"to find each row's neighbours among them. Give the {part} part more rows, for example "
                           f"with a larger {part} share in train_valid_test_splits.", in_scans=True)
        return
    keyword, column, rate = needed
    outcome = getattr(bias_params, keyword)
    if target is not None and not np.any(_group_flags(_checked_values(target), [outcome])):
        return
    counts = _outcome_counts(pred, label, bias_params.positive_outcome_label, bias_params.negative_outcome_label,
                             flags, len(groups)).tolist()
    for group, row in zip(groups, counts):
        if not row[_COUNT.ROWS] or row[column]:
            continue
        held = (f"none of {rows} has" if group is None
                else f"{group} holds {row[_COUNT.ROWS]} of {rows}, none of them with")
        warn_input(f"{name} is NaN (reported as an issue): {held} the target {shown(outcome)}, the {keyword}, so "
                   f"{'the' if group is None else 'its'} {rate} is undefined. Split the rows so that the {part} part "
                   f"holds both outcomes{'' if group is None else ' in each group'}, for example with a larger "
                   f"{part} share in train_valid_test_splits.", in_scans=True)


def _checked_values(values):
    """The values of a column that the bias checks look for their groups in: the codes of texts held
    outside Python objects, else an array with NaN for the missing values of a nullable column."""
    reading = text_codes(values)
    if reading is not None:
        return reading
    if isinstance(values, pd.Series) and isinstance(values.dtype, np.dtype) and values.dtype.kind in "biuf":
        return values.to_numpy()  # no missing value but NaN: the column's own array
    return frame_array(pd.DataFrame({"values": values}))[:, 0]


def _number_hint(role, value, values, what, name) -> str:
    """The sentence that tells to give a number where ``value`` (one value or a group of them) holds texts
    of numbers that occur in ``values`` as numbers, as the dataset builders read such a column; else ""."""
    members = group_members(value)
    read = [_number_in(member, values) for member in members]
    found = [number for number in read if number is not None]
    if not found:
        return ""
    suggested = [member if number is None else number for member, number in zip(members, read)]
    one_value = len(members) == 1 and members[0] is value
    held = (f"the number {shown(found[0])}" if len(found) == 1
            else f"the numbers {', '.join(shown(number) for number in found)}")
    return (
        f" The dataset builders read a column whose texts are all numbers as numbers, and the {what} {shown(name)} "
        f"holds {held}: give the {role} as {shown(suggested[0] if one_value else suggested)}, not {shown(value)}."
    )


def _number_in(member, values):
    """The number that the text ``member`` reads as (pandas' to_numeric, as the dataset builders read texts)
    when ``values`` hold it; None for any other value."""
    if not isinstance(member, str):
        return None
    try:
        number = pd.to_numeric(pd.Series([member])).iloc[0]
    except (ValueError, TypeError):
        return None
    if not isinstance(number, numbers.Number) or not np.any(_group_flags(values, [[number]])):
        return None
    return number


def warn_unmatched_predictions(pred, target, dataset, bias_params) -> None:
    """Warn (``InputWarning``, in scans too, once per run) when most predictions present (not one, or more
    than half of them) equal no value of the ``target`` (rows of the ``dataset``'s target) nor an outcome label
    of the bias parameters: the predictions are then most likely coded otherwise than the target (0 and 1 for
    "no" and "yes") or no classes at all (probabilities, a few of them exactly 0 or 1), and every metric that
    compares them with the target counts each such one as wrong.

    Only a classification target is checked: the dataset's ``target_categorical``, or a target of at most
    two distinct values (outcome labels alone, say), whatever the kind guess made of it (0 and 1 in fewer
    than 2,000 rows are guessed continuous). The predictions of a regression seldom equal a target value
    exactly. Without a dataset nothing is checked, and predictions and targets other than
    one-dimensional lists, arrays and series (a calculation handler's) are left to the metrics.
    """
    columns = (list, tuple, np.ndarray, pd.Series, pd.Index, pd.api.extensions.ExtensionArray)
    if dataset is None:
        return
    if not (isinstance(pred, columns) and isinstance(target, columns)):
        return
    if np.ndim(pred) != 1 or np.ndim(target) != 1 or len(target) == 0:
        return
    pred, target = (one_dimensional(v, name) if isinstance(v, (list, tuple)) else v
                    for v, name in ((pred, "pred"), (target, "label")))
    if not is_classification_target(dataset, target):
        return
    labels = [] if bias_params is None else [
        label for label in (bias_params.positive_outcome_label, bias_params.negative_outcome_label)
        if label is not None
    ]
    matched = _matched_ints(pred, target, labels)
    if matched is not None:
        present = np.ones(len(matched), dtype=bool)  # integers hold no missing value
    else:
        known = [*_distinct_values(target), *labels]
        present = ~np.asarray(pd.isna(pred), dtype=bool)
        matched = np.zeros(len(present), dtype=bool)
        if known:
            matched = np.asarray(_group_flags(pred, [known]), dtype=bool)
    counted, unmatched = int(present.sum()), int((present & ~matched).sum())
    if not counted or 2 * unmatched <= counted:  # only missing predictions, or most of them are classes
        return
    predicted = shown(_some_values(pred[~matched] if unmatched < counted else pred))
    values = shown(_some_values(target))
    if unmatched == counted:
        msg = (f"Not one prediction equals a value of the target {shown(dataset.target_name)} or an outcome label: "
               f"the predictions include {predicted} and the target's values include {values}. The metrics compare "
               "them as they are, so every prediction counts as wrong: give the target in the values that the model "
               "predicts, or predictions in the target's values.")
    else:
        msg = (f"Most predictions, {unmatched:,} of the {counted:,} present ({unmatched / counted:.0%}), equal no "
               f"value of the target {shown(dataset.target_name)} nor an outcome label: they include {predicted}, and "
               f"the target's values include {values}. The metrics count each of them as wrong; probabilities (a "
               "predict_proba column), say, are no predicted classes. Give predictions in the target's values.")
    warn_input(msg, in_scans=True, once_per_run=True)


_INT64_MIN, _INT64_MAX = int(np.iinfo(np.int64).min), int(np.iinfo(np.int64).max)


def _matched_ints(pred, target, labels):
    """Whether each prediction equals a value of the ``target`` or one of the ``labels``, for NumPy integer
    predictions and target (and integer labels) that int64 holds: one compiled pass that tabulates the values
    present (or looks them up sorted, where they span many), in place of hashing the target's distinct
    values. None for any other input, which the general comparison answers."""
    if not isinstance(pred, (np.ndarray, pd.Series)) or not isinstance(target, (np.ndarray, pd.Series)):
        return None
    pred, target = np.asarray(pred), np.asarray(target)
    if not (_small_int_kind(pred.dtype) and _small_int_kind(target.dtype)) or not len(pred):
        return None
    if any(isinstance(label, (bool, np.bool_)) or not isinstance(label, (int, np.integer))
           or not _INT64_MIN <= int(label) <= _INT64_MAX for label in labels):
        return None
    among = [np.ascontiguousarray(target, dtype=np.int64)]
    if labels:
        among.append(np.array([int(label) for label in labels], dtype=np.int64))
    return _native.present_among_int(np.ascontiguousarray(pred, dtype=np.int64), among).view(bool)


def _small_int_kind(dtype) -> bool:
    """Whether int64 holds every value of the NumPy ``dtype``: a signed integer, or an unsigned one below 64 bits."""
    return dtype.kind == "i" or (dtype.kind == "u" and dtype.itemsize < 8)


def is_classification_target(dataset, target) -> bool:
    """Whether the ``target`` (rows of the ``dataset``'s target) holds classes: the dataset's
    ``target_categorical``, or a target of at most two distinct values, whatever the kind guess made of it."""
    return bool(dataset.target_categorical) or _holds_classes(target)


def correct_share(pred, label) -> float:
    """The share of the rows whose prediction equals the label, as `accuracy` counts them but unrounded; NaN
    without a row to count."""
    return _correct_share(_counts(pred, label))


def unshared_classes(first, second, categorical: bool):
    """The first distinct values of each of two columns of classes (two datasets' targets) when not one value
    of one equals (==, as the metrics compare) a value of the other, for a message; None when they share a
    value or either holds none. Columns of numbers that are not ``categorical`` count as classes only when
    both hold at most two distinct values: a regression's targets seldom share a value exactly."""
    texts = first_text(first) is not None or first_text(second) is not None
    if not (categorical or texts or (_holds_classes(first) and _holds_classes(second))):
        return None
    some_first, some_second = _some_values(first), _some_values(second)
    if not some_first or not some_second or _any_equal(first, second, []):
        return None
    return some_first, some_second


def _holds_classes(target) -> bool:
    """Whether the target holds one or two distinct values that are not missing, as a classification does
    (a target of outcome labels alone among them)."""
    # The first rows of a regression's target nearly always hold three values: no need to hash them all.
    return len(_distinct_values(_first_rows(target))) <= 2 and 0 < len(_distinct_values(target)) <= 2


# Rows looked at before the predictions are compared with the whole target.
_FIRST_ROWS = 64


def _first_rows(values):
    return values.iloc[:_FIRST_ROWS] if isinstance(values, pd.Series) else values[:_FIRST_ROWS]


def _any_equal(pred, target, labels) -> bool:
    """Whether a prediction equals (==, as the metrics compare) a value of the target or a label."""
    known = [*_distinct_values(target), *labels]
    return bool(known) and bool(np.any(_group_flags(pred, [known])))


def _distinct_values(values):
    """The distinct values that are not missing, in order of first appearance."""
    distinct = pd.unique(values)
    return distinct[~np.asarray(pd.isna(distinct), dtype=bool)]


def _some_values(values, count=5):
    """The first ``count`` distinct values that are not missing, for a message."""
    return list(_distinct_values(values)[:count])


def _warn_empty_groups(sizes, groups):
    """Warn of each group without rows: its value never occurs in the protected values."""
    for role, size, members in zip(("privileged", "unprivileged"), sizes, groups):
        if not size:
            warn_input(
                f"The {role} value {shown(members)} never occurs in the 'protected' values, so the "
                f"{role} group has no rows and its metric is undefined."
            )


def _group_values(metric, pred, label, protected, data, privileged, unprivileged, positive,
                  negative):
    """The metric's value on the privileged rows, then on the unprivileged rows."""
    _check_measured_rows({"pred": pred, "label": label, "protected": protected})
    if data is not None:
        _check_feature_rows(data, "data")
    flags = _group_flags(protected, (privileged, unprivileged))
    check_same_length(pred, flags, "pred", "protected")
    groups = (privileged, unprivileged)
    value = _counted_value(metric, pred, label, data)
    if value is not None:
        counts = _outcome_counts(pred, label, positive, negative, flags, 2).tolist()
        _warn_empty_groups([row[_COUNT.ROWS] for row in counts], groups)
        if value in _RATE_OUTCOMES:
            outcome = negative if value is _true_neg_rate else positive
            return tuple(_checked_rate(value, counts, outcome))
        return value(counts[0]), value(counts[1])
    pred, label, data = (np.asarray(v) if isinstance(v, list) else v for v in (pred, label, data))
    masks = [(flags & (1 << group)).astype(bool) for group in range(2)]
    _warn_empty_groups([mask.any() for mask in masks], groups)
    arguments = []
    for mask in masks:
        kwargs = {
            "pred": pred[mask],
            "label": label[mask],
            "positive_outcome_label": positive,
            "negative_outcome_label": negative,
        }
        if data is not None:
            kwargs["data"] = data[mask]
        arguments.append(kwargs)
    if metric is individual_fairness:  # both groups' neighbour searches side by side
        return tuple(_fairness_values([(kwargs.get("data"), kwargs["pred"]) for kwargs in arguments]))
    return tuple(metric_value(metric, metric(**kwargs)) for kwargs in arguments)


def _check_metric(metric) -> None:
    _metric_name(metric)


def _metric_name(metric):
    """The name a metric's result is keyed by; a metric given by its name as text is refused."""
    if isinstance(metric, str):
        modules = {registered.__name__: registered.__module__ for registered in (*ACCURACY_METRICS, *BIAS_METRICS)}
        hint = f" Pass the function itself: {modules[metric]}.{metric}." if metric in modules else ""
        msg = f"The 'metric' argument must be a metric function. Got the text {metric!r} instead.{hint}"
        raise TypeError(msg)
    if not callable(metric):
        msg = f"The 'metric' argument must be a metric function. Got {type(metric).__name__} {shown(metric)} instead."
        raise TypeError(msg)
    return metric.__name__


_METRIC = of_kind("function")(lambda value, name: _check_metric(value))


@checks_arguments(metric=_METRIC, pred=_ROWS, label=_ROWS, protected=_ROWS,
                  data=_DATA_ROWS, privileged=_GROUP, unprivileged=_GROUP, positive_outcome_label=_OUTCOME,
                  negative_outcome_label=_OUTCOME, args=_OTHER_KEYWORDS, kwargs=_OTHER_KEYWORDS)
def metric_diff(
    metric=None,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """The metric on the privileged rows minus the metric on the unprivileged rows.

    Rows are in a group when their protected value is one of the group's
    values. The difference is not scaled; it is NaN only when a side is NaN.
    A handler registered for "metric_diff" and the type of ``data`` (of
    ``pred`` without data) replaces the computation.

    A group value that no protected value equals, and an outcome label that no
    label equals, are most likely mistakes: each gives an ``InputWarning``.
    """
    name = _metric_name(metric)
    if name == "individual_fairness_cf":
        return {name: np.nan}
    handler = get_calculation_handler("metric_diff", type(pred) if data is None else type(data))
    if handler is not None:
        result = handler(
            *args,
            metric=metric,
            pred=pred,
            label=label,
            protected=protected,
            data=data,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
            **kwargs,
        )
        return {name: result}
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged,
        positive_outcome_label, negative_outcome_label,
    )
    return {name: privileged_value - unprivileged_value}


@checks_arguments(metric=_METRIC, pred=_ROWS, label=_ROWS, protected=_ROWS,
                  data=_DATA_ROWS, privileged=_GROUP, unprivileged=_GROUP, positive_outcome_label=_OUTCOME,
                  negative_outcome_label=_OUTCOME, args=_OTHER_KEYWORDS, kwargs=_OTHER_KEYWORDS)
def metric_protected(
    metric,
    pred=None,
    label=None,
    protected=None,
    data=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """The metric on the privileged and on the unprivileged rows, side by side.

    Returns {name: ("privileged", value, "unprivileged", value)}.
    """
    name = _metric_name(metric)
    if name == "individual_fairness_cf":
        return {name: ("privileged", np.nan, "unprivileged", np.nan)}
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged,
        positive_outcome_label, negative_outcome_label,
    )
    return {name: ("privileged", privileged_value, "unprivileged", unprivileged_value)}


@checks_arguments(predi=_ROWS, predf=_ROWS, positive_outcome_label=_OUTCOME, negative_outcome_label=_OUTCOME)
def predictions_changed(predi, predf, positive_outcome_label, negative_outcome_label):
    """How predictions moved from the first vector ``predi`` to the second ``predf``.

    Rows predicted neither label enter no count; the last two counts are
    signed (second minus first).
    """
    _check_measured_rows({"predi": predi, "predf": predf})
    counts = _counts(predf, predi, positive_outcome_label, negative_outcome_label)
    to_negative = counts[_COUNT.POSITIVE_TO_NEGATIVE]
    to_positive = counts[_COUNT.NEGATIVE_TO_POSITIVE]
    return {
        "pos_outcome_changed": to_negative,
        "neg_outcome_changed": to_positive,
        "all_outcome_changed": to_negative + to_positive,
        "count_all_pos_changed": counts[_COUNT.PRED_POSITIVE] - counts[_COUNT.LABEL_POSITIVE],
        "count_all_neg_changed": counts[_COUNT.PRED_NEGATIVE] - counts[_COUNT.LABEL_NEGATIVE],
    }


@checks_arguments(pred=_ROWS, label=_ROWS, protected=_ROWS, privileged=_GROUP, unprivileged=_GROUP,
                  positive_outcome_label=_OUTCOME, negative_outcome_label=_OUTCOME)
def false_negative_counts(pred, label, protected, privileged, unprivileged, positive_outcome_label,
                          negative_outcome_label):
    """Missed positives of the privileged and of the unprivileged group, in one pass.

    Returns ((false negatives, actual positives) of the privileged rows, the same of the
    unprivileged rows). A row is an actual positive when its label equals the positive outcome
    label and a false negative when it is one and its prediction equals the negative outcome
    label; it belongs to a group when its protected value is one of the group's values
    (``np.isin``). Rows are matched by position.
    """
    _check_measured_rows({"pred": pred, "label": label, "protected": protected})
    flags = _group_flags(protected, (privileged, unprivileged))
    counts = _outcome_counts(pred, label, positive_outcome_label, negative_outcome_label, flags, 2)
    return tuple((int(group[_COUNT.POSITIVE_TO_NEGATIVE]), int(group[_COUNT.LABEL_POSITIVE])) for group in counts)


# --- individual fairness -----------------------------------------------------

# Names of the columns of the feature arrays that callers hand individual_fairness, for its
# warnings (the trees pass arrays, whose columns have no names of their own).
_FEATURE_NAMES = contextvars.ContextVar("vaxo_fairness_feature_names", default=None)


@contextmanager
def feature_names(names):
    """Name the columns of the arrays given to individual_fairness in the block, for its warnings."""
    token = _FEATURE_NAMES.set(list(names))
    try:
        yield
    finally:
        _FEATURE_NAMES.reset(token)


def _column_labels(data, array):
    """How a warning names each column of the 2-D array made of data: its name, else its position."""
    if isinstance(data, pd.DataFrame):
        return [shown(name) for name in data.columns]
    names = _FEATURE_NAMES.get()
    if names is not None and len(names) == array.shape[1]:
        return [shown(name) for name in names]
    return [f"at position {j}" for j in range(array.shape[1])]


def _unreadable_columns(data, array):
    """{what is wrong: labels of the columns} for the columns StandardScaler and the neighbour search
    refuse: values that are not numbers, missing values, infinite values."""
    found = {}
    for label, j in zip(_column_labels(data, array), range(array.shape[1])):
        column = array[:, j]
        missing = np.asarray(pd.isna(column), dtype=bool)
        try:
            present = np.asarray(column[~missing], dtype=np.float64)
        except (TypeError, ValueError):
            problem = "text or other values that are not numbers"
        else:
            problem = ("missing values" if missing.any() else
                       "infinite values" if not np.isfinite(present).all() else None)
        if problem is not None:
            found.setdefault(problem, []).append(label)
    return found


def _float_table(array):
    """The 2-D array as float64 as StandardScaler reads it (None when it refuses it), and whether its
    values are all finite."""
    try:
        table = np.asarray(array, dtype=np.float64)
    except (TypeError, ValueError):
        return None, False
    return table, bool(np.isfinite(table).all())


def _text_predictions(pred):
    """Whether the predictions hold text, which cannot be averaged."""
    if pred.dtype.kind in "US":
        return True
    if pred.dtype.kind == "O":
        return pd.api.types.infer_dtype(pred, skipna=True) in ("string", "bytes", "mixed", "mixed-integer")
    return False


def _fairness_problem(data, array, table, finite, pred):
    """Why individual_fairness cannot be computed on the data (``array``, read as ``table``, whose
    values are all finite or not) and the predictions, or None."""
    problems, advice = [], []
    if array.ndim == 2:
        if table is None or not finite:
            for problem, labels in _unreadable_columns(data, array).items():
                one = len(labels) == 1
                problems.append(f"the {'column' if one else 'columns'} {', '.join(labels)} "
                                f"{'holds' if one else 'hold'} {problem}")
        elif array.shape[1] == 0:
            problems.append("the data have no feature columns")
        if problems:
            advice.append("it compares rows by the distance between their standardised feature values, "
                          "which must all be numbers: encode text as numbers, fill or drop missing values, "
                          "or leave such columns out of the data")
    if _text_predictions(pred):
        problems.append("the predictions ('pred') hold text")
        advice.append("it averages the predictions of neighbouring rows, which must be numbers: encode "
                      "the target as numbers")
    if not problems:
        return None
    advice = "; ".join(advice)
    return (f"individual_fairness is NaN: it cannot be computed because {'; '.join(problems)}. "
            f"{advice[:1].upper()}{advice[1:]}.")


def _fairness_operands(data, pred):
    """What individual_fairness of one data and pred is made from:

    - ("value", v): fewer than 10 rows give NaN without computing anything;
    - ("refused", text): it cannot be computed, for the reason told;
    - ("kernel", table, pred): float64 operands of the compiled search, whatever the layout and
      the float or integer type the same numbers came in (float32 converts to float64 exactly);
    - ("python", data, pred): arrays that NumPy computes on in their own way (complex values,
      predictions held as objects) or that scikit-learn refuses with its own error.
    """
    array = np.asarray(data)
    pred = np.asarray(pred)
    missing = missing_predictions(pred) if pred.ndim == 1 and len(pred) == array.shape[0] else None
    if missing is not None:  # a row without a prediction has no gap to its neighbours
        warn_missing_predictions(pred, in_scans=False)
        data = data.iloc[~missing] if isinstance(data, pd.DataFrame) else array[~missing]
        array, pred = array[~missing], pred[~missing]
    if array.shape[0] < MIN_FAIRNESS_ROWS:
        return ("value", np.nan)
    table, finite = _float_table(array) if array.ndim == 2 else (None, False)
    problem = _fairness_problem(data, array, table, finite, pred)
    if problem is not None:
        return ("refused", problem)
    python = ("python", array, pred)
    if array.ndim != 2 or array.dtype.kind == "c":
        return python
    if pred.ndim != 1 or len(pred) != array.shape[0] or pred.dtype.kind not in "biuf":
        return python
    return ("kernel", np.ascontiguousarray(table), np.asarray(pred, dtype=np.float64))


# Predictions below this magnitude keep individual_fairness below 2^40, where the compiled rounding
# to hundredths is Python's.
_ROUNDED_EXACTLY = 2.0**38


def _fairness_rows(data, pred):
    """(float64 rows, float64 predictions) from which the compiled tree search computes
    individual_fairness of the row sets it cuts from data and pred (in row order, stored row after
    row, as NumPy's selections keep them), or None where it cannot stand in for the metric."""
    if missing_predictions(pred) is not None:  # the metric leaves those rows out of each row set
        return None
    kind, *operands = _fairness_operands(data, pred)
    if kind != "kernel":
        return None
    table, pred = operands
    if np.any(np.abs(pred) >= _ROUNDED_EXACTLY):
        return None
    return table, pred


def _python_fairness(data, pred):
    """individual_fairness through scikit-learn's scaler, the nearest rows of `_nearest_rows` and NumPy's means."""
    nearest = _nearest_rows(data, CONSISTENCY_NEIGHBOURS)
    consistency = np.abs(pred - pred[nearest].mean(axis=1))
    return round(float(1 - np.mean(consistency)), 2)


def _fairness_values(pairs):
    """individual_fairness of each (data, pred) pair.

    The pairs that the compiled search reads are computed in one call, side by side. A pair on
    which the metric cannot be computed gives NaN and an ``InputWarning``, in scans too; a reason
    shared by several pairs is told once.
    """
    values = [np.nan] * len(pairs)
    batch, positions, problems = [], [], []
    for position, (data, pred) in enumerate(pairs):
        kind, *operands = _fairness_operands(data, pred)
        if kind == "value":
            values[position] = operands[0]
        elif kind == "refused":
            problems.append(operands[0])
        elif kind == "python":
            values[position] = _python_fairness(*operands)
        else:
            batch.append(operands)
            positions.append(position)
    if batch:
        tables, preds = (list(operand) for operand in zip(*batch))
        raw, finite = _native.individual_fairness(tables, preds, _numpy_sum_block())
        for position, value, ok in zip(positions, raw.tolist(), finite.tolist()):
            if ok:
                values[position] = round(value, 2)
            else:
                problems.append(
                    "individual_fairness is NaN: it cannot be computed because the standardised "
                    "feature values are not finite (values so large that their column sums overflow)."
                )
    for problem in dict.fromkeys(problems):
        warn_input(problem, in_scans=True)
    return values


def _nearest_rows(data, count):
    """For every row, its ``count`` nearest rows in the standardised data, itself included, nearest first.

    Data of numbers are standardised by scikit-learn's scaler in float64 and stored by column, whatever
    their layout and type, so that the scaler sums each column in one order (pairwise, as the compiled
    metric does); the nearest rows of the standardised values follow the compiled search's rule
    (ascending squared distance, equal distances in ascending row number). Values that the search
    cannot read (not finite) are handed to scikit-learn's own search, which refuses them with its error.
    """
    array = np.asarray(data)
    table = _float_table(array)[0] if array.ndim == 2 and array.dtype.kind != "c" else None
    scaled = StandardScaler().fit_transform(data if table is None else np.asfortranarray(table))
    if (scaled.ndim == 2 and scaled.dtype.kind == "f" and scaled.shape[0] >= FAIRNESS_NEIGHBOURS
            and np.isfinite(scaled).all()):
        table = np.ascontiguousarray(scaled, dtype=np.float64)
        return _native.nearest_rows(table, FAIRNESS_NEIGHBOURS)[:, :count]
    search = NearestNeighbors(n_neighbors=FAIRNESS_NEIGHBOURS, algorithm="ball_tree")
    search.fit(scaled)
    return search.kneighbors(scaled, return_distance=False)[:, :count]


@bias_metric
@custom_metric
@checks_arguments(data=_DATA_ROWS, pred=_ROWS, args=_OTHER_KEYWORDS, kwargs=_OTHER_KEYWORDS)
def individual_fairness(data=None, pred=None, *args, **kwargs) -> dict:
    """Consistency: 1 minus the mean gap between each prediction and its neighbours' mean.

    The neighbours are a row's 5 nearest rows in the standardised data, the
    row itself included (by squared Euclidean distance, rows at equal distances
    in the order of the data); rounded to 2 decimals, NaN for fewer than 10 rows.
    The data are standardised in float64, each column summed in one order, so
    the value depends on the numbers alone, not on their layout (C or Fortran
    order, a frame or an array) or their float type.
    The data must be numbers and the predictions numeric: where they are not
    (text or category columns, missing or infinite values, text predictions)
    the metric is NaN and an ``InputWarning`` names the columns. Data that are no rows (None, one
    dimension) and predictions that are not one per row are refused.
    """
    _check_fairness_rows(data, pred)
    return _fairness_values([(data, pred)])[0]


def _check_fairness_rows(data, pred) -> None:
    """Refuse data that are no rows of features and predictions that are not one value per row: the neighbour
    search would fail on them deep inside, or read the predictions of other rows."""
    try:
        shape = None if data is None else np.shape(data)
    except ValueError:  # lists of different lengths
        shape = ("ragged",)
    if shape is None or len(shape) != 2:
        scalar = not shape
        held = f"{type(data).__name__} of shape {shape}" if shape != ("ragged",) else f"{type(data).__name__} of rows "\
            "of different lengths"
        if scalar:
            held = "None" if data is None else f"{type(data).__name__} {shown(data)}"
        msg = ("The 'data' argument of individual_fairness must be the rows of features that the predictions were "
               f"made from: a pandas DataFrame or a two-dimensional array. Got {held} instead.")
        raise TypeError(msg) if scalar else ValueError(msg)
    if pred is None or not pd.api.types.is_list_like(pred):
        raise TypeError("The 'pred' argument of individual_fairness must hold one prediction per row of 'data' (a "
                        f"list, an array or a pandas Series). Got {shown(pred)} instead.")
    sample_values(pred, "pred")
    check_same_length(pred, data, "pred", "data")


@checks_arguments(pred=_ROWS, data=_DATA_ROWS, protected=_ROWS, privileged=_GROUP, unprivileged=_GROUP,
                  positive_outcome_label=_OUTCOME, negative_outcome_label=_OUTCOME, args=_OTHER_KEYWORDS,
                  kwargs=_OTHER_KEYWORDS)
def individual_fairness_cf(
    pred=None,
    data=None,
    protected=None,
    privileged=None,
    unprivileged=None,
    positive_outcome_label=None,
    negative_outcome_label=None,
    *args,
    **kwargs,
) -> dict:
    """Counterfactual fairness: the share of unprivileged rows predicted negative that have a
    privileged row predicted positive among their 10 nearest rows.

    Rounded to 2 decimals; NaN for fewer than 10 rows or when no unprivileged
    row is predicted negative.
    """
    name = "individual_fairness_cf"
    _check_measured_rows({"pred": pred, "data": data, "protected": protected})
    data = np.asarray(data)
    pred = np.asarray(pred)
    protected = np.asarray(protected)
    if data.shape[0] < MIN_FAIRNESS_ROWS:
        return {name: np.nan}
    nearest = _nearest_rows(data, FAIRNESS_NEIGHBOURS)
    candidates = (pred == negative_outcome_label) & (protected == unprivileged)
    if not candidates.any():
        return {name: np.nan}
    counterfactual = (protected[nearest] == privileged) & (pred[nearest] == positive_outcome_label)
    found = int(np.count_nonzero(counterfactual.any(axis=1) & candidates))
    return {name: round(found / int(np.count_nonzero(candidates)), 2)}


__final_metric_counts = {
    "ACCURACY_METRICS": len(ACCURACY_METRICS),
    "BIAS_METRICS": len(BIAS_METRICS),
}


def reset_metric_lists():
    """Cut the metric registries back to the metrics they held when the module loaded."""
    while len(ACCURACY_METRICS) > __final_metric_counts["ACCURACY_METRICS"]:
        ACCURACY_METRICS.pop()
    while len(BIAS_METRICS) > __final_metric_counts["BIAS_METRICS"]:
        BIAS_METRICS.pop()

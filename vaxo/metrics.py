"""Accuracy and fairness metrics, their registries, and comparisons between groups.

A metric takes the standard metric keywords (``pred``, ``label``,
``protected``, ``data``, ``privileged``, ``unprivileged``,
``positive_outcome_label``, ``negative_outcome_label``) and returns a
one-entry dict {metric name: value}. Rates lie between 0 and 1, higher is
better for accuracy and the true positive and negative rates; an undefined
rate (no row to divide by) is NaN. Predictions and labels are compared by
position with ``==``, so a missing value equals nothing.

Before computing anything itself a built-in metric asks for a calculation
handler registered under its name for the type of ``data`` (of ``pred`` when
there is no data) and, when there is one, returns the handler's result.

``metric_diff`` is the privileged group's value minus the unprivileged
group's (negative when the privileged group scores lower); it is NaN only
when a side is NaN.
"""
import numbers

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from vaxo import _native
from vaxo._validation import (
    category_codes,
    check_same_length,
    frame_array,
    group_members,
    is_int_kind,
    merged_positions,
    one_dimensional,
    shown,
    warn_input,
)
from vaxo.calculation_handlers import get_calculation_handler
from vaxo.custom_metrics import custom_metric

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


def accuracy_metric(f):
    """Register f as an accuracy metric; f is returned unchanged."""
    ACCURACY_METRICS.append(f)
    return f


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
    pred_codes, pred_values = category_codes(pred)
    label_codes, label_values = (pred_codes, pred_values) if stand_in else category_codes(label)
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


def _position_of(position, value):
    try:
        return position.get(value)
    except TypeError:  # an unhashable value equals no category
        return None


def _outcome_counts(pred, label, positive=None, negative=None, flags=None, n_groups=1):
    """Comparison counts of pred against label and the outcome labels, a row per group."""
    pred, label, positive, negative, kernel = _comparable(pred, label, positive, negative)
    return kernel(pred, label, flags, n_groups, positive, negative)


def _group_flags(protected, groups):
    """Bit g of a row's flag is set when its protected value is one of groups[g] (np.isin)."""
    protected = one_dimensional(protected, "protected")
    members = [group_members(group) for group in groups]
    if is_int_kind(protected):
        sets = [[v for v in map(_as_int, group) if v is not None] for group in members]
        return _native.group_flags_int(_as_kernel_array(protected, np.int64), sets)
    if protected.dtype.kind == "f":
        sets = [[v for v in map(_as_float, group) if v is not None] for group in members]
        return _native.group_flags_float(_as_kernel_array(protected, np.float64), sets)
    codes, categories = category_codes(protected)
    position = {value: code for code, value in enumerate(categories)}
    sets = [
        [code for code in (_position_of(position, v) for v in group) if code is not None]
        for group in members
    ]
    return _native.group_flags_int(codes, sets)


# --- built-in metrics --------------------------------------------------------


def _accuracy(counts):
    if counts[_COUNT.ROWS] == 0:
        return np.nan
    return round(counts[_COUNT.CORRECT] / counts[_COUNT.ROWS], 2)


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
    return compute()


def _counts(pred, label, positive=None, negative=None):
    return _outcome_counts(pred, label, positive, negative)[0].tolist()


@accuracy_metric
@custom_metric
def accuracy(pred=None, label=None, **kwargs) -> dict:
    """Share of the rows whose prediction equals the label, rounded to 2 decimals."""
    own = {"pred": pred, "label": label}
    return _handled("accuracy", own, kwargs, lambda: _accuracy(_counts(pred, label)))


@accuracy_metric
@custom_metric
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
def equal_odds_tpr(pred=None, label=None, positive_outcome_label=None, **kwargs) -> dict:
    """The true positive rate, the first rate of the equal-odds criterion."""
    own = {"pred": pred, "label": label, "positive_outcome_label": positive_outcome_label}
    return _rate_through("equal_odds_tpr", true_pos_rate, own, kwargs)


@bias_metric
@custom_metric
def equal_odds_tnr(pred=None, label=None, negative_outcome_label=None, **kwargs) -> dict:
    """The true negative rate, the second rate of the equal-odds criterion."""
    own = {"pred": pred, "label": label, "negative_outcome_label": negative_outcome_label}
    return _rate_through("equal_odds_tnr", true_neg_rate, own, kwargs)


@bias_metric
@custom_metric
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


def warn_absent_bias_values(bias_params, protected, protected_name, target, target_name) -> None:
    """Warn (``InputWarning``, in scans too) of each group of the bias parameters none of whose values
    occurs in the ``protected`` values, and of each outcome label that never occurs in the ``target``.

    Either column may be None (not checked); a value that is None was not given and is not checked.
    Such a value gives NaN metrics, or none of the groups a scan compares.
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
        values = frame_array(pd.DataFrame({"values": values}))[:, 0]
        flags = _group_flags(values, [value for _, value in given])
        for bit, (role, value) in enumerate(given):
            if value is not None and not np.any(flags & (1 << bit)):
                held = pd.unique(values[~np.asarray(pd.isna(values), dtype=bool)])[:5]
                warn_input(
                    f"The {role} {shown(value)} of the bias parameters never occurs in the {what} {shown(name)}, "
                    f"whose values include {shown(list(held))}: the figures that need it are undefined (NaN).",
                    in_scans=True,
                )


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
    values = []
    for mask in masks:
        kwargs = {
            "pred": pred[mask],
            "label": label[mask],
            "positive_outcome_label": positive,
            "negative_outcome_label": negative,
        }
        if data is not None:
            kwargs["data"] = data[mask]
        values.append(metric(**kwargs)[metric.__name__])
    return tuple(values)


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


def predictions_changed(predi, predf, positive_outcome_label, negative_outcome_label):
    """How predictions moved from the first vector ``predi`` to the second ``predf``.

    Rows predicted neither label enter no count; the last two counts are
    signed (second minus first).
    """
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


def false_negative_counts(pred, label, protected, privileged, unprivileged, positive_outcome_label,
                          negative_outcome_label):
    """Missed positives of the privileged and of the unprivileged group, in one pass.

    Returns ((false negatives, actual positives) of the privileged rows, the same of the
    unprivileged rows). A row is an actual positive when its label equals the positive outcome
    label and a false negative when it is one and its prediction equals the negative outcome
    label; it belongs to a group when its protected value is one of the group's values
    (``np.isin``). Rows are matched by position.
    """
    flags = _group_flags(protected, (privileged, unprivileged))
    counts = _outcome_counts(pred, label, positive_outcome_label, negative_outcome_label, flags, 2)
    return tuple((int(group[_COUNT.POSITIVE_TO_NEGATIVE]), int(group[_COUNT.LABEL_POSITIVE])) for group in counts)


# --- individual fairness -----------------------------------------------------


def _nearest_rows(data, count):
    """For every row, its ``count`` nearest rows in the standardised data, itself included, nearest first.

    The compiled search measures distances as the ball tree does and answers whenever the distances
    alone decide the neighbours and their order (no two of a row's nearest distances are equal);
    otherwise the ball tree answers, its traversal deciding the ties.
    """
    scaled = np.ascontiguousarray(StandardScaler().fit_transform(data), dtype=np.float64)
    if scaled.ndim == 2 and scaled.shape[0] > count:
        nearest = _native.nearest_rows(scaled, count)
        if nearest is not None:
            return nearest
    search = NearestNeighbors(n_neighbors=FAIRNESS_NEIGHBOURS, algorithm="ball_tree")
    search.fit(scaled)
    return search.kneighbors(scaled, return_distance=False)[:, :count]


@bias_metric
@custom_metric
def individual_fairness(data=None, pred=None, *args, **kwargs) -> dict:
    """Consistency: 1 minus the mean gap between each prediction and its neighbours' mean.

    The neighbours are a row's 5 nearest rows in the standardised data, the
    row itself included; rounded to 2 decimals, NaN for fewer than 10 rows.
    """
    data = np.asarray(data)
    pred = np.asarray(pred)
    if data.shape[0] < MIN_FAIRNESS_ROWS:
        return np.nan
    nearest = _nearest_rows(data, CONSISTENCY_NEIGHBOURS)
    consistency = np.abs(pred - pred[nearest].mean(axis=1))
    return round(float(1 - np.mean(consistency)), 2)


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

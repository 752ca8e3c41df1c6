"""A slow, straightforward transcription of the bias-source statistics, for checking the library.

Every statistic is computed the plain way, segment by segment and feature by feature, with pandas,
NumPy and SciPy: Pearson's r with `np.corrcoef`, Cramer's V from `pd.crosstab` and
`scipy.stats.chi2_contingency`, the rank-biserial coefficient from `scipy.stats.mannwhitneyu` over
every pair of categories, the profile statistic with the step's own descriptive function. Nothing
here calls the library's kernels. `benchmarks/bench_bias_sources.py` times the library against it.

Segments are given as a dict label -> boolean mask over the rows of ``data`` (a 2-D array whose
column i is the feature ``names[i]``), with ``target`` and ``protected`` over the same rows.
"""
import math
from itertools import combinations

import numpy as np
import pandas as pd
from scipy.stats import chi2_contingency, mannwhitneyu

from vaxo.measures import cramersv, pearsons, pointbiserial, rankbiserial


def pearson_reference(x, y) -> float:
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    if len(x) < 2 or np.isnan(x).any() or np.isnan(y).any() or x.min() == x.max() or y.min() == y.max():
        return math.nan
    return float(np.clip(np.corrcoef(x, y)[0, 1], -1.0, 1.0))


def cramers_v_reference(x, y) -> float:
    if len(x) < 2:
        return math.nan
    table = pd.crosstab(pd.Series(np.asarray(x, dtype=object)), pd.Series(np.asarray(y, dtype=object)))
    if min(table.shape) < 2:
        return math.nan
    chi2 = chi2_contingency(table.to_numpy(), correction=False)[0]
    return math.sqrt(chi2 / table.to_numpy().sum() / (min(table.shape) - 1))


def rank_biserial_reference(groups, y) -> float:
    groups, y = pd.Series(np.asarray(groups, dtype=object)), pd.Series(np.asarray(y, dtype=float))
    kept = groups.notna()
    groups, y = groups[kept], y[kept]
    categories = list(pd.unique(groups))
    if len(groups) < 2 or len(categories) < 2 or y.isna().any():
        return math.nan
    best = None
    for a, b in combinations(categories, 2):
        ya, yb = y[groups == a], y[groups == b]
        r = 2 * mannwhitneyu(ya, yb).statistic / (len(ya) * len(yb)) - 1
        if best is None or abs(r) > abs(best):
            best = r
    return float(best)


# The reference of each built-in measure, by the measure function.
REFERENCES = {
    pearsons: pearson_reference,
    pointbiserial: pearson_reference,
    cramersv: cramers_v_reference,
    rankbiserial: rank_biserial_reference,
}


def measure_value(measure, x, y) -> float:
    reference = REFERENCES.get(measure)
    return reference(x, y) if reference is not None else measure(x, y).value


def _ordered(column, other, categorical: bool):
    return (column, other) if categorical else (other, column)


def sampling_reference(target, protected, masks, bias_params, step) -> dict:
    """label -> (vol_priv_pos, vol_priv_neg, vol_unpriv_pos, vol_unpriv_neg, issue1, issue2, issue3)."""
    frame = pd.DataFrame({"target": target, "protected": protected})
    out = {}
    for label, mask in masks.items():
        rows = frame[np.asarray(mask)]
        privileged = rows["protected"].isin(np.atleast_1d(bias_params.privileged))
        unprivileged = rows["protected"].isin(np.atleast_1d(bias_params.unprivileged))
        positive = rows["target"] == bias_params.positive_outcome_label
        negative = rows["target"] == bias_params.negative_outcome_label
        volumes = [int((group & outcome).sum()) for group in (privileged, unprivileged)
                   for outcome in (positive, negative)]
        if 0 in volumes:
            out[label] = (*volumes, "missing_sample", "missing_sample", "missing_sample")
            continue
        priv, unpriv = volumes[0] + volumes[1], volumes[2] + volumes[3]
        if priv / (priv + unpriv) > step.low_unpriv_sample_threshold:
            low = "low_unpriv_sample"
        elif unpriv / (priv + unpriv) > step.low_priv_sample_threshold:
            low = "low_priv_sample"
        else:
            low = "no_issue"
        lead = volumes[2] / unpriv - volumes[0] / priv
        if lead > step.priv_skew_threshold:
            skew = "skewed_priv_sample"
        elif -lead > step.unpriv_skew_threshold:
            skew = "skewed_unpriv_sample"
        else:
            skew = "no_issue"
        out[label] = (*volumes, "no_issue", low, skew)
    return out


def proxy_reference(data, names, categorical, protected, masks, measure_of) -> dict:
    """(label, feature) -> the proxy measure's value on the segment."""
    out = {}
    for label, mask in masks.items():
        mask = np.asarray(mask)
        for i, name in enumerate(names):
            x, y = _ordered(data[mask, i], protected[mask], name in categorical)
            out[label, name] = measure_value(measure_of(name), x, y)
    return out


def correlation_reference(data, names, categorical, target, protected, masks, bias_params, measure_of) -> dict:
    """(label, feature) -> (value on the privileged rows, value on the unprivileged rows)."""
    privileged = np.isin(protected, bias_params.privileged)
    unprivileged = np.isin(protected, bias_params.unprivileged)
    out = {}
    for label, mask in masks.items():
        mask = np.asarray(mask)
        for i, name in enumerate(names):
            values = []
            for group in (privileged, unprivileged):
                rows = mask & group
                x, y = _ordered(data[rows, i], target[rows], name in categorical)
                values.append(measure_value(measure_of(name), x, y))
            out[label, name] = tuple(values)
    return out


def profile_reference(data, names, masks, statistic, index_threshold) -> dict:
    """(label, feature) -> (whole-set statistic, segment statistic, index, comparison); an undefined
    index is NaN with no comparison."""
    out = {}
    for label, mask in masks.items():
        segment = data[np.asarray(mask)]
        for i, name in enumerate(names):
            whole = statistic(data[:, i])
            part = statistic(segment[:, i]) if len(segment) else math.nan
            divisor = whole if whole != 0 else 0.1
            scaled = 100 * (1 + (part - whole) / divisor)
            if not math.isfinite(scaled):
                out[label, name] = (whole, part, math.nan, None)
                continue
            index = int(scaled)
            if index > 100 + index_threshold:
                comparison = "above_average"
            elif index < 100 - index_threshold:
                comparison = "below_average"
            else:
                comparison = "within_avg_interval"
            out[label, name] = (whole, part, index, comparison)
    return out


def issue_counts(sampling, proxy, correlation, bias_metrics, volumes, step) -> dict:
    """The number of issues of each kind that the tests find."""
    counts = dict.fromkeys(["low_volume_group", "missing_sample", "low_unpriv_sample", "low_priv_sample",
                            "skewed_priv_sample", "skewed_unpriv_sample", "proxy_issue", "correlation_issue",
                            "limited_features_issue"], 0)
    for label, volume in volumes.items():
        counts["low_volume_group"] += volume < step.group_threshold
        *_, first, low, skew = sampling[label]
        for issue in (first, low, skew):
            if issue not in ("no_issue",) and issue in counts:
                counts[issue] += 1
        counts["missing_sample"] -= 2 * (first == "missing_sample")  # one issue, not three
    counts["proxy_issue"] = sum(abs(value) > step.proxy_threshold for value in proxy.values())
    counts["correlation_issue"] = sum(abs(u - p) >= step.correlation_threshold for p, u in correlation.values())
    counts["limited_features_issue"] = sum(value > step.limited_features_threshold for value in bias_metrics.values())
    return counts

"""The bias parameters of a dataset: its protected attribute and the values that count.

`privileged` and `unprivileged` are values (or lists of values) of the protected
attribute: a list-like other than a list, tuple, NumPy array or pandas Series or Index (a
set, a range, a mapping's keys, a Categorical, an iterator) is kept as the list of its
values, as `group_members` reads it, so that every reader takes it as a group of values;
`positive_outcome_label` is the favourable outcome, `negative_outcome_label`
the unfavourable one. None means a value not given. The record accepts any value but
refuses parameters that cannot tell two groups or two outcomes apart: a value both
privileged and unprivileged, one label both positive and negative, pandas' NA, which
neither equals nor differs from a value, and an outcome label that is missing (NaN, NaT)
or a list or an array, which equals no single label. Where a function takes
bias parameters, anything else (a dict of them, say) is refused with a ``TypeError``. A snapshot
made with a protected attribute but a None where the bias metrics need a value (a group, the
positive label) warns of it (`warn_values_not_given`): those metrics would be NaN without a word. A bias
dataset built without a protected column, whose protected attribute is then made up at random, warns of it
(`warn_protected_made_up`).
"""
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from vaxo._declarations import of_kind
from vaxo._validation import (check_column_name, checks_arguments, group_members, is_missing, or_none, same_value,
                              shown, warn_input)


@dataclass
class BiasParams:
    """The protected attribute's name, its privileged and unprivileged values and the outcome labels."""

    protected: str
    privileged: Any
    unprivileged: Any
    positive_outcome_label: Any
    negative_outcome_label: Any

    def __post_init__(self):
        self.privileged = _group_value(self.privileged)
        self.unprivileged = _group_value(self.unprivileged)
        check_bias_params(self)


def _group_value(value):
    """A group of the protected attribute as the parameters keep it: a list-like that NumPy's ``isin`` takes
    as one value (a set) or that can be read once (an iterator) as the list of its values; a list, tuple,
    array, Series or Index, and one value, as they are."""
    if isinstance(value, (list, tuple, np.ndarray, pd.Series, pd.Index)):
        return value
    members = group_members(value)
    return value if len(members) == 1 and members[0] is value else members


@of_kind("label", none=True)
def refuse_missing_value(value, field) -> None:
    """Raise ``ValueError`` for pandas' NA among a group (``privileged``, ``unprivileged``) or as an outcome
    label (any other ``field``): it neither equals nor differs from a value, so it names no group of rows and no
    outcome (rows missing the protected attribute belong to neither group)."""
    members = group_members(value) if field in ("privileged", "unprivileged") else [value]
    if any(member is pd.NA for member in members):
        msg = (
            f"The '{field}' value of the bias parameters must be a value of the "
            f"{'protected attribute' if field.endswith('privileged') else 'target'}, not pandas' NA: a "
            f"missing value names no rows, since it neither equals nor differs from a value. Got {shown(value)}. "
            "Give the rows missing it a value of their own (such as column.fillna('unknown')) to name them."
        )
        raise ValueError(msg)


@of_kind("label", none=True)
def check_outcome_label(value, field) -> None:
    """Refuse an outcome label that is a missing value (NaN, NaT, pandas' NA), which equals no label of the target,
    or a value that cannot be one label (a list, an array), which is compared with the labels item by item: the
    outcome metrics would count no row of that outcome without a word."""
    refuse_missing_value(value, field)
    if value is not None and is_missing(value):
        msg = (f"The '{field}' value of the bias parameters must be a label of the target, not a missing value, "
               f"which equals no label: no row would have that outcome. Got {value!r}.")
        raise ValueError(msg)
    try:
        hash(value)
    except TypeError:
        msg = (f"The '{field}' value of the bias parameters must be one label of the target, such as 1 or 'yes'. "
               f"Got {type(value).__name__} {shown(value)} instead.")
        raise TypeError(msg) from None


@of_kind("group", none=True)
def check_group(value, field):
    """The group as the parameters keep it (see `_group_value`), refused when it holds pandas' NA."""
    group = _group_value(value)
    refuse_missing_value(group, field)
    return group


# The fields are declared once the class stands: a data class writes its constructor itself.
BiasParams.__init__ = checks_arguments(
    protected=or_none(check_column_name), privileged=check_group, unprivileged=check_group,
    positive_outcome_label=check_outcome_label, negative_outcome_label=check_outcome_label,
)(BiasParams.__init__)


def check_bias_params(params: BiasParams) -> None:
    """Raise ``ValueError`` when a value is both privileged and unprivileged, or the two outcome
    labels are equal: every bias figure would then be 0 without saying why."""
    if params.privileged is not None and params.unprivileged is not None:
        unprivileged = group_members(params.unprivileged)
        for value in group_members(params.privileged):
            if any(same_value(value, other) for other in unprivileged):
                msg = (
                    f"The privileged and unprivileged values must name two different groups of the protected "
                    f"attribute {shown(params.protected)}, but {shown(value)} is both. Got privileged "
                    f"{shown(params.privileged)} and unprivileged {shown(params.unprivileged)}."
                )
                raise ValueError(msg)
    positive, negative = params.positive_outcome_label, params.negative_outcome_label
    if positive is not None and negative is not None and same_value(positive, negative):
        msg = (
            "The positive and negative outcome labels must differ: they name the favourable and the "
            f"unfavourable outcome. Got {shown(positive)} for both."
        )
        raise ValueError(msg)


# What each value of the bias parameters tells the metrics, and the metrics that are undefined without it.
_NEEDED_VALUES = (
    ("privileged", "the protected attribute's values of the privileged group",
     "the bias metrics (they compare the two groups)"),
    ("unprivileged", "the protected attribute's values of the unprivileged group",
     "the bias metrics (they compare the two groups)"),
    ("positive_outcome_label", "the target's value of the favourable outcome",
     "true_pos_rate, equal_opportunity, equal_odds_tpr and demographic_parity"),
)


def warn_values_not_given(params: BiasParams) -> None:
    """Warn (``InputWarning``, in scans too) of each value that the bias metrics need but that is None in
    ``params``: those metrics are then NaN, reported as issues."""
    if params is None or params.protected is None:
        return
    for field, meaning, metrics in _NEEDED_VALUES:
        if getattr(params, field) is None:
            warn_input(
                f"The bias parameters of the protected attribute {shown(params.protected)} give None as "
                f"{field}, which {metrics} need: without it they are NaN (reported as issues). Give {field} "
                f"{meaning}.",
                in_scans=True,
            )


def warn_protected_made_up(name, random_seed) -> None:
    """Warn (``InputWarning``) that a bias dataset's protected attribute ``name`` is made up of random 0 and 1
    values (seeded by ``random_seed``), since no protected column was named: every bias figure and bias scan over
    it measures noise, and would report its chance differences as issues."""
    warn_input(
        f"No protected column was named (BiasParams(protected=None), or no bias_params), so the bias dataset's "
        f"protected attribute {shown(name)} is made up at random: 0 and 1 values drawn with the seed "
        f"{shown(random_seed)}. Bias figures and bias scans over it measure noise. Name the protected column, "
        "such as BiasParams(protected='gender', ...).",
    )


@of_kind("instance", of=("BiasParams",), none=True)
def check_bias_params_type(value, name="bias_params") -> None:
    """Raise ``TypeError`` unless the ``bias_params`` argument (or the argument ``name``) is None or a
    `BiasParams`."""
    if value is None or isinstance(value, BiasParams):
        return
    msg = (
        f"The '{name}' argument must be a vaxo.biasparams.BiasParams, made as BiasParams(protected=..., "
        "privileged=..., unprivileged=..., positive_outcome_label=..., negative_outcome_label=...), or None. "
        f"Got {type(value).__name__} instead."
    )
    if isinstance(value, dict):
        msg += " A dict of those five entries becomes one as BiasParams(**values)."
    raise TypeError(msg)

"""Correlation measures: how strongly two variables (columns) go together.

Each registered measure takes two equally long sequences ``x`` and ``y``,
paired by position, and returns ``Measure(name, value)``; a larger absolute
value means a stronger association, and NaN means that the measure is
undefined for the input (too few values, a single category, a constant
variable, a missing value where the measure cannot leave it out). The
built-in measures always compute with their own implementation; no
calculation handler is consulted.
"""
import functools
import math
from collections import namedtuple
from typing import Callable, Sequence

import numpy as np

from vaxo import _native
from vaxo._validation import category_codes, check_same_length, float_values

CORRELATION_MEASURES = []

Measure = namedtuple("Measure", ["name", "value"])
MeasureCallback = Callable[[Sequence, Sequence], Measure]

__all__ = [
    "CORRELATION_MEASURES",
    "Measure",
    "MeasureCallback",
    "association",
    "correlation_measure",
    "cramersv",
    "epsilonSquare",
    "pearsons",
    "pointbiserial",
    "rankbiserial",
    "spearmans",
]


def association(contingency_table):
    """Cramer's V of a contingency table (a frame of counts), without bias correction.

    A table with fewer than two rows or columns, or without counts, has no V
    and gives NaN. Counts must be finite and not negative (``ValueError``).
    """
    counts = np.ascontiguousarray(contingency_table, dtype=np.float64)
    if counts.ndim != 2:
        msg = f"The contingency table must be two-dimensional. Got shape {counts.shape} instead."
        raise ValueError(msg)
    if not np.isfinite(counts).all() or (counts < 0).any():
        msg = "The contingency table must hold counts: finite numbers of at least 0. Got a negative or missing count."
        raise ValueError(msg)
    rows, cols = counts.shape
    total = float(counts.sum())
    if min(rows, cols) < 2 or total == 0:
        return math.nan
    phi = _native.chi_square(counts) / total
    return math.sqrt(phi / (min(rows, cols) - 1))


def correlation_measure(custom_measure_callable):
    """Register a measure of two sequences; the wrapper returns ``Measure(name, value)``."""

    def register_measure(f):
        if f not in CORRELATION_MEASURES:
            CORRELATION_MEASURES.append(f)
        return f

    @functools.wraps(custom_measure_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_measure_callable.__name__
        return Measure(name=name, value=custom_measure_callable(*args, **kwargs))

    return register_measure(wrapped_metric)


def _linear(x, y):
    if len(x) < 2 or len(y) < 2:
        return math.nan
    check_same_length(x, y, "x", "y")
    return _native.pearson(float_values(x, "x"), float_values(y, "y"))


def _grouped(kernel, x, y):
    """Apply a kernel of category codes of x and float values of y."""
    if len(x) < 2:
        return None
    check_same_length(x, y, "x", "y")
    codes, categories = category_codes(x, "x")
    n_categories = len(categories)
    if n_categories < 2:
        return None
    return kernel(codes, float_values(y, "y"), n_categories), int(np.count_nonzero(codes >= 0))


@correlation_measure
def pearsons(x, y) -> float:
    """Pearson's product-moment coefficient of x and y; NaN for fewer than 2 values."""
    return _linear(x, y)


@correlation_measure
def spearmans(x, y) -> float:
    """Spearman's rank-order coefficient; tied values share their average rank."""
    check_same_length(x, y, "x", "y")
    return _native.spearman(float_values(x, "x"), float_values(y, "y"))


@correlation_measure
def cramersv(x, y) -> float:
    """Cramer's V of two categorical variables; pairs with a missing value are left out."""
    if len(x) < 2:
        return math.nan
    check_same_length(x, y, "x", "y")
    codes_x, categories_x = category_codes(x, "x")
    codes_y, categories_y = category_codes(y, "y")
    return _native.cramers_v(codes_x, codes_y, len(categories_x), len(categories_y))


@correlation_measure
def pointbiserial(x, y) -> float:
    """Point-biserial coefficient of a binary x and a continuous y (Pearson's r)."""
    return _linear(x, y)


@correlation_measure
def rankbiserial(x, y) -> float:
    """Largest rank-biserial coefficient, by absolute value, over all pairs of categories of x.

    Categories are paired in order of first appearance; a positive value
    means that the category seen first tends to have the larger values of y.
    Rows whose category is missing are left out.
    """
    result = _grouped(_native.rank_biserial, x, y)
    return math.nan if result is None else result[0]


@correlation_measure
def epsilonSquare(x, y) -> float:  # noqa: N802 - the published name
    """Epsilon-squared effect size of the Kruskal-Wallis test of y grouped by x.

    NaN when all grouped values of y are equal (the test is undefined).
    """
    result = _grouped(_native.kruskal_h, x, y)
    if result is None:
        return math.nan
    h, n = result
    return (h * (n + 1)) / (n**2 - 1)

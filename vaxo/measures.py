"""Correlation measures: how strongly two variables (columns) go together.

Each registered measure takes two equally long sequences ``x`` and ``y``,
paired by position (a frame of one column is that column; None, a mapping, a
text or nested lists are refused), and returns
``Measure(name, value)``; a larger absolute value means a stronger
association, and NaN means that the measure is undefined for the input (too
few values, a single category, a constant variable, a missing value where the
measure cannot leave it out). The
built-in measures always compute with their own implementation; no
calculation handler is consulted.
"""
import functools
import math
from collections import namedtuple
from collections.abc import Mapping
from typing import Callable, Sequence

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._declarations import of_kind
from vaxo._validation import (binary_values, category_codes, check_same_length, checks_arguments, float_values,
                              function_check, sample_check, shown)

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


# The checks of what the measures take: two samples (a frame of one column as its column), whose values a measure
# reads (and refuses, naming the argument) as it computes; the searches measure empty segments too.
_VARIABLE = sample_check()
_VARIABLES = dict(x=_VARIABLE, y=_VARIABLE)


@of_kind("rows", of="counts")
def _contingency_counts(table, name):
    """The counts of a contingency table as a two-dimensional float64 array; refused, naming the argument, unless
    it is a frame or array of finite counts of at least 0, one row per category of x."""
    if table is None or isinstance(table, (str, bytes, Mapping)) or not pd.api.types.is_list_like(table):
        raise TypeError(f"The {name!r} argument must be a contingency table: a frame or a two-dimensional array of "
                        f"counts, one row per category of x. Got {shown(table)} instead.")
    try:
        counts = np.ascontiguousarray(table, dtype=np.float64)
    except (TypeError, ValueError):
        counts = None
    if counts is None or counts.ndim != 2:
        shape = "" if counts is None else f" Got shape {counts.shape} instead."
        raise ValueError(f"The contingency table must be two-dimensional, a row of counts per category of x: the "
                         f"{name!r} argument holds no such rows.{shape}")
    if not np.isfinite(counts).all() or (counts < 0).any():
        raise ValueError(f"The contingency table must hold counts: finite numbers of at least 0. The {name!r} "
                         "argument holds a negative or missing count.")
    return counts


@checks_arguments(contingency_table=_contingency_counts)
def association(contingency_table):
    """Cramer's V of a contingency table (a frame of counts), without bias correction.

    A table with fewer than two rows or columns, or without counts, has no V
    and gives NaN. Counts must be finite and not negative (``ValueError``).
    """
    counts = contingency_table
    rows, cols = counts.shape
    total = float(counts.sum())
    if min(rows, cols) < 2 or total == 0:
        return math.nan
    phi = _native.chi_square(counts) / total
    return math.sqrt(phi / (min(rows, cols) - 1))


@checks_arguments(custom_measure_callable=function_check("a measure function of two sequences", "def my_measure(x, y)"))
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


def _linear(x, y, x_values=float_values):
    if len(x) < 2 or len(y) < 2:
        return math.nan
    check_same_length(x, y, "x", "y")
    return _native.pearson(x_values(x, "x"), float_values(y, "y"))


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
@checks_arguments(**_VARIABLES)
def pearsons(x, y) -> float:
    """Pearson's product-moment coefficient of x and y; NaN for fewer than 2 values."""
    return _linear(x, y)


@correlation_measure
@checks_arguments(**_VARIABLES)
def spearmans(x, y) -> float:
    """Spearman's rank-order coefficient; tied values share their average rank."""
    check_same_length(x, y, "x", "y")
    return _native.spearman(float_values(x, "x"), float_values(y, "y"))


@correlation_measure
@checks_arguments(**_VARIABLES)
def cramersv(x, y) -> float:
    """Cramer's V of two categorical variables; pairs with a missing value are left out."""
    if len(x) < 2:
        return math.nan
    check_same_length(x, y, "x", "y")
    codes_x, categories_x = category_codes(x, "x")
    codes_y, categories_y = category_codes(y, "y")
    return _native.cramers_v(codes_x, codes_y, len(categories_x), len(categories_y))


@correlation_measure
@checks_arguments(**_VARIABLES)
def pointbiserial(x, y) -> float:
    """Point-biserial coefficient of a binary x and a continuous y (Pearson's r).

    A binary x of other values than numbers (two texts) is coded 0 and 1 in ascending
    order of its values: a positive value means that the larger value goes with larger y.
    """
    return _linear(x, y, binary_values)


@correlation_measure
@checks_arguments(**_VARIABLES)
def rankbiserial(x, y) -> float:
    """Largest rank-biserial coefficient, by absolute value, over all pairs of categories of x.

    Categories are paired in order of first appearance; a positive value
    means that the category seen first tends to have the larger values of y.
    Rows whose category is missing are left out.
    """
    result = _grouped(_native.rank_biserial, x, y)
    return math.nan if result is None else result[0]


@correlation_measure
@checks_arguments(**_VARIABLES)
def epsilonSquare(x, y) -> float:  # noqa: N802 - the published name
    """Epsilon-squared effect size of the Kruskal-Wallis test of y grouped by x.

    NaN when all grouped values of y are equal (the test is undefined).
    """
    result = _grouped(_native.kruskal_h, x, y)
    if result is None:
        return math.nan
    h, n = result
    return (h * (n + 1)) / (n**2 - 1)


# The built-in measures that the compiled core computes in batches: the kernel's measure number
# and the forms ("float" values or category "codes") of their two variables.
_PAIR_KERNELS = {
    pearsons: (0, "float", "float"),
    pointbiserial: (0, "binary", "float"),
    cramersv: (1, "codes", "codes"),
    rankbiserial: (2, "codes", "float"),
}


class MeasureBatch:
    """Correlation measures of pairs of named variables over sets of rows, computed together.

    ``variables`` maps a key to a one-dimensional array; a request names a measure, the keys of
    its first and second variable and a set of row positions, and its value is
    ``measure(x[rows], y[rows]).value``. Requests of `pearsons`, `pointbiserial`, `cramersv`
    and `rankbiserial` are computed by one call of the compiled core when the first value is
    read, with results equal to the measures' own; any other measure, and a built-in one whose
    variable cannot take the form it needs (text where numbers are needed), is called on the
    set's values when its value is read, so its calls and errors come in reading order.
    """

    def __init__(self, variables: dict):
        self._variables = variables
        self._forms = {}  # (key, form) -> converted array, or None when the form is refused
        self._row_sets = []
        self._requests = []
        self._values = None

    def add_rows(self, rows) -> int:
        """Register a set of row positions; returns its number for `request`."""
        self._row_sets.append(np.ascontiguousarray(rows, dtype=np.int64))
        return len(self._row_sets) - 1

    def request(self, measure: MeasureCallback, x, y, rows: int) -> int:
        """Ask for ``measure`` of the variables ``x`` and ``y`` over the row set ``rows``; returns its number."""
        self._requests.append((measure, x, y, rows))
        return len(self._requests) - 1

    def value(self, request: int) -> float:
        """The measure's value of request number ``request``."""
        return self.result(request).value

    def result(self, request: int):
        """The result of request number ``request``: ``Measure(name, value)`` named after the measure
        where the compiled core computed it, else whatever the measure returned."""
        if self._values is None:
            self._values = self._kernel_values()
        measure, x, y, rows = self._requests[request]
        if request in self._values:
            return Measure(measure.__name__, self._values[request])
        positions = self._row_sets[rows]
        return measure(self._variables[x][positions], self._variables[y][positions])

    def _form(self, key, form: str):
        if (key, form) not in self._forms:
            values = self._variables[key]
            try:
                if form == "float":
                    converted = float_values(values, str(key))
                elif form == "binary":
                    converted = binary_values(values, str(key))
                else:
                    converted, categories = category_codes(values)
                    converted = (converted, len(categories))
            except (TypeError, ValueError):
                converted = None
            self._forms[key, form] = converted
        return self._forms[key, form]

    def _kernel_values(self) -> dict:
        """The values of the requests that the compiled core computes, by request number."""
        jobs, numbers = [], []
        floats, codes, counts = {}, {}, {}
        for number, (measure, x, y, rows) in enumerate(self._requests):
            kernel = _PAIR_KERNELS.get(measure)
            if kernel is None:
                continue
            kind, x_form, y_form = kernel
            operands = [(key, form, self._form(key, form)) for key, form in ((x, x_form), (y, y_form))]
            if any(converted is None for _, _, converted in operands):
                continue
            slots = []
            for key, form, converted in operands:
                table = codes if form == "codes" else floats
                if (key, form) not in table:
                    table[key, form] = len(table)
                    if form == "codes":
                        counts[key, form] = converted[1]
                slots.append(table[key, form])
            jobs.append((kind, slots[0], slots[1], rows))
            numbers.append(number)
        if not jobs:
            return {}
        float_rows = [None] * len(floats)
        for (key, form), slot in floats.items():
            float_rows[slot] = self._form(key, form)
        code_rows = [None] * len(codes)
        for (key, form), slot in codes.items():
            code_rows[slot] = self._form(key, form)[0]
        sizes = [len(rows) for rows in self._row_sets]
        offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        positions = np.concatenate(self._row_sets) if self._row_sets else np.empty(0, dtype=np.int64)
        values = _native.pair_measures(
            float_rows,
            code_rows,
            np.array([counts[key] for key in codes], dtype=np.int64),
            np.ascontiguousarray(positions, dtype=np.int64),
            offsets,
            np.array(jobs, dtype=np.int64).reshape(-1, 4),
        )
        return dict(zip(numbers, values.tolist()))

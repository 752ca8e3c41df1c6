"""Labelled counts of one column for the chart summaries, as pandas' value counts give them.

A histogram is [labels, counts]. A column whose best-fitting pandas dtype (``convert_dtypes``)
is not numeric is counted value by value: most frequent first, ties in order of first
appearance, labelled by each value's text. A numeric column is counted in equal-width bins
closed on the right, as ``Series.value_counts(bins=...)`` makes them (``pandas.cut`` over the
smallest to the largest value, the lowest edge moved just below the smallest): as many bins as
distinct values when there are at most 100 and all are whole numbers ("encoded", labelled by
the bins' whole-number midpoints), else the requested number (labelled by their left edges).
Infinities are counted apart, "-inf" first and "inf" last; numbers too large for pandas' edge
labels are binned at half scale, and values too close together for pandas to set edges between
them (a few steps of the floats apart) are counted value by value, smallest first, labelled by
their values (as the floats pandas compares them as where the column is not encoded: whole numbers
beyond 2**53 that round to one float are counted together); edges too small for pandas to round
(near zero) are rounded exactly for their labels.
Missing values are never counted.

The compiled core counts the columns it reads exactly (numbers of NumPy and nullable dtypes,
texts), one pass over the rows in parallel; the few edges and labels are made here as pandas
makes them. Any other column is counted by pandas itself (`pandas_histogram`).
"""
from typing import Callable, List, Optional, Tuple

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._column_reading import text_codes
from vaxo.datasets.utils import best_fitting_dtypes, interval_label, str_index

# At most this many distinct whole numbers make a numeric column "encoded".
MAX_ENCODED_VALUES = 100
_LARGEST_FLOAT = np.finfo(np.float64).max
# pandas labels its bins by rounding their edges, which overflows for numbers beyond this.
_PANDAS_BINNABLE = _LARGEST_FLOAT / 1e4
# pandas.cut rounds its edge labels to 3 significant decimals, more where that leaves two equal.
_LABEL_PRECISIONS = range(3, 20)
# NumPy rounds to d decimals by scaling by 10 ** d, which overflows beyond this (edges of tiny numbers).
_SCALABLE_DECIMALS = 308
_INT64_MAX = np.iinfo(np.int64).max
_MASKED_NUMBERS = (pd.arrays.IntegerArray, pd.arrays.FloatingArray, pd.arrays.BooleanArray)

# Counts per bin of a column's finite values, given the edges, whether the values are halved
# before they are compared and whether values outside the edges go to the nearest bin.
BinCounter = Callable[[np.ndarray, bool, bool], List[int]]


def column_histogram(column: pd.Series, bins) -> list:
    """[labels, counts] of the column, counted by the core where it reads the column, else by pandas."""
    found = _core_histogram(column, bins)
    return pandas_histogram(column, bins) if found is None else found


# ---------------------------------------------------------------- pandas' own counting


def pandas_histogram(column: pd.Series, bins) -> list:
    """[labels, counts] of the column, counted by pandas on its best-fitting dtype."""
    column = best_fitting_dtypes(column)
    datatype = column.dtype
    if datatype.name == "object" or not pd.api.types.is_numeric_dtype(datatype):
        # Most frequent value first; ties keep their first appearance.
        binned_data = column.value_counts(sort=False).sort_values(ascending=False, kind="stable")
        labels = [str_index(entry, True) for entry in binned_data.index]
        return [labels, [int(count) for count in binned_data.to_numpy()]]
    # Missing values take no bin and play no part in the whole-number test.
    values = column.dropna()
    unique_values = values.unique()
    value_count = len(unique_values)
    if value_count == 0:
        return [[], []]
    is_encoded = value_count <= MAX_ENCODED_VALUES and all(_is_whole(value) for value in unique_values)
    bin_count = value_count if is_encoded else bins
    floats = values.to_numpy(dtype=np.float64) if pd.api.types.is_float_dtype(values.dtype) else None
    infinities = (0, 0)
    if floats is not None:
        infinite = np.isinf(floats)
        if infinite.any():
            infinities = (int(np.count_nonzero(floats[infinite] < 0)), int(np.count_nonzero(floats[infinite] > 0)))
            values, floats = values[~infinite], floats[~infinite]
    labels, counts = [], []
    if len(values):
        if floats is not None and np.abs(floats).max() > _PANDAS_BINNABLE:
            labels, counts = _large_number_histogram(
                floats.min(), floats.max(), bin_count, is_encoded, _row_counter(np.ascontiguousarray(floats), None))
        elif _whole_numbers_refused(values, bin_count):
            labels, counts = _value_counts(*_distinct_counts(values.to_numpy(), is_encoded), is_encoded)
        else:
            binned = values.value_counts(bins=bin_count, sort=False)
            labels = [str_index(interval, is_encoded) for interval in binned.index]
            counts = [int(count) for count in binned.to_numpy()]
    return _with_infinities(labels, counts, *infinities)


def _whole_numbers_refused(values: pd.Series, bin_count) -> bool:
    """Whether pandas refuses to cut a column of whole numbers into ``bin_count`` bins: it cuts
    nullable numbers as floats, and 64-bit ones a few floats apart get no edges between them."""
    return (pd.api.types.is_integer_dtype(values.dtype) and _is_bin_count(bin_count)
            and _refused_bins(float(values.min()), float(values.max()), bin_count))


def _is_whole(value) -> bool:
    """Whether a number equals its conversion to an integer; an infinity does not."""
    return bool(np.isfinite(value)) and value == int(value)


def _with_infinities(labels: list, counts: list, negative: int, positive: int) -> list:
    if negative:
        labels, counts = ["-inf"] + labels, [negative] + counts
    if positive:
        labels, counts = labels + ["inf"], counts + [positive]
    return [labels, counts]


def _large_number_histogram(low, high, bin_count: int, is_encoded: bool, count: BinCounter) -> Tuple[list, list]:
    """pandas' binned counts of finite numbers from ``low`` to ``high`` near the largest float:
    ``bin_count`` intervals closed on the right, the lowest edge moved down by a thousandth of the
    range (or of the value, when all are equal). The edges are computed at half scale, where the
    range cannot overflow, and labelled at full scale like `str_index`."""
    low, high = low / 2, high / 2
    # The last step may round past the largest float; linspace then sets the last edge to high.
    with np.errstate(over="ignore"):
        if low == high:
            low, high = low - 0.001 * abs(low), high + 0.001 * abs(high)
            edges = np.linspace(low, high, bin_count + 1)
        else:
            edges = np.linspace(low, high, bin_count + 1)
            edges[0] -= (high - low) * 0.001
    counts = count(edges, True, True)
    lefts, rights = edges[:-1], edges[1:]
    if is_encoded:
        labels = [str(round(float(left) + float(right))) for left, right in zip(lefts, rights)]
    else:
        # The lowest edge, moved below the smallest number, may pass the largest float.
        labels = [str_index(pd.Interval(max(2 * float(left), -_LARGEST_FLOAT), 2 * float(right)), False)
                  for left, right in zip(lefts, rights)]
    return labels, counts


# ---------------------------------------------------------------- the core's counting


def _core_histogram(column: pd.Series, bins) -> Optional[list]:
    """[labels, counts] counted by the core, or None for a column (or bins) it does not read."""
    texts = _text_values(column)
    if texts is not None:
        return _text_histogram(texts)
    # Arrow-backed texts, arrow dictionaries of texts and categoricals of texts, counted by their codes:
    # so each counts as its texts held as objects do (present values only, in order of first appearance),
    # a categorical not in the order of its categories with the unused ones, a dictionary that repeats a
    # text not once per entry.
    reading = text_codes(column)
    if reading is not None:
        return _coded_histogram(reading)
    numbers = _number_values(column)
    if numbers is None or not _is_bin_count(bins):
        return None
    return _number_histogram(*numbers, bins)


def _is_bin_count(bins) -> bool:
    return isinstance(bins, (int, np.integer)) and not isinstance(bins, (bool, np.bool_)) and bins >= 1


def _text_values(column: pd.Series) -> Optional[np.ndarray]:
    """The objects of a column of texts (object dtype or pandas' text dtype kept as Python
    objects), or None for other columns."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        return column.to_numpy() if dtype.kind == "O" else None
    if isinstance(dtype, pd.StringDtype) and isinstance(column.array, pd.arrays.StringArray):
        return np.asarray(column.array)
    return None


def _text_histogram(values: np.ndarray) -> Optional[list]:
    """Counts per distinct text, most frequent first, ties in order of first appearance; None when
    the objects are not all texts or missing values (pandas then keeps them as objects)."""
    found = _native.text_counts(values, pd.NA)
    if found is None:
        return None
    first, counts = found
    order = np.argsort(-counts, kind="stable")
    return [values[first[order]].tolist(), counts[order].tolist()]



def _coded_histogram(reading) -> list:
    """``_text_histogram`` of texts read as codes: the keys come in order of first appearance."""
    counts = _native.code_counts(reading.int64_codes(), len(reading.keys))
    order = np.argsort(-counts, kind="stable")
    return [reading.keys[order].tolist(), counts[order].tolist()]


def _number_values(column: pd.Series) -> Optional[Tuple[np.ndarray, Optional[np.ndarray], bool]]:
    """(values as float64 or int64, missing flags or None, whether NaN may be a value of its own)
    of a numeric column the core reads exactly, or None for any other column."""
    dtype = column.dtype
    array = column.array
    if isinstance(dtype, np.dtype):
        kind, size = dtype.kind, dtype.itemsize
        if kind == "f" and size in (4, 8):
            return np.ascontiguousarray(column.to_numpy(dtype=np.float64)), None, False
        if kind in "iub" and not (kind == "u" and size == 8):
            return np.ascontiguousarray(column.to_numpy(dtype=np.int64)), None, False
        if kind == "u" and (len(column) == 0 or column.to_numpy().max() <= _INT64_MAX):
            return np.ascontiguousarray(column.to_numpy(dtype=np.int64)), None, False
        return None
    if not isinstance(array, _MASKED_NUMBERS):
        return None
    missing = np.ascontiguousarray(array.isna(), dtype=bool)
    if isinstance(array, pd.arrays.FloatingArray):
        return np.ascontiguousarray(array.to_numpy(dtype=np.float64, na_value=np.nan)), missing, True
    if isinstance(dtype, pd.UInt64Dtype) and len(array) > int(missing.sum()) and array.max() > _INT64_MAX:
        return None
    return np.ascontiguousarray(array.to_numpy(dtype=np.int64, na_value=0)), missing, False


def _number_histogram(values: np.ndarray, missing: Optional[np.ndarray], nan_is_value: bool, bins) -> Optional[list]:
    summary = _native.summarize_column(values, missing, MAX_ENCODED_VALUES)
    if nan_is_value and summary["nan"]:
        return None  # a NaN that pandas keeps as a value of its own, not as missing
    if summary["present"] == 0:
        return [[], []]
    distinct = summary["distinct"]
    is_encoded = distinct is not None and all(_is_whole(value) for value in distinct)
    bin_count = len(distinct) if is_encoded else int(bins)
    labels, counts = [], []
    if summary["finite"]:
        # Few distinct values are counted from their own counts rather than from every row.
        if distinct is None:
            count = _row_counter(values, missing)
        else:
            count = _row_counter(distinct, None, summary["counts"])
        low, high = summary["low"], summary["high"]
        if max(abs(float(low)), abs(float(high))) > _PANDAS_BINNABLE:
            labels, counts = _large_number_histogram(low, high, bin_count, is_encoded, count)
        else:
            edges, breaks = _cut_bins(float(low), float(high), bin_count)
            if edges is None and (distinct is not None or bin_count > 1):
                # Values too close together for any edge between them (pandas refuses such bins, except
                # the two edges of one bin, which it takes as they come).
                if distinct is None:  # many values, such as 64-bit ids: counted by the float each rounds to
                    tallies = _distinct_counts(values if missing is None else values[~missing], False)
                else:
                    tallies = distinct, summary["counts"]
                labels, counts = _value_counts(*tallies, is_encoded)
            elif breaks is None:
                return None  # bins pandas refuses or labels alike: pandas says what it does
            else:
                counts = count(edges, False, False)
                labels = [interval_label(breaks[i], breaks[i + 1], is_encoded) for i in range(bin_count)]
    return _with_infinities(labels, counts, summary["negative_infinite"], summary["positive_infinite"])


def _row_counter(values: np.ndarray, missing: Optional[np.ndarray], weights: Optional[np.ndarray] = None) -> BinCounter:
    def count(edges, halve, clamp):
        edges = np.ascontiguousarray(edges, dtype=np.float64)
        found = _native.right_closed_counts(values, edges, missing, weights, halve, clamp)
        return [int(n) for n in found]

    return count


def _distinct_counts(values: np.ndarray, is_encoded: bool) -> Tuple[np.ndarray, np.ndarray]:
    """The distinct values and their counts: as they are where the column is encoded, else as
    the floats pandas compares them as."""
    return np.unique(values if is_encoded else values.astype(np.float64), return_counts=True)


def _value_counts(distinct: np.ndarray, counts: np.ndarray, is_encoded: bool) -> Tuple[list, list]:
    """[labels, counts] of the finite ones of a column's distinct values, smallest first, each
    labelled by its value (a whole number where the column is encoded)."""
    finite = np.isfinite(distinct)
    values, tallies = distinct[finite], counts[finite]
    order = np.argsort(values, kind="stable")
    labels = [str(int(value)) if is_encoded else str(value) for value in values[order].tolist()]
    return labels, [int(tally) for tally in tallies[order]]


def _cut_bins(low: float, high: float, bin_count: int) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
    """The edges pandas.cut makes for ``bin_count`` bins over finite values from ``low`` to
    ``high``, and the edges of its interval labels (rounded; the lowest moved down); None for both
    where the edges do not rise (two equal, which pandas refuses, or out of order, which it cannot
    label: values only a few steps of the floats apart give them), None for the labels where pandas
    would make two labels alike. Edges too close to zero for pandas to round (it fails on them) are
    rounded exactly for their labels."""
    edges = _cut_edges(low, high, bin_count)
    if not _rising(edges):
        return None, None
    with np.errstate(over="ignore", invalid="ignore"):
        precision, breaks = _label_breaks(edges, exact=False)
    if np.isnan(breaks).any():
        precision, breaks = _label_breaks(edges, exact=True)
    elif pd.unique(breaks).size < edges.size:
        return edges, None
    breaks[0] = breaks[0] - 10 ** (-precision)
    return edges, breaks


def _rising(edges: np.ndarray) -> bool:
    return bool((np.diff(edges) > 0).all())


def _refused_bins(low: float, high: float, bin_count: int) -> bool:
    """Whether pandas.cut refuses ``bin_count`` bins from ``low`` to ``high``: their edges do not
    rise (it takes the two edges of one bin as they come)."""
    return bin_count > 1 and not _rising(_cut_edges(low, high, bin_count))


def _label_breaks(edges: np.ndarray, exact: bool) -> Tuple[int, np.ndarray]:
    """The precision pandas.cut labels the edges with (the first that leaves no two alike, else the
    lowest) and the edges rounded to it (`_rounded`)."""
    for precision in _LABEL_PRECISIONS:
        breaks = _rounded(edges, precision, exact)
        if pd.unique(breaks).size == edges.size:
            return precision, breaks
    return _LABEL_PRECISIONS[0], _rounded(edges, _LABEL_PRECISIONS[0], exact)


def _cut_edges(low: float, high: float, bin_count: int) -> np.ndarray:
    """pandas.cut's edges: even from low to high, the first moved down by a thousandth of the range,
    or, for one value, from a thousandth below it to a thousandth above (0.001 around 0)."""
    if low == high:
        low -= 0.001 * abs(low) if low != 0 else 0.001
        high += 0.001 * abs(high) if high != 0 else 0.001
        return np.linspace(low, high, bin_count + 1, endpoint=True)
    edges = np.linspace(low, high, bin_count + 1, endpoint=True)
    edges[0] -= (high - low) * 0.001
    return edges


def _rounded(edges: np.ndarray, precision: int, exact: bool = False) -> np.ndarray:
    """The edges as pandas.cut labels them: each rounded by NumPy to ``precision`` decimals,
    counted from its first significant digit when it is below 1 in size; zero and non-finite
    edges as they are. NumPy's rounding overflows to NaN for edges near zero; with ``exact``
    Python rounds those instead."""
    rounded = edges.copy()
    fraction, whole = np.modf(edges)
    roundable = np.isfinite(edges) & (edges != 0)
    digits = np.full(len(edges), precision)
    small = roundable & (whole == 0)
    digits[small] = precision - 1 - np.floor(np.log10(np.abs(fraction[small]))).astype(int)
    for count in np.unique(digits[roundable]):
        chosen = roundable & (digits == count)
        if exact and count > _SCALABLE_DECIMALS:
            rounded[chosen] = [round(edge, int(count)) for edge in edges[chosen].tolist()]
        else:
            rounded[chosen] = np.around(edges[chosen], int(count))
    return rounded

"""The chart-summary histogram of one column as pandas computed it before the compiled core counted
it, kept word for word as the reference of the tests: ``convert_dtypes``, then pandas' value counts
(by value, or in ``bins`` bins with ``value_counts(bins=...)``), labelled by the interval texts of
the time. Nothing here calls the library."""
from typing import Tuple

import numpy as np
import pandas as pd

_LARGEST_FLOAT = np.finfo(np.float64).max
# pandas labels its bins by rounding their edges, which overflows for numbers beyond this.
_PANDAS_BINNABLE = _LARGEST_FLOAT / 1e4
# NumPy rounds to two decimals by scaling by 100, which overflows above this.
_UNSCALABLE = np.finfo(np.float64).max / 100


def str_index(index, use_int_bins: bool) -> str:
    if isinstance(index, pd.Interval):
        if use_int_bins:
            return str(round(index.left + (index.right - index.left) / 2))
        if abs(index.left) > _UNSCALABLE:
            return str(float(index.left))
        return str(round(index.left, 2))
    return str(index)


def _is_whole(value) -> bool:
    return bool(np.isfinite(value)) and value == int(value)


def _numeric_histogram(values: pd.Series, bin_count: int, is_encoded: bool) -> list:
    apart = {}
    floats = values.to_numpy(dtype=np.float64) if pd.api.types.is_float_dtype(values.dtype) else None
    if floats is not None:
        infinite = np.isinf(floats)
        if infinite.any():
            infinities = floats[infinite]
            apart = {"-inf": int(np.count_nonzero(infinities < 0)), "inf": int(np.count_nonzero(infinities > 0))}
            values, floats = values[~infinite], floats[~infinite]
    labels, counts = [], []
    if len(values):
        if floats is not None and np.abs(floats).max() > _PANDAS_BINNABLE:
            labels, counts = _large_number_histogram(floats, bin_count, is_encoded)
        else:
            binned = values.value_counts(bins=bin_count, sort=False)
            labels = [str_index(interval, is_encoded) for interval in binned.index]
            counts = [int(count) for count in binned.to_numpy()]
    if apart.get("-inf"):
        labels, counts = ["-inf"] + labels, [apart["-inf"]] + counts
    if apart.get("inf"):
        labels, counts = labels + ["inf"], counts + [apart["inf"]]
    return [labels, counts]


def _large_number_histogram(numbers: np.ndarray, bin_count: int, is_encoded: bool) -> Tuple[list, list]:
    low, high = numbers.min() / 2, numbers.max() / 2
    if low == high:
        low, high = low - 0.001 * abs(low), high + 0.001 * abs(high)
        edges = np.linspace(low, high, bin_count + 1)
    else:
        edges = np.linspace(low, high, bin_count + 1)
        edges[0] -= (high - low) * 0.001
    positions = np.clip(np.searchsorted(edges, numbers / 2, side="left") - 1, 0, bin_count - 1)
    counts = np.bincount(positions, minlength=bin_count)
    lefts, rights = edges[:-1], edges[1:]
    if is_encoded:
        labels = [str(round(float(left) + float(right))) for left, right in zip(lefts, rights)]
    else:
        labels = [str_index(pd.Interval(max(2 * float(left), -_LARGEST_FLOAT), 2 * float(right)), False)
                  for left, right in zip(lefts, rights)]
    return labels, [int(count) for count in counts]


def reference_histogram(column: pd.Series, bins=15) -> list:
    """[labels, counts] of one column of a dataset's frame, as the dataset's histogram gave them; a
    categorical of texts as the same texts held as objects (present values in order of first appearance,
    not its categories in their order)."""
    if isinstance(column.dtype, pd.CategoricalDtype) and pd.api.types.infer_dtype(column.cat.categories) == "string":
        column = column.astype(object)
    column = column.convert_dtypes()
    datatype = column.dtype
    if datatype.name == "object" or not pd.api.types.is_numeric_dtype(datatype):
        binned_data = column.value_counts(sort=False).sort_values(ascending=False, kind="stable")
        is_encoded = True
    else:
        values = column.dropna()
        unique_values = values.unique()
        value_count = len(unique_values)
        if value_count == 0:
            return [[], []]
        is_encoded = value_count <= 100 and all(_is_whole(value) for value in unique_values)
        return _numeric_histogram(values, value_count if is_encoded else bins, is_encoded)
    labels = [str_index(entry, is_encoded) for entry in binned_data.index]
    counts = [int(count) for count in binned_data.to_numpy()]
    return [labels, counts]

"""Column and row work of the data-quality checks of the pandas datasets, on the native kernels.

Frames handed in are labelled 0 to N-1, so a row's label is its position. A missing value is
what `pandas.isna` calls missing; numbers compare with ==, so -0.0 equals 0.0. Columns of
int64 and float64 go to the kernels without a copy; other columns are turned into int64
keys (date-times by their ticks, everything else by `pandas.factorize` codes).
"""
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._column_reading import text_codes
from vaxo._validation import category_codes

__all__ = ["OffendingRows", "all_blocks", "duplicated_rows", "first_appearances", "missing_flags", "record_texts", "same_numbers"]

# The record identifiers of the selected rows at some positions, given the positions and the
# index of the first of them among the selected rows.
RecordIds = Callable[[np.ndarray, int], list]


def _plain_numbers(column) -> Optional[np.ndarray]:
    """The values as a contiguous int64 or float64 array without a copy, or None for other dtypes."""
    dtype = column.dtype
    if not isinstance(dtype, np.dtype) or dtype not in (np.int64, np.float64):
        return None
    return np.ascontiguousarray(column.to_numpy() if isinstance(column, pd.Series) else column)


def _is_text(dtype) -> bool:
    return dtype == object or (pd.api.types.is_string_dtype(dtype) and not isinstance(dtype, pd.CategoricalDtype))


def first_appearances(column: pd.Series) -> Optional[Tuple[np.ndarray, Optional[int]]]:
    """(positions of the first appearance of each distinct present value, position of the
    first missing value or None) for int64, float64 and text columns; None for other columns
    (and for object columns that hold more than texts and missing values)."""
    values = _plain_numbers(column)
    if values is None:
        if not _is_text(column.dtype):
            return None
        found = _native.first_appearances_text(column.to_numpy(dtype=object))
        if found is None:
            return None
        positions, first_missing = found
        return positions, (None if first_missing < 0 else first_missing)
    if values.dtype == np.int64:
        return _native.first_appearances_int(values), None
    positions, first_nan = _native.first_appearances_float(values)
    return positions, (None if first_nan < 0 else first_nan)


def same_numbers(left, right, missing_equal: bool) -> Optional[bool]:
    """Whether two int64 (or two float64) columns of one length are equal row by row, stopping
    at the first difference; NaN equals NaN only with `missing_equal`. None for other dtypes."""
    left_values, right_values = _plain_numbers(left), _plain_numbers(right)
    if left_values is None or right_values is None or left_values.dtype != right_values.dtype:
        return None
    if len(left_values) != len(right_values):
        return False
    if left_values.dtype == np.int64:
        return _native.equal_int(left_values, right_values)
    return _native.equal_float(left_values, right_values, missing_equal)


def missing_flags(column: pd.Series) -> np.ndarray:
    """`column.isna()` as a NumPy bool array; texts are read by the native core."""
    reading = text_codes(column)
    if reading is not None:
        return reading.codes < 0
    if _is_text(column.dtype):
        flags = _native.missing_texts(column.to_numpy(dtype=object))
        if flags is not None:
            return flags
    return column.isna().to_numpy(dtype=bool)


def all_blocks(left: np.ndarray, right: np.ndarray, same_block: Callable[[np.ndarray, np.ndarray], bool]) -> bool:
    """Whether ``same_block`` holds for the aligned blocks of rows of two arrays of one length.

    Blocks grow from 4,096 rows and reading stops at the first block that differs: columns
    that are not the same usually differ early.
    """
    start, size = 0, 4096
    while start < len(left):
        if not same_block(left[start:start + size], right[start:start + size]):
            return False
        start, size = start + size, size * 2
    return True


def _key_column(column: pd.Series) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The column as kernel keys: (int64 or float64 values, missing flags or None)."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        values = column.to_numpy()
        if dtype.kind == "f":
            return np.ascontiguousarray(values, dtype=np.float64), None
        if dtype.kind == "u" and dtype.itemsize == 8:
            # Only equality matters: the bits of a uint64 are an exact int64 key.
            return np.ascontiguousarray(values).view(np.int64), None
        if dtype.kind in "biu":
            return np.ascontiguousarray(values, dtype=np.int64), None
        if dtype.kind in "mM":
            return np.ascontiguousarray(values).view(np.int64), np.isnat(values)
    if isinstance(dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy(dtype=np.int64)
        return codes, codes < 0
    codes, _ = category_codes(column)
    return codes, codes < 0


def duplicated_rows(frame: pd.DataFrame, names: Sequence) -> np.ndarray:
    """Rows whose values in the columns `names` equal another row's, every member of each group
    (`DataFrame.duplicated(keep=False)`); a row missing a value there belongs to no group."""
    keys = [_key_column(frame[name]) for name in names]
    return _native.duplicated_rows([values for values, _ in keys], [missing for _, missing in keys])


def record_texts(frame: pd.DataFrame, names: Sequence, positions: np.ndarray) -> List[str]:
    """Each row's record identifier: "name=value" for each of `names`, joined by "|"."""
    pieces = [[f"{name}={value}" for value in frame[name].take(positions).tolist()] for name in names]
    return ["|".join(row) for row in zip(*pieces)]


class OffendingRows:
    """The rows a data-quality check selected, read when they are asked for.

    An iterator of (label, row) pairs, as `DataFrame.iterrows` gives them, in row order: each
    row is a Series over the check's columns and its record column, the record column first or
    last. `len()` is the number of selected rows, and `head_columns` reads columns of the first
    rows as lists; neither moves the iterator. Rows are made a block at a time, so a reader that
    stops early, or only counts, never makes the rest.
    """

    BLOCK = 1024

    def __init__(
        self,
        frame: pd.DataFrame,
        positions: np.ndarray,
        columns: Sequence,
        record_column: str,
        record_ids: RecordIds,
        record_first: bool = False,
    ):
        self._frame = frame
        self._positions = positions
        self._columns = list(columns)
        self._record_column = record_column
        self._record_ids = record_ids
        self._record_first = record_first
        self._pairs = self._all_pairs()

    def __len__(self) -> int:
        return len(self._positions)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._pairs)

    def _all_pairs(self):
        for start in range(0, len(self), self.BLOCK):
            yield from self._block(start, min(len(self), start + self.BLOCK)).iterrows()

    def _block(self, start: int, stop: int) -> pd.DataFrame:
        positions = self._positions[start:stop]
        rows = self._frame.take(positions)[self._columns]
        records = self._record_ids(positions, start)
        if self._record_first:
            rows.insert(0, self._record_column, records, allow_duplicates=True)
        else:
            rows[self._record_column] = records
        return rows

    def head_columns(self, names: Sequence, count: int) -> List[list]:
        """The values of the columns `names` over the first `count` rows, one list per name."""
        positions = self._positions[: max(0, count)]
        return [
            self._record_ids(positions, 0) if name == self._record_column
            else self._frame[name].take(positions).tolist()
            for name in names
        ]

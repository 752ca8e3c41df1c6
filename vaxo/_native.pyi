"""Type stubs of the compiled core."""

def hardware_threads() -> int: ...

# ---- condition: the evaluator of condition texts (texts and names are UTF-8 bytes)
import numpy as _np
import numpy.typing as _npt

class ConditionError(ValueError):
    """args: (kind, message, position, name); kind is one of
    "empty", "syntax", "refused", "name", "type"."""

class ConditionExpression:
    def __init__(self, text: bytes) -> None: ...
    @property
    def names(self) -> list[bytes]: ...

class ConditionFrame:
    def __init__(self, rows: int) -> None: ...
    @property
    def rows(self) -> int: ...
    def has(self, name: bytes) -> bool: ...
    def add_float(self, name: bytes, values: _npt.NDArray[_np.float64], single_precision: bool = False) -> None: ...
    def add_int(self, name: bytes, values: _npt.NDArray[_np.int64]) -> None: ...
    def add_bool(self, name: bytes, values: _npt.NDArray[_np.bool_]) -> None: ...
    def add_text_codes(
        self, name: bytes, codes: _npt.NDArray[_np.int32], categories: list[bytes], order: int = 0
    ) -> None: ...
    def add_number_codes(
        self, name: bytes, codes: _npt.NDArray[_np.int32], categories: _npt.NDArray[_np.float64], order: int = 0
    ) -> None: ...
    def evaluate(self, expression: ConditionExpression) -> _npt.NDArray[_np.bool_]: ...

def condition_clauses(text: bytes) -> list[tuple[int, int]]: ...

# ---------------------------------------------------------------- checksum
from typing import Sequence, Union

import numpy as np

def frame_checksum(
    columns: list[Union[np.ndarray, Sequence[object]]], n_rows: int, threads: int = 0
) -> str:
    """Sum modulo 2**128 of the MD5 values of the rows' texts, as lowercase hex.

    Columns are int64, uint64, bool or float64 arrays (written as Python's str
    writes those values), fixed-width bytes arrays of UTF-8 text, or sequences
    of objects written with str(); a row's text joins its cells with '|'.
    """

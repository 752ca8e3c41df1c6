"""Type stubs of the compiled core."""

def hardware_threads() -> int: ...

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

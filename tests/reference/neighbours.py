"""The library's nearest rows written out by brute force: every distance, then a sort.

A row's nearest rows are the rows of its table in ascending order of their squared Euclidean
distance to it (the squares of the column differences summed from 0.0 in column order), rows at
equal distances in ascending row number.
"""
import numpy as np

_FOUND = {}


def nearest_rows(table, k):
    """The ``k`` nearest rows of every row of the float64 ``table`` (n rows, d columns), by the rule
    above; an (n, k) array of row numbers. Tables asked for again are answered from memory."""
    table = np.ascontiguousarray(table, dtype=np.float64)
    key = (table.shape, table.tobytes(), k)
    if key not in _FOUND:
        n, d = table.shape
        numbers = np.arange(n)
        found = np.empty((n, k), dtype=np.int64)
        for i in range(n):
            distances = np.zeros(n)
            for j in range(d):
                gap = table[i, j] - table[:, j]
                distances += gap * gap
            found[i] = np.lexsort((numbers, distances))[:k]
        _FOUND[key] = found
    return _FOUND[key].copy()

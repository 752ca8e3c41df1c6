"""The compiled kernels read an array by its dtype and values, whatever the dtype object and wherever
its buffer lies.

An array read back from a pickle (or joblib, or a worker process) holds a dtype equal to NumPy's own
but another object, and pandas' cache of dtypes hands that object on to later frames of the process;
an array NumPy views at an odd offset of a byte buffer is not aligned for its dtype. Each kernel gives
on both what it gives on the plain array. A dtype of the other byte order is refused where a kernel
takes its argument without conversion.
"""
import pickle

import numpy as np
import pytest

from vaxo import _native

VALUES = np.array([3.5, -1.0, 3.5, np.nan, 0.25, 7.0, -1.0, 2.0])
INTEGERS = np.array([4, -2, 4, 9, 0, 9, 1, 4], dtype=np.int64)
CODES = np.array([0, 1, 1, 0, 2, 2, 1, 0], dtype=np.int64)


def unpickled(array):
    return pickle.loads(pickle.dumps(array))


def unaligned(array):
    """The array's values in a buffer one byte past an aligned address."""
    buffer = bytearray(array.nbytes + 1)
    moved = np.frombuffer(buffer, dtype=array.dtype, count=len(array), offset=1)
    moved[:] = array
    assert not moved.flags.aligned
    return moved


def _tree_split(x):
    column = ("continuous", x, None, 0, 0, _native.rank_column(x))
    workspace = _native.TreeWorkspace(len(x), 0, [column], ("skew", (CODES % 2).astype(np.uint8)), (2, True, False, 2))
    return workspace.best_split(np.arange(len(x), dtype=np.int64))


def _condition(x):
    frame = _native.ConditionFrame(len(x))
    frame.add_float(b"x", x)
    frame.add_mixed(b"m", x, None, np.full(len(x), -1, np.int32), [])
    return frame.evaluate(_native.ConditionExpression(b"x > 1 and m == 7")).tolist()


def _result(value):
    """A kernel's result as plain data, NaN equal to NaN."""
    if isinstance(value, np.ndarray):
        return (str(value.dtype), [("nan" if v != v else v) for v in value.tolist()])
    if isinstance(value, (tuple, list)):
        return tuple(_result(v) for v in value)
    if isinstance(value, dict):
        return tuple(sorted((k, _result(v)) for k, v in value.items()))
    if isinstance(value, float) and value != value:
        return "nan"
    return value


# kernel -> a call of it on one array of VALUES (floats) or INTEGERS (integers)
KERNELS = {
    "tree split": (VALUES, _tree_split),
    "tree ladder": (VALUES, lambda x: _native.frame_ladder(x, 2, 0)),
    "integer tree ladder": (INTEGERS, lambda x: _native.frame_ladder(x, 2, 0)),
    "factorize floats": (VALUES, _native.factorize_float),
    "factorize integers": (INTEGERS, _native.factorize_int),
    "recode in order": (INTEGERS % 3, lambda x: _native.recode_in_order(x, np.array([5, 6, 7]), 8)),
    "column summary": (VALUES, _native.summarize_column),
    "right-closed counts": (INTEGERS, lambda x: _native.right_closed_counts(x, np.array([-3.0, 0.0, 5.0, 9.0]))),
    "pairwise sum": (VALUES, lambda x: _native.pairwise_sum(x[~np.isnan(x)])),
    "histogram counts": (VALUES, lambda x: _native.histogram_counts(x, np.array([-1.0, 1.0, 7.0]))),
    "duplicated rows": (INTEGERS, lambda x: _native.duplicated_rows([x], [None])),
    "duplicated float rows": (VALUES, lambda x: _native.duplicated_rows([x], [None])),
    "first appearances": (VALUES, _native.first_appearances_float),
    "cramers v": (CODES, lambda x: _native.cramers_v(x, CODES[::-1].copy(), 3, 3)),
    "group flags": (INTEGERS, lambda x: _native.group_flags_int(x, [[4], [9, 1]])),
    "conditions": (VALUES, _condition),
    "checksum": (INTEGERS, lambda x: _native.frame_checksum([x], len(x))),
    "drift summary": (VALUES, lambda x: _native.summarize_drift([(x, x[::-1].copy(), False)], len(x), 0, 10)),
}


@pytest.mark.parametrize("form", [unpickled, unaligned], ids=["unpickled dtype", "unaligned buffer"])
@pytest.mark.parametrize("kernel", KERNELS)
def test_a_kernel_reads_an_array_by_its_dtype_and_values(kernel, form):
    values, call = KERNELS[kernel]
    plain = values.copy()
    moved = form(values)
    assert moved.dtype == plain.dtype
    assert _result(call(moved)) == _result(call(plain))


SWAPPED_FLOATS, SWAPPED_INTEGERS = VALUES.astype(">f8"), INTEGERS.astype(">i8")


@pytest.mark.parametrize("call, error, message", [
    (lambda: _native.rank_column(SWAPPED_FLOATS), ValueError, "'x' must have the dtype float64, got >f8"),
    (lambda: _native.summarize_column(SWAPPED_FLOATS), TypeError,
     "must be a contiguous array of float64 or int64. Got dtype >f8"),
    (lambda: _native.duplicated_rows([SWAPPED_INTEGERS], [None]), TypeError,
     "an int64 or float64 array in native byte order. Got dtype >i8"),
    (lambda: _native.right_closed_counts(INTEGERS, np.array([0.0, 9.0]), weights=SWAPPED_INTEGERS), TypeError,
     "must be a contiguous array of float64 or int64. Got dtype >i8"),
])
def test_an_array_of_the_other_byte_order_is_refused_where_it_is_not_converted(call, error, message):
    with pytest.raises(error, match=message):
        call()

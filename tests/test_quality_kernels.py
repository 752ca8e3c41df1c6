"""The data-quality kernels (distinct values, equal columns, duplicate rows) against pandas and NumPy."""
import numbers
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from vaxo import _native
from vaxo.datasets.pandas._concrete_helpers import columns_equal
from vaxo.datasets.pandas._quality import duplicated_rows, first_appearances, missing_flags, same_numbers
from vaxo.vaxo_dataissues.utils import values_identical

# Sizes on both sides of the kernels' parallel block (65,536 values per worker).
SIZES = [0, 1, 7, 5_000, 300_000]


def reference_duplicated(frame):
    """Every member of each group of equal rows, rows with a missing value in no group."""
    return (frame.duplicated(keep=False) & frame.notna().all(axis=1)).to_numpy()


def mixed_frame(seed, n):
    """Columns of every kind the duplicate check turns into keys, with few values each."""
    rng = np.random.default_rng(seed)
    missing = rng.random(n) < 0.03

    def few(values):
        return rng.choice(values, n)

    frame = pd.DataFrame({
        "ints": few(np.array([-2, 0, 2**62])),
        "floats": few(np.array([0.0, -0.0, 1.5, np.nan])),
        "float32": few(np.array([0.25, np.nan], dtype=np.float32)),
        "uint64": few(np.array([1, 2**64 - 1], dtype=np.uint64)),
        "small": few(np.array([1, 3], dtype=np.int8)),
        "flags": few(np.array([True, False])),
        "dates": pd.to_datetime(few(np.array(["2022-01-01", "2022-01-02"]))).where(~missing),
        "texts": pd.Series(few(np.array(["a", "b", "é"], dtype=object))).where(rng.random(n) > 0.02, None),
        "mixed": pd.Series(few(np.array([1, "1", 1.0, None], dtype=object)), dtype=object),
        "nullable": pd.array(np.where(missing, None, few(np.array([5, 6]))), dtype="Int64"),
        "category": pd.Categorical(few(np.array(["x", "y", None], dtype=object))),
    })
    return frame


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("seed", range(3))
def test_duplicated_rows_equal_pandas_over_every_column_kind(seed, n):
    frame = mixed_frame(seed, n)
    names = list(frame.columns)
    for subset in (names, names[:2], ["texts", "mixed"], ["dates", "category", "nullable"]):
        assert np.array_equal(duplicated_rows(frame, subset), reference_duplicated(frame[subset])), subset


def test_duplicated_rows_of_wide_tables_with_planted_copies():
    rng = np.random.default_rng(7)
    n = 200_000
    frame = pd.DataFrame({f"c{j}": rng.integers(0, 1000, n) for j in range(6)})
    frame["f"] = rng.normal(size=n)
    copies = rng.choice(n, 500, replace=False)
    frame.iloc[rng.choice(n, 500, replace=False)] = frame.iloc[copies].to_numpy()
    found = duplicated_rows(frame, list(frame.columns))
    assert 500 <= found.sum() <= 1000
    assert np.array_equal(found, reference_duplicated(frame))


def test_rows_with_equal_hashes_but_different_values_stay_apart():
    # Every row shares its first column; only the second, exact integers far apart, tells them apart.
    n = 100_000
    values = np.arange(n, dtype=np.int64) * (2**40 + 1)
    values[-1] = values[0]
    frame = pd.DataFrame({"same": np.zeros(n, dtype=np.int64), "v": values})
    found = duplicated_rows(frame, ["same", "v"])
    assert np.flatnonzero(found).tolist() == [0, n - 1]


def test_duplicated_rows_from_several_threads_equal_one_call():
    frame = mixed_frame(11, 150_000)
    names = list(frame.columns)
    expected = duplicated_rows(frame, names)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: duplicated_rows(frame, names), range(8)))
    assert all(np.array_equal(result, expected) for result in results)


@pytest.mark.parametrize(
    "columns, missing, error, message",
    [
        ([], [], ValueError, "at least one column"),
        ([np.zeros(3)], [], ValueError, "'columns' and 'missing' arguments must have the same length"),
        ([np.zeros(3, dtype=np.int32)], [None], TypeError, r"'columns\[0\]' argument must be an int64 or float64 array"),
        ([np.zeros(3), np.zeros(4)], [None, None], ValueError, r"'columns\[1\]' argument must hold one value per row \(3\)"),
        ([np.zeros((3, 1))], [None], ValueError, "one-dimensional"),
        ([np.zeros(3)], [np.zeros(3)], TypeError, r"'missing\[0\]' argument must be None or a bool array"),
        ([np.zeros(3)], [np.zeros(2, dtype=bool)], ValueError, r"'missing\[0\]' argument must hold one value per row \(3\)"),
        ([[0.0, 1.0]], [None], TypeError, "must be a NumPy array. Got type list instead"),
    ],
)
def test_duplicated_rows_refuses_bad_arguments(columns, missing, error, message):
    with pytest.raises(error, match=message):
        _native.duplicated_rows(columns, missing)


def test_duplicated_rows_reads_strided_columns_without_converting_them():
    table = np.array([[1.0, 5.0], [1.0, 6.0], [2.0, 5.0]])
    assert _native.duplicated_rows([table[:, 0]], [None]).tolist() == [True, True, False]
    flags = np.array([False, True, False])
    assert _native.duplicated_rows([table[:, 0]], [flags]).tolist() == [False, False, False]


def reference_distinct(values):
    """pandas.unique's present values and the first NaN's position, as the kernel reports them."""
    unique = pd.unique(values)
    present = unique[~pd.isna(unique)]
    nan_at = np.flatnonzero(pd.isna(values))
    return present, (int(nan_at[0]) if len(nan_at) else None)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize(
    "draw",
    [
        lambda rng, n: rng.integers(-3, 40, n),
        lambda rng, n: rng.integers(-(2**63), 2**63 - 1, n, dtype=np.int64),
        # Spans just inside and just outside the table indexed by value.
        lambda rng, n: rng.choice(np.array([-(2**63) + 65_535, -(2**63), -(2**63) + 5]), n),
        lambda rng, n: rng.choice(np.array([2**63 - 1, 2**63 - 65_537]), n),
        lambda rng, n: rng.choice([0.0, -0.0, 2.5, np.inf, -np.inf, np.nan], n),
        lambda rng, n: np.round(rng.normal(size=n), 3),
    ],
    ids=["few ints", "any ints", "narrow span", "wide span", "special floats", "many floats"],
)
def test_first_appearances_are_pandas_unique(draw, n):
    rng = np.random.default_rng(n)
    values = draw(rng, n)
    positions, first_nan = first_appearances(pd.Series(values))
    present, nan_at = reference_distinct(values)
    # Equal values share a position: -0.0 and 0.0 are one value, represented by the first met.
    assert np.array_equal(values[positions], present)
    assert np.array_equal(np.signbit(values[positions]), np.signbit(present))
    assert first_nan == nan_at


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("dtype", [object, "str"])
@pytest.mark.parametrize("many", [False, True])
def test_first_appearances_of_texts_are_pandas_unique(n, dtype, many):
    rng = np.random.default_rng(n + 1)
    pool = ["b", "a", "é", "日本", None, np.nan]
    if many:  # new objects for every entry, equal texts among them
        drawn = [None if k % 97 == 0 else f"t{k % 5003}" for k in rng.integers(0, 10**6, n)]
    else:
        drawn = rng.choice(np.array(pool, dtype=object), n)
    values = pd.Series(drawn, dtype=dtype)
    positions, first_missing = first_appearances(values)
    unique = list(values.unique())
    present = [value for value in unique if not pd.isna(value)]
    assert values.to_numpy(dtype=object)[positions].tolist() == present
    missing = np.flatnonzero(values.isna().to_numpy())
    assert first_missing == (int(missing[0]) if len(missing) else None)


def test_first_appearances_leave_other_dtypes_to_pandas():
    assert first_appearances(pd.Series([1, 2], dtype=np.int32)) is None
    assert first_appearances(pd.Series(["a", 1], dtype=object)) is None
    assert first_appearances(pd.Series(["a", "b"], dtype="category")) is None


@pytest.mark.parametrize(
    "values",
    [
        np.array(["a", None, np.nan, "b"], dtype=object),
        pd.Series(["a", None, "c"], dtype="str"),
        pd.Series(["a", None, "c"], dtype="string"),
        np.array(["a", pd.NA, pd.NaT, 1, float("nan")], dtype=object),
        np.array([], dtype=object),
    ],
)
def test_missing_flags_are_pandas_isna(values):
    column = pd.Series(values)
    assert np.array_equal(missing_flags(column), column.isna().to_numpy())


@pytest.mark.parametrize("at", [None, 0, 4_095, 4_096, 70_000, 299_999])
def test_text_columns_compare_block_by_block(at):
    rng = np.random.default_rng(9)
    left = pd.Series(rng.choice(np.array(["x", "y", None], dtype=object), 300_000), dtype=object)
    right = left.copy()
    if at is not None:
        right[at] = "z" if right[at] is None else None
    assert values_identical(left, right) is (at is None)
    # Missing values never count as equal in the dataset comparison.
    assert columns_equal(left, right) is False
    present = left.fillna("w")
    changed = present.copy()
    if at is not None:
        changed[at] = "z"
    assert columns_equal(present, changed) is (at is None)


@pytest.mark.parametrize("n", SIZES[1:])
@pytest.mark.parametrize("where", ["first", "middle", "last", "nowhere"])
def test_equal_columns_stop_at_any_difference(n, where):
    rng = np.random.default_rng(3)
    left = rng.normal(size=n)
    left[rng.random(n) < 0.1] = np.nan
    right = left.copy()
    at = {"first": 0, "middle": n // 2, "last": n - 1}.get(where)
    if at is not None:
        right[at] = 7.0 if np.isnan(right[at]) else np.nan
    for missing_equal in (True, False):
        expected = np.array_equal(left, right, equal_nan=missing_equal)
        assert same_numbers(pd.Series(left), pd.Series(right), missing_equal) == expected
    ints = np.arange(n)
    changed = ints.copy()
    if at is not None:
        changed[at] = -1
    assert same_numbers(ints, changed, True) == (at is None)


def test_equal_columns_treat_signed_zeros_as_equal_and_other_dtypes_as_unknown():
    assert same_numbers(np.array([0.0, 1.0]), np.array([-0.0, 1.0]), False) is True
    assert same_numbers(np.array([1, 2]), np.array([1.0, 2.0]), True) is None
    assert same_numbers(np.array([1, 2]), np.array([1, 2, 3]), True) is False
    assert same_numbers(pd.Series(["a"]), pd.Series(["a"]), True) is None
    with pytest.raises(ValueError, match="same length"):
        _native.equal_float(np.zeros(2), np.zeros(3), True)
    with pytest.raises(TypeError):
        _native.equal_int(np.zeros(2), np.zeros(2))


def test_scans_split_across_workers_equal_pandas():
    # Cheap scans split only from about a million values per worker on.
    rng = np.random.default_rng(21)
    n = 2_500_000
    values = rng.integers(-50, 50, n)
    values[n - 1] = 77  # a value that only the last worker meets
    positions, _ = first_appearances(pd.Series(values))
    assert np.array_equal(values[positions], pd.unique(values))
    changed = values.copy()
    changed[n - 2] = 0 if values[n - 2] else 1
    assert same_numbers(values, values.copy(), True) is True
    assert same_numbers(values, changed, True) is False
    assert same_numbers(values.astype(float), changed.astype(float), False) is False


@pytest.mark.parametrize("kernel", [_native.missing_texts, _native.first_appearances_text])
def test_text_kernels_read_strided_object_arrays_and_refuse_others(kernel):
    table = np.array([["a", 1], [None, 2], ["a", 3], [np.nan, 4]], dtype=object)
    found = kernel(table[:, 0])
    if kernel is _native.missing_texts:
        assert found.tolist() == [False, True, False, True]
    else:
        assert (found[0].tolist(), found[1]) == ([0], 1)
    assert kernel(table[:, 1]) is None
    with pytest.raises(TypeError, match=r"must be an array of objects \(dtype object\)\. Got dtype float64"):
        kernel(np.zeros(3))
    with pytest.raises(ValueError, match=r"must be one-dimensional\. Got shape \(2, 2\)"):
        kernel(np.zeros((2, 2), dtype=object))


class _ListSubclass(list):
    pass


class _ReportsList:
    """An object whose __class__ says it is a list."""

    @property
    def __class__(self):
        return list


class _TextsFromB(type):
    def __instancecheck__(cls, instance):
        return isinstance(instance, str) and instance.startswith("b")


class _FromB(metaclass=_TextsFromB):
    pass


class _RefusingCheck(type):
    def __instancecheck__(cls, instance):
        raise LookupError("no answer")


class _Refusing(metaclass=_RefusingCheck):
    pass


def _object_array(values):
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return array


# case -> (entries, types)
FIRST_INSTANCES = {
    "texts and missing values": (["a", None, np.nan, "b", pd.NA], (list, dict)),
    "a list in the last row only": (["a"] * 5 + [[1]], (list, tuple)),
    "a subclass": ([1, "a", _ListSubclass()], (list,)),
    "a truth value is an integer": (["a", 2.5, True], (int,)),
    "an object that reports another class": (["a", _ReportsList(), [1]], (list,)),
    "a class whose metaclass answers by value": (["a", "ab", "b", "c"], (_FromB,)),
    "an abstract class a type is registered with": (["a", None, 3.5], (numbers.Number,)),
    "arrays among numbers": ([1.0, 2, np.zeros(2)], (np.ndarray,)),
    "intervals among texts": (["a", "b", pd.Interval(0, 1)], (pd.Interval,)),
    "many classes in turn": ([1, "a", 2.0, None, b"x", 3, "b"] * 10 + [{1: 2}], (dict,)),
    "no types": (["a", [1]], ()),
    "no entries": ([], (list,)),
}


@pytest.mark.parametrize("case", FIRST_INSTANCES)
def test_the_first_instance_is_the_one_isinstance_finds(case):
    values, types = FIRST_INSTANCES[case]
    expected = next((i for i, value in enumerate(values) if isinstance(value, types)), -1)
    assert _native.first_instance(_object_array(values), types) == expected
    # The same entries as a column of a two-column table (a stride of two entries).
    table = np.empty((len(values), 2), dtype=object)
    table[:, 0], table[:, 1] = _object_array(values), [[0]] * len(values)
    assert _native.first_instance(table[:, 0], types) == expected


def test_the_first_instance_refuses_what_is_not_a_column_of_objects_or_a_tuple_of_classes():
    with pytest.raises(TypeError, match=r"must be an array of objects \(dtype object\)\. Got dtype float64"):
        _native.first_instance(np.zeros(3), (list,))
    with pytest.raises(TypeError, match=r"The 'types' argument must be a tuple of classes\. Got type int"):
        _native.first_instance(_object_array(["a"]), (list, 3))
    with pytest.raises(LookupError, match="no answer"):
        _native.first_instance(_object_array(["a"]), (_Refusing,))

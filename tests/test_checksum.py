"""Frame checksums: the compiled kernel against pandas' row-wise apply with hashlib."""

import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from vaxo import _native
from vaxo.datasets.utils import hash_columns, hash_pandas_df

from .conftest import PANDAS_2
from .checksum_support import md5_number
from .subprocess_support import run_python

MASK_128 = (1 << 128) - 1



def reference_checksum(df: pd.DataFrame) -> int:
    """The written algorithm: str() of every value of each row as pandas hands it over, '|', MD5, sum."""
    if len(df.index) == 0:
        return 0
    hashes = df.apply(lambda row: md5_number("|".join(str(v) for v in row.to_list())), axis=1)
    return sum(hashes.tolist()) & MASK_128


# ---------------------------------------------------------------- random frames

SPECIAL_FLOATS = [
    np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-05, 1e-04, 0.0001234, 1e16, 1e15, 9999999999999998.0,
    2.0**53, 2.0**53 - 1, 2.0**53 + 2, -(2.0**53), 0.1, 100.0, 1.5, 5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, 123456789.125, 1e22, 3.0, -np.nan, 0.5, 0.001, 123456789012345.0, 0.30000000000000004,
]
SPECIAL_INTS = [0, 3, -1, 2**53, 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 10**15]
TEXTS = ["", "a", "Husband", "über", "日本語", "emoji 😀", "a|b", "None", "nan", " spaced ", "Ω≈ç√"]


def random_floats(rng, n):
    picks = rng.integers(0, 3, n)
    specials = rng.choice(np.array(SPECIAL_FLOATS), n)
    scaled = rng.normal(size=n) * 10.0 ** rng.integers(-8, 20, n)
    bits = rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
    return np.where(picks == 0, specials, np.where(picks == 1, scaled, bits))


def random_floats32(rng, n):
    with np.errstate(over="ignore", invalid="ignore"):  # large doubles become infinities
        return random_floats(rng, n).astype(np.float32)


def random_ints(rng, n):
    specials = rng.choice(np.array(SPECIAL_INTS, dtype=np.int64), n)
    return np.where(rng.random(n) < 0.3, specials, rng.integers(-(10**6), 10**6, n))


def random_texts(rng, n):
    values = rng.choice(np.array(TEXTS, dtype=object), n)
    values[rng.random(n) < 0.1] = None
    return values


def random_times(rng, n):
    stamps = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, n), unit="s")
    return pd.Series(stamps).where(rng.random(n) > 0.1)


def short_floats(rng, n):
    """Decimals of 1 to 15 significant digits from 1e-7 to 1e17: the values measured data holds."""
    digits = rng.integers(1, 16, n)
    mantissas = np.floor(rng.random(n) * 10.0**digits)
    values = mantissas * 10.0 ** rng.integers(-22, 3, n).astype(float)
    values = np.array([float(f"{v:.{d}g}") for v, d in zip(values, digits)])
    return np.where(rng.random(n) < 0.5, -values, values)


def nullable(dtype, make):
    """A maker of a nullable column of `dtype` with a tenth of its values missing."""
    def maker(rng, n):
        values = pd.array(make(rng, n), dtype=dtype)
        values[rng.random(n) < 0.1] = pd.NA
        return values
    return maker


def mixed_objects(rng, n):
    """Objects of many types in one column, as an object column read from a file may hold."""
    pool = [1, -7, 2**70, 2.5, 1e16, -0.0, float("nan"), None, True, False, "ü", "", "a|b",
            pd.Timestamp("2021-05-01 10:00:00.5"), (1, "x"), np.float32(0.1), np.int8(-3), pd.NA, 3 + 4j]
    values = np.empty(n, dtype=object)
    values[:] = [pool[i] for i in rng.integers(0, len(pool), n)]
    return values


def categories(values):
    """A maker of a categorical column over `values`, a tenth of it missing."""
    def maker(rng, n):
        codes = rng.integers(-1, len(values), n)
        codes[rng.random(n) < 0.1] = -1
        return pd.Categorical.from_codes(codes, categories=pd.Index(values))
    return maker


COLUMN_MAKERS = {
    "int": random_ints,
    "float": random_floats,
    "bool": lambda rng, n: rng.random(n) < 0.5,
    "text": random_texts,
    "time": random_times,
    "int32": lambda rng, n: rng.integers(-1000, 1000, n).astype(np.int32),
    "float32": lambda rng, n: random_floats32(rng, n),
    "uint64": lambda rng, n: rng.integers(2**63, 2**64 - 1, n, dtype=np.uint64, endpoint=True),
    "str": lambda rng, n: pd.array(random_texts(rng, n), dtype="str"),
    "string": lambda rng, n: pd.array(random_texts(rng, n), dtype="string"),
    "short float": short_floats,
    "Int64": nullable("Int64", random_ints),
    "Int8": nullable("Int8", lambda rng, n: rng.integers(-128, 128, n)),
    "UInt64": nullable("UInt64", lambda rng, n: rng.integers(0, 2**64 - 1, n, dtype=np.uint64, endpoint=True)),
    "Float64": nullable("Float64", random_floats),
    "Float32": nullable("Float32", random_floats32),
    "boolean": nullable("boolean", lambda rng, n: rng.random(n) < 0.5),
    "objects": mixed_objects,
    "text category": categories(["Private", "Self-emp", "über", "日本", ""]),
    "int category": categories([3, -1, 2**40]),
    "float32 category": categories(np.float32([0.1, 2.5, -1e-7])),
    "time category": categories([pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01 10:00:00.000001")]),
    "nullable category": categories(pd.array([7, -2], dtype="Int64")),
}

# Column kinds of each frame: numeric frames are cast to one common type,
# frames with text, truth values or times keep every column's own type.
FRAME_KINDS = {
    "integers": ["int", "int", "int32"],
    "floats": ["float", "float", "float32"],
    "integers and floats": ["int", "float", "int"],
    "booleans": ["bool", "bool"],
    "integers and booleans": ["int", "bool", "float"],
    "mixed with text": ["int", "float", "bool", "text", "time", "uint64"],
    "texts": ["text"],
    "string columns": ["str", "str"],
    "string and numbers": ["str", "int", "float"],
    "times": ["time", "time"],
    "unsigned and signed": ["uint64", "int"],
    "short floats": ["short float", "short float", "float32"],
    "short floats with text": ["short float", "text", "int"],
    "nullable integers": ["Int64", "Int8", "int"],
    "nullable integers and floats": ["Int64", "Float64"],
    "nullable and plain floats": ["Int64", "float", "Float32"],
    "nullable unsigned": ["UInt64", "Int64"],
    "nullable truth values": ["boolean", "bool"],
    "nullable with text": ["Int64", "Float64", "Float32", "boolean", "UInt64", "text"],
    "nullable with string": ["Int8", "string", "str"],
    "categories with text": ["text category", "int category", "float32 category", "time category", "text"],
    "categories alone": ["text category"],
    "one categorical type": ["nullable category", "nullable category"],
    "categories of two types": ["nullable category", "float32 category"],
    "mixed objects": ["objects", "int", "short float"],
    "all kinds": ["int", "float", "bool", "text", "time", "str", "string", "Int64", "Float64", "boolean",
                  "objects", "text category", "float32"],
}


def random_frame(kinds, seed, n_rows=None):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 120)) if n_rows is None else n_rows
    data = {f"c{j}_{kind}": COLUMN_MAKERS[kind](rng, n) for j, kind in enumerate(kinds)}
    return pd.DataFrame(data, index=rng.permutation(n) + 1000)


@pytest.mark.parametrize("kinds", FRAME_KINDS.values(), ids=FRAME_KINDS.keys())
@pytest.mark.parametrize("seed", range(8))
def test_kernel_equals_reference_on_random_frames(kinds, seed):
    df = random_frame(kinds, seed)
    assert hash_pandas_df(df) == reference_checksum(df)


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"a": pd.array([1, None, 3], dtype="Int64"), "b": [0.5, 1.0, 2.0]}),
        pd.DataFrame({"a": pd.array([1, None, 3], dtype="Int64"), "b": pd.array([0.5, None, 2], dtype="Float64")}),
        pytest.param(
            pd.DataFrame({"a": pd.Categorical([1, 2, None]), "b": [1, 2, 3]}),
            # pandas itself casts the missing category to int64 here, with a warning.
            marks=pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning"),
        ),
        pd.DataFrame({"a": pd.Categorical([1, 2, None]), "b": ["x", "y", "z"]}),
        pd.DataFrame({"a": pd.Categorical(["x", None, "x"])}),
        pd.DataFrame({"a": pd.array([True, None, False], dtype="boolean"), "b": ["x", "y", None]}),
        pd.DataFrame({"a": pd.array(["x", None, "ü"], dtype="string"), "b": pd.array(["y", None, "z"], dtype="str")}),
        pd.DataFrame({"a": pd.to_timedelta([1, None, 3], unit="s"), "b": [1, 2, 3]}),
        pd.DataFrame({"a": pd.date_range("2021-03-01", periods=3, tz="UTC"), "b": [1.5, 2.5, 3.5]}),
        pd.DataFrame({"a": [1 + 2j, 3.5j, 0j], "b": [1, 2, 3]}),
        pd.DataFrame({"a": np.float16([0.1, 1.0, 65504.0]), "b": np.int8([1, -2, 3])}),
        pd.DataFrame({"a": [(1, 2), [3], {"k": 1}], "b": [1, 2, 3]}),
        pd.DataFrame({
            "a": np.array(["2020-01-01T10:00:01", "NaT", "1969-07-20T20:17:40"], dtype="datetime64[s]"),
            "b": np.array(["2021-01-01T00:00:00.000000001", "2021-01-01", "NaT"], dtype="datetime64[ns]"),
        }),
    ],
    ids=[
        "nullable int", "nullable int and float", "category of ints", "category with text",
        "category only", "nullable bool", "string dtypes", "durations", "zoned times",
        "complex", "float16 and int8", "containers", "times of two units",
    ],
)
def test_kernel_equals_reference_on_other_dtypes(df):
    assert hash_pandas_df(df) == reference_checksum(df)


@pytest.mark.parametrize(
    ("df", "row_texts"),
    [
        (pd.DataFrame({"a": [3], "b": [4]}), ["3|4"]),
        (pd.DataFrame({"a": [3], "b": [0.5]}), ["3.0|0.5"]),
        (pd.DataFrame({"a": [3], "b": [0.5], "c": ["x"]}), ["3|0.5|x"]),
        (pd.DataFrame({"a": [3], "b": [True]}), ["3|True"]),
        (pd.DataFrame({"a": [np.nan, -0.0], "b": [1e16, 1e-05]}), ["nan|1e+16", "-0.0|1e-05"]),
        (pd.DataFrame({"a": [None, "ü"]}, dtype=object), ["None", "ü"]),
        pytest.param(pd.DataFrame({"a": [None, "ü"]}, dtype="str"), ["nan", "ü"],
                     marks=pytest.mark.skipif(PANDAS_2, reason='pandas 2 has no "str" dtype')),
        (pd.DataFrame({"a": [pd.Timestamp("2022-10-25 13:45")], "b": ["x"]}), ["2022-10-25 13:45:00|x"]),
        (pd.Series([7, 8], name="target").to_frame(), ["7", "8"]),
    ],
    ids=["ints", "int widened to float", "int kept beside text", "int beside bool", "float forms", "object text",
         "str dtype text", "timestamp", "one-column part"],
)
def test_row_texts_worked_by_hand(df, row_texts):
    assert hash_pandas_df(df) == sum(md5_number(t) for t in row_texts) & MASK_128


def test_frame_without_rows_is_zero():
    assert hash_pandas_df(pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=object)})) == 0
    assert hash_pandas_df(pd.DataFrame()) == 0


def test_rows_without_columns_hash_the_empty_text():
    df = pd.DataFrame(index=range(5))
    assert hash_pandas_df(df) == 5 * md5_number("") & MASK_128 == reference_checksum(df)


def test_sum_wraps_modulo_2_128():
    # MD5 of these texts are large enough that a few hundred rows overflow 128 bits.
    df = pd.DataFrame({"a": np.arange(500)})
    total = sum(md5_number(str(i)) for i in range(500))
    assert total > MASK_128
    assert hash_pandas_df(df) == total & MASK_128


def test_checksum_ignores_row_order_labels_and_names_but_not_column_order():
    df = random_frame(FRAME_KINDS["mixed with text"], seed=3, n_rows=50)
    base = hash_pandas_df(df)
    assert hash_pandas_df(df.sample(frac=1.0, random_state=1)) == base
    assert hash_pandas_df(df.reset_index(drop=True)) == base
    assert hash_pandas_df(df.set_axis([f"x{j}" for j in range(df.shape[1])], axis=1)) == base
    assert hash_pandas_df(df[list(reversed(df.columns))]) != base
    doubled = pd.concat([df, df.iloc[[0]]])
    assert hash_pandas_df(doubled) == (base + hash_columns(df.iloc[0])) & MASK_128


def test_hash_columns_of_one_row():
    row = pd.Series([1, 0.5, None, True, "ü"], dtype=object)
    assert hash_columns(row) == md5_number("1|0.5|None|True|ü")
    assert hash_columns(pd.Series([], dtype=object)) == md5_number("")


def _powers_of_two_and_neighbours():
    powers = np.ldexp(1.0, np.arange(-1074, 1024))
    return np.concatenate([powers, np.nextafter(powers, np.inf), np.nextafter(powers, 0.0)])


def _halfway_values():
    # Exactly halfway between two decimals of the shortest length, e.g. 562949953421312.25:
    # Python writes the one with the even last digit.
    return np.array([2.0**e + j / 4 for e in range(46, 53) for j in range(1, 8)] +
                    [2.0**e * (2 * j + 1) / 8 for e in range(50, 56) for j in range(1, 40)])


def _next_to_powers_of_ten():
    # Decimals of 15 and 16 digits just below and above each power of ten written without an
    # exponent, and the doubles next to them: where the number of digits before the point changes.
    powers = 10.0 ** np.arange(-7, 18)
    steps = np.arange(1, 40)[:, None] * 1e-15
    near = np.concatenate([(powers * (1 - steps)).ravel(), (powers * (1 + steps)).ravel(), powers * 0.999999999999999,
                           powers * 0.9999999999999999])
    return np.concatenate([near, np.nextafter(near, np.inf), np.nextafter(near, 0.0),
                           np.nextafter(np.nextafter(powers, 0.0), 0.0)])


def _notation_boundaries():
    edges = np.array([1e-5, 1e-4, 1e15, 1e16, 1e17, 0.1, 1.0, 10.0, 9999999999999998.0, 2.0**53])
    return np.concatenate([edges, np.nextafter(edges, np.inf), np.nextafter(edges, 0.0), -edges])


FLOAT_FAMILIES = {
    "random bit patterns": lambda rng: rng.integers(0, 2**64, 100_000, dtype=np.uint64).view(np.float64),
    "rounded to three decimals": lambda rng: rng.uniform(-1e6, 1e6, 50_000).round(3),
    "powers of ten": lambda rng: 10.0 ** rng.integers(-20, 25, 50_000),
    "short decimals of every magnitude": lambda rng: short_floats(rng, 50_000),
    "next to short decimals": lambda rng: np.nextafter(short_floats(rng, 50_000), np.inf),
    "powers of two and their neighbours": lambda rng: _powers_of_two_and_neighbours(),
    "halfway between two shortest decimals": lambda rng: _halfway_values(),
    "subnormals": lambda rng: np.concatenate([np.arange(1, 2000, dtype=np.uint64).view(np.float64),
                                               rng.integers(1, 2**52, 20_000, dtype=np.uint64).view(np.float64)]),
    "integers in floats": lambda rng: np.concatenate([rng.integers(-(2**62), 2**62, 20_000).astype(float),
                                                      2.0**53 + np.arange(-50, 50)]),
    "plain and scientific notation": lambda rng: _notation_boundaries(),
    "next to powers of ten": lambda rng: _next_to_powers_of_ten(),
    "special values": lambda rng: np.array(SPECIAL_FLOATS),
}


@pytest.mark.parametrize("family", FLOAT_FAMILIES.values(), ids=FLOAT_FAMILIES.keys())
def test_float_texts_match_python_repr(family):
    values = family(np.random.default_rng(7))
    expected = sum(md5_number(repr(v)) for v in values.tolist()) & MASK_128
    if int(_native.frame_checksum([values], len(values)), 16) != expected:
        wrong = [v for v in values.tolist() if int(_native.frame_checksum([np.array([v])], 1), 16) != md5_number(repr(v))]
        pytest.fail(f"float texts differ from repr for {len(wrong)} values, e.g. {wrong[:5]}")


def test_md5_across_block_boundaries():
    texts = ["x" * k for k in range(0, 140)] + ["ü" * k for k in range(50, 70)]
    expected = sum(md5_number(t) for t in texts) & MASK_128
    assert int(_native.frame_checksum([texts], len(texts)), 16) == expected


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_threaded_equals_serial(threads):
    df = random_frame(FRAME_KINDS["mixed with text"], seed=11, n_rows=5000)
    columns = [
        df[c].to_numpy() if df[c].dtype.kind in "fb" else list(map(str, df[c].astype(object)))
        for c in df.columns
    ]
    assert _native.frame_checksum(columns, len(df), threads=threads) == _native.frame_checksum(columns, len(df), 1)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_floats_read_while_hashing_are_their_sample_range(threads):
    # Each float64 column's numbers as the hashing reads them, tile by tile on several threads: the
    # count, least and greatest of sample_range, and the signs of the zeros; missing cells count not.
    rng = np.random.default_rng(4)
    n = 20_000
    floats = random_floats(rng, n)
    zeros = np.where(rng.random(n) < 0.5, -0.0, 0.0)
    zeros[rng.random(n) < 0.5] = 1.0
    masked = rng.normal(size=n)
    mask = rng.random(n) < 0.3
    strided = rng.normal(size=(n, 2))[:, 1]  # every other value of a block: read with a stride
    columns = [floats, rng.integers(0, 9, n), zeros, np.full(n, np.nan), masked, list(map(str, range(n))), strided]
    missing = [None, None, None, None, (mask, "<NA>"), None, None]
    checksum, read = _native.frame_checksum(columns, n, threads=threads, missing=missing, floats_seen=True)
    assert checksum == _native.frame_checksum(columns, n, threads=threads, missing=missing)
    assert read[1] is None and read[5] is None
    for values, found in ((floats, read[0]), (zeros, read[2]), (masked[~mask], read[4]), (strided, read[6])):
        # Equal as numbers: which zero an extreme is, where both are, follows the order the threads
        # read the tiles in, and the signs read say so.
        np.testing.assert_array_equal(found[:3], _native.sample_range(values))
        if 0.0 in found[1:3]:
            signs = np.signbit(values[values == 0])
            assert found[3] == (1 if signs.any() else 0) | (2 if (~signs).any() else 0)
    assert read[3][0] == 0 and np.isnan(read[3][1]) and np.isnan(read[3][2])


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


# Cells of object columns are taken a block at a time (some half a million cells a block): with
# 120 object columns, 9,000 rows come in three blocks.
N_BLOCK_ROWS, N_OBJECT_COLUMNS = 9_000, 120
MARKER = "marker-ü"


def block_columns(seed=3):
    """Texts and numbers as objects (one text object, MARKER, in many cells) beside two arrays."""
    rng = np.random.default_rng(seed)
    pool = np.array([MARKER, "a", "日本", 7, 2.5, None, "x" * 70], dtype=object)
    columns = [pool[rng.integers(0, len(pool), N_BLOCK_ROWS)] for _ in range(N_OBJECT_COLUMNS)]
    columns.insert(3, short_floats(rng, N_BLOCK_ROWS))
    columns.append(rng.integers(-9, 9, N_BLOCK_ROWS))
    return columns


def python_checksum(columns):
    rows = zip(*[values.tolist() for values in columns])
    return sum(md5_number("|".join(repr(v) if isinstance(v, float) else str(v) for v in row)) for row in rows) & MASK_128


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_object_columns_taken_in_blocks_equal_the_python_sum(threads):
    columns = block_columns()
    held = sys.getrefcount(MARKER)
    assert int(_native.frame_checksum(columns, N_BLOCK_ROWS, threads=threads), 16) == python_checksum(columns)
    assert sys.getrefcount(MARKER) == held  # every cell's hold is given back


class Shouty(str):
    def __str__(self):
        return self.upper()


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_columns_of_many_distinct_texts_equal_the_python_sum(threads):
    # More distinct texts than the kernel keeps at hand, short ones and long ones, ASCII and not,
    # met again in later blocks, beside str objects that write themselves otherwise.
    rng = np.random.default_rng(5)
    words = np.array([("ü" if i % 3 == 0 else "w") * (i % 40) + str(i) for i in range(40_000)], dtype=object)
    columns = [words[rng.integers(0, len(words), N_BLOCK_ROWS)] for _ in range(N_OBJECT_COLUMNS)]
    columns[5][::7] = Shouty("quiet")
    held = [sys.getrefcount(word) for word in words[:100]]
    assert int(_native.frame_checksum(columns, N_BLOCK_ROWS, threads=threads), 16) == python_checksum(columns)
    assert [sys.getrefcount(word) for word in words[:100]] == held


class Speaks:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_text_that_an_object_writes_itself_as_is_written_anew_as_a_later_cell():
    # str(Speaks(s)) is s itself, a Shouty; a later block's cell holding s (in a column of texts
    # only, read without running Python code) is str(s), shouted.
    loud = Shouty("quiet")
    columns = block_columns()
    columns[0][:] = MARKER
    columns[0][0], columns[0][-1] = Speaks(loud), loud
    assert int(_native.frame_checksum(columns, N_BLOCK_ROWS, threads=1), 16) == python_checksum(columns)


class Drops:
    """Empties a list of cells, or of columns, when it is written."""

    def __init__(self, target):
        self.target = target

    def __str__(self):
        self.target.clear()
        return "gone"


@pytest.mark.parametrize("threads", [1, 8])
def test_list_column_shortened_while_read_fails_cleanly(threads):
    columns = block_columns()
    cells = ["b"] * N_BLOCK_ROWS
    cells[0] = Drops(cells)
    columns.append(cells)
    with pytest.raises(RuntimeError, match=r"'columns\[122\]' argument changed its length"):
        _native.frame_checksum(columns, N_BLOCK_ROWS, threads=threads)


@pytest.mark.parametrize("threads", [1, 8])
def test_columns_dropped_from_their_list_while_read_stay_alive(threads):
    columns = block_columns()
    reference = [column.copy() for column in columns]
    reference[0][0] = "gone"
    columns[0][0] = Drops(columns)
    assert int(_native.frame_checksum(columns, N_BLOCK_ROWS, threads=threads), 16) == python_checksum(reference)


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize(("bad", "error", "match"), [(Unprintable(), RuntimeError, "no text"),
                                                     ("\udc80", UnicodeEncodeError, "surrogates not allowed")])
def test_error_in_a_later_block_stops_the_workers_and_gives_back_the_holds(threads, bad, error, match):
    columns = block_columns()
    columns[7][8_500] = bad
    held = sys.getrefcount(MARKER)
    with pytest.raises(error, match=match):
        _native.frame_checksum(columns, N_BLOCK_ROWS, threads=threads)
    assert sys.getrefcount(MARKER) == held


# Texts given by code: short and long, ASCII and not, and objects that are not texts.
CODED_TEXTS = ["a", "", "日本", "x" * 70, "ü" * 9, 7, 2.5, None, Shouty("quiet")]


def coded_columns(code_type, seed=4):
    """Columns of codes of CODED_TEXTS (-1 for missing) of one type, one of them strided, beside floats,
    and the same columns as objects."""
    rng = np.random.default_rng(seed)
    codes = [rng.integers(-1, len(CODED_TEXTS), N_BLOCK_ROWS).astype(code_type) for _ in range(3)]
    codes[1] = np.repeat(codes[1], 2)[::2]
    texts = np.array(CODED_TEXTS + ["<NA>"], dtype=object)
    floats = short_floats(rng, N_BLOCK_ROWS)
    return [(c, CODED_TEXTS, "<NA>") for c in codes] + [floats], [texts[c] for c in codes] + [floats]


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("code_type", [np.int8, np.int16, np.int32, np.int64])
def test_texts_given_by_code_are_written_as_the_texts_they_stand_for(code_type, threads):
    coded, objects = coded_columns(code_type)
    expected = python_checksum(objects)
    assert int(_native.frame_checksum(coded, N_BLOCK_ROWS, threads=threads), 16) == expected
    assert int(_native.frame_checksum(coded + objects, N_BLOCK_ROWS, threads=threads), 16) == python_checksum(
        objects + objects)


CODES_WRITTEN_OVER_CHILD = """
import threading, time
import numpy as np
from vaxo import _native
outcomes = []
for _ in range(3):
    codes = np.zeros(10_000_000, dtype=np.int64)
    started = threading.Event()

    def write_over():
        started.wait()
        time.sleep(0.05)  # the kernel has checked the codes and hashes them
        codes[::3] = 2**40  # far past the texts' table

    writer = threading.Thread(target=write_over)
    writer.start()
    started.set()
    try:
        outcomes.append(type(_native.frame_checksum([(codes, ["a", "b"], "<NA>")], len(codes), threads=2)).__name__)
    except ValueError as error:  # the check when the call starts saw a code written over
        outcomes.append("refused" if "holds the code 1099511627776" in str(error) else str(error))
    writer.join()
print(outcomes)
"""


def test_codes_written_over_while_hashed_never_read_past_their_texts():
    # Codes checked when the call starts may be changed by another thread while the kernel hashes
    # them without the GIL: a code out of range is then written as the missing text, never read
    # past the texts (which ends the child).
    outcomes = eval(run_python(CODES_WRITTEN_OVER_CHILD).stdout)
    assert set(outcomes) <= {"str", "refused"}, outcomes


def test_calls_from_several_threads_at_once_equal_serial_ones():
    frames = [random_frame(FRAME_KINDS["all kinds"], seed, n_rows=3000) for seed in range(6)]
    serial = [hash_pandas_df(df) for df in frames]
    with ThreadPoolExecutor(max_workers=6) as pool:
        assert list(pool.map(hash_pandas_df, frames)) == serial


def test_missing_cells_are_written_as_the_given_text():
    values = np.array([1, 2, 3])
    missing = [(np.array([False, True, False]), "<NA>")]
    assert int(_native.frame_checksum([values], 3, missing=missing), 16) == sum(
        md5_number(t) for t in ["1", "<NA>", "3"]) & MASK_128


@pytest.mark.parametrize(
    ("missing", "error", "match"),
    [
        ((np.zeros(2, dtype=bool), "x"), TypeError, "'missing' argument must be None or a list"),
        ([None], ValueError, r"'missing' argument must hold one value per row \(2\)\. Got 1 values"),
        ([np.zeros(2, dtype=bool), None], TypeError, r"'missing\[0\]' argument must be None or a pair"),
        ([(np.zeros(2), "x"), None], TypeError, r"'missing\[0\]' argument must be a contiguous bool array"),
        ([None, (np.zeros(3, dtype=bool), "x")], ValueError, r"'missing\[1\]' argument must hold one value per row"),
        ([None, (np.zeros(2, dtype=bool), b"x")], TypeError, r"'missing\[1\]' argument must be None or a pair"),
    ],
)
def test_kernel_rejects_bad_missing_marks(missing, error, match):
    with pytest.raises(error, match=match):
        _native.frame_checksum([np.arange(2), np.arange(2.0)], 2, missing=missing)


def test_kernel_text_has_no_leading_zeros():
    assert _native.frame_checksum([], 0) == "0"
    text = _native.frame_checksum([["a"]], 1)
    assert text == format(md5_number("a"), "x")


@pytest.mark.parametrize(
    ("columns", "n_rows", "error", "match"),
    [
        ([np.zeros(3, dtype=np.float32)], 3, TypeError, "dtype float32"),
        ([np.zeros(3, dtype=">i8")], 3, TypeError, "native byte order"),
        ([np.zeros((3, 1))], 3, ValueError, "one-dimensional"),
        ([np.zeros(2)], 3, ValueError, r"'columns\[0\]' argument must hold one value per row \(3\)\. Got 2 values"),
        ([["a", "b"], ["a"]], 2, ValueError, r"'columns\[1\]' argument must hold one value per row \(2\)\. Got 1 values"),
        ([["a", Unprintable()]], 2, RuntimeError, "no text"),
        ([["\udc80"]], 1, UnicodeEncodeError, "surrogates not allowed"),
        ([(np.array([0, 2]), ["a", "b"], "n")], 2, ValueError,
         r"'columns\[0\]\[0\]' argument holds the code 2 at row 1: codes are -1 \(missing\) or the positions of 2 texts"),
        ([(np.array([-2, 0], dtype=np.int8), ["a"], "n")], 2, ValueError, "holds the code -2 at row 0"),
        ([(np.array([0, 1], dtype=np.uint8), ["a", "b"], "n")], 2, TypeError,
         r"'columns\[0\]\[0\]' argument must be an array of signed integer codes \(int8 to int64\)"),
        ([(np.array([0, 1], dtype=">i4"), ["a", "b"], "n")], 2, TypeError, "native byte order"),
        ([(np.array([0]), ["a"], "n")], 2, ValueError, r"'columns\[0\]\[0\]' argument must hold one value per row \(2\)"),
        ([(np.array([0, 0]), ["a"])], 2, TypeError, r"'columns\[0\]' argument must be an array, a sequence of objects or a triple"),
        ([(np.array([0, 0]), ["a"], b"n")], 2, TypeError, "or a triple of codes, texts and a text"),
        ([(np.array([0, 0]), 5, "n")], 2, TypeError, r"'columns\[0\]\[1\]' argument must be a sequence of objects"),
        ([(np.array([0, 0]), [Unprintable()], "n")], 2, RuntimeError, "no text"),
        ([(np.array([0, 0]), ["\udc80"], "n")], 2, UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_kernel_rejects_bad_columns(columns, n_rows, error, match):
    with pytest.raises(error, match=match):
        _native.frame_checksum(columns, n_rows)


def test_kernel_writes_objects_and_byte_texts_as_str_would():
    objects = np.array(["a", 1, None, 2.5, ("x", 1)], dtype=object)
    texts = np.array([b"ab", b"a\0b", b"", b"xyz\0"], dtype="S5")
    assert int(_native.frame_checksum([objects], 5), 16) == sum(md5_number(str(v)) for v in objects) & MASK_128
    # numpy reads a fixed-width cell up to its trailing NULs.
    expected = sum(md5_number(t) for t in ["ab", "a\0b", "", "xyz"]) & MASK_128
    assert int(_native.frame_checksum([texts], 4), 16) == expected


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_time_texts_match_pandas_on_random_stamps(unit):
    rng = np.random.default_rng(5)
    per_second = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    bound = 2**62 if unit == "ns" else 6 * 10**10 * per_second
    ticks = rng.integers(-bound, bound, 30_000)
    ticks[::7] -= ticks[::7] % max(per_second // 10**6, 1)  # whole microseconds
    ticks[::11] -= ticks[::11] % per_second  # whole seconds
    values = ticks.astype(f"datetime64[{unit}]")
    values[::13] = np.datetime64("NaT")
    if unit != "ns":
        values[3] = np.datetime64("12000-05-01T10:00:00")  # outside the years 1 to 9999
    df = pd.DataFrame({"when": values})
    expected = sum(md5_number(str(v)) for v in pd.array(values).astype(object)) & MASK_128
    assert hash_pandas_df(df) == expected


def test_hash_pandas_df_wants_a_frame():
    with pytest.raises(TypeError, match="must be a pandas DataFrame. Got Series"):
        hash_pandas_df(pd.Series([1, 2]))


@pytest.mark.parametrize("dtype", [">u8", ">i8", ">u4", ">i2", "<u8", ">f8", ">f4"])
def test_byte_order_and_signedness_are_kept(dtype):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else np.finfo(dtype)
    values = np.array([info.max, info.min, 1], dtype=dtype)
    # tolist() gives the Python numbers the values stand for, whatever the byte order.
    rows = [str(v) if isinstance(v, int) else repr(float(v)) for v in values.tolist()]
    assert hash_pandas_df(pd.DataFrame({"a": values})) == sum(md5_number(text) for text in rows) & MASK_128


# A worker thread that cannot be started (here: an address-space limit) must not abort the process.
THREAD_LIMIT_CHILD = """
import re, resource
import numpy as np
from vaxo import _native

values = np.arange(300_000)
expected = _native.frame_checksum([values], len(values), threads=1)
assert _native.frame_checksum([values], len(values), threads=100_000) == expected
size = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 16 * 2**20, resource.RLIM_INFINITY))
outcomes = set()
for _ in range(20):
    try:
        assert _native.frame_checksum([values], len(values), threads=100_000) == expected
        outcomes.add("same")
    except (RuntimeError, MemoryError) as error:
        outcomes.add(type(error).__name__)
print(sorted(outcomes))
"""


@pytest.mark.slow
def test_threads_beyond_the_cores_or_the_memory_fail_cleanly():
    outcomes = eval(run_python(THREAD_LIMIT_CHILD).stdout)
    assert set(outcomes) <= {"same", "RuntimeError", "MemoryError"}


# ---------------------------------------------------------------- ranges read while hashing


def _range_frames():
    rng = np.random.default_rng(9)
    n = 600
    plain = rng.normal(size=n)
    plain[[3, 400]] = np.nan
    infinite = rng.normal(size=n)
    infinite[[10, 500]] = [np.inf, -np.inf]
    # Zeros of both signs are the least values, the negative ones first in one part, last in another.
    zeros = np.abs(rng.normal(size=n))
    zeros[[1, 2, n - 2, n - 1]] = [-0.0, 0.0, 0.0, -0.0]
    one_sign = np.abs(rng.normal(size=n))
    one_sign[[5, 590]] = -0.0
    texts = np.array([f"t{k % 7}" for k in range(n)], dtype=object)
    target = rng.integers(0, 2, n)
    with_texts = pd.DataFrame({"plain": plain, "infinite": infinite, "zeros": zeros, "one sign": one_sign,
                               "none": np.full(n, np.nan), "small": rng.normal(size=n).astype(np.float32),
                               "codes": rng.integers(0, 4, n), "texts": texts, "y": target})
    numbers = pd.DataFrame({"plain": plain, "whole": rng.integers(0, 50, n), "y": target})
    nullable = pd.DataFrame({"plain": plain, "masked": pd.array(rng.normal(size=n), dtype="Float64"), "y": target})
    return {"with texts": with_texts, "numbers alone": numbers, "nullable": nullable}


# The features whose ranges the hashing reads: float64 columns written as they are (in a frame of
# nullable numbers every cell is written as a nullable float), unless zeros of both signs are least.
READ_WHILE_HASHING = {"with texts": {"plain", "infinite", "one sign", "none"}, "numbers alone": {"plain"},
                      "nullable": set()}


@pytest.mark.parametrize("splits", [(0.6, 0.2, 0.2), (1.0, 0.0, 0.0)], ids=["three parts", "one part"])
@pytest.mark.parametrize("name", _range_frames().keys())
def test_the_ranges_the_hashing_reads_are_the_columns_own(name, splits):
    # The drift scans read each continuous feature's range from the dataset: where the hashing of its
    # parts read it, the range is the one a pass over the whole column gives, signs of zero included.
    from vaxo import SimpleDatasetBuilder
    from vaxo._validation import float_range

    frame = _range_frames()[name]
    continuous = [column for column in frame.columns if column not in ("y", "codes", "texts")]
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=[c for c in ("codes", "texts") if c in frame],
                                           cont_col=continuous, train_valid_test_splits=splits,
                                           register_creation=False)
    for column in continuous:
        assert repr(dataset.float_range(column)) == repr(float_range(dataset.get_segment_data(name=column), column))
    assert set(dataset._feature_ranges) == READ_WHILE_HASHING[name]


def test_a_label_of_several_columns_gets_no_range_from_the_hashing():
    from vaxo.datasets.utils import hash_and_read_floats

    frame = pd.DataFrame([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], columns=["a", "dup", "dup"])
    checksum, read = hash_and_read_floats(frame)
    assert checksum == hash_pandas_df(frame) and read == {"a": (2, 1.0, 4.0, 0)}

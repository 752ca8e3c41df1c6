"""Chart-summary histograms counted by the compiled core: equal, label for label and count for count,
to the histograms pandas made of the same columns (kept in `histogram_reference`), over a table of
awkward columns, fuzzed columns of every dtype and whole datasets; and the kernels against pandas."""
import importlib.util
import re
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder, _native
from vaxo.datasets.pandas import BiasPandasDataset, _histogram
from vaxo.datasets.pandas._histogram import column_histogram

from .conftest import PANDAS_2
from .histogram_reference import reference_histogram
from .subprocess_support import run_python

BIGGEST = np.finfo(np.float64).max
BINNABLE = BIGGEST / 1e4


def outcome(compute):
    """The result, or the type and text of the error raised."""
    try:
        return compute()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return type(error), str(error)


def assert_same_histogram(column: pd.Series, bins) -> None:
    expected = outcome(lambda: reference_histogram(column, bins))
    found = outcome(lambda: column_histogram(column, bins))
    if isinstance(expected, tuple) and isinstance(found, list):
        expected = unbinnable_histogram(column, bins)
    assert found == expected
    if isinstance(found, list):
        assert all(type(label) is str for label in found[0])
        assert all(type(count) is int for count in found[1])


def unbinnable_histogram(column: pd.Series, bins) -> list:
    """The summary of numbers that pandas fails to bin: its own bins and counts (cut without
    labels), labelled by their left edges rounded to 2 decimals, which for edges too small for
    pandas to label leaves a zero of each edge's sign; or, where its edges do not rise (two equal or
    out of order), the count of each distinct value, smallest first, labelled by the value: by the
    float it is binned as unless the column is encoded (whole numbers beyond 2**53 share one)."""
    values = column.dropna()
    numbers = values.to_numpy(dtype=np.float64)
    finite = np.isfinite(numbers)
    distinct = values.unique()
    encoded = len(distinct) <= 100 and all(np.isfinite(value) and value == int(value) for value in distinct)
    bin_count = len(distinct) if encoded else bins
    try:
        codes, edges = pd.cut(numbers[finite], bin_count, include_lowest=True, labels=False, retbins=True)
        refused = not (np.diff(edges) > 0).all()
    except ValueError:
        refused = True
    if refused:
        tallies = (values[finite] if encoded else pd.Series(numbers[finite])).value_counts().sort_index()
        labels = [str(int(value)) if encoded else str(float(value)) for value in tallies.index]
        counts = [int(count) for count in tallies]
    else:
        assert np.abs(edges).max() < 0.005, "pandas labels edges of this size"
        labels = ["-0.0"] + ["-0.0" if np.signbit(edge) else "0.0" for edge in edges[1:-1]]
        counts = np.bincount(codes, minlength=bin_count).tolist()
    negative, positive = int(np.sum(numbers == -np.inf)), int(np.sum(numbers == np.inf))
    return [["-inf"] * bool(negative) + labels + ["inf"] * bool(positive),
            [negative] * bool(negative) + counts + [positive] * bool(positive)]


def floating(values, mask):
    return pd.arrays.FloatingArray(np.asarray(values, dtype=np.float64), np.asarray(mask, dtype=bool))


COLUMNS = {
    "constant float": lambda: pd.Series([2.5] * 50),
    "constant zero": lambda: pd.Series([0.0] * 10),
    "one whole number": lambda: pd.Series([7]),
    "whole floats and NaN": lambda: pd.Series([1.0, 2.0, np.nan, 1.0]),
    "100 distinct whole numbers": lambda: pd.Series(list(range(100)) * 2),
    "101 distinct whole numbers": lambda: pd.Series(list(range(101))),
    "two halves": lambda: pd.Series([0.5, 1.5]),
    "uneven whole numbers": lambda: pd.Series([1, 2, 5, 5]),
    "normal numbers": lambda: pd.Series(np.random.default_rng(1).normal(size=500) * 1000),
    "infinities beside numbers": lambda: pd.Series([-np.inf, np.inf, np.inf] + [0.5, 1.5] * 18 + [np.nan]),
    "infinities alone": lambda: pd.Series([np.inf, -np.inf, np.inf]),
    "an infinity beside whole numbers": lambda: pd.Series([np.inf, 1.0, 2.0, 2.0]),
    "largest floats": lambda: pd.Series([BIGGEST, -BIGGEST] * 20),
    "a range wider than the largest float": lambda: pd.Series([1.7e308, -1.7e308] + list(np.linspace(-1.0, 1.0, 38))),
    "just below pandas' largest binnable number": lambda: pd.Series([BINNABLE, -BINNABLE / 3, 0.25]),
    "just above it": lambda: pd.Series([np.nextafter(BINNABLE, np.inf), 0.25, -1.5]),
    "one huge value": lambda: pd.Series([1e306] * 3),
    "whole numbers beyond int64": lambda: pd.Series([1e20, 2e20, -0.0, 0.0, 2.0**63]),
    "signed zeros beside a half": lambda: pd.Series([-0.0, 0.0, 0.5]),
    "subnormal numbers": lambda: pd.Series([5e-324, 1e-323, 0.0, 2.5e-323]),
    "edges too close to tell apart": lambda: pd.Series([1.0, 1.0 + 2.0**-52]),
    "one subnormal value": lambda: pd.Series([5e-324, 5e-324]),
    "labels needing many decimals": lambda: pd.Series([1.0, 1.0 + 1e-12, 1.0 + 3e-12]),
    "int64 extremes": lambda: pd.Series(np.array([-(2**63), 2**63 - 1, 0], dtype=np.int64)),
    "int64 across its range": lambda: pd.Series(np.random.default_rng(2).integers(-(2**63), 2**63 - 1, 300)),
    "uint64 above int64": lambda: pd.Series(np.array([2**64 - 1, 0, 5], dtype=np.uint64)),
    "uint64 within int64": lambda: pd.Series(np.array([3, 0, 5, 5], dtype=np.uint64)),
    "uint8": lambda: pd.Series(np.array([255, 0, 7, 7], dtype=np.uint8)),
    "int8": lambda: pd.Series(np.array([-128, 127, 3], dtype=np.int8)),
    "float32": lambda: pd.Series(np.array([0.1, np.nan, 2.7, -3.3, 0.1], dtype=np.float32)),
    "whole float32": lambda: pd.Series(np.array([1, 2, 3, np.nan], dtype=np.float32)),
    "float16": lambda: pd.Series(np.array([0.1, 2.5, 2.5], dtype=np.float16)),
    "truth values": lambda: pd.Series([True, False, True]),
    "one truth value": lambda: pd.Series([True] * 5),
    "nullable integers with NA": lambda: pd.Series(pd.array([1, None, 3, 3], dtype="Int64")),
    "nullable floats with NA": lambda: pd.Series(pd.array([0.5, None, 2.25, np.inf], dtype="Float64")),
    "nullable whole floats with NA": lambda: pd.Series(pd.array([1.0, None, 2.0], dtype="Float32")),
    "nullable truth values with NA": lambda: pd.Series(pd.array([True, False, None, True] * 10, dtype="boolean")),
    "nullable uint64 above int64": lambda: pd.Series(pd.array([2**64 - 1, None, 1], dtype="UInt64")),
    "nullable uint64 within int64": lambda: pd.Series(pd.array([2**40, None, 1], dtype="UInt64")),
    "nullable integers all NA": lambda: pd.Series(pd.array([None, None], dtype="Int64")),
    "nullable floats holding NaN as a value": lambda: pd.Series(floating([np.nan, 1.5, 2.0], [False, False, True])),
    "categories of text": lambda: pd.Series(pd.Categorical(["b", "a", "b", None], categories=["a", "b", "c"])),
    "categories of numbers": lambda: pd.Series(pd.Categorical([3, 1, 3])),
    "text objects": lambda: pd.Series(np.array(["b", "c", "a", "a", "c", "a", None], dtype=object)),
    "text of the str dtype": lambda: pd.Series(["b", "c", None, "a", "c"], dtype=None if PANDAS_2 else "str"),
    "text of the string dtype": lambda: pd.Series(pd.array(["x", None, "y", "x"], dtype="string")),
    "text with NaN, None and NA": lambda: pd.Series(np.array(["a", np.nan, pd.NA, "b", None, "a"], dtype=object)),
    "unicode and empty texts": lambda: pd.Series(np.array(["", "über", "日本", "", "emoji 😀", "über"], dtype=object)),
    "equal texts in distinct objects": lambda: pd.Series(np.array(["ab", "".join(["a", "b"]), "a", "b" * 1], dtype=object)),
    "NumPy texts": lambda: pd.Series(np.array([np.str_("a"), np.str_("b"), "a"], dtype=object)),
    # Held as objects: pandas' arrow-backed text cannot hold a lone surrogate.
    "a lone surrogate": lambda: pd.Series(np.array(["\ud800", "a", "\ud800"], dtype=object), dtype=object),
    "a lone surrogate in text held by Python": lambda: pd.Series(["\ud800", "a", None, "\ud800"], dtype="string[python]"),
    "texts beside numbers": lambda: pd.Series(np.array(["a", 1, 2.5, None, "a"], dtype=object)),
    "numbers as objects": lambda: pd.Series(np.array([1, 2, None, 2], dtype=object)),
    "truth values as objects": lambda: pd.Series(np.array([True, False, None], dtype=object)),
    "date-times": lambda: pd.Series(pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-01", None])),
    "no rows": lambda: pd.Series([], dtype=np.float64),
    "no rows of text": lambda: pd.Series([], dtype=object),
    "all NaN": lambda: pd.Series([np.nan, np.nan]),
    "all None": lambda: pd.Series(np.array([None, None], dtype=object)),
}
if importlib.util.find_spec("pyarrow") is not None:
    COLUMNS.update({
        # Texts counted by their codes: ties in order of first appearance, over several chunks.
        "arrow-backed text with NA": lambda: pd.Series(pd.array(["b", None, "a", "b", "a", ""], dtype="string[pyarrow]")),
        "arrow texts in two chunks": lambda: pd.Series(_arrow_chunks(["c", "a", None], ["a", "c", "ü", "b"])),
        "arrow large texts": lambda: pd.Series(_arrow_chunks(["x", "y", None, "x"], [], large=True)),
    })


def _arrow_chunks(*chunks, large=False):
    import pyarrow as pa

    kind = pa.large_string() if large else pa.string()
    return pd.arrays.ArrowExtensionArray(pa.chunked_array([pa.array(chunk, kind) for chunk in chunks], kind))


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("bins", [15, 4, 1])
@pytest.mark.parametrize("name", list(COLUMNS))
def test_histograms_equal_pandas_on_awkward_columns(name, bins):
    assert_same_histogram(COLUMNS[name](), bins)


# Numbers pandas fails to bin: too close together for edges between them, or too close to zero
# for it to round the edges' labels.
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize(
    "column, bins, expected",
    [
        (pd.Series([0.0, 2.2e-308] * 3), 4, [["-0.0", "0.0", "0.0", "0.0"], [3, 0, 0, 3]]),
        (pd.Series([1e-310, 3e-310, 2e-310]), 2, [["-0.0", "0.0"], [2, 1]]),
        (pd.Series([5e-324] * 3), 15, [["5e-324"], [3]]),
        (pd.Series([5e-324] * 3), 1, [["5e-324"], [3]]),
        (pd.Series([1e-323, 0.0, 5e-324, -5e-324, 1e-323]), 10, [["-5e-324", "0.0", "5e-324", "1e-323"], [1, 1, 1, 2]]),
        (pd.Series([np.inf, 5e-324, np.nan, -np.inf, 5e-324]), 15, [["-inf", "5e-324", "inf"], [1, 2, 1]]),
        (pd.Series(pd.array([5e-324, None, 1e-323], dtype="Float64")), 15, [["5e-324", "1e-323"], [1, 1]]),
        (pd.Series([1.0, 1.0 + 2.0**-52, 1.0]), 15, [["1.0", "1.0000000000000002"], [2, 1]]),
        (pd.Series(np.array([2**62 + 1024, 2**62], dtype=np.int64)), 15,
         [["4611686018427387904", "4611686018427388928"], [1, 1]]),
        (pd.Series(np.array([2**63, 2**63 + 2048, 2**63 + 2048], dtype=np.uint64)), 15,
         [["9223372036854775808", "9223372036854777856"], [1, 2]]),
        # More than 100 whole numbers (not encoded) within two floats: counted by the float each rounds
        # to (ties to the even one), 0 to 512 above the lower float to it, the rest to the next.
        (pd.Series(2**62 + 8 * np.arange(150, dtype=np.int64)), 15,
         [["4.611686018427388e+18", "4.611686018427389e+18"], [65, 85]]),
        (pd.Series(pd.array([None] + [2**62 + 8 * step for step in range(150)], dtype="Int64")), 15,
         [["4.611686018427388e+18", "4.611686018427389e+18"], [65, 85]]),
        (pd.Series(-2**63 + 8 * np.arange(150, dtype=np.int64)), 4,
         [["-9.223372036854776e+18", "-9.223372036854775e+18"], [65, 85]]),
        (pd.Series(np.uint64(2**63) + 16 * np.arange(150, dtype=np.uint64)), 30,
         [["9.223372036854776e+18", "9.223372036854778e+18"], [65, 85]]),
        (pd.Series(pd.array([2**64 - 1 - 16 * step for step in range(150)] + [None], dtype="UInt64")), 15,
         [["1.844674407370955e+19", "1.8446744073709552e+19"], [86, 64]]),
    ],
)
def test_numbers_pandas_cannot_bin_are_summarised(column, bins, expected):
    assert column_histogram(column, bins) == expected
    assert column_histogram(column, bins) == unbinnable_histogram(column, bins)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("seed", range(40))
def test_fuzzed_columns_near_zero_or_a_few_steps_apart_equal_pandas_where_it_bins_them(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([1, 3, 50, 500]))
    style = rng.integers(0, 3)
    if style == 0:  # subnormal numbers, as bits
        values = rng.integers(0, 2 ** int(rng.integers(1, 53)), n, dtype=np.uint64).view(np.float64)
        values *= rng.choice([1.0, -1.0], n) if rng.random() < 0.3 else 1.0
    elif style == 1:  # tiny numbers of any scale
        values = 10.0 ** rng.integers(-323, -290) * rng.normal(size=n)
    else:  # a few steps of the floats around any number
        base = float(rng.choice([1.0, -1.0]) * 10.0 ** rng.integers(-300, 300) * rng.random())
        values = base + rng.integers(0, int(rng.choice([2, 4, 20])), n) * np.spacing(base)
    values[rng.random(n) < 0.1] = rng.choice([np.nan, np.inf, -np.inf])
    assert_same_histogram(pd.Series(values), int(rng.integers(1, 31)))


@pytest.mark.parametrize("seed", range(30))
def test_fuzzed_64_bit_whole_numbers_a_few_floats_apart_equal_pandas_where_it_bins_them(seed):
    rng = np.random.default_rng(seed)
    dtype = str(rng.choice(["int64", "uint64", "Int64", "UInt64"]))
    unsigned = dtype.lower() == "uint64"
    starts = [2**53, 2**63, 2**64 - 1] if unsigned else [2**53, 2**62, 10**18, 2**63 - 1, -(2**63)]
    start = starts[rng.integers(len(starts))]
    steps = rng.integers(0, int(rng.choice([3, 300, 3000, 30000])), int(rng.choice([3, 50, 150, 400])))
    # Away from the end of the type's range.
    inward = -1 if start + int(steps.max()) >= 2 ** (64 if unsigned else 63) else 1
    column = pd.Series(pd.array([start + inward * int(step) for step in steps], dtype=dtype))
    bins = int(rng.choice([1, 2, 15, 30]))
    assert_same_histogram(column, bins)
    assert isinstance(column_histogram(column, bins), list)  # summarised, where pandas bins them or not


@pytest.mark.parametrize("bins", [0, -3, 2.5, True, [0, 1, 2], None])
def test_bins_the_core_does_not_take_are_left_to_pandas(bins):
    for column in (pd.Series([0.25, 0.5, 7.0]), pd.Series(list(range(200))), pd.Series(["a", "b"])):
        assert_same_histogram(column, bins)


# ---------------------------------------------------------------- fuzzed columns

SPECIALS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, 1e-300, 0.5, 1.0, 3.0, 1e15, 2.0**53, 2.0**63,
            -(2.0**63), 1e20, BINNABLE, np.nextafter(BINNABLE, np.inf), 1e307, BIGGEST, -BIGGEST]


def fuzzed_floats(rng, n):
    style = rng.integers(0, 5)
    if style == 0:  # few whole numbers: encoded
        values = rng.integers(-5, rng.integers(1, 120), n).astype(np.float64)
    elif style == 1:  # a rounded scale
        values = np.round(rng.normal(size=n) * 10.0 ** rng.integers(-6, 12), int(rng.integers(0, 4)))
    elif style == 2:  # special values among a few others
        values = rng.choice(np.array(SPECIALS), n)
    elif style == 3:  # any bits
        values = rng.integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
    else:
        values = rng.choice(rng.normal(size=rng.integers(1, 6)), n)
    values[rng.random(n) < rng.choice([0.0, 0.1, 0.9])] = np.nan
    return values


def fuzzed_ints(rng, n):
    if rng.random() < 0.5:
        return rng.integers(-3, rng.integers(-2, 150), n)
    return rng.choice(np.array([0, 1, -1, 2**62, -(2**63), 2**63 - 1, 10**15, 7], dtype=np.int64), n)


TEXT_POOL = np.array(["", "a", "b", "über", "日本語", "emoji 😀", "a|b", "nan", "None", " x "], dtype=object)


def fuzzed_column(rng) -> pd.Series:
    n = int(rng.choice([1, 2, 7, 100, 1000, 5000]))
    kind = rng.integers(0, 9)
    if kind == 0:
        return pd.Series(fuzzed_floats(rng, n))
    if kind == 1:
        with np.errstate(over="ignore", invalid="ignore"):
            return pd.Series(fuzzed_floats(rng, n).astype(np.float32))
    if kind == 2:
        return pd.Series(fuzzed_ints(rng, n))
    if kind == 3:
        return pd.Series(fuzzed_ints(rng, n) % 256).astype(rng.choice(["uint8", "int16", "uint32", "uint64"]))
    if kind == 4:
        values = pd.array(fuzzed_ints(rng, n), dtype="Int64")
        values[rng.random(n) < 0.2] = pd.NA
        return pd.Series(values)
    if kind == 5:
        floats = fuzzed_floats(rng, n)
        return pd.Series(floating(np.nan_to_num(floats, nan=0.0), np.isnan(floats)))
    if kind == 6:
        flags = rng.random(n) < rng.random()
        if rng.random() < 0.5:
            return pd.Series(flags)
        values = pd.array(flags, dtype="boolean")
        values[rng.random(n) < 0.3] = pd.NA
        return pd.Series(values)
    texts = rng.choice(TEXT_POOL[: rng.integers(1, len(TEXT_POOL) + 1)], n)
    texts[rng.random(n) < 0.1] = rng.choice(np.array([None, np.nan], dtype=object))
    if kind == 7:
        return pd.Series(texts, dtype=object)
    return pd.Series(texts, dtype="string")


# pandas' own binning warns about edges near the largest float and about subnormal ranges.
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("seed", range(300))
def test_histograms_equal_pandas_on_fuzzed_columns(seed):
    rng = np.random.default_rng(seed)
    column = fuzzed_column(rng)
    assert_same_histogram(column, int(rng.integers(1, 31)))


@pytest.mark.parametrize(
    "make",
    [
        lambda rng, n: pd.Series(np.round(rng.normal(size=n), 2)),
        lambda rng, n: pd.Series(rng.integers(0, 40, n)),
        lambda rng, n: pd.Series(np.where(rng.random(n) < 0.01, np.inf, rng.normal(size=n))),
        lambda rng, n: pd.Series(rng.choice(TEXT_POOL, n), dtype=object),
        lambda rng, n: pd.Series(pd.array(rng.integers(0, 1000, n), dtype="Int64")),
    ],
)
def test_long_columns_counted_over_threads_equal_pandas(make):
    # Enough rows for every worker of the core to count a block of its own.
    column = make(np.random.default_rng(7), 300_001)
    assert_same_histogram(column, 15)


# ---------------------------------------------------------------- datasets and stored summaries


def test_dataset_summaries_equal_pandas_for_every_field():
    rng = np.random.default_rng(3)
    n = 400
    frame = pd.DataFrame({
        "amount": np.round(rng.exponential(size=n) * 100, 2),
        "count": rng.integers(0, 12, n),
        "ratio": np.where(rng.random(n) < 0.05, np.nan, rng.normal(size=n)),
        "colour": rng.choice(np.array(["red", "green", "blue"], dtype=object), n),
        "flag": rng.random(n) < 0.3,
        "level": pd.Categorical(rng.choice(["low", "high"], n), categories=["low", "mid", "high"]),
        "when": pd.date_range("2020-01-01", periods=n, freq="D"),
        "target": rng.integers(0, 2, n),
    })
    dataset = SimpleDatasetBuilder.dataset(
        frame, label="target", cat_col=["count", "colour", "flag", "level"], cont_col=["amount", "ratio"],
        date_col=["when"], name=f"summaries {uuid.uuid4()}", register_creation=False)
    summary = vaxo.charting.generate_summary_histograms(dataset, bins=12)
    data = dataset.to_dataframe()
    assert list(summary) == ["amount", "count", "ratio", "colour", "flag", "level", "target"]
    for name, histogram in summary.items():
        assert histogram == reference_histogram(data[name], 12), name


def test_snapshot_of_a_frame_with_subnormal_numbers_stores_their_summaries(session):
    rng = np.random.default_rng(5)
    n = 40
    frame = pd.DataFrame({
        "tiny": [0.0, 2.2e-308] * (n // 2),
        "smallest": [5e-324] * n,
        "amount": np.round(rng.exponential(size=n) * 100, 2),
        "colour": rng.choice(np.array(["red", "green"], dtype=object), n),
        "target": rng.integers(0, 2, n),
    })
    dataset = SimpleDatasetBuilder.dataset(frame, label="target", name=f"tiny {uuid.uuid4()}", register_creation=False)
    vaxo.projects.open(f"tiny {uuid.uuid4()}").snapshots.create(name="s", dataset=dataset, model=None)
    stored = vaxo.charting.generate_summary_histograms(dataset)
    assert stored["tiny"] == [["-0.0"] + ["0.0"] * 14, [20] + [0] * 13 + [20]]
    assert stored["smallest"] == [["5e-324"], [40]]
    data = dataset.to_dataframe()
    for name in ["amount", "colour", "target"]:
        assert stored[name] == reference_histogram(data[name]), name


def test_protected_column_summary_equals_pandas():
    rng = np.random.default_rng(4)
    features = pd.DataFrame({"x": rng.normal(size=60)})
    protected = pd.Series(rng.choice(np.array(["f", "m", "x"], dtype=object), 60))
    dataset = BiasPandasDataset(x_train=features, y_train=pd.Series(rng.integers(0, 2, 60), name="target"),
                                protected_train=protected, protected_name="gender",
                                col={"features_col": ["x"], "cat_col": [], "cont_col": ["x"]})
    column = dataset.to_dataframe()["gender"]
    assert dataset.histogram("gender") == reference_histogram(column)


def _as_text_representation(values: np.ndarray, representation: str) -> pd.Series:
    """Texts held as objects, as pandas' text dtype or as a categorical whose categories run in reverse
    order with one that no row holds."""
    if representation == "object":
        return pd.Series(values, dtype=object)
    if representation == "category":
        categories = sorted({*pd.unique(values[pd.notna(values)]), "unused"}, reverse=True)
        return pd.Series(pd.Categorical(values, categories=categories))
    return pd.Series(values, dtype="string")


@pytest.mark.parametrize("representation", ["category", "string"])
def test_text_summaries_are_the_objects_summary_whatever_the_representation(session, representation):
    # Ties ("b" and "a" twice each) and a missing value: first appearance decides, unused categories stay out.
    texts = np.array(["b", "c", "a", None, "a", "b", "d", "c", "c"], dtype=object)
    frames = {kind: pd.DataFrame({"colour": _as_text_representation(texts, kind), "x": np.arange(9.0),
                                  "target": [0, 1] * 4 + [0]})
              for kind in ("object", representation)}
    datasets = {kind: SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour"], name=f"texts {uuid.uuid4()}",
                                                   register_creation=False)
                for kind, frame in frames.items()}
    labels, counts = datasets["object"].histogram("colour")
    assert sorted(labels) == ["a", "b", "c", "d"] and counts == [3, 2, 2, 1]
    # The summary is stored once per checksum: the representation stored first must not decide it.
    stored = vaxo.charting.generate_summary_histograms(datasets[representation])
    assert stored == {name: datasets["object"].histogram(name) for name in ["colour", "x", "target"]}


def test_a_wide_summary_reads_each_column_without_copying_the_frame(monkeypatch):
    rng = np.random.default_rng(6)
    n, width = 40, 60
    features = pd.DataFrame(rng.integers(0, 5, size=(n, width)).astype(float), columns=[f"c{j}" for j in range(width)])
    features.insert(3, "dup", rng.normal(size=n))
    features.insert(7, "dup", rng.normal(size=n), allow_duplicates=True)
    protected = pd.Series(rng.choice(np.array(["f", "m"], dtype=object), n))
    dataset = BiasPandasDataset(x_train=features, y_train=pd.Series(rng.integers(0, 2, n), name="target"),
                                protected_train=protected, protected_name="gender",
                                col={"features_col": list(features.columns), "cat_col": [],
                                     "cont_col": list(features.columns)})
    data = dataset.to_dataframe()

    def copied(*args, **kwargs):
        raise AssertionError("a histogram copied the whole frame")

    monkeypatch.setattr(dataset, "_unconverted_frame", copied)
    summary = vaxo.charting.generate_summary_histograms(dataset)
    assert list(summary) == ["c0", "c1", "c2", "dup", *[f"c{j}" for j in range(3, width)], "target"]
    summary["gender"] = dataset.histogram("gender")
    for name, histogram in summary.items():
        assert histogram == reference_histogram(data.loc[:, data.columns == name].iloc[:, 0]), name
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target missing in dataset"):
        dataset.histogram("missing")


# ---------------------------------------------------------------- the kernels against pandas


def pandas_right_closed(values, edges):
    cut = pd.Series(pd.cut(values, edges, include_lowest=True))
    return cut.value_counts(sort=False).to_numpy().tolist()


@pytest.mark.parametrize("seed", range(20))
def test_right_closed_counts_equal_pandas_cut(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([5, 500, 70_000]))
    values = np.round(rng.normal(size=n), int(rng.integers(0, 3)))
    edges = np.unique(np.round(rng.normal(size=rng.integers(2, 40)), 1))
    if len(edges) < 2:
        edges = np.array([-1.0, 1.0])
    values[rng.random(n) < 0.1] = edges[rng.integers(0, len(edges), n)][rng.random(n) < 0.1][:1].sum()
    values[rng.random(n) < 0.05] = np.nan
    expected = pandas_right_closed(values, edges)
    assert _native.right_closed_counts(values, edges).tolist() == expected
    ints = np.round(values[~np.isnan(values)] * 10).astype(np.int64)
    assert _native.right_closed_counts(ints, edges * 10).tolist() == pandas_right_closed(ints.astype(float), edges * 10)
    # Counting each distinct value with its count gives the same counts.
    distinct, counts = np.unique(values[~np.isnan(values)], return_counts=True)
    assert _native.right_closed_counts(distinct, edges, None, counts.astype(np.int64)).tolist() == expected


def test_right_closed_counts_options():
    edges = np.array([0.0, 1.0, 2.0])
    values = np.array([-5.0, 0.0, 0.5, 1.0, 1.5, 3.0, 4.0, np.inf, np.nan])
    assert _native.right_closed_counts(values, edges).tolist() == [3, 1]
    assert _native.right_closed_counts(values, edges, clamp=True).tolist() == [4, 3]
    # Halved first: 0.0, 0.25, 0.5 and 0.0 fall in the first bin, 0.75 too; 1.5 and 2.0 in the second.
    assert _native.right_closed_counts(values, edges, halve=True, clamp=True).tolist() == [5, 2]
    missing = np.zeros(len(values), dtype=bool)
    missing[1:4] = True
    assert _native.right_closed_counts(values, edges, missing).tolist() == [0, 1]


def test_summarize_column_against_numpy():
    rng = np.random.default_rng(5)
    values = np.where(rng.random(10_000) < 0.1, np.nan, rng.integers(-3, 50, 10_000).astype(float))
    values[:3] = [-np.inf, np.inf, -0.0]
    missing = rng.random(10_000) < 0.2
    summary = _native.summarize_column(values, missing)
    kept = values[~missing]
    present = kept[~np.isnan(kept)]
    finite = present[np.isfinite(present)]
    assert summary["present"] == len(present) and summary["nan"] == int(np.isnan(kept).sum())
    assert (summary["negative_infinite"], summary["positive_infinite"]) == (int((present == -np.inf).sum()), int((present == np.inf).sum()))
    assert (summary["finite"], summary["low"], summary["high"]) == (len(finite), finite.min(), finite.max())
    counts = pd.Series(present).value_counts()
    assert dict(zip(summary["distinct"].tolist(), summary["counts"].tolist())) == counts.to_dict()
    zero = summary["distinct"][summary["distinct"] == 0]
    assert len(zero) == 1 and not np.signbit(zero[0])  # -0.0 counted as 0.0
    assert _native.summarize_column(values, missing, max_distinct=len(counts) - 1)["distinct"] is None
    assert _native.summarize_column(values, missing, max_distinct=len(counts))["distinct"] is not None
    ints = np.repeat(np.arange(-5, 5, dtype=np.int64), 3)
    found = _native.summarize_column(ints)
    assert sorted(zip(found["distinct"].tolist(), found["counts"].tolist())) == [(v, 3) for v in range(-5, 5)]
    assert (found["low"], found["high"], found["present"], found["finite"]) == (-5, 4, 30, 30)


def _distinct_pairs(summary):
    return sorted(zip(summary["distinct"].tolist(), summary["counts"].tolist()))


@pytest.mark.parametrize("values", [np.array([1.0, 2.0, 2.0, np.nan, -0.0, 0.0, np.inf]),
                                    np.array([3, -1, 3, 7], dtype=np.int64)], ids=["float64", "int64"])
@pytest.mark.parametrize("limit", [2**40, 2**62, 2**63 - 1])
def test_summarize_column_takes_a_limit_far_beyond_its_values(values, limit):
    expected = _native.summarize_column(values, None, 100)
    found = _native.summarize_column(values, None, limit)
    assert _distinct_pairs(found) == _distinct_pairs(expected)
    assert {key: value for key, value in found.items() if key not in ("distinct", "counts")} == {
        key: value for key, value in expected.items() if key not in ("distinct", "counts")}


# A limit beyond a column's values: tables sized by a limit of 10**7 alone would take about 1 GB.
SMALL_COLUMN_CHILD = """
import resource
import numpy as np
from vaxo import _native

values = np.arange(10.0)
_native.summarize_column(values, None, 100)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for limit in (10**7, 2**40, 2**63 - 1):
    assert _native.summarize_column(values, None, limit)["distinct"].size == 10
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.slow
def test_summarize_column_sizes_its_tables_by_the_values_under_a_huge_limit():
    growth_mb = int(run_python(SMALL_COLUMN_CHILD).stdout.strip())
    assert growth_mb < 32


# More values than the largest table this machine's memory holds counts, never read: np.zeros
# leaves them unmapped until they are. Under the address-space limit, a table made after all fails
# to allocate rather than fill the memory.
HUGE_COLUMN_CHILD = """
import os, re, resource
import numpy as np
from vaxo import _native

n = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 32
size = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 8 * n + 2**30, resource.RLIM_INFINITY))
values = np.zeros(n)
for limit in (2**40, 2**62, 2**63 - 1):
    try:
        _native.summarize_column(values, None, limit)
    except ValueError as error:
        print(error)
"""


@pytest.mark.slow
def test_summarize_column_refuses_a_limit_its_table_cannot_hold():
    refusals = run_python(HUGE_COLUMN_CHILD).stdout.splitlines()
    assert len(refusals) == 3
    for refusal, limit in zip(refusals, (2**40, 2**62, 2**63 - 1)):
        assert re.fullmatch(r"The 'max_distinct' argument must be at most \d+: a table of more distinct values "
                            rf"does not fit in the memory of this machine\. Got {limit} instead\.", refusal)


def test_text_counts_follow_first_appearance():
    values = np.array(["b", None, "a", "b", np.nan, "".join(["a"]), pd.NA, "c"], dtype=object)
    first, counts = _native.text_counts(values, pd.NA)
    assert first.tolist() == [0, 2, 7] and counts.tolist() == [2, 2, 1]
    assert _native.text_counts(np.array(["a", 1], dtype=object), pd.NA) is None
    # A strided array: "b", "a", NaN, NA.
    assert [part.tolist() for part in _native.text_counts(values[::2], pd.NA)] == [[0, 1], [1, 1]]


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: _native.summarize_column(np.zeros(3, dtype=np.float32)), TypeError, "float64 or int64"),
        (lambda: _native.summarize_column(np.zeros(3), np.zeros(2, dtype=bool)), ValueError, "one value per row"),
        (lambda: _native.summarize_column(np.zeros(3), np.zeros(3)), TypeError, "bool array"),
        (lambda: _native.right_closed_counts(np.zeros(3), np.array([1.0])), ValueError, "at least 2 edges"),
        (lambda: _native.right_closed_counts(np.zeros(3), np.array([1.0, 0.0])), ValueError, "monotonically"),
        (lambda: _native.right_closed_counts(np.zeros(3), np.array([0.0, np.nan])), ValueError, "NaN"),
        (lambda: _native.right_closed_counts(np.zeros(3), np.array([0.0, 1.0]), None, np.ones(2, dtype=np.int64)),
         ValueError, "one value per row"),
        (lambda: _native.right_closed_counts(np.zeros(3), np.array([0.0, 1.0]), None, np.ones(3)), TypeError, "int64"),
        (lambda: _native.text_counts(np.array(["a"]), pd.NA), TypeError, "dtype object"),
    ],
)
def test_kernel_arguments_are_checked(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning", "ignore:invalid value encountered:RuntimeWarning")
@pytest.mark.parametrize("seed", range(2))
def test_edges_and_labels_made_here_equal_pandas_cut(seed):
    # Ranges of every scale and width, down to the subnormal numbers; bins up to 100 (encoded columns).
    rng = np.random.default_rng(seed)
    for _ in range(400):
        low = float(rng.choice([0.0, 1.0, -1.0]) * 10.0 ** rng.integers(-320, 300) * rng.random())
        width = float(rng.choice([0.0, 10.0 ** rng.integers(-330, 300)]) * rng.random())
        high = min(low + width, 1e300)
        bins = int(rng.integers(1, 101))
        cut = outcome(lambda: pd.cut(np.array([low, high]), bins, include_lowest=True, retbins=True))
        edges, breaks = _histogram._cut_bins(low, high, bins)
        if breaks is None:
            continue  # counted value by value, or left to pandas
        if isinstance(cut[0], type) or len(cut[0].categories) < bins:
            # pandas fails to round the labels of edges this close to zero; its edges are still ours.
            _, expected_edges = pd.cut(np.array([low, high]), bins, include_lowest=True, labels=False, retbins=True)
            assert edges.tolist() == expected_edges.tolist()
            assert np.abs(edges).max() < 1e-290 and np.all(np.diff(breaks) > 0), (low, high, bins)
            continue
        categories, expected_edges = cut
        assert edges.tolist() == expected_edges.tolist()
        assert breaks[:-1].tolist() == categories.categories.left.tolist()
        assert breaks[1:].tolist() == categories.categories.right.tolist()

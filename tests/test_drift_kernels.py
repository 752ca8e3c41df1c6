"""Checks of the compiled drift kernels: the Kolmogorov-Smirnov statistic and p-value against SciPy's
`ks_2samp`, the drift breakpoints against a plain transcription of their rule, and the column summaries
against the drift measures called one by one.
"""
import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import vaxo
from vaxo import _native
from vaxo._validation import InputWarning
from vaxo.calculation_handlers import scale_range
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.drift_measures import KS_EXACT_MAX_SIZE, _numpy_sum_block, kolmogorov_smirnov
from vaxo.pipeline import Pipeline
from vaxo.pipelines import identify_drift_pipeline as drift
from vaxo.store import Store
from vaxo.utils import sorted_labels


def _ks_distance_reference(a, b):
    """The statistic of ks_2samp before its exact method rounds it: SciPy's own steps, transcribed."""
    data1, data2 = np.sort(a), np.sort(b)
    data_all = np.concatenate([data1, data2])
    cddiffs = (np.searchsorted(data1, data_all, side="right") / len(a)
               - np.searchsorted(data2, data_all, side="right") / len(b))
    min_s = np.clip(-cddiffs[np.argmin(cddiffs)], 0, 1)
    max_s = cddiffs[np.argmax(cddiffs)]
    return min_s if min_s > max_s else max_s


def _samples(kind, rng, n1, n2):
    if kind == "normal":
        return rng.normal(size=n1), rng.normal(0.05, size=n2)
    if kind == "same":
        return rng.normal(size=n1), rng.normal(size=n2)
    if kind == "integers":
        return rng.integers(0, 10, n1).astype(float), rng.integers(0, 12, n2).astype(float)
    if kind == "rounded":
        return np.round(rng.normal(size=n1), 1), -np.round(rng.normal(size=n2), 1)
    if kind == "heavy tail":
        return rng.lognormal(0, 3, n1), rng.lognormal(0.01, 3, n2)
    if kind == "zeros and infinities":
        return (rng.choice([-0.0, 0.0, np.inf, -np.inf, 1.0, -2.5], n1),
                rng.choice([0.0, np.inf, 3.0, -0.0], n2))
    if kind == "one far value":  # every other value in one bucket, searched level by level
        return (np.append(rng.normal(scale=1e-6, size=n1 - 1), 1e9),
                np.append(rng.normal(1e-7, 1e-6, size=n2 - 1), -1e9))
    if kind == "mostly one value":
        return (np.where(rng.random(n1) < 0.9, 0.0, rng.exponential(100, n1)),
                np.where(rng.random(n2) < 0.85, 0.0, rng.exponential(100, n2)))
    raise AssertionError(kind)


KINDS = ["normal", "same", "integers", "rounded", "heavy tail", "zeros and infinities", "one far value",
         "mostly one value"]


@pytest.mark.parametrize("kind", KINDS)
def test_ks_statistic_is_scipys_distance(kind):
    rng = np.random.default_rng(len(kind))
    for size in (1, 7, 300, 5000, 40_000):
        n1, n2 = max(1, size + int(rng.integers(-size // 2, size // 2 + 1))), size
        a, b = _samples(kind, rng, n1, n2)
        assert _native.ks_statistic(a, b) == _ks_distance_reference(a, b)


@pytest.mark.parametrize("kind", ["normal", "integers", "heavy tail", "mostly one value"])
def test_ks_statistic_equals_ks_2samp_where_its_statistic_is_not_rounded(kind):
    # Beyond 10,000 values ks_2samp takes the asymptotic method and keeps its distance as it is.
    rng = np.random.default_rng(11)
    a, b = _samples(kind, rng, 12_001, 30_000)
    assert _native.ks_statistic(a, b) == ks_2samp(a, b).statistic


def test_ks_statistic_of_a_missing_value_or_an_empty_sample_is_nan():
    assert np.isnan(_native.ks_statistic([1.0, np.nan, 2.0], [1.0, 3.0]))
    assert np.isnan(_native.ks_statistic([1.0, 2.0], []))
    assert _native.ks_statistic([5.0, 5.0], [5.0]) == 0.0
    assert _native.ks_statistic([1.0, 2.0, 3.0], [4.0, 5.0]) == 1.0


@pytest.mark.parametrize("sizes", [(20, 30), (9_000, 10_000), (10_001, 10_001), (12_000, 500), (30_000, 25_000)])
@pytest.mark.parametrize("kind", ["normal", "same", "integers", "rounded"])
def test_kolmogorov_smirnov_p_value_is_ks_2samps(sizes, kind):
    rng = np.random.default_rng(sum(sizes))
    a, b = _samples(kind, rng, *sizes)
    assert kolmogorov_smirnov(a, b).value == ks_2samp(a, b).pvalue


@pytest.mark.parametrize(
    "convert",
    [list, pd.Series, lambda values: pd.Series(values).astype(np.int64), lambda values: values.astype(np.float32),
     lambda values: pd.Series(values, dtype="Int64")],
    ids=["list", "series", "int64", "float32", "nullable"],
)
def test_kolmogorov_smirnov_reads_every_input_form_as_scipy(convert):
    rng = np.random.default_rng(3)
    a, b = rng.integers(0, 50, 15_000).astype(float), rng.integers(2, 50, 11_000).astype(float)
    expected = ks_2samp(convert(a), convert(b)).pvalue
    assert kolmogorov_smirnov(convert(a), convert(b)).value == expected


def _days(codes, **zone):
    return pd.Timestamp("2020-01-01", **zone) + pd.to_timedelta(codes, unit="D")


# Samples that SciPy orders exactly, the test taking them by their ticks: integers beyond float64's
# exact ones, date-times (a time zone each, and units that differ), durations and periods. Each form
# makes a sample of codes 0 to 49, in their order, and SciPy is given its values as objects.
_ORDERED_FORMS = {
    "int64": lambda c: 2**60 + 3 * c,
    "uint64": lambda c: (2**62 + 3 * c).astype(np.uint64),
    "Python integers": lambda c: (2**60 + 3 * c).astype(object),
    "integer series": lambda c: pd.Series(2**60 + 3 * c),
    "datetime64": lambda c: _days(c).to_numpy(),
    "microseconds": lambda c: pd.Series(_days(c)).astype("datetime64[us]"),
    "time zones": lambda c: pd.Series(_days(c, tz="UTC" if len(c) % 2 else "Europe/Paris")),
    "timestamps with NaT": lambda c: np.array(list(_days(c)) + [pd.NaT], dtype=object),
    "durations": lambda c: pd.to_timedelta(c, unit="s").to_numpy(),
    "periods": lambda c: pd.Series(pd.period_range("2000-01", periods=50, freq="M")[c]),
}


@pytest.mark.parametrize("sizes", [(40, 71), (3000, 2501)])
@pytest.mark.parametrize("form", list(_ORDERED_FORMS))
def test_kolmogorov_smirnov_of_integers_and_times_is_scipys(form, sizes):
    rng = np.random.default_rng(sizes[0])
    a, b = (_ORDERED_FORMS[form](rng.integers(low, 50, size)) for low, size in zip((0, 2), sizes))
    present = [np.array([v for v in np.asarray(s, dtype=object) if v is not pd.NaT], dtype=object)
               for s in (a, b)]
    assert kolmogorov_smirnov(a, b).value == ks_2samp(*present).pvalue


def test_kolmogorov_smirnov_of_a_large_sample_with_a_missing_value_tests_the_values_present():
    a = np.arange(KS_EXACT_MAX_SIZE + 5, dtype=float)
    a[3] = np.nan
    b = a[::-1].copy()
    present = a[~np.isnan(a)]
    assert kolmogorov_smirnov(a, b).value == ks_2samp(present, present).pvalue == 1.0
    assert np.isnan(ks_2samp(a, b).pvalue)  # SciPy itself propagates the missing value


def _with_missing(values, rng, missing):
    """The values as floats with about 5 % of them replaced by ``missing``, as objects where NumPy
    cannot hold it."""
    out = values.astype(object) if missing is not np.nan else values.astype(float)
    out[rng.random(len(values)) < 0.05] = missing
    return out


# (name, how a sample with missing values is made from numbers, how its present values are read)
_MISSING_FORMS = [
    ("float NaN", lambda v, rng: _with_missing(v, rng, np.nan), lambda s: s[~np.isnan(s)]),
    ("list with None", lambda v, rng: list(_with_missing(v, rng, None)),
     lambda s: np.array([x for x in s if x is not None], dtype=float)),
    ("Int64 NA", lambda v, rng: pd.Series(_with_missing(v.astype(int), rng, pd.NA), dtype="Int64"),
     lambda s: s.dropna().to_numpy(dtype=np.int64)),
    ("Float64 NA", lambda v, rng: pd.Series(_with_missing(v, rng, pd.NA), dtype="Float64"),
     lambda s: s.dropna().to_numpy(dtype=np.float64)),
    ("objects with NaN and None", lambda v, rng: pd.Series(
        _with_missing(_with_missing(v, rng, np.nan), rng, None), dtype=object),
     lambda s: s.dropna().to_numpy(dtype=np.float64)),
]


@pytest.mark.parametrize("sizes", [(40, 70), (3000, 2500), (KS_EXACT_MAX_SIZE + 300, 9000)])
@pytest.mark.parametrize("form", _MISSING_FORMS, ids=[form[0] for form in _MISSING_FORMS])
def test_kolmogorov_smirnov_compares_the_values_present(form, sizes):
    _, make, read_present = form
    rng = np.random.default_rng(sizes[0])
    a, b = make(rng.integers(0, 40, sizes[0]).astype(float), rng), make(rng.integers(1, 40, sizes[1]).astype(float), rng)
    assert kolmogorov_smirnov(a, b).value == ks_2samp(read_present(a), read_present(b)).pvalue


@pytest.mark.parametrize(
    "a, b",
    [([np.nan, np.nan], [1.0, 2.0]), (pd.Series([pd.NA, pd.NA], dtype="Int64"), pd.Series([1, 2], dtype="Int64")),
     ([1.0, 2.0], [None, None]), ([], [1.0])],
    ids=["float NaN", "Int64 NA", "None", "empty"],
)
def test_kolmogorov_smirnov_of_a_sample_without_a_value_is_nan(a, b):
    assert np.isnan(kolmogorov_smirnov(a, b).value)


def test_kolmogorov_smirnov_of_texts_is_scipys():
    a, b = np.array(list("abcab"), dtype=object), np.array(list("bcdd"), dtype=object)
    with pytest.warns(InputWarning, match="orders them alphabetically"):
        assert kolmogorov_smirnov(a, b).value == ks_2samp(a, b).pvalue


# Pieces of texts that order in ways a byte-wise or case-folding comparison would get wrong: the empty
# text, prefixes of each other, accents precomposed and combining, letters beyond the first plane, a
# NUL, and a lone surrogate (no UTF-8 form: such samples stay texts).
_TEXT_PIECES = ["", "a", "ab", "abc", "b", "B", "é", "e\u0301", "ß", "ss", "東", "京", "🙂", "\x00", " ",
                "Ω", "ω", "\U0010ffff", "\ud800"]


def _text_series(texts):
    """The texts as a series of pandas' own text dtype, or of objects where that cannot hold them (a lone
    surrogate has no UTF-8 form for pyarrow to hold)."""
    try:
        return pd.Series(texts)
    except UnicodeEncodeError:
        return pd.Series(texts, dtype=object)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("convert", [lambda v: v, _text_series], ids=["ndarray", "series"])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")
def test_kolmogorov_smirnov_of_fuzzed_texts_is_scipys(seed, convert):
    # Texts reach the test as codes in the order in which they compare: the p-value is SciPy's on the
    # texts themselves, to the bit, with sizes on both sides of the exact method's limit.
    rng = np.random.default_rng(seed)
    for trial in range(40):
        pieces = _TEXT_PIECES if trial % 4 == 0 else _TEXT_PIECES[:-1]
        pool = np.array(["".join(rng.choice(pieces, rng.integers(0, 4))) for _ in range(rng.integers(1, 12))],
                        dtype=object)
        high = 60 if trial % 5 else KS_EXACT_MAX_SIZE + 500
        a, b = (pool[rng.integers(0, len(pool), size)] for size in rng.integers(1, high, 2))
        assert kolmogorov_smirnov(convert(a), convert(b)).value == ks_2samp(a, b).pvalue


def _label_ranks(a, b):
    """Each sample's labels as their ranks among the labels of both, in the order of ``sorted_labels``."""
    rank = {label: position for position, label in enumerate(sorted_labels(set(a) | set(b)))}
    return [rank[label] for label in a], [rank[label] for label in b]


# Pools of labels: texts, integers held as objects, and integers beside texts (which SciPy cannot sort).
_LABEL_POOLS = {
    "texts": ["1001", "2002", "other", "10", "9", "a"],
    "integers": [1001, 2002, 10, 9, -3],
    "mixed": [1001, 2002, "other", 10, "9", "a", 9, True],
}


@pytest.mark.parametrize("size", [60, KS_EXACT_MAX_SIZE + 500])
@pytest.mark.parametrize("kind", list(_LABEL_POOLS))
@pytest.mark.parametrize("convert", [lambda v: v, pd.Series], ids=["ndarray", "series"])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")
def test_kolmogorov_smirnov_of_labels_is_scipys_on_their_ranks(kind, size, convert):
    # The test depends only on the order of the values: on the labels' ranks SciPy gives its p-value on
    # the labels themselves, to the bit, and labels that mix numbers and texts are tested on those ranks.
    rng = np.random.default_rng(size)
    pool = np.array(_LABEL_POOLS[kind], dtype=object)
    a, b = pool[rng.integers(0, len(pool), size)], pool[rng.integers(1, len(pool), size - 7)]
    expected = ks_2samp(*_label_ranks(a, b)).pvalue
    assert kolmogorov_smirnov(convert(a), convert(b)).value == expected
    if kind != "mixed":
        assert ks_2samp(a, b).pvalue == expected


# ------------------------------------------------------------------ breakpoints


def _breakpoints_reference(combined_std, amin, amax, num_samples):
    """The breakpoint rule step by step in NumPy, with the last edge set to the largest value."""
    bw = 3.49 * combined_std / num_samples ** 0.3333333333333333
    number_of_bins = (amax - amin) / bw
    positions = np.arange(0, number_of_bins + 1) / number_of_bins * 100
    edges = scale_range(positions, amin, amax)
    edges[-1] = amax
    return edges


def test_breakpoints_follow_the_rule_bit_for_bit():
    rng = np.random.default_rng(5)
    for _ in range(300):
        amin = rng.normal(scale=10.0 ** rng.integers(-3, 6))
        amax = amin + abs(rng.normal(scale=10.0 ** rng.integers(-3, 6)))
        combined_std = (amax - amin) * rng.uniform(0.05, 0.5)
        num_samples = int(rng.integers(2, 100_000))
        edges, capped = _native.drift_breakpoints(combined_std, amin, amax, num_samples, drift.MAX_DRIFT_BINS)
        reference = _breakpoints_reference(combined_std, amin, amax, num_samples)
        if len(reference) - 1 > drift.MAX_DRIFT_BINS:
            assert capped and len(edges) == drift.MAX_DRIFT_BINS + 1
        else:
            assert not capped and np.array_equal(edges, reference)


@pytest.mark.parametrize(
    "amin, amax, expected",
    [(0.0, 10.0, [0.0, 2.5, 5.0, 7.5, 10.0]), (-20.0, -10.0, [-20.0, -17.5, -15.0, -12.5, -10.0])],
)
def test_breakpoints_hand_worked(amin, amax, expected):
    # One sample and a spread of 3 / 3.49 give a bin width of 3: 3.33 bins, so 4 of width 2.5.
    edges, capped = _native.drift_breakpoints(3 / 3.49, amin, amax, 1, 1000)
    assert edges == pytest.approx(expected, abs=1e-12) and edges[0] == amin and edges[-1] == amax
    assert not capped


def test_breakpoints_of_a_constant_column_and_of_an_outlier():
    edges, capped = _native.drift_breakpoints(0.0, 4.0, 4.0, 100, 1000)
    assert edges.tolist() == [4.0, 4.0] and not capped
    edges, capped = _native.drift_breakpoints(1e-6, 0.0, 1e9, 100, 1000)
    assert len(edges) == 1001 and capped and edges[0] == 0.0 and edges[-1] == 1e9
    assert np.all(np.diff(edges) > 0)


@pytest.mark.parametrize("arguments", [(np.nan, 0.0, 1.0), (1.0, -np.inf, 1.0), (1.0, 0.0, np.nan), (1.0, 2.0, 1.0)])
def test_breakpoints_refuse_values_without_bins(arguments):
    with pytest.raises(ValueError):
        _native.drift_breakpoints(*arguments, 10, 1000)


# ------------------------------------------------------------------ column summaries


def _mixed_frames(rows=3000, seed=0):
    """Two frames with every kind of column the drift step meets."""
    frames = []
    for shift in (0.0, 0.4):
        rng = np.random.default_rng(seed + int(shift * 10))
        frame = pd.DataFrame({
            "normal": rng.normal(shift, size=rows),
            "with_missing": np.where(rng.random(rows) < 0.05, np.nan, rng.normal(size=rows)),
            "integers": rng.integers(0, 90, rows) + int(shift * 10),
            "constant": np.full(rows, 3.5),
            "outlier": np.append(rng.normal(size=rows - 1), 1e7),
            "mostly_zero": np.where(rng.random(rows) < 0.9 - shift / 4, 0, rng.integers(1, 10_000, rows)),
            "codes": rng.choice([3, 1, 2, 7], rows, p=[0.4 - shift / 2, 0.3, 0.2, 0.1 + shift / 2]),
            "float_codes": rng.choice([0.5, -0.0, 2.0, np.nan], rows),
            "wide_codes": rng.choice([-3, 0, 4095, 4096, 4097, 10**12], rows),
            "flags": rng.random(rows) < 0.3 + shift / 4,
            "texts": rng.choice(["a", "b", "c"], rows),
            "unmarked_texts": rng.choice(["x", "y"], rows),
            # codes whose comparison values are all missing: no value for the test to compare
            "emptied_codes": rng.choice([1.0, 2.0], rows) if shift == 0 else np.full(rows, np.nan),
        })
        frame["target"] = rng.integers(0, 2, rows)
        frames.append(frame)
    return frames


def _mixed_datasets(rows=3000, seed=0):
    categorical = ["codes", "float_codes", "wide_codes", "flags", "texts", "emptied_codes"]
    continuous = ["normal", "with_missing", "integers", "constant", "outlier", "mostly_zero", "unmarked_texts"]
    datasets = []
    for frame in _mixed_frames(rows, seed):
        # texts named continuous on purpose: the drift scans count them as categories
        with pytest.warns(vaxo.InputWarning, match="The feature 'unmarked_texts' is taken as continuous"):
            datasets.append(SimpleDatasetBuilder.dataset(frame, label="target", cat_col=categorical,
                                                         cont_col=continuous, register_creation=False))
    return datasets


def _drift_values(datasets, measures, compiled, monkeypatch, **kwargs):
    monkeypatch.setattr(drift, "_summaries_apply", lambda *args: compiled)
    pipeline = Pipeline(steps=[drift.CalculateDriftMetricsStep(datasets=datasets, drift_measures=measures,
                                                               **kwargs)])
    pipeline.run()
    return pipeline.store.drift_measures


def _same(left, right):
    if left is None or right is None:
        return left is right
    return left == right or (np.isnan(left) and np.isnan(right))


@pytest.mark.parametrize("rows", [3000, 12_000])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # measures called one by one on texts
def test_compiled_summaries_give_the_measures_values(rows, monkeypatch):
    datasets = _mixed_datasets(rows)
    measures = drift.REGISTERED_DRIFT_MEASURES[:3]
    # The keyword the feature pipeline passes its step by default: the bins of the rule.
    compiled = _drift_values(datasets, measures, True, monkeypatch, number_of_bins=None)
    one_by_one = _drift_values(datasets, measures, False, monkeypatch, number_of_bins=None)
    assert list(compiled) == list(one_by_one) == list(datasets[0].feature_names)
    for name in compiled:
        assert list(compiled[name]) == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
        for measure in compiled[name]:
            assert _same(compiled[name][measure], one_by_one[name][measure]), (name, measure)


def test_summaries_of_many_columns_equal_those_of_each_alone():
    rng = np.random.default_rng(8)
    columns = [(rng.normal(size=50_000), rng.normal(0.1, size=40_000), False),
               (rng.integers(0, 5, 30_000).astype(float), rng.integers(0, 6, 30_000).astype(float), True),
               (rng.exponential(size=70_000), rng.exponential(1.1, size=20_000), False)] * 4
    together = _native.summarize_drift(columns, 200_000, _numpy_sum_block(), 1000)
    for column, summary in zip(columns, together):
        (alone,) = _native.summarize_drift([column], 200_000, _numpy_sum_block(), 1000)
        for left, right in zip(summary, alone):
            assert np.array_equal(left, right)


def test_drift_job_hands_out_every_column_once_as_summarize_drift_makes_it():
    rng = np.random.default_rng(10)
    columns = [(rng.normal(size=20_000 + k), rng.normal(size=15_000), k % 3 == 0) for k in range(17)]
    together = _native.summarize_drift(columns, 35_000, 0, 1000)
    job = _native.DriftJob(columns, 35_000, 0, 1000)
    handed = dict(iter(job.next, None))
    assert sorted(handed) == list(range(17)) and job.next() is None
    for k, summary in handed.items():
        assert all(np.array_equal(left, right) for left, right in zip(summary, together[k]))
    abandoned = _native.DriftJob(columns, 35_000, 0, 1000)
    assert abandoned.next() is not None
    del abandoned  # waits for its workers, which take no further column


def _coded_column(rng, width):
    """A coded categorical column (codes into tables of categories numbered in order of first
    appearance over both samples, tables with a missing entry and entries no row takes) and the same
    column as the float ranks of its categories (NaN missing), as the float path takes it."""
    n_categories = int(rng.integers(1, 40))
    raw = []
    for n in (int(rng.integers(0, 3000)), int(rng.integers(1, 3000))):
        entries = int(rng.integers(1, 60))
        table = rng.integers(-1, n_categories, entries + 1)
        raw.append((rng.integers(-1, entries, n).astype(width), table))
    categories = [np.where(codes >= 0, table[codes], -1) for codes, table in raw]
    present = np.concatenate([c[c >= 0] for c in categories])
    numbers = np.full(n_categories, -1, dtype=np.int64)
    met = pd.unique(present)
    numbers[met] = np.arange(len(met))
    numbers[numbers < 0] = np.arange(len(met), n_categories)  # categories no row holds come last
    rank = rng.permutation(n_categories).astype(np.int64)
    tables = [np.where(table >= 0, numbers[np.maximum(table, 0)], -1).astype(np.int64) for _, table in raw]
    floats = [np.where(c >= 0, rank[numbers[np.maximum(c, 0)]], np.nan).astype(np.float64) for c in categories]
    coded = (raw[0][0], tables[0], raw[1][0], tables[1], rank)
    return coded, (floats[0], floats[1], True)


@pytest.mark.parametrize("width", [np.int8, np.int16, np.int32, np.int64])
def test_coded_columns_summarize_as_the_ranks_of_their_categories(width):
    rng = np.random.default_rng(np.dtype(width).itemsize)
    for _ in range(15):
        coded, as_floats = _coded_column(rng, width)
        (found,) = _native.summarize_drift([coded], 6000, 0, 10, ks_pvalues=True)
        (expected,) = _native.summarize_drift([as_floats], 6000, 0, 10, ks_pvalues=True)
        for left, right in zip(found, expected):
            assert np.array_equal(left, right, equal_nan=True) if isinstance(left, np.ndarray) else (
                left == right or (left != left and right != right))


def test_coded_columns_refuse_codes_beyond_their_tables():
    codes, table, rank = np.array([0, 2], dtype=np.int8), np.array([0, 1], dtype=np.int64), np.arange(2)
    with pytest.raises(ValueError, match="code 2 is not below the size of its table 2"):
        _native.summarize_drift([(codes, table, codes[:1], table, rank)], 3, 0, 10)
    with pytest.raises(ValueError, match="category 1 is not below the number of categories 1"):
        _native.summarize_drift([(codes[:1], table, codes[:1], table, rank[:1])], 2, 0, 10)
    with pytest.raises(TypeError, match="int8, int16, int32 or int64"):
        _native.summarize_drift([(codes.astype(float), table, codes, table, rank)], 4, 0, 10)


def test_summary_spread_is_pandas_standard_deviation():
    rng = np.random.default_rng(9)
    for _ in range(20):
        a = np.where(rng.random(5000) < 0.1, np.nan, rng.normal(rng.normal(), 10, 5000))
        b = rng.normal(size=int(rng.integers(1, 9000)))
        (summary,) = _native.summarize_drift([(a, b, False)], 14_000, _numpy_sum_block(), 1000)
        assert summary[4] == pd.concat([pd.Series(a), pd.Series(b)]).std(ddof=0)


def _given_ranges(a, b):
    """The column (a, b) with the sample_range of each sample, as the drift scans hand it over."""
    return (a, b, False, (_native.sample_range(a), _native.sample_range(b)))


def _same_summary(left, right) -> bool:
    return all(np.array_equal(x, y, equal_nan=True) if isinstance(x, np.ndarray) else _same(x, y)
               for x, y in zip(left, right))


def test_summaries_of_columns_with_their_ranges_equal_those_made_without():
    rng = np.random.default_rng(11)
    missing = np.where(rng.random(6000) < 0.1, np.nan, rng.normal(size=6000))
    samples = [(rng.normal(size=5000), rng.normal(0.3, size=4000)), (missing, rng.exponential(size=3000)),
               (np.full(50, 2.5), np.full(70, 2.5)), (np.array([np.nan, 1.0]), np.array([np.nan, np.nan])),
               (np.array([0.0, np.inf, 1.0]), np.array([2.0])), (np.array([1e300, -1e300]), np.array([0.0]))]
    for a, b in samples:
        (without,) = _native.summarize_drift([(a, b, False)], 10_000, _numpy_sum_block(), 1000, ks_pvalues=True)
        (given,) = _native.summarize_drift([_given_ranges(a, b)], 10_000, _numpy_sum_block(), 1000, ks_pvalues=True)
        assert _same_summary(given, without)


@pytest.mark.parametrize("ranges", [
    ((3, 0.0, 3.0), (3, 1.0, 5.0)),  # a value too few in the base sample
    ((5, 0.0, 3.0), (3, 1.0, 5.0)),  # one too many: a NaN taken for a value
    ((4, 0.5, 3.0), (3, 1.0, 5.0)),  # a smallest value above the smallest
    ((4, 0.0, 3.0), (3, 1.0, 9.0)),  # a largest value beyond the largest
])
def test_summaries_refuse_ranges_that_do_not_describe_the_values(ranges):
    a, b = np.array([0.0, 1.0, 2.0, 3.0, np.nan]), np.array([1.0, 5.0, 4.0])
    assert (_native.sample_range(a), _native.sample_range(b)) == ((4, 0.0, 3.0), (3, 1.0, 5.0))
    with pytest.raises(ValueError, match="the ranges given for a continuous column do not describe its values"):
        _native.summarize_drift([(a, b, False, ranges)], 8, 0, 10)


@pytest.mark.parametrize("a, ranges", [
    (np.array([0.0, np.inf, 1.0]), ((3, 0.0, 1.0), (1, 2.0, 2.0))),  # an infinity left out: no finite spread
    (np.array([0.0, 3.0, 1.0]), ((3, -np.inf, 3.0), (1, 2.0, 2.0))),  # an infinity where there is none
    (np.array([0.0, 3.0, 1.0]), ((0, np.nan, np.nan), (1, 2.0, 2.0))),  # no value where there are three
])
def test_summaries_of_ranges_that_misstate_infinities_or_values_leave_the_column_to_the_measures(a, ranges):
    (summary,) = _native.summarize_drift([(a, np.array([2.0]), False, ranges)], 4, 0, 10)
    assert summary[2] is False  # not binned: the measures read the values themselves


def test_summaries_refuse_malformed_ranges():
    a, b = np.zeros(3), np.zeros(2)
    with pytest.raises(ValueError, match="the base range counts 4 values of 3"):
        _native.summarize_drift([(a, b, False, ((4, 0.0, 0.0), (2, 0.0, 0.0)))], 5, 0, 10)
    with pytest.raises(ValueError, match="the comparison range counts -1 values of 2"):
        _native.summarize_drift([(a, b, False, ((3, 0.0, 0.0), (-1, 0.0, 0.0)))], 5, 0, 10)
    with pytest.raises(ValueError, match=r"the base range must be \(valid, low, high\), got 2 items"):
        _native.summarize_drift([(a, b, False, ((3, 0.0), (2, 0.0, 0.0)))], 5, 0, 10)
    with pytest.raises(ValueError, match=r"\(base range, comparison range\), got 1 items"):
        _native.summarize_drift([(a, b, False, ((3, 0.0, 0.0),))], 5, 0, 10)


def test_summary_refuses_malformed_columns():
    with pytest.raises(ValueError, match="tuple"):
        _native.summarize_drift([(np.zeros(3), np.zeros(3))], 6, 0, 10)
    with pytest.raises(ValueError, match="one-dimensional"):
        _native.summarize_drift([(np.zeros((2, 2)), np.zeros(3), False)], 6, 0, 10)
    with pytest.raises(ValueError, match="max_bins"):
        _native.summarize_drift([(np.zeros(3), np.zeros(3), False)], 6, 0, 0)


@pytest.mark.parametrize("value", [np.inf, 1e300])  # an infinite value, or one whose square overflows
def test_values_without_a_finite_spread_stop_the_scan_with_the_column_named(value, monkeypatch):
    frames = _mixed_frames(200)
    frames[1].loc[3, "normal"] = value
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", register_creation=False) for frame in frames]
    for compiled in (True, False):
        with pytest.raises(ValueError, match="'normal' cannot be binned"):
            _drift_values(datasets, drift.REGISTERED_DRIFT_MEASURES[:3], compiled, monkeypatch, features=["normal"])


def test_capped_columns_are_named_in_a_warning(monkeypatch, caplog):
    # One far value among 40,000 near zero asks for some 1,400 bins of the rule's width.
    rng = np.random.default_rng(2)
    frames = [pd.DataFrame({"outlier": np.append(rng.normal(size=19_999), 1e9), "normal": rng.normal(size=20_000),
                            "target": rng.integers(0, 2, 20_000)}) for _ in range(2)]
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cont_col=["outlier", "normal"],
                                             register_creation=False) for frame in frames]
    for compiled in (True, False):
        caplog.clear()
        _drift_values(datasets, drift.REGISTERED_DRIFT_MEASURES[:1], compiled, monkeypatch)
        capped = [record.getMessage() for record in caplog.records if record.levelname == "WARNING"]
        assert len(capped) == 1 and "outlier" in capped[0]


def test_store_of_a_summarized_run():
    datasets = _mixed_datasets(300)
    pipeline = Pipeline(store=Store(), steps=[drift.CalculateDriftMetricsStep(
        datasets=datasets, drift_measures=drift.REGISTERED_DRIFT_MEASURES[:3], features=["codes", "normal"])])
    pipeline.run()
    assert list(pipeline.store.drift_measures) == ["normal", "codes"]
    assert pipeline.store.global_segment_size == 300

"""Default binning of two samples and the binning kernels, against NumPy and SciPy."""
import contextlib
from concurrent.futures import ThreadPoolExecutor
import math
import re

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon

from vaxo import _native
from vaxo._validation import category_codes
from vaxo.calculation_handlers import default_histogram_handler, scale_range
from vaxo.drift_measures import _numpy_sum_block, created_expected_new_histogram, jensen_shannon, psi

EXPECTED = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
NEW = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]


# --- references: the binning written the straightforward way with NumPy ---------------


def reference_edges(expected, new, bins, bucket_type):
    """Edges as the binning defines them, from the non-missing values of both samples."""
    combined = np.concatenate([expected, new])
    combined = combined[~np.isnan(combined)]
    grid = np.arange(bins + 1) / bins * 100
    if bucket_type == "bins":
        low, high = np.min(combined), np.max(combined)
        # The outer edges are the extremes themselves; the inner ones the rescaled grid.
        edges = scale_range(grid, low, high)
        edges[0], edges[-1] = low, high
        return edges
    return np.stack([np.percentile(combined, level) for level in grid])


def reference_fractions(sample, edges):
    """Counts of the values per bin over the whole length of the sample, missing values included."""
    return np.histogram(sample[~np.isnan(sample)], edges)[0] / len(sample)


def random_pair(seed, kind):
    """Two samples with ties, negative values, NaN or an empty side, by kind."""
    rng = np.random.default_rng(seed)
    n_expected, n_new = rng.integers(1, 3000, size=2)
    if kind == "normal":
        expected, new = rng.normal(size=n_expected), rng.normal(0.3, 2, size=n_new)
    elif kind == "ties":
        expected = rng.integers(-3, 4, n_expected).astype(float)
        new = rng.integers(-5, 2, n_new).astype(float)
    elif kind == "rounded":
        expected = np.round(rng.exponential(size=n_expected), 2)
        new = -np.round(rng.exponential(size=n_new), 1)
    elif kind == "missing":
        expected, new = rng.normal(size=n_expected), rng.normal(size=n_new)
        expected[rng.random(n_expected) < 0.1] = np.nan
        new[rng.random(n_new) < 0.1] = np.nan
    else:  # "one empty"
        expected, new = rng.normal(size=n_expected), np.array([])
    return expected, new


@pytest.mark.parametrize("kind", ["normal", "ties", "rounded", "missing", "one empty"])
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
@pytest.mark.parametrize("seed", range(6))
def test_binning_equals_numpy_bit_for_bit(seed, kind, bucket_type):
    expected, new = random_pair(seed, kind)
    bins = int(np.random.default_rng(seed).integers(1, 40))
    edges = reference_edges(expected, new, bins, bucket_type)
    dist1, dist2 = default_histogram_handler(
        expected, new, number_of_bins=bins, bucket_type=bucket_type
    )
    assert np.array_equal(dist1, reference_fractions(expected, edges))
    if len(new):
        assert np.array_equal(dist2, reference_fractions(new, edges))
    else:
        assert dist2 == []


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(lambda rng: rng.normal(size=200_000), id="normal"),
        pytest.param(lambda rng: rng.integers(0, 3, 200_000).astype(float), id="three values"),
        pytest.param(lambda rng: np.full(50_000, 2.5), id="constant"),
        pytest.param(
            lambda rng: np.concatenate([[-0.0, 0.0] * 20_000, rng.normal(size=1000)]),
            id="signed zeros",
        ),
        pytest.param(lambda rng: rng.lognormal(0, 8, 100_000), id="wide range"),
        pytest.param(lambda rng: 1 + rng.random(300_000) * 1e-12, id="narrow range"),
    ],
)
@pytest.mark.parametrize("bins", [1, 7, 15, 64])
def test_percentile_edges_equal_numpy_on_large_samples(values, bins):
    data = values(np.random.default_rng(bins))
    half = len(data) // 3
    expected = np.percentile(data, np.arange(bins + 1) / bins * 100)
    assert np.array_equal(_native.percentile_edges(data[:half], data[half:], bins), expected)


@pytest.mark.parametrize("kind", ["normal", "ties", "rounded", "missing"])
@pytest.mark.parametrize("seed", range(5))
def test_quantiles_and_edges_below_equal_numpy(seed, kind):
    sample, other = random_pair(seed, kind)
    rng = np.random.default_rng(seed)
    levels = np.sort(rng.random(int(rng.integers(1, 12))))
    levels[0], levels[-1] = 0.0, (1.0 if seed % 2 else levels[-1])
    present = sample[~np.isnan(sample)]
    edges = _native.quantiles(sample, levels)
    assert np.array_equal(edges, np.quantile(present, levels))
    values = np.concatenate([other, edges, present])
    below = _native.edges_below(values, edges)
    missing = np.isnan(values)
    assert np.array_equal(np.isnan(below), missing)
    assert np.array_equal(below[~missing], np.searchsorted(edges, values[~missing], side="left"))


@pytest.mark.parametrize("values", [lambda rng: rng.normal(size=400_000),
                                    lambda rng: rng.integers(0, 5, 400_000).astype(float)])
def test_quantiles_equal_numpy_on_large_samples(values):
    data = values(np.random.default_rng(7))
    levels = np.array([0, 0.1, 0.25, 0.5, 0.9, 0.999, 1.0])
    assert np.array_equal(_native.quantiles(data, levels), np.quantile(data, levels))
    assert np.array_equal(_native.edges_below(data, levels), np.searchsorted(levels, data).astype(float))


def test_quantile_kernels_in_threads_equal_serial_results():
    rng = np.random.default_rng(3)
    samples = [rng.normal(size=200_000) for _ in range(6)]
    levels = np.arange(10) / 10

    def binned(sample):
        edges = _native.quantiles(sample, levels)
        return edges, _native.edges_below(sample, edges)

    serial = [binned(sample) for sample in samples]
    with ThreadPoolExecutor(max_workers=6) as pool:
        threaded = list(pool.map(binned, samples))
    for (edges, bins), (threaded_edges, threaded_bins) in zip(serial, threaded):
        assert np.array_equal(edges, threaded_edges) and np.array_equal(bins, threaded_bins)


def test_edges_below_counts_unsorted_edges_one_by_one():
    edges = np.array([3.0, np.nan, 1.0, 1.0])
    values = np.array([0.0, 1.0, 2.0, 3.0, 4.0])
    assert _native.edges_below(values, edges).tolist() == [0, 0, 2, 2, 3]


@pytest.mark.parametrize("sample, levels, message", [
    ([np.nan, np.nan], [0.5], "no value"),
    ([], [0.5], "no value"),
    ([1.0, 2.0], [0.5, 1.5], r"level 1 \(1.5"),
    ([1.0, 2.0], [np.nan], "level 0"),
])
def test_quantiles_refusals(sample, levels, message):
    with pytest.raises(ValueError, match=message):
        _native.quantiles(np.array(sample, dtype=float), np.array(levels, dtype=float))


@pytest.mark.parametrize(
    "edges",
    [
        [0.0, 0.5, 1.0],
        [-1.0, 0.0, 0.0, 0.0, 1.0],
        [0.2, 0.2, 0.7, 0.9, 0.9],
        [0.5, 0.5],
        [0.5],
        [-np.inf, 0.1, np.inf],
    ],
)
def test_histogram_counts_equal_numpy(edges):
    rng = np.random.default_rng(len(edges))
    x = np.round(rng.random(300_000), 1)
    x[::97] = np.nan
    x[::89] = 2.0
    assert np.array_equal(_native.histogram_counts(x, np.array(edges)), np.histogram(x, edges)[0])
    # Each value's own bin: np.histogram's bin of the value alone, -1 outside the edges, -2 for NaN.
    bins = _native.histogram_bins(x, np.array(edges))
    for value in np.unique(x[~np.isnan(x)]):
        alone = np.histogram([value], edges)[0]
        assert set(bins[x == value]) == {int(np.argmax(alone)) if alone.any() else -1}
    assert set(bins[np.isnan(x)]) == {-2}


@pytest.mark.parametrize("seed", range(20))
def test_jensen_shannon_kernel_equals_scipy(seed):
    rng = np.random.default_rng(seed)
    size = int(rng.integers(1, 300))
    p, q = rng.random(size), rng.random(size) * 10 ** rng.uniform(-3, 3, size)
    p[rng.random(size) < 0.3] = 0
    q[rng.random(size) < 0.1] = 0
    assert np.array_equal(_native.jensen_shannon(p, q), jensenshannon(p, q), equal_nan=True)


@contextlib.contextmanager
def numpy_buffer_size(size):
    """NumPy before 2.3 sums an array pairwise in runs of its buffer size."""
    previous = np.setbufsize(size)
    try:
        yield
    finally:
        np.setbufsize(previous)


@pytest.mark.parametrize("buffer_size", [8192, 1024])
@pytest.mark.parametrize("size", [0, 1, 7, 8, 9, 127, 128, 129, 1000, 100_003])
def test_pairwise_sum_equals_numpy_sum(size, buffer_size):
    x = np.random.default_rng(size).standard_normal(size) * 1e6
    with numpy_buffer_size(buffer_size):
        assert _native.pairwise_sum(x, _numpy_sum_block()) == np.sum(x)


@pytest.mark.parametrize("block", [1, 7, 8, 129, 1000, 8192])
def test_pairwise_sum_in_runs_adds_numpy_sums_of_runs(block):
    x = np.random.default_rng(block).standard_normal(100_003) * 1e6
    expected = 0.0
    for begin in range(0, len(x), block):
        expected += float(np.sum(x[begin:begin + block]))
    assert _native.pairwise_sum(x, block) == expected


@pytest.mark.parametrize("seed", [0, 2])
def test_jensen_shannon_of_more_bins_than_numpy_buffers_equals_scipy(seed):
    rng = np.random.default_rng(seed)
    expected, new = rng.normal(size=300_000), rng.normal(size=200_000)
    dist1, dist2 = created_expected_new_histogram(expected, new, number_of_bins=20_000)
    assert jensen_shannon(expected, new, number_of_bins=20_000).value == jensenshannon(dist1, dist2)


def psi_reference(expected, new):
    """The stability index bin by bin, as its definition reads."""
    terms = []
    for e_perc, a_perc in zip(expected, new):
        a_perc = 0.0001 if a_perc == 0 else a_perc
        e_perc = 0.0001 if e_perc == 0 else e_perc
        terms.append((e_perc - a_perc) * np.log(e_perc / a_perc))
    return np.sum(terms)


@pytest.mark.parametrize("seed", range(20))
def test_psi_and_jensen_shannon_of_binned_samples(seed):
    expected, new = random_pair(seed, ["normal", "ties", "rounded", "missing"][seed % 4])
    dist1, dist2 = created_expected_new_histogram(expected, new, bucket_type="quantiles")
    assert psi(expected, new, bucket_type="quantiles").value == psi_reference(dist1, dist2)
    js = jensen_shannon(expected, new, bucket_type="quantiles").value
    assert js == jensenshannon(dist1, dist2)


# --- behaviour of the default binning -----------------------------------------------------


@pytest.mark.parametrize(
    "options, expected, new",
    [
        ({"breakpoints": [0.0, 2, 4, 6, 8, 10]}, [0.3, 0.6, 0.1, 0, 0], [0.5, 0.5, 0, 0, 0]),
        ({"is_categorical": True}, [0.3, 0.3, 0.3, 0.1], [0.5, 0.5, 0.0, 0.0]),
        (
            {"number_of_bins": 10},
            [0.3, 0, 0, 0.3, 0, 0, 0.3, 0, 0, 0.1],
            [0.5, 0, 0, 0.5, 0, 0, 0, 0, 0, 0],
        ),
        # An option meant for a measure does not change the binning.
        ({"is_categorical": True, "threshold": 0.2}, [0.3, 0.3, 0.3, 0.1], [0.5, 0.5, 0.0, 0.0]),
    ],
)
def test_binning_of_the_reference_samples(options, expected, new):
    dist1, dist2 = created_expected_new_histogram(EXPECTED, NEW, **options)
    assert list(dist1) == pytest.approx(expected)
    assert list(dist2) == pytest.approx(new)
    assert default_histogram_handler(EXPECTED, NEW, **options)[0] == pytest.approx(dist1)


@pytest.mark.parametrize("low, high", [(1.0, 4.0), (-3.7, 1e-3), (0.1, 0.1), (-1e300, 1e300)])
def test_equal_width_edges_equal_the_rescaled_grid_between_the_extremes(low, high):
    edges = _native.even_edges(low, high, 13)
    assert np.array_equal(edges[1:-1], scale_range(np.arange(14) / 13 * 100, low, high)[1:-1])
    assert (edges[0], edges[-1]) == (low, high)


def test_the_maximum_lies_in_the_last_equal_width_bin():
    # The rescaled grid's last level, 100 * ((100.7 - 0.1) / 100) + 0.1, is below 100.7.
    dist1, dist2 = created_expected_new_histogram([0.1, 50.4, 50.4, 100.7], [0.1, 100.7, 100.7, 100.7])
    assert (dist1[0], dist1[-1], sum(dist1)) == (0.25, 0.25, 1.0)
    assert (dist2[0], dist2[-1], sum(dist2)) == (0.25, 0.75, 1.0)
    # Worked by hand: the two 50.4 values meet an empty new bin (0.0001), the maxima 0.25 against 0.75.
    value = psi([0.1, 50.4, 50.4, 100.7], [0.1, 100.7, 100.7, 100.7]).value
    assert value == pytest.approx(0.4999 * math.log(5000) + 0.5 * math.log(3), rel=1e-12)


@pytest.mark.parametrize("seed", range(5))
def test_every_value_lies_in_an_equal_width_bin(seed):
    rng = np.random.default_rng(seed)
    for _ in range(100):
        expected = np.round(rng.uniform(-50, 150, int(rng.integers(1, 30))), int(rng.integers(0, 3)))
        new = np.round(rng.uniform(-50, 150, int(rng.integers(1, 30))), int(rng.integers(0, 3)))
        bins = int(rng.integers(1, 40))
        dist1, dist2 = created_expected_new_histogram(expected, new, number_of_bins=bins)
        counts1, counts2 = np.round(dist1 * len(expected)), np.round(dist2 * len(new))
        assert (counts1.sum(), counts2.sum()) == (len(expected), len(new))


def test_sample_range_leaves_out_missing_values():
    assert _native.sample_range(np.array([np.nan, 2.0, -1.0, np.inf])) == (3, -1.0, np.inf)
    size, low, high = _native.sample_range(np.array([np.nan]))
    assert size == 0 and math.isnan(low) and math.isnan(high)


@pytest.mark.parametrize(
    "size, bins", [(1, 10), (723, 10), (724, 11), (1447, 11), (1448, 12), (11582, 14), (11583, 15)]
)
def test_default_bin_count_follows_sturges_rule_from_ten(size, bins):
    half = size // 2
    dist1, dist2 = created_expected_new_histogram(np.arange(size - half), np.arange(half))
    assert len(dist1) == bins
    assert len(dist2) == (bins if half else 0)


def test_categories_in_order_of_first_appearance():
    dist1, dist2 = created_expected_new_histogram(["a", "a", "b"], ["c"], is_categorical=True)
    assert dist1 == pytest.approx([2 / 3, 1 / 3, 0])
    assert dist2 == [0.0, 0.0, 1.0]
    assert all(type(share) is float for share in dist1 + dist2)


def test_each_sample_keeps_its_own_categories():
    # The number 1 and the text "1" are different categories; nothing is coerced.
    dist1, dist2 = created_expected_new_histogram([1, 1, 2], ["1", "x"], is_categorical=True)
    assert dist1 == pytest.approx([2 / 3, 1 / 3, 0, 0])
    assert dist2 == [0.0, 0.0, 0.5, 0.5]


def test_numbers_equal_under_python_equality_share_a_category():
    dist1, dist2 = created_expected_new_histogram([1, 2], np.array([1.0, 1.0]), is_categorical=True)
    assert (dist1, dist2) == ([0.5, 0.5], [1.0, 0.0])


def test_integer_categories_beyond_doubles_stay_apart():
    dist1, dist2 = created_expected_new_histogram([2**53 + 1, 2**53, 0.5], [2**53], is_categorical=True)
    assert (dist1, dist2) == ([1 / 3, 1 / 3, 1 / 3], [0.0, 1.0, 0.0])
    codes, categories = category_codes([2**64 - 1, 2**64 - 2, 3])
    assert codes.tolist() == [0, 1, 2] and list(categories) == [2**64 - 1, 2**64 - 2, 3]


@pytest.mark.parametrize("is_categorical", [True, False])
def test_missing_values_count_in_the_sample_lengths_but_in_no_bin(is_categorical):
    expected = [1.0, np.nan, 2.0, 2.0, None]
    new = pd.Series([2.0, 3.0, np.nan])
    dist1, dist2 = created_expected_new_histogram(
        expected, new, number_of_bins=2, is_categorical=is_categorical
    )
    if is_categorical:
        assert (dist1, dist2) == ([1 / 5, 2 / 5, 0.0], [0.0, 1 / 3, 1 / 3])
    else:
        # Edges 1, 2, 3 from the values alone; fractions of the whole lengths, 5 and 3.
        assert list(dist1) == [1 / 5, 2 / 5]
        assert list(dist2) == [0.0, 2 / 3]


@pytest.mark.parametrize(
    "expected, new, breakpoints, value",
    [
        # Half the expected sample is missing: its shares are 1/4 and 1/4, not 1/2 and 1/2.
        ([1, 2, np.nan, np.nan], [1, 2, 2, 2], [0, 1.5, 3], 0.5 * math.log(3)),
        ([1, 2], [1, 2, 2, 2], [0, 1.5, 3], 0.25 * math.log(3)),
        # An empty share counts as 0.0001.
        ([1, 2, 2, 2], [np.nan, 2, np.nan, 2], [0, 1.5, 3], 0.2499 * math.log(2500) + 0.25 * math.log(1.5)),
    ],
)
def test_psi_divides_by_the_whole_sample_length(expected, new, breakpoints, value):
    assert psi(expected, new, breakpoints=breakpoints).value == pytest.approx(value, rel=1e-12)


def test_a_sample_of_missing_values_gives_empty_shares_of_every_bin():
    dist1, dist2 = created_expected_new_histogram([np.nan], [1.0, 2.0])
    assert list(dist1) == [0.0] * 10 and sum(dist2) == 1.0
    assert created_expected_new_histogram([np.nan], [np.nan]) == ([], [])
    assert created_expected_new_histogram([np.nan, None], ["a"], is_categorical=True) == ([0.0], [1.0])
    assert created_expected_new_histogram([], [], is_categorical=True) == ([], [])
    assert created_expected_new_histogram([], []) == ([], [])


def test_constant_samples_fall_into_the_last_bin():
    dist1, dist2 = created_expected_new_histogram([3.0, 3.0], [3.0], number_of_bins=4)
    assert list(dist1) == [0, 0, 0, 1]
    assert list(dist2) == [0, 0, 0, 1]


def test_given_edges_need_not_cover_every_value():
    dist1, _ = created_expected_new_histogram(EXPECTED, NEW, breakpoints=[1.5, 2.5])
    assert list(dist1) == [0.3]


@pytest.mark.parametrize(
    "bin_samples, bucket_type",
    [
        (lambda bucket_type: default_histogram_handler([1.0, 2.0], [2.0, 3.0], bucket_type=bucket_type), "quantile"),
        (lambda bucket_type: created_expected_new_histogram([5.0, 50.0], [1.0], bucket_type=bucket_type), "percent"),
        (lambda bucket_type: psi([1.0, 2.0, 3.0], [1.5, 2.5, 3.0], bucket_type=bucket_type), "Bins"),
        (lambda bucket_type: jensen_shannon([1.0, 2.0], [2.0, 3.0], number_of_bins=3, bucket_type=bucket_type), None),
        # Samples without a value would have edges chosen by it all the same.
        (lambda bucket_type: default_histogram_handler([np.nan], [np.nan], bucket_type=bucket_type), "bin"),
    ],
)
def test_unknown_bucket_types_are_refused(bin_samples, bucket_type):
    # Any other text used to take the levels 0 to 100 as edges, whatever the values.
    with pytest.raises(ValueError, match=rf"The 'bucket_type' argument must be one of \('bins', 'quantiles'\)\. "
                                         rf"Got {bucket_type!r} instead\."):
        bin_samples(bucket_type)


@pytest.mark.parametrize(
    "bin_samples, expected",
    [
        # Categories are counted: no edges to choose.
        (lambda **options: default_histogram_handler(["a", "b"], ["b", "c"], is_categorical=True, **options),
         ([0.5, 0.5, 0.0], [0.0, 0.5, 0.5])),
        (lambda **options: created_expected_new_histogram([2, 1, 2, 2], [1], is_categorical=True, **options),
         ([0.75, 0.25], [0.0, 1.0])),
        # Given edges are used as they are.
        (lambda **options: default_histogram_handler(EXPECTED, NEW, breakpoints=[0.5, 2.5, 4.5], **options),
         ([0.6, 0.4], [1.0, 0.0])),
        (lambda **options: created_expected_new_histogram([5.0, 50.0], [1.0], breakpoints=[0, 10], **options),
         ([0.5], [1.0])),
        (lambda **options: (psi(EXPECTED, NEW, breakpoints=[0.5, 1.5, 4.5], **options).value,),
         ((0.3 - 0.5) * math.log(0.3 / 0.5) + (0.7 - 0.5) * math.log(0.7 / 0.5),)),
        (lambda **options: (jensen_shannon(["a", "b"], ["a", "a"], is_categorical=True, **options).value,),
         (jensenshannon([0.5, 0.5], [1.0, 0.0]),)),
    ],
)
@pytest.mark.parametrize("bucket_type", ["quantile", "Bins", None])
def test_bucket_type_is_not_read_where_it_chooses_no_edges(bin_samples, expected, bucket_type):
    # A stored configuration may carry any value there: categories and given edges never read it.
    for found in (bin_samples(), bin_samples(bucket_type=bucket_type)):
        assert len(found) == len(expected)
        for part, hand_worked in zip(found, expected):
            np.testing.assert_allclose(np.asarray(part, dtype=float), hand_worked, rtol=1e-12)


@pytest.mark.parametrize(
    "sample",
    [
        [1, 5, 2, 2, None],
        np.array([1, 5, 2, 2, np.nan]),
        pd.Series([1, 5, 2, 2, None], dtype="Int64"),
        pd.Series([1.0, 5.0, 2.0, 2.0, np.nan]),
    ],
    ids=["list", "ndarray", "nullable series", "float series"],
)
def test_input_forms_bin_alike(sample):
    dist1, dist2 = created_expected_new_histogram(sample, [3], number_of_bins=4)
    assert list(dist1) == [0.2, 0.4, 0, 0.2]  # the missing value counts in the length 5
    assert list(dist2) == [0, 0, 1, 0]


def test_samples_are_not_changed():
    expected, new = np.array([3.0, np.nan, 1.0]), [2.0, 1.0]
    created_expected_new_histogram(expected, new, bucket_type="quantiles")
    assert np.array_equal(expected, [3.0, np.nan, 1.0], equal_nan=True)
    assert new == [2.0, 1.0]


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"number_of_bins": 0}, ValueError, "'number_of_bins' argument must be a whole number"),
        ({"number_of_bins": 10**30}, ValueError, "'number_of_bins' argument must be a whole number of at least 1 and "
                                                 "at most 1,000,000"),
        ({"number_of_bins": 2.5}, ValueError, "'number_of_bins' argument must be a whole number"),
        ({"number_of_bins": True}, TypeError, "'number_of_bins' argument must be a whole number"),
        ({"breakpoints": [0, 2, 1]}, ValueError,
         re.escape("The 'breakpoints' argument must hold bin edges in increasing order")),
        ({"breakpoints": [0, np.nan, 1]}, ValueError, "The 'breakpoints' argument must hold numbers, not NaN"),
        ({"breakpoints": []}, ValueError, "The 'breakpoints' argument must hold at least two bin edges"),
        ({"breakpoints": [1]}, ValueError, "The 'breakpoints' argument must hold at least two bin edges"),
    ],
)
def test_bad_binning_options_are_refused(options, error, message):
    with pytest.raises(error, match=message):
        created_expected_new_histogram(EXPECTED, NEW, **options)


@pytest.mark.parametrize(
    "expected, bucket_type, message",
    [
        ([1.0, math.inf], "bins", "The samples hold infinite values"),
        ([1.0, math.inf], "quantiles", "The samples hold infinite values"),
        ([-math.inf, 1.0], "bins", "The samples hold infinite values"),
        # Finite values whose range overflows: the error says so, not "infinite values".
        ([-1e308, 1e308], "bins", r"run from -1e\+308 to 1e\+308: their range is wider than the largest float64"),
        ([-1.7e308, 1.7e308], "bins", "range is wider than the largest float64 number"),
    ],
)
def test_edges_that_are_not_finite_are_refused_with_their_cause(expected, bucket_type, message):
    with pytest.raises(ValueError, match=message):
        created_expected_new_histogram(expected, [2.0], bucket_type=bucket_type)
    with pytest.raises(ValueError, match=message):
        psi(expected, [2.0], bucket_type=bucket_type)


def test_text_is_refused_unless_categorical():
    with pytest.raises(ValueError, match="The 'expected_dist' argument must hold numbers"):
        created_expected_new_histogram(["a", "b"], ["a"])


def test_scale_range_rescales_in_place():
    values = np.array([2.0, 4.0, 6.0])
    assert scale_range(values, 0, 1) is values
    assert list(values) == [0.0, 0.5, 1.0]


# --- category codes --------------------------------------------------------------------


def factorize_cases():
    rng = np.random.default_rng(3)
    words = np.array(["", "a", "b", "é", "日本", "b ", "A"], dtype=object)
    texts = words[rng.integers(0, len(words), 200_000)]
    texts[rng.random(len(texts)) < 0.05] = None
    texts[rng.random(len(texts)) < 0.05] = np.nan
    floats = np.round(rng.normal(size=200_000), 1)
    floats[::7] = -0.0
    floats[::11] = np.nan
    return {
        "ints": (_native.factorize_int, rng.integers(-5, 5, 200_000)),
        "wide ints": (_native.factorize_int, rng.integers(-(2**62), 2**62, 50_000)),
        "floats": (_native.factorize_float, floats),
        "texts": (_native.factorize_text, texts),
        "few texts": (_native.factorize_text, np.array(["x", None, "y", "x"], dtype=object)),
        "empty": (_native.factorize_float, np.array([], dtype=float)),
    }


@pytest.mark.parametrize("case", list(factorize_cases()))
def test_factorize_kernels_equal_pandas(case):
    kernel, values = factorize_cases()[case]
    codes, first = kernel(values)
    expected_codes, uniques = pd.factorize(values)
    assert np.array_equal(codes, expected_codes)
    assert len(first) == len(uniques)
    assert all(values[position] == unique for position, unique in zip(first, uniques))


@pytest.mark.parametrize(
    "values",
    [
        np.array(["a", 1], dtype=object),
        np.array(["a", pd.NA], dtype=object),
        np.array(["a", "\ud800"], dtype=object),
    ],
    ids=["number", "pandas NA", "lone surrogate"],
)
def test_factorize_text_leaves_other_objects_to_pandas(values):
    assert _native.factorize_text(values) is None
    codes, _ = category_codes(values)
    assert np.array_equal(codes, pd.factorize(values)[0])

"""Correlation measures and their kernels against SciPy, and their registration."""
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vaxo import _native
from vaxo.measures import (
    CORRELATION_MEASURES,
    Measure,
    MeasureBatch,
    association,
    correlation_measure,
    cramersv,
    epsilonSquare,
    pearsons,
    pointbiserial,
    rankbiserial,
    spearmans,
)

from .subprocess_support import run_python

RELATIVE = 1e-12


def close(value, reference):
    return value == pytest.approx(reference, rel=RELATIVE, abs=1e-15, nan_ok=True)


def random_xy(seed, size=None):
    """A category column and a numeric column with ties, some categories much smaller."""
    rng = np.random.default_rng(seed)
    size = size or int(rng.integers(2, 1500))
    categories = rng.choice(["a", "b", "c", "d", "e"], size=size, p=[0.4, 0.3, 0.2, 0.08, 0.02])
    y = np.round(rng.normal(size=size) + (categories == "a"), int(rng.integers(0, 3)))
    return categories, y


def reference_rank_biserial(x, y):
    order = list(dict.fromkeys(x))
    coefficients = []
    for i, a in enumerate(order):
        for b in order[i + 1:]:
            ya, yb = y[x == a], y[x == b]
            u = stats.mannwhitneyu(ya, yb).statistic
            coefficients.append((2 * u) / (len(ya) * len(yb)) - 1)
    return coefficients[int(np.argmax(np.abs(coefficients)))]


def reference_epsilon_square(x, y):
    h = stats.kruskal(*[y[x == c] for c in dict.fromkeys(x)]).statistic
    return (h * (len(y) + 1)) / (len(y) ** 2 - 1)


def reference_cramers_v(x, y):
    table = pd.crosstab(pd.Series(x), pd.Series(y))
    chi2 = stats.chi2_contingency(table.values, correction=False).statistic
    return math.sqrt(chi2 / table.values.sum() / (min(table.shape) - 1))


@pytest.mark.parametrize("seed", range(25))
def test_measures_equal_scipy_on_random_samples(seed):
    x, y = random_xy(seed)
    rng = np.random.default_rng(seed)
    z = np.round(0.5 * y + rng.normal(size=len(y)), 1)
    binary = (x == "a").astype(int)
    assert close(pearsons(y, z).value, stats.pearsonr(y, z).statistic)
    assert close(pointbiserial(binary, y).value, stats.pointbiserialr(binary, y).statistic)
    assert close(spearmans(y, z).value, stats.spearmanr(y, z).statistic)
    if len(set(x)) > 1:
        assert close(rankbiserial(x, y).value, reference_rank_biserial(x, y))
        assert close(epsilonSquare(x, y).value, reference_epsilon_square(x, y))
        colours = rng.choice(["red", "green", "blue"], size=len(x))
        if len(set(colours)) > 1:
            assert close(cramersv(x, colours).value, reference_cramers_v(x, colours))


def test_measures_equal_scipy_on_large_samples():
    # Large enough for the parallel paths of the kernels.
    x, y = random_xy(99, size=200_000)
    assert close(rankbiserial(x, y).value, reference_rank_biserial(x, y))
    assert close(epsilonSquare(x, y).value, reference_epsilon_square(x, y))
    colours = np.random.default_rng(1).integers(0, 20, size=len(x))
    assert close(cramersv(x, colours).value, reference_cramers_v(x, colours))
    assert close(spearmans(y, colours).value, stats.spearmanr(y, colours).statistic)


@pytest.mark.parametrize("seed", range(10))
def test_chi_square_equals_scipy_without_correction(seed):
    rng = np.random.default_rng(seed)
    table = rng.integers(1, 50, size=tuple(rng.integers(2, 6, size=2)))
    expected = stats.chi2_contingency(table, correction=False).statistic
    assert close(_native.chi_square(table.astype(float)), expected)
    frame = pd.DataFrame(table)
    assert close(association(frame), math.sqrt(expected / table.sum() / (min(table.shape) - 1)))


@pytest.mark.parametrize("table", [[[3, -1], [2, 4]], [[1, np.nan], [2, 3]], [1, 2, 3]])
def test_association_refuses_what_is_no_table_of_counts(table):
    with pytest.raises(ValueError, match="contingency table must"):
        association(pd.DataFrame(table) if np.ndim(table) == 2 else np.array(table))


def test_contingency_table_counts_pairs_without_missing_codes():
    x = np.array([0, 1, 1, -1, 2, 0])
    y = np.array([1, 0, 0, 1, -1, 1])
    assert _native.contingency_table(x, y, 3, 2).tolist() == [[0, 2], [2, 0], [0, 0]]


@pytest.mark.parametrize(
    "measure, x, y, value",
    [
        (rankbiserial, ["a", "a", "b", "b", "b"], [5, 6, 1, 2, 7], 1 / 3),
        (rankbiserial, ["b", "a", "b", "a"], [1, 2, 3, 4], -0.5),
        (rankbiserial, list("aabbcc"), [3, 4, 1, 2, 5, 6], 1.0),
        (rankbiserial, list("aabbcc"), [3, 5, 4, 6, 1, 2], 1.0),
        (rankbiserial, list("aabb"), [7, 7, 7, 7], 0.0),
        (epsilonSquare, [1] * 5 + [2] * 5, [1, 3, 5, 7, 9, 2, 4, 6, 8, 10], 1 / 33),
        (epsilonSquare, ["a", "a", "b", "b"], [1, 1, 2, 2], 1.0),
        (cramersv, ["a", "a", "b", "b"], ["p", "p", "q", "q"], 1.0),
        (cramersv, ["a", "a", "b", "b"], ["p", "q", "p", "q"], 0.0),
        (spearmans, [1, 2, 2, 3], [1, 2, 3, 4], 3 / math.sqrt(10)),
    ],
)
def test_worked_values(measure, x, y, value):
    assert measure(x, y).value == pytest.approx(value, rel=1e-12, abs=1e-15)


def test_rank_biserial_of_two_categories_of_13_and_19_values():
    # U = 205 of 13 x 19 pairs.
    x = [0] * 13 + [1] * 19
    y = [4.5] * 3 + [100.0 + i for i in range(10)] + list(range(19))
    assert stats.mannwhitneyu(y[:13], y[13:]).statistic == 205
    assert rankbiserial(x, y).value == 0.6599190283400809


def test_sign_of_rank_biserial_follows_first_appearance():
    y = [1, 2, 3, 10, 11, 12]
    assert rankbiserial(["lo"] * 3 + ["hi"] * 3, y).value == -1.0
    assert rankbiserial(["hi"] * 3 + ["lo"] * 3, y).value == -1.0
    assert rankbiserial(["hi", "lo", "lo", "hi", "hi", "lo"], [9, 1, 2, 10, 11, 3]).value == 1.0


@pytest.mark.parametrize(
    "measure, x, y",
    [
        (pearsons, [1.0], [2.0]),
        (pearsons, [1.0, 2.0], [3.0]),
        (pearsons, [2.0, 2.0, 2.0, 2.0], [1.0, 2.0, 3.0, 4.0]),
        (pearsons, [0.1] * 10, list(range(10))),
        (pointbiserial, [1], [3.5]),
        (pearsons, [1.0, np.nan, 3.0], [1.0, 2.0, 3.0]),
        (spearmans, [1.0, 2.0, np.nan], [1.0, 2.0, 3.0]),
        (spearmans, [1.0], [1.0]),
        (cramersv, ["a"], ["b"]),
        (cramersv, ["a"] * 5, ["p", "q", "p", "q", "p"]),
        (cramersv, ["a", "b", "a", "b"], ["p"] * 4),
        (cramersv, ["a", "b", None, None], ["p", None, "q", "r"]),
        (rankbiserial, ["a"], [1.0]),
        (rankbiserial, ["a", "a", "a"], [1.0, 2.0, 3.0]),
        (rankbiserial, ["a", "b", "a", "b"], [1.0, np.nan, 2.0, 3.0]),
        (epsilonSquare, [1], [1.0]),
        (epsilonSquare, [1, 1], [1.0, 2.0]),
        (epsilonSquare, ["a", "a", "b", "b"], [5, 5, 5, 5]),
        (epsilonSquare, ["a", "b", "a", "b"], [1.0, np.nan, 2.0, 3.0]),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_undefined_measures_are_nan(measure, x, y):
    result = measure(x, y)
    assert result.name == measure.__name__
    assert math.isnan(result.value)


def test_rows_of_a_missing_category_are_left_out():
    x = ["a", "a", None, "b", "b", np.nan]
    y = [5.0, 6.0, 100.0, 1.0, 2.0, -100.0]
    assert rankbiserial(x, y).value == 1.0
    assert epsilonSquare(x, y).value == epsilonSquare(["a", "a", "b", "b"], [5, 6, 1, 2]).value
    colours = ["p", "p", "q", "q", "q", "p"]
    assert cramersv(x, colours).value == 1.0


@pytest.mark.parametrize("measure", [pearsons, spearmans, cramersv, pointbiserial, rankbiserial,
                                     epsilonSquare])
def test_different_lengths_are_refused(measure):
    with pytest.raises(ValueError, match="same length"):
        measure([1, 0, 1], [1.0, 2.0])


@pytest.mark.parametrize(
    "convert",
    [list, np.array, pd.Series, lambda v: pd.Series(v, dtype="category"), lambda v: pd.DataFrame({"v": v})],
    ids=["list", "ndarray", "series", "categorical", "frame of one column"],
)
def test_input_forms_measure_alike(convert):
    x = ["u", "v", "u", "w", "v", "w", "u"]
    y = [1.0, 4.0, 2.0, 9.0, 3.0, 8.0, 0.5]
    reference = (rankbiserial(x, y).value, epsilonSquare(x, y).value, cramersv(x, x[::-1]).value)
    assert (
        rankbiserial(convert(x), convert(y) if convert is not pd.Series else pd.Series(y)).value,
        epsilonSquare(convert(x), np.array(y)).value,
        cramersv(convert(x), convert(x[::-1])).value,
    ) == reference


@pytest.mark.parametrize(
    "x, coded",
    [
        (["no", "yes", "yes", "no", "yes", "no"], [0, 1, 1, 0, 1, 0]),
        (pd.Series(["yes", "no", "no", "yes", "no", "yes"], dtype="string"), [1, 0, 0, 1, 0, 1]),
        (pd.Series(["b", "a", None, "b", "a", "a"], dtype="str"), [1, 0, np.nan, 1, 0, 0]),
        (pd.Categorical(["M", "F", "F", "M", "M", "F"]), [1, 0, 0, 1, 1, 0]),
        (["only"] * 6, [0] * 6),
    ],
    ids=["list", "string", "str with a missing value", "categorical", "one value"],
)
def test_point_biserial_of_two_texts_codes_them_in_ascending_order(x, coded):
    y = [3.5, 1.0, 2.25, 4.0, 0.5, 2.0]
    expected = pearsons(np.asarray(coded, dtype=float), y).value
    assert close(pointbiserial(x, y).value, expected)
    batch = MeasureBatch({"x": np.asarray(x, dtype=object), "y": np.asarray(y)})
    request = batch.request(pointbiserial, "x", "y", batch.add_rows(np.arange(6)))
    assert close(batch.value(request), expected)


def test_point_biserial_refuses_more_than_two_texts():
    with pytest.raises(ValueError, match="at most two distinct values .* Got 3 distinct values such as 'a' and 'b'"):
        pointbiserial(["a", "b", "c", "a"], [1.0, 2.0, 3.0, 4.0])


def test_registry_holds_the_built_in_measures_in_order():
    names = [measure.__name__ for measure in CORRELATION_MEASURES]
    assert names == ["pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial",
                     "epsilonSquare"]
    assert CORRELATION_MEASURES[0] is pearsons


def test_decorated_measure_is_registered_and_returns_a_measure():
    def overlap(x, y):
        """Shared values."""
        return sorted(set(x) & set(y))

    registered = correlation_measure(overlap)
    again = correlation_measure(overlap)
    assert CORRELATION_MEASURES[-2:] == [registered, again]
    assert registered([1, 2, 3], [2, 3, 4]) == Measure(name="overlap", value=[2, 3])
    assert (registered.__name__, registered.__doc__) == ("overlap", "Shared values.")


def test_errors_of_a_decorated_measure_pass_through():
    @correlation_measure
    def broken(x, y):
        raise KeyError("no column")

    with pytest.raises(KeyError, match="no column"):
        broken([1], [2])


@pytest.mark.parametrize(
    "table",
    [[[3, 4, 5]], [[3], [4]], [[0, 0], [0, 0]], np.zeros((0, 0)), [[2, 0], [0, 0]]],
    ids=["one row", "one column", "no counts", "empty", "empty row and column"],
)
def test_association_without_a_value_is_nan(table):
    assert math.isnan(association(pd.DataFrame(table)))


# Code counts far beyond the rows, or beyond what can be indexed, give answers or clean errors.
HUGE_COUNTS_CHILD = """
import numpy as np
from vaxo import _native

one, two = np.array([1]), np.array([1, 0])
assert np.isnan(_native.cramers_v(one, one, 2**32, 2**32))
assert _native.cramers_v(np.array([0, 2**40, 0, 2**40]), np.array([3, 7, 3, 7]), 2**41, 2**33) == 1.0
refusals = [
    (lambda: _native.contingency_table(one, one, 2**32, 2**32), (ValueError, MemoryError)),
    (lambda: _native.contingency_table(one, one, 2**62, 2**62), (ValueError, MemoryError)),
    (lambda: _native.cramers_v(np.array([5]), one, 2, 2), ValueError),
    (lambda: _native.cramers_v(one, np.array([-1, 7]), 2**40, 2), ValueError),
    (lambda: _native.kruskal_h(two, np.array([1.0, 2.0]), 2**60), MemoryError),
    (lambda: _native.rank_biserial(two, np.array([1.0, 2.0]), 2**40), MemoryError),
    (lambda: _native.kruskal_h(np.array([3, 0]), np.array([1.0, 2.0]), 2), ValueError),
    (lambda: _native.code_counts(one, 2**61), MemoryError),
    (lambda: _native.percent_grid(2**61), MemoryError),
]
for call, error in refusals:
    try:
        call()
    except error:
        continue
    raise AssertionError("no error")
print("refused")
"""


@pytest.mark.slow
def test_code_counts_beyond_the_rows_never_crash():
    assert run_python(HUGE_COUNTS_CHILD).stdout.strip() == "refused"


def reference_sparse_cramers_v(x, y):
    """V from the identity chi2 = n (sum of O^2 / (row total * column total) - 1) over the filled cells."""
    _, x = np.unique(x, return_inverse=True)
    _, y = np.unique(y, return_inverse=True)
    cells, counts = np.unique(x.astype(np.int64) * (y.max() + 1) + y, return_counts=True)
    rows, cols = np.bincount(x), np.bincount(y)
    n = len(x)
    chi2 = n * (np.sum(counts.astype(float) ** 2 / (rows[cells // (y.max() + 1)] * cols[cells % (y.max() + 1)])) - 1)
    return math.sqrt(chi2 / n / (min(len(rows), len(cols)) - 1))


def reference_kruskal_h(x, y):
    """Kruskal-Wallis H from the rank sums of scipy's ranks, tie corrected by scipy."""
    _, groups = np.unique(x, return_inverse=True)
    ranks = stats.rankdata(y)
    sums, sizes = np.bincount(groups, ranks), np.bincount(groups)
    n = len(y)
    h = 12.0 / (n * (n + 1)) * np.sum(sums**2 / sizes) - 3 * (n + 1)
    return h / stats.tiecorrect(ranks)


# 20,000 categories: all pairs of them would take gigabytes; the measures must not.
MANY_CATEGORIES_CHILD = """
import re, resource, sys
import numpy as np
from vaxo.measures import cramersv, epsilonSquare, rankbiserial

data = np.load(sys.argv[1])
size = int(re.search(r"VmSize:\\s+(\\d+) kB", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 2 * 2**30, resource.RLIM_INFINITY))
groups, values, ordered, other = data["groups"], data["values"], data["ordered"], data["other"]
print(repr([epsilonSquare(groups, values).value, rankbiserial(groups, ordered).value, cramersv(groups, other).value]))
"""


@pytest.mark.slow
def test_measures_of_many_categories_keep_memory_linear(tmp_path):
    rng = np.random.default_rng(0)
    groups = np.repeat(np.arange(20_000), 3)
    values = np.round(rng.normal(size=len(groups)), 2)
    ordered = groups + np.tile([0.0, 0.25, 0.5], 20_000)  # each category wholly below the next
    other = rng.permutation(groups) // 2
    np.savez(tmp_path / "data.npz", groups=groups, values=values, ordered=ordered, other=other)
    done = run_python(MANY_CATEGORIES_CHILD.replace("sys.argv[1]", repr(str(tmp_path / "data.npz"))))
    epsilon, rank_biserial, cramers = eval(done.stdout)
    n = len(groups)
    # The reference sums 20,000 group terms in another order: agreement to 1e-10.
    assert epsilon == pytest.approx(reference_kruskal_h(groups, values) * (n + 1) / (n**2 - 1), rel=1e-10)
    assert rank_biserial == -1.0  # the first pair: every value of the first below every value of the second
    assert cramers == pytest.approx(reference_sparse_cramers_v(groups, other), rel=1e-10)


@pytest.mark.parametrize("seed", range(6))
def test_sparse_and_dense_cramers_v_agree_with_their_references(seed):
    rng = np.random.default_rng(seed)
    size = int(rng.integers(50, 400))
    x = rng.integers(0, int(rng.integers(2, 300)), size)
    y = rng.integers(0, int(rng.integers(2, 300)), size)
    # Many categories against few rows take the sparse count; sums in another order agree to 1e-10.
    expected = reference_cramers_v(x, y)
    assert cramersv(x, y).value == pytest.approx(expected, rel=1e-10)
    assert reference_sparse_cramers_v(x, y) == pytest.approx(expected, rel=1e-10)

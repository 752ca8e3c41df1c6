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
    association,
    correlation_measure,
    cramersv,
    epsilonSquare,
    pearsons,
    pointbiserial,
    rankbiserial,
    spearmans,
)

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


@pytest.mark.slow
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
    [list, np.array, pd.Series, lambda v: pd.Series(v, dtype="category")],
    ids=["list", "ndarray", "series", "categorical"],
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

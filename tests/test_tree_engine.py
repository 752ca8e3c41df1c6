"""The compiled split search of the segment trees: candidates, scorers, arguments, threads."""
import os
import threading

import numpy as np
import pandas as pd
import pytest

from tests.reference.trees import thresholds as reference_thresholds
from vaxo import _native
from vaxo.algorithms import _split_engine
from vaxo.algorithms.abstract_decision_tree import TreeNode
from vaxo.algorithms.bias_decision_trees import (
    VaxoCorrelationDecisionTree,
    VaxoProxyDecisionTree,
    VaxoSkewDecisionTree,
)
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.drift_measures import kolmogorov_smirnov, psi
from vaxo.measures import cramersv, rankbiserial

from .subprocess_support import run_python


def numpy_ladder(values, min_samples):
    """np.unique(np.quantile(...)) of the non-missing values, or the median/mean fallback."""
    present = values[~np.isnan(values)]
    if len(present) == 0 or len(np.unique(present)) < 2:
        return np.array([])
    with np.errstate(invalid="ignore"):
        found = np.asarray(reference_thresholds(present, len(values), min_samples), dtype=float)
    return found[~np.isnan(found)]


def sample(kind, n, rng):
    if kind == "normal":
        return rng.normal(size=n)
    if kind == "ties":
        return rng.integers(0, 5, n).astype(float)
    if kind == "zeros":
        return rng.choice([-0.0, 0.0, 1.0, -1.5], n)
    if kind == "rounded":
        return np.round(rng.exponential(size=n), 1)
    if kind == "spike":
        return np.where(rng.random(n) < 0.97, 3.0, rng.normal(size=n))
    values = np.where(rng.random(n) < 0.1, np.nan, np.round(rng.normal(size=n) * 1e6))
    values[:2] = [np.inf, -7.0][:n]
    return values


KINDS = ("normal", "ties", "zeros", "rounded", "spike", "missing")
LENGTHS = (1, 2, 3, 4, 7, 10, 13, 64, 199, 200, 1000, 5000)


@pytest.mark.parametrize("min_samples", [0, 2, 7, 25, 30, 50, 7.5, 0.02 * 1234])
def test_ladder_equals_numpy_bit_for_bit(min_samples):
    # 20 seeds x lengths 1 to 5,000 x samples with ties, signed zeros, NaN and infinities.
    for seed in range(20):
        rng = np.random.default_rng(seed)
        for n in LENGTHS:
            for kind in KINDS:
                values = sample(kind, n, rng)
                expected = numpy_ladder(values, min_samples)
                found = _split_engine.ladder(values, min_samples)
                assert found.view(np.int64).tolist() == expected.view(np.int64).tolist(), (
                    seed, n, kind)


@pytest.mark.parametrize("n", [8192, 20000, 100_000])
@pytest.mark.parametrize("min_samples", [2, 3000, 60000])
def test_ladder_of_large_nodes_equals_numpy(n, min_samples):
    # Large nodes take their order statistics through sample pivots.
    for seed in range(3):
        rng = np.random.default_rng(seed)
        for kind in KINDS:
            values = sample(kind, n, rng)
            expected = numpy_ladder(values, min_samples)
            found = _native.frame_ladder(values, min_samples, 0)
            assert np.array_equal(found, expected), (seed, kind)
            if kind != "zeros":
                assert found.view(np.int64).tolist() == expected.view(np.int64).tolist()


def typed_sample(dtype, n, rng):
    """Values of a dtype whose arithmetic differs from float64's (floats that round their
    differences, integers beyond 2**53): spread out, or mostly the largest so that the mean
    stands in for the median; floats with NaN among them."""
    if dtype.startswith("int64"):
        values = 2**60 + rng.integers(-2**40, 2**40, n)
    else:
        values = rng.normal(size=n) * (3000 if dtype == "float16" else 10.0 ** rng.integers(-3, 6))
    if rng.random() < 0.5:
        values[rng.random(n) < 0.8] = values.max()
    if dtype.startswith("int64"):
        return values if dtype == "int64" else values.astype(object)
    values = values.astype(dtype)
    values[rng.random(n) < 0.05] = np.nan
    return values


@pytest.mark.parametrize("min_samples", [2, 7, 30, 0.02 * 1234, 60000])
@pytest.mark.parametrize("dtype, sum_block", [("float32", _split_engine._numpy_sum_block()),
                                              ("float16", np.getbufsize()),
                                              ("int64", np.getbufsize()),
                                              ("int64 objects", -2)])
def test_ladder_of_each_dtype_is_numpys_in_its_arithmetic(dtype, sum_block, min_samples):
    # float32 and float16 round b - a to their type and sum means in float32; integers subtract
    # exactly, and Python integers sum exactly (the engine's int64 values, sum_block -2).
    for seed in range(6):
        rng = np.random.default_rng(seed)
        for n in (1, 2, 3, 10, 64, 199, 1000, 9000, 20000):
            values = typed_sample(dtype, n, rng)
            present = values[~np.isnan(values)] if values.dtype.kind == "f" else values
            expected = []
            if len(np.unique(present)) >= 2:
                with np.errstate(invalid="ignore", over="ignore"):
                    expected = [float(t) for t in reference_thresholds(present, n, min_samples)]
            given = values.astype(np.int64) if dtype == "int64 objects" else values
            found = _native.frame_ladder(given, min_samples, sum_block)
            assert found.tolist() == expected, (seed, n)


@pytest.mark.parametrize(
    "values, min_samples, expected",
    [
        ([1.0, 2.0, 5.0], 2, [2.0]),  # step 2/3: no point, the median
        ([1.0, 5.0, 5.0], 2, [3.6666666666666665]),  # median is the maximum: the mean
        ([1.0, 2.0, 3.0, 10.0], 2, [2.5]),
        ([1.0] * 9 + [2.0], 2, [1.0]),  # coinciding thresholds are tried once
    ],
)
def test_ladder_values_of_the_search(values, min_samples, expected):
    assert _split_engine.ladder(np.array(values), min_samples).tolist() == expected


def test_ladder_points_are_the_products():
    # 10 rows with min_samples 2: points 0.2, 0.4, 0.6000000000000001, 0.8.
    values = np.arange(10, dtype=float)
    expected = np.unique(np.quantile(values, [0.2, 0.4, 0.6000000000000001, 0.8]))
    assert _split_engine.ladder(values, 2).tolist() == expected.tolist()
    assert 3 * 0.2 == 0.6000000000000001


def test_round_hundredths_is_pythons_round():
    fractions = [k / n for n in range(1, 400) for k in range(n + 1)]
    fractions += np.random.default_rng(0).random(20000).tolist()
    fractions += [0.005, 0.015, 0.125, 0.375, 2.675, 1.005, -0.001, -0.0]
    for x in fractions:
        found = _native.round_hundredths(x)
        assert found == round(x, 2) and np.signbit(found) == np.signbit(round(x, 2)), x


# --- arguments the binding refuses ------------------------------------------------------------

CODES = np.zeros(4, dtype=np.uint8)


def categorical_with_kinds(kinds):
    """A categorical column of two categories with the given kinds of its categories."""
    return ("categorical", np.array([0, 1, 1, 0], np.int32), None, 2, 0, kinds)


def ranked_integers(x):
    """A continuous column of exact integers that has ranks."""
    return ("continuous", x, None, 0, 0, _native.rank_column(x), x.astype(np.int64))


def workspace(columns=None, scorer=None, n_x=4, n_y=0, policy=(2, True, False, 2)):
    if columns is None:
        columns = [("continuous", np.arange(4.0), None, 0, 0)]
    return _native.TreeWorkspace(n_x, n_y, columns, scorer or ("skew", CODES), policy)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: workspace(columns=[("continuous", np.arange(3.0), None, 0, 0)]),
         "must hold 4 values"),
        (lambda: workspace(columns=[("categorical", np.array([0, 1, 2, 3], np.int32), None, 3,
                                     0)]), "outside -1 .. 2"),
        (lambda: workspace(columns=[("categorical", np.arange(4), None, 4, 0)]),
         "must have the dtype int32"),
        (lambda: workspace(columns=[("continuous", np.arange(8.0)[::2], None, 0, 0)]),
         "contiguous"),
        (lambda: workspace(columns=[("sorted", None, None, 0, 0)]), "unknown column kind"),
        (lambda: workspace(scorer=("skew", np.full(4, 8, np.uint8))), "not below 8"),
        (lambda: workspace(scorer=("skew", CODES.astype(np.int64))), "dtype uint8"),
        (lambda: workspace(scorer=("rank", CODES)), "unknown scorer"),
        (lambda: workspace(scorer=("metric", CODES, 7, False)), "unknown metric"),
        (lambda: workspace(scorer=("psi", np.zeros(4, np.int32), np.zeros(2, np.int32), 1,
                                   False, 0), n_y=3), "must hold 3 values"),
        (lambda: workspace(n_y=3), "only a drift tree"),
        (lambda: workspace(scorer=("cramersv", np.zeros(4, np.int32), 1,
                                   np.array([0, 0, 0, 5], np.int32), 2, None)), "outside"),
        (lambda: workspace(columns=[("continuous", np.arange(4.0), None, 0, 0,
                                     _native.rank_column(np.arange(4.0)))]), "its own x and y"),
        (lambda: workspace(columns=[categorical_with_kinds(np.array([0, 1], np.int32))]),
         "the kinds of a column's categories are"),
        (lambda: workspace(columns=[categorical_with_kinds((np.array([0, 1], np.int32),))]),
         "the kinds of a column's categories are"),
        (lambda: workspace(columns=[categorical_with_kinds((np.array([0, 1], np.int32),
                                                            np.array([0, 0, 1], np.int32)))]),
         "'column 0 kind_ranks' must hold 2 values"),
        (lambda: workspace(columns=[categorical_with_kinds((np.array([0, -1], np.int32),
                                                            np.array([0, 0], np.int32)))]),
         "'column 0 kinds' holds the code -1"),
        (lambda: workspace(columns=[categorical_with_kinds((np.array([0, 1], np.int32),
                                                            np.array([0, 2], np.int32)))]),
         "'column 0 kind_ranks' holds the code 2 at position 1, outside 0 .. 1"),
        (lambda: workspace(columns=[categorical_with_kinds((np.array([0, 1]),
                                                            np.array([0, 0], np.int32)))]),
         "'kinds' must have the dtype int32"),
        (lambda: workspace(policy=(float("nan"), True, False, 2)), "min_samples' argument must"),
        (lambda: workspace(policy=(float("inf"), True, False, 2)), "min_samples' argument must"),
        (lambda: workspace(policy=(2.0**53, True, False, 2)), "at most 2\\*\\*52 rows"),
        (lambda: _native.frame_ladder(np.arange(4.0), float("nan"), 0), "'min_samples' argument"),
        (lambda: _native.recursive_ladder(np.arange(4.0), -float("inf"), False, 0),
         "'min_samples' argument"),
        (lambda: workspace(columns=[("continuous", np.arange(4.0), None, 0, 0, None, "float8")]),
         "numbers are float32 or float16, got 'float8'"),
        (lambda: workspace(columns=[("continuous", np.arange(4.0), None, 0, 0, None, np.arange(3))]),
         "'column 0 exact' must hold 4 values"),
        (lambda: workspace(columns=[("continuous", np.arange(4.0), None, 0, 0, None,
                                     np.array([0, 1, 2, 2**60]))]),
         "the integer 1152921504606846976 at position 3, whose nearest double is not its x value"),
        (lambda: workspace(columns=[ranked_integers(np.arange(4.0))]), "whose doubles cannot rank them"),
        (lambda: workspace(columns=[("categorical", np.zeros(4, np.int32), None, 1, 0, None,
                                     "float32")]), "only a continuous column has numbers"),
        (lambda: workspace(columns=[("continuous", np.arange(4.0), None, 0, 0, None,
                                     np.arange(4, dtype=np.int32))]), "'numbers' must have the dtype int64"),
        (lambda: _native.frame_ladder(np.arange(4.0), 2, -2), "only integers are summed exactly"),
        (lambda: _native.recursive_ladder(np.arange(4), 2, False, 0), "'values' must hold floats"),
    ],
)
def test_workspace_refuses_bad_operands(build, message):
    with pytest.raises(ValueError, match=message):
        build()


@pytest.mark.parametrize(
    "rows, message",
    [
        (np.array([0, 2, 1]), "ascending"),
        (np.array([0, 4]), "below 4"),
        (np.array([-1, 0]), "ascending"),
        (np.array([0.0, 1.0]), "dtype int64"),
    ],
)
def test_best_split_refuses_bad_rows(rows, message):
    with pytest.raises(ValueError, match=message):
        workspace().best_split(rows)


def test_best_split_of_a_tree_with_one_sample_refuses_y_rows():
    with pytest.raises(ValueError, match="'rows_y' must be empty"):
        workspace().best_split(np.arange(4), np.arange(2))


# --- the Parts' values through the engine -----------------------------------------------------


def engine_split(tree):
    """The engine's best split of the tree's root (the search must be compiled)."""
    search = _split_engine.search_of(tree)
    assert search is not None
    root = TreeNode._from_rows(np.arange(tree.number_of_samples), tree.number_of_samples,
                               np.arange(len(tree.y)) if tree.disjoint_mask else None,
                               len(tree.y))
    return search.best_split(root)


def with_constant_side(left, right_rows=2):
    """Rows of `left` under split value "L" and `right_rows` constant rows under "R"."""
    frame = pd.DataFrame(left)
    side = pd.DataFrame({c: [frame[c].iloc[0]] * right_rows for c in frame.columns})
    both = pd.concat([frame, side], ignore_index=True)
    both["s"] = ["L"] * len(frame) + ["R"] * right_rows
    return both


@pytest.mark.parametrize(
    "x, y, expected",
    [
        # 16 + 16 values: [[12, 4], [4, 12]] gives 0.5
        (["Species1"] * 16 + ["Species2"] * 16,
         ["blue"] * 12 + ["green"] * 4 + ["green"] * 12 + ["blue"] * 4, 0.5),
        (["a", "a", "b", "b"], ["p", "p", "q", "q"], 1.0),
        (["a", "a", "b", "b"], ["p", "q", "p", "q"], 0.0),
    ],
)
def test_cramers_v_values_through_the_engine(x, y, expected):
    frame = with_constant_side({"f": x, "z": y})
    tree = VaxoProxyDecisionTree(frame[["f", "s"]], frame[["z"]], "f",
                                 BiasParams("z", "p", "q", 1, 0), categorical=["f", "s", "z"],
                                 continuous=["x"], min_samples=2)
    assert tree.measure is cramersv
    feature, value, score = engine_split(tree)
    assert (feature, value, score) == ("s", "L", expected)


@pytest.mark.parametrize(
    "x, y, expected",
    [
        (["a", "a", "b", "b", "b"], [5, 6, 1, 2, 7], 1 / 3),
        (["b", "a", "b", "a"], [1, 2, 3, 4], 0.5),  # r = -0.5
        (["a", "a", "b", "b", "c", "c"], [3, 4, 1, 2, 5, 6], 1.0),
        ([1] * 13 + [0] * 19, list(range(13, 0, -1)) + [0] * 19, None),
    ],
)
def test_rank_biserial_values_through_the_engine(x, y, expected):
    frame = with_constant_side({"f": x, "z": [float(v) for v in y]})
    tree = VaxoProxyDecisionTree(frame[["z", "s"]], frame[["f"]], "z",
                                 BiasParams("f", "a", "b", 1, 0), categorical=["s"],
                                 continuous=["z"], min_samples=2)
    tree.measure = rankbiserial  # the protected attribute is not a column of x
    feature, value, score = engine_split(tree)
    library = abs(rankbiserial(np.array(x), np.array(y, dtype=float)).value)
    assert (feature, value) == ("s", "L") and score == library
    if expected is not None:
        assert score == pytest.approx(expected, rel=0, abs=1e-15)


def _dense_ranks(values):
    """Dense ranks by the sorted distinct values (0.0 and -0.0 one of them), -1 for NaN."""
    distinct = sorted({value for value in values.tolist() if value == value})
    rank = {value: position for position, value in enumerate(distinct)}
    return [rank[value] if value == value else -1 for value in values.tolist()], len(distinct)


_RANKED = np.random.default_rng(3)


@pytest.mark.parametrize("values", [
    np.round(_RANKED.normal(size=6000), 1),  # ties
    _RANKED.normal(size=6000),  # every value distinct
    np.concatenate([_RANKED.normal(size=5000), np.zeros(3000), -np.zeros(3000)]),  # ties after distinct values
    np.concatenate([np.round(_RANKED.normal(size=5000), 1), _RANKED.normal(size=5000)]),  # the reverse
    np.array([0.0, -0.0, np.nan, np.inf, -np.inf, -0.0, 2.5, np.nan, 5e-324]),
    np.full(6, np.nan),
    np.array([]),
], ids=["ties", "distinct", "ties after distinct", "distinct after ties", "zeros infinities nan", "all missing",
        "empty"])
def test_rank_operand_gives_dense_ranks(values):
    values = values.copy()
    if len(values) > 1000:
        values[_RANKED.random(len(values)) < 0.05] = np.nan
    ranks, n_ranks = _split_engine.rank_operand(values)
    expected, n_expected = _dense_ranks(values)
    assert ranks.dtype == np.int32 and ranks.tolist() == expected and n_ranks == n_expected


def test_rank_biserial_of_the_part_value():
    # Two categories of 13 and 19 values with U = 205 give 0.6599190283400809.
    rng = np.random.default_rng(3)
    while True:
        y = rng.integers(0, 40, 32).astype(float)
        x = np.array([1] * 13 + [0] * 19)
        if abs(rankbiserial(x, y).value) == 0.6599190283400809:
            break
    frame = with_constant_side({"f": x, "z": y})
    tree = VaxoProxyDecisionTree(frame[["z", "s"]], frame[["f"]], "z",
                                 BiasParams("f", 1, 0, 1, 0), categorical=["s"],
                                 continuous=["z"], min_samples=2)
    tree.measure = rankbiserial
    assert engine_split(tree) == ("s", "L", 0.6599190283400809)


def test_signed_rank_biserial_through_the_correlation_tree():
    # Privileged rows give r = -0.5 and unprivileged rows r = 1/3: |-0.5 - 1/3|.
    frame = pd.DataFrame({
        "f": ["b", "a", "b", "a", "a", "a", "b", "b", "b", "c", "c"],
        "z": [1, 2, 3, 4, 5, 6, 1, 2, 7, 0, 0],
        "g": [1, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0],
        "s": ["L"] * 9 + ["R"] * 2,
    })
    tree = VaxoCorrelationDecisionTree(frame[["f", "g", "s"]], frame[["z"]], "f",
                                       BiasParams("g", 1, 0, 1, 0), categorical=["f", "g", "s"],
                                       target_continuous=True, min_samples=2)
    assert tree.measure is rankbiserial
    feature, value, score = engine_split(tree)
    assert (feature, value) == ("s", "L")
    assert score == abs(-0.5 - 1 / 3)


@pytest.mark.parametrize(
    "priv, unpriv, expected",
    [((10, 6), (5, 1), 0.4), ((5, 4), (4, 1), 0.55), ((10, 7), (0, 0), 0.7)],
)
def test_skew_values_through_the_engine(priv, unpriv, expected):
    outcomes = [1] * priv[1] + [0] * (priv[0] - priv[1]) + [1] * unpriv[1] + [0] * (
        unpriv[0] - unpriv[1])
    groups = ["p"] * priv[0] + ["u"] * unpriv[0]
    frame = with_constant_side({"g": groups, "t": outcomes}, right_rows=3)
    frame.loc[frame["s"] == "R", "g"] = "n"  # rows of neither group: skew 0.0
    tree = VaxoSkewDecisionTree(frame[["g", "s"]], frame[["t"]], "g",
                                BiasParams("g", "p", "u", 1, 0), categorical=["g", "s"],
                                min_samples=2)
    assert engine_split(tree) == ("s", "L", pytest.approx(expected, abs=1e-15))
    assert engine_split(tree)[2] == tree.skew_calculation(
        y_mask=np.array(outcomes), mask_priv=np.array(groups) == "p",
        mask_unpriv=np.array(groups) == "u")


def test_psi_value_through_the_engine():
    base = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]
    comparison = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
    x = pd.DataFrame({"v": base + [9, 9], "s": ["L"] * 10 + ["R"] * 2})
    y = pd.DataFrame({"v": comparison + [9, 9], "s": ["L"] * 10 + ["R"] * 2})
    tree = VaxoDriftDecisionTree(x, y, "v", categorical=["s"], is_categorical=True,
                                 min_samples=2)
    feature, value, score = engine_split(tree)
    assert (feature, value) == ("s", "L")
    assert score == pytest.approx(3.29552463)
    assert score == psi(np.array(base), np.array(comparison), is_categorical=True).value


# --- ranked columns ---------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("min_samples", [2, 30, 400])
def test_searches_through_ranks_equal_searches_through_values(kind, min_samples):
    # The counts per rank stand in for the values: every node's thresholds, sides and scores alike.
    rng = np.random.default_rng(len(kind) * 1000 + min_samples)
    n_x, n_y = 3000, 2500
    x_values, y_values = sample(kind, n_x, rng), sample(kind, n_y, rng)
    bins_x, bins_y = rng.integers(-2, 6, n_x).astype(np.int32), rng.integers(-2, 6, n_y).astype(np.int32)
    ranks = _native.rank_column(x_values, y_values)
    assert ranks is not None
    searches = {}
    for family in ("frame", "exploratory"):
        policy = (min_samples, True, False, 2, family, 0)
        for ranked in (None, ranks):
            columns = [("continuous", x_values, y_values, 0, 0, ranked)]
            searches[family, ranked is None] = _native.TreeWorkspace(
                n_x, n_y, columns, ("jensen_shannon", bins_x, bins_y, 6, False, 0), policy)
    for size in (n_x, 1500, 200, 40):
        rows_x = np.sort(rng.choice(n_x, size, replace=False)).astype(np.int64)
        rows_y = np.sort(rng.choice(n_y, min(size, n_y), replace=False)).astype(np.int64)
        for family in ("frame", "exploratory"):
            assert (searches[family, False].best_split(rows_x, rows_y)
                    == searches[family, True].best_split(rows_x, rows_y))


def test_a_drift_search_answers_for_the_other_measure_as_its_own_search_does():
    rng = np.random.default_rng(11)
    n_x, n_y = 4000, 3000
    columns = [("continuous", np.round(rng.normal(size=n_x), 1), np.round(rng.normal(size=n_y), 1), 0, 0),
               ("categorical", rng.integers(-1, 5, n_x).astype(np.int32),
                rng.integers(-1, 5, n_y).astype(np.int32), 5, 0)]
    bins_x, bins_y = rng.integers(-2, 9, n_x).astype(np.int32), rng.integers(-2, 9, n_y).astype(np.int32)
    for categorical in (False, True):
        own = {kind: _native.TreeWorkspace(n_x, n_y, columns, (kind, bins_x, bins_y, 9, categorical, 0),
                                           (50, True, False, 2))
               for kind in ("psi", "jensen_shannon")}
        for rows_x, rows_y in [(np.arange(n_x), np.arange(n_y)), (np.arange(0, n_x, 3), np.arange(1, n_y, 2))]:
            for kind, other in (("psi", "jensen_shannon"), ("jensen_shannon", "psi")):
                pair = own[kind].best_split(rows_x, rows_y, 0, True)
                assert pair == (own[kind].best_split(rows_x, rows_y), own[other].best_split(rows_x, rows_y))
    with pytest.raises(ValueError, match="binned drift"):
        workspace().best_split(np.arange(4), None, 0, True)


def test_jensen_shannon_scores_of_rest_sides_stay_near_scipys():
    # Each candidate's rest side holds most of the many bins, summed in lanes with ln(p + q) from
    # the screening logarithm; smaller than its category's, it is the split's score (maximize off).
    # Its value stays within the scorer's bound (some 1e-11 here) of SciPy's.
    from scipy.spatial.distance import jensenshannon

    rng = np.random.default_rng(17)
    n_x, n_y, n_codes, n_bins = 4000, 3500, 60, 301  # an odd number of bins: lanes and one left
    codes_x, codes_y = rng.integers(0, n_codes, n_x).astype(np.int32), rng.integers(0, n_codes, n_y).astype(np.int32)
    bins_x, bins_y = rng.integers(0, n_bins, n_x).astype(np.int32), rng.integers(0, n_bins, n_y).astype(np.int32)
    bins_y[codes_y % 7 == 0] //= 4
    search = _native.TreeWorkspace(n_x, n_y, [("categorical", codes_x, codes_y, n_codes, 0)],
                                   ("jensen_shannon", bins_x, bins_y, n_bins, True, 0), (40, False, False, 2))
    for rows_x, rows_y in [(np.arange(n_x), np.arange(n_y)), (np.arange(0, n_x, 2), np.arange(1, n_y, 2))]:
        (_, _, _, code), score, exact, _ = search.best_split(rows_x, rows_y)
        assert not exact

        def library(side_x, side_y):
            p = np.bincount(bins_x[side_x], minlength=n_bins) / len(side_x)
            q = np.bincount(bins_y[side_y], minlength=n_bins) / len(side_y)
            present = (p > 0) | (q > 0)
            return jensenshannon(p[present], q[present])

        left = library(rows_x[codes_x[rows_x] == code], rows_y[codes_y[rows_y] == code])
        rest = library(rows_x[codes_x[rows_x] != code], rows_y[codes_y[rows_y] != code])
        assert rest < left
        assert abs(score - rest) <= 1e-10


def test_columns_of_too_many_distinct_values_have_no_ranks():
    values = np.arange(70_000, dtype=np.float64)
    assert _native.rank_column(values[:65_535]) is not None
    assert _native.rank_column(values) is None
    assert _native.rank_column(values[:40_000], values[40_000:]) is None


# --- threads ----------------------------------------------------------------------------------


def test_threaded_searches_equal_serial_ones():
    rng = np.random.default_rng(5)
    n = 40_000
    x = pd.DataFrame({f"c{i}": np.round(rng.normal(size=n), 2) for i in range(6)})
    x["k"] = rng.integers(0, 7, n)
    y = pd.DataFrame({"t": rng.integers(0, 2, n)})
    tree = VaxoSkewDecisionTree(x, y, "c0", BiasParams("k", [0, 1], [2, 3], 1, 0),
                                categorical=["k"], min_samples=50)
    search = _split_engine.search_of(tree)
    rows = np.arange(n, dtype=np.int64)
    serial = search.workspace.best_split(rows, None, 1)
    assert all(search.workspace.best_split(rows, None, t) == serial for t in (2, 3, 8))
    # Python threads share one workspace at once (the search releases the interpreter).
    results = [None] * 4

    def run(i):
        results[i] = search.workspace.best_split(rows[i:], None, 2)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [search.workspace.best_split(rows[i:], None, 1) for i in range(4)]



def test_kolmogorov_smirnov_searches_over_many_distinct_values_equal_serial_ones():
    # With many distinct values and candidates, the sweep of a continuous column is split among the
    # threads by stretches of values, whose sides' extremes are then merged.
    rng = np.random.default_rng(9)
    n = 30_000

    def frame(shift):
        f = pd.DataFrame({f"c{i}": rng.normal(size=n) for i in range(2)})
        f["k"] = rng.integers(0, 5, n)
        for name in ("c0", "c1"):
            f.loc[rng.random(n) < 0.1, name] = np.nan
        f["c0"] += shift * (f["k"] == 1)
        return f

    tree = VaxoDriftDecisionTree(frame(0.0), frame(0.3), "c0", measure=kolmogorov_smirnov, categorical=["k"],
                                 min_samples=300, max_depth=0)
    search = _split_engine.search_of(tree)
    rows_x, rows_y = np.arange(n, dtype=np.int64), np.arange(n // 5, n, dtype=np.int64)
    assert search.workspace.best_split(rows_x, rows_y, 4) == search.workspace.best_split(rows_x, rows_y, 1)

def large_node_searches():
    """Searches whose nodes hold several blocks of rows for every loop that the threads split: a
    continuous column of distinct values with missing ones (cut through sample pivots), one of
    few values (cut through its ranks), a categorical column with missing codes and one of many
    codes, scored by each kind of scorer over two samples, and by the count scorers over one."""
    rng = np.random.default_rng(79)
    n_x, n_y = 40_000, 36_000

    def pair(make):
        return make(n_x), make(n_y)

    distinct = pair(lambda n: np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)))
    rounded = pair(lambda n: np.round(rng.normal(size=n), 1))
    few = pair(lambda n: rng.integers(-1, 6, n).astype(np.int32))
    many = pair(lambda n: rng.integers(0, 900, n).astype(np.int32))
    columns = [("continuous", *distinct, 0, 0), ("continuous", *rounded, 0, 0, _native.rank_column(*rounded)),
               ("categorical", *few, 6, 0), ("categorical", *many, 900, 0)]
    # The score feature: distinct values (the Kolmogorov-Smirnov ranks, shifted where few is 1),
    # its bins and, for concept drift, a target of three keys beside it.
    score = pair(lambda n: rng.normal(size=n))
    score[1][few[1] == 1] += 0.3
    both = np.concatenate(score)
    ranks = np.unique(both, return_inverse=True)[1].astype(np.int32)
    ranks[np.concatenate([rng.random(n_x) < 0.05, rng.random(n_y) < 0.05])] = -1
    bins = [np.clip(np.floor((s + 3) * 2), 0, 11).astype(np.int32) for s in score]
    target = pair(lambda n: rng.integers(0, 3, n).astype(np.int32))
    two = _native.TreeColumns(n_x, n_y, columns)
    searches = {
        "drift_ks": _native.TreeWorkspace(two, ("drift_ks", ranks[:n_x].copy(), ranks[n_x:].copy(), len(both)),
                                          (400, False, False, 2), []),
        "psi": _native.TreeWorkspace(two, ("psi", *bins, 12, False, 0), (400, True, False, 2), []),
    }
    for measure in ("kl_divergence", "earth_mover_distance"):
        searches[measure] = _native.TreeWorkspace(
            two, ("concept", target[0], bins[0], target[1], bins[1], 3, 12, True, False, measure, 0),
            (400, True, False, 2), [])
    one = _native.TreeColumns(n_x, 0, [(kind, x, None, *rest) for kind, x, _, *rest in columns[:1] + columns[2:]])
    codes = rng.integers(0, 64, n_x).astype(np.uint8)
    searches["metric"] = _native.TreeWorkspace(one, ("metric", codes, 0, False), (400, True, False, 2), [])
    searches["skew"] = _native.TreeWorkspace(one, ("skew", codes % 8), (400, True, False, 2), [])
    nodes = [(np.arange(n_x), np.arange(n_y)), (np.flatnonzero(rounded[0] <= 0.3), np.flatnonzero(rounded[1] <= 0.3))]
    return searches, nodes


@pytest.mark.parametrize("kind", ["drift_ks", "psi", "kl_divergence", "earth_mover_distance", "metric", "skew"])
def test_searches_of_large_nodes_are_the_same_on_any_number_of_threads(kind):
    # The rows of a large node are split among the threads of its search in blocks, beside its
    # columns: every count, cut and sweep must be that of one thread.
    searches, nodes = large_node_searches()
    search = searches[kind]
    for rows_x, rows_y in nodes:
        rows_y = None if kind in ("metric", "skew") else rows_y
        found = [search.best_split(rows_x, rows_y, threads) for threads in (1, 2, 5, 14)]
        assert found[0][0][0] >= 0 and found[1:] == found[:1] * 3
        if kind == "psi":
            tables = search.node_tables(rows_x, rows_y, 1)
            assert all(search.best_split(rows_x, rows_y, threads, True, tables)[0] == found[0]
                       for threads in (1, 5, 14))


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="reads the threads from /proc")
def test_the_threads_of_a_search_are_kept_for_the_next():
    # The first search of a process starts its threads; the next searches find them waiting.
    code = """
import os
import numpy as np
from vaxo import _native
rng = np.random.default_rng(0)
n = 100_000
search = _native.TreeWorkspace(n, 0, [("continuous", rng.normal(size=n), None, 0, 0)],
                               ("metric", rng.integers(0, 64, n).astype(np.uint8), 0, False), (50, True, False, 2))
rows = np.arange(n)
before = set(os.listdir("/proc/self/task"))
search.best_split(rows, None, 4)
first = set(os.listdir("/proc/self/task"))
for _ in range(5):
    search.best_split(rows, None, 4)
print(len(first - before), int(set(os.listdir("/proc/self/task")) == first))
"""
    started, kept = map(int, run_python(code).stdout.split())
    assert started == 3 and kept == 1


# --- node tables --------------------------------------------------------------------------------


def drift_columns(rng, n_x, n_y):
    """Split columns of every kind the tables count or leave to the rows: ranked continuous ones
    (with missing values, zeros of both signs, few and many distinct values), one without ranks,
    categorical ones with missing codes and codes that only the y rows hold."""
    def pair(make):
        return make(n_x), make(n_y)

    few = pair(lambda n: rng.integers(0, 6, n).astype(float))
    missing = pair(lambda n: np.where(rng.random(n) < 0.1, np.nan, np.round(rng.normal(size=n), 1)))
    zeros = pair(lambda n: rng.choice([-0.0, 0.0, 1.0, -2.5], n))
    many = pair(lambda n: np.round(rng.normal(size=n), 3))
    columns = [("continuous", x, y, 0, 0, _native.rank_column(x, y)) for x, y in (few, missing, zeros, many)]
    unranked = pair(lambda n: rng.normal(size=n))
    columns.append(("continuous", *unranked, 0, 0))
    codes_x = rng.integers(-1, 5, n_x).astype(np.int32)
    codes_y = rng.integers(-1, 7, n_y).astype(np.int32)  # codes 5 and 6: y rows only
    columns.append(("categorical", codes_x, codes_y, 7, 0))
    one_code = np.where(rng.random(n_x) < 0.5, 2, -1).astype(np.int32)
    columns.append(("categorical", one_code, rng.integers(-1, 3, n_y).astype(np.int32), 3, 0))
    return columns


def nested_rows(rng, n, depth):
    """Rows of a node and of each of its descendants down `depth` levels, each a random part of
    the one before."""
    rows = np.arange(n, dtype=np.int64)
    chain = [rows]
    for _ in range(depth):
        keep = rng.random(len(rows)) < rng.uniform(0.3, 0.97)
        rows = rows[keep]
        chain.append(rows)
    return chain


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("min_samples, maximize", [(60, True), (1500, True), (60, False)])
def test_searches_from_node_tables_equal_searches_from_rows(measure, categorical, seed,
                                                            min_samples, maximize):
    # A child's tables are its parent's less the rows it does not hold: down every level the
    # search reads from them the very answer (best split, score, band) it makes from the rows,
    # over all columns and over each column alone (whose answer its own scores decide). The
    # policies choose left sides, right sides (a category's rows are fewer than the minimum
    # size) and lowest scores.
    rng = np.random.default_rng(seed)
    n_x, n_y = 6000, 5000
    n_bins = 12 if categorical else 9
    bins_x = rng.integers(-2, n_bins, n_x).astype(np.int32)
    bins_y = rng.integers(-2 if not categorical else 0, n_bins, n_y).astype(np.int32)
    if seed == 1:  # every row in a bin: a side's shares of its size are those of its bins
        bins_x, bins_y = np.abs(bins_x), np.abs(bins_y)
    columns = drift_columns(rng, n_x, n_y)
    shared = _native.TreeColumns(n_x, n_y, columns)
    scorer = (measure, bins_x, bins_y, n_bins, categorical, 0)
    policy = (min_samples, maximize, False, 2)
    searches = [_native.TreeWorkspace(shared, scorer, policy)]
    searches += [_native.TreeWorkspace(shared, scorer, policy, [c != k for c in range(len(columns))])
                 for k in range(len(columns))]
    chain_x, chain_y = nested_rows(rng, n_x, 4), nested_rows(rng, n_y, 4)
    tables = searches[0].node_tables(chain_x[0], chain_y[0])
    assert tables is not None
    for level, (rows_x, rows_y) in enumerate(zip(chain_x, chain_y)):
        if level > 0:
            searches[0].child_tables(tables, chain_x[level - 1], chain_y[level - 1], rows_x, rows_y)
        for k, search in enumerate(searches):
            for other in (False, True):
                from_rows = search.best_split(rows_x, rows_y, 0, other)
                assert search.best_split(rows_x, rows_y, 0, other, tables) == from_rows, (level, k)


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("categorical", [False, True])
def test_searches_of_many_categories_and_bins_equal_from_tables_rows_and_threads(measure, categorical):
    # Categories against many bins: at the root the node's rows are tallied in a table of parts by
    # bins; deeper, such a table would outgrow the node's rows and the rows are grouped by part
    # instead, while the tables (kept from the root) are read in place per category. Every way
    # gives the very answer, on any number of threads.
    rng = np.random.default_rng(21 + categorical)
    n_x, n_y, n_codes, n_bins = 6000, 5000, 70, 60
    bins_x = rng.integers(-2 if not categorical else 0, n_bins, n_x).astype(np.int32)
    bins_y = rng.integers(-2 if not categorical else 0, n_bins, n_y).astype(np.int32)
    codes_x = rng.integers(-1, n_codes, n_x).astype(np.int32)
    codes_y = rng.integers(-1, n_codes + 3, n_y).astype(np.int32)  # codes of y rows only
    values_x, values_y = np.round(rng.normal(size=n_x), 2), np.round(rng.normal(size=n_y), 2)
    columns = [("categorical", codes_x, codes_y, n_codes + 3, 0),
               ("continuous", values_x, values_y, 0, 0, _native.rank_column(values_x, values_y))]
    search = _native.TreeWorkspace(n_x, n_y, columns, (measure, bins_x, bins_y, n_bins, categorical, 0),
                                   (40, True, False, 2))
    chain_x, chain_y = nested_rows(rng, n_x, 3), nested_rows(rng, n_y, 3)
    tables = search.node_tables(chain_x[0], chain_y[0])
    assert tables is not None
    for level, (rows_x, rows_y) in enumerate(zip(chain_x, chain_y)):
        if level > 0:
            search.child_tables(tables, chain_x[level - 1], chain_y[level - 1], rows_x, rows_y)
        serial = search.best_split(rows_x, rows_y, 1, True)
        assert serial[0][0][0] >= 0, level
        for threads in (1, 3):
            assert search.best_split(rows_x, rows_y, threads, True, tables) == serial, (level, threads)
            assert search.best_split(rows_x, rows_y, threads, True) == serial, (level, threads)


def test_node_tables_count_only_columns_worth_counting():
    rng = np.random.default_rng(4)
    n = 3000
    small = rng.integers(0, 4, n).astype(float)
    spread = rng.normal(size=n)  # ranked, but a count per row and bin: not worth counting
    columns = [("continuous", small, small, 0, 0, _native.rank_column(small, small)),
               ("continuous", spread, spread, 0, 0, _native.rank_column(spread, spread))]
    bins = rng.integers(0, 5, n).astype(np.int32)
    search = _native.TreeWorkspace(n, n, columns, ("psi", bins, bins, 5, False, 0), (30, True, False, 2))
    rows = np.arange(n, dtype=np.int64)
    assert search.node_tables(rows, rows) is not None
    only_spread = _native.TreeWorkspace(n, n, columns[1:], ("psi", bins, bins, 5, False, 0),
                                        (30, True, False, 2))
    assert only_spread.node_tables(rows, rows) is None
    # Other scorers and families keep no tables.
    skew = workspace()
    assert skew.node_tables(np.arange(4)) is None
    recursive = _native.TreeWorkspace(n, n, columns, ("psi", bins, bins, 5, False, 0),
                                      (30, True, False, 2, "exploratory", 0))
    assert recursive.node_tables(rows, rows) is None


def drift_search(n=2000, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 8, n).astype(float)
    bins = rng.integers(0, 4, n).astype(np.int32)
    columns = [("continuous", values, values, 0, 0, _native.rank_column(values, values))]
    return _native.TreeWorkspace(n, n, columns, ("jensen_shannon", bins, bins, 4, False, 0),
                                 (20, True, False, 2))


def test_node_tables_belong_to_their_rows_and_tree():
    search, rows = drift_search(), np.arange(2000, dtype=np.int64)
    node_x, node_y = rows[:-1], np.ascontiguousarray(rows[::3])
    tables = search.node_tables(node_x, node_y)
    for other_x in (rows[:-2], rows[1:]):  # fewer rows, or as many other ones
        with pytest.raises(ValueError, match="other rows than the node's"):
            search.best_split(other_x, node_y, 0, False, tables)
    with pytest.raises(ValueError, match="another tree"):
        drift_search(seed=1).best_split(node_x, node_y, 0, False, tables)
    skew = workspace(n_x=2000, columns=[("continuous", np.arange(2000.0), None, 0, 0)],
                     scorer=("skew", np.zeros(2000, np.uint8)))
    with pytest.raises(ValueError, match="only the binned drift search"):
        skew.best_split(rows, None, 0, False, tables)
    with pytest.raises(ValueError, match="below 2000"):
        search.child_tables(tables, node_x, node_y, np.array([5, 2001]), node_y)
    odd = np.ascontiguousarray(rows[1::2])
    with pytest.raises(ValueError, match="'child_y' holds the row 1, which the node does not"):
        search.child_tables(tables, node_x, node_y, rows[:10], odd)
    with pytest.raises(ValueError, match="other rows than the node's"):
        search.child_tables(tables, rows, node_y, rows[:10], np.ascontiguousarray(rows[::6]))
    # Refused children leave the tables as they were.
    assert search.best_split(node_x, node_y, 0, False, tables) == search.best_split(node_x, node_y)


def test_copies_of_node_tables_change_apart():
    search, rows = drift_search(), np.arange(2000, dtype=np.int64)
    tables = search.node_tables(rows, rows)
    copy = tables.copy()
    child = rows[rows % 5 != 0]
    search.child_tables(copy, rows, rows, child, child)
    assert search.best_split(rows, rows, 0, False, tables) == search.best_split(rows, rows)
    assert search.best_split(child, child, 0, False, copy) == search.best_split(child, child)


def test_threaded_searches_from_node_tables_equal_serial_ones():
    rng = np.random.default_rng(8)
    n = 30_000
    columns = [("continuous", v, w, 0, 0, _native.rank_column(v, w))
               for v, w in ((np.round(rng.normal(size=n), 1), np.round(rng.normal(size=n), 1)) for _ in range(5))]
    bins = rng.integers(0, 10, n).astype(np.int32)
    search = _native.TreeWorkspace(n, n, columns, ("psi", bins, bins[::-1].copy(), 10, False, 0),
                                   (600, True, False, 2))
    rows = np.arange(n, dtype=np.int64)
    serial_tables = search.node_tables(rows, rows, 1)
    serial = search.best_split(rows, rows, 1, True, serial_tables)
    for threads in (2, 3, 8):
        tables = search.node_tables(rows, rows, threads)
        assert search.best_split(rows, rows, threads, True, tables) == serial
    # Python threads share one set of tables: each call has them to itself.
    results = [None] * 4

    def run(i):
        results[i] = search.best_split(rows, rows, 2, True, serial_tables)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [serial] * 4


def test_node_tables_of_values_held_by_more_rows_than_16_bits_count():
    # A value held by more than 65,535 rows of a sample is counted in 32 bits; others in 16.
    rng = np.random.default_rng(6)
    n = 140_000
    crowded = rng.integers(0, 2, n).astype(float)
    spread = np.round(rng.normal(size=n), 1)
    columns = [("continuous", v, w, 0, 0, _native.rank_column(v, w))
               for v, w in ((crowded, crowded[::-1].copy()), (spread, spread[::-1].copy()))]
    # Most rows in one bin: cells of more than 65,535 rows.
    bins_x = (rng.random(n) < 0.05).astype(np.int32)
    bins_y = np.where(rng.random(n) < 0.1, -1, (rng.random(n) < 0.2)).astype(np.int32)
    search = _native.TreeWorkspace(n, n, columns, ("psi", bins_x, bins_y, 2, False, 0),
                                   (2000, True, False, 2))
    rows = np.arange(n, dtype=np.int64)
    tables = search.node_tables(rows, rows)
    child = rows[crowded > 0]
    assert len(child) > 65_535
    for rows_x, rows_y in ((rows, rows), (child, rows[::2].copy())):
        if rows_x is child:
            search.child_tables(tables, rows, rows, rows_x, rows_y)
        for other in (False, True):
            assert (search.best_split(rows_x, rows_y, 0, other, tables)
                    == search.best_split(rows_x, rows_y, 0, other))

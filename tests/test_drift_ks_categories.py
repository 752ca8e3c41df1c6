"""The compiled Kolmogorov-Smirnov search of the drift trees over split features of many categories.

A categorical candidate splits one category off the rest of the node. The search reads the node's
values once per column and each candidate's category rows, visiting the rest's values only where
its largest or smallest difference can lie, and it computes only the p-values that can still win.
The trees must be those of the search that sweeps every value for every candidate and computes
every p-value it cannot bound away: each case's nodes (rules, sizes and scores to the bit) are
pinned as that search grew them, and the smaller cases are also grown by the tree's own scoring
(every candidate through SciPy's ks_2samp).
"""
import hashlib

import numpy as np
import pandas as pd
import pytest

from tests.test_frame_tree_kinds import PythonSearchDriftTree, score_bits
from vaxo import _native
from vaxo.algorithms import _split_engine
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.drift_measures import kolmogorov_smirnov


def category_frames(kind, rows, categories, seed):
    """Base and comparison frames: a scored column "amount", a split feature "store" of `categories`
    categories and a split feature "other" of 3. Kinds: "plain" (amounts with few ties), "ties"
    (six whole amounts), "missing" (5 % of amounts and of stores missing), "mixed" (stores that are
    numbers beside texts), "one side" (a third of the comparison's stores absent from the base, and as
    many the other way), "same" (the comparison is the base with a few amounts changed: differences
    tie at every value) and "empty category" (the amounts of one store all missing)."""
    frames = []
    for side in (0, 1):
        rng = np.random.default_rng(seed * 10 + side)
        store = rng.integers(0, categories, rows)
        if kind == "ties":
            amount = rng.integers(0, 6, rows).astype(float)
        else:
            amount = np.round(rng.gamma(2.0, 50.0, rows), 1)
        if side and kind != "same":
            amount[store % 7 == 0] *= 1.2
        labels = np.array([f"s{k}" for k in range(categories)], dtype=object)
        if kind == "mixed":
            labels = np.array([k if k % 3 else f"t{k}" for k in range(categories)], dtype=object)
        if kind == "one side" and side:
            labels = np.array([f"s{k + categories // 3}" for k in range(categories)], dtype=object)
        frame = pd.DataFrame({"amount": amount, "store": labels[store], "other": rng.integers(0, 3, rows)})
        if kind == "missing":
            frame.loc[rng.random(rows) < 0.05, "amount"] = np.nan
            frame.loc[rng.random(rows) < 0.05, "store"] = None
        if kind == "empty category":
            frame.loc[frame["store"] == "s1", "amount"] = np.nan
        frames.append(frame)
    if kind == "same":
        frames[1] = frames[0].copy()
        frames[1].loc[frames[1].index[:: rows // 20], "amount"] += 40.0
    return frames


def grown(tree_class, x, y, min_samples, max_depth, maximize):
    tree = tree_class(x, y, "amount", measure=kolmogorov_smirnov, categorical=["store", "other"],
                      continuous=["amount"], threshold=2.0 if maximize else -1.0, min_samples=min_samples,
                      max_depth=max_depth, maximize=maximize)
    tree.build_decision_tree()
    return tree


def nodes(tree):
    """Each node's rule, base and comparison rows and score (to the bit)."""
    return [f"{node.segment_name}|{int(np.sum(node.x_int_mask))}|{int(np.sum(node.y_int_mask))}|"
            f"{score_bits(node.score)}" for node in tree.nodes]


def fingerprint(tree):
    return hashlib.sha256("\n".join(nodes(tree)).encode()).hexdigest()[:16]


# (kind, rows, categories, min_samples, max_depth, maximize): the fingerprint of the trees that the
# search sweeping every value for every candidate grew (a build of the code before this search, on
# the data of category_frames with the seed `rows + categories`).
PINNED = {
    ("plain", 3000, 5, 50, 4, False): "58614cdcc2047b93",
    ("plain", 3000, 5, 50, 3, True): "76ec676f18123a16",
    ("ties", 3000, 40, 20, 3, False): "eef6db1fa5eac08b",
    ("ties", 3000, 40, 20, 2, True): "d19b09e6eac5ea48",
    ("plain", 2500, 300, 40, 3, False): "a6f757aa869d12cf",
    ("missing", 2500, 300, 40, 3, False): "c6fb75f72a5e42bb",
    ("missing", 2000, 300, 40, 2, True): "ff53d4021a71aa14",
    ("mixed", 3000, 200, 30, 3, False): "3f5607238414167c",
    ("one side", 3000, 100, 30, 3, False): "7da2dcfa57e5f4bb",
    ("one side", 2000, 100, 30, 2, True): "4d68d89b2998aa8d",
    ("same", 3000, 300, 30, 2, False): "bcedea34cfc54a2a",
    ("same", 2000, 300, 30, 2, True): "7999c024ea503c91",
    ("empty category", 3000, 50, 30, 3, False): "aa0ef26893565ff9",
    ("plain", 9000, 10_000, 20, 3, False): "b5f1f06ae36d02d5",
    ("ties", 6000, 3000, 5, 3, False): "3f31febadd73694d",
    ("plain", 3000, 1000, 10, 2, True): "6467d96a2f85d308",
}
# The cases small enough for the tree's own scoring to grow too.
OWN_SCORING = [case for case in PINNED if case[2] <= 300]
# Where the exact method fails (p-values of equal samples just above 1), SciPy says it switches
# methods; the "same" data's node scores meet it.
SCIPY_SWITCHES = pytest.mark.filterwarnings("ignore:SciPy.s exact Kolmogorov-Smirnov p-value fails:RuntimeWarning")


@pytest.mark.parametrize("case", list(PINNED), ids=lambda case: "-".join(map(str, case)))
@SCIPY_SWITCHES
def test_trees_are_those_of_the_search_over_every_value(case):
    kind, rows, categories, min_samples, max_depth, maximize = case
    x, y = category_frames(kind, rows, categories, rows + categories)
    tree = grown(VaxoDriftDecisionTree, x, y, min_samples, max_depth, maximize)
    assert _split_engine.search_of(tree) is not None
    assert fingerprint(tree) == PINNED[case]


@pytest.mark.parametrize("case", OWN_SCORING, ids=lambda case: "-".join(map(str, case)))
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the own search tests texts
@SCIPY_SWITCHES
def test_trees_are_those_of_the_trees_own_scoring(case):
    kind, rows, categories, min_samples, max_depth, maximize = case
    x, y = category_frames(kind, rows, categories, rows + categories)
    depth = min(max_depth, 2)  # the own scoring takes a second per level
    tree = grown(VaxoDriftDecisionTree, x, y, min_samples, depth, maximize)
    own = grown(PythonSearchDriftTree, x, y, min_samples, depth, maximize)
    assert len(tree.nodes) > 1
    assert nodes(tree) == nodes(own)


@pytest.mark.parametrize("maximize", [False, True])
def test_one_thread_grows_the_trees_of_many(maximize, monkeypatch):
    x, y = category_frames("plain", 2500, 400, 7)
    monkeypatch.setattr(_split_engine.SplitSearch, "threads", 1)
    serial = nodes(grown(VaxoDriftDecisionTree, x, y, 10, 2, maximize))
    monkeypatch.setattr(_split_engine.SplitSearch, "threads", 4)
    assert nodes(grown(VaxoDriftDecisionTree, x, y, 10, 2, maximize)) == serial


@pytest.mark.parametrize("n1, n2", [(1, 1), (3, 5), (7, 7), (40, 25), (96, 64), (150, 150), (311, 290), (1200, 1100)])
def test_a_larger_statistics_p_value_bounds_those_below_it(n1, n2):
    # Statistics of the sizes (multiples of 1 / lcm(n1, n2): all of them, or some drawn up to five
    # times the typical distance) and each pair of neighbours: the bound from the larger one never
    # passes the smaller one's p-value, and stays near the larger one's.
    lcm = n1 * n2 // np.gcd(n1, n2)
    reach = int(min(lcm, 5 * lcm * np.sqrt((n1 + n2) / (n1 * n2))))
    drawn = np.random.default_rng(lcm).integers(0, reach + 1, 120)
    steps = range(lcm + 1) if lcm <= 3000 else np.unique(np.concatenate([drawn, drawn + 1]))
    statistics = [int(h) / lcm for h in steps]
    values = [_native.ks_pvalue(d, n1, n2) for d in statistics]
    for k in range(1, len(statistics)):
        bound = _native.ks_pvalue_floor_below(statistics[k], statistics[k - 1], n1, n2)
        (larger, agreement), smaller = values[k], values[k - 1][0]
        assert not bound > smaller, (statistics[k - 1], statistics[k])
        if agreement != 0:  # SciPy's exact method failed there: no bound
            assert np.isnan(bound)
        elif larger > 1e-200:
            assert bound >= min(larger, 0.5 if n1 == n2 else 1.0) * (1 - 1e-5)
    assert np.isnan(_native.ks_pvalue_floor_below(statistics[0], statistics[-1], n1, n2))


def test_a_larger_statistic_bounds_nothing_for_the_asymptotic_method():
    assert np.isnan(_native.ks_pvalue_floor_below(0.05, 0.01, 12_000, 9_000))
    assert not _native.ks_pvalue_floor_below(0.05, 0.01, 9_000, 8_000) > _native.ks_pvalue(0.01, 9_000, 8_000)[0]

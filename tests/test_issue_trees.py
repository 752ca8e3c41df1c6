"""The recursive issue trees of vaxo.decisiontree: configuration, growth, split search,
scores, segments and printing, and each tree against the plain transcription of
tests/reference/trees.py."""
import inspect
import logging
import sys

import numpy as np
import pandas as pd
import pytest

from tests.recursive_tree_support import debug_log, messages, walk  # noqa: F401 - a fixture
from tests.reference import trees as reference
from tests.test_frame_tree_kinds import dtype_values, scenario
from vaxo import decisiontree
from vaxo.conditions import evaluate
from vaxo.decisiontree import (
    BaseDecisionTree,
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VaxoBaseDecisionTree,
)
from vaxo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial

GROUPS = dict(protected="g", privileged=1, unprivileged=0)


def skew_tree(x, y, **kwargs):
    settings = dict(categorical=["g"], continuous=[c for c in x.columns if c != "g"],
                    threshold=0.5, positive_class=1, negative_class=0, **GROUPS)
    settings.update(kwargs)
    return SkewIssueDecisionTree(x=x, y=y, **settings)


# --- configuration ---------------------------------------------------------------------------


def test_configuration_defaults_are_derived_and_handed_on():
    x = pd.DataFrame({"g": [0, 1] * 6000, "a": np.arange(12000) % 997 + 0.5})
    y = np.array([1, 0, 0] * 4000)
    caller = {}
    t = SkewIssueDecisionTree(x=x, y=y, **caller)
    assert caller == {}
    assert list(t.categorical) == ["g"] and list(t.continuous) == ["a"]
    assert (t.cont_cont_measure, t.cat_cat_measure, t.cat_cont_measure, t.binary_cont_measure) == (
        pearsons, cramersv, rankbiserial, pointbiserial)
    assert (t.threshold, t.score_feature, t.protected) == (0.5, None, "g")
    # Neither value given: the smallest member is unprivileged (negative), the next privileged.
    assert (t.unprivileged, t.privileged, t.negative_class, t.positive_class) == (0, 1, 0, 1)
    for key in ("threshold", "score_feature", "protected", "privileged", "unprivileged",
                "positive_class", "negative_class", "cont_cont_measure", "continuous"):
        assert key in t.config
    assert t.score_measure is None


def test_given_column_lists_are_kept_or_completed():
    x = pd.DataFrame({"g": [0, 1, 0, 1], "a": [1.0, 2.0, 3.0, 4.0], "b": [1, 2, 1, 2],
                      "c": ["u", "v", "u", "v"], "d": [0.5, 0.1, 0.2, 0.3]})
    y = np.array([0, 1, 1, 0])
    only = skew_tree(x, y, categorical=[], continuous=["a", "d"])
    assert sorted(only.categorical) == ["b", "c", "g"] and only.config["categorical"] is (
        only.categorical)
    listed = ["a"]
    both = skew_tree(x, y, categorical=["g"], continuous=listed)
    assert both.continuous is listed
    zero = skew_tree(x, y, categorical=[0], continuous=["a"])  # [0] counts as not given
    assert sorted(zero.categorical) == ["b", "c", "d", "g"]


@pytest.mark.parametrize(
    "given, expected",
    [
        (dict(privileged=0, unprivileged=1), (0, 1)),  # 0 is a value, not an absence
        (dict(privileged=0), (0, 1)),
        (dict(unprivileged=0), (1, 0)),
        (dict(privileged=7), (7, 0)),  # a value the column lacks
        (dict(privileged=[0, 2]), ([0, 2], 1)),
    ],
)
def test_group_values_are_completed_from_the_protected_column(given, expected):
    x = pd.DataFrame({"g": [2, 1, 0, 1, 2, 0], "a": np.arange(6.0)})
    t = SkewIssueDecisionTree(x=x, y=np.array([1, 0] * 3), protected="g",
                              categorical=["g"], continuous=["a"], **given)
    assert (t.privileged, t.unprivileged) == expected
    assert (t.config["privileged"], t.config["unprivileged"]) == expected


def test_positive_class_zero_is_kept():
    x = pd.DataFrame({"g": [0, 1, 0, 1], "a": np.arange(4.0)})
    t = skew_tree(x, np.array([0, 1, 1, 1]), positive_class=0, negative_class=None)
    assert (t.positive_class, t.negative_class) == (0, 1)
    assert t.score == abs(0 / 2 - 1 / 2)


def test_a_protected_column_of_one_value_cannot_give_both_groups():
    x = pd.DataFrame({"g": [1, 1, 1], "a": [1.0, 2.0, 3.0]})
    with pytest.raises(ValueError, match="at least two distinct values"):
        SkewIssueDecisionTree(x=x, y=np.array([0, 1, 0]), protected="g", categorical=["g"],
                              continuous=["a"])


def test_abstract_trees_make_no_objects():
    x = pd.DataFrame({"g": [0, 1], "a": [1.0, 2.0]})
    for cls in (BaseDecisionTree, VaxoBaseDecisionTree):
        with pytest.raises(TypeError):
            cls(x=x, y=np.array([0, 1]))


def test_a_skew_tree_with_a_score_feature_logs_no_measure(debug_log):
    x = pd.DataFrame({"g": [0, 1, 0, 1], "a": np.arange(4.0)})
    t = skew_tree(x, np.array([0, 1, 1, 1]), score_feature="a", build=False)
    assert t.score_measure is None and t.score_feature_idx == 1
    assert "Scoring for feature a with index 1 using measure None" in messages(debug_log)


def test_a_proxy_tree_needs_a_score_feature():
    x = pd.DataFrame({"g": [0, 1, 0, 1], "a": np.arange(4.0)})
    with pytest.raises(AttributeError):
        ProxyIssueDecisionTree(x=x, y=x["g"], categorical=["g"], continuous=["a"])


# --- construction and growth -------------------------------------------------------------------


def table(n=40, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "g": rng.integers(0, 2, n),
        "age": np.round(rng.uniform(18, 60, n), 1),
        "gender": rng.choice(["Male", "Female"], n).astype(object),
    })
    y = (rng.random(n) < 0.2 + 0.6 * ((x["g"] == 1) & (x["age"] > 30))).astype(int).to_numpy()
    return x, y


def test_root_fields_and_lazy_frames():
    x, y = table()
    t = skew_tree(x, y, build=False, categorical=["g", "gender"], continuous=["age"])
    assert t.mask.tolist() == [True] * 40 and t.number_of_samples == 40
    assert (t.depth, t.segment_name, t.children, t.split_column, t.split_items) == (
        0, "", [], None, [])
    assert "_x_mask" not in vars(t)
    assert t.x_mask.equals(x) and t.y_mask.tolist() == y.tolist()
    assert t.number_of_features == 3


def test_children_names_masks_and_depths():
    x, y = table(200, 1)
    t = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"], min_samples=10,
                  threshold=0.9)
    names = [n.segment_name for n in walk(t)]
    assert any(name.startswith("`age` <= ") for name in names)
    assert any('`gender` == "Male"' in name for name in names)
    for node in walk(t):
        for child in node.children:
            assert child.depth == node.depth + 1 and type(child) is SkewIssueDecisionTree
            assert not (child.mask & ~node.mask).any()
            assert child.segment_name.startswith(node.segment_name)
            assert child.config == node.config


@pytest.mark.parametrize(
    "values, symbol, expected",
    [
        ([30.5], "<=", ["`age` <= 30.5", "`age` > 30.5"]),
        (["Male", "Female"], "==", ['`gender` == "Male"', '`gender` == "Female"']),
        ([0, 1], "==", ["`gender` == 0", "`gender` == 1"]),
        # Numbers are written bare whatever their text, so the names select their rows.
        ([-1, 1.5], "==", ["`gender` == -1", "`gender` == 1.5"]),
        (['say "hi"', "1"], "==", ['`gender` == "say \\"hi\\""', '`gender` == "1"']),
    ],
)
def test_split_names(values, symbol, expected):
    x = pd.DataFrame({"g": [0, 1] * 4, "age": [20.0, 40.0] * 4,
                      "gender": (values * 8)[:8]})
    t = skew_tree(x, np.array([1, 0] * 4), build=False, categorical=["g", "gender"],
                  continuous=["age"], min_samples=1)
    t.split_column = 1 if symbol == "<=" else 2
    label = x.columns[t.split_column]
    branches = [("<=", values[0], False), (">", values[0], False)] if symbol == "<=" else [
        ("==", v, True) for v in values]
    children = [t.create_split_node(s, v, SkewIssueDecisionTree, label, q) for s, v, q in branches]
    assert [child.segment_name for child in children] == expected
    for child in children:
        np.testing.assert_array_equal(evaluate(x, child.segment_name), child.mask)


def test_names_decode_with_encoders_and_join_the_path():
    class Encoder:
        def inverse_transform(self, codes):
            return [["Female", "Male"][c] for c in codes]

    x = pd.DataFrame({"g": [0, 1] * 4, "age": [20.0, 40.0] * 4, "sex": [0, 1, 1, 0] * 2})
    t = skew_tree(x, np.array([1, 0] * 4), build=False, categorical=["g", "sex"],
                  continuous=["age"], min_samples=1, encoders={"sex": Encoder()})
    t.split_column = 1
    older = t.create_split_node(">", 30.5, SkewIssueDecisionTree, "age")
    older.split_column = 2
    child = older.create_split_node("==", 1, SkewIssueDecisionTree, "sex", True)
    assert child.segment_name == '`age` > 30.5 and `sex` == "Male"'
    assert child.mask.tolist() == [False, True, False, False] * 2


def test_missing_values_fall_in_no_child():
    x = pd.DataFrame({"g": [0, 1] * 6, "a": [1.0, np.nan, 2.0, 3.0, np.nan, 4.0] * 2,
                      "k": ["p", None, "q", "p", "q", None] * 2})
    t = skew_tree(x, np.array([1, 1, 0, 1, 0, 1] * 2), categorical=["g", "k"], continuous=["a"],
                  min_samples=1, threshold=2.0)
    for node in walk(t)[1:]:
        assert not node.mask[[1, 4, 7, 10]].any() or not node.mask[[5, 11]].any()
    assert all(set(n.split_items) <= {"p", "q"} or len(n.split_items) < 2 for n in walk(t))


@pytest.mark.parametrize("alone", [1, 0])
def test_a_skew_segment_needs_rows_of_both_groups(alone):
    # Rows of kind "a" belong to one group only, 80 % positive: their score is 0.8 (the lone
    # group's share against 0.0), yet there is no second group to be skewed against.
    kinds = ["a"] * 20 + ["b"] * 20
    groups = [alone] * 20 + [0, 1] * 10
    outcomes = [1] * 16 + [0] * 4 + [1, 1, 0, 0] * 5
    x = pd.DataFrame({"g": groups, "k": kinds})
    t = skew_tree(x, np.array(outcomes), categorical=["g", "k"], continuous=[], min_samples=5)
    lone = next(node for node in walk(t) if node.segment_name == '`k` == "a"')
    assert lone.score == pytest.approx(0.8) and lone.isleaf()
    assert not lone.is_valid_segment() and t.get_segments() == {}


def test_stop_rules_and_leaves():
    x, y = table(60, 2)
    one = skew_tree(x[:1], y[:1], categorical=["g", "gender"], continuous=["age"])
    assert one.children == [] and one.split_column is None  # a leaf: no search
    shallow = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"], min_samples=5,
                        max_depth=1, threshold=0.99)
    assert shallow.children and all(c.children == [] for c in shallow.children)
    assert any(c.split_column is not None for c in shallow.children)  # searched, not split
    for depth_limit in (0, -1):
        unlimited = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"],
                              min_samples=5, max_depth=depth_limit, threshold=0.99)
        assert max(n.depth for n in walk(unlimited)) > 1


def test_a_split_score_of_zero_makes_no_children():
    x = pd.DataFrame({"g": [0, 1] * 5, "a": np.arange(10.0)})
    t = skew_tree(x, np.zeros(10, dtype=int), min_samples=1, threshold=2.0)
    assert t.children == [] and t.split_column == 1 and len(t.split_items) == 1


@pytest.mark.parametrize("min_samples, max_depth", [(1, -1), (0, 0), (-3, -1)])
def test_growth_ends_on_a_node_of_a_missing_value_and_a_repeated_one(min_samples, max_depth):
    x = pd.DataFrame({"g": [1, 0, 1], "k": [np.nan, "a", "a"], "c": [np.nan, 2.0, 2.0]})
    t = skew_tree(x, np.array([1, 0, 1]), categorical=["g", "k"], continuous=["c"],
                  min_samples=min_samples, max_depth=max_depth, threshold=2.0)
    assert len(walk(t)) <= 3


def test_deep_trees_grow_without_recursion():
    # Every split peels the fewest rows it can: the tree is over 150 levels deep, which
    # nested constructor calls could not reach under this recursion limit.
    n = 300
    x = pd.DataFrame({"g": np.arange(n) % 2, "c": np.arange(n, dtype=float)})
    y = (x["g"] == 1).astype(int).to_numpy()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(len(inspect.stack()) + 60)
    try:
        t = skew_tree(x, y, min_samples=1, threshold=2.0)
    finally:
        sys.setrecursionlimit(limit)
    assert max(node.depth for node in walk(t)) > 150


def test_nodes_are_scored_in_the_constructors_order():
    order = []

    class Recording(SkewIssueDecisionTree):
        def calculate_score(self):
            order.append(self.segment_name)
            return super().calculate_score()

    x, y = table(120, 3)
    t = Recording(x=x, y=y, categorical=["g", "gender"], continuous=["age"], min_samples=10,
                  threshold=0.99, positive_class=1, negative_class=0, **GROUPS)
    assert order == [n.segment_name for n in walk(t)] and len(order) > 3


def test_rebuilding_replaces_the_children():
    x, y = table(80, 4)
    t = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"], min_samples=10,
                  threshold=0.99)
    before = [n.segment_name for n in walk(t)]
    first = t.children[0]
    t.build_decision_tree()
    assert [n.segment_name for n in walk(t)] == before and t.children[0] is not first


# --- split search ----------------------------------------------------------------------------


def test_no_split_when_every_column_is_constant(debug_log):
    x = pd.DataFrame({"g": [0, 1] * 3, "a": [1.0] * 6, "k": ["u"] * 6, "z": [1, 2] * 3})
    t = skew_tree(x, np.array([1, 0] * 3), categorical=["g", "k"], continuous=["a"],
                  min_samples=1, threshold=2.0)
    assert t.find_best_split() == (-np.inf, None, [])
    assert messages(debug_log).count("No split") == 4  # two nodes' searches, two columns each


def test_categorical_items_come_in_order_of_first_appearance():
    x = pd.DataFrame({"g": [0, 1] * 6, "k": ["b", "b", "a", "a", "c", "c"] * 2})
    y = np.array([1, 1, 0, 0, 1, 0] * 2)
    t = skew_tree(x, y, categorical=["g", "k"], continuous=[], min_samples=1, threshold=2.0,
                  build=False)
    score, column, items = t.find_best_split()
    assert (column, items) == (1, ["b", "a", "c"]) and score == 1.0


def test_equal_scores_keep_the_first_column_and_the_lower_threshold():
    x = pd.DataFrame({"g": [0, 1] * 4, "a": [1.0, 1.0, 2.0, 2.0] * 2,
                      "b": [1.0, 1.0, 2.0, 2.0] * 2})
    t = skew_tree(x, np.array([0, 1] * 4), min_samples=1, threshold=2.0, build=False)
    assert t.find_best_split()[1:] == (1, [1.0])


def test_all_zero_scores_keep_the_first_candidate():
    x = pd.DataFrame({"g": [0, 1] * 5, "a": np.arange(10.0), "b": np.arange(10.0)})
    t = skew_tree(x, np.zeros(10, dtype=int), min_samples=1, threshold=2.0, build=False)
    score, column, items = t.find_best_split()
    assert (score, column) == (0.0, 1) and items[0] == np.quantile(np.arange(10.0), 0.1)


@pytest.mark.parametrize("n, min_samples, expected", [
    (9, 5, "median"),  # fewer than twice min_samples rows: no ladder
    (1000, 0, 99),  # the step's floor of 0.01
    (4000, 1000, 3),
])
def test_continuous_candidates(n, min_samples, expected, debug_log):
    x = pd.DataFrame({"g": np.arange(n) % 2, "a": np.arange(n, dtype=float)})
    t = skew_tree(x, (np.arange(n) % 3 == 0).astype(int), min_samples=min_samples,
                  threshold=2.0, build=False)
    t._find_best_split_by_candidates()
    tried = [m for m in messages(debug_log) if m.startswith("a split values =  ")]
    values = eval(tried[0].split("=  ")[1])
    assert values == [4.0] if expected == "median" else len(values) == expected


def test_protected_score_feature_and_unlisted_columns_are_never_split(debug_log):
    x = pd.DataFrame({"g": [0, 1] * 4, "f": [1.0, 2.0, 3.0, 4.0] * 2,
                      "z": [5.0, 6.0, 7.0, 8.0] * 2})
    y = x["g"].to_numpy()
    t = ProxyIssueDecisionTree(x=x, y=y, categorical=["g", "f"], continuous=["f"],
                               protected="g", score_feature="f", min_samples=1, build=False)
    assert t.find_best_split() == (-np.inf, None, [])
    assert not any("colummn" in m for m in messages(debug_log))


# --- scores ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "priv, unpriv, expected",
    [((5, 4), (4, 1), 0.55), ((10, 7), (0, 0), 0.7), ((0, 0), (0, 0), 0.0)],
)
def test_skew_values(priv, unpriv, expected):
    groups = [1] * priv[0] + [0] * unpriv[0] + [2, 2]
    outcomes = [1] * priv[1] + [0] * (priv[0] - priv[1]) + [1] * unpriv[1] + [0] * (
        unpriv[0] - unpriv[1]) + [1, 1]
    x = pd.DataFrame({"g": groups, "a": np.arange(len(groups), dtype=float)})
    t = skew_tree(x, np.array(outcomes), build=False)
    assert t.score == pytest.approx(expected, abs=1e-15)
    assert t.score_segment(1, t.mask) == t.score_segment(0, t.mask)


def test_skew_split_scores():
    x = pd.DataFrame({"g": [1, 1, 1, 0, 1, 1, 1, 0, 0], "k": list("AAAAABBBB"),
                      "a": np.arange(9.0)})
    y = np.array([1, 0, 1, 1, 1, 1, 0, 0, 0])
    t = skew_tree(x, y, categorical=["g", "k"], continuous=["a"], build=False)
    assert t.score_split_categorical(1) == max(abs(1.0 - 0.75), abs(0.0 - 0.5))
    assert t.score_split_continuous(0.0, 2) == 1.0  # one positive privileged row
    assert t.score_split_continuous(8.0, 2) is None  # the ">" side would be empty


def test_proxy_measures_and_operand_order():
    calls = []

    def recording(name):
        def measure(a, b):
            calls.append((name, a.dtype.kind, b.dtype.kind))
            return Measure(name, -0.7)
        measure.__name__ = name
        return measure

    x = pd.DataFrame({"g": ["a", "b", "c"] * 4, "f": np.arange(12.0), "k": ["u", "v"] * 6})
    kinds = dict(categorical=["g", "k"], continuous=["f"], protected="g",
                 cont_cont_measure=recording("cc"), cat_cat_measure=recording("kk"),
                 cat_cont_measure=recording("kc"), binary_cont_measure=recording("bc"))
    three = ProxyIssueDecisionTree(x=x, y=x["g"].to_numpy(), score_feature="f", build=False,
                                   **kinds)
    assert three.score_measure.__name__ == "kc" and three.score == 0.7
    assert calls[-1] == ("kc", "O", "f")  # the protected values first
    two = ProxyIssueDecisionTree(x=x, y=x["k"].to_numpy(), score_feature="f", build=False,
                                 **dict(kinds, protected="k"))
    assert two.score_measure.__name__ == "bc"
    categorical = ProxyIssueDecisionTree(x=x, y=x["g"].to_numpy(), score_feature="k",
                                         build=False, **kinds)
    assert categorical.score_measure.__name__ == "kk" and calls[-1][1:] == ("O", "O")
    neither = ProxyIssueDecisionTree(x=x.assign(z=np.arange(12.0)), y=x["g"].to_numpy(),
                                     score_feature="z", build=False, **kinds)
    assert neither.score_measure.__name__ == "cc"


def test_proxy_part_rules():
    rng = np.random.default_rng(5)
    x = pd.DataFrame({"g": rng.integers(0, 2, 30), "f": rng.normal(size=30),
                      "k": ["a"] * 10 + ["b"] * 11 + ["c"] * 9})
    t = ProxyIssueDecisionTree(x=x, y=x["g"].to_numpy(), categorical=["g", "k"],
                               continuous=["f"], protected="g", score_feature="f",
                               min_samples=10, build=False)
    b_rows = x["k"].to_numpy() == "b"
    expected = abs(pointbiserial(x["g"][b_rows].to_numpy(), x["f"][b_rows].to_numpy()).value)
    assert t.score_split_categorical(2) == expected  # only "b" has more than 10 rows
    order = np.sort(x["f"].to_numpy())
    assert t.score_split_continuous(order[0], 1) == 0.0  # one row on a side
    assert t.score_split_continuous(order[-1], 1) is None  # an empty side


def test_a_node_of_one_row_scores_nan_and_is_no_segment():
    x = pd.DataFrame({"g": [0, 1, 0, 1], "f": [1.0, 2.0, 3.0, 4.0]})
    t = ProxyIssueDecisionTree(x=x, y=x["g"].to_numpy(), categorical=["g"], continuous=["f"],
                               protected="g", score_feature="f", min_samples=1,
                               mask=[True, False, False, False], build=False)
    assert np.isnan(t.score) and not t.is_valid_segment() and not t.isleaf()


@pytest.mark.parametrize(
    "score_kind, target_continuous, n_targets, expected",
    [("continuous", True, 2, "cont_cont_measure"), ("categorical", False, 2, "cat_cat_measure"),
     ("categorical", True, 2, "cat_cont_measure"), ("continuous", False, 2, "binary_cont_measure"),
     ("continuous", False, 3, "cat_cont_measure"), ("continuous", False, 1, "cat_cont_measure")],
)
def test_correlation_measure_choice(score_kind, target_continuous, n_targets, expected):
    x = pd.DataFrame({"g": [0, 1] * 6, "f": np.arange(12.0) % 5})
    lists = dict(categorical=["g", "f"], continuous=[]) if score_kind == "categorical" else dict(
        categorical=["g"], continuous=["f"])
    y = np.arange(12) % n_targets
    t = CorrelationIssueDecisionTree(x=x, y=y, score_feature="f", build=False,
                                     target_continuous=target_continuous, positive_class=1,
                                     negative_class=0, **lists, **GROUPS)
    assert t.score_measure is getattr(t, expected)


def test_correlation_scores():
    rng = np.random.default_rng(6)
    n = 60
    x = pd.DataFrame({"g": rng.integers(0, 3, n), "f": rng.normal(size=n),
                      "k": rng.choice(["a", "b"], n)})
    y = rng.normal(size=n) + x["f"] * (x["g"] == 1)
    kinds = dict(categorical=["g", "k"], continuous=["f"], protected="g", score_feature="f",
                 target_continuous=True)
    t = CorrelationIssueDecisionTree(x=x, y=y.to_numpy(), privileged=1, unprivileged=0,
                                     min_samples=5, **kinds)
    swapped = CorrelationIssueDecisionTree(x=x, y=y.to_numpy(), privileged=0, unprivileged=1,
                                           min_samples=5, **kinds)
    assert t.score == swapped.score
    priv, unpriv = (x["g"] == 1).to_numpy(), (x["g"] == 0).to_numpy()
    assert t.score == abs(pearsons(y[priv], x["f"][priv]).value
                          - pearsons(y[unpriv], x["f"][unpriv]).value)
    assert t.score_segment(1, t.mask) == t.score
    # The children choose their measure for the same kind of target.
    assert all(child.target_continuous for child in t.children)
    assert t.corr_diff_abs(priv, priv) == 0.0


def test_issue_segments_by_feature():
    x, y = table(200, 7)
    t = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"], min_samples=10,
                  threshold=0.3)
    segments = t.get_segments()
    found = t.get_issue_segments_by_feature()
    assert found == ({name: list(segments) for name in x.columns} if segments else {})
    assert skew_tree(x, y, categorical=["g", "gender"], continuous=["age"],
                     threshold=2.0).get_issue_segments_by_feature() == {}


# --- segments and printing -------------------------------------------------------------------


def test_segment_walks():
    x, y = table(300, 8)
    t = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"], min_samples=20,
                  threshold=0.75)
    nodes = walk(t)
    assert t.children and not t.is_valid_segment()
    valid, all_leaves = {}, {}
    for node in nodes:
        key = node.segment_name or "all"
        if node.children == []:
            all_leaves[key] = node.mask
    stack = [t]
    while stack:
        node = stack.pop()
        if node.is_valid_segment():
            valid[node.segment_name or "all"] = node.mask
        else:
            stack.extend(reversed(node.children))
    assert list(t.get_segments()) == list(valid)
    assert all(t.get_segments()[k] is valid[k] for k in valid)
    assert list(t.get_all_segments()) == list(all_leaves) and "all" not in all_leaves
    assert all(len(m) == len(x) for m in t.get_all_segments().values())
    valid_root = skew_tree(x, y, categorical=["g", "gender"], continuous=["age"],
                           threshold=-1.0)
    assert list(valid_root.get_segments()) == ["all"] and valid_root.children == []


def test_tree_traversal(capsys):
    x = pd.DataFrame({"g": [1, 0, 1, 0, 1, 0], "k": ["u", "u", "u", "v", "v", "v"]})
    y = np.array([1, 0, 1, 1, 0, 1])
    t = skew_tree(x, y, categorical=["g", "k"], continuous=[], min_samples=4, threshold=0.9)
    t.tree_traversal()
    assert capsys.readouterr().out.splitlines() == [
        " Node with split at feature k (['u', 'v']) and 6 samples",
        '\t Leaf `k` == "u" with score = 1.0 and 3 samples - decision set Counter({1: 2, 0: 1})',
        '\t Leaf `k` == "v" with score = 1.0 and 3 samples - decision set Counter({1: 2, 0: 1})',
    ]
    leaf = skew_tree(x, y, categorical=["g", "k"], continuous=[], min_samples=1,
                     mask=[False] * 6, build=False)
    leaf.min_samples = 1
    leaf.tree_traversal(1)
    assert capsys.readouterr().out == "\t Leaf  with score = 0.0 and 0 samples - decision set Counter()\n"


# --- each tree against its transcription -------------------------------------------------------

# The frame trees' scenarios: a protected column g of three values, split columns of every kind.
SCENARIOS = ("continuous", "categorical", "mixed", "missing", "constant", "tiny")


def assert_same(tree_root, ref_root):
    nodes, expected = walk(tree_root), walk(ref_root)
    assert [n.segment_name for n in nodes] == [n.name for n in expected]
    for node, ref in zip(nodes, expected):
        assert np.array_equal(node.mask, ref.mask)
        assert repr(node.score) == repr(ref.score), node.segment_name
        assert node.split_column == ref.split_column
        assert [repr(v) for v in node.split_items] == [repr(v) for v in ref.split_items]


def engine_used(tree_class, **settings):
    """Whether the tree's split search runs on the engine."""
    t = tree_class(build=False, **settings)
    from vaxo.algorithms import _recursive_growth
    growth = _recursive_growth.Growth()
    t._search_growth = growth
    return t._engine_search() is not None


PROXY_CASES = [  # score feature, protected column, its values
    ("w", "g3", pointbiserial), ("w", "g3", rankbiserial), ("k", "g3", cramersv),
    ("w", "z", pearsons), ("u", "g2", pointbiserial),
]


def with_column(cases):
    """(scenario, case) pairs whose scenario holds the case's score feature."""
    return [pytest.param(name, case, id=f"{name}-{case[0]}-{case[2].__name__}")
            for name in SCENARIOS for case in cases
            if case[0] != "k" or name in ("categorical", "mixed", "missing", "tiny")]


@pytest.mark.parametrize("name, case", with_column(PROXY_CASES))
def test_proxy_tree_equals_reference(name, case):
    score_feature, protected, measure = case
    x, categorical, continuous, rng = scenario(name, 1)
    if protected == "g3":
        y = x["g"].to_numpy()
        x = x.assign(p=y)
    elif protected == "g2":
        y = (x["g"] > 0).astype(int).to_numpy()
        x = x.assign(p=y)
    else:
        y = x["w"].to_numpy() * 0.5 + rng.normal(size=len(x))
        x = x.assign(p=y)
    settings = dict(x=x, y=y, categorical=categorical + ["p"], continuous=continuous,
                    protected="p", score_feature=score_feature, threshold=0.35,
                    min_samples=3 if name == "tiny" else 20,
                    cont_cont_measure=measure, cat_cont_measure=measure,
                    binary_cont_measure=measure, cat_cat_measure=measure)
    if measure is pearsons:
        settings["categorical"] = categorical
    assert engine_used(ProxyIssueDecisionTree, **settings)
    t = ProxyIssueDecisionTree(**settings)
    ref = reference.ProxyIssueReference(
        x, y, t.score_measure, categorical=settings["categorical"], continuous=continuous,
        protected="p", threshold=0.35, min_samples=settings["min_samples"],
        score_feature=score_feature)
    assert_same(t, ref.grow())


CORRELATION_CASES = [("w", True, pearsons), ("w", False, pointbiserial),
                     ("k", False, cramersv), ("k", True, rankbiserial)]


@pytest.mark.parametrize("name, case", with_column(CORRELATION_CASES))
def test_correlation_tree_equals_reference(name, case):
    score_feature, target_continuous, measure = case
    x, categorical, continuous, rng = scenario(name, 2)
    if target_continuous:
        y = x["w"].to_numpy() * (x["g"].to_numpy() == 1) + rng.normal(size=len(x))
    else:
        y = (rng.random(len(x)) < 0.3 + 0.3 * (x["g"].to_numpy() == 1)).astype(int)
    settings = dict(x=x, y=y, categorical=categorical, continuous=continuous, protected="g",
                    privileged=1, unprivileged=[0, 2], score_feature=score_feature,
                    threshold=0.45, min_samples=3 if name == "tiny" else 20,
                    target_continuous=target_continuous)
    t = CorrelationIssueDecisionTree(**settings)
    assert t.score_measure is measure
    assert engine_used(CorrelationIssueDecisionTree, **settings)
    ref = reference.CorrelationIssueReference(
        x, y, measure, 1, [0, 2], categorical=categorical, continuous=continuous, protected="g",
        threshold=0.45, min_samples=settings["min_samples"], score_feature=score_feature)
    assert_same(t, ref.grow())


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("seed", [0, 1])
def test_skew_tree_equals_reference(name, seed):
    x, categorical, continuous, rng = scenario(name, seed)
    y = (rng.random(len(x)) < 0.3 + 0.4 * (x["g"].to_numpy() == 1)).astype(int)
    settings = dict(categorical=categorical, continuous=continuous, protected="g",
                    privileged=[1], unprivileged=[0], positive_class=1, negative_class=0,
                    threshold=0.5, min_samples=2 if name == "tiny" else 15)
    assert engine_used(SkewIssueDecisionTree, x=x, y=y, **settings)
    t = SkewIssueDecisionTree(x=x, y=y, **settings)
    ref = reference.SkewIssueReference(x, y, [1], [0], 1, categorical=categorical,
                                       continuous=continuous, protected="g", threshold=0.5,
                                       min_samples=settings["min_samples"])
    assert_same(t, ref.grow())


@pytest.mark.parametrize("dtype", ["float32", "float16", "bool", "int64", "uint64"])
@pytest.mark.parametrize("min_samples", [2, 15, 60])
def test_skew_trees_over_columns_of_every_numeric_dtype_take_the_compiled_search(dtype, min_samples):
    # Their thresholds come in their dtype's own arithmetic (integers beyond 2**52 exactly).
    x, categorical, continuous, rng = scenario("continuous", 4)
    x = x.assign(u=dtype_values(dtype, rng, len(x)), w=dtype_values(dtype, rng, len(x), spike=True))
    y = (rng.random(len(x)) < 0.3 + 0.4 * (x["g"].to_numpy() == 1)).astype(int)
    settings = dict(categorical=categorical, continuous=continuous, protected="g", privileged=[1],
                    unprivileged=[0], positive_class=1, negative_class=0, threshold=0.5,
                    min_samples=min_samples)
    assert engine_used(SkewIssueDecisionTree, x=x, y=y, **settings)
    ref = reference.SkewIssueReference(x, y, [1], [0], 1, categorical=categorical,
                                       continuous=continuous, protected="g", threshold=0.5,
                                       min_samples=min_samples)
    assert_same(SkewIssueDecisionTree(x=x, y=y, **settings), ref.grow())


# --- the search by candidates --------------------------------------------------------------------


def medium():
    x, categorical, continuous, rng = scenario("mixed", 9)
    y = (rng.random(len(x)) < 0.3 + 0.4 * (x["g"].to_numpy() == 1)).astype(int)
    return dict(x=x, y=y, categorical=categorical, continuous=continuous, protected="g",
                privileged=1, unprivileged=0, positive_class=1, threshold=0.5, min_samples=15)


def test_a_subclass_scoring_its_own_way_takes_the_search_by_candidates():
    class Halved(SkewIssueDecisionTree):
        def score_split_categorical(self, split_col_idx):
            return super().score_split_categorical(split_col_idx) / 2

    settings = medium()
    assert not engine_used(Halved, **settings)
    assert engine_used(SkewIssueDecisionTree, **settings)


def test_debug_logging_takes_the_search_that_logs(debug_log):
    settings = medium()
    logged = SkewIssueDecisionTree(**settings)
    assert any(m.startswith("Testing split on") for m in messages(debug_log))
    debug_log.set_level(logging.INFO)
    quiet = SkewIssueDecisionTree(**settings)
    assert [n.segment_name for n in walk(logged)] == [n.segment_name for n in walk(quiet)]


@pytest.mark.parametrize("change", ["measure", "object column", "fractional size"])
def test_settings_the_engine_does_not_reproduce(change):
    x, categorical, continuous, rng = scenario("mixed", 3)
    y = x["g"].to_numpy()
    settings = dict(x=x, y=y, categorical=categorical, continuous=continuous, protected="g",
                    score_feature="w", threshold=0.4, min_samples=20)
    if change == "measure":
        def spearman(a, b):
            return Measure("spearman", pd.Series(a).corr(pd.Series(b), method="spearman"))
        settings["cat_cont_measure"] = spearman
    elif change == "object column":
        settings["x"] = x.assign(v=x["v"].astype(object))
    else:
        settings["min_samples"] = np.float32(20.5)  # divides in single precision
    assert not engine_used(ProxyIssueDecisionTree, **settings)
    t = ProxyIssueDecisionTree(**settings)
    ref = reference.ProxyIssueReference(
        settings["x"], y, t.score_measure, categorical=categorical, continuous=continuous,
        protected="g", threshold=0.4, min_samples=settings["min_samples"], score_feature="w")
    assert_same(t, ref.grow())


# The scans' default minimum segment size is 2 % of the rows, a float, whole or not.
@pytest.mark.parametrize("min_samples", [20.0, 20.5, 0.02 * 1001, 19.999999999999996])
@pytest.mark.parametrize("kind", ["proxy", "correlation", "skew"])
def test_a_float_minimum_size_takes_the_compiled_search(kind, min_samples):
    x, categorical, continuous, rng = scenario("mixed", 5)
    common = dict(categorical=categorical, continuous=continuous, threshold=0.3,
                  min_samples=min_samples)
    if kind == "proxy":
        y = x["g"].to_numpy()
        settings = dict(x=x, y=y, protected="g", score_feature="w", **common)
        t = ProxyIssueDecisionTree(**settings)
        ref = reference.ProxyIssueReference(x, y, t.score_measure, protected="g",
                                            score_feature="w", **common)
    elif kind == "correlation":
        y = (rng.random(len(x)) < 0.3 + 0.3 * (x["g"].to_numpy() == 1)).astype(int)
        settings = dict(x=x, y=y, protected="g", privileged=1, unprivileged=[0, 2],
                        score_feature="w", **common)
        t = CorrelationIssueDecisionTree(**settings)
        ref = reference.CorrelationIssueReference(x, y, t.score_measure, 1, [0, 2],
                                                  protected="g", score_feature="w", **common)
    else:
        y = (rng.random(len(x)) < 0.3 + 0.4 * (x["g"].to_numpy() == 1)).astype(int)
        settings = dict(x=x, y=y, protected="g", privileged=[1], unprivileged=[0],
                        positive_class=1, negative_class=0, **common)
        t = SkewIssueDecisionTree(**settings)
        ref = reference.SkewIssueReference(x, y, [1], [0], 1, protected="g", **common)
    assert engine_used(type(t), **settings)
    assert_same(t, ref.grow())


def test_pearson_splits_are_decided_by_the_library_measure():
    x, categorical, continuous, rng = scenario("continuous", 4)
    y = x["w"].to_numpy() + rng.normal(size=len(x))
    t = ProxyIssueDecisionTree(x=x.assign(p=y, z=x["w"]), y=y, categorical=categorical,
                               continuous=continuous, protected="p", score_feature="z",
                               min_samples=20, build=False)
    assert t.score_measure is pearsons
    from vaxo.algorithms import _recursive_growth
    t._search_growth = _recursive_growth.Growth()
    search = t._engine_search()
    _, score, exact, band = search.best_split(t._rows)
    assert not exact and band
    assert decisiontree.ProxyIssueDecisionTree.find_best_split(t) == (
        t._find_best_split_by_candidates())

"""The exploratory tree of vaxo.eda_decisiontree: nodes and growth, segment names,
configuration, split search, scores, the demographic summary, and whole trees against the
plain transcription of tests/reference/trees.py."""
import ast
import logging

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from tests.recursive_tree_support import debug_log, messages, walk  # noqa: F401 - a fixture
from tests.reference import trees as reference
from vaxo import _native
from vaxo.algorithms import _recursive_growth
from vaxo.eda_decisiontree import BaseEDADecisionTree, VaxoBaseEDADecisionTree, VaxoEDADecisionTree
from vaxo.pipelines.eda_pipeline import hellinger_distance


def people(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["Male", "Female"], n).astype(object),
                      "age": np.round(rng.uniform(18, 70, n), 1),
                      "k": rng.integers(0, 4, n)})
    y = pd.Series(rng.normal(size=n) + 1.5 * ((x["sex"] == "Male") & (x["age"] > 40)))
    return x, y


def eda(x, y, **kwargs):
    kwargs.setdefault("categorical", ["sex", "k"])
    kwargs.setdefault("continuous", ["age"])
    return VaxoEDADecisionTree(x, y, **kwargs)


# --- nodes and growth ------------------------------------------------------------------------


def test_a_root_over_every_row():
    x, y = people(10)
    t = eda(x, y, build=False)
    assert t.mask.tolist() == [True] * 10 and t.number_of_samples == 10
    assert (t.depth, t.segment_name, t.children) == (0, "", [])
    assert (t.score, t.significance) == (0.0, 1.0)  # the whole target against itself
    t.threshold = 1.5
    assert list(t.get_segments()) == ["all"]


def test_an_unbuilt_node_is_scored_and_logs_nothing(debug_log):
    x, y = people(30)
    t = eda(x, y, build=False, mask=x["sex"] == "Male")
    assert t.children == [] and t.number_of_samples == int((x["sex"] == "Male").sum())
    assert messages(debug_log) == []


def test_too_few_rows_search_nothing():
    x, y = people(30)
    t = eda(x, y, min_samples=31)
    assert (t.children, t.split_column, t.split_item) == ([], None, None)


def test_depth_limits():
    x, y = people(400, 1)
    one = eda(x, y, max_depth=1, min_samples=20)
    assert len(one.children) == 2 and all(c.children == [] for c in one.children)
    for depth in (0, -1):
        assert max(n.depth for n in walk(eda(x, y, max_depth=depth, min_samples=20))) > 1


def test_split_names_and_masks():
    class Encoder:
        def inverse_transform(self, codes):
            return [{1: "Male", 2: "Female"}[c] for c in codes]

    x = pd.DataFrame({"sex": [1, 2, 1, 2, 3, np.nan], "age": [20.0, 40.0, 37.5, 50.0, 60.0, 30.0]})
    y = pd.Series([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    t = VaxoEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], build=False,
                            encoders={"sex": Encoder()}, cat_sets={}, min_samples=10)
    t.split_column = 0
    equal = t.create_split_node("==", 1, VaxoEDADecisionTree, "sex")
    other = t.create_split_node("!=", 1, VaxoEDADecisionTree, "sex")
    assert (equal.segment_name, other.segment_name) == ('sex == "Male"', 'sex != "Male"')
    assert equal.mask.tolist() == [True, False, True, False, False, False]
    assert other.mask.tolist() == [False, True, False, True, True, True]  # missing: "!="
    plain = VaxoEDADecisionTree(x, y, categorical=["sex"], continuous=["age"], build=False,
                                cat_sets={}, min_samples=10)
    plain.split_column = 0
    # A number is written bare, so the name selects its rows.
    assert plain.create_split_node("==", 3, VaxoEDADecisionTree, "sex").segment_name == "sex == 3"
    plain.split_column = 1
    low = plain.create_split_node("<=", 37.5, VaxoEDADecisionTree, "age")
    low.split_column = 1
    high = low.create_split_node(">", 37.5, VaxoEDADecisionTree, "age")
    assert (low.segment_name, high.segment_name) == ("age <= 37.5", "age <= 37.5 and age > 37.5")


def test_missing_values_fall_in_no_continuous_child():
    x = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0, np.nan, 6.0] * 10})
    y = pd.Series(np.arange(60.0))
    t = VaxoEDADecisionTree(x, y, categorical=[], continuous=["a"], min_samples=5, max_depth=1)
    assert t.children and not any(c.mask[1] or c.mask[4] for c in t.children)


def test_a_column_of_neither_kind_gets_no_children(debug_log):
    x, y = people(100)

    class Unkind(VaxoEDADecisionTree):
        def find_best_split(self):
            return 0.5, 2, 1  # column k, which is listed as neither kind

    t = Unkind(x, y, categorical=["sex"], continuous=["age"], min_samples=10)
    assert t.children == [] and t.split_column is not None
    assert any(m.startswith("Best split is for feature") for m in messages(debug_log))


def test_segments_skip_an_invalid_root():
    x, y = people(400, 2)
    t = eda(x, y, min_samples=20)
    segments = t.get_segments(simplify=False)
    assert segments and "all" not in segments
    names = [n.segment_name for n in walk(t) if n.is_valid_segment()]
    assert list(segments) == names
    assert all(v[0] is n.mask for n, v in zip([n for n in walk(t) if n.is_valid_segment()],
                                               segments.values()))


def test_traversal_lines(capsys):
    x, y = people(10)
    eda(x, y, build=False).tree_traversal()
    assert capsys.readouterr().out == " Leaf  with score = 0.0, significance = 1.0 and 10 samples\n"
    t = eda(*people(300, 3), min_samples=40, max_depth=1)
    t.tree_traversal()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith(" Node with split at feature ") and " , significance = " in lines[0]
    assert lines[1].startswith("\t Leaf ") and len(lines) == 3


def test_rebuilding_replaces_the_children():
    t = eda(*people(300, 4), min_samples=30)
    names = [n.segment_name for n in walk(t)]
    first = t.children[0]
    t.build_decision_tree()
    assert [n.segment_name for n in walk(t)] == names and t.children[0] is not first


@pytest.mark.parametrize("min_samples, max_depth", [(1, -1), (0, 0)])
def test_a_node_of_a_missing_value_and_a_repeated_one_terminates(min_samples, max_depth):
    x = pd.DataFrame({"k": [np.nan, "a", "a"], "c": [np.nan, 2.0, 2.0]})
    t = VaxoEDADecisionTree(x, pd.Series([1.0, 2.0, 3.0]), categorical=["k"], continuous=["c"],
                            min_samples=min_samples, max_depth=max_depth)
    assert len(walk(t)) <= 3
    assert all(n.number_of_samples > 0 for n in walk(t))


# --- segment names ---------------------------------------------------------------------------


@pytest.fixture
def naming():
    x = pd.DataFrame({"colour": ["red", "green", "blue", "black", "white"],
                      "sex": ["Male", "Female"] * 2 + ["Male"], "age": [1.0, 2.0, 3.0, 4.0, 5.0]})
    return VaxoEDADecisionTree(x, pd.Series(np.arange(5.0)), categorical=["colour", "sex"],
                               continuous=["age"], build=False)


def clauses(text):
    """The clauses of a simplified name, lists as sets (their order is free)."""
    found = set()
    for clause in text.split(" and ") if text else []:
        if "[" in clause:
            head, listed = clause.split("[")
            clause = (head, frozenset(ast.literal_eval("[" + listed)))
        found.add(clause)
    return found


@pytest.mark.parametrize(
    "name, expected",
    [
        ('colour == "red"', 'colour == "red"'),
        ('colour != "red" and colour == "blue"', 'colour == "blue"'),
        ('colour == "red" and colour == "blue"', 'colour == "red"'),
        ('sex != "Male"', 'sex == "Female"'),
        ('colour != "red"', 'colour != "red"'),
        ('colour != "red" and colour != "blue"', 'not colour in ["red", "blue"]'),
        ('colour != "red" and colour != "blue" and colour != "black"',
         'colour in ["green", "white"]'),
        ('colour != "red" and colour != "blue" and colour != "black" and colour != "green"',
         'colour == "white"'),
        ('colour != "red" and colour != "blue" and colour != "black" and colour != "green" and '
         'colour != "white"', "colour in []"),
        ("age > 20.5 and age <= 60.5 and age <= 40.5", "20.5 < age <= 40.5"),
        ("age > 20 and age > 30", "age > 30.0"),
        ("age <= 40", "age <= 40.0"),
        ("age <= 1e-05", "age <= 1e-05"),
        ('sex == "Male" and age <= 37.5', 'sex == "Male" and age <= 37.5'),
        ("height <= 3", ""),
        ('colour == "New York"', 'colour == "New York"'),
    ],
)
def test_simplified_names(naming, name, expected):
    assert clauses(naming.simplify_segment_name(name)) == clauses(expected)


def test_a_value_with_a_single_quote_in_a_list(naming):
    found = naming.simplify_segment_name('colour != "O\'Neil" and colour != "red"')
    assert found == 'not colour in ["O\'Neil", "red"]'
    assert naming.simplify_segment_name('colour == "O\'Neil"') == 'colour == "O\'Neil"'


def test_a_category_set_of_numbers_keeps_the_inequality(naming):
    naming.config["cat_sets"] = {"colour": {1, 2}}
    assert naming.simplify_segment_name('colour != "1"') == 'colour != "1"'
    naming.config["cat_sets"] = {}
    assert naming.simplify_segment_name('colour != "a" and colour != "b"') in (
        'not colour in ["a", "b"]', 'not colour in ["b", "a"]')


@pytest.mark.parametrize("name, error", [
    ('colour == "red', SyntaxError), ("age <= x", ValueError), ('colour == "a" and ', ValueError),
    ("colour ==", SyntaxError), ("colour", ValueError),
])
def test_names_the_simplification_refuses(naming, name, error):
    with pytest.raises(error):
        naming.simplify_segment_name(name)


# --- configuration ---------------------------------------------------------------------------


def test_column_lists_are_completed():
    x = pd.DataFrame({"a": [1.0, 2.0], "b": ["u", "v"], "c": [3, 4]})
    y = pd.Series([0.0, 1.0])
    t = VaxoEDADecisionTree(x, y, categorical=[], continuous=["a"], build=False)
    assert sorted(t.categorical) == ["b", "c"] and t.config["continuous"] == ["a"]
    zero = VaxoEDADecisionTree(x, y, categorical=[0], continuous=["a"], build=False)
    assert sorted(zero.categorical) == ["b", "c"]
    both = VaxoEDADecisionTree(x, y, categorical=["b"], continuous=["a"], build=False)
    assert (both.categorical, both.continuous) == (["b"], ["a"])
    assert both.distance_metric is scipy.stats.ks_2samp and both.threshold == 0.05
    assert both.config["cat_sets"] == {"b": {"u", "v"}}


def test_guessed_lists_and_category_sets():
    x = pd.DataFrame({"k": ["a", "b"] * 2000, "v": np.arange(4000.0)})
    t = VaxoEDADecisionTree(x, pd.Series(np.arange(4000.0)), build=False)
    assert list(t.categorical) == ["k"] and list(t.continuous) == ["v"]
    assert t.config["cat_sets"] == {"k": {"a", "b"}}
    given = {"k": {"z"}}
    kept = VaxoEDADecisionTree(x, pd.Series(np.arange(4000.0)), categorical=["k"],
                               continuous=["v"], cat_sets=given, build=False)
    assert kept.config["cat_sets"] is given
    with pytest.raises(KeyError):
        VaxoEDADecisionTree(pd.DataFrame({0: ["a", "b"] * 2000}), pd.Series(np.arange(4000.0)),
                            build=False)


def test_settings_reach_every_node():
    t = eda(*people(300, 5), min_samples=30, threshold=0.2)
    assert all(n.threshold == 0.2 and n.config["cat_sets"] is t.config["cat_sets"]
               for n in walk(t))


@pytest.mark.parametrize("significance, size, valid", [
    (0.05, 10, False), (np.nan, 10, False), (0.01, 2, True), (0.01, 1, False)])
def test_valid_segments(significance, size, valid):
    t = eda(*people(10), build=False, min_samples=2)
    t.significance, t.number_of_samples = significance, size
    assert t.is_valid_segment() is valid


# --- split search and scores ---------------------------------------------------------------------


def numpy_ladder(values, min_samples, every_value):
    present = values[~np.isnan(values)]
    if len(np.unique(present)) < 2:
        return []
    with np.errstate(invalid="ignore"):
        return reference.recursive_thresholds(present, len(values), min_samples, every_value)


@pytest.mark.parametrize("min_samples", [0, 2, 7, 30, 50, 60, 7.5, 0.02 * 1001])
@pytest.mark.parametrize("every_value", [False, True])
@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
def test_recursive_ladder_equals_numpy(min_samples, every_value, dtype):
    # Narrow floats make their thresholds in their own arithmetic (b - a and the median rounded
    # to their type).
    for seed in range(8):
        rng = np.random.default_rng(seed)
        for n in (1, 2, 3, 7, 99, 100, 101, 1000, 9000):
            for values in (rng.normal(size=n) * 300, rng.integers(0, 4, n).astype(float),
                           np.where(rng.random(n) < 0.1, np.nan, np.round(rng.normal(size=n)))):
                values = values.astype(dtype)
                expected = numpy_ladder(values, min_samples, every_value)
                found = _native.recursive_ladder(values, min_samples, every_value, 0)
                assert found.tolist() == expected, (seed, n)


@pytest.mark.parametrize("min_samples, levels", [(2, 49), (10, 9), (30, 2), (50, "all"),
                                                 (60, "all")])
def test_candidate_points_of_a_hundred_rows(min_samples, levels, debug_log):
    x = pd.DataFrame({"a": np.repeat(np.arange(20.0), 5)})
    t = VaxoEDADecisionTree(x, pd.Series(np.arange(100.0)), categorical=[], continuous=["a"],
                            min_samples=min_samples, build=False)
    t._find_best_split_by_candidates()
    step = max(min_samples / 100, 0.01)
    assert f"Quantile Step = {step}" in messages(debug_log)
    points = np.unique(np.quantile(x["a"], [i * step for i in range(1, int(np.floor(1 / step)))]))
    expected = np.arange(20.0) if levels == "all" else points
    assert f"a split values =  {expected}" in messages(debug_log)
    if levels != "all":
        assert len([i * step for i in range(1, int(np.floor(1 / step)))]) == levels


def test_equal_scores_keep_the_first_candidate():
    x = pd.DataFrame({"a": [1, 1, 2, 2] * 3, "b": [1, 1, 2, 2] * 3, "k": ["u", "v"] * 6})
    y = pd.Series([0.0, 0.0, 5.0, 5.0] * 3)
    t = VaxoEDADecisionTree(x, y, categorical=["k"], continuous=["a", "b"], build=False)
    score, column, value = t.find_best_split()
    assert (column, value) == (0, 1) and score == t._find_best_split_by_candidates()[0]


def test_scores_that_are_no_number_are_never_chosen():
    def nan_test(a, b):
        return np.nan, np.nan

    x, y = people(50)
    t = VaxoEDADecisionTree(x, y, categorical=["sex"], continuous=["age"],
                            distance_metric=nan_test, build=False)
    assert t.find_best_split() == (-np.inf, None, None)


def test_split_scores(debug_log):
    x = pd.DataFrame({"k": ["a", "a", "b", "b", "b", "c", np.nan], "v": [1.0, 2.0, 3.0, 4.0,
                                                                          np.nan, 6.0, 7.0]})
    y = pd.Series([0.0, 0.1, 5.0, 5.1, 5.2, 9.0, 9.1])
    t = VaxoEDADecisionTree(x, y, categorical=["k"], continuous=["v"], build=False)
    assert t.score_split_categorical("c", 0) == 0.0  # one row: no test
    lhs = scipy.stats.ks_2samp(y, y[:2]).statistic
    rhs = scipy.stats.ks_2samp(y, y[2:]).statistic
    assert t.score_split_categorical("a", 0) == max(0.0, lhs, rhs)
    assert t.score_split_continuous(6.0, 1) == 0.0
    assert " <= 6.0 = 5 , > 6.0 = 1" in messages(debug_log)
    assert t.score_split_continuous(7.0, 1) is None  # an empty side


@pytest.mark.parametrize("left, right, expected", [
    (np.nan, 0.3, 0.3), (0.3, np.nan, np.nan), (0.2, 0.2, 0.2), (0.0, 0.0, 0.0)])
def test_running_split_score(left, right, expected):
    answers = iter([left, right])

    def scripted(a, b):
        return next(answers), 0.5

    x = pd.DataFrame({"k": ["a", "a", "b", "b"]})
    t = VaxoEDADecisionTree(x, pd.Series([1.0, 2.0, 3.0, 4.0]), categorical=["k"],
                            continuous=[], build=False, distance_metric=lambda a, b: (0.0, 1.0))
    t.distance_metric = scripted
    found = t.score_split_categorical("a", 0)
    assert found == expected or (np.isnan(found) and np.isnan(expected))


def test_the_kolmogorov_smirnov_distance_is_scipys():
    # The compiled split scores are SciPy's statistics of both sides, bit for bit, in the
    # exact mode (rounded to 1 / lcm) and beyond it.
    for n in (7, 60, 999, 10000, 10001, 14000):
        rng = np.random.default_rng(n)
        y = pd.Series(np.round(rng.normal(size=n), 1 if n % 2 else 2))
        x = pd.DataFrame({"k": rng.integers(0, 3, n), "v": rng.normal(size=n)})
        for rows in (np.arange(n), np.flatnonzero(rng.random(n) < 0.6)):
            mask = np.zeros(n, bool)
            mask[rows] = True
            t = VaxoEDADecisionTree(x, y, categorical=["k"], continuous=["v"], mask=mask,
                                    min_samples=max(2, n // 40), build=False)
            engine = t._engine_split(t._make_search())
            assert engine == t._find_best_split_by_candidates()
            score, column, value = engine
            values = x.iloc[:, column].to_numpy()[rows]
            left = values == value if column == 0 else values <= value
            right = ~left if column == 0 else values > value
            sides = [scipy.stats.ks_2samp(y, y[mask][side]).statistic for side in (left, right)]
            assert score == max(0.0, *sides)


# --- the demographic summary -----------------------------------------------------------------------


def summary_tree(n=600, seed=6, **kwargs):
    x, y = people(n, seed)
    return eda(x, y, min_samples=30, **kwargs)


def test_summary_without_segments():
    x, y = people(40)
    frame = eda(x, y, threshold=0.0).get_demographic_summary()
    assert frame.empty and list(frame.columns) == ["segment", "sample_size", "distance",
                                                   "pvalue", "segment_mask"]


def test_summary_lists_the_valid_segments_by_distance():
    t = summary_tree()
    segments = t.get_segments()
    frame = t.get_demographic_summary(merge_subsegments=False)
    assert len(frame) == len(segments) > 1
    assert list(frame.index) == list(range(len(frame)))
    assert list(frame["distance"]) == sorted(frame["distance"], reverse=True)
    for _, row in frame.iterrows():
        mask, score, significance = segments[row["segment"]]
        assert row["segment_mask"] is mask and row["sample_size"] == mask.sum()
        assert (row["distance"], row["pvalue"]) == (score, significance)


def test_consolidation_drops_subsegments_like_their_supersets():
    t = summary_tree()
    listed = t.get_demographic_summary(merge_subsegments=False)
    merged = t.get_demographic_summary()
    masks = dict(zip(listed["segment"], listed["segment_mask"]))
    dropped = set(listed["segment"]) - set(merged["segment"])
    for name in listed["segment"]:
        supersets = [other for other in masks if other != name
                     and not (masks[name] & ~masks[other]).any()]
        similar = any(scipy.stats.ks_2samp(t.y[masks[s]], t.y[masks[name]])[1] > t.threshold
                      for s in supersets)
        assert (name in dropped) == similar
    assert list(merged.index) == list(range(len(merged)))


@pytest.mark.parametrize("pvalue, kept", [(0.05, True), (0.0500001, False)])
def test_consolidation_threshold(pvalue, kept):
    x = pd.DataFrame({"k": ["a"] * 6})
    t = VaxoEDADecisionTree(x, pd.Series(np.arange(6.0)), categorical=["k"], continuous=[],
                            build=False, distance_metric=lambda a, b: (0.1, pvalue))
    outer, inner = np.array([1, 1, 1, 1, 0, 0], bool), np.array([1, 1, 0, 0, 0, 0], bool)
    frame = pd.DataFrame({"segment": ["outer", "inner"], "sample_size": [4, 2],
                          "distance": [0.3, 0.2], "pvalue": [0.01, 0.01],
                          "segment_mask": [outer, inner]})
    found = t.consolidate_segments(t.y, {"outer": outer, "inner": inner}, frame)
    assert list(found["segment"]) == (["outer", "inner"] if kept else ["outer"])


def test_of_two_segments_with_equal_rows_one_stays():
    x = pd.DataFrame({"k": ["a"] * 6})
    t = VaxoEDADecisionTree(x, pd.Series(np.arange(6.0)), categorical=["k"], continuous=[],
                            build=False)
    mask = np.array([1, 1, 1, 0, 0, 0], bool)
    frame = pd.DataFrame({"segment": ["first", "second"], "sample_size": [3, 3],
                          "distance": [0.3, 0.3], "pvalue": [0.01, 0.01],
                          "segment_mask": [mask, mask.copy()]})
    found = t.consolidate_segments(t.y, {"first": mask, "second": mask.copy()}, frame)
    assert list(found["segment"]) == ["first"]


def test_a_subset_test_of_a_subclass_decides_the_consolidation():
    class Apart(VaxoEDADecisionTree):
        @staticmethod
        def is_mask_subset(asuperset, asubset):
            return False

    x, y = people(600, 6)
    settings = dict(categorical=["sex", "k"], continuous=["age"], min_samples=30)
    listed = VaxoEDADecisionTree(x, y, **settings).get_demographic_summary(False)
    merged = VaxoEDADecisionTree(x, y, **settings).get_demographic_summary()
    apart = Apart(x, y, **settings).get_demographic_summary()
    assert len(merged) < len(listed) == len(apart)


def test_a_growth_makes_its_search_once(monkeypatch):
    made = []
    make = VaxoEDADecisionTree._make_search

    def counted(self):
        made.append(self)
        return make(self)

    monkeypatch.setattr(VaxoEDADecisionTree, "_make_search", counted)
    x, y = people(600, 6)
    # Every column categorical: the empty list of continuous ones is made anew at every node.
    t = VaxoEDADecisionTree(x[["sex", "k"]], y, categorical=["sex", "k"], continuous=[],
                            min_samples=30)
    assert len(walk(t)) > 3 and made == [t]


@pytest.mark.parametrize("superset, subset, answer", [
    ([1, 1, 0], [1, 0, 0], True), ([1, 1, 0], [1, 1, 0], True), ([1, 0, 0], [0, 0, 0], True),
    ([1, 0, 0], [1, 1, 0], False)])
def test_mask_subsets(superset, subset, answer):
    assert VaxoEDADecisionTree.is_mask_subset(np.array(superset, bool),
                                              np.array(subset, bool)) is answer


# --- whole trees against the transcription ---------------------------------------------------------


def scenario(name, seed, categorical_target):
    rng = np.random.default_rng(seed)
    n = 12 if name == "tiny" else 300
    x = pd.DataFrame({"u": np.round(rng.normal(size=n), 1), "v": rng.integers(0, 6, n),
                      "k": rng.integers(0, 4, n), "s": rng.choice(["red", "blue"], n).astype(object)})
    categorical, continuous = ["k", "s"], ["u", "v"]
    if name == "missing":
        x.loc[rng.random(n) < 0.15, "u"] = np.nan
        x.loc[rng.random(n) < 0.15, "s"] = np.nan
    if name == "constant":
        x["c"] = 2.0
        continuous.append("c")
    if name == "categorical":
        x = x.drop(columns=["u"])
        categorical, continuous = ["k", "s", "v"], []
    planted = (x["k"] == 1) & (x["v"] > 2)
    if categorical_target:
        y = pd.Series(np.where(planted, rng.choice(list("pq"), n, p=[0.8, 0.2]),
                               rng.choice(list("pqr"), n)))
    else:
        y = pd.Series(np.round(rng.normal(size=n) + 1.2 * planted, 2))
    return x, y, categorical, continuous


def bits(value):
    return None if value is None else float(value).hex()


def assert_same(t, ref_root):
    nodes, expected = walk(t), walk(ref_root)
    assert [n.segment_name for n in nodes] == [n.name for n in expected]
    for node, ref in zip(nodes, expected):
        assert np.array_equal(node.mask, ref.mask)
        assert (bits(node.score), bits(node.significance)) == (bits(ref.score),
                                                               bits(ref.significance))
        assert (node.split_column, repr(node.split_item)) == (ref.split_column,
                                                              repr(ref.split_items))


@pytest.mark.parametrize("name", ["continuous", "categorical", "missing", "constant", "tiny"])
@pytest.mark.parametrize("min_samples", [2, 40, 160, 40.5, 160.0])
def test_kolmogorov_smirnov_tree_equals_reference(name, min_samples):
    x, y, categorical, continuous = scenario(name, int(min_samples), False)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=min_samples,
                    max_depth=3)
    t = VaxoEDADecisionTree(x, y, build=False, **settings)
    assert t._make_search() is not None
    assert_same(VaxoEDADecisionTree(x, y, **settings),
                reference.ExploratoryReference(x, y, metric=scipy.stats.ks_2samp,
                                               **settings).grow())


@pytest.mark.parametrize("dtype", ["float32", "float16", "bool"])
@pytest.mark.parametrize("min_samples", [2, 40, 160])
def test_trees_over_narrow_floats_and_truth_values_take_the_compiled_search(dtype, min_samples):
    # Their thresholds come in their own arithmetic (truth values as 0 and 1).
    x, y, categorical, continuous = scenario("continuous", min_samples, False)
    x = x.assign(u=(x["u"] > 0.2) if dtype == "bool" else x["u"].astype(dtype) * 7)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=min_samples, max_depth=3)
    assert VaxoEDADecisionTree(x, y, build=False, **settings)._make_search() is not None
    assert_same(VaxoEDADecisionTree(x, y, **settings),
                reference.ExploratoryReference(x, y, metric=scipy.stats.ks_2samp, **settings).grow())


def generator_state():
    state = np.random.get_state()
    return state[1].tolist(), state[2]


@pytest.mark.parametrize("name", ["continuous", "missing", "tiny"])
@pytest.mark.parametrize("min_samples", [2, 60])
def test_hellinger_tree_equals_reference(name, min_samples):
    # The nodes' tests draw together once the tree is grown: the same p-values, and the
    # generator where the written-out tests, one node after the other, leave it.
    x, y, categorical, continuous = scenario(name, min_samples + 1, True)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=min_samples,
                    max_depth=2)
    np.random.seed(13)
    t = VaxoEDADecisionTree(x, y, distance_metric=hellinger_distance, **settings)
    after = generator_state()
    np.random.seed(13)
    ref = reference.ExploratoryReference(x, y, metric=reference.hellinger_test, **settings)
    assert_same(t, ref.grow())
    assert generator_state() == after


def hellinger_tree(cls=VaxoEDADecisionTree, seed=8, **kwargs):
    x, y, categorical, continuous = scenario("missing", seed, True)
    np.random.seed(seed)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=30, max_depth=3,
                    distance_metric=hellinger_distance)
    settings.update(kwargs)
    return cls(x, y, **settings)


def node_results(t):
    return [(n.segment_name, bits(n.score), bits(n.significance)) for n in walk(t)]


def test_a_tree_that_reads_significances_while_growing_draws_each_in_turn(monkeypatch):
    batches = []
    batched = _native.hellinger_tests

    def counted(classes, n_classes, first, *args):
        batches.append(len(first))
        return batched(classes, n_classes, first, *args)

    monkeypatch.setattr(_native, "hellinger_tests", counted)
    seen = []

    class Watching(VaxoEDADecisionTree):
        def stop_split(self):
            seen.append(self.significance)
            return super().stop_split()

    plain = hellinger_tree()
    assert batches == [len(walk(plain)) - 1]  # every node below the root, at once
    watched = hellinger_tree(Watching)
    assert len(batches) == 1
    assert node_results(watched) == node_results(plain)
    assert len(seen) > 2 and not np.isnan(seen).any()


def test_hellinger_consolidation_equals_the_tests_in_turn():
    t = hellinger_tree(seed=3, min_samples=20, threshold=0.3)
    listed = t.get_demographic_summary(merge_subsegments=False)
    np.random.seed(3)
    merged = t.get_demographic_summary()
    after = generator_state()
    # The comparisons written out: largest segments first, each against those inside it.
    masks = dict(zip(listed["segment"], listed["segment_mask"]))
    order = listed.sort_values("sample_size", ascending=False, kind="stable")["segment"]
    position = {name: i for i, name in enumerate(listed["segment"])}
    np.random.seed(3)
    dropped, tested = set(), 0
    for outer in order:
        for inner in order:
            if inner == outer or (masks[inner] & ~masks[outer]).any():
                continue
            if position[inner] < position[outer] and not (masks[outer] & ~masks[inner]).any():
                continue
            tested += 1
            if hellinger_distance(t.y[masks[outer]], t.y[masks[inner]])[1] > t.threshold:
                dropped.add(inner)
    assert tested > 3 and dropped
    assert list(merged["segment"]) == [name for name in listed["segment"] if name not in dropped]
    assert generator_state() == after


def test_a_test_of_the_users_takes_the_search_by_candidates():
    def means(a, b):
        return abs(np.mean(a) - np.mean(b)), 0.01

    x, y, categorical, continuous = scenario("missing", 9, False)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=40, max_depth=3)
    t = VaxoEDADecisionTree(x, y, distance_metric=means, **settings)
    assert t._make_search() is None
    assert_same(t, reference.ExploratoryReference(x, y, metric=means, **settings).grow())


def test_a_target_with_missing_values_takes_the_search_by_candidates():
    x, y, categorical, continuous = scenario("continuous", 3, False)
    y[::7] = np.nan
    t = VaxoEDADecisionTree(x, y, categorical=categorical, continuous=continuous, build=False)
    assert t._make_search() is None


def test_debug_logging_takes_the_search_that_logs(debug_log):
    x, y, categorical, continuous = scenario("missing", 4, False)
    settings = dict(categorical=categorical, continuous=continuous, min_samples=40, max_depth=2)
    logged = VaxoEDADecisionTree(x, y, **settings)
    assert any(m.startswith("Testing split on categorical colummn") for m in messages(debug_log))
    debug_log.set_level(logging.INFO)
    quiet = VaxoEDADecisionTree(x, y, **settings)
    assert [n.segment_name for n in walk(logged)] == [n.segment_name for n in walk(quiet)]


def test_abstract_trees_make_no_objects():
    x, y = people(4)
    for cls in (BaseEDADecisionTree, VaxoBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x, y)


def test_the_search_runs_alike_on_any_number_of_threads():
    x, y, categorical, continuous = scenario("missing", 5, False)
    t = VaxoEDADecisionTree(x, y, categorical=categorical, continuous=continuous, build=False)
    search = t._make_search()
    rows = np.arange(len(x), dtype=np.int64)
    serial = search.workspace.best_split(rows, None, 1)
    assert all(search.workspace.best_split(rows, None, k) == serial for k in (2, 4))
    assert isinstance(search, _recursive_growth.RecursiveSearch)

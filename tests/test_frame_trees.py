"""The frame tree base: segment records, nodes, views, growth, split search, segments,
drawing, the threshold tree and segment names."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from vaxo.algorithms.abstract_decision_tree import (
    BaseDecisionTree,
    TreeNode,
    VaxoBaseDecisionTree,
)
from vaxo.algorithms.segment_types import SegmentSummary
from vaxo.conditions import evaluate


class ShareTree(VaxoBaseDecisionTree):
    """A node scores the share of 1s of y's first column; a split its larger side's share."""

    def __init__(self, x, y, **kwargs):
        super().__init__(x, y, **kwargs)
        self.scored = []

    def calculate_score(self, anode):
        self.scored.append(anode.segment_name)
        target = self.get_y_masked_feature(anode)
        return float(np.mean(target)) if len(target) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        target = self.get_y_masked_feature(anode)
        left = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature),
                                         split_value), dtype=bool)
        if left.sum() < 1 or (~left).sum() < 1:
            return None
        return max(float(np.mean(target[left])), float(np.mean(target[~left])))


def share_tree(x=None, y=None, **kwargs):
    if x is None:
        x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "c": list("ppqqpq")})
    if y is None:
        y = pd.DataFrame({"t": [0, 0, 1, 1, 1, 1]})
    kwargs.setdefault("categorical", ["c"])
    kwargs.setdefault("continuous", ["a"])
    return ShareTree(x, y, **kwargs)


@pytest.fixture
def debug_log(caplog):
    """Debug records of the trees' loggers."""
    caplog.set_level(logging.DEBUG)
    return caplog


# --- segment summaries ------------------------------------------------------------------------


def test_segment_summary_record():
    summary = SegmentSummary(None, 0.5, 3, 10)
    assert summary.raw_business_rule == "" and summary.parent_business_rule is None
    mask, score, n, total, raw, parent = SegmentSummary(np.ones(2, bool), 1, 2, 2, "r", "p")
    assert (score, n, total, raw, parent) == (1, 2, 2, "r", "p")
    with pytest.raises(AttributeError):
        summary.score = 1
    assert summary._replace(score=1).score == 1 and summary.score == 0.5


# --- skeleton ---------------------------------------------------------------------------------


def test_abstract_trees_make_no_objects():
    x, y = pd.DataFrame({"a": [1]}), pd.DataFrame({"t": [1]})
    for cls in (BaseDecisionTree, VaxoBaseDecisionTree):
        with pytest.raises(TypeError, match="abstract"):
            cls(x, y)

    class Minimal(VaxoBaseDecisionTree):
        def calculate_score(self, anode):
            return None

        def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
            return None

    tree = Minimal(x, y)
    assert tree.get_title() == "Abstract Decision Tree"
    # The base bodies, reached through BaseDecisionTree itself.
    assert BaseDecisionTree.is_categorical(tree, "a") is False
    assert BaseDecisionTree.is_continuous(tree, "a") is True
    assert BaseDecisionTree.is_split_feature(tree, "a") is True
    assert BaseDecisionTree.exceeds_threshold(tree, TreeNode()) is True
    assert BaseDecisionTree.calculate_score(tree, TreeNode()) is None
    assert BaseDecisionTree.score_split_categorical(tree, TreeNode(), 1, "a") is None
    assert BaseDecisionTree.score_split_continuous(tree, TreeNode(), 1, "a") is None
    assert BaseDecisionTree.simplify_segment_name(tree, "`a` <= 1") == "`a` <= 1"
    assert BaseDecisionTree.get_real_name(tree, "a", 2) == "2"


# --- nodes and views --------------------------------------------------------------------------


def test_tree_node_fields():
    empty = TreeNode()
    assert empty.x_mask == [] and empty.y_mask is empty.x_mask
    assert empty.x_int_mask == [] and empty.y_int_mask == []
    assert (empty.number_of_samples, empty.parent_index, empty.score, empty.segment_name,
            empty.depth, empty.isleaf()) == (0, -1, None, "", 0, True)
    node = TreeNode(x_mask=[True, False, True])
    assert node.x_int_mask == [0, 2] and node.y_int_mask == [0, 2]
    assert node.number_of_samples == 2
    both = TreeNode(np.array([True, False, True]), np.array([True, True, True, False]))
    assert both.number_of_samples == 2 and both.y_int_mask == [0, 1, 2]


def test_tree_fields_from_the_frames():
    x = pd.DataFrame(np.arange(15).reshape(5, 3), columns=["a", "b", "c"])
    tree = share_tree(x, pd.DataFrame({"t": range(5)}), categorical=["c"], continuous=["a"])
    assert (tree.number_of_samples, tree.number_of_features, tree.nodes) == (5, 3, [])
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)
    assert tree.x_columns == ["a", "b", "c"] and tree.logger.name == "ShareTree"


def test_masked_views():
    tree = share_tree()
    node = TreeNode(x_mask=np.array([True, False, True, False, False, True]))
    assert tree.get_x_masked_feature(node).tolist() == [1.0, 3.0, 6.0]
    assert tree.get_y_masked_feature(node).tolist() == [0, 1, 1]
    assert tree.get_x_masked(node).shape == (3, 2) and tree.get_y_masked(node).shape == (3, 1)
    first = tree.get_x_masked_feature(node, "c")
    assert tree.get_x_masked_feature(node, "c") is first
    assert tree.get_x_masked_feature(node, afeature="c") is first
    for i in range(32):
        tree.get_x_masked_feature(TreeNode(x_mask=[True] * (i % 6 + 1)), "a")
    assert tree.get_x_masked_feature(node, "c") is not first  # evicted, computed again
    with pytest.raises(TypeError):
        tree.get_x_masked_feature(node, ["c"])
    with pytest.raises(ValueError):
        tree.get_x_masked_feature(node, "missing")
    nothing = TreeNode(x_mask=np.zeros(6, bool))
    assert tree.get_x_masked_feature(nothing).size == 0 and tree.get_y_masked(nothing).size == 0


# --- growth -----------------------------------------------------------------------------------


def test_a_stopped_root_stays_alone(debug_log):
    tree = share_tree(threshold=0.1)  # root share 4/6 is past the threshold
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 4 / 6
    assert not any("Expanding node" in r.message for r in debug_log.records)


def test_a_root_without_split_is_logged_once(debug_log):
    tree = share_tree(x=pd.DataFrame({"a": [1.0] * 4}), y=pd.DataFrame({"t": [0, 1, 0, 1]}),
                      categorical=["z"], continuous=["a"])
    tree.build_decision_tree()
    assert len(tree.nodes) == 1
    expanding = [r.message for r in debug_log.records if "Expanding node" in r.message]
    assert expanding == ["Expanding node root with 4 samples and score = 0.5"]


def test_growth_order_links_and_names():
    tree = share_tree(threshold=0.9, max_depth=2, min_samples=1)
    tree.build_decision_tree()
    root, left, right = tree.nodes[:3]
    assert root.child_indices == [1, 2]
    assert (left.parent_index, right.parent_index, left.depth, right.depth) == (0, 0, 1, 1)
    assert left.segment_name.startswith("`") and " <= " in left.segment_name
    assert right.segment_name == left.segment_name.replace(" <= ", " > ")
    # Scored depth first, the left subtree before the right one.
    order, work = [], [0]
    while work:
        position = work.pop()
        order.append(tree.nodes[position].segment_name)
        work.extend(reversed(tree.nodes[position].child_indices))
    assert tree.scored == order and len(tree.nodes) > 3
    for node in tree.nodes[3:]:
        parent = tree.nodes[node.parent_index]
        assert node.segment_name.startswith(parent.segment_name + " and ")
        assert node.y_int_mask == node.x_int_mask


def test_children_of_categorical_and_continuous_splits():
    tree = share_tree(x=pd.DataFrame({"c": list("abac"), "a": [1.0, 5.0, 7.0, np.nan]}),
                      y=pd.DataFrame({"t": [1, 0, 1, 0]}), categorical=["c"], continuous=["a"])
    root = TreeNode(x_mask=np.ones(4, bool))
    tree.nodes.append(root)
    equal = tree.create_split_node(root, lambda x, v: x == v, "a", "==", "c")
    other = tree.create_split_node(root, lambda x, v: x != v, "a", "!=", "c")
    assert equal.x_int_mask == [0, 2] and other.x_int_mask == [1, 3]
    assert equal.segment_name == '`c` == "a"'
    with np.errstate(invalid="ignore"):
        low = tree.create_split_node(root, lambda x, v: x <= v, 5.0, "<=", "a")
        high = tree.create_split_node(root, lambda x, v: x > v, 5.0, ">", "a")
    assert low.x_int_mask == [0, 1] and high.x_int_mask == [2]  # NaN in neither child
    assert low.depth == 1 and low.segment_name == "`a` <= 5.0"


def test_disjoint_children_cut_y_alike():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    y = pd.DataFrame({"a": [3.0, 1.0, 2.0, 5.0, 0.0]})
    tree = share_tree(x, y, categorical=["z"], continuous=["a"], disjoint_mask=True)
    assert tree.config == {"disjoint_mask": True}
    root = TreeNode(np.ones(3, bool), np.ones(5, bool))
    child = tree.create_split_node(root, lambda c, v: c <= v, 2.0, "<=", "a")
    assert child.x_int_mask == [0, 1] and child.y_int_mask == [1, 2, 4]
    assert child.y_mask.tolist() == [False, True, True, False, True]


# --- split search -----------------------------------------------------------------------------


def test_split_search_messages(debug_log):
    x = pd.DataFrame({"c": list("pqpq"), "a": [1.0, 5.0, 5.0, 2.0], "z": [1, 1, 1, 1],
                      "n": [0, 1, 2, 3]})
    tree = share_tree(x, pd.DataFrame({"t": [1, 0, 0, 1]}), categorical=["c", "z"],
                      continuous=["a"])
    tree.nodes.append(TreeNode(np.ones(4, bool)))
    best = tree.find_best_split(tree.nodes[0])
    messages = [r.message for r in debug_log.records if r.name == "ShareTree"]
    assert messages == [
        'Testing split on categorical colummn "c"',
        "\"c\" split values =  ['p', 'q']",
        "Split Score = 0.5",
        'Previous Best Split "None"',
        "Split Score = 0.5",
        "Best Split \"('c', 'p', 0.5)\"",
        "Testing split on continuous colummn a",
        "Quantile Step = 0.5",
        "Quantiles = [0.5]",
        "a split values =  [3.5] , 1",
        "Split Score at 3.5 = 1.0",
        "Previous Best Split \"('c', 'p', 0.5)\"",
        "Best Split \"('a', 3.5, 1.0)\"",  # an object frame: Python numbers
        'Testing split on categorical colummn "z"',
        '"z" split values =  [1]',
        "No split",
        "Best Split \"('a', 3.5, 1.0)\"",
        "Best Split \"('a', 3.5, 1.0)\"",  # n: in neither list
    ]
    assert best == ("a", 3.5, 1.0)


def test_split_search_without_split_features_says_nothing(debug_log):
    tree = share_tree(split_on_features=[])
    tree.nodes.append(TreeNode(np.ones(6, bool)))
    assert tree.find_best_split(tree.nodes[0]) is None
    assert not [r for r in debug_log.records if r.name == "ShareTree"]


def test_median_fallback_is_logged(debug_log):
    tree = share_tree(x=pd.DataFrame({"a": [1.0, 5.0, 5.0]}), y=pd.DataFrame({"t": [1, 0, 1]}),
                      categorical=["z"], continuous=["a"])
    tree.nodes.append(TreeNode(np.ones(3, bool)))
    assert tree.find_best_split(tree.nodes[0])[1] == 3.6666666666666665
    assert "Split Issues on a = Counter({5.0: 2, 1.0: 1})" in [r.message for r in
                                                              debug_log.records]


# --- segments ---------------------------------------------------------------------------------


def grown(scores, sizes, children=None, min_samples=2, maximize=True, threshold=0.5):
    """A tree whose nodes carry the given scores and sizes (children: {parent: (l, r)})."""
    tree = share_tree(min_samples=min_samples, maximize=maximize, threshold=threshold)
    names = {0: ""}
    for parent, kids in (children or {}).items():
        for side, kid in zip(("<=", ">"), kids):
            names[kid] = (names[parent] + " and " if names[parent] else "") + f"`a` {side} {kid}"
    for i, (score, size) in enumerate(zip(scores, sizes)):
        node = TreeNode(np.arange(6) < size, segment_name=names[i])
        node.score = score
        tree.nodes.append(node)
    for parent, kids in (children or {}).items():
        for kid in kids:
            tree.nodes[parent].child_indices.append(kid)
            tree.nodes[kid].parent_index = parent
    return tree


def test_segments_of_an_ungrown_tree_are_empty():
    tree = share_tree()
    assert tree.get_segments() == {} and tree.get_all_segments() == {}


def test_root_segment():
    tree = grown([0.7], [6])
    segments = tree.get_segments()
    assert list(segments) == ["all"]
    record = segments["all"]
    assert record.business_rule_or_mask is tree.nodes[0].x_mask
    assert (record.score, record.number_of_samples, record.total_number_of_samples,
            record.raw_business_rule, record.parent_business_rule) == (0.7, 6, 6, "", None)
    assert grown([0.5], [6]).get_segments() == {}


@pytest.mark.parametrize(
    "maximize, score, size, valid",
    [(False, 0.4, 6, True), (False, 0.5, 6, False), (True, None, 6, False),
     (True, np.nan, 6, False), (False, np.nan, 6, False), (True, 0.9, 1, False),
     (True, 0.9, 2, True)],
)
def test_exceeds_threshold(maximize, score, size, valid):
    tree = grown([score], [size], maximize=maximize)
    assert tree.exceeds_threshold(tree.nodes[0]) is valid
    assert tree.is_node_segment_valid(tree.nodes[0]) is valid


def test_segment_walk_order_and_parents():
    tree = grown([0.4, 0.9, 0.8, 0.7, 0.2], [6, 4, 2, 3, 1], {0: (1, 2), 1: (3, 4)})
    segments = tree.get_segments(simplify=False)
    assert list(segments) == ["`a` > 2", "`a` <= 1", "`a` <= 1 and `a` <= 3"]
    assert segments["`a` > 2"].parent_business_rule == ""
    assert segments["`a` <= 1 and `a` <= 3"].parent_business_rule == "`a` <= 1"
    # A node of exactly min_samples rows is left out with its subtree.
    assert list(grown([0.4, 0.9, 0.8], [6, 2, 5], {0: (1, 2)}).get_all_segments()) == [
        "all", "`a` > 2.0"]
    everything = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    assert len(everything) == 5 and list(everything)[0] == "all"
    assert tree.has_valid_children(tree.nodes[0]) is True
    assert tree.has_valid_children(tree.nodes[2]) is False  # a leaf
    low = grown([0.9, 0.1, 0.1, 0.7], [6, 4, 2, 3], {0: (1, 2), 1: (3,)})
    assert low.has_valid_children(low.nodes[0]) is True


# --- drawing ----------------------------------------------------------------------------------


def test_dot_of_an_ungrown_tree():
    assert share_tree().as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_dot_records():
    tree = grown([0.71234, None, 1], [6, 1, 2], {0: (1, 2)})
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.7123\nsize = 6", color=red, shape=circle]\n'
        '0 -> 1 [label = "`a` <= 1"]\n'
        '0 -> 2 [label = "`a` > 2"]\n'
        '2 [label = "score = 1.0000\nsize = 2", color=red, shape=circle]\n'
        '1 [label = "score = None\n size = 1", color = blue,shape=square]\n'
        "\n}"
    )


def test_dot_escapes_labels():
    tree = grown([0.1, 0.2, 0.3], [6, 3, 3], {0: (1, 2)})
    tree.nodes[1].segment_name = '`c` == "say \\"hi\\"\nnow"'
    tree.get_title = lambda: 'A "title" \\ here'
    dot = tree.as_dot()
    assert 'label="A \\"title\\" \\\\ here"' in dot
    assert '[label = "`c` == \\"say \\\\\\"hi\\\\\\"\\nnow\\""]' in dot
    assert "score = nan" in grown([np.nan], [6]).as_dot()


# --- threshold tree ---------------------------------------------------------------------------


def test_column_kinds_and_category_sets():
    x = pd.DataFrame({"a": [1, 2], "b": [1.0, 2.0], "c": ["u", "v"], "sex": [0, 1]})
    y = pd.DataFrame({"t": [0, 1]})
    tree = share_tree(x, y, categorical=["a"], continuous=None)
    assert tree.categorical == ["a"] and sorted(tree.continuous) == ["b", "c", "sex"]
    assert sorted(share_tree(x, y, categorical=[""], continuous=["b"]).categorical) == [
        "a", "c", "sex"]
    guessed = share_tree(x, y, categorical=None, continuous=None)
    assert sorted(guessed.categorical) == ["c"]
    encoder = LabelEncoder().fit(["Female", "Male"])
    tree = share_tree(x, y, categorical=["sex", "c", "zz"], continuous=["a", "b"],
                      encoders={"sex": encoder})
    assert tree.cat_sets == {"sex": {"Female", "Male"}, "c": {"u", "v"}}
    assert tree.num_dtypes == ["a", "b", "sex"] and tree.config == {"encoders": {"sex": encoder}}


@pytest.mark.parametrize(
    "maximize, a, b, better",
    [(True, None, 0.3, False), (True, 0.3, None, True), (True, 0.3, 0.3, False),
     (False, 0.3, 0.3, False), (False, 0.2, 0.3, True), (True, 0.2, 0.3, False),
     (True, np.nan, 0.3, False), (True, np.nan, None, False), (True, 0.3, np.nan, True)],
)
def test_better_split_score(maximize, a, b, better):
    # A NaN split score ranks as none.
    assert share_tree(maximize=maximize).better_split_score(a, b) is better


@pytest.mark.parametrize(
    "kwargs, size, depth, score, stop",
    [({}, 10, 7, None, True), ({}, 10, 7, 0.4, False), ({}, 10, 7, 0.6, True),
     ({}, 10, 7, 0.5, False), ({}, 10, 7, np.inf, True), ({}, 10, 7, -np.inf, False),
     ({}, 10, 7, np.nan, True), ({}, 1, 0, 0.4, True),
     ({"find_most_granular": True}, 10, 7, 0.6, False),
     ({"find_most_granular": True}, 10, 7, np.inf, True),
     ({"maximize": False}, 10, 7, 0.4, True), ({"maximize": False}, 10, 7, 0.6, False),
     ({"maximize": False}, 10, 7, -np.inf, True), ({"min_samples": 0}, 1, 0, 0.4, False),
     ({"max_depth": 3}, 10, 3, 0.1, True)],
)
def test_stop_rule(kwargs, size, depth, score, stop):
    node = TreeNode(np.arange(12) < size, depth=depth)
    node.score = score
    assert share_tree(**kwargs).stop_split(node) is stop


def test_split_scorers_pass_the_comparisons():
    calls = []

    class Recording(ShareTree):
        def score_split(self, anode, **kwargs):
            calls.append(kwargs)
            return 0.0

    tree = Recording(pd.DataFrame({"age": [1, 3, 5]}), pd.DataFrame({"t": [0, 1, 1]}),
                     categorical=["z"], continuous=["age"])
    tree.score_split_categorical(TreeNode(), 3, "age")
    tree.score_split_continuous(TreeNode(), 3, "age")
    (equal, at_most) = calls
    assert (equal["split_feature"], equal["split_value"], equal["split_symbol"]) == ("age", 3, "==")
    assert equal["split_function"](np.array([1, 3, 3]), 3).tolist() == [False, True, True]
    assert at_most["split_symbol"] == "<="
    assert at_most["split_function"](np.array([1, 3, 5]), 3).tolist() == [True, True, False]


# --- segment names ----------------------------------------------------------------------------


@pytest.fixture
def naming_tree():
    encoders = {
        "gender": LabelEncoder().fit(["Female", "Male"]),
        "workclass": LabelEncoder().fit(["Federal gov", "Local gov", "Private", "Self emp inc",
                                         "State gov"]),
        "occupation": LabelEncoder().fit(["Farming and fishing", "Sales"]),
        "relationship": LabelEncoder().fit(["Husband", "Wife"]),
    }
    x = pd.DataFrame({"gender": [0, 1, 0, 1, 0], "occupation": [0, 1, 0, 1, 0],
                      "relationship": [0, 1, 0, 1, 0], "workclass": [0, 1, 2, 3, 4],
                      "race": [0, 1, 2, 3, 4], "age": [20.0, 30.0, 40.0, 50.0, 60.0],
                      "text": list("abcde")})
    return share_tree(x, pd.DataFrame({"t": [0, 1, 0, 1, 0]}),
                      categorical=["gender", "occupation", "relationship", "workclass", "race"],
                      continuous=["age"], encoders=encoders)


@pytest.mark.parametrize(
    "grown_name, simplified",
    [
        ("`age` <= 35.5", "`age` <= 35.5"),
        ("`age` <= 50 and `age` > 20", "20.0 < `age` <= 50.0"),
        ("`age` > 20.0 and `age` <= 60.0 and `age` > 30.5 and `age` <= 45.25",
         "30.5 < `age` <= 45.25"),
        ("`age` > 0.00001", "`age` > 1e-05"),
        ('`gender` == "Male" and `age` <= 35.5', '`age` <= 35.5 and `gender`  == "Male"'),
        ('`gender` != "Male" and `gender` == "Female"', '`gender`  == "Female"'),
        ('`workclass` != "Federal gov"', '`workclass` != "Federal gov"'),
        ('`workclass` != "Private" and `relationship` == "Husband" and `workclass` != '
         '"Federal gov" and `occupation` != "Farming and fishing"',
         '`occupation` != "Farming and fishing" and `relationship`  == "Husband" and not '
         '`workclass` in ["Federal gov", "Private"]'),
        ("`race` == 1", "`race`  == 1"),
        ("`race` != 0 and `race` != 1", "not `race` in [0, 1]"),
        ("`race` != 0 and `race` != 1 and `race` != 3", "`race` in [2, 4]"),
        ("`race` != 0 and `race` != 1 and `race` != 2 and `race` != 3", "`race` == 4"),
        ("`race` != 0 and `race` != 1 and `race` != 2 and `race` != 3 and `race` != 4",
         "`race` in []"),
        ("`id` <= 10.0 and `age` > 3.0", "`age` > 3.0"),
        ("`id` <= 10.0", ""),
        ("", ""),
        ("`age` > 1e16", "`age` > 1e+16"),
    ],
)
def test_simplify_segment_name(naming_tree, grown_name, simplified):
    assert naming_tree.simplify_segment_name(grown_name) == simplified
    assert naming_tree.simplify_segment_name(grown_name, quote_cat=True) == simplified


@pytest.mark.parametrize("categories, simplified", [
    ({0, 1, 2, 3, 4, 5}, "`race` in [4, 5]"),
    # A "!=" clause keeps the rows missing the value, which no list of categories selects.
    ({0, 1, 2, 3, 4, 5, np.nan}, "not `race` in [0, 1, 2, 3]"),
])
def test_the_complement_stands_only_for_the_same_rows(naming_tree, categories, simplified):
    naming_tree.cat_sets["race"] = categories
    name = "`race` != 0 and `race` != 1 and `race` != 2 and `race` != 3"
    assert naming_tree.simplify_segment_name(name) == simplified


@pytest.mark.parametrize("value", ['say "hi"', "it's", "line\nfeed", "a and b", "back`q", "x\\y", "", 3, -1.5, True])
def test_names_of_awkward_values_and_labels_read_back(value):
    other = "other" if isinstance(value, str) else (not value if isinstance(value, bool) else value + 1)
    x = pd.DataFrame({'a "b`': [value, other, value, other], 0: [1.0, 2.0, 3.0, 4.0]})
    tree = share_tree(x, pd.DataFrame({"t": [1, 0, 1, 0]}), categorical=['a "b`'], continuous=[0])
    equal = tree.create_split_node(TreeNode(np.ones(4, bool)), lambda v, c: v == c, value, "==", 'a "b`')
    low = tree.create_split_node(equal, lambda v, c: v <= c, 2.0, "<=", 0)
    for node in (equal, low):
        np.testing.assert_array_equal(evaluate(x, node.segment_name), node.x_mask)
        np.testing.assert_array_equal(evaluate(x, tree.simplify_segment_name(node.segment_name)), node.x_mask)


def test_simplified_lists_sort_as_texts(naming_tree):
    naming_tree.cat_sets["race"] = set(range(20))
    assert naming_tree.simplify_segment_name("`race` != 10 and `race` != 9") == \
        "not `race` in [10, 9]"


def test_get_real_name(naming_tree):
    assert naming_tree.get_real_name("gender", 1) == '"Male"'
    assert naming_tree.get_real_name("gender", 1.0) == '"Male"'
    assert naming_tree.get_real_name("age", 35.5) == "35.5"
    assert naming_tree.get_real_name("text", "b") == '"b"'
    assert naming_tree.get_real_name("race", 1) == "1"
    naming_tree.config["encoders"] = {}
    assert naming_tree.get_real_name("gender", 1) == "1"
    naming_tree.config["encoders"] = None
    assert naming_tree.get_real_name("gender", 1) == "1"


def test_grown_names_decode_categories(naming_tree):
    naming_tree.nodes.append(TreeNode(np.ones(5, bool)))
    child = naming_tree.create_split_node(naming_tree.nodes[0], lambda c, v: c == v, 1, "==",
                                          "gender")
    assert child.segment_name == '`gender` == "Male"' and child.x_int_mask == [1, 3]

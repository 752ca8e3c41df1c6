"""Checks of the segment-tree core over dataset objects: nodes, threshold rules, split search,
growth, segment read-outs, segment-name simplification and DOT drawing."""
import logging
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from tests.dot_support import parse_dot
from tests.object_tree_support import AWKWARD_TEXTS, pandas_dataset
from vaxo.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTree,
    SplitMode,
    SplitSides,
    TreeNode,
    VaxoBaseDecisionTree,
    score_condition_split,
)
from vaxo.datasets import DatasetSegment

# 20 rows: 10 training, 6 validation, 4 testing.
FRAME = pd.DataFrame({
    "row_id": range(20),
    "age": [22.0, 35.0, 47.0, 51.0, 29.0, 33.0, 62.0, 41.0, 38.0, 25.0,
            30.0, 44.0, 57.0, 36.0, 28.0, 49.0, 53.0, 31.0, 40.0, 45.0],
    "gender": ["Male", "Female"] * 10,
    "job": [0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3],
})
TARGET = [0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1]


@pytest.fixture()
def dataset():
    return pandas_dataset(FRAME, TARGET, ["gender", "job"], ["age"], shares=(0.5, 0.3),
                          id_features=["row_id"])


class MeanTree(VaxoBaseDecisionTree):
    """The share of positive targets of a node's rows, scored through the dataset."""

    def score_condition(self, condition):
        values = self.x.get_segment_data(self.x.target_name, self.dataset_segment, mask=condition)
        return float(np.mean(values)) if len(values) else None

    def calculate_score(self, anode):
        return self.score_condition(anode.x_mask)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        sides = SplitSides(anode.x_dataset, self.dataset_segment, False,
                           lambda own, full: self.score_condition(full))
        return score_condition_split(self, anode, split_value, split_feature, split_symbol, sides, True)


class ScriptedTree(MeanTree):
    """Splits chosen by a table from node names to (feature, value, side scores)."""

    def __init__(self, x, script, **kwargs):
        super().__init__(x, **kwargs)
        self.script = script
        self.expanded = []
        self.scored = 0

    def calculate_score(self, anode):
        self.scored += 1
        return 0.0

    def stop_split(self, anode):
        return False

    def find_best_split(self, anode):
        self.expanded.append(self.nodes.index(anode))
        if anode.segment_name not in self.script:
            return None
        feature, value, scores = self.script[anode.segment_name]
        return (1, 1), None, feature, value, 0.5, scores


class BaseNamedTree(ScriptedTree):
    def get_real_name(self, afeature, avalue):
        return BaseDecisionTree.get_real_name(self, afeature, avalue)


# --- nodes and tree construction ------------------------------------------------------------


def test_node_counts_its_rows_unless_told(dataset):
    node = TreeNode(dataset)
    assert (node.x_mask, node.y_dataset, node.y_mask, node.depth, node.segment_name) == ("", None, None, 0, "")
    assert (node.parent_index, node.child_indices, node.score, node.isleaf()) == (-1, [], None, True)
    assert node.number_of_samples == 20
    assert TreeNode(dataset, dataset_segment=DatasetSegment.VALIDATION).number_of_samples == 6
    assert TreeNode(dataset, "`age` > 40.0", dataset_segment=DatasetSegment.TRAINING).number_of_samples == 4
    with mock.patch.object(dataset, "filter_count", side_effect=AssertionError("counted")):
        assert TreeNode(dataset, "`age` > 40.0", number_of_samples=5).number_of_samples == 5
    other = TreeNode(dataset, number_of_samples=1)
    node.child_indices.append(3)
    assert other.child_indices == [] and not node.isleaf()


@pytest.mark.parametrize("segment, size", [
    (DatasetSegment.ALL, 20), (DatasetSegment.TRAINING, 10),
    (DatasetSegment.VALIDATION, 6), (DatasetSegment.TESTING, 4),
])
def test_tree_size_is_its_part(dataset, segment, size):
    tree = MeanTree(dataset, dataset_segment=segment, cont_split_mode=SplitMode.MEDIAN, unknown=1)
    assert tree.number_of_samples == size
    assert tree.continuous_split_mode is SplitMode.MEDIAN and not hasattr(tree, "cont_split_mode")
    assert tree.config == {"unknown": 1} and tree.logger.name == "MeanTree"


def test_unknown_segment_is_refused(dataset):
    with pytest.raises(ValueError, match="^Unknown segment ALL$"):
        MeanTree(dataset, dataset_segment="ALL")


def test_abstract_trees_cannot_be_made(dataset):
    for cls in (BaseDecisionTree, VaxoBaseDecisionTree):
        with pytest.raises(TypeError, match="abstract"):
            cls(dataset)

    class Minimal(VaxoBaseDecisionTree):
        def calculate_score(self, anode):
            return None

        def score_split(self, anode, split_value, split_feature, split_symbol):
            return None

    tree = Minimal(dataset)
    assert tree.get_title() == "Abstract Decision Tree"
    node = TreeNode(dataset)
    assert BaseDecisionTree.is_split_feature(tree, "anything") is True
    assert BaseDecisionTree.exceeds_threshold(tree, node) is True
    assert BaseDecisionTree.calculate_score(tree, node) is None
    assert BaseDecisionTree.score_split_categorical(tree, node, "a", "gender") is None
    assert BaseDecisionTree.simplify_segment_name(tree, "`x` == 1") == "`x` == 1"
    assert BaseDecisionTree.get_real_name(tree, "age", np.float64(37.5)) == "37.5"
    assert BaseDecisionTree.is_node_segment_valid(tree, node) is True
    assert BaseDecisionTree.stop_split(tree, TreeNode(dataset, number_of_samples=2)) is True
    assert BaseDecisionTree.stop_split(tree, TreeNode(dataset, number_of_samples=3)) is False
    assert BaseDecisionTree.better_split_score(tree, 0.5, 0.5) is False
    assert SplitMode(0) is SplitMode.PERCENTILES and SplitMode(1) is SplitMode.MEDIAN


# --- the threshold tree's decisions ------------------------------------------------------------


@pytest.mark.parametrize("maximize, score1, score2, split1, split2, expected", [
    (True, 0.7, 0.7, (10, 12), (5, 17), True),
    (True, 0.7, 0.7, (5, 17), (10, 12), False),
    (True, 0.7, 0.7, (10, 12), (12, 10), False),
    (True, 0.7, 0.7, None, None, False),
    (True, None, None, None, None, False),
    (True, 0.1, None, None, None, True),
    (False, 0.2, 0.3, None, None, True),
    (True, 0.2, 0.3, None, None, False),
    # A NaN split score ranks as no score: it never wins and is always beaten.
    (True, float("nan"), 0.1, None, None, False),
    (True, 0.9, float("nan"), None, None, True),
    (False, 0.9, np.nan, (1, 1), (1, 1), True),
])
def test_better_split_score(dataset, maximize, score1, score2, split1, split2, expected):
    tree = MeanTree(dataset, maximize=maximize)
    assert tree.better_split_score(score1, score2, split1, split2) is expected


@pytest.mark.parametrize("settings, score, size, depth, stops", [
    ({}, None, 50, 0, True),
    ({"stop_max_threshold": 0.3}, 0.3, 50, 0, True),
    ({"stop_min_threshold": 0.1}, 0.1, 50, 0, True),
    ({"min_samples": 10}, 0.2, 9, 0, True),
    ({"min_samples": 0}, 0.2, 0, 0, False),
    ({"max_depth": 2}, 0.2, 50, 2, True),
    ({"max_depth": 0}, 0.2, 50, 7, False),
    ({"max_depth": -1}, 0.2, 50, 7, False),
    ({}, 0.6, 50, 0, True),
    ({}, 0.5, 50, 0, False),
    ({"find_most_granular": True}, 0.6, 50, 0, False),
    ({}, float("inf"), 50, 0, True),
    ({}, float("nan"), 50, 0, True),
    ({}, -float("inf"), 50, 0, False),
    ({"maximize": False}, -float("inf"), 50, 0, True),
    ({"maximize": False, "find_most_granular": True}, -float("inf"), 50, 0, False),
])
def test_stop_split(dataset, settings, score, size, depth, stops):
    tree = MeanTree(dataset, **settings)
    node = TreeNode(dataset, depth=depth, number_of_samples=size)
    node.score = score
    assert tree.stop_split(node) is stops


def _encoder(texts):
    return LabelEncoder().fit(texts)


def test_real_names_and_category_sets(dataset):
    plain = MeanTree(dataset)
    assert plain.cat_sets == {}
    assert plain.get_real_name("age", 37.5) == "37.5"
    assert plain.get_real_name("gender", "Male") == '"Male"'
    assert plain.get_real_name("job", np.int64(3)) == "3"
    coded = dataset_with_coded_gender()
    assert MeanTree(coded, encoders={}).cat_sets == {"gender": {0, 1}, "job": {0, 1, 2, 3}}
    assert MeanTree(coded, encoders={}).get_real_name("gender", 1) == "1"
    with pytest.raises(ValueError):
        MeanTree(dataset, encoders={})  # text categories are no codes
    encoders = {"gender": _encoder(["Female", "Male"]), "job": _encoder(["a", "b", "c", "d"])}
    tree = MeanTree(coded, encoders=encoders)
    assert tree.cat_sets == {"gender": {"Female", "Male"}, "job": {"a", "b", "c", "d"}}
    assert tree.get_real_name("gender", 1) == '"Male"' == tree.get_real_name("gender", 1.0)
    assert tree.get_real_name("age", 40.0) == "40.0"
    with pytest.raises(ValueError):
        MeanTree(dataset, encoders={"job": _encoder(["a", "b"])})  # the codes 2 and 3 do not decode
    with pytest.raises(TypeError):
        MeanTree(coded, encoders=None)


def dataset_with_coded_gender():
    frame = FRAME.assign(gender=(FRAME["gender"] == "Male").astype(int))
    return pandas_dataset(frame, TARGET, ["gender", "job"], ["age"], id_features=["row_id"])


def test_split_features_default_to_the_dataset_features(dataset):
    tree = MeanTree(dataset)
    assert [f for f in ["row_id", "age", "gender", "job", "target"] if tree.is_split_feature(f)] == [
        "age", "gender", "job"]
    assert not MeanTree(dataset, split_on_features=["job"]).is_split_feature("age")


# --- the best-split search ---------------------------------------------------------------------


class RecordingTree(MeanTree):
    """Records every candidate; scores come from ``scores`` (value -> split score)."""

    def __init__(self, x, scores=None, **kwargs):
        super().__init__(x, **kwargs)
        self.scores = scores or {}
        self.candidates = []

    def score_split(self, anode, split_value, split_feature, split_symbol):
        self.candidates.append((split_feature, split_symbol, split_value))
        score = self.scores.get(split_value)
        sizes = self.scores.get((split_value, "sizes"), (3, 3))
        return sizes, None, (score, score), score


@pytest.mark.parametrize("min_samples, rows, fractions", [
    (2, 1000, [i / 100 for i in range(1, 100)]),
    (25, 100, [0.25, 0.5, 0.75]),
    (30, 100, [0.3, 0.6000000000000001]),
    (10, 20, [0.5]),
    (2, 3, []),
    (0, 50, [i / 100 for i in range(1, 100)]),
    (-3, 50, [i / 100 for i in range(1, 100)]),
])
def test_quantile_fractions(dataset, min_samples, rows, fractions):
    tree = RecordingTree(dataset, min_samples=min_samples, split_on_features=["age"])
    with mock.patch.object(dataset, "quantiles", wraps=dataset.quantiles) as quantiles:
        tree.find_best_split(TreeNode(dataset, number_of_samples=rows))
    asked = quantiles.call_args.args[1] if quantiles.called else []
    assert asked == pytest.approx(fractions, abs=1e-12) and len(asked) == len(fractions)


def test_fractions_are_products_and_stop_short_of_one(dataset):
    tree = RecordingTree(dataset, min_samples=7, split_on_features=["age"])
    with mock.patch.object(dataset, "quantiles", wraps=dataset.quantiles) as quantiles:
        tree.find_best_split(TreeNode(dataset, number_of_samples=100))
    asked = quantiles.call_args.args[1]
    assert asked == [i * 0.07 for i in range(1, 14)]  # 0.98 is not asked


def test_thresholds_are_the_distinct_quantiles_ascending(dataset):
    tree = RecordingTree(dataset, min_samples=5, split_on_features=["age"])
    tree.find_best_split(TreeNode(dataset))
    expected = sorted(set(FRAME["age"].quantile([0.25, 0.5, 0.75]).tolist()))
    assert tree.candidates == [("age", "<=", value) for value in expected]
    assert all(type(value) is float for _, _, value in tree.candidates)


def test_median_rule_takes_the_mean_when_the_median_is_the_maximum():
    frame = pd.DataFrame({"v": [1.0, 5.0, 5.0], "c": ["a", "a", "b"]})
    data = pandas_dataset(frame, [0, 1, 0], ["c"], ["v"], shares=(1.0, 0.0))
    tree = RecordingTree(data, cont_split_mode=SplitMode.MEDIAN, split_on_features=["v"])
    tree.find_best_split(TreeNode(data))
    assert tree.candidates == [("v", "<=", 11 / 3)]


def test_features_without_candidates(dataset):
    tree = RecordingTree(dataset, split_on_features=["age", "gender", "job"])
    males = TreeNode(dataset, "`gender` == 'Male' and `job` == 0")
    assert tree.find_best_split(males) is None
    ages = FRAME["age"][FRAME["job"] == 0]  # one job, one gender: only age has candidates
    assert tree.candidates == [("age", "<=", ages.quantile(0.4))]
    with_missing = pandas_dataset(pd.DataFrame({"c": ["x", None, "x", None], "v": [1.0, np.nan, 1.0, 1.0]}),
                                  [0, 1, 0, 1], ["c"], ["v"], shares=(1.0, 0.0))
    tree = RecordingTree(with_missing, min_samples=1)
    tree.find_best_split(TreeNode(with_missing))
    # A missing value is no category, so one category and missing values give no candidate, as in
    # the frame trees; a continuous value and NaN give a threshold (whose right side is empty).
    assert tree.candidates == [("v", "<=", 1.0)]


def test_ranking_of_candidates(dataset):
    tree = RecordingTree(dataset, scores={0: float("nan"), 1: 0.4, 2: None, 3: 0.4}, split_on_features=["job"])
    best = tree.find_best_split(TreeNode(dataset))
    assert best == ((3, 3), None, "job", 1, 0.4, (0.4, 0.4))  # NaN first does not stick; ties keep the first
    scores = {0: 0.4, (0, "sizes"): (1, 9), 1: 0.4, (1, "sizes"): (4, 5)}
    tree = RecordingTree(dataset, scores=scores, split_on_features=["job"])
    assert tree.find_best_split(TreeNode(dataset))[3] == 1  # equal score, better balance
    minimise = RecordingTree(dataset, scores={0: 0.4, 3: 0.1}, maximize=False, split_on_features=["job"])
    assert minimise.find_best_split(TreeNode(dataset))[3] == 3
    nothing = RecordingTree(dataset, split_on_features=[])
    assert nothing.find_best_split(TreeNode(dataset)) is None and nothing.candidates == []


def test_empty_sides_and_empty_nodes_when_no_minimum_size_applies(dataset):
    scores = {0: 0.9, (0, "sizes"): (0, 20), 1: 0.5}
    assert RecordingTree(dataset, scores=scores, split_on_features=["job"], min_samples=0).find_best_split(
        TreeNode(dataset))[3] == 1
    assert RecordingTree(dataset, scores=scores, split_on_features=["job"], min_samples=2).find_best_split(
        TreeNode(dataset))[3] == 0
    empty = TreeNode(dataset, "`age` > 100.0")
    tree = RecordingTree(dataset, min_samples=0)
    assert empty.number_of_samples == 0 and tree.find_best_split(empty) is None


def test_search_log(dataset, caplog):
    tree = MeanTree(dataset, split_on_features=["gender", "age"], min_samples=10)
    with caplog.at_level(logging.DEBUG, logger="MeanTree"):
        best = tree.find_best_split(TreeNode(dataset, "`job` == 1"))
    messages = [record.getMessage() for record in caplog.records]
    assert best == ((3, 2), None, "age", 33.0, 1.0, (0.0, 1.0))
    assert messages == [
        "Testing split on continuous column age using SplitMode.PERCENTILES",
        "Quantile Step = 2.0",
        "Quantiles = []",
        "age split values = [33.0] , 1",
        "age <= 33.0 = 3 members not age <= 33.0 = 2 members",
        "Score where age <= 33.0 is 0.0",
        "Filter = `job` == 1 and `age` <= 33.0",
        "Score where not (age <= 33.0) is 1.0",
        "Filter = `job` == 1 and `age` > 33.0",
        "Split Score at 33.0 = 1.0",
        'Previous Best Split "None"',
        "Best Split '((3, 2), None, 'age', 33.0, 1.0, (0.0, 1.0))'",
        'Testing split on categorical column "gender"',
        "'gender' split values = ('Female',)",
        "No split",
        "Best Split '((3, 2), None, 'age', 33.0, 1.0, (0.0, 1.0))'",
    ]


def test_search_log_shows_plain_numbers(dataset, caplog):
    tree = RecordingTree(dataset, scores={np.int64(1): np.float64(0.25)}, split_on_features=["job"])
    with caplog.at_level(logging.DEBUG, logger="RecordingTree"):
        tree.find_best_split(TreeNode(dataset))
    messages = [record.getMessage() for record in caplog.records]
    assert "'job' split values = (0, 1, 2, 3)" in messages and "Split Score = 0.25" in messages
    assert messages[-1] == "Best Split '((3, 3), None, 'job', 1, 0.25, (0.25, 0.25))'"


# --- growth ------------------------------------------------------------------------------------


def test_growth_order_names_and_conditions(dataset):
    script = {"": ("age", 35.5, (0.1, 0.2)), "`age` <= 35.5": ("gender", "Male", (None, 0.4))}
    tree = BaseNamedTree(dataset, script)
    tree.build_decision_tree()
    nodes = tree.nodes
    assert tree.expanded == [0, 1, 3, 4, 2] and tree.scored == 1
    assert [n.x_mask for n in nodes[1:]] == [
        "`age` <= 35.5", "`age` > 35.5",
        "`age` <= 35.5 and `gender` == 'Male'", "`age` <= 35.5 and `gender` != 'Male'"]
    assert [n.segment_name for n in nodes[1:]] == [
        "`age` <= 35.5", "`age` > 35.5",
        "`age` <= 35.5 and `gender` == Male", "`age` <= 35.5 and `gender` != Male"]
    assert [n.child_indices for n in nodes] == [[1, 2], [3, 4], [], [], []]
    assert [(n.parent_index, n.depth) for n in nodes] == [(-1, 0), (0, 1), (0, 1), (1, 2), (1, 2)]
    assert [n.score for n in nodes] == [0.0, 0.1, 0.2, None, 0.4]
    assert [n.number_of_samples for n in nodes] == [20, 8, 12, 4, 4]
    assert all(n.y_mask is None for n in nodes) and nodes[0].y_dataset is None and nodes[1].y_dataset is None
    first = nodes
    tree.build_decision_tree()
    assert tree.nodes is first and len(tree.nodes) == 5
    vaxo_names = ScriptedTree(dataset, script)
    vaxo_names.build_decision_tree()
    assert vaxo_names.nodes[3].segment_name == '`age` <= 35.5 and `gender` == "Male"'


def test_disjoint_trees_carry_the_condition_to_both_datasets(dataset):
    tree = ScriptedTree(dataset, {"": ("job", 3, (0.1, 0.2))}, y=dataset, disjoint_mask=True)
    tree.build_decision_tree()
    root, left, right = tree.nodes
    assert root.y_dataset is dataset and root.y_mask is None
    assert (left.x_mask, left.y_mask, right.y_mask) == ("`job` == 3", "`job` == 3", "`job` != 3")


def test_growth_logs_root_and_nodes(dataset, caplog):
    tree = MeanTree(dataset, min_samples=8, split_on_features=["job"], threshold=1.0)
    with caplog.at_level(logging.DEBUG, logger="MeanTree"):
        tree.build_decision_tree()
    messages = [record.getMessage() for record in caplog.records]
    assert messages[0] == f"Expanding node root with 20 samples and score = {tree.nodes[0].score}"
    best = [m for m in messages if m.startswith("Best split is for feature")][0]
    assert best.startswith("Best split is for feature job for value ")
    assert f"Creating split {tree.nodes[1].segment_name}" in messages


@pytest.mark.parametrize("value", AWKWARD_TEXTS)
def test_conditions_select_awkward_categories_exactly(value):
    names = ["odd`name", "kind"]
    frame = pd.DataFrame({names[0]: [value, "x", value, "y", "x", value], names[1]: [1, 2, 3, 4, 5, 6]})
    data = pandas_dataset(frame, [1, 0, 1, 0, 0, 1], [names[0]], [names[1]], shares=(1.0, 0.0))
    tree = ScriptedTree(data, {"": (names[0], value, (1.0, 0.0))})
    tree.build_decision_tree()
    left, right = tree.nodes[1:]
    assert (left.number_of_samples, right.number_of_samples) == (3, 3)
    quoted = value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    assert left.segment_name == f'`odd``name` == "{quoted}"'
    assert list(data.get_segment_data(names[1], mask=left.segment_name)) == [1, 3, 6]
    assert list(data.get_segment_data(names[1], mask=left.x_mask)) == [1, 3, 6]


# --- segment read-outs -------------------------------------------------------------------------


def grown(dataset, scores, sizes, children, cls=None, **settings):
    """A tree whose nodes have the given scores, sizes and children; node i is named `job` == i."""
    tree = (cls or MeanTree)(dataset, **settings)
    for i, (score, size) in enumerate(zip(scores, sizes)):
        node = TreeNode(dataset, segment_name="" if i == 0 else f"`job` == {i}", number_of_samples=size)
        node.score = score
        tree.nodes.append(node)
    for parent, kids in children.items():
        tree.nodes[parent].child_indices.extend(kids)
        for kid in kids:
            tree.nodes[kid].parent_index = parent
    return tree


def test_read_outs_walk_right_subtrees_first(dataset):
    tree = grown(dataset, [0.1, 0.6, 0.2, 0.7, 0.8], [20, 9, 11, 4, 2], {0: [1, 2], 1: [3, 4]},
                 min_samples=4)
    assert list(tree.get_all_segments(include_segments_below_min=True)) == [
        "all", "`job`  == 2", "`job`  == 1", "`job`  == 4", "`job`  == 3"]
    assert list(tree.get_segments()) == ["`job`  == 1", "`job`  == 3"]  # 4 rows are enough, 2 are not
    assert list(tree.get_all_segments()) == ["all", "`job`  == 2", "`job`  == 1"]  # more than 4 rows
    assert list(tree.get_all_segments(simplify=False)) == ["all", "`job` == 2", "`job` == 1"]
    assert tree.has_valid_children(tree.nodes[1]) and not tree.has_valid_children(tree.nodes[2])
    assert not tree.has_valid_children(tree.nodes[3])


def test_summaries(dataset):
    tree = grown(dataset, [0.1, 0.6, None], [6, 4, 2], {0: [1, 2]}, min_samples=1,
                 dataset_segment=DatasetSegment.VALIDATION)
    segments = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    root, second, first = segments.values()
    assert root == (None, 0.1, 6, 6, "", None)
    assert first == (None, 0.6, 4, 6, "`job` == 1", "")
    assert second.score is None and list(segments) == ["all", "`job` == 2", "`job` == 1"]
    # The tree's part is its whole: the root shows all of it.
    assert root.number_of_samples / root.total_number_of_samples == 1.0
    assert MeanTree(dataset).get_segments() == {} == MeanTree(dataset).get_all_segments()


def test_of_segments_whose_simplified_names_coincide_the_later_stays(dataset):
    tree = grown(dataset, [0.1, 0.9, 0.9], [20, 9, 11], {0: [1, 2]})
    tree.nodes[1].segment_name = "`age` > 40 and `age` <= 50.0"
    tree.nodes[2].segment_name = "`age` <= 50.0 and `age` > 40.0"
    valid = tree.get_segments()
    # Both names select the same rows; node 2 is visited first, node 1 later.
    assert list(valid) == ["40.0 < `age` <= 50.0"]
    assert valid["40.0 < `age` <= 50.0"].raw_business_rule == "`age` > 40 and `age` <= 50.0"
    assert valid == {k: v for k, v in tree.get_all_segments().items() if k != "all"}


# --- segment names -----------------------------------------------------------------------------

WORKED_NAMES = [
    ('`age` <= 37.5', '`age` <= 37.5'),
    ('`hours-per-week` > 40 and `age` <= 37.5', '`age` <= 37.5 and `hours-per-week` > 40.0'),
    ('`workclass` != "Private" and `age` <= 37.5 and `age` > 25.0 and `workclass` != "Federal gov"',
     '25.0 < `age` <= 37.5 and not `workclass` in ["Federal gov", "Private"]'),
    ('`relationship` == "Husband" and `hours-per-week` > 40',
     '`hours-per-week` > 40.0 and `relationship`  == "Husband"'),
    ('`occupation` != "Farming and fishing" and `age` <= 50.0 and `age` <= 37.5 and `age` > 20.0 '
     'and `age` > 25.0', '25.0 < `age` <= 37.5 and `occupation` != "Farming and fishing"'),
    ('`relationship` == "Husband" and `workclass` != "Private" and `occupation` != "Farming and fishing" '
     'and `workclass` != "State gov"',
     '`occupation` != "Farming and fishing" and `relationship`  == "Husband" and not `workclass` in '
     '["Private", "State gov"]'),
    ('`workclass` == "Private" and `workclass` == "Local gov" and `workclass` != "State gov"',
     '`workclass`  == "Private"'),
    ('`race` != 1 and `race` != 2 and `race` != 3 and `race` != 4', '`race` == 0'),
    ('`race` != 1 and `race` != 2 and `race` != 3', '`race` in [0, 4]'),
    ('`race` != 1 and `race` != 2', 'not `race` in [1, 2]'),
    ('`race` != 0 and `race` != 1 and `race` != 2 and `race` != 3 and `race` != 4', '`race` in []'),
    ('`gender` != 0', '`gender` == 1'),
    ('`education` != 10 and `education` != 2', 'not `education` in [10, 2]'),
    ('`age` <= 20.0 and `age` > 30.0', '30.0 < `age` <= 20.0'),
]


@pytest.fixture(scope="module")
def census_tree():
    """A tree over census-like codes: three encoded categorical features, three coded ones."""
    texts = {
        "workclass": ["Federal gov", "Local gov", "Private", "State gov"],
        "occupation": ["Farming and fishing", "Sales", "Tech support"],
        "relationship": ["Husband", "Not in family", "Wife"],
    }
    counts = {"race": 5, "gender": 2, "education": 16}
    rows = 16
    columns = {name: [i % len(values) for i in range(rows)] for name, values in texts.items()}
    columns.update({name: [i % count for i in range(rows)] for name, count in counts.items()})
    columns.update({"age": np.linspace(17, 90, rows), "hours-per-week": np.linspace(1, 99, rows)})
    frame = pd.DataFrame(columns)
    data = pandas_dataset(frame, [0, 1] * 8, list(texts) + list(counts), ["age", "hours-per-week"],
                          shares=(1.0, 0.0))
    encoders = {name: _encoder(values) for name, values in texts.items()}
    return MeanTree(data, encoders=encoders)


@pytest.mark.parametrize("raw, simplified", WORKED_NAMES)
def test_worked_segment_names(census_tree, raw, simplified):
    assert census_tree.simplify_segment_name(raw) == simplified
    assert census_tree.simplify_segment_name(raw, quote_cat=True) == simplified


@pytest.mark.parametrize("raw, simplified", [
    ("", ""),
    ("`unknown` == 3", ""),
    ("`age` != 3", ""),  # a continuous feature with neither bound
    ("`education` == 3 and `education` != 4 and `education` == 5", "`education`  == 3"),
])
def test_segment_name_edge_cases(census_tree, raw, simplified):
    assert census_tree.simplify_segment_name(raw) == simplified


def test_segment_names_order_features_by_their_quoted_tokens(dataset):
    frame = pd.DataFrame({"a": [1.0, 2.0], "a_b": [1.0, 2.0], "age2": [1.0, 2.0], "age": [1.0, 2.0],
                          "B": [1.0, 2.0]})
    data = pandas_dataset(frame, [0, 1], [], list(frame.columns), shares=(1.0, 0.0))
    name = "`age` > 1 and `age2` > 1 and `a` > 1 and `a_b` > 1 and `B` > 1"
    assert MeanTree(data).simplify_segment_name(name) == (
        "`B` > 1.0 and `a_b` > 1.0 and `a` > 1.0 and `age2` > 1.0 and `age` > 1.0")
    plain = MeanTree(dataset)  # no encoders: no complement is ever taken
    assert plain.simplify_segment_name("`job` != 0 and `job` != 1 and `job` != 2") == "not `job` in [0, 1, 2]"


@pytest.mark.parametrize("raw, error", [
    ("`job` <= 3", IndexError), ("`job`", ValueError), ("`age` <=", SyntaxError), ('`age` > "x"', ValueError),
    ("`age` > `job`", ValueError),
])
def test_malformed_segment_names(dataset, raw, error):
    with pytest.raises(error):
        MeanTree(dataset).simplify_segment_name(raw)


# --- drawing -----------------------------------------------------------------------------------

DOT_EXAMPLE = '''digraph {
 labelloc="t"
 label="Abstract Decision Tree"
0 [label = "score = 0.3127
size = 1000", color = blue, shape=circle]
0 -> 1 [label = "`age` <= 35.5"]
0 -> 2 [label = "`age` > 35.5"]
2 [label = "score = 0.2170
size = 520", color = blue, shape=circle]
1 [label = "score = 0.4511
size = 480", color = red, shape=circle]

}'''


class TitledTree(MeanTree):
    title = "Abstract Decision Tree"

    def get_title(self):
        return self.title


def test_dot_example(dataset):
    tree = MeanTree(dataset, maximize=True, threshold=0.4, min_samples=2)
    for name, score, size in [("", 0.3127, 1000), ("`age` <= 35.5", 0.4511, 480), ("`age` > 35.5", 0.217, 520)]:
        node = TreeNode(dataset, segment_name=name, number_of_samples=size)
        node.score = score
        tree.nodes.append(node)
    tree.nodes[0].child_indices = [1, 2]
    assert tree.as_dot() == DOT_EXAMPLE
    parse_dot(tree.as_dot())


def test_dot_edge_cases(dataset):
    empty = MeanTree(dataset)
    assert empty.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'
    tree = grown(dataset, [None, -0.00001, 0.75], [10, 1, 2], {0: [1, 2]}, min_samples=2)
    dot = tree.as_dot()
    assert '0 [label = "score = None\nsize = 10", color = blue, shape=circle]' in dot
    assert '1 [label = "score = -0.0000\nsize = 1", color = blue, shape=square]' in dot
    assert '2 [label = "score = 0.7500\nsize = 2", color = red, shape=circle]' in dot
    assert parse_dot(dot).edges == [("0", "1", {"label": "`job` == 1"}), ("0", "2", {"label": "`job` == 2"})]


@pytest.mark.parametrize("value", AWKWARD_TEXTS + ["x and y", "\\", '"', "tab\there", "\r\n"])
def test_dot_is_valid_for_any_value(dataset, value):
    tree = grown(dataset, [0.5, float("nan"), 0.1], [10, 5, 5], {0: [1, 2]}, cls=TitledTree)
    tree.nodes[1].segment_name = f'`job` == "{value}"'
    tree.nodes[2].segment_name = f'`job` != "{value}"'
    tree.title = f"Feature [{value}] Drift RCA Decision Tree"
    graph = parse_dot(tree.as_dot())
    labels = [attributes["label"] for _, _, attributes in graph.edges]
    expected = [name.split(" and ")[-1].strip() for name in (tree.nodes[1].segment_name, tree.nodes[2].segment_name)]
    assert labels == expected
    assert graph.attributes["label"] == f"Feature [{value}] Drift RCA Decision Tree"
    assert graph.nodes["1"]["label"] == "score = nan\nsize = 5"

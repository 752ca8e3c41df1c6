"""Checks of the drift and metric segment trees over dataset objects and their split scoring."""
import logging
import re

import numpy as np
import pandas as pd
import pytest

from tests.dot_support import parse_dot
from tests.object_tree_support import CATEGORICAL, CONTINUOUS, mixed_frame, pandas_dataset, split_rows
from tests.reference.object_trees import drift_reference, metric_reference
from vaxo import algorithms
from vaxo.algorithms.abstract_dataset_decision_tree import SplitMode, TreeNode
from vaxo.algorithms.drift_dataset_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.metric_dataset_decision_tree import VaxoMetricDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import proxy_calculation_for_type
from vaxo.datasets import BiasDataset, DatasetSegment
from vaxo.drift_measures import DriftMeasure, kolmogorov_smirnov, psi
from vaxo.metrics import accuracy, metric_diff, true_pos_rate

NUMERIC = ["age", "hours", "level", "score"]
SHARES = (0.5, 0.3)


class Model:
    """Predicts the target, wrong for most older rows of level 1."""

    def __init__(self, frame, target):
        self.truth = dict(zip(frame["score"], target))

    def predict(self, features):
        truth = np.array([self.truth[value] for value in features["score"]])
        wrong = (features["age"].to_numpy() > 45) & (features["level"].to_numpy() == 1)
        flip = np.random.default_rng(9).random(len(features)) < 0.6
        return np.where(wrong & flip, 1 - truth, truth)


def target_of(n, seed):
    return (np.random.default_rng(seed).random(n) < 0.5).astype(np.int64)


class WholeDatasetDrift(VaxoDriftDecisionTree):
    """Scores every side with its full condition over the whole datasets."""

    def score_condition(self, condition):
        return super().score_condition(condition)


class WholeDatasetMetric(VaxoMetricDecisionTree):
    def score_condition(self, condition):
        return super().score_condition(condition)


def node_table(tree):
    return [(node.segment_name, node.score, node.number_of_samples, node.child_indices) for node in tree.nodes]


def reference_table(nodes):
    return [(node.name, node.score, node.size, node.children) for node in nodes]


# --- growth against the plain transcription ---------------------------------------------------


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("maximize, threshold", [(True, 0.5), (False, 0.002)])
@pytest.mark.parametrize("cls", [VaxoDriftDecisionTree, WholeDatasetDrift])
def test_drift_tree_equals_reference(seed, maximize, threshold, cls):
    n = 300
    base_frame = mixed_frame(n, seed, awkward=seed == 2)
    comparison_frame = mixed_frame(n, seed + 10, drift=True, awkward=seed == 2)
    base = pandas_dataset(base_frame, target_of(n, seed), CATEGORICAL, CONTINUOUS, shares=SHARES)
    comparison = pandas_dataset(comparison_frame, target_of(n, seed + 1), CATEGORICAL, CONTINUOUS)
    settings = dict(threshold=threshold, maximize=maximize, min_samples=30, max_depth=3)
    tree = cls(base, comparison, "score", **settings)
    tree.build_decision_tree()
    expected = drift_reference(base_frame, comparison_frame, "score", CATEGORICAL, CONTINUOUS,
                               list(base_frame.columns), NUMERIC, **settings).grow()
    assert len(tree.nodes) > 3
    assert node_table(tree) == reference_table(expected)


@pytest.mark.parametrize("score", ["hours", "kind", "score"])  # missing numbers, missing texts, drift
@pytest.mark.parametrize("cls", [VaxoDriftDecisionTree, WholeDatasetDrift])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the test orders texts
def test_kolmogorov_smirnov_tree_tests_the_values_present(score, cls):
    n = 400
    base_frame = mixed_frame(n, 3)
    comparison_frame = mixed_frame(n, 13, drift=True)
    base = pandas_dataset(base_frame, target_of(n, 3), CATEGORICAL, CONTINUOUS, shares=SHARES)
    comparison = pandas_dataset(comparison_frame, target_of(n, 4), CATEGORICAL, CONTINUOUS)
    settings = dict(threshold=1e-30, maximize=False, min_samples=30, max_depth=3)
    tree = cls(base, comparison, score, measure=kolmogorov_smirnov, **settings)
    tree.build_decision_tree()
    expected = drift_reference(base_frame, comparison_frame, score, CATEGORICAL, CONTINUOUS,
                               list(base_frame.columns), NUMERIC, measure=kolmogorov_smirnov,
                               **settings).grow()
    assert len(tree.nodes) > 1 and not np.isnan(tree.nodes[0].score)
    assert node_table(tree) == reference_table(expected)


@pytest.mark.parametrize("bias", [False, True])
@pytest.mark.parametrize("cls", [VaxoMetricDecisionTree, WholeDatasetMetric])
def test_metric_tree_equals_reference(bias, cls):
    n = 600
    frame = mixed_frame(n, 5, awkward=True)
    target = target_of(n, 6)
    protected = np.random.default_rng(7).integers(0, 2, n) if bias else None
    dataset = pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, shares=SHARES, protected=protected)
    model = Model(frame, target)
    settings = dict(threshold=0.75, maximize=False, min_samples=15, max_depth=3)
    tree = cls(dataset, model, **settings)
    tree.build_decision_tree()
    valid = split_rows(n, SHARES)[1]
    rows = frame.iloc[valid]
    expected = metric_reference(rows, model.predict(rows), target[valid], CATEGORICAL, CONTINUOUS,
                                list(frame.columns), NUMERIC, **settings).grow()
    assert len(tree.nodes) > 3
    assert node_table(tree) == reference_table(expected)


def test_metric_diff_tree_equals_reference():
    n = 600
    frame = mixed_frame(n, 8)
    target = target_of(n, 9)
    protected = np.random.default_rng(10).integers(0, 3, n)
    dataset = pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, shares=SHARES, protected=protected)
    model = Model(frame, target)
    params = BiasParams("group", [0], [1, 2], 1, 0)
    settings = dict(threshold=0.3, min_samples=20, max_depth=2)
    tree = VaxoMetricDecisionTree(dataset, model, metric=true_pos_rate, use_metric_diff=True,
                                  bias_params=params, **settings)
    tree.build_decision_tree()
    valid = split_rows(n, SHARES)[1]
    rows = frame.iloc[valid]
    expected = metric_reference(rows, model.predict(rows), target[valid], CATEGORICAL, CONTINUOUS,
                                list(frame.columns), NUMERIC, metric=true_pos_rate,
                                protected=protected[valid], groups=([0], [1, 2], 1, 0), **settings).grow()
    assert len(tree.nodes) > 1
    assert node_table(tree) == reference_table(expected)


def test_grown_trees_read_out_and_draw(caplog):
    n = 300
    base_frame = mixed_frame(n, 2, awkward=True)
    base = pandas_dataset(base_frame, target_of(n, 1), CATEGORICAL, CONTINUOUS)
    comparison = pandas_dataset(mixed_frame(n, 12, drift=True, awkward=True), target_of(n, 2),
                                CATEGORICAL, CONTINUOUS)
    tree = VaxoDriftDecisionTree(base, comparison, "score", threshold=0.5, min_samples=30, max_depth=3)
    with caplog.at_level(logging.DEBUG, logger="VaxoDriftDecisionTree"):
        tree.build_decision_tree()
    assert not any("np." in record.getMessage() for record in caplog.records)
    segments = tree.get_all_segments(include_segments_below_min=True)
    assert len(segments) == len(tree.nodes) and segments["all"].total_number_of_samples == n
    critical = tree.get_segments()
    assert critical and all(summary.score > 0.5 for summary in critical.values())
    graph = parse_dot(tree.as_dot())
    assert graph.attributes["label"] == "Feature [score] Drift RCA Decision Tree"
    assert sorted(graph.nodes) == sorted(str(i) for i in range(len(tree.nodes)))
    labels = {(int(a), int(b)): attributes["label"] for a, b, attributes in graph.edges}
    for (parent, child), label in labels.items():
        assert tree.nodes[child].segment_name.endswith(label)


INTERFACE = frozenset(name for name in dir(BiasDataset) if not name.startswith("_"))


class InterfaceOnly:
    """A dataset seen through the members of the dataset interface alone."""

    def __init__(self, dataset):
        self._dataset = dataset

    def __getattr__(self, name):
        if name not in INTERFACE:
            raise AttributeError(f"{name} is no member of the dataset interface")
        member = getattr(self._dataset, name)
        if name == "filter":
            return lambda *args, **kwargs: InterfaceOnly(member(*args, **kwargs))
        return member


BiasDataset.register(InterfaceOnly)


def test_trees_grow_through_the_dataset_interface_alone():
    n = 300
    frame, comparison_frame = mixed_frame(n, 21, awkward=True), mixed_frame(n, 22, drift=True, awkward=True)
    target, protected = target_of(n, 23), np.random.default_rng(24).integers(0, 2, n)

    def datasets():
        return (pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, protected=protected),
                pandas_dataset(comparison_frame, target, CATEGORICAL, CONTINUOUS, protected=protected))

    settings = dict(threshold=0.4, min_samples=30, max_depth=3)
    trees = []
    for wrap in (lambda d: d, InterfaceOnly):
        base, comparison = (wrap(d) for d in datasets())
        drift = VaxoDriftDecisionTree(base, comparison, "score", **settings)
        metric = VaxoMetricDecisionTree(wrap(datasets()[0]), Model(frame, target), maximize=False,
                                        **settings)
        for tree in (drift, metric):
            tree.build_decision_tree()
        trees.append((node_table(drift), node_table(metric), list(metric.get_segments())))
    assert trees[0] == trees[1] and len(trees[0][0]) > 3 and len(trees[0][1]) > 1


# --- the drift tree ----------------------------------------------------------------------------


@pytest.fixture()
def drift_pair():
    n = 200
    base = pandas_dataset(mixed_frame(n, 3), target_of(n, 3), CATEGORICAL, CONTINUOUS)
    comparison = pandas_dataset(mixed_frame(n, 4, drift=True), target_of(n, 4), CATEGORICAL, CONTINUOUS)
    return base, comparison


def test_drift_tree_settings(drift_pair):
    base, comparison = drift_pair
    tree = VaxoDriftDecisionTree(base, comparison, "age")
    assert (tree.threshold, tree.min_samples, tree.max_depth, tree.maximize, tree.find_most_granular) == (
        0.5, 2, -1, True, False)
    assert tree.dataset_segment is DatasetSegment.ALL and tree.continuous_split_mode is SplitMode.PERCENTILES
    assert tree.disjoint_mask is True and tree.drift_measure is psi and tree.nodes == []
    assert tree.x is base and tree.y is comparison and tree.kwargs == {}
    assert tree.get_title() == "Feature [age] Drift RCA Decision Tree"
    assert [f for f in base.feature_names if tree.is_split_feature(f)] == ["hours", "level", "kind", "score"]
    narrow = VaxoDriftDecisionTree(base, comparison, "age", split_on_features=["age", "kind"])
    assert [f for f in base.feature_names if narrow.is_split_feature(f)] == ["kind"]
    with pytest.raises(TypeError, match="multiple values"):
        VaxoDriftDecisionTree(base, comparison, "age", dataset_segment=DatasetSegment.VALIDATION)


def test_drift_scores_use_the_measure_with_every_further_keyword(drift_pair):
    base, comparison = drift_pair
    seen = []

    def measure(expected, new, **kwargs):
        seen.append(kwargs)
        return DriftMeasure("mean_shift", float(np.mean(new) - np.mean(expected)))

    edges = [-5.0, 0.0, 5.0]
    tree = VaxoDriftDecisionTree(base, comparison, "score", measure=measure, breakpoints=edges)
    root = TreeNode(base, y_dataset=comparison)
    assert tree.calculate_score(root) == float(np.mean(comparison.feature("score")) - np.mean(base.feature("score")))
    assert seen == [{"breakpoints": edges}]
    psi_tree = VaxoDriftDecisionTree(base, comparison, "score", breakpoints=edges)
    assert psi_tree.calculate_score(root) == psi(base.feature("score"), comparison.feature("score"),
                                                 breakpoints=edges).value


def test_drift_tree_needs_base_rows(drift_pair):
    base, comparison = drift_pair
    empty = base.filter("`age` > 1000.0")
    with pytest.raises(ValueError, match="^The dataset has no data to use for drift calculation.$"):
        VaxoDriftDecisionTree(empty, comparison, "score")
    tree = VaxoDriftDecisionTree(base, comparison.filter("`age` > 1000.0"), "score",
                                 measure=lambda a, b: DriftMeasure("n", len(b)))
    assert tree.score_condition("") == 0


# --- split scoring -----------------------------------------------------------------------------


class TableDrift(VaxoDriftDecisionTree):
    """Side scores from a table of full condition texts; records what was scored."""

    def __init__(self, base, comparison, table, **kwargs):
        super().__init__(base, comparison, "s", **kwargs)
        self.table = table
        self.asked = []

    def score_condition(self, condition):
        self.asked.append(condition)
        return self.table.get(condition, 0.0)


@pytest.fixture()
def counting_pair():
    n = 24
    frame = pd.DataFrame({"v": np.arange(n, dtype=float), "c": ["x", "it's"] * 12, "s": np.zeros(n)})
    frame.loc[[22, 23], "v"] = np.nan
    data = pandas_dataset(frame, np.zeros(n, dtype=int), ["c"], ["v", "s"])
    return data


LEFT, RIGHT = "`v` <= 3.0", "`v` > 3.0"
NODE = "`v` <= 8.0"


@pytest.mark.parametrize("node_mask, value, settings, table, expected, asked", [
    # The sides are the children's rows: the 2 rows missing v are on neither side.
    ("", 0.0, {}, {}, ((1, 21), None, (None, None), None), []),
    ("", 21.0, {}, {}, ((22, 0), None, (None, None), None), []),
    ("", 19.0, {}, {}, ((20, 2), None, (0.0, 0.0), 0.0), ["`v` <= 19.0", "`v` > 19.0"]),
    ("", 3.0, {"min_samples": 10}, {RIGHT: 0.7}, ((4, 18), None, (None, 0.7), 0.7), [RIGHT]),
    (NODE, 3.0, {"min_samples": 10}, {}, ((4, 5), None, (0.0, 0.0), 0.0),
     [f"{NODE} and {LEFT}", f"{NODE} and {RIGHT}"]),
    ("", 3.0, {}, {LEFT: 0.3, RIGHT: 0.7}, ((4, 18), None, (0.3, 0.7), 0.7), [LEFT, RIGHT]),
    ("", 3.0, {"maximize": False}, {LEFT: 0.3, RIGHT: 0.7}, ((4, 18), None, (0.3, 0.7), 0.3), [LEFT, RIGHT]),
    ("", 3.0, {}, {LEFT: None, RIGHT: 0.4}, ((4, 18), None, (None, 0.4), 0.4), [LEFT, RIGHT]),
    ("", 3.0, {}, {LEFT: None, RIGHT: None}, ((4, 18), None, (None, None), None), [LEFT, RIGHT]),
    ("", 3.0, {}, {LEFT: 0.1, RIGHT: np.nan}, ((4, 18), None, (0.1, np.nan), 0.1), [LEFT, RIGHT]),
])
def test_split_scoring(counting_pair, node_mask, value, settings, table, expected, asked):
    tree = TableDrift(counting_pair, counting_pair, table, **settings)
    node = TreeNode(counting_pair, node_mask)
    result = tree.score_split(node, split_value=value, split_feature="v", split_symbol="<=")
    assert repr(result) == repr(expected)
    assert tree.asked == asked


def test_a_nan_left_score_is_the_split_score(counting_pair):
    for maximize in (True, False):
        tree = TableDrift(counting_pair, counting_pair, {LEFT: np.nan, RIGHT: 0.2}, maximize=maximize)
        sizes, _, _, score = tree.score_split(TreeNode(counting_pair), 3.0, "v", "<=")
        assert np.isnan(score)


def test_split_texts_and_log(counting_pair, caplog):
    tree = TableDrift(counting_pair, counting_pair, {})
    node = TreeNode(counting_pair, NODE)
    with caplog.at_level(logging.DEBUG, logger="TableDrift"):
        tree.score_split(node, split_value="it's", split_feature="c", split_symbol="==")
        tree.score_split(node, split_value=np.int64(3), split_feature="v", split_symbol="<=")
    left = f"{NODE} and `c` == 'it\\'s'"
    assert tree.asked == [left, f"{NODE} and not `c` == 'it\\'s'", f"{NODE} and `v` <= 3",
                          f"{NODE} and `v` > 3"]
    assert [record.getMessage() for record in caplog.records][:5] == [
        "c == it's = 4 members not c == it's = 5 members",
        "Score where c == it's is 0.0",
        f"Filter = {left}",
        "Score where not (c == it's) is 0.0",
        f"Filter = {NODE} and not `c` == 'it\\'s'",
    ]


@pytest.mark.parametrize("feature, value, symbol, sides", [
    ("v", 10.0, "<=", (11, 11)),  # the 2 rows missing v are on neither side, as in the children
    ("c", "x", "==", (12, 12)),
])
def test_sides_are_counted_and_scored_as_the_children_hold_them(counting_pair, feature, value, symbol, sides):
    rows = []
    tree = TableDrift(counting_pair, counting_pair, {})
    tree.score_condition = lambda condition: rows.append(counting_pair.filter_count(condition)) or 0.0
    node = TreeNode(counting_pair)
    result = tree.score_split(node, value, feature, symbol)
    assert result[0] == sides and rows == list(sides)
    children = [tree.create_split_node(node, value, child, feature) for child in
                (("<=", ">") if symbol == "<=" else ("==", "!="))]
    assert tuple(child.number_of_samples for child in children) == sides


# --- the metric tree ---------------------------------------------------------------------------


@pytest.fixture()
def metric_data():
    n = 100
    frame = mixed_frame(n, 11)
    target = target_of(n, 12)
    return frame, target, pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, shares=SHARES)


def test_metric_tree_settings(metric_data):
    frame, target, dataset = metric_data
    tree = VaxoMetricDecisionTree(dataset, Model(frame, target))
    assert tree.metric is accuracy and tree.get_title() == "accuracy metric RCA Decision Tree"
    assert (tree.maximize, tree.threshold, tree.min_samples, tree.max_depth) == (True, 0.5, 2, -1)
    assert (tree.use_metric_diff, tree.find_most_granular, tree.bias_params, tree.protected) == (
        False, False, None, None)
    assert tree.dataset_segment is DatasetSegment.VALIDATION and tree.number_of_samples == 30
    assert (tree.positive_outcome_label, tree.privileged, tree.handler) == (None, None, None)
    other = VaxoMetricDecisionTree(dataset, Model(frame, target))
    pattern = r"prediction_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"
    assert re.fullmatch(pattern, tree.pred_label) and tree.pred_label != other.pred_label


def test_metric_scores_come_from_the_prediction_cache(metric_data):
    frame, target, dataset = metric_data
    model = Model(frame, target)
    tree = VaxoMetricDecisionTree(dataset, model)
    cache = dataset.get_predictions_cache()
    condition = "`level` == 1"
    assert tree.score_condition(condition) == tree.score_from_cache(cache, condition)
    valid = frame.iloc[split_rows(len(frame), SHARES)[1]].reset_index(drop=True)
    rows = (valid["level"] == 1).to_numpy()
    expected = accuracy(pred=model.predict(valid)[rows], label=target[split_rows(len(frame), SHARES)[1]][rows])
    assert tree.score_condition(condition) == expected["accuracy"]
    assert tree.calculate_score(TreeNode(dataset, dataset_segment=DatasetSegment.VALIDATION)) == \
        tree.score_condition("")


def test_metric_receives_the_bias_settings(metric_data):
    frame, target, dataset = metric_data
    seen = []

    def recorded(**kwargs):
        seen.append({key: kwargs[key] for key in ("positive_outcome_label", "privileged", "protected")})
        return {"recorded": 0.5}

    recorded.__name__ = "recorded"
    VaxoMetricDecisionTree(dataset, Model(frame, target), metric=recorded).score_condition("")
    assert seen == [{"positive_outcome_label": None, "privileged": None, "protected": None}]


def test_metric_tree_refusals(metric_data):
    frame, target, dataset = metric_data
    no_validation = pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, shares=(0.7, 0.0))
    with pytest.raises(ValueError, match="^The dataset has no validation data.$"):
        VaxoMetricDecisionTree(no_validation, Model(frame, target))
    one_row = pandas_dataset(frame.iloc[:3], target[:3], CATEGORICAL, CONTINUOUS, shares=(0.34, 0.34))
    assert VaxoMetricDecisionTree(one_row, Model(frame, target)).number_of_samples == 1
    with pytest.raises(ValueError, match="'model' argument must be a model wrapper"):
        VaxoMetricDecisionTree(dataset, None)
    with pytest.raises(TypeError, match="multiple values"):
        VaxoMetricDecisionTree(dataset, Model(frame, target), dataset_segment=DatasetSegment.ALL)


def test_predictions_handler(metric_data):
    frame, target, dataset = metric_data
    calls = []

    @proxy_calculation_for_type("predictions", pd.DataFrame)
    def predict_frame(model, data, prediction_label, target_label, exclude_labels):
        calls.append((prediction_label, len(data), exclude_labels))
        scored = data.assign(made=model.predict(data), target=list(target_label))
        return scored, "made"

    model = Model(frame, target)
    tree = VaxoMetricDecisionTree(dataset, model, metric=metric_diff_free_accuracy)
    assert tree.handler is predict_frame and tree.pred_label == "made" and len(calls) == 1
    assert calls[0][1:] == (30, None) and calls[0][0].startswith("prediction_")
    valid = frame.iloc[split_rows(len(frame), SHARES)[1]].reset_index(drop=True)
    assert tree.score_condition("") == accuracy(pred=model.predict(valid), label=target[50:80])["accuracy"]
    tree.build_decision_tree()
    assert len(calls) == 1  # the handler predicts once; the cache answers every condition


def metric_diff_free_accuracy(data=None, pred=None, label=None, **kwargs):
    return {"metric_diff_free_accuracy": accuracy(pred=pred, label=label)["accuracy"]}


def test_metric_diff_scores_and_bias_datasets(metric_data):
    frame, target, _ = metric_data
    protected = np.random.default_rng(13).integers(0, 2, len(frame))
    dataset = pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, shares=SHARES, protected=protected)
    params = BiasParams("group", 1, 0, 1, 0)
    tree = VaxoMetricDecisionTree(dataset, Model(frame, target), use_metric_diff=True, bias_params=params)
    valid = split_rows(len(frame), SHARES)[1]
    assert list(tree.protected) == list(protected[valid])
    assert list(tree.pred_data["group"]) == list(protected[valid])
    predictions = tree.pred_data[tree.pred_label]
    expected = metric_diff(metric=accuracy, pred=predictions, label=pd.Series(target[valid]),
                           protected=pd.Series(protected[valid]), privileged=1, unprivileged=0)
    assert tree.score_condition("") == expected["accuracy"]


def test_package_publishes_the_dataset_trees():
    assert algorithms.VaxoDriftDecisionTreeDataset is VaxoDriftDecisionTree
    assert algorithms.VaxoMetricDecisionTreeDataset is VaxoMetricDecisionTree
    assert algorithms.__all__[:4] == ["VaxoDriftDecisionTreeDataset", "VaxoDriftDecisionTreePandas",
                                      "VaxoMetricDecisionTreeDataset", "VaxoMetricDecisionTreePandas"]

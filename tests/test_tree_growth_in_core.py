"""Frame trees grown wholly in the compiled core, alone and side by side: the same trees as their own
growth (the driver that searches, measures and splits node by node in Python), node for node: the
same rows, scores (and their types), names, depths and links, on any number of threads.
"""
import math
import os
import signal
import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from vaxo import _native
from vaxo._validation import threshold_float

from vaxo.algorithms import _core_growth, _shared_work, _split_engine
from vaxo.algorithms.abstract_decision_tree import BaseDecisionTree, frame_arrays
from vaxo.algorithms.concept_drift_decision_tree import VaxoConceptDriftDecisionTree
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree
from vaxo.drift_measures import (earth_mover_distance, jensen_shannon, jensen_shannon_distance, kl_divergence,
                                 kolmogorov_smirnov, psi)
from vaxo.metrics import (accuracy, demographic_parity, equal_opportunity, individual_fairness, true_neg_rate,
                          true_pos_rate)

from .subprocess_support import HUNG_AFTER, start_python

ROWS = 1500
LARGE_ROWS = 12000
EDGES = [-3.0, -1.5, -0.5, 0.0, 0.5, 1.5, 3.0]


def _frames(rows, seed=11):
    rng = np.random.default_rng(seed)
    frames = []
    for shift in (0.0, 0.6):
        frame = pd.DataFrame({
            "a": rng.normal(size=rows),
            "r": np.round(rng.normal(size=rows), 1),
            "k": rng.integers(0, 4, rows),
            "t": rng.choice(["x", "y", "z"], rows).astype(object),
        })
        frame.loc[rng.random(rows) < 0.05, "r"] = np.nan
        frame.loc[rng.random(rows) < 0.05, "t"] = None
        frame["a"] = frame["a"] + shift * (frame["k"] == 1)
        frame["s"] = np.where(rng.random(rows) < 0.2, rng.normal(size=rows) + shift, rng.normal(size=rows))
        # The target: its rate follows a, and turns where k is 2 in the comparison frame.
        rate = np.where((frame["k"] == 2) & (shift > 0), 0.8 - 0.6 * (frame["a"] > 0), 0.2 + 0.6 * (frame["a"] > 0))
        frame["y"] = (rng.random(rows) < rate).astype(int)
        frames.append(frame)
    return frames


X, Y = _frames(ROWS)
# Samples beyond those of SciPy's exact two-sample distribution: p-values that the core leaves to
# SciPy, so that the search's best splits are bands of candidates, rescored.
LARGE = _frames(LARGE_ROWS, seed=5)
ARGS = dict(categorical=["k", "t"], continuous=["a", "r", "s"], min_samples=60, max_depth=4)

# (score feature, measure, further settings, maximize, threshold)
TREES = {
    "ks of a continuous column": ("a", kolmogorov_smirnov, {}, False, 1e-4),
    "ks of a column with missing values": ("r", kolmogorov_smirnov, {}, False, 1e-4),
    "ks of texts": ("t", kolmogorov_smirnov, {}, False, 0.01),
    "ks most granular": ("s", kolmogorov_smirnov, {"find_most_granular": True}, False, 0.5),
    "psi over edges": ("a", psi, {"breakpoints": EDGES}, True, 0.2),
    "psi of categories": ("k", psi, {"is_categorical": True}, True, 0.02),
    "jensen-shannon over edges": ("s", jensen_shannon, {"breakpoints": EDGES}, True, 0.1),
    "jensen-shannon of texts": ("t", jensen_shannon, {"is_categorical": True}, True, 0.05),
    "jensen-shannon below, unlimited depth": ("a", jensen_shannon, {"breakpoints": EDGES, "max_depth": -1},
                                              False, 0.01),
    "ks of large samples": ("s", kolmogorov_smirnov, {"large": True, "min_samples": 1500, "max_depth": 3}, False,
                            1e-30),
    "ks of large samples, above": ("r", kolmogorov_smirnov, {"large": True, "min_samples": 1500, "max_depth": 3},
                                   True, 2.0),
    "concept of large samples, below": ("s", jensen_shannon_distance,
                                        {"large": True, "concept": True, "min_samples": 1500, "max_depth": 3},
                                        False, 1e-6),
    # metric trees of the base frame's predictions of y (their scores are the tree's own)
    "accuracy below": ("y", accuracy, {"metric": {}}, False, 0.0),
    "true positive rate above, most granular": ("y", true_pos_rate,
                                                {"metric": {"positive_outcome_label": 1}, "find_most_granular": True},
                                                True, 0.5),
    "demographic parity difference": ("y", demographic_parity,
                                      {"metric": {"use_metric_diff": True, "positive_outcome_label": 1,
                                                  "privileged": [0], "unprivileged": [1, 2, 3]}}, True, 2.0),
    # concept trees of the target y, whose scores of 0.0 stop a node
    "concept kl of a continuous column": ("a", kl_divergence, {"concept": True}, True, 5.0),
    "concept kl of categories": ("k", kl_divergence, {"concept": True}, True, 5.0),
    "concept jensen-shannon of texts, below": ("t", jensen_shannon_distance, {"concept": True}, False, 1e-3),
    "concept earth mover most granular": ("s", earth_mover_distance,
                                          {"concept": True, "find_most_granular": True, "number_of_bins": 4},
                                          True, 0.01),
}


def _tree(case, threshold=None):
    feature, measure, more, maximize, listed = TREES[case]
    threshold = listed if threshold is None else threshold
    more = dict(more)
    x, y = LARGE if more.pop("large", False) else (X, Y)
    metric = more.pop("metric", None)
    if metric is not None:
        features = x.drop(columns=[feature])
        predictions = np.where(features["a"] > 0.3, 1, 0) ^ (features["k"].to_numpy() == 3)
        return VaxoMetricDecisionTree(features, x[[feature]], metric=measure, predictions=predictions,
                                      protected=features["k"].to_numpy(), maximize=maximize, threshold=threshold,
                                      **{**ARGS, **more, **metric})
    if more.pop("concept", False):
        return VaxoConceptDriftDecisionTree(x, y, feature, "y", measure=measure, maximize=maximize,
                                            threshold=threshold, **{**ARGS, **more})
    return VaxoDriftDecisionTree(x, y, feature, measure=measure, maximize=maximize, threshold=threshold,
                                 **{**ARGS, **more})


def nodes(tree):
    return [(node.segment_name, type(node.score).__name__, repr(node.score), node.depth, node.parent_index,
             node.child_indices, node._x_rows.tolist(), node._y_rows.tolist(), node.number_of_samples,
             node.x_mask.dtype.str, np.flatnonzero(node.x_mask).tolist(), np.flatnonzero(node.y_mask).tolist())
            for node in tree.nodes]


def _own_growth(case, threshold=None):
    tree = _tree(case, threshold)
    BaseDecisionTree.build_decision_tree(tree)
    return nodes(tree)


OWN = {}


def own_growth(case):
    if case not in OWN:
        OWN[case] = _own_growth(case)
    return OWN[case]


@pytest.fixture
def threads(request, monkeypatch):
    monkeypatch.setattr(_split_engine.SplitSearch, "threads", request.param)
    return request.param


@pytest.mark.parametrize("threads", [1, 2, 5, 14], indirect=True)
@pytest.mark.parametrize("case", list(TREES))
def test_a_tree_grown_in_the_core_is_its_own_growth(case, threads):
    tree = _tree(case)
    assert tree.core_growth() is not None
    tree.build_decision_tree()
    assert len(tree.nodes) > 1
    assert nodes(tree) == own_growth(case)


@pytest.mark.parametrize("threads", [1, 2, 5, 14], indirect=True)
def test_trees_grown_side_by_side_are_grown_alone(threads):
    # Every tree at once, in a run's scope: the psi and Jensen-Shannon trees of a column take each
    # other's answers where they reach the same node, whichever grows there first.
    with _shared_work.shared_tree_work():
        frame_arrays(X, copy=False)
        frame_arrays(Y, copy=False)
        trees = [_tree(case) for case in TREES]
        _core_growth.grow_side_by_side([tree.core_growth() for tree in trees])
        for tree in trees:
            tree.build_decision_tree()  # grown beside: kept
    assert [nodes(tree) for tree in trees] == [own_growth(case) for case in TREES]


class _OwnScore(VaxoDriftDecisionTree):
    def calculate_score(self, anode):
        return super().calculate_score(anode)


class _OwnStop(VaxoDriftDecisionTree):
    def stop_split(self, anode):
        return super().stop_split(anode)


@pytest.mark.parametrize("kind, case", [(_OwnScore, "psi over edges"), (_OwnStop, "jensen-shannon over edges")])
def test_a_tree_that_replaces_a_step_of_its_growth_grows_on_its_own(kind, case):
    feature, measure, more, maximize, threshold = TREES[case]
    tree = kind(X, Y, feature, measure=measure, maximize=maximize, threshold=threshold, **{**ARGS, **more})
    assert tree.core_growth() is None
    tree.build_decision_tree()
    assert nodes(tree) == own_growth(case)


@pytest.mark.parametrize("side_by_side", [False, True], ids=["alone", "side by side"])
def test_an_error_of_the_trees_own_measure_reaches_the_caller(side_by_side):
    # Individual fairness is asked of the tree: a score that fails stops the growth.
    features = X[["a", "k", "s"]][:400]
    tree = VaxoMetricDecisionTree(features, X[["y"]][:400], metric=individual_fairness,
                                  predictions=(features["a"] > 0.3).astype(int).to_numpy(), categorical=["k"],
                                  continuous=["a", "s"], min_samples=60, max_depth=3, threshold=2.0)
    growth = tree.core_growth()
    assert growth.measure == "asked"

    def fails(anode):
        raise ArithmeticError("no score here")

    tree.calculate_score = fails
    with pytest.raises(ArithmeticError, match="no score here"):
        if side_by_side:
            _core_growth.grow_side_by_side([_tree("psi over edges").core_growth(), growth])
        else:
            growth.grow()


def _asking_trees(count):
    """`count` psi trees of many nodes, whose growths (`_growths`) ask each node's score of the tree."""
    features = ["a", "s", "r"]
    return [VaxoDriftDecisionTree(X, Y, features[k % 3], measure=psi, maximize=True, threshold=0.2,
                                  breakpoints=EDGES, **{**ARGS, "min_samples": 20, "max_depth": -1})
            for k in range(count)]


class _AskedScores:
    """Counts the node scores that the trees' growths ask for, and those asked once `stopped` is set."""

    def __init__(self, trees, on_call=None):
        self.calls = 0
        self.late = 0
        self.stopped = False
        for tree in trees:
            tree.calculate_score = self._counted(tree, tree.calculate_score, on_call)

    def _counted(self, tree, score, on_call):
        def counted(anode):
            self.calls += 1
            if self.stopped:
                self.late += 1
            if on_call is not None:
                on_call(tree, self.calls)
            return score(anode)
        return counted


def _growths(trees):
    """The trees' growths in the core, asking each node's score of the tree (its calculate_score, which
    `_AskedScores` counts once they are made)."""
    growths = [tree.core_growth() for tree in trees]
    assert None not in growths
    for growth in growths:
        growth.measure = "asked"
    return growths


def _whole_growth_calls(count):
    trees = _asking_trees(count)
    growths = _growths(trees)
    asked = _AskedScores(trees)
    _core_growth.grow_side_by_side(growths)
    return asked.calls


@pytest.mark.parametrize("threads", [1, 5], indirect=True)
def test_an_error_in_one_tree_of_a_batch_stops_the_others(threads):
    # The batch holds more trees than strands: before, the other strands went on with their trees
    # and took the trees left once one had failed.
    trees = _asking_trees(8)

    def fails_at_the_second_score(tree, calls):
        if calls == 2:
            asked.stopped = True
            raise ArithmeticError("no score here")

    growths = _growths(trees)
    asked = _AskedScores(trees, fails_at_the_second_score)
    with pytest.raises(ArithmeticError, match="no score here"):
        _core_growth.grow_side_by_side(growths)
    assert asked.stopped
    assert asked.late == 0
    assert asked.calls < _whole_growth_calls(8)


@pytest.mark.parametrize("threads", [1, 5], indirect=True)
def test_an_interrupt_stops_the_trees_of_a_batch(threads):
    # SIGINT comes from a timer thread once the growth asked for its third score, whose answer and
    # those after it wait for the handler: it runs on the calling thread, which waits in the core
    # meanwhile, so that the growth cannot end before it.
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread")
    whole = _whole_growth_calls(4)
    trees = _asking_trees(4)
    third_asked, handled = threading.Event(), threading.Event()

    def interrupt():
        third_asked.wait()
        os.kill(os.getpid(), signal.SIGINT)

    def on_interrupt(signum, frame):
        asked.stopped = True
        handled.set()
        raise KeyboardInterrupt

    def from_the_third_after_the_interrupt(tree, calls):
        if calls >= 3:
            third_asked.set()
            handled.wait(HUNG_AFTER)

    growths = _growths(trees)
    asked = _AskedScores(trees, from_the_third_after_the_interrupt)
    timer = threading.Thread(target=interrupt, daemon=True)
    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            _core_growth.grow_side_by_side(growths)
    finally:
        third_asked.set()
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert handled.is_set()
    assert asked.late == 0
    assert asked.calls < whole


# One tree of each kind (drift by each measure, concept, metric), its threshold to be given as a NumPy float32
# beside its root's score.
KINDS = ["jensen-shannon over edges", "ks of a continuous column", "psi over edges", "concept kl of categories",
         "concept jensen-shannon of texts, below", "accuracy below", "demographic parity difference"]


@pytest.mark.parametrize("side", ["rounded up", "rounded down"])
@pytest.mark.parametrize("case", KINDS)
def test_a_float32_threshold_beside_the_roots_score_compares_as_numpy_compares_the_kinds_score(case, side):
    root = _tree(case)
    root.max_depth = 1
    root.build_decision_tree()
    score = root.nodes[0].score
    assert type(score) is root.score_type
    # The float32 on the asked side of the root's score, within one float32 step of it.
    nearest = np.float32(score)
    above = nearest if float(nearest) > score else np.nextafter(nearest, np.float32(np.inf))
    below = nearest if float(nearest) < score else np.nextafter(nearest, np.float32(-np.inf))
    threshold = above if side == "rounded up" else below
    expected = bool(score > threshold) if root.maximize else bool(score < threshold)
    tree = _tree(case, threshold)
    assert tree.core_growth() is not None
    tree.build_decision_tree()
    assert tree.exceeds_threshold(tree.nodes[0]) == expected
    assert nodes(tree) == _own_growth(case, threshold)
    assert type(tree.threshold) is float


def _stop_on_the_tree(tree):
    tree.stop_split = lambda anode: type(tree).stop_split(tree, anode)


def _score_on_the_tree(tree):
    tree.calculate_score = lambda anode: type(tree).calculate_score(tree, anode)


def _split_score_on_the_tree(tree):
    tree.score_split = lambda *args, **kwargs: type(tree).score_split(tree, *args, **kwargs)


@pytest.mark.parametrize("replace", [_stop_on_the_tree, _score_on_the_tree, _split_score_on_the_tree],
                         ids=["stop_split", "calculate_score", "score_split"])
@pytest.mark.parametrize("case", KINDS)
def test_a_step_replaced_on_the_tree_itself_grows_on_its_own(case, replace):
    tree = _tree(case)
    replace(tree)
    assert tree.core_growth() is None
    tree.build_decision_tree()
    assert nodes(tree) == own_growth(case)


def _near(value):
    """Doubles about a value: a few steps to each side and the value itself."""
    value = float(value)
    if not math.isfinite(value):
        return [value]
    near = [value]
    for direction in (math.inf, -math.inf):
        step = value
        for _ in range(3):
            step = math.nextafter(step, direction)
            near.append(step)
    return near


def _narrow_thresholds():
    rng = np.random.default_rng(4)
    for dtype in (np.float32, np.float16):
        info = np.finfo(dtype)
        special = [0.0, -0.0, 1.0, 0.75, info.max, -info.max, info.tiny, info.smallest_subnormal, np.inf, -np.inf]
        yield from (dtype(value) for value in special)
        yield from rng.normal(size=40).astype(dtype)
        yield from (rng.normal(size=20) * 1e-3).astype(dtype)


@pytest.mark.parametrize("maximize", [True, False], ids=["above", "below"])
def test_a_narrow_float_threshold_passes_the_scores_that_pass_it_in_its_precision(maximize):
    # NumPy compares a Python float with a float32 in float32: the tree's Python float keeps those answers.
    for threshold in _narrow_thresholds():
        edge = threshold_float(threshold, maximize)
        assert type(edge) is float
        with np.errstate(over="ignore"):
            neighbours = [np.nextafter(threshold, threshold.dtype.type(side)) for side in (np.inf, -np.inf)]
        midpoints = [(float(threshold) + float(n)) / 2 for n in neighbours if np.isfinite(n)]
        scores = [s for value in (threshold, *neighbours, edge, *midpoints) for s in _near(value)]
        scores += [1e300, -1e300, math.inf, -math.inf]
        for score in scores:
            with np.errstate(over="ignore"):
                expected = bool(score > threshold) if maximize else bool(score < threshold)
            assert (score > edge if maximize else score < edge) == expected, (threshold, score)


@pytest.mark.parametrize("value", [Fraction(1, 3), 2**60 + 1, -(2**60 + 1), Decimal("0.1"), 10**400, -(10**400),
                                   np.longdouble(1) / 3, 0.1, np.float64(0.2), 3])
@pytest.mark.parametrize("maximize", [True, False], ids=["above", "below"])
def test_a_threshold_of_more_precision_compares_exactly(value, maximize):
    edge = threshold_float(value, maximize)
    exact = Fraction(*value.as_integer_ratio()) if isinstance(value, np.floating) else Fraction(value)
    for score in _near(edge):
        if math.isfinite(score):
            assert (score > edge if maximize else score < edge) == (
                Fraction(score) > exact if maximize else Fraction(score) < exact), score


@pytest.mark.parametrize("value", ["0.5", None, True, np.bool_(False), [0.5]])
def test_a_threshold_that_is_no_number_is_refused_by_the_tree(value):
    feature, measure, more, maximize, _ = TREES["psi over edges"]
    with pytest.raises(TypeError, match="'threshold' argument must be a number"):
        VaxoDriftDecisionTree(X, Y, feature, measure=measure, maximize=maximize, threshold=value, **{**ARGS, **more})


@pytest.mark.parametrize("given, expected", [(0, 0), (1, 1), (10**6, "cap")])
def test_a_thread_count_given_to_a_search_is_capped_by_the_process_limit(given, expected, monkeypatch):
    monkeypatch.setattr(_split_engine.SplitSearch, "threads", given)
    search = _split_engine.search_of(_tree("jensen-shannon over edges"))
    cap = _native.hardware_threads()  # at most VAXO_NUM_THREADS, which the suite sets
    assert cap <= int(os.environ["VAXO_NUM_THREADS"])
    assert search.thread_count == (cap if expected == "cap" else expected)


def test_vaxo_num_threads_caps_a_given_thread_count():
    code = ("from vaxo.algorithms._scheduling import capped_threads, strands\n"
            "print(capped_threads(64), capped_threads(0), capped_threads(1), strands(10, capped_threads(64)),\n"
            "      strands(1, 64))\n")
    child = start_python(code, env={"VAXO_NUM_THREADS": "2"})
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    assert stdout.split() == ["2", "0", "1", "2", "1"]


# Node measures that the core computes itself, bit for bit as the tree's own calculate_score: small
# frames whose nodes meet the edge cases of the measure. (frames, tree settings), the frames made of
# a seed.
def _small_frames(rows_x, rows_y, seed=3):
    rng = np.random.default_rng(seed)
    frames = []
    for rows, shift in ((rows_x, 0.0), (rows_y, 0.8)):
        frame = pd.DataFrame({
            "a": rng.normal(size=rows),
            "k": rng.integers(0, 3, rows),
            "c": rng.integers(0, 200, rows) + (shift > 0) * 150,
            "t": rng.choice(["x", "y", "z"], rows).astype(object),
        })
        frame["s"] = rng.normal(size=rows) + shift * (frame["k"] == 1)
        frame.loc[rng.random(rows) < 0.15, "s"] = np.nan
        frame["y"] = (rng.random(rows) < np.where((frame["a"] > 0) & (frame["k"] != 0), 0.9, 0.0)).astype(int)
        frames.append(frame)
    return frames


SMALL = _small_frames(300, 240)
SMALL_ARGS = dict(categorical=["k", "t"], continuous=["a"], min_samples=10, max_depth=4)

# (frames, score feature, settings)
PSI_TREES = {
    "empty bins": (SMALL, "s", {"breakpoints": [-60.0, -50.0, -40.0, -1.0, 0.0, 1.0, 40.0, 50.0, 60.0]}),
    "values outside the edges": (SMALL, "s", {"breakpoints": [-0.4, 0.0, 0.4]}),
    "many bins": (SMALL, "s", {"breakpoints": list(np.linspace(-3.0, 3.0, 301))}),
    "many categories, some in one frame alone": (SMALL, "c", {"is_categorical": True}),
    "categories of texts": (SMALL, "t", {"is_categorical": True}),
    "one-row sides": (_small_frames(200, 7, seed=8), "s", {"breakpoints": [-1.0, 0.0, 1.0], "min_samples": 1}),
    "most granular": (SMALL, "s", {"breakpoints": [-1.0, 0.0, 1.0], "find_most_granular": True}),
}


def _psi_tree(case):
    (x, y), feature, more = PSI_TREES[case]
    settings = {**SMALL_ARGS, "threshold": 50.0, **more}
    return VaxoDriftDecisionTree(x, y, feature, measure=psi, maximize=True, **settings)


def _predictions(frame):
    return ((frame["a"] > 0.4).to_numpy() ^ (frame["k"] == 2).to_numpy()).astype(int)


# (metric, tree settings): the base frame's predictions of y; rates of nodes without their outcome
# (y is 0 wherever a <= 0 or k is 0) and groups of k that some nodes lack.
METRIC_TREES = {
    "accuracy": (accuracy, {"threshold": 0.0, "maximize": False}),
    "true positive rate": (true_pos_rate, {"positive_outcome_label": 1, "threshold": 2.0}),
    "true negative rate, most granular": (true_neg_rate, {"negative_outcome_label": 0, "threshold": 0.5,
                                                          "find_most_granular": True}),
    "demographic parity": (demographic_parity, {"positive_outcome_label": 1, "threshold": 2.0}),
    "accuracy difference": (accuracy, {"use_metric_diff": True, "privileged": [0], "unprivileged": [1, 2],
                                       "threshold": 2.0}),
    "equal opportunity difference": (equal_opportunity, {"use_metric_diff": True, "positive_outcome_label": 1,
                                                         "privileged": [1], "unprivileged": [2],
                                                         "threshold": -2.0, "maximize": False}),
}


def _metric_tree(case):
    metric, more = METRIC_TREES[case]
    features = SMALL[0].drop(columns=["y"])
    settings = {**SMALL_ARGS, "maximize": True, **more}
    return VaxoMetricDecisionTree(features, SMALL[0][["y"]], metric=metric, predictions=_predictions(features),
                                  protected=features["k"].to_numpy(), **settings)


MEASURED_IN_CORE = [*(("psi", case) for case in PSI_TREES), *(("metric", case) for case in METRIC_TREES)]


def _measured_tree(key):
    kind, case = key
    return _psi_tree(case) if kind == "psi" else _metric_tree(case)


def _grown_in_core(tree, measure=None):
    """The tree's nodes grown in the core, its nodes measured by ``measure`` (default: the tree's)."""
    growth = tree.core_growth()
    if measure is not None:
        growth.measure = measure
    growth.grow()
    return nodes(tree)


@pytest.mark.parametrize("threads", [1, 4], indirect=True)
@pytest.mark.parametrize("key", MEASURED_IN_CORE, ids=[f"{kind}: {case}" for kind, case in MEASURED_IN_CORE])
def test_a_measure_of_the_core_scores_nodes_as_the_tree_does(key, threads):
    # The same nodes, rows and scores (their types and every bit: compared by repr) as the tree's own
    # score asked at each node, and as the tree's own growth.
    asked = _grown_in_core(_measured_tree(key), measure="asked")
    assert len(asked) > 2
    assert _grown_in_core(_measured_tree(key)) == asked
    own = _measured_tree(key)
    BaseDecisionTree.build_decision_tree(own)
    assert nodes(own) == asked


def test_the_frames_meet_the_edge_cases():
    # Empty bins, a side of one comparison row, NaN scores and nodes without a group or outcome.
    psi_scores = [node[2] for node in _grown_in_core(_psi_tree("empty bins"))]
    assert len(set(psi_scores)) > 2
    one_row = _psi_tree("one-row sides")
    _grown_in_core(one_row)
    assert 1 in {len(node._y_rows) for node in one_row.nodes}
    for case in ("true positive rate", "accuracy difference"):
        assert "nan" in [node[2] for node in _grown_in_core(_metric_tree(case))]


def test_the_measures_of_the_core_ask_the_tree_nothing(monkeypatch):
    asked = []
    score = _core_growth.CoreGrowth._score

    def counted(growth, *arguments):
        asked.append(arguments[0])
        return score(growth, *arguments)

    monkeypatch.setattr(_core_growth.CoreGrowth, "_score", counted)
    trees = [_measured_tree(key) for key in MEASURED_IN_CORE]
    growths = [tree.core_growth() for tree in trees]
    assert {growth.measure for growth in growths} == {"psi", "metric"}
    _core_growth.grow_side_by_side(growths)
    for tree in trees:
        tree.build_decision_tree()
    assert all(len(tree.nodes) > 1 for tree in trees)
    assert asked == []
    # the count sees the questions of a measure that is asked
    _grown_in_core(_psi_tree("empty bins"), measure="asked")
    assert len(asked) > 2

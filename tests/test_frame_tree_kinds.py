"""The drift, metric and bias frame trees, and the package of tree classes.

Every tree kind is grown by the library (on the compiled search wherever it
applies) and by the plain transcription of tests/reference/trees.py, and the
two must agree node for node: rows, masks, names and scores, bit for bit.
"""
import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import vaxo.algorithms as algorithms
from tests.reference import trees as reference
from vaxo import _native, _validation
from vaxo.algorithms import VaxoConceptDriftDecisionTree, _shared_work, _split_engine
from vaxo.algorithms.abstract_decision_tree import FrameArrays, TreeNode
from vaxo.algorithms.bias_decision_trees import (
    VaxoCorrelationDecisionTree,
    VaxoProxyDecisionTree,
    VaxoSkewDecisionTree,
)
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import proxy_calculation_for_type, register_histogram_handler
from vaxo.conditions import evaluate
from vaxo.drift_measures import DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi
from vaxo.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.metrics import accuracy, demographic_parity, true_neg_rate, true_pos_rate

BIAS = BiasParams("g", [0], [1, 2], 1, 0)


# --- scenarios --------------------------------------------------------------------------------

SCENARIOS = ("continuous", "categorical", "mixed", "missing", "constant", "tiny")


def scenario(name, seed, n=240):
    """Split columns (x), their kinds, and a row generator for the scored columns."""
    rng = np.random.default_rng(seed)
    if name == "tiny":
        n = 9
    columns = {
        "u": np.round(rng.normal(size=n), 1),
        "v": rng.integers(0, 6, n).astype(float),
    }
    categorical, continuous = ["g"], ["u", "v", "w"]
    if name in ("categorical", "mixed", "missing", "tiny"):
        columns["k"] = rng.integers(0, 4, n)
        categorical.append("k")
    if name in ("mixed", "missing"):
        columns["s"] = rng.choice(["red", "green", "blue"], n).astype(object)
        categorical.append("s")
    if name == "categorical":
        columns["u"] = rng.integers(0, 3, n)
        categorical.append("u")
        continuous.remove("u")
    if name == "constant":
        columns["c"] = np.full(n, 3.0)
        continuous.append("c")
    columns["w"] = np.round(rng.exponential(size=n), 2)
    columns["g"] = rng.integers(0, 3, n)
    if name == "missing":
        columns["u"][rng.random(n) < 0.15] = np.nan
        columns["s"][rng.random(n) < 0.1] = np.nan
    x = pd.DataFrame(columns)
    continuous = [c for c in continuous if c in x.columns]
    return x, categorical, continuous, rng


def settings(name, maximize):
    min_samples = 4 if name == "tiny" else 20
    return dict(min_samples=min_samples, max_depth=3, maximize=maximize)


def score_bits(value):
    if value is None:
        return None
    if np.isnan(value):
        return "nan"
    return float(value).hex()


def assert_same_tree(tree, ref, engine=True):
    """The library's tree equals the reference transcription, node for node."""
    if engine:
        assert _split_engine.search_of(tree) is not None, "the compiled search must apply"
    tree.build_decision_tree()
    nodes = ref.grow()
    assert [n.segment_name for n in tree.nodes] == [n.name for n in nodes]
    for node, expected in zip(tree.nodes, nodes):
        assert node.x_int_mask == expected.rows_x.tolist()
        assert np.array_equal(node.x_mask, ref.masks(expected))
        if ref.disjoint:
            assert node.y_int_mask == expected.rows_y.tolist()
        assert score_bits(node.score) == score_bits(expected.score), node.segment_name
        assert (node.parent_index, node.child_indices) == (expected.parent, expected.children)
    return tree


def kinds(x, categorical, continuous, extra):
    return dict(categorical=categorical, continuous=continuous, **extra)


# --- each kind, engine against reference ------------------------------------------------------


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("seed", [0, 1])
def test_skew_tree_equals_reference(name, maximize, seed):
    x, categorical, continuous, rng = scenario(name, seed)
    y = pd.DataFrame({"t": (rng.random(len(x)) < 0.3 + 0.4 * (x["g"] == 0)).astype(int)})
    args = settings(name, maximize)
    tree = VaxoSkewDecisionTree(x, y, "w", BIAS, categorical=categorical, continuous=continuous,
                                threshold=0.9 if maximize else 0.05, **args)
    ref = reference.SkewReference(x, y, "g", [0], [1, 2], 1, "w",
                                  **kinds(x, categorical, continuous, args),
                                  threshold=tree.threshold)
    assert_same_tree(tree, ref)


PROXY_CASES = [
    # score feature, protected (first column of y), protected categorical, measure
    ("w", "z", False, pearsons),
    ("k", "g", True, cramersv),
    ("w", "g", True, rankbiserial),
    ("w", "b", True, pointbiserial),
    ("k", "z", False, rankbiserial),
]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("case", PROXY_CASES, ids=lambda c: f"{c[0]}-{c[1]}")
@pytest.mark.parametrize("maximize", [True, False])
def test_proxy_tree_equals_reference(name, case, maximize):
    seed = int(maximize)
    score_feature, protected, protected_categorical, measure = case
    x, categorical, continuous, rng = scenario(name, seed)
    if "k" not in x.columns:
        x["k"] = rng.integers(0, 4, len(x))
        categorical = categorical + ["k"]
    y = pd.DataFrame({
        "z": x["w"] * 2 + rng.normal(size=len(x)) * (1 + 3 * (x["v"] > 2)),
        "g": x["g"],
        "b": (x["w"] > 1).astype(int),
    })[[protected]]
    if protected_categorical:
        x = x.assign(**{protected: y[protected]}) if protected not in x else x
        categorical = categorical + ([protected] if protected not in categorical else [])
    args = settings(name, maximize)
    threshold = 0.99 if maximize else -1.0
    tree = VaxoProxyDecisionTree(x, y, score_feature, BiasParams(protected, 1, 0, 1, 0),
                                 categorical=categorical, continuous=continuous,
                                 threshold=threshold, **args)
    assert tree.measure is measure
    ref = reference.ProxyReference(x, y, measure, score_feature, protected,
                                   **kinds(x, categorical, continuous, args), threshold=threshold)
    assert_same_tree(tree, ref)


CORRELATION_CASES = [
    # score feature, target continuous, measure
    ("w", True, pearsons),
    ("k", False, cramersv),
    ("w", False, pointbiserial),
    ("k", True, rankbiserial),
]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("case", CORRELATION_CASES, ids=lambda c: f"{c[0]}-{c[1]}")
@pytest.mark.parametrize("maximize", [True, False])
def test_correlation_tree_equals_reference(name, case, maximize):
    seed = int(maximize)
    score_feature, target_continuous, measure = case
    x, categorical, continuous, rng = scenario(name, seed)
    if "k" not in x.columns:
        x["k"] = rng.integers(0, 4, len(x))
        categorical = categorical + ["k"]
    if target_continuous:
        target = x["w"] + rng.normal(size=len(x)) * (1 + 2 * (x["g"] == 0))
    else:
        target = (rng.random(len(x)) < 0.3 + 0.3 * (x["g"] == 0)).astype(int)
    y = pd.DataFrame({"t": target})
    args = settings(name, maximize)
    threshold = 0.99 if maximize else -1.0
    tree = VaxoCorrelationDecisionTree(x, y, score_feature, BIAS, categorical=categorical,
                                       continuous=continuous, target_continuous=target_continuous,
                                       threshold=threshold, **args)
    assert tree.measure is measure
    ref = reference.CorrelationReference(x, y, measure, score_feature, "g", [0], [1, 2],
                                         **kinds(x, categorical, continuous, args),
                                         threshold=threshold)
    assert_same_tree(tree, ref)


METRIC_CASES = [
    (accuracy, False, {}),
    (true_pos_rate, False, {"positive_outcome_label": 1}),
    (true_neg_rate, True, {"negative_outcome_label": 0, "privileged": [0],
                           "unprivileged": [1, 2]}),
    (demographic_parity, True, {"positive_outcome_label": 1, "privileged": 0,
                                "unprivileged": [1, 2]}),
    (accuracy, True, {"privileged": [0], "unprivileged": [1, 2]}),
]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("case", METRIC_CASES, ids=lambda c: f"{c[0].__name__}-{c[1]}")
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the reference calls metrics on every node
def test_metric_tree_equals_reference(name, case, maximize):
    metric, use_metric_diff, config = case
    x, categorical, continuous, rng = scenario(name, 3)
    labels = (rng.random(len(x)) < 0.5).astype(int)
    predictions = np.where(rng.random(len(x)) < 0.7 + 0.25 * (x["v"] > 2), labels, 1 - labels)
    y = pd.DataFrame({"t": labels})
    args = settings(name, maximize)
    protected = x["g"].to_numpy()
    tree = VaxoMetricDecisionTree(x, y, metric=metric, predictions=predictions,
                                  protected=protected, use_metric_diff=use_metric_diff,
                                  categorical=categorical, continuous=continuous,
                                  threshold=2.0 if maximize else -2.0, **args, **config)
    ref = reference.MetricReference(x, y, metric, predictions, protected, use_metric_diff,
                                    config, **kinds(x, categorical, continuous, args),
                                    threshold=tree.threshold)
    assert_same_tree(tree, ref)


DRIFT_CASES = [
    (psi, "w", {"breakpoints": np.linspace(0, 3, 7)}),
    (jensen_shannon, "w", {"breakpoints": [0.0, 0.5, 0.5, 1.0, 2.0]}),
    (psi, "k", {"is_categorical": True, "breakpoints": None}),
    (jensen_shannon, "s", {"is_categorical": True}),
    # Missing values in the score feature (scenario "missing") count in each side's length.
    (psi, "u", {"breakpoints": np.linspace(-3, 3, 7)}),
    (psi, "s", {"is_categorical": True}),
    # P-values, the lowest searched for with maximize=False: numbers, numbers with missing values
    # (scenario "missing"), whole numbers with ties, and texts ordered as they compare.
    (kolmogorov_smirnov, "w", {"breakpoints": np.linspace(0, 3, 7)}),
    (kolmogorov_smirnov, "u", {}),
    (kolmogorov_smirnov, "k", {"is_categorical": True}),
    (kolmogorov_smirnov, "s", {"is_categorical": True}),
]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("case", DRIFT_CASES, ids=lambda c: f"{c[0].__name__}-{c[1]}")
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the reference tests texts
def test_drift_tree_equals_reference(name, case, maximize):
    measure, score_feature, kwargs = case
    x, categorical, continuous, _ = scenario(name, 4)
    comparison, _, _, rng = scenario(name, 5, n=200)
    for frame in (x, comparison):
        if "k" not in frame:
            frame["k"] = rng.integers(0, 4, len(frame))
        if "s" not in frame:
            frame["s"] = rng.choice(["red", "green"], len(frame)).astype(object)
    comparison["w"] = comparison["w"] * (1 + (comparison["v"] > 2))
    categorical = sorted(set(categorical) | {"k", "s"})
    args = settings(name, maximize)
    tree = VaxoDriftDecisionTree(x, comparison, score_feature, measure=measure,
                                 categorical=categorical, continuous=continuous,
                                 threshold=10.0 if maximize else -1.0, **args, **kwargs)
    ref = reference.DriftReference(x, comparison, measure, score_feature, kwargs,
                                   **kinds(x, categorical, continuous, args),
                                   threshold=tree.threshold)
    assert_same_tree(tree, ref)


@pytest.mark.parametrize("seed", range(3))
def test_medium_trees_equal_reference(seed):
    # Nodes of some 10,000 rows go through the pivot ladder and every scorer's runs.
    rng = np.random.default_rng(seed)
    n = 12_000
    x = pd.DataFrame({"a": np.round(rng.normal(size=n), 2), "b": rng.exponential(size=n),
                      "k": rng.integers(0, 5, n), "g": rng.integers(0, 3, n)})
    x.loc[rng.random(n) < 0.05, "a"] = np.nan
    common = dict(categorical=["k", "g"], continuous=["a", "b"], min_samples=300, max_depth=3)
    y = pd.DataFrame({"t": (rng.random(n) < 0.3 + 0.3 * (x["a"] > 0.5)).astype(int)})
    tree = VaxoSkewDecisionTree(x, y, "b", BIAS, threshold=0.9, **common)
    assert_same_tree(tree, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "b",
                                                   threshold=0.9, **common))
    z = pd.DataFrame({"z": x["b"] * 3 + rng.normal(size=n) * (1 + 3 * (x["k"] == 2))})
    tree = VaxoProxyDecisionTree(x, z, "b", BiasParams("z", 1, 0, 1, 0), threshold=0.99,
                                 **common)
    assert_same_tree(tree, reference.ProxyReference(x, z, pearsons, "b", "z", threshold=0.99,
                                                    **common))
    tree = VaxoProxyDecisionTree(x, x[["g"]], "b", BIAS, threshold=0.99, **common)
    assert tree.measure is rankbiserial
    assert_same_tree(tree, reference.ProxyReference(x, x[["g"]], rankbiserial, "b", "g",
                                                    threshold=0.99, **common))
    comparison = x.assign(b=x["b"] * (1 + (x["k"] == 1)))
    kwargs = {"breakpoints": np.linspace(0, 5, 11)}
    tree = VaxoDriftDecisionTree(x, comparison, "b", threshold=10, **common, **kwargs)
    assert_same_tree(tree, reference.DriftReference(x, comparison, psi, "b", kwargs,
                                                    threshold=10, **common))


def many_category_frames(n_x, n_y, seed):
    """Base and comparison frames of split columns of many categories ("a", "b") and a number
    ("u"), scored by "s", a column of many more categories than a split category holds rows: each
    candidate's rest side holds most of its bins, and its score moves little from one category to
    the next."""
    rng = np.random.default_rng(seed)

    def frame(n, shifted):
        a, b = rng.integers(0, 90, n), rng.integers(0, 40, n)
        s = rng.integers(0, 400, n)
        if shifted:
            moved = (a % 9 == 0) & (rng.random(n) < 0.5)
            s[moved] = rng.integers(0, 20, moved.sum())
        return pd.DataFrame({"a": a, "b": b, "u": np.round(rng.normal(size=n), 1), "s": s})

    return frame(n_x, False), frame(n_y, True)


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("threads", [1, 3])
def test_trees_scored_by_many_categories_equal_reference_on_any_number_of_threads(
        measure, maximize, threads, monkeypatch):
    # The rest sides go through the scorer's lanes and its screening logarithm (the smaller side,
    # which decides a split when maximize is off, is mostly the rest); the trees' splits, rows and
    # scores to the bit are those of the library's measure.
    monkeypatch.setattr(_split_engine.SplitSearch, "threads", threads)
    x, comparison = many_category_frames(3000, 2600, 8)
    common = dict(categorical=["a", "b", "s"], continuous=["u"], min_samples=40, max_depth=3,
                  maximize=maximize)
    kwargs = {"is_categorical": True}
    tree = VaxoDriftDecisionTree(x, comparison, "s", measure=measure,
                                 threshold=10.0 if maximize else -1.0, **common, **kwargs)
    assert_same_tree(tree, reference.DriftReference(x, comparison, measure, "s", kwargs,
                                                    threshold=tree.threshold, **common))
    assert len(tree.nodes) > 3


@pytest.mark.parametrize(
    "distinct, levels", [(8, 4), (100_000, 4), (100_000, 60)],
    ids=["few-values", "many-values", "many-parts"],
)
@pytest.mark.parametrize("groups", [False, True])
def test_rank_biserial_sides_with_missing_values_in_one_part(distinct, levels, groups):
    # Values are missing only where f == "a", so every side without those rows scores
    # exactly. Whole parts are added at once while parts x values stay small against rows,
    # one value at a time otherwise. (A tree stops at a root with a missing value: the
    # root search is compared directly.)
    rng = np.random.default_rng(8)
    n = 600
    names = ["a", "b", "c", "d"] + [f"e{i}" for i in range(levels - 4)]
    x = pd.DataFrame({
        "f": rng.choice(names, n).astype(object),
        "v": rng.integers(0, distinct, n) / 7.0,
        "k": rng.integers(0, 4, n),
        "g": rng.integers(0, 3, n),
    })
    x.loc[(x["f"] == "a") & (rng.random(n) < 0.5), "v"] = np.nan
    args = dict(categorical=["f", "g", "k"], continuous=["v"], min_samples=30,
                split_on_features=["f"])
    if groups:
        target = pd.DataFrame({"t": x["v"] + rng.normal(size=n)})
        tree = VaxoCorrelationDecisionTree(x, target, "k", BIAS, target_continuous=True, **args)
        args.pop("split_on_features")
        ref = reference.CorrelationReference(x, target, rankbiserial, "k", "g", [0], [1, 2],
                                             **{**args, "split_on": ["f"]})
    else:
        tree = VaxoProxyDecisionTree(x, x[["k"]], "v", BiasParams("k", 1, 0, 1, 0), **args)
        args.pop("split_on_features")
        ref = reference.ProxyReference(x, x[["k"]], rankbiserial, "v", "k",
                                       **{**args, "split_on": ["f"]})
    assert tree.measure is rankbiserial
    found = _split_engine.search_of(tree).best_split(
        TreeNode._from_rows(np.arange(n), n))
    expected = ref.best_split(reference.Node(np.arange(n), np.arange(0), 0, ""))
    assert found[:2] == expected[:2] and score_bits(found[2]) == score_bits(expected[2])
    assert found[0] == "f"


# --- the first column wins, and what the engine cannot read -------------------------------------


def test_duplicated_and_rescaled_columns_keep_the_first():
    x, categorical, continuous, rng = scenario("continuous", 7)
    x = x.assign(u2=x["u"], u3=x["u"] * 4.0, k2=x["g"])
    y = pd.DataFrame({"t": (rng.random(len(x)) < 0.2 + 0.6 * (x["u"] > 0)).astype(int)})
    cont = continuous + ["u2", "u3"]
    args = dict(categorical=categorical + ["k2"], continuous=cont, min_samples=20, max_depth=2)
    tree = VaxoSkewDecisionTree(x, y, "w", BiasParams("v", [0, 1], [4, 5], 1, 0), threshold=0.9,
                                **args)
    assert_same_tree(tree, reference.SkewReference(x, y, "v", [0, 1], [4, 5], 1, "w",
                                                   threshold=0.9, **args))
    assert "`u2`" not in " ".join(n.segment_name for n in tree.nodes)
    z = pd.DataFrame({"z": x["u"] * 2 + rng.normal(size=len(x))})
    tree = VaxoProxyDecisionTree(x, z, "w", BiasParams("z", 1, 0, 1, 0), threshold=0.99, **args)
    assert_same_tree(tree, reference.ProxyReference(x, z, pearsons, "w", "z", threshold=0.99,
                                                    **args))


def python_search(tree):
    """Whether the tree's search calls its own operations at the root."""
    search = _split_engine.search_of(tree)
    if search is None:
        return True
    root = TreeNode._from_rows(np.arange(tree.number_of_samples), tree.number_of_samples)
    return search.best_split(root) is search.NOT_SEARCHED


def skew_setup(x=None, **kwargs):
    if x is None:
        x, categorical, continuous, rng = scenario("mixed", 11)
    else:
        categorical, continuous, rng = ["g"], [c for c in x.columns if c != "g"], None
    rng = rng or np.random.default_rng(0)
    y = pd.DataFrame({"t": (rng.random(len(x)) < 0.5).astype(int)})
    args = dict(categorical=categorical, continuous=continuous, min_samples=20, max_depth=2,
                threshold=0.9)
    args.update(kwargs)
    return x, y, args


def test_a_subclass_that_scores_its_own_way_takes_its_own_search():
    class Doubled(VaxoSkewDecisionTree):
        def score_split(self, anode, **kwargs):
            score = super().score_split(anode, **kwargs)
            return None if score is None else 2 * score

    x, y, args = skew_setup()
    tree = Doubled(x, y, "w", BIAS, **args)
    assert python_search(tree)
    tree.build_decision_tree()
    plain = VaxoSkewDecisionTree(x, y, "w", BIAS, **args)
    assert_same_tree(plain, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "w", **args))
    assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in plain.nodes]


def test_debug_logging_takes_the_search_that_logs(caplog):
    x, y, args = skew_setup()
    tree = VaxoSkewDecisionTree(x, y, "w", BIAS, **args)
    caplog.set_level(logging.DEBUG, logger="VaxoSkewDecisionTree")
    assert_same_tree(tree, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "w", **args),
                     engine=False)
    messages = [r.message for r in caplog.records]
    assert any(m.startswith("Testing split on continuous colummn") for m in messages)
    assert any(" members ," + " " * 26 + "not " in m for m in messages)


@pytest.mark.parametrize(
    "make",
    [
        # a measure that is not a built-in
        lambda x, y, a: VaxoProxyDecisionTree(
            x, y, "w", BIAS, cat_cont_measure=lambda p, q: Measure("m", 0.5), **a),
        # drift bins that depend on each side's values, and p-values of integers beyond floats
        lambda x, y, a: VaxoDriftDecisionTree(x, x, "w", **a),
        lambda x, y, a: VaxoDriftDecisionTree(
            x.assign(w=np.arange(len(x), dtype=np.int64) + 2**53), x, "w",
            measure=kolmogorov_smirnov, **a),
        # a metric that is not a built-in, and one the counts cannot give
        lambda x, y, a: VaxoMetricDecisionTree(x, y, metric=lambda **k: {"<lambda>": 0.5},
                                               predictions=y["t"].to_numpy(), **a),
    ],
)
def test_scorers_the_engine_does_not_reproduce(make):
    x, y, args = skew_setup()
    assert python_search(make(x, y, {**args, "continuous": ["u", "v", "w"]}))


@pytest.mark.parametrize(
    "make",
    [
        # a minimum size in another precision than double divides in it
        lambda x, y, a: VaxoSkewDecisionTree(x, y, "w", BIAS,
                                             **{**a, "min_samples": np.float32(20.5)}),
        # a bias tree given its own mask over y
        lambda x, y, a: VaxoSkewDecisionTree(x, y, "w", BIAS, disjoint_mask=True, **a),
        # a drift measure asked for its samples by name
        lambda x, y, a: VaxoDriftDecisionTree(x, x, "w", breakpoints=[0, 1], new_dist=1, **a),
        # predictions that are not one per row
        lambda x, y, a: VaxoMetricDecisionTree(x, y, predictions=np.zeros(5), **a),
    ],
)
def test_settings_the_engine_does_not_reproduce(make):
    x, y, args = skew_setup()
    assert python_search(make(x, y, args))


@pytest.mark.parametrize("min_samples", [20.5, 19.999999999999996, 0.02 * 1001, 2.5])
def test_a_fractional_minimum_size_takes_the_compiled_search(min_samples):
    # A side of 20 rows is too small for 20.5: sizes compare as Python compares them, and the
    # ladder steps by the fraction.
    x, y, args = skew_setup(min_samples=min_samples, max_depth=3)
    tree = VaxoSkewDecisionTree(x, y, "w", BIAS, **args)
    assert_same_tree(tree, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "w", **args))


def test_a_whole_number_minimum_size_of_float_type_takes_the_compiled_search():
    # NumPy's ceiling, as the scans compute their default minimum segment size, gives a float.
    x, y, args = skew_setup(min_samples=np.ceil(19.2))
    tree = VaxoSkewDecisionTree(x, y, "w", BIAS, **args)
    assert not python_search(tree)
    assert_same_tree(tree, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "w", **args))


def test_drift_split_values_are_the_base_rows_values():
    # Integer codes in the base frame and floats in the comparison frame: the split values and names
    # are the base rows' integers, as the tree's own search takes them.
    rng = np.random.default_rng(6)
    x = pd.DataFrame({"k": rng.integers(0, 4, 300), "g": rng.integers(0, 3, 300), "w": rng.integers(0, 9, 300)})
    comparison = x.astype(float)
    comparison["w"] = comparison["w"] * (1 + (comparison["k"] == 2))
    args = dict(categorical=["k", "g"], continuous=["w"], min_samples=20, max_depth=3, maximize=True)
    edges = {"breakpoints": [0, 1, 2, 4, 8, 16]}
    tree = VaxoDriftDecisionTree(x, comparison, "w", measure=psi, threshold=10.0, **args, **edges)
    ref = reference.DriftReference(x, comparison, psi, "w", edges, threshold=10.0, **args)
    assert_same_tree(tree, ref)
    assert "`k` == 2" in [n.segment_name for n in tree.nodes]


def test_metric_differences_need_protected_values():
    x, y, args = skew_setup()
    tree = VaxoMetricDecisionTree(x, y, predictions=y["t"].to_numpy(), use_metric_diff=True,
                                  privileged=[0], unprivileged=[1], **args)
    assert python_search(tree)
    with pytest.raises(TypeError, match="^The 'protected' argument must be the values of the measured rows"):
        tree.build_decision_tree()


def test_registered_handlers_take_the_trees_own_search():
    x, y, args = skew_setup()

    @proxy_calculation_for_type("accuracy", np.ndarray)
    def counted_accuracy(pred=None, label=None, **kwargs):
        return 0.25

    tree = VaxoMetricDecisionTree(x, y, predictions=y["t"].to_numpy(), **args)
    assert python_search(tree)
    tree.build_decision_tree()
    assert tree.nodes[0].score == 0.25

    register_histogram_handler(np.ndarray, lambda e, n, **k: ([0.5, 0.5], [0.5, 0.5]))
    drift = VaxoDriftDecisionTree(x, x, "w", breakpoints=[0, 1, 2], **args)
    assert python_search(drift)


def dtype_values(dtype, rng, n, spike=False):
    """Values of the dtype (most of them the largest with ``spike``, so that a small node's median
    fallback takes the mean): floats and truth values, and integers beyond 2**52 that round to
    doubles either way."""
    if dtype == "bool":
        return rng.random(n) < (0.8 if spike else 0.4)
    if dtype in ("int64", "uint64"):
        values = 2**60 + rng.integers(0, 2**21, n)
        if spike:
            values[rng.random(n) < 0.7] = values.max()
        return values.astype(dtype)
    values = rng.normal(size=n) * 30
    if spike:
        values[rng.random(n) < 0.7] = values.max()
    return values.astype(dtype)


def dtype_frames(dtype, texts, seed, n=101):
    """Drift frames of split columns "f" and "m" and a scored column "w" of the dtype, and category
    codes "g" of it too, so that a frame of numbers alone holds them in its type; with ``texts``
    a column of texts beside them, so that the frame holds Python objects."""
    frames = []
    for side in (0, 1):
        rng = np.random.default_rng(seed + side)
        f, m = dtype_values(dtype, rng, n), dtype_values(dtype, rng, n, spike=True)
        w = dtype_values(dtype, rng, n)
        if side:  # the comparison's w moves where f is large
            w = np.where(f > np.median(f), dtype_values(dtype, rng, n, spike=True), w)
        frame = pd.DataFrame({"f": f, "m": m, "g": rng.integers(0, 3, n).astype(dtype), "w": w})
        if texts:
            frame["s"] = rng.choice(["red", "green", "blue"], n).astype(object)
        frames.append(frame)
    return frames


DTYPES = ("float32", "float16", "bool", "int64", "uint64")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("texts", [False, True], ids=["numbers", "beside-texts"])
@pytest.mark.parametrize("measure", [psi, kolmogorov_smirnov], ids=["psi", "ks"])
@pytest.mark.parametrize("min_samples, max_depth", [(2, 3), (30, 4)])
def test_columns_of_every_numeric_dtype_take_the_compiled_search(dtype, texts, measure, min_samples,
                                                                 max_depth, monkeypatch):
    # A frame of numbers alone computes its thresholds in its dtype's own arithmetic (float32 and
    # float16 round b - a, integers subtract exactly, means sum in their type); a frame beside texts
    # in Python's. Engine and the tree's own search both equal the written-out tree, and every
    # segment's name reads back as its rows (float16 columns no condition reads).
    x, y = dtype_frames(dtype, texts, seed=3 * min_samples)
    assert (x.to_numpy().dtype == object) == texts
    categorical = ["g"] + (["s"] if texts else [])
    edges = np.quantile(np.concatenate([x["w"], y["w"]]).astype(float), [0, 0.3, 0.6, 1])
    extra = {} if measure is kolmogorov_smirnov else {"breakpoints": list(edges)}
    args = dict(categorical=categorical, continuous=["f", "m", "w"], min_samples=min_samples,
                max_depth=max_depth, maximize=measure is psi,
                threshold=10.0 if measure is psi else 0.0)
    ref = reference.DriftReference(x, y, measure, "w", extra, **args)
    tree = assert_same_tree(VaxoDriftDecisionTree(x, y, "w", measure=measure, **args, **extra), ref)
    assert any("`f` <= " in node.segment_name for node in tree.nodes)
    if dtype != "float16":
        for node in tree.nodes[1:]:
            assert np.array_equal(evaluate(x, node.segment_name), node.x_mask), node.segment_name
            assert np.array_equal(evaluate(y, node.segment_name), node.y_mask), node.segment_name
    monkeypatch.setattr(VaxoDriftDecisionTree, "_split_search", lambda self: None)
    assert_same_tree(VaxoDriftDecisionTree(x, y, "w", measure=measure, **args, **extra), ref,
                     engine=False)


@pytest.mark.parametrize("values", [[1, 2, np.nan, 7, 3], [2**60 + 1, 2**60 + 3001, np.nan, 2**60 + 9001, 2**60 + 5001]],
                         ids=["small", "beyond-2**53"])
def test_integers_held_as_objects_beside_missing_values_equal_the_written_out_tree(values):
    # Python integers beside float NaN: the search takes them where their sums and doubles are exact, and
    # leaves them to the tree's own search elsewhere.
    x, y = dtype_frames("float32", texts=True, seed=5)
    for frame in (x, y):
        frame["f"] = np.array(values * 20 + values[:1], dtype=object)
    y["w"] = np.where(y["f"] == values[3], y["w"] + 60, y["w"])  # drift where f is largest
    args = dict(categorical=["g", "s"], continuous=["f", "m", "w"], min_samples=10, max_depth=3,
                threshold=10.0)
    extra = {"breakpoints": [-90.0, -30.0, 0.0, 30.0, 90.0]}
    ref = reference.DriftReference(x, y, psi, "w", extra, split_on=["f", "s"], **args)
    tree = VaxoDriftDecisionTree(x, y, "w", measure=psi, split_on_features=["f", "s"], **args, **extra)
    assert_same_tree(tree, ref, engine=values[0] < 2**53)
    assert any("`f` <= " in node.segment_name for node in tree.nodes)


@pytest.mark.parametrize(
    "column",
    [
        np.array([2**63 + 1, 5, 7, 9] * 10, dtype=np.uint64),  # beyond int64
        np.array([-2**62 - 5, 5, 7, 2**62 + 9] * 10, dtype=np.int64),  # NumPy's b - a wraps
    ],
    ids=["beyond-int64", "span-beyond-int64"],
)
def test_columns_the_engine_cannot_read_take_the_trees_own_search(column):
    rng = np.random.default_rng(2)
    x = pd.DataFrame({"f": column, "g": rng.integers(0, 3, 40).astype(column.dtype)})
    x, y, args = skew_setup(x, min_samples=5)
    tree = VaxoSkewDecisionTree(x, y, "g", BIAS, **args)
    assert python_search(tree)
    assert_same_tree(tree, reference.SkewReference(x, y, "g", [0], [1, 2], 1, "g", **args),
                     engine=False)


def ordered_values(kind, codes):
    """Values that the Kolmogorov-Smirnov test orders as integers: integers beyond 2**53, date-times
    and periods, one per code, in the order of the codes."""
    if kind == "int64":
        return 2**60 + 3 * codes
    if kind == "datetime":
        return (pd.Timestamp("2020-01-01") + pd.to_timedelta(codes, unit="h")).to_numpy()
    return pd.period_range("2000-01", periods=60, freq="M")[codes]


@pytest.mark.parametrize("kind", ["int64", "datetime", "period"])
def test_kolmogorov_smirnov_trees_of_integers_and_times_take_the_compiled_search(kind):
    # The test depends on the order of the values alone: the engine ranks them by their ticks. The
    # trees also split on a column of periods (so the frames hold Python objects), whose candidates'
    # sides are rescored from their rows.
    frames = []
    for side in (0, 1):
        rng = np.random.default_rng(side)
        u = np.round(rng.normal(size=200), 1)
        codes = rng.integers(0, 40, 200) + side * (u > 0.5) * 15
        frames.append(pd.DataFrame({"u": u, "w": ordered_values(kind, codes),
                                    "p": ordered_values("period", rng.integers(0, 12, 200)),
                                    "s": rng.choice(["red", "green", "blue"], 200).astype(object)}))
    x, y = frames
    args = dict(categorical=["p", "s"], continuous=["u"], min_samples=20, max_depth=3,
                maximize=False, threshold=0.0)
    tree = VaxoDriftDecisionTree(x, y, "w", measure=kolmogorov_smirnov, **args)
    assert_same_tree(tree, reference.DriftReference(x, y, kolmogorov_smirnov, "w", **args))
    assert any("`p` == " in node.segment_name for node in tree.nodes)


def mixed_frame(seed, n=100):
    """Texts beside numbers, so that the frame's array holds Python objects. Most values of "m"
    are its largest, so the median fallback of small nodes takes its mean, which differs in its
    last bits between NumPy's pairwise sum and the one-by-one sum of Python floats."""
    rng = np.random.default_rng(seed)
    m = np.concatenate([rng.random(n * 2 // 5) * 0.37, np.full(n - n * 2 // 5, 0.93)])
    rng.shuffle(m)
    while np.mean(m) == np.mean(m.astype(object)):
        rng.shuffle(m)
    return pd.DataFrame({"m": m, "s": rng.choice(["red", "green", "blue"], n).astype(object),
                         "k": rng.integers(0, 3, n), "w": rng.integers(0, 9, n)})


@pytest.mark.parametrize("seed", range(3))
def test_frames_with_texts_reach_the_compiled_search_at_every_node(seed):
    # np.mean of Python floats sums them one by one: the engine sums a mixed frame's float
    # columns so, and its integer columns exactly, and searches the small nodes too.
    x, comparison = mixed_frame(seed), mixed_frame(seed + 10)
    comparison["w"] = comparison["w"] * (1 + (comparison["m"] > 0.5))
    args = dict(categorical=["s", "k"], continuous=["m", "w"], min_samples=60, max_depth=3,
                maximize=True)
    edges = {"breakpoints": [0, 2, 4, 8, 16]}
    tree = VaxoDriftDecisionTree(x, comparison, "w", measure=psi, threshold=10.0, **args, **edges)
    assert x.to_numpy().dtype == object and not python_search(tree)  # 100 < 2 x 60 rows
    ref = reference.DriftReference(x, comparison, psi, "w", edges, threshold=10.0, **args)
    assert_same_tree(tree, ref)
    assert any("`m` <= " in n.segment_name for n in tree.nodes)


@pytest.mark.parametrize("score_feature, edges", [("w", {"breakpoints": [0, 2, 4, 8, 16]}),
                                                   ("k", {"is_categorical": True}),
                                                   ("s", {"is_categorical": True})])
def test_drift_trees_over_a_frame_with_texts_keep_its_numbers_as_numbers(score_feature, edges):
    # A node's values as Python objects take some four times the memory of its numbers: the drift
    # trees count their scores in bins, and make the objects of no whole column of numbers.
    x, comparison = mixed_frame(3, n=400), mixed_frame(13, n=400)
    comparison["w"] = comparison["w"] * (1 + (comparison["m"] > 0.5))
    args = dict(categorical=["s", "k"], continuous=["m", "w"], min_samples=60, max_depth=3,
                maximize=True)
    with _shared_work.shared_tree_work():
        for measure in (psi, jensen_shannon):
            tree = VaxoDriftDecisionTree(x, comparison, score_feature, measure=measure, threshold=10.0,
                                         **args, **edges)
            ref = reference.DriftReference(x, comparison, measure, score_feature, edges, threshold=10.0,
                                           **args)
            assert_same_tree(tree, ref)
        for arrays in (tree._x_arrays, tree._y_arrays):
            assert arrays.mixed
            assert all(objects is None or objects is typed
                       for objects, typed in zip(arrays._objects, arrays._typed))


@pytest.mark.parametrize("column, value", [("m", 0.99), ("s", "blue"), ("k", 2)])
def test_a_mixed_frame_changed_after_the_tree_is_made_leaves_the_tree_as_it_was(column, value):
    # The tree holds the frame's values as they were when it was made, as to_numpy's object array did.
    x, comparison = mixed_frame(0), mixed_frame(10)
    comparison["w"] = comparison["w"] * (1 + (comparison["m"] > 0.5))
    args = dict(categorical=["s", "k"], continuous=["m", "w"], min_samples=60, max_depth=3,
                maximize=True, breakpoints=[0, 2, 4, 8, 16])

    def grown(frame, change):
        tree = VaxoDriftDecisionTree(frame, comparison, "w", measure=psi, threshold=10.0, **args)
        if change:
            frame.loc[frame.index[:50], column] = value
        tree.build_decision_tree()
        return [(node.segment_name, node.score) for node in tree.nodes]

    assert grown(x.copy(), True) == grown(x.copy(), False)


def _same_objects(left, right):
    """Whether two object arrays hold the same values of the same types, NaN equal to NaN."""
    return len(left) == len(right) and all(
        type(a) is type(b) and (a == b or (a != a and b != b)) for a, b in zip(left, right))


def _nullable(values, dtype, missing):
    series = pd.Series(values, dtype=object)
    if missing:
        series[::7] = pd.NA
    return series.astype(dtype)


# Frames of nullable columns (with and without missing values) beside others.
NULLABLE_FRAMES = {
    "Int64 with NA beside floats": lambda n: {"f": np.linspace(0, 1, n), "i": _nullable(np.arange(n) % 5, "Int64", True)},
    "Int64 beside floats": lambda n: {"f": np.linspace(0, 1, n), "i": _nullable(np.arange(n) % 5, "Int64", False)},
    "Int64 with NA beside texts": lambda n: {"t": np.array(["a", "b"] * (n // 2), dtype=object),
                                             "i": _nullable(np.arange(n) % 5, "Int64", True)},
    "Float64 and UInt8": lambda n: {"g": _nullable(np.arange(n) / 3, "Float64", True),
                                    "u": _nullable(np.arange(n) % 7, "UInt8", False)},
    "boolean with NA beside integers": lambda n: {"b": _nullable(np.arange(n) % 2 == 0, "boolean", True),
                                                  "k": np.arange(n)},
    "two Int64": lambda n: {"i": _nullable(np.arange(n), "Int64", False),
                            "j": _nullable(np.arange(n) % 3, "Int64", True)},
    "numbers alone": lambda n: {"f": np.linspace(0, 1, n), "k": np.arange(n)},
}


@pytest.mark.parametrize("make", NULLABLE_FRAMES.values(), ids=NULLABLE_FRAMES.keys())
def test_a_tree_reads_frames_of_nullable_columns_as_their_array(make):
    # Whether the columns are kept in their own types or not, the tree reads what frame_array gives.
    frame = pd.DataFrame(make(28))
    expected = _validation.frame_array(frame)
    arrays = FrameArrays(frame)
    for position in range(frame.shape[1]):
        column = arrays.column(position)
        assert column.dtype == expected.dtype
        if expected.dtype == object:
            assert _same_objects(column, expected[:, position])
        else:
            assert np.array_equal(column, expected[:, position], equal_nan=True)
    assert arrays.array.dtype == expected.dtype and _same_objects(arrays.array.ravel(), expected.ravel())


def _drift_frames(n, nullable, missing, texts, seed=3):
    """Two frames whose score feature "w" drifts where the split column "c" is high; "c" is a
    nullable Int64 column (with NA when ``missing``), or its reading: float64 with NaN, int64."""
    rng = np.random.default_rng(seed)
    frames = []
    for shift in (0.0, 0.6):
        c = rng.integers(0, 40, n).astype(float)
        c[rng.random(n) < (0.05 if missing else 0.0)] = np.nan
        frame = pd.DataFrame({"a": rng.normal(size=n), "c": c if missing else c.astype(np.int64)})
        frame["w"] = rng.normal(size=n) + shift * (frame["c"] > 25)
        if nullable:
            frame["c"] = frame["c"].astype("Int64")
        if texts:
            frame["t"] = rng.choice(["x", "y", "z"], n).astype(object)
        frames.append(frame)
    return frames


@pytest.mark.parametrize("texts", [False, True], ids=["numbers", "with texts"])
@pytest.mark.parametrize("missing", [True, False], ids=["NA", "no NA"])
@pytest.mark.parametrize("measure", [kolmogorov_smirnov, psi])
def test_a_nullable_split_column_reaches_the_compiled_search_as_its_reading(measure, missing, texts):
    args = dict(measure=measure, categorical=["t"] if texts else [], continuous=["a", "c"], min_samples=60,
                max_depth=3, maximize=measure is psi, threshold=10.0 if measure is psi else -1.0,
                breakpoints=np.linspace(-4, 5, 10))
    grown = []
    for nullable in (False, True):
        x, y = _drift_frames(1500, nullable, missing, texts)
        tree = VaxoDriftDecisionTree(x, y, "w", **args)
        assert not python_search(tree), "the compiled search must take the root"
        tree.build_decision_tree()
        grown.append([(n.segment_name, score_bits(n.score), n.x_int_mask, n.y_int_mask) for n in tree.nodes])
    assert grown[0] == grown[1]
    assert any("`c` <= " in name for name, *_ in grown[1])


def test_categories_numpy_cannot_order_are_searched_in_the_order_of_their_texts():
    # Integers beside texts are ordered as sorted_labels orders them: the tree grows the nodes that it
    # grows on the same codes written as texts, both on the compiled search.
    grown = []
    for codes in ([1, "a", 2, "b"], ["1", "a", "2", "b"]):
        x = pd.DataFrame({"f": codes * 10, "g": [0, 1] * 20})
        x, y, args = skew_setup(x, categorical=["f", "g"], continuous=[], min_samples=2)
        tree = VaxoSkewDecisionTree(x, y, "g", BIAS, **args)
        assert not python_search(tree)
        tree.build_decision_tree()
        assert any("`f`" in node.segment_name for node in tree.nodes)
        grown.append([(score_bits(node.score), node.x_int_mask) for node in tree.nodes])
    assert grown[0] == grown[1]


# Categories of numbers beside texts: 9 < 10 while "10" < "9", the number 10 beside the text "10",
# floats, missing values. A node whose categories are all numbers tries them in ascending order, one
# of numbers and texts in the order of sorted_labels.
MIXED_LABELS = {
    "integers": [9, 10, "x"],
    "missing": [9, 10, 100, "x", "10", None],
    "floats": [2.5, 10.0, "x", None],
}


def _mixed_frame(labels, rng, n, shift=0.0):
    frame = pd.DataFrame({
        "f": np.asarray(labels, dtype=object)[rng.integers(0, len(labels), n)],
        "g": rng.integers(0, 3, n),
        "u": np.round(rng.normal(shift, 1.0, n), 1),
    })
    frame["t"] = (rng.random(n) < 0.3 + 0.4 * (frame["f"] == labels[0])).astype(int)
    return frame


def _mixed_tree(kind, labels, seed):
    rng = np.random.default_rng(seed)
    x, comparison = _mixed_frame(labels, rng, 300), _mixed_frame(labels[::-1], rng, 260, 0.5)
    y = x[["t"]]
    args = dict(categorical=["f", "g"], continuous=["u"], min_samples=10, max_depth=4)
    if kind == "skew":
        return VaxoSkewDecisionTree(x, y, "u", BIAS, threshold=0.9, **args)
    if kind == "metric":
        predictions = np.where(rng.random(len(x)) < 0.7, y["t"], 1 - y["t"])
        return VaxoMetricDecisionTree(x, y, metric=accuracy, predictions=predictions, threshold=2.0, **args)
    if kind == "concept":
        args["categorical"].append("t")
        return VaxoConceptDriftDecisionTree(x, comparison, "f", "t", threshold=10.0, **args)
    measure, score, kwargs = {
        "psi": (psi, "f", {"is_categorical": True}),
        "ks": (kolmogorov_smirnov, "f", {"is_categorical": True}),
        "psi of another": (psi, "u", {"breakpoints": np.linspace(-2, 2, 5)}),
    }[kind]
    return VaxoDriftDecisionTree(x, comparison, score, measure=measure, maximize=measure is psi,
                                 threshold=10.0 if measure is psi else -1.0, **args, **kwargs)


@pytest.mark.parametrize("labels", list(MIXED_LABELS))
@pytest.mark.parametrize("kind", ["skew", "metric", "psi", "ks", "psi of another", "concept"])
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")
def test_categories_of_numbers_and_texts_take_the_compiled_search_as_the_search_by_candidates(
        kind, labels, seed, monkeypatch):
    grown = []
    for compiled in (True, False):
        if not compiled:
            monkeypatch.setattr(_split_engine, "_make_search", lambda tree: None)
            monkeypatch.setattr(VaxoConceptDriftDecisionTree, "_compiled_sides", lambda tree: None)
        tree = _mixed_tree(kind, MIXED_LABELS[labels], seed)
        assert (_split_engine.search_of(tree) is not None) == compiled
        tree.build_decision_tree()
        grown.append([(n.segment_name, score_bits(n.score), n.x_int_mask, n.y_int_mask) for n in tree.nodes])
    assert grown[0] == grown[1]
    assert len(grown[0]) > 1
    assert any("`f`" in name for name, *_ in grown[0]) == tree.is_split_feature("f")


def test_columns_numpy_cannot_order_fail_as_numpy_does():
    x = pd.DataFrame({"f": [1.0, None, 2.0, 3.0] * 10, "g": [0, 1] * 20}, dtype=object)
    x, y, args = skew_setup(x, categorical=["g"], continuous=["f"], min_samples=2)
    tree = VaxoSkewDecisionTree(x, y, "g", BIAS, **args)
    assert python_search(tree)
    with pytest.raises(TypeError):
        tree.build_decision_tree()


# --- drift tree -------------------------------------------------------------------------------


def recording_measure(calls):
    def measure(expected, new, **kwargs):
        calls.append((len(expected), len(new), kwargs))
        return DriftMeasure("recording", float(len(expected) - len(new)))

    return measure


def test_drift_tree_fields_and_measure_calls():
    calls = []
    x = pd.DataFrame({"age": np.arange(100.0), "f": np.arange(100) % 4})
    y = pd.DataFrame({"age": np.arange(80.0), "f": np.arange(80) % 4})
    tree = VaxoDriftDecisionTree(x, y, "age", measure=recording_measure(calls),
                                 categorical=["f"], continuous=["age"],
                                 split_on_features=["age", "f"], breakpoints=[0, 50, 100])
    assert tree.get_title() == "Feature [age] Drift RCA Decision Tree"
    assert tree.disjoint_mask is True and tree.kwargs == {"breakpoints": [0, 50, 100]}
    assert tree.is_split_feature("age") is False and tree.is_split_feature("f") is True
    assert tree.is_split_feature("other") is False
    root = TreeNode(np.ones(100, bool), np.ones(80, bool))
    assert tree.calculate_score(root) == 20.0
    assert calls[-1] == (100, 80, {"breakpoints": [0, 50, 100]})
    # f == 1: 25 base rows against 20 (5); the rest: 75 against 60 (15), the larger
    assert tree.score_split_categorical(root, 1, "f") == 15.0
    assert len(calls) == 3


def test_drift_tree_side_rules(caplog):
    x = pd.DataFrame({"s": np.arange(13.0), "v": [1.0] * 13})
    tree = VaxoDriftDecisionTree(x, x, "v", measure=recording_measure([]), categorical=[],
                                 continuous=["s"], min_samples=5)
    root = TreeNode(np.ones(13, bool), np.ones(13, bool))
    assert tree.score_split_continuous(root, 0.0, "s") is None  # 1 row on the left
    assert tree.score_split_continuous(root, 2.0, "s") == 0.0  # 3 and 10 rows: the larger side
    caplog.set_level(logging.DEBUG, logger="VaxoDriftDecisionTree")
    tree.score_split_continuous(root, 5.0, "s")
    assert caplog.records[0].message == "s <= 5.0 = 6 members not s <= 5.0 = 7 members"


def test_kolmogorov_smirnov_drift_gives_an_empty_sample_no_score():
    x = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0], "f": [0, 0, 1, 1]})
    y = pd.DataFrame({"v": [1.0, 2.0, 3.0], "f": [0, 0, 0]})
    tree = VaxoDriftDecisionTree(x, y, "v", measure=kolmogorov_smirnov, categorical=["f"],
                                 continuous=["v"])
    root = TreeNode(np.ones(4, bool), np.ones(3, bool))
    # Base rows of f == 1 meet no comparison row: the left side's score stands.
    assert tree.score_split_categorical(root, 0, "f") == kolmogorov_smirnov(
        np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0])).value
    empty = TreeNode(np.ones(4, bool), np.zeros(3, bool))
    assert tree.calculate_score(empty) is None


class PythonSearchDriftTree(VaxoDriftDecisionTree):
    """The drift tree on its own search: every candidate scored by the measure."""

    def score_split(self, *args, **kwargs):
        return super().score_split(*args, **kwargs)


def ks_frames(n_x, n_y, seed, score="number"):
    """Two frames whose score feature `w` drifts where `k` is 1 and `u` is high."""
    rng = np.random.default_rng(seed)

    def frame(n, shift):
        x = pd.DataFrame({"u": np.round(rng.normal(size=n), 1), "v": rng.integers(0, 5, n),
                          "k": rng.integers(0, 3, n)})
        w = np.round(rng.normal(size=n) + shift * ((x["k"] == 1) & (x["u"] > 0.3)), 1)
        missing = rng.random(n) < (0.05 if score.startswith("missing") else 0.0)
        if score in ("text", "missing text"):
            x["w"] = np.array([f"t{int(round(10 * v)):+04d}" for v in w], dtype=object)
            x.loc[missing, "w"] = None
        elif score == "missing Int64":
            x["w"] = pd.Series(np.round(10 * w), dtype="Int64")
            x.loc[missing, "w"] = pd.NA
        else:
            x["w"] = w
            x.loc[missing, "w"] = np.nan
        x.loc[rng.random(n) < 0.03, "u"] = np.nan
        return x

    return frame(n_x, 0.0), frame(n_y, 0.8)


@pytest.mark.parametrize(
    "n_x, n_y, score, min_samples, max_depth, maximize",
    [
        # the exact method of unequal sizes beyond its cheap ones, where the bounds decide
        (1500, 1300, "number", 60, 2, False),
        (1500, 1300, "missing", 60, 2, False),
        (1200, 1100, "text", 40, 2, False),
        # missing values of each kind, left out of the test's samples
        (1200, 1100, "missing text", 40, 2, False),
        (1200, 1100, "missing Int64", 40, 2, False),
        (300, 260, "missing", 20, 2, True),
        # sides at the smallest size and a threshold of the test's side
        (300, 260, "number", 100, 3, False),
        (300, 260, "number", 20, 2, True),
        (1500, 1300, "number", 60, 2, True),
        # the asymptotic method: more than 10,000 values on a side
        (12_000, 11_000, "number", 2_000, 1, False),
    ],
)
@pytest.mark.filterwarnings("ignore::vaxo._validation.InputWarning")  # the own search tests texts
def test_kolmogorov_smirnov_search_equals_the_trees_own(n_x, n_y, score, min_samples, max_depth,
                                                        maximize):
    x, y = ks_frames(n_x, n_y, n_x + n_y, score)
    args = dict(measure=kolmogorov_smirnov, categorical=["k"], continuous=["u", "v", "w"],
                threshold=2.0 if maximize else -1.0, min_samples=min_samples, max_depth=max_depth,
                maximize=maximize)
    tree = VaxoDriftDecisionTree(x, y, "w", **args)
    own = PythonSearchDriftTree(x, y, "w", **args)
    assert _split_engine.search_of(tree) is not None
    assert _split_engine.search_of(own) is None
    tree.build_decision_tree()
    own.build_decision_tree()
    assert score_bits(tree.nodes[0].score) == score_bits(reference.ks_test(x["w"].to_numpy(), y["w"].to_numpy()))
    assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in own.nodes]
    for node, expected in zip(tree.nodes, own.nodes):
        assert node.x_int_mask == expected.x_int_mask
        assert node.y_int_mask == expected.y_int_mask
        assert score_bits(node.score) == score_bits(expected.score), node.segment_name


@pytest.mark.parametrize("distinct", [False, True])
def test_kolmogorov_smirnov_search_of_several_categorical_columns_equals_the_trees_own(distinct):
    # The categorical columns of a node read the node's cumulative counts, made once for all of
    # them; with every value distinct, each value's one row moves one side of each candidate.
    x, y = ks_frames(900, 800, 17)
    if distinct:
        rng = np.random.default_rng(3)
        for frame in (x, y):
            frame["w"] += rng.normal(scale=1e-3, size=len(frame))
    args = dict(measure=kolmogorov_smirnov, categorical=["k", "v"], continuous=["u", "w"], threshold=1.0,
                min_samples=40, max_depth=3)
    tree = VaxoDriftDecisionTree(x, y, "w", **args)
    own = PythonSearchDriftTree(x, y, "w", **args)
    assert _split_engine.search_of(tree) is not None
    tree.build_decision_tree()
    own.build_decision_tree()
    assert len(tree.nodes) > 3
    assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in own.nodes]
    for node, expected in zip(tree.nodes, own.nodes):
        assert node.x_int_mask == expected.x_int_mask
        assert score_bits(node.score) == score_bits(expected.score), node.segment_name


@pytest.fixture(params=["as probed", "taken to differ"])
def numpy_math(request):
    """The core told what NumPy's exp and power are, as vaxo probed them or as if they were not the C
    library's (the search of every processor then takes the path of AVX-512 ones)."""
    probed = _native.numpy_math_is_c_library()
    if request.param == "taken to differ":
        _native.set_numpy_math_is_c_library(False)
    yield
    _native.set_numpy_math_is_c_library(probed)


@pytest.mark.parametrize("maximize", [True, False])
def test_kolmogorov_smirnov_search_takes_scipys_pelz_good_values(maximize, numpy_math):
    # Sides of more than 10,000 values whose p-values SciPy takes from Pelz and Good's approximation,
    # through NumPy's exp and power: on AVX-512 processors the value of the `u` <= -0.2 side here is
    # not what the C library's functions give, and the search must still end on SciPy's.
    x, y = ks_frames(25_000, 24_000, 63)
    args = dict(measure=kolmogorov_smirnov, categorical=["k"], continuous=["u", "v", "w"],
                threshold=2.0 if maximize else -1.0, min_samples=10_500, max_depth=1, maximize=maximize)
    tree = VaxoDriftDecisionTree(x, y, "w", **args)
    own = PythonSearchDriftTree(x, y, "w", **args)
    tree.build_decision_tree()
    own.build_decision_tree()
    assert [n.segment_name for n in tree.nodes] == [n.segment_name for n in own.nodes]
    assert not maximize or "`u` <= -0.2" in [n.segment_name for n in tree.nodes]
    for node in tree.nodes:
        base, comparison = x["w"].to_numpy()[node.x_int_mask], y["w"].to_numpy()[node.y_int_mask]
        assert score_bits(node.score) == score_bits(ks_2samp(base, comparison).pvalue), node.segment_name


@pytest.mark.parametrize(
    "statistic_scale, n1, n2",
    [(s, n1, n2) for s in (0.5, 1.5, 3.0, 6.0)
     for n1, n2 in ((400, 300), (3000, 1700), (9000, 7001), (12_000, 900), (40_000, 25_000))],
)
def test_kolmogorov_smirnov_bounds_stay_below_the_pvalues(statistic_scale, n1, n2):
    # Candidates are left out when a bound exceeds a score: the bound must never pass the value.
    d = statistic_scale / np.sqrt(n1 * n2 / (n1 + n2))
    bound = _native.ks_pvalue_floor(d, n1, n2)
    fine = _native.ks_pvalue_floor(d, n1, n2, True)
    p, agreement = _native.ks_pvalue(d, n1, n2)
    assert not bound > p and not fine > p
    if n1 * n2 > 100_000 and n1 <= 10_000:  # the costly exact method is bounded
        assert 0 < bound <= fine and p / bound < 100 and p / fine < 20


# --- metric tree ------------------------------------------------------------------------------


class CountingModel:
    def __init__(self):
        self.calls = []

    def predict(self, data):
        self.calls.append(data)
        return (data[:, 0] > 1).astype(int)


def test_metric_tree_predictions_and_title():
    x = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0], "b": [1, 0, 1, 0]})
    y = pd.DataFrame({"t": [0, 0, 1, 1], "other": [5, 5, 5, 5]})
    model = CountingModel()
    tree = VaxoMetricDecisionTree(x, y, model=model, categorical=["b"], continuous=["a"])
    tree.build_decision_tree()
    assert len(model.calls) == 1 and model.calls[0].shape == (4, 2)
    assert tree.nodes[0].score == 1.0 and tree.get_title() == "accuracy metric RCA Decision Tree"
    given = VaxoMetricDecisionTree(x, y, model=model, predictions=np.array([1, 1, 1, 1]))
    assert len(model.calls) == 1 and given.calculate_score(TreeNode(np.ones(4, bool))) == 0.5
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        VaxoMetricDecisionTree(x, y)


def test_metric_arguments_from_the_configuration():
    seen = []

    def metric(**kwargs):
        seen.append(sorted(kwargs))
        return {"metric": 0.5}

    x = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0]})
    y = pd.DataFrame({"t": [0, 0, 1, 1]})
    tree = VaxoMetricDecisionTree(x, y, metric=metric, predictions=np.zeros(4), privileged=1,
                                  unprivileged=0, other=3)
    tree.calculate_score(TreeNode(np.ones(4, bool)))
    assert seen[-1] == ["data", "label", "pred", "privileged", "unprivileged"]
    tree.protected = np.array([1, 0, 1, 0])
    tree.calculate_score(TreeNode(np.ones(4, bool)))
    assert seen[-1] == ["data", "label", "pred", "privileged", "protected", "unprivileged"]


@pytest.mark.parametrize(
    "left, right, sizes, min_samples, maximize, expected",
    [
        (0.9, 0.2, (60, 10), 50, True, 0.9), (0.2, 0.9, (60, 10), 50, True, 0.2),
        (0.2, 0.9, (30, 10), 50, True, 0.9), (0.2, 0.9, (60, 55), 50, True, 0.9),
        (None, 0.4, (6, 9), 5, True, 0.4), (0.4, None, (6, 9), 5, True, 0.4),
        (np.nan, 0.9, (6, 9), 5, True, "nan"), (0.9, np.nan, (6, 9), 5, True, 0.9),
        (0.3, 0.2, (6, 9), 5, False, 0.2),
    ],
)
def test_side_rule(left, right, sizes, min_samples, maximize, expected):
    from vaxo.algorithms.abstract_decision_tree import choose_side_score

    found = choose_side_score(left, right, *sizes, min_samples, maximize)
    assert ("nan" if found is not None and np.isnan(found) else found) == expected


# --- bias trees -------------------------------------------------------------------------------


def bias_frame():
    return pd.DataFrame({
        "age": [20.0, 30.0, 40.0, 50.0, 25.0, 35.0],
        "cat3": ["a", "b", "c", "a", "b", "c"],
        "cat2": ["a", "b", "a", "b", "a", "b"],
        "gender": [0, 1, 0, 1, 0, 1],
        "race": ["x", "y", "z", "x", "y", "z"],
    })


@pytest.mark.parametrize(
    "score_feature, protected, categorical, expected",
    [
        ("cat3", "gender", ["cat3", "cat2"], rankbiserial),
        ("cat2", "age", ["cat3", "cat2"], pointbiserial),
        ("cat2", "gender", ["cat2", "gender"], cramersv),
        ("age", "race", ["race"], rankbiserial),
        ("age", "gender", ["gender"], pointbiserial),
        ("age", "gender", ["cat3"], pearsons),
    ],
)
def test_proxy_measure_choice(score_feature, protected, categorical, expected):
    x = bias_frame()
    tree = VaxoProxyDecisionTree(x, x[[protected]], score_feature,
                                 BiasParams(protected, 1, 0, 1, 0), categorical=categorical,
                                 continuous=["age"])
    assert tree.measure is expected


def test_proxy_measure_needs_the_category_set():
    x = bias_frame()
    with pytest.raises(KeyError, match="sex"):
        VaxoProxyDecisionTree(x, x[["gender"]], "age", BiasParams("sex", 1, 0, 1, 0),
                              categorical=["sex"], continuous=["age"])


@pytest.mark.parametrize(
    "score_feature, target_continuous, target, expected",
    [
        ("cat3", False, [0, 1, 0, 1, 0, 1], cramersv),
        ("cat3", True, [0, 1, 0, 1, 0, 1], rankbiserial),
        ("cat2", True, [0, 1, 0, 1, 0, 1], pointbiserial),
        ("age", True, [0, 1, 2, 0, 1, 2], pearsons),
        ("age", False, [0, 1, 0, 1, 0, 1], pointbiserial),
        ("age", False, [0, 1, 2, 0, 1, np.nan], rankbiserial),
        ("age", False, [0, 1, 1, 0, 1, np.nan], pointbiserial),  # missing values not counted
    ],
)
def test_correlation_measure_choice(score_feature, target_continuous, target, expected):
    x = bias_frame()
    tree = VaxoCorrelationDecisionTree(x, pd.DataFrame({"t": target}), score_feature,
                                       BiasParams("gender", 1, 0, 1, 0),
                                       categorical=["cat3", "cat2"], continuous=["age"],
                                       target_continuous=target_continuous)
    assert tree.measure is expected


def test_bias_tree_construction():
    x = bias_frame()
    y = x[["gender"]]
    mine = lambda a, b: Measure("mine", 0.0)  # noqa: E731
    tree = VaxoCorrelationDecisionTree(x, y, "cat2", BIAS, cat_cat_measure=mine,
                                       categorical=["cat2"], maximize=False,
                                       split_on_features=["age"], other=1)
    assert (tree.cont_cont_measure, tree.cat_cat_measure, tree.cat_cont_measure,
            tree.binary_cont_measure) == (pearsons, mine, rankbiserial, pointbiserial)
    assert tree.maximize is False and tree.split_on_features == ["age"]
    assert tree.config == {"other": 1}
    positional = VaxoProxyDecisionTree(x, y, "age", BiasParams("gender", 1, 0, 1, 0), pearsons,
                                       cramersv, rankbiserial, pointbiserial, ["age"], ["cat2"],
                                       0.5, 2, -1, ["cat2"])
    assert positional.split_on_features == ["cat2"]
    skew = VaxoSkewDecisionTree(x, y, "age", BIAS, ["age"], ["cat2"], 0.5, 2, 3, measure=mine)
    assert skew.max_depth == 3 and not hasattr(skew, "measure") and skew.config == {
        "measure": mine}
    correlation = VaxoCorrelationDecisionTree(x, y, "age", BIAS, pearsons, cramersv,
                                              rankbiserial, pointbiserial, ["age"], ["cat2"],
                                              True, 0.5, 2, 4)
    assert correlation.max_depth == 4 and correlation.measure is pearsons


def test_bias_titles_and_split_features():
    x = bias_frame()
    params = BiasParams("gender", 1, 0, 1, 0)
    common = dict(categorical=["cat2", "gender"], continuous=["age"],
                  split_on_features=["age", "gender", "cat2"])
    proxy = VaxoProxyDecisionTree(x, x[["gender"]], "age", params, **common)
    correlation = VaxoCorrelationDecisionTree(x, x[["gender"]], "age", params, **common)
    skew = VaxoSkewDecisionTree(x, x[["gender"]], "age", params, **common)
    assert proxy.get_title() == "Proxy RCA Decision Tree gender/age"
    assert correlation.get_title() == "Correlation RCA Decision Tree age"
    assert skew.get_title() == "Skew RCA Decision Tree age"
    assert [proxy.is_split_feature(c) for c in ("age", "gender", "cat2", "cat3")] == [
        False, False, True, False]
    for tree in (correlation, skew):
        assert [tree.is_split_feature(c) for c in ("age", "gender", "cat2", "cat3")] == [
            False, True, True, False]


def test_proxy_scores():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "c": [5.0, 5.0, 5.0, 5.0]})
    y = pd.DataFrame({"p": [4.0, 3.0, 2.0, 1.2]})
    tree = VaxoProxyDecisionTree(x, y, "a", BiasParams("p", 1, 0, 1, 0), categorical=["z"],
                                 continuous=["a", "c"])
    root = TreeNode(np.ones(4, bool))
    assert tree.calculate_score(root) == abs(pearsons(y["p"].to_numpy(), x["a"].to_numpy()).value)
    flat = VaxoProxyDecisionTree(x, y, "c", BiasParams("p", 1, 0, 1, 0), categorical=["z"],
                                 continuous=["a", "c"])
    assert flat.calculate_score(root) is None  # NaN: a constant column


def test_skew_scores():
    x = pd.DataFrame({"g": [1] * 10 + [0] * 5, "f": range(15)})
    y = pd.DataFrame({"t": [1] * 6 + [0] * 4 + [1] + [0] * 4})
    tree = VaxoSkewDecisionTree(x, y, "f", BiasParams("g", 1, [0], 1, 0), categorical=["g"],
                                continuous=["f"])
    assert tree.calculate_score(TreeNode(np.ones(15, bool))) == pytest.approx(0.4)
    no_group = VaxoSkewDecisionTree(x, y, "f", BiasParams("g", 7, 8, 1, 0), categorical=["g"],
                                    continuous=["f"])
    assert no_group.calculate_score(TreeNode(np.ones(15, bool))) == 0.0
    other_label = VaxoSkewDecisionTree(x, y, "f", BiasParams("g", 1, 0, 2, 0), categorical=["g"],
                                       continuous=["f"])
    assert other_label.calculate_score(TreeNode(np.ones(15, bool))) == 0.0


def test_correlation_groups_of_single_values_and_lists():
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"f": rng.normal(size=30), "g": rng.integers(0, 3, 30)})
    y = pd.DataFrame({"t": rng.normal(size=30)})
    one = VaxoCorrelationDecisionTree(x, y, "f", BiasParams("g", 1, 0, 1, 0), categorical=["g"],
                                      continuous=["f"], target_continuous=True)
    listed = VaxoCorrelationDecisionTree(x, y, "f", BiasParams("g", [1], [0], 1, 0),
                                         categorical=["g"], continuous=["f"],
                                         target_continuous=True)
    root = TreeNode(np.ones(30, bool))
    assert one.calculate_score(root) == listed.calculate_score(root)
    assert one.corr_diff_abs(np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.0, 3.0, 2.0, 4.0]),
                             np.array([True] * 4), np.array([True, True, False, False])) is not None


# --- the package ------------------------------------------------------------------------------


def test_package_exports():
    assert algorithms.VaxoDriftDecisionTreePandas is VaxoDriftDecisionTree
    assert algorithms.VaxoMetricDecisionTreePandas is VaxoMetricDecisionTree
    assert not hasattr(algorithms, "VaxoDriftDecisionTree")
    assert not hasattr(algorithms, "VaxoMetricDecisionTree")
    namespace = {}
    exec("from vaxo.algorithms import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(algorithms.__all__)

"""Time the segment trees' compiled split search against the plain transcription.

The data (seeded): 1,000,000 rows of 30 continuous columns with ties and 20
categorical columns of 2 to 50 levels, a binary target with a planted
segment, predictions that are worse in another segment, a continuous target
whose distribution moves in another segment, and a second frame of
1,000,000 rows whose column c3 drifts in one segment and whose target's
relation to c3 is reversed in another. The reference is
tests/reference/trees.py: the trees as written out, one split selection and
two measure calls per candidate.

Runs, one table:

1. the root's best split over 5 features, reference against the library (all cores);
2. the library over all 50 features, with 1 and with 2 threads;
3. whole trees to depth 4 over 100,000 rows, reference against the library (the
   recursive trees over the 5 features);
4. the drift tree to depth 4 over 1,000,000 + 1,000,000 rows and 50 features, 2 threads;
5. the Hellinger test's null distribution of a 1,000,000-row target against a
   400,000-row node: 10 draws against the reference (equal draws and equal
   generator afterwards), and the whole p-value (1,000 draws) with 2 threads.
6. the trees over dataset objects (pandas datasets, conditions evaluated by the datasets): a
   drift and a metric tree to depth 3 over 200,000 rows and 20 features, each side of a
   candidate counted and scored over the node's own rows (prepared once per node) against
   the whole-dataset conditions, with the time per candidate.

Trees are constructed outside the timings; the library's times include making
its compiled search. A ratio (reference time / library time) is printed only
once both gave the same result ("identical").

    python benchmarks/bench_tree.py [--rows N] [--tree-rows N] [--tree-features N]
                                    [--object-rows N] [--only-object-trees]
"""
import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from tests.reference import trees as reference  # noqa: E402
from vaxo.algorithms import _split_engine  # noqa: E402
from vaxo.algorithms.abstract_decision_tree import TreeNode  # noqa: E402
from vaxo.algorithms.bias_decision_trees import (  # noqa: E402
    VaxoCorrelationDecisionTree,
    VaxoProxyDecisionTree,
    VaxoSkewDecisionTree,
)
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree  # noqa: E402
from vaxo.algorithms.concept_drift_decision_tree import (  # noqa: E402
    VaxoConceptDriftDecisionTree,
)
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree  # noqa: E402
from vaxo.algorithms import _recursive_growth  # noqa: E402
from vaxo.biasparams import BiasParams  # noqa: E402
from vaxo.decisiontree import ProxyIssueDecisionTree  # noqa: E402
from vaxo.drift_measures import kl_divergence, psi  # noqa: E402
from vaxo.eda_decisiontree import VaxoEDADecisionTree  # noqa: E402
from vaxo.pipelines import eda_pipeline  # noqa: E402
from vaxo.measures import cramersv, pearsons, rankbiserial  # noqa: E402
import scipy.stats  # noqa: E402
from vaxo.metrics import accuracy, true_pos_rate  # noqa: E402

CONTINUOUS = [f"c{i}" for i in range(30)]
CATEGORICAL = [f"k{i}" for i in range(20)]
ROOT_FEATURES = ["c1", "c2", "c7", "k4", "k12"]  # 3 continuous, 2 categorical (10, 31 levels)
GROUPS = BiasParams("k0", [0], [1, 2], 1, 0)  # k0: the 3-valued protected attribute


def make_frame(n, seed, drift=False):
    rng = np.random.default_rng(seed)
    columns = {}
    for i, name in enumerate(CONTINUOUS):
        scale = [1.0, 10.0, 0.1][i % 3]
        values = rng.normal(size=n) if i % 2 == 0 else rng.exponential(size=n)
        columns[name] = np.round(values * scale, 2)  # ties
    for i, name in enumerate(CATEGORICAL):
        levels = 3 if i == 0 else 2 + (i * 48) // 19
        columns[name] = rng.integers(0, levels, n)
    frame = pd.DataFrame(columns)
    if drift:
        segment = frame["k3"] == 1
        frame.loc[segment, "c3"] = frame.loc[segment, "c3"] * 1.5 + 0.5
    return frame


def make_data(n):
    x = make_frame(n, 11)
    rng = np.random.default_rng(12)
    planted = (x["c0"] > 1) & (x["k1"] == 2)
    target = (rng.random(n) < 0.3 + 0.4 * planted).astype(np.int64)
    worse = (x["c1"] < 1) & (x["k2"] == 0)
    correct = rng.random(n) < np.where(worse, 0.4, 0.85)
    predictions = np.where(correct, target, 1 - target)
    protected_signal = x["c4"] + rng.normal(size=n) * (5 + 10 * (x["k5"] == 1))
    continuous_target = x["c6"] + rng.normal(size=n) * (1 + 2 * (x["k0"] == 0))
    comparison = make_frame(n, 13, drift=True)
    reversed_segment = (comparison["k6"] == 2).to_numpy()
    comparison_target = (rng.random(n) < 0.3 + 0.4 * ((comparison["c3"] > 0).to_numpy()
                                                      != reversed_segment)).astype(np.int64)
    return {
        "x": x,
        "comparison": comparison,
        "x_concept": x.assign(t=((rng.random(n) < 0.3 + 0.4 * (x["c3"] > 0))
                                 .astype(np.int64))),
        "comparison_concept": comparison.assign(t=comparison_target),
        "target": pd.DataFrame({"t": target}),
        "predictions": predictions,
        "protected_signal": pd.DataFrame({"z": protected_signal}),
        "continuous_target": pd.DataFrame({"t": continuous_target}),
    }


def cases(data, min_samples):
    """(kind, library tree maker, reference maker) per case; makers take split_on."""
    x, target, common = data["x"], data["target"], dict(
        categorical=CATEGORICAL, continuous=CONTINUOUS, min_samples=min_samples, max_depth=4)
    comparison = data["comparison"]
    edges = np.linspace(min(x["c3"].min(), comparison["c3"].min()),
                        max(x["c3"].max(), comparison["c3"].max()), 11)

    def library(cls, *args, **kwargs):
        return lambda split_on: cls(*args, split_on_features=split_on, **common, **kwargs)

    def ref(cls, *args, **kwargs):
        return lambda split_on: cls(*args, split_on=split_on, **common, **kwargs)

    protected = x["k0"].to_numpy()
    return [
        ("drift psi", library(VaxoDriftDecisionTree, x, comparison, "c3", threshold=10.0,
                              breakpoints=edges),
         ref(reference.DriftReference, x, comparison, psi, "c3", {"breakpoints": edges},
             threshold=10.0)),
        ("metric accuracy", library(VaxoMetricDecisionTree, x, target, maximize=False,
                                    predictions=data["predictions"], threshold=-1.0),
         ref(reference.MetricReference, x, target, accuracy, data["predictions"],
             maximize=False, threshold=-1.0)),
        ("metric_diff tpr", library(VaxoMetricDecisionTree, x, target, metric=true_pos_rate,
                                    predictions=data["predictions"], protected=protected,
                                    use_metric_diff=True, threshold=2.0, privileged=[0],
                                    unprivileged=[1, 2], positive_outcome_label=1),
         ref(reference.MetricReference, x, target, true_pos_rate, data["predictions"],
             protected, True, {"privileged": [0], "unprivileged": [1, 2],
                               "positive_outcome_label": 1}, threshold=2.0)),
        ("skew", library(VaxoSkewDecisionTree, x, target, "c9", GROUPS, threshold=0.99),
         ref(reference.SkewReference, x, target, "k0", [0], [1, 2], 1, "c9", threshold=0.99)),
        ("proxy pearsons", library(VaxoProxyDecisionTree, x, data["protected_signal"], "c4",
                                   BiasParams("z", 1, 0, 1, 0), threshold=0.99),
         ref(reference.ProxyReference, x, data["protected_signal"], pearsons, "c4", "z",
             threshold=0.99)),
        ("proxy cramersv", library(VaxoProxyDecisionTree, x, x[["k0"]], "k5", GROUPS,
                                   threshold=0.99),
         ref(reference.ProxyReference, x, x[["k0"]], cramersv, "k5", "k0", threshold=0.99)),
        ("proxy rankbiserial", library(VaxoProxyDecisionTree, x, x[["k0"]], "c5", GROUPS,
                                       threshold=0.99),
         ref(reference.ProxyReference, x, x[["k0"]], rankbiserial, "c5", "k0",
             threshold=0.99)),
        ("concept kl", library(VaxoConceptDriftDecisionTree, data["x_concept"],
                               data["comparison_concept"], "c3", "t", threshold=10.0),
         ref(reference.ConceptReference, data["x_concept"], data["comparison_concept"],
             kl_divergence, "c3", "t", threshold=10.0)),
        ("correlation pearsons", library(VaxoCorrelationDecisionTree, x,
                                         data["continuous_target"], "c6", GROUPS,
                                         target_continuous=True, threshold=0.99),
         ref(reference.CorrelationReference, x, data["continuous_target"], pearsons, "c6", "k0",
             [0], [1, 2], threshold=0.99)),
    ]


def recursive_cases(data, min_samples):
    """(kind, library tree maker, reference maker) of the recursive trees; makers take the
    categorical and continuous columns to split on (and the library's ``build``)."""
    x = data["x"]
    protected = x["k0"].to_numpy()
    target = data["continuous_target"]["t"]
    common = dict(min_samples=min_samples, max_depth=4)

    def proxy(categorical, continuous, build=True):
        return ProxyIssueDecisionTree(x=x, y=protected, categorical=categorical + ["k0"],
                                      continuous=continuous + ["c5"], protected="k0",
                                      score_feature="c5", threshold=0.99, build=build, **common)

    def proxy_reference(categorical, continuous):
        return reference.ProxyIssueReference(
            x, protected, rankbiserial, categorical=categorical + ["k0"],
            continuous=continuous + ["c5"], protected="k0", threshold=0.99,
            score_feature="c5", **common)

    def exploratory(categorical, continuous, build=True):
        return VaxoEDADecisionTree(x, target, categorical=categorical, continuous=continuous,
                                   build=build, **common)

    def exploratory_reference(categorical, continuous):
        return reference.ExploratoryReference(x, target, categorical, continuous,
                                              scipy.stats.ks_2samp, **common)

    return [("issue proxy rankbiserial", proxy, proxy_reference),
            ("exploratory ks", exploratory, exploratory_reference)]


def same_recursive_split(found, expected):
    score, column, value = found
    expected_score, expected_column, expected_value = expected
    return (column == expected_column and repr(value) == repr(expected_value)
            and float(score).hex() == float(expected_score).hex())


def recursive_nodes(root):
    nodes, work = [], [root]
    while work:
        node = work.pop()
        significance = getattr(node, "significance", None)
        nodes.append((getattr(node, "segment_name", getattr(node, "name", None)),
                      node.mask.tobytes(), float(node.score).hex(),
                      None if significance is None else float(significance).hex()))
        work.extend(reversed(node.children))
    return nodes


def with_recursive_threads(threads, run):
    return with_threads(threads, run, _recursive_growth.RecursiveSearch)


ROOT_LISTS = ([c for c in ROOT_FEATURES if c in CATEGORICAL],
              [c for c in ROOT_FEATURES if c in CONTINUOUS])


def run_recursive_roots(data, args):
    n = len(data["x"])
    for kind, make, make_reference in recursive_cases(data, args.min_samples):
        # 1. The root's best split over 5 features.
        ref_tree = make_reference(*ROOT_LISTS)
        ref_root = reference.RecursiveNode(np.ones(n, dtype=bool), 0, "")
        reference_s, expected = timed(lambda: ref_tree.best_split(ref_root))
        tree = make(*ROOT_LISTS, build=False)
        engine_s, found = timed(tree.find_best_split)
        row(f"{kind}: root, 5 features", f"{n:,}", 5, reference_s, engine_s,
            same_recursive_split(found, expected))
        # 2. All 50 features, 1 and 2 threads.
        tree = make(list(CATEGORICAL), list(CONTINUOUS), build=False)
        one_s, one = timed(lambda: with_recursive_threads(1, tree.find_best_split))
        two_s, two = timed(lambda: with_recursive_threads(2, tree.find_best_split))
        row(f"{kind}: root, 1 thread", f"{n:,}", 50, None, one_s, same_recursive_split(one, two))
        row(f"{kind}: root, 2 threads", f"{n:,}", 50, None, two_s, same_recursive_split(one, two))
        gc.collect()


def run_recursive_trees(small, args):
    # 3. Whole trees to depth 4 on fewer rows, over the 5 features.
    m = len(small["x"])
    for kind, make, make_reference in recursive_cases(small, args.min_samples):
        reference_s, ref_root = timed(make_reference(*ROOT_LISTS).grow)
        engine_s, tree = timed(lambda: make(*ROOT_LISTS))
        row(f"{kind}: tree to depth 4", f"{m:,}", 5, reference_s, engine_s,
            recursive_nodes(tree) == recursive_nodes(ref_root))


def run_hellinger(n):
    rng = np.random.default_rng(21)
    target = rng.choice(np.array(["low", "middle", "high"], dtype=object), n, p=[0.5, 0.3, 0.2])
    node = target[rng.random(n) < 0.4]
    np.random.seed(3)
    reference_s, expected = timed(lambda: reference_null(list(target), list(node), 10))
    expected_state = np.random.get_state()
    np.random.seed(3)
    engine_s, found = timed(lambda: eda_pipeline.calculate_subset_distance_dist(
        target, node, eda_pipeline.calculate_hellinger_distance, 10))
    state = np.random.get_state()
    identical = (found.tolist() == expected
                 and np.array_equal(state[1], expected_state[1]) and state[2] == expected_state[2])
    row("hellinger null, 10 draws", f"{n:,} / {len(node):,}", 1, reference_s, engine_s, identical)
    seconds, _ = timed(lambda: with_hellinger_threads(2, lambda: eda_pipeline.hellinger_distance(
        target, node)))
    row("hellinger p-value, 1,000 draws, 2 threads", f"{n:,} / {len(node):,}", 1, None,
        seconds, True)


def reference_null(parent, child, draws):
    """The reference test's null distribution: numpy.random.shuffle of a list mask."""
    mask = [True] * len(child) + [False] * (len(parent) - len(child))
    null = []
    for _ in range(draws):
        np.random.shuffle(mask)
        null.append(reference.hellinger(parent, [v for v, keep in zip(parent, mask) if keep]))
    return null


def with_hellinger_threads(threads, run):
    from vaxo import _native

    original = _native.hellinger_subset_null

    def limited(*args, **kwargs):
        kwargs["threads"] = threads
        return original(*args, **kwargs)

    _native.hellinger_subset_null = limited
    try:
        return run()
    finally:
        _native.hellinger_subset_null = original


def timed(run):
    gc.collect()
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def root_of(tree):
    n = tree.number_of_samples
    if tree.disjoint_mask:
        return TreeNode._from_rows(np.arange(n), n, np.arange(len(tree.y)), len(tree.y))
    return TreeNode._from_rows(np.arange(n), n)


def same_split(a, b):
    if a is None or b is None:
        return a is b
    return a[0] == b[0] and a[1] == b[1] and float(a[2]).hex() == float(b[2]).hex()


def same_nodes(tree, ref_nodes):
    if [n.segment_name for n in tree.nodes] != [n.name for n in ref_nodes]:
        return False
    for node, expected in zip(tree.nodes, ref_nodes):
        if not np.array_equal(node._x_rows, expected.rows_x):
            return False
        a, b = node.score, expected.score
        if (a is None) != (b is None) or (a is not None and float(a).hex() != float(b).hex()):
            return False
    return True


def row(kind, rows, features, reference_s, engine_s, identical):
    ratio = f"{reference_s / engine_s:9.1f}" if identical and reference_s else "        -"
    ref_text = f"{reference_s:11.2f}" if reference_s else "          -"
    print(f"{kind:<40} {rows:>21} {features:>8} {ref_text} {engine_s:9.3f} {ratio} "
          f"{'yes' if identical else 'NO'}", flush=True)


def with_threads(threads, run, search=_split_engine.SplitSearch):
    """run() with the compiled searches of ``search``'s kind on ``threads`` threads."""
    saved = search.threads
    search.threads = threads
    try:
        return run()
    finally:
        search.threads = saved


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--tree-rows", type=int, default=100_000)
    parser.add_argument("--tree-features", type=int, default=50)
    parser.add_argument("--min-samples", type=int, default=100)
    parser.add_argument("--object-rows", type=int, default=200_000)
    parser.add_argument("--only-object-trees", action="store_true")
    args = parser.parse_args(argv)
    if args.only_object_trees:
        return object_trees(args.object_rows, args.min_samples)

    print(f"{'kind':<40} {'rows':>21} {'features':>8} {'reference s':>11} {'engine s':>9} "
          f"{'ratio':>9} identical")
    data = make_data(args.rows)
    n = args.rows
    for kind, make, make_reference in cases(data, args.min_samples):
        rows = f"{n:,} + {n:,}" if kind.startswith(("drift", "concept")) else f"{n:,}"
        # 1. The root's best split over 5 features.
        ref_tree = make_reference(ROOT_FEATURES)
        ref_root = reference.Node(np.arange(n), np.arange(n if ref_tree.disjoint else 0), 0, "")
        reference_s, expected = timed(lambda: ref_tree.best_split(ref_root))
        del ref_tree

        def root_search(features, threads=0):
            # Both trees are constructed untimed; the library's search is made on first use.
            tree = make(features)
            root = root_of(tree)
            seconds, found = timed(lambda: with_threads(threads, lambda: tree.find_best_split(root)))
            assert _split_engine.search_of(tree) is not None
            return seconds, found

        engine_s, found = root_search(ROOT_FEATURES)
        row(f"{kind}: root, 5 features", rows, 5, reference_s, engine_s,
            same_split(found, expected))
        # 2. All 50 features, 1 and 2 threads.
        one_s, one = root_search(None, threads=1)
        two_s, two = root_search(None, threads=2)
        row(f"{kind}: root, 1 thread", rows, 50, None, one_s, same_split(one, two))
        row(f"{kind}: root, 2 threads", rows, 50, None, two_s, same_split(one, two))
        gc.collect()

    run_recursive_roots(data, args)

    # 3. Whole trees to depth 4 on fewer rows.
    m = args.tree_rows
    small = {key: (value.iloc[:m] if isinstance(value, pd.DataFrame) else value[:m])
             for key, value in data.items()}
    del data
    gc.collect()
    features = (CONTINUOUS[: args.tree_features * 3 // 5] +
                CATEGORICAL[: args.tree_features - args.tree_features * 3 // 5])
    for kind, make, make_reference in cases(small, args.min_samples):
        rows = f"{m:,} + {m:,}" if kind.startswith(("drift", "concept")) else f"{m:,}"
        # The concept-drift transcription bins every side anew: it grows over 5 features.
        split_on = ROOT_FEATURES if kind.startswith("concept") else features
        ref_tree = make_reference(split_on)
        reference_s, ref_nodes = timed(ref_tree.grow)
        tree = make(split_on)
        engine_s, _ = timed(tree.build_decision_tree)
        row(f"{kind}: tree to depth 4", rows, len(split_on), reference_s, engine_s,
            same_nodes(tree, ref_nodes))
    run_recursive_trees(small, args)
    del small
    gc.collect()

    # 4. The whole drift tree at full size.
    data = make_data(args.rows)
    kind, make, _ = cases(data, args.min_samples)[0]
    tree = make(None)
    engine_s, _ = timed(lambda: with_threads(2, tree.build_decision_tree))
    row(f"{kind}: tree to depth 4, 2 threads", f"{n:,} + {n:,}", 50, None, engine_s, True)
    del data, tree
    gc.collect()

    # 5. The Hellinger test of a large node.
    run_hellinger(n)
    return object_trees(args.object_rows, args.min_samples)


def object_trees(n, min_samples):
    """6. The trees over dataset objects, to depth 3, 10 continuous and 10 categorical features."""
    from vaxo.algorithms.drift_dataset_decision_tree import VaxoDriftDecisionTree as DriftDataset
    from vaxo.algorithms.metric_dataset_decision_tree import VaxoMetricDecisionTree as MetricDataset
    from vaxo.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    class WholeDrift(DriftDataset):
        def score_condition(self, condition):  # a tree of its own scoring: whole-dataset conditions
            return super().score_condition(condition)

    class WholeMetric(MetricDataset):
        def score_condition(self, condition):
            return super().score_condition(condition)

    class Predictions:
        def __init__(self, predictions):
            self.predictions = predictions

        def predict(self, features):
            return self.predictions

    features = CONTINUOUS[:10] + CATEGORICAL[:10]

    def dataset(frame, target, part):
        return SimplePandasDataset(**{f"x_{part}": frame[features], f"y_{part}": target},
                                   feature_names=features, categorical_features=CATEGORICAL[:10],
                                   continuous_features=CONTINUOUS[:10])

    data = make_data(n)
    target = data["target"]["t"].rename("target")
    base = dataset(data["x"], target, "train")
    comparison = dataset(data["comparison"], target, "train")
    valid = dataset(data["x"], target, "valid")
    model = Predictions(data["predictions"])
    settings = dict(min_samples=min_samples, max_depth=3)
    makers = [
        ("drift psi", f"{n:,} + {n:,}", lambda cls: cls(base, comparison, "c3", threshold=10.0, **settings),
         WholeDrift, DriftDataset),
        ("metric accuracy", f"{n:,}", lambda cls: cls(valid, model, maximize=False, threshold=-1.0,
                                                      **settings), WholeMetric, MetricDataset),
    ]
    print()
    print(f"{'dataset-object tree, depth 3':<40} {'rows':>21} {'features':>8} {'nodes':>5} "
          f"{'candidates':>10} {'whole s':>9} {'node s':>9} {'ratio':>6} {'ms/cand.':>8} identical")
    for kind, rows, make, whole_class, node_class in makers:
        results = []
        for cls in (whole_class, node_class):
            tree = make(cls)
            counted = [0]
            scorer = tree.score_split

            def counting(*args, _scorer=scorer, **kwargs):
                counted[0] += 1
                return _scorer(*args, **kwargs)

            tree.score_split = counting
            seconds, _ = timed(tree.build_decision_tree)
            table = [(node.segment_name, node.score, node.number_of_samples) for node in tree.nodes]
            results.append((seconds, counted[0], table))
            del tree
            gc.collect()
        (whole_s, _, whole_nodes), (node_s, candidates, nodes) = results
        print(f"{kind:<40} {rows:>21} {len(features):>8} {len(nodes):>5} {candidates:>10} "
              f"{whole_s:9.2f} {node_s:9.2f} {whole_s / node_s:6.1f} {1000 * node_s / candidates:8.2f} "
              f"{'yes' if nodes == whole_nodes else 'NO'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

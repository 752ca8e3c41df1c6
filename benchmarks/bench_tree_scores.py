"""Time root-cause trees grown side by side in the core, their node scores computed by the core
against the same trees with each score asked of the tree (a call into Python under the GIL).

Run from the source tree after building the core:
    PYTHONPATH=. python benchmarks/bench_tree_scores.py [--rows 200000] [--threads 2,12] [--repeat 3]

The data (seeded): a base and a comparison frame of `rows` rows, 16 continuous features (normal
values rounded to 2 decimals) and 4 categorical ones of 3 to 12 levels, the comparison frame's
features shifted in a segment of each; a binary target, and predictions that miss it in a segment.
The trees, grown side by side as a root-cause scan grows them: a psi tree of each continuous feature
over 20 fixed bins (the others split it), and a metric tree of accuracy, of the true positive rate and
of the true positive rate's difference between two groups; unlimited depth down to segments of 1 % of
the rows. Each way is timed `repeat` times on each thread count (the ways in turn), the fastest
printed, with the scores asked per growth and whether both ways grew the same trees. The machine may
be shared: the times are figures, not targets, and the ratios are measured in one run.
"""
import argparse
import time

import numpy as np
import pandas as pd

from vaxo.algorithms import _core_growth, _split_engine
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree
from vaxo.drift_measures import psi
from vaxo.metrics import accuracy, true_pos_rate

from bench_rca_memory import count_asked_scores

CONTINUOUS = [f"c{j}" for j in range(16)]
CATEGORICAL = {f"k{j}": 3 * (j + 1) for j in range(4)}
EDGES = list(np.linspace(-4.0, 4.0, 21))


def make_frame(rows: int, seed: int, drift: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: np.round(rng.normal(size=rows), 2) for name in CONTINUOUS})
    for name, levels in CATEGORICAL.items():
        frame[name] = rng.integers(0, levels, rows)
    if drift:
        for j, name in enumerate(CONTINUOUS):
            frame.loc[frame[f"k{j % 4}"] == 1, name] += 0.5
    frame["y"] = (rng.random(rows) < np.where(frame["c0"] > 0, 0.7, 0.3)).astype(int)
    return frame


def make_trees(base: pd.DataFrame, comparison: pd.DataFrame) -> list:
    min_samples = max(2, len(base) // 100)
    settings = dict(categorical=list(CATEGORICAL), min_samples=min_samples, max_depth=-1)
    trees = []
    for feature in CONTINUOUS:
        others = [name for name in CONTINUOUS if name != feature]
        trees.append(VaxoDriftDecisionTree(base, comparison, feature, measure=psi, continuous=others,
                                           threshold=1e9, breakpoints=EDGES, **settings))
    features = base.drop(columns=["y"])
    predictions = np.where(features["c1"] > 0.8, 1 - base["y"], base["y"]).astype(int)
    for metric, more in ((accuracy, {}), (true_pos_rate, {"positive_outcome_label": 1}),
                         (true_pos_rate, {"positive_outcome_label": 1, "use_metric_diff": True,
                                          "privileged": [0], "unprivileged": [1, 2]})):
        trees.append(VaxoMetricDecisionTree(features, base[["y"]], metric=metric, predictions=predictions,
                                            protected=features["k0"].to_numpy(), continuous=CONTINUOUS,
                                            maximize=True, threshold=1e9, **settings, **more))
    return trees


def grow(trees: list, asked: bool, count: list) -> tuple:
    """Seconds to grow the trees side by side, the scores asked (counted in `count`), and their nodes."""
    count[0] = 0
    start = time.perf_counter()
    growths = [tree.core_growth() for tree in trees]
    if asked:
        for growth in growths:
            growth.measure = "asked"
    _core_growth.grow_side_by_side(growths)
    for tree in trees:
        tree.build_decision_tree()
    seconds = time.perf_counter() - start
    shape = [[(node.segment_name, repr(node.score), len(node._x_rows)) for node in tree.nodes] for tree in trees]
    return seconds, count[0], shape


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--threads", default="2,12")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    base, comparison = make_frame(args.rows, 1, False), make_frame(args.rows, 2, True)
    trees = make_trees(base, comparison)
    count = count_asked_scores()
    print(f"{args.rows:,} + {args.rows:,} rows, {len(trees)} trees side by side, fastest of {args.repeat}")
    print("| threads | scores asked: asked / core | asked s | core s | asked / core | same trees |")
    print("|---|---|---|---|---|---|")
    for threads in (int(t) for t in args.threads.split(",")):
        _split_engine.SplitSearch.threads = threads
        best = {True: None, False: None}
        for _ in range(args.repeat):
            for asked in (True, False):
                run = grow(trees, asked, count)
                if best[asked] is None or run[0] < best[asked][0]:
                    best[asked] = run
        (asked_s, asked_n, asked_nodes), (core_s, core_n, core_nodes) = best[True], best[False]
        same = "yes" if asked_nodes == core_nodes else "NO"
        print(f"| {threads} | {asked_n} / {core_n} | {asked_s:.2f} | {core_s:.2f} | {asked_s / core_s:.2f} x | {same} |",
              flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

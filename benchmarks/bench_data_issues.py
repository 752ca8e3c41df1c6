"""Time the data-issue pipelines against the same checks written the straightforward way in pandas.

Run from the source tree after building the core:
    python benchmarks/bench_data_issues.py [--rows 1000000]

Comparison: `IdentifyDataIssuesPipeline` over a base dataset and a shuffled, changed copy,
each with 50 features (20 float and 5 integer continuous columns, 20 integer-coded and 5
text categorical columns) and a target. Single dataset: `IdentifySoloDatasetIssuesPipeline`
over 50 features, 3 of them id columns, with planted order violations, missing ids and
duplicate rows. The reference reads the same tables (the datasets' rows in their order),
finds the same issues with pandas and makes them row by row with `iterrows` until the
issue cap is full; both must give equal issues and aggregates.
Times are the best of three runs. Peak memory is what a run adds at its highest (see
`peak_memory`), over the size of the data (the tables the checks read).
"""
import argparse
import gc
import math
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.pipeline import DEFAULT_ISSUE_LIMIT
from vaxo.pipeline_output import Issue
from vaxo.pipelines import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from vaxo.pipelines.data_issues_pipeline import TestDataDuplicationIssues
from vaxo.vaxo_dataissues import DataIssue

WORDS = np.array(["Private", "Self-emp", "Husband", "Wife", "Asian-Pac-Islander", "Farming-fishing"], dtype=object)
NO_THRESHOLD = (math.nan, math.nan)
KIND_TO_ISSUE = {
    "Identical values": "identical_feature_values",
    "Missing feature": "missing_feature",
    "Unrecognized feature": "unrecognized_feature",
    "Missing Value": "missing_category",
    "Unrecognized Value": "unrecognized_category",
    "Min value below base": "feature_value_below_minimum",
    "Max value above base": "feature_value_above_maximum",
}


# --- data --------------------------------------------------------------------------------


def comparison_frames(n_rows: int, seed: int = 0):
    """A base frame and a shuffled copy with a raised range, new and missing categories."""
    rng = np.random.default_rng(seed)
    data = {}
    for j in range(20):
        data[f"x{j}"] = rng.normal(size=n_rows) * (j + 1)
    for j in range(5):
        data[f"n{j}"] = rng.integers(0, 10**6, n_rows)
    for j in range(20):
        data[f"k{j}"] = rng.integers(0, 5 + j, n_rows)
    for j in range(5):
        data[f"t{j}"] = rng.choice(WORDS, n_rows)
    data["y"] = rng.integers(0, 2, n_rows)
    base = pd.DataFrame(data)
    comparison = base.sample(frac=1, random_state=seed).reset_index(drop=True)
    comparison["x0"] = comparison["x0"] * 1.5
    comparison["n1"] = comparison["n1"] + 7
    comparison.loc[:99, "k1"] = 99
    comparison.loc[comparison["k2"] == 3, "k2"] = 0
    comparison.loc[:99, "t1"] = "Elsewhere"
    kinds = dict(
        cat_col=[f"k{j}" for j in range(20)] + [f"t{j}" for j in range(5)] + ["y"],
        cont_col=[f"x{j}" for j in range(20)] + [f"n{j}" for j in range(5)],
    )
    return base, comparison, kinds


def solo_frame(n_rows: int, seed: int = 1):
    """50 features (3 ids, 2 dates) with order violations, missing ids and duplicated rows."""
    rng = np.random.default_rng(seed)
    opened = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, n_rows), unit="D")
    closed = opened + pd.to_timedelta(rng.integers(1, 400, n_rows), unit="D")
    late = rng.random(n_rows) < 0.003
    closed = closed.where(~late, opened - pd.Timedelta(days=3)).where(rng.random(n_rows) > 0.01)
    data = {
        "id_num": np.where(rng.random(n_rows) < 0.002, np.nan, np.arange(n_rows, dtype=float)),
        "id_txt": pd.Series([f"acct-{i}" for i in range(n_rows)], dtype=object).where(rng.random(n_rows) > 0.002),
        "id_code": np.arange(n_rows, dtype=np.int64) * 7,
        "opened": opened,
        "closed": closed,
    }
    for j in range(20):
        data[f"x{j}"] = np.round(rng.normal(size=n_rows), 2)
    for j in range(25):
        data[f"k{j}"] = rng.integers(0, 10, n_rows)
    data["y"] = rng.integers(0, 2, n_rows)
    frame = pd.DataFrame(data)
    features = [c for c in frame.columns if not c.startswith("id_")]
    copies = rng.choice(n_rows, n_rows // 200, replace=False)
    targets = rng.choice(np.setdiff1d(np.arange(n_rows), copies), len(copies), replace=False)
    frame.loc[targets, features] = frame.loc[copies, features].to_numpy()
    for name in features:
        frame[name] = frame[name].astype(data[name].dtype if hasattr(data[name], "dtype") else frame[name].dtype)
    return frame, dict(id_col=["id_num", "id_txt", "id_code"], date_col=["opened", "closed"],
                       cat_col=[f"k{j}" for j in range(25)] + ["y"], cont_col=[f"x{j}" for j in range(20)])


def dataset(frame, kinds):
    return SimpleDatasetBuilder.dataset(frame, label="y", register_creation=False, **kinds)


def table(ds):
    """The dataset's rows in its own order: every feature, then the target."""
    return pd.concat([ds.all_features, ds.target], axis=1)


# --- the straightforward pandas checks -----------------------------------------------------


class Findings:
    """Issues kept under the cap, and the found and tested counts per issue name."""

    def __init__(self, limit):
        self.room = limit
        self.issues = []
        self.found = {}
        self.tested = {}
        self.features = {}

    def add(self, name, feature, count):
        self.found[name] = self.found.get(name, 0) + count
        if count and feature is not None:
            self.features.setdefault(name, set()).add(feature)

    def keep(self, issue):
        if self.room > 0:
            self.issues.append(issue)
            self.room -= 1


def pandas_comparison(base, comparison, categorical, continuous, limit):
    result = Findings(limit)
    dataissues = []
    base_names, comparison_names = list(base.columns), list(comparison.columns)
    dataissues += [DataIssue("Missing feature", None, n, "all") for n in sorted(set(base_names) - set(comparison_names))]
    dataissues += [DataIssue("Unrecognized feature", None, n, "all") for n in sorted(set(comparison_names) - set(base_names))]
    thresholds, tested = {}, dict.fromkeys(KIND_TO_ISSUE, 0)
    tested["Missing feature"], tested["Unrecognized feature"] = len(base_names), len(comparison_names)
    for name in base_names:
        if name not in comparison_names:
            continue
        left, right = base[name], comparison[name]
        if name in categorical:
            left_values, right_values = set(left.dropna().unique()), set(right.dropna().unique())
            dataissues += [DataIssue("Missing Value", name, v, "all") for v in sorted(left_values - right_values)]
            dataissues += [DataIssue("Unrecognized Value", name, v, "all") for v in sorted(right_values - left_values)]
            tested["Missing Value"] += 1
            tested["Unrecognized Value"] += 1
        if name in continuous:
            low, high = left.min(), left.max()
            thresholds[name] = (low, high)
            if right.min() < low:
                dataissues.append(DataIssue("Min value below base", name, right.min(), "all"))
            if right.max() > high:
                dataissues.append(DataIssue("Max value above base", name, right.max(), "all"))
            tested["Min value below base"] += 1
            tested["Max value above base"] += 1
        if len(left) == len(right) and left.equals(right):
            dataissues.append(DataIssue("Identical values", name, "", "all"))
        tested["Identical values"] += 1
    for item in dataissues:
        threshold = thresholds[item.feature] if item.name in ("Min value below base", "Max value above base") else NO_THRESHOLD
        issue_name = KIND_TO_ISSUE[item.name]
        result.keep(Issue(name=issue_name, feature=item.feature, segment="all", value=item.value, threshold=threshold))
        result.add(issue_name, item.feature, 1)
    for kind in ("Missing Value", "Unrecognized Value"):
        result.found[KIND_TO_ISSUE[kind]] = len(result.features.get(KIND_TO_ISSUE[kind], ()))
    result.tested = {KIND_TO_ISSUE[kind]: count for kind, count in tested.items()}
    result.dataissues = dataissues
    return result


def _record(row, names):
    return "|".join(f"{name}={row[name]}" for name in names)


def pandas_solo(whole, ids, orderings, subset, limit):
    result = Findings(limit)
    n_rows = len(whole)
    for first, second in orderings:
        selected = whole[(whole[first] > whole[second]).to_numpy()]
        for _, row in selected.head(result.room).iterrows():
            result.keep(Issue(name="order_violation", feature=first, segment="all", value=row[first],
                              threshold=NO_THRESHOLD, record=_record(row, ids)))
        result.add("order_violation", first, len(selected))
    result.tested["order_violation"] = n_rows
    for id_name in ids:
        others = [name for name in ids if name != id_name]
        selected = whole[whole[id_name].isna().to_numpy()]
        for _, row in selected.head(result.room).iterrows():
            result.keep(Issue(name="missing_id", feature=id_name, segment="all", value=None,
                              threshold=NO_THRESHOLD, record=_record(row, others)))
        result.add("missing_id", id_name, len(selected))
    result.tested["missing_id"] = len(ids) * n_rows
    keyed = whole[sorted(subset)]
    selected = whole[(keyed.duplicated(keep=False) & keyed.notna().all(axis=1)).to_numpy()]
    for _, row in selected.head(result.room).iterrows():
        result.keep(Issue(name="duplicate_record", feature=None, segment="all",
                          value=tuple(row[name] for name in subset), threshold=NO_THRESHOLD, record=_record(row, ids)))
    result.add("duplicate_record", None, len(selected))
    result.tested["duplicate_record"] = n_rows
    return result


# --- checks and timing ---------------------------------------------------------------------


def same_issue(a, b):
    same_threshold = all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a.threshold, b.threshold))
    return (a.name, a.feature, a.value, a.record) == (b.name, b.feature, b.value, b.record) and same_threshold


def agree(pipeline, reference):
    """Whether the pipeline's issues and aggregates equal the reference's."""
    issues = pipeline.get_issues_output()
    if len(issues) != len(reference.issues) or not all(map(same_issue, issues, reference.issues)):
        return False
    for aggregate in pipeline.get_aggregate_issues():
        expected = (reference.found.get(aggregate.name, 0), reference.tested.get(aggregate.name, 0),
                    reference.features.get(aggregate.name, set()))
        if (aggregate.issues_found, aggregate.total_issues_tested, aggregate.features) != expected:
            return False
    return True


def timed(fn, repeats=3):
    """The result of ``fn`` and its best time over ``repeats`` runs (the machine may be shared)."""
    best = math.inf
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def _status_bytes(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def peak_memory(fn):
    """The most memory that ``fn`` adds while it runs: the larger of the peak of its traced
    (Python and NumPy) allocations and, where Linux lets the mark be reset, the rise of the
    resident set's high-water mark (which also sees the compiled core's buffers)."""
    gc.collect()
    tracemalloc.start()
    try:
        fn()
        traced = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = _status_bytes("VmRSS")
    except OSError:
        return traced
    fn()
    return max(traced, _status_bytes("VmHWM") - before)


def frame_bytes(*frames):
    return sum(int(frame.memory_usage(deep=True).sum()) for frame in frames)


def bench_comparison(n_rows):
    base_frame, comparison_frame, kinds = comparison_frames(n_rows)
    base, comparison = dataset(base_frame, kinds), dataset(comparison_frame, kinds)
    base_table, comparison_table = table(base), table(comparison)

    def run_pipeline():
        pipeline = IdentifyDataIssuesPipeline(datasets=(base, comparison))
        pipeline.run()
        return pipeline

    def run_reference():
        return pandas_comparison(base_table, comparison_table, set(kinds["cat_col"]), set(kinds["cont_col"]),
                                 DEFAULT_ISSUE_LIMIT)

    pipeline, pipeline_time = timed(run_pipeline)
    reference, reference_time = timed(run_reference)
    same = agree(pipeline, reference) and pipeline.get_dataissues_output() == reference.dataissues
    data = frame_bytes(base_table, comparison_table)
    return ("comparison, 2 x {:,} rows x 50 features".format(n_rows), reference_time, pipeline_time,
            peak_memory(run_pipeline) / data, peak_memory(run_reference) / data, same,
            len(pipeline.get_dataissues_output()))


def bench_solo(n_rows):
    frame, kinds = solo_frame(n_rows)
    ds = dataset(frame, kinds)
    whole = table(ds)
    ids = kinds["id_col"]
    orderings = [("opened", "closed")]
    subset = list(TestDataDuplicationIssues(ds).duplicate_features_subset)

    def run_pipeline():
        pipeline = IdentifySoloDatasetIssuesPipeline(ds, orderings=orderings)
        pipeline.run()
        return pipeline

    def run_reference():
        return pandas_solo(whole, ids, orderings, subset, DEFAULT_ISSUE_LIMIT)

    pipeline, pipeline_time = timed(run_pipeline)
    reference, reference_time = timed(run_reference)
    same = agree(pipeline, reference)
    data = frame_bytes(whole)
    found = sum(aggregate.issues_found for aggregate in pipeline.get_aggregate_issues())
    return ("single dataset, {:,} rows, 3 ids".format(n_rows), reference_time, pipeline_time,
            peak_memory(run_pipeline) / data, peak_memory(run_reference) / data, same, found)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()
    print(f"{_native.hardware_threads()} threads; issue cap {DEFAULT_ISSUE_LIMIT:,}")
    header = f"{'pipeline':<44}{'pandas s':>10}{'vaxo s':>9}{'speed-up':>10}{'peak/data':>11}{'pandas peak':>13}{'findings':>10}"
    print(header)
    failed = False
    for bench in (bench_comparison, bench_solo):
        name, reference_time, pipeline_time, peak, reference_peak, same, found = bench(args.rows)
        print(f"{name:<44}{reference_time:>10.3f}{pipeline_time:>9.3f}{reference_time / pipeline_time:>9.1f}x"
              f"{peak:>11.2f}{reference_peak:>13.2f}{found:>10,}")
        if not same:
            print(f"MISMATCH: {name}: the pipeline and the reference disagree", file=sys.stderr)
            failed = True
    print("targets: speed-up 5x or more, peak memory under 3 times the data")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

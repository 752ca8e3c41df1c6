"""Time the plain calls a user makes, from building the datasets to each scan, against a baseline build.

Run from the source tree after building the core:
    python benchmarks/bench_plain_calls.py --baseline [LABEL=]/path/to/another/source/tree
        [--rows 500000] [--threads 2,all] [--texts object,str] [--rounds 3]
        [--scans drift,target,issues,changes,bias,accuracy]

The data are bench_text_codes.py's two frames of `rows` rows x 50 features and a target (32 continuous,
8 categorical integer and 10 categorical text columns of 200 to 3,000 distinct texts), the texts held as
NumPy objects ("object") or as pandas' Arrow-backed `str` ("str"), with a column of predictions that
agree with the target on about 80 % of the rows. Timed, in this order, in one child process:

- building the datasets: `SimpleDatasetBuilder.dataset` of both frames (every row for training), and
  `BiasDatasetBuilder.dataset` of the base frame with its predictions and the protected attribute k0
  (group 0 privileged), with the default split;
- `snapshots.create` of the two simple datasets (which stores both datasets' chart summaries) and of
  the bias dataset alone, each the first of its kind at this size in the process;
- `scan_drift_metrics`, `scan_target_drift_metrics`, `scan_data_issues`, `scan_data_changes` (against a
  snapshot of the comparison dataset) on the simple snapshot, `scan_bias_metrics` and
  `scan_accuracy_metrics` on the bias snapshot, each with its defaults (no thresholds), each on datasets
  and a snapshot built afresh for it, as a user's one scan of new data is; each scan but the data-change
  one (whose other snapshot's data profile is stored for the next) twice, the fastest kept.

A warm-up first makes every call on the first 4,000 rows of the frames (other data, so that nothing
stored for them serves the timed calls). Each build (this tree and every `--baseline`, a source tree
with its compiled core run with this interpreter, as bench_rca_memory.py runs one) runs in fresh child
processes, the builds in turn in each of `--rounds` rounds so that all meet the same load, under
VAXO_NUM_THREADS set to each of `--threads` ("all" for every core of the machine); for each call the
fastest of the rounds is kept (the fastest of the dataset builds made in a process, too). `--scans`
times some of the scans alone, with the builds and snapshots they need. Printed at the end: one table of
every call on every thread count and text form, each build's time and the ratio of this tree's time to
each baseline's (1.00 or less: no slower), the same ratio of the CPU seconds that the process (with its
worker threads) spent in the call, and whether the scans' findings (segments and issues, values in
hexadecimal) are the same. The machine may be shared: the load is printed, the ratios are measured in
one run, and where other processes keep the cores busy the CPU seconds tell the work a call does apart
from the waits for a core.
"""
import argparse
import gc
import json
import os
import sys
import time
from pathlib import Path

from bench_rca_memory import builds
from bench_rca_scale import digest, run_child
from bench_text_codes import frames, load

ROOT = Path(__file__).resolve().parent.parent
WARM_UP_ROWS = 4000
REPEATS = 2
PREDICTION_AGREEMENT = 0.8
PROTECTED = "k0"
SIMPLE_SCANS = {
    "drift": "scan_drift_metrics",
    "target": "scan_target_drift_metrics",
    "issues": "scan_data_issues",
    "changes": "scan_data_changes",
}
BIAS_SCANS = {
    "bias": "scan_bias_metrics",
    "accuracy": "scan_accuracy_metrics",
}
SIMPLE_BUILD = "SimpleDatasetBuilder.dataset, both frames"
BIAS_BUILD = "BiasDatasetBuilder.dataset, base frame"
SIMPLE_CREATE = "snapshots.create, dataset and comparison"
BIAS_CREATE = "snapshots.create, bias dataset"


# ------------------------------------------------------------------ the child: every call on one build


def with_predictions(base, comparison):
    """The frames with a column "prediction" that agrees with the target on about 80 % of the rows."""
    import numpy as np

    framed = []
    for seed, frame in enumerate((base, comparison)):
        flipped = np.random.default_rng(50 + seed).random(len(frame)) >= PREDICTION_AGREEMENT
        framed.append(frame.assign(prediction=np.where(flipped, 1 - frame["target"], frame["target"])))
    return framed


class Clock:
    """The wall-clock seconds of each call and the CPU seconds of the process's threads in it, the least
    of each where a call is timed more than once."""

    def __init__(self):
        self.seconds = {}
        self.cpu = {}

    def timed(self, name: str, call, /, *args, **kwargs):
        start, cpu = time.perf_counter(), time.process_time()
        result = call(*args, **kwargs)
        spent, cpu = time.perf_counter() - start, time.process_time() - cpu
        self.seconds[name] = min(spent, self.seconds.get(name, spent))
        self.cpu[name] = min(cpu, self.cpu.get(name, cpu))
        return result

    def first(self, name: str, call, /, *args, **kwargs):
        """The call, timed only where no call of this name was timed before."""
        if name in self.seconds:
            return call(*args, **kwargs)
        return self.timed(name, call, *args, **kwargs)


def every_call(base, comparison, clock: Clock, findings: dict, label: str, scans) -> None:
    """Every call on the two frames for the ``scans`` (keys of SIMPLE_SCANS and BIAS_SCANS), each scan on
    datasets and a snapshot of its own."""
    import vaxo
    from vaxo.biasparams import BiasParams
    from vaxo.datasets import BiasDatasetBuilder, SimpleDatasetBuilder

    categorical = [c for c in base.columns if c[0] in "kt"]
    continuous = [c for c in base.columns if c[0] == "c"]
    project = vaxo.projects.open(name=f"plain calls {label} {os.getpid()}")

    def simple_datasets():
        return [SimpleDatasetBuilder.dataset(frame.drop(columns="prediction"), label="target", cat_col=categorical,
                                             cont_col=continuous, train_valid_test_splits=(1.0, 0.0, 0.0))
                for frame in (base, comparison)]

    for key, scan in SIMPLE_SCANS.items():
        for _ in range(repeats(key, scans)):
            datasets = clock.timed(SIMPLE_BUILD, simple_datasets)
            snapshot = clock.first(SIMPLE_CREATE, project.snapshots.create, name=key, dataset=datasets[0],
                                   comparison_dataset=datasets[1], model=None)
            arguments = {}
            if key == "target":
                arguments = {"thresholds": None}
            elif key == "changes":
                arguments = {"snapshot": project.snapshots.create(name="other", dataset=datasets[1], model=None)}
            found = clock.timed(scan, getattr(snapshot, scan), **arguments)
            findings[scan] = [digest(found[0]), digest(found[1])]
            del datasets, snapshot, arguments, found
            gc.collect()
    bias_params = BiasParams(protected=PROTECTED, privileged=[0], unprivileged=[1, 2], positive_outcome_label=1,
                             negative_outcome_label=0)
    for key, scan in BIAS_SCANS.items():
        for _ in range(repeats(key, scans)):
            dataset = clock.timed(BIAS_BUILD, BiasDatasetBuilder.dataset, base, label="target",
                                  prediction="prediction", cat_col=categorical, cont_col=continuous,
                                  bias_params=bias_params)
            snapshot = clock.first(BIAS_CREATE, project.snapshots.create, name=key, dataset=dataset, model=None,
                                   bias_params=bias_params)
            found = clock.timed(scan, getattr(snapshot, scan), thresholds=None)
            findings[scan] = [digest(found[0]), digest(found[1])]
            del dataset, snapshot, found
            gc.collect()


def repeats(key: str, scans) -> int:
    """How many times the scan ``key`` runs in a process: none unless chosen; once for the data-change
    scan, whose other snapshot's data profile is stored (by its checksum) for the next; else REPEATS."""
    if key not in scans:
        return 0
    return 1 if key == "changes" else REPEATS


def child(texts: str, rows: int, scans) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging
    import warnings

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    base, comparison = with_predictions(*frames(rows, texts)[:2])
    small = [frame.iloc[:WARM_UP_ROWS].copy() for frame in (base, comparison)]
    every_call(*small, Clock(), {}, "warm-up", scans)
    clock, findings = Clock(), {}
    every_call(base, comparison, clock, findings, "timed", scans)
    return {"seconds": clock.seconds, "cpu": clock.cpu, "findings": findings}


# ------------------------------------------------------------------ the parent


def run(tree: Path, texts: str, rows: int, threads: str, scans: str) -> dict:
    return run_child(sys.executable, Path(__file__).resolve(), [texts, str(rows), scans], tree=tree,
                     env={"VAXO_NUM_THREADS": threads, "PYTHONHASHSEED": "0"})


def thread_count(given: str) -> str:
    return str(os.cpu_count()) if given == "all" else given


def table(trees: list, found: dict) -> None:
    """One table of every call on every thread count and text form: each build's time, the ratio of this
    tree's time to each baseline's, and the same ratio of the CPU seconds that the process spent in the
    call (its worker threads' too), which a busy machine changes less."""
    this = trees[0][0]
    baselines = [label for label, _ in trees[1:]]
    header = " | ".join([*baselines, this, *(f"{this} / {label}" for label in baselines),
                         *(f"CPU {this} / {label}" for label in baselines)])
    print(f"| call | threads | texts | {header} | findings |")
    print("|---" * (4 + 3 * len(baselines)) + "|---|")
    for (threads, texts), results in found.items():
        ours = results[this]
        for call, seconds in ours["seconds"].items():
            theirs = [results[label]["seconds"].get(call) for label in baselines]
            times = [f"{s:.2f} s" if s is not None else "-" for s in [*theirs, seconds]]
            ratios = [f"{seconds / s:.2f} x" if s else "-" for s in theirs]
            cpu = ours["cpu"][call]
            cpu_ratios = [f"{cpu / s:.2f} x" if s else "-" for s in
                          (results[label]["cpu"].get(call) for label in baselines)]
            shown = ours["findings"].get(call)
            same = "" if shown is None else ", ".join(
                "same" if results[label]["findings"].get(call) == shown else f"differ from {label}"
                for label in baselines)
            print(f"| {call} | {threads} | {texts} | " + " | ".join([*times, *ratios, *cpu_ratios]) + f" | {same} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=500_000, help="rows of each frame")
    parser.add_argument("--threads", default="2,all", help="VAXO_NUM_THREADS values; all: every core")
    parser.add_argument("--texts", default="object,str", help="the text forms: object, str")
    parser.add_argument("--rounds", type=int, default=3, help="processes per build, the fastest kept")
    parser.add_argument("--baseline", action="append",
                        help="another source tree with its compiled core, run beside ([LABEL=]path; repeatable)")
    parser.add_argument("--scans", default=",".join([*SIMPLE_SCANS, *BIAS_SCANS]),
                        help="the scans (with the builds and snapshots they need): " + ", ".join([*SIMPLE_SCANS,
                                                                                               *BIAS_SCANS]))
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], int(args.child[1]), args.child[2].split(","))))
        return 0
    unknown = set(args.scans.split(",")) - {*SIMPLE_SCANS, *BIAS_SCANS}
    if unknown:
        parser.error(f"The scans are {', '.join([*SIMPLE_SCANS, *BIAS_SCANS])}. Got {sorted(unknown)!r} instead.")
    trees = builds(args.baseline)
    found = {}
    for threads in map(thread_count, args.threads.split(",")):
        for texts in args.texts.split(","):
            print(f"texts as {texts}, VAXO_NUM_THREADS={threads}: load average {load()}", flush=True)
            runs = {label: [] for label, _ in trees}
            for _ in range(max(args.rounds, 1)):
                for label, tree in trees:
                    runs[label].append(run(tree, texts, args.rows, threads, args.scans))
            found[threads, texts] = {
                label: {"seconds": {call: min(r["seconds"][call] for r in done) for call in done[0]["seconds"]},
                        "cpu": {call: min(r["cpu"][call] for r in done) for call in done[0]["cpu"]},
                        "findings": done[0]["findings"]}
                for label, done in runs.items()}
    print(f"\n{args.rows:,} + {args.rows:,} rows, the fastest of {max(args.rounds, 1)} rounds")
    table(trees, found)
    print(f"\nload average at the end {load()} on {os.cpu_count()} cores (the machine may be shared: compare "
          "the ratios)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

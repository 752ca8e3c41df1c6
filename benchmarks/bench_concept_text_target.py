"""Time `scan_concept_drift_metrics_rca` on a target of texts against the same target coded 0/1.

Run from the source tree after building the core:
    python benchmarks/bench_concept_text_target.py [--rows 2000,20000,200000] [--threads 2]
        [--baseline /path/to/another/source/tree] [--baseline-rows 2000,20000]

The data (seeded), credit-like: a base and a comparison frame of `rows` rows each, 5 continuous
features (normal values rounded to 2 decimals, so with ties) named c0 to c4, one categorical k of 4
levels, and a target "y" whose rate of "yes" rises with c0; in the comparison frame the rate is
reversed where k is 1 and c1 above 0.5: the concept drifts there. The "texts" variant holds "no" and
"yes", the "codes" variant 0 and 1 in their place. Each frame becomes a simple dataset; the snapshot's
scan runs with its defaults (the three concept-drift measures, every feature, segments above the
upper bound of 0.2).

Each scan runs in a process of its own under the same VAXO_NUM_THREADS, the two variants one after
the other at each size. Printed per size: both times, their ratio (target: the texts within 3 times
the codes) and whether both found the same segments and issues (rows, sizes, tags and the measures'
values to the bit; not the rules' texts, which write the category 3 as 3.0 in a frame of numbers
alone). This is shown for information: the two forms may differ in principle, as a binned 0/1 target
has no row for a bin that a node lacks.

With `--baseline` (another source tree with its compiled core, such as an export of an earlier
commit) the texts variant also runs from that tree at the `--baseline-rows` sizes (the tree's own
scoring of a target of texts takes minutes at 20,000 rows), and the time of the baseline against
this tree's, with whether both found the same (rules included), is printed. The machine may be shared: compare the
ratios, which are measured in one run; the load average at the start and the end is printed.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

from bench_concept_rca import timed_scan

TARGET_RATIO = 3.0
ROOT = Path(__file__).resolve().parent.parent
CONTINUOUS = [f"c{j}" for j in range(5)]
CATEGORICAL = ["k"]


def make_frame(rows: int, seed: int, drift: bool, variant: str):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: np.round(rng.normal(size=rows), 2) for name in CONTINUOUS})
    frame["k"] = rng.integers(0, 4, rows)
    rate = 0.3 + 0.4 * (frame["c0"].to_numpy() > 0)
    if drift:
        moved = ((frame["k"] == 1) & (frame["c1"] > 0.5)).to_numpy()
        rate = np.where(moved, 1 - rate, rate)
    positive = rng.random(rows) < rate
    frame["y"] = np.where(positive, "yes", "no").astype(object) if variant == "texts" else positive.astype(int)
    return frame


def child(rows: int, variant: str) -> None:
    """Run the scan once in this process and print its time and fingerprint as JSON."""
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging
    import warnings

    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")  # SciPy's root of a tiny negative Jensen-Shannon sum, say
    datasets = [SimpleDatasetBuilder.dataset(make_frame(rows, seed, drift, variant), label="y",
                                             cat_col=CATEGORICAL, cont_col=CONTINUOUS,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for seed, drift in ((1, False), (2, True))]
    project = vaxo.projects.open(name=f"Concept-drift text target benchmark {os.getpid()}")
    snapshot = project.snapshots.create(name="concept", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None)
    report, result = timed_scan(snapshot)
    print(json.dumps({**report, "findings": findings(result)}))


def findings(result) -> str:
    """A fingerprint of what a scan found without the rules' texts: each segment's rows, size and tags,
    each issue's segment and measure value (to the bit). The rules write a category as the frame holds
    it, 3 in a frame that holds texts and 3.0 in a frame of numbers alone."""
    import numpy as np

    segments, issues, _ = result
    parts = [(row.name, sorted(row.tags), row.number_of_samples,
              hashlib.sha256(np.asarray(row.mask, dtype=bool).tobytes()).hexdigest())
             for row in segments.itertuples(index=False)]
    parts += [(row.name, row.feature, row.segment, row.measure.__name__, float(row.measure_value).hex())
              for row in issues.itertuples(index=False)]
    return hashlib.sha256(repr(parts).encode()).hexdigest()


def run(tree: Path, rows: int, variant: str, threads: int) -> dict:
    """The child's answer, run with the vaxo of the source ``tree``."""
    env = dict(os.environ, VAXO_NUM_THREADS=str(threads), VAXO_DSN="sqlite:///:memory:")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tree), env.get("PYTHONPATH")]))
    command = [sys.executable, str(Path(__file__).resolve()), "--rows", str(rows), "--variant", variant,
               "--child"]
    done = subprocess.run(command, env=env, cwd=str(tree), capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def sizes(text: str) -> list:
    return [int(part) for part in text.split(",") if part]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="2000,20000,200000", help="rows a side, comma-separated")
    parser.add_argument("--threads", type=int, default=2, help="VAXO_NUM_THREADS of every run")
    parser.add_argument("--baseline", type=Path, help="another source tree to time the texts variant on")
    parser.add_argument("--baseline-rows", default="2000,20000", help="rows a side of the baseline runs")
    parser.add_argument("--variant", choices=["texts", "codes"], help=argparse.SUPPRESS)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(int(args.rows), args.variant)
        return 0
    print(f"scan_concept_drift_metrics_rca, {len(CONTINUOUS)} continuous + {len(CATEGORICAL)} categorical "
          f"features, target 'no'/'yes' against 0/1, VAXO_NUM_THREADS={args.threads}")
    print(f"load average at the start: {os.getloadavg()}")
    ok = True
    header = f"{'rows a side':>12}{'texts s':>10}{'codes s':>10}{'ratio':>8}  same findings as codes (rules aside)"
    print(header)
    texts_times = {}
    for rows in sizes(args.rows):
        texts = run(ROOT, rows, "texts", args.threads)
        codes = run(ROOT, rows, "codes", args.threads)
        texts_times[rows] = texts
        ratio = texts["seconds"] / codes["seconds"]
        ok &= ratio <= TARGET_RATIO
        same = "yes" if texts["findings"] == codes["findings"] else "no"
        print(f"{rows:>12,}{texts['seconds']:>10.2f}{codes['seconds']:>10.2f}{ratio:>8.2f}  {same} "
              f"({texts['segments']} segments, {texts['issues']} issues)")
    print(f"target: texts within {TARGET_RATIO:.0f} times the codes: {'met' if ok else 'NOT met'}")
    if args.baseline is not None:
        print(f"texts variant, baseline tree {args.baseline} against this tree")
        print(f"{'rows a side':>12}{'baseline s':>12}{'this s':>10}{'speed-up':>10}  same findings")
        for rows in sizes(args.baseline_rows):
            baseline = run(args.baseline.resolve(), rows, "texts", args.threads)
            ours = texts_times.get(rows) or run(ROOT, rows, "texts", args.threads)
            equal = baseline["digest"] == ours["digest"]
            ok &= equal
            print(f"{rows:>12,}{baseline['seconds']:>12.2f}{ours['seconds']:>10.2f}"
                  f"{baseline['seconds'] / ours['seconds']:>10.1f}  {'yes' if equal else 'NO'}")
    print(f"load average at the end:   {os.getloadavg()}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Time `scan_concept_drift_metrics_rca` at 1,000,000 rows x 10 features against today's main.

Run from the source tree after building the core:
    python benchmarks/bench_concept_rca.py [--rows 1000000] [--threads 2]
        [--baseline-python /work/baseline-venv/bin/python]

The data (seeded): a base and a comparison frame of `rows` rows each and 10 features, 6 continuous
(normal values rounded to 2 decimals, so with ties) named c0 to c5 and 4 categorical k0 to k3 of 2
to 8 levels, and a binary target y whose rate rises with c0. In the comparison frame the rate is
reversed in the rows where k0 is 1 and c1 above 0.5: the concept drifts there. Each frame becomes
a simple dataset; the snapshot's scan runs with its defaults (the three concept-drift measures,
every feature, segments above the upper bound of 0.2).

The scan runs twice, each time in a process of its own with the same VAXO_NUM_THREADS: once from
this source tree, once from the package installed in `--baseline-python`'s environment (today's
main), started from a folder outside any checkout so that the installed package is imported. Both
make the same frames from the same seed. Printed: both times, their ratio (target 5 or more) and
whether both scans found the same segments, issues and aggregates (rules, masks, sizes, tags and
the measures' values to the bit). The machine may be shared: the load average at the start and the
end is printed with the figures.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET_RATIO = 5.0
ROOT = Path(__file__).resolve().parent.parent
CONTINUOUS = [f"c{j}" for j in range(6)]
CATEGORICAL = [f"k{j}" for j in range(4)]


def make_frame(rows: int, seed: int, drift: bool):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({name: np.round(rng.normal(size=rows), 2) for name in CONTINUOUS})
    for j, name in enumerate(CATEGORICAL):
        frame[name] = rng.integers(0, 2 + 2 * j, rows)
    rate = 0.3 + 0.4 * (frame["c0"].to_numpy() > 0)
    if drift:
        moved = ((frame["k0"] == 1) & (frame["c1"] > 0.5)).to_numpy()
        rate = np.where(moved, 1 - rate, rate)
    frame["y"] = (rng.random(rows) < rate).astype(int)
    return frame


def digest(result) -> str:
    """A fingerprint of a scan's three frames, without the objects' addresses."""
    import numpy as np

    segments, issues, aggregates = result
    parts = []
    for row in segments.itertuples(index=False):
        mask = hashlib.sha256(np.asarray(row.mask, dtype=bool).tobytes())
        parts.append((row.name, row.business_rule, sorted(row.tags), row.number_of_samples,
                      row.raw_business_rule, str(row.parent_segment_business_rule),
                      mask.hexdigest()))
    for row in issues.itertuples(index=False):
        parts.append((row.name, row.feature, row.segment, row.measure.__name__,
                      float(row.measure_value).hex(), str(row.threshold)))
    for row in aggregates.itertuples(index=False):
        parts.append((row.name, row.measure.__name__, sorted(row.features), sorted(row.segments),
                      row.total_issues_tested, row.issues_found, str(row.threshold)))
    return hashlib.sha256(repr(parts).encode()).hexdigest()


def child(rows: int) -> None:
    """Run the scan once in this process and print its time and fingerprint as JSON."""
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging

    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    logging.disable(logging.WARNING)
    datasets = [SimpleDatasetBuilder.dataset(make_frame(rows, seed, drift), label="y",
                                             cat_col=CATEGORICAL, cont_col=CONTINUOUS,
                                             train_valid_test_splits=(1.0, 0.0, 0.0),
                                             register_creation=False)
                for seed, drift in ((1, False), (2, True))]
    project = vaxo.projects.open(name="Concept-drift benchmark")
    snapshot = project.snapshots.create(name="concept", dataset=datasets[0],
                                        comparison_dataset=datasets[1], model=None)
    print(json.dumps(timed_scan(snapshot)[0]))


def timed_scan(snapshot):
    """(time, fingerprint, numbers of segments and issues, the vaxo module that ran; the result)
    of the snapshot's scan with its defaults."""
    import vaxo

    start = time.perf_counter()
    result = snapshot.scan_concept_drift_metrics_rca()
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "digest": digest(result), "segments": len(result[0]),
            "issues": len(result[1]), "module": vaxo.__file__}, result


def run(python: str, rows: int, threads: int, source: bool) -> dict:
    """The child's answer, run by ``python`` from this tree (``source``) or from the package
    installed beside that interpreter."""
    env = dict(os.environ, VAXO_NUM_THREADS=str(threads), VAXO_DSN="sqlite:///:memory:")
    command = [python, str(Path(__file__).resolve()), "--rows", str(rows), "--child"]
    if source:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")]))
        cwd = str(ROOT)
    else:
        env.pop("PYTHONPATH", None)
        cwd = tempfile.gettempdir()
    done = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=2, help="VAXO_NUM_THREADS of both runs")
    parser.add_argument("--baseline-python", default="/work/baseline-venv/bin/python")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rows)
        return 0
    print(f"scan_concept_drift_metrics_rca, {args.rows:,} + {args.rows:,} rows x "
          f"{len(CONTINUOUS) + len(CATEGORICAL)} features, VAXO_NUM_THREADS={args.threads}")
    print(f"load average at the start: {os.getloadavg()}")
    ours = run(sys.executable, args.rows, args.threads, source=True)
    baseline = run(args.baseline_python, args.rows, args.threads, source=False)
    print(f"load average at the end:   {os.getloadavg()}")
    ratio = baseline["seconds"] / ours["seconds"]
    equal = ours["digest"] == baseline["digest"]
    print(f"{'today main (' + baseline['module'] + ')':<80}{baseline['seconds']:>10.2f} s")
    print(f"{'this tree (' + ours['module'] + ')':<80}{ours['seconds']:>10.2f} s")
    print(f"ratio {ratio:.1f} x (target {TARGET_RATIO:.0f}); {ours['segments']} segments, "
          f"{ours['issues']} issues; results equal: {'yes' if equal else 'NO'}")
    return 0 if equal and ratio >= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())

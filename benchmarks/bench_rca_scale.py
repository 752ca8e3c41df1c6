"""Time `scan_drift_metrics_rca` at scale: many rows, many columns, many levels, against another build.

Run from the source tree after building the core:
    python benchmarks/bench_rca_scale.py [--baseline /path/to/python] [--only wide,columns,...]

Each measurement runs in a child process of its own (so peak memory is its own), one after the
other, under VAXO_NUM_THREADS=2 (two cores' worth of threads). The drift measures are psi and
Jensen-Shannon unless `--measures default` is given (a baseline that scores `kolmogorov_smirnov`
candidate by candidate would then show mostly that).

1. wide: two frames of 1,000,000 rows x 50 features (bench_rca.py's data: 40 continuous, 10
   categorical, drift planted in c0). With `--baseline` (the interpreter of an environment where
   another vaxo is installed, e.g. /work/baseline-venv/bin/python) the same scan runs there too, in
   a child started outside the source tree, and the ratio of the times is printed (target 3 or more).
   The scan also runs without node tables, as in part 2.
2. columns: 10, 50 and 200 features (one in five categorical) at 100,000 rows: the time exponent in
   the number of columns from 50 to 200 (target at most 1.5) and each scan's peak memory against the
   two frames (target below 3 times). At 10 and 50 features the scan also runs without node tables
   (every node of the binned drift trees tallies its rows; see vaxo/algorithms/_split_engine.py):
   the ratio of the times shows what the tables save.
3. narrow: 100 features at 2,000 rows (target below 10 s).
4. levels: one text feature of 100,000 levels beside five ordinary ones, at 100,000 rows (target
   below 30 s and 1 GB).

With `--measures default` the scans above take the default measure list (psi, Jensen-Shannon and
`kolmogorov_smirnov`), and part 5 runs:
5. default: the default scan against the scan with psi alone at 50,000 and 1,000,000 rows x 6
   features (one categorical), both in this tree: the ratio of the times (target at most 3).

6. nullable (whatever the measures): the `kolmogorov_smirnov` scan of two numeric features at 20,000
   rows, the frames also holding a text column and a split column with 5 % missing values, once as
   float64 with NaN and once as nullable Int64 with NA: the ratio of the times (target at most 2)
   and whether both found the same segments.
7. mixed (whatever the measures): the scan with the default measures at 40,000 rows x 6 features whose
   categorical column "k4" holds integer codes beside texts (9, 10, 100, ..., "other"; every seventh
   value missing), against the same codes written as texts: the ratio of the times (target at most
   1.5; such a column takes the compiled split search) and whether both found as many segments and
   issues.

Times are wall-clock seconds of the scan call alone (the datasets and the snapshot are made before);
memory is the peak resident set the scan adds (the kernel's high-water mark, reset before the scan).
Scans of the same data compare their findings: a digest of the segments and of the issues (their
rules, and their values in hexadecimal), printed with whether they are equal. The machine may be
shared: compare the ratios, which are measured in one run.
"""

import argparse
import ctypes
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET_RATIO = 3.0
TARGET_EXPONENT = 1.5
TARGET_MEMORY = 3.0
TARGET_NARROW_SECONDS = 10.0
TARGET_LEVELS_SECONDS = 30.0
TARGET_LEVELS_MB = 1024.0
TARGET_DEFAULT_RATIO = 3.0
TARGET_NULLABLE_RATIO = 2.0
# The measure lists by name: None is the scan's default list.
MEASURE_LISTS = {"binned": ["psi", "jensen_shannon"], "default": None, "psi": ["psi"],
                 "ks": ["kolmogorov_smirnov"]}
# The scans of frames with a split column of missing values (part 6), by the column's type.
NULLABLE_KINDS = {"nullable-float": "float64", "nullable-Int64": "Int64"}
TARGET_MIXED_RATIO = 1.5
# The labels of the categorical column "k4" (10 levels) in part 7: integer codes beside texts, or all texts.
MIXED_LABELS = [7, 8, 9, 10, 11, 100, 1001, "other", "none", "n/a"]
MIXED_KINDS = {"mixed-codes": MIXED_LABELS, "mixed-texts": [str(label) for label in MIXED_LABELS]}


WHOLE_FLOAT = re.compile(r"(?<![\w.])(-?\d+)\.0(?![\w.])")


# ------------------------------------------------------------------ findings compared


def canonical(value):
    """A value of a result frame as a text that is the same for equal values in any run: arrays by
    their bytes, floats in hexadecimal, functions by name, sets sorted."""
    import numpy as np

    if isinstance(value, np.ndarray):
        data = np.ascontiguousarray(value).tobytes()
        return f"array {value.dtype} {value.shape} {hashlib.sha256(data).hexdigest()}"
    if isinstance(value, (float, np.floating)):
        return float(value).hex()
    if isinstance(value, (set, frozenset)):
        return sorted(canonical(v) for v in value)
    if isinstance(value, (tuple, list)):
        return [canonical(v) for v in value]
    if callable(value):
        return getattr(value, "__name__", repr(value))
    return repr(value)


def digest(frame) -> str:
    """A digest of a result frame: its columns and its rows in order.

    A frame of numbers alone holds its integer columns as floats, and its segment rules name their
    categories so ("`k0` != 2.0") where a frame with texts names them as integers ("`k0` != 2"): the
    rules are compared with whole numbers written without ".0".
    """
    def value(v):
        return WHOLE_FLOAT.sub(r"\1", v) if isinstance(v, str) else canonical(v)

    rows = [list(frame.columns)] + [[value(v) for v in row] for row in frame.itertuples(index=False)]
    return hashlib.sha256(json.dumps(rows).encode()).hexdigest()[:16]


def compared(a: dict, b: dict) -> str:
    """Whether two scans found the same segments and issues, with their digests."""
    equal = a["digest"] == b["digest"]
    return f"{'identical' if equal else 'DIFFERENT'} (segments {a['digest'][0]} / {b['digest'][0]}, " \
           f"issues {a['digest'][1]} / {b['digest'][1]})"


# ------------------------------------------------------------------ the child: one scan


def frames(kind: str, rows: int, columns: int):
    import numpy as np
    import pandas as pd

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        if kind in NULLABLE_KINDS:
            return nullable_frame(rng, rows, NULLABLE_KINDS[kind], drift)
        data = {}
        for j in range(columns):
            if kind == "levels" and j == 0:
                words = np.array([f"w{k:06d}-{chr(0x3b1 + k % 20)}" for k in range(100_000)], dtype=object)
                data["text"] = words[rng.integers(0, len(words), rows)]
            elif j % 5 == 4:
                data[f"k{j}"] = rng.integers(0, 2 + 2 * (j % 10), rows)
            else:
                data[f"c{j}"] = np.round(rng.normal(size=rows), 2)
        frame = pd.DataFrame(data)
        if drift:
            name = next(c for c in frame.columns if c.startswith("c"))
            frame.loc[frame.index[: rows // 10], name] += 1.5
        if kind in MIXED_KINDS:
            frame["k4"] = np.asarray(MIXED_KINDS[kind], dtype=object)[frame["k4"].to_numpy()]
            frame.loc[frame.index % 7 == 0, "k4"] = None
        return frame

    return one(0, False), one(1, True)


def nullable_frame(rng, rows: int, dtype: str, drift: bool):
    """Two numeric features ("c0" drifting), a text column, a split column "c2" with 5 % missing
    values of the given type and, last, the target (which the dataset takes as its label)."""
    import numpy as np
    import pandas as pd

    split = rng.integers(0, 40, rows).astype(float)
    split[rng.random(rows) < 0.05] = np.nan
    frame = pd.DataFrame({"c0": np.round(rng.normal(size=rows), 2), "c1": np.round(rng.normal(size=rows), 2),
                          "c2": pd.Series(split).astype(dtype), "text": rng.choice(["x", "y", "z"], rows)})
    if drift:
        frame.loc[frame["c2"] > 30, "c0"] += 0.5
    frame["target"] = rng.integers(0, 2, rows)
    return frame


def resident_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def thread_ids() -> set:
    """The ids of the process's threads (Linux; empty where /proc does not list them)."""
    try:
        return set(os.listdir("/proc/self/task"))
    except OSError:
        return set()


def reset_peak() -> None:
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def drift_snapshot(base, comparison, categorical, continuous, name: str):
    """A snapshot of two frames made simple datasets (every row for training), in a project of its own."""
    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    datasets = [SimpleDatasetBuilder.dataset(frame, cat_col=categorical, cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(name=f"{name} {os.getpid()}")
    return project.snapshots.create(name="drift", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def child(kind: str, rows: int, columns: int, measures: str, tables: bool = True) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging

    import vaxo

    if not tables:
        from vaxo.algorithms import _split_engine

        _split_engine.SplitSearch.keep_tables = False

    logging.disable(logging.WARNING)
    base, comparison = frames(kind, rows, columns)
    frames_mb = sum(frame.memory_usage(deep=False).sum() for frame in (base, comparison)) / 2**20
    categorical = [c for c in base.columns if not c.startswith("c")]
    continuous = [c for c in base.columns if c.startswith("c")]
    snapshot = drift_snapshot(base, comparison, categorical, continuous, f"scale {kind}")
    reset_peak()
    before = resident_kb("VmRSS")
    start = time.perf_counter()
    features = ["c0", "c1"] if kind in NULLABLE_KINDS else None
    segments, issues, _ = snapshot.scan_drift_metrics_rca(drift_measures=MEASURE_LISTS[measures], features=features)
    seconds = time.perf_counter() - start
    added_mb = (resident_kb("VmHWM") - before) / 1024
    return {"seconds": seconds, "added_mb": added_mb, "frames_mb": float(frames_mb),
            "segments": len(segments), "issues": len(issues), "vaxo": vaxo.__file__,
            "rules": sorted(segments["business_rule"].astype(str)) if "business_rule" in segments else [],
            "digest": [digest(segments), digest(issues)]}


# ------------------------------------------------------------------ the parent


def run_child(python: str, script: Path, child_args, baseline: bool = False, env=None, tree: Path = ROOT) -> dict:
    """The JSON that ``script --child *child_args`` prints last, run by ``python`` under
    VAXO_NUM_THREADS=2; with ``baseline`` outside the source tree, so that an installed vaxo is
    imported, else with the source tree ``tree`` (this one by default) on the path. ``env`` adds to
    the child's environment (and may set another VAXO_NUM_THREADS)."""
    extra = env or {}
    env = dict(os.environ, VAXO_NUM_THREADS="2", VAXO_DSN="sqlite:///:memory:")
    env.update(extra)
    args = [python, str(script), "--child", *child_args]
    if baseline:
        env.pop("PYTHONPATH", None)
        cwd = "/tmp"
        args.append("--installed")
    else:
        env["PYTHONPATH"] = str(tree)
        cwd = str(tree)
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def run(python: str, kind: str, rows: int, columns: int, baseline: bool = False,
        measures: str = "binned", tables: bool = True) -> dict:
    return run_child(python, Path(__file__).resolve(),
                     [kind, str(rows), str(columns), measures, "tables" if tables else "rows"], baseline)


def show(name: str, result: dict, note: str = "") -> None:
    print(f"{name:<52}{result['seconds']:>9.2f} s {result['added_mb']:>8.0f} MB added  "
          f"(frames {result['frames_mb']:.0f} MB; {result['segments']} segments)  {note}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="the interpreter of an environment with another vaxo installed")
    parser.add_argument("--only", default="wide,columns,narrow,levels,default,nullable,mixed")
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the wide scan")
    parser.add_argument("--measures", choices=("binned", "default"), default="binned",
                        help="the measure list of the scans: psi and Jensen-Shannon, or the default")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    ok = True
    python = sys.executable
    measures = args.measures
    if measures == "default" and "default" in chosen:
        for rows in (50_000, 1_000_000):
            default = run(python, "columns", rows, 6, measures="default")
            show(f"default: {rows:,} rows x 6, default measures", default)
            alone = run(python, "columns", rows, 6, measures="psi")
            ratio = default["seconds"] / alone["seconds"]
            show(f"default: {rows:,} rows x 6, psi alone", alone,
                 f"ratio {ratio:.2f} x (target at most {TARGET_DEFAULT_RATIO:.0f})")
            ok &= ratio <= TARGET_DEFAULT_RATIO
    if "nullable" in chosen:
        plain = run(python, "nullable-float", 20_000, 4, measures="ks")
        show("nullable: 20,000 rows, split column float64 with NaN", plain)
        nullable = run(python, "nullable-Int64", 20_000, 4, measures="ks")
        ratio = nullable["seconds"] / plain["seconds"]
        same = nullable["rules"] == plain["rules"] and nullable["issues"] == plain["issues"]
        show("nullable: the same, split column Int64 with NA", nullable,
             f"ratio {ratio:.2f} x (target at most {TARGET_NULLABLE_RATIO:.0f}); same segments: "
             f"{'yes' if same else 'NO'}")
        ok &= ratio <= TARGET_NULLABLE_RATIO and same
    if "mixed" in chosen:
        texts = run(python, "mixed-texts", 40_000, 6, measures="default")
        show("mixed: 40,000 rows x 6, codes as texts", texts)
        mixed = run(python, "mixed-codes", 40_000, 6, measures="default")
        ratio = mixed["seconds"] / texts["seconds"]
        same = (mixed["segments"], mixed["issues"]) == (texts["segments"], texts["issues"])
        show("mixed: the same, integer codes beside texts", mixed,
             f"ratio {ratio:.2f} x (target at most {TARGET_MIXED_RATIO}); as many segments and issues: "
             f"{'yes' if same else 'NO'}")
        ok &= ratio <= TARGET_MIXED_RATIO and same
    if "wide" in chosen:
        here = run(python, "wide", args.rows, 50, measures=measures)
        show(f"wide: {args.rows:,} + {args.rows:,} rows x 50, this tree", here)
        rows_only = run(python, "wide", args.rows, 50, measures=measures, tables=False)
        show("wide: the same without node tables", rows_only,
             f"{rows_only['seconds'] / here['seconds']:.2f} x the time with them; findings {compared(rows_only, here)}")
        ok &= rows_only["digest"] == here["digest"]
        if args.baseline:
            there = run(args.baseline, "wide", args.rows, 50, baseline=True, measures=measures)
            ratio = there["seconds"] / here["seconds"]
            show("wide: the same, baseline", there,
                 f"ratio {ratio:.2f} x (target {TARGET_RATIO:.0f}); findings {compared(there, here)}")
            ok &= ratio >= TARGET_RATIO and there["digest"] == here["digest"]
    if "columns" in chosen:
        times = {}
        for columns in (10, 50, 200):
            result = run(python, "columns", 100_000, columns, measures=measures)
            times[columns] = result["seconds"]
            factor = result["added_mb"] / result["frames_mb"]
            show(f"columns: 100,000 rows x {columns}", result,
                 f"memory {factor:.2f} x frames (target below {TARGET_MEMORY:.0f})")
            ok &= factor < TARGET_MEMORY
            if columns < 200:
                rows_only = run(python, "columns", 100_000, columns, measures=measures, tables=False)
                show(f"columns: 100,000 rows x {columns}, without node tables", rows_only,
                     f"{rows_only['seconds'] / result['seconds']:.2f} x the time with them; "
                     f"findings {compared(rows_only, result)}")
                ok &= rows_only["digest"] == result["digest"]
        low = math.log(times[50] / times[10]) / math.log(5)
        high = math.log(times[200] / times[50]) / math.log(4)
        print(f"time exponent in columns: {low:.2f} from 10 to 50, {high:.2f} from 50 to 200 "
              f"(target at most {TARGET_EXPONENT} beyond 50)")
        ok &= high <= TARGET_EXPONENT
    if "narrow" in chosen:
        result = run(python, "narrow", 2_000, 100, measures=measures)
        show("narrow: 2,000 rows x 100", result, f"(target below {TARGET_NARROW_SECONDS:.0f} s)")
        ok &= result["seconds"] < TARGET_NARROW_SECONDS
    if "levels" in chosen:
        result = run(python, "levels", 100_000, 6, measures=measures)
        show("levels: one text feature of 100,000 levels, 100,000 rows", result,
             f"(target below {TARGET_LEVELS_SECONDS:.0f} s and {TARGET_LEVELS_MB:.0f} MB)")
        ok &= result["seconds"] < TARGET_LEVELS_SECONDS and result["added_mb"] < TARGET_LEVELS_MB
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if "--installed" in sys.argv:
            sys.path = [p for p in sys.path if Path(p or ".").resolve() != ROOT]
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
                               sys.argv[6] == "tables")))
        sys.exit(0)
    sys.exit(main())

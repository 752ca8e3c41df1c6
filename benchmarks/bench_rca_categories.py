"""Time `scan_drift_metrics_rca` where the trees split on features of many categories.

Run from the source tree after building the core:
    python benchmarks/bench_rca_categories.py [--baseline /path/to/another/source/tree]
        [--only table,rows,three,four] [--cores 0,1] [--repeat 1]

The data (seeded): a base and a comparison frame of `rows` rows each, with a target column "target"
(0/1, the dataset's label) after the features.
1. table: 100,000 rows; a continuous "amount" (gamma values rounded to cents: tens of thousands of
   distinct values) and a text feature "store" of 500, 1,000, 2,000 and 10,000 categories, evenly
   drawn; the comparison's amounts are 2 % higher in every seventh store. The scan measures "amount"
   alone (`features=["amount"]`) by psi, Jensen-Shannon, Kolmogorov-Smirnov and the default measures,
   each in a call of its own, on 3 threads; the trees split on "store". Printed: the times, the
   Kolmogorov-Smirnov call's against psi's (target within 5 times at 2,000 categories) and the time's
   exponent in the categories (target at most 1).
2. rows: the Kolmogorov-Smirnov call of part 1 at 2,000 categories over 25,000 to 200,000 rows: the
   time's exponent in the rows.
3. three: 200,000 rows of "amount" and two text features of 2,000 categories, "store" and "zip"
   (the amounts drift in some stores as in part 1); every feature scanned with the default measures on
   3 threads (target below 4 s); then each feature scored alone with the default measures (target: a
   many-category column within 2 times "amount"), and each measure alone.
4. four: 200,000 rows of four text features of 5, 20, 200 and 2,000 values; where "t20" is one of
   its first two values, the comparison's "t5" is mostly its first value. Every feature scanned with
   the default measures on the cores `--cores` (2 by default, as `taskset -c 0,1` would pin it, with
   VAXO_NUM_THREADS=2; target below 15 s).

Each scan runs in a child process of its own; with `--baseline` (another source tree with its compiled
core, such as a worktree of an earlier commit) each also runs from that tree, and the times' ratio and
whether both found the same segments and issues (their rules and values to the bit, see
bench_rca_scale.digest) are printed. Times are wall-clock seconds of the scan call alone, the best of
`--repeat` runs. The machine may be shared: compare the ratios, which are measured in one run; the load
average at the start and the end is printed.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

from bench_rca_scale import digest, drift_snapshot

ROOT = Path(__file__).resolve().parent.parent
TABLE_ROWS = 100_000
TABLE_CATEGORIES = (500, 1_000, 2_000, 10_000)
RATIO_CATEGORIES = 2_000
TARGET_KS_RATIO = 5.0
TARGET_CATEGORY_EXPONENT = 1.0
GROWTH_ROWS = (25_000, 50_000, 100_000, 200_000)
BIG_ROWS = 200_000
TARGET_THREE_SECONDS = 4.0
TARGET_COLUMN_RATIO = 2.0
TARGET_FOUR_SECONDS = 15.0
TABLE_THREADS = 3
# The measure lists by name: None is the scan's default list.
MEASURES = {"psi": ["psi"], "jensen_shannon": ["jensen_shannon"], "kolmogorov_smirnov": ["kolmogorov_smirnov"],
            "default": None}
TEXT_SIZES = {"t5": 5, "t20": 20, "t200": 200, "t2000": 2_000}


# ------------------------------------------------------------------ the data


def labels(prefix: str, count: int):
    import numpy as np

    return np.array([f"{prefix}{k}" for k in range(count)], dtype=object)


def store_frames(rows: int, categories: int, zips: int = 0):
    """Base and comparison frames of "amount", "store" (and "zip" when `zips`) and the target."""
    import numpy as np
    import pandas as pd

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        store = rng.integers(0, categories, rows)
        amount = np.round(rng.gamma(2.0, 50.0, rows), 2)
        if drift:
            amount[store % 7 == 0] = np.round(amount[store % 7 == 0] * 1.02, 2)
        data = {"amount": amount, "store": labels("s", categories)[store]}
        if zips:
            data["zip"] = labels("z", zips)[rng.integers(0, zips, rows)]
        data["target"] = rng.integers(0, 2, rows)
        return pd.DataFrame(data)

    return one(0, False), one(1, True)


def text_frames(rows: int):
    """Base and comparison frames of the four text features and the target."""
    import numpy as np
    import pandas as pd

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        codes = {name: rng.integers(0, size, rows) for name, size in TEXT_SIZES.items()}
        if drift:
            moved = (codes["t20"] < 2) & (rng.random(rows) < 0.6)
            codes["t5"][moved] = 0
        data = {name: labels(f"{name}-", TEXT_SIZES[name])[code] for name, code in codes.items()}
        data["target"] = rng.integers(0, 2, rows)
        return pd.DataFrame(data)

    return one(0, False), one(1, True)


# ------------------------------------------------------------------ the child: one scan


def child(kind: str, rows: int, categories: int, measures: str) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging
    import warnings

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    if kind == "four":
        base, comparison = text_frames(rows)
        categorical, continuous, features = list(TEXT_SIZES), [], None
    else:
        kind, _, alone = kind.partition(":")  # "three:store": the three-feature data, "store" scored alone
        base, comparison = store_frames(rows, categories, categories if kind == "three" else 0)
        categorical = [name for name in ("store", "zip") if name in base.columns]
        continuous = ["amount"]
        features = [alone] if alone else (None if kind == "three" else ["amount"])
    snapshot = drift_snapshot(base, comparison, categorical, continuous, f"categories {kind}")
    start = time.perf_counter()
    segments, issues, _ = snapshot.scan_drift_metrics_rca(drift_measures=MEASURES[measures], features=features)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "segments": len(segments), "issues": len(issues),
            "digest": [digest(segments), digest(issues)]}


# ------------------------------------------------------------------ the parent


def run(tree: Path, kind: str, rows: int, categories: int, measures: str, threads: int, cores, repeat: int) -> dict:
    """The child's answer from the source tree `tree`, the best time of `repeat` runs."""
    env = dict(os.environ, VAXO_NUM_THREADS=str(threads), VAXO_DSN="sqlite:///:memory:", PYTHONPATH=str(tree))
    args = [sys.executable, str(Path(__file__).resolve()), "--child", kind, str(rows), str(categories), measures]
    if cores:
        args = ["taskset", "-c", cores, *args]
    best = None
    for _ in range(repeat):
        done = subprocess.run(args, env=env, cwd=str(tree), capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(done.stderr[-3000:])
        result = json.loads(done.stdout.strip().splitlines()[-1])
        if best is None or result["seconds"] < best["seconds"]:
            best = result
    return best


class Runner:
    """Runs each case in this tree and, when given, in the baseline tree, and prints a line."""

    def __init__(self, baseline, repeat: int):
        self.baseline = Path(baseline).resolve() if baseline else None
        self.repeat = repeat

    def case(self, name: str, kind: str, rows: int, categories: int, measures: str, threads: int,
             cores=None, note: str = ""):
        here = run(ROOT, kind, rows, categories, measures, threads, cores, self.repeat)
        line = f"{name:<58}{here['seconds']:>9.2f} s  ({here['segments']} segments, {here['issues']} issues)"
        if self.baseline is not None:
            there = run(self.baseline, kind, rows, categories, measures, threads, cores, self.repeat)
            same = "identical" if there["digest"] == here["digest"] else "DIFFERENT"
            line += (f"  baseline {there['seconds']:>8.2f} s, {there['seconds'] / here['seconds']:>6.1f} x; "
                     f"findings {same}")
            here["same"] = there["digest"] == here["digest"]
            here["baseline"] = there["seconds"]
        print(f"{line}  {note}", flush=True)
        return here


def exponent(found: dict, key: str = "seconds") -> float:
    """The slope of log time against log size between the first and the last size."""
    sizes = sorted(found)
    return math.log(found[sizes[-1]][key] / found[sizes[0]][key]) / math.log(sizes[-1] / sizes[0])


def with_baseline(found: dict, describe) -> str:
    """`describe(key)` of this tree's times, and of the baseline's when it ran."""
    text = describe("seconds")
    if all("baseline" in result for result in found.values()):
        text += f" (baseline {describe('baseline')})"
    return text


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="another source tree with its compiled core")
    parser.add_argument("--only", default="table,rows,three,four")
    parser.add_argument("--cores", default="0,1", help="the cores of part 4")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    runner = Runner(args.baseline, args.repeat)
    ok = True
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    if "table" in chosen:
        ks_found = {}
        for categories in TABLE_CATEGORIES:
            found = {}
            for measures in MEASURES:
                found[measures] = runner.case(f"table: {TABLE_ROWS:,} rows, {categories:,} categories, {measures}",
                                              "table", TABLE_ROWS, categories, measures, TABLE_THREADS)
                ok &= found[measures].get("same", True)
            ks, psi = found["kolmogorov_smirnov"], found["psi"]
            ratio = ks["seconds"] / psi["seconds"]
            ks_found[categories] = ks
            target = f", target within {TARGET_KS_RATIO:.0f} x" if categories == RATIO_CATEGORIES else ""
            pair = {"ks": ks, "psi": psi}
            print(f"  kolmogorov_smirnov / psi at {categories:,} categories: "
                  + with_baseline(pair, lambda key: f"{ks[key] / psi[key]:.1f} x") + target)
            if categories == RATIO_CATEGORIES:
                ok &= ratio <= TARGET_KS_RATIO
        growth = exponent(ks_found)
        print(f"  kolmogorov_smirnov time exponent in categories, {TABLE_CATEGORIES[0]:,} to {TABLE_CATEGORIES[-1]:,}: "
              + with_baseline(ks_found, lambda key: f"{exponent(ks_found, key):.2f}")
              + f", target at most {TARGET_CATEGORY_EXPONENT:.0f}")
        ok &= growth <= TARGET_CATEGORY_EXPONENT
    if "rows" in chosen:
        found = {}
        for rows in GROWTH_ROWS:
            found[rows] = runner.case(f"rows: {rows:,} rows, {RATIO_CATEGORIES:,} categories, kolmogorov_smirnov",
                                      "table", rows, RATIO_CATEGORIES, "kolmogorov_smirnov", TABLE_THREADS)
        print(f"  time exponent in rows, {GROWTH_ROWS[0]:,} to {GROWTH_ROWS[-1]:,}: "
              + with_baseline(found, lambda key: f"{exponent(found, key):.2f}"))
    if "three" in chosen:
        result = runner.case(f"three: {BIG_ROWS:,} rows, amount + 2 x 2,000 categories, default", "three",
                             BIG_ROWS, RATIO_CATEGORIES, "default", TABLE_THREADS,
                             note=f"(target below {TARGET_THREE_SECONDS:.0f} s)")
        ok &= result["seconds"] < TARGET_THREE_SECONDS and result.get("same", True)
        alone = {}
        for feature in ("amount", "store", "zip"):  # each scored column alone, default measures
            alone[feature] = runner.case(f"three: the same, {feature} alone, default", f"three:{feature}", BIG_ROWS,
                                         RATIO_CATEGORIES, "default", TABLE_THREADS)
            ok &= alone[feature].get("same", True)
        for feature in ("store", "zip"):
            pair = {"column": alone[feature], "amount": alone["amount"]}
            ratio = alone[feature]["seconds"] / alone["amount"]["seconds"]
            print(f"  {feature} / amount, scored alone: "
                  + with_baseline(pair, lambda key: f"{pair['column'][key] / pair['amount'][key]:.1f} x")
                  + f", target within {TARGET_COLUMN_RATIO:.0f} x")
            ok &= ratio <= TARGET_COLUMN_RATIO
        for measures in ("psi", "jensen_shannon", "kolmogorov_smirnov"):  # where the call's time goes
            runner.case(f"three: the same, {measures} alone", "three", BIG_ROWS, RATIO_CATEGORIES, measures,
                        TABLE_THREADS)
    if "four" in chosen:
        cores = args.cores
        result = runner.case(f"four: {BIG_ROWS:,} rows, texts of 5/20/200/2,000, default, cores {cores}", "four",
                             BIG_ROWS, 0, "default", len(cores.split(",")), cores=cores,
                             note=f"(target below {TARGET_FOUR_SECONDS:.0f} s)")
        ok &= result["seconds"] < TARGET_FOUR_SECONDS and result.get("same", True)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])))
        sys.exit(0)
    sys.exit(main())

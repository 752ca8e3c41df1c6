"""Time `scan_drift_metrics_rca` on a feature of each numeric and time dtype against the same feature as float64.

Run from the source tree after building the core:
    python benchmarks/bench_rca_dtypes.py [--rows 3000,6000] [--repeat 3]
        [--baseline /path/to/another/source/tree]

The data (seeded): a base and a comparison frame of `rows` rows, each with a text feature "text" of
2,500 values (the same texts in the same rows of both frames, so its own trees grow and split on the
other feature), a feature "f" of one dtype and a 0/1 target. "f" is made from normal draws, which the
comparison shifts by 1 in the rows whose text is among the first 250 values. Its dtypes, each beside
the float64 feature of the same values that it is timed against:
- float32, float16: the draws rounded to that type (continuous), against their float64 widening;
- bool: the draws above 0.3 (continuous), against 0.0 and 1.0;
- int64: epoch nanoseconds around 2023 (continuous, beyond 2**52), against their nearest doubles;
- period: days (some 1,500 of them, categorical), against their ordinals as float64 categories;
- datetime: hours (some 1,000 of them, categorical), against their epoch nanoseconds as float64 categories;
- period+floats, datetime+floats: the same days or hours in a column "p" beside three float features
  "f1" to "f3" (continuous, no text column), "f1" drifting where the draws behind "p" are high, against
  the frame with "p" as float64 ordinals (or nanoseconds): a frame whose array holds objects, whose
  float features must still be searched and scored in the compiled core. Their findings are compared
  with the ordinals' once the segment rules name each day or hour by its ordinal.

Every scan uses the default drift measures (psi, Jensen-Shannon, Kolmogorov-Smirnov) and runs in a child
process of its own, on 2 threads. Printed per dtype and rows: the float64 feature's time, the dtype's time and their
ratio (target at most 2), and whether both found the same segments and issues where their values are the
same (float32, float16, bool: the digests of bench_rca_scale.digest). With `--baseline` (another source
tree with its compiled core, such as a checkout of an earlier commit) the dtype's scan also runs from that
tree, and its time and findings are printed beside. Times are wall-clock seconds of the scan call alone,
the best of `--repeat` runs; the ratios are measured in one run on the same data.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

from bench_rca_scale import digest, drift_snapshot, run_child

ROOT = Path(__file__).resolve().parent.parent
TARGET_RATIO = 2.0
TEXTS = 2_500
SHIFTED_TEXTS = 250
# Dtypes whose float64 counterpart holds the same values, so the findings must be the same.
SAME_VALUES = {"float32", "float16", "bool", "period+floats", "datetime+floats"}
DTYPES = ("float32", "float16", "bool", "int64", "period", "datetime", "period+floats", "datetime+floats")
CATEGORICAL = {"period", "datetime"}
BESIDE_FLOATS = {"period+floats": "period", "datetime+floats": "datetime"}


# ------------------------------------------------------------------ the data


def feature(dtype: str, draws, as_float64: bool):
    """The feature "f" of the dtype made from the normal draws, or its float64 counterpart."""
    import numpy as np
    import pandas as pd

    if dtype in ("float32", "float16"):
        values = draws.astype(dtype)
    elif dtype == "bool":
        values = draws > 0.3
    elif dtype == "int64":
        values = (1.7e18 + draws * 1e15).astype(np.int64)
    elif dtype == "period":
        days = np.clip(np.round(draws * 300 + 2500), 0, 4999).astype(np.int64)
        values = pd.period_range("2000-01-01", periods=5000, freq="D")[days]
        return values.asi8.astype(np.float64) if as_float64 else values
    else:
        hours = np.round(draws * 200).astype(np.int64)
        values = pd.Timestamp("2020-01-01") + pd.to_timedelta(hours, unit="h")
        return values.as_unit("ns").asi8.astype(np.float64) if as_float64 else values
    return values.astype(np.float64) if as_float64 else values


def frames_beside_floats(dtype: str, rows: int, as_float64: bool):
    """The base and comparison frames of "p" (periods or date-times, or their float64 counterpart)
    beside the floats f1 to f3, and the rules' literals of the values of "p" and of their counterparts."""
    import numpy as np
    import pandas as pd

    from vaxo.conditions import value_literal

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        draws = rng.normal(size=rows)
        floats = {f"f{k}": rng.normal(size=rows) for k in (1, 2, 3)}
        if drift:
            floats["f1"] = floats["f1"] + (draws > 1)
        return pd.DataFrame({"p": feature(BESIDE_FLOATS[dtype], draws, as_float64), **floats})

    base, comparison = one(0, False), one(1, True)
    literals = {}
    if not as_float64:
        values = pd.Index(pd.concat([base["p"], comparison["p"]]).unique())
        ticks = values.asi8 if BESIDE_FLOATS[dtype] == "period" else values.as_unit("ns").asi8
        literals = {value_literal(v): value_literal(o)
                    for v, o in zip(values.astype(object), ticks.astype(np.float64))}
    return base, comparison, literals


def frames(dtype: str, rows: int, as_float64: bool):
    import numpy as np
    import pandas as pd

    texts = np.array([f"t{k}" for k in range(TEXTS)], dtype=object)
    text_codes = np.random.default_rng(7).integers(0, TEXTS, rows)

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        draws = rng.normal(size=rows)
        if drift:
            draws = draws + (text_codes < SHIFTED_TEXTS)
        return pd.DataFrame({"text": texts[text_codes], "f": feature(dtype, draws, as_float64),
                             "target": rng.integers(0, 2, rows)})

    return one(0, False), one(1, True)


# ------------------------------------------------------------------ the child: one scan


def child(dtype: str, rows: int, as_float64: bool) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging
    import warnings

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")
    literals = {}
    if dtype in BESIDE_FLOATS:
        base, comparison, literals = frames_beside_floats(dtype, rows, as_float64)
        categorical, continuous = ["p"], ["f1", "f2", "f3"]
    else:
        base, comparison = frames(dtype, rows, as_float64)
        categorical = ["text", "f"] if dtype in CATEGORICAL else ["text"]
        continuous = [] if dtype in CATEGORICAL else ["f"]
    snapshot = drift_snapshot(base, comparison, categorical, continuous, f"dtypes {dtype}")
    start = time.perf_counter()
    segments, issues, _ = snapshot.scan_drift_metrics_rca()
    seconds = time.perf_counter() - start
    named = segments.drop(columns=["mask"], errors="ignore")
    for column in ("business_rule", "raw_business_rule", "parent_segment_business_rule"):
        if column in named:
            named[column] = [_by_ordinals(rule, literals) for rule in named[column]]
    return {"seconds": seconds, "segments": len(segments), "issues": len(issues),
            "digest": [digest(named), digest(issues)]}


def _by_ordinals(rule, literals):
    """A segment rule with each value of "p" written as its float64 counterpart, lists in order."""
    import re

    if not isinstance(rule, str):
        return rule
    for literal, ordinal in literals.items():
        rule = rule.replace(literal, ordinal)
    return re.sub(r"\[([^]]*)\]", lambda m: "[" + ", ".join(sorted(m.group(1).split(", "))) + "]", rule)


# ------------------------------------------------------------------ the parent


def run(tree: Path, dtype: str, rows: int, as_float64: bool, repeat: int) -> dict:
    """The child's answer from the source tree `tree` (on 2 threads), the best time of `repeat` runs."""
    runs = [run_child(sys.executable, Path(__file__).resolve(), [dtype, str(rows), str(int(as_float64))],
                      tree=tree) for _ in range(repeat)]
    return min(runs, key=lambda result: result["seconds"])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="3000,6000")
    parser.add_argument("--only", default=",".join(DTYPES))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--baseline", help="another source tree with its compiled core")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        dtype, rows, as_float64 = args.child
        print(json.dumps(child(dtype, int(rows), bool(int(as_float64)))))
        return 0
    baseline = Path(args.baseline).resolve() if args.baseline else None
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    header = f"{'dtype':<16}{'rows':>7}{'float64 s':>11}{'dtype s':>10}{'ratio':>8}  findings"
    print(header + ("   baseline: dtype s, x slower, findings" if baseline else ""))
    ok = True
    for rows in [int(r) for r in args.rows.split(",")]:
        for dtype in args.only.split(","):
            reference = run(ROOT, dtype, rows, True, args.repeat)
            found = run(ROOT, dtype, rows, False, args.repeat)
            ratio = found["seconds"] / reference["seconds"]
            ok &= ratio <= TARGET_RATIO
            same = "-"
            if dtype in SAME_VALUES:
                equal = found["digest"] == reference["digest"]
                ok &= equal
                same = "same as float64" if equal else "DIFFERENT from float64"
            line = (f"{dtype:<16}{rows:>7}{reference['seconds']:>11.2f}{found['seconds']:>10.2f}"
                    f"{ratio:>7.2f}x  {same} ({found['segments']} segments, {found['issues']} issues)")
            if baseline is not None:
                there = run(baseline, dtype, rows, False, 1)
                agrees = "identical" if there["digest"] == found["digest"] else "DIFFERENT"
                line += f"   {there['seconds']:.2f} s, {there['seconds'] / found['seconds']:.1f} x, {agrees}"
            print(line, flush=True)
    print(f"target: every dtype within {TARGET_RATIO:.0f} x of float64; met: {'yes' if ok else 'NO'}")
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""Time the drift call a user makes against its scan alone, and weigh its peak memory against its frames.

Run from the source tree after building the core:
    python benchmarks/bench_drift_call.py [--rows 1000000] [--baseline /path/to/python] [--only call,histograms]

The data are bench_text_codes.py's two frames of `rows` rows x 50 features and a target: 32 continuous,
8 categorical integer and 10 categorical text columns.

1. call: `SimpleDatasetBuilder.dataset` for both frames, `snapshots.create` (which stores the chart
   summaries of both datasets) and `scan_drift_metrics`, in a child process of its own under
   VAXO_NUM_THREADS=8. Printed: the whole call against the scan call alone (target at most 2 times), the
   memory the whole call adds at its peak against the two frames (target at most 1.6 times), and where
   the time goes: the builder, the datasets' construction, their checksums, the chart summaries, the
   scan. With `--baseline` (the interpreter of an environment where another vaxo is installed, e.g.
   /work/baseline-venv/bin/python) the same call runs there too and the drift values are compared.
2. histograms: the chart-summary histogram of every column of both frames, by pandas (the counting the
   library did before its core counted: tests/histogram_reference.py) and by the library, in a child
   under VAXO_NUM_THREADS=8: the ratio of the times (target at least 10 times) and whether every label
   and count is equal.

Times are wall-clock seconds; memory is the resident set the call adds at its peak (the kernel's
high-water mark, reset before the call), "the two frames" their arrays plus each distinct text once.
The machine may be shared: compare the ratios, which are measured in one run.
"""
import argparse
import json
import sys
import time
from pathlib import Path

from bench_rca_scale import run_child
from bench_text_codes import frames, load, verdict

ROOT = Path(__file__).resolve().parent.parent
THREADS = "8"
TARGET_WHOLE_RATIO = 2.0
TARGET_MEMORY = 1.6
TARGET_HISTOGRAM_RATIO = 10.0
# Library functions whose time is summed in the call, by the part of the call they stand for:
# (module, owner or None for a module function, attribute).
CLOCKED = {
    "builder (conversions, kinds, split)": ("vaxo.datasets.builders.simple_dataset_builder", "SimpleDatasetBuilder", "_parts"),
    "datasets' stacks and joins": ("vaxo.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin", "__init__"),
    "datasets' checksums": ("vaxo.datasets.pandas.simple_pandas_dataset", None, "dataset_checksums"),
    "chart summaries": ("vaxo.charting", None, "generate_summary_histograms"),
}


# ------------------------------------------------------------------ the children


def clock_parts() -> dict:
    """Wraps the CLOCKED functions so that each adds its time to the returned dict."""
    import importlib

    spent = {}
    for part, (module_name, owner_name, attribute) in CLOCKED.items():
        module = importlib.import_module(module_name)
        owner = module if owner_name is None else getattr(module, owner_name)
        original = getattr(owner, attribute, None)
        if original is None:
            continue
        spent[part] = 0.0

        def clocked(*args, _original=original, _part=part, **kwargs):
            start = time.perf_counter()
            try:
                return _original(*args, **kwargs)
            finally:
                spent[_part] += time.perf_counter() - start

        setattr(owner, attribute, clocked)
    return spent


def call_child(rows: int) -> dict:
    """bench_text_codes.py's drift call on its text frames, with the time of each clocked part."""
    import bench_text_codes
    from vaxo import _native

    spent = clock_parts()
    result = bench_text_codes.child("drift", "text", rows)
    return {**result, "parts": spent, "threads": _native.hardware_threads()}


def histogram_child(rows: int) -> dict:
    sys.path.insert(0, str(ROOT))
    from tests.histogram_reference import reference_histogram
    from vaxo import _native
    from vaxo.datasets.pandas._histogram import column_histogram

    columns = [frame[name] for frame in frames(rows, "text")[:2] for name in frame.columns]
    start = time.perf_counter()
    expected = [reference_histogram(column, 15) for column in columns]
    middle = time.perf_counter()
    found = [column_histogram(column, 15) for column in columns]
    end = time.perf_counter()
    return {"pandas": middle - start, "core": end - middle, "columns": len(columns), "equal": found == expected,
            "bins": sum(len(labels) for labels, _ in found), "threads": _native.hardware_threads()}


# ------------------------------------------------------------------ the parent


def run(kind: str, rows: int, python: str = sys.executable, baseline: bool = False) -> dict:
    return run_child(python, Path(__file__).resolve(), [kind, str(rows)], baseline,
                     {"PYTHONHASHSEED": "0", "VAXO_NUM_THREADS": THREADS})


def show_call(name: str, result: dict) -> None:
    whole = result["whole"]
    threads = result.get("threads", "?")
    print(f"{name} ({threads} threads): whole call {whole:.2f} s = datasets and snapshot {result['setup']:.2f} s + "
          f"scan {result['scan']:.2f} s; peak added {result['whole_mb']:.0f} MB (scan {result['scan_mb']:.0f} MB), "
          f"frames {result['frames_mb']:.0f} MB", flush=True)
    for part, seconds in result["parts"].items():
        print(f"    {part:<38}{seconds:>8.2f} s  ({100 * seconds / whole:4.1f} % of the call)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of each frame")
    parser.add_argument("--only", default="call,histograms")
    parser.add_argument("--baseline", help="the interpreter of an environment with another vaxo installed")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    ok = True
    print(f"load average at the start {load()}", flush=True)
    if "call" in chosen:
        here = run("call", args.rows)
        show_call(f"this tree, 2 x {args.rows:,} rows x 50", here)
        whole = here["whole"] / here["scan"]
        memory = here["whole_mb"] / here["frames_mb"]
        print(f"  whole call / scan call: {whole:.2f} x (target at most {TARGET_WHOLE_RATIO:.0f}): {verdict(whole <= TARGET_WHOLE_RATIO)}")
        print(f"  whole call's peak / frames: {memory:.2f} x (target at most {TARGET_MEMORY}): {verdict(memory <= TARGET_MEMORY)}",
              flush=True)
        ok &= whole <= TARGET_WHOLE_RATIO and memory <= TARGET_MEMORY
        if args.baseline:
            there = run("call", args.rows, args.baseline, baseline=True)
            show_call("baseline", there)
            same = there["values"] == here["values"]
            print(f"  baseline: whole call / scan call {there['whole'] / there['scan']:.2f} x, peak / frames "
                  f"{there['whole_mb'] / there['frames_mb']:.2f} x; baseline / this tree, whole call: "
                  f"{there['whole'] / here['whole']:.2f} x; drift values ({sum(len(v) for v in here['values'].values())}) "
                  f"identical: {'yes' if same else 'NO'}", flush=True)
            ok &= same
    if "histograms" in chosen:
        result = run("histograms", args.rows)
        ratio = result["pandas"] / result["core"]
        print(f"chart-summary histograms of {result['columns']} columns ({result['bins']} bins and values, "
              f"{result['threads']} threads): pandas "
              f"{result['pandas']:.2f} s, core {result['core']:.2f} s, ratio {ratio:.1f} x (target at least "
              f"{TARGET_HISTOGRAM_RATIO:.0f}): {verdict(ratio >= TARGET_HISTOGRAM_RATIO)}; every label and count equal: "
              f"{'yes' if result['equal'] else 'NO'}", flush=True)
        ok &= ratio >= TARGET_HISTOGRAM_RATIO and result["equal"]
    print(f"load average at the end {load()} (the machine is shared: compare the ratios)")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if "--installed" in sys.argv:
            sys.path = [p for p in sys.path if Path(p or ".").resolve() != ROOT]
        kind, rows = sys.argv[2], int(sys.argv[3])
        print(json.dumps(call_child(rows) if kind == "call" else histogram_child(rows)))
        sys.exit(0)
    sys.exit(main())

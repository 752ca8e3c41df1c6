"""Time and weigh building two datasets and a snapshot on the default three-way split, texts held as
Python objects against the same texts as pandas' arrow-backed `str` (and as `category`).

Run from the source tree after building the core:
    python benchmarks/bench_split_texts.py [--rows 300000] [--rounds 2] [--before /path/to/another/tree]

The frames are bench_text_codes.py's (two frames of `rows` rows x 50 columns and a target, 10 of the
columns texts of 200 to 3,000 values). Each child (one per representation, under VAXO_NUM_THREADS=2)
builds the two datasets with `SimpleDatasetBuilder.dataset` on the default split and a snapshot of both
without a model; printed are the time of that and the peak resident memory it adds (the kernel's
high-water mark, reset before), the best of `--rounds` children, and each representation's ratio to
the objects'. Target: `str` within 1.2 times the objects' time and memory. The datasets' checksums (per
part and overall) are compared across the representations and, with `--before` (another source tree
with its core built, e.g. the main branch's), with that tree's, whose times are printed too. The
machine may be shared: compare the ratios, which are measured in one run.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

from bench_rca_scale import reset_peak, resident_kb, run_child
import bench_text_codes
from bench_text_codes import load, verdict

ROOT = Path(__file__).resolve().parent.parent
REPRESENTATIONS = ("object", "str", "category")
TARGET_RATIO = 1.2


def child(representation: str, rows: int) -> dict:
    import logging

    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    logging.disable(logging.WARNING)
    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    base, comparison, _, _ = bench_text_codes.frames(rows, representation)
    categorical = [c for c in base.columns if c[0] in "kt"]
    continuous = [c for c in base.columns if c[0] == "c"]
    reset_peak()
    before = resident_kb("VmRSS")
    start = time.perf_counter()
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=categorical, cont_col=continuous,
                                             register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(name=f"split texts {representation} {os.getpid()}")
    project.snapshots.create(name="split", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    seconds = time.perf_counter() - start
    added = (resident_kb("VmHWM") - before) / 1024
    checksums = [[dataset.overall_checksum, dataset.checksum] for dataset in datasets]
    return {"seconds": seconds, "mb": added, "checksums": checksums}


def best_of(rounds: int, tree: Path, rows: int) -> dict:
    results = {}
    for _ in range(rounds):
        for representation in REPRESENTATIONS:
            found = run_child(sys.executable, Path(__file__).resolve(), [representation, str(rows)], tree=tree,
                              env={"PYTHONHASHSEED": "0"})
            held = results.setdefault(representation, found)
            held["seconds"] = min(held["seconds"], found["seconds"])
            held["mb"] = min(held["mb"], found["mb"])
    return results


def table(title: str, results: dict) -> bool:
    print(f"\n{title}")
    reference = results["object"]
    ok = True
    for representation in REPRESENTATIONS:
        found = results[representation]
        time_ratio, memory_ratio = found["seconds"] / reference["seconds"], found["mb"] / reference["mb"]
        print(f"  {representation:<10}{found['seconds']:>8.2f} s ({time_ratio:4.2f}x)   "
              f"{found['mb']:>7.0f} MB added ({memory_ratio:4.2f}x)", flush=True)
        if representation == "str":
            ok = time_ratio <= TARGET_RATIO and memory_ratio <= TARGET_RATIO
    same = all(results[r]["checksums"] == reference["checksums"] for r in REPRESENTATIONS)
    print(f"  str within {TARGET_RATIO}x of object in time and memory: {verdict(ok)}; "
          f"checksums identical across the representations: {'yes' if same else 'NO'}")
    return ok and same


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--before", type=Path, help="another source tree (core built) to run the children with too")
    args = parser.parse_args()
    print(f"load average at the start {load()}", flush=True)
    after = best_of(args.rounds, ROOT, args.rows)
    ok = table(f"two datasets and a snapshot, 2 x {args.rows:,} rows x 50 columns, this tree ({ROOT})", after)
    if args.before:
        before = best_of(args.rounds, args.before.resolve(), args.rows)
        table(f"the same, the other tree ({args.before})", before)
        print("\nthe other tree / this tree:")
        for representation in REPRESENTATIONS:
            b, a = before[representation], after[representation]
            same = "same checksums" if b["checksums"] == a["checksums"] else "OTHER CHECKSUMS"
            print(f"  {representation:<10} time {b['seconds'] / a['seconds']:4.2f}x   memory {b['mb'] / a['mb']:4.2f}x   {same}")
    print(f"\nload average at the end {load()} (the machine is shared: compare the ratios)")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]))))
        sys.exit(0)
    sys.exit(main())

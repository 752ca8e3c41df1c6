"""Time every scan of texts held as pandas' arrow-backed `str` and as `category` against the same texts held
as Python objects, and weigh the memory of the drift call and of the root-cause scans.

Run from the source tree after building the core:
    python benchmarks/bench_text_representations.py [--rows 20000,300000] [--rca-rows 10000]
        [--call-rows 300000] [--before /path/to/another/source/tree] [--only scans,rca,call]

Each measurement runs in a child process of its own, one representation at a time, under
VAXO_NUM_THREADS=2 (two cores' worth of threads). The representations: `object` (NumPy objects, the
reference), `str` (pandas' arrow-backed texts; with pandas 2 the same dtype by its full name) and
`category` (categories in reverse order, one of them held by no row).

1. scans: loans of `rows` rows a side (two numbers, three text features of 5, 3 and 50 values with
   missing ones, a text protected attribute and a text target; the comparison loans drift), made into
   two bias datasets and a snapshot with a model (the time of that is "datasets and snapshot"), then
   every scan of the snapshot once, in order: the metric, drift, root-cause, leakage and data-quality
   scans (`scan_data_changes` and `scan_expectations` where Great Expectations is installed); the
   bias-source scans on loans whose only texts are the protected attribute and the target, and
   `scan_leakage` on loans whose only texts are two features (what these scans take texts in). Target:
   each representation within 1.2 times the objects' time.
2. rca: the root-cause scans alone at `rca-rows` rows a side: `category` within 2 times the objects'.
   The peak resident memory each root-cause scan adds is printed too (target: `str` no higher than
   objects).
3. call: bench_text_codes.py's drift call (two frames of `call-rows` rows x 50 columns, 10 of them
   texts of 200 to 3,000 values, as objects, `str` or `category`): building the datasets, the snapshot
   and `scan_drift_metrics`, its time (target: `str` within 1.2 times objects') and the peak resident
   memory it adds (target: `str` no higher than objects), and whether the drift values are the same.

Each scan runs `--repeat` times in its child (the best time counts; the memory is its first run's), and
each child `--rounds` times one representation after the other (the best time of the rounds counts).

With `--before` (another source tree with its core built, e.g. a worktree of the main branch) every
child also runs with that tree's vaxo, and both tables are printed with the ratio of the times. The
findings of every scan are digested (segments and issues, values in hexadecimal) and compared: across
the representations, and with the other tree. Times are wall-clock seconds; memory is the resident
set a call adds at its peak (the kernel's high-water mark, reset before the call). The machine may be
shared: compare the ratios, which are measured in one run.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

from bench_rca_scale import digest, reset_peak, resident_kb, run_child
import bench_text_codes
from bench_text_codes import load, verdict

ROOT = Path(__file__).resolve().parent.parent


def _text_support():
    """tests/text_support.py of this tree, loaded by its path: a child that imports another tree's vaxo
    has that tree first on its path."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("text_support", ROOT / "tests" / "text_support.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


text_support = _text_support()
REPRESENTATIONS = ("object", "str", "category")
TARGET_RATIO = 1.2
TARGET_RCA_CATEGORY_RATIO = 2.0
TEXTS = {"purpose": ["car", "education", "house", "boat", "furniture"], "home": ["own", "rent", "free"],
         "region": [f"region {k:02d}" for k in range(50)]}
FAIR_METRICS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]
FAIRNESS_BOUNDS = {name: (0.0, 0.05) for name in FAIR_METRICS}
RCA_SCANS = ("accuracy rca", "bias rca", "drift rca", "target drift rca", "concept drift rca")
SUITE = [{"expect_column_values_to_be_in_set": {"column": "purpose", "value_set": ["car", "house", "boat"]}},
         {"expect_column_distinct_values_to_be_in_set": {"column": "home", "value_set": ["own", "rent"]}}]


# ------------------------------------------------------------------ the data


def loan_frame(rows: int, seed: int, comparison: bool):
    """The loans of the tests (tests/text_support.py) with larger vocabularies and every text on both sides."""
    return text_support.loan_frame(seed, comparison, rows, TEXTS, one_sided=False, missing=0.05)


def represented(frame, representation: str, columns):
    """The frame with its text columns (held as objects) in the representation."""
    import numpy as np
    import pandas as pd

    frame = frame.copy()
    for name in columns:
        values = frame[name]
        if representation == "object":
            # One object per distinct text, as a column of texts read from a vocabulary holds them.
            frame[name] = values if values.dtype == object else values.astype("category").astype(object)
        elif representation == "str":
            frame[name] = values.astype(pd.StringDtype("pyarrow", na_value=np.nan))
        else:
            present = sorted({*pd.unique(values.dropna()), "unused"}, reverse=True)
            frame[name] = pd.Categorical(values.where(values.notna(), None), categories=present)
    return frame


def loan_frames(rows: int, representation: str, texts):
    """The base and comparison loans whose columns ``texts`` hold texts in the representation (the other
    text columns coded as numbers)."""
    import pandas as pd

    made = []
    for seed, comparison in ((1, False), (2, True)):
        frame = loan_frame(rows, seed, comparison)
        for name in ("purpose", "home", "region", "gender", "approved"):
            if name not in texts:
                frame[name] = pd.factorize(frame[name], sort=True)[0]
        made.append(represented(frame, representation, texts))
    return made


def snapshots(frames, representation: str, texts):
    """(snapshot of both datasets, snapshot of the comparison dataset) of the loan frames."""
    import vaxo
    from vaxo import BiasDatasetBuilder
    from vaxo.biasparams import BiasParams
    from vaxo.model import Model

    text_target = "approved" in texts
    params = BiasParams("gender", "M" if "gender" in texts else 1, "F" if "gender" in texts else 0,
                        "yes" if text_target else 1, "no" if text_target else 0)
    categorical = [name for name in TEXTS if name in texts]
    categorical += [name for name in TEXTS if name not in texts and name != "region"]
    datasets = [BiasDatasetBuilder.dataset(frame.drop(columns=[n for n in TEXTS if n not in categorical]),
                                           label="approved", bias_params=params, cat_col=categorical,
                                           cont_col=["income", "age"], train_valid_test_splits=(0.7, 0.3, 0.0),
                                           register_creation=False)
                for frame in frames]
    project = vaxo.projects.open(f"text representations {representation} {os.getpid()} {texts}")
    model = Model(model_fitted=text_support.RuleModel(params))
    snapshot = project.snapshots.create(name="loans", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=model, bias_params=params)
    other = project.snapshots.create(name="other loans", dataset=datasets[1], model=None, bias_params=params)
    return snapshot, other


LOANS = ("purpose", "home", "region", "gender", "approved")
# scan -> (the text columns of its snapshot, how it is called)
SCANS = {
    "accuracy": (LOANS, lambda s, o: s.scan_accuracy_metrics({"accuracy": (0.9, 1.0)})),
    "bias": (LOANS, lambda s, o: s.scan_bias_metrics(FAIRNESS_BOUNDS, metric_filter=FAIR_METRICS)),
    "drift": (LOANS, lambda s, o: s.scan_drift_metrics()),
    "target drift": (LOANS, lambda s, o: s.scan_target_drift_metrics(None)),
    "concept drift": (LOANS, lambda s, o: s.scan_concept_drift_metrics(None)),
    "accuracy rca": (LOANS, lambda s, o: s.scan_accuracy_metrics_rca()),
    "bias rca": (LOANS, lambda s, o: s.scan_bias_metrics_rca(FAIRNESS_BOUNDS, metric_filter=FAIR_METRICS)),
    "drift rca": (LOANS, lambda s, o: s.scan_drift_metrics_rca()),
    "target drift rca": (LOANS, lambda s, o: s.scan_target_drift_metrics_rca()),
    "concept drift rca": (LOANS, lambda s, o: s.scan_concept_drift_metrics_rca()),
    "target leakage": (LOANS, lambda s, o: s.scan_target_leakage(leakage_threshold=0.3)),
    "demographic leakage": (LOANS, lambda s, o: s.scan_demographic_leakage(leakage_threshold=0.3)),
    "data issues": (LOANS, lambda s, o: s.scan_data_issues()),
    "data changes": (LOANS, lambda s, o: s.scan_data_changes(o)),
    "expectations": (LOANS, lambda s, o: s.scan_expectations(json_suite=SUITE)),
    "bias sources": (("gender", "approved"), lambda s, o: s.scan_bias_sources()),
    "bias sources auto": (("gender", "approved"), lambda s, o: s.scan_bias_sources(auto=True)),
    "leakage": (("purpose", "home"), lambda s, o: s.scan_leakage(leakage_threshold=0.3)),
}
NEEDS_GREAT_EXPECTATIONS = ("data changes", "expectations")


# ------------------------------------------------------------------ the children


def quiet():
    import logging
    import warnings

    logging.disable(logging.WARNING)
    warnings.simplefilter("ignore")


def scans_child(representation: str, rows: int, chosen: str, repeat: int) -> dict:
    """Every chosen scan ``repeat`` times, in order, with its best time, the peak memory its first
    run adds and a digest of its findings."""
    import importlib.util

    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    quiet()
    import vaxo  # noqa: F401  (loaded before the clock starts)

    names = [name for name in SCANS if chosen == "all" or name in RCA_SCANS]
    if importlib.util.find_spec("great_expectations") is None:
        names = [name for name in names if name not in NEEDS_GREAT_EXPECTATIONS]
    frames = loan_frames(rows, representation, LOANS)
    start = time.perf_counter()
    made = {LOANS: snapshots(frames, representation, LOANS)}
    result = {"setup": time.perf_counter() - start, "scans": {}}
    for name in names:
        texts, call = SCANS[name]
        if texts not in made:
            made[texts] = snapshots(loan_frames(rows, representation, texts), representation, texts)
        times = []
        for run in range(repeat):
            reset_peak()
            before = resident_kb("VmRSS")
            start = time.perf_counter()
            found = call(*made[texts])
            times.append(time.perf_counter() - start)
            if run == 0:
                added = (resident_kb("VmHWM") - before) / 1024
        result["scans"][name] = {"seconds": min(times), "mb": added, "issues": len(found[1]),
                                 "digest": [digest(found[0].drop(columns=["mask"], errors="ignore")),
                                            digest(found[1])]}
    return result


# ------------------------------------------------------------------ the parent


def run(kind: str, representation: str, rows: int, tree: Path, *extra) -> dict:
    args = [kind, representation, str(rows), *map(str, extra)]
    return run_child(sys.executable, Path(__file__).resolve(), args, tree=tree,
                     env={"PYTHONHASHSEED": "0", "OMP_NUM_THREADS": "2"})


def best_of_rounds(rounds: int, make) -> dict:
    """The results of ``make(representation)`` for every representation, made ``rounds`` times one
    representation after the other, with each time the least of the rounds (the machine is shared)."""
    results = {r: [] for r in REPRESENTATIONS}
    for _ in range(rounds):
        for r in REPRESENTATIONS:
            results[r].append(make(r))
    best = {}
    for r, made in results.items():
        first = made[0]
        for other in made[1:]:
            for key in ("setup", "whole", "scan"):
                if key in first:
                    first[key] = min(first[key], other[key])
            for name, scan in first.get("scans", {}).items():
                scan["seconds"] = min(scan["seconds"], other["scans"][name]["seconds"])
        best[r] = first
    return best


def ratio_text(value: float, reference: float, target: float) -> str:
    ratio = value / reference if reference else float("inf")
    return f"{ratio:5.2f}x{'' if ratio <= target else ' !'}"


def scans_table(title: str, results: dict, target: float, memory: bool) -> bool:
    """Print the table of one tree's scans; returns whether every ratio meets ``target``."""
    print(f"\n{title}")
    header = f"{'':<28}" + "".join(f"{name:>22}" for name in REPRESENTATIONS)
    print(header + ("     peak MB (object / str / category)" if memory else ""))
    reference = results["object"]
    rows = [("datasets and snapshot", {r: results[r]["setup"] for r in REPRESENTATIONS})]
    rows += [(name, {r: results[r]["scans"][name]["seconds"] for r in REPRESENTATIONS})
             for name in reference["scans"]]
    ok = True
    for name, seconds in rows:
        cells = f"{seconds['object']:>14.3f} s      "
        for r in REPRESENTATIONS[1:]:
            cells += f"{seconds[r]:>8.3f} s {ratio_text(seconds[r], seconds['object'], target)}"
            ok &= seconds[r] <= target * seconds["object"]
        line = f"{name:<28}{cells}"
        if memory and name in reference["scans"]:
            line += "   " + " / ".join(f"{results[r]['scans'][name]['mb']:.0f}" for r in REPRESENTATIONS)
        print(line)
    differ = [f"{n} ({r})" for r in REPRESENTATIONS for n in reference["scans"]
              if results[r]["scans"][n]["digest"] != reference["scans"][n]["digest"]]
    same = not differ
    print(f"  findings of every scan identical across the representations: "
          f"{'yes' if same else 'NO: ' + ', '.join(differ)}")
    print(f"  every ratio within {target}x of object: {verdict(ok)}", flush=True)
    return ok and same


def before_after(after: dict, before: dict) -> None:
    """The times of the other tree against this one, and whether their findings are the same."""
    print(f"  {'':<26}" + "".join(f"{r + ' before/after':>24}" for r in REPRESENTATIONS))
    names = ["datasets and snapshot"] + list(after["object"]["scans"])
    differ = []
    for name in names:
        cells = ""
        for r in REPRESENTATIONS:
            if name == "datasets and snapshot":
                b, a = before[r]["setup"], after[r]["setup"]
            else:
                b, a = before[r]["scans"][name]["seconds"], after[r]["scans"][name]["seconds"]
                if before[r]["scans"][name]["digest"] != after[r]["scans"][name]["digest"]:
                    differ.append(f"{name} ({r})")
            cells += f"{b:>9.2f} / {a:<6.2f}{b / a:>6.1f}x"
        print(f"  {name:<26}{cells}")
    print(f"  findings that differ from the other tree's: {', '.join(differ) if differ else 'none'}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="20000,300000", help="rows a side of the scans, comma-separated")
    parser.add_argument("--rca-rows", type=int, default=10_000, help="rows a side of the root-cause scans alone")
    parser.add_argument("--call-rows", type=int, default=300_000, help="rows of each frame of the drift call")
    parser.add_argument("--before", type=Path, help="another source tree (core built) to run every child with too")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each scan in a child (the best counts)")
    parser.add_argument("--rounds", type=int, default=2, help="children per representation (the best counts)")
    parser.add_argument("--only", default="scans,rca,call")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    trees = [("this tree", ROOT)] + ([("the other tree", args.before.resolve())] if args.before else [])
    ok = True
    print(f"load average at the start {load()}", flush=True)
    parts = []
    if "scans" in chosen:
        parts += [(int(rows), "all", TARGET_RATIO) for rows in args.rows.split(",")]
    if "rca" in chosen:
        parts.append((args.rca_rows, "rca", TARGET_RCA_CATEGORY_RATIO))
    for rows, which, target in parts:
        tables = {}
        for label, tree in trees:
            results = best_of_rounds(args.rounds, lambda r: run("scans", r, rows, tree, which, args.repeat))
            tables[label] = results
            what = "every scan" if which == "all" else "the root-cause scans"
            good = scans_table(f"{what}, {rows:,} rows a side, {label} ({tree})", results, target, which == "rca")
            if label == "this tree":
                ok &= good
        if args.before:
            print(f"\nthe other tree / this tree, {rows:,} rows a side (seconds before / after, ratio):")
            before_after(tables["this tree"], tables["the other tree"])
    if "call" in chosen:
        for label, tree in trees:
            results = best_of_rounds(args.rounds, lambda r: run("call", r, args.call_rows, tree))
            print(f"\nthe drift call, 2 x {args.call_rows:,} rows x 50 columns, {label} ({tree}):")
            for r in REPRESENTATIONS:
                x = results[r]
                print(f"  {r:<10} whole call {x['whole']:>7.2f} s ({ratio_text(x['whole'], results['object']['whole'], TARGET_RATIO)}), "
                      f"scan {x['scan']:>6.2f} s, peak added {x['whole_mb']:>6.0f} MB")
            arrow, objects = results["str"], results["object"]
            good = arrow["whole"] <= TARGET_RATIO * objects["whole"] and arrow["whole_mb"] <= objects["whole_mb"]
            same = all(results[r]["digest"] == objects["digest"] and results[r]["values"] == objects["values"]
                       for r in REPRESENTATIONS)
            print(f"  str within {TARGET_RATIO}x of object's time and no more memory: {verdict(good)}; "
                  f"findings identical: {'yes' if same else 'NO'}", flush=True)
            if label == "this tree":
                ok &= good and same
    print(f"\nload average at the end {load()} (the machine is shared: compare the ratios)")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, representation, rows = sys.argv[2], sys.argv[3], int(sys.argv[4])
        if kind == "scans":
            print(json.dumps(scans_child(representation, rows, sys.argv[5], int(sys.argv[6]))))
        else:
            print(json.dumps(bench_text_codes.child("drift", representation, rows)))
        sys.exit(0)
    sys.exit(main())

"""Time the drift scans over text columns against the same data with the texts given as integer codes.

Run from the source tree after building the core:
    python benchmarks/bench_text_codes.py [--rows 1000000] [--rca-rows 1000000] [--only drift,rca]

Two frames of `rows` rows x 50 features and a target: 32 continuous (float64), 8 categorical integer
columns and 10 categorical text columns, each text drawn from a vocabulary of its own (200 to 3,000 distinct texts:
unicode letters, the empty text, texts that are prefixes of others). Drift is planted in the shares of
two text columns, one integer column and one continuous column, and inside the segments of one text
column (a continuous column shifts where it holds its first tenth of texts). The same frames with each
text replaced by its position in its vocabulary in sorted order are the "codes" variant; its root-cause
scan is given the encoders that turn the codes back into the texts, so that both variants must give
the same segment names and values.

Each measurement runs in a child process of its own (so its peak memory is its own), one after the
other, under VAXO_NUM_THREADS=2 (two cores' worth of threads):

1. drift: `scan_drift_metrics` with its default measures (psi, Jensen-Shannon, Kolmogorov-Smirnov),
   text against codes (target: the text scan within 1.5 times the codes scan); the whole call (the two
   datasets, the snapshot and the scan) against the scan call alone (target at most 3 times) and the
   memory the whole call adds at its peak against the two frames (target at most 2 times).
2. rca: `scan_drift_metrics_rca` with psi and Jensen-Shannon, text against codes (target within 1.5
   times), and the memory the scan call adds at its peak, text against codes (target within 1.3
   times). Kolmogorov-Smirnov, in the default measure list, is left out as in bench_rca_scale.py: the
   tree engine does not score it yet, and its time would hide the search's own. `--rca-rows` sets the
   rows of this scan.

With `--baseline` (the interpreter of an environment where another vaxo is installed, e.g.
/work/baseline-venv/bin/python) the drift scans of both variants run there too, in children started
outside the source tree, and the ratios of the times are printed.

The drift values of both variants (as hexadecimal floats) and the segments and issues of both scans
are checked equal. Times are wall-clock seconds; memory is the resident set the call adds at its peak
(the kernel's high-water mark, reset before the call). "The two frames" are their arrays plus each
distinct text once (the rows of a text column point to the texts of its vocabulary). The machine may
be shared: compare the ratios, which are measured in one run.
"""
import argparse
import json
import os
import sys
import time
from pathlib import Path

from bench_rca_scale import digest, reset_peak, resident_kb, run_child

ROOT = Path(__file__).resolve().parent.parent
TARGET_TEXT_RATIO = 1.5
TARGET_WHOLE_RATIO = 3.0
TARGET_MEMORY = 2.0
TARGET_RCA_MEMORY = 1.3
N_CONTINUOUS = 32
N_INTEGER = 8
VOCABULARIES = [300, 800, 1500, 3000, 200, 600, 1200, 2500, 400, 1000]
RCA_MEASURES = ["psi", "jensen_shannon"]
SYLLABLES = ["ka", "ko", "st", "stadt", "städte", "über", "naïve", "東京", "京", "Ω", "ωμέγα", "é", "e",
             "\u0301", "Z", "z", "-", " ", "ß", "ss", "ﬁ", "🙂", "a", "ab", "abc"]


# ------------------------------------------------------------------ the data


def vocabulary(rng, size: int) -> list:
    """`size` distinct texts in sorted order (as Python compares them), the empty one among them."""
    words = {""}
    while len(words) < size:
        words.add("".join(rng.choice(SYLLABLES, rng.integers(1, 5))))
    return sorted(words)


def frames(rows: int, variant: str):
    """(base, comparison, encoders or None): the texts themselves (as pandas holds them by default, or
    held as "object", "str" or "category", in reverse order with a category no row holds), or their codes
    in sorted order ("codes")."""
    import numpy as np
    import pandas as pd
    from sklearn.preprocessing import LabelEncoder

    vocabularies = [np.array(vocabulary(np.random.default_rng(100 + j), size), dtype=object)
                    for j, size in enumerate(VOCABULARIES)]

    def one(seed: int, drift: bool):
        rng = np.random.default_rng(seed)
        data = {}
        for j in range(N_CONTINUOUS):
            data[f"c{j}"] = np.round(rng.normal(loc=j % 5, scale=1 + j % 3, size=rows), 3)
        for j in range(N_INTEGER):
            levels = 3 + 4 * j
            weights = np.linspace(1, 3, levels)
            if drift and j == 0:
                weights = weights[::-1]
            data[f"k{j}"] = rng.choice(levels, size=rows, p=weights / weights.sum())
        for j, words in enumerate(vocabularies):
            weights = 1.0 / np.arange(1, len(words) + 1)  # Zipf's shares over a shuffled order
            weights = weights[rng.permutation(len(words))] if drift and j < 2 else weights[::-1]
            codes = rng.choice(len(words), size=rows, p=weights / weights.sum())
            data[f"t{j}"] = codes if variant == "codes" else represented(words, codes, variant)
            if j == 2:
                segment = codes < len(words) // 10
        data["target"] = rng.integers(0, 2, size=rows)
        frame = pd.DataFrame(data)
        if drift:
            frame.loc[frame.index[: rows // 20], "c0"] += 1.0
            frame.loc[segment, "c1"] += 1.5
        return frame

    encoders = None
    if variant == "codes":
        encoders = {}
        for j, words in enumerate(vocabularies):
            encoder = LabelEncoder()
            encoder.classes_ = words
            encoders[f"t{j}"] = encoder
    return one(0, False), one(1, True), encoders, vocabularies


def represented(words, codes, variant: str):
    """The texts of the codes, held as the variant says (pandas' default for "text")."""
    import numpy as np
    import pandas as pd

    texts = words[codes]
    if variant == "object":
        return pd.Series(texts, dtype=object)
    if variant == "str":
        return pd.array(texts, dtype=pd.StringDtype("pyarrow", na_value=np.nan))
    if variant == "category":
        return pd.Categorical(texts, categories=[*words[::-1], "(unused)"])
    return texts


def frames_megabytes(pair, vocabularies) -> float:
    texts = sum(sys.getsizeof(word) for words in vocabularies for word in words)
    return (sum(frame.memory_usage(deep=False).sum() for frame in pair) + texts) / 2**20


# ------------------------------------------------------------------ the child: one call


def child(kind: str, variant: str, rows: int) -> dict:
    os.environ.setdefault("VAXO_DSN", "sqlite:///:memory:")
    import logging

    import vaxo
    from vaxo.datasets import SimpleDatasetBuilder

    logging.disable(logging.WARNING)
    base, comparison, encoders, vocabularies = frames(rows, variant)
    frames_mb = frames_megabytes((base, comparison), vocabularies)
    categorical = [c for c in base.columns if c[0] in "kt"]
    continuous = [c for c in base.columns if c[0] == "c"]
    finished = []

    def keep(_snapshot, _record, pipelines, *_):  # held here: the events hold their handlers weakly
        finished.extend(pipelines)

    vaxo.db.events.register_handler(vaxo.db.events.Events.SCAN_FINISHED, keep)

    reset_peak()
    before = resident_kb("VmRSS")
    start = time.perf_counter()
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=categorical, cont_col=continuous,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for frame in (base, comparison)]
    project = vaxo.projects.open(name=f"text codes {kind} {variant} {os.getpid()}")
    snapshot = project.snapshots.create(name="drift", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None)
    ready = time.perf_counter()
    setup_peak = resident_kb("VmHWM")
    reset_peak()
    scan_before = resident_kb("VmRSS")
    scan_start = time.perf_counter()
    if kind == "drift":
        segments, issues, _ = snapshot.scan_drift_metrics()
    else:
        segments, issues, _ = snapshot.scan_drift_metrics_rca(drift_measures=RCA_MEASURES, encoders=encoders)
    end = time.perf_counter()
    scan_peak = resident_kb("VmHWM")
    result = {"whole": end - start, "setup": ready - start, "scan": end - scan_start,
              "whole_mb": (max(setup_peak, scan_peak) - before) / 1024,
              "scan_mb": (scan_peak - scan_before) / 1024, "frames_mb": frames_mb,
              "segments": len(segments), "issues": len(issues),
              "digest": [digest(segments), digest(issues)]}
    if kind == "drift":
        values = finished[-1].store.drift_measures
        result["values"] = {name: {measure: float(value).hex() for measure, value in measures.items()}
                            for name, measures in values.items()}
    return result


# ------------------------------------------------------------------ the parent


def run(kind: str, variant: str, rows: int, python: str = sys.executable, baseline: bool = False) -> dict:
    return run_child(python, Path(__file__).resolve(), [kind, variant, str(rows)], baseline,
                     {"PYTHONHASHSEED": "0"})


def show(name: str, result: dict) -> None:
    print(f"{name:<34} scan {result['scan']:>8.2f} s  whole call {result['whole']:>8.2f} s "
          f"(datasets and snapshot {result['setup']:.2f} s)  peak added: scan {result['scan_mb']:>6.0f} MB, "
          f"whole call {result['whole_mb']:>6.0f} MB (frames {result['frames_mb']:.0f} MB); "
          f"{result['segments']} segments, {result['issues']} issues", flush=True)


def verdict(ok: bool) -> str:
    return "met" if ok else "NOT MET"


def load() -> str:
    return ", ".join(f"{value:.1f}" for value in os.getloadavg())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of each frame of the drift scan")
    parser.add_argument("--rca-rows", type=int, default=1_000_000, help="rows of each frame of the rca scan")
    parser.add_argument("--only", default="drift,rca")
    parser.add_argument("--baseline", help="the interpreter of an environment with another vaxo installed: "
                                           "its drift scans run too, for comparison")
    args = parser.parse_args()
    chosen = set(args.only.split(","))
    ok = True
    print(f"load average at the start {load()}", flush=True)
    if "drift" in chosen:
        text, codes = run("drift", "text", args.rows), run("drift", "codes", args.rows)
        show(f"drift, {args.rows:,} rows, text", text)
        show(f"drift, {args.rows:,} rows, codes", codes)
        ratio = text["scan"] / codes["scan"]
        whole = text["whole"] / text["scan"]
        memory = text["whole_mb"] / text["frames_mb"]
        same = text["values"] == codes["values"] and text["digest"] == codes["digest"]
        print(f"  text / codes, scan call: {ratio:.2f} x (target at most {TARGET_TEXT_RATIO}): {verdict(ratio <= TARGET_TEXT_RATIO)}")
        print(f"  whole call / scan call, text: {whole:.2f} x (target at most {TARGET_WHOLE_RATIO:.0f}): "
              f"{verdict(whole <= TARGET_WHOLE_RATIO)}; codes: {codes['whole'] / codes['scan']:.2f} x")
        print(f"  whole call's peak / frames, text: {memory:.2f} x (target at most {TARGET_MEMORY:.0f}): "
              f"{verdict(memory <= TARGET_MEMORY)}; codes: {codes['whole_mb'] / codes['frames_mb']:.2f} x")
        print(f"  values and findings identical: {'yes' if same else 'NO'}", flush=True)
        ok &= ratio <= TARGET_TEXT_RATIO and whole <= TARGET_WHOLE_RATIO and memory <= TARGET_MEMORY and same
        if args.baseline:
            for variant, here in (("text", text), ("codes", codes)):
                there = run("drift", variant, args.rows, args.baseline, baseline=True)
                show(f"drift, {args.rows:,} rows, {variant}, baseline", there)
                print(f"  baseline / this tree, scan call: {there['scan'] / here['scan']:.2f} x; "
                      f"whole call: {there['whole'] / here['whole']:.2f} x; values identical: "
                      f"{'yes' if there['values'] == here['values'] else 'NO'}", flush=True)
    if "rca" in chosen:
        text, codes = run("rca", "text", args.rca_rows), run("rca", "codes", args.rca_rows)
        show(f"rca, {args.rca_rows:,} rows, text", text)
        show(f"rca, {args.rca_rows:,} rows, codes", codes)
        ratio = text["scan"] / codes["scan"]
        memory = text["scan_mb"] / codes["scan_mb"]
        same = text["digest"] == codes["digest"] and text["segments"] == codes["segments"]
        print(f"  text / codes, scan call: {ratio:.2f} x (target at most {TARGET_TEXT_RATIO}): {verdict(ratio <= TARGET_TEXT_RATIO)}")
        print(f"  text / codes, the scan call's peak: {text['scan_mb']:.0f} MB / {codes['scan_mb']:.0f} MB = "
              f"{memory:.2f} x (target at most {TARGET_RCA_MEMORY}): {verdict(memory <= TARGET_RCA_MEMORY)}")
        print(f"  whole call / scan call, text: {text['whole'] / text['scan']:.2f} x; "
              f"whole call's peak / frames, text: {text['whole_mb'] / text['frames_mb']:.2f} x")
        print(f"  segments and issues identical: {'yes' if same else 'NO'} (digests {text['digest']} / "
              f"{codes['digest']})", flush=True)
        ok &= ratio <= TARGET_TEXT_RATIO and memory <= TARGET_RCA_MEMORY and same
    print(f"load average at the end {load()} (the machine is shared: compare the ratios)")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        if "--installed" in sys.argv:
            sys.path = [p for p in sys.path if Path(p or ".").resolve() != ROOT]
        print(json.dumps(child(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        sys.exit(0)
    sys.exit(main())

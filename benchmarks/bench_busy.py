"""Time the quick start and every scan on an idle machine and with its cores held busy by other processes.

Run from the source tree after building the core:
    python benchmarks/bench_busy.py [--busy 4] [--rounds 3] [--only quickstart,scans] [--rows 20000]
        [--repeat 2] [--busy-scans N] [--before /path/to/another/source/tree]
    python benchmarks/bench_busy.py --only threads [--threads 1 2 4 8 14] [--busy-threads N] [--rows 20000]
        [--eda-rows 3000] [--eda-min-samples 150] [--rounds 3] [--names "drift rca,concept drift rca"]
        [--before /path/to/another/source/tree]

Each round runs `examples/quickstart.py` in a child process twice, back to back: once as the machine
is, then with `busy` child processes that spin on a core each, started a second before the run and
stopped after it. The busy run should take at most twice the quiet one. On a machine that other work
shares, "as the machine is" is not idle: each run prints the threads that were runnable elsewhere when
it started (the kernel's count in /proc/loadavg), and the ratio of a round compares two runs a few
seconds apart. Printed: one line per run, then the median of the rounds' ratios.

With `--only scans` (or `quickstart,scans`) every scan and its pipeline is timed too, in children of
bench_text_representations.py (loans of `--rows` rows a side, texts held as objects; the best of
`--repeat` runs of each scan counts), four ways:
- busy, by default: with `--busy` spinners (every usable core unless told) in sessions of their own;
- busy, one thread: the same, the child under one thread of every pool (VAXO_NUM_THREADS,
  OMP_NUM_THREADS and the BLAS variables at 1, as threadpoolctl's limit of one thread sets them);
- quiet, this tree and quiet, `--before` (another source tree with its core built, e.g. the main
  branch's), both without spinners and without any thread setting.
Targets: busy by default within 1.5 times busy on one thread, and this tree no slower than the other
on a quiet machine (within 1.1 times, the noise of a shared machine). The findings of every scan are
digested and compared across the four runs.

With `--only threads` every scan and the exploratory bias pipeline of a categorical target (the
Hellinger pipeline, bench_eda.py's run: `--eda-rows` rows of the sample, `min_samples`
`--eda-min-samples`) run while twice as many processes as there are usable cores spin (`--busy-threads`
to change it), in one child process for each VAXO_NUM_THREADS of `--threads` (1 2 4 8 14 by default; no
other thread setting) and a second child on the first count, the spinners kept for all of them. The
children make their data first, then run each scan in turn, one child at a time, starting from a
different child each time: once to warm up (untimed), then `--rounds` times, a scan that took less
than 0.3 s running several times a turn (each child once, in turn, the same number of times). The
counts of one scan thus run moments apart, so that the machine's other work weighs on each alike.
Printed: the best time of each on each count, the worst ratio to the first count and its ratio of
CPU seconds (the process's, every thread's), the second child's ratio to the first (what the
machine's noise alone gives), the sums over every scan; then the threads each child held after the
warm-up, the threads that the timed rounds started (ids held after a run that the run before it had
not left) and the most cores free that a child read after a run. Targets: no scan or pipeline more
than 1.2 times slower on any count than on the first, the same findings (and warnings) on every count,
and no thread started in a timed round. `--names` runs only the scans named (the pipeline then not). With
`--before` a child of the other tree runs on each count too, in the same turns and under the same
spinners; printed beside are its times and the worst ratio of this tree's time on a count to the other
tree's on it (target: at most 1, no slower).
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICKSTART = os.path.join(ROOT, "examples", "quickstart.py")
TARGET_RATIO = 2.0
SPIN = "while True:\n    pass\n"
SCANS_CHILD = os.path.join(ROOT, "benchmarks", "bench_text_representations.py")
TARGET_BUSY_RATIO = 1.5
TARGET_THREADS_RATIO = 1.2
# A turn of the threads runs repeats a short scan up to TURN_RUNS times, for about TURN_SECONDS.
TURN_SECONDS = 0.3
TURN_RUNS = 10
HELLINGER = "Hellinger pipeline"
AGAIN = "again"  # the control child of the threads runs
BEFORE = "before"  # the children of the other tree (--before) in the threads runs
# Busy, this tree on a count no slower than the other tree on it (the noise of a shared machine aside).
TARGET_BEFORE_RATIO = 1.0
TARGET_QUIET_RATIO = 1.1
THREAD_SETTINGS = ("VAXO_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                   "BLIS_NUM_THREADS")


def runnable_threads() -> str:
    """The count of runnable threads on the machine, or "?" where the platform does not say."""
    try:
        with open("/proc/loadavg") as handle:
            return handle.read().split()[3].split("/")[0]
    except OSError:
        return "?"


def quickstart_seconds(env) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, QUICKSTART], env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def while_busy(busy: int, run):
    """``run()`` with ``busy`` processes spinning, started a second before it and stopped after it."""
    # In a session of their own, as another user's processes are: the scheduler then shares the cores
    # between sessions before it shares them between the processes of one.
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN], start_new_session=True) for _ in range(busy)]
    try:
        time.sleep(1.0)
        return run()
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def busy_quickstart_seconds(env, busy: int) -> float:
    return while_busy(busy, lambda: quickstart_seconds(env))


# ------------------------------------------------------------------ every scan


def scans_env(tree: str, one_thread: bool) -> dict:
    """The environment of a scans child: ``tree`` on the path, no thread setting, or one thread of every pool."""
    env = {key: value for key, value in os.environ.items() if key not in THREAD_SETTINGS}
    env.update(PYTHONPATH=tree, PYTHONHASHSEED="0", VAXO_DSN="sqlite:///:memory:")
    if one_thread:
        env.update({key: "1" for key in THREAD_SETTINGS})
    return env


def scans_run(tree: str, rows: int, repeat: int, one_thread: bool = False) -> dict:
    """Every scan's best time and findings (bench_text_representations.py's child, texts as objects)."""
    done = subprocess.run([sys.executable, SCANS_CHILD, "--child", "scans", "object", str(rows), "all", str(repeat)],
                          env=scans_env(tree, one_thread), cwd=tree, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def best(runs: list) -> dict:
    """The first run's findings with each scan's least time over the runs."""
    first = runs[0]
    first["setup"] = min(run["setup"] for run in runs)
    for name, scan in first["scans"].items():
        scan["seconds"] = min(run["scans"][name]["seconds"] for run in runs)
    return first


def scans_table(results: dict, before) -> bool:
    """Print the four ways' times per scan and their ratios; whether every target is met and every
    finding is the same."""
    ways = ["busy default", "busy 1 thread", "quiet"] + (["quiet before"] if before else [])
    print(f"\n{'':<22}" + "".join(f"{way:>15}" for way in ways) + "   busy default/1 thread" +
          ("   quiet after/before" if before else ""))
    ok, differ = True, []
    for name in results["busy default"]["scans"]:
        seconds = {way: results[way]["scans"][name]["seconds"] for way in ways}
        busy_ratio = seconds["busy default"] / seconds["busy 1 thread"]
        line = f"{name:<22}" + "".join(f"{seconds[way]:>13.3f} s" for way in ways)
        line += f"{busy_ratio:>20.2f}x{'' if busy_ratio <= TARGET_BUSY_RATIO else ' !'}"
        ok &= busy_ratio <= TARGET_BUSY_RATIO
        if before:
            quiet_ratio = seconds["quiet"] / seconds["quiet before"]
            line += f"{quiet_ratio:>20.2f}x{'' if quiet_ratio <= TARGET_QUIET_RATIO else ' !'}"
            ok &= quiet_ratio <= TARGET_QUIET_RATIO
        print(line, flush=True)
        digests = {way: results[way]["scans"][name]["digest"] for way in ways}
        if len({json.dumps(d) for d in digests.values()}) > 1:
            differ.append(name)
    print(f"findings identical in every way: {'yes' if not differ else 'NO: ' + ', '.join(differ)}")
    return ok and not differ


def scans_main(args, usable: int) -> bool:
    busy = usable if args.busy_scans is None else args.busy_scans
    print(f"\nevery scan, {args.rows:,} rows a side; {busy} processes spin in the busy runs; "
          f"runnable at start: {runnable_threads()}", flush=True)
    results = {"busy default": [], "busy 1 thread": [], "quiet": [], "quiet before": []}
    for _ in range(args.rounds):
        results["quiet"].append(scans_run(ROOT, args.rows, args.repeat))
        if args.before:
            results["quiet before"].append(scans_run(args.before, args.rows, args.repeat))
        results["busy default"].append(while_busy(busy, lambda: scans_run(ROOT, args.rows, args.repeat)))
        results["busy 1 thread"].append(while_busy(busy, lambda: scans_run(ROOT, args.rows, args.repeat, True)))
    return scans_table({way: best(runs) for way, runs in results.items() if runs}, args.before)


# ------------------------------------------------------------------ every thread count, busy


def threads_env(tree: str, threads: int) -> dict:
    """The environment of a child under VAXO_NUM_THREADS=threads and no other thread setting."""
    env = scans_env(tree, one_thread=False)
    env["VAXO_NUM_THREADS"] = str(threads)
    return env


def serve(rows: int, eda_rows: int, eda_min_samples: int, chosen: str = "") -> None:
    """The child of the threads runs: makes the snapshots of every scan and the pipeline's dataset,
    prints their names as a JSON line, then for each name read from stdin runs that scan (or the
    pipeline) once and prints a JSON line with its time, CPU seconds of the process, findings and
    the ids of the process's threads afterwards."""
    import importlib.util
    import logging

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_eda
    import bench_text_representations as scans
    from bench_rca_scale import digest, thread_ids

    # What the scans print goes to stderr: stdout carries the answers alone.
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    scans.quiet()
    logging.disable(logging.INFO)
    from vaxo import SimpleDatasetBuilder, _native, load_sample

    names = [name for name in scans.SCANS if importlib.util.find_spec("great_expectations") is not None
             or name not in scans.NEEDS_GREAT_EXPECTATIONS]
    if chosen:
        names = [name for name in names if name in chosen.split(",")]
    made = {}
    for name in names:
        texts = scans.SCANS[name][0]
        if texts not in made:
            made[texts] = scans.snapshots(scans.loan_frames(rows, "object", texts), "object", texts)
    adult = load_sample("adultdata").iloc[:eda_rows]
    features = [c for c in adult.columns if adult[c].dtype == object and c != "income"]
    adult_dataset = SimpleDatasetBuilder.from_dataframe(adult).build()
    print(json.dumps(names + ([] if chosen else [HELLINGER])), file=answers, flush=True)
    for line in sys.stdin:
        name = line.strip()
        start, cpu = time.perf_counter(), time.process_time()
        # What a run says is part of what it finds: the same on every thread count.
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            if name == HELLINGER:
                # The pipeline seeds NumPy's generator itself: every run draws the same numbers.
                found = bench_eda.timed_run(adult_dataset, features, min_samples=eda_min_samples)
                seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
                findings = found["digest"]
            else:
                texts, call = scans.SCANS[name]
                segments, issues = call(*made[texts])[:2]
                seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
                findings = [digest(segments.drop(columns=["mask"], errors="ignore")), digest(issues)]
        findings = [findings, sorted(f"{w.category.__name__}: {w.message}" for w in said)]
        print(json.dumps({"seconds": seconds, "cpu": cpu, "digest": findings, "threads": sorted(thread_ids()),
                          "free": _native.free_threads()}), file=answers, flush=True)


class Server:
    """A child of ``serve`` under VAXO_NUM_THREADS=threads, importing the vaxo of ``tree``."""

    def __init__(self, args, threads: int, tree: str = ROOT):
        self.errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", str(args.rows), str(args.eda_rows),
             str(args.eda_min_samples), "--names", args.names], env=threads_env(tree, threads), cwd=tree,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True)

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.kill()
            self.errors.seek(0)
            raise RuntimeError(self.errors.read()[-3000:])
        return json.loads(line)

    def run(self, name: str) -> dict:
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        return self.answer()

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()
        self.errors.close()


def threads_main(args, usable: int) -> bool:
    busy = 2 * usable if args.busy_threads is None else args.busy_threads
    counts = args.threads
    # A second child on the first count: its ratio to the first is what the machine's noise alone gives;
    # with --before, a child of the other tree on each count too.
    before = [f"{BEFORE} {threads}" for threads in counts] if args.before else []
    children = counts + [AGAIN] + before
    print(f"\nevery scan ({args.rows:,} rows a side) and the {HELLINGER} ({args.eda_rows:,} rows, min_samples "
          f"{args.eda_min_samples}) with {busy} processes spinning on {usable} usable cores, by VAXO_NUM_THREADS; "
          f"runnable at start: {runnable_threads()}", flush=True)

    def rounds():
        servers = {threads: Server(args, 1 if threads == AGAIN else threads) for threads in counts + [AGAIN]}
        servers.update({label: Server(args, threads, args.before) for label, threads in zip(before, counts)})
        try:
            names = [server.answer() for server in servers.values()][0]
            runs = {threads: {name: [] for name in names} for threads in children}
            in_order = {threads: [] for threads in children}  # (round, scan, run) as each child ran them
            times = {}  # runs of a scan a turn
            for round_number in range(args.rounds + 1):
                for index, name in enumerate(names):
                    # Each scan on every count in turn, from a different one each time: the counts
                    # of one scan run moments apart, whatever the machine's other work does meanwhile.
                    turn = (round_number + index) % len(children)
                    for _ in range(times.get(name, 1)):
                        for threads in children[turn:] + children[:turn]:
                            run = servers[threads].run(name)
                            in_order[threads].append((round_number, name, run))
                            if round_number:
                                runs[threads][name].append(run)
                    if not round_number:
                        # The first round warms up; after it, a short scan runs several times a turn.
                        seconds = statistics.median(run["seconds"] for threads in children
                                                    for number, _, run in in_order[threads][-1:])
                        times[name] = max(1, min(TURN_RUNS, math.ceil(TURN_SECONDS / max(seconds, 1e-6))))
                print(f"  round {round_number} done{' (warm-up, untimed)' if not round_number else ''} "
                      f"(runnable now: {runnable_threads()})", flush=True)
            return names, runs, in_order
        finally:
            for server in servers.values():
                server.close()

    names, runs, in_order = while_busy(busy, rounds)
    one = counts[0]
    print(f"\n{'':<22}" + "".join(f"{f'{threads} threads':>14}" for threads in counts) + f"{f'{one} again':>14}" +
          "".join(f"{label:>14}" for label in before) +
          f"   worst / {one} thread   its CPU / {one} thread's   {one} again / {one}" +
          ("   worst this / before" if before else ""))
    ok, slow, differ = True, [], []
    total = {threads: 0.0 for threads in children}
    for name in names:
        best = {threads: min(runs[threads][name], key=lambda run: run["seconds"]) for threads in children}
        for threads in children:
            total[threads] += best[threads]["seconds"]
        worst_count = max(counts[1:], key=lambda threads: best[threads]["seconds"], default=one)
        worst = best[worst_count]["seconds"] / best[one]["seconds"]
        cpu = best[worst_count]["cpu"] / best[one]["cpu"]
        again = best[AGAIN]["seconds"] / best[one]["seconds"]
        # This tree's time on each count over the other tree's on the same count.
        slower = max((best[threads]["seconds"] / best[label]["seconds"] for threads, label in zip(counts, before)),
                     default=1.0)
        met = worst <= TARGET_THREADS_RATIO and slower <= TARGET_BEFORE_RATIO
        ok &= met
        if not met:
            slow.append(name)
        # The k-th run of a scan on every count saw the same calls before it.
        if any(len({json.dumps(runs[threads][name][k]["digest"]) for threads in counts + [AGAIN]}) > 1
               for k in range(len(runs[one][name]))):
            differ.append(name)
        print(f"{name:<22}" + "".join(f"{best[threads]['seconds']:>12.3f} s" for threads in children) +
              f"{worst:>16.2f}x{'' if met else ' !'}{cpu:>20.2f}x{again:>22.2f}x" +
              (f"{slower:>24.2f}x" if before else ""), flush=True)
    worst = max(total[threads] for threads in counts[1:]) / total[one] if counts[1:] else 1.0
    print(f"{'sum of the above':<22}" + "".join(f"{total[threads]:>12.3f} s" for threads in children) +
          f"{worst:>16.2f}x{'':>21}{total[AGAIN] / total[one]:>22.2f}x")
    # The findings of the other tree are its own: compared among its counts only.
    children = counts + [AGAIN]
    print(f"findings identical on every count: {'yes' if not differ else 'NO: ' + ', '.join(differ)}")
    # Threads: those each child held once it had run every scan (the warm-up), and those that the
    # timed rounds started (ids held after a run that the run before it had not: an ended thread and
    # a new one tell).
    held, started, grew = {}, {}, set()
    for threads in children:
        first = [set(run["threads"]) for number, _, run in in_order[threads] if number == 0]
        held[threads] = len(first[-1])
        started[threads] = 0
        before = first[-1]
        for number, name, run in in_order[threads]:
            if number == 0:
                continue
            new = set(run["threads"]) - before
            started[threads] += len(new)
            if new:
                grew.add(name)
            before = set(run["threads"])
    free = {threads: max(run["free"] for _, _, run in in_order[threads]) for threads in children}
    print(f"\n{'threads of the process':<36}" + "".join(f"{f'{threads} threads':>14}" for threads in counts)
          + f"{f'{one} again':>14}")
    for title, values in (("held after the warm-up round", held), ("started in the timed rounds", started),
                          ("free cores read after a run (most)", free)):
        print(f"{title:<36}" + "".join(f"{values[threads]:>14}" for threads in children))
    print(f"the timed rounds start no thread: {'yes' if not grew else 'NO: ' + ', '.join(sorted(grew))}")
    print(f"target: each within {TARGET_THREADS_RATIO} x of {one} thread on every count"
          f"{f' and within {TARGET_BEFORE_RATIO} x of the other tree on each' if before else ''}; met: "
          f"{'yes' if ok else 'NO: ' + ', '.join(slow)}")
    return ok and not differ and not grew


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--busy", type=int, default=4, help="processes that spin during the quick start's busy run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="quickstart", help="quickstart, scans or both, comma-separated")
    parser.add_argument("--rows", type=int, default=20_000, help="rows a side of the scans")
    parser.add_argument("--repeat", type=int, default=2, help="runs of each scan in a child (the best counts)")
    parser.add_argument("--busy-scans", type=int, help="processes that spin during the scans' busy runs "
                                                      "(every usable core by default)")
    parser.add_argument("--before", help="another source tree (core built) whose scans run on the quiet machine too")
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 14],
                        help="the VAXO_NUM_THREADS of the threads runs (the first is the reference)")
    parser.add_argument("--busy-threads", type=int, help="processes that spin during the threads runs "
                                                        "(twice the usable cores unless told)")
    parser.add_argument("--eda-rows", type=int, default=3000, help="rows of the sample for the Hellinger pipeline")
    parser.add_argument("--eda-min-samples", type=int, default=150, help="min_samples of the Hellinger pipeline")
    parser.add_argument("--names", default="", help="the scans of the threads runs, comma-separated (e.g. "
                                                   "'drift rca,target drift rca'; every one and the pipeline "
                                                   "unless told)")
    parser.add_argument("--serve", type=int, nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(*args.serve, args.names)
        return 0
    chosen = set(args.only.split(","))
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    ok = True
    if "quickstart" in chosen:
        ok &= quickstart_main(args, usable)
    if "scans" in chosen:
        ok &= scans_main(args, usable)
    if "threads" in chosen:
        ok &= threads_main(args, usable)
    return 0 if ok else 1


def quickstart_main(args, usable: int) -> bool:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, env.get("PYTHONPATH")]))
    print(f"{os.cpu_count()} cores, {usable} usable; {args.busy} held busy in the busy runs", flush=True)
    # A first run warms the file cache and the compiled bytecode, so that the rounds compare like with like.
    quickstart_seconds(env)
    ratios = []
    for round_number in range(1, args.rounds + 1):
        elsewhere = runnable_threads()
        quiet = quickstart_seconds(env)
        print(f"round {round_number}: quiet {quiet:6.2f} s   (runnable at start: {elsewhere})", flush=True)
        elsewhere = runnable_threads()
        busy = busy_quickstart_seconds(env, args.busy)
        print(f"round {round_number}: busy  {busy:6.2f} s   (runnable at start: {elsewhere}, before the spinners)", flush=True)
        ratios.append(busy / quiet)
        print(f"round {round_number}: busy / quiet = {ratios[-1]:.2f}", flush=True)
    ratio = statistics.median(ratios)
    print(f"median busy / quiet over {args.rounds} rounds: {ratio:.2f} (target at most {TARGET_RATIO:.1f})")
    return ratio <= TARGET_RATIO


if __name__ == "__main__":
    sys.exit(main())

"""Time the quick start and every scan on an idle machine and with its cores held busy by other processes.

Run from the source tree after building the core:
    python benchmarks/bench_busy.py [--busy 4] [--rounds 3] [--only quickstart,scans] [--rows 20000]
        [--repeat 2] [--busy-scans N] [--before /path/to/another/source/tree]
    python benchmarks/bench_busy.py --only threads [--threads 1 2 4 8 14] [--busy-threads N] [--rows 20000]
        [--eda-rows 3000] [--eda-min-samples 150] [--rounds 3] [--repeat 2]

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
Hellinger pipeline, bench_eda.py's child: `--eda-rows` rows of the sample, `min_samples`
`--eda-min-samples`) run while twice as many processes as there are usable cores spin (`--busy-threads`
to change it), in children under each VAXO_NUM_THREADS of `--threads` (1 2 4 8 14 by default; no other
thread setting), one after the other in each round, the spinners kept for all of them. Printed: the
best time of each on each count and the worst ratio to one thread. Target: no scan or pipeline more
than 1.2 times slower on any count than on one thread, and the same findings on every count.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICKSTART = os.path.join(ROOT, "examples", "quickstart.py")
TARGET_RATIO = 2.0
SPIN = "while True:\n    pass\n"
SCANS_CHILD = os.path.join(ROOT, "benchmarks", "bench_text_representations.py")
TARGET_BUSY_RATIO = 1.5
TARGET_THREADS_RATIO = 1.2
EDA_CHILD = os.path.join(ROOT, "benchmarks", "bench_eda.py")
HELLINGER = "Hellinger pipeline"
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


def hellinger_run(tree: str, rows: int, min_samples: int, threads: int) -> dict:
    """The time and findings (digest) of bench_eda.py's child: the exploratory bias pipeline."""
    done = subprocess.run([sys.executable, EDA_CHILD, "--child", "--rows", str(rows), "--min-samples", str(min_samples)],
                          env=threads_env(tree, threads), cwd=tree, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def threads_child(args, threads: int) -> dict:
    """Every scan's and the Hellinger pipeline's time and findings under VAXO_NUM_THREADS=threads."""
    done = subprocess.run([sys.executable, SCANS_CHILD, "--child", "scans", "object", str(args.rows), "all",
                           str(args.repeat)], env=threads_env(ROOT, threads), cwd=ROOT, capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-3000:])
    found = {name: {"seconds": scan["seconds"], "digest": scan["digest"]}
             for name, scan in json.loads(done.stdout.strip().splitlines()[-1])["scans"].items()}
    pipeline = min((hellinger_run(ROOT, args.eda_rows, args.eda_min_samples, threads) for _ in range(args.repeat)),
                   key=lambda run: run["seconds"])
    found[HELLINGER] = {"seconds": pipeline["seconds"], "digest": pipeline["digest"]}
    return found


def threads_main(args, usable: int) -> bool:
    busy = 2 * usable if args.busy_threads is None else args.busy_threads
    counts = args.threads
    print(f"\nevery scan ({args.rows:,} rows a side) and the {HELLINGER} ({args.eda_rows:,} rows, min_samples "
          f"{args.eda_min_samples}) with {busy} processes spinning on {usable} usable cores, by VAXO_NUM_THREADS; "
          f"runnable at start: {runnable_threads()}", flush=True)

    def rounds():
        runs = {threads: [] for threads in counts}
        for round_number in range(args.rounds):
            # A round takes the counts in turn, from a different one each round.
            order = counts[round_number % len(counts):] + counts[:round_number % len(counts)]
            for threads in order:
                runs[threads].append(threads_child(args, threads))
                print(f"  round {round_number + 1}, {threads} threads done (runnable now: {runnable_threads()})",
                      flush=True)
        return runs

    runs = while_busy(busy, rounds)
    best = {threads: {name: {"seconds": min(run[name]["seconds"] for run in found), "digest": found[0][name]["digest"]}
                      for name in found[0]}
            for threads, found in runs.items()}
    one = counts[0]
    print(f"\n{'':<22}" + "".join(f"{f'{threads} threads':>14}" for threads in counts) + f"   worst / {one} thread")
    ok, slow, differ = True, [], []
    for name in best[one]:
        seconds = [best[threads][name]["seconds"] for threads in counts]
        worst = max(seconds[1:], default=seconds[0]) / seconds[0]
        met = worst <= TARGET_THREADS_RATIO
        ok &= met
        if not met:
            slow.append(name)
        if len({json.dumps(best[threads][name]["digest"]) for threads in counts}) > 1:
            differ.append(name)
        print(f"{name:<22}" + "".join(f"{s:>12.3f} s" for s in seconds) + f"{worst:>16.2f}x{'' if met else ' !'}",
              flush=True)
    print(f"findings identical on every count: {'yes' if not differ else 'NO: ' + ', '.join(differ)}")
    print(f"target: each within {TARGET_THREADS_RATIO} x of {one} thread on every count; met: "
          f"{'yes' if ok else 'NO: ' + ', '.join(slow)}")
    return ok and not differ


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
    args = parser.parse_args()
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

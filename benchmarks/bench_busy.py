"""Time the quick start on an idle machine and with some of its cores held busy by other processes.

Run from the source tree after building the core:
    python benchmarks/bench_busy.py [--busy 4] [--rounds 3]

Each round runs `examples/quickstart.py` in a child process twice, back to back: once as the machine
is, then with `busy` child processes that spin on a core each, started a second before the run and
stopped after it. The busy run should take at most twice the quiet one. On a machine that other work
shares, "as the machine is" is not idle: each run prints the threads that were runnable elsewhere when
it started (the kernel's count in /proc/loadavg), and the ratio of a round compares two runs a few
seconds apart. Printed: one line per run, then the median of the rounds' ratios.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUICKSTART = os.path.join(ROOT, "examples", "quickstart.py")
TARGET_RATIO = 2.0
SPIN = "while True:\n    pass\n"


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


def busy_quickstart_seconds(env, busy: int) -> float:
    # In a session of their own, as another user's processes are: the scheduler then shares the cores
    # between sessions before it shares them between the processes of one.
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN], start_new_session=True) for _ in range(busy)]
    try:
        time.sleep(1.0)
        return quickstart_seconds(env)
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--busy", type=int, default=4, help="processes that spin during the busy run")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, env.get("PYTHONPATH")]))
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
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
    return 0 if ratio <= TARGET_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())

"""Python code run in a new interpreter that imports the vaxo under test.

The child runs from the folder that holds the imported vaxo, with that folder first on
its path, so `python -c` cannot pick up another copy; it keeps the suite's environment
and uses a private in-memory database unless given another connection string.
"""
import os
import subprocess
import sys
import time
from pathlib import Path

import vaxo


def start_python(code: str, *args: str, dsn: str = "sqlite:///:memory:") -> subprocess.Popen:
    """Start `code` with ``python -c`` and the arguments `args`, its output captured as text."""
    root = Path(vaxo.__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "VAXO_DSN": dsn, "PYTHONPATH": path}
    return subprocess.Popen([sys.executable, "-c", code, *args], env=env, cwd=root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_python(code: str) -> subprocess.CompletedProcess:
    """Run `code` with ``python -c``; fails the check, showing the child's errors, unless it exits 0."""
    child = start_python(code)
    stdout, stderr = child.communicate()
    assert child.returncode == 0, stderr
    return subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)



# Child code that reports itself ready, then waits until the file named by its first argument exists.
WAIT_FOR_START = """
import os as _os, sys as _sys, time as _time
open(_sys.argv[1] + "." + str(_os.getpid()), "w").close()
while not _os.path.exists(_sys.argv[1]):
    _time.sleep(0.001)
"""


def run_together(code: str, count: int, dsn: str, folder: Path) -> list:
    """Run `count` children of `code` at once on the database `dsn`; their outputs, once all exit 0.

    Each child does its setup (imports) first, then runs WAIT_FOR_START: all of them are
    released together once every child is ready.
    """
    flag = folder / "start"
    children = [start_python(code, str(flag), dsn=dsn) for _ in range(count)]
    while len(list(folder.glob("start.*"))) < count and all(child.poll() is None for child in children):
        time.sleep(0.005)
    flag.touch()
    outputs = [child.communicate() for child in children]
    for child, (_, stderr) in zip(children, outputs):
        assert child.returncode == 0, stderr
    return [stdout for stdout, _ in outputs]

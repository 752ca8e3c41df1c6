"""Python code run in a new interpreter that imports the vaxo under test.

The child runs from the folder that holds the imported vaxo, with that folder first on
its path, so `python -c` cannot pick up another copy; it keeps the suite's environment
and uses a private in-memory database unless `env` or `dsn` names other settings.
"""
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, Optional

import vaxo

# Seconds after which a child is taken for hung and the check fails: a guard against a hang, never a
# measure of speed, far above the slowest start of an interpreter that loads vaxo on a busy machine.
HUNG_AFTER = 600



def wait_for(condition, seconds=HUNG_AFTER) -> bool:
    """Whether ``condition()`` holds, looked at until it does or ``seconds`` have passed."""
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def start_python(code: str, *args: str, dsn: str = "sqlite:///:memory:",
                 env: Optional[Dict[str, str]] = None) -> subprocess.Popen:
    """Start `code` with ``python -c`` and the arguments `args`, its output captured as text.

    `env` adds to or replaces variables of the child's environment.
    """
    root = Path(vaxo.__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))
    child_env = {**os.environ, "VAXO_DSN": dsn, "PYTHONPATH": path, **(env or {})}
    return subprocess.Popen([sys.executable, "-c", code, *args], env=child_env, cwd=root,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def with_suite_importable(code: str) -> str:
    """``code`` for a child interpreter, preceded by lines that let it import the suite's modules.

    The child binds the name ``tests`` to the suite as pytest's process does (the checkout's
    ``conftest.py``), without the suite's folder on its path, so an installed vaxo still comes first.
    """
    binding = Path(__file__).resolve().parent.parent / "conftest.py"
    return f"import runpy\nrunpy.run_path({str(binding)!r})\n" + code


def run_python(code: str, env: Optional[Dict[str, str]] = None,
               timeout: Optional[float] = None) -> subprocess.CompletedProcess:
    """Run `code` with ``python -c``; fails the check, showing the child's errors, unless it exits 0.

    A child still running after `timeout` seconds is killed and `subprocess.TimeoutExpired` raised.
    """
    child = start_python(code, env=env)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise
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

"""Python code run in a new interpreter that imports the vaxo under test.

The child runs from the folder that holds the imported vaxo, with that folder first on
its path, so `python -c` cannot pick up another copy; it keeps the suite's environment
and uses a private in-memory database.
"""
import os
import subprocess
import sys
from pathlib import Path

import vaxo


def run_python(code: str) -> subprocess.CompletedProcess:
    """Run `code` with ``python -c``; fails the check, showing the child's errors, unless it exits 0."""
    root = Path(vaxo.__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))
    env = {**os.environ, "VAXO_DSN": "sqlite:///:memory:", "PYTHONPATH": path}
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=root, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done

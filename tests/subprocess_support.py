"""Python code run in a new interpreter that imports the vaxo under test.

The child runs from the folder that holds the imported vaxo, with that folder first on
its path, so `python -c` cannot pick up another copy; it keeps the suite's environment
and uses a private in-memory database unless `env` names other settings.
"""
import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import vaxo


def run_python(code: str, env: Optional[Dict[str, str]] = None,
               timeout: Optional[float] = None) -> subprocess.CompletedProcess:
    """Run `code` with ``python -c``; fails the check, showing the child's errors, unless it exits 0.

    `env` adds to or replaces variables of the child's environment. A child still running after
    `timeout` seconds is killed and `subprocess.TimeoutExpired` raised.
    """
    root = Path(vaxo.__file__).resolve().parent.parent
    path = os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))
    child_env = {**os.environ, "VAXO_DSN": "sqlite:///:memory:", "PYTHONPATH": path, **(env or {})}
    done = subprocess.run([sys.executable, "-c", code], env=child_env, cwd=root, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done

"""Run the demonstration notebooks: check them out with git, pick the testable ones and execute their code.

A notebook is testable when it is written for the current library generation (its code does not
name "vaxo_core") and does not read its data through Spark. While one runs, `vaxo.load_config` and
`vaxo.vaxo_config` read a relative configuration path from the notebook's own folder, and
`vaxo.login` does nothing, so no notebook reaches a dashboard. The clone address is the setting
``VAXO_NOTEBOOK_GIT_URI``; the working copy is the folder ".demo-notebooks" beside this module.

The suite's check never reaches the network: it clones a repository that a fixture makes in a
temporary folder and runs the notebooks in a child interpreter, with a time-out, a private
in-memory database and usage reporting off. Run one notebook of the working copy by hand with
``python -m tests.test_ml_notebooks NAME.ipynb`` from the project's root folder.
"""
import json
import os
import subprocess
import sys
from contextlib import closing
from pathlib import Path
from typing import Iterable, Iterator, List, Optional
from unittest.mock import patch

import pytest

import vaxo
from tests.notebook_support import SCAN_NOTEBOOK_PATH
from tests.notebook_support import demo_notebook_repository  # noqa: F401
from tests.subprocess_support import HUNG_AFTER, run_python, with_suite_importable

NOTEBOOK_GIT_URI = os.environ.get("VAXO_NOTEBOOK_GIT_URI")
NOTEBOOK_PATH = Path(__file__).parent / ".demo-notebooks"

# seconds a child interpreter may take for all the notebooks of a check: a guard against a hang
NOTEBOOK_RUN_TIMEOUT = HUNG_AFTER

# `NoteBook.execute` replaces `vaxo.login` for as long as the process runs notebooks; in the suite
# `_restore_login` puts the package's own function back after each check.
_login_patch = pytest.MonkeyPatch()


def checkout_or_update_notebooks(notebook_path: Path, repo_uri: Optional[str]) -> None:
    """Check out demo notebooks or update them if already checked out

    Arguments:
        notebook_path: Path, folder of the working copy
        repo_uri: str, clone address of the notebook repository

    Raises `subprocess.CalledProcessError` when git fails.
    """
    if os.path.exists(notebook_path):
        print("Updating demo notebooks...")
        subprocess.run(["git", "pull"], cwd=notebook_path, check=True)
        return
    if not repo_uri:
        msg = ("The 'repo_uri' argument must be the clone address of the notebook repository. "
               f"Got {repo_uri!r} instead.")
        raise ValueError(msg)
    print("Checking out demo notebooks...")
    # "--" ends git's options: an address that starts with "-" is still taken as an address
    subprocess.run(["git", "clone", "--", str(repo_uri), str(notebook_path)], check=True)


class NoteBook:
    """Represent an ipynb notebook"""

    def __init__(self, path: Path, no_login: bool = True):
        """Constructor

        Arguments:
            path: Path, the notebook file
            no_login: bool, when true `execute` makes `vaxo.login` do nothing
        """
        self.path = path
        self.no_login = no_login
        with open(path, "r", encoding="utf-8") as fh:
            self.content = json.loads(fh.read())
        self.version = self.guess_version()
        self.is_databricks = self.guess_is_databricks()

    def __iter__(self) -> Iterator[dict]:
        return iter(self.content["cells"])

    def __len__(self) -> int:
        return len(self.content["cells"])

    def iter_source_cells(self) -> Iterator[str]:
        """Iterate and return all source cells"""
        for cell in self:
            if cell["cell_type"] != "code":
                continue
            yield "".join(line for line in cell["source"] if not line.startswith("%"))

    def guess_version(self) -> float:
        """Guess the vaxo version"""
        for source in self.iter_source_cells():
            if "vaxo_core" in source:
                return 1.2
            if "from vaxo import" in source or "import vaxo" in source:
                return 1.3
        return 1.3

    def guess_is_databricks(self) -> bool:
        """Guess whether or not this is a datbricks notebook version"""
        return any("spark.read.load" in source for source in self.iter_source_cells())

    def execute(self) -> None:
        """Execute all the code in the notebook"""
        _globals = {}
        if self.no_login:
            _globals["vaxo"] = vaxo
            vaxo.logout()

            def mock_login(_uri, _token):
                pass

            _login_patch.setattr(vaxo, "login", mock_login)
        for source in self.iter_source_cells():
            if "%pip install" in source:
                # raised, not asserted, so that the refusal holds under `python -O` too
                raise AssertionError(source)
            code = compile(source, str(self.path), "exec")
            exec(code, _globals)


def find_notebooks(notebook_path: Path = NOTEBOOK_PATH) -> Iterable[NoteBook]:
    """Iterate over testable notebooks"""
    _vaxo_load_config = vaxo.load_config
    _vaxo_vaxo_config = vaxo.vaxo_config

    def mock_load_config(root_path):
        def _load_config(config_path):
            return _vaxo_load_config(os.path.join(root_path, config_path))

        return _load_config

    def mock_vaxo_config(root_path):
        def _vaxo_config(config_path):
            return _vaxo_vaxo_config(os.path.join(root_path, config_path))

        return _vaxo_config

    for folder, _, filenames in os.walk(notebook_path):
        if ".ipynb_checkpoints" in folder:
            continue
        root_path = Path(folder)
        for filename in filenames:
            if not filename.lower().endswith(".ipynb"):
                continue
            notebook = NoteBook(root_path / filename)
            if notebook.version < 1.3 or notebook.is_databricks:
                continue
            with patch("vaxo.load_config", mock_load_config(root_path)), \
                    patch("vaxo.vaxo_config", mock_vaxo_config(root_path)):
                yield notebook


def _execute_notebooks(notebook_path: Path, ending: str) -> None:
    """Print "Executing", the path and ``ending`` for each testable notebook, then run it.

    A run that finds no testable notebook fails: a folder that should hold notebooks holds none.
    """
    executed = 0
    # closed on an error too, so the package's own loaders come back at once
    with closing(find_notebooks(notebook_path)) as notebooks:
        for notebook in notebooks:
            print("Executing " + str(notebook.path) + ending)
            notebook.execute()
            executed += 1
    if not executed:
        msg = ("The 'notebook_path' argument must be a folder that holds a testable notebook. "
               f"Got {notebook_path!r} instead.")
        raise ValueError(msg)


def run_notebooks(notebook_path: Path) -> None:
    """Run each of the notebooks we find in our notebook path"""
    _execute_notebooks(notebook_path, "...")


def run_ml_notebooks(checkout_path: Path = NOTEBOOK_PATH, repo_uri: Optional[str] = NOTEBOOK_GIT_URI) -> None:
    """Checkout and run the ML demo notebooks"""
    checkout_or_update_notebooks(checkout_path, repo_uri)
    run_notebooks(checkout_path)


@pytest.fixture
def _teardown_custom_metrics():
    """Clear custom metrics when we've run all tests"""
    yield
    import vaxo.metrics

    vaxo.metrics.reset_metric_lists()


@pytest.fixture(autouse=True)
def _restore_login():
    """Give `vaxo.login` back after a check that executed a notebook."""
    yield
    _login_patch.undo()


@pytest.fixture
def _local_notebook_repository(demo_notebook_repository, tmp_path, monkeypatch):  # noqa: F811
    """Point the clone address at the suite's own repository and the working copy at a temporary folder."""
    monkeypatch.setattr(sys.modules[__name__], "NOTEBOOK_GIT_URI", str(demo_notebook_repository))
    monkeypatch.setattr(sys.modules[__name__], "NOTEBOOK_PATH", tmp_path / ".demo-notebooks")


def _executed_paths(output: str) -> List[str]:
    return [line[len("Executing "):] for line in output.splitlines() if line.startswith("Executing ")]


def _execute_notebooks_in_child(notebook_path: Path) -> List[str]:
    """Run the testable notebooks under ``notebook_path`` in a child interpreter; the paths it executed."""
    code = with_suite_importable(
        "import vaxo\n"
        "from tests.test_ml_notebooks import _execute_notebooks\n"
        "assert not vaxo.is_telemetry_enabled()\n"
        f"_execute_notebooks({str(notebook_path)!r}, '.')\n"
    )
    no_reporting = {"VAXO_TELEMETRY_DEV_SERVER": "", "VAXO_TELEMETRY_SERVER": ""}
    done = run_python(code, env=no_reporting, timeout=NOTEBOOK_RUN_TIMEOUT)
    print(done.stdout, end="")
    return _executed_paths(done.stdout)


@pytest.mark.slow
def test_run_all_notebooks(_teardown_custom_metrics, _local_notebook_repository):
    """Run notebook"""
    checkout_or_update_notebooks(NOTEBOOK_PATH, NOTEBOOK_GIT_URI)
    executed = _execute_notebooks_in_child(NOTEBOOK_PATH)
    assert executed == [str(NOTEBOOK_PATH / SCAN_NOTEBOOK_PATH) + "."]


def _run_named_notebooks(argv: List[str], notebook_path: Path = NOTEBOOK_PATH) -> None:
    """Execute every testable notebook whose file name is the first argument after the program's name."""
    if len(argv) < 2:
        return
    filename = argv[1]
    with closing(find_notebooks(notebook_path)) as notebooks:
        for notebook in notebooks:
            if notebook.path.name == filename:
                print("Execute " + filename)
                notebook.execute()


if __name__ == "__main__":
    _run_named_notebooks(sys.argv)

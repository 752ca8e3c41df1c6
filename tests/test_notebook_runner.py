"""Checks of the notebook runner's parts: the notebook model, the search for testable notebooks,
the configuration paths beside a notebook, git check-out and update, and the script entry.

Notebooks here are small files written into a temporary folder; their cells report to the module
"notebook_probe", a namespace the `probe` fixture puts into `sys.modules` for the check.
"""
import json
import subprocess
import sys
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest

import vaxo
from vaxo import config as vaxo_config_module, saas
from vaxo.config import get_config

from tests.dashboard_support import dashboard  # noqa: F401
from tests.notebook_support import (
    OLD_GENERATION_NOTEBOOK,
    SPARK_NOTEBOOK,
    code_cell,
    commit_files,
    make_repository,
    markdown_cell,
    write_files,
)
from tests.subprocess_support import run_python, with_suite_importable
from tests.test_ml_notebooks import (  # noqa: F401
    NoteBook,
    _execute_notebooks_in_child,
    _login_patch,
    _restore_login,
    _run_named_notebooks,
    checkout_or_update_notebooks,
    find_notebooks,
    run_ml_notebooks,
    run_notebooks,
)

import tests.test_ml_notebooks as runner


@pytest.fixture
def probe(monkeypatch):
    """A namespace that notebook cells import as "notebook_probe" and append to."""
    namespace = SimpleNamespace(seen=[])
    monkeypatch.setitem(sys.modules, "notebook_probe", namespace)
    return namespace


def probe_cell(value: str) -> dict:
    return code_cell(f"import notebook_probe\nnotebook_probe.seen.append({value})\n")


def notebook_file(tmp_path, cells, name="demo.ipynb") -> Path:
    write_files(tmp_path, {name: cells})
    return tmp_path / name


# ---------------------------------------------------------------- the notebook model


@pytest.mark.parametrize("cells, version, is_databricks", [
    ([markdown_cell("# import vaxo_core\nspark.read.load")], 1.3, False),
    ([code_cell("x = 1")], 1.3, False),
    ([code_cell("from vaxo_core.datasets import BiasDataset"), code_cell("import vaxo")], 1.2, False),
    # "import vaxo_core" also holds "import vaxo": the older name is tested first
    ([code_cell("import vaxo_core")], 1.2, False),
    ([code_cell("from vaxo import BiasDatasetBuilder"), code_cell("import vaxo_core")], 1.3, False),
    ([code_cell("%pip install vaxo_core\n"), code_cell("import vaxo")], 1.3, False),
    ([code_cell("%sql spark.read.load('adult')\nx = 1")], 1.3, False),
    ([code_cell("import vaxo"), code_cell("adult = spark.read.load('/data/adult')")], 1.3, True),
])
def test_notebook_guesses_generation_and_databricks(tmp_path, cells, version, is_databricks):
    notebook = NoteBook(notebook_file(tmp_path, cells))
    assert (notebook.version, notebook.is_databricks) == (version, is_databricks)


def test_notebook_cells_and_source_texts(tmp_path):
    cells = [
        markdown_cell("# Title"),
        {"cell_type": "code", "metadata": {}, "outputs": [], "source": ["%%time\n", "a = 1\n", "b = 2"]},
        {"cell_type": "raw", "metadata": {}, "source": ["x = 3\n"]},
        {"cell_type": "code", "metadata": {}, "outputs": [], "source": ["  %ls\n", "print(a)\r\n"]},
    ]
    path = notebook_file(tmp_path, cells)
    notebook = NoteBook(path, no_login=False)
    assert (notebook.path, notebook.no_login) == (path, False)
    assert len(notebook) == 4
    assert list(notebook) == cells
    assert list(notebook.iter_source_cells()) == ["a = 1\nb = 2", "  %ls\nprint(a)\r\n"]


@pytest.mark.parametrize("content, error", [
    (None, FileNotFoundError),
    (b"not a notebook", json.JSONDecodeError),
    (b'\xff{"cells": []}', UnicodeDecodeError),
    (json.dumps({"cells": [{"cell_type": "code"}]}).encode(), KeyError),
    (json.dumps({"cells": [{"source": ["import vaxo\n"]}]}).encode(), KeyError),
])
def test_notebook_refuses_unreadable_files(tmp_path, content, error):
    path = tmp_path / "broken.ipynb"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        NoteBook(path)


def test_execute_shares_names_between_cells_and_starts_afresh(tmp_path, probe):
    notebook = NoteBook(notebook_file(tmp_path, [
        code_cell("import notebook_probe\n\ndef double(x):\n    return 2 * x\n"),
        markdown_cell("Later cells see the function."),
        code_cell("notebook_probe.seen.append(('earlier_run' in globals(), double(21)))\nearlier_run = True"),
    ]))
    notebook.execute()
    notebook.execute()
    assert probe.seen == [(False, 42), (False, 42)]


def test_execute_runs_a_cell_without_its_magic_line(tmp_path, probe):
    cell = {"cell_type": "code", "metadata": {}, "outputs": [],
            "source": ["%%capture\n", "import notebook_probe\n", "notebook_probe.seen.append('ran')"]}
    NoteBook(notebook_file(tmp_path, [cell])).execute()
    assert probe.seen == ["ran"]


def test_execute_with_no_login_logs_out_and_replaces_login(tmp_path, probe, dashboard):  # noqa: F811
    vaxo.login(dashboard.url, dashboard.token)
    assert saas.is_logged_in()
    notebook = NoteBook(notebook_file(tmp_path, [
        probe_cell("vaxo.login('https://dashboard.example.com', 'your-api-token')"),
        code_cell("vaxo.login(uri='https://dashboard.example.com', token='your-api-token')"),
    ]))
    with pytest.raises(TypeError):
        notebook.execute()
    assert probe.seen == [None]
    assert not saas.is_logged_in()
    assert dashboard.requests == [("/api/test-token", {"token": dashboard.token})]
    # the replacement outlives the call; the suite's fixture gives the package's own function back
    assert vaxo.login is not saas.login
    _login_patch.undo()
    assert vaxo.login is saas.login


def test_execute_without_no_login_leaves_the_package_alone(tmp_path, probe):
    NoteBook(notebook_file(tmp_path, [probe_cell("'vaxo' in globals()")]), no_login=False).execute()
    assert probe.seen == [False]
    assert vaxo.login is saas.login


@pytest.mark.parametrize("refused", ["# %pip install vaxo\nx = 1\n", "  %pip install vaxo\n"])
def test_execute_refuses_pip_install(tmp_path, probe, refused):
    notebook = NoteBook(notebook_file(tmp_path, [
        probe_cell("1"),
        {"cell_type": "code", "metadata": {}, "outputs": [], "source": refused.splitlines(keepends=True)},
        probe_cell("3"),
    ]))
    with pytest.raises(AssertionError) as refusal:
        notebook.execute()
    assert str(refusal.value) == refused
    assert probe.seen == [1]


def test_execute_reports_errors_under_the_notebook_path(tmp_path):
    path = notebook_file(tmp_path, [code_cell("x = 1\n1 / 0")])
    with pytest.raises(ZeroDivisionError) as error:
        NoteBook(path).execute()
    assert traceback.extract_tb(error.tb)[-1][:2] == (str(path), 2)
    shell_escape = notebook_file(tmp_path, [code_cell("!ls")], name="shell.ipynb")
    with pytest.raises(SyntaxError) as error:
        NoteBook(shell_escape).execute()
    assert error.value.filename == str(shell_escape)


# ---------------------------------------------------------------- finding the testable notebooks


def test_find_notebooks_walks_every_folder_but_checkpoints(tmp_path):
    write_files(tmp_path, {
        "a.ipynb": [code_cell("import vaxo")],
        "B.IPYNB": [code_cell("x = 1")],
        "notes.txt": "not a notebook",
        "sub/c.ipynb": [markdown_cell("# empty")],
        "sub/old.ipynb": OLD_GENERATION_NOTEBOOK,
        "spark.ipynb": SPARK_NOTEBOOK,
        # never read: a file there that is no JSON would fail the search
        ".ipynb_checkpoints/a-checkpoint.ipynb": "{",
        "sub/.ipynb_checkpoints/deeper/c-checkpoint.ipynb": "{",
    })
    found = sorted(notebook.path.relative_to(tmp_path).as_posix() for notebook in find_notebooks(tmp_path))
    assert found == ["B.IPYNB", "a.ipynb", "sub/c.ipynb"]


def test_find_notebooks_reads_candidates_that_it_would_drop(tmp_path):
    write_files(tmp_path, {"sub/old.ipynb": "{", "a.ipynb": [code_cell("import vaxo")]})
    with pytest.raises(json.JSONDecodeError):
        list(find_notebooks(tmp_path))


def test_configuration_paths_are_read_beside_the_held_notebook(tmp_path):
    other = tmp_path / "elsewhere" / "other-config.json"
    write_files(tmp_path, {
        "top.ipynb": [code_cell("x = 1")],
        "sub/beside.ipynb": [code_cell("x = 1")],
        "sub/notebook-config.json": {"dataset": {"label": "beside"}},
        "elsewhere/other-config.json": {"dataset": {"label": "absolute"}},
    })
    held = []
    for notebook in find_notebooks(tmp_path):
        held.append(notebook.path.name)
        assert vaxo_config_module.load_config is not vaxo.load_config
        if notebook.path.name == "top.ipynb":
            with pytest.raises(FileNotFoundError):
                vaxo.load_config("notebook-config.json")
            continue
        assert vaxo.load_config("notebook-config.json") == {"dataset": {"label": "beside"}}
        with vaxo.vaxo_config("notebook-config.json"):
            assert get_config() == {"dataset": {"label": "beside"}}
        assert vaxo.load_config(str(other)) == {"dataset": {"label": "absolute"}}
        with vaxo.vaxo_config(str(other)):
            assert get_config() == {"dataset": {"label": "absolute"}}
    assert held == ["top.ipynb", "beside.ipynb"]
    assert (vaxo.load_config, vaxo.vaxo_config) == (vaxo_config_module.load_config, vaxo_config_module.vaxo_config)
    with pytest.raises(FileNotFoundError, match="notebook-config.json"):
        vaxo.load_config("notebook-config.json")


def test_closing_the_search_gives_the_loaders_back(tmp_path):
    write_files(tmp_path, {"a.ipynb": [code_cell("x = 1")], "b.ipynb": [code_cell("x = 1")]})
    search = iter(find_notebooks(tmp_path))
    next(search)
    assert vaxo.vaxo_config is not vaxo_config_module.vaxo_config
    search.close()
    assert (vaxo.load_config, vaxo.vaxo_config) == (vaxo_config_module.load_config, vaxo_config_module.vaxo_config)


# ---------------------------------------------------------------- running


def test_run_notebooks_prints_and_executes_each(tmp_path, probe, capsys):
    write_files(tmp_path, {"one.ipynb": [probe_cell("'one'")], "skipped.ipynb": OLD_GENERATION_NOTEBOOK})
    run_notebooks(tmp_path)
    assert capsys.readouterr().out == f"Executing {tmp_path / 'one.ipynb'}...\n"
    assert probe.seen == ["one"]


def test_a_failing_notebook_ends_the_run_and_gives_the_loaders_back(tmp_path, probe):
    write_files(tmp_path, {"a.ipynb": [code_cell("1 / 0")], "sub/b.ipynb": [probe_cell("'b'")]})
    with pytest.raises(ZeroDivisionError) as error:
        run_notebooks(tmp_path)
    # the error's traceback still holds the run's frames, yet the loaders are back
    assert error.traceback
    assert (vaxo.load_config, vaxo.vaxo_config) == (vaxo_config_module.load_config, vaxo_config_module.vaxo_config)
    assert probe.seen == []


@pytest.mark.parametrize("files", [None, {}, {"old.ipynb": OLD_GENERATION_NOTEBOOK, "s.ipynb": SPARK_NOTEBOOK}])
def test_run_notebooks_fails_without_a_testable_notebook(tmp_path, files):
    folder = tmp_path / "notebooks"
    if files is not None:
        folder.mkdir()
        write_files(folder, files)
    with pytest.raises(ValueError, match="must be a folder that holds a testable notebook"):
        run_notebooks(folder)


@pytest.mark.slow
def test_child_run_has_a_private_database_no_reporting_and_a_time_limit(tmp_path, monkeypatch):
    monkeypatch.setenv("VAXO_DSN", "sqlite:///" + str(tmp_path / "user.db"))
    monkeypatch.setenv("VAXO_TELEMETRY_DEV_SERVER", "http://127.0.0.1:9")
    write_files(tmp_path, {"settings.ipynb": [code_cell(
        "import os\n"
        "assert os.environ['VAXO_DSN'] == 'sqlite:///:memory:'\n"
        "assert vaxo.telemetry.SERVER_ENDPOINT is None and not vaxo.is_telemetry_enabled()\n"
    )]})
    assert _execute_notebooks_in_child(tmp_path) == [f"{tmp_path / 'settings.ipynb'}."]
    assert not (tmp_path / "user.db").exists()

    write_files(tmp_path, {"settings.ipynb": [code_cell("import time\ntime.sleep(600)")]})
    monkeypatch.setattr(runner, "NOTEBOOK_RUN_TIMEOUT", 3)
    with pytest.raises(subprocess.TimeoutExpired):
        _execute_notebooks_in_child(tmp_path)


# ---------------------------------------------------------------- check-out and update


def test_checkout_then_update_follow_the_repository(tmp_path, probe, capfd):
    repository = make_repository(tmp_path / "origin", {"first.ipynb": [probe_cell("'first'")]})
    checkout = tmp_path / "checkout"
    run_ml_notebooks(checkout, str(repository))
    assert capfd.readouterr().out.startswith("Checking out demo notebooks...\n")
    assert probe.seen == ["first"]

    commit_files(repository, {"second.ipynb": [code_cell("x = 1")]}, "Second notebook")
    checkout_or_update_notebooks(checkout, str(repository))
    assert capfd.readouterr().out.startswith("Updating demo notebooks...\n")
    assert sorted(path.name for path in checkout.glob("*.ipynb")) == ["first.ipynb", "second.ipynb"]


def test_an_existing_folder_is_updated_and_git_failures_are_raised(tmp_path, capfd):
    (tmp_path / "empty").mkdir()
    with pytest.raises(subprocess.CalledProcessError):
        checkout_or_update_notebooks(tmp_path / "empty", "https://git.example.com/never-cloned.git")
    assert capfd.readouterr().out == "Updating demo notebooks...\n"
    assert list((tmp_path / "empty").iterdir()) == []

    with pytest.raises(subprocess.CalledProcessError):
        checkout_or_update_notebooks(tmp_path / "missing-clone", str(tmp_path / "no-such-repository"))
    assert not (tmp_path / "missing-clone").exists()


def test_an_address_is_never_read_as_a_git_option(tmp_path, capfd):
    marker = tmp_path / "ran"
    address = f"--upload-pack=touch {marker}"
    with pytest.raises(subprocess.CalledProcessError):
        checkout_or_update_notebooks(tmp_path / "checkout", address)
    assert f"repository '{address}' does not exist" in capfd.readouterr().err
    assert not marker.exists()


def test_checkout_needs_a_clone_address(tmp_path):
    with pytest.raises(ValueError, match="'repo_uri' argument must be the clone address"):
        checkout_or_update_notebooks(tmp_path / "checkout", None)


# ---------------------------------------------------------------- the script entry


def test_script_entry_runs_each_testable_notebook_of_that_name(tmp_path, probe, capsys):
    write_files(tmp_path, {
        "demo.ipynb": [probe_cell("'top'")],
        "sub/demo.ipynb": [probe_cell("'sub'")],
        "old.ipynb": OLD_GENERATION_NOTEBOOK,
    })
    for argv in (["runner"], ["runner", "DEMO.ipynb"], ["runner", "old.ipynb"], ["runner", "sub/demo.ipynb"]):
        _run_named_notebooks(argv, tmp_path)
    assert (capsys.readouterr().out, probe.seen) == ("", [])
    _run_named_notebooks(["runner", "demo.ipynb", "ignored"], tmp_path)
    assert capsys.readouterr().out == "Execute demo.ipynb\nExecute demo.ipynb\n"
    assert probe.seen == ["top", "sub"]


def test_module_runs_as_a_script():
    done = run_python(with_suite_importable(
        "import runpy, sys\n"
        "sys.argv = ['test_ml_notebooks', 'absent.ipynb']\n"
        "runpy.run_module('tests.test_ml_notebooks', run_name='__main__')\n"
    ))
    assert done.stdout == ""

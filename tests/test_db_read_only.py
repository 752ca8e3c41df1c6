"""A record store that takes no writes: a SQLite file opened read-only (``mode=ro``, as a URL option or
in a SQLite URI), one on a file system mounted read-only, and a PostgreSQL hot standby. Its records
read back, and each write raises `DatabaseUnavailableError` with advice that fits how it is read-only."""
import contextlib
import os
import shutil
import subprocess
from pathlib import Path
from typing import Iterator

import pytest

import vaxo
from vaxo.db.models import session as library_session

from .db_support import in_a_thread, library_on, standby_pair  # noqa: F401


@contextlib.contextmanager
def _read_only_mount(folder: Path) -> Iterator[Path]:
    """``folder`` as a small file system of its own, mounted read-only once the block's first step (its
    ``yield``'s caller writes into it, then sends) is done."""
    folder.mkdir()
    if shutil.which("mount") is None or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16M", "tmpfs", str(folder)],
                                                        capture_output=True).returncode:
        pytest.skip("a file system of the test's own cannot be mounted here")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], capture_output=True)


def _remount_read_only(folder: Path) -> None:
    subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True, capture_output=True)


# How the store is made read-only -> what the refusal of a write says and advises.
SQLITE_CASES = {
    "mode=ro in the URL": ("VAXO_DSN opens it read-only (mode=ro), so it takes no writes",
                           "remove mode=ro from VAXO_DSN"),
    "a SQLite URI opening it read-only": ("VAXO_DSN opens it read-only (mode=ro), so it takes no writes",
                                          "remove mode=ro from VAXO_DSN"),
    "a file system mounted read-only": ("it lies on a file system mounted read-only",
                                        "copy the file to a writable folder"),
}


def _read_only_url(case: str, path: Path) -> str:
    if case == "mode=ro in the URL":
        return f"sqlite:///{path}?mode=ro"
    if case == "a SQLite URI opening it read-only":
        return f"sqlite:///file:{path}?mode=ro&uri=true"
    return f"sqlite:///{path}"


def _reads_and_refuses_writes(dsn: str, monkeypatch) -> str:
    """Read the store ``dsn`` (which holds the project "kept"), and try to write to it: the refusal's message."""
    with library_on(dsn, monkeypatch):
        assert [project.name for project in vaxo.projects.get_all_projects()] == ["kept"]
        kept = vaxo.projects.open("kept")  # found, not written
        assert kept.snapshots.get_all() == []
        outcome = in_a_thread(lambda: vaxo.projects.open("new"))
        assert isinstance(outcome.get("error"), vaxo.DatabaseUnavailableError), outcome
        assert [project.name for project in vaxo.projects.get_all_projects()] == ["kept"]
    return str(outcome["error"])


@pytest.mark.parametrize("case", list(SQLITE_CASES))
def test_a_read_only_database_file_reads_and_refuses_writes_with_advice_that_fits(tmp_path, monkeypatch, case):
    reason, advice = SQLITE_CASES[case]
    with contextlib.ExitStack() as stack:
        folder = tmp_path
        if case == "a file system mounted read-only":
            folder = stack.enter_context(_read_only_mount(tmp_path / "media"))
        path = folder / "records.db"
        with library_on(f"sqlite:///{path}", monkeypatch):
            vaxo.projects.open("kept")
        if case == "a file system mounted read-only":
            _remount_read_only(folder)
        message = _reads_and_refuses_writes(_read_only_url(case, path), monkeypatch)
    assert message.startswith(f"The local database {path} cannot be used: {reason}")
    assert f"Its records can be read; to store new ones, {advice}" in message
    if case != "a file system mounted read-only":
        assert "make it writable" not in message
    assert os.path.exists(path) or case == "a file system mounted read-only"


def test_a_hot_standby_reads_and_refuses_writes_naming_the_primary(standby_pair, monkeypatch):
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    with library_on(standby_pair.primary.dsn(), monkeypatch):
        vaxo.projects.open("kept")
    standby_pair.caught_up()
    # (A write waits for the standby to take writes, as through a failover: briefly here.)
    message = _reads_and_refuses_writes(standby_pair.standby.dsn() + "?timeout=5", monkeypatch)
    assert message.startswith("The database server of ") and "cannot execute INSERT in a read-only transaction" in message
    assert "point VAXO_DSN at the primary" in message

"""A PostgreSQL server as teams configure it, on a server of the module's own: short idle timeouts of
the server's sessions, search paths, database encodings, roles granted less than the store needs, and
limits of connections. The store works where it can and otherwise names what stands in its way at first
use, with the fix."""
import contextlib
import threading
import uuid
from typing import Iterator

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import Config

from .db_support import (  # noqa: F401
    admin, in_a_thread, library_on, opened_together, private_server, session_module_loader,
)
from .subprocess_support import HUNG_AFTER

pytest.importorskip("psycopg")

from vaxo.db.stores import postgresql as server_store  # noqa: E402  (it needs psycopg)


@contextlib.contextmanager
def _database(private_server, admin, *settings: str) -> Iterator[str]:
    """A new database of the server, whose sessions take ``settings`` ("name = value"); its URL."""
    with private_server.new_database() as dsn:
        name = dsn.rsplit("/", 1)[1]
        with admin.connect() as connection:
            for setting in settings:
                connection.execute(text(f'ALTER DATABASE "{name}" SET {setting}'))
        yield dsn


# ------------------------------------------------------------------ idle timeouts

def test_processes_opening_a_new_database_together_under_short_idle_timeouts_all_migrate_it(
        private_server, admin, session_module_loader):
    settings = ("idle_session_timeout = 100", "idle_in_transaction_session_timeout = 100")
    with _database(private_server, admin, *settings) as dsn:
        results = opened_together(session_module_loader, dsn, 8)
        assert len(results) == 8 and len(set(results)) == 1 and isinstance(results[0], str), results


# ------------------------------------------------------------------ limits of connections


@contextlib.contextmanager
def _limited(private_server, admin, limit_of: str, connections: int) -> Iterator[str]:
    """The URL of a new database owned by a role of its own (password "its-secret"), whose connections
    are limited to ``connections`` for the role (``limit_of`` "user") or for the database ("database")."""
    role = f"limited_{uuid.uuid4().hex[:8]}"
    database = f"records_of_{role[::-1]}"
    role_limit = f" CONNECTION LIMIT {connections}" if limit_of == "user" else ""
    database_limit = f" CONNECTION LIMIT {connections}" if limit_of == "database" else ""
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {role} LOGIN PASSWORD 'its-secret'{role_limit}"))
        connection.execute(text(f"CREATE DATABASE {database} OWNER {role}{database_limit}"))
    try:
        yield private_server.dsn(database).replace(f"vaxo:{private_server.password}@", f"{role}:its-secret@")
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
            connection.execute(text(f"DROP ROLE IF EXISTS {role}"))


def test_a_role_of_one_connection_opens_a_new_database_and_scans(private_server, admin, monkeypatch):
    with _limited(private_server, admin, "user", 1) as dsn, library_on(dsn + "?timeout=10", monkeypatch):
        frame = pd.DataFrame({"a": np.arange(40) % 5, "b": (np.arange(40) // 3) % 2})
        dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
        snapshot = vaxo.projects.open("one connection").snapshots.create(name="s", dataset=dataset, model=None)
        snapshot.scan_data_issues()
        assert [scan.status.value for scan in snapshot.get_all_scans()] == ["completed"]


# The server's refusal -> what the message names of the limit, and what raises it.
LIMITS = {
    "user": ('too many connections for role "***"', "the connection limit of the user", "ALTER ROLE"),
    "database": ("too many connections for database", "the connection limit of the database", "ALTER DATABASE"),
}


@pytest.mark.parametrize("limit_of", list(LIMITS))
def test_a_limit_of_connections_met_through_the_wait_is_named_with_its_fix(
        private_server, admin, monkeypatch, limit_of):
    refusal, limit, fix = LIMITS[limit_of]
    with _limited(private_server, admin, limit_of, 2) as dsn:
        with library_on(dsn, monkeypatch):
            vaxo.projects.open("first")  # the tables
        engines = [create_engine(dsn, poolclass=NullPool) for _ in range(2)]
        taken = [engine.connect() for engine in engines]
        try:
            with library_on(dsn + "?timeout=0.3", monkeypatch):
                outcome = in_a_thread(lambda: vaxo.projects.open("while full"))
        finally:
            for connection, engine in zip(taken, engines):
                connection.close()
                engine.dispose()
    message = str(outcome.get("error"))
    assert isinstance(outcome.get("error"), vaxo.DatabaseUnavailableError), outcome
    assert refusal in message and f"{limit}, each process of vaxo opens up to {server_store.POOL_MAX}" in message
    assert "through a wait of 0.3 seconds" in message and fix in message and "max_connections" not in message
    assert "limited_" not in message and "its-secret" not in message


def _writer(module, name: str):
    """A write of the configuration key ``name`` through the session module ``module``."""
    @module.in_write_transaction
    def write():
        module.get_session().add(Config(key=name, value=1))

    return write


def test_processes_at_a_limit_take_turns_with_the_connections_others_left_idle(
        private_server, admin, session_module_loader):
    slots, processes, threads = 3, 4, 2
    with _limited(private_server, admin, "database", slots) as dsn:
        dsn += "?timeout=10"
        # As many processes as the limit allows wrote once, and keep their connection idle.
        for number in range(slots):
            _writer(session_module_loader(dsn), f"idle {number}")()
        modules = [session_module_loader(dsn) for _ in range(processes)]
        start = threading.Barrier(processes * threads)
        failures = []

        def work(module, number):
            start.wait(timeout=HUNG_AFTER)
            for write in range(2):
                try:
                    _writer(module, f"busy {number} {write}")()
                except Exception as error:  # reported by the assertion below
                    failures.append(error)

        workers = [threading.Thread(target=work, args=(module, f"{index}.{thread}"))
                   for index, module in enumerate(modules) for thread in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(timeout=HUNG_AFTER)
        assert failures == []
        session = modules[0].get_session()  # (through a process of the test: the others' idle ones hold the rest)
        assert session.query(Config).filter(Config.key.like("busy %")).count() == processes * threads * 2
        session.remove()

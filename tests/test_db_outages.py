"""A server away for a while, on servers of the test's own: restarted, or failed over to its standby (a
primary and its standby made with pg_basebackup -R, the library reaching them through a relay the test
leads from one to the other). Threads whose operations run into the gap (connections refused, then a
standby that takes no writes until it is promoted, or a server still starting) ride it out: every
operation succeeds, and each stored its records once.

The gap begins while every thread waits between two operations, so that no COMMIT is on its way: a
COMMIT whose answer a failover loses has a fate that the promoted standby cannot tell (see
test_db_failover.py)."""
import threading
import time
import uuid

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder

from .db_support import library_on, private_server, standby_pair  # noqa: F401
from .relay_support import Relay
from .subprocess_support import HUNG_AFTER

pytest.importorskip("psycopg")

# Threads at once, and the operations of each before the gap and into it.
THREADS = 4
BEFORE, INTO = 2, 4
# Seconds the server refuses connections: longer than a write's five runs used to last (about 4 s).
REFUSED = 5.0
# The wait for a server that cannot be used, far longer than the gap on a busy machine.
TIMEOUT = 120


def _dataset():
    frame = pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})
    return SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)


def _operate(name: str, dataset) -> None:
    """One operation of a thread: a project opened, a snapshot made in it, and both read back."""
    project = vaxo.projects.open(name)
    project.snapshots.create(name=name, dataset=dataset, model=None)
    assert [snapshot.name for snapshot in project.snapshots.get_all()] == [name]
    assert name in [found.name for found in vaxo.projects.get_all_projects()]


def _operations_across(gap) -> tuple:
    """The names every thread's operations stored, and the errors they met, the threads running into
    ``gap`` (called once all of them have made their first operations and wait)."""
    dataset = _dataset()
    prefix = uuid.uuid4().hex[:8]
    names, errors = [], []
    held, released = threading.Barrier(THREADS + 1), threading.Event()

    def work(thread: int) -> None:
        try:
            for number in range(BEFORE + INTO):
                if number == BEFORE:
                    held.wait(timeout=HUNG_AFTER)
                    released.wait(timeout=HUNG_AFTER)
                name = f"{prefix} {thread} {number}"
                _operate(name, dataset)
                names.append(name)
        except BaseException as error:  # noqa: BLE001 (reported by the caller)
            errors.append(error)
            held.abort()

    threads = [threading.Thread(target=work, args=(thread,), daemon=True) for thread in range(THREADS)]
    for thread in threads:
        thread.start()
    held.wait(timeout=HUNG_AFTER)
    gap(released)
    for thread in threads:
        thread.join(timeout=HUNG_AFTER)
    assert not any(thread.is_alive() for thread in threads), "a hang"
    return names, errors


def _stored_names(url) -> list:
    engine = create_engine(url, poolclass=NullPool)
    try:
        with engine.connect() as connection:
            return [tuple(row) for row in connection.execute(text(
                "SELECT project.name, count(DISTINCT project.id), count(snapshot.id) FROM project "
                "LEFT JOIN snapshot ON snapshot.project_id = project.id GROUP BY project.name ORDER BY project.name"))]
    finally:
        engine.dispose()


def _assert_stored_once(names, errors, url) -> None:
    assert errors == []
    assert len(names) == THREADS * (BEFORE + INTO)
    # The user's projects, each with its one snapshot: none made twice by an operation that ran again.
    assert [row for row in _stored_names(url) if row[0] in names] == [(name, 1, 1) for name in sorted(names)]


def test_operations_ride_out_a_server_restart(private_server, monkeypatch):
    server = private_server

    def restart(released: threading.Event) -> None:
        server.stop()
        released.set()
        time.sleep(REFUSED)
        server.start()

    with server.new_database() as dsn, library_on(f"{dsn}?timeout={TIMEOUT}", monkeypatch):
        names, errors = _operations_across(restart)
        _assert_stored_once(names, errors, dsn)


def test_operations_ride_out_a_failover_to_the_standby(standby_pair, monkeypatch):
    pair = standby_pair
    client = Relay(pair.primary.port)
    database = f"outage_{uuid.uuid4().hex[:8]}"
    admin = create_engine(pair.primary.url(), poolclass=NullPool, isolation_level="AUTOCOMMIT")
    with admin.connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{database}"'))
    admin.dispose()

    def fail_over(released: threading.Event) -> None:
        client.down()  # every connection cut, none taken: no primary
        released.set()
        pair.caught_up()
        pair.primary.stop()
        time.sleep(REFUSED)
        client.redirect(pair.standby.port)
        client.up()  # the standby answers reads, and takes no writes
        time.sleep(1.0)
        pair.standby.promote()

    try:
        with library_on(client.url_of(pair.primary.dsn(database)) + f"?timeout={TIMEOUT}", monkeypatch):
            names, errors = _operations_across(fail_over)
            _assert_stored_once(names, errors, pair.standby.url(database))
    finally:
        client.close()

"""A failover on servers of the test's own: a primary and its standby (made with pg_basebackup -R), the
library reaching them through a relay the test leads from one to the other. A write whose COMMIT's answer
was lost is judged only by the server that ran it: the promoted standby, which never received that
transaction and gave its id to one of its own, cannot tell, and the call says that what became of the
write could not be learned. A scan whose start the failover lost (on each store, its record removed as a
failover removes it) ends with the store's error, storing nothing."""
import contextlib
import threading
import uuid
from typing import Iterator, Tuple

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import session as library_session

from .db_support import library_on, library_store, standby_pair, store  # noqa: F401
from .relay_support import ANSWER_LOST, Relay

# Transactions the promoted standby may commit to reach the id of the lost one: far more than the
# few that a test's writes take.
_MOST_TRANSACTIONS = 100_000


def _dataset():
    frame = pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})
    return SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)


def _autocommit(server, database: str):
    return create_engine(server.url(database), poolclass=NullPool, isolation_level="AUTOCOMMIT")


def _take_the_same_id(standby, database: str, transaction_id: int) -> None:
    """Commit transactions on the promoted standby until one of them has ``transaction_id`` (as the
    server's 32-bit id)."""
    engine = _autocommit(standby, database)
    try:
        with engine.connect() as connection:
            for _ in range(_MOST_TRANSACTIONS):
                taken = connection.execute(text("SELECT CAST(pg_current_xact_id() AS text)")).scalar()
                if int(taken) % 2**32 >= transaction_id:
                    break
            assert int(taken) % 2**32 == transaction_id
            assert connection.execute(text("SELECT pg_xact_status(CAST(:xid AS xid8))"),
                                      {"xid": taken}).scalar() == "committed"
    finally:
        engine.dispose()


@contextlib.contextmanager
def _library_on_the_primary(pair, monkeypatch, timeout: int = 300) -> Iterator[Tuple[Relay, str]]:
    """The library on a new database of the pair's primary, through a relay the test may lead to the standby
    (given), waiting ``timeout`` seconds for answers; the relay and the database's name."""
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    client = Relay(pair.primary.port)
    database = f"failover_{uuid.uuid4().hex[:8]}"
    with _autocommit(pair.primary, "postgres").connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{database}"'))
    dsn = client.url_of(pair.primary.dsn(database)) + f"?timeout={timeout}&connect_timeout=30"
    try:
        with library_on(dsn, monkeypatch):
            yield client, database
    finally:
        client.close()


def test_a_write_whose_answer_was_lost_is_not_judged_kept_by_the_promoted_standby(standby_pair, monkeypatch):
    pair = standby_pair
    # A long wait for answers: the library waits for the COMMIT's answer while the test fails over.
    with _library_on_the_primary(pair, monkeypatch) as (client, database):
        project = vaxo.projects.open("failover")
        dataset = _dataset()
        pair.caught_up()
        pair.replication.down()  # the standby receives nothing more
        name = f"lost {uuid.uuid4()}"
        faults = []

        def fail_over():
            try:
                primary = _autocommit(pair.primary, database)
                with primary.connect() as connection:
                    lost_id = connection.execute(text("SELECT CAST(CAST(xmin AS text) AS bigint) FROM snapshot "
                                                      "WHERE name = :name"), {"name": name}).scalar()
                primary.dispose()
                assert lost_id is not None, "the primary did not commit the snapshot"
                pair.primary.kill()
                pair.standby.promote()
                _take_the_same_id(pair.standby, database, lost_id)
                client.redirect(pair.standby.port)
            except BaseException as error:  # noqa: BLE001 (handed to the test)
                faults.append(error)

        met = client.at("COMMIT", ANSWER_LOST, after="INSERT INTO snapshot", then=fail_over)
        with pytest.raises(vaxo.DatabaseUnavailableError) as raised:
            project.snapshots.create(name=name, dataset=dataset, model=None)
        assert met.is_set() and faults == []
        assert "another server answered than the one that ran the write" in str(raised.value)
        assert "whether the write was stored could not be learned" in str(raised.value)
        promoted = _autocommit(pair.standby, database)
        with promoted.connect() as connection:
            assert connection.execute(text("SELECT count(*) FROM snapshot WHERE name = :name"),
                                      {"name": name}).scalar() == 0
        promoted.dispose()
        # The promoted standby takes the library's writes from now on.
        assert project.snapshots.create(name="after", dataset=dataset, model=None).id
        assert [snapshot.name for snapshot in project.snapshots.get_all()] == ["after"]


def _after_each_scan_start(action) -> None:
    """Run ``action`` once each scan's start is stored (global handlers run after the record keeping's)."""
    add_global_handler(lambda event, *_: action() if event is Events.SCAN_STARTED else None)


def _scan_rows(engine) -> tuple:
    with engine.connect() as connection:
        return tuple(connection.execute(text(f"SELECT count(*) FROM {table}")).scalar()
                     for table in ("scan", "segment", "issue", "scanconfig"))


def test_a_scan_whose_started_record_is_gone_ends_with_the_stores_error_storing_nothing(library_store):
    snapshot = vaxo.projects.open("lost start").snapshots.create(name="lost", dataset=_dataset(), model=None)
    lose = [True]

    def remove_the_start():  # as a failover to a standby that had not received the start removes it
        if lose.pop():
            with library_store.engine.begin() as connection:
                connection.execute(text("DELETE FROM scan"))

    _after_each_scan_start(remove_the_start)
    with pytest.raises(vaxo.DatabaseUnavailableError, match="stored as the scan started, is no longer in the "
                                                            "database") as raised:
        snapshot.scan_data_issues()
    assert "nothing it found is stored" in str(raised.value) and "Run the scan again" in str(raised.value)
    assert _scan_rows(library_store.engine) == (0, 0, 0, 0)
    lose.append(False)
    snapshot.scan_data_issues()  # the next scan is stored whole
    assert library_store.rows("SELECT name, status FROM scan") == [("Scan 1", "COMPLETED")]


def test_a_scan_whose_start_a_failover_lost_ends_with_the_stores_error(standby_pair, monkeypatch):
    pair = standby_pair
    with _library_on_the_primary(pair, monkeypatch) as (client, database):
        snapshot = vaxo.projects.open("failover").snapshots.create(name="lost", dataset=_dataset(), model=None)
        pair.caught_up()
        pair.replication.down()  # the scan's start reaches the primary alone

        def fail_over():
            pair.primary.kill()
            pair.standby.promote()
            client.redirect(pair.standby.port)

        _after_each_scan_start(fail_over)
        with pytest.raises(vaxo.DatabaseUnavailableError, match="is no longer in the database"):
            snapshot.scan_data_issues()
        promoted = _autocommit(pair.standby, database)
        assert _scan_rows(promoted) == (0, 0, 0, 0)
        promoted.dispose()

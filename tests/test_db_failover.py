"""A failover on servers of the test's own: a primary and its standby (made with pg_basebackup -R), the
library reaching them through a relay the test leads from one to the other. A write whose COMMIT's answer
was lost is judged only by the server that ran it: the promoted standby, which never received that
transaction and gave its id to one of its own, cannot tell, and the call says that what became of the
write could not be learned. A scan whose start the failover lost (on each store, its record removed as a
failover removes it) ends with the store's error, storing nothing."""
import contextlib
import threading
import time
import uuid
from typing import Iterator, Tuple

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import session as library_session

from .db_support import library_on, library_store, standby_pair, store, take_the_same_id  # noqa: F401
from .relay_support import ANSWER_LOST, Relay
from .subprocess_support import HUNG_AFTER, wait_for


def _dataset():
    frame = pd.DataFrame({"a": np.arange(40) % 5, "c": np.arange(40) % 7, "b": (np.arange(40) // 3) % 2})
    return SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)


def _autocommit(server, database: str):
    return create_engine(server.url(database), poolclass=NullPool, isolation_level="AUTOCOMMIT")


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
                take_the_same_id(pair.standby.url(database), lost_id)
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


def test_a_write_begun_on_a_standby_promoted_before_its_insert_runs_again_on_the_primary_it_became(
        standby_pair, monkeypatch, caplog):
    # The server refuses the INSERT of a transaction begun in recovery as a read-only transaction's, and
    # reports along with that refusal that it is out of hot standby: the refusal is the standby's.
    pair = standby_pair
    with _library_on_the_primary(pair, monkeypatch) as (client, database):
        vaxo.projects.open("stored before")  # the tables, made on the primary
        pair.caught_up()
        client.down()  # the pooled connections cut: the next are the standby's
        client.redirect(pair.standby.port)
        client.up()
        promoted = []

        def promote_before_the_first_insert(_connection, _cursor, statement, *_):
            if not promoted and statement.lstrip().upper().startswith("INSERT"):
                promoted.append(True)
                pair.standby.promote()

        sqlalchemy.event.listen(library_session.get_engine(), "before_cursor_execute",
                                promote_before_the_first_insert)
        with caplog.at_level("INFO"):
            vaxo.projects.open("stored after")
        assert promoted
        assert any("takes no writes yet: writing again" in record.getMessage() for record in caplog.records)
        standby = _autocommit(pair.standby, database)
        with standby.connect() as connection:
            names = connection.execute(text("SELECT name FROM project ORDER BY name")).scalars().all()
        standby.dispose()
        assert names == ["stored after", "stored before"]


def _commits_wait_for_a_standby(server) -> None:
    """Name any standby synchronous on ``server`` (whose standby receives nothing), and wait until a COMMIT
    there waits for it: the probe's, which is then cancelled (it stays committed on ``server`` alone)."""
    admin = _autocommit(server, "postgres")
    try:
        with admin.connect() as connection:
            connection.execute(text("ALTER SYSTEM SET synchronous_standby_names = '*'"))
            connection.execute(text("SELECT pg_reload_conf()"))
            probe = threading.Thread(target=lambda: _run(admin, "CREATE TABLE synchronous_probe ()"), daemon=True)
            probe.start()
            for _ in range(60000):
                waiting = connection.execute(text("SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"))
                pid = waiting.scalar()
                if pid is not None:
                    break
                time.sleep(0.01)
            assert pid is not None, "no COMMIT waited for the standby"
            connection.execute(text("SELECT pg_cancel_backend(:pid)"), {"pid": pid})
            probe.join()
    finally:
        admin.dispose()


def _run(engine, statement: str) -> None:
    with engine.connect() as connection:
        connection.execute(text(statement))


def test_a_write_that_its_synchronous_standby_has_not_confirmed_is_not_reported_stored(standby_pair, monkeypatch):
    pair = standby_pair
    with _library_on_the_primary(pair, monkeypatch) as (client, database):
        vaxo.projects.open("before")
        pair.caught_up()
        pair.replication.down()  # the standby is away, and confirms nothing
        _commits_wait_for_a_standby(pair.primary)
        name = f"unconfirmed {uuid.uuid4()}"
        # A short wait for answers: the COMMIT waits for the standby that long.
        with library_on(client.url_of(pair.primary.dsn(database)) + "?timeout=1&connect_timeout=30", monkeypatch):
            with pytest.raises(vaxo.DatabaseUnavailableError, match="committed on the server, but not yet on its "
                                                                    "synchronous standby") as raised:
                vaxo.projects.open(name)
    assert "synchronous_standby_names" in str(raised.value)
    stored = "SELECT count(*) FROM project WHERE name = :name"
    with _autocommit(pair.primary, database).connect() as connection:
        assert connection.execute(text(stored), {"name": name}).scalar() == 1  # on the primary alone
        # The server process that waited for the standby was ended.
        assert connection.execute(text("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")
                                  ).scalar() == 0
    pair.primary.kill()
    pair.standby.promote()
    with _autocommit(pair.standby, database).connect() as connection:
        assert connection.execute(text(stored), {"name": name}).scalar() == 0


@pytest.mark.parametrize("ending", ["pg_cancel_backend", "pg_terminate_backend"])
def test_a_write_whose_wait_for_its_synchronous_standby_an_administrator_ended_is_not_reported_stored(
        standby_pair, monkeypatch, ending):
    # The server answers a cancel with a warning and the COMMIT's success, an end of the process with a
    # warning and a closed connection: either way the write is committed on the primary alone.
    pair = standby_pair
    with _library_on_the_primary(pair, monkeypatch) as (client, database):
        vaxo.projects.open("before")
        pair.caught_up()
        pair.replication.down()
        _commits_wait_for_a_standby(pair.primary)
        name = f"unconfirmed {uuid.uuid4()}"
        outcome = {}

        def write():
            try:
                outcome["result"] = vaxo.projects.open(name)
            except BaseException as error:  # noqa: BLE001 (handed to the test)
                outcome["error"] = error

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        with _autocommit(pair.primary, database).connect() as admin:
            waiting = "SELECT pid FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
            assert wait_for(lambda: admin.execute(text(waiting)).scalar() is not None)
            admin.execute(text(f"SELECT {ending}(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'"))
            writer.join(HUNG_AFTER)
            assert admin.execute(text("SELECT count(*) FROM project WHERE name = :name"), {"name": name}).scalar() == 1
    error = outcome.get("error")
    assert isinstance(error, vaxo.DatabaseUnavailableError), outcome
    assert "committed on the server, but not yet on its synchronous standby" in str(error)

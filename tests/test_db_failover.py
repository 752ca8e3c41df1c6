"""A failover on servers of the test's own: a primary and its standby (made with pg_basebackup -R), the
library reaching them through a relay the test leads from one to the other. A write whose COMMIT's answer
was lost is judged only by the server that ran it: the promoted standby, which never received that
transaction and gave its id to one of its own, cannot tell, and the call says that what became of the
write could not be learned."""
import threading
import uuid

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.models import session as library_session

from .db_support import library_on, standby_pair  # noqa: F401
from .relay_support import ANSWER_LOST, Relay

pytest.importorskip("psycopg")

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


def test_a_write_whose_answer_was_lost_is_not_judged_kept_by_the_promoted_standby(standby_pair, monkeypatch):
    pair = standby_pair
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    client = Relay(pair.primary.port)
    database = f"failover_{uuid.uuid4().hex[:8]}"
    with _autocommit(pair.primary, "postgres").connect() as connection:
        connection.execute(text(f'CREATE DATABASE "{database}"'))
    # A long wait for answers: the library waits for the COMMIT's answer while the test fails over.
    dsn = client.url_of(pair.primary.dsn(database)) + "?timeout=300&connect_timeout=30"
    try:
        with library_on(dsn, monkeypatch):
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
    finally:
        client.close()

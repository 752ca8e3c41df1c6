"""No part of the user information of a server's URL (its user name and password, given in the URL's user
information or as query options, or a password's tail that a parser took for the host) shows anywhere a
store error or the store offers it: in the ``str`` and ``repr`` of every error of a store error's chain
(its causes and contexts), a traceback printed for it, the process's logs at every level, and the engine
and its URL."""
import contextlib
import logging
import traceback
import uuid
from typing import Iterator, List

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool

import vaxo
from vaxo.datasets import SimpleDatasetBuilder
from vaxo.db.events import Events, add_global_handler
from vaxo.db.models import Config, session as library_session

from .db_support import (  # noqa: F401
    admin, free_port, in_a_thread, library_on, private_server, session_module_loader,
)
from .subprocess_support import HUNG_AFTER, start_python

pytest.importorskip("psycopg")

from vaxo.db.stores import postgresql as server_store  # noqa: E402  (it needs psycopg)

USER, PASSWORD = "analyst7", "Tiger9Q-Lily"


def _chain(error: BaseException) -> List[BaseException]:
    """``error`` and every error of its chain, each once."""
    found, pending = [], [error]
    while pending:
        current = pending.pop()
        if current is None or any(current is seen for seen in found):
            continue
        found.append(current)
        pending += [current.__cause__, current.__context__]
    return found


def _texts_of(error: BaseException) -> str:
    """Every text that the error offers: its chain's texts, and its traceback as Python prints it."""
    texts = [f"{type(each).__name__}: {each!s} {each!r}" for each in _chain(error)]
    return "\n".join(texts + traceback.format_exception(error))


@contextlib.contextmanager
def _limited_role(private_server, admin) -> Iterator[str]:
    """The URL of a database of the role USER, whose one connection another client holds."""
    database = f"secrets_{uuid.uuid4().hex[:8]}"
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {USER} LOGIN PASSWORD '{PASSWORD}' CONNECTION LIMIT 1"))
        connection.execute(text(f"CREATE DATABASE {database} OWNER {USER}"))
    dsn = f"postgresql+psycopg://{USER}:{PASSWORD}@127.0.0.1:{private_server.port}/{database}"
    holder = create_engine(dsn, poolclass=NullPool)
    try:
        with holder.connect():
            yield dsn + "?timeout=0.5"
    finally:
        holder.dispose()
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
            connection.execute(text(f"DROP ROLE IF EXISTS {USER}"))


# The situations of a store error whose driver's text repeats the user information -> its URL.
SITUATIONS = {
    "a wrong password": lambda server, _: f"postgresql+psycopg://{USER}:{PASSWORD}@127.0.0.1:{server.port}/postgres",
    "user and password as query options":
        lambda server, _: f"postgresql+psycopg://127.0.0.1:{server.port}/postgres?user={USER}&password={PASSWORD}",
    "a password's tail taken for a host": lambda server, _: f"postgresql+psycopg://{USER}:x@{PASSWORD}@127.0.0.1:"
                                                            f"{server.port}/postgres?connect_timeout=2",
    "no server listening": lambda *_: f"postgresql+psycopg://{USER}:{PASSWORD}@127.0.0.1:{free_port()}/db",
    # An unescaped "&" in a password given as an option: its tail is a part without "=", or an option's name.
    "an unescaped '&' in the password option": lambda server, _: f"postgresql+psycopg://127.0.0.1:{server.port}/postgres"
                                                                 f"?user={USER}&password={PASSWORD.replace('-', '&')}",
    "an unescaped '&' in the password option, its tail an option":
        lambda server, _: f"postgresql+psycopg://127.0.0.1:{server.port}/postgres?user={USER}"
                          f"&password={PASSWORD.replace('-', '&')}=9",
    "the user's connection limit": None,  # see `_limited_role`
}


@pytest.mark.parametrize("situation", list(SITUATIONS))
def test_no_part_of_the_user_information_shows_in_a_store_error_its_chain_or_the_logs(
        private_server, admin, session_module_loader, caplog, situation):
    with contextlib.ExitStack() as stack:
        if SITUATIONS[situation] is None:
            dsn = stack.enter_context(_limited_role(private_server, admin))
        else:
            dsn = SITUATIONS[situation](private_server, admin)
        module = session_module_loader(dsn)
        with _every_log_at_debug(caplog):
            outcome = in_a_thread(module.get_session)
    error = outcome.get("error")
    assert type(error).__name__ == "DatabaseUnavailableError", outcome
    shown = "\n".join([_texts_of(error), caplog.text, *_engine_texts(module)])
    assert [part for part in (USER, *PASSWORD.split("-")) if part in shown] == []
    assert "***" in str(error)


def _engine_texts(module) -> List[str]:
    """What the engine of a session module offers: its text and its URL's, or the error of getting it."""
    try:
        engine = module.get_engine()
    except Exception as error:  # noqa: BLE001 (an engine refused as it is made shows its error)
        return [_texts_of(error)]
    return [repr(engine), str(engine.url), repr(engine.url)]


@contextlib.contextmanager
def _every_log_at_debug(caplog) -> Iterator[None]:
    """The logs of the library, its driver and its SQL toolkit's pool captured at every level."""
    with caplog.at_level(logging.DEBUG), caplog.at_level(logging.DEBUG, logger="sqlalchemy.pool"):
        logging.getLogger("psycopg").setLevel(logging.DEBUG)
        try:
            yield
        finally:
            logging.getLogger("psycopg").setLevel(logging.WARNING)


def test_no_log_of_a_store_in_use_shows_the_user_name(private_server, admin, session_module_loader, caplog):
    database = f"secrets_{uuid.uuid4().hex[:8]}"
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {USER} LOGIN PASSWORD '{PASSWORD}'"))
        connection.execute(text(f"CREATE DATABASE {database} OWNER {USER}"))
    try:
        module = session_module_loader(f"postgresql+psycopg://{USER}:{PASSWORD}@127.0.0.1:{private_server.port}/"
                                       f"{database}")
        def read_and_let_go():
            session = module.get_session()
            try:
                return Config.get(session, Config.UUID)
            finally:
                session.remove()

        with _every_log_at_debug(caplog):
            outcome = in_a_thread(read_and_let_go)
            module.get_engine().dispose()
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
            connection.execute(text(f"DROP ROLE IF EXISTS {USER}"))
    assert "result" in outcome, outcome
    assert "checked out from pool" in caplog.text and "ServerConnection" in caplog.text
    assert [part for part in (USER, *PASSWORD.split("-")) if part in caplog.text] == []


# A process whose first write meets the server that refuses its password, and does not catch the error.
UNCAUGHT_CHILD = """
import logging
logging.basicConfig(level=logging.DEBUG)
import vaxo
vaxo.projects.open("never stored")
"""


def test_an_uncaught_store_error_prints_no_part_of_the_user_information(private_server):
    child = start_python(UNCAUGHT_CHILD, dsn=f"postgresql+psycopg://127.0.0.1:{private_server.port}/postgres"
                                              f"?user={USER}&password={PASSWORD}&timeout=5")
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 1 and "DatabaseUnavailableError" in stderr, stderr
    assert [part for part in (USER, *PASSWORD.split("-")) if part in stdout + stderr] == []


def test_the_engine_and_its_url_show_no_part_of_the_user_information(session_module_loader):
    for dsn in (f"postgresql+psycopg://{USER}:{PASSWORD}@127.0.0.1/db?sslmode=prefer",
                f"postgresql://127.0.0.1/db?user={USER}&password={PASSWORD}"):
        engine = session_module_loader(dsn).get_engine()
        shown = f"{engine!r} {engine.url!s} {engine.url!r} {engine.url.render_as_string(hide_password=False)}"
        assert [part for part in (USER, *PASSWORD.split("-")) if part in shown] == []
        assert isinstance(engine.pool, server_store.ServerPool)


def test_writes_that_meet_a_refused_password_and_the_write_left_for_later_show_no_part_of_it(
        private_server, admin, monkeypatch, caplog):
    monkeypatch.setattr(library_session, "RECONNECT_WAIT", 0.0)
    database = f"secrets_{uuid.uuid4().hex[:8]}"
    with admin.connect() as connection:
        connection.execute(text(f"CREATE ROLE {USER} LOGIN PASSWORD '{PASSWORD}'"))
        connection.execute(text(f"CREATE DATABASE {database} OWNER {USER}"))

    def refuse_the_password(event, *_):
        if event is Events.SCAN_STARTED:
            with admin.connect() as connection:
                connection.execute(text(f"ALTER ROLE {USER} PASSWORD 'changed-meanwhile'"))
                connection.execute(text(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '{USER}'"))

    dsn = f"postgresql+psycopg://127.0.0.1:{private_server.port}/{database}?user={USER}&password={PASSWORD}&timeout=5"
    try:
        with library_on(dsn, monkeypatch), caplog.at_level(logging.DEBUG):
            frame = pd.DataFrame({"a": np.arange(40) % 5, "b": (np.arange(40) // 3) % 2})
            dataset = SimpleDatasetBuilder().dataset(frame, label="b", register_creation=False)
            snapshot = vaxo.projects.open("refused").snapshots.create(name="s", dataset=dataset, model=None)
            add_global_handler(refuse_the_password)  # (after the record keeping's: the scan's start is stored)
            errors = [in_a_thread(snapshot.scan_data_issues).get("error"),
                      in_a_thread(lambda: vaxo.projects.open("next")).get("error")]  # runs the FAILED record first
    finally:
        with admin.connect() as connection:
            connection.execute(text(f"DROP DATABASE IF EXISTS {database} WITH (FORCE)"))
            connection.execute(text(f"DROP ROLE IF EXISTS {USER}"))
    assert [type(error).__name__ for error in errors] == ["DatabaseUnavailableError"] * 2, errors
    assert "A write left for later" in caplog.text
    shown = "\n".join([*map(_texts_of, errors), caplog.text])
    assert [part for part in (USER, *PASSWORD.split("-")) if part in shown] == []

"""Where the database lives, the engine, and the per-thread scoped sessions."""
import os
import threading

import pytest
from sqlalchemy import text

import vaxo.db.migrate
from vaxo.db.models import Config

from .db_support import fresh_session, session_module_loader  # noqa: F401


def _shortuuids(session):
    return session.execute(text("SELECT shortuuid(), shortuuid()")).one()


@pytest.mark.parametrize("dsn", [None, ""])
def test_default_database_file_when_dsn_unset_or_empty(session_module_loader, tmp_path, dsn):
    folder = tmp_path / "deep" / "user-data"
    module = session_module_loader(dsn, folder)
    assert folder.is_dir()
    assert module.SQLITE_DB_PATH == os.path.join(str(folder), "vaxocore.db")
    assert module.get_dsn() == "sqlite:///" + module.SQLITE_DB_PATH
    Config.set(module.get_session(), "probe", 1)
    assert os.path.isfile(module.SQLITE_DB_PATH)


def test_named_database_leaves_user_folder_alone(session_module_loader, tmp_path, monkeypatch):
    folder = tmp_path / "user-data"
    module = session_module_loader("sqlite:///:memory:", folder)
    assert not folder.exists()
    monkeypatch.setenv("VAXO_DSN", "sqlite:///" + str(tmp_path / "other.db"))
    assert module.get_dsn() == "sqlite:///:memory:"
    module.get_session()
    assert module.get_engine().url.database == ":memory:"
    assert not (tmp_path / "other.db").exists()


@pytest.mark.parametrize("prefix", ["sqlite", "sqlite+pysqlite"])
@pytest.mark.parametrize("database", [":memory:", "file"])
def test_sqlite_connections_offer_shortuuid(session_module_loader, tmp_path, prefix, database):
    target = ":memory:" if database == ":memory:" else str(tmp_path / "ids.db")
    session = session_module_loader(f"{prefix}:///{target}").get_session()
    first, second = _shortuuids(session)
    assert isinstance(first, str) and len(first) == 22
    assert first != second


def test_get_session_migrates_once(session_module_loader, monkeypatch):
    module = session_module_loader("sqlite:///:memory:")
    calls = []
    real_migrate = vaxo.db.migrate.migrate

    def counting_migrate(engine, session_class):
        calls.append((engine, session_class))
        real_migrate(engine, session_class)

    monkeypatch.setattr(module, "migrate", counting_migrate)
    first, second = module.get_session(), module.get_session()
    assert first is second is module.get_session_factory()
    assert calls == [(module.get_engine(), first)]


def test_failed_migration_runs_again_on_next_session(session_module_loader, monkeypatch):
    module = session_module_loader("sqlite:///:memory:")
    real_migrate = vaxo.db.migrate.migrate
    attempts = []

    def failing_once(engine, session_class):
        attempts.append(engine)
        if len(attempts) == 1:
            raise RuntimeError("disk on fire")
        real_migrate(engine, session_class)

    monkeypatch.setattr(module, "migrate", failing_once)
    with pytest.raises(RuntimeError, match="disk on fire"):
        module.get_session()
    assert Config.get(module.get_session(), Config.UUID)
    assert len(attempts) == 2


def test_close_session_first_runs_migration(session_module_loader):
    module = session_module_loader("sqlite:///:memory:")
    module.close_session()
    assert Config.get(module.get_session(), Config.UUID)


def test_threads_share_one_database_with_their_own_sessions(fresh_session):
    seen = {}

    def worker():
        own = fresh_session()
        seen["scoped"] = fresh_session
        seen["session"] = own
        seen["pending"] = list(own.new)
        Config.set(fresh_session, "written-in-thread", [1, 2])
        fresh_session.remove()

    pending = Config(key="pending-in-main", value=True)
    fresh_session.add(pending)
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen["scoped"] is fresh_session
    assert seen["session"] is not fresh_session()
    assert pending not in seen["pending"]
    assert Config.get(fresh_session, "written-in-thread") == [1, 2]

"""A PostgreSQL server as teams configure it, on a server of the module's own: short idle timeouts of
the server's sessions, search paths, database encodings, roles granted less than the store needs, and
limits of connections. The store works where it can and otherwise names what stands in its way at first
use, with the fix."""
import contextlib
from typing import Iterator

import pytest
from sqlalchemy import text

from .db_support import admin, opened_together, private_server, session_module_loader  # noqa: F401

pytest.importorskip("psycopg")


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

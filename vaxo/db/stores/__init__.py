"""The kinds of record store, one object each, chosen once from the database URL (see `base`).

A SQLite URL naming a file gets `SqliteFile`, one naming no file or an in-memory database `SqliteMemory`,
a PostgreSQL URL `PostgresqlServer` (imported only then: it needs the driver of the extra
"postgresql"); any other database gets the defaults of `Store`.
"""
from sqlalchemy.engine import URL, Engine

from .base import DatabaseUnavailableError, Outcome, Store, store_that_made
from .sqlite import SqliteFile, SqliteMemory

__all__ = ["DatabaseUnavailableError", "Outcome", "Store", "store_for", "store_of"]


class OtherDatabase(Store):
    """A database of another kind, which vaxo's SQL toolkit may know: no turns, locks or retries."""

    def unavailable(self, reason, way_out=None, retry=None) -> DatabaseUnavailableError:
        return DatabaseUnavailableError(
            f"The database {self.name()} cannot be used: {self.reason_text(reason)}. "
            f"{way_out or 'Check that it can be reached and written'}, or {self.set_elsewhere()}.", retry)


def is_memory_url(url: URL) -> bool:
    """Whether a SQLite URL names a database in memory (or none, which is one too)."""
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def store_for(url: URL, example_dsn: str) -> Store:
    """The store of the database ``url`` names; ``example_dsn`` is the URL that messages offer instead.
    A PostgreSQL URL whose driver is not installed raises `ImportError`."""
    backend = url.get_backend_name()
    if backend == "sqlite":
        return SqliteMemory(url, example_dsn) if is_memory_url(url) else SqliteFile(url, example_dsn)
    if backend == "postgresql" and url.get_driver_name() == "psycopg":
        from .postgresql import PostgresqlServer  # only here: it needs the driver of the extra "postgresql"

        return PostgresqlServer(url, example_dsn)
    return OtherDatabase(url, example_dsn)


def store_of(engine: Engine) -> Store:
    """The store that made ``engine``; for an engine made otherwise, a store chosen from its URL."""
    store = store_that_made(engine)
    return store if store is not None else store_for(engine.url, "")

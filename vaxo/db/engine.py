"""Where the process's record store lives, which kind of store it is, and its one engine.

The connection string is fixed when this module loads: ``VAXO_DSN`` when it holds a value, else the
SQLite file "vaxocore.db" in the user data folder (created here when the default is used). Nothing
connects while the module loads: the store (`vaxo.db.stores`, chosen once from the URL) and its engine
are made by the first call that needs them, once per process (threads that ask at once wait for the
one). A ``VAXO_DSN`` that is no database URL, names a database whose driver is not installed or holds
options that its store does not take (``?timout=5``) or cannot read (``?timeout=abc``), or a query part
without "=" (``?password=a&b``: an unescaped "&" in a value) raises `DatabaseUnavailableError` then; a PostgreSQL
URL that names no driver (``postgresql://``) takes psycopg 3, the driver that the extra "postgresql"
installs, and the message of a missing driver names that extra. Messages show the URL with its user
information and secret options hidden.

A child process made by fork (``multiprocessing``, a web server's workers) leaves the connections it
inherited to its parent and opens its own: the store is told after every fork.
"""
import os
import threading
from typing import Optional

import platformdirs
from sqlalchemy.engine import URL, Engine, make_url
from sqlalchemy.exc import ArgumentError

from vaxo.db.stores import DatabaseUnavailableError, Store, store_for
from vaxo.db.urls import (
    POSTGRESQL_EXTRA, bare_query_part, hidden_user_information, hide_user_information_in, shown_url,
    with_default_driver,
)

APP_NAME = "vaxo"
APP_AUTHOR = "vaxo"

USER_DATA_DIR = platformdirs.user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR)

_env_dsn = os.environ.get("VAXO_DSN")
if not _env_dsn and not os.path.exists(USER_DATA_DIR):
    try:
        os.makedirs(USER_DATA_DIR, exist_ok=True)
    except OSError:
        pass  # loading goes on: the first use of the database reports the folder it cannot reach

SQLITE_DB_PATH = os.path.join(USER_DATA_DIR, "vaxocore.db")

# An empty VAXO_DSN counts as unset.
_dsn = _env_dsn or "sqlite:///" + SQLITE_DB_PATH
del _env_dsn

_store: Optional[Store] = None
_engine: Optional[Engine] = None
# Held while the store or the engine is made: threads that ask at once get the one of each.
_making = threading.RLock()

_DRIVER_WAY_OUT = "Install the database's driver"
_BAD_OPTION_WAY_OUT = "Correct the options of the URL"
# (the part is not shown: it is most likely a password's tail)
_BARE_QUERY_PART = ('its query holds a part without "=", which would be dropped: a value that holds "&" (a '
                    'password, say) writes it as %26')


def get_dsn() -> str:
    """The connection string fixed when this module loaded."""
    return _dsn


def example_dsn() -> str:
    """The URL of another database that messages offer."""
    return "sqlite:///" + os.path.join(USER_DATA_DIR, "other.db")


def get_store() -> Store:
    """The store of the process's database, chosen on the first call."""
    if _store is not None:
        return _store
    with _making:
        return _store if _store is not None else _choose_store()


def store_if_made() -> Optional[Store]:
    """The store of the process's database, or None before it is chosen."""
    return _store


def _choose_store() -> Store:
    global _store
    try:
        url = with_default_driver(make_url(_dsn))
    except (ArgumentError, ValueError):  # ValueError: a port that is no number
        raise _unusable_dsn(None, None) from None  # the error could repeat the text, which may hold a password
    if bare_query_part(_dsn):
        raise _unusable_dsn(url, ValueError(_BARE_QUERY_PART), _BAD_OPTION_WAY_OUT)
    try:
        _store = store_for(url, example_dsn())
    except ImportError as error:  # the server's driver is not installed
        raise _unusable_dsn(url, error, _driver_way_out(url)) from error
    except ValueError as error:  # an option of the URL that the store reads itself
        raise _unusable_dsn(url, error, _BAD_OPTION_WAY_OUT) from error
    return _store


def get_engine() -> Engine:
    """The engine of the process, made on the first call."""
    if _engine is not None:
        return _engine
    with _making:
        return _engine if _engine is not None else _make_engine()


def _make_engine() -> Engine:
    global _engine
    store = get_store()
    try:
        _engine = store.make_engine()
    except ArgumentError as error:  # a kind of database or a driver that vaxo's SQL toolkit does not know
        raise _unusable_dsn(store.url, error) from error
    except ImportError as error:  # a driver that is not installed
        raise _unusable_dsn(store.url, error, _driver_way_out(store.url)) from error
    except (ValueError, TypeError) as error:  # an option of the URL that its driver cannot read
        raise _unusable_dsn(store.url, error, _BAD_OPTION_WAY_OUT) from error
    return _engine


def _driver_way_out(url: URL) -> str:
    """What to do when the driver of ``url`` is not installed."""
    if url.get_backend_name() == "postgresql":
        return (f"Install PostgreSQL's driver with {POSTGRESQL_EXTRA} (a URL postgresql:// or postgresql+psycopg:// "
                "uses it)")
    return _DRIVER_WAY_OUT


def _unusable_dsn(url: Optional[URL], error: Optional[Exception],
                  way_out: str = _DRIVER_WAY_OUT) -> DatabaseUnavailableError:
    """The error of a ``VAXO_DSN`` that names no database vaxo can open: one that is no URL (``url`` None,
    and its text is not shown: it may hold a password), or one whose engine cannot be made (``error``)."""
    example = f"(for example VAXO_DSN={example_dsn()})"
    if url is None:
        return DatabaseUnavailableError(
            "The environment variable VAXO_DSN holds no database URL that vaxo can read. Set it to a database "
            f"URL before importing vaxo {example}, or leave it unset for the local database file."
        )
    hide_user_information_in(error, url)  # (the error becomes the cause of the one made here)
    hidden_names = getattr(error, "hidden_names", ())  # options that may be a password's tail
    reason = hidden_user_information(str(error).rstrip("."), url)
    return DatabaseUnavailableError(
        f"The database that the environment variable VAXO_DSN names, {shown_url(url, hidden_names)}, "
        f"cannot be opened: {reason}. {way_out}, or set VAXO_DSN to another database before importing vaxo {example}."
    )


def _leave_inherited_connections() -> None:
    global _making
    _making = threading.RLock()  # a thread of the parent may have held it
    if _engine is not None and _store is not None:
        _store.after_fork(_engine)


os.register_at_fork(after_in_child=_leave_inherited_connections)

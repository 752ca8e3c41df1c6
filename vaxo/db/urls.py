"""Database URLs as messages show them: the user information hidden, in the URL and in a driver's text.

A URL's user information (user name and password) is never shown. A password that holds an unescaped
"@" or "/" makes a URL that parsers split in the wrong place, its tail taken for the host or the
database: the user information is taken to run up to the URL's last "@", so that no part of it shows
either way. A driver's message may repeat what it was given (a user name, a host that is really a
password's tail): `hidden_user_information` removes every part of the user information from it. Query
options show their values only when they hold settings without secrets (`SHOWN_OPTIONS`).
"""
import re
from typing import List
from urllib.parse import quote_plus, unquote

from sqlalchemy.engine import URL

# The driver that the extra "postgresql" installs, which a PostgreSQL URL naming no driver gets.
POSTGRESQL_DRIVER = "postgresql+psycopg"
POSTGRESQL_EXTRA = 'pip install "vaxo[postgresql]"'

# URL query options whose values messages show: settings of the connection that hold no secret. Any
# other option's value is hidden, whatever its name (a driver's connection text can hold a password).
SHOWN_OPTIONS = frozenset({
    "timeout", "mode", "cache", "uri", "immutable", "nolock", "vfs", "check_same_thread", "cached_statements",
    "detect_types", "isolation_level", "sslmode", "connect_timeout", "target_session_attrs", "application_name",
    "gssencmode", "charset", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout",
})

HIDDEN = "***"

# Parts of the user information that are replaced wherever they occur in a text; shorter ones only
# where they stand alone, so that a short user name does not mangle the words of a message.
_ANYWHERE_FROM = 4


def with_default_driver(url: URL) -> URL:
    """``url`` with the driver of the extra "postgresql" when it names PostgreSQL without a driver."""
    return url.set(drivername=POSTGRESQL_DRIVER) if url.drivername == "postgresql" else url


def _authority_and_path(url: URL) -> str:
    """The text between "://" and the query that ``url`` stands for, its password as it was written."""
    user = url.username or ""
    if url.password is not None:
        user += ":" + str(url.password)
    text = f"{user}@" if url.username is not None or url.password is not None else ""
    text += url.host or ""
    if url.port is not None:
        text += f":{url.port}"
    if url.database is not None:
        text += "/" + url.database
    return text


def _user_information(url: URL) -> str:
    """The user information of ``url``: what its text holds before its last "@" ("" without one)."""
    text = _authority_and_path(url)
    return text[:text.rfind("@")] if "@" in text else ""


def shown_url(url: URL) -> str:
    """``url`` as messages show it: its user information hidden whole, and the values of its query
    options but those of `SHOWN_OPTIONS`."""
    text = _authority_and_path(url)
    if "@" in text:
        text = f"{HIDDEN}@{text[text.rfind('@') + 1:]}"
    shown = f"{url.drivername}://{text}"
    options = [
        f"{quote_plus(key)}={quote_plus(value) if key.lower() in SHOWN_OPTIONS else HIDDEN}"
        for key, values in url.query.items()
        for value in ((values,) if isinstance(values, str) else values)
    ]
    return f"{shown}?{'&'.join(options)}" if options else shown


def _secret_parts(url: URL) -> List[str]:
    """The texts of ``url``'s user information that a message must not show, longest first: the whole,
    the user name and password as given and decoded, and each piece between ":", "@" and "/"."""
    information = _user_information(url)
    if not information:
        return []
    parts = {information, unquote(information)}
    for value in (url.username, url.password):
        if value:
            parts.update((str(value), unquote(str(value))))
    for text in list(parts):
        parts.update(re.split(r"[:@/]", text))
    return sorted((part for part in parts if part), key=len, reverse=True)


def hidden_user_information(text: str, url: URL) -> str:
    """``text`` (a driver's message) with every part of ``url``'s user information replaced by "***"."""
    for part in _secret_parts(url):
        if len(part) >= _ANYWHERE_FROM:
            text = text.replace(part, HIDDEN)
        else:
            text = re.sub(rf"(?<![0-9A-Za-z]){re.escape(part)}(?![0-9A-Za-z])", HIDDEN, text)
    return text

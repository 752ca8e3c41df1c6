"""Database URLs as messages show them: the user information hidden, in the URL and in a driver's text.

A URL's user information (user name and password) is never shown. A password that holds an unescaped
"@" or "/" makes a URL that parsers split in the wrong place, its tail taken for the host or the
database: the user information is taken to run up to the URL's last "@", so that no part of it shows
either way. A driver's message may repeat what it was given (a user name, a host that is really a
password's tail): `hidden_user_information` removes every part of the user information from it, and
`hide_user_information_in` from an error and its chain. A user name and password given as query options
(``?user=...&password=...``) are user information too; an unescaped "&" in one of them makes the value's
tail a part without "=" (which the parser drops: `bare_query_part`) or the name of another option (an
option that no store takes, which messages then leave unnamed). Query options show their values only
when they hold settings without secrets (`SHOWN_OPTIONS`).
"""
import re
from typing import Iterable, List, Tuple
from urllib.parse import quote_plus, unquote, urlsplit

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

# URL query options that hold a part of the user information, which the drivers also take there.
SECRET_OPTIONS = frozenset({"user", "username", "password", "sslpassword"})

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


def shown_url(url: URL, hidden_names: Iterable[str] = ()) -> str:
    """``url`` as messages show it: its user information hidden whole, the values of its query options but
    those of `SHOWN_OPTIONS`, and the names ``hidden_names`` too (see `gives_secret_options`)."""
    text = _authority_and_path(url)
    if "@" in text:
        text = f"{HIDDEN}@{text[text.rfind('@') + 1:]}"
    shown = f"{url.drivername}://{text}"
    hidden_names = set(hidden_names)
    options = [
        f"{HIDDEN if key in hidden_names else quote_plus(key)}="
        f"{quote_plus(value) if key.lower() in SHOWN_OPTIONS else HIDDEN}"
        for key, values in url.query.items()
        for value in ((values,) if isinstance(values, str) else values)
    ]
    return f"{shown}?{'&'.join(options)}" if options else shown


def gives_secret_options(url: URL) -> bool:
    """Whether ``url`` gives a part of its user information as a query option: a password holding an
    unescaped "&" then makes its tail the name of an option, which messages must not show."""
    return any(key.lower() in SECRET_OPTIONS for key in url.query)


def bare_query_part(dsn: str) -> bool:
    """Whether the query of the URL text ``dsn`` holds a part without "=", which the URL's parser drops
    without a word: the tail of a value (a password) holding an unescaped "&"."""
    query = urlsplit(dsn).query
    return any(part and "=" not in part for part in query.split("&"))


def _secret_parts(url: URL) -> List[str]:
    """The texts of ``url``'s user information that a message must not show, longest first: the whole,
    the user name and password as given and decoded (in the URL's user information or as its query
    options, `SECRET_OPTIONS`), and each piece between ":", "@" and "/"."""
    information = _user_information(url)
    parts = {information, unquote(information)} if information else set()
    options = [value for key, values in url.query.items() if key.lower() in SECRET_OPTIONS
               for value in ((values,) if isinstance(values, str) else values)]
    for value in (url.username, url.password, *options):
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


def hide_user_information_in(error: BaseException, url: URL, made_hidden: Tuple[type, ...] = ()) -> None:
    """Remove every part of ``url``'s user information from ``error`` and every error of its chain (its
    causes and contexts), wherever their texts would show it: in ``str``, ``repr``, a traceback or a log.
    An error's arguments are rewritten in place (but those of the types ``made_hidden``, made without it);
    an error of the chain whose text would show a part still (its type builds its text otherwise) is
    replaced there by a `HiddenError` that says what it was."""
    if not _secret_parts(url):
        return
    done, replaced = set(), {}
    pending = [error]
    while pending:
        current = pending.pop()
        if id(current) in done:
            continue
        done.add(id(current))
        if not isinstance(current, made_hidden):
            _rewrite_arguments(current, url)
        for link in ("__cause__", "__context__"):
            linked = getattr(current, link)
            if linked is None:
                continue
            if id(linked) not in replaced and id(linked) not in done and not isinstance(linked, made_hidden):
                _rewrite_arguments(linked, url)
                if _shows_user_information(linked, url):
                    replaced[id(linked)] = _stand_in(linked, url)
            if id(linked) in replaced:
                suppressed = current.__suppress_context__  # (setting a cause sets it)
                setattr(current, link, replaced[id(linked)])
                current.__suppress_context__ = suppressed
            pending.append(getattr(current, link))


def _rewrite_arguments(error: BaseException, url: URL) -> None:
    error.args = tuple(hidden_user_information(arg, url) if isinstance(arg, str) else arg for arg in error.args)


def _shows_user_information(error: BaseException, url: URL) -> bool:
    try:
        texts = str(error) + repr(error)
    except Exception:  # noqa: BLE001 (an error whose text cannot be made shows none)
        return False
    return hidden_user_information(texts, url) != texts


class HiddenError(Exception):
    """An error of a chain whose text showed a part of a URL's user information, in its place."""


def _stand_in(error: BaseException, url: URL) -> HiddenError:
    text = f"{type(error).__module__}.{type(error).__qualname__}: {hidden_user_information(str(error), url)}"
    stand_in = HiddenError(text).with_traceback(error.__traceback__)
    stand_in.__cause__, stand_in.__context__ = error.__cause__, error.__context__
    stand_in.__suppress_context__ = error.__suppress_context__
    return stand_in

"""Column types and unique keys that store and read back the same values on every database.

A SQLite file and a PostgreSQL server differ in what a column takes, and these types even them out
where the records meet the driver:

- ``StoredText``: a text column. A NUL character, which PostgreSQL cannot keep in a text, is stored as the
  four characters ``\\x00`` (the escape of the condition language) on every database, and read back as
  a NUL. So that no text stored reads back as another, the backslashes just before an ``x00`` (or a NUL)
  are doubled; texts without such an ``x00`` and without NUL are stored as they are.
- ``StoredFloat``: a float column. Not-a-number is stored as NULL, as SQLite does with it, so it reads
  back as None everywhere; numbers (NumPy's and truth values too) are stored as floats.
- ``RowNumberText``: the decimal text of a row number referring to an integer key. SQLite files
  have always kept it as text; elsewhere the column is an integer, so that it can reference its
  key. It reads back as text on both.

``unique_key`` declares a unique index over columns of which some hold texts of any length. SQLite
indexes the texts themselves; PostgreSQL's indexes hold at most about 2,700 bytes an entry, so
there the long texts are indexed by their MD5 digest, after the plain columns (which lookups use).
"""
import math
import numbers
import re
from typing import Iterable, Optional

from sqlalchemy import Float, Index, Integer, String, Table, func, text
from sqlalchemy.types import TypeDecorator

NUL = "\x00"
NUL_ESCAPE = "\\x00"
POSTGRESQL = "postgresql"


# A run of backslashes before a NUL or an "x00" (escaped), and before an "x00" (stored).
_BEFORE_NUL = re.compile(r"(\\*)(\x00|x00)")
_STORED_BEFORE_NUL = re.compile(r"(\\*)x00")


def _escaped(match: "re.Match") -> str:
    backslashes, follower = match.groups()
    return backslashes * 2 + (NUL_ESCAPE if follower == NUL else follower)


def _unescaped(match: "re.Match") -> str:
    backslashes = match.group(1)
    return "\\" * (len(backslashes) // 2) + (NUL if len(backslashes) % 2 else "x00")


def escape_nul(text: str) -> str:
    """``text`` as a text column stores it: each NUL as ``\\x00``, the backslashes before an ``x00`` doubled."""
    if NUL in text or NUL_ESCAPE in text:
        return _BEFORE_NUL.sub(_escaped, text)
    return text


def unescape_nul(stored: str) -> str:
    """The text that ``stored`` (see `escape_nul`) stands for."""
    return _STORED_BEFORE_NUL.sub(_unescaped, stored) if NUL_ESCAPE in stored else stored


class StoredText(TypeDecorator):
    """A text column; a NUL character is stored as its escape ``\\x00`` (see `escape_nul`)."""

    impl = String
    cache_ok = True

    def process_bind_param(self, value, dialect):
        return escape_nul(value) if isinstance(value, str) else value

    def process_result_value(self, value, dialect):
        return unescape_nul(value) if isinstance(value, str) else value


class StoredFloat(TypeDecorator):
    """A float column; not-a-number is stored as NULL, any other number as a float."""

    impl = Float
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if isinstance(value, numbers.Real):
            value = float(value)
            return None if math.isnan(value) else value
        return value


class RowNumberText(TypeDecorator):
    """The decimal text of an integer key: a text column on SQLite, an integer one elsewhere."""

    impl = String
    cache_ok = True

    def load_dialect_impl(self, dialect):
        return dialect.type_descriptor(String() if dialect.name == "sqlite" else Integer())

    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        return str(value) if dialect.name == "sqlite" else int(value)

    def process_result_value(self, value, dialect):
        return None if value is None else str(value)


def _on_postgresql(_ddl, _target, _bind, **kw) -> bool:
    return kw["dialect"].name == POSTGRESQL


def not_on_postgresql(_ddl, _target, _bind, **kw) -> bool:
    """Whether DDL is made on a database other than PostgreSQL (the test of `ddl_if`)."""
    return kw["dialect"].name != POSTGRESQL


def unique_key(table: Table, name: str, columns: Iterable[str], long_texts: Iterable[str] = (),
               where: Optional[str] = None) -> None:
    """Declare the unique index ``name`` of ``table`` over ``columns`` (rows matching ``where`` only,
    when given); on PostgreSQL the columns named in ``long_texts`` are indexed by their digest."""
    columns, long_texts = list(columns), set(long_texts)
    where_clause = None if where is None else text(where)
    Index(name, *(table.c[column] for column in columns), unique=True,
          sqlite_where=where_clause).ddl_if(callable_=not_on_postgresql)
    plain = [table.c[column] for column in columns if column not in long_texts]
    digests = [func.md5(table.c[column]) for column in columns if column in long_texts]
    Index(name, *plain, *digests, unique=True, postgresql_where=where_clause).ddl_if(callable_=_on_postgresql)

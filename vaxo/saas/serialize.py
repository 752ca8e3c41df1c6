"""The object tree of a stored record: the record and every record reachable from it, as plain values.

A tree maps a table name to a map from row id to the record's entry. An entry holds the record's
column values under the column names (date-times as ISO 8601 text, enumeration members by name,
infinite and NaN floats as the texts "inf", "-inf" and "nan", byte strings left out), then one key
per relation: a reference {"__tablename__": table, "id": row id} for a single record, a list of
references for a list. Each record has one entry per tree, so cycles of relations end. The relation
from a project to its snapshots is never followed: sending a snapshot sends its project, not the
project's other snapshots. Records of an excluded class are left out when reached through a
relation, together with the relation that leads to them; the root record is always written.
"""
import math
from datetime import datetime
from enum import Enum
from typing import Any, Dict, Optional, Set, Type, Union

from sqlalchemy import inspect

from vaxo.db.models import Base

ObjectTree = Dict[str, Dict[int, Dict]]

BAD_FLOATS = (math.inf, -math.inf, math.nan)
IGNORE_RELATIONS = (("project", "snapshots"),)

# table name -> the mapper of its record class, filled on first use
inspection_cache: Dict[str, Any] = {}


class ExcludedRecord(Exception):
    """Indicates a record should not be included in the serialisation"""


def _record_ref(row: Base) -> Dict[str, Union[str, int]]:
    return {"__tablename__": row.__tablename__, "id": row.id}


def _bad_float_text(value: float) -> Optional[str]:
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return None


_SKIP = object()


def _column_value(value: Any) -> Any:
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, Enum):
        return value.name
    if isinstance(value, (bytes, bytearray)):
        return _SKIP
    if isinstance(value, float):
        text = _bad_float_text(value)
        return value if text is None else text
    return value


def _mapper(record: Base):
    table = record.__tablename__
    if table not in inspection_cache:
        inspection_cache[table] = inspect(record.__class__)
    return inspection_cache[table]


def _relation_value(related: Any, uselist: bool, exclude: Set[Type[Base]], tree: ObjectTree) -> Any:
    """The reference (or list of references) of related records; ExcludedRecord when one is excluded."""
    if not uselist:
        create_object_tree(related, exclude, tree)
        return _record_ref(related)
    references = []
    for item in related:
        create_object_tree(item, exclude, tree)
        references.append(_record_ref(item))
    return references


def create_object_tree(
    record: Base, exclude: Optional[Set[Type[Base]]] = None, _tree: Optional[ObjectTree] = None
) -> ObjectTree:
    """The tree of ``record`` and every record reachable from it, leaving out ``exclude``'s classes."""
    if exclude is None:
        exclude = set()
    if _tree is None:
        _tree = {}
    elif type(record) in exclude:
        raise ExcludedRecord()
    table, row_id = record.__tablename__, record.id
    if row_id in _tree.get(table, {}):
        return _tree
    # Reserve the place first: it marks the record as visited while its relations are walked.
    _tree.setdefault(table, {}).setdefault(row_id, {})
    entry = {}
    mapper = _mapper(record)
    for column in mapper.columns:
        value = _column_value(getattr(record, column.name))
        if value is not _SKIP:
            entry[column.name] = value
    for relation in mapper.relationships:
        related = getattr(record, relation.key)
        if (table, relation.key) in IGNORE_RELATIONS or related is None:
            continue
        try:
            entry[relation.key] = _relation_value(related, relation.uselist, exclude, _tree)
        except ExcludedRecord:
            continue
    _tree[table][row_id] = entry
    return _tree

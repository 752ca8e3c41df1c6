"""The stage of a model's life a snapshot was taken in, and whether the snapshot is final.

Members compare by identity: `SnapshotStage.PRE_PRODUCTION` equals neither 0 nor
`SnapshotStatus.INITIAL`.
"""
from enum import Enum


class SnapshotStage(Enum):
    """Before or in production."""

    PRE_PRODUCTION = 0
    PRODUCTION = 1


class SnapshotStatus(Enum):
    """A first take or the final one."""

    INITIAL = 0
    FINAL = 1

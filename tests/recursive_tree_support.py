"""Helpers of the recursive tree checks: walks, log records."""
import logging

import pytest


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


def messages(caplog):
    """The texts of the records of the root logger, where the recursive trees log."""
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def walk(node):
    """The nodes of a recursive tree in depth-first pre-order."""
    nodes, work = [], [node]
    while work:
        n = work.pop()
        nodes.append(n)
        work.extend(reversed(n.children))
    return nodes

"""The bias parameters of a dataset: its protected attribute and the values that count.

`privileged` and `unprivileged` are values (or lists of values) of the protected
attribute; `positive_outcome_label` is the favourable outcome, `negative_outcome_label`
the unfavourable one. The record checks none of its fields.
"""
from dataclasses import dataclass
from typing import Any


@dataclass
class BiasParams:
    """The protected attribute's name, its privileged and unprivileged values and the outcome labels."""

    protected: str
    privileged: Any
    unprivileged: Any
    positive_outcome_label: Any
    negative_outcome_label: Any

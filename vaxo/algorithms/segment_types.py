"""The record through which every segment tree hands out what it found.

A ``SegmentSummary`` describes one segment (one node of a grown tree): its
rows (a frame tree's boolean row mask over the tree's ``x``, or None), its
score, its size and the size of the data, and its business rule as grown
(the conditions from the root, joined with " and ") together with its
parent's. ``SegmentSummaryDict`` maps segment names to summaries, in the
order in which the tree visited its nodes; the root is keyed "all".
"""
from typing import Any, Dict, List, NamedTuple, Optional, Union

import numpy as np


class SegmentSummary(NamedTuple):
    business_rule_or_mask: Union[str, List, np.ndarray, None]
    score: Any
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: Optional[str] = None


SegmentSummaryDict = Dict[str, SegmentSummary]

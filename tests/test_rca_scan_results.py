"""The root-cause drift scans' findings, pinned bit for bit on one seeded pair of frames.

The feature, target and concept drift root-cause scans run over a base and a comparison frame of
continuous columns (with ties and missing values), an integer and a text categorical column (with
missing values) and a binary target whose rate is reversed in one part of the comparison frame.
Each scan's three frames are reduced to a fingerprint (columns and dtypes; every segment with its
rules, sizes, tags and the digest of its row mask; every issue with its measure value in
hexadecimal; every aggregate) that is compared with the one the scans gave when it was pinned: a
change of how the trees hold their rows or share their work must leave every finding as it was.
The concept drift scan also runs with the target given as texts, which it keys by their values.
"""
import hashlib
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from tests.object_tree_support import mixed_frame
from tests.test_concept_drift_tree import python_scoring
from vaxo import SimpleDatasetBuilder

ROWS = 3000
CATEGORICAL = ["level", "kind"]
CONTINUOUS = ["age", "hours", "score"]


def _frame(seed, drift, rows=ROWS, target="codes"):
    frame = mixed_frame(rows, seed, drift=drift)
    rng = np.random.default_rng(seed + 100)
    rate = np.where(frame["age"].to_numpy() > 40, 0.7, 0.3)
    if drift:  # the concept drifts where level is 2 and the score is high
        moved = ((frame["level"] == 2) & (frame["score"] > 0.2)).to_numpy()
        rate = np.where(moved, 1 - rate, rate)
    frame["y"] = _target(target, rng.random(rows) < rate, rng)
    return frame


def _target(kind, positive, rng):
    """The binary target in the form ``kind``: 0/1 codes, or "no"/"yes" (in pandas' dtype of texts
    or as objects, some values missing, as categories, or beside a number)."""
    if kind == "codes":
        return positive.astype(int)
    texts = np.where(positive, "yes", "no").astype(object)
    if kind == "texts with missing values":
        texts[rng.random(len(texts)) < 0.04] = None
    elif kind == "texts beside numbers":
        texts[rng.random(len(texts)) < 0.04] = 2
    elif kind == "texts held as objects":  # not pandas' own dtype of texts
        return pd.Series(texts, dtype=object)
    return pd.Categorical(texts) if kind == "category of texts" else texts


def _snapshot(rows=ROWS, target="codes"):
    datasets = [SimpleDatasetBuilder.dataset(_frame(seed, drift, rows, target), label="y",
                                             cat_col=CATEGORICAL, cont_col=CONTINUOUS,
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for seed, drift in ((5, False), (6, True))]
    project = vaxo.projects.open(f"Pinned root-cause scans {uuid.uuid4()}")
    return project.snapshots.create(name="pinned", dataset=datasets[0], comparison_dataset=datasets[1],
                                    model=None)


def _dtype_name(dtype):
    return "text" if dtype == object or isinstance(dtype, pd.StringDtype) else str(dtype)


def _text(value):
    return "missing" if value is None or (isinstance(value, float) and value != value) else str(value)


def _named(value):
    return getattr(value, "__name__", None) if callable(value) else repr(value)


def _number(value):
    return float(value).hex() if value is not None and value == value else repr(value)


def fingerprint(result):
    """A digest of a scan's segments, issues and aggregates that any changed finding changes.

    Columns of texts count as texts whether pandas holds them as objects (pandas 2) or in its
    dtype of texts (pandas 3), and a missing text as missing whether it is None or NaN."""
    segments, issues, aggregates = result
    parts = [[(str(name), _dtype_name(dtype)) for name, dtype in frame.dtypes.items()] for frame in result]
    for row in segments.itertuples(index=False):
        mask = np.asarray(row.mask)
        parts.append((row.name, row.business_rule, str(mask.dtype), mask.shape,
                      hashlib.sha256(np.ascontiguousarray(mask).tobytes()).hexdigest(), sorted(row.tags),
                      row.is_global, row.number_of_samples, row.total_number_of_samples,
                      row.raw_business_rule, _text(row.parent_segment_business_rule)))
    for row in issues.itertuples(index=False):
        parts.append((row.name, row.feature, row.segment, _named(row.measure), _number(row.measure_value),
                      _named(row.metric), _number(row.metric_value), repr(row.threshold), repr(row.value),
                      repr(row.record)))
    for row in aggregates.itertuples(index=False):
        parts.append((row.name, _named(row.metric), _named(row.measure), sorted(row.features),
                      sorted(row.segments), row.total_issues_tested, row.issues_found, repr(row.threshold)))
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:32]


SCANS = {
    "feature drift": ("scan_drift_metrics_rca", {}),
    "feature drift, small segments, most granular": (
        "scan_drift_metrics_rca", {"minimum_segment_size": 25, "find_most_granular": True}),
    "target drift": ("scan_target_drift_metrics_rca", {}),
    "target drift, small segments": ("scan_target_drift_metrics_rca", {"minimum_segment_size": 25}),
    "concept drift": ("scan_concept_drift_metrics_rca", {}),
    "concept drift, small segments, most granular": (
        "scan_concept_drift_metrics_rca", {"minimum_segment_size": 25, "find_most_granular": True}),
}

PINNED = {
    "feature drift": "683bd118c71487883c8b74a250589c4c",
    "feature drift, small segments, most granular": "b4767f38b9f81d44846a465591221a8d",
    "target drift": "d68b8e4d5409b8cca194625d8d048e6b",
    "target drift, small segments": "cd9cfa66e5b1394a88d4f50b3f87ad82",
    "concept drift": "702e5a15eebe4fa8f12e11a36f895dc5",
    "concept drift, small segments, most granular": "fb6b130c600d64a8a02eb3168be7ea8c",
}


@pytest.mark.parametrize("case", list(SCANS))
def test_root_cause_scans_find_what_they_found_when_pinned(case):
    scan, arguments = SCANS[case]
    result = getattr(_snapshot(), scan)(**arguments)
    assert fingerprint(result) == PINNED[case]


TEXT_TARGETS = ["texts", "texts held as objects", "texts with missing values", "category of texts",
                "texts beside numbers"]

# The concept drift scan with its defaults on a target of texts, pinned from the scan that scored
# these trees through the tree's own operations alone, before the compiled search keyed such a target.
# "no"/"yes", as texts or as categories, finds here what 0/1 finds ("concept drift" above). The
# earth mover's distances of "texts beside numbers" were pinned again when the library came to sum
# them exactly: SciPy's sum (BLAS's dot product) had given their last bits by the processor.
PINNED_TEXT_TARGETS = {
    "texts": "702e5a15eebe4fa8f12e11a36f895dc5",
    "texts held as objects": "702e5a15eebe4fa8f12e11a36f895dc5",
    "texts with missing values": "f96a8ecae1306bc506732393ff9bc6cc",
    "category of texts": "702e5a15eebe4fa8f12e11a36f895dc5",
    "texts beside numbers": "33f942ed19d773e81b8f90c11fb97a9f",
}

# A target with missing values is warned of when its dataset is built.
_MISSING_TARGET = "ignore:The target 'y' holds .* missing values:vaxo._validation.InputWarning"


@pytest.mark.parametrize("target", TEXT_TARGETS)
@pytest.mark.filterwarnings(_MISSING_TARGET)
def test_concept_drift_on_a_target_of_texts_finds_what_it_found_when_pinned(target):
    result = _snapshot(target=target).scan_concept_drift_metrics_rca()
    assert fingerprint(result) == PINNED_TEXT_TARGETS[target]


@pytest.mark.parametrize("target", TEXT_TARGETS)
@pytest.mark.filterwarnings(_MISSING_TARGET)
# SciPy's Jensen-Shannon distance of equal columns may take the root of a tiny negative number.
@pytest.mark.filterwarnings("ignore:invalid value encountered in sqrt:RuntimeWarning")
def test_concept_drift_on_a_target_of_texts_finds_what_the_trees_own_scoring_finds(target, monkeypatch):
    arguments = dict(features=["age", "hours", "kind"], minimum_segment_size=15)
    compiled = _snapshot(300, target).scan_concept_drift_metrics_rca(**arguments)
    python_scoring(monkeypatch)
    python = _snapshot(300, target).scan_concept_drift_metrics_rca(**arguments)
    assert len(compiled[1]) > 0
    assert fingerprint(compiled) == fingerprint(python)

"""The scans' default minimum segment size (2 % of the rows, a float, whole or not) keeps every tree
on the compiled split search, with the results of the trees' own search by candidates."""
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo import decisiontree, eda_decisiontree
from vaxo.algorithms import _split_engine, abstract_decision_tree

from .test_snapshot_scans import _bias_dataset_of, _frame, _model, _snapshot, PARAMS

# 1,234 rows: 2 % of them is 24.68, and of the training rows a fraction too.
ROWS = 1234


def _bias_snapshot():
    frame = _frame(rows=ROWS, seed=3)
    rng = np.random.default_rng(4)
    frame["x3"] = rng.normal(size=ROWS) + frame["gender"]
    snapshot = _snapshot(_bias_dataset_of(frame), _model(), bias_params=PARAMS)
    assert not float(0.02 * snapshot.dataset.number_of_training_samples).is_integer()
    return snapshot


def _drift_snapshot():
    rng = np.random.default_rng(5)
    base = pd.DataFrame({"age": rng.normal(40, 10, ROWS), "hours": rng.normal(40, 5, ROWS),
                         "colour": rng.integers(0, 3, ROWS)})
    base["target"] = (base["age"] + rng.normal(0, 10, ROWS) > 40).astype(int)
    comparison = base.sample(frac=1.0, random_state=1).reset_index(drop=True)
    shifted = comparison["colour"] == 1
    comparison.loc[shifted, "hours"] += 8
    comparison.loc[shifted & (comparison["age"] > 45), "target"] = 0
    datasets = [SimpleDatasetBuilder.dataset(frame, label="target", cat_col=["colour", "target"],
                                             register_creation=False) for frame in (base, comparison)]
    project = vaxo.projects.open(f"Default sizes {uuid.uuid4()}")
    return project.snapshots.create(name="drifting", dataset=datasets[0], model=None,
                                    comparison_dataset=datasets[1])


SCANS = {
    "bias sources by trees": (_bias_snapshot, lambda s: s.scan_bias_sources(auto=True)),
    "accuracy root causes": (_bias_snapshot, lambda s: s.scan_accuracy_metrics_rca(
        thresholds={"accuracy": (0.9, 1.0)})),
    "bias root causes": (_bias_snapshot, lambda s: s.scan_bias_metrics_rca()),
    "drift root causes": (_drift_snapshot, lambda s: s.scan_drift_metrics_rca(drift_measures=["psi"])),
    "target drift root causes": (_drift_snapshot, lambda s: s.scan_target_drift_metrics_rca()),
    "concept drift root causes": (_drift_snapshot, lambda s: s.scan_concept_drift_metrics_rca()),
}

# Where each family of trees searches by candidates instead of by the engine.
_CANDIDATE_SEARCHES = [(abstract_decision_tree.BaseDecisionTree, "_find_best_split_by_candidates"),
                       (decisiontree.VaxoBaseDecisionTree, "_find_best_split_by_candidates"),
                       (eda_decisiontree.VaxoBaseEDADecisionTree, "_find_best_split_by_candidates")]


def _count_candidate_searches(monkeypatch):
    calls = []
    for owner, name in _CANDIDATE_SEARCHES:
        search = getattr(owner, name)

        def counted(*args, _search=search, **kwargs):
            calls.append(type(args[0]).__name__)
            return _search(*args, **kwargs)

        monkeypatch.setattr(owner, name, counted)
    return calls


def _frames_of(result):
    return [frame.reset_index(drop=True) for frame in result]


@pytest.mark.parametrize("scan", list(SCANS))
def test_default_sizes_take_the_compiled_search_with_the_candidates_results(scan, monkeypatch):
    make, run = SCANS[scan]
    with monkeypatch.context() as patched:
        calls = _count_candidate_searches(patched)
        compiled = _frames_of(run(make()))
    assert calls == []
    assert sum(len(frame) for frame in compiled[:2]) > 0, "the scan finds nothing to compare"
    with monkeypatch.context() as patched:
        patched.setattr(_split_engine, "engine_segment_size", lambda value: False)
        calls = _count_candidate_searches(patched)
        by_candidates = _frames_of(run(make()))
    assert calls, "the reference run must search by candidates"
    for found, expected in zip(compiled, by_candidates):
        pd.testing.assert_frame_equal(found, expected)

"""Snapshots of data in awkward forms: extreme numbers, nullable truth values and column labels that
are no plain texts. Each is stored, summarised exactly and read back with its significant features."""
import json
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder
from vaxo.datasets.utils import names_from_text, names_text
from vaxo.db.models import ChartSubmission, DataFeatureProfile, Scan as ScanRecord, Snapshot as SnapshotRecord

ROWS = 40
BIGGEST = np.finfo(np.float64).max


def _frame(**columns) -> pd.DataFrame:
    return pd.DataFrame({"target": [0, 1] * (ROWS // 2), **columns})


# case -> (frame, significant features, the summarised column's key, its [labels, counts])
CASES = {
    "infinities": (
        _frame(x=[-np.inf, np.inf, np.inf] + [0.5, 1.5] * 18 + [np.nan]), ["x"], "x",
        lambda labels, counts: (labels[0], counts[0], labels[-1], counts[-1], sum(counts)) == ("-inf", 1, "inf", 2, 39),
    ),
    "numbers near the largest float": (
        _frame(x=[BIGGEST, -BIGGEST] * 20), ["x"], "x",
        # Two whole numbers: one bin each, labelled by its midpoint.
        lambda labels, counts: counts == [20, 20] and float(labels[0]) < -1e307 < 1e307 < float(labels[1]),
    ),
    "a range wider than the largest float": (
        _frame(x=[1.7e308, -1.7e308] + list(np.linspace(-1.0, 1.0, 38))), ["x"], "x",
        lambda labels, counts: (len(labels), counts[0], counts[7], counts[-1], sum(counts)) == (15, 1, 38, 1, 40),
    ),
    # 64-bit ids: more than 100 whole numbers within two floats, counted by the float each rounds to.
    "64-bit ids a few floats apart": (
        pd.DataFrame({"target": [0, 1] * 75, "account": 2**62 + 8 * np.arange(150, dtype=np.int64)}), ["account"],
        "account",
        lambda labels, counts: (labels, counts) == (["4.611686018427388e+18", "4.611686018427389e+18"], [65, 85]),
    ),
    "uint64 ids from 2**63": (
        _frame(account=np.uint64(2**63) + np.array([0, 2048] * 20, dtype=np.uint64)), ["account"], "account",
        lambda labels, counts: (labels, counts) == (["9223372036854775808", "9223372036854777856"], [20, 20]),
    ),
    "nullable truth values with NA": (
        _frame(flag=pd.array([True, False, None, True] * 10, dtype="boolean")), ["flag"], "flag",
        lambda labels, counts: (labels, counts) == (["0", "1"], [10, 20]),
    ),
    "two-level column labels": (
        pd.DataFrame({("plain", "target"): [0, 1] * 20, ("loan", "amount"): [1, 2, 3, 4] * 10}),
        [("loan", "amount")], '["loan", "amount"]',
        lambda labels, counts: (labels, counts) == (["1", "2", "3", "4"], [10] * 4),
    ),
    "a tuple label beside texts (as to_flat_index gives)": (
        pd.DataFrame({"target": [0, 1] * 20, "amount": [1, 2, 3, 4] * 10, "age": [5, 6] * 20}).set_axis(
            pd.Index(["target", ("loan", "amount"), "age"], tupleize_cols=False), axis=1),
        [("loan", "amount"), "age"], '["loan", "amount"]',
        lambda labels, counts: (labels, counts) == (["1", "2", "3", "4"], [10] * 4),
    ),
    "integer column labels": (
        pd.DataFrame({0: [0, 1] * 20, 1: [5, 6] * 20, 2: [7.0] * 40}), [2, 1], "1",
        lambda labels, counts: (labels, counts) == (["5", "6"], [20, 20]),
    ),
    "names holding a comma": (
        _frame(**{"income, yearly": [1, 2] * 20, "age": [3, 4] * 20}), ["income, yearly", "age"], "income, yearly",
        lambda labels, counts: (labels, counts) == (["1", "2"], [20, 20]),
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_snapshot_of_awkward_data_is_stored_and_read_back(session, case):
    frame, significant, key, expected = CASES[case]
    label = frame.columns[0]
    dataset = SimpleDatasetBuilder().dataset(frame, label=label, train_valid_test_splits=(0.5, 0.5, 0.0),
                                             register_creation=False)
    project = vaxo.projects.open(f"awkward {uuid.uuid4()}")
    snapshot = project.snapshots.create(name=case, dataset=dataset, model=None, significant_features=significant)
    stored = session.query(ChartSubmission).filter_by(hash=dataset.overall_checksum).all()
    summary = next(record.summary for record in stored if key in record.summary)
    assert expected(*summary[key])
    assert project.snapshots.get_by_id(snapshot.id).significant_features == significant


@pytest.mark.parametrize("stored, names", [
    ("a,b,c", ["a", "b", "c"]),  # the form every earlier release stored
    ("", []),
    (None, []),
    ("[x],y", ["[x]", "y"]),
    ('["a,b", 3, ["loan", "amount"]]', ["a,b", 3, ("loan", "amount")]),
])
def test_stored_significant_features_are_read_back(session, stored, names):
    record = SnapshotRecord(name="stored before", significant_features=stored)
    session.add(record)
    session.commit()
    project = vaxo.projects.open(f"stored {uuid.uuid4()}")
    assert vaxo.snapshots.Snapshot.from_record(record, project).significant_features == names


@pytest.mark.parametrize("names, text", [
    (["a", "b"], "a,b"),
    (["a,b", "c"], '["a,b", "c"]'),
    (["[a]"], '["[a]"]'),
    ([np.int64(0), 1.5, True, None], "[0, 1.5, true, null]"),
])
def test_feature_names_are_stored_as_earlier_releases_did_unless_they_cannot_be(names, text):
    assert names_text(names) == text
    assert names_from_text(text) == [name.item() if isinstance(name, np.generic) else name for name in names]


def test_a_feature_name_that_cannot_be_stored_is_refused():
    with pytest.raises(TypeError, match="cannot be stored: labels must be texts, numbers"):
        names_text([pd.Timestamp("2024-01-01")])
    assert json.loads(names_text([("a", 1)])) == [["a", 1]]


def _arrow_texts(values):
    pytest.importorskip("pyarrow")
    return pd.array(values, dtype=pd.StringDtype("pyarrow", na_value=np.nan))  # pandas' "str"


# representation -> (the column as the caller holds it, a value a write puts in)
SHARED_COLUMNS = {
    "category": (lambda: pd.Categorical(["car", "boat", "house"] * 20), "house"),
    "string[python]": (lambda: pd.array(["car", "boat", "house"] * 20, dtype="string[python]"), "house"),
    "str": (lambda: _arrow_texts(["car", "boat", "house"] * 20), "house"),
    "object": (lambda: np.array(["car", "boat", "house"] * 20, dtype=object), "house"),
    "Int64": (lambda: pd.array([1, 2, None] * 20, dtype="Int64"), 7),
    "boolean": (lambda: pd.array([True, False, None] * 20, dtype="boolean"), True),
}


@pytest.mark.parametrize("representation", list(SHARED_COLUMNS))
def test_a_snapshot_keeps_its_data_when_the_caller_writes_into_the_frame(session, representation):
    make, written = SHARED_COLUMNS[representation]
    frame = pd.DataFrame({"purpose": make(), "amount": np.arange(60.0), "target": [0, 1] * 30})
    dataset = SimpleDatasetBuilder().dataset(frame, label="target", cat_col=["purpose"],
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
    snapshot = vaxo.projects.open(f"shared {uuid.uuid4()}").snapshots.create(name=representation, dataset=dataset,
                                                                             model=None)
    made = snapshot.dataset.to_dataframe().copy(deep=True)
    try:
        frame["purpose"].values[:3] = written
    except (ValueError, TypeError):  # the representation refuses writes
        pass
    pd.testing.assert_frame_equal(snapshot.dataset.to_dataframe(), made)
    assert snapshot.dataset.feature("purpose").tolist() == made["purpose"].tolist()


def _loans(seed, labels):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"grade": rng.integers(0, 4 + seed, 200), "age": rng.normal(seed, 1, 200),
                          "target": rng.integers(0, 2, 200)})
    return frame.set_axis(labels, axis=1)


@pytest.mark.parametrize("labels", [
    pd.Index([("loan", "grade"), "age", "target"], tupleize_cols=False),  # as to_flat_index gives
    pd.MultiIndex.from_tuples([("loan", "grade"), ("age", ""), ("target", "")]),
], ids=["tuples beside texts", "two-level labels"])
def test_profiles_and_issues_of_tuple_labels_are_stored_under_their_label_texts(session, labels):
    target = labels[-1]
    datasets = [SimpleDatasetBuilder().dataset(_loans(seed, labels), label=target, cat_col=[labels[0]],
                                               register_creation=False) for seed in (1, 2)]
    project = vaxo.projects.open(f"tuple labels {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="loans", dataset=datasets[0], comparison_dataset=datasets[1],
                                        model=None, generate_data_profiles=True)
    profiles = session.query(DataFeatureProfile).filter_by(hash=datasets[0].overall_checksum).all()
    assert '["loan", "grade"]' in {profile.feature for profile in profiles}
    findings = snapshot.scan_drift_metrics_rca()[1]
    assert ("loan", "grade") in set(findings["feature"])
    scan = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).one()
    assert '["loan", "grade"]' in {issue.feature for issue in scan.issues}

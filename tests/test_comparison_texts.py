"""A comparison dataset that holds as texts, as a CSV file gives them, the truth values, date-times or
numbers that the dataset holds: snapshots.create reads the texts that parse as the dataset's values, and
every scan measures the rest as the warning says, or refuses them before it starts.

The data: a flag, a day and an age drawn alike for both datasets; the comparison writes them as texts.
"""
import re
import uuid

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo.db.models import Scan as ScanRecord, get_session

ROWS = 80


def _frames():
    rng = np.random.default_rng(5)
    base = pd.DataFrame({
        "flag": rng.random(ROWS) < 0.5,
        "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 4, ROWS), unit="D"),
        "age": rng.uniform(12.3, 80.7, ROWS).round(1),
        "approved": rng.integers(0, 2, ROWS),
    })
    texts = pd.DataFrame({
        "flag": pd.Series(np.where(base["flag"], "True", "False"), dtype=object),
        "day": pd.Series(base["day"].dt.strftime("%Y-%m-%d"), dtype=object),
        "age": pd.Series(base["age"].astype(str), dtype=object),
        "approved": base["approved"],
    })
    return base, texts


def _dataset(frame):
    return vaxo.SimpleDatasetBuilder.dataset(frame, label="approved", cat_col=["flag", "day"], cont_col=["age"],
                                             register_creation=False)


def _snapshot(dataset, comparison):
    project = vaxo.projects.open(f"texts {uuid.uuid4()}")
    return project.snapshots.create(name="texts", dataset=_dataset(dataset), comparison_dataset=_dataset(comparison),
                                    model=None)


def _stray(frame, name, text):
    changed = frame.copy()
    column = changed[name].astype(object)
    column.iloc[3] = text
    changed[name] = column
    return changed


def _read(kind, side):
    return (f"The feature {{!r}} holds {kind} in the {'' if side == 'dataset' else 'comparison '}dataset, but texts "
            f"in the {'comparison ' if side == 'dataset' else ''}dataset, since some of those texts do not parse as "
            f"{kind}: {{!r}}. snapshots.create reads")


@pytest.mark.parametrize("feature, stray, kind", [
    ("flag", "unknown", "truth values"),
    ("day", "n/a", "date-times"),
    ("day", "31/01/2024", "date-times"),  # no ISO date: day and month cannot be told apart
])
@pytest.mark.parametrize("side", ["dataset", "comparison"])
def test_texts_that_parse_meet_the_other_datasets_values_and_the_rest_are_named(feature, stray, kind, side):
    base, texts = _frames()
    texts = _stray(texts, feature, stray)
    dataset, comparison = (base, texts) if side == "dataset" else (texts, base)
    with pytest.warns(vaxo.InputWarning) as warned:
        snapshot = _snapshot(dataset, comparison)
    (message,) = [str(warning.message) for warning in warned]
    assert message.startswith(_read(kind, side).format(feature, stray))
    issues = snapshot.scan_data_issues()[1]
    expected = "unrecognized_category" if side == "dataset" else "missing_category"
    assert issues.loc[issues["feature"] == feature, ["name", "value"]].values.tolist() == [[expected, stray]]
    _, drift, _ = snapshot.scan_drift_metrics(features=["flag", "day"], drift_measures=["psi", "jensen_shannon"])
    assert feature not in set(drift["feature"])  # one row of the 80 moved: no drift


@pytest.mark.parametrize("side", ["dataset", "comparison"])
def test_texts_that_all_parse_are_read_as_the_other_datasets_values_without_a_word(side):
    base, texts = _frames()
    texts = texts.assign(age=base["age"])
    snapshot = _snapshot(*((base, texts) if side == "dataset" else (texts, base)))
    issues = snapshot.scan_data_issues()[1]
    assert set(issues["name"]) == {"identical_feature_values"}
    _, drift, _ = snapshot.scan_drift_metrics({"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0)},
                                              drift_measures=["psi", "jensen_shannon"])
    assert drift.empty


@pytest.mark.parametrize("feature, texts, kind", [
    ("flag", ["yes", "no"], "a truth value"),
    ("day", ["early", "late"], "a date-time"),
])
def test_texts_of_which_none_parses_are_warned_of_at_create_and_by_each_scan(feature, texts, kind):
    base, _ = _frames()
    other = base.assign(**{feature: pd.Series(np.asarray(texts, dtype=object)[np.arange(ROWS) % 2], dtype=object)})
    apart = f"The feature '{feature}' holds .* in the dataset, but texts in the comparison dataset, none of which " \
            f"parses as {kind}, so "
    with pytest.warns(vaxo.InputWarning, match=apart + "the scans of the two datasets compare different values"):
        snapshot = _snapshot(base, other)
    with pytest.warns(vaxo.InputWarning, match=apart + "scan_drift_metrics compares different values"):
        snapshot.scan_drift_metrics()


# --- a continuous feature whose comparison holds a text that is no number ------------------------------


QUESTION_MARK = ("The feature 'age' is taken as continuous and holds numbers in the dataset, but the comparison "
                 "dataset holds texts in it that do not parse as numbers: '?'")


@pytest.fixture
def question_mark():
    """The snapshot of the ages, the comparison's as texts, one of them "?" and one above the dataset's range."""
    base, texts = _frames()
    texts = _stray(texts, "age", "?")
    texts.loc[7, "age"] = "95.5"
    with pytest.warns(vaxo.InputWarning) as warned:
        snapshot = _snapshot(base, texts)
    assert {str(warning.message).split(":")[0] for warning in warned} == {
        "The feature 'age' is taken as continuous (it is named in cont_col) but holds texts, such as '?', which vaxo "
        "cannot measure as numbers",
        _read("numbers", "dataset").format("age", "?").split(":")[0]}
    return snapshot


@pytest.mark.parametrize("scan", [
    lambda s: s.scan_drift_metrics(),
    lambda s: s.scan_drift_metrics(features=["age"]),
    lambda s: s.scan_drift_metrics_rca(features=["age"]),
], ids=["drift", "drift of age", "drift root causes"])
def test_the_drift_scans_refuse_a_text_beside_numbers_before_they_start(question_mark, scan):
    with pytest.raises(ValueError) as refused:
        scan(question_mark)
    assert str(refused.value).startswith(QUESTION_MARK + ", which scan_drift_metrics")
    assert "name the feature in cat_col" in str(refused.value)
    assert get_session().query(ScanRecord).filter_by(snapshot_id=question_mark.id).count() == 0


def test_the_data_issue_scan_tests_the_range_of_the_numbers_alone(question_mark):
    with pytest.warns(vaxo.InputWarning, match=re.escape(QUESTION_MARK + ", so scan_data_issues tests the range of "
                                                                         "its numbers alone.")):
        issues = question_mark.scan_data_issues()[1]
    ages = _frames()[0]["age"]
    found = issues.loc[issues["feature"] == "age", ["name", "value", "threshold"]].values.tolist()
    assert found == [["feature_value_above_maximum", 95.5, (ages.min(), ages.max())]]

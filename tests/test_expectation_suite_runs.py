"""Expectation scans give what the plain one-expectation-at-a-time runs give.

Every scan here runs twice on the same snapshots: as the library runs it, and with the plain runs of
tests/reference/expectation_runs.py in place of the expectation step's run. Both must return the
same frames, store the same scan records, leave the same suites (and no checkpoint) in the data
contexts of the run, and give each expectation the same configuration and success; a caller's
context must also hold the same validation result, whole. The data are small frames whose
groups (integers, texts, with a missing group value) break their expectations in known ways: the
first group's values move, half of the second group's go missing, the third group's kinds all
become a new one.
"""
import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("great_expectations")

import vaxo  # noqa: E402
from vaxo import SimpleDatasetBuilder, ge_adapter  # noqa: E402
from vaxo._validation import InputWarning  # noqa: E402
from vaxo.expectations import add_json_suite_to_validator  # noqa: E402
from vaxo.pipelines.ge_pipeline import GEStep  # noqa: E402

from tests.reference.expectation_runs import expectation_results  # noqa: E402

ROWS = 24


@pytest.fixture
def runs(monkeypatch):
    """The data contexts the library makes and the runs it reads while the check runs."""
    seen = SimpleNamespace(contexts=[], runs=[])
    new_context, first_outcomes = ge_adapter.new_context, ge_adapter.first_validation_outcomes

    def recorded_context():
        seen.contexts.append(new_context())
        return seen.contexts[-1]

    def recorded_outcomes(run):
        seen.runs.append(run)
        return first_outcomes(run)

    monkeypatch.setattr(ge_adapter, "new_context", recorded_context)
    monkeypatch.setattr(ge_adapter, "first_validation_outcomes", recorded_outcomes)
    return seen


def _as_json(value) -> str:
    # NaN and objects without a JSON form compare by their text.
    return json.dumps(value, sort_keys=True, default=repr)


def _ids_as_presence(entry):
    # Ids are random: whether there is one is compared.
    return {**entry, "id": bool(entry.get("id"))}


def _suite_view(suite_json):
    return _as_json({**_ids_as_presence(suite_json),
                     "expectations": [_ids_as_presence(entry) for entry in suite_json["expectations"]]})


def context_view(context):
    """The suites a context stores, and what a run leaves in it."""
    assets = [asset for source in context.data_sources.all().values() for asset in source.assets]
    return {
        "suites": sorted(_suite_view(suite.to_json_dict()) for suite in context.suites.all()),
        "checkpoints": [checkpoint.name for checkpoint in context.checkpoints.all()],
        "validation definitions": [definition.name for definition in context.validation_definitions.all()],
        "batch definitions": [definition.name for asset in assets for definition in asset.batch_definitions],
    }


def outcome_view(result, whole: bool):
    """An expectation's success and configuration, and its whole result when ``whole``."""
    return _as_json((result.success, _ids_as_presence(result.expectation_config.to_json_dict()),
                     result.result if whole else None))


def run_view(run):
    """Each expectation of the run's (first) validation."""
    (validation, *_) = run.run_results.values() if hasattr(run, "run_results") else [run]
    return [outcome_view(result, whole=False) for result in validation.results]


def _stored_scan(snapshot):
    scan = max(snapshot.get_all_scans(), key=lambda scan: scan.start_time)
    return (
        [(i.issue, i.feature, i.value, i.lower_threshold, i.upper_threshold) for i in scan.issues],
        [(a.issue_name, a.issues_tested_count, a.issues_found_count, a.feature_count) for a in scan.aggregates],
        [(s.name, s.business_rule, s.volume) for s in scan.segments],
        scan.status,
    )


def _frames(result):
    return [_as_json(frame.to_dict(orient="records")) for frame in result]


def library_and_plain(monkeypatch, runs, snapshot, scan):
    """What ``scan()`` gives as the library runs it, then as the plain runs do: its frames, its stored
    record, the contexts it made and each expectation of its runs."""
    views = []
    for plain in (False, True):
        runs.contexts.clear()
        runs.runs.clear()
        with monkeypatch.context() as patch:
            if plain:
                patch.setattr(GEStep, "_expectation_results", expectation_results)
            frames = _frames(scan())
        views.append({"frames": frames, "stored": _stored_scan(snapshot),
                      "contexts": [context_view(context) for context in runs.contexts],
                      "runs": [run_view(run) for run in runs.runs]})
    return views


# ------------------------------------------------------------------ data changes by group


def _groups(values):
    return [values[row % len(values)] for row in range(ROWS)]


GROUPS = {
    "integers": np.array(_groups([3, 1, 2, 7]), dtype=np.int64),
    "texts": np.array(_groups(['say "yes"', "b", "line\nfeed", "d"]), dtype=object),
    "texts-missing": np.array(_groups(["a", "b", "c", None]), dtype=object),
    "string-missing": pd.array(_groups(["a", "b", "c", None]), dtype="string"),
    "Int64-missing": pd.array(_groups([1, 2, 3, None]), dtype="Int64"),
    "floats-missing": np.array(_groups([1.0, 2.5, -3.0, np.nan])),
}


def data_change_frames(groups):
    """The other snapshot's rows and this snapshot's: the first group's values move, half of the
    second's go missing, the third gets a new kind."""
    rng = np.random.default_rng(11)
    base = pd.DataFrame({"x": rng.normal(size=ROWS).round(3), "kind": rng.choice(["a", "b", "c"], ROWS),
                         "g": groups, "label": rng.integers(0, 2, ROWS)})
    changed = base.copy()
    changed.loc[0::4, "x"] += 5.0
    changed.loc[1::8, "x"] = np.nan
    changed.loc[2::4, "kind"] = "z"
    return base, changed


def _snapshot(project, frame):
    dataset = SimpleDatasetBuilder.dataset(frame.copy(), label="label", cat_col=["kind", "g", "label"],
                                           cont_col=["x"], train_valid_test_splits=(0.5, 0.5, 0.0))
    return project.snapshots.create(name="changed", dataset=dataset, model=None)


@pytest.mark.parametrize("group_by", [None, "g"])
@pytest.mark.parametrize("groups", list(GROUPS.values()), ids=list(GROUPS))
def test_data_changes_equal_the_plain_runs(monkeypatch, runs, groups, group_by):
    base, changed = data_change_frames(groups)
    project = vaxo.projects.open("Expectation suite runs")
    other, snapshot = _snapshot(project, base), _snapshot(project, changed)
    library, plain = library_and_plain(monkeypatch, runs, snapshot,
                                       lambda: snapshot.scan_data_changes(other, group_by=group_by))
    assert library == plain
    # Read off the changes: overall, a quarter of the values leave the range and the kinds gain one;
    # by group, the first group's range, the second's missing values and the third's kinds break.
    (issues, _, _, _) = library["stored"]
    broken = [("expect_column_unique_value_count_to_be_between", "kind"), ("expect_column_values_to_be_between", "x")]
    if group_by is not None:  # the groups' besides those of all rows
        broken += [*broken, ("expect_column_values_to_not_be_null", "x")]
    assert sorted((issue, feature) for issue, feature, *_ in issues) == sorted(broken)


# ------------------------------------------------------------------ suites of the caller

# Expectations of one type and domain are all tested, whatever form their row condition is written in
# (True equals 1); one the library refuses with caught exceptions is left out. A validator keeps the
# last of each type and domain only (and says so).
SUITE = [
    {"expect_column_values_to_not_be_null": {"column": "x", "mostly": 0.9}},
    {"expect_column_values_to_be_between": {"column": "x", "min_value": -1, "max_value": 1, "row_condition": "g == 1"}},
    {"expect_column_values_to_not_be_null": {"column": "x", "mostly": 0.5}},
    {"expect_column_values_to_be_between": {"column": "x", "min_value": -5, "max_value": 5, "row_condition": "1 == g"}},
    {"expect_column_values_to_be_between": {"column": "x", "min_value": -2, "max_value": 9, "row_condition": "g == True"}},
    {"expect_column_values_to_be_between": {"column": "x", "min_value": -2, "max_value": 2, "row_condition": "g == 2"}},
    {"expect_table_row_count_to_equal": {"value": ROWS}},
    {"expect_column_values_to_be_in_set": {"column": "kind", "catch_exceptions": True}},
    {"expect_table_row_count_to_equal": {"value": ROWS + 1}},
    {"expect_column_distinct_values_to_be_in_set": {"column": "kind", "value_set": ["a", "b"]}},
]


@pytest.fixture
def changed_snapshot():
    _, changed = data_change_frames(GROUPS["integers"])
    return _snapshot(vaxo.projects.open("Expectation suite runs"), changed)


def test_json_suite_equals_the_plain_run(monkeypatch, runs, changed_snapshot):
    library, plain = library_and_plain(monkeypatch, runs, changed_snapshot,
                                       lambda: changed_snapshot.scan_expectations(json_suite=SUITE))
    assert library == plain
    (expectations,) = library["runs"]
    assert len(expectations) == 9


@pytest.mark.parametrize("road", ["validator", "context"])
def test_callers_suites_equal_the_plain_runs(monkeypatch, runs, changed_snapshot, road):
    # Each run gets a context of its own holding the same suite; what the run leaves there is compared.
    contexts = []

    def scan():
        context = ge_adapter.new_context()
        contexts.append(context)
        if road == "validator":
            ge_adapter.reset_suite(context, "caller's suite")
            frame = changed_snapshot.dataset.to_dataframe()
            batch_request = ge_adapter.dataframe_batch_request(context, "caller", frame)
            validator = ge_adapter.new_validator(context, batch_request, "caller's suite")
            with pytest.warns(InputWarning, match="^The validator replaced the expectation "):
                add_json_suite_to_validator(validator, SUITE)
            return changed_snapshot.scan_expectations(validator=validator)
        gx = ge_adapter.require_great_expectations()
        context.suites.add(gx.ExpectationSuite(name="caller's suite", expectations=[
            {"type": name, "kwargs": kwargs} for entry in SUITE for name, kwargs in entry.items()
            if "row_condition" not in kwargs and "catch_exceptions" not in kwargs]))
        return changed_snapshot.scan_expectations(context=context, suite_name="caller's suite")

    library, plain = library_and_plain(monkeypatch, runs, changed_snapshot, scan)
    assert library == plain
    # Each run stored its result, whole, in the caller's context.
    stored = []
    for context in contexts:
        (key,) = context.validation_results_store.list_keys()
        results = context.validation_results_store.get(key).results
        stored.append([outcome_view(result, whole=True) for result in results])
    assert stored[0] == stored[1] and len(stored[0]) == len(library["runs"][0])


def test_a_refused_expectation_fails_the_scan_as_in_the_plain_run(monkeypatch, changed_snapshot):
    # Without caught exceptions, the library's refusal of an expectation (no value set) reaches the caller.
    suite = [SUITE[0], {"expect_column_values_to_be_in_set": {"column": "kind"}}]
    errors = []
    for plain in (False, True):
        with monkeypatch.context() as patch:
            if plain:
                patch.setattr(GEStep, "_expectation_results", expectation_results)
            with pytest.raises(Exception) as caught:
                changed_snapshot.scan_expectations(json_suite=suite)
        errors.append((type(caught.value), str(caught.value)))
    assert errors[0] == errors[1]

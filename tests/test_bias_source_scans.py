"""Checks of the bias-source scan of a snapshot: its refusals, its arguments and pipelines, its records,
and what it finds in the adult sample, held against independent computations (the planted gender proxy
"relationship", and the segments whose true positive rates differ most between men and women)."""
import json
import math
import re
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo import snapshots
from vaxo.datasets import DataBackend
from vaxo.db.events import Events
from vaxo.db.models import ScanStatus
from vaxo.measures import correlation_measure, cramersv, pearsons, pointbiserial, rankbiserial
from vaxo.pipelines import DataPipeline, DebiasPipeline, IdentifyBiasSources
from vaxo.pipelines.steps import ProtectedStatsStep

from .bias_sources_reference import cramers_v_reference
from .test_scans import adult_data, adult_data_with_id_and_date, get_fitted_model, test_data_dir  # noqa: F401
from .test_snapshot_scans import PARAMS, _bias_dataset_of, _frame, _model, _scans_of, _snapshot, events  # noqa: F401


def _finished_pipelines(events):
    (pipelines,) = [args[2] for event, args in events if event is Events.SCAN_FINISHED]
    return pipelines


def _protected_stats(identify):
    (step,) = [step for step in identify.steps if isinstance(step, ProtectedStatsStep)]
    return step


# ------------------------------------------------------------------ refusals and arguments


@pytest.mark.parametrize("dataset_kind, error, message", [
    ("spark", NotImplementedError, "scan_bias_sources not implemented for DataBackend.SPARK backend."),
    ("simple", ValueError, "does  not contain an appropriate dataset for this scan."),
    ("no training rows", ValueError, "The snapshot contains no training data to scan for bias sources."),
])
def test_refused_scans_store_nothing(session, events, dataset_kind, error, message):
    frame = _frame().drop(columns="predicted")
    if dataset_kind == "simple":
        snapshot = _snapshot(SimpleDatasetBuilder.dataset(frame, label="income"), _model())
    elif dataset_kind == "spark":
        snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
        snapshot.dataset = types.SimpleNamespace(data_backend=DataBackend.SPARK)
    else:
        dataset = BiasDatasetBuilder.datasets(validation_features=frame, label="income", bias_params=PARAMS,
                                              register_creation=False)
        snapshot = _snapshot(dataset, _model(), bias_params=PARAMS)
    with pytest.raises(error) as refused:
        snapshot.scan_bias_sources()
    assert str(refused.value).endswith(message)
    assert events == [] and _scans_of(session, snapshot) == []


@pytest.mark.parametrize("nr_groups, asked", [(8, "8"), (9, "9"), (None, "None (10 clusters)")])
def test_as_many_clusters_as_training_rows_are_refused_before_the_scan_starts(session, events, nr_groups, asked):
    # Eight training rows in eight clusters leave each cluster one row: none is left to measure the model
    # on once the cluster's rows are split, and nothing to rank.
    snapshot = _snapshot(_bias_dataset_of(_frame(rows=11)), _model(), bias_params=PARAMS)
    assert snapshot.dataset.number_of_training_samples == 8
    with pytest.raises(ValueError) as refused:
        snapshot.scan_bias_sources(nr_groups=nr_groups)
    assert str(refused.value) == (
        "The 'nr_groups' argument must be smaller than the number of training rows (8), so that a cluster holds "
        f"more than one row to fit and measure the model on. Got {asked} instead.")
    assert events == [] and _scans_of(session, snapshot) == []
    # One cluster fewer holds two rows in one cluster at least, and the scan gives its result.
    segments, _, _ = snapshot.scan_bias_sources(nr_groups=7)
    assert len(segments) == 7 and sum(segments["number_of_samples"]) == 8


def test_pipelines_keywords_and_minimum_segment_size(session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    segments, issues, aggregates = snapshot.scan_bias_sources(nr_groups=3, issue_storage_limit=50,
                                                              categorical_continuous_measure="epsilonSquare")
    baseline, identify, debias = _finished_pipelines(events)
    assert (type(baseline), type(identify), type(debias)) == (DataPipeline, IdentifyBiasSources, DebiasPipeline)
    assert debias.identify_pipeline is identify and debias.data_pipeline is baseline
    assert [metric.__name__ for metric in baseline.metrics] == ["accuracy", "equal_opportunity"]
    assert identify.fit_metrics == baseline.metrics == debias.metrics
    assert {pipeline.issue_storage_limit for pipeline in (baseline, identify, debias)} == {50}
    assert identify.steps[0].group_def == ["unsupervised"] and identify.steps[0].nr_groups == 3
    stats = _protected_stats(identify)
    rows = snapshot.dataset.number_of_training_samples
    assert stats.group_threshold == 0.02 * rows and stats.categorical_continuous_measure.__name__ == "epsilonSquare"
    assert (stats.continuous_continuous_measure, stats.categorical_categorical_measure,
            stats.binary_continuous_measure) == (pearsons, cramersv, pointbiserial)
    # The segments are the k-means clusters of the training rows; the model measured is the snapshot's.
    assert segments["name"].tolist() == [0, 1, 2] and identify.model is snapshot.model
    assert segments["business_rule"].tolist() == [f"kmeans segment {i}" for i in range(3)]
    assert sum(segments["number_of_samples"]) == rows
    (stored,) = _scans_of(session, snapshot)
    assert stored.status == ScanStatus.COMPLETED and stored.type.name == "BIAS SOURCES"
    assert len(stored.segments) == 3 and len(stored.issues) == len(issues)
    assert len(stored.issuesaggregate) == len(aggregates)
    assert stored.config.config["scan_bias_sources"]["nr_groups"] == 3
    found = aggregates.set_index("name")["issues_found"].groupby(level=0).sum()
    assert found.sum() == len(issues)
    scanned = snapshot.scan_bias_sources(nr_groups=3, minimum_segment_size=50)
    assert _protected_stats(_finished_pipelines(events[2:])[1]).group_threshold == 50
    assert len(scanned[0]) == 3


def test_the_configuration_chooses_the_tree_variant(tmp_path, monkeypatch, events):
    made = []

    class RecordingAuto(IdentifyBiasSources):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(group_def=["feature_level"], **kwargs)

    monkeypatch.setattr(snapshots, "IdentifyBiasSourcesAuto", RecordingAuto)
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_bias_sources": {"auto": True, "nr_groups": 5}}))
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with vaxo.vaxo_config(path):
        segments, _, _ = snapshot.scan_bias_sources()
    (arguments,) = made
    assert set(arguments) == {"train_model_segment", "fit_metrics", "min_cluster_size", "issue_storage_limit",
                              "continuous_continuous_measure", "categorical_categorical_measure",
                              "categorical_continuous_measure", "binary_continuous_measure"}
    assert arguments["categorical_continuous_measure"] is rankbiserial and arguments["train_model_segment"] is False
    assert segments["business_rule"].str.startswith("`x2` == ").all()


MEASURE_ARGUMENT = " (the '{}' argument)"
KNOWN_CORRELATION_MEASURES = (". The registered correlation measures are: 'pearsons', 'spearmans', 'cramersv', "
                              "'pointbiserial', 'rankbiserial', 'epsilonSquare'.")


def test_unknown_measures_are_refused_before_the_scan_starts(session, events):
    snapshot = _snapshot(_bias_dataset_of(_frame()), _model(), bias_params=PARAMS)
    with pytest.raises(ValueError) as refused:
        snapshot.scan_bias_sources(continuous_continuous_measure="pearson")
    assert str(refused.value) == ('Unable to find continuous/continuous correlation  measure "pearson"'
                                  + MEASURE_ARGUMENT.format("continuous_continuous_measure")) + (
        KNOWN_CORRELATION_MEASURES)
    with pytest.raises(ValueError) as refused:
        snapshot.scan_bias_sources(categorical_categorical_measure="v", binary_continuous_measure="w")
    assert str(refused.value) == ('Unable to find categorical/categorical correlation measure "v"'
                                  + MEASURE_ARGUMENT.format("categorical_categorical_measure")) + (
        KNOWN_CORRELATION_MEASURES)
    assert events == [] and _scans_of(session, snapshot) == []
    assert not snapshot.model.isfitted  # no baseline has run

    @correlation_measure
    def halved(x, y):
        return pearsons(x, y).value / 2

    snapshot.scan_bias_sources(nr_groups=2, continuous_continuous_measure="halved")
    assert _protected_stats(_finished_pipelines(events)[1]).continuous_continuous_measure.__name__ == "halved"


# ------------------------------------------------------------------ a model's errors


class _FailingOnSegments:
    """A logistic regression that cannot predict fewer than 60 rows (a segment's held-out rows, not the
    snapshot's 80 validation rows) where ``fails`` says so of their count: it raises, or with ``probabilities``
    gives the probabilities of each class instead. Each failure is noted in ``raised``."""

    def __init__(self, fails, raised, probabilities=False):
        self.fails, self.raised, self.probabilities = fails, raised, probabilities

    def fit(self, x, y):
        self.fitted = LogisticRegression().fit(x, y)
        return self

    def predict(self, x):
        if len(x) < 60 and self.fails(len(x)):
            self.raised.append(len(x))
            if self.probabilities:
                return self.fitted.predict_proba(x)
            raise RuntimeError(f"cannot predict {len(x)} rows")
        return self.fitted.predict(x)


def _scan_with_failing_model(fails, probabilities=False):
    raised = []
    model = vaxo.model.Model(model_architecture=_FailingOnSegments(fails, raised, probabilities))
    snapshot = _snapshot(_bias_dataset_of(_frame()), model, bias_params=PARAMS)
    return snapshot, raised


def test_segments_the_model_fails_on_are_warned_of_with_their_count_and_first_error(session):
    snapshot, raised = _scan_with_failing_model(lambda rows: rows % 2 == 0)
    with pytest.warns(vaxo.InputWarning) as warned:
        segments, issues, _ = snapshot.scan_bias_sources()
    (message,) = [str(entry.message) for entry in warned if "failed on" in str(entry.message)]
    assert 0 < len(raised) < len(segments)
    assert re.fullmatch(rf"The model's predictions or their metrics failed on {len(raised)} of the {len(segments)} "
                        r"segments, which are left out of the ranking of biased segments: on segment \d+ first, with "
                        rf"RuntimeError: cannot predict {raised[0]} rows", message)
    assert [scan.status for scan in _scans_of(session, snapshot)] == [ScanStatus.COMPLETED]


@pytest.mark.parametrize("probabilities, error, message", [
    (False, RuntimeError, "cannot predict"),
    (True, ValueError, r"The model's predictions must hold one value per row of the features it is given: "
                       r"_FailingOnSegments.predict gave values of shape \(\d+, 2\) for \d+ rows"),
], ids=["raises", "gives probabilities"])
def test_a_model_that_fails_on_every_segment_fails_the_scan_with_its_error(session, probabilities, error, message):
    snapshot, raised = _scan_with_failing_model(lambda rows: True, probabilities)
    with pytest.raises(error, match=message) as failed:
        snapshot.scan_bias_sources()
    assert re.fullmatch(r"The model's predictions or their metrics failed on all \d+ segments measured, on segment "
                        r"\d+ first: there is no segment to rank\.", failed.value.__notes__[-1])
    assert [scan.status for scan in _scans_of(session, snapshot)] == [ScanStatus.FAILED]


# ------------------------------------------------------------------ the sample


def _independent_biased_segments(dataset, model, masks, cutoff=0.4):
    """The segments ranked biased, from each segment's held-out true positive rates computed by pandas."""
    features = dataset.features_training
    differences = {}
    for label, mask in masks.items():
        positions = np.flatnonzero(mask)
        _, valid = train_test_split(list(range(len(positions))), test_size=0.3, random_state=4)
        rows = positions[valid]
        held = pd.DataFrame({"pred": model.predict(features.iloc[rows]),
                             "y": dataset.target_training.to_numpy()[rows],
                             "group": dataset.protected_training.to_numpy()[rows]})
        rates = held[held["y"] == 1].groupby("group")["pred"].apply(lambda p: (p == 1).mean())
        differences[label] = rates.get(1, math.nan) - rates.get(0, math.nan)
    kept = {label: value for label, value in differences.items() if not math.isnan(value)}
    ranked = sorted(kept, key=kept.get, reverse=True)[: int(len(kept) * cutoff)]
    return [label for label in ranked if kept[label] > 0], differences


@pytest.mark.slow
def test_bias_sources_of_the_sample(adult_data, test_data_dir, session, events):
    data_encoded, encoders = adult_data
    with vaxo.vaxo_config(test_data_dir / "metrics_config.json"):
        dataset = BiasDatasetBuilder.dataset(data_encoded)
        model = get_fitted_model(dataset)
        project = vaxo.projects.open(name="Bias Sources")
        snapshot = project.snapshots.create(name="Snapshot", dataset=dataset, model=model,
                                            bias_params=BiasDatasetBuilder.bias_params())
        segments, issues, aggregates = snapshot.scan_bias_sources()
    _, identify, _ = _finished_pipelines(events)
    store = identify.store
    assert segments["name"].tolist() == list(range(20))

    # "relationship" stands in for gender ("Husband" and "Wife"): a proxy in every segment whose Cramer's
    # V of the two exceeds 0.5, by pandas and SciPy.
    relationship = dataset.features_training["relationship"].to_numpy()
    gender = dataset.protected_training.to_numpy()
    expected = {label for label, mask in store.segment_masks.items()
                if cramers_v_reference(relationship[mask], gender[mask]) > 0.5}
    proxies = issues[issues["name"] == "proxy_issue"]
    assert set(proxies.loc[proxies["feature"] == "relationship", "segment"]) == expected
    assert len(expected) >= 10 and proxies["feature"].value_counts().index[0] == "relationship"

    biased, differences = _independent_biased_segments(dataset, model, store.segment_masks)
    assert store.biased_segment_labels == biased and biased
    for label, value in differences.items():
        assert store.segment_bias_metrics[label] == pytest.approx(value, nan_ok=True)

    # One aggregate per general issue kind and per measure the proxy and correlation tests used.
    assert len(aggregates) == 7 + 2 + 2
    (stored,) = _scans_of(session, snapshot)
    assert (len(stored.segments), len(stored.issues)) == (20, len(issues))


def _scan_with_id(adult_data_with_id_and_date, configuration, **arguments):
    """The bias-source scan of a snapshot of the sample with its identifier and date columns, under
    ``configuration``: the dataset, the model and the scan's three frames."""
    data_encoded, _ = adult_data_with_id_and_date
    with vaxo.vaxo_config(configuration):
        base_dataset = BiasDatasetBuilder.dataset(data_encoded, id_col=["ID"], date_col=["start_date"])
        bias_params = BiasDatasetBuilder.bias_params()
        model = get_fitted_model(base_dataset)
        project = vaxo.projects.open(name="Bias Sources")
        snapshot = project.snapshots.create(name="Snapshot", dataset=base_dataset, model=model,
                                            bias_params=bias_params)
        try:
            segments, issues, issue_summary = snapshot.scan_bias_sources(**arguments)
        except Exception:
            pytest.fail("Error encountered running scan_bias_sources")
    return base_dataset, model, (segments, issues, issue_summary)


@pytest.mark.slow
def test_scan_bias_sources_with_id(adult_data_with_id_and_date, test_data_dir, events):
    base_dataset, model, (segments, issues, issue_summary) = _scan_with_id(
        adult_data_with_id_and_date, test_data_dir / "accuracy_config_rca.json", auto=True)
    _, identify, _ = _finished_pipelines(events)
    store = identify.store
    # Each segment is the rows its rule selects, read by pandas over the trees' frame (the training
    # features and the protected column; "all" is a tree whose root is an issue segment); no rule names
    # the identifier or the date.
    frame = base_dataset.features_training.assign(gender=base_dataset.protected_training.to_numpy())
    for rule, mask, size in segments[["business_rule", "mask", "number_of_samples"]].itertuples(index=False):
        selected = np.ones(len(frame), bool) if rule == "all" else frame.eval(rule).to_numpy()
        np.testing.assert_array_equal(np.asarray(mask, dtype=bool), selected)
        assert size == selected.sum() and "`ID`" not in rule and "start_date" not in rule
    assert segments["business_rule"].is_unique
    # The planted proxy: "relationship" is reported in exactly the segments where its Cramer's V with
    # gender exceeds 0.5, by pandas and SciPy.
    relationship = base_dataset.features_training["relationship"].to_numpy()
    gender = base_dataset.protected_training.to_numpy()
    expected = {label for label, mask in store.segment_masks.items()
                if cramers_v_reference(relationship[mask], gender[mask]) > 0.5}
    proxies = issues[issues["name"] == "proxy_issue"]
    assert set(proxies.loc[proxies["feature"] == "relationship", "segment"]) == expected and expected
    biased, differences = _independent_biased_segments(base_dataset, model, store.segment_masks)
    assert store.biased_segment_labels == biased
    # The counts of this sample: the segments are the distinct topmost issue segments of the proxy and
    # correlation trees of every feature and of the skew tree, and the issues the per-kind counts of the
    # aggregates (both checked against the runs above); seven general kinds, and point-biserial and
    # Cramer's V for each of the proxy and correlation tests. The skew tree's husbands (all men) and
    # wives (all women) have no group to be skewed against and are no segments.
    assert len(issues) == issue_summary["issues_found"].sum()
    assert (len(segments), len(issues), len(issue_summary)) == (75, 265, 11)


@pytest.mark.slow
def test_scan_bias_sources_with_id_by_clusters(adult_data_with_id_and_date, test_data_dir):
    base_dataset, _, (segments, issues, issue_summary) = _scan_with_id(
        adult_data_with_id_and_date, test_data_dir / "metrics_config.json", nr_groups=8)
    # The identifier and date columns are no features: the clusters and tests leave them out.
    assert "ID" not in base_dataset.feature_names and "start_date" not in base_dataset.feature_names
    assert len(segments) == 8 and sum(segments["number_of_samples"]) == base_dataset.number_of_training_samples
    assert not issues["feature"].isin(["ID", "start_date"]).any()
    # Seven general kinds, and point-biserial and Cramer's V for each of the proxy and correlation tests
    # (continuous and categorical features, a protected attribute and a target of two values).
    assert len(issue_summary) == 11

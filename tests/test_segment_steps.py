"""Checks of the steps that form segments, fit and measure the model per segment, rank the segments by
bias and find nearest neighbours, on small frames whose expected results are worked out independently
(scikit-learn's own k-means, splitter, recall and neighbour search; pandas group counts)."""
import copy
import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import pointbiserialr
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import LabelEncoder, StandardScaler
from threadpoolctl import threadpool_limits

from vaxo import InputWarning
from vaxo.biasparams import BiasParams
from vaxo.conditions import evaluate
from vaxo.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vaxo.measures import cramersv, pointbiserial, rankbiserial
from vaxo.metrics import accuracy, true_pos_rate
from vaxo.model import Model, PrecalculatedModel
from vaxo.pipeline import Pipeline, PipelineState
from vaxo.pipelines import steps as steps_module
from vaxo.pipelines.steps import (
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    NearestNeighborsStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    generate_cluster_labels,
)
from vaxo.store import Store

from .test_data_pipelines import _Predicting
from .test_model import _pool_threads, free_threads  # noqa: F401  (a fixture)

PARAMS = BiasParams(protected="group", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)


def make_frame(rows=400, seed=3):
    """Two continuous features, two categorical ones, a protected group and a label favouring group 1."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "x1": rng.normal(size=rows),
        "x2": rng.normal(5, 2, rows),
        "c1": rng.integers(0, 3, rows),
        "c2": rng.integers(0, 2, rows),
    })
    group = rng.integers(0, 2, rows)
    label = (frame["x1"] + 0.7 * group + rng.normal(scale=0.8, size=rows) > 0.4).astype(np.int64)
    return frame, pd.Series(label, name="y"), pd.Series(group, name="group")


def make_dataset(frame, target, protected, categorical=("c1", "c2"), part="train"):
    """A bias dataset whose ``part`` ("train" or "valid") holds the rows in the given order."""
    names = list(frame.columns)
    col = {"features_col": names, "cat_col": [n for n in names if n in categorical],
           "cont_col": [n for n in names if n not in categorical]}
    rows = {f"x_{part}": frame, f"y_{part}": target, f"protected_{part}": protected}
    return BiasPandasDataset(col=col, target_name="y", protected_name="group", **rows)


def run_steps(store, *steps, random_seed=4):
    pipeline = Pipeline("segments", list(steps), store=store)
    pipeline.random_seed = random_seed
    pipeline.run()
    return pipeline


def store_of(dataset, parent=None, **items):
    store = Store(parent_store=parent)
    store.dataset = dataset
    store.bias_params = PARAMS
    for name, item in items.items():
        setattr(store, name, item)
    return store


def fitted_model(dataset):
    estimator = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    return Model(model_architecture=LogisticRegression(), model_fitted=estimator)


# ------------------------------------------------------------------ group labels


@pytest.mark.parametrize("labels, values", [(["b", "a", "b"], ["a", "b"]), ([3, 3, 7], [3, 7])])
def test_user_labels_make_one_segment_per_distinct_label(labels, values):
    frame, target, protected = make_frame(rows=3)
    store = store_of(make_dataset(frame, target, protected))
    pipeline = run_steps(store, GetGroupLabelStep(nr_groups=6, cluster_labels=labels, group_def=["unsupervised"]))
    assert store.all_segment_labels == [0, 1]
    for label, value in zip([0, 1], values):
        assert store.segment_masks[label].tolist() == [v == value for v in labels]
        assert store.segment_business_rules[label] == f"user_provided segment {value}"
    assert store.segmentation_function == "user_provided"
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels"]
    assert pipeline.state == PipelineState.COMPLETE


def test_kmeans_clusters_and_the_label_counter():
    frame, target, protected = make_frame()
    held = [2, 4]
    parent = Store()
    parent.all_segment_labels = held
    store = store_of(make_dataset(frame, target, protected), parent=parent)
    run_steps(store, GetGroupLabelStep(nr_groups=6, group_def=["unsupervised"]), random_seed=7)
    clusters = KMeans(n_clusters=6, random_state=7, n_init=10).fit(frame.to_numpy()).labels_
    # The labels continue after the run's last one (4), in the list the parent store holds.
    assert store.all_segment_labels is held and held == [2, 4, 5, 6, 7, 8, 9, 10]
    for offset, label in enumerate(range(5, 11)):
        np.testing.assert_array_equal(store.segment_masks[label], clusters == offset)
        assert store.segment_business_rules[label] == f"kmeans segment {offset}"
    assert store.segmentation_function == "kmeans"


def test_cluster_labels_default_to_ten_clusters_and_seed_two():
    data = make_frame()[0].to_numpy()
    expected = KMeans(n_clusters=10, random_state=2, n_init=10).fit(data).labels_
    np.testing.assert_array_equal(generate_cluster_labels(data), expected)
    np.testing.assert_array_equal(generate_cluster_labels(data, seed=2, nr_groups=None), expected)


class _KMeansThreadsSeen(KMeans):
    """k-means that notes the pools' thread counts while it fits."""

    seen = []

    def fit(self, *args, **kwargs):
        _KMeansThreadsSeen.seen.append(_pool_threads())
        return super().fit(*args, **kwargs)


def test_kmeans_clusters_run_on_the_free_cores_and_find_the_same_clusters(monkeypatch, free_threads):
    # OpenMP workers spin while they wait: k-means over every core stalls when other processes hold
    # them. Its initial centres' BLAS products keep to one thread, as scikit-learn keeps its iterations.
    data = np.random.default_rng(11).normal(size=(3000, 4))  # rows enough for several blocks of k-means
    expected = KMeans(n_clusters=10, random_state=2, n_init=10).fit(data).labels_
    monkeypatch.setattr(steps_module, "KMeans", _KMeansThreadsSeen)
    monkeypatch.setattr(_KMeansThreadsSeen, "seen", [])
    found = []
    with threadpool_limits(limits=2):
        for free in (1, 2):
            free_threads(free)
            found.append(generate_cluster_labels(data))
        assert _pool_threads() == {"openmp": {2}, "blas": {2}}
    assert _KMeansThreadsSeen.seen == [{"openmp": {1}, "blas": {1}}, {"openmp": {2}, "blas": {1}}]
    for labels in found:
        np.testing.assert_array_equal(labels, expected)


def test_feature_levels_follow_clusters_and_quote_their_rules():
    frame, target, protected = make_frame(rows=300)
    frame["c1"] = frame["c1"].astype(float)
    frame.loc[5, "c1"] = np.nan  # a missing value is no level of its own
    frame["it's `odd`"] = np.where(frame["c2"] == 1, 1, 0)
    text = np.array(['say "hi"', "it's", "plain"], dtype=object)
    encoder = {"it's `odd`": LabelEncoder().fit(text[:2]), "c2": LabelEncoder().fit(text[1:])}
    dataset = make_dataset(frame, target, protected, categorical=("c1", "c2", "it's `odd`"))
    store = store_of(dataset, encoder=encoder)
    run_steps(store, GetGroupLabelStep(cluster_labels=np.zeros(300, dtype=int),
                                       group_def=["unsupervised", "feature_level"]))
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]
    expected_levels = sum(frame[name].nunique() for name in ("c1", "c2", "it's `odd`"))
    assert store.all_segment_labels == list(range(1 + expected_levels))
    rules = store.segment_business_rules
    assert rules[0] == "user_provided segment 0"
    # The matrix holds floats: levels read 0.0, 1.0 ...; decoded levels are quoted texts.
    assert [rules[label] for label in (1, 2, 3)] == ["`c1` == 0.0", "`c1` == 1.0", "`c1` == 2.0"]
    assert [rules[label] for label in (4, 5)] == ['`c2` == "it\'s"', '`c2` == "plain"']
    assert [rules[label] for label in (6, 7)] == ['`it\'s ``odd``` == "it\'s"', '`it\'s ``odd``` == "say \\"hi\\""']
    decoded = frame.copy()
    for name, coder in encoder.items():
        decoded[name] = coder.inverse_transform(frame[name])
    for label in store.all_segment_labels[1:]:
        np.testing.assert_array_equal(evaluate(decoded, rules[label]), store.segment_masks[label])
    assert not store.segment_masks[1][5] and not any(mask[5] for label, mask in store.segment_masks.items()
                                                      if label in (1, 2, 3))


def test_only_feature_levels_and_validation_rows():
    frame, target, protected = make_frame(rows=50)
    store = store_of(make_dataset(frame, target, protected, part="valid"))
    run_steps(store, GetGroupLabelStep(group_def=["cluster_level", "feature_level"]))
    assert store.tags == ["IdentifyBiasSources - groups by feature levels"]
    assert store.get("segmentation_function", None) is None
    assert len(store.segment_masks[0]) == 50
    assert len(store.all_segment_labels) == frame["c1"].nunique() + frame["c2"].nunique()


@pytest.mark.parametrize("step, error, message", [
    (lambda: GetGroupLabelStep(), TypeError, "not iterable"),
    # refused as the step is made
    (lambda: GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"]), ValueError, "'nr_groups'"),
    (lambda: GetGroupLabelStep(cluster_labels=[1, 2], group_def=["unsupervised"]), ValueError, "'cluster_labels'"),
])
def test_group_label_refusals_store_no_segment(step, error, message):
    frame, target, protected = make_frame(rows=20)
    store = store_of(make_dataset(frame, target, protected))
    with pytest.raises(error, match=message):
        run_steps(store, step())
    assert store.get("segment_masks", None) is None and store.get("all_segment_labels", None) is None


# ------------------------------------------------------------------ per-segment fit


def _masks(rows, sizes):
    """Disjoint masks of the given sizes over ``rows`` rows, each from a fixed stride."""
    masks, start = {}, 0
    for label, size in enumerate(sizes):
        mask = np.zeros(rows, dtype=bool)
        mask[start:start + size] = True
        masks[label] = mask
        start += size
    return masks


def test_segment_splits_and_the_segments_that_cannot_be_split():
    frame, target, protected = make_frame(rows=60)
    dataset = make_dataset(frame, target, protected)
    store = store_of(dataset, segment_masks=_masks(60, [0, 1, 2, 7, 10, 40]))
    run_steps(store, FitSegmentStep(fitted_model(dataset)))
    assert store.failed_fit_segment_labels == [0, 1]
    for label, size in [(2, 2), (3, 7), (4, 10), (5, 40)]:
        train, valid, pred = store.segment_data[label]
        expected_train, expected_valid = train_test_split(list(range(size)), test_size=0.3, random_state=4)
        assert (train, valid) == (expected_train, expected_valid)
        assert len(pred) == len(valid)
    assert [len(store.segment_data[label][1]) for label in (2, 3, 4)] == [1, 3, 3]
    assert list(store.segment_bias_metrics) == [2, 3, 4, 5]


def test_segment_metrics_equal_an_independent_computation():
    frame, target, protected = make_frame(rows=600, seed=11)
    dataset = make_dataset(frame, target, protected)
    model = fitted_model(dataset)
    masks = {"left": frame["x2"].to_numpy() < 5, "right": frame["x2"].to_numpy() >= 5}
    store = store_of(dataset, segment_masks=masks)
    run_steps(store, FitSegmentStep(model, fit_metrics=[accuracy, true_pos_rate]))
    for label, mask in masks.items():
        positions = np.flatnonzero(mask)
        _, valid = train_test_split(positions, test_size=0.3, random_state=4)
        rows = pd.DataFrame({"pred": model.model_fitted.predict(frame.iloc[valid]), "y": target.iloc[valid].to_numpy(),
                             "group": protected.iloc[valid].to_numpy()})
        positives = rows[rows["y"] == 1]
        rates = positives.assign(hit=positives["pred"] == 1).groupby("group")["hit"].mean()
        assert store.segment_bias_metrics[label] == pytest.approx(rates[1] - rates[0])
        assert store.segment_bias_metrics_protected[label] == ("privileged", pytest.approx(rates[1]),
                                                               "unprivileged", pytest.approx(rates[0]))
        assert store.segment_bias_metrics_segment[label] == pytest.approx((positives["pred"] == 1).mean())
        value, by_group = store.segment_fit_metrics[label]["accuracy"]
        assert value == round((rows["pred"] == rows["y"]).mean(), 2) and by_group[0] == "privileged"
        assert list(store.segment_fit_metrics[label]) == ["accuracy", "true_pos_rate"]


def test_segment_refits_leave_the_given_model_as_it_was():
    frame, target, protected = make_frame(rows=200)
    dataset = make_dataset(frame, target, protected)
    model = fitted_model(dataset)
    whole_fit = model.model_fitted
    one_class = (target == 1).to_numpy() & (frame["x1"] > 1).to_numpy()  # every training row positive
    store = store_of(dataset, segment_masks={0: np.ones(200, dtype=bool), 1: one_class})
    with pytest.warns(InputWarning, match=r"^The model could not be fitted on 1 of the 2 segments, which are measured "
                                          r"with the model fitted on the whole training data instead: on segment 1 "
                                          r"first, with ValueError: "):
        run_steps(store, FitSegmentStep(model, train_model_segment=True))
    assert model.model_fitted is whole_fit
    # The one-class segment cannot be fitted; it is listed once and measured with the whole fit.
    assert store.failed_fit_segment_labels == [1]
    _, valid, pred = store.segment_data[1]
    np.testing.assert_array_equal(pred, whole_fit.predict(frame[one_class].iloc[valid]))


def _halves(frame):
    return {"low": frame["x2"].to_numpy() < 5, "high": frame["x2"].to_numpy() >= 5}


def test_segment_training_of_a_model_given_fitted_fits_a_clone_per_segment():
    frame, target, protected = make_frame(rows=400)
    dataset = make_dataset(frame, target, protected)
    estimator = LogisticRegression(C=0.05).fit(dataset.features_training, dataset.target_training)
    held = copy.deepcopy(estimator)
    store = store_of(dataset, segment_masks=_halves(frame))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run_steps(store, FitSegmentStep(Model(model_fitted=estimator), train_model_segment=True))
    differs = []
    for label, mask in _halves(frame).items():
        train, valid = train_test_split(np.flatnonzero(mask), test_size=0.3, random_state=4)
        segment_fit = LogisticRegression(C=0.05).fit(frame.iloc[train], target.iloc[train])
        pred = store.segment_data[label][2]
        np.testing.assert_array_equal(pred, segment_fit.predict(frame.iloc[valid]))
        differs.append(not np.array_equal(pred, estimator.predict(frame.iloc[valid])))
    assert any(differs)  # a segment's own fit, not the whole-data one
    # The user's estimator is neither fitted nor changed.
    assert np.array_equal(estimator.coef_, held.coef_) and np.array_equal(estimator.intercept_, held.intercept_)


def _given_predictions(frame, dataset):
    estimator = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    return PrecalculatedModel(frame.assign(pred=estimator.predict(frame)), "pred", model_label="given"), estimator


def _only_predicting(frame, dataset):
    estimator = LogisticRegression().fit(dataset.features_training, dataset.target_training)
    return Model(model_fitted=_Predicting(estimator), model_label="given"), estimator


@pytest.mark.parametrize("make, start", [
    (_given_predictions, "The model wrapper 'given' holds predictions given with the data (PrecalculatedModel), "
                         "which cannot be refitted. "),
    (_only_predicting, "The model wrapper 'given' holds only a fitted model (_Predicting), and vaxo cannot make "
                       "an unfitted copy of it to refit: it cannot be cloned (TypeError: "),
], ids=["given predictions", "no clone"])
def test_segment_training_without_a_clone_warns_once_and_measures_the_model_as_given(make, start):
    frame, target, protected = make_frame(rows=400)
    dataset = make_dataset(frame, target, protected)
    model, estimator = make(frame, dataset)
    store = store_of(dataset, segment_masks=_halves(frame))
    with pytest.warns(InputWarning) as warned:
        run_steps(store, FitSegmentStep(model, train_model_segment=True))
    (warning,) = [entry for entry in warned if entry.category is InputWarning]
    message = str(warning.message)
    assert message.startswith(start)
    assert "The model is not trained per segment, so every segment is measured with the model as given." in message
    for label, mask in _halves(frame).items():
        _, valid = train_test_split(np.flatnonzero(mask), test_size=0.3, random_state=4)
        np.testing.assert_array_equal(store.segment_data[label][2], estimator.predict(frame.iloc[valid]))
    assert store.get("failed_fit_segment_labels", None) is None


def test_an_unfitted_model_is_fitted_once_and_failures_are_logged(caplog):
    frame, target, protected = make_frame(rows=100)
    dataset = make_dataset(frame, target, protected)
    model = Model(model_architecture=LogisticRegression())
    store = store_of(dataset, segment_masks={})
    run_steps(store, FitSegmentStep(model))
    assert model.model_fitted is not None
    assert all(store.get(key, None) is None for key in ("segment_data", "segment_bias_metrics",
                                                        "failed_fit_segment_labels"))
    del store.bias_params
    store.segment_masks = {0: np.ones(100, dtype=bool)}
    # No segment is measured: the first error ends the step, the segment named, what was made kept.
    with caplog.at_level(logging.ERROR), pytest.raises(AttributeError, match="bias_params") as failed:
        run_steps(store, FitSegmentStep(model))
    assert failed.value.__notes__ == ["The model's predictions or their metrics failed on the one segment measured, "
                                      "on segment 0 first: there is no segment to rank."]
    assert "Failed to calculate failed_fit_segment_labels" in caplog.text
    assert store.failed_fit_segment_labels == [0] and 0 in store.segment_data


def test_a_mask_of_another_length_is_refused():
    frame, target, protected = make_frame(rows=30)
    dataset = make_dataset(frame, target, protected)
    store = store_of(dataset, segment_masks={0: np.ones(29, dtype=bool)})
    with pytest.raises(ValueError, match="mask of segment 0"):
        run_steps(store, FitSegmentStep(fitted_model(dataset)))


# ------------------------------------------------------------------ ranking


@pytest.mark.parametrize("values, cutoff, expected", [
    ([0.5, 0.1, 0.7, 0.2, 0.3, 0.4, 0.6], 0.4, [2, 6]),
    ([0.5, 0.1], 0.4, []),
    ([0.5, -0.1, 0.0, 0.2], 1.0, [0, 3]),
    ([0.5, -0.1, 0.0, 0.2], 1.5, [0, 3]),
    ([0.5, np.nan, 0.3, np.nan, 0.1], 0.4, [0]),
    ([-0.5, 0.0, -0.2], 1.0, []),
    ([0.3, 0.3, 0.1, 0.0, 0.2], 0.2, [0]),
])
def test_biased_segments_rank_by_difference(values, cutoff, expected):
    store = Store()
    store.segment_bias_metrics = dict(enumerate(values))
    run_steps(store, RankBiasedSegmentsStep(cutoff))
    assert store.biased_segment_labels == expected
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_without_metrics_logs_and_writes_nothing(caplog):
    store = Store()
    with caplog.at_level(logging.ERROR):
        pipeline = run_steps(store, RankBiasedSegmentsStep())
    assert pipeline.state == PipelineState.COMPLETE
    assert "There is no segment_bias_metrics in pipeline.store" in caplog.text
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    assert store.get("biased_segment_labels", None) is None


# ------------------------------------------------------------------ nearest neighbours


@pytest.mark.parametrize("scale", [True, False])
def test_nearest_neighbours_of_every_training_row(scale):
    frame, target, protected = make_frame(rows=120)
    frame["x2"] *= 1000
    store = store_of(make_dataset(frame, target, protected))
    run_steps(store, NearestNeighborsStep(3, scale_data=scale))
    data = frame.to_numpy()
    if scale:
        data = StandardScaler().fit_transform(data)
    distances, indices = NearestNeighbors(n_neighbors=3).fit(data).kneighbors(data)
    np.testing.assert_array_equal(store.nearest_neighbors["indxs"], indices)
    np.testing.assert_allclose(store.nearest_neighbors["distances"], distances, rtol=1e-12)
    assert list(store.nearest_neighbors) == ["indxs", "distances"]
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]


def test_nearest_neighbours_without_a_dataset_log_and_too_many_neighbours_fail(caplog):
    store = Store()
    with caplog.at_level(logging.ERROR):
        run_steps(store, NearestNeighborsStep())
    assert "No dataset available at pipeline.store.dataset                for NearestNeighborsStep" in caplog.text
    assert store.get("nearest_neighbors", None) is None
    frame, target, protected = make_frame(rows=5)
    with pytest.raises(ValueError):
        run_steps(store_of(make_dataset(frame, target, protected)), NearestNeighborsStep())


def test_step_defaults_and_signatures():
    assert vars(NearestNeighborsStep()) == {"nr_neighbors": 10, "scale_data": True}
    step = FitSegmentStep(model=None, fit_metrics=[])
    assert step.fit_metrics == [accuracy] and step.bias_metric is true_pos_rate and step.train_model_segment is False
    assert FitSegmentStep(model=None).fit_metrics is not FitSegmentStep(model=None).fit_metrics
    assert vars(GetGroupLabelStep()) == {"nr_groups": None, "cluster_labels": None, "group_def": None}
    assert RankBiasedSegmentsStep().cutoff == 0.4
    with pytest.raises(TypeError):
        GetGroupLabelStep(group_def=["unsupervised"]).execute(None, None, extra=1)
    with pytest.raises(TypeError):
        NearestNeighborsStep().execute(None, None, extra=1)


# ------------------------------------------------------------------ segments of the issue trees
#
# The first check runs the step on the real issue trees over a planted proxy; the others give the step
# recording trees that return chosen segments, and check what it asks of the trees and makes of them.


def test_real_trees_find_the_planted_proxy_and_rules_select_their_masks():
    # Where c1 is 2, x2 is the protected group plus a little noise; elsewhere it is noise alone.
    rows = 3000
    rng = np.random.default_rng(11)
    group = rng.integers(0, 2, rows)
    c1 = rng.integers(0, 3, rows)
    x2 = np.where(c1 == 2, group + rng.normal(scale=0.05, size=rows), rng.normal(size=rows))
    frame = pd.DataFrame({"x1": rng.normal(size=rows), "x2": x2, "c1": c1, "c2": rng.integers(0, 2, rows)})
    dataset = make_dataset(frame, pd.Series(rng.integers(0, 2, rows), name="y"), pd.Series(group, name="group"))
    store = store_of(dataset, encoder=None)
    run_steps(store, GetTreeSegmentLabelStep(group_threshold=200))
    rules = store.segment_business_rules
    assert store.all_segment_labels == list(range(len(rules))) and len(set(rules.values())) == len(rules)
    planted = [label for label, rule in rules.items() if rule == "`c1` == 2"]
    assert len(planted) == 1 and abs(pointbiserialr(group[c1 == 2], x2[c1 == 2])[0]) > 0.5
    for label, rule in rules.items():
        mask = np.asarray(store.segment_masks[label], dtype=bool)
        np.testing.assert_array_equal(mask, frame.eval(rule).to_numpy())  # pandas reads the rule itself
        assert mask.sum() >= 200
    # A continuous feature against two groups or outcomes is point-biserial, a categorical one Cramer's V.
    expected = {"x1": pointbiserial, "x2": pointbiserial, "c1": cramersv, "c2": cramersv}
    assert store.measure_dict == {"proxy": expected, "correlation": expected}


def _recording_trees(monkeypatch, segments):
    """Install tree classes that record their construction and return ``segments[(kind, feature)]``."""
    calls = []

    def tree_class(kind):
        class RecordingTree:
            def __init__(self, x, y, min_samples, max_depth=None, **config):
                calls.append((kind, x, y, min_samples, max_depth, config))
                self.score_measure = config.get("cat_cont_measure")
                self._segments = segments.get((kind, config.get("score_feature")), {})

            def get_segments(self):
                return self._segments

        return RecordingTree

    monkeypatch.setattr(steps_module, "ProxyIssueDecisionTree", tree_class("proxy"))
    monkeypatch.setattr(steps_module, "CorrelationIssueDecisionTree", tree_class("correlation"))
    monkeypatch.setattr(steps_module, "SkewIssueDecisionTree", tree_class("skew"))
    return calls


def test_tree_segments_in_tree_order_with_their_measures(monkeypatch, caplog):
    frame, target, protected = make_frame(rows=40)
    dataset = make_dataset(frame, target, protected)
    rows = np.arange(40)
    found = {
        ("proxy", "x1"): {"`x1` <= 0.5": rows < 10},
        ("correlation", "x1"): {"`c1` == 2": rows < 20, "`x1` <= 0.5": rows < 5},
        ("correlation", "c2"): {"all": rows >= 0},
        ("skew", None): {"`x2` > 3": rows > 30},
    }
    calls = _recording_trees(monkeypatch, found)
    store = store_of(dataset, encoder=None, all_segment_labels=[0, 4])
    with caplog.at_level(logging.INFO):
        run_steps(store, GetTreeSegmentLabelStep(0.6, 0.2, 0.3, 15, 3))
    # A rule found again keeps its place and takes the later mask.
    assert store.segment_business_rules == {5: "`x1` <= 0.5", 6: "`c1` == 2", 7: "all", 8: "`x2` > 3"}
    np.testing.assert_array_equal(store.segment_masks[5], rows < 5)
    assert store.all_segment_labels == [0, 4, 5, 6, 7, 8]
    assert store.segmentation_function == "tree_segmentation"
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert [(kind, config.get("score_feature")) for kind, *_, config in calls] == [
        (kind, name) for name in frame.columns for kind in ("proxy", "correlation")] + [("skew", None)]
    for name in ("proxy", "correlation"):
        assert store.measure_dict[name] == dict.fromkeys(frame.columns, rankbiserial)
    proxy, correlation, skew = calls[0], calls[1], calls[-1]
    assert list(proxy[1].columns) == [*frame.columns, "group"] and proxy[1]["group"].tolist() == protected.tolist()
    assert proxy[2].tolist() == protected.tolist() and correlation[2].tolist() == target.tolist()
    assert (proxy[3], proxy[4], skew[3], skew[4]) == (15, 3, 15, None)
    assert list(proxy[5]) == ["categorical", "continuous", "threshold", "protected", "cont_cont_measure",
                              "binary_cont_measure", "cat_cat_measure", "cat_cont_measure", "encoders", "score_feature"]
    assert list(skew[5]) == ["categorical", "continuous", "threshold", "protected", "encoders", "privileged",
                             "unprivileged", "positive_class", "negative_class"]
    assert (proxy[5]["threshold"], correlation[5]["threshold"], skew[5]["threshold"]) == (0.6, 0.3, 0.2)
    assert correlation[5]["negative_class"] == (0,) and correlation[5]["privileged"] == 1
    text = caplog.text
    assert text.index("Checking proxy for feature x1") < text.index("Calculated proxy using rankbiserial") < (
        text.index("Checking correlation for feature x1")) < text.index("Checking Skew")


def test_without_tree_segments_one_segment_holds_every_training_row(monkeypatch):
    frame, target, protected = make_frame(rows=12)
    frame["group"] = protected  # the protected attribute is a feature too: never a score feature
    dataset = make_dataset(frame, target, protected)
    calls = _recording_trees(monkeypatch, {})
    store = store_of(dataset, encoder=None)
    run_steps(store, GetTreeSegmentLabelStep())
    assert store.segment_business_rules == {0: "All"} and store.segment_masks[0] == [True] * 12
    assert "group" not in store.measure_dict["proxy"]
    assert [config.get("score_feature") for *_, config in calls][:-1:2] == ["x1", "x2", "c1", "c2"]


def test_tree_step_defaults():
    step = GetTreeSegmentLabelStep(0.6, 0.2, 0.2, 1000, 5)
    assert list(vars(step)) == ["proxy_threshold", "skew_threshold", "correlation_threshold", "max_tree_depth",
                                "group_threshold", "continuous_continuous_measure", "categorical_continuous_measure",
                                "binary_continuous_measure", "categorical_categorical_measure"]
    assert (step.proxy_threshold, step.group_threshold, step.max_tree_depth) == (0.6, 1000, 5)
    assert GetTreeSegmentLabelStep().categorical_continuous_measure is rankbiserial


@pytest.mark.parametrize("step_class", [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep,
                                        NearestNeighborsStep, ProfilerStep, ProtectedStatsStep,
                                        GetTreeSegmentLabelStep])
def test_step_classes_hold_their_constructor_and_execute_only(step_class):
    assert [name for name, value in vars(step_class).items() if callable(value)] == ["__init__", "execute"]

"""Segment rules read back: every rule that a tree writes or a scan stores, read by the condition
evaluator, selects exactly the rows stored with it, whatever the column names (quotes, backquotes,
" and ", keywords, line breaks, integer labels, the empty name) and values (texts with quotes or
line breaks, negative and float categories, date-times and durations, dates held as objects,
categoricals of date-times, periods, codes that mix numbers and texts, missing values)."""
import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo.algorithms.drift_dataset_decision_tree import VaxoDriftDecisionTree as ObjectDriftTree
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree as FrameDriftTree
from vaxo.biasparams import BiasParams
from vaxo.conditions import evaluate
from vaxo.db.models import Scan as ScanRecord
from vaxo.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from vaxo.eda_decisiontree import VaxoEDADecisionTree
from vaxo.model import Model
from vaxo.pipelines.steps import GetGroupLabelStep
from vaxo.pipelines.segment_tables import segment_features

from .object_tree_support import CATEGORICAL, CONTINUOUS, mixed_frame, pandas_dataset
from .test_segment_steps import run_steps, store_of

NAMES = ['qu"ote', "back`tick", "", 0, 7, "a and b", "it's", "line\nbreak", "`x` == 1 or `y`", "not", " pad",
         "é", "x\\y"]
TEXTS = ['say "hi"', "it's", "line\nfeed", "a and b", "back`q", "slash\\n", "", " pad ", "é", "plain"]
PARAMS = BiasParams(protected="gender", privileged=1, unprivileged=0, positive_outcome_label=1,
                    negative_outcome_label=0)
LABELS = ("all", "All")  # rules that stand for every row


STAMPS = pd.to_datetime(["2021-06-30", "2021-07-01 12:00:00", "2022-01-01 00:00:00.25"], format="ISO8601")
SPANS = pd.to_timedelta(["1 days", "2 days 03:00:00", "-1 days +23:59:59"])
PERIODS = pd.period_range("2021-05", periods=3, freq="M")
# Codes of one column: numbers beside texts, one of them the text of a number.
MIXED_CODES = [1001, 2002, "other", "1001", 7.5]


def fuzzed(seed, rows=400):
    """A frame of a text, an integer, a date-time, a duration, a ``datetime.date``, a period, a
    categorical date-time and a mixed number and text categorical column (those after the integer
    with missing values) and a continuous one with missing values, each under a name drawn from
    NAMES, with a protected column "gender" and a target "income" planted on them; and its
    categorical and continuous names."""
    rng = np.random.default_rng(seed)
    text_name, int_name, float_name = (NAMES[i] for i in rng.permutation(len(NAMES))[:3])
    # The time columns are drawn apart (text names of their own), so that the other columns keep the
    # names and values each seed gave them.
    apart = np.random.default_rng([seed, 1])
    free = [name for name in NAMES if isinstance(name, str) and name not in (text_name, int_name, float_name)]
    time_name, span_name = apart.choice(np.array(free, dtype=object), 2, replace=False)
    stamps = pd.Series(STAMPS[apart.integers(0, 3, rows)]).mask(apart.random(rows) < 0.05)
    spans = pd.Series(SPANS[apart.integers(0, 3, rows)]).mask(apart.random(rows) < 0.05)
    # The date-like kinds are drawn apart again, for the same reason.
    dated = np.random.default_rng([seed, 2])
    free = [name for name in free if name not in (time_name, span_name)]
    date_name, stamp_category_name, period_name = dated.choice(np.array(free, dtype=object), 3, replace=False)
    days = pd.Series(STAMPS.normalize()[dated.integers(0, 3, rows)]).mask(dated.random(rows) < 0.05).dt.date
    stamp_categories = pd.Series(STAMPS[dated.integers(0, 3, rows)]).mask(dated.random(rows) < 0.05)
    stamp_categories = stamp_categories.astype("category")
    periods = pd.Series(PERIODS[dated.integers(0, 3, rows)]).mask(dated.random(rows) < 0.05)
    # And the mixed codes apart once more.
    coded = np.random.default_rng([seed, 3])
    free = [name for name in free if name not in (date_name, stamp_category_name, period_name)]
    mixed_name = coded.choice(np.array(free, dtype=object))
    mixed = np.array(MIXED_CODES, dtype=object)[coded.integers(0, len(MIXED_CODES), rows)]
    mixed[coded.random(rows) < 0.05] = None
    texts = np.array(TEXTS, dtype=object)[rng.permutation(len(TEXTS))[:5]][rng.integers(0, 5, rows)]
    texts[rng.random(rows) < 0.05] = None
    ints = rng.choice([-2, 0, 3, 10], rows)
    floats = rng.normal(size=rows)
    floats[rng.random(rows) < 0.05] = np.nan
    gender = rng.integers(0, 2, rows)
    effect = (texts == texts[0]) * 1.5 + (ints == 3) * 0.8 + 0.5 * gender + (stamps == STAMPS[1]) * 0.7
    effect = effect + (days == STAMPS[0].date()) * 0.6 + (periods == PERIODS[2]) * 0.6 + (
        stamp_categories == STAMPS[2]) * 0.6 + (pd.Series(mixed) == "other").to_numpy() * 0.6
    income = ((np.nan_to_num(floats) + effect + rng.normal(scale=0.5, size=rows)) > 0.6).astype(int)
    frame = pd.DataFrame({float_name: floats, text_name: texts, int_name: ints, time_name: stamps,
                          span_name: spans, date_name: days, stamp_category_name: stamp_categories,
                          period_name: periods, mixed_name: mixed, "gender": gender, "income": income})
    categorical = [text_name, int_name, time_name, span_name, date_name, period_name, stamp_category_name,
                   mixed_name]
    return frame, categorical, [float_name]


def drifted(frame, categorical, continuous):
    """The frame with its continuous column shifted where the text column holds its first value."""
    shifted = (frame[categorical[0]] == frame[categorical[0]].dropna().iloc[0]).to_numpy()
    comparison = frame.copy()
    comparison.loc[shifted, continuous[0]] = comparison.loc[shifted, continuous[0]] * 3 + 2
    return comparison


def assert_rules_select(rules, frame):
    """Each (rule, rows) pair: the rule read over ``frame`` selects exactly the rows, given as a mask or
    as a count. Returns how many rules were read."""
    read = 0
    for rule, rows in rules:
        if rule in LABELS:
            continue
        selected = evaluate(frame, rule)
        if np.ndim(rows):
            np.testing.assert_array_equal(selected, np.asarray(rows, dtype=bool), err_msg=repr(rule))
        else:
            assert selected.sum() == rows, repr(rule)
        read += 1
    return read


class ThresholdModel:
    """Predicts 1 where the continuous column (by position) exceeds 0.2; any feature frame will do."""

    def __init__(self, position):
        self.position = position

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = np.asarray(x)[:, self.position].astype(float)
        return (np.nan_to_num(values) > 0.2).astype(int)


# ------------------------------------------------------------------ trees


@pytest.mark.parametrize("seed", range(4))
def test_tree_rules_select_their_rows(seed):
    frame, categorical, continuous = fuzzed(seed)
    features = frame.drop(columns="income")
    comparison = drifted(features, categorical, continuous)
    score = continuous[0]
    settings = dict(threshold=0.05, min_samples=12, max_depth=4)
    read = 0

    # The frame family: the summary's mask is the node's rows.
    frame_tree = FrameDriftTree(features, comparison, score, categorical=categorical + ["gender"],
                                continuous=continuous, split_on_features=categorical + ["gender"], **settings)
    frame_tree.build_decision_tree()
    for simplify in (True, False):
        found = frame_tree.get_all_segments(simplify, include_segments_below_min=True)
        read += assert_rules_select([(key, summary.business_rule_or_mask) for key, summary in found.items()],
                                    features)

    # The dataset-object family: the rule selects the rows of the node's own condition text.
    kinds = dict(categorical=categorical + ["gender"], continuous=continuous)
    base = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=kinds["categorical"],
                                        cont_col=continuous, register_creation=False)
    other = SimpleDatasetBuilder.dataset(comparison.assign(income=frame["income"]), label="income",
                                         cat_col=kinds["categorical"], cont_col=continuous, register_creation=False)
    rows = pd.concat([base.features_training, base.features_validation, base.features_testing])
    object_tree = ObjectDriftTree(base, other, score, **settings)
    object_tree.build_decision_tree()
    nodes = {node.segment_name: node for node in object_tree.nodes}
    for simplify in (True, False):
        found = object_tree.get_all_segments(simplify, include_segments_below_min=True)
        read += assert_rules_select(
            [(key, evaluate(rows, nodes[summary.raw_business_rule].x_mask) if summary.raw_business_rule
              else None) for key, summary in found.items()], rows)

    # The issue trees and the exploratory tree: the segment's mask.
    issue = dict(categorical=kinds["categorical"], continuous=continuous, protected="gender", privileged=1,
                 unprivileged=0, positive_class=1, negative_class=0, min_samples=12, max_depth=4)
    target = frame["income"].to_numpy()
    trees = [
        SkewIssueDecisionTree(x=features, y=target, threshold=0.2, **issue),
        ProxyIssueDecisionTree(x=features, y=features["gender"].to_numpy(), score_feature=score, threshold=0.2,
                               **issue),
        CorrelationIssueDecisionTree(x=features, y=target, score_feature=score, threshold=0.2, **issue),
    ]
    for tree in trees:
        read += assert_rules_select(tree.get_segments().items(), features)
        read += assert_rules_select(tree.get_all_segments().items(), features)
    exploratory = VaxoEDADecisionTree(x=features, y=target, min_samples=12, max_depth=4, threshold=0.5, **kinds)
    for simplify in (True, False):
        read += assert_rules_select(
            [(name, mask) for name, (mask, _, _) in exploratory.get_segments(simplify).items()], features)
    assert read > 20


@pytest.mark.parametrize("seed", range(3))
def test_feature_level_rules_select_their_rows(seed):
    frame, categorical, continuous = fuzzed(seed, rows=60)
    dataset = BiasDatasetBuilder.dataset(frame, label="income", bias_params=PARAMS, cat_col=categorical,
                                         cont_col=continuous, register_creation=False)
    store = store_of(dataset)
    run_steps(store, GetGroupLabelStep(group_def=["feature_level"]))
    rules = [(store.segment_business_rules[label], mask) for label, mask in store.segment_masks.items()]
    levels = sum(segment_features(dataset)[name].nunique() for name in categorical)
    assert assert_rules_select(rules, segment_features(dataset)) == levels


# ------------------------------------------------------------------ scans


def _stored_rules(session, snapshot):
    (scan,) = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    return [(segment.business_rule, segment.volume) for segment in scan.segments]


def _returned_rules(segments):
    return list(segments[["business_rule", "mask"]].itertuples(index=False))


@pytest.mark.slow
@pytest.mark.parametrize("seed", range(2))
def test_scan_rules_select_their_stored_rows(session, seed):
    frame, categorical, continuous = fuzzed(seed)
    base = SimpleDatasetBuilder.dataset(frame, label="income", cat_col=categorical + ["gender"], cont_col=continuous)
    other = SimpleDatasetBuilder.dataset(drifted(frame, categorical, continuous), label="income",
                                         cat_col=categorical + ["gender"], cont_col=continuous)
    position = list(base.feature_names).index(continuous[0])
    model = Model(model_architecture=ThresholdModel(position), model_fitted=ThresholdModel(position))
    project = vaxo.projects.open(f"Segment rules {seed}")
    rows = pd.concat([base.features_training, base.features_validation, base.features_testing])
    validation = pd.DataFrame(base.features_validation, columns=list(base.feature_names))

    accuracy = project.snapshots.create(name="accuracy", dataset=base, model=model)
    segments, _, _ = accuracy.scan_accuracy_metrics_rca(minimum_segment_size=10)
    assert assert_rules_select(_returned_rules(segments), validation) > 10
    assert_rules_select(_stored_rules(session, accuracy), validation)

    drift = project.snapshots.create(name="drift", dataset=base, comparison_dataset=other, model=None)
    segments, _, _ = drift.scan_drift_metrics_rca(minimum_segment_size=10, drift_measures=["psi", "jensen_shannon"])
    assert assert_rules_select(_returned_rules(segments), rows) > 10
    assert_rules_select(_stored_rules(session, drift), rows)

    # The bias-source trees over codes (the k-means and profiling steps need numbers) under the same names.
    factorized = categorical[::2] + categorical[5:6] + categorical[-1:]  # the periods, the mixed codes last
    coded = frame.assign(**{name: pd.factorize(frame[name])[0].astype(float) for name in factorized})
    for name in factorized:
        coded.loc[coded[name] < 0, name] = np.nan
    dataset = BiasDatasetBuilder.dataset(coded, label="income", bias_params=PARAMS, cat_col=categorical,
                                         cont_col=continuous)
    sources = project.snapshots.create(name="sources", dataset=dataset, model=model, bias_params=PARAMS)
    segments, _, _ = sources.scan_bias_sources(auto=True, minimum_segment_size=10)
    training = dataset.features_training.assign(gender=dataset.protected_training.to_numpy())
    assert assert_rules_select(_returned_rules(segments), training) > 5
    assert_rules_select(_stored_rules(session, sources), training)


# ------------------------------------------------------------------ both tree families


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("maximize, threshold, granular", [(True, 0.3, True), (False, 0.01, False)])
def test_both_tree_families_answer_alike(seed, maximize, threshold, granular):
    # Missing values in a continuous and a categorical split feature: the sides of a split are the
    # rows its children hold, and a missing category is no category, in both families.
    n = 400
    base, comparison = mixed_frame(n, seed), mixed_frame(n, seed + 100, drift=True)
    target = np.zeros(n, dtype=int)
    base_dataset = pandas_dataset(base, target, CATEGORICAL, CONTINUOUS)
    comparison_dataset = pandas_dataset(comparison, target, CATEGORICAL, CONTINUOUS)
    settings = dict(threshold=threshold, maximize=maximize, min_samples=20, max_depth=4,
                    find_most_granular=granular, split_on_features=["age", "hours", "kind"])
    frame_tree = FrameDriftTree(base, comparison, "score", categorical=CATEGORICAL, continuous=CONTINUOUS,
                                **settings)
    object_tree = ObjectDriftTree(base_dataset, comparison_dataset, "score", **settings)
    frame_tree.build_decision_tree()
    object_tree.build_decision_tree()
    assert len(object_tree.nodes) > 7
    for simplify in (True, False):
        every = [{key: (summary.number_of_samples, summary.raw_business_rule, summary.parent_business_rule)
                  for key, summary in tree.get_all_segments(simplify, include_segments_below_min=True).items()}
                 for tree in (frame_tree, object_tree)]
        assert list(every[0].items()) == list(every[1].items())
        valid = [{key: summary[1:] for key, summary in tree.get_segments(simplify).items()}
                 for tree in (frame_tree, object_tree)]
        assert list(valid[0].items()) == list(valid[1].items())

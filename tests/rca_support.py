"""Data and reference runs for the checks and the benchmark of the root-cause scans.

The data (seeded) hold two continuous columns (one with ties), an integer and a text categorical
column and, for the metric scans, a protected group and a target whose errors a small classifier
makes more often in one segment; the comparison data of the drift scans drift in one segment.
`reference_*` runs the written-out search of tests/reference/rca.py on the same inputs as the
library's pipelines and returns both results as plain tuples.
"""
import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from tests.object_tree_support import pandas_dataset
from tests.reference import rca
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.algorithms.metric_decision_tree import VaxoMetricDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.model import Model
from vaxo.snapshots import output_to_dataframe
from vaxo.transforms import LabelEncoder

CATEGORICAL = ["level", "kind"]
CONTINUOUS = ["age", "score"]
BIAS = BiasParams(protected="group", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                  negative_outcome_label=0)
BIAS_CONFIG = {"positive_outcome_label": 1, "negative_outcome_label": 0, "privileged": [1],
               "unprivileged": [0]}


def drift_frame(n, seed, drift=False):
    """Rows with age (ties), score, level (0-3) and kind ("a" to "d"); with ``drift`` the score of
    the rows of kind "b" and level above 1 is shifted."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "age": np.round(rng.normal(40, 12, n)),
        "score": rng.normal(0, 1, n),
        "level": rng.integers(0, 4, n),
        "kind": np.array(["a", "b", "c", "d"], dtype=object)[rng.integers(0, 4, n)],
    })
    if drift:
        shifted = ((frame["kind"] == "b") & (frame["level"] > 1)).to_numpy()
        frame.loc[shifted, "score"] = frame.loc[shifted, "score"] + 2.0
    return frame


def drift_datasets(n=2000, seed=1, target=False):
    """(base frame, comparison frame, base dataset, comparison dataset); with ``target`` the frames
    hold a 0/1 target "y" whose rate rises in the drifting segment of the comparison data, and no
    feature drifts."""
    base, comparison = drift_frame(n, seed), drift_frame(n, seed + 1, drift=not target)
    rng = np.random.default_rng(seed + 2)
    targets = []
    for frame, drifting in ((base, False), (comparison, True)):
        rate = np.full(len(frame), 0.3)
        if drifting:
            rate[((frame["kind"] == "b") & (frame["level"] > 1)).to_numpy()] = 0.9
        targets.append((rng.random(len(frame)) < rate).astype(int))
    datasets = [pandas_dataset(frame, t, CATEGORICAL, CONTINUOUS, target_name="y")
                for frame, t in zip((base, comparison), targets)]
    if target:
        base, comparison = (frame.assign(y=t) for frame, t in zip((base, comparison), targets))
    return base, comparison, datasets[0], datasets[1]


def metric_dataset(n=3000, seed=4, encoded=True):
    """(bias dataset, its model, the kind encoder): a target of age and kind, a protected group whose
    unprivileged members of kind "c" get the positive outcome less often, a classifier fitted on the
    training rows."""
    frame = drift_frame(n, seed)
    rng = np.random.default_rng(seed + 1)
    group = rng.integers(0, 2, n)
    logit = (frame["age"].to_numpy() - 40) / 8 + (frame["kind"] == "a").to_numpy() - 0.5
    logit = logit - 1.5 * ((group == 0) & (frame["kind"] == "c").to_numpy())
    target = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    encoder = LabelEncoder().fit(frame["kind"])
    if encoded:
        frame["kind"] = encoder.transform(frame["kind"])
    dataset = pandas_dataset(frame, target, CATEGORICAL, CONTINUOUS, protected=group, shares=(0.4, 0.5))
    classifier = DecisionTreeClassifier(max_depth=3, random_state=0)
    classifier.fit(dataset.features_training, dataset.target_training)
    return dataset, Model(model_architecture=classifier, model_fitted=classifier), encoder


def pipeline_result(pipeline):
    """The pipeline's findings as the tuples of tests/reference/rca.py."""
    frames = output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(),
                                  pipeline.get_aggregate_issues()))
    return rca.library_result(*frames)


def reference_metric(dataset, model, metrics, *, encoders=None, use_metric_diff=False, min_samples=None,
                     max_depth=5, **search):
    """The written-out metric search over the dataset's validation rows."""
    x = pd.DataFrame(dataset.features_validation, columns=list(dataset.feature_names))
    y = pd.DataFrame({dataset.target_name: dataset.target_validation.to_numpy()})
    predictions = np.asarray(model.predict(x))
    categorical = sorted(f for f in dataset.feature_names if f in dataset.categorical_features)
    continuous = sorted(dataset.continuous_features)
    kinds = {"categorical": categorical, "continuous": continuous, "encoders": encoders}
    simplify = VaxoMetricDecisionTree(x, y, predictions=predictions, categorical=categorical,
                                      continuous=continuous,
                                      **({} if encoders is None else {"encoders": encoders})).simplify_segment_name
    if min_samples is None:
        min_samples = np.ceil(dataset.number_of_validation_samples * 0.02)
    return rca.metric_rca(x, y, predictions, metrics, simplify, protected=dataset.protected_validation.to_numpy(),
                          use_metric_diff=use_metric_diff, config=BIAS_CONFIG, min_samples=min_samples,
                          max_depth=max_depth, **kinds, **search)


def reference_drift(base, comparison, base_dataset, columns, measures, *, target=None, min_samples=None,
                    **search):
    """The written-out drift search of ``columns`` over the base and comparison frames."""
    categorical = [f for f in base_dataset.feature_names if f in base_dataset.categorical_features]
    continuous = list(base_dataset.continuous_features)
    encoders = {} if search.get("encoders") is None else {"encoders": search["encoders"]}
    simplify = VaxoDriftDecisionTree(base, comparison, columns[0], categorical=categorical,
                                     continuous=continuous, **encoders).simplify_segment_name
    if min_samples is None:
        min_samples = np.ceil(len(base) * 0.02)
    categorical_columns = list(categorical)
    if target is not None and base_dataset.target_categorical:
        categorical_columns.append(target)
    return rca.drift_rca(base, comparison, columns, measures, simplify, categorical_columns=categorical_columns,
                         categorical=categorical, continuous=continuous, min_samples=min_samples,
                         target=target, prefix="target_drift_RCA" if target else "feature_drift_RCA",
                         **search)


def reference_concept(base, comparison, base_dataset, columns, measures, *, min_samples=None, **search):
    """The written-out concept-drift search of ``columns`` over the base and comparison frames, which
    hold the target."""
    categorical = [f for f in base_dataset.feature_names if f in base_dataset.categorical_features]
    continuous = list(base_dataset.continuous_features)
    simplify = VaxoDriftDecisionTree(base, comparison, columns[0], categorical=categorical,
                                     continuous=continuous).simplify_segment_name
    if min_samples is None:
        min_samples = np.ceil(len(base) * 0.02)
    return rca.concept_rca(base, comparison, columns, measures, simplify, base_dataset.target_name,
                           categorical=categorical, continuous=continuous, min_samples=min_samples, **search)

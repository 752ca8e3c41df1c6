"""Checks of the exploratory bias pipeline and its step: the arguments they settle and hand to the
exploratory tree, the seeded generator, the stored summary, and the segments found in frames with a
planted difference of the target's distribution (held against pandas' own reading of each segment's
rule and a plain-Python Hellinger distance)."""
import hashlib
import logging
import re
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from vaxo import SimpleDatasetBuilder, load_sample
from vaxo.conditions import evaluate
from vaxo.pipeline import NotRunError, PipelineState, Step
from vaxo.pipelines import eda_pipeline
from vaxo.pipelines.eda_pipeline import BiasEDAPipeline, GetEDASegmentsStep, hellinger_distance
from vaxo.store import Store

from .reference.trees import hellinger


def planted_frame(rows=600, seed=7):
    """"colour" "red" rows are mostly positive, every other row mostly negative; "size" is noise;
    "code" holds numbers written as text and "tag" text that is no number."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "blue", "green"], rows)
    label = np.where(np.where(colour == "red", rng.random(rows) < 0.8, rng.random(rows) < 0.2), "yes", "no")
    return pd.DataFrame({
        "ID": np.arange(rows),
        "colour": colour,
        "size": rng.normal(size=rows),
        "code": rng.integers(0, 3, rows).astype(str),
        "tag": rng.choice(["a", "1"], rows),
        "label": label,
    })


def dataset_of(frame, **kwargs):
    settings = dict(label="label", cat_col=["colour", "tag"], cont_col=["size", "code"], id_col=["ID"])
    settings.update(kwargs)
    return SimpleDatasetBuilder.dataset(frame, **settings)


@pytest.fixture
def recorded(monkeypatch):
    """The arguments of every exploratory tree made, the trees giving an empty summary."""
    calls = []

    class RecordingTree:
        def __init__(self, **kwargs):
            calls.append(kwargs)

        def get_demographic_summary(self, merge_subsegments=True):
            calls.append({"merge_subsegments": merge_subsegments})
            return pd.DataFrame({"segment": [], "sample_size": []})

    monkeypatch.setattr(eda_pipeline, "VaxoEDADecisionTree", RecordingTree)
    return calls


def run_step(step, dataset):
    pipeline = BiasEDAPipeline(dataset)
    pipeline.steps = [step]
    pipeline.init_steps = lambda: None
    pipeline.run()
    return pipeline


# ------------------------------------------------------------------ the step


def test_step_hands_the_tree_the_features_their_kinds_and_its_settings(recorded, caplog):
    dataset = dataset_of(planted_frame(rows=40))
    dataset._continuous_features = ["size"]  # "code" of neither kind, which the setters never leave
    step = GetEDASegmentsStep(["colour", "size", "code", "tag"], hellinger_distance, 0.01, 7, False)
    with caplog.at_level(logging.INFO):
        pipeline = run_step(step, dataset)
    tree, summary_call = recorded
    assert set(tree) == {"x", "y", "categorical", "continuous", "threshold", "distance_metric", "min_samples"}
    assert sorted(tree["categorical"]) == ["colour", "tag"] and tree["continuous"] == ["size"]
    # "code" is a feature of neither kind: a column of the tree's frame, in neither list.
    assert (tree["threshold"], tree["distance_metric"], tree["min_samples"]) == (0.01, hellinger_distance, 7)
    assert summary_call == {"merge_subsegments": False}
    x = tree["x"]
    assert list(x.columns) == ["colour", "size", "code", "tag"]
    # Numbers written as text reach the tree as numbers; a column with any other text as it was.
    assert x["code"].dtype.kind == "i" and x["code"].tolist() == [int(v) for v in dataset.feature("code")]
    for name in ("colour", "size", "tag"):
        assert x[name].tolist() == dataset.feature(name).tolist()
    assert tree["y"].tolist() == dataset.target.tolist()
    text = caplog.text
    assert text.index("Running target distribution segment analysis.") < text.index(
        "Getting segments with differing target distributions.")
    assert pipeline.store.eda_summary.empty and pipeline.state == PipelineState.COMPLETE


@pytest.mark.parametrize("features", [None, []])
def test_step_without_features_takes_every_feature_of_the_dataset(recorded, features):
    dataset = dataset_of(planted_frame(rows=40))
    step = GetEDASegmentsStep(sensitive_features=features)
    run_step(step, dataset)
    assert step.sensitive_features == list(dataset.feature_names) == ["colour", "size", "code", "tag"]
    assert recorded[0]["distance_metric"] is scipy.stats.ks_2samp and recorded[0]["min_samples"] == 1


def test_step_failures_reach_the_caller_and_keep_the_summary(recorded, caplog):
    dataset = dataset_of(planted_frame(rows=40))
    pipeline = BiasEDAPipeline(dataset)
    pipeline.store.eda_summary = "earlier"
    pipeline.init_steps = lambda: None
    pipeline.steps = [GetEDASegmentsStep(["colour", "weight"])]
    with caplog.at_level(logging.INFO), pytest.raises(ValueError, match="Unknown feature"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and pipeline.store.eda_summary == "earlier"
    assert "Running target distribution" not in caplog.text and recorded == []
    del pipeline.store.dataset
    with pytest.raises(AttributeError):
        GetEDASegmentsStep().execute(pipeline.log, pipeline)


def test_step_holds_its_arguments_only():
    step = GetEDASegmentsStep()
    assert vars(step) == {"sensitive_features": None, "distance_metric": scipy.stats.ks_2samp,
                          "significance_threshold": 0.05, "min_samples": 1, "simplify_segments": True}
    assert isinstance(step, Step)


# ------------------------------------------------------------------ the pipeline


def test_pipeline_refuses_a_missing_dataset_before_seeding():
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    with pytest.raises(ValueError,
                       match="^A BiasEDAPipeline object needs a Dataset. Give it as the 'dataset' argument.$"):
        BiasEDAPipeline()
    np.testing.assert_array_equal(np.random.get_state()[1], before)


def test_pipeline_settles_its_fields_and_store():
    dataset = dataset_of(planted_frame(rows=40))
    store = Store()
    store.dataset, store.tags = "old", ["earlier"]
    features = ["colour"]
    pipeline = BiasEDAPipeline(dataset, store, features, inherit_store=Store())
    features.append("size")
    assert pipeline.store is store and store.dataset is dataset and store.tags == ["earlier", "Bias EDA pipeline"]
    assert pipeline.sensitive_features == ["colour"]
    assert (pipeline.significance_threshold, pipeline.min_samples, pipeline.simplify_segments) == (0.05, 1, True)
    assert re.fullmatch(r"EdaPipeline\d{4}", pipeline.name) and pipeline.TYPE == "EDA"
    assert pipeline.state == PipelineState.IDLE
    for features in (None, []):
        assert BiasEDAPipeline(dataset, sensitive_features=features).sensitive_features == ["colour", "size", "code",
                                                                                            "tag"]


@pytest.mark.parametrize("categorical, expected", [(True, hellinger_distance), (False, scipy.stats.ks_2samp)])
def test_pipeline_chooses_the_test_by_the_targets_kind(categorical, expected):
    dataset = dataset_of(planted_frame(rows=40))
    dataset._target_categorical = categorical
    assert BiasEDAPipeline(dataset).distance_metric is expected

    def mine(a, b):
        return 0.0, 1.0

    assert BiasEDAPipeline(dataset, distance_metric=mine).distance_metric is mine


def test_pipeline_seeds_the_global_generator_on_construction():
    dataset = dataset_of(planted_frame(rows=40))
    for seed, given in ((13, {}), (4, {"random_seed": 4})):
        np.random.seed(99)
        BiasEDAPipeline(dataset, **given)
        drawn = np.random.random(3)
        np.random.seed(seed)
        np.testing.assert_array_equal(drawn, np.random.random(3))


class NeverRun(Step):
    def execute(self, log, pipeline, **kwargs):
        raise AssertionError("a step given to the exploratory pipeline is replaced by its own")


def test_pipeline_builds_its_step_from_its_fields_at_each_run(recorded):
    dataset = dataset_of(planted_frame(rows=40))
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["colour"], min_samples=3, steps=[NeverRun()])
    pipeline.run()
    pipeline.min_samples = 9
    pipeline.run()
    (step,) = pipeline.steps
    assert isinstance(step, GetEDASegmentsStep) and step.min_samples == 9
    assert [call["min_samples"] for call in recorded[::2]] == [3, 9]


def test_pipeline_takes_a_threshold_of_any_real_type_as_its_value():
    frame = planted_frame(rows=100)
    summaries = []
    for threshold in (0.05, Fraction(1, 20)):
        pipeline = BiasEDAPipeline(dataset_of(frame), significance_threshold=threshold)
        pipeline.run()
        summaries.append(pipeline.get_EDA_summary())
    expected, found = summaries
    assert len(expected) > 1  # segments nested in one another, which consolidation tests
    pd.testing.assert_frame_equal(found.drop(columns="segment_mask"), expected.drop(columns="segment_mask"))
    assert all(np.array_equal(a, b) for a, b in zip(found["segment_mask"], expected["segment_mask"]))


def test_summary_is_a_copy_and_missing_before_a_run():
    dataset = dataset_of(planted_frame(rows=40))
    pipeline = BiasEDAPipeline(dataset)
    with pytest.raises(NotRunError, match=r"has not run yet, so get_EDA_summary\(\) has nothing to return"):
        pipeline.get_EDA_summary()
    pipeline.run()
    pipeline.store.eda_summary = pd.DataFrame({"segment": ["a"]})
    copy = pipeline.get_EDA_summary()
    copy.loc[0, "segment"] = "changed"
    assert pipeline.get_EDA_summary()["segment"].tolist() == ["a"]


# ------------------------------------------------------------------ segments found


def assert_rows_are_the_rules(summary, dataset, features):
    """Each reported segment is the rows its name selects (read by pandas over the dataset's
    features), at the plain-Python Hellinger distance of its target from the whole target."""
    frame = pd.DataFrame({name: dataset.feature(name).reset_index(drop=True) for name in features})
    target = dataset.target.to_numpy()
    for name, size, distance, mask in summary[["segment", "sample_size", "distance", "segment_mask"]].itertuples(
            index=False):
        selected = frame.eval(name).to_numpy()
        np.testing.assert_array_equal(np.asarray(mask, dtype=bool), selected)
        assert size == selected.sum()
        assert distance == pytest.approx(hellinger(list(target), list(target[selected])), rel=1e-12)


def test_the_planted_colour_is_found_and_repeats_under_the_seed():
    frame = planted_frame()
    dataset = dataset_of(frame)
    summaries = []
    for _ in range(2):
        pipeline = BiasEDAPipeline(dataset, sensitive_features=["colour", "size"], min_samples=50,
                                   significance_threshold=0.01)
        pipeline.run()
        summaries.append(pipeline.get_EDA_summary())
    assert pipeline.distance_metric is hellinger_distance
    summary = summaries[0]
    pd.testing.assert_frame_equal(summary.drop(columns="segment_mask"), summaries[1].drop(columns="segment_mask"))
    assert summary["segment"].iloc[0] == 'colour == "red"' and (summary["pvalue"] < 0.01).all()
    assert (summary["sample_size"] >= 50).all()
    assert_rows_are_the_rules(summary, dataset, ["colour", "size"])


def test_the_p_values_and_the_generator_after_a_run_are_pinned():
    # Pinned from the implementation that ran every test on its own, one after the other:
    # the sizes and p-values of the reported segments (largest distance first) and the
    # generator's position afterwards.
    pipeline = BiasEDAPipeline(dataset_of(planted_frame()), sensitive_features=["colour", "size"],
                               min_samples=60, significance_threshold=0.999)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    assert list(zip(summary["sample_size"], summary["pvalue"])) == [
        (71, 0.0), (64, 0.0), (191, 0.0), (120, 0.0), (106, 0.0), (91, 0.0), (83, 0.0), (60, 0.0),
        (62, 0.0), (180, 0.0), (120, 0.0), (409, 0.0), (112, 0.0), (229, 0.0), (109, 0.001),
        (107, 0.002), (99, 0.012), (88, 0.014), (79, 0.053), (77, 0.079)]
    state = np.random.get_state()
    assert (int(state[1][:5].sum()), state[2]) == (7974942221, 262)


@pytest.mark.slow
def test_the_planted_bias_of_the_sample_is_found():
    # Women in "Exec-managerial" and "Prof-specialty" earn less than their profile gives, men of every
    # occupation more: each of these groups is a segment of its own.
    adult = load_sample("adultdata").replace("?", np.nan).dropna()
    dataset = SimpleDatasetBuilder.from_dataframe(adult).build()
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["gender", "occupation"], min_samples=500,
                               significance_threshold=0.01)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    assert pipeline.distance_metric is hellinger_distance
    assert_rows_are_the_rules(summary, dataset, ["gender", "occupation"])
    gender = dataset.feature("gender").to_numpy()
    occupation = dataset.feature("occupation").to_numpy()
    masks = [np.asarray(mask, dtype=bool) for mask in summary["segment_mask"]]
    for sex in ("Female", "Male"):
        for job in ("Exec-managerial", "Prof-specialty"):
            planted = (gender == sex) & (occupation == job)
            assert any(np.array_equal(mask, planted) for mask in masks), (sex, job)


@pytest.mark.parametrize("value", ['dark "red"', "red and blue", "it's red", "a`b"])
def test_values_with_quotes_or_and_inside_name_their_segments(value):
    frame = planted_frame()
    frame["colour"] = frame["colour"].replace("red", value)
    frame = frame.rename(columns={"colour": "main colour"})
    dataset = dataset_of(frame, cat_col=["main colour", "tag"])
    pipeline = BiasEDAPipeline(dataset, sensitive_features=["main colour", "size"], min_samples=50,
                               significance_threshold=0.01)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    found = dict(zip(summary["segment"], summary["segment_mask"]))
    colour = dataset.feature("main colour").to_numpy()
    quoted = value.replace('"', '\\"')
    np.testing.assert_array_equal(found[f'`main colour` == "{quoted}"'], colour == value)
    features = pd.DataFrame({name: dataset.feature(name).reset_index(drop=True) for name in ["main colour", "size"]})
    for name, mask in found.items():
        np.testing.assert_array_equal(evaluate(features, name), mask)


# ------------------------------------------------------------------ pinned runs


def continuous_frame(rows, seed, features=("age",)):
    """Continuous features of distinct values (a tree grown to single rows) and a label that is
    more often "yes" above an age of 40."""
    rng = np.random.default_rng(seed)
    spans = {"age": (18, 90), "hours": (1, 99), "score": (-3, 3)}
    frame = pd.DataFrame({name: rng.uniform(*spans[name], rows) for name in features})
    frame["label"] = np.where(rng.random(rows) < np.where(frame["age"] > 40, 0.6, 0.2), "yes", "no")
    return frame


def run_fingerprint(dataset, features, **settings):
    """A digest of the summary of a default run (names, sizes, exact distances and p-values, masks)
    and of the generator afterwards; and the number of segments."""
    pipeline = BiasEDAPipeline(dataset, sensitive_features=features, **settings)
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    digest = hashlib.sha256()
    for name, size, distance, pvalue, mask in summary.itertuples(index=False):
        digest.update(f"{name}|{size}|{float(distance).hex()}|{float(pvalue).hex()}|".encode())
        digest.update(np.packbits(np.asarray(mask, dtype=bool)).tobytes())
    state = np.random.get_state()
    digest.update(state[1].tobytes() + str(state[2]).encode())
    return digest.hexdigest()[:20], len(summary)


def continuous_dataset(rows, seed, features=("age",)):
    return SimpleDatasetBuilder.dataset(continuous_frame(rows, seed, features), label="label", cat_col=[],
                                        cont_col=list(features), id_col=[])


def adult_dataset(rows, features):
    adult = load_sample("adultdata").iloc[:rows][features + ["income"]]
    return SimpleDatasetBuilder.from_dataframe(adult).build()


# Pinned from the runs that counted every draw of every test in full.
PINNED_RUNS = [
    pytest.param(lambda: continuous_dataset(600, 1), ["age"], {"random_seed": 5},
                 ("c62c792c310d82767816", 5), id="age-600"),
    pytest.param(lambda: continuous_dataset(500, 2, ("age", "hours", "score")), ["age", "hours", "score"], {},
                 ("05088fbaf73248dd30cd", 11), id="three-continuous-500"),
    pytest.param(lambda: adult_dataset(1500, ["gender", "race"]), ["gender", "race"], {},
                 ("ca0dd03d3ed6f0d4bf7f", 2), id="adult-categorical-1500"),
    pytest.param(lambda: adult_dataset(1200, ["age", "workclass"]), ["age", "workclass"], {"min_samples": 3},
                 ("bc526a53762564050ac1", 11), id="adult-mixed-1200"),
    pytest.param(lambda: continuous_dataset(2000, 0), ["age"], {}, ("c919c3d57c5c9e094095", 23), id="age-2000",
                 marks=pytest.mark.slow),
]


@pytest.mark.parametrize("make, features, settings, expected", PINNED_RUNS)
def test_default_runs_keep_their_segments_p_values_and_draws(make, features, settings, expected):
    assert run_fingerprint(make(), features, **settings) == expected

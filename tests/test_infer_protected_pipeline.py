"""Checks of the protected-attribute inference step, its compiled kernel and `InferProtectedDataPipeline`.

Inferred classes are compared with the plain transcription of `tests/infer_support.py` and with small
cases worked by hand; metric values with NumPy over the inferred groups.
"""
import logging
import re
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from vaxo import _native
from vaxo.biasparams import BiasParams
from vaxo.datasets.pandas import BiasPandasDataset
from vaxo.metrics import accuracy
from vaxo.model import Model
from vaxo.pipeline import Pipeline, PipelineState, Step
from vaxo.pipelines import InferProtectedDataPipeline
from vaxo.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from vaxo.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from vaxo.store import Store
from vaxo.transforms import LabelEncoder

from .infer_support import reference_protected_parts

DATA = Path(__file__).parent / "data"
OLD_PARAMS = BiasParams(protected="gender", privileged="M", unprivileged="F", positive_outcome_label=1,
                        negative_outcome_label=0)
STEP_LOGGER = "vaxo.tests.inference"


def _dataset(frame, split=(0.6, 0.2), protected=None):
    """A bias dataset of the frame's rows in order: the first share trains, the next validates, the rest
    tests; every column but "y" is a categorical feature."""
    n = len(frame)
    bounds = [0, int(round(split[0] * n)), int(round((split[0] + split[1]) * n)), n]
    protected = np.full(n, 9) if protected is None else np.asarray(protected)
    features = [c for c in frame.columns if c != "y"]
    parts = {}
    for suffix, start, end in zip(("train", "valid", "test"), bounds[:-1], bounds[1:]):
        rows = frame.iloc[start:end]
        parts[f"x_{suffix}"] = rows[features]
        parts[f"y_{suffix}"] = rows["y"]
        parts[f"protected_{suffix}"] = pd.Series(protected[start:end], name="gender")
    col = {"features_col": features, "cat_col": features, "cont_col": []}
    return BiasPandasDataset(**parts, col=col, target_name="y", protected_name="gender")


def _run_step(dataset, step, encoder=None, bias_params=OLD_PARAMS):
    store = Store()
    store.dataset = dataset
    store.encoder = encoder
    store.bias_params = bias_params
    pipeline = Pipeline(steps=[step], store=store)
    pipeline.run()
    return pipeline.store


def _protected(dataset):
    return [part.tolist() for part in
            (dataset.protected_training, dataset.protected_validation, dataset.protected_testing)]


def _random_case(seed, n_rows=300, n_keys=25, n_values=12):
    """Random keys and linked values, and a lookup with zero, negative, tied and skewed likelihoods."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"key": rng.integers(0, n_keys, n_rows), "v": rng.integers(0, n_values, n_rows),
                          "y": rng.integers(0, 2, n_rows)})
    pairs = rng.choice([0.0, 0.05, 0.1, 0.2, 0.35, 0.5], size=(n_values, 2))
    pairs[0] = (0.2, 0.2)
    pairs[1] = (0.0, 0.3) if seed % 2 else (-0.1, 0.3)
    lookup = {value: tuple(pair) for value, pair in enumerate(pairs)}
    return frame, lookup


# ------------------------------------------------------------------ the step against the transcription


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("keyed", [True, False])
def test_step_equals_the_plain_transcription(seed, keyed):
    frame, lookup = _random_case(seed)
    priors = (0.5, 0.5) if seed < 4 else (0.3 + 0.05 * seed, 0.4)
    dataset = _dataset(frame)
    key = "key" if keyed else None
    step = ProtectedInferenceStep("gender", "v", lookup, key, *priors)
    store = _run_step(dataset, step)
    expected = reference_protected_parts(dataset, "v", lookup, key, class0_prior=priors[0],
                                         class1_prior=priors[1])
    assert _protected(store.dataset) == [part.tolist() for part in expected]


def test_step_with_an_encoder_equals_the_plain_transcription():
    frame, lookup = _random_case(11, n_rows=200)
    merchants = np.array([f"m{v}" for v in range(12)], dtype=object)
    encoder = LabelEncoder()
    codes = encoder.fit_transform(merchants[frame["v"]])
    frame["v"] = codes
    lookup = {f"m{v}": pair for v, pair in lookup.items()}
    dataset = _dataset(frame)
    store = _run_step(dataset, ProtectedInferenceStep("gender", "v", lookup, "key"), encoder={"v": encoder})
    expected = reference_protected_parts(dataset, "v", lookup, "key", encoder={"v": encoder})
    assert _protected(store.dataset) == [part.tolist() for part in expected]


def test_text_keys_with_missing_values_keep_the_old_values():
    frame = pd.DataFrame({"key": ["b", None, "a", "b", np.nan, "a", "c", "b"], "v": [0, 0, 0, 0, 1, 1, 1, 0],
                          "y": [0, 1] * 4})
    lookup = {0: (0.6, 0.4), 1: (0.3, 0.7)}
    dataset = _dataset(frame, split=(0.5, 0.25), protected=["x"] * 8)
    store = _run_step(dataset, ProtectedInferenceStep("gender", "v", lookup, "key"))
    # "a": ln .6 + ln .3 = -1.71 < ln .4 + ln .7 = -1.27 -> 1; "b": 3 ln .6 > 3 ln .4 -> 0; "c": -> 1.
    # The rows of a missing key keep "x".
    expected = [[0, "x", 1, 0], ["x", 1], [1, 0]]
    assert _protected(store.dataset) == expected
    assert [part.tolist() for part in reference_protected_parts(dataset, "v", lookup, "key")] == expected


# ------------------------------------------------------------------ cases worked by hand


@pytest.mark.parametrize("pair, privileged_prior, expected", [
    ((0.3, 0.3), 0.5, 0),        # equal likelihoods, equal priors: a tie gives class 0
    ((0.0, 0.2), 0.5, 1),        # ln 0 = -inf rules class 0 out
    ((0.0, 0.0), 0.5, 0),        # -inf on both sides ties
    ((-0.1, 0.2), 0.5, 1),       # ln of a negative likelihood is NaN: the comparison fails
    ((0.2, -0.1), 0.5, 1),
    ((0.4, 0.6), 0.7, 0),        # ln .7 + ln .4 = -1.273 >= ln .3 + ln .6 = -1.715
    ((0.4, 0.6), 0.5, 1),
])
def test_a_row_without_key_is_classified_from_its_own_value(pair, privileged_prior, expected):
    frame = pd.DataFrame({"v": [5, 6, 5], "y": [0, 1, 0]})
    lookup = {5: pair, 6: (0.9, 0.1)}
    step = ProtectedInferenceStep("gender", "v", lookup, None, privileged_prior, 1 - privileged_prior)
    store = _run_step(_dataset(frame, split=(1 / 3, 1 / 3)), step)
    assert _protected(store.dataset) == [[expected], [0], [expected]]


def test_a_key_pools_its_rows_and_counts_repeated_values():
    frame = pd.DataFrame({"key": [7, 8, 7, 7, 8, 7], "v": [1, 3, 1, 2, 3, 1], "y": [0, 1, 0, 1, 0, 1]})
    lookup = {1: (0.6, 0.4), 2: (0.1, 0.2), 3: (0.2, 0.5)}
    # Key 7 holds value 1 three times and value 2 once: 3 ln .6 + ln .1 = -3.84 >= 3 ln .4 + ln .2 = -4.36,
    # class 0 (counted once each, -2.81 < -2.53 would give 1). Key 8: 2 ln .2 < 2 ln .5, class 1.
    store = _run_step(_dataset(frame, split=(0.5, 1 / 3)), ProtectedInferenceStep("gender", "v", lookup, "key"))
    assert _protected(store.dataset) == [[0, 1, 0], [0, 1], [0]]
    assert store.dataset.protected_training.dtype == np.int64


def test_decoded_labels_key_the_lookup_and_stored_values_do_otherwise():
    encoder = LabelEncoder().fit(["grocery", "salon"])  # codes 0, 1
    frame = pd.DataFrame({"v": [0, 1, 1], "y": [0, 1, 0]})
    by_label = {"grocery": (0.2, 0.8), "salon": (0.9, 0.1)}
    by_code = {0: (0.9, 0.1), 1: (0.2, 0.8)}
    dataset = _dataset(frame, split=(1 / 3, 1 / 3))
    for encoders in ({"v": encoder}, {"w": encoder, "v": encoder}):
        store = _run_step(dataset, ProtectedInferenceStep("g", "v", by_label), encoder=encoders)
        assert _protected(store.dataset) == [[1], [0], [0]]
    for encoders in (None, {}, {"other": encoder}):
        store = _run_step(dataset, ProtectedInferenceStep("g", "v", by_code), encoder=encoders)
        assert _protected(store.dataset) == [[0], [1], [1]]


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (2, 0)])
def test_new_bias_parameters_name_the_inferred_attribute(privileged, unprivileged):
    step = ProtectedInferenceStep("sex", "v", {1: (0.5, 0.5)}, privileged_class=privileged)
    assert (step.privileged_class, step.unprivileged_class) == (privileged, unprivileged)
    store = _run_step(_dataset(pd.DataFrame({"v": [1, 1, 1], "y": [0, 1, 0]})), step)
    assert store.bias_params == BiasParams(protected="sex", privileged=privileged, unprivileged=unprivileged,
                                           positive_outcome_label=1, negative_outcome_label=0)
    assert OLD_PARAMS.protected == "gender"


def test_step_fields_and_defaults():
    step = ProtectedInferenceStep("gender", "MCC", {}, "customerID", 0.3, 0.7, 1)
    assert (step.inferred_feature, step.linked_feature, step.feature_prob_lookup, step.key_feature,
            step.class0_prior, step.class1_prior, step.privileged_class, step.unprivileged_class) == (
        "gender", "MCC", {}, "customerID", 0.3, 0.7, 1, 0)
    default = ProtectedInferenceStep()
    assert (default.key_feature, default.class0_prior, default.class1_prior, default.privileged_class) == (
        None, 0.5, 0.5, 0)
    assert ProtectedInferenceStep.execute.__doc__.splitlines()[0] == "Computation done in a step is defined here"


def test_step_logs_its_subject_then_the_testing_keys(caplog):
    frame = pd.DataFrame({"key": [101, 102, 103, 104, 105], "v": [1] * 5, "y": [0] * 5})
    dataset = _dataset(frame, split=(0.4, 0.2))
    store = Store()
    store.dataset, store.encoder, store.bias_params = dataset, None, OLD_PARAMS
    with caplog.at_level(logging.INFO, logger=STEP_LOGGER):
        ProtectedInferenceStep("gender", "v", {1: (0.5, 0.5)}, "key").execute(
            logging.getLogger(STEP_LOGGER), Pipeline(steps=[], store=store))
    messages = [r.getMessage() for r in caplog.records if r.name == STEP_LOGGER]
    assert messages[0] == 'Infering protected feature "gender" using feature "v"'
    assert "104" in messages[1] and "105" in messages[1] and "103" not in messages[1]
    assert len(messages) == 2


# ------------------------------------------------------------------ all or nothing


def test_the_callers_dataset_is_never_changed():
    frame, lookup = _random_case(3)
    dataset = _dataset(frame)
    before = (_protected(dataset), dict(dataset.checksum))
    store = _run_step(dataset, ProtectedInferenceStep("gender", "v", lookup, "key"))
    derived = store.dataset
    assert derived is not dataset and (_protected(dataset), dict(dataset.checksum)) == before
    assert derived.protected_name == "gender" and derived.history[:-1] == dataset.history
    for key in ("x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"):
        assert derived.checksum[key] == dataset.checksum[key]
    assert derived.checksum["protected_train"] != dataset.checksum["protected_train"]
    pd.testing.assert_frame_equal(derived.features_training, dataset.features_training)


@pytest.mark.parametrize("lookup, encoder, error", [
    ({0: (0.5, 0.5)}, None, KeyError),                          # a linked value the lookup lacks
    ({v: (0.5,) for v in range(12)}, None, IndexError),         # an entry without element 1
    ({v: ("a", "b") for v in range(12)}, None, TypeError),      # likelihoods that are not numbers
    ({v: (0.5, 0.5) for v in range(12)}, ["v"], TypeError),     # an encoder item that is no mapping
])
def test_a_failed_inference_leaves_the_store_as_it_was(lookup, encoder, error):
    frame, _ = _random_case(5)
    dataset = _dataset(frame)
    store = Store()
    store.dataset, store.encoder, store.bias_params = dataset, encoder, OLD_PARAMS
    pipeline = Pipeline(steps=[ProtectedInferenceStep("gender", "v", lookup, "key")], store=store)
    with pytest.raises(error):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert store.dataset is dataset and store.bias_params is OLD_PARAMS


def test_decoding_refuses_codes_that_are_not_whole_numbers():
    encoder = LabelEncoder().fit(["a", "b"])
    dataset = _dataset(pd.DataFrame({"v": [0.0, 1.5, 1.0], "y": [0, 1, 0]}))
    with pytest.raises(ValueError, match="whole-number codes only. Got 1.5 instead"):
        _run_step(dataset, ProtectedInferenceStep("g", "v", {"a": (1, 1), "b": (1, 1)}), encoder={"v": encoder})


def test_missing_store_items_and_unknown_features_raise():
    dataset = _dataset(pd.DataFrame({"key": [1, 2], "v": [1, 1], "y": [0, 1]}), split=(0.5, 0.5))
    step = ProtectedInferenceStep("g", "v", {1: (1, 1)}, "key")
    store = Store()
    store.dataset, store.bias_params = dataset, OLD_PARAMS
    with pytest.raises(AttributeError, match="encoder"):
        Pipeline(steps=[step], store=store).run()
    with pytest.raises(ValueError, match="Unknown feature nope"):
        _run_step(dataset, ProtectedInferenceStep("g", "nope", {1: (1, 1)}, "key"))
    with pytest.raises(ValueError, match="Unknown feature nope"):
        _run_step(dataset, ProtectedInferenceStep("g", "v", {1: (1, 1)}, "nope"))


def test_a_dataset_without_rows_still_gets_new_parameters():
    empty = BiasPandasDataset(col={"features_col": ["v"], "cat_col": ["v"], "cont_col": []},
                              protected_name="gender")
    store = Store()
    store.dataset, store.bias_params = empty, OLD_PARAMS  # no "encoder": no key reads it
    Pipeline(steps=[ProtectedInferenceStep("sex", "v", {1: (1, 1)}, "v", privileged_class=1)], store=store).run()
    assert store.bias_params.protected == "sex" and store.bias_params.privileged == 1
    assert _protected(store.dataset) == [[], [], []]


# ------------------------------------------------------------------ the compiled kernel


def test_kernel_checks_its_codes():
    ones = np.ones(3)
    with pytest.raises(ValueError, match="group code 3 of row 0 is not below 3"):
        _native.naive_bayes_group_classes(np.array([3, 0, 1]), 3, np.zeros(3, np.int64), np.zeros(1, np.int64),
                                          ones[:1], ones[:1], 0.0, 0.0)
    with pytest.raises(ValueError, match=re.escape("value code 1 of row 1 is not in [0, 1)")):
        _native.naive_bayes_group_classes(np.array([0, 0, -1]), 1, np.array([0, 1, 7]), np.zeros(1, np.int64),
                                          ones[:1], ones[:1], 0.0, 0.0)
    with pytest.raises(ValueError, match=re.escape("label code 2 of value 0 is not in [0, 2)")):
        _native.naive_bayes_group_classes(np.array([0]), 1, np.array([0]), np.array([2]), ones[:2], ones[:2],
                                          0.0, 0.0)
    with pytest.raises(ValueError, match="must have the same length"):
        _native.naive_bayes_group_classes(np.array([0, 0]), 1, np.array([0]), np.array([0]), ones[:1], ones[:1],
                                          0.0, 0.0)
    with pytest.raises(TypeError):
        _native.naive_bayes_group_classes(np.array([0.0]), 1, np.array([0]), np.array([0]), ones[:1], ones[:1],
                                          0.0, 0.0)


def test_kernel_keeps_the_count_of_a_labels_last_value():
    # Values 0 and 1 both decode to label 0; the group counts value 0 twice, then value 1 once: the label
    # keeps the count 1 of its later value, so its likelihood enters once and the priors decide.
    groups = np.array([0, 0, 0])
    values = np.array([0, 0, 1])
    logs0, logs1 = np.log([0.1]), np.log([0.5])
    classes = _native.naive_bayes_group_classes(groups, 1, values, np.array([0, 0]), logs0, logs1,
                                                np.log(0.9), np.log(0.1))
    # ln .9 + ln .1 = -2.41 against ln .1 + ln .5 = -2.99: class 0 (counted twice it would be 1).
    assert classes.tolist() == [0, 0, 0]


def test_kernel_gives_the_same_classes_from_several_threads():
    rng = np.random.default_rng(4)
    groups = rng.integers(-1, 5000, 400_000)
    values = rng.integers(0, 300, 400_000)
    logs = np.log(rng.random((2, 300)))
    arguments = (groups, 5000, values, np.arange(300), logs[0], logs[1], np.log(0.4), np.log(0.6))
    serial = _native.naive_bayes_group_classes(*arguments)
    results = [None] * 4

    def work(i):
        results[i] = _native.naive_bayes_group_classes(*arguments)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(result, serial) for result in results)
    assert (serial[groups < 0] == -1).all() and set(np.unique(serial[groups >= 0])) == {0, 1}


# ------------------------------------------------------------------ the pipeline


def _pipeline_dataset(seed=0, n_rows=400):
    """Customers whose merchant codes lean by a hidden class; income depends on the features."""
    rng = np.random.default_rng(seed)
    hidden = rng.integers(0, 2, 60)
    customer = rng.integers(0, 60, n_rows)
    merchant = np.where(hidden[customer] == 1, rng.integers(0, 6, n_rows), rng.integers(3, 9, n_rows))
    amount = rng.normal(size=n_rows)
    frame = pd.DataFrame({"customer": customer, "merchant": merchant, "amount": amount,
                          "y": (amount + 0.3 * merchant + rng.normal(size=n_rows) > 1.2).astype(int)})
    lookup = {m: ((0.05, 0.3) if m < 3 else (0.2, 0.2) if m < 6 else (0.3, 0.05)) for m in range(9)}
    return _dataset(frame, split=(0.6, 0.25)), lookup


def _pipeline(dataset=None, lookup=None, **kwargs):
    if dataset is None:
        dataset, lookup = _pipeline_dataset()
    kwargs.setdefault("model", Model(model_architecture=LogisticRegression()))
    return InferProtectedDataPipeline(dataset=dataset, bias_params=OLD_PARAMS, infer_feature="sex",
                                      linked_feature="merchant", feature_prob_lookup=lookup, **kwargs)


@pytest.mark.parametrize("arguments, message", [
    ({}, "infer_feature must be specified."),
    ({"infer_feature": "", "linked_feature": "m", "feature_prob_lookup": {1: (1, 1)}},
     "infer_feature must be specified."),
    ({"infer_feature": "g"}, "linked_feature must be specified."),
    ({"infer_feature": "g", "linked_feature": "m"}, "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"infer_feature": "g", "linked_feature": "m", "feature_prob_lookup": None},
     "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"infer_feature": "g", "linked_feature": "m", "feature_prob_lookup": {}},
     "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"infer_feature": "g", "linked_feature": "m", "feature_prob_lookup": {1: (1, 1)}},
     "A DataPipeline object needs a Dataset object to read data from. Give it as the 'dataset' argument."),
])
def test_pipeline_refusals_come_in_order_and_touch_no_store(arguments, message):
    store = Store()
    with pytest.raises(ValueError) as raised:
        InferProtectedDataPipeline(store=store, **arguments)
    assert str(raised.value) == message
    assert not hasattr(store, "tags") and not hasattr(store, "infer_feature")


def test_pipeline_construction_keeps_its_settings_in_the_store():
    dataset, lookup = _pipeline_dataset()
    pipeline = _pipeline(dataset, lookup, data_key_column="customer", privileged_class=1)
    store = pipeline.store
    assert (store.infer_feature, store.linked_feature, store.data_key_column) == ("sex", "merchant", "customer")
    assert store.feature_lookup_probs is lookup
    assert store.tags[-1] == "data pipeline" and pipeline.privileged_class == 1
    assert re.fullmatch(r"InferProtectedPipeline\d{4}", pipeline.name)
    assert _pipeline(dataset, lookup).store.data_key_column is None


def test_pipeline_run_infers_first_and_measures_the_inferred_groups():
    dataset, lookup = _pipeline_dataset()
    before = _protected(dataset)
    pipeline = _pipeline(dataset, lookup, data_key_column="customer", privileged_class=1, metrics=[accuracy])
    pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert [type(step) for step in pipeline.steps][0] is ProtectedInferenceStep
    assert [type(step).__mro__[1] if i == 2 else type(step) for i, step in enumerate(pipeline.steps)][1:] == [
        FitModelStep, CalculateMetricsStep, DataPipelineKPIsStep, BinningStep]
    params = pipeline.get_debias_params_all()
    assert (params.protected, params.privileged, params.unprivileged) == ("sex", 1, 0)
    assert (params.positive_outcome_label, params.negative_outcome_label) == (1, 0)
    inferred = pipeline.get_dataset()
    expected = reference_protected_parts(dataset, "merchant", lookup, "customer")
    assert _protected(inferred) == [part.tolist() for part in expected] and _protected(dataset) == before
    # The metric step measured the inferred groups with the inferred parameters.
    predictions = pipeline.get_model().predict(inferred.features_validation)
    correct = predictions == inferred.target_validation.to_numpy()
    groups = inferred.protected_validation.to_numpy()
    assert set(groups) == {0, 1}
    protected_metrics = pipeline.get_protected_metrics()[pipeline.name]
    # Group metrics are given to two decimals.
    assert protected_metrics == [{"accuracy": ("privileged", round(correct[groups == 1].mean(), 2),
                                               "unprivileged", round(correct[groups == 0].mean(), 2))}]
    kpis = pipeline.store.kpis
    assert not np.isnan(kpis["percentage_fn_privileged"]) and not np.isnan(kpis["percentage_fn_unprivileged"])
    assert pipeline.store.binned_dataset.protected_validation.tolist() == groups.tolist()


def test_pipeline_without_key_classifies_each_row_and_repeats_on_a_second_run():
    dataset, lookup = _pipeline_dataset(seed=2)
    pipeline = _pipeline(dataset, lookup)
    pipeline.run()
    first_steps = list(pipeline.steps)
    expected = [part.tolist() for part in reference_protected_parts(dataset, "merchant", lookup)]
    assert _protected(pipeline.get_dataset()) == expected
    assert pipeline.get_debias_params_all().privileged == 0 and pipeline.get_debias_params_all().unprivileged == 1
    pipeline.run()
    assert pipeline.steps == first_steps and _protected(pipeline.get_dataset()) == expected


def test_pipeline_reads_its_settings_from_the_store_at_the_first_run():
    dataset, lookup = _pipeline_dataset()
    pipeline = _pipeline(dataset, lookup)
    pipeline.store.data_key_column = "customer"
    pipeline.run()
    assert pipeline.steps[0].key_feature == "customer"
    expected = reference_protected_parts(dataset, "merchant", lookup, "customer")
    assert _protected(pipeline.get_dataset()) == [part.tolist() for part in expected]


def test_pipeline_with_given_steps_runs_exactly_those():
    ran = []

    class Marker(Step):
        def execute(self, log, pipeline, **kwargs):
            ran.append(pipeline.store.bias_params)

    pipeline = _pipeline(steps=[Marker()])
    pipeline.run()
    assert ran == [OLD_PARAMS] and len(pipeline.steps) == 1


def test_pipeline_fails_before_any_baseline_step_when_inference_fails():
    dataset, lookup = _pipeline_dataset()
    model = Model(model_architecture=LogisticRegression())
    pipeline = _pipeline(dataset, {0: (0.5, 0.5)}, model=model)
    with pytest.raises(KeyError):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and model.model_fitted is None
    assert pipeline.get_dataset() is dataset and pipeline.get_debias_params_all() is OLD_PARAMS
    assert pipeline.get_metrics_for_pipeline() == {}


# ------------------------------------------------------------------ the suite's transaction data


def test_transaction_customers_at_neutral_codes_only_tie_to_class_0():
    mcc = pd.read_csv(DATA / "synthetic-mcc.csv")
    transactions = pd.read_csv(DATA / "transactions40K.csv").dropna()
    lookup = {row["ID"]: (row["Female"], row["Male"]) for _, row in mcc.iterrows()}
    frame = transactions[["customerID", "MCC"]].assign(y=transactions["Flag"])
    dataset = _dataset(frame.reset_index(drop=True), split=(0.8, 0.1))
    store = _run_step(dataset, ProtectedInferenceStep("gender", "MCC", lookup, "customerID", privileged_class=1))
    inferred = pd.Series(np.concatenate(_protected(store.dataset)), index=frame.index)
    per_customer = inferred.groupby(frame["customerID"]).agg(["min", "max"])
    assert (per_customer["min"] == per_customer["max"]).all()
    neutral = set(mcc.loc[mcc["Female"] == mcc["Male"], "ID"])
    only_neutral = frame.groupby("customerID")["MCC"].agg(lambda codes: set(codes) <= neutral)
    assert only_neutral.sum() == 12
    assert (per_customer.loc[only_neutral[only_neutral].index, "min"] == 0).all()
    # Both classes are well represented among the other customers (about half each).
    assert 0.35 < per_customer.loc[~only_neutral, "min"].mean() < 0.65

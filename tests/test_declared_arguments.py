"""Arguments of the pipelines, steps, measures, metrics, transforms, configuration and environment that users call
directly, refused where they enter with a message that names the argument and what to give; and what a metric or
a measure gives, refused naming it."""
import json
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import vaxo
from vaxo import InputWarning
from vaxo._validation import shown, thread_limit_warning
from vaxo.db.models import ScanStatus
from vaxo.drift_measures import jensen_shannon, psi
from vaxo.metrics import metric_diff
from vaxo.model import Model
from vaxo.pipeline import NotRunError, Pipeline
from vaxo.pipelines.data_issues_pipeline import IdentifySoloDatasetIssuesPipeline
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline
from vaxo.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
from vaxo.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from vaxo.pipelines.identify_metric_issues_pipeline import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from vaxo.pipelines.identify_metric_issues_rca_pipeline import (AccuracyMetricsSegmentsStep,
                                                                IdentifyAccuracyMetricIssuesRCA,
                                                                IdentifyBiasMetricIssuesRCA)
from vaxo.pipelines.identify_pipeline import IdentifyBiasSources
from vaxo.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA
from vaxo.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA, IdentifyTargetDriftIssuesRCA
from vaxo.transforms import EncodeLabels

from .subprocess_support import HUNG_AFTER, start_python
from .test_input_checks import announced  # noqa: F401 - a fixture used by name
from .test_scan_input import RuleModel, bias_params, dataset_of, loan_frame, snapshot_of


@pytest.fixture(scope="module")
def loans():
    """A bias dataset of loans, a second one of other loans, their bias parameters and the encoders of a frame of
    the loans' codes as texts."""
    frame = loan_frame()
    texts = loan_frame(texts=["purpose", "home"])
    _, encoders = EncodeLabels.encode(texts, cat_col=["purpose", "home"],
                                      cont_col=["income", "age", "gender", "proxy", "approved"])
    return {"dataset": dataset_of(frame), "other": dataset_of(loan_frame(seed=9)), "bias": bias_params(frame),
            "encoders": encoders}


def _metric_scan(loans, pipeline_class=AccuracyMetricsScanPipeline, **arguments):
    return pipeline_class(dataset=loans["dataset"], bias_params=loans["bias"], **arguments)


def _metric_search(loans, pipeline_class=IdentifyAccuracyMetricIssuesRCA, **arguments):
    return pipeline_class(dataset=loans["dataset"], bias_params=loans["bias"], **arguments)


def _drift(loans, pipeline_class=IdentifyFeatureDriftPipeline, **arguments):
    return pipeline_class(datasets=[loans["dataset"], loans["other"]], **arguments)


def _drift_search(loans, pipeline_class=IdentifyFeatureDriftIssuesRCA, **arguments):
    return pipeline_class(base_dataset=loans["dataset"], comparison_dataset=loans["other"], **arguments)


TRUTH = "The '{}' argument must be True or False. Got the text {!r} instead."
SEGMENT = ("The 'min_segment_size' argument must be a number of rows of at least 0, or None for the {}'s default. Got "
           "{} instead.")
UNEXPECTED = "{}.__init__() got an unexpected keyword argument {!r}"
LABEL_ENCODER = ("The 'encoders' entry 'purpose' must be a fitted LabelEncoder (an object with inverse_transform, "
                 "which turns codes back into labels), such as {'home': encoder}, the encoders that "
                 "vaxo.transforms.EncodeLabels.encode returns. Got the text 'purpose codes' instead.")
LOAN_COLUMNS = "'income', 'age', 'purpose', 'home', 'proxy', 'approved', 'gender'"
ACCURACY_NAMES = "'accuracy', 'true_pos_rate', 'true_neg_rate'"
BIAS_NAMES = "'demographic_parity', 'equal_odds_tpr', 'equal_odds_tnr', 'equal_opportunity', 'individual_fairness'"
# A list of metric names that leaves the scan no metric to compute: the unknown names given, the names it knows.
NO_METRIC = ("The 'metric_filter' argument names {}, none of which is a metric that this scan knows, so it would "
             "measure nothing. The metrics it knows are: {}.")
# An empty list of names where None asks for all of them: the argument, the names' kind and what None asks for.
NONE_CHOSEN = ("The {!r} argument must be a list of {} that holds one at least, or None for {}: an empty list chooses "
               "none, leaving the scan nothing to do. Got [] instead.")

PIPELINE_MISTAKES = [
    # the call on the loans, the error and its message
    # the metric scans
    (lambda s: _metric_scan(s, refit="yes"), TypeError, TRUTH.format("refit", "yes")),
    (lambda s: _metric_scan(s, ignore_upper_threshold="no"), TypeError, TRUTH.format("ignore_upper_threshold", "no")),
    (lambda s: _metric_scan(s, BiasMetricsScanPipeline, metric_filter="accuracy"), TypeError,
     "The 'metric_filter' argument must be a list of metric names, such as ['accuracy']. Got the text 'accuracy' "
     "instead."),
    (lambda s: _metric_scan(s, threshold_lower="0.5"), TypeError,
     "The 'threshold_lower' argument must be a number, a bound of the interval that is tested (-inf or inf leaves "
     "that side open), such as 0.5. Got '0.5' instead."),
    (lambda s: _metric_scan(s, threshold_lookup={"accuracy": 0.8}), TypeError,
     "The 'threshold_lookup' entry 'accuracy' must be a (lower, upper) interval of two numbers, such as "
     "{'accuracy': (0.8, 1.0)}. Got 0.8 instead."),
    (lambda s: _metric_scan(s, model=DecisionTreeClassifier()), TypeError,
     "The 'model' argument must be a vaxo model wrapper, such as vaxo.model.Model(model_fitted=...) around a fitted "
     "model or vaxo.model.Model(model_architecture=...) around one to fit, or None. Got DecisionTreeClassifier "
     "instead."),
    (lambda s: _metric_scan(s, name=5), TypeError,
     "The 'name' argument must be a text that names the pipeline. Got int 5 instead."),
    (lambda s: _metric_scan(s, threshold_lokup={"accuracy": (0.8, 1.0)}), TypeError,
     UNEXPECTED.format("AccuracyMetricsScanPipeline", "threshold_lokup")),
    (lambda s: _metric_scan(s, metric_filter=[]), ValueError,
     NONE_CHOSEN.format("metric_filter", "metric names", "all of them")),
    (lambda s: _metric_scan(s, BiasMetricsScanPipeline, metric_filter=["accuracy"]), ValueError,
     NO_METRIC.format("'accuracy'", BIAS_NAMES)),
    (lambda s: _metric_search(s, metric_filter=np.array(["acuracy", "tpr"])), ValueError,
     NO_METRIC.format("'acuracy', 'tpr'", ACCURACY_NAMES)),
    (lambda s: _metric_search(s, IdentifyBiasMetricIssuesRCA, metric_filter=()), ValueError,
     NONE_CHOSEN.format("metric_filter", "metric names", "all of them")),
    (lambda s: _metric_search(s, min_segment_size=-3), ValueError, SEGMENT.format("pipeline", -3)),
    (lambda s: _metric_search(s, find_most_granular="no"), TypeError, TRUTH.format("find_most_granular", "no")),
    (lambda s: _metric_search(s, IdentifyBiasMetricIssuesRCA, split_on_features="income"), TypeError,
     "The 'split_on_features' argument must be a list of column names, such as ['income']. Got the text 'income' "
     "instead."),
    (lambda s: _metric_search(s, encoders="purpose"), TypeError,
     "The 'encoders' argument must map each encoded column to its fitted LabelEncoder, such as {'home': encoder}, the "
     "encoders that vaxo.transforms.EncodeLabels.encode returns. Got the text 'purpose' instead."),
    (lambda s: _metric_search(s, encoders={"purpose": "purpose codes"}), TypeError, LABEL_ENCODER),
    (lambda s: _metric_search(s, encoders={"purpse": s["encoders"]["purpose"]}), ValueError,
     f"The 'encoders' argument names 'purpse', which is no column of the dataset. The columns of the dataset are: "
     f"{LOAN_COLUMNS}."),
    (lambda s: AccuracyMetricsSegmentsStep(model=None, dataset=s["dataset"], max_tree_depth="5"), TypeError,
     "The 'max_tree_depth' argument must be a whole number, the depth to which the trees grow (-1 or 0 for no limit), "
     "such as 5. Got '5' instead."),
    (lambda s: AccuracyMetricsSegmentsStep(model=None, dataset=s["dataset"], find_most_granualr=True), TypeError,
     UNEXPECTED.format("AccuracyMetricsSegmentsStep", "find_most_granualr")),
    # the drift and concept-drift scans
    (lambda s: _drift(s, ignore_upper="no"), TypeError, TRUTH.format("ignore_upper", "no")),
    (lambda s: IdentifyFeatureDriftPipeline(datasets=s["dataset"]), TypeError,
     "The 'datasets' argument must be a pair of vaxo datasets (base, comparison), such as [base, comparison]. Got the "
     "BiasPandasDataset itself instead."),
    (lambda s: _drift(s, number_of_bins=0), ValueError,
     "The 'number_of_bins' argument must be a whole number of at least 1 and at most 1,000,000 (the bins of each "
     "continuous feature). Got 0 instead."),
    (lambda s: _drift(s, drift_measures=["psi"]), TypeError,
     "The 'drift_measures' argument must be a list of drift measure functions, such as [vaxo.drift_measures.psi]. Got "
     "list ['psi'] instead."),
    (lambda s: _drift(s, features="income"), TypeError,
     "The 'features' argument must be a list of column names, such as ['income']. Got the text 'income' instead."),
    (lambda s: _drift(s, IdentifyTargetDriftPipeline, nmber_of_bins=5), TypeError,
     UNEXPECTED.format("IdentifyTargetDriftPipeline", "nmber_of_bins")),
    (lambda s: _drift(s, IdentifyConceptDriftPipeline, store="store"), TypeError,
     "The 'store' argument must be a vaxo Store (vaxo.store.Store()), whose items the pipeline's steps share, or None. "
     "Got str instead."),
    (lambda s: _drift(s, IdentifyConceptDriftPipeline, threshold_lookup={"kl_divergence": (0.3, 0.1)}), ValueError,
     "The 'threshold_lookup' entry 'kl_divergence' must be a (lower, upper) interval whose lower bound is not above "
     "its upper bound, such as {'kl_divergence': (0.1, 0.3)}. Got (0.3, 0.1) instead."),
    (lambda s: _drift_search(s, min_segment_size=-3), ValueError, SEGMENT.format("pipeline", -3)),
    (lambda s: _drift_search(s, max_deph=2), TypeError, UNEXPECTED.format("IdentifyFeatureDriftIssuesRCA", "max_deph")),
    (lambda s: _drift_search(s, IdentifyTargetDriftIssuesRCA, find_most_granular="no"), TypeError,
     TRUTH.format("find_most_granular", "no")),
    (lambda s: _drift_search(s, IdentifyConceptDriftIssuesRCA, features="age"), TypeError,
     "The 'features' argument must be a list of column names, such as ['age']. Got the text 'age' instead."),
    (lambda s: _drift_search(s, IdentifyConceptDriftIssuesRCA, drift_measures=[vaxo.drift_measures.kl_divergence],
                             ignore_lower_threshold="no"), TypeError, TRUTH.format("ignore_lower_threshold", "no")),
    # the data-issue scan, and the framework of every pipeline
    (lambda s: IdentifySoloDatasetIssuesPipeline(s["dataset"], orderings=[("income", "age", "proxy")]), ValueError,
     "The 'orderings' argument must be a list of (smaller, larger) pairs of column names, such as [('start_date', "
     "'end_date')]. Got the entry ('income', 'age', 'proxy') instead."),
    (lambda s: Pipeline(steps="FitModelStep"), TypeError,
     "The 'steps' argument must be a list of vaxo steps and pipelines, such as [FitModelStep(x, y), "
     "IdentifyBiasSources()]. Got str 'FitModelStep' instead."),
    (lambda s: Pipeline(steps=[IdentifyBiasSources(), "ProfilerStep"]), TypeError,
     "The 'steps' argument must be a list of vaxo steps and pipelines, such as [FitModelStep(x, y), "
     "IdentifyBiasSources()], but its element 1 is str 'ProfilerStep'."),
    (lambda s: Pipeline(store={"dataset": s["dataset"]}), TypeError,
     "The 'store' argument must be a vaxo Store (vaxo.store.Store()), whose items the pipeline's steps share, or None. "
     "Got dict instead."),
    (lambda s: Pipeline(record_to_db="no"), TypeError, TRUTH.format("record_to_db", "no")),
]


@pytest.mark.parametrize("call, error, message", PIPELINE_MISTAKES)
def test_pipeline_and_step_mistakes_are_refused_where_they_enter(loans, call, error, message):
    with pytest.raises(error) as refused:
        call(loans)
    assert str(refused.value) == message


@pytest.mark.parametrize("make, reader", [
    (lambda: IdentifyBiasSources(name="sources"), "get_issues"),
    (lambda: IdentifyBiasSources(name="sources"), "get_profile"),
])
def test_results_read_before_the_run_name_the_run_that_makes_them(make, reader):
    pipeline = make()
    with pytest.raises(NotRunError) as refused:
        getattr(pipeline, reader)()
    assert str(refused.value) == (f"The IdentifyBiasSources 'sources' has not run yet, so {reader}() has nothing to "
                                  "return: call its run() first.")
    assert isinstance(refused.value, AttributeError)  # as reading a missing store item was


def _debias(loans):
    return DebiasPipeline(DataPipeline(dataset=loans["dataset"], bias_params=loans["bias"]))


# Each pipeline class of vaxo.pipelines, made as cheaply as it can be, unrun.
UNRUN_PIPELINES = {
    "Pipeline": lambda s: Pipeline(steps=[]),
    "AccuracyMetricsScanPipeline": _metric_scan,
    "BiasMetricsScanPipeline": lambda s: _metric_scan(s, BiasMetricsScanPipeline),
    "BiasEDAPipeline": lambda s: vaxo.pipelines.BiasEDAPipeline(dataset=s["dataset"]),
    "DataPipeline": lambda s: DataPipeline(dataset=s["dataset"], bias_params=s["bias"]),
    "DebiasPipeline": _debias,
    "EvaluateDebiasPipeline": lambda s: vaxo.pipelines.EvaluateDebiasPipeline(debias_pipeline=_debias(s)),
    "GEPipeline": lambda s: vaxo.pipelines.GEPipeline(dataset=s["dataset"],
                                                      json_suite=[{"expect_column_to_exist": "age"}]),
    "IdentifyAccuracyMetricIssuesRCA": _metric_search,
    "IdentifyBiasMetricIssuesRCA": lambda s: _metric_search(s, IdentifyBiasMetricIssuesRCA),
    "IdentifyBiasSources": lambda s: IdentifyBiasSources(),
    "IdentifyBiasSourcesAuto": lambda s: vaxo.pipelines.IdentifyBiasSourcesAuto(),
    "IdentifyConceptDriftIssuesRCA": lambda s: _drift_search(s, IdentifyConceptDriftIssuesRCA),
    "IdentifyConceptDriftPipeline": lambda s: _drift(s, IdentifyConceptDriftPipeline),
    "IdentifyDataIssuesPipeline": lambda s: vaxo.pipelines.IdentifyDataIssuesPipeline(
        datasets=[s["dataset"], s["other"]]),
    "IdentifyDemographicLeakagePipeline": lambda s: vaxo.pipelines.IdentifyDemographicLeakagePipeline(),
    "IdentifyFeatureDriftIssuesRCA": _drift_search,
    "IdentifyFeatureDriftPipeline": _drift,
    "IdentifyFeatureLeakPipelineAuto": lambda s: vaxo.pipelines.IdentifyFeatureLeakPipelineAuto(),
    "IdentifyLeakagePipeline": lambda s: vaxo.pipelines.IdentifyLeakagePipeline(),
    "IdentifySoloDatasetIssuesPipeline": lambda s: IdentifySoloDatasetIssuesPipeline(s["dataset"]),
    "IdentifyTargetDriftIssuesRCA": lambda s: _drift_search(s, IdentifyTargetDriftIssuesRCA),
    "IdentifyTargetDriftPipeline": lambda s: _drift(s, IdentifyTargetDriftPipeline),
    "IdentifyTargetLeakagePipeline": lambda s: vaxo.pipelines.IdentifyTargetLeakagePipeline(),
    "InferProtectedDataPipeline": lambda s: vaxo.pipelines.InferProtectedDataPipeline(
        dataset=s["dataset"], bias_params=s["bias"], infer_feature="gender", linked_feature="home",
        feature_prob_lookup={0: (0.5, 0.5), 1: (0.5, 0.5)}),
    "RepairResamplePipeline": lambda s: vaxo.pipelines.RepairResamplePipeline(),
}
# The getters that read what a pipeline is given (its dataset, bias parameters and model), not what a run makes.
INPUT_READERS = {"get_algorithm_class_name", "get_dataset", "get_debias_params_all", "get_debias_params_by_key",
                 "get_model", "get_model_architecture", "get_model_fit"}
# The further arguments of a getter that takes any.
READER_ARGUMENTS = {"get_identify_segment_by_label": ("a",)}


def _pipeline_classes():
    classes = {Pipeline.__name__: Pipeline}
    for name in vaxo.pipelines.__all__:
        member = getattr(vaxo.pipelines, name)
        if isinstance(member, type) and issubclass(member, Pipeline):
            classes[member.__name__] = member
    return classes


def test_every_pipeline_class_is_walked_for_results_read_before_its_run():
    assert set(UNRUN_PIPELINES) == set(_pipeline_classes())


@pytest.mark.parametrize("class_name", sorted(UNRUN_PIPELINES))
def test_every_result_getter_refuses_a_pipeline_that_has_not_run(loans, class_name):
    pipeline = UNRUN_PIPELINES[class_name](loans)
    assert type(pipeline).__name__ == class_name
    readers = sorted(name for name in dir(pipeline) if name.startswith("get_") and name not in INPUT_READERS)
    assert {"get_issues", "get_segments", "get_aggregate_issues", "get_protected_metrics"} <= set(readers)
    for reader in readers:
        with pytest.raises(NotRunError, match=rf"^The \w+ '[^']+' has not run yet, so {reader}\(\) has nothing to "
                                              r"return: call its run\(\) first\.$"):
            getattr(pipeline, reader)(*READER_ARGUMENTS.get(reader, ()))


def test_a_debias_pipeline_given_no_steps_is_refused_as_one_given_none(loans):
    baseline = DataPipeline(dataset=loans["dataset"], bias_params=loans["bias"])
    with pytest.raises(ValueError, match=r"^The DebiasPipeline has nothing to run: give it an identify_pipeline, a "
                                         r"repair_pipeline or steps=\[\.\.\.\]\.$"):
        DebiasPipeline(baseline, steps=[]).run()


@pytest.mark.parametrize("registers, scan, arguments", [
    (vaxo.metrics.accuracy_metric, "scan_accuracy_metrics_rca", {"thresholds": {"odd_metric": (0.9, 1.0)},
                                                                  "rca_search_features": ["age"]}),
    # The groups' difference of 0.5 and 0.5 lies below 0.1.
    (vaxo.metrics.bias_metric, "scan_bias_metrics", {"thresholds": {"odd_metric": (0.1, 1.0)},
                                                    "ignore_lower_threshold": False}),
])
def test_a_metric_registered_after_import_can_be_the_one_chosen(loans, registers, scan, arguments):
    registers(_given(0.5))
    snapshot = snapshot_of(loans["dataset"], params=loans["bias"])
    _, issues, _ = getattr(snapshot, scan)(metric_filter=["odd_metric"], **arguments)
    assert set(issues["name"].str.replace("_RCA", "")) == {"odd_metric_below_threshold"}


# --- what a metric or a measure of the user's gives --------------------------------------------------------------


def _given(value, decorated=True):
    """A metric of the user's that gives ``value``: decorated with custom_metric (its result then maps its name to
    the value), or a bare function."""
    def odd_metric(pred, label, **kwargs):
        return value

    return vaxo.custom_metric(odd_metric) if decorated else odd_metric


GIVEN = [
    # the metric, and what the refusal says it gave
    (_given(np.array([0.5, 0.7])), "an array of shape (2,)"),
    (_given("0.5"), "the text '0.5'"),
    (_given(None), "None"),
]
GIVEN_IDS = ["array", "text", "None"]


@pytest.mark.parametrize("metric, held", GIVEN, ids=GIVEN_IDS)
def test_a_metric_that_gives_no_number_fails_its_scan_naming_it(loans, metric, held):
    vaxo.metrics.accuracy_metric(metric)
    snapshot = snapshot_of(loans["dataset"], params=loans["bias"])
    with pytest.raises(TypeError) as refused:
        snapshot.scan_accuracy_metrics(None)
    assert str(refused.value) == ("The metric odd_metric must give one number, such as 0.8 (NaN where it is "
                                  f"undefined), for the values it is given. It gave {held} instead.")
    (scan,) = snapshot.get_all_scans()
    assert scan.status == ScanStatus.FAILED


def test_a_metric_that_gives_a_bare_number_is_named_with_the_form_to_give(loans):
    vaxo.metrics.accuracy_metric(_given(0.5, decorated=False))
    with pytest.raises(TypeError) as refused:
        _metric_scan(loans, model=Model(model_fitted=RuleModel())).run()
    assert str(refused.value) == ("The metric odd_metric must give a one-entry mapping from its name to its value, "
                                  "such as {'odd_metric': 0.8}, as a function decorated with @vaxo.custom_metric gives "
                                  "it. It gave float 0.5 instead.")
    pred = np.array([1, 0, 1, 1])
    with pytest.raises(TypeError, match="^The metric odd_metric must give a one-entry mapping"):
        metric_diff(metric=_given(0.5, decorated=False), pred=pred, label=pred, protected=np.array([1, 1, 0, 0]),
                    privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def _measure_giving(value):
    def odd_measure(expected_dist, new_dist, **kwargs):
        return value

    return odd_measure


@pytest.mark.parametrize("value, held", [(np.array([0.1, 0.2]), "an array of shape (2,)"), ("0.1", "the text '0.1'"),
                                         (None, "None")], ids=GIVEN_IDS)
def test_a_drift_measure_that_gives_no_number_fails_its_scan_naming_it(loans, value, held):
    vaxo.drift_measure(_measure_giving(value))
    snapshot = snapshot_of(loans["dataset"], comparison=loans["other"], params=loans["bias"])
    with pytest.raises(TypeError) as refused:
        snapshot.scan_drift_metrics()
    assert str(refused.value) == ("The drift measure odd_measure must give one number, such as 0.8 (NaN where it is "
                                  f"undefined), for the values it is given. It gave {held} instead.")


@pytest.mark.parametrize("pipeline_class", [IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline])
def test_a_drift_measure_that_gives_a_bare_number_is_named_with_the_form_to_give(loans, pipeline_class):
    with pytest.raises(TypeError) as refused:
        _drift(loans, pipeline_class, drift_measures=[_measure_giving(0.1)]).run()
    assert str(refused.value) == ("The drift measure odd_measure must give a pair of its name and its value, such as "
                                  "DriftMeasure('odd_measure', 0.1), as the measures that vaxo.drift_measure registers "
                                  "give it. It gave float 0.1 instead: register the measure with @vaxo.drift_measure, "
                                  "which makes the pair.")


# --- measures, transforms and configuration called directly ------------------------------------------------------


EDGES = "The 'breakpoints' argument must hold "


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
@pytest.mark.parametrize("breakpoints, message", [
    ([30, 20, 40], EDGES + "bin edges in increasing order, such as [0, 10, 20]. Got edge 0, 30.0, above edge 1, 20.0."),
    (np.array([0.0, 10.0, 5.0]), EDGES + "bin edges in increasing order, such as [0, 10, 20]. Got edge 1, 10.0, above "
                                         "edge 2, 5.0."),
    ([0, np.nan, 10], EDGES + "numbers, not NaN. Got NaN as edge 1 instead."),
    ([10], EDGES + "at least two bin edges (the edges of one bin), such as [0, 10, 20]. Got [10] instead."),
    (["low", "high"], EDGES + "numbers. Got: could not convert string to float: 'low'"),
])
def test_breakpoints_that_are_no_increasing_edges_are_refused_naming_them(measure, breakpoints, message):
    with pytest.raises(ValueError) as refused:
        measure([1.0, 12.0, 25.0], [3.0, 15.0, 28.0], breakpoints=breakpoints)
    assert str(refused.value) == message


def test_breakpoints_with_an_edge_repeated_hold_an_empty_bin():
    shares = psi([1.0, 12.0, 25.0], [3.0, 15.0, 28.0], breakpoints=[0, 10, 10, 30])
    assert shares == psi([1.0, 12.0, 25.0], [3.0, 15.0, 28.0], breakpoints=[0, 10, 30])


def test_a_column_in_both_lists_of_the_label_encoder_is_refused():
    frame = loan_frame(texts=["purpose"])
    with pytest.raises(ValueError) as refused:
        EncodeLabels.encode(frame, cat_col=["purpose", "age"], cont_col=list(frame.columns.drop("purpose")))
    assert str(refused.value) == ("A column must be named in 'cont_col' (kept as it is) or in 'cat_col' (coded), not "
                                  "in both, but 'age' is in both. Name it in one of them.")


@pytest.mark.parametrize("content, message", [
    (b'{\n  "scan_drift_metrics": {\n    "features": ["age"]\n    "thresholds": null\n  }\n}',
     "Expecting ',' delimiter: line 4 column 5 (char 56)"),
    (b'{"scan_drift_metrics": ', "Expecting value: line 1 column 24 (char 23)"),
])
def test_a_configuration_file_of_no_json_names_the_file_and_the_place(tmp_path, content, message):
    path = tmp_path / "settings.json"
    path.write_bytes(content)
    with pytest.raises(json.JSONDecodeError) as refused:
        vaxo.load_config(path)
    assert str(refused.value) == f"The configuration file {str(path)!r} holds no JSON that can be read: {message}"


def test_a_configuration_file_of_no_text_names_the_file(tmp_path):
    path = tmp_path / "settings.json"
    path.write_bytes(b"\xff\xfe\xfd{}")
    with pytest.raises(ValueError, match=re.escape(f"The configuration file {str(path)!r} holds no JSON that can be "
                                                   "read: its bytes are no UTF-8, UTF-16 or UTF-32 text")):
        vaxo.load_config(path)


# --- the environment ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("value, ignored", [("abc", True), ("2.5", True), ("-1", True), ("0", True), ("", True),
                                            ("4", False), (" 4", False), ("+2", False), ("16", False)])
def test_a_thread_limit_that_the_core_cannot_read_is_warned_of(value, ignored):
    warning = thread_limit_warning({"VAXO_NUM_THREADS": value})
    if not ignored:
        assert warning is None
        return
    assert warning == ("The environment variable VAXO_NUM_THREADS must be a whole number of at least 1, such as 4 (the "
                       "most threads of vaxo's compiled core and of its default models). It holds "
                       f"{value!r}, which is ignored: their threads are not capped. Set it to a whole number, or unset "
                       "it, before importing vaxo.")


def test_an_unread_thread_limit_is_warned_of_at_the_line_that_imports_vaxo():
    child = start_python("import vaxo\nprint(vaxo._native.free_threads() > 0)", env={"VAXO_NUM_THREADS": "abc"})
    stdout, stderr = child.communicate(timeout=HUNG_AFTER)
    assert child.returncode == 0, stderr
    assert stdout.split()[-1] == "True"
    assert stderr.startswith("<string>:1: InputWarning: The environment variable VAXO_NUM_THREADS must be a whole "
                             "number of at least 1")


# --- the scans: truth values, encoders, orderings and predictions ------------------------------------------------


@pytest.fixture(scope="module")
def snapshots(loans):
    """A snapshot of two loan datasets, and one of a dataset alone."""
    return (snapshot_of(loans["dataset"], comparison=loans["other"], params=loans["bias"]),
            snapshot_of(loans["dataset"], params=loans["bias"]))


def _create(snapshots, **arguments):
    compared, _ = snapshots
    return compared.project.snapshots.create(**{"name": "mistaken", "dataset": compared.dataset, "model": None,
                                                **arguments})


UNDECODED = ("The 'encoders' entry 'purpose' cannot decode the codes of the feature 'purpose': The column 'purpose' "
             "must hold codes of its encoder, the whole numbers from 0 to 1. Got 2 instead. Give the encoder that "
             "encoded this column (as vaxo.transforms.EncodeLabels.encode returns it), or leave the column out of the "
             "encoders.")

SCAN_MISTAKES = [
    # the call on the snapshots (compared, alone) and the loans, the error and its message
    (lambda c, a, s: c.scan_accuracy_metrics_rca(find_most_granular="no"), TypeError,
     TRUTH.format("find_most_granular", "no")),
    (lambda c, a, s: c.scan_bias_metrics_rca(find_most_granular="False"), TypeError,
     TRUTH.format("find_most_granular", "False")),
    (lambda c, a, s: c.scan_drift_metrics_rca(find_most_granular="no"), TypeError,
     TRUTH.format("find_most_granular", "no")),
    (lambda c, a, s: c.scan_target_drift_metrics_rca(find_most_granular="no"), TypeError,
     TRUTH.format("find_most_granular", "no")),
    (lambda c, a, s: c.scan_concept_drift_metrics_rca(find_most_granular="no"), TypeError,
     TRUTH.format("find_most_granular", "no")),
    (lambda c, a, s: c.scan_bias_sources(auto="no"), TypeError, TRUTH.format("auto", "no")),
    (lambda c, a, s: c.scan_data_issues(search_for_missing_features="no"), TypeError,
     TRUTH.format("search_for_missing_features", "no")),
    (lambda c, a, s: _create((c, a), generate_data_profiles="no"), TypeError,
     TRUTH.format("generate_data_profiles", "no")),
    (lambda c, a, s: _create((c, a), enable_significance_calculation="no"), TypeError,
     TRUTH.format("enable_significance_calculation", "no")),
    # encoders, checked before the scan
    (lambda c, a, s: c.scan_accuracy_metrics_rca(encoders="purpose"), TypeError,
     "The 'encoders' argument must map each encoded column to its fitted LabelEncoder, such as {'home': encoder}, the "
     "encoders that vaxo.transforms.EncodeLabels.encode returns. Got the text 'purpose' instead."),
    (lambda c, a, s: c.scan_bias_metrics_rca(encoders={"purpose": "purpose codes"}), TypeError, LABEL_ENCODER),
    (lambda c, a, s: c.scan_drift_metrics_rca(encoders={"purpse": s["encoders"]["purpose"]}), ValueError,
     f"The 'encoders' argument names 'purpse', which is no column of the dataset. The columns of the dataset are: "
     f"{LOAN_COLUMNS}."),
    (lambda c, a, s: c.scan_accuracy_metrics_rca(encoders={"purpose": s["encoders"]["home"]}), ValueError, UNDECODED),
    (lambda c, a, s: c.scan_target_drift_metrics_rca(encoders={"purpose": s["encoders"]["home"]}), ValueError,
     UNDECODED),
    (lambda c, a, s: c.scan_concept_drift_metrics_rca(encoders={"purpose": s["encoders"]["home"]}), ValueError,
     UNDECODED),
    # names that leave the scan nothing to measure or to search
    (lambda c, a, s: c.scan_accuracy_metrics(None, metric_filter=["acuracy"]), ValueError,
     NO_METRIC.format("'acuracy'", ACCURACY_NAMES)),
    (lambda c, a, s: c.scan_bias_metrics(None, metric_filter=[]), ValueError,
     NONE_CHOSEN.format("metric_filter", "metric names", "all of them")),
    (lambda c, a, s: c.scan_accuracy_metrics_rca(metric_filter=iter([])), ValueError,
     NONE_CHOSEN.format("metric_filter", "metric names", "all of them")),
    (lambda c, a, s: c.scan_bias_metrics_rca(metric_filter={"accuracy", "true_pos_rate"}), ValueError,
     NO_METRIC.format("'accuracy', 'true_pos_rate'", BIAS_NAMES)),
    (lambda c, a, s: c.scan_accuracy_metrics_rca(rca_search_features=[]), ValueError,
     NONE_CHOSEN.format("rca_search_features", "column names", "every feature")),
    (lambda c, a, s: c.scan_bias_metrics_rca(metric_filter=["equal_opportunity"], rca_search_features=pd.Index([])),
     ValueError, NONE_CHOSEN.format("rca_search_features", "column names", "every feature")),
    # a 0-d array reads as the number it holds, and is named as an array
    (lambda c, a, s: c.scan_data_changes(a, margin=np.array(0.9)), TypeError,
     "The 'margin' argument must be a share of rows from 0 to 1, such as 0.8. Got a 0-d array, array(0.9), instead: "
     "pass its number with .item()."),
    (lambda c, a, s: c.scan_concept_drift_metrics(None, number_of_bins=np.array(5)), TypeError,
     "The 'number_of_bins' argument must be a whole number of at least 1 and at most 1,000,000 (the bins of each "
     "continuous feature). Got a 0-d array, array(5), instead: pass its number with .item()."),
    (lambda c, a, s: c.scan_accuracy_metrics_rca(minimum_segment_size=np.array(5.0)), ValueError,
     "The 'minimum_segment_size' argument must be a number of rows of at least 0, or None for the scan's default. "
     "Got a 0-d array, array(5.), instead: pass its number with .item()."),
    (lambda c, a, s: c.scan_accuracy_metrics({"accuracy": (np.array(0.5), 1.0)}), TypeError,
     "The 'thresholds' entry 'accuracy' must be a (lower, upper) interval of two numbers, such as {'accuracy': (0.8, "
     "1.0)}. Got (array(0.5), 1.0) instead: its lower bound is a 0-d array; pass its number with .item()."),
    (lambda c, a, s: c.scan_bias_metrics({"demographic_parity": [np.float64(0.0), np.array(0.1)]}), TypeError,
     "The 'thresholds' entry 'demographic_parity' must be a (lower, upper) interval of two numbers, such as "
     "{'demographic_parity': (0.8, 1.0)}. Got (0.0, array(0.1)) instead: its upper bound is a 0-d array; pass its "
     "number with .item()."),
]


@pytest.mark.parametrize("call, error, message", SCAN_MISTAKES)
def test_scan_argument_mistakes_are_refused_before_anything_is_stored(snapshots, loans, announced, call, error,
                                                                      message):
    with pytest.raises(error) as refused:
        call(*snapshots, loans)
    assert str(refused.value) == message
    assert announced == [] and all(snapshot.get_all_scans() == [] for snapshot in snapshots)


def test_encoders_of_every_column_decode_the_features_they_name(snapshots, loans):
    compared, _ = snapshots
    segments, _, _ = compared.scan_accuracy_metrics_rca(encoders=loans["encoders"], rca_search_features=["purpose"],
                                                        minimum_segment_size=1)
    rules = [rule for rule in segments["business_rule"] if "purpose" in rule]
    assert rules and all(re.search(r'`purpose` +(==|!=|in) +[\["]', rule) for rule in rules), rules


def _graded(categories_b):
    rows = 40
    grades = np.array(["low", "mid", "high"])
    frame = pd.DataFrame({
        "first": pd.Categorical(grades[np.arange(rows) % 3], categories=list(grades), ordered=True),
        "second": pd.Categorical(grades[np.arange(rows) % 2 * 2], categories=categories_b, ordered=True),
        "x": np.arange(rows) * 1.0, "y": np.arange(rows) % 2})
    return vaxo.SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["first", "second"], register_creation=False)


def test_ordered_categories_of_other_categories_are_refused_before_the_ordering_scan(announced):
    snapshot = vaxo.projects.open("graded").snapshots.create(name="grades", dataset=_graded(["low", "high"]),
                                                             model=None)
    announced.clear()
    with pytest.raises(ValueError) as refused:
        snapshot.scan_data_issues(orderings=[("first", "second")])
    assert str(refused.value) == (
        "The 'orderings' pair ('first', 'second') compares 'first', which holds ordered categories ['low', 'mid', "
        "'high'], with 'second', which holds ordered categories ['low', 'high']: their values cannot be ordered "
        "against each other. Give pairs of columns of one kind: numbers with numbers, date-times with date-times, "
        "texts with texts, ordered categories with ordered categories of the same categories in the same order.")
    assert announced == [] and snapshot.get_all_scans() == []
    with pytest.raises(ValueError, match="^The 'orderings' pair"):
        IdentifySoloDatasetIssuesPipeline(_graded(["low", "high"]), orderings=[("first", "second")])


def test_ordered_categories_of_the_same_categories_are_ordered_row_by_row():
    snapshot = vaxo.projects.open("graded").snapshots.create(name="same grades",
                                                             dataset=_graded(["low", "mid", "high"]), model=None)
    _, issues, _ = snapshot.scan_data_issues(orderings=[("first", "second")])
    # "first" runs low, mid, high; "second" low, high: every third row from the second on has first > second.
    assert len(issues) == sum(1 for row in range(40) if ["low", "mid", "high"].index(["low", "mid", "high"][row % 3])
                              > [0, 2][row % 2])


def test_probabilities_given_as_predictions_are_warned_of_with_their_share(loans):
    dataset = loans["dataset"]
    probabilities = np.linspace(0.01, 0.99, len(dataset.target_validation))
    probabilities[:3] = [0.0, 1.0, 1.0]  # a few exactly 0 or 1 match a class of the 0/1 target

    class Probabilities:
        def predict(self, x):
            return probabilities[:len(x)]

    pipeline = _metric_scan(loans, model=Model(model_fitted=Probabilities()))
    counted = len(probabilities)
    with pytest.warns(InputWarning) as warned:
        pipeline.run()
    (warning,) = [w for w in warned if str(w.message).startswith("Most predictions")]
    assert str(warning.message) == (
        f"Most predictions, {counted - 3} of the {counted} present ({(counted - 3) / counted:.0%}), equal no value of "
        f"the target 'approved' nor an outcome label: they include {shown(probabilities[3:8])}, and the target's "
        "values include [0, 1]. The metrics count each of them as wrong; probabilities (a predict_proba "
        "column), say, are no predicted classes. Give predictions in the target's values.")

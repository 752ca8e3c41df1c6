"""Models and arguments refused where they enter (`Model(...)`, the builders, `snapshots.create`, a pipeline's
constructor, a scan's check before it starts), with a message that names the argument, and nothing stored;
and models that vaxo hands their own columns, or that it fits, answering as they should."""
import importlib.util
import pathlib
import re
import uuid
import warnings

import numpy as np
import pandas as pd
import pytest
import xgboost
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import vaxo
from vaxo import BiasDatasetBuilder, InputWarning, SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyTargetLeakagePipeline

from .test_input_checks import LOAN_BIAS, LOANS, announced, scene  # noqa: F401 - fixtures used by name
from .test_input_checks import \
    test_argument_mistakes_are_refused_by_name_before_anything_is_stored as refused_before_anything_is_stored
from .test_scan_input import bias_params, dataset_of, loan_frame, snapshot_of

needs_great_expectations = pytest.mark.skipif(
    importlib.util.find_spec("great_expectations") is None, reason="Great Expectations is not installed"
)

# --- models refused at Model(...) ----------------------------------------------------------------------

ARCHITECTURE = ("The 'model_architecture' argument must be an estimator object for vaxo to fit, with fit(x, y) and "
                "predict(x) methods, such as DecisionTreeClassifier(). Got {} instead.{}")
FITTED = ("The 'model_fitted' argument must be a fitted estimator object with a predict(x) method that takes a frame "
          "of the features, such as a fitted DecisionTreeClassifier(). Got {} instead.{}")
LOAD_FIRST = " Load the model from its file first (vaxo.utils.load_obj, joblib.load or pickle.load)."


def _booster():
    return xgboost.train({"verbosity": 0}, xgboost.DMatrix(np.eye(4), label=[0, 1, 0, 1]), num_boost_round=1)


MODEL_MISTAKES = [
    # the arguments of Model, the error and its message
    ({"model_architecture": DecisionTreeClassifier}, TypeError, ARCHITECTURE.format(
        "the class DecisionTreeClassifier itself", " Give an instance of it: "
                                                   "model_architecture=DecisionTreeClassifier().")),
    ({"model_fitted": LogisticRegression}, TypeError, FITTED.format(
        "the class LogisticRegression itself", " Give one fitted on the features, or an unfitted one as "
                                               "model_architecture=LogisticRegression().")),
    ({"model_fitted": "model.pkl"}, TypeError, FITTED.format("the text 'model.pkl'", LOAD_FIRST)),
    ({"model_fitted": pathlib.Path("models/model.pkl")}, TypeError, FITTED.format("the path 'models/model.pkl'",
                                                                                 LOAD_FIRST)),
    ({"model_architecture": "xgboost"}, TypeError, ARCHITECTURE.format("the text 'xgboost'", LOAD_FIRST)),
    ({"model_fitted": _booster}, TypeError, FITTED.format(
        "an xgboost.Booster", " A booster predicts from an xgboost.DMatrix, not from a frame: give the fitted "
                              "xgboost.XGBClassifier instead, or load the saved booster into one: "
                              "model = xgboost.XGBClassifier(); model.load_model(path).")),
    ({"model_fitted": DecisionTreeClassifier()}, ValueError,
     "The 'model_fitted' argument must be a fitted estimator, but this DecisionTreeClassifier has not been fitted. "
     "Fit it first, or give it as model_architecture=... for the scans to fit on the training rows."),
    ({"model_fitted": xgboost.XGBClassifier()}, ValueError,
     "The 'model_fitted' argument must be a fitted estimator, but this XGBClassifier has not been fitted. Fit it "
     "first, or give it as model_architecture=... for the scans to fit on the training rows."),
]


@pytest.mark.parametrize("arguments, error, message", MODEL_MISTAKES)
def test_models_that_cannot_predict_from_a_frame_are_refused_at_the_wrapper(arguments, error, message):
    arguments = {name: value() if value is _booster else value for name, value in arguments.items()}
    with pytest.raises(error) as refused:
        Model(**arguments)
    assert str(refused.value) == message


# --- a fitted model is handed its own columns ------------------------------------------------------------


class OwnColumns:
    """A fitted estimator handed exactly the columns it was fitted on: the reference of a model that
    vaxo hands its own columns."""

    def __init__(self, estimator, names):
        self.estimator, self.names = estimator, names

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.estimator.predict(x[self.names])


@pytest.fixture(scope="module")
def loans():
    frame = loan_frame()
    return frame, dataset_of(frame)


@pytest.mark.parametrize("order", [["proxy", "home", "purpose", "age", "income"], ["age", "income"], ["purpose"]],
                         ids=["another order", "a subset", "one feature"])
@pytest.mark.parametrize("scan, arguments", [("scan_accuracy_metrics", {"thresholds": None}),
                                             ("scan_bias_metrics", {"thresholds": None}),
                                             ("scan_accuracy_metrics_rca", {})])
def test_a_model_fitted_on_features_in_its_own_order_gets_them_in_that_order(loans, order, scan, arguments):
    frame, dataset = loans
    tree = DecisionTreeClassifier(max_depth=3, random_state=0).fit(dataset.features_training[order],
                                                                  dataset.target_training)
    found = getattr(snapshot_of(dataset, model=Model(model_fitted=tree)), scan)(**arguments)
    expected = getattr(snapshot_of(dataset, model=Model(model_fitted=OwnColumns(tree, order))), scan)(**arguments)
    for given, reference in zip(found, expected):
        pd.testing.assert_frame_equal(given, reference)


def test_a_model_fitted_on_an_array_of_other_columns_is_refused_before_the_scan(loans):
    _, dataset = loans
    tree = DecisionTreeClassifier(max_depth=3).fit(dataset.features_training[["income", "age"]].to_numpy(),
                                                   dataset.target_training)
    snapshot = snapshot_of(dataset, model=Model(model_fitted=tree))
    with pytest.raises(ValueError) as refused:
        snapshot.scan_accuracy_metrics(None)
    assert str(refused.value) == (
        "scan_accuracy_metrics predicts with the snapshot's fitted model, which was fitted on 2 unnamed columns, but "
        "the dataset has 5 features. Fit the model on dataset.features_training (with dataset.target_training), a "
        "frame whose column names tell the model its columns, or give Model(model_architecture=...) an unfitted "
        "model for the scan to fit.")
    assert snapshot.get_all_scans() == []


# --- what a default model that a scan fits cannot take -----------------------------------------------------


def _snapshot_without_model(frame, model=None, **columns):
    dataset = BiasDatasetBuilder.dataset(frame, label="approved", bias_params=bias_params(frame), **columns)
    project = vaxo.projects.open(f"entry {uuid.uuid4()}")
    return project.snapshots.create(name="loans", dataset=dataset, model=model, bias_params=bias_params(frame))


def _missing_targets():
    frame = loan_frame().astype({"approved": float})
    frame.loc[[3, 5, 8], "approved"] = np.nan
    return frame


ENCODE = ("Give the snapshot a model that encodes {0}, or encode {0} as numbers first, for example with "
          "vaxo.transforms.EncodeLabels or pandas.factorize.")
NO_TARGET = ("{} fits its default model (a random forest) when the snapshot has none, which needs a target value in "
             "every training row, but the target 'approved' misses {} of the 320 training rows. Fill them or drop "
             "their rows before building the dataset, or give the snapshot a fitted model.")

DEFAULT_MODEL_REFUSALS = [
    # the frame, its columns, the model, the scan and its arguments, the message
    (lambda: loan_frame(texts=["purpose"]), {"cat_col": ["purpose"]}, DefaultXGBoostClassifier,
     "scan_accuracy_metrics", {"thresholds": None},
     "scan_accuracy_metrics fits the snapshot's unfitted DefaultXGBoostClassifier, which needs numbers, but the "
     "feature 'purpose' holds texts such as 'car'. " + ENCODE.format("it")),
    (lambda: loan_frame(texts=["purpose", "home"]), {"cat_col": ["purpose", "home"]}, DefaultRandomForestClassifier,
     "scan_bias_metrics_rca", {},
     "scan_bias_metrics_rca fits the snapshot's unfitted DefaultRandomForestClassifier, which needs numbers, but the "
     "features 'purpose', 'home' hold texts. " + ENCODE.format("them")),
    (lambda: loan_frame(texts=["home"]), {"cat_col": ["home"]}, DefaultLogisticRegression, "scan_bias_metrics",
     {"thresholds": None},
     "scan_bias_metrics fits the snapshot's unfitted DefaultLogisticRegression, which needs numbers, but the "
     "feature 'home' holds texts such as 'own'. " + ENCODE.format("it")),
    (_missing_targets, {}, None, "scan_leakage", {}, NO_TARGET.format("scan_leakage", 3)),
    (_missing_targets, {}, None, "scan_bias_sources", {}, NO_TARGET.format("scan_bias_sources", 3)),
]


@pytest.mark.parametrize("frame, columns, model, scan, arguments, message", DEFAULT_MODEL_REFUSALS)
def test_what_a_default_model_cannot_fit_is_refused_before_the_scan(frame, columns, model, scan, arguments, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the missing targets are warned of as well
        snapshot = _snapshot_without_model(frame(), None if model is None else model(), **columns)
        with pytest.raises(ValueError) as refused:
            getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == message
    assert snapshot.get_all_scans() == []


@pytest.mark.parametrize("scan", ["scan_leakage", "scan_bias_sources"])
def test_the_default_model_fits_features_whose_names_are_not_all_texts(scan):
    """A column labelled 7 beside columns named by texts: the scans answer as they do for the label "7"."""
    numbered = _snapshot_without_model(loan_frame().rename(columns={"age": 7}))
    named = _snapshot_without_model(loan_frame().rename(columns={"age": "7"}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # too few rows for a leak to be reported
        found, expected = getattr(numbered, scan)(), getattr(named, scan)()
    for given, reference in zip(found, expected):
        for column in {"feature", "features"}.intersection(given.columns):
            given = given.assign(**{column: given[column].map(_label_texts)})
        pd.testing.assert_frame_equal(given, reference)


def _label_texts(names):
    """A feature's label, or a set of them, as the text that names it."""
    if isinstance(names, (set, frozenset)):
        return {str(name) for name in names}
    return names if names is None else str(names)


# --- arguments refused where they enter, before anything is stored -----------------------------------------

SEED = ("The 'random_seed' argument must be a whole number from 0 to 4294967295 that seeds the random split, such as "
        "2. Got {} instead.")
DATASET_NAME = "The '{}' argument must be a text that names the dataset, or None. Got list ['loans'] instead."
STAGE = ("The 'stage' argument must be a member of vaxo.snapshot_stage.SnapshotStage: SnapshotStage.PRE_PRODUCTION "
         "or SnapshotStage.PRODUCTION. Got {} instead.")
BOTH_SIDES = ("The 'ignore_lower_threshold' and 'ignore_upper_threshold' arguments are both True, so the scan would "
              "test no bound and report no issue. Leave the side to test False, such as ignore_lower_threshold=False "
              "to report values below the lower bounds.")


def _create(compared, **arguments):
    compared.project.snapshots.create(**{"name": "mistaken", "dataset": compared.dataset, "model": None, **arguments})


ARGUMENT_MISTAKES = [
    # the call (on a snapshot of two datasets, or of one "alone"), the error and its message
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved",
                                                          random_seed=np.random.default_rng(2)),
     TypeError, SEED[:-len("Got {} instead.")] + "Got a Generator instead: give the whole number it was made with."),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved", random_seed="2"), TypeError,
     SEED.format("'2'")),
    (lambda compared, alone: BiasDatasetBuilder.dataset(LOANS, label="approved", bias_params=LOAN_BIAS,
                                                        random_seed=-1), ValueError, SEED.format("-1")),
    (lambda compared, alone: SimpleDatasetBuilder.from_dataframe(LOANS, random_seed=2**32), ValueError,
     SEED.format("4294967296")),
    (lambda compared, alone: BiasDatasetBuilder.from_dataframe(LOANS, random_seed=2.0, protected_feature="gender"),
     TypeError, SEED.format("2.0")),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label="approved", name=["loans"]), TypeError,
     DATASET_NAME.format("name")),
    (lambda compared, alone: BiasDatasetBuilder.datasets(training_features=LOANS, label="approved",
                                                         bias_params=LOAN_BIAS, name=["loans"]),
     TypeError, DATASET_NAME.format("name")),
    (lambda compared, alone: SimpleDatasetBuilder.from_dataframe(LOANS, dataset_name=["loans"]), TypeError,
     DATASET_NAME.format("dataset_name")),
    (lambda compared, alone: _create(compared, name=["loans"]), TypeError,
     "The 'name' argument must be a text that names the snapshot. Got list ['loans'] instead."),
    (lambda compared, alone: _create(compared, stage="production"), TypeError, STAGE.format("the text 'production'")),
    (lambda compared, alone: _create(compared, stage=1), TypeError, STAGE.format("int 1")),
    (lambda compared, alone: BiasParams(protected=["gender"], privileged=1, unprivileged=0, positive_outcome_label=1,
                                        negative_outcome_label=0),
     TypeError, "The 'protected' argument must be the name of one column. Got list ['gender'] instead."),
    (lambda compared, alone: DataPipeline(dataset=LOANS, bias_params=LOAN_BIAS), TypeError,
     "The 'dataset' argument must be a vaxo dataset: make one from a frame with vaxo.SimpleDatasetBuilder.dataset("
     "frame, label=...) or, for the bias scans, vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). "
     "Got DataFrame instead."),
    (lambda compared, alone: DataPipeline(dataset=compared.dataset, bias_params={"protected": "gender"}), TypeError,
     "The 'bias_params' argument must be a vaxo.biasparams.BiasParams, made as BiasParams(protected=..., "
     "privileged=..., unprivileged=..., positive_outcome_label=..., negative_outcome_label=...), or None. Got dict "
     "instead. A dict of those five entries becomes one as BiasParams(**values)."),
    (lambda compared, alone: DataPipeline(dataset=compared.dataset, bias_params=LOAN_BIAS,
                                          model=DecisionTreeClassifier()), TypeError,
     "The 'model' argument must be a vaxo model wrapper, such as vaxo.model.Model(model_fitted=...) around a fitted "
     "model or vaxo.model.Model(model_architecture=...) around one to fit, or None. Got DecisionTreeClassifier "
     "instead."),
    (lambda compared, alone: IdentifyBiasSources(nr_groups="4"), ValueError,
     "The 'nr_groups' argument must be a whole number of at least 1 (clusters). Got '4' instead."),
    (lambda compared, alone: IdentifyTargetLeakagePipeline(nr_groups=0), ValueError,
     "The 'nr_groups' argument must be a whole number of at least 1 (clusters). Got 0 instead."),
    (lambda compared, alone: compared.scan_accuracy_metrics(None, ignore_lower_threshold=True,
                                                            ignore_upper_threshold=True), ValueError, BOTH_SIDES),
    (lambda compared, alone: compared.scan_bias_metrics_rca(ignore_lower_threshold=np.True_,
                                                            ignore_upper_threshold=True), ValueError, BOTH_SIDES),
    (lambda compared, alone: compared.scan_bias_metrics(None, ignore_upper_threshold="False"), TypeError,
     "The 'ignore_upper_threshold' argument must be True or False. Got the text 'False' instead."),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_MISTAKES)
def test_argument_mistakes_are_refused_where_they_enter(scene, announced, call, error, message):
    refused_before_anything_is_stored(scene, announced, call, error, message)


# --- the expectation scan checks its suite before it starts ------------------------------------------------



def _unknown_arguments(name, unknown, arguments):
    """The refusal of arguments that the expectation ``name`` does not take, whose list of the arguments it
    takes holds ``arguments`` in this order (the library's releases add arguments of their own to it)."""
    listed = ".*".join(re.escape(repr(argument)) for argument in arguments)
    return re.compile(re.escape(f"The 'json_suite' entry '{name}' takes no argument {unknown}: check its spelling. "
                                "The arguments it takes are: ") + f"(.*, )?{listed}(, .*)?\\.")


EXPECTATION_MISTAKES = [
    # the scan's arguments, the error and its message
    ({"json_suite": {"expect_column_to_exist": "age"}}, TypeError,
     "The 'json_suite' argument must be a list of expectation entries. Got an object of type dict instead."),
    ({"json_suite": "expect_column_to_exist"}, TypeError,
     "The 'json_suite' argument must be a list of expectation entries. Got an object of type str instead."),
    ({"json_suite": []}, ValueError,
     "Scan requires either a validator, context and suite name, checkpoint results or json suite"),
    ({}, ValueError, "Scan requires either a validator, context and suite name, checkpoint results or json suite"),
    ({"json_suite": ["expect_column_to_exist"]}, TypeError,
     "Each entry of the 'json_suite' argument must map an expectation name to its arguments. Got "
     "'expect_column_to_exist' instead."),
    ({"json_suite": [{"expect_column_to_exist": "age"}, {"expect_colum_to_exist": "income"}]}, ValueError,
     "The expectation name must be a registered 'expect_...' expectation. Got 'expect_colum_to_exist' instead."),
    ({"validator": "validator"}, TypeError,
     "The 'validator' argument must be a Great Expectations validator with a data context and an expectation suite. "
     "Got an object of type str instead."),
    ({"context": "context", "suite_name": "loans"}, TypeError,
     "The 'context' argument must be a Great Expectations data context. Got an object of type str instead."),
    ({"json_suite": [{"expect_column_values_to_be_between": {"column": "age", "min_vlaue": 17, "max_vlaue": 80}}]},
     ValueError, _unknown_arguments("expect_column_values_to_be_between", "'max_vlaue', 'min_vlaue'",
                                    ["column", "mostly", "row_condition", "min_value", "max_value"])),
    ({"json_suite": [{"expect_column_values_to_not_be_null": {"colum": "age"}}]}, ValueError,
     _unknown_arguments("expect_column_values_to_not_be_null", "'colum'", ["column", "mostly", "row_condition"])),
    ({"json_suite": [{"expect_column_values_to_be_between": {"column": "age", "strict_min": True}}]}, ValueError,
     "The 'json_suite' entry 'expect_column_values_to_be_between' has arguments that the expectation refuses "
     "(__root__: min_value and max_value cannot both be None). Got {'column': 'age', 'strict_min': True}."),
]


@needs_great_expectations
@pytest.mark.parametrize("arguments, error, message", EXPECTATION_MISTAKES)
def test_expectation_scan_mistakes_are_refused_before_the_scan_starts(scene, announced, arguments, error, message):
    _, alone = scene
    with pytest.raises(error) as refused:
        alone.scan_expectations(**arguments)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(refused.value)), str(refused.value)
    else:
        assert str(refused.value) == message
    assert announced == [] and alone.get_all_scans() == []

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
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import vaxo
from vaxo import BiasDatasetBuilder, InputWarning, SimpleDatasetBuilder
from vaxo.biasparams import BiasParams
from vaxo.db.models import ScanStatus
from vaxo.metrics import accuracy
from vaxo.model import DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline
from vaxo.pipelines.eda_pipeline import BiasEDAPipeline
from vaxo.pipelines.identify_pipeline import IdentifyBiasSources, IdentifyLeakagePipeline, IdentifyTargetLeakagePipeline
from vaxo.pipelines.repair_pipeline import RepairResamplePipeline
from vaxo.store import Store
from vaxo.transforms import EncodeLabels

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
PREDICTIONS_AS_COLUMN = (" To scan predictions made already, give them to the dataset as a column of its frame "
                         "(SimpleDatasetBuilder.dataset(frame, label=..., prediction=column name)) and create the "
                         "snapshot with model=None.")
LABEL = ("The 'model_label' argument must be a text that labels the model, or None for a label of its own. Got {} "
         "instead.")
_TREE = DecisionTreeClassifier().fit(np.eye(4), [0, 1, 0, 1])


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
    # what predicts nothing: predictions made already, a method of a model, a mapping, an object without fit
    ({"model_fitted": np.array([1, 0, 1])}, TypeError,
     FITTED.format("ndarray of shape (3,), which has no predict method,", PREDICTIONS_AS_COLUMN)),
    ({"model_fitted": pd.Series([1, 0])}, TypeError,
     FITTED.format("Series of shape (2,), which has no predict method,", PREDICTIONS_AS_COLUMN)),
    ({"model_fitted": [1, 0]}, TypeError, FITTED.format("list of 2 items, which has no predict method,",
                                                       PREDICTIONS_AS_COLUMN)),
    ({"model_fitted": _TREE.predict_proba}, TypeError, FITTED.format(
        "the method predict_proba of a DecisionTreeClassifier, which has no predict method,",
        " Give the DecisionTreeClassifier itself: model_fitted=model rather than model_fitted=model.predict_proba.")),
    ({"model_fitted": {"predict": [1, 0]}}, TypeError, FITTED.format("dict, which has no predict method,", "")),
    ({"model_architecture": object()}, TypeError, ARCHITECTURE.format("object, which has no fit method,", "")),
    # labels that the record store cannot keep as a text
    ({"model_fitted": _TREE, "model_label": ["tree"]}, TypeError, LABEL.format("list ['tree']")),
    ({"model_fitted": _TREE, "model_label": pathlib.PurePosixPath("tree")}, TypeError,
     LABEL.format("PurePosixPath PurePosixPath('tree')")),
    ({"model_fitted": _TREE, "model_label": b"tree"}, TypeError, LABEL.format("the text b'tree'")),
    ({"model_architecture": DecisionTreeClassifier(), "model_label": "tree\udcff"}, ValueError,
     "The 'model_label' argument must be a text that UTF-8 can write. Got 'tree\\udcff', whose '\\udcff' at "
     "position 4 stands for a byte of a file name that was no UTF-8. Decode the file name with its own encoding, for "
     "example os.fsencode(name).decode('latin-1')."),
]


@pytest.mark.parametrize("arguments, error, message", MODEL_MISTAKES)
def test_models_that_cannot_predict_from_a_frame_are_refused_at_the_wrapper(arguments, error, message):
    arguments = {name: value() if value is _booster else value for name, value in arguments.items()}
    with pytest.raises(error) as refused:
        Model(**arguments)
    assert str(refused.value) == message


# --- predictions of another count, and predictions that the significance score compares -----------------


class Answers:
    """A fitted model whose predictions are those of a fitted tree in another form: ``form`` makes them from the
    tree's predictions and the features."""

    def __init__(self, tree, form):
        self.tree, self.form = tree, form

    def fit(self, x, y):
        return self

    def predict(self, x):
        return self.form(self.tree, x)


@pytest.fixture(scope="module")
def loan_tree(loans):
    _, dataset = loans
    return DecisionTreeClassifier(max_depth=3, random_state=0).fit(dataset.features_training, dataset.target_training)


def _one_short(tree, x):
    return tree.predict(x)[:-1]


def _none(tree, x):
    return None


def _one_number(tree, x):
    return 1


def _probabilities(tree, x):
    return tree.predict_proba(x)


def _words(tree, x):
    return np.where(tree.predict(x) == 1, "yes", "no")


def _shares(tree, x):
    return tree.predict_proba(x)[:, 1]


PREDICTION_COUNTS = [
    # the form of the predictions, the scan and its arguments, what the message says was predicted
    (_one_short, "scan_accuracy_metrics_rca", {}, "79 values"),
    (_one_short, "scan_bias_metrics_rca", {}, "79 values"),
    (_one_short, "scan_leakage", {}, "79 values"),
    (_none, "scan_bias_metrics", {"thresholds": None}, "None"),
    (_none, "scan_bias_sources", {}, "None"),
    (_one_number, "scan_accuracy_metrics", {"thresholds": None}, "one value, 1,"),
    (_probabilities, "scan_bias_metrics", {"thresholds": None}, "values of shape (80, 2)"),
]


@pytest.mark.parametrize("form, scan, arguments, predicted", PREDICTION_COUNTS)
def test_predictions_that_are_not_one_per_row_are_named_with_the_rows(loans, loan_tree, form, scan, arguments,
                                                                      predicted):
    _, dataset = loans
    snapshot = snapshot_of(dataset, model=Model(model_fitted=Answers(loan_tree, form)))
    with pytest.raises(ValueError) as refused:
        getattr(snapshot, scan)(**arguments)
    assert str(refused.value) == (
        f"The model's predictions must hold one value per row of the features it is given: Answers.predict gave "
        f"{predicted} for 80 rows. Give Model(model_fitted=...) an estimator whose predict(x) returns one prediction "
        "per row of x, as scikit-learn's estimators do.")
    assert all(scan.status == ScanStatus.FAILED for scan in snapshot.get_all_scans())  # the model ran


def _significant_features(dataset, form, tree):
    project = vaxo.projects.open(f"significance {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="loans", dataset=dataset, model=Model(model_fitted=Answers(tree, form)),
                                        enable_significance_calculation=True)
    return snapshot.significant_features


def _reference_order(dataset, predict):
    """The features by permutation importance of the share of predictions equal to the target, as the accuracy
    scans count them (NumPy's ==)."""
    found = permutation_importance(Answers(None, lambda _, x: predict(x)), dataset.features_validation,
                                   dataset.target_validation, n_repeats=30, random_state=0,
                                   scoring=lambda model, x, y: float(np.mean(model.predict(x) == y.to_numpy())))
    return [dataset.feature_names[i] for i in np.argsort(-found.importances_mean, kind="stable")]


@pytest.mark.parametrize("form", [_words, _shares], ids=["words for a 0/1 target", "probabilities"])
def test_significant_features_score_predictions_as_the_accuracy_scans(loans, loan_tree, form):
    _, dataset = loans
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", InputWarning)
        found = _significant_features(dataset, form, loan_tree)
    assert found == _reference_order(dataset, lambda x: form(loan_tree, x))
    unmatched = [str(w.message) for w in caught if str(w.message).startswith("Not one prediction equals")]
    assert len(unmatched) == (1 if form is _words else 0)


def test_significant_features_refuse_predictions_of_another_count_before_the_snapshot_is_stored(loans, loan_tree):
    _, dataset = loans
    project = vaxo.projects.open(f"significance {uuid.uuid4()}")
    with pytest.raises(ValueError, match=r"^The model's predictions must hold one value per row of the features it "
                                         r"is given: Answers\.predict gave 79 values for 80 rows\."):
        project.snapshots.create(name="loans", dataset=dataset, enable_significance_calculation=True,
                                 model=Model(model_fitted=Answers(loan_tree, _one_short)))
    assert project.snapshots.get_all() == []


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


# Every scan and the arguments it is called with; a scan that fits the snapshot's model fits it on the target.
EVERY_SCAN = {
    "calculate_significant_features": {},
    "scan_accuracy_metrics": {"thresholds": None},
    "scan_accuracy_metrics_rca": {},
    "scan_bias_metrics": {"thresholds": None},
    "scan_bias_metrics_rca": {},
    "scan_bias_sources": {},
    "scan_concept_drift_metrics": {"thresholds": None},
    "scan_concept_drift_metrics_rca": {},
    "scan_data_changes": {"snapshot": "the snapshot itself"},
    "scan_data_issues": {},
    "scan_demographic_leakage": {},
    "scan_drift_metrics": {},
    "scan_drift_metrics_rca": {},
    "scan_expectations": {"json_suite": [{"expect_column_values_to_not_be_null": {"column": "income"}}]},
    "scan_leakage": {},
    "scan_target_drift_metrics": {"thresholds": None},
    "scan_target_drift_metrics_rca": {},
    "scan_target_leakage": {},
}
NEEDS_GREAT_EXPECTATIONS = {"scan_data_changes", "scan_expectations"}


def test_every_scan_is_in_the_table_of_scans():
    scans = {name for name in dir(vaxo.snapshots.Snapshot) if name.startswith(("scan_", "calculate_"))}
    assert scans == set(EVERY_SCAN)


@pytest.mark.parametrize("scan", EVERY_SCAN)
def test_a_missing_target_is_refused_before_a_scan_that_fits_the_users_unfitted_model(scan):
    # scikit-learn's logistic regression refuses a missing target with its own "Input y contains NaN.".
    if scan in NEEDS_GREAT_EXPECTATIONS and importlib.util.find_spec("great_expectations") is None:
        pytest.skip("Great Expectations is not installed")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the missing targets are warned of as well
        dataset = BiasDatasetBuilder.dataset(_missing_targets(), label="approved",
                                             bias_params=bias_params(loan_frame()))
        project = vaxo.projects.open(f"entry {uuid.uuid4()}")
        snapshot = project.snapshots.create(name="loans", dataset=dataset, comparison_dataset=dataset,
                                            model=Model(model_architecture=LogisticRegression()),
                                            bias_params=bias_params(loan_frame()))
        arguments = {key: snapshot if value == "the snapshot itself" else value
                     for key, value in EVERY_SCAN[scan].items()}
        try:
            getattr(snapshot, scan)(**arguments)
        except ValueError as refused:
            assert str(refused) == (
                f"{scan} fits the snapshot's unfitted model (LogisticRegression), which needs a target value in every "
                "training row, but the target 'approved' misses 3 of the 320 training rows. Fill them or drop their "
                "rows before building the dataset, or give the snapshot a fitted model.")
            assert snapshot.get_all_scans() == []
            return
    assert snapshot.model.model_fitted is None  # the scan answers without fitting the model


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
    (lambda compared, alone: BiasDatasetBuilder.from_dataframe(LOANS, random_seed=2.5, protected_feature="gender"),
     ValueError, SEED.format("2.5")),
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
    (lambda compared, alone: IdentifyBiasSources(nr_groups="4"), TypeError,
     "The 'nr_groups' argument must be a whole number of at least 1 (clusters). Got '4' instead."),
    (lambda compared, alone: IdentifyTargetLeakagePipeline(nr_groups=0), ValueError,
     "The 'nr_groups' argument must be a whole number of at least 1 (clusters). Got 0 instead."),
    (lambda compared, alone: compared.scan_accuracy_metrics(None, ignore_lower_threshold=True,
                                                            ignore_upper_threshold=True), ValueError, BOTH_SIDES),
    (lambda compared, alone: compared.scan_bias_metrics_rca(ignore_lower_threshold=np.True_,
                                                            ignore_upper_threshold=True), ValueError, BOTH_SIDES),
    (lambda compared, alone: compared.scan_bias_metrics(None, ignore_upper_threshold="False"), TypeError,
     "The 'ignore_upper_threshold' argument must be True or False. Got the text 'False' instead."),
    (lambda compared, alone: SimpleDatasetBuilder.dataset(LOANS, label=pd.NA), TypeError,
     "The 'label' argument must be the name of one column. Got pandas' NA, a missing value, instead."),
    (lambda compared, alone: BiasDatasetBuilder.dataset(LOANS, label="approved", prediction=pd.NA,
                                                        bias_params=LOAN_BIAS), TypeError,
     "The 'prediction' argument must be the name of one column. Got pandas' NA, a missing value, instead."),
    *[(lambda compared, alone, field=field, value=value: BiasParams(**{
        "protected": "gender", "privileged": 1, "unprivileged": 0, "positive_outcome_label": 1,
        "negative_outcome_label": 0, field: value}), ValueError,
       f"The '{field}' value of the bias parameters must be a value of the {of}, not pandas' NA: a missing value "
       f"names no rows, since it neither equals nor differs from a value. Got {shown}. Give the rows missing it a "
       "value of their own (such as column.fillna('unknown')) to name them.")
      for field, value, of, shown in [("unprivileged", pd.NA, "protected attribute", "<NA>"),
                                      ("privileged", [1, pd.NA], "protected attribute", "[1, <NA>]"),
                                      ("positive_outcome_label", pd.NA, "target", "<NA>")]],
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


# --- datasets and snapshots without what a scan needs, refused before it starts ------------------------------


@pytest.fixture(scope="module")
def data_scene(loans, loan_tree):
    """Snapshots that lack what some scans need, named by what they lack, made before any check listens for
    events; and their project."""
    frame, _ = loans
    bias = bias_params(frame)
    parts = {"label": "approved", "bias_params": bias}
    project = vaxo.projects.open(f"data {uuid.uuid4()}")

    def create(name, dataset, model=None, **arguments):
        return project.snapshots.create(name=name, dataset=dataset, model=model, **arguments)

    fitted = Model(model_fitted=loan_tree)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the unprivileged group's value occurs nowhere
        one_group = create("one group", BiasDatasetBuilder.dataset(frame.assign(gender=1), **parts), fitted,
                           bias_params=bias)
    words = frame.assign(job=np.where(frame["home"] == 1, "clerk", "baker"), start=STARTS)
    return {
        "project": project,
        "no bias parameters": create("no bias parameters", dataset_of(frame), fitted),
        "no validation rows": create("no validation rows", BiasDatasetBuilder.datasets(
            training_features=frame.iloc[:300], testing_features=frame.iloc[300:], **parts), fitted, bias_params=bias),
        "no training rows": create("no training rows", BiasDatasetBuilder.datasets(
            validation_features=frame.iloc[300:], **parts), bias_params=bias,
            # an ensemble, which cannot tell its truth before it is fitted
            model=Model(model_architecture=RandomForestClassifier(n_estimators=5))),
        "testing rows alone": create("testing rows alone", BiasDatasetBuilder.datasets(testing_features=frame,
                                                                                       **parts), bias_params=bias),
        "one group": one_group,
        "words and dates": create("words and dates", SimpleDatasetBuilder.dataset(
            words, label="approved", cat_col=["job", "purpose", "home"], date_col=["start"])),
    }


STARTS = pd.date_range("2020-01-01", periods=400)  # the unit of its dtype is the pandas release's
NO_BIAS_PARAMS = ("{} compares the privileged and the unprivileged group of the snapshot's bias parameters, but the "
                  "snapshot has none. Give them when you create it: project.snapshots.create(..., bias_params="
                  "BiasParams(protected=..., privileged=..., unprivileged=..., positive_outcome_label=..., "
                  "negative_outcome_label=...)).")
NO_ROWS = ("{0} {1}, but the dataset has none: it has {2}. Give it {3} rows: the dataset builders' "
           "datasets({3}_features=...), or a {3} share of train_valid_test_splits, such as (0.6, 0.2, 0.2).")
VALIDATION_MEASURED = "measures the model's predictions on the dataset's validation rows"
NO_VALIDATION = "300 training, 0 validation and 100 testing rows"
TESTING_ALONE = "0 training, 0 validation and 400 testing rows"
SEGMENTED = "tests the dataset's training rows (its validation rows where it has no training rows)"
ORDERING = ("The 'orderings' pair {0} compares {1}, which holds {2}, with 'income', which holds numbers (dtype "
            "float64): their values cannot be ordered against each other. Give pairs of columns of one kind: numbers "
            "with numbers, date-times with date-times, texts with texts, ordered categories with ordered categories of "
            "the same categories in the same order.")
TABLE_ARRAY = "The '{}' argument must be a two-dimensional NumPy array, one row per row of data. Got {} instead.{}"
PROJECT_NAME = "The 'name' argument must be a text. Got {} instead."
CRITERIA = "The 'selection_criteria' argument must be a text, or None. Got {} instead."

DATA_MISTAKES = [
    # the call on the scene, the error and its message
    (lambda s: s["no bias parameters"].scan_bias_metrics(None), ValueError, NO_BIAS_PARAMS.format("scan_bias_metrics")),
    (lambda s: s["no bias parameters"].scan_leakage(), ValueError, NO_BIAS_PARAMS.format("scan_leakage")),
    (lambda s: s["no bias parameters"].scan_bias_sources(), ValueError, NO_BIAS_PARAMS.format("scan_bias_sources")),
    (lambda s: s["no validation rows"].scan_accuracy_metrics(None), ValueError,
     NO_ROWS.format("scan_accuracy_metrics", VALIDATION_MEASURED, NO_VALIDATION, "validation")),
    (lambda s: s["no validation rows"].scan_bias_metrics_rca(), ValueError,
     NO_ROWS.format("scan_bias_metrics_rca", VALIDATION_MEASURED, NO_VALIDATION, "validation")),
    (lambda s: s["no validation rows"].scan_bias_sources(), ValueError,
     NO_ROWS.format("scan_bias_sources", VALIDATION_MEASURED, NO_VALIDATION, "validation")),
    (lambda s: s["no validation rows"].scan_leakage(), ValueError,
     NO_ROWS.format("scan_leakage", VALIDATION_MEASURED, NO_VALIDATION, "validation")),
    (lambda s: s["no training rows"].scan_bias_metrics(None), ValueError,
     NO_ROWS.format("scan_bias_metrics", "fits the snapshot's unfitted RandomForestClassifier on the dataset's "
                                         "training rows", "0 training, 100 validation and 0 testing rows", "training")),
    (lambda s: s["testing rows alone"].scan_target_leakage(), ValueError,
     NO_ROWS.format("scan_target_leakage", SEGMENTED, TESTING_ALONE, "training")),
    (lambda s: s["testing rows alone"].scan_demographic_leakage(), ValueError,
     NO_ROWS.format("scan_demographic_leakage", SEGMENTED, TESTING_ALONE, "training")),
    (lambda s: s["one group"].scan_bias_sources(auto=True), ValueError,
     "scan_bias_sources(auto=True) grows issue trees that tell the groups of the protected attribute 'gender' apart, "
     "which needs at least two of its values among the training rows, but they hold 1: [1]. Scan with auto=False, "
     "whose k-means clusters need no second group, or give data of both groups."),
    (lambda s: s["words and dates"].scan_data_issues(orderings=[("job", "income")]), ValueError,
     ORDERING.format("('job', 'income')", "'job'", "texts such as 'baker'")),
    (lambda s: s["words and dates"].scan_data_issues(orderings=[("start", "income")]), ValueError,
     ORDERING.format("('start', 'income')", "'start'", f"date-times (dtype {STARTS.dtype})")),
    (lambda s: SimpleDatasetBuilder.from_nparray(LOANS.to_numpy().tolist(), list(LOANS.columns)), TypeError,
     TABLE_ARRAY.format("x", "list", " Make one of a list of rows with numpy.asarray(rows).")),
    (lambda s: SimpleDatasetBuilder.from_nparray(LOANS["income"].to_numpy(), ["income"]), ValueError,
     TABLE_ARRAY.format("x", "an array of shape (100,)",
                        " Make one column of a one-dimensional array with array.reshape(-1, 1).")),
    (lambda s: BiasDatasetBuilder.from_split_nparrays(LOANS, None, None, list(LOANS.columns),
                                                      protected_feature="gender"), TypeError,
     TABLE_ARRAY.format("training", "DataFrame",
                        " Build a dataset of a frame with from_dataframe (from_split_dataframes for parts).")),
    (lambda s: setattr(s["project"], "name", 5), TypeError, PROJECT_NAME.format("5")),
    (lambda s: setattr(s["project"], "name", None), TypeError, PROJECT_NAME.format("None")),
    (lambda s: setattr(s["project"], "name", b"loans"), TypeError, PROJECT_NAME.format("b'loans'")),
    (lambda s: setattr(s["project"], "name", ["loans"]), TypeError, PROJECT_NAME.format("['loans']")),
    (lambda s: setattr(s["project"], "selection_criteria", ["age > 30"]), TypeError, CRITERIA.format("['age > 30']")),
    (lambda s: setattr(s["project"], "selection_criteria", 5), TypeError, CRITERIA.format("5")),
]


@pytest.mark.parametrize("call, error, message", DATA_MISTAKES)
def test_data_mistakes_are_refused_before_anything_is_stored(data_scene, announced, call, error, message):
    project = data_scene["project"]
    name = project.name
    with pytest.raises(error) as refused:
        call(data_scene)
    assert str(refused.value) == message
    assert announced == []  # no dataset, snapshot, scan or project change was announced, so none was stored
    assert all(snapshot.get_all_scans() == [] for snapshot in data_scene.values() if snapshot is not project)
    assert (project.name, project.selection_criteria) == (name, None)


def test_a_part_given_as_none_has_no_rows():
    rows = LOANS.to_numpy()
    built = SimpleDatasetBuilder.from_split_nparrays(rows[:60], rows[60:], None, list(LOANS.columns)).build()
    assert (built.number_of_training_samples, built.number_of_validation_samples,
            built.number_of_testing_samples) == (60, 40, 0)
    pd.testing.assert_frame_equal(built.features_validation.reset_index(drop=True),
                                  LOANS.iloc[60:, :-1].reset_index(drop=True), check_dtype=False)


# --- pipelines and transforms called directly -------------------------------------------------------------------


@pytest.fixture(scope="module")
def pipeline_scene():
    """Bias datasets of loans (of texts, a target with missing values and an infinite income too), a simple
    dataset of the same loans, and label codes of the texts with their encoders."""
    frame = loan_frame()
    missing, infinite = frame.astype({"approved": float}), frame.copy()
    missing.loc[[3, 5, 8], "approved"] = np.nan
    infinite.loc[3, "income"] = np.inf
    texts = loan_frame(texts=["purpose", "home"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the missing targets are warned of
        kinds = {name: dataset_of(data) for name, data in
                 (("loans", frame), ("texts", loan_frame(texts=["purpose"])), ("missing", missing),
                  ("infinite", infinite))}
    codes, encoders = EncodeLabels.encode(data=texts, cat_col=["purpose", "home"], cont_col=ENCODED_KEPT)
    return {**kinds, "simple": SimpleDatasetBuilder.dataset(frame, label="approved"), "bias": bias_params(frame),
            "frame": frame, "text frame": texts, "codes": codes, "encoders": encoders}


ENCODED_KEPT = ["income", "age", "gender", "proxy", "approved"]


def _store_of(dataset, bias):
    """A store that holds what a bias-source pipeline reads, without a parent pipeline whose model it takes."""
    store = Store()
    store.dataset, store.bias_params = dataset, bias
    return store


def _decode(scene, **arguments):
    return EncodeLabels.decode(**{"encoder": scene["encoders"], "data": scene["codes"], "cat_col": ["purpose"],
                                  "cont_col": ENCODED_KEPT, **arguments})


SEED = ("The 'random_seed' argument must be a whole number from 0 to 4294967295 that seeds {}, such as {}. Got '4' "
        "instead.")
FOREST = "{0} fits {1}, which needs {2}. {3}"
NUMBERS_FIX = ("Give the pipeline a model that encodes it, or encode it as numbers first, for example with "
               "vaxo.transforms.EncodeLabels or pandas.factorize.")
NO_MODEL = "its default model (a random forest) when it is given none"
GROUPINGS = ("The 'group_def' argument names {}, which is no grouping of the pipeline. The groupings of the pipeline "
             "are: 'unsupervised', 'feature_level', 'cluster_level'.")
CODES = "The column 'purpose' must hold codes of its encoder, the whole numbers from 0 to 2. Got {} instead."

PIPELINE_MISTAKES = [
    # the call on the scene, the error and its message
    (lambda s: DataPipeline(dataset=s["simple"], bias_params=s["bias"]), TypeError,
     "The 'dataset' argument must be a vaxo bias dataset, which holds the protected attribute: build one with "
     "vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). Got SimplePandasDataset instead."),
    (lambda s: DataPipeline(dataset=s["loans"], bias_params=s["bias"], metrics=["accuracy"]), TypeError,
     "The 'metrics' argument must be a list of metric functions, such as [vaxo.metrics.accuracy]. Got list "
     "['accuracy'] instead."),
    (lambda s: DebiasPipeline(DataPipeline(dataset=s["loans"], bias_params=s["bias"]), metrics=accuracy), TypeError,
     "The 'metrics' argument must be a list of metric functions, such as [vaxo.metrics.accuracy]. Got the function "
     "accuracy itself instead: give it in a list."),
    (lambda s: DebiasPipeline(data_pipeline=s["loans"]), TypeError,
     "The 'data_pipeline' argument must be a DataPipeline, such as DataPipeline(dataset=..., bias_params=...), whose "
     "run the debias pipeline builds on. Got BiasPandasDataset instead."),
    (lambda s: IdentifyBiasSources(group_def=["nope"]), ValueError, GROUPINGS.format("'nope'")),
    (lambda s: IdentifyBiasSources(group_def=["unsupervized"]), ValueError, GROUPINGS.format("'unsupervized'")),
    (lambda s: IdentifyBiasSources(random_seed="4"), TypeError, SEED.format("the pipeline's random draws", 4)),
    (lambda s: IdentifyBiasSources(identify_model=DecisionTreeClassifier()), TypeError,
     "The 'identify_model' argument must be a vaxo model wrapper, such as vaxo.model.Model(model_fitted=...) around a "
     "fitted model or vaxo.model.Model(model_architecture=...) around one to fit, or None. Got DecisionTreeClassifier "
     "instead."),
    (lambda s: IdentifyBiasSources(bias_metric="true_pos_rate"), TypeError,
     "The 'bias_metric' argument must be a metric function, such as vaxo.metrics.true_pos_rate. Got the text "
     "'true_pos_rate' instead."),
    (lambda s: IdentifyBiasSources(pipeline=s["loans"]), TypeError,
     "The 'pipeline' argument must be a vaxo pipeline, such as the DataPipeline whose store holds the dataset and the "
     "bias parameters, or None. Got BiasPandasDataset instead."),
    (lambda s: IdentifyLeakagePipeline(issue_threshold="0.9"), TypeError,
     "The 'issue_threshold' argument must be a number from 0 to 1, such as 0.9 (a feature whose absolute correlation "
     "is above it leaks). Got '0.9' instead."),
    (lambda s: IdentifyTargetLeakagePipeline(leak_threshold=90), ValueError,
     "The 'leak_threshold' argument must be a number from 0 to 1, such as 0.9 (a feature whose absolute correlation "
     "is above it leaks). Got 90 instead."),
    (lambda s: BiasEDAPipeline(dataset=s["frame"]), TypeError,
     "The 'dataset' argument must be a vaxo dataset: make one from a frame with vaxo.SimpleDatasetBuilder.dataset("
     "frame, label=...) or, for the bias scans, vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). "
     "Got DataFrame instead."),
    (lambda s: BiasEDAPipeline(dataset=s["loans"], random_seed="4"), TypeError,
     SEED.format("the draws of the Hellinger p-values", 13)),
    (lambda s: BiasEDAPipeline(dataset=s["loans"], sensitive_features="income"), TypeError,
     "The 'sensitive_features' argument must be a list of feature names, such as ['income']. Got the text 'income' "
     "instead."),
    (lambda s: BiasEDAPipeline(dataset=s["loans"], sensitive_features=["incom"]), ValueError,
     "The 'sensitive_features' argument names 'incom', which is no feature of the dataset. The features of the dataset "
     "are: 'income', 'age', 'purpose', 'home', 'proxy'."),
    # what the default random forest cannot fit, refused as the scans refuse it
    (lambda s: DataPipeline(dataset=s["texts"], bias_params=s["bias"]).run(), ValueError, FOREST.format(
        "DataPipeline", NO_MODEL, "numbers, but the feature 'purpose' holds texts such as 'car'", NUMBERS_FIX)),
    (lambda s: DataPipeline(dataset=s["missing"], bias_params=s["bias"]).run(), ValueError, FOREST.format(
        "DataPipeline", NO_MODEL, "a target value in every training row, but the target 'approved' misses 3 of the 320 "
                                  "training rows", "Fill them or drop their rows before building the dataset, or give "
                                                   "the pipeline a fitted model.")),
    (lambda s: DataPipeline(dataset=s["infinite"], bias_params=s["bias"]).run(), ValueError, FOREST.format(
        "DataPipeline", NO_MODEL, "finite float32 values, but the feature 'income' has 1 values that are infinite (inf "
                                  "or -inf) or beyond float32's range", "Replace them with finite numbers or drop "
                                                                        "their rows first, or give the pipeline a "
                                                                        "model that takes them.")),
    (lambda s: IdentifyBiasSources(store=_store_of(s["missing"], s["bias"]), nr_groups=3).run(), ValueError,
     FOREST.format("IdentifyBiasSources", "its unfitted DefaultRandomForestClassifier",
                   "a target value in every training row, but the target 'approved' misses 3 of the 320 training "
                   "rows", "Fill them or drop their rows before building the dataset, or give the pipeline a fitted "
                           "model.")),
    (lambda s: IdentifyBiasSources(store=_store_of(s["texts"], s["bias"]), nr_groups=3).run(), ValueError,
     "The bias-source scan compares the means of the features of its segments, which needs numbers, but the feature "
     "'purpose' holds texts such as 'car'. Encode it as numbers first, for example with vaxo.transforms.EncodeLabels "
     "or pandas.factorize."),
    # debias runs that have nothing to run, or nothing to compare with
    (lambda s: DebiasPipeline(DataPipeline(dataset=s["loans"], bias_params=s["bias"])).run(), ValueError,
     "The DebiasPipeline has nothing to run: give it an identify_pipeline, a repair_pipeline or steps=[...]."),
    (lambda s: DebiasPipeline(DataPipeline(dataset=s["loans"], bias_params=s["bias"], name="baseline"),
                              identify_pipeline=IdentifyBiasSources(nr_groups=3),
                              repair_pipeline=RepairResamplePipeline()).run(), ValueError,
     "The DebiasPipeline compares its KPIs with those of the run of its DataPipeline baseline, which has made none: "
     "run the DataPipeline first (data_pipeline.run()), then the DebiasPipeline."),
    # label codes decoded with what encode checks
    (lambda s: _decode(s, cat_col="purpose"), TypeError,
     "The 'cat_col' argument must be a list of column names, such as ['purpose']. Got the text 'purpose' instead."),
    (lambda s: _decode(s, cat_col=["approved"]), ValueError,
     "The 'cat_col' argument names 'approved', which is no encoded column of the encoder. The encoded columns of the "
     "encoder are: 'purpose', 'home'."),
    (lambda s: _decode(s, data=s["codes"].assign(purpose=0.5)), ValueError, CODES.format("0.5")),
    (lambda s: _decode(s, data=s["codes"].assign(purpose=3)), ValueError, CODES.format("3")),
    (lambda s: _decode(s, data=s["codes"].to_numpy()), TypeError, "'data' must be a Pandas DataFrame object"),
    (lambda s: EncodeLabels.encode(data=pd.concat([s["text frame"], s["text frame"][["purpose"]]], axis=1),
                                   cat_col=["purpose", "home"], cont_col=ENCODED_KEPT), ValueError,
     "The 'data' frame must label each column with a label of its own, but it repeats labels: 'purpose' (2 columns). "
     "Give each column its own label."),
]


@pytest.mark.parametrize("call, error, message", PIPELINE_MISTAKES)
def test_pipeline_and_transform_mistakes_are_refused_where_they_enter(pipeline_scene, call, error, message):
    with pytest.raises(error) as refused:
        call(pipeline_scene)
    assert str(refused.value) == message


def test_label_codes_held_as_whole_floats_decode_to_their_labels(pipeline_scene):
    codes = pipeline_scene["codes"]
    decoded = _decode(pipeline_scene, data=codes.astype({"purpose": float}), cat_col=["purpose", "home"])
    pd.testing.assert_frame_equal(decoded, pipeline_scene["text frame"][ENCODED_KEPT + ["purpose", "home"]])

"""Checks of the model wrappers: the default classifiers, user models and precalculated predictions."""
import pickle
import re
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from xgboost import XGBClassifier

from vaxo.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    DefaultXGBoostClassifier,
    Model,
    PrecalculatedModel,
    copy_model,
    holds_fitted_model,
)

NOT_PRECALCULATED = "Attempt to predict for non-precalculated value(s)."


def _training_data():
    x_train = np.asarray(
        [
            [2.0, 3.0, 4.0, 5.0, 6.0],
            [2.0, 3.0, 4.0, 5.0, 6.0],
            [8.0, 9.0, 10.0, 11.0, 12.0],
            [2.0, 3.0, 4.0, 5.0, 6.0],
            [8.0, 9.0, 10.0, 11.0, 12.0],
            [2.0, 3.0, 4.0, 5.0, 6.0],
            [8.0, 9.0, 10.0, 11.0, 12.0],
            [15.0, 16.0, 17.0, 18.0, 19.0],
        ]
    )
    y_train = np.asarray([1, 0, 1, 0, 1, 0, 1, 0])
    return x_train, y_train


def _precalculated_table(x_valid, y_predict):
    precalc_df = pd.DataFrame(x_valid, columns=[str(i) for i in range(x_valid.shape[1])])
    precalc_df["predicted"] = y_predict
    return precalc_df


def test_model_fit_achitecture():
    x_train, y_train = _training_data()
    x_valid = np.asarray([[2.0, 3.0, 4.0, 5.0, 6.0]])
    model = DefaultXGBoostClassifier()
    model.fit(x_train, y_train)
    assert np.array_equal(model.predict(x_valid), np.asarray([0]))


def test_precalculated_model():
    x_train, y_train = _training_data()
    x_valid = np.asarray([[2.0, 3.0, 4.0, 5.0, 6.0]])
    model = DefaultXGBoostClassifier()
    model.fit(x_train, y_train)
    y_predict = model.predict(x_valid)
    precalc_model = PrecalculatedModel(
        features=_precalculated_table(x_valid, y_predict), prediction_label="predicted"
    )
    assert np.array_equal(precalc_model.predict(x_valid), np.asarray([0]))


def test_precalculated_model_non_precalcuated():
    x_train, y_train = _training_data()
    x_valid = np.asarray([[2.0, 3.0, 4.0, 5.0, 6.0]] * 3)
    model = DefaultXGBoostClassifier()
    model.fit(x_train, y_train)
    y_predict = model.predict(x_valid)
    precalc_model = PrecalculatedModel(
        features=_precalculated_table(x_valid, y_predict), prediction_label="predicted"
    )
    with pytest.raises(Exception):
        precalc_model.predict([[8.0, 9.0, 10.0, 11.0, 12.0]])


class ScorelessEstimator:
    """An estimator with fit and predict only; it predicts a fixed label."""

    def __init__(self, label=1):
        self.label = label

    def fit(self, x, y):
        return ScorelessEstimator(self.label)

    def predict(self, x):
        return np.full(len(x), self.label)


class FailingEstimator:
    def fit(self, x, y):
        raise RuntimeError("cannot fit")


def test_model_needs_an_estimator():
    for args in [(), (None, None), (0, "")]:
        with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
            Model(*args)


def test_model_accepts_an_unfitted_ensemble():
    # An unfitted forest cannot answer a truth test; it still counts as given.
    architecture = RandomForestClassifier()
    model = Model(architecture, colour="blue")
    assert model.model_architecture is architecture and not model.isfitted
    assert not hasattr(model, "colour")


def test_model_with_fitted_estimator_only():
    fitted = ScorelessEstimator(label=7)
    model = Model(model_fitted=fitted)
    assert model.isfitted and not model.has_model_fit_run
    assert np.array_equal(model.predict([[1], [2]]), [7, 7])
    assert model.fit([[1]], [0]) is model
    assert model.model_fitted is fitted and not model.has_model_fit_run


def test_model_with_architecture_only():
    architecture = ScorelessEstimator(label=1)
    model = Model(model_architecture=architecture)
    assert not model.isfitted and model.predict([[1]]) is None
    with pytest.raises(ValueError, match="^Fit model before calculating the score.$"):
        model.score([[1]], [1])
    assert model.fit([[1]], [1]) is model
    assert model.isfitted and model.has_model_fit_run
    assert model.model_fitted is not architecture and isinstance(model.model_fitted, ScorelessEstimator)
    # Without a score of its own, the share of predictions equal to y.
    assert model.score([[1], [2], [3], [4]], [1, 0, 1, 1]) == 0.75


def test_model_score_delegates_to_estimator():
    x_train, y_train = _training_data()
    fitted = LogisticRegression().fit(x_train, y_train)
    assert Model(model_fitted=fitted).score(x_train, y_train) == fitted.score(x_train, y_train)


def test_failed_fit_leaves_wrapper_unchanged():
    model = Model(model_architecture=FailingEstimator())
    with pytest.raises(RuntimeError, match="cannot fit"):
        model.fit([[1]], [1])
    assert model.model_fitted is None and not model.has_model_fit_run


def test_base_model_without_arguments():
    model = BaseModel()
    assert model.NAME == "BaseModel"
    assert model.model_architecture is None and model.model_fitted is None
    assert len(model.model_label) == 46
    assert model.fit([[1]], [1]) is model and model.predict([[1]]) is None
    with pytest.raises(TypeError):
        BaseModel(None)


@pytest.mark.parametrize(
    "wrapper, name",
    [
        (BaseModel, "BaseModel"),
        (DefaultRandomForestClassifier, "RandomForest"),
        (DefaultXGBoostClassifier, "XGBoost"),
        (DefaultLogisticRegression, "LogisticRegression"),
        (lambda: Model(model_fitted=ScorelessEstimator()), "UserModel"),
        (lambda: PrecalculatedModel(pd.DataFrame({"a": [1], "p": [0]}), "p"), "Precalculated"),
    ],
)
def test_default_labels_are_random_uuids(wrapper, name):
    first, second = wrapper(), wrapper()
    assert first.model_label != second.model_label
    for label in (first.model_label, second.model_label):
        match = re.fullmatch(rf"{name}_([0-9a-f]{{8}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{12}})", label)
        assert match and uuid.UUID(match.group(1)).version == 4


@pytest.mark.parametrize(
    "wrapper, estimator_class, settings",
    [
        (
            DefaultRandomForestClassifier,
            RandomForestClassifier,
            dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1,
                 oob_score=False, random_state=4),
        ),
        (DefaultXGBoostClassifier, XGBClassifier, dict(eval_metric="logloss", random_state=4, verbosity=0)),
        (DefaultLogisticRegression, LogisticRegression, dict(random_state=4, max_iter=1000)),
    ],
)
def test_default_wrappers_build_fixed_estimators(wrapper, estimator_class, settings):
    first = wrapper("mine", random_state=99, n_estimators=3)
    second = wrapper()
    assert first.model_label == "mine" and first.NAME == wrapper.NAME
    assert isinstance(first.model_architecture, estimator_class)
    assert first.model_architecture is not second.model_architecture
    assert first.model_fitted is None and not first.has_model_fit_run
    params = first.model_architecture.get_params()
    assert {key: params[key] for key in settings} == settings
    assert "silent" not in params


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["no", "yes"]),
        np.array([5, 9]),
        np.array([-1.0, 1.0]),
        np.array([0, 1]),
    ],
)
def test_xgboost_wrapper_returns_the_users_labels(labels):
    x_train, y_codes = _training_data()
    y_train = labels[y_codes]
    model = DefaultXGBoostClassifier().fit(x_train, pd.Series(y_train))
    reference = XGBClassifier(eval_metric="logloss", random_state=4, verbosity=0).fit(x_train, y_codes)
    assert np.array_equal(model.predict(x_train), labels[reference.predict(x_train)])
    assert model.score(x_train, y_train) == reference.score(x_train, y_codes)
    assert model.has_model_fit_run and model.model_fitted is model.model_architecture


def test_xgboost_wrapper_with_three_classes_and_pickle():
    x_train, _ = _training_data()
    y_train = np.array(["b", "c", "a", "c", "a", "c", "a", "b"])
    model = DefaultXGBoostClassifier().fit(x_train, y_train)
    restored = pickle.loads(pickle.dumps(model))
    assert set(model.predict(x_train)) <= {"a", "b", "c"}
    assert np.array_equal(restored.predict(x_train), model.predict(x_train))


def test_unfitted_xgboost_wrapper():
    model = DefaultXGBoostClassifier()
    assert model.predict([[1.0]]) is None
    with pytest.raises(ValueError, match="Fit model before"):
        model.score([[1.0]], [1])


@pytest.fixture
def table():
    return pd.DataFrame(
        {"a": [1, 2, 2, 3, 4], "b": [1, 5, 5, 6, 7], "p": [0.0, 0.0, 1.0, 1.0, np.nan]},
        index=[10, 20, 30, 40, 50],
    )


def test_precalculated_table_is_renumbered(table):
    model = PrecalculatedModel(table, "p")
    assert list(model.features.index) == [0, 1, 2, 3, 4] and "index" not in model.features
    assert model.isfitted and model.model_fitted is model
    assert model.fit([[1, 1]], [0]) is None and model.isfitted
    assert not model.has_model_fit_run and model.model_architecture is None


def test_precalculated_predict_keeps_input_order(table):
    model = PrecalculatedModel(table, "p")
    query = pd.DataFrame({"a": [3, 2, 3], "b": [6, 5, 6]}, index=[10, 11, 12])
    result = model.predict(query)
    # The later of two rows with equal keys gives the prediction.
    assert result.tolist() == [1.0, 1.0, 1.0]
    assert list(result.index) == [0, 1, 2] and result.name == "p"
    assert model.predict(np.array([[1, 1], [2, 5]])).tolist() == [0.0, 1.0]


def test_precalculated_predict_on_fewer_key_columns(table):
    model = PrecalculatedModel(table, "p")
    assert model.predict(pd.DataFrame({"b": [1]})).tolist() == [0.0]


@pytest.mark.parametrize("rows", [[[4, 7]], [[9, 9]], [[1, 1], [9, 9]]])
def test_precalculated_predict_refuses_unknown_or_null(table, rows):
    with pytest.raises(Exception, match=re.escape(NOT_PRECALCULATED)) as caught:
        PrecalculatedModel(table, "p").predict(rows)
    assert type(caught.value) is Exception


def test_precalculated_predict_input_errors(table):
    with pytest.raises(ValueError):
        PrecalculatedModel(table, "missing").predict([[1, 1]])
    with pytest.raises(ValueError):
        PrecalculatedModel(table, "p").predict([[1, 1, 1]])
    with pytest.raises(KeyError):
        PrecalculatedModel(table, "p").predict(pd.DataFrame({"z": [1]}))


def test_precalculated_score_is_accuracy(table):
    model = PrecalculatedModel(table, "p")
    assert model.score([[1, 1], [2, 5], [3, 6], [3, 6]], [0.0, 1.0, 0.0, 1.0]) == 0.75


def test_copy_model_is_independent_of_the_original():
    x, y = np.array([[0.0], [1.0], [2.0], [3.0]]), np.array([0, 0, 1, 1])
    original = Model(model_architecture=LogisticRegression())
    original.fit(x, y)
    copied = copy_model(original)
    assert holds_fitted_model(copied) and copied.model_fitted is copied.model_architecture
    copied.fit(x, 1 - y)
    assert original.predict(x).tolist() == [0, 0, 1, 1] and copied.predict(x).tolist() == [1, 1, 0, 0]
    table = pd.DataFrame({"a": [1, 2], "p": [0, 1]})
    assert copy_model(PrecalculatedModel(table, "p")).predict(table[["a"]]).tolist() == [0, 1]
    assert not holds_fitted_model(Model(model_architecture=LogisticRegression()))


def test_copy_model_of_an_uncopyable_wrapper_is_refused():
    wrapper = Model(model_fitted=(line for line in "ab"))  # a generator cannot be copied
    with pytest.raises(TypeError, match="^The model wrapper Model cannot be copied: "):
        copy_model(wrapper)

"""Checks of the model wrappers: the default classifiers, user models and precalculated predictions."""
import pickle
import re
import threading
import types
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from threadpoolctl import threadpool_info, threadpool_limits
from xgboost import XGBClassifier

import vaxo.model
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


class _Uncopyable:
    """A fitted model that holds a generator, which cannot be copied."""

    def __init__(self):
        self.lines = (line for line in "ab")

    def predict(self, x):
        return np.zeros(len(x))


def test_copy_model_of_an_uncopyable_wrapper_is_refused():
    wrapper = Model(model_fitted=_Uncopyable())
    with pytest.raises(TypeError, match="^The model wrapper Model cannot be copied: "):
        copy_model(wrapper)


DEFAULT_WRAPPERS = [DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression]


def _pool_threads():
    """The thread counts of this thread's OpenMP pools and of the BLAS pools, by kind."""
    threads = {}
    for pool in threadpool_info():
        threads.setdefault(pool["user_api"], set()).add(pool["num_threads"])
    return threads


class _ThreadsSeen:
    """An estimator that notes the pools' thread counts while it fits and predicts."""

    def __init__(self, fails=False):
        self.seen = []
        self._fails = fails

    def fit(self, x, y):
        self.seen.append(_pool_threads())
        if self._fails:
            raise RuntimeError("fit failed")
        return self

    def predict(self, x):
        self.seen.append(_pool_threads())
        return np.zeros(len(x), dtype=np.int64)


@pytest.fixture
def free_threads(monkeypatch):
    """Sets how many cores the default models find free."""
    def set_free(threads):
        monkeypatch.setattr(vaxo.model, "_native", types.SimpleNamespace(free_threads=lambda: threads))
    return set_free


@pytest.mark.parametrize("wrapper", DEFAULT_WRAPPERS)
@pytest.mark.parametrize(("own", "free", "expected"), [(4, 2, 2), (2, 8, 2)])
def test_default_models_run_on_the_free_cores_only(wrapper, own, free, expected, free_threads):
    # OpenMP and BLAS workers spin while they wait, so more of them than free cores stall; and a
    # bound never raises a pool above its own setting (OMP_NUM_THREADS and the like).
    free_threads(free)
    x, y = _training_data()
    with threadpool_limits(limits=own):
        before = _pool_threads()
        model = wrapper()
        model.model_architecture = estimator = _ThreadsSeen()
        model.fit(x, y)
        model.predict(x)
        model.score(x, y)
        assert _pool_threads() == before == {"openmp": {own}, "blas": {own}}
        users = Model(estimator)
        users.fit(x, y)
        users.predict(x)
    assert len(estimator.seen) == 5
    bounded, own_setting = estimator.seen[:3], estimator.seen[3:]
    blas = 1 if wrapper is DefaultLogisticRegression else expected  # its BLAS keeps to one thread
    assert all(seen == {"openmp": {expected}, "blas": {blas}} for seen in bounded)
    assert all(seen == {"openmp": {own}, "blas": {own}} for seen in own_setting)


def test_a_failing_fit_gives_the_pools_their_threads_back(free_threads):
    free_threads(1)
    x, y = _training_data()
    with threadpool_limits(limits=3):
        model = DefaultLogisticRegression()
        model.model_architecture = estimator = _ThreadsSeen(fails=True)
        with pytest.raises(RuntimeError, match="fit failed"):
            model.fit(x, y)
        assert estimator.seen == [{"openmp": {1}, "blas": {1}}]
        assert _pool_threads() == {"openmp": {3}, "blas": {3}}


def test_a_fit_in_another_thread_bounds_its_openmp_threads_and_leaves_blas_alone(free_threads):
    # OpenBLAS ignores a thread count that another thread than the main one sets, once the main
    # thread has set one; the thread count of OpenMP is each thread's own.
    free_threads(2)
    x, y = _training_data()
    seen = []

    def fit():
        with threadpool_limits(limits=4, user_api="openmp"):
            model = DefaultXGBoostClassifier()
            model.model_architecture = estimator = _ThreadsSeen()
            model.fit(x, y)
            seen.extend(estimator.seen + [_pool_threads()["openmp"]])

    with threadpool_limits(limits=3, user_api="blas"):
        worker = threading.Thread(target=fit)
        worker.start()
        worker.join()
        assert seen == [{"openmp": {2}, "blas": {3}}, {4}]
        assert _pool_threads()["blas"] == {3}


# The logistic regression's data: columns of unlike scales, which its solver needs many steps for,
# and enough of them that a BLAS of two threads splits its matrix-vector products.
@pytest.mark.parametrize("wrapper, rows, columns, scaled", [(DefaultXGBoostClassifier, 4000, 12, False),
                                                          (DefaultLogisticRegression, 9000, 60, True)])
def test_default_models_learn_the_same_on_any_number_of_cores(wrapper, rows, columns, scaled, free_threads):
    # Two threads at most: more would stall on a machine whose cores the test run keeps busy.
    rng = np.random.default_rng(7)
    x = rng.normal(size=(rows, columns))
    if scaled:
        x *= rng.uniform(0.1, 100, columns)
    y = (x[:, 0] / x[:, 0].std() + x[:, 1] * x[:, 2] / (x[:, 1].std() * x[:, 2].std())
         + rng.normal(scale=0.5, size=rows) > 0).astype(np.int64)
    learned = []
    with threadpool_limits(limits=2):
        for threads in (1, 2):
            free_threads(threads)
            model = wrapper().fit(x, y)
            estimator = model.model_fitted
            state = (estimator.get_booster().save_raw("json") if wrapper is DefaultXGBoostClassifier
                     else (estimator.coef_.tobytes(), estimator.intercept_.tobytes()))
            learned.append((state, estimator.predict_proba(x).tobytes(), model.predict(x).tobytes()))
    assert learned[0] == learned[1]

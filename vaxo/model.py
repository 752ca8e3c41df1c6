"""
VAXO Core data model representations
"""
import contextlib
import copy
import functools
import inspect
import os
import threading
import uuid

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator
from sklearn.ensemble import RandomForestClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import ThreadpoolController
from xgboost import Booster, XGBClassifier

from vaxo import _native
from vaxo._declarations import Kind, of_kind
from vaxo._validation import (DATE_COLUMN_FIX, check_storable_text, check_text, checked_where_read, checks_arguments,
                              float_values, not_numbers, unchecked)
from vaxo._validation import shown as _shown


def _default_label(wrapper) -> str:
    # uuid4 rather than a time-based uuid: labels leave the process, and uuid1 carries the host's
    # hardware address.
    return f"{type(wrapper).NAME}_{uuid.uuid4()}"


def is_given(estimator) -> bool:
    """Whether an estimator argument counts as given: not None and not false.

    Some estimators cannot answer a truth test before they are fitted (scikit-learn's ensembles
    take their length from the fitted trees); such an object was plainly given.
    """
    if estimator is None:
        return False
    try:
        return bool(estimator)
    except Exception:
        return True


def holds_fitted_model(model) -> bool:
    """Whether a model wrapper holds a fitted model (its `model_fitted` counts as given)."""
    return is_given(model.model_fitted)


def copy_model(model):
    """An independent deep copy of a model wrapper, fitted state included."""
    try:
        return copy.deepcopy(model)
    except Exception as error:
        msg = f"The model wrapper {type(model).__name__} cannot be copied: {error}"
        raise TypeError(msg) from error


def fitted_feature_names(estimator):
    """The column names an estimator was fitted on, in its order (scikit-learn's ``feature_names_in_``), or None."""
    names = getattr(estimator, "feature_names_in_", None)
    return None if names is None else list(names)


def check_fitted_on_features(model, dataset, scan_function: str) -> None:
    """Refuse a fitted model that names, among the columns it was fitted on, one that the dataset's
    features lack, or that was fitted on an unnamed array of another number of columns: vaxo hands a
    model the feature columns alone (a bias dataset keeps its protected attribute apart), so every
    prediction would fail once the scan has started. A model fitted on the features in another order,
    or on some of them, is handed its own columns in its own order."""
    if model is None or not holds_fitted_model(model):
        return
    fitted_names = fitted_feature_names(model.model_fitted)
    if fitted_names is None:
        _check_fitted_column_count(model, dataset, scan_function)
        return
    features = set(dataset.feature_names)
    missing = [name for name in fitted_names if name not in features]
    if not missing:
        return
    protected = getattr(dataset, "protected_name", None)
    shown = ", ".join(repr(name) for name in missing)
    if protected in missing:
        reason = (f"vaxo hands the model the dataset's features without the protected attribute "
                  f"{protected!r}, which the dataset keeps apart")
    else:
        reason = "vaxo hands the model the dataset's feature columns alone"
    msg = (f"{scan_function} predicts with the snapshot's fitted model, which was fitted on columns that the "
           f"dataset's features lack: {shown}; {reason}. Fit the model on dataset.features_training (with "
           "dataset.target_training), or give Model(model_architecture=...) an unfitted model for the scan "
           "to fit.")
    raise ValueError(msg)


def _check_fitted_column_count(model, dataset, scan_function: str) -> None:
    """Refuse a model fitted on an array without column names whose number of columns (scikit-learn's
    ``n_features_in_``) is not the number of the dataset's features: vaxo cannot tell which it takes."""
    count = getattr(model.model_fitted, "n_features_in_", None)
    features = len(dataset.feature_names)
    if count is None or count == features:
        return
    msg = (f"{scan_function} predicts with the snapshot's fitted model, which was fitted on {count} unnamed "
           f"columns, but the dataset has {features} features. Fit the model on dataset.features_training "
           "(with dataset.target_training), a frame whose column names tell the model its columns, or give "
           "Model(model_architecture=...) an unfitted model for the scan to fit.")
    raise ValueError(msg)


def require_default_model_input(caller: str, described: str, features: pd.DataFrame, target: pd.Series,
                                holder: str = "the snapshot") -> None:
    """Refuse what a default model, which the ``caller`` (a scan or a pipeline, the ``holder`` of the model)
    fits (``described``: which one, and why), cannot take: it is fitted on the features as one array of numbers,
    and on a target without missing values."""
    texts = []
    for name in features.columns:
        found = not_numbers(features[name], texts_counted=False)
        if found is None:
            _require_finite_for_default_model(caller, described, features[name], name, holder)
            continue
        held, fix = found
        if fix == DATE_COLUMN_FIX:
            msg = (f"{caller} fits {described}, which needs numbers, but the feature {_shown(name)} holds "
                   f"{held}. Name it in date_col (date columns are kept out of the features), give {holder} a "
                   "model that takes it, or convert it to numbers.")
            raise ValueError(msg)
        texts.append((name, held))
    if texts:
        fix = (f"Give {holder} a model that encodes {{0}}, or encode {{0}} as numbers first, for example with "
               "vaxo.transforms.EncodeLabels or pandas.factorize.")
        if len(texts) == 1:
            held = f"the feature {_shown(texts[0][0])} holds {texts[0][1]}"
            fix = fix.format("it")
        else:
            held = f"the features {', '.join(_shown(name) for name, _ in texts)} hold texts"
            fix = fix.format("them")
        raise ValueError(f"{caller} fits {described}, which needs numbers, but {held}. {fix}")
    require_target_in_every_row(caller, described, target, holder)


def require_target_in_every_row(caller: str, described: str, target: pd.Series, holder: str) -> None:
    """Refuse a training target with missing values, on which the ``caller`` fits a model (``described``)."""
    missing = int(target.isna().sum())
    if missing:
        msg = (f"{caller} fits {described}, which needs a target value in every training row, but the "
               f"target {_shown(target.name)} misses {missing} of the {len(target)} training rows. Fill them or drop "
               f"their rows before building the dataset, or give {holder} a fitted model.")
        raise ValueError(msg)


def require_fittable_input(caller: str, model, dataset, owner: str, holder: str, default: str = None) -> None:
    """Refuse, before the ``caller`` (a scan or a pipeline, the ``holder`` of the model) runs, training rows
    of ``dataset`` that the model it fits cannot take. Without a model, ``default`` describes the default model
    it fits then (None: it fits none). A default model given unfitted takes numbers and a target in every row
    (see `require_default_model_input`); any other model given unfitted is fitted on the training target, which
    then needs a value in every row. ``owner`` tells whose model it is ("the snapshot's", "its"). The training
    rows are read only where a model is fitted: reading them copies the training part of the frame."""
    if model is None:
        if default is not None:
            require_default_model_input(caller, default, dataset.features_training, dataset.target_training, holder)
        return
    if holds_fitted_model(model):
        return
    if isinstance(model, DEFAULT_MODELS):
        require_default_model_input(caller, f"{owner} unfitted {type(model).__name__}", dataset.features_training,
                                    dataset.target_training, holder)
        return
    architecture = getattr(model, "model_architecture", None)
    kind = type(model if architecture is None else architecture).__name__
    require_target_in_every_row(caller, f"{owner} unfitted model ({kind})", dataset.target_training, holder)


def _require_finite_for_default_model(caller: str, described: str, values: pd.Series, name, holder: str) -> None:
    """Refuse infinite values in a number column: the forest casts its input to float32 and refuses them,
    and values beyond float32's range, which become infinite (missing values it handles)."""
    if not pd.api.types.is_numeric_dtype(values.dtype) or pd.api.types.is_bool_dtype(values.dtype):
        return
    with np.errstate(invalid="ignore"):
        too_large = int(np.count_nonzero(np.abs(float_values(values, str(name))) > np.finfo(np.float32).max))
    if too_large:
        msg = (f"{caller} fits {described}, which "
               f"needs finite float32 values, but the feature {_shown(name)} has {too_large} values that are "
               "infinite (inf or -inf) or beyond float32's range. Replace them with finite numbers or drop their "
               f"rows first, or give {holder} a model that takes them.")
        raise ValueError(msg)


def _columns_for(estimator, x):
    """The frame ``x`` with the columns that a fitted estimator was fitted on, in its order, where ``x``
    holds them all in another order or more columns besides; ``x`` itself otherwise."""
    names = fitted_feature_names(estimator)
    if names is None or not isinstance(x, pd.DataFrame) or list(x.columns) == names:
        return x
    columns = set(x.columns)
    return x[names] if all(name in columns for name in names) else x


@functools.cache
def _thread_pools() -> ThreadpoolController:
    # Found at the first fit, once the libraries of the default models are loaded.
    return ThreadpoolController()


@contextlib.contextmanager
def _on_free_cores(blas_threads=None):
    """Keeps the OpenMP and BLAS threads of a default model's fit and predict to the cores free now
    (BLAS's also to ``blas_threads``, when given).

    Idle OpenMP and BLAS workers spin, so a pool that asks for cores that other processes hold
    stalls at every barrier (the default XGBoost model's fit on the sample took 30 s instead of 1 s
    with half the cores busy). The bound is `_native.free_threads()` (at most VAXO_NUM_THREADS),
    and never more threads than a pool would use on its own (OMP_NUM_THREADS and the like).
    OpenMP's thread count is a setting of the calling thread. BLAS pools have one setting for the
    process, which OpenBLAS ignores from other threads once the main thread has set it: only the
    main thread bounds them, and puts them back itself. The forest's and XGBoost's results do not
    depend on the thread count; a BLAS of several threads splits its matrix-vector products between
    them, which changes how their sums round, so the logistic regression keeps BLAS to one thread.
    """
    threads = _native.free_threads()
    kinds = ("openmp", "blas") if threading.current_thread() is threading.main_thread() else ("openmp",)
    with contextlib.ExitStack() as bounds:
        for kind in kinds:
            pools = _thread_pools().select(user_api=kind)
            own = [pool.num_threads for pool in pools.lib_controllers]
            bound = threads if kind == "openmp" or blas_threads is None else min(threads, blas_threads)
            bounds.enter_context(pools.limit(limits=min([bound, *own])))
        yield


@of_kind("text", storable=True, none=True)
def _check_label(value, name) -> None:
    """Refuse a model label that is no text UTF-8 can write (None asks for a label of the wrapper's own)."""
    if value is not None:
        check_text(value, name, "a text that labels the model, or None for a label of its own")
        check_storable_text(value, name)


_TAKES = {
    "model_architecture": "an estimator object for vaxo to fit, with fit(x, y) and predict(x) methods, such as "
                          "DecisionTreeClassifier()",
    "model_fitted": "a fitted estimator object with a predict(x) method that takes a frame of the features, such "
                    "as a fitted DecisionTreeClassifier()",
}


def _check_estimator(value, argument: str) -> None:
    """Raise ``TypeError`` for what is no estimator object that takes frames, though it looks like one: a
    class, a file name, or an XGBoost booster (which predicts from its own matrix)."""
    if isinstance(value, type):
        got = f"the class {value.__name__} itself"
        fix = f" Give an instance of it: {argument}={value.__name__}()."
        if argument == "model_fitted":
            fix = f" Give one fitted on the features, or an unfitted one as model_architecture={value.__name__}()."
    elif isinstance(value, Booster):
        got = "an xgboost.Booster"
        fix = (" A booster predicts from an xgboost.DMatrix, not from a frame: give the fitted "
               "xgboost.XGBClassifier instead, or load the saved booster into one: "
               "model = xgboost.XGBClassifier(); model.load_model(path).")
    elif isinstance(value, (str, bytes, os.PathLike)):
        got = f"the text {value!r}" if isinstance(value, (str, bytes)) else f"the path {os.fspath(value)!r}"
        fix = " Load the model from its file first (vaxo.utils.load_obj, joblib.load or pickle.load)."
    elif callable(getattr(value, _CALLED[argument], None)):
        return
    else:
        got, fix = _lacking_method(value, argument)
    raise TypeError(f"The '{argument}' argument must be {_TAKES[argument]}. Got {got} instead.{fix}")


# The method of each argument's object that vaxo calls: it fits an architecture and predicts with a fitted model.
_CALLED = {"model_architecture": "fit", "model_fitted": "predict"}


def _lacking_method(value, argument: str):
    """What an object without the method that vaxo calls on the ``argument`` is, for a message, and the fix."""
    method = _CALLED[argument]
    if inspect.ismethod(value) and callable(getattr(value.__self__, method, None)):
        owner = type(value.__self__).__name__
        return (f"the method {value.__name__} of a {owner}, which has no {method} method,",
                f" Give the {owner} itself: {argument}=model rather than {argument}=model.{value.__name__}.")
    if isinstance(value, (np.ndarray, pd.Series, pd.DataFrame, list, tuple)):
        size = f"of {len(value)} items" if isinstance(value, (list, tuple)) else f"of shape {value.shape}"
        got = f"{type(value).__name__} {size}, which has no {method} method,"
        if argument == "model_fitted":
            return got, (" To scan predictions made already, give them to the dataset as a column of its frame "
                         "(SimpleDatasetBuilder.dataset(frame, label=..., prediction=column name)) and create the "
                         "snapshot with model=None.")
        return got, ""
    return f"{type(value).__name__}, which has no {method} method,", ""


def _check_fitted(value) -> None:
    """Raise ``ValueError`` for a scikit-learn estimator (or one of its interface, as XGBoost's) that has
    not been fitted: every prediction would fail once a scan has started."""
    if not isinstance(value, BaseEstimator) and not hasattr(value, "__sklearn_is_fitted__"):
        return
    try:
        check_is_fitted(value)
    except NotFittedError:
        name = type(value).__name__
        msg = (f"The 'model_fitted' argument must be a fitted estimator, but this {name} has not been fitted. "
               f"Fit it first, or give it as model_architecture=... for the scans to fit on the training rows.")
        raise ValueError(msg) from None
    except TypeError:  # no estimator check_is_fitted can judge
        return


def _check_fitted_estimator(value, name) -> None:
    _check_estimator(value, name)
    _check_fitted(value)


# The estimators of a wrapper, checked once one of them is given; further keywords of the wrappers, which they
# accept and ignore.
_ESTIMATOR = checked_where_read(Kind("instance", of="an estimator object", none=True),
                                "an estimator object, checked once one of the two is given")
_IGNORED = unchecked("further keywords, accepted and ignored")
# The rows a wrapper fits on, predicts and scores, read by its estimator.
_ROWS = unchecked("rows of the dataset's features (or target), as the scans and steps hand them to the model")


class BaseModel:
    NAME = "BaseModel"
    # Whether fit, predict and score run on the cores that are free (_on_free_cores): the default
    # models, whose estimators vaxo builds; a user's own estimator keeps its own settings.
    _ON_FREE_CORES = False
    # Whether the estimator is given frames whose columns are numbered rather than named when their names
    # are not all texts (scikit-learn refuses names of mixed kinds): the default models, which vaxo
    # always hands the features in the same order.
    _NUMBERED_COLUMNS = False
    # A further bound on the BLAS threads of those runs (None: the free cores alone).
    _BLAS_THREADS = None

    @checks_arguments(model_fitted=unchecked("the fitted estimator that predicts, as the wrapper made or was given it"),
                      model_architecture=unchecked("the estimator that the wrapper fits, as it made or was given it"),
                      model_label=_check_label)
    def __init__(self, *, model_fitted=None, model_architecture=None, model_label=None):
        self.model_architecture = model_architecture
        self.model_fitted = model_fitted
        self._model_fit_run = False
        self.model_label = model_label if model_label is not None else _default_label(self)

    @checks_arguments(x=_ROWS, y=_ROWS)
    def fit(self, x, y):
        """Run the model fit"""
        if self.model_architecture is not None:
            with self._threads():
                self.model_fitted = self.model_architecture.fit(self._numbered(x), y)
            self._model_fit_run = True
        return self

    @checks_arguments(x=_ROWS)
    def predict(self, x):
        """Predict"""
        if self.model_fitted is None:
            return None
        with self._threads():
            predictions = self.model_fitted.predict(self._estimator_input(x))
        _check_one_prediction_per_row(predictions, len(x), self.model_fitted)
        return predictions

    @checks_arguments(x=_ROWS, y=_ROWS)
    def score(self, x, y):
        self._require_fitted()
        if hasattr(self.model_fitted, "score"):
            with self._threads():
                return self.model_fitted.score(self._estimator_input(x), y)
        return self._prediction_accuracy(x, y)

    def _estimator_input(self, x):
        """The features as the fitted estimator takes them (see `_columns_for` and `_numbered`)."""
        return self._numbered(_columns_for(self.model_fitted, x))

    def _numbered(self, x):
        if not self._NUMBERED_COLUMNS or not isinstance(x, pd.DataFrame) or all(
                isinstance(name, str) for name in x.columns):
            return x
        return x.set_axis(range(x.shape[1]), axis=1)

    def _threads(self):
        return _on_free_cores(self._BLAS_THREADS) if self._ON_FREE_CORES else contextlib.nullcontext()

    def _require_fitted(self):
        if self.model_fitted is None:
            raise ValueError("Fit model before calculating the score.")

    def _prediction_accuracy(self, x, y):
        """The share of this wrapper's predictions for ``x`` that equal ``y``."""
        return accuracy_score(y, self.predict(x))

    @property
    def has_model_fit_run(self) -> bool:
        return self._model_fit_run

    @property
    def isfitted(self) -> bool:
        return self.model_fitted is not None


def _check_one_prediction_per_row(predictions, rows: int, estimator) -> None:
    """Raise ``ValueError`` unless the estimator's predictions for ``rows`` rows of features hold one value per
    row: the metrics pair each prediction with the target of its row."""
    try:
        shape = None if predictions is None else np.shape(predictions)
    except ValueError:  # a list of lists of different lengths
        shape = (len(predictions), None)
    if shape == (rows,):
        return
    if shape is None:
        got = "None"
    elif not shape:
        got = f"one value, {_shown(predictions)},"
    elif len(shape) == 1:
        got = f"{shape[0]} values"
    else:
        got = f"values of shape {shape}"
    msg = (f"The model's predictions must hold one value per row of the features it is given: "
           f"{type(estimator).__name__}.predict gave {got} for {rows} rows. Give Model(model_fitted=...) an "
           "estimator whose predict(x) returns one prediction per row of x, as scikit-learn's estimators do.")
    raise ValueError(msg)


@of_kind("instance", of=("BaseModel",), none=True)
def check_model_wrapper(value, name="model") -> None:
    """Raise ``TypeError`` unless the ``model`` argument (or the argument ``name``) is None or a vaxo model
    wrapper: vaxo reads the wrapper's name and label, and fits and predicts through it."""
    if value is None or isinstance(value, BaseModel):
        return
    msg = (
        f"The '{name}' argument must be a vaxo model wrapper, such as vaxo.model.Model(model_fitted=...) around a "
        "fitted model or vaxo.model.Model(model_architecture=...) around one to fit, or None. "
        f"Got {type(value).__name__} instead."
    )
    raise TypeError(msg)


class Model(BaseModel):
    """User supplied dataset model"""

    NAME = "UserModel"

    @checks_arguments(model_architecture=_ESTIMATOR, model_fitted=_ESTIMATOR, model_label=_check_label,
                      kwargs=_IGNORED)
    def __init__(self, model_architecture=None, model_fitted=None, model_label=None, **kwargs):
        if not is_given(model_architecture) and not is_given(model_fitted):
            raise ValueError("model_architecture or model_fitted must be provided")
        if model_architecture is not None:
            _check_estimator(model_architecture, "model_architecture")
        if model_fitted is not None:
            _check_fitted_estimator(model_fitted, "model_fitted")
        super().__init__(
            model_fitted=model_fitted, model_architecture=model_architecture, model_label=model_label
        )


class DefaultRandomForestClassifier(BaseModel):
    """ Wrapper for sklearn Random Forest Classifier"""

    NAME = "RandomForest"
    _ON_FREE_CORES = True
    _NUMBERED_COLUMNS = True

    @checks_arguments(model_label=_check_label, kwargs=_IGNORED)
    def __init__(self, model_label=None, **kwargs):
        estimator = RandomForestClassifier(
            n_estimators=100,
            min_samples_leaf=3,
            max_features=0.5,
            max_depth=30,
            n_jobs=-1,
            oob_score=False,
            random_state=4,
        )
        super().__init__(model_architecture=estimator, model_fitted=None, model_label=model_label)


class DefaultXGBoostClassifier(BaseModel):
    """ Wrapper for XGBoost Classifier"""

    NAME = "XGBoost"
    _ON_FREE_CORES = True
    _NUMBERED_COLUMNS = True

    @checks_arguments(model_label=_check_label, kwargs=_IGNORED)
    def __init__(self, model_label=None, **kwargs):
        # XGBoost only learns the labels 0 to k-1, so the wrapper codes the user's labels before
        # fitting and turns predictions back into them.
        estimator = XGBClassifier(eval_metric="logloss", random_state=4, verbosity=0)
        super().__init__(model_architecture=estimator, model_fitted=None, model_label=model_label)
        self._label_classes = None

    @checks_arguments(x=_ROWS, y=_ROWS)
    def fit(self, x, y):
        """Run the model fit"""
        if self.model_architecture is None:
            return self
        classes, codes = np.unique(np.asarray(y), return_inverse=True)
        super().fit(x, codes.reshape(-1))
        self._label_classes = classes
        return self

    @checks_arguments(x=_ROWS)
    def predict(self, x):
        """Predict"""
        predictions = super().predict(x)
        if predictions is None or self._label_classes is None:
            return predictions
        return self._label_classes[np.asarray(predictions, dtype=np.intp)]

    @checks_arguments(x=_ROWS, y=_ROWS)
    def score(self, x, y):
        # The estimator's own score compares codes with the user's labels.
        self._require_fitted()
        return self._prediction_accuracy(x, y)


class DefaultLogisticRegression(BaseModel):
    """ Wrapper for sklearn Logistic Regression model"""

    NAME = "LogisticRegression"
    _ON_FREE_CORES = True
    _NUMBERED_COLUMNS = True
    _BLAS_THREADS = 1  # what it learns repeats on any number of cores

    @checks_arguments(model_label=_check_label, kwargs=_IGNORED)
    def __init__(self, model_label=None, **kwargs):
        estimator = LogisticRegression(random_state=4, max_iter=1000)
        super().__init__(model_architecture=estimator, model_fitted=None, model_label=model_label)


class PrecalculatedModel(BaseModel):
    NAME = "Precalculated"

    @checks_arguments(features=unchecked("the rows whose predictions the dataset holds, as it hands them over"),
                      prediction_label=unchecked("the name of the dataset's column of predictions"),
                      model_label=_check_label)
    def __init__(self, features: pd.DataFrame, prediction_label: str, model_label=None):
        self.features = features.reset_index(drop=True)
        self.prediction_label = prediction_label
        # The wrapper is its own trained estimator; nothing is ever trained, so there is no
        # architecture and no fit runs.
        super().__init__(model_fitted=self, model_label=model_label)

    @checks_arguments(x=_ROWS, y=_ROWS)
    def fit(self, x, y):
        return None

    @checks_arguments(x=_ROWS)
    def predict(self, x):
        if not isinstance(x, pd.DataFrame):
            columns = list(self.features.columns)
            columns.remove(self.prediction_label)
            x = pd.DataFrame(x, columns=columns)
        keys = list(x.columns)
        lookup = self.features.drop_duplicates(subset=keys, keep="last")
        found = x.reset_index(drop=True).merge(lookup, on=keys, how="left")
        predictions = found[self.prediction_label]
        if predictions.isnull().any():
            raise Exception("Attempt to predict for non-precalculated value(s).")
        return predictions

    @checks_arguments(x=_ROWS, y=_ROWS)
    def score(self, x, y):
        # The wrapper is its own trained estimator, so delegating to it would never end.
        return self._prediction_accuracy(x, y)


# The models whose estimators vaxo builds, and so knows what they take.
DEFAULT_MODELS = (DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression)

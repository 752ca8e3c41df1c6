"""What the argument walk calls the public API with: a small scene of data, a valid call of every walked callable,
and the wrong values of each kind of value that a parameter declares (`vaxo._declarations.Kind`).

A valid call gives each parameter the value that ``VALID_BY_NAME`` names for its name (the scene's dataset for a
``dataset``, its bias parameters for ``bias_params``), else, for a parameter without a default, a value of its
declared kind (`valid_value`); ``CALLS`` gives a callable's own arguments where those do not fit, and ``OWNERS``
the instance whose method or setter is walked. The walk then calls it again with one parameter given each wrong
value of its kind (`wrong_values`) in place of the valid one.
"""
import contextlib
import inspect
import itertools
import math
import types
import uuid
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd
from sklearn.preprocessing import LabelEncoder
from sqlalchemy import func, select

import vaxo
from vaxo import BiasDatasetBuilder, SimpleDatasetBuilder
from vaxo._declarations import Kind, declared_checks, kind_of
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import GENERIC_CALCULATION_HANDLERS, HISTOGRAM_CALCULATION_HANDLERS
from vaxo.db.models import get_session
from vaxo.db.events import EVENT_HANDLERS, GLOBAL_HANDLERS
from vaxo.db.models.base import Base
from vaxo.drift_measures import _SWITCHED_PVALUES, CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from vaxo.measures import CORRELATION_MEASURES
from vaxo.metrics import ACCURACY_METRICS, BIAS_METRICS, accuracy
from vaxo.model import Model
from vaxo.pipelines.data_pipeline import DataPipeline
from vaxo.pipelines.debias_pipeline import DebiasPipeline

from .public_api_support import PublicCallable
from .test_scan_input import RuleModel, bias_params, loan_frame

_CONTINUOUS = ["income", "age", "proxy"]
_CATEGORICAL = ["purpose", "home"]


@dataclass
class Scene:
    """The data that the walk's valid calls are made of: loans of two seeds (the second the comparison data),
    as frames, simple and bias datasets, their bias parameters, a fitted model wrapper, encoders of their coded
    columns, and a project with a snapshot of both datasets and one of the first alone."""

    frame: pd.DataFrame
    other_frame: pd.DataFrame
    bias_params: BiasParams
    dataset: Any
    other: Any
    simple: Any
    simple_other: Any
    model: Any
    encoders: Dict[str, LabelEncoder]
    project: Any
    snapshot: Any
    alone: Any
    made: Dict[str, Any] = field(default_factory=dict)

    @property
    def features(self) -> pd.DataFrame:
        return self.frame.drop(columns="approved")


def make_scene() -> Scene:
    frame, other_frame = loan_frame(rows=120, seed=3), loan_frame(rows=120, seed=9)
    params = bias_params(frame)

    def bias_dataset(rows):
        return BiasDatasetBuilder.dataset(rows, label="approved", bias_params=params, cat_col=_CATEGORICAL,
                                          cont_col=_CONTINUOUS)

    def simple_dataset(rows):
        return SimpleDatasetBuilder.dataset(rows, label="approved", cat_col=_CATEGORICAL + ["gender"],
                                            cont_col=_CONTINUOUS)

    dataset, other = bias_dataset(frame), bias_dataset(other_frame)
    model = Model(model_fitted=RuleModel())
    encoders = {name: LabelEncoder().fit(frame[name]) for name in _CATEGORICAL}
    project = vaxo.projects.open(f"argument walk {uuid.uuid4()}")
    snapshot = project.snapshots.create(name="walked", dataset=dataset, comparison_dataset=other, model=model,
                                        bias_params=params)
    alone = project.snapshots.create(name="walked alone", dataset=dataset, model=model, bias_params=params)
    return Scene(frame, other_frame, params, dataset, other, simple_dataset(frame), simple_dataset(other_frame), model,
                 encoders, project, snapshot, alone)


def debias_run(scene: Scene):
    """A debias pipeline of the scene's dataset whose store holds a repaired dataset, as its run leaves it."""
    if "debias" not in scene.made:
        data = DataPipeline(scene.dataset, bias_params=scene.bias_params, encoder=scene.encoders, model=scene.model)
        debias = DebiasPipeline(data)
        debias.store.repaired_datasets = [scene.dataset]
        scene.made["debias"] = debias
    return scene.made["debias"]


def drift_tree(scene: Scene):
    """A drift tree of the scene's two frames, whose setters the walk calls for the frame trees'."""
    return VaxoDriftDecisionTree(scene.features, scene.other_frame.drop(columns="approved"), "gender")


def metric_rows(scene: Scene, *names: str) -> Dict[str, Any]:
    """The arguments ``names`` of a valid call of a metric: the scene's rows (their predictions the labels shifted
    by one row), their protected attribute and the bias parameters' groups and outcomes."""
    label = scene.frame["approved"].to_numpy()
    params = scene.bias_params
    rows = {"pred": np.roll(label, 1), "label": label, "protected": scene.frame["gender"].to_numpy(),
            "data": scene.features, "predi": label, "predf": np.roll(label, 1), "metric": accuracy,
            "privileged": params.privileged, "unprivileged": params.unprivileged,
            "positive_outcome_label": params.positive_outcome_label,
            "negative_outcome_label": params.negative_outcome_label}
    return {name: rows[name] for name in names}


# ------------------------------------------------------------------ the registries


@contextlib.contextmanager
def registries_kept():
    """Keep the registries that valid calls of the registering functions add to (measures, metrics, histogram
    handlers, event handlers) as they were before, so that no call's registration reaches another test."""
    listed = [CORRELATION_MEASURES, DRIFT_MEASURES, CONCEPT_DRIFT_MEASURES, ACCURACY_METRICS, BIAS_METRICS]
    lists = [list(registry) for registry in listed]
    mappings = [(registry, dict(registry)) for registry in (HISTOGRAM_CALCULATION_HANDLERS, _SWITCHED_PVALUES)]
    generic = {key: dict(handlers) for key, handlers in GENERIC_CALCULATION_HANDLERS.items()}
    handler_sets = [(GLOBAL_HANDLERS, list(GLOBAL_HANDLERS))]
    handler_sets += [(handlers, list(handlers)) for handlers in EVENT_HANDLERS.values()]
    try:
        yield
    finally:
        for registry, kept in zip(listed, lists):
            registry[:] = kept
        for registry, kept in mappings:
            registry.clear()
            registry.update(kept)
        GENERIC_CALCULATION_HANDLERS.clear()
        for key, handlers in generic.items():
            GENERIC_CALCULATION_HANDLERS[key].update(handlers)
        kept_sets = {id(handlers) for handlers, _ in handler_sets}
        for handlers in EVENT_HANDLERS.values():
            if id(handlers) not in kept_sets:
                handler_sets.append((handlers, []))
        for handlers, kept in handler_sets:
            for handler in list(handlers):
                if handler not in kept:
                    handlers.discard(handler)


# ------------------------------------------------------------------ the store's rows


def stored_rows() -> Dict[str, int]:
    """The count of rows of each table of the record store."""
    session = get_session()
    try:
        return {table.name: session.execute(select(func.count()).select_from(table)).scalar_one()
                for table in Base.metadata.sorted_tables}
    finally:
        session.rollback()


# ------------------------------------------------------------------ valid values


def _valid_by_name(scene: Scene) -> Dict[str, Any]:
    """The value a valid call gives a parameter of each of these names."""
    pair = [scene.dataset, scene.other]
    return {
        "dataset": scene.dataset, "adataset": scene.dataset, "base_dataset": scene.dataset,
        "comparison_dataset": scene.other, "datasets": pair, "bias_params": scene.bias_params,
        "model": scene.model, "encoders": scene.encoders,
    }


def valid_value(kind: Optional[Kind], scene: Scene):
    """A value of the kind, for a parameter without a default that no name or call gives."""
    family = None if kind is None else kind.family
    return {
        "truth": True, "number": _valid_number(kind), "text": "walked", "name": "income", "names": ["income"],
        "function": accuracy, "functions": [accuracy], "dataset": scene.simple if kind and kind.of == "simple"
        else scene.dataset, "datasets": [scene.dataset, scene.other], "frame": scene.features,
        "values": scene.frame["income"], "rows": scene.features, "mapping": {}, "interval": (0.0, 1.0),
        "thresholds": {}, "orderings": [("age", "income")], "seed": 3, "label": 1, "group": 1,
        "option": kind.options[0] if kind and kind.options else None, "shares": (0.6, 0.2, 0.2),
    }.get(family)


def _valid_number(kind):
    if kind is None or kind.family != "number":
        return None
    low, high = kind.minimum, kind.maximum
    value = 1 if low is None or low <= 1 <= (high if high is not None else math.inf) else low
    return value if kind.whole or high is None or value <= high else high


# ------------------------------------------------------------------ wrong values


class _NotAFrame:
    """An object of no kind that any parameter takes."""

    def __repr__(self):
        return "_NotAFrame()"


_OBJECT = _NotAFrame()
_NESTED_NAMES = [["income", "age"]]


def wrong_values(kind: Kind, scene: Scene) -> List[Tuple[str, Any]]:
    """The values that a parameter of the kind must refuse, each with a short label for the report."""
    # None is no value of the further keywords: a call cannot give them as one.
    wrong = [] if kind.none or kind.family in ("keywords", "any") else [("None", None)]
    wrong += _FAMILIES[kind.family](kind, scene)
    return wrong + list(kind.refused)


def _truth(kind, scene):
    return [("the text 'no'", "no"), ("0", 0), ("1", 1), ("NaN", math.nan), ("pd.NA", pd.NA),
            ("a list", [True]), ("an object", _OBJECT)]


def _number(kind, scene):
    low, high, whole = kind.minimum, kind.maximum, kind.whole
    wrong = [("a text", "abc"), ("a text of a number", "1"), ("True", True), ("NaN", math.nan), ("pd.NA", pd.NA),
             ("a 0-d array", np.array(_valid_number(kind) or 1)), ("a list", [1]), ("an object", _OBJECT)]
    if low is not None:
        below = low - 1 if whole else low - 0.5
        wrong += [(f"{below!r}, below the least", below), ("-inf", -math.inf)]
    if high is not None:
        wrong += [(f"{high + 1!r}, above the most", high + 1), ("10**30", 10**30), ("inf", math.inf)]
    elif whole or kind.finite:
        wrong += [("inf", math.inf)]
    if whole:
        start = low if low is not None else 0
        wrong += [(f"{start + 0.5!r}, no whole number", start + 0.5)]
    return wrong


def _text(kind, scene):
    wrong = [("a number", 5), ("a list", ["walked"]), ("bytes", b"walked"), ("NaN", math.nan), ("pd.NA", pd.NA),
             ("an object", _OBJECT)]
    return wrong + ([("a text UTF-8 cannot write", "walked\udcff")] if kind.storable else [])


def _name(kind, scene):
    wrong = [("a list", ["income"]), ("pd.NA", pd.NA), ("a set", {"income"}), ("a dict", {"income": 1})]
    return wrong + ([("no column's name", "no such column")] if kind.known else [])


def _names(kind, scene):
    wrong = [("one text", "income"), ("a number", 5), ("True", True), ("a nested list", _NESTED_NAMES),
             ("a two-dimensional array", np.array([["income", "age"]])), ("pd.NA", pd.NA), ("an object", _OBJECT)]
    if not kind.empty:
        wrong.append(("an empty list", []))
    if kind.ordered:
        wrong.append(("a set", {"income", "age"}))
    if kind.known:
        wrong.append(("a name of nothing known", ["no such name"]))
    return wrong


def _function(kind, scene):
    return [("a text", "accuracy"), ("a number", 1), ("a list of a function", [accuracy]), ("an object", _OBJECT)]


def _functions(kind, scene):
    wrong = [("one function", accuracy), ("a text", "accuracy"), ("a list of texts", ["accuracy"]), ("a number", 1),
             ("an object", _OBJECT)]
    return wrong + ([] if kind.empty else [("an empty list", [])])


def _instance(kind, scene):
    return [("a text", "walked"), ("a number", 1), ("a frame", scene.features), ("an object", _OBJECT)]


def _dataset(kind, scene):
    wrong = [("a frame", scene.frame), ("a text", "walked"), ("an array", scene.features.to_numpy()),
             ("an object", _OBJECT)]
    return wrong + ([("a simple dataset", scene.simple)] if kind.of == "bias" else [])


def _datasets(kind, scene):
    return [("one dataset", scene.dataset), ("three datasets", [scene.dataset] * 3),
            ("two frames", [scene.frame, scene.other_frame]), ("a text", "walked")]


def _frame(kind, scene):
    wrong = [("an array", scene.features.to_numpy()), ("a list of rows", [[1, 2]]), ("a text", "walked"),
             ("a dict", {"income": [1.0]}), ("an object", _OBJECT)]
    return wrong + ([] if kind.series else [("a series", scene.frame["income"])])


def _values(kind, scene):
    wrong = [("a dict", {"income": 1.0}), ("a nested list", [[1.0, 2.0], [3.0]]),
             ("a two-dimensional array", np.ones((4, 2))), ("a frame of two columns", scene.frame[["income", "age"]]),
             ("a text", "walked"), ("a number", 5.0), ("an object", _OBJECT)]
    return wrong + ([] if kind.empty else [("an empty list", [])])


def _rows(kind, scene):
    return [("a text", "walked"), ("a number", 5), ("a dict", {"income": 1.0}), ("an object", _OBJECT)]


def _mapping(kind, scene):
    return [("a list", [1]), ("a text", "walked"), ("a number", 1), ("an object", _OBJECT)]


def _interval(kind, scene):
    return [("a text", "walked"), ("one number", 0.5), ("three numbers", (0.0, 0.5, 1.0)),
            ("a NaN bound", (math.nan, 1.0)), ("reversed bounds", (1.0, 0.0)), ("a set", {0.0, 1.0}),
            ("a truth-value bound", (True, 1.0))]


def _thresholds(kind, scene):
    return [("a list", [(0.0, 1.0)]), ("a text", "walked"), ("an entry of one number", {"accuracy": 0.5}),
            ("a NaN bound", {"accuracy": (math.nan, 1.0)}), ("reversed bounds", {"accuracy": (1.0, 0.0)}),
            ("a truth-value bound", {"accuracy": (True, 1.0)})]


def _orderings(kind, scene):
    wrong = [("a text", "income"), ("a pair of three", [("income", "age", "proxy")]), ("a number", 1),
             ("a mapping", {"income": "age"})]
    return wrong + ([("a pair of no columns", [("no such column", "income")])] if kind.known else [])


def _seed(kind, scene):
    return [("-1", -1), ("2**32", 2**32), ("a text", "1"), ("2.5", 2.5), ("True", True),
            ("a generator", np.random.default_rng(3))]


def _shares(kind, scene):
    return [("a text", "walked"), ("two shares", (0.8, 0.2)), ("a negative share", (0.8, 0.4, -0.2)),
            ("all zero", (0, 0, 0)), ("a NaN share", (0.6, math.nan, 0.2)), ("a number", 0.6)]


def _label(kind, scene):
    return [("NaN", math.nan), ("pd.NA", pd.NA), ("a list", [1, 0])]


def _group(kind, scene):
    return [("pd.NA", pd.NA), ("a list holding pd.NA", [1, pd.NA])]


def _option(kind, scene):
    return [("no option", "no such option"), ("a number", 1), ("a list", list(kind.options[:1]))]


_FAMILIES: Dict[str, Callable] = {
    "truth": _truth, "number": _number, "text": _text, "name": _name, "names": _names, "function": _function,
    "functions": _functions, "instance": _instance, "dataset": _dataset, "datasets": _datasets, "frame": _frame,
    "values": _values, "rows": _rows, "mapping": _mapping, "interval": _interval, "thresholds": _thresholds,
    "orderings": _orderings, "seed": _seed, "shares": _shares, "label": _label, "group": _group, "option": _option,
    "keywords": lambda kind, scene: [], "any": lambda kind, scene: [],
}


def other_forms(kind: Kind, scene: Scene) -> List[Tuple[str, Any]]:
    """Values of another form than the plain one that a parameter of the kind takes as the plain one: list-likes
    of every kind, NumPy's numbers and truth values, Decimal and Fraction, a whole number held as a float."""
    family = kind.family
    if family == "truth":
        return [("np.True_", np.True_)]
    if family == "number":
        number = _valid_number(kind)
        forms = [("a NumPy number", np.float64(number) if not kind.whole else np.int64(number)),
                 ("a Decimal", Decimal(number)), ("a Fraction", Fraction(number))]
        return forms + ([("a whole float", float(number))] if kind.whole else [])
    if family == "names" and not kind.known:
        names = ["income", "age"]
        return [("a tuple", tuple(names)), ("an array", np.array(names, dtype=object)), ("an Index", pd.Index(names)),
                ("a Series", pd.Series(names)), ("an iterator", iter(names))]
    if family == "seed":
        return [("a NumPy integer", np.int64(3))]
    return []


# ------------------------------------------------------------------ calls


@dataclass
class Call:
    """A valid call of a walked callable: what to call and its arguments by name; ``invoke`` makes it with some of
    them replaced."""

    walked: PublicCallable
    target: Any
    arguments: Dict[str, Any]

    def invoke(self, **replaced):
        arguments = {**self.arguments, **replaced}
        if self.walked.how == "setter":
            (value,) = arguments.values()
            return setattr(self.target, self.walked.member, value)
        keywords = arguments.pop(_var_keyword(self.walked.function), None) or {}
        positional = [arguments.pop(name) for name in _positional_only(self.walked.function) if name in arguments]
        return self.target(*positional, **arguments, **keywords)


def _var_keyword(function) -> Optional[str]:
    return next((p.name for p in inspect.signature(function).parameters.values() if p.kind is p.VAR_KEYWORD), None)


def _positional_only(function) -> List[str]:
    return [p.name for p in inspect.signature(function).parameters.values() if p.kind is p.POSITIONAL_ONLY]


def required_parameters(walked: PublicCallable) -> List[str]:
    parameters = inspect.signature(walked.function).parameters
    if walked.how == "setter":
        return list(walked.parameters)
    return [name for name in walked.parameters if name in parameters
            and parameters[name].default is inspect.Parameter.empty
            and parameters[name].kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)]


def valid_call(walked: PublicCallable, scene: Scene, calls: Dict[str, Callable], owners: Dict[str, Callable]) -> Call:
    """The valid call of the walked callable on the scene."""
    target = _target(walked, scene, owners)
    declared = declared_checks(walked.function)
    by_name = _valid_by_name(scene)
    arguments = {name: by_name[name] for name in walked.parameters if name in by_name}
    for name in required_parameters(walked):
        if name not in arguments:
            arguments[name] = valid_value(kind_of(declared.get(name)), scene)
    given = calls.get(walked.name)
    if given is not None:
        arguments.update(given(scene))
    return Call(walked, target, arguments)


def _target(walked, scene, owners):
    if walked.how in ("function", "constructor", "classmethod", "staticmethod"):
        if walked.how == "function":
            module, _, name = walked.name.rpartition(".")
            return getattr(__import__(module, fromlist=[name]), name)
        return walked.owner if walked.how == "constructor" else getattr(walked.owner, walked.member)
    owner = f"{walked.owner.__module__}.{walked.owner.__qualname__}"
    make = owners.get(owner)
    instance = make(scene) if make is not None else _made_instance(walked.owner, scene)
    return instance if walked.how == "setter" else getattr(instance, walked.member)


def _made_instance(cls, scene):
    """An instance of the class from the valid call of its constructor."""
    signature = inspect.signature(cls.__init__)
    by_name = _valid_by_name(scene)
    declared = declared_checks(cls)
    arguments = {}
    for name, parameter in itertools.islice(signature.parameters.items(), 1, None):
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            continue
        if name in by_name:
            arguments[name] = by_name[name]
        elif parameter.default is inspect.Parameter.empty:
            arguments[name] = valid_value(kind_of(declared.get(name)), scene)
    return cls(**arguments)


def no_instance(walked) -> types.SimpleNamespace:
    return types.SimpleNamespace(name=walked.name)

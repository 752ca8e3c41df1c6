"""The public API of vaxo as a user reaches it: every public module, the constructors of its public classes,
their public functions, methods and property setters, with their parameters.

A public name is one without a leading underscore in a module whose path has none; a function or class that a
public module takes from a private one and lists in its ``__all__`` (`vaxo.pipelines.eda_pipeline.hellinger_distance`
from `vaxo.algorithms._hellinger`) is public under the public module's name. A class's constructor is its
``__init__`` as the class resolves it (one of a base too), walked on each concrete public class; an abstract class
is made by its subclasses. A method or setter is walked once, on the public class that defines it, or, when a
private base defines it, on each public class that inherits it. Code that another library wrote (an
enumeration's or a named tuple's constructor, a record class's SQLAlchemy constructor) is no part of vaxo's API and
is left out.
"""
import importlib
import inspect
import pkgutil
from typing import Callable, Iterator, List, NamedTuple, Optional

import vaxo


class PublicCallable(NamedTuple):
    """One public function, method, constructor or property setter: its dotted name (``module.Class.method``, a
    constructor as ``module.Class.__init__``, a setter as ``module.Class.prop``), the function, the names of its
    parameters (``self`` and ``cls`` left out; a setter's one value by the property's name), and how a user reaches
    it: ``"function"``, ``"constructor"``, ``"method"`` (an instance's), ``"classmethod"``, ``"staticmethod"``
    or ``"setter"``, of the class ``owner`` under the name ``member``."""

    name: str
    function: Callable
    parameters: List[str]
    how: str
    owner: Optional[type] = None
    member: Optional[str] = None


def public_modules() -> List[str]:
    names = ["vaxo"]
    for found in pkgutil.walk_packages(vaxo.__path__, "vaxo."):
        if not _is_private(found.name):
            names.append(found.name)
    return names


def _is_private(module_name: str) -> bool:
    return any(part.startswith("_") for part in module_name.split("."))


def public_callables() -> Iterator[PublicCallable]:
    seen = set()
    for module_name in public_modules():
        module = importlib.import_module(module_name)
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or not _defined_here(value, module, name):
                continue
            if inspect.isclass(value):
                yield from _class_callables(f"{module_name}.{name}", value, seen)
            elif inspect.isfunction(value):
                yield from _walked(f"{module_name}.{name}", value, seen, "function")


def _defined_here(value, module, name: str) -> bool:
    """Whether the module is where a user finds the value: the module that defines it, or a public module that
    takes it from a private one of vaxo's and lists it as its own."""
    defined_in = getattr(value, "__module__", None) or ""
    if defined_in == module.__name__:
        return True
    return defined_in.split(".")[0] == "vaxo" and _is_private(defined_in) and name in getattr(module, "__all__", ())


def _class_callables(name: str, cls: type, seen: set) -> Iterator[PublicCallable]:
    constructor = inspect.getattr_static(cls, "__init__", None)
    if _is_vaxos(constructor) and not inspect.isabstract(cls):  # an abstract class is made by its subclasses
        yield from _walked(f"{name}.__init__", constructor, seen, "constructor", cls, "__init__")
    for member_name in sorted(dir(cls)):
        if member_name.startswith("_"):
            continue
        definer = next((base for base in cls.__mro__ if member_name in vars(base)), None)
        if definer is None or (definer is not cls and not _is_private_class(definer)):
            continue  # walked on the public class that defines it
        member = vars(definer)[member_name]
        if isinstance(member, property):
            if member.fset is not None and _is_vaxos(member.fset):
                yield from _walked(f"{name}.{member_name}", member.fset, seen, "setter", cls, member_name,
                                   parameters=[member_name])
            continue
        how = {classmethod: "classmethod", staticmethod: "staticmethod"}.get(type(member), "method")
        function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
        if inspect.isfunction(function) and _is_vaxos(function):
            yield from _walked(f"{name}.{member_name}", function, seen, how, cls, member_name)


def _is_private_class(cls: type) -> bool:
    return cls.__name__.startswith("_") or _is_private(cls.__module__ or "")


def _is_vaxos(function) -> bool:
    function = inspect.unwrap(function) if inspect.isfunction(function) else function
    return inspect.isfunction(function) and (function.__module__ or "").split(".")[0] == "vaxo"


def _walked(name: str, function, seen: set, how: str, owner=None, member=None,
            parameters=None) -> Iterator[PublicCallable]:
    # A function is walked once, but a base's constructor or a private base's method on each public class that
    # inherits it: each class may call it on other data.
    key = (id(function), owner if how in ("constructor", "method", "setter") and owner is not None else None)
    if key in seen:
        return
    seen.add(key)
    if parameters is None:
        parameters = list(inspect.signature(function).parameters)
        if how in ("constructor", "method", "classmethod") and parameters:
            parameters = parameters[1:]  # self or cls
    yield PublicCallable(name, function, parameters, how, owner, member)

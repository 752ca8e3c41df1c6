"""The public API of vaxo as a user reaches it: every public module, the constructors of its public classes,
and its public functions and methods, with their parameters.

A public name is one without a leading underscore in a module whose path has none. A class's constructor is
its ``__init__`` as the class resolves it (one of a private base too); a method is walked once, on the class
that defines it. Code that another library wrote (an enumeration's or a named tuple's constructor, a record
class's SQLAlchemy constructor) is no part of vaxo's API and is left out.
"""
import importlib
import inspect
import pkgutil
from typing import Callable, Iterator, List, NamedTuple

import vaxo


class PublicCallable(NamedTuple):
    """One public function, method or constructor: its dotted name (``module.Class.method``, a constructor
    as ``module.Class.__init__``), the function, and the names of its parameters (``self`` and ``cls`` left
    out)."""

    name: str
    function: Callable
    parameters: List[str]


def public_modules() -> List[str]:
    names = ["vaxo"]
    for found in pkgutil.walk_packages(vaxo.__path__, "vaxo."):
        if not any(part.startswith("_") for part in found.name.split(".")):
            names.append(found.name)
    return names


def public_callables() -> Iterator[PublicCallable]:
    seen = set()
    for module_name in public_modules():
        module = importlib.import_module(module_name)
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            if inspect.isclass(value):
                yield from _class_callables(f"{module_name}.{name}", value, seen)
            elif inspect.isfunction(value):
                yield from _walked(f"{module_name}.{name}", value, seen, method=False)


def _class_callables(name: str, cls: type, seen: set) -> Iterator[PublicCallable]:
    constructor = inspect.getattr_static(cls, "__init__", None)
    if _is_vaxos(constructor):
        yield from _walked(f"{name}.__init__", constructor, seen, method=True)
    for member_name in sorted(vars(cls)):
        if member_name.startswith("_"):
            continue
        member = vars(cls)[member_name]
        is_method = not isinstance(member, staticmethod)
        function = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
        if inspect.isfunction(function) and _is_vaxos(function):
            yield from _walked(f"{name}.{member_name}", function, seen, method=is_method)


def _is_vaxos(function) -> bool:
    function = inspect.unwrap(function) if inspect.isfunction(function) else function
    return inspect.isfunction(function) and (function.__module__ or "").split(".")[0] == "vaxo"


def _walked(name: str, function, seen: set, method: bool) -> Iterator[PublicCallable]:
    if id(function) in seen:
        return
    seen.add(id(function))
    parameters = list(inspect.signature(function).parameters)
    if method and parameters:
        parameters = parameters[1:]  # self or cls
    yield PublicCallable(name, function, parameters)

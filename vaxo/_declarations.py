"""How a public function declares the checks of its arguments once, and how the declarations are read back.

`checks_arguments` declares them, as scikit-learn's ``validate_params`` does; the checks themselves (a callable
``check(value, name)`` each) are in `vaxo._validation`. Each check states the `Kind` of value that it takes (`of_kind`),
from which its message is made and from which the suite draws the values that the check must refuse. This module
imports nothing of vaxo's, so that every module can declare its checks, those that `vaxo._validation` itself imports
too.
"""
import contextvars
import functools
import inspect

__all__ = ["base_check", "checked_call_name", "checked_where_read", "checks_arguments", "declared_checks", "Kind",
           "kind_of", "naming_known", "of_kind", "or_none", "unchecked"]


class Kind:
    """The kind of value that a parameter takes, as its declared check states it: a family and the family's details.

    The families and their details:

    - ``"truth"``: True or False (Python's or NumPy's).
    - ``"number"``: a real number; ``minimum``, ``maximum`` (None: open), ``whole`` (a whole number), ``finite``
      (neither inf nor -inf).
    - ``"text"``: a text; ``storable``: one that UTF-8 can write.
    - ``"name"``: the name of one column (a text, a number or another label); ``known``: one of the columns of the
      data given beside it.
    - ``"names"``: a list-like of names (``of`` says of what); ``empty``: an empty one is taken; ``ordered``: their
      order carries meaning (no set); ``known``: each one of the names the call knows (the columns of its data,
      the metrics it computes, the options ``options``).
    - ``"function"``, ``"functions"``: one callable, a list-like of them (``empty``: an empty one is taken).
    - ``"instance"``: an object of one of the classes ``of`` (their names).
    - ``"dataset"``: a vaxo dataset; ``of``: ``"any"``, ``"simple"`` or ``"bias"``; ``"datasets"``: a pair of them.
    - ``"frame"``: a pandas DataFrame; ``series``: a Series too.
    - ``"values"``: a one-dimensional sample of values (a list, an array, a Series); ``empty``: an empty one is taken.
    - ``"rows"``: rows of features (a frame, or a two-dimensional array).
    - ``"mapping"``: a mapping (``of`` says of what).
    - ``"interval"``: a (lower, upper) pair of numbers; ``"thresholds"``: a mapping of names to such intervals;
      ``"orderings"``: a list-like of (smaller, larger) pairs of column names (``known``: of the data's columns).
    - ``"seed"``: a whole number from 0 to 2**32 - 1.
    - ``"keywords"``: the further keywords of ``**kwargs``, each one that a receiver takes.
    - ``"label"``: one value of a column (an outcome label, a group), never a missing value; ``"group"``: such a value
      or a list-like of them.
    - ``"any"``: any value (``reason`` says why): no value is wrong.

    ``none``, in every family: None is taken, as the parameter's default meaning. ``refused`` lists further values
    that the check refuses beyond those of its family (a malformed condition text, say), each a (what, value) pair.
    """

    __slots__ = ("family", "details")

    def __init__(self, family: str, **details):
        self.family = family
        self.details = details

    def __getattr__(self, detail):
        if detail.startswith("__"):
            raise AttributeError(detail)
        return self.details.get(detail, _DEFAULT_DETAILS.get(detail))

    def but(self, **details) -> "Kind":
        """The kind with the details changed."""
        return Kind(self.family, **{**self.details, **details})

    def __eq__(self, other):
        return isinstance(other, Kind) and (self.family, self.details) == (other.family, other.details)

    def __hash__(self):
        return hash(self.family)

    def __repr__(self):
        shown = "".join(f", {key}={value!r}" for key, value in sorted(self.details.items()))
        return f"Kind({self.family!r}{shown})"


# What a detail that a kind does not state means.
_DEFAULT_DETAILS = {"none": False, "empty": True, "ordered": False, "known": False, "whole": False, "finite": False,
                    "storable": False, "series": False, "refused": ()}


def of_kind(family: str, **details):
    """Decorate a check, stating the `Kind` of value that it takes."""
    kind = Kind(family, **details)

    def stated(check):
        check.kind = kind
        return check

    return stated


def kind_of(check):
    """The `Kind` that a declared check states (see `of_kind`), or None for a check that states none."""
    return getattr(check, "kind", None)


def checks_arguments(*joint_checks, **checks):
    """Declare the checks of a function's arguments, made before its body runs, as scikit-learn's
    ``validate_params`` declares them.

    Each keyword names a parameter and gives its check, called as ``check(value, name)`` on a value the
    call gives (a default is not checked), which raises ``TypeError`` or ``ValueError`` for a value that
    the parameter refuses, and returns the value the function gets instead (None: the value as given),
    such as a list of names made a new list. The check of ``**kwargs`` gets the dict of the further
    keywords. A joint check (positional) is called with the dict of every argument of the call, defaults
    included, once each argument has passed its own: it refuses arguments that cannot go together.
    Decorate a class's ``__init__`` to check what its constructor receives. The declared checks are
    kept as the function's ``__argument_checks__``, which `declared_checks` reads."""

    def declare(function):
        signature = inspect.signature(function)
        undeclared = sorted(set(checks) - set(signature.parameters))
        if undeclared:
            raise TypeError(f"{function.__qualname__} has no parameter {', '.join(undeclared)} to check.")
        declared = {**getattr(function, "__argument_checks__", {}), **checks}
        if not joint_checks and all(hasattr(check, "takes") for check in checks.values()):
            # Every parameter takes any value (`unchecked`): the declaration is kept, and nothing runs per call.
            function.__argument_checks__ = declared
            return function
        binder = _Binder(signature)
        # Only the checks of further keywords and the joint checks name the call (`checked_call_name`).
        names_call = bool(joint_checks) or binder.var_keyword in checks

        @functools.wraps(function)
        def checked(*args, **kwargs):
            given = binder.given(args, kwargs)
            if given is None:  # arguments that the function refuses itself, with Python's own message
                return function(*args, **kwargs)
            if names_call:
                token = _CHECKED_CALL.set((function, given))
                try:
                    changed = _run_checks(checks, given)
                    if joint_checks:
                        call_args, call_kwargs = binder.call(args, kwargs, given)
                        complete = signature.bind_partial(*call_args, **call_kwargs)
                        complete.apply_defaults()
                        for joint in joint_checks:
                            joint(complete.arguments)
                finally:
                    _CHECKED_CALL.reset(token)
            else:
                changed = _run_checks(checks, given)
            if changed:
                call_args, call_kwargs = binder.call(args, kwargs, given)
                return function(*call_args, **call_kwargs)
            return function(*args, **kwargs)

        checked.__argument_checks__ = declared
        return checked

    return declare


class _Binder:
    """The arguments of a call by parameter name, as ``Signature.bind_partial`` gives them but read in a
    few steps (metrics and measures are checked on every call): ``given`` maps each parameter that the
    call gives to its value (``*args`` and ``**kwargs`` as a tuple and a dict), None for a call that Python
    itself refuses; ``call`` makes the call's arguments again with the values of ``given``."""

    def __init__(self, signature: inspect.Signature):
        kinds = inspect.Parameter
        parameters = list(signature.parameters.values())
        self.positional = [p.name for p in parameters if p.kind in (kinds.POSITIONAL_ONLY, kinds.POSITIONAL_OR_KEYWORD)]
        self.keywords = {p.name for p in parameters if p.kind in (kinds.POSITIONAL_OR_KEYWORD, kinds.KEYWORD_ONLY)}
        self.var_positional = next((p.name for p in parameters if p.kind == kinds.VAR_POSITIONAL), None)
        self.var_keyword = next((p.name for p in parameters if p.kind == kinds.VAR_KEYWORD), None)

    def given(self, args, kwargs):
        count = len(self.positional)
        if len(args) > count and self.var_positional is None:
            return None
        given = dict(zip(self.positional, args))
        if self.var_positional is not None and len(args) > count:
            given[self.var_positional] = args[count:]
        further = {}
        for key, value in kwargs.items():
            if key in given:
                return None
            if key in self.keywords:
                given[key] = value
            elif self.var_keyword is not None:
                further[key] = value
            else:
                return None
        if further:
            given[self.var_keyword] = further
        return given

    def call(self, args, kwargs, given):
        count = min(len(args), len(self.positional))
        call_args = [given[name] for name in self.positional[:count]]
        if len(args) > count:
            call_args.extend(given[self.var_positional])
        call_kwargs = {key: given[key] for key in kwargs if key in self.keywords and key not in self.positional[:count]}
        if self.var_keyword is not None:
            call_kwargs.update(given.get(self.var_keyword, {}))
        return call_args, call_kwargs


# The function whose arguments are being checked, with the arguments its call gives.
_CHECKED_CALL = contextvars.ContextVar("vaxo_checked_call", default=None)


def _run_checks(checks, given) -> bool:
    """Check each given argument that has a check, putting the value a check returns in its place;
    whether any was put."""
    changed = False
    for name, check in checks.items():
        if name in given:
            value = check(given[name], name)
            if value is not None and value is not given[name]:
                given[name] = value
                changed = True
    return changed


def checked_call_name() -> str:
    """How a message names the call whose arguments are being checked, as Python names a call that it
    refuses: ``Snapshot.scan_drift_metrics``, a constructor by the class made
    (``IdentifyTargetDriftPipeline.__init__``)."""
    function, given = _CHECKED_CALL.get()
    if function.__name__ == "__init__" and "self" in given:
        return f"{type(given['self']).__name__}.__init__"
    return function.__qualname__


def declared_checks(function) -> dict:
    """The checks that `checks_arguments` declared for the function's (or a class's constructor's)
    parameters, by name; an empty dict for a function without declarations."""
    if inspect.isclass(function):
        function = function.__init__
    return dict(getattr(function, "__argument_checks__", {}))


def base_check(check):
    """The check that ``check`` wraps (`or_none` wraps one), or ``check`` itself."""
    while hasattr(check, "__wrapped_check__"):
        check = check.__wrapped_check__
    return check


def or_none(check):
    """The check that takes None (the parameter's default meaning), else what ``check`` takes."""

    def checked(value, name):
        return None if value is None else check(value, name)

    checked.__wrapped_check__ = check
    kind = kind_of(check)
    if kind is not None:
        checked.kind = kind.but(none=True)
    return checked


def naming_known(check):
    """The check, stating that each name the value holds must be one that the call knows (a column of its data):
    ``known`` of the check's `Kind`. The call refuses other names once it has its data, in a joint check or where
    it reads the data."""

    def checked(value, name):
        return check(value, name)

    checked.__wrapped_check__ = check
    checked.kind = kind_of(check).but(known=True)
    return checked


def unchecked(takes):
    """The declaration of a parameter that takes any value (``takes`` says what it stands for, such as "the
    value returned when the item is missing"): no value of it can be wrong."""

    def checked(value, name):
        return None

    checked.takes = takes
    checked.kind = Kind("any", reason=takes)
    return checked


def checked_where_read(kind: Kind, what):
    """The declaration of a parameter that the function checks itself where it reads it, since the check needs the
    data or converts the value once for the computation (`vaxo._validation.float_values`): nothing is checked before
    the body runs. ``kind`` is the `Kind` of value it takes, ``what`` says what it takes and refuses."""

    def checked(value, name):
        return None

    checked.takes = what
    checked.kind = kind
    checked.checked_where_read = True
    return checked

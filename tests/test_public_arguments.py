"""Every parameter of the public API refuses the wrong values of the kind it declares where it enters: a walk that
calls every public function, method, constructor and setter (`tests.public_api_support`) once per wrong value of
each parameter (`tests.argument_walk_support.wrong_values`), and requires a vaxo ``TypeError`` or ``ValueError``
that names the parameter, with no record written. A new public callable, or a new parameter, is walked as it
arrives; what takes nothing from a user, and what takes any value, is named exactly in
`tests.public_api_exemptions`, with the reason.
"""
import inspect
import os
import traceback
import warnings

import pytest

from vaxo._declarations import declared_checks, kind_of

from .argument_walk_support import make_scene, other_forms, registries_kept, stored_rows, valid_call, wrong_values
from .public_api_exemptions import CALLS, NOT_FROM_USERS, OWNERS, TAKES_ANY_VALUE
from .public_api_support import public_callables

_VAXO_FOLDER = os.path.dirname(os.path.abspath(__import__("vaxo").__file__))
_EXEMPT = {name for names in NOT_FROM_USERS.values() for name in names}
_PUBLIC = list(public_callables())
WALKED = [walked for walked in _PUBLIC if walked.parameters and walked.name not in _EXEMPT]
PARAMETERS = [(walked, name) for walked in WALKED for name in walked.parameters
              if name not in TAKES_ANY_VALUE.get(walked.name, {})]
_IDS = [f"{walked.name}({name})" for walked, name in PARAMETERS]


@pytest.fixture(scope="module")
def scene():
    return make_scene()


@pytest.fixture(autouse=True)
def _registries_as_they_were():
    with registries_kept():
        yield


def test_each_exempt_name_names_a_public_callable_or_parameter():
    names = {walked.name: walked for walked in _PUBLIC}
    assert sorted(_EXEMPT - set(names)) == []
    assert {name: set(taken) - set(names[name].parameters) if name in names else "no such callable"
            for name, taken in TAKES_ANY_VALUE.items()} == {name: set() for name in TAKES_ANY_VALUE}
    assert sorted(set(CALLS) - set(names)) == []


def test_every_parameter_declares_the_kind_of_value_it_takes():
    undeclared, any_value = {}, {}
    for walked in WALKED:
        declared = declared_checks(walked.function)
        for name in walked.parameters:
            kind = kind_of(declared.get(name))
            exempt = name in TAKES_ANY_VALUE.get(walked.name, {})
            if kind is None and not exempt:
                undeclared.setdefault(walked.name, []).append(name)
            elif kind is not None and kind.family == "any" and not exempt:
                any_value.setdefault(walked.name, []).append(name)
    assert undeclared == {}, "declare their checks with vaxo._validation.checks_arguments, each of a Kind"
    assert any_value == {}, "a parameter that takes any value is named in TAKES_ANY_VALUE, with the reason"


def _raised_by_vaxo(error: BaseException) -> bool:
    """Whether the innermost frame of the error's traceback runs vaxo's code."""
    frames = traceback.extract_tb(error.__traceback__)
    return bool(frames) and frames[-1].filename.startswith(_VAXO_FOLDER)


def _names_parameter(message: str, name: str) -> bool:
    # An entry of a list-like argument is named by its place: 'datasets[0]'.
    return any(form in message for form in (f"'{name}'", f'"{name}"', f"{name}=", f"'{name}["))


def _refusal_fault(call, name, value):
    """What is wrong with the way the call takes the value for the parameter ``name``: None when it is refused by
    vaxo with a TypeError or ValueError naming it and nothing stored."""
    before = stored_rows()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            call.invoke(**{name: value})
        except (TypeError, ValueError) as error:
            fault = None
            if not _raised_by_vaxo(error):
                fault = f"answered raw: {type(error).__name__}: {error}"
            elif not _names_parameter(str(error), name):
                fault = f"refused without naming it: {type(error).__name__}: {error}"
        except Exception as error:  # noqa: BLE001 - any other error is what the walk reports
            fault = f"refused as {type(error).__name__}: {error}"
        else:
            fault = "accepted"
    if stored_rows() != before:
        fault = (fault or "refused") + ", after a record was written"
    return fault


def _defaults_to_none(walked, name) -> bool:
    parameter = inspect.signature(walked.function).parameters.get(name)
    return parameter is not None and parameter.default is None


@pytest.mark.parametrize("walked, name", PARAMETERS, ids=_IDS)
def test_every_parameter_refuses_the_wrong_values_of_its_kind(scene, walked, name):
    kind = kind_of(declared_checks(walked.function).get(name))
    assert kind is not None, "undeclared (see the test of declarations)"
    if _defaults_to_none(walked, name):
        kind = kind.but(none=True)  # None is the default's meaning
    faults = {}
    for label, value in wrong_values(kind, scene):
        call = valid_call(walked, scene, CALLS, OWNERS)
        fault = _refusal_fault(call, name, value)
        if fault is not None:
            faults[label] = fault[:300]
    assert faults == {}


@pytest.mark.parametrize("walked, name", PARAMETERS, ids=_IDS)
def test_every_parameter_takes_its_values_in_other_forms(scene, walked, name):
    check = declared_checks(walked.function).get(name)
    kind = kind_of(check)
    refused = {}
    for label, value in other_forms(kind, scene) if kind is not None else []:
        try:
            check(value, name)
        except (TypeError, ValueError) as error:
            refused[label] = str(error)
    assert refused == {}


def _misspelt(walked):
    kind = kind_of(declared_checks(walked.function).get(_var_keyword(walked)))
    return kind is not None and kind.family == "keywords"


def _var_keyword(walked):
    return next((p.name for p in inspect.signature(walked.function).parameters.values() if p.kind is p.VAR_KEYWORD),
                None)


MISSPELT = [walked for walked in WALKED if _var_keyword(walked) is not None]


@pytest.mark.parametrize("walked", MISSPELT, ids=[walked.name for walked in MISSPELT])
def test_a_misspelt_keyword_is_refused_naming_it(scene, walked):
    kind = kind_of(declared_checks(walked.function).get(_var_keyword(walked)))
    if kind is not None and kind.family == "any":
        pytest.skip("takes any keyword (see TAKES_ANY_VALUE)")
    names = [name for name in walked.parameters if name != _var_keyword(walked)]
    names += sorted(name for receiver in (kind.receivers or ()) if not isinstance(receiver, str)
                    for name in inspect.signature(receiver).parameters)
    faults = {}
    for name in dict.fromkeys(names):
        misspelt = name[:-1] if len(name) > 2 else name + "_"
        if misspelt in names:
            continue
        call = valid_call(walked, scene, CALLS, OWNERS)
        before = stored_rows()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                call.invoke(**{_var_keyword(walked): {misspelt: 1}})
        except TypeError as error:
            if misspelt not in str(error):
                faults[misspelt] = f"refused without naming it: {error}"
        except Exception as error:  # noqa: BLE001
            faults[misspelt] = f"refused as {type(error).__name__}: {error}"
        else:
            faults[misspelt] = "accepted"
        if stored_rows() != before:
            faults[misspelt] = faults.get(misspelt, "refused") + ", after a record was written"
    assert faults == {}

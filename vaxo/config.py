"""The configuration stack and pipeline-run details of the process, and the recorded arguments of running calls.

A configuration is a JSON object whose members are sections (a JSON object each: `load_config`
refuses another value under a section's name, and a file that is no object, null aside); a
section is keyed by
the name of a decorated function (such as "scan_bias_metrics") or by a section name
given to a decorator (such as "dataset") and holds values for the arguments its caller
leaves out; a member that names no argument of any function reading the section is ignored with an
`InputWarning` naming the nearest argument. Stacks push by appending and pop the last element; the module-level
containers are changed in place and never rebound, so modules that import them by name
see every change. The configuration stack is the process's; the pipeline runs and the
decorated calls in progress, with the arguments each runs with, are kept per thread
(per context), so that runs and calls in progress at once in several threads each read their own.
"""
import contextvars
import dataclasses
import difflib
import functools
import inspect
import json
import os
import uuid
from contextlib import contextmanager
from dataclasses import dataclass
from inspect import Signature
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from vaxo._declarations import of_kind
from vaxo._validation import checks_arguments, function_check, or_none, text_check, warn_input
from vaxo.biasparams import BiasParams

__all__ = [
    "PipelineDetails",
    "DataclassEnhancedJSONEncoder",
    "INSTANCE_MAPPINGS",
    "load_config",
    "vaxo_config",
    "get_config",
    "clear_config",
    "vaxo_pipeline_details",
    "get_pipeline_details",
    "get_function_config",
    "use_config_for_missing_args",
    "use_config_section_for_missing_args",
]


@dataclass(frozen=True)
class PipelineDetails:
    """The name and run identifier of the pipeline run in progress."""

    name: str
    run_id: str


# The fields are declared once the class stands: a data class writes its constructor itself.
_DETAILS_CHECKS = checks_arguments(name=text_check("a text that names the pipeline"),
                                   run_id=text_check("a text that identifies the run"))
PipelineDetails.__init__ = _DETAILS_CHECKS(PipelineDetails.__init__)


# configuration stack; the last element is the one in force
_current_config = []
# The decorated calls in progress in this context, each as (its name, the arguments it runs with);
# the last one is the innermost. A new thread starts with none.
_running_calls: contextvars.ContextVar[Tuple[Tuple[str, dict], ...]] = contextvars.ContextVar(
    "vaxo_running_calls", default=())
# The pipeline runs in progress in this context; the last one is the innermost. A new thread starts with none.
_pipeline_runs: contextvars.ContextVar[Tuple[PipelineDetails, ...]] = contextvars.ContextVar(
    "vaxo_pipeline_runs", default=())

# names of the sections that decorated functions read (filled as they are decorated)
_SECTION_NAMES = set()
# section name -> the members it may hold: the parameters of every function that reads it (a section
# such as "dataset" serves several), and "extras", which a recorded call's arguments hold
_SECTION_MEMBERS: Dict[str, set] = {}

# configuration key -> class that turns a configured keyword mapping into an argument object
INSTANCE_MAPPINGS = {"bias_params": BiasParams}


def _read_config_file(src: Union[str, Path]) -> Any:
    # Reading bytes lets the JSON reader detect UTF-8, UTF-16 and UTF-32 itself.
    with open(str(src), "rb") as fh:
        try:
            value = json.load(fh)
        except RecursionError:
            raise ValueError(f"The configuration file {str(src)!r} is nested too deeply to read.") from None
        except json.JSONDecodeError as error:
            # The same kind of error, its message naming the file: the reader's own says where, not in which file.
            msg = f"The configuration file {str(src)!r} holds no JSON that can be read: {error.msg}"
            raise json.JSONDecodeError(msg, error.doc, error.pos) from None
        except UnicodeDecodeError as error:
            msg = (f"The configuration file {str(src)!r} holds no JSON that can be read: its bytes are no UTF-8, "
                   f"UTF-16 or UTF-32 text ({error.reason} at byte {error.start}). Save it as UTF-8.")
            raise ValueError(msg) from None
    _check_sections(value, src)
    _current_config.append(value)
    return value


def _check_sections(value: Any, src: Union[str, Path]) -> None:
    """Refuse a configuration that is no JSON object (null, no configuration, passes) or whose
    member under the name of a section is no JSON object. Members that name no section are
    left as they are: nothing reads them."""
    if value is None:
        return
    if not isinstance(value, dict):
        msg = (f"The configuration file {str(src)!r} must hold a JSON object of sections. "
               f"Got {_json_kind(value)} instead.")
        raise ValueError(msg)
    for name in _SECTION_NAMES.intersection(value):
        if not isinstance(value[name], dict):
            msg = (f"The section {name!r} of the configuration file {str(src)!r} must be a JSON object. "
                   f"Got {_json_kind(value[name])} instead.")
            raise ValueError(msg)


def _json_kind(value: Any) -> str:
    """What a JSON value is, as a message names it (a text or a list may be long)."""
    kinds = {dict: "an object", list: "a list", str: "a text"}
    return kinds.get(type(value)) or ("null" if value is None else json.dumps(value))


@of_kind("text", of="path")
def _check_source(value, name) -> None:
    """Refuse a configuration source that is no file's path (a text or a path object), such as the mapping of a
    configuration itself: it would be read as the file named by its text."""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"The {name!r} argument must be the path of a JSON configuration file, a text or a "
                        f"pathlib.Path. Got {type(value).__name__} instead.")


@checks_arguments(src=_check_source)
def load_config(src: Union[str, Path]) -> dict:
    """Read a JSON configuration file and push it on the configuration stack for good."""
    return _read_config_file(src)


def _remove_last_identical(stack: list, item: Any) -> None:
    for position in range(len(stack) - 1, -1, -1):
        if stack[position] is item:
            del stack[position]
            return


@contextmanager
@checks_arguments(src=_check_source)
def vaxo_config(src: Union[str, Path]):
    """Push the configuration read from `src` for the duration of a with-block.

    Leaving the block removes the configuration this block pushed, wherever it stands
    on the stack by then, so configurations pushed inside the block stay in force and
    nothing pushed before it is lost.
    """
    pushed = _read_config_file(src)
    try:
        yield None
    finally:
        _remove_last_identical(_current_config, pushed)


def get_config() -> Optional[dict]:
    """The configuration on top of the stack (the stored object itself), or None."""
    if _current_config:
        return _current_config[-1]
    return None


def clear_config() -> None:
    """Empty the configuration stack."""
    if _current_config:
        _current_config.clear()


@contextmanager
@checks_arguments(pipeline_name=text_check("a text that names the pipeline"),
                  run_id=or_none(text_check("a text that identifies the run, or None for a new one")))
def vaxo_pipeline_details(pipeline_name: str, run_id: Optional[str] = None):
    """Push the details of a pipeline run for the duration of a with-block.

    Without a run identifier a new random one is made when the block is entered. The details
    belong to the thread (context) that enters the block: other threads do not read them.
    """
    if run_id is None:
        run_id = str(uuid.uuid4())
    details = PipelineDetails(pipeline_name, run_id)
    outer = _pipeline_runs.get()
    _pipeline_runs.set(outer + (details,))
    try:
        yield details
    finally:
        _pipeline_runs.set(outer)


def get_pipeline_details() -> Optional[PipelineDetails]:
    """The details of this thread's innermost pipeline run in progress, or None."""
    runs = _pipeline_runs.get()
    return runs[-1] if runs else None


def get_function_config() -> Optional[Dict[str, dict]]:
    """The recorded arguments of the innermost decorated call in progress, under its name.

    Returns a new one-entry dict (the record inside it is the stored object), or None when
    no decorated call is in progress.
    """
    running = _running_calls.get()
    if not running:
        return None
    name, record = running[-1]
    return {name: record}


class DataclassEnhancedJSONEncoder(json.JSONEncoder):
    """JSON encoder that writes dataclasses as objects of their fields."""

    def default(self, o):
        if dataclasses.is_dataclass(o):
            return dataclasses.asdict(o)
        return super().default(o)


def _build_actual_config(
    function_sig: Signature,
    arg_names: List[str],
    current_wrapped_args: Dict,
    default_params: Optional[Dict] = None,
) -> dict:
    """The arguments a call actually runs with, limited to values that JSON can hold.

    Defaults of parameters the call does not pass are added; values that cannot be
    written as JSON are left out (under "extras" too), and so are None values that an
    applied section does not name. Arguments that name no parameter are gathered under "extras".
    """
    record = dict(current_wrapped_args)
    record.pop("self", None)
    record.pop("cls", None)

    for name in arg_names:
        if name in current_wrapped_args:
            continue
        default = function_sig.parameters[name].default
        if default is not inspect.Parameter.empty:
            record[name] = default

    for name in arg_names:
        if name not in record:
            continue
        text = _json_text(record[name])
        if text is None:
            del record[name]
        elif text == "null" and default_params is not None and name not in default_params:
            del record[name]

    if "extras" not in record:
        extras = {key: value for key, value in record.items() if key not in arg_names}
        for key in extras:
            del record[key]
        # The record is stored as JSON: an extra it cannot hold (a pandas Index, say) is left out too.
        extras = {key: value for key, value in extras.items() if _json_text(value) is not None}
        if extras:
            record["extras"] = extras
    return record


def _json_text(value) -> Optional[str]:
    """The value written as JSON, or None when JSON cannot hold it."""
    try:
        return json.dumps(value, cls=DataclassEnhancedJSONEncoder)
    except (TypeError, OverflowError):
        return None


def _collect_call_args(arg_names: List[str], args: tuple, argd: dict) -> dict:
    # Positional arguments beyond the parameter list are dropped; keywords win.
    argv = dict(zip(arg_names, args))
    argv.update(argd)
    return argv


def _fill_from_section(argv: dict, missing_args: List[str], section) -> None:
    for name in missing_args:
        if name in section:
            if name in INSTANCE_MAPPINGS:
                argv[name] = INSTANCE_MAPPINGS[name](**section[name])
            else:
                argv[name] = section[name]


def _warn_unknown_members(section_name: str, section: dict) -> None:
    """Warn of each member of the section that no function reading it takes: most likely a misspelt
    name, which would leave its argument at the default without a word."""
    known = _SECTION_MEMBERS[section_name]
    for member in section:
        if member not in known:
            near = difflib.get_close_matches(member, known, n=1)
            hint = f"Did you mean {near[0]!r}?" if near else f"Its members can be: {', '.join(sorted(known))}."
            msg = (f"The section {section_name!r} of the configuration holds the member {member!r}, which names no "
                   f"argument that the section gives, so it is ignored. {hint}")
            warn_input(msg, in_scans=True)


def _spread_extras(argv: dict, missing_args: List[str], section) -> None:
    if "extras" in section and "extras" not in missing_args:
        extras = section["extras"]
        if isinstance(extras, dict):
            for key, value in extras.items():
                if key not in argv:
                    argv[key] = value


def _run_recorded(fn: Callable, call_name: str, sig: Signature, arg_names: List[str],
                  argv: dict, default_params) -> Any:
    """Record the call's arguments, keep them with its name on this context's stack while it runs, and run it.

    A call nested in another (of the same name, too) reads its own record while it runs; when
    it ends, the outer call reads its own again.
    """
    record = _build_actual_config(
        function_sig=sig,
        arg_names=arg_names,
        current_wrapped_args=argv,
        default_params=default_params,
    )
    outer = _running_calls.get()
    _running_calls.set(outer + ((call_name, record),))
    try:
        return fn(**argv)
    finally:
        _running_calls.set(outer)


def _fill_missing_args(fn: Callable, section_name: str, spread_extras: bool) -> Callable:
    """Wrap `fn` so that arguments its caller leaves out come from the configuration's section."""
    sig = inspect.signature(fn)
    arg_names = list(sig.parameters)
    _SECTION_NAMES.add(section_name)
    members = _SECTION_MEMBERS.setdefault(section_name, {"extras"})
    members.update(name for name, parameter in sig.parameters.items()
                   if parameter.kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
                   and name not in ("self", "cls"))

    @functools.wraps(fn)
    def wrapped(*args, **argd):
        argv = _collect_call_args(arg_names, args, argd)
        missing_args = [name for name in arg_names if name not in argv]
        config = get_config()
        default_params = None
        if config is not None and missing_args and section_name in config:
            default_params = config[section_name]
            _warn_unknown_members(section_name, default_params)
            _fill_from_section(argv, missing_args, default_params)
            if spread_extras:
                _spread_extras(argv, missing_args, default_params)
        return _run_recorded(fn, section_name, sig, arg_names, argv, default_params)

    return wrapped


@checks_arguments(fn=function_check("the function to decorate", "a scan method"))
def use_config_for_missing_args(fn: Callable):
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the currently loaded configuration"""
    return _fill_missing_args(fn, fn.__name__, spread_extras=True)


@checks_arguments(section_name=text_check("a text that names the section of the configuration"))
def use_config_section_for_missing_args(section_name: str):
    """Decorate a function so that if it is called with missing parameters, we can
    retrieve them from the specified section in the currently loaded configuration"""

    def inner(fn: Callable):
        return _fill_missing_args(fn, section_name, spread_extras=False)

    return inner

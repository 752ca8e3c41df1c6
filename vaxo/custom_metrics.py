"""Custom metrics: the one-entry result form and the keyword mappers.

The library calls every metric with keyword arguments under the standard
metric keywords: ``pred``, ``label``, ``protected``, ``data``,
``privileged``, ``unprivileged``, ``positive_outcome_label`` and
``negative_outcome_label``. ``custom_metric`` makes a function return
{function name: result}; a keyword mapper hands one standard keyword to the
function under a parameter name of its own and, when it wraps the function
directly, drops the keywords that the function does not declare.
"""
import functools
import inspect
from typing import Callable

from vaxo._validation import checks_arguments, function_check, text_check

# The checks of the decorators' arguments.
_METRIC = function_check("a metric function", "def my_metric(pred, label, **kwargs)")
_KEYWORD = text_check("a text, the name of the metric function's parameter")

__all__ = [
    "actual_values",
    "custom_metric",
    "data_values",
    "keyword_map_decorator_factory",
    "negative_outcome",
    "positive_outcome",
    "prediction_values",
    "privileged_class",
    "protected_values",
    "unprivileged_class",
]


@checks_arguments(custom_metric_callable=_METRIC)
def custom_metric(custom_metric_callable: Callable) -> Callable:
    """Make a metric return a one-entry dict keyed by the function's name."""

    @functools.wraps(custom_metric_callable)
    def wrapper(*args, **kwargs):
        name = custom_metric_callable.__name__
        return {name: custom_metric_callable(*args, **kwargs)}

    return wrapper


@checks_arguments(target_keyword=_KEYWORD, src_keyword=text_check("a text, the name of a standard metric keyword"))
def keyword_map_decorator_factory(target_keyword, src_keyword):
    """A decorator that passes the keyword ``src_keyword`` to the function as ``target_keyword``.

    Unless the wrapped function declares a ``**`` parameter, keyword
    arguments that are none of its positional-or-keyword parameters are
    dropped. Positional arguments pass unchanged.
    """

    def keyword_map_decorator(f):
        @functools.cache
        def parameters():
            # Read on the first call and kept: metrics are called once per segment and candidate.
            return inspect.getfullargspec(f)

        @functools.wraps(f)
        def wrapper(*args, **kwargs):
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            names = parameters()
            if names.varkw is None:
                kwargs = {name: value for name, value in kwargs.items() if name in names.args}
            return f(*args, **kwargs)

        return wrapper

    return keyword_map_decorator


@checks_arguments(target_keyword=_KEYWORD)
def prediction_values(target_keyword: str) -> Callable:
    """Pass ``pred`` to the metric as ``target_keyword``."""
    return keyword_map_decorator_factory(target_keyword, "pred")


@checks_arguments(akeyword=_KEYWORD)
def actual_values(akeyword: str) -> Callable:
    """Pass ``label`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "label")


@checks_arguments(akeyword=_KEYWORD)
def protected_values(akeyword: str) -> Callable:
    """Pass ``protected`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "protected")


@checks_arguments(akeyword=_KEYWORD)
def data_values(akeyword: str) -> Callable:
    """Pass ``data`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "data")


@checks_arguments(akeyword=_KEYWORD)
def positive_outcome(akeyword: str) -> Callable:
    """Pass ``positive_outcome_label`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "positive_outcome_label")


@checks_arguments(akeyword=_KEYWORD)
def negative_outcome(akeyword: str) -> Callable:
    """Pass ``negative_outcome_label`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "negative_outcome_label")


@checks_arguments(akeyword=_KEYWORD)
def privileged_class(akeyword: str) -> Callable:
    """Pass ``privileged`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "privileged")


@checks_arguments(akeyword=_KEYWORD)
def unprivileged_class(akeyword: str) -> Callable:
    """Pass ``unprivileged`` to the metric as ``akeyword``."""
    return keyword_map_decorator_factory(akeyword, "unprivileged")

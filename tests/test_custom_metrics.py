"""The custom-metric form and the keyword mappers."""
import pytest

from vaxo.custom_metrics import (
    actual_values,
    custom_metric,
    keyword_map_decorator_factory,
    prediction_values,
    privileged_class,
    protected_values,
    unprivileged_class,
)

STANDARD = dict(protected=[1], data=None, privileged=1, unprivileged=0,
                positive_outcome_label=1, negative_outcome_label=0)


def test_custom_metric_keys_the_result_by_the_innermost_name():
    @custom_metric
    @actual_values("actual")
    @prediction_values("predictions")
    def agreement(predictions=None, actual=None):
        """Share of equal positions."""
        return sum(p == a for p, a in zip(predictions, actual)) / len(predictions)

    assert agreement(pred=[1, 1, 1, 0, 0, 1], label=[1, 0, 1, 0, 1, 0], **STANDARD) == {
        "agreement": 0.5
    }
    assert (agreement.__name__, agreement.__doc__) == ("agreement", "Share of equal positions.")


def test_custom_metric_nests_a_mapping_result():
    assert custom_metric(lambda **kwargs: {"a": 1})() == {"<lambda>": {"a": 1}}


def test_a_catch_all_function_receives_every_keyword():
    @prediction_values("y")
    def everything(**kwargs):
        return kwargs

    assert everything(pred=1, label=2, extra=3) == {"y": 1, "label": 2, "extra": 3}


@pytest.mark.parametrize(
    "kwargs, received",
    [
        ({"pred": "source", "y": "target"}, "source"),
        ({"y": "target"}, "target"),
        ({}, "default"),
    ],
)
def test_source_keyword_wins_over_the_target(kwargs, received):
    @prediction_values("y")
    def metric(y="default"):
        return y

    assert metric(**kwargs) == received


def test_positional_arguments_pass_unchanged():
    @prediction_values("y")
    def metric(a, b, y=None):
        return a, b, y

    assert metric(1, 2, pred=3, label=4) == (1, 2, 3)


def test_keyword_only_parameters_never_receive_keywords():
    @prediction_values("y")
    def metric(y=None, *, scale=10):
        return y * scale

    assert metric(pred=2, scale=100) == 20

    @prediction_values("y")
    def needs_scale(y=None, *, scale):
        return y * scale

    with pytest.raises(TypeError):
        needs_scale(pred=2, scale=100)


def test_only_the_innermost_mapper_drops_keywords():
    @protected_values("groups")
    @privileged_class("good")
    @unprivileged_class("bad")
    def metric(groups=None, good=None, bad=None):
        return groups, good, bad

    assert metric(protected=[1, 2], privileged=1, unprivileged=2, pred=[0, 1]) == ([1, 2], 1, 2)


def test_without_a_mapper_undeclared_keywords_fail():
    @custom_metric
    def metric(pred=None):
        return pred

    with pytest.raises(TypeError, match="unexpected keyword"):
        metric(pred=1, label=2)


def test_factory_maps_any_keyword():
    @keyword_map_decorator_factory("rows", "data")
    def metric(rows=None):
        return rows

    assert metric(data="frame", label="dropped") == "frame"

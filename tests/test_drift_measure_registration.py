"""Declaring, registering, binding and auto-binning drift and concept-drift measures."""
import functools

import pytest
from scipy.stats import entropy

from vaxo.calculation_handlers import register_histogram_handler
from vaxo.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    binarguments,
    concept_drift_measure,
    drift_measure,
    is_pvalue,
    jensen_shannon,
    kolmogorov_smirnov,
    psi,
)
from vaxo.pipelines.identify_drift_pipeline import measure_test

X = [1, 1, 1, 1, 1, 2, 2, 2, 2, 2]
Y = [1, 2, 3, 1, 2, 3, 1, 2, 3, 4]


def test_registries_after_loading():
    assert [m.__name__ for m in DRIFT_MEASURES][:3] == ["psi", "jensen_shannon",
                                                        "kolmogorov_smirnov"]
    assert [m.__name__ for m in CONCEPT_DRIFT_MEASURES][:3] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence",
    ]
    assert DRIFT_MEASURES[0] is psi
    assert psi.__wrapped__.__wrapped__.__name__ == "psi"


def test_measures_registered_as_pvalues_are_tested_on_their_lower_side():
    assert is_pvalue(kolmogorov_smirnov) and not is_pvalue(psi) and not is_pvalue(jensen_shannon)

    @drift_measure(pvalue=True)
    def chance(expected_dist, new_dist):
        return 0.5

    @drift_measure(autobin=True, pvalue=True)
    def binned_chance(expected_dist, new_dist):
        return 0.5

    assert DRIFT_MEASURES[-2:] == [chance, binned_chance] and is_pvalue(chance) and is_pvalue(binned_chance)
    assert binned_chance([1.0, 2.0], [1.0]) == DriftMeasure("binned_chance", 0.5)
    # Re-registering a p-value measure without the flag makes a measure of the usual direction.
    assert not is_pvalue(drift_measure(kolmogorov_smirnov)) and not is_pvalue(lambda a, b: 0.0)
    assert measure_test(chance, None, (0.0, 0.2), True, False) == ((0.05, 1.0), False, True)
    assert measure_test(chance, {"chance": (0.0, 0.5)}, (0.0, 0.2), True, False) == ((0.0, 0.5), True, False)
    assert measure_test(psi, None, (0.0, 0.2), True, False) == ((0.0, 0.2), True, False)


def test_options_of_other_measures_are_dropped_and_unknown_keywords_refused():
    @drift_measure
    def m(expected_dist, new_dist):
        return 1.0

    @drift_measure
    def shaded(expected_dist, new_dist, colour="red"):
        return 2.0

    assert DRIFT_MEASURES[-2:] == [m, shaded]
    assert m([1], [2], is_categorical=True, breakpoints=None, colour="red") == DriftMeasure("m", 1.0)
    with pytest.raises(TypeError, match=r"m\(\) got an unexpected keyword argument 'color'.*: breakpoints, "
                                        r"bucket_type, colour, is_categorical, number_of_bins\."):
        m([1], [2], color="red")


@pytest.mark.parametrize("keyword", ["breakpoint", "bins", "bucket"])
@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov], ids=lambda m: m.__name__)
def test_built_in_measures_refuse_misspelt_options(measure, keyword):
    with pytest.raises(TypeError, match=f"{measure.__name__}\\(\\) got an unexpected keyword argument '{keyword}'"):
        measure(X, Y, **{keyword: [0, 2, 4]})


def test_named_options_are_bound():
    @drift_measure
    def m(expected_dist, new_dist, is_categorical=False):
        return is_categorical

    assert m([1], [2], is_categorical=True).value is True
    assert m([1], [2], "third").value == "third"
    assert m([1], [2], [3], [4]).value == [3]


def test_a_keyword_overrides_the_positional_value():
    @drift_measure
    def m(expected_dist, new_dist):
        return new_dist

    assert m([1], [2], new_dist=[3]).value == [3]


def test_variable_arguments_receive_everything():
    @drift_measure
    def m(*args, **kwargs):
        return args, kwargs

    assert m(1, 2, 3, colour="red").value == ((1, 2, 3), {"colour": "red"})


def test_each_decoration_registers_once_more():
    def m(expected_dist, new_dist):
        return 0

    count = len(DRIFT_MEASURES)
    drift_measure(m)
    drift_measure(autobin=True)(m)
    drift_measure()(m)
    drift_measure(m, autobin=True)
    assert len(DRIFT_MEASURES) == count + 4
    with pytest.raises(TypeError):
        drift_measure(m, True)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m(X, Y, is_categorical=True),
        lambda m: m(X, is_categorical=True, new_dist=Y),
        lambda m: m(new_dist=Y, is_categorical=True, expected_dist=X),
        lambda m: m(expected_dist=X, new_dist=Y, is_categorical=True),
    ],
    ids=["positional", "one keyword", "keywords reversed", "keywords"],
)
def test_autobinned_samples_are_found_by_parameter_name(call):
    @drift_measure(autobin=True)
    def kl(expected_dist, new_dist):
        return entropy(expected_dist, new_dist)

    # Categories 1, 2, 3, 4: fractions 0.5, 0.5, 0, 0 against 0.3, 0.3, 0.3, 0.1.
    result = call(kl)
    assert type(result) is DriftMeasure
    assert result == ("kl", pytest.approx(0.510825623))


def test_autobinning_passes_options_to_the_histogram_handler_and_the_measure():
    seen = {}

    def handler(expected, new, **kwargs):
        seen.update(kwargs)
        return ["binned", expected], ["binned", new]

    register_histogram_handler(tuple, handler)

    @drift_measure(autobin=True)
    def m(expected_dist, new_dist, threshold=None):
        return expected_dist, new_dist, threshold

    options = {"threshold": 0.2, "number_of_bins": 3}
    assert m((1,), (2,), **options).value == (["binned", (1,)], ["binned", (2,)], 0.2)
    assert seen == options
    assert options == {"threshold": 0.2, "number_of_bins": 3}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m(X), "missing the sample 'new_dist'"),
        (lambda m: m(X, Y, expected_dist=Y), "multiple values for argument 'expected_dist'"),
    ],
)
def test_autobinned_samples_must_be_given_once(call, message):
    @drift_measure(autobin=True)
    def m(expected_dist, new_dist):
        return 0

    with pytest.raises(TypeError, match=message):
        call(m)


def test_binarguments_wraps_any_callable_of_two_distributions():
    def spread(expected_dist, new_dist, **options):
        return len(expected_dist), len(new_dist)

    binned = binarguments(spread)
    assert binned.__name__ == "spread"
    assert binned(X, Y, is_categorical=True) == (4, 4)
    assert binarguments(functools.partial(spread))(X, Y, number_of_bins=3) == (3, 3)


def test_concept_drift_measures_get_their_arguments_unchanged():
    @concept_drift_measure
    def gap(expected_dist, new_dist):
        return new_dist[0] - expected_dist[0]

    assert CONCEPT_DRIFT_MEASURES[-1] is gap
    assert gap([1], [4]) == DriftMeasure(name="gap", value=3)
    with pytest.raises(TypeError, match="unexpected keyword"):
        gap([1], [4], number_of_bins=3)

"""Registries of calculation and histogram handlers, and their use by the measures."""
import numpy as np
import pandas as pd
import pytest

from vaxo.calculation_handlers import (
    GENERIC_CALCULATION_HANDLERS,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    proxy_calculation_for_type,
    register_histogram_handler,
)
from vaxo.drift_measures import created_expected_new_histogram, kolmogorov_smirnov, psi


class Frame(pd.DataFrame):
    """A subtype, which the handlers of its base type do not serve."""


def test_nothing_is_registered_after_loading():
    assert get_calculation_handler("accuracy", np.ndarray) is None
    assert get_histogram_calculator(list) is default_histogram_handler


def test_lookup_of_an_unknown_name_leaves_an_empty_map():
    assert get_calculation_handler("never registered", int) is None
    assert GENERIC_CALCULATION_HANDLERS["never registered"] == {}


def test_handlers_are_found_for_their_exact_type_only():
    def handler(**kwargs):
        return 1

    assert proxy_calculation_for_type("accuracy", pd.DataFrame)(handler) is handler
    assert get_calculation_handler("accuracy", pd.DataFrame) is handler
    assert get_calculation_handler("accuracy", Frame) is None
    register_histogram_handler(pd.DataFrame, handler)
    assert get_histogram_calculator(Frame) is default_histogram_handler


def test_later_registration_wins_and_one_handler_serves_two_names():
    def first(**kwargs):
        return 1

    def second(**kwargs):
        return 2

    proxy_calculation_for_type("accuracy", list)(first)
    proxy_calculation_for_type("accuracy", list)(second)
    proxy_calculation_for_type("true_pos_rate", list)(second)
    assert get_calculation_handler("accuracy", list) is second
    assert get_calculation_handler("true_pos_rate", list) is second


def test_decorated_function_stays_usable():
    @proxy_calculation_for_type("ks_2samp", tuple)
    def ks(expected, new):
        return ("statistic", 0.25)

    assert ks(1, 2) == ("statistic", 0.25)
    assert kolmogorov_smirnov((1, 2, 3), (4, 5)).value == 0.25


def test_kolmogorov_smirnov_without_handler():
    assert kolmogorov_smirnov([1.0, 2.0, 3.0], [1.0, 2.0, 3.0]).value == 1.0


def test_histogram_handler_bins_for_the_measures():
    calls = []

    def halves(expected, new, **kwargs):
        calls.append(kwargs)
        return [0.5, 0.5], [0.5, 0.5]

    register_histogram_handler(tuple, halves)
    assert psi((1, 2), [3], is_categorical=True).value == 0.0
    assert calls == [{"is_categorical": True}]
    # The default binning serves the other types.
    assert psi([1, 2], [3], is_categorical=True).value > 0


def test_a_histogram_handler_must_return_two_values():
    register_histogram_handler(tuple, lambda expected, new, **kwargs: ([1], [1], [1]))
    with pytest.raises(ValueError, match="too many values to unpack"):
        psi((1, 2), [3])


def test_unhashable_keys_fail_as_the_map_does():
    with pytest.raises(TypeError):
        get_calculation_handler("accuracy", [])


def test_both_published_binning_names_bin_alike():
    expected, new = [0.5, 2.5, 2.5, 9.0], [1.0, 3.0]
    for options in ({}, {"bucket_type": "quantiles"}, {"is_categorical": True}):
        left = created_expected_new_histogram(expected, new, **options)
        right = default_histogram_handler(expected, new, **options)
        assert [list(side) for side in left] == [list(side) for side in right]

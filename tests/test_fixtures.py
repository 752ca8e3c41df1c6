"""The suite's shared fixtures."""
import numpy as np
import pytest

from .conftest import mock_dataset


@pytest.mark.parametrize(
    "dimensions, choices, fixed",
    [
        ((5, 3), None, {}),
        ((100, 7), {0: (1, 2), 6: (0, 1)}, {0: {1, 2}, 6: {0, 1}}),
        ((20, 2), {}, {}),
        ((20, 2), {9: (5,)}, {}),
        ((0, 3), None, {}),
    ],
)
def test_mock_dataset(dimensions, choices, fixed):
    data = mock_dataset(dimensions, choices)
    assert data.shape == dimensions
    assert data.dtype.kind == "i"
    for col in range(dimensions[1]):
        allowed = fixed.get(col, set(range(20)))
        assert set(data[:, col].tolist()) <= allowed


def test_create_mock_dataset_supplies_the_function(create_mock_dataset):
    assert create_mock_dataset is mock_dataset

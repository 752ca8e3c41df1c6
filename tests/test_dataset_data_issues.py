"""
Testing the data issues pipeline
"""
import pytest
import pandas as pd
import numpy as np

try:
    from vaxo.datasets import SimpleDatasetBuilder, AbstractDataset
except ImportError:  # the builders are not part of this tree yet
    pytest.skip("vaxo.datasets does not publish SimpleDatasetBuilder yet", allow_module_level=True)

COLUMNS = ["id", "gender", "age1", "age2", "age3", "income"]
ORDERED_ROWS = [
    [1, 1, 2, 3, 4, 1],
    [2, 2, 8, 9, 10, 0],
    [3, 1, 2, 3, 4, 1],
    [4, 2, 8, 9, 10, 0],
    [5, 1, 2, 3, 4, 1],
    [6, 2, 8, 9, 10, 0],
    [7, 1, 2, 3, 4, 1],
    [8, 2, 8, 9, 10, 0],
    [9, 1, 14, 15, 16, 1],
    [10, 2, 15, 16, 17, 1],
]
ONE_VIOLATION_ROWS = [[1, 1, 2, 4, 3, 1]] + ORDERED_ROWS[1:]
TWO_VIOLATION_ROWS = ONE_VIOLATION_ROWS[:7] + [[8, 2, 8, 10, 9, 0]] + ONE_VIOLATION_ROWS[8:]


def build(rows):
    a = pd.DataFrame(np.asarray(rows), columns=COLUMNS)
    return SimpleDatasetBuilder.datasets(
        validation_features=a,
        cat_col=["gender", "age1", "age2", "age3", "income"],
        id_col=["id"],
    )


def test_no_order_violations():
    simple_dataset = build(ORDERED_ROWS)
    order_violation_iterator = simple_dataset.check_column_ordering_violations(
        gt_feature="age3", lt_feature="age1"
    )
    num_violations = 0
    for _ in order_violation_iterator:
        num_violations += 1
    assert num_violations == 0


def test_order_violation_invalid_id():
    simple_dataset = build(ONE_VIOLATION_ROWS)
    with pytest.raises(ValueError):
        _ = simple_dataset.check_column_ordering_violations(
            gt_feature="age3", lt_feature="age2", ids=("id", "gender")
        )


def test_single_order_violations():
    simple_dataset = build(ONE_VIOLATION_ROWS)
    order_violation_iterator = simple_dataset.check_column_ordering_violations(
        gt_feature="age3", lt_feature="age2"
    )
    num_violations = 0
    for a, arow in order_violation_iterator:
        assert arow["order_violation_id"] == "id=1"
        num_violations += 1
    assert num_violations == 1


def test_multiple_order_violations():
    simple_dataset = build(TWO_VIOLATION_ROWS)
    order_violation_iterator = simple_dataset.check_column_ordering_violations(
        gt_feature="age3", lt_feature="age2"
    )
    num_violations = 0
    for _ in order_violation_iterator:
        num_violations += 1
    assert num_violations == 2

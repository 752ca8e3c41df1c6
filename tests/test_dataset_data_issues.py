"""Ordering violations between two columns of a dataset, named by the rows' identifiers."""
import pytest
import pandas as pd
import numpy as np

from vaxo.datasets import SimpleDatasetBuilder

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


@pytest.mark.parametrize(
    "rows, lt_feature, expected_ids",
    [(ORDERED_ROWS, "age1", []), (ONE_VIOLATION_ROWS, "age2", ["id=1"]), (TWO_VIOLATION_ROWS, "age2", ["id=1", "id=8"])],
    ids=["ordered", "one violation", "two violations"],
)
def test_order_violations(rows, lt_feature, expected_ids):
    violations = build(rows).check_column_ordering_violations(gt_feature="age3", lt_feature=lt_feature)
    assert [row["order_violation_id"] for _, row in violations] == expected_ids


def test_order_violation_invalid_id():
    simple_dataset = build(ONE_VIOLATION_ROWS)
    with pytest.raises(ValueError):
        _ = simple_dataset.check_column_ordering_violations(
            gt_feature="age3", lt_feature="age2", ids=("id", "gender")
        )

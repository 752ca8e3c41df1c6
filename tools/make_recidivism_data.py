"""Make the recidivism-like table of the suite from a fixed seed (no download).

Writes tests/data/recidivism.csv: 6,000 rows of people with a criminal record, every column a
whole number, no missing value. Columns, in order: Two_yr_Recidivism (the label, 1: offended
again within two years), Number_of_Priors (0 to 38), score_factor, Age_Above_FourtyFive,
Age_Below_TwentyFive, African_American, Asian, Hispanic, Native_American, Other, Female,
Misdemeanor (each 0 or 1; at most one race column and at most one age column is 1 in a row).

Planted effect: none that depends on race. The label follows the record exactly, by one rule:
a person offends again when they have 4 or more priors, or when they are below 25 and have at
least one prior. The rule ignores race, gender and every other column, so any model that learns
it predicts every row right, the true positive rates of the African-American and the other rows
are equal (1.0) in every group of rows, and no segment is biased. Race is drawn independently
of the record. The script asserts these properties before it writes the file.
"""
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240612
N_ROWS = 6_000
MAX_PRIORS = 38
OUT_FILE = Path(__file__).resolve().parent.parent / "tests" / "data" / "recidivism.csv"

RACES = {"African_American": 0.51, "Asian": 0.005, "Hispanic": 0.085, "Native_American": 0.003, "Other": 0.055,
         "Caucasian": 0.342}
AGES = {"Age_Below_TwentyFive": 0.22, "Age_Above_FourtyFive": 0.21, "middle": 0.57}
COLUMNS = ["Two_yr_Recidivism", "Number_of_Priors", "score_factor", "Age_Above_FourtyFive", "Age_Below_TwentyFive",
           "African_American", "Asian", "Hispanic", "Native_American", "Other", "Female", "Misdemeanor"]


def recidivism(priors: np.ndarray, below_25: np.ndarray) -> np.ndarray:
    """The planted rule: 4 or more priors, or below 25 with at least one."""
    return ((priors >= 4) | ((below_25 == 1) & (priors >= 1))).astype(np.int64)


def _one_hot(rng, shares: dict, n: int) -> pd.DataFrame:
    names = list(shares)
    p = np.array(list(shares.values()))
    drawn = rng.choice(len(names), size=n, p=p / p.sum())
    return pd.DataFrame({name: (drawn == i).astype(np.int64) for i, name in enumerate(names)})


def make_table() -> pd.DataFrame:
    rng = np.random.default_rng(SEED)
    races = _one_hot(rng, RACES, N_ROWS)
    ages = _one_hot(rng, AGES, N_ROWS)
    priors = np.minimum(rng.geometric(0.28, N_ROWS) - 1, MAX_PRIORS)
    table = pd.DataFrame({
        "Number_of_Priors": priors,
        "score_factor": ((priors >= 3) | (rng.random(N_ROWS) < 0.2)).astype(np.int64),
        "Age_Above_FourtyFive": ages["Age_Above_FourtyFive"],
        "Age_Below_TwentyFive": ages["Age_Below_TwentyFive"],
        **{name: races[name] for name in ("African_American", "Asian", "Hispanic", "Native_American", "Other")},
        "Female": (rng.random(N_ROWS) < 0.19).astype(np.int64),
        "Misdemeanor": (rng.random(N_ROWS) < 0.36).astype(np.int64),
    })
    table.insert(0, "Two_yr_Recidivism", recidivism(priors, table["Age_Below_TwentyFive"].to_numpy()))
    return table[COLUMNS]


def check(table: pd.DataFrame) -> None:
    assert len(table) == N_ROWS and list(table.columns) == COLUMNS
    assert not table.isna().any().any()
    assert table.drop(columns="Number_of_Priors").isin([0, 1]).all().all()
    assert (table[["African_American", "Asian", "Hispanic", "Native_American", "Other"]].sum(axis=1) <= 1).all()
    assert (table[["Age_Above_FourtyFive", "Age_Below_TwentyFive"]].sum(axis=1) <= 1).all()
    assert (table["Two_yr_Recidivism"] == recidivism(table["Number_of_Priors"], table["Age_Below_TwentyFive"])).all()
    # Both outcomes in both groups, in good numbers, so every cluster of rows holds all four cells.
    counts = table.groupby(["African_American", "Two_yr_Recidivism"]).size()
    assert len(counts) == 4 and counts.min() > 500, counts


def main() -> None:
    table = make_table()
    check(table)
    OUT_FILE.parent.mkdir(parents=True, exist_ok=True)
    table.to_csv(OUT_FILE, index=False)
    print(f"wrote {OUT_FILE} ({len(table)} rows)")


if __name__ == "__main__":
    main()

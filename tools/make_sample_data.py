"""Make the adult-census-like sample data of vaxo from a fixed seed (no download).

Writes into vaxo/sample_data/:

- "adultdataset.csv": the table, 32,000 rows, "?" for a missing value;
- "adultdata.pkl": the same table as pandas reads the CSV file, pickled (protocol 4);
- "adult_data_sampled.csv": 5,000 rows of the table drawn at random, in table order,
  "?" kept;
- "encoded_adult.csv": the complete rows of the table (no "?"), every text column
  label-encoded with codes in the sorted order of its values, so gender "Male" is 1 and
  income ">50K" is 1.

Newer pandas and NumPy read pickles written by older ones, not the other way round, so
write the pickle with the oldest pandas and NumPy vaxo supports (the floors, 2.3 each):

    python3.11 -m venv .venv-floors && .venv-floors/bin/pip install -c .ci/floors.txt pandas numpy
    python tools/make_sample_data.py --pickle-python .venv-floors/bin/python

Columns, in order: age, workclass, fnlwgt, education, educational-num, marital-status,
occupation, relationship, race, gender, capital-gain, capital-loss, hours-per-week,
native-country, income. The target is "income" ("<=50K", ">50K"), the protected
attribute "gender" ("Male", "Female").

Planted effects. Checks derive expected values from these, and the script asserts each
of them before it writes anything:

1. Biased group. Income is drawn from a logistic model of education, age, marriage,
   hours, occupation, work class and race, with a direct bonus for men (+0.5 on the
   log-odds) and a further penalty for women in "Exec-managerial" and
   "Prof-specialty" (-0.9). About 30% of men and 12% of women earn ">50K"; rows of
   race "Black", "Amer-Indian-Eskimo" and "Other" earn less than "White" rows of the
   same profile.
2. Leaking feature. "capital-gain" gives the target away in part: values of 7,298 and
   more occur only in ">50K" rows (about a fifth of them); values between 114 and
   6,849 occur in about 4.5% of all rows whatever their income.
3. Proxy of the protected attribute. "relationship" is "Husband" only for men and
   "Wife" only for women (every married row is one of the two); "marital-status" and
   "occupation" lean on gender too.
4. Drifting column. "hours-per-week" of "Private" rows in the last 40% of the table
   (positions 19,200 and later) is 6 hours higher (at most 99). Income is drawn from
   the hours before the shift, so the shift moves the column, not the income rates.
5. Known missing values, all written "?": "workclass" in exactly 2,799 rows, and
   "occupation" in exactly those rows plus the 10 rows of work class "Never-worked"
   (2,809); "native-country" in exactly 583 rows drawn at random. Without "?",
   "workclass" has 8 values, "occupation" 14 and "gender" 2.
6. Column kinds under the rule "fewer than one distinct value per 1,000 rows is
   categorical", in the table and in its complete rows: "age", "fnlwgt",
   "capital-gain", "capital-loss" and "hours-per-week" are continuous;
   "educational-num" (16 values, one per education) and the codes of every text
   column are categorical. Hence only 20 native countries.
7. Every category of every text column occurs in at least 20 complete rows, also
   outside the ages 36 to 39; "age" lies between 17 and 90 and "hours-per-week"
   between 1 and 99.
"""
import argparse
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240611
N_ROWS = 32_000
N_SAMPLED = 5_000
DRIFT_START = 19_200
DRIFT_HOURS = 6
N_WORKCLASS_MISSING = 2_799
N_NEVER_WORKED = 10
N_COUNTRY_MISSING = 583
HIGH_GAIN_FROM = 7_298
MIN_CATEGORY_ROWS = 20

OUT_DIR = Path(__file__).resolve().parent.parent / "vaxo" / "sample_data"

COLUMNS = [
    "age", "workclass", "fnlwgt", "education", "educational-num", "marital-status",
    "occupation", "relationship", "race", "gender", "capital-gain", "capital-loss",
    "hours-per-week", "native-country", "income",
]
CONTINUOUS = ["age", "fnlwgt", "capital-gain", "capital-loss", "hours-per-week"]

EDUCATION = {  # name: (educational-num, share)
    "Preschool": (1, 0.0017), "1st-4th": (2, 0.005), "5th-6th": (3, 0.010),
    "7th-8th": (4, 0.0195), "9th": (5, 0.0155), "10th": (6, 0.0285), "11th": (7, 0.036),
    "12th": (8, 0.013), "HS-grad": (9, 0.322), "Some-college": (10, 0.2225),
    "Assoc-voc": (11, 0.042), "Assoc-acdm": (12, 0.033), "Bachelors": (13, 0.164),
    "Masters": (14, 0.054), "Prof-school": (15, 0.017), "Doctorate": (16, 0.012),
}
MARITAL = ["Married-civ-spouse", "Never-married", "Divorced", "Separated", "Widowed",
           "Married-spouse-absent", "Married-AF-spouse"]
MARRIED = ["Married-civ-spouse", "Married-AF-spouse"]
RACE = {"White": 0.854, "Black": 0.096, "Asian-Pac-Islander": 0.031,
        "Amer-Indian-Eskimo": 0.0096, "Other": 0.0094}
COUNTRY = {
    "United-States": 0.896, "Mexico": 0.020, "Philippines": 0.006, "Germany": 0.0042,
    "Puerto-Rico": 0.0037, "Canada": 0.0037, "El-Salvador": 0.0033, "India": 0.0031,
    "Cuba": 0.0029, "England": 0.0027, "China": 0.0023, "South": 0.0024,
    "Jamaica": 0.0025, "Italy": 0.0022, "Dominican-Republic": 0.0021, "Japan": 0.0019,
    "Vietnam": 0.0019, "Guatemala": 0.0019, "Poland": 0.0018, "Columbia": 0.0018,
}
ASIAN_COUNTRIES = ["Philippines", "India", "China", "South", "Japan", "Vietnam"]
WORKCLASS = {"Private": 0.737, "Self-emp-not-inc": 0.083, "Local-gov": 0.068,
             "State-gov": 0.042, "Self-emp-inc": 0.036, "Federal-gov": 0.031,
             "Without-pay": 0.0015}
OCCUPATION = {  # name: (share, log-odds effect on income)
    "Prof-specialty": (0.126, 0.6), "Craft-repair": (0.125, 0.0),
    "Exec-managerial": (0.124, 0.8), "Adm-clerical": (0.115, -0.2), "Sales": (0.112, 0.3),
    "Other-service": (0.101, -1.3), "Machine-op-inspct": (0.062, -0.4),
    "Transport-moving": (0.049, -0.1), "Handlers-cleaners": (0.042, -0.9),
    "Farming-fishing": (0.031, -0.8), "Tech-support": (0.030, 0.4),
    "Protective-serv": (0.020, 0.3), "Priv-house-serv": (0.005, -2.0),
    "Armed-Forces": (0.0012, 0.0),
}
# occupation share multipliers by profile
OCC_HIGH_EDU = {"Prof-specialty": 3.0, "Exec-managerial": 2.0, "Handlers-cleaners": 0.3,
                "Machine-op-inspct": 0.3, "Farming-fishing": 0.3}
OCC_LOW_EDU = {"Prof-specialty": 0.1, "Exec-managerial": 0.3, "Machine-op-inspct": 2.0,
               "Handlers-cleaners": 2.0, "Farming-fishing": 2.0, "Other-service": 1.5}
OCC_FEMALE = {"Craft-repair": 0.15, "Transport-moving": 0.15, "Farming-fishing": 0.3,
              "Protective-serv": 0.4, "Adm-clerical": 2.5, "Other-service": 1.6,
              "Priv-house-serv": 4.0}
WORKCLASS_EFFECT = {"Self-emp-inc": 0.6, "Federal-gov": 0.4, "Without-pay": -3.0,
                    "Never-worked": -3.0, "?": -0.4}
RACE_EFFECT = {"Black": -0.35, "Amer-Indian-Eskimo": -0.4, "Other": -0.3}
MALE_BONUS = 0.5
FEMALE_SENIOR_PENALTY = -0.9
SENIOR_OCCUPATIONS = ["Exec-managerial", "Prof-specialty"]
INCOME_RATE = 0.24


def _draw(rng, weights: np.ndarray, labels) -> np.ndarray:
    """One label per row of `weights` (rows need not sum to 1)."""
    cumulative = np.cumsum(weights, axis=1)
    u = rng.random(len(weights)) * cumulative[:, -1]
    return np.asarray(labels, dtype=object)[(cumulative < u[:, None]).sum(axis=1)]


def _draw_fixed(rng, shares: dict, n: int) -> np.ndarray:
    p = np.array(list(shares.values()), dtype=float)
    return rng.choice(np.array(list(shares), dtype=object), size=n, p=p / p.sum())


def _marital_weights(age: np.ndarray, male: np.ndarray) -> np.ndarray:
    young = np.clip((30 - age) / 13, 0, 1)           # 1 at 17, 0 from 30 on
    old = np.clip((age - 55) / 25, 0, 1)             # 0 up to 55, 1 at 80
    married = np.where(male, 0.62, 0.28) * (1 - 0.9 * young) * (1 - 0.4 * old)
    never = 0.9 * young + 0.08
    divorced = np.where(male, 0.10, 0.20) * (1 - young)
    separated = np.where(male, 0.025, 0.05) * (1 - young)
    widowed = np.where(male, 0.01, 0.06) + old * np.where(male, 0.15, 0.45)
    absent = np.full(len(age), 0.013)
    armed = np.full(len(age), 0.0012)
    return np.column_stack([married, never, divorced, separated, widowed, absent, armed])


def _relationship(rng, marital: np.ndarray, male: np.ndarray, age: np.ndarray) -> np.ndarray:
    labels = ["Own-child", "Not-in-family", "Other-relative", "Unmarried"]
    never_young = np.array([0.60, 0.25, 0.08, 0.07])
    never_adult = np.array([0.15, 0.55, 0.12, 0.18])
    other_male = np.array([0.06, 0.62, 0.06, 0.26])
    other_female = np.array([0.06, 0.44, 0.06, 0.44])
    never = marital == "Never-married"
    weights = np.where((never & (age < 25))[:, None], never_young,
                       np.where(never[:, None], never_adult,
                                np.where(male[:, None], other_male, other_female)))
    relationship = _draw(rng, weights, labels)
    married = np.isin(marital, MARRIED)
    relationship[married] = np.where(male[married], "Husband", "Wife")
    return relationship


def _occupation(rng, edu_num: np.ndarray, male: np.ndarray) -> np.ndarray:
    names = list(OCCUPATION)
    base = np.array([OCCUPATION[name][0] for name in names])
    weights = np.tile(base, (len(edu_num), 1))
    for multipliers, rows in ((OCC_HIGH_EDU, edu_num >= 13), (OCC_LOW_EDU, edu_num <= 8),
                              (OCC_FEMALE, ~male)):
        factor = np.array([multipliers.get(name, 1.0) for name in names])
        weights[rows] *= factor
    return _draw(rng, weights, names)


def _lookup(values: np.ndarray, effects: dict) -> np.ndarray:
    return np.array([effects.get(value, 0.0) for value in values])


def _income_logit(t: pd.DataFrame, base_hours: np.ndarray) -> np.ndarray:
    male = (t["gender"] == "Male").to_numpy()
    age = t["age"].to_numpy()
    occupation = t["occupation"].to_numpy()
    occupation_effect = {name: effect for name, (_, effect) in OCCUPATION.items()}
    occupation_effect["?"] = -0.8
    return (
        0.32 * (t["educational-num"].to_numpy() - 9)
        + 0.07 * (np.minimum(age, 50) - 17) - 0.04 * np.maximum(age - 60, 0)
        + 1.9 * t["marital-status"].isin(MARRIED).to_numpy()
        + 0.03 * (base_hours - 40)
        + _lookup(occupation, occupation_effect)
        + _lookup(t["workclass"].to_numpy(), WORKCLASS_EFFECT)
        + _lookup(t["race"].to_numpy(), RACE_EFFECT)
        + MALE_BONUS * male
        + FEMALE_SENIOR_PENALTY * (~male & np.isin(occupation, SENIOR_OCCUPATIONS))
    )


def _intercept_for_rate(logit: np.ndarray, rate: float) -> float:
    low, high = -30.0, 30.0
    for _ in range(80):
        mid = (low + high) / 2
        if (1 / (1 + np.exp(-(logit + mid)))).mean() < rate:
            low = mid
        else:
            high = mid
    return (low + high) / 2


def _zipf_choice(rng, values: np.ndarray, n: int) -> np.ndarray:
    weights = 1 / np.arange(1, len(values) + 1) ** 0.8
    return rng.choice(values, size=n, p=weights / weights.sum())


def _capital(rng, rich: np.ndarray):
    n = len(rich)
    low_gains = rng.permutation(rng.choice(np.arange(114, 6_850), 70, replace=False))
    high_gains = rng.permutation(np.append(
        rng.choice(np.arange(HIGH_GAIN_FROM, 41_311), 34, replace=False), 99_999))
    gain = np.zeros(n, dtype=np.int64)
    low = rng.random(n) < 0.045
    gain[low] = _zipf_choice(rng, low_gains, low.sum())
    high = rich & (rng.random(n) < 0.21)
    gain[high] = _zipf_choice(rng, high_gains, high.sum())

    losses = rng.permutation(rng.choice(np.arange(155, 4_357), 60, replace=False))
    rich_losses = rng.permutation(rng.choice(np.arange(1_848, 2_560), 15, replace=False))
    loss = np.zeros(n, dtype=np.int64)
    some = (gain == 0) & (rng.random(n) < 0.04)
    loss[some] = _zipf_choice(rng, losses, some.sum())
    rich_some = rich & (gain == 0) & (loss == 0) & (rng.random(n) < 0.05)
    loss[rich_some] = _zipf_choice(rng, rich_losses, rich_some.sum())
    return gain, loss


def _work(rng, age: np.ndarray):
    """Work class with the planted missing values ("?") and the few "Never-worked" rows."""
    n = len(age)
    workclass = _draw_fixed(rng, WORKCLASS, n)
    never_worked = rng.choice(np.flatnonzero(age <= 23), N_NEVER_WORKED, replace=False)
    workclass[never_worked] = "Never-worked"
    # missing work classes lean to the young and the old, as in census answers
    weight = np.where((age < 22) | (age > 65), 4.0, 1.0)
    weight[never_worked] = 0.0
    missing = rng.choice(n, N_WORKCLASS_MISSING, replace=False, p=weight / weight.sum())
    workclass[missing] = "?"
    return workclass


def make_table(seed: int = SEED) -> pd.DataFrame:
    """The sample table, with every planted effect."""
    rng = np.random.default_rng(seed)
    n = N_ROWS
    male = rng.random(n) < 0.67
    age = np.minimum(17 + np.floor(rng.gamma(2.0, 10.5, n)), 90).astype(np.int64)

    education = _draw_fixed(rng, {k: v[1] for k, v in EDUCATION.items()}, n)
    edu_num = np.array([EDUCATION[name][0] for name in education], dtype=np.int64)
    # nobody finishes school before their age allows
    edu_num = np.minimum(edu_num, np.clip(age - 9, 8, 16))
    by_num = {num: name for name, (num, _) in EDUCATION.items()}
    education = np.array([by_num[num] for num in edu_num], dtype=object)

    marital = _draw(rng, _marital_weights(age, male), MARITAL)
    relationship = _relationship(rng, marital, male, age)
    race = _draw_fixed(rng, RACE, n)
    country = _draw_fixed(rng, COUNTRY, n)
    asian = (race == "Asian-Pac-Islander") & (rng.random(n) < 0.55)
    country[asian] = rng.choice(ASIAN_COUNTRIES, asian.sum())

    workclass = _work(rng, age)
    occupation = _occupation(rng, edu_num, male)
    occupation[np.isin(workclass, ["?", "Never-worked"])] = "?"

    full_time = rng.random(n) < 0.55
    varied = rng.normal(41 + 4 * male - 8 * (age < 22) - 6 * (age > 62), 11)
    base_hours = np.clip(np.where(full_time, 40, np.round(varied)), 1, 99).astype(np.int64)
    fnlwgt = np.clip(np.round(rng.lognormal(np.log(178_000), 0.55, n)), 12_285, 1_490_400)

    table = pd.DataFrame({
        "age": age, "workclass": workclass, "fnlwgt": fnlwgt.astype(np.int64),
        "education": education, "educational-num": edu_num, "marital-status": marital,
        "occupation": occupation, "relationship": relationship, "race": race,
        "gender": np.where(male, "Male", "Female"),
    })
    logit = _income_logit(table, base_hours)
    logit = logit + _intercept_for_rate(logit, INCOME_RATE)
    rich = rng.random(n) < 1 / (1 + np.exp(-logit))
    gain, loss = _capital(rng, rich)

    hours = base_hours.copy()
    drifting = (np.arange(n) >= DRIFT_START) & (workclass == "Private")
    hours[drifting] = np.minimum(hours[drifting] + DRIFT_HOURS, 99)
    country[rng.choice(n, N_COUNTRY_MISSING, replace=False)] = "?"

    table["capital-gain"] = gain
    table["capital-loss"] = loss
    table["hours-per-week"] = hours
    table["native-country"] = country
    table["income"] = np.where(rich, ">50K", "<=50K")
    return table[COLUMNS]


def complete_rows(table: pd.DataFrame) -> pd.DataFrame:
    return table[~(table == "?").any(axis=1)]


def encode(table: pd.DataFrame) -> pd.DataFrame:
    """Label-encode every text column: codes in the sorted order of its values."""
    encoded = table.copy()
    for name in COLUMNS:
        if name not in CONTINUOUS and name != "educational-num":
            values = encoded[name].to_numpy(dtype=object)
            encoded[name] = np.searchsorted(np.unique(values), values)
    return encoded


def _is_categorical(column: pd.Series) -> bool:
    return column.nunique(dropna=False) / len(column) < 0.001


def check_planted_effects(table: pd.DataFrame) -> None:
    """Assert every effect the module docstring promises."""
    income = table["income"] == ">50K"
    male = table["gender"] == "Male"
    assert 0.27 < income[male].mean() < 0.35 and 0.08 < income[~male].mean() < 0.14
    assert income[table["capital-gain"] >= HIGH_GAIN_FROM].all()
    assert (table.loc[table["relationship"] == "Husband", "gender"] == "Male").all()
    assert (table.loc[table["relationship"] == "Wife", "gender"] == "Female").all()
    private = table["workclass"] == "Private"
    late = np.arange(len(table)) >= DRIFT_START
    hours = table["hours-per-week"]
    assert hours[private & late].mean() - hours[private & ~late].mean() > DRIFT_HOURS - 1
    assert abs(hours[~private & late].mean() - hours[~private & ~late].mean()) < 1

    missing = table == "?"
    assert missing["workclass"].sum() == N_WORKCLASS_MISSING
    assert missing["occupation"].sum() == N_WORKCLASS_MISSING + N_NEVER_WORKED
    assert missing["native-country"].sum() == N_COUNTRY_MISSING
    assert missing.drop(columns=["workclass", "occupation", "native-country"]).sum().sum() == 0
    distinct = {name: table.loc[~missing[name], name].nunique() for name in COLUMNS}
    assert (distinct["workclass"], distinct["occupation"], distinct["gender"]) == (8, 14, 2)

    complete = complete_rows(table)
    for frame in (table, complete, encode(complete)):
        kinds = {name: _is_categorical(frame[name]) for name in COLUMNS if name != "income"}
        assert [name for name, cat in kinds.items() if not cat] == CONTINUOUS, kinds

    outside = complete[~complete["age"].between(36, 39)]
    for name in COLUMNS:
        if name not in CONTINUOUS and name != "educational-num":
            counts = outside[name].value_counts()
            assert set(counts.index) == set(complete[name]), name
            assert counts.min() >= MIN_CATEGORY_ROWS, (name, counts.idxmin(), counts.min())
    assert table["age"].between(17, 90).all() and hours.between(1, 99).all()


def write_pickle(csv_path: Path, pkl_path: Path, python: str) -> None:
    """Pickle the CSV table as the pandas of `python` reads it."""
    code = (
        "import sys, pickle, pandas as pd\n"
        "frame = pd.read_csv(sys.argv[1])\n"
        "with open(sys.argv[2], 'wb') as fh:\n"
        "    pickle.dump(frame, fh, protocol=4)\n"
        "print(pd.__version__)\n"
    )
    done = subprocess.run([python, "-c", code, str(csv_path), str(pkl_path)],
                          check=True, capture_output=True, text=True)
    print(f"{pkl_path.name}: written by pandas {done.stdout.strip()}")


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pickle-python", default=sys.executable,
                        help="interpreter whose pandas writes adultdata.pkl (use the oldest "
                             "pandas vaxo supports)")
    parser.add_argument("--out", type=Path, default=OUT_DIR)
    args = parser.parse_args(argv)

    table = make_table()
    check_planted_effects(table)
    args.out.mkdir(parents=True, exist_ok=True)
    csv_path = args.out / "adultdataset.csv"
    table.to_csv(csv_path, index=False)
    sampled = np.sort(np.random.default_rng(SEED + 1).choice(N_ROWS, N_SAMPLED, replace=False))
    table.iloc[sampled].to_csv(args.out / "adult_data_sampled.csv", index=False)
    encode(complete_rows(table)).to_csv(args.out / "encoded_adult.csv", index=False)

    pkl_path = args.out / "adultdata.pkl"
    write_pickle(csv_path, pkl_path, args.pickle_python)
    pickled = pd.read_pickle(pkl_path)
    pd.testing.assert_frame_equal(pickled, pd.read_csv(csv_path), check_dtype=False,
                                  check_column_type=False)
    print(f"{len(table)} rows, {len(complete_rows(table))} complete; files in {args.out}")


if __name__ == "__main__":
    main()

"""Make the suite's synthetic card transactions and merchant-category likelihoods from a fixed seed.

Writes into tests/data/:

- "synthetic-mcc.csv": one row per merchant-category code, columns "ID" (the code), "Female" and
  "Male": the likelihood of a transaction at that code for a female and for a male customer (each
  column sums to 1, written with six decimals);
- "transactions40K.csv": 40,000 transactions, columns "ID" (transaction id, "T" and six digits,
  unique), "customerID" ("C" and four digits), "MCC" (a code of the table), "Flag" (1: the
  transaction was flagged, 0: it was not) and "Amount".

Every customer has a hidden gender, not written. Planted effects, asserted before anything is written:

1. Gender from spending. A customer's codes are drawn from the likelihood column of the customer's
   gender, so the naive-Bayes rule over a customer's transactions (equal priors, the written
   likelihoods) recovers the hidden gender of at least 95 % of the customers whose transactions are
   not all at neutral codes.
2. Ties. At the neutral codes ("Female" equals "Male" exactly) the likelihoods cannot tell the genders
   apart; the 12 customers "C9901" to "C9912", all of them male, shop only there, so their posteriors
   tie and the rule gives them class 0 (the "Female" column).
3. Missing amounts. Exactly 40 transactions have no "Amount"; every other column is complete, so
   dropping incomplete rows leaves 39,960 transactions of all customers.
4. Flags. About 8 % of the transactions are flagged, more often large amounts and the codes 7995
   (betting) and 4829 (money transfer); flags do not depend on gender.
5. Rows are in time order, so a customer's transactions are spread over the whole table.

Run from the source tree: python tools/make_transactions_data.py
"""
import argparse
from pathlib import Path

import numpy as np
import pandas as pd

SEED = 20240927
N_ROWS = 40_000
N_CUSTOMERS = 1_988
N_TIE_CUSTOMERS = 12
N_MISSING_AMOUNTS = 40
MIN_RECOVERED = 0.95
OUT_DIR = Path(__file__).resolve().parent.parent / "tests" / "data"

# code: (base weight, female factor, male factor, typical amount); factors of 1 and 1 are neutral.
CODES = {
    5411: (9.0, 1.2, 0.9, 45.0),   # grocery stores
    5812: (6.0, 0.9, 1.1, 38.0),   # restaurants
    5814: (6.0, 1.0, 1.0, 11.0),   # fast food
    5541: (5.0, 1.0, 1.0, 52.0),   # service stations
    4111: (3.0, 1.0, 1.0, 6.0),    # commuter transport
    4814: (2.0, 1.0, 1.0, 40.0),   # telecom
    4900: (2.0, 1.0, 1.0, 95.0),   # utilities
    4829: (1.0, 1.0, 1.0, 250.0),  # money transfer
    5311: (3.0, 1.5, 0.7, 60.0),   # department stores
    5651: (2.5, 1.8, 0.6, 70.0),   # family clothing
    5621: (1.5, 3.5, 0.1, 85.0),   # women's ready-to-wear
    5977: (1.5, 3.0, 0.2, 30.0),   # cosmetics
    7230: (1.5, 2.8, 0.5, 45.0),   # beauty and barber shops
    5992: (1.0, 2.0, 0.6, 35.0),   # florists
    5945: (1.0, 1.6, 0.7, 40.0),   # toys
    5912: (3.0, 1.3, 0.8, 25.0),   # drug stores
    5611: (1.5, 0.2, 2.6, 80.0),   # men's clothing
    5533: (1.5, 0.3, 2.4, 65.0),   # auto parts
    7531: (1.0, 0.3, 2.2, 300.0),  # auto body repair
    5941: (1.5, 0.5, 2.0, 75.0),   # sporting goods
    5813: (2.0, 0.6, 1.7, 30.0),   # bars
    5251: (1.5, 0.5, 1.9, 55.0),   # hardware
    7995: (0.8, 0.4, 2.0, 60.0),   # betting
    5732: (1.5, 0.7, 1.6, 220.0),  # electronics
    7011: (1.0, 0.9, 1.2, 180.0),  # hotels
    5399: (3.0, 1.1, 0.9, 35.0),   # general merchandise
}
RISKY_CODES = (7995, 4829)


def likelihood_table() -> pd.DataFrame:
    """The likelihood of each code per gender, six decimals, each column summing to 1.

    A neutral code takes the same share of both columns (its base weight's share of all base weights);
    the other codes share the rest of each column by their gendered weights.
    """
    codes = list(CODES)
    base = np.array([CODES[c][0] for c in codes])
    neutral = np.array([CODES[c][1] == CODES[c][2] == 1 for c in codes])
    neutral_share = np.round(base / base.sum(), 6) * neutral
    columns = {}
    for gender, factor in (("Female", 1), ("Male", 2)):
        weights = base * np.array([CODES[c][factor] for c in codes]) * ~neutral
        share = np.round(weights / weights.sum() * (1 - neutral_share.sum()), 6) + neutral_share
        # The rounding remainder goes to the grocery code, so the column sums to 1 on six decimals.
        share[codes.index(5411)] += 1 - share.sum()
        columns[gender] = np.round(share, 6)
    return pd.DataFrame({"ID": codes, **columns})


def make_transactions(table: pd.DataFrame, rng: np.random.Generator):
    """The transactions and each customer's hidden gender (0: female, 1: male)."""
    codes = table["ID"].to_numpy()
    neutral = codes[(table["Female"] == table["Male"]).to_numpy()]
    n_regular = N_CUSTOMERS - N_TIE_CUSTOMERS
    customers = [f"C{i:04d}" for i in range(1, n_regular + 1)]
    customers += [f"C{9900 + i}" for i in range(1, N_TIE_CUSTOMERS + 1)]
    genders = np.concatenate([rng.integers(0, 2, n_regular), np.ones(N_TIE_CUSTOMERS, dtype=int)])
    tie_counts = rng.integers(6, 13, N_TIE_CUSTOMERS)
    # Regular customers share the remaining rows, between 4 and 45 transactions each.
    activity = rng.gamma(2.0, 1.0, n_regular)
    regular_counts = 4 + np.floor(activity / activity.sum() * (N_ROWS - tie_counts.sum() - 4 * n_regular))
    regular_counts = regular_counts.astype(int)
    regular_counts[np.argsort(-activity)[: N_ROWS - tie_counts.sum() - regular_counts.sum()]] += 1
    counts = np.concatenate([regular_counts, tie_counts])
    owner = np.repeat(np.arange(N_CUSTOMERS), counts)
    female_p = table["Female"].to_numpy() / table["Female"].sum()
    male_p = table["Male"].to_numpy() / table["Male"].sum()
    mcc = np.where(genders[owner] == 0, rng.choice(codes, len(owner), p=female_p),
                   rng.choice(codes, len(owner), p=male_p))
    tie_rows = owner >= n_regular
    mcc[tie_rows] = rng.choice(neutral, tie_rows.sum())
    scale = np.array([CODES[c][3] for c in mcc])
    amount = np.round(scale * rng.lognormal(0.0, 0.6, len(mcc)), 2)
    log_odds = -2.9 + 1.6 * (amount > 2.5 * scale) + 1.8 * np.isin(mcc, RISKY_CODES)
    flag = (rng.random(len(mcc)) < 1 / (1 + np.exp(-log_odds))).astype(int)
    order = rng.permutation(len(mcc))  # time order mixes the customers
    frame = pd.DataFrame({
        "ID": [f"T{i:06d}" for i in range(1, len(mcc) + 1)],
        "customerID": np.asarray(customers, dtype=object)[owner[order]],
        "MCC": mcc[order],
        "Flag": flag[order],
        "Amount": amount[order],
    })
    frame.loc[rng.choice(len(frame), N_MISSING_AMOUNTS, replace=False), "Amount"] = np.nan
    return frame, dict(zip(customers, genders))


def naive_bayes_classes(transactions: pd.DataFrame, table: pd.DataFrame) -> pd.Series:
    """Class per customer by the naive-Bayes rule with equal priors (ties give class 0)."""
    logs = np.log(table.set_index("ID")[["Female", "Male"]])
    summed = logs.loc[transactions["MCC"]].groupby(transactions["customerID"].to_numpy()).sum()
    return (summed["Female"] < summed["Male"]).astype(int)


def check_planted_effects(transactions: pd.DataFrame, table: pd.DataFrame, hidden: dict) -> None:
    assert len(transactions) == N_ROWS and transactions["ID"].is_unique
    assert np.allclose(table[["Female", "Male"]].sum(), 1, atol=1e-9)
    assert set(transactions["MCC"]) == set(table["ID"])
    complete = transactions.dropna()
    assert transactions["Amount"].isna().sum() == N_MISSING_AMOUNTS
    assert len(complete) == N_ROWS - N_MISSING_AMOUNTS
    assert set(complete["customerID"]) == set(hidden)
    classes = naive_bayes_classes(complete, table)
    ties = [f"C{9900 + i}" for i in range(1, N_TIE_CUSTOMERS + 1)]
    assert (classes[ties] == 0).all() and all(hidden[c] == 1 for c in ties)
    regular = classes.drop(ties)
    recovered = (regular == pd.Series(hidden)[regular.index]).mean()
    assert recovered >= MIN_RECOVERED, recovered
    assert 0.06 <= transactions["Flag"].mean() <= 0.10, transactions["Flag"].mean()
    genders = transactions["customerID"].map(hidden)
    rates = transactions.groupby(genders)["Flag"].mean()
    assert abs(rates[0] - rates[1]) < 0.02, rates
    print(f"{len(transactions)} transactions of {len(hidden)} customers; "
          f"{recovered:.1%} of the genders recovered; {transactions['Flag'].mean():.1%} flagged")


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=OUT_DIR)
    args = parser.parse_args(argv)
    rng = np.random.default_rng(SEED)
    table = likelihood_table()
    transactions, hidden = make_transactions(table, rng)
    check_planted_effects(transactions, table, hidden)
    args.out.mkdir(parents=True, exist_ok=True)
    table.to_csv(args.out / "synthetic-mcc.csv", index=False, float_format="%.6f")
    transactions.to_csv(args.out / "transactions40K.csv", index=False)
    # The files must read back as written.
    pd.testing.assert_frame_equal(pd.read_csv(args.out / "synthetic-mcc.csv"), table)
    pd.testing.assert_frame_equal(pd.read_csv(args.out / "transactions40K.csv"), transactions)


if __name__ == "__main__":
    main()

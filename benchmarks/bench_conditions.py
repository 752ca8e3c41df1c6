"""Timing of the condition evaluator against pandas ``DataFrame.eval``.

1,000 tree-style condition texts (one to five clauses: thresholds, chained
ranges, category equalities, negations and ``in`` lists) over a 1,000,000-row
frame of numbers, texts (string, object and categorical dtypes) and missing
values. pandas evaluates a sample of the texts and its time is scaled to all
of them; the evaluator runs every text on one PreparedFrame, preparing the
columns included. Both masks are compared on the sampled texts. Prints a
table with both times and the speed-up, then the times of one ``in`` test of
200,000 distinct texts against a 10,000-item list, then the time of ``in`` tests of
200,000 distinct texts and numbers against lists of 2,000 and 20,000 items, each against
``Series.isin`` on the same values (the evaluator's time includes reading the list's text; a
scan of the list per row would take seconds at 20,000 items), then the time and the growth of
the process's peak memory of or-chains of 4,000 equality tests on one text column
of about 630,000 distinct texts (alone, and each joined to a number test).

Run: ``python benchmarks/bench_conditions.py [--rows N] [--texts N] [--sample N]``.
"""
import argparse
import resource
import time

import numpy as np
import pandas as pd

from vaxo.conditions import PreparedFrame, quote_name, quote_value

WORKCLASS = ["Private", "Self-emp-not-inc", "Local-gov", "State-gov", "Federal-gov", "Without-pay"]
EDUCATION = ["Bachelors", "HS-grad", "11th", "Masters", "Some-college", "Assoc-acdm", "Doctorate"]
MARITAL = ["Married-civ-spouse", "Divorced", "Never-married", "Separated", "Widowed"]
RACE = ["White", "Black", "Asian-Pac-Islander", "Amer-Indian-Eskimo", "Other"]


def make_frame(rows, rng):
    def texts(levels, missing):
        values = rng.choice(np.array(levels, dtype=object), rows)
        values[rng.random(rows) < missing] = None
        return values

    hours = rng.normal(40, 12, rows).round()
    hours[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame({
        "age": rng.integers(17, 91, rows),
        "fnlwgt": rng.lognormal(12, 0.5, rows),
        "hours-per-week": hours,
        "capital-gain": rng.exponential(1000, rows).round(),
        "workclass": pd.Series(texts(WORKCLASS, 0.05), dtype="str"),
        "education": pd.Series(texts(EDUCATION, 0.0), dtype=object),
        "marital-status": pd.Categorical(texts(MARITAL, 0.02)),
        "race": pd.Series(texts(RACE, 0.0), dtype="str"),
        "gender": rng.integers(0, 2, rows),
    })


def make_texts(count, rng):
    """Condition texts as the segment trees write them."""
    numeric = {"age": (17, 90), "fnlwgt": (1e5, 5e5), "hours-per-week": (10, 80), "capital-gain": (0, 5000)}
    categorical = {"workclass": WORKCLASS, "education": EDUCATION, "marital-status": MARITAL, "race": RACE}

    def clause():
        kind = rng.integers(0, 5)
        if kind <= 1:
            name = rng.choice(list(numeric))
            low, high = numeric[name]
            value = float(np.round(rng.uniform(low, high), 1))
            op = "<=" if kind == 0 else ">"
            return f"{quote_name(name)} {op} {quote_value(value)}"
        if kind == 2:
            name = rng.choice(list(numeric))
            low, high = sorted(np.round(rng.uniform(*numeric[name], 2), 1))
            return f"{quote_value(float(low))} < {quote_name(name)} <= {quote_value(float(high))}"
        name = rng.choice(list(categorical))
        levels = categorical[name]
        if kind == 3:
            value = quote_value(str(rng.choice(levels)), quote='"')
            prefix = "not " if rng.random() < 0.5 else ""
            return f"{prefix}{quote_name(name)} == {value}"
        chosen = rng.choice(levels, size=int(rng.integers(2, 4)), replace=False)
        listed = ", ".join(quote_value(str(v), quote='"') for v in chosen)
        return f"{quote_name(name)} in [{listed}]"

    return [" and ".join(clause() for _ in range(int(rng.integers(1, 6)))) for _ in range(count)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--texts", type=int, default=1000)
    parser.add_argument("--sample", type=int, default=100, help="texts timed with pandas")
    args = parser.parse_args()
    rng = np.random.default_rng(20240601)
    frame = make_frame(args.rows, rng)
    texts = make_texts(args.texts, rng)
    sample = texts[: min(args.sample, len(texts))]

    start = time.perf_counter()
    reference = [frame.eval(text).to_numpy(dtype=bool) for text in sample]
    pandas_sample = time.perf_counter() - start
    pandas_time = pandas_sample * len(texts) / len(sample)

    start = time.perf_counter()
    prepared = PreparedFrame(frame)
    masks = [prepared.evaluate(text) for text in texts]
    kernel_time = time.perf_counter() - start

    mismatches = sum(not np.array_equal(m, r) for m, r in zip(masks, reference))
    print(f"condition texts: {len(texts)} over {args.rows:,} rows (1 to 5 clauses each)")
    print(f"pandas eval timed on {len(sample)} texts ({pandas_sample:.2f} s), scaled to {len(texts)}")
    print(f"{'implementation':<28}{'seconds':>12}")
    print(f"{'pandas DataFrame.eval':<28}{pandas_time:>12.2f}")
    print(f"{'vaxo evaluator':<28}{kernel_time:>12.2f}")
    print(f"speed-up: {pandas_time / kernel_time:.1f}x   (target 5x)")
    print(f"masks differing from pandas on the sampled texts: {mismatches}")
    long_list(args.rows, rng)
    list_growth()
    or_chains(args.rows, rng)


def or_chains(rows, rng, clauses=4_000):
    """Or-chains of equality tests on a text column of many distinct texts: time and peak memory growth.

    pandas evaluates the first 100 clauses of the plain chain (its parser recurses on longer chains),
    its time scaled to all of them; the masks are checked against ``Series.isin``. The peak memory
    (ru_maxrss) is read before and after each chain, the column's preparation included.
    """
    ids = rng.integers(0, rows, rows)
    frame = pd.DataFrame({"t": pd.Series([f"id{v}" for v in ids], dtype="str"), "x": rng.random(rows)})
    literals = [quote_value(f"id{v}") for v in range(clauses)]
    chains = {
        "t == a or t == b ...": " or ".join(f"t == {literal}" for literal in literals),
        "(t == a and x > 0.5) or ...": " or ".join(f"(t == {literal} and x > 0.5)" for literal in literals),
    }
    start = time.perf_counter()
    frame.eval(" or ".join(f"t == {literal}" for literal in literals[:100]))
    pandas_time = (time.perf_counter() - start) * clauses / 100
    reference = frame["t"].isin([f"id{v}" for v in range(clauses)]).to_numpy()
    references = {"t == a or t == b ...": reference, "(t == a and x > 0.5) or ...": reference & (frame["x"] > 0.5)}
    print(f"or-chains of {clauses:,} equality tests over {rows:,} rows of {frame['t'].nunique():,} distinct texts:")
    print(f"{'chain':<32}{'pandas s':>10}{'vaxo s':>10}{'peak memory growth':>22}   (pandas: 100 clauses, scaled)")
    for label, text in chains.items():
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        mask = PreparedFrame(frame).evaluate(text)
        kernel_time = time.perf_counter() - start
        growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
        shown_pandas = f"{pandas_time:>10.2f}" if label.startswith("t ==") else f"{'':>10}"
        same = "same mask" if np.array_equal(mask, references[label]) else "MASKS DIFFER"
        print(f"{label:<32}{shown_pandas}{kernel_time:>10.2f}{growth:>19.0f} MB   {same}")


def long_list(rows, rng):
    """One `in` test of 200,000 distinct texts against a list of 10,000 of them, column preparation included."""
    names = np.array([f"name-{k}" for k in range(200_000)], dtype=object)
    frame = pd.DataFrame({"name": names[rng.integers(0, len(names), rows)]})
    listed = ", ".join(quote_value(str(name)) for name in rng.choice(names, 10_000, replace=False))
    text = f"name in [{listed}]"
    start = time.perf_counter()
    reference = frame.eval(text).to_numpy(dtype=bool)
    pandas_time = time.perf_counter() - start
    start = time.perf_counter()
    mask = PreparedFrame(frame).evaluate(text)
    kernel_time = time.perf_counter() - start
    print(f"'in' with a 10,000-item list over {rows:,} text rows: pandas {pandas_time:.2f} s, "
          f"vaxo {kernel_time:.2f} s, speed-up {pandas_time / kernel_time:.1f}x, same mask: {np.array_equal(mask, reference)}")


def list_growth(rows=200_000, lengths=(2_000, 20_000)):
    """`in` tests of ``rows`` distinct texts and numbers against lists of each length in ``lengths``:
    the evaluator's time (the text's reading included) against ``Series.isin`` on the same values,
    in one run, and whether the masks are the same. Values looked up keep the ratio within a few
    times; a scan of the list per row would multiply it by the list's growth."""
    frame = pd.DataFrame({"t": np.array([f"value-{i}" for i in range(rows)], dtype=object), "n": np.arange(rows)})
    print(f"'in' over {rows:,} distinct values against lists of growing length:")
    print(f"{'column':<8}{'items':>8}{'isin s':>10}{'vaxo s':>10}{'vaxo / isin':>13}")
    for column, literal in (("t", lambda i: quote_value(f"value-{i}")), ("n", str)):
        for items in lengths:
            chosen = range(0, 2 * items, 2)
            values = [f"value-{i}" for i in chosen] if column == "t" else list(chosen)
            text = f"{column} in [{', '.join(literal(i) for i in chosen)}]"
            start = time.perf_counter()
            reference = frame[column].isin(values).to_numpy()
            isin_time = time.perf_counter() - start
            prepared = PreparedFrame(frame)
            start = time.perf_counter()
            mask = prepared.evaluate(text)
            kernel_time = time.perf_counter() - start
            same = "same mask" if np.array_equal(mask, reference) else "MASKS DIFFER"
            print(f"{column:<8}{items:>8,}{isin_time:>10.3f}{kernel_time:>10.3f}{kernel_time / isin_time:>12.1f}x   {same}")


if __name__ == "__main__":
    main()

"""Time the measures and metrics against straightforward NumPy, SciPy and pandas code.

For 1,000,000 rows, each case runs a plain implementation of the same
computation (the reference) and the library's own function on the same data,
checks that both give the same result, and prints the best of several runs
of each and the speed-up (reference time / library time).

    python benchmarks/bench_measures.py [--rows N] [--repeat R]
"""
import argparse
import math
import time

import numpy as np
import pandas as pd
from scipy import stats

from vaxo.drift_measures import psi
from vaxo.measures import cramersv, epsilonSquare, pearsons, rankbiserial, spearmans
from vaxo.metrics import (
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    metric_diff,
    true_neg_rate,
    true_pos_rate,
)


# --- references ----------------------------------------------------------------


def reference_sub_psi(e_perc, a_perc):
    a_perc = 0.0001 if a_perc == 0 else a_perc
    e_perc = 0.0001 if e_perc == 0 else e_perc
    return (e_perc - a_perc) * np.log(e_perc / a_perc)


def reference_psi(expected, new):
    return np.sum([reference_sub_psi(e, a) for e, a in zip(expected, new)])


def reference_continuous_psi(expected, new, bucket_type):
    combined = np.concatenate([expected, new])
    bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    grid = np.arange(bins + 1) / bins * 100
    if bucket_type == "bins":
        low, high = np.min(combined), np.max(combined)
        edges = grid * ((high - low) / 100) + low
        edges[0], edges[-1] = low, high  # the extremes themselves, so no value falls outside
    else:
        edges = np.percentile(combined, grid)
    expected_fractions = np.histogram(expected, edges)[0] / len(expected)
    new_fractions = np.histogram(new, edges)[0] / len(new)
    return reference_psi(expected_fractions, new_fractions)


def reference_categorical_psi(expected, new):
    expected_counts = pd.Series(expected).value_counts(sort=False)
    new_counts = pd.Series(new).value_counts(sort=False)
    categories = pd.unique(np.concatenate([expected_counts.index, new_counts.index]))
    expected_fractions = expected_counts.reindex(categories, fill_value=0) / len(expected)
    new_fractions = new_counts.reindex(categories, fill_value=0) / len(new)
    return reference_psi(expected_fractions.to_numpy(), new_fractions.to_numpy())


def reference_cramers_v(x, y):
    table = pd.crosstab(x, y).to_numpy()
    row_sum, col_sum = table.sum(axis=1), table.sum(axis=0)
    n = col_sum.sum()
    chi2 = 0.0
    for i in range(table.shape[0]):
        for j in range(table.shape[1]):
            expected = row_sum[i] * col_sum[j] / n
            chi2 += (table[i, j] - expected) ** 2 / expected
    return math.sqrt(chi2 / n / (min(table.shape) - 1))


def reference_rank_biserial(x, y):
    categories = pd.unique(x)
    groups = {c: y[x == c] for c in categories}
    coefficients = []
    for i, a in enumerate(categories):
        for b in categories[i + 1:]:
            u = stats.mannwhitneyu(groups[a], groups[b]).statistic
            coefficients.append((2 * u) / (len(groups[a]) * len(groups[b])) - 1)
    return coefficients[int(np.argmax(np.abs(coefficients)))]


def reference_epsilon_square(x, y):
    h = stats.kruskal(*[y[x == c] for c in pd.unique(x)]).statistic
    return (h * (len(y) + 1)) / (len(y) ** 2 - 1)


METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr,
           equal_odds_tnr, equal_opportunity]


def reference_rate(pred, label, outcome):
    relevant = label == outcome
    return np.sum((pred == label) & relevant) / np.sum(relevant)


def reference_metric_values(pred, label, protected):
    values = {}
    for name in [m.__name__ for m in METRICS]:
        sides = []
        for group in (1, 0):
            mask = np.isin(protected, group)
            p, lab = pred[mask], label[mask]
            if name == "accuracy":
                sides.append(round(np.mean(p == lab), 2))
            elif name == "demographic_parity":
                sides.append(np.mean(p == 1))
            elif name in ("true_neg_rate", "equal_odds_tnr"):
                sides.append(reference_rate(p, lab, 0))
            else:
                sides.append(reference_rate(p, lab, 1))
        values[name] = sides[0] - sides[1]
    return values


def library_metric_values(pred, label, protected):
    values = {}
    for metric in METRICS:
        values.update(metric_diff(metric=metric, pred=pred, label=label, protected=protected,
                                  privileged=1, unprivileged=0, positive_outcome_label=1,
                                  negative_outcome_label=0))
    return values


# --- timing ----------------------------------------------------------------------


def best_time(function, repeat):
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return math.isclose(float(a), float(b), rel_tol=1e-12, abs_tol=1e-14)


def cases(rows, rng):
    expected = rng.normal(size=rows)
    new = rng.normal(0.1, 1.2, size=rows)
    labels = np.array([f"level-{i:02d}" for i in range(30)], dtype=object)
    cat_expected = labels[rng.integers(0, 30, rows)]
    cat_new = labels[np.minimum(rng.geometric(0.1, rows), 29)]
    x50 = np.array([f"x{i}" for i in range(50)], dtype=object)[rng.integers(0, 50, rows)]
    y20 = np.array([f"y{i}" for i in range(20)], dtype=object)[rng.integers(0, 20, rows)]
    group30 = rng.integers(0, 30, rows)
    values30 = np.round(rng.normal(size=rows) + group30 / 30, 2)
    pred = rng.integers(0, 2, rows)
    label = np.where(rng.random(rows) < 0.8, pred, 1 - pred)
    protected = rng.integers(0, 3, rows)
    return [
        ("binning + psi, continuous (bins)",
         lambda: reference_continuous_psi(expected, new, "bins"),
         lambda: psi(expected, new).value),
        ("binning + psi, continuous (quantiles)",
         lambda: reference_continuous_psi(expected, new, "quantiles"),
         lambda: psi(expected, new, bucket_type="quantiles").value),
        ("binning + psi, categorical (30 texts)",
         lambda: reference_categorical_psi(cat_expected, cat_new),
         lambda: psi(cat_expected, cat_new, is_categorical=True).value),
        ("Cramer's V (50 x 20 texts)",
         lambda: reference_cramers_v(x50, y20),
         lambda: cramersv(x50, y20).value),
        ("rank-biserial (30 categories)",
         lambda: reference_rank_biserial(group30, values30),
         lambda: rankbiserial(group30, values30).value),
        ("7 metrics, privileged - unprivileged",
         lambda: reference_metric_values(pred, label, protected),
         lambda: library_metric_values(pred, label, protected)),
        ("epsilon-squared (30 categories)",
         lambda: reference_epsilon_square(group30, values30),
         lambda: epsilonSquare(group30, values30).value),
        ("Spearman",
         lambda: stats.spearmanr(expected, values30).statistic,
         lambda: spearmans(expected, values30).value),
        ("Pearson",
         lambda: np.corrcoef(expected, values30)[0, 1],
         lambda: pearsons(expected, values30).value),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{options.rows:,} rows, best of {options.repeat} runs")
    print(f"{'case':40} {'reference':>12} {'vaxo':>12} {'speed-up':>9}")
    for name, reference, library in cases(options.rows, rng):
        reference_time, expected = best_time(reference, max(1, options.repeat // 2))
        library_time, result = best_time(library, options.repeat)
        if not same(expected, result):
            raise SystemExit(f"{name}: the results differ ({expected!r} != {result!r})")
        print(f"{name:40} {reference_time * 1e3:10.1f}ms {library_time * 1e3:10.1f}ms "
              f"{reference_time / library_time:8.1f}x")


if __name__ == "__main__":
    main()

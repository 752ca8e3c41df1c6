"""Every column reaches the compiled tree search in its own type, whatever its neighbours: a column of
periods, date-times, durations, categories, decimals or arrow values beside float features leaves the
float columns float64 (not the Python floats of the frame's array of objects), and the drift trees of
the float features are searched and scored in the compiled core. The findings are those of the same
frame with the column's values as plain float64 numbers (its ordinals, where it holds times).
"""
import datetime
import re
import uuid
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import vaxo
from vaxo import SimpleDatasetBuilder, _validation
from vaxo.algorithms.abstract_decision_tree import FrameArrays
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree
from vaxo.conditions import value_literal

from .test_frame_tree_kinds import _same_objects

pa = pytest.importorskip("pyarrow")

ROWS = 600
LEVELS = 12
START = pd.Timestamp("2020-03-01")


def _periods(levels):
    return pd.period_range("2000-01-01", periods=LEVELS, freq="D")[levels]


def _times(levels, tz=None):
    return (START + pd.to_timedelta(levels * 5, unit="h")).tz_localize(tz)


def _ticks(times):
    return times.as_unit("ns").asi8.astype(np.float64)


def _days(levels):
    return [(START + pd.Timedelta(days=int(k))).date() for k in levels]


# dtype -> (how the column is taken, the column made of levels 0 .. 11, its float64 counterpart)
DTYPES = {
    "period": ("categorical", _periods, lambda k: _periods(k).asi8.astype(np.float64)),
    "date-time": ("categorical", _times, lambda k: _ticks(_times(k))),
    "date-time with a time zone": ("categorical", lambda k: _times(k, "Europe/Paris"),
                                   lambda k: _ticks(_times(k, "Europe/Paris"))),
    "categories of periods": ("categorical", lambda k: pd.Categorical(_periods(k)),
                              lambda k: _periods(k).asi8.astype(np.float64)),
    "categories of texts": ("categorical", lambda k: pd.Categorical(np.array([f"v{j:02d}" for j in range(LEVELS)])[k]),
                            lambda k: k.astype(np.float64)),
    "arrow date-time": ("categorical", lambda k: pd.array(_times(k), dtype=pd.ArrowDtype(pa.timestamp("ns"))),
                        lambda k: _ticks(_times(k))),
    "arrow date": ("categorical", lambda k: pd.array(_days(k), dtype=pd.ArrowDtype(pa.date32())),
                   lambda k: k.astype(np.float64)),
    "duration": ("continuous", lambda k: pd.to_timedelta(k * 90, unit="s"), lambda k: (k * 90).astype(np.float64)),
    "nullable integers": ("continuous", lambda k: pd.array(np.where(k == 3, None, k * 7), dtype="Int64"),
                          lambda k: np.where(k == 3, np.nan, k * 7.0)),
    "arrow floats": ("continuous", lambda k: pd.array(k / 4, dtype=pd.ArrowDtype(pa.float64())), lambda k: k / 4),
    "decimals as objects": ("continuous", lambda k: np.array([Decimal(int(j)) / 4 for j in k], dtype=object),
                            lambda k: k / 4),
    "arrow decimals": ("continuous", lambda k: pd.array([Decimal(int(j)) / 4 for j in k],
                                                        dtype=pd.ArrowDtype(pa.decimal128(8, 2))), lambda k: k / 4),
}


def _frame(seed, column, drift):
    """Floats f1 and f2 beside the column "t" of levels; with ``drift`` f1 shifts where the level is 8 or more."""
    rng = np.random.default_rng(seed)
    levels = rng.integers(0, LEVELS, ROWS)
    return pd.DataFrame({"f1": rng.normal(size=ROWS) + drift * 1.5 * (levels >= 8), "t": column(levels),
                         "f2": rng.normal(size=ROWS), "y": rng.integers(0, 2, ROWS)})


def _drift_rca(kind, column, monkeypatch):
    """The drift root-cause scan of two frames of the column beside floats, and the calls of the
    drift trees' own scoring (the search of values that the compiled core does not read)."""
    datasets = [SimpleDatasetBuilder.dataset(_frame(seed, column, drift), label="y",
                                             cat_col=["t"] if kind == "categorical" else [],
                                             cont_col=["f1", "f2"] + (["t"] if kind == "continuous" else []),
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)
                for seed, drift in ((1, 0), (2, 1))]
    snapshot = vaxo.projects.open(f"dtypes beside floats {uuid.uuid4()}").snapshots.create(
        name="beside floats", dataset=datasets[0], comparison_dataset=datasets[1], model=None)
    own_scores = []
    scored = VaxoDriftDecisionTree.score_split

    def counted(tree, *args, **kwargs):
        own_scores.append(tree.score_feature)
        return scored(tree, *args, **kwargs)

    with monkeypatch.context() as patched:
        patched.setattr(VaxoDriftDecisionTree, "score_split", counted)
        segments, issues, _ = snapshot.scan_drift_metrics_rca()
    return segments, issues, own_scores


def _rules(segments, literals):
    """The segments' rules with the column's literals written as its counterpart's, each list of
    values in order."""
    def written(rule):
        for literal, counterpart in literals.items():
            rule = rule.replace(literal, counterpart)
        return re.sub(r"\[([^]]*)\]", lambda m: "[" + ", ".join(sorted(m.group(1).split(", "))) + "]", rule)
    return [written(rule) for rule in segments["business_rule"]]


@pytest.mark.parametrize("dtype", DTYPES)
def test_a_column_beside_floats_leaves_them_float64_and_reads_as_the_frames_array(dtype):
    _, column, _ = DTYPES[dtype]
    frame = _frame(1, column, 0).drop(columns="y")
    arrays = FrameArrays(frame)
    expected = _validation.frame_array(frame)
    for position, name in enumerate(frame.columns):
        if name != "t":
            assert arrays.typed(position).dtype == np.float64, name
        read = arrays.column(position)
        assert read.dtype == expected.dtype
        assert _same_objects(read, expected[:, position]) if read.dtype == object else \
            np.array_equal(read, expected[:, position], equal_nan=True)


@pytest.mark.parametrize("dtype", DTYPES)
def test_the_drift_trees_beside_a_column_of_any_dtype_are_compiled_and_find_what_float64_finds(dtype, monkeypatch):
    kind, column, counterpart = DTYPES[dtype]
    segments, issues, own_scores = _drift_rca(kind, column, monkeypatch)
    plain_segments, plain_issues, _ = _drift_rca(kind, counterpart, monkeypatch)
    assert own_scores == []
    levels = np.arange(LEVELS)
    literals = {}
    if kind == "categorical":
        values = pd.Series(column(levels)).astype(object)
        literals = {value_literal(v): value_literal(c) for v, c in zip(values, counterpart(levels))}
    assert _rules(segments, literals) == _rules(plain_segments, {})
    assert segments["number_of_samples"].tolist() == plain_segments["number_of_samples"].tolist()
    assert len(segments) > 20 and any("`t`" in rule for rule in segments["business_rule"])
    compared = ["name", "feature", "segment", "measure_value", "threshold"]
    assert issues[compared].equals(plain_issues[compared])
    assert [m.__name__ for m in issues["measure"]] == [m.__name__ for m in plain_issues["measure"]]


def test_dates_are_tested_by_their_day_numbers():
    # Arrow's dates reach the test as datetime.date objects: SciPy orders them as their days do.
    from scipy.stats import ks_2samp

    from vaxo.drift_measures import kolmogorov_smirnov

    rng = np.random.default_rng(4)
    base = np.array(_days(rng.integers(0, 40, 300)) + [None], dtype=object)
    comparison = np.array(_days(rng.integers(5, 45, 200)), dtype=object)
    assert isinstance(base[0], datetime.date)
    expected = ks_2samp(base[:-1], comparison).pvalue
    assert kolmogorov_smirnov(base, comparison).value == expected

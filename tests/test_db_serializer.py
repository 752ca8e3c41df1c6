"""The JSON column writer: plain JSON text, named texts for non-finite floats."""
import json
import math
from collections import namedtuple
from dataclasses import dataclass, field
from datetime import datetime

import numpy as np
import pytest

from vaxo.db.models import Config, Scan, ScanConfig
from vaxo.db.serializer import json_serializer, substitute_named_floats

NAN, INF = float("nan"), float("inf")
Pair = namedtuple("Pair", "a b")


@dataclass
class Threshold:
    low: float
    label: str


@dataclass
class Finding:
    name: str
    threshold: Threshold
    values: list = field(default_factory=list)


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, "12"),
        (NAN, '"nan"'),
        (None, "null"),
        ([1, 2, 3, NAN, -INF, INF], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ([1, 2, 3, [NAN, NAN, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: NAN, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, NAN, NAN, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ((1, 2, 3, NAN), '[1, 2, 3, "nan"]'),
        (Pair(1, INF), '[1, "inf"]'),
        (np.int64(3), "3"),
        (np.float32(0.5), "0.5"),
        (np.float64(-INF), '"-inf"'),
        (np.float32(NAN), '"nan"'),
        (np.bool_(True), "true"),
        (np.array([[1.0, NAN], [INF, 2.5]]), '[[1.0, "nan"], ["inf", 2.5]]'),
        (np.array([1, 2], dtype=np.int32), "[1, 2]"),
        ({np.int64(4): np.float16(1.5)}, '{"4": 1.5}'),
        (Threshold(low=0.1, label="x"), '{"low": 0.1, "label": "x"}'),
        (Threshold(low=NAN, label="x"), '{"low": "nan", "label": "x"}'),
        (
            Finding("gap", Threshold(np.float32(NAN), "t"), [np.int8(1), -INF]),
            '{"name": "gap", "threshold": {"low": "nan", "label": "t"}, "values": [1, "-inf"]}',
        ),
        ({"name": "café"}, '{"name": "caf\\u00e9"}'),
    ],
)
def test_written_text(value, expected):
    assert json_serializer(value) == expected


@pytest.mark.parametrize("value", [{1, 2}, datetime(2024, 1, 1), [object()], Threshold])
def test_values_json_cannot_hold_are_refused(value):
    with pytest.raises(TypeError):
        json_serializer(value)


def test_callers_value_is_left_unchanged():
    finding = Finding("gap", Threshold(NAN, "t"), [NAN])
    values = [1.0, NAN, {"inner": [INF]}]
    substitute_named_floats(values)
    json_serializer(finding)
    assert math.isnan(values[1]) and values[2]["inner"] == [INF]
    assert math.isnan(finding.threshold.low) and math.isnan(finding.values[0])


def test_json_columns_store_named_texts(session):
    Config.set(session, "serializer-floats", {"psi": NAN, "bounds": (-INF, np.float64(0.25))})
    session.expire_all()
    assert Config.get(session, "serializer-floats") == {"psi": "nan", "bounds": ["-inf", 0.25]}


def test_scan_configuration_with_numpy_values_commits(session):
    config = {
        "scan_bias_metrics": {
            "thresholds": np.array([0.8, np.nan]),
            "use_rca": np.bool_(False),
            "params": Threshold(np.float32(np.inf), "bias"),
        }
    }
    scan = Scan(name="serializer scan", config=ScanConfig(config=config))
    session.add(scan)
    session.commit()
    session.expire_all()
    stored = session.get(Scan, scan.id).config.config
    assert stored == {
        "scan_bias_metrics": {
            "thresholds": [0.8, "nan"],
            "use_rca": False,
            "params": {"low": "inf", "label": "bias"},
        }
    }
    assert json.loads(json_serializer(config)) == stored

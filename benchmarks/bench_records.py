"""Time storing one finished scan: S segments and I issues, then ten times both, on a file database.

Run from the source tree after building the core:
    python benchmarks/bench_records.py [--segments 1000] [--issues 10000]
The scan's one pipeline holds S segments, a third of them children of an earlier segment, and I
issues spread over the segments by name; the time is that of the scan-finished handler (building
every record and the one commit). Storing grows linearly when the ratio of the two times stays
near 10 (at most 12).
"""
import argparse
import os
import sys
import tempfile
import time

# The database must be chosen before vaxo loads.
_folder = tempfile.TemporaryDirectory()
os.environ["VAXO_DSN"] = "sqlite:///" + os.path.join(_folder.name, "records.db")

from vaxo.db.events import Events, handle_event  # noqa: E402
from vaxo.db.models import Scan, Snapshot, get_session  # noqa: E402
from vaxo.db.models.scan import ScanType_  # noqa: E402
from vaxo.pipeline import Issue, Pipeline, PipelineState  # noqa: E402
from vaxo.pipeline_output import Segment  # noqa: E402
from vaxo.snapshots import Snapshot as UserSnapshot  # noqa: E402

MAX_RATIO = 12.0


def finished_pipeline(n_segments: int, n_issues: int) -> Pipeline:
    pipeline = Pipeline(name=f"bench-{n_segments}", steps=[])
    segments = []
    for index in range(n_segments):
        rule = f"feature_{index % 50} > {index}"
        parent = segments[index // 3].raw_business_rule if index and index % 3 == 0 else None
        segments.append(Segment(name=f"segment {index}", business_rule=rule, mask=None, tags={"drift", "bench"},
                                number_of_samples=index + 1, total_number_of_samples=10 * n_segments,
                                raw_business_rule=rule, parent_segment_business_rule=parent))
    pipeline.segments = segments
    pipeline.issues = [
        Issue(name="drift_above_threshold", feature=f"feature_{index % 50}", segment=f"segment {index % n_segments}",
              measure_value=0.5 + index / n_issues, threshold=(0.0, 0.5), value=index)
        for index in range(n_issues)
    ]
    pipeline.state = PipelineState.COMPLETE
    return pipeline


def store_scan(n_segments: int, n_issues: int) -> float:
    """Seconds the scan-finished handler takes for one scan of that size."""
    session = get_session()
    record = Snapshot(name=f"bench {n_segments}")
    session.add(record)
    session.commit()
    snapshot = UserSnapshot.from_record(record, None)
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, ScanType_.DRIFT_METRICS_RCA)
    pipeline = finished_pipeline(n_segments, n_issues)
    start = time.perf_counter()
    handle_event(Events.SCAN_FINISHED, snapshot, scan_ref["scan"], [pipeline], "bench")
    elapsed = time.perf_counter() - start
    stored = session.get(Scan, scan_ref["scan"].id)
    assert len(stored.segments) == n_segments and len(stored.issues) == n_issues
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--segments", type=int, default=1_000)
    parser.add_argument("--issues", type=int, default=10_000)
    args = parser.parse_args()

    store_scan(10, 100)  # warm-up: tables, first queries
    small = store_scan(args.segments, args.issues)
    large = store_scan(10 * args.segments, 10 * args.issues)
    ratio = large / small
    print(f"{'segments':>10} {'issues':>10} {'seconds':>10}")
    print(f"{args.segments:>10} {args.issues:>10} {small:>10.3f}")
    print(f"{10 * args.segments:>10} {10 * args.issues:>10} {large:>10.3f}")
    print(f"ratio (ten times the records): {ratio:.2f} (at most {MAX_RATIO:g} for linear growth)")
    return 0 if ratio <= MAX_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())

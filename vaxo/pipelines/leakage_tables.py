"""The leakage tests of the leakage steps: every feature of every segment against a comparison column.

The comparison column is the target (target leakage) or the protected attribute (demographic
leakage). The tested rows are the dataset's training rows, or its validation rows when it has none;
`segment_masks` holds one boolean mask over them per segment. A pair leaks when the absolute measure
value is strictly greater than the issue threshold (a NaN never is); its segment's volume is
"no_issue" strictly above the group threshold and "low_volume_group" otherwise; a leak becomes an
`Issue` from the group threshold upward. Every test counts once on its aggregate; leaks past the
pipeline's issue cap are counted there without being built. A run none of whose segments reaches the
group threshold can report nothing, and says so with an ``InputWarning`` (once per run).

A leakage row holds, in this order: segment label, feature name, measure value (signed, possibly NaN),
issue name (the leak's name or "no_issue"), group volume and group volume issue. The store keeps a
kind's rows under "<kind>_data" and its leaking rows under "<kind>_issues".

Each feature is measured on the rows of its segment where neither it nor the comparison column is
missing, of the sides its measure reads as numbers (as pandas' ``corr`` leaves such pairs out): a
missing number would make the measure NaN and hide the correlation; a category side leaves its missing
values to the measure (Cramer's V and rank-biserial leave them out). The rows a feature leaves out are counted, and said in one ``InputWarning`` per run;
the group volume stays the segment's row count.

Correlations by `np.corrcoef` read every feature as float: the built-in Pearson coefficient of the
compiled core computes them (equal to ``np.corrcoef(x, y)[0, 1]`` to 1e-12 relative, NaN for a
constant column, without warnings); a feature that is not numbers is not measured.
"""
import numpy as np
import pandas as pd

from vaxo._column_reading import distinct_count as column_distinct_count
from vaxo._validation import float_values, held_values, shown, warn_input
from vaxo.measures import MeasureBatch, pearsons
from vaxo.pipeline_output import IssueAggregate, IssueBuilder, count_unbuilt_issues
from vaxo.pipelines.segment_tables import record_thresholds, segment_positions, segmented_rows

NO_ISSUE = "no_issue"
LOW_VOLUME_GROUP = "low_volume_group"


def comparison_part(dataset, comparison: str):
    """The feature frame and the comparison column ("target" or "protected") of the tested rows."""
    part = segmented_rows(dataset)
    return getattr(dataset, f"features_{part}"), getattr(dataset, f"{comparison}_{part}")


def distinct_count(values) -> int:
    """The number of distinct values, a missing value counting as one of them."""
    return column_distinct_count(values, count_missing=True)


def segments_of(masks: dict, n_rows: int) -> list:
    """(label, row positions) of every segment of ``masks``, in the masks' order."""
    return [(label, segment_positions(mask, n_rows, label)) for label, mask in masks.items()]


# A measure that pairs the categories of its first variable (rank-biserial) leaves out the categories of
# fewer rows than this: a pair with a category of one row reaches -1 or 1 whatever the values.
MIN_CATEGORY_ROWS = 10


def _missing(values):
    """A boolean mask of the missing values, None when none is missing."""
    mask = np.asarray(pd.isna(values), dtype=bool)
    return mask if mask.any() else None


def _listed(parts: list, most: int = 5) -> str:
    """Up to ``most`` parts of a message joined by commas, and how many more there are."""
    shown_parts = ", ".join(parts[:most])
    return shown_parts if len(parts) <= most else f"{shown_parts} and {len(parts) - most} more"


class MeasuredRows:
    """The rows each feature of each segment is measured on: the segment's rows where neither the feature
    (``columns[i]``, None for a feature that is not measured) nor the ``compared`` column is missing, of the
    sides that the feature's measure reads as numbers (``numbers[i]``, a pair of truth values for the
    feature and the compared column; both by default). A category side leaves its missing values to the
    measure, which counts them as it documents.

    ``row_set(batch, s, i)`` registers those rows with a `MeasureBatch` once per distinct set; features
    without a missing value share their segment's set, so complete data is measured as before.
    """

    def __init__(self, segments: list, columns: list, compared, numbers=None):
        self.segments = segments
        compared_missing = _missing(compared)
        self._kept = []
        self.left_out = {}
        for i, column in enumerate(columns):
            feature_number, compared_number = (True, True) if numbers is None else numbers[i]
            sides = [] if column is None else [
                mask for mask, number in ((_missing(column) if feature_number else None, True),
                                          (compared_missing, compared_number)) if number and mask is not None]
            missing = np.logical_or.reduce(sides) if sides else None
            self._kept.append(None if missing is None else ~missing)
            if missing is not None:
                self.left_out[i] = int(np.count_nonzero(missing))
        self._ids = {}
        self._rows = {}

    def rows(self, s: int, i: int):
        """The row positions of segment ``s`` that feature ``i`` is measured on."""
        kept = self._kept[i]
        if kept is None:
            return self.segments[s][1]
        if (s, i) not in self._rows:
            rows = self.segments[s][1]
            self._rows[s, i] = rows[kept[rows]]
        return self._rows[s, i]

    def row_set(self, batch, s: int, i: int, rows=None) -> int:
        """The batch's number of the row set of segment ``s`` and feature ``i`` (or of ``rows`` cut from it)."""
        key = (s, None if self._kept[i] is None and rows is None else i)
        if key not in self._ids:
            self._ids[key] = batch.add_rows(self.rows(s, i) if rows is None else rows)
        return self._ids[key]

    def warn_left_out(self, names: list, what: str, name, n_rows: int) -> None:
        """Warn, once per run, of the rows that each feature leaves out, with their count and share."""
        if not self.left_out or not n_rows or not self.segments:
            return
        parts = [f"{count:,} ({count / n_rows:.1%}) for {shown(names[i])}" for i, count in self.left_out.items()]
        warn_input(
            f"The leakage tests measure each feature on the rows where it and the {what} {shown(name)} are both "
            f"present: of the {n_rows:,} tested rows they leave out {_listed(parts)}. Fill or drop the missing "
            "values to measure every row.",
            in_scans=True,
            once_per_run=True,
        )


def without_small_categories(rows, codes, column, label, left_out: dict):
    """``rows`` without those whose category (``codes``, -1 for missing) holds fewer than
    `MIN_CATEGORY_ROWS` of them; each category left out is noted in ``left_out`` under (column, category
    code) with its row count and the segment ``label``, the first time."""
    counts = np.bincount(codes[rows] + 1)
    small = (counts > 0) & (counts < MIN_CATEGORY_ROWS)
    small[0] = False  # missing values are not a category
    if not small.any():
        return rows
    for code in np.flatnonzero(small):
        left_out.setdefault((column, int(code) - 1), (int(counts[code]), label))
    return rows[~small[codes[rows] + 1]]


def warn_small_categories(left_out: dict, categories: dict, measure) -> None:
    """Warn, once per run, of the categories left out of ``measure`` (see `without_small_categories`);
    ``categories`` maps a column name to its categories by code."""
    if not left_out:
        return
    parts = [f"{shown(categories[column][code])} of {shown(column)} ({count:,} row{'s' if count > 1 else ''} in "
             f"segment {shown(label)})" for (column, code), (count, label) in left_out.items()]
    warn_input(
        f"The leakage tests leave out of {measure.__name__} the categories of fewer than {MIN_CATEGORY_ROWS} rows, "
        f"since a correlation over so few rows is no evidence: {_listed(parts)}. Merge rare categories (or leave "
        "out their rows) to measure them.",
        in_scans=True,
        once_per_run=True,
    )


class LeakageTests:
    """The tests of one step run: verdicts, volume labels, issues, counts and rows.

    ``make_row`` builds a row from its six values (a plain tuple by default).
    """

    def __init__(self, pipeline, issue_name: str, issue_threshold, group_threshold, make_row=None):
        self.pipeline = pipeline
        self.issue_name = issue_name
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        self.make_row = make_row if make_row is not None else (lambda *values: values)
        self.rows = []
        self._builder = IssueBuilder()
        self._threshold_checked = False
        self._volumes = {}

    def test(self, label, feature, volume: int, measure, value, aggregate: IssueAggregate) -> None:
        """Test one pair, report or count it on ``aggregate`` and keep its row."""
        self._volumes[label] = volume
        leaks = np.absolute(value) > self.issue_threshold
        issue_name = self.issue_name if leaks else NO_ISSUE
        volume_issue = NO_ISSUE if volume > self.group_threshold else LOW_VOLUME_GROUP
        if leaks and volume >= self.group_threshold:
            self._report(label, feature, measure, value, aggregate)
        else:
            aggregate.add_issue_tested()
        self.rows.append(self.make_row(label, feature, value, issue_name, volume, volume_issue))

    def _report(self, label, feature, measure, value, aggregate: IssueAggregate) -> None:
        room = self.pipeline.issue_room() > 0
        # The first leak of a run is built even past the cap: building checks the threshold.
        if room or not self._threshold_checked:
            issue = (self._builder.reset().add_issue_name(self.issue_name).add_feature_name(feature)
                     .add_segment(label).add_upper_threshold(self.issue_threshold).add_measure(measure, value)
                     .build())
            self._threshold_checked = True
            if room:
                aggregate.add_issue_found(issue)
                self.pipeline.add_issue(issue)
                return
        count_unbuilt_issues(aggregate, 1, feature=feature, segment=label, measure=measure)
        self.pipeline.drop_issues(1)

    def warn_when_nothing_reportable(self) -> None:
        """Warn when every tested segment is below the group threshold: the run then reports no leak
        whatever it measured, and its aggregates say 0 found as if it had looked."""
        volumes = self._volumes
        if not volumes or max(volumes.values()) >= self.group_threshold:
            return
        needed = (f"the group threshold of {_row_count(self.group_threshold)} rows that a segment needs for its "
                  "leakage tests")
        if len(volumes) == 1:
            (label, volume), = volumes.items()
            finding = (f"The segment {shown(label)} holds {volume:,} rows, fewer than {needed}: no leakage can be "
                       "reported for it.")
        else:
            finding = (f"All {len(volumes)} segments hold fewer rows than {needed} (the largest holds "
                       f"{max(volumes.values()):,}): no leakage can be reported for them.")
        warn_input(
            f"{finding} scan_target_leakage and scan_demographic_leakage take that size as minimum_segment_size "
            "(2 % of the training rows by default), the leakage pipelines and steps as group_threshold.",
            in_scans=True,
            once_per_run=True,
        )

    def issue_rows(self) -> list:
        """The rows whose issue name (position 3) is the leak's, in row order."""
        return [row for row in self.rows if row[3] == self.issue_name]

    def store(self, store, kind: str) -> list:
        """Write the rows and the leaking rows under the kind's items; returns the leaking rows."""
        issues = self.issue_rows()
        setattr(store, f"{kind}_data", self.rows)
        setattr(store, f"{kind}_issues", issues)
        return issues


def _row_count(threshold) -> str:
    """A row count for a message: 1,000, and 12.8 for a threshold with a fraction."""
    return f"{int(threshold):,}" if float(threshold).is_integer() else f"{threshold:,}"


# ------------------------------------------------------------------ the correlation steps


def correlation_leakage(step, log, pipeline, step_name: str, tag: str, comparison: str, kind: str):
    """Run the tests of a leakage step with one correlation function, `TargetLeakageStep` or
    `DemographicLeakageStep`; returns the tests (rows stored) and the run's aggregate."""
    store = pipeline.store
    record_thresholds(store, step_name, [("group_threshold", step.group_threshold),
                                         ("issue_threshold", step.issue_threshold),
                                         ("issue_metric", step.issue_metric)])
    pipeline.add_tag(tag)
    issue_name = f"{kind}_issue"
    aggregate = IssueAggregate(name=issue_name, threshold=(0, step.issue_threshold))
    tests = LeakageTests(pipeline, issue_name, step.issue_threshold, step.group_threshold)
    dataset = store.dataset
    frame, compared = comparison_part(dataset, comparison)
    masks = store.segment_masks
    names = list(dataset.feature_names)
    metric = step.issue_metric
    for label, volume, feature, value in _correlations(log, dataset, frame, compared, comparison, masks, names,
                                                       metric):
        aggregate.measure = metric
        tests.test(label, feature, volume, metric, value, aggregate)
    tests.warn_when_nothing_reportable()
    tests.store(store, kind)
    return tests, aggregate


def _float_columns(log, frame: pd.DataFrame, names: list) -> list:
    """Every feature column as float values, None for a feature that is not numbers (logged once)."""
    if len(frame.columns) and all(dtype == np.float64 for dtype in frame.dtypes):
        data = frame.to_numpy()
        return [data[:, i] for i in range(data.shape[1])]
    columns, refused = [], []
    for i, name in enumerate(names):
        try:
            columns.append(float_values(frame.iloc[:, i], name))
        except ValueError:
            columns.append(None)
            refused.append(name)
    if refused:
        log.warning("The leakage correlation needs numbers: the features %s hold other values and are not "
                    "measured (their values are NaN)", ", ".join(map(str, refused)))
    return columns


# How each comparison column is named and turned into numbers, and the scan whose measures read
# its texts as they are.
_NUMBERS_FOR = {
    "target": ("target", "1 for the positive outcome and 0 for the negative one", "scan_target_leakage"),
    "protected": ("protected attribute", "1 for the privileged value and 0 for the unprivileged one",
                  "scan_demographic_leakage"),
}


def _comparison_numbers(dataset, compared, comparison: str):
    """The comparison column as float values; ``ValueError`` naming it when it holds other values."""
    try:
        return float_values(compared, comparison)
    except ValueError as error:
        what, coding, other_scan = _NUMBERS_FOR[comparison]
        name = _comparison_name(dataset, comparison)
        msg = (
            f"The leakage correlation (np.corrcoef) needs numbers, but the {what} {shown(name)} holds "
            f"{held_values(compared)}. Encode it as numbers (for example {coding}), or run {other_scan}, whose "
            "measures read text categories."
        )
        raise ValueError(msg) from error


def require_comparison_numbers(dataset) -> None:
    """Refuse, before anything runs, a target or protected attribute of the tested rows that the
    correlation steps cannot read as numbers (the ``ValueError`` they would raise mid-run)."""
    for comparison in _NUMBERS_FOR:
        _, compared = comparison_part(dataset, comparison)
        _comparison_numbers(dataset, compared, comparison)


def _correlations(log, dataset, frame, compared, comparison: str, masks: dict, names: list, metric):
    """(label, volume, feature, value) of every segment and feature, in test order."""
    other = _comparison_numbers(dataset, compared, comparison)
    columns = _float_columns(log, frame, names)
    segments = segments_of(masks, len(other))
    measured = MeasuredRows(segments, columns, other)
    if metric is np.corrcoef:
        variables = {i: column for i, column in enumerate(columns) if column is not None}
        batch = MeasureBatch({**variables, "comparison": other})
        requests = [[batch.request(pearsons, i, "comparison", measured.row_set(batch, s, i)) if i in variables
                     else None for i in range(len(columns))] for s in range(len(segments))]

        def value(s, i):
            request = requests[s][i]
            return np.nan if request is None else batch.value(request)
    else:
        def value(s, i):
            rows = measured.rows(s, i)
            return np.nan if columns[i] is None else metric(columns[i][rows], other[rows])[0][1]
    what, _, _ = _NUMBERS_FOR[comparison]
    measured.warn_left_out(names, what, _comparison_name(dataset, comparison), len(other))
    for s, (label, rows) in enumerate(segments):
        for i, feature in enumerate(names):
            yield label, len(rows), feature, value(s, i)


def _comparison_name(dataset, comparison: str):
    """The name of the comparison column ("target" or "protected")."""
    return dataset.target_name if comparison == "target" else dataset.protected_name

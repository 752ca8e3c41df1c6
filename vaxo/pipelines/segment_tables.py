"""The segment profile and the protected-group statistics of a bias-source scan.

`ProfilerStep` and `ProtectedStatsStep` of :mod:`vaxo.pipelines.steps` do their work here. Both
read the scan's segments from the pipeline's store: `segment_masks` maps a segment label to a
boolean mask with one entry per segmented row (the dataset's training rows, or its validation rows
when it has none), applied by position; `segment_bias_metrics` maps a label to the bias metric's
privileged-minus-unprivileged difference on the segment.

Tables are stored twice: as a frame of the segments with at least `group_threshold` rows (store
keys ending in "_clean") and as that frame's JSON text in pandas' "split" orientation. Threshold
tests are strict (a value equal to its threshold is no issue), except the correlation difference,
which is an issue from its threshold on; an undefined (NaN) value is never an issue.

The measures of the proxy and correlation tests are computed per pass with one `MeasureBatch`: the
built-in measures of every segment and feature in one call of the compiled core, any other
measure from Python, in the order the tests read them.
"""
import math

import numpy as np
import pandas as pd
from scipy.stats import entropy

from vaxo._column_reading import distinct_count
from vaxo._validation import frame_array
from vaxo.measures import MeasureBatch
from vaxo.metrics import equal_opportunity
from vaxo.pipeline_output import IssueAggregate, IssueBuilder, SegmentBuilder

PROFILE_COLUMNS = [
    "segment",
    "feature_name",
    "feature_all_statistic",
    "feature_segment_statistic",
    "feature_segment_index",
    "feature_index_ranking",
    "comparison_with_average",
    "group_volume",
]
PROFILE_TOP5_COLUMNS = [
    "segment",
    "feature_name",
    "feature_segment_statistic",
    "feature_segment_index",
    "comparison_with_average",
    "group_volume",
]
SAMPLING_COLUMNS = [
    "segment",
    "vol_priv_pos",
    "vol_priv_neg",
    "vol_unpriv_pos",
    "vol_unpriv_neg",
    "sample_issue1",
    "sample_issue2",
    "sample_issue3",
    "group_volume",
]
PROXY_COLUMNS = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]
CORRELATION_COLUMNS = [
    "segment",
    "feature_name",
    "corr_privileged",
    "corr_unprivileged",
    "correlation_difference",
    "correlation_issue",
    "group_volume",
]
FINAL_ISSUE_COLUMNS = ["segment", "issue", "features"]

# The issue kinds with one aggregate each, in the order the pipeline receives them.
GENERAL_ISSUES = (
    "missing_sample",
    "low_unpriv_sample",
    "low_priv_sample",
    "skewed_priv_sample",
    "skewed_unpriv_sample",
    "low_volume_group",
    "limited_features_issue",
)
# What the debias KPIs count as the kinds of test each segment undergoes.
NR_ISSUES_TESTED = 6


def segmented_rows(dataset):
    """The part of ``dataset`` whose rows the segments cut: "training" when it has training rows,
    else "validation"."""
    return "training" if dataset.number_of_training_samples > 0 else "validation"


def segment_features(dataset):
    """The feature frame of the segmented rows."""
    return getattr(dataset, f"features_{segmented_rows(dataset)}")


def segment_positions(mask, n_rows: int, label) -> np.ndarray:
    """The positions of the rows selected by a segment's boolean ``mask`` over ``n_rows`` rows."""
    array = np.asarray(mask)
    if array.dtype != np.bool_ or array.shape != (n_rows,):
        msg = (
            f"The mask of segment {label!r} must be a boolean mask with one entry per segmented row "
            f"({n_rows}). Got {array.dtype} values of shape {array.shape} instead."
        )
        raise ValueError(msg)
    return np.flatnonzero(array)


def record_thresholds(store, step_name: str, parameters) -> None:
    """Append the (step name, parameter name, value) rows of a step to the store's `thresholds`."""
    store.set_default("thresholds", [])
    store.thresholds.extend((step_name, name, value) for name, value in parameters)


# ------------------------------------------------------------------ profiler


def _joinable(table: pd.DataFrame, other: pd.DataFrame) -> pd.DataFrame:
    """``table``, its empty "segment" column given the type of ``other``'s so that the two join."""
    return table.astype({"segment": other["segment"].dtype}) if table.empty else table


def _entropy_fails(values) -> bool:
    """Whether `scipy.stats.entropy` of ``values`` raises; only its failure is of use."""
    try:
        with np.errstate(all="ignore"):
            entropy(values)
    except Exception:
        return True
    return False


def _index(segment_statistic, all_statistic):
    """The segment's statistic as an index against the whole set's (100: equal); NaN when undefined."""
    divisor = all_statistic if all_statistic != 0 else 0.1
    scaled = 100 * (1 + (segment_statistic - all_statistic) / divisor)
    return int(scaled) if math.isfinite(scaled) else math.nan


def _comparison(index, above: float, below: float):
    if isinstance(index, float) and math.isnan(index):
        return None
    if index > above:
        return "above_average"
    if index < below:
        return "below_average"
    return "within_avg_interval"


def profile_segments(step, store) -> dict:
    """The profiler's store items, in the order they are stored (failure lists only when not empty)."""
    dataset = store.dataset
    data = frame_array(segment_features(dataset))
    names = list(dataset.feature_names)
    masks = store.segment_masks
    bias_metrics = store.segment_bias_metrics
    above, below = 100 + step.index_threshold, 100 - step.index_threshold
    metric = step.descriptive_metric

    rows, entropy_failed, relative_failed = [], [], []
    # Per feature, computed when first needed: the whole set's statistic and whether its entropy fails.
    whole = {}
    for label, mask in masks.items():
        segment = data[segment_positions(mask, len(data), label)]
        volume = len(segment)
        for i, name in enumerate(names):
            if i not in whole:
                whole[i] = (_entropy_fails(data[:, i]), metric(data[:, i]))
            whole_fails, all_statistic = whole[i]
            # A numeric column's entropy always computes; only a column that fails as a whole can fail here.
            if whole_fails:
                if _entropy_fails(segment[:, i]):
                    entropy_failed.append((label, name))
                relative_failed.append((label, name))
            segment_statistic = metric(segment[:, i]) if volume else math.nan
            index = _index(segment_statistic, all_statistic)
            ranking = abs(index - 100)
            rows.append([label, name, all_statistic, segment_statistic, index, ranking,
                         _comparison(index, above, below), volume])

    profile = pd.DataFrame(rows, columns=PROFILE_COLUMNS)
    profile["rank_index"] = profile.groupby("segment")["feature_index_ranking"].rank(ascending=False)
    bias = pd.DataFrame({"segment": list(bias_metrics), "equal_opp_diff": list(bias_metrics.values())})
    table = _joinable(profile, bias).merge(_joinable(bias, profile), on="segment", how="outer")
    table["limited_features_issue"] = np.where(
        table["equal_opp_diff"] > step.limited_features_threshold, "limited_features_issue", "no_issue"
    )
    table = table.sort_values(["segment", "rank_index"], ascending=[False, False], kind="stable")
    clean = table[table["group_volume"] >= step.group_threshold]
    top5 = clean.sort_values(["segment", "rank_index"], kind="stable").groupby("segment").head(5)
    items = {
        "profiler_dataframe_clean": clean,
        "profiler_dataframe_top5": top5[PROFILE_TOP5_COLUMNS],
        "profiler_json": clean.to_json(orient="split"),
        "profiler_json_top5": top5.to_json(orient="records"),
    }
    if entropy_failed:
        items["entropy_segment_failed"] = entropy_failed
    if relative_failed:
        items["relative_entropy_segment_failed"] = relative_failed
    return items


# ------------------------------------------------------------------ protected-group statistics


def _equal_to(values: np.ndarray, label) -> np.ndarray:
    """Element-wise ``values == label``; all false where the two cannot be compared."""
    result = values == label
    if not isinstance(result, np.ndarray) or result.shape != values.shape:
        return np.zeros(values.shape, dtype=bool)
    return result


class MeasureChoice:
    """The correlation measure of each feature's proxy and correlation tests in one step run.

    A measure the tree segmentation chose for the feature (store item `measure_dict`) wins; else
    the step's measures are chosen by the kinds of the feature and of the protected values (proxy)
    or the target (correlation). The store is read when a feature is first asked for; the choice
    depends on nothing that the run changes, so each feature's is made once.
    """

    def __init__(self, step, store):
        self._step = step
        self._store = store
        self._chosen = {}

    def proxy(self, feature):
        return self._choose("proxy", feature, self._proxy_by_kind)

    def correlation(self, feature):
        return self._choose("correlation", feature, self._correlation_by_kind)

    def _choose(self, test: str, feature, by_kind):
        if (test, feature) not in self._chosen:
            chosen = self._store.get("measure_dict", None)
            stored = None if chosen is None else chosen[test]
            found = stored is not None and feature in stored
            self._chosen[test, feature] = stored[feature] if found else by_kind(feature)
        return self._chosen[test, feature]

    def _proxy_by_kind(self, feature):
        step, dataset = self._step, self._store.dataset
        if feature in dataset.continuous_features:
            if distinct_count(dataset.protected_training) <= 2:
                return step.binary_continuous_measure
            return step.categorical_continuous_measure
        return step.categorical_categorical_measure

    def _correlation_by_kind(self, feature):
        step, dataset = self._step, self._store.dataset
        categorical_target = dataset.target_categorical
        if feature in dataset.continuous_features and not categorical_target:
            return step.continuous_continuous_measure
        if feature in dataset.categorical_features and categorical_target:
            return step.categorical_categorical_measure
        if categorical_target and distinct_count(dataset.target) == 2:
            return step.binary_continuous_measure
        return step.categorical_continuous_measure


class ProtectedStatsRun:
    """One run of `ProtectedStatsStep.execute`: the segment tests, their issues and tables.

    Issues, aggregates and segments go to the pipeline as the tests find them; the tables go to
    the store at the end, so a run that fails leaves the tables of an earlier run in place.
    """

    def __init__(self, step, pipeline):
        self.step = step
        self.pipeline = pipeline
        self.store = pipeline.store
        self.choice = MeasureChoice(step, self.store)
        self.issues = IssueBuilder()

    def run(self) -> None:
        step = self.step
        record_thresholds(self.store, "ProtectedStatsStep", [
            ("group_threshold", step.group_threshold),
            ("low_priv_sample_threshold", step.low_priv_sample_threshold),
            ("low_unpriv_sample_threshold", step.low_unpriv_sample_threshold),
            ("priv_skew_threshold", step.priv_skew_threshold),
            ("unpriv_skew_threshold", step.unpriv_skew_threshold),
            ("correlation_threshold", step.correlation_threshold),
            ("limited_features_threshold", step.limited_features_threshold),
            ("proxy_threshold", step.proxy_threshold),
        ])
        self.thresholds = {
            "missing_sample": (0.0, 0.0),
            "low_unpriv_sample": (0.0, step.low_unpriv_sample_threshold),
            "low_priv_sample": (0.0, step.low_priv_sample_threshold),
            "skewed_priv_sample": (0.0, step.priv_skew_threshold),
            "skewed_unpriv_sample": (0.0, step.unpriv_skew_threshold),
            "proxy_issue": (0.0, step.proxy_threshold),
            "correlation_issue": (0.0, step.correlation_threshold),
            "low_volume_group": (step.group_threshold, np.inf),
            "limited_features_issue": (0.0, step.limited_features_threshold),
        }
        self.aggregates = {}
        for name in GENERAL_ISSUES:
            aggregate = IssueAggregate(name=name)
            self.pipeline.add_aggregate_issue(aggregate)
            aggregate.threshold = self.thresholds[name]
            self.aggregates[name] = aggregate

        dataset = self.store.dataset
        part = segmented_rows(dataset)
        self.dataset = dataset
        self.data = frame_array(getattr(dataset, f"features_{part}"))
        self.target = frame_array(getattr(dataset, f"target_{part}"))
        self.protected = frame_array(getattr(dataset, f"protected_{part}"))
        self.names = list(dataset.feature_names)
        self.categorical = set(dataset.categorical_features)

        self._report_segments()
        sampling = self._sample_tests()
        sampling_clean = self._clean(sampling)
        proxy = self._proxy_pass()
        correlation = self._correlation_pass()
        final, summary = self._issue_tables(sampling, proxy, correlation)

        items = {"nr_issues_tested": NR_ISSUES_TESTED}
        for name, table in (("sampling", sampling_clean), ("proxy", self._clean(proxy)),
                            ("corr", self._clean(correlation))):
            items[f"{name}_dataframe_clean"] = table
            items[f"{name}_json"] = table.to_json(orient="split")
        items["issues_dataframe_final"] = final
        items["issues_json"] = final.to_json(orient="split")
        items["issues_summary"] = summary
        items["issues__summary_json"] = summary.to_json(orient="records")
        for name, item in items.items():
            setattr(self.store, name, item)

    # -------------------------------------------------------------- passes

    def _segments(self):
        """(label, row positions) of every segment, in the store's order."""
        masks = self.store.segment_masks
        return [(label, segment_positions(mask, len(self.data), label)) for label, mask in masks.items()]

    def _issue(self, name: str, label, feature=None, measure=None, metric=None):
        builder = self.issues.reset().add_issue_name(name).add_threshold(self.thresholds[name])
        if feature is not None:
            builder.add_feature_name(feature)
        builder.add_segment(label)
        if measure is not None:
            builder.add_measure(*measure)
        if metric is not None:
            builder.add_metric(*metric)
        return builder.build()

    def _found(self, name: str, label, aggregate=None, **fields) -> None:
        """Build an issue of kind ``name``, count it on its aggregate and report it."""
        issue = self._issue(name, label, **fields)
        (self.aggregates[name] if aggregate is None else aggregate).add_issue_found(issue)
        self.pipeline.add_issue(issue)

    def _report_segments(self) -> None:
        rules = self.store.segment_business_rules
        builder = SegmentBuilder()
        self.segments = self._segments()
        for label, positions in self.segments:
            mask = self.store.segment_masks[label]
            self.pipeline.add_segment(
                builder.reset().add_name(label).add_business_rule(rules[label]).add_mask(mask).build()
            )
            if len(positions) < self.step.group_threshold:
                self._found("low_volume_group", label)
            else:
                self.aggregates["low_volume_group"].add_issue_tested()

    def _sample_tests(self) -> pd.DataFrame:
        step, bias_params = self.step, self.store.bias_params
        positive = _equal_to(self.target, bias_params.positive_outcome_label)
        negative = _equal_to(self.target, bias_params.negative_outcome_label)
        self.privileged = np.isin(self.protected, bias_params.privileged)
        self.unprivileged = np.isin(self.protected, bias_params.unprivileged)
        aggregates = self.aggregates
        rows = []
        for label, positions in self.segments:
            in_group = [self.privileged[positions], self.unprivileged[positions]]
            outcome = [positive[positions], negative[positions]]
            (priv_pos, priv_neg), (unpriv_pos, unpriv_neg) = (
                [int(np.count_nonzero(group & side)) for side in outcome] for group in in_group
            )
            volume_priv, volume_unpriv = priv_pos + priv_neg, unpriv_pos + unpriv_neg
            missing = 0 in (priv_pos, priv_neg, unpriv_pos, unpriv_neg)
            if missing:
                issues = ["missing_sample"] * 3
                self._found("missing_sample", label)
            else:
                aggregates["missing_sample"].add_issue_tested()
                issues = ["no_issue",
                          self._low_sample_test(label, volume_priv, volume_unpriv),
                          self._skew_test(label, unpriv_pos / volume_unpriv - priv_pos / volume_priv)]
            rows.append([label, priv_pos, priv_neg, unpriv_pos, unpriv_neg, *issues, len(positions)])
        return pd.DataFrame(rows, columns=SAMPLING_COLUMNS)

    def _low_sample_test(self, label, volume_priv: int, volume_unpriv: int) -> str:
        total = volume_priv + volume_unpriv
        for name, share, other in (
            ("low_unpriv_sample", volume_priv / total, "low_priv_sample"),
            ("low_priv_sample", volume_unpriv / total, "low_unpriv_sample"),
        ):
            if share > getattr(self.step, f"{name}_threshold"):
                issue = self._issue(name, label)
                self.aggregates[name].add_issue_found(issue)
                self.aggregates[other].add_issue_tested()
                self.pipeline.add_issue(issue)
                return name
        self.aggregates["low_priv_sample"].add_issue_tested()
        self.aggregates["low_unpriv_sample"].add_issue_tested()
        return "no_issue"

    def _skew_test(self, label, unprivileged_lead: float) -> str:
        """``unprivileged_lead``: the unprivileged positive rate minus the privileged one."""
        if unprivileged_lead > self.step.priv_skew_threshold:
            self._found("skewed_priv_sample", label)
            return "skewed_priv_sample"
        if -unprivileged_lead > self.step.unpriv_skew_threshold:
            self._found("skewed_unpriv_sample", label)
            return "skewed_unpriv_sample"
        self.aggregates["skewed_priv_sample"].add_issue_tested()
        self.aggregates["skewed_unpriv_sample"].add_issue_tested()
        return "no_issue"

    def _measure_aggregate(self, aggregates: dict, name: str, measure) -> IssueAggregate:
        key = measure.__name__
        if key not in aggregates:
            aggregates[key] = IssueAggregate(name=name, measure=measure)
            self.pipeline.add_aggregate_issue(aggregates[key])
        return aggregates[key]

    def _ordered(self, feature, other: str):
        """The variable keys of a feature's test, the categorical variable first."""
        return (feature, other) if self.names[feature] in self.categorical else (other, feature)

    def _batch(self) -> MeasureBatch:
        variables = {i: self.data[:, i] for i in range(len(self.names))}
        variables.update(protected=self.protected, target=self.target)
        return MeasureBatch(variables)

    def _feature_tests(self, choose, other: str, row_sets):
        """The tests of every segment and feature, in test order: (label, positions, feature name,
        measure, values), where ``values()`` reads the measure of the feature and ``other`` over each
        row set that ``row_sets(positions)`` gives the segment. All are requested before the first is read."""
        if not (self.segments and self.names):
            return
        measures = [choose(name) for name in self.names]
        batch = self._batch()
        requests = []
        for _, positions in self.segments:
            sets = [batch.add_rows(rows) for rows in row_sets(positions)]
            requests.append([[batch.request(measure, *self._ordered(i, other), rows_id) for rows_id in sets]
                             for i, measure in enumerate(measures)])
        for (label, positions), segment_requests in zip(self.segments, requests):
            for name, measure, feature_requests in zip(self.names, measures, segment_requests):
                yield label, positions, name, measure, lambda ids=feature_requests: [batch.value(i) for i in ids]

    def _proxy_pass(self) -> pd.DataFrame:
        rows, aggregates = [], {}
        threshold = self.step.proxy_threshold
        for label, positions, name, measure, values in self._feature_tests(self.choice.proxy, "protected",
                                                                            lambda positions: [positions]):
            aggregate = self._measure_aggregate(aggregates, "proxy_issue", measure)
            (value,) = values()
            if np.absolute(value) > threshold:
                verdict = "proxy_issue"
                self._found(verdict, label, aggregate, feature=name, measure=(measure, value))
            else:
                verdict = "no_issue"
                aggregate.add_issue_tested()
            rows.append([label, name, value, verdict, len(positions)])
        table = pd.DataFrame(rows, columns=PROXY_COLUMNS)
        table["rank_proxy"] = table.groupby(["segment"])["correlation"].rank(ascending=False)
        return table.sort_values(["segment", "rank_proxy"], ascending=True, kind="stable")

    def _correlation_pass(self) -> pd.DataFrame:
        rows, aggregates = [], {}
        threshold = self.step.correlation_threshold

        def groups(positions):
            return [positions[side[positions]] for side in (self.privileged, self.unprivileged)]

        for label, positions, name, measure, values in self._feature_tests(self.choice.correlation, "target",
                                                                            groups):
            aggregate = self._measure_aggregate(aggregates, "correlation_issue", measure)
            privileged, unprivileged = values()
            difference = np.absolute(unprivileged - privileged)
            # A NaN difference (a group without rows, a constant variable) is no finding.
            if np.isnan(difference) or difference < threshold:
                verdict = "no_issue"
                aggregate.add_issue_tested()
            else:
                verdict = "correlation_issue"
                self._found(verdict, label, aggregate, feature=name, measure=(measure, difference))
            rows.append([label, name, privileged, unprivileged, difference, verdict, len(positions)])
        table = pd.DataFrame(rows, columns=CORRELATION_COLUMNS)
        table["rank_corr_diff"] = table.groupby("segment")["correlation_difference"].rank(ascending=False)
        return table.sort_values(["segment", "rank_corr_diff"], ascending=False, kind="stable", na_position="last")

    # -------------------------------------------------------------- limited features and issue tables

    def _clean(self, table: pd.DataFrame) -> pd.DataFrame:
        return table[table["group_volume"] >= self.step.group_threshold]

    def _limited_features(self) -> pd.DataFrame:
        """The limited-features test of every segment with a bias-metric difference, as a table."""
        bias_metrics = self.store.segment_bias_metrics
        threshold = self.step.limited_features_threshold
        aggregate = self.aggregates["limited_features_issue"]
        table = pd.DataFrame({"equal_opp_diff": list(bias_metrics.values()), "segment": list(bias_metrics)},
                             index=list(bias_metrics))
        for label, difference in bias_metrics.items():
            if difference > threshold:
                issue = self._issue("limited_features_issue", label, metric=(equal_opportunity, difference))
                self.pipeline.add_issue(issue)
                aggregate.add_issue_found(issue)
            else:
                aggregate.metric = equal_opportunity
                aggregate.add_issue_tested()
        table["limited_features_issue"] = np.where(table["equal_opp_diff"] > threshold, "limited_features_issue",
                                                   "no_issue")
        return table

    def _issue_tables(self, sampling, proxy, correlation):
        """The final issue table (segment, issue, features) and the issue summary."""
        bias = self._limited_features()
        sampling["group_volume_issue"] = np.where(sampling["group_volume"] >= self.step.group_threshold,
                                                  "no_volume_issue", "low_volume_group")
        parts = [
            _issue_rows(sampling, "sample_issue2", lambda issue: issue != "no_issue"),
            _issue_rows(sampling, "sample_issue3", lambda issue: issue.isin(["skewed_priv_sample",
                                                                              "skewed_unpriv_sample"])),
            _issue_rows(sampling, "group_volume_issue", lambda issue: issue == "low_volume_group"),
            _issue_rows(bias, "limited_features_issue", lambda issue: issue != "no_issue"),
            _feature_issue_rows(correlation, "correlation_issue", "Features_correlation"),
            _feature_issue_rows(proxy, "proxy_issue", "Features_proxy"),
        ]
        parts = [_joinable(part, sampling) for part in parts]
        issues = sampling[["segment"]].merge(parts[0], how="outer", on="segment")
        for part in parts[1:]:
            issues = issues.merge(part, how="outer", on=["segment", "issue"])
        issues["features"] = np.where(issues["Features_proxy"].isnull(), issues["Features_correlation"],
                                      issues["Features_proxy"])
        final = issues[FINAL_ISSUE_COLUMNS].sort_values(["segment", "issue"], kind="stable")
        return final, _issue_summary(final, sampling)


def _issue_rows(table: pd.DataFrame, column: str, kept) -> pd.DataFrame:
    """(segment, issue) rows of ``table`` whose ``column`` value passes ``kept``."""
    rows = table[["segment", column]].rename(columns={column: "issue"})
    return rows[kept(rows["issue"])]


def _feature_issue_rows(table: pd.DataFrame, column: str, features: str) -> pd.DataFrame:
    """(segment, issue, list of features) rows of the issues of a feature test."""
    found = table[table[column] != "no_issue"]
    grouped = found.groupby(["segment", column], sort=True)["feature_name"].apply(list)
    return grouped.reset_index(name=features).rename(columns={column: "issue"})


def _issue_summary(final: pd.DataFrame, sampling: pd.DataFrame) -> pd.DataFrame:
    """One row per issue and feature with the list of its segments; the segments with a missing
    sample or too few rows are listed only under those two issues."""
    merged = final.merge(sampling[["group_volume_issue", "segment", "sample_issue1"]], how="outer", on="segment")
    complete = merged[(merged["sample_issue1"] != "missing_sample")
                      & (merged["group_volume_issue"] != "low_volume_group")]
    exploded = complete.explode("features")
    exploded["features"] = exploded["features"].where(exploded["features"].notnull(), "N/A")
    by_feature = (exploded[FINAL_ISSUE_COLUMNS].groupby(["issue", "features"])["segment"].apply(list)
                  .reset_index(name="segments"))
    excluded = final[final["issue"].isin(["missing_sample", "low_volume_group"])]
    by_issue = excluded.groupby("issue")["segment"].apply(list).reset_index(name="segments")
    summary = pd.concat([by_feature, by_issue])
    summary = summary[summary["issue"] != "no_volume_issue"]
    return summary.reindex(columns=["issue", "features", "segments"])

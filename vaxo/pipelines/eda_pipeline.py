"""The exploratory bias pipeline: segments of the sensitive features whose target is distributed
unlike the whole target, found by the exploratory tree and returned as one summary table.

The summary has the columns "segment", "sample_size", "distance", "pvalue" and "segment_mask",
one row per reported segment: larger distances are further from the whole target, smaller
p-values more significant. A segment is reported when its p-value is below the significance
threshold and it holds at least ``min_samples`` rows.

The two-sample test of a categorical target is the Hellinger test (``hellinger_distance``,
published here with its helpers); other targets take ``scipy.stats.ks_2samp``. The Hellinger
p-values come from random subsets drawn with NumPy's process-wide generator, and the pipeline
seeds that generator (``numpy.random.seed``) on every construction, so that a run straight after
construction repeats under a seed. Seeding restarts the generator for every other user in the
process; draws made between construction and run change the p-values of the run.
"""
import numpy as np
import pandas as pd
import scipy.stats

from vaxo._validation import (check_truth_value, checks_arguments, function_check, further_keywords, missing_argument,
                              name_list_check, number_check, or_none, refuse_unknown_names, seed_check)
from vaxo.algorithms._hellinger import (  # noqa: F401 - published here
    _SQRT2,
    calculate_hellinger_distance,
    calculate_subset_distance_dist,
    hellinger_distance,
)
from vaxo.datasets.abstract_dataset import check_dataset
from vaxo.eda_decisiontree import VaxoEDADecisionTree
from vaxo.pipeline import STORE, Pipeline, Step
from vaxo.store import Store

__all__ = [
    "BiasEDAPipeline",
    "GetEDASegmentsStep",
    "calculate_hellinger_distance",
    "calculate_subset_distance_dist",
    "hellinger_distance",
]


def _among(names, kind) -> list:
    """The ``names`` that the list ``kind`` holds, each once, in their order."""
    held = set(kind)
    return [name for name in dict.fromkeys(names) if name in held]


def _numeric_where_possible(columns):
    """A frame of the named columns, each made numeric when all its values convert to numbers and
    kept as it is otherwise."""
    converted = {}
    for name, values in columns.items():
        try:
            converted[name] = pd.to_numeric(values)
        except (ValueError, TypeError):
            converted[name] = values
    return pd.DataFrame(converted, columns=list(columns))


# What the search for segments of differing target distributions takes, at the step and at the pipeline.
_DISTANCE = function_check("a two-sample test function that returns the distance and its p-value",
                           "scipy.stats.ks_2samp")
_SEARCH_CHECKS = dict(
    simplify_segments=check_truth_value,
    significance_threshold=number_check("a number from 0 to 1, such as 0.05 (the p-value below which a segment is "
                                        "reported)", minimum=0, maximum=1),
    min_samples=number_check("a number of rows of at least 0 (the smallest segment reported)", minimum=0),
    sensitive_features=name_list_check("feature names"),
)


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    @checks_arguments(distance_metric=_DISTANCE, **_SEARCH_CHECKS)
    def __init__(self, sensitive_features=None, distance_metric=scipy.stats.ks_2samp, significance_threshold=0.05,
                 min_samples=1, simplify_segments=True):
        self.sensitive_features = sensitive_features
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log, pipeline):
        dataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = list(dataset.feature_names)
        # Rows by position: the dataset's parts may repeat index labels.
        frame = _numeric_where_possible(
            {name: dataset.feature(name).reset_index(drop=True) for name in self.sensitive_features})
        target = dataset.target
        # In the order given: a set's order would follow the process's hash seed, and the tree's ties with it.
        categorical = _among(self.sensitive_features, dataset.categorical_features)
        continuous = _among(self.sensitive_features, dataset.continuous_features)
        log.info("Running target distribution segment analysis.")
        tree = VaxoEDADecisionTree(x=frame, y=target, categorical=categorical, continuous=continuous,
                                   threshold=self.significance_threshold, distance_metric=self.distance_metric,
                                   min_samples=self.min_samples)
        log.info("Getting segments with differing target distributions.")
        pipeline.store.eda_summary = tree.get_demographic_summary(self.simplify_segments)


class BiasEDAPipeline(Pipeline):
    """The Bias Exploratory Data Analysis (EDA) Pipeline"""

    TYPE = "EDA"

    @checks_arguments(
        dataset=check_dataset, distance_metric=or_none(_DISTANCE), **_SEARCH_CHECKS,
        random_seed=seed_check("the draws of the Hellinger p-values", 13), store=STORE,
        kwargs=further_keywords(Pipeline, made=("store",)),
    )
    def __init__(self, dataset=None, store: Store = None, sensitive_features=None, distance_metric=None,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True,
                 random_seed=13, **kwargs):
        if dataset is None:
            raise missing_argument("A BiasEDAPipeline object needs a Dataset.", "dataset")
        if sensitive_features:
            refuse_unknown_names("sensitive_features", sensitive_features, dataset.feature_names, "feature",
                                 "the dataset")
        store = store if store is not None else Store()
        store.dataset = dataset
        np.random.seed(random_seed)
        self.sensitive_features = sensitive_features if sensitive_features else list(dataset.feature_names)
        if distance_metric is None:
            distance_metric = hellinger_distance if dataset.target_categorical else scipy.stats.ks_2samp
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments
        super().__init__(store=store, **kwargs)
        self.add_tag("Bias EDA pipeline")

    def init_steps(self):
        self.steps = [
            GetEDASegmentsStep(sensitive_features=self.sensitive_features, distance_metric=self.distance_metric,
                               significance_threshold=self.significance_threshold, min_samples=self.min_samples,
                               simplify_segments=self.simplify_segments)
        ]

    def get_EDA_summary(self) -> pd.DataFrame:
        return self.run_result("eda_summary", "get_EDA_summary").copy()

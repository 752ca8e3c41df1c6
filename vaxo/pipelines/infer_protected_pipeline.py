"""Inference of a missing protected attribute, and the baseline pipeline that starts with it.

The attribute is a class, 0 or 1, inferred by the naive-Bayes rule from a linked feature and a lookup of
linked likelihoods: for each value of the linked feature, the pair (likelihood under class 0, likelihood
under class 1). Rows that share a value of the key feature are pooled and get one class; without a key
feature every row is classified alone. A key's class-c log posterior is ln(prior of c) plus, for every
distinct linked value v of its rows in the order the values first occur, count(v) * ln(lookup[v][c]);
the class is 0 when the class-0 posterior is at least the class-1 posterior (ties go to 0; a NaN
posterior gives 1). A likelihood of 0 rules its class out for the key.

The step never changes the dataset it reads: it derives a new bias dataset whose protected columns hold
the inferred classes and replaces the store items "dataset" and "bias_params" together, only once every
class is known, so a failed inference leaves the store as it was.
"""
from typing import Any, Mapping, Tuple

import numpy as np
import pandas as pd

from vaxo import _native
from vaxo._validation import category_codes, check_column_name, checks_arguments, instance_check, number_check, or_none
from vaxo.biasparams import BiasParams
from vaxo.pipeline import Step
from vaxo.pipelines.data_pipeline import DATA_PIPELINE_CHECKS, ENCODER_FITS_DATASET, DataPipeline
from vaxo.pipelines.steps import SHARE, CalculateMetricsStep

__all__ = ["InferProtectedDataPipeline", "ProtectedInferenceStep"]


# The checks of what the inference of a protected attribute takes.
_COLUMN = or_none(check_column_name)
_LIKELIHOODS = or_none(instance_check(Mapping, "a mapping from each value of the linked feature to its likelihoods of "
                                              "the two classes"))


# Any whole number is kept: 0 makes class 1 the unprivileged one, any other class 0.
_check_class = number_check("a whole number, the class of the privileged group (0 or 1)", whole=True)


class ProtectedInferenceStep(Step):
    @checks_arguments(inferred_feature=_COLUMN, linked_feature=_COLUMN, feature_prob_lookup=_LIKELIHOODS,
                      feature_key=_COLUMN, class0_prior=SHARE, class1_prior=SHARE, privileged_class=_check_class)
    def __init__(
        self,
        inferred_feature: str = None,
        linked_feature: str = None,
        feature_prob_lookup: Mapping = None,
        feature_key: str = None,
        class0_prior: float = 0.5,
        class1_prior: float = 0.5,
        privileged_class: int = 0,
    ):
        self.inferred_feature = inferred_feature
        self.linked_feature = linked_feature
        self.feature_prob_lookup = feature_prob_lookup
        self.key_feature = feature_key
        self.class0_prior = class0_prior
        self.class1_prior = class1_prior
        self.privileged_class = privileged_class
        self.unprivileged_class = 1 if privileged_class == 0 else 0

    def execute(self, log, pipeline, **kwargs):
        """Computation done in a step is defined here
        :param log: Log instance for logging work to.
        :param pipeline: Pipeline we're working on.
        """
        store = pipeline.store
        dataset = store.dataset
        log.info('Infering protected feature "%s" using feature "%s"', self.inferred_feature, self.linked_feature)
        key_parts = self._key_parts(dataset)
        log.info("%s", key_parts[2])
        group_codes, n_groups = _group_codes(key_parts, bool(self.key_feature))
        linked = dataset.feature(self.linked_feature)
        classes = np.full(len(group_codes), -1, dtype=np.int8)
        if n_groups:
            encoder = store.encoder
            classes = self._classes(group_codes, n_groups, linked, encoder)
        old_params = store.bias_params
        inferred = dataset.with_protected_values(*_rewritten_parts(dataset, classes))
        store.dataset = inferred
        store.bias_params = BiasParams(
            protected=self.inferred_feature,
            privileged=self.privileged_class,
            unprivileged=self.unprivileged_class,
            positive_outcome_label=old_params.positive_outcome_label,
            negative_outcome_label=old_params.negative_outcome_label,
        )

    def _key_parts(self, dataset) -> Tuple[Any, Any, Any]:
        """The keys of the training, validation and testing rows: the key feature's columns, or row positions
        over the three segments joined."""
        if self.key_feature:
            return (
                dataset.feature_training(self.key_feature),
                dataset.feature_validation(self.key_feature),
                dataset.feature_testing(self.key_feature),
            )
        n_train = dataset.number_of_training_samples
        n_valid = dataset.number_of_validation_samples
        n_test = dataset.number_of_testing_samples
        positions = np.arange(n_train + n_valid + n_test, dtype=np.int64)
        return positions[:n_train], positions[n_train:n_train + n_valid], positions[n_train + n_valid:]

    def _classes(self, group_codes: np.ndarray, n_groups: int, linked: pd.Series, encoder) -> np.ndarray:
        """The class of every row's key, -1 for a row without a key."""
        grouped = group_codes >= 0
        value_codes, values = _linked_value_codes(linked.to_numpy()[grouped])
        labels = _decoded(values, _linked_encoder(encoder, self.linked_feature))
        label_of_value, log_likelihoods = _log_likelihoods(labels, self.feature_prob_lookup)
        all_value_codes = np.full(len(group_codes), -1, dtype=np.int64)
        all_value_codes[grouped] = value_codes
        with np.errstate(divide="ignore", invalid="ignore"):
            log_priors = np.log(self.class0_prior), np.log(self.class1_prior)
        return _native.naive_bayes_group_classes(
            group_codes, n_groups, all_value_codes, label_of_value, log_likelihoods[0], log_likelihoods[1],
            float(log_priors[0]), float(log_priors[1]),
        )


def _group_codes(key_parts, keyed: bool) -> Tuple[np.ndarray, int]:
    """Codes 0 .. n_groups - 1 of the joined keys (training, validation, testing), -1 for a missing key."""
    if not keyed:
        n_rows = sum(len(part) for part in key_parts)
        return np.arange(n_rows, dtype=np.int64), n_rows
    keys = pd.concat([pd.Series(part) for part in key_parts], ignore_index=True)
    codes, groups = category_codes(keys)
    return np.ascontiguousarray(codes, dtype=np.int64), len(groups)


def _linked_value_codes(values: np.ndarray) -> Tuple[np.ndarray, list]:
    """Codes of the linked values in order of first occurrence and the distinct values; a missing value is
    a value of its own (the lookup decides whether it knows it)."""
    codes, distinct = category_codes(values)
    codes = np.array(codes, dtype=np.int64)
    distinct = list(distinct)
    missing = codes < 0
    if missing.any():
        codes[missing] = len(distinct)
        distinct.append(values[np.argmax(missing)])
    return codes, distinct


def _linked_encoder(encoder, linked_feature: str):
    """The label encoder of the linked feature, or None when the store's encoders hold none for it."""
    if encoder and linked_feature in encoder:
        return encoder[linked_feature]
    return None


def _decoded(values: list, encoder) -> list:
    """The labels that key the lookup: the values themselves, or the labels their integer codes decode to."""
    if encoder is None:
        return values
    codes = [_integer_code(value) for value in values]
    return [label for label in encoder.inverse_transform(codes)]


def _integer_code(value) -> int:
    code = int(value)
    if code != value:
        msg = f"The linked feature's encoder decodes whole-number codes only. Got {value} instead."
        raise ValueError(msg)
    return code


def _log_likelihoods(labels: list, lookup: Mapping) -> Tuple[np.ndarray, Tuple[np.ndarray, np.ndarray]]:
    """The label code of every value (equal labels share one) and, per label, the natural logarithms of its
    likelihoods under class 0 and class 1."""
    label_codes = {}
    label_of_value = np.array([label_codes.setdefault(label, len(label_codes)) for label in labels],
                              dtype=np.int64)
    pairs = [lookup[label] for label in label_codes]
    likelihoods = [np.array([pair[c] for pair in pairs]) for c in (0, 1)]
    for values in likelihoods:
        if len(values) and values.dtype.kind not in "biuf":
            msg = f"The likelihoods of the lookup must be numbers. Got values of type {values.dtype} instead."
            raise TypeError(msg)
    # ln(0) is -inf and ln of a negative likelihood NaN, as IEEE arithmetic gives them; neither is an error.
    with np.errstate(divide="ignore", invalid="ignore"):
        logs = tuple(np.log(values.astype(np.float64)) for values in likelihoods)
    return label_of_value, logs


def _rewritten_parts(dataset, classes: np.ndarray) -> Tuple[pd.Series, pd.Series, pd.Series]:
    """The protected columns of the three segments with each keyed row's class; rows without a key keep
    their values."""
    old_parts = (dataset.protected_training, dataset.protected_validation, dataset.protected_testing)
    bounds = np.cumsum([0] + [len(part) for part in old_parts])
    parts = []
    for part, start, end in zip(old_parts, bounds[:-1], bounds[1:]):
        part_classes = classes[start:end]
        keyed = part_classes >= 0
        if keyed.all():
            parts.append(pd.Series(part_classes.astype(np.int64), name=part.name))
            continue
        values = part.to_numpy(dtype=object, copy=True)
        values[keyed] = part_classes[keyed].astype(np.int64)
        parts.append(pd.Series(values, name=part.name).infer_objects())
    return tuple(parts)


class _InferredMetricsStep(CalculateMetricsStep):
    """The baseline's metric step over the protected column and the bias parameters that the store holds when
    the step runs: those of the dataset the inference derived."""

    def execute(self, log, pipeline, **kwargs):
        self.protected = pipeline.store.dataset.protected_validation
        self.bias_params = pipeline.store.bias_params
        super().execute(log, pipeline, **kwargs)


class InferProtectedDataPipeline(DataPipeline):
    """The Data Pipeline"""

    TYPE = "infer-protected"
    _metrics_step_class = _InferredMetricsStep

    @checks_arguments(ENCODER_FITS_DATASET, infer_feature=_COLUMN, linked_feature=_COLUMN, data_key_column=_COLUMN,
                      feature_prob_lookup=_LIKELIHOODS, privileged_class=_check_class,
                      **{name: check for name, check in DATA_PIPELINE_CHECKS.items() if name != "refit"})
    def __init__(
        self,
        dataset=None,
        encoder=None,
        bias_params: BiasParams = None,
        model=None,
        metrics=None,
        store=None,
        steps=None,
        infer_feature=None,
        linked_feature: str = None,
        data_key_column=None,
        feature_prob_lookup: Mapping = {},  # noqa: B006 - one shared default; an empty lookup is refused
        privileged_class: int = 0,
        **kwargs,
    ):
        if not infer_feature:
            raise ValueError("infer_feature must be specified.")
        if not linked_feature:
            raise ValueError("linked_feature must be specified.")
        if not feature_prob_lookup:
            raise ValueError("feature_prob_lookup (linked likelihoods) must be specified.")
        super().__init__(dataset, encoder, bias_params, model, metrics, store, steps, **kwargs)
        self.store.infer_feature = infer_feature
        self.store.linked_feature = linked_feature
        self.store.feature_lookup_probs = feature_prob_lookup
        self.store.data_key_column = data_key_column
        self.privileged_class = privileged_class

    def init_steps(self):
        """Build the inference step and the baseline steps on the first run; given steps stay as they are."""
        if self.steps:
            return
        store = self.store
        inference = ProtectedInferenceStep(
            store.infer_feature,
            store.linked_feature,
            store.feature_lookup_probs,
            store.data_key_column,
            privileged_class=self.privileged_class,
        )
        super().init_steps()
        self.steps.insert(0, inference)

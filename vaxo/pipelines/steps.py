"""The catalogue of pipeline steps: each step keeps its constructor's arguments and does its work in `execute`.

Steps are run by `Pipeline.run` as `execute(log, pipeline)`; they read and write the pipeline's store and
fit or ask the pipeline's model wrapper. Defaults are evaluated once, when the module loads, so a mutable
default is shared by every step built without that argument; no step changes one.

Predictions a step makes from the pipeline's model belong to the run that made them: a later run asks
the model again, so a refit between runs is seen. Predictions given to a step are used on every run.
"""
from typing import List

from vaxo.metrics import metric_diff, metric_protected, true_pos_rate
from vaxo.model import _is_given
from vaxo.pipeline import Step

# Metrics that `CalculateMetricsStep` leaves out of each of its three result lists, by name.
_NOT_COMPUTED = ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")
_NOT_PROTECTED = ("individual_fairness_cf",)
_NOT_DIFFERENCED = ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf")


def _fit_when_due(log, model, refit: bool, x, y) -> None:
    """Fit ``model`` on ``x`` and ``y`` unless it holds a fitted model and ``refit`` is false."""
    if _is_given(model.model_fitted):
        if not refit:
            return
        log.info("Refitting model")
    else:
        log.info("Fitting model")
    model.fit(x, y)


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit=True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log, pipeline, **kwargs):
        _fit_when_due(log, pipeline.get_model(), self.refit, self.x, self.y)


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None,
                 metrics: List = [true_pos_rate]):  # noqa: B006 - one shared default, never changed
        self.metrics = metrics
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params

    def execute(self, log, pipeline, **kwargs):
        pred = self.pred if self.pred is not None else pipeline.model.predict(self.x)
        computed, protected, differences = [], [], []
        for metric in self.metrics:
            name = metric.__name__
            arguments = self._metric_arguments(pred)
            if name not in _NOT_COMPUTED:
                computed.append(metric(**arguments))
            if name not in _NOT_PROTECTED:
                protected.append(metric_protected(metric=metric, **arguments))
            if name not in _NOT_DIFFERENCED:
                differences.append(metric_diff(metric=metric, **arguments))
        store = pipeline.store
        name = pipeline.name
        store.computed_metrics[name] = computed
        store.protected_metrics[name] = protected
        store.diff_metrics[name] = differences
        log.info("Computed metrics for the initial dataset")

    def _metric_arguments(self, pred) -> dict:
        bias_params = self.bias_params
        return {
            "pred": pred,
            "label": self.label,
            "protected": self.protected,
            "data": self.x,
            "positive_outcome_label": bias_params.positive_outcome_label,
            "negative_outcome_label": bias_params.negative_outcome_label,
            "privileged": bias_params.privileged,
            "unprivileged": bias_params.unprivileged,
        }

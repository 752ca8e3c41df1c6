"""The metric segment tree over dataset objects.

``VaxoMetricDecisionTree`` searches the validation rows of a dataset for
segments where a model's metric (``accuracy`` unless another is given), or
its difference between the privileged and the unprivileged group
(``metric_diff``), passes the threshold: above it when ``maximize`` is true,
below it otherwise. The model predicts once, over all validation rows, when
the tree is made; the predictions go to the dataset's prediction cache, from
which every node and every side of a candidate split is scored by condition
text. A predictions handler registered (``proxy_calculation_for_type``) under
"predictions" for the exact type of the validation features makes them
instead of the model's ``predict``.
"""
import uuid
from typing import Any, Callable, Optional, Sequence

from vaxo.algorithms.abstract_dataset_decision_tree import (
    SplitMode,
    SplitResult,
    SplitSides,
    TreeNode,
    VaxoBaseDecisionTree,
    overrides,
    prepared_sides,
    score_condition_split,
)
from vaxo.biasparams import BiasParams
from vaxo.calculation_handlers import get_calculation_handler
from vaxo.datasets import AbstractDataset, BiasDataset, DatasetSegment, PredictionCache
from vaxo.metrics import accuracy, metric_diff, metric_value


class VaxoMetricDecisionTree(VaxoBaseDecisionTree):
    def __init__(
        self,
        x: AbstractDataset,
        model,
        metric: Callable = accuracy,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        bias_params: Optional[BiasParams] = None,
        **kwargs,
    ):
        super().__init__(
            x=x,
            threshold=threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            dataset_segment=DatasetSegment.VALIDATION,
            cont_split_mode=SplitMode.PERCENTILES,
            **kwargs,
        )
        self.x = x
        self.metric = metric
        self.model = model
        self.use_metric_diff = use_metric_diff
        self.bias_params = bias_params
        given = bias_params is not None
        self.positive_outcome_label = bias_params.positive_outcome_label if given else None
        self.negative_outcome_label = bias_params.negative_outcome_label if given else None
        self.privileged = bias_params.privileged if given else None
        self.unprivileged = bias_params.unprivileged if given else None
        self.protected = x.get_protected_metric_calculation_params() if isinstance(x, BiasDataset) else None
        if x.number_of_validation_samples == 0:
            raise ValueError("The dataset has no validation data.")
        data, prediction_reference, target, exclude_labels = x.get_metric_calculation_params()
        features = x.features_validation
        self.handler = get_calculation_handler("predictions", type(features))
        self.pred_label = "prediction_" + str(uuid.uuid4())
        if self.handler is not None:
            if model is not None:
                self.pred_data, self.pred_label = self.handler(
                    model, data, prediction_label=self.pred_label, target_label=target,
                    exclude_labels=exclude_labels,
                )
            elif x.has_predictions:
                self.pred_data, self.pred_label = data, prediction_reference
            else:
                msg = (
                    "The 'model' argument is None and the dataset has no predictions: the "
                    "metric tree has nothing to score."
                )
                raise ValueError(msg)
        else:
            if model is None:
                msg = (
                    "The 'model' argument must be a model wrapper when no predictions handler "
                    f"is registered for {type(features).__name__}. Got None instead."
                )
                raise ValueError(msg)
            self.pred_data = data.copy()
            self.pred_data[x.target_name] = target
            self.pred_data[self.pred_label] = model.predict(features)
            if isinstance(x, BiasDataset):
                self.pred_data[x.protected_name] = self.protected
        x.cache_predictions(self.pred_data, self.pred_label, "")

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> SplitResult:
        sides = prepared_sides(self, anode, self._split_sides)
        return score_condition_split(self, anode, split_value, split_feature, split_symbol, sides, log_filters=False)

    def _split_sides(self, anode: TreeNode) -> SplitSides:
        """Candidates are counted and scored over the node's validation rows, made once.

        Below the root, the node's rows get a prediction cache of their own, filled from the
        predictions this tree made. A predictions handler, a dataset without prediction
        cache or a subclass's own scoring keeps every side on the dataset itself.
        """
        segment = DatasetSegment.VALIDATION
        cache = self.x.get_predictions_cache()
        if cache is None or self.handler is not None or overrides(
            self, VaxoMetricDecisionTree, "score_condition", "score_from_cache"
        ):
            return SplitSides(anode.x_dataset, segment, False, lambda own, full: self.score_condition(full))
        dataset = self.x
        if anode.x_mask:
            dataset = self.x.filter(anode.x_mask, segment)
            dataset.cache_predictions(self.pred_data, self.pred_label, anode.x_mask)
            cache = dataset.get_predictions_cache()
        return SplitSides(dataset, segment, True, lambda own, full: self._cached_score(dataset, cache, own))

    def score_condition(self, condition: str) -> Any:
        """The score of the validation rows that meet ``condition`` (all of them for "")."""
        predictions_cache = self.x.get_predictions_cache()
        if predictions_cache is not None:
            return self.score_from_cache(predictions_cache, condition)
        protected = (
            self.x.get_protected_metric_calculation_params(mask=condition)
            if isinstance(self.x, BiasDataset)
            else None
        )
        data, _, label, exclude_labels = self.x.get_metric_calculation_params(mask=condition)
        if self.handler is not None:
            data, pred = self.handler(
                self.model, data, prediction_label=self.pred_label, target_label=label,
                exclude_labels=exclude_labels,
            )
        else:
            pred = self.model.predict(data)
        return self._score(data, pred, label, protected)

    def score_from_cache(self, predictions_cache: PredictionCache, condition: str = "") -> Any:
        """The score of the cached rows that meet ``condition``."""
        return self._cached_score(self.x, predictions_cache, condition)

    def _cached_score(self, dataset: AbstractDataset, predictions_cache: PredictionCache, condition: str) -> Any:
        if self.handler is not None:
            data = predictions_cache.get_data(condition=condition)
        else:
            data, _, _, _ = dataset.get_metric_calculation_params(mask=condition)
        pred = predictions_cache.get_predicted(condition)
        label = predictions_cache.get_target(condition)
        protected = predictions_cache.get_protected(condition)
        return self._score(data, pred, label, protected)

    def _score(self, data, pred, label, protected) -> Any:
        arguments = dict(
            data=data,
            pred=pred,
            label=label,
            positive_outcome_label=self.positive_outcome_label,
            negative_outcome_label=self.negative_outcome_label,
            protected=protected,
            privileged=self.privileged,
            unprivileged=self.unprivileged,
        )
        if self.use_metric_diff:
            result = metric_diff(metric=self.metric, **arguments)
        else:
            result = self.metric(**arguments)
        return metric_value(self.metric, result)

    def get_title(self) -> str:
        return f"{self.metric.__name__} metric RCA Decision Tree"

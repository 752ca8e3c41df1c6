"""The drift segment tree over dataset objects.

``VaxoDriftDecisionTree`` searches a base and a comparison dataset for
segments (the same condition text applied to each) in which the distribution
of one feature, the score feature, differs between the two by more than the
threshold. The difference is a drift measure's value, the population
stability index ``psi`` unless another measure is given; larger means more
drift unless the tree is told to minimise. Node sizes and ``min_samples``
count rows of the base dataset over all its parts.
"""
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
from vaxo.datasets import AbstractDataset, DatasetSegment
from vaxo.drift_measures import kolmogorov_smirnov, ks_untestable, psi, score_type


class VaxoDriftDecisionTree(VaxoBaseDecisionTree):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        score_feature: str,
        measure: Callable = psi,
        maximize: bool = True,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            x=base_dataset,
            y=comparison_dataset,
            threshold=threshold,
            stop_min_threshold=stop_min_threshold,
            stop_max_threshold=stop_max_threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            disjoint_mask=True,
            dataset_segment=DatasetSegment.ALL,
            cont_split_mode=SplitMode.PERCENTILES,
            split_on_features=split_on_features,
            **kwargs,
        )
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.score_feature = score_feature
        self.drift_measure = measure
        self.kwargs = kwargs
        if self.x.number_of_samples == 0:
            raise ValueError("The dataset has no data to use for drift calculation.")

    @property
    def score_type(self) -> type:
        return score_type(self.drift_measure)

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> SplitResult:
        sides = prepared_sides(self, anode, self._split_sides)
        return score_condition_split(self, anode, split_value, split_feature, split_symbol, sides, log_filters=True)

    def _split_sides(self, anode: TreeNode) -> SplitSides:
        """Candidates are counted and scored over the node's rows of both datasets, made once."""
        segment = self.dataset_segment
        if overrides(self, VaxoDriftDecisionTree, "score_condition"):
            return SplitSides(anode.x_dataset, segment, False, lambda own, full: self.score_condition(full))
        base, comparison = self.base_dataset, self.comparison_dataset
        if anode.x_mask:
            base = base.filter(anode.x_mask, segment)
            comparison = comparison.filter(anode.x_mask, segment)
        return SplitSides(base, segment, True, lambda own, full: self._drift(base, comparison, own))

    def score_condition(self, condition: str) -> float:
        """The drift of the score feature between the rows of both datasets that meet ``condition``."""
        return self._drift(self.base_dataset, self.comparison_dataset, condition)

    def _drift(self, base_dataset, comparison_dataset, condition: str) -> float:
        base_values = base_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment
        )
        comparison_values = comparison_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment
        )
        # The Kolmogorov-Smirnov test compares the values present; a sample without any has no score.
        if self.drift_measure is kolmogorov_smirnov and ks_untestable(base_values, comparison_values):
            return None
        drift_value = self.drift_measure(base_values, comparison_values, **self.kwargs)
        return drift_value.value

    def get_title(self) -> str:
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"

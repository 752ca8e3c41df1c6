"""The segment trees: decision trees that search data for segments where a score is off.

The frame trees (over pandas frames) are published here; the drift and metric
trees under names that end in ``Pandas``, and those over dataset objects under
names that end in ``Dataset``, since both families use the same class names.
"""
from vaxo.algorithms.concept_drift_decision_tree import VaxoConceptDriftDecisionTree
from vaxo.algorithms.drift_decision_tree import VaxoDriftDecisionTree as VaxoDriftDecisionTreePandas
from vaxo.algorithms.drift_dataset_decision_tree import (  # noqa: I001 - the published loading order
    VaxoDriftDecisionTree as VaxoDriftDecisionTreeDataset,
)
from vaxo.algorithms.metric_dataset_decision_tree import (
    VaxoMetricDecisionTree as VaxoMetricDecisionTreeDataset,
)
from vaxo.algorithms.metric_decision_tree import (
    VaxoMetricDecisionTree as VaxoMetricDecisionTreePandas,
)
from vaxo.algorithms.bias_decision_trees import (
    VaxoCorrelationDecisionTree,
    VaxoProxyDecisionTree,
    VaxoSkewDecisionTree,
)

__all__ = [
    "VaxoDriftDecisionTreeDataset",
    "VaxoDriftDecisionTreePandas",
    "VaxoMetricDecisionTreeDataset",
    "VaxoMetricDecisionTreePandas",
    "VaxoConceptDriftDecisionTree",
    "VaxoCorrelationDecisionTree",
    "VaxoProxyDecisionTree",
    "VaxoSkewDecisionTree",
]

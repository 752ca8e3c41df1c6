"""The dataset-object family of segment trees: nodes, growth, split search, segments and drawing.

A tree of this family grows a binary decision tree over an ``AbstractDataset``
and never holds rows: every node carries a condition text that the dataset
evaluates (``filter_count`` and the other dataset operations that take a
mask), so the tree works through the dataset interface alone, whatever the
dataset's back-end. ``TreeNode`` is one node, ``BaseDecisionTree`` the
abstract tree and ``VaxoBaseDecisionTree`` the threshold tree from which the
drift and metric trees over dataset objects derive; a concrete tree supplies
``calculate_score`` and ``score_split``.

Conventions:

- Nodes live in the tree's flat ``nodes`` list, the root at 0; links are
  positions, -1 for no parent. Walks use a last-in-first-out work list.
- A threshold tree looks for segments whose score has passed ``threshold``
  above it (``maximize`` true) or below it; comparisons are strict, and a
  score of None never passes. A NaN split score ranks as no score. A score
  compares with the threshold as NumPy compares the score's type with the
  threshold given; the tree reads the threshold back as the Python float that
  gives its scores' type (``score_type``) those answers.
- Condition texts quote names and values for the condition evaluator
  (:func:`vaxo.conditions.quote_name`, :func:`vaxo.conditions.quote_value`);
  so do segment names, which write values as ``get_real_name`` gives them
  (decoded, texts in double quotes), so that a segment's name read by the
  evaluator selects its rows. Numbers are written as plain Python numbers
  (37.5, 40.0, 1e-05).
- A missing value is never a candidate category (no condition selects it by
  equality), nor does it count towards the two categories a split needs. Split scores see the sides as the children hold them: the
  right side of a continuous split is ``> t``, which a row missing the value
  is not in (nor in the left side); that of a categorical split is
  ``!= c``, which holds it.
- The segment read-outs key segments by their (simplified) names; of two
  nodes whose keys coincide, the one visited later is kept, at the place of
  the first.
"""
import logging
import math
import re
from abc import ABCMeta, abstractmethod
from enum import Enum
from typing import Any, Callable, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vaxo._validation import is_missing
from vaxo.algorithms.abstract_decision_tree import (
    AND_SPLITTER_PATTERN,
    SIDE_FLOOR,
    WHITESPACE_SPLITTER_PATTERN,
    ThresholdOfScores,
    _dot_escape,
    bounds_condition,
    choose_side_score,
    complement_condition,
    is_nan,
    list_text,
    name_clauses,
    split_condition,
    value_literal,
)
from vaxo.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vaxo.conditions import name_text, quote_name, quote_value
from vaxo.datasets import AbstractDataset, DatasetSegment

Sizes = Tuple[int, int]
SplitResult = Tuple[Sizes, Optional[Sizes], Tuple[Any, Any], Any]
BestSplit = Tuple[Sizes, Optional[Sizes], str, Any, Any, Tuple[Any, Any]]


def plain(value):
    """``value`` with NumPy scalars and arrays turned into Python numbers, texts and lists.

    Tuples and lists are converted element by element, so their text form
    never shows a NumPy repr such as ``np.float64(0.5)``.
    """
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()]
    if isinstance(value, tuple) and not hasattr(value, "_fields"):
        return tuple(plain(v) for v in value)
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def value_text(value) -> str:
    """The plain text of a value: a text unchanged, an integer in decimal, a float by ``repr``."""
    return str(plain(value))


def condition_clause(feature: str, symbol: str, value) -> str:
    """The condition text ``feature symbol value``, name and value quoted for the evaluator."""
    return f"{quote_name(feature)} {symbol} {quote_value(value)}"


def joined_condition(parent: Optional[str], clause: str) -> str:
    """``clause`` below a parent condition text (None or empty: all rows)."""
    return f"{parent} and {clause}" if parent else clause


def _debug(logger, *pieces):
    """Log the pieces' plain texts, joined, at debug level (nothing is formatted otherwise)."""
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug("".join(value_text(piece) for piece in pieces))


class TreeNode:
    def __init__(
        self,
        x_dataset: AbstractDataset,
        x_mask: str = "",
        y_dataset: Optional[AbstractDataset] = None,
        y_mask: Optional[str] = None,
        depth: int = 0,
        segment_name: str = "",
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        number_of_samples: Optional[int] = None,
    ):
        self.x_dataset = x_dataset
        self.x_mask = x_mask
        self.y_dataset = y_dataset
        self.y_mask = y_mask
        self.parent_index = -1
        self.child_indices = []
        self.score = None
        self.segment_name = segment_name
        if number_of_samples is None:
            number_of_samples = x_dataset.filter_count(x_mask, dataset_segment=dataset_segment)
        self.number_of_samples = number_of_samples
        self.depth = depth

    def isleaf(self) -> bool:
        return len(self.child_indices) == 0


class SplitMode(Enum):
    PERCENTILES = 0
    MEDIAN = 1


def _part_size(x: AbstractDataset, dataset_segment) -> int:
    if dataset_segment == DatasetSegment.ALL:
        return x.number_of_samples
    if dataset_segment == DatasetSegment.VALIDATION:
        return x.number_of_validation_samples
    if dataset_segment == DatasetSegment.TRAINING:
        return x.number_of_training_samples
    if dataset_segment == DatasetSegment.TESTING:
        return x.number_of_testing_samples
    raise ValueError(f"Unknown segment {dataset_segment}")


class BaseDecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        disjoint_mask: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        **kwargs,
    ):
        self.x = x
        self.y = y
        self.nodes = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.dataset_segment = dataset_segment
        self.continuous_split_mode = cont_split_mode
        self.number_of_samples = _part_size(x, dataset_segment)
        self.logger = logging.getLogger(type(self).__name__)

    def is_split_feature(self, acolumn: str) -> bool:
        """Whether the feature named ``acolumn`` is a candidate for splitting when the tree grows."""
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        """The score of the given node."""
        return None

    @abstractmethod
    def better_split_score(
        self, ascore1: Any, ascore2: Any, split1: Optional[Sizes] = None, split2: Optional[Sizes] = None
    ) -> bool:
        """True when the first score is better than the second."""
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> SplitResult:
        """The split of the node at ``split_value`` of the categorical feature ``split_feature``:
        the split sizes in the dataset, in the comparison dataset (or None), the scores of the
        left and right sides and the split score."""
        return None

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> SplitResult:
        """The split of the node at ``split_value`` of the continuous feature ``split_feature``:
        the split sizes in the dataset, in the comparison dataset (or None), the scores of the
        left and right sides and the split score."""
        return None

    def find_best_split(self, anode: TreeNode) -> Optional[BestSplit]:
        """The best split at the node, or None when no candidate has a score."""
        best_split_score = None
        best_split = None
        try:
            for afeature in self.x.feature_names:
                if not self.is_split_feature(afeature):
                    continue
                if self.x.is_categorical_feature(afeature):
                    candidates = self._categories(anode, afeature)
                    scorer, at = self.score_split_categorical, None
                elif self.x.is_continuous_feature(afeature):
                    candidates = self._thresholds(anode, afeature)
                    scorer, at = self.score_split_continuous, " at "
                else:
                    candidates = ()
                for value in candidates:
                    split_datasets1, split_datasets2, (left_score, right_score), ascore = scorer(
                        anode, value, afeature
                    )
                    if at is None:
                        _debug(self.logger, "Split Score = ", ascore)
                    else:
                        _debug(self.logger, "Split Score", at, value, " = ", ascore)
                    if self._empty_side(split_datasets1):
                        continue
                    rival = None if best_split is None else best_split[0]
                    if self.better_split_score(ascore, best_split_score, split_datasets1, rival):
                        _debug(self.logger, 'Previous Best Split "', best_split, '"')
                        best_split_score = ascore
                        best_split = (
                            split_datasets1,
                            split_datasets2,
                            afeature,
                            value,
                            ascore,
                            (left_score, right_score),
                        )
                _debug(self.logger, "Best Split '", best_split, "'")
        finally:
            self._release_prepared_node()
        return best_split

    def _empty_side(self, sizes) -> bool:
        """Whether a split leaves a side without rows while no minimum size rules such nodes out."""
        return self.min_samples <= 0 and sizes is not None and any(size == 0 for size in sizes)

    def _categories(self, anode: TreeNode, afeature: str) -> list:
        """The candidate categories of a feature at the node, ascending: its values that are not
        missing, none when there are fewer than two (as in the frame trees)."""
        cat_items = anode.x_dataset.get_feature_categories(
            name=afeature, dataset_segment=self.dataset_segment, mask=anode.x_mask
        )
        _debug(self.logger, 'Testing split on categorical column "', afeature, '"')
        _debug(self.logger, "'", afeature, "' split values = ", cat_items)
        present = [item for item in cat_items if not is_missing(item)]
        if len(present) < 2:
            _debug(self.logger, "No split")
            return []
        return present

    def _thresholds(self, anode: TreeNode, afeature: str) -> list:
        """The candidate thresholds of a continuous feature at the node, ascending."""
        dataset, segment, mask = anode.x_dataset, self.dataset_segment, anode.x_mask
        _debug(self.logger, "Testing split on continuous column ", afeature, " using ",
               self.continuous_split_mode)
        if dataset.all_identical(afeature, segment, mask=mask):
            _debug(self.logger, "No split")
            return []
        row_values = []
        if self.continuous_split_mode == SplitMode.PERCENTILES:
            if anode.number_of_samples == 0:  # no rows, nothing to divide by
                _debug(self.logger, "No split")
                return []
            quantile_step = max(self.min_samples / float(anode.number_of_samples), 0.01)
            _debug(self.logger, "Quantile Step = ", quantile_step)
            count = int(math.floor(1 / quantile_step))
            c_quantiles = [i * quantile_step for i in range(1, count)]
            if c_quantiles:
                row_values = sorted(set(plain(dataset.quantiles(afeature, c_quantiles, segment, mask=mask))))
        else:
            c_quantiles = [0.5]
        _debug(self.logger, "Quantiles = ", c_quantiles)
        if not row_values:
            split_value = plain(dataset.median(afeature, segment, mask=mask))
            if split_value == dataset.feature_max(afeature, segment, mask=mask):
                split_value = plain(dataset.mean(afeature, segment, mask=mask))
            row_values = [split_value]
        _debug(self.logger, afeature, " split values = ", row_values, " , ", len(row_values))
        return row_values

    def _release_prepared_node(self):
        """Drops what a concrete tree prepared for the node just searched."""
        self.__dict__.pop("_prepared_node", None)

    def stop_split(self, anode: TreeNode) -> bool:
        """True when the splits should stop at this node."""
        return anode.number_of_samples <= self.min_samples

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: int) -> str:
        """The real value that a feature's value stands for."""
        return value_text(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        """Whether the node is valid; the filter of ``get_segments``."""
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        """The simplified form of a segment name."""
        return asegment_name

    def get_title(self) -> str:
        """A title for the tree's DOT drawing."""
        return "Abstract Decision Tree"

    def create_split_node(self, anode: TreeNode, asplit_value: Any, split_symbol: str, column_name: str) -> TreeNode:
        """The child node of a node for a value to split at (``asplit_value``), a split symbol
        from which the segment name is formed (``split_symbol``) and the feature split on
        (``column_name``)."""
        val_real_name = self.get_real_name(column_name, asplit_value)
        asplit_mask = joined_condition(anode.x_mask, condition_clause(column_name, split_symbol, asplit_value))
        y_split_mask = asplit_mask if self.disjoint_mask else None
        split_segment_name = split_condition(column_name, split_symbol, val_real_name)
        parent_segment_name = anode.segment_name
        if parent_segment_name != "":
            asegment_name = f"{parent_segment_name} and {split_segment_name}"
        else:
            asegment_name = split_segment_name
        _debug(self.logger, "Creating split ", asegment_name)
        return TreeNode(
            x_dataset=self.x,
            x_mask=asplit_mask,
            y_dataset=self.y,
            y_mask=y_split_mask,
            depth=anode.depth + 1,
            segment_name=asegment_name,
            dataset_segment=self.dataset_segment,
        )

    def build_decision_tree(self) -> None:
        """Builds the decision tree."""
        self.nodes.clear()
        if self.disjoint_mask:
            root = TreeNode(x_dataset=self.x, y_dataset=self.y, dataset_segment=self.dataset_segment)
        else:
            root = TreeNode(x_dataset=self.x, dataset_segment=self.dataset_segment)
        self.nodes.append(root)
        root.score = self.calculate_score(root)
        positions = {id(root): 0}
        processing_nodes = [root]
        while processing_nodes:
            node = processing_nodes.pop()
            if self.stop_split(node):
                continue
            _debug(self.logger, "Expanding node ", node.segment_name or "root", " with ",
                   node.number_of_samples, " samples and score = ", node.score)
            best_split = self.find_best_split(node)
            if best_split is None:
                continue
            _, _, split_column_name, split_value, split_score, split_scores = best_split
            _debug(self.logger, "Best split is for feature ", split_column_name, " for value ",
                   split_value, " with score ", split_score)
            if self.x.is_categorical_feature(split_column_name):
                symbols = ("==", "!=")
            elif self.x.is_continuous_feature(split_column_name):
                symbols = ("<=", ">")
            else:
                continue
            left = self.create_split_node(node, split_value, symbols[0], split_column_name)
            left.score = split_scores[0]
            right = self.create_split_node(node, split_value, symbols[1], split_column_name)
            right.score = split_scores[1]
            children = (left, right)
            for child in children:
                child.parent_index = positions[id(node)]
                node.child_indices.append(len(self.nodes))
                positions[id(child)] = len(self.nodes)
                self.nodes.append(child)
            processing_nodes.extend(reversed(children))

    # Segment read-outs.

    def _segment_key(self, node: TreeNode, simplify: bool) -> str:
        """A node's key: "all" for the root, else its (simplified) name."""
        if node.segment_name == "":
            return "all"
        return self.simplify_segment_name(node.segment_name) if simplify else node.segment_name

    def _summary(self, node: TreeNode) -> SegmentSummary:
        parent = None if node.parent_index < 0 else self.nodes[node.parent_index].segment_name
        return SegmentSummary(
            business_rule_or_mask=None,
            score=node.score,
            number_of_samples=node.number_of_samples,
            total_number_of_samples=self.number_of_samples,
            raw_business_rule=node.segment_name,
            parent_business_rule=parent,
        )

    def _read_out(self, takes, descend_always: bool, simplify: bool) -> SegmentSummaryDict:
        segments = {}
        work = [0] if self.nodes else []
        while work:
            position = work.pop()
            node = self.nodes[position]
            taken = takes(node)
            if taken:
                # Equal keys name the same rows: the node visited later stays.
                segments[self._segment_key(node, simplify)] = self._summary(node)
            if taken or descend_always:
                work.extend(node.child_indices)
        return segments

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        """Every segment that meets the validity criteria, as a mapping indexed by the
        segments' rules; ``simplify`` decides whether segment names are simplified."""
        return self._read_out(self.is_node_segment_valid, True, simplify)

    def get_all_segments(self, simplify: bool = True, include_segments_below_min=False) -> SegmentSummaryDict:
        """Every segment above the minimum size, as a mapping indexed by the segments' rules;
        ``simplify`` decides whether segment names are simplified."""

        def takes(node):
            return include_segments_below_min or node.number_of_samples > self.min_samples

        return self._read_out(takes, False, simplify)

    def as_dot(self) -> str:
        """The tree as text in the DOT format of Graphviz."""
        statements = []
        work = [0] if self.nodes else []
        while work:
            position = work.pop()
            node = self.nodes[position]
            score = "None" if node.score is None else format(node.score, ".4f")
            color = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            statements.append(
                f'{position} [label = "score = {score}\nsize = {value_text(node.number_of_samples)}", '
                f"color = {color}, shape={shape}]\n"
            )
            for child_position in node.child_indices:
                rule = self.nodes[child_position].segment_name.split(" and ")[-1].strip()
                statements.append(f'{position} -> {child_position} [label = "{_dot_escape(rule)}"]\n')
                work.append(child_position)
        title = _dot_escape(str(self.get_title()))
        return 'digraph {\n labelloc="t"\n label="' + title + '"\n' + "".join(statements) + "\n}"

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        """Whether the node's score exceeds the threshold."""
        return True


class VaxoBaseDecisionTree(ThresholdOfScores, BaseDecisionTree):
    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.config = dict(kwargs)
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.threshold = threshold
        self.stop_min_threshold = stop_min_threshold
        self.stop_max_threshold = stop_max_threshold
        self.num_dtypes = [name for name in x.all_feature_names if x.is_numerical(name)]
        self.split_on_features = x.feature_names if split_on_features is None else split_on_features
        self.cat_sets = {}
        if "encoders" in self.config:
            for name in x.categorical_features:
                self.cat_sets[name] = self._decoded_categories(x, name)
        self.and_splitter = re.compile(AND_SPLITTER_PATTERN)
        self.whitespace_splitter = re.compile(WHITESPACE_SPLITTER_PATTERN)
        super().__init__(
            x,
            y,
            min_samples=min_samples,
            max_depth=max_depth,
            dataset_segment=dataset_segment,
            cont_split_mode=cont_split_mode,
            **self.config,
        )

    def is_split_feature(self, acolumn: str) -> bool:
        """Whether the feature named ``acolumn`` is a candidate for splitting when the tree grows."""
        return acolumn in self.split_on_features

    def better_split_score(
        self, ascore1: Any, ascore2: Any, split1: Optional[Sizes] = None, split2: Optional[Sizes] = None
    ) -> bool:
        # A NaN split score ranks as no score: it never wins and never holds a place.
        if ascore1 is None or is_nan(ascore1):
            return False
        if ascore2 is None or is_nan(ascore2):
            return True
        if ascore1 == ascore2:
            if split1 is None or split2 is None:
                return False
            left1, right1 = split1
            left2, right2 = split2
            return abs(left1 - right1) < abs(left2 - right2)
        return ascore1 > ascore2 if self.maximize else ascore1 < ascore2

    def get_real_name(self, afeature: str, avalue: int) -> str:
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            return value_literal(encoders[afeature].inverse_transform([int(avalue)])[0])
        return value_literal(avalue)

    def _decoded_categories(self, dataset, name) -> set:
        """The categories of an encoded categorical feature of the dataset, decoded by its encoder."""
        codes = [int(value) for value in dataset.get_feature_categories(name)]
        encoders = self.config["encoders"]
        return set(encoders[name].inverse_transform(codes)) if name in encoders else set(codes)

    def _rule_categories(self, label) -> set:
        """The categories of a categorical feature over every row that the tree's rules select: those of
        ``x`` and, where the rules select its rows too (a drift tree's comparison rows), of ``y``. A rule
        is simplified over them all, so that it selects the rows of both that it selected."""
        categories = self.cat_sets[label]
        if not self.disjoint_mask or self.y is None or label not in self.y.categorical_features:
            return categories
        return categories | self._decoded_categories(self.y, label)

    def simplify_segment_name(self, asegment_name: str, quote_cat=False) -> str:
        clauses = name_clauses(asegment_name, self.__dict__.setdefault("_name_clause_memo", {}))
        categorical = {name_text(name): name for name in self.x.categorical_features}
        continuous = {name_text(name) for name in self.x.continuous_features}
        conditions = []
        for name in sorted({clause.name for clause in clauses}, key=quote_name):
            mine = [clause for clause in clauses if clause.name == name]
            if name in categorical:
                conditions.append(self._categorical_condition(categorical[name], mine))
            if name in continuous:
                condition = bounds_condition(mine)
                if condition:
                    conditions.append(condition)
        return " and ".join(conditions)

    def _categorical_condition(self, label, clauses: list) -> str:
        """One condition for the "==" and "!=" clauses of a categorical feature."""
        feature = clauses[0].feature
        equal = [clause.value for clause in clauses if clause.symbol == "=="]
        if equal:
            return f"{feature}  == {equal[0]}"
        excluded = {clause.value for clause in clauses if clause.symbol == "!="}
        if not excluded:
            raise IndexError(f"The segment name has no '==' or '!=' clause on {feature}.")
        if len(excluded) > 1:
            condition = f"not {feature} in {list_text(excluded)}"
        else:
            condition = f"{feature} != {next(iter(excluded))}"
        if label in self.cat_sets:
            condition = complement_condition(feature, self._rule_categories(label), excluded,
                                             texts_match=False) or condition
        return condition

    def stop_split(self, anode: TreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.stop_max_threshold is not None and score == self.stop_max_threshold:
            return True
        if self.stop_min_threshold is not None and score == self.stop_min_threshold:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == np.inf or is_nan(score):
            return True
        passed = self.passes_threshold(score)
        return bool(passed and not self.find_most_granular)

    @abstractmethod
    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> SplitResult:
        """The score of a split of the node at a value, for a feature and a split symbol."""
        return None

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> SplitResult:
        return self.score_split(anode, split_feature=split_feature, split_value=split_value, split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: Any, split_feature: str) -> SplitResult:
        return self.score_split(anode, split_feature=split_feature, split_value=split_value, split_symbol="<=")

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        if anode.score is None:
            return False
        passed = self.passes_threshold(anode.score)
        return bool(passed and anode.number_of_samples >= self.min_samples)

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        if anode.isleaf():
            return False
        work = [self.nodes[i] for i in anode.child_indices]
        while work:
            node = work.pop()
            if self.exceeds_threshold(node):
                return True
            work.extend(self.nodes[i] for i in node.child_indices)
        return False


class SplitSides(NamedTuple):
    """Where the sides of a node's candidate splits are counted and how they are scored.

    With ``own_texts`` false, ``dataset`` is the tree's own and is asked each side's full
    condition (the node's condition and the side's own); with it true, ``dataset`` holds
    the node's rows only (made once per node with the dataset's ``filter``), so that each
    candidate is evaluated against the node's rows alone and is asked the side's own
    condition. Either way a side's count is ``dataset.filter_count(text, segment)``, and
    ``score(own, full)`` scores the side given both texts.
    """

    dataset: AbstractDataset
    segment: DatasetSegment
    own_texts: bool
    score: Callable[[str, str], Any]

    def count(self, own: str, full: str) -> int:
        return self.dataset.filter_count(own if self.own_texts else full, self.segment)


def overrides(tree, cls, *names) -> bool:
    """Whether the tree's class replaces any of ``cls``'s operations ``names``."""
    return any(getattr(type(tree), name) is not getattr(cls, name) for name in names)


def prepared_sides(tree, anode: TreeNode, prepare: Callable[[TreeNode], SplitSides]) -> SplitSides:
    """The split sides of the node being searched, made by ``prepare`` once per node search.

    The search of the node (``find_best_split``) drops them when it ends.
    """
    held = tree.__dict__.get("_prepared_node")
    if held is None or held[0] is not anode:
        held = tree.__dict__["_prepared_node"] = (anode, prepare(anode))
    return held[1]


def score_condition_split(
    tree: VaxoBaseDecisionTree,
    anode: TreeNode,
    split_value: Any,
    split_feature: str,
    split_symbol: str,
    sides: SplitSides,
    log_filters: bool,
) -> SplitResult:
    """The split result of the node's rows that meet ``split_feature split_symbol split_value``
    (the left side) against the rows of the node's other child (the right side).

    Both sides are the rows the children will hold: the right side of a "<=" split is the
    node's rows above the value (a row missing it is on neither side), of an "==" split the
    node's other rows. A side of fewer than SIDE_FLOOR rows leaves the split unscored. Sides
    are scored by ``sides`` when both or neither have ``min_samples`` rows, else only the side
    that has; the split score is the better side score (``choose_side_score``).
    ``log_filters`` adds each scored side's full condition to the log.
    """
    lhs_cond = condition_clause(split_feature, split_symbol, split_value)
    full_condition_lhs = joined_condition(anode.x_mask, lhs_cond)
    num_lhs = sides.count(lhs_cond, full_condition_lhs)
    if split_symbol == "<=":
        rhs_cond = condition_clause(split_feature, ">", split_value)
        full_condition_rhs = joined_condition(anode.x_mask, rhs_cond)
        num_rhs = sides.count(rhs_cond, full_condition_rhs)
    else:
        rhs_cond = "not " + lhs_cond
        full_condition_rhs = joined_condition(anode.x_mask, rhs_cond)
        num_rhs = anode.number_of_samples - num_lhs
    if num_lhs < SIDE_FLOOR or num_rhs < SIDE_FLOOR:
        return (num_lhs, num_rhs), None, (None, None), None
    logger = tree.logger
    what = (split_feature, " ", split_symbol, " ", split_value)
    _debug(logger, *what, " = ", num_lhs, " members not ", *what, " = ", num_rhs, " members")
    min_samples = tree.min_samples
    left_score = right_score = None
    score_left = num_lhs >= min_samples or num_rhs < min_samples
    score_right = num_rhs >= min_samples or num_lhs < min_samples
    if score_left:
        left_score = sides.score(lhs_cond, full_condition_lhs)
    if score_right:
        right_score = sides.score(rhs_cond, full_condition_rhs)
    if score_left:
        _debug(logger, "Score where ", *what, " is ", left_score)
        if log_filters and score_right:
            _debug(logger, "Filter = ", full_condition_lhs)
    if score_right:
        _debug(logger, "Score where not (", *what, ") is ", right_score)
        if log_filters and score_left:
            _debug(logger, "Filter = ", full_condition_rhs)
    score = choose_side_score(left_score, right_score, num_lhs, num_rhs, min_samples, tree.maximize)
    return (num_lhs, num_rhs), None, (left_score, right_score), score

"""Define Abstract Dataset class

The dataset interface is generic over a frame type ``T`` and a column type
``S``. Members that return data come once per segment (suffixes
``_training``, ``_validation``, ``_testing``, rows labelled 0 to n-1) and once
for all segments joined (no suffix: training, validation, then testing rows,
labelled 0 to N-1). A ``mask`` or ``condition`` is a condition text; the
empty text selects every row.
"""
from abc import ABCMeta, abstractmethod
from enum import Enum
from numbers import Number
from typing import Any, Dict, Generic, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union

from vaxo._declarations import of_kind
from vaxo._validation import check_encoders_decode
from vaxo.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vaxo.datasets.backend import DataBackend

T = TypeVar("T")
S = TypeVar("S")

# The two members whose setters are part of the interface.
_SETTABLE_MEMBERS = ("categorical_features", "continuous_features")


class DatasetSegment(Enum):
    ALL = 0
    TRAINING = 1
    VALIDATION = 2
    TESTING = 3


class _DatasetMeta(ABCMeta):
    """Abstract-base-class metaclass that also counts a missing setter as abstract.

    A subclass that overrides a settable member with a read-only property
    would otherwise look complete to the abstract-method check.
    """

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, namespace, **kwargs)
        read_only = {
            member
            for member in _SETTABLE_MEMBERS
            if isinstance(getattr(cls, member, None), property) and getattr(cls, member).fset is None
        }
        if read_only:
            cls.__abstractmethods__ = frozenset(cls.__abstractmethods__ | read_only)
        return cls


class PredictionCache(Generic[T, S], metaclass=ABCMeta):
    @abstractmethod
    def get_data(self, condition: str) -> T:
        pass

    @abstractmethod
    def get_target(self, condition: str = "") -> Union[S, str]:
        pass

    @abstractmethod
    def get_protected(self, condition: str = "") -> Optional[Union[S, str]]:
        pass

    @abstractmethod
    def get_predicted(self, condition: str = "") -> Union[S, str]:
        pass


class AbstractDataset(Generic[T, S], metaclass=_DatasetMeta):
    """Abstract dataset class"""

    # ------------------------------------------------------------ identity and size

    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        pass

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        pass

    @property
    @abstractmethod
    def checksum(self) -> Dict[str, str]:
        pass

    @property
    @abstractmethod
    def history(self) -> List[Tuple[str, str, dict]]:
        pass

    @property
    @abstractmethod
    def id(self) -> str:
        pass

    @property
    @abstractmethod
    def name(self) -> str:
        pass

    @property
    @abstractmethod
    def number_of_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_id_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_date_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_training_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_validation_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_testing_samples(self) -> int:
        pass

    # ------------------------------------------------------------ columns by segment

    @property
    @abstractmethod
    def all_features(self) -> T:
        pass

    @property
    @abstractmethod
    def features(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features(self) -> T:
        pass

    @property
    @abstractmethod
    def features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def target_training(self) -> S:
        pass

    @property
    @abstractmethod
    def features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def target_validation(self) -> S:
        pass

    @property
    @abstractmethod
    def features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def target_testing(self) -> S:
        pass

    @property
    @abstractmethod
    def target(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_name(self) -> Optional[str]:
        pass

    @property
    @abstractmethod
    def has_predictions(self) -> bool:
        pass

    @property
    @abstractmethod
    def prediction(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_training(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_validation(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_testing(self) -> S:
        pass

    @property
    @abstractmethod
    def target_categorical(self) -> bool:
        pass

    @property
    @abstractmethod
    def prediction_categorical(self) -> bool:
        pass

    # ------------------------------------------------------------ feature kinds and names

    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        """Return the names of the categorical features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all categorical
            features in the dataset
        """

    @categorical_features.setter
    @abstractmethod
    def categorical_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        """Returns the names of the continuous features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all continuous
            features in the dataset
        """

    @continuous_features.setter
    @abstractmethod
    def continuous_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def target_name(self) -> str:
        """Return the name of the target

        Returns:
            str: The name of the target
        """

    @property
    @abstractmethod
    def all_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the dataset
        """

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features stored in the dataset excluding the id
        and date features

        Returns:
            Tuple[str, ...]: A list containing the names of all features in the
            dataset excluding the id and date features
        """

    @property
    @abstractmethod
    def id_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store ids

        Returns:
            Tuple[str, ...]: A list containing the names of the id features
        """

    @property
    @abstractmethod
    def date_feature_names(self) -> Tuple[str, ...]:
        """Return the names of the features that store dates

        Returns:
            Tuple[str, ...]: A list containing the names of the date features
        """

    # ------------------------------------------------------------ feature access

    @abstractmethod
    def feature(self, name: str, mask: str = "") -> S:
        """Returns all data in the dataset for the specified feature.

        Args:
            name: The name of the feature.

        Returns:
            S: The data for the specified feature
        """

    @abstractmethod
    def feature_training(self, name: str, mask: str = "") -> S:
        """Returns training data for the specified feature.

        Args:
            name: The name of the feature.

        Returns:
            S: The training data for the specified feature
        """

    @abstractmethod
    def feature_validation(self, name: str, mask: str = "") -> S:
        """Returns validation data for the specified feature.

        Args:
            name: The name of the feature.

        Returns:
            S: The validation data for the specified feature
        """

    @abstractmethod
    def feature_testing(self, name: str, mask: str = "") -> S:
        """Returns testing data for the specified feature.

        Args:
            name: The name of the feature.

        Returns:
            S: The testing data for the specified feature
        """

    # ------------------------------------------------------------ filtering and counting

    @abstractmethod
    def filter(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> "AbstractDataset[T,S]":
        pass

    @abstractmethod
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        pass

    # ------------------------------------------------------------ predicates

    @abstractmethod
    def is_target_categorical(self) -> bool:
        pass

    @abstractmethod
    def is_numerical(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_continuous_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_target_continuous(self) -> bool:
        pass

    @abstractmethod
    def is_id_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_date_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        pass

    # ------------------------------------------------------------ profiles and histogram

    @abstractmethod
    def get_feature_profile(self, afeature: str, feature_vals: List[Any], atype: FeatureType) -> FeatureDataProfile:
        pass

    @abstractmethod
    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        pass

    def _check_data_profile(self) -> None:
        """Raise ``ValueError`` when `generate_data_profile` would refuse the dataset, before anything is stored;
        a dataset whose profile is always made has nothing to refuse."""

    @abstractmethod
    def histogram(self, feature_name: str, bins: int = 15):
        pass

    # ------------------------------------------------------------ segment statistics

    @abstractmethod
    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        pass

    @abstractmethod
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Union[T, S]:
        pass

    @abstractmethod
    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        pass

    @abstractmethod
    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        pass

    @abstractmethod
    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        pass

    @abstractmethod
    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        pass

    @abstractmethod
    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        pass

    @abstractmethod
    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        pass

    @abstractmethod
    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[T, S]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        pass

    # ------------------------------------------------------------ comparisons and data checks

    @abstractmethod
    def compare_feature(self, other_dataset: "AbstractDataset[T, S]", afeature: str) -> bool:
        pass

    @abstractmethod
    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        pass

    @abstractmethod
    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterable:
        pass

    @abstractmethod
    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        pass

    @abstractmethod
    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        pass

    # ------------------------------------------------------------ prediction cache

    @abstractmethod
    def cache_predictions(self, predictions: T, prediction_name: str, condition: str) -> None:
        pass

    def get_predictions_cache(self) -> Optional[PredictionCache[T, S]]:
        return None


@of_kind("dataset", of="any")
def check_dataset(dataset, name: str) -> None:
    """Raise ``TypeError`` for an argument that is no vaxo dataset (None is left to the caller, which names
    what is missing): a frame must go through a dataset builder first."""
    if dataset is None or isinstance(dataset, AbstractDataset):
        return
    _refuse_not_a_dataset(dataset, name)


def _refuse_not_a_dataset(dataset, name: str) -> None:
    msg = (
        f"The '{name}' argument must be a vaxo dataset: make one from a frame with "
        "vaxo.SimpleDatasetBuilder.dataset(frame, label=...) or, for the bias scans, "
        f"vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). Got {type(dataset).__name__} instead."
    )
    raise TypeError(msg)


@of_kind("dataset", of="any")
def check_given_dataset(dataset, name: str) -> None:
    """`check_dataset` of an argument that has no default: None is refused too, as no dataset."""
    if dataset is None:
        _refuse_not_a_dataset(dataset, name)
    check_dataset(dataset, name)


@of_kind("datasets")
def check_dataset_pair(datasets, name: str) -> None:
    """Raise ``TypeError`` for an argument that is no pair of vaxo datasets (base, comparison), such as one dataset
    alone (None and an empty list are left to the caller, which names what is missing): a drift search compares
    the two."""
    if datasets is None or (isinstance(datasets, (list, tuple)) and not datasets):
        return
    if isinstance(datasets, (list, tuple)) and len(datasets) == 2:
        for position, dataset in enumerate(datasets):
            check_dataset(dataset, f"{name}[{position}]")
        return
    held = f"the {type(datasets).__name__} itself" if isinstance(datasets, AbstractDataset) else (
        f"{type(datasets).__name__} of {len(datasets)}" if isinstance(datasets, (list, tuple))
        else type(datasets).__name__)
    msg = (f"The '{name}' argument must be a pair of vaxo datasets (base, comparison), such as [base, comparison]. "
           f"Got {held} instead.")
    raise TypeError(msg)


def encoders_fit(encoders: str, dataset: str):
    """The joint check of the ``encoders`` argument of a root-cause search and the ``dataset`` argument whose
    features its trees split on: each encoder names one of them and decodes its codes (see
    `check_encoders_decode`)."""

    def checked(arguments):
        held = arguments.get(dataset)
        if arguments.get(encoders) and isinstance(held, AbstractDataset):
            check_encoders_decode(arguments[encoders], dataset_column_names(held, predictions=True, protected=True),
                                  held.feature_names, held.feature, encoders)

    return checked


def dataset_column_names(dataset, predictions: bool = False, protected: bool = False) -> list:
    """The names of the dataset's columns: its features (id and date features too), its target and, with
    ``predictions``, its predictions when it has them, and with ``protected`` the protected attribute of a
    bias dataset."""
    names = [*dataset.all_feature_names, dataset.target_name]
    if predictions and dataset.has_predictions:
        names.append(dataset.prediction_name)
    if protected and isinstance(getattr(dataset, "protected_name", None), str) and dataset.protected_name not in names:
        names.append(dataset.protected_name)
    return names

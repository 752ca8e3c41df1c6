"""The bias dataset kind: a simple dataset that also carries a protected attribute.

The protected columns go row for row with the target of their segment;
which protected values are privileged is not the dataset's business.
"""
from abc import abstractmethod
from typing import Any, TypeVar

from vaxo._declarations import of_kind
from vaxo.datasets.abstract_dataset import check_dataset
from vaxo.datasets.simple_dataset import SimpleDataset

T = TypeVar("T")
S = TypeVar("S")


class BiasDataset(SimpleDataset[T, S]):
    """Abstract bias dataset class"""

    @property
    @abstractmethod
    def protected_name(self) -> str:
        pass

    @property
    @abstractmethod
    def protected_training(self) -> S:
        pass

    @property
    @abstractmethod
    def protected_validation(self) -> S:
        pass

    @property
    @abstractmethod
    def protected_testing(self) -> S:
        pass

    @property
    @abstractmethod
    def protected(self) -> S:
        pass

    @abstractmethod
    def get_protected_metric_calculation_params(self, mask: str = "") -> Any:
        pass


@of_kind("dataset", of="bias")
def check_bias_dataset(dataset, name: str) -> None:
    """Raise ``TypeError`` for an argument that is no vaxo bias dataset (None is left to the caller, which names
    what is missing): the bias pipelines measure the groups of its protected attribute."""
    check_dataset(dataset, name)
    if dataset is None or isinstance(dataset, BiasDataset):
        return
    msg = (f"The '{name}' argument must be a vaxo bias dataset, which holds the protected attribute: build one with "
           f"vaxo.BiasDatasetBuilder.dataset(frame, label=..., bias_params=...). Got {type(dataset).__name__} instead.")
    raise TypeError(msg)

"""A plain transcription of the protected-attribute inference, the reference of the inference checks and
of benchmarks/bench_inference.py.

It follows the written algorithm literally: distinct keys in ascending order, and for each key a scan of
every row for the rows of that key (quadratic in the rows when every row is its own key), a dictionary
count of the key's linked values in order of first occurrence, decoding of each counted value through the
linked feature's encoder, and log posteriors summed value by value with `numpy.log`.
"""
import numpy as np
import pandas as pd


def reference_protected_parts(dataset, linked_feature, lookup, key_feature=None, encoder=None,
                              class0_prior=0.5, class1_prior=0.5):
    """The training, validation and testing protected values after inference, as object arrays; rows
    whose key matches no key (a missing key) keep their values."""
    if key_feature:
        keys = [np.asarray(part(key_feature)) for part in
                (dataset.feature_training, dataset.feature_validation, dataset.feature_testing)]
    else:
        n_tr = dataset.number_of_training_samples
        n_va = dataset.number_of_validation_samples
        n_te = dataset.number_of_testing_samples
        keys = [np.arange(0, n_tr), np.arange(n_tr, n_tr + n_va), np.arange(n_tr + n_va, n_tr + n_va + n_te)]
    joined = np.concatenate(keys)
    # A missing key equals no key; leaving it out of the distinct keys also keeps them sortable.
    distinct = np.unique(joined[~pd.isna(joined)])
    linked = dataset.feature(linked_feature).to_numpy()
    with np.errstate(divide="ignore", invalid="ignore"):
        log_prior0, log_prior1 = np.log(class0_prior), np.log(class1_prior)
    parts = [np.asarray(part, dtype=object).copy() for part in
             (dataset.protected_training, dataset.protected_validation, dataset.protected_testing)]
    for key in distinct:
        counted = {}
        for value in linked[joined == key]:
            counted[value] = counted.get(value, 0) + 1
        if encoder and linked_feature in encoder:
            decoded = {}
            for value, count in counted.items():
                decoded[encoder[linked_feature].inverse_transform([int(value)])[0]] = count
            counted = decoded
        posterior0, posterior1 = log_prior0, log_prior1
        with np.errstate(divide="ignore", invalid="ignore"):
            for value, count in counted.items():
                posterior0 += np.log(lookup[value][0]) * count
                posterior1 += np.log(lookup[value][1]) * count
        key_class = 0 if posterior0 >= posterior1 else 1
        for part, part_keys in zip(parts, keys):
            part[part_keys == key] = key_class
    return parts

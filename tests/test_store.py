import pickle
from types import SimpleNamespace

import pytest

from vaxo import store as store_module
from vaxo.store import Store


def test_store_create():
    """Assert the store can be instantiated"""
    s = Store()
    assert s._db == {}
    assert s._parent_store is None
    assert s._pipeline_name is None


def test_store_set_get():
    """The store can store a value and retrieve it"""
    s = Store()
    s.test = "Value"
    assert s.test == "Value"
    assert s._db == {"test": "Value"}


def test_store_missing_value():
    """Missing values throw an error"""
    s = Store()
    with pytest.raises(AttributeError, match="^missing_value$"):
        _ = s.missing_value


def test_store_delete_value():
    """Items can be deleted from the store"""
    s = Store()
    s.test = "A value"
    assert s.test, "s.test not set???"
    del s.test
    with pytest.raises(AttributeError):
        _ = s.test
    with pytest.raises(AttributeError, match="^test$"):
        del s.test


def test_store_chaining():
    """Stores can be "chained" to access data from earlier in the pipeline"""
    parent_store = Store()
    parent_store.model = model = object()
    assert parent_store.model is model
    store = Store(parent_store)
    assert store.model is model
    assert "model" not in store._db


def test_store_chain_saving():
    """Modifying stores only changes their own content"""
    parent_store = Store()
    parent_store.model = original_model = object()
    store = Store(parent_store)
    store.model = updated_model = object()
    assert store.model is updated_model
    assert parent_store.model is original_model


def test_store_chain_missing_value_names_the_item():
    grandparent = Store()
    child = Store(Store(grandparent))
    with pytest.raises(AttributeError, match="^absent$"):
        _ = child.absent
    grandparent.absent = 1
    assert child.absent == 1


def test_store_pipeline():
    """Store has a pipeline associated with it"""
    store = Store()
    store.set_pipeline(SimpleNamespace(name="test-pipeline"))
    assert store._pipeline_name == "test-pipeline"
    assert getattr(store, "test-pipeline") is store
    assert "test-pipeline" not in store._db


def test_store_pipeline_name_is_lower_cased():
    store = Store()
    store.set_pipeline(SimpleNamespace(name="Bias Scan"))
    assert getattr(store, "bias scan") is store
    with pytest.raises(AttributeError):
        getattr(store, "Bias Scan")


def test_store_pipeline_name_reaches_the_parent_store():
    first = Store()
    first.set_pipeline(SimpleNamespace(name="first_pipeline"))
    first.model = first_model = object()
    second = Store(first)
    second.set_pipeline(SimpleNamespace(name="second_pipeline"))
    second.model = object()
    assert second.first_pipeline is first
    assert second.first_pipeline.model is first_model
    assert second.second_pipeline is second


def test_retrieve_pipeline_model():
    """Retrieving stores from older models"""
    Pipeline = pytest.importorskip("vaxo.pipeline").Pipeline
    first_pipeline = Pipeline("first_pipeline", steps=[])
    first_pipeline.store.model = first_model = object()
    second_pipeline = Pipeline("second_pipeline", steps=[], inherit_store=first_pipeline.store)
    second_pipeline.store.model = second_model = object()
    assert first_pipeline.store.model is first_model
    assert second_pipeline.store.model is second_model
    assert second_pipeline.store.first_pipeline.model is first_model


def test_store_default_value():
    """We can set default values on stores"""
    store = Store()
    store.existing_value = "existing!"
    store.set_default("existing_value", "new value!")
    assert store.existing_value == "existing!", "Store should not override existing values with defaults!"
    store.set_default("new", [])
    assert store.new == []


def test_store_default_value_keeps_the_parent_item():
    parent = Store()
    parent.model = model = object()
    child = Store(parent)
    child.set_default("model", object())
    assert child.model is model
    assert "model" not in child._db


def test_pickle_store():
    """We can pickle/unpickle the store"""
    parent = Store()
    parent.set_pipeline(SimpleNamespace(name="Parent"))
    parent.model = "parent model"
    parent.kept = [1, 2]
    store = Store(parent)
    store.test_value = "hello pickle"
    store.dataset = "a dataset"
    store.repaired_datasets = ["a repaired dataset"]
    store.model = "a model"

    unpickled_store = pickle.loads(pickle.dumps(store))

    assert isinstance(unpickled_store, Store)
    assert unpickled_store.test_value == "hello pickle"
    assert list(unpickled_store._db) == ["test_value"]
    for left_out in ("dataset", "repaired_datasets", "model"):
        with pytest.raises(AttributeError):
            getattr(unpickled_store, left_out)
    assert unpickled_store.parent is unpickled_store._parent_store
    assert unpickled_store._parent_store._db == {"kept": [1, 2]}
    # the pickled store keeps what it held
    assert store.test_value == "hello pickle"
    assert store.model == "a model"


def test_pickle_store_reads_the_left_out_names_anew(monkeypatch):
    monkeypatch.setattr(store_module, "NO_PICKLE_ITEMS", {"secret"})
    store = Store()
    store.secret = 1
    store.model = 2
    unpickled = pickle.loads(pickle.dumps(store))
    assert unpickled._db == {"model": 2}


def test_store_get_default_value():
    """The get method on the store will return a default value for things not present"""
    store = Store()
    store.value = "valid"
    assert store.get("value", None) == "valid"
    assert store.get("missing-value", None) is None


def test_store_field_names_written_as_items():
    store = Store()
    store._db = "item"
    store._parent_store = "other item"
    assert store._db == {"_db": "item", "_parent_store": "other item"}
    assert store._parent_store is None


def test_store_pipeline_name_field():
    store = Store()
    store._pipeline_name = "direct"
    assert store._db == {}
    assert store.direct is store
    with pytest.raises(AttributeError):
        del store._pipeline_name
    assert store._pipeline_name == "direct"


def test_store_item_named_after_a_method_is_hidden():
    store = Store()
    store.get = "shadow"
    assert store._db["get"] == "shadow"
    assert callable(store.get)


def test_store_without_state_raises_instead_of_recursing():
    bare = Store.__new__(Store)
    with pytest.raises(AttributeError):
        _ = bare.anything
    with pytest.raises(AttributeError):
        bare.anything = 1

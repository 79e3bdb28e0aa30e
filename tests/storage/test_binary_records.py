"""Binary model rows (joblib bytes) and whole-pipeline records of `model_storage`."""
import json
import logging
import sqlite3
import sys
import threading

import numpy as np
import pytest

import Veltrane


def test_binary_round_trip_and_versioning(store, db_file, query, printed):
    store.save_model_dict("bin", {"k": 1})
    obj = {"weights": np.arange(6.0).reshape(2, 3), "name": "mlp"}
    first = store.save_model_binary(obj, "bin")
    second = store.save_model_binary([1, 2], memory_name="bin", model_type="tree")
    assert printed()[-2:] == [f"\u2705 Memory 'bin' saved as binary (ID: {first})",
                              f"\u2705 Memory 'bin' saved as binary (ID: {second})"]
    assert query(db_file, "SELECT model_type, is_active, typeof(model_binary) FROM model_storage "
                          "ORDER BY id") == [("mlp", 0, "null"), ("mlp", 0, "blob"),
                                             ("tree", 1, "blob")]
    assert store.load_model_binary("bin") == [1, 2]
    assert store.load_model_binary("nobody") is None
    assert printed() == []


def test_binary_rows_are_found_from_any_working_directory(tmp_path, monkeypatch, capsys):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", str(bundle), raising=False)
    monkeypatch.chdir(tmp_path)
    s = Veltrane.ModelStorage(None, "mem", "rel.db")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    row_id = s.save_model_binary({"a": np.ones(3)}, "model")
    assert isinstance(row_id, int)
    np.testing.assert_array_equal(s.load_model_binary("model")["a"], np.ones(3))
    assert not (elsewhere / "rel.db").exists()


def test_unserialisable_object_goes_to_the_logger(store, db_file, query, printed, caplog):
    with caplog.at_level(logging.ERROR, logger="Veltrane"):
        assert store.save_model_binary(threading.Lock(), "bin") is None
    assert [r.getMessage() for r in caplog.records] == [
        "[-] Error handling: cannot pickle '_thread.lock' object"]
    assert printed() == []
    assert query(db_file, "SELECT COUNT(*) FROM model_storage") == [(0,)]


def test_loading_a_json_row_as_binary_raises(store):
    store.save_model_dict("mem", {"k": 1})
    with pytest.raises(EOFError):  # the row's model_binary is NULL
        store.load_model_binary("mem")


def test_whole_pipeline_records(store, db_file, query, printed):
    store.save_model_dict("pipe", {"k": 1})
    payload = {"weights": np.array([0.5, 1.5]), "layers": (3, 4), "name": "p"}
    first = store.save_complete_pipeline("pipe", payload)
    second = store.save_complete_pipeline("pipe", {"x": 1})
    assert second > first
    assert printed()[-2:] == ["\u2705 Integrated pipeline 'pipe' saved"] * 2
    assert query(db_file, "SELECT model_type, model_data, metadata, is_active FROM model_storage "
                          "ORDER BY id") == [
        ("mlp", '{"k": 1}', None, 1),
        ("pipeline", '{"weights": "[0.5 1.5]", "layers": [3, 4], "name": "p"}',
         '{"components": ["weights", "layers", "name"]}', 1),
        ("pipeline", '{"x": 1}', '{"components": ["x"]}', 1)]
    # The newest active row is what the memory reader takes next.
    assert store.load_model_dict("pipe") == {"x": 1}


def test_whole_pipeline_errors_reach_the_caller(store, db_file, query):
    with pytest.raises(TypeError):
        store.save_complete_pipeline("pipe", {(1, 2): 3})
    with sqlite3.connect(db_file) as con:
        con.execute("DROP TABLE model_storage")
    with pytest.raises(sqlite3.OperationalError, match="no such table: model_storage"):
        store.save_complete_pipeline("pipe", {"x": 1})
    with pytest.raises(sqlite3.OperationalError, match="no such table: model_storage"):
        store.load_model_binary("pipe")

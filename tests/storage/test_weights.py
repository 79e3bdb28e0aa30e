"""LSTM weight records and Transformer archives in `weight_storage`, and their restore."""
import io
import json
import sqlite3

import numpy as np
import pytest

LSTM_LINE = "[=] Native store unavailable \u2014 saving the LSTM weights to SQLite"
TF_LINE = "[=] Native store unavailable \u2014 saving the Transformer weights to SQLite"


def weight_rows(query, db_file):
    return query(db_file, "SELECT model_type, is_active, typeof(weights) FROM weight_storage "
                          "ORDER BY id")


def assert_same_models(restored, saved, stubs, tf_source=None):
    tf_source = tf_source or saved
    np.testing.assert_array_equal(restored.network_model.cell.W, saved.network_model.cell.W)
    np.testing.assert_array_equal(restored.network_model.cell.b, saved.network_model.cell.b)
    np.testing.assert_array_equal(restored.network_model.Wy, saved.network_model.Wy)
    np.testing.assert_array_equal(restored.network_model.by, saved.network_model.by)
    for name in stubs.TRANSFORMER_ARRAYS:
        got, want = getattr(restored.model2, name), getattr(tf_source.model2, name)
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)


def test_save_then_load_restores_every_part(store, pipeline, stubs, db_file, query, printed):
    assert store.save_weights("mem", "Pipeline") is None
    assert printed() == [LSTM_LINE, TF_LINE, "[||] Transformer weights saved!",
                         "[||] All Weights dictionary saved!"]
    assert weight_rows(query, db_file) == [("Pipeline", 1, "text"), ("transformer", 1, "blob")]

    text = query(db_file, "SELECT weights FROM weight_storage WHERE model_type = 'Pipeline'")[0][0]
    record = json.loads(text)
    assert list(record) == ["lstm_W", "lstm_b", "Wy", "by", "residual_mean", "residual_std",
                            "quantiles", "n_samples", "saved_at"]
    assert record["quantiles"] == {"0.9": [-0.25, 0.5], "0.95": [-0.5, 0.75], "0.99": [-1.0, 1.5]}
    assert text.startswith('{"lstm_W": [[') and ', "residual_mean": 0.125, "residual_std": 0.5, ' in text
    blob = query(db_file, "SELECT weights FROM weight_storage WHERE model_type = 'transformer'")[0][0]
    assert np.load(io.BytesIO(blob)).files == list(stubs.TRANSFORMER_ARRAYS)

    fresh = stubs.Pipeline(seed=99)
    fresh.lstm_engine.n_samples = 7
    store.pipeline = fresh
    assert store.load_weights("mem") is None
    assert_same_models(fresh, pipeline, stubs)
    engine = fresh.lstm_engine
    assert (engine.residual_mean, engine.residual_std, engine.n_samples) == (0.125, 0.5, 50)
    assert engine.quantiles == {0.9: (-0.25, 0.5), 0.95: (-0.5, 0.75), 0.99: (-1.0, 1.5)}
    assert printed() == ["[||] Transformer weights loaded!", "[=] Transformer weights loaded: True",
                         f"[=] All Weights loaded for mem  (saved at {record['saved_at']})"]


def test_two_saves_keep_one_row_of_each_type(store, pipeline, db_file, query, printed):
    store.save_model_dict("mem", {"k": 1})
    with sqlite3.connect(db_file) as con:
        con.execute("INSERT INTO weight_storage (memory_name, model_type, weights, is_active) "
                    "VALUES ('other', 'Pipeline', '{}', 1)")
    store.save_weights("mem", "Pipeline")
    pipeline.network_model.cell.W = pipeline.network_model.cell.W * 2
    store.save_weights("mem", "Pipeline")
    assert query(db_file, "SELECT id, memory_name, model_type, is_active FROM weight_storage "
                          "ORDER BY id") == [
        (1, "other", "Pipeline", 1), (4, "mem", "Pipeline", 1), (5, "mem", "transformer", 1)]
    record = store._load_weights("mem", "anything")
    np.testing.assert_array_equal(record["lstm_W"], pipeline.network_model.cell.W)


def test_untyped_save_still_replaces_the_pipeline_record(store, db_file, query):
    store.save_weights("mem", "Pipeline")
    store.save_weights("mem")
    assert query(db_file, "SELECT model_type, is_active FROM weight_storage ORDER BY id") == [
        (None, 1), ("transformer", 1)]


def test_weight_table_failures(store, pipeline, db_file, printed):
    con = sqlite3.connect(db_file)
    con.execute("DROP TABLE weight_storage")
    con.commit()
    con.close()
    store.save_weights("mem", "Pipeline")
    # The statements failed: the Transformer save is not attempted.
    assert printed() == [LSTM_LINE, "[-] Cant save Weights due to: no such table: weight_storage"]
    assert store.load_weights("mem") is False
    assert printed() == ["[!] Error handling Weight dict: no such table: weight_storage",
                         "[-] No Saved Weight found: mem", "[=] No saved weights for mem"]
    assert store.load_transformer_weights("mem") is False
    assert printed() == ["[!] Transformer weight load failed: no such table: weight_storage"]


def test_untrained_network_and_engine(store, pipeline, stubs, printed):
    pipeline.network_model.Wy = None
    pipeline.lstm_engine.residual_mean = None
    pipeline.lstm_engine.residual_std = None
    pipeline.lstm_engine.quantiles = {}
    store.save_weights("mem", "Pipeline")
    record = store._load_weights("mem")
    assert (record["Wy"], record["residual_mean"], record["quantiles"]) == (None, None, {})
    assert record["by"] == [0.0]

    fresh = stubs.Pipeline(seed=5)
    store.pipeline = fresh
    printed()
    store.load_weights("mem")
    assert fresh.network_model.Wy is None
    np.testing.assert_array_equal(fresh.network_model.by, [0.0])
    engine = fresh.lstm_engine
    assert (engine.residual_mean, engine.residual_std, engine.quantiles) == (0.0, 1.0, {})


def test_failed_transformer_save_keeps_the_previous_archive(store, pipeline, stubs, db_file, query,
                                                            printed):
    store.save_weights("mem", "Pipeline")
    first_tf = pipeline.model2
    pipeline.network_model.cell.b = pipeline.network_model.cell.b + 1
    pipeline.model2 = None
    printed()
    store.save_weights("mem", "Pipeline")
    assert printed() == [LSTM_LINE, "[-] Cant save Weights due to: "
                         "'NoneType' object has no attribute 'token_embedding'"]
    assert weight_rows(query, db_file) == [("transformer", 1, "blob"), ("Pipeline", 1, "text")]

    fresh = stubs.Pipeline(seed=3)
    store.pipeline = fresh
    store.load_weights("mem")
    np.testing.assert_array_equal(fresh.network_model.cell.b, pipeline.network_model.cell.b)
    saver = stubs.Pipeline()
    saver.model2 = first_tf
    assert_same_models(fresh, pipeline, stubs, tf_source=saver)


def test_rejected_archive_is_reported_and_not_called_saved(store, pipeline, db_file, query,
                                                           printed):
    store.save_weights("mem", "Pipeline")
    with sqlite3.connect(db_file) as con:
        con.execute("CREATE TRIGGER no_archives BEFORE INSERT ON weight_storage "
                    "WHEN NEW.model_type = 'transformer' BEGIN SELECT RAISE(ABORT, 'no archives'); END")
    printed()
    store.save_weights("mem", "Pipeline")
    assert printed() == [LSTM_LINE, TF_LINE, "[!] Transformer weight save failed: no archives"]
    assert weight_rows(query, db_file) == [("transformer", 1, "blob"), ("Pipeline", 1, "text")]


def test_load_without_an_engine_restores_network_and_transformer(store, pipeline, stubs, capsys):
    store.save_weights("mem", "Pipeline")
    fresh = stubs.Pipeline(seed=8)
    fresh.lstm_engine = None
    store.pipeline = fresh
    capsys.readouterr()
    assert store.load_weights("mem") is None
    out = capsys.readouterr()
    assert out.err == ""
    assert [l for l in out.out.splitlines() if l.startswith("[")] == [
        "[=] No LSTM engine yet \u2014 its calibration is not restored",
        "[||] Transformer weights loaded!", "[=] Transformer weights loaded: True",
        out.out.splitlines()[-1]]
    assert fresh.lstm_engine is None
    assert_same_models(fresh, pipeline, stubs)


class StrName(str):
    pass


@pytest.mark.parametrize("method", ["save_transformer_weights", "load_transformer_weights"])
@pytest.mark.parametrize("name,kind", [(None, "NoneType"), (StrName("mem"), "StrName"), (5, "int")])
def test_transformer_weight_methods_take_only_exact_str(store, db_file, query, printed, method,
                                                        name, kind):
    with pytest.raises(TypeError, match=rf"^Argument 'memory_name' has incorrect type "
                                        rf"\(expected str, got {kind}\)$"):
        getattr(store, method)(name)
    assert printed() == []
    assert query(db_file, "SELECT COUNT(*) FROM weight_storage") == [(0,)]


class TestLoadRoads:
    def test_nothing_stored(self, store, pipeline, printed):
        before = pipeline.network_model.cell.W
        assert store.load_weights("nobody") is False
        assert printed() == ["[-] No Saved Weight found: nobody", "[=] No saved weights for nobody"]
        assert pipeline.network_model.cell.W is before

    def test_lstm_row_without_archive(self, store, pipeline, db_file, printed):
        store.save_weights("mem", "Pipeline")
        with sqlite3.connect(db_file) as con:
            con.execute("DELETE FROM weight_storage WHERE model_type = 'transformer'")
        printed()
        assert store.load_weights("mem") is None
        assert printed() == ["[=] No saved transformer weights for mem",
                             "[=] Transformer weights loaded: False"]

    def test_only_an_archive(self, store, db_file, printed):
        store.save_weights("mem", "Pipeline")
        with sqlite3.connect(db_file) as con:
            con.execute("DELETE FROM weight_storage WHERE model_type = 'Pipeline'")
        printed()
        assert store.weight_retrieval("mem") is None
        assert printed() == ["[-] No Saved Weight found: mem"]

    def test_record_that_cannot_be_restored(self, store, db_file, capsys):
        store.save_weights("mem", "Pipeline")
        with sqlite3.connect(db_file) as con:
            con.execute("UPDATE weight_storage SET weights = "
                        "'{\"lstm_W\": [[1.0]], \"lstm_b\": [1.0], \"by\": [0.0], \"quantiles\": [1]}' "
                        "WHERE model_type = 'Pipeline'")
        capsys.readouterr()
        assert store.load_weights("mem") is None
        out = capsys.readouterr()
        assert out.out.splitlines()[-1] == "[!] Cant load any Weights due to: " \
                                           "'list' object has no attribute 'items'"
        assert out.err.splitlines()[-1] == "AttributeError: 'list' object has no attribute 'items'"
        assert store.pipeline.network_model.cell.W.tolist() == [[1.0]]

    def test_archive_missing_an_array(self, store, pipeline, db_file, printed):
        store.save_weights("mem", "Pipeline")
        buf = io.BytesIO()
        np.savez_compressed(buf, token_embedding=np.ones((2, 2)))
        with sqlite3.connect(db_file) as con:
            con.execute("UPDATE weight_storage SET weights = ? WHERE model_type = 'transformer'",
                        (buf.getvalue(),))
        printed()
        assert store.load_transformer_weights("mem") is False
        assert printed() == ["[!] Transformer weight load failed: "
                             "'pos_embedding is not a file in the archive'"]
        np.testing.assert_array_equal(pipeline.model2.token_embedding, np.ones((2, 2)))

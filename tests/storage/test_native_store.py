"""Every road through the optional native store, with the pelmarite stand-in loaded in a fresh
interpreter (the availability flag is fixed when the module loads)."""
import subprocess
import sys

import Veltrane


def test_stand_in_is_not_found_by_a_plain_import(in_tmp):
    probe = subprocess.run([sys.executable, "-c", "import pelmarite"], capture_output=True,
                           text=True, cwd=in_tmp)
    assert probe.returncode != 0 and "No module named 'pelmarite'" in probe.stderr
    assert Veltrane._NATIVE_STORE_AVAILABLE is False


def test_existence_agent_ids_and_parsing(native):
    native("""
    s, out = run(Veltrane.ModelStorage, stubs.Pipeline(), "mem", "rel.db")
    assert out[-1] == "[=] Memory exist: False" and s.id_history == []
    assert calls("verify_memory_exist") == [("rel.db", "mem", "Peer")]

    # The native answer is returned unchanged; the file is opened (and created) all the same.
    wc.save_pipelines_dict("rel.db", "mem", "prediction", "{}")
    s, out = run(Veltrane.ModelStorage, stubs.Pipeline(), "mem", "rel.db")
    assert out[-3:] == ["[=] Memory exist: True", "|| Found Matched ID from memory: mem!",
                        "[+] Got Agent ID Data from Database!"]
    assert s.id_history == [] and calls("load_agent_id") == [("rel.db", "mem")]
    assert run(s.memory_exists, "mem", "Node") == (True, ["[=] Memory exist: True"])

    wc._fail.update({"verify_memory_exist", "load_agent_id"})
    assert run(s.memory_exists, "mem", "Pipeline") == (None, [])
    result, out = run(s.load_agent_id, "mem")
    assert result is None and out == [
        "[!] Cant load agent ID data from DB: pelmarite: load_agent_id failed",
        "[+] Retrieved Agent ID of mem: result: None"]

    result, out = run(s._parse_array_string, "[1 2.5]")
    assert result.dtype == np.float64 and result.tolist() == [1.0, 2.5]
    assert out == ["[+] Data successfully parsed!"]
    assert calls("parse_array_string")[-1] == ("rel.db", "[1 2.5]")
    result, out = run(s._parse_array_string, "[[1 2]\\n [3 4]]")
    assert result.dtype == np.float32 and result.tolist() == [1, 2, 3, 4]
    assert out == ["[!] Data cant be parsed due to: pelmarite: not a number: [1"]
    wc._fail.add("parse_array_string")
    result, out = run(s._parse_array_string, "[5]")
    assert result.dtype == np.float32 and out == [
        "[!] Data cant be parsed due to: pelmarite: parse_array_string failed"]
    """)


def test_memory_dictionaries(native):
    native("""
    pipe = stubs.Pipeline(num_classes=2)
    s, _ = run(Veltrane.ModelStorage, pipe, "mem", "rel.db")
    memory = stubs.pipeline_memory(classes=2)

    # Native save: nothing in SQLite, no row id.
    result, out = run(s.save_model_dict, "mem", memory, "Pipeline", "prediction")
    assert result is None and out == ["[=] Pipelines dictionary saved by the native store",
                                      "\\u2705 Memory 'mem' saved as dict (ID: None)"]
    assert rows(DB, "SELECT COUNT(*) FROM model_storage") == [(0,)]
    (db, name, model_type, text), = calls("save_pipelines_dict")
    assert (db, name, model_type) == ("rel.db", "mem", "prediction")
    assert text == json.dumps(s._prepare_for_serialization(memory), default=str)

    loaded, out = run(s.load_model_dict, "mem")
    assert loaded == json.loads(text) and out == []
    assert calls("load_and_validate_model_dict") == [("rel.db", "mem", 2)]

    # A native None is final, even when SQLite holds the name.
    wc._fail.add("save_pipelines_dict")
    run(s.save_model_dict, "sqlite_only", {"k": [0.1, 0.9]})
    assert run(s.load_model_dict, "sqlite_only") == (None, [])

    # Both native calls failing: the memory goes to SQLite and comes back from there.
    result, out = run(s.save_model_dict, "both", memory, "Pipeline", "probs")
    assert out == ["[!] Cant save Pipelines dictionary due to: pelmarite: save_pipelines_dict failed",
                   f"\\u2705 Memory 'both' saved as dict (ID: {result})"]
    assert isinstance(result, int)
    wc._fail.add("load_and_validate_model_dict")
    loaded, out = run(s.load_model_dict, "both")
    assert loaded == json.loads(text)
    assert out == ["[!] Native store could not load the model dictionary: "
                   "pelmarite: load_and_validate_model_dict failed"]
    wc._fail.clear()

    # Attention memory: the native answer as it comes, None included.
    run(s.save_model_dict, "ens", {"TA": [1, 2]}, "Transformer", "attention")
    assert run(s.load_transformer_dict, "ens") == (
        {"TA": [1, 2]}, ["[+] Transformer attention loaded by the native store"])
    assert run(s.load_transformer_dict, "mem") == (
        None, ["[+] Transformer attention loaded by the native store"])
    assert calls("load_attention_dict")[-1] == ("rel.db", "mem")
    wc._fail.update({"save_pipelines_dict", "load_attention_dict"})
    run(s.save_model_dict, "ens2", {"TA": "[3 4]"}, "Transformer", "attention")
    result, out = run(s.load_transformer_dict, "ens2")
    assert result == {"TA": "[3 4]"} and out == [
        "[=]: pelmarite: load_attention_dict failed \\u2014 loading the Transformer attention "
        "from the SQLite database instead"]
    converted, _ = run(s.memory_retrieval, "ens2", "Transformer")
    assert converted["TA"].tolist() == [3.0, 4.0]
    """)


def test_weights(native):
    native("""
    pipe = stubs.Pipeline()
    s, _ = run(Veltrane.ModelStorage, pipe, "mem", "rel.db")

    # Both records accepted natively: nothing in SQLite, and the SQLite road's closing line
    # is not printed.
    assert run(s.save_weights, "mem", "Pipeline") == (None, [
        "[||] LSTM weights saved by the native store",
        "[||] Transformer weights saved by the native store"])
    assert rows(DB, "SELECT COUNT(*) FROM weight_storage") == [(0,)]
    saved = [(op, args) for op, args in wc._calls if op.startswith("save_")]
    wc._calls.clear()
    assert [(op, args[:2]) for op, args in saved] == [("save_lstm_weights", ("rel.db", "mem")),
                                                      ("save_transformer_weights", ("rel.db", "mem"))]
    assert list(json.loads(saved[0][1][2]))[:2] == ["lstm_W", "lstm_b"]
    assert np.load(io.BytesIO(saved[1][1][2])).files == list(stubs.TRANSFORMER_ARRAYS)

    # The LSTM record accepted natively, the archive refused: the archive goes to SQLite.
    wc._fail.add("save_transformer_weights")
    result, out = run(s.save_weights, "half", "Pipeline")
    assert out == ["[||] LSTM weights saved by the native store",
                   "[!] Native store could not save the Transformer weights: "
                   "pelmarite: save_transformer_weights failed \\u2014 SQLite takes over",
                   "[||] Transformer weights saved!"]
    assert rows(DB, "SELECT memory_name, model_type, is_active FROM weight_storage") == [
        ("half", "transformer", 1)]
    wc._fail.clear()
    calls("save_transformer_weights")

    fresh = stubs.Pipeline(seed=4)
    s.pipeline = fresh
    result, out = run(s.load_weights, "mem")
    assert result is None and out[:3] == [
        "[+] LSTM weights loaded through the native store",
        "[+] Transformer weight data loaded through the native store",
        "[||] Transformer weights loaded!"]
    assert out[3:5] == ["[=] Transformer weights loaded: True", out[4]]
    assert out[4].startswith("[=] All Weights loaded for mem  (saved at ")
    assert np.array_equal(fresh.network_model.cell.W, pipe.network_model.cell.W)
    assert np.array_equal(fresh.model2.output, pipe.model2.output)
    assert fresh.lstm_engine.quantiles == {0.9: (-0.25, 0.5), 0.95: (-0.5, 0.75), 0.99: (-1.0, 1.5)}
    assert calls("load_transformer_weights") == [("rel.db", "mem")]

    # Nothing stored natively: the native None is final for the LSTM record.
    assert run(s.load_weights, "other") == (False, [
        "[+] LSTM weights loaded through the native store", "[=] No saved weights for other"])

    # Native saves failing: SQLite takes both records, and the loads fall back to them.
    wc._fail.update({"save_lstm_weights", "save_transformer_weights"})
    s.pipeline = pipe
    result, out = run(s.save_weights, "sql", "Pipeline")
    assert out == [
        "[!] Native store could not save the LSTM weights: pelmarite: save_lstm_weights failed"
        " \\u2014 SQLite takes over",
        "[!] Native store could not save the Transformer weights: "
        "pelmarite: save_transformer_weights failed \\u2014 SQLite takes over",
        "[||] Transformer weights saved!", "[||] All Weights dictionary saved!"]
    assert rows(DB, "SELECT model_type, is_active FROM weight_storage WHERE memory_name = 'sql' "
                    "ORDER BY id") == [
        ("Pipeline", 1), ("transformer", 1)]

    wc._fail.update({"load_lstm_weights", "load_transformer_weights"})
    fresh = stubs.Pipeline(seed=6)
    s.pipeline = fresh
    result, out = run(s.load_weights, "sql")
    # The SQLite record's text member (saved_at) is offered to the native parser first.
    assert out[:2] == ["[!] Data cant be parsed due to: pelmarite: not a bracketed list of numbers",
                       "[=] Cant load LSTM Weights due to: pelmarite: load_lstm_weights failed"
                       " \\u2014 using SQLite as the fallback"], out
    assert out[2:4] == ["[=] Cant load Transformer weights: pelmarite: load_transformer_weights "
                        "failed \\u2014 SQLite handles the weights", "[||] Transformer weights loaded!"]
    assert np.array_equal(fresh.network_model.cell.b, pipe.network_model.cell.b)
    assert np.array_equal(fresh.model2.W_o, pipe.model2.W_o)

    # An unusable native archive (nothing stored natively) also falls back to SQLite.
    wc._fail.discard("load_transformer_weights")
    result, out = run(s.load_transformer_weights, "sql")
    assert result is True and out == [
        "[=] Cant load Transformer weights: cannot convert 'NoneType' object to bytes"
        " \\u2014 SQLite handles the weights", "[||] Transformer weights loaded!"]
    """)


def test_flag_and_native_store_are_read_at_each_call(store, monkeypatch, printed):
    class Native:
        def verify_memory_exist(self, db_path, name, type_word):
            return f"{db_path}:{name}:{type_word}"

    assert store.memory_exists("mem", "Peer") is False
    monkeypatch.setattr(Veltrane, "_NATIVE_STORE_AVAILABLE", True)
    monkeypatch.setattr(Veltrane, "wc", Native(), raising=False)
    assert store.memory_exists("mem", "Peer") == f"{store.db_path}:mem:Peer"
    monkeypatch.setattr(Veltrane, "_NATIVE_STORE_AVAILABLE", False)
    assert store.memory_exists("mem", "Peer") is False
    assert printed() == ["|| Retrieved Peer Memory: mem", f"[=] Memory exist: {store.db_path}:mem:Peer",
                         "|| Retrieved Peer Memory: mem"]

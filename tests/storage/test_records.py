"""Versioned records: memory dictionaries, answer cache, node registries, peer requests, and the
readers that bring them back."""
import json
import sqlite3
import threading

import numpy as np
import pytest

import Veltrane

# (save a payload under a name, load it back, table)
TABLES = {
    "memory": (lambda s, n, p: s.save_model_dict(n, p, "Pipeline", "prediction"),
               lambda s, n: s.load_model_dict(n), "model_storage"),
    "attention": (lambda s, n, p: s.save_model_dict(n, p, "Transformer", "attention"),
                  lambda s, n: s.load_transformer_dict(n), "model_attn_storage"),
    "cache": (lambda s, n, p: s.save_accurate_cache_dict(n, p),
              lambda s, n: s.load_accurate_cache(n), "accurate_cache_storage"),
    "nodes": (lambda s, n, p: s.save_nodes_dict(n, p, 11),
              lambda s, n: s._load_node_dict(n), "node_storage"),
    "peer": (lambda s, n, p: s.save_peer_needs_dict(n, p, "t", [1]),
             lambda s, n: s.load_peer_request_dict(n, [])[0], "agent_attn_storage"),
}


@pytest.mark.parametrize("kind", TABLES)
def test_two_saves_leave_one_active_row_per_name(store, db_file, query, kind):
    save, load, table = TABLES[kind]
    save(store, "a", {"v": "first"})
    save(store, "b", {"v": "other"})
    save(store, "a", {"v": "second"})
    assert load(store, "a") == {"v": "second"}
    assert load(store, "b") == {"v": "other"}
    assert load(store, "never") is None
    assert query(db_file, f"SELECT memory_name, is_active FROM {table} ORDER BY id") == [
        ("a", 0), ("b", 1), ("a", 1)]


def test_memory_save_lines_row_ids_and_table_choice(store, db_file, query, printed):
    first = store.save_model_dict("m", {"k": 1}, "Pipeline", "prediction")
    second = store.save_model_dict("m", {"k": 2}, model_type="probs", type="Pipeline")
    attention = store.save_model_dict("m", {"a": 1}, "Transformer", "attention")
    lower = store.save_model_dict("m", {"k": 3}, "transformer")
    assert second > first and lower > second
    assert printed() == [f"\u2705 Memory 'm' saved as dict (ID: {i})"
                         for i in (first, second, attention, lower)]
    assert query(db_file, "SELECT model_type, model_data, is_active FROM model_storage") == [
        ("prediction", '{"k": 1}', 0), ("probs", '{"k": 2}', 0), ("mlp", '{"k": 3}', 1)]
    assert query(db_file, "SELECT model_type, is_active FROM model_attn_storage") == [("attention", 1)]
    with pytest.raises(TypeError):
        store.save_model_dict("m")
    with pytest.raises(TypeError):
        store.save_model_dict("m", {}, None, "mlp", "extra")


def test_memory_text_is_sanitised_prepared_and_encoded(store, pipeline, db_file, query):
    seen = []
    pipeline._sanitize_for_storage = lambda obj: seen.append(obj) or {"clean": obj["raw"]}
    store.save_model_dict("m", {"raw": (np.arange(2), np.float32(0.5), {1, 2})})
    assert len(seen) == 1
    assert query(db_file, "SELECT model_data FROM model_storage") == [
        ('{"clean": [[0, 1], "0.5", "{1, 2}"]}',)]


def test_failed_memory_save_reports_and_returns_none(store, db_file, printed, query):
    store.save_model_dict("m", {"k": 1})
    con = sqlite3.connect(db_file)
    con.execute("DROP TABLE model_storage")
    con.commit()
    con.close()
    printed()
    assert store.save_model_dict("m", {"k": 2}) is None
    assert printed() == ["[-] Cant save model memory due to: no such table: model_storage"]


def test_failed_deactivation_rolls_the_insert_back(store, db_file, printed, query):
    store.save_model_dict("m", {"k": 1})
    con = sqlite3.connect(db_file)
    con.execute("CREATE TRIGGER no_update BEFORE UPDATE ON model_storage "
                "BEGIN SELECT RAISE(ABORT, 'frozen rows'); END")
    con.commit()
    con.close()
    printed()
    assert store.save_model_dict("m", {"k": 2}) is None
    assert printed() == ["[-] Cant save model memory due to: frozen rows"]
    assert query(db_file, "SELECT model_data, is_active FROM model_storage") == [('{"k": 1}', 1)]


def test_a_commit_that_stays_locked_raises_with_nothing_written(store, db_file, query, printed):
    """Only the two statements report and go on; the commit's failure reaches the caller.

    A reader's open transaction keeps the commit waiting through the whole busy time-out (5 s).
    """
    store.save_model_dict("m", {"k": 1})
    reader = sqlite3.connect(db_file, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM model_storage").fetchone()
    printed()
    try:
        with pytest.raises(sqlite3.OperationalError, match="^database is locked$"):
            store.save_model_dict("m", {"k": 2})
    finally:
        reader.execute("COMMIT")
        reader.close()
    assert printed() == []
    assert query(db_file, "SELECT model_data, is_active FROM model_storage") == [('{"k": 1}', 1)]
    assert isinstance(store.save_model_dict("m", {"k": 3}), int)


class TestPayloadTexts:
    def test_cache_payload_is_encoded_whole(self, store, db_file, query):
        row = np.linspace(0, 1, 70)
        payload = {"d1": {"features": row, "ids": (1, 2), "conf": np.float64(0.75),
                          "n": np.int32(3), "x": float("nan"), "when": "2024-01-01T00:00:00"}}
        store.save_accurate_cache_dict("mem", payload, "ignored")
        text = query(db_file, "SELECT cache FROM accurate_cache_storage")[0][0]
        assert text == json.dumps(payload, default=str)
        assert '"conf": 0.75, "n": "3", "x": NaN' in text
        loaded = store.load_accurate_cache("mem")
        assert loaded["d1"]["features"] == str(row) and loaded["d1"]["ids"] == [1, 2]
        assert loaded["d1"]["x"] != loaded["d1"]["x"]

    def test_node_keys_come_back_as_text(self, store, db_file, query, printed):
        store.save_nodes_dict("nodes", {5: {"trust": 0.5}, 7: {"trust": 1.0}}, 140234)
        assert query(db_file, "SELECT model_type, node_data, node_id FROM node_storage") == [
            ("Node", '{"5": {"trust": 0.5}, "7": {"trust": 1.0}}', "140234")]
        assert store._load_node_dict("nodes") == {"5": {"trust": 0.5}, "7": {"trust": 1.0}}
        assert printed() == ["[||] Node data dictionary saved!"]

    @pytest.mark.parametrize("save", [
        lambda s: s.save_accurate_cache_dict("m", {(1, 2): "x"}),
        lambda s: s.save_nodes_dict("m", {(1, 2): "x"}, 1),
        lambda s: s.save_peer_needs_dict("m", {(1, 2): "x"}, [], []),
        lambda s: s.save_model_dict("m", {(1, 2): "x"}),
    ])
    def test_tuple_key_raises_before_anything_is_written(self, store, db_file, query, printed,
                                                         save):
        with pytest.raises(TypeError, match="keys must be str, int, float, bool or None"):
            save(store)
        assert printed() == []
        for table in ("model_storage", "accurate_cache_storage", "node_storage", "agent_attn_storage"):
            assert query(db_file, f"SELECT COUNT(*) FROM {table}") == [(0,)]

    def test_peer_record_columns(self, store, db_file, query, printed):
        store.save_peer_needs_dict("mem", np.array([0.25, 0.75]), np.array([[0.5, 0.5]]), [3, 9])
        assert query(db_file, "SELECT model_type, model_attn_data, model_target_pred, agent_id, "
                              "is_active FROM agent_attn_storage") == [
            ("Pipeline", '"[0.25 0.75]"', '"[[0.5 0.5]]"', "[3, 9]", 1)]
        assert printed() == ["|| Peer data Needs dictionary saved!"]

    def test_loader_failures_print_their_lines(self, store, db_file, printed):
        con = sqlite3.connect(db_file)
        con.execute("DROP TABLE node_storage")
        con.execute("INSERT INTO accurate_cache_storage (memory_name, cache, is_active) "
                    "VALUES ('bad', '{oops', 1)")
        con.commit()
        con.close()
        assert store._load_node_dict("n") is None
        assert store.load_accurate_cache("bad") is None
        assert store.save_nodes_dict("n", {}, 1) is None
        assert printed() == [
            "[!] Error handling node dict: no such table: node_storage",
            "[!] Error handling cache dict: Expecting property name enclosed in double quotes: "
            "line 1 column 2 (char 1)",
            "[-] Cant save Node memory due to: no such table: node_storage"]


class TestPeerRequests:
    def test_exclusion_compares_the_stored_text(self, store, capsys):
        store.save_peer_needs_dict("list", "a", "b", [17, 18])
        store.save_peer_needs_dict("single", "c", "d", 17)
        capsys.readouterr()
        assert store.load_peer_request_dict("list", [17, 18]) == ("a", "b")
        assert store.load_peer_request_dict("single", [17]) == (None, None)
        assert store.load_peer_request_dict("single", []) == ("c", "d")
        assert [l for l in capsys.readouterr().out.splitlines() if l.startswith("||")] == [
            "|| Peer request with Agent",
            "|| Retrieved Peer Request memory: list for agent_id: [17, 18]: result: ('\"a\"', '\"b\"')",
            "|| Peer request with Agent",
            "|| Retrieved Peer Request memory: single for agent_id: [17]: result: None",
            "|| Peer request with Agent",
            "|| Retrieved Peer Request memory: single for agent_id: []: result: ('\"c\"', '\"d\"')"]

    def test_a_none_id_excludes_nothing(self, store, printed):
        # A NULL in NOT IN would make the test unknown for every row.
        store.save_peer_needs_dict("mem", "a", "b", [5])
        store.save_peer_needs_dict("single", "c", "d", 7)
        printed()
        assert store.load_peer_request_dict("mem", [None, 7, None]) == ("a", "b")
        assert store.load_peer_request_dict("single", [None, 7]) == (None, None)
        assert store.load_peer_request_dict("single", [None]) == ("c", "d")
        assert printed()[1] == ("|| Retrieved Peer Request memory: mem for agent_id: "
                                "[None, 7, None]: result: ('\"a\"', '\"b\"')")

    def test_a_long_id_history_still_reads(self, store, printed):
        store.save_peer_needs_dict("mem", np.array([0.5, 0.5]), "t", [42, 43])
        history = [42] * 300_000 + ["x", 1.0]
        assert store.load_peer_request_dict("mem", history) == ("[0.5 0.5]", "t")
        assert not [l for l in printed() if "Cant load" in l]

    @pytest.mark.parametrize("agent_id,error", [
        ((1, 2), 'can only concatenate list (not "tuple") to list'),
        (None, "'NoneType' object is not iterable"),
        ([{"a": 1}], "Error binding parameter 2: type 'dict' is not supported"),
    ])
    def test_bad_exclusion_lists_give_nothing(self, store, printed, agent_id, error):
        store.save_peer_needs_dict("mem", 1, 2, [3])
        printed()
        assert store.load_peer_request_dict("mem", agent_id) == (None, None)
        assert printed() == ["|| Peer request with Agent",
                             "|| Cant load peer request memory due to: " + error]


class TestRetrieval:
    def test_peer_without_a_record_raises(self, store):
        with pytest.raises(TypeError, match="^cannot unpack non-iterable NoneType object$"):
            store.memory_retrieval("nobody", "Peer")

    def test_peer_pair_is_converted(self, store, printed):
        store.save_peer_needs_dict("mem", np.array([0.2, 0.8]), np.array([0.1, 0.9]), [1])
        store.id_history = [1]
        first, second = store.memory_retrieval("mem", "Peer")
        np.testing.assert_allclose(first, [0.2, 0.8])
        np.testing.assert_allclose(second, [0.1, 0.9])
        assert first.dtype == np.float32

    def test_peer_with_a_single_value_pair_raises_value_error(self, store):
        store.save_peer_needs_dict("mem", "[1 2 3]", None, [1])
        with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
            store.memory_retrieval("mem", "Peer")

    @pytest.mark.parametrize("type_func", ["Node", "Transformer", "Pipeline", "transformer", None])
    def test_missing_memories_give_empty_dicts(self, store, printed, type_func):
        assert store.memory_retrieval("nobody", type_func) == {}
        assert printed()[-1] == "[-] No memory found: nobody"
        assert store.memory_retrieval(type_func=type_func) == {}
        assert printed()[-1] == "[-] No memory found: None"

    def test_kinds_read_their_tables(self, store, printed):
        store.save_model_dict("m", {"p": "[0.1 0.9]"}, "Pipeline")
        store.save_model_dict("m", {"a": "[1 2]"}, "Transformer", "attention")
        store.save_nodes_dict("m", {3: {"t": "[0.5]"}}, 1)
        store.save_model_dict("e", {}, "Pipeline")
        np.testing.assert_allclose(store.memory_retrieval("m")["p"], [0.1, 0.9], rtol=1e-6)
        assert list(store.memory_retrieval("m", "transformer")) == ["p"]
        np.testing.assert_array_equal(store.memory_retrieval("m", "Transformer")["a"], [1, 2])
        np.testing.assert_array_equal(store.memory_retrieval("m", "Node")["3"]["t"], [0.5])
        printed()
        assert store.memory_retrieval("e") == {}
        assert printed() == []

    def test_fix_corrupted_memory(self, store, db_file, query, printed):
        store.save_model_dict("m", {"k": 1})
        store.save_model_dict("m", {"a": 1}, "Transformer")
        store.save_accurate_cache_dict("m", {"c": 1})
        printed()
        assert store.fix_corrupted_memory("m") is None
        assert store.fix_corrupted_memory("nothing") is None
        assert printed() == ["[\u2705] Cleared corrupted memory for m",
                             "[\u2705] Cleared corrupted memory for nothing"]
        assert store.memory_exists("m", "Pipeline") is False
        assert store.memory_exists("m", "Transformer") is False
        assert store.memory_exists("m", "Accurate-cache") is True
        assert query(db_file, "SELECT COUNT(*) FROM model_storage WHERE is_active = 0") == [(1,)]
        assert store.memory_retrieval("m") == {}

    def test_fix_reports_database_errors(self, store, db_file, printed):
        con = sqlite3.connect(db_file)
        con.execute("DROP TABLE model_attn_storage")
        con.commit()
        con.close()
        store.save_model_dict("m", {"k": 1})
        printed()
        assert store.fix_corrupted_memory("m") is None
        assert printed() == ["[!] Failed to clear memory: no such table: model_attn_storage"]
        assert store.memory_exists("m") is True  # the first UPDATE was rolled back


def test_concurrent_saves_on_one_file_all_succeed(store, db_file, query, capsys):
    errors = []

    def saver(worker):
        try:
            for i in range(25):
                store.save_model_dict(f"w{worker}", {"i": i, "row": np.arange(70) * 0.5})
                store.save_peer_needs_dict(f"w{worker}", [i], [i], [worker])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=saver, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out = capsys.readouterr().out
    assert not errors
    assert "locked" not in out and "Cant save" not in out
    assert out.count("saved as dict (ID: ") == 100
    assert query(db_file, "SELECT COUNT(*), SUM(is_active) FROM model_storage") == [(100, 4)]
    assert query(db_file, "SELECT memory_name, model_data FROM model_storage WHERE is_active = 1 "
                          "ORDER BY memory_name")[0][1].startswith('{"i": 24, ')


def test_a_save_waiting_on_a_lock_lets_other_threads_run(store, db_file, printed):
    """The busy wait happens without the GIL: the lock holder (a Python thread) can finish."""
    holder = sqlite3.connect(db_file, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    done = threading.Event()
    result = []
    worker = threading.Thread(target=lambda: (result.append(store.save_model_dict("m", {"k": 1})),
                                              done.set()))
    worker.start()
    # If the waiting save held the GIL, this thread could not release the lock in time.
    assert not done.wait(0.3)
    holder.execute("COMMIT")
    holder.close()
    worker.join(10)
    assert result and isinstance(result[0], int)
    assert "locked" not in " ".join(printed())


@pytest.mark.parametrize("damage,call,lines", [
    ("UPDATE model_storage SET model_data = 'not json'", lambda s: s.load_model_dict("m"),
     ["[!] Error loading model dict: Expecting value: line 1 column 1 (char 0)"]),
    ("UPDATE model_storage SET model_data = NULL", lambda s: s.load_model_dict("m"),
     ["[!] Error loading model dict: the JSON object must be str, bytes or bytearray, not NoneType"]),
    ("DROP TABLE model_storage", lambda s: s.load_model_dict("m"),
     ["[!] Error loading model dict: no such table: model_storage"]),
    ("UPDATE model_attn_storage SET model_data = '{'", lambda s: s.load_transformer_dict("m"),
     ["[!] Error handling attention dict: Expecting property name enclosed in double quotes: "
      "line 1 column 2 (char 1)"]),
    ("DROP TABLE model_attn_storage", lambda s: s.memory_retrieval("m", "Transformer"),
     ["[!] Error handling attention dict: no such table: model_attn_storage",
      "[-] No memory found: m"]),
    ("DROP TABLE model_storage", lambda s: s.memory_retrieval("m"),
     ["[!] Error loading model dict: no such table: model_storage", "[-] No memory found: m"]),
])
def test_reader_failures_report_and_give_nothing(store, db_file, printed, damage, call, lines):
    store.save_model_dict("m", {"k": [0.5, 0.5]})
    store.save_model_dict("m", {"a": 1}, "Transformer")
    con = sqlite3.connect(db_file)
    con.execute(damage)
    con.commit()
    con.close()
    printed()
    result = call(store)
    assert result is None or result == {}
    assert printed() == lines

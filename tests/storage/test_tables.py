"""The database file: where it lives, its six tables, the console recovery, the existence test
and the agent-id history read at construction."""
import os
import sqlite3
import sys

import pytest

import Veltrane

SUCCESS_LINES = [
    "|| Update Saved to database! ",
    "|| Update Attention Saved to database! ",
    "|| Update Agent Saved to database! ",
    "|| Update Node Saved to database! ",
    "|| Update cached to database! ",
]

COLUMNS = {
    "model_storage": ["model_version TEXT", "model_type TEXT",
                      "model_data TEXT,  -- JSON string for dict",
                      "model_binary BLOB,  -- For pickle files", "trained_on TEXT",
                      "metadata TEXT,  -- JSON for extra info"],
    "model_attn_storage": ["model_type TEXT", "model_data TEXT"],
    "agent_attn_storage": ["model_type TEXT", "model_attn_data TEXT", "model_target_pred TEXT",
                           "agent_id TEXT"],
    "node_storage": ["model_type TEXT", "node_data TEXT", "node_id TEXT"],
    "weight_storage": ["model_type TEXT", "weights TEXT"],
    "accurate_cache_storage": ["cache TEXT"],
}


def test_fresh_file_gets_six_tables_and_five_lines(in_tmp, capsys, query):
    path = str(in_tmp / "fresh.db")
    s = Veltrane.ModelStorage(None, "mem", path)
    out = capsys.readouterr().out.splitlines()

    assert [l for l in out if l.startswith("|| Update")] == SUCCESS_LINES
    module_dir = os.path.dirname(os.path.abspath(Veltrane.__file__))
    assert out[:4] == ["Running as script, path: " + module_dir,
                       "Looking for database at: " + path, "Database exists: False",
                       SUCCESS_LINES[0]]
    assert out.count("Database exists: True") == 6  # five more setups and the existence test
    assert out[-1] == "|| Retrieved Peer Memory: mem"
    assert s.__dict__ == {"pipeline": None, "db_path": path, "memory_name": "mem", "id_history": []}

    schema = dict(query(path, "SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                              "AND name != 'sqlite_sequence'"))
    assert set(schema) == set(COLUMNS)
    for table, own in COLUMNS.items():
        stmt = [l.strip() for l in schema[table].splitlines()]
        assert stmt[0] == "CREATE TABLE " + table
        body = [l for l in stmt[1:] if l not in ("(", ")")]
        expected = ["id INTEGER PRIMARY KEY AUTOINCREMENT,", "memory_name TEXT,"]
        expected += [c if "--" in c else c + "," for c in own]
        expected += ["is_active INTEGER DEFAULT 0,", "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP"]
        assert body == expected


def test_second_store_keeps_rows_and_prints_lines_again(store, db_file, capsys, query):
    store.save_accurate_cache_dict("mem", {"a": 1})
    before = query(db_file, "SELECT * FROM accurate_cache_storage")
    capsys.readouterr()
    Veltrane.ModelStorage(None, "other", db_file)
    out = capsys.readouterr().out.splitlines()
    assert [l for l in out if l.startswith("|| Update")] == SUCCESS_LINES
    assert query(db_file, "SELECT * FROM accurate_cache_storage") == before


class TestRecoveryPrompt:
    """Neither the resolved path nor db_path can be opened: every setup asks for a file."""

    @pytest.fixture
    def bad_path(self, in_tmp):
        return str(in_tmp / "no_such_dir" / "x.db")

    def test_empty_answer_skips_each_table(self, bad_path, monkeypatch, capsys):
        prompts = []
        monkeypatch.setattr("builtins.input", lambda prompt: prompts.append(prompt) or "")
        s = Veltrane.ModelStorage(None, "mem", bad_path)
        out = [l for l in capsys.readouterr().out.splitlines() if l.startswith(("||", "[!]"))]
        assert prompts == ["|| Insert Database filepath: "] * 6
        assert out == ["|| Cant Update Database: unable to open database file",
                       "|| Skipping Database Modification..."] * 6 + [
                       "[!] Database error: unable to open database file"]
        assert s.id_history == []

    def test_typed_path_receives_that_table_silently(self, bad_path, in_tmp, monkeypatch, capsys,
                                                     query):
        answers = iter(["typed.db", " ", "", "", "", ""])
        monkeypatch.setattr("builtins.input", lambda prompt: next(answers))
        Veltrane.ModelStorage(None, "mem", bad_path)
        out = capsys.readouterr().out.splitlines()
        assert out.count("|| Skipping Database Modification...") == 4
        assert not [l for l in out if l.startswith("|| Update")]
        tables = "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"
        assert query(str(in_tmp / "typed.db"), tables) == [("model_storage",)]
        # A blank answer is a file name like any other.
        assert query(str(in_tmp / " "), tables) == [("model_attn_storage",)]

    @pytest.mark.parametrize("error", [EOFError, KeyboardInterrupt])
    def test_prompt_errors_escape_the_constructor(self, bad_path, monkeypatch, error):
        def closed_stdin(prompt):
            raise error()
        monkeypatch.setattr("builtins.input", closed_stdin)
        with pytest.raises(error):
            Veltrane.ModelStorage(None, "mem", bad_path)

    def test_unusable_typed_path_escapes(self, bad_path, in_tmp, monkeypatch):
        monkeypatch.setattr("builtins.input", lambda prompt: str(in_tmp / "nope" / "y.db"))
        with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
            Veltrane.ModelStorage(None, "mem", bad_path)


class TestOpenRule:
    def test_frozen_bundle_places_a_relative_file_in_meipass(self, in_tmp, monkeypatch, capsys,
                                                             query):
        bundle = in_tmp / "bundle"
        bundle.mkdir()
        monkeypatch.setattr(sys, "frozen", True, raising=False)
        monkeypatch.setattr(sys, "_MEIPASS", str(bundle), raising=False)
        s = Veltrane.ModelStorage(None, "mem", "rel.db")
        capsys.readouterr()
        assert s.get_database_path() == str(bundle / "rel.db")
        assert capsys.readouterr().out.splitlines() == [
            "Running as EXE, temp path: " + str(bundle),
            "Looking for database at: " + str(bundle / "rel.db"), "Database exists: True"]
        assert not (in_tmp / "rel.db").exists()
        s.save_accurate_cache_dict("mem", {"k": 1})
        assert query(str(bundle / "rel.db"), "SELECT cache FROM accurate_cache_storage") == [('{"k": 1}',)]

    @pytest.mark.parametrize("meipass", ["missing_dir", None])
    def test_unopenable_resolved_path_falls_back_to_working_directory(self, in_tmp, monkeypatch,
                                                                      capsys, query, meipass):
        monkeypatch.setattr(sys, "frozen", True, raising=False)
        if meipass is None:  # a frozen flag without _MEIPASS: resolving raises
            monkeypatch.delattr(sys, "_MEIPASS", raising=False)
        else:
            monkeypatch.setattr(sys, "_MEIPASS", str(in_tmp / meipass), raising=False)
        s = Veltrane.ModelStorage(None, "mem", "rel.db")
        out = capsys.readouterr().out.splitlines()
        assert [l for l in out if l.startswith("|| Update")] == SUCCESS_LINES
        s.save_nodes_dict("mem", {1: "a"}, 7)
        assert query(str(in_tmp / "rel.db"), "SELECT node_data, node_id FROM node_storage") == [
            ('{"1": "a"}', "7")]

    def test_absolute_path_is_used_unchanged(self, in_tmp, monkeypatch, capsys):
        monkeypatch.setattr(sys, "frozen", True, raising=False)
        monkeypatch.setattr(sys, "_MEIPASS", str(in_tmp / "elsewhere"), raising=False)
        path = str(in_tmp / "abs.db")
        s = Veltrane.ModelStorage(None, "mem", path)
        assert s.get_database_path() == path
        assert os.path.exists(path)


TYPE_TABLE = [
    ("Transformer", "model_attn_storage", "|| Retrieved Attention: "),
    ("Peer", "agent_attn_storage", "|| Retrieved Peer Memory: "),
    ("Accurate-Cache", "accurate_cache_storage", "|| Retrieved Accurate Fact Cache Memory for memory: "),
    ("Accurate-cache", "accurate_cache_storage", "|| Retrieved Accurate Fact Cache Memory for memory: "),
    ("Node", "node_storage", None),
    ("transformer", "model_storage", "|| Retrieved Memory: "),
    ("Pipeline", "model_storage", "|| Retrieved Memory: "),
    (None, "model_storage", "|| Retrieved Memory: "),
]


@pytest.mark.parametrize("type_word,table,line", TYPE_TABLE)
def test_memory_exists_asks_the_table_of_its_type(store, db_file, printed, type_word, table,
                                                  line):
    con = sqlite3.connect(db_file)
    for t in COLUMNS:
        # "x" is active only in the table under test; "old" only in inactive rows.
        con.execute(f"INSERT INTO {t} (memory_name, is_active) VALUES ('x', ?)", (int(t == table),))
        con.execute(f"INSERT INTO {t} (memory_name, is_active) VALUES ('old', 0)")
    con.commit()
    con.close()
    assert store.memory_exists("x", type=type_word) is True
    assert store.memory_exists("old", type_word) is False
    expected = [] if line is None else [line + "x", line + "old"]
    assert printed() == expected


def test_memory_exists_reports_database_errors_as_false(in_tmp, capsys):
    s = Veltrane.ModelStorage(None, "mem", str(in_tmp / "a.db"))
    sqlite3.connect(str(in_tmp / "bare.db")).close()  # a file without the tables
    s.db_path = str(in_tmp / "bare.db")
    capsys.readouterr()
    assert s.memory_exists("x", "Peer") is False
    (in_tmp / "junk.db").write_bytes(b"not a database at all " * 20)
    s.db_path = str(in_tmp / "junk.db")
    assert s.memory_exists("x") is False
    out = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[!]")]
    assert out == ["[!] Database error: no such table: agent_attn_storage",
                   "[!] Unexpected error in handling memory: file is not a database"]


class TestAgentIdHistory:
    def test_constructor_loads_the_stored_id_list(self, store, db_file, capsys):
        store.save_peer_needs_dict("mem", [0.5], [0.5], [5, 6])
        capsys.readouterr()
        s = Veltrane.ModelStorage(None, "mem", db_file)
        out = [l for l in capsys.readouterr().out.splitlines() if not l.startswith(
            ("Running", "Looking", "Database", "|| Update"))]
        assert out == ["|| Retrieved Peer Memory: mem", "|| Found Matched ID from memory: mem!",
                       "[+] Retrieved Agent ID of mem: result: ('[5, 6]',)"]
        assert s.id_history == [5, 6]

    def test_missing_row_prints_none(self, store, printed):
        assert store.load_agent_id("nobody") is None
        assert printed() == ["[+] Retrieved Agent ID of nobody: result: None"]

    @pytest.mark.parametrize("stored,error", [
        ("not json", "Expecting value: line 1 column 1 (char 0)"),
        (None, "the JSON object must be str, bytes or bytearray, not NoneType"),
    ])
    def test_unreadable_ids_give_none(self, store, db_file, printed, stored, error):
        con = sqlite3.connect(db_file)
        con.execute("INSERT INTO agent_attn_storage (memory_name, agent_id, is_active) "
                    "VALUES ('bad', ?, 1)", (stored,))
        con.commit()
        con.close()
        assert store.load_agent_id("bad") is None
        assert printed()[-1] == "[-] Error loading ID from database: " + error


def open_handles(path):
    """Descriptors of this process open on `path` or its journal."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(os.path.join("/proc/self/fd", fd))
        except OSError:
            continue
        if target.startswith(path):
            found.append(target)
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_every_operation_closes_its_connection(store, stubs, db_file, capsys):
    """On success and on every kind of failure (missing tables, bad rows, raised errors)."""
    def everything():
        calls = [
            lambda: store.memory_exists("m", "Peer"), lambda: store.load_agent_id("m"),
            lambda: store.save_model_dict("m", {"k": [0.5, 0.5]}),
            lambda: store.save_model_dict("m", {"a": 1}, "Transformer"),
            lambda: store.load_model_dict("m"), lambda: store.load_transformer_dict("m"),
            lambda: store.memory_retrieval("m", "Peer"), lambda: store.fix_corrupted_memory("m"),
            lambda: store.save_accurate_cache_dict("m", {"c": 1}),
            lambda: store.load_accurate_cache("m"), lambda: store.save_nodes_dict("m", {1: 2}, 3),
            lambda: store._load_node_dict("m"), lambda: store.save_peer_needs_dict("m", 1, 2, [3]),
            lambda: store.load_peer_request_dict("m", None), lambda: store.save_weights("m", "Pipeline"),
            lambda: store.load_weights("m"), lambda: store.load_transformer_weights("m"),
            lambda: store.save_model_binary([1], "b"), lambda: store.load_model_binary("b"),
            lambda: store.load_model_binary("m"), lambda: store.save_complete_pipeline("p", {"x": 1}),
            lambda: store.save_complete_pipeline("p", {(1,): 1}),
        ]
        for call in calls:
            try:
                call()
            except Exception:
                pass

    everything()
    assert open_handles(db_file) == []
    con = sqlite3.connect(db_file)
    con.execute("UPDATE agent_attn_storage SET agent_id = 'not json'")
    con.execute("UPDATE weight_storage SET weights = x'00' WHERE model_type = 'transformer'")
    con.commit()
    con.close()
    everything()
    assert open_handles(db_file) == []
    con = sqlite3.connect(db_file)
    for table in COLUMNS:
        con.execute(f"DROP TABLE {table}")
    con.commit()
    con.close()
    everything()
    assert open_handles(db_file) == []
    capsys.readouterr()

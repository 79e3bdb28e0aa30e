"""Per-call cost of the memory store on the prediction path.

Times 200 rounds of `save_model_dict` + `load_model_dict` on a realistic prediction memory and of
`save_peer_needs_dict` + `load_peer_request_dict`, and the same work done in Python with the
interpreter's `sqlite3` and `json` on a second file: the same path resolution and console lines,
the same statements and transactions, the same JSON, the same repair of the loaded memory.
Console output goes to os.devnull. Prints both times and the ratio (Python / Veltrane; >= 1.0
means the store is no slower than the interpreter's binding doing the same work).

    python benchmarks/bench_store.py [rounds]
"""
import contextlib
import json
import os
import sqlite3
import sys
import tempfile
import time

import numpy as np

import Veltrane

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 200


class Pipeline:
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 2


def realistic_memory(rng):
    probs = rng.dirichlet(np.ones(2), size=64)
    return {
        "TW": (rng.integers(0, 500, size=(64, 16)), probs.argmax(axis=1).tolist()),
        "TP": (rng.random((64, 70)), probs),
    }


class PythonStore:
    """The store's steps for these four operations, written with sqlite3 and json."""

    def __init__(self, db_path):
        self.db_path = db_path
        self.pipeline = Pipeline()
        # The same six tables as the store's file: every connection reads the schema.
        Veltrane.ModelStorage(None, "schema", db_path)

    def get_database_path(self):
        base = os.path.dirname(os.path.abspath(Veltrane.__file__))
        print(f"Running as script, path: {base}")
        path = os.path.join(base, self.db_path)
        print(f"Looking for database at: {path}")
        print(f"Database exists: {os.path.exists(path)}")
        return path

    def connect(self):
        try:
            return sqlite3.connect(self.get_database_path(), isolation_level=None)
        except Exception:
            return sqlite3.connect(self.db_path, isolation_level=None)

    def prepare(self, obj):
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if isinstance(obj, dict):
            return {k: self.prepare(v) for k, v in obj.items()}
        if isinstance(obj, (list, tuple)):
            return [self.prepare(v) for v in obj]
        return obj

    def save_model_dict(self, name, memory, type=None, model_type="mlp"):
        con = self.connect()
        try:
            text = json.dumps(self.prepare(self.pipeline._sanitize_for_storage(memory)), default=str)
            con.execute("BEGIN IMMEDIATE")
            cur = con.execute("INSERT INTO model_storage (memory_name, model_type, model_data, "
                              "is_active) VALUES (?, ?, ?, ?)", (name, model_type, text, 1))
            con.execute("UPDATE model_storage SET is_active = 0 WHERE memory_name = ? "
                        "AND is_active = 1 AND id != last_insert_rowid()", (name,))
            con.execute("COMMIT")
            row_id = cur.lastrowid
        finally:
            con.close()
        print(f"\u2705 Memory '{name}' saved as dict (ID: {row_id})")
        return row_id

    def load_model_dict(self, name):
        con = self.connect()
        try:
            row = con.execute("SELECT model_data FROM model_storage WHERE memory_name = ? AND "
                              "is_active = 1 ORDER BY id DESC LIMIT 1", (name,)).fetchone()
        finally:
            con.close()
        return None if row is None else self.repair(json.loads(row[0]))

    def repair(self, data):
        num_classes = self.pipeline._get_num_classes()
        out = {}
        for key, value in data.items():
            if isinstance(value, list):
                try:
                    arr = np.asarray(value)
                except ValueError:
                    arr = None
                if arr is not None:
                    if arr.ndim > 2:
                        continue
                    if num_classes > 0 and arr.ndim == 1 and len(value) not in (
                            num_classes, 2 * num_classes):
                        continue
            if value is None:
                continue
            out[key] = value
        return out

    def save_peer_needs_dict(self, name, model_dict, target_pred, agent_id, model_type="Pipeline"):
        con = self.connect()
        try:
            texts = [json.dumps(v, default=str) for v in (model_dict, target_pred, agent_id)]
            con.execute("BEGIN IMMEDIATE")
            con.execute("INSERT INTO agent_attn_storage (memory_name, model_type, model_attn_data, "
                        "model_target_pred, agent_id, is_active) VALUES (?, ?, ?, ?, ?, ?)",
                        (name, model_type, *texts, 1))
            con.execute("UPDATE agent_attn_storage SET is_active = 0 WHERE memory_name = ? "
                        "AND is_active = 1 AND id != last_insert_rowid()", (name,))
            con.execute("COMMIT")
        finally:
            con.close()
        print("|| Peer data Needs dictionary saved!")

    def load_peer_request_dict(self, name, agent_id):
        print("|| Peer request with Agent")
        con = self.connect()
        try:
            ids = list(dict.fromkeys(agent_id))
            marks = ",".join("?" for _ in ids)
            row = con.execute("SELECT model_attn_data, model_target_pred FROM agent_attn_storage "
                              f"WHERE memory_name = ? AND is_active = 1 AND agent_id NOT IN ({marks})",
                              [name, *ids]).fetchone()
        finally:
            con.close()
        print(f"|| Retrieved Peer Request memory: {name} for agent_id: {agent_id}: result: {row}")
        return (None, None) if row is None else (json.loads(row[0]), json.loads(row[1]))


def time_pair(native_call, python_call, repeats=3):
    """Best of `repeats` totals over ROUNDS rounds; the two sides alternate within each round
    (and swap order every round) so that disk and cache effects fall on both alike."""
    native_call(), python_call()  # warm-up
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        totals = [0.0, 0.0]
        for r in range(ROUNDS):
            order = ((0, native_call), (1, python_call))
            for side, call in (order if r % 2 == 0 else order[::-1]):
                start = time.perf_counter()
                call()
                totals[side] += time.perf_counter() - start
        best = [min(b, t) for b, t in zip(best, totals)]
    return best


def main():
    rng = np.random.default_rng(0)
    memory = realistic_memory(rng)
    probs, mlp_out = rng.dirichlet(np.ones(2), size=1), rng.dirichlet(np.ones(2), size=1)
    ids = list(range(1000, 1050))
    with tempfile.TemporaryDirectory() as tmp, open(os.devnull, "w") as devnull, \
            contextlib.redirect_stdout(devnull):
        native = Veltrane.ModelStorage(Pipeline(), "bench", os.path.join(tmp, "native.db"))
        python = PythonStore(os.path.join(tmp, "python.db"))
        cases = {
            "memory dict save+load": lambda s: (
                s.save_model_dict("bench", memory, "Pipeline", "prediction"),
                s.load_model_dict("bench")),
            "peer record save+load": lambda s: (
                s.save_peer_needs_dict("bench", probs, mlp_out, ids),
                s.load_peer_request_dict("bench", ids)),
        }
        # Both sides must give the same answers before they are timed.
        for case in cases.values():
            a, b = case(native), case(python)
            assert json.dumps(a[1], default=str) == json.dumps(b[1], default=str)
        results = {name: time_pair(lambda: case(native), lambda: case(python))
                   for name, case in cases.items()}
    for name, (t_native, t_python) in results.items():
        print(f"{name:24s} Veltrane {t_native * 1e3 / ROUNDS:8.3f} ms/round   "
              f"Python sqlite3+json {t_python * 1e3 / ROUNDS:8.3f} ms/round   "
              f"ratio {t_python / t_native:5.2f}")


if __name__ == "__main__":
    main()

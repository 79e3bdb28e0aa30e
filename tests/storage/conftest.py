import importlib.util
import os
import pathlib
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import Veltrane

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("storage_stubs", HERE / "stubs.py")
stubs_module = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stubs_module)


@pytest.fixture
def stubs():
    return stubs_module


@pytest.fixture
def db_file(in_tmp):
    return str(in_tmp / "store.db")


@pytest.fixture
def pipeline():
    return stubs_module.Pipeline()


@pytest.fixture
def store(db_file, pipeline, capsys):
    """A store on an absolute path in the temporary directory; construction output discarded."""
    s = Veltrane.ModelStorage(pipeline, "mem", db_file)
    capsys.readouterr()
    return s


def rows(path, sql, params=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


def lines(capsys):
    """Printed lines without the three path lines every open prints."""
    out = capsys.readouterr().out.splitlines()
    skip = ("Running as script, path: ", "Running as EXE, temp path: ",
            "Looking for database at: ", "Database exists: ")
    return [line for line in out if not line.startswith(skip)]


COMPANIONS = os.path.join(os.path.dirname(os.path.abspath(Veltrane.__file__)), "veltrane_companions")


def run_with_native_store(script, cwd):
    """Run `script` in a fresh interpreter whose Veltrane finds the pelmarite stand-in.

    The script sees `Veltrane`, `wc` (the stand-in), `np`, `json`, `stubs`, `rows`, `run`,
    `calls` and `DB`; every store it builds on "rel.db" resolves to DB.
    Returns the completed process; stdout carries what the script printed.
    """
    prelude = f"""
import sys, json, sqlite3, importlib.util
sys.path.insert(0, {COMPANIONS!r})
import Veltrane
import numpy as np
assert Veltrane._NATIVE_STORE_AVAILABLE
wc = Veltrane.wc
_spec = importlib.util.spec_from_file_location("stubs", {str(HERE / "stubs.py")!r})
stubs = importlib.util.module_from_spec(_spec); _spec.loader.exec_module(stubs)
def rows(path, sql, params=()):
    con = sqlite3.connect(path)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()
# The database resolves into ./bundle, so the unresolved "rel.db" and the resolved path differ.
import os, io, contextlib
sys.frozen = True
sys._MEIPASS = os.path.join(os.getcwd(), "bundle")
os.makedirs(sys._MEIPASS, exist_ok=True)
DB = os.path.join(sys._MEIPASS, "rel.db")
def run(fn, *args, **kwargs):  # (result, printed lines without the path lines) of one call
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        result = fn(*args, **kwargs)
    skip = ("Running as", "Looking for database", "Database exists")
    return result, [l for l in buf.getvalue().splitlines() if not l.startswith(skip)]
def calls(op):  # arguments of the stand-in's calls of `op` so far; then forget all calls
    found = [args for name, args in wc._calls if name == op]
    wc._calls.clear()
    return found
"""
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(Veltrane.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    path = pathlib.Path(cwd) / "native_case.py"  # a file, so a failure shows its source line
    path.write_text(prelude + textwrap.dedent(script))
    proc = subprocess.run([sys.executable, str(path)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


@pytest.fixture
def query():
    """query(path, sql, params=()) -> rows, through Python's own sqlite3."""
    return rows


@pytest.fixture
def printed(capsys):
    """printed() -> the lines printed since the last call, path lines left out."""
    return lambda: lines(capsys)


@pytest.fixture
def native(in_tmp):
    """native(script) runs `script` in a subprocess with the pelmarite stand-in loaded."""
    return lambda script: run_with_native_store(script, in_tmp)

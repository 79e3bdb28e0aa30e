import os
import shutil
import subprocess
import sys

import pytest

LAUNCHER = shutil.which("veltrane", path=os.path.dirname(sys.executable))

pytestmark = pytest.mark.skipif(
    LAUNCHER is None, reason="the veltrane launcher is installed with the package"
)


def run_launcher(tmp_path, modules=None):
    extra = tmp_path / "extra"
    extra.mkdir()
    for name, source in (modules or {}).items():
        (extra / f"{name}.py").write_text(source)
    env = dict(os.environ, PYTHONPATH=str(extra))
    return subprocess.run([LAUNCHER], input="", capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=120)


PLANT = "import sys\ndef _run():\n    {body}\nsys.modules['Veltrane'].PermissiveTest = _run\n"


def test_runs_the_module_as_main_program(tmp_path):
    res = run_launcher(tmp_path, {"pelmarite": PLANT.format(body="import Veltrane; print('main:', __import__('sys').modules['Veltrane'].__name__)")})
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("[=] ") and lines[1].startswith("[=] ")
    assert lines[2] == "main: __main__"


def test_crash_is_reported_and_load_completes(tmp_path):
    res = run_launcher(tmp_path, {"pelmarite": PLANT.format(body="input('CSV file: ')")})
    assert res.returncode == 0
    assert res.stdout.splitlines()[-1].endswith("|| Program Crashed...,  Error: EOF when reading a line")
    assert "EOFError" in res.stderr


def test_interrupt_ends_with_failure_status(tmp_path):
    res = run_launcher(tmp_path, {"pelmarite": PLANT.format(body="raise KeyboardInterrupt")})
    assert res.returncode != 0
    assert "Program Crashed" not in res.stdout

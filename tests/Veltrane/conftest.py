import os
import subprocess
import sys
import textwrap

import pytest

@pytest.fixture
def as_main():
    return AS_MAIN


@pytest.fixture
def plant():
    return planted_console_run


# Sets the module's main-program flag through ctypes, then imports it: the
# module loads as the main program, as under the `veltrane` launcher.
AS_MAIN = """
import ctypes, importlib.util, os
origin = importlib.util.find_spec("Veltrane").origin
lib = ctypes.CDLL(origin, mode=os.RTLD_NOW | ctypes.RTLD_GLOBAL)
ctypes.c_int.in_dll(lib, "Veltrane_main_program").value = 1
import Veltrane
"""

# A companion module that plants a console run in the loading module: the
# module is in sys.modules while its load runs, and the guard looks the name
# up after the definitions.
def planted_console_run(body):
    return (
        "import sys\n"
        "def _run():\n" + textwrap.indent(textwrap.dedent(body), "    ") + "\n"
        "sys.modules['Veltrane'].PermissiveTest = _run\n"
    )


@pytest.fixture
def run_python(tmp_path):
    """Run Python code in a fresh interpreter with extra modules on its path."""

    def run(code, modules=None, stdin=""):
        libdir = tmp_path / "extra"
        libdir.mkdir(exist_ok=True)
        for name, source in (modules or {}).items():
            (libdir / f"{name}.py").write_text(textwrap.dedent(source))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in [str(libdir), env.get("PYTHONPATH", "")] if p
        )
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            input=stdin,
            capture_output=True,
            text=True,
            env=env,
            cwd=tmp_path,
            timeout=120,
        )

    return run

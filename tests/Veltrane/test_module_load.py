import threading

import pytest


KERNELS = [
    "optimized_sigmoid",
    "optimized_sigmoid_deriv",
    "optimized_tanh_deriv",
    "optimized_lstm_cell_forward",
    "optimized_project_heads",
    "optimized_ame_encoder",
    "optimized_anisotropy",
    "optimized_cosine_similarity",
    "optimized_softmax_2d",
    "optimized_dynamic_weighted_ensemble",
    "optimized_qkv_weight_grad",
    "optimized_qkv_input_grad",
    "optimized_lstm_cell_backward",
]

REPORT = """
import Veltrane as V
print("OPT", V._OPT_AVAILABLE, "STORE", V._NATIVE_STORE_AVAILABLE)
print("BOUND", [k for k in {kernels!r} if hasattr(V, k)])
print("WC", hasattr(V, "wc"))
"""


def fake_kernels(missing=()):
    return "\n".join(f"def {k}(*a): return {k!r}" for k in KERNELS if k not in missing)


def test_plain_import_prints_exactly_two_status_lines(run_python):
    res = run_python(REPORT.format(kernels=KERNELS))
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("[=] ") and "No module named 'Ostrellic'" in lines[0]
    assert "numpy fallback" in lines[0]
    assert lines[1].startswith("[=] ") and "No module named 'pelmarite'" in lines[1]
    assert "SQLite" in lines[1]
    assert lines[2:] == ["OPT False STORE False", "BOUND []", "WC False"]


def test_all_kernels_and_store_present(run_python):
    res = run_python(
        REPORT.format(kernels=KERNELS),
        modules={"Ostrellic": fake_kernels(), "pelmarite": "VALUE = 1\n"},
    )
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[0].startswith("[=] ") and lines[0].endswith("✅")
    assert lines[1].startswith("[=] ") and lines[1].endswith("✅")
    assert "kernel" in lines[0] and "storage" in lines[1]
    assert lines[2] == "OPT True STORE True"
    assert lines[3] == f"BOUND {KERNELS!r}"
    assert lines[4] == "WC True"


def test_missing_kernel_keeps_earlier_ones_bound(run_python):
    res = run_python(
        REPORT.format(kernels=KERNELS),
        modules={"Ostrellic": fake_kernels(missing={"optimized_softmax_2d"})},
    )
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "cannot import name 'optimized_softmax_2d' from 'Ostrellic'" in lines[0]
    assert lines[2] == "OPT False STORE False"
    assert lines[3] == f"BOUND {KERNELS[:8]!r}"


def test_kernel_module_failing_to_initialise_fails_the_load(run_python):
    res = run_python(
        "import Veltrane",
        modules={"Ostrellic": "raise RuntimeError('kernel init broke')\n"},
    )
    assert res.returncode != 0
    assert "RuntimeError: kernel init broke" in res.stderr
    assert res.stdout == ""


def test_store_import_error_subclass_is_absorbed(run_python):
    res = run_python(
        REPORT.format(kernels=KERNELS),
        modules={"pelmarite": "raise ModuleNotFoundError('store backend missing')\n"},
    )
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "store backend missing" in lines[1]
    assert lines[2:] == ["OPT False STORE False", "BOUND []", "WC False"]


def test_logger_and_lock_of_an_ordinary_import():
    import logging

    import Veltrane

    assert Veltrane.__name__ == "Veltrane"
    assert Veltrane.logger is logging.getLogger("Veltrane")
    assert Veltrane.logger.handlers == [] and Veltrane.logger.level == logging.NOTSET
    lock = Veltrane._integrated_pipeline_lock
    assert isinstance(lock, type(threading.Lock()))
    assert not lock.locked()


def test_required_imports_are_bound():
    import concurrent.futures
    import datetime

    import numpy
    import Veltrane as V

    assert V.np is numpy
    assert V.datetime is datetime.datetime and V.timezone is datetime.timezone
    assert V.FutureTimeoutError is concurrent.futures.TimeoutError
    assert V.concurrent.futures is concurrent.futures
    assert V.x509.__name__ == "cryptography.x509"
    assert V.rsa.__name__.endswith("asymmetric.rsa")
    for name in ["sqlite3", "json", "joblib", "ssl", "hmac", "aiohttp", "psutil", "stat", "io"]:
        assert getattr(V, name).__name__ == name


class TestMainProgram:
    def test_missing_console_run_is_reported_by_the_guard(self, run_python, as_main, plant):
        res = run_python(as_main + "print('after load', Veltrane.__name__, Veltrane.logger.name)")
        assert res.returncode == 0, res.stderr
        lines = res.stdout.splitlines()
        assert lines[2] == "|| Program Crashed...,  Error: name 'PermissiveTest' is not defined"
        assert lines[3] == "after load __main__ __main__"
        assert "NameError: name 'PermissiveTest' is not defined" in res.stderr

    def test_crash_line_and_traceback(self, run_python, as_main, plant):
        res = run_python(
            as_main + "print('load completed')",
            modules={"pelmarite": plant("raise EOFError('EOF when reading a line')")},
        )
        assert res.returncode == 0, res.stderr
        lines = res.stdout.splitlines()
        assert lines[-2:] == [
            "|| Program Crashed...,  Error: EOF when reading a line",
            "load completed",
        ]
        assert "Traceback (most recent call last)" in res.stderr
        assert "EOFError: EOF when reading a line" in res.stderr

    def test_exception_without_arguments_has_empty_text(self, run_python, as_main, plant):
        res = run_python(as_main, modules={"pelmarite": plant("raise ValueError")})
        assert res.returncode == 0
        assert res.stdout.splitlines()[-1] == "|| Program Crashed...,  Error: "

    def test_normal_return_prints_nothing(self, run_python, as_main, plant):
        res = run_python(
            as_main + "print('done')",
            modules={"pelmarite": plant("print('console run'); return 42")},
        )
        assert res.returncode == 0, res.stderr
        assert res.stdout.splitlines()[-2:] == ["console run", "done"]
        assert res.stderr == ""

    @pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit(3)"])
    def test_base_exceptions_pass_through(self, run_python, as_main, plant, exc):
        code = as_main.replace(
            "import Veltrane",
            "try:\n    import Veltrane\nexcept BaseException as e:\n    print('escaped', type(e).__name__)",
        )
        res = run_python(code, modules={"pelmarite": plant(f"raise {exc}")})
        assert "Program Crashed" not in res.stdout
        assert res.stdout.splitlines()[-1] == f"escaped {exc.split('(')[0]}"

    def test_plain_import_does_not_start_the_console_run(self, run_python, as_main, plant):
        res = run_python(
            "import Veltrane",
            modules={"pelmarite": plant("print('console run started')")},
        )
        assert res.returncode == 0
        assert "console run started" not in res.stdout

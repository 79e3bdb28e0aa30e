import subprocess
import sys
import textwrap

CLASSES = [
    "GeometricWeightShaping", "Activation", "Loss", "Transformer", "Dense",
    "SoftmaxOutput", "AdamOptimizer", "MLP", "LSTMCell", "LSTMNetwork", "LSTMEngine",
    "CrossSessionAutomation", "ModelStorage", "AsyncMessageQueue", "ThreadedMessageQueue",
]

# Every public class, made by `__new__` alone (its constructor never ran), must
# refuse or fail its methods with a Python error, never crash the process.
SCRIPT = textwrap.dedent(
    """
    import asyncio, sys
    import Veltrane as V

    for name in sys.argv[1:]:
        cls = getattr(V, name)
        obj = cls.__new__(cls)
        for attr in sorted(vars(cls)):
            if attr.startswith("__"):
                continue
            method = getattr(obj, attr)
            if not callable(method):
                continue
            try:
                result = method()
                if asyncio.iscoroutine(result):
                    asyncio.run(result)
            except Exception:
                pass
        print("ok", name, flush=True)
    """
)


def test_methods_of_unconstructed_objects_raise_instead_of_crashing(tmp_path):
    res = subprocess.run(
        [sys.executable, "-c", SCRIPT, *CLASSES], cwd=tmp_path, input="", capture_output=True,
        text=True, timeout=300,
    )
    assert res.returncode == 0, res.stdout[-2000:] + res.stderr[-2000:]
    assert [line for line in res.stdout.splitlines() if line.startswith("ok ")] == [
        f"ok {name}" for name in CLASSES
    ]

"""Small stand-ins for the pipeline and its models, reached by the store by attribute name.

Loaded by path (conftest.py and the native-store subprocess scripts), so it has no package.
"""
import numpy as np

TRANSFORMER_ARRAYS = (
    "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed",
    "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift",
    "output", "output_bias",
)


class Cell:
    def __init__(self, rng):
        self.W = rng.standard_normal((8, 3))
        self.b = rng.standard_normal(8)


class Network:
    def __init__(self, rng):
        self.cell = Cell(rng)
        self.Wy = rng.standard_normal((1, 2))
        self.by = np.zeros(1)


class Engine:
    def __init__(self):
        self.residual_mean = 0.125
        self.residual_std = 0.5
        self.quantiles = {0.9: (-0.25, 0.5), 0.95: (-0.5, 0.75), 0.99: (-1.0, 1.5)}
        self.n_samples = 50


class Transformer:
    def __init__(self, rng, vocab=11, classes=3):
        for name in TRANSFORMER_ARRAYS:
            setattr(self, name, rng.standard_normal((4, 6)))
        self.token_embedding = rng.standard_normal((vocab, 6))
        self.output = rng.standard_normal((6, classes)).astype(np.float32)
        self.output_bias = np.arange(classes, dtype=np.int64)


class Pipeline:
    """What the store reads of the pipeline: sanitising, the class count, memory and models."""

    def __init__(self, num_classes=2, seed=0, memory=None, timeout=None):
        rng = np.random.default_rng(seed)
        self.num_classes = num_classes
        self.memory = {} if memory is None else memory
        self.network_model = Network(rng)
        self.lstm_engine = Engine()
        self.model2 = Transformer(rng)
        self.timeout = timeout

    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        if isinstance(self.num_classes, Exception):
            raise self.num_classes
        return self.num_classes


def pipeline_memory(n=4, classes=2, seed=1):
    """A memory shaped like the pipeline's: (input, output) pairs of unequal parts."""
    rng = np.random.default_rng(seed)
    probs = rng.dirichlet(np.ones(classes), size=n)
    return {
        "TW": (rng.integers(0, 50, size=(n, 16)), rng.integers(0, classes, size=n).tolist()),
        "MW": (rng.random((n, 70)), probs.argmax(axis=1).tolist()),
        "TP": (rng.integers(0, 50, size=(n, 16)), probs),
        "MP": (rng.random((n, 70)), probs),
        "local": [0.25, 0.75],
    }

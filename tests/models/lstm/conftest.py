"""Fixtures of the LSTM engine tests: a stub pipeline, a deterministic stub
weight shaper, and a plain numpy rendering of the LSTM computations that the
native code is compared with."""
from types import SimpleNamespace

import numpy as np
import pytest

import Veltrane


@pytest.fixture(autouse=True)
def _loop_paths(monkeypatch):
    """Run every test on the built-in step loops, whatever kernels are installed."""
    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", False, raising=False)


class StubPipeline:
    """What the LSTM classes use of the pipeline: an AME score and the threshold."""

    def __init__(self, ame=0.5, confidence_threshold=0.45):
        self.ame = ame
        self.confidence_threshold = confidence_threshold
        self.ame_calls = []

    def AME_Encoder(self, x):
        self.ame_calls.append(x)
        return self.ame(x) if callable(self.ame) else self.ame


class StubShaper:
    """A weight shaper whose matrices are known: `result` (or a fixed ramp)."""

    result = None
    calls = []

    def __init__(self, input_size, output_size):
        self.input_size = input_size
        self.output_size = output_size

    def weight_shaping(self, x, type=None):
        StubShaper.calls.append(np.array(x, copy=True))
        if StubShaper.result is not None:
            return np.array(StubShaper.result, dtype=float)
        n = self.input_size * self.output_size
        return np.linspace(-0.5, 0.5, n).reshape(self.input_size, self.output_size)


@pytest.fixture
def pipeline():
    return StubPipeline()


@pytest.fixture
def stub_shaper(monkeypatch):
    """Networks built while this fixture is active get a StubShaper head."""
    StubShaper.result = None
    StubShaper.calls = []
    monkeypatch.setattr(Veltrane, "GeometricWeightShaping", StubShaper)
    return StubShaper


@pytest.fixture
def make_net(stub_shaper, pipeline):
    def make(I=1, H=8, O=1, seed=0, pipe=None):
        return Veltrane.LSTMNetwork(pipe or pipeline, I, H, O, seed=seed)

    return make


@pytest.fixture
def calibrated(make_net, pipeline):
    """An engine whose residual layer is set by hand (no calibration pass)."""

    def make(H=8, I=1, dropout=0.1, n_samples=20, residual_std=0.2, **kw):
        net = make_net(I=I, H=H, **kw)
        eng = Veltrane.LSTMEngine(pipeline, net, dropout=dropout, n_samples=n_samples)
        eng.residual_mean = 0.0
        eng.residual_std = residual_std
        eng.quantiles = {0.9: (-0.1, 0.2), 0.95: (-0.2, 0.3), 0.99: (-0.3, 0.4)}
        return eng

    return make


# ------------------------------------------------------------ numpy reference


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def shape_step(x, I):
    x = np.atleast_1d(np.asarray(x, dtype=float))
    if len(x) < I:
        return np.concatenate([x, np.zeros(I - len(x))])
    return x[:I].copy()


def cell_forward(W, b, I, H, x_seq, h0=None, c0=None):
    T = x_seq.shape[0]
    h = np.zeros(H) if h0 is None else np.array(h0, dtype=float)
    c = np.zeros(H) if c0 is None else np.array(c0, dtype=float)
    hs, cs, cache = np.zeros((T, H)), np.zeros((T, H)), []
    for t in range(T):
        x = shape_step(x_seq[t], I)
        xh = np.concatenate([x, h])
        z = W @ xh + b
        f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
        g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c_new = np.clip(f * c + i * g, -10.0, 10.0)
        tanh_c = np.tanh(c_new)
        h_new = o * tanh_c
        cache.append((x, h.copy(), c.copy(), f, i, g, o, c_new, tanh_c, xh))
        h, c = h_new, c_new
        hs[t], cs[t] = h, c
    return hs, cs, cache


def cell_backward(W, I, H, dhs, cache, dh_next=None, dc_next=None, T_limit=None):
    T = len(cache) if T_limit is None else T_limit
    dW, db = np.zeros_like(W), np.zeros(4 * H)
    dh = np.zeros(H) if dh_next is None else np.array(dh_next, dtype=float)
    dc = np.zeros(H) if dc_next is None else np.array(dc_next, dtype=float)
    dx = np.zeros((T, I))
    for t in range(T - 1, -1, -1):
        x, h_prev, c_prev, f, i, g, o, c_new, tanh_c, xh = cache[t]
        dh_total = dhs[t] + dh
        do = dh_total * tanh_c
        dc_new = dh_total * o * (1.0 - tanh_c ** 2) + dc
        df, di, dg = dc_new * c_prev, dc_new * g, dc_new * i
        dc = dc_new * f
        dz = np.concatenate([df * f * (1 - f), di * i * (1 - i), dg * (1 - g ** 2), do * o * (1 - o)])
        dW += np.outer(dz, xh)
        db += dz
        dxh = W.T @ dz
        dx[t] = dxh[:I]
        dh = dxh[I:]
    return {"dW": dW, "db": db}, dx, dh, dc


def train_step(net, x_seq, target, lr, AMR):
    """One network training step on copies of net's weights; returns the new
    weights, the loss and the pre-update predictions."""
    cell = net.cell
    W, b, Wy, by = cell.W.copy(), cell.b.copy(), net.Wy.copy(), net.by.copy()
    I, H = cell.input_size, cell.hidden_size
    hs, cs, cache = cell_forward(W, b, I, H, x_seq)
    preds = hs @ Wy.T + by
    targets = np.asarray(target, dtype=float).flatten()
    last = preds[-1]
    m = min(len(targets), len(last))
    diff = last[:m] - targets[:m]
    loss = (1.0 - AMR) * np.mean(diff ** 2)
    dpreds = np.zeros_like(preds)
    dpreds[-1, :m] = diff / (m + 1e-8)
    dWy, dby, dhs = dpreds.T @ hs, dpreds.sum(axis=0), dpreds @ Wy
    grads, _, _, _ = cell_backward(W, I, H, dhs, cache)
    all_grads = [grads["dW"], grads["db"], dWy, dby]
    norm = np.sqrt(sum(np.sum(g ** 2) for g in all_grads))
    coef = min(1.0, 5.0 / (norm + 1e-6))
    if coef < 1.0:
        all_grads = [g * coef for g in all_grads]
    new = [w - lr * g for w, g in zip((W, b, Wy, by), all_grads)]
    return SimpleNamespace(W=new[0], b=new[1], Wy=new[2], by=new[3], loss=loss, preds=preds,
                           norm=norm)


def mc_forward(W, b, I, H, Wy, by, p, x_seq):
    T = x_seq.shape[0]
    h, c = np.zeros(H), np.zeros(H)
    inv_keep = 1.0 / (1.0 - p) + 1e-5
    preds = np.zeros(T)
    for t in range(T):
        xh = np.concatenate([shape_step(x_seq[t], I), h])
        z = W @ xh + b
        f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
        g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c = f * c + i * g
        h = o * np.tanh(c)
        h = h * ((np.random.rand(H) > p) * inv_keep)
        preds[t] = (h @ Wy.T + by)[0]
    return preds


def gate_uncertainty(W, b, I, H, x_seq, AMR):
    _, _, cache = cell_forward(W, b, I, H, x_seq)
    if not cache:
        return np.array([0.0])
    f_all = np.array([e[3] for e in cache])
    i_all = np.array([e[4] for e in cache])
    return np.clip((1.0 - AMR) * ((1 - f_all.mean(axis=1)) + i_all.mean(axis=1)), 0.0, 1.0)


def predict(engine, x_seq, label_bins=None, level=0.9):
    """The prediction record computed with numpy from the engine's state."""
    net, pipe = engine.model, engine.pipeline
    cell = net.cell
    W, b, I, H = cell.W, cell.b, cell.input_size, cell.hidden_size
    hs, _, _ = cell_forward(W, b, I, H, x_seq)
    point = (hs @ net.Wy.T + net.by)[:, 0]
    AMR = 1.0 / (1.0 + np.exp(-pipe.AME_Encoder(x_seq)))
    if np.isnan(AMR) or np.isinf(AMR) or AMR <= 1e-10:
        AMR = pipe.confidence_threshold + 1e-5
    samples = np.stack([mc_forward(W, b, I, H, net.Wy, net.by, engine.dropout, x_seq)
                        for _ in range(engine.n_samples)])
    mc_mean, mc_std = samples.mean(axis=0), samples.std(axis=0)
    mc_conf = np.exp(-(mc_std / (engine.residual_std + 1e-8)))
    gate = gate_uncertainty(W, b, I, H, x_seq, AMR)
    lo_b, hi_b = engine.quantiles[level]
    low = np.minimum(mc_mean + lo_b, mc_mean + hi_b)
    high = np.maximum(mc_mean + lo_b, mc_mean + hi_b)
    label_conf = None
    if label_bins is not None:
        last = samples[:, -1]
        raw = {k: float(np.mean((lo <= last) & (last < hi))) for k, (lo, hi) in label_bins.items()}
        total = sum(raw.values()) + 1e-8
        label_conf = {k: v / total for k, v in raw.items()}
    overall = (1 - AMR) * mc_conf[-1] + pipe.confidence_threshold * (1 - gate[-1])
    return {"prediction": point, "mc_mean": mc_mean, "mc_std": mc_std, "mc_confidence": mc_conf,
            "gate_uncertainty": gate, "interval_low": low, "interval_high": high,
            "label_confidence": label_conf, "overall": overall}


@pytest.fixture
def ref():
    return SimpleNamespace(sigmoid=sigmoid, shape_step=shape_step, cell_forward=cell_forward,
                           cell_backward=cell_backward, train_step=train_step,
                           mc_forward=mc_forward, gate_uncertainty=gate_uncertainty,
                           predict=predict)

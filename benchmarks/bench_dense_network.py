"""Dense network timings: Veltrane's entry points against numpy implementations
of the same computations (single-threaded BLAS), printed as numpy / Veltrane.

Run: PYTHONPATH=<build dir> python benchmarks/bench_dense_network.py
"""
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"
os.environ["MKL_NUM_THREADS"] = "1"

import contextlib  # noqa: E402
import io  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

with contextlib.redirect_stdout(io.StringIO()):
    import Veltrane  # noqa: E402

Veltrane._OPT_AVAILABLE = False
EPS = 1e-05


def best_of(fn, repeat=7, number=None):
    if number is None:
        number, elapsed = 1, 0.0
        while elapsed < 0.05:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            elapsed = time.perf_counter() - start
            number *= 2
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


# ---------------------------------------------------------------- numpy side


def np_ame(x):
    X = np.asarray(x)
    if x.shape[1] == 1:
        x = x.T.flatten()
    try:
        g = np.gradient(x, axis=-1)
    except Exception:
        x = x.reshape(x.shape[0], -1)
        g = np.gradient(x, axis=-1, edge_order=1)
    return np.log1p(np.mean(np.linalg.norm(X, axis=-1))) * np.log1p(
        np.mean(np.linalg.norm(g, axis=-1)))


def np_anisotropy(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        gradient = np.gradient(x[:10, :10].flatten())
    val = [np.linalg.norm(g) for g in gradient]
    return np.std(val) + EPS / np.mean(val) + EPS


def np_score(x, ame=None, aniso=None):
    if ame is None and aniso is None:
        ame, aniso = np_ame(x), np_anisotropy(x)
    s = (ame * aniso + 2.5e-06) + ((1.0 - ame) + 2.5e-06) + EPS + EPS
    return 0.15 if (np.isnan(s) or np.isinf(s)) else s


def np_softmax(x):
    e = np.exp(x - np.max(x, axis=1, keepdims=True))
    return e / np.sum(e, axis=1, keepdims=True)


class NpNet:
    def __init__(self, W1, W2):
        self.W1, self.b1 = W1.copy(), np.zeros((1, W1.shape[1]))
        self.W2, self.b2 = W2.copy(), np.zeros((1, W2.shape[1]))
        self.t = 0
        self.m = {"W1": np.zeros_like(W1), "b1": np.zeros_like(self.b1)}
        self.v = {"W1": np.zeros_like(W1), "b1": np.zeros_like(self.b1)}

    def forward(self, x, ame=None, aniso=None):
        s = np_score(x, ame, aniso)
        self.x1 = x
        self.z1 = x @ self.W1 + self.b1
        self.a1 = np.maximum(0, self.z1)
        self.z2 = self.a1 @ self.W2 + self.b2
        return np_softmax(self.z2 * 1.0) if s is not None else None

    @staticmethod
    def layer_backward(x, dz, W, b, lr, perf):
        n = x.shape[0]
        dW = x.T @ dz / n
        db = np.sum(dz, axis=0, keepdims=True) / n
        dx = dz @ W.T
        norm = np.sqrt(np.sum(dW**2) + np.sum(db**2))
        if norm > 1.0:
            scale = 1.0 / (norm + 1e-05)
            dW *= scale
            db *= scale
        W -= lr * dW
        b -= lr * db + (1.0 + perf) * 1e-05
        return dx, {"W1": dW, "b1": db}

    def epoch(self, X, y, ame, aniso, amr):
        out = self.forward(X, ame, aniso)
        yp, yt = out[: y.shape[0], : y.shape[1]], y[: out.shape[0], : out.shape[1]]
        np.mean(np.sum(yt * np.log(np.clip(yp, 1e-05, 0.99999)), axis=1))
        grad = (yp - yt) / yt.shape[0]
        perf = np_score(grad, amr, aniso)
        d2, _ = self.layer_backward(self.a1, grad, self.W2, self.b2, 0.1, perf)
        d1 = d2 * (self.z1 > 0).astype(float)
        _, key_grads = self.layer_backward(self.x1, d1, self.W1, self.b1, 0.1, perf)
        np_adam(self, {"W1": self.W1, "b1": self.b1}, key_grads, 0.001, 5.0, 0.0001)


def np_adam(state, params, grads, lr, clip_norm, weight_decay):
    state.t += 1
    bc1, bc2 = 1 - 0.9**state.t, 1 - 0.999**state.t
    for key, g in grads.items():
        norm = np.linalg.norm(g)
        if norm > clip_norm:
            g = g * (clip_norm / norm)
        if weight_decay > 0:
            params[key] -= lr * weight_decay * params[key]
        state.m[key] = 0.9 * state.m[key] + 0.1 * g
        state.v[key] = 0.999 * state.v[key] + 0.001 * g**2
        m_hat = state.m[key] / bc1
        v_hat = state.v[key] / bc2
        params[key] -= lr * m_hat / (np.sqrt(v_hat) + 1e-08)
    return params


def np_gws_anisotropy(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        gradient = np.gradient(x[:10, :10].flatten())
    val = [np.linalg.norm(g) for g in gradient]
    return np.std(val) / np.mean(val) + EPS


def np_gws_ame(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        gradient = np.gradient(x[:10, :10].flatten())
    return np.log1p(np.mean(np.linalg.norm(x, axis=-1))) * np.log1p(
        np.mean(np.linalg.norm(gradient, axis=-1)))


def np_signature(x, k=5):
    X = np.asarray(x, dtype=float)
    X = X.reshape(X.shape[0], -1)
    eig = np.sort(np.linalg.eigvalsh(np.cov(X, rowvar=False, ddof=1)))[::-1]
    s = eig.sum()
    return np.zeros(min(len(eig), k)) if s <= 1e-08 else eig[:k] / (s + 1e-08)


def np_weight_shaping(x, rows, cols):
    if np.isnan(x).any() or np.isinf(x).any():
        x = np.nan_to_num(x, nan=0.0, posinf=1e99, neginf=-1e99)
    if np.std(x) == 0:
        x = np.random.uniform(size=x.shape)
    rng = np.random.default_rng()
    aniso = np_gws_anisotropy(x)
    ame = np_gws_ame(x)
    amr = 1.0 / (1.0 + np.exp(-ame)) + EPS
    mag = np.mean(np.linalg.norm(x, axis=-1))
    enc_aniso = np_gws_anisotropy(x)
    noise = np.random.uniform(0, mag, size=x.shape)
    X = np.vstack((x, noise))
    eig = np.linalg.eigvalsh(np.cov(X, rowvar=False))
    eig = eig[np.argsort(eig)[::-1]]
    energy = np.cumsum(eig) / np.sum(eig)
    consistency = np.std(1.0 / (1.0 + np.exp(-energy)))
    k = np.searchsorted(energy, 0.9) + 1
    trA = k / (1.0 - enc_aniso) + EPS
    trB = (0.5 + consistency) / (1.0 + trA**2)
    trC = (1 / 6 + amr) / (1.0 - trB**2) + EPS
    fp = np.random.uniform(min(trC, 0), max(trC, 0), size=X.shape)
    ame2 = np_gws_ame(x)
    amr2 = 1.0 / (1.0 + np.exp(-ame2))
    sim = np.exp(-np.linalg.norm(np_signature(x) - np_signature(fp)))
    ael = (0.3 + sim + EPS) * aniso
    eff = (k + ael) * (1.0 - amr2) + EPS
    ctx = rng.uniform(0, eff, size=(rows, cols))
    ctx /= np.max(np.abs(ctx)) + 1e-05
    return ctx


# ---------------------------------------------------------------- cases


def main():
    rng = np.random.default_rng(0)
    sample = rng.random((40, 70))
    net = Veltrane.MLP()
    net.add(Veltrane.Dense(sample, 70, 175, "relu"))
    net.add(Veltrane.Dense(sample, 175, 5))
    ref = NpNet(net.layers[0].W, net.layers[1].W)
    results = []

    x8 = rng.random((8, 70))
    results.append(("MLP.forward, 70->175->5 relu, batch 8", 4.0,
                    best_of(lambda: ref.forward(x8)), best_of(lambda: net.forward(x8))))

    X32 = rng.random((32, 70))
    y32 = np.eye(5)[rng.integers(0, 5, 32)]
    epochs = 50
    ame, aniso = np_ame(X32), np_anisotropy(X32)
    amr = 1.0 / (1.0 + np.exp(-ame))

    def np_train():
        for _ in range(epochs):
            ref.epoch(X32, y32, ame, aniso, amr)

    def vt_train():
        net.train(X32, y32, epochs=epochs, verbose=False)

    with contextlib.redirect_stdout(io.StringIO()):
        t_np = best_of(np_train, repeat=5, number=2) / epochs
        t_vt = best_of(vt_train, repeat=5, number=2) / epochs
    results.append(("MLP.train per epoch, same network, batch 32", 2.5, t_np, t_vt))

    shapes = {"W1": (70, 175), "b1": (1, 175)}
    opt = Veltrane.AdamOptimizer(shapes, lr=0.001, weight_decay=0.0001)

    class State:
        t = 0
        m = {k: np.zeros(s) for k, s in shapes.items()}
        v = {k: np.zeros(s) for k, s in shapes.items()}

    params_vt = {"W1": rng.normal(size=(70, 175)), "b1": np.zeros((1, 175))}
    params_np = {k: a.copy() for k, a in params_vt.items()}
    grads = {"W1": rng.normal(size=(70, 175)), "b1": rng.normal(size=(1, 175))}
    results.append((
        "AdamOptimizer.step, W1 70x175 + b1 1x175, clip_norm + decay", 3.0,
        best_of(lambda: np_adam(State, params_np, grads, 0.001, 5.0, 0.0001)),
        best_of(lambda: opt.step(params_vt, grads, clip_norm=5.0)),
    ))

    shaper = Veltrane.GeometricWeightShaping(70, 175)
    x64 = rng.random((64, 70))
    results.append(("weight_shaping, 64x70 sample into 70x175", 1.5,
                    best_of(lambda: np_weight_shaping(x64, 70, 175)),
                    best_of(lambda: shaper.weight_shaping(x64))))

    print(f"{'case':62s} {'numpy':>10s} {'Veltrane':>10s} {'ratio':>7s} {'target':>7s}")
    for name, target, t_np, t_vt in results:
        ratio = t_np / t_vt
        flag = "ok" if ratio >= target else "BELOW"
        print(f"{name:62s} {t_np * 1e6:8.1f}us {t_vt * 1e6:8.1f}us {ratio:6.2f}x {target:5.1f}x  {flag}")


if __name__ == "__main__":
    main()

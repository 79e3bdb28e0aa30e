"""Timing of the LSTM engine's entry points against a numpy implementation of
the same computation (per-step loops), with the pipeline's sizes: 1 input,
32 hidden units, 1 output, sequences of 20 steps.

    PYTHONPATH=<build dir> python benchmarks/bench_lstm.py
"""
import contextlib
import io
import statistics
import time

import numpy as np

import Veltrane

I, H, O, T = 1, 32, 1, 20
BINS = {"Low": (0.0, 0.25), "Moderate": (0.25, 0.5), "High": (0.5, 0.75), "Extreme": (0.75, 1.0)}


class StubPipeline:
    confidence_threshold = 0.45

    def AME_Encoder(self, x):
        return 0.4


# ------------------------------------------------------------------ numpy side


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))


def np_cell_forward(W, b, x_seq):
    n = x_seq.shape[0]
    h, c = np.zeros(H), np.zeros(H)
    hs, cs, cache = np.zeros((n, H)), np.zeros((n, H)), []
    xh = np.zeros(I + H)
    for t in range(n):
        x = np.atleast_1d(x_seq[t])
        if len(x) < I:
            x = np.concatenate([x, np.zeros(I - len(x))])
        elif len(x) > I:
            x = x[:I]
        xh[:I], xh[I:] = x, h
        z = W @ xh + b
        f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
        g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c_new = np.clip(f * c + i * g, -10.0, 10.0)
        tanh_c = np.tanh(c_new)
        h_new = o * tanh_c
        cache.append((x.copy(), h.copy(), c.copy(), f, i, g, o, c_new, tanh_c, xh.copy()))
        h, c = h_new, c_new
        hs[t], cs[t] = h, c
    return hs, cs, cache


def np_cell_backward(W, dhs, cache, T_limit=None):
    n = len(cache) if T_limit is None else T_limit
    dW, db = np.zeros_like(W), np.zeros(4 * H)
    dh, dc = np.zeros(H), np.zeros(H)
    dx = np.zeros((n, I))
    dz = np.zeros(4 * H)
    for t in range(n - 1, -1, -1):
        x, h_prev, c_prev, f, i, g, o, c_new, tanh_c, xh = cache[t]
        dh_total = dhs[t] + dh
        do = dh_total * tanh_c
        dc_new = dh_total * o * (1.0 - tanh_c ** 2) + dc
        df, di, dg = dc_new * c_prev, dc_new * g, dc_new * i
        dc = dc_new * f
        dz[:H] = df * f * (1 - f)
        dz[H:2 * H] = di * i * (1 - i)
        dz[2 * H:3 * H] = dg * (1 - g ** 2)
        dz[3 * H:] = do * o * (1 - o)
        dW += np.outer(dz, xh)
        db += dz
        dxh = W.T @ dz
        dx[t] = dxh[:I]
        dh = dxh[I:]
    return {"dW": dW, "db": db}, dx, dh, dc


class NumpyNet:
    def __init__(self, net):
        self.W, self.b = net.cell.W.copy(), net.cell.b.copy()
        self.Wy, self.by = net.Wy.copy(), net.by.copy()
        self.history = []

    def forward(self, x):
        hs, cs, cache = np_cell_forward(self.W, self.b, x)
        return hs @ self.Wy.T + self.by, hs, cs, cache

    def train_step(self, x, target, lr, AMR):
        preds, hs, cs, cache = self.forward(x)
        targets = np.asarray(target).flatten()
        last = preds[-1]
        m = min(len(targets), len(last))
        diff = last[:m] - targets[:m]
        loss = (1.0 - AMR) * np.mean(diff ** 2)
        dpreds = np.zeros_like(preds)
        dpreds[-1, :m] = diff / (m + 1e-8)
        dWy, dby, dhs = dpreds.T @ hs, dpreds.sum(axis=0), dpreds @ self.Wy
        grads, _, _, _ = np_cell_backward(self.W, dhs, cache, T_limit=len(hs))
        all_grads = {**grads, "dWy": dWy, "dby": dby}
        self.history.append(float(np.sqrt(sum(np.sum(g ** 2) for g in all_grads.values()))))
        if len(self.history) >= 10:
            np.mean(self.history[-10:])
        norm = np.sqrt(sum(np.sum(g ** 2) for g in all_grads.values()))
        coef = min(1.0, 5.0 / (norm + 1e-6))
        if coef < 1.0:
            for g in all_grads.values():
                g *= coef
        self.W -= lr * grads["dW"]
        self.b -= lr * grads["db"]
        self.Wy -= lr * dWy
        self.by -= lr * dby
        return loss, preds


def np_mc_forward(net, x_seq, p):
    n = x_seq.shape[0]
    h, c = np.zeros(H), np.zeros(H)
    xh = np.zeros(I + H)
    inv_keep = 1.0 / (1.0 - p) + 1e-5
    preds = np.zeros(n)
    for t in range(n):
        x = np.atleast_1d(x_seq[t])
        if len(x) < I:
            x = np.concatenate([x, np.zeros(I - len(x))])
        elif len(x) > I:
            x = x[:I]
        xh[:I], xh[I:] = x, h
        z = net.W @ xh + net.b
        f, i = sigmoid(z[:H]), sigmoid(z[H:2 * H])
        g, o = np.tanh(z[2 * H:3 * H]), sigmoid(z[3 * H:])
        c = f * c + i * g
        h = o * np.tanh(c)
        h = h * ((np.random.rand(H) > p) * inv_keep)
        preds[t] = (h @ net.Wy.T + net.by)[0]
    return preds


def np_predict(net, pipe, x_seq, n_samples, p, residual_std, quantiles, label_bins):
    preds, _, _, _ = net.forward(x_seq)
    point = preds[:, 0]
    AMR = 1.0 / (1.0 + np.exp(-pipe.AME_Encoder(x_seq)))
    samples = np.stack([np_mc_forward(net, x_seq, p) for _ in range(n_samples)])
    mc_mean, mc_std = samples.mean(axis=0), samples.std(axis=0)
    mc_conf = np.exp(-(mc_std / (residual_std + 1e-8)))
    _, _, cache = np_cell_forward(net.W, net.b, x_seq)
    f_all = np.array([e[3] for e in cache])
    i_all = np.array([e[4] for e in cache])
    gate = np.clip((1 - AMR) * ((1 - f_all.mean(axis=1)) + i_all.mean(axis=1)), 0, 1)
    low, high = np.zeros(len(mc_mean)), np.zeros(len(mc_mean))
    for t in range(len(mc_mean)):
        lo, hi = quantiles[0.9]
        low[t], high[t] = min(mc_mean[t] + lo, mc_mean[t] + hi), max(mc_mean[t] + lo, mc_mean[t] + hi)
    last = samples[:, -1]
    bounds = np.array(list(label_bins.values()))
    hits = (bounds[:, 0:1] <= last) & (last < bounds[:, 1:2])
    probs = hits.sum(axis=1) / len(last)
    conf = {k: float(v) for k, v in zip(label_bins, probs)}
    total = sum(conf.values()) + 1e-8
    conf = {k: v / total for k, v in conf.items()}
    overall = (1 - AMR) * mc_conf[-1] + pipe.confidence_threshold * (1 - gate[-1])
    return point, mc_mean, mc_std, mc_conf, gate, low, high, conf, overall


def np_fit(net, X, Y, epochs, lr, AMR, split):
    n_train = max(1, min(round(split * len(X)), len(X) - 1))
    idx = np.arange(n_train)
    X_te, Y_te = X[n_train:], Y[n_train:]
    for epoch in range(1, epochs + 1):
        np.random.shuffle(idx)
        for j in idx:
            net.train_step(X[j], Y[j], lr, AMR)
        if epoch == 1 or epoch % 5 == 0 or epoch == epochs:
            val = 0.0
            for j in range(len(X_te)):
                preds = net.forward(X_te[j])[0]
                val += AMR * np.mean((preds[-1][:1] - np.atleast_1d(Y_te[j])[:1]) ** 2)
    errors = np.array([abs(net.forward(X_te[j])[0][-1][0] - Y_te[j]) for j in range(len(X_te))])
    q25, q75 = np.percentile(errors, [25, 75])
    return errors.mean(), errors.std(), q25, q75


# ------------------------------------------------------------------- timing


def best(fn, repeat, number=1):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times), statistics.median(times)


def report(name, native, numpy_time=None, target=None):
    line = f"{name:<44} native {native[0] * 1e3:9.3f} ms (median {native[1] * 1e3:8.3f})"
    if numpy_time is not None:
        ratio = numpy_time[0] / native[0]
        line += f"   numpy {numpy_time[0] * 1e3:9.3f} ms   ratio {ratio:7.1f}x"
        if target is not None:
            line += "   ok" if ratio >= target else f"   BELOW {target}x"
    print(line)


def main():
    rs = np.random.RandomState(0)
    pipe = StubPipeline()
    with contextlib.redirect_stdout(io.StringIO()):
        net = Veltrane.LSTMNetwork(pipe, input_size=I, hidden_size=H, output_size=O)
    x = rs.rand(T, I)
    net.forward(x)
    engine = Veltrane.LSTMEngine(pipe, net, dropout=0.1, n_samples=50)
    engine.residual_mean, engine.residual_std = 0.0, 0.1
    engine.quantiles = {0.9: (-0.1, 0.1), 0.95: (-0.2, 0.2), 0.99: (-0.3, 0.3)}
    ref = NumpyNet(net)

    print(f"LSTM engine benchmark: I={I} H={H} O={O} T={T}")
    nat = best(lambda: engine.predict(x, label_bins=BINS), 20, 5)
    npy = best(lambda: np_predict(ref, pipe, x, 50, 0.1, 0.1, engine.quantiles, BINS), 5)
    report("LSTMEngine.predict (50 samples, 4 bins)", nat, npy, 10)

    x1 = rs.rand(1, 70)
    nat = best(lambda: engine.predict(x1, label_bins=BINS), 20, 50)
    npy = best(lambda: np_predict(ref, pipe, x1, 50, 0.1, 0.1, engine.quantiles, BINS), 5, 5)
    report("LSTMEngine.predict one step (1, 70)", nat, npy)

    nat = best(lambda: net.train_step(x, 0.5, lr=1e-4, AMR=0.4), 20, 20)
    npy = best(lambda: ref.train_step(x, 0.5, 1e-4, 0.4), 5, 5)
    report("LSTMNetwork.train_step", nat, npy, 5)

    X, Y = rs.rand(50, T, I), rs.rand(50)

    def fit_native():
        with contextlib.redirect_stdout(io.StringIO()):
            engine.fit_stm(X, Y, epochs=10, lr=1e-4)

    nat = best(fit_native, 5)
    npy = best(lambda: np_fit(ref, X, Y, 10, 1e-4, 1 / (1 + np.exp(-0.4)), 0.45), 3)
    report("LSTMEngine.fit_stm (50 sequences, 10 epochs)", nat, npy, 5)

    cell = net.cell
    dhs = rs.randn(T, H)

    def cell_native():
        hs, cs, cache = cell.forward(x)
        cell.backward(dhs, cache)

    def cell_numpy():
        hs, cs, cache = np_cell_forward(cell.W, cell.b, x)
        np_cell_backward(cell.W, dhs, cache)

    nat = best(cell_native, 20, 20)
    npy = best(cell_numpy, 5, 5)
    report("LSTMCell.forward + backward (Python cache)", nat, npy, 3)


if __name__ == "__main__":
    main()

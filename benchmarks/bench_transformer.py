"""Time Transformer.forward (token input, training pass) and Transformer.train_step
(dynamic backward) against the same computation written with numpy.

Run:  PYTHONPATH=<build dir> python benchmarks/bench_transformer.py
"""
import math
import time

import numpy as np

import Veltrane

CASES = [
    # (label, vocab, d_model, n_heads, batch, seq_len)
    ("V200 D8 H2, 1 x 16", 200, 8, 2, 1, 16),
    ("V200 D32 H4, 1 x 16", 200, 32, 4, 1, 16),
    ("V200 D32 H4, 32 x 16", 200, 32, 4, 32, 16),
]
CLASSES = 7


class NumpyTransformer:
    """The model's forward pass and dynamic backward pass in plain numpy."""

    def __init__(self, model):
        for name in ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed",
                     "W_k_fixed", "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift",
                     "ln2_scale", "ln2_shift", "output", "output_bias"]:
            setattr(self, name, getattr(model, name).copy())
        self.n_heads = model.n_heads
        self.d_model = model.d_model
        self.weight_decay = model.weight_decay
        self.step = 0
        self.cache = {}

    @staticmethod
    def ame(x):
        g = np.gradient(x, axis=-1)
        ge = np.mean(np.linalg.norm(g, axis=-1)) + 1e-5
        xm = np.mean(np.linalg.norm(x, axis=-1)) + 1e-5
        return np.log1p(xm) * np.log1p(ge) + 1e-5

    @staticmethod
    def ln(x, scale, shift):
        mean = x.mean(axis=-1, keepdims=True)
        var = x.var(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + 1e-5) * scale + shift, mean, var

    @staticmethod
    def ln_backward(d_out, x, scale, mean=None, var=None):
        if mean is None:
            mean = np.mean(x, axis=-1, keepdims=True)
        if var is None:
            var = np.var(x, axis=-1, keepdims=True)
        std = np.sqrt(var + 1e-5)
        n = x.shape[-1]
        dx_hat = d_out * scale
        dvar = np.sum(dx_hat * (x - mean) * -0.5 * std ** -3, axis=-1, keepdims=True)
        dmean = np.sum(dx_hat * (-1.0 / std), axis=-1, keepdims=True)
        return dx_hat / std + dvar * 2 * (x - mean) / n + dmean / n

    def forward(self, ids):
        c = self.cache
        B, S = ids.shape
        x = self.token_embedding[ids] + self.pos_embedding[:S]
        mask = (ids != 0).astype(np.float32)[:, None, None, :]
        c.update(input_ids=ids, mask=mask, seq_len=S, batch_size=B, x_token=x, x_pos=x)
        ame = self.ame(x)
        consistency = 1.0 / (1.0 + np.std(ids))
        alpha = 1.0 / (1.0 + np.exp(-ame))
        uqm = (1.0 / (1.0 + alpha)) * 0.9 * consistency + 0.001
        rate = int(1.0 / uqm + 1e-6)
        should = self.step % max(1, rate) == 0
        om = 1.0 - alpha
        Wq = om * self.W_q_fixed + alpha * self.W_q
        Wk = om * self.W_k_fixed + alpha * self.W_k
        Wv = om * self.W_v_fixed + alpha * self.W_v
        Q = np.einsum("bsd,hdm->bhsm", x, Wq)
        K = np.einsum("bsd,hdm->bhsm", x, Wk)
        V = np.einsum("bsd,hdm->bhsm", x, Wv)
        scores = np.einsum("bhqd,bhkd->bhqk", Q, K) * (1.0 / math.sqrt(Q.shape[-1]))
        np.clip(scores, -50, 50, out=scores)
        scores += (1.0 - mask) * (-1e9)
        scores -= np.max(scores, axis=-1, keepdims=True)
        np.exp(scores, out=scores)
        scores /= np.sum(scores, axis=-1, keepdims=True) + 1e-8
        out = np.matmul(scores, V)
        concat = out.transpose(0, 2, 1, 3).reshape(B, S, -1)
        attn_out = concat @ self.W_o
        c.update(Q=Q, K=K, V=V, x_attn_input=x, attn_weights=scores, attn_output=out,
                 attn_concat=concat, attn_out=attn_out, attn_drop_mask=None)
        self.step += 1
        quality = c.get("q", 0.5)
        if should and self.step % 10 == 0:
            quality = 0.5
        alpha = 0.95 * alpha + 0.05 * quality
        c["alpha"] = alpha
        c["x_ln1_input"] = x + attn_out
        x1, m1, v1 = self.ln(c["x_ln1_input"], self.ln1_scale, self.ln1_shift)
        pre = x1 @ self.ffn1
        act = np.maximum(0, pre)
        ffn_out = act @ self.ffn2
        c.update(x_after_ln1=x1, ln1_mean=m1, ln1_var=v1, ffn_input=x1, ffn_pre=pre,
                 ffn_act=act, ffn_drop_mask=None, ffn_out=ffn_out)
        c["x_ln2_input"] = x1 + ffn_out
        x2, m2, v2 = self.ln(c["x_ln2_input"], self.ln2_scale, self.ln2_shift)
        tm = mask[:, 0, 0, :][..., None]
        pooled = (x2 * tm).sum(axis=1) / (tm.sum(axis=1) + 1e-6)
        logits = pooled @ self.output + self.output_bias
        e = np.exp(logits - logits.max(axis=-1, keepdims=True))
        probs = e / e.sum(axis=-1, keepdims=True)
        c.update(x_after_ln2=x2, ln2_mean=m2, ln2_var=v2, x_pooled=pooled, logits=logits,
                 probs=probs)
        return probs, scores

    def update(self, p, g, lr):
        return p - lr * (g + self.weight_decay * p)

    def dynamic_backward(self, d_logits, lr, max_norm=1.0):
        c = self.cache
        alpha = c["alpha"]
        d_Wo = c["x_pooled"].T @ d_logits
        d_pooled = d_logits @ self.output.T
        tm = c["mask"][:, 0, 0, :][..., None]
        d_x = d_pooled[:, None, :] / (np.sum(tm, axis=1, keepdims=True) + 1e-6) * tm
        d_ffn = self.ln_backward(d_x, c["x_ln2_input"], self.ln2_scale, c["ln2_mean"], c["ln2_var"])
        d_ffn2 = np.einsum("bsf,bsd->fd", c["ffn_act"], d_ffn)
        d_pre = (d_ffn @ self.ffn2.T) * (c["ffn_pre"] >= 0)
        d_prev = d_pre @ self.ffn1.T
        d_ffn1 = np.einsum("bsd,bsf->df", c["ffn_input"], d_pre)
        d_ln1 = self.ln_backward(d_prev, c["x_ln1_input"], self.ln1_scale)
        d_Wo_attn = np.einsum("bsd,bse->de", c["attn_concat"], d_ln1)
        d_concat = d_ln1 @ self.W_o.T
        B, S, _ = d_concat.shape
        H, M = self.n_heads, self.d_model // self.n_heads
        d_heads = d_concat.reshape(B, S, H, M).transpose(0, 2, 1, 3)
        V, K, Q, w = c["V"], c["K"], c["Q"], c["attn_weights"]
        d_V = np.matmul(w.transpose(0, 1, 3, 2), d_heads)
        d_w = np.matmul(d_heads, V.transpose(0, 1, 3, 2))
        d_scores = w * (d_w - np.sum(d_w * w, axis=-1, keepdims=True))
        d_scores /= np.sqrt(Q.shape[-1])
        d_Q = np.matmul(d_scores, K)
        d_K = np.matmul(d_scores.transpose(0, 1, 3, 2), Q)
        x = c["x_attn_input"]
        grads = {"output": d_Wo, "ffn2": d_ffn2, "ffn1": d_ffn1, "W_o": d_Wo_attn,
                 "W_q": alpha * np.einsum("bsd,bhsm->hdm", x, d_Q),
                 "W_k": alpha * np.einsum("bsd,bhsm->hdm", x, d_K),
                 "W_v": alpha * np.einsum("bsd,bhsm->hdm", x, d_V)}
        d_total = (np.einsum("bhsm,hdm->bsd", d_Q, self.W_q) + np.einsum("bhsm,hdm->bsd", d_K, self.W_k)
                   + np.einsum("bhsm,hdm->bsd", d_V, self.W_v) + d_ln1)
        total = 0.0
        for g in grads.values():
            total += np.sum(g ** 2)
        norm = np.sqrt(total)
        coef = max_norm / (norm + 1e-6)
        if coef < 1.0:
            for g in grads.values():
                g *= coef
        for k, g in grads.items():
            setattr(self, k, self.update(getattr(self, k), g, lr))
        ratio = max_norm / (np.linalg.norm(d_total) + 1e-6)
        emb_coef = ratio if ratio < 1.0 else 1.0
        np.add.at(self.token_embedding, c["input_ids"].reshape(-1),
                  -lr * emb_coef * d_total.reshape(B * S, -1) / c["seq_len"])
        self.pos_embedding[:S] -= (lr * emb_coef) * d_total.mean(axis=0)
        return norm

    def train_step(self, ids, y, lr=0.01):
        probs, _ = self.forward(ids)
        ys = y * 0.9 + 0.1 / y.shape[1]
        loss = -np.mean(np.sum(ys * np.log(probs + 1e-8), axis=1))
        self.dynamic_backward((probs - ys) / ys.shape[0], lr)
        acc = np.mean(np.argmax(probs, axis=1) == np.argmax(y, axis=1))
        return loss, acc


def per_call_us(fn, repeat):
    fn()
    best = math.inf
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        best = min(best, (time.perf_counter() - t0) / repeat)
    return best * 1e6


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':24s} {'entry':10s} {'native us':>10s} {'numpy us':>10s} {'ratio':>7s}")
    results = {}
    for label, vocab, d, h, batch, seq in CASES:
        np.random.seed(0)
        model = Veltrane.Transformer(vocab, d, h, CLASSES)
        ref = NumpyTransformer(model)
        ids = rng.integers(1, vocab, size=(batch, seq)).astype(np.int64)
        ids[:, -3:] = 0
        y = np.eye(CLASSES)[rng.integers(0, CLASSES, size=batch)]
        repeat = 200 if batch == 1 else 40
        for entry, native, numpy_fn in [
            ("forward", lambda: model.forward(ids), lambda: ref.forward(ids)),
            ("train_step", lambda: model.train_step(ids, 0, y), lambda: ref.train_step(ids, y)),
        ]:
            t_native = per_call_us(native, repeat)
            t_numpy = per_call_us(numpy_fn, repeat)
            ratio = t_numpy / t_native
            results[(label, entry)] = (t_native, ratio)
            print(f"{label:24s} {entry:10s} {t_native:10.1f} {t_numpy:10.1f} {ratio:6.1f}x")

    print()
    notes = []
    for (label, entry), (t, ratio) in results.items():
        target = 2.0 if label.startswith("V200 D32 H4, 32") else 5.0
        if ratio < target:
            notes.append(f"{label} {entry}: {ratio:.1f}x, below the {target:.0f}x target")
    t_fwd = results[("V200 D32 H4, 1 x 16", "forward")][0]
    if t_fwd >= 60.0:
        notes.append(f"single-sequence forward at D 32 takes {t_fwd:.1f} us, above 60 us")
    if notes:
        print("Targets missed:\n  " + "\n  ".join(notes))
    else:
        print("All targets met: >= 5x on single sequences, >= 2x on the batch of 32, "
              f"D 32 single forward {t_fwd:.1f} us (< 60 us).")


if __name__ == "__main__":
    main()

"""Fixtures of the Transformer tests and a plain numpy model of its
computations, against which the native results are compared."""
import copy
import math
from types import SimpleNamespace

import numpy as np
import pytest

import Veltrane

PARAMS = [
    "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed",
    "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift",
    "output", "output_bias",
]
SETTINGS = ["d_model", "n_heads", "attn_dropout_rate", "ffn_dropout_rate", "transformer_lr",
            "weight_decay", "_attn_quality_step", "_forward_count", "_attn_scale", "encoded"]


@pytest.fixture
def no_kernels(monkeypatch):
    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", False, raising=False)


@pytest.fixture
def kernels(monkeypatch):
    """Switch the kernel flag on with numpy stand-ins for the six kernels the
    Transformer calls; `calls` records (name, positional args)."""
    calls = []

    def project_heads(x, W, B, S, H, D, M):
        return np.einsum("bsd,hdm->bhsm", x, W)

    def qkv_weight_grad(x, g, B, S, H, D, M):
        return np.einsum("bsd,bhsm->hdm", x, g)

    def qkv_input_grad(g, W, B, S, H, D, M):
        return np.einsum("bhsm,hdm->bsd", g, W)

    impl = {
        "optimized_softmax_2d": lambda x: Ref.softmax_np(x),
        "optimized_project_heads": project_heads,
        "optimized_qkv_weight_grad": qkv_weight_grad,
        "optimized_qkv_input_grad": qkv_input_grad,
        "optimized_ame_encoder": lambda x: 0.75,
        "optimized_anisotropy": lambda x: 0.25,
    }

    def install(name, fn):
        def kernel(*args):
            calls.append((name, args))
            return fn(*args)
        monkeypatch.setattr(Veltrane, name, kernel, raising=False)

    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", True, raising=False)
    for name, fn in impl.items():
        install(name, fn)
    return SimpleNamespace(calls=calls, install=install)


@pytest.fixture
def make_model(no_kernels):
    def make(vocab=20, d_model=8, n_heads=2, num_classes=3, seed=0, **kw):
        np.random.seed(seed)
        return Veltrane.Transformer(vocab, d_model, n_heads, num_classes, **kw)
    return make


# --------------------------------------------------------------- reference


def np_gradient_last(x):
    return np.gradient(x, axis=-1)


def ref_ame(x, attn_dropout_rate=0.0):
    x = np.asarray(x) if not isinstance(x, list) else x
    if len(x) == 0:
        return attn_dropout_rate
    x = np.asarray(x)
    X = x
    try:
        gradient = np.gradient(x, axis=-1)
    except Exception:
        x = x.reshape(x.shape[0], -1)
        gradient = np.gradient(x, axis=-1)
    eps = 1e-05
    if X.ndim >= 2:
        grad_energy = np.mean(np.linalg.norm(gradient, axis=-1)) + eps
        x_mag = np.mean(np.linalg.norm(X, axis=-1)) + eps
    else:
        grad_energy = np.linalg.norm(gradient) + eps
        x_mag = np.linalg.norm(X) + eps
    return np.log1p(x_mag) * np.log1p(grad_energy) + eps


def ref_anisotropy(x):
    try:
        gradient = np.gradient(x)
    except Exception:
        x = x.reshape(x.shape[0], -1)
        subnet = x[:min(x.shape[0], 10), :min(x.shape[1], 10)]
        gradient = np.gradient(subnet.flatten())
    val = [np.linalg.norm(v) for v in gradient]
    return np.std(val) / np.mean(val) + 1e-05


def ref_quality(w, AME=None, mask=None):
    batch, heads, seq_len, _ = w.shape
    if mask is not None:
        w = w * np.broadcast_to(mask, (batch, heads, seq_len, seq_len))
        w = w / (w.sum(axis=-1, keepdims=True) + 1e-5)
    if AME is None:
        AME = ref_ame(w)
    anis = ref_anisotropy(w)
    entropy = -np.sum(w * np.log(w + 1e-5), axis=-1)
    norm_entropy = 1.0 - np.mean(entropy) / np.log(seq_len)
    avg_max = np.mean(np.max(w, axis=-1))
    norm_var = np.clip(np.var(w) * seq_len, 0, 1)
    with np.errstate(over="ignore"):
        AMR = 1.0 / (1.0 + np.exp(-AME))
    qualified = (1.0 - AMR) + 1e-5 * anis
    score = qualified * norm_entropy + qualified * avg_max + anis * norm_var
    return np.clip(score, 0, 1.0)


def ref_layer_norm_backward(d_out, x, scale, mean=None, var=None):
    if mean is None:
        mean = np.mean(x, axis=-1, keepdims=True)
    if var is None:
        var = np.var(x, axis=-1, keepdims=True)
    std = np.sqrt(var + 1e-5)
    N = x.shape[-1]
    dx_hat = d_out * scale
    dvar = np.sum(dx_hat * (x - mean) * -0.5 * std ** -3, axis=-1, keepdims=True)
    dmean = np.sum(dx_hat * (-1.0 / std), axis=-1, keepdims=True)
    return dx_hat / std + dvar * 2 * (x - mean) / N + dmean / N


class Ref:
    """The model's computations written out in numpy, on a copy of a model's state."""

    def __init__(self, model):
        for name in PARAMS:
            setattr(self, name, getattr(model, name).copy())
        for name in SETTINGS:
            setattr(self, name, getattr(model, name))
        if hasattr(model, "_cached_attn_quality"):
            self._cached_attn_quality = model._cached_attn_quality
        self.cache = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in model.cache.items()}

    @staticmethod
    def softmax_np(x):
        shifted = x - np.max(x, axis=-1, keepdims=True)
        e = np.exp(shifted)
        return e / np.sum(e, axis=-1, keepdims=True)

    def attention(self, Q, K, V, mask=None):
        if self._attn_scale is None:
            self._attn_scale = 1.0 / math.sqrt(Q.shape[-1])
        scores = np.einsum("bhqd,bhkd->bhqk", Q, K) * self._attn_scale
        np.clip(scores, -50, 50, out=scores)
        if mask is not None:
            scores += (1.0 - mask) * (-1e9)
        scores -= np.max(scores, axis=-1, keepdims=True)
        np.exp(scores, out=scores)
        scores /= np.sum(scores, axis=-1, keepdims=True) + 1e-8
        return np.matmul(scores, V), scores

    def mha(self, x, mask, alpha):
        om = 1.0 - alpha
        Wq = om * self.W_q_fixed + alpha * self.W_q
        Wk = om * self.W_k_fixed + alpha * self.W_k
        Wv = om * self.W_v_fixed + alpha * self.W_v
        B, S, D = x.shape
        Q = np.einsum("bsd,hdm->bhsm", x, Wq)
        K = np.einsum("bsd,hdm->bhsm", x, Wk)
        V = np.einsum("bsd,hdm->bhsm", x, Wv)
        self.cache.update(Q=Q, K=K, V=V, x_attn_input=x)
        out, w = self.attention(Q, K, V, mask)
        self.cache.update(attn_weights=w, attn_output=out)
        concat = out.transpose(0, 2, 1, 3).reshape(B, S, -1)
        self.cache["attn_concat"] = concat
        o = concat @ self.W_o
        self.cache["attn_out"] = o
        return o, w

    @staticmethod
    def dropout(x, rate, training, alpha):
        if not training or rate == 0.0:
            return x, None
        eff = rate * alpha if alpha is not None else rate
        if eff == 0.0:
            return x, None
        mask = (np.random.rand(*x.shape) > eff).astype(np.float32)
        return x * mask / (1.0 - eff), mask

    @staticmethod
    def ln(x, scale, shift, eps=1e-5):
        mean = x.mean(axis=-1, keepdims=True)
        var = x.var(axis=-1, keepdims=True)
        return (x - mean) / np.sqrt(var + eps) * scale + shift, mean, var

    def forward(self, input_ids, AME=None, embedded=False, pad=0, training=True,
                attn_dropout=0.1, ffn_dropout=0.1):
        self._forward_count += 1
        c = self.cache
        if embedded:
            x = np.asarray(input_ids)
            if x.ndim == 2:
                x = x[None]
            B, S, _ = x.shape
            c.update(embedded_input=x, input_ids=None)
            mask = None
            ids = input_ids
        else:
            ids = np.asarray(input_ids)
            if ids.ndim == 1:
                ids = ids.reshape(1, -1)
            x = self.token_embedding[ids] + self.pos_embedding[:ids.shape[1]]
            B, S = ids.shape
            c.update(embedded_input=None, input_ids=ids)
            mask = (ids != pad).astype(np.float32)[:, None, None, :]
        c.update(mask=mask, seq_len=S, batch_size=B, x_token=x, x_pos=x)
        if AME is None:
            AME = ref_ame(x)
        consistency = 1.0 / (1.0 + np.std(ids))
        if not np.isfinite(AME):
            AME = 1.0 - consistency
        alpha = 1.0 / (1.0 + np.exp(-AME))
        if np.asarray(ids).size == 0:
            consistency = 0.5 * (1.0 - attn_dropout)
        else:
            s = np.std(ids)
            consistency = 1.0 / (1.0 + s) if np.isfinite(s) else 0.5 * (1.0 - attn_dropout)
        uqm = (1.0 / (1.0 + alpha)) * (1.0 - ffn_dropout) * consistency + 0.001
        alpha_rate = int(1.0 / uqm + 1e-6)
        should = (self._attn_quality_step % max(1, alpha_rate) == 0) if training else True
        attn_out, attn_w = self.mha(x, mask, alpha)
        current_alpha = c.get("alpha", 0.0)
        attn_out, m1 = self.dropout(attn_out, self.attn_dropout_rate, training, current_alpha)
        c["attn_drop_mask"] = m1
        if training:
            self._attn_quality_step += 1
            if should and self._attn_quality_step % 10 == 0 and S >= 2:
                q = ref_quality(attn_w, AME, mask)
                if np.isfinite(q):
                    self._cached_attn_quality = q
                attn_quality = getattr(self, "_cached_attn_quality", 0.5)
            else:
                attn_quality = getattr(self, "_cached_attn_quality", 0.5)
        else:
            self._attn_quality_step = 0
            self._cached_attn_quality = alpha * (1.0 - current_alpha)
            attn_quality = self._cached_attn_quality
        alpha = 0.95 * alpha + 0.05 * attn_quality
        self.alpha = alpha
        c["alpha"] = alpha
        c["x_ln1_input"] = x + attn_out
        x, m, v = self.ln(c["x_ln1_input"], self.ln1_scale, self.ln1_shift)
        c.update(x_after_ln1=x, ln1_mean=m, ln1_var=v, ffn_input=x)
        c["ffn_pre"] = x @ self.ffn1
        act = np.maximum(0, c["ffn_pre"])
        act, m2 = self.dropout(act, self.ffn_dropout_rate, training, current_alpha)
        c.update(ffn_act=act, ffn_drop_mask=m2)
        c["ffn_out"] = act @ self.ffn2
        c["x_ln2_input"] = x + c["ffn_out"]
        x, m, v = self.ln(c["x_ln2_input"], self.ln2_scale, self.ln2_shift)
        c.update(x_after_ln2=x, ln2_mean=m, ln2_var=v)
        if mask is not None:
            tm = mask[:, 0, 0, :][..., None]
            pooled = (x * tm).sum(axis=1) / (tm.sum(axis=1) + 1e-6)
        else:
            pooled = x.mean(axis=1)
        c["x_pooled"] = pooled
        c["logits"] = pooled @ self.output + self.output_bias
        c["probs"] = self.softmax_np(c["logits"])
        return c["probs"], attn_w

    def apply_update(self, p, g, lr):
        return p - lr * (g + self.weight_decay * p)

    @staticmethod
    def clip(grads, max_norm):
        total = 0.0
        for g in grads.values():
            total += np.sum(g ** 2)
        total = np.sqrt(total)
        coef = max_norm / (total + 1e-6)
        if coef < 1.0:
            for g in grads.values():
                g *= coef
        return grads, total

    def _ffn_backward(self, d_x):
        c = self.cache
        d_ffn = ref_layer_norm_backward(d_x, c["x_ln2_input"], self.ln2_scale, c.get("ln2_mean"),
                                        c.get("ln2_var"))
        d_ffn2 = np.einsum("bsf,bsd->fd", c["ffn_act"], d_ffn)
        d_act = d_ffn @ self.ffn2.T
        if c.get("ffn_drop_mask") is not None:
            d_act = d_act * c["ffn_drop_mask"] / (1.0 - self.ffn_dropout_rate)
        d_pre = d_act * (c["ffn_pre"] >= 0)
        d_prev = d_pre @ self.ffn1.T
        d_ffn1 = np.einsum("bsd,bsf->df", c["ffn_input"], d_pre)
        return d_ffn, d_ffn2, d_prev, d_ffn1

    def fixed_backward(self, d_logits, lr=0.01, max_norm=1.0):
        c = self.cache
        d_Wo = c["x_pooled"].T @ d_logits
        d_pooled = d_logits @ self.output.T
        S = c["seq_len"]
        d_x = np.repeat(d_pooled[:, None, :], S, axis=1) / S
        d_ffn, d_ffn2, d_prev, d_ffn1 = self._ffn_backward(d_x)
        d_res = ref_layer_norm_backward(d_ffn - c["attn_out"], c["x_ln1_input"], self.ln1_scale)
        dx = d_prev + d_res
        d_attn = dx
        if c.get("attn_drop_mask") is not None:
            d_attn = dx * c["attn_drop_mask"] / (1.0 - self.attn_dropout_rate)
        d_Wo_attn = np.einsum("bsd,bse->de", c["attn_concat"], d_attn)
        grads = {"output": d_Wo, "ffn2": d_ffn2, "ffn1": d_ffn1, "W_o": d_Wo_attn}
        self.clip(grads, max_norm)
        for k in grads:
            setattr(self, k, self.apply_update(getattr(self, k), grads[k], lr))
        return d_res

    def dynamic_backward(self, d_logits, lr=0.01, max_norm=1.0):
        c = self.cache
        alpha = c.get("alpha", 1.0)
        d_Wo = c["x_pooled"].T @ d_logits
        d_pooled = d_logits @ self.output.T
        if c["mask"] is not None:
            tm = c["mask"][:, 0, 0, :][..., None]
            lengths = np.sum(tm, axis=1, keepdims=True)
            d_x = d_pooled[:, None, :] / (lengths + 1e-6)
            d_x = d_x * tm
        else:
            S = c["seq_len"]
            d_x = np.repeat(d_pooled[:, None, :], S, axis=1) / S
        d_ffn, d_ffn2, d_prev, d_ffn1 = self._ffn_backward(d_x)
        d_ln1 = ref_layer_norm_backward(d_prev, c["x_ln1_input"], self.ln1_scale)
        d_attn = d_ln1
        if c.get("attn_drop_mask") is not None:
            d_attn = d_attn * c["attn_drop_mask"] / (1.0 - self.attn_dropout_rate)
        d_Wo_attn = np.einsum("bsd,bse->de", c["attn_concat"], d_attn)
        d_concat = d_attn @ self.W_o.T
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
        dWq = np.einsum("bsd,bhsm->hdm", x, d_Q)
        dWk = np.einsum("bsd,bhsm->hdm", x, d_K)
        dWv = np.einsum("bsd,bhsm->hdm", x, d_V)
        dxq = np.einsum("bhsm,hdm->bsd", d_Q, self.W_q)
        dxk = np.einsum("bhsm,hdm->bsd", d_K, self.W_k)
        dxv = np.einsum("bhsm,hdm->bsd", d_V, self.W_v)
        d_total = dxq + dxk + dxv + d_ln1
        input_ids = c.get("input_ids")
        grads = {"output": d_Wo, "ffn2": d_ffn2, "ffn1": d_ffn1, "W_o": d_Wo_attn,
                 "W_q": alpha * dWq, "W_k": alpha * dWk, "W_v": alpha * dWv}
        _, norm = self.clip(grads, max_norm)
        for k in grads:
            setattr(self, k, self.apply_update(getattr(self, k), grads[k], lr))
        if input_ids is not None:
            emb_norm = np.linalg.norm(d_total)
            ratio = max_norm / (emb_norm + 1e-6)
            coef = ratio if ratio < 1.0 else 1.0
            flat_ids = input_ids.reshape(-1)
            flat = d_total.reshape(B * S, -1) / c["seq_len"]
            np.add.at(self.token_embedding, flat_ids, -lr * coef * flat)
            self.pos_embedding[:S] -= (lr * coef) * d_total.mean(axis=0)
        else:
            self.pos_embedding[:S] -= lr * d_total.mean(axis=0)
        return norm

    def train_step(self, input_ids, y_true, lr=0.01, mode=None, embedded=False, max_norm=1.0,
                   y_true_smooth=None, AME=None):
        y_true = np.asarray(y_true)
        if y_true.ndim < 2:
            y_true = y_true.reshape(-1, 1)
        if not embedded and input_ids.ndim == 1:
            input_ids = input_ids.reshape(1, -1)
        probs, _ = self.forward(input_ids, AME=AME, embedded=embedded, training=True,
                                attn_dropout=self.attn_dropout_rate,
                                ffn_dropout=self.ffn_dropout_rate)
        if y_true_smooth is None:
            ys = y_true * 0.9 + 0.1 / y_true.shape[1]
        else:
            ys = np.asarray(y_true_smooth, dtype=np.float64)
        loss = -np.mean(np.sum(ys * np.log(probs + 1e-8), axis=1))
        d_logits = (probs - ys) / ys.shape[0]
        if mode == "fixed_backward":
            self.fixed_backward(d_logits, lr, max_norm)
        else:
            self.dynamic_backward(d_logits, lr, max_norm)
        acc = np.mean(np.argmax(probs, axis=1) == np.argmax(y_true, axis=1))
        return loss, acc


@pytest.fixture
def ref():
    return SimpleNamespace(Ref=Ref, ame=ref_ame, anisotropy=ref_anisotropy, quality=ref_quality,
                           ln_backward=ref_layer_norm_backward, PARAMS=PARAMS)


def assert_state_close(model, reference, rtol=1e-9, atol=1e-12):
    for name in PARAMS:
        np.testing.assert_allclose(getattr(model, name), getattr(reference, name), rtol=rtol,
                                   atol=atol, err_msg=name)


@pytest.fixture
def state_close():
    return assert_state_close

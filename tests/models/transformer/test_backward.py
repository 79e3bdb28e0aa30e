"""Layer-norm backward, the fixed and the dynamic backward passes, clipping,
schedules and label smoothing."""
import math

import numpy as np
import pytest

PARAM_NAMES = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed",
               "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale",
               "ln2_shift", "output", "output_bias"]


def snapshot(m):
    return {k: getattr(m, k) for k in PARAM_NAMES}, {k: getattr(m, k).copy() for k in PARAM_NAMES}


def cross_entropy(probs, ys):
    return -np.mean(np.sum(ys * np.log(probs + 1e-8), axis=1))


# --------------------------------------------------------------- layer norm


def test_layer_norm_backward_matches_numpy_and_finite_differences(make_model, ref):
    m = make_model()
    rng = np.random.default_rng(0)
    x, d_out, scale = rng.normal(size=(3, 4, 6)), rng.normal(size=(3, 4, 6)), rng.normal(size=6)
    shift = rng.normal(size=6)
    dx = m.layer_norm_backward(d_out, x, scale, shift)
    np.testing.assert_allclose(dx, ref.ln_backward(d_out, x, scale), rtol=1e-10, atol=1e-14)
    mean, var = x.mean(-1, keepdims=True), x.var(-1, keepdims=True)
    np.testing.assert_allclose(m.layer_norm_backward(d_out, x, scale, shift * 7, mean, var), dx,
                               rtol=1e-12)
    np.testing.assert_allclose(dx.sum(-1), 0.0, atol=1e-10)

    def f(z):
        out, _, _ = m.layer_norm_with_cache(z, scale, shift)
        return np.sum(out * d_out)

    num = np.zeros_like(x)
    h = 1e-6
    for idx in np.ndindex(x.shape):
        e = np.zeros_like(x)
        e[idx] = h
        num[idx] = (f(x + e) - f(x - e)) / (2 * h)
    np.testing.assert_allclose(dx, num, rtol=1e-5, atol=1e-7)


def test_layer_norm_backward_edge_inputs(make_model, ref):
    m = make_model()
    x = np.array([[2.0, 2.0, 2.0], [1.0, 5.0, 3.0]])
    scale = np.ones(3)
    assert not m.layer_norm_backward(np.zeros_like(x), x, scale, None).any()
    dx = m.layer_norm_backward(np.ones_like(x), x, scale, None)
    assert np.isfinite(dx).all()
    # a statistic that only broadcasts takes numpy's road
    mean = np.array([[2.0], [3.0]])
    np.testing.assert_allclose(m.layer_norm_backward(np.ones_like(x), x, 1.0, None, mean),
                               ref.ln_backward(np.ones_like(x), x, 1.0, mean), rtol=1e-12)


# ------------------------------------------------------------- fixed pass


def forward_and_logits(m, inputs, ys, embedded=False):
    probs, _ = m.forward(inputs, embedded=embedded)
    return (probs - ys) / ys.shape[0]


@pytest.mark.parametrize("dropout", [0.0, 0.4])
def test_fixed_backward_matches_numpy(make_model, ref, state_close, dropout):
    m = make_model(attn_dropout=dropout, ffn_dropout=dropout)
    r = ref.Ref(m)
    ids = np.array([[1, 2, 3, 0], [4, 5, 0, 0]])
    ys = np.eye(3)[[0, 2]] * 0.9 + 0.1 / 3
    for step in range(4):
        np.random.seed(step)
        d = forward_and_logits(m, ids, ys)
        np.random.seed(step)
        rp, _ = r.forward(ids)
        rd = (rp - ys) / 2
        out = m.fixed_attention_backward(d, lr=0.5, max_norm=0.05)
        np.testing.assert_allclose(out, r.fixed_backward(rd, lr=0.5, max_norm=0.05), rtol=1e-9,
                                   atol=1e-13)
        state_close(m, r)
    if dropout:
        assert m.cache["attn_drop_mask"] is not None


def test_fixed_backward_changes_only_four_members(make_model):
    m = make_model()
    ids = np.array([[1, 2, 3]])
    d = forward_and_logits(m, ids, np.array([[0.1, 0.8, 0.1]]))
    cache = dict(m.cache)
    before, values = snapshot(m)
    m.fixed_attention_backward(d)
    for k in PARAM_NAMES:
        if k in ("output", "ffn2", "ffn1", "W_o"):
            assert getattr(m, k) is not before[k]
            np.testing.assert_array_equal(before[k], values[k])  # the old arrays are kept
        else:
            assert getattr(m, k) is before[k]
            np.testing.assert_array_equal(getattr(m, k), values[k])
    assert list(m.cache) == list(cache) and all(m.cache[k] is v for k, v in cache.items())


def test_fixed_backward_with_no_step_keeps_values(make_model):
    m = make_model(weight_decay=0.0)
    d = forward_and_logits(m, np.array([[1, 2]]), np.array([[0.0, 1.0, 0.0]]))
    before = {k: getattr(m, k) for k in ("output", "ffn2", "ffn1", "W_o")}
    m.fixed_attention_backward(d, lr=0.0)
    for k, v in before.items():
        assert getattr(m, k) is not v
        np.testing.assert_array_equal(getattr(m, k), v)


@pytest.mark.parametrize("mode", ["fixed", "dynamic"])
@pytest.mark.parametrize("name", ["output", "ffn2", "ffn1"])
def test_head_and_feed_forward_gradients_are_true_gradients(make_model, mode, name):
    # Embedded input: the mean pooling backward is then exact, so these three
    # gradients are the derivatives of the loss.
    m = make_model(weight_decay=0.0)
    x = np.random.default_rng(1).normal(size=(2, 3, 8))
    ys = np.array([[0.1, 0.8, 0.1], [0.7, 0.2, 0.1]])

    def loss():
        probs, _ = m.forward(x, embedded=True, training=False)
        return cross_entropy(probs, ys)

    param = getattr(m, name)
    num = np.zeros_like(param)
    h = 1e-6
    for idx in np.ndindex(param.shape):
        old = param[idx]
        param[idx] = old + h
        up = loss()
        param[idx] = old - h
        down = loss()
        param[idx] = old
        num[idx] = (up - down) / (2 * h)
    d = forward_and_logits(m, x, ys, embedded=True)
    getattr(m, f"{mode}_attention_backward" if mode == "fixed" else "dynamic_backward")(
        d, lr=1.0, max_norm=1e9)
    np.testing.assert_allclose(param - getattr(m, name), num, rtol=1e-5, atol=1e-9)


@pytest.mark.parametrize("pass_name, ref_name", [("fixed_attention_backward", "fixed_backward"),
                                                  ("dynamic_backward", "dynamic_backward")])
def test_rectifier_passes_the_gradient_at_exactly_zero(make_model, ref, state_close, pass_name,
                                                       ref_name):
    m = make_model(weight_decay=0.0)
    m.ffn1[:, 0] = 0.0  # the first feed-forward unit's pre-activation is exactly 0
    r = ref.Ref(m)
    ids = np.array([[1, 2, 3]])
    ys = np.array([[0.1, 0.8, 0.1]])
    probs, _ = m.forward(ids)
    rp, _ = r.forward(ids)
    assert not m.cache["ffn_pre"][..., 0].any()
    getattr(m, pass_name)(probs - ys, lr=1.0, max_norm=1e9)
    getattr(r, ref_name)(rp - ys, lr=1.0, max_norm=1e9)
    assert m.ffn1[:, 0].any()  # the unit learned through its zero pre-activation
    state_close(m, r)


def test_attention_core_gradient_is_the_softmax_derivative(make_model):
    # The formulas the dynamic pass uses for the attention core, checked
    # against finite differences of the model's own attention.
    m = make_model()
    rng = np.random.default_rng(2)
    Q, K, V = (rng.normal(size=(1, 2, 3, 4)) for _ in range(3))
    G = rng.normal(size=(1, 2, 3, 4))
    out, w = m.attention(Q, K, V)

    d_V = np.matmul(w.transpose(0, 1, 3, 2), G)
    d_w = np.matmul(G, V.transpose(0, 1, 3, 2))
    d_s = w * (d_w - np.sum(d_w * w, axis=-1, keepdims=True)) / np.sqrt(4)
    grads = {"Q": np.matmul(d_s, K), "K": np.matmul(d_s.transpose(0, 1, 3, 2), Q), "V": d_V}
    h = 1e-6
    for name, arr in (("Q", Q), ("K", K), ("V", V)):
        num = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            old = arr[idx]
            arr[idx] = old + h
            up = np.sum(m.attention(Q, K, V)[0] * G)
            arr[idx] = old - h
            down = np.sum(m.attention(Q, K, V)[0] * G)
            arr[idx] = old
            num[idx] = (up - down) / (2 * h)
        np.testing.assert_allclose(grads[name], num, rtol=1e-5, atol=1e-7, err_msg=name)


def test_fixed_backward_needs_its_cache(make_model):
    m = make_model()
    d = forward_and_logits(m, np.array([[1, 2]]), np.array([[0.0, 1.0, 0.0]]))
    del m.cache["attn_concat"]
    before = m.output
    with pytest.raises(KeyError):
        m.fixed_attention_backward(d)
    assert m.output is before
    with pytest.raises(KeyError):
        make_model().fixed_attention_backward(d)


# ----------------------------------------------------------- dynamic pass


@pytest.mark.parametrize("kind", ["tokens", "embedded"])
def test_dynamic_backward_matches_numpy(make_model, ref, state_close, kind):
    m = make_model(attn_dropout=0.3, ffn_dropout=0.3)
    r = ref.Ref(m)
    rng = np.random.default_rng(3)
    inputs = np.array([[1, 2, 2, 0], [2, 5, 0, 0]]) if kind == "tokens" else rng.normal(size=(2, 4, 8))
    embedded = kind == "embedded"
    ys = np.eye(3)[[1, 2]] * 0.9 + 0.1 / 3
    for step in range(5):
        np.random.seed(step)
        probs, _ = m.forward(inputs, embedded=embedded)
        np.random.seed(step)
        rp, _ = r.forward(inputs, embedded=embedded)
        for max_norm in (1.0,):
            norm = m.dynamic_backward((probs - ys) / 2, lr=0.3, max_norm=max_norm)
            rnorm = r.dynamic_backward((rp - ys) / 2, lr=0.3, max_norm=max_norm)
        assert norm == pytest.approx(rnorm, rel=1e-10)
        state_close(m, r)


def test_dynamic_backward_members(make_model):
    m = make_model()
    ids = np.array([[3, 3, 1, 0]])
    d = forward_and_logits(m, ids, np.array([[0.1, 0.1, 0.8]]))
    before, values = snapshot(m)
    m.dynamic_backward(d)
    rebound = {"output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v"}
    for k in PARAM_NAMES:
        if k in rebound:
            assert getattr(m, k) is not before[k]
            np.testing.assert_array_equal(before[k], values[k])
        else:
            assert getattr(m, k) is before[k]
    changed_rows = np.flatnonzero((m.token_embedding != values["token_embedding"]).any(1))
    # padded positions receive no gradient, so the pad row only gets zeros
    np.testing.assert_array_equal(changed_rows, [1, 3])
    assert (m.pos_embedding[:3] != values["pos_embedding"][:3]).all()
    np.testing.assert_array_equal(m.pos_embedding[3:], values["pos_embedding"][3:])
    for k in ("W_q_fixed", "W_k_fixed", "W_v_fixed", "output_bias", "ln1_scale", "ln1_shift",
              "ln2_scale", "ln2_shift"):
        np.testing.assert_array_equal(getattr(m, k), values[k])


def test_dynamic_backward_repeated_ids_and_embedding_coefficient(make_model, ref):
    m = make_model(weight_decay=0.0)
    ids = np.array([[7, 7, 7]])
    d = forward_and_logits(m, ids, np.array([[1.0, 0.0, 0.0]]))
    r = ref.Ref(m)
    tok = m.token_embedding.copy()
    pos = m.pos_embedding.copy()
    for max_norm in (1e-4, 1e6):
        mm = make_model(weight_decay=0.0)
        rr = ref.Ref(mm)
        probs, _ = mm.forward(ids)
        rp, _ = rr.forward(ids)
        mm.dynamic_backward(probs - [[1, 0, 0]], lr=0.1, max_norm=max_norm)
        rr.dynamic_backward(rp - [[1, 0, 0]], lr=0.1, max_norm=max_norm)
        np.testing.assert_allclose(mm.token_embedding, rr.token_embedding, rtol=1e-10, atol=1e-15)
        np.testing.assert_allclose(mm.pos_embedding, rr.pos_embedding, rtol=1e-10, atol=1e-15)
    # one id three times: the row gets all three contributions
    m.dynamic_backward(d, lr=0.1, max_norm=1e6)
    d_tok = m.token_embedding[7] - tok[7]
    d_pos = m.pos_embedding[:3] - pos[:3]
    # with emb_coef 1 the row moves by -lr/S times the summed position gradients,
    # the position rows by -lr times each gradient (batch of one)
    np.testing.assert_allclose(d_tok, d_pos.sum(0) / 3, rtol=1e-9, atol=1e-15)


def test_dynamic_backward_without_alpha_and_with_alpha_zero(make_model):
    m = make_model(weight_decay=0.0)
    ids = np.array([[1, 2, 3]])
    d = forward_and_logits(m, ids, np.array([[0.0, 1.0, 0.0]]))
    W_q = m.W_q
    m.cache["alpha"] = 0.0
    m.dynamic_backward(d, lr=1.0)
    np.testing.assert_array_equal(m.W_q, W_q)  # zero gradient, no decay
    m2 = make_model(weight_decay=0.0)
    d2 = forward_and_logits(m2, ids, np.array([[0.0, 1.0, 0.0]]))
    m3 = make_model(weight_decay=0.0)
    forward_and_logits(m3, ids, np.array([[0.0, 1.0, 0.0]]))
    del m2.cache["alpha"]
    m3.cache["alpha"] = 1.0
    m2.dynamic_backward(d2, lr=0.1)
    m3.dynamic_backward(d2, lr=0.1)
    np.testing.assert_array_equal(m2.W_q, m3.W_q)


def test_dynamic_backward_reads_seq_len_after_the_updates(make_model):
    m = make_model()
    d = forward_and_logits(m, np.array([[1, 2]]), np.array([[0.0, 1.0, 0.0]]))
    del m.cache["seq_len"]
    W_v = m.W_v
    with pytest.raises(KeyError):
        m.dynamic_backward(d)
    assert m.W_v is not W_v  # the seven updates ran first
    m2 = make_model()
    d2 = forward_and_logits(m2, np.array([[1, 2]]), np.array([[0.0, 1.0, 0.0]]))
    del m2.cache["Q"]
    out = m2.output
    with pytest.raises(KeyError):
        m2.dynamic_backward(d2)
    assert m2.output is out


def test_dynamic_backward_kernels_agree_with_the_array_code(make_model, ref, kernels, state_close):
    m = make_model()
    r = ref.Ref(m)
    ids = np.array([[1, 2, 3, 0], [4, 5, 6, 7]])
    ys = np.eye(3)[[0, 1]]
    probs, _ = m.forward(ids)
    rp, _ = r.forward(ids)
    m.dynamic_backward((probs - ys) / 2, lr=0.2)
    r.dynamic_backward((rp - ys) / 2, lr=0.2)
    state_close(m, r)
    names = [c[0] for c in kernels.calls]
    assert names.count("optimized_qkv_weight_grad") == 3
    assert names.count("optimized_qkv_input_grad") == 3
    x, g, *sizes = [c for c in kernels.calls if c[0] == "optimized_qkv_weight_grad"][0][1]
    assert sizes == [2, 4, 2, 8, 4] and g.shape == (2, 2, 4, 4)


def test_other_embedding_layouts_take_numpys_in_place_road(make_model, ref, state_close):
    m = make_model()
    r = ref.Ref(m)
    m.token_embedding = np.asfortranarray(m.token_embedding)
    m.pos_embedding = np.asfortranarray(m.pos_embedding)
    ids = np.array([[1, 1, 2]])
    probs, _ = m.forward(ids)
    rp, _ = r.forward(ids)
    tok, pos = m.token_embedding, m.pos_embedding
    m.dynamic_backward(probs - [[0, 0, 1]])
    r.dynamic_backward(rp - [[0, 0, 1]])
    assert m.token_embedding is tok and m.pos_embedding is pos
    state_close(m, r)


def test_read_only_token_table_fails_after_the_seven_updates(make_model):
    m = make_model()
    probs, _ = m.forward(np.array([[1, 2]]))
    m.token_embedding.flags.writeable = False
    table, W_v = m.token_embedding.copy(), m.W_v
    with pytest.raises(ValueError, match="read-only"):
        m.dynamic_backward(probs - [[0, 0, 1]])
    assert m.W_v is not W_v
    np.testing.assert_array_equal(m.token_embedding, table)


# ------------------------------------------------- clipping and schedules


def test_clip_gradients(make_model):
    m = make_model()
    a, b = np.array([3.0]), np.array([[4.0]])
    grads = {"a": a, "b": b}
    out, norm = m.clip_gradients(grads, 1.0)
    assert out is grads and out["a"] is a and norm == 5.0
    np.testing.assert_allclose([a[0], b[0, 0]], [3 / (5 + 1e-6), 4 / (5 + 1e-6)], rtol=1e-15)
    small = {"a": np.array([0.3, 0.4])}
    m.clip_gradients(small)
    np.testing.assert_array_equal(small["a"], [0.3, 0.4])
    assert m.clip_gradients({}) == ({}, 0.0)
    zero = {"a": np.array([1.0, -2.0])}
    m.clip_gradients(zero, max_norm=0)
    assert not zero["a"].any()


def test_clip_gradients_non_finite_and_refusals(make_model):
    m = make_model()
    nan = {"a": np.array([np.nan, 1.0])}
    _, norm = m.clip_gradients(nan)
    assert math.isnan(norm) and nan["a"][1] == 1.0
    inf = {"a": np.array([np.inf, 1.0])}
    with np.errstate(invalid="ignore"):
        m.clip_gradients(inf)
    assert math.isnan(inf["a"][0]) and inf["a"][1] == 0.0
    with pytest.raises(TypeError, match="grads"):
        m.clip_gradients([np.ones(2)])
    with pytest.raises(TypeError, match="grads"):
        m.clip_gradients(None)
    with pytest.raises(TypeError, match="max_norm"):
        m.clip_gradients({}, "1.0")


@pytest.mark.parametrize("schedule, epochs, expected", [
    ("cosine_warmup", 100, {0: 0.001, 9: 0.01, 10: 0.01, 55: 0.005, 99: 3.0458649045213e-06}),
    ("cosine_warmup", 8, {0: 0.01, 4: 0.005}),
    ("step", 100, {0: 0.01, 29: 0.01, 30: 0.005, 60: 0.0025, 99: 0.00125}),
    ("step", 3, {0: 0.01, 1: 0.005, 2: 0.0025}),
    ("constant", 10, {0: 0.01, 9: 0.01}),
    ("Constant", 10, {3: 0.01}),
    ("", 10, {3: 0.01}),
])
def test_learning_rate_schedules(make_model, schedule, epochs, expected):
    m = make_model()
    for epoch, lr in expected.items():
        assert m.learning_rate_warm_up(epoch, epochs, 0.01, schedule) == pytest.approx(lr, rel=1e-9)


@pytest.mark.parametrize("y, smoothing, expected", [
    (np.array([[0.0, 1.0, 0.0, 0.0]]), 0.1, [[0.025, 0.925, 0.025, 0.025]]),
    (np.array([0.0, 1.0]), 0.1, [0.1, 1.0]),
    (np.eye(7)[[2]], 0.1, [[0.1 / 7] * 2 + [0.9 + 0.1 / 7] + [0.1 / 7] * 4]),
    (np.array([[0, 1]]), 0.0, [[0.0, 1.0]]),
])
def test_smoothing(make_model, y, smoothing, expected):
    m = make_model()
    out = m.smoothing_labels_utility(y, smoothing)
    assert out is not y
    np.testing.assert_allclose(out, expected, rtol=1e-15)
    with pytest.raises(AttributeError):
        m.smoothing_labels_utility([0.0, 1.0])

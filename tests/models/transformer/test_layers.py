"""Layer normalisation, dropout, softmax and attention."""
import numpy as np
import pytest

import Veltrane


@pytest.fixture
def m(make_model):
    return make_model()


def test_layer_norm_pair(m):
    x = np.array([[1.0, 2.0, 3.0], [5.0, 5.0, 5.0]])
    scale, shift = np.ones(3), np.array([0.1, 0.2, 0.3])
    out, mean, var = m.layer_norm_with_cache(x, scale, shift)
    np.testing.assert_allclose(mean, [[2.0], [5.0]])
    np.testing.assert_allclose(var, [[2 / 3], [0.0]])
    np.testing.assert_allclose(out[0], np.array([-1, 0, 1]) * np.sqrt(1.5) + shift, rtol=1e-5)
    np.testing.assert_array_equal(out[1], shift)  # a constant row normalises to shift
    np.testing.assert_allclose(m.layer_norm(x, scale, shift), out, rtol=1e-12)


def test_layer_norm_matches_numpy_on_3d_and_broadcast_scale(m):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(2, 4, 8))
    scale, shift = rng.normal(size=8), rng.normal(size=8)
    out, mean, var = m.layer_norm_with_cache(x, scale, shift, eps=1e-3)
    assert mean.shape == var.shape == (2, 4, 1)
    mu, v = x.mean(-1, keepdims=True), x.var(-1, keepdims=True)
    np.testing.assert_allclose(out, (x - mu) / np.sqrt(v + 1e-3) * scale + shift, rtol=1e-12)
    np.testing.assert_allclose(m.layer_norm(x, scale, shift),
                               scale * (x - mu) / np.sqrt(v + 1e-5) + shift, rtol=1e-12)
    # A scale that only broadcasts takes numpy's road with the same formula.
    col = rng.normal(size=(4, 1))
    np.testing.assert_allclose(m.layer_norm(x, col, 0.0), col * (x - mu) / np.sqrt(v + 1e-5))
    with pytest.raises(ValueError):
        m.layer_norm(x, np.ones(3), shift)


@pytest.mark.parametrize("kwargs", [
    {"training": False, "rate": 0.5},
    {"rate": 0.0},
    {"rate": 0.1, "alpha": 0.0},
])
def test_dropout_skips_without_allocating(m, kwargs):
    x = np.ones((3, 4))
    state = np.random.get_state()[2]
    out, mask = m.dropout(x, **kwargs)
    assert out is x and mask is None
    assert np.random.get_state()[2] == state  # no draw either


@pytest.mark.parametrize("rate, alpha, eff", [(0.5, 0.5, 0.25), (0.3, None, 0.3)])
def test_dropout_masks_and_scales(m, rate, alpha, eff):
    x = np.random.default_rng(1).normal(size=(40, 50))
    np.random.seed(9)
    out, mask = m.dropout(x, rate=rate, alpha=alpha)
    np.random.seed(9)
    expected_mask = (np.random.rand(40, 50) > eff).astype(np.float32)
    assert mask.dtype == np.float32
    np.testing.assert_array_equal(mask, expected_mask)
    np.testing.assert_array_equal(out, x * expected_mask / (1.0 - eff))


def test_softmax_last_axis_any_rank(m):
    x = np.random.default_rng(2).normal(size=(2, 3, 5)) * 10
    e = np.exp(x - x.max(-1, keepdims=True))
    np.testing.assert_allclose(m.softmax(x), e / e.sum(-1, keepdims=True), rtol=1e-12)
    np.testing.assert_array_equal(m.softmax(np.array([[1000.0, 0.0]])), [[1.0, 0.0]])
    np.testing.assert_allclose(m.softmax(np.full((1, 4), 3.0)), np.full((1, 4), 0.25))
    # Non-finite logits are numpy's business: NaN rows stay NaN.
    assert np.isnan(m.softmax(np.array([[np.nan, 1.0]]))).all()


def test_attn_scale_is_fixed_by_the_first_call(m):
    # A width the scale cannot be formed from raises and fixes nothing.
    with pytest.raises(ZeroDivisionError):
        m._get_attn_scale(0)
    with pytest.raises(ValueError):
        m._get_attn_scale(-4)
    assert m._attn_scale is None
    assert m._get_attn_scale(d_k=4) == 0.5
    assert m._get_attn_scale(16) == 0.5
    assert type(m._attn_scale) is float


def numpy_attention(Q, K, V, mask, scale):
    s = np.einsum("bhqd,bhkd->bhqk", Q, K) * scale
    s = np.clip(s, -50, 50)
    if mask is not None:
        s = s + (1.0 - mask) * (-1e9)
    s = s - s.max(-1, keepdims=True)
    s = np.exp(s)
    w = s / (s.sum(-1, keepdims=True) + 1e-8)
    return w @ V, w


@pytest.mark.parametrize("mask_kind", ["none", "key32", "key64", "broadcast"])
def test_attention_matches_numpy(m, mask_kind):
    rng = np.random.default_rng(3)
    Q, K, V = (rng.normal(size=(2, 3, 5, 4)) * 4 for _ in range(3))
    mask = {
        "none": None,
        "key32": (rng.random((2, 1, 1, 5)) > 0.3).astype(np.float32),
        "key64": (rng.random((2, 1, 1, 5)) > 0.3).astype(np.float64),
        "broadcast": (rng.random((5, 5)) > 0.3).astype(np.float32),
    }[mask_kind]
    out, w = m.attention(Q, K, V, mask)
    eo, ew = numpy_attention(Q, K, V, mask, 0.5)
    np.testing.assert_allclose(w, ew, rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose(out, eo, rtol=1e-12, atol=1e-15)


def test_attention_masking_rules(m):
    rng = np.random.default_rng(4)
    Q, K, V = (rng.normal(size=(1, 2, 4, 2)) for _ in range(3))
    mask = np.array([[[[1, 1, 0, 0]]]], dtype=np.float32)
    _, w = m.attention(Q, K, V, mask)
    assert (w[..., 2:] == 0.0).all()
    assert np.all(1 - w.sum(-1) <= 1e-8)
    # A query row whose keys are all masked equals the unmasked softmax.
    _, w_masked = m.attention(Q, K, V, np.zeros((1, 1, 1, 4), np.float32))
    _, w_plain = m.attention(Q, K, V)
    np.testing.assert_allclose(w_masked, w_plain, atol=1e-6)
    assert np.isfinite(w_masked).all()


def test_attention_clips_scores(m):
    Q = np.zeros((1, 1, 2, 1))
    Q[0, 0, :, 0] = 1000.0
    K = np.zeros((1, 1, 2, 1))
    K[0, 0, :, 0] = [1.0, -1.0]
    _, w = m.attention(Q, K, np.ones((1, 1, 2, 1)))
    # scores of +-1000 are clipped to +-50: the ratio is e^100, not infinite
    denom = 1 + np.exp(-100) + 1e-8
    np.testing.assert_allclose(w[0, 0, 0], [1 / denom, np.exp(-100) / denom], rtol=1e-12)


def test_multi_head_attention_cache_and_blend(m):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2, 3, 8))
    m.W_q = m.W_q + 1.0  # learned and fixed projections now differ
    out, w = m.multi_head_attention(x, alpha=0.0)
    assert list(m.cache) == ["Q", "K", "V", "x_attn_input", "attn_weights", "attn_output",
                             "attn_concat", "attn_out"]
    assert m.cache["x_attn_input"] is x and m.cache["attn_weights"] is w
    assert m.cache["attn_out"] is out and out.shape == (2, 3, 8) and w.shape == (2, 2, 3, 3)
    np.testing.assert_allclose(m.cache["Q"], np.einsum("bsd,hdm->bhsm", x, m.W_q_fixed), rtol=1e-12)
    m.multi_head_attention(x, alpha=1.0, W_k_mix=np.zeros_like(m.W_k))  # ignored without W_q_mix
    np.testing.assert_allclose(m.cache["Q"], np.einsum("bsd,hdm->bhsm", x, m.W_q), rtol=1e-12)
    np.testing.assert_allclose(m.cache["K"], np.einsum("bsd,hdm->bhsm", x, m.W_k), rtol=1e-12)
    # head h fills columns h*M .. h*M+M-1 of the joined heads
    ao = m.cache["attn_output"]
    np.testing.assert_array_equal(m.cache["attn_concat"][:, :, 4:], ao[:, 1])
    np.testing.assert_allclose(m.cache["attn_out"], m.cache["attn_concat"] @ m.W_o, rtol=1e-12)


def test_multi_head_attention_errors(m):
    with pytest.raises(ValueError, match="expected 3"):
        m.multi_head_attention(np.zeros((3, 8)), alpha=0.5)
    with pytest.raises(TypeError):
        m.multi_head_attention(np.zeros((1, 3, 8)))
    odd = Veltrane.Transformer(10, d_model=6, n_heads=4)
    with pytest.raises(ValueError):
        odd.multi_head_attention(np.zeros((1, 3, 6)), alpha=0.5)
    # More heads than width: the heads are empty and no score scale exists.
    empty_heads = Veltrane.Transformer(10, d_model=2, n_heads=4)
    with pytest.raises(ZeroDivisionError):
        empty_heads.forward(np.array([[1, 2]]))
    assert empty_heads._attn_scale is None

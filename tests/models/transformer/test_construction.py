"""Construction, the weight-decayed update and forward-cache pruning."""
import numpy as np
import pytest

import Veltrane

MEMBERS = [
    "d_model", "n_heads", "attn_dropout_rate", "ffn_dropout_rate", "transformer_lr",
    "weight_decay", "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed",
    "W_k_fixed", "W_v_fixed", "W_o", "encoded", "_attn_quality_step", "_forward_count",
    "_attn_scale", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output",
    "output_bias", "cache",
]
METHODS = {
    "__init__", "_clear_forward_cache", "apply_update", "layer_norm", "dropout",
    "layer_norm_with_cache", "_get_attn_scale", "attention", "softmax", "multi_head_attention",
    "_handle_indices", "padding_mask_utility", "batch_padding_utility", "_sanitize_string_chars",
    "attention_quality_computing", "robust_attention_quality_computing", "AME_Encoder",
    "anisotropy_measurement", "forward", "predict", "layer_norm_backward",
    "fixed_attention_backward", "dynamic_backward", "train_step", "train",
    "smoothing_labels_utility", "learning_rate_warm_up", "clip_gradients",
}


def test_class_surface():
    cls = Veltrane.Transformer
    assert cls.__doc__ is None
    # pybind11's own interop hook is not one of the model's methods
    own = {k for k, v in vars(cls).items() if callable(v) and not k.startswith("_pybind11")}
    assert own == METHODS


def test_defaults_shapes_and_member_order():
    np.random.seed(3)
    m = Veltrane.Transformer(50)
    assert list(vars(m)) == MEMBERS
    shapes = {"token_embedding": (50, 8), "pos_embedding": (100, 8), "W_q": (2, 8, 4),
              "W_o": (8, 8), "ffn1": (8, 32), "ffn2": (32, 8), "output": (8, 7),
              "output_bias": (7,), "ln1_scale": (8,)}
    for name, shape in shapes.items():
        assert getattr(m, name).shape == shape
        assert getattr(m, name).dtype == np.float64
    assert (m.d_model, m.n_heads, m.transformer_lr, m.weight_decay) == (8, 2, 0.01, 0.0001)
    assert (m.attn_dropout_rate, m.ffn_dropout_rate) == (0.0, 0.0)
    assert m.encoded is False and m._attn_quality_step == 0 and m._forward_count == 0
    assert m._attn_scale is None and m.cache == {} and type(m.cache) is dict
    for name in ("_cached_attn_quality", "alpha", "shaping"):
        assert not hasattr(m, name)
    assert np.all(m.ln1_scale == 1) and np.all(m.ln2_scale == 1)
    assert not m.ln1_shift.any() and not m.ln2_shift.any() and not m.output_bias.any()


def test_wider_model_shapes_by_name():
    m = Veltrane.Transformer(vocab_size=50, d_model=32, n_heads=4, num_classes=3)
    assert m.W_q.shape == (4, 32, 8) and m.output.shape == (32, 3)


def test_draws_follow_the_global_generator_in_table_order():
    np.random.seed(11)
    m = Veltrane.Transformer(5, 4, 2, 3)
    np.random.seed(11)
    expected = [np.random.randn(*s) * 0.02 for s in
                [(5, 4), (100, 4), (2, 4, 2), (2, 4, 2), (2, 4, 2), (4, 4), (4, 16), (16, 4), (4, 3)]]
    got = [m.token_embedding, m.pos_embedding, m.W_q, m.W_k, m.W_v, m.W_o, m.ffn1, m.ffn2, m.output]
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(e, g)
    np.random.seed(11)
    again = Veltrane.Transformer(5, 4, 2, 3)
    np.testing.assert_array_equal(again.W_v, m.W_v)


def test_fixed_copies_are_independent():
    m = Veltrane.Transformer(10)
    np.testing.assert_array_equal(m.W_q_fixed, m.W_q)
    assert m.W_q_fixed is not m.W_q
    m.W_q[0, 0, 0] += 1.0
    assert m.W_q_fixed[0, 0, 0] != m.W_q[0, 0, 0]


def test_zero_heads_fails_after_the_embeddings_are_drawn():
    np.random.seed(5)
    with pytest.raises(ZeroDivisionError):
        Veltrane.Transformer(3, 4, 0)
    after = np.random.randn()
    np.random.seed(5)
    np.random.randn(3 * 4 + 100 * 4)
    assert after == np.random.randn()


def test_negative_size_is_numpys_error():
    with pytest.raises(ValueError, match="negative dimensions"):
        Veltrane.Transformer(-1)


@pytest.mark.parametrize("wd, expected", [(0.0001, 0.94999), (0.0, 0.95)])
def test_apply_update(wd, expected):
    m = Veltrane.Transformer(4)
    m.weight_decay = wd
    p, g = np.array([1.0]), np.array([0.5])
    out = m.apply_update(p, g, 0.1)
    assert out[0] == pytest.approx(expected, abs=1e-15)
    assert out is not p and p[0] == 1.0 and g[0] == 0.5


def test_apply_update_broadcasts_and_refuses_mismatched_shapes():
    m = Veltrane.Transformer(4)
    m.weight_decay = 0.0
    out = m.apply_update(np.ones((2, 3)), np.array([1.0, 2.0, 3.0]), 1.0)
    np.testing.assert_array_equal(out, [[0, -1, -2]] * 2)
    with pytest.raises(ValueError):
        m.apply_update(np.ones((2, 3)), np.ones((4,)), 0.1)


PRUNING = [
    # (keys, forward_count, kwargs, deleted)
    (["x_f3", "x_f4", "x_f5", "x_f9"], 10, {}, {"x_f3", "x_f4"}),
    (["x_f1_f2", "attn_fixed", "x_f", "latest_ffn_out"], 10, {}, set()),
    (["latest_logits"], 10, {}, {"latest_logits"}),
    (["latest_logits", "logits_f9"], 10, {}, set()),
    (["latest_logits", "logits_f2"], 10, {}, {"latest_logits", "logits_f2"}),
    (["latest_x_token"], 10, {}, set()),
    (["latest_logits"], 10, {"keep_essential": False}, set()),
    (["embedded_input", "mask", "attn_weights"], 10, {}, set()),
    (["a_f9", "a_f10", "a_f 9 "], 10, {"max_age_forward_passes": 0}, {"a_f9", "a_f 9 "}),
    (["a_f+3", "a_f-1", "a_f+7"], 10, {}, {"a_f+3", "a_f-1"}),
    # suffixes read as Python's int() reads them: "1_0" is 10
    (["a_f1_0"], 16, {}, {"a_f1_0"}),
    (["a_f1_0"], 15, {}, set()),
]


@pytest.mark.parametrize("keys, count, kwargs, deleted", PRUNING)
def test_clear_forward_cache(keys, count, kwargs, deleted):
    m = Veltrane.Transformer(4)
    m._forward_count = count
    m.cache = {k: i for i, k in enumerate(keys)}
    assert m._clear_forward_cache(**kwargs) is None
    assert set(m.cache) == set(keys) - deleted

"""The forward pass (token and embedded input), its cache and alpha, and predict."""
import math

import numpy as np
import pytest

import Veltrane

CACHE_KEYS = [
    "embedded_input", "input_ids", "mask", "seq_len", "batch_size", "x_token", "x_pos", "Q", "K",
    "V", "x_attn_input", "attn_weights", "attn_output", "attn_concat", "attn_out",
    "attn_drop_mask", "alpha", "x_ln1_input", "x_after_ln1", "ln1_mean", "ln1_var", "ffn_input",
    "ffn_pre", "ffn_act", "ffn_drop_mask", "ffn_out", "x_ln2_input", "x_after_ln2", "ln2_mean",
    "ln2_var", "x_pooled", "logits", "probs",
]


def compare_pass(model, r, args, kwargs, ref_kwargs, seed):
    np.random.seed(seed)
    probs, w = model.forward(*args, **kwargs)
    np.random.seed(seed)
    rp, rw = r.forward(*args, **ref_kwargs)
    np.testing.assert_allclose(probs, rp, rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(w, rw, rtol=1e-10, atol=1e-300)
    assert list(model.cache) == CACHE_KEYS
    for k in CACHE_KEYS:
        a, b = model.cache[k], r.cache[k]
        if b is None:
            assert a is None, k
        else:
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-14, err_msg=k)
    assert model.alpha == pytest.approx(r.alpha, rel=1e-12)
    assert model._attn_quality_step == r._attn_quality_step
    assert model._forward_count == r._forward_count


@pytest.mark.parametrize("kind", ["tokens", "sequence", "embedded2d", "embedded3d"])
def test_forward_matches_numpy_over_training_and_evaluation_passes(make_model, ref, kind):
    m = make_model(vocab=30, attn_dropout=0.3, ffn_dropout=0.2)
    r = ref.Ref(m)
    rng = np.random.default_rng(7)
    inputs = {
        "tokens": np.array([[3, 7, 0, 0], [1, 2, 9, 0], [4, 4, 4, 4]]),
        "sequence": np.array([5, 6, 7, 0, 0]),
        "embedded2d": rng.normal(size=(4, 8)),
        "embedded3d": rng.normal(size=(2, 5, 8)),
    }[kind]
    embedded = kind.startswith("embedded")
    for step, training in enumerate([True, True, False, True] + [True] * 9):
        kw = {"embedded": embedded, "training": training}
        compare_pass(m, r, (inputs,), kw, kw, seed=step)
        assert m.cache["alpha"] == m.alpha and type(m.alpha) is float
        assert m.cache["x_token"] is m.cache["x_pos"]
        assert m.cache["x_after_ln1"] is m.cache["ffn_input"]
        assert type(m.cache["seq_len"]) is int and type(m.cache["batch_size"]) is int
    # dropout was applied in the later training passes
    assert m.cache["attn_drop_mask"] is not None and m.cache["ffn_drop_mask"] is not None
    if kind == "embedded3d":
        assert m.cache["embedded_input"] is inputs


def test_first_passes_after_construction(make_model):
    m = make_model(attn_dropout=0.5, ffn_dropout=0.5)
    ids = np.array([[0, 2]])  # std 1: consistency 0.5, the padding id counts
    m.forward(ids, AME=0.0)
    assert m.alpha == pytest.approx(0.95 * 0.5 + 0.05 * 0.5)
    assert m.cache["attn_drop_mask"] is None and m.cache["ffn_drop_mask"] is None
    fresh = make_model()
    fresh.forward(ids, AME=0.0, training=False)
    assert fresh.alpha == pytest.approx(0.5) and fresh._cached_attn_quality == pytest.approx(0.5)
    assert fresh._attn_quality_step == 0
    # a NaN AME on a constant input becomes 1 - consistency = 0
    const = make_model()
    const.forward(np.array([[3, 3, 3]]), AME=float("nan"))
    assert const.alpha == pytest.approx(0.5)


def test_quality_schedule(make_model, ref):
    ids = np.array([[1, 2, 3, 4]])
    # update rate 1: the quality is computed on the 10th training pass
    m = make_model()
    for _ in range(9):
        m.forward(ids, _update_quality_matrix=0.9)
    assert not hasattr(m, "_cached_attn_quality")
    m.forward(ids, AME=0.2, _update_quality_matrix=0.9)
    expected = ref.quality(m.cache["attn_weights"], 0.2, m.cache["mask"])
    assert m._cached_attn_quality == pytest.approx(expected, rel=1e-12)
    # update rate 2: never recomputed
    m2 = make_model()
    for _ in range(40):
        m2.forward(ids, _update_quality_matrix=0.5)
    assert not hasattr(m2, "_cached_attn_quality")
    # update rate 3: the 10th and 40th passes
    m3 = make_model()
    seen = []
    for n in range(1, 41):
        m3.forward(ids, _update_quality_matrix=0.3)
        seen.append(getattr(m3, "_cached_attn_quality", None))
        m3.W_q = m3.W_q * 3.0  # the weights of every later pass differ
    assert seen[8] is None and seen[9] is not None
    assert seen[9] == seen[38] != seen[39]


def test_a_model_without_the_step_counter_takes_the_evaluation_branch(make_model):
    m = make_model()
    del m._attn_quality_step
    m.forward(np.array([[1, 2]]))
    assert m._attn_quality_step == 0 and hasattr(m, "_cached_attn_quality")


def test_padding_pooling_and_masking(make_model):
    m = make_model()
    ids = np.array([[4, 5, 0], [0, 0, 0]])
    m.forward(ids)
    w = m.cache["attn_weights"]
    assert (w[0, :, :, 2] == 0).all()  # a padded key gets no weight next to real keys
    np.testing.assert_array_equal(m.cache["logits"][1], m.output_bias)  # an all-pad row
    x2 = m.cache["x_after_ln2"][0]
    np.testing.assert_allclose(m.cache["x_pooled"][0], x2[:2].sum(0) / np.float32(2 + np.float32(1e-6)),
                               rtol=1e-12)


def test_embedded_input_attends_everywhere_and_pools_by_mean(make_model):
    m = make_model()
    x = np.random.default_rng(0).normal(size=(1, 3, 8))
    x[0, 2] = 0.0
    m.forward(x, embedded=True)
    assert m.cache["mask"] is None and m.cache["input_ids"] is None
    assert (m.cache["attn_weights"][..., 2] > 0).all()
    np.testing.assert_allclose(m.cache["x_pooled"], m.cache["x_after_ln2"].mean(axis=1), rtol=1e-12)


def test_token_ids_follow_numpy_indexing(make_model):
    m = make_model(vocab=10)
    m.forward(np.array([[-1, 2]], dtype=np.int8))
    np.testing.assert_allclose(m.cache["x_token"][0, 0], m.token_embedding[9] + m.pos_embedding[0])
    count = m._forward_count
    for bad, err in [(np.array([[10]]), IndexError), (np.array([[-11]]), IndexError),
                     (np.array([[1.0, 2.0]]), IndexError), (np.arange(101)[None] % 10, ValueError)]:
        with pytest.raises(err):
            m.forward(bad)
    assert m._forward_count == count + 4  # each failed pass was still counted
    m.forward(np.arange(100)[None] % 10)  # exactly 100 positions fit


def test_empty_input_uses_the_default_consistency(make_model, capsys):
    m = make_model()
    with np.errstate(all="ignore"):
        probs, w = m.forward(np.zeros((1, 0), dtype=np.int64))
    assert capsys.readouterr().out == (
        "[\u26a0\ufe0f] score computation: input_ids is empty \u2014 using safe default consistency\n")
    np.testing.assert_allclose(m.cache["logits"][0], m.output_bias)
    assert w.shape == (1, 2, 0, 0)


def test_update_rate_errors(make_model):
    m = make_model()
    with pytest.raises(ZeroDivisionError):
        m.forward(np.array([[1, 2]]), _update_quality_matrix=0.0)
    with pytest.raises(ValueError):
        m.forward(np.zeros((2, 2, 2), dtype=int))  # token input must be one or two axes
    with pytest.raises(ValueError):
        m.forward(np.zeros(8), embedded=True)


def test_one_position_sequences_keep_the_model_finite(make_model):
    # Quality is due on the 10th pass; one position carries none, so alpha stays finite.
    m = make_model()
    x = np.full((2, 1, 8), 1e-3)
    y = np.eye(3)[[0, 1]]
    for _ in range(12):
        m.train_step(x, 0, y, embedded=True)
    for name in ("W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output", "pos_embedding"):
        assert np.isfinite(getattr(m, name)).all(), name
    assert math.isfinite(m.alpha)
    tiny = Veltrane.Transformer(4, d_model=2, n_heads=1, num_classes=2)
    for _ in range(10):
        tiny.train_step(np.array([[1]]), 0, np.array([[1.0, 0.0]]))
    assert math.isfinite(tiny.alpha) and np.isfinite(tiny.W_q).all()


def test_predict(make_model):
    m = make_model()
    for _ in range(3):
        m.forward(np.array([[1, 2, 3]]))
    preds, probs, w = m.predict(np.array([1, 2, 3]))
    assert preds.shape == (1,) and probs.shape == (1, 3) and w.shape == (1, 2, 3, 3)
    assert m._attn_quality_step == 0
    assert preds[0] == np.argmax(probs[0])
    m.output = np.zeros_like(m.output)
    m.output_bias = np.array([0.5, 2.0, 2.0])
    preds, _, _ = m.predict(np.array([[1, 2, 3], [4, 5, 6]]))
    np.testing.assert_array_equal(preds, [1, 1])  # ties go to the lower index


def test_kernel_path_of_forward(make_model, kernels, ref):
    m = make_model()
    r = ref.Ref(m)
    ids = np.array([[3, 4, 0, 0], [5, 6, 7, 8]])
    probs, _ = m.forward(ids)
    rp, _ = r.forward(ids)
    np.testing.assert_allclose(probs, rp, rtol=1e-10)
    names = [c[0] for c in kernels.calls]
    assert names.count("optimized_project_heads") == 3 and names[-1] == "optimized_softmax_2d"
    x, W, *sizes = kernels.calls[0][1]
    assert x is m.cache["x_token"] and sizes == [2, 4, 2, 8, 4] and W.shape == (2, 8, 4)


def test_members_are_read_by_name_at_every_call(make_model):
    # A grown vocabulary: the next passes index and train the new table.
    m = make_model(vocab=10)
    m.forward(np.array([[1, 2]]))
    bigger = np.vstack([m.token_embedding, np.random.default_rng(0).normal(size=(5, 8))])
    m.token_embedding = bigger
    new_row = bigger[12].copy()
    probs, _ = m.forward(np.array([[12, 3, 14]]))
    np.testing.assert_array_equal(m.cache["x_token"][0, 0], new_row + m.pos_embedding[0])
    m.dynamic_backward(probs - [[0.0, 1.0, 0.0]])
    assert m.token_embedding is bigger and not np.array_equal(bigger[12], new_row)


def test_predict_scores_the_id_matrix(make_model, ref):
    # On a fresh model an evaluation pass leaves alpha at the logistic of the
    # AME that predict computed, here the AME of the ids themselves.
    m = make_model()
    ids = np.array([1, 5, 2, 9])
    m.predict(ids)
    expected = 1.0 / (1.0 + math.exp(-ref.ame(ids.reshape(1, -1).astype(float))))
    assert m.alpha == pytest.approx(expected, rel=1e-12)


class KernelFailure(Exception):
    pass


def run_dynamic_backward(m):
    m.dynamic_backward(np.full((1, 3), 0.1))


@pytest.mark.parametrize("kernel, prepare, call", [
    ("optimized_softmax_2d", None, lambda m: m.softmax(np.zeros((1, 3)))),
    ("optimized_project_heads", None, lambda m: m.forward(np.array([[1, 2]]))),
    ("optimized_ame_encoder", None, lambda m: m.AME_Encoder(np.ones((2, 3)))),
    ("optimized_anisotropy", None, lambda m: m.anisotropy_measurement(np.ones((2, 3)))),
    ("optimized_qkv_weight_grad", lambda m: m.forward(np.array([[1, 2]])), run_dynamic_backward),
    ("optimized_qkv_input_grad", lambda m: m.forward(np.array([[1, 2]])), run_dynamic_backward),
])
def test_a_kernel_error_reaches_the_caller(make_model, kernels, kernel, prepare, call):
    m = make_model()
    if prepare:
        prepare(m)
    before = {k: getattr(m, k) for k in ("output", "W_q", "W_v")}

    def fail(*args):
        raise KernelFailure(kernel)

    kernels.install(kernel, fail)
    with pytest.raises(KernelFailure):
        call(m)
    # no array fallback ran after the failure, and no parameter was stepped
    assert [c[0] for c in kernels.calls].count(kernel) == 1
    assert all(getattr(m, k) is v for k, v in before.items())

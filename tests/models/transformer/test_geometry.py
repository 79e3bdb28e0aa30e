"""The AME score, the anisotropy and the attention-quality score."""
import math

import numpy as np
import pytest

import Veltrane


@pytest.fixture
def m(make_model):
    return make_model()


@pytest.mark.parametrize("x, expected", [
    ([0.0, 0.0, 0.0], 1.000009999900001e-05),
    (np.array([1, 2, 3]), 1.5642682549089015),
    (np.array([[1, 2, 3], [4, 5, 6]]), 1.9921806566566276),
    (np.array([[1.0, 2.0, 3.0]]), 1.5642682549089015),
])
def test_ame_known_values(m, x, expected):
    assert m.AME_Encoder(x) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("shape", [(3, 4, 5), (2, 3, 4, 5), (4, 3, 1), (1, 2, 1), (7,)])
def test_ame_matches_numpy_on_any_rank_and_fallback(m, ref, shape):
    x = np.random.default_rng(sum(shape)).normal(size=shape)
    assert m.AME_Encoder(x) == pytest.approx(ref.ame(x), rel=1e-12)
    # integer samples give the same score as their float copy
    xi = (x * 10).astype(np.int64)
    assert m.AME_Encoder(xi) == pytest.approx(ref.ame(xi.astype(float)), rel=1e-12)


def test_ame_fallback_keeps_the_magnitude_of_the_original_rows(m):
    x = np.array([[[1.0], [-3.0], [2.0]]])  # (1, 3, 1): last axis too short
    grad = np.gradient(np.array([1.0, -3.0, 2.0]))
    expected = math.log1p(2.0 + 1e-5) * math.log1p(np.linalg.norm(grad) + 1e-5) + 1e-5
    assert m.AME_Encoder(x) == pytest.approx(expected, rel=1e-13)


def test_ame_empty_and_too_short(m, capsys):
    m.attn_dropout_rate = 0.25
    assert m.AME_Encoder([]) == 0.25
    assert m.AME_Encoder(np.zeros((0, 3))) == 0.25
    assert capsys.readouterr().out.count(
        "[!] X size is 0, AME Will be replaced by minimum confidence threshold\n") == 2
    with pytest.raises(ValueError, match="too small"):
        m.AME_Encoder(np.array([5.0]))
    with pytest.raises(TypeError):
        m.AME_Encoder(3.0)


def test_ame_of_printed_array_and_booleans(m, ref):
    assert m.AME_Encoder("[1 2 3]") == pytest.approx(1.5642682549089015, rel=1e-14)
    with pytest.raises(TypeError):  # numpy refuses to subtract booleans
        m.AME_Encoder(np.array([[True, False, True]]))


@pytest.mark.parametrize("x, expected", [
    (np.array([1.0, 2.0, 4.0]), 0.2721755269759087),
    (np.array([[1, 2], [3, 5]]), 0.23444556292536253),
])
def test_anisotropy_known_values(m, x, expected):
    assert m.anisotropy_measurement(x) == pytest.approx(expected, rel=1e-13)


@pytest.mark.parametrize("shape", [(3, 4), (2, 3, 4), (1, 2, 3, 3), (2, 1, 30), (12, 1), (1, 40)])
def test_anisotropy_matches_numpy_with_block_fallback(m, ref, shape):
    x = np.random.default_rng(len(shape)).random(shape)
    assert m.anisotropy_measurement(x) == pytest.approx(ref.anisotropy(x), rel=1e-12)


def test_anisotropy_of_a_constant_is_nan(m):
    with np.errstate(all="ignore"):
        assert math.isnan(m.anisotropy_measurement(np.array([2.0, 2.0, 2.0])))


def test_kernel_paths(make_model, kernels):
    m = make_model()
    calls = kernels.calls
    assert m.AME_Encoder(np.ones((2, 3), dtype=np.int32)) == 0.75
    name, (arg,) = calls[-1]
    assert name == "optimized_ame_encoder" and arg.dtype == np.float64 and arg.shape == (2, 3)
    n = len(calls)
    m.AME_Encoder(np.arange(6.0).reshape(1, 2, 3))  # only matrices go to the kernel
    m.AME_Encoder(np.arange(3.0))
    assert len(calls) == n
    for bad in (float("nan"), float("inf"), -float("inf")):
        kernels.install("optimized_ame_encoder", lambda x, bad=bad: bad)
        assert m.AME_Encoder(np.ones((2, 2))) is None
    assert m.anisotropy_measurement(np.arange(4.0)) == 0.25
    name, (arg,) = calls[-1]
    assert name == "optimized_anisotropy" and arg.shape == (4, 1)
    m.anisotropy_measurement(np.zeros((2, 3, 4)))
    assert calls[-1][1][0].shape == (2, 12)
    kernels.install("optimized_anisotropy", lambda x: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        m.anisotropy_measurement(np.ones((2, 2)))


def test_quality_one_hot_and_uniform_rows(m):
    one_hot = np.zeros((1, 1, 4, 4))
    one_hot[0, 0, np.arange(4), [0, 1, 2, 3]] = 1.0
    assert m.robust_attention_quality_computing(one_hot, AME=0.0) == 1.0
    uniform = np.full((1, 1, 4, 4), 0.25)
    with np.errstate(all="ignore"):
        assert math.isnan(m.attention_quality_computing(uniform, AME=0.0))


def test_quality_matches_numpy_with_and_without_mask(m, ref):
    rng = np.random.default_rng(6)
    w = rng.random((2, 2, 5, 5))
    w /= w.sum(-1, keepdims=True)
    before = w.copy()
    mask = np.array([[1, 1, 1, 0, 0], [1, 1, 1, 1, 1]], np.float32)[:, None, None, :]
    for AME in (None, 0.3, -800.0):
        assert m.attention_quality_computing(w, AME=AME) == pytest.approx(
            ref.quality(w, AME), rel=1e-12)
        assert m.attention_quality_computing(w, AME=AME, mask=mask) == pytest.approx(
            ref.quality(w, AME, mask), rel=1e-12)
    np.testing.assert_array_equal(w, before)  # the caller's weights are untouched


def test_quality_passes_nan_and_needs_four_axes(m):
    w = np.full((1, 1, 3, 3), 1 / 3)
    w[0, 0, 0, 0] = np.nan
    with np.errstate(all="ignore"):
        assert math.isnan(m.robust_attention_quality_computing(w, AME=0.0))
    with pytest.raises(ValueError):
        m.attention_quality_computing(np.ones((3, 3)))

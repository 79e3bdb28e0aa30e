import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")
RNG = np.random.default_rng(11)


@pytest.fixture
def sample():
    return RNG.normal(size=(20, 4))


@pytest.fixture
def layer(vt, sample):
    return vt.Dense(sample, 4, 3, "relu")


def test_construction(vt, sample):
    d = vt.Dense(sample, 4, 3)
    assert list(vars(d)) == ["special_weight", "W", "b", "params_shape", "params", "opt",
                             "activation_name", "activation", "activation_derivative"]
    assert d.W.shape == (4, 3) and d.W.dtype == np.float64
    np.testing.assert_array_equal(d.b, np.zeros((1, 3)))
    assert d.params["W1"] is d.W and d.params["b1"] is d.b
    assert d.params_shape == {"W1": (4, 3), "b1": (1, 3)}
    assert (d.opt.lr, d.opt.weight_decay, d.opt.t) == (0.001, 0.0001, 0)
    np.testing.assert_array_equal(d.opt.m["W1"], np.zeros((4, 3)))
    assert isinstance(d.special_weight, vt.GeometricWeightShaping)
    assert d.activation is None and d.activation_derivative is None


def test_activation_by_name(vt, sample):
    d = vt.Dense(sample, 4, 3, activation="sigmoid")
    assert d.activation is vt.Activation.sigmoid
    assert d.activation_derivative is vt.Activation.sigmoid_derivative
    assert vt.Dense(sample, 4, 3, "").activation is None
    for bad in ("softmax", "tanh"):
        with pytest.raises(AttributeError):
            vt.Dense(sample, 4, 3, bad)


def test_forward_caches_and_backward_matches_numpy(layer, sample):
    W0, b0 = layer.W.copy(), layer.b.copy()
    out = layer.forward(sample, 0.7)
    assert layer.x is sample
    np.testing.assert_allclose(layer.z, sample @ W0 + b0, rtol=1e-13)
    np.testing.assert_array_equal(out, np.maximum(0, layer.z))
    assert layer.a is out
    da = RNG.normal(size=out.shape) * 3
    W_obj, b_obj = layer.W, layer.b
    dx, grads = layer.backward(da, 0.1, 0.7, clip_value=0.5)
    dz = da * (layer.z > 0)
    dW, db = sample.T @ dz / 20, dz.sum(axis=0, keepdims=True) / 20
    norm = np.sqrt(np.sum(dW**2) + np.sum(db**2))
    assert norm > 0.5
    scale = 0.5 / (norm + 1e-05)
    np.testing.assert_allclose(grads["W1"], dW * scale, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(grads["b1"], db * scale, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(dx, dz @ W0.T, rtol=1e-12, atol=1e-14)
    assert list(grads) == ["W1", "b1"]
    assert layer.W is W_obj is layer.params["W1"] and layer.b is b_obj is layer.params["b1"]
    np.testing.assert_allclose(layer.W, W0 - 0.1 * dW * scale, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(layer.b, b0 - (0.1 * db * scale + 1.7e-05), rtol=1e-12, atol=1e-14)


def test_forward_goes_through_the_layers_own_methods(layer, sample, monkeypatch):
    # Replaced methods on the instance are the ones called: the cleaning, the
    # linear transformation, and the cleaning again inside it.
    seen = []
    clean, linear = layer._sanitize_string_chars, layer.multi_modal_linear_transformation

    def spy_clean(x):
        seen.append(("clean", x))
        return clean(x)

    def spy_linear(x, perf_score):
        seen.append(("linear", x))
        return linear(x, perf_score)

    monkeypatch.setattr(layer, "_sanitize_string_chars", spy_clean)
    monkeypatch.setattr(layer, "multi_modal_linear_transformation", spy_linear)
    layer.forward(sample, 0.5)
    assert [name for name, _ in seen] == ["clean", "linear", "clean"]
    assert all(x is sample for _, x in seen)


def test_linear_layer_and_bias_drift(vt, sample):
    d = vt.Dense(sample, 4, 3)
    out = d.forward(sample, 0.0)
    assert out is d.z
    W0 = d.W.copy()
    dx, grads = d.backward(np.zeros((20, 3)), 0.5, 2.0)
    np.testing.assert_array_equal(d.W, W0)
    np.testing.assert_allclose(d.b, np.full((1, 3), -3e-05))


def test_gradients_divide_by_the_batch(vt):
    # Small integers make the products exact, so the division by the batch
    # size can be checked bit for bit (a multiplication by 1/3 differs).
    rng = np.random.default_rng(8)
    d = vt.Dense(rng.normal(size=(6, 4)), 4, 5)
    x = rng.integers(-9, 10, size=(3, 4)).astype(float)
    da = rng.integers(-9, 10, size=(3, 5)).astype(float)
    d.forward(x, 1.0)
    _, grads = d.backward(da, 0.0, 0.0, clip_value=1e9)
    np.testing.assert_array_equal(grads["W1"], (x.T @ da) / 3)
    np.testing.assert_array_equal(grads["b1"], da.sum(axis=0, keepdims=True) / 3)


def test_joint_norm_equal_to_clip_value_is_kept(vt):
    x = np.eye(2)
    d = vt.Dense(np.random.default_rng(0).normal(size=(5, 2)), 2, 1)
    d.forward(x, 1.0)
    da = np.array([[1.0], [0.0]])
    dW = x.T @ da / 2
    db = da.sum(axis=0, keepdims=True) / 2
    norm = float(np.sqrt(np.sum(dW**2) + np.sum(db**2)))
    _, grads = d.backward(da, 0.0, 0.0, clip_value=norm)
    np.testing.assert_array_equal(grads["W1"], dW)


def test_nan_gradient_is_not_clipped(layer, sample):
    layer.forward(sample, 1.0)
    _, grads = layer.backward(np.full((20, 3), np.nan), 0.1, 1.0)
    assert np.isnan(layer.W).all() and np.isnan(grads["W1"]).all()


def test_backward_before_forward(layer):
    with pytest.raises(AttributeError):
        layer.backward(np.ones((2, 3)), 0.1, 1.0)


def test_numpy_path_for_other_dtypes(layer, sample):
    x32 = sample.astype(np.float32)
    out = layer.forward(x32, 1.0)
    W0 = layer.W.copy()
    dx, grads = layer.backward(np.ones(out.shape, dtype=np.float32), 0.1, 1.0)
    assert grads["W1"].shape == (4, 3) and not np.array_equal(layer.W, W0)
    assert layer.W is layer.params["W1"]


# ------------------------------------------------- multi-modal transformation


def test_narrower_input_trims_weight_for_good(layer):
    W_full = layer.W
    x = RNG.normal(size=(5, 2))
    out = layer.multi_modal_linear_transformation(x, 3.0)
    assert layer.W.shape == (2, 3) and layer.params["W1"] is W_full
    np.testing.assert_allclose(out, x @ W_full[:2] + layer.b)
    wide = RNG.normal(size=(5, 4))
    out = layer.multi_modal_linear_transformation(wide, 3.0)
    np.testing.assert_allclose(out, (wide[:, :2] @ W_full[:2] + layer.b) * 3.0)


@pytest.mark.parametrize("perf", [0.0, 2.5])
def test_wider_input_and_odd_vectors_take_scaled_path(layer, perf):
    W = layer.W
    wide = RNG.normal(size=(5, 6))
    out = layer.multi_modal_linear_transformation(wide, perf)
    assert layer.W is W
    np.testing.assert_allclose(out, (wide[:, :4] @ W + layer.b) * perf)
    vec = RNG.normal(size=7)
    out = layer.multi_modal_linear_transformation(vec, perf)
    assert out.shape == (1, 3)
    np.testing.assert_allclose(out, (vec[:4] @ W + layer.b) * perf)
    short = RNG.normal(size=2)
    np.testing.assert_allclose(layer.multi_modal_linear_transformation(short, perf),
                               (short @ W[:2] + layer.b) * perf)


def test_fitting_vector_and_text_input(layer):
    v = np.array([1.0, 2.0, 3.0, 4.0])
    out = layer.multi_modal_linear_transformation(v, 9.0)
    np.testing.assert_allclose(out, (v @ layer.W + layer.b))
    assert out.shape == (1, 3)
    out = layer.forward("[1.0 2.0 3.0 4.0]", 9.0)
    np.testing.assert_allclose(layer.z, v @ layer.W + layer.b)
    with pytest.raises(AttributeError):
        layer.multi_modal_linear_transformation([[1.0, 2.0, 3.0, 4.0]], 1.0)


def test_untrimmable_weight_is_reshaped(layer):
    layer.W = None
    with pytest.raises(AttributeError):
        layer.multi_modal_linear_transformation(np.ones((3, 2)), 1.0)


# ---------------------------------------------------------------- text cleaning


@pytest.mark.parametrize(
    "x, expected",
    [
        ("[1.0 2.0 ... 3.0]", [1.0, 2.0, 3.0]),
        ("[]", []),
        (np.str_("[4 5]"), [4.0, 5.0]),
        (np.array(["[0.5", "NaN", "null", "2]"]), [0.5, 2.0]),
        (np.array([["1", "2"], ["3", "4"]]), [1.0, 2.0, 3.0, 4.0]),
        (np.array([b"1.5", b"..."]), [1.5]),
    ],
)
def test_sanitize_string_chars(vt, layer, x, expected):
    for out in (layer._sanitize_string_chars(x), vt.MLP()._sanitize_string_chars(x)):
        assert out.dtype == np.float64 and out.ndim == 1
        np.testing.assert_array_equal(out, expected)


def test_sanitize_keeps_nan_tokens_and_other_objects(layer):
    out = layer._sanitize_string_chars(np.array(["nan", "1"]))
    assert np.isnan(out[0]) and out[1] == 1.0
    assert np.isnan(layer._sanitize_string_chars("NaN 2")[0])
    for obj in (np.ones(3), [1, 2], 5, None):
        assert layer._sanitize_string_chars(obj) is obj
    with pytest.raises(ValueError):
        layer._sanitize_string_chars(np.array(["1", "abc"]))


# ---------------------------------------------------------------- SoftmaxOutput


def test_softmax_output(vt):
    s = vt.SoftmaxOutput()
    g = np.ones((2, 2))
    assert s.backward(g) is g and not hasattr(s, "out")
    out = s.forward(np.array([[1.0, 2.0], [3.0, 3.0]]))
    assert out is s.out
    np.testing.assert_allclose(out.sum(axis=1), 1.0)
    first = s.out
    s.forward(np.array([1.0, 2.0, 3.0]))
    assert s.out is not first and s.out.shape == (3,)
    np.testing.assert_allclose(s.out.sum(), 1.0)


def test_softmax_output_uses_activation_looked_up_now(vt, monkeypatch):
    monkeypatch.setattr(vt.Activation, "softmax", staticmethod(lambda x: "patched"))
    assert vt.SoftmaxOutput().forward(np.ones(2)) == "patched"

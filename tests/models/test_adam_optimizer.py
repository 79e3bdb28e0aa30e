import numpy as np
import pytest


def numpy_adam(state, params, grads, lr, clip_norm, beta1=0.9, beta2=0.999, eps=1e-08, wd=0.0,
               amsgrad=False):
    state["t"] += 1
    t = state["t"]
    for key, g in grads.items():
        g = np.asarray(g, dtype=float)
        if clip_norm is not None:
            norm = np.linalg.norm(g)
            if norm > clip_norm:
                g = g * (clip_norm / norm)
        if wd > 0:
            params[key] -= lr * wd * params[key]
        state["m"][key] = beta1 * state["m"][key] + (1 - beta1) * g
        state["v"][key] = beta2 * state["v"][key] + (1 - beta2) * g**2
        m_hat = state["m"][key] / (1 - beta1**t)
        if amsgrad:
            state["v_max"][key] = np.maximum(state["v_max"][key], state["v"][key])
            v_hat = state["v_max"][key] / (1 - beta2**t)
        else:
            v_hat = state["v"][key] / (1 - beta2**t)
        params[key] -= lr * m_hat / (np.sqrt(v_hat) + eps)


@pytest.mark.parametrize("amsgrad", [False, True])
def test_steps_match_numpy_and_update_in_place(vt, amsgrad):
    rng = np.random.default_rng(3)
    shapes = {"W1": (4, 3), "b1": (1, 3)}
    opt = vt.AdamOptimizer(shapes, lr=0.01, weight_decay=0.001, amsgrad=amsgrad)
    W, b = rng.normal(size=(4, 3)), np.zeros((1, 3))
    params = {"W1": W, "b1": b}
    ref_params = {"W1": W.copy(), "b1": b.copy()}
    state = {"t": 0, "m": {k: np.zeros(s) for k, s in shapes.items()},
             "v": {k: np.zeros(s) for k, s in shapes.items()},
             "v_max": {k: np.zeros(s) for k, s in shapes.items()}}
    for _ in range(4):
        grads = {"W1": rng.normal(size=(4, 3)) * 5, "b1": rng.normal(size=(1, 3))}
        assert opt.step(params, grads, clip_norm=2.0) is params
        numpy_adam(state, ref_params, grads, 0.01, 2.0, wd=0.001, amsgrad=amsgrad)
    assert params["W1"] is W and params["b1"] is b
    np.testing.assert_allclose(W, ref_params["W1"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(b, ref_params["b1"], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(opt.m["W1"], state["m"]["W1"], rtol=1e-12)
    assert opt.t == 4
    assert hasattr(opt, "v_max") == amsgrad


def test_constructor_state(vt):
    opt = vt.AdamOptimizer({"a": 3, "b": (2, 2)})
    assert list(vars(opt)) == ["lr", "beta1", "beta2", "eps", "weight_decay", "amsgrad", "t",
                               "m", "v"]
    assert (opt.lr, opt.t, opt.m["a"].shape, opt.v["b"].shape) == (0.001, 0, (3,), (2, 2))
    with pytest.raises(AttributeError):
        vt.AdamOptimizer(None)


def test_lr_argument_overrides_for_one_call(vt):
    opt = vt.AdamOptimizer({"w": (2,)}, lr=0.5)
    p = {"w": np.zeros(2)}
    opt.step(p, {"w": np.array([1.0, -1.0])}, lr=0)
    np.testing.assert_array_equal(p["w"], 0.0)
    opt.step(p, {"w": np.array([1.0, -1.0])})
    assert p["w"][0] < -0.4


def test_clipping_is_per_key_and_strict(vt):
    opt = vt.AdamOptimizer({"a": (2,), "b": (2,)})
    opt.step({"a": np.zeros(2), "b": np.zeros(2)},
             {"a": np.array([3.0, 4.0]), "b": np.array([30.0, 40.0])}, clip_norm=5.0)
    # m = 0.1 * clipped g: key "a" has norm exactly 5 and is not rescaled.
    np.testing.assert_allclose(opt.m["a"], [0.3, 0.4])
    np.testing.assert_allclose(opt.m["b"], [0.3, 0.4])


def test_weight_decay_multiplies_before_update(vt):
    opt = vt.AdamOptimizer({"w": (1,)}, lr=0.001, weight_decay=0.0001)
    p = {"w": np.array([2.0])}
    opt.step(p, {"w": np.array([0.0])})
    assert p["w"][0] == pytest.approx(2.0 * (1 - 1e-07))


def test_stale_buffers_and_shape_error(vt, capsys):
    opt = vt.AdamOptimizer({"W1": (3, 4)}, weight_decay=0.1)
    p = {"W1": np.ones((3, 4))}
    with pytest.raises(ValueError) as err:
        opt.step(p, {"W1": np.ones((2, 4))})
    assert str(err.value) == (
        '[!] params["W1"] shape (3, 4) != grads["W1"] shape (2, 4) \u2014 trace backward() for key'
        ' "W1", this is not a stale-buffer issue.'
    )
    assert capsys.readouterr().out.splitlines() == [
        '[\u26a0\ufe0f] Adam: "m" buffer for "W1" stale shape (3, 4) != expected (2, 4)'
        " \u2014 reinitializing to zeros",
        '[\u26a0\ufe0f] Adam: "v" buffer for "W1" stale shape (3, 4) != expected (2, 4)'
        " \u2014 reinitializing to zeros",
    ]
    # Moments and decay were written before the refusal; t advanced.
    assert opt.t == 1 and opt.m["W1"].shape == (2, 4) and opt.m["W1"].any()
    np.testing.assert_allclose(p["W1"], 1 - 0.001 * 0.1)
    p2 = {"W1": np.ones((2, 4))}
    opt.step(p2, {"W1": np.ones((2, 4))})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("weight_decay, moments_written", [(0.0, True), (0.01, False)])
def test_missing_parameter_fails_at_its_first_read(vt, weight_decay, moments_written):
    # The decay reads params[key] before the moments; without it the first
    # read is the shape check, after the moments.
    opt = vt.AdamOptimizer({"a": (2,), "b": (2,)}, weight_decay=weight_decay)
    p = {"a": np.ones(2)}
    with pytest.raises(KeyError):
        opt.step(p, {"a": np.ones(2), "b": np.array([1.0, 2.0])})
    assert opt.t == 1 and p["a"][0] < 1.0
    expected = [0.1, 0.2] if moments_written else [0.0, 0.0]
    np.testing.assert_allclose(opt.m["b"], expected)


def test_new_key_gets_silent_buffers_and_untouched_keys_stay(vt, capsys):
    opt = vt.AdamOptimizer({"a": (2,)})
    p = {"a": np.ones(2), "new": np.ones(2)}
    opt.step(p, {"new": np.ones(2)})
    assert capsys.readouterr().out == ""
    np.testing.assert_array_equal(p["a"], 1.0)
    assert p["new"][0] < 1.0
    with pytest.raises(KeyError):
        opt.step(p, {"missing": np.ones(2)})


def test_amsgrad_switched_on_late_fails(vt):
    opt = vt.AdamOptimizer({"a": (2,)})
    opt.amsgrad = True
    with pytest.raises(AttributeError):
        opt.step({"a": np.ones(2)}, {"a": np.ones(2)})


def test_amsgrad_max_never_decreases(vt):
    opt = vt.AdamOptimizer({"a": (1,)}, amsgrad=True)
    p = {"a": np.zeros(1)}
    seen = []
    for g in [5.0, 0.1, 0.1]:
        opt.step(p, {"a": np.array([g])})
        seen.append(opt.v_max["a"][0])
    assert seen == sorted(seen)


@pytest.mark.parametrize("weight_decay", [0.0, 0.1])
@pytest.mark.parametrize(
    "make",
    [lambda: np.ones(4, dtype=np.float32), lambda: np.ones((2, 2), order="F"),
     lambda: np.ones((2, 4))[:, ::2]],
    ids=["float32", "fortran", "strided"],
)
def test_other_parameter_layouts_use_numpys_operator(vt, make, weight_decay):
    param = make()
    opt = vt.AdamOptimizer({"a": param.shape}, weight_decay=weight_decay)
    p = {"a": param}
    grad = np.arange(1.0, 5.0).reshape(param.shape)
    opt.step(p, {"a": grad.tolist()})
    assert p["a"] is param and p["a"].dtype == param.dtype
    # First step: every entry moves by about lr against its gradient's sign.
    expected = (1 - 0.001 * weight_decay) - 0.001
    np.testing.assert_allclose(param, np.full(param.shape, expected), rtol=1e-6)

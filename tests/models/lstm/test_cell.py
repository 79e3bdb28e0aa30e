"""LSTM activation functions and LSTMCell: construction, forward, backward and
the optional-kernel path."""
import numpy as np
import pytest

import Veltrane
from Veltrane import LSTMCell, sigmoid, sigmoid_deriv, tanh_deriv


# ------------------------------------------------------------- activations


@pytest.mark.parametrize(
    "fn, arg, expected, dtype",
    [
        (sigmoid, 0.0, 0.5, np.float64),
        (sigmoid, 3, 1 / (1 + np.exp(-3.0)), np.float64),
        (sigmoid, -1000.0, 1 / (1 + np.exp(500.0)), np.float64),
        (sigmoid, 1000.0, 1 / (1 + np.exp(-500.0)), np.float64),
        (sigmoid, np.array([-1000.0, 0.0, 2.0]), 1 / (1 + np.exp(-np.clip([-1000.0, 0.0, 2.0], -500, 500))), np.float64),
        (sigmoid, np.array([0.0, 1.0], dtype=np.float32), [0.5, 1 / (1 + np.exp(-1.0))], np.float32),
        (sigmoid, [0.0, 1.0], [0.5, 1 / (1 + np.exp(-1.0))], np.float64),
        (sigmoid_deriv, 0.5, 0.25, np.float64),
        (sigmoid_deriv, np.array([[0.5, 0.2]]), [[0.25, 0.16]], np.float64),
        (tanh_deriv, 0.0, 1.0, np.float64),
        (tanh_deriv, np.array([0.5, -1.0]), [0.75, 0.0], np.float64),
        (tanh_deriv, 2, -3.0, np.float64),
    ],
)
def test_activation_values_and_result_types(fn, arg, expected, dtype):
    out = fn(arg)
    assert np.asarray(out).dtype == dtype
    if np.ndim(arg) == 0:
        assert type(out) is np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-6 if dtype == np.float32 else 1e-15)


def test_sigmoid_of_extremes_is_finite_and_positive():
    out = sigmoid(np.array([-1e308, -np.inf, np.inf, np.nan]))
    assert out[0] > 0 and out[1] > 0 and out[2] == 1.0 and np.isnan(out[3])


# ------------------------------------------------------------- construction


def test_construction_matches_numpy_seeded_draws():
    cell = LSTMCell(3, 4, seed=7)
    after = np.random.rand()
    np.random.seed(7)
    scale = np.sqrt(2.0 / 7)
    W = np.random.randn(16, 7) * scale
    Wy = np.random.randn(4, 4) * scale
    assert np.random.rand() == after  # the shared stream continues where numpy left it
    np.testing.assert_array_equal(cell.W, W)
    np.testing.assert_array_equal(cell.Wy, Wy)
    np.testing.assert_array_equal(cell.b, [1.0] * 4 + [0.0] * 12)
    np.testing.assert_array_equal(cell.by, np.zeros(4))
    assert list(vars(cell)) == ["input_size", "hidden_size", "W", "b", "Wy", "by"]
    assert cell.input_size == 3 and cell.hidden_size == 4


def test_default_cell_has_unit_forget_bias():
    cell = LSTMCell(1, 32)
    assert cell.b.shape == (128,) and (cell.b[:32] == 1.0).all() and (cell.b[32:] == 0.0).all()
    np.random.seed(42)
    np.testing.assert_array_equal(cell.W, np.random.randn(128, 33) * np.sqrt(2 / 33))


def test_sizes_are_converted_like_int():
    cell = LSTMCell(2.9, 3.2, seed=5.7)
    assert (cell.input_size, cell.hidden_size) == (2, 3)
    assert type(cell.input_size) is int
    np.testing.assert_array_equal(cell.W, LSTMCell(2, 3, seed=5).W)


@pytest.mark.parametrize("args, kind", [
    (("1", 4), TypeError), ((1, None), TypeError), ((1, 4, "s"), TypeError),
    ((1, 4, -1), ValueError), ((1, 4, 2 ** 32), ValueError),
])
def test_bad_constructor_arguments(args, kind):
    with pytest.raises(kind):
        LSTMCell(*args)


def test_class_docstring():
    assert LSTMCell.__doc__ == (
        "\n    Single LSTM cell operating on one time-step.\n\n"
        "    Gate layout (all concatenated into one weight matrix for speed):\n"
        "        W shape: (4*hidden, input + hidden)\n"
        "        b shape: (4*hidden,)\n\n"
        "    Slice order: [forget | input | gate (candidate) | output]\n    ")


# ------------------------------------------------------------------ forward


def test_forward_matches_numpy_and_keeps_initial_states(ref):
    cell = LSTMCell(3, 5, seed=1)
    x = np.random.RandomState(0).randn(6, 3)
    h0, c0 = np.linspace(-1, 1, 5), np.linspace(2, -2, 5)
    h0_copy, c0_copy = h0.copy(), c0.copy()
    hs, cs, cache = cell.forward(x, h0, c0)
    rhs, rcs, rcache = ref.cell_forward(cell.W, cell.b, 3, 5, x, h0, c0)
    np.testing.assert_allclose(hs, rhs, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(cs, rcs, rtol=1e-12, atol=1e-14)
    assert isinstance(cache, list) and len(cache) == 6
    for got, want in zip(cache, rcache):
        assert isinstance(got, tuple) and len(got) == 10
        for g, w in zip(got, want):
            assert g.dtype == np.float64
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(h0, h0_copy)
    np.testing.assert_array_equal(c0, c0_copy)
    # every cached value is its own array
    assert not np.shares_memory(cache[0][9], cache[1][9])
    assert not np.shares_memory(cache[2][7], cs)


@pytest.mark.parametrize("I, x_seq, shaped", [
    (1, np.array([0.5, -1.0]), [[0.5], [-1.0]]),
    (3, np.array([0.5, -1.0]), [[0.5, 0, 0], [-1.0, 0, 0]]),
    (2, np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), [[1, 2], [4, 5]]),
    (4, np.array([[1.0, 2.0], [3.0, 4.0]]), [[1, 2, 0, 0], [3, 4, 0, 0]]),
    (2, np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]),
    (2, [[1.0], [2.0, 3.0, 4.0]], [[1, 0], [2, 3]]),
])
def test_step_inputs_are_cut_or_padded(I, x_seq, shaped):
    cell = LSTMCell(I, 3)
    _, _, cache = cell.forward(np.array(x_seq, dtype=object) if isinstance(x_seq, list) else x_seq)
    np.testing.assert_array_equal([e[0] for e in cache], shaped)
    np.testing.assert_array_equal([e[9][:I] for e in cache], shaped)


def test_empty_sequence():
    cell = LSTMCell(2, 3)
    hs, cs, cache = cell.forward(np.zeros((0, 2)))
    assert hs.shape == cs.shape == (0, 3) and cache == []


@pytest.mark.parametrize("args, kwargs, kind", [
    ((np.float64(1.0),), {}, IndexError),               # no first axis
    (([[1.0], [2.0]],), {}, AttributeError),             # a list is not an array
    ((np.ones((2, 1)),), {"h0": np.ones(1)}, ValueError),  # one value is not H values
    ((np.ones((2, 1)),), {"c0": np.ones(4)}, ValueError),
])
def test_forward_input_errors(args, kwargs, kind):
    with pytest.raises(kind):
        LSTMCell(1, 3).forward(*args, **kwargs)


def test_cell_state_is_clipped_at_ten(ref):
    cell = LSTMCell(1, 2)
    cell.W = np.zeros((8, 3))
    cell.W[4:6, 0] = 50.0     # candidate saturates to +1 / -1 per unit
    cell.W[5, 0] = -50.0
    cell.b = np.zeros(8)
    cell.b[:4] = 50.0         # forget and input gates fully open
    x = np.ones((25, 1))
    hs, cs, cache = cell.forward(x)
    assert cs[-1, 0] == 10.0 and cs[-1, 1] == -10.0
    assert cache[-1][7][0] == 10.0 and cache[-1][8][0] == np.tanh(10.0)
    assert cache[-1][2][0] == 10.0  # the clipped state is carried on
    # a given c0 enters unclipped
    _, cs0, cache0 = cell.forward(x[:1], c0=np.array([30.0, 0.0]))
    assert cache0[0][2][0] == 30.0 and cs0[0, 0] == 10.0


def test_replaced_weights_are_read_at_call_time(ref):
    cell = LSTMCell(2, 3)
    x = np.random.RandomState(1).rand(4, 2)
    cell.W = np.random.RandomState(2).randn(12, 5).astype(np.float32)
    cell.b = list(np.arange(12) / 10)
    hs, _, _ = cell.forward(x)
    rhs, _, _ = ref.cell_forward(np.asarray(cell.W, float), np.asarray(cell.b), 2, 3, x)
    np.testing.assert_allclose(hs, rhs, rtol=1e-12)


def test_gate_slices_are_views_and_follow_hidden_size():
    cell = LSTMCell(1, 3)
    v = np.arange(12.0)
    parts = [cell._f(v), cell._i(v), cell._g(v), cell._o(v)]
    for k, part in enumerate(parts):
        np.testing.assert_array_equal(part, v[3 * k:3 * k + 3])
        assert part.base is v
    cell.hidden_size = 2
    np.testing.assert_array_equal(cell._o(v), v[6:])


# ----------------------------------------------------------------- backward


def _loss_and_grads(cell, x, h0, c0, weights):
    hs, _, cache = cell.forward(x, h0, c0)
    return float(np.sum(weights * hs)), cache


def test_backward_agrees_with_finite_differences():
    rs = np.random.RandomState(3)
    cell = LSTMCell(2, 3, seed=3)
    x, h0, c0 = rs.randn(4, 2), rs.randn(3) * 0.5, rs.randn(3) * 0.5
    dhs = rs.randn(4, 3)
    _, cache = _loss_and_grads(cell, x, h0, c0, dhs)
    grads, dx, dh, dc = cell.backward(dhs, cache)
    eps = 1e-6

    def numeric(arr, f):
        out = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            old = arr[idx]
            arr[idx] = old + eps
            up = f()
            arr[idx] = old - eps
            down = f()
            arr[idx] = old
            out[idx] = (up - down) / (2 * eps)
        return out

    loss = lambda: _loss_and_grads(cell, x, h0, c0, dhs)[0]
    np.testing.assert_allclose(grads["dW"], numeric(cell.W, loss), rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(grads["db"], numeric(cell.b, loss), rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(dx, numeric(x, loss), rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(dh, numeric(h0, loss), rtol=1e-5, atol=1e-8)
    np.testing.assert_allclose(dc, numeric(c0, loss), rtol=1e-5, atol=1e-8)


def test_backward_matches_numpy_with_limit_and_carried_gradients(ref):
    rs = np.random.RandomState(4)
    cell = LSTMCell(3, 4, seed=4)
    _, _, cache = cell.forward(rs.randn(5, 3))
    dhs, dh_next, dc_next = rs.randn(6, 4), rs.randn(4), rs.randn(4)
    kept = dh_next.copy(), dc_next.copy()
    got = cell.backward(dhs, cache, dh_next, dc_next, T_limit=3)
    want = ref.cell_backward(cell.W, 3, 4, dhs, cache, dh_next, dc_next, T_limit=3)
    for g, w in zip(got, want):
        if isinstance(w, dict):
            assert list(g) == ["dW", "db"]
            g, w = np.concatenate([g["dW"].ravel(), g["db"]]), np.concatenate([w["dW"].ravel(), w["db"]])
        np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-14)
    assert got[1].shape == (3, 3)
    np.testing.assert_array_equal(dh_next, kept[0])
    np.testing.assert_array_equal(dc_next, kept[1])
    # a limit of k equals a pass over the first k entries
    short = cell.backward(dhs, cache[:3], dh_next, dc_next)
    np.testing.assert_array_equal(short[0]["dW"], got[0]["dW"])


def test_backward_treats_the_clip_as_identity(ref):
    cell = LSTMCell(1, 1)
    cell.W = np.array([[0.0, 0.0], [0.0, 0.0], [5.0, 0.0], [0.0, 0.0]])
    cell.b = np.array([20.0, 20.0, 0.0, 0.0])
    x = np.ones((15, 1))
    hs, cs, cache = cell.forward(x)
    assert cs[-1, 0] == 10.0
    dhs = np.ones((15, 1))
    got = cell.backward(dhs, cache)
    want = ref.cell_backward(cell.W, 1, 1, dhs, cache)
    np.testing.assert_allclose(got[0]["dW"], want[0]["dW"], rtol=1e-12)
    np.testing.assert_allclose(got[3], want[3], rtol=1e-12)


def test_backward_of_no_steps():
    cell = LSTMCell(2, 3)
    grads, dx, dh, dc = cell.backward(np.zeros((0, 3)), [])
    assert grads["dW"].shape == (12, 5) and not grads["dW"].any() and not grads["db"].any()
    assert dx.shape == (0, 2)
    np.testing.assert_array_equal(dh, np.zeros(3))
    _, _, dh, dc = cell.backward(np.zeros((2, 3)), [], np.ones(3), np.full(3, 2.0), T_limit=0)
    np.testing.assert_array_equal(dh, np.ones(3))
    np.testing.assert_array_equal(dc, np.full(3, 2.0))


def test_backward_errors():
    cell = LSTMCell(1, 2)
    _, _, cache = cell.forward(np.ones((3, 1)))
    with pytest.raises(IndexError):
        cell.backward(np.zeros((3, 2)), cache, T_limit=4)
    with pytest.raises(IndexError):
        cell.backward(np.zeros((2, 2)), cache)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cell.backward(np.zeros((3, 2)), cache[:2] + [cache[2][:9]])
    with pytest.raises(ValueError):
        cell.backward(np.zeros((3, 2)), cache, T_limit=-1)
    with pytest.raises(TypeError):
        cell.backward(np.zeros((3, 2)), cache, T_limit=2.0)


def test_backward_reads_weights_at_call_time(ref):
    cell = LSTMCell(1, 2)
    _, _, cache = cell.forward(np.ones((3, 1)))
    cell.W = cell.W * 2.0
    got = cell.backward(np.ones((3, 2)), cache)
    want = ref.cell_backward(cell.W, 1, 2, np.ones((3, 2)), cache)
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)


# ------------------------------------------------------------ kernel path


@pytest.fixture
def lstm_kernels(monkeypatch):
    calls = {}

    def install(name, result):
        def kernel(*args):
            calls[name] = args
            if isinstance(result, Exception):
                raise result
            return result

        monkeypatch.setattr(Veltrane, name, kernel, raising=False)

    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", True)
    return calls, install


def test_forward_kernel_gets_its_arguments_and_results_pass_through(lstm_kernels):
    calls, install = lstm_kernels
    marker = (object(), "cs", ["cache"])
    install("optimized_lstm_cell_forward", marker)
    cell = LSTMCell(2, 3)
    x = np.arange(8, dtype=np.int64).reshape(4, 2)[:, ::-1]
    out = cell.forward(x, h0=np.ones(3))
    assert out == marker
    xs, W, b, I, H = calls["optimized_lstm_cell_forward"]
    assert xs.dtype == np.float64 and xs.flags.c_contiguous and xs.shape == (4, 2)
    np.testing.assert_array_equal(xs, x)
    assert W.flags.c_contiguous and np.array_equal(W, cell.W) and np.array_equal(b, cell.b)
    assert (I, H) == (2, 3)


def test_backward_kernel_gets_its_arguments(lstm_kernels):
    calls, install = lstm_kernels
    install("optimized_lstm_cell_backward", ("g", "dx", "dh", "dc"))
    cell = LSTMCell(2, 3)
    cache = [("entry",)] * 4
    dh_next = np.ones(3)
    assert cell.backward(np.ones((4, 3), dtype=np.float32), cache, dh_next, None, 2) == ("g", "dx", "dh", "dc")
    dhs, c, W, I, H, dh, dc, T = calls["optimized_lstm_cell_backward"]
    assert dhs.dtype == np.float64 and c is cache and np.array_equal(W, cell.W)
    assert (I, H, T) == (2, 3, 2)
    np.testing.assert_array_equal(dh, dh_next)
    assert dh is not dh_next
    np.testing.assert_array_equal(dc, np.zeros(3))


@pytest.mark.parametrize("method, name, result, kind", [
    ("forward", "optimized_lstm_cell_forward", (1, 2), ValueError),
    ("forward", "optimized_lstm_cell_forward", (1, 2, 3, 4), ValueError),
    ("forward", "optimized_lstm_cell_forward", RuntimeError("kernel failed"), RuntimeError),
    ("backward", "optimized_lstm_cell_backward", (1, 2, 3), ValueError),
    ("backward", "optimized_lstm_cell_backward", 5, TypeError),
    ("backward", "optimized_lstm_cell_backward", RuntimeError("kernel failed"), RuntimeError),
])
def test_kernel_failures_reach_the_caller_without_fallback(lstm_kernels, method, name, result, kind):
    _, install = lstm_kernels
    install(name, result)
    cell = LSTMCell(1, 2)
    args = (np.ones((2, 1)),) if method == "forward" else (np.ones((2, 2)), [])
    with pytest.raises(kind):
        getattr(cell, method)(*args)

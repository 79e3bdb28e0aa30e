from types import SimpleNamespace

import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")


@pytest.fixture
def data():
    rng = np.random.default_rng(5)
    X = rng.random((40, 70))
    y = np.eye(5)[rng.integers(0, 5, 40)]
    return X, y


@pytest.fixture
def pipeline_net(vt, data):
    X, _ = data
    net = vt.MLP()
    net.add(vt.Dense(X, 70, 175, "relu"))
    net.add(vt.Dense(X, 175, 5))
    return net


class StubLayer:
    def __init__(self, scale):
        self.scale = scale
        self.seen = []

    def forward(self, x, perf_score):
        self.seen.append(("forward", perf_score))
        return x * self.scale

    def backward(self, grad, lr, perf_score):
        self.seen.append(("backward", lr, perf_score))
        return grad * self.scale, {"W1": grad}


def test_construction(vt):
    net = vt.MLP()
    assert vars(net).keys() == {"layers", "lr", "error_counts", "pred_counts", "error_decay",
                                "temp_AME_sample", "temp_anisotropy_sample", "softmax", "acc2"}
    assert net.layers == [] and net.lr == 0.1 and net.acc2 == []
    assert net.error_counts is net.pred_counts is net.error_decay is None
    assert net.temp_AME_sample == 0 and type(net.temp_AME_sample) is int
    assert isinstance(net.softmax, vt.SoftmaxOutput)
    assert vt.MLP.__doc__ is None and vt.Dense.__doc__ is None


def test_forward_returns_softmax_out_rows_summing_to_one(pipeline_net, data):
    X, _ = data
    out = pipeline_net.forward(X[:8])
    assert out is pipeline_net.softmax.out and out.shape == (8, 5)
    np.testing.assert_allclose(out.sum(axis=1), 1.0)
    np.testing.assert_array_equal(pipeline_net.prediction(X[:8]), out)


def test_layers_get_the_score_of_the_input(vt):
    net = vt.MLP()
    a, b = StubLayer(2.0), StubLayer(3.0)
    net.add(a)
    net.add(b)
    x = np.array([[0.0, 1.0], [2.0, 3.0]])
    out = net.forward(x)
    expected_score = net.performance_calculation(x)
    assert a.seen == [("forward", expected_score)] and b.seen == a.seen
    np.testing.assert_allclose(out, vt.Activation.softmax(x * 6.0))
    net.temp_AME_sample, net.temp_anisotropy_sample = 0.5, 2.0
    grad, key_grads = net.backward(np.ones((2, 2)), 0.3)
    score = 0.5 * 2.0 + 2.5e-06 + 0.5 + 2.5e-06 + 2e-05
    assert b.seen[-1] == ("backward", 0.3, pytest.approx(score))
    assert a.seen[-1] == ("backward", 0.3, pytest.approx(score))
    np.testing.assert_array_equal(grad, np.full((2, 2), 6.0))
    np.testing.assert_array_equal(key_grads["W1"], np.full((2, 2), 3.0))


def test_backward_through_dense_layers_returns_the_input_gradient(pipeline_net, data):
    X, y = data
    first, last = pipeline_net.layers
    out = pipeline_net.forward(X[:8])
    W1, W2 = first.W.copy(), last.W.copy()
    grad = (out - y[:8]) / 8
    dx, key_grads = pipeline_net.backward(grad, 0.1)
    dz1 = (grad @ W2.T) * (first.z > 0)
    np.testing.assert_allclose(dx, dz1 @ W1.T, rtol=1e-10, atol=1e-14)
    assert dx.shape == (8, 70) and list(key_grads) == ["W1", "b1"]
    assert key_grads["W1"].shape == (70, 175)


def test_passes_use_the_networks_own_score(vt, monkeypatch):
    scores = []

    def score(self, x, AME=None, anisotropy=None):
        scores.append((AME, anisotropy))
        return 4.0

    monkeypatch.setattr(vt.MLP, "performance_calculation", score)
    net, layer = vt.MLP(), StubLayer(1.0)
    net.add(layer)
    net.forward(np.ones((2, 2)), AME=0.3, anisotropy=0.7)
    net.temp_AME_sample, net.temp_anisotropy_sample = 0.5, 2.0
    net.backward(np.ones((2, 2)), 0.1)
    assert scores == [(0.3, 0.7), (0.5, 2.0)]
    assert layer.seen == [("forward", 4.0), ("backward", 0.1, 4.0)]


def test_network_without_layers(vt):
    net = vt.MLP()
    x = np.array([[1.0, 2.0], [3.0, 5.0]])
    np.testing.assert_allclose(net.forward(x), vt.Activation.softmax(x))
    with pytest.raises(UnboundLocalError):
        net.backward(np.ones((2, 2)), 0.1)


def test_layer_backward_must_return_a_pair(vt):
    net = vt.MLP()
    net.add(SimpleNamespace(backward=lambda g, lr, s: (g, {}, 1)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        net.backward(np.ones((2, 2)), 0.1)


def test_validation_line(pipeline_net, data, capsys):
    X, y = data
    out = pipeline_net.forward(X, y)
    acc = np.mean(out.argmax(1) == y.argmax(1))
    loss = -np.mean(np.sum(y * np.log(np.clip(out, 1e-05, 0.99999)), axis=1))
    assert capsys.readouterr().out == (
        f"[=] MLP Forward validation score: | loss: {loss:.4f} | Acc: {acc:.2%}\n"
    )
    pipeline_net.forward(X, y, condition="training")
    pipeline_net.forward(X, y[:, :3])
    assert capsys.readouterr().out == ""


def test_predict_reports(pipeline_net, data, capsys):
    X, y = data
    pipeline_net.predict(X, y, epochs=0)
    assert capsys.readouterr().out == "" and pipeline_net.acc2 == []
    W = pipeline_net.layers[0].W.copy()
    pipeline_net.predict(X, y, epochs=250)
    lines = capsys.readouterr().out.splitlines()
    out = pipeline_net.prediction(X)
    loss = -np.mean(np.sum(y * np.log(np.clip(out, 1e-05, 0.99999)), axis=1))
    acc = np.mean(out.argmax(1) == y.argmax(1))
    assert lines == [f"[=] Epoch {e} | loss:{loss:.4f} | Acc: {acc:.2f}" for e in (0, 100, 200)]
    assert pipeline_net.acc2 == [pytest.approx(acc)] * 3
    np.testing.assert_array_equal(pipeline_net.layers[0].W, W)
    pipeline_net.predict(X, y, epochs=150, verbose=False)
    assert capsys.readouterr().out == "" and len(pipeline_net.acc2) == 3

import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")


@pytest.fixture
def data():
    rng = np.random.default_rng(21)
    return rng.random((40, 70)), np.eye(5)[rng.integers(0, 5, 40)]


def build(vt, X, sizes=(70, 175, 5)):
    net = vt.MLP()
    net.add(vt.Dense(X, sizes[0], sizes[1], "relu"))
    net.add(vt.Dense(X, sizes[1], sizes[2]))
    return net


def test_pipeline_shaped_run(vt, data, capsys):
    X, y = data
    net = build(vt, X)
    W1 = net.layers[0].W
    net.train(X, y, epochs=250)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[+] MLP Training started with: 12425 Parameters."
    assert [line.split(" | ")[0] for line in lines[1:]] == [
        "[=] Epoch 0", "[=] Epoch 100", "[=] Epoch 200"]
    assert all(" | Loss: " in line and " | Acc: " in line for line in lines[1:])
    assert net.layers[0].opt.t == 250 and net.layers[1].opt.t == 0
    assert net.layers[0].W is W1 is net.layers[0].params["W1"]
    pred = net.prediction(X[:6])
    np.testing.assert_allclose(pred.sum(axis=1), 1.0)
    ame = net.AME_Encoder(X)
    assert net.temp_AME_sample == pytest.approx(1 / (1 + np.exp(-ame)))
    assert net.temp_anisotropy_sample == net.anisotropy_measurement(X)


def test_progress_line_values(vt, data, capsys):
    X, y = data
    net = build(vt, X, (70, 16, 5))
    # Epoch 0 scores the forward pass of the untouched network, with the
    # batch's own AME and anisotropy.
    out = net.forward(X, AME=net.AME_Encoder(X), anisotropy=net.anisotropy_measurement(X))
    loss = -np.mean(np.sum(y * np.log(np.clip(out, 1e-05, 0.99999)), axis=1))
    acc = np.mean(out.argmax(1) == y.argmax(1))
    net.train(X, y, epochs=1, verbose=True)
    assert capsys.readouterr().out.splitlines() == [
        "[+] MLP Training started with: 1136 Parameters.",
        f"[=] Epoch 0 | Loss: {loss:.4f} | Acc: {acc:.2f}",
    ]


@pytest.mark.parametrize(
    "X",
    [np.ones((10, 70)), np.full((10, 70), 1e-3) + np.arange(70) * 1e-6],
    ids=["constant", "tiny_ame"],
)
def test_gate_refuses_without_touching_weights(vt, data, X, capsys):
    _, y = data
    net = build(vt, data[0], (70, 8, 5))
    before = [layer.W.copy() for layer in net.layers]
    with np.errstate(all="ignore"):
        assert net.train(X, y[:10], epochs=5) is None
        ame = net.AME_Encoder(X)
        aniso = net.anisotropy_measurement(X)
    assert capsys.readouterr().out == (
        "[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: "
        f"{aniso:.4f}, AME: {ame:.4f}\n"
    )
    for layer, W in zip(net.layers, before):
        np.testing.assert_array_equal(layer.W, W)
    assert net.layers[0].opt.t == 0
    assert net.temp_AME_sample == pytest.approx(1 / (1 + np.exp(-ame)))


@pytest.mark.parametrize(
    "ame, aniso, allowed",
    [(0.0999, 0.5, False), (0.1, 0.5, True), (5.0, np.nan, False), (5.0, -np.inf, False),
     (np.inf, 0.5, False), (np.nan, 0.5, False)],
)
def test_gate_order_and_threshold(vt, data, monkeypatch, capsys, ame, aniso, allowed):
    X, y = data
    net = build(vt, X, (70, 4, 5))
    # The kernels stand in for the two scores of the batch.
    monkeypatch.setattr(vt, "_OPT_AVAILABLE", True)
    monkeypatch.setattr(vt, "optimized_ame_encoder", lambda x: ame, raising=False)
    monkeypatch.setattr(vt, "optimized_anisotropy", lambda x: aniso, raising=False)
    with np.errstate(all="ignore"):
        net.train(X, y, epochs=0)
    out = capsys.readouterr().out
    assert out.startswith("[+] MLP Training started") == allowed
    if not allowed:
        assert f"Anisotropy: {aniso:.4f}, AME: {ame:.4f}" in out


def test_lr_and_sample_limit_are_ignored(vt, data):
    X, y = data
    net_a, net_b = build(vt, X, (70, 6, 5)), build(vt, X, (70, 6, 5))
    for la, lb in zip(net_a.layers, net_b.layers):
        lb.W[...] = la.W
    net_a.train(X, y, epochs=3, lr=0.5, verbose=False, max_samples_for_focused_fit=1)
    net_b.train(X, y, epochs=3, lr=0.001, verbose=False)
    for la, lb in zip(net_a.layers, net_b.layers):
        np.testing.assert_allclose(la.W, lb.W)


def test_failing_adam_step_skips_progress(vt, data, capsys):
    X, y = data
    net = build(vt, X, (70, 6, 5))
    net.layers[0].params = {"W1": np.ones((3, 3)), "b1": np.zeros((1, 6))}
    W = net.layers[0].W.copy()
    net.train(X, y, epochs=2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[+]")
    assert [line.split(":")[0] for line in lines[1:]] == ["[>] AdamOptimizer failed"] * 2
    assert 'trace backward() for key "W1"' in lines[1]
    assert not np.array_equal(net.layers[0].W, W)


def test_training_calls_the_networks_methods(vt, data, capsys, monkeypatch):
    X, y = data
    net = build(vt, X, (70, 6, 5))
    calls = []
    forward = net.forward

    def spy(x, y=None, AME=None, anisotropy=None, condition=None):
        calls.append((AME, anisotropy, condition))
        return forward(x, y=y, AME=AME, anisotropy=anisotropy, condition=condition)

    def failing_step(params, grads, lr=None, clip_norm=None):
        raise RuntimeError(f"refused at clip_norm={clip_norm}")

    monkeypatch.setattr(net, "forward", spy)
    monkeypatch.setattr(net.layers[0].opt, "step", failing_step)
    net.train(X, y, epochs=2)
    # The batch's scores, measured once, reach every epoch's forward pass.
    ame, aniso = net.AME_Encoder(X), net.anisotropy_measurement(X)
    assert calls == [(ame, aniso, "training")] * 2
    assert capsys.readouterr().out.splitlines()[1:] == [
        "[>] AdamOptimizer failed: refused at clip_norm=5.0"] * 2


def test_losses_are_looked_up_at_call_time_labels_first(vt, data, capsys, monkeypatch):
    X, y = data
    net = build(vt, X, (70, 6, 5))
    seen = []
    loss, derivative = vt.Loss.categorical_crossentropy, vt.Loss.softmax_crossentropy_derivative

    def spy(name, fn):
        def wrapped(y_true, y_pred):
            seen.append((name, y_true, y_pred))
            return fn(y_true, y_pred)
        return staticmethod(wrapped)

    monkeypatch.setattr(vt.Loss, "categorical_crossentropy", spy("loss", loss))
    monkeypatch.setattr(vt.Loss, "softmax_crossentropy_derivative", spy("grad", derivative))
    net.train(X, y, epochs=1)
    assert [name for name, _, _ in seen] == ["loss", "grad"]
    for _, y_true, y_pred in seen:
        np.testing.assert_array_equal(y_true, y)
        np.testing.assert_allclose(y_pred.sum(axis=1), 1.0)


def test_nan_label_reports_nan_loss(vt, data, capsys):
    X, y = data
    net = build(vt, X, (70, 6, 5))
    y = y.copy()
    y[0, 0] = np.nan
    net.train(X, y, epochs=1)
    assert "| Loss: nan |" in capsys.readouterr().out.splitlines()[1]


def test_errors(vt, data, capsys):
    X, y = data
    with pytest.raises(IndexError):
        vt.MLP().train(X, y)
    assert capsys.readouterr().out == ""
    net = build(vt, X, (70, 6, 5))
    with pytest.raises(TypeError):
        net.train(X, y, epochs=2.5)
    assert capsys.readouterr().out.startswith("[+] MLP Training started")


# ---------------------------------------------------------------- shape alignment


@pytest.mark.parametrize(
    "pred_shape, true_shape, expected",
    [((4, 3), (5, 3), (4, 3)), ((4, 2), (4, 3), (4, 2)), ((3,), (1, 3), (1, 3)),
     ((4, 3), (4,), (1, 3))],
)
def test_adapt_predict_shape(vt, pred_shape, true_shape, expected):
    pred, true = np.ones(pred_shape), np.zeros(true_shape)
    a, b = vt.MLP().adapt_predict_shape(pred, true)
    assert a.shape == b.shape == expected
    assert np.shares_memory(a, pred) and np.shares_memory(b, true)
    assert a is not pred


def test_adapt_predict_shape_edges(vt, capsys):
    net = vt.MLP()
    a, b = net.adapt_predict_shape(np.ones((3, 0)), np.ones((3, 2)))
    assert a.size == 0 and capsys.readouterr().out == (
        "[!] Cannot compute accuracy \u2014 empty after alignment\n")
    a, b = net.adapt_predict_shape(5, [1, 2])
    assert (a, b) == (5, [1, 2])
    assert capsys.readouterr().out == (
        "[!] Cant adapt shape of Y sample arrays due to: tuple index out of range\n")
    a, b = net.adapt_predict_shape([[1, 2]], [[3, 4]])
    assert isinstance(a, np.ndarray) and a.shape == (1, 2)

"""LSTMNetwork: the head, the loss, backward, the clipped update and one
training step."""
import numpy as np
import pytest

import Veltrane
from Veltrane import LSTMNetwork


def test_construction_by_keyword_and_attributes(stub_shaper, pipeline):
    net = LSTMNetwork(pipeline=pipeline, input_size=2, hidden_size=4, output_size=3, seed=5)
    assert list(vars(net)) == ["cell", "weight_shaper", "Wy", "by", "pipeline", "_grad_norm_history"]
    assert isinstance(net.cell, Veltrane.LSTMCell) and net.cell.hidden_size == 4
    np.testing.assert_array_equal(net.cell.W, Veltrane.LSTMCell(2, 4, 5).W)
    assert (net.weight_shaper.input_size, net.weight_shaper.output_size) == (3, 4)
    assert net.Wy is None and net.pipeline is pipeline and net._grad_norm_history == []
    np.testing.assert_array_equal(net.by, np.zeros(3))
    np.testing.assert_array_equal(LSTMNetwork(pipeline, 1, 2, 1).cell.W, Veltrane.LSTMCell(1, 2, 0).W)


def test_real_weight_shaper_gives_a_head(pipeline):
    net = LSTMNetwork(pipeline, 1, 32, 1)
    preds, hs, cs, cache = net.forward(np.random.RandomState(0).rand(6, 1))
    assert net.Wy.shape == (1, 32) and preds.shape == (6, 1)


def test_first_forward_makes_the_head_and_later_ones_reuse_it(make_net, stub_shaper, ref, capsys):
    net = make_net(I=2, H=4, O=2)
    x = np.random.RandomState(1).rand(5, 2)
    preds, hs, cs, cache = net.forward(x)
    head = net.Wy
    assert len(stub_shaper.calls) == 1 and np.array_equal(stub_shaper.calls[0], x)
    np.testing.assert_array_equal(head, np.linspace(-0.5, 0.5, 8).reshape(2, 4))
    rhs, _, _ = ref.cell_forward(net.cell.W, net.cell.b, 2, 4, x)
    np.testing.assert_allclose(preds, rhs @ head.T + net.by, rtol=1e-12)
    net.forward(x * 100)
    assert net.Wy is head and len(stub_shaper.calls) == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("shaped, warned, reshaped", [
    ((1, 8), False, True),
    ((8, 1), True, True),
    ((2, 8), True, False),
])
def test_head_shape_check(make_net, stub_shaper, capsys, shaped, warned, reshaped):
    stub_shaper.result = np.arange(np.prod(shaped), dtype=float).reshape(shaped) / 100
    net = make_net(H=8, O=1, seed=3)
    state = np.random.get_state()
    net.forward(np.ones((3, 1)))
    out = capsys.readouterr().out
    if warned:
        assert out == (f"[⚠️] Wy shape {shaped} != expected (1, 8) — reshaping/reinitializing "
                       "to avoid silent corruption\n")
    else:
        assert out == ""
    assert net.Wy.shape == (1, 8)
    if reshaped:
        np.testing.assert_array_equal(net.Wy.ravel(), np.arange(8) / 100)
    else:
        np.random.set_state(state)
        np.testing.assert_array_equal(net.Wy, np.random.randn(1, 8) * 0.01)


def test_restored_head_is_used_unchanged(make_net, stub_shaper, capsys):
    net = make_net(H=8, O=1)
    restored = np.full((2, 3), 0.5)  # a wrong shape is not checked once a head exists
    net.Wy = restored
    with pytest.raises(ValueError):
        net.forward(np.ones((2, 1)))
    assert net.Wy is restored and stub_shaper.calls == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("preds, targets, AMR, loss, grad", [
    ([[1.0], [3.0]], 1.0, 0.0, 4.0, [[0.0], [2.0 / (1 + 1e-8)]]),
    ([[1.0], [3.0]], 1.0, 0.25, 3.0, [[0.0], [2.0 / (1 + 1e-8)]]),
    ([[1.0], [3.0]], 1.0, 1.0, 0.0, [[0.0], [2.0 / (1 + 1e-8)]]),
    ([2.0, 5.0, 7.0], [1.0], 0.0, 1.0, [[1.0 / (1 + 1e-8), 0.0, 0.0]]),
    ([[2.0]], [1.0, 9.0, 9.0, 9.0, 9.0], 0.0, 1.0, [[1.0 / (1 + 1e-8)]]),
    ([[1.0, 1.0], [2.0, 4.0]], [[1.0, 2.0]], 0.5, 1.25, [[0, 0], [1 / (2 + 1e-8), 2 / (2 + 1e-8)]]),
    ([[1.0], [3.0]], [], 0.0, np.nan, [[0.0], [0.0]]),
])
def test_loss_mse(make_net, preds, targets, AMR, loss, grad):
    net = make_net()
    got_loss, dpreds = net.loss_mse(np.array(preds), targets, AMR)
    np.testing.assert_allclose(got_loss, loss, rtol=1e-12)
    np.testing.assert_allclose(dpreds, grad, rtol=1e-12)
    assert dpreds.shape == np.shape(grad)


def test_loss_of_an_empty_sequence_is_an_index_error(make_net):
    with pytest.raises(IndexError):
        make_net().loss_mse(np.zeros((0, 1)), [1.0], 0.0)


def test_backward_matches_numpy(make_net, ref):
    net = make_net(I=2, H=4, O=2)
    x = np.random.RandomState(2).rand(5, 2)
    preds, hs, cs, cache = net.forward(x)
    dpreds = np.random.RandomState(3).randn(7, 2)  # longer than hs: cut to 5 rows
    cell_grads, head_grads, dx = net.backward(dpreds, hs, cache)
    d = dpreds[:5]
    assert list(head_grads) == ["dWy", "dby"]
    np.testing.assert_allclose(head_grads["dWy"], d.T @ hs, rtol=1e-12)
    np.testing.assert_allclose(head_grads["dby"], d.sum(axis=0), rtol=1e-12)
    want = ref.cell_backward(net.cell.W, 2, 4, d @ net.Wy, cache, T_limit=5)
    np.testing.assert_allclose(cell_grads["dW"], want[0]["dW"], rtol=1e-11, atol=1e-15)
    np.testing.assert_allclose(dx, want[1], rtol=1e-11, atol=1e-15)


def _grads(scale, H=2, I=1, O=1):
    dW = np.zeros((4 * H, I + H))
    dW[0, 0] = scale
    return {"dW": dW, "db": np.zeros(4 * H)}, {"dWy": np.zeros((O, H)), "dby": np.zeros(O)}


@pytest.mark.parametrize("norm, coef", [(10.0, 5.0 / (10.0 + 1e-6)), (4.0, 1.0)])
def test_update_clips_in_place_and_descends_into_shared_buffers(make_net, norm, coef):
    net = make_net(H=2)
    net.forward(np.ones((2, 1)))
    W, b, Wy, by = net.cell.W, net.cell.b, net.Wy, net.by
    before = W.copy(), b.copy(), Wy.copy(), by.copy()
    cg, og = _grads(norm)
    og["dby"][:] = 0.0
    net.update(cg, og, lr=0.1)
    assert cg["dW"][0, 0] == pytest.approx(norm * coef, rel=1e-15)
    assert net.cell.W is W and net.Wy is Wy and net.cell.b is b and net.by is by
    expected = before[0].copy()
    expected[0, 0] -= 0.1 * norm * coef
    np.testing.assert_allclose(W, expected, rtol=1e-15)
    np.testing.assert_array_equal(b, before[1])


def test_update_with_nan_norm_and_replaced_arrays(make_net):
    net = make_net(H=2)
    net.forward(np.ones((2, 1)))
    net.cell.W = net.cell.W.astype(np.float32)  # a user's replacement: numpy's in-place rules
    net.by = [0.0]
    cg, og = _grads(np.nan)
    og["dby"] = np.array([1.0])
    net.update(cg, og, lr=0.5)
    assert np.isnan(cg["dW"][0, 0]) and net.cell.W.dtype == np.float32
    np.testing.assert_array_equal(net.by, [-0.5])


def test_train_step_matches_numpy(make_net, ref, pipeline):
    net = make_net(I=2, H=6, O=1, seed=9)
    rs = np.random.RandomState(5)
    x = rs.rand(7, 2)
    net.forward(x)  # make the head
    for step in range(3):
        want = ref.train_step(net, x, 0.8, lr=0.05, AMR=0.3)
        loss, preds = net.train_step(x, 0.8, lr=0.05, AMR=0.3)
        assert loss == pytest.approx(want.loss, rel=1e-12)
        np.testing.assert_allclose(preds, want.preds, rtol=1e-12)
        for name, arr in (("W", net.cell.W), ("b", net.cell.b), ("Wy", net.Wy), ("by", net.by)):
            np.testing.assert_allclose(arr, getattr(want, name), rtol=1e-11, atol=1e-14, err_msg=name)
    assert net._grad_norm_history[-1] == pytest.approx(want.norm, rel=1e-12)
    assert pipeline.ame_calls == []


def test_train_step_by_name_matches_native(make_net):
    x = np.random.RandomState(6).rand(5, 1)
    nets = [make_net(H=4, seed=2) for _ in range(2)]
    slow = nets[1]
    slow.forward = lambda x_seq: LSTMNetwork.forward(slow, x_seq)  # forces the by-name path
    for net in nets:
        for _ in range(4):
            net.train_step(x, [0.5], lr=0.1, AMR=0.2)
    np.testing.assert_allclose(nets[0].cell.W, nets[1].cell.W, rtol=1e-13)
    np.testing.assert_allclose(nets[0].Wy, nets[1].Wy, rtol=1e-13)


@pytest.mark.parametrize("ame, amr", [(0.0, 0.5), (-1000.0, 0.0), (2.0, 1 / (1 + np.exp(-2.0)))])
def test_train_step_takes_amr_from_the_pipeline(make_net, pipeline, ame, amr):
    pipeline.ame = ame
    net = make_net(H=3)
    x = np.ones((2, 1))
    net.forward(x)
    want = (1 - amr) * (net.forward(x)[0][-1, 0] - 0.25) ** 2
    loss, _ = net.train_step(x, 0.25)
    assert loss == pytest.approx(want, rel=1e-12, abs=1e-300)
    assert len(pipeline.ame_calls) == 1


def test_train_step_returns_pre_update_predictions(make_net):
    net = make_net(H=3)
    x = np.ones((3, 1))
    _, preds = net.train_step(x, 5.0, lr=0.1, AMR=0.0)
    assert not np.allclose(net.forward(x)[0], preds)


def test_train_step_on_an_empty_sequence_is_an_index_error(make_net):
    net = make_net(H=3)
    with pytest.raises(IndexError):
        net.train_step(np.zeros((0, 1)), 1.0, AMR=0.0)


VANISH = ("[⚠️] LSTM gradient norm near-zero for 10 steps — possible vanishing gradient, "
          "training may have stalled!")
LARGE = ("[⚠️] LSTM gradient norm consistently large — clipping is doing heavy lifting, "
         "consider lowering learning rate!")


@pytest.mark.parametrize("target, lr, line", [(None, 0.0, VANISH), (1e6, 0.0, LARGE), (0.3, 0.0, None)])
def test_gradient_health_lines(make_net, capsys, target, lr, line):
    net = make_net(H=3)
    x = np.ones((2, 1))
    if target is None:  # a prediction equal to its target has a zero gradient
        target = float(net.forward(x)[0][-1, 0])
    for step in range(12):
        net.train_step(x, target, lr=lr, AMR=0.0)
        out = capsys.readouterr().out
        if step < 9 or line is None:
            assert out == ""
        else:
            assert out == line + "\n"
    assert len(net._grad_norm_history) == 12


@pytest.mark.parametrize("preload", [[100.0] * 8 + [200.0], [1e-6] * 8 + [2e-6]])
def test_gradient_health_boundaries_print_nothing(make_net, capsys, preload):
    net = make_net(H=3)
    x = np.ones((2, 1))
    target = float(net.forward(x)[0][-1, 0])  # this step's norm is exactly 0
    assert np.mean(preload + [0.0]) in (100.0, 1e-6)
    net._grad_norm_history = list(preload)
    net.train_step(x, target, lr=0.0, AMR=0.0)
    assert net._grad_norm_history[-1] == 0.0
    assert capsys.readouterr().out == ""
    net.train_step(x, target, lr=0.0, AMR=0.0, log_grad_health=False)
    assert len(net._grad_norm_history) == 10


def test_gradient_history_is_bounded_and_recreated(make_net):
    net = make_net(H=3)
    x = np.ones((2, 1))
    net.forward(x)
    net._grad_norm_history = [float(k) for k in range(1004)]
    net.train_step(x, 0.5, lr=0.0, AMR=0.0)
    hist = net._grad_norm_history
    assert len(hist) == 1000 and hist[0] == 5.0 and hist[-2] == 1003.0
    del net._grad_norm_history
    net.train_step(x, 0.5, lr=0.0, AMR=0.0)
    assert len(net._grad_norm_history) == 1

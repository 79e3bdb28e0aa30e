"""LSTMEngine construction, Monte-Carlo dropout, gate uncertainty, label
confidences and predict."""
import threading
from collections import OrderedDict

import numpy as np
import pytest

import Veltrane
from Veltrane import LSTMEngine

KEYS = ["prediction", "mc_mean", "mc_std", "mc_confidence", "gate_uncertainty",
        "interval_low", "interval_high", "label_confidence", "overall"]
BINS = {"Low": (-10.0, 0.0), "Mid": (0.0, 0.05), "High": (0.05, 10.0)}


def test_construction(make_net, pipeline):
    net = make_net()
    eng = LSTMEngine(pipeline, net)
    assert list(vars(eng)) == ["pipeline", "model", "dropout", "n_samples", "residual_std",
                               "residual_mean"]
    assert eng.model is net and eng.dropout == 0.1 and eng.n_samples == 50
    assert eng.residual_std is None and eng.residual_mean is None
    for name in ("quantiles", "calibration_coverage", "n_calibration_samples"):
        assert not hasattr(eng, name)
    eng = LSTMEngine(pipeline=pipeline, model_network=net, dropout=0, n_samples=7.9)
    assert type(eng.dropout) is float and eng.n_samples == 7 and type(eng.n_samples) is int
    with pytest.raises(TypeError, match="n_samples"):
        LSTMEngine(pipeline, net, 0.1, "50")


ENGINE_DOC_LINES = [
    "Wraps a trained LSTMNetwork and adds three confidence layers:",
    "",
    "  Layer 1 — MC Dropout on hidden state (h)",
    "            Perturbs h between timesteps — respects the cell's",
    "            internal recurrence without touching W or b.",
    "            Most faithful to this architecture.",
    "",
    "  Layer 2 — Gate uncertainty",
    "            Reads forget/input gate activations directly from cache.",
    "            Low forget + high input = model is overwriting memory",
    "            = structurally uncertain moment.",
    "",
    "  Layer 3 — Prediction interval",
    "            Built from validation residuals. Distribution-free,",
    "            zero extra parameters, works on edge hardware.",
    "",
    "Usage:",
    "    engine = LSTMEngine(model, dropout=0.1, n_samples=50)",
    "    engine.calibrate(X_val, Y_val)",
    "    result = engine.predict(x_seq, label_bins=None)",
]


def test_class_docstring():
    body = "".join(("    " + line if line else "") + "\n" for line in ENGINE_DOC_LINES)
    assert LSTMEngine.__doc__ == "\n" + body + "    "
    assert Veltrane.LSTMNetwork.__doc__ is None


# ------------------------------------------------------------ Monte-Carlo pass


def test_mc_forward_matches_numpy_stream(calibrated, ref):
    eng = calibrated(H=6, I=2, dropout=0.3)
    x = np.random.RandomState(0).rand(5, 3)  # steps wider than I are cut
    eng.model.forward(x)
    cell, net = eng.model.cell, eng.model
    np.random.seed(3)
    got = [eng._mc_forward(x) for _ in range(3)]
    after = np.random.rand()
    np.random.seed(3)
    want = [ref.mc_forward(cell.W, cell.b, 2, 6, net.Wy, net.by, 0.3, x) for _ in range(3)]
    assert np.random.rand() == after
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_mc_forward_installs_a_missing_head_unchecked(calibrated, stub_shaper):
    eng = calibrated(H=4)
    stub_shaper.result = np.ones((2, 4))
    out = eng._mc_forward(np.ones(3))
    assert eng.model.Wy.shape == (2, 4) and out.shape == (3,)


def test_mc_forward_without_dropout_is_deterministic(calibrated):
    eng = calibrated(dropout=0.0)
    x = np.linspace(0, 1, 6)
    eng.model.forward(x)
    first = eng._mc_forward(x)
    assert all(np.array_equal(first, eng._mc_forward(x)) for _ in range(5))


def test_full_dropout_divides_by_zero_after_installing_the_head(calibrated):
    eng = calibrated(dropout=1.0)
    state = np.random.get_state()[1].copy()
    with pytest.raises(ZeroDivisionError):
        eng._mc_forward(np.ones((2, 1)))
    assert eng.model.Wy is not None
    assert np.array_equal(np.random.get_state()[1], state)


def test_mc_forward_reads_the_sequence_length_before_installing_the_head(calibrated):
    eng = calibrated(dropout=1.0)
    state = np.random.get_state()[1].copy()
    with pytest.raises(AttributeError):
        eng._mc_forward([[1.0], [2.0]])  # a list has no first axis to read
    assert eng.model.Wy is None
    # the steps are shaped after the keep factor: a bad step shape loses to p = 1
    with pytest.raises(ZeroDivisionError):
        eng._mc_forward(np.ones((2, 3, 2)))
    assert eng.model.Wy is not None
    assert np.array_equal(np.random.get_state()[1], state)


# ----------------------------------------------------------- gate uncertainty


def test_gate_uncertainty_matches_numpy(calibrated, ref):
    eng = calibrated(H=5, I=2)
    x = np.random.RandomState(1).rand(4, 2)
    c = eng.model.cell
    np.testing.assert_allclose(eng._gate_uncertainty(x, 0.3),
                               ref.gate_uncertainty(c.W, c.b, 2, 5, x, 0.3), rtol=1e-12)


@pytest.mark.parametrize("x, AMR, expected", [
    (np.ones((3, 1)), 1.0, [0.0, 0.0, 0.0]),
    (np.ones((3, 1)), 2.5, [0.0, 0.0, 0.0]),
    (np.ones((3, 1)), np.float64(0.0), [1.0, 1.0, 1.0]),
    (np.zeros((0, 1)), 0.5, [0.0]),
])
def test_gate_uncertainty_cases(calibrated, x, AMR, expected):
    eng = calibrated(H=2)
    cell = eng.model.cell
    cell.W = np.zeros_like(cell.W)
    cell.b = np.zeros(8)
    cell.b[:2] = np.log(0.2 / 0.8)   # forget gate 0.2
    cell.b[2:4] = np.log(0.7 / 0.3)  # input gate 0.7: 0.8 + 0.7 clips to 1
    np.testing.assert_allclose(eng._gate_uncertainty(x, AMR), expected, rtol=1e-12)


def test_gate_uncertainty_rejects_an_amr_array(calibrated):
    with pytest.raises(TypeError):
        calibrated()._gate_uncertainty(np.ones((2, 1)), np.array([0.1, 0.2]))


def test_gate_uncertainty_uses_the_kernel_cache(calibrated, monkeypatch):
    eng = calibrated(H=2)
    entry = lambda f, i: tuple([np.zeros(1)] * 3 + [np.full(2, f), np.full(2, i)] + [np.zeros(2)] * 5)
    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", True)
    monkeypatch.setattr(Veltrane, "optimized_lstm_cell_forward",
                        lambda *a: (None, None, [entry(0.9, 0.1), entry(0.5, 0.25)]), raising=False)
    np.testing.assert_allclose(eng._gate_uncertainty(np.ones((2, 1)), 0.5), [0.1, 0.375])


# ---------------------------------------------------------- label confidence


@pytest.mark.parametrize("draws, bins, expected", [
    ([0.25, 0.25, 0.1, 1.0], {"Low": (0.0, 0.25), "High": (0.25, 1.0)}, {"Low": 0.25, "High": 0.5}),
    ([0.5, np.nan], {"A": (0.0, 1.0), "B": (0.4, 0.6)}, {"A": 0.5, "B": 0.5}),
    ([], {"A": (0.0, 1.0), "B": (1.0, 2.0)}, {"A": 0.0, "B": 0.0}),
])
def test_label_confidence_empirical(calibrated, draws, bins, expected):
    out = calibrated()._label_confidence_empirical(np.array(draws), bins)
    assert out == expected and list(out) == list(bins)
    assert all(type(v) is float for v in out.values())


def test_label_confidence_of_no_bins_fails(calibrated):
    with pytest.raises(IndexError):
        calibrated()._label_confidence_empirical(np.array([0.1]), {})


# ------------------------------------------------------------------- predict


@pytest.mark.parametrize("missing", ["residual_std", "quantiles"])
def test_uncalibrated_predict_raises_before_any_work(make_net, pipeline, missing):
    net = make_net()
    eng = LSTMEngine(pipeline, net, n_samples=5)
    if missing == "quantiles":
        eng.residual_std = 0.1  # only fit_stm's calibrate_residual has run
    state = np.random.get_state()[1].copy()
    with pytest.raises(AssertionError, match="not calibrated"):
        eng.predict(np.ones((3, 1)), label_bins={"a": (0.0, 1.0)})
    assert net.Wy is None and pipeline.ame_calls == []
    assert np.array_equal(np.random.get_state()[1], state)
    with pytest.raises(TypeError, match="label_bins"):
        eng.predict(np.ones((3, 1)), label_bins=OrderedDict(a=(0.0, 1.0)))


def test_predict_matches_a_seeded_numpy_reference(calibrated, ref):
    eng = calibrated(H=6, I=2, dropout=0.2, n_samples=30)
    x = np.random.RandomState(2).rand(7, 2)
    eng.model.forward(x)
    np.random.seed(21)
    got = eng.predict(x, label_bins=BINS)
    after = np.random.rand()
    np.random.seed(21)
    want = ref.predict(eng, x, BINS)
    assert np.random.rand() == after
    assert list(got) == KEYS
    for key in KEYS[:7]:
        assert got[key].dtype == np.float64 and got[key].shape == (7,)
        np.testing.assert_allclose(got[key], want[key], rtol=1e-10, atol=1e-13, err_msg=key)
    assert list(got["label_confidence"]) == list(BINS)
    for k, v in got["label_confidence"].items():
        assert type(v) is float and v == pytest.approx(want["label_confidence"][k], rel=1e-12)
    assert type(got["overall"]) is float
    assert got["overall"] == pytest.approx(want["overall"], rel=1e-10)


def test_predict_by_name_equals_native(calibrated):
    x = np.random.RandomState(3).rand(5, 1)
    results = []
    for by_name in (False, True):
        eng = calibrated(H=4, n_samples=8)
        if by_name:
            for name in ("_mc_forward", "_gate_uncertainty", "_interval", "_label_confidence_empirical"):
                method = getattr(LSTMEngine, name)
                setattr(eng, name, lambda *a, m=method, e=eng: m(e, *a))
        np.random.seed(5)
        results.append(eng.predict(x, label_bins=BINS, confidence_level=0.95))
    for key in KEYS:
        if key == "label_confidence":
            assert results[0][key] == results[1][key]
        else:
            np.testing.assert_array_equal(results[0][key], results[1][key])


def test_predict_installs_the_head_on_a_fresh_network(calibrated, stub_shaper):
    eng = calibrated(H=3)
    out = eng.predict(np.ones((4, 1)))
    assert eng.model.Wy is not None and len(stub_shaper.calls) == 1
    assert out["label_confidence"] is None
    assert eng.residual_std == 0.2 and eng.residual_mean == 0.0


def test_predict_renormalises_label_confidence(calibrated):
    eng = calibrated(n_samples=4)
    draws = iter([0.25, 0.25, 0.1, 1.0])
    eng._mc_forward = lambda x: np.array([0.0, next(draws)])
    out = eng.predict(np.ones((2, 1)), label_bins={"Low": (0.0, 0.25), "High": (0.25, 1.0)})
    assert out["label_confidence"] == {"Low": 0.25 / 0.75000001, "High": 0.5 / 0.75000001}
    eng._mc_forward = lambda x: np.array([0.0, 5.0])
    out = eng.predict(np.ones((2, 1)), label_bins={"Low": (0.0, 0.25)})
    assert out["label_confidence"] == {"Low": 0.0}


def _saturated(eng):
    """Forget gate open, input gate shut: gate uncertainty 0."""
    cell = eng.model.cell
    H = cell.hidden_size
    cell.W = np.zeros_like(cell.W)
    cell.b = np.zeros(4 * H)
    cell.b[:H], cell.b[H:2 * H] = 50.0, -50.0


def test_overall_can_exceed_one(calibrated, pipeline):
    eng = calibrated(dropout=0.0, n_samples=5)
    _saturated(eng)
    pipeline.ame = np.log(0.1 / 0.9)  # AMR 0.1
    out = eng.predict(np.ones((3, 1)))
    np.testing.assert_array_equal(out["mc_std"], 0.0)
    np.testing.assert_array_equal(out["mc_confidence"], 1.0)
    assert out["overall"] == pytest.approx(0.9 + 0.45, rel=1e-12)


@pytest.mark.parametrize("ame", [-1000.0, np.nan, -23.03])
def test_amr_guard_uses_the_threshold(calibrated, pipeline, ame):
    eng = calibrated(dropout=0.0, n_samples=3, residual_std=0.0)
    _saturated(eng)
    pipeline.ame = ame
    pipeline.confidence_threshold = 0.3
    out = eng.predict(np.ones((2, 1)))
    amr = 0.3 + 1e-5
    assert out["overall"] == pytest.approx((1 - amr) + 0.3, rel=1e-12)


def test_one_step_sequences(calibrated):
    eng = calibrated(H=32, n_samples=50)
    for x in (np.ones((1, 1)), np.random.RandomState(0).rand(1, 70)):
        out = eng.predict(x, label_bins=BINS)
        assert all(out[k].shape == (1,) for k in KEYS[:7])


def test_closest_level_notice_per_step(calibrated, capsys):
    eng = calibrated(n_samples=3)
    out = eng.predict(np.ones((3, 1)), confidence_level=0.925)
    assert capsys.readouterr().out == "[!] Confidence level not found, using closest: 0.95\n" * 3
    np.testing.assert_allclose(out["interval_high"] - out["mc_mean"], 0.3)


@pytest.mark.parametrize("change, kind", [
    ({"n_samples": 0}, ValueError), ({"dropout": 1.0}, ZeroDivisionError),
    ({"n_samples": 2.5}, TypeError),
])
def test_predict_failures(calibrated, change, kind):
    eng = calibrated()
    for k, v in change.items():
        setattr(eng, k, v)
    with pytest.raises(kind):
        eng.predict(np.ones((2, 1)))
    with pytest.raises(IndexError):
        calibrated().predict(np.zeros((0, 1)))


def test_concurrent_predict_and_training(calibrated):
    eng = calibrated(H=16, n_samples=40)
    x = np.random.RandomState(4).rand(20, 1)
    eng.model.forward(x)
    errors = []

    def worker():
        try:
            for _ in range(20):
                out = eng.predict(x)
                assert np.isfinite(out["mc_mean"]).all()
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(50):
        eng.model.train_step(x, 0.5, lr=0.01, AMR=0.2, log_grad_health=False)
    for t in threads:
        t.join()
    assert errors == []


# ------------------------------------------------- kernels and by-name calls


def test_network_and_engine_passes_go_through_the_kernels(calibrated, ref, monkeypatch):
    """With the kernels on, every clean cell pass and every backward pass of the
    network and engine reaches them (the Monte-Carlo passes never do), and
    kernels that compute what the loop computes give the loop's results."""
    x = np.random.RandomState(7).rand(6, 1)
    X_val = [x, x[::-1] * 0.5, x[:3]]
    results, counts = [], {}

    def forward_kernel(xs, W, b, I, H):
        counts["forward"] += 1
        return ref.cell_forward(W, b, I, H, xs)

    def backward_kernel(dhs, cache, W, I, H, dh, dc, T):
        counts["backward"] += 1
        return ref.cell_backward(W, I, H, dhs, cache, dh, dc, T)

    for kernels in (False, True):
        counts.update(forward=0, backward=0)
        monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", kernels)
        monkeypatch.setattr(Veltrane, "optimized_lstm_cell_forward", forward_kernel, raising=False)
        monkeypatch.setattr(Veltrane, "optimized_lstm_cell_backward", backward_kernel, raising=False)
        eng = calibrated(H=5, n_samples=10)
        eng.model.forward(x)                                    # 1 forward
        loss, _ = eng.model.train_step(x, 0.4, lr=0.5, AMR=0.2)  # 1 forward, 1 backward
        np.random.seed(3)
        out = eng.predict(x, label_bins=BINS)                   # clean pass and gate pass
        eng.calibrate(X_val, [0.1, 0.2, 0.3])                   # one per sequence
        results.append((loss, out, eng.model.cell.W.copy(), eng.quantiles))
        assert counts == ({"forward": 7, "backward": 1} if kernels else {"forward": 0, "backward": 0})
    (loss0, out0, W0, q0), (loss1, out1, W1, q1) = results
    assert loss1 == pytest.approx(loss0, rel=1e-12)
    np.testing.assert_allclose(W1, W0, rtol=1e-12)
    for key in KEYS[:7]:
        np.testing.assert_allclose(out1[key], out0[key], rtol=1e-9, atol=1e-12, err_msg=key)
    np.testing.assert_allclose(list(q1.values()), list(q0.values()), rtol=1e-10)


def test_kernel_errors_reach_predict_and_train_step(calibrated, monkeypatch):
    eng = calibrated(H=3)
    x = np.ones((2, 1))
    eng.model.forward(x)

    def failing(*args):
        raise RuntimeError("kernel failed")

    monkeypatch.setattr(Veltrane, "_OPT_AVAILABLE", True)
    monkeypatch.setattr(Veltrane, "optimized_lstm_cell_forward", failing, raising=False)
    for call in (lambda: eng.predict(x), lambda: eng.model.train_step(x, 0.5, AMR=0.1),
                 lambda: eng.calibrate([x], [0.5])):
        with pytest.raises(RuntimeError, match="kernel failed"):
            call()


def _shadow(obj, *names):
    """Make obj's methods instance attributes that call the class's own, so the
    engine has to call them by name."""
    for name in names:
        method = getattr(type(obj), name)
        setattr(obj, name, lambda *a, m=method, o=obj, **k: m(o, *a, **k))


@pytest.mark.parametrize("case", ["gate", "calibrate", "calibrate_residual", "search"])
def test_native_passes_equal_the_calls_by_name(calibrated, capsys, case):
    x = np.random.RandomState(5).rand(6, 1)
    X_val = [x * k for k in (0.2, 0.5, 1.0, 1.5)]
    results = []
    for by_name in (False, True):
        eng = calibrated(H=6, dropout=0.3)
        eng.model.forward(x)
        if by_name:
            _shadow(eng.model, "forward")
            _shadow(eng.model.cell, "forward")
            _shadow(eng, "_mc_forward")
        np.random.seed(8)
        if case == "gate":
            results.append(eng._gate_uncertainty(x, 0.35))
        elif case == "search":
            results.append(eng.lstm_optimal_samples(eng, x, tolerance=1e-3, max_n=60))
        else:
            getattr(eng, case)(X_val, [0.1, 0.4, 0.2, 0.3])
            results.append({k: v for k, v in vars(eng).items() if k not in ("model", "pipeline")
                            and not callable(v)})
        results.append(capsys.readouterr().out)
    if case == "gate":
        np.testing.assert_array_equal(results[0], results[2])
    else:
        assert results[0] == results[2]
    assert results[1] == results[3]

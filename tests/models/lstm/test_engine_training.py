"""fit_stm, lstm_optimal_samples and architectural_summary."""
import numpy as np
import pytest

from Veltrane import LSTMEngine, LSTMNetwork

BANNER = ("[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + "
          "prediction intervals)")
NO_VAL = ("[⚠️] fit_stm: no validation samples remain after split — skipping validation loss "
          "reporting this run")
CALIB = "===== CALIBRATION METHOD ====="
SKIP = "[⚠️] Skipping calibration — no validation samples available"


def too_few(n):
    return (f"[⚠️] fit_stm: only {n} sample(s) — cannot create a validation split, training on "
            "all data, validation will be skipped")


def not_allowed(amr, n):
    return (f"[⚠️] fit_stm: training not allowed — AMR={amr:.4f}, n_samples={n} — skipping "
            "training loop, proceeding to calibration if possible")


class Recorder:
    """Stands in for a network's train_step: records the rows it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, x, y, **kw):
        self.calls.append((float(np.ravel(x)[0]), y, kw))
        return float(np.ravel(x)[0]), None


@pytest.fixture
def trainer(make_net, pipeline):
    def make(H=4, record=True):
        net = make_net(H=H)
        eng = LSTMEngine(pipeline, net, n_samples=5)
        rec = Recorder()
        if record:
            net.train_step = rec
        return eng, net, rec

    return make


def rows(n, T=3):
    """n sequences whose every value is the row index."""
    return np.repeat(np.arange(n, dtype=float), T).reshape(n, T, 1)


@pytest.mark.parametrize("n", [0, 1])
def test_too_few_rows(trainer, capsys, n):
    eng, net, rec = trainer(record=False)
    W = net.cell.W.copy()
    eng.fit_stm(rows(n), np.zeros(n), epochs=3)
    amr = 1 / (1 + np.exp(-0.5))
    assert capsys.readouterr().out.splitlines() == [
        BANNER, too_few(n), NO_VAL, not_allowed(amr, n), CALIB, SKIP]
    np.testing.assert_array_equal(net.cell.W, W)
    assert net.Wy is None and net._grad_norm_history == []


@pytest.mark.parametrize("threshold, n, n_train", [
    (0.45, 10, 4), (0.45, 11, 5), (1.0, 10, 8), (0.0, 10, 8), (float("nan"), 10, 8),
    (0.8, 2, 1), (0.05, 10, 1), (0.99, 10, 9), (0.25, 10, 2), (0.35, 10, 4),
])
def test_split_ratio_follows_the_threshold(trainer, pipeline, capsys, threshold, n, n_train):
    pipeline.confidence_threshold = threshold
    eng, net, rec = trainer()
    eng.fit_stm(rows(n), np.arange(n) / 10, epochs=1)
    assert sorted(c[0] for c in rec.calls) == list(range(n_train))
    out = capsys.readouterr().out
    assert f"n={n - n_train}\n" in out  # calibration on the remaining rows
    assert eng.n_calibration_samples == n - n_train


def test_training_order_is_the_successive_in_place_shuffles(trainer):
    eng, net, rec = trainer()
    np.random.seed(11)
    eng.fit_stm(rows(10), np.zeros(10), epochs=3, lr=0.25)
    np.random.seed(11)
    idx, order = np.arange(4), []
    for _ in range(3):
        np.random.shuffle(idx)
        order.extend(idx)
    assert [c[0] for c in rec.calls] == order
    assert all(c[2]["lr"] == 0.25 and c[2]["AMR"] == 1 / (1 + np.exp(-0.5)) for c in rec.calls)


@pytest.mark.parametrize("epochs, reported", [(7, [1, 5, 7]), (10, [1, 5, 10]), (1, [1]), (0, [])])
def test_epoch_reports(trainer, capsys, epochs, reported):
    eng, net, rec = trainer()
    X, Y = rows(10), np.linspace(0.1, 1.0, 10)
    eng.fit_stm(X, Y, epochs=epochs, hidden=64, seq_len=-3)
    lines = capsys.readouterr().out.splitlines()
    epoch_lines = [l for l in lines if l.startswith("[=] Epoch")]
    assert [int(l[10:14]) for l in epoch_lines] == reported
    amr = 1 / (1 + np.exp(-0.5))
    val = np.mean([amr * (net.forward(X[j])[0][-1, 0] - Y[j]) ** 2 for j in range(4, 10)])
    train = sum(range(4)) / (4 + 0.001)
    for line in epoch_lines:
        assert line == f"[=] Epoch {int(line[10:14]):>4}/{epochs}  [=] train_loss={train:.6f}  val_loss={val:.6f}"
    final = f"{val:.6f}" if epochs else "0.000000"
    k = lines.index("[=] Training complete!")
    assert lines[k + 1:k + 3] == [f"[=] Final val loss: {final}", CALIB]


def test_two_rows_train_one_and_validate_one(trainer, capsys):
    eng, net, rec = trainer(record=False)
    eng.fit_stm(rows(2), np.array([0.2, 0.4]), epochs=2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == BANNER and lines[1].startswith("[=] Epoch    1/2")
    assert lines[-2] == "[!] Small val set (1 samples) — flooring σ to 0.1"
    assert len(net._grad_norm_history) == 2 and eng.residual_std == 0.1


def test_nan_ame_skips_training_but_calibrates(trainer, pipeline, capsys):
    pipeline.ame = float("nan")
    eng, net, rec = trainer()
    eng.fit_stm(rows(10), np.zeros(10), epochs=5)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [BANNER, not_allowed(float("nan"), 10), CALIB]
    assert "AMR=nan," in lines[1] and rec.calls == []
    assert eng.n_calibration_samples == 6


@pytest.mark.parametrize("Y, warned", [
    (np.array([0, 1, 2, 1, 0, 2, 1, 0, 1, 2]), "[0 1 2]"),
    (np.arange(10, dtype=np.uint8) % 3, "[0 1 2]"),
    (np.arange(10) / 10, None),
    (np.arange(10) % 2 == 0, None),
])
def test_class_index_warning(trainer, capsys, Y, warned):
    eng, net, rec = trainer()
    eng.fit_stm(rows(10), Y, epochs=1)
    lines = capsys.readouterr().out.splitlines()
    warning = [l for l in lines if "raw class indices" in l]
    if warned:
        assert warning == [
            f"[⚠️] fit_stm: Y looks like raw class indices (unique values: {warned}) — LSTM "
            "regression on unbounded class integers is semantically wrong. Pass a genuine "
            "continuous target (confidence score or normalized value) instead."]
        assert lines.index(warning[0]) == 1
    else:
        assert warning == []
    assert len(rec.calls) == 4


def test_many_distinct_integers_are_not_class_indices(trainer, capsys):
    eng, net, rec = trainer()
    eng.fit_stm(rows(21), np.arange(21), epochs=1)
    assert "raw class indices" not in capsys.readouterr().out


def test_print_every_zero(trainer):
    eng, net, rec = trainer()
    with pytest.raises(ZeroDivisionError):
        eng.fit_stm(rows(4), np.zeros(4), epochs=2, print_every=0)
    assert len(rec.calls) == 2  # the first epoch trains before its report test


def test_native_training_equals_training_by_name(trainer, capsys):
    X = np.random.RandomState(7).rand(12, 5, 1)
    Y = np.random.RandomState(8).rand(12)
    results = []
    for by_name in (False, True):
        eng, net, _ = trainer(H=6, record=False)
        if by_name:
            net.train_step = lambda *a, n=net, **k: LSTMNetwork.train_step(n, *a, **k)
        np.random.seed(2)
        eng.fit_stm(X, Y, epochs=6, lr=0.05, print_every=2)
        results.append((net.cell.W.copy(), net.Wy.copy(), capsys.readouterr().out))
    np.testing.assert_array_equal(results[0][0], results[1][0])
    np.testing.assert_array_equal(results[0][1], results[1][1])
    assert results[0][2] == results[1][2]
    assert results[0][2].count("[=] Epoch") == 4


# ------------------------------------------------------- sample-count search


def test_search_without_candidates(calibrated, capsys):
    eng = calibrated()
    state = np.random.get_state()[1].copy()
    for max_n in (10, 3, -5):
        assert eng.lstm_optimal_samples(eng, np.ones((3, 1)), max_n=max_n) == max_n
    assert np.array_equal(np.random.get_state()[1], state)
    with pytest.raises(TypeError):
        eng.lstm_optimal_samples(eng, np.ones((3, 1)), max_n=50.0)
    assert np.array_equal(np.random.get_state()[1], state)
    assert capsys.readouterr().out == ""


def test_search_with_one_candidate_prints_nothing(calibrated, capsys):
    eng = calibrated(H=4)
    x = np.ones((3, 1))
    eng.model.forward(x)
    np.random.seed(1)
    assert eng.lstm_optimal_samples(eng, x, max_n=20) == 20
    np.random.seed(1)
    np.random.rand(10 * 3 * 4)
    after = np.random.rand()
    assert capsys.readouterr().out == ""
    np.random.seed(1)
    eng.lstm_optimal_samples(eng, x, max_n=20)
    assert np.random.rand() == after


def test_search_compares_the_tolerance_only_after_two_candidates(calibrated, capsys):
    eng = calibrated(H=4)
    x = np.ones((3, 1))
    eng.model.forward(x)
    np.random.seed(2)
    with pytest.raises(TypeError):
        eng.lstm_optimal_samples(eng, x, tolerance=None, max_n=100)
    after = np.random.rand()
    np.random.seed(2)
    np.random.rand((10 + 20) * 3 * 4)
    assert np.random.rand() == after
    assert capsys.readouterr().out.startswith("  n=  20  std=")


def test_search_converges_at_twenty_without_dropout(calibrated, capsys):
    eng = calibrated(dropout=0.0)
    assert eng.lstm_optimal_samples(eng, np.ones((4, 1))) == 20
    assert capsys.readouterr().out == "  n=  20  std=0.00000  delta=0.00000\n  → Converged at n=20\n"


def test_search_lines_match_numpy(calibrated, capsys, ref):
    eng = calibrated(H=5, dropout=0.3)
    x = np.random.RandomState(0).rand(4, 1)
    eng.model.forward(x)
    net, cell = eng.model, eng.model.cell
    np.random.seed(4)
    assert eng.lstm_optimal_samples(eng, x, tolerance=0.0, max_n=41) == 41
    np.random.seed(4)
    stds = []
    for n in (10, 20, 30, 40):
        s = np.stack([ref.mc_forward(cell.W, cell.b, 1, 5, net.Wy, net.by, 0.3, x) for _ in range(n)])
        stds.append(s.std(axis=0).mean())
    want = [f"  n={n:>4}  std={stds[k]:.5f}  delta={abs(stds[k] - stds[k - 1]):.5f}"
            for k, n in enumerate((10, 20, 30, 40)) if k]
    assert capsys.readouterr().out.splitlines() == want


def test_search_draws_from_the_engine_argument(calibrated, capsys):
    class Other:
        calls = 0

        def _mc_forward(self, x):
            Other.calls += 1
            return np.full(len(x), 0.5 if Other.calls % 2 else -0.5)

    eng = calibrated()
    assert eng.lstm_optimal_samples(Other(), np.ones((2, 1)), tolerance=0.1, max_n=100) == 20
    assert Other.calls == 30
    assert capsys.readouterr().out == "  n=  20  std=0.50000  delta=0.00000\n  → Converged at n=20\n"


def test_search_count_field(calibrated, capsys):
    eng = calibrated(H=2, dropout=0.5)
    x = np.ones((1, 1))
    eng.lstm_optimal_samples(eng, x, tolerance=-1.0, max_n=1001)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 99 and lines[8].startswith("  n= 100  ") and lines[-1].startswith("  n=1000  ")


# ----------------------------------------------------------------- summary


def test_architectural_summary(make_net, pipeline, capsys):
    net = make_net(H=32)
    eng = LSTMEngine(pipeline, make_net(H=3))
    with pytest.raises(AttributeError):
        eng.architectural_summary(net)
    assert capsys.readouterr().out == ""
    net.forward(np.ones((2, 1)))
    eng.architectural_summary(net)
    bar = "─" * 41
    assert capsys.readouterr().out == "\n".join([
        "",
        f"┌{bar}┐",
        "  │          LSTM Architecture Summary      │",
        f"  ├{bar}┤",
        " │  Input  size   : 1                                       │",
        " │  Hidden size   : 32                                      │",
        " │  Output size   : 1                                       │",
        " │  LSTM   params : 4,352                           │",
        " │  Linear params : 33                             │",
        " │  Total  params : 4,385                              │",
        f"  └{bar}┘",
        ""])


def test_summary_of_a_wide_network(make_net, calibrated, capsys):
    net = make_net(I=2, H=1024, O=3)
    net.Wy = np.zeros((3, 1024))
    calibrated().architectural_summary(net)
    lines = capsys.readouterr().out.splitlines()
    assert lines[5] == " │  Hidden size   : " + format(1024, "<24") + "                │"
    assert lines[7] == " │  LSTM   params : " + format(4096 * 1026 + 4096, "<24,") + "        │"
    assert lines[9].startswith(" │  Total  params : 4,209,667")

"""The training step and the training loop."""
import numpy as np
import pytest

import Veltrane


@pytest.fixture
def trained(make_model):
    """A model that has had its first training (no weight shaping any more)."""
    def make(**kw):
        m = make_model(**kw)
        m.encoded = True
        return m
    return make


class RecordingShaper:
    made = []

    def __init__(self, input_size, output_size):
        self.input_size, self.output_size = input_size, output_size
        self.samples = []
        RecordingShaper.made.append(self)

    def weight_shaping(self, x, type=None):
        self.samples.append(x)
        return np.full((self.input_size, self.output_size), 0.5)


@pytest.fixture
def shaper(monkeypatch):
    RecordingShaper.made = []
    monkeypatch.setattr(Veltrane, "GeometricWeightShaping", RecordingShaper)
    return RecordingShaper


# ------------------------------------------------------------- train_step


@pytest.mark.parametrize("mode, fixed", [(None, False), ("dynamic_backward", False),
                                         ("Fixed_backward", False), ("fixed", False),
                                         ("fixed_backward", True)])
def test_train_step_mode_selects_the_pass(make_model, mode, fixed):
    m = make_model()
    W_q = m.W_q
    m.train_step(np.array([[1, 2, 3]]), 0, np.array([[0, 1, 0]]), mode=mode)
    assert (m.W_q is W_q) == fixed


def test_train_step_matches_numpy(make_model, ref, state_close):
    m = make_model()
    r = ref.Ref(m)
    ids = np.array([[1, 2, 0], [3, 4, 5]])
    y = np.eye(3)[[2, 0]]
    ys = y * 0.8 + 0.2 / 3
    for step in range(3):
        loss, acc = m.train_step(ids, step, y, 0.05, y_true_smooth=ys)
        rloss, racc = r.train_step(ids, y, 0.05, y_true_smooth=ys)
        assert loss == pytest.approx(rloss, rel=1e-12) and acc == racc
        assert type(loss) is float and type(acc) is float
        state_close(m, r)
    m.train_step(np.array([1, 2, 3]), 0, y[:1])  # a single sequence is a batch of one
    assert m.cache["input_ids"].shape == (1, 3)


def test_train_step_scalar_smoothed_target(make_model, ref, capsys):
    m = make_model()
    r = ref.Ref(m)
    y = np.array([[0.0, 1.0, 0.0]])
    loss, _ = m.train_step(np.array([[1, 2]]), 0, y, y_true_smooth=0.1)
    assert capsys.readouterr().out == "[!] y_true_smooth was scalar (0.1000) \u2014 recomputing\n"
    rloss, _ = r.train_step(np.array([[1, 2]]), y)
    assert loss == pytest.approx(rloss, rel=1e-12)


@pytest.mark.parametrize("smooth", [
    np.array([[[0.05, 0.9, 0.05]]]),
    np.array([0.05, 0.9, 0.05]),
    [[0.05, 0.9, 0.05]],
])
def test_train_step_smoothed_target_shapes(make_model, smooth):
    losses = []
    for s in (smooth, np.array([[0.05, 0.9, 0.05]])):
        m = make_model()
        losses.append(m.train_step(np.array([[1, 2]]), 0, np.array([[0, 1, 0]]), y_true_smooth=s)[0])
    assert losses[0] == losses[1]


@pytest.mark.parametrize("width", [1, 2, 5])
def test_train_step_aligns_target_width(make_model, width):
    m = make_model(num_classes=3)
    y = np.zeros((1, width))
    y[0, 0] = 1
    probs_m = make_model(num_classes=3)
    probs, _ = probs_m.forward(np.array([[1, 2]]))
    smooth = y * 0.9 + 0.1 / width
    loss, acc = m.train_step(np.array([[1, 2]]), 0, y, y_true_smooth=smooth)
    aligned = np.zeros((1, 3))
    aligned[0, :min(width, 3)] = smooth[0, :3]
    assert loss == pytest.approx(-np.sum(aligned * np.log(probs + 1e-8)), rel=1e-12)
    assert acc == float(np.argmax(probs) == 0)


def test_train_step_target_forms(make_model):
    m = make_model()
    # a one-axis target of n values is a column: n rows of one class each
    loss, acc = m.train_step(np.array([[1, 2], [3, 4]]), 0, np.array([1.0, 0.0]))
    assert np.isfinite(loss) and acc in (0.0, 0.5, 1.0)
    loss, acc = m.train_step(np.array([[1, 2]]), 0, 1.0)  # a scalar target
    assert np.isfinite(loss)
    with pytest.raises(AttributeError):
        m.train_step([[1, 2]], 0, np.eye(3)[:1])  # token input must be an array


def test_train_step_accuracy_of_stacked_labels(make_model):
    m = make_model()
    probs, _ = make_model().forward(np.array([[1, 2], [3, 4]]))
    pred = np.argmax(probs, axis=1)
    y = np.eye(3)[pred][:, None, :]  # (B, 1, C): both rows right
    _, acc = m.train_step(np.array([[1, 2], [3, 4]]), 0, y, y_true_smooth=y[:, 0] * 0.9 + 0.1 / 3)
    assert acc == 1.0


# ------------------------------------------------------------------ train


@pytest.mark.parametrize("mode", [None, "fixed_backward"])
def test_train_prints_and_returns_lists(trained, capsys, mode):
    m = trained()
    W_q = m.W_q
    ids = [np.array([1, 2, 3]), np.array([4, 5, 6])]
    labels = [np.array([1.0, 0.0, 0.0]), np.array([0.0, 0.0, 1.0])]
    losses, accs = m.train(ids, labels, epochs=21, mode=mode, lr=0.01)
    assert type(losses) is list and len(losses) == len(accs) == 21
    assert (m.W_q is W_q) == (mode == "fixed_backward")  # the mode reaches every step
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == (f"[==] Starting comprehensive training for 21 epochs with mode: {mode}, "
                        "learning rate: 0.01, schedule: cosine_warmup")
    assert lines[1:] == [
        f"[=] Epoch {e} | loss: {format(losses[e], '.4f')} | Acc: {format(accs[e] * 100, '.2f')}%"
        for e in (0, 10, 20)]
    assert m._forward_count == 42


def test_train_zip_stops_at_the_shortest_list(trained):
    m = trained()
    ids = [np.array([1, 2]), np.array([3, 4]), np.array([5, 6]), np.array([7, 8])]
    labels = [np.eye(3)[0], np.eye(3)[1], np.eye(3)[2]]
    m.train(ids, labels, epochs=2)
    assert m._forward_count == 6


def test_train_with_no_epochs_and_with_empty_lists(trained, capsys):
    m = trained()
    assert m.train([np.array([1, 2])], [np.eye(3)[0]], epochs=0) == ([], [])
    assert capsys.readouterr().out.startswith("[==] Starting comprehensive training for 0 epochs")
    losses, accs = m.train([], [], epochs=1)
    assert np.isnan(losses[0]) and np.isnan(accs[0])
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[!] X size is 0, AME Will be replaced by minimum confidence threshold"
    assert out[-1] == "[=] Epoch 0 | loss: nan | Acc: nan%"


def test_first_training_shapes_W_o_before_the_gate(make_model, shaper, capsys):
    m = make_model()
    ids = [np.array([0, 0, 0]), np.array([0, 0, 0])]  # AME near 0.0: AMR 0.5 passes
    m.train(ids, [np.eye(3)[0]] * 2, epochs=1, lr=0.0)
    (s,) = shaper.made
    assert m.shaping is s and (s.input_size, s.output_size) == (8, 8) and m.encoded is True
    assert s.samples[0] is ids  # token items are shaped from the list itself
    W_o = m.W_o.copy()
    m.train(ids, [np.eye(3)[0]] * 2, epochs=1, lr=0.0)
    assert len(shaper.made) == 1 and m.shaping is s  # a trained model is not reshaped
    np.testing.assert_array_equal(m.W_o, W_o)


@pytest.mark.parametrize("ame, amr_text", [
    (float("nan"), "nan"),  # the kernel's non-finite score (none) counts as NaN
    (-3.0, str(1.0 / (1.0 + np.exp(3.0)))),  # AMR below 0.1
])
def test_refused_first_training_keeps_the_shaping(make_model, shaper, kernels, capsys, ame,
                                                  amr_text):
    m = make_model()
    kernels.install("optimized_ame_encoder", lambda x: ame)
    W_o = m.W_o
    result = m.train([np.array([1, 2]), np.array([3, 4])], [np.eye(3)[0]] * 2, epochs=5)
    assert result == (None, None)
    assert capsys.readouterr().out == ("[!] Transformer Training not allowed due to low AMR or "
                                       f"invalid value, AMR: {amr_text}. Skipping training.\n")
    assert m.encoded is True and m.W_o is not W_o and isinstance(m.shaping, shaper)
    assert m._forward_count == 0


def test_embedded_shaping_sample_stacks_rows(make_model, shaper):
    m = make_model()
    items = [np.random.default_rng(0).normal(size=(2, 3, 8)) for _ in range(2)]
    m.train(items, [np.eye(3)[[0, 1]]] * 2, epochs=1, embedded=True, batch_size=5)
    assert shaper.made[0].samples[0].shape == (12, 8)
    assert m._forward_count == 2  # embedded items are never batched
    m2 = make_model()
    m2.train([np.ones(8), np.zeros(8)], [np.eye(3)[0]] * 2, epochs=0, embedded=True)
    assert shaper.made[1].samples[0].shape == (2, 8)


@pytest.mark.parametrize("n_items, steps", [(6, 3), (5, 3)])
def test_train_batches_token_items(trained, n_items, steps):
    m = trained()
    rng = np.random.default_rng(1)
    ids = [rng.integers(1, 20, size=4) for _ in range(n_items)]
    labels = [np.eye(3)[i % 3] for i in range(n_items)]
    losses, accs = m.train(ids, labels, epochs=2, batch_size=2)
    assert len(losses) == 2 and all(np.isfinite(losses))
    assert m._forward_count == 2 * steps
    assert m.cache["input_ids"].shape == ((2, 4) if n_items == 6 else (1, 4))


def test_unequal_batches_are_measured_as_one_padded_matrix(trained, kernels):
    m = trained()
    ids = [np.array([1, 2, 3]), np.array([4, 5]), np.array([6, 1, 8, 9]), np.array([1]),
           np.array([2, 3])]
    labels = [np.eye(3)[i % 3] for i in range(5)]
    losses, accs = m.train(ids, labels, epochs=2, batch_size=2, pad_token_id=7)
    assert len(losses) == len(accs) == 2
    (sample,) = [args[0] for name, args in kernels.calls if name == "optimized_ame_encoder"]
    np.testing.assert_array_equal(sample, [[1, 2, 3, 7], [4, 5, 7, 7], [6, 1, 8, 9], [1, 7, 7, 7],
                                           [2, 3, 7, 7]])


def test_real_weight_shaping_on_first_training(make_model):
    if not hasattr(Veltrane, "GeometricWeightShaping"):
        pytest.skip("weight shaping not built in this tree")
    m = make_model()
    m.train([np.array([1, 2, 3, 4]), np.array([4, 3, 2, 1])], [np.eye(3)[0]] * 2, epochs=1)
    assert isinstance(m.shaping, Veltrane.GeometricWeightShaping)
    assert m.W_o.shape == (8, 8) and np.isfinite(m.W_o).all()


def test_large_batches_train_in_parallel_threads(make_model):
    # Large kernels run without the GIL; two models trained side by side in
    # threads end exactly where they end when trained one after the other.
    import threading

    ids = np.random.default_rng(2).integers(1, 50, size=(32, 16))
    y = np.eye(3)[np.arange(32) % 3]

    def run(model, out, key):
        for _ in range(3):
            model.train_step(ids, 0, y)
        out[key] = model.W_q.copy()

    seq = {}
    for key in ("a", "b"):
        run(make_model(vocab=50, d_model=32, n_heads=4, seed=4), seq, key)
    par = {}
    threads = [threading.Thread(target=run, args=(make_model(vocab=50, d_model=32, n_heads=4, seed=4), par, k))
               for k in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for key in ("a", "b"):
        np.testing.assert_array_equal(par[key], seq[key])

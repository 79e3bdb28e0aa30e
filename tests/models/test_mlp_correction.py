from types import SimpleNamespace

import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")


def manager(errors, preds, n=None):
    n = len(preds) if n is None else n
    return SimpleNamespace(error_counts=np.asarray(errors, dtype=float),
                           pred_counts=np.asarray(preds, dtype=float), decay=0.85,
                           label_map={f"l{i}": i for i in range(n)})


def test_none_prob_binds_first(vt, capsys):
    net, man = vt.MLP(), manager([0, 0], [1, 1])
    assert net.continuous_predictive_correction(man, None, 0) is None
    assert capsys.readouterr().out == "[!] Probabilities is None! returning the probabilities...\n"
    assert net.error_counts is man.error_counts and net.pred_counts is man.pred_counts
    assert net.error_decay == 0.85
    with pytest.raises(AttributeError):
        net.continuous_predictive_correction(SimpleNamespace(error_counts=1), None, 0)


def test_single_row_example(vt):
    """Counts [2, 2, 0] with one error on class 1: the score is about 3.83."""
    net, man = vt.MLP(), manager([0, 1, 0], [2, 2, 0])
    prob = np.array([0.5, 0.3, 0.2])
    out = net.continuous_predictive_correction(man, prob, 0, AME=0.5, anisotropy=2.0)
    assert out is prob
    np.testing.assert_allclose(prob, [5 / 9, 2 / 9, 2 / 9], rtol=1e-6)
    # Factors above 1 are held at 1: the manager's counts do not grow.
    np.testing.assert_allclose(man.pred_counts, [3, 2, 0])
    assert net.pred_counts is man.pred_counts and net.error_counts is man.error_counts


def test_low_score_shrinks_counts(vt):
    net, man = vt.MLP(), manager([1, 0, 0], [3, 1, 0])
    prob = np.array([0.2, 0.5, 0.3])
    net.continuous_predictive_correction(man, prob, 1, AME=3.0, anisotropy=0.05)
    # Score with the counts after the increment ([3, 2, 0]): below 1.
    s = 3.0 * 0.05 + 2.5e-06 + (1.0 - 3.0) + 2.5e-06 + (1 - 1 / 3) + 2.5e-06 + 5 / 3 + 2.5e-06
    assert 0 < s < 1
    growth = 1 / (1 + np.exp(-s))
    expected = [3 * (1 / (1 + 1 / 3)) * s * growth, 2 * s * growth, 0.0]
    np.testing.assert_allclose(man.pred_counts, expected, rtol=1e-6)


def test_counts_never_turn_negative(vt):
    net, man = vt.MLP(), manager([0, 0], [1, 1])
    net.continuous_predictive_correction(man, np.array([0.5, 0.5]), 0, AME=10.0, anisotropy=0.0)
    assert (man.pred_counts >= 0).all()


def test_batch_columns_rows_and_binding(vt):
    net, man = vt.MLP(), manager([0, 1, 0, 2], [1, 3, 0, 2])
    rng = np.random.default_rng(2)
    prob = rng.random((3, 4))
    prob /= prob.sum(axis=1, keepdims=True)
    before = prob.copy()
    out = net.continuous_predictive_correction(man, prob, np.array([1, 1, 3]), AME=0.5,
                                               anisotropy=2.0)
    assert out is prob
    np.testing.assert_allclose(prob.sum(axis=1), 1.0)
    rep = np.array([1.0, 1 / (1 + 1 / 4), 1.0, 1 / (1 + 2 / 3)])
    expected = before * rep
    np.testing.assert_allclose(prob, expected / expected.sum(axis=1, keepdims=True), rtol=1e-6)
    assert net.pred_counts is man.pred_counts and net.error_counts is man.error_counts
    # Indices 1 and 3 rose by 1.0 once; the score (about 3.75) holds every factor at 1.
    np.testing.assert_array_equal(man.pred_counts, [1.0, 4.0, 0.0, 3.0])


def test_repeated_index_counts_once(vt):
    net, man = vt.MLP(), manager([0, 0, 0], [0, 0, 0])
    prob = np.zeros((3, 3))
    with np.errstate(all="ignore"):
        net.continuous_predictive_correction(man, prob, np.array([1, 1, 2]))
    # Classes 1 and 2 are counted once each, then decayed by the factor of
    # the all-zero batch's score, 0.15 (its anisotropy is infinite).
    factor = 0.15 / (1 + np.exp(-0.15))
    np.testing.assert_allclose(man.pred_counts, [0.0, factor, factor])
    assert not prob.any()


def test_failure_prints_and_returns_prob(vt, capsys):
    net, man = vt.MLP(), manager([0, 0], [1, 1])
    prob = np.array([0.4, 0.6])
    out = net.continuous_predictive_correction(man, prob, 5, AME=0.1, anisotropy=0.1)
    assert out is prob
    np.testing.assert_array_equal(prob, [0.4, 0.6])
    captured = capsys.readouterr()
    assert captured.out.startswith(
        "[!] Cant check and calibrate probs based on penalty due to: index 5 is out of bounds")
    assert "IndexError" in captured.err
    np.testing.assert_array_equal(man.pred_counts, [1, 1])


def test_zero_count_class_untouched_and_zero_prob(vt):
    net, man = vt.MLP(), manager([0, 5], [1, 0])
    prob = np.array([0.3, 0.7])
    net.continuous_predictive_correction(man, prob, 0, AME=0.5, anisotropy=2.0)
    np.testing.assert_allclose(prob, [0.3, 0.7])
    zero = np.zeros(2)
    assert net.continuous_predictive_correction(man, zero, 0, AME=0.5, anisotropy=2.0) is zero
    assert not zero.any()


def test_manager_arrays_shorter_than_label_map(vt):
    net, man = vt.MLP(), manager([0, 0], [1, 1], n=3)
    prob = np.array([0.2, 0.3, 0.5])
    net.continuous_predictive_correction(man, prob, 1, AME=0.5, anisotropy=2.0)
    np.testing.assert_array_equal(man.pred_counts, [1, 2])
    assert net.pred_counts is not man.pred_counts and net.pred_counts.shape == (3,)
    np.testing.assert_array_equal(net.error_counts, np.zeros(3))


def test_index_outside_the_label_map_fails_on_the_fresh_counts(vt, capsys):
    # The manager's arrays are longer than the label map: the index is counted
    # there, then the network moves to fresh counts of the map's length,
    # where the same index does not fit.
    net, man = vt.MLP(), manager([0] * 5, [1] * 5, n=3)
    prob = np.array([0.2, 0.3, 0.5])
    assert net.continuous_predictive_correction(man, prob, 4, AME=0.5, anisotropy=2.0) is prob
    assert "[!] Cant check and calibrate probs based on penalty due to: index 4" in (
        capsys.readouterr().out)
    np.testing.assert_array_equal(man.pred_counts, [1, 1, 1, 1, 2])
    np.testing.assert_array_equal(net.pred_counts, np.zeros(3))
    assert net.error_counts is man.error_counts
    np.testing.assert_array_equal(prob, [0.2, 0.3, 0.5])


def test_single_row_needs_its_scores(vt, capsys):
    # Without AME and anisotropy the score is taken on the row itself, which
    # has no second axis: the failure is reported after the count.
    net, man = vt.MLP(), manager([0, 1, 0], [2, 2, 0])
    prob = np.array([0.5, 0.3, 0.2])
    assert net.continuous_predictive_correction(man, prob, 0) is prob
    captured = capsys.readouterr()
    assert captured.out.startswith(
        "[!] Cant check and calibrate probs based on penalty due to: tuple index out of range")
    assert "IndexError" in captured.err
    np.testing.assert_array_equal(prob, [0.5, 0.3, 0.2])
    np.testing.assert_array_equal(man.pred_counts, [3, 2, 0])

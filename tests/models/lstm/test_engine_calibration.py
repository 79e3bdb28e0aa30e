"""The residual layer: calibrate_residual, calibrate and _interval."""
import numpy as np
import pytest

from Veltrane import LSTMEngine


class EchoModel:
    """A network stand-in whose last-step prediction is the sequence's last value."""

    def forward(self, x):
        return np.asarray(x, dtype=float), None, None, None


@pytest.fixture
def echo(pipeline):
    return LSTMEngine(pipeline, EchoModel())


def seqs(values):
    return [np.array([[0.0], [v]]) for v in values]


def test_calibrate_residual_trims_outliers(echo, capsys):
    preds = [1.0, 1.1, 0.9, 1.0, 1.05, 0.95, 1.0, 1.02, 0.98, 9.0] * 2
    echo.calibrate_residual(seqs(preds), np.zeros(20))
    errors = np.abs(preds)
    q25, q75 = np.percentile(errors, [25, 75])
    kept = errors[(errors >= q25 - 1.5 * (q75 - q25)) & (errors <= q75 + 1.5 * (q75 - q25))]
    assert echo.residual_mean == pytest.approx(kept.mean(), rel=1e-15)
    assert echo.residual_std == pytest.approx(kept.std(), rel=1e-15)
    assert echo.calibration_coverage == 0.9 and echo.n_calibration_samples == 20
    assert capsys.readouterr().out == (
        f"[=] Calibrated: residual μ={kept.mean():.4f} σ={kept.std():.4f} coverage=90.0% n=20\n")
    assert not hasattr(echo, "quantiles")


@pytest.mark.parametrize("n", [0, 1, 19, 20])
def test_calibrate_residual_small_sets(echo, capsys, n):
    preds = np.linspace(0.0, 0.05, n)
    echo.calibrate_residual(seqs(preds), [np.array([0.0])] * n)
    out = capsys.readouterr().out
    if n == 0:
        assert (echo.residual_mean, echo.residual_std, out) == (0.0, 1.0, "")
        assert not hasattr(echo, "calibration_coverage")
        return
    std = max(np.std(preds), 1e-6)
    lines = out.splitlines()
    if n < 20:
        assert lines[0] == f"[!] Small val set ({n} samples) — flooring σ to 0.1"
        std = max(std, 0.1)
        lines = lines[1:]
    assert echo.residual_std == pytest.approx(std, rel=1e-15)
    assert lines == [f"[=] Calibrated: residual μ={np.mean(preds):.4f} σ={std:.4f} "
                     f"coverage=100.0% n={n}"]


def test_calibrate_residual_with_nan_prediction(echo):
    echo.calibrate_residual(seqs([0.1, np.nan, 0.3]), [0.0, 0.0, 0.0])
    assert np.isnan(echo.residual_mean) and np.isnan(echo.residual_std)
    assert echo.calibration_coverage == 0.0


@pytest.mark.parametrize("n, pcts, pairs, line", [
    (1, [10, 90], [(0, 1)] * 3, "[!] n=1 too small for tail quantiles — using 10th/90th for all intervals"),
    (19, [10, 90], [(0, 1)] * 3, "[!] n=19 too small for tail quantiles — using 10th/90th for all intervals"),
    (20, [2.5, 5, 95, 97.5], [(1, 2), (0, 3), (0, 3)], "[!] n=20 insufficient for 99% interval — using 95% as proxy"),
    (49, [2.5, 5, 95, 97.5], [(1, 2), (0, 3), (0, 3)], "[!] n=49 insufficient for 99% interval — using 95% as proxy"),
    (50, [0.5, 2.5, 5, 95, 97.5, 99.5], [(2, 3), (1, 4), (0, 5)], None),
])
def test_calibrate_tables(echo, capsys, n, pcts, pairs, line):
    rs = np.random.RandomState(n)
    preds, targets = rs.randn(n) * 0.01, rs.randn(n) * 0.01
    echo.calibrate(seqs(preds), targets)
    res = preds - targets
    P = np.percentile(res, pcts)
    assert list(echo.quantiles) == [0.9, 0.95, 0.99]
    for level, (a, b) in zip([0.9, 0.95, 0.99], pairs):
        assert echo.quantiles[level] == (P[a], P[b])
        assert all(type(v) is float for v in echo.quantiles[level])
    std = max(res.std(), 1e-6)
    if n < 20:
        std = max(std, 0.1)
    assert echo.residual_mean == pytest.approx(res.mean(), rel=1e-14)
    assert echo.residual_std == pytest.approx(std, rel=1e-14)
    lo, hi = echo.quantiles[0.9]
    summary = f"[=] Calibrated: μ={res.mean():.4f} σ={std:.4f} n={n} 90%=[{lo:.4f}, {hi:.4f}]"
    assert capsys.readouterr().out.splitlines() == ([line] if line else []) + [summary]
    assert not hasattr(echo, "calibration_coverage")


def test_calibrate_of_nothing_and_of_constant_residuals(echo, capsys):
    echo.calibrate([], [])
    assert (echo.residual_mean, echo.residual_std, echo.quantiles) == (0.0, 1.0, {})
    assert echo._interval(0.5, 0.9) == (-0.5, 1.5)
    assert capsys.readouterr().out == ""
    echo.calibrate(seqs([0.25] * 60), np.zeros(60))
    assert echo.residual_std == 1e-6
    assert all(pair == (0.25, 0.25) for pair in echo.quantiles.values())
    assert echo._interval(1.0, 0.99) == (1.25, 1.25)


def test_targets_may_be_numbers_or_arrays_and_longer(echo):
    echo.calibrate(seqs([1.0, 2.0]), [0.5, np.array([1.5, 99.0]), 123.0])
    assert echo.residual_mean == 0.5


def test_a_failing_calibration_leaves_the_attributes(echo):
    echo.calibrate(seqs([0.1] * 3), [0.0] * 3)
    before = dict(vars(echo))
    with pytest.raises(IndexError):
        echo.calibrate(seqs([0.1] * 3), [0.0] * 2)
    with pytest.raises(IndexError):
        echo.calibrate_residual(seqs([0.1] * 3), [0.0] * 2)
    assert vars(echo) == before


def test_calibration_uses_the_network_forward(calibrated):
    eng = calibrated(H=4)
    X = [np.random.RandomState(k).rand(3, 1) for k in range(4)]
    eng.calibrate(X, np.zeros(4))
    last = [eng.model.forward(x)[0][-1, 0] for x in X]
    assert eng.residual_mean == pytest.approx(np.mean(last), rel=1e-12)


@pytest.mark.parametrize("level, chosen", [(0.925, 0.95), (0.5, 0.9), (2.0, 0.99), (0.94, 0.95)])
def test_interval_falls_back_to_the_closest_level(echo, capsys, level, chosen):
    echo.quantiles = {0.9: (-0.1, 0.1), 0.95: (-0.2, 0.2), 0.99: (-0.3, 0.3)}
    lo, hi = echo._interval(np.array([[1.0, 5.0]]), level)
    assert capsys.readouterr().out == f"[!] Confidence level not found, using closest: {chosen!r}\n"
    offset = echo.quantiles[chosen][1]
    assert (lo, hi) == (1.0 - offset, 1.0 + offset)


def test_interval_tie_goes_to_the_smaller_level(echo, capsys):
    echo.quantiles = {1.0: (0.0, 0.0), 0.5: (-1.0, 1.0)}
    assert echo._interval(0.0, 0.75) == (-1.0, 1.0)
    assert capsys.readouterr().out.endswith("closest: 0.5\n")


@pytest.mark.parametrize("entry, expected", [
    ((0.3, -0.2), (0.8, 1.3)),
    ((np.array([0.1, 9.0]), np.array([[0.2]])), (1.1, 1.2)),
    ((np.nan, -0.2), (np.nan, 0.8)),
    ((0.3, np.nan), (1.3, np.nan)),
])
def test_interval_orders_its_pair(echo, entry, expected):
    echo.quantiles = {0.9: entry}
    np.testing.assert_allclose(echo._interval(1.0, 0.9), expected, rtol=1e-15)


def test_interval_failures(echo):
    with pytest.raises(AttributeError):
        echo._interval(1.0, 0.9)
    echo.quantiles = {0.9: (0.1, 0.2, 0.3)}
    with pytest.raises(ValueError):
        echo._interval(1.0, 0.9)
    echo.quantiles = {}
    with pytest.raises(TypeError):  # residual_std is still None
        echo._interval(1.0, 0.9)

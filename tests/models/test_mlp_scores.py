import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")
RNG = np.random.default_rng(9)


@pytest.fixture
def net(vt):
    return vt.MLP()


@pytest.mark.parametrize(
    "x",
    [
        RNG.normal(size=(8, 5)),
        RNG.normal(size=(1, 30)),
        RNG.normal(size=(25, 1)),
        RNG.normal(size=(3, 2, 4)),
        RNG.normal(size=(6, 5)).astype(np.float32),
    ],
    ids=["matrix", "single_row", "single_col", "three_d", "float32"],
)
def test_scores_match_numpy(net, ref, x):
    tol = 1e-5 if x.dtype == np.float32 else 1e-12
    np.testing.assert_allclose(net.AME_Encoder(x), ref.mlp_ame(x), rtol=tol)
    np.testing.assert_allclose(net.anisotropy_measurement(x), ref.mlp_anisotropy(x), rtol=tol)


def test_worked_values(net):
    x = np.array([[0.0, 1.0], [2.0, 3.0]])
    assert net.AME_Encoder(x) == pytest.approx(1.053033, abs=1e-6)
    assert net.anisotropy_measurement(x) == pytest.approx(1.0000133, abs=1e-7)
    assert net.performance_calculation(x) == pytest.approx(1.0000390, abs=1e-6)
    col, row = np.array([[1.0], [2.0], [4.0]]), np.array([[1.0, 2.0, 4.0]])
    assert net.AME_Encoder(col) == pytest.approx(1.572781, abs=1e-6)
    assert net.AME_Encoder(row) == pytest.approx(2.246424, abs=1e-6)
    assert net.anisotropy_measurement(col) == net.anisotropy_measurement(row)
    assert net.anisotropy_measurement(col) == pytest.approx(0.408265, abs=1e-6)


def test_anisotropy_uses_ten_value_block(net, ref):
    row = RNG.normal(size=(1, 30))
    assert net.anisotropy_measurement(row) == net.anisotropy_measurement(row[:, :10])


def test_constant_sample_scores(net):
    with np.errstate(all="ignore"):
        assert net.AME_Encoder(np.ones((4, 3))) == 0.0
        assert net.anisotropy_measurement(np.ones((4, 3))) == np.inf
        assert net.performance_calculation(np.ones((4, 3))) == 0.15


@pytest.mark.parametrize(
    "x, error",
    [([[1.0, 2.0]], AttributeError), (np.array([1.0, 2.0]), IndexError),
     (np.array([[3.0]]), ValueError), (np.array(3.0), TypeError)],
)
def test_ame_errors(net, x, error):
    with pytest.raises(error):
        net.AME_Encoder(x)


def test_empty_batch(net, capsys, fake_kernels):
    assert net.AME_Encoder(np.empty((0, 4))) == 0.0
    assert net.AME_Encoder([]) == 0.0
    assert capsys.readouterr().out.count("[!] X size is 0, AME Will be replaced") == 2
    assert not [c for c in fake_kernels.calls if c[0] == "optimized_ame_encoder"]


def test_performance_calculation(net):
    assert net.performance_calculation(None, AME=0, anisotropy=0) == pytest.approx(1.000025)
    assert net.performance_calculation("ignored", AME=0.5, anisotropy=2.0) == pytest.approx(1.500025)
    assert net.performance_calculation(None, AME=5, anisotropy=0.1) == pytest.approx(-3.499975)
    with pytest.raises(TypeError):
        net.performance_calculation(np.ones((2, 2)), AME=0.5)
    net.error_counts = np.array([0.0, 2.0])
    assert net.performance_calculation(None, AME=0.5, anisotropy=2.0) == pytest.approx(1.500025)
    net.pred_counts = np.array([4.0, 6.0])
    assert net.performance_calculation(None, AME=0.5, anisotropy=2.0) == pytest.approx(6.50001)
    net.pred_counts[:] = np.inf
    assert net.performance_calculation(None, AME=0.5, anisotropy=2.0) == 0.15


def test_score_reads_gates_before_counters(net):
    # A missing score fails at the product, before the counters are read; the
    # prediction counts are only looked at when the error counts are bound.
    del net.error_counts
    with pytest.raises(TypeError):
        net.performance_calculation(None, AME=0.5)
    net.error_counts = None
    del net.pred_counts
    assert net.performance_calculation(None, AME=0.5, anisotropy=2.0) == pytest.approx(1.500025)


def test_kernels_read_at_call_time(vt, net, fake_kernels):
    x = np.arange(24.0).reshape(2, 3, 4)
    assert net.anisotropy_measurement(x) == 0.25
    assert fake_kernels.calls[-1][1].shape == (2, 12)
    assert net.AME_Encoder([[1, 2], [3, 4]]) == 0.75
    assert fake_kernels.calls[-1][1].dtype == np.float64
    fake_kernels.make("optimized_ame_encoder", KeyError("boom"))
    with pytest.raises(KeyError):
        net.AME_Encoder(np.ones((2, 2)))
    monkey_score = net.performance_calculation(np.ones((2, 2)), AME=1.0, anisotropy=1.0)
    assert monkey_score == pytest.approx(1.000025)

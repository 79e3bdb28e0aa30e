import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")

RNG = np.random.default_rng(7)
SAMPLES = {
    "matrix": RNG.normal(size=(12, 6)),
    "wide": RNG.normal(size=(3, 40)),
    "vector": RNG.normal(size=9),
    "single_row": RNG.normal(size=(1, 30)),
    "single_col": RNG.normal(size=(25, 1)),
    "three_d": RNG.normal(size=(4, 3, 5)),
}


@pytest.fixture
def gws(vt):
    return vt.GeometricWeightShaping(6, 4)


@pytest.mark.parametrize("name", list(SAMPLES))
def test_scores_match_numpy(gws, ref, name):
    x = SAMPLES[name]
    np.testing.assert_allclose(gws.anisotropy_measurement(x), ref.gws_anisotropy(x), rtol=1e-12)
    np.testing.assert_allclose(gws.AME_Encoder(x), ref.gws_ame(x), rtol=1e-12)


@pytest.mark.parametrize(
    "x, expected",
    [
        ([1.0, 2.0, 3.0], 1.5642504385201552),
        ([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], 2.9654268861661714),
        ([[1.0, 2.0, 3.0]], 1.5642504385201552),
        ([[1.0], [2.0], [3.0]], 1.104163069819461),
        (np.full((4, 3), 2.5), 0.0),
    ],
)
def test_ame_worked_values(gws, x, expected):
    assert gws.AME_Encoder(np.asarray(x)) == pytest.approx(expected, rel=1e-12)


def test_ame_of_empty_sample_prints_and_returns_zero(gws, capsys, fake_kernels):
    assert gws.AME_Encoder(np.empty((0, 3))) == 0.0
    assert capsys.readouterr().out == (
        "[!] X size is 0, AME Will be replaced by minimum confidence threshold\n"
    )
    assert fake_kernels.calls == []


def test_ame_of_one_value_raises(gws):
    with pytest.raises(Exception):
        gws.AME_Encoder(np.array([5.0]))


def test_anisotropy_of_matrix_is_normalised_difference(gws):
    x = np.arange(12.0).reshape(3, 4) ** 2
    g0 = np.linalg.norm(np.gradient(x, axis=0))
    g1 = np.linalg.norm(np.gradient(x, axis=1))
    assert gws.anisotropy_measurement(x) == pytest.approx(abs(g0 - g1) / (g0 + g1) + 1e-05)


def test_anisotropy_of_constant_matrix_is_nan(gws):
    with np.errstate(all="ignore"):
        assert np.isnan(gws.anisotropy_measurement(np.ones((3, 3))))


def test_anisotropy_accepts_lists_and_other_dtypes(gws, ref):
    x = [[1, 5, 2], [7, 3, 3], [0, 1, 9]]
    assert gws.anisotropy_measurement(x) == pytest.approx(ref.gws_anisotropy(x))
    x32 = np.asarray(x, dtype=np.float32)
    assert gws.anisotropy_measurement(x32) == pytest.approx(ref.gws_anisotropy(x32), rel=1e-5)


def test_kernels_are_read_at_call_time(gws, fake_kernels, vt):
    x = np.arange(24.0).reshape(2, 3, 4)
    assert gws.anisotropy_measurement(x) == 0.25
    name, arg = fake_kernels.calls[-1]
    assert name == "optimized_anisotropy" and arg.shape == (2, 12) and arg.dtype == np.float64
    assert gws.AME_Encoder(x[0].astype(int)) == 0.75
    name, arg = fake_kernels.calls[-1]
    assert name == "optimized_ame_encoder" and arg.dtype == np.float64
    # Vectors and 3-D samples take the numpy path even with the kernel.
    assert gws.AME_Encoder(np.array([1.0, 2.0, 3.0])) == pytest.approx(1.5642504385201552)
    fake_kernels.make("optimized_anisotropy", RuntimeError("kernel broke"))
    with pytest.raises(RuntimeError, match="kernel broke"):
        gws.anisotropy_measurement(x)
    vt._OPT_AVAILABLE = False
    assert gws.anisotropy_measurement(x) != 0.25


@pytest.mark.parametrize("name", ["matrix", "vector", "single_col", "three_d"])
def test_eigenvalue_encoder_reproduces_under_seed(gws, ref, name):
    x = SAMPLES[name]
    raw = np.asarray(x)
    ame = gws.AME_Encoder(raw)
    aniso = gws.anisotropy_measurement(raw.reshape(raw.shape[0], -1) if raw.ndim > 2 else raw)
    np.random.seed(123)
    k, fp, noise = gws.eigenvalue_encoder(x)
    np.random.seed(123)
    k_ref, fp_ref, noise_ref = ref.gws_eigenvalue_encoder(x, ame, aniso)
    assert k == k_ref
    np.testing.assert_allclose(noise, noise_ref, rtol=1e-12)
    np.testing.assert_allclose(fp, fp_ref, rtol=1e-9)


def test_eigenvalue_encoder_shapes(gws):
    k, fp, noise = gws.eigenvalue_encoder(x=SAMPLES["matrix"])
    assert (fp.shape, noise.shape) == ((24, 6), (12, 6))
    k, fp, noise = gws.eigenvalue_encoder(SAMPLES["single_col"])
    assert fp.shape == (25, 2) and k in (1, 2)
    k, fp, noise = gws.eigenvalue_encoder(SAMPLES["vector"])
    assert (fp.shape, noise.shape) == ((2, 9), (9,))
    k, fp, noise = gws.eigenvalue_encoder(SAMPLES["three_d"])
    assert (fp.shape, noise.shape) == ((8, 15), (4, 15))


def test_eigenvalue_encoder_all_zero_sample(gws):
    with np.errstate(all="ignore"):
        k, fp, noise = gws.eigenvalue_encoder(np.zeros((5, 3)))
    assert k == 1
    assert not noise.any()
    assert fp.min() >= 0 and fp.max() < 1.0 - 0.50001


# ---------------------------------------------------------------- spectrum


@pytest.mark.parametrize(
    "x, noise, length",
    [
        (SAMPLES["matrix"], None, 5),
        (RNG.normal(size=(10, 3)), None, 3),
        (RNG.normal(size=(8, 1)), RNG.normal(size=8), 2),
        (RNG.normal(size=(8, 1)), RNG.normal(size=3), 4),
        (RNG.normal(size=(8, 1)), RNG.normal(size=(8, 6)), 5),
    ],
)
def test_spectral_signature_matches_numpy(gws, ref, x, noise, length):
    sig = gws.spectral_signature(x, noise)
    assert sig.shape == (length,)
    np.testing.assert_allclose(sig, ref.spectral_signature(x, noise), rtol=1e-9, atol=1e-15)
    assert np.all(np.diff(sig) <= 0) and sig.sum() <= 1 + 1e-9


def test_spectral_signature_console_cases(gws, capsys):
    sig = gws.spectral_signature(np.arange(10.0).reshape(10, 1), np.ones((7, 2)))
    assert capsys.readouterr().out == (
        "[\u26a0\ufe0f] spectral_signature: row count mismatch, truncated to 7 rows\n"
    )
    assert sig.shape == (3,)
    sig = gws.spectral_signature(np.ones((1, 6)), None, k=4)
    assert capsys.readouterr().out == (
        "[\u26a0\ufe0f] spectral_signature: only 1 sample(s), cannot compute covariance"
        " \u2014 returning zeros\n"
    )
    np.testing.assert_array_equal(sig, np.zeros(4))
    sig = gws.spectral_signature(np.ones((6, 3)), None)
    assert capsys.readouterr().out == ""
    np.testing.assert_array_equal(sig, np.zeros(3))


def test_spectral_similarity(gws):
    x = SAMPLES["matrix"]
    assert gws.spectral_similarity(x, x * 3.0, None) == pytest.approx(1.0)
    other = RNG.normal(size=(30, 3))
    sa = gws.spectral_signature(x, None)
    sb = gws.spectral_signature(other, None)
    expected = np.exp(-np.linalg.norm(sa[:3] - sb))
    assert gws.spectral_similarity(x, other, None) == pytest.approx(expected)


# ---------------------------------------------------------------- shaping


def test_weight_shaping_shape_range_and_freshness(gws):
    x = SAMPLES["matrix"]
    w1 = gws.weight_shaping(x)
    w2 = gws.weight_shaping(x, type="anything")
    assert w1.shape == w2.shape == (6, 4) and w1.dtype == np.float64
    assert not np.array_equal(w1, w2)
    for w in (w1, w2):
        assert w.min() >= 0 and w.max() < 1


def test_weight_shaping_reads_sizes_each_call(gws):
    gws.input_size, gws.output_size = 3, 7
    assert gws.weight_shaping(SAMPLES["matrix"]).shape == (3, 7)


@pytest.mark.parametrize(
    "x",
    [
        np.zeros((5, 4)),
        np.full((5, 4), 3.0),
        np.array([[np.nan, 1.0], [2.0, np.inf], [0.5, -np.inf]]),
        [[1.0, 2.0, 0.5], [3.0, 1.0, 4.0]],
        RNG.normal(size=(4, 2, 3)),
    ],
    ids=["zeros", "constant", "non_finite", "list", "three_d"],
)
def test_weight_shaping_accepts_awkward_samples(gws, x):
    with np.errstate(all="ignore"):
        w = gws.weight_shaping(x)
    assert w.shape == (6, 4) and np.isfinite(w).all()


def test_weight_shaping_sees_nan_as_zero(gws, monkeypatch):
    seen = []
    real = gws.abstract_weight_shaping

    def spy(x):
        seen.append(np.array(x))
        return real(x)

    monkeypatch.setattr(gws, "abstract_weight_shaping", spy)
    gws.weight_shaping(np.array([[np.nan, 1.0], [np.inf, 2.0]]))
    np.testing.assert_array_equal(seen[0], [[0.0, 1.0], [1e99, 2.0]])
    gws.weight_shaping(np.ones((3, 1, 2)) * np.arange(6.0).reshape(3, 1, 2))
    assert seen[1].shape == (3, 2)


def test_weight_shaping_divides_drawn_matrix_in_place(gws, monkeypatch):
    drawn = np.array([[2.0, -4.0], [1.0, 0.0]])
    monkeypatch.setattr(gws, "abstract_weight_shaping", lambda x: drawn)
    out = gws.weight_shaping(SAMPLES["matrix"])
    assert out is drawn
    np.testing.assert_allclose(out, np.array([[2.0, -4.0], [1.0, 0.0]]) / (4.0 + 1e-05))


def test_weight_shaping_rejects_tuples_and_ragged_lists(gws):
    with pytest.raises(AttributeError):
        gws.weight_shaping(((1.0, 2.0), (3.0, 4.0)))
    with pytest.raises(ValueError):
        gws.weight_shaping([[1.0, 2.0], [3.0]])


def test_abstract_weight_shaping_call_order_and_unpacking(gws, monkeypatch):
    order = []
    for name, result in [
        ("anisotropy_measurement", 0.5),
        ("eigenvalue_encoder", (2, np.ones((4, 2)), np.ones((2, 2)))),
        ("AME_Encoder", 1.0),
        ("spectral_similarity", 0.5),
    ]:
        monkeypatch.setattr(gws, name, lambda *a, _n=name, _r=result: order.append(_n) or _r)
    out = gws.abstract_weight_shaping(np.ones((2, 2)))
    assert order == ["anisotropy_measurement", "eigenvalue_encoder", "AME_Encoder",
                     "spectral_similarity"]
    amr = 1 / (1 + np.exp(-1.0))
    bound = (2 + (0.3 + 0.5 + 1e-05) * 0.5) * (1 - amr) + 1e-05
    assert out.shape == (6, 4) and 0 <= out.min() and out.max() < bound
    monkeypatch.setattr(gws, "eigenvalue_encoder", lambda x: (1, 2))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        gws.abstract_weight_shaping(np.ones((2, 2)))


def test_constructor_arity(vt):
    with pytest.raises(TypeError):
        vt.GeometricWeightShaping(3)
    g = vt.GeometricWeightShaping(output_size=2, input_size=5)
    assert vars(g) == {"input_size": 5, "output_size": 2}

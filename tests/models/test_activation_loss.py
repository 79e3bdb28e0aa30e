import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("no_kernels")


# ---------------------------------------------------------------- Activation


def test_values_and_dtypes(vt):
    A = vt.Activation
    x = np.array([-1.0, 0.0, 2.5])
    np.testing.assert_array_equal(A.relu(x), [0.0, 0.0, 2.5])
    d = A.relu_derivative(x)
    np.testing.assert_array_equal(d, [0.0, 0.0, 1.0])
    assert d.dtype == np.float64
    assert A.relu_derivative(np.array([-2, 0, 3])).dtype == np.float64
    assert A.relu(np.array([-1, 2])).dtype == np.array([-1, 2]).dtype
    assert A.relu(np.float32([-1, 2])).dtype == np.float32
    assert A.sigmoid(np.float32([0.0])).dtype == np.float32
    assert A.sigmoid(np.array([0, 1])).dtype == np.float64
    assert A.sigmoid(0) == 0.5
    assert A.sigmoid_derivative(0) == 0.25
    assert np.isnan(A.relu(np.array([np.nan]))[0])
    assert A.relu_derivative(np.array([np.nan]))[0] == 0.0


def test_native_paths_match_numpy(vt):
    x = np.random.default_rng(0).normal(size=(6, 5)) * 4
    A = vt.Activation
    np.testing.assert_array_equal(A.relu(x), np.maximum(0, x))
    np.testing.assert_allclose(A.sigmoid(x), 1 / (1 + np.exp(-x)), rtol=1e-15)
    s = 1 / (1 + np.exp(-x))
    np.testing.assert_allclose(A.sigmoid_derivative(x), s * (1.0 - s), rtol=1e-14)
    e = np.exp(x - x.max(axis=1, keepdims=True))
    np.testing.assert_allclose(A.softmax(x), e / e.sum(axis=1, keepdims=True), rtol=1e-14)
    # Strided input takes the same path.
    np.testing.assert_array_equal(A.relu(x.T), np.maximum(0, x.T))


def test_sigmoid_overflow_warns_not_raises(vt):
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert vt.Activation.sigmoid(np.array([-1000.0]))[0] == 0.0


def test_functions_work_when_looked_up_by_name(vt):
    relu = getattr(vt.Activation, "relu")
    np.testing.assert_array_equal(relu(np.array([-1.0, 3.0])), [0.0, 3.0])
    with pytest.raises(AttributeError):
        getattr(vt.Activation, "softmax_derivative")


@pytest.mark.parametrize(
    "x, expected",
    [
        (np.array([[1000.0, 1000.0], [0.0, 0.0]]), [[0.5, 0.5], [0.5, 0.5]]),
        (np.array([1.0, 1.0, 1.0, 1.0]), [0.25] * 4),
        (np.array(3.0), 1.0),
    ],
)
def test_softmax_fallback(vt, x, expected):
    np.testing.assert_allclose(vt.Activation.softmax(x), expected)


def test_softmax_axis_one_for_three_dims_and_shift_invariance(vt):
    x = np.random.default_rng(1).normal(size=(2, 3, 4))
    np.testing.assert_allclose(vt.Activation.softmax(x).sum(axis=1), np.ones((2, 4)))
    row = np.array([[1.0, 2.0, 3.0]])
    np.testing.assert_allclose(vt.Activation.softmax(row + 100), vt.Activation.softmax(row))
    assert vt.Activation.softmax(np.float32([[1, 2]])).dtype == np.float32


def test_softmax_non_finite_rows_and_lists(vt):
    with np.errstate(all="ignore"):
        out = vt.Activation.softmax(np.array([[np.nan, 1.0], [1.0, 2.0], [-np.inf, -np.inf]]))
    assert np.isnan(out[0]).all() and np.isnan(out[2]).all()
    np.testing.assert_allclose(out[1].sum(), 1.0)
    with pytest.raises(AttributeError):
        vt.Activation.softmax([[1.0, 2.0]])


def test_softmax_kernel_gets_float64_array_and_errors_propagate(vt, fake_kernels):
    assert vt.Activation.softmax([[1, 2]]) == "softmax-kernel"
    name, arg = fake_kernels.calls[-1]
    assert isinstance(arg, np.ndarray) and arg.dtype == np.float64 and arg.shape == (1, 2)
    fake_kernels.make("optimized_softmax_2d", ValueError("bad kernel"))
    with pytest.raises(ValueError, match="bad kernel"):
        vt.Activation.softmax(np.ones(3))


# ---------------------------------------------------------------- Loss


def test_loss_and_gradient_on_matching_shapes(vt, capsys):
    loss = vt.Loss.categorical_crossentropy([[0, 1, 0]], [[0.2, 0.7, 0.1]])
    assert type(loss) is float and loss == pytest.approx(-np.log(0.7))
    np.testing.assert_allclose(
        vt.Loss.softmax_crossentropy_derivative([[0, 1, 0]], [[0.2, 0.7, 0.1]]), [[0.2, -0.3, 0.1]]
    )
    assert capsys.readouterr().out == ""
    assert vt.Loss.categorical_crossentropy(y_true=[1, 0], y_pred=[0.5, 0.5]) == pytest.approx(
        np.log(2)
    )
    assert vt.Loss.categorical_crossentropy([[1, 0]], [[0.0, 1.0]]) == pytest.approx(
        -np.log(1e-05)
    )


def test_alignment_lines_differ_between_loss_and_derivative(vt, capsys):
    yt, yp = np.ones((2, 3)) / 3, np.full((2, 4), 0.25)
    vt.Loss.categorical_crossentropy(yt, yp)
    grad = vt.Loss.softmax_crossentropy_derivative(yt, yp)
    assert capsys.readouterr().out.splitlines() == [
        "[!] Shape mismatch in crossentropy: y_true=(2, 3) y_pred=(2, 4) \u2014 aligning to (2, 3)",
        "[!] Shape mismatch in crossentropy derivative: y_true=(2, 3) y_pred=(2, 4)"
        " \u2014 aligning to (2, 3)",
    ]
    assert grad.shape == (2, 3)


def test_row_cut_divides_by_common_rows(vt):
    yt, yp = np.eye(3), np.full((2, 3), 1 / 3)
    np.testing.assert_allclose(vt.Loss.softmax_crossentropy_derivative(yt, yp), (yp - yt[:2]) / 2)


def test_empty_after_alignment(vt, capsys):
    assert vt.Loss.categorical_crossentropy([], [[0.5, 0.5]]) == 1.0
    grad = vt.Loss.softmax_crossentropy_derivative([], [[0.5, 0.5]])
    out = capsys.readouterr().out
    assert "[!] Empty arrays after alignment \u2014 returning safe default loss" in out
    assert "[!] Empty arrays after alignment \u2014 returning zero gradient" in out
    np.testing.assert_array_equal(grad, np.zeros((1, 1)))


@pytest.mark.parametrize("where", ["targets", "predictions"])
def test_nan_loss_is_reported_not_hidden(vt, where):
    yt, yp = np.array([[0.0, 1.0]]), np.array([[0.4, 0.6]])
    (yt if where == "targets" else yp)[0, 0] = np.nan
    assert np.isnan(vt.Loss.categorical_crossentropy(yt, yp))
    assert np.isnan(vt.Loss.softmax_crossentropy_derivative(yt, yp)[0, 0])


def test_infinite_target_gives_infinite_loss(vt):
    assert vt.Loss.categorical_crossentropy([[np.inf, 0.0]], [[0.5, 0.5]]) == np.inf


def test_zero_dimensional_input_raises_index_error(vt):
    with pytest.raises(IndexError):
        vt.Loss.categorical_crossentropy(1.0, 2.0)

"""Token input preparation: id conversion, padding and the key mask."""
import numpy as np
import pytest


@pytest.fixture
def m(make_model):
    return make_model()


def test_handle_indices_first_attempt_is_numpys_inference(m):
    out = m._handle_indices([[1, 2, 3], [4, 5, 6]])
    assert out.dtype == np.int64 and out.shape == (2, 3)
    arr = np.array([[1.5, 2.0]])
    assert m._handle_indices(arr, np.int64) is arr
    text = m._handle_indices("1 2 3")
    assert text.shape == () and text.dtype.kind == "U"
    mixed = m._handle_indices([1, 2.5])
    assert mixed.dtype == np.float64


@pytest.mark.parametrize("dtype, expected", [(None, np.int32), (np.int64, np.int64)])
def test_handle_indices_second_attempt_flattens_ragged_rows(m, dtype, expected):
    out = m._handle_indices([[1, 2, 3], [4, (5.9,)]], dtype)
    assert out.dtype == expected
    np.testing.assert_array_equal(out, [1, 2, 3, 4, 5])


def test_handle_indices_last_attempt_pads_arrays_of_unequal_length(m, capsys):
    out = m._handle_indices([np.array([1, 2, 3]), np.array([4, 5])])
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out, [[1, 2, 3], [4, 5, 0]])
    assert capsys.readouterr().out.splitlines() == [
        "[=] _to_2d_float: ragged input detected \u2014 padding to uniform shape",
        "[=] AME_Encoder: ragged input detected (lengths: {2, 3}) \u2014 padding to 3",
    ]


def test_sanitize_string_chars(m):
    np.testing.assert_array_equal(m._sanitize_string_chars("[1 2 3 ... 9]"), [1.0, 2.0, 3.0, 9.0])
    np.testing.assert_array_equal(m._sanitize_string_chars(np.array(["[1 2", "NaN 3]"])),
                                  [1.0, 2.0, 3.0])
    arr = np.arange(3.0)
    lst = [arr, arr]
    assert m._sanitize_string_chars(arr) is arr and m._sanitize_string_chars(lst) is lst


def test_batch_padding_utility(m):
    out = m.batch_padding_utility([[5, 6, 7], [8]])
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out, [[5, 6, 7], [8, 0, 0]])
    np.testing.assert_array_equal(m.batch_padding_utility([[1.9, 2]]), [[1, 2]])
    np.testing.assert_array_equal(m.batch_padding_utility([np.array([-2.7]), [3, 4]], 9),
                                  [[-2, 9], [3, 4]])
    with pytest.raises(ValueError):
        m.batch_padding_utility([])
    with pytest.raises(TypeError):
        m.batch_padding_utility([3])


@pytest.mark.parametrize("ids", [np.array([[5, 0, 7]]), np.array([[5, 0, 7]], np.uint8),
                                 np.array([[5.0, 0.0, 7.0]])])
def test_padding_mask_utility(m, ids):
    mask = m.padding_mask_utility(ids)
    assert mask.dtype == np.float32 and mask.shape == (1, 1, 1, 3)
    np.testing.assert_array_equal(mask.ravel(), [1, 0, 1])
    np.testing.assert_array_equal(m.padding_mask_utility(ids, 7).ravel(), [1, 1, 0])


def test_padding_mask_needs_a_matrix(m):
    with pytest.raises(IndexError):
        m.padding_mask_utility(np.array([1, 2, 0]))

import numpy as np
import pytest


def numpy_folds(n, k, seed=42):
    idx = np.random.default_rng(seed).permutation(n)
    folds = np.array_split(idx, k)
    return [(np.concatenate([f for j, f in enumerate(folds) if j != i]), folds[i])
            for i in range(k)]


@pytest.mark.parametrize("n, k_eff", [(10, 5), (7, 3), (3, 2), (1, 2), (23, 5)])
def test_folds_are_numpys(vt, n, k_eff, capsys):
    X = np.arange(n * 2).reshape(n, 2)
    y = np.arange(n) * 10
    folds = list(vt.MLP().k_fold_split(X, y))
    expected = numpy_folds(n, k_eff)
    assert len(folds) == k_eff
    for (X_tr, y_tr, X_val, y_val), (tr, val) in zip(folds, expected):
        np.testing.assert_array_equal(X_tr, X[tr])
        np.testing.assert_array_equal(y_tr, y[tr])
        np.testing.assert_array_equal(X_val, X[val])
        np.testing.assert_array_equal(y_val, y[val])
    out = capsys.readouterr().out
    if k_eff < 5:
        assert out == (f"[\u26a0\ufe0f] k_fold_split: reduced k from 5 to {k_eff} for n={n} samples,"
                       " to avoid folds smaller than 2 samples\n")
    else:
        assert out == ""


def test_every_row_validated_once(vt):
    folds = list(vt.MLP().k_fold_split(np.arange(10), np.arange(10), seed=3))
    assert sorted(np.concatenate([f[2] for f in folds]).tolist()) == list(range(10))
    assert [len(f[2]) for f in folds] == [2] * 5


def test_split_is_lazy(vt, capsys):
    net = vt.MLP()
    it = net.k_fold_split(np.arange(7), np.arange(7))
    bad = net.k_fold_split(np.arange(7), np.arange(7), min_fold_size=0)
    assert capsys.readouterr().out == ""
    assert iter(it) is it
    next(it)
    assert "reduced k from 5 to 3" in capsys.readouterr().out
    assert len(list(it)) == 2
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(ZeroDivisionError):
        next(bad)
    with pytest.raises(StopIteration):
        next(bad)


@pytest.mark.parametrize(
    "kwargs, error",
    [({"k": 1}, ValueError), ({"k": 0}, ValueError), ({"X": 5}, TypeError),
     ({"y": np.arange(3)}, IndexError)],
)
def test_split_errors_at_first_request(vt, kwargs, error):
    args = {"X": np.arange(10), "y": np.arange(10)}
    args.update(kwargs)
    it = vt.MLP().k_fold_split(**args)
    with pytest.raises(error):
        next(it)


def test_same_seed_same_folds(vt):
    a = list(vt.MLP().k_fold_split(np.arange(12), np.arange(12), seed=7))
    b = list(vt.MLP().k_fold_split(np.arange(12), np.arange(12), seed=7))
    for fa, fb in zip(a, b):
        for x, y in zip(fa, fb):
            np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------- confusion matrix


def test_confusion_matrix_counts(vt):
    cm = vt.MLP().confusion_matrix(np.array([0, 1, 2]), np.array([0, 2, 2]), 3)
    assert cm.dtype == np.int64
    np.testing.assert_array_equal(cm, [[1, 0, 0], [0, 0, 1], [0, 0, 1]])
    onehot = np.eye(3)[[0, 1, 2, 1]]
    probs = np.array([[0.9, 0.1, 0.0], [0.2, 0.3, 0.5], [0.0, 0.1, 0.9], [0.1, 0.8, 0.1]])
    a = vt.MLP().confusion_matrix(y_true=onehot, y_pred=probs, num_classes=3)
    b = vt.MLP().confusion_matrix(onehot.argmax(1), probs.argmax(1), 3)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(vt.MLP().confusion_matrix([0, 1, 1], probs, 3),
                                  vt.MLP().confusion_matrix([0, 1, 1], probs[:3].argmax(1), 3))


def test_confusion_matrix_out_of_range_and_lengths(vt, capsys):
    cm = vt.MLP().confusion_matrix([5, 0, -1, 1, 2], [1, 0, 0, 3, 2, 2, 2], 3)
    assert capsys.readouterr().out.splitlines() == [
        "[\u26a0\ufe0f] confusion_matrix: label out of range (true=5, pred=1, num_classes=3)"
        " \u2014 skipped",
        "[\u26a0\ufe0f] confusion_matrix: label out of range (true=-1, pred=0, num_classes=3)"
        " \u2014 skipped",
        "[\u26a0\ufe0f] confusion_matrix: label out of range (true=1, pred=3, num_classes=3)"
        " \u2014 skipped",
    ]
    assert cm.sum() == 2


def test_confusion_matrix_float_and_nan_labels(vt, capsys):
    with pytest.raises(IndexError):
        vt.MLP().confusion_matrix(np.array([1.0, 2.0]), np.array([1.0, 2.0]), 3)
    cm = vt.MLP().confusion_matrix(np.array([np.nan]), np.array([1.0]), 3)
    assert cm.sum() == 0 and "(true=nan, pred=1.0, num_classes=3)" in capsys.readouterr().out
    with pytest.raises(ValueError):
        vt.MLP().confusion_matrix([0], [0], -1)

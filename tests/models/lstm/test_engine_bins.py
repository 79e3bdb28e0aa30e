"""derive_bins_from_data: the three layouts and their edges."""
import numpy as np
import pytest

from Veltrane import LSTMEngine

SYSTEM = dict(n_bins=4, labels=["Low", "Moderate", "High", "Extreme"], value_range=(0.0, 1.0))
W = 1e-6


@pytest.fixture
def engine(make_net, pipeline):
    return LSTMEngine(pipeline, make_net())


@pytest.mark.parametrize("values, kwargs, expected", [
    # percentile layout
    ([0.1, 0.2, 0.3, 0.4, 0.5], SYSTEM,
     {"Low": (0.1, 0.2), "Moderate": (0.2, 0.3), "High": (0.3, 0.4), "Extreme": (0.4, 1.0)}),
    ([0.1, 0.2, 0.3, 0.4, 0.5], {},
     {"Level_1": (0.1, 0.2), "Level_2": (0.2, 0.3), "Level_3": (0.3, 0.4), "Level_4": (0.4, 0.54)}),
    ([0.3, 0.1, 0.3, 0.9], {"n_bins": 2},  # exactly half equal the median: not dominant
     {"Level_1": (0.1, 0.3), "Level_2": (0.3, 0.98)}),
    ([0.5, 0.501, 0.502, 0.503, 0.504], {"n_bins": 1}, {"Level_1": (0.5, 0.505)}),
    # dominant layout
    ([0.0, 0.0, 0.0, 0.5, 1.0], SYSTEM,
     {"Base": (0.0, 0.5), "Moderate": (0.5, 2 / 3), "High": (2 / 3, 5 / 6), "Extreme": (5 / 6, 1.0)}),
    ([0.0, 0.0, 0.0, 0.5, 1.0], {},
     {"Base": (-W, 0.5), "Level_1": (0.5, 2 / 3), "Level_2": (2 / 3, 5 / 6), "Level_3": (5 / 6, 1.1)}),
    ([0.0, 0.0, 0.0, 0.5, 1.0], {"n_bins": 1, "value_range": [0.2, 0.8]}, {"Base": (0.2, 0.5)}),
    # windows layout
    ([0.2, 0.2, 0.9], SYSTEM, {"Low": (0.2 - W, 0.2 + W), "Moderate": (0.9 - W, 0.9 + W)}),
    ([0.2, 0.2, 0.9], {}, {"Negative": (0.2 - W, 0.2 + W), "Positive": (0.9 - W, 0.9 + W)}),
    ([0.7, 0.7], {}, {"Negative": (0.7 - W, 0.7 + W), "Positive": (0.7 - W, 0.7 + W)}),
])
def test_layouts(engine, values, kwargs, expected):
    bins = engine.derive_bins_from_data(np.array(values), **kwargs)
    assert list(bins) == list(expected)
    for key, (lo, hi) in expected.items():
        assert bins[key] == pytest.approx((lo, hi), rel=1e-12, abs=1e-15)
        assert type(bins[key]) is tuple and all(type(v) is float for v in bins[key])


def test_empty_range_is_absent_for_base_but_present_for_the_top(engine):
    with pytest.raises(IndexError):
        engine.derive_bins_from_data(np.array([0.0, 0.0, 0.0, 0.5, 1.0]), n_bins=2, value_range=())
    bins = engine.derive_bins_from_data(np.array([0.0, 0.0, 0.0, 0.5, 1.0]), n_bins=3,
                                        value_range=[0, 2.5])
    assert bins == {"Base": (0.0, 0.5), "Level_1": (0.5, 0.75), "Level_2": (0.75, 2.5)}


def test_repeated_label_keeps_first_position_and_last_value(engine):
    bins = engine.derive_bins_from_data(np.array([0.1, 0.2, 0.3, 0.4, 0.5]), 3, ["A", "B", "A"])
    assert list(bins) == ["A", "B"]
    assert bins["A"] == pytest.approx((0.1 + 0.4 * 2 / 3, 0.5 + 0.04))


@pytest.mark.parametrize("values, kwargs", [
    ([], {}),
    ([0.2, 0.9], {"labels": ["only"]}),
    ([0.1, 0.2, 0.3, 0.4, 0.5], {"labels": ["a", "b", "c"]}),
])
def test_index_errors(engine, values, kwargs):
    with pytest.raises(IndexError):
        engine.derive_bins_from_data(np.array(values), **kwargs)


def test_values_must_be_an_array(engine):
    # a list compares unequal to the median as a whole, so it could never be
    # recognised as dominant: refuse it rather than bin it wrongly
    with pytest.raises(TypeError, match="y_values"):
        engine.derive_bins_from_data([0.0, 0.0, 0.0, 0.5, 1.0])

"""Value conversion around the stored JSON text, printed-array parsing and the memory repair."""
import collections
import json
import math

import numpy as np
import pytest


class TestPrepareForSerialization:
    def test_arrays_become_nested_lists_of_plain_numbers(self, store):
        prepared = store._prepare_for_serialization(
            {"a": np.full((2, 3), 0.1, dtype=np.float32), 7: ((1, 2), [np.arange(2)])})
        assert prepared == {"a": [[0.10000000149011612] * 3] * 2, 7: [[1, 2], [[0, 1]]]}
        assert type(prepared["a"][0][0]) is float and type(prepared[7][1][0][0]) is int
        assert json.dumps(prepared, default=str).startswith('{"a": [[0.10000000149011612, ')

    @pytest.mark.parametrize("value", [{1, 2}, np.float32(0.5), np.int64(3), float("nan"),
                                       float("inf"), "text", None])
    def test_other_values_pass_unchanged(self, store, value):
        assert store._prepare_for_serialization(value) is value

    def test_mapping_subclass_counts_as_dict(self, store):
        prepared = store._prepare_for_serialization(collections.OrderedDict(b=np.ones(1), a=(0,)))
        assert type(prepared) is dict and list(prepared.items()) == [("b", [1.0]), ("a", [0])]


class TestConvertToArrays:
    def test_none_values_drop_keys_but_stay_in_lists(self, store):
        assert store._convert_to_arrays({"a": None, "b": [None, "word"]}) == {"b": [None, "word"]}

    def test_lists_stay_lists_and_arrays_stay_the_same_object(self, store):
        arr = np.arange(3)
        converted = store._convert_to_arrays({"nums": [1, 2.5], "arr": arr, "pair": ("[1 2]", 3)})
        assert converted["nums"] == [1, 2.5] and converted["arr"] is arr
        first, second = converted["pair"]
        assert type(converted["pair"]) is list and second == 3
        np.testing.assert_array_equal(first, np.array([1, 2], dtype=np.float32))
        assert first.dtype == np.float32
        assert store._convert_to_arrays(None) is None
        assert store._convert_value(arr) is arr

    def test_nested_strings_are_parsed(self, store):
        out = store._convert_to_arrays([{"p": "[0.25, 0.75]"}, "label"])
        np.testing.assert_array_equal(out[0]["p"], [0.25, 0.75])
        assert out[1] == "label"


class TestConvertablesUtility:
    def test_two_pass_converts_both(self, store, capsys):
        result = store._convertables_utility("m", {"a": "[1 2]"}, ["[3 4]"], "TwoPass")
        assert capsys.readouterr().out == "|| Two pass utility converting.\n"
        np.testing.assert_array_equal(result[0]["a"], [1, 2])
        np.testing.assert_array_equal(result[1][0], [3, 4])

    def test_pair_returned_exactly_when_second_given(self, store, capsys):
        assert store._convertables_utility("m", ["[1 2]"], None, "TwoPass")[0].dtype == np.float32
        assert store._convertables_utility("m", [1], ["[3 4]"], "firstpass") == ([1], None)
        assert capsys.readouterr().out == ""

    def test_verbose_lines(self, store, capsys):
        store._convertables_utility("m", [1, 2, 3], None, verbose=True)
        store._convertables_utility("m", None, None, verbose=True)
        store._convertables_utility("m", {"k": "[1 2]", "d": {}}, [5], "TwoPass", True)
        assert capsys.readouterr().out.splitlines() == [
            "[=] Retrieved memory: m",
            "[!] Result is not a dict: <class 'list'>",
            "[!] Result length: 3",
            "|| Two pass utility converting.",
            "[=] Retrieved memory: m",
            "  k: array shape (2,), dtype=float32",
            "  d: dict with 0 keys",
            "[=] Retrieved secondary memory: m_secondary",
            "[!] Secondary result is not a dict: <class 'list'>",
        ]
        store._convertables_utility(7, 5, None, verbose=True)
        assert capsys.readouterr().out.splitlines()[1:] == [
            "[!] Result is not a dict: <class 'int'>", "[!] Result length: N/A"]


@pytest.mark.parametrize("value,expected", [
    ([0.5] * 7, ["  TW: list of 7 items"] + [f"    [{i}]: <class 'float'>" for i in range(5)]
     + ["    ... and 2 more items"]),
    ([np.zeros((3, 70)), np.zeros(70), "x", 1, 2.0],
     ["  TW: list of 5 items", "    [0]: array shape (3, 70)", "    [1]: array shape (70,)",
      "    [2]: <class 'str'>", "    [3]: <class 'int'>", "    [4]: <class 'float'>"]),
    ([], ["  TW: list of 0 items"]),
    (np.zeros((3, 70), dtype=np.float32), ["  TW: array shape (3, 70), dtype=float32"]),
    ({"a": 1}, ["  TW: dict with 1 keys"]),
    ((1, 2), ["  TW: <class 'tuple'>"]),
])
def test_print_memory_value(store, capsys, value, expected):
    assert store._print_memory_value("TW", value) is None
    assert capsys.readouterr().out.splitlines() == expected


NAN = float("nan")


@pytest.mark.parametrize("text,expected", [
    ("[1.0, 2.5, -3]", [1.0, 2.5, -3.0]),
    ("[[1, 2], [3, 4]]", [[1.0, 2.0], [3.0, 4.0]]),
    ("[1., 2.]", [1.0, 2.0]),
    ("[0.1 0.2 0.3]", [0.1, 0.2, 0.3]),
    ("[[1. 2.]\n [3. 4.]]", [1.0, 2.0, 3.0, 4.0]),
    ("[nan, 1.0]", [NAN, 1.0]),
    ("42", [42.0]),
    ("[1E+03 -2E-01]", [1000.0, -0.2]),
    # numpy prints small numbers with a lower-case exponent and non-finite values as words.
    ("[1.e-05 2.e+00]", [1e-05, 2.0]),
    ("[9.99e-01 1.00e-03]", [0.999, 0.001]),
    ("[nan 1.]", [NAN, 1.0]),
    ("[ inf -inf 0.5]", [math.inf, -math.inf, 0.5]),
    ("[null, 1]", [NAN, 1.0]),
    # JSON lists of objects have no float form: text, like any other unreadable string.
    ('[{"id": 1}]', '[{"id": 1}]'),
    ('[0.5, {"p": 1}]', '[0.5, {"p": 1}]'),
    ("(1, 2)", "(1, 2)"),
    ("[0 1 2 ... 7 8 9]", "[0 1 2 ... 7 8 9]"),
    ("work", "work"),
    ("a  b", "a b"),
    ("a\tb\nc", "abc"),
    ("   ", ""),
])
def test_parse_array_string(store, text, expected):
    result = store._parse_array_string(text)
    if isinstance(expected, str):
        assert result == expected
    else:
        assert result.dtype == np.float32
        np.testing.assert_allclose(result, np.array(expected, dtype=np.float32), rtol=0)


def test_numpy_printed_probabilities_parse_back(store):
    probs = np.array([1.2e-7, 0.3, 0.6999998, np.nan, np.inf])
    parsed = store._parse_array_string(str(probs))
    np.testing.assert_allclose(parsed, probs.astype(np.float32), rtol=1e-6)


@pytest.mark.parametrize("value", [None, 5, "", [1], b"[1 2]"])
def test_parse_array_string_passes_other_values(store, value):
    assert store._parse_array_string(value) is value


class TestValidateAndRepair:
    @pytest.mark.parametrize("data,expected,lines", [
        (None, {}, []),
        ({"TP": [0.3, 0.7], "other": [1, 2, 3]}, {"TP": [0.3, 0.7]},
         ["[!] Suspicious shape for key other: (3,), expected 2 \u2014 removing"]),
        ({"x": [1, 2, 3, 4]}, {"x": [1, 2, 3, 4]}, []),
        ({"x": [], "y": [1]}, {},
         ["[!] Suspicious shape for key x: (0,), expected 2 \u2014 removing",
          "[!] Suspicious shape for key y: (1,), expected 2 \u2014 removing"]),
        ({"x": [[[1]]], "rows": [[1, 2, 3]] * 3}, {"rows": [[1, 2, 3]] * 3},
         ["[!] Corrupted value for key x (ndim=3), removing"]),
        ({"gone": None, "n": 5, "s": "t", "d": {"a": [1, 2, 3]}},
         {"n": 5, "s": "t", "d": {"a": [1, 2, 3]}}, []),
        ({"TW": [[[1, 2], [3, 4], [5, 6]], [0, 1, 1]]}, {"TW": [[[1, 2], [3, 4], [5, 6]], [0, 1, 1]]},
         []),
        ([0.4, 0.6], {"_cached_probs": [0.4, 0.6]},
         ["[!] List appears to be probabilities, wrapping"]),
        ([True, 0.5], {"_cached_probs": [1.0, 0.5]},
         ["[!] List appears to be probabilities, wrapping"]),
        ([1, 2, 3], {}, ["[!] Shape mismatch: got 3, expected 2 \u2014 repairing"]),
        (["a", "b"], ["a", "b"], []),
        (["a", "b", "c"], {}, ["[!] Shape mismatch: got 3, expected 2 \u2014 repairing"]),
        ([], [], []),
        ("text", "text", []),
    ])
    def test_repair_table(self, store, capsys, data, expected, lines):
        result = store._validate_and_repair(data, "mem")
        assert capsys.readouterr().out.splitlines() == lines
        if isinstance(expected, dict) and "_cached_probs" in expected:
            assert list(result) == ["_cached_probs"]
            assert result["_cached_probs"].dtype == np.float64
            np.testing.assert_array_equal(result["_cached_probs"], expected["_cached_probs"])
        else:
            assert result == expected

    def test_numeric_list_test_follows_number_kinds(self, store, capsys):
        wrapped = store._validate_and_repair([np.float64(0.2), np.float64(0.8)])
        assert list(wrapped) == ["_cached_probs"]
        for items in ([np.float32(0.2), np.float32(0.8)], [np.int64(0), np.int64(1)]):
            assert store._validate_and_repair(items) is items
        capsys.readouterr()

    def test_without_a_class_count_only_deep_values_go(self, store, pipeline, capsys):
        pipeline.num_classes = Warning("no classes yet")
        data = {"a": [1, 2, 3], "b": [], "c": [[[0]]]}
        assert store._validate_and_repair(data) == {"a": [1, 2, 3], "b": []}
        assert capsys.readouterr().out.splitlines() == [
            "[!] Could not determine num_classes: no classes yet",
            "[!] Corrupted value for key c (ndim=3), removing"]

    def test_without_a_pipeline_the_first_flat_list_gives_the_count(self, store, capsys):
        store.pipeline = None
        data = {"s": "x", "m": [[1, 2], [3, 4]], "a": [1, 2, 3], "b": [1, 2],
                "c": [1, 2, 3, 4, 5, 6]}
        assert store._validate_and_repair(data) == {"s": "x", "m": [[1, 2], [3, 4]],
                                                    "a": [1, 2, 3], "c": [1, 2, 3, 4, 5, 6]}
        assert capsys.readouterr().out.splitlines() == [
            "[!] Suspicious shape for key b: (2,), expected 3 \u2014 removing"]

    def test_without_a_pipeline_an_irregular_value_leaves_no_count(self, store, capsys):
        # The search for a class count stops at a value numpy cannot shape; with no count the
        # later flat lists are not judged against one another.
        store.pipeline = None
        data = {"pair": [[1, 2, 3], [1]], "a": [1, 2, 3], "b": [1, 2], "deep": [[[1]]]}
        assert store._validate_and_repair(data) == {"pair": [[1, 2, 3], [1]], "a": [1, 2, 3],
                                                    "b": [1, 2]}
        out = capsys.readouterr().out.splitlines()
        assert out[0].startswith("[!] Could not determine num_classes: setting an array element "
                                 "with a sequence.")
        assert out[1:] == ["[!] Corrupted value for key deep (ndim=3), removing"]


def test_pipeline_memory_survives_save_and_load(store, stubs, capsys):
    memory = stubs.pipeline_memory(n=4, classes=2)
    stored = dict(memory, junk=[1, 2, 3], gone=None)
    store.save_model_dict("mem", stored, "Pipeline", "prediction")
    capsys.readouterr()
    loaded = store.load_model_dict("mem")
    expected = json.loads(json.dumps(store._prepare_for_serialization(memory)))
    assert loaded == expected
    assert [l for l in capsys.readouterr().out.splitlines() if l.startswith("[!]")] == [
        "[!] Suspicious shape for key junk: (3,), expected 2 \u2014 removing"]

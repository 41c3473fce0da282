"""Item assignment on a frame: column writes, mask writes, and what they do to
cached directive columns."""

import math
import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
KEY_KIND = "DataFrame key must be a column name or a boolean mask"
NOT_A_COLUMN = "column values must be a 1-D numeric array, a list of numbers, or a list of strings"


def cells(df):
    """{name: [cell, ...]} over every physical row, None for a missing cell."""
    out = t.frame_cells(df)
    del out["__index__"]
    return {k: [None if _missing(v) else v for v in col] for k, col in out.items()}


def _missing(v):
    return v is None or v is pelmo.NA or (isinstance(v, float) and math.isnan(v))


def records(df):
    """{name: (rows_covered, has_state)} of the cached columns."""
    return {k: (v[0], v[3]) for k, v in t.frame_state(df)["computed"].items()}


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def windowed():
    """7 physical rows, the last 3 visible."""
    return DF({"close": [float(i) for i in range(7)], "n": list(range(7))}, window=3, max_lookback=4)


def cached():
    """Columns a, b and the cached columns c1, c2 (up to date, with state)."""
    df = DF({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6], "c1": [0.5, 0.5, 0.5], "c2": [1.5, 1.5, 1.5]})
    t.frame_mark_cached(df, "c1", 3, 1)
    t.frame_mark_cached(df, "c2", 3, 1)
    return df


@pytest.mark.parametrize(
    "value, dtype, cell",
    [
        (5, "float64", 5.0),
        (2.5, "float64", 2.5),
        (True, "bool", True),
        (np.bool_(False), "bool", False),
        (np.int64(7), "float64", 7.0),
        (np.float32(0.5), "float64", 0.5),
    ],
)
def test_scalar_column_write(value, dtype, cell):
    df = DF({"a": [1, 2, 3]})
    df["x"] = value
    assert df.dtypes == {"a": "int64", "x": dtype}
    assert cells(df)["x"] == [cell] * 3
    assert type(cells(df)["x"][0]) is type(cell)


@pytest.mark.parametrize(
    "value, dtype, values",
    [
        ([1, 2, 3], "int64", [1, 2, 3]),
        ([1.0, None, 3.0], "float64", [1.0, None, 3.0]),
        (["u", "v", "w"], "str", ["u", "v", "w"]),
        (np.array([True, False, True]), "bool", [True, False, True]),
        (np.array([1, 2, 3], dtype=np.int32), "int32", [1, 2, 3]),
    ],
)
def test_data_column_write(value, dtype, values):
    df = DF({"a": [1, 2, 3]})
    df["x"] = value
    assert df.dtypes["x"] == dtype
    assert cells(df)["x"] == values


def test_values_that_are_no_column():
    df = DF({"a": [1, 2, 3]})
    for value in ["text", {"k": 1}, object()]:
        with raises(TypeError, NOT_A_COLUMN):
            df["x"] = value
    assert df.columns == ["a"]


def test_an_error_of_the_values_own_conversion_goes_up():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("boom")

    df = DF({"a": [1, 2, 3]})
    with pytest.raises(ZeroDivisionError, match="boom"):
        df["x"] = Bad()
    assert df.columns == ["a"]


def test_existing_name_is_replaced_whole_at_its_position():
    df = DF({"a": [1, 2, 3], "b": [4, 5, 6], "c": ["x", "y", "z"]})
    df["b"] = 0.5
    assert df.columns == ["a", "b", "c"]
    assert df.dtypes["b"] == "float64"
    df["c"] = [7, 8, 9]
    assert df.dtypes["c"] == "int64" and cells(df)["c"] == [7, 8, 9]


def test_series_value_is_written_by_position():
    df = DF({"a": [1, 2, 3]})
    s = t.series([10.0, 20.0, 30.0], index=[7, 8, 9], name="other")
    df["x"] = s
    assert cells(df)["x"] == [10.0, 20.0, 30.0]
    assert df.index.tolist() == [0, 1, 2]
    assert df.columns == ["a", "x"]


def test_length_of_the_value():
    df = DF({"a": [1, 2, 3]})
    with raises(ValueError, 'new column "x" has length 2 but frame height is 3'):
        df["x"] = [1.0, 2.0]
    with raises(ValueError, 'new column "a" has length 4 but frame height is 3'):
        df["a"] = np.zeros(4)
    assert df.columns == ["a"] and cells(df)["a"] == [1, 2, 3]


def test_windowed_frame_with_hidden_rows():
    df = windowed()
    df["v"] = [10.0, 11.0, 12.0]
    assert cells(df)["v"] == [None] * 4 + [10.0, 11.0, 12.0]
    df["i"] = np.array([1, 2, 3])
    assert cells(df)["i"] == [None] * 4 + [1, 2, 3]
    df["s"] = 2.0
    assert cells(df)["s"] == [2.0] * 7
    with raises(ValueError, "length of values (7) does not match the window length (3)"):
        df["w"] = [float(i) for i in range(7)]
    assert "w" not in df
    assert len(df) == 3 and df._physical_height == 7


def test_windowed_frame_whose_rows_are_all_visible():
    df = DF({"close": [1.0, 2.0]}, window=3, max_lookback=1)
    with raises(ValueError, 'new column "x" has length 3 but frame height is 2'):
        df["x"] = [1.0, 2.0, 3.0]
    df["x"] = [5.0, 6.0]
    assert cells(df)["x"] == [5.0, 6.0]


@pytest.mark.parametrize(
    "name, expected",
    [
        # A new name resets nothing.
        ("new", {"c1": (3, True), "c2": (3, True)}),
        # An existing plain column resets every cached column.
        ("a", {"c1": (0, False), "c2": (0, False)}),
        # A cached column written by name becomes plain; the others are reset.
        ("c1", {"c2": (0, False)}),
    ],
)
def test_column_write_and_cached_columns(name, expected):
    df = cached()
    df[name] = [9.0, 9.0, 9.0]
    assert records(df) == expected
    assert cells(df)[name] == [9.0, 9.0, 9.0]


def test_refused_write_keeps_the_records():
    df = cached()
    with raises(ValueError, 'new column "a" has length 1 but frame height is 3'):
        df["a"] = [1.0]
    assert records(df) == {"c1": (3, True), "c2": (3, True)}


def test_earlier_copies_keep_their_values():
    df = DF({"a": [1.0, 2.0, 3.0]})
    copy = df.copy()
    df["a"] = 0.0
    assert cells(copy)["a"] == [1.0, 2.0, 3.0]
    assert cells(df)["a"] == [0.0, 0.0, 0.0]


def test_frame_without_columns_takes_the_value_height():
    df = DF({})
    df["x"] = [1.0, 2.0]
    assert len(df) == 2 and df.index.tolist() == [0, 1]


@pytest.mark.parametrize("key", [1, 1.5, None, ("a",), [], b"a"])
def test_keys_of_no_accepted_kind(key):
    df = DF({"a": [1, 2, 3]})
    with raises(TypeError, KEY_KIND):
        df[key] = 1.0
    assert cells(df) == {"a": [1, 2, 3]}


def test_the_frame_itself_is_no_mask():
    df = DF({"a": [True, False]})
    with raises(TypeError, KEY_KIND):
        df[df] = 1
    assert cells(df) == {"a": [True, False]}


def test_delete_is_refused():
    df = DF({"a": [1, 2, 3]})
    with raises(NotImplementedError, "can't delete item"):
        del df["a"]
    with raises(NotImplementedError, "can't delete item"):
        del df["missing"]
    assert df.columns == ["a"]


def test_the_frame_is_held_for_writing_during_the_write():
    df = DF({"a": [1.0, 2.0]})

    class Peek:
        def __float__(self):
            return float(len(df))

    with pytest.raises(RuntimeError):
        df["x"] = Peek()
    assert df.columns == ["a"]
    # A frame someone else is reading cannot be written.
    with pytest.raises(RuntimeError):
        t.frame_while_borrowed(df, False, lambda: df.__setitem__("y", 1.0))
    assert df.columns == ["a"]


# ---- mask writes

MASK_NA = (
    "boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False "
    "\u2014 fill or drop the NA before masking"
)


def numbers():
    return DF({"f": [1.0, 2.0, 3.0], "i": [1, 2, 3], "j": np.array([1, 2, 3], dtype=np.int32)})


@pytest.mark.parametrize(
    "key",
    [
        [True, False, True],
        np.array([True, False, True]),
        t.series([True, False, True]),
        [np.bool_(True), np.bool_(False), np.bool_(True)],
    ],
)
def test_row_mask_write(key):
    df = numbers()
    df[key] = 0
    assert cells(df) == {"f": [0.0, 2.0, 0.0], "i": [0, 2, 0], "j": [0, 2, 0]}
    assert df.dtypes == {"f": "float64", "i": "int64", "j": "int32"}


def test_row_mask_write_of_a_missing_value():
    df = numbers()
    df[[False, True, False]] = None
    assert cells(df) == {"f": [1.0, None, 3.0], "i": [1, None, 3], "j": [1, None, 3]}


@pytest.mark.parametrize(
    "data, value, text",
    [
        ({"f": [1.0, 2.0], "s": ["a", "b"]}, 0, "expected a string"),
        ({"f": [1.0, 2.0], "b": [True, False]}, 0, "expected a bool"),
        ({"s": ["a", "b"], "f": [1.0, 2.0]}, "x", "expected a number"),
    ],
)
def test_row_mask_value_that_does_not_fit_a_column(data, value, text):
    df = DF(data)
    before = cells(df)
    with raises(TypeError, text):
        df[[True, True]] = value
    assert cells(df) == before


def test_row_mask_refusals():
    df = numbers()
    with raises(ValueError, "boolean mask length 2 != frame height 3"):
        df[[True, False]] = 1.0
    with raises(ValueError, MASK_NA):
        df[t.series([True, None, False])] = 1.0
    assert cells(df) == cells(numbers())
    # A series of another dtype is no mask.
    with raises(TypeError, KEY_KIND):
        df[t.series([1, 0, 1])] = 1.0


def test_row_mask_on_a_windowed_frame_counts_from_the_first_visible_row():
    df = windowed()
    df[[True, False, True]] = -1
    assert cells(df) == {"close": [0.0, 1.0, 2.0, 3.0, -1.0, 5.0, -1.0], "n": [0, 1, 2, 3, -1, 5, -1]}
    with raises(ValueError, "boolean mask length 7 != frame height 3"):
        df[[True] * 7] = 1


def cached_window():
    """A windowed frame (2 hidden rows) with the cached columns c1 and c2."""
    df = DF({"a": [1.0, 2.0, 3.0, 4.0, 5.0], "c1": [0.5] * 5, "c2": [1.5] * 5}, window=3, max_lookback=2)
    t.frame_mark_cached(df, "c1", 5, 1)
    t.frame_mark_cached(df, "c2", 5, 1)
    return df


def test_row_mask_writes_and_cached_columns():
    # Windowed: every column is written, so every cached column ends plain.
    df = cached_window()
    df[[False, True, False]] = 0.0
    assert records(df) == {}
    assert cells(df)["c1"] == [0.5, 0.5, 0.5, 0.0, 0.5]
    # Windowed, nothing selected: nothing changes.
    df = cached_window()
    df[[False, False, False]] = 0.0
    assert records(df) == {"c1": (5, True), "c2": (5, True)}
    # Unbounded: rebuilt, every cached column plain even when nothing is selected.
    df = cached()
    df[[False, False, False]] = 0.0
    assert records(df) == {}
    assert cells(df) == cells(cached())


def test_cell_mask_write():
    df = numbers()
    mask = DF({"x": [True, False, False], "y": [False, False, True], "z": [False, False, False]})
    df[mask] = 9
    assert cells(df) == {"f": [9.0, 2.0, 3.0], "i": [1, 2, 9], "j": [1, 2, 3]}
    # A column whose mask column selects nothing is not converted to.
    df = DF({"f": [1.0, 2.0], "s": ["a", "b"]})
    df[DF({"f": [True, False], "s": [False, False]})] = 0
    assert cells(df) == {"f": [0.0, 2.0], "s": ["a", "b"]}


def test_cell_mask_refusals():
    df = numbers()
    before = cells(df)
    cases = [
        (ValueError, "df[mask] = v: `mask` must have the same shape as the frame", DF({"a": [True, False, True]})),
        (ValueError, "df[mask] = v: `mask` must have the same shape as the frame",
         DF({"a": [True], "b": [True], "c": [True]})),
        (TypeError, "df[mask] = v: `mask` must be a boolean frame, got a float64 column",
         DF({"a": [True] * 3, "b": [1.0] * 3, "c": [1] * 3})),
        (ValueError, MASK_NA, DF({"a": [True] * 3, "b": [True, None, False], "c": [True] * 3})),
    ]
    for exc, text, mask in cases:
        with raises(exc, text):
            df[mask] = 1
    with raises(TypeError, "expected a number"):
        df[DF({"a": [True] * 3, "b": [True] * 3, "c": [True] * 3})] = "x"
    assert cells(df) == before


def test_cell_mask_on_a_windowed_frame():
    df = cached_window()
    # The mask's physical height is the frame's visible length; its own window is not applied.
    mask = DF({"m": [True, False, False], "n": [False] * 3, "o": [False] * 3})
    df[mask] = 0.0
    assert cells(df)["a"] == [1.0, 2.0, 0.0, 4.0, 5.0]
    # Only "a" was written: the cached columns are reset, not made plain.
    assert records(df) == {"c1": (0, False), "c2": (0, False)}
    df = cached_window()
    df[DF({"m": [False] * 3, "n": [False] * 3, "o": [False] * 3})] = 0.0
    assert records(df) == {"c1": (5, True), "c2": (5, True)}


def test_cell_mask_on_an_unbounded_frame_makes_every_cached_column_plain():
    df = cached()
    df[DF({"a": [True, False, False], "b": [False] * 3, "c1": [False] * 3, "c2": [False] * 3})] = 0.0
    assert records(df) == {}
    assert cells(df)["a"] == [0.0, 2.0, 3.0]
    assert cells(df)["c1"] == [0.5, 0.5, 0.5]


def test_a_frame_held_for_writing_is_no_mask():
    df = numbers()
    mask = DF({"a": [True] * 3, "b": [True] * 3, "c": [True] * 3})
    with raises(TypeError, KEY_KIND):
        t.frame_while_borrowed(mask, True, lambda: df.__setitem__(mask, 1))
    assert cells(df) == cells(numbers())


def test_writes_and_real_directive_columns():
    close = [float(i % 5) + 1.0 for i in range(12)]
    df = DF({"close": close})
    df["ema:3"]
    df["mom:1"]
    assert df.is_computed("ema:3") and df.is_computed("mom:1")
    # A new name leaves them up to date.
    df["other"] = 1.0
    assert all(v[0] == 12 for v in t.frame_state(df)["computed"].values())
    # Overwriting an input resets them; fulfill() computes them again in full.
    df["close"] = [2.0 * c for c in close]
    assert df.is_computed("ema:3") and records(df)["ema:3"] == (0, False)
    df.fulfill()
    assert cells(df)["mom:1"][1:3] == [2.0 * (close[1] - close[0]), 2.0 * (close[2] - close[1])]
    # Writing a cached column by its name makes it plain, holding the values.
    df["ema:3"] = 0.0
    assert not df.is_computed("ema:3")
    assert cells(df)["ema:3"] == [0.0] * 12
    assert records(df) == {"mom:1": (0, False)}

"""Frame comparison operators and the frame-wide helpers behind isna / notna,
ffill / bfill and corr / cov (probed until their methods exist)."""

import math
import operator
import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
EM = "\u2014"
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"
DIFFERENT_INDEXES = (
    f"operands have different indexes; pelmo aligns by position, not by label {EM} "
    "reindex or slice them to a common index first"
)


def cells(df):
    """{name: [cell, ...]} over every physical row, None for a missing cell."""
    out = t.frame_cells(df)
    del out["__index__"]
    return {k: [None if _missing(v) else v for v in col] for k, col in out.items()}


def _missing(v):
    return v is None or v is pelmo.NA or (isinstance(v, float) and math.isnan(v))


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def mixed():
    return DF({"x": [1.0, float("nan"), 3.0], "n": [1, None, 3], "s": ["a", None, "c"], "b": [True, False, None]})


def windowed():
    """7 physical rows, the last 3 visible."""
    return DF({"close": [float(i) for i in range(7)]}, window=3, max_lookback=4)


def test_frame_equals_itself_except_at_missing_cells():
    df = mixed()
    eq = df == df
    assert eq.dtypes == {"x": "bool", "n": "bool", "s": "bool", "b": "bool"}
    assert cells(eq) == {
        "x": [True, False, True],
        "n": [True, False, True],
        "s": [True, False, True],
        "b": [True, True, False],
    }
    ne = df != df
    assert cells(ne) == {k: [not c for c in v] for k, v in cells(eq).items()}
    assert eq.index.tolist() == [0, 1, 2]
    assert t.frame_state(eq)["window"] is None


@pytest.mark.parametrize(
    "scalar, expected",
    [
        (2, [False, True, False]),
        (2.0, [False, True, False]),
        (True, [True, False, False]),
        (np.int64(3), [False, False, True]),
    ],
)
def test_compare_with_a_number(scalar, expected):
    df = DF({"x": [1.0, 2.0, 3.0], "n": [1, 2, 3]})
    assert cells(df == scalar) == {"x": expected, "n": expected}
    assert cells(df != scalar) == {"x": [not e for e in expected], "n": [not e for e in expected]}


def test_compare_text_and_datetime_columns():
    df = DF({"s": ["a", "b"], "d": np.array(["2024-01-02", "2024-01-03"], dtype="datetime64[ns]")})
    with raises(TypeError, "cannot compare a str column with a non-string scalar"):
        df == 1
    only_dates = DF({"d": np.array(["2024-01-02", "2024-01-03"], dtype="datetime64[ns]")})
    assert cells(only_dates == "2024-01-03") == {"d": [False, True]}


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_ordering_operators_are_not_supported(op):
    df = DF({"x": [1.0, 2.0]})
    with pytest.raises(TypeError, match="not supported between instances"):
        op(df, 1)
    with pytest.raises(TypeError, match="not supported between instances"):
        op(df, df)


def test_ordering_reflected_to_the_other_operand():
    class Other:
        def __gt__(self, other):
            return "reflected"

    assert (DF({"x": [1.0]}) < Other()) == "reflected"


def test_frames_with_other_columns():
    a = DF({"x": [1.0, 2.0], "y": [3.0, 4.0]})
    for other in [DF({"y": [3.0, 4.0], "x": [1.0, 2.0]}), DF({"x": [1.0, 2.0]}), DF({"x": [1.0, 2.0], "z": [1.0, 2.0]})]:
        with raises(ValueError, "cannot compare DataFrames with different columns"):
            a == other


def test_frames_with_other_indexes():
    a = DF({"x": [1.0, 2.0]}, index=[1, 2])
    with raises(ValueError, DIFFERENT_INDEXES):
        a == DF({"x": [1.0, 2.0]}, index=[1, 3])
    with raises(ValueError, DIFFERENT_INDEXES):
        a == DF({"x": [1.0, 2.0]})
    assert cells(a == DF({"x": [1.0, 5.0]}, index=[1, 2])) == {"x": [True, False]}


def test_frames_with_uncomparable_dtypes():
    with raises(TypeError, "cannot compare a float64 column with a str column"):
        DF({"x": [1.0]}) == DF({"x": ["a"]})


def test_a_series_is_no_frame_operand():
    s = t.series([1.0, 2.0])
    with raises(TypeError, "unsupported operand for a comparison"):
        DF({"x": [1.0, 2.0]}) == s


def test_windowed_frames_compare_their_visible_rows():
    df = windowed()
    other = DF({"close": [4.0, 0.0, 6.0]}, index=[4, 5, 6])
    eq = df == other
    assert len(eq) == 3 and eq.index.tolist() == [4, 5, 6]
    assert cells(eq) == {"close": [True, False, True]}
    # The right-hand frame's own window applies too.
    assert cells(df == windowed()) == {"close": [True, True, True]}
    assert cells(df == 5.0) == {"close": [False, True, False]}


def test_stale_frames():
    stale = DF({"x": [1.0, 2.0]})
    t.frame_mark_cached(stale, "x", 1)
    fresh = DF({"x": [1.0, 3.0]})
    assert cells(fresh == stale) == {"x": [True, False]}
    with raises(ValueError, STALE):
        stale == fresh
    with raises(ValueError, STALE):
        stale != 1.0


def test_borrows_of_a_comparison():
    df = DF({"x": [1.0, 2.0]})
    other = DF({"x": [1.0, 2.0]})
    # A frame held for writing is no frame operand: it is taken as a scalar.
    with raises(TypeError, "unsupported operand for a comparison"):
        t.frame_while_borrowed(other, True, lambda: df == other)
    # The receiver held for writing cannot be read.
    with pytest.raises(RuntimeError):
        t.frame_while_borrowed(df, True, lambda: df == 1.0)
    # Reads under a shared hold are fine.
    assert cells(t.frame_while_borrowed(df, False, lambda: df == df)) == {"x": [True, True]}


def test_mask_na():
    df = mixed()
    t.frame_mark_cached(df, "x", 1)  # no stale guard
    na = t.frame_mask_na(df, True)
    assert cells(na) == {
        "x": [False, True, False],
        "n": [False, True, False],
        "s": [False, True, False],
        "b": [False, False, True],
    }
    assert cells(t.frame_mask_na(df, False))["x"] == [True, False, True]
    assert cells(t.frame_mask_na(windowed(), True)) == {"close": [False] * 3}


def test_fill_dir():
    df = DF({"x": [float("nan"), 1.0, float("nan"), float("nan"), 4.0], "n": [None, 1, None, 3, None]})
    ff = t.frame_fill_dir(df, True)
    assert cells(ff) == {"x": [None, 1.0, 1.0, 1.0, 4.0], "n": [None, 1, 1, 3, 3]}
    assert ff.dtypes == {"x": "float64", "n": "int64"}
    assert cells(t.frame_fill_dir(df, False)) == {"x": [1.0, 1.0, 4.0, 4.0, 4.0], "n": [1, 1, 3, 3, None]}
    # A hidden row never fills a visible one.
    w = DF({"x": [1.0, 2.0, float("nan"), 5.0]}, window=2, max_lookback=2)
    assert cells(t.frame_fill_dir(w, True)) == {"x": [None, 5.0]}
    t.frame_mark_cached(df, "x", 1)
    with raises(ValueError, STALE):
        t.frame_fill_dir(df, True)


def test_corr_cov():
    df = DF({"open": [1.0, 2.0, 3.0, 4.0], "close": [2.0, 4.0, 6.0, 9.0], "flag": [True, False, True, False],
             "sym": ["a", "b", "c", "d"], "k": [5, 5, 5, 5]})
    corr = t.frame_corr_cov(df, "corr")
    assert corr.columns == ["open", "close", "k"]
    assert corr.index.tolist() == ["open", "close", "k"]
    assert corr.dtypes == {"open": "float64", "close": "float64", "k": "float64"}
    got = cells(corr)
    expected = np.corrcoef([[1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 6.0, 9.0]])
    assert got["open"][:2] == pytest.approx(expected[0].tolist(), rel=1e-15)
    assert got["open"][0] == 1.0 and got["close"][1] == 1.0
    assert got["k"] == [None, None, None]  # a constant column has no spread
    cov = cells(t.frame_corr_cov(df, "cov"))
    assert cov["open"][:2] == pytest.approx(np.cov([[1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 6.0, 9.0]])[0].tolist())
    assert cov["k"][2] == 0.0

    empty = t.frame_corr_cov(DF({"s": ["a", "b"]}), "corr")
    assert empty.columns == [] and len(empty) == 0
    t.frame_mark_cached(df, "open", 1)
    with raises(ValueError, STALE):
        t.frame_corr_cov(df, "cov")


def test_corr_skips_rows_missing_on_either_side():
    df = DF({"a": [1.0, float("nan"), 3.0, 4.0], "b": [2.0, 5.0, None, 8.0]})
    got = cells(t.frame_corr_cov(df, "cov"))
    assert got["a"][1] == pytest.approx(np.cov([1.0, 4.0], [2.0, 8.0])[0][1])


def test_with_columns_takes_the_visible_names_and_index():
    df = windowed()
    out = t.frame_with_columns(df, DF({"v": [7.0, 8.0, 9.0]}))
    assert out.columns == ["close"] and out.index.tolist() == [4, 5, 6]
    assert cells(out) == {"close": [7.0, 8.0, 9.0]}
    with raises(ValueError, "index length 3 != frame height 2"):
        t.frame_with_columns(df, DF({"v": [7.0, 8.0]}))


# ---- where / mask

MASK_NA = (
    "boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False "
    f"{EM} fill or drop the NA before masking"
)


def where(df, cond, other=None):
    return t.frame_where_mask(df, cond, other, True)


def mask(df, cond, other=None):
    return t.frame_where_mask(df, cond, other, False)


def test_where_and_mask_without_a_fill_keep_every_dtype():
    df = DF({"f": [1.0, 2.0], "i": [1, 2], "b": [True, False], "s": ["a", "b"]})
    cond = DF({"f": [True, False], "i": [False, True], "b": [True, False], "s": [False, True]})
    out = where(df, cond)
    assert out.dtypes == df.dtypes
    assert cells(out) == {"f": [1.0, None], "i": [None, 2], "b": [True, None], "s": [None, "b"]}
    assert cells(mask(df, cond, float("nan"))) == {"f": [None, 2.0], "i": [1, None], "b": [None, False], "s": ["a", None]}


@pytest.mark.parametrize(
    "data, fill, dtype, values",
    [
        ([1, 2], 1.5, "float64", [1.5, 2.0]),
        ([1, 2], 7, "int64", [7, 2]),
        ([1, 2], True, "int64", [1, 2]),
        (np.array([1, 2], dtype=np.int32), 7, "int32", [7, 2]),
        (np.array([1, 2], dtype=np.int32), 2**40, "int64", [2**40, 2]),
        (np.array([1, 2], dtype=np.int32), 3.0, "int32", [3, 2]),
        (np.array([1.0, 2.0], dtype=np.float32), 7, "float32", [7.0, 2.0]),
        ([True, False], False, "bool", [False, False]),
        ([True, True], 0, "bool", [False, True]),
        (["a", "b"], "z", "str", ["z", "b"]),
    ],
)
def test_mask_fill_dtypes(data, fill, dtype, values):
    out = mask(DF({"x": data}), DF({"x": [True, False]}), fill)
    assert out.dtypes == {"x": dtype}
    assert cells(out) == {"x": values}


@pytest.mark.parametrize(
    "data, fill, exc, text",
    [
        ([1.0, 2.0], "x", TypeError, "fill must be a number, a matching-dtype scalar, or a Series"),
        (["a", "b"], 1, TypeError, "fill for a str column must be a string"),
        ([True, False], 2, TypeError, "fill for a bool column must be a bool (or 0/1)"),
    ],
)
def test_fill_refusals(data, fill, exc, text):
    with raises(exc, text):
        mask(DF({"x": data}), DF({"x": [True, False]}), fill)


def test_a_column_kept_whole_converts_no_fill():
    df = DF({"s": ["a", "b"], "f": [1.0, 2.0]})
    out = where(df, DF({"s": [True, True], "f": [True, False]}), 0.5)
    assert out.dtypes == {"s": "str", "f": "float64"}
    assert cells(out) == {"s": ["a", "b"], "f": [1.0, 0.5]}


def test_cond_is_aligned_by_name():
    df = DF({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    out = where(df, DF({"b": [True, False], "a": [False, True]}), 0.0)
    assert cells(out) == {"a": [0.0, 2.0], "b": [3.0, 0.0]}
    assert out.columns == ["a", "b"]


def test_cond_refusals():
    df = DF({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    cases = [
        (ValueError, "where/mask: `cond` must have the same shape as the frame", DF({"a": [True, False]})),
        (ValueError, "where/mask: `cond` must have the same shape as the frame", DF({"a": [True], "b": [True]})),
        (ValueError, "where/mask: `cond` columns must match the frame's columns by name",
         DF({"a": [True, False], "c": [True, False]})),
        (ValueError, "where/mask: `cond` index must equal the frame's index",
         DF({"a": [True, False], "b": [True, False]}, index=[5, 6])),
        (TypeError, "where/mask: `cond` must be a boolean frame, got a int64 column",
         DF({"b": [1, 0], "a": [True, False]})),
        (ValueError, MASK_NA, DF({"a": [True, None], "b": [True, False]})),
    ]
    for exc, text, cond in cases:
        with raises(exc, text):
            where(df, cond, 0.0)


def test_where_on_a_windowed_frame_and_stale_frames():
    df = windowed()
    out = where(df, DF({"close": [True, False, True]}, index=[4, 5, 6]), -1.0)
    assert cells(out) == {"close": [4.0, -1.0, 6.0]} and out.index.tolist() == [4, 5, 6]
    cond = DF({"x": [True, False]})
    t.frame_mark_cached(cond, "x", 1)
    assert cells(where(DF({"x": [1.0, 2.0]}), cond)) == {"x": [1.0, None]}
    stale = DF({"x": [1.0, 2.0]})
    t.frame_mark_cached(stale, "x", 1)
    with raises(ValueError, STALE):
        where(stale, DF({"x": [True, False]}))


def test_a_frame_is_its_own_cond():
    df = DF({"a": [True, False], "b": [False, True]})
    assert cells(where(df, df)) == {"a": [True, None], "b": [None, True]}

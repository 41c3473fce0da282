"""The shared helpers behind where / mask / fillna, the row picks, value
identity, quantiles and order tests of series."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
M = None

DIFFERENT = (
    "operands have different indexes; pelmo aligns by position, not by label \u2014 reindex or slice them to "
    "a common index first"
)
NOT_A_NUMBER = "fill must be a number, a matching-dtype scalar, or a Series"


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def cells(s):
    values, missing = t.series_data(s)
    out = []
    for v, m in zip(values.tolist(), missing):
        out.append(None if m or (isinstance(v, float) and math.isnan(v)) else v)
    return out


COND = [True, False, True]


def where(values, other=None, cond=COND, invert=False, **kw):
    return t.select_where(S(values, **kw), S(cond), other, invert)


# -- where / mask ------------------------------------------------------------

@pytest.mark.parametrize(
    "values, other, want, dtype",
    [
        ([1.0, 2.0, 3.0], 0, [1.0, 0.0, 3.0], "float64"),
        ([1, 2, 3], 0, [1, 0, 3], "int64"),
        ([1, 2, 3], 0.5, [1.0, 0.5, 3.0], "float64"),
        ([1, 2, 3], True, [1, 1, 3], "int64"),
        ([1, 2, 3], None, [1, M, 3], "int64"),
        ([1, 2, 3], float("nan"), [1, M, 3], "int64"),
        ([1, 2, 3], pelmo.NA, [1, M, 3], "int64"),
        ([1, 2, 3], 2**53 + 1, [1, 2**53 + 1, 3], "int64"),  # held exactly
        ([1, 2, 3], np.int64(-(2**63)), [1, -(2**63), 3], "int64"),
        ([1, 2, 3], 2**63, [1.0, 2.0**63, 3.0], "float64"),
        ([True, False, True], 1, [True, True, True], "bool"),
        ([True, False, True], 0.0, [True, False, True], "bool"),
        ([True, False, True], 7, [1, 7, 1], None),  # refused below
        (["a", "b", "c"], "z", ["a", "z", "c"], "str"),
        (["a", "b", "c"], None, ["a", M, "c"], "str"),
    ],
)
def test_where_scalar_fills(values, other, want, dtype):
    if dtype is None:
        with raises(TypeError, "fill for a bool column must be a bool (or 0/1)"):
            where(values, other)
        return
    r = where(values, other, name="x")
    assert r.dtype == dtype and cells(r) == want and r.name == "x"


def test_where_int32_fills():
    i32 = np.array([1, 2, 3], dtype=np.int32)
    r = where(i32, 5)
    assert r.dtype == "int32" and cells(r) == [1, 5, 3]
    r = where(i32, 3_000_000_000)
    assert r.dtype == "int64" and cells(r) == [1, 3_000_000_000, 3]
    assert where(np.array([1, 2, 3], dtype=np.float32), 5).dtype == "float32"


def test_where_series_fills():
    s = S(["a", "b", "c"])
    f = S([1.5, 2.5, 3.5])
    # A text series keeps its dtype: a filled row of another dtype is refused.
    with raises(TypeError, "cannot select a float64 column as str"):
        t.select_where(s, S(COND), f)
    ints = S([1, 2, 3])
    r = t.select_where(ints, S(COND), S([7, 8, 9]))
    assert r.dtype == "int64" and cells(r) == [1, 8, 3]
    with raises(ValueError, DIFFERENT):
        t.select_where(ints, S(COND), S([7, 8, 9], index=[4, 5, 6]))


def test_where_refusals():
    with raises(TypeError, "fill for a str column must be a string"):
        where(["a", "b", "c"], 5)
    with raises(TypeError, NOT_A_NUMBER):
        where([1.0, 2.0, 3.0], "x")
    with raises(TypeError, NOT_A_NUMBER):
        where([True, False, True], "x")
    with raises(TypeError, "where/mask: `cond` must be a boolean Series, got float64"):
        t.select_where(S([1.0, 2.0]), S([1.0, 0.0]))
    with raises(ValueError, "Array conditional must be same shape as self (3 != 4)"):
        t.select_where(S([1.0, 2.0, 3.0, 4.0]), S(COND))
    with pytest.raises(ValueError, match="^boolean mask/condition contains pelmo.NA; "):
        t.select_where(S([1.0, 2.0]), S([True, None]))
    r = t.select_where(S([1, 2]), S([True, False]), S([0.5, 1.5]))
    assert r.dtype == "float64" and cells(r) == [1.0, 1.5]


def test_datetime_fills():
    days = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[ns]")
    r = where(days, "2024-06-01")
    assert r.dtype == "datetime64[ns]"
    assert t.series_data(r)[0][1] == np.datetime64("2024-06-01")
    r = where(days, pelmo.Timestamp("2024-06-02") if hasattr(pelmo, "Timestamp") else rs.Timestamp("2024-06-02"))
    assert t.series_data(r)[0][1] == np.datetime64("2024-06-02")
    import datetime

    for bad in [datetime.datetime(2024, 1, 1), 5, 1.5]:
        with raises(TypeError, "fill for a datetime column must be a Timestamp or datetime string, not a number"):
            where(days, bad)
    with raises(ValueError, "fill for a datetime column must be a valid datetime string or Timestamp"):
        where(days, "not a date")


def test_all_true_condition_copies_without_looking_at_the_fill():
    s = S([1.0, 2.0], name="k")
    for unusable in ["text", S([1.0, 2.0], index=[5, 6])]:
        r = t.select_where(s, S([True, True]), unusable)
        assert cells(r) == [1.0, 2.0] and r.name == "k"


def test_mask_is_where_of_the_negation():
    values, cond = [1.0, 2.0, 3.0], [True, False, False]
    a = t.select_where(S(values), S(cond), -1.0, True)
    b = t.select_where(S(values), S([not c for c in cond]), -1.0, False)
    assert cells(a) == cells(b) == [-1.0, 2.0, 3.0]


@pytest.mark.parametrize(
    "value, target, want_dtype",
    [
        (1, "float64", "int64"),
        (1.5, "float64", "float64"),
        (float("inf"), "int64", "float64"),
        (2.0, "int32", "int32"),
        (2**31, "int32", "int64"),
        (2.0**31, "int32", "int64"),
        (-(2.0**63), "int64", "int64"),
        (2.0**63, "int64", "float64"),
        (True, "float64", "bool"),
        (np.True_, "int32", "bool"),
        (np.int32(4), "int32", "int32"),
        (np.float64(4.0), "int64", "int64"),
        (0, "bool", "bool"),
    ],
)
def test_scalar_fill_col_dtypes(value, target, want_dtype):
    col, dtype = t.scalar_fill_col(value, target, 3)
    assert dtype == want_dtype and len(col) == 3


def test_scalar_fill_col_holds_integers_exactly():
    col, dtype = t.scalar_fill_col(2**53 + 1, "int64", 2)
    assert dtype == "int64" and cells(col) == [2**53 + 1] * 2


# -- row picks ---------------------------------------------------------------

def test_sliced_and_slice_head():
    s = S([1.0, 2.0, 3.0], index=["a", "b", "c"], name="n")
    r = t.sliced(s, 1, 3)
    assert cells(r) == [2.0, 3.0] and r.index.tolist() == ["b", "c"] and r.name == "n"
    h = t.slice_head(s, 0)
    assert cells(h) == [] and h.index.tolist() == []
    h = t.slice_head(s, 10)
    assert cells(h) == [1.0, 2.0, 3.0] and h.index.tolist() == ["a", "b", "c"] and h.name == "n"
    assert t.slice_head(s, 2).index.tolist() == ["a", "b"]


# -- value identity ----------------------------------------------------------

@pytest.mark.parametrize(
    "values, want",
    [
        ([1.0], "f3ff0000000000000"),
        ([0.0], "f0"),
        ([-0.0], "f8000000000000000"),
        ([True], "btrue"),
        ([False], "bfalse"),
        ([-5], "i-5"),
        (["1"], "s1"),
        ([None], None),
        ([float("nan")], None),
    ],
)
def test_cell_key(values, want):
    assert t.cell_key(S(values), 0) == want


def test_cell_key_families():
    assert t.cell_key(S(np.array([0.1], dtype=np.float32)), 0) == t.cell_key(S([float(np.float32(0.1))]), 0)
    assert t.cell_key(S(np.array([7], dtype=np.int32)), 0) == t.cell_key(S([7]), 0) == "i7"
    assert t.cell_key(S(np.array([5], dtype="datetime64[ns]")), 0) == "d5"
    assert t.cell_key(S(np.array(["NaT"], dtype="datetime64[ns]")), 0) is None


@pytest.mark.parametrize(
    "values, first, last",
    [
        ([1, 1, 2, M, M], [0, 1, 0, 0, 1], [1, 0, 0, 1, 0]),
        ([0.0, -0.0], [0, 0], [0, 0]),
        ([1.0, 1.0, float("nan"), float("nan")], [0, 1, 0, 1], [1, 0, 1, 0]),
        (["a", "b", "a", M], [0, 0, 1, 0], [1, 0, 0, 0]),
        ([True, M, False, True, M], [0, 0, 0, 1, 1], [1, 1, 0, 0, 0]),
        ([], [], []),
    ],
)
def test_duplicated(values, first, last):
    s = S(values)
    assert cells(t.duplicated(s, "first")) == [bool(x) for x in first]
    assert cells(t.duplicated(s, "last")) == [bool(x) for x in last]


def test_duplicated_matches_pandas_on_many_values():
    rng = np.random.default_rng(3)
    for values in [rng.integers(0, 50, 5000), rng.integers(-(2**62), 2**62, 3000) // 7 * 7 % 1000,
                   np.round(rng.normal(size=4000), 1) + 10.0]:  # pandas calls -0.0 equal to 0.0
        for keep in ["first", "last"]:
            assert cells(t.duplicated(S(values), keep)) == pd.Series(values).duplicated(keep=keep).tolist()
    days = np.array([3, 1, 3, 2, 1], dtype="datetime64[ns]")
    assert cells(t.duplicated(S(days), "first")) == [False, False, True, False, True]


def test_duplicated_keep_refusal():
    with raises(ValueError, "keep must be 'first' or 'last', got \"First\""):
        t.duplicated(S([1]), "First")
    with raises(ValueError, "keep must be 'first' or 'last', got \"a\\\"b\""):
        t.duplicated(S([1]), 'a"b')


# -- quantiles ---------------------------------------------------------------

INF = float("inf")


@pytest.mark.parametrize(
    "values, q, want",
    [
        ([1, 2, 3, 4], 0.5, 2.5),
        ([1, 2, 3, 4], 0.0, 1.0),
        ([1, 2, 3, 4], 1.0, 4.0),
        ([4, 1, 3, 2], 0.25, 1.75),
        ([5], 0.3, 5.0),
        ([M, M], 0.5, None),
        ([True, False, True], 0.5, 1.0),
        (["a", "b"], 0.5, None),
        ([1.0, INF], 1.0, INF),
        ([INF, INF], 0.5, INF),
        ([INF, INF], 0.0, INF),
        ([-INF, -INF, 1.0], 0.25, -INF),
        ([1.0, M, 3.0, float("nan")], 0.5, 2.0),
    ],
)
def test_quantile(values, q, want):
    got = t.quantile(S(values), q)
    if want is None:
        assert math.isnan(got)
    else:
        assert got == want


def test_quantile_matches_numpy():
    rng = np.random.default_rng(5)
    v = rng.normal(size=1001)
    for q in [0.0, 0.1, 0.25, 0.5, 0.75, 0.99, 1.0]:
        assert t.quantile(S(v), q) == pytest.approx(np.quantile(v, q), rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("q", [-0.1, 1.5, float("nan")])
def test_quantile_refusal(q):
    with raises(ValueError, "quantile: q must be in [0, 1]"):
        t.quantile(S([1.0]), q)


def test_box_float():
    a = t.box_float("float32", 0.1)
    assert type(a) is np.float32 and a == np.float32(0.1)
    b = t.box_float("int64", 0.1)
    assert type(b) is np.float64 and b == 0.1


# -- order tests -------------------------------------------------------------

NOW = 1_700_000_000_000_000_000  # float64 steps are 256 ns here


@pytest.mark.parametrize(
    "values, increasing, decreasing",
    [
        ([1, 1, 2], True, False),
        ([3, 3, 1], False, True),
        ([1, M, 2], False, False),
        ([], True, True),
        ([7], True, True),
        ([1.0, float("nan")], False, False),
        (["a", "b"], False, False),
        (["a"], True, True),
        ([False, True], True, False),
        ([2**62 + 1, 2**62], False, True),
        ([0.0, -0.0], True, True),
    ],
)
def test_monotonic(values, increasing, decreasing):
    s = S(values)
    assert t.monotonic(s, True) is increasing
    assert t.monotonic(s, False) is decreasing


def test_monotonic_compares_instants_exactly():
    days = S(np.array([NOW + 1, NOW], dtype="datetime64[ns]"))
    assert t.monotonic(days, True) is False and t.monotonic(days, False) is True
    assert t.monotonic(S(np.array([NOW, "NaT"], dtype="datetime64[ns]")), True) is False
    i32 = S(np.array([5, 4], dtype=np.int32))
    assert t.monotonic(i32, False) is True


def test_describe_labels():
    assert t.describe_labels() == ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]

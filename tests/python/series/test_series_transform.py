"""Series element-wise transforms: abs, clip, diff, the running sums,
products and extremes, interpolate, rank, isin and replace."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
M = None  # a missing cell
NAN = float("nan")
I64_MIN = -(2**63)


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def cells(s):
    values, missing = t.series_data(s)
    return [None if m or (isinstance(v, float) and math.isnan(v)) else v for v, m in zip(values.tolist(), missing)]


def typed(values, dtype):
    """A series of `dtype` holding `values` (None missing)."""
    if dtype in ("float64", "float32"):
        return S(np.array([NAN if v is None else v for v in values], dtype=dtype))
    fill = False if dtype == "bool" else 0
    return S(([fill if v is None else v for v in values], [v is None for v in values], dtype))


def check(s, dtype, want):
    assert s.dtype == dtype
    assert cells(s) == want


# -- abs, cumulative, interpolate over dtypes ---------------------------------

@pytest.mark.parametrize(
    "method, values, dtype, want_dtype, want",
    [
        ("abs", [-1.5, M, 2.0], "float64", "float64", [1.5, M, 2.0]),
        ("abs", [-1.5, M], "float32", "float32", [1.5, M]),
        ("abs", [-3, M, I64_MIN], "int64", "int64", [3, M, I64_MIN]),
        ("abs", [-(2**31), 4], "int32", "int32", [-(2**31), 4]),
        ("abs", [True, M, False], "bool", "bool", [True, M, False]),
        ("cumsum", [1.0, M, 2.0], "float64", "float64", [1.0, M, 3.0]),
        ("cumsum", [1, M, 2], "int64", "int64", [1, M, 3]),
        ("cumsum", [2**31 - 1, 1], "int32", "int32", [2**31 - 1, -(2**31)]),
        ("cumsum", [True, M, True, False], "bool", "int64", [1, M, 2, 2]),
        ("cumprod", [True, False, True], "bool", "int64", [1, 0, 0]),
        ("cumprod", [2.0, M, 3.0], "float32", "float32", [2.0, M, 6.0]),
        ("cummax", [1.0, M, 3.0, 2.0], "float64", "float64", [1.0, M, 3.0, 3.0]),
        ("cummin", [True, False, True], "bool", "bool", [True, False, False]),
        ("cummin", [5, M, 3, 4], "int32", "int32", [5, M, 3, 3]),
        ("interpolate", [M, 1.0, M, M, 4.0, M], "float64", "float64", [M, 1.0, 2.0, 3.0, 4.0, M]),
        ("interpolate", [0, M, 10], "int64", "float64", [0.0, 5.0, 10.0]),
        ("interpolate", [M, M], "float32", "float64", [M, M]),
        ("interpolate", [], "bool", "float64", []),
    ],
)
def test_unary_transforms(method, values, dtype, want_dtype, want):
    s = typed(values, dtype)
    check(getattr(s, method)(), want_dtype, want)
    assert cells(s) == values  # the receiver is unchanged


def test_text_and_datetime_columns():
    s = S(["b", "a", None, "c"], name="k")
    out = s.cummax()
    assert (out.dtype, out.name, cells(out)) == ("str", "k", ["b", "b", M, "c"])
    assert cells(s.cummin()) == ["b", "a", M, "a"]
    for method in ("abs", "cumsum", "cumprod"):
        with raises(TypeError, "expected a numeric column, got str"):
            getattr(s, method)()
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        s.interpolate()
    d = S(np.array(["2024-01-02", "NaT", "2024-01-01"], dtype="datetime64[ns]"))
    out = d.cummin()
    assert out.dtype == "datetime64[ns]"
    ns = t.series_data(d)[0].astype("int64").tolist()
    assert t.series_data(out)[0].astype("int64").tolist() == ns  # the later day is the running minimum
    assert t.series_data(d.cummax())[0].astype("int64").tolist() == [ns[0], ns[1], ns[0]]
    with raises(TypeError, "a numeric operation is not supported on a datetime64[ns] column"):
        d.diff()
    with raises(TypeError, "cannot clip a datetime64[ns] column"):
        d.clip(0, 1)


def test_results_share_the_index_and_keep_the_name():
    s = S([1.0, -2.0], index=["a", "b"], name="x")
    out = s.abs()
    assert out.name == "x"
    assert t.series_index_id(out) == t.series_index_id(s)


# -- clip ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "values, dtype, lower, upper, want_dtype, want",
    [
        ([0, 3, 9, M], "int64", 1, 5, "int64", [1, 3, 5, M]),
        ([0, 3, 9, M], "int64", 1.5, None, "float64", [1.5, 3.0, 9.0, M]),
        ([0, 3, 9, M], "int64", NAN, None, "float64", [0.0, 3.0, 9.0, M]),
        ([1, 5], "int32", None, 3e9, "float64", [1.0, 5.0]),
        ([1, 5], "int64", None, 3e9, "int64", [1, 5]),
        ([1, 5], "int64", np.int64(2), np.float64(3.0), "int64", [2, 3]),
        ([0, 5], "int64", True, None, "int64", [1, 5]),
        ([-1.0, 0.5, 2.0, M], "float64", NAN, 0, "float64", [-1.0, 0.0, 0.0, M]),
        ([0.1, 0.2], "float32", 0.1, None, "float32", [np.float32(0.1).item(), np.float32(0.2).item()]),
        ([True, False, M], "bool", None, 0, "bool", [False, False, M]),
        ([True, False, M], "bool", 0.5, None, "bool", [True, True, M]),
        ([True, False, M], "bool", -1, None, "bool", [True, False, M]),  # bools compare as 0 and 1
        ([True, False, False, True], "bool", -10, 10, "bool", [True, False, False, True]),
        ([True, False, M], "bool", 1, None, "bool", [True, True, M]),
        ([True, False, M], "bool", NAN, NAN, "bool", [True, False, M]),
        ([True, False, M], "bool", 0, None, "bool", [True, False, M]),
        ([True, False, M], "bool", None, 1, "bool", [True, False, M]),
        ([1.0, 2.0], "float64", None, None, "float64", [1.0, 2.0]),
    ],
)
def test_clip(values, dtype, lower, upper, want_dtype, want):
    check(typed(values, dtype).clip(lower=lower, upper=upper), want_dtype, want)


def test_clip_bound_check_comes_first():
    with raises(ValueError, "clip lower (3) must be <= upper (1)"):
        S(["a"]).clip(3, 1)
    with raises(ValueError, "clip lower (1.5) must be <= upper (0.5)"):
        S([1.0]).clip(lower=1.5, upper=0.5)
    with raises(ValueError, "clip lower (inf) must be <= upper (-inf)"):
        S([1.0]).clip(math.inf, -math.inf)
    with raises(TypeError, "cannot clip a str column"):
        S(["a"]).clip(1, 3)
    with pytest.raises(TypeError, match="lower"):
        S([1.0]).clip(lower="1")
    with pytest.raises(TypeError):
        S([1.0]).clip(1, 2, 3)


# -- diff ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "values, dtype, n, want",
    [
        ([1.0, 4.0, 9.0], "float64", 1, [M, 3.0, 5.0]),
        ([1.0, 4.0, 9.0], "float64", -1, [-3.0, -5.0, M]),
        ([1.0, 4.0, 9.0], "float64", 5, [M, M, M]),
        ([1.0, 4.0, 9.0], "float64", I64_MIN, [M, M, M]),
        ([1.0, 4.0, 9.0], "float64", 2**63 - 1, [M, M, M]),
        ([1.0, 4.0], "float32", 1, [M, 3.0]),
        ([1, 4, M, 9], "int64", 1, [M, 3, M, M]),
        ([1, 4, 9], "int32", I64_MIN, [M, M, M]),
        ([I64_MIN, 1], "int64", -1, [float(2**63 - 1), M]),  # wraps; read through a float view
    ],
)
def test_diff(values, dtype, n, want):
    check(typed(values, dtype).diff(n), dtype, want)


def test_diff_refusals_and_arguments():
    with raises(TypeError, "the `-` operator is not supported for bool columns (use `^`)"):
        S([True, False]).diff()
    with pytest.raises(TypeError, match="'n'"):
        S([1.0]).diff(1.0)
    with pytest.raises(OverflowError):
        S([1.0]).diff(2**63)
    assert cells(S([1.0, 3.0]).diff(n=np.int64(1))) == [M, 2.0]


def test_float_results_equal_pandas():
    rng = np.random.default_rng(3)
    a = rng.standard_normal(500)
    a[::7] = np.nan
    s, p = S(a), pd.Series(a)

    def same(ours, theirs):
        x, y = t.series_data(ours)[0], theirs.to_numpy()
        assert np.array_equal(x, y, equal_nan=True)

    same(s.cumsum(), p.cumsum())
    same(s.cumprod(), p.cumprod())
    same(s.diff(), p.diff())
    same(s.diff(-3), p.diff(-3))
    same(s.cummax(), p.cummax())
    same(s.cummin(), p.cummin())
    same(s.interpolate(), p.interpolate(limit_area="inside"))
    for method in ("average", "min", "max", "first", "dense"):
        for ascending in (True, False):
            for pct in (True, False):
                same(s.rank(method=method, ascending=ascending, pct=pct), p.rank(method=method, ascending=ascending, pct=pct))
    ints = rng.integers(0, 20, 300)
    for method in ("average", "min", "max", "first", "dense"):
        same(S(ints).rank(method=method), pd.Series(ints).rank(method=method))
    # Placed missing rows are numbered in row order, as pandas numbers them
    # with "first".
    for na_option in ("top", "bottom"):
        same(s.rank(method="first", na_option=na_option), p.rank(method="first", na_option=na_option))


# -- rank ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, want",
    [
        ({}, [2.5, 1.0, 2.5, M]),
        ({"method": "min"}, [2.0, 1.0, 2.0, M]),
        ({"method": "max"}, [3.0, 1.0, 3.0, M]),
        ({"method": "first"}, [2.0, 1.0, 3.0, M]),
        ({"method": "dense"}, [2.0, 1.0, 2.0, M]),
        ({"pct": True}, [2.5 / 3, 1 / 3, 2.5 / 3, M]),
        ({"pct": True, "method": "dense"}, [1.0, 0.5, 1.0, M]),
        ({"ascending": False, "method": "first"}, [1.0, 3.0, 2.0, M]),
        ({"na_option": "top"}, [3.5, 2.0, 3.5, 1.0]),
        ({"na_option": "bottom", "pct": True}, [2.5 / 3, 1 / 3, 2.5 / 3, M]),
        ({"ascending": np.bool_(False)}, [1.5, 3.0, 1.5, M]),
    ],
)
def test_rank(kwargs, want):
    check(S([3.0, 1.0, 3.0, NAN]).rank(**kwargs), "float64", want)


def test_rank_placed_missing_rows_and_other_dtypes():
    assert cells(S([3.0, NAN, 1.0, NAN]).rank(na_option="top")) == [4.0, 1.0, 3.0, 2.0]
    assert cells(S([3.0, NAN, 1.0, NAN]).rank(na_option="bottom")) == [2.0, 3.0, 1.0, 4.0]
    assert cells(S([5.0, 5.0, NAN]).rank(method="dense", na_option="bottom")) == [1.0, 1.0, 3.0]
    assert cells(S(["b", "B", None]).rank()) == [2.0, 1.0, M]
    assert cells(S([True, False]).rank()) == [2.0, 1.0]


def test_rank_refusals():
    with raises(ValueError, "rank: unknown method 'avg'"):
        S([1.0]).rank(method="avg")
    with raises(ValueError, "rank: na_option must be 'keep', 'top' or 'bottom', got \"Top\""):
        S([1.0]).rank(method="avg", na_option="Top")
    with pytest.raises(TypeError, match="ascending"):
        S([1.0]).rank(ascending=1)
    with pytest.raises(TypeError, match="method"):
        S([1.0]).rank(method=1, ascending=1)


# -- isin ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "values, dtype, probe, want",
    [
        ([1, 2, 3], "int32", [1, 2], [True, True, False]),
        ([1.0, 2.0], "float64", [1, 2], [False, False]),
        ([1.5, M, 2.0], "float64", [1.5, None], [True, False, False]),
        ([0.0, -0.0], "float64", [0.0], [True, False]),
        ([0.5, 0.1], "float32", [0.5, 0.1], [True, False]),
        ([1, M], "int64", np.array([1, 5]), [True, False]),
        ([True, False], "bool", [1], [False, False]),
        ([1.0], "float64", ["a"], [False]),
    ],
)
def test_isin(values, dtype, probe, want):
    check(typed(values, dtype).isin(probe), "bool", want)


def test_isin_of_a_series_and_refusals():
    assert cells(S(["a", None, "b"]).isin(S(["b", None]))) == [False, False, True]
    with pytest.raises(TypeError):
        S([1]).isin(5)


# -- replace -------------------------------------------------------------------

@pytest.mark.parametrize(
    "values, dtype, to_replace, value, want_dtype, want",
    [
        ([1, 2, 1, M], "int64", 1, 5, "int64", [5, 2, 5, M]),
        ([1, 2, 1, M], "int64", 1.0, 5, "int64", [1, 2, 1, M]),
        ([1, M], "int64", NAN, 0, "int64", [1, 0]),
        ([1.0, M], "float64", NAN, 0.0, "float64", [1.0, 0.0]),
        ([1, 2], "int64", 1, None, "int64", [M, 2]),
        ([1, 2], "int64", 7, 2.5, "int64", [1, 2]),
        ([1, 2], "int64", 1, 2.0, "int64", [2, 2]),
        ([1, 2], "int32", np.int64(2), 9, "int32", [1, 9]),
        ([True, False], "bool", True, False, "bool", [False, False]),
        ([True, False], "bool", 1, False, "bool", [True, False]),
        ([0.0, -0.0], "float64", -0.0, 9.0, "float64", [0.0, 9.0]),
    ],
)
def test_replace(values, dtype, to_replace, value, want_dtype, want):
    check(typed(values, dtype).replace(to_replace, value), want_dtype, want)


def test_replace_texts_datetimes_and_refusals():
    assert cells(S(["a", "b", None]).replace("a", "z")) == ["z", "b", M]
    d = S(np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"))
    out = d.replace("2024-01-01", "2024-03-01")
    assert t.series_data(out)[0].tolist() == np.array(["2024-03-01", "2024-01-02"], dtype="datetime64[ns]").tolist()
    with raises(TypeError, "expected a string"):
        S(["a"]).replace("a", 1)
    with raises(TypeError, "expected a string"):
        S(["a"]).replace("zz", 1)  # typed even when nothing matches
    with raises(TypeError, "cannot compare a str column with a non-string scalar"):
        S(["a"]).replace(1, "x")
    with raises(TypeError, "unsupported operand for a comparison"):
        S([1.0]).replace(None, 0)
    with raises(TypeError, "unsupported operand for a comparison"):
        S([1]).replace([1], 0)
    with raises(TypeError, "expected a number"):
        S([1]).replace(1, [0])
    with pytest.raises(TypeError):
        S([1, 2]).replace(1, 2.5)  # the write refuses a fraction

"""Series missing values, selection and conversion: isna, notna, dropna,
fillna, ffill, bfill, where, mask, between, astype, round and shift."""

import math
import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
M = None
NAN = float("nan")
NOT_A_NUMBER = "fill must be a number, a matching-dtype scalar, or a Series"


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def cells(s):
    values, missing = t.series_data(s)
    return [None if m or (isinstance(v, float) and math.isnan(v)) else v for v, m in zip(values.tolist(), missing)]


def typed(values, dtype):
    if dtype in ("float64", "float32"):
        return S(np.array([NAN if v is None else v for v in values], dtype=dtype))
    fill = False if dtype == "bool" else ("" if dtype == "str" else 0)
    return S(([fill if v is None else v for v in values], [v is None for v in values], dtype))


def check(s, dtype, want):
    assert s.dtype == dtype
    assert cells(s) == want


DAYS = np.array(["2024-01-01", "NaT", "2024-01-03"], dtype="datetime64[ns]")


@pytest.mark.parametrize(
    "s",
    [typed([1.0, M, 3.0], "float64"), typed([1, M, 3], "int32"), typed([True, M, False], "bool"),
     typed(["a", M, "c"], "str"), S(DAYS)],
)
def test_isna_notna_dropna_by_dtype(s):
    check(s.isna(), "bool", [False, True, False])
    check(s.notna(), "bool", [True, False, True])
    kept = s.dropna()
    assert kept.dtype == s.dtype
    assert kept.index.tolist() == [0, 2]
    assert len(kept) == 2


def test_dropna_keeps_labels_and_name():
    s = S([1.0, NAN, 3.0], index=["a", "b", "c"], name="x")
    out = s.dropna()
    assert (out.name, out.index.tolist(), cells(out)) == ("x", ["a", "c"], [1.0, 3.0])


@pytest.mark.parametrize(
    "values, dtype, value, kwargs, want_dtype, want",
    [
        ([1, M], "int64", 0, {}, "int64", [1, 0]),
        ([1, M], "int64", 0.5, {}, "float64", [1.0, 0.5]),
        ([1, M], "int64", True, {}, "int64", [1, 1]),
        ([1, M], "int32", 3000000000, {}, "int64", [1, 3000000000]),
        ([M], "float32", 0, {}, "float32", [0.0]),
        ([True, M], "bool", 1, {}, "bool", [True, True]),
        ([1.0, 2.0], "float64", "x", {}, "float64", [1.0, 2.0]),
        ([M, M, 1.0, M], "float64", 0, {"limit": 1}, "float64", [0.0, M, 1.0, M]),
        ([M, M, 1.0, M], "float64", 0, {"limit": 0}, "float64", [M, M, 1.0, M]),
        ([M, 2.0], "float64", None, {}, "float64", [M, 2.0]),
        (["a", M], "str", "z", {}, "str", ["a", "z"]),
        ([1, M], "int64", 2**53 + 1, {}, "int64", [1, 2**53 + 1]),
    ],
)
def test_fillna(values, dtype, value, kwargs, want_dtype, want):
    out = typed(values, dtype).fillna(value, **kwargs)
    assert out.dtype == want_dtype
    got = cells(out)
    assert got == want


def test_fillna_refusals():
    with raises(TypeError, "fill for a bool column must be a bool (or 0/1)"):
        typed([True, M], "bool").fillna(2)
    with raises(TypeError, NOT_A_NUMBER):
        S([1.0, NAN]).fillna("x")
    with raises(ValueError, "limit must be >= 0"):
        S([1.0]).fillna("x", limit=-1)  # before the fill is looked at
    with pytest.raises(TypeError, match="limit"):
        S([1.0]).fillna(0, limit=1.5)


def test_series_fill_of_another_dtype_keeps_text_and_instants():
    s = typed(["a", M], "str")
    with raises(TypeError, "cannot select a float64 column as str"):
        s.fillna(S([1.0, 2.0]))
    check(s.fillna(S(["x", "y"])), "str", ["a", "y"])
    check(typed(["a", "b"], "str").fillna(S([1.0, 2.0])), "str", ["a", "b"])  # nothing filled
    d = S(DAYS)
    with raises(TypeError, "cannot select a int64 column as datetime"):
        d.fillna(S([1, 2, 3]))
    out = d.fillna(S(np.array(["2024-02-02"] * 3, dtype="datetime64[ns]")))
    assert out.dtype == "datetime64[ns]"
    assert t.series_data(out)[0].tolist() == np.array(["2024-01-01", "2024-02-02", "2024-01-03"],
                                                      dtype="datetime64[ns]").tolist()


def test_ffill_bfill():
    s = S([NAN, 1.0, NAN, 2.0, NAN])
    check(s.ffill(), "float64", [M, 1.0, 1.0, 2.0, 2.0])
    check(s.bfill(), "float64", [1.0, 1.0, 2.0, 2.0, M])
    check(typed(["a", M], "str").ffill(), "str", ["a", "a"])


def test_where_and_mask():
    s = S([1.0, 2.0, 3.0])
    check(s.where(s > 1), "float64", [M, 2.0, 3.0])
    check(s.mask(s > 1), "float64", [1.0, M, M])
    i = S([1, 2, 3])
    check(i.where(i > 1), "int64", [M, 2, 3])
    check(i.where(cond=i > 1, other=0), "int64", [0, 2, 3])
    check(i.mask(i > 1, 2.5), "float64", [1.0, 2.5, 2.5])
    with raises(ValueError, "Array conditional must be same shape as self (2 != 3)"):
        s.where(S([True, False]), 0)
    with raises(TypeError, "where/mask: `cond` must be a boolean Series, got int64"):
        s.where(i, 0)
    with pytest.raises(TypeError, match="cond"):
        s.where([True, False, True])


@pytest.mark.parametrize(
    "inclusive, want",
    [("both", [False, True, True, True, False]), ("neither", [False, False, True, False, False]),
     ("left", [False, True, True, False, False]), ("right", [False, False, True, True, False])],
)
def test_between(inclusive, want):
    check(S([0.0, 1.0, 2.0, 3.0, NAN]).between(1, 3, inclusive=inclusive), "bool", want)


def test_between_dtypes_and_refusals():
    check(typed([True, False, M], "bool").between(1, 1), "bool", [True, False, False])
    check(typed([1, 5, M], "int32").between(0, 2), "bool", [True, False, False])
    check(S([1.0]).between(NAN, 2), "bool", [False])
    with raises(ValueError, "between: inclusive must be 'both', 'left', 'right' or 'neither', got \"Both\""):
        S([1.0]).between(0, 1, "Both")
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        S(["a"]).between(0, 1, "bad")
    with pytest.raises(TypeError, match="left"):
        S([1.0]).between("a", 1)


def test_astype():
    check(S([1.5, 2.0]).astype("int64"), "int64", [1, 2])
    with pytest.raises(ValueError):
        S([1.0, NAN]).astype("int64")
    out = S([0, 1]).astype("datetime64[s]")
    assert out.dtype == "datetime64[ns]"
    assert t.series_data(out)[0].astype("int64").tolist() == [0, 1_000_000_000]
    with raises(TypeError, "cannot read a int32 column as an epoch timestamp (need int64 / float64)"):
        typed([1], "int32").astype("datetime64[s]")
    with raises(ValueError, 'pelmo has no object dtype; use "str" for text columns'):
        S([1.0]).astype("object")
    with raises(ValueError, 'unknown dtype "float128"'):
        S([1.0]).astype("float128")
    parsed = S(["2024-01-01 00:00:01"]).astype("datetime64[ns]")
    assert t.series_data(parsed)[0].astype("int64").tolist() == [1704067201_000_000_000]
    d = S(DAYS)
    assert t.series_data(d.astype("datetime64[ms]"))[0].tolist() == t.series_data(d)[0].tolist()
    check(S([1, 2]).astype("str"), "str", ["1", "2"])


def test_round_and_shift():
    check(S([0.5, 1.5, 2.5, NAN]).round(), "float64", [0.0, 2.0, 2.0, M])
    check(S([15, 25, 26]).round(-1), "int64", [20, 20, 30])
    check(S([15, 25]).round(2), "int64", [15, 25])
    with raises(TypeError, "cannot round a str column"):
        S(["a"]).round()
    with pytest.raises(OverflowError):
        S([1.0]).round(2**31)
    check(S([1, 2, 3]).shift(1), "int64", [M, 1, 2])
    check(S([1.0, 2.0, 3.0]).shift(-1), "float64", [2.0, 3.0, M])
    check(S([1.0, 2.0, 3.0]).shift(5), "float64", [M, M, M])
    check(S([1.0, 2.0]).shift(-(2**63)), "float64", [M, M])
    with pytest.raises(TypeError, match="'n'"):
        S([1.0]).shift(1.0)

"""DataFrame missing values and selection: isna, notna, where, mask, ffill,
bfill, dropna and fillna over the visible rows."""

import math
import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
M = None
NAN = float("nan")
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def cells(df):
    out = t.frame_cells(df)
    del out["__index__"]
    return {k: [None if _missing(v) else v for v in col] for k, col in out.items()}


def _missing(v):
    return v is None or v is pelmo.NA or (isinstance(v, float) and math.isnan(v))


def mixed():
    return DF({"x": [1.0, NAN, 3.0], "n": [1, None, 3], "s": ["a", "b", "c"]})


def test_isna_notna():
    df = mixed()
    assert cells(df.isna()) == {"x": [False, True, False], "n": [False, True, False], "s": [False] * 3}
    assert cells(df.notna())["x"] == [True, False, True]
    t.frame_mark_cached(df, "x", 1)  # no stale guard
    assert df.isna().dtypes == {"x": "bool", "n": "bool", "s": "bool"}


def test_where_mask_ffill_bfill():
    df = DF({"x": [NAN, 1.0, NAN], "n": [1, 2, 3]})
    cond = DF({"x": [True, False, True], "n": [True, False, True]})
    assert cells(df.where(cond)) == {"x": [M, M, M], "n": [1, M, 3]}
    assert cells(df.mask(cond, 0)) == {"x": [0.0, 1.0, 0.0], "n": [0, 2, 0]}
    assert df.mask(cond, 2.5).dtypes == {"x": "float64", "n": "float64"}
    assert df.mask(DF({"x": [False] * 3, "n": [False] * 3}), 2.5).dtypes == {"x": "float64", "n": "int64"}
    assert cells(df.where(df.isna())) == {"x": [M, M, M], "n": [M, M, M]}
    with raises(TypeError, "where/mask: `cond` must be a boolean frame, got a int64 column"):
        df.where(DF({"x": [True] * 3, "n": [1, 2, 3]}))
    with pytest.raises(TypeError, match="cond"):
        df.where([True])
    assert cells(df.ffill()) == {"x": [M, 1.0, 1.0], "n": [1, 2, 3]}
    assert cells(df.bfill()) == {"x": [1.0, 1.0, M], "n": [1, 2, 3]}


def test_dropna():
    df = DF({"a": [1.0, NAN, 3.0], "b": [NAN, NAN, 4.0]}, index=[10, 20, 30])
    out = df.dropna()
    assert cells(out) == {"a": [3.0], "b": [4.0]}
    assert out.index.tolist() == [30]
    assert cells(df.dropna(how="all")) == {"a": [1.0, 3.0], "b": [M, 4.0]}
    with raises(ValueError, "dropna: invalid `how` \"ALL\" (expected 'any' or 'all')"):
        df.dropna(how="ALL")
    with pytest.raises(TypeError, match="how"):
        df.dropna(how=1)
    assert DF({"a": [1.0, NAN]}).dropna().index.tolist() == [0]
    empty = DF({"k": [7, 8]}).set_index("k")
    assert empty.dropna().index.tolist() == [7, 8]


def test_fillna():
    df = DF({"x": [NAN, 1.0, NAN, NAN], "s": ["a", "b", "c", "d"], "n": [1, None, 3, 4]})
    assert cells(df.fillna(0)) == {"x": [0.0, 1.0, 0.0, 0.0], "s": ["a", "b", "c", "d"], "n": [1, 0, 3, 4]}
    assert cells(df.fillna(0, limit=1))["x"] == [0.0, 1.0, M, M]
    assert cells(df.fillna(0, limit=2))["x"] == [0.0, 1.0, 0.0, M]
    out = df.fillna(2.5, limit=0)
    assert out.dtypes["n"] == "float64" and cells(out)["n"] == [1.0, M, 3.0, 4.0]
    assert cells(df.fillna(None)) == cells(df)
    assert cells(df.fillna(pelmo.NA)) == cells(df)
    assert cells(df.fillna(2**53 + 1))["n"] == [1, 2**53 + 1, 3, 4]
    assert df.fillna(True).dtypes["n"] == "int64"
    with raises(TypeError, "fill for a str column must be a string"):
        DF({"s": ["a", None]}).fillna(0)
    with raises(ValueError, "limit must be >= 0"):
        df.fillna(0, limit=-1)
    b = DF({"b": [True, None]})
    assert cells(b.fillna(1)) == {"b": [True, True]}
    with raises(TypeError, "fill for a bool column must be a bool (or 0/1)"):
        b.fillna(2)
    d = DF({"d": np.array(["2024-01-01", "NaT"], dtype="datetime64[ns]")})
    filled = t.frame_cells(d.fillna("2024-01-05"))["d"]
    assert str(filled[1]).startswith("2024-01-05")
    with raises(ValueError, "fill for a datetime column must be a valid datetime string or Timestamp"):
        d.fillna("nope")
    with raises(TypeError, "fill for a datetime column must be a Timestamp or datetime string, not a number"):
        d.fillna(5)


def test_stale_and_windowed_frames():
    stale = DF({"x": [1.0, NAN]})
    t.frame_mark_cached(stale, "x", 1)
    for call, args in [("where", (DF({"x": [True, True]}),)), ("mask", (DF({"x": [True, True]}),)),
                       ("ffill", ()), ("bfill", ()), ("dropna", ("bad",)), ("fillna", (0, -1))]:
        with raises(ValueError, STALE):
            getattr(stale, call)(*args)
    assert cells(stale.isna()) == {"x": [False, True]}
    w = DF({"x": [1.0, NAN, 3.0, NAN, 5.0]}, index=[1, 2, 3, 4, 5], window=2, max_lookback=3)
    out = w.fillna(0)
    assert (cells(out), out.index.tolist(), t.frame_state(out)["window"]) == ({"x": [0.0, 5.0]}, [4, 5], None)
    assert cells(w.dropna()) == {"x": [5.0]} and w.dropna().index.tolist() == [5]
    assert cells(w.isna()) == {"x": [True, False]}
    assert cells(w.ffill()) == {"x": [M, 5.0]}

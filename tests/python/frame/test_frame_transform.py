"""DataFrame element-wise transforms: abs, clip, diff, shift, isin, rank, the
running sums, products and extremes, replace, interpolate and round, run
column by column over the visible rows."""

import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
M = None
NAN = float("nan")
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"

CALLS = [
    ("abs", ()),
    ("clip", (0, 1)),
    ("diff", ()),
    ("shift", ()),
    ("isin", ([1.0],)),
    ("rank", ()),
    ("cummax", ()),
    ("cummin", ()),
    ("cumsum", ()),
    ("cumprod", ()),
    ("replace", (1.0, 2.0)),
    ("interpolate", ()),
    ("round", ()),
]


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def cells(df):
    out = t.frame_cells(df)
    del out["__index__"]
    return {k: [None if _missing(v) else v for v in col] for k, col in out.items()}


def _missing(v):
    return v is None or v is pelmo.NA or (isinstance(v, float) and math.isnan(v))


def numeric():
    return DF({"x": [-1.5, NAN, 2.5], "n": [-3, None, 15], "b": [True, None, False]})


@pytest.mark.parametrize(
    "call, args, want, dtypes",
    [
        ("abs", (), {"x": [1.5, M, 2.5], "n": [3, M, 15], "b": [True, M, False]}, None),
        ("clip", (0, 2), {"x": [0.0, M, 2.0], "n": [0, M, 2], "b": [True, M, False]}, None),
        ("clip", (0.5, None), {"x": [0.5, M, 2.5], "n": [0.5, M, 15.0], "b": [True, M, True]}, {"n": "float64"}),
        ("clip", (-10, 10), {"x": [-1.5, M, 2.5], "n": [-3, M, 10], "b": [True, M, False]}, None),
        ("shift", (-1,), {"x": [M, 2.5, M], "n": [M, 15, M], "b": [M, False, M]}, None),
        ("cumsum", (), {"x": [-1.5, M, 1.0], "n": [-3, M, 12], "b": [1, M, 1]}, {"b": "int64"}),
        ("cummax", (), {"x": [-1.5, M, 2.5], "n": [-3, M, 15], "b": [True, M, True]}, None),
        ("interpolate", (), {"x": [-1.5, 0.5, 2.5], "n": [-3.0, 6.0, 15.0], "b": [1.0, 0.5, 0.0]},
         {"n": "float64", "b": "float64"}),
        ("isin", ([15],), {"x": [False] * 3, "n": [False, False, True], "b": [False] * 3},
         {"x": "bool", "n": "bool", "b": "bool"}),
        ("rank", (), {"x": [1.0, M, 2.0], "n": [1.0, M, 2.0], "b": [2.0, M, 1.0]},
         {"x": "float64", "n": "float64", "b": "float64"}),
        ("round", (-1,), {"x": [-0.0, M, 0.0], "n": [0, M, 20], "b": [True, M, False]}, None),
    ],
)
def test_transforms_column_by_column(call, args, want, dtypes):
    df = numeric()
    out = getattr(df, call)(*args)
    assert cells(out) == want
    assert out.dtypes == {**df.dtypes, **(dtypes or {})}
    assert out.columns == df.columns
    assert cells(df) == {"x": [-1.5, M, 2.5], "n": [-3, M, 15], "b": [True, M, False]}


def test_refused_columns_name_the_first_dtype():
    df = DF({"x": [1.0], "s": ["a"], "n": [1]})
    with raises(TypeError, "expected a numeric column, got str"):
        df.abs()
    with raises(TypeError, "expected a numeric column, got str"):
        df.cumsum()
    with raises(TypeError, "cannot clip a str column"):
        df.clip(0, 1)
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        df.interpolate()
    with raises(TypeError, "the `-` operator is not supported for bool columns (use `^`)"):
        DF({"b": [True], "s": ["a"]}).diff()
    assert cells(df.cummax()) == {"x": [1.0], "s": ["a"], "n": [1]}
    assert cells(df.shift(1)) == {"x": [M], "s": [M], "n": [M]}


def test_argument_checks_in_order():
    stale = DF({"x": [1.0, 2.0]})
    t.frame_mark_cached(stale, "x", 1)
    # The bound check comes before the stale guard; a NaN bound never fails it.
    with raises(ValueError, "clip lower (5) must be <= upper (1)"):
        stale.clip(5, 1)
    assert cells(DF({"x": [1.0, -1.0]}).clip(lower=NAN, upper=0)) == {"x": [0.0, -1.0]}
    df = DF({"x": [1.0]})
    with raises(ValueError, "rank: na_option must be 'keep', 'top' or 'bottom', got \"no\""):
        df.rank(method="bad", na_option="no")
    with raises(ValueError, "rank: unknown method 'bad'"):
        df.rank(method="bad")
    with pytest.raises(TypeError, match="pct"):
        df.rank(pct=1)
    with pytest.raises(TypeError, match="'n'"):
        df.diff(n=1.0)
    with pytest.raises(TypeError, match="'n'"):
        df.shift("1")
    with pytest.raises(OverflowError):
        df.round(2**31)
    with pytest.raises(TypeError, match="lower"):
        df.clip(lower="a")
    with pytest.raises(TypeError):
        df.isin([1.0], 2)


def test_stale_and_windowed_frames():
    stale = DF({"x": [1.0, 2.0], "y": [3.0, 4.0]})
    t.frame_mark_cached(stale, "x", 1)
    for call, args in CALLS:
        with raises(ValueError, STALE):
            getattr(stale, call)(*args)
    fresh = DF({"x": [1.0, 2.0], "y": [3.0, 4.0]})
    t.frame_mark_cached(fresh, "x", 2)
    out = fresh.cumsum()
    assert t.frame_state(out)["computed"] == {}
    assert cells(out) == {"x": [1.0, 3.0], "y": [3.0, 7.0]}

    w = DF({"close": [float(i) for i in range(25)]}, index=list(range(100, 125)), window=10, max_lookback=15)
    for call, args in CALLS:
        out = getattr(w, call)(*args)
        assert len(out) == 10
        assert out.index.tolist() == list(range(115, 125))
        assert t.frame_state(out)["window"] is None
    assert cells(w.diff())["close"] == [M] + [1.0] * 9
    assert cells(w.cumsum())["close"][:2] == [15.0, 31.0]


def test_rows_without_columns():
    df = DF({"k": [7, 8, 9]}).set_index("k")
    for call, args in CALLS + [("rank", ()), ("rank", ("bad",))]:
        out = getattr(df, call)(*args)
        assert out.shape == (3, 0)
        assert out.index.tolist() == [7, 8, 9]
    df.isin(5)  # `values` is not converted without a column


def test_diff_of_the_most_negative_count():
    df = DF({"x": [1.0, 2.0], "n": [1, 2]})
    assert cells(df.diff(-(2**63))) == {"x": [M, M], "n": [M, M]}


def test_isin_converts_values_once():
    calls = []

    class Values(list):
        def __iter__(self):
            calls.append(1)
            return super().__iter__()

    df = DF({"a": [1, 2], "b": [2, 3], "c": [2.0, 3.0]})
    out = df.isin(Values([2, 3]))
    assert cells(out) == {"a": [False, True], "b": [True, True], "c": [False, False]}
    assert len(calls) <= 1
    with pytest.raises(TypeError):
        df.isin(5)


def test_replace_keeps_a_column_it_cannot_write():
    df = DF({"n": [1, 2], "s": ["a", "b"], "x": [1.0, 2.0]})
    assert cells(df.replace(1, 2)) == {"n": [2, 2], "s": ["a", "b"], "x": [1.0, 2.0]}
    out = df.replace(1, 2.5)
    assert cells(out) == {"n": [1, 2], "s": ["a", "b"], "x": [1.0, 2.0]}
    assert out.dtypes == df.dtypes
    assert cells(df.replace(1.0, None)) == {"n": [1, 2], "s": ["a", "b"], "x": [M, 2.0]}


def test_replace_drops_an_ordinary_failure():
    class Failing:
        def __float__(self):
            raise ValueError("no")

    df = DF({"n": [1, 2], "x": [1.0, 2.0]})
    assert cells(df.replace(Failing(), 0)) == {"n": [1, 2], "x": [1.0, 2.0]}
    assert cells(df.replace(1, 0)) == {"n": [0, 2], "x": [1.0, 2.0]}  # nothing left pending


def test_round_and_shift():
    df = DF({"x": [2.5, 3.5, -2.5, 0.125], "n": [15, 25, -15, 1], "b": [True, False, True, None], "s": ["a", "b", "c", None]})
    assert cells(df.round()) == {"x": [2.0, 4.0, -2.0, 0.0], "n": [15, 25, -15, 1],
                                 "b": [True, False, True, M], "s": ["a", "b", "c", M]}
    assert cells(df.round(2))["x"] == [2.5, 3.5, -2.5, 0.12]
    assert cells(df.round(-1))["n"] == [20, 20, -20, 0]
    assert cells(DF({"x": [1.005]}).round(2)) == {"x": [1.0]}
    assert cells(df.shift(2))["s"] == [M, M, "a", "b"]


def test_against_pandas():
    rng = np.random.default_rng(5)
    cols = {f"c{k}": rng.standard_normal(200) for k in range(3)}
    for v in cols.values():
        v[::7] = np.nan
    df, pdf = DF(cols), pd.DataFrame(cols)
    for ours, theirs in [
        (df.cumsum(), pdf.cumsum()),
        (df.diff(2), pdf.diff(2)),
        (df.rank(method="min"), pdf.rank(method="min")),
        (df.interpolate(), pdf.interpolate(limit_area="inside")),
        (df.shift(-3), pdf.shift(-3)),
        (df.round(2), pdf.round(2)),
    ]:
        got = t.frame_cells(ours)
        for name in cols:
            assert np.array_equal(np.array(got[name], dtype=float), theirs[name].to_numpy(), equal_nan=True)

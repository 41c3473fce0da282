"""Frame reshaping, row ranking, de-duplication and counting, checked against
pandas where it computes the same."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"
KEEP = "keep must be 'first' or 'last', got {}"
SINGLE = "DataFrame.value_counts needs a single column (pelmo has no MultiIndex); use df[col].value_counts()"


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def key_error(text):
    class Match:
        def __enter__(self):
            self.ctx = pytest.raises(KeyError)
            self.info = self.ctx.__enter__()
            return self.info

        def __exit__(self, *exc):
            out = self.ctx.__exit__(*exc)
            assert self.info.value.args[0] == text
            return out

    return Match()


def _missing(v):
    return v is None or v is pelmo.NA or (isinstance(v, float) and math.isnan(v))


def cells(df):
    """{name: [cell, ...]} over every row, None for a missing cell."""
    out = t.frame_cells(df)
    del out["__index__"]
    return {k: [None if _missing(v) else v for v in col] for k, col in out.items()}


def labels(obj):
    return obj.index.tolist()


def windowed():
    """10 physical rows over a range index, the last 3 visible."""
    return DF({"close": [float(i) for i in range(10)], "n": list(range(10))}, window=3, max_lookback=7)


def stale():
    df = DF({"x": [1.0, 2.0], "y": [3, 4]})
    t.frame_mark_cached(df, "x", 1, 1)
    return df


def test_signatures():
    sigs = {
        "head": "(self, /, n=5)",
        "drop": "(self, /, labels, axis=0, errors='raise')",
        "astype": "(self, /, dtypes)",
        "nlargest": "(self, /, n, column)",
        "duplicated": "(self, /, keep='first')",
        "mode": "(self, /)",
        "set_index": "(self, /, keys)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(DF, name))) == sig


@pytest.mark.parametrize(
    "call",
    [
        lambda df: df.head(),
        lambda df: df.tail(),
        lambda df: df.drop([], axis=1, errors="nope"),
        lambda df: df.astype({}),
        lambda df: df.rename({}),
        lambda df: df.set_index("y"),
        lambda df: df.reset_index(),
        lambda df: df.sort_index(),
        lambda df: df.nlargest(-1, "zz"),
        lambda df: df.duplicated(keep="bad"),
        lambda df: df.drop_duplicates(),
        lambda df: df.value_counts(),
        lambda df: df.mode(),
    ],
)
def test_every_method_refuses_a_stale_frame(call):
    df = stale()
    with raises(ValueError, STALE):
        call(df)
    t.frame_mark_cached(df, "x", 2, 1)
    call_ok = call
    try:
        call_ok(df)
    except (ValueError, KeyError, TypeError) as e:  # the method's own check, past the guard
        assert STALE not in str(e)


# -- head, tail, drop ------------------------------------------------------------

@pytest.mark.parametrize(
    "method, n, want",
    [
        ("head", None, [7, 8, 9]),
        ("tail", 1, [9]),
        ("head", -1, [7, 8]),
        ("tail", -1, [8, 9]),
        ("head", 0, []),
        ("tail", -(2**63), []),
        ("head", 2**63 - 1, [7, 8, 9]),
    ],
)
def test_head_tail_of_a_windowed_frame(method, n, want):
    df = windowed()
    got = getattr(df, method)() if n is None else getattr(df, method)(n)
    assert labels(got) == want and cells(got)["n"] == want
    assert got.shape == (len(want), 2) and t.frame_contents(got)["window"] is None


def test_tail_keeps_the_cached_records_rebased():
    df = DF({"close": [float(i) for i in range(10)]})
    full = t.series_data(df["ema:2"])[0].tolist()
    got = t.frame_contents(df.tail(4))
    assert got["computed"] == ["ema:2"]
    assert got["columns"]["ema:2"].tolist() == full[6:]
    assert t.frame_contents(df.sort_index())["computed"] == []


def test_drop_columns():
    df = DF({"a": [1, 2], "b": [3.0, 4.0], "c": ["x", "y"]})
    assert cells(df.drop(["a"], axis=1)) == {"b": [3.0, 4.0], "c": ["x", "y"]}
    assert cells(df.drop(("a", "c"), axis=np.int64(1))) == {"b": [3.0, 4.0]}
    assert cells(df.drop(["zz"], axis=1, errors="ignore")) == cells(df)
    with key_error('["zz"] not found in axis'):
        df.drop(["a", "zz"], axis=1)
    with raises(TypeError, "drop() label must be str, not int"):
        df.drop([1], axis=1)
    with raises(ValueError, "drop: errors must be 'raise' or 'ignore', got \"nope\""):
        df.drop([], errors="nope")
    for bad in ("a", 5, {"a": 1}):
        with pytest.raises(TypeError, match="^drop\\(\\) argument 'labels' must be a sequence"):
            df.drop(bad, axis=1)
    empty = df.drop(["a", "b", "c"], axis=1)
    assert empty.shape == (2, 0) and labels(empty) == [0, 1]
    assert cells(empty.reset_index()) == {"index": [0, 1]}
    with raises(ValueError, "index length 2 != frame height 0"):
        empty.reset_index(drop=True)


def test_drop_a_repeated_name_keeps_each_columns_data():
    # Series and index of one name make a frame that holds the name twice.
    s = t.series([5, 6], index=[7, 8], name="k", index_name="k")
    df = s.reset_index()
    df["z"] = [0.5, 1.5]
    kept = df.drop(["z"], axis=1)
    assert kept.columns == ["k", "k"]
    # One sum per column, in order: the labels 7 + 8, then the values 5 + 6.
    assert t.series_data(kept.sum())[0].tolist() == [15, 11]


def test_drop_rows():
    df = DF({"v": [1.0, 2.0, 3.0]}, index=[2, 5, 9])
    assert labels(df.drop([2, 9])) == [5]
    assert labels(df.drop([2], axis=5)) == [5, 9]
    assert labels(df.drop([4], errors="ignore")) == [2, 5, 9]
    with key_error("label not found in axis"):
        df.drop([2, 4])
    s = DF({"v": [1, 2]}, index=["a", "b"])
    assert labels(s.drop(("b",))) == ["a"]
    with key_error("label must be a string for a string index"):
        s.drop([2])
    times = pd.to_datetime(["2024-01-01", "2024-01-02"]).values
    d = DF({"v": [1, 2], "t": times}).set_index("t")
    assert cells(d.drop(["2024-01-02"])) == {"v": [1]}
    w = windowed()
    assert labels(w.drop([8])) == [7, 9]
    with key_error("label not found in axis"):
        w.drop([2])


# -- astype, rename, set_index, reset_index, sort_index ----------------------------

def test_astype():
    df = DF({"a": [1, 2], "t": [1_700_000_000, 1_700_000_060], "s": ["2024-01-01", "2024-01-02 10:00"],
             "f": [1.5, 2.5], "i32": np.array([1, 2], dtype=np.int32)})
    got = df.astype({"a": "int32", "t": "datetime64[s]", "s": "datetime", "f": "str"})
    assert got.dtypes == {"a": "int32", "t": "datetime64[ns]", "s": "datetime64[ns]", "f": "str", "i32": "int32"}
    assert t.frame_contents(got)["columns"]["t"].tolist()[0] == 1_700_000_000 * 10**9
    assert got.columns == df.columns
    assert cells(df.astype({})) == cells(df)
    with key_error('column "zz" not found'):
        df.astype({"zz": "int32"})
    with key_error('column "zz" not found'):
        df.astype({"zz": "datetime"})
    with raises(ValueError, 'pelmo has no object dtype; use "str" for text columns'):
        df.astype({"a": "object"})
    with raises(TypeError, "cannot read a int32 column as an epoch timestamp (need int64 / float64)"):
        df.astype({"i32": "datetime64[s]"})
    with raises(TypeError, "astype() argument 'dtypes' must be dict, not str"):
        df.astype("int32")
    with raises(TypeError, "astype() dtype must be str, not int"):
        df.astype({"a": 5})


def test_rename():
    df = DF({"a": [1], "b": [2]})
    with raises(ValueError, 'rename would produce duplicate column "b"'):
        df.rename({"a": "b"})
    assert df.rename({"a": "b", "b": "a"}).columns == ["b", "a"]
    assert df.rename({"zz": "y"}).columns == ["a", "b"]
    assert df.drop(["a", "b"], axis=1).rename({"a": "q"}).shape == (1, 0)
    with raises(TypeError, "rename() argument 'columns' must be dict, not list"):
        df.rename(["a"])


def test_set_index_table():
    times = pd.to_datetime(["2024-01-01", "2024-01-02"]).values
    df = DF({"time": times, "x": [1.0, 2.0], "k": np.array([1, 2], dtype=np.int32)})
    got = df.set_index("time")
    assert got.columns == ["x", "k"] and got.tz is None and got.index.dtype == "datetime64[ns]"
    with raises(TypeError, "cannot use a float64 column as an index (only datetime / int64 / string)"):
        df.set_index("x")
    with raises(TypeError, "cannot use a int32 column as an index (only datetime / int64 / string)"):
        df.set_index("k")
    with key_error('column "zz" not found'):
        df.set_index("zz")


def test_reset_index():
    df = DF({"v": [1.0, 2.0]}, index=["p", "q"])
    assert cells(df.reset_index()) == {"index": ["p", "q"], "v": [1.0, 2.0]}
    assert labels(df.reset_index(drop=True)) == [0, 1]
    with raises(ValueError, 'reset_index: column name "index" already exists (would duplicate)'):
        DF({"index": [1]}).reset_index()
    assert cells(windowed().reset_index())["index"] == [7, 8, 9]
    named = DF({"v": [1], "time": pd.to_datetime(["2024-01-01"]).values}).set_index("time")
    assert named.reset_index().dtypes == {"time": "datetime64[ns]", "v": "int64"}


def test_sort_index():
    df = DF({"v": [30, 10, 20]}, index=[3, 1, 2])
    assert cells(df.sort_index(ascending=False)) == {"v": [30, 20, 10]}
    assert labels(df.sort_index()) == [1, 2, 3]
    rng = np.random.default_rng(1)
    idx = rng.permutation(2000)
    values = rng.standard_normal(2000)
    for asc in (True, False):
        want = pd.DataFrame({"v": values}, index=idx).sort_index(ascending=asc, kind="stable")
        got = DF({"v": values}, index=list(idx)).sort_index(ascending=asc)
        assert labels(got) == want.index.tolist() and cells(got)["v"] == want["v"].tolist()
    ordered = DF({"v": [1.0, 2.0]}, index=[5, 6])
    assert cells(ordered.sort_index()) == {"v": [1.0, 2.0]}


# -- nlargest, nsmallest ------------------------------------------------------------

def test_nlargest_nsmallest():
    df = DF({"close": [3.0, float("nan"), 5.0, 3.0], "sym": ["a", "b", "c", "d"]})
    assert labels(df.nlargest(2, "close")) == [2, 0]
    assert labels(df.nlargest(10, "close")) == [2, 0, 3]
    assert labels(df.nsmallest(2, "close")) == [0, 3]
    assert df.nlargest(0, "close").shape == (0, 2)
    with raises(ValueError, "n must be >= 0"):
        df.nlargest(-1, "zz")
    with key_error('column "zz" not found'):
        df.nlargest(1, "zz")
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        df.nlargest(1, "sym")
    ints = DF({"t": [2**60, 2**60 + 1, None]})
    assert labels(ints.nlargest(1, "t")) == [1]
    assert labels(ints.nlargest(5, "t")) == [1, 0]
    assert labels(windowed().nsmallest(2, "close")) == [7, 8]
    rng = np.random.default_rng(2)
    v = rng.integers(0, 20, 3000).astype(float)
    big = DF({"v": v})
    for n in (10, 2000):
        assert labels(big.nlargest(n, "v")) == pd.DataFrame({"v": v}).nlargest(n, "v", keep="first").index.tolist()


# -- duplicates, counts, modes ------------------------------------------------------

def test_duplicated_and_drop_duplicates():
    df = DF({"a": [1, 1, 2, 2], "s": ["a", "a", None, None]}, index=[10, 11, 12, 13])
    d = df.duplicated()
    assert t.series_data(d)[0].tolist() == [False, True, False, True]
    assert (d.name, labels(d), d.dtype) == (None, [10, 11, 12, 13], "bool")
    assert t.series_data(df.duplicated(keep="last"))[0].tolist() == [True, False, True, False]
    assert labels(df.drop_duplicates()) == [10, 12]
    with raises(ValueError, KEEP.format('"bad"')):
        DF({"a": []}).duplicated(keep="bad")
    with raises(TypeError, "duplicated() argument 'keep' must be str, not bool"):
        df.duplicated(keep=False)
    assert t.series_data(df.drop(["a", "s"], axis=1).duplicated())[0].tolist() == [False, True, True, True]
    w = DF({"n": [1, 2, 1, 3, 1]}, window=2, max_lookback=3)
    assert labels(w.duplicated()) == [3, 4] and t.series_data(w.duplicated())[0].tolist() == [False, False]
    zeros = DF({"z": [0.0, -0.0, 0.0]})
    assert t.series_data(zeros.duplicated())[0].tolist() == [False, False, True]


def test_duplicates_match_pandas():
    rng = np.random.default_rng(4)
    n = 5000
    data = {"i": rng.integers(0, 7, n), "s": rng.integers(0, 5, n).astype(str), "f": rng.integers(0, 3, n) / 2}
    df, pdf = DF(data), pd.DataFrame(data)
    for keep in ("first", "last"):
        assert t.series_data(df.duplicated(keep=keep))[0].tolist() == pdf.duplicated(keep=keep).tolist()
        assert labels(df.drop_duplicates(keep=keep)) == pdf.drop_duplicates(keep=keep).index.tolist()


def test_value_counts_and_mode():
    with raises(TypeError, SINGLE):
        DF({"a": [1], "b": [2]}).value_counts()
    one = DF({"a": [2, 1, 2, 3]}, window=3, max_lookback=1)
    got = one.value_counts()
    assert (labels(got), t.series_data(got)[0].tolist(), got.name) == ([1, 2, 3], [1, 1, 1], None)
    with raises(TypeError, "value_counts needs discrete labels; pelmo has no float index \u2014 round or astype the series first"):
        DF({"f": [1.0]}).value_counts()
    times = pd.to_datetime(["2024-01-01", "2024-01-01"]).values
    zoned = DF({"t": times, "u": times}).set_index("t").tz_localize("Asia/Tokyo")
    assert zoned.value_counts().tz == "Asia/Tokyo"
    m = DF({"a": [1, 2, 2, 1], "b": ["x", None, "y", "y"]}).mode()
    assert cells(m) == {"a": [1], "b": ["y"]} and labels(m) == [0] and m.dtypes == {"a": "int64", "b": "str"}
    assert DF({"a": [None, None], "b": [float("nan")] * 2}).mode().shape == (0, 2)
    with raises(ValueError, 'column "b" has length 0 but frame height is 1'):
        DF({"a": [1, 2], "b": [float("nan")] * 2}).mode()
    assert DF({"a": [1]}).drop(["a"], axis=1).mode().shape == (0, 0)

"""The frame's properties, zone methods, copy and protocols."""

import inspect
import re

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
EM = "\u2014"
AMBIGUOUS = f"The truth value of a DataFrame is ambiguous {EM} use len(df) or an explicit reduction"


def minutes(*values):
    return np.array([f"2024-01-02T09:{m:02d}" for m in values], dtype="datetime64[ns]")


def windowed():
    """visible 3, 7 physical rows, 2 columns."""
    return DF({"close": [float(i) for i in range(7)], "n": list(range(7))}, window=3, max_lookback=4)


def test_counts_of_a_windowed_frame():
    df = windowed()
    assert len(df) == 3
    assert df.shape == (3, 2)
    assert df.index.tolist() == [4, 5, 6]
    assert df._physical_height == 7
    assert df.ready is True
    assert df.columns == ["close", "n"]
    assert df.dtypes == {"close": "float64", "n": "int64"}


def test_counts_of_an_unbounded_frame():
    df = DF({"a": [1, 2, 3, 4, 5]})
    assert (len(df), df.shape, df._physical_height, df.ready) == (5, (5, 1), 5, True)
    assert df.index.dtype == np.int64


def test_a_stale_frame_still_answers():
    df = windowed()
    t.frame_mark_cached(df, "close", 6)
    assert (len(df), df.shape, df.columns, df._physical_height, df.ready, df.tz) == (
        3, (3, 2), ["close", "n"], 7, True, None)
    assert df.dtypes["close"] == "float64" and df.index.tolist() == [4, 5, 6]
    assert "close" in df and list(df) == ["close", "n"]


def test_properties_return_new_objects():
    df = windowed()
    cols = df.columns
    cols.append("x")
    assert df.columns == ["close", "n"]
    assert df.iloc is not df.iloc


def test_dtype_names():
    df = DF({"f": [1.0], "g": np.array([1], np.float32), "b": [True], "i": [1], "j": np.array([1], np.int32),
             "d": np.array(["2024-01-01"], "datetime64[ns]"), "s": ["x"]})
    assert list(df.dtypes.values()) == ["float64", "float32", "bool", "int64", "int32", "datetime64[ns]", "str"]


@pytest.mark.parametrize("df", [DF({}), DF({"a": [1]}), DF({"a": []})])
def test_truth_is_always_refused(df):
    with pytest.raises(ValueError, match=re.escape(AMBIGUOUS) + "$"):
        bool(df)
    with pytest.raises(ValueError, match=re.escape(AMBIGUOUS) + "$"):
        if df:
            pass


def test_membership_and_iteration():
    df = DF({"close": [1.0], "ma:5": [2.0]})
    assert "close" in df and "ma:5" in df
    assert "Close" not in df and "ma:5 " not in df and "ma" not in df
    with pytest.raises(TypeError, match=re.escape("__contains__() argument 'key' must be str, not int")):
        5 in df
    assert list(df) == df.columns
    it = iter(df)
    assert next(it) == "close"
    assert list(it) == ["ma:5"]
    assert "ma:5" not in DF({"close": [1.0]})  # a directive text is not parsed


def test_accessors_hold_their_frame():
    df = windowed()
    for name, cls in [("iloc", "DataFrameILoc"), ("loc", "DataFrameLoc"), ("iat", "DataFrameIat"),
                      ("at", "DataFrameAt")]:
        acc = getattr(df, name)
        assert type(acc).__name__ == cls and type(acc).__module__ == "pelmo_rs"
        with pytest.raises(TypeError, match=f"No constructor defined for {cls}"):
            type(acc)()
    acc = df.iloc
    del df
    import gc
    gc.collect()
    assert type(acc).__name__ == "DataFrameILoc"  # the parent lives on through the accessor


# -- zone methods ------------------------------------------------------------------

def test_tz_names_and_zone_methods():
    naive = DF({"x": [1.0, 2.0]}, index=minutes(1, 2))
    assert naive.tz is None
    assert DF({"x": [1]}).tz is None
    utc = naive.tz_localize("UTC")
    assert utc.tz == "UTC"
    assert naive.tz_localize("+08:00").tz == "+08:00"
    ny = utc.tz_convert("America/New_York")
    assert ny.tz == "America/New_York"
    assert (ny.index == utc.index).all()
    assert naive.tz is None  # the receiver is unchanged
    same = naive._set_index_tz("UTC")
    assert same.tz == "UTC" and (same.index == naive.index).all()
    shifted = naive.tz_localize("+08:00")
    assert (shifted.index == naive.index - np.timedelta64(8, "h")).all()


@pytest.mark.parametrize("call,exc,text", [
    (lambda df: df.tz_convert("UTC"), TypeError,
     "cannot tz_convert a tz-naive DatetimeIndex; use tz_localize to anchor it first"),
    (lambda df: df.tz_localize("UTC").tz_localize("UTC"), TypeError,
     "index is already tz-aware (UTC); use tz_convert"),
    (lambda df: DF({"x": [1]}).tz_localize("UTC"), TypeError, "tz_localize requires a DatetimeIndex"),
    (lambda df: DF({"x": [1]}).tz_convert("UTC"), TypeError, "tz_convert requires a DatetimeIndex"),
    (lambda df: DF({"x": [1]})._set_index_tz("UTC"), TypeError, "set_index_tz requires a DatetimeIndex"),
    (lambda df: df.tz_localize(""), ValueError,
     f'empty timezone {EM} pass an IANA name, an offset like "+08:00", or "UTC"'),
    (lambda df: df.tz_localize(8), TypeError, "tz_localize() argument 'tz' must be str, not int"),
    (lambda df: df.tz_localize(), TypeError, "tz_localize() missing required argument 'tz'"),
])
def test_zone_refusals(call, exc, text):
    df = DF({"x": [1.0, 2.0]}, index=minutes(1, 2))
    with pytest.raises(exc) as info:
        call(df)
    assert str(info.value) == text


def test_zone_methods_drop_window_and_time_frame():
    df = DF({"x": [float(i) for i in range(10)]}, index=minutes(*range(10)), time_frame="5m", window=2,
            max_lookback=3)
    t.frame_mark_cached(df, "x", 5)
    out = df.tz_convert("UTC") if df.tz else df.tz_localize("UTC")
    s = t.frame_state(out)
    assert s["window"] is None and s["time_frame"] is None
    assert len(out) == out._physical_height == 5
    assert s["computed"] == {"x": (5, 0, 0, True)}
    assert t.frame_state(df)["window"] == (2, 5)


# -- copy ----------------------------------------------------------------------------

def test_copy_clones_all_three_fields():
    df = DF({"x": [float(i) for i in range(10)]}, index=minutes(*range(10)), time_frame="5m", window=2,
            max_lookback=3)
    t.frame_set_base(df, DF({"x": [9.0]}, index=minutes(9)), 42)
    t.frame_mark_cached(df, "x", 4, 1)
    c = df.copy()
    assert t.frame_state(c) == t.frame_state(df)
    assert t.frame_state(c)["forming_key"] == 42 and t.frame_state(c)["computed"] == {"x": (4, 1, 0, True)}
    assert (len(c), c._physical_height, c.index.tolist()) == (len(df), df._physical_height, df.index.tolist())
    # the copy's records are its own
    t.frame_mark_cached(c, "x", 5, 1)
    assert t.frame_state(df)["computed"] == {"x": (4, 1, 0, True)}


def test_signatures():
    assert str(inspect.signature(DF.copy)) == "(self, /)"
    for name in ["tz_localize", "tz_convert", "_set_index_tz"]:
        assert str(inspect.signature(getattr(DF, name))) == "(self, /, tz)"


def test_an_object_without_a_value_is_refused():
    x = DF.__new__(DF)
    for call in [len, lambda f: f.columns, lambda f: "a" in f, list, lambda f: f.copy(), DF]:
        with pytest.raises(TypeError, match="DataFrame object is not initialised"):
            call(x)


# -- borrows -----------------------------------------------------------------------

READS = [len, lambda f: f.shape, lambda f: f.columns, lambda f: f.index, lambda f: "a" in f, list,
         lambda f: f.copy(), lambda f: f.tz_localize("UTC"), lambda f: rs.DataFrame(f)]


@pytest.mark.parametrize("read", READS)
def test_reads_share_and_a_writer_excludes(read):
    df = DF({"a": [1.0, 2.0]}, index=minutes(1, 2))
    # readers run beside another reader
    t.frame_while_borrowed(df, False, lambda: read(df))
    # and are refused while the frame is being changed
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        t.frame_while_borrowed(df, True, lambda: read(df))
    # nothing stays borrowed after a refusal
    read(df)
    t.frame_while_borrowed(df, True, lambda: None)


def test_a_writer_is_refused_beside_a_reader():
    df = DF({"a": [1.0]})
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.frame_while_borrowed(df, False, lambda: t.frame_mark_cached(df, "a", 1))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        t.frame_while_borrowed(df, True, lambda: t.frame_mark_cached(df, "a", 1))
    assert t.frame_state(df)["computed"] == {}
    # the accessors take no borrow
    assert type(t.frame_while_borrowed(df, True, lambda: df.iloc)).__name__ == "DataFrameILoc"
    # a copy starts unborrowed
    c = t.frame_while_borrowed(df, False, lambda: df.copy())
    t.frame_mark_cached(c, "a", 1)

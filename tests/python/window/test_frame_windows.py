"""DataFrame.rolling, expanding and ewm and the classes RollingFrame,
ExpandingFrame and EwmFrame: every statistic per column equal to the Series
window bit for bit and to pandas, the snapshot of the visible rows, the stale
refusals, the order of the checks and the result frame."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
NAN = float("nan")
NUMERIC = "a numeric operation is not supported on a {} column"
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
OHLCV = ["open", "high", "low", "close", "volume"]


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def contents(df):
    return t.frame_contents(df)


def series_floats(s):
    return np.asarray(t.series_data(s)[0], dtype=np.float64)


def mixed(n=60, seed=5):
    rng = np.random.default_rng(seed)
    f = 5.0 + np.cumsum(rng.standard_normal(n))
    f[rng.random(n) < 0.1] = np.nan
    return {
        "f64": f,
        "f32": (f * 0.5).astype(np.float32),
        "flag": rng.random(n) < 0.4,
        "i64": rng.integers(-3, 4, n),
        "i32": rng.integers(0, 9, n).astype(np.int32),
    }


# method name, arguments; run on both the frame and each column's series window
ROLLING_CALLS = [
    ("count", ()), ("nunique", ()), ("sum", ()), ("mean", ()), ("median", ()), ("min", ()), ("max", ()),
    ("var", ()), ("std", (0,)), ("sem", ()), ("skew", ()), ("kurt", ()), ("quantile", (0.25, "nearest")),
    ("rank", ("min", False, True)), ("first", ()), ("last", ()),
]


def assert_per_column(frame_result, source, make_window, method, args):
    got = contents(frame_result)
    assert list(got["columns"]) == list(contents(source)["columns"])
    np.testing.assert_array_equal(got["index"], contents(source)["index"])
    for name, values in got["columns"].items():
        want = np.asarray(t.series_data(getattr(make_window(source[name]), method)(*args))[0])
        assert values.dtype == want.dtype, (name, method)
        if want.dtype == object:  # bool with missing rows
            assert list(map(repr, values)) == list(map(repr, want)), (name, method)
        else:
            assert values.tobytes() == want.tobytes(), (name, method)


@pytest.mark.parametrize("method,args", ROLLING_CALLS, ids=[c[0] for c in ROLLING_CALLS])
def test_every_statistic_equals_the_series_window(method, args):
    df = DF(mixed())
    for make in (lambda x: x.rolling(4), lambda x: x.rolling(3, min_periods=1, center=True),
                 lambda x: x.expanding(), lambda x: x.expanding(0)):
        assert_per_column(getattr(make(df), method)(*args), df, make, method, args)


def test_ewm_statistics_equal_the_series_window():
    df = DF(mixed())
    for kw in (dict(span=5), dict(alpha=0.3, adjust=False, ignore_na=True, min_periods=3)):
        for method, args in (("mean", ()), ("sum", ()), ("var", ()), ("std", (True,))):
            if method == "sum" and kw.get("adjust") is False:
                continue
            make = lambda x: x.ewm(**kw)  # noqa: E731
            assert_per_column(getattr(make(df), method)(*args), df, make, method, args)


def test_against_pandas_frames():
    data = {k: v for k, v in mixed(200).items() if k in ("f64", "i64")}
    data["f64b"] = np.cumsum(np.random.default_rng(9).standard_normal(200))
    df, pdf = DF(data), pd.DataFrame(data).astype(np.float64)

    def close(ours, theirs):
        got = contents(ours)["columns"]
        for name in theirs.columns:
            np.testing.assert_allclose(np.asarray(got[name], dtype=np.float64), theirs[name].to_numpy(),
                                       rtol=1e-6, atol=1e-9, equal_nan=True, err_msg=name)

    for name in ("sum", "mean", "median", "min", "max", "var", "std", "skew", "kurt", "count", "first", "last"):
        close(getattr(df.rolling(20), name)(), getattr(pdf.rolling(20), name)())
        close(getattr(df.rolling(5, min_periods=2, center=True), name)(),
              getattr(pdf.rolling(5, min_periods=2, center=True), name)())
        close(getattr(df.expanding(3), name)(), getattr(pdf.expanding(3), name)())
    close(df.rolling(7).quantile(0.9), pdf.rolling(7).quantile(0.9))
    close(df.rolling(7).rank(), pdf.rolling(7).rank())
    for kw in (dict(span=20), dict(com=2, adjust=False), dict(halflife=4, ignore_na=True)):
        close(df.ewm(**kw).mean(), pdf.ewm(**kw).mean())
        close(df.ewm(**kw).std(), pdf.ewm(**kw).std())
        close(df.ewm(**kw).var(bias=True), pdf.ewm(**kw).var(bias=True))
    close(df.ewm(span=20).sum(), pdf.ewm(span=20).sum())


# -- snapshot ------------------------------------------------------------------

def test_a_windowed_frame_gives_its_visible_rows_only():
    df = DF({"x": np.arange(100, dtype=np.float64)}, window=30, max_lookback=70)
    assert df._physical_height == 100 and len(df) == 30
    out = contents(df.rolling(5).mean())
    np.testing.assert_array_equal(out["index"], np.arange(70, 100))
    want = np.full(30, np.nan)
    want[4:] = np.arange(72, 98)
    np.testing.assert_array_equal(out["columns"]["x"], want)
    assert out["window"] is None and out["tf"] is None
    r = df.rolling(5).mean()
    assert r.ready and len(r) == 30


def test_appends_and_writes_after_creation_are_not_seen():
    df = DF({"a": [1.0, 2.0, 3.0], "b": [1, 2, 3]})
    r, e, x = df.rolling(2), df.ewm(alpha=0.5), df.expanding()
    before = [contents(w)["columns"] for w in (r.sum(), e.mean(), x.max())]
    df["a"] = [10.0, 20.0, 30.0]
    df.append({"a": 4.0, "b": 4})
    assert len(df) == 4
    after = [contents(w)["columns"] for w in (r.sum(), e.mean(), x.max())]
    for b, a in zip(before, after):
        for name in b:
            np.testing.assert_array_equal(b[name], a[name])
    assert len(r.count()) == 3


def test_a_forming_bar_fold_is_not_seen():
    start = np.datetime64("2024-01-09T09:30:00", "ns")
    data = {k: [1.0, 2.0] for k in OHLCV}
    df = DF(data, index=start + np.array([0, 5]) * np.timedelta64(1, "m"), time_frame="5m")

    def bar(minute, v):
        return DF({k: [v] for k in OHLCV}, index=np.array([start + np.timedelta64(minute, "m")]))

    df.append(bar(10, 3.0))
    w = df.rolling(1)
    before = contents(w.max())["columns"]["close"]
    df.append(bar(11, 9.0))
    assert len(df) == 3 and contents(df.rolling(1).max())["columns"]["close"][-1] == 9.0
    np.testing.assert_array_equal(contents(w.max())["columns"]["close"], before)


def directive_frame(n=40, **kw):
    rng = np.random.default_rng(2)
    close = 50.0 + np.cumsum(rng.standard_normal(n))
    return DF({"open": close, "high": close + 1, "low": close - 1, "close": close, "volume": np.ones(n)}, **kw)


STATS = [lambda w: w.count(), lambda w: w.nunique(), lambda w: w.sum(), lambda w: w.mean(), lambda w: w.median(),
         lambda w: w.min(), lambda w: w.max(), lambda w: w.var(), lambda w: w.std(), lambda w: w.sem(),
         lambda w: w.skew(), lambda w: w.kurt(), lambda w: w.quantile(0.5), lambda w: w.rank(),
         lambda w: w.first(), lambda w: w.last()]
EWM_STATS = [lambda w: w.mean(), lambda w: w.sum(), lambda w: w.var(), lambda w: w.std()]


def test_a_stale_copy_stays_refused():
    df = directive_frame()
    df["ema:5"]
    df.append({k: 1.0 for k in OHLCV})
    windows = [(df.rolling(3), STATS), (df.expanding(), STATS), (df.ewm(span=3), EWM_STATS)]
    df.fulfill()
    for w, stats in windows:
        for stat in stats:
            with raises(ValueError, STALE):
                stat(w)
        # The argument check comes first.
        if not isinstance(w, rs.EwmFrame):
            with raises(ValueError, "ddof must be >= 0"):
                w.var(ddof=-1)
    fresh = df.rolling(3).mean()
    assert list(contents(fresh)["columns"]) == OHLCV + ["ema:5"]
    assert contents(fresh)["computed"] == []


def test_a_windowed_copy_of_a_stale_frame_is_refused():
    # The slice of 5 visible rows drops the record of ma:20 (warm-up 19), so
    # only the staleness noted at creation refuses it.
    df = directive_frame(60, window=5, max_lookback=30)
    df["ma:20"]
    df.append({k: 1.0 for k in OHLCV})
    w = df.rolling(3)
    with raises(ValueError, STALE):
        w.mean()
    df.fulfill()
    with raises(ValueError, STALE):
        w.mean()
    out = contents(df.rolling(3).mean())
    assert len(out["index"]) == 5 and not np.isnan(out["columns"]["ma:20"][-1])


def test_cached_columns_come_back_plain():
    df = directive_frame()
    ema = df["ema:5"]
    out = df.rolling(1).last()
    got = contents(out)
    assert list(got["columns"]) == OHLCV + ["ema:5"] and got["computed"] == []
    np.testing.assert_array_equal(got["columns"]["ema:5"], series_floats(ema))
    assert out.is_computed("ema:5") is False


# -- checks and their order ------------------------------------------------------

def test_str_and_datetime_columns_are_refused_first():
    df = DF({"a": [1.0, 2.0, 3.0], "s": ["x", "y", "z"]})
    dt = DF({"a": [1.0, 2.0, 3.0], "d": np.array(["2024-01-01"] * 3, dtype="datetime64[ns]")})
    for w in (df.rolling(2), df.expanding()):
        for stat in STATS:
            with raises(TypeError, NUMERIC.format("str")):
                stat(w)
    for stat in EWM_STATS:
        with raises(TypeError, NUMERIC.format("str")):
            stat(df.ewm(alpha=0.5))
    with raises(TypeError, NUMERIC.format("datetime64[ns]")):
        dt.rolling(2).first()
    with raises(TypeError, NUMERIC.format("str")):
        DF({"s": ["x", "y"], "a": [1.0, 2.0]}).rolling(2).rank("dense")
    with raises(ValueError, "rank method must be 'average', 'min' or 'max', got \"dense\""):
        DF({"a": [1.0, 2.0]}).rolling(2).rank("dense")
    with raises(ValueError, "interpolation must be one of linear/lower/higher/nearest/midpoint, got \"up\""):
        DF({"a": [1.0, 2.0]}).expanding().quantile(5, "up")
    with raises(ValueError, "quantile q must be in [0, 1]"):
        DF({"a": [1.0, 2.0]}).expanding().quantile(5)
    with raises(ValueError, "ewm sum is not implemented with adjust=False (pandas raises too)"):
        DF({"a": [1.0, 2.0]}).ewm(alpha=0.5, adjust=False).sum()


def test_empty_frames_and_rows_without_columns():
    empty = DF({})
    for w in (empty.rolling(2), empty.expanding(), empty.ewm(alpha=0.5, adjust=False)):
        for call in (lambda: w.sum(), lambda: w.mean()):
            assert call().shape == (0, 0)
    assert empty.rolling(2).rank("dense").shape == (0, 0)
    assert empty.rolling(2).quantile(7, "up").shape == (0, 0)
    assert empty.ewm(alpha=0.5, adjust=False).sum().shape == (0, 0)
    rows_only = t.frame_select(DF({"a": np.arange(5.0)}), [])
    assert rows_only.shape == (5, 0)
    for w in (rows_only.rolling(2), rows_only.expanding()):
        with raises(ValueError, "index length 5 != frame height 0"):
            w.rank("dense")
    with raises(ValueError, "index length 5 != frame height 0"):
        rows_only.ewm(alpha=0.5, adjust=False).sum()


def test_repeated_names_are_kept():
    df = t.frame_select(DF({"a": [1.0, 2.0, 4.0], "b": [0.0, 0.0, 0.0]}), ["a", "b", "a"])
    out = df.rolling(2).sum()
    assert out.columns == ["a", "b", "a"]


def test_factory_arguments():
    df = DF({"a": [1.0, 2.0, 3.0]})
    with raises(ValueError, "rolling window must be >= 1"):
        df.rolling(0)
    with raises(ValueError, "min_periods must be <= window"):
        df.rolling(3, min_periods=4)
    with raises(ValueError, "min_periods must be >= 0"):
        df.expanding(-1)
    with raises(ValueError, "min_periods must be >= 0"):
        df.ewm(alpha=0.5, min_periods=-1)
    with raises(ValueError, "ewm requires exactly one of com / span / halflife / alpha"):
        df.ewm()
    with raises(ValueError, "ewm requires exactly one of com / span / halflife / alpha"):
        df.ewm(com=1, span=3)
    for kw, text in [(dict(span=0.5), "ewm span must be finite and >= 1"),
                     (dict(alpha=0), "ewm alpha must satisfy 0 < alpha <= 1")]:
        with raises(ValueError, text):
            df.ewm(**kw)
    for call in (lambda: df.rolling(2.0), lambda: df.rolling(3, center=None), lambda: df.expanding(None),
                 lambda: df.ewm(alpha=0.5, ignore_na=1)):
        with pytest.raises(TypeError):
            call()
    assert contents(df.rolling(True).count())["columns"]["a"].tolist() == [1, 1, 1]
    assert contents(df.rolling(3, min_periods=None).count())["columns"]["a"].tolist()[2] == 3
    np.testing.assert_array_equal(contents(df.ewm(com=None, alpha=0.5).mean())["columns"]["a"],
                                  contents(df.ewm(alpha=0.5).mean())["columns"]["a"])
    # str columns and stale frames still get their window object.
    DF({"s": ["x"]}).rolling(1)
    w = DF({"a": [1.0, 2.0, 3.0, 4.0]}).rolling(2)
    with raises(ValueError, "ddof must be >= 0"):
        w.std(-1)
    with pytest.raises(TypeError, match="ddof"):
        w.std(None)
    with pytest.raises(TypeError):
        w.quantile()
    centred = contents(w.mean())["index"], contents(DF({"a": [1.0, 2.0, 3.0, 4.0]}).rolling(2, center=True).mean())
    np.testing.assert_array_equal(centred[0], centred[1]["index"])


def test_classes_and_signatures():
    assert rs.RollingFrame.__doc__ is None
    assert rs.ExpandingFrame.__doc__ == "`df.expanding()` \u2014 per-numeric-column expanding aggregation -> DataFrame."
    assert rs.EwmFrame.__doc__ == "`df.ewm(...)` \u2014 per-numeric-column EW aggregation -> DataFrame."
    names = ["count", "nunique", "sum", "mean", "median", "min", "max", "var", "std", "sem", "skew", "kurt",
             "quantile", "rank", "first", "last"]
    for cls in (rs.RollingFrame, rs.ExpandingFrame):
        assert [n for n in vars(cls) if not n.startswith("_")] == names
        with raises(TypeError, f"No constructor defined for {cls.__name__}"):
            cls()
    assert [n for n in vars(rs.EwmFrame) if not n.startswith("_")] == ["mean", "sum", "var", "std"]
    assert rs.RollingFrame.count.__doc__ == "Per-column rolling count (int64) -> DataFrame."
    assert rs.RollingFrame.count.__text_signature__ == "($self)"
    assert rs.ExpandingFrame.rank.__doc__.endswith("Per-column expanding rank.")
    assert str(inspect.signature(rs.ExpandingFrame.quantile)) == "(self, /, q, interpolation='linear')"
    assert str(inspect.signature(rs.EwmFrame.std)) == "(self, /, bias=False)"
    assert str(inspect.signature(rs.DataFrame.rolling)) == "(self, /, window, min_periods=None, center=False)"
    assert str(inspect.signature(rs.DataFrame.expanding)) == "(self, /, min_periods=1)"

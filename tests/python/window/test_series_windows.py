"""Series.rolling, expanding and ewm and the classes Rolling, Expanding and
Ewm: every statistic against pandas on a random walk with missing values,
the edge cases, the argument rules and exact error texts, and the snapshot
taken at creation."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
NAN = float("nan")

NUMERIC = "a numeric operation is not supported on a {} column"
EXACTLY_ONE = "ewm requires exactly one of com / span / halflife / alpha"


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def floats(s):
    """A result's rows as float64, NaN where missing."""
    values, missing = t.series_data(s)
    out = np.asarray(values, dtype=np.float64).copy()
    out[np.asarray(missing, dtype=bool)] = np.nan
    return out


def cells(s):
    values, missing = t.series_data(s)
    return [None if m else v for v, m in zip(values.tolist(), missing)]


def close(got, want):
    np.testing.assert_allclose(got, np.asarray(want, dtype=np.float64), rtol=1e-6, atol=1e-9, equal_nan=True)


def walk(n=160, seed=3, missing=0.1):
    rng = np.random.default_rng(seed)
    v = 10.0 + np.cumsum(rng.normal(size=n))
    v[rng.random(n) < missing] = np.nan
    return v


X = walk()
Y = walk(seed=11)
PX, PY = pd.Series(X), pd.Series(Y)
SX, SY = S(X, name="x"), S(Y)

# name, pelmo call, pandas call
STATS = [
    ("count", lambda r, o: r.count(), lambda r, o: r.count()),
    ("nunique", lambda r, o: r.nunique(), lambda r, o: r.nunique()),
    ("sum", lambda r, o: r.sum(), lambda r, o: r.sum()),
    ("mean", lambda r, o: r.mean(), lambda r, o: r.mean()),
    ("median", lambda r, o: r.median(), lambda r, o: r.median()),
    ("min", lambda r, o: r.min(), lambda r, o: r.min()),
    ("max", lambda r, o: r.max(), lambda r, o: r.max()),
    ("var", lambda r, o: r.var(), lambda r, o: r.var()),
    ("var0", lambda r, o: r.var(ddof=0), lambda r, o: r.var(ddof=0)),
    ("std", lambda r, o: r.std(), lambda r, o: r.std()),
    ("sem", lambda r, o: r.sem(), lambda r, o: np.sqrt(r.var() / r.count())),
    ("skew", lambda r, o: r.skew(), lambda r, o: r.skew()),
    ("kurt", lambda r, o: r.kurt(), lambda r, o: r.kurt()),
    ("quantile", lambda r, o: r.quantile(0.9), lambda r, o: r.quantile(0.9)),
    ("quantile_lower", lambda r, o: r.quantile(0.3, "lower"), lambda r, o: r.quantile(0.3, interpolation="lower")),
    ("quantile_mid", lambda r, o: r.quantile(q=0.5, interpolation="midpoint"),
     lambda r, o: r.quantile(0.5, interpolation="midpoint")),
    ("rank", lambda r, o: r.rank(), lambda r, o: r.rank()),
    ("rank_max_desc_pct", lambda r, o: r.rank("max", False, True),
     lambda r, o: r.rank(method="max", ascending=False, pct=True)),
    ("first", lambda r, o: r.first(), lambda r, o: r.first()),
    ("last", lambda r, o: r.last(), lambda r, o: r.last()),
    ("corr", lambda r, o: r.corr(o), lambda r, o: r.corr(o)),
    ("cov", lambda r, o: r.cov(o), lambda r, o: r.cov(o)),
]


def pandas_mp(name, mp):
    """pandas gives an empty window 0 under min_periods 0; here a row needs a
    present value whatever min_periods says (count alone gates on rows)."""
    return mp if mp is None or name == "count" else max(mp, 1)


@pytest.mark.parametrize("name,ours,theirs", STATS, ids=[s[0] for s in STATS])
def test_rolling_against_pandas(name, ours, theirs):
    for window in (1, 2, 3, 4, 20):
        for center in (False, True):
            for mp in (0, 1, None):
                if mp is not None and mp > window:
                    continue
                # The centred rank ranks the padded window's last row, which
                # pandas only shares while min_periods gates the clipped end.
                if name.startswith("rank") and center and mp is not None and mp < window:
                    continue
                got = ours(SX.rolling(window, min_periods=mp, center=center), SY)
                want = theirs(PX.rolling(window, min_periods=pandas_mp(name, mp), center=center), PY)
                close(floats(got), want.to_numpy(dtype=np.float64))


@pytest.mark.parametrize("name,ours,theirs", STATS, ids=[s[0] for s in STATS])
def test_expanding_against_pandas(name, ours, theirs):
    for mp in (0, 1, 5):
        got = ours(SX.expanding(min_periods=mp), SY)
        want = theirs(PX.expanding(min_periods=pandas_mp(name, mp)), PY)
        close(floats(got), want.to_numpy(dtype=np.float64))
    close(floats(ours(SX.expanding(), SY)), theirs(PX.expanding(), PY).to_numpy(dtype=np.float64))


EWM_PARAMS = [dict(span=20), dict(com=0.5), dict(halflife=3.0), dict(alpha=0.3), dict(alpha=1.0)]


@pytest.mark.parametrize("params", EWM_PARAMS, ids=lambda p: next(iter(p)) + str(next(iter(p.values()))))
def test_ewm_against_pandas(params):
    for adjust in (True, False):
        for ignore_na in (False, True):
            for mp in (0, 1, 4):
                e = SX.ewm(**params, min_periods=mp, adjust=adjust, ignore_na=ignore_na)
                p = PX.ewm(**params, min_periods=mp, adjust=adjust, ignore_na=ignore_na)
                close(floats(e.mean()), p.mean())
                if adjust:
                    close(floats(e.sum()), p.sum())
                for bias in (False, True):
                    close(floats(e.var(bias=bias)), p.var(bias=bias))
                    close(floats(e.std(bias)), p.std(bias=bias))
                    close(floats(e.cov(SY, bias=bias)), p.cov(PY, bias=bias))
                close(floats(e.corr(SY)), p.corr(PY))


def test_ewm_mean_is_pandas_bit_for_bit():
    for adjust in (True, False):
        for ignore_na in (False, True):
            got = floats(SX.ewm(span=20, adjust=adjust, ignore_na=ignore_na).mean())
            want = PX.ewm(span=20, adjust=adjust, ignore_na=ignore_na).mean().to_numpy()
            np.testing.assert_array_equal(got, want)


# -- Part edge cases --------------------------------------------------------

def test_rolling_sum_gates_and_centring():
    s = S([1.0, NAN, 3.0, 4.0])
    close(floats(s.rolling(3, min_periods=1).sum()), [1, 1, 4, 7])
    close(floats(s.rolling(3, min_periods=2).sum()), [NAN, NAN, 4, 7])
    close(floats(s.rolling(3).sum()), [NAN] * 4)
    five = S([1.0, 2.0, 3.0, 4.0, 5.0])
    close(floats(five.rolling(3, center=True).mean()), [NAN, 2, 3, 4, NAN])
    np.testing.assert_array_equal(floats(five.rolling(2, center=True).sum()), floats(five.rolling(2).sum()))


def test_count_first_last():
    na4 = S([NAN] * 4)
    assert cells(na4.rolling(3).count()) == [None, None, 0, 0]
    assert cells(na4.rolling(3, min_periods=0).count()) == [0, 0, 0, 0]
    c = na4.expanding().count()
    assert c.dtype == "int64" and cells(c) == [0, 0, 0, 0]
    ints = S([None, None, 5])
    first = ints.rolling(2, min_periods=1).first()
    assert first.dtype == "int64" and cells(first) == [None, None, 5]
    close(floats(S([NAN, NAN, 5.0]).rolling(2, min_periods=1).first()), [NAN, NAN, 5])
    close(floats(S([1.0, NAN, 3.0]).rolling(3, min_periods=2).last()), [NAN, NAN, 3])
    i32 = S(np.array([4, 5, 6], dtype=np.int32))
    assert i32.rolling(2).last().dtype == "int32"
    assert i32.rolling(2).mean().dtype == "float64"
    assert i32.rolling(2).nunique().dtype == "int64"


def test_dtypes_and_empty():
    b = S([True, False, True, True])
    close(floats(b.rolling(2).mean()), [NAN, 0.5, 0.5, 1])
    close(floats(b.expanding().sum()), [1, 1, 2, 3])
    empty = S(np.array([], dtype=np.int64))
    assert empty.rolling(3).sum().dtype == "float64"
    assert empty.rolling(3).count().dtype == "int64"
    assert empty.rolling(3).first().dtype == "int64"
    assert len(empty.ewm(alpha=0.5).mean()) == 0


def test_huge_centred_window_is_the_whole_series():
    s = S([1.0, NAN, 3.0, 4.0])
    r = s.rolling(2**63 - 1, min_periods=1, center=True)
    close(floats(r.sum()), [8, 8, 8, 8])
    assert cells(r.count()) == [3, 3, 3, 3]
    close(floats(r.last()), [4, 4, 4, 4])


def test_results_carry_name_and_index():
    s = S([1.0, 2.0, 3.0], index=[10, 20, 30], name="px")
    other = S([3.0, 1.0, 2.0], index=[7, 8, 9], name="other")
    for r in (s.rolling(2).mean(), s.expanding().first(), s.ewm(alpha=0.5).mean(), s.rolling(2).cov(other),
              s.ewm(alpha=0.5).corr(other), s.rolling(2).count()):
        assert r.name == "px"
        assert t.series_index_id(r) == t.series_index_id(s)
    assert S([1.0, 2.0]).rolling(1).sum().name is None
    # Pairs combine by position whatever the labels.
    close(floats(s.rolling(3).corr(other)), [NAN, NAN, -0.5])


def test_ewm_cases():
    close(floats(S([1.0, 2.0]).ewm(alpha=0.5).mean()), [1, 2.5 / 1.5])
    close(floats(S([1.0, 2.0]).ewm(alpha=0.5, adjust=False).mean()), [1, 1.5])
    s = S([1.0, NAN, 3.0])
    close(floats(s.ewm(alpha=0.5).mean()), [1, 1, 2.6])
    close(floats(s.ewm(alpha=0.5, ignore_na=True).mean()), [1, 1, 3.5 / 1.5])
    close(floats(s.ewm(alpha=0.5, min_periods=2).mean()), [NAN, NAN, 2.6])
    close(floats(S([NAN, NAN, 4.0]).ewm(alpha=0.5).sum()), [NAN, NAN, 4])
    close(floats(S([1.0, 2.0, 3.0]).ewm(alpha=0.5).sum()), [1, 2.5, 4.25])
    close(floats(S([5.0]).ewm(alpha=0.5).var()), [NAN])
    close(floats(S([5.0]).ewm(alpha=0.5).var(bias=True)), [0])
    close(floats(S([2.0, 2.0, 2.0]).ewm(alpha=0.5).std()), [NAN, 0, 0])
    close(floats(S([1.0, 3.0, 2.0]).ewm(alpha=0.5).corr(S([1.0, 1.0, 1.0]))), [NAN] * 3)
    close(floats(S([1.0, 3.0, 2.0]).ewm(alpha=0.5).corr(S([1.0, 3.0, 2.0]))), [NAN, 1, 1])
    for kw in (dict(com=0), dict(span=1), dict(alpha=1), dict(com=-0.0)):
        close(floats(S([1.0, 2.0, 4.0]).ewm(**kw).mean()), [1, 2, 4])
    close(floats(S([1.0, 2.0]).ewm(halflife=1).mean()), floats(S([1.0, 2.0]).ewm(alpha=0.5).mean()))
    close(floats(S([1.0, 2.0]).ewm(com=None, alpha=0.5).mean()), [1, 2.5 / 1.5])


# -- errors, in their order -------------------------------------------------

def test_factory_errors():
    strs = S(["a", "b", "c"])
    f = S([1.0, 2.0, 3.0])
    with raises(ValueError, "rolling window must be >= 1"):
        strs.rolling(0)
    with raises(TypeError, NUMERIC.format("str")):
        strs.rolling(3)
    with raises(ValueError, "min_periods must be <= window"):
        f.rolling(5, min_periods=6)
    with raises(ValueError, "min_periods must be >= 0"):
        strs.rolling(5, min_periods=-1)
    with raises(ValueError, "min_periods must be >= 0"):
        strs.expanding(-1)
    with raises(TypeError, NUMERIC.format("str")):
        strs.expanding()
    with raises(ValueError, "min_periods must be >= 0"):
        f.ewm(min_periods=-1)
    with raises(ValueError, EXACTLY_ONE):
        f.ewm()
    with raises(ValueError, EXACTLY_ONE):
        f.ewm(com=1, span=3)
    dts = S(np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"))
    with raises(TypeError, NUMERIC.format("datetime64[ns]")):
        dts.ewm()
    for kw, text in [(dict(halflife=0), "ewm halflife must be finite and > 0"),
                     (dict(span=0.5), "ewm span must be finite and >= 1"),
                     (dict(alpha=0), "ewm alpha must satisfy 0 < alpha <= 1"),
                     (dict(alpha=1.5), "ewm alpha must satisfy 0 < alpha <= 1"),
                     (dict(com=-1), "ewm com must be finite and >= 0"),
                     (dict(span=math.inf), "ewm span must be finite and >= 1")]:
        with raises(ValueError, text):
            f.ewm(**kw)
    # Argument conversion.
    for call in (lambda: f.rolling(2.0), lambda: f.rolling(3, center=None), lambda: f.rolling(3, center=1),
                 lambda: f.expanding(min_periods=None), lambda: f.ewm(alpha="0.5"), lambda: f.ewm(alpha=0.5, adjust=0),
                 lambda: f.rolling(3, 1, False, 4)):
        with pytest.raises(TypeError):
            call()
    assert cells(f.rolling(True).count()) == [1, 1, 1]
    assert cells(f.rolling(np.int64(2), min_periods=np.int32(1), center=np.bool_(True)).count()) == [1, 2, 2]
    with pytest.raises(OverflowError):
        f.rolling(2**64)


def test_method_errors():
    f = S([1.0, 2.0, 3.0, 4.0, 5.0])
    r = f.rolling(3)
    with raises(ValueError, "ddof must be >= 0"):
        r.var(ddof=-1)
    for bad in (1.5, None, "1"):
        with pytest.raises(TypeError, match="ddof"):
            r.var(bad)
    close(floats(r.var(0)), floats(f.rolling(3).var(ddof=0)))
    with raises(ValueError, "rank method must be 'average', 'min' or 'max', got \"dense\""):
        r.rank("dense")
    with raises(ValueError, "interpolation must be one of linear/lower/higher/nearest/midpoint, got \"x\\ty\""):
        r.quantile(2.0, "x\ty")
    with raises(ValueError, "quantile q must be in [0, 1]"):
        r.quantile(2.0)
    close(floats(r.quantile(1)), floats(r.max()))
    with pytest.raises(TypeError, match="'q'"):
        r.quantile("0.5")
    with pytest.raises(TypeError):
        r.quantile()
    with pytest.raises(TypeError, match="'other'"):
        r.cov([1.0, 2.0, 3.0, 4.0, 5.0])
    with raises(ValueError, "cannot align series of different lengths (5 vs 4)"):
        r.cov(S([1.0, 2.0, 3.0, 4.0]))
    with raises(TypeError, NUMERIC.format("str")):
        r.corr(S(["a", "b", "c", "d", "e"]))
    with raises(ValueError, "cannot align series of different lengths (5 vs 1)"):
        r.corr(S(["a"]))
    with pytest.raises(TypeError, match="'ascending'"):
        r.rank(ascending=1)
    with pytest.raises(TypeError):
        r.mean(1)
    e = f.ewm(alpha=0.5, adjust=False)
    with raises(ValueError, "ewm sum is not implemented with adjust=False (pandas raises too)"):
        e.sum()
    with raises(ValueError, "ewm sum is not implemented with adjust=False (pandas raises too)"):
        S(np.array([], dtype=np.float64)).ewm(alpha=0.5, adjust=False).sum()
    with pytest.raises(TypeError, match="'bias'"):
        e.var(bias=None)
    with raises(ValueError, "cannot align series of different lengths (5 vs 2)"):
        e.cov(S([1.0, 2.0]))
    with raises(TypeError, NUMERIC.format("datetime64[ns]")):
        e.corr(S(np.arange(5).astype("datetime64[ns]")))


# -- snapshot ---------------------------------------------------------------

def test_window_is_a_snapshot_of_series_writes():
    s = S([1.0, 2.0, 3.0, 4.0])
    r, e, x = s.rolling(2), s.ewm(alpha=0.5), s.expanding()
    before = floats(r.sum()), floats(e.mean()), floats(x.max())
    s[0] = 100.0
    s[3] = -5.0
    assert floats(s.rolling(2).sum())[1] == 102.0
    after = floats(r.sum()), floats(e.mean()), floats(x.max())
    for a, b in zip(before, after):
        np.testing.assert_array_equal(a, b)


def test_window_is_a_snapshot_of_frame_writes_and_appends():
    df = rs.DataFrame({"c": [1.0, 2.0, 3.0]})
    r = df["c"].rolling(2)
    df["c"] = [10.0, 20.0, 30.0]
    df.append({"c": 40.0})
    close(floats(r.sum()), [NAN, 3, 5])
    assert len(r.count()) == 3


def test_window_does_not_see_the_forming_bar_fold():
    ts = np.datetime64("2024-01-09T09:30:00", "ns") + np.array([0, 5]) * np.timedelta64(1, "m")
    data = {"open": [1.0, 2.0], "high": [1.0, 2.0], "low": [1.0, 2.0], "close": [1.0, 2.0], "volume": [1.0, 1.0]}
    df = rs.DataFrame(data, index=ts, time_frame="5m")
    bar = lambda minute, v: rs.DataFrame({k: [v] for k in data}, index=ts[:1] + np.timedelta64(minute, "m"))
    df.append(bar(10, 3.0))  # opens the forming 09:40 period
    close_series = df["close"]
    r, e = close_series.rolling(1), close_series.ewm(alpha=0.5)
    before = floats(r.max()), floats(e.mean())
    df.append(bar(11, 9.0))  # folds into it
    assert len(df) == 3
    assert floats(df["close"].rolling(1).max())[-1] == 9.0
    np.testing.assert_array_equal(before[0], floats(r.max()))
    np.testing.assert_array_equal(before[1], floats(e.mean()))


def test_classes_and_signatures():
    for cls in (rs.Rolling, rs.Expanding, rs.Ewm):
        assert cls.__module__ == "pelmo_rs"
        with raises(TypeError, f"No constructor defined for {cls.__name__}"):
            cls()
    names = ["count", "nunique", "sum", "mean", "median", "min", "max", "var", "std", "sem", "skew", "kurt",
             "quantile", "rank", "first", "last", "corr", "cov"]
    for cls in (rs.Rolling, rs.Expanding):
        assert [n for n in vars(cls) if not n.startswith("_")] == names
    assert [n for n in vars(rs.Ewm) if not n.startswith("_")] == ["mean", "sum", "var", "std", "cov", "corr"]
    assert str(inspect.signature(rs.Rolling.quantile)) == "(self, /, q, interpolation='linear')"
    assert str(inspect.signature(rs.Expanding.rank)) == "(self, /, method='average', ascending=True, pct=False)"
    assert str(inspect.signature(rs.Ewm.cov)) == "(self, /, other, bias=False)"
    assert str(inspect.signature(rs.Series.rolling)) == "(self, /, window, min_periods=None, center=False)"
    assert str(inspect.signature(rs.Series.ewm)) == (
        "(self, /, com=None, span=None, halflife=None, alpha=None, min_periods=0, adjust=True, ignore_na=False)")
    assert rs.Rolling.__doc__.startswith("`s.rolling(window)` \u2014 fixed-window aggregation")
    assert rs.Ewm.sum.__doc__.endswith("like pandas, only defined\nfor `adjust=True`.")
    assert type(S([1.0]).rolling(1)).__name__ == "Rolling"

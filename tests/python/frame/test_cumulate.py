"""DataFrame.cumulate: resampling the visible rows into a coarser time frame,
with pandas resampling as the oracle where it computes the same bars."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
TF = rs.TimeFrame
MIN = np.timedelta64(1, "m")
T0930 = np.datetime64("2024-01-09T09:30:00", "ns")
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
PANDAS_AGGS = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}


def minutes(n, start=T0930, step=MIN):
    return start + np.arange(n) * step


def bars(n, start=T0930, step=MIN, **extra):
    i = np.arange(n, dtype=np.float64)
    data = {"open": 100.0 + i, "high": 101.0 + i, "low": 99.0 + i, "close": 100.5 + i, "volume": 10.0 * (i + 1)}
    data.update(extra)
    return data, minutes(n, start, step)


def frame(n=15, **kw):
    data, ts = bars(n)
    return rs.DataFrame(data, index=ts, **kw)


def state(df):
    return t.frame_contents(df)


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def assert_frame_like_pandas(st, expected):
    np.testing.assert_array_equal(st["index"], expected.index.values)
    for name in expected.columns:
        np.testing.assert_array_equal(st["columns"][name], expected[name].to_numpy(), err_msg=name)


# Main paths

def test_minutes_into_five_minute_bars():
    df = frame(15)  # 09:30 .. 09:44
    out = df.cumulate("5m")
    st = state(out)
    np.testing.assert_array_equal(st["index"], minutes(3, step=5 * MIN))
    pdf = pd.DataFrame(state(df)["columns"], index=pd.DatetimeIndex(minutes(15)))
    assert_frame_like_pandas(st, pdf.resample("5min").agg(PANDAS_AGGS))
    assert list(st["columns"]) == ["open", "high", "low", "close", "volume"]
    # The last period stays open: its raw rows are the base of later folds.
    assert st["tf"] == "5m" and st["window"] is None
    np.testing.assert_array_equal(st["base"]["index"], minutes(5, T0930 + 10 * MIN))
    np.testing.assert_array_equal(st["base"]["columns"]["close"], 110.5 + np.arange(5))
    assert st["aggs"] == PANDAS_AGGS
    # The frame it was called on is unchanged.
    assert len(df) == 15 and state(df)["tf"] is None


@pytest.mark.parametrize("target", [TF.m5, "5m", TF.H1, "1H", "1d", TF.m1])
def test_time_frame_by_constant_or_label(target):
    df = frame(15)
    out = df.cumulate(target)
    assert state(out)["tf"] == str(target) if isinstance(target, TF) else state(out)["tf"] == target.lower()
    assert state(df.cumulate(time_frame=target))["tf"] == state(out)["tf"]


@pytest.mark.parametrize("label,rule", [("1m", "1min"), ("3m", "3min"), ("15m", "15min"), ("1h", "1h"),
                                        ("4h", "4h"), ("1d", "1D")])
def test_random_bars_with_gaps_match_pandas(label, rule):
    rng = np.random.default_rng(11)
    n = 3000
    # Irregular 20-second steps with gaps.
    steps = rng.choice([1, 1, 1, 2, 9, 200], size=n) * np.timedelta64(20, "s")
    ts = np.datetime64("2023-12-30T21:07:40", "ns") + np.cumsum(steps)
    data = {name: rng.standard_normal(n) for name in ["open", "high", "low", "close"]}
    # Whole volumes sum exactly in any order of additions.
    data["volume"] = rng.integers(0, 1000, n).astype(np.float64)
    data["extra"] = rng.integers(0, 100, n)
    out = state(rs.DataFrame(data, index=ts).cumulate(label))
    pdf = pd.DataFrame(data, index=pd.DatetimeIndex(ts))
    expected = pdf.resample(rule).agg(dict(PANDAS_AGGS, extra="last")).dropna(subset=["open"])
    assert_frame_like_pandas(out, expected)


def test_defaults_and_a_text_column():
    data, ts = bars(6, symbol=["a", "b", "c", "d", "e", "f"])
    st = state(rs.DataFrame(data, index=ts).cumulate("5m"))
    assert list(st["columns"]["symbol"]) == ["e", "f"]
    np.testing.assert_array_equal(st["columns"]["volume"], [150.0, 60.0])


def test_cumulators_override_defaults():
    df = frame(10)
    st = state(df.cumulate("5m", {"close": "first", "volume": "max", "open": "last"}))
    np.testing.assert_array_equal(st["columns"]["close"], [100.5, 105.5])
    np.testing.assert_array_equal(st["columns"]["volume"], [50.0, 100.0])
    np.testing.assert_array_equal(st["columns"]["open"], [104.0, 109.0])
    np.testing.assert_array_equal(st["columns"]["high"], [105.0, 110.0])
    assert st["aggs"]["close"] == "first"


def test_only_the_dict_given_counts_not_the_frames_own_aggregators():
    df = frame(10, time_frame="1m", cumulators={"close": "max"})
    st = state(df.cumulate("5m"))
    np.testing.assert_array_equal(st["columns"]["close"], [104.5, 109.5])
    assert st["aggs"]["close"] == "last"


def test_missing_values_in_periods():
    nan = math.nan
    data, ts = bars(10)
    data["high"] = np.array([nan] * 5 + [1.0, nan, 3.0, nan, 2.0])
    data["volume"] = np.array([1.0, nan, 1.0, 1.0, 1.0] + [1.0] * 5)
    st = state(rs.DataFrame(data, index=ts).cumulate("5m"))
    # No present high in the first period: missing, not -inf.
    np.testing.assert_array_equal(st["columns"]["high"], [nan, 3.0])
    # One NaN makes a float sum NaN.
    np.testing.assert_array_equal(st["columns"]["volume"], [nan, 5.0])


@pytest.mark.parametrize("agg,n,when", [
    ("max", [math.nan, 9.0], ["2020-01-02", "NaT"]),
    ("min", [math.nan, -3.0], ["2020-01-01", "NaT"]),
    ("sum", [math.nan, 11.0], [np.datetime64("2020-01-02", "ns").astype(np.int64)
                               + np.datetime64("2020-01-01", "ns").astype(np.int64), "NaT"]),
])
def test_int_and_datetime_columns_over_present_cells(agg, n, when):
    # Missing int64 cells and NaT take no part; a period without a present
    # cell gives a missing cell.
    data, ts = bars(10)
    data["n"] = [None, None, None, None, None, 5, None, -3, 9, None]
    data["when"] = np.array(["NaT", "2020-01-02", "NaT", "2020-01-01", "NaT"] + ["NaT"] * 5, dtype="datetime64[ns]")
    st = state(rs.DataFrame(data, index=ts).cumulate("5m", {"n": agg, "when": agg}))
    np.testing.assert_array_equal(st["columns"]["n"], n)
    expected = np.array([np.datetime64(int(when[0]), "ns") if agg == "sum" else when[0], when[1]],
                        dtype="datetime64[ns]")
    np.testing.assert_array_equal(st["columns"]["when"], expected)


def test_unsupported_dtypes_for_max_min_sum():
    data, ts = bars(3)
    data["volume"] = np.arange(3, dtype=np.int32)
    raises(TypeError, "cannot sum a int32 column", rs.DataFrame(data, index=ts).cumulate, "5m")
    data, ts = bars(3)
    data["high"] = np.arange(3, dtype=np.float32)
    raises(TypeError, "cannot max a float32 column", rs.DataFrame(data, index=ts).cumulate, "5m")
    data, ts = bars(3, flag=[True, False, True])
    raises(TypeError, "cannot min a bool column", rs.DataFrame(data, index=ts).cumulate, "5m", {"flag": "min"})
    data, ts = bars(3, symbol=["a", "b", "c"])
    raises(TypeError, "cannot max a str column", rs.DataFrame(data, index=ts).cumulate, "5m", {"symbol": "max"})
    # first and last take any dtype.
    st = state(rs.DataFrame(data, index=ts).cumulate("5m", {"symbol": "first"}))
    assert list(st["columns"]["symbol"]) == ["a"]


def test_new_york_spring_forward():
    # Hourly bars through the night of 2024-03-10, when 02:00 local is skipped.
    ts = np.datetime64("2024-03-09T05:00:00", "ns") + np.arange(60) * np.timedelta64(1, "h")  # UTC
    data = {"close": np.arange(60, dtype=np.float64)}
    df = rs.DataFrame(data, index=ts).tz_localize("UTC").tz_convert("America/New_York")
    days = state(df.cumulate("1d"))
    local = pd.DatetimeIndex(days["index"]).tz_localize("UTC").tz_convert("America/New_York")
    assert [str(x) for x in local] == ["2024-03-09 00:00:00-05:00", "2024-03-10 00:00:00-05:00",
                                       "2024-03-11 00:00:00-04:00"]
    assert days["tz"] == "America/New_York"
    hours = state(df.cumulate("1h"))
    local = pd.DatetimeIndex(hours["index"]).tz_localize("UTC").tz_convert("America/New_York")
    assert len(local) == 60 and not any(x.hour == 2 and x.day == 10 for x in local)


# The frame's own time frame

def test_same_time_frame_returns_a_copy():
    df = frame(12, time_frame="5m", window=4, max_lookback=2)
    out = df.cumulate(TF.m5)
    assert out is not df
    a, b = state(out), state(df)
    assert a["window"] == b["window"] == (4, 6) and len(out) == 4
    assert a["tf"] == b["tf"] == "5m" and a["aggs"] == b["aggs"] and a["base"] is None
    np.testing.assert_array_equal(a["index"], b["index"])
    for name in b["columns"]:
        np.testing.assert_array_equal(a["columns"][name], b["columns"][name])


def test_target_must_coarsen_the_frames_time_frame():
    df = frame(12, time_frame="5m")
    raises(ValueError, "cannot cumulate 5m -> 3m: the target is not a whole multiple of the source frame",
           df.cumulate, "3m")
    raises(ValueError, "cannot cumulate 5m -> 1m: the target is not a whole multiple of the source frame",
           df.cumulate, TF.m1)
    assert state(df.cumulate("15m"))["tf"] == "15m"
    weekly = frame(3, time_frame="1w")
    raises(ValueError, "cannot cumulate 1w -> 1M: the target is not a whole multiple of the source frame",
           weekly.cumulate, "1M")


def test_frame_without_time_frame_accepts_any_target_but_needs_a_datetime_index():
    assert state(frame(3).cumulate("1y"))["tf"] == "1y"
    plain = rs.DataFrame({"close": [1.0, 2.0]})
    raises(ValueError, "cumulation target must have a DatetimeIndex", plain.cumulate, "5m")


def test_windowed_frame_cumulates_its_visible_rows():
    df = frame(15, window=5, max_lookback=5)  # 15 rows kept down to 10, 09:40 .. 09:44 visible
    st = state(df.cumulate("5m"))
    assert st["window"] is None
    np.testing.assert_array_equal(st["index"], [T0930 + 10 * MIN])
    assert st["columns"]["open"][0] == 110.0


def test_cached_directive_columns_are_left_out_and_read_over_the_new_bars():
    rng = np.random.default_rng(7)
    close = 100.0 + np.cumsum(rng.normal(size=700))
    days = np.datetime64("2024-01-01", "ns") + np.arange(700) * np.timedelta64(1, "D")
    df = rs.DataFrame({"close": close}, index=days, time_frame="1d")
    df["rsi:14"]
    monthly = df.cumulate("1M", {"close": "max"})
    assert monthly.columns == ["close"]
    st = state(monthly)
    assert st["computed"] == [] and list(st["base"]["columns"]) == ["close"]
    plain = rs.DataFrame({"close": close}, index=days, time_frame="1d").cumulate("1M", {"close": "max"})
    np.testing.assert_array_equal(monthly["rsi:14"].to_numpy(), plain["rsi:14"].to_numpy())
    assert np.isfinite(monthly["rsi:14"].to_numpy()[-1])
    # The copy into the frame's own time frame keeps the column and its record.
    same = df.cumulate("1d")
    assert same.columns == ["close", "rsi:14"] and same.is_computed("rsi:14")


# Arguments and the order of checks

def test_signature():
    assert str(inspect.signature(frame(1).cumulate)) == "(time_frame, cumulators=None)"


@pytest.mark.parametrize("args,kwargs,exc,message", [
    ((), {}, TypeError, "cumulate() missing required argument 'time_frame'"),
    (("5m", {}, 1), {}, TypeError, "cumulate() takes at most 2 arguments (3 given)"),
    (("5m",), {"cumulators": [("close", "max")]}, TypeError,
     "cumulate() argument 'cumulators' must be dict, not list"),
    ((5,), {}, TypeError, "time_frame must be a TimeFrame or a label string like '5m'"),
    (("5min",), {}, ValueError, '"5min" is an invalid time frame'),
    (("5m", {"Close": "max"}), {}, ValueError, 'cumulators: column "Close" does not exist in the frame'),
    (("5m", {"close": 1}), {}, TypeError, "cumulator values must be aggregator names like 'sum'"),
    (("5m", {"close": "Max"}), {}, ValueError, "unknown aggregator 'Max'"),
    (("5m", {2: "max"}), {}, TypeError, "cumulators key must be str, not int"),
])
def test_argument_errors(args, kwargs, exc, message):
    raises(exc, message, frame(3).cumulate, *args, **kwargs)


def test_none_cumulators_is_no_dict():
    assert state(frame(3).cumulate("5m", None))["aggs"] == PANDAS_AGGS


def test_order_of_checks():
    df = frame(12, time_frame="5m")
    # The dict's kind first, then the stale guard, then the time frame, the
    # coarsening rule, the dict's entries and last the rows.
    t.frame_mark_cached(df, "close", 3)
    raises(TypeError, "cumulate() argument 'cumulators' must be dict, not int", df.cumulate, 5, 1)
    raises(ValueError, STALE, df.cumulate, 5, {"nope": 1})
    t.frame_mark_cached(df, "close", 12)
    raises(TypeError, "time_frame must be a TimeFrame or a label string like '5m'", df.cumulate, 5, {"nope": 1})
    raises(ValueError, "cannot cumulate 5m -> 3m: the target is not a whole multiple of the source frame",
           df.cumulate, "3m", {"nope": 1})
    raises(ValueError, 'cumulators: column "nope" does not exist in the frame', df.cumulate, "15m", {"nope": 1})
    empty = rs.DataFrame({"close": np.array([], dtype=np.float64)}, index=np.array([], dtype="datetime64[ns]"))
    raises(ValueError, 'cumulators: column "nope" does not exist in the frame', empty.cumulate, "5m", {"nope": 1})
    raises(ValueError, "cannot cumulate an empty frame: it has no rows to resample (append bars first)", empty.cumulate, "5m")


def test_decreasing_index_is_refused():
    data, ts = bars(3)
    raises(ValueError, "cannot cumulate over a non-monotonic DatetimeIndex (bars out of order); sort the input by "
                       "time first", rs.DataFrame(data, index=ts[::-1].copy()).cumulate, "5m")

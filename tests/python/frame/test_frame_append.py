"""DataFrame.append: bar dicts, Rows and frames, the windowed trim, and bars
folded into a time-frame frame's forming row."""

import inspect
import math
import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
EM = "\u2014"

UNNAMED = (f"append(dict): the frame's index is unnamed {EM} name it (set_index) so a bar's timestamp has a key, "
           "or append a Row / DataFrame instead")
NEW_COLUMN = (f'append: column "{{}}" is not in the target frame {EM} appended rows must not introduce a new column '
              "(a missing column is NaN-padded; an extra one is rejected so data is never silently dropped)")
ORDER = ("cannot append an out-of-order bar to a time_frame DataFrame (its timestamp precedes the forming period's "
         "latest bar); handle late / re-ordered feed data before folding so the OHLCV stays monotonic")
NAT = ("cannot append a NaT-timestamped bar to a time_frame DataFrame; a missing instant has no period (drop it or "
       "supply a real timestamp)")
REPEATED = "cannot append label {}: the index already holds it (label access assumes unique labels)"


def cells(df):
    return t.frame_cells(df)


def same(a, b):
    """Cell lists equal, NaN equal to NaN."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, float) and math.isnan(x):
            assert isinstance(y, float) and math.isnan(y)
        else:
            assert x == y


def at(*hm):
    return np.array([f"2024-01-02T{h:02d}:{m:02d}" for h, m in hm], dtype="datetime64[ns]")


def ohlcv(*bars):
    """bars: (hour, minute, open, high, low, close, volume)."""
    return DF({"open": [b[2] for b in bars], "high": [b[3] for b in bars], "low": [b[4] for b in bars],
               "close": [b[5] for b in bars], "volume": [b[6] for b in bars]},
              index=at(*[(b[0], b[1]) for b in bars]))


def five_minute():
    return DF(ohlcv((10, 0, 1.0, 2.0, 0.5, 1.5, 10.0), (10, 5, 1.5, 3.0, 1.0, 2.0, 20.0)), time_frame="5m")


def mixed():
    return DF({"f": [1.0], "i": [1], "b": [True], "s": ["x"]})


# -- bar dicts on a range-index frame -----------------------------------------

def test_append_returns_the_frame_and_grows_it():
    df = mixed()
    assert df.append({"f": 2.5, "i": 7, "b": False, "s": "y"}) is df
    assert df.append(other={"s": "z", "b": True, "i": 8, "f": 3.0}) is df  # key order is free
    assert len(df) == 3
    c = cells(df)
    assert c["f"] == [1.0, 2.5, 3.0] and c["i"] == [1, 7, 8] and c["b"] == [True, False, True]
    assert c["s"] == ["x", "y", "z"] and c["__index__"] == [0, 1, 2]


@pytest.mark.parametrize("missing", [None, pelmo.NA, float("nan"), np.float64("nan")])
def test_missing_values_store_missing_cells(missing):
    df = mixed()
    df.append({"f": missing, "i": missing, "b": missing, "s": missing})
    c = cells(df)
    assert math.isnan(c["f"][1])
    assert [c["i"][1], c["b"][1], c["s"][1]] == [pelmo.NA] * 3


@pytest.mark.parametrize("bar, exc, text", [
    ({"f": 1.0, "i": 1, "b": True, "s": "x", "ts": 5}, ValueError,
     f'append(dict): unknown key "ts" {EM} not a column of the frame nor its index'),
    ({"f": 1.0, "i": 1, "b": True}, ValueError,
     f'append(dict): missing column "s" {EM} every data column must be provided'),
    ({"f": 1.0, "i": 1.5, "b": True, "s": "x"}, TypeError, None),
    ({"f": 1.0, "i": 1, "b": True, "s": 3}, TypeError, None),
    ({1: 1.0}, TypeError, None),
])
def test_bad_bars_are_refused_before_anything_changes(bar, exc, text):
    df = mixed()
    before = cells(df)
    with pytest.raises(exc) as info:
        df.append(bar)
    if text is not None:
        assert str(info.value) == text
    assert cells(df) == before


def test_a_cached_directive_column_is_not_a_bar_key():
    df = DF({"close": [1.0, 2.0], "ema:3": [1.0, 1.5]})
    t.frame_mark_cached(df, "ema:3", 2)
    with pytest.raises(ValueError) as info:
        df.append({"close": 3.0, "ema:3": 2.0})
    assert str(info.value) == f'append(dict): "ema:3" is a cached directive column {EM} recomputed by fulfill, not set per bar'
    df.append({"close": 3.0})
    same(cells(df)["ema:3"], [1.0, 1.5, float("nan")])
    assert t.frame_state(df)["computed"]["ema:3"][0] == 2  # stale


def test_a_dict_subclass_is_a_bar():
    class Bar(dict):
        pass
    df = DF({"close": [1.0]})
    df.append(Bar(close=2.0))
    assert cells(df)["close"] == [1.0, 2.0]


def test_other_kinds_are_refused():
    df = DF({"close": [1.0]})
    for other in [[1.0], (1.0,), 1.0, None, "close"]:
        with pytest.raises(TypeError, match=re.escape("append expects a DataFrame, a Row, or a bar dict") + "$"):
            df.append(other)
    with pytest.raises(TypeError):
        df.append()


def test_signature():
    assert str(inspect.signature(DF.append)) == "(self, /, other)"


# -- frames and rows ----------------------------------------------------------

def test_appending_frames_takes_every_physical_row():
    df = DF({"close": [1.0, 2.0]})
    hidden = DF({"close": [4.0, 5.0, 6.0, 7.0, 8.0]}, window=1, max_lookback=2)  # shows 1 of 3 kept rows
    df.append(hidden)
    assert cells(df)["close"] == [1.0, 2.0, 6.0, 7.0, 8.0]
    assert cells(df)["__index__"] == [0, 1, 2, 3, 4]  # the kept rows' own labels
    # Now labelled by integers, the frame refuses its own labels again; a
    # frame with a range index takes a second copy of its rows.
    with pytest.raises(ValueError, match=re.escape(REPEATED.format(0))):
        df.append(df)
    same = DF({"close": [1.0, 2.0]})
    same.append(same)
    assert cells(same)["close"] == [1.0, 2.0] * 2


def test_a_missing_column_is_padded_and_an_extra_one_refused():
    df = DF({"a": [1.0], "b": [1]})
    df.append(DF({"a": [2.0]}))
    assert cells(df)["b"] == [1, pelmo.NA]
    with pytest.raises(ValueError) as info:
        df.append(DF({"a": [2.0], "x\"": [1.0]}))
    assert str(info.value) == NEW_COLUMN.format('x\\"')
    assert len(df) == 2


def test_rows():
    src = DF({"a": [1.0, 2.0], "b": [3, 4]}, index=["p", "q"])
    df = DF({"a": [0.0], "b": [0]}, index=["o"])
    df.append(t.frame_row(src, 1))
    assert cells(df) == {"a": [0.0, 2.0], "b": [0, 4], "__index__": ["o", "q"]}
    with pytest.raises(ValueError) as info:
        DF({"a": [0.0]}, index=["o"]).append(t.frame_row(src, 0))
    assert str(info.value) == NEW_COLUMN.format("b")
    with pytest.raises(TypeError, match="No constructor defined"):
        rs.Row()


@pytest.mark.parametrize("labels, bar, label", [
    (["p", "q"], {"k": "q", "a": 2.0}, '"q"'),
    ([10, 20], {"k": 10, "a": 2.0}, "10"),
])
def test_a_label_already_in_an_int_or_str_index_is_refused(labels, bar, label):
    df = DF({"k": labels, "a": [0.0, 1.0]}).set_index("k")
    before = cells(df)
    for other in (bar, DF({"a": [2.0]}, index=[bar["k"]]), t.frame_row(DF({"a": [2.0]}, index=[bar["k"]]), 0)):
        with pytest.raises(ValueError) as info:
            df.append(other)
        assert str(info.value) == REPEATED.format(label)
        assert cells(df) == before
    # The hash follows the appended labels.
    fresh = "r" if isinstance(bar["k"], str) else 30
    df.append({"k": fresh, "a": 2.0})
    with pytest.raises(ValueError, match=re.escape(REPEATED.format(f'"{fresh}"' if fresh == "r" else fresh))):
        df.append({"k": fresh, "a": 3.0})
    assert cells(df)["__index__"] == labels + [fresh]
    if isinstance(fresh, str):
        assert df["a"][fresh] == 2.0  # reachable by its label


def test_a_range_index_that_takes_labels_keeps_them_unique():
    df = DF({"a": [0.0, 1.0]})
    before = cells(df)
    src = DF({"a": [2.0]}, index=[1])
    for other in (src, t.frame_row(src, 0), DF({"a": [2.0, 3.0]}, index=np.array([7, 7], dtype="datetime64[ns]"))):
        with pytest.raises(ValueError) as info:
            df.append(other)
        assert str(info.value) in (REPEATED.format(1), REPEATED.format(7))
        assert cells(df) == before
    df.append(DF({"a": [2.0]}, index=[5]))
    with pytest.raises(ValueError, match=re.escape(REPEATED.format(5)) + "$"):
        df.append(DF({"a": [3.0]}, index=[5]))
    assert cells(df)["__index__"] == [0, 1, 5]


def test_a_float_column_onto_an_int_column_is_refused():
    df = DF({"close": [1.0], "volume": [1]})
    with pytest.raises(TypeError, match=re.escape("cannot append a float64 column onto a int64 column") + "$"):
        df.append(DF({"close": [2.0], "volume": [1.5]}))
    assert len(df) == 1


def test_a_datetime_index_needs_a_name_for_dicts():
    df = DF({"close": [1.0]}, index=at((9, 0)))
    with pytest.raises(ValueError) as info:
        df.append({"close": 2.0})
    assert str(info.value) == UNNAMED


# -- the windowed trim ----------------------------------------------------------

def test_windowed_frame_is_cut_back_at_twice_its_kept_rows():
    df = DF({"close": [0.0, 1.0, 2.0]}, window=3, max_lookback=0)  # retain 3
    df.append({"close": 3.0}).append({"close": 4.0})
    assert df._physical_height == 5
    df.append({"close": 5.0})
    assert df._physical_height == 3
    assert cells(df) == {"close": [3.0, 4.0, 5.0], "__index__": [3, 4, 5]}
    # The cut range index keeps numbering dict bars.
    df.append({"close": 6.0})
    assert cells(df)["__index__"] == [3, 4, 5, 6]


def test_a_long_stream_stays_below_twice_retain():
    df = DF({"close": [0.0]}, window=5, max_lookback=3)  # retain 8
    for i in range(1, 200):
        df.append({"close": float(i)})
        assert df._physical_height < 16
        assert len(df) == min(5, i + 1)
    assert cells(df)["close"][-1] == 199.0
    assert df.ready


def test_a_refresh_failing_at_the_trim_undoes_the_append():
    # The cached column's input is overwritten with text (while no row is
    # hidden: text can't be written over hidden prices): it can no longer be
    # computed, so every append that reaches the trim is refused and leaves
    # the frame as it was, within twice its kept rows.
    df = DF({"close": [1.0, 2.0]}, window=2, max_lookback=1)  # retain 3
    df["ema:2"]
    df["close"] = ["a", "b"]
    df.append({"close": "c"}).append({"close": "d"}).append({"close": "e"})
    before, state = cells(df), t.frame_state(df)
    assert df._physical_height == 5
    for i in range(4):
        with pytest.raises(rs.DirectiveValueError, match="must be a numeric column, got str"):
            df.append({"close": f"x{i}"})
        assert repr(cells(df)) == repr(before) and t.frame_state(df) == state
    # Once the column is written over, appends and the trim go on.
    df["ema:2"] = [0.0, 0.0]
    df.append({"close": "f", "ema:2": 0.0})
    assert df._physical_height == 3 and cells(df)["close"] == ["d", "e", "f"]


def test_a_refresh_failing_at_the_trim_undoes_a_fold():
    # retain 1: one closed row besides the forming period
    df = DF(DF({"close": [1.0, 2.0], "volume": [1.0, 2.0]}, index=at((10, 0), (10, 5))), time_frame="5m",
            window=1, max_lookback=0)
    df["ema:2"]
    df["close"] = ["b"]
    df.append(DF({"close": ["c"], "volume": [3.0]}, index=at((10, 10))))
    before, state = cells(df), t.frame_state(df)
    for minute in (15, 16, 20):
        with pytest.raises(rs.DirectiveValueError):
            df.append(DF({"close": ["d"], "volume": [4.0]}, index=at((10, minute))))
        assert repr(cells(df)) == repr(before) and t.frame_state(df) == state
    # A bar of the forming period reaches no trim and is folded in.
    df.append(DF({"close": ["e"], "volume": [5.0]}, index=at((10, 12))))
    assert cells(df)["volume"][-1] == 8.0


def test_a_users_integer_index_needs_its_key():
    df = DF({"close": [1.0]}, index=[10])
    with pytest.raises(ValueError) as info:
        df.append({"close": 2.0})
    assert str(info.value) == UNNAMED


# -- time-frame frames ------------------------------------------------------------

def test_bars_fold_into_the_forming_row():
    df = five_minute()
    df.append(ohlcv((10, 10, 10.0, 11.0, 9.0, 10.5, 100.0)))
    assert len(df) == 3 and cells(df)["__index__"][2] == np.datetime64("2024-01-02T10:10")
    df.append(ohlcv((10, 12, 12.0, 13.0, 9.5, 12.5, 50.0), (10, 13, 0.0, float("nan"), 9.6, 12.0, 5.0)))
    c = cells(df)
    assert len(df) == 3
    assert [c["open"][2], c["high"][2], c["low"][2], c["close"][2], c["volume"][2]] == [10.0, 13.0, 9.0, 12.0, 155.0]
    df.append(ohlcv((10, 15, 20.0, 21.0, 19.0, 20.5, 5.0)))
    assert len(df) == 4
    assert t.frame_state(df)["base_height"] == 1


@pytest.mark.parametrize("rows, exc, text", [
    (lambda: ohlcv((10, 11, 1.0, 1.0, 1.0, 1.0, 1.0)), ValueError, ORDER),
    (lambda: DF({"open": [1.0], "high": [1.0], "low": [1.0], "close": [1.0], "volume": [1.0]}), ValueError,
     "append to a time_frame DataFrame requires a DatetimeIndex"),
    (lambda: DF({"open": [1.0], "high": [1.0], "low": [1.0], "close": [1.0], "volume": [1.0]},
                index=np.array(["NaT"], dtype="datetime64[ns]")), ValueError, NAT),
    (lambda: DF({"open": [1.0], "high": [1.0], "low": [1.0], "close": [1.0], "volume": [1]},
                index=at((10, 13))), TypeError, "cannot append a int64 column onto a float64 column"),
])
def test_time_frame_refusals_change_nothing(rows, exc, text):
    df = five_minute()
    df.append(ohlcv((10, 12, 12.0, 13.0, 9.5, 12.5, 50.0)))
    before, state = cells(df), t.frame_state(df)
    with pytest.raises(exc) as info:
        df.append(rows())
    assert str(info.value) == text
    assert cells(df) == before and t.frame_state(df) == state


def test_float_volume_is_refused_by_an_int_volume_frame_in_place_too():
    df = DF(DF({"close": [1.0], "volume": [1]}, index=at((10, 0))), time_frame="5m")
    df.append(DF({"close": [2.0], "volume": [3]}, index=at((10, 5))))
    for minute in (6, 10):  # the same period, then a new one
        with pytest.raises(TypeError, match=re.escape("cannot append a float64 column onto a int64 column") + "$"):
            df.append(DF({"close": [2.0], "volume": [3.7]}, index=at((10, minute))))
    assert cells(df)["volume"] == [1, 3]


# -- named datetime index ----------------------------------------------------------

def named_five_minute():
    raw = DF({"ts": at((10, 0), (10, 5)), "close": [1.0, 2.0], "volume": [10.0, 20.0]})
    return DF(raw.set_index("ts"), time_frame="5m")


CLOSED = ("append: bar at {} falls in the period {} that the frame holds as a closed bar; build the frame with "
          "cumulate() from finer bars to keep its last period open")


def test_a_bar_in_the_period_of_the_last_built_row_is_refused():
    df = named_five_minute()
    df["close + 1"]
    before, state = cells(df), t.frame_state(df)
    for bar in ({"ts": "2024-01-02 10:07", "close": 3.0, "volume": 1.0},
                DF({"close": [3.0], "volume": [1.0]}, index=at((10, 7)))):
        with pytest.raises(ValueError) as info:
            df.append(bar)
        assert str(info.value) == CLOSED.format("2024-01-02 10:07:00", "2024-01-02 10:05:00")
        assert cells(df) == before and t.frame_state(df) == state
    df.append({"ts": "2024-01-02 10:10", "close": 3.0, "volume": 1.0})
    assert cells(df)["__index__"][2] == np.datetime64("2024-01-02T10:10")


def test_set_index_names_the_index_after_the_column():
    df = DF({"ts": at((10, 0), (10, 5)), "close": [1.0, 2.0]}).set_index("ts")
    assert df.columns == ["close"]
    assert str(inspect.signature(DF.set_index)) == "(self, /, keys)"
    with pytest.raises(KeyError):
        df.set_index("nope")


def test_dict_bars_on_a_named_datetime_index_fold():
    df = named_five_minute()
    df.append({"ts": "2024-01-02 10:10", "close": 3.0, "volume": 1.0})
    df.append({"close": 4.0, "volume": 2.0, "ts": pelmo.Timestamp("2024-01-02 10:12")})
    df.append({"ts": np.datetime64("2024-01-02T10:15"), "close": 5.0, "volume": 4.0})
    c = cells(df)
    assert c["close"] == [1.0, 2.0, 4.0, 5.0]
    assert c["volume"] == [10.0, 20.0, 3.0, 4.0]
    assert c["__index__"][2:] == [np.datetime64("2024-01-02T10:10"), np.datetime64("2024-01-02T10:15")]


def zoned(zone, wall):
    """A frame of one row whose named index holds the wall time `wall` in `zone`."""
    raw = DF({"ts": np.array([wall], dtype="datetime64[ns]"), "close": [1.0]}).set_index("ts")
    return DF(raw.tz_localize(zone))


NY = "America/New_York"


@pytest.mark.parametrize("zone, label, want", [
    # Wall-clock texts, naive datetimes and dates are read in the zone, as loc reads them.
    (NY, "2013-03-10 12:00", "2013-03-10T16:00"),
    (NY, __import__("datetime").datetime(2013, 3, 10, 12, 0), "2013-03-10T16:00"),
    (NY, __import__("datetime").datetime(2013, 3, 8, 12, 0, 0, 250), "2013-03-08T17:00:00.000250"),
    (NY, __import__("datetime").date(2013, 3, 10), "2013-03-10T05:00"),
    ("+08:00", "2013-03-10 12:00", "2013-03-10T04:00"),
    # Instants stay instants.
    (NY, "2013-03-10T12:00:00+00:00", "2013-03-10T12:00"),
    (NY, "2013-03-10T12:00:00Z", "2013-03-10T12:00"),
    (NY, __import__("datetime").datetime(2013, 3, 10, 12, 0, tzinfo=__import__("datetime").timezone.utc),
     "2013-03-10T12:00"),
    (NY, pelmo.Timestamp("2013-03-10 12:00"), "2013-03-10T12:00"),
    (NY, np.datetime64("2013-03-10T12:00"), "2013-03-10T12:00"),
    (NY, int(np.datetime64("2013-03-10T12:00", "ns").astype(np.int64)), "2013-03-10T12:00"),
    # A naive or UTC frame reads wall-clock text as UTC, as before.
    (None, "2013-03-10 12:00", "2013-03-10T12:00"),
    ("UTC", __import__("datetime").datetime(2013, 3, 10, 12, 0), "2013-03-10T12:00"),
])
def test_a_zoned_index_reads_wall_clock_labels_in_its_zone(zone, label, want):
    for read in ("append", "bar_from_dict"):
        df = zoned(zone, "2013-03-09T12:00") if zone else named_utc([10])
        bar = {"ts": label, "close": 2.0}
        got = cells(df.append(bar))["__index__"][1] if read == "append" else cells(t.bar_from_dict(df, bar))["__index__"][0]
        assert got == np.datetime64(want, "ns"), read


@pytest.mark.parametrize("label, wall", [
    ("2013-03-10 02:30", "2013-03-10T02:30"),  # skipped by the spring change
    (__import__("datetime").datetime(2013, 3, 10, 2, 30), "2013-03-10T02:30"),
    ("2013-11-03 01:30", "2013-11-03T01:30"),  # repeated in the autumn
    (__import__("datetime").datetime(2013, 11, 3, 1, 30), "2013-11-03T01:30"),
])
def test_a_wall_time_the_zone_skips_or_repeats_is_refused_as_tz_localize_refuses_it(label, wall):
    with pytest.raises(ValueError) as localized:
        zoned(NY, wall)
    for df in (zoned(NY, "2013-03-09T12:00"), DF(zoned(NY, "2013-03-09T12:00"), time_frame="1h")):
        before, state = cells(df), t.frame_state(df)
        with pytest.raises(ValueError) as info:
            df.append({"ts": label, "close": 2.0})
        assert str(info.value) == str(localized.value)
        assert cells(df) == before and t.frame_state(df) == state


def test_a_daily_zoned_frame_folds_a_wall_clock_bar_into_its_own_day():
    days = np.array(["2013-03-05", "2013-03-06", "2013-03-07"], dtype="datetime64[ns]")
    raw = DF({"ts": days, "close": [1.0, 2.0, 3.0]}).set_index("ts").tz_localize(NY)
    df = DF(raw, time_frame="1d")
    df.append({"ts": "2013-03-08 02:00", "close": 4.0})
    assert cells(df)["__index__"][3] == np.datetime64("2013-03-08T05:00", "ns")  # midnight in New York
    assert len(df) == 4


@pytest.mark.parametrize("bar, text", [
    ({"close": 3.0, "volume": 1.0}, 'append(dict): missing index key "ts" (the bar\'s timestamp)'),
    ({"ts": None, "close": 3.0, "volume": 1.0},
     "cannot use a datetime64[ns] column containing pelmo.NA as an index (a missing label has no datetime64[ns] "
     "representation); drop or fill the NA rows first"),
    ({"ts": "2024-01-02 10:01", "close": 3.0, "volume": 1.0}, ORDER),
])
def test_dict_bar_label_refusals(bar, text):
    df = named_five_minute()
    before = cells(df)
    with pytest.raises(ValueError) as info:
        df.append(bar)
    assert str(info.value) == text
    assert cells(df) == before


# -- bars read straight into the columns --------------------------------------

def named_utc(hours):
    return DF(DF({"ts": at(*[(h, 0) for h in hours]), "close": [float(h) for h in hours]}).set_index("ts"))


@pytest.mark.parametrize("label", [
    np.datetime64("2024-01-02T12:00"),
    np.datetime64("2024-01-02T12:00:00.000000000"),
    np.datetime64("2024-01-02T12", "h"),
    np.datetime64("2024-01-02T12:00:00.000", "ms"),
    np.datetime64("2024-01-02T12:00", "m"),
    np.datetime64(1704196800 // 7200, "2h"),
    pelmo.Timestamp("2024-01-02 12:00"),
    __import__("datetime").datetime(2024, 1, 2, 12, 0),
    __import__("datetime").datetime(2024, 1, 2, 12, 0, tzinfo=__import__("datetime").timezone.utc),
    "2024-01-02 12:00",
])
def test_every_kind_of_bar_timestamp_gives_the_same_label(label):
    df = named_utc([10, 11])
    df.append({"ts": label, "close": 12.0})
    assert cells(df)["__index__"][2] == np.datetime64("2024-01-02T12:00")


def test_timestamps_beyond_the_nanosecond_range_or_nat_are_refused_as_before():
    import datetime
    df = named_utc([10])
    before = cells(df)
    with pytest.raises(ValueError, match="outside the datetime64"):
        df.append({"ts": np.datetime64("2300-01-01", "D"), "close": 1.0})
    with pytest.raises(ValueError, match="NaT"):
        df.append({"ts": np.datetime64("NaT"), "close": 1.0})
    with pytest.raises(ValueError):
        df.append({"ts": datetime.datetime(2300, 1, 1), "close": 1.0})
    assert cells(df) == before
    # A week-unit and a multi-unit datetime64 convert exactly.
    df.append({"ts": np.datetime64(2819, "W"), "close": 1.0})
    assert cells(df)["__index__"][1] == np.datetime64(2819, "W").astype("datetime64[ns]")


def test_an_index_named_like_a_column_still_refuses_an_unknown_key():
    df = DF(DF({"ts": at((10, 0)), "close": [1.0]}).set_index("ts"))
    df["ts"] = [2.0]
    before = cells(df)
    with pytest.raises(ValueError, match="unknown key"):
        df.append({"ts": "2024-01-02 11:00", "close": 1.0, "x": 1.0})
    assert cells(df) == before


def test_a_dict_changed_by_a_value_conversion_is_read_safely():
    class Sneaky:
        def __init__(self, bar):
            self.bar = bar

        def __float__(self):
            self.bar.clear()
            return 2.0

    df = DF({"a": [1.0], "s": ["x"]})
    bar = {}
    bar["a"] = Sneaky(bar)
    bar["s"] = "a text longer than sixteen characters, " * 2
    df.append(bar)
    c = cells(df)
    assert c["a"] == [1.0, 2.0] and c["s"][1] == "a text longer than sixteen characters, " * 2


def test_a_key_whose_comparison_appends_to_other_frames_is_read_safely():
    others = [DF({f"c{i}": [0.0], f"d{i}": [0.0]}) for i in range(6)]

    class Open(str):  # "open", appending to other frames as it compares
        def __hash__(self):
            return hash("open")

        def __eq__(self, other):
            for i, o in enumerate(others):
                o.append({f"c{i}": 1.0, f"d{i}": 2.0})
            return str(self) == other

    df = DF({"open": [0.0], "high": [0.0], "low": [0.0], "close": [0.0]})
    df.append({Open("open"): 1.0, "high": 2.0, "low": 3.0, "close": 4.0})
    df.append({"open": 5.0, "high": 6.0, "low": 7.0, "close": 8.0})
    c = cells(df)
    assert [c[k][1:] for k in ("open", "high", "low", "close")] == [[1.0, 5.0], [2.0, 6.0], [3.0, 7.0], [4.0, 8.0]]
    assert all(len(o) > 1 for o in others)


def test_bars_read_alike_whatever_their_key_order_or_key_objects():
    class Key(str):
        pass

    df = DF({"open": [0.0], "close": [0.0], "volume": [0.0]})
    fresh = "".join(["clo", "se"])  # equal to "close", another object
    bars = [{"open": 1.0, "close": 2.0, "volume": 3.0}, {"volume": 6.0, "close": 5.0, "open": 4.0},
            {"open": 7.0, "close": 8.0, "volume": 9.0}, {"open": 10.0, fresh: 11.0, "volume": 12.0},
            {Key("open"): 13.0, "close": 14.0, "volume": 15.0}, {"open": 16.0, "close": 17.0, "volume": 18.0}]
    for bar in bars:
        df.append(bar)
    c = cells(df)
    assert [c[k][1:] for k in ("open", "close", "volume")] == [[1.0 + 3 * i + j for i in range(6)] for j in range(3)]


def test_a_column_turned_plain_is_a_bar_key_from_then_on():
    df = DF({"close": [1.0, 2.0, 3.0]})
    df["ma:2"]
    df.append({"close": 4.0})
    df.append({"close": 5.0})
    df["ma:2"] = [0.0] * 5
    with pytest.raises(ValueError, match=re.escape(f'append(dict): missing column "ma:2" {EM}')):
        df.append({"close": 6.0})
    df.append({"close": 6.0, "ma:2": 1.0})
    assert cells(df)["ma:2"][-1] == 1.0 and len(df) == 6


def test_bars_of_many_columns_and_every_dtype():
    cols = {f"c{i}": [float(i)] for i in range(20)}
    cols.update({"i": [1], "i32": np.array([1], dtype=np.int32), "b": [True], "s": ["x"],
                 "d": np.array(["2024-01-01"], dtype="datetime64[ns]"), "f32": np.array([1.0], dtype=np.float32)})
    df = DF(cols)
    bar = {f"c{i}": float(i) + 0.5 for i in range(20)}
    bar.update({"i": 2, "i32": 3, "b": False, "s": "y", "d": np.datetime64("2024-01-02"), "f32": 2.5})
    df.append(bar)
    c = cells(df)
    assert [c[f"c{i}"][1] for i in range(20)] == [i + 0.5 for i in range(20)]
    assert (c["i"][1], c["i32"][1], c["b"][1], c["s"][1], c["f32"][1]) == (2, 3, False, "y", 2.5)
    assert c["d"][1] == np.datetime64("2024-01-02")
    with pytest.raises(OverflowError):
        df.append({**bar, "i32": 2**40})
    assert len(df) == 2


def test_a_windowed_read_keeps_its_rows_through_later_appends():
    df = DF({"close": [float(i) for i in range(10)]}, window=4, max_lookback=2)
    s = df["close"]
    m = df["ma:2"]
    for i in range(30):
        df.append({"close": 100.0 + i})
    assert s.to_numpy().tolist() == [6.0, 7.0, 8.0, 9.0]
    assert s.index.tolist() == [6, 7, 8, 9]
    assert m.to_numpy().tolist() == [5.5, 6.5, 7.5, 8.5]
    now = df["close"]
    assert now.to_numpy().tolist() == [126.0, 127.0, 128.0, 129.0] and now.index.tolist() == [36, 37, 38, 39]
    now[0] = -1.0  # a write into the read copies it; the frame keeps its value
    assert now[0] == -1.0 and df["close"][0] == 126.0

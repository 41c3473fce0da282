"""A refusal says what happened and what to do; a time-frame frame labels a
period by its start up to the ends of the nanosecond range; -0 names the
column 0 names."""

import datetime

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

DF = rs.DataFrame
RANGE = "is outside the datetime64[ns] range (1677-09-21 to 2262-04-11)"


def trimmed_frame(margin=0):
    """A windowed frame whose margin is shorter than ema:20's warm-up: the
    trim drops the column's record."""
    df = DF({"close": np.arange(1.0, 31.0)}, window=8, max_lookback=margin)
    df["ema:20"]
    for i in range(8):  # the eighth bar brings 16 rows: the trim
        df.append({"close": 100.0 + i})
    return df


def dated_tail():
    """A tail of 10 rows of a frame with ema:20 cached: the slice drops the
    column's record."""
    ts = np.datetime64("2024-01-01T00:00", "ns") + np.arange(30) * np.timedelta64(1, "m")
    df = DF({"ts": ts, "close": np.arange(1.0, 31.0)}).set_index("ts")
    df["ema:20"]
    return df.tail(10)


NEXT_DATED = {"ts": np.datetime64("2024-01-02T00:00", "ns"), "close": 1.0}


def trimmed_frame_bar():
    trimmed_frame().append({"close": 200.0})


def tail_bar():
    dated_tail().append(NEXT_DATED)


def tail_of_tail_bar():
    dated_tail().tail(8).copy().append(NEXT_DATED)


def slice_of_trimmed_bar():
    # As trimmed_frame, under a dated index so that a tail of it takes bars.
    minute = np.timedelta64(1, "m")
    ts = np.datetime64("2024-01-01T00:00", "ns") + np.arange(30) * minute
    df = DF(DF({"ts": ts, "close": np.arange(1.0, 31.0)}).set_index("ts"), window=8, max_lookback=0)
    df["ema:20"]
    for i in range(8):
        df.append({"ts": ts[-1] + (i + 1) * minute, "close": 100.0 + i})
    DF(df.tail(3)).append(NEXT_DATED)


def bar_dated(when):
    df = DF({"ts": rs.to_datetime(["2024-01-01T00:00"]), "close": [1.0]}).set_index("ts")
    return lambda: df.append({"ts": when, "close": 2.0})


def day_bar_before_first_whole_day():
    at = np.array(["1677-09-21T16:21:30"], dtype="datetime64[ns]")
    DF({"close": [1.0]}, index=at).cumulate("1d")


def empty_cumulate():
    DF({"close": np.array([], dtype=np.float64)}, index=np.array([], dtype="datetime64[ns]")).cumulate("5m")


REFUSALS = [
    ("trimmed directive column", trimmed_frame_bar, ValueError,
     'append(dict): missing column "ema:20" \u2014 it was a cached directive column, but its warm-up (19 rows) is '
     "longer than the rows the frame keeps (window 8 + max_lookback 0), so the window's trim dropped its record and "
     "it is plain data now; build the frame with max_lookback of at least 19, or append a Row or a one-row "
     "DataFrame, which pads the plain column"),
    ("directive column a tail dropped", tail_bar, ValueError,
     'append(dict): missing column "ema:20" \u2014 it was a cached directive column, but its warm-up (19 rows) is '
     "longer than the slice's 10 rows, so the slice dropped its record and it is plain data now; append a Row or a "
     "one-row DataFrame, which pads the plain column"),
    # Told the same however many cuts, copies or frames came after the cut.
    ("a copy of a tail of a tail", tail_of_tail_bar, ValueError,
     'append(dict): missing column "ema:20" \u2014 it was a cached directive column, but its warm-up (19 rows) is '
     "longer than the slice's 10 rows, so the slice dropped its record and it is plain data now; append a Row or a "
     "one-row DataFrame, which pads the plain column"),
    ("a frame over a tail of a trimmed frame", slice_of_trimmed_bar, ValueError,
     'append(dict): missing column "ema:20" \u2014 it was a cached directive column, but its warm-up (19 rows) is '
     "longer than the rows the windowed frame it came from kept (window 8 + max_lookback 0), so that frame's trim "
     "dropped its record and it is plain data now; build that frame with max_lookback of at least 19, or append a "
     "Row or a one-row DataFrame, which pads the plain column"),
    ("empty cumulate", empty_cumulate, ValueError,
     "cannot cumulate an empty frame: it has no rows to resample (append bars first)"),
    ("two-byte character", lambda: DF({"close": [1.0]})["close+\u00e9"], rs.DirectiveSyntaxError,
     "unexpected token '\u00e9' (line 1, column 7)"),
    ("three-byte character", lambda: DF({"close": [1.0]})["\u20ac"], rs.DirectiveSyntaxError,
     "unexpected token '\u20ac' (line 1, column 1)"),
    ("datetime", bar_dated(datetime.datetime(9999, 12, 31)), ValueError, f'timestamp "9999-12-31T00:00:00" {RANGE}'),
    ("aware datetime", bar_dated(datetime.datetime(1000, 1, 1, tzinfo=datetime.timezone.utc)), ValueError,
     f'timestamp "1000-01-01T00:00:00+00:00" {RANGE}'),
    ("text label", bar_dated("9999-12-31"), ValueError, f'timestamp "9999-12-31" {RANGE}'),
    ("text label before", bar_dated("1677-09-20 23:00"), ValueError, f'timestamp "1677-09-20 23:00" {RANGE}'),
    ("NumPy datetime64", bar_dated(np.datetime64("9999-12-31")), ValueError, f"datetime64 value 9999-12-31 {RANGE}"),
    ("Timestamp text", lambda: rs.Timestamp("9999-12-31"), ValueError, f'timestamp "9999-12-31" {RANGE}'),
    ("int", bar_dated(2**70), ValueError, f"timestamp {2**70} ns {RANGE}"),
    ("period before the range", day_bar_before_first_whole_day, ValueError,
     "cannot place the bar at 1677-09-21 16:21:30 in a 1d period: the period starts before the datetime64[ns] range "
     "(1677-09-21 to 2262-04-11); drop the bars before the range's first whole period"),
]


@pytest.mark.parametrize("what,call,exc,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusal_says_what_happened(what, call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert info.value.args[0] == message


def test_the_remedies_named_take_the_bar():
    # A Row or a one-row frame pads the plain column; a margin as long as
    # the warm-up keeps the column cached.
    for frame, bar in ((trimmed_frame, {"close": 200.0}), (dated_tail, NEXT_DATED)):
        df = frame()
        row = DF({k: [v] for k, v in bar.items()})
        if "ts" in bar:
            row = row.set_index("ts")
        df.append(row)
        df.append(row.iloc[0])
        assert np.isnan(df["ema:20"].to_numpy()[-2:]).all()
        assert not df.is_computed("ema:20")
    df = trimmed_frame(margin=19)
    df.append({"close": 200.0})
    assert df.is_computed("ema:20")


def test_an_invalid_text_is_still_no_timestamp():
    with pytest.raises(KeyError, match='invalid datetime label "2024-02-30"'):
        bar_dated("2024-02-30")()


# (time frame, the bar, its period start): near both ends of the range.
LABELS = [
    ("1h", "2262-04-10T16:21:30", "2262-04-10T16:00:00"),
    ("1d", "2262-04-11T20:00:00", "2262-04-11T00:00:00"),
    ("5m", "2262-04-11T23:47:16", "2262-04-11T23:45:00"),
    ("1h", "1677-09-21T01:30:00", "1677-09-21T01:00:00"),
    ("1d", "1677-09-22T12:00:00", "1677-09-22T00:00:00"),
]


@pytest.mark.parametrize("tf,bar,start", LABELS)
def test_a_new_period_is_labelled_by_its_start(tf, bar, start):
    want = np.datetime64(start, "ns")
    at = np.array([bar], dtype="datetime64[ns]")
    assert DF({"close": [2.0]}, index=at).cumulate(tf).index[-1] == want
    before = np.array([want - np.timedelta64(1, "s")])
    live = DF({"close": [1.0]}, index=before, time_frame=tf)
    live.append(DF({"close": [2.0]}, index=at))
    assert live.index[-1] == want
    assert live["close"].to_numpy()[-1] == 2.0


def test_minus_zero_names_the_column_zero_names():
    df = DF({"close": np.arange(1.0, 40.0)})
    a = df["t3:5,-0.0"].to_numpy()
    b = df["t3:5,0"].to_numpy()
    assert df.columns == ["close", "t3:5,0"]
    assert a.tobytes() == b.tobytes()
    assert df["close/-0"].name == "close/0"
    assert np.all(df["close/0"].to_numpy() == np.inf)
    # The negated 0 is -0.0, and keeps a name of its own.
    assert df["close/- 0"].name == "close/-(0)"
    assert np.all(df["close/-(0)"].to_numpy() == -np.inf)

"""The DataFrame constructor: argument conversion, then column list, source,
index, dtype, window and time frame, in that order."""

import inspect
import re

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
EM = "\u2014"

D = {"a": [1.0, 2.0], "b": [3, 4]}
TEN = {"close": [float(i) for i in range(10)], "open": list(range(10))}
NEEDS_BOUND = (f"a windowed frame needs its lookback bound {EM} pass max_lookback= (an int, or a list of "
               "indicator directives to derive it from)")
NOT_DATETIME = "time_frame requires a DatetimeIndex (build one with to_datetime(df[col]) then df.set_index(col))"
UNSORTED = "time_frame requires a monotonic (time-sorted) DatetimeIndex; sort the bars by time first"
BAD_DATA = ("DataFrame(data): data must be a dict of columns or a pelmo DataFrame (for a pandas DataFrame use "
            "DataFrame.from_pandas)")


MIXED = {"f": [1.0, 2.0], "s": ["x", "y"], "b": [True, False]}


def minutes(*values):
    return np.array([f"2024-01-02T09:{m:02d}" for m in values], dtype="datetime64[ns]")


def state(df):
    return t.frame_state(df)


def message(info):
    # A KeyError's str() is the repr of its text.
    return info.value.args[0]


# -- refusals, in the order the constructor checks ----------------------------

REFUSALS = [
    # argument conversion comes first, in parameter order
    ((42,), dict(columns=[], window="3"), TypeError, "DataFrame() argument 'window' must be int, not str"),
    ((D,), dict(columns="a"), TypeError,
     "DataFrame() argument 'columns' must be a sequence of str (a list or a tuple), not str"),
    ((D,), dict(columns=["a", 1]), TypeError,
     "DataFrame() argument 'columns' must be a sequence of str (a list or a tuple), but item 1 is int"),
    ((D,), dict(columns={"a": 1}), TypeError,
     "DataFrame() argument 'columns' must be a sequence of str (a list or a tuple), not dict"),
    ((D,), dict(cumulators=[("a", "sum")]), TypeError, "DataFrame() argument 'cumulators' must be dict, not list"),
    ((D,), dict(dtype=5), TypeError, "DataFrame() argument 'dtype' must be str, not int"),
    ((D,), dict(window=-1), ValueError, "DataFrame() argument 'window' must not be negative, got -1"),
    ((D,), dict(window=2**64), ValueError,
     "DataFrame() argument 'window' does not fit in 64 bits, got 18446744073709551616"),
    ((D,), dict(window=True), TypeError, "DataFrame() argument 'window' must be int, not bool"),
    ((D,), dict(window=3, max_lookback="ma:50"), TypeError,
     "DataFrame() argument 'max_lookback' must be a LookbackBound (Count | Directives), not str: "
     "LookbackBound::Count takes a non-negative int, LookbackBound::Directives a list or tuple of directive str"),
    ((D,), dict(window=3, max_lookback=2.5), TypeError,
     "DataFrame() argument 'max_lookback' must be a LookbackBound (Count | Directives), not float: "
     "LookbackBound::Count takes a non-negative int, LookbackBound::Directives a list or tuple of directive str"),
    ((), dict(), TypeError, "DataFrame() missing required argument 'data'"),
    ((D,), dict(colums=["a"]), TypeError, "DataFrame() got an unexpected keyword argument 'colums'"),
    ((D, None), dict(columns=["a"]), TypeError, "DataFrame() got multiple values for argument 'columns'"),
    # step 1: the column list, before the data is looked at
    ((42,), dict(columns=[]), ValueError, "columns must not be empty"),
    ((D,), dict(columns=["b", "a", "b"]), ValueError, 'duplicate column "b" in columns'),
    # step 2: the source
    ((D,), dict(columns=["c"]), KeyError, 'column "c" not found'),
    (([1, 2],), dict(), TypeError, BAD_DATA),
    ((42,), dict(), TypeError, BAD_DATA),
    (({"a": [1.0], "b": [1, 2]},), dict(), ValueError, 'column "b" has length 2 but frame height is 1'),
    (({1: [1.0]},), dict(), TypeError, "DataFrame(data) column name must be str, not int"),
    (({"a": object()},), dict(), TypeError,
     "column values must be a 1-D numeric array, a list of numbers, or a list of strings"),
    # step 3: the index
    ((D,), dict(index=[1, 2, 3]), ValueError, "index length 3 != frame height 2"),
    ((D,), dict(index=[1.0, 2.0]), TypeError,
     "cannot use a float64 column as an index (only datetime / int64 / string)"),
    ((D,), dict(index=[1, 1]), ValueError,
     "cannot use a int64 column with duplicate labels as an index (label access assumes unique labels)"),
    # step 4: the dtype
    ((D,), dict(dtype="object"), ValueError, 'pelmo has no object dtype; use "str" for text columns'),
    ((D,), dict(dtype="decimal"), ValueError, 'unknown dtype "decimal"'),
    # step 5: window and lookback
    ((D,), dict(window=0), ValueError, "window must be a positive integer"),
    ((D,), dict(window=0, max_lookback=["ma50"]), ValueError, "window must be a positive integer"),
    ((D,), dict(window=3), ValueError, NEEDS_BOUND),
    ((D,), dict(max_lookback=5), ValueError, f"max_lookback only applies to a windowed frame {EM} pass window="),
    ((D,), dict(max_lookback=[]), ValueError, f"max_lookback only applies to a windowed frame {EM} pass window="),
    ((D,), dict(window=3, max_lookback=["ma50"]), ValueError, 'unknown command "ma50"'),
    ((D,), dict(window=2**64 - 1, max_lookback=1), ValueError,
     "window + max_lookback is too large: the rows kept must fit in 64 bits (window 18446744073709551615, "
     "lookback margin 1)"),
    # step 6: time frame and cumulators
    ((D,), dict(time_frame="1h"), ValueError, NOT_DATETIME),
    ((D,), dict(time_frame="1h", index=["x", "y"]), ValueError, NOT_DATETIME),
    ((D,), dict(time_frame="5M"), ValueError, '"5M" is an invalid time frame'),
    ((D,), dict(time_frame=5), TypeError, "time_frame must be a TimeFrame or a label string like '5m'"),
    ((D,), dict(time_frame="1h", index=minutes(2, 1)), ValueError, UNSORTED),
    ((D,), dict(time_frame="1h", index=minutes(1, 2), cumulators={"x": "sum"}), ValueError,
     'cumulators: column "x" does not exist in the frame'),
    ((D,), dict(time_frame="1h", index=minutes(1, 2), cumulators={"a": "First"}), ValueError,
     "unknown aggregator 'First'"),
    # a cumulator that can never apply to its column's dtype
    ((MIXED,), dict(time_frame="1h", index=minutes(1, 2), cumulators={"f": "sum", "s": "sum"}), TypeError,
     "cannot sum a str column"),
    ((MIXED,), dict(time_frame="1h", index=minutes(1, 2), cumulators={"b": "max"}), TypeError,
     "cannot max a bool column"),
    (({"f": [1.0, 2.0]},), dict(time_frame="1h", index=minutes(1, 2), cumulators={"f": "min"}, dtype="float32"),
     TypeError,
     "cannot min a float32 column"),
    ((D,), dict(cumulators={"volume": "sum"}), ValueError, "cumulators requires time_frame"),
    ((D,), dict(cumulators={}), ValueError, "cumulators requires time_frame"),
]


def test_cumulators_first_and_last_apply_to_every_dtype():
    df = DF(MIXED, index=minutes(1, 2), time_frame="1m", cumulators={"s": "first", "b": "last", "f": "sum"})
    df.append(DF({"f": [3.0, 4.0], "s": ["z", "w"], "b": [True, False]},
                 index=np.array(["2024-01-02T09:03", "2024-01-02T09:03:30"], dtype="datetime64[ns]")))
    assert t.frame_cells(df) == {"f": [1.0, 2.0, 7.0], "s": ["x", "y", "z"], "b": [True, False, False],
                                 "__index__": list(minutes(1, 2, 3))}


@pytest.mark.parametrize("args,kwargs,exc,text", REFUSALS)
def test_refusals(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        DF(*args, **kwargs)
    assert type(info.value) is exc  # the directive classes are not used here
    assert message(info) == text


def test_signature_and_help():
    assert str(inspect.signature(DF)) == (
        "(data, columns=None, index=None, time_frame=None, cumulators=None, dtype=None, window=None, "
        "max_lookback=None)")
    assert DF.__module__ == "pelmo_rs"
    assert DF.__doc__.startswith("``pelmo.DataFrame``")


# -- sources -------------------------------------------------------------------

def test_dict_order_and_selection():
    assert DF({"close": [1.0], "open": [2.0]}).columns == ["close", "open"]
    assert DF({"a": [1], "b": [2]}, columns=["b"]).columns == ["b"]
    assert DF({"a": [1], "b": [2]}, columns=("b", "a")).columns == ["b", "a"]
    # every argument by position, None as absent
    df = DF(D, None, None, None, None, None, None, None)
    assert df.shape == (2, 2) and df.dtypes == {"a": "float64", "b": "int64"}
    assert DF({}).shape == (0, 0)


def test_dict_changed_while_converting_keeps_the_snapshot():
    d = {}

    class Sneaky:
        def __index__(self):
            d["late"] = [1, 2]
            return 7

    d["a"] = [Sneaky(), 2]
    df = DF(d)
    assert df.columns == ["a"]


def test_numpy_and_series_columns():
    x = np.arange(5, dtype=np.float64)
    df = DF({"x": x, "y": x.astype(np.float32), "z": x > 2})
    assert df.dtypes == {"x": "float64", "y": "float32", "z": "bool"}
    assert len(df) == 5


def test_copy_of_a_frame_keeps_rows_records_and_time_frame():
    src = DF(TEN, index=minutes(*range(10)), time_frame="5m", window=3, max_lookback=2)
    t.frame_mark_cached(src, "close", 5, 1)
    out = DF(src)
    assert state(out)["window"] is None
    assert len(out) == out._physical_height == 5  # the hidden margin too
    assert state(out)["time_frame"] == "5m"
    assert state(out)["computed"] == {"close": (5, 1, 0, True)}


def test_copy_with_columns_narrows_the_raw_bars_and_drops_records():
    src = DF(TEN, index=minutes(*range(10)), time_frame="5m")
    bars = DF(TEN, index=minutes(*range(10)))
    t.frame_set_base(src, bars, 202401020905)
    t.frame_mark_cached(src, "open", 10)
    out = DF(src, columns=["close"])
    s = state(out)
    assert out.columns == ["close"]
    assert s["base_columns"] == ["close"] and s["base_height"] == 10
    assert s["forming_key"] is None
    assert s["time_frame"] == "5m"
    assert s["computed"] == {}
    # the whole copy keeps the forming key
    assert state(DF(src))["forming_key"] == 202401020905

    narrow = DF(TEN, index=minutes(*range(10)), time_frame="5m")
    t.frame_set_base(narrow, DF({"close": [1.0]}, index=minutes(9)))
    with pytest.raises(KeyError) as info:
        DF(narrow, columns=["open"])
    # Refused with why: the raw bars later bars fold into lack the column.
    assert message(info) == ('column "open" is not in the raw bars of the forming period, which bars appended to the '
                             'new frame fold into \u2014 leave it out of columns or copy every column with '
                             'DataFrame(frame)')


@pytest.mark.parametrize("kwargs", [dict(dtype="float32"), dict(index=[5, 6, 7, 8, 9, 10, 11, 12, 13, 14])])
def test_rebuilding_steps_turn_cached_columns_plain(kwargs):
    src = DF(TEN)
    t.frame_mark_cached(src, "close", 10)
    out = DF(src, **kwargs)
    assert state(out)["computed"] == {}
    assert out.columns == ["close", "open"]


def test_source_stays_unchanged():
    src = DF(TEN, window=3, max_lookback=2)
    DF(src, columns=["open"], dtype="float64", window=1, max_lookback=0)
    assert src.columns == ["close", "open"] and src.dtypes["open"] == "int64"
    assert state(src)["window"] == (3, 5) and src._physical_height == 5


# -- index and dtype -------------------------------------------------------------

def test_index_kinds():
    assert list(DF(D, index=["x", "y"]).index) == ["x", "y"]
    assert DF(D, index=np.array([7, 9])).index.tolist() == [7, 9]
    idx = minutes(1, 2)
    df = DF(D, index=idx)
    assert df.index.dtype == np.dtype("datetime64[ns]") and (df.index == idx).all()
    assert df.tz is None


@pytest.mark.parametrize("index", [[], (), np.array([], dtype=np.int64)])
def test_empty_index_is_an_empty_integer_index(index):
    df = DF({"a": []}, index=index)  # an empty list reads as bool, no index kind
    assert len(df) == 0 and df.index.dtype == np.dtype("int64") and df.index.tolist() == []


def test_empty_datetime_index_keeps_its_kind():
    df = DF({"a": []}, index=np.array([], dtype="datetime64[ns]"), time_frame="1m")
    assert len(df) == 0 and df.index.dtype == np.dtype("datetime64[ns]")


def test_dtype_casts_every_column():
    df = DF({"a": [1, 2], "b": [True, False]}, dtype="float32")
    assert df.dtypes == {"a": "float32", "b": "float32"}
    with pytest.raises(ValueError):
        DF({"a": ["x"]}, dtype="int64")


# -- windowed frames -------------------------------------------------------------

@pytest.mark.parametrize("rows,phys,ready", [(10, 5, True), (4, 4, False), (5, 5, True)])
def test_window_keeps_retain_rows(rows, phys, ready):
    df = DF({"x": list(range(rows))}, window=3, max_lookback=2)
    assert df._physical_height == phys
    assert len(df) == min(3, rows)
    assert df.ready is ready
    assert df.index.tolist() == list(range(rows))[-3:]
    assert state(df)["window"] == (3, 5)


@pytest.mark.parametrize("bound,margin", [
    (["atr:14", "ma:50"], 49), ([], 0), (("ma:5",), 4), (np.int64(6), 6), (0, 0),
])
def test_lookback_bound(bound, margin):
    df = DF({"x": list(range(100))}, window=1, max_lookback=bound)
    assert state(df)["window"] == (1, 1 + margin)
    assert df._physical_height == 1 + margin


def test_window_cut_drops_records_that_no_longer_warm_up():
    src = DF(TEN)
    t.frame_mark_cached(src, "close", 10, 2)
    t.frame_mark_cached(src, "open", 10, 4)
    out = DF(src, window=2, max_lookback=1)
    assert state(out)["computed"] == {"close": (3, 2, 7, True)}


def test_window_of_a_windowed_source_starts_again():
    wf = DF(TEN, window=2, max_lookback=3)
    out = DF(wf)
    assert len(out) == 5 and state(out)["window"] is None
    again = DF(wf, window=4, max_lookback=0)
    assert len(again) == 4 and again._physical_height == 4


# -- time frames -------------------------------------------------------------------

def test_time_frame_accepts_equal_neighbours_and_constants():
    df = DF(D, index=minutes(1, 1), time_frame=rs.TimeFrame.m5)
    s = state(df)
    assert s["time_frame"] == "5m" and s["base_columns"] is None and s["forming_key"] is None
    assert state(DF(D, index=minutes(1, 2), time_frame="1H", cumulators={"b": "max"}))["time_frame"] == "1h"


def test_time_frame_replaces_a_copied_state_and_checks_again():
    src = DF(TEN, index=minutes(*range(10)), time_frame="5m")
    t.frame_set_base(src, DF(TEN, index=minutes(*range(10))), 1)
    out = DF(src, time_frame="1h")
    s = state(out)
    assert s["time_frame"] == "1h" and s["base_columns"] is None and s["forming_key"] is None
    with pytest.raises(ValueError, match=re.escape(NOT_DATETIME)):
        DF(src, index=list(range(10)), time_frame="1h")


def test_time_frame_is_checked_after_the_window_cut():
    labels = np.concatenate([minutes(5), minutes(*range(5))])  # only the first label is out of order
    df = DF({"x": list(range(6))}, index=labels, window=2, max_lookback=3, time_frame="1m")
    assert df._physical_height == 5
    with pytest.raises(ValueError, match=re.escape(UNSORTED)):
        DF({"x": list(range(6))}, index=labels, time_frame="1m")

"""The datetime accessor: fields, predicates, names, floor / ceil / round,
strftime and the ISO calendar against pandas (naive, no NaT) and against
Timestamp, on the UTC reading of every element whatever the index zone."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series

NS_MIN = -(2**63) + 1
NS_MAX = 2**63 - 1
DAY = 86_400 * 10**9
OVERFLOW = "Timestamp arithmetic overflows the representable datetime64[ns] range"

FIELDS = ["year", "month", "day", "hour", "minute", "second", "microsecond", "nanosecond", "dayofweek",
          "day_of_week", "weekday", "dayofyear", "day_of_year", "quarter", "days_in_month", "daysinmonth"]
PREDICATES = ["is_month_start", "is_month_end", "is_quarter_start", "is_quarter_end", "is_year_start",
              "is_year_end", "is_leap_year"]
# pandas' own spelling of the aliases it deprecates.
PANDAS_NAMES = {"dayofweek": "day_of_week", "weekday": "day_of_week", "dayofyear": "day_of_year",
                "daysinmonth": "days_in_month"}
METHODS = ["day_name", "month_name", "strftime", "normalize", "floor", "ceil", "round", "isocalendar"]


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def dts(ns, **kw):
    return S(np.array(ns, dtype="int64").astype("datetime64[ns]"), **kw)


def cells(s):
    values, missing = t.series_data(s)
    return [None if m else v for v, m in zip(values.tolist(), missing)]


def ns_of(s):
    """Epoch nanoseconds of a datetime series, None for NaT."""
    values, _ = t.series_data(s)
    return [None if v == np.iinfo(np.int64).min else v for v in values.astype("int64").tolist()]


def random_instants(n=400, seed=44, wide=True):
    """Instants before and after 1970: over the whole range (the smallest and
    largest included) when `wide`, else within 40 years of 1970."""
    rng = np.random.default_rng(seed)
    near = rng.integers(-40 * 365 * DAY, 40 * 365 * DAY, n // 2, dtype=np.int64)
    if not wide:
        return np.concatenate([near, [-1, 0, -1000]])
    far = rng.integers(NS_MIN, NS_MAX, n // 2, dtype=np.int64)
    return np.concatenate([far, near, [NS_MIN, NS_MAX, -1, 0, -1000]])


def pandas_of(ns):
    return pd.Series(pd.DatetimeIndex(np.asarray(ns, dtype="int64").astype("datetime64[ns]")))


# -- the class --------------------------------------------------------------------

def test_class_members_and_signatures():
    expected = FIELDS + ["tz", "unit"] + PREDICATES + METHODS
    assert len(expected) == 33
    assert [n for n in rs.DatetimeAccessor.__dict__ if n in expected] == expected
    for name in ("day_name", "month_name", "normalize", "isocalendar"):
        assert str(inspect.signature(getattr(rs.DatetimeAccessor, name))) == "(self, /)"
    assert str(inspect.signature(rs.DatetimeAccessor.strftime)) == "(self, /, fmt)"
    for name in ("floor", "ceil", "round"):
        assert str(inspect.signature(getattr(rs.DatetimeAccessor, name))) == "(self, /, freq)"
    with raises(TypeError, "No constructor defined for DatetimeAccessor"):
        rs.DatetimeAccessor()
    with raises(AttributeError, "Can only use .dt accessor with datetimelike values"):
        S([1, 2]).dt
    assert not hasattr(S(["a"]), "dt")


# -- fields -------------------------------------------------------------------------

def test_fields_equal_pandas():
    ns = random_instants()
    s, p = dts(ns, name="t"), pandas_of(ns)
    for name in FIELDS:
        out = getattr(s.dt, name)
        assert out.dtype == "int64" and out.name == "t"
        assert t.series_index_id(out) == t.series_index_id(s)
        assert cells(out) == getattr(p.dt, PANDAS_NAMES.get(name, name)).tolist(), name
    assert s.dt.tz is None and s.dt.unit == "ns"


def test_field_edges_and_nat():
    s = dts([-1, -1000, np.iinfo(np.int64).min, 0])
    got = {name: cells(getattr(s.dt, name)) for name in FIELDS}
    assert got["year"] == [1969, 1969, None, 1970]
    assert got["second"] == [59, 59, None, 0]
    assert got["microsecond"] == [999999, 999999, None, 0]
    assert got["nanosecond"] == [999, 0, None, 0]
    assert got["dayofweek"] == [2, 2, None, 3]
    assert got["dayofyear"] == [365, 365, None, 1]
    assert t.series_data(s.dt.hour)[1] == [False, False, True, False]
    assert not any(t.series_data(dts([0, 5]).dt.hour)[1])
    all_nat = dts([np.iinfo(np.int64).min] * 3)
    assert cells(all_nat.dt.day) == [None] * 3
    empty = dts([], name="e")
    assert empty.dt.year.dtype == "int64" and len(empty.dt.year) == 0 and empty.dt.year.name == "e"


def test_index_zone_changes_no_result():
    ns = random_instants(100, wide=False)
    naive = dts(ns, index=(np.arange(len(ns)) * DAY + 10**17).astype("datetime64[ns]"))
    east = naive.tz_localize("UTC").tz_convert("Asia/Tokyo")
    ny = naive.tz_localize("UTC").tz_convert("America/New_York")
    assert east.tz == "Asia/Tokyo" and east.dt.tz is None
    for name in FIELDS + PREDICATES:
        assert cells(getattr(ny.dt, name)) == cells(getattr(naive.dt, name)) == cells(getattr(east.dt, name))
    for call in (lambda d: d.floor("1h"), lambda d: d.round("D"), lambda d: d.normalize(),
                 lambda d: d.strftime("%F %T"), lambda d: d.day_name()):
        assert cells(call(ny.dt)) == cells(call(naive.dt)) == cells(call(east.dt))
    # 03:00 UTC is hour 3 whatever the zone; normalize gives UTC midnight.
    s = dts([pd.Timestamp("2024-01-01 03:00").value], index=np.array(["2024-01-01"], dtype="datetime64[ns]"))
    tokyo = s.tz_localize("UTC").tz_convert("Asia/Tokyo")
    assert cells(tokyo.dt.hour) == [3]
    assert ns_of(tokyo.dt.normalize()) == ns_of(tokyo.dt.floor("D")) == [pd.Timestamp("2024-01-01").value]


def test_accessor_is_a_snapshot():
    s = dts([0, DAY])
    before = s.dt
    s[0] = 5 * DAY
    assert cells(before.day) == [1, 2]
    assert cells(s.dt.day) == [6, 2]


# -- predicates and names -------------------------------------------------------

def test_predicates_and_names_equal_pandas():
    days = pd.date_range("1899-12-25", "1901-01-05", freq="D").append(
        pd.date_range("1999-12-25", "2001-03-05", freq="D")).append(pd.date_range("2023-12-20", "2024-12-31 23:00", freq="7h"))
    ns = days.asi8
    s, p = dts(ns), pandas_of(ns)
    for name in PREDICATES:
        out = getattr(s.dt, name)
        assert out.dtype == "bool"
        assert cells(out) == getattr(p.dt, name).tolist(), name
    assert cells(s.dt.day_name()) == p.dt.day_name().tolist()
    assert cells(s.dt.month_name()) == p.dt.month_name().tolist()
    nat = dts([np.iinfo(np.int64).min, 0])
    assert cells(nat.dt.is_leap_year) == [None, False]
    assert cells(nat.dt.day_name()) == [None, "Thursday"]
    assert cells(nat.dt.month_name()) == [None, "January"]
    with pytest.raises(TypeError):
        nat.dt.day_name("en")


def test_predicate_edges():
    at = [pd.Timestamp(x).value for x in ("2024-02-28", "2024-02-29", "2023-02-28", "2024-06-30 23:59:59",
                                           "2024-07-01", "1900-06-01", "2000-06-01")]
    s = dts(at)
    assert cells(s.dt.is_month_end) == [False, True, True, True, False, False, False]
    assert cells(s.dt.is_quarter_end) == [False, False, False, True, False, False, False]
    assert cells(s.dt.is_quarter_start) == [False, False, False, False, True, False, False]
    assert cells(s.dt.is_leap_year) == [True, True, False, True, True, False, True]


# -- floor, ceil, round -----------------------------------------------------------

PANDAS_FREQS = [("15min", "15min"), ("1h", "h"), ("2D", "2D"), ("D", "D"), ("s", "s"), ("7ms", "7ms"),
                ("3us", "3us"), ("999ns", "999ns"), ("7D", "7D"), ("T", "min")]


@pytest.mark.parametrize("ours, theirs", PANDAS_FREQS)
def test_rounding_equals_pandas(ours, theirs):
    # Instants pandas rounds without overflow.
    ns = random_instants(300)
    ns = ns[(ns > NS_MIN + 30 * DAY) & (ns < NS_MAX - 30 * DAY)]
    s, p = dts(ns), pandas_of(ns)
    for method in ("floor", "ceil", "round"):
        got = ns_of(getattr(s.dt, method)(ours))
        assert got == getattr(p.dt, method)(theirs).astype("int64").tolist(), method
    assert ns_of(s.dt.normalize()) == p.dt.normalize().astype("int64").tolist()


UNITS = ["ns", "us", "ms", "s", "min", "h", "D", "2h", "15min", "1073741824ns", "3D", "999999999us"]


@pytest.mark.parametrize("freq", UNITS)
def test_rounding_equals_naive_timestamp(freq):
    # Every element equals the naive Timestamp's result bit for bit, overflow
    # included (each element alone, so each overflow is seen).
    for v in random_instants(60, seed=len(freq)).tolist() + [NS_MIN, NS_MIN + 1, NS_MAX, NS_MAX - 1]:
        if v == -(2**63):
            continue
        s = dts([v, np.iinfo(np.int64).min])
        for method in ("floor", "ceil", "round"):
            try:
                want = getattr(rs.Timestamp(v), method)(freq).value
            except OverflowError as e:
                assert str(e) == OVERFLOW
                with raises(OverflowError, OVERFLOW):
                    getattr(s.dt, method)(freq)
                continue
            assert ns_of(getattr(s.dt, method)(freq)) == [want, None], (v, method, freq)


def test_rounding_examples():
    hour = 3600 * 10**9
    s = dts([-1, hour // 2, 3 * hour // 2, hour // 2 + 1, hour, np.iinfo(np.int64).min])
    assert ns_of(s.dt.floor("1s")) == [-(10**9), hour // 2, 3 * hour // 2, hour // 2, hour, None]
    assert ns_of(s.dt.ceil("1s"))[0] == 0
    assert ns_of(s.dt.round("1h")) == [0, 0, 2 * hour, hour, hour, None]
    assert ns_of(s.dt.ceil("1h"))[4] == hour
    two = dts([pd.Timestamp("1970-01-02 12:00").value, pd.Timestamp("1970-01-03 12:00").value])
    assert ns_of(two.dt.floor("2D")) == [0, 2 * DAY]
    nat = dts([np.iinfo(np.int64).min] * 2)
    for method in ("floor", "ceil", "round"):
        assert ns_of(getattr(nat.dt, method)("h")) == [None, None]
    assert ns_of(nat.dt.normalize()) == [None, None]


def test_rounding_overflow_raises_and_returns_nothing():
    early = dts([pd.Timestamp("1677-09-21 06:00").value, 0])
    with raises(OverflowError, OVERFLOW):
        early.dt.normalize()
    with raises(OverflowError, OVERFLOW):
        early.dt.floor("D")
    with raises(OverflowError, OVERFLOW):
        dts([NS_MIN]).dt.floor("1073741824ns")
    with raises(OverflowError, OVERFLOW):
        dts([0, NS_MAX]).dt.ceil("h")
    with raises(OverflowError, OVERFLOW):
        dts([NS_MAX]).dt.round("D")
    assert ns_of(dts([NS_MAX]).dt.floor("D")) == [pd.Timestamp("2262-04-11").value]


BAD_FREQS = [
    ("15 min", "invalid frequency \"15 min\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("15Min", "invalid frequency \"15Min\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("+15min", "invalid frequency \"+15min\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("-1h", "invalid frequency \"-1h\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("1M", "invalid frequency \"1M\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("1W", "invalid frequency \"1W\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("", "invalid frequency \"\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("0x", "invalid frequency \"0x\" (use D/h/min/s/ms/us/ns with an optional multiple)"),
    ("0h", "invalid frequency \"0h\""),
    ("99999999999999999999h", "invalid frequency \"99999999999999999999h\""),
    ("9999999999D", "invalid frequency \"9999999999D\""),
]


@pytest.mark.parametrize("freq, text", BAD_FREQS)
def test_bad_frequency_refused_before_any_element(freq, text):
    for s in (dts([0]), dts([]), dts([np.iinfo(np.int64).min])):
        for method in ("floor", "ceil", "round"):
            with raises(ValueError, text):
                getattr(s.dt, method)(freq)


def test_frequency_forms_and_argument_errors():
    s = dts([pd.Timestamp("2024-01-01 00:22").value])
    want = [pd.Timestamp("2024-01-01 00:15").value]
    for freq in ("15min", "015min", " 15min\t", "15T", "15m"):
        assert ns_of(s.dt.floor(freq)) == want
    assert ns_of(s.dt.floor(freq="15min")) == want
    with raises(TypeError, "floor() argument 'freq' must be str, not int"):
        s.dt.floor(15)
    with raises(TypeError, "round() argument 'freq' must be str, not bytes"):
        s.dt.round(b"1h")
    with pytest.raises(TypeError):
        s.dt.ceil()
    with pytest.raises(TypeError):
        s.dt.normalize("D")


# -- strftime ---------------------------------------------------------------------

def test_strftime_equals_pandas_and_refuses_zone_items():
    ns = random_instants(100)
    ns = ns[ns > pd.Timestamp("1700-01-01").value]
    s, p = dts(ns, name="t"), pandas_of(ns)
    fmt = "%Y-%m-%d %H:%M:%S %a %b %j|%%"
    out = s.dt.strftime(fmt)
    assert out.dtype == "str" and out.name == "t"
    assert cells(out) == p.dt.strftime(fmt).tolist()
    assert cells(dts([np.iinfo(np.int64).min, 0]).dt.strftime(fmt="%F")) == [None, "1970-01-01"]
    for bad in ("%Z", "%z", "%:z", "%::z", "%:::z", "%#z", "%+", "%Q", "%Y %z", "100%"):
        with raises(ValueError, f"invalid strftime format \"{bad}\""):
            s.dt.strftime(bad)
        # Raised at the first present element only.
        assert cells(dts([np.iinfo(np.int64).min]).dt.strftime(bad)) == [None]
        assert len(dts([]).dt.strftime(bad)) == 0
    with raises(ValueError, 'invalid strftime format "\\"%z\\n"'):
        s.dt.strftime('"%z\n')
    with raises(TypeError, "strftime() argument 'fmt' must be str, not NoneType"):
        s.dt.strftime(None)
    # Timestamp keeps its own zone items.
    assert rs.Timestamp(0, tz="Asia/Tokyo").strftime("%H %z") == "09 +0900"


# -- isocalendar ----------------------------------------------------------------

def test_isocalendar():
    ns = [pd.Timestamp("2021-01-01").value, pd.Timestamp("2024-12-30").value, np.iinfo(np.int64).min, -1]
    s = dts(ns, index=[10, 20, 30, 40], name="t")
    df = s.dt.isocalendar()
    assert type(df) is rs.DataFrame
    assert df.columns == ["year", "week", "day"]
    assert df.dtypes == {"year": "int64", "week": "int64", "day": "int64"}
    assert cells(df["year"]) == [2020, 2025, None, 1970]
    assert cells(df["week"]) == [53, 1, None, 1]
    assert cells(df["day"]) == [5, 1, None, 3]
    assert df.index.tolist() == [10, 20, 30, 40]
    empty = dts([]).dt.isocalendar()
    assert empty.columns == ["year", "week", "day"] and empty.shape == (0, 3)
    r = random_instants(200)
    theirs = pandas_of(r).dt.isocalendar()
    ours = dts(r).dt.isocalendar()
    for name in ("year", "week", "day"):
        assert cells(ours[name]) == theirs[name].astype("int64").tolist()

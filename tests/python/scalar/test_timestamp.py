"""The Timestamp scalar: construction, text, comparison, arithmetic, fields,
zones, rounding and conversions, with the zone, frequency and offset readers."""

import datetime
import inspect
import re
import zoneinfo

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

T = rs.Timestamp
NS = 1_000_000_000
H = 3600 * NS
JAN1 = 1704067200 * NS  # 2024-01-01 00:00 UTC
OVERFLOW = "Timestamp arithmetic overflows the representable datetime64[ns] range"
TZ_TYPE = "tz must be a timezone string (IANA name, '+08:00', 'UTC'), a zoneinfo.ZoneInfo, or a tzinfo"


def exact(text):
    return "^" + re.escape(text) + "$"


# Construction


@pytest.mark.parametrize("value,tz,instant,zone", [
    ("2024-01-01 09:30:00+08:00", None, JAN1 + 90 * 60 * NS, "+08:00"),
    ("2024-01-01T09:30:00Z", None, JAN1 + 570 * 60 * NS, "UTC"),
    ("2024-01-01 09:30:00+00:00", None, JAN1 + 570 * 60 * NS, "UTC"),
    ("2024-01-01 09:30", None, JAN1 + 570 * 60 * NS, None),
    ("2024-01-01 09:30", "America/New_York", JAN1 + 870 * 60 * NS, "America/New_York"),
    ("2024-01-01 09:30:00+08:00", "UTC", JAN1 + 90 * 60 * NS, "UTC"),
    (0, None, 0, None),
    (0, "Asia/Tokyo", 0, "Asia/Tokyo"),
    (True, None, 1, None),
    (np.int64(5), None, 5, None),
    (np.datetime64("2024-01-01", "D"), None, JAN1, None),
    (datetime.date(2024, 1, 1), "Asia/Tokyo", JAN1 - 9 * H, "Asia/Tokyo"),
    (datetime.datetime(2024, 1, 1, 9), "+08:00", JAN1 + H, "+08:00"),
    (datetime.datetime(2024, 1, 1, 9, tzinfo=datetime.timezone.utc), "+08:00", JAN1 + 9 * H, "+08:00"),
])
def test_construction(value, tz, instant, zone):
    ts = T(value, tz=tz) if tz is not None else T(value)
    assert ts.value == instant
    assert ts.tz == zone


def test_timestamp_value_keeps_its_instant_not_its_zone():
    src = T("2024-01-01 09:30", tz="Asia/Tokyo")
    assert T(src).tz is None and T(src).value == src.value
    assert T(src, tz="UTC").tz == "UTC" and T(src, tz="UTC").value == src.value


@pytest.mark.parametrize("value,exc,message", [
    (None, ValueError, "None is not a valid timestamp; a missing instant is pelmo.NA"),
    ("2024-01-01 09:30+08:00", KeyError, 'invalid datetime label "2024-01-01 09:30+08:00"'),
    ("NaT", KeyError, 'invalid datetime label "NaT"'),
    (1.5, KeyError, "label must be a datetime string, integer, or numpy datetime64"),
    (np.float64(1), KeyError, "label must be a datetime string, integer, or numpy datetime64"),
    ([1], KeyError, "label must be a datetime string, integer, or numpy datetime64"),
    (-2**63, ValueError, "NaT (i64::MIN) is not a valid timestamp; a missing instant is pelmo.NA"),
    (np.datetime64("NaT"), ValueError, "NaT (i64::MIN) is not a valid timestamp; a missing instant is pelmo.NA"),
    (np.datetime64("3000-01-01"), ValueError,
     "datetime64 value 3000-01-01 is outside the datetime64[ns] range (1677-09-21 to 2262-04-11)"),
])
def test_construction_refusals(value, exc, message):
    with pytest.raises(exc) as info:
        T(value)
    assert info.value.args == (message,)


def test_naive_datetime_in_a_gap_is_the_isoformat_error():
    with pytest.raises(ValueError, match=exact(
            '"2024-03-10T02:30:00" is not a valid timestamp; a missing instant is pelmo.NA')):
        T(datetime.datetime(2024, 3, 10, 2, 30), tz="America/New_York")


@pytest.mark.parametrize("tz,zone", [
    ("UTC", "UTC"),
    ("+05:30", "+05:30"),
    (zoneinfo.ZoneInfo("Europe/Paris"), "Europe/Paris"),
    (datetime.timezone.utc, "UTC"),
    (datetime.timezone(datetime.timedelta(hours=-5)), "-05:00"),
])
def test_zone_arguments(tz, zone):
    assert T(0, tz=tz).tz == zone


def test_zone_key_wins_over_offset():
    class Keyed(datetime.tzinfo):
        key = "Asia/Tokyo"

        def utcoffset(self, dt):
            return datetime.timedelta(hours=1)

    assert T(0, tz=Keyed()).tz == "Asia/Tokyo"


class NoOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        return None


@pytest.mark.parametrize("tz", [5, NoOffset(), object()])
def test_zone_argument_type_refusals(tz):
    with pytest.raises(TypeError, match=exact(TZ_TYPE)):
        T(0, tz=tz)


@pytest.mark.parametrize("tz,message", [
    ("", 'empty timezone \u2014 pass an IANA name, an offset like "+08:00", or "UTC"'),
    ("Mars/Base", 'unknown timezone "Mars/Base"'),
])
def test_zone_text_refusals(tz, message):
    with pytest.raises(ValueError, match=exact(message)):
        T(0, tz=tz)


def test_now_and_today():
    before = T.now()
    today = T.today()
    assert today.tz is None and today >= before
    assert (today - before) < np.timedelta64(60, "s")
    assert T.now("Asia/Tokyo").tz == "Asia/Tokyo"
    assert T.today(tz="UTC").tz == "UTC"


# Text


@pytest.mark.parametrize("ts,text,rep", [
    (T(JAN1 + NS // 2), "2024-01-01 00:00:00.500", "Timestamp('2024-01-01 00:00:00.500')"),
    (T(JAN1 + NS // 2, tz="Asia/Tokyo"), "2024-01-01 09:00:00.500",
     "Timestamp('2024-01-01 09:00:00.500', tz='Asia/Tokyo')"),
    (T(JAN1, tz="UTC"), "2024-01-01 00:00:00", "Timestamp('2024-01-01 00:00:00', tz='UTC')"),
    (T(0, tz="Asia/Tokyo"), "1970-01-01 09:00:00", "Timestamp('1970-01-01 09:00:00', tz='Asia/Tokyo')"),
    (T(-1), "1969-12-31 23:59:59.999999999", "Timestamp('1969-12-31 23:59:59.999999999')"),
])
def test_text(ts, text, rep):
    assert str(ts) == text
    assert repr(ts) == rep


# Comparison, hash


def test_comparison_by_instant():
    utc = T("2024-01-01", tz="UTC")
    tokyo = T("2024-01-01 09:00", tz="Asia/Tokyo")
    assert utc == tokyo and not utc != tokyo and hash(utc) == hash(tokyo)
    assert utc == "2024-01-01" and utc == JAN1
    assert utc < JAN1 + 1 and utc <= JAN1 and utc > JAN1 - 1 and utc >= JAN1
    assert {utc: 1}[tokyo] == 1
    assert hash(T(-1)) == hash(-1)


@pytest.mark.parametrize("other,exc", [(None, ValueError), (pelmo.NA, KeyError), (1.5, KeyError)])
def test_comparison_with_unreadable_operands_raises(other, exc):
    with pytest.raises(exc):
        T(0) == other


# Arithmetic


def test_arithmetic():
    ts = T(JAN1, tz="Asia/Tokyo")
    assert (ts + 1).value == JAN1 + 1 and (ts + 1).tz == "Asia/Tokyo"
    assert (ts - 1).value == JAN1 - 1
    assert (ts + np.timedelta64(1, "s")).value == JAN1 + NS
    assert (ts - np.array([np.timedelta64(1, "ms")])).value == JAN1 - 1_000_000
    diff = ts - T(JAN1 - 5)
    assert type(diff) is np.timedelta64 and diff == np.timedelta64(5, "ns")
    assert ts - ts == np.timedelta64(0, "ns")


def test_arithmetic_refusals():
    with pytest.raises(TypeError):
        1 + T(0)
    with pytest.raises(AttributeError):
        T(0) + datetime.timedelta(seconds=1)
    with pytest.raises(AttributeError):
        T(0) + 1.5


@pytest.mark.parametrize("op", [
    lambda: T(2**63 - 1) + 1,
    lambda: T(-2**63 + 1) - 1,  # lands on the NaT marker
    lambda: T(-2**63 + 1) + (-1),
    lambda: T(2**63 - 1) - T(-5),
    lambda: T(2**63 - 1) + 2**63,  # beyond 64 bits, not a NumPy value: no astype
])
def test_arithmetic_overflow(op):
    with pytest.raises((OverflowError, AttributeError)) as info:
        op()
    if info.type is OverflowError:
        assert str(info.value) == OVERFLOW


# Fields


def test_fields_in_the_zone():
    ts = T("2024-01-01 00:30", tz="UTC").tz_convert("America/New_York")
    assert (ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second) == (2023, 12, 31, 19, 30, 0)
    assert ts.is_year_end and ts.is_month_end and ts.is_quarter_end and ts.quarter == 4
    naive = T("2024-01-01 00:30")
    assert naive.weekday() == 0 and naive.isoweekday() == 1 and naive.day_name() == "Monday"
    assert naive.dayofweek == naive.day_of_week == 0
    assert naive.dayofyear == naive.day_of_year == 1
    assert naive.is_year_start and naive.is_quarter_start and naive.is_month_start
    assert naive.month_name() == "January"


@pytest.mark.parametrize("text,dim,leap", [
    ("2024-02-29", 29, True), ("2023-02-28", 28, False), ("2100-02-01", 28, False), ("2000-02-01", 29, True),
])
def test_month_lengths(text, dim, leap):
    ts = T(text)
    assert ts.days_in_month == ts.daysinmonth == dim
    assert ts.is_leap_year == leap
    assert T(text[:8] + str(dim)).is_month_end


def test_iso_calendar_and_sub_seconds():
    ts = T("2021-01-01")
    assert ts.week == ts.weekofyear == 53 and ts.isocalendar() == (2020, 53, 5)
    before = T(-1)
    assert (before.second, before.microsecond, before.nanosecond) == (59, 999_999, 999)


def test_unit():
    ts = T(5, tz="UTC")
    assert ts.unit == "ns"
    same = ts.as_unit("ns")
    assert same == ts and same is not ts and same.tz == "UTC"
    for unit in ["us", "NS"]:
        with pytest.raises(ValueError, match=exact(
                "pelmo Timestamps are ns-resolution; only as_unit('ns') is supported")):
            ts.as_unit(unit)
    with pytest.raises(TypeError, match="argument 'unit' must be str"):
        ts.as_unit(1)


# Zones


def test_zone_reports():
    naive = T(0)
    assert naive.tz is None and naive.tzname() is None and naive.tzinfo is None
    assert naive.utcoffset() is None and naive.dst() is None
    assert T(0, tz="UTC").tzinfo is datetime.timezone.utc
    assert T(0, tz="+05:30").tzinfo == datetime.timezone(datetime.timedelta(hours=5, minutes=30))
    assert T(0, tz="Europe/Paris").tzinfo == zoneinfo.ZoneInfo("Europe/Paris")
    assert T(0, tz="-05:30").utcoffset() == datetime.timedelta(hours=-5, minutes=-30)
    assert T("2024-07-01", tz="Europe/Paris").utcoffset() == datetime.timedelta(hours=2)


@pytest.mark.parametrize("text,tz,dst", [
    ("2024-07-01 12:00", "Europe/Paris", 3600),
    ("2024-01-15 12:00", "Europe/Paris", 0),
    ("2024-01-15 12:00", "Australia/Sydney", 3600),  # the southern summer
    ("2024-07-15 12:00", "Australia/Sydney", 0),
    ("2024-07-01 12:00", "+05:00", 0),
    ("2024-07-01 12:00", "UTC", 0),
])
def test_dst(text, tz, dst):
    assert T(text, tz=tz).dst() == datetime.timedelta(seconds=dst)


def test_tz_localize():
    ts = T("2024-01-01 09:30:00.000000001").tz_localize("America/New_York")
    assert ts.tz == "America/New_York" and str(ts) == "2024-01-01 09:30:00.000000001"
    for text in ["2024-03-10 02:30", "2024-11-03 01:30"]:
        with pytest.raises(ValueError, match=exact(
                "wall-clock does not exist in America/New_York (or is DST-ambiguous)")):
            T(text).tz_localize("America/New_York")
    with pytest.raises(TypeError, match=exact("Timestamp is already tz-aware (UTC); use tz_convert")):
        T(0, tz="UTC").tz_localize(5)  # the receiver is checked before the zone
    # The whole seconds fit; adding the sub-second part does not.
    with pytest.raises(OverflowError, match=exact(OVERFLOW)):
        T(9223371976_900_000_000).tz_localize("-00:01")


@pytest.mark.parametrize("method", ["tz_convert", "astimezone"])
def test_tz_convert(method):
    ts = getattr(T(JAN1, tz="UTC"), method)("Asia/Tokyo")
    assert ts.tz == "Asia/Tokyo" and ts.value == JAN1
    with pytest.raises(TypeError, match=exact(
            "cannot tz_convert a tz-naive Timestamp; use tz_localize to anchor it first")):
        getattr(T(0), method)("UTC")
    with pytest.raises(TypeError, match=exact(TZ_TYPE)):
        getattr(T(0, tz="UTC"), method)(None)


# Rounding


@pytest.mark.parametrize("text,tz,method,freq,expected", [
    ("2024-01-01 10:30", "+01:00", "round", "1h", "2024-01-01 11:00:00"),
    ("2024-01-01 10:30", None, "round", "1h", "2024-01-01 10:00:00"),
    ("2024-01-01 11:30", None, "round", "h", "2024-01-01 12:00:00"),
    ("2024-01-01 09:07:30", None, "floor", "15min", "2024-01-01 09:00:00"),
    ("2024-01-01 09:07:30", None, "ceil", "15min", "2024-01-01 09:15:00"),
    ("2024-01-01 09:15:00", None, "ceil", "15min", "2024-01-01 09:15:00"),
    ("2024-01-01 09:07:30", "Asia/Kolkata", "floor", "h", "2024-01-01 09:00:00"),
    ("2024-01-01 09:07:31", None, "round", "15min", "2024-01-01 09:15:00"),
])
def test_rounding(text, tz, method, freq, expected):
    ts = T(text, tz=tz) if tz else T(text)
    out = getattr(ts, method)(freq)
    assert str(out) == expected and out.tz == ts.tz


def test_normalize_keeps_the_offset_of_the_receiver():
    out = T("2024-03-10 15:00", tz="America/New_York").normalize()
    assert out.value == T("2024-03-10 04:00", tz="UTC").value
    assert str(out) == "2024-03-09 23:00:00"


@pytest.mark.parametrize("freq,step", [
    ("15min", 900 * NS), ("min", 60 * NS), ("1min", 60 * NS), ("T", 60 * NS), ("m", 60 * NS),
    ("D", 86400 * NS), ("d", 86400 * NS), ("2h", 7200 * NS), (" 2H\t", 7200 * NS), ("S", NS),
    ("ms", 10**6), ("us", 1000), ("ns", 1), ("007s", 7 * NS),
])
def test_frequencies(freq, step):
    # The last instant before the fourth boundary floors to the third.
    assert T(4 * step - 1).floor(freq).value == 3 * step


SHORT = 'invalid frequency "{}"'
LONG = 'invalid frequency "{}" (use D/h/min/s/ms/us/ns with an optional multiple)'


@pytest.mark.parametrize("freq,message", [
    ("0min", SHORT), ("9" * 20 + "s", SHORT), ("9223372036854775807D", SHORT),
    ("1.5h", LONG), ("5 min", LONG), ("-5min", LONG), ("+5min", LONG), ("M", LONG), ("W", LONG),
    ("sec", LONG), ("15MIN", LONG), ("", LONG), ("   ", LONG), ("5", LONG),
])
def test_frequency_refusals(freq, message):
    with pytest.raises(ValueError, match=exact(message.format(freq))):
        T(0).floor(freq)


def test_frequency_message_quotes_the_text():
    with pytest.raises(ValueError, match=exact('invalid frequency "a\\"\\n" (use D/h/min/s/ms/us/ns with an optional multiple)')):
        T(0).floor('a"\n')
    with pytest.raises(TypeError, match="argument 'freq' must be str"):
        T(0).floor(5)


@pytest.mark.parametrize("method", ["floor", "ceil", "round"])
def test_rounding_overflow(method):
    with pytest.raises(OverflowError, match=exact(OVERFLOW)):
        getattr(T(2**63 - 1), method)("D") if method != "floor" else T(-2**63 + 1).floor("D")


# Replace and conversions


def test_replace():
    ts = T("2024-01-31 10:20:30.5", tz="Asia/Tokyo")
    out = ts.replace(month=2, day=29, hour=None)
    assert str(out) == "2024-02-29 10:20:30.500" and out.tz == "Asia/Tokyo"
    assert ts.replace(year=np.int32(2023)).year == 2023
    for kwargs in [dict(month=2, day=30), dict(month=13), dict(month=-1), dict(year=2**40), dict(hour=24)]:
        with pytest.raises(ValueError, match=exact("replace produced an invalid wall-clock")):
            ts.replace(**kwargs)
    with pytest.raises(ValueError, match=exact("replace produced an invalid wall-clock")):
        T("2024-11-03 05:30", tz="UTC").tz_convert("America/New_York").replace()
    with pytest.raises(TypeError, match="argument 'day' must be int"):
        ts.replace(day=1.5)


def test_conversions():
    ts = T("2024-01-02 03:04:05.123456789", tz="Asia/Tokyo")
    assert ts.date() == datetime.date(2024, 1, 2)
    assert ts.time() == datetime.time(3, 4, 5, 123456)
    assert ts.to_pydatetime() == datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)
    assert ts.to_pydatetime().tzinfo is None
    assert ts.to_numpy() == np.datetime64(ts.value, "ns") == ts.to_datetime64()
    assert ts.timestamp() == ts.value / 1e9
    assert ts.strftime("%Y/%m/%d %H") == "2024/01/02 03"
    with pytest.raises(ValueError, match=exact("invalid strftime format string")):
        ts.strftime("%Q")


@pytest.mark.parametrize("ts,iso", [
    (T(JAN1, tz="UTC"), "2024-01-01T00:00:00+00:00"),
    (T(JAN1), "2024-01-01T00:00:00"),
    (T(JAN1 + NS // 2), "2024-01-01T00:00:00.500000"),
    (T(JAN1 + 1), "2024-01-01T00:00:00.000000001"),
    (T(JAN1, tz="-05:30"), "2023-12-31T18:30:00-05:30"),
])
def test_isoformat(ts, iso):
    assert ts.isoformat() == iso


@pytest.mark.parametrize("value", [-2**63 + 1, -2**63 + 2, -2**63 + 854775807, -2**63 + 999_999_999])
def test_the_first_partial_second_reads_back_from_its_text(value):
    ts = T(value)
    assert ts.nanosecond == value % 1000
    for text in (str(ts), ts.isoformat(), ts.isoformat() + "Z", str(ts) + "+00:00"):
        assert T(text).value == value, text
    assert T(-2**63 + 1).isoformat() == "1677-09-21T00:12:43.145224193"
    with pytest.raises(ValueError) as info:
        T("1677-09-21 00:12:43.145224192")  # the NaT marker itself
    assert info.value.args[0] == ('timestamp "1677-09-21 00:12:43.145224192" is outside the datetime64[ns] range '
                                  '(1677-09-21 to 2262-04-11)')


# The class


def test_class_surface():
    assert pelmo.Timestamp is T
    members = [n for n in vars(T) if not n.startswith("__")]
    assert len(members) == 55
    assert members[:4] == ["value", "tz", "to_numpy", "year"]
    assert members[-4:] == ["now", "today", "strftime", "to_pydatetime"]
    assert str(inspect.signature(T)) == "(value, tz=None)"
    assert str(inspect.signature(T(0).floor)) == "(freq)"
    assert str(inspect.signature(T.replace)) == (
        "(self, /, year=None, month=None, day=None, hour=None, minute=None, second=None)")
    assert str(inspect.signature(T.now)) == "(tz=None)"
    assert T.floor.__doc__.startswith("Floor to a frequency boundary")
    assert T.value.__doc__ == "The absolute instant as UTC epoch nanoseconds."
    assert T.__doc__.startswith("``pelmo.Timestamp(value, tz=None)`` \u2014 a typed datetime label")
    with pytest.raises((AttributeError, TypeError)):
        T(0).year = 5
    with pytest.raises(TypeError, match="'Timestamp'"):
        T(0) * 2


# Labels

LABEL_TYPE = "label must be a datetime string, integer, or numpy datetime64"


@pytest.mark.parametrize("key,kind,tz,label", [
    ("a b", "str", None, "a b"),
    (5, "int", None, 5),
    (5, "range", None, 5),
    (np.int32(7), "range", None, 7),
    ("2024-01-01 09:00", "datetime", "Asia/Tokyo", JAN1),
    ("2024-01-01T09:00:00Z", "datetime", "Asia/Tokyo", JAN1 + 9 * H),
    (T(JAN1, tz="UTC"), "datetime", "Asia/Tokyo", JAN1),
    ("2024-01-01", "int", None, JAN1),
])
def test_parse_label(key, kind, tz, label):
    assert rs._testing.parse_label(key, kind, tz) == label


@pytest.mark.parametrize("key,kind,exc,message", [
    (5, "str", KeyError, "label must be a string for a string index"),
    ("5", "int", KeyError, 'invalid datetime label "5"'),
    (None, "datetime", ValueError, "None is not a valid timestamp; a missing instant is pelmo.NA"),
    (1.5, "range", KeyError, LABEL_TYPE),
])
def test_parse_label_refusals(key, kind, exc, message):
    with pytest.raises(exc) as info:
        rs._testing.parse_label(key, kind)
    assert info.value.args == (message,)

"""The module function to_datetime: epoch numbers, texts with and without a
format, datetime passthrough, and its refusals; pandas is the oracle."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
NAT = np.iinfo(np.int64).min
SEC = 1_000_000_000


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def ns(s):
    """The instants of a datetime series as int64 nanoseconds (NaT as the minimum)."""
    assert s.dtype == "datetime64[ns]"
    values, _ = t.series_data(s)
    return values.astype("int64").tolist()


def pd_ns(values, **kwargs):
    """pandas' instants of the same data, as int64 nanoseconds."""
    return pd.DatetimeIndex(pd.to_datetime(values, **kwargs)).as_unit("ns").asi8.tolist()


def epoch_message(unit):
    return f'could not convert epoch with unit "{unit}": unknown unit or value out of nanosecond range'


def test_signature_and_doc():
    assert str(inspect.signature(rs.to_datetime)) == "(obj, unit='ns', format=None)"
    assert rs.to_datetime.__doc__.endswith(
        "Convert epoch numbers or datetime strings to a datetime `Series`, mirroring\n"
        "`pandas.to_datetime` (numeric epochs in `unit`, parsed strings, or a passthrough\n"
        "datetime input). Accepts a pelmo `Series`, a 1-D NumPy array, or a list.")


@pytest.mark.parametrize("obj, kwargs, want", [
    ([0, 1, -2], {"unit": "s"}, [0, SEC, -2 * SEC]),
    ([0, 1, -2], {"unit": "ms"}, [0, 1_000_000, -2_000_000]),
    ([7], {"unit": "us"}, [7_000]),
    ([7], {}, [7]),
    ([1.5, -1.5, 2.5], {"unit": "ns"}, [2, -2, 3]),          # halves away from zero
    ([0.0015], {"unit": "s"}, [1_500_000]),                   # scaled, then rounded
    ([1.0, float("nan")], {"unit": "s"}, [SEC, NAT]),
    ([1, None], {"unit": "s"}, [SEC, NAT]),
    ([None], {"unit": "D"}, [NAT]),                           # missing rows never check the unit
    (np.array([3, 4], dtype=np.int64), {"unit": "s"}, [3 * SEC, 4 * SEC]),
    (np.array([0.5], dtype=np.float64), {"unit": "ns"}, [1]),
    ([2 ** 63 - 1], {"unit": "ns"}, [2 ** 63 - 1]),
    ([1], {"unit": "s", "format": "%Y"}, [SEC]),              # format ignored for numbers
])
def test_epoch_numbers(obj, kwargs, want):
    s = rs.to_datetime(obj, **kwargs)
    assert ns(s) == want
    assert s.name is None
    assert s.index.tolist() == list(range(len(want)))


@pytest.mark.parametrize("obj, unit", [
    ([1], "D"),
    ([1], "S"),              # units are case-sensitive
    ([1], " s"),
    ([1.0], "D"),
    ([2 ** 62], "s"),        # overflows int64 nanoseconds
    ([-(2 ** 62)], "ms"),
    ([1e10], "s"),           # beyond 2**63 after scaling
    ([float("inf")], "ns"),
])
def test_epoch_refusals(obj, unit):
    with raises(ValueError, epoch_message(unit)):
        rs.to_datetime(obj, unit=unit)


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_epochs_match_pandas(unit):
    rng = np.random.default_rng(7)
    ints = rng.integers(-(2 ** 31), 2 ** 31, 1000, dtype=np.int64)
    assert ns(rs.to_datetime(ints, unit=unit)) == pd_ns(ints, unit=unit)
    floats = rng.uniform(-1e9, 1e9, 1000).round(3)
    want = np.array(pd_ns(floats, unit=unit))
    got = np.array(ns(rs.to_datetime(floats, unit=unit)))
    # The value is scaled as a float64: it may differ from pandas' exact
    # reading by the float spacing at that magnitude, never more.
    factor = {"s": 1e9, "ms": 1e6, "us": 1e3}[unit]
    assert (np.abs(got - want) <= np.maximum(np.spacing(np.abs(floats * factor)), 1)).all()


@pytest.mark.parametrize("obj, dtype", [
    ([], "bool"),                                  # an empty list is an empty bool column
    ([True, False], "bool"),
    (np.array([1, 2], dtype=np.int32), "int32"),
    (np.array([1.0], dtype=np.float32), "float32"),
])
def test_dtypes_that_are_no_epoch(obj, dtype):
    with raises(TypeError, f"cannot read a {dtype} column as an epoch timestamp (need int64 / float64)"):
        rs.to_datetime(obj)


def test_argument_types():
    with raises(TypeError, "to_datetime() argument 'unit' must be str, not bytes"):
        rs.to_datetime([1], unit=b"s")
    with raises(TypeError, "to_datetime() argument 'unit' must be str, not NoneType"):
        rs.to_datetime([1], unit=None)
    with raises(TypeError, "to_datetime() argument 'format' must be str, not bytes"):
        rs.to_datetime(["2024-01-01"], format=b"%Y-%m-%d")
    # The unit is checked even where it would not be used.
    with raises(TypeError, "to_datetime() argument 'unit' must be str, not int"):
        rs.to_datetime(["2024-01-01"], unit=1)
    with pytest.raises(TypeError):
        rs.to_datetime()
    with pytest.raises(TypeError):
        rs.to_datetime(object())
    # Positional order: obj, unit, format.
    assert ns(rs.to_datetime([2], "s", None)) == [2 * SEC]


def test_texts_without_a_format():
    texts = ["2024-01-02", "2024-01-02 10:30", " 2024-01-02T10:30:05.5 ", "2024-01-02 10:30:00+02:00", None, "", "  "]
    got = ns(rs.to_datetime(texts, unit="D"))  # the unit is ignored for text
    want = pd_ns(texts[:3], format="mixed")
    want.append(pd.Timestamp("2024-01-02 08:30").value)
    assert got == want + [NAT, NAT, NAT]
    with raises(ValueError, 'could not parse datetime "2024-13-01"'):
        rs.to_datetime(["2024-01-01", "2024-13-01"])
    with raises(ValueError, 'could not parse datetime "a\\tb"'):
        rs.to_datetime(["a\tb"])


@pytest.mark.parametrize("text, fmt, want", [
    ("2024-01-02", "%Y-%m-%d", "2024-01-02 00:00"),
    ("2024-01-02 10:30:15", "%Y-%m-%d %H:%M:%S", "2024-01-02 10:30:15"),
    ("02/01/2024 10:30", "%d/%m/%Y %H:%M", "2024-01-02 10:30"),
    # An offset in the text is applied, as without a format.
    ("2024-01-01 10:30+02:00", "%Y-%m-%d %H:%M%z", "2024-01-01 08:30"),
    ("2024-01-01 10:30-0130", "%Y-%m-%d %H:%M%z", "2024-01-01 12:00"),
    (" 2024-01-02", " %Y-%m-%d", "2024-01-02"),
    ("1677-09-22", "%Y-%m-%d", "1677-09-22"),
])
def test_texts_with_a_format(text, fmt, want):
    assert ns(rs.to_datetime([text], format=fmt)) == [pd.Timestamp(want).value]


@pytest.mark.parametrize("text, fmt", [
    (" 2024-01-02", "%Y-%m-%d"),            # the stored text is not trimmed
    ("2024-01-02 ", "%Y-%m-%d"),            # nothing may be left over
    ("2024-01-02 10:30", "%Y-%m-%d"),
    ("2024-02-30", "%Y-%m-%d"),
    ("2024-01", "%Y-%m-%d"),
    ("3000-01-01", "%Y-%m-%d"),             # outside the nanosecond range
    ("1600-01-01", "%Y-%m-%d"),
    ("10:30", "%H:%M"),                     # no date at all
    ("2024-01-02\n", "%Y-%m-%d"),
])
def test_texts_that_do_not_match(text, fmt):
    with raises(ValueError, f'"{text}" does not match format "{fmt}"'):
        rs.to_datetime([text], format=fmt)


def test_format_blank_and_missing_rows_and_pandas():
    assert ns(rs.to_datetime(["", "   ", None], format="%Y-%m-%d")) == [NAT] * 3
    texts = [f"2024-{m:02d}-{d:02d} {h:02d}:{mi:02d}:{s:02d}" for m, d, h, mi, s in
             [(1, 1, 0, 0, 0), (2, 29, 23, 59, 59), (12, 31, 12, 0, 1), (7, 4, 6, 5, 4)]]
    fmt = "%Y-%m-%d %H:%M:%S"
    assert ns(rs.to_datetime(texts, format=fmt)) == pd_ns(texts, format=fmt)


def test_series_input_keeps_name_and_index_object():
    src = t.series(["2024-01-02", "2024-01-03 04:05"], index=["a", "b"], name="when", index_name="key")
    out = rs.to_datetime(src)
    assert out.name == "when"
    assert t.series_index_id(out) == t.series_index_id(src)
    assert out.index.tolist() == ["a", "b"]
    assert ns(out) == pd_ns(["2024-01-02", "2024-01-03 04:05"], format="mixed")

    epochs = t.series([1, 2], name="e")
    out = rs.to_datetime(epochs, unit="s")
    assert (out.name, ns(out)) == ("e", [SEC, 2 * SEC])
    assert t.series_index_id(out) == t.series_index_id(epochs)

    # A datetime series passes through, buffers shared, unit and format ignored.
    dt = rs.to_datetime(t.series(np.array([5, NAT], dtype="datetime64[ns]"), name="d"), unit="D", format="%Y")
    again = rs.to_datetime(dt, unit="D", format="%Y")
    assert (again.name, ns(again)) == ("d", [5, NAT])
    assert t.series_index_id(again) == t.series_index_id(dt)
    assert t.series_data_id(again) == t.series_data_id(dt)

    unnamed = rs.to_datetime(t.series([1]))
    assert unnamed.name is None
    with raises(TypeError, "cannot read a float32 column as an epoch timestamp (need int64 / float64)"):
        rs.to_datetime(t.series(np.array([1.0], dtype=np.float32)))


def test_texts_of_the_first_partial_second_read_back():
    texts = ["1677-09-21 00:12:43.145224193", "1677-09-21T00:12:43.145224193Z", "1677-09-21 00:12:43.999999999"]
    assert ns(rs.to_datetime(texts)) == [NAT + 1, NAT + 1, NAT + 854775807]
    assert ns(rs.to_datetime(texts[:1], format="%Y-%m-%d %H:%M:%S%.f")) == [NAT + 1]

"""Resolving the `time_frame` and `cumulators` arguments into a bar interval
and an aggregator table."""

import re

import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
TF = rs.TimeFrame


# time_frame

@pytest.mark.parametrize("value,label", [
    (TF.m5, "5m"), ("5m", "5m"), (TF.M1, "1M"), ("1M", "1M"), ("1m", "1m"),
    ("1S", "1s"), ("1H", "1h"), ("12H", "12h"), ("1D", "1d"), ("3D", "3d"), ("1W", "1w"), ("1Y", "1y"),
    ("1y", "1y"), ("15m", "15m"),
])
def test_resolve_accepts_constants_and_labels(value, label):
    assert t.resolve_time_frame(value) == label


def test_every_constant_resolves_to_its_own_label():
    for name in ["s1", "m1", "m3", "m5", "m15", "m30", "H1", "H2", "H4", "H6", "H8", "H12",
                 "D1", "D3", "W1", "M1", "Y1"]:
        tf = getattr(TF, name)
        assert t.resolve_time_frame(tf) == str(tf)


@pytest.mark.parametrize("text", ["5M", "5min", "60m", "1min", " 5m", "5m ", "", "15M", "1h\0", "1 h"])
def test_resolve_refuses_texts_that_are_no_label(text):
    with pytest.raises(ValueError) as info:
        t.resolve_time_frame(text)
    assert str(info.value) == '"' + text + '" is an invalid time frame'


class StrLabel(str):
    pass


def test_resolve_takes_a_str_subclass_by_its_text():
    assert t.resolve_time_frame(StrLabel("1d")) == "1d"


@pytest.mark.parametrize("value", [5, 5.0, None, b"5m", ["5m"], TF])
def test_resolve_refuses_other_kinds(value):
    with pytest.raises(TypeError, match=re.escape("time_frame must be a TimeFrame or a label string like '5m'") + "$"):
        t.resolve_time_frame(value)


# cumulators

COLS = ["open", "high", "low", "close", "volume", "symbol"]
ALL = COLS + ["Close", "other"]


@pytest.mark.parametrize("cumulators", [None, {}])
def test_default_table(cumulators):
    assert t.agg_spec(COLS, cumulators, ALL) == ["first", "max", "min", "last", "sum", "last", "last", "last"]


def test_defaults_hold_for_columns_the_frame_lacks():
    # Built for open and close only, the table still knows high, low and volume.
    assert t.agg_spec(["open", "close"], None, ["high", "low", "volume", "Close"]) == ["max", "min", "sum", "last"]


def test_dict_entries_override_in_dict_order():
    got = t.agg_spec(COLS, {"close": "first", "volume": "max", "symbol": "first"}, ALL)
    assert got == ["first", "max", "min", "first", "max", "first", "last", "last"]


class Key(str):
    pass


@pytest.mark.parametrize("cumulators,exc,message", [
    ({"Close": "last"}, ValueError, 'cumulators: column "Close" does not exist in the frame'),
    ({'a"b\\c': "last"}, ValueError, 'cumulators: column "a\\"b\\\\c" does not exist in the frame'),
    ({"close": "First"}, ValueError, "unknown aggregator 'First'"),
    ({"close": "mean"}, ValueError, "unknown aggregator 'mean'"),
    ({"close": ""}, ValueError, "unknown aggregator ''"),
    ({"close": 1}, TypeError, "cumulator values must be aggregator names like 'sum'"),
    ({"close": None}, TypeError, "cumulator values must be aggregator names like 'sum'"),
    ({1: "sum"}, TypeError, "cumulators key must be str, not int"),
    ({("close",): "sum"}, TypeError, "cumulators key must be str, not tuple"),
])
def test_bad_entries(cumulators, exc, message):
    with pytest.raises(exc) as info:
        t.agg_spec(COLS, cumulators, ALL)
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("cumulators,exc,message", [
    # The first bad item in dict order ends the call.
    ({"close": 1, "nope": "sum"}, TypeError, "cumulator values must be aggregator names like 'sum'"),
    ({"nope": "sum", "close": 1}, ValueError, 'cumulators: column "nope" does not exist in the frame'),
    # The key is checked before its value.
    ({"nope": 1}, ValueError, 'cumulators: column "nope" does not exist in the frame'),
])
def test_first_bad_item_ends_the_call(cumulators, exc, message):
    with pytest.raises(exc) as info:
        t.agg_spec(COLS, cumulators, ALL)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_str_subclass_keys_and_values_count_as_text():
    assert t.agg_spec(COLS, {Key("close"): Key("max")}, ["close"]) == ["max"]


def test_not_a_dict_is_refused():
    with pytest.raises(TypeError, match=re.escape("argument 'cumulators' must be dict, not list")):
        t.agg_spec(COLS, [("close", "max")], ALL)

"""Dtype names and float format specs."""

import re

import pytest

from pelmo import pelmo_rs as rs

t = rs._testing

DTYPES = [
    ("float64", "float64"), ("float", "float64"), ("f64", "float64"), ("float_", "float64"),
    ("double", "float64"), ("float32", "float32"), ("f32", "float32"), ("single", "float32"),
    ("bool", "bool"), ("boolean", "bool"), ("int64", "int64"), ("int", "int64"), ("i64", "int64"),
    ("int_", "int64"), ("long", "int64"), ("int32", "int32"), ("i32", "int32"),
    ("datetime64[ns]", "datetime64[ns]"), ("datetime64", "datetime64[ns]"),
    ("datetime", "datetime64[ns]"), ("str", "str"), ("string", "str"),
]


@pytest.mark.parametrize("name,dtype", DTYPES)
def test_parse_dtype_accepts(name, dtype):
    assert t.parse_dtype(name) == dtype


@pytest.mark.parametrize("name,message", [
    ("Float64", 'unknown dtype "Float64"'),
    ("Int64", 'unknown dtype "Int64"'),
    (" float64", 'unknown dtype " float64"'),
    ("float64 ", 'unknown dtype "float64 "'),
    ("", 'unknown dtype ""'),
    ("o", 'unknown dtype "o"'),
    ("Object", 'unknown dtype "Object"'),
    ("datetime64[us]", 'unknown dtype "datetime64[us]"'),
    ("float64\x00", 'unknown dtype "float64\\0"'),
    ('a"b\\c\n\t', 'unknown dtype "a\\"b\\\\c\\n\\t"'),
    ("O", 'pelmo has no object dtype; use "str" for text columns'),
    ("object", 'pelmo has no object dtype; use "str" for text columns'),
])
def test_parse_dtype_refuses(name, message):
    with pytest.raises(ValueError) as info:
        t.parse_dtype(name)
    assert str(info.value) == message


@pytest.mark.parametrize("name,unit", [
    ("datetime", "ns"), ("datetime64", "ns"), ("datetime64[ns]", "ns"), ("datetime64[us]", "us"),
    ("datetime64[ms]", "ms"), ("datetime64[s]", "s"), ("Datetime", None), ("datetime64[D]", None),
    ("float64", None), ("", None),
])
def test_datetime_unit_of(name, unit):
    assert t.datetime_unit_of(name) == unit


@pytest.mark.parametrize("spec,result", [
    (None, None),
    ("%f", ("f", None)), ("%e", ("e", None)), ("%g", ("g", None)),
    ("%.2f", ("f", 2)), ("%.0e", ("e", 0)), ("%.+3g", ("g", 3)), ("%.007f", ("f", 7)),
    ("%.1100f", ("f", 1100)), ("%.00000000000000000000000001g", ("g", 1)),
])
def test_parse_ff_accepts(spec, result):
    assert t.parse_ff(spec) == result


@pytest.mark.parametrize("spec", [
    "", "%", "f", "%d", "%F", "%.f", "%.-2f", "%.2.f", "%5.2f", "%2f", "{:.2f}", "%.2d",
    "%.+f", "%.++2f", "%.2 f", " %.2f", "%.2f ", "%.\u00e9f", "%\u00e9",
    "%.123456789012345678901f",  # beyond 64 bits
    "%.1101f", "%.18446744073709551615f",  # beyond what a float64 can show
])
def test_parse_ff_refuses(spec):
    with pytest.raises(ValueError, match="^" + re.escape(f'unsupported float_format "{spec}"') + "$"):
        t.parse_ff(spec)


def test_str_parameters_refuse_bytes():
    with pytest.raises(TypeError, match="argument 'name' must be str, not bytes"):
        t.parse_dtype(b"float64")

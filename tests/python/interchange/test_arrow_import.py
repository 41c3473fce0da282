"""Arrow import: DataFrame.from_arrow and Series.from_arrow over pyarrow,
polars and pelmo producers; types, borrowed memory, releases and refusals."""

import ctypes
import datetime as dt
import decimal
import gc
import math
import re

import numpy as np
import pyarrow as pa
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
ERR = "Arrow C-Data interface error: "


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(*args, **kwargs)


def values(s):
    return [None if (isinstance(v, (float, np.floating)) and math.isnan(v)) or v is pelmo.NA else v
            for v in (s[i] for i in range(len(s)))]


def ns(text):
    return int(np.datetime64(text, "ns").astype(np.int64))


def stamps(s):
    return [None if v is pelmo.NA else int(v.value) for v in (s[i] for i in range(len(s)))]


# (arrow array, dtype, python values or a check)
CASES = [
    (pa.array([-1, 2, None], pa.int8()), "int64", [-1, 2, None]),
    (pa.array([4294967295], pa.uint32()), "int64", [4294967295]),
    (pa.array([1, None, 3], pa.uint16()), "int64", [1, None, 3]),
    (pa.array([1.5, None], pa.float32()), "float32", [1.5, None]),
    (pa.array([True, None, False]), "bool", [True, None, False]),
    (pa.array([None, None, None], pa.null()), "float64", [None, None, None]),
    (pa.array([decimal.Decimal("123.45")], pa.decimal128(7, 2)), "float64", [123.45]),
    (pa.array([decimal.Decimal("123.45"), None], pa.decimal256(40, 2)), "float64", [123.45, None]),
    (pa.array(["a", None, "ccc"], pa.string_view()), "str", ["a", None, "ccc"]),
    (pa.array(["x", "y", "x", None]).dictionary_encode(), "str", ["x", "y", "x", None]),
    (pa.array([1, 2], pa.int32()), "int32", [1, 2]),
]


@pytest.mark.parametrize("arr,dtype,expected", CASES, ids=lambda c: str(getattr(c, "type", c)))
def test_series_types(arr, dtype, expected):
    s = pelmo.Series.from_arrow(arr)
    assert s.dtype == dtype
    assert values(s) == expected


@pytest.mark.parametrize("arr,expected", [
    (pa.array([1], pa.timestamp("s")), [1_000_000_000]),
    (pa.array([10_000_000_000], pa.timestamp("s")), [None]),
    (pa.array([5, None], pa.timestamp("ms", tz="America/New_York")), [5_000_000, None]),
    (pa.array([0, 1, 106752], pa.date32()), [0, 86_400_000_000_000, None]),
    (pa.array([7], pa.timestamp("ns")), [7]),
])
def test_series_datetimes(arr, expected):
    s = pelmo.Series.from_arrow(arr)
    assert s.dtype == "datetime64[ns]"
    assert stamps(s) == expected


@pytest.mark.parametrize("arr,text", [
    (pa.array([1, 18446744073709551615], pa.uint64()),
     "Invalid argument error: Arrow UInt64 value 18446744073709551615 exceeds i64::MAX; pelmo has no unsigned "
     "64-bit column dtype \u2014 narrow it upstream first"),
    (pa.array([1.0], pa.float16()) if hasattr(pa, "float16") else pa.array(np.array([1], np.float16)),
     "Not yet implemented: pelmo cannot import an Arrow Float16 column"),
    (pa.array(np.array([], np.float16)), "Not yet implemented: pelmo cannot import an Arrow Float16 column"),
    (pa.array([b"x"]), "Not yet implemented: pelmo cannot import an Arrow Binary column"),
    (pa.DictionaryArray.from_arrays(pa.array([0]), pa.array(np.array([1], np.float16))),
     "Not yet implemented: pelmo cannot import an Arrow Float16 column"),
    (pa.RecordBatch.from_pydict({"a": [1]}), None),
])
def test_series_refusals(arr, text):
    if text is None:
        with pytest.raises(ValueError, match=re.escape(ERR + "Not yet implemented: pelmo cannot import an Arrow "
                                                       "Struct(")):
            pelmo.Series.from_arrow(arr)
        return
    raises(ValueError, ERR + text, pelmo.Series.from_arrow, arr)


def test_uint64_max_in_a_null_slot_imports():
    arr = pa.Array.from_buffers(pa.uint64(), 2, [pa.py_buffer(bytes([0b01])),
                                                 pa.py_buffer(np.array([1, 2**64 - 1], np.uint64).tobytes())])
    assert values(pelmo.Series.from_arrow(arr)) == [1, None]


def test_borrowed_memory_and_round_trips():
    arr = pa.array([1, 2, 3], pa.int64())
    s = pelmo.Series.from_arrow(arr, name="x")
    assert s.name == "x" and values(s) == [1, 2, 3]
    addr, _, foreign, _ = t.column_buffers(s)[0]
    assert foreign and addr == arr.buffers()[1].address
    assert pa.array(s).buffers()[1].address == addr  # re-exported over the same memory
    sliced = pa.array(["a", "bb", "ccc"]).slice(1)
    st = pelmo.Series.from_arrow(sliced)
    assert values(st) == ["bb", "ccc"]
    offsets, chars = t.column_buffers(st)
    assert chars[2] and chars[0] == sliced.buffers()[2].address + 1  # bytes borrowed from where "bb" starts
    large = pa.array(["p", "qq"], pa.large_string())
    sl = pelmo.Series.from_arrow(large)
    assert t.column_buffers(sl)[0][0] == large.buffers()[1].address
    assert t.column_buffers(sl)[1][0] == large.buffers()[2].address
    f = pa.array([1.0, 2.0])
    assert t.column_buffers(pelmo.Series.from_arrow(f))[0][0] == f.buffers()[1].address
    assert not t.column_buffers(pelmo.Series.from_arrow(pa.array([1.0, None])))[0][2]  # a new vector


def test_writes_never_reach_the_producer():
    arr = pa.array([1.0, 2.0, 3.0])
    s = pelmo.Series.from_arrow(arr)
    s[0] = 9.0
    assert arr.to_pylist() == [1.0, 2.0, 3.0] and s[0] == 9.0
    tbl = pa.table({"a": [1, 2]})
    df = pelmo.DataFrame.from_arrow(tbl)
    df["a"] = [5, 6]
    assert tbl.column("a").to_pylist() == [1, 2]


def test_frames_from_tables_chunks_and_empty_streams():
    tbl = pa.table({"i": [1, 2, 3], "f": [1.0, 2.0, 3.0]})
    df = pelmo.DataFrame.from_arrow(tbl)
    assert df.columns == ["i", "f"] and len(df) == 3
    assert t.column_buffers(df["i"])[0][0] == tbl.column("i").chunk(0).buffers()[1].address
    assert list(df.index) == [0, 1, 2]
    two = pa.Table.from_batches([pa.record_batch({"a": [1, 2]}), pa.record_batch({"a": [3, 4, 5]})])
    assert values(pelmo.DataFrame.from_arrow(two)["a"]) == [1, 2, 3, 4, 5]
    schema = pa.schema([("a", pa.int64()), ("s", pa.string())])
    empty = pelmo.DataFrame.from_arrow(pa.Table.from_batches([], schema))
    assert empty.columns == ["a", "s"] and len(empty) == 0 and empty["s"].dtype == "str"
    raises(ValueError, ERR + 'Not yet implemented: pelmo cannot import an Arrow Float16 column',
           pelmo.DataFrame.from_arrow, pa.Table.from_batches([], pa.schema([("h", pa.float16())])))
    none = pelmo.DataFrame.from_arrow(pa.table({}))
    assert none.columns == [] and len(none) == 0


def test_duplicates_zones_and_own_frames():
    dup = pa.Table.from_arrays([pa.array([1]), pa.array([2])], names=["a", "a"])
    df = pelmo.DataFrame.from_arrow(dup)
    assert df.columns == ["a", "a"] and values(df["a"]) == [2]
    zoned = pa.table({"t": pa.array([5], pa.timestamp("ns", tz="Asia/Tokyo"))})
    assert stamps(pelmo.DataFrame.from_arrow(zoned)["t"]) == [5]
    mine = pelmo.DataFrame({"i": [1, 2], "j": np.array([1, 2], np.int32), "f": [1.0, 2.0], "s": ["a", "b"]})
    back = pelmo.DataFrame.from_arrow(mine)
    assert back.columns == mine.columns and back.dtypes == mine.dtypes
    for name in ("i", "j", "f"):
        assert t.column_buffers(back[name])[0][0] == t.column_buffers(mine[name])[0][0]


def test_non_nullable_field_with_nulls_is_refused():
    schema = pa.schema([pa.field("a", pa.int64(), nullable=False)])
    batch = pa.RecordBatch.from_arrays([pa.array([1, None])], schema=schema)
    raises(ValueError, ERR + 'Invalid argument error: field "a": non-nullable field holds nulls',
           pelmo.DataFrame.from_arrow, pa.RecordBatchReader.from_batches(schema, [batch]))


def test_polars_producers():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"a": [1, 2], "s": ["x", None], "c": pl.Series(["u", "v"], dtype=pl.Categorical)})
    df = pelmo.DataFrame.from_arrow(frame)
    assert df.columns == ["a", "s", "c"]
    assert values(df["s"]) == ["x", None] and values(df["c"]) == ["u", "v"]
    assert values(pelmo.Series.from_arrow(pl.Series("z", [1.5, None]).to_arrow())) == [1.5, None]


def test_memory_is_released_only_when_every_holder_is_gone():
    gc.collect()
    start = pa.total_allocated_bytes()
    tbl = pa.table({"a": np.arange(100_000, dtype=np.int64)})
    df = pelmo.DataFrame.from_arrow(tbl)
    s = df["a"]
    again = pa.array(s)
    del tbl
    gc.collect()
    assert pa.total_allocated_bytes() > start
    del df
    gc.collect()
    assert pa.total_allocated_bytes() > start
    del s
    gc.collect()
    assert pa.total_allocated_bytes() > start  # the re-export still holds it
    del again
    gc.collect()
    assert pa.total_allocated_bytes() == start


# ---- capsule protocol errors from fake producers

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_names = []


def capsule(name):
    if name is None:
        return PyCapsule_New(1, None, None)
    raw = ctypes.create_string_buffer(name.encode())
    _names.append(raw)
    return PyCapsule_New(1, raw, None)


class Producer:
    def __init__(self, array=None, stream=None):
        self.array, self.stream, self.calls = array, stream, 0

    def __arrow_c_array__(self, requested_schema=None):
        self.calls += 1
        return self.array()

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls += 1
        return self.stream()


@pytest.mark.parametrize("make,exc,text", [
    (lambda: [capsule("arrow_schema"), capsule("arrow_array")], TypeError,
     "'list' object cannot be converted to 'PyTuple'"),
    (lambda: (capsule("arrow_schema"),), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (lambda: (1, capsule("arrow_array")), TypeError, "'int' object cannot be converted to 'PyCapsule'"),
    (lambda: (capsule("arrow_array"), capsule("arrow_schema")), ValueError,
     "expected an Arrow 'arrow_schema' capsule, got Some(\"arrow_array\")"),
    (lambda: (capsule(None), capsule("arrow_array")), ValueError,
     "expected an Arrow 'arrow_schema' capsule, got None"),
    (lambda: (capsule("arrow_schema"), capsule("arr\now")), ValueError,
     "expected an Arrow 'arrow_array' capsule, got Some(\"arr\\now\")"),
])
def test_series_capsule_errors(make, exc, text):
    raises(exc, text, pelmo.Series.from_arrow, Producer(array=make))


def test_frame_capsule_errors_and_order():
    raises(TypeError, "'int' object cannot be converted to 'PyCapsule'", pelmo.DataFrame.from_arrow,
           Producer(stream=lambda: 5))
    raises(ValueError, "expected an Arrow 'arrow_array_stream' capsule, got Some(\"arrow_array\")",
           pelmo.DataFrame.from_arrow, Producer(stream=lambda: capsule("arrow_array")))
    with pytest.raises(AttributeError):
        pelmo.DataFrame.from_arrow(object())
    p = Producer(array=lambda: None)
    with pytest.raises(TypeError):
        pelmo.Series.from_arrow(p, name=5)
    assert p.calls == 0


class CSchema(ctypes.Structure):
    pass


CSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(CSchema))), ("dictionary", ctypes.POINTER(CSchema)),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(CSchema))), ("private_data", ctypes.c_void_p),
]
_no_release = CSchema._fields_[7][1](lambda s: None)


def test_text_that_is_not_utf8_is_refused_with_the_interface_error():
    # A format string that is not UTF-8, from a ctypes producer: the message
    # escapes its bytes.
    schema = CSchema(format=b"\xff", name=b"", flags=2, release=_no_release)
    schema_cap = PyCapsule_New(ctypes.addressof(schema), b"arrow_schema", None)
    array_cap = pa.array([1]).__arrow_c_array__()[1]
    raises(ValueError, ERR + 'Invalid argument error: unknown or malformed format "\\xff"',
           pelmo.Series.from_arrow, Producer(array=lambda: (schema_cap, array_cap)))
    # String data that is not UTF-8 is refused naming the row (counted over
    # the whole column) and, in a frame, the field.
    bad = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 2, 4], np.int32).tobytes()),
                                                 pa.py_buffer(b"ok\xc3(")])
    raises(ValueError, ERR + "Invalid argument error: invalid UTF-8 in the string at row 1",
           pelmo.Series.from_arrow, bad)
    table = pa.table({"n": [1, 2, 3, 4], "s": pa.chunked_array([pa.array(["a", "\u00e9"]), bad])})
    raises(ValueError, ERR + 'Invalid argument error: field "s": invalid UTF-8 in the string at row 3',
           pelmo.DataFrame.from_arrow, table)
    # Only present rows count: bad bytes under a null slot are never read.
    masked = pa.Array.from_buffers(pa.string(), 2, [pa.py_buffer(bytes([0b01])), *bad.buffers()[1:]])
    assert values(pelmo.Series.from_arrow(masked)) == ["ok", None]


def test_released_structs_are_refused():
    arr = pa.array([1, 2])
    schema_cap, array_cap = arr.__arrow_c_array__()
    pelmo.Series.from_arrow(Producer(array=lambda: (schema_cap, array_cap)))  # takes the array over
    raises(ValueError, ERR + "Invalid argument error: the array is released", pelmo.Series.from_arrow,
           Producer(array=lambda: (schema_cap, array_cap)))
    stream = pa.table({"a": [1]}).__arrow_c_stream__()
    pelmo.DataFrame.from_arrow(Producer(stream=lambda: stream))
    raises(ValueError, ERR + "Invalid argument error: the stream is released", pelmo.DataFrame.from_arrow,
           Producer(stream=lambda: stream))


def test_static_methods_and_docs():
    import inspect
    assert str(inspect.signature(pelmo.DataFrame.from_arrow)) == "(data)"
    assert str(inspect.signature(pelmo.Series.from_arrow)) == "(data, name=None)"
    assert pelmo.Series.from_arrow.__doc__.startswith("Build a Series from any object implementing")

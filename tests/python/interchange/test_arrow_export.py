"""Arrow export of series and frames through the PyCapsule protocol, and
DLPack export of series: types, null buffers, shared memory, copy-on-write,
lifetimes and releases, checked with pyarrow, polars and NumPy."""

import ctypes
import gc
import re
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
NaN = float("nan")
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
NO_COLUMNS = ("Arrow C-Data interface error: Invalid argument error: must either specify a row count or at "
              "least one column")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(*args, **kwargs)


def series(values, dtype=None):
    return pelmo.DataFrame({"x": values}, dtype=dtype)["x"]


def capsule_name(cap):
    get = ctypes.pythonapi.PyCapsule_GetName
    get.restype = ctypes.c_char_p
    get.argtypes = [ctypes.py_object]
    return get(cap).decode()


TIMES = np.array(["2024-01-02T09:30", "NaT", "2024-01-02T09:32"], dtype="datetime64[ns]")

# (values, dtype, arrow type, python values, shared value buffers)
CASES = [
    ([1.0, NaN, 3.0], "float64", pa.float64(), [1.0, None, 3.0], True),
    ([1.5, NaN], "float32", pa.float32(), [1.5, None], True),
    ([True, None, False], "bool", pa.bool_(), [True, None, False], False),
    ([1, None, 3], "int64", pa.int64(), [1, None, 3], True),
    ([4, 5], "int32", pa.int32(), [4, 5], True),
    (["ab", None, ""], "str", pa.large_string(), ["ab", None, ""], True),
    (TIMES, None, pa.timestamp("ns"), pa.array(TIMES).to_pylist(), True),
]


@pytest.mark.parametrize("values,dtype,atype,expected,shared", CASES, ids=lambda c: str(c)[:12])
def test_series_array_types_values_and_shared_memory(values, dtype, atype, expected, shared):
    s = series(values, dtype)
    arr = pa.array(s)
    assert arr.type == atype
    assert arr.to_pylist() == expected
    assert arr.null_count == sum(v is None for v in expected)
    mine = t.column_buffers(s)
    theirs = arr.buffers()
    if atype == pa.large_string():
        assert theirs[1].address == mine[0][0] and theirs[2].address == mine[1][0]
    elif shared:
        assert theirs[1].address == mine[0][0]
    else:
        assert theirs[1].address != mine[0][0]


def test_float_without_nan_has_no_null_buffer_and_schema_has_no_name():
    s = pelmo.DataFrame({"close": [1.0, 2.0]})["close"]
    arr = pa.array(s)
    assert arr.buffers()[0] is None
    schema_cap, array_cap = s.__arrow_c_array__()
    assert capsule_name(schema_cap) == "arrow_schema" and capsule_name(array_cap) == "arrow_array"
    field = pa.Field._import_from_c_capsule(schema_cap)
    assert field.name == "" and field.type == pa.float64() and not field.nullable
    alone = pa.Field._import_from_c_capsule(s.__arrow_c_schema__())
    assert alone.type == pa.float64() and alone.name == ""


@pytest.mark.parametrize("requested", [None, pa.int32().__arrow_c_schema__(), object()])
def test_requested_schema_is_ignored(requested):
    s = series([1.0, 2.0])
    arr = pa.Array._import_from_c_capsule(*s.__arrow_c_array__(requested))
    assert arr.type == pa.float64()
    df = pelmo.DataFrame({"a": [1.0]})
    reader = pa.RecordBatchReader._import_from_c_capsule(df.__arrow_c_stream__(requested_schema=requested))
    assert reader.schema.field("a").type == pa.float64()


def test_frame_stream_fields_rows_and_index():
    idx = pelmo.to_datetime(np.array(["2024-03-10T06:00", "2024-03-10T07:00"], dtype="datetime64[ns]"))
    df = pelmo.DataFrame({"t": TIMES[[0, 2]], "n": [1, 2], "s": ["a", "b"]}, index=idx)
    df = df.tz_localize("UTC").tz_convert("America/New_York")
    tbl = pa.table(df)
    assert tbl.column_names == ["t", "n", "s"]
    assert tbl.schema.field("t").type == pa.timestamp("ns")  # no zone: columns carry none
    assert all(f.nullable for f in tbl.schema)
    assert tbl.schema.metadata is None
    reader = pa.RecordBatchReader._import_from_c_capsule(df.__arrow_c_stream__())
    batches = list(reader)
    assert len(batches) == 1 and batches[0].num_rows == 2
    assert df.to_arrow().equals(tbl)


@pytest.mark.parametrize("rows,visible", [(30, 10), (4, 4)])
def test_windowed_frame_streams_its_visible_rows(rows, visible):
    df = pelmo.DataFrame({"a": np.arange(float(rows))}, window=10, max_lookback=20)
    col = pa.table(df).column("a").to_pylist()
    assert col == list(np.arange(float(rows))[-visible:])


def test_frames_without_rows_or_columns():
    empty = pa.table(pelmo.DataFrame({"a": np.array([], dtype=float)}))
    assert empty.num_rows == 0 and empty.column_names == ["a"]
    raises(ValueError, NO_COLUMNS, pa.table, pelmo.DataFrame({}))
    raises(ValueError, NO_COLUMNS, pelmo.DataFrame({}).__arrow_c_stream__)


def test_stale_frame_is_refused_until_fulfill():
    df = pelmo.DataFrame({"close": np.arange(1.0, 30.0)})
    df["ema:3"]
    df.append({"close": 31.0})
    raises(ValueError, STALE, df.__arrow_c_stream__)
    raises(ValueError, STALE, df.to_arrow)
    df.fulfill()
    tbl = pa.table(df)
    assert tbl.column_names == ["close", "ema:3"]
    assert tbl.column("ema:3").to_pylist()[-1] == df["ema:3"][len(df) - 1]


def test_polars_reads_frames_and_series():
    pl = pytest.importorskip("polars")
    df = pelmo.DataFrame({"a": [1.0, NaN], "b": [1, 2], "s": ["x", None]})
    out = pl.DataFrame(df)
    assert out.columns == ["a", "b", "s"]
    assert out["a"].to_list() == [1.0, None] and out["s"].to_list() == ["x", None]
    assert pl.Series(df["b"]).to_list() == [1, 2]


def test_copy_on_write_after_every_export():
    df = pelmo.DataFrame({"close": np.arange(1.0, 6.0)})
    s = df["close"]
    before = t.column_buffers(s)[0][0]
    arr = pa.array(s)
    tensor = np.from_dlpack(s)
    tbl = pa.table(df)
    assert tensor.ctypes.data == before and not tensor.flags.writeable
    s[0] = 100.0
    assert t.column_buffers(s)[0][0] != before  # the series moved to new storage
    df["ema:2"]
    df.append({"close": 6.0})
    df.fulfill()
    assert arr.to_pylist()[0] == 1.0 and tensor[0] == 1.0
    assert tbl.column("close").to_pylist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert s[0] == 100.0


def test_consumers_outlive_series_and_frame():
    df = pelmo.DataFrame({"a": np.arange(1000.0), "s": [str(i) for i in range(1000)]})
    s = df["a"]
    arr, tbl, tensor = pa.array(s), pa.table(df), np.from_dlpack(s)
    del df, s
    gc.collect()
    assert arr[999].as_py() == 999.0 and tbl.column("s")[999].as_py() == "999" and tensor[999] == 999.0


def test_release_gives_the_storage_back():
    s = series(np.arange(10.0))
    assert t.column_buffers(s)[0][3]  # only the series holds it
    for make in (lambda: pa.array(s), lambda: np.from_dlpack(s), lambda: s.__arrow_c_array__(),
                 lambda: s.__dlpack__(max_version=(1, 0))):
        held = make()
        assert not t.column_buffers(s)[0][3]
        del held  # consumer gone, or capsule dropped unconsumed
        gc.collect()
        assert t.column_buffers(s)[0][3]


def test_two_array_exports_are_independent_over_one_memory():
    s = series([1.0, 2.0])
    a, b = s.__arrow_c_array__(), s.__arrow_c_array__()
    assert a[1] is not b[1]
    x = pa.Array._import_from_c_capsule(*a)
    y = pa.Array._import_from_c_capsule(*b)
    assert x.buffers()[1].address == y.buffers()[1].address


def test_to_arrow_without_pyarrow():
    code = ("import sys; sys.modules['pyarrow'] = None\n"
            "import pelmo\n"
            "df = pelmo.DataFrame({'a': [1.0]})\n"
            "for obj in (df, df['a']):\n"
            "    try:\n"
            "        obj.to_arrow()\n"
            "    except ImportError as e:\n"
            "        print('ImportError')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "ImportError"]


# ---- DLPack

def dl(s, **kw):
    return s.__dlpack__(**kw)


def test_dlpack_zero_copy_and_copies():
    s = series([1.0, NaN, 3.0])
    addr = t.column_buffers(s)[0][0]
    lent = np.from_dlpack(s)
    assert lent.ctypes.data == addr and not lent.flags.writeable and np.isnan(lent[1])
    copied = np.from_dlpack(s, copy=True)
    assert copied.ctypes.data != addr and copied.flags.writeable
    assert capsule_name(dl(s, max_version=(1, 0))) == "dltensor_versioned"
    assert capsule_name(dl(s, max_version=(2, 0), copy=False)) == "dltensor_versioned"
    for kw in ({}, {"max_version": (0, 9)}, {"copy": True}):
        assert capsule_name(dl(s, **kw)) == "dltensor"
    assert s.__dlpack_device__() == (1, 0)
    assert series(["a"]).__dlpack_device__() == (1, 0)


@pytest.mark.parametrize("values,dtype,np_dtype", [
    ([1, 2], "int64", np.int64), ([1, 2], "int32", np.int32), ([True, False], "bool", np.bool_),
    ([1.5, 2.5], "float32", np.float32), ([], "float64", np.float64)])
def test_dlpack_dtypes(values, dtype, np_dtype):
    out = np.from_dlpack(series(values, dtype))
    assert out.dtype == np_dtype and out.tolist() == values
    out = np.from_dlpack(series(values, dtype), copy=True)
    assert out.dtype == np_dtype and out.tolist() == values


MISSING = ("cannot export a column with missing values via DLPack (DLPack has no null mask) \u2014 fill the NA "
           "first")
PRE_1_0 = ("cannot lend a zero-copy DLPack view to a pre-1.0 consumer (no read-only flag); negotiate "
           "max_version >= (1, 0), or drop copy=False")


@pytest.mark.parametrize("make,kw,exc,text", [
    (lambda: series([1, None]), {}, BufferError, MISSING),
    (lambda: series([True, None]), {"max_version": (1, 0)}, BufferError, MISSING),
    (lambda: series(["a"]), {}, BufferError,
     "cannot export a str column via DLPack (only numeric / bool dtypes are supported)"),
    (lambda: series(TIMES), {}, BufferError,
     "cannot export a datetime64[ns] column via DLPack (only numeric / bool dtypes are supported)"),
    (lambda: series([1.0]), {"copy": False}, BufferError, PRE_1_0),
    (lambda: series([1.0]), {"dl_device": (2, 0)}, BufferError,
     "pelmo exports DLPack on CPU ((1, 0)) only; cannot honor device (2, 0)"),
    (lambda: series([1.0]), {"dl_device": (2, 0), "stream": 0}, BufferError,
     "pelmo exports DLPack on CPU ((1, 0)) only; cannot honor device (2, 0)"),
    (lambda: series([1.0]), {"stream": 0}, BufferError,
     "pelmo's CPU DLPack export takes no stream (pass stream=None)"),
    (lambda: series([1.0]), {"max_version": (1, 0, 0)}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
])
def test_dlpack_refusals(make, kw, exc, text):
    raises(exc, text, make().__dlpack__, **kw)


def test_dlpack_argument_kinds():
    s = series([1.0])
    for kw in ({"max_version": [1, 0]}, {"max_version": (1, "0")}, {"dl_device": [1, 0]}, {"copy": 1}):
        with pytest.raises(TypeError):
            s.__dlpack__(**kw)
    assert capsule_name(s.__dlpack__(None, (1, 0), (1, 0), None)) == "dltensor_versioned"


def test_dlpack_capsule_taken_by_a_consumer_is_left_alone():
    s = series(np.arange(4.0))
    cap = s.__dlpack__(max_version=(1, 0))
    rename = ctypes.pythonapi.PyCapsule_SetName
    rename.argtypes = [ctypes.py_object, ctypes.c_char_p]
    keep = ctypes.create_string_buffer(b"used_dltensor_versioned")
    rename(cap, keep)  # as a consumer that took the tensor would (it then owns the deleter)
    del cap
    gc.collect()
    assert not t.column_buffers(s)[0][3]  # the export was not released by the capsule


def test_signatures():
    import inspect
    assert str(inspect.signature(pelmo.DataFrame.__arrow_c_stream__)) == "(self, /, requested_schema=None)"
    assert str(inspect.signature(rs.Series.__arrow_c_array__)) == "(self, /, requested_schema=None)"
    assert str(inspect.signature(rs.Series.__dlpack__)) == \
        "(self, /, stream=None, max_version=None, dl_device=None, copy=None)"
    assert pelmo.DataFrame.to_arrow.__text_signature__ == "($self)"

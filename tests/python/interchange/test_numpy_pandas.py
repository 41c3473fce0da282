"""Frames and series to Python values, NumPy and pandas: equals,
get_column, to_list, to_dict, items, to_numpy, __array__, fill_into,
to_pandas, from_pandas and exec, against NumPy and pandas."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

NA = pelmo.NA
NaN = float("nan")
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
INT_REFUSED = ("cannot convert a frame with missing values to integer NumPy dtype '{}' (an NA has no integer "
               "representation) \u2014 pass na_value=, or use a float dtype")
SERIES_INT_REFUSED = ("cannot convert a column with missing values to integer NumPy dtype '{}' (an NA has no "
                      "integer representation) \u2014 pass na_value=, or use a float dtype")


def raises(exc, text, fn, *args, **kwargs):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(*args, **kwargs)


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    if a.dtype.kind == "f":
        assert np.array_equal(a, b, equal_nan=True)
    else:
        assert (a == b).all() or a.size == 0


def stale_frame():
    df = pelmo.DataFrame({"close": np.arange(1.0, 30.0)})
    df["ema:3"]
    df.append({"close": 40.0})
    return df


TIMES = np.array(["2024-01-02T09:30", "NaT"], dtype="datetime64[ns]")


# ---- Python values and equality

def test_to_list_items_to_dict():
    idx = pelmo.to_datetime(np.array(["2024-03-10T06:00", "2024-03-10T07:00"], dtype="datetime64[ns]"))
    df = pelmo.DataFrame({"f": [1.5, NaN], "i": [1, None], "s": ["a", None]}, index=idx)
    df = df.tz_localize("UTC").tz_convert("America/New_York")
    f, i = df["f"], df["i"]
    out = f.to_list()
    assert out[0] == 1.5 and math.isnan(out[1]) and type(out[0]) is float
    assert i.to_list() == [1, NA] and df["s"].to_list() == ["a", NA]
    keys = list(i.to_dict())
    assert [k.isoformat() for k in keys] == ["2024-03-10T01:00:00-05:00", "2024-03-10T03:00:00-04:00"]
    assert [v for _, v in i.items()] == [1, NA]
    empty = pelmo.DataFrame({"x": np.array([], float)})["x"]
    assert empty.to_dict() == {} and empty.items() == [] and empty.to_list() == []
    times = pelmo.DataFrame({"t": TIMES})["t"].to_list()
    assert times[1] is NA and times[0].isoformat().startswith("2024-01-02T09:30")


@pytest.mark.parametrize("a,b,expected", [
    ({"x": [1.0, NaN]}, {"x": [1.0, NaN]}, True),
    ({"x": [0.0]}, {"x": [-0.0]}, True),
    ({"x": [1, 2]}, {"x": np.array([1, 2], np.int32)}, False),
    ({"x": [1.0]}, {"x": np.array([1.0], np.float32)}, False),
    ({"x": [1.0], "y": [2.0]}, {"y": [2.0], "x": [1.0]}, False),
])
def test_frame_and_series_equals(a, b, expected):
    assert pelmo.DataFrame(a).equals(pelmo.DataFrame(b)) is expected
    assert pelmo.DataFrame(a)["x"].equals(pelmo.DataFrame(b)["x"]) is (expected or len(a) == 2)


def test_equals_ignores_index_names_zones_and_hidden_rows():
    ranged = pelmo.DataFrame({"x": [1.0, 2.0]})
    labelled = pelmo.DataFrame({"x": [1.0, 2.0]}, index=np.array([0, 1]))
    assert ranged.equals(labelled)
    stamps = np.array(["2024-01-01T00:00", "2024-01-01T01:00"], dtype="datetime64[ns]")
    a = pelmo.DataFrame({"x": [1.0, 2.0]}, index=pelmo.to_datetime(stamps)).tz_localize("UTC")
    b = a.tz_convert("Asia/Tokyo")
    assert a.equals(b)
    w1 = pelmo.DataFrame({"x": np.r_[[9.0] * 5, [1.0, 2.0]]}, window=2, max_lookback=5)
    w2 = pelmo.DataFrame({"x": np.r_[[7.0] * 5, [1.0, 2.0]]}, window=2, max_lookback=5)
    assert w1.equals(w2)
    # Series: the index is not compared, nor the values under missing rows.
    assert pelmo.DataFrame({"x": [1.0]})["x"].equals(pelmo.DataFrame({"x": [1.0]}, index=np.array([5]))["x"])
    plus = pelmo.DataFrame({"a": [1, None]})["a"] + 1
    other = pelmo.DataFrame({"a": [2, None]})["a"]
    assert plus.equals(other)
    raises(ValueError, STALE, stale_frame().equals, ranged)
    raises(ValueError, STALE, ranged.equals, stale_frame())
    with pytest.raises(TypeError):
        ranged.equals(ranged["x"])


def test_get_column_and_copy():
    df = pelmo.DataFrame({"close": np.arange(10.0)}, window=3, max_lookback=7)
    assert df.get_column("close").to_list() == [7.0, 8.0, 9.0]
    raises(KeyError, '\'column "ma:2" not found\'', df.get_column, "ma:2")
    stale = stale_frame()
    values = stale.get_column("ema:3").to_list()
    assert math.isnan(values[-1])  # stored, not refreshed
    copy = stale.copy()
    copy.fulfill()
    raises(ValueError, STALE, stale.to_numpy)


# ---- NumPy

def test_frame_to_numpy_channels():
    df = pelmo.DataFrame({"f": [1.5, 2.0], "i": [1, None]})
    same(df.to_numpy(), np.array([[1.5, 1.0], [2.0, NaN]]))
    raises(ValueError, INT_REFUSED.format("int64"), df.to_numpy, dtype="int64")
    same(df.to_numpy(dtype="int64", na_value=-1), np.array([[1, 1], [2, -1]]))
    same(df.to_numpy(dtype="float32"), np.array([[1.5, 1.0], [2.0, NaN]], np.float32))
    for spelt in ("f8", "d", "float"):  # float dtypes never pass through the integer channel
        same(df.to_numpy(dtype=spelt), np.array([[1.5, 1.0], [2.0, NaN]]).astype(spelt))
    same(pelmo.DataFrame({"x": [0.5, 0.0]}).to_numpy(dtype="bool"), np.array([[True], [False]]))
    clean = pelmo.DataFrame({"f": [1.0]})
    same(clean.to_numpy(na_value=0.0), clean.to_numpy())
    dts = pelmo.DataFrame({"a": TIMES, "b": TIMES})
    assert dts.to_numpy().dtype == "datetime64[ns]" and np.isnat(dts.to_numpy()[1, 0])
    ints = dts.to_numpy(dtype="int64")
    assert ints[1, 0] == np.iinfo(np.int64).min
    mixed = pelmo.DataFrame({"t": TIMES[:1], "f": [1.0]}).to_numpy()
    assert mixed.dtype == object and mixed[0, 1] == 1.0
    strs = pelmo.DataFrame({"s": ["a", None], "f": [1.0, 2.0]})
    assert strs.to_numpy()[1, 0] is NA
    raises(ValueError, "cannot convert a string column to float64; use dtype='object' to keep strings",
           strs.to_numpy, dtype="float64")
    assert strs.to_numpy(dtype="O").shape == (2, 2)
    assert pelmo.DataFrame({"a": np.array([], float)}).to_numpy().shape == (0, 1)
    assert pelmo.DataFrame({}).to_numpy().shape == (0, 0)
    w = pelmo.DataFrame({"x": np.arange(10.0)}, window=3, max_lookback=7)
    assert w.to_numpy()[:, 0].tolist() == [7.0, 8.0, 9.0]
    raises(ValueError, STALE, stale_frame().to_numpy)


def test_series_to_numpy_and_array_protocol():
    s = pelmo.DataFrame({"i": [1, None, 3]})["i"]
    same(s.to_numpy(), np.array([1.0, NaN, 3.0]))
    raises(ValueError, SERIES_INT_REFUSED.format("int32"), s.to_numpy, dtype="int32")
    same(s.to_numpy(dtype="int32", na_value=0), np.array([1, 0, 3], np.int32))
    same(s.to_numpy(na_value=-1.0), np.array([1.0, -1.0, 3.0]))
    f = pelmo.DataFrame({"x": [1.0, 2.0]})["x"]
    assert np.asarray(f).tolist() == [1.0, 2.0]
    assert f.__array__(dtype=np.dtype("float32")).dtype == np.float32
    raises(ValueError, "pelmo cannot return a zero-copy NumPy array (to_numpy copies); pass copy=True/None, or use "
           "__dlpack__ / to_arrow for a borrowed view", f.__array__, copy=False)
    with pytest.raises(TypeError):
        f.__array__(copy=1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_fill_into_views(dtype):
    df = pelmo.DataFrame({"close": [1.0, 2.0, 3.0], "v": [10, 20, 30]})
    out = np.zeros((3, 2), dtype)
    assert df.fill_into(out) is None
    same(out, np.array([[1, 10], [2, 20], [3, 30]], dtype))
    base = np.zeros((2, 3), dtype)
    df.fill_into(base.T)  # transposed
    same(base, np.array([[1, 2, 3], [10, 20, 30]], dtype))
    rev = np.zeros((3, 2), dtype)
    df.fill_into(rev[::-1])  # negative strides
    same(rev, np.array([[3, 30], [2, 20], [1, 10]], dtype))
    twice = np.zeros((3, 2), dtype)
    df.fill_into(twice, columns=["close", "close"])
    same(twice[:, 0], twice[:, 1])
    df.fill_into(np.zeros((3, 0), dtype), columns=[])


def test_fill_into_refusals_leave_out_untouched():
    df = pelmo.DataFrame({"close": [1.0, 2.0], "s": ["a", "b"]})
    out = np.full((2, 1), 7.0)
    raises(ValueError, 'fill_into: column "s" is a string column (no float value) \u2014 exclude it via columns=',
           df.fill_into, out)
    raises(KeyError, '\'column "nope" not found\'', df.fill_into, out, columns=["nope"])
    raises(TypeError, "fill_into: `out` must be a float32 or float64 2-D NumPy array", df.fill_into,
           np.zeros((2, 1), np.int64), columns=["close"])
    raises(TypeError, "fill_into: `out` must be a float32 or float64 2-D NumPy array", df.fill_into,
           np.zeros(2), columns=["close"])
    raises(ValueError, "fill_into: `out` shape [2, 2] does not match the frame's (2, 1)", df.fill_into,
           np.zeros((2, 2)), columns=["close"])
    ro = np.zeros((2, 1))
    ro.flags.writeable = False
    raises(ValueError, "fill_into: `out` is read-only", df.fill_into, ro, columns=["close"])
    lent = np.from_dlpack(pelmo.DataFrame({"x": [1.0, 2.0]})["x"]).reshape(2, 1)
    raises(ValueError, "fill_into: `out` is read-only", df.fill_into, lent, columns=["close"])
    with pytest.raises(TypeError):
        df.fill_into(out, columns="close")
    assert (out == 7.0).all()
    raises(ValueError, STALE, stale_frame().fill_into, np.zeros((1, 2)))


def test_fill_into_unaligned_out():
    raw = np.zeros(2 * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(2, 1)
    assert not out.flags.aligned
    pelmo.DataFrame({"x": [1.5, 2.5]}).fill_into(out)
    assert out[:, 0].tolist() == [1.5, 2.5]


# ---- pandas

@pytest.mark.parametrize("backend,values,dtype,expected", [
    ("numpy", [1, None], None, "float64"),
    ("numpy_nullable", [1, None], None, "Int64"),
    ("numpy_nullable", [1, None], "int32", "Int32"),
    ("numpy", [True, False], None, "bool"),
    ("numpy", [True, None], None, "object"),
    ("numpy_nullable", [True, None], None, "boolean"),
    ("numpy_nullable", ["a", None], None, "str"),
    ("numpy", [1.0, 2.0], "float32", "float32"),
])
def test_to_pandas_dtypes(backend, values, dtype, expected):
    out = pelmo.DataFrame({"x": values}, dtype=dtype).to_pandas(backend)
    assert str(out["x"].dtype) == expected
    assert out["x"].isna().tolist() == [v is None for v in values]


def test_to_pandas_index_and_names():
    stamps = np.array(["2024-03-10T06:00", "2024-03-10T08:00"], dtype="datetime64[ns]")
    df = pelmo.DataFrame({"time": stamps, "x": [1.0, 2.0]}).set_index("time")
    df = df.tz_localize("UTC").tz_convert("America/New_York")
    out = df.to_pandas()
    assert out.index.name == "time" and str(out.index.tz) == "America/New_York"
    assert out.index[0] == pd.Timestamp("2024-03-10T06:00", tz="UTC")
    naive = pelmo.DataFrame({"x": [1.0]}, index=pelmo.to_datetime(stamps[:1])).to_pandas()
    assert naive.index.tz is None
    ranged = pelmo.DataFrame({"x": [1.0, 2.0]}).to_pandas()
    assert not isinstance(ranged.index, pd.RangeIndex) and ranged.index.tolist() == [0, 1]
    w = pelmo.DataFrame({"x": np.arange(10.0)}, window=3, max_lookback=7).to_pandas()
    assert w.index.tolist() == [7, 8, 9]
    raises(ValueError, "dtype_backend must be 'numpy' or 'numpy_nullable', got \"NUMPY\"",
           pelmo.DataFrame({"x": [1.0]}).to_pandas, "NUMPY")
    raises(ValueError, STALE, stale_frame().to_pandas, "NUMPY")
    with pytest.raises(TypeError):
        pelmo.DataFrame({"x": [1.0]}).to_pandas(None)


def test_to_pandas_keeps_repeated_names_and_round_trips():
    pdf = pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]}, index=pd.RangeIndex(5, 7, name="n"))
    df = pelmo.DataFrame.from_pandas(pdf)
    back = df.to_pandas()
    assert back["a"].tolist() == [1.0, 2.0] and back.index.tolist() == [0, 1]
    again = pelmo.DataFrame.from_pandas(back)
    assert again.columns == ["index", "a", "b"] or again.columns == ["a", "b"]
    dup = rs._testing.frame_select(pelmo.DataFrame({"a": [1.0], "b": [2.0]}), ["a", "b", "a"])
    out = dup.to_pandas()
    assert list(out.columns) == ["a", "b", "a"] and out.iloc[0].tolist() == [1.0, 2.0, 1.0]


# ---- exec

def test_exec_matches_column_reads_without_caching():
    close = np.cumsum(np.random.default_rng(3).standard_normal(50)) + 100
    df = pelmo.DataFrame({"close": close, "open": close - 0.5, "volume": np.arange(50)})
    got = df.exec("ma:5")
    assert got.dtype == np.float64 and np.isnan(got[:4]).all()
    assert "ma:5" not in df.columns
    same(got, df["ma:5"].to_numpy())
    assert df.exec("close > open").dtype == bool
    assert df.exec("volume").dtype == np.int64
    w = pelmo.DataFrame({"close": np.arange(10.0)}, window=3, max_lookback=7)
    assert len(w) == 3 and len(w.exec("close")) == 10
    stale = stale_frame()
    assert len(stale.exec("ma:5")) == 30
    with pytest.raises(pelmo.DirectiveSyntaxError):
        df.exec("close +")
    with pytest.raises(pelmo.DirectiveValueError):
        df.exec("nosuchcommand:3")


def test_exec_never_hands_out_placeholders_of_missing_cells():
    df = pelmo.DataFrame({"volume": [1, None, 3], "flag": [True, None, False]})
    vol = df.exec("volume")
    assert vol.dtype == np.float64 and np.isnan(vol[1]) and vol[2] == 3.0
    flags = df.exec("flag")
    assert flags.dtype == object and flags[0] is True and math.isnan(flags[1])


def test_nat_labels_are_missing():
    stamps = np.array(["2024-01-01", "NaT"], dtype="datetime64[ns]")
    df = pelmo.DataFrame({"t": stamps, "x": [1.0, 2.0]}).set_index("t")
    s = df["x"]
    assert [k for k, _ in s.items()][1] is NA


def test_signatures():
    assert str(inspect.signature(pelmo.DataFrame.to_numpy)) == "(self, /, dtype=None, na_value=None)"
    assert str(inspect.signature(pelmo.DataFrame.fill_into)) == "(self, /, out, columns=None)"
    assert str(inspect.signature(pelmo.DataFrame.from_pandas)) == "(pdf)"
    assert str(inspect.signature(rs.Series.__array__)) == "(self, /, dtype=None, copy=None)"

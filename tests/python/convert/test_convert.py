"""Conversions between Python data and columns, through the `_testing` probes:
data into a column (or index), then back out through the function under test."""

import decimal
import math
import re

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
Column = t.Column

NOTHING = "column values must be a 1-D numeric array, a list of numbers, or a list of strings"
DECIMAL = (
    "Decimal has no exact pelmo dtype (no object dtype); convert explicitly (e.g. float(x) for a float64 column) "
    "if lossy float is acceptable"
)
OVERSIZED = "integer does not fit int64 (pelmo has no uint64); pass floats explicitly if lossy float64 is acceptable"
MASKED_DTYPES = "masked construction supports int64/int32/bool/str/float64"
INT_MISSING = (
    "cannot convert a column with missing values to integer NumPy dtype '{}' (an NA has no integer "
    "representation) \u2014 pass na_value=, or use a float dtype"
)
BAR_INT = "value for an int column must be an integer"


def exact(text):
    return re.escape(text) + "$"


def same(a, b):
    """Equal lists where NaN equals NaN and types match."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert type(x) is type(y), (a, b)
        if isinstance(x, float) and math.isnan(x):
            assert math.isnan(y)
        else:
            assert x == y or x is y, (a, b)


# ---------------------------------------------------------------- Python data to columns

# data, dtype, cells (scalar_to_py), validity (None: no validity)
SEQUENCES = [
    ([], "bool", [], None),
    ((), "bool", [], None),
    ([True, False], "bool", [True, False], None),
    ([np.True_, False], "bool", [True, False], None),
    ([True, 2], "int64", [1, 2], None),
    ([1, 2], "int64", [1, 2], None),
    ([np.int64(7), np.int32(-3)], "int64", [7, -3], None),
    ([1, 2.5], "float64", [1.0, 2.5], None),
    ([1.5, float("nan")], "float64", [1.5, math.nan], None),
    ([np.float32(0.5), 1], "float64", [0.5, 1.0], None),
    (["a", "é"], "str", ["a", "é"], None),
    ([1, None, 3], "int64", [1, rs.NA, 3], [True, False, True]),
    ([1.5, None], "float64", [1.5, math.nan], None),
    ([None, None], "float64", [math.nan, math.nan], None),
    ([True, None], "bool", [True, rs.NA], [True, False]),
    ([None, "x", None], "str", [rs.NA, "x", rs.NA], [False, True, False]),
    ([1, rs.NA, 3], "int64", [1, rs.NA, 3], [True, False, True]),
    ([rs.NA], "float64", [math.nan], None),
    ((1.5, 2**64), "float64", [1.5, float(2**64)], None),
    (np.array([1, 2], dtype=np.uint8), "int64", [1, 2], None),
    (np.array([1.5], dtype=np.float16), "float64", [1.5], None),
    (np.array(["x", "yz"]), "str", ["x", "yz"], None),
    (np.array([True, False, True])[::1], "bool", [True, False, True], None),
    (np.array([], dtype=np.float64), "float64", [], None),
    (np.array([1.0, np.nan], dtype=np.float32), "float32", [1.0, math.nan], None),
    (np.array([5, -6], dtype=np.int32), "int32", [5, -6], None),
    (np.array([5, -6], dtype=np.int64), "int64", [5, -6], None),
    (np.array([2.5], dtype=">f8"), "float64", [2.5], None),
    (range(3), "int64", [0, 1, 2], None),
]


@pytest.mark.parametrize("data,dtype,cells,valid", SEQUENCES, ids=[repr(c[0])[:40] for c in SEQUENCES])
def test_data_to_column(data, dtype, cells, valid):
    col = Column(data)
    assert col.dtype == dtype
    same(col.cells(), cells)
    assert col.valid() == valid


def test_missing_rows_store_the_empty_value():
    assert Column([1, None]).stored() == [1, 0]
    assert Column([True, None]).stored() == [1, 0]
    assert Column(["a", None]).stored() == ["a", ""]


@pytest.mark.parametrize(
    "data,exc,text",
    [
        ([1, "a"], TypeError, NOTHING),
        ((1, rs.NA), TypeError, NOTHING),
        ("abc", TypeError, NOTHING),
        ({1, 2}, TypeError, NOTHING),
        (None, TypeError, NOTHING),
        (["1.5"], None, None),
        ([2**64], OverflowError, OVERSIZED),
        ([1.5, 2**64], OverflowError, OVERSIZED),
        ([-(2**63) - 1], OverflowError, OVERSIZED),
        ([decimal.Decimal("1.5")], TypeError, DECIMAL),
        ([1.0, "a", decimal.Decimal("1")], TypeError, DECIMAL),
        ([[1.0], [2.0]], TypeError, NOTHING),
        (np.array(1.5), TypeError, NOTHING),
        (np.arange(4.0)[::2], TypeError, "The given array is not contiguous"),
        (np.arange(4, dtype=np.int32)[::2], TypeError, "The given array is not contiguous"),
    ],
)
def test_data_refused(data, exc, text):
    if exc is None:  # a text is never read as a number: "1.5" stays a text
        assert Column(data).dtype == "str"
        return
    with pytest.raises(exc, match=exact(text)):
        Column(data)


def test_int64_bounds_and_index_objects():
    assert Column([2**63 - 1, -(2**63)]).cells() == [2**63 - 1, -(2**63)]

    class Idx:
        def __index__(self):
            return 4

    assert Column([Idx(), 1]).cells() == [4, 1]


def test_float_reading_uses_the_number_protocol():
    class F:
        def __float__(self):
            return 2.25

    col = Column([F(), 1])
    assert col.dtype == "float64" and col.cells() == [2.25, 1.0]
    assert Column(["nan"]).dtype == "str"


def test_a_hook_that_empties_the_list_does_not_disturb_the_read():
    data = []

    class Evil:
        def __index__(self):
            data.clear()
            return 1

    data.extend([Evil(), Evil(), 3])
    assert Column(data).cells() == [1, 1, 3]


def test_a_hook_that_grows_the_list_does_not_disturb_the_read():
    data = [1.5]

    class Grow:
        def __float__(self):
            data.extend([None] * 1000)
            return 2.5

    data.append(Grow())
    data.append(3)
    col = Column(data)
    assert col.cells() == [1.5, 2.5, 3.0] and len(data) == 1003


def test_numpy_data_is_copied():
    arr = np.array([1.0, 2.0])
    col = Column(arr)
    arr[0] = 99.0
    assert col.cells() == [1.0, 2.0]


def test_bool_array_bytes_are_normalised():
    arr = np.array([0, 2, 1], dtype=np.uint8).view(np.bool_)
    assert Column(arr).stored() == [0, 1, 1]


def test_a_plain_list_does_not_import_numpy():
    import subprocess
    import sys

    code = (
        "import sys\nfrom pelmo import pelmo_rs as rs\n"
        "c = rs._testing.Column([1.5, None, 2])\n"
        "c = rs._testing.Column([True, 1, 'x'] if False else ['a', None])\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# -------------------------------------------------------------- masked form


@pytest.mark.parametrize(
    "data,dtype,cells,valid",
    [
        (([1, 2], [False, True], "int64"), "int64", [1, rs.NA], [True, False]),
        (([1.0, 2.0], [True, False], "float64"), "float64", [math.nan, 2.0], None),
        (([1, 2], [True, False], "int32"), "int32", [rs.NA, 2], [False, True]),
        (([True, False], [False, True], "bool"), "bool", [True, rs.NA], [True, False]),
        ((["a", "b"], [np.True_, False], "str"), "str", [rs.NA, "b"], [False, True]),
        (([1, 2], [False, False], "long"), "int64", [1, 2], None),
    ],
)
def test_masked_form(data, dtype, cells, valid):
    col = Column(data)
    assert col.dtype == dtype
    same(col.cells(), cells)
    assert col.valid() == valid


def test_masked_rows_keep_the_stored_value():
    assert Column(([1, 2], [False, True], "int64")).stored() == [1, 2]


@pytest.mark.parametrize(
    "data,exc,text",
    [
        ((["a"], [False], "int64"), TypeError, "cannot convert a str object to int64"),
        (([2**63], [False], "int64"), OverflowError, "integer does not fit int64"),
        (([2**31], [False], "int32"), OverflowError, "integer does not fit int32"),
        (([1.5], [False], "int32"), TypeError, "cannot convert a float object to int32"),
        (([1], [False], "bool"), TypeError, "cannot convert a int object to bool"),
        ((["a", 1], [False, False], "str"), TypeError, "cannot convert a int object to str"),
        (([1.0], [False], "float32"), TypeError, MASKED_DTYPES),
        (([1], [False], "datetime64[ns]"), TypeError, MASKED_DTYPES),
        (([1], [False], "Int64"), ValueError, 'unknown dtype "Int64"'),
        (([1], [False], "object"), ValueError, 'pelmo has no object dtype; use "str" for text columns'),
        (([1, 2], [False], "int64"), ValueError,
         "masked construction needs one mask entry per value, got 1 mask entries for 2 values"),
        (([1], [False, True], "float64"), ValueError,
         "masked construction needs one mask entry per value, got 2 mask entries for 1 values"),
        (([1, 2], [False, True], 5), TypeError, NOTHING),  # not the masked form: a ragged sequence
        (([1, 2], [0, 1], "int64"), TypeError, NOTHING),  # ints are no mask
        (([1, 2], [False, True]), TypeError, NOTHING),  # a pair is an ordinary sequence
    ],
)
def test_masked_form_refused(data, exc, text):
    with pytest.raises(exc, match=exact(text)):
        Column(data)


# ------------------------------------------------------------- option columns


def test_option_columns():
    b = t.option_bool_column([True, None, False])
    assert b.dtype == "bool" and b.valid() == [True, False, True] and b.stored() == [1, 0, 0]
    i = t.option_i64_column([None, 5])
    assert i.dtype == "int64" and i.valid() == [False, True] and i.stored() == [0, 5]
    assert t.option_i64_column([1, 2]).valid() is None


# ---------------------------------------------------------------- cells to Python

def test_cells_by_dtype():
    same(Column([1.5, math.nan]).np_cells(), [np.float64(1.5), np.float64(math.nan)])
    f32 = Column(np.array([0.1, np.nan], dtype=np.float32))
    cells = f32.np_cells()
    assert type(cells[0]) is np.float32 and cells[0] == np.float32(0.1)
    assert type(cells[1]) is np.float32 and math.isnan(cells[1])
    plain = f32.cells()
    assert type(plain[0]) is float and plain[0] == float(np.float32(0.1))
    b = Column([True, None]).np_cells()
    assert type(b[0]) is np.bool_ and b[0] and b[1] is rs.NA
    i = Column(([1, 2], [True, False], "int32")).np_cells()
    assert i[0] is rs.NA and type(i[1]) is np.int32 and i[1] == 2
    assert Column([1, None]).cells()[1] is rs.NA
    assert Column(["x", None]).np_cells() == ["x", rs.NA]
    assert type(Column(["x"]).cell(0, numpy=True)) is str


def test_numpy_scalar_and_reductions():
    cases = [
        (0, 1.5, np.float64, 1.5),
        (1, 0.1, np.float32, np.float32(0.1)),
        (2, True, np.bool_, True),
        (3, -(2**63), np.int64, -(2**63)),
        (4, 2**31 - 1, np.int32, 2**31 - 1),
    ]
    for kind, value, typ, expected in cases:
        boxed = t.numpy_scalar(kind, value)
        assert type(boxed) is typ and boxed == expected
    for kind, value, typ in [("float64", 2.5, np.float64), ("float32", 0.1, np.float32),
                             ("int64", 7, np.int64), ("int32", -7, np.int32), ("bool", False, np.bool_)]:
        r = t.scalar_to_numpy(kind, value)
        assert type(r) is typ and r == typ(value)


def test_labels():
    assert t.index_labels("range", 3, extra=1) == [0, 1, 2, 3]
    assert t.index_labels("int", [5, -1]) == [5, -1]
    assert t.index_labels("str", ["a", "b"], extra=1) == ["a", "b", None]


# ---------------------------------------------------------------- columns to NumPy

@pytest.mark.parametrize(
    "data,dtype,expected",
    [
        ([1.5, math.nan], np.float64, [1.5, math.nan]),
        (np.array([1, 2], dtype=np.float32), np.float32, [1.0, 2.0]),
        ([True, False], np.bool_, [True, False]),
        ([1, 2], np.int64, [1, 2]),
        ([1, None], np.float64, [1.0, math.nan]),
        (np.array([3, 4], dtype=np.int32), np.int32, [3, 4]),
        (([3, 4], [False, True], "int32"), np.float64, [3.0, math.nan]),
        (["a", "b"], object, ["a", "b"]),
        (["a", None], object, ["a", None]),
        ([True, None], object, [True, math.nan]),
    ],
)
def test_column_to_numpy(data, dtype, expected):
    arr = Column(data).to_numpy()
    assert arr.dtype == np.dtype(dtype) and arr.ndim == 1
    same(arr.tolist(), expected)
    assert arr.flags.writeable and arr.flags.owndata or arr.base is None or arr.base.flags.owndata


def test_bool_missing_entry_is_a_float_nan():
    arr = Column([None, True]).to_numpy()
    assert type(arr[0]) is float and math.isnan(arr[0]) and arr[1] is True


def test_arrays_do_not_share_memory_with_the_column():
    col = Column(np.array([1.0, 2.0]))
    a = col.to_numpy()
    a[0] = 50.0
    assert col.cells() == [1.0, 2.0]
    b = col.to_numpy()
    assert not np.shares_memory(a, b) and b[0] == 1.0


def test_index_to_numpy():
    r = t.index_to_numpy("range", 3)
    assert r.dtype == np.int64 and r.tolist() == [0, 1, 2]
    assert t.index_to_numpy("range", 0).tolist() == []
    assert t.index_to_numpy("int", [7, -2]).tolist() == [7, -2]
    s = t.index_to_numpy("str", ["a", "bc"])
    assert s.dtype == object and s.tolist() == ["a", "bc"]
    d = t.index_to_numpy("datetime", [0, 1_700_000_000_000_000_000], tz="Asia/Tokyo")
    assert d.dtype == np.dtype("datetime64[ns]")
    assert d.view("int64").tolist() == [0, 1_700_000_000_000_000_000]


@pytest.mark.parametrize(
    "data,dtype,result",
    [
        ([1, 2], "int32", [1, 2]),
        ([1, None], "float64", [1.0, math.nan]),
        ([1, None], "bool", None),
        ([1.5, math.nan], "float32", [1.5, math.nan]),
    ],
)
def test_astype_checked(data, dtype, result):
    arr = Column(data).astype_checked(dtype)
    assert arr.dtype == np.dtype(dtype)
    if result is not None:
        same(arr.tolist(), result)


@pytest.mark.parametrize("data,dtype", [([1, None], "int64"), ([1, None], "uint8"), ([1.0, math.nan], "int32")])
def test_astype_checked_refuses_integers_with_missing_values(data, dtype):
    with pytest.raises(ValueError, match=exact(INT_MISSING.format(dtype))):
        Column(data).astype_checked(dtype)


def test_astype_checked_unknown_dtype_is_numpy_error():
    with pytest.raises(TypeError):
        Column([1, None]).astype_checked("no-such-dtype")


def test_is_integer_dtype():
    assert [t.is_integer_dtype(d) for d in ["int8", "uint64", "i4", "bool", "float64", "O"]] == [
        True, True, True, False, False, False]
    with pytest.raises(TypeError):
        t.is_integer_dtype("no-such-dtype")


def test_missing_mask():
    assert Column([1.0, math.nan, 3.0, 4.0, 5.0]).missing_mask(2, 5) == [False, False, False]
    col = Column([1, None, 3, None])
    assert col.missing_mask(0, 4) == [False, True, False, True]
    assert col.missing_mask(1, 2) == [True]
    assert col.missing_mask(3, 1) == []


# ----------------------------------------------------------------- bar fields

class OtherNA:
    pass


OtherNA.__name__ = "NAType"


@pytest.mark.parametrize("value", [None, rs.NA, math.nan, np.float32("nan"), OtherNA()])
@pytest.mark.parametrize("dtype", ["float64", "float32", "bool", "int64", "int32", "str"])
def test_bar_missing_values(value, dtype):
    col = t.bar_scalar(value, dtype)
    assert col.dtype == dtype and len(col) == 1 and col.null_count() == 1
    if dtype in ("bool", "int64", "int32", "str"):
        assert col.valid() == [False]


@pytest.mark.parametrize(
    "value,dtype,cells",
    [
        (3, "int64", [3]),
        (True, "int64", [1]),
        (np.int64(-4), "int64", [-4]),
        (-1, "int64", [-1]),
        (2**31 - 1, "int32", [2**31 - 1]),
        (1, "float64", [1.0]),
        (True, "float64", [1.0]),
        (0.1, "float32", [float(np.float32(0.1))]),
        (True, "bool", [True]),
        (np.False_, "bool", [False]),
        ("", "str", [""]),
        ("ab", "str", ["ab"]),
    ],
)
def test_bar_values(value, dtype, cells):
    col = t.bar_scalar(value, dtype)
    assert col.dtype == dtype and col.valid() is None
    same(col.cells(), cells)


@pytest.mark.parametrize(
    "value,dtype,exc,text",
    [
        (3.0, "int64", TypeError, BAR_INT),
        (2**63, "int64", TypeError, BAR_INT),
        ("3", "int64", TypeError, BAR_INT),
        (2**31, "int32", OverflowError, "value does not fit an int32 column"),
        (-(2**31) - 1, "int32", OverflowError, "value does not fit an int32 column"),
        (2**63, "int32", TypeError, BAR_INT),
        (1, "bool", TypeError, "cannot convert a int object to bool"),
        (5, "str", TypeError, "cannot convert a int object to str"),
    ],
)
def test_bar_refused(value, dtype, exc, text):
    with pytest.raises(exc, match=exact(text)):
        t.bar_scalar(value, dtype)


def test_bar_float_of_a_text_is_the_float_conversion_error():
    with pytest.raises(TypeError):
        t.bar_scalar("1.5", "float64")


def test_bar_int():
    class Idx:
        def __index__(self):
            return 9

    assert t.bar_int(Idx()) == 9
    assert t.bar_int(False) == 0
    with pytest.raises(TypeError, match=exact(BAR_INT)):
        t.bar_int(1.0)


class BadFloat:
    def __init__(self, exc=ValueError):
        self.exc = exc

    def __float__(self):
        raise self.exc("no float")


@pytest.mark.parametrize(
    "value,expected",
    [
        (None, True), (rs.NA, True), (math.nan, True), (np.float64("nan"), True), (np.float32("nan"), True),
        (OtherNA(), True), (0.0, False), (1, False), ("nan", False), ("", False), (float("inf"), False), (BadFloat(), False),
    ],
)
def test_is_na_like(value, expected):
    assert t.is_na_like(value) is expected


def test_is_na_like_drops_only_a_refused_float_conversion():
    assert t.is_na_like(BadFloat(TypeError)) is False
    with pytest.raises(RuntimeError, match="^no float$"):
        t.is_na_like(BadFloat(RuntimeError))


# ------------------------------------------------------------ datetime64 data

NS_RANGE = "is outside the datetime64[ns] range (1677-09-21 to 2262-04-11)"


@pytest.mark.parametrize(
    "arr",
    [
        np.array(["2024-01-02T09:30:00.123456789", "NaT"], dtype="M8[ns]"),
        np.array(["2024-01-02", "NaT", "1970-01-01"], dtype="M8[D]"),
        np.array(["2024-01-02T09:30:01", "1677-09-22T00:00:00"], dtype="M8[s]"),
        np.array(["2024-01-02T09:30:01.5"], dtype="M8[ms]"),
        np.array(["2024-01-02T09:30"], dtype="M8[15m]"),
        np.array(["2024-01", "NaT"], dtype="M8[M]"),
        np.array(["2024", "2262"], dtype="M8[Y]"),
        np.array(["2024-01-01"], dtype="M8[W]"),
        np.array(["2024-01-02T00:00:00.000000000001"], dtype="M8[ps]"),
        np.array(["2024-01-02"], dtype=">M8[D]"),
        np.array([], dtype="M8[us]"),
    ],
    ids=lambda a: str(a.dtype),
)
def test_datetime_arrays_become_nanoseconds(arr):
    col = Column(arr)
    assert col.dtype == "datetime64[ns]"
    expected = arr.astype("datetime64[ns]")
    out = col.to_numpy()
    assert out.dtype == np.dtype("datetime64[ns]")
    np.testing.assert_array_equal(out, expected)
    assert col.null_count() == int(np.isnat(arr).sum())


@pytest.mark.parametrize(
    "arr,first",
    [
        (np.array(["2024-01-01", "2263-01-01", "3000-01-01"], dtype="M8[D]"), "2263-01-01"),
        (np.array(["1500-01-01"], dtype="M8[s]"), "1500-01-01T00:00:00"),
        (np.array(["NaT", "2300"], dtype="M8[Y]"), "2300"),
        (np.array(["2262-05"], dtype="M8[M]"), "2262-05"),
    ],
)
def test_datetime_arrays_out_of_range(arr, first):
    with pytest.raises(ValueError, match=exact(f"datetime64 value {first} " + NS_RANGE)):
        Column(arr)


def test_datetime_array_not_contiguous():
    arr = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="M8[ns]")[::2]
    with pytest.raises(TypeError, match=exact("The given array is not contiguous")):
        Column(arr)


def test_datetime_array_is_copied():
    arr = np.array(["2024-01-01"], dtype="M8[ns]")
    col = Column(arr)
    arr[0] = np.datetime64("2000-01-01")
    assert col.to_numpy()[0] == np.datetime64("2024-01-01")


# ------------------------------------------------------------ Timestamps


def test_datetime_cells_are_naive_timestamps():
    col = Column(np.array(["2024-01-02T09:30", "NaT"], dtype="M8[ns]"))
    for cells in (col.cells(), col.np_cells()):
        assert type(cells[0]) is rs.Timestamp and cells[0].tz is None
        assert cells[0].value == 1_704_187_800_000_000_000
        assert cells[1] is rs.NA


def test_datetime_labels_carry_the_zone():
    labels = t.index_labels("datetime", [1_704_187_800_000_000_000], tz="Asia/Tokyo")
    assert type(labels[0]) is rs.Timestamp and labels[0].value == 1_704_187_800_000_000_000
    assert str(labels[0].tz) == "Asia/Tokyo"


def test_date_like_lists():
    import datetime as dt

    jan2 = 1_704_153_600_000_000_000
    cases = [
        ([dt.date(2024, 1, 2), None], [jan2, None]),
        ([dt.datetime(2024, 1, 2, 9, 30), rs.Timestamp("2024-01-02")], [jan2 + 34_200_000_000_000, jan2]),
        ([np.datetime64("2024-01-02"), None, dt.date(2024, 1, 2)], [jan2, None, jan2]),
        ([rs.Timestamp("2024-01-02 09:00", tz="+09:00")], [jan2]),
    ]
    for data, values in cases:
        col = Column(data)
        assert col.dtype == "datetime64[ns]"
        assert [None if c is rs.NA else c.value for c in col.cells()] == values
    assert Column([None]).dtype == "float64"
    assert Column(["2024-01-02"]).dtype == "str"


def test_date_like_list_refusals():
    import datetime as dt

    with pytest.raises(ValueError, match="NaT"):
        Column([np.datetime64("NaT"), dt.date(2024, 1, 1)])
    with pytest.raises(ValueError, match=exact("datetime64 value 3000-01-01 " + NS_RANGE)):
        Column([np.datetime64("3000-01-01")])
    with pytest.raises(TypeError, match=exact(DECIMAL)):
        Column([dt.date(2024, 1, 1), decimal.Decimal(1)])
    with pytest.raises(TypeError, match=exact(NOTHING)):
        Column([dt.date(2024, 1, 1), 1])


def test_bar_datetime():
    import datetime as dt

    value = 1_704_187_800_000_000_000
    for field in [rs.Timestamp("2024-01-02 18:30", tz="Asia/Tokyo"), "2024-01-02 09:30",
                  dt.datetime(2024, 1, 2, 9, 30), value]:
        col = t.bar_scalar(field, "datetime64[ns]")
        assert col.dtype == "datetime64[ns]" and col.stored() == [value]
    for missing in (None, rs.NA, math.nan):
        assert t.bar_scalar(missing, "datetime64[ns]").stored() == [-(2**63)]
    with pytest.raises(KeyError):
        t.bar_scalar("not a time", "datetime64[ns]")


@pytest.mark.parametrize(
    "values",
    [[1.5, None, -0.0], [1, 2, 3], [True, False], ["a", None, "c"]],
)
def test_series_input_gives_its_own_column(values):
    s = t.series(values, name="x")
    from_series = t.Column(s)
    from_values = t.Column(values)
    assert repr(from_series.cells()) == repr(from_values.cells())  # NaN and -0.0 compared by text
    assert from_series.valid() == from_values.valid()
    assert len(from_series) == len(values)

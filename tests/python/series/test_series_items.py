"""Series item access and assignment: s[key] by mask, position, slice and
label; s[key] = value by mask and position; the mask and slice helpers."""

import re
import sys

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series

MASK_NA = (
    "boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False \u2014 fill or drop "
    "the NA before masking"
)


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def key_error(text):
    # KeyError shows its argument quoted.
    return pytest.raises(KeyError, match=re.escape(repr(text)) + "$")


def cells(s):
    values, missing = t.series_data(s)
    return [None if m else v for v, m in zip(values.tolist(), missing)]


def labels(s):
    return s.index.tolist()


# -- reads -------------------------------------------------------------------

@pytest.mark.parametrize(
    "key, want",
    [
        (0, 10), (-1, 40), (3, 40), (-4, 10),
        (True, 20), (False, 10),  # a bool is an integer, not a mask
        (np.int64(2), 30), (np.int32(-2), 30),
    ],
)
def test_position_reads(key, want):
    s = S([10, 20, 30, 40], index=[7, 5, 3, 1])  # integer keys are positions, never labels
    got = s[key]
    assert got == want and type(got) is np.int64


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("key", [4, -5, 2**63, -(2**63) - 1, 2**70, Idx(9)])
def test_position_out_of_range(key):
    with raises(IndexError, "index out of range"):
        S([1.0, 2.0, 3.0, 4.0])[key]


def test_cell_values_by_dtype():
    assert type(S([1.5])[0]) is np.float64
    assert type(S(np.array([1.5], dtype=np.float32))[0]) is np.float32
    assert S([True])[0] is np.True_ or S([True])[0] == np.True_
    assert S([1, None])[1] is pelmo.NA
    assert S([True, None])[1] is pelmo.NA
    assert S(["a", "b"])[1] == "b"
    assert S([1, 2], index=None)[Idx(1)] == 2


def test_masks():
    s = S([1.0, 2.0, 3.0], index=["a", "b", "c"], name="x")
    for mask in [[True, False, True], (True, False, True), np.array([True, False, True]),
                 [np.True_, False, np.True_], S([True, False, True], index=[9, 8, 7])]:
        r = s[mask]
        assert cells(r) == [1.0, 3.0] and labels(r) == ["a", "c"] and r.name == "x"
    empty = s[[False, False, False]]
    assert cells(empty) == [] and labels(empty) == []
    with raises(ValueError, "boolean mask length 2 != series length 3"):
        s[[True, False]]
    with raises(ValueError, "boolean mask length 4 != series length 3"):
        s[np.array([True] * 4)]
    with raises(ValueError, MASK_NA):
        s[S([True, None, False])]
    with raises(TypeError, "The given array is not contiguous"):
        s[np.array([True, False, True, False, True, False])[::2]]


def test_keys_that_are_no_masks_go_on_to_labels():
    s = S([1.0, 2.0], index=["a", "b"])
    with raises(KeyError, "'label must be a string for a string index'"):
        s[[]]  # an empty sequence is no mask
    with pytest.raises(KeyError):
        s[S([1.0, 0.0])]  # nor is a float series
    with pytest.raises(KeyError):
        s[[1, 0]]


def test_slices():
    s = S([1, 2, 3, 4, 5], index=["a", "b", "c", "d", "e"], name="n")
    for key, want in [
        (slice(1, 3), ["b", "c"]),
        (slice(None, None, -1), ["e", "d", "c", "b", "a"]),
        (slice(None, None, 2), ["a", "c", "e"]),
        (slice(-2, None), ["d", "e"]),
        (slice(3, 1), []),
        (slice(4, None, -2), ["e", "c", "a"]),
        (slice(1, None, sys.maxsize), ["b"]),
        (slice(-1, None, -sys.maxsize), ["e"]),
        (slice(-100, 100), ["a", "b", "c", "d", "e"]),
    ]:
        r = s[key]
        assert labels(r) == want and r.name == "n"
        assert cells(r) == [ord(c) - ord("a") + 1 for c in want]
    with raises(ValueError, "slice step cannot be zero"):
        s[::0]
    r = s[1:3]
    r[0] = 99
    assert cells(s)[1] == 2  # a slice is a copy


def test_range_index_slice_labels():
    s = S([1.0, 2.0, 3.0, 4.0])
    assert labels(s[1:3]) == [1, 2] and labels(s[::-2]) == [3, 1]


def test_label_reads():
    s = S([1.0, 2.0, 3.0], index=["a", "b", "c"])
    assert s["c"] == 3.0
    with key_error("label not found"):
        s["z"]
    days = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[ns]")
    d = S([1.0, 2.0, 3.0], index=days)
    assert d["2024-01-02"] == 2.0
    assert d[pd.Timestamp("2024-01-03")] == 3.0
    assert d[np.datetime64("2024-01-01")] == 1.0
    with key_error("label not found"):
        d["2024-01-04"]
    # In the index zone: 09:00 in Tokyo is midnight UTC.
    tokyo = d.tz_localize("UTC").tz_convert("Asia/Tokyo")
    assert tokyo["2024-01-02 09:00"] == 2.0


def test_label_lookup_finds_the_first_of_equal_labels():
    # Ascending labels are searched by bisection, others by a scan: both
    # answer the first equal label.
    ns = np.array([1, 2, 2, 2, 3], dtype="datetime64[ns]")
    assert S([10, 20, 30, 40, 50], index=ns)[np.datetime64(2, "ns")] == 20
    unsorted = np.array([5, 2, 9, 2], dtype="datetime64[ns]")
    assert S([10, 20, 30, 40], index=unsorted)[np.datetime64(2, "ns")] == 20
    with key_error("label not found"):
        S([10, 20, 30, 40], index=unsorted)[np.datetime64(3, "ns")]


# -- writes ------------------------------------------------------------------

def test_position_and_mask_writes():
    s = S([1, 2, 3, 4])
    s[0] = 10
    s[-1] = np.int64(40)
    s[[False, True, True, False]] = 7
    assert cells(s) == [10, 7, 7, 40] and s.dtype == "int64"
    s[S([True, False, False, True])] = None
    assert cells(s) == [None, 7, 7, None]
    s[0] = 1
    assert cells(s) == [1, 7, 7, None]
    with raises(IndexError, "index out of range"):
        s[4] = 1
    with raises(IndexError, "index out of range"):
        s[2**70] = 1
    with raises(ValueError, "boolean mask length 2 != series length 4"):
        s[[True, False]] = 1
    for key in ["a", slice(0, 2), 1.0]:
        with raises(TypeError, "Series assignment takes a boolean mask or an integer position"):
            s[key] = 1
    assert cells(s) == [1, 7, 7, None]


def test_all_false_mask_does_not_examine_the_value():
    s = S([1.0, 2.0])
    s[[False, False]] = "not a number"
    assert cells(s) == [1.0, 2.0]


@pytest.mark.parametrize(
    "values, value, want, dtype",
    [
        ([1.0, 2.0], 5, 5.0, "float64"),
        ([1.0, 2.0], None, None, "float64"),
        ([1.0, 2.0], pelmo.NA, None, "float64"),
        ([1, 2], 2.0, 2, "int64"),
        ([1, 2], True, 1, "int64"),
        ([1, 2], float("nan"), None, "int64"),
        ([True, False], np.bool_(False), False, "bool"),
        (["a", "b"], "zz", "zz", "str"),
        (["a", "b"], None, None, "str"),
    ],
)
def test_value_typing(values, value, want, dtype):
    s = S(values)
    s[0] = value
    got = cells(s)[0]
    if isinstance(want, float) or want is None and dtype == "float64":
        assert (got is None or got != got) if want is None else got == want
    else:
        assert got == want
    assert s.dtype == dtype


@pytest.mark.parametrize(
    "values, value, exc, text",
    [
        ([1.0], "1.5", TypeError, "expected a number"),
        ([1], 2.5, TypeError, "value 2.5 does not fit int64"),
        ([1], "1", TypeError, "expected a number"),
        ([True], 1, TypeError, "expected a bool"),
        (["a"], 5, TypeError, "expected a string"),
        (np.array([1], dtype=np.int32), 3_000_000_000, TypeError, "value 3000000000 does not fit int32"),
    ],
)
def test_value_refusals_leave_the_series(values, value, exc, text):
    s = S(values)
    before = cells(s)
    with raises(exc, text):
        s[0] = value
    assert cells(s) == before


def test_datetime_writes():
    s = S(np.array([0, 0], dtype="datetime64[ns]"))
    s[0] = "2024-01-02 03:04:05"
    s[1] = 5
    ns = t.series_data(s)[0].astype("int64").tolist()
    assert ns == [pd.Timestamp("2024-01-02 03:04:05").value, 5]
    with raises(KeyError, "'invalid datetime label \"nope\"'"):
        s[0] = "nope"
    s[0] = None
    assert np.isnat(t.series_data(s)[0][0])


def test_writes_never_reach_other_holders():
    s = S([1.0, 2.0, 3.0])
    holder = s.iloc  # shares the column's buffers
    head = s[0:2]
    s[0] = 99.0
    s[1] = 98.0
    assert cells(s) == [99.0, 98.0, 3.0]
    assert cells(head) == [1.0, 2.0]
    assert type(holder) is rs.SeriesILoc


def test_delete_is_refused():
    s = S([1.0])
    with raises(NotImplementedError, "can't delete item"):
        del s[0]
    with raises(NotImplementedError, "can't delete item"):
        del s["a"]


def test_write_holds_the_series_against_its_own_hooks():
    s = S([1.0, 2.0])

    seen = []

    class Sneaky:
        def __float__(self):
            try:
                return float(s[0])  # reading the series being written
            except RuntimeError as e:
                seen.append(str(e))
                raise

    with raises(RuntimeError, "Already mutably borrowed"):  # the hook's error, not a refusal
        s[1] = Sneaky()
    assert seen and set(seen) == {"Already mutably borrowed"} and cells(s) == [1.0, 2.0]
    m = S([True, False])
    m[m] = False  # a key that is the series itself is read, not borrowed twice
    assert cells(m) == [False, False]


# -- helpers -----------------------------------------------------------------

@pytest.mark.parametrize(
    "start, stop, step, want",
    [
        (0, 10, 3, [0, 3, 6, 9]),
        (9, -1, -4, [9, 5, 1]),
        (5, 2, 1, []),
        (0, 10, 0, []),
        (2, 2, 1, []),
        (1, 10, sys.maxsize, [1]),
        (9, -1, -sys.maxsize - 1, [9]),
        (2**63 - 2, 2**63 - 1, 2**62, [2**63 - 2]),
    ],
)
def test_strided(start, stop, step, want):
    assert t.strided(start, stop, step) == want


def test_bool_mask_key_and_vec():
    assert t.bool_mask_key([True, np.False_]) == [True, False]
    assert t.bool_mask_key(np.array([False, True])) == [False, True]
    assert t.bool_mask_key(S([True, False])) == [True, False]
    assert t.bool_mask_key(np.array([True, False], dtype=object)) == [True, False]
    for no_mask in [[], "TrueFalse", [True, 1], S([1.0, 0.0]), np.array([1, 0]), 5, None, np.ones((2, 2), bool)]:
        assert t.bool_mask_key(no_mask) is None
    assert t.bool_mask_vec(S([0.0, float("nan"), 2.0])) == [False, True, True]
    assert t.bool_mask_vec(S(["", "x"])) == [True, True]
    assert t.bool_mask_vec(S([0, None])) == [False, True]  # a missing integer reads as NaN: no check
    with raises(ValueError, MASK_NA):
        t.bool_mask_vec(S([True, None]))


def test_scalar_to_column_and_scatter():
    def one(value, dtype):
        return cells(t.scalar_to_column(value, dtype)), t.scalar_to_column(value, dtype).dtype

    assert one(2, "float32") == ([2.0], "float32")
    assert one(5, "int32") == ([5], "int32")
    for value, dtype in [(3_000_000_000, "int32"), (2**70, "int64")]:  # refused with the integer's own digits
        with raises(TypeError, f"value {value} does not fit {dtype}"):
            t.scalar_to_column(value, dtype)
    assert one(2.5, "int64") == ([2.5], "float64")
    assert one(None, "bool") == ([None], "bool")
    assert one(pd.NA, "int64") == ([None], "int64")
    assert one("nan", "str") == (["nan"], "str")  # the text "nan" is not missing
    with raises(TypeError, "expected a number"):
        t.scalar_to_column("nan", "float64")
    s = S([1, 2, 3])
    out = t.scatter_scalar(s, [0, 2], 9)
    assert cells(out) == [9, 2, 9] and cells(s) == [1, 2, 3]
    assert cells(t.scatter_scalar(s, [], "anything")) == [1, 2, 3]
    with raises(TypeError, "expected a number"):
        t.scatter_scalar(s, [1], "x")


def test_item_access_does_not_import_numpy():
    # A key can't be an array of a module nobody imported: text cells and
    # list masks work without loading NumPy.
    import subprocess

    code = (
        "import sys\n"
        "from pelmo import pelmo_rs as rs\n"
        "s = rs._testing.series(['a', 'b', 'c'], index=['x', 'y', 'z'])\n"
        "assert len(s[[True, False, True]]) == 2 and s['y'] == 'b' and s[-1] == 'c'\n"
        "s[0] = 'q'\n"
        "assert 'numpy' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_delete_slot_exists():
    assert hasattr(rs.Series, "__delitem__") and hasattr(rs.Series, "__getitem__")

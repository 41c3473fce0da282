"""Writes through df.loc, df.iloc, df.at and df.iat: value typing per column
dtype, sequence rules, the key checks in their order, windowed frames, and
the records of cached directive columns after a write."""

import contextlib

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
NAN = float("nan")
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
STALE_WRITE = ("frame has stale computed (directive) columns after a write into its columns; call fulfill() before "
               "a bulk or positional read")


@contextlib.contextmanager
def raises(exc, text):
    """The exception and its exact text (a KeyError's own argument, unquoted)."""
    with pytest.raises(exc) as info:
        yield
    assert info.type is exc and info.value.args[0] == text


def typed():
    return pelmo.DataFrame({
        "f64": [1.0, 2.0],
        "f32": np.array([1.0, 2.0], dtype=np.float32),
        "bool": [True, False],
        "i64": np.array([1, 2], dtype=np.int64),
        "i32": np.array([1, 2], dtype=np.int32),
        "dt": np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]"),
        "str": ["a", "b"],
    })


def cell(df, col):
    return t.frame_cells(df)[col][0]


OK = [
    ("f64", 2, 2.0), ("f64", True, 1.0), ("f64", np.float32(0.5), 0.5), ("f64", np.int8(-3), -3.0),
    ("f32", 0.1, float(np.float32(0.1))),
    ("bool", True, True), ("bool", np.bool_(False), False),
    ("i64", 2.0, 2), ("i64", True, 1), ("i64", np.int32(7), 7), ("i64", -(2**63), -(2**63)),
    ("i32", 5, 5), ("i32", -2147483648.0, -2147483648),
    ("dt", "2024-01-02 03:04:05", "2024-01-02 03:04:05"), ("dt", 86_400_000_000_000, "1970-01-02 00:00:00"),
    ("str", "abc", "abc"),
]


@pytest.mark.parametrize("col,value,want", OK)
def test_iat_stores_typed_values(col, value, want):
    df = typed()
    j = df.columns.index(col)
    df.iat[0, j] = value
    got = cell(df, col)
    if col == "dt":
        got = str(got)
    assert got == want and type(got) is type(want)
    assert t.frame_cells(df)[col][1] == t.frame_cells(typed())[col][1]  # the other row untouched
    assert df.dtypes[col] == typed().dtypes[col]


@pytest.mark.parametrize("col", ["f64", "f32", "bool", "i64", "i32", "dt", "str"])
@pytest.mark.parametrize("missing", [None, pelmo.NA, NAN])
def test_missing_values_make_a_missing_cell(col, missing):
    df = typed()
    df.iat[0, df.columns.index(col)] = missing
    got = cell(df, col)
    assert (isinstance(got, float) and np.isnan(got)) if col in ("f64", "f32") else got is pelmo.NA


REFUSED = [
    ("f64", "1.5", TypeError, "expected a number"),
    ("bool", 1, TypeError, "expected a bool"),
    ("i64", 2.5, TypeError, "value 2.5 does not fit int64"),
    ("i64", 2**70, TypeError, "value 1180591620717411303424 does not fit int64"),  # the integer's own digits
    ("i64", 2**63, TypeError, "value 9223372036854775808 does not fit int64"),
    ("i64", -2**63 - 1, TypeError, "value -9223372036854775809 does not fit int64"),  # no rounding into range
    ("i64", np.uint64(2**64 - 1), TypeError, "value 18446744073709551615 does not fit int64"),
    ("i64", "1", TypeError, "expected a number"),
    ("i32", 3000000000, TypeError, "value 3000000000 does not fit int32"),
    ("i32", 2**60 + 1, TypeError, "value 1152921504606846977 does not fit int32"),
    ("i32", 1.5, TypeError, "value 1.5 does not fit int32"),
    ("str", 1, TypeError, "expected a string"),
    ("dt", "garbage", KeyError, 'invalid datetime label "garbage"'),
    ("dt", 1.5, KeyError, "label must be a datetime string, integer, or numpy datetime64"),
]


@pytest.mark.parametrize("col,value,exc,text", REFUSED)
def test_iat_refusals_leave_the_frame(col, value, exc, text):
    df = typed()
    before = t.frame_cells(df)
    with raises(exc, text):
        df.iat[0, df.columns.index(col)] = value
    assert t.frame_cells(df) == before


def test_sequence_values():
    df = pelmo.DataFrame({"a": [1.0, 2.0, 3.0], "i": [1, 2, 3], "s": ["x", "y", "z"], "b": [True, True, False]},
                         index=[10, 20, 30])
    for value in ([1, 2], [5], np.array([1.0])):
        with raises(ValueError, f"cannot assign {len(value)} values to 3 selected rows"):
            df.loc[[10, 20, 30], "a"] = value
    df.loc[[10, 20, 30], "a"] = 5
    assert t.frame_cells(df)["a"] == [5.0, 5.0, 5.0]
    df.loc[:, "s"] = "abc"
    assert t.frame_cells(df)["s"] == ["abc"] * 3
    df.iloc[:, 0] = np.array([1.5, 2.5, 3.5])
    df.loc[[30, 10, 30], "i"] = [7, 8, 9]  # a row selected twice keeps the later value
    assert t.frame_cells(df)["i"] == [8, 2, 9]
    other = pelmo.DataFrame({"v": [9.0, 8.0, 7.0]}, index=[1, 2, 3])["v"]
    df.loc[:, "a"] = other  # by position, whatever its index
    assert t.frame_cells(df)["a"] == [9.0, 8.0, 7.0]
    df.iloc[[0, 1], 1] = [True, False]
    assert t.frame_cells(df)["i"][:2] == [1, 0]
    for col, value, text in [
        ("a", ["p", "q", "r"], "cannot assign str values into a float64 column"),
        ("b", [1, 0, 1], "expected a bool column, got int64"),
        ("s", [1.0, 2.0, 3.0], "cannot select a float64 column as str"),
        ("i", [1.5, 2.0, 3.0], "value 1.5 does not fit int64"),
    ]:
        with raises(TypeError, text):
            df.loc[:, col] = value
    with raises(TypeError, "column values must be a 1-D numeric array, a list of numbers, or a list of strings"):
        df.loc[:, "a"] = [object(), object(), object()]
    # An empty selection still types a scalar.
    with raises(TypeError, "expected a number"):
        df.loc[[], "a"] = "x"
    df.loc[[], "a"] = 1.0


def frame3():
    return pelmo.DataFrame({"a": [1.0, 2.0, 3.0], "b": [True, False, True]})


WRITE_KEYS = [
    ("loc", 0, TypeError, "loc assignment needs a (rows, column) key, e.g. df.loc[mask, 'col'] = value"),
    ("loc", (0, "a", 1), TypeError, "loc assignment key must be (rows, column)"),
    ("loc", (0, ["a"]), TypeError, "loc assignment column must be a single column name"),
    ("loc", (slice(None), "new"), KeyError, 'column "new" not found'),
    ("loc", (9, "a"), KeyError, "label not found"),
    ("loc", (9, "new"), KeyError, "label not found"),  # rows before the name
    ("loc", ([True, False], "a"), IndexError, "boolean index has wrong length: 2 instead of 3"),
    ("loc", (0, "b"), TypeError, "expected a bool"),
    ("iloc", 0, TypeError, "iloc assignment needs a (rows, column) key, e.g. df.iloc[mask, 'col'] = value"),
    ("iloc", (0,), TypeError, "iloc assignment key must be (rows, column)"),
    ("iloc", (0, 9), IndexError, "index out of range"),
    ("iloc", (0, -3), IndexError, "index out of range"),
    ("iloc", (9, 0), IndexError, "index out of range"),
    ("iloc", ("x", 0), TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    ("iloc", ((True, False), 0), IndexError, "boolean index has wrong length: 2 instead of 3"),
    ("at", (9, "a"), KeyError, "label not found"),
    ("at", (0, "nope"), KeyError, 'column "nope" not found'),
    ("at", (0, 1), TypeError, "__getitem__() argument 'key' must be tuple[object, str], not tuple[int, int]"),
    ("iat", (3, 0), IndexError, "index out of range"),
    ("iat", (0, 2), IndexError, "index out of range"),
    ("iat", (0, 2**64), OverflowError, "__getitem__() argument 'key' is out of range"),
]


@pytest.mark.parametrize("acc,key,exc,text", WRITE_KEYS)
def test_write_key_refusals(acc, key, exc, text):
    df = frame3()
    before = t.frame_cells(df)
    with raises(exc, text):
        getattr(df, acc)[key] = 1.0
    assert t.frame_cells(df) == before


def test_iloc_column_conversion_is_the_interpreters():
    df = frame3()
    with pytest.raises(TypeError):
        df.iloc[0, "a"] = 1.0
    with pytest.raises(OverflowError):
        df.iloc[0, 2**70] = 1.0
    df.iloc[[True, False, True], -2] = 0.0
    assert t.frame_cells(df)["a"] == [0.0, 2.0, 0.0]
    df.iloc[np.array([False, True, False]), 0] = 7.0
    assert t.frame_cells(df)["a"] == [0.0, 7.0, 0.0]


@pytest.mark.parametrize("acc,key", [("loc", (0, "a")), ("iloc", (0, 0)), ("at", (0, "a")), ("iat", (0, 0)),
                                     ("loc", "anything")])
def test_delete_is_refused_first(acc, key):
    with raises(NotImplementedError, "can't delete item"):
        del getattr(frame3(), acc)[key]


def test_windowed_frame_writes_visible_rows_only():
    df = pelmo.DataFrame({"a": [float(i) for i in range(8)]}, window=3, max_lookback=5)
    df.iloc[0, 0] = 50.0
    df.iat[-1, 0] = 70.0
    df.loc[6, "a"] = 60.0
    with raises(IndexError, "index out of range"):
        df.iat[-4, 0] = 1.0
    with raises(KeyError, "label not found"):
        df.at[2, "a"] = 1.0
    assert t.frame_cells(df)["a"] == [0.0, 1.0, 2.0, 3.0, 4.0, 50.0, 60.0, 70.0]


def outcome(df, acc, key, value):
    """The frame's cells after a write (their text, so that NaN compares
    equal), or the refusal (the frame then unchanged)."""
    before = t.frame_cells(df)
    try:
        getattr(df, acc)[key] = value
    except Exception as e:  # noqa: BLE001 - the refusal itself is compared
        assert t.frame_cells(df) == before
        return type(e), e.args
    return repr(t.frame_cells(df))


def block_frame(window):
    n = 8
    cols = {
        "f64": [float(i) for i in range(n)],
        "f32": np.arange(n, dtype=np.float32),
        "bool": [None if i == 6 else i % 2 == 0 for i in range(n)],
        "i64": [None if i == 6 else i for i in range(n)],
        "i32": np.arange(n, dtype=np.int32),
        "dt": np.arange(n, dtype=np.int64).astype("datetime64[ns]"),
        "str": [None if i == 6 else str(i) for i in range(n)],
    }
    kw = {"window": 5, "max_lookback": 3} if window else {}
    return pelmo.DataFrame(cols, index=np.arange(10, 10 + 2 * n, 2), **kw)


# Values a column takes: a full block with missing cells where the dtype has
# them, one value broadcast, and a block of the wrong length.
BLOCK_VALUES = {
    "f64": lambda k: [NAN if i == 1 else 0.5 * i for i in range(k)],
    "f32": lambda k: np.array([NAN if i == 1 else i for i in range(k)], dtype=np.float32),
    "bool": lambda k: [None if i == 1 else i % 3 == 0 for i in range(k)],
    "i64": lambda k: [None if i == 1 else -(2**63) + i for i in range(k)],
    "i32": lambda k: np.arange(k, dtype=np.int32) - 7,
    "dt": lambda k: [None if i == 1 else f"2024-01-0{1 + i % 9}" for i in range(k)],
    "str": lambda k: [None if i == 1 else "v" * i for i in range(k)],
}
SLICES = [slice(None), slice(2, 5), slice(-3, None), slice(None, -2), slice(4, 2), slice(1, 99), slice(-99, 2),
          slice(3, 3), slice(0, None, 1), slice(5, 0, 1)]


@pytest.mark.parametrize("window", [False, True])
@pytest.mark.parametrize("col", list(BLOCK_VALUES))
def test_slice_writes_equal_writes_of_their_positions(col, window):
    # A positional slice of step 1 and a label slice are written as one
    # block; the cells and the refusals are those of the same rows given as
    # a list of positions or labels.
    n = len(block_frame(window))
    labels = list(block_frame(window).index)
    j = block_frame(window).columns.index(col)
    for sl in SLICES:
        rows = list(range(n))[sl]
        for value in (BLOCK_VALUES[col](len(rows)), BLOCK_VALUES[col](1)[0], BLOCK_VALUES[col](len(rows) + 1)):
            want = outcome(block_frame(window), "iloc", (rows, j), value)
            assert outcome(block_frame(window), "iloc", (sl, j), value) == want, (sl, value)
        lo, hi = labels[min(rows, default=0)], labels[max(rows, default=0)]
        if rows:
            value = BLOCK_VALUES[col](len(rows))
            want = outcome(block_frame(window), "loc", ([labels[r] for r in rows], col), value)
            assert outcome(block_frame(window), "loc", (slice(lo, hi), col), value) == want, sl
            # Bounds between labels select the labels within.
            assert outcome(block_frame(window), "loc", (slice(lo - 1, hi + 1), col), value) == want, sl


def test_hooks_run_under_the_exclusive_hold():
    df = frame3()
    seen = []

    class Sneaky:
        def __float__(self):
            try:
                df.iat[1, 0]
            except RuntimeError as e:
                seen.append(e)
            return 9.0

    df.iat[0, 0] = Sneaky()
    assert seen and t.frame_cells(df)["a"] == [9.0, 2.0, 3.0]

    class Writer:
        def __float__(self):
            df["a"] = [0.0, 0.0, 0.0]
            return 1.0

    # The hook's write is refused, so is the value: nothing changes.
    with pytest.raises((RuntimeError, TypeError)):
        df.iat[0, 0] = Writer()
    assert t.frame_cells(df)["a"] == [9.0, 2.0, 3.0]


def test_earlier_series_keep_their_values():
    df = frame3()
    s = df["a"]
    row = df.iloc[0]
    df.iat[0, 0] = 5.0
    assert t.series_data(s)[0].tolist() == [1.0, 2.0, 3.0] and row["a"] == 1.0
    assert t.series_data(df["a"])[0].tolist() == [5.0, 2.0, 3.0]


# ---- cached directive columns ----------------------------------------------------------


def bars(n, seed=5):
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.standard_normal(n))
    return {"close": close}


def values(s):
    return t.series_data(s)[0]


def bits(a):
    return np.asarray(a, dtype=float).view(np.uint64).tolist()


@pytest.mark.parametrize("write", [
    lambda df: df.iat.__setitem__((5, 0), 1.0),
    lambda df: df.loc.__setitem__((slice(10, 12), "close"), 2.0),
    lambda df: df.iloc.__setitem__(([3, 7], 0), [3.0, 4.0]),
    lambda df: df.at.__setitem__((0, "close"), 0.5),
    lambda df: df.loc.__setitem__(([], "close"), 1.0),  # an empty selection resets too
])
def test_write_resets_cached_columns_and_fulfill_matches_a_fresh_frame(write):
    df = pelmo.DataFrame(bars(60))
    df["ema:20"]
    df["macd.signal"]
    names = df.columns[1:]
    write(df)
    # No bar was appended: the guard says the write made the columns stale.
    for read in [lambda: df.iloc[0], lambda: df.loc[0, "close"], lambda: df.at[0, "close"], lambda: df.iat[0, 0]]:
        with raises(ValueError, STALE_WRITE):
            read()
    with raises(ValueError, STALE_WRITE):
        df.iat[0, 0] = 1.0
    df.fulfill()
    close = values(df["close"])
    fresh = pelmo.DataFrame({"close": close})
    for name in names:
        assert df.is_computed(name)
        assert bits(values(df[name])) == bits(values(fresh[name])), name


def test_written_directive_column_turns_plain():
    df = pelmo.DataFrame(bars(40))
    ema = df["ema:20"].name
    df["macd.signal"]
    df.loc[[30], ema] = 123.0
    assert not df.is_computed(ema) and df.columns.count(ema) == 1
    kept = values(df[ema]).copy()
    df.fulfill()
    assert bits(values(df[ema])) == bits(kept) and kept[30] == 123.0
    # A plain column now: a bar provides it, and fulfill() leaves it alone.
    df.append({"close": 1.0, ema: 2.0})
    df.fulfill()
    assert values(df[ema])[-1] == 2.0 and df.iloc[-1, 0] == 1.0

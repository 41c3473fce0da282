"""Reads through df.loc, df.iloc, df.at and df.iat, the Row view, and the
series indexers s.loc / s.iloc: key forms per index kind, result shapes,
windowed and stale frames, and the exact errors."""

import contextlib

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
NAN = float("nan")
STALE = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
         "positional read")
MASK_NA = ("boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False \u2014 fill or "
           "drop the NA before masking")
DAYS = ["2021-01-29", "2021-02-01", "2021-02-15", "2022-01-03"]


@contextlib.contextmanager
def raises(exc, text):
    """The exception and its exact text (a KeyError's own argument, unquoted)."""
    with pytest.raises(exc) as info:
        yield
    assert info.type is exc and info.value.args[0] == text


def data():
    return {"a": [1.5, 2.5, 3.5, 4.5], "n": np.array([10, 20, 30, 40], dtype=np.int64), "s": ["w", "x", "y", "z"]}


def make(kind):
    if kind == "range":
        return pelmo.DataFrame(data())
    if kind == "int":
        return pelmo.DataFrame(data(), index=[5, 6, 7, 8])
    if kind == "str":
        return pelmo.DataFrame(data(), index=["p", "q", "r", "u"])
    return pelmo.DataFrame(data(), index=np.array(DAYS, dtype="datetime64[ns]")).tz_localize("America/New_York")


def shown(obj):
    """A result as plain values: frames, rows and series by their parts."""
    if isinstance(obj, rs.DataFrame):
        cells = t.frame_cells(obj)
        labels = [str(x) for x in cells.pop("__index__")]
        return ("frame", labels, cells)
    if isinstance(obj, rs.Row):
        return ("row", str(obj.name), obj.to_dict())
    if isinstance(obj, rs.Series):
        return ("series", obj.name, [str(x) for x in obj.index.tolist()], t.series_data(obj)[0].tolist())
    return obj


def rows_of(df, positions):
    cells = t.frame_cells(df)
    labels = [str(x) for x in cells.pop("__index__")]
    return ("frame", [labels[p] for p in positions], {k: [v[p] for p in positions] for k, v in cells.items()})


def row_of(df, p):
    cells = t.frame_cells(df)
    labels = cells.pop("__index__")
    return ("row", str(labels[p]), {k: v[p] for k, v in cells.items()})


# ---- df.loc ------------------------------------------------------------------------


LABELS = {"range": [0, 1, 2, 3], "int": [5, 6, 7, 8], "str": ["p", "q", "r", "u"], "ny": DAYS}
MASK = [True, False, True, False]


@pytest.mark.parametrize("kind", ["range", "int", "str", "ny"])
def test_loc_lone_keys(kind):
    df = make(kind)
    L = LABELS[kind]
    cases = [
        (L[1], row_of(df, 1)),
        (slice(L[1], L[2]), rows_of(df, [1, 2])),
        (slice(L[1], L[2], 5), rows_of(df, [1, 2])),
        (slice(L[2], L[1]), rows_of(df, [])),
        (slice(None, L[0]), rows_of(df, [0])),
        ([L[3], L[0], L[3]], rows_of(df, [3, 0, 3])),
        ([], rows_of(df, [])),
        (MASK, rows_of(df, [0, 2])),
        (tuple(MASK), rows_of(df, [0, 2])),
        (np.array(MASK), rows_of(df, [0, 2])),
    ]
    for key, want in cases:
        assert shown(df.loc[key]) == want, key


@pytest.mark.parametrize("kind", ["range", "int", "str", "ny"])
def test_loc_pairs(kind):
    df = make(kind)
    L = LABELS[kind]
    assert df.loc[L[2], "a"] == 3.5 and type(df.loc[L[2], "a"]) is np.float64
    assert df.loc[L[2], "s"] == "y"
    assert shown(df.loc[L[2], ["s", "a"]]) == ("row", str(t.frame_cells(df)["__index__"][2]), {"s": "y", "a": 3.5})
    s = df.loc[[L[3], L[1]], "n"]
    assert s.name == "n" and t.series_data(s)[0].tolist() == [40, 20]
    assert shown(df.loc[MASK, "a":"n"]) == ("frame", rows_of(df, [0, 2])[1], {"a": [1.5, 3.5], "n": [10, 30]})
    assert shown(df.loc[:, "n":])[2] == {"n": [10, 20, 30, 40], "s": ["w", "x", "y", "z"]}
    assert shown(df.loc[slice(L[1], None), ("a",)])[2] == {"a": [2.5, 3.5, 4.5]}


def test_loc_partial_dates_on_a_new_york_index():
    df = make("ny")
    assert shown(df.loc["2021"]) == rows_of(df, [0, 1, 2])
    assert shown(df.loc[" 2021-02 "]) == rows_of(df, [1, 2])
    assert shown(df.loc["2022-01"]) == rows_of(df, [3])  # one row: still a frame
    row = df.loc["2021-02-01"]
    assert isinstance(row, rs.Row) and str(row.name.tz) == "America/New_York"
    # 2021-01-29 05:00 UTC is local midnight: inside January in New York.
    assert shown(df.loc["2021-01"]) == rows_of(df, [0])
    with raises(KeyError, 'label "2020-05" not found'):
        df.loc["2020-05"]
    for key in ["2021-13", ("2021-02", "a")]:
        with pytest.raises(KeyError, match="invalid datetime label"):
            df.loc[key]
    with pytest.raises(KeyError, match="invalid datetime label"):
        df.loc["2021-01":"2021-03"]
    # On a string index the text is an ordinary label.
    assert shown(pelmo.DataFrame({"a": [1.0]}, index=["2021"]).loc["2021"])[0] == "row"


LOC_ERRORS = [
    (99, KeyError, "label not found"),
    ([1, 99], KeyError, "label not found"),
    ((1, "zz"), KeyError, 'column "zz" not found'),
    ((1, ["a", "zz"]), KeyError, 'column "zz" not found'),
    ((1, 3), TypeError, "loc column selector must be a name, name list, or name slice"),
    ((1, ["a", 3]), TypeError, "loc column selector must be a name, name list, or name slice"),
    ((slice(None), []), ValueError, "index length 4 != frame height 0"),
    ((slice(None), slice("s", "a")), ValueError, "index length 4 != frame height 0"),
    ([True, False], IndexError, "boolean index has wrong length: 2 instead of 4"),
    ((True, False, True), IndexError, "boolean index has wrong length: 3 instead of 4"),
    (([np.True_, False], "a"), IndexError, "boolean index has wrong length: 2 instead of 4"),
    ((99, "zz"), KeyError, "label not found"),  # the row before the column
]


@pytest.mark.parametrize("key,exc,text", LOC_ERRORS)
def test_loc_errors(key, exc, text):
    with raises(exc, text):
        make("range").loc[key]


def test_loc_masks_of_other_forms():
    df = make("range")
    # A wrong-length array or a strided view is no mask: read as one label.
    with pytest.raises(KeyError):
        df.loc[np.array([True, False])]
    with pytest.raises(KeyError):
        df.loc[np.array([True, False] * 4)[::2]]
    col = pelmo.DataFrame({"m": [True, None, True, False]})["m"]
    with raises(ValueError, MASK_NA):
        df.loc[col]
    with raises(ValueError, MASK_NA):
        df.loc[pelmo.DataFrame({"m": [True, None]})["m"]]
    good = pelmo.DataFrame({"m": MASK})["m"]
    assert shown(df.loc[good]) == rows_of(df, [0, 2])
    assert shown(df.loc[good, "a"])[3] == [1.5, 3.5]


def test_loc_name_slice_on_a_frame_without_columns():
    none = pelmo.DataFrame({})
    assert shown(none.loc[:, :]) == ("frame", [], {})


# ---- df.iloc -----------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["range", "ny"])
def test_iloc_keys(kind):
    df = make(kind)
    cases = [
        (0, row_of(df, 0)),
        (-4, row_of(df, 0)),
        (True, row_of(df, 1)),
        (np.int8(-1), row_of(df, 3)),
        (slice(1, 3), rows_of(df, [1, 2])),
        (slice(None, None, -1), rows_of(df, [3, 2, 1, 0])),
        (slice(None, None, 2), rows_of(df, [0, 2])),
        (slice(5, 2), rows_of(df, [])),
        ([3, -4, 3], rows_of(df, [3, 0, 3])),
        ((2, 1, 0), rows_of(df, [2, 1, 0])),
        (np.array([1, 0], dtype=np.uint8), rows_of(df, [1, 0])),
        (np.array([3, -1], dtype=np.int16), rows_of(df, [3, 3])),
        ([], rows_of(df, [])),
        (MASK, rows_of(df, [0, 2])),
        (np.array(MASK), rows_of(df, [0, 2])),
    ]
    for key, want in cases:
        assert shown(df.iloc[key]) == want, key
    assert df.iloc[1, 0] == 2.5 and df.iloc[-1, -2] == 40 and type(df.iloc[-1, -2]) is np.int64
    assert shown(df.iloc[1, [2, 0]])[2] == {"s": "x", "a": 2.5}
    assert shown(df.iloc[[0, 3], 1])[3] == [10, 40]
    assert shown(df.iloc[1:, 1:])[2] == {"n": [20, 30, 40], "s": ["x", "y", "z"]}
    assert shown(df.iloc[MASK, [0, 0]])[2] == {"a": [1.5, 3.5]}  # a repeated name keeps the later column


ILOC_ERRORS = [
    (4, IndexError, "index out of range"),
    (-5, IndexError, "index out of range"),
    ([0, 4], IndexError, "index out of range"),
    (2**70, TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    ([0, 2**64 - 1], TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    (np.array([0, 2**64 - 1], dtype=np.uint64), TypeError,
     "iloc row selector must be an int, slice, int list, or boolean mask"),
    ([0, 9, "x"], TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    (1.0, TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    ("0", TypeError, "iloc row selector must be an int, slice, int list, or boolean mask"),
    ((0, 3), IndexError, "index out of range"),
    ((0, "a"), TypeError, "iloc column selector must be an int, slice, or int list"),
    ((0, 1.5), TypeError, "iloc column selector must be an int, slice, or int list"),
    ((9, "a"), IndexError, "index out of range"),  # the row before the column
    ((slice(None), []), ValueError, "index length 4 != frame height 0"),
    ([True, False], IndexError, "boolean index has wrong length: 2 instead of 4"),
    (([False] * 3, 0), IndexError, "boolean index has wrong length: 3 instead of 4"),
]


@pytest.mark.parametrize("key,exc,text", ILOC_ERRORS)
def test_iloc_errors(key, exc, text):
    with raises(exc, text):
        make("range").iloc[key]


def test_iloc_zero_step_is_pythons_error():
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        make("range").iloc[::0]


# ---- df.at and df.iat --------------------------------------------------------------


@pytest.mark.parametrize("kind", ["range", "int", "str", "ny"])
def test_at_and_iat(kind):
    df = make(kind)
    L = LABELS[kind]
    assert df.at[L[1], "n"] == 20 and type(df.at[L[1], "n"]) is np.int64
    assert df.at[L[3], "s"] == "z"
    assert df.iat[0, 0] == 1.5 and df.iat[-1, -1] == "z" and df.iat[True, 0] == 2.5
    assert df.iat[np.int32(2), np.uint8(1)] == 30


def test_at_label_forms_on_a_datetime_index():
    import datetime
    df = make("ny")
    ts = df.loc["2021-02-15"].name
    for label in [ts, "2021-02-15", np.datetime64("2021-02-15T05:00", "ns").astype(np.int64).item(),
                  datetime.datetime(2021, 2, 15, 5, tzinfo=datetime.timezone.utc)]:
        assert df.at[label, "a"] == 3.5


AT_ERRORS = [
    ((99, "a"), KeyError, "label not found"),
    ((99, "nope"), KeyError, "label not found"),
    ((1, "nope"), KeyError, 'column "nope" not found'),
    (1, TypeError, "__getitem__() argument 'key' must be tuple[object, str], not int"),
    ((1, 2), TypeError, "__getitem__() argument 'key' must be tuple[object, str], not tuple[int, int]"),
    ((1, "a", 2), TypeError, "__getitem__() argument 'key' must be tuple[object, str], not tuple[int, str, int]"),
]
IAT_ERRORS = [
    ((99, 0), IndexError, "index out of range"),
    ((0, 99), IndexError, "index out of range"),
    ((-5, 99), IndexError, "index out of range"),
    ((0,), TypeError, "__getitem__() argument 'key' must be tuple[int, int], not tuple[int]"),
    ((0, "a"), TypeError, "__getitem__() argument 'key' must be int, not str"),
    ((2**64, 0), OverflowError, "__getitem__() argument 'key' is out of range"),
]


@pytest.mark.parametrize("key,exc,text", AT_ERRORS)
def test_at_errors(key, exc, text):
    with raises(exc, text):
        make("range").at[key]


@pytest.mark.parametrize("key,exc,text", IAT_ERRORS)
def test_iat_errors(key, exc, text):
    with raises(exc, text):
        make("range").iat[key]


def test_missing_cells():
    df = pelmo.DataFrame({"f": [1.0, NAN], "i": [1, None], "b": [True, None], "s": ["x", None]})
    assert np.isnan(df.iat[1, 0]) and type(df.iat[1, 0]) is np.float64
    assert df.iat[1, 1] is pelmo.NA and df.iat[1, 2] is pelmo.NA and df.iat[1, 3] is pelmo.NA
    assert type(df.iat[0, 2]) is np.bool_


# ---- windowed and stale frames -------------------------------------------------------


def windowed():
    # 7 rows kept, the last 3 visible; a range index keeps the row numbers.
    return pelmo.DataFrame({"a": [float(i) for i in range(7)], "i": list(range(7))}, window=3, max_lookback=4)


def test_windowed_frame_reads_the_visible_rows_in_place():
    df = windowed()
    assert df.iloc[0].name == 4 and df.iloc[0].to_dict() == {"a": 4.0, "i": 4}
    assert df.iat[0, 0] == 4.0 and df.iat[-1, 1] == 6
    with raises(IndexError, "index out of range"):
        df.iat[-4, 0]
    with raises(IndexError, "index out of range"):
        df.iloc[3]
    for key in [0, 3]:
        with raises(KeyError, "label not found"):
            df.loc[key]
        with raises(KeyError, "label not found"):
            df.at[key, "a"]
    assert df.loc[5, "a"] == 5.0 and df.at[6, "i"] == 6
    assert shown(df.loc[:]) == ("frame", ["4", "5", "6"], {"a": [4.0, 5.0, 6.0], "i": [4, 5, 6]})
    assert shown(df.loc[2:5]) == ("frame", ["4", "5"], {"a": [4.0, 5.0], "i": [4, 5]})
    assert shown(df.iloc[::-1])[1] == ["6", "5", "4"]
    assert shown(df.iloc[[True, False, True]])[1] == ["4", "6"]
    assert shown(df.loc[[6, 4], "i"])[3] == [6, 4]
    # Results are plain frames: every row visible.
    assert len(df.iloc[:]) == 3 and len(df.iloc[:2]) == 2


def test_windowed_datetime_frame():
    idx = np.array(["2021-02-0%d" % d for d in range(1, 8)], dtype="datetime64[ns]")
    df = pelmo.DataFrame({"a": [float(i) for i in range(7)]}, index=idx, window=3, max_lookback=4)
    assert shown(df.loc["2021-02"])[2] == {"a": [4.0, 5.0, 6.0]}
    with raises(KeyError, "label not found"):
        df.at["2021-02-01", "a"]
    assert df.at["2021-02-06", "a"] == 5.0


def test_stale_frame_is_refused_and_key_errors_come_first_for_at_and_iat():
    df = pelmo.DataFrame({"close": [float(i) for i in range(20)]})
    df["ema:3"]
    df.append({"close": 50.0})
    for read in [lambda: df.loc[0], lambda: df.iloc[0], lambda: df.at[0, "close"], lambda: df.iat[0, 0],
                 lambda: df.loc["bad key"], lambda: df.iloc["bad key"]]:
        with raises(ValueError, STALE):
            read()
    with pytest.raises(TypeError):
        df.at[0]
    with pytest.raises(TypeError):
        df.iat["x", 0]
    df.fulfill()
    assert df.iloc[-1, 0] == 50.0 and df.loc[20, "close"] == 50.0


def test_accessor_sees_the_frame_as_it_is():
    df = pelmo.DataFrame({"close": [1.0, 2.0]})
    acc = df.iloc
    df.append({"close": 3.0})
    assert acc[-1].to_dict() == {"close": 3.0}


def test_block_cuts_keep_the_records_other_results_none():
    df = pelmo.DataFrame({"close": [float(i) for i in range(30)]})
    df["ema:3"]
    assert t.frame_state(df.iloc[5:])["computed"] and t.frame_state(df.loc[5:])["computed"]
    assert not t.frame_state(df.iloc[::2])["computed"] and not t.frame_state(df.iloc[[1, 2]])["computed"]
    assert not t.frame_state(df.loc[:, ["close", "ema:3"]])["computed"]


def test_key_hooks_run_under_the_read_hold():
    df = pelmo.DataFrame({"a": [1.0, 2.0]})

    seen = []

    class Sneaky:
        def __index__(self):
            try:
                df["b"] = [0.0, 0.0]
            except RuntimeError as e:
                seen.append(e)
            return 0

    assert shown(df.iloc[[Sneaky()]])[2] == {"a": [1.0]}
    assert len(seen) == 1 and df.columns == ["a"]


@pytest.mark.parametrize("read", [
    lambda df, k: df.iloc[k], lambda df, k: df.iloc[k, 0], lambda df, k: df.iloc[0, k],
    lambda df, k: df.iloc[[k]], lambda df, k: df.loc[k], lambda df, k: df.loc[k, "a"],
    lambda df, k: df.at[k, "a"],
])
def test_key_hook_writing_the_frame_gets_the_borrow_error(read):
    df = pelmo.DataFrame({"a": [1.0, 2.0]})

    class Writer:
        def __index__(self):
            df.iat[0, 0] = 9.0
            return 0

    with raises(RuntimeError, "Already borrowed"):
        read(df, Writer())
    assert df["a"].to_list() == [1.0, 2.0]


# ---- Row ---------------------------------------------------------------------------


def test_row_members():
    df = pelmo.DataFrame({"close": [1.5, -2.25], "i": [1, None], "b": [True, False], "d": ["2024-01-02", None]},
                         index=[7, 8])
    df2 = pelmo.DataFrame({"close": [1.5], "x": [-2.25]})
    row = df.iloc[1]
    assert row.name == 8
    d = row.to_dict()
    assert d["close"] == -2.25 and d["i"] is pelmo.NA and d["b"] is False
    assert type(row["close"]) is np.float64 and row["b"] == np.False_
    with raises(KeyError, 'column "nope" not found'):
        row["nope"]
    with pytest.raises(TypeError):
        row[0]
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        row.to_numpy()
    num = pelmo.DataFrame({"i": [None], "b": [True], "f": [0.5]}).iloc[0]
    v = num.to_numpy()
    assert v.shape == (3,) and v.dtype == np.float64 and np.isnan(v[0]) and v[1:].tolist() == [1.0, 0.5]
    r2 = df2.iloc[0]
    assert r2.to_string() == "close    1.50\nx       -2.25"
    assert str(r2) == repr(r2) == r2.to_string() + "\nName: 0"
    before = df2.iloc[0]
    df2["close"] = [9.0]
    assert before["close"] == 1.5


def test_row_label_of_a_datetime_index():
    row = make("ny").loc["2021-02-01"]
    assert str(row.name.tz) == "America/New_York"
    assert repr(row).endswith("\nName: 2021-02-01 00:00:00")


# ---- Series indexers -----------------------------------------------------------------


def test_series_iloc():
    s = make("range")["n"]
    assert s.iloc[-1] == 40 and s.iat[-4] == 10 and type(s.iloc[0]) is np.int64 and s.iloc[True] == 20
    assert t.series_data(s.iloc[::-1])[0].tolist() == [40, 30, 20, 10] and s.iloc[::2].name == "n"
    with raises(IndexError, "index out of range"):
        s.iloc[-5]
    for key in [1.0, [0, 1], 2**70, "0"]:
        with raises(IndexError, "iloc key must be an integer or slice"):
            s.iloc[key]
    with pytest.raises(ValueError):
        s.iloc[::0]
    with pytest.raises(TypeError):
        s.iloc[0] = 1


def test_series_loc():
    s = make("ny")["a"]
    assert s.loc["2021-02-01"] == 2.5 and s.at["2021-02-01"] == 2.5
    assert t.series_data(s.loc["2021-02-01":"2021-02-15"])[0].tolist() == [2.5, 3.5]
    assert t.series_data(s.loc["2021-02-01":"2030-01-01":5])[0].tolist() == [2.5, 3.5, 4.5]
    with raises(KeyError, "label not found"):
        s.loc["2021-02-02"]
    with pytest.raises(KeyError, match="invalid datetime label"):
        s.loc["2021"]
    with pytest.raises(KeyError):
        s.loc[["2021-02-01"]]
    r = make("range")["a"]
    assert r.loc[2:3].loc[2] == 3.5
    with pytest.raises(TypeError):
        r.loc[0] = 1.0


def test_series_indexer_keeps_its_copy():
    s = make("range")["a"]
    before = s.iloc
    s[0] = 9.0
    assert before[0] == 1.5 and s.iloc[0] == 9.0

"""What a write, a resample or a refused read leaves in a live frame: a whole
column written over a window keeps the hidden rows' values, cumulate and
expressions leave alone the columns a cut left behind as plain data, a
refused read of several columns changes nothing, and the stale guard says
what made the columns stale."""

import re

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
PRICES = ["open", "high", "low", "close", "volume"]
T0 = np.datetime64("2024-03-04T09:30", "ns")
MINUTE = np.timedelta64(1, "m")
STALE_APPEND = ("frame has stale computed (directive) columns after append; call fulfill() before a bulk or "
                "positional read")
STALE_WRITE = ("frame has stale computed (directive) columns after a write into its columns; call fulfill() before "
               "a bulk or positional read")


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def bars(n, seed=5):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.integers(-40, 41, n)) / 100.0
    opn = close + rng.integers(-20, 21, n) / 100.0
    high = np.maximum(opn, close) + rng.integers(0, 30, n) / 100.0
    low = np.minimum(opn, close) - rng.integers(0, 30, n) / 100.0
    return {"open": opn, "high": high, "low": low, "close": close,
            "volume": rng.integers(0, 50, n).astype(np.float64) * 100.0}


def values(series):
    return np.asarray(series.to_numpy(), dtype=np.float64)


def same(got, want):
    return len(got) == len(want) and bool(
        ((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))).all())


def physical(df):
    c = t.frame_contents(df)["columns"]
    return {k: np.asarray(c[k], dtype=np.float64) for k in PRICES}


def minute_frame(n, seed=5):
    return DF({"ts": T0 + np.arange(n) * MINUTE, **bars(n, seed)}).set_index("ts")


# ---- a whole column written over a window -------------------------------------------

# Commands that a missing value ends for good, and recursions.
WRITTEN_TEXTS = ["rsi:3", "sum:3", "var:3", "kdj.k", "atr:3", "supertrend", "adxr:3"]


@pytest.mark.parametrize("form", ["array", "series"])
def test_a_whole_column_written_over_a_window_keeps_the_hidden_rows(form):
    cols = bars(52)
    w = DF({k: v[:40] for k, v in cols.items()}, window=5, max_lookback=WRITTEN_TEXTS)
    for text in WRITTEN_TEXTS:
        w[text]
    rows = physical(w)
    new = values(w["close"]) + 1
    w["close"] = new if form == "array" else w["close"] + 1
    rows["close"][-5:] = new
    assert same(physical(w)["close"], rows["close"])
    for i in range(40, 52):  # a trim among them
        w.append(DF({k: v[i:i + 1] for k, v in cols.items()}))
    shown = {k: np.concatenate([rows[k], cols[k][40:]]) for k in PRICES}
    fresh = DF(shown)
    for text in WRITTEN_TEXTS:
        got = values(w[text])
        assert np.isfinite(got).all(), text
        assert same(got, values(fresh[text])[-len(got):]), text


@pytest.mark.parametrize(
    "column, value, dtype, hidden",
    [
        # A dtype that holds the hidden rows and the written values.
        ("n", [1.5, 2.5, 3.5], "float64", [0.0, 1.0, 2.0, 3.0]),
        ("close", np.array([7, 8, 9]), "float64", [0.0, 1.0, 2.0, 3.0]),
        ("half", np.array([7, 8, 9]), "float64", [0.5, 1.5, 2.5, 3.5]),
        ("half", np.array([True, False, True]), "float64", [0.5, 1.5, 2.5, 3.5]),
        ("n", np.array([7, 8, 9], dtype=np.int32), "int64", [0, 1, 2, 3]),
        # A new name has no hidden values.
        ("new", np.array([7, 8, 9], dtype=np.int32), "int32", [None] * 4),
    ],
)
def test_the_hidden_rows_of_a_written_column_of_another_dtype(column, value, dtype, hidden):
    df = DF({"close": [float(i) for i in range(7)], "n": list(range(7)), "half": [i + 0.5 for i in range(7)]},
            window=3, max_lookback=4)
    df[column] = value
    out = t.frame_cells(df)[column]
    assert df.dtypes[column] == dtype
    assert [None if v is None or v is pelmo.NA or v != v else v for v in out[:4]] == hidden
    assert list(out[4:]) == list(value)


def test_text_over_hidden_prices_is_refused_and_names_the_column():
    df = DF({"close": [float(i) for i in range(7)]}, window=3, max_lookback=4)
    before = t.frame_cells(df)
    with raises(TypeError, 'cannot write a str column over "close" (float64): the frame keeps rows of it that the '
                           "write does not reach (behind its window, or the raw bars of its forming period), and no "
                           "dtype holds both their values and the written ones \u2014 write the values under a new "
                           "name, or convert them to float64 first"):
        df["close"] = ["x", "y", "z"]
    assert t.frame_cells(df) == before
    df["label"] = ["x", "y", "z"]  # what it names works
    assert t.frame_cells(df)["label"][4:] == ["x", "y", "z"]


# Commands that a missing value ends for good, a running sum, recursions.
DTYPE_TEXTS = ["rsi:3", "sum:3", "obv", "atr:3"]


def written(kind, visible):
    """The value of a whole-column write of `kind` over the visible closes
    (volumes for bool), and the column it goes to."""
    close = visible["close"]
    ints = np.rint(close).astype(np.int64)
    return {"float32": ("close", close.astype(np.float32)), "int64": ("close", ints),
            "int32": ("close", ints.astype(np.int32)), "list": ("close", [int(v) for v in ints]),
            "series": ("close", DF({"x": ints})["x"]),
            "bool": ("volume", visible["volume"] > np.median(visible["volume"]))}[kind]


def as_floats(value):
    return values(value) if isinstance(value, rs.Series) else np.asarray(value).astype(np.float64)


def live_frame(kind, cols):
    """A windowed frame over 40 bars, or a windowed five-minute frame over
    them with a bar folded into its forming period."""
    if kind == "window":
        return DF({k: v[:40] for k, v in cols.items()}, window=5, max_lookback=DTYPE_TEXTS)
    bars5 = DF({"ts": T0 + np.arange(40) * 5 * MINUTE, **{k: v[:40] for k, v in cols.items()}}).set_index("ts")
    w = DF(bars5, time_frame="5m", window=5, max_lookback=DTYPE_TEXTS)
    for j in range(2):
        w.append(minute_bar(200 + j, cols, 40 + j))
    return w


def minute_bar(minute, cols, i, as_int=False):
    bar = {"ts": pelmo.Timestamp(T0 + minute * MINUTE), **{k: float(v[i]) for k, v in cols.items()}}
    if as_int:
        bar["close"] = int(round(bar["close"]))
    return bar


@pytest.mark.parametrize("kind", ["window", "tf"])
@pytest.mark.parametrize("form", ["setitem", "loc", "iloc"])
@pytest.mark.parametrize("value", ["float32", "int64", "int32", "list", "series", "bool"])
def test_a_whole_column_of_another_dtype_keeps_a_live_frames_rows(kind, form, value):
    cols = bars(60)
    w = live_frame(kind, cols)
    for text in DTYPE_TEXTS:
        w[text]
    rows = physical(w)
    col, v = written(value, {k: values(w[k]) for k in PRICES})
    if form == "setitem":
        w[col] = v
    elif form == "loc":
        w.loc[:, col] = v
    else:
        w.iloc[:, w.columns.index(col)] = v
    assert w.dtypes[col] == "float64"  # as the column was: the bars it took still fit
    rows[col][-5:] = as_floats(v)
    assert same(physical(w)[col], rows[col])
    labels = t.frame_contents(w)["index"]
    if kind == "window":
        for i in range(40, 52):  # a trim among them
            w.append(DF({k: x[i:i + 1] for k, x in cols.items()}))
        history = {k: np.concatenate([rows[k], cols[k][40:52]]) for k in PRICES}
    else:
        for j in range(12):  # into the forming period and three more; int and float closes
            w.append(minute_bar(202 + j, cols, 42 + j, as_int=j % 2 == 0))
        # The rows closed at the write, then the forming one as it is now and the rows after it.
        new = t.frame_contents(w)["index"] >= labels[-1]
        history = {k: np.concatenate([rows[k][:-1], physical(w)[k][new]]) for k in PRICES}
    fresh = DF(history)
    for text in DTYPE_TEXTS:
        got = values(w[text])
        assert np.isfinite(got).all(), text
        assert same(got, values(fresh[text])[-len(got):]), text


@pytest.mark.parametrize("forming", [True, False])
def test_a_time_frame_frame_whose_close_was_written_as_ints_takes_its_bars(forming):
    cols = bars(30)
    df = DF(DF({"ts": T0 + np.arange(20) * 5 * MINUTE, **{k: v[:20] for k, v in cols.items()}}).set_index("ts"),
            time_frame="5m")
    if forming:
        df.append(minute_bar(100, cols, 20))
    df["ema:3"]
    df["close"] = np.arange(len(df))
    assert df.dtypes["close"] == "float64"
    rows, labels = physical(df), t.frame_contents(df)["index"]
    for j, minute in enumerate([101, 102, 105, 106]):  # int and float closes, in the period and the next
        df.append(minute_bar(minute, cols, 21 + j, as_int=j % 2 == 0))
    new = t.frame_contents(df)["index"] >= labels[-1] if forming else slice(len(labels), None)
    history = {k: np.concatenate([rows[k][:-1] if forming else rows[k], physical(df)[k][new]]) for k in PRICES}
    assert same(values(df["ema:3"]), values(DF(history)["ema:3"]))


# ---- columns a cut left behind -------------------------------------------------------


@pytest.mark.parametrize("cut", ["tail", "window"])
def test_cumulate_leaves_out_a_column_a_cut_left_behind(cut):
    minutes = minute_frame(120)
    minutes["rsi:14"], minutes["ema:3"]
    part = minutes.tail(8) if cut == "tail" else DF(minutes, window=10, max_lookback=0)
    assert "rsi:14" in part.columns and not part.is_computed("rsi:14")  # plain data since the cut
    q = part.cumulate("5m")
    assert q.columns == PRICES
    got = values(q["rsi:14"])  # computed over the five-minute bars: all in its warm-up
    assert len(got) == len(q) and np.isnan(got).all()
    q.append({"ts": pelmo.Timestamp(T0 + 125 * MINUTE), "open": 1.0, "high": 2.0, "low": 0.5, "close": 1.5,
              "volume": 10.0})
    assert len(values(q["rsi:14"])) == len(q)


@pytest.mark.parametrize("text, rows", [("(mass_index) - close", 36), ("ema:2@(ht_sine)", 36),
                                        ("ema:2@(supertrend)", 8)])
def test_an_expression_computes_a_command_a_cut_left_behind(text, rows):
    cols = bars(130)
    df = DF({k: v[:100] for k, v in cols.items()})
    df["mass_index"], df["ht_sine"], df["supertrend"]
    x = df.tail(rows)
    assert not x.is_computed(text[text.index("(") + 1:text.index(")")])  # plain data since the cut
    x.append(DF({k: v[100:] for k, v in cols.items()}))
    got = values(x[text])
    rows = physical(x)
    assert same(got, values(DF(rows)[text]))
    # A bar later, the same.
    x.append(DF({k: v[:1] for k, v in bars(1, seed=9).items()}))
    got = values(x[text])
    assert same(got, values(DF(physical(x))[text]))


@pytest.mark.parametrize("form", ["setitem", "loc", "iloc", "mask"])
def test_a_leftover_the_user_writes_is_the_users_column(form):
    df = minute_frame(60)
    df["obv"], df["mass_index"]
    x = df.tail(20)
    new = np.arange(20.0)
    if form == "setitem":
        x["mass_index"] = new
    elif form == "loc":
        x.loc[:, "mass_index"] = new
    elif form == "iloc":
        x.iloc[:, x.columns.index("mass_index")] = new
    else:  # every visible row of the column
        x[x == x] = 1.0
        new = np.ones(20)
    x.fulfill()
    assert same(values(x["mass_index - close"]), new - physical(x)["close"])
    # and a dict bar must give it, as any data column
    assert "mass_index" in x.columns and not x.is_computed("mass_index")
    # cumulate keeps it, as any data column: the last value of each period
    q = x.cumulate("5m")
    assert "mass_index" in q.columns and not q.is_computed("mass_index")
    assert same(values(q["mass_index"]), new[[4, 9, 14, 19]])


KEYS = PRICES + ["mass_index"]


@pytest.mark.parametrize("select", [
    lambda x: x[KEYS],
    lambda x: DF(x, columns=KEYS),  # as this one always did
    lambda x: x.loc[:, KEYS],
    lambda x: x.iloc[:, list(range(6))],
    lambda x: x[values(x["close"]) == values(x["close"])],
    lambda x: x.iloc[list(range(20))],
], ids=["list", "columns", "loc", "iloc", "mask", "rows"])
def test_a_selection_keeps_the_mark_of_a_leftover(select):
    df = minute_frame(60)
    df["mass_index"], df["obv"]
    x = df.tail(20)
    want = values(DF(physical(x))["(mass_index) - close"])  # the command over the rows: all in its warm-up
    y = select(x)
    assert same(values(y["(mass_index) - close"]), want)
    assert y.cumulate("5m").columns == PRICES + [c for c in y.columns if c == "obv"]
    # A windowed frame's selection, over its visible rows, alike.
    w = DF(x, window=10, max_lookback=0)
    assert same(values(w[KEYS]["(mass_index) - close"]), want[-10:])


# ---- a refused read of several columns -------------------------------------------------


@pytest.mark.parametrize("refused", ["correl:20", "no_such_command", "ema:"])
def test_a_refused_read_of_several_columns_leaves_the_frame_as_it_was(refused):
    df = DF(bars(40))
    df["rsi:5"]
    df.append(DF(bars(1, seed=2)))  # rsi:5 stale
    before, records = t.frame_contents(df), t.frame_state(df)["computed"]
    with pytest.raises(pelmo.DirectiveError):
        df[["ema:5", "rsi:5", refused, "ma:3"]]
    after = t.frame_contents(df)
    assert list(after["columns"]) == list(before["columns"]) and after["computed"] == before["computed"]
    assert t.frame_state(df)["computed"] == records
    assert all(same(np.asarray(after["columns"][k], dtype=float), np.asarray(v, dtype=float))
               for k, v in before["columns"].items())
    # The same keys without the refused one are read as before.
    out = df[["ema:5", "rsi:5", "ma:3"]]
    assert out.columns == ["ema:5", "rsi:5", "ma:3"] and df.columns == PRICES + ["rsi:5", "ema:5", "ma:3"]


# ---- the stale guard's message ---------------------------------------------------------


@pytest.mark.parametrize("write", [
    lambda df: df.__setitem__("close", values(df["close"]) * 2),
    lambda df: df.iat.__setitem__((0, 3), 1.0),
    lambda df: df.loc.__setitem__((slice(None), "open"), 1.0),
])
def test_the_stale_guard_says_a_write_made_the_columns_stale(write):
    df = DF(bars(30))
    df["ema:5"]
    write(df)
    for call in (lambda: df.iat.__setitem__((0, 0), 1.0), lambda: df.head(3), lambda: df.tail(3)):
        with raises(ValueError, STALE_WRITE):
            call()
    df.fulfill()
    df.append(DF(bars(1, seed=4)))
    with raises(ValueError, STALE_APPEND):
        df.head(3)
    df.fulfill()
    df.iat[0, 0] = 1.0
    with raises(ValueError, STALE_WRITE):
        df.head(3)

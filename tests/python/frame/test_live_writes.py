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
    "column, value, hidden",
    [
        # The value's dtype: the hidden rows are kept where they convert exactly.
        ("n", [1.5, 2.5, 3.5], [0.0, 1.0, 2.0, 3.0]),
        ("close", np.array([7, 8, 9]), [0, 1, 2, 3]),
        # Hidden values that the value's dtype cannot hold are missing, as for a new name.
        ("half", np.array([7, 8, 9]), [None] * 4),
        ("close", ["x", "y", "z"], [None] * 4),
    ],
)
def test_the_hidden_rows_of_a_written_column_of_another_dtype(column, value, hidden):
    df = DF({"close": [float(i) for i in range(7)], "n": list(range(7)), "half": [i + 0.5 for i in range(7)]},
            window=3, max_lookback=4)
    df[column] = value
    out = t.frame_cells(df)[column]
    assert [None if v is None or v is pelmo.NA or v != v else v for v in out[:4]] == hidden
    assert list(out[4:]) == list(value)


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


def test_a_leftover_the_user_writes_is_the_users_column():
    df = DF(bars(60))
    df["obv"], df["mass_index"]
    x = df.tail(20)
    x["mass_index"] = np.arange(20.0)
    assert same(values(x["mass_index - close"]), np.arange(20.0) - physical(x)["close"])
    # and a dict bar must give it, as any data column
    assert "mass_index" in x.columns and not x.is_computed("mass_index")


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

"""Item access of a frame: columns by name and by directive (computed, cached
and refreshed), lists of keys, boolean masks and slices; is_computed and
fulfill()."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
NAN = float("nan")


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def values(series):
    vals, _missing = t.series_data(series)
    return np.asarray(vals, dtype=float)


def bars(n, seed=3):
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.standard_normal(n))
    open_ = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(open_, close) + rng.random(n)
    low = np.minimum(open_, close) - rng.random(n)
    volume = 1000.0 + np.floor(rng.random(n) * 9000.0)
    return {"open": open_, "high": high, "low": low, "close": close, "volume": volume}


def frame(data, **kw):
    return pelmo.DataFrame({k: np.asarray(v, dtype=float) for k, v in data.items()}, **kw)


def same_bits(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64)) or (
        a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    )


def computed(df):
    return t.frame_state(df)["computed"]


# ---- columns by name and by directive ---------------------------------------------


def test_plain_column_read():
    df = frame({"close": [1.0, 2.0, 3.0], "volume": [5.0, 6.0, 7.0]})
    s = df["close"]
    assert s.name == "close" and s.dtype == "float64"
    assert values(s).tolist() == [1.0, 2.0, 3.0]
    assert df.is_computed("close") is False
    assert computed(df) == {}


def test_directive_read_computes_once_and_caches():
    data = bars(10)
    df = frame(data)
    s = df["ma:5"]
    assert s.name == "ma:5"
    want = pd.Series(data["close"]).rolling(5).mean().to_numpy()
    np.testing.assert_allclose(values(s), want, rtol=1e-12, equal_nan=True)
    assert np.isnan(values(s)[:4]).all()
    assert df.columns == ["open", "high", "low", "close", "volume", "ma:5"]
    assert df.is_computed("ma:5") is True
    assert computed(df) == {"ma:5": (10, 4, 0, True)}  # the running sum it continues from
    df["ma:5"]
    df["MA:5"]
    assert df.columns.count("ma:5") == 1


def test_spellings_share_one_column():
    df = frame(bars(60))
    a = df["MACD:12,26"]
    b = df["macd"]
    assert a.name == "macd" and b.name == "macd"
    assert df.columns.count("macd") == 1 and "MACD:12,26" not in df.columns
    assert same_bits(values(a), values(b))


def test_a_spelling_read_again_finds_its_column_on_every_frame():
    data = bars(40)
    df, other = frame(data), frame(data)
    first = df["close > ema:5"]
    assert first.name == "close>ema:5"
    for _ in range(3):
        df.append({k: 101.0 for k in data})
        again = df["close > ema:5"]  # by the remembered spelling, refreshed
        assert again.name == "close>ema:5" and len(again) == len(df)
    fresh = frame({k: np.concatenate([v, [101.0] * 3]) for k, v in data.items()})
    assert values(again).tolist() == values(fresh["close>ema:5"]).tolist()
    # Another frame computes its own column from the same spelling.
    assert "close>ema:5" not in other.columns
    assert other["close > ema:5"].name == "close>ema:5" and "close>ema:5" in other.columns
    # A column written under the canonical text is read as it now stands.
    df["close>ema:5"] = [True] * len(df)
    assert df.is_computed("close>ema:5") is False
    assert values(df["close > ema:5"]).tolist() == [1.0] * len(df)


def test_a_key_read_again_finds_its_own_column_after_any_change():
    key = "close"  # one key object throughout, as a literal in a loop is
    a = frame({"open": [1.0, 1.0], "close": [2.0, 2.0]})
    b = frame({"close": [3.0, 3.0], "open": [4.0, 4.0]})
    c = a.copy()  # shares a's columns until one of them changes
    for _ in range(2):
        assert [values(x[key])[0] for x in (a, b, c)] == [2.0, 3.0, 2.0]
    c["early"] = [9.0, 9.0]
    c["close"] = [5.0, 5.0]
    assert [values(x[key])[0] for x in (a, b, c)] == [2.0, 3.0, 5.0]
    # A spelling read as a directive, then a plain column of exactly that name.
    spelling = "MA:2"
    assert a[spelling].name == "ma:2" and a[spelling].name == "ma:2"
    a[spelling] = [7.0, 8.0]
    assert a[spelling].name == "MA:2" and values(a[spelling]).tolist() == [7.0, 8.0]
    assert a["ma:2"].name == "ma:2"


def test_plain_column_named_like_a_directive_wins():
    df = frame({"close": [1.0, 2.0, 3.0], "ema:2": [7.0, 8.0, 9.0]})
    assert values(df["ema:2"]).tolist() == [7.0, 8.0, 9.0]
    assert df.is_computed("ema:2") is False


@pytest.mark.parametrize(
    "key, exc, text",
    [
        ("closee", rs.DirectiveValueError, 'unknown command "closee"'),
        ("ma:5@nope", rs.DirectiveValueError, 'unknown command "nope"'),
        ("close >", rs.DirectiveSyntaxError, None),
        ("macd.nope", rs.DirectiveValueError, None),
    ],
)
def test_directive_errors_leave_the_frame_alone(key, exc, text):
    df = frame({"close": [1.0, 2.0, 3.0]})
    with pytest.raises(exc) as info:
        df[key]
    if text is not None:
        assert str(info.value) == text
    assert df.columns == ["close"] and computed(df) == {}


def test_missing_default_input_is_a_directive_error():
    df = frame({"open": [1.0, 2.0]})
    with raises(rs.DirectiveValueError, 'column "close" not found'):
        df["ma:5"]
    assert df.columns == ["open"]


def test_windowed_frame_reads_visible_rows_and_caches_all():
    data = bars(7)
    df = frame(data, window=3, max_lookback=4)
    s = df["ma:5"]
    full = pd.Series(data["close"]).rolling(5).mean().to_numpy()
    np.testing.assert_allclose(values(s), full[-3:], rtol=1e-12)
    assert len(values(s)) == 3 and df._physical_height == 7
    assert computed(df)["ma:5"][0] == 7


def test_series_of_an_unbounded_frame_shares_the_index():
    df = frame(bars(10))
    assert t.series_index_id(df["close"]) == t.series_index_id(df["ma:3"])
    windowed = frame(bars(10), window=3, max_lookback=2)
    a, b = windowed["close"], windowed["close"]
    assert t.series_index_id(a) != t.series_index_id(b)
    assert len(a.index) == 3


# ---- lists, masks and slices ---------------------------------------------------------


def test_list_selection_names_columns_as_given():
    df = frame(bars(60))
    out = df[["close", "MACD:12,26"]]
    assert out.columns == ["close", "MACD:12,26"]
    assert out.is_computed("MACD:12,26") is False
    assert "macd" in df.columns and df.is_computed("macd")
    assert same_bits(values(out["MACD:12,26"]), values(df["macd"]))


def test_list_selection_refused_at_any_key_keeps_no_column():
    df = frame(bars(30))
    with pytest.raises(rs.DirectiveValueError):
        df[["ema:5", "nosuch", "ma:3"]]
    assert "ema:5" not in df.columns and "ma:3" not in df.columns


def test_empty_list():
    with raises(ValueError, "index length 3 != frame height 0"):
        frame({"close": [1.0, 2.0, 3.0]})[[]]


def test_bool_masks():
    df = frame({"close": [1.0, 2.0, 3.0]})
    assert values(df[[True, False, True]]["close"]).tolist() == [1.0, 3.0]
    assert values(df[(False, True, False)]["close"]).tolist() == [2.0]
    assert values(df[np.array([True, True, False])]["close"]).tolist() == [1.0, 2.0]
    mask = t.series(np.array([False, True, True]))
    assert values(df[mask]["close"]).tolist() == [2.0, 3.0]


@pytest.mark.parametrize(
    "key, exc, text",
    [
        ([True] * 4, IndexError, "boolean index has wrong length: 4 instead of 3"),
        (np.array([True] * 4), ValueError, "boolean mask length 4 != frame height 3"),
        (np.array([True] * 6)[::2], TypeError, "The given array is not contiguous"),
        (1.5, KeyError, "key must be a column name, directive, list, boolean mask, or slice"),
        (None, KeyError, "key must be a column name, directive, list, boolean mask, or slice"),
    ],
)
def test_bad_keys(key, exc, text):
    df = frame({"close": [1.0, 2.0, 3.0]})
    with pytest.raises(exc) as info:
        df[key]
    assert info.value.args[0] == text


def test_series_mask_with_na_is_refused():
    df = frame({"close": [1.0, 2.0, 3.0]})
    mask = t.series([True, None, True])
    with raises(
        ValueError,
        "boolean mask/condition contains pelmo.NA; an unknown signal is not treated as False \u2014 fill or drop "
        "the NA before masking",
    ):
        df[mask]


def test_mask_on_a_windowed_frame_counts_visible_rows():
    df = frame({"close": [float(i) for i in range(7)]}, window=3, max_lookback=4)
    assert values(df[[True, False, True]]["close"]).tolist() == [4.0, 6.0]
    with raises(IndexError, "boolean index has wrong length: 7 instead of 3"):
        df[[True] * 7]


@pytest.mark.parametrize(
    "key, want",
    [
        (slice(1, 3), [1.0, 2.0]),
        (slice(None, None, -1), [4.0, 3.0, 2.0, 1.0, 0.0]),
        (slice(-2, None), [3.0, 4.0]),
        (slice(0, 5, 2), [0.0, 2.0, 4.0]),
        (slice(4, 1), []),
        (slice(10, 20), []),
    ],
)
def test_positional_slices(key, want):
    df = frame({"close": [0.0, 1.0, 2.0, 3.0, 4.0]})
    assert values(df[key]["close"]).tolist() == want


def test_positional_slice_errors_are_pythons():
    df = frame({"close": [0.0, 1.0]})
    with pytest.raises(ValueError):
        df[::0]
    with pytest.raises(TypeError):
        df[1.5:2]


def test_slice_of_a_windowed_frame_counts_visible_rows():
    df = frame({"close": [float(i) for i in range(7)]}, window=3, max_lookback=4)
    assert values(df[1:3]["close"]).tolist() == [5.0, 6.0]


def test_label_slice_on_a_datetime_index():
    idx = pd.date_range("2024-01-01", periods=5, freq="D").to_numpy()
    df = pelmo.DataFrame({"close": np.arange(5.0)}, index=idx)
    assert values(df["2024-01-02":"2024-01-04"]["close"]).tolist() == [1.0, 2.0, 3.0]
    assert values(df[:"2024-01-02"]["close"]).tolist() == [0.0, 1.0]


# ---- is_computed and fulfill ------------------------------------------------------------


def test_is_computed_errors():
    df = frame({"close": [1.0]})
    with pytest.raises(KeyError) as info:
        df.is_computed('no"pe')
    assert info.value.args[0] == 'column "no\\"pe" not found'
    with pytest.raises(TypeError):
        df.is_computed(1)


def test_signatures():
    df = frame({"close": [1.0]})
    assert str(inspect.signature(df.is_computed)) == "(name)"
    assert str(inspect.signature(df.fulfill)) == "()"
    assert "incremental" in df.fulfill.__doc__


def test_fulfill_without_cached_columns():
    df = frame({"close": [1.0, 2.0]})
    assert df.fulfill() is None
    assert df.fulfill() is None
    assert computed(df) == {}


# ---- refresh after appended rows -------------------------------------------------------

EXACT = ["ema:10", "smma:10", "atr:14", "natr:14", "rsi:14", "cmo:14", "macd.signal", "obv", "tr", "typprice",
         "mom:3", "roc:3"]
CHECKED = ["ma:20", "close>open", "close-ma:5"]


def grow(df, data, start, stop):
    t.frame_append_rows(df, frame({k: v[start:stop] for k, v in data.items()}))


@pytest.mark.parametrize("directive", EXACT + CHECKED)
def test_refresh_equals_fresh_batch(directive):
    data = bars(80)
    one, many = frame({k: v[:70] for k, v in data.items()}), frame({k: v[:70] for k, v in data.items()})
    name = one[directive].name
    many[directive]
    for i in range(70, 80):
        grow(one, data, i, i + 1)
        one[directive]
    grow(many, data, 70, 80)
    many.fulfill()
    want = values(frame(data)[directive])
    for df in (one, many):
        got = values(df[name])
        if directive in EXACT:
            assert same_bits(got, want)
        else:
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, equal_nan=True)
        assert computed(df)[name][0] == 80


def test_a_read_refreshes_only_its_column_and_masks_show_padding():
    data = bars(40)
    df = frame({k: v[:39] for k, v in data.items()})
    df["ema:5"]
    df["ma:5"]
    grow(df, data, 39, 40)
    shown = df[[True] * 40]
    assert np.isnan(values(shown["ema:5"])[-1])
    df["ma:5"]
    state = computed(df)
    assert state["ma:5"][0] == 40 and state["ema:5"][0] == 39
    df.fulfill()
    assert computed(df)["ema:5"][0] == 40


def test_signal_over_an_unbounded_average_is_recomputed():
    close = np.full(401, 1000.0)
    close[300:400] = 10.0
    close[400] = 15.0
    df = frame({"close": close[:400]})
    df["close>ema:50"]
    t.frame_append_rows(df, frame({"close": close[400:]}))
    got = values(df["close>ema:50"])
    assert got[-1] == 0.0
    assert same_bits(got, values(frame({"close": close})["close>ema:50"]))


def test_windowed_trim_refreshes_before_it_cuts():
    data = bars(40)
    df = frame({k: v[:8] for k, v in data.items()}, window=3, max_lookback=5)
    df["ema:4"]
    df["ma:3"]
    for i in range(8, 40):
        df.append(frame({k: v[i : i + 1] for k, v in data.items()}))
        assert df._physical_height < 16
    df.fulfill()
    full = frame(data)
    assert same_bits(values(df["ema:4"]), values(full["ema:4"])[-3:])
    np.testing.assert_allclose(values(df["ma:3"]), values(full["ma:3"])[-3:], rtol=1e-12)


def test_live_time_frame_columns_match_a_fresh_frame():
    rng = np.random.default_rng(5)
    start = np.datetime64("2024-01-02T00:00", "ns")
    hist = bars(40)
    idx = start + np.arange(40) * np.timedelta64(5, "m")
    df = pelmo.DataFrame(hist, index=idx, time_frame="5m")
    exact = ["rsi:14", "ema:10", "atr:14", "macd.signal", "obv", "tr"]
    checked = ["ma:5", "close>open"]
    for d in exact + checked:
        df[d]
    price = hist["close"][-1]
    for k in range(12):
        o = price
        price = price + rng.standard_normal()
        when = idx[-1] + np.timedelta64(5 + k, "m")
        bar = {"open": [o], "high": [max(o, price) + 0.2], "low": [min(o, price) - 0.2], "close": [price],
               "volume": [100.0 + k]}
        df.append(pelmo.DataFrame(bar, index=np.array([when], dtype="datetime64[ns]")))
        for d in exact + checked:
            df[d]
    plain = df[["open", "high", "low", "close", "volume"]]
    fresh = pelmo.DataFrame({c: values(plain[c]) for c in plain.columns})
    for d in exact:
        assert same_bits(values(df[d]), values(fresh[d])), d
    for d in checked:
        np.testing.assert_allclose(values(df[d]), values(fresh[d]), rtol=1e-9, equal_nan=True)

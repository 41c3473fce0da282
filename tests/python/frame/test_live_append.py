"""Cached directive columns of a live frame: brought up to date after appends,
continued across period closes and windowed cuts, equal to a fresh frame."""

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
NAMES = ["open", "high", "low", "close", "volume"]


def history(n, seed):
    rng = np.random.default_rng(seed)
    close = 50.0 + np.cumsum(rng.standard_normal(n))
    spread = np.abs(rng.standard_normal(n)) + 0.1
    return {"open": close - 0.2, "high": close + spread, "low": close - spread, "close": close,
            "volume": rng.integers(1, 100, n).astype(np.float64)}


def values(series):
    return [series[i] for i in range(len(series))]


def bits(xs):
    return [np.float64(x).tobytes() for x in xs]


def fresh_of(df):
    return DF({name: np.array(values(df[name]), dtype=np.float64) for name in NAMES})


@pytest.mark.parametrize("name", ["ema:3", "atr:3", "macd.signal", "obv", "sar", "tr", "rsi:5"])
def test_closed_rows_of_a_time_frame_frame_equal_a_fresh_frame(name):
    h = history(30, 1)
    start = np.datetime64("2024-01-02T10:00", "ns")
    df = DF(DF({"ts": start + np.arange(30) * np.timedelta64(5, "m"), **h}).set_index("ts"), time_frame="5m")
    df[name]
    feed = history(23, 2)
    first = start + 30 * np.timedelta64(5, "m")
    for i in range(23):
        df.append({"ts": pelmo.Timestamp(first + i * np.timedelta64(1, "m")), **{k: float(feed[k][i]) for k in NAMES}})
        if i % 4 == 0:
            df[name]  # sometimes read while the period forms
    assert bits(values(df[name])) == bits(values(fresh_of(df)[name]))
    assert t.frame_state(df)["computed"][name][3]  # the state survived every period close


def test_a_windowed_frame_refreshes_before_it_cuts():
    df = DF(history(8, 3), window=4, max_lookback=4)  # retain 8
    df["ema:3"]
    feed = history(8, 4)
    for i in range(7):
        df.append({k: float(feed[k][i]) for k in NAMES})
    assert df._physical_height == 15
    assert t.frame_state(df)["computed"]["ema:3"][0] == 8  # stale until the cut
    df.append({k: float(feed[k][7]) for k in NAMES})
    assert df._physical_height == 8
    rows_covered, _, rows_cut, has_state = t.frame_state(df)["computed"]["ema:3"]
    assert (rows_covered, rows_cut, has_state) == (8, 8, True)
    # The continued column equals the batch over the whole stream, cut to the kept rows.
    whole = DF({k: np.concatenate([history(8, 3)[k], feed[k]]) for k in NAMES})
    assert bits(values(df["ema:3"])) == bits(values(whole["ema:3"])[-4:])

"""Live bars from Python: append(dict) followed by reading ten cached directive
columns and the last value of each, per bar, on a 1e5-row frame (range index,
a "5m" frame fed one-minute bars, and a frame windowed to its last 5000 rows);
a user's ten columns (two composites among them), with a crossing as an
eleventh, beside TA-Lib recomputing the same ten over the last 1000 bars each
bar (when it is installed: requirements-bench.txt); and the resident memory of
a windowed frame over 1e6 appends, taken at 1e4, 1e5 and 1e6 appends (it
should stay flat).

Run: .venv/bin/python bench/bench_live.py
The machine may be shared: compare figures of one run only.
"""

import resource
import time

import numpy as np

import pelmo
from pelmo import pelmo_rs as rs

ROWS = 100_000
BARS = 5_000
WINDOW = 5_000
NAMES = ["open", "high", "low", "close", "volume"]
DIRECTIVES = ["ema:20", "ma:20", "macd.signal", "atr:14", "boll.upper", "obv", "sar", "tr", "rsi:14", "close > ema:50"]
USER = ["ema:20", "ma:20", "rsi:14", "atr:14", "macd.signal", "boll.upper", "obv", "adx:14", "stoch.k", "close > ema:50"]
CROSSING = "close // ema:20"
TALIB_BARS = 1_000
START = np.datetime64("2024-01-02T00:00", "ns")


def history(n, step_minutes):
    rng = np.random.default_rng(7)
    close = 100.0 + np.cumsum(rng.standard_normal(n) * 0.2)
    spread = np.abs(rng.standard_normal(n)) * 0.3
    cols = {"open": close + rng.standard_normal(n) * 0.05, "high": close + spread, "low": close - spread,
            "close": close, "volume": rng.integers(100, 1000, n).astype(np.float64)}
    ts = START + np.arange(n) * np.timedelta64(step_minutes, "m")
    return cols, ts


def bars(n, first, step_minutes):
    rng = np.random.default_rng(9)
    out = []
    for i in range(n):
        c = 100.0 + float(rng.standard_normal()) * 0.2
        out.append({"ts": pelmo.Timestamp(first + np.timedelta64(i * step_minutes, "m")), "open": c, "high": c + 0.3,
                    "low": c - 0.3, "close": c, "volume": 500.0})
    return out


def per_bar(df, feed, with_label, directives=DIRECTIVES):
    for name in directives:
        df[name]
    if not with_label:  # the bars as the feed hands them over, made before the clock starts
        feed = [{k: v for k, v in bar.items() if k != "ts"} for bar in feed]
    t0 = time.perf_counter()
    for bar in feed:
        df.append(bar)
        for name in directives:
            s = df[name]
            s[len(s) - 1]
    return (time.perf_counter() - t0) / len(feed)


def talib_per_bar(cols, feed):
    """The user's ten columns recomputed by TA-Lib over the last TALIB_BARS
    bars, and their last values, per bar."""
    import talib

    data = {k: np.concatenate([cols[k], [bar[k] for bar in feed]]) for k in NAMES}
    at = len(cols["close"])
    t0 = time.perf_counter()
    for i in range(len(feed)):
        lo, hi = at + i + 1 - TALIB_BARS, at + i + 1
        o, h, l, c, v = (data[k][lo:hi] for k in NAMES)
        ema50 = talib.EMA(c, 50)
        last = (talib.EMA(c, 20)[-1], talib.SMA(c, 20)[-1], talib.RSI(c, 14)[-1], talib.ATR(h, l, c, 14)[-1],
                talib.MACD(c)[1][-1], talib.BBANDS(c, 20)[0][-1], talib.OBV(c, v)[-1], talib.ADX(h, l, c, 14)[-1],
                talib.STOCH(h, l, c)[0][-1], c[-1] > ema50[-1])
    del last
    return (time.perf_counter() - t0) / len(feed)


def bench_user_columns():
    cols, _ = history(ROWS, 5)
    feed = [{k: v for k, v in b.items() if k != "ts"} for b in bars(BARS, START, 1)]
    t_user = per_bar(rs.DataFrame(cols), feed, False, USER)
    t_cross = per_bar(rs.DataFrame(cols), feed, False, USER + [CROSSING])
    print(f"append(dict) + read a user's {len(USER)} columns ({', '.join(USER)}), {ROWS:.0e} rows:")
    print(f"  pelmo                  {t_user * 1e6:8.2f} us/bar")
    print(f"  with {CROSSING!r:18} {t_cross * 1e6:8.2f} us/bar")
    try:
        t_talib = talib_per_bar(cols, feed)
    except ImportError:
        print("  TA-Lib                 (not installed)")
        return
    print(f"  TA-Lib, last {TALIB_BARS} bars {t_talib * 1e6:8.2f} us/bar  ({t_talib / t_user:.0f}x pelmo)")


def bench_per_bar():
    cols, ts = history(ROWS, 5)
    plain = rs.DataFrame(cols)
    feed = [{k: v for k, v in b.items() if k != "ts"} for b in bars(BARS, ts[-1], 1)]
    t_plain = per_bar(plain, feed, False)
    framed = rs.DataFrame(rs.DataFrame({"ts": ts, **cols}).set_index("ts"), time_frame="5m")
    t_framed = per_bar(framed, bars(BARS, ts[-1] + np.timedelta64(5, "m"), 1), True)
    windowed = rs.DataFrame(cols, window=WINDOW, max_lookback=["macd", "ema:50", "atr:14", "boll", "rsi:14"])
    t_windowed = per_bar(windowed, feed, False)
    print(f"append(dict) + read {len(DIRECTIVES)} cached columns and their last values, {ROWS:.0e} rows:")
    print(f"  range index            {t_plain * 1e6:8.2f} us/bar")
    print(f"  5m frame, 1m bars      {t_framed * 1e6:8.2f} us/bar")
    print(f"  window {WINDOW}            {t_windowed * 1e6:8.2f} us/bar")


def rss_mb():
    # Resident now (not the peak, which the per-bar frames above set).
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def bench_windowed_rss():
    cols, _ = history(1_000, 1)
    df = rs.DataFrame(cols, window=500, max_lookback=["macd", "atr:14"])
    df["ema:20"], df["atr:14"]
    bar = {"open": 100.0, "high": 100.5, "low": 99.5, "close": 100.2, "volume": 300.0}
    print("windowed frame (window 500), resident memory after n appends:")
    done = 0
    for mark in (10_000, 100_000, 1_000_000):
        while done < mark:
            df.append(bar)
            done += 1
        print(f"  {mark:>9} appends   {rss_mb():8.1f} MB   physical rows {df._physical_height}")


def main():
    bench_per_bar()
    bench_user_columns()
    bench_windowed_rss()


if __name__ == "__main__":
    main()

"""The live-bar demo: a five-minute frame over generated history, one-minute
bars appended as dicts and folded into the forming bar, indicator columns read
after every bar and brought up to date incrementally, then checked against a
fresh frame of the final OHLCV; a windowed frame over a long stream; and a
resampling into 15-minute bars."""

import sys

import numpy as np

import pelmo

HISTORY = 2_000          # five-minute bars before the stream starts
STREAM = 600             # one-minute bars appended one by one
FIVE = np.timedelta64(5, "m")
MINUTE = np.timedelta64(1, "m")

# Every column goes on after a bar from the state its rules keep of the rows
# before, and must equal a fresh batch bit for bit.
DIRECTIVES = ["ema:20", "macd.signal", "atr:14", "obv", "sar", "tr", "rsi:14", "close > ema:50", "ma:20",
              "boll.upper"]

rng = np.random.default_rng(2024)


def ohlcv(n, start_price):
    close = start_price + np.cumsum(rng.standard_normal(n) * 0.25)
    spread = np.abs(rng.standard_normal(n)) * 0.4 + 0.05
    return {"open": close - rng.standard_normal(n) * 0.1, "high": close + spread,
            "low": close - spread, "close": close, "volume": rng.integers(100, 5_000, n).astype(np.float64)}


def values(series):
    return [series[i] for i in range(len(series))]


def same(a, b):
    if isinstance(a, (bool, np.bool_)) or isinstance(b, (bool, np.bool_)):
        return bool(a) == bool(b)
    a, b = float(a), float(b)
    if np.isnan(a) or np.isnan(b):
        return np.isnan(a) and np.isnan(b)
    return np.float64(a).tobytes() == np.float64(b).tobytes()


# -- a five-minute frame with a named datetime index ---------------------------
start = np.datetime64("2024-03-04T00:00", "ns")
hist = ohlcv(HISTORY, 100.0)
raw = pelmo.DataFrame({"ts": start + np.arange(HISTORY) * FIVE, **hist}).set_index("ts")
df = pelmo.DataFrame(raw, time_frame="5m")
for name in DIRECTIVES:
    df[name]                                     # computed once, cached with its state
print(f"history: {len(df)} five-minute bars, {len(DIRECTIVES)} cached directive columns")

# -- one-minute bars, appended as dicts ------------------------------------------
first = start + HISTORY * FIVE
feed = ohlcv(STREAM, float(hist["close"][-1]))
for i in range(STREAM):
    bar = {"ts": pelmo.Timestamp(first + i * MINUTE), **{k: float(v[i]) for k, v in feed.items()}}
    df.append(bar)
    latest = {name: df[name][-1] for name in DIRECTIVES}  # each read refreshes that column
    if i % 120 == 119:
        print(f"{str(bar['ts'])[:16]}  bars {len(df)}  close {bar['close']:8.3f}  ema:20 {latest['ema:20']:8.3f}  "
              f"rsi:14 {latest['rsi:14']:6.2f}  macd.signal {latest['macd.signal']:+.4f}  "
              f"close > ema:50 {bool(latest['close > ema:50'])}")

# -- every column against a fresh frame of the final OHLCV -----------------------
fresh = pelmo.DataFrame({name: np.array(values(df[name]), dtype=np.float64)
                         for name in ("open", "high", "low", "close", "volume")})
mismatches = 0
for name in DIRECTIVES:
    live, batch = values(df[name]), values(fresh[name])
    bad = [i for i, (a, b) in enumerate(zip(live, batch)) if not same(a, b)]
    print(f"  {name:<16} bit for bit  {'ok' if not bad and len(live) == len(batch) else f'MISMATCH at {bad[:5]}'}")
    mismatches += len(bad) + (len(live) != len(batch))

# -- a windowed frame over a long stream -----------------------------------------
window, lookback = 200, ["macd", "atr:14"]
retain = window + max(pelmo.directive_lookback(d) for d in lookback)
w = pelmo.DataFrame(ohlcv(500, 100.0), window=window, max_lookback=lookback)
w["macd"], w["atr:14"]
longest = 0
stream = ohlcv(50_000, 100.0)
for i in range(50_000):
    w.append({k: float(v[i]) for k, v in stream.items()})
    longest = max(longest, w._physical_height)
w.fulfill()
print(f"windowed frame: 50000 bars appended, {len(w)} visible, at most {longest} rows held "
      f"(twice the {retain} kept rows is {2 * retain})")
if longest >= 2 * retain:
    mismatches += 1

# -- resampled into 15-minute bars -------------------------------------------------
q = df.cumulate("15m")
print(f"cumulate('15m'): {len(q)} bars from {len(df)} five-minute bars")

if mismatches:
    print(f"{mismatches} mismatches")
    sys.exit(1)
print("all columns match")

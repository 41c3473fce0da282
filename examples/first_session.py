"""A first session with pelmo: read a price file as pandas writes it, name its
columns the way directives read them, read indicator columns, append live bars
and bring the indicators up to date, then hand the frame to NumPy, pandas and
polars. The README walks through it step by step; run it with
`python examples/first_session.py`."""

import os
from pathlib import Path

import pelmo

os.chdir(Path(__file__).resolve().parent.parent)    # paths below are from the repository's root

# -- 1. Read the file ------------------------------------------------------------
# The blank first header field reads as "Unnamed: 0"; parse_dates reads its
# timestamps, which carry their UTC offset, as instants.
raw = pelmo.read_csv("examples/ohlcv_1h.csv", parse_dates=["Unnamed: 0"])
print(raw.dtypes)

# -- 2. Name the columns as directives read them -----------------------------------
try:
    raw["rsi:14"]
except pelmo.DirectiveValueError as error:
    print(error)                                    # column "close" not found
print(raw.exec("rsi:14@Close")[-1])                 # inputs named after "@" are read as written

df = (raw.rename({"Unnamed: 0": "time", "Open": "open", "High": "high", "Low": "low",
                  "Close": "close", "Volume": "volume"})
         .set_index("time")                         # a DatetimeIndex named "time", in UTC
         .tz_localize("UTC")
         .tz_convert("America/New_York"))           # shown as New York wall time
print(df.tail(3))

# -- 3. Read indicators ------------------------------------------------------------
rsi = df["rsi:14"]                                  # computed once, cached in the frame
signal = df["MACD.s:12,26,9"]                       # macd's signal line, default arguments
print(signal.name)                                  # macd.signal: the canonical text
print(df.columns)                                   # [..., 'volume', 'rsi:14', 'macd.signal']
print(pelmo.directive_lookback("macd.signal"))      # 33 rows of warm-up before its first value
print(rsi.tail(3))
print(df["close > ema:50"].iloc[-1])                # expressions are directives too

# -- 4. Append live bars -----------------------------------------------------------
bars = [
    {"time": "2024-04-01 15:30:00-04:00", "open": 190.05, "high": 190.38, "low": 189.91, "close": 190.27, "volume": 61_520},
    {"time": "2024-04-02 09:30:00-04:00", "open": 190.27, "high": 191.02, "low": 190.11, "close": 190.84, "volume": 88_110},
    {"time": "2024-04-02 10:30:00-04:00", "open": 190.84, "high": 190.95, "low": 190.02, "close": 190.12, "volume": 70_460},
]
for bar in bars:
    df.append(bar)
    print(bar["time"], round(df["rsi:14"].iloc[-1], 2))   # this read brings rsi:14 up to date

try:
    print(df)                                       # macd.signal and close>ema:50 are still stale
except ValueError as error:
    print(error)
df.fulfill()                                        # continues every cached column from its saved state
print(df.tail(4))

# -- 5. Hand the frame on ----------------------------------------------------------
close = df["close"].to_numpy()                      # NumPy: one column,
matrix = df.to_numpy()                              # the whole frame (float64),
ema = df.exec("ema:50")                             # or a directive, without caching it
print(close[-3:], matrix.shape, ema[-1])

try:
    import pandas
except ImportError:
    print("pandas is not installed; skipped")
else:
    print(df.to_pandas()[["close", "rsi:14"]].tail(2))  # the index comes along, in its zone

try:
    import polars
except ImportError:
    print("polars is not installed; skipped")
else:
    # Arrow carries no row index: make it a column (of UTC instants) first.
    print(polars.DataFrame(df.reset_index()).select("time", "close", "rsi:14").tail(2))

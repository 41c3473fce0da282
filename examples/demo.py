"""What pelmo can do from Python so far: its scalars, time frames and the
directive language's canonical text and warm-up lengths."""

import pelmo

print("NA:", repr(pelmo.NA))

ts = pelmo.Timestamp("2024-03-08 09:30:00", tz="America/New_York")
print("Timestamp:", repr(ts))
print("  in Tokyo:", repr(ts.tz_convert("Asia/Tokyo")))
print("  floored to 15 minutes:", ts.floor("15min"))
print("  one nanosecond later:", ts + 1)

print("Time frames:", [str(tf) for tf in (pelmo.TimeFrame.m5, pelmo.TimeFrame.H1)])

for text in ["macd.signal", "rsi:14 > 70 & close > open", "boll.upper:20,2@(high+low)", "ema:20@close > 5"]:
    print(f"directive {text!r}: canonical {pelmo.directive_stringify(text)!r}, "
          f"warm-up {pelmo.directive_lookback(text)} rows")

try:
    pelmo.directive_lookback("rsi:0")
except ValueError as exc:
    print("refused:", exc)

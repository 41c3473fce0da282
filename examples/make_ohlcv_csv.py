"""Writes examples/ohlcv_1h.csv, the price file of the first session: 300 hourly
bars of a random walk over the New York trading hours (09:30 to 15:30, across
the March change to daylight saving time), written by pandas from a frame
whose index has no name, so the header starts with a blank field and the
timestamps carry their UTC offset."""

from pathlib import Path

import numpy as np
import pandas as pd

rng = np.random.default_rng(61)
days = pd.bdate_range("2024-02-01", periods=43)
stamps = [day + pd.Timedelta(hours=9, minutes=30) + pd.Timedelta(hours=h) for day in days for h in range(7)]
index = pd.DatetimeIndex(stamps[:300]).tz_localize("America/New_York")

n = len(index)
close = 182.0 * np.exp(np.cumsum(rng.normal(0.0002, 0.004, n)))
open_ = np.r_[close[0] * (1 - rng.normal(0, 0.002)), close[:-1]]
high = np.maximum(open_, close) * (1 + rng.uniform(0, 0.003, n))
low = np.minimum(open_, close) * (1 - rng.uniform(0, 0.003, n))
volume = rng.integers(20_000, 90_000, n)

frame = pd.DataFrame({"Open": open_, "High": high, "Low": low, "Close": close, "Volume": volume}, index=index)
frame.round(2).to_csv(Path(__file__).with_name("ohlcv_1h.csv"))

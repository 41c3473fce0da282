"""Building and resampling frames on 1e6 rows, best-of-N, all in the same run,
with the ratio pelmo / baseline (below 1 is faster):

- the DataFrame constructor over five 1e6-row float64 arrays against copying
  the same arrays in NumPy (the floor);
- cumulate of 1e6 one-minute OHLCV bars into 5m and 1d bars against pandas
  `resample(...).agg(...)` with the same aggregators (open first, high max,
  low min, close last, volume sum).

Run: .venv/bin/python bench/bench_cumulate.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
NAMES = ["open", "high", "low", "close", "volume"]
AGGS = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}


def best(fn, number=5):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, floor):
    print(f"{name:<34} {ours * 1e3:8.3f}ms {floor * 1e3:8.3f}ms {ours / floor:7.2f}")


def bench_constructor():
    rng = np.random.default_rng(11)
    arrays = {name: rng.standard_normal(N) for name in NAMES}
    values = list(arrays.values())
    print(f"{'construction (5 x 1e6 float64)':<34} {'pelmo':>10} {'numpy':>10} {'/numpy':>7}")
    floor = best(lambda: [a.copy() for a in values])
    row("DataFrame(dict)", best(lambda: rs.DataFrame(arrays)), floor)
    row("DataFrame(dict, window=100, lb=50)",
        best(lambda: rs.DataFrame(arrays, window=100, max_lookback=50)), floor)
    src = rs.DataFrame(arrays)
    row("DataFrame(frame) (shared buffers)", best(lambda: rs.DataFrame(src)), floor)


def ohlcv(n):
    rng = np.random.default_rng(7)
    close = 100.0 + np.cumsum(rng.standard_normal(n) * 0.05)
    spread = np.abs(rng.standard_normal(n)) * 0.1
    return {
        "open": close + rng.standard_normal(n) * 0.02,
        "high": close + spread,
        "low": close - spread,
        "close": close,
        "volume": rng.integers(1, 1000, n).astype(np.float64),
    }


def bench_cumulate():
    data = ohlcv(N)
    ts = np.datetime64("2020-01-01T00:00:00", "ns") + np.arange(N).astype("timedelta64[m]")
    df = rs.DataFrame(data, index=ts)
    pdf = pd.DataFrame(data, index=pd.DatetimeIndex(ts))
    print(f"{'cumulate (1e6 1m bars)':<34} {'pelmo':>10} {'pandas':>10} {'/pandas':>7}")
    for label, rule in [("5m", "5min"), ("1d", "1D")]:
        assert len(df.cumulate(label)) == len(pdf.resample(rule).agg(AGGS))
        row("into " + label, best(lambda: df.cumulate(label), number=3),
            best(lambda: pdf.resample(rule).agg(AGGS), number=3))


def main():
    bench_constructor()
    print()
    bench_cumulate()


if __name__ == "__main__":
    main()

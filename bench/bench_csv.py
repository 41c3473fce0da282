"""CSV reading and writing beside their peers in the same run: the median of
REPEAT calls each (pelmo's and the peer's taken in turn), with the ratio
pelmo / peer (below 1 is faster). A 1e6-row OHLCV file
with an ISO datetime column "time" (prices with two decimals, int64 volume),
written to a temporary directory. read_csv is measured against pandas' C
engine and pyarrow.csv (its default, multi-threaded, which reads the ISO
column as timestamps), to_csv against polars' write_csv (to a str and to a
file) and pandas.

Run: .venv/bin/python bench/bench_csv.py (pin it to a few processors with
taskset: both sides then have the same ones)
The machine may be shared: compare figures of one run only.
"""

import os
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)


def median_pair(ours, theirs):
    a, b = [], []
    for _ in range(REPEAT):
        for fn, times in ((ours, a), (theirs, b)):
            t = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t)
    return statistics.median(a), statistics.median(b)


def row(name, ours, theirs, base, target):
    a, b = median_pair(ours, theirs)
    print(f"{name:<44} {a * 1e3:9.1f}ms {b * 1e3:9.1f}ms {a / b:6.2f}  {base} (target {target})")


def main():
    rng = np.random.default_rng(48)
    index = (np.int64(1_577_836_800_000_000_000) + np.arange(N, dtype=np.int64) * 60_000_000_000).view("M8[ns]")
    close = np.round(100 + np.cumsum(rng.standard_normal(N)) * 0.1, 2)
    data = {
        "open": np.round(close + rng.uniform(-0.5, 0.5, N), 2),
        "high": np.round(close + rng.uniform(0, 1, N), 2),
        "low": np.round(close - rng.uniform(0, 1, N), 2),
        "close": close,
        "volume": rng.integers(0, 100_000, N),
    }
    ours = rs.DataFrame({"time": index, **data}).set_index("time")
    theirs = pd.DataFrame(data, index=pd.DatetimeIndex(index, name="time"))
    print(f"load average {os.getloadavg()[0]:.1f}; {N:,} rows; {os.cpu_count()} processors")
    print(f"{'operation':<44} {'pelmo':>11} {'peer':>11} {'ratio':>6}  peer")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "ohlcv.csv")
        out = os.path.join(tmp, "out.csv")
        theirs.to_csv(path)
        print(f"file: {os.path.getsize(path) / 1e6:.1f} MB")
        row("read_csv(parse_dates, index_col)",
            lambda: rs.read_csv(path, parse_dates=["time"], index_col="time"),
            lambda: pd.read_csv(path, parse_dates=["time"], index_col="time", engine="c"), "pandas (C engine)",
            "<= 1.0x")
        row("read_csv() without dates", lambda: rs.read_csv(path), lambda: pd.read_csv(path, engine="c"),
            "pandas (C engine)", "<= 1.0x")
        pacsv = benchmode.peer("pyarrow.csv")
        if pacsv is not None:
            row("read_csv(parse_dates, index_col)",
                lambda: rs.read_csv(path, parse_dates=["time"], index_col="time"), lambda: pacsv.read_csv(path),
                "pyarrow.csv", "<= 2.0x")
            row("read_csv() without dates", lambda: rs.read_csv(path), lambda: pacsv.read_csv(path),
                "pyarrow.csv", "report")
        pl = benchmode.peer("polars")
        if pl is not None:
            pl_frame = pl.from_pandas(theirs.reset_index())
            row("to_csv() to a str", ours.to_csv, pl_frame.write_csv, "polars", "<= 1.0x")
            row("to_csv(path)", lambda: ours.to_csv(out), lambda: pl_frame.write_csv(out), "polars", "<= 1.0x")
        row("to_csv() to a str", ours.to_csv, theirs.to_csv, "pandas", "report")


if __name__ == "__main__":
    main()

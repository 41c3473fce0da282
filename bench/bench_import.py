"""Getting data in: to_datetime of texts and epoch numbers against
pandas.to_datetime, and a frame from pandas against pdf.copy(). Best-of-N
per call, both in the same run, with the ratio pelmo / pandas (below 1 is
faster).

Run: .venv/bin/python bench/bench_import.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(5)


def best(fn, number=1):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<44} {a * 1e3:9.2f}ms {b * 1e3:9.2f}ms {a / b:6.2f}  {base} (target {target})")


def from_pandas():
    """The frame import, wherever the module exposes it."""
    frame_class = getattr(pelmo, "DataFrame", None)
    if frame_class is not None and hasattr(frame_class, "from_pandas"):
        return frame_class.from_pandas
    return rs._testing.frame_from_pandas


def main():
    rng = np.random.default_rng(7)
    start = np.int64(1_700_000_000)
    secs = start + np.cumsum(rng.integers(1, 120, N, dtype=np.int64))
    iso = [str(x) for x in np.datetime_as_string(secs.astype("M8[s]"), unit="s")]
    spaced = [x.replace("T", " ") for x in iso]
    fmt = "%Y-%m-%d %H:%M:%S"

    print(f"{'operation':<44} {'pelmo':>11} {'pandas':>11} {'ratio':>6}  baseline")
    row("to_datetime(list of 1e6 ISO texts)", lambda: rs.to_datetime(iso), lambda: pd.to_datetime(iso),
        "pd.to_datetime(list)", "1.0x")
    row("to_datetime(int64 array, unit='s')", lambda: rs.to_datetime(secs, unit="s"),
        lambda: pd.to_datetime(secs, unit="s"), "pd.to_datetime(arr, unit='s')", "1.0x")
    row("to_datetime(1e6 texts, format=...)", lambda: rs.to_datetime(spaced, format=fmt),
        lambda: pd.to_datetime(spaced, format=fmt), "pd.to_datetime(list, format=)", "1.0x")

    index = pd.DatetimeIndex(secs.astype("M8[ns]"), name="ts")
    pdf = pd.DataFrame({name: rng.standard_normal(N) for name in ["open", "high", "low", "close", "volume"]},
                       index=index)
    convert = from_pandas()
    row("from_pandas(1e6 rows, 5 float64 columns)", lambda: convert(pdf), pdf.copy, "pdf.copy()", "1.5x")


if __name__ == "__main__":
    main()

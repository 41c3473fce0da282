"""Text and HTML rendering against pandas in the same run: best-of-N per
call, with the ratio pelmo / pandas (below 1 is faster).

Two frames of 1e6 rows over a datetime index: OHLCV bars (four float64 price
columns with two decimals, int64 volume) and five random-normal float64
columns. On the random frame the shared-decimals pass stops at its first
value; on the OHLCV frame every price is read on each call (pandas formats
the shown rows only), so that pass is also timed against NumPy's
np.rint(a * 1e6) over the same four columns.

Run: .venv/bin/python bench/bench_render.py
The machine may be shared: compare figures of one run only.
"""

import os
import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<40} {a * 1e3:9.2f}ms {b * 1e3:9.2f}ms {a / b:6.2f}  {base} (target {target})")


def main():
    rng = np.random.default_rng(47)
    index = (np.int64(1_577_836_800_000_000_000) + np.arange(N, dtype=np.int64) * 60_000_000_000).view("M8[ns]")
    close = np.round(100 + np.cumsum(rng.standard_normal(N)) * 0.1, 2)
    ohlcv = {
        "open": np.round(close + rng.uniform(-0.5, 0.5, N), 2),
        "high": np.round(close + rng.uniform(0, 1, N), 2),
        "low": np.round(close - rng.uniform(0, 1, N), 2),
        "close": close,
        "volume": rng.integers(0, 100_000, N),
    }
    normal = {f"c{i}": rng.standard_normal(N) for i in range(5)}

    print(f"load average {os.getloadavg()[0]:.1f}; {N:,} rows")
    print(f"{'operation':<40} {'pelmo':>11} {'other':>11} {'ratio':>6}  baseline")
    for label, data in [("random", normal), ("ohlcv", ohlcv)]:
        ours = rs.DataFrame(data, index=index)
        theirs = pd.DataFrame(data, index=pd.DatetimeIndex(index))
        first = next(iter(data))
        s_ours, s_theirs = ours[first], theirs[first]
        target = "1.0x" if label == "random" else "report"
        row(f"{label}: repr(frame)", lambda: repr(ours), lambda: repr(theirs), "pandas", target)
        row(f"{label}: str(series)", lambda: str(s_ours), lambda: str(s_theirs), "pandas", target)
        row(f"{label}: _repr_html_", ours._repr_html_, theirs._repr_html_, "pandas", target)
    ints = {k: ohlcv["volume"] for k in ("a", "b", "c")}
    ours, theirs = rs.DataFrame(ints, index=index), pd.DataFrame(ints, index=pd.DatetimeIndex(index))
    row("int64 only: repr(frame)", lambda: repr(ours), lambda: repr(theirs), "pandas", "1.0x")
    row("int64 only: _repr_html_", ours._repr_html_, theirs._repr_html_, "pandas", "1.0x")

    prices = [ohlcv[k] for k in ("open", "high", "low", "close")]
    s_prices = [rs.DataFrame({k: ohlcv[k]})[k] for k in ("open", "high", "low", "close")]
    row("ohlcv: decimals pass of 4 columns", lambda: [str(s) for s in s_prices],
        lambda: [np.rint(a * 1e6) for a in prices], "np.rint(a * 1e6)", "1.0x")


if __name__ == "__main__":
    main()

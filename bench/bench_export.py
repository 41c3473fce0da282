"""Frames and series to NumPy and pandas against NumPy and pandas doing the
same job on the same data: best-of-N per call, all in the same run, with the
ratio pelmo / reference (below 1 is faster).

Run: .venv/bin/python bench/bench_export.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<40} {a * 1e3:9.3f}ms {b * 1e3:9.3f}ms {a / b:6.2f}  {base} (target {target})")


def main():
    rng = np.random.default_rng(7)
    names = ["open", "high", "low", "close", "volume"]
    arrays = {k: rng.standard_normal(N) for k in names}
    index = (np.int64(1_700_000_000_000_000_000) + np.arange(N, dtype=np.int64) * 60_000_000_000).view("M8[ns]")
    df = pelmo.DataFrame(arrays, index=pelmo.to_datetime(index))
    pdf = pd.DataFrame(arrays, index=index)
    cols = list(arrays.values())
    s = df["close"]
    a = arrays["close"]
    print(f"{'operation':<40} {'pelmo':>11} {'reference':>11} {'ratio':>6}  reference")
    row("df.to_numpy()", df.to_numpy, lambda: np.column_stack(cols), "np.column_stack", "<= 1.0x")
    row("df.to_numpy() vs pandas", df.to_numpy, pdf.to_numpy, "pandas to_numpy()", "report")
    row("Series.to_numpy()", s.to_numpy, a.copy, "arr.copy()", "<= 1.0x")
    row("to_pandas()", df.to_pandas,
        lambda: pd.DataFrame({k: v.copy() for k, v in arrays.items()}, index=index.copy(), copy=False),
        "copies + pd.DataFrame(copy=False)", "<= 1.0x")
    out64 = np.empty((N, 5))
    out32 = np.empty((N, 5), np.float32)
    row("fill_into float64", lambda: df.fill_into(out64), lambda: np.stack(cols, axis=1, out=out64),
        "np.stack(out=)", "<= 1.0x")
    row("fill_into float32", lambda: df.fill_into(out32),
        lambda: np.stack(cols, axis=1, out=out32, casting="same_kind"), "np.stack(out=)",
        "<= 1.0x")
    live = pelmo.DataFrame({k: v[:200] for k, v in arrays.items()}, window=100, max_lookback=100)
    small = np.empty((100, 5))
    per_bar = best(lambda: live.fill_into(small), number=1000)
    print(f"{'fill_into, 100-row windowed frame':<40} {per_bar * 1e6:9.2f}us per call")
    closes = pd.Series(a)
    frame = pelmo.DataFrame({"close": a})
    row('exec("ma:20")', lambda: frame.exec("ma:20"), lambda: closes.rolling(20).mean().to_numpy(),
        "pandas rolling(20).mean()", "<= 1.0x")
    row('exec("close")', lambda: frame.exec("close"), a.copy, "arr.copy()", "report")
    row("to_list()", s.to_list, a.tolist, "arr.tolist()", "<= 1.5x")
    ps = pd.Series(a)
    row("to_dict()", s.to_dict, ps.to_dict, "pandas Series.to_dict()", "<= 1.0x")


if __name__ == "__main__":
    main()

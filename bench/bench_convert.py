"""Conversions between Python data and columns against the NumPy call doing
the same job on the same data: best-of-N per call, both in the same run, with
the ratio pelmo / NumPy (below 1 is faster).

Run: .venv/bin/python bench/bench_convert.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
Column = rs._testing.Column


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<40} {a * 1e3:9.2f}ms {b * 1e3:9.2f}ms {a / b:6.2f}  {base} (target {target})")


def main():
    rng = np.random.default_rng(7)
    f64 = rng.standard_normal(N)
    i64 = rng.integers(-(10**12), 10**12, N)
    dt64 = (np.int64(1_700_000_000_000_000_000) + np.arange(N, dtype=np.int64) * 60_000_000_000).view("M8[ns]")
    floats, ints = f64.tolist(), i64.tolist()
    texts = [str(x) for x in np.datetime_as_string(dt64[:N], unit="s")]

    print(f"{'operation':<40} {'pelmo':>11} {'numpy':>11} {'ratio':>6}  baseline")
    for name, arr in [("float64", f64), ("int64", i64), ("datetime64[ns]", dt64)]:
        col = Column(arr)
        row(f"{name} array -> column", lambda: Column(arr), arr.copy, "arr.copy()", "1.0x")
        row(f"{name} column -> array", col.to_numpy, arr.copy, "arr.copy()", "1.0x")
    row("list of floats -> column", lambda: Column(floats), lambda: np.asarray(floats), "np.asarray", "1.0x")
    row("list of ints -> column", lambda: Column(ints), lambda: np.asarray(ints), "np.asarray", "1.0x")
    row("list of ISO texts -> column", lambda: Column(texts), lambda: np.asarray(texts, dtype=object),
        "np.asarray(object)", "1.0x")
    col = Column(f64)
    row("float64 cells, scalar_to_py", col.cells, f64.tolist, "arr.tolist()", "1.5x")
    row("float64 cells, np_scalar_to_py", col.np_cells, lambda: list(f64), "list(arr)", "2x")


if __name__ == "__main__":
    main()

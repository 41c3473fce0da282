"""Element-wise transforms of Series and DataFrame on 1e6 rows against pandas
and NumPy (the floor where it has the call): best-of-N per call, all in the
same run, with the ratios pelmo / pandas and pelmo / NumPy (below 1 is
faster).

Data: a float64 series with every 7th value missing, an int64 series of the
same length (rank, isin, replace), and a 1e6 x 5 float64 frame with the same
gaps. The NumPy floor of shift is a copy of the data.

Run: .venv/bin/python bench/bench_transforms.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
S = rs._testing.series


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, floor=None):
    t0, t1 = best(ours), best(theirs)
    if floor is None:
        print(f"{name:<22} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {'-':>10} {t0 / t1:8.2f} {'-':>7}")
        return
    t2 = best(floor)
    print(f"{name:<22} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:8.2f}ms {t0 / t1:8.2f} {t0 / t2:7.2f}")


def main():
    rng = np.random.default_rng(7)
    a = rng.random(N)
    a[::7] = np.nan
    ints = rng.integers(0, 1000, N)
    sa, pa = S(a), pd.Series(a)
    si, pi = S(ints), pd.Series(ints)
    picks = list(range(0, 1000, 100))
    cols = {f"c{k}": rng.random(N) for k in range(5)}
    for v in cols.values():
        v[::7] = np.nan
    df, pdf = rs.DataFrame(cols), pd.DataFrame(cols)
    block = np.column_stack(list(cols.values()))

    print(f"{'operation':<22} {'pelmo':>10} {'pandas':>10} {'numpy':>10} {'/pandas':>8} {'/numpy':>7}")
    row("s.abs", sa.abs, pa.abs, lambda: np.abs(a))
    row("s.clip(0.2, 0.8)", lambda: sa.clip(0.2, 0.8), lambda: pa.clip(0.2, 0.8), lambda: np.clip(a, 0.2, 0.8))
    row("s.diff", sa.diff, pa.diff, lambda: np.diff(a))
    row("s.cumsum", sa.cumsum, pa.cumsum, lambda: np.cumsum(a))
    row("s.cummax", sa.cummax, pa.cummax)
    row("s.interpolate", sa.interpolate, lambda: pa.interpolate(limit_area="inside"))
    row("s.rank f64", sa.rank, pa.rank)
    row("i64 rank", si.rank, pi.rank)
    row("i64 isin(10)", lambda: si.isin(picks), lambda: pi.isin(picks))
    row("i64 replace(5, 7)", lambda: si.replace(5, 7), lambda: pi.replace(5, 7))
    row("f64 isin(10)", lambda: sa.isin([p / 1000 for p in picks]), lambda: pa.isin([p / 1000 for p in picks]))
    row("f64 replace", lambda: sa.replace(0.5, 0.25), lambda: pa.replace(0.5, 0.25))
    row("df.abs", df.abs, pdf.abs, lambda: np.abs(block))
    row("df.clip(0.2, 0.8)", lambda: df.clip(0.2, 0.8), lambda: pdf.clip(0.2, 0.8), lambda: np.clip(block, 0.2, 0.8))
    row("df.diff", df.diff, pdf.diff, lambda: np.diff(block, axis=0))
    row("df.cumsum", df.cumsum, pdf.cumsum, lambda: np.cumsum(block, axis=0))
    row("df.cummax", df.cummax, pdf.cummax)
    row("df.interpolate", df.interpolate, lambda: pdf.interpolate(limit_area="inside"))
    row("df.rank", df.rank, pdf.rank)
    row("df.isin(10)", lambda: df.isin(picks), lambda: pdf.isin(picks))
    row("df.replace", lambda: df.replace(0.5, 0.25), lambda: pdf.replace(0.5, 0.25))
    row("df.shift", df.shift, pdf.shift, lambda: block.copy())
    row("df.round(2)", lambda: df.round(2), lambda: pdf.round(2), lambda: np.round(block, 2))


if __name__ == "__main__":
    main()

"""Missing values, selection and conversion of Series and DataFrame on 1e6
rows against pandas and NumPy (the floor where it has the call): best-of-N
per call, all in the same run, with the ratios pelmo / pandas and pelmo /
NumPy (below 1 is faster).

Data: a float64 series with every 7th value missing and a 1e6 x 5 float64
frame with the same gaps.

Run: .venv/bin/python bench/bench_missing.py
The machine may be shared: compare figures of one run only.
"""

import numpy as np
import pandas as pd

from bench_transforms import N, S, row  # best-of-N timing and the table row
from pelmo import pelmo_rs as rs


def main():
    rng = np.random.default_rng(7)
    a = rng.random(N)
    a[::7] = np.nan
    sa, pa = S(a), pd.Series(a)
    cond, pcond, ncond = sa > 0.5, pa > 0.5, a > 0.5
    cols = {f"c{k}": rng.random(N) for k in range(5)}
    for v in cols.values():
        v[::7] = np.nan
    df, pdf = rs.DataFrame(cols), pd.DataFrame(cols)
    block = np.column_stack(list(cols.values()))
    # The frame has no ordering operators: its condition is built from the data.
    dcond, pdcond, bcond = rs.DataFrame({k: v > 0.5 for k, v in cols.items()}), pdf > 0.5, block > 0.5

    print(f"{'operation':<22} {'pelmo':>10} {'pandas':>10} {'numpy':>10} {'/pandas':>8} {'/numpy':>7}")
    row("s.isna", sa.isna, pa.isna, lambda: np.isnan(a))
    row("s.dropna", sa.dropna, pa.dropna)
    row("s.fillna(0)", lambda: sa.fillna(0), lambda: pa.fillna(0), lambda: np.where(np.isnan(a), 0.0, a))
    row("s.ffill", sa.ffill, pa.ffill)
    row("s.where(s > 0.5)", lambda: sa.where(cond), lambda: pa.where(pcond), lambda: np.where(ncond, a, np.nan))
    row("s.between(0.2, 0.8)", lambda: sa.between(0.2, 0.8), lambda: pa.between(0.2, 0.8),
        lambda: (a >= 0.2) & (a <= 0.8))
    row("s.astype(float32)", lambda: sa.astype("float32"), lambda: pa.astype("float32"),
        lambda: a.astype("float32"))
    row("s.round(2)", lambda: sa.round(2), lambda: pa.round(2), lambda: np.round(a, 2))
    row("s.shift(1)", lambda: sa.shift(1), lambda: pa.shift(1), lambda: a.copy())
    row("df.isna", df.isna, pdf.isna, lambda: np.isnan(block))
    row("df.dropna", df.dropna, pdf.dropna)
    row("df.fillna(0)", lambda: df.fillna(0), lambda: pdf.fillna(0), lambda: np.where(np.isnan(block), 0.0, block))
    row("df.ffill", df.ffill, pdf.ffill)
    row("df.where(df > 0.5)", lambda: df.where(dcond), lambda: pdf.where(pdcond),
        lambda: np.where(bcond, block, np.nan))


if __name__ == "__main__":
    main()

"""Series and DataFrame reductions against pandas and NumPy (the floor where
it has the call): best-of-N per call, all in the same run, with the ratios
pelmo / pandas and pelmo / NumPy (below 1 is faster).

Data: a 1e6-row float64 series with every 7th value missing, an int64
series of 1e6 rows, a 1e6 x 5 float64 frame (every 7th row missing), the
moments (mean, var, sem, cov, corr, describe) of 1e6 cent prices near 1e4,
without missing values and with 5% missing, and the cov and corr matrices of
50 to 400 columns (100 x 16,000 up to 400 x 1,000 rows).

Run: .venv/bin/python bench/bench_reductions.py
The machine may be shared: compare figures of one run only.
"""

import os
import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
S = rs._testing.series


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, floor=None, number=3):
    t0, t1 = best(ours, number), best(theirs, number)
    t2 = best(floor) if floor is not None else None
    np_cols = f"{t2 * 1e3:8.2f}ms {t0 / t2:7.2f}" if t2 is not None else f"{'-':>10} {'-':>7}"
    print(f"{name:<22} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {np_cols} {t0 / t1:8.2f}")
    return t0 / t1


def header(title):
    print(f"\n{title}")
    print(f"{'call':<22} {'pelmo':>10} {'pandas':>10} {'numpy':>10} {'/numpy':>7} {'/pandas':>8}")


def series_cases(label, ours, theirs, values):
    present = values[~np.isnan(values)] if values.dtype.kind == "f" else values
    header(f"Series {label}, {N} rows")
    ratios = []
    ratios.append(row("sum", ours.sum, theirs.sum, lambda: np.nansum(values)))
    ratios.append(row("mean", ours.mean, theirs.mean, lambda: np.nanmean(values)))
    ratios.append(row("std", ours.std, theirs.std, lambda: np.nanstd(values, ddof=1)))
    ratios.append(row("min", ours.min, theirs.min, lambda: np.nanmin(values)))
    ratios.append(row("max", ours.max, theirs.max, lambda: np.nanmax(values)))
    ratios.append(row("count", ours.count, theirs.count, lambda: np.count_nonzero(~np.isnan(values))
                      if values.dtype.kind == "f" else len(values)))
    ratios.append(row("nunique", ours.nunique, theirs.nunique, lambda: len(np.unique(present))))
    ratios.append(row("idxmax", ours.idxmax, theirs.idxmax, lambda: np.nanargmax(values)))
    ratios.append(row("median", ours.median, theirs.median, lambda: np.nanmedian(values)))
    ratios.append(row("quantile(0.5)", lambda: ours.quantile(0.5), lambda: theirs.quantile(0.5),
                      lambda: np.nanquantile(values, 0.5)))
    ratios.append(row("describe", ours.describe, theirs.describe))
    return ratios


def cent_prices(seed, missing):
    """Cent prices stepping a cent or standing still near 1e4; 5% of the rows
    missing where asked."""
    rng = np.random.default_rng(seed)
    x = np.round(1e4 + np.cumsum(rng.choice([-1, 0, 0, 1], N)) * 0.01, 2)
    if missing:
        x[rng.random(N) < 0.05] = np.nan
    return x


def moment_cases(missing):
    x, y = cent_prices(1, missing), cent_prices(2, missing)
    s, t, ps, pt = S(x), S(y), pd.Series(x), pd.Series(y)
    header(f"Moments of cent prices, {'5% missing' if missing else 'none missing'}, {N} rows")
    ratios = [
        row("Series mean", s.mean, ps.mean, lambda: np.nanmean(x)),
        row("Series var", s.var, ps.var, lambda: np.nanvar(x, ddof=1)),
        row("Series sem", s.sem, ps.sem),
        row("Series describe", s.describe, ps.describe),
        row("Series cov", lambda: s.cov(t), lambda: ps.cov(pt)),
        row("Series corr", lambda: s.corr(t), lambda: ps.corr(pt)),
    ]
    cols = {"x": x, "y": y}
    df, pdf, mat = pelmo.DataFrame(cols), pd.DataFrame(cols), np.column_stack([x, y])
    ratios += [
        row("DataFrame mean", df.mean, pdf.mean, lambda: np.nanmean(mat, axis=0)),
        row("DataFrame var", df.var, pdf.var, lambda: np.nanvar(mat, axis=0, ddof=1)),
        row("DataFrame sem", df.sem, pdf.sem),
        row("DataFrame describe", df.describe, pdf.describe),
        row("DataFrame cov", df.cov, pdf.cov),
        row("DataFrame corr", df.corr, pdf.corr),
    ]
    return ratios


def wide_cases():
    """cov and corr of k columns of walks near 100 (none missing) over
    1.6e8 / k^2 rows: the same pairs times rows at every k (100 x 16,000
    and 400 x 1,000), so the time should hold as k grows."""
    header("DataFrame cov / corr, k columns of 1.6e8 / k^2 rows")
    ratios = []
    rng = np.random.default_rng(11)
    for k in (50, 100, 200, 400):
        n = benchmode.rows(160_000_000 // (k * k))
        cols = {f"c{c}": 100.0 + np.cumsum(rng.standard_normal(n)) * 0.01 for c in range(k)}
        df, pdf = pelmo.DataFrame(cols), pd.DataFrame(cols)
        ratios.append(row(f"cov {k} x {n}", lambda: df.cov(), lambda: pdf.cov(), number=1))
        ratios.append(row(f"corr {k} x {n}", lambda: df.corr(), lambda: pdf.corr(), number=1))
    return ratios


def main():
    rng = np.random.default_rng(7)
    f = rng.standard_normal(N)
    f[3::7] = np.nan
    i = rng.integers(-(10**9), 10**9, N)
    ratios = series_cases("float64 (every 7th missing)", S(f), pd.Series(f), f)
    ratios += series_cases("int64", S(i), pd.Series(i), i)

    cols = {}
    for c in range(5):
        v = rng.standard_normal(N)
        v[3::7] = np.nan
        cols[f"c{c}"] = v
    df = pelmo.DataFrame(cols)
    pdf = pd.DataFrame(cols)
    mat = np.column_stack(list(cols.values()))
    header(f"DataFrame {N} x 5 float64 (every 7th row missing)")
    ratios.append(row("sum", df.sum, pdf.sum, lambda: np.nansum(mat, axis=0)))
    ratios.append(row("mean", df.mean, pdf.mean, lambda: np.nanmean(mat, axis=0)))
    ratios.append(row("std", df.std, pdf.std, lambda: np.nanstd(mat, axis=0, ddof=1)))
    ratios.append(row("describe", df.describe, pdf.describe))
    corr = row("corr", df.corr, pdf.corr)
    cov = row("cov", df.cov, pdf.cov)
    ratios += [corr, cov]
    ratios += moment_cases(False) + moment_cases(True) + wide_cases()
    print(f"\nworst pelmo / pandas: {max(ratios):.2f}; corr {corr:.2f}, cov {cov:.2f} (target 0.5)")
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()

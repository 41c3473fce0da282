"""The everyday surface beside its peers: sorting, order statistics, arg
extremes, de-duplication and counting, missing rows and masks, contiguous
slices and block writes, the first read of rsi:14 and the bit counts of an
Arrow export, each against the polars, NumPy, pandas or TA-Lib call doing the
same job on the same data in the same run. Prints both medians, the ratio
pelmo / peer (below 1 is faster) and the target.

Data: 1e6 rows unless a row says otherwise. Series have a range index
(their labels are written by every row selection); polars floats with
missing values hold them as nulls, as a pelmo float column holds NaN.

Run pinned to one processor, so that the multithreaded peers work on one
core as pelmo does, best with --cpu-time (the process's processor time)
on a shared machine:
    taskset -c 3 .venv/bin/python bench/bench_surface.py [--cpu-time] [--quick] [area ...]
areas: sort, order, idxmax, distinct, masks, slices, rsi, bits.
"""

import os
import statistics
import sys
import time
import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
S = rs._testing.series
TIMER = time.process_time if "--cpu-time" in sys.argv else time.perf_counter


def best(fn, number):
    """The median time of one call over REPEAT runs of `number` calls."""
    number = benchmode.calls(number)
    return statistics.median(timeit.repeat(fn, repeat=REPEAT, number=number, timer=TIMER)) / number


def row(name, ours, peer_name, theirs, target, number=3):
    a, b = best(ours, number), best(theirs, number)
    unit, scale = ("us", 1e6) if a < 1e-3 else ("ms", 1e3)
    print(f"{name:<34} {a * scale:9.3f}{unit} {peer_name:<26} {b * scale:9.3f}{unit} {a / b:6.2f}  {target}",
          flush=True)
    return a


def header(title):
    print(f"\n{title}")
    print(f"{'pelmo call':<34} {'pelmo':>11} {'peer':<26} {'peer time':>11} {'ratio':>6}  target")


def sort(pl, rng):
    header("Sorting")
    f = rng.standard_normal(N)
    g = f.copy()
    g[rng.random(N) < 0.01] = np.nan
    i = rng.integers(-(10**9), 10**9, N)
    for name, values, peer in (("sort_values() f64", f, pl.Series(f)),
                               ("sort_values() f64 1% missing", g, pl.Series(g).fill_nan(None)),
                               ("sort_values() i64", i, pl.Series(i))):
        s = S(values)
        row(name, s.sort_values, "polars sort()", peer.sort, "<= 2.0x")
    s = S(f)
    row("sort_values() f64", s.sort_values, "np.sort", lambda: np.sort(f), "report")


def order(pl, rng):
    header("Order statistics")
    f = rng.standard_normal(N)
    i = rng.integers(-(10**9), 10**9, N)
    sf, pf, si, pi = S(f), pl.Series(f), S(i), pl.Series(i)
    row("median() f64", sf.median, "polars median()", pf.median, "<= 1.5x")
    row("quantile(0.3) f64", lambda: sf.quantile(0.3), "polars quantile(0.3)",
        lambda: pf.quantile(0.3, "linear"), "<= 1.5x")
    row("median() i64", si.median, "polars median()", pi.median, "<= 1.5x")
    s10, p10 = S(f[:10]), pl.Series(f[:10])
    row("median() of 10 rows", s10.median, "polars median()", p10.median, "<= 1.0x", number=20_000)


def idxmax(pl, rng):
    header("Arg extremes")
    i = rng.integers(-(10**9), 10**9, N)
    f = rng.standard_normal(N)
    si, sf = S(i), S(f)
    row("idxmax() i64", si.idxmax, "np.argmax", lambda: np.argmax(i), "<= 1.0x", number=50)
    row("idxmax() f64", sf.idxmax, "np.argmax", lambda: np.argmax(f), "report", number=50)


def distinct(pl, rng):
    header("De-duplication and counting: int64 with 10,000 distinct values")
    first = {}
    for n in (N, 10 * N):
        k = rng.integers(0, 10_000, n)
        s, p = S(k), pl.Series(k)
        number = 3 if n == N else 1
        first.setdefault("unique", []).append(row(f"unique() {n:.0e} rows", s.unique, "polars unique(order)",
                                                  lambda: p.unique(maintain_order=True), "<= 1.5x", number))
        first.setdefault("drop_duplicates", []).append(
            row(f"drop_duplicates() {n:.0e} rows", s.drop_duplicates, "polars unique(order)",
                lambda: p.unique(maintain_order=True), "<= 1.5x", number))
        first.setdefault("value_counts", []).append(
            row(f"value_counts() {n:.0e} rows", s.value_counts, "polars value_counts(sort)",
                lambda: p.value_counts(sort=True), "<= 1.5x", number))
    for name, (t1, t10) in first.items():
        print(f"{name}: 1e7 rows take {t10 / t1:.1f}x the time of 1e6 (linear: 10)")


def masks(pl, rng):
    header("Missing rows and masks")
    a = rng.random(N)
    a[::7] = np.nan
    sa, pa_ = S(a), pl.Series(a).fill_nan(None)
    cols = {f"c{k}": rng.random(N) for k in range(5)}
    for v in cols.values():
        v[::7] = np.nan
    df, pdf = pelmo.DataFrame(cols), pl.DataFrame(cols).fill_nan(None)
    m = rng.random(N) < 0.5
    sm, pm = S(m), pl.Series(m)
    row("s.dropna()", sa.dropna, "polars drop_nulls()", pa_.drop_nulls, "<= 1.5x")
    row("df.dropna(), 5 columns", df.dropna, "polars drop_nulls()", pdf.drop_nulls, "<= 1.5x")
    row("s[mask] (bool Series)", lambda: sa[sm], "polars filter()", lambda: pa_.filter(pm), "<= 1.5x")
    row("df[mask], 5 columns", lambda: df[sm], "polars filter()", lambda: pdf.filter(pm), "<= 1.5x")
    row("df.loc[mask], 5 columns", lambda: df.loc[sm], "polars filter()", lambda: pdf.filter(pm), "report")
    # A series' rows keep their labels, which a range index gives as the
    # kept positions: the same output beside polars carrying a row index.
    pl_idx = pl.DataFrame({"index": np.arange(N), "v": a}).fill_nan(None)
    row("s.dropna()", sa.dropna, "polars, with row index", lambda: pl_idx.drop_nulls("v"), "report")
    row("s[mask] (bool Series)", lambda: sa[sm], "polars, with row index", lambda: pl_idx.filter(pm), "report")
    # A frame of eight columns over a time index (a float with 5% missing,
    # int64, datetime and five floats), masked by its walk above 100: long
    # runs of kept rows, cut by the missing ones. The frame's mask beside the
    # same mask of one of its columns, which carries the index too.
    own = np.random.default_rng(7)  # a walk that keeps about three rows in four
    walk = 100 + np.cumsum(own.standard_normal(N))
    walk[own.random(N) < 0.05] = np.nan
    stamps = np.datetime64("2020-01-01", "ns") + np.arange(N) * np.timedelta64(60, "s")
    data = {"walk": walk, "n": own.integers(0, 10**9, N), "t": stamps.copy()}
    data.update({f"f{k}": own.standard_normal(N) for k in range(5)})
    wide = pelmo.DataFrame(data, index=stamps)
    sw = wide["walk"]
    up = sw > 100
    kept = f"{np.mean(walk > 100):.0%} kept"
    row(f"df[mask], 8 columns, {kept}", lambda: wide[up], "s[mask] of its walk", lambda: sw[up], "<= 2.5x")
    row("s.mean(), 5% missing", sw.mean, "polars mean()", pl.Series(walk).fill_nan(None).mean, "report")
    row("s.sum(), 5% missing", sw.sum, "polars sum()", pl.Series(walk).fill_nan(None).sum, "report")


def slices(pl, rng):
    header("Contiguous slices and block writes")
    f = rng.standard_normal(N)
    a, b = N // 10, N * 6 // 10
    s = S(f)
    row("s.iloc[a:b], 5e5 rows", lambda: s.iloc[a:b], "NumPy copy of the rows", lambda: f[a:b].copy(), "<= 1.2x",
        number=20)
    # The cut of a range index from a later start holds its labels: beside
    # NumPy copying the rows of two arrays.
    positions = np.arange(N)
    row("s.iloc[a:b], 5e5 rows", lambda: s.iloc[a:b], "NumPy copy, values and labels",
        lambda: (f[a:b].copy(), positions[a:b].copy()), "report", number=20)
    stamps = np.datetime64("2020-01-01", "ns") + np.arange(N) * np.timedelta64(60, "s")
    st = S(f, index=stamps)
    row("s.iloc[a:b], 5e5 rows, time index", lambda: st.iloc[a:b], "NumPy copy of the rows",
        lambda: f[a:b].copy(), "<= 1.2x", number=20)
    data = {c: rng.standard_normal(N) for c in ("open", "high", "low", "close", "volume")}
    df = pelmo.DataFrame(data, index=stamps)
    pdf = pd.DataFrame(data, index=pd.DatetimeIndex(stamps))
    block = rng.standard_normal(N // 10)
    at = N * 401 // 1000

    def write(frame):
        frame.iloc[at:at + len(block), 3] = block

    row("df.iloc[a:b, j] = array, 1e5 rows", lambda: write(df), "pandas", lambda: write(pdf), "<= 1.0x", number=20)


def rsi(pl, rng):
    header("First read of rsi:14")
    talib = benchmode.peer("talib")
    if talib is None:
        return

    close = 1000.0 + np.cumsum(rng.standard_normal(N))
    frame = pelmo.DataFrame({"close": close})

    def first_read():
        return frame.copy()["rsi:14"]

    row("df['rsi:14'] first read", first_read, "talib.RSI(close, 14)", lambda: talib.RSI(close, 14), "<= 1.5x")


def bits(pl, rng):
    header("Bit counts of an Arrow export")
    pa = benchmode.peer("pyarrow")
    if pa is None:
        return

    f = rng.standard_normal(N)
    f[::7] = np.nan
    s = S(f)
    row("pa.array(s), float64 with NaN", lambda: pa.array(s), "pa.array(a, from_pandas)",
        lambda: pa.array(f, from_pandas=True), "report", number=20)


def main():
    pl = benchmode.peer("polars")
    if pl is None:
        return

    areas = [a for a in sys.argv[1:] if not a.startswith("--")]
    every = {"sort": sort, "order": order, "idxmax": idxmax, "distinct": distinct, "masks": masks,
             "slices": slices, "rsi": rsi, "bits": bits}
    print(f"polars {pl.__version__}, numpy {np.__version__}, pandas {pd.__version__}, "
          f"{'processor' if TIMER is time.process_time else 'wall'} time, load {os.getloadavg()[0]:.1f}")
    for name, fn in every.items():
        if not areas or name in areas:
            fn(pl, np.random.default_rng(7))


if __name__ == "__main__":
    main()

"""Rolling, expanding and exponentially weighted windows of series and frames
against pandas doing the same job on the same data: best-of-N per call, both
in the same run, with the ratio pelmo / pandas (below 1 is faster). The
rolling sum and mean are also measured against bottleneck's move_sum and
move_mean when bottleneck is installed (requirements-bench.txt).

Data: 1e6-row float64 random walks without missing values (a second walk for
corr and cov), a 1e6 x 5 frame of walks; the call overheads at 1e3 rows.

Run: .venv/bin/python bench/bench_windows.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

REPEAT = benchmode.repeats(5)


def best(fn, number=1):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, target, number=1, unit="ms"):
    a, b = best(ours, number), best(theirs, number)
    scale = 1e3 if unit == "ms" else 1e6
    print(f"{name:<34} {a * scale:10.2f}{unit} {b * scale:10.2f}{unit} {a / b:6.2f}  (target {target})")


def walk(n, seed):
    return 100.0 + np.cumsum(np.random.default_rng(seed).standard_normal(n))


def series_part(n):
    x, y = walk(n, 1), walk(n, 2)
    s, o = rs._testing.series(x), rs._testing.series(y)
    p, q = pd.Series(x), pd.Series(y)
    bottleneck_part(x, s)
    print(f"series, {n} rows        {'pelmo':>12} {'pandas':>12} {'ratio':>6}")
    r, pr = s.rolling(20), p.rolling(20)
    for name, target in [("sum", "0.7x"), ("mean", "0.7x"), ("std", "1.0x"), ("var", "1.0x"), ("min", "0.3x"),
                         ("max", "0.3x"), ("median", "0.6x"), ("rank", "0.6x"), ("count", "1.0x"),
                         ("first", "1.0x"), ("skew", "report")]:
        row(f"rolling(20).{name}()", getattr(r, name), getattr(pr, name), target)
    row("rolling(20).quantile(0.9)", lambda: r.quantile(0.9), lambda: pr.quantile(0.9), "0.6x")
    row("rolling(20).corr(other)", lambda: r.corr(o), lambda: pr.corr(q), "1.0x")
    row("rolling(20).cov(other)", lambda: r.cov(o), lambda: pr.cov(q), "1.0x")
    e, pe = s.expanding(), p.expanding()
    row("expanding().mean()", e.mean, pe.mean, "1.0x")
    row("expanding().var()", e.var, pe.var, "1.0x")
    row("expanding().corr(other)", lambda: e.corr(o), lambda: pe.corr(q), "1.0x")
    row("expanding().cov(other)", lambda: e.cov(o), lambda: pe.cov(q), "1.0x")
    w, pw = s.ewm(span=20), p.ewm(span=20)
    row("ewm(span=20).mean()", w.mean, pw.mean, "1.0x")
    row("ewm(span=20).std()", w.std, pw.std, "1.0x")
    row("ewm(span=20).corr(other)", lambda: w.corr(o), lambda: pw.corr(q), "1.0x")
    r, pr = s.rolling(1000), p.rolling(1000)
    for name in ("var", "std", "sem", "skew", "kurt"):
        row(f"rolling(1000).{name}()", getattr(r, name), getattr(pr, name), "report")
    row("rolling(1000).cov(other)", lambda: r.cov(o), lambda: pr.cov(q), "report")
    row("rolling(1000).corr(other)", lambda: r.corr(o), lambda: pr.corr(q), "report")


def bottleneck_part(x, s):
    bn = benchmode.peer("bottleneck")
    if bn is None:
        return
    print(f"series, {len(x)} rows        {'pelmo':>12} {'bottleneck':>12} {'ratio':>6}")
    r = s.rolling(20)
    row("rolling(20).sum() / move_sum", r.sum, lambda: bn.move_sum(x, 20), "1.2x")
    row("rolling(20).mean() / move_mean", r.mean, lambda: bn.move_mean(x, 20), "1.2x")


def series_small():
    x = walk(1000, 3)
    s, p = rs._testing.series(x), pd.Series(x)
    print("series, 1e3 rows (call overhead)")
    row("s.rolling(20)", lambda: s.rolling(20), lambda: p.rolling(20), "0.3x", 200, "us")
    row("s.rolling(20).mean()", lambda: s.rolling(20).mean(), lambda: p.rolling(20).mean(), "0.2x", 200, "us")
    row("s.ewm(span=20).mean()", lambda: s.ewm(span=20).mean(), lambda: p.ewm(span=20).mean(), "0.2x", 200, "us")


def frame_data(n, k=5):
    return {f"c{j}": walk(n, 10 + j) for j in range(k)}


def frame_part(n):
    if not hasattr(rs.DataFrame, "rolling"):
        return
    data = frame_data(n)
    df, pdf = rs.DataFrame(data), pd.DataFrame(data)
    print(f"frame, {n} x 5")
    row("df.rolling(20).mean()", lambda: df.rolling(20).mean(), lambda: pdf.rolling(20).mean(), "0.5x")
    row("df.rolling(20).std()", lambda: df.rolling(20).std(), lambda: pdf.rolling(20).std(), "1.0x")
    row("df.expanding().mean()", lambda: df.expanding().mean(), lambda: pdf.expanding().mean(), "1.0x")
    row("df.ewm(span=20).mean()", lambda: df.ewm(span=20).mean(), lambda: pdf.ewm(span=20).mean(), "1.0x")


def frame_small():
    if not hasattr(rs.DataFrame, "rolling"):
        return
    data = frame_data(1000)
    df, pdf = rs.DataFrame(data), pd.DataFrame(data)
    print("frame, 1e3 x 5 (call overhead)")
    row("df.rolling(20)", lambda: df.rolling(20), lambda: pdf.rolling(20), "0.3x", 200, "us")
    row("df.rolling(20).mean()", lambda: df.rolling(20).mean(), lambda: pdf.rolling(20).mean(), "0.2x", 200, "us")


def main():
    n = benchmode.rows(1_000_000)
    series_part(n)
    series_small()
    frame_part(n)
    frame_small()


if __name__ == "__main__":
    main()

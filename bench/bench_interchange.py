"""Arrow and DLPack export against pyarrow, polars, pandas and NumPy doing the
same job on the same data: best-of-N per call, all in the same run, with the
ratio pelmo / reference (below 1 is faster).

Run: .venv/bin/python bench/bench_interchange.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd
import pyarrow as pa

import benchmode
import pelmo

REPEAT = benchmode.repeats(7)
N = benchmode.rows(1_000_000)


def best(fn, number=20):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<46} {a * 1e6:11.2f}us {b * 1e6:11.2f}us {a / b:6.2f}  {base} (target {target})")
    return a


def main():
    pl = benchmode.peer("polars")
    rng = np.random.default_rng(7)
    print(f"{'operation':<46} {'pelmo':>13} {'reference':>13} {'ratio':>6}  reference")
    flat = {}
    for n in (1_000, N):
        ints = {f"c{i}": rng.integers(0, 1000, n) for i in range(5)}
        floats = {f"c{i}": rng.standard_normal(n) for i in range(5)}
        texts = {"s": np.array([f"v{i % 977}" for i in range(n)], dtype=object)}
        df_i, df_f, df_s = pelmo.DataFrame(ints), pelmo.DataFrame(floats), pelmo.DataFrame(texts)
        pl_i = pl.DataFrame(ints) if pl else None
        pl_s = pl.DataFrame({"s": list(texts["s"])}) if pl else None
        print(f"-- {n} rows")
        if pl:
            flat[("i", n)] = row("pa.table(df), 5 int64", lambda: pa.table(df_i), lambda: pa.table(pl_i),
                                 "pa.table(pl_df)", "<= 2x, flat")
            flat[("s", n)] = row("pa.table(df), str", lambda: pa.table(df_s), lambda: pa.table(pl_s),
                                 "pa.table(pl_df)", "<= 2x, flat")
        pd_f = pd.DataFrame(floats)
        row("pa.table(df), 5 float64", lambda: pa.table(df_f), lambda: pa.Table.from_pandas(pd_f),
            "pa.table(pandas_df)", "<= 0.2x")
        a = floats["c0"]
        s_f = df_f["c0"]
        row("pa.array(s), float64 (NaN scan)", lambda: pa.array(s_f), lambda: (a != a).any(),
            "(a != a).any()", "<= 1.0x")
        if pl:
            tbl = pa.table(ints)
            row("pl.from_arrow(df), 5 int64", lambda: pl.from_arrow(pa.table(df_i)), lambda: pl.from_arrow(tbl),
                "pl.from_arrow(tbl)", "<= 1.5x")
        row("np.from_dlpack(s)", lambda: np.from_dlpack(s_f), lambda: np.from_dlpack(a),
            "np.from_dlpack(arr)", "<= 3x, flat")
        row("np.from_dlpack(s, copy=True)", lambda: np.from_dlpack(s_f, copy=True), a.copy,
            "arr.copy()", "<= 1.2x")
    print("-- import")
    imp = {}
    for n in (1_000, N):
        floats = {f"c{i}": rng.standard_normal(n) for i in range(5)}
        tbl = pa.table(floats)
        imp[n] = row(f"DataFrame.from_arrow(tbl) 5 float64, {n}", lambda: pelmo.DataFrame.from_arrow(tbl),
                     (lambda: pl.from_arrow(tbl)) if pl else (lambda: tbl.combine_chunks()),
                     "pl.from_arrow(tbl)", "<= 1.0x, flat")
        if pl:
            pl_df = pl.from_arrow(tbl)
            row(f"DataFrame.from_arrow(pl_df), {n}", lambda: pelmo.DataFrame.from_arrow(pl_df),
                lambda: pl.from_arrow(tbl), "pl.from_arrow(tbl)", "<= 1.0x")
    print(f"flatness from_arrow: 1e6 / 1e3 = {imp[N] / imp[1_000]:.2f} (target <= 1.5)")
    n = N
    mask = rng.random(n) < 0.1
    nulls = pa.table({f"c{i}": pa.array(rng.standard_normal(n), mask=mask) for i in range(5)})
    row("from_arrow, 10% nulls", lambda: pelmo.DataFrame.from_arrow(nulls),
        lambda: nulls.to_pandas(use_threads=False), "tbl.to_pandas(use_threads=False)", "<= 0.5x")
    chunked = pa.Table.from_batches(pa.table({f"c{i}": rng.standard_normal(n) for i in range(5)}).to_batches(n // 10))
    row("from_arrow, 10 chunks", lambda: pelmo.DataFrame.from_arrow(chunked), chunked.combine_chunks,
        "tbl.combine_chunks()", "<= 1.0x")
    texts = [f"v{i % 977}" for i in range(n)]
    small = pa.table({"s": pa.array(texts, pa.string())})
    large = pa.table({"s": pa.array(texts, pa.large_string())})
    if pl:
        utf8 = row("from_arrow, string", lambda: pelmo.DataFrame.from_arrow(small), lambda: pl.from_arrow(small),
                   "pl.from_arrow", "<= 1.0x")
        big = best(lambda: pelmo.DataFrame.from_arrow(large))
        print(f"{'from_arrow, large_string':<46} {big * 1e6:11.2f}us ratio to the string import {big / utf8:.2f}"
              " (target <= 0.3)")
    if pl:
        for k in ("i", "s"):
            print(f"flatness pa.table {k}: 1e6 / 1e3 = {flat[(k, N)] / flat[(k, 1_000)]:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()

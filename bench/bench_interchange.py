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

import pelmo

REPEAT = 7


def best(fn, number=20):
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, theirs, base, target):
    a, b = best(ours), best(theirs)
    print(f"{name:<46} {a * 1e6:11.2f}us {b * 1e6:11.2f}us {a / b:6.2f}  {base} (target {target})")
    return a


def main():
    try:
        import polars as pl
    except ImportError:
        pl = None
    rng = np.random.default_rng(7)
    print(f"{'operation':<46} {'pelmo':>13} {'reference':>13} {'ratio':>6}  reference")
    flat = {}
    for n in (1_000, 1_000_000):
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
    if pl:
        for k in ("i", "s"):
            print(f"flatness pa.table {k}: 1e6 / 1e3 = {flat[(k, 1_000_000)] / flat[(k, 1_000)]:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()

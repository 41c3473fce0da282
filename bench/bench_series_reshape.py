"""Series sorting, counting and de-duplication on 1e6 rows against pandas:
best-of-N per call, both in the same run, with the ratio pelmo / pandas
(below 1 is faster).

Run: .venv/bin/python bench/bench_series_reshape.py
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
S = rs._testing.series


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def main():
    rng = np.random.default_rng(7)
    floats = rng.standard_normal(N)
    floats[rng.random(N) < 0.01] = np.nan
    shuffled = rng.permutation(N).astype(np.int64)
    times = np.arange(N, dtype=np.int64) * 60_000_000_000 + 1_700_000_000_000_000_000
    few = rng.integers(0, 1000, N)
    distinct = rng.standard_normal(N)

    sf, pf = S(floats), pd.Series(floats)
    si, pi = S(floats, index=list(shuffled)), pd.Series(floats, index=shuffled)
    st = S(floats, index=times.astype("datetime64[ns]"))
    pt = pd.Series(floats, index=pd.DatetimeIndex(times.astype("datetime64[ns]")))
    sc, pc = S(few), pd.Series(few)
    sd, pd_ = S(distinct), pd.Series(distinct)

    cases = [
        ("sort_values f64 1% NaN", lambda: sf.sort_values(), lambda: pf.sort_values()),
        ("sort_index shuffled int64", lambda: si.sort_index(), lambda: pi.sort_index()),
        ("sort_index ascending datetime", lambda: st.sort_index(), lambda: pt.sort_index()),
        ("nlargest(10) f64", lambda: sf.nlargest(10), lambda: pf.nlargest(10)),
        ("value_counts int64 1e3", lambda: sc.value_counts(), lambda: pc.value_counts()),
        ("unique int64 1e3", lambda: sc.unique(), lambda: pc.unique()),
        ("drop_duplicates int64 1e3", lambda: sc.drop_duplicates(), lambda: pc.drop_duplicates()),
        ("mode int64 1e3", lambda: sc.mode(), lambda: pc.mode()),
        ("unique f64 1e6 distinct", lambda: sd.unique(), lambda: pd_.unique()),
    ]
    print(f"pandas {pd.__version__}, numpy {np.__version__}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'operation':<32} {'pelmo':>10} {'pandas':>10} {'ratio':>7}")
    for name, ours, theirs in cases:
        t0, t1 = best(ours), best(theirs)
        print(f"{name:<32} {t0 * 1e3:8.3f}ms {t1 * 1e3:8.3f}ms {t0 / t1:7.2f}")


if __name__ == "__main__":
    main()

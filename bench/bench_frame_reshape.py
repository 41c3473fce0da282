"""Frame reshaping, row ranking and de-duplication on 1e6 rows against
pandas: best-of-N per call, both in the same run, with the ratio
pelmo / pandas (below 1 is faster).

Run: .venv/bin/python bench/bench_frame_reshape.py
The machine may be shared: compare figures of one run only.
"""

import os
import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(5)


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def main():
    rng = np.random.default_rng(7)
    data = {c: rng.standard_normal(N) for c in "abcde"}
    shuffled = rng.permutation(N).astype(np.int64)
    times = (np.arange(N, dtype=np.int64) * 60_000_000_000 + 1_700_000_000_000_000_000).astype("datetime64[ns]")

    shuffled_df = rs.DataFrame(data, index=shuffled)
    shuffled_pd = pd.DataFrame(data, index=shuffled)
    timed_df = rs.DataFrame({**data, "time": times}).set_index("time")
    timed_pd = pd.DataFrame(data, index=pd.DatetimeIndex(times))

    rows = {
        "i": rng.integers(0, 1000, N),
        "s": np.array([f"sym{k}" for k in range(100)])[rng.integers(0, 100, N)],
        "f": rng.integers(0, 100, N) / 10.0,
    }
    dup_df, dup_pd = rs.DataFrame(rows), pd.DataFrame(rows)
    plain_df, plain_pd = rs.DataFrame(data), pd.DataFrame(data)

    cases = [
        ("sort_index shuffled int64 x5", lambda: shuffled_df.sort_index(), lambda: shuffled_pd.sort_index()),
        ("sort_index ascending datetime", lambda: timed_df.sort_index(), lambda: timed_pd.sort_index()),
        ("duplicated i64/str/f64", lambda: dup_df.duplicated(), lambda: dup_pd.duplicated()),
        ("drop_duplicates i64/str/f64", lambda: dup_df.drop_duplicates(), lambda: dup_pd.drop_duplicates()),
        ("nlargest(10, 'a')", lambda: plain_df.nlargest(10, "a"), lambda: plain_pd.nlargest(10, "a")),
        ("reset_index", lambda: plain_df.reset_index(), lambda: plain_pd.reset_index()),
        ("head", lambda: plain_df.head(), lambda: plain_pd.head()),
    ]
    print(f"pandas {pd.__version__}, numpy {np.__version__}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'operation':<32} {'pelmo':>10} {'pandas':>10} {'ratio':>7}")
    for name, ours, theirs in cases:
        t0, t1 = best(ours), best(theirs)
        print(f"{name:<32} {t0 * 1e3:8.3f}ms {t1 * 1e3:8.3f}ms {t0 / t1:7.2f}")


if __name__ == "__main__":
    main()

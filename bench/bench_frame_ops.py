"""Frame comparison with a scalar and a scalar column write on a 1e6 x 5
float64 frame, against NumPy (the floor) and pandas: best-of-N per call, all
in the same run, with the ratios pelmo / NumPy and pelmo / pandas (below 1 is
faster).

Run: .venv/bin/python bench/bench_frame_ops.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
K = 5
REPEAT = benchmode.repeats(7)


def best(fn, number=5):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, floor, theirs):
    t0, t1, t2 = best(ours), best(floor), best(theirs)
    print(f"{name:<16} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:8.2f}ms {t0 / t1:7.2f} {t0 / t2:8.2f}")


def main():
    rng = np.random.default_rng(11)
    # Column-major like the frames: one contiguous array per column.
    cols = {f"c{i}": rng.random(N) for i in range(K)}
    arr = np.asfortranarray(np.column_stack(list(cols.values())))
    df = rs.DataFrame(cols)
    pdf = pd.DataFrame(cols)
    print(f"{'operation':<16} {'pelmo':>10} {'numpy':>10} {'pandas':>10} {'/numpy':>7} {'/pandas':>8}")
    row("df == 0.5", lambda: df == 0.5, lambda: arr == 0.5, lambda: pdf == 0.5)
    row("df != 0.5", lambda: df != 0.5, lambda: arr != 0.5, lambda: pdf != 0.5)

    def assign():
        df["x"] = 1.0

    def assign_pd():
        pdf["x"] = 1.0

    row('df["x"] = 1.0', assign, lambda: np.full(N, 1.0), assign_pd)


if __name__ == "__main__":
    main()

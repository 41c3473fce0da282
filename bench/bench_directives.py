"""Directive columns of a frame against pandas: the first read of ma:20 over
1e6 rows (computed, cached and handed out as a Series) against pandas
rolling(20).mean(), and a read of a current cached column.

Run: .venv/bin/python bench/bench_directives.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)


def best(fn, number=3):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def main():
    rng = np.random.default_rng(7)
    close = 1000.0 + np.cumsum(rng.standard_normal(N))
    data = {"open": close.copy(), "high": close + 0.5, "low": close - 0.5, "close": close}
    frame = pelmo.DataFrame(data)
    pclose = pd.Series(close)

    def first_read():
        df = frame.copy()
        return df["ma:20"]

    t0 = best(first_read)
    t1 = best(lambda: pclose.rolling(20).mean())
    t2 = best(lambda: frame.copy())
    print(f"first read ma:20   pelmo {t0 * 1e3:8.2f} ms   pandas rolling(20).mean() {t1 * 1e3:8.2f} ms"
          f"   ratio {t0 / t1:5.2f}   (copy of the frame alone {t2 * 1e6:.1f} us)")

    frame["ma:20"]
    t3 = best(lambda: frame["ma:20"], number=10_000)
    t4 = best(lambda: frame["close"], number=10_000)
    t5 = best(lambda: frame["MA:20"], number=10_000)
    print(f"cached ma:20 read   {t3 * 1e6:6.2f} us   by another spelling {t5 * 1e6:6.2f} us"
          f"   plain column read {t4 * 1e6:6.2f} us")


if __name__ == "__main__":
    main()

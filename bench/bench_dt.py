"""The datetime accessor on 1e6 one-minute instants against pandas: best-of-N
per call, all in the same run, with the ratio pelmo / pandas UTC (below 1 is
faster).

pelmo reads every element on the UTC scale whatever the index zone, so its
figures over a naive index and over an index in America/New_York measure the
same work. pandas is timed on the same instants UTC-aware and New York-aware:
its New York reads convert every element to local time first, and its New
York floor converts back (with ambiguous="NaT", nonexistent="NaT", or it
raises at the fall-back hour).

Run: .venv/bin/python bench/bench_dt.py
The machine may be shared: compare figures of one run only.
"""

import os
import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
NY = "America/New_York"


def best(fn, number=3, repeat=5):
    number, repeat = benchmode.calls(number), benchmode.repeats(repeat)
    return min(timeit.repeat(fn, repeat=repeat, number=number)) / number


def main():
    # One-minute steps from 2023-11-01 UTC: the run crosses the fall-back hour.
    start = np.datetime64("2023-11-01T00:00:00", "ns").astype(np.int64)
    ns = start + np.arange(N, dtype=np.int64) * 60_000_000_000
    stamps = ns.astype("datetime64[ns]")
    naive = rs._testing.series(stamps, index=stamps)
    in_ny = naive.tz_localize("UTC").tz_convert(NY)
    p_utc = pd.Series(pd.DatetimeIndex(stamps).tz_localize("UTC"))
    p_ny = p_utc.dt.tz_convert(NY)

    cases = [
        ("hour", lambda s: s.dt.hour, lambda p: p.dt.hour, lambda p: p.dt.hour),
        ("dayofweek", lambda s: s.dt.dayofweek, lambda p: p.dt.day_of_week, lambda p: p.dt.day_of_week),
        ("month_name()", lambda s: s.dt.month_name(), lambda p: p.dt.month_name(), lambda p: p.dt.month_name()),
        (
            'floor("15min")',
            lambda s: s.dt.floor("15min"),
            lambda p: p.dt.floor("15min"),
            lambda p: p.dt.floor("15min", ambiguous="NaT", nonexistent="NaT"),
        ),
        (
            "strftime",
            lambda s: s.dt.strftime("%Y-%m-%d %H:%M"),
            lambda p: p.dt.strftime("%Y-%m-%d %H:%M"),
            lambda p: p.dt.strftime("%Y-%m-%d %H:%M"),
        ),
        ("isocalendar()", lambda s: s.dt.isocalendar(), lambda p: p.dt.isocalendar(), lambda p: p.dt.isocalendar()),
    ]
    print(f"load average {os.getloadavg()[0]:.2f}")
    head = f"{'member':<16} {'pelmo':>10} {'pelmo NY':>10} {'pandas UTC':>11} {'pandas NY':>10} {'/UTC':>6} {'NY/NY':>6}"
    print(head)
    for name, ours, theirs_utc, theirs_ny in cases:
        slow = name == "strftime"
        number, repeat = (1, 3) if slow else (3, 5)
        t0 = best(lambda: ours(naive), number, repeat)
        t1 = best(lambda: ours(in_ny), number, repeat)
        t2 = best(lambda: theirs_utc(p_utc), number, repeat)
        t3 = best(lambda: theirs_ny(p_ny), number, repeat)
        print(
            f"{name:<16} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:9.2f}ms {t3 * 1e3:8.2f}ms"
            f" {t0 / t2:6.2f} {t1 / t3:6.2f}"
        )


if __name__ == "__main__":
    main()

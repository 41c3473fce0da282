"""Timestamp scalar against pandas.Timestamp: best-of-N per call, both in
the same run, with the ratio pelmo / pandas (below 1 is faster).

Run: .venv/bin/python bench/bench_timestamp.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import pandas as pd

import benchmode
import pelmo

NUMBER = benchmode.calls(50_000)
REPEAT = benchmode.repeats(7)


def best(stmt, env):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=REPEAT, number=NUMBER)) / NUMBER


def main():
    ours = {"T": pelmo.Timestamp}
    theirs = {"T": pd.Timestamp}
    ours["ts"] = pelmo.Timestamp("2024-03-05 09:37:12.5", tz="America/New_York")
    theirs["ts"] = pd.Timestamp("2024-03-05 09:37:12.5", tz="America/New_York")
    ours["other"], theirs["other"] = ours["ts"] + 5, theirs["ts"] + pd.Timedelta(5)
    theirs["one"] = pd.Timedelta(1)
    cases = [
        ("Timestamp(text)", "T('2024-03-05 09:37:12')", None),
        ("Timestamp(text, tz=New York)", "T('2024-03-05 09:37:12', tz='America/New_York')", None),
        ("Timestamp(int)", "T(1709631432000000000)", None),
        ("ts + 1", "ts + 1", "ts + one"),  # pandas refuses a bare integer
        ("ts - ts", "ts - other", None),
        ("ts == ts", "ts == other", None),
        ("hash(ts)", "hash(ts)", None),
        ("ts.year", "ts.year", None),
        ("ts.floor('15min')", "ts.floor('15min')", None),
        ("str(ts)", "str(ts)", None),
        ("ts.isoformat()", "ts.isoformat()", None),
        ("ts.tz_convert('Asia/Tokyo')", "ts.tz_convert('Asia/Tokyo')", None),
    ]
    print(f"{'operation':<34} {'pelmo':>10} {'pandas':>10} {'ratio':>7}")
    for name, stmt, pandas_stmt in cases:
        a = best(stmt, ours)
        b = best(pandas_stmt or stmt, theirs)
        print(f"{name:<34} {a * 1e9:8.0f}ns {b * 1e9:8.0f}ns {a / b:7.2f}")


if __name__ == "__main__":
    main()

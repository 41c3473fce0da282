"""Accessor reads and writes (df.loc / iloc / at / iat, s.loc / s.iloc) on a
1e6-row frame over an ascending datetime index with five float64 columns,
against pandas in the same run: best-of-N per call and the ratio
pelmo / pandas (below 1 is faster). Each single-cell figure includes the
accessor property read, as user code writes it.

Run: .venv/bin/python bench/bench_accessors.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np
import pandas as pd

import benchmode
import pelmo

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
BLOCK = min(100_000, N // 10)  # rows of the block write
COLS = ["open", "high", "low", "close", "volume"]


def best(fn, number):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def show(name, ours, theirs):
    if theirs is None:
        print(f"{name:<36} {ours * 1e6:10.2f}us {'':>11} {'':>8}")
    else:
        print(f"{name:<36} {ours * 1e6:10.2f}us {theirs * 1e6:9.2f}us {ours / theirs:8.2f}")


def main():
    rng = np.random.default_rng(7)
    stamps = np.datetime64("2020-01-01", "ns") + np.arange(N) * np.timedelta64(60, "s")
    data = {c: rng.standard_normal(N) for c in COLS}
    df = pelmo.DataFrame(data, index=stamps)
    pdf = pd.DataFrame(data, index=pd.DatetimeIndex(stamps))
    s, ps = df["close"], pdf["close"]
    i = N * 7 // 9
    ts = pd.Timestamp(stamps[i])
    a, b = N // 2, N // 2 + 1000
    ts_a, ts_b = pd.Timestamp(stamps[a]), pd.Timestamp(stamps[b - 1])
    mask = rng.random(N) < 0.5

    print(f"{'read':<36} {'pelmo':>12} {'pandas':>11} {'/pandas':>8}")
    single = [
        ("df.at[ts, 'close']", lambda: df.at[ts, "close"], lambda: pdf.at[ts, "close"]),
        ("df.iat[i, 3]", lambda: df.iat[i, 3], lambda: pdf.iat[i, 3]),
        ("df.loc[ts, 'close']", lambda: df.loc[ts, "close"], lambda: pdf.loc[ts, "close"]),
        ("df.iloc[i]", lambda: df.iloc[i], lambda: pdf.iloc[i]),
        ("s.iloc[i]", lambda: s.iloc[i], lambda: ps.iloc[i]),
        ("s.loc[ts]", lambda: s.loc[ts], lambda: ps.loc[ts]),
    ]
    for name, ours, theirs in single:
        show(name, best(ours, 2000), best(theirs, 2000))
    blocks = [
        ("df.loc[ts_a:ts_b] (1e3 rows)", lambda: df.loc[ts_a:ts_b], lambda: pdf.loc[ts_a:ts_b]),
        ("s.loc[ts_a:ts_b] (1e3 rows)", lambda: s.loc[ts_a:ts_b], lambda: ps.loc[ts_a:ts_b]),
        ("df.iloc[a:b] (1e3 rows)", lambda: df.iloc[a:b], lambda: pdf.iloc[a:b]),
        ("df.loc[mask, ['open', 'close']]", lambda: df.loc[mask, ["open", "close"]],
         lambda: pdf.loc[mask, ["open", "close"]]),
    ]
    for name, ours, theirs in blocks:
        number = 5 if "mask" in name else 200
        show(name, best(ours, number), best(theirs, number))
    # A copy of 5e5 rows (pandas answers with a view: NumPy's copy is the floor).
    ts_m = pd.Timestamp(stamps[N // 2])
    close = data["close"]
    show("s.loc[:ts_mid] (5e5 rows)", best(lambda: s.loc[:ts_m], 20), None)
    show("  numpy copy of 5e5 float64", best(lambda: close[: N // 2].copy(), 20), None)

    # Writes: a cell is written in place once the frame alone holds its column.
    print()
    print(f"{'write':<36} {'pelmo':>12} {'pandas':>11} {'/pandas':>8}")
    arr = rng.standard_normal(BLOCK)

    def w_iat(frame):
        frame.iat[i, 3] = 1.5

    def w_at(frame):
        frame.at[ts, "close"] = 1.5

    def w_loc(frame):
        frame.loc[ts, "close"] = 1.5

    def w_mask(frame):
        frame.loc[mask, "close"] = 0.0

    def w_block(frame):
        frame.iloc[a - BLOCK + 1000:a + 1000, 3] = arr

    for name, fn, number in [("df.iat[i, 3] = v", w_iat, 2000), ("df.at[ts, 'close'] = v", w_at, 2000),
                             ("df.loc[ts, 'close'] = v", w_loc, 2000),
                             ("df.loc[mask, 'close'] = 0.0", w_mask, 5),
                             ("df.iloc[a:b, 3] = arr (1e5 rows)", w_block, 20)]:
        show(name, best(lambda: fn(df), number), best(lambda: fn(pdf), number))

    # A windowed frame (window 1000) against the unbounded one.
    live = pelmo.DataFrame(data, index=stamps, window=1000, max_lookback=10)
    ts_last = pd.Timestamp(stamps[-1])
    print()
    print(f"{'windowed (1000) vs unbounded':<36} {'window':>12} {'whole':>11} {'ratio':>8}")
    show("df.iloc[-1]", best(lambda: live.iloc[-1], 2000), best(lambda: df.iloc[-1], 2000))
    show("df.at[ts, 'close']", best(lambda: live.at[ts_last, "close"], 2000),
         best(lambda: df.at[ts_last, "close"], 2000))


if __name__ == "__main__":
    main()

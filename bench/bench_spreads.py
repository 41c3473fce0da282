"""The spread windows on tick-size prices beside a random walk of the same length.

Prices that sit at one level and step one tick off it for single bars (the
closes of an illiquid instrument bouncing between bid and ask) put a value
far from the rest of its window on the first row of some blocks of the
windows' sums; a frame that starts at a session's open puts the opening
print on every block's first row. Each spread must cost about what it costs
on a random walk, in every road:

- exec: DataFrame.exec(text) over the whole frame;
- first: the first read of the column on a fresh frame (the batch and its
  state);
- bar: one appended bar and the read of the cached column (the one-row step
  or the continuation), the bars going on with the data's pattern (the
  frame's first append, which grows its storage, outside the clock).

Data, 1e5 rows: `walk` (a random walk of cent prices), `tick50` (stuck at one
level, one-tick prints on 1 bar in 50), `block` (a tick on the first row of
every block of the text's period), `session` (one tick on each 390-bar
session's first bar, for texts of period 390), `zero` (a column of zeros: a
volume or a spread that does not move; `hv` reads no return of it), `gap`
(a random walk that opens every block 1% up: a session's opening gap where
the blocks start at the sessions), `edges` (the first and last 8 bars of
each 390-bar session alternate between bid and ask: an instrument that
trades at the open and the close), `edges_rnd` (the same bars at bid or ask
at random), `three` (one-tick prints on the rows at block positions 0, 2 and
p - 2: the rows the windows' centres are read from) and `bursts` (bursts of
10 alternating prints from 1 row in 500).

Every figure is the least of several repeats, on one core (PELMO_BENCH_CPU,
else the last core this process may use); the ratio to the walk is shown.
Run: .venv/bin/python bench/bench_spreads.py [--quick]
"""

import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import benchmode  # noqa: E402
from pelmo import pelmo_rs as rs  # noqa: E402

ROWS = benchmode.rows(100_000)
REPEAT = benchmode.repeats(7)
BARS = benchmode.calls(300)

TEXTS = ["stddev:1000", "var:1000", "boll.upper:1000", "bbw:1000", "stddev:390", "var:390", "boll.upper:390",
         "bbw:390", "hv:390", "stddev:200", "stddev:2000", "hv:2000", "correl:200@close,open", "beta:200@close,open",
         "linearreg_slope:200"]


def period_of(text):
    return int(text.split(":")[1].split("@")[0].split(",")[0])


def prices(kind, n, p):
    """The close of data `kind` over n rows (blocks of p rows from row 0)."""
    rng = np.random.default_rng(7)
    rows = np.arange(n)
    if kind == "walk":
        return np.round(100.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n)), 2)
    if kind == "tick50":
        return np.where(rng.random(n) < 1 / 50, 100.01, 100.00)
    if kind == "block":
        return np.where(rows % p == 0, 100.01, 100.00)
    if kind == "session":
        return np.where(rows % 390 == 0, 100.01, 100.00)
    if kind == "zero":
        return np.zeros(n)
    if kind == "gap":
        return np.round(100.0 + np.cumsum(rng.choice([-0.01, 0.0, 0.01], n) + np.where(rows % p == 0, 1.0, 0.0)), 2)
    q = rows % 390
    edge = (q < 8) | (q >= 382)
    if kind == "edges":
        return np.where(edge & (q % 2 == 0), 100.01, 100.00)
    if kind == "edges_rnd":
        return np.where(edge & (rng.random(n) < 0.5), 100.01, 100.00)
    if kind == "three":
        j = rows % p
        return np.where((j == 0) | (j == 2) | (j == p - 2), 100.01, 100.00)
    if kind == "bursts":
        start = np.flatnonzero(rng.random(n) < 1 / 500)
        hit = np.zeros(n, dtype=bool)
        for b in start:
            hit[b:b + 10:2] = True
        return np.where(hit, 100.01, 100.00)
    raise ValueError(kind)


def frame(close):
    n = len(close)
    other = np.roll(close, 1)  # open: the close before (correl reads both)
    return rs.DataFrame({"open": other, "high": np.maximum(close, other), "low": np.minimum(close, other),
                         "close": close, "volume": np.full(n, 1e3)})


def least(f):
    best = float("inf")
    for _ in range(REPEAT):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    return best


def first_read(text, close):
    """Seconds of the first read of the column on a fresh frame (the frame
    made outside the clock)."""
    best = float("inf")
    for _ in range(REPEAT):
        df = frame(close)
        t = time.perf_counter()
        df[text]
        best = min(best, time.perf_counter() - t)
    return best


def bar_cost(text, close, tail):
    """Seconds per appended bar and read, the bars' closes from `tail`.

    The first bar is appended before the clock starts: a frame's first
    append moves its columns into storage that can grow (some 0.3 to 2 ms
    at 1e5 rows, whatever the text), which would weigh more than the
    spread's own cost in the figure of every text."""
    best = float("inf")
    for _ in range(REPEAT):
        df = frame(close)
        df[text]
        bars = [{"open": tail[i - 1], "high": max(tail[i], tail[i - 1]), "low": min(tail[i], tail[i - 1]),
                 "close": tail[i], "volume": 1e3} for i in range(1, len(tail))]
        df.append(bars[0])
        bars = bars[1:]
        t = time.perf_counter()
        for b in bars:
            df.append(b)
            df[text]
        best = min(best, (time.perf_counter() - t) / len(bars))
    return best


def main():
    cpu = os.environ.get("PELMO_BENCH_CPU")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {int(cpu)} if cpu else {max(os.sched_getaffinity(0))})
    print(f"{'text':<24}{'data':<9}{'exec ms':>9}{'x':>6}{'first ms':>10}{'x':>6}{'bar us':>9}{'x':>6}")
    for text in TEXTS:
        p = period_of(text)
        kinds = ["walk", "tick50", "session" if p == 390 else "block", "zero", "gap", "edges", "edges_rnd", "three",
                 "bursts"]
        base = None
        for kind in kinds:
            whole = prices(kind, ROWS + BARS + 1, p)
            close, tail = whole[:ROWS], whole[ROWS - 1:]
            df = frame(close)
            ex = least(lambda: df.exec(text))
            fr = first_read(text, close)
            bar = bar_cost(text, close, tail)
            if base is None:
                base = (ex, fr, bar)
            print(f"{text:<24}{kind:<9}{ex * 1e3:9.3f}{ex / base[0]:6.2f}{fr * 1e3:10.3f}{fr / base[1]:6.2f}"
                  f"{bar * 1e6:9.2f}{bar / base[2]:6.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())

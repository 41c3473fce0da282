"""Building frames from NumPy data: the DataFrame constructor over five 1e6-row
float64 arrays against copying the same arrays in NumPy (the floor), best-of-N,
all in the same run, with the ratio pelmo / NumPy (below 1 is faster).

Run: .venv/bin/python bench/bench_cumulate.py
The machine may be shared: compare figures of one run only.
"""

import timeit

import numpy as np

from pelmo import pelmo_rs as rs

N = 1_000_000
REPEAT = 7
NAMES = ["open", "high", "low", "close", "volume"]


def best(fn, number=5):
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def row(name, ours, floor):
    print(f"{name:<34} {ours * 1e3:8.3f}ms {floor * 1e3:8.3f}ms {ours / floor:7.2f}")


def bench_constructor():
    rng = np.random.default_rng(11)
    arrays = {name: rng.standard_normal(N) for name in NAMES}
    values = list(arrays.values())
    print(f"{'construction (5 x 1e6 float64)':<34} {'pelmo':>10} {'numpy':>10} {'/numpy':>7}")
    floor = best(lambda: [a.copy() for a in values])
    row("DataFrame(dict)", best(lambda: rs.DataFrame(arrays)), floor)
    row("DataFrame(dict, window=100, lb=50)",
        best(lambda: rs.DataFrame(arrays, window=100, max_lookback=50)), floor)
    src = rs.DataFrame(arrays)
    row("DataFrame(frame) (shared buffers)", best(lambda: rs.DataFrame(src)), floor)


def main():
    bench_constructor()


if __name__ == "__main__":
    main()

"""Series math transforms on a 1e6-row float64 series against the NumPy
function on the same array (pandas calls NumPy for these, so NumPy is the
anchor): best-of-N per call, in the same run, with the ratio pelmo / NumPy
(below 1 is faster).

The transcendental members call the C library once per value, as Python's
`math` module does; NumPy's own vectorised kernels (AVX-512 where the machine
has it) for log, exp, tanh and others can be faster, at the price of results
that differ from the C library's in the last bits.

Run: .venv/bin/python bench/bench_math.py
The machine may be shared: compare figures of one run only.
"""

import os
import timeit

import numpy as np

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)

MEMBERS = [
    ("ln", np.log),
    ("log10", np.log10),
    ("exp", np.exp),
    ("sqrt", np.sqrt),
    ("sin", np.sin),
    ("cos", np.cos),
    ("tan", np.tan),
    ("asin", np.arcsin),
    ("acos", np.arccos),
    ("atan", np.arctan),
    ("sinh", np.sinh),
    ("cosh", np.cosh),
    ("tanh", np.tanh),
    ("ceil", np.ceil),
    ("floor", np.floor),
]


def best(fn, number=5):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def main():
    rng = np.random.default_rng(7)
    # Within every member's domain: asin and acos need [-1, 1], ln positive
    # values; the others see the same values.
    unit = rng.uniform(-1.0, 1.0, N)
    wide = rng.uniform(0.001, 50.0, N)
    data = {"asin": unit, "acos": unit}
    print(f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'member':<8} {'pelmo':>10} {'numpy':>10} {'/numpy':>7}")
    for name, fn in MEMBERS:
        values = data.get(name, wide)
        s = rs._testing.series(values)
        method = getattr(s, name)
        t0 = best(method)
        t1 = best(lambda: fn(values))
        print(f"{name:<8} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t0 / t1:7.2f}")


if __name__ == "__main__":
    main()

"""Module-level costs: importing pelmo, and the per-call cost of the small
module services (directive helpers, NA, TimeFrame text).

Run: .venv/bin/python bench/bench_module.py
Times are best-of-N per call; the machine may be shared, so compare figures
taken in the same run.
"""

import subprocess
import sys
import time
import timeit

import benchmode
import pelmo


def best_per_call(stmt, number=200_000, repeat=7, setup="pass", env=None):
    number, repeat = benchmode.calls(number), benchmode.repeats(repeat)
    timer = timeit.Timer(stmt, setup=setup, globals=env or {"pelmo": pelmo})
    return min(timer.repeat(repeat=repeat, number=number)) / number


def fresh_interpreters(codes, repeat=15):
    """Best wall time of a fresh interpreter running each code, interleaved."""
    repeat = benchmode.repeats(repeat)
    best = {code: float("inf") for code in codes}
    for i in range(repeat + 1):
        for code in codes:
            start = time.perf_counter()
            subprocess.run([sys.executable, "-c", code], check=True)
            if i:  # the first round only warms the caches
                best[code] = min(best[code], time.perf_counter() - start)
    return best


def report(name, seconds, baseline=None, baseline_name=None):
    line = f"{name:<52} {seconds * 1e9:10.1f} ns"
    if baseline is not None:
        line += f"   {baseline_name}: {baseline * 1e9:8.1f} ns   ratio {seconds / baseline:5.2f}"
    print(line)


def main():
    times = fresh_interpreters(["pass", "import pelmo", "import numpy"])
    bare, with_pelmo, with_numpy = times["pass"], times["import pelmo"], times["import numpy"]
    print(f"{'fresh interpreter: pass':<52} {bare * 1e3:10.2f} ms")
    print(f"{'fresh interpreter: import pelmo':<52} {with_pelmo * 1e3:10.2f} ms"
          f"   (+{(with_pelmo - bare) * 1e3:.2f} ms)")
    print(f"{'fresh interpreter: import numpy (for scale)':<52} {with_numpy * 1e3:10.2f} ms"
          f"   (+{(with_numpy - bare) * 1e3:.2f} ms)")

    noop = best_per_call("f()", env={"f": lambda: None})
    report("python no-op call (for scale)", noop)
    if hasattr(pelmo, "directive_lookback"):
        pelmo.directive_lookback("macd.signal:30,10,5")  # cached from here on
        report('directive_lookback("macd.signal:30,10,5") cached',
               best_per_call('f("macd.signal:30,10,5")', env={"f": pelmo.directive_lookback}))
        report('directive_stringify("rsi:14")',
               best_per_call('f("rsi:14")', env={"f": pelmo.directive_stringify}))
    report("repr(pelmo.NA)", best_per_call("repr(NA)", env={"NA": pelmo.NA}),
           best_per_call("repr(x)", env={"x": None}), "repr(None)")
    report("str(pelmo.TimeFrame.m5)", best_per_call("str(TF.m5)", env={"TF": pelmo.TimeFrame}))


if __name__ == "__main__":
    main()

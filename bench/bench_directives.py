"""Directive columns of a frame against pandas: the first read of ma:20 over
1e6 rows (computed, cached and handed out as a Series) against pandas
rolling(20).mean(), and a read of a current cached column.

The every section: for every output of the command table (default
arguments) and every candle pattern, the first read df[text] of a frame of
1e6 rows (the column computed with the state it keeps for its refreshes,
cached, handed out) beside df.exec(text) (the values alone), and their
ratio; the texts whose first read costs most against exec are listed.

Run: .venv/bin/python bench/bench_directives.py [every] [--all]
The machine may be shared: compare figures of one run only.
"""

import statistics
import sys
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


# Every output of the table with its required arguments, and every pattern.
def every_text():
    from pelmo import pelmo_rs as rs
    cat = rs._testing.directive_catalogue()
    required = {"mavp": "@close,(volume/500)", "correl": "@close,open", "beta": "@close,open", "repeat": "@(close>open)"}
    out = []
    for c in cat["commands"]:
        for o in c["outputs"]:
            if c["name"] == "style":
                continue
            args = [("14" if "integer" in a["rule"] else "0.5") for a in o["args"] if a["default"] is None]
            if c["name"] == "mavp":
                args = ["2", "30"]
            if c["name"] in ("pivothigh", "pivotlow"):
                args = ["14", "2"]
            text = c["name"] + ("." + o["sub"] if o["sub"] else "") + (":" + ",".join(args) if args else "")
            out.append(text + required.get(c["name"], ""))
    out += ["style." + p["name"] for p in cat["patterns"]]
    return out


def every(show_all):
    rng = np.random.default_rng(11)
    close = 100.0 + np.cumsum(rng.integers(-40, 41, N)) / 100.0
    opn = np.concatenate([[close[0]], close[:-1]])
    data = {"open": opn, "high": np.maximum(opn, close) + rng.integers(0, 30, N) / 100.0,
            "low": np.minimum(opn, close) - rng.integers(0, 30, N) / 100.0, "close": close,
            "volume": rng.integers(1, 50, N) * 100.0}
    frame = pelmo.DataFrame(data)
    rows = []
    for text in every_text():
        def first_read():
            df = frame.copy()
            return df[text]

        t_exec = best(lambda: frame.exec(text), number=1)
        t_read = best(first_read, number=1)
        rows.append((t_read / t_exec, text, t_exec, t_read))
    rows.sort(reverse=True)
    ratios = [r[0] for r in rows]
    print(f"every output and pattern ({len(rows)} texts) over {N} rows: first read / exec"
          f"  median {statistics.median(ratios):.2f}  largest {ratios[0]:.2f}"
          f"  above 1.2: {sum(r > 1.2 for r in ratios)}")
    for ratio, text, t_exec, t_read in rows if show_all else rows[:12]:
        print(f"  {text:34s} exec {t_exec * 1e3:8.2f} ms   first read {t_read * 1e3:8.2f} ms   ratio {ratio:5.2f}")


if __name__ == "__main__":
    sections = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not sections or "main" in sections:
        main()
    if not sections or "every" in sections:
        every("--all" in sys.argv)

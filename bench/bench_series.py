"""Series operators, the pair statistics corr and cov, and item access on 1e6
rows against pandas and NumPy (the floor): best-of-N per call, all in the same
run, with the ratios pelmo / pandas and pelmo / NumPy (below 1 is faster).

Run: .venv/bin/python bench/bench_series.py
The machine may be shared: compare figures of one run only.
"""

import operator as o
import timeit

import numpy as np
import pandas as pd

import benchmode
from pelmo import pelmo_rs as rs

N = benchmode.rows(1_000_000)
REPEAT = benchmode.repeats(7)
S = rs._testing.series


def best(fn, number=5):
    number = benchmode.calls(number)
    return min(timeit.repeat(fn, repeat=REPEAT, number=number)) / number


def main():
    rng = np.random.default_rng(7)
    a = rng.standard_normal(N)
    b = rng.standard_normal(N) + 3.0
    ia = rng.integers(-(10**9), 10**9, N)
    ib = rng.integers(-(10**9), 10**9, N)
    ba = rng.random(N) < 0.5
    bb = rng.random(N) < 0.5
    sa, sb = S(a), S(b, index=None)
    # Operands of one frame share one index object; here the indexes are
    # equal range indexes.
    pa, pb = pd.Series(a), pd.Series(b)
    sia, sib, pia, pib = S(ia), S(ib), pd.Series(ia), pd.Series(ib)
    sba, sbb, pba, pbb = S(ba), S(bb), pd.Series(ba), pd.Series(bb)

    cases = [
        ("f64 + f64", o.add, (sa, sb), (pa, pb), (a, b)),
        ("f64 - f64", o.sub, (sa, sb), (pa, pb), (a, b)),
        ("f64 * f64", o.mul, (sa, sb), (pa, pb), (a, b)),
        ("f64 / f64", o.truediv, (sa, sb), (pa, pb), (a, b)),
        ("f64 // f64", o.floordiv, (sa, sb), (pa, pb), (a, b)),
        ("f64 < f64", o.lt, (sa, sb), (pa, pb), (a, b)),
        ("f64 == f64", o.eq, (sa, sb), (pa, pb), (a, b)),
        ("f64 + 1.0", o.add, (sa, 1.0), (pa, 1.0), (a, 1.0)),
        ("f64 < 0.5", o.lt, (sa, 0.5), (pa, 0.5), (a, 0.5)),
        ("i64 + i64", o.add, (sia, sib), (pia, pib), (ia, ib)),
        ("bool & bool", o.and_, (sba, sbb), (pba, pbb), (ba, bb)),
    ]
    print(f"{'operation':<14} {'pelmo':>10} {'pandas':>10} {'numpy':>10} {'/pandas':>8} {'/numpy':>7}")
    for name, op, ours, theirs, floor in cases:
        t0 = best(lambda: op(*ours))
        t1 = best(lambda: op(*theirs))
        t2 = best(lambda: op(*floor))
        print(f"{name:<14} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:8.2f}ms {t0 / t1:8.2f} {t0 / t2:7.2f}")
    t0, t1, t2 = best(lambda: ~sba), best(lambda: ~pba), best(lambda: ~ba)
    print(f"{'~bool':<14} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:8.2f}ms {t0 / t1:8.2f} {t0 / t2:7.2f}")
    # The pair statistics: NumPy's corrcoef and cov of the two rows.
    for name, ours, theirs, floor in [("s.corr(o)", lambda: sa.corr(sb), lambda: pa.corr(pb),
                                       lambda: np.corrcoef(a, b)[0, 1]),
                                      ("s.cov(o)", lambda: sa.cov(sb), lambda: pa.cov(pb), lambda: np.cov(a, b)[0, 1])]:
        t0, t1, t2 = best(ours), best(theirs), best(floor)
        print(f"{name:<14} {t0 * 1e3:8.2f}ms {t1 * 1e3:8.2f}ms {t2 * 1e3:8.2f}ms {t0 / t1:8.2f} {t0 / t2:7.2f}")

    items()


def items():
    """One-cell reads and writes, mask reads and duplicated, against the
    pandas call doing the same job."""
    rng = np.random.default_rng(11)
    values = rng.standard_normal(N)
    days = np.arange(N, dtype=np.int64) * 60_000_000_000 + 1_700_000_000_000_000_000
    days = days.astype("datetime64[ns]")
    names = np.array([f"k{i:07d}" for i in range(N)], dtype=object)
    sd, pd_d = S(values, index=days), pd.Series(values, index=pd.DatetimeIndex(days))
    ss, pd_s = S(values, index=list(names)), pd.Series(values, index=names)
    sw, pw = S(values.copy()), pd.Series(values.copy())
    mask = rng.random(N) < 0.5
    i = N // 2 + 17
    day = pd.Timestamp(days[i])
    name = names[i]
    ints = rng.integers(0, 1000, N)
    si, pi = S(ints), pd.Series(ints)

    def one(fn):
        return best(fn, number=20_000)

    cases = [
        ("s[i]", one(lambda: sd[i]), one(lambda: pd_d.iat[i])),
        ("s[label] dt", one(lambda: sd[day]), one(lambda: pd_d.at[day])),
        ("s[label] str", best(lambda: ss[name], number=20), best(lambda: pd_s.at[name], number=20)),
        ("s[mask]", best(lambda: sd[mask]), best(lambda: pd_d[mask])),
        ("s[i] = v", one(lambda: sw.__setitem__(i, 1.5)), one(lambda: pw.iat.__setitem__(i, 1.5))),
        ("duplicated", best(lambda: rs._testing.duplicated(si, "first")), best(lambda: pi.duplicated())),
    ]
    print()
    print(f"{'item access':<14} {'pelmo':>10} {'pandas':>10} {'/pandas':>8}")
    for name_, ours, theirs in cases:
        print(f"{name_:<14} {ours * 1e6:8.2f}us {theirs * 1e6:8.2f}us {ours / theirs:8.2f}")


if __name__ == "__main__":
    main()

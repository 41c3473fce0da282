"""Sliding-window sums, means and spreads keep no trace of the values that
have left their window and lose no digits at high price levels: the window
statistics of series and the directive commands built on them, against
correctly rounded references (math.fsum, an exact variance), and a live
column continued over appended rows equal to a fresh frame's bit for bit."""

import math
from fractions import Fraction

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

DF = rs.DataFrame
NAN = float("nan")
INF = float("inf")
EPS = 2.0**-52

# Prices near 0.001 with one bad tick; prices near 1e8 moving by cents.
TICK = [0.001, 0.0012, 1e12, 0.0011, 0.0014, 0.0016, 0.0013, 0.0017]
LEVEL = [100000000.01, 100000000.02, 100000000.015, 100000000.012, 100000000.018, 100000000.011,
         100000000.019, 100000000.016]
GAPPED = [1.0, 2.0, NAN, 4.0, 5.0]
SPIKE = [1.0, INF, 1.0, 1.0]


def pairs(xs, f):
    return [NAN] + [f(a, b) for a, b in zip(xs, xs[1:])]


def directive(key, xs):
    return lambda: DF({"close": xs})[key].to_list()


def rolling(name, xs, window):
    return lambda: getattr(DF({"x": xs})["x"].rolling(window), name)().to_list()


# (what, computed, expected, tolerance in ulps of the expected value)
CASES = [
    ("rolling(2).sum after 1e16", rolling("sum", [1e16, 1.0, 1.0, 1.0, 1.0], 2), [NAN, 1e16, 2.0, 2.0, 2.0], 0),
    ("ma:2 after a bad tick", directive("ma:2", TICK), pairs(TICK, lambda a, b: (a + b) / 2), 0),
    ("sum:2 after a bad tick", directive("sum:2", TICK), pairs(TICK, lambda a, b: a + b), 0),
    ("rolling(2).mean after a bad tick", rolling("mean", TICK, 2), pairs(TICK, lambda a, b: (a + b) / 2), 0),
    ("stddev:5 near 1e8", directive("stddev:5", LEVEL),
     [NAN] * 4 + [0.003687817175207387, 0.0034292847680661397, 0.003162276529254815, 0.0031874744698546327], 2),
    ("var:5 near 1e8", directive("var:5", LEVEL),
     [NAN] * 4 + [1.3599995517754593e-05, 1.1759994020490438e-05, 9.99999284747588e-06, 1.0159993495975072e-05], 4),
    ("boll.upper:5 near 1e8", directive("boll.upper:5", LEVEL),
     [NAN] * 4 + [100000000.02237563, 100000000.02205858, 100000000.02132456, 100000000.02157494], 2),
    # The rules for missing values are those of each command.
    ("ma:2 with a gap", directive("ma:2", GAPPED), [NAN, 1.5, NAN, NAN, 4.5], 0),
    ("boll.upper:2,1 with a gap", directive("boll.upper:2,1", GAPPED), [NAN, 2.0, NAN, NAN, 5.0], 0),
    ("sum:2 with a gap", directive("sum:2", GAPPED), [NAN, 3.0, NAN, NAN, NAN], 0),
    ("stddev:2 with a gap", directive("stddev:2", GAPPED), [NAN, 0.5, NAN, NAN, NAN], 0),
    ("rolling(2).sum with a gap", rolling("sum", GAPPED, 2), [NAN, 3.0, NAN, NAN, 9.0], 0),
    # An infinity reaches the windows that hold it, no further.
    ("sum:2 over an infinity", directive("sum:2", SPIKE), [NAN, INF, INF, 2.0], 0),
    ("var:2 over an infinity", directive("var:2", SPIKE), [NAN, NAN, NAN, 0.0], 0),
    ("ma:2 over an infinity", directive("ma:2", SPIKE), [NAN, INF, INF, 1.0], 0),
]


@pytest.mark.parametrize("what,computed,expected,ulps", CASES, ids=[c[0] for c in CASES])
def test_cases(what, computed, expected, ulps):
    got = computed()
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if math.isnan(e) or math.isinf(e):
            assert g == e or (math.isnan(g) and math.isnan(e)), (got, expected)
        else:
            assert abs(g - e) <= ulps * math.ulp(e), (got, expected)


# ---- against correctly rounded references ------------------------------------------


def dataset(kind, n=300, seed=7):
    rng = np.random.default_rng(seed)
    if kind == "tick":  # prices near 0.001, bad ticks of 1e12
        x = 0.001 + rng.integers(0, 20, n) * 1e-5
        x[rng.random(n) < 0.02] = 1e12
    elif kind == "walk60k":  # a random walk near 60,000 in steps of 0.05
        x = 60000.0 + np.cumsum(rng.choice([-0.05, 0.05], n))
    elif kind == "walk1m":  # near 1e6 in steps of 1, with spikes
        x = 1e6 + np.cumsum(rng.choice([-1.0, 1.0], n))
        x[rng.random(n) < 0.02] *= 1e6
    else:  # both signs around 0, spikes of 1e15
        x = rng.standard_normal(n)
        x[rng.random(n) < 0.03] = rng.choice([-1e15, 1e15], 1)
    return [float(v) for v in x]


KINDS = ["tick", "walk60k", "walk1m", "signs"]
WINDOWS = [2, 5, 20]


def windows(x, p):
    return [x[i + 1 - p:i + 1] for i in range(p - 1, len(x))]


def exact_var(w):
    m = sum(map(Fraction, w)) / len(w)
    return sum((Fraction(v) - m) ** 2 for v in w) / len(w), m


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("p", WINDOWS)
def test_sums_and_means_against_fsum(kind, p):
    x = dataset(kind)
    df = DF({"close": x})
    got = {
        "rolling sum": df["close"].rolling(p).sum().to_list(),
        "rolling mean": df["close"].rolling(p).mean().to_list(),
        "sum": df[f"sum:{p}"].to_list(),
        "ma": df[f"ma:{p}"].to_list(),
    }
    for name, values in got.items():
        assert all(math.isnan(v) for v in values[:p - 1]), name
        for i, w in enumerate(windows(x, p), start=p - 1):
            # The error of adding p numbers: a value that has left the window
            # adds nothing to it.
            bound = p * EPS * math.fsum(map(abs, w))
            want = math.fsum(w)
            if "mean" in name or name == "ma":
                want, bound = want / p, 2 * bound / p
            assert abs(values[i] - want) <= bound, (name, i, values[i], want)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("p", WINDOWS)
def test_spreads_against_exact_variance(kind, p):
    x = dataset(kind)
    df = DF({"close": x})
    var, sd = df[f"var:{p}"].to_list(), df[f"stddev:{p}"].to_list()
    upper, width = df[f"boll.upper:{p},2"].to_list(), df[f"bbw:{p}"].to_list()
    # A window's deviations from one of its values hold no large common
    # part: the relative error stays within a few times the window's ulps.
    tol = 8 * p * EPS
    for i, w in enumerate(windows(x, p), start=p - 1):
        v, m = exact_var(w)
        fv = float(v)
        assert abs(var[i] - fv) <= tol * fv + 1e-300, (i, var[i], fv)
        s = math.sqrt(fv)
        assert abs(sd[i] - s) <= tol * s + 1e-300, (i, sd[i], s)
        # The mean is exact to a few ulps of the window's magnitudes.
        mt = 4 * EPS * math.fsum(map(abs, w))
        band = float(m) + 2 * s
        assert abs(upper[i] - band) <= mt + 2 * tol * s + 2 * EPS * abs(band), (i, upper[i], band)
        if abs(float(m)) > 2 * mt:
            bw = 4 * s / float(m)
            assert abs(width[i] - bw) <= abs(bw) * (2 * tol + 2 * mt / abs(float(m))), (i, width[i], bw)


@pytest.mark.parametrize("level,step", [(60000.0, 0.05), (1e6, 1.0)], ids=["near 60,000", "near 1e6"])
def test_no_drift_over_long_series(level, step):
    # However many rows have passed, a window's error is that of its own
    # rows: late windows are as exact as early ones, and the expanding sum
    # stays compensated.
    n, p = 200_000, 20
    rng = np.random.default_rng(11)
    x = level + np.cumsum(rng.choice([-step, step], n))
    df = DF({"close": x})
    ma, sm, sd = df[f"ma:{p}"].to_numpy(), df[f"sum:{p}"].to_numpy(), df[f"stddev:{p}"].to_numpy()
    upper = df[f"boll.upper:{p}"].to_numpy()
    rsum, rmean = df["close"].rolling(p).sum().to_numpy(), df["close"].rolling(p).mean().to_numpy()
    esum = df["close"].expanding().sum().to_numpy()
    rows = sorted(set(rng.integers(p, n, 40).tolist()) | set(range(n - 5, n)))
    tol = 8 * p * EPS
    for i in rows:
        w = x[i + 1 - p:i + 1].tolist()
        total, scale = math.fsum(w), math.fsum(map(abs, w))
        assert abs(sm[i] - total) <= p * EPS * scale and abs(rsum[i] - total) <= p * EPS * scale, i
        assert abs(ma[i] - total / p) <= 2 * EPS * scale and abs(rmean[i] - total / p) <= 2 * EPS * scale, i
        v, m = exact_var(w)
        s = math.sqrt(float(v))
        assert abs(sd[i] - s) <= tol * s, (i, sd[i], s)
        assert abs(upper[i] - (float(m) + 2 * s)) <= 4 * EPS * scale / p + 2 * tol * s, i
        whole = math.fsum(x[:i + 1].tolist())
        assert abs(esum[i] - whole) <= 4 * EPS * abs(whole), (i, esum[i], whole)


# ---- continuation on a live frame ---------------------------------------------------


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


KEYS = ["ma:7", "sum:3", "var:4", "stddev:6", "boll.upper:5,1.5", "boll.lower:9", "bbw:8", "close - ma:4"]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_live_column_continues_bit_for_bit(key, seed):
    rng = np.random.default_rng(seed)
    x = dataset("walk60k", n=160, seed=seed)
    x[int(rng.integers(40, 120))] = 1e12  # a bad tick
    x[int(rng.integers(40, 120))] = NAN  # and a gap
    want = DF({"close": x})[key].to_list()
    for split in sorted(rng.choice(np.arange(10, 150), 4, replace=False)):
        live = DF({"close": x[:split]})
        live[key]
        at = int(split)
        while at < len(x):
            step = int(rng.integers(1, 12))
            if step == 1:
                live.append({"close": x[at]})
            else:
                live.append(DF({"close": x[at:at + step]}))
            at += step
            assert same_bits(live[key].to_list(), want[:min(at, len(x))]), (split, at)

"""The moments of Series and DataFrame columns (mean, var, std, sem, cov,
corr and describe's mean and std) against exact rational arithmetic: within
a few ulps at every price level, with and without missing values; tiny
deviations read as the normal numbers they are, and a flat column reads an
exact 0."""

import math
import sys
from decimal import Decimal, getcontext
from fractions import Fraction

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

S = rs._testing.series
DF = rs.DataFrame
NAN = float("nan")
EPS = 2.0 ** -52


def cents(level, n, seed, missing):
    """Cent prices stepping a cent or standing still, about `level`; with a
    twentieth of the rows missing where asked (the rows differ by seed)."""
    rng = np.random.default_rng(seed)
    x = np.round(level + np.cumsum(rng.choice([-1, 0, 0, 1], n)) * 0.01, 2)
    if missing:
        x[rng.random(n) < 0.05] = NAN
    return x


def fsqrt(q):
    """The square root of a non-negative Fraction, correctly rounded well
    below an ulp, whatever its size."""
    getcontext().prec = 60
    return float((Decimal(q.numerator) / Decimal(q.denominator)).sqrt())


class Exact:
    """The exact moments of the present values (pairs) of x and y."""

    def __init__(self, x, y=None):
        y = x if y is None else y
        take = ~np.isnan(x) & ~np.isnan(y)
        self.xs, ys = [list(map(Fraction, v[take].tolist())) for v in (x, y)]
        n = self.n = len(self.xs)
        self.mx, my = sum(self.xs) / n, sum(ys) / n
        self.vx = sum((a - self.mx) ** 2 for a in self.xs) / (n - 1)
        vy = sum((b - my) ** 2 for b in ys) / (n - 1)
        self.cov = sum((a - self.mx) * (b - my) for a, b in zip(self.xs, ys)) / (n - 1)
        sign = 1.0 if self.cov >= 0 else -1.0
        self.corr = sign * fsqrt(self.cov ** 2 / (self.vx * vy)) if self.vx * vy else NAN

    def std(self):
        return fsqrt(self.vx)

    def sem(self):
        return fsqrt(self.vx / self.n)


def ulps(got, want):
    return abs(float(got) - want) / math.ulp(want)


# Every level in float64; float32 columns (which widen to float64 before
# any sum) where their 24 bits hold cents.
CASES = [(level, missing, "float64") for level in (1.0, 1e4, 1e6, 1e10, 1e12) for missing in (False, True)]
CASES += [(level, missing, "float32") for level in (1.0, 1e4) for missing in (False, True)]


@pytest.mark.parametrize("level, missing, dtype", CASES)
def test_moments_within_ulps_of_exact_at_every_level(level, missing, dtype):
    n = 3000
    x = cents(level, n, 1, missing).astype(dtype)
    # y follows x closely (a correlation near 0.9): cov and corr are then
    # well away from 0 and their ulps measure them.
    y = (x + cents(0.0, n, 2, missing) * 0.5).astype(dtype)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    ex, ey, exy = Exact(x64), Exact(y64), Exact(x64, y64)
    sx, sy = S(x), S(y)
    frame = DF({"x": x, "y": y})
    fx, dx = frame.describe()["x"].to_list(), sx.describe().to_list()
    # (exact value, values in float64, values a float32 series rounds to
    # float32: within an ulp of float32 of the exact value)
    checks = {
        "mean": (float(ex.mx), [frame.mean().to_list()[0], fx[1], dx[1]], [sx.mean()]),
        "var": (float(ex.vx), [frame.var().to_list()[0], frame.cov()["x"].to_list()[0]], [sx.var()]),
        "std": (ex.std(), [frame.std().to_list()[0], fx[2], dx[2]], [sx.std()]),
        "sem": (ex.sem(), [frame.sem().to_list()[0]], [sx.sem()]),
        "cov": (float(exy.cov), [sx.cov(sy), frame.cov()["y"].to_list()[0]], []),
        "corr": (exy.corr, [sx.corr(sy), frame.corr()["y"].to_list()[0]], []),
    }
    for name, (want, wide, boxed) in checks.items():
        if dtype == "float64":
            wide, boxed = wide + boxed, []
        for got in wide:
            assert ulps(got, want) <= 4, (name, float(got), want)
        for got in boxed:
            assert abs(float(got) - want) <= abs(want) * 2.0 ** -23, (name, float(got), want)
    # The covariance matrix's diagonal is the variance, bit for bit.
    if dtype == "float64":
        assert frame.cov()["y"].to_list()[1] == sy.var()


# Deviations of about 1e-170 (or 1e-305): their squares fall below the
# doubles, the deviation itself does not. A flat column (of any value, with missing rows)
# reads an exact 0; squares past the largest double read their value.
@pytest.mark.parametrize("values", [
    [1e-170, 2e-170, 3e-170],
    [3e-170, NAN, 1e-170, 2.5e-170, NAN, 2e-170] * 400,
    [5e-160 + k * 1e-170 for k in range(5)],
    [1e-305, 2e-305, NAN, 3e-305],
    [1e300, -1e300, 5e299, NAN],
    [0.1] * 3,
    [0.1, NAN, 0.1, 0.1] * 600,
    [-7.25e-200] * 5,
])
def test_tiny_deviations_read_and_flat_columns_read_zero(values):
    v = np.array(values)
    e = Exact(v)
    s = S(v)
    frame = DF({"v": v})
    stds = [s.std(), s.describe().to_list()[2], frame.std().to_list()[0], frame.describe()["v"].to_list()[2]]
    sems = [s.sem(), frame.sem().to_list()[0]]
    if e.vx == 0:
        assert [float(x) for x in stds + sems + [s.var()]] == [0.0] * 7
        assert float(s.mean()) == e.mx == frame.mean().to_list()[0]
        assert math.isnan(s.corr(S(np.arange(len(v), dtype=np.float64))))
        return
    assert sys.float_info.min < e.std() < sys.float_info.max
    for got in stds:
        assert ulps(got, e.std()) <= 4, (float(got), e.std())
    for got in sems:
        assert ulps(got, e.sem()) <= 4, (float(got), e.sem())


# An infinity leaves the mean infinite (or NaN) and the spread NaN, on every
# road, a flat column of infinities included.
@pytest.mark.parametrize("values, mean", [([1.0, math.inf, 2.0], math.inf), ([math.inf, math.inf], math.inf),
                                          ([-math.inf, 1.0, math.inf, NAN], NAN)])
def test_an_infinity_makes_the_spread_nan(values, mean):
    v = np.array(values)
    s, frame = S(v), DF({"v": v, "w": np.arange(len(v), dtype=np.float64)})
    spreads = [s.var(), s.std(), s.sem(), s.describe().to_list()[2], frame.var().to_list()[0],
               frame.std().to_list()[0], frame.cov()["v"].to_list()[0], frame.cov()["w"].to_list()[0],
               s.cov(S(np.arange(len(v), dtype=np.float64)))]
    assert all(math.isnan(float(x)) for x in spreads), spreads
    assert float(s.mean()) == mean or math.isnan(float(s.mean())) and math.isnan(mean)

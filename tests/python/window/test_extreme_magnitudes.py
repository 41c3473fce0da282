"""The correlation, skewness and kurtosis are free of the prices' unit: at
prices far above or below 1, where the products and powers of their
deviations leave the range of doubles, they read what they read at 1; the
variances and deviations (whole-sample, expanding, rolling over windows that
drop no row, exponentially weighted), the whole-sample and exponentially
weighted covariances, and the sliding variance, deviation and bands read that
value in the prices' unit wherever it is a normal number. A bad tick
on the first row of a block of the sliding windows costs them no digits."""

import math
from fractions import Fraction

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

DF = rs.DataFrame


def walk(n=120, seed=5):
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, n)))
    return {"close": close, "open": close * np.exp(rng.normal(0.0, 0.002, n))}


OUTPUTS = ("correl:14@close,open", "skew:14", "kurt:14")
SCALES = (1e-150, 1e-100, 1e-80, 1e80, 1e100, 1e150)


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name", OUTPUTS)
def test_reads_as_at_unit_prices(name, scale):
    bars = walk()
    want = DF(bars)[name].to_numpy()[13:]
    got = DF({k: v * scale for k, v in bars.items()})[name].to_numpy()[13:]
    assert np.isfinite(want).all()
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def col(values):
    return DF({"v": values})["v"]


def series_walk(n=1100, seed=9):
    """A walk and a close companion (correlation near 0.99), and a skewed
    series: long enough for the windows past 1,024 rows."""
    rng = np.random.default_rng(seed)
    x = 50.0 + np.cumsum(rng.normal(size=n))
    return {"x": x, "y": x + rng.normal(0.0, 0.3, n), "z": rng.gamma(2.0, size=n)}


# Every correlation and moment path beside the directive's, as a column (or
# one number) of the scaled series.
PATHS = {
    "Series.corr": lambda s: s["x"].corr(s["y"]),
    "DataFrame.corr": lambda s: DF({"x": s["x"].to_numpy(), "y": s["y"].to_numpy()}).corr()["y"].to_numpy(),
    "Series.skew": lambda s: s["z"].skew(),
    "Series.kurt": lambda s: s["z"].kurt(),
    "rolling.corr": lambda s: s["x"].rolling(10).corr(s["y"]).to_numpy(),
    "rolling.corr over the rows": lambda s: s["x"].rolling(5000, min_periods=2).corr(s["y"]).to_numpy(),
    "expanding.corr": lambda s: s["x"].expanding().corr(s["y"]).to_numpy(),
    "rolling.skew": lambda s: s["z"].rolling(20).skew().to_numpy(),
    "rolling.kurt over the rows": lambda s: s["z"].rolling(5000, min_periods=4).kurt().to_numpy(),
    "expanding.skew": lambda s: s["z"].expanding().skew().to_numpy(),
    "expanding.kurt": lambda s: s["z"].expanding().kurt().to_numpy(),
    "correl": lambda s: pair_frame(s)["correl:10@x,y"].to_numpy(),
    "correl of two rows": lambda s: pair_frame(s)["correl:2@x,y"].to_numpy(),
    "ewm.corr": lambda s: s["x"].ewm(span=10).corr(s["y"]).to_numpy(),
    "ewm.corr of a multiple": lambda s: s["x"].ewm(span=2).corr(s["x"] * 3.0).to_numpy(),
    "ewm.cov": lambda s: s["x"].ewm(span=10).cov(s["y"]).to_numpy(),
    "ewm.var": lambda s: s["z"].ewm(alpha=0.05, adjust=False).var().to_numpy(),
    "ewm.std": lambda s: s["x"].ewm(halflife=4.0).std(bias=True).to_numpy(),
    "Series.cov": lambda s: s["x"].cov(s["y"]),
    "Series.var": lambda s: s["x"].var(),
    "Series.std": lambda s: s["z"].std(),
    "DataFrame.cov": lambda s: DF({"x": s["x"].to_numpy(), "y": s["y"].to_numpy()}).cov()["y"].to_numpy(),
    "rolling.std over the rows": lambda s: s["z"].rolling(5000, min_periods=2).std().to_numpy(),
    "expanding.var": lambda s: s["z"].expanding().var().to_numpy(),
    "expanding.std": lambda s: s["x"].expanding().std().to_numpy(),
    "var": lambda s: pair_frame(s)["var:20@x"].to_numpy(),
    "stddev": lambda s: pair_frame(s)["stddev:20@x"].to_numpy(),
    "boll.upper": lambda s: pair_frame(s)["boll.upper:20@x"].to_numpy(),
}
CORRELATIONS = {name for name in PATHS if "corr" in name}
# The paths whose values carry the unit: the power of the scale in them.
IN_UNITS = {"ewm.cov": 2, "ewm.var": 2, "ewm.std": 1, "var": 2, "stddev": 1, "boll.upper": 1}
IN_UNITS.update({"Series.cov": 2, "Series.var": 2, "Series.std": 1, "DataFrame.cov": 2,
                 "rolling.std over the rows": 1, "expanding.var": 2, "expanding.std": 1})


def pair_frame(s):
    return DF({"x": s["x"].to_numpy(), "y": s["y"].to_numpy()})


# 1e153: squares of deviations near the largest double, the variance itself
# a normal number; 1e154: a covariance near it, or past it.
@pytest.mark.parametrize("scale", (1e-160, 1e-100, 1e-80, 1e76, 1e100, 1e150, 1e153, 1e154, 1e160))
@pytest.mark.parametrize("path", PATHS)
def test_correlations_and_moments_read_as_at_unit_values(path, scale):
    raw = series_walk()
    want = np.asarray(PATHS[path]({k: col(v) for k, v in raw.items()}), dtype=np.float64)
    got = np.asarray(PATHS[path]({k: col(v * scale) for k, v in raw.items()}), dtype=np.float64)
    assert np.isnan(got).tolist() == np.isnan(want).tolist()
    power = IN_UNITS.get(path, 0)
    with np.errstate(over="ignore", under="ignore"):
        for _ in range(power):
            want = want * scale
    # Where the value itself is a normal number (or past the largest one).
    held = ~(np.abs(want) < np.finfo(np.float64).tiny)
    np.testing.assert_allclose(got[held], want[held], rtol=1e-9, atol=0.0 if power else 1e-12)
    if path in CORRELATIONS:
        assert np.all(np.abs(got[~np.isnan(got)]) <= 1.0)


# A bad tick of 1e12 times the rest on the first row of a block of the
# sliding windows (blocks of p rows from the first row): every window that
# holds it reads its exact value within a few ulps, at unit prices and far
# above them (where the variance itself passes the largest double: inf).
@pytest.mark.parametrize("scale", (1.0, 1e200))
@pytest.mark.parametrize("name", ("stddev:100", "var:100", "boll.upper:100"))
def test_a_bad_tick_on_a_blocks_first_row_costs_no_digits(name, scale):
    p = 100
    x = series_walk(3 * p)["x"]
    x[2 * p] *= 1e12
    got = DF({"close": x * scale})[name].to_numpy()
    unit = Fraction(scale)
    for i in range(2 * p, 3 * p):
        w = [Fraction(v) for v in x[i + 1 - p:i + 1]]
        mean = sum(w) / p
        sd = math.sqrt(sum((v - mean) ** 2 for v in w) / p)
        want = {"stddev": sd, "var": sd * sd, "boll.upper": float(mean) + 2.0 * sd}[name.split(":")[0]]
        power = 2 if name.startswith("var") else 1
        if power == 2 and scale > 1.0:
            assert got[i] == math.inf
            continue
        assert abs(Fraction(got[i]) / unit ** power - Fraction(want)) <= Fraction(4e-15) * abs(Fraction(want))

"""The correlation, skewness and kurtosis are free of the prices' unit: at
prices far above or below 1, where the products and powers of their
deviations leave the range of doubles, they read what they read at 1; an
exponentially weighted deviation, variance and covariance, and the sliding
variance, deviation and bands, read that value in the prices' unit wherever
it is a normal number."""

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
    "var": lambda s: pair_frame(s)["var:20@x"].to_numpy(),
    "stddev": lambda s: pair_frame(s)["stddev:20@x"].to_numpy(),
    "boll.upper": lambda s: pair_frame(s)["boll.upper:20@x"].to_numpy(),
}
CORRELATIONS = {name for name in PATHS if "corr" in name}
# The paths whose values carry the unit: the power of the scale in them.
IN_UNITS = {"ewm.cov": 2, "ewm.var": 2, "ewm.std": 1, "var": 2, "stddev": 1, "boll.upper": 1}


def pair_frame(s):
    return DF({"x": s["x"].to_numpy(), "y": s["y"].to_numpy()})


# 1e153: squares of deviations near the largest double, the variance itself
# a normal number.
@pytest.mark.parametrize("scale", (1e-160, 1e-100, 1e-80, 1e76, 1e100, 1e150, 1e153, 1e160))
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

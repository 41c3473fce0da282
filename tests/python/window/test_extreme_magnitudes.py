"""The correlation, skewness and kurtosis are free of the prices' unit: at
prices far above or below 1, where the products and powers of their
deviations leave the range of doubles, they read what they read at 1."""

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

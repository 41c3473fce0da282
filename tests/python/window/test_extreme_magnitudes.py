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


# The expanding spreads and a rolling window wider than the series, every
# row against its exact value within a few units in the last place: on
# columns whose deviations span more than the squares of doubles can (a row
# whose sums left the normal doubles is formed again at the scale of its own
# deviations, not of the whole column's), and on cent prices far from zero,
# the first rows as exact as the later ones.
def tiny_steps_then_a_tick(n=1300, seed=3):
    """Values near 1e-160 moving by 1e-163, then a tick of 1 (deviations
    spanning about 1e163), with a few missing rows."""
    rng = np.random.default_rng(seed)
    x = 1e-160 + np.cumsum(rng.choice([-1.0, 1.0], n)) * 1e-163
    x[1200] = 1.0
    x[[7, 1030, 1250]] = np.nan
    return x


def three_levels(n=1300, seed=4):
    """Near 1e-298 moving by 1e-300, from row 1,100 near 1e-160 moving by
    1e-163, a tick of 1 at row 1,250: three scales, each far from the next."""
    rng = np.random.default_rng(seed)
    steps = np.cumsum(rng.choice([-1.0, 1.0], n))
    x = 1e-298 + steps * 1e-300
    x[1100:] = 1e-160 + steps[1100:] * 1e-163
    x[1250] = 1.0
    return x


def stuck_then_tiny_steps(n=1300, seed=5):
    """Stuck at 1e-160 past row 1,024, then moving by 1e-163: the rows
    without spread read an exact 0, the later ones their tiny deviation."""
    rng = np.random.default_rng(seed)
    x = np.full(n, 1e-160)
    x[1100:] += np.cumsum(rng.choice([-1.0, 1.0], n - 1100)) * 1e-163
    return x


def cent_walk(n=1300, seed=6, level=100.0):
    """A moderate column: cent prices near 100 that half the time do not move."""
    rng = np.random.default_rng(seed)
    return level + np.cumsum(rng.choice([-1, 0, 0, 1], n)) * 0.01


def cent_walk_at(level):
    """The cent walk near another level: at 1e8 two passes over hundreds of
    rows in row order kept the rounding of their mean (2e-11 of a variance)."""
    def data(n=1300, seed=6):
        return cent_walk(n, seed, level)
    data.__name__ = f"cent_walk_at_{level:g}"
    return data


CENT_WALKS = [cent_walk_at(level) for level in (1.0, 1e4, 1e8)]


def exact_growing_variances(x):
    """The exact sample variance of the present values up to each row as a
    Fraction (None below two present values)."""
    out, s, s2, k = [], Fraction(0), Fraction(0), 0
    for v in x:
        if not math.isnan(v):
            f = Fraction(v)
            s, s2, k = s + f, s2 + f * f, k + 1
        out.append((k, (s2 - s * s / k) / (k - 1) if k > 1 else None))
    return out


def root(q):
    """The square root of a Fraction as a float, within an ulp, at any size."""
    if q == 0:
        return 0.0
    e = (q.numerator.bit_length() - q.denominator.bit_length()) // 2
    return math.ldexp(math.sqrt(float(q / Fraction(4) ** e)), e)


GROWING = {
    "expanding": lambda s: s.expanding(),
    "rolling wider than the series": lambda s: s.rolling(5000, min_periods=1),
}
SPREADS = {
    "var": lambda k, q: float(q),
    "std": lambda k, q: root(q),
    "sem": lambda k, q: root(q / k),
}


@pytest.mark.parametrize("data", (tiny_steps_then_a_tick, three_levels, stuck_then_tiny_steps, cent_walk, *CENT_WALKS),
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("window", GROWING)
@pytest.mark.parametrize("stat", SPREADS)
def test_growing_spreads_read_every_row_at_the_scale_of_its_own_deviations(data, window, stat):
    x = data()
    got = getattr(GROWING[window](col(x)), stat)().to_numpy()
    for i, (k, q) in enumerate(exact_growing_variances(x)):
        if q is None:
            assert math.isnan(got[i]), i
            continue
        want = SPREADS[stat](k, q)
        if q == 0:
            assert got[i] == 0.0, i
            continue
        if want < np.finfo(np.float64).tiny:
            continue  # below the normal doubles (the variance of 1e-163 steps)
        assert abs(got[i] - want) <= 2e-15 * want, (i, got[i], want)


def exact_growing_moments(x, y):
    """The exact skewness, excess kurtosis, covariance (with the deviations'
    scale, the root of the two variances) and correlation of the values up
    to each row from its fourth, as floats (NaN without spread)."""
    out, k = [], 0
    sx, sy, sxy = [Fraction(0)] * 5, [Fraction(0)] * 3, Fraction(0)
    for a, b in zip(x, y):
        fa, fb, k = Fraction(a), Fraction(b), k + 1
        sx = [t + fa ** p for p, t in enumerate(sx)]
        sy = [t + fb ** p for p, t in enumerate(sy)]
        sxy += fa * fb
        m, my = sx[1] / k, sy[1] / k
        c2 = sx[2] / k - m * m
        c3 = sx[3] / k - 3 * m * sx[2] / k + 2 * m ** 3
        c4 = sx[4] / k - 4 * m * sx[3] / k + 6 * m * m * sx[2] / k - 3 * m ** 4
        cy2, cxy = sy[2] / k - my * my, sxy / k - m * my
        row = {}
        if k >= 4:
            row["skew"] = math.sqrt((k - 1) * k) / (k - 2) * math.copysign(root(c3 * c3 / c2 ** 3), c3) if c2 else math.nan
            row["kurt"] = float((k - 1) * ((k + 1) * c4 / (c2 * c2) - 3 * (k - 1)) / ((k - 2) * (k - 3))) if c2 else math.nan
            row["cov"] = (float(cxy * k / (k - 1)), root(c2 * cy2) * k / (k - 1))
            row["corr"] = math.copysign(root(cxy * cxy / (c2 * cy2)), cxy) if c2 and cy2 else math.nan
        out.append(row)
    return out


# Skewness, kurtosis, covariance and correlation take the same blocks: on
# cent prices far from zero every row within a few units in the last place
# of its scale (two passes in row order left the first 1,024 rows' skewness
# 1e-5 off at 1e8, and their covariance 2e-11 of the deviations' scale).
@pytest.mark.parametrize("data", CENT_WALKS, ids=lambda f: f.__name__)
def test_growing_moments_of_cent_prices_far_from_zero(data):
    x = data()
    y = 0.5 * data(seed=9) + 0.3 * x
    e = col(x).expanding()
    got = {"skew": e.skew(), "kurt": e.kurt(), "cov": e.cov(col(y)), "corr": e.corr(col(y))}
    got = {k: v.to_numpy() for k, v in got.items()}
    for i, want in enumerate(exact_growing_moments(x, y)):
        for stat, w in want.items():
            w, unit = w if stat == "cov" else (w, 1.0)
            if math.isnan(w):
                assert math.isnan(got[stat][i]), (stat, i)
            else:
                assert abs(got[stat][i] - w) <= 1e-14 * unit, (stat, i, got[stat][i], w)


# Skewness and kurtosis share the re-form: the rows before the tick read
# what the same rows read scaled by 2^540, where their powers stay normal.
@pytest.mark.parametrize("stat", ("skew", "kurt"))
def test_growing_moments_of_tiny_deviations_before_a_tick(stat):
    x = tiny_steps_then_a_tick()
    got = getattr(col(x).expanding(), stat)().to_numpy()[:1200]
    want = getattr(col(x[:1200] * 2.0 ** 540).expanding(), stat)().to_numpy()
    assert np.isnan(got).tolist() == np.isnan(want).tolist()
    np.testing.assert_allclose(got, want, rtol=1e-12)


# A correlation formed again takes the bands of both series' reaches: the
# rows before the tick read, bit for bit, what they read scaled by 2^540
# (one scale for the whole columns left them NaN), and what the columns cut
# before it read.
def test_growing_correlation_of_tiny_deviations_before_a_tick():
    x = tiny_steps_then_a_tick()
    rng = np.random.default_rng(8)
    y = 1e-160 + np.cumsum(rng.choice([-1.0, 1.0], len(x))) * 1e-163 + 0.5 * (x - 1e-160)
    got = col(x).expanding().corr(col(y)).to_numpy()
    want = col(x[:1200] * 2.0 ** 540).expanding().corr(col(y[:1200] * 2.0 ** 540)).to_numpy()
    assert np.isfinite(want[2:]).sum() > 1100
    np.testing.assert_array_equal(got[:1200], want)
    cut = col(x[:1101]).expanding().corr(col(y[:1101])).to_numpy()
    np.testing.assert_array_equal(cut, got[:1101])


# A row formed again takes the scale its own rows decide: cut before or after
# the tick, the column's rows read the same bits.
@pytest.mark.parametrize("data", (tiny_steps_then_a_tick, three_levels))
@pytest.mark.parametrize("stat", ("var", "std", "sem", "skew"))
def test_growing_rows_formed_again_never_read_the_rows_after_them(data, stat):
    x = data()
    whole = getattr(col(x).expanding(), stat)().to_numpy()
    for k in (1025, 1101, 1201, 1251):
        cut = getattr(col(x[:k]).expanding(), stat)().to_numpy()
        assert cut.tobytes() == whole[:k].tobytes(), k



def exact_rolling_variances(x, window):
    """The exact sample variance of the present values of each row's window
    as a Fraction, with their count (None below two)."""
    pre = [(0, Fraction(0), Fraction(0))]
    for v in x:
        k, s, s2 = pre[-1]
        if not math.isnan(v):
            f = Fraction(v)
            k, s, s2 = k + 1, s + f, s2 + f * f
        pre.append((k, s, s2))
    out = []
    for i in range(len(x)):
        k, s, s2 = (p - q for p, q in zip(pre[i + 1], pre[max(i + 1 - window, 0)]))
        out.append((k, (s2 - s * s / k) / (k - 1) if k > 1 else None))
    return out


# The rolling spreads over windows that drop rows, every full row against
# its exact value, on cent prices from 1 to far from zero with a few missing
# rows: two passes in row order kept the rounding of the window's mean (a
# variance 6.6e-11 off at 1e8 over 20 rows, 5e-3 at 1e12), which the sum of
# the deviations takes out. What is left is the rounding of the sum of the
# squares, one chain in row order: a few ulps over 20 rows, up to about
# 2e-14 of the variance over 1,000.
ROLLING_TOLERANCE = {20: 4e-15, 1000: 3e-14}


@pytest.mark.parametrize("level", (1.0, 1e4, 1e8, 1e12))
@pytest.mark.parametrize("window", ROLLING_TOLERANCE)
@pytest.mark.parametrize("stat", SPREADS)
def test_rolling_spreads_of_cent_prices_at_any_level(stat, window, level):
    x = cent_walk(1300, 6, level)
    x[::41] = np.nan
    got = getattr(col(x).rolling(window, min_periods=2), stat)().to_numpy()
    for i, (k, q) in enumerate(exact_rolling_variances(x, window)):
        if i + 1 < window:
            continue  # the rows before the window fills take the blocks
        want = SPREADS[stat](k, q)
        assert abs(got[i] - want) <= ROLLING_TOLERANCE[window] * want, (i, got[i], want)


def exact_window_moments(x, y, window):
    """Per row: the number of complete pairs in its window, and the exact
    skewness, excess kurtosis, covariance (with the deviations' scale, the
    root of the two variances) and correlation of those pairs as floats,
    from window sums of powers taken as differences of exact prefix sums
    (NaN where a window has too few pairs or no spread)."""
    pre = [(0,) + (Fraction(0),) * 7]
    for a, b in zip(x, y):
        row = pre[-1]
        if not (math.isnan(a) or math.isnan(b)):
            fa, fb = Fraction(a), Fraction(b)
            row = (row[0] + 1,) + tuple(t + u for t, u in zip(row[1:], (fa, fa ** 2, fa ** 3, fa ** 4, fb, fb ** 2,
                                                                          fa * fb)))
        pre.append(row)
    out = []
    for i in range(len(x)):
        k, s1, s2, s3, s4, t1, t2, st = (p - q for p, q in zip(pre[i + 1], pre[max(i + 1 - window, 0)]))
        want = dict.fromkeys(("skew", "kurt", "cov", "corr"), (math.nan, 1.0))
        if k >= 2:
            m, my = s1 / k, t1 / k
            c2, cy2, cxy = s2 / k - m * m, t2 / k - my * my, st / k - m * my
            c3 = s3 / k - 3 * m * s2 / k + 2 * m ** 3
            c4 = s4 / k - 4 * m * s3 / k + 6 * m * m * s2 / k - 3 * m ** 4
            want["cov"] = (float(cxy * k / (k - 1)), root(c2 * cy2) * k / (k - 1))
            if c2 and cy2:
                want["corr"] = (math.copysign(root(cxy * cxy / (c2 * cy2)), cxy), 1.0)
            if k >= 3 and c2:
                want["skew"] = (math.sqrt((k - 1) * k) / (k - 2) * math.copysign(root(c3 * c3 / c2 ** 3), c3), 1.0)
            if k >= 4 and c2:
                want["kurt"] = (float((k - 1) * ((k + 1) * c4 / (c2 * c2) - 3 * (k - 1)) / ((k - 2) * (k - 3))), 1.0)
        out.append((k, want))
    return out


ROLLING_MOMENTS = {
    # name: (window, gate, how a series reads it)
    "rolling(20)": (20, 20, lambda s: s.rolling(20)),
    "rolling(50, min_periods=5)": (50, 5, lambda s: s.rolling(50, min_periods=5)),
    "rolling(100, min_periods=10)": (100, 10, lambda s: s.rolling(100, min_periods=10)),
    "expanding": (10 ** 6, 1, lambda s: s.expanding()),
    "directive": (20, 20, None),
    "frame": (20, 20, None),
}


def moments_read(kind, stat, x, y):
    if kind == "directive":  # skew:20 and kurt:20 of a frame's close
        return DF({"close": x})[f"{stat}:20"].to_numpy()
    if kind == "frame":  # per column, beside another column
        return getattr(DF({"a": y, "b": x}).rolling(20), stat)()["b"].to_numpy()
    w = ROLLING_MOMENTS[kind][2](col(x))
    return (getattr(w, stat)(col(y)) if stat in ("cov", "corr") else getattr(w, stat)()).to_numpy()


# The rolling skewness, kurtosis, covariance and correlation over cent prices
# far from zero with a few missing rows, every row against its exact value:
# two passes in row order kept the rounding of the window's mean (the
# skewness 2.5e-9 off at 1e4, 2e-5 at 1e8 and 0.15 at 1e12; the covariance
# and correlation 1e-3 at 1e12), which the sums of the deviations take out.
@pytest.mark.parametrize("level", (1e4, 1e8, 1e12))
@pytest.mark.parametrize("stat, kind", [(s, k) for s in ("skew", "kurt") for k in ROLLING_MOMENTS]
                         + [(s, k) for s in ("cov", "corr") for k in list(ROLLING_MOMENTS)[:4]])
def test_rolling_moments_of_cent_prices_at_any_level(stat, kind, level):
    x = cent_walk(400, 6, level)
    y = 0.5 * cent_walk(400, 9, level) + 0.5 * x
    x[::37] = np.nan
    y[5::53] = np.nan
    if stat in ("skew", "kurt"):
        y = np.zeros_like(x)  # the pairs are then x's present values
    window, gate = ROLLING_MOMENTS[kind][:2]
    got = moments_read(kind, stat, x, y)
    for i, (k, want) in enumerate(exact_window_moments(x, y, window)):
        w, unit = want[stat]
        if k < gate or math.isnan(w):
            assert math.isnan(got[i]), (i, got[i])
        else:
            assert abs(got[i] - w) <= 1e-12 * max(abs(w), unit), (i, got[i], w)

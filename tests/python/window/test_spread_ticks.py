"""The sliding spreads (`var`, `stddev`, the Bollinger lines, `bbw`, `hv`;
`correl`, `beta` and the regression where said) over tick-size prices: stuck at one level with one-tick prints, a
tick on the first row of a block of the windows' sums (blocks of p rows from
the first row), a bad tick on any row. Their windows' sums are taken about a
value of the window far from a tick where the block's first value is one, so:

- a bad tick on any row, at any block position, costs the windows that hold
  it at most the 4 bits the lean test lets through (exact references:
  fractions);
- the batch, every continuation (any split point, so any block position)
  and the one-row step of a live bar read the same bits;
- prices scaled by a power of two read the same bits times that power (the
  variance: its square) wherever they stay normal numbers."""

import math
import os
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
PRICES = ("open", "high", "low", "close", "volume")
# PELMO_LIVE_PROFILE=long draws many more live feeds than CI does.
LIVE_EXAMPLES = 20000 if os.environ.get("PELMO_LIVE_PROFILE", "ci") == "long" else 25


def bars(close):
    close = np.asarray(close, dtype=np.float64)
    other = np.concatenate([[close[0]], close[:-1]])
    return {"open": other, "high": np.fmax(close, other), "low": np.fmin(close, other), "close": close,
            "volume": np.full(len(close), 1e3)}


def tick_prices(kind, n, p, rng, level=100.0, tick=0.01):
    """Prices of data `kind` over n rows, windows of p rows."""
    rows = np.arange(n)
    if kind == "walk":
        return np.round(level + np.cumsum(rng.choice([-tick, 0.0, tick], n)), 2)
    if kind == "tick50":
        return np.where(rng.random(n) < 1 / 50, level + tick, level)
    if kind == "block":
        return np.where(rows % p == 0, level + tick, level)
    if kind == "block2":  # two bad ticks on a block's first rows
        return np.where(rows % p <= 1, level + tick, level)
    if kind == "before":  # a tick on the last row before each block
        return np.where(rows % p == p - 1, level + tick, level)
    if kind == "twin":  # ticks on each block's first row and two rows before it
        return np.where((rows % p == 0) | (rows % p == p - 2), level + tick, level)
    if kind == "gap":  # a walk that opens each block 100 ticks up (a session's opening gap)
        steps = rng.choice([-tick, 0.0, tick], n) + np.where(rows % p == 0, 100 * tick, 0.0)
        return np.round(level + np.cumsum(steps), 2)
    if kind == "steps":  # one level a block, each 100 ticks above the one before
        return np.round(level + 100 * tick * (rows // p), 2)
    if kind == "edges":  # the first and last bars of each session alternate between bid and ask
        q = rows % (2 * p + 5)
        return np.where(((q < 4) | (q >= 2 * p + 1)) & (q % 2 == 0), level + tick, level)
    if kind == "three":  # one-tick prints on every row a block's windows read a centre from
        j = rows % p
        return np.where((j == 0) | (j == 2) | (j == p - 2), level + tick, level)
    if kind == "bursts":  # bursts of alternating prints
        return np.where((rng.random(n) < 0.05) | (np.roll(rows % 7 == 0, 1) & (rng.random(n) < 0.3)), level + tick,
                        level)
    raise ValueError(kind)


# ---- exact references --------------------------------------------------------

def exact_moments(w):
    w = [Fraction(float(v)) for v in w]
    mean = sum(w) / len(w)
    return mean, sum((v - mean) ** 2 for v in w)


def ulps_off(got, want):
    """|got - want| in ulps of want (want a Fraction, got a float)."""
    if want == 0:
        return 0.0 if got == 0.0 else math.inf
    return float(abs(Fraction(got) - want) / Fraction(math.ulp(float(want))))


def spread_want(name, w, p):
    mean, ss = exact_moments(w)
    var = ss / p
    sd = Fraction(math.sqrt(float(var)))  # correctly rounded from the exact variance's double
    return {"var": var, "stddev": sd, "boll.upper": mean + 2 * sd, "bbw": 4 * sd / mean}[name]


# A bad tick of 1e6 times the rest, or of 1e3, on each position of a block
# of a random walk at a price level of 1e4: every window that holds it reads
# its exact value within a few ulps.
@pytest.mark.parametrize("p", [5, 15, 16, 40])
@pytest.mark.parametrize("name", ["var", "stddev", "boll.upper", "bbw"])
def test_a_bad_tick_on_any_block_position_costs_no_digits(name, p):
    rng = np.random.default_rng(p)
    base = 1e4 + np.cumsum(rng.normal(0.0, 1.0, 4 * p))
    worst = 0.0
    for pos in range(p):
        for size in (1e3, 1e6):
            x = base.copy()
            x[2 * p + pos] *= size
            got = DF(bars(x))[f"{name}:{p}"].to_numpy()
            for i in range(2 * p + pos, min(3 * p + pos, 4 * p)):
                worst = max(worst, ulps_off(got[i], spread_want(name, x[i + 1 - p:i + 1], p)))
    # Sums about a value within 4 deviations of the mean lose at most 4 bits
    # (a lone tick in a window of fewer than 16 rows lies so close); far
    # from it they were 10 bits and more at p = 1000.
    assert worst <= 64, worst


# Bad ticks on every block's first row (each block's windows then take
# their sums about other values, formed beside their own), and on the row
# two before it too (those lean as well, and the windows are settled one by
# one), over blocks of a random walk: every window reads its exact value
# within a few ulps.
@pytest.mark.parametrize("p", [7, 16, 40])
@pytest.mark.parametrize("name", ["var", "stddev", "boll.upper", "bbw"])
@pytest.mark.parametrize("twin", [False, True])
def test_bad_ticks_on_every_block_cost_no_digits(name, p, twin):
    rng = np.random.default_rng(p)
    x = 1e4 + np.cumsum(rng.normal(0.0, 1.0, 6 * p))
    rows = np.arange(len(x))
    x[rows % p == 0] *= 1e3
    if twin:
        x[rows % p == p - 2] *= 1e3
    got = DF(bars(x))[f"{name}:{p}"].to_numpy()
    worst = max(ulps_off(got[i], spread_want(name, x[i + 1 - p:i + 1], p)) for i in range(p - 1, len(x)))
    assert worst <= 64, worst


# A gap on every block's first row (a frame whose blocks start at the
# sessions' opening prints): a block's first windows take their sums about
# the value before the gap, its later ones about their own first value, and
# every window reads its exact value within a few ulps; so where the prices
# stand still between the gaps (windows flat about their first value).
@pytest.mark.parametrize("p", [16, 40])
@pytest.mark.parametrize("name", ["var", "stddev", "boll.upper", "bbw"])
@pytest.mark.parametrize("kind", ["gap", "steps"])
def test_gaps_on_every_block_cost_no_digits(name, p, kind):
    x = tick_prices(kind, 6 * p, p, np.random.default_rng(p), level=1e4)
    got = DF(bars(x))[f"{name}:{p}"].to_numpy()
    worst = max(ulps_off(got[i], spread_want(name, x[i + 1 - p:i + 1], p)) for i in range(p - 1, len(x)))
    assert worst <= 64, worst


# Two equal bad ticks, on a block's first row and on the row two before it:
# the windows that take their sums about another value read the mean about
# that value, not about the tick the two share.
@pytest.mark.parametrize("name", ["boll.upper", "bbw"])
def test_equal_ticks_on_a_block_keep_the_mean(name):
    p = 40
    x = np.full(3 * p, 100.0)
    x[2 * p - 2] = x[2 * p] = 100.01
    got = DF(bars(x))[f"{name}:{p}"].to_numpy()
    worst = max(ulps_off(got[i], spread_want(name, x[i + 1 - p:i + 1], p)) for i in range(p - 1, len(x)))
    assert worst <= 64, worst


def hv_want(x, p, i):
    r = [math.log(x[j] / x[j - 1]) for j in range(i + 1 - p, i + 1)]
    mean, ss = exact_moments(r)
    return math.sqrt(float(ss / (p - 1))) * math.sqrt(252.0)


@pytest.mark.parametrize("p", [10, 60])
def test_hv_with_a_bad_tick_on_any_block_position_costs_no_digits(p):
    rng = np.random.default_rng(3)
    base = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 1e-4, 4 * p)))
    worst = 0.0
    for pos in range(-1, p):
        x = base.copy()
        x[2 * p + pos] *= 1.5
        got = DF(bars(x))[f"hv:{p}"].to_numpy()
        for i in range(2 * p + pos, min(3 * p + pos + 1, 4 * p)):
            want = hv_want(x, p, i)
            worst = max(worst, abs(got[i] - want) / want)
    assert worst <= 8e-16 * 8, worst


def co_sums(u, v):
    """The exact co-spread and spreads of two windows."""
    u = [Fraction(float(a)) for a in u]
    v = [Fraction(float(b)) for b in v]
    mu, mv = sum(u) / len(u), sum(v) / len(v)
    return (sum((a - mu) * (b - mv) for a, b in zip(u, v)), sum((a - mu) ** 2 for a in u),
            sum((b - mv) ** 2 for b in v))


def one_row_return(base, now):
    return 0.0 if abs(base) <= 1e-10 * abs(now) else (now - base) / base


def paired_off(name, x, y, p, i, got):
    """How far the window ending at row i reads from its exact value: the
    correlation absolutely, the slopes relative to their size at a
    correlation of 1 (the root of the ratio of the spreads)."""
    if name == "correl":
        c, sx, sy = co_sums(x[i + 1 - p:i + 1], y[i + 1 - p:i + 1])
        return abs(got - float(c) / math.sqrt(float(sx) * float(sy)))
    if name == "beta":
        rows = range(i + 1 - p, i + 1)
        c, sx, sy = co_sums([one_row_return(x[r - 1], x[r]) for r in rows],
                            [one_row_return(y[r - 1], y[r]) for r in rows])
    else:
        c, sx, sy = co_sums(x[i + 1 - p:i + 1], range(p))
        sx, sy = sy, sx
    return abs(got - float(c / sx)) / math.sqrt(float(sy) / float(sx))


PAIRED = {"correl": "correl:{p}@high,low", "beta": "beta:{p}@high,low", "linearreg_slope": "linearreg_slope:{p}"}


# The correlation, beta (whose returns take a bad price in two rows: up,
# then down) and the regression's slope take each block's windows about
# values near their other rows where the block's first value stands apart:
# a bad tick of 1.5 or 1e3 times the rest on any position of a block reads
# within the rounding of the same windows without it (p of 14 rows on; a
# shorter window keeps its first value, the README says what it costs).
@pytest.mark.parametrize("p", [14, 15, 40, 200])
@pytest.mark.parametrize("name", sorted(PAIRED))
def test_paired_windows_with_a_bad_tick_on_any_block_position(name, p):
    rng = np.random.default_rng(11)
    n = 4 * p + 1
    x0 = 1e4 + np.cumsum(rng.normal(0.0, 1.0, n))
    y = x0 + rng.normal(0.0, 0.5, n)
    # Over 200 rows: the positions whose windows change their kind, and a few
    # windows of each (exact sums of 200 rows are slow).
    positions = range(-2, p) if p < 200 else [-2, -1, 0, 1, 2, 4, 5, 6, 99, 100, 194, 195, 199]
    step = 1 if p < 200 else 23
    worst = 0.0
    for size in (1.5, 1e3):
        for pos in positions:
            x = x0.copy()
            x[2 * p + pos] *= size
            got = DF({"high": x, "low": y, "open": x, "close": x, "volume": np.ones(n)})[PAIRED[name].format(p=p)]
            got = got.to_numpy()
            first = 2 * p + pos + (name == "beta")
            for i in range(max(first, p + 1), min(first + p, n), step):
                worst = max(worst, paired_off(name, x, y, p, i, got[i]))
    # Without the tick these windows read up to 1.3e-15 off; with it about
    # the block's first value, up to 4.5e-15 over 40 rows and 2.5e-14 over 200.
    assert worst <= 2e-15, worst


# ---- batch, continuations and the one-row step --------------------------------

SPREADS = ["var:{p}", "stddev:{p}", "boll.upper:{p}", "boll.lower:{p},1.5", "bbw:{p}", "hv:{p}",
           "correl:{p}@close,open", "beta:{p}@close,open", "linearreg_slope:{p}", "linearreg:{p}", "tsf:{p}"]


def fresh(text, x):
    return DF(bars(x))[text].to_numpy()


def fed(text, x, split, mode, window=None):
    """The column of a frame of the first `split` rows read, then fed the
    rest as one-row dict bars or as frames of a few rows; with `window`, a
    windowed frame whose margin is the text's warm-up, whose visible rows
    are returned."""
    rest = bars(x)
    head = {k: rest[k][:split] for k in PRICES}
    df = DF(head) if window is None else DF(head, window=window, max_lookback=[text])
    df[text]
    at = split
    while at < len(x):
        if mode == "bars":
            df.append({k: float(rest[k][at]) for k in PRICES})
            at += 1
        else:
            step = min(len(x) - at, 1 + at % 7)
            df.append(DF({k: rest[k][at:at + step] for k in PRICES}))
            at += step
        if at % 5 == 0 or at == len(x):
            df[text]
    return df[text].to_numpy()


@settings(max_examples=LIVE_EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(kind=st.sampled_from(["walk", "tick50", "block", "block2", "before", "twin", "gap", "steps", "edges", "three",
                             "bursts"]),
       p=st.sampled_from([3, 7, 14, 15, 16, 40]),
       text=st.sampled_from(SPREADS),
       extra=st.integers(0, 60),
       split_at=st.floats(0.0, 1.0),
       holes=st.lists(st.tuples(st.floats(0.0, 1.0), st.sampled_from([math.nan, math.inf])), max_size=2),
       mode=st.sampled_from(["bars", "frames"]),
       window=st.sampled_from([None, None, 1, 3, 50]),
       seed=st.integers(0, 2**16))
def test_tick_prices_live_equal_fresh(kind, p, text, extra, split_at, holes, mode, window, seed):
    rng = np.random.default_rng(seed)
    n = 3 * p + extra
    x = tick_prices(kind, n, p, rng)
    for at, v in holes:
        x[int(at * (n - 1))] = v
    text = text.format(p=max(p, 2))
    split = max(1, int(split_at * n))
    got = fed(text, x, split, mode, window)
    # A windowed frame keeps the last window + warm-up rows it is built over,
    # and its columns go on from the first row it keeps.
    first = 0 if window is None else max(0, split - window - pelmo.directive_lookback(text))
    # The fresh frame over the same bars (a second input, the open, is the
    # close before: formed again from the cut prices, its first row would
    # differ).
    cols = bars(x)
    want = DF({k: cols[k][first:] for k in PRICES})[text].to_numpy()
    want = want[len(want) - len(got):]
    assert got.tobytes() == want.tobytes(), (text, split, np.flatnonzero(got.view(np.int64) != want.view(np.int64)))


@pytest.mark.parametrize("kind", ["tick50", "block", "before", "twin", "gap", "steps", "edges", "three", "bursts"])
@pytest.mark.parametrize("text", ["stddev:390", "boll.upper:100", "var:100", "bbw:100", "hv:100",
                                  "correl:100@close,open", "beta:100@close,open", "linearreg_slope:100", "tsf:100"])
def test_sessions_and_block_ticks_continue_bit_for_bit(kind, text):
    p = int(text.split(":")[1].split("@")[0])
    x = tick_prices(kind, 3 * p + 17, p, np.random.default_rng(1))
    want = fresh(text, x)
    for split in (p, p + 1, 2 * p - 1, 2 * p, 2 * p + 1, 3 * p - 2):
        got = fed(text, x, split, "bars")
        assert got.tobytes() == want.tobytes(), (text, split)


# ---- power-of-two scaling --------------------------------------------------------

@pytest.mark.parametrize("power", [-500, 510, 600])
@pytest.mark.parametrize("kind", ["walk", "block", "tick50"])
@pytest.mark.parametrize("text", ["var:10", "stddev:10", "boll.upper:10", "bbw:10", "hv:10", "var:40",
                                  "beta:12@close,open", "linearreg_slope:16"])
def test_a_power_of_two_scales_the_bits(text, kind, power):
    x = tick_prices(kind, 200, 10, np.random.default_rng(4))
    x = x + np.random.default_rng(5).normal(0.0, 1e-3, len(x)) * (kind == "walk")
    want = fresh(text, x)
    got = fresh(text, np.ldexp(x, power))
    unit = {"var": 2 * power, "bbw": 0, "hv": 0, "beta": 0}.get(text.split(":")[0].split(".")[0], power)
    with np.errstate(over="ignore", under="ignore"):
        back = np.ldexp(got, -unit)
    normal = np.isfinite(got) & ~(np.abs(got) < np.finfo(np.float64).tiny)
    if unit > 1023:  # the variance itself past the largest double
        assert np.all(got[want > 0.0] == math.inf)
        return
    assert normal[20:].any()
    assert back[normal].tobytes() == want[normal].tobytes()


# ---- columns of zeros ------------------------------------------------------------

def zero_column(case, n, p):
    x = np.zeros(n)
    if case == "negative":  # -0.0 on a block's first row and within a block
        x[p] = x[2 * p + 3] = -0.0
    if case == "tiny":  # zeros, then one value whose square underflows
        x[2 * p + 1] = 1e-170
    if case == "cancel":  # two such whose sum is 0: the sums of a window of zeros
        x[2 * p + 1], x[2 * p + 4] = 1e-170, -1e-170
    return x


def stepped(text, x, split):
    """The column of a frame of the first `split` rows read, then fed the
    rest one bar at a time, read after each (the one-row step)."""
    rest = bars(x)
    df = DF({k: rest[k][:split] for k in PRICES})
    df[text]
    for at in range(split, len(x)):
        df.append({k: float(rest[k][at]) for k in PRICES})
        df[text]
    return df[text].to_numpy()


# A window of zeros reads what forming it again gives: the variance, the
# deviation, the bands and the correlation +0.0 (the mean +0.0 whatever the
# signs of its zeros: boll.lower shows it), bbw NaN; a window of tiny values
# whose sums look like those of zeros reads its own value; and the batch,
# every split point (fed frames or one-row steps) read the same bits.
@pytest.mark.parametrize("case", ["zeros", "negative", "tiny", "cancel"])
@pytest.mark.parametrize("text", ["var:{p}", "stddev:{p}", "boll.upper:{p}", "boll.lower:{p},1.5", "bbw:{p}",
                                  "correl:{p}@close,open"])
@pytest.mark.parametrize("p", [5, 16])
def test_windows_of_zeros(case, text, p):
    n = 3 * p + 6
    x = zero_column(case, n, p)
    text = text.format(p=p)
    name = text.split(":")[0]
    want = fresh(text, x)
    assert np.isnan(want[:p - 1]).all()
    for i in range(p - 1, n):
        w = x[i + 1 - p:i + 1]
        if not w.any():
            assert np.isnan(want[i]) if name == "bbw" else want[i].tobytes() == np.float64(0.0).tobytes(), i
        elif name not in ("bbw", "correl"):
            mean, ss = exact_moments(w)
            # The deviation of the exact variance, by way of 2^700 (its double underflows).
            sd = Fraction(math.sqrt(float(ss / p * 2 ** 700)) * 2.0 ** -350)
            exact = {"var": ss / p, "stddev": sd, "boll.upper": mean + 2 * sd, "boll.lower": mean - Fraction(1.5) * sd}
            assert want[i] != 0.0 or name == "var", i
            assert ulps_off(want[i], exact[name]) <= 4, (i, want[i])
    for split in range(1, n):
        for got in (stepped(text, x, split), fed(text, x, split, "frames")):
            assert got.tobytes() == want.tobytes(), (split, np.flatnonzero(got.view(np.int64) != want.view(np.int64)))

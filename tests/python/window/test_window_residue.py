"""Every output of the command table is a function of its window's own rows
and keeps its digits at any price level:

- two random walks that differ in one bad tick read the same once every
  window has passed it (the tick in every field, or in the close alone, near
  100 and at a level of 1e6);
- a windowed frame fed bar by bar equals a fresh frame over the same rows,
  however long the feed;
- a shift of every price leaves an output that does not depend on the level
  unchanged and moves a level by exactly the shift;
- a command over an @-input with a warm-up reads live as fresh, missing
  where its missing-value rule says so, in every feeding mode, and so does
  a command whose missing close a windowed frame has cut away;
- the outputs built on window sums continue live as fresh over long series,
  in every feeding mode: bit for bit from a saved state, else within the
  rounding a refresh accepts."""

import importlib.util
import pathlib

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
PRICES = ["open", "high", "low", "close", "volume"]

_spec = importlib.util.spec_from_file_location(
    "live_property", pathlib.Path(__file__).resolve().parents[1] / "frame" / "test_live_property.py")
live = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(live)

# Commands whose first argument is required: the table's outputs take 14 (the
# pivots 14 bars on the left and 2 on the right).
REQUIRED = {
    "rsv", "dpo", "chop", "emv", "mike", "llv", "hhv", "donchian", "hv", "mom", "roc", "rocp", "rocr", "rocr100",
    "willr", "cci", "trix", "imi", "mfi", "plus_dm", "minus_dm", "plus_di", "minus_di", "dx", "adx", "adxr", "aroon",
    "aroonosc", "sum", "maxindex", "minindex", "minmax", "minmaxindex", "natr", "midpoint", "midprice", "linearreg",
    "linearreg_slope", "linearreg_intercept", "linearreg_angle", "tsf", "var", "stddev", "correl", "beta", "median",
    "quantile", "rank", "skew", "kurt", "sem", "vwma", "alma", "hma", "cog", "dev", "rci", "mode", "pivothigh",
    "pivotlow",
}


def with_arguments(name):
    head, at, inputs = name.partition("@")
    command = head.split(":")[0].split(".")[0]
    if command not in REQUIRED or ":" in head:
        return name
    return f"{head}:{'14,2' if command.startswith('pivot') else '14'}{at}{inputs}"


# Every output of the command table (and a few typed averages), each with
# the arguments its command requires.
OUTPUTS = [with_arguments(n) for n in live.OUTPUTS]


def walk(n, seed, level=100.0):
    """OHLCV bars of a random walk near 100 moved to `level` (by adding the
    difference, so that the bars are alike at every level)."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.005, n)))
    opn = np.concatenate([[close[0]], close[:-1]])
    high = np.maximum(opn, close) * (1.0 + rng.random(n) * 0.003)
    low = np.minimum(opn, close) * (1.0 - rng.random(n) * 0.003)
    bars = {"open": opn, "high": high, "low": low, "close": close}
    bars = {k: v + (level - 100.0) for k, v in bars.items()}
    bars["volume"] = rng.integers(10, 1000, n) * 100.0
    return bars


def column(df, name):
    return np.asarray(df[name].to_numpy(), dtype=np.float64)


def spread(x):
    x = x[np.isfinite(x)]
    return float(x.max() - x.min()) if x.size else 0.0


def mismatch(got, want):
    """The largest difference relative to the spread of `want`: inf where the
    missing rows differ, or where a constant output differs at all."""
    if not np.array_equal(np.isnan(got), np.isnan(want)):
        return np.inf
    ok = np.isfinite(want)
    if not ok.any():
        return 0.0
    diff = np.abs(got[ok] - want[ok])
    scale = spread(want)
    if scale == 0.0:
        return 0.0 if not diff.any() else np.inf
    return float(diff.max() / scale)


def xfail_known(names, known, reason):
    return [pytest.param(n, marks=pytest.mark.xfail(strict=True, reason=reason)) if n in known else n
            for n in names]


# ---- a bad tick that has left every window ------------------------------------

# Outputs that run over the whole history: a tick of 1e12 stays in them for
# good, as it should.
WHOLE_HISTORY = {
    "obv": "running total of signed volume",
    "ad": "running total of money flow",
    "adosc": "difference of two averages of the ad line: its offset cancels up to its rounding only",
    "pvt": "running total of volume times return",
    "nvi": "running product of returns",
    "pvi": "running product of returns",
    "wad": "running total of accumulation",
    "asi": "running total of swing index",
}

# The tick at row 400 of 3000; the last 400 rows are compared. The slowest
# memory among the recursions (the MAMA's following average, alpha down to
# 0.025) shrinks 1e12 below 1e-20 within about 1800 rows.
SPIKE_ROWS, SPIKE_AT, SPIKE_TAIL = 3000, 400, 400
# A residue of 1e12 in a running sum shows at 1e12 * 2^-52 ~ 2e-4, far above
# the 1e-9 of the spread allowed here; the rounding of sound arithmetic at
# 1e6 stays near 1e-12 of a spread of some units.
SPIKE_TOL = 1e-9

SPIKE_CASES = {
    "every field": (list(PRICES), 100.0),
    "every field at 1e6": (list(PRICES), 1e6),
    "close": (["close"], 100.0),
    "close at 1e6": (["close"], 1e6),
}

# Outputs whose kernels still carry a sum from the first row, by case.
KNOWN_RESIDUE = {case: set() for case in SPIKE_CASES}

_frames = {}


def spike_frames(case):
    if case not in _frames:
        fields, level = SPIKE_CASES[case]
        bars = walk(SPIKE_ROWS, 7, level)
        bad = {k: v.copy() for k, v in bars.items()}
        for k in fields:
            bad[k][SPIKE_AT] = 1e12
        _frames[case] = (DF(bars), DF(bad))
    return _frames[case]


SPIKED = [n for n in OUTPUTS if n not in WHOLE_HISTORY]


@pytest.mark.parametrize("name,case", [
    pytest.param(name, case, marks=pytest.mark.xfail(strict=True, reason="window sum carried from the first row"))
    if name in KNOWN_RESIDUE[case] else (name, case) for case in SPIKE_CASES for name in SPIKED])
def test_a_bad_tick_leaves_no_residue(name, case):
    clean, bad = spike_frames(case)
    want = column(clean, name)[-SPIKE_TAIL:]
    got = column(bad, name)[-SPIKE_TAIL:]
    err = mismatch(got, want)
    assert err <= SPIKE_TOL, f"{name} after a tick in {case}: off by {err:.3g} of its spread"


# ---- every price shifted by 1e6 ------------------------------------------------

LEVEL_SHIFT = 1e6 - 100.0
# Rows from 500 on are compared: past every warm-up, and past the start of
# the cycle engine, whose first rows read a history of zeros (a level).
LEVEL_ROWS, LEVEL_FROM = 1500, 500
# The inputs' own rounding at 1e6 is about 1e-10, some 1e-11 of a spread.
LEVEL_TOL = 1e-8

# Outputs that depend on the price level by their definition: none of the two
# laws holds. Checked against their own law where it is simple (LEVEL_LAWS).
LEVEL_DEPENDENT = {
    "roc:14": "ratio to the close n bars back",
    "rocp:14": "ratio to the close n bars back",
    "rocr:14": "ratio to the close n bars back",
    "rocr100:14": "ratio to the close n bars back",
    "change": "ratio to the close n bars back",
    "natr:14": "true range over the close",
    "bbw": "band width over the middle band",
    "bias": "distance over the average",
    "ppo": "difference of averages over the slow one",
    "ppo:5,10,1": "difference of averages over the slow one",
    "trix:14": "rate of change of a triple average",
    "accbands.lower": "bands scaled by the range over the price",
    "accbands.upper": "bands scaled by the range over the price",
    "kcw": "channel width over the middle line",
    "pvt": "volume times return",
    "nvi": "running product of returns",
    "pvi": "running product of returns",
    "mfi:14": "flows weighted by the typical price",
    "hv:14": "log returns",
    "kst": "sum of rates of change",
    "coppock": "average of rates of change",
    "crsi": "percent rank of returns",
    "cog:14": "weighted position of the prices over their sum",
    "beta:14@high,low": "regression of returns, ratios to the price",
    "sum:14": "a sum of 14 prices moves by 14 shifts",
    "ht_trendmode": "its test of the price against the trend line is a share of the level",
    "sarext": "a short position is written negative",
}

# Laws of the level-dependent outputs that are simple: the shifted value from
# the walk's values (x: the output on the walk, b: the walk's bars).


def ratio_to(x, base):
    return x * base / (base + LEVEL_SHIFT)


def close_back(b, n):
    return np.concatenate([np.full(n, np.nan), b["close"][:-n]])


LEVEL_LAWS = {
    "natr:14": lambda x, b: ratio_to(x, b["close"]),
    "roc:14": lambda x, b: ratio_to(x, close_back(b, 14)),
    "rocp:14": lambda x, b: ratio_to(x, close_back(b, 14)),
    "sum:14": lambda x, b: x + 14 * LEVEL_SHIFT,
    "sarext": lambda x, b: x + np.sign(x) * LEVEL_SHIFT,
}

# Outputs that lose digits at 1e6: sums formed far from the window's values
# (and the cycle engine's decisions that such digits flip).
KNOWN_LEVEL = set()

_level = {}


def level_frames():
    if not _level:
        bars = walk(LEVEL_ROWS, 11)
        shifted = {k: (v + LEVEL_SHIFT if k != "volume" else v) for k, v in bars.items()}
        _level["bars"] = bars
        _level["frames"] = (DF(bars), DF(shifted))
    return _level["bars"], _level["frames"]


LEVEL_FREE = [n for n in OUTPUTS if n not in LEVEL_DEPENDENT]


@pytest.mark.parametrize("name", xfail_known(LEVEL_FREE, KNOWN_LEVEL, "sums formed far from the window's values"))
def test_a_shift_of_every_price_leaves_or_moves_the_output(name):
    _, (flat, high) = level_frames()
    x, y = column(flat, name)[LEVEL_FROM:], column(high, name)[LEVEL_FROM:]
    unchanged = mismatch(y, x)
    moved = mismatch(y - LEVEL_SHIFT, x)
    assert min(unchanged, moved) <= LEVEL_TOL, (
        f"{name}: off by {unchanged:.3g} of its spread unchanged, {moved:.3g} moved by the shift")


@pytest.mark.parametrize("name", sorted(LEVEL_LAWS))
def test_level_dependent_outputs_follow_their_law(name):
    bars, (flat, high) = level_frames()
    want = LEVEL_LAWS[name](column(flat, name), bars)[LEVEL_FROM:]
    err = mismatch(column(high, name)[LEVEL_FROM:], want)
    assert err <= LEVEL_TOL, f"{name}: off its law by {err:.3g} of its spread"


def test_level_lists_name_outputs_of_the_table():
    # and only outputs that neither law holds for
    _, (flat, high) = level_frames()
    for name in LEVEL_DEPENDENT:
        x, y = column(flat, name)[LEVEL_FROM:], column(high, name)[LEVEL_FROM:]
        assert min(mismatch(y, x), mismatch(y - LEVEL_SHIFT, x)) > LEVEL_TOL, name
    assert set(LEVEL_DEPENDENT) <= set(OUTPUTS)
    assert set(WHOLE_HISTORY) <= set(OUTPUTS)
    assert set(LEVEL_LAWS) <= set(LEVEL_DEPENDENT)
    assert KNOWN_LEVEL <= set(LEVEL_FREE)
    assert set().union(*KNOWN_RESIDUE.values()) <= set(SPIKED)


# ---- a long feed into a windowed frame -------------------------------------------

# The outputs built on window sums, and the sums and spreads made sound
# before them. Fed bar by bar and read after each, the windowed frame
# recomputes them over its kept rows; a fresh frame runs its sums over every
# row since the first.
LONG_FEED = [
    "linearreg_angle:14", "correl:10@close,open", "linearreg_slope:14", "linearreg:14", "linearreg_intercept:14",
    "tsf:14", "beta:14@close,open", "wma:14", "vwma:14", "hma:14", "trima:14", "cci:14", "mfi:14", "ultosc",
    "imi:14", "cog:10", "coppock", "dkx", "ttm_squeeze", "kama:14", "mama", "ht_dcperiod", "var:14", "stddev:14",
]
# 20,000 bars take about a second; by then the slope's sums have drifted
# past the 1e-9 that a refresh accepts (by 120,000 bars, by 1e-7).
FEED_ROWS = 20000
KNOWN_DRIFT = set()

_feed = {}


def long_feed():
    if not _feed:
        bars = walk(FEED_ROWS, 13)
        head = 50
        df = DF({k: v[:head] for k, v in bars.items()}, window=5, max_lookback=LONG_FEED)
        first = head - df._physical_height
        for name in LONG_FEED:
            df[name]
        for bar in live.bars_of(bars, head, FEED_ROWS):
            df.append(bar)
            for name in LONG_FEED:
                df[name]
        _feed["live"] = df
        _feed["fresh"] = DF({k: v[first:] for k, v in bars.items()})
    return _feed["live"], _feed["fresh"]


@pytest.mark.parametrize("name", xfail_known(LONG_FEED, KNOWN_DRIFT, "window sums carried from the first row drift"))
def test_a_long_feed_equals_a_fresh_frame(name):
    df, fresh = long_feed()
    got = column(df, name)
    want = column(fresh, name)[-len(got):]
    assert np.array_equal(np.isnan(got), np.isnan(want)), name
    err = np.nanmax(np.abs(got - want) / np.maximum(np.abs(want), 1.0))
    assert err <= 1e-9, f"{name} after {FEED_ROWS} bars: off by {err:.3g}"


# ---- commands over an @-input with a warm-up ----------------------------------------

# An input that is the close through a node that keeps a state (a crossing
# times zero): a missing close is missing there for that row alone.
VIA = "(close + 0 * (close // ema:5))"
FED = [
    # the input's leading missing rows enter the sums for good
    "linearreg:10@(ema:5)", "sum:5@(ema:5)", "var:5@(ema:5)", "cci:10@(ema:5)", "tsf:5@(rsi:5)",
    "stddev:5@(ema:5)", "linearreg_slope:10@(ema:5)", "correl:10@(ema:5),close", "sum:5@(ema:5) + close",
    # the first present row starts them; the window alone; the window's present rows
    "wma:5@(ema:5)", "hhv:5@(ema:5)", "ma:5@(ema:5)", "linearreg:10@(close - ema:5)",
    # one missing close: for good, for a window, for nothing
    f"sum:5@{VIA}", f"linearreg:8@{VIA}", f"wma:5@{VIA}", f"ma:5@{VIA}", f"hhv:5@{VIA}", f"mom:3@{VIA}",
]
# The same rules over the close itself, on frames that cut the gap away.
PLAIN = ["wma:5", "linearreg:8", "cci:10", "sum:5", "ma:5,2", "hhv:5"]
FED_ROWS = 160
# After the rows a windowed frame keeps at first (both it and its fresh twin
# hold the gap), and the last minute of its period when minutes are folded.
GAP_AT = 69


def fed_bars(gap):
    bars = live.prices(FED_ROWS, 17)
    if gap:
        bars["close"][GAP_AT] = np.nan
    return bars


def fed_live(mode, bars, name, rng):
    """The live column of `name` and the fresh one over the same rows."""
    n = FED_ROWS
    if mode in ("dict", "frames"):
        split = int(rng.integers(GAP_AT - 20, n - 10))
        df = live.MODES[mode](bars, [name], split, n, rng)
        return column(df, name), column(live.frame(bars, 0, n), name)
    head = 60
    data = {k: v[:head] for k, v in bars.items()}
    if mode == "minutes":
        ts = np.datetime64("2024-01-02T10:00", "ns") + np.arange(head) * np.timedelta64(5, "m")
        data = DF({"ts": ts, **data}).set_index("ts")
    df = DF(data, window=5, max_lookback=[name], time_frame="5m" if mode == "minutes" else None)
    twin = DF(df)
    first = head - df._physical_height
    df[name]
    live.feed_windowed(df, bars, head, n, mode, rng)
    if mode == "minutes":
        live.feed_windowed(twin, bars, head, n, mode, rng)
        fresh = DF({k: column(twin, k) for k in PRICES})
    else:
        fresh = live.frame(bars, first, n)
    got = column(df, name)
    return got, column(fresh, name)[-len(got):]


@pytest.mark.parametrize("gap", [False, True], ids=["no gap", "a missing close"])
@pytest.mark.parametrize("mode", ["dict", "frames", "windowed", "minutes"])
def test_commands_over_an_input_with_a_warm_up_read_live_as_fresh(mode, gap):
    bars = fed_bars(gap)
    bad = []
    for i, name in enumerate(FED + PLAIN):
        got, want = fed_live(mode, bars, name, np.random.default_rng(1000 * i + 7))
        same = np.isnan(got) == np.isnan(want)
        same &= np.isnan(want) | (np.abs(got - want) <= 1e-9 * np.maximum(np.abs(want), 1.0))
        if not same.all():
            at = int(np.argmin(same))
            bad.append((name, at, got[at], want[at]))
    assert not bad, f"{mode}: {bad}"


def test_the_fresh_columns_follow_the_missing_value_rules():
    # What the table above compares: the leading missing rows of ema:5 end
    # the sums of sum, var, the regressions, cci and correl on every row; the
    # weighted average starts at the input's first present row; one missing
    # close ends the sums for good and the simple average for its window.
    df = DF(fed_bars(True))
    for name in FED[:9]:
        assert np.isnan(column(df, name)).all(), name
    for name in [f"sum:5@{VIA}", f"linearreg:8@{VIA}", f"wma:5@{VIA}"] + PLAIN[:5]:
        x = column(df, name)
        assert np.isfinite(x[GAP_AT - 1]) and np.isnan(x[GAP_AT:]).all(), name
    assert np.isfinite(column(df, "wma:5@(ema:5)")[8:GAP_AT]).all()
    ma = column(df, f"ma:5@{VIA}")
    assert np.isnan(ma[GAP_AT:GAP_AT + 5]).all() and np.isfinite(ma[GAP_AT + 5:]).all()
    assert np.isfinite(column(df, f"hhv:5@{VIA}")[GAP_AT:]).all()


# ---- continuation from random split points ----------------------------------------

# The outputs built on window sums, over long series (their blocks and long
# periods are crossed many times), near 100 and at 1e6; with them every
# output of the table whose command requires an argument. Bit for bit where
# the column continues from a saved state, else within the rounding a
# refresh accepts.
CONTINUED = list(dict.fromkeys([
    "wma:14", "ma:30,2", "hma:14", "dkx", "dkx.ma", "coppock", "vwma:14", "trima:14", "trima:15", "ma:14,5", "kama:14",
    "ma:14,6", "linearreg:14", "linearreg_slope:14", "linearreg_intercept:14", "linearreg_angle:30", "tsf:14",
    "ttm_squeeze", "correl:14@close,open", "beta:14@close,open", "cci:20", "mfi:14", "ultosc", "imi:14", "cog:10",
    "ht_dcperiod", "ht_dcphase", "ht_phasor", "ht_sine", "ht_trendline", "mama", "mama.fama",
    "macdext.signal:12,2,26,2,9,2", "stoch.d:14,3,2,3,5",
] + [n for n in OUTPUTS if n.partition("@")[0].split(":")[0].split(".")[0] in REQUIRED]))

FEEDS = ["dict", "frames", "windowed", "minutes"]
# Columns recomputed over the kept rows of a windowed frame that differ
# from a fresh frame's by more than a refresh accepts.
KNOWN_LIVE = {}


def continues_from_state(df, names):
    computed = rs._testing.frame_state(df)["computed"]
    return {name for name in names if computed[rs.directive_stringify(name)][3]}


def differing(df, fresh, names):
    """The names whose live column differs from the fresh one's last rows:
    by any bit where it continues from a state, else by more than 1e-9."""
    exact = continues_from_state(df, names)
    out = set()
    for name in names:
        got = column(df, name)
        want = column(fresh, name)[-len(got):]
        same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
        if name not in exact:
            same |= np.abs(got - want) <= 1e-9 * np.maximum(np.abs(want), 1.0)
        if not same.all():
            out.add(name)
    return out


def cut_or_folded(mode, level):
    """A frame cut to its window and a margin covering every lookback, fed
    bars one by one, or a time-frame frame fed one-minute bars that fold into
    its five-minute periods; columns are read now and then as they run."""
    rng = np.random.default_rng(400)
    n, head = 500, 200
    bars = walk(n, 400, level)
    if mode == "windowed":
        df = DF({k: v[:head] for k, v in bars.items()}, window=20, max_lookback=CONTINUED)
        first = head - df._physical_height
    else:
        start = np.datetime64("2024-01-02T10:00", "ns")
        ts = start + np.arange(head) * np.timedelta64(5, "m")
        df = DF(DF({"ts": ts, **{k: v[:head] for k, v in bars.items()}}).set_index("ts"), time_frame="5m")
        minute = start + head * np.timedelta64(5, "m")
    for name in CONTINUED:
        df[name]
    for i, bar in enumerate(live.bars_of(bars, head, n)):
        if mode == "minutes":
            bar = {"ts": pelmo.Timestamp(minute + i * np.timedelta64(1, "m")), **bar}
        df.append(bar)
        if rng.random() < 0.3:
            for name in rng.choice(CONTINUED, size=5, replace=False):
                df[str(name)]
    fresh = live.frame(bars, first, n) if mode == "windowed" else DF({k: column(df, k) for k in PRICES})
    return differing(df, fresh, CONTINUED)


def split_at_random(mode, level):
    """Three walks, each fed from a random split point as dict bars or as
    frames of one to five rows."""
    bad = set()
    for seed in range(3):
        rng = np.random.default_rng(300 + seed)
        n = 700
        bars = walk(n, 300 + seed, level)
        split = int(rng.integers(n // 2, n - 5))
        df = live.MODES[mode](bars, CONTINUED, split, n, rng)
        bad |= differing(df, live.frame(bars, 0, n), CONTINUED)
    return bad


_live = {}


@pytest.mark.parametrize("name,mode,level", [
    pytest.param(name, mode, level, marks=pytest.mark.xfail(strict=True, reason="sums lose their digits at 1e6"))
    if name in KNOWN_LIVE.get((mode, level), ()) else (name, mode, level)
    for mode in FEEDS for level in (100.0, 1e6) for name in CONTINUED])
def test_window_sums_continue_live_as_fresh(name, mode, level):
    if (mode, level) not in _live:
        _live[mode, level] = (split_at_random if mode in live.MODES else cut_or_folded)(mode, level)
    assert name not in _live[mode, level], f"{name} fed as {mode} at {level:g}"

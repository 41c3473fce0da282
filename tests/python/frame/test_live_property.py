"""Cached directive columns of a live frame equal a fresh frame over the same
rows, whatever the feeding: every output of every command and random
expression trees (crossings among them), fed as dict bars, multi-row frames,
finer bars folded into a forming period, into a windowed frame (narrow ones
with the margin their directive derives included), and over inputs with
missing values, at random split points.

The rule: bit for bit. Set PELMO_LIVE_SEEDS to run more seeds by hand."""

import os

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
PRICES = ["open", "high", "low", "close", "volume"]
SEEDS = int(os.environ.get("PELMO_LIVE_SEEDS", "1"))

# Every output of the 140 commands, with the arguments the required ones need.
OUTPUTS = [
    "ma:5", "ma:5,1", "ma:5,2", "ma:5,3", "ma:5,4", "ma:5,5", "ma:5,6", "ma:9,7", "ma:5,8", "ema:10", "smma:10", "apo",
    "apo:5,10,1", "ppo", "ppo:5,10,1", "macdext", "macdext.histogram", "macdext.signal", "macdfix", "macdfix.histogram",
    "macdfix.signal", "wma:10", "dema:10", "tema:10", "trima:10", "t3:5", "kama:10", "sar", "sarext", "accbands",
    "accbands.lower", "accbands.upper", "macd", "macd.histogram", "macd.signal", "boll", "boll.lower", "boll.upper",
    "bbw", "rsv:14", "kdj.d", "kdj.j", "kdj.k", "rsi:14", "bbi", "psy", "pvt", "nvi", "pvi", "dpo:14", "cmf", "chop:14",
    "kst", "emv:14", "mass_index", "efi", "tsi", "crsi", "bias", "dma", "dma.ama", "vortex.minus", "vortex.plus",
    "brar.ar", "brar.br", "vr", "coppock", "relative_vigor", "relative_vigor.signal", "dkx", "dkx.ma", "wvad", "cdp",
    "cdp.ah", "cdp.al", "cdp.nh", "cdp.nl", "mike.midr:14", "mike.mids:14", "mike.strongr:14", "mike.strongs:14",
    "mike.weakr:14", "mike.weaks:14", "keltner", "keltner.lower", "keltner.upper", "stoch_momentum",
    "stoch_momentum.signal", "ttm_squeeze", "ttm_squeeze.on", "pivot_points", "pivot_points.r1", "pivot_points.r2",
    "pivot_points.r3", "pivot_points.s1", "pivot_points.s2", "pivot_points.s3", "ichimoku.chikou", "ichimoku.kijun",
    "ichimoku.senkou_a", "ichimoku.senkou_b", "ichimoku.tenkan", "wad", "asi", "supertrend", "supertrend.direction",
    "tr", "atr:14", "llv:14", "hhv:14", "donchian:14", "donchian.lower:14", "donchian.upper:14", "hv:14", "increase",
    "style.bearish", "style.bullish", "style.doji", "style.engulfing", "repeat@close>open", "change", "mom:14", "mom:3",
    "roc:14", "rocp:14", "rocr:14", "rocr100:14", "willr:14", "cmo:14", "cci:14", "trix:14", "imi:14", "mfi:14",
    "ultosc", "stoch.d", "stoch.k", "stochf.d", "stochf.k", "stochrsi.d", "stochrsi.k", "plus_dm:14", "minus_dm:14",
    "plus_di:14", "minus_di:14", "dx:14", "adx:14", "adxr:14", "aroon.down:14", "aroon.up:14", "aroonosc:14", "sum:14",
    "maxindex:14", "minindex:14", "minmax.max:14", "minmax.min:14", "minmaxindex.max:14", "minmaxindex.min:14",
    "natr:14", "bop", "midpoint:14", "midprice:14", "linearreg:14", "linearreg_slope:14", "linearreg_intercept:14",
    "linearreg_angle:14", "tsf:14", "var:14", "stddev:14", "correl:14@high,low", "beta:14@high,low", "median:14",
    "quantile:14", "rank:14", "skew:14", "kurt:14", "sem:14", "vwma:14", "alma:14", "hma:14", "swma", "cog:14",
    "dev:14", "rci:14", "iii", "kcw", "mode:14", "pivothigh:14,2", "pivotlow:14,2", "obv", "ad", "adosc", "avgprice",
    "medprice", "typprice", "wclprice", "ht_dcperiod", "ht_dcphase", "ht_phasor", "ht_phasor.quadrature", "ht_sine",
    "ht_sine.leadsine", "ht_trendline", "ht_trendmode", "mama", "mama.fama",
    # typed averages of a recursive type over the series a command computes
    "macdext.signal:12,1,26,1,9,1", "macdext.histogram:5,3,13,6,4,8", "stoch.d:5,3,1,3,1", "stoch.k:5,3,1",
    "stochf.d:5,3,1", "stochrsi.d:14,5,3,1", "mavp:2,8,1@close,(volume/500)", "mavp:2,8@close,(volume/500)",
    "stochrsi.d:14,5,3,7", "stoch.d:5,3,5,3,5", "macdext.signal:12,5,26,2,9,5",
]

# The 61 candle patterns.
PATTERNS = ["style." + p for p in [
    "doji", "hammer", "takuri", "harami", "inneck", "onneck", "2crows", "kicking", "3inside", "tristar", "mathold",
    "hikkake", "marubozu", "longline", "highwave", "belthold", "piercing", "dojistar", "3outside", "shortline",
    "engulfing", "thrusting", "tasukigap", "breakaway", "hangingman", "hikkakemod", "spinningtop", "rickshawman",
    "haramicross", "matchinglow", "morningstar", "eveningstar", "3blackcrows", "3linestrike", "shootingstar",
    "homingpigeon", "advanceblock", "unique3river", "ladderbottom", "dragonflydoji", "counterattack",
    "abandonedbaby", "sticksandwich", "3starsinsouth", "gravestonedoji", "longleggeddoji", "invertedhammer",
    "darkcloudcover", "3whitesoldiers", "stalledpattern", "closingmarubozu", "kickingbylength", "separatinglines",
    "morningdojistar", "eveningdojistar", "upsidegap2crows", "identical3crows", "gapsidesidewhite",
    "concealbabyswall", "risefall3methods", "xsidegap3methods"]]
# Every output and every pattern.
EVERY = OUTPUTS + PATTERNS
# Expressions over commands that read a window and keep no state: bool ones
# (comparisons, logic, negation, crossings) and window commands over inputs.
FIXED_WINDOWS = [
    "(style.doji != 0) & (close > open)", "style.engulfing > 0", "~(close > llv:5)", "close // hhv:10",
    "sum:5@(style.hammer != 0)", "repeat:3@(close>open)", "hhv:5@(close - open) < open", "skew:10 * volume",
    "(pivotlow:5,2 != 0) | (close < open)", "increase:3 ^ (style.harami > 0)", "sum:5@(hhv:3)", "-dev:7 + psy",
    "ma:5@(skew:6)", "ema:5@(high + low)", "sum:6@(ema:5) + hhv:4", "close > sum:5@(close - open)",
]

# Commands whose value recurses over every row before it: a live value must
# equal the batch bit for bit.
STATEFUL = ["ema:10", "rsi:14", "obv", "atr:14", "macd.signal", "sar", "ma:10,1", "kama:10", "adx:14", "cmo:14"]
WINDOWED = ["ma:5", "boll.upper", "stddev:8", "willr:14", "cci:14", "tr", "mom:3", "ma:10", "skew:10", "sum:5",
            "style.doji", "style.engulfing", "increase:3", "pivothigh:5,2", "boll", "psy"]
LEAVES = ["close", "open", "high - low", "volume", "2", "50"]
OPERATORS = [">", "<", ">=", "*", "+", "-"]
CROSSINGS = ["//", "\\", "><"]
# A crossing reads the row before: wrong values once showed inside arithmetic,
# over an unbounded indicator, and on windowed frames cut to their margin.
FIXED_CROSSINGS = ["rsi:14 >< 50", "close // ema:20", "(close // ema:20) * obv", "ema:10 + (close // open)"]
# Commands over an @-input that recurses over every row before it: the input
# continues from its own state (it once re-seeded on a windowed frame's kept
# rows at every bar).
FIXED_FED = ["ema:5@(rsi:14)", "ma:5@(obv)", "rsi:14@(ema:10)"]
FED_OUTER = ["ema:5", "ma:5", "rsi:14", "ma:5,2", "cmo:9", "trix:5", "kama:10", "mom:3", "hhv:5", "macd.signal",
             "dema:5", "boll.upper", "maxindex:5"]
FED_INNER = ["rsi:14", "obv", "ema:10", "atr:14", "adx:14", "sar", "kama:10", "macd.signal", "close - ema:10"]


def prices(n, seed, nan=False, flat=False):
    """Bars in cents with flat stretches (runs of equal closes); with `flat`,
    one bar in ten has no range (open, high, low and close alike)."""
    rng = np.random.default_rng(seed)
    steps = rng.integers(-40, 41, n) * (rng.random(n) > 0.3)
    close = np.round(100.0 + np.cumsum(steps) / 100.0, 2)
    opn = np.round(np.concatenate([[close[0]], close[:-1]]), 2)
    up = rng.integers(0, 30, n) / 100.0
    down = rng.integers(0, 30, n) / 100.0
    bars = {"open": opn, "high": np.round(np.maximum(opn, close) + up, 2),
            "low": np.round(np.minimum(opn, close) - down, 2), "close": close,
            "volume": rng.integers(1, 50, n).astype(np.float64) * 100.0}
    if nan:
        bars["close"][n // 2] = np.nan
    if flat:
        for i in rng.choice(n, size=n // 10, replace=False):
            for k in ("open", "high", "low"):
                bars[k][i] = bars["close"][i]
    return bars


def trees(count, seed):
    """Random trees of up to four nodes over stateful, windowed and row-wise
    operands, comparisons and products."""
    rng = np.random.default_rng(seed)
    out = []
    pool = STATEFUL + WINDOWED

    def operand():
        r = rng.random()
        return pool[rng.integers(len(pool))] if r < 0.75 else LEAVES[rng.integers(len(LEAVES))]

    while len(out) < count:
        shape = rng.integers(3)
        a, b, c = operand(), operand(), operand()
        o1, o2 = OPERATORS[rng.integers(len(OPERATORS))], OPERATORS[rng.integers(len(OPERATORS))]
        if shape == 0:
            text = f"{a} {o1} {b}"
        elif shape == 1:
            text = f"({a} > {b}) * {c}"
        else:
            text = f"({a} {o1} {b}) {'*' if o2 in '<>=' else o2} ({c} {o1} {operand()})"
        if any(x in text for x in pool):
            out.append(text)
    return out


def crossing_trees(count, seed):
    """Random trees holding a crossing: over two operands, or over
    comparisons, inside arithmetic or a logical operator."""
    rng = np.random.default_rng(seed)
    pool = STATEFUL + WINDOWED + LEAVES

    def pick(options):
        return options[rng.integers(len(options))]

    out = []
    while len(out) < count:
        a, b, c, d = (pick(pool) for _ in range(4))
        x = pick(CROSSINGS)
        cross = f"{a} {x} {b}"
        out.append(pick([cross, f"({cross}) * {c}", f"{c} + ({cross})", f"({cross}) | ({c} > {d})",
                         f"({a} > {b}) {x} ({c} < {d})"]))
    return out


def fed_trees(count, seed):
    """Random trees holding a command over a stateful @-input: alone, nested,
    inside arithmetic or a comparison, or crossing a column."""
    rng = np.random.default_rng(seed)

    def pick(options):
        return options[rng.integers(len(options))]

    out = []
    while len(out) < count:
        fed = f"{pick(FED_OUTER)}@({pick(FED_INNER)})"
        out.append(pick([fed, f"ema:3@({fed})", f"{fed} - {pick(STATEFUL + LEAVES)}", f"{fed} > {pick(LEAVES)}",
                         f"close // {fed}"]))
    return out


def arr(series):
    return np.array([series[i] for i in range(len(series))], dtype=np.float64)


def frame(bars, lo, hi, **kw):
    return DF({k: v[lo:hi] for k, v in bars.items()}, **kw)


def bars_of(bars, lo, hi):
    return [{k: float(v[i]) for k, v in bars.items()} for i in range(lo, hi)]


def check(live, fresh, names, where):
    bad = []
    for name in names:
        got, want = arr(live[name]), arr(fresh[name])
        if len(got) != len(want):
            bad.append((name, "length"))
            continue
        same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
        if not same.all():
            i = int(np.argmin(same))
            bad.append((name, i, got[i], want[i]))
    assert not bad, f"{where}: {bad[:8]} ({len(bad)} columns differ)"


def usable(names, bars, n):
    """The names, each computed once on a fresh frame first: a text that
    cannot be computed is a fault of the test's tables, not a column to
    leave out."""
    fresh = frame(bars, 0, n)
    for name in names:
        try:
            fresh[name]
        except Exception as e:
            raise AssertionError(f"{name!r} cannot be computed: {e}") from e
    return list(names)


def live_dict(bars, names, split, n, rng):
    df = frame(bars, 0, split)
    for name in names:
        df[name]
    for bar in bars_of(bars, split, n):
        df.append(bar)
        if rng.random() < 0.3:  # read some columns while the stream runs
            for name in rng.choice(names, size=min(5, len(names)), replace=False):
                df[str(name)]
    return df


def feed_frames(df, bars, lo, hi, rng):
    """Bars lo..hi-1 as frames of one to five rows, with fulfill() now and then."""
    at = lo
    while at < hi:
        step = int(rng.integers(1, 6))
        df.append(frame(bars, at, min(at + step, hi)))
        at += step
        if rng.random() < 0.5:
            df.fulfill()


def live_frames(bars, names, split, n, rng):
    df = frame(bars, 0, split)
    for name in names:
        df[name]
    feed_frames(df, bars, split, n, rng)
    return df


MODES = {"dict": live_dict, "frames": live_frames}


def run_mode(mode, names, seed, nan=False, split=None):
    rng = np.random.default_rng(seed)
    n = 140
    bars = prices(n, seed, nan=nan)
    names = usable(names, bars, n)
    if split is None:
        split = int(rng.integers(60, n - 10))
    live = MODES[mode](bars, names, split, n, rng)
    fresh = frame(bars, 0, n)
    check(live, fresh, names, f"{mode} seed {seed} split {split}")


@pytest.mark.parametrize("seed", range(SEEDS))
@pytest.mark.parametrize("mode", ["dict", "frames"])
def test_every_output_live_equals_fresh(mode, seed):
    run_mode(mode, EVERY, seed)


@pytest.mark.parametrize("seed", range(SEEDS))
@pytest.mark.parametrize("mode", ["dict", "frames"])
def test_expression_trees_live_equal_fresh(mode, seed):
    names = trees(60, 1000 + seed) + FIXED_CROSSINGS + crossing_trees(20, 6000 + seed) + FIXED_FED + fed_trees(
        10, 9000 + seed) + FIXED_WINDOWS
    run_mode(mode, names, 100 + seed)


@pytest.mark.parametrize("split", [0, 1, 3, 7])
@pytest.mark.parametrize("mode", ["dict", "frames"])
def test_frames_started_empty_or_short(mode, split):
    # Every column is first read before its warm-up is over (on no row at
    # all, or on fewer rows than it needs), then fed: the rows of the
    # warm-up read as a fresh frame's.
    run_mode(mode, EVERY + ["plus_dm:1", "minus_dm:1"] + FIXED_CROSSINGS + FIXED_FED + FIXED_WINDOWS, 500 + split,
             split=split)


@pytest.mark.parametrize("split", [0, 1, 3, 7])
def test_time_frame_frames_started_empty_or_short(split):
    # A five-minute frame of no bar or a few, every column read, then fed
    # one-minute bars (a column read now and then): as a fresh frame over the
    # bars it folded.
    rng = np.random.default_rng(520 + split)
    n = 200
    bars = prices(n, 520 + split)
    names = usable(EVERY + ["plus_dm:1", "minus_dm:1"] + FIXED_CROSSINGS + FIXED_FED + FIXED_WINDOWS, bars, n)
    start = np.datetime64("2024-01-02T10:00", "ns")
    ts = start + np.arange(split) * np.timedelta64(5, "m")
    df = DF(DF({"ts": ts, **{k: v[:split] for k, v in bars.items()}}).set_index("ts"), time_frame="5m")
    for name in names:
        df[name]
    minute = start + split * np.timedelta64(5, "m")
    for i in range(split, n):
        df.append({"ts": pelmo.Timestamp(minute + (i - split) * np.timedelta64(1, "m")),
                   **{k: float(v[i]) for k, v in bars.items()}})
        if rng.random() < 0.3:
            for name in rng.choice(names, size=5, replace=False):
                df[str(name)]
    fresh = DF({k: arr(df[k]) for k in PRICES})
    check(df, fresh, names, f"time frame from {split} rows")


@pytest.mark.parametrize("split", [0, 1, 3])
def test_windowed_frames_started_empty_or_short(split):
    # A frame kept to five bars and the margin each column derives, built
    # from no bar or a few and fed one bar at a time.
    n = 160
    bars = prices(n, 540 + split, flat=True)
    names = usable(EVERY + ["plus_dm:1", "minus_dm:1"] + FIXED_CROSSINGS + FIXED_FED + FIXED_WINDOWS, bars, n)
    bad = []
    for name in names:
        df = DF({k: v[:split] for k, v in bars.items()}, window=5, max_lookback=[name])
        first = split - df._physical_height
        df[name]
        for bar in bars_of(bars, split, n):
            df.append(bar)
            df[name]
        got = arr(df[name])
        want = arr(frame(bars, first, n)[name])[-len(got):]
        same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
        if not same.all():
            bad.append(name)
    assert not bad, f"windowed from {split} rows: {bad}"


@pytest.mark.parametrize("seed", range(SEEDS))
@pytest.mark.parametrize("mode", ["dict", "frames"])
def test_inputs_with_missing_values(mode, seed):
    run_mode(mode, EVERY + trees(20, 2000 + seed) + FIXED_WINDOWS, 200 + seed, nan=True)


@pytest.mark.parametrize("seed", range(SEEDS))
def test_windowed_frames_over_missing_values(seed):
    # A frame kept to one bar or five and each column's margin, over closes
    # missing before the first read and among the bars fed after it: the
    # rows cut take the missing ones away, and a column that they ended
    # stays ended, as over the whole history.
    n = 200
    bars = prices(n, 800 + seed, nan=True)
    bars["close"][150 + seed % 7] = np.nan
    names = usable(EVERY + FIXED_WINDOWS, bars, n)
    bad = []
    for window in (1, 5):
        for name in names:
            df = DF({k: v[:60] for k, v in bars.items()}, window=window, max_lookback=[name])
            first = 60 - df._physical_height
            df[name]
            for bar in bars_of(bars, 60, n):
                df.append(bar)
                df[name]
            got = arr(df[name])
            want = arr(frame(bars, first, n)[name])[-len(got):]
            same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
            if not same.all():
                bad.append((window, name))
    assert not bad, f"windowed seed {seed}: {bad}"


# Commands whose rule keeps a missing value for good, over an @-input with a
# warm-up: the input's leading missing values end their series, and a live
# column says so as a fresh one does (once the warm-up had left the rows it
# carries, a live column showed numbers). The last two recover and read on.
FED_WARM_UP = ["cci:10@(ema:5)", "sum:5@(ema:5)", "var:5@(ema:5)", "linearreg:10@(ema:5)", "tsf:5@(rsi:5)",
               "imi:10@(ema:5),close", "ma:5@(ema:5)", "boll.upper:5@(ema:5)"]
FED_WARM_UP_ENDED = FED_WARM_UP[:-2]


@pytest.mark.parametrize("mode", ["dict", "frames", "windowed"])
def test_fed_input_warm_up_ends_the_series_live_as_fresh(mode):
    for seed in range(3):
        bars = prices(140, 700 + seed)
        fresh = frame(bars, 0, 140)
        for name in FED_WARM_UP:
            assert np.isnan(arr(fresh[name])).all() == (name in FED_WARM_UP_ENDED), name
        if mode != "windowed":
            run_mode(mode, FED_WARM_UP, 700 + seed)
            continue
        for name in FED_WARM_UP:
            df = DF({k: v[:60] for k, v in bars.items()}, window=5, max_lookback=[name])
            df[name]
            for bar in bars_of(bars, 60, 140):
                df.append(bar)
                df[name]
            got = arr(df[name])
            want = arr(fresh[name])[-len(got):]
            same = (np.isnan(got) & np.isnan(want)) | (np.abs(got - want) <= 1e-9 * np.maximum(np.abs(want), 1.0))
            assert same.all(), (name, seed)


def test_known_wrong_values_of_the_tail_road():
    # Each read on its own after every bar: a tail recomputed from a seed the
    # unbounded node does not reach once matched a stored value.
    for seed in range(4):
        run_mode("dict", ["(close > open) * ema:10", "(close > open) * obv", "(rsi:14 > 50) * atr:14",
                          "close > ma:10,1", "close >= ma:5"], 300 + seed)


def test_time_frame_frame_fed_finer_bars():
    for seed in range(SEEDS):
        rng = np.random.default_rng(400 + seed)
        n = 300
        bars = prices(n, 400 + seed)
        # A bool column rides along (its last bar's value per period) and
        # enters expressions as 0 or 1.
        flag = rng.random(n) < 0.5
        extra = ["flag * ema:10", "(flag > 0) * rsi:14 + obv"]
        more = crossing_trees(10, 7000 + seed) + fed_trees(5, 9500 + seed) + extra
        names = usable(EVERY + trees(20, 3000 + seed) + more + FIXED_WINDOWS, {**bars, "flag": flag}, 100)
        assert set(extra) <= set(names)
        start = np.datetime64("2024-01-02T10:00", "ns")
        head = 60  # five-minute bars
        ts = start + np.arange(head) * np.timedelta64(5, "m")
        df = DF(DF({"ts": ts, **{k: v[:head] for k, v in bars.items()}, "flag": flag[:head]}).set_index("ts"),
                time_frame="5m")
        # Half the columns are first read while a period is forming.
        late = {str(x) for x in rng.choice(names, size=len(names) // 2, replace=False)}
        for name in names:
            if name not in late:
                df[name]
        late_at = int(rng.integers(head + 2, n - 2))
        minute = start + head * np.timedelta64(5, "m")
        for i in range(head, n):
            bar = {"ts": pelmo.Timestamp(minute), **{k: float(v[i]) for k, v in bars.items()}, "flag": bool(flag[i])}
            df.append(bar)
            if i == late_at:
                for name in late:
                    df[name]
            if rng.random() < 0.2:  # the same minute again, revised
                bar["close"] = float(bars["close"][i]) + 0.01
                bar["high"] = max(bar["high"], bar["close"])
                bar["flag"] = not bar["flag"]
                df.append(bar)
            minute = minute + np.timedelta64(1, "m")
            if rng.random() < 0.3:
                for name in rng.choice(names, size=5, replace=False):
                    df[str(name)]
        fresh = DF({**{k: arr(df[k]) for k in PRICES}, "flag": df["flag"].to_numpy()})
        check(df, fresh, names, f"time frame seed {seed}")


def test_windowed_frame_with_a_margin():
    for seed in range(SEEDS):
        rng = np.random.default_rng(500 + seed)
        n = 360
        bars = prices(n, 500 + seed, flat=True)
        names = usable(EVERY + trees(20, 4000 + seed) + fed_trees(5, 9700 + seed) + FIXED_WINDOWS, bars, 200)
        # Kept rows: the window and a margin covering every lookback above;
        # the frame holds all its rows at the first reads.
        df = DF({k: v[:120] for k, v in bars.items()}, window=20, max_lookback=["ma:120"])
        for name in names:
            df[name]
        for bar in bars_of(bars, 120, n):
            df.append(bar)
            if rng.random() < 0.2:
                for name in rng.choice(names, size=5, replace=False):
                    df[str(name)]
        fresh = frame(bars, 0, n)
        bad = []
        for name in names:
            got = arr(df[name])
            want = arr(fresh[name])[-len(got):]
            same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
            if not same.all():
                bad.append(name)
        assert not bad, f"windowed seed {seed}: {bad}"


def feed_windowed(df, bars, lo, hi, mode, rng):
    """Bars lo..hi-1 into a windowed frame: one dict at a time with a read
    after each, frames of one to five rows with fulfill() now and then, or
    one-minute bars folded into its five-minute periods."""
    name = df.columns[-1]
    if mode == "frames":
        feed_frames(df, bars, lo, hi, rng)
        return
    minute = np.datetime64("2024-01-02T10:00", "ns") + lo * np.timedelta64(5, "m")
    for i, bar in enumerate(bars_of(bars, lo, hi)):
        if mode == "minutes":
            bar = {"ts": pelmo.Timestamp(minute + i * np.timedelta64(1, "m")), **bar}
        df.append(bar)
        df[name]


@pytest.mark.parametrize("seed", range(SEEDS))
@pytest.mark.parametrize("mode", ["dict", "frames", "minutes"])
def test_narrow_windows_continue_node_by_node(mode, seed):
    # A frame cut to its window and the margin that max_lookback=[d] derives
    # equals a fresh frame over the rows it was built with and fed: its
    # crossings, their stateful operands and stateful @-inputs continue,
    # never re-seed on the kept rows.
    rng = np.random.default_rng(600 + seed)
    n = 160 if mode == "minutes" else 260
    bars = prices(n, 600 + seed)
    names = usable(FIXED_CROSSINGS + crossing_trees(4, 8000 + seed) + FIXED_FED + fed_trees(4, 8500 + seed), bars, n)
    narrow_windows(mode, seed, bars, names, (1, 2, 5), rng)


@pytest.mark.parametrize("mode", ["dict", "frames", "minutes"])
def test_narrow_windows_every_text(mode):
    # Every output, every pattern and expressions over commands that read a
    # window, each on a frame kept to one bar or five and the margin its
    # directive derives, fed past several cuts: the windows recompute their
    # rows from where the batch's blocks start, over rows the frame holds.
    rng = np.random.default_rng(700)
    n = 400 if mode == "minutes" else 300
    bars = prices(n, 700, flat=True)
    narrow_windows(mode, 0, bars, usable(EVERY + FIXED_WINDOWS, bars, n), (1, 5), rng)


def narrow_windows(mode, seed, bars, names, windows, rng):
    n = len(bars["close"])
    head = 60
    start = np.datetime64("2024-01-02T10:00", "ns")
    for window in windows:
        for name in names:
            data = {k: v[:head] for k, v in bars.items()}
            if mode == "minutes":
                data = DF({"ts": start + np.arange(head) * np.timedelta64(5, "m"), **data}).set_index("ts")
            df = DF(data, window=window, max_lookback=[name],
                    time_frame="5m" if mode == "minutes" else None)
            # The rows kept at construction and the bars fed after them, folded
            # alike by an unbounded twin.
            twin = DF(df)
            first = head - df._physical_height
            df[name]
            feed_windowed(df, bars, head, n, mode, rng)
            if mode == "minutes":
                feed_windowed(twin, bars, head, n, mode, rng)
                fresh = DF({k: arr(twin[k]) for k in PRICES})
            else:
                fresh = frame(bars, first, n)
            got = arr(df[name])
            want = arr(fresh[name])[-len(got):]
            assert len(got) == window
            same = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
            assert same.all(), f"{mode} window {window} seed {seed}: {name}: {got} != {want}"

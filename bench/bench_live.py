"""Live bars from Python, beside TA-Lib's stream handles and NumPy in the same run.

- loop: per bar, append(dict) and read the newest value of ten cached
  directive columns, on frames of 1e3, 1e5 and 1e6 rows (range index), beside
  TA-Lib's stream handles updating the same ten indicators from the same bars;
- calls: df[name] of a cached column, append(dict) of a five-field bar and
  s[i] of a Series, each beside NumPy's x[i] (and one stream handle's update);
- frames: the loop on a 1e5-row frame with a range index, a "5m" frame fed
  one-minute bars, and a frame windowed to its last 5000 rows;
- user: the loop's ten columns with a crossing as an eleventh, on a 1e5-row
  frame, beside TA-Lib recomputing the ten over the last 1000 bars each bar;
- rss: the resident memory of a windowed frame over 1e6 appends, taken at
  1e4, 1e5 and 1e6 appends (it should stay flat);
- texts: one appended bar and the read of one cached column, for every
  output of the command table, every candle pattern and expressions over
  them, on frames of 2e3 and 1e5 rows: a plain frame fed bars and a "5m"
  frame fed one-minute bars (the cost should not grow with the rows: the
  ratio of the two sizes is shown, and the slowest texts of each frame);
- cycle: the cycle family on a windowed frame whose kept rows are even, and
  odd (its rows cut then odd too);
- stoch: one appended bar and the read of one cached column of the
  stochastic family (and macdext's signal) whose slow %K, %D or stochrsi %K
  window is p, at p = 10, 1000 and 70000, beside ma:p on the same 1e5-row
  frame (the ratio should stay near 1), and the family at its defaults.
- mavp: one appended bar and the read of mavp over a range of 1000, 16000
  and 65533 periods, every average type, on a frame windowed to one row
  (max_lookback=[text]) beside a frame without a window of the same rows (the
  ratio stays near 1 but for the exponential average and Kaufman's, which
  step every period they have started: up to 3 or 4), with the first read of
  the windowed one beside its exec;
- inputs: one appended bar and the read of ema:5 over mom:P and stoch.d with
  a long %D window as an @-input, beside the input alone, on frames of 5e4
  and 5e5 rows;
- mass: one appended bar and the read of mass_index:p at p = 100, 1000 and
  60000 on a 1e5-row frame;
- held: texts, each read's Series kept until the next bar's read, as a feed
  loop `s = df[text]` keeps it (flat in the rows on the plain frame; on the
  "5m" frame a fine bar then changes a row that Series shows, which copies
  the column).

Every figure is the median of several repeats, pelmo and its peer taking
turns, on one core (PELMO_BENCH_CPU, else the last core this process may use).

Run: .venv/bin/python bench/bench_live.py [loop] [calls] [frames] [user] [rss] [texts] [cycle] [stoch]
     [mavp] [inputs] [mass] [held] [--quick]
(texts --all prints every text's figures, texts --200k adds frames of 2e5 rows; both apply to held too)
(TA-Lib comes with the benchmark peers: pip install -r requirements-bench.txt)
The machine may be shared: compare figures of one run only.
"""

import gc
import os
import resource
import statistics
import sys
import time
import timeit

# One thread: BLAS threads left spinning would share the pinned core.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import benchmode  # noqa: E402
import pelmo  # noqa: E402
from pelmo import pelmo_rs as rs  # noqa: E402

REPEAT = benchmode.repeats(9)
NAMES = ["open", "high", "low", "close", "volume"]
START = np.datetime64("2024-01-02T00:00", "ns")

# The loop's ten columns, and the stream handles that compute the same.
LIVE = ["ema:20", "ma:20", "rsi:14", "atr:14", "macd.signal", "boll.upper", "obv", "adx:14", "stoch.k",
        "close > ema:50"]
LOOP_SIZES = tuple(benchmode.rows(n) for n in (1_000, 100_000, 1_000_000))
LOOP_BARS = benchmode.calls(500)  # per repeat

# The frames section keeps its own ten columns.
FRAME_ROWS = benchmode.rows(100_000)
FRAME_BARS = benchmode.calls(5_000)
WINDOW = 5_000
DIRECTIVES = ["ema:20", "ma:20", "macd.signal", "atr:14", "boll.upper", "obv", "sar", "tr", "rsi:14", "close > ema:50"]

# The user section: the loop's ten with a crossing as an eleventh, beside TA-Lib
# recomputing the ten over the last TALIB_BARS bars each bar.
CROSSING = "close // ema:20"
TALIB_BARS = 1_000

# Appends after which the rss section reads the resident memory.
RSS_MARKS = (100, 1_000) if benchmode.QUICK else (10_000, 100_000, 1_000_000)


def pin():
    cpu = os.environ.get("PELMO_BENCH_CPU")
    cpu = int(cpu) if cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    return cpu


def history(n, step_minutes, seed=7):
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.standard_normal(n) * 0.2)
    spread = np.abs(rng.standard_normal(n)) * 0.3
    cols = {"open": close + rng.standard_normal(n) * 0.05, "high": close + spread, "low": close - spread,
            "close": close, "volume": rng.integers(100, 1000, n).astype(np.float64)}
    ts = START + np.arange(n) * np.timedelta64(step_minutes, "m")
    return cols, ts


def bars(n, first, step_minutes):
    rng = np.random.default_rng(9)
    out = []
    for i in range(n):
        c = 100.0 + float(rng.standard_normal()) * 0.2
        out.append({"ts": pelmo.Timestamp(first + np.timedelta64(i * step_minutes, "m")), "open": c, "high": c + 0.3,
                    "low": c - 0.3, "close": c, "volume": 500.0})
    return out


def median_pair(ours, theirs):
    """Medians of alternating runs of two timers (each returns seconds per item)."""
    a, b = [], []
    for _ in range(REPEAT):
        a.append(ours())
        b.append(theirs())
    return statistics.median(a), statistics.median(b)


def show(name, ours, theirs, note=""):
    if theirs is None:  # the peer is not installed
        print(f"  {name:<34} {ours * 1e9:9.0f} ns {'-':>12}  {'-':>7}  {note}")
        return
    print(f"  {name:<34} {ours * 1e9:9.0f} ns {theirs * 1e9:9.0f} ns  {ours / theirs:6.2f}x  {note}")


# ---- loop: pelmo beside TA-Lib's stream handles ---------------------------------------


def talib_handles(ts, cols):
    c, h, l, v = cols["close"], cols["high"], cols["low"], cols["volume"]
    return (ts.EMA(c, timeperiod=20), ts.SMA(c, timeperiod=20), ts.RSI(c, timeperiod=14),
            ts.ATR(h, l, c, timeperiod=14), ts.MACD(c), ts.BBANDS(c, timeperiod=20), ts.OBV(c, v),
            ts.ADX(h, l, c, timeperiod=14), ts.STOCH(h, l, c), ts.EMA(c, timeperiod=50))


def pelmo_loop(df, feed, names):
    gc.disable()
    t0 = time.perf_counter()
    for bar in feed:
        df.append(bar)
        for name in names:
            s = df[name]
            s[len(s) - 1]
    t = time.perf_counter() - t0
    gc.enable()
    return t / len(feed)


def talib_loop(handles, feed):
    ema20, sma20, rsi, atr, macd, bb, obv, adx, stoch, ema50 = handles
    gc.disable()
    t0 = time.perf_counter()
    for _, h, l, c, v in feed:
        ema20.update(c)
        sma20.update(c)
        rsi.update(c)
        atr.update(h, l, c)
        macd.update(c)[1]
        bb.update(c)[0]
        obv.update(c, v)
        adx.update(h, l, c)
        stoch.update(h, l, c)[0]
        c > ema50.update(c)
    t = time.perf_counter() - t0
    gc.enable()
    return t / len(feed)


def bench_loop():
    stream = benchmode.peer("talib.stream")
    print(f"loop: append(dict) + the newest value of {len(LIVE)} cached columns, per bar, beside TA-Lib's stream "
          f"handles updating the same {len(LIVE)} (median of {REPEAT} x {LOOP_BARS} bars):")
    print(f"  {'rows':<34} {'pelmo':>12} {'TA-Lib':>12}  {'ratio':>7}")
    for rows in LOOP_SIZES:
        cols, _ = history(rows, 5)
        df = rs.DataFrame(cols)
        for name in LIVE:
            df[name]
        handles = talib_handles(stream, cols) if stream else None
        rng = np.random.default_rng(11)
        close = float(cols["close"][-1]) + np.cumsum(rng.standard_normal(REPEAT * LOOP_BARS) * 0.2)
        rounds = []
        for r in range(REPEAT):
            part = close[r * LOOP_BARS:(r + 1) * LOOP_BARS]
            rounds.append([(c + 0.01, c + 0.3, c - 0.3, c, 500.0) for c in map(float, part)])
        a, b = [], []
        for feed in rounds:
            dicts = [dict(zip(NAMES, bar)) for bar in feed]
            a.append(pelmo_loop(df, dicts, LIVE))
            if handles:
                b.append(talib_loop(handles, feed))
        show(f"{rows:.0e} rows", statistics.median(a), statistics.median(b) if b else None)


# ---- calls: one call beside NumPy's x[i] -----------------------------------------------


def per_call(stmt, env, number):
    return lambda: timeit.timeit(stmt, globals=env, number=number) / number


def kernel_share(stmt, env, number):
    """The page faults and system time per call: a growing frame's fresh memory."""
    before = resource.getrusage(resource.RUSAGE_SELF)
    timeit.timeit(stmt, globals=env, number=number)
    after = resource.getrusage(resource.RUSAGE_SELF)
    faults = (after.ru_minflt - before.ru_minflt) / number
    return f"kernel: {faults:.4f} page faults, {(after.ru_stime - before.ru_stime) / number * 1e9:.0f} ns per call"


def bench_calls():
    ts = benchmode.peer("talib.stream")
    cols, _ = history(benchmode.rows(100_000), 5)
    live = rs.DataFrame(cols)
    for name in LIVE:
        live[name]
    plain = rs.DataFrame(cols)
    x = np.asarray(cols["close"])
    s = live["ema:20"]
    env = {"live": live, "plain": plain, "x": x, "i": len(x) - 1, "s": s, "j": len(s) - 1,
           "bar": {"open": 100.0, "high": 100.5, "low": 99.5, "close": 100.2, "volume": 300.0}}
    if ts:
        env["ema"] = ts.EMA(x, timeperiod=20)
    numpy = per_call("x[i]", env, benchmode.calls(200_000))
    print(f"calls, beside NumPy's x[i] on a float64 array (median of {REPEAT}):")
    print(f"  {'call':<34} {'pelmo':>12} {'x[i]':>12}  {'ratio':>7}")
    for name, stmt, number in [
        ("df['ema:20'] (cached, current)", "live['ema:20']", 200_000),
        ("df['close'] (plain column)", "live['close']", 200_000),
        ("s[i]", "s[j]", 200_000),
        ("s[len(s) - 1]", "s[len(s) - 1]", 200_000),
        ("append(dict), 5 columns", "plain.append(bar)", 50_000),
        ("append(dict), 5 + 10 cached", "live.append(bar)", 50_000),
    ] + ([("TA-Lib EMA handle update(c)", "ema.update(100.0)", 200_000)] if ts else []):
        number = benchmode.calls(number)
        a, b = median_pair(per_call(stmt, env, number), numpy)
        show(name, a, b, kernel_share(stmt, env, number) if "append" in stmt else "")


# ---- frames: range index, time frame, window ----------------------------------------------


def per_bar(df, feed, with_label, directives=DIRECTIVES):
    for name in directives:
        df[name]
    if not with_label:  # the bars as the feed hands them over, made before the clock starts
        feed = [{k: v for k, v in bar.items() if k != "ts"} for bar in feed]
    return pelmo_loop(df, feed, directives)


def talib_per_bar(talib, cols, feed):
    """The user's ten columns recomputed by TA-Lib over the last TALIB_BARS
    bars, and their last values, per bar."""
    data = {k: np.concatenate([cols[k], [bar[k] for bar in feed]]) for k in NAMES}
    at = len(cols["close"])
    t0 = time.perf_counter()
    for i in range(len(feed)):
        lo, hi = at + i + 1 - TALIB_BARS, at + i + 1
        o, h, l, c, v = (data[k][lo:hi] for k in NAMES)
        ema50 = talib.EMA(c, 50)
        last = (talib.EMA(c, 20)[-1], talib.SMA(c, 20)[-1], talib.RSI(c, 14)[-1], talib.ATR(h, l, c, 14)[-1],
                talib.MACD(c)[1][-1], talib.BBANDS(c, 20)[0][-1], talib.OBV(c, v)[-1], talib.ADX(h, l, c, 14)[-1],
                talib.STOCH(h, l, c)[0][-1], c[-1] > ema50[-1])
    del last
    return (time.perf_counter() - t0) / len(feed)


def bench_user_columns():
    cols, _ = history(FRAME_ROWS, 5)
    feed = [{k: v for k, v in b.items() if k != "ts"} for b in bars(FRAME_BARS, START, 1)]
    t_user = per_bar(rs.DataFrame(cols), feed, False, LIVE)
    t_cross = per_bar(rs.DataFrame(cols), feed, False, LIVE + [CROSSING])
    print(f"user: append(dict) + read a user's {len(LIVE)} columns ({', '.join(LIVE)}), {FRAME_ROWS:.0e} rows:")
    print(f"  pelmo                  {t_user * 1e6:8.2f} us/bar")
    print(f"  with {CROSSING!r:18} {t_cross * 1e6:8.2f} us/bar")
    talib = benchmode.peer("talib")
    if talib is None:
        return
    t_talib = talib_per_bar(talib, cols, feed)
    print(f"  TA-Lib, last {TALIB_BARS} bars {t_talib * 1e6:8.2f} us/bar  ({t_talib / t_user:.0f}x pelmo)")


def bench_frames():
    cols, ts = history(FRAME_ROWS, 5)
    plain = rs.DataFrame(cols)
    feed = [{k: v for k, v in b.items() if k != "ts"} for b in bars(FRAME_BARS, ts[-1], 1)]
    t_plain = per_bar(plain, feed, False)
    framed = rs.DataFrame(rs.DataFrame({"ts": ts, **cols}).set_index("ts"), time_frame="5m")
    t_framed = per_bar(framed, bars(FRAME_BARS, ts[-1] + np.timedelta64(5, "m"), 1), True)
    windowed = rs.DataFrame(cols, window=WINDOW, max_lookback=["macd", "ema:50", "atr:14", "boll", "rsi:14"])
    t_windowed = per_bar(windowed, feed, False)
    print(f"frames: append(dict) + read {len(DIRECTIVES)} cached columns and their last values, {FRAME_ROWS:.0e} rows:")
    print(f"  range index            {t_plain * 1e6:8.2f} us/bar")
    print(f"  5m frame, 1m bars      {t_framed * 1e6:8.2f} us/bar")
    print(f"  window {WINDOW}            {t_windowed * 1e6:8.2f} us/bar")


def rss_mb():
    # Resident now (not the peak, which the frames above set).
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20


def bench_windowed_rss():
    cols, _ = history(1_000, 1)
    df = rs.DataFrame(cols, window=500, max_lookback=["macd", "atr:14"])
    df["ema:20"], df["atr:14"]
    bar = {"open": 100.0, "high": 100.5, "low": 99.5, "close": 100.2, "volume": 300.0}
    print("rss: windowed frame (window 500), resident memory after n appends:")
    done = 0
    for mark in RSS_MARKS:
        while done < mark:
            df.append(bar)
            done += 1
        print(f"  {mark:>9} appends   {rss_mb():8.1f} MB   physical rows {df._physical_height}")


# ---- texts: every output, pattern and expression, one bar at a time ------------------------

# Every output of the command table, with the arguments its command requires.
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
    "style.bearish", "style.bullish", "repeat@close>open", "change", "mom:14", "mom:3", "roc:14", "rocp:14", "rocr:14",
    "rocr100:14", "willr:14", "cmo:14", "cci:14", "trix:14", "imi:14", "mfi:14", "ultosc", "stoch.d", "stoch.k",
    "stochf.d", "stochf.k", "stochrsi.d", "stochrsi.k", "plus_dm:14", "minus_dm:14", "plus_di:14", "minus_di:14",
    "dx:14", "adx:14", "adxr:14", "aroon.down:14", "aroon.up:14", "aroonosc:14", "sum:14", "maxindex:14",
    "minindex:14", "minmax.max:14", "minmax.min:14", "minmaxindex.max:14", "minmaxindex.min:14", "natr:14", "bop",
    "midpoint:14", "midprice:14", "linearreg:14", "linearreg_slope:14", "linearreg_intercept:14",
    "linearreg_angle:14", "tsf:14", "var:14", "stddev:14", "correl:14@high,low", "beta:14@high,low", "median:14",
    "quantile:14", "rank:14", "skew:14", "kurt:14", "sem:14", "vwma:14", "alma:14", "hma:14", "swma", "cog:14",
    "dev:14", "rci:14", "iii", "kcw", "mode:14", "pivothigh:14,2", "pivotlow:14,2", "obv", "ad", "adosc", "avgprice",
    "medprice", "typprice", "wclprice", "ht_dcperiod", "ht_dcphase", "ht_phasor", "ht_phasor.quadrature", "ht_sine",
    "ht_sine.leadsine", "ht_trendline", "ht_trendmode", "mama", "mama.fama", "mavp:2,8,1@close,(volume/500)",
    "mavp:2,8@close,(volume/500)",
]
# The 61 candle patterns.
PATTERNS = [
    "doji", "hammer", "takuri", "harami", "inneck", "onneck", "2crows", "kicking", "3inside", "tristar", "mathold",
    "hikkake", "marubozu", "longline", "highwave", "belthold", "piercing", "dojistar", "3outside", "shortline",
    "engulfing", "thrusting", "tasukigap", "breakaway", "hangingman", "hikkakemod", "spinningtop", "rickshawman",
    "haramicross", "matchinglow", "morningstar", "eveningstar", "3blackcrows", "3linestrike", "shootingstar",
    "homingpigeon", "advanceblock", "unique3river", "ladderbottom", "dragonflydoji", "counterattack",
    "abandonedbaby", "sticksandwich", "3starsinsouth", "gravestonedoji", "longleggeddoji", "invertedhammer",
    "darkcloudcover", "3whitesoldiers", "stalledpattern", "closingmarubozu", "kickingbylength", "separatinglines",
    "morningdojistar", "eveningdojistar", "upsidegap2crows", "identical3crows", "gapsidesidewhite",
    "concealbabyswall", "risefall3methods", "xsidegap3methods",
]
# Expressions over them: comparisons, logic and crossings, window commands
# over inputs.
EXPRESSIONS = [
    "close > wma:5", "close > open", "repeat:3@(close>open)", "increase:3", "(style.doji != 0) & (close > open)",
    "style.engulfing * volume", "close // ma:20", "skew:10 > 0", "sum:5@(close - open)", "ema:10@(high + low)",
    "ma:5@(rsi:14)", "cci:14 > 100",
]
TEXTS = OUTPUTS + ["style." + p for p in PATTERNS] + EXPRESSIONS
# With --200k, a third size: the ratio is then that of the largest to the smallest.
TEXT_SIZES = tuple(benchmode.rows(n) for n in (2_000, 100_000) + ((200_000,) if "--200k" in sys.argv else ()))
TEXT_BARS = benchmode.calls(30)  # per repeat
TEXT_REPEAT = benchmode.repeats(5)


def text_frame(rows, framed):
    """A plain frame of `rows` bars, or a "5m" frame of `rows` five-minute
    bars, and the bars each is fed (dicts, or one-minute bars with their
    timestamps)."""
    cols, ts = history(rows, 5)
    if framed:
        df = rs.DataFrame(rs.DataFrame({"ts": ts, **cols}).set_index("ts"), time_frame="5m")
        feed = bars(TEXT_BARS * (TEXT_REPEAT + 1), ts[-1] + np.timedelta64(5, "m"), 1)
    else:
        df = rs.DataFrame(cols)
        feed = [{k: v for k, v in b.items() if k != "ts"} for b in bars(TEXT_BARS * (TEXT_REPEAT + 1), START, 1)]
    return df, feed


def newest(df, text):
    """The newest value of a column, its Series let go: a Series kept while
    the forming bar of a time-frame frame changes holds that bar's old value,
    so the change copies the column."""
    s = df[text]
    return s[len(s) - 1]


def text_costs(frames, text, held=False):
    """Seconds per bar of append(bar) and the read of `text`'s newest value,
    the only cached column of a copy of each frame (every column copied once
    before the clock starts), one figure per frame size. With `held`, each
    read's Series is kept until the next bar's read. The sizes take turns
    repeat by repeat, so that a stretch of load on a shared machine falls on
    all of them alike."""
    live = []
    for base, feed in frames:
        df = rs.DataFrame(base)
        df[text]
        for bar in feed[:TEXT_BARS]:
            df.append(bar)
            newest(df, text)
        live.append((df, feed))
    runs = [[] for _ in frames]
    for r in range(TEXT_REPEAT):
        for k, (df, feed) in enumerate(live):
            part = feed[(r + 1) * TEXT_BARS:(r + 2) * TEXT_BARS]
            s = df[text] if held else None
            gc.disable()
            t0 = time.perf_counter()
            if held:
                for bar in part:
                    df.append(bar)
                    s = df[text]
                    s[len(s) - 1]
            else:
                for bar in part:
                    df.append(bar)
                    newest(df, text)
            runs[k].append((time.perf_counter() - t0) / len(part))
            gc.enable()
            del s
    return tuple(statistics.median(x) for x in runs)


def bench_texts(held=False):
    show_all = "--all" in sys.argv
    sizes = ", ".join(f"{rows:.0e}" for rows in TEXT_SIZES)
    print(f"texts: append one bar and read the newest value of one cached column, per bar "
          f"(median of {TEXT_REPEAT} x {TEXT_BARS} bars), {len(TEXTS)} texts"
          f"{', the last read Series held' if held else ''}:")
    for framed in (False, True):
        kind = '"5m" frame fed one-minute bars' if framed else "plain frame fed bars"
        frames = [text_frame(rows, framed) for rows in TEXT_SIZES]
        costs = {text: text_costs(frames, text, held) for text in TEXTS}
        ratios = {text: c[-1] / c[0] for text, c in costs.items()}
        print(f"  {kind}: {sizes} rows; largest ratio {max(ratios.values()):.2f}, "
              f"median ratio {statistics.median(ratios.values()):.2f}")
        rows = sorted(costs, key=lambda t: -costs[t][-1]) if not show_all else TEXTS
        print(f"    {'text':<34} " + " ".join(f"{r:>9.0e}" for r in TEXT_SIZES) + "   ratio")
        for text in rows[:5] if not show_all else rows:
            c = costs[text]
            print(f"    {text:<34} " + " ".join(f"{x * 1e6:7.2f}us" for x in c) + f"  {ratios[text]:5.2f}")
        worst = sorted(ratios, key=lambda t: -ratios[t])[:5]
        print("    largest ratios: " + ", ".join(f"{t} {ratios[t]:.2f}" for t in worst))


# ---- cycle: the cycle family on windowed frames of even and odd kept rows ----------

CYCLE = ["ht_dcperiod", "ht_dcphase", "ht_phasor", "ht_sine", "ht_trendline", "ht_trendmode", "mama", "mama.fama"]
CYCLE_WINDOW = benchmode.rows(50_000)


def bench_cycle():
    print(f"cycle: append one bar and read one column of a windowed frame (window {CYCLE_WINDOW}), per bar, kept "
          f"rows even and odd (the column read before the frame was first cut):")
    print(f"  {'text':<18} {'even':>10} {'odd':>10}")
    for text in CYCLE:
        out = []
        for margin in (32, 33):
            kept = CYCLE_WINDOW + margin
            # The kept rows, the bars past the first cut and the timed ones.
            cols, _ = history(2 * kept + 1 + TEXT_BARS * TEXT_REPEAT, 5)
            df = rs.DataFrame({k: v[:kept] for k, v in cols.items()}, window=CYCLE_WINDOW, max_lookback=margin)
            df[text]
            feed = [{k: float(v[i]) for k, v in cols.items()} for i in range(kept, len(cols["close"]))]
            for bar in feed[:kept + 1]:  # past the first cut
                df.append(bar)
            df[text]
            runs = []
            rest = feed[kept + 1:]
            for r in range(TEXT_REPEAT):
                part = rest[r * TEXT_BARS:(r + 1) * TEXT_BARS]
                gc.disable()
                t0 = time.perf_counter()
                for bar in part:
                    df.append(bar)
                    newest(df, text)
                runs.append((time.perf_counter() - t0) / len(part))
                gc.enable()
            out.append(statistics.median(runs))
        print(f"  {text:<18} {out[0] * 1e6:8.2f}us {out[1] * 1e6:8.2f}us")


# ---- stoch: the stochastic family over long windows, beside ma of the same window -----

STOCH_ROWS = benchmode.rows(100_000)
STOCH_PERIODS = (10, 1_000, 70_000)
# The texts whose window p is: stoch's slow %K (its %D then reads it too) and
# %D, stochf's %D, stochrsi's %K (likewise its %D) and %D, macdext's signal
# of the simple average.
STOCH_TEXTS = ["stoch.k:5,{p}", "stoch.d:5,{p}", "stoch.d:5,3,0,{p}", "stochf.d:5,{p}", "stochrsi.k:14,{p}",
               "stochrsi.d:14,{p}", "stochrsi.d:14,5,{p}", "macdext.signal:12,0,26,0,{p}"]
STOCH_DEFAULTS = ["stoch.k", "stoch.d", "stochf.d", "stochrsi.k", "stochrsi.d", "macdext.signal"]


def bench_stoch():
    frames = [text_frame(STOCH_ROWS, False)]
    print(f"stoch: append one bar and read the newest value of one cached column, per bar (median of "
          f"{TEXT_REPEAT} x {TEXT_BARS} bars), {STOCH_ROWS:.0e} rows, beside ma:p of the same window p:")
    print(f"  {'text':<34} {'per bar':>10}  {'x ma:p':>7}")
    for p in STOCH_PERIODS:
        (ma,) = text_costs(frames, f"ma:{p}")
        print(f"  {f'ma:{p}':<34} {ma * 1e6:8.2f}us")
        for text in (t.format(p=p) for t in STOCH_TEXTS):
            (cost,) = text_costs(frames, text)
            print(f"  {text:<34} {cost * 1e6:8.2f}us  {cost / ma:6.2f}x")
    print("  at the defaults:")
    for text in STOCH_DEFAULTS:
        (cost,) = text_costs(frames, text)
        print(f"  {text:<34} {cost * 1e6:8.2f}us")


# ---- mavp: wide ranges on a frame windowed to one row ------------------------------------

MAVP_RANGES = (1_000, 16_000, 65_533) if not benchmode.QUICK else (20, 300)
MAVP_BARS = benchmode.calls(10)  # per repeat
MAVP_REPEAT = benchmode.repeats(3)


def mavp_history(rows, hi):
    """`rows` bars with a column `per` of the periods the bars pick: three of
    the range (its least but one, its middle and its greatest), in runs."""
    cols, _ = history(rows, 5)
    picks = np.array([3.0, float(hi // 2), float(hi)])
    cols["per"] = picks[(np.arange(rows) // 7) % 3]
    return cols


def mavp_bars(cols, start, count):
    return [{k: float(v[i]) for k, v in cols.items()} for i in range(start, start + count)]


def timed_bars(df, text, bars):
    gc.disable()
    t0 = time.perf_counter()
    for bar in bars:
        df.append(bar)
        newest(df, text)
    t = (time.perf_counter() - t0) / len(bars)
    gc.enable()
    return t


def bench_mavp():
    print(f"mavp: append one bar and read mavp:2,R,t@close,per on a frame windowed to one row (max_lookback=[text]) "
          f"and on a frame without a window of the same rows, per bar (median of {MAVP_REPEAT} x {MAVP_BARS} bars); "
          f"the windowed frame's first read beside exec over its rows:")
    print(f"  {'text':<34} {'windowed':>10} {'plain':>10}  {'ratio':>6} {'first read':>11} {'exec':>10}")
    for hi in MAVP_RANGES:
        for code in range(9):
            text = f"mavp:2,{hi},{code}@close,per"
            kept = 1 + pelmo.directive_lookback(text)
            bars_needed = MAVP_BARS * (MAVP_REPEAT + 1)
            cols = mavp_history(kept + bars_needed, hi)
            head = {k: v[:kept] for k, v in cols.items()}
            feed = mavp_bars(cols, kept, bars_needed)
            windowed = rs.DataFrame(head, window=1, max_lookback=[text])
            plain = rs.DataFrame(head)
            t0 = time.perf_counter()
            windowed[text]
            first = time.perf_counter() - t0
            t0 = time.perf_counter()
            plain.exec(text)
            once = time.perf_counter() - t0
            plain[text]
            a, b = [], []
            for df in (windowed, plain):
                timed_bars(df, text, feed[:MAVP_BARS])
            for r in range(1, MAVP_REPEAT + 1):
                part = feed[r * MAVP_BARS:(r + 1) * MAVP_BARS]
                a.append(timed_bars(windowed, text, part))
                b.append(timed_bars(plain, text, part))
            w, p = statistics.median(a), statistics.median(b)
            print(f"  {text:<34} {w * 1e3:8.3f}ms {p * 1e3:8.3f}ms  {w / p:6.2f} {first * 1e3:9.1f}ms "
                  f"{once * 1e3:8.1f}ms", flush=True)


# ---- inputs: a command over an @-input with a long warm-up ----------------------------------

INPUT_SIZES = tuple(benchmode.rows(n) for n in (50_000, 500_000))
INPUT_TEXTS = ["ema:5@(mom:2147483647)", "mom:2147483647", "ema:5@(mom:1000)", "mom:1000",
               "ema:5@(stoch.d:5,3,0,40000)", "stoch.d:5,3,0,40000"]


def bench_inputs():
    frames = [text_frame(rows, False) for rows in INPUT_SIZES]
    sizes = ", ".join(f"{rows:.0e}" for rows in INPUT_SIZES)
    print(f"inputs: append one bar and read the newest value of one cached column, per bar (median of "
          f"{TEXT_REPEAT} x {TEXT_BARS} bars), frames of {sizes} rows:")
    print(f"  {'text':<34} " + " ".join(f"{r:>9.0e}" for r in INPUT_SIZES) + "   ratio")
    for text in INPUT_TEXTS:
        c = text_costs(frames, text)
        print(f"  {text:<34} " + " ".join(f"{x * 1e6:7.2f}us" for x in c) + f"  {c[-1] / c[0]:5.2f}")


# ---- mass: the mass index over long windows ---------------------------------------------

MASS_ROWS = benchmode.rows(100_000)
MASS_PERIODS = (100, 1_000, 60_000) if not benchmode.QUICK else (100, 1_000)


def bench_mass():
    frames = [text_frame(MASS_ROWS, False)]
    print(f"mass: append one bar and read the newest value of mass_index:p, per bar (median of {TEXT_REPEAT} x "
          f"{TEXT_BARS} bars), {MASS_ROWS:.0e} rows:")
    for p in MASS_PERIODS:
        (cost,) = text_costs(frames, f"mass_index:{p}")
        print(f"  {f'mass_index:{p}':<34} {cost * 1e6:8.2f}us")


SECTIONS = {"loop": bench_loop, "calls": bench_calls, "frames": bench_frames, "user": bench_user_columns,
            "rss": bench_windowed_rss, "texts": bench_texts, "cycle": bench_cycle, "stoch": bench_stoch,
            "mavp": bench_mavp, "inputs": bench_inputs, "mass": bench_mass, "held": lambda: bench_texts(held=True)}


def main():
    chosen = [a for a in sys.argv[1:] if not a.startswith("--")] or list(SECTIONS)
    print(f"pinned to cpu {pin()}")
    for name in chosen:
        SECTIONS[name]()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes docs/directives.md, the reference page of the directive language.

The command table (outputs, sub-command aliases, arguments with their defaults
and rules, default inputs, candlestick patterns) comes from the table compiled
into pelmo; the examples are computed by pelmo itself; this file adds the prose,
a line of meaning and the argument names of every command (NOTES below).

    .venv/bin/python scripts/gen_directive_docs.py           # rewrite the page
    .venv/bin/python scripts/gen_directive_docs.py --check   # exit 1 if the page is stale

It refuses to write the page when a command of the table has no notes here,
when notes name a command the table lacks, or when argument names and the
table's arguments differ in number.
"""

import sys
from pathlib import Path

import numpy as np

import pelmo
from pelmo import pelmo_rs

PAGE = Path(__file__).resolve().parent.parent / "docs" / "directives.md"

# Per command: the names of its arguments in order (those of its output with the
# most arguments; an output with fewer takes the first ones) and one line of
# meaning. Names are for reading only: arguments are written by position.
NOTES = {
    "ma": ("period, matype", "Moving average of close of the kind `matype` selects (type codes above)."),
    "ema": ("period", "Exponential moving average, alpha 2/(period+1), seeded with the mean of the first `period` values."),
    "smma": ("period", "Smoothed (Wilder) moving average, alpha 1/period, seeded with the mean of the first `period` values."),
    "apo": ("fast, slow, matype", "Absolute price oscillator: fast average − slow average, both of kind `matype`."),
    "ppo": ("fast, slow, matype", "Percentage price oscillator: (fast − slow) / slow × 100."),
    "macdext": ("fast, fast_matype, slow, slow_matype, signal, signal_matype",
                "MACD with a chosen average kind per line: fast − slow; `.signal` its average over `signal`, "
                "`.histogram` line − signal."),
    "macdfix": ("signal", "MACD with the periods fixed at 12 and 26; `.signal` and `.histogram` take the signal period."),
    "wma": ("period", "Linearly weighted moving average (weights 1 … period, the newest bar heaviest)."),
    "dema": ("period", "Double exponential moving average: 2·EMA − EMA of the EMA."),
    "tema": ("period", "Triple exponential moving average: 3·EMA − 3·EMA² + EMA³ (EMAs of EMAs)."),
    "trima": ("period", "Triangular moving average: a simple average of a simple average."),
    "t3": ("period, vfactor", "Tillson T3: six cascaded EMAs combined with the volume factor `vfactor`."),
    "kama": ("period", "Kaufman adaptive moving average: an EMA whose speed follows the efficiency ratio over `period` bars."),
    "mavp": ("min_period, max_period, matype",
             "Moving average whose period each bar reads from a second input, clamped to "
             "[min_period, max_period]: `mavp:2,30@close,periods`."),
    "sar": ("acceleration, maximum", "Parabolic SAR: the stop-and-reverse level of a trailing stop."),
    "sarext": ("start, offset, long_init, long_step, long_max, short_init, short_step, short_max",
               "Parabolic SAR with its own acceleration for long and short positions and a start value; "
               "positive while long, negated while short."),
    "accbands": ("period", "Acceleration bands: the simple average of close, and `.upper` / `.lower` averaged from "
                           "high·(1 + 4·(high − low)/(high + low)) and its mirror on the low."),
    "macd": ("fast, slow, signal", "MACD line: EMA(fast) − EMA(slow) of close; `.signal` its EMA(signal), "
                                   "`.histogram` line − signal."),
    "boll": ("period, k", "Bollinger bands: the simple average of close, and `.upper` / `.lower` at "
                          "± k population standard deviations."),
    "bbw": ("period", "Bollinger band width: (upper − lower) / middle with k = 2."),
    "rsv": ("period", "Raw stochastic value: where close sits in the `period`-bar high-low range, 0 to 100 "
                      "(0 on a flat range)."),
    "kdj": ("period, k_smoothing, d_smoothing, init",
            "KDJ: `.k` smooths RSV by 1/k_smoothing, `.d` smooths K by 1/d_smoothing, `.j` = 3K − 2D; "
            "both start from `init`."),
    "rsi": ("period", "Relative strength index with Wilder smoothing, 0 to 100."),
    "bbi": ("p1, p2, p3, p4", "Bull and bear index: the mean of four simple averages of close."),
    "psy": ("period", "Psychological line: the percentage of bars that closed up over the last `period` bars."),
    "pvt": ("", "Price volume trend: running sum of volume × relative change of close."),
    "nvi": ("", "Negative volume index: starts at 1000 and follows close only on bars whose volume falls."),
    "pvi": ("", "Positive volume index: starts at 1000 and follows close only on bars whose volume rises."),
    "dpo": ("period", "Detrended price oscillator: the close ⌊period/2⌋ + 1 bars back minus the simple average."),
    "cmf": ("period", "Chaikin money flow: money-flow volume summed over `period` bars / volume over the same bars."),
    "chop": ("period", "Choppiness index: 100·log10(Σ true range / (highest high − lowest low)) / log10(period)."),
    "kst": ("", "Know Sure Thing: weighted sum of smoothed rates of change over 10, 15, 20 and 30 bars."),
    "emv": ("period", "Ease of movement: change of the bar's midpoint per (volume / 1e8 / range), simple-averaged."),
    "mass_index": ("period", "Mass index: Σ over `period` bars of EMA9(range) / EMA9(EMA9(range))."),
    "efi": ("period", "Elder force index: EMA of (change of close × volume)."),
    "tsi": ("long, short", "True strength index: change of close smoothed by two EMAs over the same of its absolute "
                           "value, × 100."),
    "crsi": ("rsi_period, streak_period, rank_period",
             "Connors RSI: mean of the RSI of close, the RSI of the up/down streak and the percent rank of the "
             "one-bar change."),
    "bias": ("period", "Bias: distance of close from its simple average, in percent of the average."),
    "dma": ("fast, slow, signal", "Difference of averages: SMA(fast) − SMA(slow); `.ama` its simple average over "
                                  "`signal`."),
    "vortex": ("period", "Vortex indicator: `.plus` / `.minus` vortex movement over true range, both summed over "
                         "`period` bars."),
    "brar": ("period", "BRAR sentiment: `.ar` Σ(high − open) / Σ(open − low) × 100; `.br` the same against the "
                       "previous close."),
    "vr": ("period", "Volume ratio: volume of up bars over volume of down bars (flat bars half to each) × 100."),
    "coppock": ("wma_period, roc1, roc2", "Coppock curve: weighted average of the sum of two rates of change."),
    "relative_vigor": ("period", "Relative vigor index: smoothed (close − open) over smoothed (high − low); "
                                 "`.signal` its four-bar weighted filter."),
    "dkx": ("period", "DKX: 20-bar weighted average of (3·close + low + open + high) / 6; `.ma` its simple average."),
    "wvad": ("period", "Williams variable accumulation/distribution: Σ over `period` bars of "
                       "(close − open) / (high − low) × volume."),
    "cdp": ("", "CDP levels from the previous bar: CDP = (high + low + 2·close) / 4 and `.ah`, `.nh`, `.nl`, "
                "`.al` around it."),
    "mike": ("period", "MIKE support and resistance over `period` bars: `.weakr`, `.midr`, `.strongr`, `.weaks`, "
                       "`.mids`, `.strongs`."),
    "keltner": ("period, atr_period, multiplier", "Keltner channel: EMA of close, and `.upper` / `.lower` at "
                                                  "± multiplier × ATR(atr_period)."),
    "stoch_momentum": ("period, smoothing, signal",
                       "Stochastic momentum index: distance of close from the range's midpoint over half the range, "
                       "both EMA-smoothed twice, × 100; `.signal` its EMA."),
    "ttm_squeeze": ("period, bb_multiplier, kc_multiplier",
                    "TTM squeeze momentum: the least-squares line of close − mean(range midpoint, SMA); `.on` is 1 "
                    "while the Bollinger band lies inside the Keltner channel, else 0."),
    "pivot_points": ("", "Floor pivot points from the previous bar: PP = (high + low + close) / 3 and `.r1` to `.r3`, "
                         "`.s1` to `.s3`."),
    "ichimoku": ("tenkan, kijun, senkou", "Ichimoku: `.tenkan` and `.kijun` range midpoints, `.senkou_a` and "
                                          "`.senkou_b` shifted `kijun` bars ahead, `.chikou` the close."),
    "wad": ("", "Williams accumulation/distribution: running sum of close against the true low or true high."),
    "asi": ("limit", "Accumulative swing index: running sum of Wilder's swing index for the limit move `limit`."),
    "supertrend": ("period, multiplier", "Supertrend: the band (midpoint ± multiplier × ATR) that trails price; "
                                         "`.direction` is 1 (up) or −1 (down)."),
    "tr": ("", "True range: the largest of high − low, |high − previous close| and |low − previous close|."),
    "atr": ("period", "Average true range with Wilder smoothing."),
    "llv": ("period", "Lowest low over `period` bars."),
    "hhv": ("period", "Highest high over `period` bars."),
    "donchian": ("period", "Donchian channel: `.upper` the highest high, `.lower` the lowest low, the primary output "
                           "their midpoint."),
    "hv": ("period, bar, days", "Historical volatility: sample standard deviation of log returns over `period` bars, "
                                "annualised for bars of length `bar` (`1d`, `4h`, `5m`, ...) and `days` days a year."),
    "increase": ("bars, direction", "True where close rose (direction 1) or fell (−1) on each of the last `bars` bars."),
    "style": ("", "Candles: `.bullish` (close > open) and `.bearish` (open > close) as bools, or one of the 61 "
                  "patterns below (`style.hammer`, also written `cdl.hammer`)."),
    "repeat": ("bars", "True where its input held on each of the last `bars` bars; the input must be written: "
                       "`repeat:3@(close > open)`."),
    "change": ("bars", "Relative change: close / (close `bars` − 1 bars back) − 1; the default 2 is the one-bar "
                       "change."),
    "mom": ("period", "Momentum: close − close `period` bars back."),
    "roc": ("period", "Rate of change: (close / close `period` bars back − 1) × 100."),
    "rocp": ("period", "Rate of change as a fraction: close / close `period` bars back − 1."),
    "rocr": ("period", "Rate of change ratio: close / close `period` bars back."),
    "rocr100": ("period", "Rate of change ratio × 100."),
    "willr": ("period", "Williams %R: (highest high − close) / (highest high − lowest low) × −100."),
    "cmo": ("period", "Chande momentum oscillator: (gains − losses) / (gains + losses) × 100, Wilder-smoothed."),
    "cci": ("period", "Commodity channel index: (typical price − its mean) / (0.015 × mean absolute deviation)."),
    "trix": ("period", "TRIX: one-bar rate of change, in percent, of a triple EMA."),
    "imi": ("period", "Intraday momentum index: bodies of up bars / all bodies over `period` bars × 100."),
    "mfi": ("period", "Money flow index: an RSI of the typical price weighted by volume."),
    "ultosc": ("p1, p2, p3", "Ultimate oscillator: buying pressure over true range in three windows, weighted 4:2:1, "
                             "0 to 100."),
    "stoch": ("fastk_period, slowk_period, slowk_matype, slowd_period, slowd_matype",
              "Slow stochastic: `.k` the average of fast %K, `.d` the average of `.k`."),
    "stochf": ("fastk_period, fastd_period, fastd_matype",
               "Fast stochastic: `.k` = (close − lowest low) / (highest high − lowest low) × 100, `.d` its average."),
    "stochrsi": ("rsi_period, fastk_period, fastd_period, fastd_matype",
                 "Stochastic RSI: the fast stochastic of the RSI of close; `.k` and `.d`."),
    "plus_dm": ("period", "+DM: upward directional movement, Wilder-smoothed."),
    "minus_dm": ("period", "−DM: downward directional movement, Wilder-smoothed."),
    "plus_di": ("period", "+DI: +DM / true range × 100, both Wilder-smoothed."),
    "minus_di": ("period", "−DI: −DM / true range × 100, both Wilder-smoothed."),
    "dx": ("period", "Directional movement index: |+DI − −DI| / (+DI + −DI) × 100."),
    "adx": ("period", "Average directional index: DX with Wilder smoothing."),
    "adxr": ("period", "ADX rating: the mean of ADX and ADX `period` − 1 bars back."),
    "aroon": ("period", "Aroon: `.up` / `.down` = 100 × (period − bars since the highest high / lowest low) / period."),
    "aroonosc": ("period", "Aroon oscillator: Aroon up − Aroon down."),
    "sum": ("period", "Sum over `period` bars."),
    "maxindex": ("period", "Row number (from the frame's first row) of the highest value in the last `period` bars."),
    "minindex": ("period", "Row number (from the frame's first row) of the lowest value in the last `period` bars."),
    "minmax": ("period", "`.min` / `.max`: the lowest / highest value over `period` bars."),
    "minmaxindex": ("period", "`.min` / `.max`: the row number of the lowest / highest value over `period` bars."),
    "natr": ("period", "Normalised ATR: ATR / close × 100."),
    "bop": ("", "Balance of power: (close − open) / (high − low)."),
    "midpoint": ("period", "Midpoint of the highest and lowest close over `period` bars."),
    "midprice": ("period", "Midpoint of the highest high and lowest low over `period` bars."),
    "linearreg": ("period", "Least-squares line over `period` bars: its value at the current bar."),
    "linearreg_slope": ("period", "Least-squares line over `period` bars: its slope per bar."),
    "linearreg_intercept": ("period", "Least-squares line over `period` bars: its value at the window's first bar."),
    "linearreg_angle": ("period", "Least-squares line over `period` bars: the angle of its slope, in degrees."),
    "tsf": ("period", "Time series forecast: the least-squares line over `period` bars, one bar ahead."),
    "var": ("period", "Population variance over `period` bars."),
    "stddev": ("period, multiplier", "Population standard deviation over `period` bars, times `multiplier`."),
    "correl": ("period", "Pearson correlation of two inputs over `period` bars; the second must be written: "
                         "`correl:20@close,other`."),
    "beta": ("period", "Beta: slope of the second input's one-bar returns on the first's over `period` bars: "
                       "`beta:20@close,index`."),
    "median": ("period", "Median over `period` bars."),
    "quantile": ("period, q", "Quantile `q` over `period` bars, interpolated linearly."),
    "rank": ("period", "Percentile rank of the current value within its `period`-bar window, 0 to 1, ties averaged."),
    "skew": ("period", "Sample skewness over `period` bars (bias-corrected)."),
    "kurt": ("period", "Excess kurtosis over `period` bars (bias-corrected)."),
    "sem": ("period", "Standard error of the mean over `period` bars (sample standard deviation / √period)."),
    "vwma": ("period", "Volume-weighted moving average."),
    "alma": ("period, offset, sigma", "Arnaud Legoux moving average: Gaussian weights of width period/sigma centred "
                                      "at `offset` across the window."),
    "hma": ("period", "Hull moving average: WMA over √period of 2·WMA(period/2) − WMA(period)."),
    "swma": ("", "Symmetric weighted average of the last four bars, weights 1, 2, 2, 1."),
    "cog": ("period", "Ehlers' centre of gravity over `period` bars."),
    "dev": ("period", "Mean absolute deviation from the mean over `period` bars."),
    "rci": ("period", "Rank correlation index: Spearman correlation of price ranks with time over `period` bars, "
                      "±100."),
    "iii": ("", "Intraday intensity: (2·close − high − low) / (high − low) × volume."),
    "kcw": ("period, atr_period, multiplier", "Keltner channel width: (upper − lower) / middle."),
    "mode": ("period", "Most frequent value over `period` bars (the smallest among equally frequent ones)."),
    "pivothigh": ("left, right", "A high above the `left` bars before it and the `right` bars after it, written on "
                                 "the bar that confirms it; NaN elsewhere."),
    "pivotlow": ("left, right", "A low below the `left` bars before it and the `right` bars after it, written on "
                                "the bar that confirms it; NaN elsewhere."),
    "obv": ("", "On-balance volume."),
    "ad": ("", "Chaikin accumulation/distribution line."),
    "adosc": ("fast, slow", "Chaikin A/D oscillator: EMA(fast) − EMA(slow) of the A/D line."),
    "avgprice": ("", "(open + high + low + close) / 4."),
    "medprice": ("", "(high + low) / 2."),
    "typprice": ("", "Typical price: (high + low + close) / 3."),
    "wclprice": ("", "Weighted close: (high + low + 2·close) / 4."),
    "ht_dcperiod": ("", "Hilbert transform: dominant cycle period, in bars."),
    "ht_dcphase": ("", "Hilbert transform: dominant cycle phase, in degrees."),
    "ht_phasor": ("", "Hilbert transform phasor: the in-phase component; `.quadrature` the quadrature component."),
    "ht_sine": ("", "Hilbert transform sine wave; `.leadsine` the sine leading it by 45°."),
    "ht_trendline": ("", "Hilbert transform instantaneous trendline."),
    "ht_trendmode": ("", "Hilbert transform trend mode: 1 in a trend, 0 in a cycle."),
    "mama": ("fast_limit, slow_limit", "MESA adaptive moving average; `.fama` the following adaptive average."),
}

# Outputs whose arguments are not the first ones of their command's names.
OUTPUT_ARGS = {
    "kdj.k": "period, k_smoothing, init",
}

MA_TYPES = ["simple", "exponential", "weighted", "double exponential", "triple exponential", "triangular",
            "Kaufman adaptive", "MESA adaptive (fast limit 0.5, slow limit 0.05; the period is not used)",
            "Tillson T3 (volume factor 0.7)"]

# Directives shown with their column name and warm-up.
EXAMPLES = ["rsi:14", "RSI:14", "rsi : 14", "macd", "MACD:12,26", "macd.s", "macd.signal:12,26,9",
            "macd.signal:,,5", "boll.u:20,2.0", "ema:20@close", "ema:20@high", "ma:10@(high+low)",
            "atr:14@(ema:5)", "ma:20,8", "stoch.slowk", "cdl.morningstar", "(close - open) / open",
            "close > ema:50", "rsi:14 > 70 & close > open", "ema:10 // ema:20", "repeat:3@(close > open)"]

# Directives that fail, with the exception each raises.
FAILURES = ["rsi", "rsi:0", "rsi:14,2", "Close", "foo:1", "macd.bogus", "kdj", "mavp:40,30", "correl:20",
            "rsi:14 >", "(close + open", "1e5"]


class NotesError(Exception):
    """The notes in this file and the command table do not match."""


def catalogue():
    return pelmo_rs._testing.directive_catalogue()


def arg_names(name, sub, count, notes, output_args):
    """The names of an output's `count` arguments."""
    key = f"{name}.{sub}" if sub is not None else name
    text = output_args.get(key, notes[name][0])
    names = [n.strip() for n in text.split(",") if n.strip()]
    return names[:count] if key not in output_args else names


def check_notes(table, notes=NOTES, output_args=OUTPUT_ARGS):
    """Every command has notes, all notes name a command or output, and the
    argument names match the table's arguments in number."""
    problems = []
    commands = {c["name"]: c for c in table["commands"]}
    for name in commands:
        if name not in notes:
            problems.append(f'command "{name}" has no meaning line')
    for name in notes:
        if name not in commands:
            problems.append(f'the meaning line "{name}" names no command')
    outputs = {f"{c['name']}.{o['sub']}": o for c in table["commands"] for o in c["outputs"] if o["sub"]}
    for key, text in output_args.items():
        if key not in outputs:
            problems.append(f'the argument names "{key}" name no output')
        elif len([n for n in text.split(",") if n.strip()]) != len(outputs[key]["args"]):
            problems.append(f'"{key}" names {len(text.split(","))} argument(s), the table has '
                            f'{len(outputs[key]["args"])}')
    for name, command in commands.items():
        if name not in notes:
            continue
        named = len([n for n in notes[name][0].split(",") if n.strip()])
        widest = max((len(o["args"]) for o in command["outputs"]
                      if f"{name}.{o['sub']}" not in output_args), default=0)
        if named != widest:
            problems.append(f'"{name}" names {named} argument(s), the table has {widest}')
    if problems:
        raise NotesError("\n".join(problems))


# -- rendering ------------------------------------------------------------------

def code(text):
    return "`` " + text + " ``" if "`" in text else f"`{text}`"


def cell(text):
    """Text inside a table cell: pipes escaped."""
    return text.replace("|", "\\|")


def rule_words(rule):
    """'must be an integer >= 1' as 'integer >= 1'."""
    if not rule:
        return "any text"
    words = rule.removeprefix("must be ")
    for article in ("an ", "a "):
        words = words.removeprefix(article)
    return words


def form(name, sub, args, names):
    """The written form: required arguments plain, optional ones in brackets."""
    head = name if sub is None else f"{name}.{sub}"
    required = [n for n, a in zip(names, args) if a["default"] is None]
    optional = names[len(required):]
    if not args:
        return head
    if not required:
        return f"{head}[:{','.join(optional)}]"
    tail = f"[,{','.join(optional)}]" if optional else ""
    return f"{head}:{','.join(required)}{tail}"


def arguments(args, names):
    parts = []
    for n, a in zip(names, args):
        default = "required" if a["default"] is None else f"= {a['default']}"
        parts.append(f"`{n}` {default} ({rule_words(a['rule'])})")
    return "<br>".join(parts) if parts else "none"


def inputs(series):
    return ", ".join(f"`{s}`" for s in series) if series else "none: write it after `@`"


def command_rows(table, notes, output_args):
    rows = []
    for command in table["commands"]:
        name = command["name"]
        meaning = notes[name][1]
        first = True
        for out in command["outputs"]:
            names = arg_names(name, out["sub"], len(out["args"]), notes, output_args)
            shown = code(form(name, out["sub"], out["args"], names))
            if out["aliases"]:
                aliases = ", ".join(code("." + a) for a in out["aliases"])
                shown += f"<br>also {aliases}"
            rows.append((shown, arguments(out["args"], names), inputs(out["inputs"]), meaning if first else ""))
            first = False
        if command["outputs"][0]["sub"] is not None:
            rows[-len(command["outputs"])] = (rows[-len(command["outputs"])][0] + "<br>(a sub-command is required)",
                                              *rows[-len(command["outputs"])][1:])
        if name == "style":
            pattern_rule = next(p["args"][0] for p in table["patterns"] if p["args"])
            rows.append((code("style.<pattern>[:penetration]"),
                         f"`penetration` = the pattern's ({rule_words(pattern_rule['rule'])}), "
                         "for the patterns that take one",
                         inputs(table["patterns"][0]["inputs"]), "One of the candlestick patterns below."))
    lines = ["| Directive | Arguments | Default inputs | Meaning |", "|---|---|---|---|"]
    lines += [f"| {cell(a)} | {cell(b)} | {c} | {cell(d)} |" for a, b, c, d in rows]
    return lines


def pattern_rows(table):
    lines = ["| Pattern | Penetration | Warm-up |", "|---|---|---|"]
    for p in table["patterns"]:
        pen = f"= {p['args'][0]['default']}" if p["args"] else ""
        lines.append(f"| `{p['name']}` | {pen} | {p['lookback']} |")
    return lines


def sample_frame():
    """A small frame of made-up bars for the computed examples."""
    n = 120
    t = np.arange(n, dtype=np.float64)
    close = 100 + 5 * np.sin(t / 7) + t / 20
    bars = {"open": close - np.cos(t / 3) / 2, "high": close + 1, "low": close - 1, "close": close,
            "volume": 1000 + 10 * t, "other": close[::-1].copy()}
    return pelmo.DataFrame(bars)


def example_rows():
    df = sample_frame()
    lines = ["| Directive | Column name | Warm-up |", "|---|---|---|"]
    for d in EXAMPLES:
        lines.append(f"| {cell(code(d))} | {cell(code(df[d].name))} | {pelmo.directive_lookback(d)} |")
    return lines


def failure_rows():
    df = sample_frame()
    lines = ["| Directive | Raises |", "|---|---|"]
    for d in FAILURES:
        try:
            df[d]
        except (pelmo.DirectiveError, KeyError) as error:
            text = error.args[0] if isinstance(error, KeyError) else str(error)
            lines.append(f"| {cell(code(d))} | `{type(error).__name__}`: {cell(text)} |")
        else:
            raise NotesError(f"the failing example {d!r} succeeds")
    return lines


def stale_message():
    df = sample_frame()
    df["ema:5"]
    df.append({c: 1.0 for c in df.columns if c != "ema:5"})
    try:
        df.sum()
    except ValueError as error:
        return str(error)
    raise NotesError("a stale frame did not refuse a bulk read")


def stale_after_write_message():
    df = sample_frame()
    df["ema:5"]
    df["close"] = df["close"] * 2
    try:
        df.sum()
    except ValueError as error:
        return str(error)
    raise NotesError("a frame written into did not refuse a bulk read")


def render(table=None, notes=NOTES, output_args=OUTPUT_ARGS):
    table = catalogue() if table is None else table
    check_notes(table, notes, output_args)
    n_commands = len(table["commands"])
    ma_types = ["| `matype` | Moving average |", "|---|---|"] + [f"| {i} | {t} |" for i, t in enumerate(MA_TYPES)]
    page = f"""# Directives

<!-- Generated by scripts/gen_directive_docs.py from the command table compiled into pelmo; CI checks that it
     matches. Edit that script, not this file. -->

A directive is a column key written in a small expression language: `df["rsi:14"]`, `df["macd.signal"]`,
`df["close > ema:50"]`. Reading it computes the column once, keeps it in the frame as a cached column named by
its canonical text, and brings it up to date incrementally as bars are appended. The same texts are taken by
`DataFrame.exec` (the values as a NumPy array, nothing cached), `pelmo.directive_lookback`,
`pelmo.directive_stringify` and the `max_lookback=` list of a windowed frame.

## Form

    name[.sub][:arg,arg,...][@input,input,...]

- `name` is one of the {n_commands} commands below. Letter case does not matter (`RSI:14` is `rsi:14`), and
  `cdl` is another name of `style`.
- `.sub` picks one output of a command that has several (`macd.signal`, `boll.upper`, `kdj.k`), exactly as
  listed, aliases included (`macd.s`, `boll.u`). Without it the command gives its primary output; the commands
  marked "a sub-command is required" have none.
- `:arg,...` are the arguments, by position. An empty slot takes the default (`macd.signal:,,5` changes only the
  signal period), trailing arguments may be left out, and arguments marked required must be written. Integers
  are written without a point; other numbers may have a point and an exponent (`0.5`, `1e-3`).
- `@input,...` are the series the command reads, by position, in place of its default inputs: a column name
  exactly as the frame spells it (`rsi:14@Close`), or any directive in parentheses (`ma:10@(high+low)`,
  `ma:20@(rsi:14)`). An empty slot keeps the default (`sar@,Low` reads `high` and `Low`).
- The default inputs are the lower-case columns `open`, `high`, `low`, `close` and `volume`. On a frame whose
  columns are named otherwise (`Close`), a directive fails with `column "close" not found` until the columns are
  renamed (`df.rename({{"Close": "close", ...}})`) or named as inputs.
- Blanks around the parts do not count: `rsi : 14` is `rsi:14`. An argument's text, though, runs to the next
  blank, `,`, `)` or `@`, so an operator written right after it is read as part of it: `rsi:14>70` is refused
  (argument `14>70`), as are `ma:10+ma:20` and `ema:10//ema:20`. Put a blank before the operator
  (`rsi:14 > 70`) or the command in parentheses (`(rsi:14)>70`).

A bare name is the frame's column of that name when there is one, and otherwise a command called with its
defaults (`obv`, `tr`, `macd`, `boll`). A number in an expression is written in decimal, without an exponent
(`70`, `0.5`, `-1`).

## Operators

Directives combine with operators, from the loosest binding to the tightest:

| Operators | Meaning | Result |
|---|---|---|
| `&` `\\|` `^` | and, or, exclusive or (one level, read left to right) | bool |
| `<` `<=` `==` `!=` `>=` `>` `//` `\\\\` `><` | comparisons; crosses above, crosses below, crosses either way | bool |
| `+` `-` | addition, subtraction | float64 |
| `*` `/` | multiplication, division | float64 |
| `-x` `~x` | negation, logical not | float64, bool |

Parentheses group as usual: `(close - open) / open`. Operators work on 64-bit floats (a bool counts 1 or 0).
Comparisons and crosses are false where a value is NaN, and `!=` is true there; `a // b` is true on the bar where
`a` goes from at or below `b` to above it (`\\\\` the mirror, `><` either); the logical operators read every
non-zero value, NaN included, as true. A single backslash also reads as crosses below.

## Column names and caching

A directive's column is named by its canonical text: the command name in lower case, the canonical sub-command,
default arguments and default inputs left out, no blanks. Every spelling of one directive therefore reads the
same cached column. `pelmo.directive_stringify` shows a text's syntax form, which keeps the arguments as written
and so may differ from that name (`ma:+5` stays `ma:+5`; its column is `ma:5`). The warm-up is
`pelmo.directive_lookback`: the rows of history the directive needs before its values settle (the first rows are
usually NaN). It adds up along `@` inputs and takes the largest across operators, one row more for a crossing,
which reads the row before; a windowed frame keeps the largest warm-up of its `max_lookback=` list behind its window.

{chr(10).join(example_rows())}

After `append`, the cached columns are stale. Reading one brings that column up to date, continuing it from the
state saved with it; `fulfill()` brings every one up to date. Until then, reads of the whole frame (printing,
reductions, exports, positional access) refuse with `ValueError`: "{stale_message()}". A write into a
column of the frame leaves them stale too (each is computed again over the whole frame), and the refusal then says
so: "{stale_after_write_message()}".

## Errors

Directives that do not parse raise `pelmo.DirectiveSyntaxError`, with the line and column of the fault; directives
that name no command, a sub-command the command lacks, an argument outside its rule or a column the frame lacks
raise `pelmo.DirectiveValueError`. Both are `pelmo.DirectiveError`, a `ValueError`.

{chr(10).join(failure_rows())}

## Moving-average types

Arguments named `matype` choose the kind of moving average:

{chr(10).join(ma_types)}

## Commands

The {n_commands} commands, in the order of the command table. A directive is written as in the
first column: required arguments after the colon, optional ones in brackets (`ma:20`, `ma:20,1`,
`macd.signal:12,26,9`); the argument names are for reading only. Each argument shows its default, or "required",
and the rule a written value must follow (the same words as the error it raises).

{chr(10).join(command_rows(table, notes, output_args))}

## Candlestick patterns

`style.<pattern>` (or `cdl.<pattern>`) marks each bar +100 for the bullish form of the pattern, −100 for the
bearish form and 0 elsewhere (engulfing, harami and harami cross give ±80 for a weaker form, the hikkake patterns
±200 on the bar that confirms them), NaN during its warm-up. Pattern names are written in lower case, exactly as
listed. Seven patterns take a penetration argument with their own default: `style.morningstar:0.5`.

{chr(10).join(pattern_rows(table))}
"""
    return page


def main(argv):
    page = render()
    if "--check" in argv:
        if not PAGE.exists() or PAGE.read_text(encoding="utf-8") != page:
            print(f"{PAGE} is out of date: run python scripts/gen_directive_docs.py", file=sys.stderr)
            return 1
        return 0
    PAGE.parent.mkdir(exist_ok=True)
    PAGE.write_text(page, encoding="utf-8")
    print(f"wrote {PAGE}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except NotesError as error:
        print(error, file=sys.stderr)
        sys.exit(2)

"""A cached directive column of a live frame holds, at every read, the bits a
fresh frame over the same rows holds: whatever the command, its arguments
(drawn over their whole valid range), the missing and infinite values of each
input column, and the feeding (one bar at a time, frames of several rows,
windowed frames cut to the margin their directive derives, time-frame frames
read at every finer bar, frames started empty or short). And no value of a
fresh frame at a row changes when rows are appended after it.

Hypothesis draws the texts, the bars and the feeding. The "ci" profile runs a
fixed number of examples, derandomized, so a run is the same on every machine;
PELMO_LIVE_PROFILE=long runs many more, and PELMO_LIVE_EXAMPLES sets the count
by hand. Every case a run has shrunk to stays below as an explicit example."""

import os
import re
from dataclasses import dataclass, field

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
PRICES = ("open", "high", "low", "close", "volume")
CATALOGUE = rs._testing.directive_catalogue()

_EXAMPLES = {"ci": 1000, "long": 30000}
_PROFILE = os.environ.get("PELMO_LIVE_PROFILE", "ci")
_COUNT = int(os.environ.get("PELMO_LIVE_EXAMPLES", _EXAMPLES.get(_PROFILE, 1000)))
for _name in _EXAMPLES:
    settings.register_profile(
        f"live-{_name}", max_examples=_COUNT, deadline=None, derandomize=_name == "ci", print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
SETTINGS = settings.get_profile(f"live-{_PROFILE}")


# ---- the texts ---------------------------------------------------------------

def _number(lo, hi):
    """Numbers of a float argument: its bounds, simple values, and any
    value between written with up to three decimals."""
    simple = [x for x in (lo, hi, 0.0, 0.5, 1.0, 2.0, 3.0) if lo <= x <= hi]
    drawn = st.floats(lo, hi, allow_nan=False, allow_infinity=False).map(lambda x: round(x, 3))
    return st.one_of(st.sampled_from(simple), drawn.filter(lambda x: lo <= x <= hi)) if simple else drawn


def _period(lo, hi=None):
    """Periods: the least ones (1 and 2 where allowed) often, any other
    value up to 40 (rarely 90) too."""
    top = 40 if hi is None else min(hi, lo + 40)
    wide = 90 if hi is None else min(hi, lo + 90)
    return st.one_of(st.sampled_from(sorted({lo, min(lo + 1, top)})), st.integers(lo, top), st.integers(lo, wide))


def _argument(rule):
    """A strategy of argument texts for a rule of the command table; none
    for an argument left at its default (a text argument)."""
    if m := re.fullmatch(r"must be an integer >= (-?\d+)", rule):
        return _period(int(m[1])).map(str)
    if m := re.fullmatch(r"must be an integer in \[(\d+), (\d+)\]", rule):
        return _period(int(m[1]), int(m[2])).map(str)
    if m := re.fullmatch(r"must be one of (.*)", rule):
        return st.sampled_from(m[1].split(" / "))
    if rule == "must be a finite number":
        return _number(-4.0, 4.0).map(repr)
    if m := re.fullmatch(r"must be a finite number >= (\S+)", rule):
        return _number(float(m[1]), float(m[1]) + 3.0).map(repr)
    if m := re.fullmatch(r"must be a finite number > (\S+)", rule):
        return _number(float(m[1]) + 0.001, float(m[1]) + 6.0).map(repr)
    if m := re.fullmatch(r"must be a number in \[(\S+), (\S+)\]", rule):
        return _number(float(m[1]), float(m[2])).map(repr)
    return None


# Every output of the table: (name with its sub-command, argument specs,
# default inputs); the candle patterns as style.<name>.
OUTPUTS = [(c["name"] + ("." + o["sub"] if o["sub"] else ""), o["args"], o["inputs"])
           for c in CATALOGUE["commands"] for o in c["outputs"] if c["name"] != "style"]
OUTPUTS += [("style." + p["name"], p["args"], p["inputs"]) for p in CATALOGUE["patterns"]]
OUTPUTS += [(f"style.{s}", [], ["open", "close"]) for s in ("bearish", "bullish")]
# Inputs that keep a state of their own (a recursion, a running total, a
# window over a recursion), and plain ones, to feed a command through "@".
FED = ["ema:{p}", "rsi:{p}", "obv", "cci:{q}", "atr:{p}", "macd.signal", "kama:{p}", "sar", "adx:{p}", "mfi:{p}",
       "close * 2", "high + low", "close - open", "tr * 2", "typprice - close", "ema:{p}@(rsi:{p})", "stddev:{q}",
       "ultosc"]


@st.composite
def fed_input(draw):
    text = draw(st.sampled_from(FED))
    return text.format(p=draw(_period(1)), q=draw(_period(2)))


# The @-inputs a command reads: its default columns, or the series it
# requires past them. An input after these is never read.
READS = {"correl": 2, "beta": 2, "mavp": 2, "repeat": 1}
# Inputs past those, some of which could not be computed at all.
SURPLUS = ["(nosuch)", "(rsi:3@(nosuch))", "(ema:3@(volume))", "(close)", "(open + 1)"]


@st.composite
def command(draw, fed=True):
    name, args, inputs = draw(st.sampled_from(OUTPUTS))
    parts = []
    for a in args:
        s = _argument(a["rule"])
        required = a["default"] is None
        if s is None or (not required and draw(st.booleans())):
            parts.append("" if not required else a["default"] or "")
        else:
            parts.append(draw(s))
    while parts and parts[-1] == "":
        parts.pop()
    text = name + (":" + ",".join(parts) if parts else "")
    slots = len(inputs) or 1  # repeat reads its one input only when given
    feeds = []
    if fed and (not inputs or draw(st.integers(0, 4)) == 0):
        at = draw(st.integers(0, slots - 1))
        feeds = [""] * slots
        feeds[at] = "(" + draw(fed_input()) + ")"
        while feeds and feeds[-1] == "":
            feeds.pop()
    if draw(st.integers(0, 7)) == 0:
        read = READS.get(name.split(".")[0], len(inputs))
        feeds += [""] * (read - len(feeds)) + draw(st.lists(st.sampled_from(SURPLUS), min_size=1, max_size=2))
    if feeds:
        text += "@" + ",".join(feeds)
    return text


ARITHMETIC = ["+", "-", "*", "/"]
COMPARISONS = [">", "<", ">=", "<=", "==", "!="]
CROSSINGS = ["//", "\\\\", "><"]
LEAVES = ["close", "open", "volume", "50", "0"]


@st.composite
def expression(draw):
    """Two outputs under an operator: arithmetic, a comparison, a crossing,
    a logical operator over two comparisons, or a negation."""
    a = draw(command())
    b = draw(st.one_of(command(), st.sampled_from(LEAVES)))
    shape = draw(st.integers(0, 4))
    if shape == 0:
        return f"{a} {draw(st.sampled_from(ARITHMETIC))} {b}"
    if shape == 1:
        return f"{a} {draw(st.sampled_from(COMPARISONS))} {b}"
    if shape == 2:
        return f"{a} {draw(st.sampled_from(CROSSINGS))} {b}"
    if shape == 3:
        logic = draw(st.sampled_from(["&", "|", "^"]))
        return f"({a} > {draw(st.sampled_from(LEAVES))}) {logic} ({b} {draw(st.sampled_from(COMPARISONS))} close)"
    return f"~({a} > {b})" if draw(st.booleans()) else f"-({a}) + {b}"


TEXTS = st.one_of(command(), command(), expression())


# ---- the bars ------------------------------------------------------------------

@dataclass(frozen=True)
class Event:
    """Something wrong with some bars: `kind` over rows at .. at+length-1
    of the columns `cols`."""
    kind: str  # nan, late, notrade, inf, -inf, allnan
    at: int
    length: int = 1
    cols: tuple = ("close",)


@dataclass(frozen=True)
class Bars:
    n: int
    seed: int
    level: float = 100.0
    still: float = 0.3  # share of bars whose close does not move
    events: tuple = ()

    def build(self):
        rng = np.random.default_rng(self.seed)
        n, tick = self.n, self.level / 10000.0
        steps = rng.integers(-40, 41, n) * (rng.random(n) >= self.still)
        close = self.level + np.cumsum(steps) * tick
        opn = np.concatenate([[close[0]], close[:-1]])
        up, down = rng.integers(0, 30, n) * tick, rng.integers(0, 30, n) * tick
        bars = {"open": opn, "high": np.maximum(opn, close) + up, "low": np.minimum(opn, close) - down,
                "close": close, "volume": rng.integers(0, 50, n).astype(np.float64) * 100.0}
        for e in self.events:
            rows = slice(e.at, min(e.at + e.length, n))
            if e.kind == "notrade":
                # Bars without a trade: every price the last close, no volume.
                last = bars["close"][e.at - 1] if e.at > 0 else bars["close"][e.at]
                for k in ("open", "high", "low", "close"):
                    bars[k][rows] = last
                bars["volume"][rows] = np.nan
            elif e.kind == "late":
                for k in e.cols:
                    bars[k][: min(e.length, n)] = np.nan
            else:
                value = {"nan": np.nan, "allnan": np.nan, "inf": np.inf, "-inf": -np.inf}[e.kind]
                for k in PRICES if e.kind == "allnan" else e.cols:
                    bars[k][rows] = value
        return bars


@st.composite
def event(draw, n):
    kind = draw(st.sampled_from(["nan", "nan", "late", "notrade", "inf", "-inf", "allnan"]))
    at = draw(st.one_of(st.just(0), st.integers(0, n - 1)))
    length = draw(st.one_of(st.just(1), st.integers(1, 25), st.integers(1, n)))
    if kind in ("inf", "-inf", "allnan"):
        length = 1
    cols = tuple(draw(st.lists(st.sampled_from(PRICES), min_size=1, max_size=3, unique=True)))
    return Event(kind, at, length, cols)


@st.composite
def market(draw, lo=24, hi=160):
    n = draw(st.integers(lo, hi))
    events = tuple(draw(st.lists(event(n), max_size=4)))
    level = draw(st.sampled_from([100.0, 100.0, 1.0, 25000.0]))
    return Bars(n, draw(st.integers(0, 2**32 - 1)), level, draw(st.sampled_from([0.0, 0.3, 0.7])), events)


# ---- the feeding -----------------------------------------------------------------

@dataclass(frozen=True)
class Feed:
    mode: str  # dict, frames, window, minutes, window_minutes
    split: int  # bars in the frame when the column is first read
    window: int = 0
    seed: int = 0  # of the read steps and the frame sizes
    reads: float = 0.5  # chance of a read after a bar


FEEDS = ["dict", "frames", "window", "minutes", "window_minutes"]


@st.composite
def feed(draw, n):
    mode = draw(st.sampled_from(FEEDS))
    split = draw(st.one_of(st.sampled_from([0, 1, 3]), st.integers(0, n - 1)))
    window = draw(st.one_of(st.sampled_from([1, 2, 5]), st.integers(1, 50))) if "window" in mode else 0
    return Feed(mode, split, window, draw(st.integers(0, 2**16)), draw(st.sampled_from([1.0, 0.5, 0.1])))


def values(series):
    out = series.to_numpy()
    return np.asarray(out, dtype=np.float64)


def same(got, want):
    if len(got) != len(want):
        return False
    return bool(((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))).all())


def first_difference(got, want):
    if len(got) != len(want):
        return f"{len(got)} rows, fresh {len(want)}"
    bad = ~((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want)))
    i = int(np.argmax(bad))
    return f"row {i} of {len(got)}: live {got[i]!r}, fresh {want[i]!r}"


def frame(bars, lo, hi):
    return DF({k: v[lo:hi] for k, v in bars.items()})


def bar_dict(bars, i):
    return {k: float(v[i]) for k, v in bars.items()}


START = np.datetime64("2024-01-02T10:00", "ns")


def timed(bars, lo, hi, **kw):
    """Bars lo..hi-1 as closed five-minute periods."""
    ts = START + np.arange(lo, hi) * np.timedelta64(5, "m")
    return DF(DF({"ts": ts, **{k: v[lo:hi] for k, v in bars.items()}}).set_index("ts"), time_frame="5m", **kw)


def minute_bar(bars, i, split):
    # Bar i (i >= split) is the minute (i - split) after the last closed period.
    at = START + split * np.timedelta64(5, "m") + (i - split) * np.timedelta64(1, "m")
    return {"ts": pelmo.Timestamp(at), **bar_dict(bars, i)}


def check_live(text, bars_spec, feed_spec):
    """Feeds the bars as `feed_spec` says, reading `text` at irregular
    steps; every read equals a fresh frame over the same rows."""
    bars = bars_spec.build()
    n, mode, split = bars_spec.n, feed_spec.mode, min(feed_spec.split, bars_spec.n)
    rng = np.random.default_rng(feed_spec.seed)
    try:
        frame(bars, 0, n)[text]
    except (pelmo.DirectiveError, ValueError, KeyError):
        assume(False)  # arguments the binder refuses together
    where = f"{text!r} {mode} split {split}"

    def compare(got, want, at):
        assert same(got, want), f"{where}, after bar {at}: {first_difference(got, want)}"

    if mode in ("dict", "frames"):
        df = frame(bars, 0, split)
        compare(values(df[text]), values(frame(bars, 0, split)[text]), split)
        i = split
        while i < n:
            step = 1 if mode == "dict" else int(rng.integers(1, 6))
            hi = min(i + step, n)
            if mode == "dict":
                df.append(bar_dict(bars, i))
            else:
                df.append(frame(bars, i, hi))
                if rng.random() < 0.3:
                    df.fulfill()
            i = hi
            if i == n or rng.random() < feed_spec.reads:
                compare(values(df[text]), values(frame(bars, 0, i)[text]), i)
        return
    if mode == "window":
        df = DF({k: v[:split] for k, v in bars.items()}, window=feed_spec.window, max_lookback=[text])
        first = split - df._physical_height
        got = values(df[text])
        compare(got, values(frame(bars, first, split)[text])[len(values(frame(bars, first, split)[text])) - len(got):],
                split)
        for i in range(split, n):
            df.append(bar_dict(bars, i))
            if i == n - 1 or rng.random() < feed_spec.reads:
                got = values(df[text])
                want = values(frame(bars, first, i + 1)[text])
                compare(got, want[len(want) - len(got):], i + 1)
        return
    # Five-minute frames fed one-minute bars: the forming period is read at
    # finer bars, and a minute is now and then sent again, revised.
    windowed = mode == "window_minutes"
    kw = {"window": feed_spec.window, "max_lookback": [text]} if windowed else {}
    df = timed(bars, 0, split, **kw)
    first = split - df._physical_height
    twin = timed(bars, first, split)  # every row the windowed frame kept, and all it is fed
    df[text]
    for i in range(split, n):
        bar = minute_bar(bars, i, split)
        df.append(bar)
        twin.append(bar)
        if rng.random() < 0.15:
            bar = dict(bar, close=bar["close"] + bars_spec.level / 1000.0)
            bar["high"] = max(bar["high"], bar["close"])
            df.append(bar)
            twin.append(bar)
        if i == n - 1 or rng.random() < feed_spec.reads:
            got = values(df[text])
            want = values(DF({k: values(twin[k]) for k in PRICES})[text])
            compare(got, want[len(want) - len(got):], i + 1)


# ---- the properties ------------------------------------------------------------------

@st.composite
def live_case(draw):
    bars = draw(market())
    return draw(TEXTS), bars, draw(feed(bars.n))


def E(kind, at, length=1, cols=("close",)):
    return Event(kind, at, length, tuple(cols))


ALL = PRICES
# Shapes that once differed from a fresh frame, each kept as an example.
SHAPES = [
    # A flow that did not move adds nothing, whatever its volume.
    ("mfi:14", Bars(120, 3, events=(E("notrade", 0, 2), E("notrade", 50, 3))), Feed("dict", 20, reads=1.0)),
    ("mfi:14", Bars(120, 3, events=(E("notrade", 0, 2),)), Feed("window", 20, 5, reads=1.0)),
    # A missing close ends the flows for good; a later missing volume changes nothing.
    *[(t, Bars(120, 4, events=(E("nan", 30), E("nan", 70, cols=("volume",)))), Feed(m, 20, 5, reads=1.0))
      for t in ("mfi:9", "mfi:14", "mfi:19@(close*2)", "mfi:14 > mfi:9") for m in ("dict", "window")],
    # The first bar lacks only its high.
    *[(t, Bars(100, 5, events=(E("nan", 0, cols=("high",)),)), Feed("dict", 10, reads=1.0))
      for t in ("ultosc", "ttm_squeeze.on", "ultosc:2,3,5")],
    # A run of missing lows as long as the window.
    ("ttm_squeeze", Bars(140, 6, events=(E("nan", 50, 20, ("low",)),)), Feed("dict", 30, reads=1.0)),
    # Read back further than the warm-up.
    *[(t, Bars(60, 7), Feed(m, 30, 1, reads=1.0)) for t in ("dpo:1", "dpo:2") for m in ("dict", "window")],
    # Infinite prices: the formula makes inf - inf, which ends the series.
    ("hma:10", Bars(120, 8, events=(E("inf", 40),)), Feed("dict", 20, reads=1.0)),
    ("ttm_squeeze", Bars(120, 8, events=(E("inf", 40),)), Feed("dict", 20, reads=1.0)),
    ("cmf:5", Bars(120, 9, events=(E("inf", 40, cols=("high",)),)), Feed("dict", 20, reads=1.0)),
    ("ultosc", Bars(120, 10, events=(E("-inf", 40, cols=ALL),)), Feed("dict", 20, reads=1.0)),
    # Several periods whose common multiple exceeds the largest, on windowed frames.
    *[(t, Bars(150, 11), Feed("window", 40, w, reads=1.0))
      for t in ("ultosc:2,3,5", "ultosc:6,10", "ultosc:30", "ultosc:2,17,9", "ultosc:3,6,9 >< 50",
                "ultosc:77,2,1", "bbi:1,23,,17", "hma:9", "hma:10", "dkx.ma:7") for w in (1, 5)],
    # A missing value that ended a series, its row later cut from a windowed frame.
    *[(t, Bars(150, 12, events=(E("nan", 30, cols=("close", "volume")),)), Feed("window", 40, w, reads=1.0))
      for t in ("ma:6,2@(obv)", "wma:5@(rsi:5)", "ema:5@(cci:6)", "dkx", "macd.signal", "tema", "t3", "mfi:14")
      for w in (1, 5)],
    *[(t, Bars(150, 13, events=(E("nan", 30, 14, ("high", "low")),)), Feed("window", 60, 3, reads=1.0))
      for t in ("willr:14", "aroon.up:14", "aroon.down:14", "aroonosc:14")],
    # Closes that start late in a frame started empty.
    *[(t, Bars(160, 14, events=(E("late", 0, 40),)), Feed("window", 0, 5, reads=1.0))
      for t in ("keltner.lower", "kcw", "stoch_momentum")],
    # A five-minute frame fed one-minute bars, read at every one of them.
    *[(t, Bars(300, 15), Feed("minutes", 20, reads=1.0)) for t in ("ma:10", "wma:10", "vwma:10", "trima:10", "stddev:10")],
    # After missing values: continued bit for bit, not within a tolerance.
    *[(t, Bars(150, 16, events=(E("nan", 40), E("nan", 90, 3, ("low",)))), Feed("dict", 20, reads=1.0))
      for t in ("ttm_squeeze", "kst", "dma")],
]


def with_examples(cases):
    def wrap(f):
        for c in reversed(cases):
            f = example(c)(f)
        return f
    return wrap


@SETTINGS
@with_examples(SHAPES)
@given(live_case())
def test_live_equals_fresh(case):
    check_live(*case)


def test_after_a_missing_run_longer_than_sixteen_thousand_rows():
    # Beyond the rows a refresh once laid out before a recompute.
    bars = Bars(17000, 17, events=(E("nan", 100, 16500, ("close", "high")),))
    check_live("mfi:6 - mfi:9", bars, Feed("dict", 16000, reads=0.01))


def test_composites_over_windows_longer_than_a_state_carries():
    # The later average keeps its window's inputs, no more than the rows
    # there have been; the RSI values of a long %K window are formed again
    # from the RSI's state at the window's start. Over spoiled bars, and
    # clean ones whose values run on to the last row.
    spoiled = Bars(70060, 19, events=(E("nan", 300, 4, ("close",)), E("nan", 70010, 1, ("high",))))
    clean = Bars(70060, 19)
    texts = ("stoch.d:5,3,0,70000,0", "stochrsi.d:6,4,70000,5", "macdext.histogram:4,3,8,2,70000,2",
             "stochrsi.k:5,70000", "stochrsi.d:4,70000,3,1",
             # Windows on both sides of 65,536 values.
             "stoch.k:5,65536", "stochf.d:3,65537,0", "stoch.k:4,70000,2", "stoch.d:5,3,0,65535,0",
             "stochrsi.k:5,65537", "stochrsi.d:6,65535,3,0")
    for bars in (spoiled, clean):
        df = frame(bars.build(), 0, bars.n)
        for text in texts:
            check_live(text, bars, Feed("dict", 69990, reads=0.3))
            assert len(rs._testing.frame_computed_state(df, df[text].name)) < 70064
            short = frame(bars.build(), 0, 100)
            assert len(rs._testing.frame_computed_state(short, short[text].name)) < 164
            if bars is clean:
                assert not np.isnan(values(df[text])[-1]), text
    for mode in ("window", "window_minutes"):
        check_live("stochrsi.d:4,70000,3,1", clean, Feed(mode, 69990, window=3, reads=0.3))
        check_live("stoch.k:5,65536", spoiled, Feed(mode, 69990, window=3, reads=0.3))


def test_a_simple_average_over_many_periods_keeps_a_state():
    # mavp's simple, weighted and triangular averages move the periods no row
    # picks on by their stand alone, so they keep a state over ranges too
    # wide for the others.
    bars = Bars(300, 23, events=(E("nan", 120, 3, ("close",)),))
    for text in ("mavp:2,3000@close,((close>100)*5+2)", "mavp:1,65535@close,(volume/500)",
                 "mavp:2,3000,2@close,((close>100)*5+2)", "mavp:1,30000,5@close,(volume/500)"):
        for mode in ("dict", "window", "minutes"):
            check_live(text, bars, Feed(mode, 150, window=5, reads=0.5))
        df = frame(bars.build(), 0, bars.n)
        assert rs._testing.frame_computed_state(df, df[text].name) is not None, text


# ---- slices fed bars ----------------------------------------------------------------
# A slice continues a cached column from its state only where it keeps every
# row before the first stale row that the state and the refresh read back:
# the frame's history. Anywhere else (it ends before the rows covered, or it
# cut rows read back) the next refresh computes the column again over the
# slice's rows, every row written: a fresh frame's over those rows and the
# new ones. Never a column of both.

@dataclass(frozen=True)
class Cut:
    """Rows lo..hi-1 of the first `rows` bars, `kind`:
    head, tail, middle: of the frame with the column cached over all of them;
    stale: df[lo:hi] of the frame after the bars from `covered` on were
    appended and not yet read;
    tailhead: the head of a tail, the rows before `covered` cut first;
    edge: a tail of as many rows as the column's warm-up (hi 0) or what its
    refresh reads back (hi 1), and `lo` more (-1, 0 or 1)."""
    kind: str
    rows: int
    lo: int
    hi: int
    mode: str = "dict"  # dict, frames
    seed: int = 0
    covered: int = 0


@st.composite
def slice_case(draw):
    bars = draw(market(lo=30, hi=160))
    rows = bars.n - draw(st.integers(1, 12))
    kind = draw(st.sampled_from(["head", "tail", "middle", "stale", "tailhead", "edge", "edge"]))
    covered = 0
    if kind == "stale":
        covered = draw(st.integers(max(1, rows - 40), rows - 1))
        lo = max(0, covered - draw(st.one_of(st.integers(0, 6), st.integers(0, covered))))
        hi = draw(st.one_of(st.just(rows), st.integers(lo + 1, rows)))
    elif kind == "tailhead":
        covered = draw(st.integers(1, rows - 2))
        lo, hi = covered, draw(st.integers(covered + 1, rows - 1))
    elif kind == "edge":
        lo, hi = draw(st.integers(-1, 1)), draw(st.integers(0, 1))
    else:
        lo = 0 if kind == "head" else draw(st.integers(1, rows - 2))
        hi = rows if kind == "tail" else draw(st.integers(lo + 1, rows - 1))
    return draw(TEXTS), bars, Cut(kind, rows, lo, hi, draw(st.sampled_from(["dict", "frames"])),
                                  draw(st.integers(0, 2**16)), covered)


def check_slice(text, bars_spec, cut):
    """Slices the first cut.rows bars with `text` cached, then feeds the
    slice the bars after them; every read equals the frame's history, where
    the slice may continue it, or a fresh frame over the slice's rows."""
    bars = bars_spec.build()
    n, rows = bars_spec.n, cut.rows
    whole = frame(bars, 0, cut.covered if cut.kind == "stale" else rows)
    try:
        name = whole[text].name
    except (pelmo.DirectiveError, ValueError, KeyError):
        assume(False)
    lo, hi = cut.lo, cut.hi
    if cut.kind == "edge":
        back = [pelmo.directive_lookback(text), rs._testing.frame_computed_reach(whole, name)][hi]
        lo, hi = rows - max(1, min(rows, back + lo)), rows
    if cut.kind == "stale":
        whole.append(frame(bars, cut.covered, rows))
        part = whole[lo:hi]
    elif cut.kind == "tailhead":
        part = whole.tail(rows - lo).head(hi - lo)
    elif cut.kind == "head":
        part = whole.head(hi)
    elif cut.kind in ("tail", "edge"):
        part = whole.tail(rows - lo)
    else:
        part = whole.iloc[lo:hi]
    assume(part.is_computed(name))  # a slice shorter than the warm-up keeps a plain column
    before = part[name]
    kept = values(before).copy()
    # The slice may continue the history where it ends at or after the
    # rows covered.
    continues = hi >= (cut.covered if cut.kind == "stale" else rows)
    rng = np.random.default_rng(cut.seed)
    i = rows
    while i < n:
        step = min(n, i + (1 if cut.mode == "dict" else int(rng.integers(1, 4))))
        part.append(frame(bars, i, step))
        i = step
        got = values(part[text])
        want = values(DF({k: np.concatenate([v[lo:hi], v[rows:i]]) for k, v in bars.items()})[text])
        if continues and not same(got, want):
            want = values(DF({k: np.concatenate([v[:hi], v[rows:i]]) for k, v in bars.items()})[text])[lo:]
        assert same(got, want), f"{text!r} {cut}, after bar {i}: {first_difference(got, want)}"
    assert same(values(before), kept), "a Series read before the bars changed"


E87 = Bars(130, 87)
SLICE_SHAPES = [
    # A middle slice of a frame with obv and rsi:14 cached, three bars
    # appended: continued from its own rows, not after the whole frame's.
    *[(t, Bars(303, 31), Cut("middle", 300, 100, 200, m)) for t in ("obv", "rsi:14", "ema:10") for m in ("dict", "frames")],
    # Values that read the rows before: the first rows of a slice differ.
    *[(t, Bars(90, 32), Cut(k, 84, 20, 60 if k == "middle" else 84)) for t in ("tr", "mom:3", "tr * 2", "maxindex:5", "obv")
      for k in ("middle", "tail")],
    # A tail as long as the warm-up, the rows its state reads back cut; in
    # the second, the change into the tail's first row was a rise, which the
    # tail cannot see: computed again over the tail's rows, every row.
    ("psy:8", Bars(93, 0, 100.0, 0.0), Cut("tail", 92, 85, 92)),
    ("psy", Bars(80, 0, 100.0, 0.0), Cut("tail", 73, 62, 73)),
    # Kept no state, continued over the rows of a tail: the whole frame's history still.
    ("tr@(close * 2) + tr", Bars(30, 0, 100.0, 0.0), Cut("tail", 29, 1, 29)),
    # df[99:120] of 100 rows with the column cached and 30 bars appended:
    # one covered row kept where the refresh reads back more.
    *[(t, E87, Cut("stale", 130, 99, 120, covered=100)) for t in ("hhv:5", "mfi:6", "mom:3", "stochf.k", "rank:5")],
    # An expression of row-wise commands keeps no state; a stale frame cut
    # inside what it reads back (and a surplus input that cannot be computed).
    ("mom:2@,(nosuch) + close", Bars(30, 0, still=0.0), Cut("stale", 29, 2, 29, covered=3)),
    # The head of a tail: its first rows were read from rows the tail cut.
    *[(t, Bars(103, 88), Cut("tailhead", 100, 50, 60)) for t in ("tr", "mom:3", "roc:5", "tr * 2")],
    # increase:N reads N rows back, one past its warm-up: a tail of N - 1 rows
    # (its state now keeps the run, and the tail continues).
    *[(t, Bars(63, 89, still=0.0), Cut("tail", 62, 62 - int(t.split(":")[1][0]) + 1, 62))
      for t in ("increase:2", "increase:3", "increase:3@(obv)", "increase:4,1")],
]


@SETTINGS
@with_examples(SLICE_SHAPES)
@given(slice_case())
def test_slice_fed_equals_fresh(case):
    check_slice(*case)


@SETTINGS
@given(TEXTS)
def test_a_refresh_reads_back_at_most_a_row_past_the_warm_up(text):
    # So a windowed frame whose margin is the warm-up keeps every row a
    # refresh reads back, and its cut keeps the state.
    df = frame(Bars(40, 1).build(), 0, 40)
    try:
        name = df[text].name
    except (pelmo.DirectiveError, ValueError, KeyError):
        assume(False)
    reach = rs._testing.frame_computed_reach(df, name)
    if reach == 2**64 - 1 and rs._testing.frame_computed_state(df, name) is None:
        return  # kept no state (mavp over a wide range of a recursion): only every row forms it again
    assert reach <= pelmo.directive_lookback(text) + 1


def test_the_four_shapes_of_a_slice_fed_bars():
    # Each as a user met it, with the values it once read.
    bars = E87.build()
    df = frame(bars, 0, 100)
    df["hhv:5"]
    df.append(frame(bars, 100, 130))
    part = df[99:120]
    got = values(part["hhv:5"])
    fresh = values(frame(bars, 99, 120)["hhv:5"])
    assert same(got, fresh) and np.isnan(got[1:4]).all()

    df = frame(bars, 0, 100)
    df["tr"]
    head = df.tail(50).head(10)
    for i in range(60, 63):
        head.append(frame(bars, i, i + 1))
    assert np.isnan(values(head["tr"])[0])  # nothing before its first row

    # (increase keeps its run, so the tail continues the frame's history.)
    rising = np.arange(63, dtype=np.float64) + 100.0
    df = DF({"close": rising[:62]})
    df["increase:3"]
    tail = df.tail(2)
    tail.append(DF({"close": rising[62:]}))
    assert same(values(tail["increase:3"]), values(DF({"close": rising})["increase:3"])[-3:])

    # A surplus input that could not be computed is never read: a windowed
    # frame continues the column from its state, as a fresh frame reads it.
    for text in ("obv@close,volume,(rsi:3@(nosuch))", "ema:10@close,(ema:3@(nosuch))"):
        check_live(text, Bars(160, 90), Feed("window", 100, 5, reads=1.0))
        df = frame(bars, 0, 100)
        name = df[text].name
        assert rs._testing.frame_computed_state(df, name) is not None


# ---- slices of time-frame frames ---------------------------------------------------
# A time-frame frame whose last period still forms keeps its columns' states
# before that row. A slice that keeps the row no longer forms: it steps the
# state over the row and the bars after it where it may continue (the
# frame's history, the formerly forming row a closed bar like any other),
# else it is computed again over its rows. A copy or a frame built over it
# that keeps the time frame goes on folding.

@dataclass(frozen=True)
class TfCut:
    """A `period`-minute frame over the first `split` bars (windowed to
    `window` rows when not 0), `fine` finer bars folded into a forming
    period after them, the column read after `read` of them (-1: not read
    since the split), then `kind` of the frame: its last `rows` visible rows
    (a tail, iloc[-k:], df[a:], loc[t:], copy().tail(), head(len)), a middle
    of them ending `back` rows before the end, the frame itself copied, built
    windowed to `rows` rows over it, or moved to UTC; fed the bars after."""
    kind: str
    period: int
    split: int
    fine: int
    read: int
    rows: int
    back: int = 0
    window: int = 0
    seed: int = 0


TF_KINDS = ["tail", "iloc", "from", "loc", "copy_tail", "head_all", "middle", "copy", "built", "utc"]


@st.composite
def tf_slice_case(draw):
    bars = draw(market(lo=40, hi=140))
    period = draw(st.sampled_from([5, 60]))
    split = draw(st.integers(2, bars.n - 8))
    fine = draw(st.sampled_from([0, 0, 1, 2, 3]))
    read = draw(st.integers(-1, fine)) if fine else 0
    window = draw(st.sampled_from([0, 0, 1, 3, 20]))
    kind = draw(st.sampled_from(TF_KINDS))
    rows = draw(st.one_of(st.integers(1, 6), st.integers(1, split + 1)))
    back = draw(st.integers(1, 3)) if kind == "middle" else 0
    return draw(TEXTS), bars, TfCut(kind, period, split, fine, read, rows, back, window, draw(st.integers(0, 2**16)))


def periods(bars, lo, hi, period, **kw):
    ts = START + np.arange(lo, hi) * np.timedelta64(period, "m")
    return DF(DF({"ts": ts, **{k: v[lo:hi] for k, v in bars.items()}}).set_index("ts"),
              time_frame="5m" if period == 5 else "1h", **kw)


def check_tf_slice(text, bars_spec, cut):
    """Every read of the cut frame, fed the bars after it, equals the
    frame's history or a fresh frame over the cut's own rows and the bars,
    the one or the other throughout."""
    bars = bars_spec.build()
    n, split, fine, p = bars_spec.n, cut.split, cut.fine, cut.period
    kw = {"window": cut.window, "max_lookback": [text]} if cut.window else {}
    try:
        df = periods(bars, 0, split, p, **kw)
        name = df[text].name
    except (pelmo.DirectiveError, ValueError, KeyError):
        assume(False)
    first = split - df._physical_height
    history = {k: list(v[first:split]) for k, v in bars.items()}  # a fresh frame of the rows fed
    step = np.timedelta64(p, "m")
    for j in range(fine):
        at = START + split * step + j * (step // 6)
        df.append({"ts": pelmo.Timestamp(at), **bar_dict(bars, split + j)})
        if j + 1 == cut.read:
            df[text]
    if fine:
        for k, agg in (("open", "first"), ("high", "max"), ("low", "min"), ("close", "last"), ("volume", "sum")):
            block = bars[k][split:split + fine]
            history[k].append({"first": block[0], "max": np.nanmax(block) if not np.isnan(block).all() else np.nan,
                               "min": np.nanmin(block) if not np.isnan(block).all() else np.nan,
                               "last": block[-1], "sum": np.nansum(block) + 0.0}[agg])
        if cut.read != -1:
            df[text]
        # The forming row as the frame folded it (the fold's own sums).
        for k in PRICES:
            history[k][-1] = values(df[k])[-1]
    df.fulfill()
    length = len(df)
    k = max(1, min(cut.rows, length))
    if cut.kind == "tail":
        part = df.tail(k)
    elif cut.kind == "iloc":
        part = df.iloc[-k:]
    elif cut.kind == "from":
        part = df[length - k:]
    elif cut.kind == "loc":
        part = df.loc[df.index[length - k]:]
    elif cut.kind == "copy_tail":
        part = df.copy().tail(k)
    elif cut.kind == "head_all":
        part = df.head(length)
    elif cut.kind == "middle":
        hi = max(1, length - cut.back)
        part = df.iloc[max(0, hi - k):hi]
        for c in PRICES:  # the history it may continue ends where it ends
            del history[c][len(history[c]) - (length - hi):]
    elif cut.kind == "copy":
        part = df.copy()
    elif cut.kind == "built":
        part = DF(df, window=k, max_lookback=[text])
    else:
        part = df.tz_localize("UTC")
    assume(part.is_computed(name))  # a cut shorter than the warm-up keeps a plain column
    # The cut's own rows: every physical row, the hidden margin of a
    # windowed cut included, which a read of the cut computes over.
    contents = rs._testing.frame_contents(part)["columns"]
    own = {c: [float(x) for x in contents[c]] for c in PRICES}
    hist = {c: list(v) for c, v in history.items()}
    rng = np.random.default_rng(cut.seed)
    where = f"{text!r} {cut}"
    i, t = split + fine, 1
    truths = {"history", "own rows"}  # those every read so far has equalled
    while i < n:
        at = START + (split + t) * step
        bar = bar_dict(bars, i)
        part.append({"ts": pelmo.Timestamp(at), **bar})
        for c in PRICES:
            own[c].append(bar[c])
            hist[c].append(bar[c])
        i, t = i + 1, t + 1
        if i < n and rng.random() < 0.5:
            continue
        got = values(part[text])
        as_history = values(DF({c: np.asarray(v) for c, v in hist.items()})[text])[-len(got):]
        as_own = values(DF({c: np.asarray(v) for c, v in own.items()})[text])[-len(got):]
        ok = {w for w, want in (("history", as_history), ("own rows", as_own)) if same(got, want)}
        assert ok & truths, f"{where}, after bar {i}: history {first_difference(got, as_history)}; " \
                            f"own rows {first_difference(got, as_own)}; before: {sorted(truths)}"
        truths &= ok


TF_SLICE_SHAPES = [
    # 40 five-minute bars, two minute bars folded into a forming 41st period,
    # the column read, then a tail of 36 fed five-minute bars: the formerly
    # forming row is stepped from the committed state before the new bar.
    *[(t, Bars(60, 5), TfCut("tail", 5, 40, 2, 2, 36)) for t in ("rsi:5", "ema:10", "obv", "macd.signal", "increase:3")],
    *[(t, Bars(90, 6), TfCut(k, 60, 60, 3, 3, 30, window=w)) for t in ("rsi:14", "kama:10", "close > ema:5")
      for k in ("loc", "copy_tail", "built", "utc") for w in (0, 20)],
    # Built one row wide over a frame whose forming row was then fulfilled:
    # the state cannot go on (its continuation reads a row the frame left
    # out), so the column is formed again over the new frame's rows, its
    # hidden row among them.
    *[(t, Bars(40, 0, still=0.0), TfCut("built", 5, 2, 1, 0, 1)) for t in ("roc:1@(obv)", "roc:1@(ad)")],
]


@SETTINGS
@with_examples([(t, b, c) for t, b, c in TF_SLICE_SHAPES])
@given(tf_slice_case())
def test_slices_of_time_frame_frames_fed_bars(case):
    check_tf_slice(*case)


def test_the_tail_of_a_forming_frame_continues_its_history():
    # The user's case with its figures: rsi:5 read 17.42 on the new row where
    # the history reads 87.82.
    bars = Bars(60, 5).build()
    df = periods(bars, 0, 40, 5)
    for text in ("rsi:5", "ema:10", "obv", "macd.signal"):
        df[text]
    for j in range(2):
        df.append({"ts": pelmo.Timestamp(START + 200 * np.timedelta64(1, "m") + j * np.timedelta64(1, "m")),
                   **bar_dict(bars, 40 + j)})
    rows = {c: values(df[c]) for c in PRICES}
    for text in ("rsi:5", "ema:10", "obv", "macd.signal"):
        df[text]
    tail = df.tail(36)
    tail.append({"ts": pelmo.Timestamp(START + 41 * np.timedelta64(5, "m")), **bar_dict(bars, 42)})
    fed = DF({c: np.append(v, bars[c][42]) for c, v in rows.items()})
    for text in ("rsi:5", "ema:10", "obv", "macd.signal"):
        assert same(values(tail[text]), values(fed[text])[-37:]), text


# ---- mavp over wide ranges on frames that trim ----------------------------------------
# On a windowed frame every period of its range keeps a state from the first
# read on, whatever the range and the average: the rows before the margin
# are gone once cut.

MAVP_PERIODS = ["(volume/100)", "(volume/5)", "((close>100)*5+2)"]


@st.composite
def mavp_case(draw):
    code = draw(st.integers(0, 8))
    lo = draw(st.sampled_from([1, 2, 3, 30]))
    width = draw(st.one_of(st.sampled_from([0, 1, 511, 512, 600]), st.integers(0, 2000)))
    hi = min(lo + width, 2000)
    text = f"mavp:{lo},{hi},{code}@close,{draw(st.sampled_from(MAVP_PERIODS))}"
    text = draw(st.sampled_from([text, text, f"{text} - close", f"ema:3@({text})"]))
    margin = pelmo.directive_lookback(text)
    n = margin + draw(st.integers(5, 160))
    events = tuple(draw(st.lists(event(n), max_size=2)))
    bars = Bars(n, draw(st.integers(0, 2**32 - 1)), draw(st.sampled_from([100.0, 25000.0])), events=events)
    split = draw(st.sampled_from([0, n // 2, max(0, n - 100)]))
    feed_spec = Feed(draw(st.sampled_from(["window", "window_minutes"])), split, draw(st.sampled_from([1, 5, 30])),
                     draw(st.integers(0, 2**16)), 0.05)
    return text, bars, feed_spec


MAVP_SHAPES = [
    # 700 bars, then read after each bar: every period's state since the start.
    ("mavp:2,600,1@close,(volume/100)", Bars(1400, 33, 127.0), Feed("window", 700, 5, reads=0.2)),
    # A frame started empty.
    ("mavp:2,600,7@close,(volume/100)", Bars(700, 34, 127.0), Feed("window", 0, 5, reads=0.2)),
    # Kaufman's periods of one block length step together: closes that start
    # late (the shorter periods still warming up once all have started), a
    # missing and an infinite close, a block length's first and last periods.
    ("mavp:2,300,6@close,(volume/5)", Bars(700, 35, 127.0, events=(Event("late", 0, 150),)),
     Feed("window", 0, 5, reads=0.3)),
    ("mavp:8,16,6@close,((close>127)*8+8)", Bars(300, 36, events=(Event("nan", 120), Event("inf", 200))),
     Feed("window_minutes", 40, 5, reads=0.5)),
    ("mavp:31,64,6@close,(volume/40)", Bars(400, 37, events=(Event("late", 0, 10),)), Feed("window", 70, 1, reads=1.0)),
]


@settings(SETTINGS, max_examples=max(10, _COUNT // 50))
@with_examples(MAVP_SHAPES)
@given(mavp_case())
def test_mavp_wide_ranges_continue_on_windowed_frames(case):
    check_live(*case)


def check_causal(text, bars_spec, cuts):
    """Values of a fresh frame over the first k rows equal a fresh frame's
    over all of them, for each k of `cuts`."""
    bars = bars_spec.build()
    n = bars_spec.n
    try:
        whole = np.asarray(frame(bars, 0, n).exec(text), dtype=np.float64)
    except (pelmo.DirectiveError, ValueError, KeyError):
        assume(False)
    for k in sorted({min(max(k, 1), n) for k in cuts}):
        head = np.asarray(frame(bars, 0, k).exec(text), dtype=np.float64)
        assert same(head, whole[:k]), f"{text!r}: rows 0..{k - 1} alone: {first_difference(head, whole[:k])}"


@SETTINGS
@example("correl:5@close,open", Bars(60, 18, events=(E("notrade", 20, 10), E("nan", 24, cols=("open",)))), [25, 30])
@example("beta:5@close,open", Bars(60, 18, events=(E("notrade", 20, 10), E("nan", 24, cols=("open",)))), [25, 30])
@given(TEXTS, market(), st.lists(st.integers(1, 160), min_size=1, max_size=4))
def test_batch_is_causal(text, bars_spec, cuts):
    # A value at a row never depends on a row after it.
    check_causal(text, bars_spec, cuts)


# ---- examples: the recursions' warm-up ------------------------------------------------
# The recursive averages (ema, smma, dema, tema, t3, kama and ma of those
# types), MACD, TRIX and the Keltner channel keep their state after any row,
# their warm-up included: whatever happened before the rows a windowed frame
# still holds.

LATE_CLOSES = (Event("late", 0, 40, ("close",)),)

RECURSION_CASES = [
    # A missing close after the first stage has seeded ends the chain before
    # its last stage seeds: still ended once that row is cut.
    ("tema:5", Bars(80, 3, events=(Event("nan", 6),)), Feed("window", 0, 5, 1, 1.0)),
    ("t3:4", Bars(80, 3, events=(Event("nan", 6),)), Feed("window", 0, 5, 1, 1.0)),
    ("dema:6", Bars(80, 4, events=(Event("nan", 7),)), Feed("window_minutes", 3, 4, 2, 0.5)),
    ("ma:5,8", Bars(80, 3, events=(Event("nan", 6),)), Feed("window", 0, 2, 1, 1.0)),
    # The line ends before the signal seeds.
    ("macd.signal", Bars(90, 4, events=(Event("nan", 30),)), Feed("window", 0, 5, 3, 1.0)),
    ("macdfix.histogram:4", Bars(90, 4, events=(Event("nan", 28),)), Feed("window", 20, 2, 3, 1.0)),
    # A windowed frame started with one row.
    ("macd.histogram:6,,2", Bars(60, 5), Feed("window", 1, 3, 4, 1.0)),
    ("macd.histogram:6,,2", Bars(60, 5), Feed("window", 1, 1, 4, 0.5)),
    # An input that keeps a state of its own, missing for a while.
    ("ema:5@(cci:6)", Bars(80, 6, events=(Event("nan", 20, 3, ("high",)),)), Feed("window", 3, 4, 5, 1.0)),
    ("ema:5@(cci:6)", Bars(80, 6, events=(Event("nan", 3, 1, ("high",)),)), Feed("window", 1, 2, 5, 1.0)),
    # Closes that start late, in a frame started empty.
    ("keltner.lower", Bars(120, 7, events=LATE_CLOSES), Feed("dict", 0, 0, 6, 0.5)),
    ("keltner.upper:10,5,1.5", Bars(120, 7, events=LATE_CLOSES), Feed("window", 0, 3, 6, 0.5)),
    ("keltner:7", Bars(120, 7, events=LATE_CLOSES), Feed("minutes", 0, 0, 6, 0.5)),
    ("kama:10", Bars(120, 8, events=LATE_CLOSES), Feed("window", 0, 5, 7, 1.0)),
    ("trix:4", Bars(120, 8, events=LATE_CLOSES), Feed("window_minutes", 0, 3, 7, 0.5)),
    ("smma:9", Bars(120, 8, events=LATE_CLOSES), Feed("frames", 0, 0, 7, 0.5)),
    # A missing close inside TRIX's seeding phase: a stage starts from 0.
    ("trix:5", Bars(90, 9, events=(Event("nan", 2),)), Feed("window", 0, 4, 8, 1.0)),
    # A missing value in the first window of the adaptive average.
    ("kama:6", Bars(70, 9, events=(Event("nan", 3),)), Feed("window", 1, 2, 8, 1.0)),
    # Inside an expression and a crossing.
    ("tema:4 - ema:9", Bars(80, 10, events=(Event("nan", 5),)), Feed("window", 0, 3, 9, 1.0)),
    ("macd >< macd.signal:5,9,3", Bars(80, 10, events=(Event("nan", 12),)), Feed("window", 2, 4, 9, 1.0)),
    ("apo:5,9,4", Bars(80, 11, events=(Event("nan", 6),)), Feed("window", 0, 3, 10, 1.0)),
]


@pytest.mark.parametrize("text,bars,feed", RECURSION_CASES, ids=[f"{t}-{f.mode}" for t, _, f in RECURSION_CASES])
def test_recursion_continues_from_its_warm_up(text, bars, feed):
    check_live(text, bars, feed)


# ---- examples: the moving averages and the bands -------------------------------------
# The windowed averages keep where each of their window blocks stands, whether
# a missing value has ended them and the averages a later stage reads again:
# whatever happened before the rows a windowed frame still holds.

AVERAGE_CASES = [
    # Reads a close further back than its warm-up: the first appended bar.
    ("dpo:1", Bars(40, 11), Feed("dict", 5)),
    ("dpo:2", Bars(60, 12), Feed("window", 20, window=1, seed=3)),
    ("dpo:1", Bars(60, 13), Feed("window", 9, window=2, seed=4, reads=1.0)),
    # An infinite close: the Hull average's inner averages make inf - inf,
    # which ends it for good.
    ("hma:10", Bars(90, 14, events=(Event("inf", 30),)), Feed("dict", 10, reads=1.0)),
    ("hma:10", Bars(90, 15, events=(Event("-inf", 45),)), Feed("window", 20, window=7, seed=5, reads=1.0)),
    # Several periods and inner stages, each with its own block phase, on a
    # windowed frame cut to its margin, over data without a missing value.
    ("hma:9", Bars(140, 16), Feed("window", 30, window=3, seed=6, reads=1.0)),
    ("hma:45", Bars(160, 17), Feed("window", 60, window=11, seed=7, reads=1.0)),
    ("hma:19", Bars(140, 18, level=25000.0), Feed("window", 40, window=5, seed=8, reads=1.0)),
    ("dkx.ma:7", Bars(120, 19), Feed("window", 30, window=4, seed=9, reads=1.0)),
    ("bbi:1,23,,17", Bars(130, 20), Feed("window", 30, window=6, seed=10, reads=1.0)),
    ("bbi:31,,,23", Bars(150, 21), Feed("window", 50, window=2, seed=11, reads=1.0)),
    ("dma.ama", Bars(160, 22), Feed("window", 70, window=9, seed=12, reads=1.0)),
    ("coppock", Bars(140, 23), Feed("window", 40, window=5, seed=13, reads=1.0)),
    ("accbands.upper", Bars(120, 24, level=1.0), Feed("window", 30, window=3, seed=14, reads=1.0)),
    ("kst", Bars(150, 25), Feed("window", 60, window=8, seed=15, reads=1.0)),
    # A missing value that ended the series, its row cut from the frame.
    ("ma:6,2@(obv)", Bars(75, 4154136494, 25000.0, 0.7, (Event("nan", 31, 1, ("volume",)),)),
     Feed("window", 38, window=2, seed=37245, reads=1.0)),
    ("wma:5@(rsi:5)", Bars(77, 3280387012, 1.0, 0.0, (Event("nan", 46, 1, ("close",)),)),
     Feed("window", 57, window=5, seed=61898, reads=1.0)),
    ("stddev:6", Bars(100, 29, events=(Event("nan", 45, 1, ("close",)),)), Feed("window", 40, window=2, seed=19)),
    ("vwma:4", Bars(100, 30, events=(Event("nan", 45, 1, ("volume",)),)), Feed("window", 40, window=3, seed=20)),
    # The forming row of a five-minute frame fed one-minute bars, the frame
    # made inside the first window.
    ("ma:10", Bars(140, 2218778023, 100.0, 0.7), Feed("minutes", 7, seed=51760, reads=1.0)),
    ("trima:9", Bars(140, 2218778023, 100.0, 0.7), Feed("minutes", 7, seed=51760, reads=1.0)),
    ("wma:2", Bars(74, 1621600183, 100.0, 0.7), Feed("minutes", 0, seed=36388, reads=1.0)),
    ("vwma:7", Bars(69, 2829459829, 1.0, 0.7), Feed("minutes", 6, seed=22092, reads=1.0)),
    ("stddev:5", Bars(120, 35), Feed("minutes", 2, seed=25, reads=1.0)),
    ("boll.upper:12,1.5", Bars(120, 36), Feed("window_minutes", 4, window=6, seed=26, reads=1.0)),
    # Frames started empty or inside the warm-up, closes that start late.
    ("wma:12", Bars(90, 37, events=(Event("late", 0, 40, ("close",)),)), Feed("dict", 0, reads=1.0)),
    ("trima:10", Bars(90, 38, events=(Event("late", 0, 30, ("close",)),)), Feed("frames", 3, seed=27)),
    ("ma:20", Bars(60, 39), Feed("dict", 1, reads=1.0)),
    ("stddev:20,2", Bars(60, 40), Feed("frames", 0, seed=28, reads=1.0)),
    # Squares of the deviations past the largest double, or below the
    # normal doubles: windows formed again from their deviations scaled.
    ("stddev:20", Bars(120, 44, level=1e156), Feed("dict", 10, reads=1.0)),
    ("boll.upper:20", Bars(120, 45, level=1e155), Feed("window", 30, window=4, seed=30, reads=1.0)),
    ("var:10", Bars(100, 46, level=1e-152), Feed("frames", 3, seed=31, reads=1.0)),
    ("hv:9", Bars(60, 41), Feed("dict", 3, reads=1.0)),
    ("alma:15,0.5", Bars(60, 42), Feed("window", 3, window=2, seed=29, reads=1.0)),
    ("swma", Bars(40, 43), Feed("dict", 0, reads=1.0)),
]


@pytest.mark.parametrize("text,bars,feed", AVERAGE_CASES, ids=[f"{t}-{f.mode}" for t, _, f in AVERAGE_CASES])
def test_average_continues_from_any_row(text, bars, feed):
    check_live(text, bars, feed)

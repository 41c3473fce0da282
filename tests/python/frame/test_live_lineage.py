"""Frames made from a live frame by any chain of cuts, copies and frames built
over it, each fed bars of its own between any two steps, hold in every cached
column one of two truths at every read: the frame's history continued, or a
fresh frame over its own rows, never a mix of both.

The stateful property keeps a lineage of frames and, at each step, on a random
frame of it, appends bars (dicts and blocks, some prices missing or infinite,
finer bars into a forming period), reads a cached column, reads several at
once (one of them refused now and then), calls fulfill(), writes new values
of any dtype into a raw column (whole, through loc or iloc, or one cell),
reads an expression that names a column a cut left behind, or makes a new
frame by a cut, a copy, a frame built over it (with a window or a time
frame), a list selection of its raw columns and leftovers, or cumulate.
Each read is judged by an oracle that knows nothing of the rule that decides
between the truths: the column must equal, bit for bit, a fresh frame over
the frame's lineage rows from some row on, the whole history or the rows
from one of the cuts (or first reads) that made it.

PELMO_LIVE_PROFILE=long runs many more lineages than the CI profile."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
PRICES = ("open", "high", "low", "close", "volume")
MINUTE = np.timedelta64(1, "m")
PERIOD = np.timedelta64(5, "m")
T0 = np.datetime64("2024-03-04T09:30", "ns")
NS_PER_PERIOD = 5 * 60 * 10**9

_PROFILE = os.environ.get("PELMO_LIVE_PROFILE", "ci")
_EXAMPLES = {"ci": 400, "long": 20000}[_PROFILE if _PROFILE in ("ci", "long") else "ci"]

# A spread of the catalogue over every form of state: recursions, windows,
# index-of-extreme, running sums, @-inputs, expressions with crossings, mavp
# and candle patterns. {p} is a drawn period.
TEXTS = [
    "ema:{p}", "rsi:{p}", "kama:{p}", "macd.signal", "sar", "adx:{p}", "t3:{p}", "trix:{p}",
    "ma:{p}", "boll.upper:{p}", "hhv:{p}", "dpo:{p}", "mass_index", "stddev:{p}", "stoch.d", "ultosc",
    "maxindex:{p}", "minindex:{p}", "obv", "ad", "tr", "mfi:{p}", "supertrend", "ht_sine", "increase:{p}",
    "ma:{p}@(obv)", "ema:3@(rsi:{p})", "correl:{p}@close,open", "beta:{p}@close,open", "linearreg_slope:{p}",
    "tsf:{p}", "sum:{p}@(close - open)",
    "close // ema:{p}", "(rsi:{p} >< 50) * obv", "ema:{p} - close > 0", "repeat:{p}@(close>open)",
    "mavp:2,{p}@close,(volume/500)", "mavp:2,{p},1@close,(volume/500)",
    "style.engulfing", "style.doji", "style.hikkake", "(style.hammer != 0) | (close > hhv:{p})",
]


@st.composite
def texts(draw):
    out = []
    for t in draw(st.lists(st.sampled_from(TEXTS), min_size=2, max_size=4, unique=True)):
        out.append(t.format(p=draw(st.one_of(st.integers(2, 6), st.integers(2, 30)))))
    return out


def bars(rng, n, dirty):
    """n bars as arrays; a few missing or infinite prices and untraded bars when dirty. One
    draw in four, tick-size prices: stuck at 100.00 with one-cent prints, now and then a
    bad tick of 1000 times."""
    close = 100 + np.cumsum(rng.integers(-40, 41, n)) / 100.0
    opn = close + rng.integers(-20, 21, n) / 100.0
    if rng.random() < 0.25:
        close = np.where(rng.random(n) < 0.2, 100.01, 100.0) * np.where(rng.random(n) < 0.05, 1e3, 1.0)
        opn = np.where(rng.random(n) < 0.2, 100.01, 100.0)
    high = np.maximum(opn, close) + rng.integers(0, 30, n) / 100.0
    low = np.minimum(opn, close) - rng.integers(0, 30, n) / 100.0
    cols = {"open": opn, "high": high, "low": low, "close": close,
            "volume": rng.integers(0, 50, n).astype(np.float64) * 100.0}
    if dirty:
        for _ in range(int(rng.integers(1, 3))):
            k, i = PRICES[int(rng.integers(0, 5))], int(rng.integers(0, n))
            cols[k][i] = [np.nan, np.inf, -np.inf][int(rng.integers(0, 3))] if k != "volume" else np.nan
    return cols


def values(series):
    return np.asarray(series.to_numpy(), dtype=np.float64)


def same(got, want):
    return len(got) == len(want) and bool(
        ((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))).all())


def physical(df):
    """Every physical row of the price columns, the window pair and whether it folds."""
    c = rs._testing.frame_contents(df)
    return {k: np.asarray(c["columns"][k], dtype=np.float64) for k in PRICES}, c["window"], c["tf"] is not None


class Node:
    """A frame of the lineage and what the oracle knows of it: `prefix`, the
    lineage rows before its first own row; `own`, every own row it has had
    (a windowed frame trims its physical rows, not these); `starts`, the
    lineage positions where a cut or a first read began a truth; `key`, the
    period of the forming row's last raw bar (None when the next bar opens
    a row); `dated`, whether bars carry a timestamp."""

    def __init__(self, df, prefix, own, starts, key, dated, steps):
        self.df, self.prefix, self.own, self.starts = df, prefix, own, set(starts)
        self.key, self.dated, self.steps = key, dated, steps

    def lineage(self):
        return {k: np.concatenate([self.prefix[k], self.own[k]]) for k in PRICES}

    def first_physical(self):
        """The lineage position of the frame's first physical row."""
        rows, _, _ = physical(self.df)
        return len(self.prefix["close"]) + len(self.own["close"]) - len(rows["close"])

    def sync(self, grown):
        """After `grown` own rows were added: the physical rows replace the
        last own rows (a fold changed the forming one)."""
        rows, _, _ = physical(self.df)
        total = len(self.own["close"]) + grown
        kept = total - len(rows["close"])
        assert kept >= 0 and grown <= len(rows["close"]), f"{len(rows['close'])} physical rows, {total} own rows"
        self.own = {k: np.concatenate([self.own[k][:kept], rows[k]]) for k in PRICES}


CUTS = st.sampled_from(["head", "tail", "short", "iloc", "getitem", "loc", "copy", "copy_tail", "frame", "window",
                        "bare_window", "time_frame", "cumulate", "select"])

# Keys that every frame refuses: a second series a command requires, an
# unknown command, a text that does not parse.
REFUSED = ["correl:20", "no_such_command", "ema:"]

# The values a write gives: arrays of each dtype, a list of ints, Series.
VALUE_KINDS = ["float64", "float64", "float32", "int64", "int32", "bool", "list", "int_series"]


def typed(kind, new):
    """The value of `kind` for the new values, and the values as float64 that
    the column must then hold."""
    if kind == "float64":
        return new, new
    if kind == "float32":
        value = new.astype(np.float32)
        return value, value.astype(np.float64)
    if kind == "bool":
        value = new > np.median(np.where(np.isfinite(new), new, 0.0))
        return value, value.astype(np.float64)
    ints = np.rint(np.where(np.isfinite(new), new, 0.0)).astype(np.int64)
    value = {"int64": ints, "int32": ints.astype(np.int32), "list": [int(v) for v in ints],
             "int_series": DF({"x": ints})["x"]}[kind]
    return value, ints.astype(np.float64)



class Lineage(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.nodes = []
        self.clock = T0

    # ---- the root ---------------------------------------------------------------

    @initialize(kind=st.sampled_from(["range", "dated", "window", "tf", "tfwindow"]), n=st.integers(30, 150),
                seed=st.integers(0, 2**32 - 1), dirty=st.booleans(), chosen=texts(), forming=st.integers(0, 3))
    def root(self, kind, n, seed, dirty, chosen, forming):
        self.rng = np.random.default_rng(seed)
        self.texts = chosen
        cols = bars(self.rng, n, dirty)
        empty = {k: np.empty(0) for k in PRICES}
        if kind == "range":
            df, dated = DF(cols), False
        elif kind in ("dated", "window"):
            times = T0 + np.arange(n) * MINUTE
            df, dated = DF({"ts": times, **cols}).set_index("ts"), True
            self.clock = times[-1] + MINUTE
        else:
            times = T0 + np.arange(n) * PERIOD  # closed five-minute bars
            df, dated = DF(DF({"ts": times, **cols}).set_index("ts"), time_frame="5m"), True
            self.clock = times[-1] + PERIOD
        if kind.endswith("window"):
            df = DF(df, window=int(self.rng.choice([1, 2, 5, 20])), max_lookback=self.texts)
        # (The rows a window cut at once are rows before the frame's.)
        node = Node(df, empty, cols, [0], None, dated, [f"{kind} frame of {n} rows"])
        node.sync(0)
        self.nodes.append(node)
        if kind.startswith("tf") and forming:
            self.feed(node, bars(self.rng, forming, False), block=False)
        for text in self.texts:
            self.judge(node, text)

    # ---- the steps --------------------------------------------------------------------

    def pick(self, data):
        """A frame of the lineage, the newest most often."""
        last = len(self.nodes) - 1
        return self.nodes[last if data.draw(st.booleans()) else int(self.rng.integers(0, last + 1))]

    def feed(self, node, cols, block):
        """Appends the bars, as one block or a dict each."""
        m = len(cols["close"])
        times = self.clock + np.arange(m) * MINUTE
        self.clock = times[-1] + MINUTE
        if block:
            frame = DF({"ts": times, **cols}).set_index("ts") if node.dated else DF(cols)
            self.append_rows(node, frame, cols, times, f"append a block of {m} bars")
            return
        for i in range(m):
            one = {k: v[i:i + 1] for k, v in cols.items()}
            if not node.dated:  # a cut leaves integer labels without a name, which a dict cannot give
                self.append_rows(node, DF(one), one, times[i:i + 1], "append a row")
                continue
            bar = {"ts": pelmo.Timestamp(times[i]), **{k: float(v[i]) for k, v in cols.items()}}
            self.append_rows(node, bar, one, times[i:i + 1], "append a bar")

    def append_rows(self, node, rows, cols, times, what):
        """One append call; a refused one must leave the frame as it was."""
        before = rs._testing.frame_contents(node.df)
        folds = before["tf"] is not None
        try:
            node.df.append(rows)
        except (ValueError, KeyError) as e:
            after = rs._testing.frame_contents(node.df)
            assert list(after["columns"]) == list(before["columns"]) and all(
                same(np.asarray(after["columns"][k], dtype=np.float64), np.asarray(v, dtype=np.float64))
                for k, v in before["columns"].items() if k in PRICES), f"a refused append changed the frame: {e}"
            node.steps.append(f"{what} refused: {e}")
            return
        if not folds:
            # The rows as given (a windowed frame may have cut some of them already).
            node.own = {k: np.concatenate([node.own[k], cols[k]]) for k in PRICES}
            node.sync(0)
        else:
            # A bar of the forming row's period folds into it; any other opens a row.
            grown = 0
            for t in times:
                k = int(t.astype(np.int64)) // NS_PER_PERIOD
                grown += k != node.key
                node.key = k
            node.sync(grown)
        node.steps.append(what)

    @rule(data=st.data(), m=st.integers(1, 4), block=st.booleans(), dirty=st.booleans())
    def append(self, data, m, block, dirty):
        node = self.pick(data)
        self.feed(node, bars(self.rng, m, dirty), block and m > 1)

    @rule(data=st.data())
    def read(self, data):
        node = self.pick(data)
        self.judge(node, data.draw(st.sampled_from(self.texts)))

    @rule(data=st.data(), refused=st.booleans())
    def read_several(self, data, refused):
        """A list read: each column as its own read gives it; with a key that
        is refused, the frame stays exactly as it was."""
        node = self.pick(data)
        df = node.df
        keys = data.draw(st.lists(st.sampled_from(self.texts), min_size=1, max_size=3, unique=True))
        if refused:
            keys.insert(data.draw(st.integers(0, len(keys))), data.draw(st.sampled_from(REFUSED)))
        before = rs._testing.frame_contents(df)
        records = rs._testing.frame_state(df)["computed"]
        try:
            got = df[keys]
        except (pelmo.DirectiveError, ValueError, KeyError) as e:
            after = rs._testing.frame_contents(df)
            assert list(after["columns"]) == list(before["columns"]) and after["computed"] == before["computed"] and all(
                same(np.asarray(after["columns"][k], dtype=np.float64), np.asarray(v, dtype=np.float64))
                for k, v in before["columns"].items() if k in PRICES or k in before["computed"]), \
                f"a refused read of {keys} changed the frame: {e}"
            assert rs._testing.frame_state(df)["computed"] == records, f"a refused read of {keys} changed the records"
            node.steps.append(f"read {keys!r} refused: {e}")
            event("read of several columns refused")
            return
        assert not refused, f"{keys} read"
        if any(pelmo.directive_stringify(k) not in before["columns"] for k in keys):
            node.starts.add(node.first_physical())  # a first read: computed over the rows the frame has
        node.steps.append(f"read {keys!r}")
        for key in keys:
            self.judge(node, key)
            name = pelmo.directive_stringify(key)
            if name in df.columns and df.is_computed(name):
                assert same(values(got[key]), values(df[key])), key

    @rule(data=st.data(), how=st.sampled_from(["whole", "series", "loc", "iloc", "iat"]), col=st.sampled_from(PRICES),
          kind=st.sampled_from(VALUE_KINDS))
    def write(self, data, how, col, kind):
        """New values into the visible rows of a raw column (or one cell of
        it), of any dtype: the hidden rows keep theirs, and every cached
        column is formed again over the rows the frame has. A live frame
        (windowed or with a time frame) keeps the column float64, so that the
        bars it took still fit; elsewhere a whole write of another dtype
        makes the column the user's dtype, and that is left to other tests.
        Then bars, now and then."""
        node = self.pick(data)
        df = node.df
        n = len(df)
        if n == 0:
            return
        before = rs._testing.frame_contents(df)
        live = before["window"] is not None or before["tf"] is not None
        if how in ("whole", "series") and not live:
            kind = "float64"
        old = np.asarray(before["columns"][col], dtype=np.float64)
        hidden = len(old) - n
        new = old[hidden:] + self.rng.integers(-5, 6, n) / 100.0
        if col == "volume":
            new = np.abs(new)
        value, new = typed(kind, new)
        i = int(self.rng.integers(0, n))
        if how == "iat":
            new = np.where(np.arange(n) == i, new, old[hidden:])
        j = df.columns.index(col)
        try:
            if how == "whole":
                df[col] = value
            elif how == "series":
                df[col] = value if isinstance(value, rs.Series) else DF({col: value})[col]
            elif how == "loc":
                df.loc[:, col] = value
            elif how == "iloc":
                df.iloc[:, j] = value
            else:
                df.iat[i, j] = value[i].item() if isinstance(value, np.ndarray) else float(new[i])
        except ValueError as e:  # the stale guard of a positional write
            after = rs._testing.frame_contents(df)
            assert all(same(np.asarray(after["columns"][k], dtype=np.float64), np.asarray(v, dtype=np.float64))
                       for k, v in before["columns"].items()), f"a refused write changed the frame: {e}"
            node.steps.append(f"write {col} ({how}, {kind}) refused: {e}")
            event("write refused")
            return
        got = physical(df)[0][col]
        assert same(got, np.concatenate([old[:hidden], new])), \
            f"write {col} ({how}, {kind}): the frame holds {got!r} where {old[:hidden]!r} then {new!r} were written"
        assert df.dtypes[col] == "float64", f"write {col} ({how}, {kind}) made it {df.dtypes[col]}"
        node.sync(0)
        node.starts.add(node.first_physical())  # every cached column is formed again over the frame's rows
        node.steps.append(f"write {col} ({how}, {kind})")
        event(f"write ({how}) of a frame with {'hidden rows' if hidden else 'no hidden row'}")
        event(f"write of {kind} values")
        self.use(data, node)

    @rule(data=st.data(), form=st.sampled_from(["({}) - close", "ema:2@({})", "{} > 0"]))
    def read_leftover(self, data, form):
        """An expression naming a column that a cut left behind as plain data
        computes the command, as over a fresh frame, not the leftover."""
        node = self.pick(data)
        df = node.df
        left = [c for c in df.columns if c.isidentifier() and c not in PRICES and not df.is_computed(c)]
        if not left:
            return
        event("expression naming a leftover column")
        self.judge(node, form.format(data.draw(st.sampled_from(left))))

    @rule(data=st.data())
    def fulfill(self, data):
        node = self.pick(data)
        node.df.fulfill()
        node.steps.append("fulfill()")

    @precondition(lambda self: len(self.nodes) < 16)
    @rule(data=st.data(), how=CUTS)
    def cut(self, data, how):
        self.make(data, self.pick(data), how)

    @precondition(lambda self: len(self.nodes) < 16)
    @rule(data=st.data(), how=CUTS)
    def cut_again(self, data, how):
        """A cut of the newest frame: chains of cuts with nothing between."""
        self.make(data, self.nodes[-1], how)

    def make(self, data, node, how):
        df = node.df
        n = len(df)
        folds = physical(df)[2]
        if n == 0 or (how in ("loc", "time_frame", "cumulate") and not node.dated) or (how == "cumulate" and folds):
            return
        # The rows kept: from the first or the last row often, else anywhere
        # (drawn by the lineage's generator, evenly).
        r = self.rng
        a = 0 if r.random() < 0.25 else int(r.integers(0, n))
        b = n if r.random() < 0.25 else int(r.integers(a + 1, n + 1))
        before = rs._testing.frame_contents(df)
        try:
            if how == "head":
                child = df.head(b)
            elif how == "tail":
                child = df.tail(n - a)
            elif how == "short":  # a few rows: shorter than most warm-ups
                child = df.tail(int(r.integers(1, 9)))
            elif how == "iloc":
                child = df.iloc[a:b]
            elif how == "getitem":
                child = df[a:b]
            elif how == "loc":
                child = df.loc[df.index[a]:]
            elif how == "copy":
                child = df.copy()
            elif how == "copy_tail":
                child = df.copy().tail(n - a)
            elif how == "frame":
                child = DF(df)
            elif how == "window":
                child = DF(df, window=data.draw(st.sampled_from([1, 3, 20])), max_lookback=self.texts)
            elif how == "bare_window":  # no margin: a warm-up longer than the window is cut at the trim
                child = DF(df, window=data.draw(st.sampled_from([2, 10])), max_lookback=0)
            elif how == "time_frame":
                child = DF(df, time_frame="5m")
            elif how == "select":  # the raw columns and those a cut left behind, by a list
                left = [c for c in df.columns if c not in PRICES and not df.is_computed(c)]
                if left:
                    event("list selection of a leftover column")
                child = df[list(PRICES) + left]
            else:
                child = df.cumulate("5m")
        except ValueError as e:  # the stale guard of a bulk read, or a frame without rows
            after = rs._testing.frame_contents(df)
            assert list(after["columns"]) == list(before["columns"]), str(e)
            node.steps.append(f"{how} refused: {e}")
            return
        if how == "cumulate":
            # New bars over the visible rows: a history of their own, no cached
            # column carried, nor one a cut left behind as plain data.
            assert child.columns == [c for c in df.columns if c in PRICES], (child.columns, df.columns)
            if any(c not in PRICES and not df.is_computed(c) for c in df.columns):
                event("cumulate of a frame holding a leftover column")
            empty = {k: np.empty(0) for k in PRICES}
            last = int(before["index"][-1].astype(np.int64)) // NS_PER_PERIOD
            new = Node(child, empty, physical(child)[0], [0], last, True, node.steps + ["cumulate('5m')"])
            self.nodes.append(new)
            self.use(data, new)
            return
        lineage = node.lineage()
        start = node.first_physical()
        rows, _, child_folds = physical(child)
        # Where the child's rows lie among the parent's physical ones: it ends
        # at the parent's end but for head and the bounded slices.
        parent_rows = len(physical(df)[0]["close"])
        visible_start = parent_rows - n
        end = visible_start + (b if how in ("head", "iloc", "getitem") else n)
        first = start + end - len(rows["close"])
        prefix = {k: v[:first] for k, v in lineage.items()}
        own = {k: v.copy() for k, v in rows.items()}
        key = node.key if child_folds and how in ("copy", "frame", "window", "bare_window") else None
        new = Node(child, prefix, own, node.starts | {first}, key, node.dated,
                   node.steps + [f"{how} [{a}:{b}] of {n} rows"])
        assert same(np.concatenate([prefix["close"], own["close"]]), lineage["close"][:first + len(own["close"])])
        self.nodes.append(new)
        self.use(data, new)

    def use(self, data, node):
        """A new frame may be fed a few bars and read at once, as a user's is."""
        use = data.draw(st.sampled_from(["none", "read", "feed"]))
        if use == "feed":
            self.feed(node, bars(self.rng, data.draw(st.integers(1, 3)), data.draw(st.booleans())),
                      data.draw(st.booleans()))
        if use != "none":
            self.judge(node, data.draw(st.sampled_from(self.texts)))

    # ---- the oracle -----------------------------------------------------------------

    def judge(self, node, text):
        df = node.df
        name = pelmo.directive_stringify(text)
        held = name in df.columns
        if held and not df.is_computed(name):
            return  # plain data since a cut shorter than its warm-up
        try:
            got = values(df[text])
        except (pelmo.DirectiveError, ValueError, KeyError):
            return
        if not held:
            node.starts.add(node.first_physical())  # a first read: computed over the rows the frame has
        node.steps.append(f"read {text!r}")
        starts = set(node.starts)
        window = physical(df)[1]
        if held and window is not None and window[1] <= pelmo.directive_lookback(text):
            # Kept rows no more than the warm-up: a trim may leave a state
            # without the rows its continuation reads, and the column is then
            # formed again over the rows the frame kept.
            starts.add(node.first_physical())
        rows = node.lineage()
        total = len(rows["close"])
        for s in sorted(starts):
            if total - s >= len(got):
                want = values(DF({k: v[s:] for k, v in rows.items()})[text])[-len(got):] if len(got) else got
                if same(got, want):
                    return
        want = values(DF(rows)[text])[-len(got):]
        bad = ~((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want)))
        i = int(np.argmax(bad))
        raise AssertionError(f"{text!r} reads neither truth (starts {sorted(starts)}); row {i} of {len(got)}: "
                             f"{got[i]!r}, history {want[i]!r}\n  steps: " + "; ".join(node.steps))


Lineage.TestCase.settings = settings(
    max_examples=_EXAMPLES, stateful_step_count=40, deadline=None, derandomize=_PROFILE != "long",
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
TestLineage = Lineage.TestCase


# ---- the shapes users met ----------------------------------------------------------


def closes(n, seed=1):
    return 100 + np.cumsum(np.random.default_rng(seed).normal(size=n))


@pytest.mark.parametrize("text", ["ema:5", "rsi:14", "obv@close,close", "kama:10", "maxindex:5", "close // ema:5"])
def test_a_tail_of_a_head_fed_bars_is_a_fresh_frame_over_its_rows(text):
    # The head ends before the rows the column covers, so it keeps no state:
    # the tail of it, fed bars, is computed again over its own rows (its first
    # rows once read the history, its new ones a fresh frame's).
    close = closes(60)
    df = DF({"close": close[:40]})
    df[text]
    part = df.head(30).tail(20)  # rows 10..29
    part.append(DF({"close": close[30:35]}))
    got = values(part[text])
    assert same(got, values(DF({"close": np.concatenate([close[10:30], close[30:35]])})[text]))


def minute_frame(n):
    """Five-minute bars over n closed periods, then two minute bars folded into a forming one."""
    rng = np.random.default_rng(7)
    cols = bars(rng, n + 2, False)
    ts = T0 + np.arange(n) * PERIOD
    df = DF(DF({"ts": ts, **{k: v[:n] for k, v in cols.items()}}).set_index("ts"), time_frame="5m")
    for j in range(2):
        df.append({"ts": pelmo.Timestamp(T0 + n * PERIOD + j * MINUTE), **{k: float(v[n + j]) for k, v in cols.items()}})
    return df


@pytest.mark.parametrize("cut", ["whole", "tail", "windowed"])
def test_a_time_frame_frame_built_over_a_forming_one_steps_over_its_last_row(cut):
    # The new frame takes the forming row as a closed bar: each state is stepped
    # over it before the bars after it, as the frame's history reads.
    texts = ["ema:10", "rsi:14", "kama:10", "obv", "increase:3", "close > ema:5"]
    src = minute_frame(60)
    for text in texts:
        src[text]
    rows = physical(src)[0]
    part = {"whole": lambda: DF(src, time_frame="5m"), "tail": lambda: DF(src.tail(37), time_frame="5m"),
            "windowed": lambda: DF(src, time_frame="5m", window=5, max_lookback=texts)}[cut]()
    fed = bars(np.random.default_rng(8), 4, False)
    for i in range(4):  # two new periods, a bar folded into each
        at = T0 + (61 + i // 2) * PERIOD + (i % 2) * MINUTE
        part.append({"ts": pelmo.Timestamp(at), **{k: float(v[i]) for k, v in fed.items()}})
    history = physical(part)[0]
    history = {k: np.concatenate([rows[k], history[k][-2:]]) for k in PRICES}
    for text in texts:
        got = values(part[text])
        assert same(got, values(DF(history)[text])[-len(got):]), text


def test_cumulate_of_a_windowed_frame_leaves_every_cached_column_out():
    ts = T0 + np.arange(120) * MINUTE
    cols = bars(np.random.default_rng(3), 120, False)
    # (rsi:14 warms up over more rows than the window shows.)
    df = DF(DF({"ts": ts, **cols}).set_index("ts"), window=10, max_lookback=["rsi:14"])
    df["rsi:14"], df["ema:3"]
    q = df.cumulate("5m")
    assert q.columns == list(PRICES)
    got = values(q["rsi:14"])  # computed over the five-minute bars, NaN in its warm-up
    assert same(got, values(DF({k: values(q[k]) for k in PRICES})["rsi:14"]))
    assert np.isnan(got[:6]).all()


def test_a_cached_column_of_a_forming_frame_cannot_be_selected_and_the_refusal_says_why():
    src = minute_frame(20)
    src["ema:5"]
    with pytest.raises(KeyError) as info:
        DF(src, columns=["close", "ema:5"])
    assert info.value.args[0] == (
        'column "ema:5" is not in the raw bars of the forming period, which bars appended to the new frame fold into '
        '(a cached directive column is computed, not folded) \u2014 leave it out of columns and read "ema:5" from the '
        'new frame, which computes it, or copy every column with DataFrame(frame)')
    # What it names works.
    narrow = DF(src, columns=["close"])
    assert same(values(narrow["ema:5"]), values(src["ema:5"]))
    assert "ema:5" in DF(src).columns


@pytest.mark.parametrize("text", ["ma:4", "roc:3", "sum:4"])
def test_a_time_frame_window_shorter_than_the_warm_up_forms_the_column_again_at_a_trim(text):
    # Two closed rows and the forming one are kept (max_lookback=0): the
    # state's continuation reads rows a trim takes, so the column is formed
    # again over the rows kept, a fresh frame's values over them, where the
    # history reads others.
    cols = bars(np.random.default_rng(9), 27, False)
    minutes = DF({"ts": T0 + np.arange(7) * MINUTE, **{k: v[:7] for k, v in cols.items()}}).set_index("ts")
    src = minutes.cumulate("5m")  # a closed row and a forming one
    src[text]
    live = DF(src, window=2, max_lookback=0)
    for i in range(7, 27):  # ten new periods, two bars folded into each
        at = T0 + (10 + 5 * ((i - 7) // 2) + (i - 7) % 2) * MINUTE
        live.append({"ts": pelmo.Timestamp(at), **{k: float(v[i]) for k, v in cols.items()}})
    name = pelmo.directive_stringify(text)
    _, _, cut, has_state = rs._testing.frame_state(live)["computed"][name]
    assert cut > 0 and not has_state  # kept, with nothing to continue it
    got = values(live[text])
    assert same(got, values(DF(physical(live)[0])[text])[-len(got):])

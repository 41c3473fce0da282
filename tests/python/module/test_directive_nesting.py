"""The deepest texts the parser accepts, in every kind of nesting, run on a
thread with a 256 KB stack through every road a directive takes: its warm-up
and canonical text, a read and exec, a live frame fed a bar, a windowed and a
five-minute frame. One level deeper is a syntax error. And the parse cache
keeps a bounded number of bytes, whatever the size of the texts."""

import threading

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
LIMIT = 128  # the parser's nesting bound


def nest(prefix, n):
    return prefix * (n - 1) + "close" + ")" * (n - 1)


def mixed(n):
    text, h = "close", 1
    while h + 3 <= n:
        text, h = f"rsi:3@(-({text}+1))", h + 3
    return "-" * (n - h) + text


KINDS = {
    "@ inputs": lambda n: nest("rsi:3@(", n),
    "@ inputs of three inputs": lambda n: nest("cci:3@(", n),
    "@ inputs of a cycle line": lambda n: nest("ht_sine@(", n),
    "@ inputs of a stateless command": lambda n: nest("mom:1@(", n),
    "parentheses": lambda n: "(" * n + "close" + ")" * n,
    "negations": lambda n: "- " * (n - 1) + "close",
    "nots": lambda n: "~" * (n - 1) + "close",
    "operator chain": lambda n: "close" + "-close" * (n - 1),
    "right-nested operators": lambda n: nest("close/(", n),
    "crossing chain": lambda n: "close" + "><open" * (n - 1),
    "right-nested crossings": lambda n: nest("close//(", n),
    "commands over expressions": mixed,
}

START = np.datetime64("2024-01-02T10:00", "ns")


def bars(n):
    rng = np.random.default_rng(7)
    close = 100.0 * np.cumprod(1.0 + rng.normal(0.0, 0.01, n))
    return {"open": np.roll(close, 1), "high": close * 1.01, "low": close * 0.99, "close": close,
            "volume": rng.uniform(1000.0, 9000.0, n)}


def rows(b, lo, hi):
    return {k: v[lo:hi] for k, v in b.items()}


def bar(b, i, **extra):
    return {**extra, **{k: float(v[i]) for k, v in b.items()}}


def values(column):
    """A series' or exec's values as floats."""
    return np.asarray(column if isinstance(column, np.ndarray) else column.to_numpy(), dtype=np.float64)


def same(got, want):
    return len(got) == len(want) and bool(
        ((got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))).all())


def on_small_stack(fn):
    """Runs fn on a thread with a 256 KB stack; raises what it raised."""
    errors = []

    def body():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    old = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=body)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    if errors:
        raise errors[0]


@pytest.mark.parametrize("kind", KINDS)
def test_deepest_text_runs_on_a_small_stack(kind):
    text = KINDS[kind](LIMIT)
    b = bars(42)

    def roads():
        pelmo.directive_lookback(text)
        pelmo.directive_stringify(text)
        df = DF(rows(b, 0, 40))
        first = values(df[text])
        assert same(first, values(DF(rows(b, 0, 40)).exec(text)))
        df.append(bar(b, 40))
        assert same(values(df[text]), values(DF(rows(b, 0, 41))[text]))
        df.append(bar(b, 41))
        df.fulfill()
        assert same(values(df[text]), values(DF(rows(b, 0, 42))[text]))

        windowed = DF(rows(b, 0, 40), window=5, max_lookback=10)
        windowed[text]
        for i in (40, 41):
            windowed.append(bar(b, i))
            windowed[text]

        ts = START + np.arange(40) * np.timedelta64(5, "m")
        timed = DF(DF({"ts": ts, **rows(b, 0, 40)}).set_index("ts"), time_frame="5m")
        timed[text]
        for minute, i in ((0, 40), (5, 41)):
            timed.append(bar(b, i, ts=pelmo.Timestamp(START + 40 * np.timedelta64(5, "m") + minute * np.timedelta64(1, "m"))))
            timed[text]

    on_small_stack(roads)


@pytest.mark.parametrize("kind", KINDS)
def test_one_level_deeper_is_a_syntax_error(kind):
    text = KINDS[kind](LIMIT + 1)
    for read in (pelmo.directive_lookback, pelmo.directive_stringify, lambda t: DF(rows(bars(3), 0, 3))[t]):
        with pytest.raises(rs.DirectiveSyntaxError, match=r"^directive nested too deeply \(limit 128\) \(line 1, "):
            read(text)


def test_parse_cache_keeps_a_bounded_number_of_bytes():
    t = rs._testing
    limit = t.parse_cache_limits()[1]

    def run():
        pelmo.directive_lookback("rsi:14")
        before = t.parse_cache_stats()
        assert before[0] == 1
        # Texts larger than the cache's bound are parsed and not kept.
        for i in range(40):
            big = "ma:3@" + "(close+1)," * 70_000 + f"(close+{i})"
            assert len(big) > 700_000
            assert pelmo.directive_lookback(big) == 2
            assert t.parse_cache_stats() == before
        # Texts below it fill the cache up to its bound, then empty it.
        kept = []
        for i in range(40):
            pelmo.directive_lookback("ma:3@" + "(close+1)," * 2_000 + f"(close+{i})")
            entries, size = t.parse_cache_stats()
            assert size <= limit
            kept.append(entries)
        assert max(kept) > 1 and min(kept[1:]) == 1

    # A fresh thread: its cache starts empty.
    on_small_stack(run)

"""Every output of the command table at any unit of the prices: a walk near
100 with a long flat stretch in it, and the same walk with open, high, low
and close times 1e-8, 1e-4 and 1e4 (volume as it is). An output that does
not depend on the unit reads the same, a price-like one K times as much,
each within 1e-9 of the output's spread; the outputs whose unit is part of
their definition follow their own law. Flat windows keep their fixed
readings at every unit, and the cases once found wrong are kept as a table.

PENDING_SCALE names the rows, (table, output), whose zero tests do not yet
follow the data: they are expected to fail until they do."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

DF = rs.DataFrame
SCALES = (1e-8, 1e-4, 1e4)
FLAT_SCALES = (1e-8, 1e-4, 1.0, 1e4, 1e8)
PRICES = ("open", "high", "low", "close")

# Rows of the three tables below ("law", "flat", "case") still failing.
PENDING_SCALE = set()
PENDING_REASON = "a zero test not yet relative to its data, in a kernel being rewritten"

# Outputs whose unit is part of their definition, each with its own law: the
# values at unit k mapped back to unit 1.
OWN_LAW = {
    "var:14": lambda v, k: v / (k * k),  # a variance: in the square of the unit
    "emv:14": lambda v, k: v / (k * k),  # the midpoint move times the range, over the volume
    "linearreg_angle:14": lambda v, k: np.tan(np.radians(v)) / k,  # the angle of a slope
}
# A flag compared with a price, (repeat@close) > open: the unit decides it.
NO_LAW = {"repeat@close>open"}


def load_outputs():
    """The outputs of the live-frame property, with a period where a command
    requires one."""
    path = Path(__file__).parent.parent / "frame" / "test_live_property.py"
    spec = importlib.util.spec_from_file_location("live_property_outputs", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    probe = DF({k: np.linspace(90.0, 110.0, 40) for k in (*PRICES, "volume")})
    out = []
    for name in module.OUTPUTS:
        head, at, tail = name.partition("@")
        for candidate in (name, f"{head}:14{at}{tail}", f"{head}:14,3{at}{tail}"):
            try:
                probe[candidate]
            except pelmo.DirectiveValueError:
                continue
            out.append(candidate)
            break
        else:
            raise AssertionError(f"{name}: no arguments found")
    return out + ["correl:14@close,open", "beta:14@close,open"]


OUTPUTS = load_outputs()


def walk(n=3000, seed=7, vol=0.01):
    """OHLCV bars of a geometric random walk near 100, one-bar moves of
    relative size vol."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, vol, n)))
    opn = np.concatenate([[close[0]], close[:-1]]) * np.exp(rng.normal(0.0, vol / 5, n))
    return {"open": opn, "high": np.maximum(opn, close) * np.exp(np.abs(rng.normal(0.0, 0.004, n))),
            "low": np.minimum(opn, close) * np.exp(-np.abs(rng.normal(0.0, 0.004, n))), "close": close,
            "volume": rng.integers(1, 50, n) * 100.0}


def priced(bars, k):
    return DF({name: v * k if name in PRICES else v for name, v in bars.items()})


def read(df, name):
    return np.asarray(df[name].to_numpy(), dtype=np.float64)


def pending(table, rows):
    """The rows of a table, those in PENDING_SCALE expected to fail."""
    def name(row):
        return row[0] if isinstance(row, tuple) else row
    mark = pytest.mark.xfail(strict=True, reason=PENDING_REASON)
    return [pytest.param(*(row if isinstance(row, tuple) else (row,)), marks=mark)
            if (table, name(row)) in PENDING_SCALE else row for row in rows]


def follows(got, want):
    """Within 1e-9 of the spread of want's finite values, missing and
    infinite values where want has them."""
    fin = np.isfinite(want)
    if not np.array_equal(fin, np.isfinite(got)) or not np.array_equal(got[~fin], want[~fin], equal_nan=True):
        return False
    if not fin.any():
        return True
    w, g = want[fin], got[fin]
    spread = np.ptp(w) or np.max(np.abs(w))
    return bool(np.all(np.abs(g - w) <= 1e-9 * spread))


@pytest.fixture(scope="module")
def frames():
    # 800 bars held flat (open, high, low and close alike): the averages of
    # the recursive commands decay over them until they count as none.
    bars = walk()
    for name in PRICES:
        bars[name][1000:1800] = bars["close"][999]
    return {k: priced(bars, k) for k in (1.0, *SCALES)}


@pytest.mark.parametrize("name", pending("law", OUTPUTS))
def test_every_output_keeps_its_law_at_every_unit(frames, name):
    if name in NO_LAW:
        pytest.skip("the unit decides the output by construction")
    base = read(frames[1.0], name)
    laws = {"unchanged": lambda v, k: v, "price-like": lambda v, k: v / k}
    if name in OWN_LAW:
        laws = {"own law": OWN_LAW[name]}
    kept = set(laws)
    for k in SCALES:
        got = read(frames[k], name)
        kept &= {law for law, back in laws.items() if follows(back(got, k), back(base, 1.0))}
    assert kept, f"{name} follows no law at every unit"


# Readings of a window whose values are all equal, at every unit: "level" is
# the price itself. A recursion (its memory reaching back to the first row)
# is checked on a constant series only; a window also right after a walk.
FLAT = [
    ("rsi:14", 100.0, False), ("cmo:14", 0.0, False), ("plus_di:14", 0.0, False), ("minus_di:14", 0.0, False),
    ("dx:14", 0.0, False), ("adx:14", 0.0, False), ("natr:14", 0.0, False), ("stochrsi.k", 0.0, False),
    ("crsi", 200.0 / 3.0, False), ("kama:14", "level", False), ("trix:14", 0.0, False),
    ("bop", 0.0, True), ("iii", 0.0, True), ("willr:14", 0.0, True), ("rsv:14", 0.0, True),
    ("stochf.k", 0.0, True), ("stoch.k", 0.0, True), ("change", 0.0, True), ("hv:14", 0.0, True),
    ("imi:14", np.nan, True), ("rci:14", np.nan, True), ("cog:14", -7.5, True), ("cci:14", 0.0, True),
    ("correl:14@close,open", 0.0, True), ("beta:14@close,open", 0.0, True), ("mfi:14", 0.0, True),
    ("ultosc", 0.0, True),
]


@pytest.mark.parametrize("name", pending("flat", [f[0] for f in FLAT]))
def test_flat_windows_keep_their_readings_at_every_unit(name):
    want, after_walk = next((w, a) for n, w, a in FLAT if n == name)
    bars = walk(200, 3)
    cases = {"constant": {k: np.full(200, 100.0) for k in PRICES}}
    if after_walk:
        cases["after a walk"] = {k: np.concatenate([v[:160], np.full(40, bars["close"][159])])
                                 for k, v in bars.items() if k in PRICES}
    bad = []
    for case, prices in cases.items():
        level = prices["close"][-1]
        for k in FLAT_SCALES:
            df = DF({**{p: v * k for p, v in prices.items()}, "volume": bars["volume"]})
            got = read(df, name)[-1]
            # A price within 1e-9 of itself, a fixed reading within 1e-9.
            expect, tol = (level * k, 1e-9 * level * k) if want == "level" else (want, 1e-9 * max(1.0, abs(want)))
            if not (np.isnan(got) and np.isnan(expect)) and not abs(got - expect) <= tol:
                bad.append((case, k, got))
    assert not bad, f"{name}: {bad}"


def windows_corrcoef(x, y, p):
    out = np.full(len(x), np.nan)
    for i in range(p - 1, len(x)):
        out[i] = np.corrcoef(x[i - p + 1:i + 1], y[i - p + 1:i + 1])[0, 1]
    return out


# Found wrong at a unit below 1: against NumPy, or against the same walk at
# unit 1.
ISSUE_CASES = [("correl:14@close,open", 1e-4), ("correl:14@close,open", 1e-3), ("mfi:14", 1e-8), ("crsi", 1e-8)]


@pytest.mark.parametrize("name,k", pending("case", ISSUE_CASES))
def test_cases_once_wrong_at_a_small_unit(frames, name, k):
    if name.startswith("correl"):
        # A calm walk: its windows' spreads, squared, fall under any fixed
        # threshold at these units.
        bars = walk(vol=0.001)
        got = read(priced(bars, k), name)
        want = windows_corrcoef(bars["close"] * k, bars["open"] * k, 14)
        assert np.array_equal(np.isnan(got), np.isnan(want))
        assert np.nanmax(np.abs(got - want)) <= 1e-9
    else:
        assert follows(read(frames[k], name), read(frames[1.0], name))

"""One bad bar (a missing or infinite price) in the trend and directional
outputs: where it leaves nothing known they read NaN from it on, never a
stale band, a stale direction or a reading of no trend; the rows before it
read as the clean series; a live frame fed bar by bar reads as a fresh one."""

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

DF = rs.DataFrame
N = 180
AT = 30
NAN, INF = float("nan"), float("inf")


def clean():
    """Closes that rise, fall and rise again (80 to 140 over the last 50
    rows), with a wiggle, and a range of one around each bar."""
    t = np.arange(N, dtype=np.float64)
    close = np.where(t < 60, 100 + 0.6 * t, np.where(t < 120, 136 - 0.9 * (t - 60), 82 + 0.97 * (t - 120)))
    close = close + 0.8 * np.sin(0.7 * t)
    opn = np.concatenate([[close[0]], close[:-1]])
    return {"open": opn, "high": np.maximum(opn, close) + 0.5, "low": np.minimum(opn, close) - 0.5,
            "close": close, "volume": np.full(N, 1000.0)}


BAD = {
    "every field missing": dict.fromkeys(("open", "high", "low", "close", "volume"), NAN),
    "infinite close": {"close": INF},
    "infinite high": {"high": INF},
    "missing high": {"high": NAN},
}

TREND = ("supertrend", "supertrend.direction")
DIRECTIONAL = ("plus_di:14", "minus_di:14", "dx:14", "adx:14", "adxr:14")

# (output, bad bar at row AT, first row that reads NaN for good). An infinite
# close enters the true range at the bar after it.
CASES = [(name, bad, AT + (bad == "infinite close"))
         for name in TREND + DIRECTIONAL for bad in ("every field missing", "infinite close", "infinite high")]


def with_bad(bad):
    bars = clean()
    for k, v in BAD[bad].items():
        bars[k][AT] = v
    return bars


def same(a, b):
    return bool(((a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))).all())


def fresh_and_live(bars, name):
    """The column of a fresh frame, checked against live frames fed from
    before the bad bar, read after every bar (one-row steps) or every
    seventh (continuations over several rows)."""
    fresh = DF(bars)[name].to_numpy()
    for every in (1, 7):
        live = DF({k: v[:AT - 10] for k, v in bars.items()})
        live[name]
        for i in range(AT - 10, N):
            live.append({k: float(v[i]) for k, v in bars.items()})
            if (i + 1) % every == 0:
                live[name]
        assert same(live[name].to_numpy(), fresh), (name, every)
    return fresh


def test_clean_series_reads_a_trend():
    df = DF(clean())
    for name in TREND + DIRECTIONAL:
        assert np.isfinite(df[name].to_numpy()[40:]).all(), name
    assert (df["supertrend.direction"].to_numpy()[-50:] == 1.0).all()


@pytest.mark.parametrize("name,bad,nan_from", CASES)
def test_a_bad_bar_leaves_nothing_known(name, bad, nan_from):
    want = DF(clean())[name].to_numpy()
    fresh = fresh_and_live(with_bad(bad), name)
    assert same(fresh[:AT], want[:AT])
    assert np.isnan(fresh[nan_from:]).all()
    assert np.isfinite(fresh[nan_from - 1]) == np.isfinite(want[nan_from - 1])


def test_a_bar_without_high_holds_the_bands():
    # The bar has no basic bands: the bands hold over it, and the direction
    # follows the prices on as over the clean bars.
    assert (fresh_and_live(with_bad("missing high"), "supertrend.direction")[-50:] == 1.0).all()
    assert np.isfinite(fresh_and_live(with_bad("missing high"), "supertrend")[AT:]).all()

"""The recursive averages (ema, smma, dema, tema, t3, kama and ma of those
types), MACD, TRIX and the Keltner channel keep their state after any row,
their warm-up included: a live column equals a fresh frame's over the same
rows whatever happened before the rows a windowed frame still holds."""

import pytest

from test_live_exact import Bars, Event, Feed, check_live

LATE_CLOSES = (Event("late", 0, 40, ("close",)),)

CASES = [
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


@pytest.mark.parametrize("text,bars,feed", CASES, ids=[f"{t}-{f.mode}" for t, _, f in CASES])
def test_recursion_continues_from_its_warm_up(text, bars, feed):
    check_live(text, bars, feed)

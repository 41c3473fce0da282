"""The live property (test_live_exact.py) at the shapes where the moving
averages, the bands and the averages built on them once left a fresh frame:
a read of a cached column equals a fresh frame over the same rows, bit for
bit, in every feeding."""

import pytest

from test_live_exact import Bars, Event, Feed, check_live

CASES = [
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
    ("hv:9", Bars(60, 41), Feed("dict", 3, reads=1.0)),
    ("alma:15,0.5", Bars(60, 42), Feed("window", 3, window=2, seed=29, reads=1.0)),
    ("swma", Bars(40, 43), Feed("dict", 0, reads=1.0)),
]


@pytest.mark.parametrize("text, bars, feed", CASES)
def test_live_equals_fresh_at_known_shapes(text, bars, feed):
    check_live(text, bars, feed)

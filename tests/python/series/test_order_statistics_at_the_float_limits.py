"""Medians and quantiles of values near the largest float: the midpoint and
the interpolation of two finite values stay finite in every form (series,
frame, rolling, expanding, frame windows), and finite results keep each
form's own arithmetic."""

import math

import pytest

from pelmo import pelmo_rs as rs

S = rs._testing.series
DF = rs.DataFrame
NAN = float("nan")
BIG, HUGE = 1e308, 1.7e308


def last(series):
    return series.to_numpy()[-1]


# (values, form, want): each form reads the order statistic of the whole two
# (or three) values; the windows give it on their last row.
CASES = [
    # One sign: the sum of the two middle values overflows.
    ([BIG, HUGE], "median", 1.35e308),
    ([-BIG, -HUGE], "median", -1.35e308),
    ([BIG, HUGE], "quantile(0.5)", 1.35e308),
    ([BIG, HUGE], "rolling median", 1.35e308),
    ([BIG, HUGE], "rolling midpoint", 1.35e308),
    ([-HUGE, -BIG], "expanding midpoint", -1.35e308),
    ([BIG, HUGE], "frame median", 1.35e308),
    # Opposite signs: their distance overflows.
    ([BIG, -BIG], "median", 0.0),
    ([BIG, -BIG], "quantile(0.5)", 0.0),
    ([HUGE, -HUGE], "quantile(0.25)", 0.75 * -HUGE + 0.25 * HUGE),
    ([BIG, -BIG], "rolling median", 0.0),
    ([BIG, -BIG], "expanding median", 0.0),
    ([BIG, -BIG], "rolling midpoint", 0.0),
    ([HUGE, -HUGE], "rolling linear(0.75)", 0.25 * -HUGE + 0.75 * HUGE),
    ([HUGE, -HUGE, HUGE], "expanding linear(0.25)", 0.0),
    ([BIG, -BIG], "frame median", 0.0),
    ([HUGE, -HUGE], "frame quantile(0.25)", 0.75 * -HUGE + 0.25 * HUGE),
    ([BIG, -BIG], "frame rolling median", 0.0),
    ([BIG, -BIG], "describe 50%", 0.0),
    # Infinities are no overflow: their results stay what they were.
    ([math.inf, -math.inf], "median", NAN),
    ([math.inf, -math.inf], "rolling median", NAN),
    ([math.inf, math.inf], "rolling median", math.inf),
    ([-math.inf, 1.0], "quantile(0.5)", NAN),
    # Finite results keep each form's own arithmetic.
    ([0.1, 0.7], "median", (0.1 + 0.7) * 0.5),
    ([0.1, 0.7], "rolling median", 0.1 + 0.5 * (0.7 - 0.1)),
]


def order_statistic(values, form):
    s = S(values)
    f = DF({"x": values})
    window = len(values)
    forms = {
        "median": lambda: s.median(),
        "quantile(0.5)": lambda: s.quantile(0.5),
        "quantile(0.25)": lambda: s.quantile(0.25),
        "rolling median": lambda: last(s.rolling(window).median()),
        "expanding median": lambda: last(s.expanding().median()),
        "rolling midpoint": lambda: last(s.rolling(window).quantile(0.5, "midpoint")),
        "expanding midpoint": lambda: last(s.expanding().quantile(0.5, "midpoint")),
        "rolling linear(0.75)": lambda: last(s.rolling(window).quantile(0.75)),
        "expanding linear(0.25)": lambda: last(s.expanding().quantile(0.25)),
        "frame median": lambda: f.median().to_numpy()[0],
        "frame quantile(0.25)": lambda: f.quantile(0.25).to_numpy()[0],
        "frame rolling median": lambda: last(f.rolling(window).median()["x"]),
        "describe 50%": lambda: s.describe().to_numpy()[5],
    }
    return float(forms[form]())


@pytest.mark.parametrize("values, form, want", CASES, ids=[f"{c[1]} of {c[0]}" for c in CASES])
def test_order_statistics_of_extreme_values(values, form, want):
    got = order_statistic(values, form)
    if math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want

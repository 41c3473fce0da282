"""The 21 Series reductions: result kinds, the row-order sums (bit for bit
against a plain loop), the moments near their exact values, order
statistics, pairs, counts, truth, extreme labels and the refusals in their
order."""

import math
import re
import struct
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
NAN = float("nan")
NOT_NUMERIC = "a numeric operation is not supported on a {} column"
ALL_NA = "Encountered all NA values"
Q_RANGE = "quantile: q must be in [0, 1]"

NAMES = [
    "mean", "sum", "prod", "min", "max", "var", "std", "median", "sem", "skew", "kurt", "corr", "cov",
    "describe", "count", "nunique", "any", "all", "quantile", "idxmax", "idxmin",
]


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def bits(x):
    return struct.pack("<d", x)


def same(got, want):
    """Bit for bit (NaN equal to NaN)."""
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    return bits(float(got)) == bits(float(want))


def test_methods_in_order_with_signatures():
    names = [n for n in vars(pelmo.Series) if n in NAMES]
    assert names == NAMES
    for name in NAMES:
        method = getattr(pelmo.Series, name)
        assert method.__doc__
        if name not in ("quantile", "corr", "cov") or "Series" == "DataFrame" and name != "quantile":
            assert method.__text_signature__ == "($self)"
    assert pelmo.Series.quantile.__text_signature__ == "($self, q=0.5)"
    assert pelmo.Series.corr.__text_signature__ == "($self, other)"


@pytest.mark.parametrize(
    "values, dtype, method, want, kind",
    [
        ([2**31 - 1, 1], "int32", "sum", 2**31, np.int64),
        ([2**63 - 1, 1], "int64", "sum", -(2**63), np.int64),
        ([2**62, 4], "int64", "prod", 0, np.int64),
        ([2.0**24, 1.0, 1.0], "float32", "sum", 2.0**24, np.float32),
        ([NAN, NAN], "float64", "sum", 0.0, np.float64),
        ([NAN], "float64", "prod", 1.0, np.float64),
        ([True, True, None, False], "bool", "sum", 2, np.int64),
        ([True, None], "bool", "prod", 1, np.int64),
        ([7, None, None], "int64", "max", NAN, np.float64),
        ([], "float32", "min", NAN, np.float64),
        ([1.5, 0.25], "float32", "min", 0.25, np.float32),
        ([3, -4], "int32", "min", -4, np.int32),
        ([False, True], "bool", "max", True, np.bool_),
        ([1.0, 2.0], "float32", "mean", 1.5, np.float32),
        ([1.0, 2.0, 4.0], "float32", "std", np.float32(math.sqrt(7 / 3)), np.float32),
        ([1, 2, 4], "int64", "median", 2.0, np.float64),
        ([1, 2], "int64", "std", math.sqrt(0.5), np.float64),
    ],
)
def test_result_kinds(values, dtype, method, want, kind):
    if None not in values:
        s = S(np.array(values, dtype=dtype))
    elif dtype == "int64":
        s = t.sliced(S(values), 1, 3)  # every row missing
    else:
        s = S(values)
    assert s.dtype == dtype
    got = getattr(s, method)()
    assert type(got) is kind
    assert same(got, want) if isinstance(want, float) else got == want


def test_sums_are_plain_loops_in_row_order_and_moments_near_exact():
    rng = np.random.default_rng(3)
    v = rng.standard_normal(5000) * 1e3
    v[::7] = NAN
    s = S(v)
    present = [x for x in v.tolist() if not math.isnan(x)]
    total = 0.0
    for x in present:
        total += x
    assert same(s.sum(), total)
    # The moments come from pairwise sums (tests/python/series/
    # test_moments_exact.py): the mean within a few roundings of the mean
    # size of the terms (these cancel: the mean is 240 times smaller), the
    # sums of squares within an ulp or two.
    n = len(present)
    exact = [Fraction(x) for x in present]
    mean = sum(exact) / n
    var = sum((x - mean) ** 2 for x in exact) / (n - 1)
    assert abs(float(s.mean()) - float(mean)) <= 4 * 2.0 ** -53 * np.nanmean(np.abs(v))
    for got, want in ((s.var(), float(var)), (s.std(), math.sqrt(float(var))), (s.sem(), math.sqrt(float(var / n)))):
        assert abs(float(got) - want) <= 2 * math.ulp(want)
    ps = pd.Series(v)
    for name in ["sum", "mean", "var", "std", "sem", "skew", "kurt", "median", "min", "max"]:
        assert getattr(s, name)() == pytest.approx(getattr(ps, name)(), rel=1e-9), name
    assert s.quantile(0.3) == pytest.approx(ps.quantile(0.3), rel=1e-12)
    # float32 accumulates in 32 bits.
    f = np.array([0.1, 0.2, 0.3, 1e7, 0.1], dtype=np.float32)
    acc32 = np.float32(0.0)
    for x in f:
        acc32 = np.float32(acc32 + x)
    assert S(f).sum() == acc32


def test_small_counts_and_order_statistics():
    assert math.isnan(S([4.0]).std()) and math.isnan(S([4.0]).var()) and math.isnan(S([4.0]).sem())
    assert S([5.0, 5.0, 5.0]).skew() == 0.0
    assert math.isnan(S([1.0, 2.0]).skew()) and math.isnan(S([1.0, 2.0, 3.0]).kurt())
    assert S([1e308, 1.7e308]).median() == 1.35e308
    assert S([1e308, 1.7e308]).quantile(0.5) == 1.35e308
    assert S([1.0, 3.0]).median() == 2.0
    assert S([1, 2, 3, 4, 5]).quantile(0.25) == 2.0
    assert S([1.0, 2.0]).quantile(0.1) == 1.1
    assert S([1.0, 2.0]).quantile(q=1) == 2.0
    assert S([1.0, 2.0]).quantile(True) == 2.0
    assert math.isnan(S([NAN]).median()) and math.isnan(S([]).quantile())
    with raises(ValueError, Q_RANGE):
        S([1.0]).quantile(1.5)
    with raises(ValueError, Q_RANGE):
        S([1.0]).quantile(NAN)
    with raises(TypeError, NOT_NUMERIC.format("str")):
        S(["a"]).quantile(1.5)
    with pytest.raises(TypeError, match="'q'"):
        S([1.0]).quantile(None)
    with pytest.raises(TypeError, match="'q'"):
        S([1.0]).quantile("0.5")
    # A long series: the selection gives what a sort gives.
    rng = np.random.default_rng(5)
    v = np.round(rng.standard_normal(20001) * 50)
    v[::11] = NAN
    for q in [0.0, 0.01, 0.25, 0.5, 0.75, 0.999, 1.0]:
        assert same(S(v).quantile(q), np.nanquantile(v, q)) or S(v).quantile(q) == pytest.approx(
            np.nanquantile(v, q), rel=1e-15)
    assert S(v).median() == np.nanmedian(v)


def test_pairs():
    a, b = S([1.0, 2.0, 3.0, 4.0, 5.0]), S([2.0, 4.0, 7.0])
    assert a.cov(b) == np.cov([1.0, 2.0, 3.0], [2.0, 4.0, 7.0])[0][1]
    assert math.isnan(a.corr(S([3.0] * 5)))
    got = S(np.array([1, 2, 4], dtype=np.float32)).corr(S(np.array([1, 3, 2], dtype=np.float32)))
    assert type(got) is float
    assert S([1.0, NAN, 3.0, 4.0]).corr(other=S([1.0, 2.0, NAN, 2.0])) == 1.0
    with pytest.raises(TypeError, match="'other'"):
        a.corr([1.0, 2.0])
    with pytest.raises(TypeError):
        a.cov()
    with raises(TypeError, NOT_NUMERIC.format("str")):
        S(["a"]).corr(S([1.0]))
    with raises(TypeError, NOT_NUMERIC.format("datetime64[ns]")):
        a.corr(S(np.array([1], dtype="datetime64[ns]")))


def test_counts_truth_and_labels():
    assert S([0.0, -0.0, NAN]).nunique() == 1
    assert S([1.0, NAN, 2.0]).count() == 2 and type(S([1.0]).count()) is int
    assert S(["a", None, "a", "b"]).nunique() == 2
    assert S([]).all() is np.True_ and S([]).any() is np.False_
    assert S([0.0, NAN]).all() is np.False_ and S([NAN, NAN]).any() is np.False_
    assert S([True, None]).all() is np.True_
    with raises(TypeError, NOT_NUMERIC.format("str")):
        S(["a"]).any()
    assert S([3, 5, 5]).idxmax() == 1
    assert S([3, 5, 5], index=["a", "b", "c"]).idxmax() == "b"
    assert S([3, 1, 1], index=["a", "b", "c"]).idxmin() == "b"
    assert S(["b", "a", None]).idxmin() == 1
    with raises(ValueError, ALL_NA):
        S([]).idxmin()
    with raises(ValueError, ALL_NA):
        t.sliced(S([1, None]), 1, 2).idxmax()


def test_text_and_instant_extremes():
    assert S(["b", "a", None]).min() == "a" and S(["b", "ab"]).max() == "b"
    assert t.sliced(S(["a", None]), 1, 2).max() is pelmo.NA
    days = np.array(["2024-01-02", "2024-01-01"], dtype="datetime64[ns]")
    s = S(days, index=np.array(["2024-03-01", "2024-03-02"], dtype="datetime64[ns]")).tz_localize("Europe/Berlin")
    low = s.min()
    assert isinstance(low, pelmo.Timestamp) and low.tz is None
    assert low == pelmo.Timestamp("2024-01-01")
    assert s.idxmax().tz is not None


def test_describe():
    d = S([True, False, None], name="flag").describe()
    assert d.name == "flag" and d.dtype == "float64"
    assert d.index.tolist() == ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]
    dv = t.series_data(d)[0].tolist()
    assert dv[0] == 2.0 and dv[1] == 0.5 and dv[3] == 0.0 and dv[7] == 1.0
    ev = t.series_data(S([NAN]).describe())[0].tolist()
    assert ev[0] == 0.0 and all(math.isnan(x) for x in ev[1:])
    f = S(np.array([0.1, 0.2, 0.7], dtype=np.float32)).describe()
    f32 = [float(np.float32(x)) for x in (0.1, 0.2, 0.7)]
    assert f.dtype == "float64" and t.series_data(f)[0][1] == (f32[0] + f32[1] + f32[2]) / 3
    rng = np.random.default_rng(9)
    v = rng.standard_normal(3000)
    v[::5] = NAN
    assert t.series_data(S(v).describe())[0].tolist() == pytest.approx(pd.Series(v).describe().tolist(), rel=1e-12)
    with raises(TypeError, NOT_NUMERIC.format("str")):
        S(["a"]).describe()


@pytest.mark.parametrize("name", [n for n in NAMES if n not in ("min", "max", "count", "nunique", "idxmax", "idxmin")])
def test_numeric_family_refuses_text_and_instants(name):
    args = (S([1.0]),) if name in ("corr", "cov") else ()
    with raises(TypeError, NOT_NUMERIC.format("str")):
        getattr(S(["a", "b"]), name)(*args)
    with raises(TypeError, NOT_NUMERIC.format("datetime64[ns]")):
        getattr(S(np.array([1, 2], dtype="datetime64[ns]")), name)(*args)


def test_no_arguments_and_series_from_a_frame():
    with pytest.raises(TypeError):
        S([1.0]).sum(1)
    with pytest.raises(TypeError):
        S([1.0]).count(axis=0)
    df = pelmo.DataFrame({"x": [float(i) for i in range(10)]}, window=3, max_lookback=2)
    assert df["x"].sum() == 7.0 + 8.0 + 9.0

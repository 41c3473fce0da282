"""The 21 DataFrame reductions: the columns each takes, float64 values over
the float view, the visible rows of a windowed frame, the stale guard, and
describe / corr / cov as frames."""

import math
import re
import struct

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
NAN = float("nan")
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"
ALL_NA = "Encountered all NA values"
Q_RANGE = "quantile: q must be in [0, 1]"

NAMES = [
    "count", "sum", "prod", "mean", "var", "std", "median", "quantile", "min", "max", "nunique", "any", "all",
    "idxmax", "idxmin", "sem", "skew", "kurt", "describe", "corr", "cov",
]


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


def values(s):
    return [None if v is pelmo.NA else v for v in t.series_data(s)[0].tolist()]


def frame_cells(df):
    out = t.frame_cells(df)
    del out["__index__"]
    return out


def mixed():
    return DF({"a": [1, 2, 3], "b": [True, False, True], "c": ["x", "", None], "d": [0.5, NAN, 2.0]})


def test_methods_in_order_with_signatures():
    names = [n for n in vars(pelmo.DataFrame) if n in NAMES]
    assert names == NAMES
    for name in NAMES:
        method = getattr(pelmo.DataFrame, name)
        assert method.__doc__
        if name not in ("quantile", "corr", "cov") or "DataFrame" == "DataFrame" and name != "quantile":
            assert method.__text_signature__ == "($self)"
    assert pelmo.DataFrame.quantile.__text_signature__ == "($self, q=0.5)"


@pytest.mark.parametrize(
    "method, labels, dtype",
    [
        ("count", ["a", "b", "c", "d"], "int64"),
        ("sum", ["a", "d"], "float64"),
        ("prod", ["a", "d"], "float64"),
        ("mean", ["a", "b", "d"], "float64"),
        ("var", ["a", "b", "d"], "float64"),
        ("std", ["a", "b", "d"], "float64"),
        ("median", ["a", "b", "d"], "float64"),
        ("quantile", ["a", "b", "d"], "float64"),
        ("min", ["a", "d"], "float64"),
        ("max", ["a", "d"], "float64"),
        ("nunique", ["a", "b", "c", "d"], "int64"),
        ("any", ["a", "b", "c", "d"], "bool"),
        ("all", ["a", "b", "c", "d"], "bool"),
        ("idxmax", ["a", "b", "c", "d"], "int64"),
        ("idxmin", ["a", "b", "c", "d"], "int64"),
        ("sem", ["a", "d"], "float64"),
        ("skew", ["a", "d"], "float64"),
        ("kurt", ["a", "d"], "float64"),
    ],
)
def test_columns_taking_part(method, labels, dtype):
    s = getattr(mixed(), method)()
    assert s.index.tolist() == labels
    assert s.dtype == dtype and s.name is None
    empty = getattr(DF({"s": ["a"], "t": np.array([1], dtype="datetime64[ns]")}), method)()
    if method in ("count", "nunique", "any", "all", "idxmax", "idxmin"):
        assert len(empty) == 2
    else:
        assert len(empty) == 0 and empty.dtype == dtype and empty.index.tolist() == []


def test_values_over_the_float_view():
    df = DF({"i": np.array([2**63 - 1, 1]), "n": [NAN, NAN], "f": np.array([2.0**24, 1, 1], dtype=np.float32)[:2]})
    s = df.sum()
    assert values(s)[0] == 2.0**63
    assert struct.pack("<d", values(s)[1]) == struct.pack("<d", -0.0)
    assert values(DF({"f": np.array([2.0**24, 1, 1], dtype=np.float32)}).sum()) == [2.0**24 + 2]
    assert values(DF({"x": [1e308, 1.7e308]}).median()) == [1.35e308]
    assert values(DF({"x": np.array([0.1], dtype=np.float32)}).max()) == [float(np.float32(0.1))]
    assert values(DF({"x": [1.0, 2.0, 3.0, 4.0]}).quantile(0.5)) == [2.5]
    assert values(DF({"x": [0.0, -0.0]}).nunique()) == [2]
    assert values(DF({"x": [1.0, 2.0], "n": [NAN, NAN]}).prod()) == [2.0, 1.0]
    assert values(DF({"b": [True, False, True, True]}).mean()) == [0.75]
    assert values(mixed().count()) == [3, 3, 2, 2]
    rng = np.random.default_rng(1)
    data = {"a": rng.standard_normal(500), "b": rng.integers(-50, 50, 500), "c": rng.standard_normal(500) * 1e6}
    data["a"][::3] = NAN
    ours, theirs = DF(data), pd.DataFrame(data)
    for name in ["sum", "mean", "var", "std", "median", "min", "max", "sem", "skew", "kurt", "nunique", "count"]:
        assert values(getattr(ours, name)()) == pytest.approx(getattr(theirs, name)().tolist(), rel=1e-9), name
    assert values(ours.quantile(0.1)) == pytest.approx(theirs.quantile(0.1).tolist(), rel=1e-12)
    acc = -0.0
    for x in data["c"].tolist():
        acc += x
    assert values(ours.sum())[2] == acc


def test_quantile_argument_and_range():
    assert len(DF({"s": ["a"]}).quantile(2.0)) == 0
    with raises(ValueError, Q_RANGE):
        DF({"x": [1.0]}).quantile(2.0)
    with pytest.raises(TypeError, match="'q'"):
        DF({"x": [1.0]}).quantile(None)
    assert values(DF({"x": [1.0, 3.0]}).quantile(q=1)) == [3.0]


def test_truth_of_every_dtype():
    df = DF({"s": ["", "x"], "t": np.array([0, 0], dtype="datetime64[ns]"), "n": [NAN, NAN], "i": [0, 5]})
    assert values(df.all()) == [True, False, True, False]
    assert values(df.any()) == [True, False, False, True]


def test_extreme_labels():
    df = DF({"x": [1.0, 3.0, 3.0], "y": [NAN, NAN, NAN]})
    with raises(ValueError, ALL_NA):
        df.idxmax()
    assert len(DF({}).idxmax()) == 0
    days = np.array(["2024-01-01", "2024-01-02", "2024-01-03"], dtype="datetime64[ns]")
    z = DF({"x": [5.0, 1.0, 9.0], "s": ["b", "a", "c"]}, index=days).tz_localize("America/New_York")
    lo = z.idxmin()
    assert lo.dtype == "datetime64[ns]" and lo.index.tolist() == ["x", "s"]
    first = lo.max()
    assert first.tz is None
    assert first == pelmo.Timestamp("2024-01-02 05:00")  # the instant, read back without the zone
    assert values(DF({"x": [1.0, 3.0, 3.0]}, index=["p", "q", "r"]).idxmax()) == ["q"]


def test_describe_corr_cov():
    df = DF({"f": [1.0, 2.0, 3.0, 4.0], "b": [True, False, True, True], "g": [4.0, 3.0, 2.0, 10.0]})
    d = df.describe()
    assert d.columns == ["f", "g"]
    assert d.index.tolist() == ["count", "mean", "std", "min", "25%", "50%", "75%", "max"]
    assert frame_cells(d)["f"] == pytest.approx(pd.Series([1.0, 2.0, 3.0, 4.0]).describe().tolist())
    only_bool = DF({"b": [True]}).describe()
    assert only_bool.columns == [] and len(only_bool) == 0
    line = DF({"x": [1, 2, 3], "y": [2.0, 4.0, 6.0], "c": [5.0, 5.0, 5.0], "s": ["a", "b", "c"]})
    corr, cov = frame_cells(line.corr()), frame_cells(line.cov())
    assert corr["x"][:2] == [1.0, 1.0] and corr["y"][:2] == [1.0, 1.0]
    assert all(math.isnan(v) for v in corr["c"]) and math.isnan(corr["x"][2])
    assert cov["x"][:2] == [1.0, 2.0] and cov["y"][:2] == [2.0, 4.0] and cov["c"][2] == 0.0
    assert line.corr().index.tolist() == ["x", "y", "c"]
    rng = np.random.default_rng(4)
    data = {k: rng.standard_normal(400) for k in "abc"}
    data["a"][::4] = NAN
    data["b"][1::5] = NAN
    for name in ["corr", "cov"]:
        ours = np.array(list(frame_cells(getattr(DF(data), name)()).values()))
        theirs = getattr(pd.DataFrame(data), name)().to_numpy()
        assert ours == pytest.approx(theirs, rel=1e-12)


def wide_frame_data(rows=1300):
    """96 columns of walks near 100: most missing no row, two sets that miss the
    same rows among themselves, some missing rows of their own, and an int, a
    float32, a constant and an all-but-one-missing column."""
    rng = np.random.default_rng(109)
    walk = lambda: 100.0 + np.cumsum(rng.standard_normal(rows)) * 0.01
    data = {f"w{c}": walk() for c in range(60)}
    every7, sparse = np.arange(rows) % 7 == 3, rng.random(rows) < 0.1
    for c in range(12):
        data[f"s{c}"] = np.where(every7, NAN, walk())
        data[f"r{c}"] = np.where(sparse, NAN, walk())
    for c in range(8):
        data[f"o{c}"] = np.where(rng.random(rows) < 0.05 * (c + 1), NAN, walk())
    data["int"] = rng.integers(-1000, 1000, rows)
    data["f32"] = walk().astype(np.float32)
    data["flat"] = np.full(rows, 7.25)
    data["one"] = np.where(np.arange(rows) == 5, 1.0, NAN)
    return data


def numpy_pair(name, x, y):
    both = ~np.isnan(x) & ~np.isnan(y)
    if both.sum() < 2:
        return NAN
    if name == "cov":
        return np.cov(x[both], y[both])[0, 1]
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.corrcoef(x[both], y[both])[0, 1]


@pytest.mark.parametrize("name", ["corr", "cov"])
def test_wide_corr_cov(name):
    # Each cell is the Series statistic of its pair to the bit, and within
    # NumPy's rounding over the rows both columns hold; bool and str columns
    # take no part.
    data = wide_frame_data()
    df = DF({**data, "b": np.arange(1300) % 2 == 0, "t": ["x"] * 1300})
    result = getattr(df, name)()
    names = list(data)
    assert result.columns == names and result.index.tolist() == names
    ours = np.array([t.series_data(result[c])[0] for c in names]).T
    assert np.array_equal(ours, ours.T, equal_nan=True)
    floats = [np.asarray(data[c], dtype=np.float64) for c in names]
    for j, x in enumerate(names):
        for i in range(j, len(names)):
            pair = getattr(df[x], name)(df[names[i]])
            assert struct.pack("<d", ours[j, i]) == struct.pack("<d", pair) or (math.isnan(pair) and math.isnan(ours[j, i]))
            want = numpy_pair(name, floats[j], floats[i])
            assert ours[j, i] == pytest.approx(want, rel=1e-12, abs=1e-15, nan_ok=True), (x, names[i])


def test_windowed_and_stale_frames():
    w = DF({"x": [float(i) for i in range(10)], "s": ["a"] * 10}, window=3, max_lookback=7)
    assert values(w.count()) == [3, 3]
    assert values(w.sum()) == [24.0]
    assert values(w.idxmin()) == [7, 7]
    assert frame_cells(w.describe())["x"][0] == 3.0
    stale = DF({"x": [1.0, 2.0], "y": [3.0, 5.0]})
    t.frame_mark_cached(stale, "x", 1)
    for name in NAMES:
        with raises(ValueError, STALE):
            getattr(stale, name)()
    with raises(ValueError, STALE):
        stale.quantile(2.0)
    with pytest.raises(TypeError, match="'q'"):
        stale.quantile(None)  # q is converted before the guard

"""Series reshaping, sorting, counting and de-duplication, checked against
pandas where it computes the same."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
M = None  # a missing cell

NA_POSITION = "sort_values: na_position must be 'first' or 'last', got {}"
NUMERIC = "a numeric operation is not supported on a {} column"
DROPNA = (
    "value_counts(dropna=False) is unsupported: a pelmo index has no" + " " * 18
    + "missing-label slot; count NA separately via isna().sum()"
)
FLOAT_LABELS = "value_counts needs discrete labels; pelmo has no float index \u2014 round or astype the series first"
KEEP = "keep must be 'first' or 'last', got {}"


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def cells(s):
    """Row values as Python objects, None where missing (NaN included)."""
    values, missing = t.series_data(s)
    out = []
    for v, m in zip(values.tolist(), missing):
        out.append(None if m or (isinstance(v, float) and math.isnan(v)) else v)
    return out


def labels(s):
    return s.index.tolist()


def frame(df):
    got = t.frame_contents(df)
    return {k: v.tolist() for k, v in got["columns"].items()}, got["index"].tolist(), got["tz"]


def test_signatures_and_properties_are_registered():
    sigs = {
        "sort_values": "(self, /, ascending=True, na_position='last')",
        "nlargest": "(self, /, n)",
        "head": "(self, /, n=5)",
        "value_counts": "(self, /, normalize=False, sort=True, ascending=False, dropna=True)",
        "duplicated": "(self, /, keep='first')",
        "mode": "(self, /)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(rs.Series, name))) == sig
    for prop in ("is_monotonic_increasing", "is_monotonic_decreasing", "is_unique"):
        assert isinstance(inspect.getattr_static(rs.Series, prop), type(rs.Series.name))


# -- value order ----------------------------------------------------------------

INTS = ([3, M, 1, 3], ["a", "b", "c", "d"])


@pytest.mark.parametrize(
    "kw, want, want_labels",
    [
        ({}, [1, 3, 3, M], ["c", "a", "d", "b"]),
        ({"ascending": False}, [3, 3, 1, M], ["a", "d", "c", "b"]),
        ({"ascending": False, "na_position": "first"}, [M, 3, 3, 1], ["b", "a", "d", "c"]),
        ({"ascending": np.bool_(True), "na_position": "first"}, [M, 1, 3, 3], ["b", "c", "a", "d"]),
    ],
)
def test_sort_values_table(kw, want, want_labels):
    s = S(INTS[0], index=INTS[1], name="x").sort_values(**kw)
    assert (cells(s), labels(s), s.name, s.dtype) == (want, want_labels, "x", "int64")


def test_sort_values_missing_rows_keep_their_order_and_errors():
    s = S([float("nan"), 2.0, float("nan"), 1.0], index=[10, 11, 12, 13])
    assert labels(s.sort_values()) == [13, 11, 10, 12]
    assert labels(s.sort_values(na_position="first")) == [10, 12, 13, 11]
    for bad in ("First", 'a"b'):
        with raises(ValueError, NA_POSITION.format('"' + bad.replace('"', '\\"') + '"')):
            S([]).sort_values(na_position=bad)
    with raises(TypeError, "sort_values() argument 'na_position' must be str, not NoneType"):
        s.sort_values(na_position=None)
    with raises(TypeError, "sort_values() argument 'ascending' must be bool, not int"):
        s.sort_values(ascending=1)


@pytest.mark.parametrize("n", [50, 5000])
def test_sort_values_matches_pandas_stable(n):
    rng = np.random.default_rng(n)
    floats = rng.integers(-20, 20, n).astype(float)
    floats[rng.random(n) < 0.1] = np.nan
    floats[rng.random(n) < 0.05] = -0.0
    ints = rng.integers(-(2**62), 2**62, n)
    ints[::7] = ints[0]
    for values in (floats, ints, floats.astype(np.float32)):
        for asc in (True, False):
            for na in ("first", "last"):
                got = S(values).sort_values(ascending=asc, na_position=na)
                want = pd.Series(values).sort_values(ascending=asc, na_position=na, kind="stable")
                assert labels(got) == want.index.tolist()


def sort_layouts(n):
    """Columns long enough for the radix path, whose keys need from no byte
    to all of them: one value, a narrow range far from zero, both int64
    extremes, datetimes with NaT, and missing rows first and last."""
    rng = np.random.default_rng(n)
    lo, hi = np.iinfo(np.int64).min, np.iinfo(np.int64).max
    extremes = rng.choice(np.array([lo, lo + 1, -1, 0, 1, hi - 1, hi]), n)
    narrow = rng.integers(10**15, 10**15 + 200, n)
    spread = rng.integers(-(2**40), 2**40, n).astype(float)
    special = rng.random(n) < 0.2
    spread[special] = rng.choice([0.0, -0.0, np.inf, -np.inf, 5e-324, -1e308], special.sum())
    spread[0] = spread[-1] = np.nan
    stamps = narrow.astype("datetime64[ns]")
    stamps[rng.random(n) < 0.1] = np.datetime64("NaT")
    stamps[0] = np.datetime64("NaT")
    nullable = [None if i == 0 or i % 11 == 0 else int(x) for i, x in enumerate(extremes)]
    return {
        "one value": np.full(n, -42, dtype=np.int64),
        "one float and NaN": np.where(rng.random(n) < 0.5, -0.0, np.nan),
        "narrow int64": narrow,
        "int64 extremes": extremes,
        "int64 extremes, missing": nullable,
        "int32 extremes": rng.choice(np.array([-(2**31), -1, 0, 2**31 - 1], dtype=np.int32), n),
        "float64 spread": spread,
        "float32 spread": np.where(spread == -1e308, -3e38, spread).astype(np.float32),
        "datetime with NaT": stamps,
    }


@pytest.mark.parametrize("name", list(sort_layouts(8)))
def test_sort_values_matches_a_plain_stable_sort(name):
    # Against sorted() of the present rows (stable, -0.0 tied with 0.0 as
    # Python compares them), the missing rows kept in row order at either end.
    values = sort_layouts(3000)[name]
    s = S(values)
    if isinstance(values, list):
        key = values
    elif values.dtype.kind == "M":
        key = [None if np.isnat(x) else int(x.view(np.int64)) for x in values]
    else:
        key = [None if x != x else x for x in values.tolist()]
    present = [i for i, k in enumerate(key) if k is not None]
    missing = [i for i, k in enumerate(key) if k is None]
    shown = cells(s)
    for asc in (True, False):
        order = sorted(present, key=lambda i: key[i], reverse=not asc)
        for na, want in (("last", order + missing), ("first", missing + order)):
            got = s.sort_values(ascending=asc, na_position=na)
            assert labels(got) == want, (asc, na)
            assert cells(got) == [shown[i] for i in want]


def test_sort_index_matches_pandas_and_shares_sorted_labels():
    rng = np.random.default_rng(3)
    ints = rng.permutation(3000)
    times = rng.integers(0, 500, 3000).astype("datetime64[ns]")  # ties keep their order
    for idx in (ints, times):
        s = S(np.arange(3000.0), index=idx)
        for asc in (True, False):
            want = pd.Series(np.arange(3000.0), index=idx).sort_index(ascending=asc, kind="stable")
            assert cells(s.sort_index(ascending=asc)) == want.tolist()
    ordered = S([1.0, 2.0, 3.0], index=np.array([1, 2, 2], dtype="datetime64[ns]"), name="v")
    same = ordered.sort_index()
    assert (cells(same), labels(same), same.name) == ([1.0, 2.0, 3.0], [1, 2, 2], "v")
    down = ordered.sort_index(ascending=False)
    assert (cells(down), labels(down)) == ([2.0, 3.0, 1.0], [2, 2, 1])
    assert labels(S(["a", "b", "c"], index=["b", "c", "a"]).sort_index()) == ["a", "b", "c"]
    assert cells(S([1, 2, 3]).sort_index(ascending=False)) == [3, 2, 1]


@pytest.mark.parametrize(
    "values, method, n, want",
    [
        ([5.0, math.nan, 1.0], "nlargest", 3, [5.0, 1.0, M]),
        ([5.0, math.nan, 1.0], "nlargest", 10, [5.0, 1.0, M]),
        ([5.0, math.nan, 1.0], "nsmallest", 2, [1.0, 5.0]),
        ([5.0, math.nan, 1.0], "nlargest", 0, []),
        ([True, False, True], "nsmallest", 2, [False, True]),
        ([2**62 + 1, 2**62, 7], "nlargest", 1, [2**62 + 1]),  # exact, not through floats
        ([2**62, 2**62 + 1, 7], "nsmallest", 2, [7, 2**62]),
    ],
)
def test_nlargest_nsmallest_table(values, method, n, want):
    s = S(values, name="v")
    got = getattr(s, method)(np.int64(n))
    assert (cells(got), got.dtype, got.name) == (want, s.dtype, "v")


def test_nlargest_errors_and_pandas_order():
    with raises(ValueError, "n must be >= 0"):
        S([1.0]).nsmallest(-1)
    with raises(ValueError, "n must be >= 0"):  # the sign before the dtype
        S(["a"]).nlargest(-1)
    with raises(TypeError, NUMERIC.format("str")):
        S(["a"]).nlargest(1)
    with raises(TypeError, NUMERIC.format("datetime64[ns]")):
        S(np.array([5], dtype="datetime64[ns]")).nsmallest(1)
    with raises(TypeError, "nlargest() argument 'n' must be int, not float"):
        S([1.0]).nlargest(1.0)
    with raises(OverflowError, "nlargest() argument 'n' is out of range"):
        S([1.0]).nlargest(2**63)
    rng = np.random.default_rng(5)
    values = rng.integers(0, 30, 4000).astype(float)
    values[rng.random(4000) < 0.2] = np.nan
    for n in (3, 40, 600, 3900, 4000):
        want_l = pd.Series(values).sort_values(ascending=False, kind="stable").head(n)
        want_s = pd.Series(values).sort_values(kind="stable").head(n)
        assert labels(S(values).nlargest(n)) == want_l.index.tolist()
        assert labels(S(values).nsmallest(n)) == want_s.index.tolist()


# -- positions, copies and names --------------------------------------------------

@pytest.mark.parametrize(
    "method, n, want",
    [
        ("head", None, [0, 1, 2, 3, 4]),
        ("head", -2, [0, 1, 2]),
        ("head", 0, []),
        ("head", 100, [0, 1, 2, 3, 4]),
        ("head", -(2**63), []),
        ("tail", -2, [2, 3, 4]),
        ("tail", 2, [3, 4]),
        ("tail", -(2**63), []),
        ("tail", 2**63 - 1, [0, 1, 2, 3, 4]),
        ("tail", 0, []),
    ],
)
def test_head_tail(method, n, want):
    s = S([10, 11, 12, 13, 14], index=[0, 1, 2, 3, 4], name="v")
    got = getattr(s, method)() if n is None else getattr(s, method)(n)
    assert (labels(got), got.name) == (want, "v")
    assert cells(got) == [10 + i for i in want]


def test_head_tail_defaults_and_argument_errors():
    assert len(S([1, 2, 3]).tail()) == 3
    with raises(OverflowError, "tail() argument 'n' is out of range"):
        S([1]).tail(-(2**63) - 1)
    with raises(TypeError, "head() argument 'n' must be int, not str"):
        S([1]).head("1")


def test_copy_rename_to_frame_reset_index():
    s = S([1.5, 2.5], index=["p", "q"], name="close", index_name="sym")
    assert (s.copy().name, cells(s.copy()), labels(s.copy())) == ("close", [1.5, 2.5], ["p", "q"])
    assert s.rename().name is None and s.rename(name=None).name is None and s.rename("y").name == "y"
    with raises(TypeError, "rename() argument 'name' must be str or None, not int"):
        s.rename(1)
    assert frame(s.to_frame()) == ({"close": [1.5, 2.5]}, ["p", "q"], None)
    assert frame(s.to_frame("x"))[0] == {"x": [1.5, 2.5]}
    assert frame(S([1]).to_frame())[0] == {"0": [1]}
    assert frame(s.reset_index()) == ({"sym": ["p", "q"], "close": [1.5, 2.5]}, [0, 1], None)
    assert frame(S([7, 8]).reset_index()) == ({"index": [0, 1], "0": [7, 8]}, [0, 1], None)
    dropped = s.reset_index(drop=True)
    assert (dropped.name, labels(dropped), cells(dropped)) == ("close", [0, 1], [1.5, 2.5])
    # Series and index of one name: two columns of that name, in order.
    same = S([5], index=[9], name="k", index_name="k").reset_index()
    assert same.columns == ["k", "k"] and cells(same["k"]) == [5]


def test_to_frame_and_reset_index_of_a_zoned_datetime_index():
    times = np.array(["2024-01-01T00:00", "2024-01-02T00:00"], dtype="datetime64[ns]")
    s = S([1, 2], index=times, name="v", index_name="time").tz_localize("Europe/Paris")
    cols, index, tz = frame(s.to_frame())
    assert tz == "Europe/Paris" and index == s.index.tolist()
    df = s.reset_index()
    assert df.columns == ["time", "v"] and df.dtypes == {"time": "datetime64[ns]", "v": "int64"}
    assert t.frame_contents(df)["tz"] is None


@pytest.mark.parametrize(
    "values, inc, dec",
    [
        ([1, 1, 2], True, False),
        ([1, M, 2], False, False),
        ([], True, True),
        (["a", "b"], False, False),
        (["a"], True, True),
        ([3.0, 2.0, 2.0], False, True),
        ([2**62 + 1, 2**62], False, True),  # integers compare exactly
    ],
)
def test_monotonic(values, inc, dec):
    s = S(values)
    assert (s.is_monotonic_increasing, s.is_monotonic_decreasing) == (inc, dec)


# -- counting and de-duplication ----------------------------------------------------

@pytest.mark.parametrize(
    "kw, want, want_labels",
    [
        ({}, [2, 2, 1], [2, 1, 3]),
        ({"ascending": True}, [1, 2, 2], [3, 2, 1]),
        ({"sort": False, "ascending": True}, [2, 2, 1], [2, 1, 3]),
        ({"normalize": True}, [0.4, 0.4, 0.2], [2, 1, 3]),
    ],
)
def test_value_counts_table(kw, want, want_labels):
    got = S([2, 1, 2, 3, 1, M], name="x").value_counts(**kw)
    assert (cells(got), labels(got), got.name) == (want, want_labels, None)
    assert got.dtype == ("float64" if kw.get("normalize") else "int64")


def test_value_counts_labels_and_errors():
    got = S([True, False, True]).value_counts()
    assert (cells(got), labels(got), got.index.dtype) == ([2, 1], [1, 0], np.int64)
    assert labels(S(["b", "a", "b"]).value_counts()) == ["b", "a"]
    assert labels(S(np.array([7, 7, 8], dtype=np.int32)).value_counts()) == [7, 8]
    empty = S(([1, 2], [True, True], "int64")).value_counts()
    assert (cells(empty), empty.dtype) == ([], "int64")
    with raises(ValueError, DROPNA):
        S([1.5]).value_counts(dropna=False)  # before the float check
    with raises(ValueError, DROPNA):
        S([1]).value_counts(dropna=np.bool_(False))
    for values in ([1.5], np.array([], dtype=np.float32)):
        with raises(TypeError, FLOAT_LABELS):
            S(values).value_counts()
    with raises(TypeError, "value_counts() argument 'normalize' must be bool, not int"):
        S([1]).value_counts(normalize=1)


def test_value_counts_of_datetimes_takes_the_index_zone():
    times = np.array(["2024-01-01T00:00", "2024-01-01T00:00", "2024-01-02T00:00"], dtype="datetime64[ns]")
    zoned = S(times, index=times).tz_localize("Asia/Tokyo").value_counts()
    assert zoned.tz == "Asia/Tokyo" and cells(zoned) == [2, 1]
    plain = S(times).value_counts()
    assert plain.tz is None and plain.index.tolist() == zoned.index.tolist()


@pytest.mark.parametrize(
    "values, mode, unique",
    [
        ([3, 1, 3, 1, 2], [3, 1], [3, 1, 2]),
        ([M, M, 5], [5], [M, 5]),
        ([M, 2, M, 1, 2], [2], [M, 2, 1]),
        ([M, M], [], [M]),
        ([], [], []),
        ([0.0, -0.0], [0.0, -0.0], [0.0]),
        (["b", M, "a", "b"], ["b"], ["b", M, "a"]),
    ],
)
def test_mode_and_unique(values, mode, unique):
    s = S(values, index=np.arange(10, 10 + len(values)), name="v")
    for got, want in ((s.mode(), mode), (s.unique(), unique)):
        assert (cells(got), labels(got), got.name) == (want, list(range(len(want))), "v")
        assert got.dtype == s.dtype
    if values == [0.0, -0.0]:
        assert [math.copysign(1, v) for v in cells(s.mode())] == [1, -1]


@pytest.mark.parametrize(
    "values, first, last, unique",
    [
        ([1, M, 1, M], [0, 0, 1, 1], [1, 1, 0, 0], False),
        ([1, M, M], [0, 0, 1], [0, 1, 0], False),
        ([1, M], [0, 0], [0, 0], True),
        ([0.0, -0.0], [0, 0], [0, 0], True),
        ([], [], [], True),
    ],
)
def test_duplicated_drop_duplicates_is_unique(values, first, last, unique):
    s = S(values, name="v")
    for keep, marks in (("first", first), ("last", last)):
        d = s.duplicated(keep=keep)
        assert (cells(d), d.name, d.dtype) == ([bool(m) for m in marks], "v", "bool")
        kept = s.drop_duplicates(keep)
        assert labels(kept) == [i for i, m in enumerate(marks) if not m] and kept.name == "v"
    assert s.is_unique is unique


def test_de_duplication_errors_and_pandas_agreement():
    s = S([1, 2, 1], index=["a", "b", "c"])
    got = s.drop_duplicates(keep="last")
    assert (cells(got), labels(got)) == ([2, 1], ["b", "c"])
    for method in (s.duplicated, s.drop_duplicates):
        with raises(ValueError, KEEP.format('"LAST"')):
            method(keep="LAST")
        with raises(TypeError, f"{method.__name__}() argument 'keep' must be str, not bool"):
            method(keep=False)
    with raises(ValueError, KEEP.format('"x"')):
        S([]).duplicated("x")
    rng = np.random.default_rng(9)
    for values in (rng.integers(0, 50, 3000), rng.integers(0, 50, 3000).astype(str), rng.random(3000).round(1)):
        for keep in ("first", "last"):
            assert cells(S(values).duplicated(keep)) == pd.Series(values).duplicated(keep=keep).tolist()
            assert labels(S(values).drop_duplicates(keep)) == pd.Series(values).drop_duplicates(keep=keep).index.tolist()
        assert cells(S(values).unique()) == pd.Series(values).unique().tolist()
        want = pd.Series(values).value_counts(sort=True)
        if values.dtype.kind != "f":
            assert labels(S(values).value_counts()) == want.index.tolist()
            assert cells(S(values).value_counts()) == want.tolist()

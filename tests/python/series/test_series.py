"""The Series class: properties, zone methods, length and truth, and its
operators, checked against NumPy and pandas where they compute the same."""

import inspect
import math
import re

import numpy as np
import pandas as pd
import pytest

import pelmo
from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series
M = None  # a missing cell in the tables below

AMBIGUOUS = "The truth value of a Series is ambiguous \u2014 use s.any() or s.all()"
DIFFERENT = (
    "operands have different indexes; pelmo aligns by position, not by label \u2014 reindex or slice them to "
    "a common index first"
)
UNSUPPORTED = "unsupported operand for a Series operation"
LOGICAL = "unsupported operand for a Series logical op"


def cells(s):
    """Row values as Python objects, None where missing."""
    values, missing = t.series_data(s)
    out = []
    for v, m in zip(values.tolist(), missing):
        out.append(None if m else v)
    return out


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


# -- class and properties ----------------------------------------------------

def test_no_constructor_and_signatures():
    with raises(TypeError, "No constructor defined for Series"):
        rs.Series()
    assert str(inspect.signature(rs.Series.tz_localize)) == "(self, /, tz)"
    assert str(inspect.signature(rs.Series.tz_convert)) == "(self, /, tz)"
    assert rs.Series.__module__ == "pelmo_rs"

    class Sub(rs.Series):
        pass

    # A subclass gets no valueless instance either.
    with raises(TypeError, "No constructor defined for Sub"):
        Sub()
    with raises(TypeError, "No constructor defined for Sub"):
        rs.Series.__new__(Sub)


def test_properties():
    s = S([1.5, 2.5], name="close")
    assert (s.name, s.dtype, s.shape, len(s), s.tz) == ("close", "float64", (2,), 2, None)
    assert s.index.dtype == np.int64 and s.index.tolist() == [0, 1]
    assert S(["a"]).dtype == "str" and S(["a"]).name is None
    assert S(np.array([1, 2], dtype="datetime64[ns]")).dtype == "datetime64[ns]"
    e = S([])
    assert e.shape == (0,) and len(e) == 0


def test_tz_and_zone_methods():
    days = np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[ns]")
    s = S([1.0, 2.0], index=days)
    assert s.tz is None
    u = s.tz_localize("UTC")
    assert u.tz == "UTC" and u.name is None and s.tz is None
    assert u.index.tolist() == s.index.tolist()
    assert s.tz_localize(tz="+08:00").tz == "+08:00"
    tokyo = u.tz_convert("Asia/Tokyo")
    assert tokyo.tz == "Asia/Tokyo" and tokyo.index.tolist() == u.index.tolist()
    ny = s.tz_localize("America/New_York")
    assert ny.index.astype("int64").tolist() == (s.index.astype("int64") + 5 * 3600 * 10**9).tolist()
    with raises(TypeError, "index is already tz-aware (UTC); use tz_convert"):
        u.tz_localize("UTC")
    with raises(TypeError, "tz_localize requires a DatetimeIndex"):
        S([1.0]).tz_localize("UTC")
    with raises(TypeError, "cannot tz_convert a tz-naive DatetimeIndex; use tz_localize to anchor it first"):
        s.tz_convert("Asia/Tokyo")
    with pytest.raises(ValueError):
        u.tz_convert("")
    with pytest.raises(TypeError):
        u.tz_convert(8)


def test_accessors():
    s = S([1.0])
    assert type(s.loc) is rs.SeriesLoc and type(s.at) is rs.SeriesLoc
    assert type(s.iloc) is rs.SeriesILoc and type(s.iat) is rs.SeriesILoc
    assert type(S(np.array([0], dtype="datetime64[ns]")).dt) is rs.DatetimeAccessor
    with raises(AttributeError, "Can only use .dt accessor with datetimelike values"):
        s.dt


@pytest.mark.parametrize(
    "values, want",
    [([float("nan")], True), ([0.0], False), ([0], False), ([True], True), (["x"], True), ([None, 0], None)],
)
def test_truth(values, want):
    s = S(values[:1]) if want is not None else S([1, 2])
    if want is None:
        with raises(ValueError, AMBIGUOUS):
            bool(s)
        with raises(ValueError, AMBIGUOUS):
            bool(S([]))
    else:
        assert bool(s) is want


# -- arithmetic --------------------------------------------------------------

def test_float_arithmetic_matches_numpy():
    rng = np.random.default_rng(7)
    a = rng.normal(size=200)
    b = rng.normal(size=200)
    b[::17] = 0.0
    a[::13] = np.nan
    sa, sb = S(a), S(b)
    with np.errstate(all="ignore"):
        for got, want in [
            (sa + sb, a + b), (sa - sb, a - b), (sa * sb, a * b), (sa / sb, a / b), (sa // sb, a // b),
            (2 - sa, 2 - a), (2.5 / sa, 2.5 / a), (7 // sb, 7 // b), (sa + 1.0, a + 1.0),
        ]:
            got_v, _ = t.series_data(got)
            np.testing.assert_array_equal(got_v, want)


@pytest.mark.parametrize(
    "left, right, want, dtype",
    [
        (S([2**63 - 1]), S([1]), [-(2**63)], "int64"),
        (S(np.array([1], dtype=np.int32)), 1, [2], "int64"),
        (S(np.array([1], dtype=np.float32)), 1.5, [2.5], "float64"),
        (S(np.array([1.5], dtype=np.float32)), S(np.array([1.0], dtype=np.float32)), [2.5], "float32"),
        (S([True, False]), True, [2, 1], "int64"),
        (S([True, False, False]), S([False, True, False]), [True, True, False], "bool"),
        (S(np.array([3], dtype=np.int32)), 2**70, [3.0 + 2**70], "float64"),
        (S([1, 2]), None, [M, M], "int64"),
        (S([1.0]), pelmo.NA if hasattr(pelmo, "NA") else None, [float("nan")], "float64"),
    ],
)
def test_arithmetic_dtypes(left, right, want, dtype):
    got = left + right
    assert got.dtype == dtype
    c = cells(got)
    if dtype == "float64" and want and isinstance(want[0], float) and math.isnan(want[0]):
        assert math.isnan(c[0])
    else:
        assert c == want


def test_bool_products_and_refusals():
    a, b = S([True, True, False]), S([False, True, False])
    assert cells(a * b) == [False, True, False]
    with raises(TypeError, "the `-` operator is not supported for bool columns (use `^`)"):
        a - b
    with raises(TypeError, "division is not supported between two bool columns"):
        a / b
    with raises(TypeError, "floor division is not supported between two bool columns"):
        a // b
    assert cells(a + None) == [M, M, M]
    with raises(TypeError, "the `-` operator is not supported for bool columns (use `^`)"):
        a - None
    days = S(np.array([1, 2], dtype="datetime64[ns]"))
    with raises(TypeError, "a numeric operation is not supported on a datetime64[ns] column"):
        days - days
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        S(["a"]) + S(["b"])
    with raises(TypeError, "a numeric operation is not supported on a str column"):
        S(["a"]) * 3
    for bad in ["x", [1], pd.Timestamp(0), S]:
        with raises(TypeError, UNSUPPORTED):
            S([1.0]) + bad
    with raises(TypeError, UNSUPPORTED):
        "x" + S([1.0])


def test_division_rules():
    s = S([2, 0, None])
    got = 1 / s
    assert got.dtype == "float64"
    v, _ = t.series_data(got)
    assert v[0] == 0.5 and v[1] == math.inf and math.isnan(v[2])
    assert cells(S([-7, 7, -7]) // S([2, -2, -2])) == [-4, -4, 3]
    f = S([7, 0, 7]) // S([0, 0, 2])
    assert f.dtype == "float64"
    fv, _ = t.series_data(f)
    assert fv[0] == math.inf and math.isnan(fv[1]) and fv[2] == 3.0
    assert cells(S([7, 7]) // S([None, 2]).__add__(0)) == [M, 3]
    assert cells(S([-(2**63)]) // -1) == [-(2**63)]
    i32 = S(np.array([7, 8], dtype=np.int32))
    assert (i32 // S([True, True])).dtype == "int32"
    assert (i32 // S([True, False])).dtype == "float64"
    assert cells(S([-7.0]) // 2) == [-4.0]
    f32 = S(np.array([1.0], dtype=np.float32))
    assert (f32 // f32).dtype == "float64" and (f32 / f32).dtype == "float64"


def test_result_name_and_index():
    a = S([1.0, 2.0], name="a")
    b = S([1.0, 2.0], name="b")
    assert (a + b).name == "a" and (10 - b).name == "b"
    assert (10 - a).index.tolist() == [0, 1]
    s = a
    s += 1
    assert cells(a) == [1.0, 2.0] and cells(s) == [2.0, 3.0]


def test_alignment_rule():
    a = S([1.0, 2.0], index=[10, 20])
    assert cells(a + S([1.0, 1.0], index=[10, 20])) == [2.0, 3.0]
    for other in [
        S([1.0, 1.0], index=[10, 20], index_name="k"),
        S([1.0, 1.0], index=[20, 10]),
        S([1.0, 1.0]),
        S([1.0, 1.0, 1.0], index=[10, 20, 30]),
    ]:
        for op in [lambda x, y: x + y, lambda x, y: x & y, lambda x, y: x == y]:
            with raises(ValueError, DIFFERENT):
                op(a, other)
    with raises(ValueError, DIFFERENT):
        S([1.0, 2.0]) + S([1.0, 2.0], index=[0, 1])  # a range index never equals an integer index


def test_numpy_scalars_on_the_left():
    s = S([1.0, 4.0])
    assert cells(np.float64(2) - s) == [1.0, -2.0]
    assert cells(np.int64(2) * s) == [2.0, 8.0]
    assert cells(np.float64(8) / s) == [8.0, 2.0]
    assert cells(s + np.bool_(True)) == [2.0, 5.0]


def test_operators_with_python_numbers_do_not_import_numpy():
    import subprocess
    import sys

    code = (
        "import sys\nfrom pelmo import pelmo_rs as rs\n"
        "s = rs._testing.series([1.0, 2.0]); b = rs._testing.series([True, False])\n"
        "r = [s + 1, 2 - s, s * 2.5, 1 / s, s // 2, s + True, s < 1, s == 2.0, b & True, False | b, s ^ 1, ~b, ~s]\n"
        "r += [len(s), bool(rs._testing.series([1])), s.name, s.dtype, s.shape, s.tz]\n"
        "assert 'numpy' not in sys.modules, 'numpy imported'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_no_other_number_slots():
    s = S([1.0])
    for f in [lambda: -s, lambda: abs(s), lambda: s % 2, lambda: s ** 2]:
        with pytest.raises(TypeError, match="unsupported operand|bad operand"):
            f()


# -- logical operators -------------------------------------------------------

T, F = True, False


@pytest.mark.parametrize(
    "left, right, op, want",
    [
        ([T, F, M], "MMM", "&", [M, F, M]),
        ([T, F, M], "MMM", "|", [T, M, M]),
        ([T, F, M], [T, T, T], "^", [F, T, M]),
        ([T, F, M], True, "&", [T, F, M]),
        ([T, F, M], True, "|", [T, T, T]),
        ([T, F, M], False, "&", [F, F, F]),
        ([0, 2, -1], True, "&", [F, T, T]),
        ([float("nan"), 0.0], False, "|", [T, F]),
        (["a", "b"], True, "&", [T, T]),
        ([5, M], True, "&", [T, M]),
        ([5, M], False, "&", [F, F]),
        ([0, M], True, "|", [T, T]),
        ([T, F], 2.5, "&", [T, F]),
        (([5, 0, 0], [F, T, F], "int32"), True, "&", [T, M, F]),
        (([5, 0, 0], [F, T, F], "int32"), False, "^", [T, M, F]),
        (([5, 0], [F, T], "int64"), [F, F], "|", [T, M]),
        (np.array([0, 1, "NaT"], dtype="datetime64[ns]"), True, "&", [F, T, T]),  # only the epoch is false
    ],
)
def test_logical_tables(left, right, op, want):
    a = S(left)
    if right == "MMM":  # an all-missing bool series
        right = S(([False] * 3, [True] * 3, "bool"))
    b = S(right) if isinstance(right, list) else right
    got = {"&": lambda: a & b, "|": lambda: a | b, "^": lambda: a ^ b}[op]()
    assert got.dtype == "bool"
    assert cells(got) == want
    if not isinstance(right, (list, rs.Series)):
        flipped = {"&": lambda: b & a, "|": lambda: b | a, "^": lambda: b ^ a}[op]()
        assert cells(flipped) == want


def test_logical_refusals_and_invert():
    for bad in [None, pelmo.NA if hasattr(pelmo, "NA") else None, "x"]:
        with raises(TypeError, LOGICAL):
            S([True]) & bad
    assert cells(~S([T, F, M])) == [F, T, M]
    assert cells(~S([0, 1, 2])) == [T, F, F]
    assert cells(~S([0, M])) == [T, M]
    assert cells(~S([float("nan"), 0.0, 1.5])) == [F, T, F]
    assert cells(~S(["a"])) == [F]
    assert cells(~S(([0, 3, 0], [F, F, T], "int32"))) == [T, F, M]
    assert cells(~S(np.array([0, 1, "NaT"], dtype="datetime64[ns]"))) == [T, F, F]


# -- comparisons -------------------------------------------------------------

def test_comparisons_match_numpy():
    rng = np.random.default_rng(3)
    a = rng.integers(-3, 3, size=100).astype(float)
    b = rng.integers(-3, 3, size=100).astype(float)
    a[::7] = np.nan
    sa, sb = S(a), S(b)
    import operator as o

    for op in [o.lt, o.le, o.eq, o.ne, o.gt, o.ge]:
        got = op(sa, sb)
        assert got.dtype == "bool"
        assert cells(got) == op(a, b).tolist()
        for scalar in [1.0, 1, True, -3, float("nan")]:
            assert cells(op(sa, scalar)) == op(a, float(scalar)).tolist()
            assert cells(op(scalar, sa)) == op(float(scalar), a).tolist()
    assert cells(5 < S([4, 6])) == cells(S([4, 6]) > 5)


@pytest.mark.parametrize(
    "left, op, right, want",
    [
        ([1.0, float("nan")], "==", 1.0, [T, F]),
        ([1.0, float("nan")], "!=", 1.0, [F, T]),
        ([T, M], "==", True, [T, F]),
        ([T, M], "!=", True, [F, T]),
        (["B", "a", M], "<", "b", [T, T, F]),
        ([2**53 + 1], "==", 2**53, [F]),
        ([2**53 + 1], ">", 2**53, [T]),
        ([2**53 + 1], "==", float(2**53), [T]),
        ([float(2**53)], "==", 2**53 + 1, [T]),  # an integer against a float compares in float64
        ([7, M], "==", 7, [T, F]),
        ([7, M], "!=", 7, [F, T]),
        ([1.0, 2.0], "==", True, [T, F]),
        ([T, F], ">", 0, [T, F]),
    ],
)
def test_comparison_cases(left, op, right, want):
    import operator as o

    f = {"==": o.eq, "!=": o.ne, "<": o.lt, ">": o.gt}[op]
    got = f(S(left), right)
    assert cells(got) == want and t.series_data(got)[1] == [False] * len(want)


def test_comparison_datetimes_and_refusals():
    days = S(np.array(["2024-01-01", "2024-01-03"], dtype="datetime64[ns]"))
    assert cells(days < "2024-01-02") == [T, F]
    assert cells(days == pd.Timestamp("2024-01-03")) == [F, T]
    with pytest.raises(ValueError):
        days == None  # noqa: E711
    with raises(TypeError, "cannot compare a int64 column with a str column"):
        S([1]) == S(["a"])
    with raises(TypeError, "unsupported operand for a comparison"):
        S([1.0]) == "abc"
    with raises(TypeError, "unsupported operand for a comparison"):
        S([1.0]) == None  # noqa: E711
    with raises(TypeError, "cannot compare a str column with a non-string scalar"):
        S(["a"]) == 1
    with raises(ValueError, AMBIGUOUS):
        if S([1.0, 2.0]) == 1.0:
            pass


# -- truth of a missing integer -----------------------------------------------

def test_truth_of_missing_integer_cells():
    # A missing integer reads as NaN, so it is true, whatever is stored under it.
    for dtype in ["int64", "int32"]:
        assert bool(S(([0], [True], dtype))) is True
        assert bool(S(([0], [False], dtype))) is False


# -- infinities and signed zeros ----------------------------------------------

INF = math.inf


def test_infinities_and_signed_zeros_through_arithmetic():
    a = np.array([INF, -INF, -0.0, 0.0, INF, -0.0, 1.0, -1.0])
    b = np.array([INF, INF, -0.0, -0.0, 0.0, 5.0, -0.0, 0.0])
    sa, sb = S(a), S(b)
    import operator as o

    # Floor division is the IEEE quotient rounded down (3 // -inf is -0.0,
    # where Python's float rule gives -1.0).
    floor = (o.floordiv, lambda x, y: np.floor(np.true_divide(x, y)))
    with np.errstate(all="ignore"):
        for op, ref in [(o.add, o.add), (o.sub, o.sub), (o.mul, o.mul), (o.truediv, o.truediv), floor]:
            for got, want in [
                (op(sa, sb), ref(a, b)), (op(sb, sa), ref(b, a)), (op(-0.0, sa), ref(-0.0, a)),
                (op(sa, 0), ref(a, 0.0)), (op(3, sa), ref(3.0, a)), (op(sa, True), ref(a, 1.0)),
            ]:
                got_v, _ = t.series_data(got)
                # Equal values and equal signs, so -0.0 is told from 0.0.
                np.testing.assert_array_equal(got_v, want)
                assert np.signbit(got_v).tolist() == np.signbit(want).tolist()
    v, _ = t.series_data(S([5, -5, 0]) / S([0.0, -0.0, -0.0]))
    assert v[0] == INF and v[1] == INF and math.isnan(v[2])


def test_infinities_and_signed_zeros_through_comparisons():
    a = np.array([INF, -INF, -0.0, 0.0, INF, np.nan])
    b = np.array([INF, INF, 0.0, -0.0, 1e308, INF])
    sa, sb = S(a), S(b)
    import operator as o

    for op in [o.lt, o.le, o.eq, o.ne, o.gt, o.ge]:
        assert cells(op(sa, sb)) == op(a, b).tolist()
        assert cells(op(sa, -0.0)) == op(a, -0.0).tolist()
        assert cells(op(sa, INF)) == op(a, INF).tolist()
    # An integer side against an infinity compares in float64.
    assert cells(S([2**63 - 1, -(2**63)]) < INF) == [T, T]
    assert cells(S([0, 1]) == -0.0) == [T, F]


# -- the lanes of the bool loops ---------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 100])
def test_logical_operators_over_every_lane(n):
    rng = np.random.default_rng(n)
    a, b = rng.random(n) < 0.5, rng.random(n) < 0.5
    sa, sb = S(a), S(b)
    assert cells(sa & sb) == (a & b).tolist()
    assert cells(sa | sb) == (a | b).tolist()
    assert cells(sa ^ sb) == (a ^ b).tolist()
    assert cells(~sa) == (~a).tolist()
    assert cells(sa & True) == a.tolist() and cells(sa ^ True) == (~a).tolist()
    x = rng.integers(-2, 3, n)
    assert cells(S(x) | sb) == ((x != 0) | b).tolist()
    assert cells(~S(x)) == (x == 0).tolist()


# -- operands ------------------------------------------------------------------

class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floatable:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


@pytest.mark.parametrize(
    "left, right, want, dtype",
    [
        ([1, 2], Indexable(-1), [0, 1], "int64"),  # -1 is a value, not a failure
        ([1, 2], Indexable(2**64), [1.0 + 2**64, 2.0 + 2**64], "float64"),
        ([1, 2], Floatable(-1.0), [0.0, 1.0], "float64"),
        (np.array([1, 2], dtype=np.int32), np.bool_(True), [2, 3], "int64"),
        (np.array([1.5], dtype=np.float32), None, [None], "float32"),
        ([1.5, -2.0], Indexable(-1), [0.5, -3.0], "float64"),
        ([1.5, -2.0], np.bool_(True), [2.5, -1.0], "float64"),
        ([1.5, -2.0], False, [1.5, -2.0], "float64"),
        ([1.5, -2.0], 2**64, [1.5 + 2**64, 2**64 - 2.0], "float64"),
        ([1.5, -2.0], Floatable(float("inf")), [INF, INF], "float64"),
        ([1.5], None, [None], "float64"),
    ],
)
def test_arithmetic_operands(left, right, want, dtype):
    got = S(left) + right
    assert got.dtype == dtype
    if want == [None]:
        assert math.isnan(t.series_data(got)[0][0])
    else:
        assert cells(got) == want


def test_operand_refusals_for_every_dtype():
    days = np.array([1, 2], dtype="datetime64[ns]")
    for values in [[1.0], [1], [True], ["a"], days]:
        s = S(values)
        with raises(TypeError, UNSUPPORTED):
            s + "x"
        with raises(TypeError, UNSUPPORTED):
            "x" - s
        with raises(TypeError, LOGICAL):
            s | "x"
    for values, name in [(["a"], "str"), (days, "datetime64[ns]")]:
        with raises(TypeError, f"a numeric operation is not supported on a {name} column"):
            S(values) + None
        with raises(TypeError, f"a numeric operation is not supported on a {name} column"):
            S(values) + pelmo.NA


def test_comparison_operands():
    assert cells(S([1.0, 2.0]) == np.bool_(True)) == [T, F]
    assert cells(S([T, F]) == 2) == [F, F]
    assert cells(S([1.0, 2.0]) >= Indexable(2)) == [F, T]
    assert cells(S([1, 2]) < Floatable(1.5)) == [T, F]
    days = S(np.array(["2024-01-02T06:00", "2024-01-02T18:00"], dtype="datetime64[ns]"))
    assert cells(days < "2024-01-02 12:00") == [T, F]  # read with no zone
    assert cells(days > 0) == [T, T]  # integer nanoseconds
    with raises(ValueError, "None is not a valid timestamp; a missing instant is pelmo.NA"):
        days == None  # noqa: E711
    # An empty series still checks the scalar.
    assert cells(S([]) == 1.0) == []
    with raises(TypeError, "unsupported operand for a comparison"):
        S([]) == "abc"
    with raises(TypeError, "cannot compare a str column with a non-string scalar"):
        S(([], [], "str")) < 1.0


def test_zone_method_errors():
    wall = np.array(["2024-03-10T02:30"], dtype="datetime64[ns]")
    days = S([1.0], index=wall)
    with raises(ValueError, 'empty timezone \u2014 pass an IANA name, an offset like "+08:00", or "UTC"'):
        days.tz_localize("")
    with raises(ValueError, 'unknown timezone "Mars/Base"'):
        days.tz_localize("Mars/Base")
    with raises(ValueError, "wall-clock 2024-03-10 02:30:00 does not exist in America/New_York (or is DST-ambiguous)"):
        days.tz_localize("America/New_York")
    with raises(TypeError, "tz_localize() missing required argument 'tz'"):
        days.tz_localize()
    with raises(TypeError, "tz_convert() argument 'tz' must be str, not NoneType"):
        days.tz_convert(None)
    assert days.tz is None and days.index.tolist() == wall.tolist()


# -- borrows -------------------------------------------------------------------

HELD = "Already mutably borrowed"


def test_a_series_held_for_writing_refuses_every_read():
    s = S([1.0, 2.0], name="x")
    other = S([1.0, 2.0])
    reads = [
        lambda: s.name, lambda: s.dtype, lambda: s.index, lambda: s.shape, lambda: s.tz, lambda: s.loc,
        lambda: s.iloc, lambda: s.dt, lambda: len(s), lambda: bool(s), lambda: s.tz_localize("UTC"),
        lambda: s + 1, lambda: 1 - s, lambda: other * s, lambda: s / other, lambda: s // 2,
        lambda: s & True, lambda: True | s, lambda: other ^ s, lambda: ~s, lambda: s < 1, lambda: other == s,
    ]
    for read in reads:
        with raises(RuntimeError, HELD):
            t.series_write_held(s, read)
    # Released afterwards, and unchanged.
    assert cells(s) == [1.0, 2.0] and s.name == "x"


class Reentrant:
    """An operand whose conversion tries to write into the series in use."""

    def __init__(self, series, value):
        self.series, self.value, self.refused = series, value, None

    def _write(self):
        try:
            t.series_write_held(self.series, lambda: None)
        except RuntimeError as e:
            self.refused = str(e)

    def __index__(self):
        self._write()
        return self.value

    def __float__(self):
        self._write()
        return float(self.value)


def test_a_write_during_an_operation_is_refused():
    import operator as o

    s = S([1.0, 2.0])
    for op, want in [
        (lambda a, b: a + b, [3.0, 4.0]),
        (lambda a, b: b - a, [1.0, 0.0]),
        (lambda a, b: a // b, [0.0, 1.0]),
        (lambda a, b: a < b, [T, F]),
        (lambda a, b: b & a, [T, T]),
    ]:
        r = Reentrant(s, 2)
        got = op(s, r)
        assert r.refused == "Already borrowed"
        assert cells(got) == want
    assert cells(s) == [1.0, 2.0]


def test_a_write_during_a_datetime_comparison_is_refused():
    import datetime as dt

    class Stamp(dt.datetime):
        def isoformat(self, *args, **kwargs):
            try:
                t.series_write_held(days, lambda: None)
            except RuntimeError as e:
                seen.append(str(e))
            return super().isoformat(*args, **kwargs)

    class Raising(dt.datetime):
        def isoformat(self, *args, **kwargs):
            t.series_write_held(days, lambda: None)

    seen = []
    stored = np.array(["2024-01-01", "2024-01-03"], dtype="datetime64[ns]")
    days = S(stored)
    assert cells(days < Stamp(2024, 1, 2)) == [T, F]
    assert seen == ["Already borrowed"]
    with raises(RuntimeError, "Already borrowed"):
        days == Raising(2024, 1, 2)
    assert cells(days) == cells(S(stored)) and len(days) == 2

"""Series math transforms: every member over the domain edges, bit for bit
against Python's math module (the same C library) where it does not raise,
against NumPy otherwise (and within a few ulp everywhere); the dtypes of the float view; the refusals."""

import inspect
import math
import re
import struct

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
S = t.series

MEMBERS = [
    ("ln", math.log, np.log),
    ("log10", math.log10, np.log10),
    ("exp", math.exp, np.exp),
    ("sqrt", math.sqrt, np.sqrt),
    ("sin", math.sin, np.sin),
    ("cos", math.cos, np.cos),
    ("tan", math.tan, np.tan),
    ("asin", math.asin, np.arcsin),
    ("acos", math.acos, np.arccos),
    ("atan", math.atan, np.arctan),
    ("sinh", math.sinh, np.sinh),
    ("cosh", math.cosh, np.cosh),
    ("tanh", math.tanh, np.tanh),
    # Exact operations: NumPy's give the same bits (math's return ints and
    # lose the sign of -0.0).
    ("ceil", lambda x: float(np.ceil(x)), np.ceil),
    ("floor", lambda x: float(np.floor(x)), np.floor),
]

EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 1.5, -2.5, 2.0, 3.0, 100.0, -100.0, 710.0, -745.5, 1e-310, 1e300,
         -1e300, 4503599627370495.5, math.pi, math.inf, -math.inf, math.nan]


def bits(x):
    return struct.unpack("<q", struct.pack("<d", x))[0]


def values(s):
    out, missing = t.series_data(s)
    assert not any(missing)
    return out


def ulps(a, b):
    return abs(bits(a) - bits(b))


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


@pytest.mark.parametrize("name, ref, np_fn", MEMBERS, ids=[m[0] for m in MEMBERS])
def test_member_over_domain_edges(name, ref, np_fn):
    s = S(np.array(EDGES), name="x")
    out = getattr(s, name)()
    assert out.dtype == "float64" and out.name == "x"
    got = values(out)
    with np.errstate(all="ignore"):
        theirs = np_fn(np.array(EDGES))
    for x, y, z in zip(EDGES, got.tolist(), theirs.tolist()):
        try:
            want = ref(x)
        except (ValueError, OverflowError):
            # Outside the domain (or overflowing): the IEEE special value,
            # never an error.
            assert math.isnan(z) and math.isnan(y) or bits(y) == bits(z), (name, x, y, z)
            continue
        if math.isnan(want):
            assert math.isnan(y), (name, x, y)
        else:
            assert bits(y) == bits(want), (name, x, y, want)
            assert math.isnan(z) or ulps(y, z) <= 4, (name, x, y, z)


def test_part_examples():
    ln = values(S([1.0, 0.0, -1.0, math.nan]).ln()).tolist()
    assert ln[:2] == [0.0, -math.inf] and math.isnan(ln[2]) and math.isnan(ln[3])
    sq = S([4, None, 2]).sqrt()
    out, missing = t.series_data(sq)
    assert sq.dtype == "float64" and not any(missing)
    assert out[0] == 2.0 and math.isnan(out[1]) and out[2] == 1.4142135623730951
    assert values(S([True, False]).exp()).tolist() == [math.e, 1.0]
    assert values(S([True, False]).ceil()).tolist() == [1.0, 0.0]
    f32 = S(np.array([1.5, -1.5], dtype=np.float32))
    assert values(f32.floor()).tolist() == [1.0, -2.0]
    assert values(f32.ceil()).tolist() == [2.0, -1.0]
    # float32 is widened exactly first.
    assert values(S(np.array([0.1], dtype=np.float32)).ln())[0] == math.log(float(np.float32(0.1)))
    assert math.isnan(values(S([2.0]).asin())[0])


@pytest.mark.parametrize("name", [m[0] for m in MEMBERS])
def test_dtypes_empty_and_refusals(name):
    i32 = S(np.array([3, -2], dtype=np.int32))
    assert getattr(i32, name)().dtype == "float64"
    for empty in (S(np.array([], dtype=np.float64)), S(np.array([], dtype=np.int64)), S(np.array([], dtype=bool))):
        out = getattr(empty, name)()
        assert out.dtype == "float64" and len(out) == 0
    for s, dtype in ((S(["a", "b"]), "str"), (t.sliced(S(["a"]), 0, 0), "str"),
                     (S(np.array([0], dtype="datetime64[ns]")), "datetime64[ns]"),
                     (S(np.array([], dtype="datetime64[ns]")), "datetime64[ns]")):
        with raises(TypeError, f"a numeric operation is not supported on a {dtype} column"):
            getattr(s, name)()


def test_result_shares_index_and_leaves_receiver():
    idx = np.array([10, 20, 30])
    s = S([1.0, 4.0, 9.0], index=idx, name="v")
    out = s.sqrt()
    assert t.series_index_id(out) == t.series_index_id(s)
    assert values(out).tolist() == [1.0, 2.0, 3.0]
    assert values(s).tolist() == [1.0, 4.0, 9.0]


def test_signatures_and_order():
    names = [m[0] for m in MEMBERS]
    for name in names:
        assert str(inspect.signature(getattr(rs.Series, name))) == "(self, /)"
        assert str(inspect.signature(getattr(S([1.0]), name))) == "()"
    registered = [n for n in rs.Series.__dict__ if n in names]
    assert registered == names

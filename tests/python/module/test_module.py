"""Module entry and registration: the items, NA, the exceptions, TimeFrame."""

import copy
import importlib
import inspect
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pelmo
from pelmo import pelmo_rs as rs

ITEMS = [
    "DataFrame", "Series", "Row", "Timestamp", "DatetimeAccessor", "DataFrameILoc",
    "DataFrameLoc", "DataFrameIat", "DataFrameAt", "SeriesILoc", "SeriesLoc", "Rolling",
    "Expanding", "Ewm", "RollingFrame", "ExpandingFrame", "EwmFrame", "TimeFrame",
    "DirectiveError", "DirectiveSyntaxError", "DirectiveValueError", "read_csv",
    "to_datetime", "directive_stringify", "directive_lookback", "NAType", "_dtypes",
    "_directive_commands", "NA",
]
# Items this module must have now; the rest come with their own classes.
PRESENT = ["Timestamp", "TimeFrame", "DirectiveError", "DirectiveSyntaxError", "DirectiveValueError",
           "to_datetime", "directive_stringify", "directive_lookback", "NAType", "_dtypes",
           "_directive_commands", "NA"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def test_items_are_registered_in_table_order_then_the_probes():
    for name in PRESENT:
        assert hasattr(rs, name), name
    names = [n for n in vars(rs) if not n.startswith("__")]
    assert names[-1] == "_testing"
    assert names[:-1] == [n for n in ITEMS if n in names]


def test_dtypes():
    assert rs._dtypes == ["float64", "float32", "bool", "int64", "int32", "datetime64[ns]", "str"]


def test_directive_commands():
    names = rs._directive_commands
    assert len(names) == 140
    assert len(set(names)) == 140
    assert names[:4] == ["ma", "ema", "smma", "apo"]
    assert names[-4:] == ["ht_sine", "ht_trendline", "ht_trendmode", "mama"]
    assert "cdl" not in names and "style" in names


def test_second_import_returns_the_same_module():
    dtypes = rs._dtypes
    del sys.modules["pelmo.pelmo_rs"]
    try:
        again = importlib.import_module("pelmo.pelmo_rs")
    finally:
        sys.modules["pelmo.pelmo_rs"] = rs
    assert again is rs
    assert again._dtypes is dtypes


def test_import_loads_neither_numpy_nor_pandas():
    out = run_python("""
        import sys
        import pelmo
        print("numpy" in sys.modules, "pandas" in sys.modules)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "False"]


def test_without_numpy_import_works_and_first_boxing_raises():
    out = run_python("""
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import pelmo
        from pelmo import pelmo_rs
        for _ in range(2):  # the cell stays empty: the next use tries again
            try:
                pelmo_rs._testing.numpy_type(0)
            except RuntimeError as e:
                print(str(e).startswith("import numpy: "), isinstance(e.__cause__, ImportError))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"] * 2


def test_numpy_types_are_fetched_once():
    np = pytest.importorskip("numpy")
    expected = [np.float64, np.float32, np.bool_, np.int64, np.int32]
    for kind, t in enumerate(expected):
        assert rs._testing.numpy_type(kind) is t
        assert rs._testing.numpy_type(kind) is rs._testing.numpy_type(kind)


def test_sub_interpreter_import_fails():
    out = run_python("""
        import _xxsubinterpreters as si
        import pelmo
        interp = si.create()
        try:
            si.run_string(interp, "import pelmo")
        except si.RunFailedError as e:
            print("ImportError" in str(e))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"]


# NA


def test_na_text_forms():
    assert repr(rs.NA) == "<NA>"
    assert str(rs.NA) == "<NA>"
    assert f"{rs.NA}" == "<NA>"


@pytest.mark.parametrize("use", [
    bool,
    lambda x: not x,
    lambda x: x and True,
    lambda x: x or True,
    lambda x: 1 if x else 0,
])
def test_na_truth_value_is_ambiguous(use):
    with pytest.raises(TypeError, match=re.escape("boolean value of pelmo.NA is ambiguous") + "$"):
        use(rs.NA)


def test_na_is_the_one_instance_of_its_class():
    assert type(rs.NA) is rs.NAType
    assert pelmo.NA is rs.NA
    with pytest.raises(TypeError, match="^No constructor defined for NAType$"):
        rs.NAType()
    assert rs.NAType.__doc__ == (
        "`pelmo.NA` \u2014 the singleton missing-value marker shown to users and returned by\n"
        "element access on a missing int/bool cell. A pure symbol: physical storage\n"
        "stays dtype-optimal (a float keeps `NaN`, an int/bool a validity bit).")


def test_only_natype_carries_the_module_in_its_type_name():
    # The type name shows in the interpreter's own messages.
    with pytest.raises(TypeError, match=re.escape("'pelmo_rs.NAType' and 'int'")):
        rs.NA + 1
    with pytest.raises(TypeError, match=re.escape("'TimeFrame' and 'int'")):
        rs.TimeFrame.D1 + 1
    assert rs.NAType.__name__ == "NAType"
    assert rs.NAType.__module__ == "pelmo_rs"


# Exceptions

EXCEPTIONS = [
    ("DirectiveError", ValueError, "Base class for pelmo directive errors."),
    ("DirectiveSyntaxError", rs.DirectiveError,
     "A directive string could not be parsed (with line / column)."),
    ("DirectiveValueError", rs.DirectiveError,
     "A directive has an unknown command / sub-command or an invalid argument."),
]


@pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
def test_exception_classes(name, base, doc):
    cls = getattr(rs, name)
    assert cls.__bases__ == (base,)
    assert issubclass(cls, ValueError)
    assert cls.__doc__ == doc
    assert cls.__module__ == "pelmo"  # the package that re-exports them, so that they pickle
    assert cls.__qualname__ == name
    assert getattr(pelmo, name) is cls


@pytest.mark.parametrize("name", [name for name, _, _ in EXCEPTIONS])
def test_exceptions_pickle(name):
    cls = getattr(rs, name)
    error = cls("bad \u2014 directive")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(error, protocol=protocol))
        assert type(back) is cls and back.args == error.args
    # In a fresh interpreter too, as a worker process's error comes back.
    code = "import pickle, sys; e = pickle.loads(sys.stdin.buffer.read()); print(type(e).__qualname__, ascii(e.args))"
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(error), capture_output=True, check=True)
    assert out.stdout.decode() == f"{name} {ascii(error.args)}\n"


# Error mapping

MAPPING = [
    # kind, rule, exception, the argument for the text 'x'
    ("ColumnNotFound", "plain", KeyError, 'column "x" not found'),
    ("Type", "plain", TypeError, "x"),
    ("Shape", "plain", ValueError, "x"),
    ("Value", "plain", ValueError, "x"),
    ("Syntax", "plain", ValueError, "x"),
    ("ColumnNotFound", "directive", rs.DirectiveValueError, 'column "x" not found'),
    ("Type", "directive", TypeError, "x"),
    ("Shape", "directive", ValueError, "x"),
    ("Value", "directive", rs.DirectiveValueError, "x"),
    ("Syntax", "directive", ValueError, "x"),
    ("Syntax", "parse", rs.DirectiveSyntaxError, "x"),
    ("Value", "parse", rs.DirectiveValueError, "x"),
    ("Type", "parse", TypeError, "x"),
]


@pytest.mark.parametrize("kind,rule,exc,arg", MAPPING)
def test_error_mapping(kind, rule, exc, arg):
    with pytest.raises(Exception) as info:
        rs._testing.raise_error(kind, "x", rule)
    assert type(info.value) is exc
    assert info.value.args == (arg,)


def test_syntax_error_outside_parsing_is_no_directive_error():
    with pytest.raises(ValueError) as info:
        rs._testing.raise_error("Syntax", "x", "directive")
    assert not isinstance(info.value, rs.DirectiveError)


@pytest.mark.parametrize("text,arg", [
    ("a\x00b \u2014 \"q\"", "a\x00b \u2014 \"q\""),  # a NUL does not cut the text
    (b"bad \xff byte", "bad \ufffd byte"),  # invalid UTF-8 is replaced, never refused
    ("", ""),
])
def test_error_text_travels_unchanged(text, arg):
    with pytest.raises(ValueError) as info:
        rs._testing.raise_error("Value", text)
    assert info.value.args == (arg,)
    with pytest.raises(KeyError) as info:
        rs._testing.raise_error("ColumnNotFound", text)
    assert info.value.args == (f'column "{arg}" not found',)


# A reader that tries one conversion and then the next drops only the
# conversion's refusal: an interrupt or a MemoryError raised by the value's
# own hook reaches the caller unchanged.

class _Number:
    """A number whose conversion hooks raise `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    def __index__(self):
        raise self.exc


class _Sequence(_Number):
    """A sequence whose iteration raises `exc`."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc


class _Zone(_Number):
    """A zone whose name raises `exc`."""

    @property
    def key(self):
        raise self.exc


def _frames():
    df = rs.DataFrame({"a": [1.0, 2.0], "i": [1, 2]})
    dt = rs.DataFrame({"a": [1.0]}, index=np.array([0], dtype="datetime64[ns]"))
    return df, dt


READERS = {
    "list item": (_Number, lambda h, df, dt: rs.DataFrame({"x": [h]})),
    "missing-value test": (_Number, lambda h, df, dt: df.iat.__setitem__((0, 0), h)),
    "float operand": (_Number, lambda h, df, dt: df["a"] * h),
    "position": (_Number, lambda h, df, dt: df["a"][h]),
    "iloc row": (_Number, lambda h, df, dt: df.iloc[h]),
    "instant label": (_Number, lambda h, df, dt: dt.loc[h]),
    "bar value": (_Number, lambda h, df, dt: df.append({"a": 1.0, "i": h})),
    "mask": (_Sequence, lambda h, df, dt: df["a"][h]),
    "column list": (_Sequence, lambda h, df, dt: df[h]),
    "zone": (_Zone, lambda h, df, dt: rs.Timestamp(0).tz_localize(h)),
}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_conversion_hooks_interrupt(reader, exc):
    df, dt = _frames()
    raised = exc("from the hook")
    hook, read = READERS[reader]
    with pytest.raises(exc) as info:
        read(hook(raised), df, dt)
    assert info.value is raised
    assert df.shape == (2, 2) and df["a"].to_list() == [1.0, 2.0]


# TimeFrame

TIME_FRAMES = [
    ("s1", "1s"), ("m1", "1m"), ("m3", "3m"), ("m5", "5m"), ("m15", "15m"), ("m30", "30m"),
    ("H1", "1h"), ("H2", "2h"), ("H4", "4h"), ("H6", "6h"), ("H8", "8h"), ("H12", "12h"),
    ("D1", "1d"), ("D3", "3d"), ("W1", "1w"), ("M1", "1M"), ("Y1", "1y"),
]


def test_time_frame_constants_in_order():
    TF = rs.TimeFrame
    declared = [n for n, v in vars(TF).items() if isinstance(v, TF)]
    assert declared == [name for name, _ in TIME_FRAMES]
    for name, label in TIME_FRAMES:
        tf = getattr(TF, name)
        assert str(tf) == label
        assert repr(tf) == "TimeFrame." + label


def test_time_frame_identity_and_equality():
    TF = rs.TimeFrame
    assert TF.D1 is TF.D1
    assert TF.D1 == TF.D1
    assert TF.D1 != TF.D3
    assert TF.D1 != "1d"
    assert {TF.D1: 1}[TF.D1] == 1
    assert len({getattr(TF, name) for name, _ in TIME_FRAMES}) == 17


def test_time_frame_cannot_be_made_or_changed():
    with pytest.raises(TypeError, match="^No constructor defined for TimeFrame$"):
        rs.TimeFrame()
    with pytest.raises(TypeError):
        rs.TimeFrame.D1 = rs.TimeFrame.D3
    assert str(rs.TimeFrame.D1) == "1d"
    assert pelmo.TimeFrame is rs.TimeFrame


def test_time_frame_doc():
    assert rs.TimeFrame.__doc__.startswith("``pelmo.TimeFrame`` \u2014 an OHLCV sampling period.\n\n")
    assert rs.TimeFrame.__doc__.endswith("    df.cumulate('15m')                # same idea, by label")


# Help texts


def test_help_texts_give_signatures():
    assert str(inspect.signature(rs.directive_stringify)) == "(directive)"
    assert str(inspect.signature(rs.directive_lookback)) == "(directive)"
    assert rs.directive_lookback.__doc__ == (
        "Get the lookback period of a `directive` \u2014 the minimum number of prior rows it needs\n"
        "before it can emit a (non-NaN) value.\n\nUsage::\n\n"
        "    pelmo.directive_lookback('boll:20')   # -> 19")
    assert rs.directive_stringify.__doc__.startswith(
        "Get the canonical full name of a `directive` \u2014 the actual column name pelmo caches it\n")
    assert rs.directive_stringify.__doc__.endswith(
        "    pelmo.directive_stringify('MACD:12,26')   # -> \"macd\"")
    t = rs._testing
    assert str(inspect.signature(t.raise_error)) == "(kind, text, rule='plain')"
    assert str(inspect.signature(t.parse_ff)) == "(spec)"
    assert t.parse_ff.__doc__.startswith("A float format")


# Pickling and copying are refused by every class but the exceptions.

def _samples():
    df = rs.DataFrame({"a": [1.0, 2.0]})
    s = df["a"]
    return {
        "DataFrame": df, "Series": s, "Row": rs._testing.frame_row(df, 0), "Timestamp": rs.Timestamp(0),
        "DatetimeAccessor": rs._testing.series(np.array([0], dtype="datetime64[ns]")).dt,
        "DataFrameILoc": df.iloc, "DataFrameLoc": df.loc, "DataFrameIat": df.iat, "DataFrameAt": df.at,
        "SeriesILoc": s.iloc, "SeriesLoc": s.loc, "TimeFrame": rs.TimeFrame.m5, "NAType": rs.NA,
    }


@pytest.mark.parametrize("name", sorted(_samples()))
def test_pickling_and_copying_are_refused(name):
    obj = _samples()[name]
    assert type(obj).__name__ == name
    message = "^" + re.escape(f"cannot pickle '{name}' object") + "$"
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match=message):
            pickle.dumps(obj, protocol=protocol)
    for call in (obj.__reduce__, lambda: obj.__reduce_ex__(0), lambda: obj.__reduce_ex__(4),
                 lambda: copy.copy(obj), lambda: copy.deepcopy(obj)):
        with pytest.raises(TypeError, match=message):
            call()


def test_every_class_refuses_pickling():
    classes = [c for c in vars(rs).values() if isinstance(c, type) and not issubclass(c, BaseException)]
    assert {c.__name__ for c in classes} >= set(_samples())
    for cls in classes:
        assert cls.__reduce_ex__ is not object.__reduce_ex__, cls.__name__
        assert cls.__reduce__ is not object.__reduce__, cls.__name__
    # The exceptions keep the reduce of their Python base.
    assert rs.DirectiveSyntaxError("x").__reduce__() == (rs.DirectiveSyntaxError, ("x",))

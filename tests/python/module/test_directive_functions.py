"""directive_stringify and directive_lookback."""

import re

import pytest

import pelmo
from pelmo import pelmo_rs as rs


@pytest.mark.parametrize("text,canonical", [
    ("MACD:12,26", "macd"),
    (" RSI : 14 ", "rsi:14"),
    ("close", "close"),
    ("Close", "Close"),
    ("boll.u:20,2.0", "boll.upper:,2.0"),  # the syntax tree is compared as written
    ("rsi:", "rsi"),  # missing required arguments are not looked for here
    ("cdl.doji", "style.doji"),
])
def test_stringify(text, canonical):
    assert pelmo.directive_stringify(text) == canonical
    assert pelmo.directive_stringify(directive=text) == canonical


@pytest.mark.parametrize("text,lookback", [
    ("boll:20", 19),
    ("close", 0),
    ("close // open", 1),  # a crossing reads the row before
    ("ema:12 // ema:26", 26),
])
def test_lookback(text, lookback):
    assert pelmo.directive_lookback(text) == lookback
    assert pelmo.directive_lookback(directive=text) == lookback


def test_lookback_of_a_cached_text_is_stable():
    first = pelmo.directive_lookback("macd.signal:30,10,5")
    assert all(pelmo.directive_lookback("macd.signal:30,10,5") == first for _ in range(3))


@pytest.mark.parametrize("fn,text,exc,message", [
    ("directive_stringify", "", rs.DirectiveSyntaxError, "empty directive (line 1, column 1)"),
    ("directive_lookback", "", rs.DirectiveSyntaxError, "empty directive (line 1, column 1)"),
    ("directive_stringify", "style", rs.DirectiveValueError, 'command "style" requires a sub-command'),
    ("directive_lookback", "cdl", rs.DirectiveValueError, 'command "style" requires a sub-command'),
    ("directive_lookback", "rsi:", rs.DirectiveValueError, "rsi: argument #0 is required"),
])
def test_refusals(fn, text, exc, message):
    with pytest.raises(exc) as info:
        getattr(pelmo, fn)(text)
    assert type(info.value) is exc
    assert info.value.args == (message,)


@pytest.mark.parametrize("fn", ["directive_stringify", "directive_lookback"])
@pytest.mark.parametrize("text", ["nosuchcommand:1", "rsi.nosub", "rsi:0"])
def test_bad_commands_are_value_errors(fn, text):
    with pytest.raises(rs.DirectiveValueError):
        getattr(pelmo, fn)(text)


@pytest.mark.parametrize("fn", ["directive_stringify", "directive_lookback"])
def test_syntax_errors(fn):
    with pytest.raises(rs.DirectiveSyntaxError, match=r"\(line 1, column \d+\)$"):
        getattr(pelmo, fn)("rsi:14 +")


@pytest.mark.parametrize("fn", ["directive_stringify", "directive_lookback"])
@pytest.mark.parametrize("arg", [14, b"rsi", None])
def test_only_str_is_taken(fn, arg):
    with pytest.raises(TypeError, match=re.escape(f"{fn}() argument 'directive' must be str, not ")):
        getattr(pelmo, fn)(arg)


@pytest.mark.parametrize("fn", ["directive_stringify", "directive_lookback"])
def test_str_subclass_is_taken(fn):
    class Text(str):
        pass

    getattr(pelmo, fn)(Text("rsi:14"))


@pytest.mark.parametrize("fn", ["directive_stringify", "directive_lookback"])
def test_missing_argument(fn):
    with pytest.raises(TypeError):
        getattr(pelmo, fn)()

"""The directive reference page, docs/directives.md, is generated from the
command table compiled into pelmo: the committed page must be what the
generator writes now, the generator must refuse notes that do not match the
table, and the table it reads must agree with what the binder accepts."""

import difflib
import importlib.util
import re
from pathlib import Path

import pytest

import pelmo
from pelmo import pelmo_rs

ROOT = Path(__file__).resolve().parents[3]


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_directive_docs", ROOT / "scripts" / "gen_directive_docs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


gen = load_generator()


def test_committed_page_is_current():
    committed = gen.PAGE.read_text(encoding="utf-8")
    fresh = gen.render()
    if committed != fresh:
        diff = "".join(difflib.unified_diff(committed.splitlines(True), fresh.splitlines(True),
                                            "docs/directives.md", "generated", n=1))
        pytest.fail("docs/directives.md is out of date; run python scripts/gen_directive_docs.py\n" + diff[:4000])


def with_extra_argument(table, name):
    """The table with one more optional argument on every output of `name`."""
    commands = []
    for c in table["commands"]:
        if c["name"] == name:
            outputs = [dict(o, args=o["args"] + [{"default": "1", "rule": "must be an integer >= 1"}])
                       for o in c["outputs"]]
            c = dict(c, outputs=outputs)
        commands.append(c)
    return dict(table, commands=commands)


def notes_with(change):
    notes = dict(gen.NOTES)
    change(notes)
    return notes


@pytest.mark.parametrize("notes, output_args, table_change, message", [
    (notes_with(lambda n: n.pop("rsi")), gen.OUTPUT_ARGS, None, 'command "rsi" has no meaning line'),
    (notes_with(lambda n: n.update(nosuch=("", "x"))), gen.OUTPUT_ARGS, None,
     'the meaning line "nosuch" names no command'),
    (notes_with(lambda n: n.update(macd=("fast, slow", "x"))), gen.OUTPUT_ARGS, None,
     '"macd" names 2 argument(s), the table has 3'),
    (gen.NOTES, {**gen.OUTPUT_ARGS, "kdj.x": "a"}, None, 'the argument names "kdj.x" name no output'),
    (gen.NOTES, {"kdj.k": "period, init"}, None, '"kdj.k" names 2 argument(s), the table has 3'),
    # A command that gains an argument in the table fails until its notes follow.
    (gen.NOTES, gen.OUTPUT_ARGS, "rsi", '"rsi" names 1 argument(s), the table has 2'),
])
def test_notes_must_match_the_table(notes, output_args, table_change, message):
    table = gen.catalogue()
    if table_change:
        table = with_extra_argument(table, table_change)
    with pytest.raises(gen.NotesError, match=re.escape(message)):
        gen.render(table, notes, output_args)


def minimum(rule):
    """The smallest value a required argument's rule accepts."""
    return re.search(r"(?:>= |\[)(\d+)", rule).group(1)


def test_catalogue_agrees_with_the_binder():
    table = gen.catalogue()
    assert [c["name"] for c in table["commands"]] == pelmo_rs._directive_commands
    patterns = table["patterns"]
    assert len(patterns) == 61
    outputs = [(c["name"], o) for c in table["commands"] for o in c["outputs"]]
    outputs += [("style", dict(p, sub=p["name"], aliases=[])) for p in patterns]
    for name, out in outputs:
        args = ",".join(minimum(a["rule"]) if a["default"] is None else "" for a in out["args"])
        for sub in [out["sub"], *out["aliases"]]:
            head = name if sub is None else f"{name}.{sub}"
            text = f"{head}:{args}" if args.strip(",") else head
            pelmo.directive_lookback(text)          # binds: the sub-command, aliases and arguments exist
            canonical = pelmo.directive_stringify(text)
            assert canonical.split(":")[0] == (name if out["sub"] is None else f"{name}.{out['sub']}"), text
        too_many = f"{name if out['sub'] is None else name + '.' + out['sub']}:" + ",".join(["1"] * (len(out["args"]) + 1))
        with pytest.raises(pelmo.DirectiveValueError, match=f"accepts at most {len(out['args'])} argument"):
            pelmo.directive_stringify(too_many)

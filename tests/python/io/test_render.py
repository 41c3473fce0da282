"""Text and HTML rendering: repr, str and to_string of frames and series,
and the notebook HTML table."""

import inspect

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"
DAY = np.datetime64("2024-01-05", "ns")


def col(values, **kw):
    return DF({"x": values}, **kw)["x"]


@pytest.mark.parametrize(
    "values, text",
    [
        # Sign spaces, -0.0 and the infinities; the shared decimals.
        ([1.5, -2.25, -0.0], "0     1.50\n1    -2.25\n2    -0.00"),
        ([float("inf"), -float("inf"), 1.0], "0    inf\n1   -inf\n2    1.0"),
        ([float("nan"), float("nan")], "0   <NA>\n1   <NA>"),
        ([1e-7, 2.0], "0    0.0\n1    2.0"),
        ([0.1234567], "0    0.123457"),
        ([1, -3], "0    1\n1   -3"),
        ([True, False], "0     True\n1    False"),
        (["a", "bcd"], "0      a\n1    bcd"),
        ([DAY, DAY + np.timedelta64(1, "D")], "0   2024-01-05\n1   2024-01-06"),
        ([DAY, DAY + np.timedelta64(90, "m")], "0   2024-01-05 00:00:00\n1   2024-01-05 01:30:00"),
    ],
)
def test_series_cells(values, text):
    assert col(values).to_string() == text
    assert str(col(values)) == text + f"\nName: x, dtype: {col(values).dtype}"


def test_frame_example_of_three_lines():
    df = DF({"a": [1.5, -2.25], "b": ["x", None]})
    assert str(df) == repr(df) == "      a    b\n0  1.50    x\n1 -2.25 <NA>"


@pytest.mark.parametrize(
    "fmt, cells",
    [
        ("%.2g", [" 1234.57", "-0.50"]),
        ("%g", [" 1234.5678", "-0.5"]),
        ("%e", [" 1.2345678e3", "-5e-1"]),
        ("%.2e", [" 1.23e3", "-5.00e-1"]),
        ("%f", [" 1234.567800", "-0.500000"]),
        ("%.0f", [" 1235", "-0"]),
    ],
)
def test_float_formats(fmt, cells):
    df = DF({"f": [1234.5678, -0.5], "n": [1, 2]})
    text = df.to_string(float_format=fmt, index=False, header=False)
    w = max(map(len, cells))
    assert text == "\n".join(f"{c.rjust(w)}  {n}" for c, n in zip(cells, [1, 2]))
    assert col([1234.5678, -0.5]).to_string(float_format=fmt) == "\n".join(
        f"{i}   {c.rjust(w)}" for i, c in enumerate(cells))


def test_float_format_refusals_and_big_precisions():
    df = DF({"f": [1.7e308]})
    for bad in ["%5.2f", "%d", "f", "%.1101f", ""]:
        with pytest.raises(ValueError, match="unsupported float_format"):
            df.to_string(float_format=bad)
    text = df.to_string(float_format="%.1100f", header=False, index=False)
    assert len(text) == 1 + 309 + 1 + 1100 and "e" not in text


def test_dates_read_from_the_shown_rows_and_zoned_labels():
    times = [DAY + np.timedelta64(i, "D") for i in range(70)]
    times[30] += np.timedelta64(5, "h")  # hidden once the table is cut
    df = DF({"t": times})
    lines = str(df).split("\n")
    assert lines[0] == "            t" and lines[1] == "0  2024-01-05"
    assert "05:00:00" in df.to_string()
    # A New York index at local midnight prints local dates; one label off it, wall times.
    ny = DF({"ts": [DAY, DAY + np.timedelta64(1, "D")], "v": [1, 2]}).set_index("ts")
    ny = ny.tz_localize("America/New_York")
    assert ny.to_string() == "            v\nts           \n2024-01-05  1\n2024-01-06  2"
    utc = DF({"ts": [DAY], "v": [1]}).set_index("ts").tz_localize("UTC").tz_convert("America/New_York")
    assert utc.to_string(header=False) == "2024-01-04 19:00:00  1"


def test_nat_index_label():
    df = DF({"ts": np.array([DAY, "NaT"], dtype="datetime64[ns]"), "v": [1, 2]}).set_index("ts")
    assert df.to_string(header=False) == "2024-01-05  1\nNaT         2"


def test_cut_tables_and_ellipsis_widths():
    df = DF({"v": list(range(61)), "w": [1000 + i for i in range(61)]})
    lines = repr(df).split("\n")
    assert lines[1:6] == [f"{i:<2}  {i:>2}  {1000 + i}" for i in range(5)]
    assert lines[6] == "..  ..   ..."
    assert lines[7] == "56  56  1056"
    assert lines[-2:] == ["", "[61 rows x 2 columns]"]
    assert len(lines) == 1 + 11 + 2
    # 60 rows: every row, no footer.
    df60 = DF({"v": list(range(60))})
    assert len(repr(df60).split("\n")) == 61 and "rows x" not in repr(df60)
    # A four-character index gets "...".
    big = DF({"v": list(range(2000))})
    assert big.to_string(max_rows=4).split("\n")[3] == "...    ..."


def test_series_cut_and_footer():
    s = DF({"close": [float(i) + 0.5 for i in range(61)]})["close"]
    lines = str(s).split("\n")
    assert lines[5] == "      ... "
    assert lines[-1] == "Name: close, Length: 61, dtype: float64"
    assert s.to_string(max_rows=4) == "0      0.5\n1      1.5\n      ... \n59    59.5\n60    60.5"
    short = col([1, 2, 3] * 30)
    assert short.to_string(max_rows=2).split("\n")[1] == "     .."
    assert col([10, 20] * 35).to_string(max_rows=2).split("\n")[1] == "      .."
    assert col([1000, 20] * 35).to_string(max_rows=2).split("\n")[1] == "      ... "
    assert str(DF({"x": np.array([], float)})["x"]) == "Series([], Name: x, dtype: float64)"
    assert col([1.0]).to_string(max_rows=0) == "0    1.0"


def test_windowed_frame_labels_and_footer():
    df = DF({"x": [float(i) for i in range(15)]}, window=10, max_lookback=0)
    lines = str(df).split("\n")
    assert [line.split()[0] for line in lines[1:]] == [str(i) for i in range(5, 15)]
    df = DF({"x": [float(i) for i in range(100)]}, window=61, max_lookback=0)
    assert repr(df).endswith("\n\n[61 rows x 1 columns]")


def test_to_string_columns_rows_and_dimensions():
    df = DF({"a": [1, 2, 3], "b": [4, 5, 6]})
    assert df.to_string(columns=["b", "a", "b"]) == "   b  a  b\n0  4  1  4\n1  5  2  5\n2  6  3  6"
    assert df.to_string(columns=[]) == "Empty DataFrame\nColumns: []\nIndex: [0, 1, 2]"
    assert df.to_string(columns=["a"], show_dimensions=True).endswith("\n\n[3 rows x 2 columns]")
    assert df.to_string(max_rows=0) == "    a  b\n0   1  4\n.. .. ..\n2   3  6"
    assert df.to_string(max_rows=3) == df.to_string()
    assert df.to_string(header=False, index=False) == " 1  4\n 2  5\n 3  6"
    assert str(DF({"a": []})) == "Empty DataFrame\nColumns: [a]\nIndex: []"
    ten = DF({"v": list(range(10))})
    assert ten.to_string(max_rows=10, min_rows=4) == ten.to_string()
    assert ten.to_string(max_rows=9, min_rows=4) == "    v\n0   0\n1   1\n.. ..\n8   8\n9   9"


@pytest.mark.parametrize(
    "kw",
    [
        {"max_rows": 0},  # one row: nothing to cut
        {"max_rows": 2, "min_rows": 50},
        {"max_rows": np.int64(0)},
    ],
)
def test_overlapping_head_and_tail_show_every_row_once(kw):
    one = DF({"v": [7]})
    assert one.to_string(show_dimensions=False, **kw) == "   v\n0  7"
    ten = DF({"v": list(range(10))})
    text = ten.to_string(**kw)
    if kw.get("min_rows") == 50:
        assert text == ten.to_string() and ".." not in text
    assert col([1.0]).to_string(max_rows=kw["max_rows"]) == "0    1.0"


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"columns": "a"}, TypeError, "to_string() argument 'columns' must be list, not str"),
        ({"columns": ["a", 1]}, TypeError, "must be str, not int"),
        ({"header": 1}, TypeError, "to_string() argument 'header' must be bool, not int"),
        ({"na_rep": None}, TypeError, "to_string() argument 'na_rep' must be str, not NoneType"),
        ({"max_rows": -1}, OverflowError, "to_string() argument 'max_rows' is out of range"),
        ({"min_rows": 2**64}, OverflowError, "to_string() argument 'min_rows' is out of range"),
        ({"max_rows": 1.5}, TypeError, "to_string() argument 'max_rows' must be int, not float"),
        ({"columns": ["zz"]}, KeyError, 'column "zz" not found'),
        ({"float_format": "%5.2f", "columns": ["zz"]}, ValueError, 'unsupported float_format "%5.2f"'),
    ],
)
def test_to_string_refusals(kw, error, message):
    with pytest.raises(error) as info:
        DF({"a": [1.0]}).to_string(**kw)
    assert message in str(info.value)


def test_stale_frames_refuse_but_their_series_print():
    df = DF({"x": [1.0, 2.0]})
    s = df["x"]
    t.frame_mark_cached(df, "x", 1)
    for call in (repr, str, lambda f: f.to_string(), lambda f: f._repr_html_()):
        with pytest.raises(ValueError) as info:
            call(df)
        assert str(info.value) == STALE
    # Arguments are checked first.
    with pytest.raises(TypeError):
        df.to_string(header=None)
    assert str(s) == "0    1.0\n1    2.0\nName: x, dtype: float64"


def test_signatures():
    df = DF({"a": [1]})
    assert str(inspect.signature(df.to_string)) == (
        "(columns=None, header=True, index=True, na_rep='<NA>', float_format=None, max_rows=None, "
        "min_rows=None, show_dimensions=False)")
    assert str(inspect.signature(df["a"].to_string)) == "(na_rep='<NA>', float_format=None, max_rows=None)"
    assert str(inspect.signature(df._repr_html_)) == "()"


HTML_HEAD = (
    '<div>\n<style scoped>\n    .dataframe tbody tr th:only-of-type {\n        vertical-align: middle;\n    }\n\n'
    '    .dataframe tbody tr th {\n        vertical-align: top;\n    }\n\n    .dataframe thead th {\n'
    '        text-align: right;\n    }\n</style>\n<table border="1" class="dataframe">\n  <thead>\n'
    '    <tr style="text-align: right;">\n      <th></th>\n'
)


def test_html_table():
    assert len(HTML_HEAD.encode()) == 334
    df = DF({"a<b": [1.5, -2.25], "s": ["  x ", "'&lt;"], "n": [1, None]})
    assert df._repr_html_() == HTML_HEAD + (
        "      <th>a&lt;b</th>\n      <th>s</th>\n      <th>n</th>\n    </tr>\n  </thead>\n  <tbody>\n"
        "    <tr>\n      <th>0</th>\n      <td>1.50</td>\n      <td>x </td>\n      <td>1</td>\n    </tr>\n"
        "    <tr>\n      <th>1</th>\n      <td>-2.25</td>\n      <td>&#x27;&amp;lt;</td>\n"
        "      <td>&lt;NA&gt;</td>\n    </tr>\n  </tbody>\n</table>\n</div>"
    )
    named = DF({"time": [1, 2], "v": [3, 4]}).set_index("time")
    assert "    <tr>\n      <th>time</th>\n      <th></th>\n    </tr>\n  </thead>" in named._repr_html_()
    assert DF({"a": []})._repr_html_().endswith("  <tbody>\n  </tbody>\n</table>\n</div>")


def test_html_cut_at_61_rows():
    assert "<p>" not in DF({"v": list(range(60))})._repr_html_()
    html = DF({"v": list(range(61)), "w": list(range(61))})._repr_html_()
    assert html.count("<tr>") == 11
    assert "    <tr>\n      <th>...</th>\n      <td>...</td>\n      <td>...</td>\n    </tr>\n" in html
    assert html.endswith("</table>\n<p>61 rows \u00d7 2 columns</p>\n</div>")

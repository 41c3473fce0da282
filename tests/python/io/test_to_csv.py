"""DataFrame.to_csv: cell texts, quoting, selections, zoned labels and the
file it writes."""

import inspect
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame
STALE = "frame has stale computed (directive) columns after append; call fulfill() before a bulk or positional read"


def test_cells_by_dtype():
    df = DF({
        "f": [1.0, 0.1, 1e16, 1e-5, float("nan"), -float("inf")],
        "g": np.array([0.1, 1e-4, 3.0, 2.5e20, -0.0, float("nan")], dtype=np.float32),
        "i": [1, -2, None, 4, 5, 6],
        "b": [True, False, None, True, True, True],
        "s": ["x", "", None, "y", "z", "w"],
        "t": np.array(["2024-01-05", "2024-01-05T01:02:03.5", "NaT", "1969-12-31T23:59:59.000001",
                       "2024-01-05T00:00:00.000000001", "2024-01-05"], dtype="datetime64[ns]"),
    })
    assert df.to_csv(index=False).split("\n") == [
        "f,g,i,b,s,t",
        "1.0,0.1,1,True,x,2024-01-05 00:00:00",
        "0.1,0.0001,-2,False,,2024-01-05 01:02:03.500",
        "1e16,3.0,,,,",
        "1e-5,2.5e20,4,True,y,1969-12-31 23:59:59.000001",
        ",-0.0,5,True,z,2024-01-05 00:00:00.000000001",
        "-inf,,6,True,w,2024-01-05 00:00:00",
        "",
    ]
    assert DF({"f": [1.7976931348623157e308, 1.5e-5]}).to_csv(header=False) == "0,1.7976931348623157e308\n1,1.5e-5\n"


def test_quoting_and_separators():
    df = DF({"a,b": ['say "hi"', "l\nr", "c;d", None]}, index=[1, 2, 3, 4])
    assert df.to_csv(na_rep="n,a") == ',"a,b"\n1,"say ""hi"""\n2,"l\nr"\n3,c;d\n4,"n,a"\n'
    assert df.to_csv(sep=";", header=False) == '1;"say ""hi"""\n2;"l\nr"\n3;"c;d"\n4;\n'
    empty = DF({"a": ["", "x"], "n": [1, 2]})
    assert empty.to_csv(sep="", index=False) == '"a""n"\n"""1"\n"x""2"\n'
    # A separator made of digits quotes the numbers that hold it.
    assert DF({"n": [10, 2]}).to_csv(sep="0", index=False) == 'n\n"10"\n2\n'


def test_index_labels_are_escaped_and_zoned_ones_carry_their_offset():
    df = DF({"k": ["a,b", 'q"', "plain"], "v": [1, 2, 3]}).set_index("k")
    assert df.to_csv() == 'k,v\n"a,b",1\n"q""",2\nplain,3\n'
    # The two instants of New York's repeated hour stay apart.
    ns = np.array(["2024-11-03T05:30", "2024-11-03T06:30"], dtype="datetime64[ns]")
    zoned = DF({"time": ns, "v": [1, 2]}).set_index("time").tz_localize("UTC").tz_convert("America/New_York")
    assert zoned.to_csv() == "time,v\n2024-11-03 01:30:00-04:00,1\n2024-11-03 01:30:00-05:00,2\n"
    utc = DF({"time": ns, "v": [1, 2]}).set_index("time").tz_localize("UTC")
    assert utc.to_csv() == "time,v\n2024-11-03 05:30:00+00:00,1\n2024-11-03 06:30:00+00:00,2\n"
    naive = DF({"time": ns, "v": [1, 2]}).set_index("time")
    assert naive.to_csv(sep="-") == 'time-v\n"2024-11-03 05:30:00"-1\n"2024-11-03 06:30:00"-2\n'
    # A datetime column of the same instants is written in UTC.
    both = DF({"time": ns, "c": ns}).set_index("time").tz_localize("UTC").tz_convert("America/New_York")
    assert both.to_csv(index=False) == "c\n2024-11-03 05:30:00\n2024-11-03 06:30:00\n"


def test_selection_headers_and_formats():
    df = DF({"a": [1.5, 2.0], "b": [3, 4]})
    assert df.to_csv(columns=["b", "a", "b"]) == ",b,a,b\n0,3,1.5,3\n1,4,2.0,4\n"
    assert df.to_csv(columns=("a",), header=False, index=False) == "1.5\n2.0\n"
    assert df.to_csv(columns=[], header=False, index=False) == "\n\n"
    assert df.to_csv(columns=[]) == ",\n0,\n1,\n"
    assert df.to_csv(float_format="%.2f", index=False) == "a,b\n1.50,3\n2.00,4\n"
    f32 = DF({"x": np.array([0.1], dtype=np.float32)})
    assert f32.to_csv(float_format="%.9f", index=False) == "x\n0.100000001\n"
    assert DF({"a": np.array([], float)}).to_csv() == ",a\n"
    assert DF({"a": np.array([], float)}).to_csv(header=False) == ""
    windowed = DF({"x": [float(i) for i in range(5)]}, window=2, max_lookback=0)
    assert windowed.to_csv() == ",x\n3,3.0\n4,4.0\n"


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"path": 3}, TypeError, "to_csv() argument 'path' must be str or os.PathLike, not int"),
        ({"path": b"x.csv"}, TypeError, "to_csv() argument 'path' must be str or os.PathLike, not bytes"),
        ({"sep": None}, TypeError, "to_csv() argument 'sep' must be str, not NoneType"),
        ({"index": 1}, TypeError, "to_csv() argument 'index' must be bool, not int"),
        ({"na_rep": None}, TypeError, "to_csv() argument 'na_rep' must be str, not NoneType"),
        ({"columns": "a"}, TypeError, "to_csv() argument 'columns' must be list, not str"),
        ({"float_format": 2}, TypeError, "to_csv() argument 'float_format' must be str, not int"),
        ({"float_format": "%d", "columns": ["zz"]}, ValueError, 'unsupported float_format "%d"'),
        ({"columns": ["zz"]}, KeyError, 'column "zz" not found'),
    ],
)
def test_refusals(kw, error, message):
    with pytest.raises(error) as info:
        DF({"a": [1.0]}).to_csv(**kw)
    assert message in str(info.value)


def test_stale_frame_is_refused_first():
    df = DF({"x": [1.0, 2.0]})
    t.frame_mark_cached(df, "x", 1)
    with pytest.raises(ValueError) as info:
        df.to_csv(float_format="%d", columns=["zz"])
    assert str(info.value) == STALE


def test_files(tmp_path):
    df = DF({"a": [1, 2]})
    target = tmp_path / "out.csv"
    target.write_text("old content that is longer")
    assert df.to_csv(target) is None
    assert target.read_text() == ",a\n0,1\n1,2\n"
    df.to_csv(str(tmp_path / "b.csv"), ";")
    assert (tmp_path / "b.csv").read_text() == ";a\n0;1\n1;2\n"
    missing = tmp_path / "no" / "such.csv"
    with pytest.raises(ValueError, match=r"No such file or directory \(os error 2\)"):
        df.to_csv(missing)
    assert not missing.parent.exists()
    with pytest.raises(ValueError, match="file name contained an unexpected NUL byte"):
        df.to_csv(str(tmp_path / "a\0b.csv"))
    assert not (tmp_path / "a").exists()
    mode = os.stat(target).st_mode & 0o777
    assert mode == 0o666 & ~_umask()


# Drains the pipe in another process: Ctrl-C to this process after the
# first MB, then reads to the end of the file, which comes when it is closed.
DRAIN = """
import os, signal, sys
fifo, parent = sys.argv[1], int(sys.argv[2])
n = 0
with open(fifo, "rb", buffering=0) as f:
    while chunk := f.read(1 << 16):
        if n < (1 << 20) <= n + len(chunk):
            os.kill(parent, signal.SIGINT)
        n += len(chunk)
print(n)
"""


def test_ctrl_c_stops_a_long_write_and_closes_the_file(tmp_path, sigint_raises):
    df = DF({"x": np.arange(3_000_000, dtype=float)})
    size = len(df.to_csv())
    fifo = tmp_path / "out.csv"
    os.mkfifo(fifo)
    drain = subprocess.Popen([sys.executable, "-c", DRAIN, str(fifo), str(os.getpid())], stdout=subprocess.PIPE,
                             text=True)
    with pytest.raises(KeyboardInterrupt):
        df.to_csv(fifo)
    assert int(drain.communicate(timeout=60)[0]) < size // 2


def _umask():
    old = os.umask(0)
    os.umask(old)
    return old


def test_signature():
    assert str(inspect.signature(DF({"a": [1]}).to_csv)) == (
        "(path=None, sep=',', index=True, header=True, na_rep='', columns=None, float_format=None)")

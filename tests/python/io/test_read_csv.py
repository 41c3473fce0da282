"""read_csv: arguments, dates, the index column with its zone or unit, error
texts, and round trips through to_csv."""

import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
DF = rs.DataFrame


@pytest.fixture
def write(tmp_path):
    def make(text, name="f.csv"):
        p = tmp_path / name
        p.write_bytes(text.encode() if isinstance(text, str) else text)
        return p
    return make


def cells(df):
    out = t.frame_cells(df)
    return {k: list(v) for k, v in out.items()}


def test_defaults_and_headers(write):
    p = write("a,b\n1,x\n2,y\n")
    df = rs.read_csv(p)
    assert df.dtypes == {"a": "int64", "b": "str"}
    assert df.to_csv() == ",a,b\n0,1,x\n1,2,y\n"
    for header in (None, False, np.False_):
        assert list(rs.read_csv(str(p), header=header).columns) == ["0", "1"]
    with pytest.raises(TypeError):
        rs.read_csv(p, header=0)


@pytest.mark.parametrize(
    "kw, error, message",
    [
        ({"sep": ""}, ValueError, "sep / delimiter must be a single-byte character"),
        ({"sep": "ab"}, ValueError, "sep / delimiter must be a single-byte character"),
        ({"sep": "\u00e9"}, ValueError, "sep / delimiter must be a single-byte character"),
        ({"na_values": 5}, TypeError, "na_values must be a string or a list of strings"),
        ({"na_values": ["x", 5]}, TypeError, "na_values must be a string or a list of strings"),
        ({"parse_dates": "time"}, TypeError, "read_csv() argument 'parse_dates' must be list, not str"),
        ({"parse_dates": ["n"]}, TypeError, "cannot parse a int64 column as datetime"),
        ({"parse_dates": ["zz"]}, KeyError, 'column "zz" not found'),
        ({"tz": "nowhere/zone"}, ValueError, "tz / date_unit require index_col (the column to use as the datetime index)"),
        ({"index_col": 1.5}, TypeError, "index_col must be a column name or an integer position"),
        ({"index_col": 3}, IndexError, "index out of range"),
        ({"index_col": "time", "tz": ""}, ValueError, ""),
        ({"keep_default_na": None}, TypeError, "read_csv() argument 'keep_default_na' must be bool, not NoneType"),
    ],
)
def test_refusals(write, kw, error, message):
    p = write("time,n,s\n2024-01-02 09:30:00,1,x\n")
    with pytest.raises(error) as info:
        rs.read_csv(p, **kw)
    assert message in str(info.value)


def test_open_errors_and_their_order(tmp_path, write):
    missing = tmp_path / "none.csv"
    with pytest.raises(ValueError) as info:
        rs.read_csv(missing)
    assert str(info.value) == f'cannot open CSV "{missing}": No such file or directory (os error 2)'
    with pytest.raises(ValueError, match="sep / delimiter"):
        rs.read_csv(missing, sep="ab")
    with pytest.raises(ValueError, match="cannot open CSV"):
        rs.read_csv(missing, index_col=1.5)
    with pytest.raises(ValueError) as info:
        rs.read_csv(str(tmp_path / "a\0b.csv"))
    assert str(info.value) == (
        f'cannot open CSV "{tmp_path}/a\\0b.csv": file name contained an unexpected NUL byte')
    with pytest.raises(ValueError, match="^bad CSV header: Is a directory"):
        rs.read_csv(tmp_path)
    with pytest.raises(ValueError, match="^bad CSV record: CSV error: record 2"):
        rs.read_csv(write("a,b\n1,2\n3\n"))


def test_paths_in_the_file_system_encoding(tmp_path):
    # A name that is not UTF-8, as os.listdir and os.fsdecode give it.
    name = os.fsdecode(b"caf\xe9.csv")
    df = DF({"a": [1, 2]})
    for path in (str(tmp_path / name), tmp_path / name):
        df.to_csv(path, index=False)
        assert os.listdir(bytes(tmp_path)) == [b"caf\xe9.csv"]
        assert rs.read_csv(path).to_csv(index=False) == "a\n1\n2\n"
    with pytest.raises(ValueError) as info:
        rs.read_csv(tmp_path / os.fsdecode(b"\xff.csv"))
    assert str(info.value) == f'cannot open CSV "{tmp_path}/\\xff.csv": No such file or directory (os error 2)'


# Fed by another process (the read holds the interpreter lock): four blocks,
# then Ctrl-C to this process, then blocks until the pipe breaks.
FEED = """
import os, signal, sys
fifo, parent, blocks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sent = 0
try:
    with open(fifo, "wb", buffering=0) as f:
        f.write(b"a,b\\n")
        for sent in range(blocks):
            if sent == 4:
                os.kill(parent, signal.SIGINT)
            f.write(b"1.5,2\\n" * 200_000)
        sent = blocks
except BrokenPipeError:
    pass
print(sent)
"""


def test_ctrl_c_stops_a_long_read(tmp_path, sigint_raises):
    # A read that takes Ctrl-C at once closes the pipe long before the feed ends.
    fifo = tmp_path / "big.csv"
    os.mkfifo(fifo)
    blocks = 40
    feeder = subprocess.Popen([sys.executable, "-c", FEED, str(fifo), str(os.getpid()), str(blocks)],
                              stdout=subprocess.PIPE, text=True)
    with pytest.raises(KeyboardInterrupt):
        rs.read_csv(fifo)
    assert int(feeder.communicate(timeout=60)[0]) < blocks // 2


def test_delimiters_and_tokens(write):
    p = write("a;b\n1,5;x\n")
    assert rs.read_csv(p, sep=";").dtypes == {"a": "str", "b": "str"}
    assert list(rs.read_csv(write("a;b\n1;x\n", "g.csv"), sep=";", delimiter=",").columns) == ["a;b"]
    assert list(rs.read_csv(p, sep="ab", delimiter=";").columns) == ["a", "b"]
    assert rs.read_csv(write("a\tb\n1\t2\n"), sep="\t").dtypes == {"a": "int64", "b": "int64"}
    q = write("n\n1\nx\ny\n")
    assert rs.read_csv(q, na_values="x").dtypes == {"n": "str"}
    assert rs.read_csv(q, na_values=("x", "y")).dtypes == {"n": "int64"}


def test_dates_and_index_columns(write):
    p = write("time,v\n2024-01-02 09:30:00,1\n2024-01-03 09:30:00+08:00,2\n")
    plain = rs.read_csv(p, index_col="time")
    assert plain.to_csv().split("\n")[1] == "2024-01-02 09:30:00,1"
    dated = rs.read_csv(p, parse_dates=["time"], index_col=0)
    assert dated.to_csv() == "time,v\n2024-01-02 09:30:00,1\n2024-01-03 01:30:00,2\n"
    assert rs.read_csv(p, index_col=-1).to_csv().startswith("v,time\n1,")
    # Wall times of the index column are New York's, with or without parse_dates.
    for extra in ({}, {"parse_dates": ["time"]}):
        ny = rs.read_csv(p, index_col="time", tz="America/New_York", **extra)
        assert ny.tz == "America/New_York"
        assert ny.to_csv().split("\n")[1] == "2024-01-02 09:30:00-05:00,1"
    for zone in ("UTC", "+00:00"):
        utc = rs.read_csv(p, index_col="time", tz=zone)
        assert utc.tz is None and utc.to_csv().split("\n")[1] == "2024-01-02 09:30:00,1"
    gaps = rs.read_csv(write("time,v\n2024-01-02,1\n,2\n2024-01-02,3\n"), parse_dates=["time"], index_col="time")
    assert gaps.to_csv() == "time,v\n2024-01-02 00:00:00,1\nNaT,2\n2024-01-02 00:00:00,3\n"


def test_epoch_units(write):
    p = write("t,v\n1700000000000,1\n")
    df = rs.read_csv(p, index_col="t", date_unit="ms")
    assert df.to_csv() == "t,v\n2023-11-14 22:13:20,1\n"
    with pytest.raises(ValueError, match="could not convert epoch with unit"):
        rs.read_csv(p, index_col="t", date_unit="sec")
    f = write("t,v\n1.5,1\n", "g.csv")
    assert rs.read_csv(f, index_col="t", date_unit="s").to_csv() == "t,v\n1970-01-01 00:00:01,1\n"


def test_round_trips(write, tmp_path):
    ns = np.array(["2024-11-03T05:30", "2024-11-03T06:30"], dtype="datetime64[ns]")
    df = DF({"time": ns, "s": ['a,"b"', "l\nr"], "x": [0.1, float("nan")]}).set_index("time")
    df = df.tz_localize("UTC").tz_convert("America/New_York")
    path = tmp_path / "round.csv"
    df.to_csv(path)
    back = rs.read_csv(path, index_col="time", parse_dates=["time"], tz="America/New_York")
    assert back.to_csv() == df.to_csv()
    labels = DF({"k": ["a,b", 'q"', "x\ny"], "v": [1, 2, 3]}).set_index("k")
    labels.to_csv(path)
    assert rs.read_csv(path, index_col="k").to_csv() == labels.to_csv()


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([1.0, None, 3.0], "float64"),
        ([1, None, 3], "int64"),
        ([True, None, False], "str"),
        (["a", None, ""], "str"),
    ],
)
def test_one_column_round_trips_keep_every_row(tmp_path, values, dtype):
    # A missing cell alone on its line is written quoted, not as an empty
    # line that the reader would skip.
    df = DF({"x": values, "y": [0, 1, 2]})
    path = tmp_path / "one.csv"
    for kw in ({"index": False, "columns": ["x"]}, {"index": False}):
        one = df if "columns" in kw else DF({"x": values})
        one.to_csv(path, **kw)
        assert path.read_text().split("\n")[2] == '""'
        back = rs.read_csv(path)
        assert len(back) == 3 and back.dtypes == {"x": dtype}
        assert cells(back)["x"][1] is rs.NA or np.isnan(cells(back)["x"][1])
    assert DF({"": [1]}).to_csv(index=False) == '""\n1\n'


def test_signature_and_docstring():
    assert str(inspect.signature(rs.read_csv)).startswith("(path, sep=None, delimiter=None, header=")
    doc = rs.read_csv.__doc__
    assert doc.startswith("Read a CSV file into a ``DataFrame``, inferring per-column dtypes.")
    assert "df = pelmo.read_csv('ohlcv.csv', index_col='time', tz='America/New_York')" in doc

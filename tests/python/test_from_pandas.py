"""Frames from pandas: what each pandas column and index becomes, and the
refusals."""

import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

from pelmo import pelmo_rs as rs

t = rs._testing
read = t.pandas_frame_data


def raises(exc, text):
    return pytest.raises(exc, match=re.escape(text) + "$")


def duplicate(name):
    return (f"duplicate column name {name} in the pandas frame (labels compared as text); "
            "rename the columns first")


# -- what the columns become ---------------------------------------------------

@pytest.mark.parametrize("values, want", [
    (pd.array([1, None, 3], dtype="Int64"), ([1, 0, 3], [False, True, False], "int64")),
    (pd.array([1, None], dtype="Int32"), ([1, 0], [False, True], "int32")),
    (pd.array([1, None], dtype="Int16"), ([1, 0], [False, True], "int64")),
    (pd.array([7, None], dtype="UInt64"), ([7, 0], [False, True], "int64")),
    (pd.array([True, None, False], dtype="boolean"), ([True, False, False], [False, True, False], "bool")),
    (pd.array(["x", None], dtype="string"), (["x", ""], [False, True], "str")),
    (pd.array([1, 2], dtype="Int64"), ([1, 2], [False, False], "int64")),
])
def test_nullable_columns_become_masked_triples(values, want):
    cols, index_name, tz = read(pd.DataFrame({"a": values}))
    assert cols["a"] == want
    assert (index_name, tz) == (None, None)


def test_other_columns():
    stamps = pd.to_datetime(["2024-01-01 10:00", "2024-06-01 10:00"]).tz_localize("Europe/Berlin")
    pdf = pd.DataFrame({
        "f": [1.5, np.nan],
        "i": np.array([1, 2], dtype=np.int32),
        "when": stamps,
        "obj": pd.Series([1, "a"], dtype=object),
        "cat": pd.Categorical(["u", "v"]),
        0: [True, False],
    })
    cols, _, _ = read(pdf)
    assert list(cols) == ["f", "i", "when", "obj", "cat", "0"]
    assert cols["f"].dtype == np.float64 and np.isnan(cols["f"][1])
    assert cols["i"].dtype == np.int32
    # A zone-aware column gives its UTC instants.
    assert cols["when"].dtype == np.dtype("datetime64[ns]")
    assert cols["when"].astype("int64").tolist() == stamps.as_unit("ns").asi8.tolist()
    assert cols["obj"] == [1, "a"]
    assert cols["cat"] == ["u", "v"]
    assert cols["0"].dtype == np.bool_


@pytest.mark.parametrize("columns, name", [
    (["a", "a"], '"a"'),
    ([0, "0"], '"0"'),
    (["b", 1, "c", "1"], '"1"'),
    (['q"', 'q"'], '"q\\""'),
])
def test_names_equal_as_text_are_refused(columns, name):
    pdf = pd.DataFrame([list(range(len(columns)))], columns=columns)
    with raises(ValueError, duplicate(name)):
        read(pdf)


# -- the index -----------------------------------------------------------------

@pytest.mark.parametrize("index, want_name, want_tz", [
    (pd.RangeIndex(2), None, None),
    (pd.RangeIndex(start=10, stop=14, step=2, name="r"), None, None),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]), "index", None),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"], name="ts").tz_localize("Europe/Berlin"), "ts",
     "Europe/Berlin"),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).tz_localize(dt.timezone(dt.timedelta(hours=5, minutes=30))),
     "index", "+05:30"),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).tz_localize(dt.timezone(-dt.timedelta(hours=3))),
     "index", "-03:00"),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).tz_localize("UTC"), "index", "UTC"),
    (pd.Index([5, 6], name=7), "7", None),
    (pd.Index(["a", "b"], name="key"), "key", None),
])
def test_index_name_and_zone(index, want_name, want_tz):
    cols, name, tz = read(pd.DataFrame({"x": [1.0, 2.0]}, index=index))
    assert (name, tz) == (want_name, want_tz)
    assert list(cols) == (["x"] if name is None else [name, "x"])


def test_index_data_and_a_column_of_its_name():
    index = pd.DatetimeIndex(["2024-01-01 12:00", "2024-01-02 12:00"], name="ts").tz_localize("America/New_York")
    cols, _, _ = read(pd.DataFrame({"x": [1.0, 2.0]}, index=index))
    assert cols["ts"].astype("int64").tolist() == index.as_unit("ns").asi8.tolist()
    # A data column of the index's name takes the index's place; the pandas
    # index is dropped.
    cols, name, _ = read(pd.DataFrame({"x": [1.0, 2.0], "k": [3, 4]}, index=pd.Index([5, 6], name="k")))
    assert name == "k"
    assert list(cols) == ["k", "x"]
    assert cols["k"].tolist() == [3, 4]

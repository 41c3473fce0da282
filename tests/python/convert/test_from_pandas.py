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


# -- the frame -----------------------------------------------------------------

fp = t.frame_from_pandas


def cells(df, name):
    values, missing = t.frame_column_data(df, name)
    return [None if m else v for v, m in zip(values.tolist(), missing)]


@pytest.mark.parametrize("values, dtype, want", [
    (pd.array([1, None, 3], dtype="Int64"), "int64", [1, None, 3]),
    (pd.array([1, None, 3], dtype="Int32"), "int32", [1, None, 3]),
    (pd.array([True, None, False], dtype="boolean"), "bool", [True, None, False]),
    (pd.array(["x", None, ""], dtype="string"), "str", ["x", None, ""]),
    (pd.Series(["a", "b", "c"], dtype=object), "str", ["a", "b", "c"]),
    (pd.Categorical(["u", "v", "u"]), "str", ["u", "v", "u"]),
    (np.array([1.5, np.nan, -0.0]), "float64", [1.5, None, -0.0]),
    (np.array([1, 2, 3], dtype=np.int32), "int32", [1, 2, 3]),
    (np.array([True, False, True]), "bool", [True, False, True]),
])
def test_columns(values, dtype, want):
    df = fp(pd.DataFrame({"a": values}))
    assert df.dtypes == {"a": dtype}
    got = cells(df, "a")
    if dtype == "float64":
        assert np.isnan(got[1]) and got[0] == 1.5 and str(got[2]) == "-0.0"
    else:
        assert got == want
    assert t.frame_state(df)["window"] is None and t.frame_state(df)["time_frame"] is None


def test_frame_of_several_columns_keeps_pandas_order_and_text_names():
    stamps = pd.to_datetime(["2024-01-01 10:00", "2024-06-01 10:00"]).tz_localize("Europe/Berlin")
    df = fp(pd.DataFrame({"z": [1.0, 2.0], 0: [1, 2], "when": stamps, 1: ["p", "q"]}))
    assert df.columns == ["z", "0", "when", "1"]
    assert df.dtypes == {"z": "float64", "0": "int64", "when": "datetime64[ns]", "1": "str"}
    # The column keeps the instants and no zone; the frame has no zone either.
    values, _ = t.frame_column_data(df, "when")
    assert values.astype("int64").tolist() == stamps.as_unit("ns").asi8.tolist()
    assert df.tz is None


@pytest.mark.parametrize("index", [pd.RangeIndex(3), pd.RangeIndex(start=10, stop=16, step=2, name="r")])
def test_a_range_index_gives_the_frames_own(index):
    df = fp(pd.DataFrame({"x": [1.0, 2.0, 3.0]}, index=index))
    assert df.index.tolist() == [0, 1, 2]
    assert t.frame_index_name(df) is None
    assert df.columns == ["x"]


BERLIN = pd.DatetimeIndex(["2024-01-01 12:00", "2024-07-01 12:00"], name="ts").tz_localize("Europe/Berlin")


@pytest.mark.parametrize("index, name, tz", [
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]), "index", None),
    (BERLIN, "ts", "Europe/Berlin"),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).tz_localize(dt.timezone(dt.timedelta(hours=5, minutes=30))),
     "index", "+05:30"),
    (pd.DatetimeIndex(["2024-01-01", "2024-01-02"]).tz_localize("UTC"), "index", "UTC"),
])
def test_datetime_index(index, name, tz):
    df = fp(pd.DataFrame({"x": [1.0, 2.0]}, index=index))
    assert t.frame_index_name(df) == name
    assert df.tz == tz
    assert df.columns == ["x"]
    # The instants are not moved by attaching the zone.
    assert df.index.astype("int64").tolist() == index.as_unit("ns").asi8.tolist()


@pytest.mark.parametrize("index, name, labels", [
    (pd.Index([5, 9], name="k"), "k", [5, 9]),
    (pd.Index([-5, 2 ** 40]), "index", [-5, 2 ** 40]),
    (pd.Index(["a", "b"], name=7), "7", ["a", "b"]),
])
def test_integer_and_text_index(index, name, labels):
    df = fp(pd.DataFrame({"x": [1.0, 2.0]}, index=index))
    assert (t.frame_index_name(df), df.index.tolist(), df.tz) == (name, labels, None)


@pytest.mark.parametrize("index, exc, text", [
    (pd.Index([1.5, 2.5]), TypeError, "cannot use a float64 column as an index (only datetime / int64 / string)"),
    (pd.Index([1, 2], dtype=np.int32), TypeError,
     "cannot use a int32 column as an index (only datetime / int64 / string)"),
    (pd.Index([1, 1], name="k"), ValueError,
     "cannot use a int64 column with duplicate labels as an index (label access assumes unique labels)"),
    (pd.Index(["a", "a"]), ValueError,
     "cannot use a str column with duplicate labels as an index (label access assumes unique labels)"),
])
def test_index_refusals(index, exc, text):
    with raises(exc, text):
        fp(pd.DataFrame({"x": [1.0, 2.0]}, index=index))


@pytest.mark.parametrize("index, columns, name", [
    (pd.Index([5, 6], name="k"), {"x": [1.0, 2.0], "k": [3, 4]}, "k"),
    (pd.Index([5, 6]), {"index": [3, 4]}, "index"),
    (pd.Index(["a", "b"], name=0), {0: [3, 4]}, "0"),
])
def test_an_index_named_as_a_column_is_refused(index, columns, name):
    # Keeping either would drop the other's data without a word.
    pdf = pd.DataFrame(columns, index=index)
    for convert in (read, fp):
        with raises(ValueError, f'cannot import a pandas frame whose index name "{name}" is also a column name; '
                                "rename one of them"):
            convert(pdf)
    # A range index is dropped, so a column "index" beside it is no clash.
    assert fp(pd.DataFrame({"index": [3, 4]})).columns == ["index"]


def test_refusals_of_the_columns():
    with raises(ValueError, duplicate('"0"')):
        fp(pd.DataFrame([[1, 2]], columns=[0, "0"]))
    with raises(TypeError, "column values must be a 1-D numeric array, a list of numbers, or a list of strings"):
        fp(pd.DataFrame({"o": pd.Series([1, "a"], dtype=object)}))
    with pytest.raises(AttributeError):
        fp(object())


def test_empty_frames():
    df = fp(pd.DataFrame())
    assert (df.shape, df.columns) == ((0, 0), [])
    df = fp(pd.DataFrame(index=pd.DatetimeIndex(["2024-01-01"], name="ts")))
    assert (df.shape, df.columns, t.frame_index_name(df)) == ((1, 0), [], "ts")


def test_matches_pandas_values_on_a_larger_frame():
    rng = np.random.default_rng(3)
    n = 1000
    index = pd.date_range("2024-01-01", periods=n, freq="min", tz="America/New_York", name="time")
    pdf = pd.DataFrame({"close": rng.standard_normal(n), "volume": rng.integers(0, 10**6, n)}, index=index)
    pdf.loc[pdf.index[::7], "close"] = np.nan
    df = fp(pdf)
    assert df.shape == (n, 2)
    assert df.tz == "America/New_York"
    values, _ = t.frame_column_data(df, "close")
    np.testing.assert_array_equal(values, pdf["close"].to_numpy())  # NaN where pandas has NaN
    assert t.frame_column_data(df, "volume")[0].tolist() == pdf["volume"].tolist()
    assert df.index.astype("int64").tolist() == index.as_unit("ns").asi8.tolist()

"""to_csv cell texts: float32 cells with the fewest digits that read back as
the same float32, beside their float64 counterparts; empty texts and missing
first cells (nothing to copy)."""

import numpy as np
import pytest

from pelmo import pelmo_rs as rs

DF = rs.DataFrame
NAN = float("nan")


def test_float32_texts_beside_float64_texts():
    values = [0.1, 1e-4, 2.5, 16777216.0, 123456789.0, 1e15, -1e15, 9.999999e15, 1e16, 3e38]
    frame = DF({"f64": values, "f32": np.array(values, dtype=np.float32)})
    lines = frame.to_csv(index=False, header=False).splitlines()
    assert [line.split(",") for line in lines] == [
        ["0.1", "0.1"],
        ["0.0001", "0.0001"],
        ["2.5", "2.5"],
        ["16777216.0", "16777216.0"],
        ["123456789.0", "123456790.0"],
        ["1000000000000000.0", "1000000000000000.0"],
        ["-1000000000000000.0", "-1000000000000000.0"],
        ["9999999000000000.0", "9999999000000000.0"],
        ["1e16", "1e16"],
        ["3e38", "3e38"],
    ]
    # Every float32 text reads back as its float32.
    assert [np.float32(line.split(",")[1]) for line in lines] == list(np.array(values, dtype=np.float32))


@pytest.mark.parametrize("frame, kwargs, want", [
    (lambda: DF({"s": ["", ""]}), {}, ",s\n0,\n1,\n"),
    (lambda: DF({"s": ["", ""]}), {"index": False}, 's\n""\n""\n'),
    (lambda: DF({"f": [NAN, 1.5], "s": [None, "x"]}), {"index": False, "header": False}, ",\n1.5,x\n"),
    (lambda: DF({"n": [None, 2]}), {"index": False}, 'n\n""\n2\n'),
], ids=["empty strings", "empty strings without index", "missing first cells", "missing first int"])
def test_empty_texts_and_missing_first_cells(frame, kwargs, want):
    assert frame().to_csv(**kwargs) == want

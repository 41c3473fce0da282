"""The caches behind df[text] hold a few megabytes however long the texts
read through them: long directive texts on frames since deleted, and many
long cached column names on one frame, leave the resident memory of a fresh
process a few megabytes above where it began (each measured in a child, freed
heap memory handed back first)."""

import json
import subprocess
import sys

CHILD = r"""
import ctypes, gc, json
import numpy as np
from pelmo import pelmo_rs as rs

libc = ctypes.CDLL("libc.so.6")

def resident_mb():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096 / 2**20

def balanced(k):
    # k columns summed in a tree of depth log2(k): a long text, shallow.
    return "c" if k == 1 else "(" + balanced(k // 2) + "+" + balanced(k - k // 2) + ")"

rows = {"c": np.arange(40.0), "close": np.arange(40.0)}
rs.DataFrame(rows)["ma:5"]
out = {}
start = resident_mb()
for i in range(200):  # 1 MB texts, each padding one short directive its own way
    df = rs.DataFrame(rows)
    df[" " * (1 << 20) + "ma:5" + " " * i]
    del df
out["padded texts, frames gone"] = resident_mb() - start
start = resident_mb()
df = rs.DataFrame(rows)
body = balanced(12000)
for i in range(120):  # 120 cached columns, each named by a 40 KB text
    df[body + "+" + str(i)]
df.append({"c": 1.0, "close": 1.0})  # a bar read by names too long to keep
out["long names, frame alive"] = resident_mb() - start
del df
out["long names, frame gone"] = resident_mb() - start
print(json.dumps(out))
"""

# Megabytes each may add: the frame's own 120 names hold about 5 MB, the
# parse cache up to 4 MB.
BOUNDS = {"padded texts, frames gone": 16, "long names, frame alive": 48, "long names, frame gone": 16}


def test_key_caches_hold_a_few_megabytes_whatever_the_texts():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    grown = json.loads(done.stdout.strip().splitlines()[-1])
    assert {k: v for k, v in grown.items() if v > BOUNDS[k]} == {}, grown

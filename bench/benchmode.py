"""How a Python benchmark of bench/ runs: in full, or quick.

A quick run (PELMO_BENCH_QUICK=1 in the environment, or --quick on the
command line) goes through every row of a benchmark once, over small data and
with one repetition of one call: it shows that the benchmark runs to its end
(CI runs every bench/*.py so), and its figures mean nothing. A peer library
that is not installed is skipped, in a full run as in a quick one, with a
line that says so.
"""

import importlib
import os
import sys

QUICK = "--quick" in sys.argv or os.environ.get("PELMO_BENCH_QUICK", "") not in ("", "0")

# Rows of the data of a quick run (at most).
QUICK_ROWS = 10_000


def rows(n):
    """The rows of a benchmark's data: n, or at most QUICK_ROWS in a quick run."""
    return min(n, QUICK_ROWS) if QUICK else n


def repeats(n):
    """Repetitions of a timing: n, or one in a quick run."""
    return 1 if QUICK else n


def calls(n):
    """Calls per repetition: n, or one in a quick run."""
    return 1 if QUICK else n


def peer(module):
    """The peer library `module`, or None (after a line saying it is skipped)
    when it is not installed."""
    try:
        return importlib.import_module(module)
    except ImportError:
        print(f"skipped: {module} is not installed (a peer: pip install -r requirements-bench.txt)", flush=True)
        return None

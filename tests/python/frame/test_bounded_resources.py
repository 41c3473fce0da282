"""Every output of the command table with each integer argument at a huge
value (1e7, 2**31 - 1, and 2**63 - 1 where the argument takes it) runs in
memory and time bounded by the rows it reads: on a 40-row frame the first
read equals exec, one appended bar and its read, four more rows and
fulfill(), a windowed frame (the margin its directive derives, and a small
fixed one) and a five-minute frame fed ten bars and read after each. A text
the binder refuses is refused with a DirectiveValueError.

Each text runs in a worker process under a cap of its address space, its
peak resident memory measured, with a few seconds to finish: a crash, a
MemoryError or a timeout is reported with its text. Workers take batches of
texts; several run at once. This file is also the worker (run as a script
with --worker)."""

import json
import os
import re
import resource
import selectors
import subprocess
import sys
import tempfile
import time

import numpy as np

import pelmo
from pelmo import pelmo_rs as rs

# PELMO_BOUNDED_VALUES="0,1,50000000" runs other values by hand.
HUGE = tuple(int(v) for v in os.environ.get("PELMO_BOUNDED_VALUES", "").split(",") if v) or (
    10_000_000, 2**31 - 1, 2**63 - 1)
ROWS = 40
FED = 10
# The address space a worker may add to what it holds once started, and the
# resident memory one text may add at its peak (a case over 50 rows needs
# well under a megabyte).
CAP_BYTES = 256 << 20
PEAK_BYTES = 8 << 20
# Seconds one text's whole case may take (a few milliseconds are usual), and
# after which its worker is stopped.
SLOW = 2.0
TIMEOUT = 10.0
BATCH = 100
PRICES = ["open", "high", "low", "close", "volume"]

# Inputs that no default supplies.
INPUTS = {"mavp": "@close,(volume/500)", "repeat": "@close>open", "correl": "@high,low", "beta": "@high,low"}


def integer_rule(rule):
    """(lowest, highest) of an integer argument's rule, None for another kind."""
    m = re.fullmatch(r"must be an integer >= (-?\d+)", rule)
    if m:
        return int(m.group(1)), None
    m = re.fullmatch(r"must be an integer in \[(\d+), (\d+)\]", rule)
    if m:
        return int(m.group(1)), int(m.group(2))
    m = re.fullmatch(r"must be one of (.*)", rule)
    if m:
        values = [int(v) for v in m.group(1).split(" / ")]
        return min(values), max(values)
    return None


def texts():
    """Every output, each with its integer arguments one at a time and all at
    once at each huge value, and with its defaults (the required arguments
    at a small value)."""
    out = []
    for command in rs._testing.directive_catalogue()["commands"]:
        name = command["name"]
        for output in command["outputs"]:
            head = name + ("." + output["sub"] if output["sub"] else "")
            args = output["args"]
            base = []
            for a in args:
                rule = integer_rule(a["rule"])
                base.append("" if a["default"] is not None else str(max(rule[0], 5) if rule else 5))
            slots = [i for i, a in enumerate(args) if integer_rule(a["rule"])]
            tail = INPUTS.get(name, "")

            def text(values):
                while values and values[-1] == "":
                    values = values[:-1]
                return head + (":" + ",".join(values) if values else "") + tail

            out.append(text(base))
            for v in HUGE:
                for i in slots:
                    one = list(base)
                    one[i] = str(v)
                    out.append(text(one))
                if len(slots) > 1:
                    every = list(base)
                    for i in slots:
                        every[i] = str(v)
                    out.append(text(every))
    return list(dict.fromkeys(out))


# ---- the worker ------------------------------------------------------------------


def prices(n, seed=80):
    rng = np.random.default_rng(seed)
    close = np.round(100.0 + np.cumsum(rng.integers(-40, 41, n)) / 100.0, 2)
    opn = np.round(np.concatenate([[close[0]], close[:-1]]), 2)
    return {"open": opn, "high": np.round(np.maximum(opn, close) + rng.integers(0, 30, n) / 100.0, 2),
            "low": np.round(np.minimum(opn, close) - rng.integers(0, 30, n) / 100.0, 2), "close": close,
            "volume": rng.integers(1, 50, n).astype(np.float64) * 100.0}


BARS = prices(ROWS + FED)
START = np.datetime64("2024-01-02T10:00", "ns")


def arr(series):
    """The values as floats, a missing one (a padded bool) as NaN."""
    return np.array([np.nan if isinstance(x, rs.NAType) else x for x in (series[i] for i in range(len(series)))],
                    dtype=np.float64)


def frame(lo, hi, **kw):
    return rs.DataFrame({k: v[lo:hi] for k, v in BARS.items()}, **kw)


def bar(i):
    return {k: float(v[i]) for k, v in BARS.items()}


def same(got, want, where):
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    if len(got) != len(want):
        raise AssertionError(f"{where}: {len(got)} rows, want {len(want)}")
    ok = (got.view(np.uint64) == want.view(np.uint64)) | (np.isnan(got) & np.isnan(want))
    if not ok.all():
        i = int(np.argmin(ok))
        raise AssertionError(f"{where}: row {i} is {got[i]!r}, want {want[i]!r}")


def fresh(text, lo, hi):
    return arr(frame(lo, hi)[text])


STAGE = [""]


def stage(name):
    STAGE[0] = name


def run_case(text):
    """One text's case: "refused" when the binder refuses it, else "ok" or
    the first difference raised."""
    stage("binding")
    try:
        pelmo.directive_lookback(text)
    except rs.DirectiveValueError:
        # Refused by the binder: refused the same by a read and by exec.
        for call in (lambda: frame(0, ROWS)[text], lambda: frame(0, ROWS).exec(text)):
            try:
                call()
            except rs.DirectiveValueError:
                continue
            raise AssertionError("refused by directive_lookback, accepted by a read")
        return "refused"
    stage("first read")
    df = frame(0, ROWS)
    first = arr(df[text])
    same(first, arr(frame(0, ROWS).exec(text)), "first read against exec")
    pelmo.directive_lookback(text)
    pelmo.directive_stringify(text)
    stage("one appended bar")
    df.append(bar(ROWS))
    same(arr(df[text]), fresh(text, 0, ROWS + 1), "one appended bar")
    str(df)
    stage("four appended rows")
    df.append(frame(ROWS + 1, ROWS + 5))
    df.fulfill()
    same(arr(df[text]), fresh(text, 0, ROWS + 5), "four appended rows")
    # Windowed frames: the margin the directive derives, and a small fixed one.
    for margin in ([text], 3):
        stage(f"windowed frame, margin {'derived' if margin != 3 else 3}")
        try:
            w = frame(0, ROWS, window=5, max_lookback=margin)
        except ValueError as e:  # a margin past 64 bits: no such frame
            if "the rows kept must fit in 64 bits" in str(e):
                continue
            raise
        first_row = ROWS - w._physical_height
        w[text]
        for i in range(ROWS, ROWS + FED):
            # One-row frames: a column whose record a cut dropped is a plain
            # column, which a bar dict would have to hold.
            w.append(frame(i, i + 1) if margin == 3 else bar(i))
            got = arr(w[text])
            if margin != 3:  # a small margin drops the record of a longer warm-up
                same(got, fresh(text, first_row, i + 1)[-len(got):], f"windowed frame, bar {i - ROWS + 1}")
        str(w)
    stage("five-minute frame")
    ts = START + np.arange(ROWS) * np.timedelta64(5, "m")
    tf = rs.DataFrame(rs.DataFrame({"ts": ts, **{k: v[:ROWS] for k, v in BARS.items()}}).set_index("ts"),
                      time_frame="5m")
    tf[text]
    minute = START + ROWS * np.timedelta64(5, "m")
    for i in range(ROWS, ROWS + FED):
        tf.append({"ts": pelmo.Timestamp(minute + (i - ROWS) * np.timedelta64(1, "m")), **bar(i)})
        tf[text]
    got = arr(tf[text])
    want = arr(rs.DataFrame({k: arr(tf[k]) for k in PRICES})[text])
    same(got, want, "five-minute frame")
    tf.fulfill()
    str(tf)
    return "ok"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def peak_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Starts the peak resident memory afresh from the present; False where
    the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def worker():
    """Reads texts (one JSON string a line), runs each case and writes one
    JSON line before ("start") and after it."""
    run_case("ema:5")  # everything loaded before the cap is set
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + CAP_BYTES, size + CAP_BYTES))
    out = sys.stdout
    for line in sys.stdin:
        text = json.loads(line)
        out.write(json.dumps({"start": text}) + "\n")
        out.flush()
        measured = reset_peak()
        before = rss_bytes()
        t0 = time.perf_counter()
        try:
            result, error = run_case(text), None
        except MemoryError as e:
            result, error = "MemoryError", f"{STAGE[0]}: {e!r}"
        except Exception as e:
            result, error = "error", f"{STAGE[0]}: {type(e).__name__}: {e}"
        seconds = time.perf_counter() - t0
        peak = peak_bytes() - before if measured else 0
        out.write(json.dumps({"text": text, "result": result, "error": error, "seconds": seconds,
                              "peak": peak}) + "\n")
        out.flush()


# ---- the driver ------------------------------------------------------------------


def run_all(all_texts, jobs):
    """Runs the texts in batches over `jobs` workers at once; returns one
    record per text, a crashed or timed-out worker's text recorded as such
    and the rest of its batch given to a new worker."""
    pending = [all_texts[i:i + BATCH] for i in range(0, len(all_texts), BATCH)]
    records = {}
    running = {}
    sel = selectors.DefaultSelector()

    def launch(batch):
        err = tempfile.TemporaryFile()  # a file, not a pipe: a chatty worker never blocks on it
        p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=err, text=True)
        p.stdin.write("".join(json.dumps(t) + "\n" for t in batch))
        p.stdin.close()
        state = {"proc": p, "err": err, "batch": batch, "current": None, "since": time.monotonic(), "buf": ""}
        running[p.stdout.fileno()] = state
        sel.register(p.stdout, selectors.EVENT_READ, state)

    def finish(state, failure):
        p = state["proc"]
        sel.unregister(p.stdout)
        del running[p.stdout.fileno()]
        if p.poll() is None:
            p.kill()
        p.wait()
        state["err"].seek(0)
        err = state["err"].read()[-400:].decode(errors="replace")
        state["err"].close()
        p.stdout.close()
        rest = [t for t in state["batch"] if t not in records]
        # A worker that ended between texts is charged with the next one, so
        # that a worker failing at its start cannot be launched for ever.
        current = state["current"] or (rest[0] if rest else None)
        if failure and current is not None:
            records[current] = {"text": current, "result": failure, "error": f"exit {p.returncode}: {err}",
                                "seconds": time.monotonic() - state["since"], "peak": 0}
            rest = [t for t in rest if t != current]
        if rest:
            pending.insert(0, rest)

    while pending or running:
        while pending and len(running) < jobs:
            launch(pending.pop(0))
        for key, _ in sel.select(timeout=0.5):
            state = key.data
            chunk = os.read(key.fileobj.fileno(), 1 << 16).decode()
            if not chunk:
                finish(state, "crash")
                continue
            state["buf"] += chunk
            *lines, state["buf"] = state["buf"].split("\n")
            for line in lines:
                msg = json.loads(line)
                if "start" in msg:
                    state["current"], state["since"] = msg["start"], time.monotonic()
                else:
                    records[msg["text"]] = msg
                    state["current"] = None
        now = time.monotonic()
        for state in list(running.values()):
            if state["current"] is not None and now - state["since"] > TIMEOUT:
                finish(state, "timeout")
    return [records[t] for t in all_texts]


def test_every_text_at_huge_arguments_runs_bounded_by_its_rows():
    all_texts = texts()
    assert len(all_texts) > 500
    jobs = max(1, min(8, len(os.sched_getaffinity(0))))
    records = run_all(all_texts, jobs)
    bad = [r for r in records
           if r["result"] not in ("ok", "refused") or r["peak"] > PEAK_BYTES or r["seconds"] > SLOW]
    # Integer arguments the binder takes must run: at least some of each value.
    for v in HUGE:
        assert any(r["result"] == "ok" and str(v) in r["text"] for r in records), v
    worst = max(records, key=lambda r: (r["peak"], r["seconds"]))
    slowest = max(records, key=lambda r: r["seconds"])
    print(f"\n{len(records)} texts; largest peak {worst['peak'] / 2**20:.1f} MB ({worst['text']}), "
          f"slowest {slowest['seconds']:.2f} s ({slowest['text']})")
    assert not bad, "\n".join(
        f"{r['text']}: {r['result']} {r['error'] or ''} peak {r['peak'] / 2**20:.1f} MB, {r['seconds']:.2f} s"
        for r in bad)


if __name__ == "__main__" and "--worker" in sys.argv:
    worker()

"""The README's first session is examples/first_session.py: the script must run
to the end, and every code block of the README's "First session" section must
be the script's own lines, so that neither can drift from the other."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
SCRIPT = ROOT / "examples" / "first_session.py"


def readme_blocks():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## First session", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


def test_first_session_runs(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT)], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    # The steps the README promises, in its order: the refused directive, the
    # canonical name, the refused print of a stale frame, then the frame with the
    # appended bars once fulfilled.
    promised = ['column "close" not found', "macd.signal", "frame has stale computed (directive) columns"]
    positions = [out.find(text) for text in promised]
    assert -1 not in positions and positions == sorted(positions), out
    assert out.rfind("2024-04-02 10:30:00  190.84") > positions[-1], out


def test_readme_shows_the_script():
    script = SCRIPT.read_text(encoding="utf-8").splitlines()
    blocks = readme_blocks()
    assert len(blocks) >= 5
    at = 0
    for block in blocks:
        for line in block.splitlines():
            if not line.strip():
                continue
            try:
                at = script.index(line, at) + 1
            except ValueError:
                raise AssertionError(f"README line not in examples/first_session.py (in order): {line!r}")

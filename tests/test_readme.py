"""The README's quick start shows what the example really prints, so that
its line numbers and messages cannot go stale."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
EXAMPLE = ROOT / "examples" / "quickstart.py"


def shown_output():
    text = README.read_text()
    after = text.split("it prints the following", 1)[1]
    return after.split("```\n", 2)[1]


@pytest.mark.skipif(not EXAMPLE.exists(), reason="runs from a source tree")
@pytest.mark.refleak_once("runs the example in a fresh interpreter")
def test_quick_start_prints_what_the_readme_shows():
    run = subprocess.run([sys.executable, str(EXAMPLE.relative_to(ROOT))], cwd=ROOT, capture_output=True, text=True,
                         timeout=120)
    printed = run.stdout + run.stderr
    # What differs from one machine to the next: where the clone is, and the PID.
    printed = printed.replace(str(ROOT), "/src/orbex")
    printed = re.sub(r"PID-\d+", "PID-4711", printed)
    assert printed == shown_output()

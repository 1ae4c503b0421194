"""Traceback entries of native functions are frames that debuggers, test
runners, `traceback` and `inspect` read without harm, and that show the
call's arguments as a Python function's frame would.

Reading such a frame has crashed the interpreter, so every read happens in a
fresh interpreter (frame_probe.py, or a pytest run) and a crash fails the
test instead of ending the session.
"""

import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

PROBE = Path(__file__).with_name("frame_probe.py")
# Only a hung interpreter waits this long.
DEADLINE = 60

# Each case fails inside one native function; frame_probe.CASES builds them.
CASES = [
    "Lockable.locked",
    "locked",
    "LockableMeta method",
    "Lockable.acquire",
    "Lockable.release",
    "LockableMeta.__new__",
    "Pcall.__init__",
    "Pcall._build_arguments",
    "ChildLabor.__init__",
    "ChildLabor.run",
]

# The first four read the traceback once. The others watch the failing call,
# reading every frame they are shown and, at each exception event, the
# traceback so far and a faulthandler dump of the stack; then all four
# readers run while they are still active.
TOOLS = [
    "frame",
    "inspect",
    "traceback",
    "pdb",
    "settrace",
    "setprofile",
    pytest.param("monitoring", marks=pytest.mark.skipif(
        not hasattr(sys, "monitoring"), reason="sys.monitoring exists from 3.12 on")),
]


def run_python(args, cwd):
    """Run the current interpreter on `args`; fail if it dies by a signal or hangs."""
    command = [sys.executable, "-X", "faulthandler", *map(str, args)]
    # Own session: a hung run is killed together with any child it forked.
    proc = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"{' '.join(command[3:])}: still running after {DEADLINE}s\n{out}\n{err}")
    if proc.returncode < 0:
        pytest.fail(f"{' '.join(command[3:])}: interpreter killed by {signal.Signals(-proc.returncode).name}\n{err}")
    return proc.returncode, out, err


@pytest.mark.refleak_once("its work runs in a fresh interpreter")
@pytest.mark.parametrize("tool", TOOLS)
@pytest.mark.parametrize("case", CASES)
def test_tools_read_the_native_frame_as_a_python_one(case, tool, tmp_path):
    code, out, err = run_python([PROBE, case, tool], tmp_path)
    assert code == 0 and out, f"probe failed ({code}):\n{out}\n{err}"
    report = json.loads(out.splitlines()[-1])
    expected = report["expected"]
    for view in report["views"]:
        reader = view.pop("tool")
        # Names, place and bound parameters, as far as the reader shows them;
        # the line is the def line, since no statement of the body is known.
        assert view == {key: expected[key] for key in view}, reader


LOCK_FORMS_FAILING = '''
import pytest
from orbex.async_.synchronize import Lockable, LockableMeta, locked


class Shown:
    def __repr__(self):
        return f"<{type(self).__name__} marker>"


class ViaLockable(Shown, Lockable):
    @Lockable.locked
    def check(this, value):
        assert value == 0


class ViaLocked(Shown):
    @locked
    def check(this, value):
        assert value == 0


class ViaMeta(Shown, metaclass=LockableMeta):
    def check(this, value):
        assert value == 0


@pytest.mark.parametrize("cls", [ViaLockable, ViaLocked, ViaMeta])
def test_check(cls):
    cls().check(1)
'''


@pytest.mark.refleak_once("its work runs in a fresh interpreter")
def test_pytest_reports_failures_inside_every_lock_form(tmp_path):
    (tmp_path / "test_lock_forms.py").write_text(LOCK_FORMS_FAILING)
    code, out, err = run_python(
        ["-m", "pytest", "-p", "no:cacheprovider", "--showlocals", "--tb=long", "test_lock_forms.py"], tmp_path)
    assert code == 1, f"{out}\n{err}"
    assert "3 failed" in out
    header = r"^_{3,} test_check\[(\w+)\] _{3,}$"
    sections = dict(re.findall(rf"{header}(.*?)(?=^_{{3,}} test_check|^={{3,}} )", out, re.S | re.M))
    assert sorted(sections) == ["ViaLockable", "ViaLocked", "ViaMeta"], out
    for name, text in sections.items():
        # The method calls its instance `this`: `self` is the wrapper's.
        assert re.search(rf"^self\s+= <{name} marker>$", text, re.M), text
        assert re.search(r"^args\s+= \(1,\)$", text, re.M), text
        assert re.search(r"^kwargs\s+= \{\}$", text, re.M), text

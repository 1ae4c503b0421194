"""The Python quoted above each C++ function is its twin's code, word for
word: a quote that drifted from the twin, or pseudo-code, fails here.

A quote is a block of `//` comment lines whose first line starts a Python
definition (`def`, `class`, a decorator) and whose further lines are
indented; it must occur as consecutive lines of the twin, at any indent.
A quote may leave out the docstrings (the C++ holds them where it declares
the function).
"""

import ast
import pathlib
import re

import pytest

import twins

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = {
    "fanrun": ROOT / "native/async_/fanrun",
    "synchronize": ROOT / "native/async_/synchronize",
}
# The wheel job runs a copy of tests/ with no C++ sources beside it: nothing
# to read there.
pytestmark = pytest.mark.skipif(
    not all(directory.is_dir() for directory in SOURCES.values()), reason="the C++ sources are not beside the tests"
)
START = re.compile(r"^// (def |class |@)")
CONTINUE = re.compile(r"^// (    |def |class |@)")


def quotes(path):
    """(line number, [quoted lines]) of every quote in a C++ file."""
    found, block = [], None
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if block is not None and CONTINUE.match(line):
            block[1].append(line[3:])
            continue
        if block is not None:
            found.append(block)
            block = None
        if START.match(line):
            block = (number, [line[3:]])
    if block is not None:
        found.append(block)
    return found


def without_docstrings(text):
    lines = text.splitlines()
    drop = set()
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and ast.get_docstring(node):
            first = node.body[0]
            drop.update(range(first.lineno - 1, first.end_lineno))
    return [line for number, line in enumerate(lines) if number not in drop]


def occurs(block, twin_lines):
    for start, line in enumerate(twin_lines):
        indent = len(line) - len(line.lstrip(" "))
        if line[indent:] != block[0]:
            continue
        candidate = twin_lines[start : start + len(block)]
        if len(candidate) == len(block) and all(
            t[:indent].strip() == "" and t[indent:] == q for t, q in zip(candidate, block)
        ):
            return True
    return False


CASES = [
    pytest.param(name, path, number, block, id=f"{path.name}:{number}")
    for name, directory in SOURCES.items()
    for path in sorted(directory.glob("*.[ch]pp"))
    for number, block in quotes(path)
]


@pytest.mark.parametrize("name, path, number, block", CASES)
def test_quote_is_the_twins_code(name, path, number, block):
    text = twins.source(name)
    assert occurs(block, text.splitlines()) or occurs(block, without_docstrings(text)), f"{path.name}:{number} quotes Python that tests/twins/{name}.py does not hold:\n" + "\n".join(block)


@pytest.mark.parametrize("name", SOURCES)
def test_each_module_quotes_its_twin(name):
    assert sum(1 for path in SOURCES[name].glob("*.[ch]pp") for _ in quotes(path)) >= 5

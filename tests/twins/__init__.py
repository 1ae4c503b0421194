"""The Python versions of the native modules: what each module's C++ stands
for, function by function, in the same order and with the same names.

`load(name)` runs one as a fresh module that answers to the native module's
own name (its classes, functions and logger carry the same names), without
replacing the native module in `sys.modules`.
"""

import functools
import pathlib
import types

HERE = pathlib.Path(__file__).parent


def source(name):
    return (HERE / f"{name}.py").read_text()


def load(name):
    """A fresh module running tests/twins/<name>.py as orbex.async_.<name>."""
    path = HERE / f"{name}.py"
    module = types.ModuleType(f"orbex.async_.{name}")
    module.__file__ = str(path)
    module.__package__ = "orbex.async_"
    exec(compile(path.read_text(), str(path), "exec"), vars(module))
    return module


# One module per name for the whole test run: a twin registers process-wide
# hooks (an at-fork handler) that stay for good.
shared = functools.cache(load)

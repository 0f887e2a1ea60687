"""Load simulation waveform traces and query them.

    import wavequery
    trace = wavequery.open("run.fst")                 # VCD, FST, GHW, FSDB, VPD, WLF or SHM
    wavequery.find(trace, "top.valid && !top.ready")  # time indices where it holds
    wavequery.check(trace, "@(posedge top.clk) top.req |-> ##[1:4] top.ack")
"""

import importlib as _importlib
import sys as _sys
import types as _types

from ._core import Array, Progress, PyExpr, PyTrace
from .formats import detect, open
from .trace import Trace, UnknownSignalError

# The rest is imported on first use, so that a script that only loads a trace
# does not pay for the modules of conditions, comparisons and regressions.
_LAZY = {
    "condition": ["CheckResult", "ConditionError", "Failure", "check", "compile", "count", "find", "referenced_names"],
    "frames": ["to_pandas"],
    "waves": ["render"],
    "regress": ["Match", "ScanResult", "scan"],
    "diff": ["DiffResult", "Difference", "SignalDiff", "diff"],
}
_LAZY_NAMES = {name: module for module, names in _LAZY.items() for name in names}


def __getattr__(name):
    module = _LAZY_NAMES.get(name)
    if module is None and name not in _LAZY:
        raise AttributeError(f"module 'wavequery' has no attribute {name!r}")
    loaded = _importlib.import_module(f".{module or name}", __name__)
    value = loaded if module is None else getattr(loaded, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY_NAMES) | set(_LAZY))


class _Package(_types.ModuleType):
    # Importing the module wavequery.diff binds it on the package, where the
    # name means the function.
    def __setattr__(self, name, value):
        if name == "diff" and isinstance(value, _types.ModuleType):
            value = value.diff
        super().__setattr__(name, value)


_sys.modules[__name__].__class__ = _Package

__version__ = "0.1.0"

__all__ = ["open", "Trace", "UnknownSignalError", "PyTrace", "PyExpr", "Array", "Progress", "detect", "compile",
           "find", "count", "check", "CheckResult", "Failure", "ConditionError", "to_pandas", "referenced_names", "scan",
           "ScanResult", "Match", "render", "diff", "DiffResult", "SignalDiff", "Difference"]

"""Load simulation waveform traces and query them.

    import wavequery
    trace = wavequery.open("run.fst")                 # VCD, FST, GHW, FSDB, VPD, WLF or SHM
    wavequery.find(trace, "top.valid && !top.ready")  # time indices where it holds
    wavequery.check(trace, "@(posedge top.clk) top.req |-> ##[1:4] top.ack")
"""

from ._core import Array, Progress, PyExpr, PyTrace
from .condition import CheckResult, ConditionError, Failure, check, compile, count, find, referenced_names
from .formats import detect, open
from .trace import Trace, UnknownSignalError
from .frames import to_pandas
from .waves import render
from .regress import Match, ScanResult, scan
from .diff import DiffResult, Difference, SignalDiff, diff

__version__ = "0.1.0"

__all__ = ["open", "Trace", "UnknownSignalError", "PyTrace", "PyExpr", "Array", "Progress", "detect", "compile",
           "find", "count", "check", "CheckResult", "Failure", "ConditionError", "to_pandas", "referenced_names", "scan",
           "ScanResult", "Match", "render", "diff", "DiffResult", "SignalDiff", "Difference"]

"""The default mode: in this process, or in a child that Ctrl-C stops.

A call into the library cannot be stopped from inside the process that runs
it. Python acts on Ctrl-C (SIGINT) between two steps of its own, and the
call is one step that lasts until the library returns. A worker thread would
not help: the main thread could raise KeyboardInterrupt at once, but the
library would go on using every core and writing into the arrays, and the
next call would wait for it. Only a separate process can be stopped.

So where someone can press Ctrl-C (a notebook, an interactive interpreter,
a program in a terminal) the default mode runs every call that is not quick
in the isolated child (``_isolate.py``): Ctrl-C kills the child at once,
the call raises KeyboardInterrupt and the interpreter goes on as before. The
child costs a few hundredths of a second to start and a copy of the arrays,
so quick calls, and every call of a batch job (no terminal), still run in
this process. Calls whose arrays would not fit twice into the memory left
also stay in this process; Ctrl-C then takes effect when the call ends.
"""

from __future__ import annotations

import sys

from . import validate as V

# A call below all three runs in well under a tenth of a second here.
QUICK_PARTICLES = 20_000
QUICK_CELLS = 1 << 20
QUICK_KERNEL_WORK = 2e7


def can_interrupt() -> bool:
    """Whether someone can press Ctrl-C: a notebook kernel, an interactive
    interpreter, or a terminal on standard input or standard error."""
    if "ipykernel" in sys.modules or hasattr(sys, "ps1") or sys.flags.interactive:
        return True
    for stream in (sys.stdin, sys.stderr):
        try:
            if stream is not None and stream.isatty():
                return True
        except (AttributeError, ValueError):
            pass
    return False


def quick(particles: int, stages: int, cells: int, kernel_work: float | None) -> bool:
    """Whether a call is too small to be worth a child process."""
    return (particles * max(stages, 1) < QUICK_PARTICLES and cells < QUICK_CELLS
            and (kernel_work or 0.0) < QUICK_KERNEL_WORK)


def run_isolated(particles: int, stages: int, cells: int, kernel_work: float | None,
                 shared_bytes: int) -> bool:
    """The default mode's choice for one call (see the module's text)."""
    if not can_interrupt() or quick(particles, stages, cells, kernel_work):
        return False
    have = V.available_memory()
    return have is None or 2 * shared_bytes <= have

"""Calls into the Python front end, with failures turned into one-line errors."""

from __future__ import annotations

import sys
import time

import numpy as np

from .. import pipeline as api
from ..pipeline.snapshot import type_lengths
from .._binding.isolate import LibraryExit, isolated_setting
from .._binding.lib import LibraryNotFoundError
from .errors import CliError, one_line
from .report import fmt_time, say


def isolated() -> bool:
    """Command-line calls run in a child process unless VANTORIX_ISOLATED=0:
    a library exit (a failed allocation) then becomes a message instead of a silent end."""
    return isolated_setting(True)


def library_call(fn, *a, **kw):
    """A front-end call whose failures are the user's to act on, as CliError."""
    try:
        return fn(*a, **kw)
    except LibraryExit as e:
        raise CliError(f"the library stopped with status {e.status}: {one_line(e)}") from None
    except LibraryNotFoundError as e:
        raise CliError(one_line(e)) from None
    except ValueError as e:
        raise CliError(one_line(e)) from None


def progress():
    """A progress bar for long calls on a terminal; none into a pipe or a log."""
    return None if sys.stderr.isatty() else False


def compute_hsml(snap, ngb, hmax, verbose=False, box=None):
    """A snapshot's smoothing lengths: its stored ones kept, zeros (or all, when it has
    none) computed, each particle type's from its own particles; minimum-image ones in a
    periodic ``box``."""
    return library_call(type_lengths, snap, ngb, hmax, box, verbose=verbose, progress=progress(),
                        isolated=isolated())


def filled_hsml(snap, args, box=None):
    """The snapshot's smoothing lengths, missing ones computed (minimum image in a
    periodic *box*) and the time that took reported."""
    hsml = snap.hsml
    if hsml is None or not np.all(hsml > 0):
        t0 = time.perf_counter()
        hsml = compute_hsml(snap, args.ngb, args.hmax, args.verbose, box=box)
        say(f"smoothing lengths from {args.ngb} neighbours in {fmt_time(time.perf_counter() - t0)}")
    return hsml


def render(*a, **kw):
    """:func:`vantorix.render` with the command line's progress and mode."""
    return library_call(api.render, *a, progress=progress(), isolated=isolated(), **kw)

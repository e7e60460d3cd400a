"""Ctrl-C that ends the command wherever it lands.

Python reports and then drops an exception raised where it cannot propagate
(a weakref callback or a finaliser, such as matplotlib's, run by the garbage
collector): a Ctrl-C landing there would be lost and a long movie would go
on. Such a KeyboardInterrupt is raised again, in the code the callback
interrupted.
"""

from __future__ import annotations

import _thread
import contextlib
import signal
import sys
import threading

#: Seconds after the hook that the interrupt arrives again.
REDELIVER_AFTER = 0.01


@contextlib.contextmanager
def interrupts_kept():
    """Within it, a KeyboardInterrupt dropped as unraisable is delivered again."""
    previous = sys.unraisablehook

    def hook(unraisable):
        if (issubclass(unraisable.exc_type, KeyboardInterrupt)
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            # From another thread, so that the handler runs once this hook and
            # the callback have returned (should it land in one again, this
            # repeats).
            later = threading.Timer(REDELIVER_AFTER, _thread.interrupt_main)
            later.daemon = True
            later.start()
        else:
            previous(unraisable)

    sys.unraisablehook = hook
    try:
        yield
    finally:
        sys.unraisablehook = previous

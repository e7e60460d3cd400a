"""Running one library call in a child process.

The library ends the whole process on a few failures (node budget,
allocations). In isolated mode the call runs in a fresh child interpreter
(``child.py``); the arrays live in one anonymous shared buffer that both
processes map, so nothing is pickled and the results are simply copied back.
If the child dies, :class:`LibraryExit` (a ``RuntimeError``) carries the
library's last message and the exit status.
"""

from __future__ import annotations

import json
import mmap
import os
import signal
import subprocess
import sys
import tempfile

import numpy as np

from . import capture as _capture
from .mirror import NARGS, exit_meaning

_CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child.py")
_ALIGN = 64


class LibraryExit(RuntimeError):
    """The library ended the (child) process.

    Attributes:
        status: the exit status (see include/vantorix.h), or the negative
            signal number if the child was killed by a signal.
        output: everything the library wrote to standard output.
    """

    def __init__(self, message, status, output=""):
        super().__init__(message)
        self.status = status
        self.output = output


ISOLATED_VAR = "VANTORIX_ISOLATED"
_YES = ("1", "true", "yes", "on")
_NO = ("0", "false", "no", "off")


def isolated_setting(default):
    """The mode that the ``VANTORIX_ISOLATED`` setting selects.

    1/true/yes/on isolates, 0/false/no/off runs in-process, and anything
    else (unset included) gives ``default``. The two front ends differ only
    in that default: the Python API decides per call (None: in-process, or
    isolated for long calls where Ctrl-C can be pressed, ``interrupt.py``),
    the command line isolates (a failed allocation then becomes a message
    instead of a silent end).
    """
    value = os.environ.get(ISOLATED_VAR, "").strip().lower()
    if value in _YES:
        return True
    if value in _NO:
        return False
    return default


def default_isolated() -> bool | None:
    """Mode of a Python call that passes ``isolated=None``; None leaves the
    choice to the call (``interrupt.run_isolated``)."""
    return isolated_setting(None)


def _shared_fd(size: int) -> int:
    if hasattr(os, "memfd_create"):
        fd = os.memfd_create("vantorix", 0)
    else:  # an unlinked temporary file serves as well
        handle = tempfile.TemporaryFile()
        fd = os.dup(handle.fileno())
        handle.close()
    os.ftruncate(fd, size)
    return fd


def _describe_exit(returncode: int, output: str, stderr: str, dropped: int = 0) -> str:
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        why = f"killed by {name}"
        if -returncode == signal.SIGKILL:
            why += " (the out-of-memory killer does this)"
    else:
        meaning = exit_meaning(returncode)
        why = f"exit status {returncode}: {meaning}"
    lines = [ln for ln in output.splitlines() if ln.strip()]
    tail = "\n".join(lines[-3:])
    msg = f"the library ended the child process ({why})"
    if tail:
        left_out = f" ({dropped} earlier lines of it are not kept)" if dropped else ""
        msg += f"\nlast output{left_out}:\n{tail}"
    if stderr.strip():
        msg += f"\nstandard error:\n{stderr.strip()}"
    return msg


def run(library: str, arrays: dict[int, np.ndarray], ints: dict[int, int],
        floats: dict[int, float], sink: _capture.OutputSink, argc: int = NARGS) -> None:
    """Call the library in a child, with ``arrays`` shared and written back.

    Every array must be C-contiguous; after a successful call each
    writeable one holds what the library left in it (read-only ones must be
    slots the library only reads).
    """
    offsets = {}
    size = 0
    for slot, arr in arrays.items():
        offsets[slot] = size
        size += -(-max(arr.nbytes, 1) // _ALIGN) * _ALIGN
    size = max(size, _ALIGN)

    fd = _shared_fd(size)
    status_r, status_w = os.pipe()
    buf = mmap.mmap(fd, size)
    raw = view = None
    views: dict[int, np.ndarray] = {}
    try:
        raw = np.frombuffer(buf, dtype=np.uint8)
        for slot, arr in arrays.items():
            view = raw[offsets[slot]:offsets[slot] + arr.nbytes].view(arr.dtype).reshape(arr.shape)
            view[...] = arr
            views[slot] = view
        job = {"library": library, "size": size, "nargs": NARGS, "argc": argc,
                "arrays": offsets, "ints": ints, "floats": floats}

        proc = subprocess.Popen([sys.executable, "-I", "-S", _CHILD, str(fd), str(status_w)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, pass_fds=(fd, status_w))
        os.close(status_w)
        status_w = -1
        out_thread = _capture.pump(proc.stdout.fileno(), sink)
        err = _capture.BoundedText(tail=64 * 1024)
        err_thread = _capture.pump(proc.stderr.fileno(), err)
        try:
            try:
                proc.stdin.write(json.dumps(job).encode())
                proc.stdin.close()
            except BrokenPipeError:
                pass  # the child died at once; its status tells why
            proc.wait()
        except BaseException:  # KeyboardInterrupt included: do not leave it running
            proc.kill()
            proc.wait()
            raise
        finally:
            out_thread.join()
            err_thread.join()
            proc.stdout.close()
            proc.stderr.close()
            sink.close()
        report = os.read(status_r, 4096)
        if report.startswith(b"setup "):
            raise RuntimeError("the isolated child could not call the library: "
                               + report[6:].decode("utf-8", "replace"))
        if proc.returncode != 0 or not report.startswith(b"ok"):
            status = proc.returncode if proc.returncode != 0 else 0
            output = sink.text
            raise LibraryExit(_describe_exit(status, output, err.text(), sink.dropped_lines),
                              status, output)
        for slot, arr in arrays.items():
            if arr.flags.writeable:  # a read-only input is one the library only reads
                arr[...] = views[slot]
    finally:
        views.clear()
        raw = view = None  # drop every export of the buffer before closing it
        buf.close()
        os.close(fd)
        os.close(status_r)
        if status_w >= 0:
            os.close(status_w)

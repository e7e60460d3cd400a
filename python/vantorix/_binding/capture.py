"""The library's standard output: capture, progress bar, pass-through, log.

The library writes with C stdio to file descriptor 1, so Python-level
redirection (``contextlib.redirect_stdout``) does not see it. In-process
calls swap fd 1 for a pipe around the call; isolated calls read the child's
stdout pipe. Either way the bytes go through one :class:`OutputSink`.
"""

from __future__ import annotations

import logging
import os
import sys
import threading
from contextlib import contextmanager

from . import lib as _lib
from .mirror import DOTS_PREFIX, MARK_LINES

logger = logging.getLogger("vantorix")

#: Seconds a call runs before its progress bar appears (progress=None).
PROGRESS_DELAY = 0.5



def interactive() -> bool:
    """Whether someone watches: stderr is a terminal, or we run in a notebook."""
    try:
        if sys.stderr.isatty():
            return True
    except (AttributeError, ValueError):
        pass
    return "ipykernel" in sys.modules


class OutputSink:
    """Collects the library's output and turns its marks into progress.

    Args:
        verbose: write every byte through to Python's stdout as it arrives.
        progress: True always shows a bar, False never, None shows one only
            where someone watches (a terminal or a notebook) and only for
            calls that last longer than :data:`PROGRESS_DELAY` seconds.
            Never shown together with ``verbose``.
        total: marks expected over the whole call (for the bar's length).
        passthrough: callable receiving raw bytes when ``verbose``.
    """

    def __init__(self, verbose=False, progress=None, total=0, passthrough=None, desc="vantorix"):
        self.verbose = verbose
        self._passthrough = passthrough
        self._chunks: list[bytes] = []
        self._line = bytearray()
        self._mark: str | None = None
        self.marks = 0
        self._bar = None
        wanted = progress if progress is not None else interactive()
        if not verbose and wanted and total > 0:
            try:
                from tqdm import tqdm
            except ImportError:  # progress is a convenience, not a requirement
                tqdm = None
            if tqdm is not None:
                self._bar = tqdm(total=total, desc=desc, unit="mark", leave=False,
                                 delay=0 if progress else PROGRESS_DELAY, file=sys.stderr)

    def feed(self, data: bytes) -> None:
        if not data:
            return
        self._chunks.append(data)
        if self.verbose and self._passthrough is not None:
            self._passthrough(data)
        new_marks = 0
        for ch in data.decode("latin-1"):
            if ch == "\n":
                self._end_line()
                continue
            self._line.append(ord(ch))
            if self._mark is not None and ch == self._mark:
                new_marks += 1
        if new_marks:
            self.marks += new_marks
            if self._bar is not None:
                self._bar.update(new_marks)

    def _end_line(self) -> None:
        line = self._line.decode("utf-8", "replace")
        self._line.clear()
        if self._mark is None:
            logger.debug("%s", line)
            if line in MARK_LINES:
                self._mark = MARK_LINES[line]
            elif line.startswith(DOTS_PREFIX):
                self._mark = "."
        else:
            self._mark = None  # the line of marks has ended
            if line.strip(".x"):
                logger.debug("%s", line)  # warnings that ran into the marks

    def close(self) -> None:
        if self._line:
            self._end_line()
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    @property
    def text(self) -> str:
        """Everything the library wrote so far, decoded."""
        return b"".join(self._chunks).decode("utf-8", "replace")


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def python_stdout_writer(saved_fd: int | None):
    """A writer for pass-through: Python's stdout, unless that is fd 1 itself
    (then ``saved_fd``, the real fd 1 while it is redirected)."""
    stream = sys.stdout
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):
        fd = None
    if fd == 1 and saved_fd is not None:
        return lambda data: _write_all(saved_fd, data)
    if fd == 1:
        return lambda data: _write_all(1, data)

    def write(data: bytes) -> None:
        stream.write(data.decode("utf-8", "replace"))
        stream.flush()

    return write


def pump(fd: int, sink: OutputSink) -> threading.Thread:
    """Start a thread feeding everything read from ``fd`` into ``sink``."""

    def run():
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            if not data:
                break
            sink.feed(data)

    thread = threading.Thread(target=run, name="vantorix-stdout", daemon=True)
    thread.start()
    return thread


@contextmanager
def capture_fd1(verbose=False, progress=None, total=0, desc="vantorix"):
    """Redirect file descriptor 1 into an :class:`OutputSink` for the block.

    Whatever else writes to fd 1 meanwhile (another thread) lands there too.
    """
    try:
        sys.stdout.flush()
    except (AttributeError, OSError, ValueError):
        pass
    _lib.flush_c_stdio()
    closed = False
    try:
        saved = os.dup(1)
    except OSError:  # no stdout at all (a daemon): hold fd 1 on /dev/null meanwhile
        closed = True
        fd = os.open(os.devnull, os.O_WRONLY)
        if fd != 1:
            os.dup2(fd, 1)
            os.close(fd)
        saved = os.dup(1)
    read_end, write_end = os.pipe()
    sink = OutputSink(verbose, progress, total, python_stdout_writer(saved), desc)
    thread = pump(read_end, sink)
    os.dup2(write_end, 1)
    os.close(write_end)
    try:
        yield sink
    finally:
        _lib.flush_c_stdio()
        os.dup2(saved, 1)  # closes the pipe's last write end: the reader sees EOF
        thread.join()
        os.close(saved)  # only now: pass-through writes to it until the end
        if closed:
            os.close(1)
        os.close(read_end)
        sink.close()

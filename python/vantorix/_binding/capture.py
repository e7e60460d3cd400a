"""The library's standard output: capture, progress bar, pass-through, log.

The library writes with C stdio to file descriptor 1, so Python-level
redirection (``contextlib.redirect_stdout``) does not see it. In-process
calls swap fd 1 for a pipe around the call; isolated calls read the child's
stdout pipe. Either way the bytes go through one :class:`OutputSink`, which
keeps a bounded part of them (:class:`BoundedText`): a library that floods its
output (a warning per pixel) costs no more memory than a quiet one.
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
#: Bytes of the library's output kept from its start and from its end.
HEAD_BYTES = 64 * 1024
TAIL_BYTES = 1024 * 1024


class BoundedText:
    """The first *head* and the last *tail* bytes of a stream, cut at line ends, and
    how many lines between them were left out."""

    def __init__(self, head=None, tail=None):
        self._head_size = HEAD_BYTES if head is None else head
        self._tail_size = TAIL_BYTES if tail is None else tail
        self._head = bytearray()
        self._tail: bytearray | None = None   # None while the head still fills
        self._dropped_lines = 0
        self._dropped_bytes = 0
        self._dropped_line_end = True          # whether the bytes left out end a line

    def feed(self, data: bytes) -> None:
        if self._tail is None:
            self._head += data
            if len(self._head) <= self._head_size:
                return
            cut = self._head.rfind(b"\n", 0, self._head_size) + 1 or self._head_size
            self._tail = self._head[cut:]
            del self._head[cut:]
        else:
            self._tail += data
        if len(self._tail) > 2 * self._tail_size:  # trimmed now and then: amortised
            self._drop(len(self._tail) - self._tail_size)

    def _drop(self, k: int) -> None:
        self._dropped_lines += self._tail.count(b"\n", 0, k)
        self._dropped_bytes += k
        self._dropped_line_end = self._tail[k - 1:k] == b"\n"
        del self._tail[:k]

    def _kept_tail(self) -> bytes:
        """The last tail bytes from a line's start; drops what comes before them."""
        tail = self._tail
        if len(tail) > self._tail_size:
            self._drop(len(tail) - self._tail_size)
        if self._dropped_bytes and not self._dropped_line_end:
            start = tail.find(b"\n") + 1
            if start:
                self._drop(start)
        return bytes(tail)

    @property
    def dropped_lines(self) -> int:
        """Lines left out so far (a line cut in two counts once)."""
        if self._tail is not None:
            self._kept_tail()
        return self._dropped_lines

    def text(self) -> str:
        """What is kept, with one line in place of what was left out."""
        if self._tail is None:
            return self._head.decode("utf-8", "replace")
        tail = self._kept_tail()
        out = [self._head.decode("utf-8", "replace")]
        if self._dropped_bytes:
            lines, size = self._dropped_lines, self._dropped_bytes
            if self._head and not self._head.endswith(b"\n"):
                out.append("\n")  # a first line longer than the head
            out.append(f"[vantorix: {lines} line{'s' if lines != 1 else ''} ({_size(size)}) of"
                       f" the library's output left out here; the first {_size(self._head_size)}"
                       f" and the last {_size(self._tail_size)} are kept]\n")
        out.append(tail.decode("utf-8", "replace"))
        return "".join(out)


def _size(n: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{n} bytes"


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

    :attr:`text` holds the start and the end of the output (:class:`BoundedText`),
    :attr:`dropped_lines` how many lines between them it left out; with ``verbose``
    every byte has been passed through all the same.
    """

    def __init__(self, verbose=False, progress=None, total=0, passthrough=None, desc="vantorix"):
        self.verbose = verbose
        self._passthrough = passthrough
        self._kept = BoundedText()
        self._line = bytearray()  # the start of the line being read, enough to know it
        self._mark: bytes | None = None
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
        self._kept.feed(data)
        if self.verbose and self._passthrough is not None:
            self._passthrough(data)
        log = logger.isEnabledFor(logging.DEBUG)
        if not log and self._mark is None and not _starts_marks(data):
            # Nothing here to log or count (a flood of warnings): only the line that
            # began before this chunk ends in it, and the last one begins.
            end = data.find(b"\n")
            if end < 0:
                self._extend(data)
                return
            self._extend(data[:end])
            self._end_line(bytes(self._line), log)
            self._line.clear()
            data = data[end + 1:]
            if self._mark is None:
                self._extend(data[data.rfind(b"\n") + 1:])
                return
        new_marks = 0
        pieces = data.split(b"\n")
        last = len(pieces) - 1
        for i, piece in enumerate(pieces):
            if self._mark is not None:
                new_marks += piece.count(self._mark)
            if i == last:
                self._extend(piece)
            elif self._line:
                self._extend(piece)
                self._end_line(bytes(self._line), log)
                self._line.clear()
            else:  # a whole line within this chunk, the common case
                self._end_line(piece[:_LINE_KEPT], log)
        if new_marks:
            self.marks += new_marks
            if self._bar is not None:
                self._bar.update(new_marks)

    def _extend(self, piece: bytes) -> None:
        room = _LINE_KEPT - len(self._line)
        if room > 0:
            self._line += piece[:room]

    def _end_line(self, raw: bytes, log: bool) -> None:
        if self._mark is None:
            if log:
                logger.debug("%s", raw.decode("utf-8", "replace"))
            if raw in _MARK_LINES:
                self._mark = _MARK_LINES[raw]
            elif raw.startswith(_DOTS_PREFIX):
                self._mark = b"."
        else:
            self._mark = None  # the line of marks has ended
            if log and raw.strip(b".x"):
                logger.debug("%s", raw.decode("utf-8", "replace"))  # warnings in the marks

    def live(self) -> bool:
        """Whether the output must be handled as it comes: passed through,
        counted on a bar, or logged line by line."""
        return ((self.verbose and self._passthrough is not None) or self._bar is not None
                or logger.isEnabledFor(logging.DEBUG))

    def close(self) -> None:
        if self._line:
            self._end_line(bytes(self._line), logger.isEnabledFor(logging.DEBUG))
            self._line.clear()
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    @property
    def text(self) -> str:
        """What is kept of the library's output so far, decoded."""
        return self._kept.text()

    @property
    def dropped_lines(self) -> int:
        """Lines of the output that :attr:`text` leaves out."""
        return self._kept.dropped_lines


#: A line's first bytes are all that its handling needs (a line of marks is counted
#: as it comes); more would only let one endless line fill the memory.
_LINE_KEPT = 4096
_MARK_LINES = {line.encode(): mark.encode() for line, mark in MARK_LINES.items()}
_DOTS_PREFIX = DOTS_PREFIX.encode()


def _starts_marks(data: bytes) -> bool:
    """Whether a line of *data* may announce a line of marks."""
    return _DOTS_PREFIX in data or any(line in data for line in _MARK_LINES)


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


def pump(fd: int, sink) -> threading.Thread:
    """Start a thread feeding everything read from ``fd`` into ``sink`` (an
    :class:`OutputSink` or a :class:`BoundedText`)."""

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
def capture_fd1(verbose=False, progress=None, total=0, desc="vantorix", spool=False):
    """Redirect file descriptor 1 into an :class:`OutputSink` for the block.

    Whatever else writes to fd 1 meanwhile (another thread) lands there too.
    ``spool``: the output may wait in an anonymous in-memory file until the
    block ends, when nobody sees it as it comes (no pass-through, no bar, no
    debug log): the same bytes reach the sink in the same order, without a
    reader thread to start, to wake at every flush the library makes while
    its team computes, and to wait for at the end. Callers spool only output
    known to be short (a call whose arguments were checked).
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
    sink = OutputSink(verbose, progress, total, python_stdout_writer(saved), desc)
    spooled = None
    if spool and not sink.live():
        spooled = _spool_file()
    if spooled is not None:
        read_end, write_end, thread = spooled, spooled, None
        os.dup2(spooled, 1)
    else:
        read_end, write_end = os.pipe()
        thread = pump(read_end, sink)
        os.dup2(write_end, 1)
        os.close(write_end)
    try:
        yield sink
    finally:
        _lib.flush_c_stdio()
        os.dup2(saved, 1)  # closes the pipe's last write end: the reader sees EOF
        if thread is not None:
            thread.join()
        else:
            _feed_file(read_end, sink)
        os.close(saved)  # only now: pass-through writes to it until the end
        if closed:
            os.close(1)
        os.close(read_end)
        sink.close()


def _spool_file() -> int | None:
    """An anonymous in-memory file, or None where the system has none."""
    try:
        return os.memfd_create("vantorix-stdout", os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        return None


def _feed_file(fd: int, sink) -> None:
    """Everything written to the file ``fd`` into ``sink``, from its start."""
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        data = os.read(fd, 1 << 20)
        if not data:
            break
        sink.feed(data)

"""Outputs that appear whole or not at all.

An output (a file, or a folder of movie frames) is written under a hidden temporary
name in its own folder, ``.NAME.vtx-tmp-PID@HOST``, and renamed onto its name once
complete, so the previous output stays until the new one replaces it in one step::

    with atomic.Output("image.npy") as out:
        with open(out.temp, "wb") as f:
            np.save(f, image)

The temporary is removed when the block fails, on Ctrl-C, and on SIGTERM or SIGHUP
(which then end the program with status 128 + the signal's number, as a shell reports
them). A process killed outright leaves its temporary behind; the next output made in
that folder removes it, and every other one of this host whose process is gone.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import signal
import socket
import threading

__all__ = ["Output", "check", "clean_stale", "TEMP_TAG"]

TEMP_TAG = ".vtx-tmp-"
_OLD_TAG = ".vtx-old-"  # a folder of frames moved aside while its replacement goes in
_PATTERN = re.compile(r"^\.(?P<name>.+)\.vtx-(?P<kind>tmp|old)-(?P<pid>\d+)@(?P<host>.*)$")
# Signals that end a program at once by default: caught while a temporary exists.
_SIGNALS = tuple(getattr(signal, s) for s in ("SIGTERM", "SIGHUP", "SIGINT")
                 if hasattr(signal, s))

_live: dict = {}     # temporary path -> its Output, while it is being written
_armed: dict = {}    # signal -> the handler it had before ours
_lock = threading.RLock()  # a signal's handler may take it again


def _host() -> str:
    return re.sub(r"[^A-Za-z0-9._-]", "_", socket.gethostname()) or "host"


def _name(target: str, tag: str) -> str:
    folder, name = os.path.split(target)
    return os.path.join(folder, f".{name}{tag}{os.getpid()}@{_host()}")


def _gone(pid: int) -> bool:
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # another user's process: alive
        return False
    return _zombie(pid)


def _zombie(pid: int) -> bool:
    # A killed writer whose parent died too may wait unreaped for a while: it
    # still answers kill(0) but will never write again.
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat.rsplit(")", 1)[-1].split()[:1] == ["Z"]


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def clean_stale(folder) -> None:
    """Remove the temporaries in *folder* left by processes of this host that are gone.

    A folder of frames that was moved aside and whose replacement never went in is put
    back under its name instead.
    """
    host = _host()
    try:
        names = [e.name for e in os.scandir(folder) if e.name.startswith(".")]
    except OSError:
        return
    for entry in names:
        m = _PATTERN.match(entry)
        if not m or m["host"] != host or not _gone(int(m["pid"])):
            continue
        path = os.path.join(folder, entry)
        if m["kind"] == "old":
            target = os.path.join(folder, m["name"])
            if not os.path.lexists(target):
                try:
                    os.rename(path, target)
                    continue
                except OSError:
                    pass
        try:
            _remove(path)
        except OSError:
            pass  # not ours to insist on: the next run tries again


# --------------------------------------------------------------------------- signals

def _on_signal(signum, frame):
    live = list(_live.values())
    for out in live:
        out.discard()
    if not live:  # left armed by a thread that could not disarm: act as if never caught
        signal.signal(signum, _armed.pop(signum, signal.SIG_DFL))
        os.kill(os.getpid(), signum)
        return
    raise SystemExit(128 + signum)


def _arm() -> None:
    if threading.current_thread() is not threading.main_thread():
        return  # handlers belong to the main thread; a kill leaves a stale temporary
    for s in _SIGNALS:
        if s not in _armed and signal.getsignal(s) is signal.SIG_DFL:
            _armed[s] = signal.signal(s, _on_signal)


def _disarm() -> None:
    if threading.current_thread() is not threading.main_thread():
        return
    for s, previous in list(_armed.items()):
        if signal.getsignal(s) is _on_signal:
            signal.signal(s, previous)
        del _armed[s]


# --------------------------------------------------------------------------- renames

def _exchange(a: str, b: str) -> bool:
    """Swap two paths in one step (Linux renameat2); False where that is not offered."""
    try:
        fn = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    at_fdcwd, rename_exchange = -100, 2
    if fn(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP, errno.EXDEV):
        return False
    raise OSError(err, os.strerror(err), b)


def _fsync(path: str, directory=False) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        if not directory:
            raise
    finally:
        os.close(fd)


class Output:
    """One output being written: *temp* is where to write it, renamed onto *path* by
    :meth:`commit`; :meth:`discard` removes it. As a context manager the block's end
    commits, an exception discards.

    *folder* makes the temporary an empty folder (a movie's frames), which replaces a
    folder of the same name as a whole. A symbolic link as *path* is written through:
    the file it points to is replaced. Raises OSError when the temporary cannot be
    made there (folder missing or not writeable, the output an existing folder).
    """

    def __init__(self, path, *, folder=False):
        self.path = os.fspath(path)
        self.folder = folder
        self.target = os.path.realpath(self.path.rstrip(os.sep) or self.path)
        parent = os.path.dirname(self.target)
        if not folder and os.path.isdir(self.target):
            raise OSError(errno.EISDIR, "is a folder", self.path)
        if os.path.lexists(self.target) and not os.access(self.target, os.W_OK):
            # a file kept from writing stays so, though a rename could replace it
            raise OSError(errno.EACCES, "the existing output is not writeable", self.path)
        if folder and os.path.lexists(self.target) and not os.path.isdir(self.target):
            raise OSError(errno.ENOTDIR, "exists and is not a folder", self.path)
        clean_stale(parent)
        self.temp = _name(self.target, TEMP_TAG)
        with _lock:
            if self.temp in _live:
                raise OSError(errno.EBUSY, "being written by this program already", self.path)
            _remove(self.temp)  # this process's own, from before a fork or an exec
            if folder:
                os.mkdir(self.temp, 0o777)
            else:
                os.close(os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            _live[self.temp] = self
            if len(_live) == 1:
                _arm()

    def _forget(self) -> None:
        with _lock:
            if _live.pop(self.temp, None) is not None and not _live:
                _disarm()

    def commit(self) -> None:
        """Rename the complete output onto its name (replacing what was there)."""
        if self.temp not in _live:
            raise OSError(errno.ENOENT, "the output was discarded", self.path)
        try:
            if not self.folder:
                _fsync(self.temp)
                os.replace(self.temp, self.target)
            elif not os.path.lexists(self.target):
                os.rename(self.temp, self.target)
            elif _exchange(self.temp, self.target):
                _remove(self.temp)  # now the folder it replaced
            else:
                self._swap_aside()
        except BaseException:
            self.discard()
            raise
        self._forget()
        _fsync(os.path.dirname(self.target), directory=True)

    def _swap_aside(self) -> None:
        """Replace a folder in two renames, where one exchange is not offered."""
        old = _name(self.target, _OLD_TAG)
        os.rename(self.target, old)
        try:
            os.rename(self.temp, self.target)
        except BaseException:
            os.rename(old, self.target)
            raise
        _remove(old)

    def discard(self) -> None:
        """Remove everything written under the temporary name."""
        if self.temp in _live:
            _remove(self.temp)
            self._forget()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.commit()
        else:
            self.discard()
        return False


def check(path, *, folder=False) -> None:
    """Before any work: the output's folder takes a temporary (made and removed again),
    and stale temporaries there are cleaned. Raises OSError as :class:`Output` does."""
    Output(path, folder=folder).discard()

"""Which files make up a snapshot: one file, a multi-file set, its stem or its folder."""

from __future__ import annotations

import glob
import os
import re

import numpy as np

from .snapshot import SnapshotError, h5py_module, reason

_PIECE = re.compile(r"^(?P<stem>.*)\.(?P<num>\d+)\.(?P<ext>hdf5|h5)$")


def _pieces(stem: str, ext: str) -> list:
    found = []
    for p in glob.glob(glob.escape(stem) + ".*." + ext):
        m = _PIECE.match(p)
        if m and m.group("stem") == stem:
            found.append((int(m.group("num")), p))
    return [p for _, p in sorted(found)]


def snapshot_files(path) -> list:
    """The files of the snapshot that *path* names, in order.

    *path* may be a single file, any file of a multi-file set, the set's stem
    (``snap_010`` for ``snap_010.0.hdf5`` ...), a stem without ``.hdf5``, or a directory
    holding one snapshot. Raises SnapshotError when nothing matches or a piece that the
    header announces is missing.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        cands = sorted(glob.glob(os.path.join(glob.escape(path), "*.hdf5"))
                       + glob.glob(os.path.join(glob.escape(path), "*.h5")))
        stems = {(_PIECE.match(c).group("stem"), _PIECE.match(c).group("ext"))
                 for c in cands if _PIECE.match(c)}
        singles = [c for c in cands if not _PIECE.match(c)]
        if len(stems) == 1 and not singles:
            stem, ext = stems.pop()
            return _check_set(_pieces(stem, ext), stem + ".0." + ext)
        if len(singles) == 1 and not stems:
            return singles
        if len(singles) == 1 and len(stems) == 1 and \
                os.path.splitext(singles[0])[0] == next(iter(stems))[0]:
            return singles  # a virtual file over the set beside its pieces
        if not cands:
            raise SnapshotError(f"{path}: directory holds no .hdf5 snapshot")
        raise SnapshotError(f"{path}: directory holds more than one snapshot; name one file")
    m = _PIECE.match(path)
    if m and os.path.isfile(path):
        return _check_set(_pieces(m.group("stem"), m.group("ext")), path)
    if os.path.isfile(path):
        return [path]
    for ext in ("hdf5", "h5"):
        if os.path.isfile(f"{path}.{ext}"):
            return [f"{path}.{ext}"]
        pieces = _pieces(path, ext)
        if pieces:
            return _check_set(pieces, f"{path}.0.{ext}")
    raise SnapshotError(f"{path}: no such file")


def first_file_passes(path, test) -> bool:
    """Whether ``test`` holds for the open first file of the snapshot *path* names;
    False when there is no such file or it is not HDF5 (a reader's ``claims``)."""
    try:
        with h5py_module().File(snapshot_files(path)[0], "r") as f:
            return test(f)
    except (SnapshotError, OSError):
        return False


def _check_set(pieces: list, named: str) -> list:
    """Every piece that the first file's NumFilesPerSnapshot announces must exist."""
    m = _PIECE.match(named)
    first = f"{m.group('stem')}.0.{m.group('ext')}"
    if first not in pieces:
        raise SnapshotError(f"{first}: no such file (first file of the set)")
    h5py = h5py_module()
    try:
        with h5py.File(first, "r") as f:
            nfiles = f["Header"].attrs.get("NumFilesPerSnapshot") if "Header" in f else None
    except OSError as e:
        raise SnapshotError(f"{first}: not a readable HDF5 file ({reason(e)})") from None
    if nfiles is None:
        return pieces
    nfiles = int(np.asarray(nfiles).ravel()[0])
    stem, ext = m.group("stem"), m.group("ext")
    want = [f"{stem}.{i}.{ext}" for i in range(nfiles)]
    have = set(pieces)
    for w in want:
        if w not in have:
            raise SnapshotError(f"{w}: no such file (the set has NumFilesPerSnapshot={nfiles})")
    return want

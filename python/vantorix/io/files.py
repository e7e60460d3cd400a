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
    holding one snapshot. In a directory, files derived from a snapshot and named after
    it (``snap_010.0.hsml.hdf5``, as yt writes beside ``snap_010.0.hdf5``) and HDF5 files
    that are no snapshot (a group catalogue, say) are left out. Raises SnapshotError when
    nothing matches, when a directory holds more than one snapshot (the message names
    them), or when a piece that the header announces is missing.
    """
    path = os.fspath(path)
    if os.path.isdir(path):
        return _folder_files(path)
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


def without_derived(paths) -> list:
    """*paths* less the files named after another of them or after a multi-file set's
    stem among them (the set's own pieces aside): ``snap_012.0.hsml.hdf5`` beside ``snap_012.0.hdf5``, as other tools
    write what they derive from a snapshot."""
    paths = [os.fspath(p) for p in paths]
    roots = {os.path.splitext(p)[0] for p in paths}
    roots |= {m.group("stem") for m in map(_PIECE.match, paths) if m}
    return [p for p in paths if _PIECE.match(p)
            or not any(os.path.splitext(p)[0].startswith(r + ".") for r in roots)]


def _folder_candidates(path: str) -> list:
    """The snapshots a folder's names suggest, each as (name shown, files to read, first
    file): multi-file sets by stem and single files, less the files named after another
    candidate (``snap.0.hsml.hdf5`` beside ``snap.0.hdf5``) and a virtual file's pieces."""
    cands = sorted(glob.glob(os.path.join(glob.escape(path), "*.hdf5"))
                   + glob.glob(os.path.join(glob.escape(path), "*.h5")))
    sets, singles = {}, []
    for c in cands:
        m = _PIECE.match(c)
        if m:
            sets.setdefault((m.group("stem"), m.group("ext")), []).append(c)
        else:
            singles.append(c)
    kept = set(without_derived(cands))
    singles = [c for c in singles if c in kept]
    out = []
    for (stem, ext), pieces in sorted(sets.items()):
        if f"{stem}.{ext}" in singles:
            continue  # a virtual file over the set beside its pieces: the single file reads it
        first = f"{stem}.0.{ext}"
        out.append((f"{os.path.basename(stem)}.N.{ext} ({len(pieces)} files)", (stem, ext),
                    first if first in pieces else pieces[0]))
    out += [(os.path.basename(c), None, c) for c in singles]
    return out


def _is_snapshot_file(fname: str) -> bool:
    """Whether an HDF5 file holds particles as a snapshot does: a Header with particle
    counts, or a PartType group. Unreadable files count as snapshots, so that reading
    them says what is wrong."""
    try:
        with h5py_module().File(fname, "r") as f:
            if "Header" in f and any(k in f["Header"].attrs
                                     for k in ("NumPart_ThisFile", "NumPart_Total")):
                return True
            return any(k.startswith("PartType") for k in f.keys())
    except OSError:
        return True


def _folder_files(path: str) -> list:
    cands = _folder_candidates(path)
    if len(cands) > 1:  # only then is it worth opening files
        cands = [c for c in cands if _is_snapshot_file(c[2])]
    if not cands:
        raise SnapshotError(f"{path}: directory holds no .hdf5 snapshot")
    if len(cands) > 1:
        names = ", ".join(c[0] for c in cands[:6]) + (", ..." if len(cands) > 6 else "")
        raise SnapshotError(f"{path}: directory holds {len(cands)} snapshots ({names});"
                            " name one file")
    _, stem_ext, first = cands[0]
    if stem_ext is None:
        return [first]
    stem, ext = stem_ext
    return _check_set(_pieces(stem, ext), stem + ".0." + ext)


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

"""Each rank reads its own share of a snapshot: an equal, contiguous range of the
particles in file order. HDF5 sets of every family (the common layout, SWIFT,
EAGLE-style) are read through :mod:`vantorix.io`'s readers as hyperslabs of the
files that hold the range (plain h5py, independent reads), with the same fields,
mass names and units as in one process: a multi-file set is spread over the
ranks by that range, one big file is read in slabs, and no rank reads or holds
another rank's particles. An ``.npz`` (one zip of whole arrays, small by nature)
is read whole on every rank, which keeps its share."""

from __future__ import annotations

import os

import numpy as np

from .. import io as vio
from ..io import hdf5, npz
from . import ranks


def share_bounds(total: int, size: int) -> np.ndarray:
    """First particle of each rank's share, and the total (size + 1 numbers)."""
    return (np.arange(size + 1, dtype=np.int64) * total) // size


def _file_counts(comm, files, part_type):
    """Every file's particles of the type: each rank checks the headers of its
    round-robin files, and all share what they found."""
    rank, size = comm.Get_rank(), comm.Get_size()
    mine = ranks.together(comm, hdf5.file_counts, files, part_type, range(rank, len(files), size))
    counts = [0] * len(files)
    for part in comm.allgather(mine):
        for i, c in part.items():
            counts[i] = c
    return counts


def read_share(path, comm, quantity: str | None = None, part_type=0, physical: bool = False):
    """This rank's share of a snapshot: (Snapshot of its particles, index of its first
    particle, total). Several types (``(0, 4)``) are one set, the types one after the
    other, shared out as one; *physical* turns the values physical (as
    :func:`vantorix.io.read_snapshot` does). Fields read later from the share
    (:func:`vantorix.io.read_velocities`) hold its particles alone. Collective; a fault
    on any rank raises RankFailure on all, naming the rank and the file. ``comm`` None
    reads the whole snapshot."""
    path = os.fspath(path)
    if comm is None:
        snap = vio.read_snapshot(path, quantity=quantity, part_type=part_type, physical=physical)
        return snap, 0, snap.n
    comm = ranks.checked(comm)
    snap, lo, total = ranks.together(comm, _read_on_ranks, path, comm, quantity,
                                     vio.part_types(part_type))
    return (snap.to_physical() if physical else snap), lo, total


def _read_on_ranks(path, comm, quantity, types):
    rank, size = comm.Get_rank(), comm.Get_size()
    reader = ranks.together(comm, vio.reader_for, path)
    if reader is npz:
        snap = ranks.together(comm, vio.read_snapshot, path, quantity, types)
        b = share_bounds(snap.n, size)
        lo, hi = int(b[rank]), int(b[rank + 1])
        for name in ("pos", "mass", "hsml", "quantity"):
            v = getattr(snap, name)
            if v is not None:
                setattr(snap, name, np.ascontiguousarray(v[lo:hi]))
        snap.rows = (lo, hi)
        return snap, lo, int(b[-1])
    files = ranks.together(comm, lambda: vio.snapshot_files(path) if rank == 0 else None)
    files = comm.bcast(files)
    counts = [_file_counts(comm, files, t) for t in types]
    b = share_bounds(sum(map(sum, counts)), size)
    lo, hi = int(b[rank]), int(b[rank + 1])
    snaps, first = [], 0
    for t, c in zip(types, counts):  # this share's rows of each type
        n = sum(c)
        rows = (min(max(lo - first, 0), n), min(max(hi - first, 0), n))
        snaps.append(ranks.together(comm, vio.read_snapshot, path, quantity, t, rows=rows,
                                    counts=c))
        first += n
    snap = snaps[0] if len(types) == 1 else vio.combine(snaps, types)
    return snap, lo, int(b[-1])

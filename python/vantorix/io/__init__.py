"""Reading and writing particle snapshots.

One reader module per snapshot layout, each with the same four names:
``FORMAT`` (its name, as :func:`describe` reports it), ``claims(path)``,
``read(path, quantity, part_type) -> Snapshot`` and ``describe(path,
part_type) -> dict``. :data:`READERS` lists them in the order they are asked;
the first that claims a path reads it, and the generic HDF5 reader, which
claims every path, comes last. A new layout is a new module added to that
list before it.

HDF5 snapshots (one file, any file of a multi-file set ``snap_010.0.hdf5``,
``snap_010.1.hdf5`` ..., the set's stem ``snap_010``, or its directory) and
``.npz`` files are read. Every fault in a file raises :class:`SnapshotError`,
whose message names the file and the field.
"""

from __future__ import annotations

import os

from . import eagle, hdf5, npz, swift
from .fields import VELOCITY_NAMES, read_field, read_velocities
from .files import snapshot_files, without_derived
from .snapshot import HSML_NAMES, Snapshot, SnapshotError, check_values
from .units import unit_label
from .types import combine, part_types
from .writer import write_snapshot

__all__ = ["SnapshotError", "Snapshot", "snapshot_files", "without_derived", "read_snapshot", "describe",
           "unit_label", "write_snapshot", "READERS", "HSML_NAMES", "read_field",
           "read_velocities", "VELOCITY_NAMES"]

#: Snapshot readers, asked in this order whether they read a path.
READERS = (npz, swift, eagle, hdf5)


def reader_for(path: str):
    """The reader module that claims ``path``."""
    return next(r for r in READERS if r.claims(path))


def read_snapshot(path, quantity: str | None = None, part_type=0, *, rows=None, counts=None,
                  physical: bool = False) -> Snapshot:
    """Read the particles of one snapshot.

    *quantity* names the per-particle field to image as a mean (``"Density"``,
    ``"InternalEnergy"``, any dataset; ``"Velocities[2]"`` picks a component and a vector
    field without one gives its length). *part_type* selects ``PartType<k>`` (0: gas), or
    several types read as one set of particles (``(0, 4)``: gas, then stars; see
    :mod:`vantorix.io.types`). *rows* (first, end) reads only those particles, in file
    order over the set (HDF5 layouts read them as hyperslabs of the files that hold
    them); *counts*, each file's particles of the type
    (:func:`vantorix.io.hdf5.file_counts`), spares reading every file's header when
    known; both are for one type. *physical* turns the values physical (a and h applied:
    :meth:`Snapshot.to_physical`). Raises SnapshotError naming the file and field (and a
    particle by its number in the set) on any fault.
    """
    path = os.fspath(path)
    reader = reader_for(path)
    types = part_types(part_type)
    if len(types) > 1 and (reader is npz or rows is not None or counts is not None):
        raise SnapshotError(f"{path}: types {', '.join(map(str, types))} are read together"
                            " only whole, and not from an .npz, which holds one set of particles")
    more = {} if rows is None and counts is None else dict(rows=rows, counts=counts)
    snaps = []
    for t in types:
        snap = reader.read(path, quantity, t, **more)
        snap.format = snap.format or reader.FORMAT
        check_values(snap, 0 if rows is None else int(rows[0]))
        snaps.append(snap)
    snap = snaps[0] if len(types) == 1 else combine(snaps, types)
    return snap.to_physical() if physical else snap


def describe(path, part_type: int = 0) -> dict:
    """Counts, fields, box and units of a snapshot without reading its particle data.

    Returns a dict with ``files``, ``counts`` (particles per type over the set),
    ``fields`` (name -> (shape per particle, dtype)) of ``PartType<part_type>``,
    ``units``, ``box`` (a :class:`vantorix.periodic.Box`, or None), ``box_size`` (its
    largest side), ``time``, ``redshift``, ``mass_table``, ``header`` and ``format``
    (the reader's name).
    """
    path = os.fspath(path)
    return reader_for(path).describe(path, part_type)

"""One more per-particle field of a snapshot already read, in its particle order: a weight
other than the mass, the velocities of a face-on view."""

from __future__ import annotations

import numpy as np

from .snapshot import Snapshot, SnapshotError, files_text, h5py_module, reason, resolve_quantity

#: Names of the velocity field in the layouts read here.
VELOCITY_NAMES = ("Velocities", "Velocity", "vel", "velocities", "velocity")


def _name(snap: Snapshot) -> str:
    return files_text(snap.files)


def read_field(snap: Snapshot, name: str, part_type=None) -> np.ndarray:
    """Field *name* of every particle of *snap* (``"Density"``, ``"Velocities"``,
    ``"Velocities[2]"``, ``"|Velocities|"``), float64, checked to be finite, in the
    snapshot's units (physical when the snapshot was turned physical). *part_type*
    defaults to the type the snapshot holds; a snapshot of several types reads each.

    Raises SnapshotError naming the file and field when it is missing or does not hold
    one value (or vector) per particle.
    """
    if snap.types:
        from .types import _ratio
        base, _ = resolve_quantity(name, snap.fields, snap.files[0], "")
        a, h = snap.cosmology.get("a", 1.0), snap.cosmology.get("h", 1.0)
        first = next(iter(snap.types.values()))["field_units"].get(base)
        parts = []
        for t, info in snap.types.items():
            sl = info["slice"]
            arr = _read_one(snap, info["files"], info["fields"], t, name, sl.stop - sl.start,
                            info.get("rows"), info.get("counts"))
            r = _ratio(first, info["field_units"].get(base), a, h)
            parts.append(arr if r == 1.0 else arr * r)
        arr = np.concatenate(parts)
    else:
        t = snap.part_type if part_type is None else part_type
        arr = _read_one(snap, snap.files, snap.fields, t, name, snap.n, snap.rows, snap.counts)
        base = resolve_quantity(name, snap.fields, snap.files[0], "")[0]
    if snap.physical:
        f = snap.cosmology_factor(base)
        if f != 1.0:
            arr = arr * f
    return arr


def _read_one(snap, files, fields, part_type, name, n, rows=None, counts=None) -> np.ndarray:
    """Field *name* of the *n* particles of one type in *files*: of all of them, or
    of the *rows* (first, end) over the set whose files hold *counts* each."""
    grp = f"PartType{part_type}"
    base, comp = resolve_quantity(name, fields, files[0], "" if snap.format == "npz" else grp)
    if snap.format == "npz":
        try:
            with np.load(files[0], allow_pickle=False) as data:
                arr = np.asarray(data[base], dtype=np.float64)
            if rows is not None:
                arr = arr[rows[0]:rows[1]]
        except (OSError, ValueError, KeyError) as e:
            raise SnapshotError(f"{files[0]}: cannot read field {base} ({reason(e)})") from None
    else:
        h5py = h5py_module()
        parts = []
        try:
            start = 0
            for i, fname in enumerate(files):
                part = slice(None)
                if rows is not None:  # this file's part of the rows
                    first, start = start, start + counts[i]
                    a, b = max(rows[0], first), min(rows[1], start)
                    if b <= a:
                        continue
                    part = slice(a - first, b - first)
                with h5py.File(fname, "r") as f:
                    if grp in f and base in f[grp]:
                        parts.append(np.asarray(f[grp][base][part], dtype=np.float64))
        except OSError as e:
            raise SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
        arr = np.concatenate(parts) if parts else np.empty((0,) + fields[base][0])
    where = f"{grp}/{base}" if snap.format != "npz" else base
    if arr.shape[0] != n:
        raise SnapshotError(f"{files_text(files)}: field {where} holds {arr.shape[0]} values for"
                            f" {n} particles")
    if comp == "norm" and name.strip().startswith("|"):
        arr = np.sqrt(np.sum(arr ** 2, axis=1))
    elif isinstance(comp, int):
        arr = arr[:, comp]
    bad = ~np.isfinite(arr)
    if bad.any():
        idx = int(np.argwhere(bad)[0][0])
        raise SnapshotError(f"{files_text(files)}: field {where} has a non-finite value at particle {idx}")
    return arr


def read_velocities(snap: Snapshot, part_type=None) -> np.ndarray:
    """(N, 3) velocities of *snap*, from the first velocity field it holds."""
    name = next((v for v in VELOCITY_NAMES if v in snap.fields and snap.fields[v][0] == (3,)), None)
    if name is None:
        raise SnapshotError(f"{_name(snap)}: no velocity field ({' or '.join(VELOCITY_NAMES[:2])})"
                            " to find the angular momentum from")
    return read_field(snap, name, part_type)

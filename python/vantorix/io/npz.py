"""Reader of .npz files: arrays by name, positions under ``pos`` (or ``Coordinates``),
masses under ``mass``, smoothing lengths optionally under ``hsml``, every other (N,) array
a quantity; ``box`` (or ``box_size``: the period of a periodic cube), ``time`` and
``redshift`` as scalars."""

from __future__ import annotations

import numpy as np

from ..periodic import Box
from .attrs import first_float as _float
from .snapshot import Snapshot, SnapshotError, reason, resolve_quantity

FORMAT = "npz"

_NPZ_POS = ("pos", "Coordinates", "coordinates", "positions", "position")
_NPZ_MASS = ("mass", "Masses", "masses")
_NPZ_HSML = ("hsml", "SmoothingLength", "SmoothingLengths", "smoothing_length")
_NPZ_META = {"box": "BoxSize", "box_size": "BoxSize", "BoxSize": "BoxSize", "time": "Time", "Time": "Time",
             "redshift": "Redshift", "Redshift": "Redshift"}


def read(path: str, quantity=None, part_type: int = 0, *, rows=None, counts=None) -> Snapshot:
    """Every particle of the file (there are no types: ``part_type`` is ignored);
    *rows* (first, end) keeps only those, the file being read whole all the same (a
    zip of whole arrays, small by nature). *counts* is not used."""
    try:
        data = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise SnapshotError(f"{path}: no such file") from None
    except (OSError, ValueError) as e:
        raise SnapshotError(f"{path}: not a readable .npz file ({reason(e)})") from None
    with data:
        keys = list(data.keys())
        pos_key = next((k for k in _NPZ_POS if k in keys), None)
        if pos_key is None:
            raise SnapshotError(f"{path}: no field pos (positions, shape (N, 3))")
        pos = np.asarray(data[pos_key])
        if pos.ndim != 2 or pos.shape[1] != 3 or not np.issubdtype(pos.dtype, np.number):
            raise SnapshotError(f"{path}: field {pos_key} has shape {pos.shape}, expected (N, 3)")
        n = len(pos)
        if n == 0:
            raise SnapshotError(f"{path}: field {pos_key} holds no particles")
        fields, meta = {}, {}
        for k in keys:
            if k in _NPZ_META:
                meta[_NPZ_META[k]] = (_box(path, k, data[k]) if _NPZ_META[k] == "BoxSize"
                                      else _float(data[k]))
                continue
            a = data[k]
            if a.ndim in (1, 2) and a.shape[0] == n and np.issubdtype(a.dtype, np.number):
                fields[k] = (tuple(a.shape[1:]), a.dtype.str)

        def get(name):
            a = np.asarray(data[name])
            if a.shape != (n,):
                raise SnapshotError(f"{path}: field {name} has shape {a.shape}, expected ({n},)")
            return a.astype(np.float64)

        mass_key = next((k for k in _NPZ_MASS if k in keys), None)
        if mass_key is None:
            raise SnapshotError(f"{path}: no field mass")
        mass = np.asarray(data[mass_key], dtype=np.float64)
        if mass.ndim == 0:
            mass = np.full(n, float(mass))
        elif mass.shape != (n,):
            raise SnapshotError(f"{path}: field {mass_key} has shape {mass.shape}, expected ({n},)")
        hsml_key = next((k for k in _NPZ_HSML if k in keys), None)
        hsml = get(hsml_key) if hsml_key else None
        quant = None
        if quantity:
            base, comp = resolve_quantity(quantity, fields, path, "")
            a = np.asarray(data[base], dtype=np.float64)
            quant = (np.sqrt(np.sum(a ** 2, axis=1)) if comp == "norm"
                     else a[:, comp] if comp is not None else a)
    snap = Snapshot(path=path, files=[path], pos=pos.astype(np.float64), mass=mass, hsml=hsml,
                    quantity=quant, quantity_name=quantity,
                    box=None if meta.get("BoxSize") is None else Box.of(meta["BoxSize"]),
                    time=meta.get("Time"), redshift=meta.get("Redshift"), header=meta,
                    fields=fields, units={})
    if rows is not None:
        keep = slice(int(rows[0]), int(rows[1]))
        for name in ("pos", "mass", "hsml", "quantity"):
            v = getattr(snap, name)
            if v is not None:
                setattr(snap, name, np.ascontiguousarray(v[keep]))
    return snap


def _box(path, key, v):
    """The period the file gives: one length (a cube) or three, each finite and positive.
    A box written by hand is meant, so a bad one is an error rather than no box."""
    a = np.asarray(v)
    if a.size not in (1, 3) or not np.issubdtype(a.dtype, np.number):
        raise SnapshotError(f"{path}: {key} must be one length or three (Lx, Ly, Lz), "
                            f"got shape {a.shape}")
    a = a.astype(np.float64).ravel()
    if not np.all(np.isfinite(a)) or not np.all(a > 0):
        raise SnapshotError(f"{path}: {key} must be finite and positive, got "
                            f"{', '.join(f'{x:g}' for x in a)}")
    return float(a[0]) if a.size == 1 else tuple(float(x) for x in a)


def claims(path: str) -> bool:
    return path.lower().endswith(".npz")


def describe(path: str, part_type: int = 0) -> dict:
    s = read(path, None)
    return {"files": s.files, "counts": [s.n], "fields": s.fields, "units": {},
            "box": s.box, "box_size": s.box_size, "time": s.time, "redshift": s.redshift,
            "mass_table": None, "header": s.header, "format": FORMAT}

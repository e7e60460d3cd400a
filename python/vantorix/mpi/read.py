"""Each rank reads its own share of a snapshot: an equal, contiguous range of the
particles in file order, as hyperslabs of the files that hold it (plain h5py,
independent reads). A multi-file set is spread over the ranks by that range; one
big file is read in slabs. No rank reads or holds another rank's particles."""

from __future__ import annotations

import numpy as np

from .. import io as vio
from ..io import hdf5 as H
from ..io.snapshot import h5py_module, reason, resolve_quantity
from ..io.units import header_units
from . import _world


def share_bounds(total: int, size: int) -> np.ndarray:
    """First particle of each rank's share, and the total (size + 1 numbers)."""
    return (np.arange(size + 1, dtype=np.int64) * total) // size


def _counts(files, rank, size, ptype):
    """Particles of this rank's round-robin files: {file index: count}."""
    h5py = h5py_module()
    grp = H._group_name(ptype)
    out = {}
    for i in range(rank, len(files), size):
        fname = files[i]
        try:
            with h5py.File(fname, "r") as f:
                H._header(f, fname)
                out[i] = H._per_file_count(f, fname, ptype)
                if out[i] and grp not in f:
                    raise vio.SnapshotError(f"{fname}: no group {grp} (Header says {out[i]} particles)")
        except OSError as e:
            raise vio.SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    return out


def _metadata(files, counts, path, quantity, ptype):
    """What rank 0 reads once for all: header, fields, units and the checks that the
    one-process reader makes on them."""
    h5py = h5py_module()
    grp = H._group_name(ptype)
    total = int(sum(counts))
    fname = files[0]
    try:
        with h5py.File(fname, "r") as f:
            header = H._header(f, fname)
            code = header_units(f)
        expected = H._total(header, ptype, total)
        fields, units = {}, {}
        first = next((i for i, n in enumerate(counts) if n), None)
        if first is not None:
            fname = files[first]
            with h5py.File(fname, "r") as f:
                fields, units = H._group_fields(f[grp], code)
    except OSError as e:
        raise vio.SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    if total == 0:
        raise vio.SnapshotError(f"{files[0]}: no particles in {grp}")
    if expected != total:
        raise vio.SnapshotError(f"{files[0]}: Header/NumPart_Total gives {expected} particles in "
                                f"{grp}, the files hold {total}")
    if "Coordinates" not in fields:
        raise vio.SnapshotError(f"{files[0]}: no field {grp}/Coordinates")
    mass_table = header.get("MassTable")
    table_mass = None
    if mass_table is not None:
        mt = np.asarray(mass_table, dtype=float).ravel()
        table_mass = float(mt[ptype]) if len(mt) > ptype else None
    if "Masses" not in fields and not table_mass:
        raise vio.SnapshotError(f"{files[0]}: no field {grp}/Masses and Header/MassTable[{ptype}]"
                                f" is {'zero' if mass_table is not None else 'absent'}")
    hsml_name = next((h for h in vio.HSML_NAMES if h in fields), None)
    qsel = resolve_quantity(quantity, fields, files[0], grp) if quantity else None
    units.setdefault("length", units.get("Coordinates", ""))
    units.setdefault("mass", units.get("Masses", H.standard_unit("Masses", code) or ""))
    if qsel and qsel[1] is not None:
        units[quantity] = units.get(qsel[0], "")
    return dict(header=header, fields=fields, units=units, table_mass=table_mass,
                hsml_name=hsml_name, qsel=qsel)


def _slab(g, name, fname, grp, n, shape, a, b):
    """Rows a..b-1 of a dataset, after the one-process reader's checks on it."""
    if name not in g:
        raise vio.SnapshotError(f"{fname}: no field {grp}/{name}")
    ds = g[name]
    if ds.shape != (n,) + tuple(shape):
        want = "(" + ", ".join(str(s) for s in (n,) + tuple(shape)) + ("," if not shape else "") + ")"
        raise vio.SnapshotError(f"{fname}: field {grp}/{name} has shape {ds.shape}, expected {want}")
    if not np.issubdtype(ds.dtype, np.number):
        raise vio.SnapshotError(f"{fname}: field {grp}/{name} is not numeric ({ds.dtype})")
    return ds[a:b]


def _read_slabs(files, counts, meta, lo, hi, ptype):
    h5py = h5py_module()
    grp = H._group_name(ptype)
    fields = meta["fields"]

    def dtype(name):
        return np.float32 if name and np.dtype(fields[name][1]) == np.float32 else np.float64

    n = int(hi - lo)
    qsel, hsml_name = meta["qsel"], meta["hsml_name"]
    pos = np.empty((n, 3), dtype=dtype("Coordinates"))
    mass = np.empty(n, dtype=dtype("Masses" if "Masses" in fields else None))
    hsml = np.empty(n, dtype=dtype(hsml_name)) if hsml_name else None
    quant = (np.empty(n, dtype=dtype(qsel[0]) if qsel[1] is None else np.float64)
             if qsel else None)
    starts = np.concatenate([[0], np.cumsum(counts)])
    for i, fname in enumerate(files):
        a, b = max(lo, starts[i]), min(hi, starts[i + 1])
        if b <= a:
            continue
        fa, fb, cnt = int(a - starts[i]), int(b - starts[i]), int(counts[i])
        sl = slice(int(a - lo), int(b - lo))
        try:
            with h5py.File(fname, "r") as f:
                if grp not in f:
                    raise vio.SnapshotError(f"{fname}: no group {grp} (Header says {cnt} particles)")
                g = f[grp]
                pos[sl] = _slab(g, "Coordinates", fname, grp, cnt, (3,), fa, fb)
                if "Masses" in fields:
                    mass[sl] = _slab(g, "Masses", fname, grp, cnt, (), fa, fb)
                else:
                    mass[sl] = meta["table_mass"]
                if hsml_name:
                    hsml[sl] = _slab(g, hsml_name, fname, grp, cnt, (), fa, fb)
                if qsel:
                    base, comp = qsel
                    arr = _slab(g, base, fname, grp, cnt, fields[base][0], fa, fb)
                    if comp == "norm":
                        arr = np.sqrt(np.sum(np.asarray(arr, dtype=np.float64) ** 2, axis=1))
                    elif comp is not None:
                        arr = arr[:, comp]
                    quant[sl] = arr
        except OSError as e:
            raise vio.SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    return pos, mass, hsml, quant


def _check_values(s, first: int) -> None:
    """The one-process reader's value checks; particle numbers are global."""
    name = s.files[0] if len(s.files) == 1 else f"{s.files[0]} (and {len(s.files) - 1} more)"
    for label, arr, bad in (("Coordinates", s.pos, lambda a: ~np.isfinite(a)),
                            ("Masses", s.mass, lambda a: ~np.isfinite(a)),
                            ("SmoothingLength", s.hsml, lambda a: ~np.isfinite(a)),
                            (s.quantity_name, s.quantity, lambda a: ~np.isfinite(a))):
        if arr is not None and bad(arr).any():
            idx = first + int(np.argwhere(bad(arr))[0][0])
            raise vio.SnapshotError(f"{name}: field {label} has a non-finite value at particle {idx}")
    if (s.mass < 0).any():
        raise vio.SnapshotError(f"{name}: field Masses has a negative value at particle "
                                f"{first + int(np.argmax(s.mass < 0))}")
    if s.hsml is not None and (s.hsml < 0).any():
        raise vio.SnapshotError(f"{name}: field SmoothingLength has a negative value at particle "
                                f"{first + int(np.argmax(s.hsml < 0))}")


def read_share(path, comm, quantity: str | None = None, part_type: int = 0):
    """This rank's share of a snapshot: (Snapshot of its particles, index of its first
    particle, total). Collective; a fault on any rank raises RankFailure on all,
    naming the rank and the file. ``comm`` None reads the whole snapshot."""
    import os
    path = os.fspath(path)
    if comm is None:
        snap = vio.read_snapshot(path, quantity=quantity, part_type=part_type)
        return snap, 0, snap.n
    rank, size = comm.Get_rank(), comm.Get_size()
    if vio.reader_for(path) is not H:
        # Layouts without slab reading here (.npz, one zip of whole arrays, small by
        # nature): read on every rank, keep a share.
        snap = _world.together(comm, vio.read_snapshot, path, quantity, part_type)
        b = share_bounds(snap.n, size)
        lo, hi = int(b[rank]), int(b[rank + 1])
        for name in ("pos", "mass", "hsml", "quantity"):
            v = getattr(snap, name)
            if v is not None:
                setattr(snap, name, np.ascontiguousarray(v[lo:hi]))
        return snap, lo, int(b[-1])
    files = _world.together(comm, lambda: vio.snapshot_files(path) if rank == 0 else None)
    files = comm.bcast(files)
    mine = _world.together(comm, _counts, files, rank, size, part_type)
    counts = [0] * len(files)
    for part in comm.allgather(mine):
        for i, c in part.items():
            counts[i] = c
    meta = _world.together(comm, lambda: _metadata(files, counts, path, quantity, part_type)
                           if rank == 0 else None)
    meta = comm.bcast(meta)
    b = share_bounds(sum(counts), size)
    lo, hi = int(b[rank]), int(b[rank + 1])
    pos, mass, hsml, quant = _world.together(comm, _read_slabs, files, counts, meta, lo, hi,
                                             part_type)
    header = meta["header"]
    snap = vio.Snapshot(path=path, files=list(files), pos=pos, mass=mass, hsml=hsml,
                        quantity=quant, quantity_name=quantity,
                        box_size=H._box(header.get("BoxSize")), time=H._opt(header.get("Time")),
                        redshift=H._opt(header.get("Redshift")), header=header,
                        fields=meta["fields"], units=meta["units"])
    _world.together(comm, _check_values, snap, lo)
    return snap, lo, int(b[-1])

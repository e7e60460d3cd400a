"""Reader of HDF5 snapshots in the layout most SPH and moving-mesh codes write.

::

    /Header        attributes NumPart_ThisFile, NumPart_Total, NumPart_Total_HighWord,
                   MassTable, BoxSize, Time, Redshift, NumFilesPerSnapshot, ...
    /PartType0     gas particles: Coordinates (N, 3), Masses (N,) unless the mass
                   table gives one mass for all, SmoothingLength or SmoothingLengths,
                   Density, InternalEnergy, and any other per-particle dataset

This reader claims every path no other reader does, so it is registered last.
One pass (:func:`_scan`) reads the header, the counts, the fields and their units;
reading and describing share it.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from .attrs import first_float as _float
from .files import snapshot_files
from .snapshot import HSML_NAMES, Snapshot, SnapshotError, h5py_module, reason, resolve_quantity
from ..periodic import Box
from .units import (dataset_field_unit, dataset_unit, gadget_cosmology, header_units,
                    mass_table_unit, standard_field_unit, standard_unit, unit_label)

FORMAT = "hdf5"


def claims(path: str) -> bool:
    return True


def read(path: str, quantity=None, part_type: int = 0, *, mass_names=("Masses",), rows=None,
         counts=None) -> Snapshot:
    """The particles of ``PartType<part_type>`` over every file of the set; the masses
    from the first of *mass_names* that the group holds, else the mass table.

    *rows* (first, end) reads only those particles, in file order over the set, as
    hyperslabs of the files that hold them; *counts*, the particles of the type in
    each file when the caller has them (:func:`file_counts`), spares opening every
    file's header again."""
    return _read(snapshot_files(path), path, quantity, part_type, mass_names, rows, counts)


def _count(attrs, name: str, ptype: int):
    v = attrs.get(name)
    if v is None:
        return None
    v = np.asarray(v).ravel()
    return int(v[ptype]) if len(v) > ptype >= 0 else None


def _header(f, fname: str) -> dict:
    if "Header" not in f:
        raise SnapshotError(f"{fname}: no group Header")
    out = {}
    for k, v in f["Header"].attrs.items():
        if isinstance(v, bytes):
            v = v.decode("utf-8", "replace")
        elif isinstance(v, np.ndarray) and v.size == 1 and v.ndim > 0:
            v = v.ravel()[0]
        out[k] = v.tolist() if isinstance(v, (np.ndarray, np.generic)) else v
    return out


def _group_name(ptype: int) -> str:
    return f"PartType{ptype}"


def file_counts(files: list, ptype: int, which) -> dict:
    """{file index: particles of the type} for the files ``which`` (indices into
    *files*), each header checked and the group present where it has particles."""
    h5py = h5py_module()
    grp = _group_name(ptype)
    out = {}
    fname = files[0]
    try:
        for i in which:
            fname = files[i]
            with h5py.File(fname, "r") as f:
                _header(f, fname)
                n = out[i] = _per_file_count(f, fname, ptype)
                if n and grp not in f:
                    raise SnapshotError(f"{fname}: no group {grp} (Header says {n} particles)")
    except OSError as e:
        raise SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    return out


def _per_file_count(f, fname: str, ptype: int) -> int:
    attrs = f["Header"].attrs
    n = _count(attrs, "NumPart_ThisFile", ptype)
    grp = _group_name(ptype)
    if n is None:
        if grp in f and "Coordinates" in f[grp]:
            return int(f[grp]["Coordinates"].shape[0])
        if "NumPart_ThisFile" in attrs:
            types = np.asarray(attrs["NumPart_ThisFile"]).size
            raise SnapshotError(f"{fname}: no particle type {ptype}: the file has types 0"
                                f" to {types - 1} (Header/NumPart_ThisFile)")
        raise SnapshotError(f"{fname}: no attribute Header/NumPart_ThisFile")
    return n


def _field_table(g) -> dict:
    import h5py
    out = {}
    for name, ds in g.items():
        if isinstance(ds, h5py.Dataset) and ds.ndim in (1, 2):
            out[name] = (tuple(ds.shape[1:]), ds.dtype.str)
    return out


def _group_fields(g, code: dict, cosmological: bool = False, borrowed=None) -> tuple[dict, dict]:
    """Fields of a particle group and their unit labels: the dataset's own, else the
    standard field's from the header's code units, else that of the same standard field
    of another group (*borrowed*: name -> FieldUnit)."""
    fields, units = _field_table(g), {}
    for name in fields:
        u = dataset_unit(g[name].attrs)
        if u is None:
            u = standard_unit(name, code, cosmological)
        if u is None and name in (borrowed or {}):
            u = borrowed[name].label
        if u:
            units[name] = u
    return fields, units


def _field_units(g, fields, code: dict, cosmological: bool, borrowed: dict) -> dict:
    """name -> FieldUnit of a group's fields, found as :func:`_group_fields` finds the
    labels."""
    out = {}
    for name in fields:
        u = dataset_field_unit(g[name].attrs)
        if u is None and dataset_unit(g[name].attrs) is None:  # no unit of its own
            u = standard_field_unit(name, code, cosmological) or borrowed.get(name)
        if u is not None:
            out[name] = u
    return out


def _borrowed_units(f) -> dict:
    """Units that the standard fields of some particle group state on their datasets,
    for the groups whose same fields state none (a type written without attributes)."""
    out = {}
    for k in range(6):
        g = f.get(_group_name(k))
        if g is None:
            continue
        for name in _STANDARD:
            if name in g and name not in out:
                u = dataset_field_unit(g[name].attrs)
                if u is not None:
                    out[name] = u
    return out


_STANDARD = ("Coordinates", "SmoothingLength", "SmoothingLengths", "Masses", "Velocities")


@dataclass
class _Scan:
    header: dict = field(default_factory=dict)
    code: dict = field(default_factory=dict)    # code units (cgs factors) of the header
    counts: list = field(default_factory=list)  # particles of the type per file
    fields: dict = field(default_factory=dict)
    units: dict = field(default_factory=dict)
    field_units: dict = field(default_factory=dict)  # name -> FieldUnit
    cosmology: dict = field(default_factory=dict)


def _scan(files: list, ptype: int, *, count: bool, counts=None) -> _Scan:
    """One pass over the files: the first file's header and code units, and the
    fields with their units from the first file whose group holds particles.
    ``count`` also checks every file's header and takes its particle count (for
    reading); without it the first file that has the group gives the fields.
    Given ``counts`` (checked already), only the first file and the first that
    holds particles are opened."""
    h5py = h5py_module()
    grp = _group_name(ptype)
    scan = _Scan()
    fname = files[0]
    if counts is not None:
        scan.counts = list(counts)
        first = next((i for i, n in enumerate(counts) if n), 0)
        opened = sorted({0, first})
    else:
        opened = range(len(files))
    try:
        for i in opened:
            fname = files[i]
            with h5py.File(fname, "r") as f:
                if i == 0 or count:
                    h = _header(f, fname)
                if i == 0:
                    scan.header, scan.code = h, header_units(f)
                    scan.cosmology = gadget_cosmology(f, h)
                    borrowed = _borrowed_units(f)
                if counts is not None:
                    has = counts[i] > 0
                elif count:
                    n = _per_file_count(f, fname, ptype)
                    scan.counts.append(n)
                    if n and grp not in f:
                        raise SnapshotError(f"{fname}: no group {grp} (Header says {n} particles)")
                    has = n > 0
                else:
                    has = grp in f
                if has and not scan.fields:
                    cosmo = scan.cosmology["cosmological"]
                    scan.fields, scan.units = _group_fields(f[grp], scan.code, cosmo, borrowed)
                    scan.field_units = _field_units(f[grp], scan.fields, scan.code, cosmo,
                                                    borrowed)
    except OSError as e:
        raise SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    except KeyError as e:
        raise SnapshotError(f"{fname}: {e}") from None
    return scan


def _total(attrs, ptype: int, fallback: int) -> int:
    lo = _count(attrs, "NumPart_Total", ptype)
    if lo is None:
        return fallback
    hi = _count(attrs, "NumPart_Total_HighWord", ptype) or 0
    return (lo & 0xFFFFFFFF) + (hi << 32)


def _read(files: list, path: str, quantity, ptype: int, mass_names=("Masses",), rows=None,
          counts=None) -> Snapshot:
    h5py = h5py_module()
    grp = _group_name(ptype)
    scan = _scan(files, ptype, count=counts is None, counts=counts)
    header, code, counts, fields, units = scan.header, scan.code, scan.counts, scan.fields, scan.units
    n_total = sum(counts)
    if n_total == 0:
        raise SnapshotError(f"{files[0]}: no particles in {grp}")
    expected = _total(header, ptype, n_total)
    if expected != n_total:
        raise SnapshotError(f"{files[0]}: Header/NumPart_Total gives {expected} particles in {grp},"
                            f" the files hold {n_total}")

    if "Coordinates" not in fields:
        raise SnapshotError(f"{files[0]}: no field {grp}/Coordinates")
    mass_name = next((m for m in mass_names if m in fields), mass_names[0])
    mass_table = header.get("MassTable")
    table_mass = None
    if mass_table is not None:
        mt = np.asarray(mass_table, dtype=float).ravel()
        table_mass = float(mt[ptype]) if len(mt) > ptype else None
    if mass_name not in fields and not table_mass:
        raise SnapshotError(f"{files[0]}: no field {grp}/{mass_name} and Header/MassTable[{ptype}] is"
                            f" {'zero' if mass_table is not None else 'absent'}")
    hsml_name = next((h for h in HSML_NAMES if h in fields), None)
    qsel = resolve_quantity(quantity, fields, files[0], grp) if quantity else None

    def dtype(name):  # keep single precision where the file has it: half the memory
        return np.float32 if name and np.dtype(fields[name][1]) == np.float32 else np.float64

    lo, hi = (0, n_total) if rows is None else (int(rows[0]), int(rows[1]))
    size = hi - lo
    pos = np.empty((size, 3), dtype=dtype("Coordinates"))
    mass = np.empty(size, dtype=dtype(mass_name if mass_name in fields else None))
    hsml = np.empty(size, dtype=dtype(hsml_name)) if hsml_name else None
    quant = np.empty(size, dtype=dtype(qsel[0]) if qsel and qsel[1] is None else np.float64) \
        if qsel else None
    start = 0
    for fname, n in zip(files, counts):
        a, b = max(lo, start), min(hi, start + n)  # this file's part of the rows read
        if b > a:
            part = slice(a - start, b - start)
            with h5py.File(fname, "r") as f:
                if grp not in f:
                    raise SnapshotError(f"{fname}: no group {grp} (Header says {n} particles)")
                g = f[grp]
                sl = slice(a - lo, b - lo)
                pos[sl] = _dataset(g, "Coordinates", fname, grp, n, (3,), part)
                if mass_name in fields:
                    mass[sl] = _dataset(g, mass_name, fname, grp, n, (), part)
                else:
                    mass[sl] = table_mass
                if hsml_name:
                    hsml[sl] = _dataset(g, hsml_name, fname, grp, n, (), part)
                if qsel:
                    base, comp = qsel
                    arr = _dataset(g, base, fname, grp, n, fields[base][0], part)
                    if comp == "norm":
                        arr = np.sqrt(np.sum(np.asarray(arr, dtype=np.float64) ** 2, axis=1))
                    elif comp is not None:
                        arr = arr[:, comp]
                    quant[sl] = arr
        start += n
    fu = standard_names(units, scan.field_units, code, scan.cosmology, mass_name, fields,
                        quantity, qsel)
    return Snapshot(path=path, files=list(files), pos=pos, mass=mass, hsml=hsml,
                    quantity=quant, quantity_name=quantity,
                    box=Box.or_none(header.get("BoxSize")), time=_opt(header.get("Time")),
                    redshift=_opt(header.get("Redshift")), header=header, fields=fields,
                    units=units, field_units=fu, cosmology=dict(scan.cosmology),
                    part_type=ptype, rows=None if rows is None else (lo, hi),
                    counts=None if rows is None else list(counts))


def standard_names(units: dict, field_units: dict, code: dict, cosmology: dict, mass_name: str,
                   fields: dict, quantity=None, qsel=None) -> dict:
    """Add the names every reader gives, ``length``, ``mass`` and the quantity's, to the
    labels *units* (in place) and to a copy of *field_units*, which is returned."""
    cosmological = cosmology.get("cosmological", False)
    units.setdefault("length", units.get("Coordinates", ""))
    units.setdefault("mass", units.get("Masses", standard_unit("Masses", code, cosmological) or ""))
    if qsel and qsel[1] is not None:
        units[quantity] = units.get(qsel[0], "")
    fu = dict(field_units)
    if "Coordinates" in fu:
        fu["length"] = fu["Coordinates"]
    mass_fu = fu.get(mass_name) if mass_name in fields else mass_table_unit(code, fu.get("length"))
    if mass_fu is not None:
        fu["mass"] = mass_fu
    if qsel and qsel[1] is not None and qsel[0] in fu:
        fu[quantity] = fu[qsel[0]]
    return fu


def _dataset(g, name: str, fname: str, grp: str, n: int, shape: tuple, rows=slice(None)):
    """Rows ``rows`` of a dataset of n particles, after checking its shape and type."""
    if name not in g:
        raise SnapshotError(f"{fname}: no field {grp}/{name}")
    ds = g[name]
    if ds.shape != (n,) + tuple(shape):
        want = "(" + ", ".join(str(s) for s in (n,) + tuple(shape)) + ("," if not shape else "") + ")"
        raise SnapshotError(f"{fname}: field {grp}/{name} has shape {ds.shape}, expected {want}")
    if not np.issubdtype(ds.dtype, np.number):
        raise SnapshotError(f"{fname}: field {grp}/{name} is not numeric ({ds.dtype})")
    return ds[rows]


def _opt(v):
    return None if v is None else _float(v)


def describe(path: str, part_type: int = 0) -> dict:
    """Counts of every type, fields and units of one type, without the particle data."""
    files = snapshot_files(path)
    scan = _scan(files, part_type, count=False)
    header, code = scan.header, scan.code
    units = {k: unit_label(code.get(k), **{k: 1}) for k in ("length", "mass") if code.get(k)}
    units.update(scan.units)
    counts = None
    tot = header.get("NumPart_Total")
    if tot is not None:
        hi = header.get("NumPart_Total_HighWord")
        tot = np.asarray(tot, dtype=np.int64).ravel() & 0xFFFFFFFF
        if hi is not None:
            tot = tot + (np.asarray(hi, dtype=np.int64).ravel()[:len(tot)] << 32)
        counts = [int(c) for c in tot]
    else:
        per = header.get("NumPart_ThisFile")
        counts = [int(c) for c in np.atleast_1d(per)] if per is not None else []
    mt = header.get("MassTable")
    box = Box.or_none(header.get("BoxSize"))
    return {"files": files, "counts": counts, "fields": scan.fields, "units": units,
            "box": box, "box_size": None if box is None else box.largest,
            "time": _opt(header.get("Time")),
            "redshift": _opt(header.get("Redshift")),
            "mass_table": None if mt is None else [float(x) for x in np.atleast_1d(mt)],
            "header": header, "format": FORMAT}

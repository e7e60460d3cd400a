"""Reading particle snapshots: HDF5 files in the common SPH/moving-mesh layout, and .npz.

HDF5 layout read here (the one most SPH and moving-mesh codes write)::

    /Header        attributes NumPart_ThisFile, NumPart_Total, NumPart_Total_HighWord,
                   MassTable, BoxSize, Time, Redshift, NumFilesPerSnapshot, ...
    /PartType0     gas particles: Coordinates (N, 3), Masses (N,) unless the mass
                   table gives one mass for all, SmoothingLength or SmoothingLengths,
                   Density, InternalEnergy, and any other per-particle dataset

A set written as several files (``snap_010.0.hdf5``, ``snap_010.1.hdf5``, ...) is read
whole when any of its files, its common stem (``snap_010``) or the directory that holds
it is named. A ``.npz`` file holds arrays by name: positions under ``pos`` (or
``Coordinates``), masses under ``mass`` (or ``Masses``), smoothing lengths optionally
under ``hsml`` (or ``SmoothingLength``), every other (N,) array is a quantity.

Every fault in a file raises :class:`SnapshotError`, whose message names the file and
the field.
"""

from __future__ import annotations

import glob
import os
import re
from dataclasses import dataclass, field

import numpy as np

__all__ = ["SnapshotError", "Snapshot", "snapshot_files", "read_snapshot", "describe",
           "unit_label"]

HSML_NAMES = ("SmoothingLength", "SmoothingLengths")
_NPZ_POS = ("pos", "Coordinates", "coordinates", "positions", "position")
_NPZ_MASS = ("mass", "Masses", "masses")
_NPZ_HSML = ("hsml", "SmoothingLength", "SmoothingLengths", "smoothing_length")
_NPZ_META = {"box_size": "BoxSize", "BoxSize": "BoxSize", "time": "Time", "Time": "Time",
             "redshift": "Redshift", "Redshift": "Redshift"}


class SnapshotError(ValueError):
    """A snapshot that cannot be read; the message names the file and the field."""


@dataclass
class Snapshot:
    """Gas particles of one snapshot, in the file's own units.

    ``pos`` is (N, 3), ``mass`` (N,), ``hsml`` (N,) or None when the file has no
    smoothing lengths, ``quantity`` (N,) or None when none was asked for; arrays keep the
    file's single precision where it has it, else are float64. ``fields`` maps
    every per-particle dataset to its shape per particle (``()`` or ``(3,)``) and dtype;
    ``units`` maps field names and ``"length"``/``"mass"`` to unit labels where the file
    states them.
    """

    path: str
    files: list
    pos: np.ndarray
    mass: np.ndarray
    hsml: np.ndarray | None = None
    quantity: np.ndarray | None = None
    quantity_name: str | None = None
    box_size: float | None = None
    time: float | None = None
    redshift: float | None = None
    header: dict = field(default_factory=dict)
    fields: dict = field(default_factory=dict)
    units: dict = field(default_factory=dict)

    @property
    def n(self) -> int:
        return len(self.pos)

    def unit(self, name: str) -> str:
        """Unit label of a field (or ``"length"``/``"mass"``), '' when unknown."""
        return self.units.get(name, "")


# --------------------------------------------------------------------------- files

def _is_npz(path: str) -> bool:
    return path.lower().endswith(".npz")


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


def _check_set(pieces: list, named: str) -> list:
    """Every piece that the first file's NumFilesPerSnapshot announces must exist."""
    m = _PIECE.match(named)
    first = f"{m.group('stem')}.0.{m.group('ext')}"
    if first not in pieces:
        raise SnapshotError(f"{first}: no such file (first file of the set)")
    h5py = _h5py()
    try:
        with h5py.File(first, "r") as f:
            nfiles = f["Header"].attrs.get("NumFilesPerSnapshot") if "Header" in f else None
    except OSError as e:
        raise SnapshotError(f"{first}: not a readable HDF5 file ({_reason(e)})") from None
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


def _h5py():
    try:
        import h5py
    except ImportError:  # pragma: no cover - Debian package python3-h5py
        raise SnapshotError("reading HDF5 snapshots needs h5py (Debian: python3-h5py)") from None
    return h5py


def _reason(e: Exception) -> str:
    s = str(e).strip()
    if "signature not found" in s:
        return "no HDF5 signature"
    s = re.sub(r"^\[Errno \d+\]\s*", "", s)
    m = re.search(r"\(([^()]*)\)\s*$", s)  # h5py puts the cause in parentheses
    return (m.group(1) if m else s) or type(e).__name__


# --------------------------------------------------------------------------- units

_LENGTHS = [(3.085678e24, "Mpc"), (3.085678e21, "kpc"), (3.085678e18, "pc"),
            (1.495978707e13, "AU"), (6.957e10, "R☉"), (1e5, "km"), (1.0, "cm")]
_MASSES = [(1.98841e43, "10¹⁰ M☉"), (1.98841e33, "M☉"), (1.0, "g")]
_VELOCITIES = [(1e5, "km/s"), (1.0, "cm/s")]
_SPECIFIC_ENERGIES = [(1e10, "(km/s)²"), (1.0, "erg/g")]

# Dimensions (length, mass, velocity) of the standard fields, for files that state
# units only once in the header.
_STANDARD_DIMS = {
    "Coordinates": (1, 0, 0), "SmoothingLength": (1, 0, 0), "SmoothingLengths": (1, 0, 0),
    "Masses": (0, 1, 0), "Velocities": (0, 0, 1), "Density": (-3, 1, 0),
    "InternalEnergy": (0, 0, 2),
}
_SUPER = str.maketrans("-0123456789", "⁻⁰¹²³⁴⁵⁶⁷⁸⁹")


def _close(a: float, b: float) -> bool:
    return abs(a - b) <= 0.01 * abs(b)


def _named(table, factor):
    for value, name in table:
        if _close(factor, value):
            return name
    return None


def _pow(base: str, e: float) -> str:
    if e == 0:
        return ""
    if e == 1:
        return base
    es = f"{e:g}"
    return base + (es.translate(_SUPER) if re.fullmatch(r"-?\d+", es) else "^" + es)


def unit_label(to_cgs=None, length=0.0, mass=0.0, velocity=0.0, time=0.0,
               temperature=0.0, a=0.0, h=0.0) -> str:
    """A short label for a unit given as a factor to cgs and exponents of its dimensions.

    Pure lengths, masses, velocities and specific energies with a familiar factor get
    their name (``kpc``, ``10¹⁰ M☉``, ``km/s``); a comoving length (a exponent 1) gets
    a ``c`` prefix and an h exponent of -1 a ``/h`` suffix. Anything else is written as
    the factor times cgs base units.
    """
    dims = (length, mass, velocity, time, temperature)
    name = None
    if to_cgs is not None and to_cgs > 0:
        if dims == (1, 0, 0, 0, 0):
            name = _named(_LENGTHS, to_cgs)
            if name and a == 1:
                name, a = "c" + name, 0
        elif dims == (0, 1, 0, 0, 0):
            name = _named(_MASSES, to_cgs)
        elif dims == (0, 0, 1, 0, 0):
            name = _named(_VELOCITIES, to_cgs)
        elif dims == (0, 0, 2, 0, 0):
            name = _named(_SPECIFIC_ENERGIES, to_cgs)
        elif dims == (0, 0, 0, 0, 1) and _close(to_cgs, 1.0):
            name = "K"
    if name is None:
        cm, g, s, k = length + velocity, mass, time - velocity, temperature
        base = " ".join(p for p in (_pow("g", g), _pow("cm", cm), _pow("s", s), _pow("K", k)) if p)
        if to_cgs is None:
            return ""
        if not base and _close(to_cgs, 1.0) and a == 0 and h == 0:
            return ""
        name = (f"{to_cgs:.4g} " if not _close(to_cgs, 1.0) else "") + base
        name = name.strip() or f"{to_cgs:.4g}"
    if h == -1:
        name += "/h"
    elif h:
        name += " " + _pow("h", h)
    if a:
        name += " " + _pow("a", a)
    return name


def _attr(attrs, *names, default=None):
    for n in names:
        if n in attrs:
            v = attrs[n]
            if isinstance(v, bytes):
                v = v.decode("utf-8", "replace")
            return v
    return default


def _float(v):
    try:
        return float(np.asarray(v).ravel()[0])
    except (TypeError, ValueError, IndexError):
        return None


def _dataset_unit(attrs) -> str | None:
    """Unit label from a dataset's own attributes, None when it has none."""
    s = _attr(attrs, "units", "Units", "unit", "Unit")
    if isinstance(s, str) and s.strip():
        return s.strip()
    if "to_cgs" in attrs:  # factor plus *_scaling exponents
        return unit_label(_float(attrs["to_cgs"]),
                          length=_float(attrs.get("length_scaling", 0)) or 0.0,
                          mass=_float(attrs.get("mass_scaling", 0)) or 0.0,
                          velocity=_float(attrs.get("velocity_scaling", 0)) or 0.0,
                          a=_float(attrs.get("a_scaling", 0)) or 0.0,
                          h=_float(attrs.get("h_scaling", 0)) or 0.0)
    key = "Conversion factor to CGS (not including cosmological corrections)"
    if key in attrs:  # factor plus U_L/U_M/U_t/U_T exponents
        length = _float(attrs.get("U_L exponent", 0)) or 0.0
        time = _float(attrs.get("U_t exponent", 0)) or 0.0
        velocity = 0.0
        if length > 0 and time < 0:  # show speeds as speeds
            velocity = min(length, -time)
            length, time = length - velocity, time + velocity
        return unit_label(_float(attrs[key]), length=length,
                          mass=_float(attrs.get("U_M exponent", 0)) or 0.0,
                          velocity=velocity, time=time,
                          temperature=_float(attrs.get("U_T exponent", 0)) or 0.0,
                          a=_float(attrs.get("a-scale exponent", 0)) or 0.0,
                          h=_float(attrs.get("h-scale exponent", 0)) or 0.0)
    return None


def _header_units(f) -> dict:
    """Code units stated once for the file: cgs factors of length, mass, velocity."""
    out = {}
    for grp in ("Header", "Parameters", "Units"):
        if grp not in f:
            continue
        at = f[grp].attrs
        for key, names in (("length", ("UnitLength_in_cm", "Unit length in cgs (U_L)")),
                           ("mass", ("UnitMass_in_g", "Unit mass in cgs (U_M)")),
                           ("velocity", ("UnitVelocity_in_cm_per_s",)),
                           ("time", ("Unit time in cgs (U_t)",))):
            v = _attr(at, *names)
            if v is not None and key not in out and (_float(v) or 0) > 0:
                out[key] = _float(v)
    if "velocity" not in out and "length" in out and "time" in out:
        out["velocity"] = out["length"] / out["time"]
    return out


def _standard_unit(name: str, code: dict) -> str | None:
    dims = _STANDARD_DIMS.get(name)
    if dims is None:
        return None
    factor = 1.0
    for e, key in zip(dims, ("length", "mass", "velocity")):
        if e:
            if key not in code:
                return None
            factor *= code[key] ** e
    return unit_label(factor, length=dims[0], mass=dims[1], velocity=dims[2])


# --------------------------------------------------------------------------- HDF5

def _count(attrs, name: str, ptype: int):
    v = attrs.get(name)
    if v is None:
        return None
    v = np.asarray(v).ravel()
    return int(v[ptype]) if len(v) > ptype else None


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


def _per_file_count(f, fname: str, ptype: int) -> int:
    n = _count(f["Header"].attrs, "NumPart_ThisFile", ptype)
    grp = _group_name(ptype)
    if n is None:
        if grp in f and "Coordinates" in f[grp]:
            return int(f[grp]["Coordinates"].shape[0])
        raise SnapshotError(f"{fname}: no attribute Header/NumPart_ThisFile")
    return n


def _field_table(g) -> dict:
    import h5py
    out = {}
    for name, ds in g.items():
        if isinstance(ds, h5py.Dataset) and ds.ndim in (1, 2):
            out[name] = (tuple(ds.shape[1:]), ds.dtype.str)
    return out


def _total(attrs, ptype: int, fallback: int) -> int:
    lo = _count(attrs, "NumPart_Total", ptype)
    if lo is None:
        return fallback
    hi = _count(attrs, "NumPart_Total_HighWord", ptype) or 0
    return (lo & 0xFFFFFFFF) + (hi << 32)


def _resolve_quantity(name: str, fields: dict, fname: str, grp: str):
    """Dataset and component for a quantity name: 'Density', 'Velocities[2]', '|Velocities|'.

    The component is None for a scalar field, an index, or "norm" for the length of a
    vector field (also what a vector field named without a component gives).
    """
    where = f"{grp}/" if grp else ""
    comp = None
    m = re.fullmatch(r"\s*(\w+)\s*\[\s*(\d+)\s*\]\s*", name)
    if m:
        base, comp = m.group(1), int(m.group(2))
    else:
        m = re.fullmatch(r"\s*\|\s*(\w+)\s*\|\s*", name)
        base = m.group(1) if m else name.strip()
    if base not in fields:
        known = ", ".join(sorted(fields)) or "none"
        raise SnapshotError(f"{fname}: no field {where}{base} (fields: {known})")
    shape = fields[base][0]
    if comp is not None:
        if not shape or comp >= shape[0]:
            raise SnapshotError(f"{fname}: field {where}{base} has no component {comp}")
        return base, comp
    return base, ("norm" if shape else None)


def _read_hdf5(files: list, path: str, quantity, ptype: int) -> Snapshot:
    h5py = _h5py()
    grp = _group_name(ptype)
    header, fields, units = {}, {}, {}
    counts = []
    # First pass: counts, fields and header, so that every array is allocated once.
    for i, fname in enumerate(files):
        try:
            with h5py.File(fname, "r") as f:
                h = _header(f, fname)
                n = _per_file_count(f, fname, ptype)
                counts.append(n)
                if i == 0:
                    header = h
                    code = _header_units(f)
                if n and grp not in f:
                    raise SnapshotError(f"{fname}: no group {grp} (Header says {n} particles)")
                if n and not fields:
                    fields = _field_table(f[grp])
                    for name in fields:
                        u = _dataset_unit(f[grp][name].attrs)
                        if u is None:
                            u = _standard_unit(name, code)
                        if u:
                            units[name] = u
        except OSError as e:
            raise SnapshotError(f"{fname}: not a readable HDF5 file ({_reason(e)})") from None
    n_total = sum(counts)
    if n_total == 0:
        raise SnapshotError(f"{files[0]}: no particles in {grp}")
    with h5py.File(files[0], "r") as f:
        expected = _total(f["Header"].attrs, ptype, n_total)
    if expected != n_total:
        raise SnapshotError(f"{files[0]}: Header/NumPart_Total gives {expected} particles in {grp},"
                            f" the files hold {n_total}")

    if "Coordinates" not in fields:
        raise SnapshotError(f"{files[0]}: no field {grp}/Coordinates")
    mass_table = header.get("MassTable")
    table_mass = None
    if mass_table is not None:
        mt = np.asarray(mass_table, dtype=float).ravel()
        table_mass = float(mt[ptype]) if len(mt) > ptype else None
    if "Masses" not in fields and not table_mass:
        raise SnapshotError(f"{files[0]}: no field {grp}/Masses and Header/MassTable[{ptype}] is"
                            f" {'zero' if mass_table is not None else 'absent'}")
    hsml_name = next((h for h in HSML_NAMES if h in fields), None)
    qsel = _resolve_quantity(quantity, fields, files[0], grp) if quantity else None

    def dtype(name):  # keep single precision where the file has it: half the memory
        return np.float32 if name and np.dtype(fields[name][1]) == np.float32 else np.float64

    pos = np.empty((n_total, 3), dtype=dtype("Coordinates"))
    mass = np.empty(n_total, dtype=dtype("Masses" if "Masses" in fields else None))
    hsml = np.empty(n_total, dtype=dtype(hsml_name)) if hsml_name else None
    quant = np.empty(n_total, dtype=dtype(qsel[0]) if qsel and qsel[1] is None else np.float64) \
        if qsel else None
    start = 0
    for fname, n in zip(files, counts):
        if n == 0:
            continue
        with h5py.File(fname, "r") as f:
            g = f[grp]
            sl = slice(start, start + n)
            pos[sl] = _dataset(g, "Coordinates", fname, grp, n, (3,))
            if "Masses" in fields:
                mass[sl] = _dataset(g, "Masses", fname, grp, n, ())
            else:
                mass[sl] = table_mass
            if hsml_name:
                hsml[sl] = _dataset(g, hsml_name, fname, grp, n, ())
            if qsel:
                base, comp = qsel
                arr = _dataset(g, base, fname, grp, n, fields[base][0])
                if comp == "norm":
                    arr = np.sqrt(np.sum(np.asarray(arr, dtype=np.float64) ** 2, axis=1))
                elif comp is not None:
                    arr = arr[:, comp]
                quant[sl] = arr
        start += n
    units.setdefault("length", units.get("Coordinates", ""))
    units.setdefault("mass", units.get("Masses", _standard_unit("Masses", code) or ""))
    if qsel and qsel[1] is not None:
        units[quantity] = units.get(qsel[0], "")
    return Snapshot(path=path, files=list(files), pos=pos, mass=mass, hsml=hsml,
                    quantity=quant, quantity_name=quantity,
                    box_size=_box(header.get("BoxSize")), time=_opt(header.get("Time")),
                    redshift=_opt(header.get("Redshift")), header=header, fields=fields,
                    units=units)


def _dataset(g, name: str, fname: str, grp: str, n: int, shape: tuple):
    if name not in g:
        raise SnapshotError(f"{fname}: no field {grp}/{name}")
    ds = g[name]
    if ds.shape != (n,) + tuple(shape):
        want = "(" + ", ".join(str(s) for s in (n,) + tuple(shape)) + ("," if not shape else "") + ")"
        raise SnapshotError(f"{fname}: field {grp}/{name} has shape {ds.shape}, expected {want}")
    if not np.issubdtype(ds.dtype, np.number):
        raise SnapshotError(f"{fname}: field {grp}/{name} is not numeric ({ds.dtype})")
    return ds[...]


def _opt(v):
    return None if v is None else _float(v)


def _box(v):
    """BoxSize as one length; a per-axis box gives its largest side."""
    if v is None:
        return None
    a = np.asarray(v, dtype=float).ravel()
    if a.size == 0 or not np.all(np.isfinite(a)) or a.max() <= 0:
        return None
    return float(a.max())


# --------------------------------------------------------------------------- npz

def _read_npz(path: str, quantity) -> Snapshot:
    try:
        data = np.load(path, allow_pickle=False)
    except FileNotFoundError:
        raise SnapshotError(f"{path}: no such file") from None
    except (OSError, ValueError) as e:
        raise SnapshotError(f"{path}: not a readable .npz file ({_reason(e)})") from None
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
                meta[_NPZ_META[k]] = _float(data[k])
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
            base, comp = _resolve_quantity(quantity, fields, path, "")
            a = np.asarray(data[base], dtype=np.float64)
            quant = (np.sqrt(np.sum(a ** 2, axis=1)) if comp == "norm"
                     else a[:, comp] if comp is not None else a)
    return Snapshot(path=path, files=[path], pos=pos.astype(np.float64), mass=mass, hsml=hsml,
                    quantity=quant, quantity_name=quantity, box_size=meta.get("BoxSize"),
                    time=meta.get("Time"), redshift=meta.get("Redshift"), header=meta,
                    fields=fields, units={})


# --------------------------------------------------------------------------- public

def read_snapshot(path, quantity: str | None = None, part_type: int = 0) -> Snapshot:
    """Read the particles of one snapshot (HDF5 single or multi-file set, or .npz).

    *quantity* names the per-particle field to image as a mean (``"Density"``,
    ``"InternalEnergy"``, any dataset; ``"Velocities[2]"`` picks a component and a vector
    field without one gives its length). *part_type* selects ``PartType<k>`` (0: gas).
    Raises SnapshotError naming the file and field on any fault.
    """
    path = os.fspath(path)
    if _is_npz(path):
        snap = _read_npz(path, quantity)
    else:
        snap = _read_hdf5(snapshot_files(path), path, quantity, part_type)
    _check_values(snap)
    return snap


def _check_values(s: Snapshot) -> None:
    name = s.files[0] if len(s.files) == 1 else f"{s.files[0]} (and {len(s.files) - 1} more)"
    for label, arr in (("Coordinates", s.pos), ("Masses", s.mass), ("SmoothingLength", s.hsml),
                       (s.quantity_name, s.quantity)):
        if arr is None:
            continue
        bad = ~np.isfinite(arr)
        if bad.any():
            idx = int(np.argwhere(bad)[0][0])
            raise SnapshotError(f"{name}: field {label} has a non-finite value at particle {idx}")
    if (s.mass < 0).any():
        raise SnapshotError(f"{name}: field Masses has a negative value at particle "
                            f"{int(np.argmax(s.mass < 0))}")
    if s.hsml is not None and (s.hsml < 0).any():
        raise SnapshotError(f"{name}: field SmoothingLength has a negative value at particle "
                            f"{int(np.argmax(s.hsml < 0))}")


def describe(path, part_type: int = 0) -> dict:
    """Counts, fields, box and units of a snapshot without reading its particle data.

    Returns a dict with ``files``, ``counts`` (particles per type over the set),
    ``fields`` (name -> (shape per particle, dtype)) of ``PartType<part_type>``,
    ``units``, ``box_size``, ``time``, ``redshift``, ``mass_table``, ``header``.
    """
    path = os.fspath(path)
    if _is_npz(path):
        s = _read_npz(path, None)
        return {"files": s.files, "counts": [s.n], "fields": s.fields, "units": {},
                "box_size": s.box_size, "time": s.time, "redshift": s.redshift,
                "mass_table": None, "header": s.header, "format": "npz"}
    files = snapshot_files(path)
    h5py = _h5py()
    grp = _group_name(part_type)
    counts, fields, units, header = None, {}, {}, {}
    try:
        for i, fname in enumerate(files):
            with h5py.File(fname, "r") as f:
                if i == 0:
                    header = _header(f, fname)
                    code = _header_units(f)
                    tot = f["Header"].attrs.get("NumPart_Total")
                    if tot is not None:
                        hi = f["Header"].attrs.get("NumPart_Total_HighWord")
                        tot = np.asarray(tot, dtype=np.int64).ravel() & 0xFFFFFFFF
                        if hi is not None:
                            tot = tot + (np.asarray(hi, dtype=np.int64).ravel()[:len(tot)] << 32)
                        counts = [int(c) for c in tot]
                    units.update({k: v for k, v in (("length", unit_label(code.get("length"), length=1)),
                                                    ("mass", unit_label(code.get("mass"), mass=1)))
                                  if code.get(k)})
                if not fields and grp in f:
                    fields = _field_table(f[grp])
                    for name in fields:
                        u = _dataset_unit(f[grp][name].attrs) or _standard_unit(name, code)
                        if u:
                            units[name] = u
    except OSError as e:
        raise SnapshotError(f"{fname}: not a readable HDF5 file ({_reason(e)})") from None
    except KeyError as e:
        raise SnapshotError(f"{fname}: {e}") from None
    if counts is None:
        per = header.get("NumPart_ThisFile")
        counts = [int(c) for c in np.atleast_1d(per)] if per is not None else []
    mt = header.get("MassTable")
    return {"files": files, "counts": counts, "fields": fields, "units": units,
            "box_size": _box(header.get("BoxSize")), "time": _opt(header.get("Time")),
            "redshift": _opt(header.get("Redshift")),
            "mass_table": None if mt is None else [float(x) for x in np.atleast_1d(mt)],
            "header": header, "format": "hdf5"}


def write_snapshot(path, pos, mass=None, hsml=None, fields=None, *, box_size=None, time=0.0,
                   redshift=0.0, mass_table=None, nfiles=1, units=None, attrs=None) -> list:
    """Write gas particles as an HDF5 snapshot in the layout that :func:`read_snapshot` reads.

    *path* is the file name (``snap.hdf5``), or the stem of a set when *nfiles* > 1
    (``snap`` gives ``snap.0.hdf5`` ...). *mass* None with *mass_table* set writes no
    Masses dataset. *fields* maps further names to (N,) or (N, k) arrays; *attrs* maps a
    dataset name to attributes (such as units) written on it; *units* gives the
    ``UnitLength_in_cm``-style header attributes. Returns the files written.
    """
    h5py = _h5py()
    pos = np.asarray(pos)
    n = len(pos)
    fields = dict(fields or {})
    if mass is not None:
        fields = {"Masses": mass, **fields}
    if hsml is not None:
        fields = {"SmoothingLength": hsml, **fields}
    fields = {"Coordinates": pos, **fields}
    path = os.fspath(path)
    if nfiles == 1:
        names = [path]
    else:
        stem = re.sub(r"\.(hdf5|h5)$", "", path)
        names = [f"{stem}.{i}.hdf5" for i in range(nfiles)]
    bounds = [n * i // nfiles for i in range(nfiles + 1)]
    mt = np.zeros(6)
    if mass_table is not None:
        mt[0] = mass_table
    for i, fname in enumerate(names):
        lo, hi = bounds[i], bounds[i + 1]
        with h5py.File(fname, "w") as f:
            h = f.create_group("Header")
            this = np.zeros(6, dtype=np.int32)
            this[0] = hi - lo
            total = np.zeros(6, dtype=np.uint32)
            total[0] = n & 0xFFFFFFFF
            high = np.zeros(6, dtype=np.uint32)
            high[0] = n >> 32
            h.attrs["NumPart_ThisFile"] = this
            h.attrs["NumPart_Total"] = total
            h.attrs["NumPart_Total_HighWord"] = high
            h.attrs["MassTable"] = mt
            h.attrs["Time"] = float(time)
            h.attrs["Redshift"] = float(redshift)
            h.attrs["NumFilesPerSnapshot"] = np.int32(nfiles)
            if box_size is not None:
                h.attrs["BoxSize"] = float(box_size)
            for k, v in (units or {}).items():
                h.attrs[k] = v
            g = f.create_group("PartType0")
            for name, arr in fields.items():
                ds = g.create_dataset(name, data=np.asarray(arr)[lo:hi])
                for k, v in ((attrs or {}).get(name) or {}).items():
                    ds.attrs[k] = v
    return names

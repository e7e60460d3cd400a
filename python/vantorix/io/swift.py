"""Reader of SWIFT snapshots: one file, a set of files, or a virtual file over a set.

::

    /Header         BoxSize (3,), NumPart_*, Scale-factor, Redshift, Code "SWIFT", Virtual
    /Units          "Unit length in cgs (U_L)", "Unit mass in cgs (U_M)", "Unit time ..."
    /Cosmology      "Cosmological run", h, Omega_m, Omega_lambda, ..., "Scale-factor"
    /HydroScheme    "Kernel function"
    /PartType0      Coordinates, Masses, SmoothingLengths, Velocities, Densities, ...
                    each with its cgs factor and U_L/U_M/U_t/U_T, a- and h-scale exponents

Values keep the file's units: comoving where the file stores them comoving (labels then
say so: ``cMpc``, ``a⁻³``), in a run without cosmology plain. Smoothing lengths are
turned into the kernel's full reach, the distance at which the kernel ends, which is
what the image stage takes: SWIFT stores h, the reach divided by the kernel's gamma
(1.825742 for its default cubic spline; the file's ``HydroScheme/Kernel function`` picks
the value, a file without it is taken to use the cubic spline). A virtual file reads its
datasets from the files it maps, which must all be there.
"""

from __future__ import annotations

import os

import numpy as np

from . import hdf5
from .attrs import first_float
from .files import first_file_passes, snapshot_files
from .snapshot import SnapshotError, h5py_module, reason
from .units import FieldUnit, unit_label

FORMAT = "swift"

CGS_KEY = "Conversion factor to CGS (not including cosmological corrections)"

#: Kernel reach over SWIFT's h in three dimensions, per kernel name.
KERNEL_GAMMA = {
    "cubic spline": 1.825742, "quartic spline": 2.018932, "quintic spline": 2.195775,
    "wendland c2": 1.936492, "wendland c4": 2.207940, "wendland c6": 2.449490,
}
DEFAULT_KERNEL = "cubic spline"


def _text(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, np.ndarray) and v.size == 1:
        return _text(v.ravel()[0])
    return v if isinstance(v, str) else None


def _is_swift(f) -> bool:
    code = _text(f["Header"].attrs.get("Code")) if "Header" in f else None
    if code and code.strip().upper().startswith("SWIFT"):
        return True
    return "Header" in f and "Units" in f and "Cosmology" in f


def claims(path: str) -> bool:
    return first_file_passes(path, _is_swift)


def kernel_gamma(f) -> tuple[str, float | None]:
    """(kernel name, reach over h) from ``HydroScheme/Kernel function``; None for a
    kernel this reader does not know."""
    name = None
    if "HydroScheme" in f:
        name = _text(f["HydroScheme"].attrs.get("Kernel function"))
    if not name:
        return DEFAULT_KERNEL, KERNEL_GAMMA[DEFAULT_KERNEL]
    key = name.strip().lower()
    for k, g in KERNEL_GAMMA.items():
        if key.startswith(k):
            return name.strip(), g
    return name.strip(), None


def cosmology(f) -> dict:
    """h, the scale factor a and the density parameters; {'cosmological': False} (with
    a = 1) for a run without cosmology."""
    out = {}
    if "Cosmology" in f:
        at = f["Cosmology"].attrs
        for key, names in (("h", ("h",)), ("a", ("Scale-factor",)), ("redshift", ("Redshift",)),
                           ("Omega_m", ("Omega_m",)), ("Omega_b", ("Omega_b",)),
                           ("Omega_lambda", ("Omega_lambda",)), ("H0", ("H0 [internal units]",))):
            for n in names:
                if n in at:
                    out[key] = first_float(at[n])
        run = at.get("Cosmological run")
        out["cosmological"] = bool(first_float(run)) if run is not None else "a" in out
    else:
        out["cosmological"] = False
    if "a" not in out:
        a = f["Header"].attrs.get("Scale-factor")
        out["a"] = first_float(a) if a is not None else 1.0
    return out


def conversion(attrs, cosmological: bool) -> dict | None:
    """A dataset's cgs factor with its a and h exponents and its dimensions; None when it
    states none. Values stored as physical, and every value of a run without cosmology,
    carry no a factor."""
    if CGS_KEY not in attrs:
        return None
    g = {k: first_float(attrs.get(f"{k} exponent", 0)) or 0.0
         for k in ("U_L", "U_M", "U_t", "U_T", "a-scale", "h-scale")}
    a = g["a-scale"]
    stored_physical = attrs.get("Value stored as physical")
    if not cosmological or (stored_physical is not None and first_float(stored_physical)):
        a = 0.0
    return {"cgs": first_float(attrs[CGS_KEY]), "a": a, "h": g["h-scale"],
            "length": g["U_L"], "mass": g["U_M"], "time": g["U_t"], "temperature": g["U_T"]}


def field_unit(conv: dict) -> FieldUnit:
    return FieldUnit(conv["cgs"], conv["length"], conv["mass"], conv["time"], conv["temperature"],
                     a=conv["a"], h=conv["h"])


def label(conv: dict) -> str:
    return field_unit(conv).label


def _check_virtual(f, fname: str, grp: str) -> None:
    """Every file a virtual dataset maps must exist: HDF5 fills the part of a missing
    one with zeros without a word."""
    if grp not in f:
        return
    here = os.path.dirname(os.path.abspath(fname))
    seen = set()
    for name, ds in f[grp].items():
        if not getattr(ds, "is_virtual", False):
            continue
        for src in ds.virtual_sources():
            piece = src.file_name
            if piece in seen or piece == ".":
                continue
            seen.add(piece)
            full = piece if os.path.isabs(piece) else os.path.join(here, piece)
            if not os.path.isfile(full):
                raise SnapshotError(f"{fname}: virtual field {grp}/{name} maps {piece},"
                                    " which does not exist")


def _scan(files: list, ptype: int) -> dict:
    fname = files[0]
    grp = f"PartType{ptype}"
    try:
        with h5py_module().File(fname, "r") as f:
            cosmo = cosmology(f)
            kernel, gamma = kernel_gamma(f)
            for fn in files:
                if fn == fname:
                    _check_virtual(f, fn, grp)
                else:
                    with h5py_module().File(fn, "r") as g:
                        _check_virtual(g, fn, grp)
            convs = {}
            if grp in f:
                for name, ds in f[grp].items():
                    c = conversion(ds.attrs, cosmo["cosmological"]) if hasattr(ds, "shape") else None
                    if c:
                        convs[name] = c
            virtual = bool(first_float(f["Header"].attrs.get("Virtual", 0)) or 0)
    except OSError as e:
        raise SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    return {"cosmology": cosmo, "kernel": kernel, "gamma": gamma, "conversions": convs,
            "virtual": virtual}


def _labels(convs: dict) -> dict:
    units = {name: label(c) for name, c in convs.items()}
    units = {k: v for k, v in units.items() if v}
    if "Coordinates" in units:
        units["length"] = units["Coordinates"]
    if "Masses" in units:
        units["mass"] = units["Masses"]
    return units


def read(path: str, quantity=None, part_type: int = 0, *, rows=None, counts=None):
    """As :func:`vantorix.io.hdf5.read` (*rows*, *counts* too), with SWIFT's units,
    cosmology and kernel."""
    files = snapshot_files(path)
    meta = _scan(files, part_type)
    snap = hdf5.read(path, quantity, part_type, rows=rows, counts=counts)
    units = _labels(meta["conversions"])
    if quantity and snap.quantity_name and snap.quantity_name not in units:
        base = quantity.strip().strip("|").split("[")[0].strip()
        if base in units:
            units[quantity] = units[base]
    snap.units.update(units)
    if snap.hsml is not None:
        if meta["gamma"] is None:
            raise SnapshotError(f"{files[0]}: HydroScheme/Kernel function {meta['kernel']!r} is"
                                f" not a kernel this reader knows ({', '.join(KERNEL_GAMMA)}),"
                                " so its smoothing lengths cannot be turned into kernel reaches")
        snap.hsml = snap.hsml * snap.hsml.dtype.type(meta["gamma"])
    snap.format = FORMAT
    snap.cosmology = meta["cosmology"]
    snap.conversions = meta["conversions"]
    fus = {name: field_unit(c) for name, c in meta["conversions"].items()}
    for key, name in (("length", "Coordinates"), ("mass", "Masses")):
        if name in fus:
            fus[key] = fus[name]
    if quantity and snap.quantity_name and quantity not in fus:
        base = quantity.strip().strip("|").split("[")[0].strip()
        if base in fus:
            fus[quantity] = fus[base]
    snap.field_units = fus
    snap.kernel = meta["kernel"]
    return snap


def describe(path: str, part_type: int = 0) -> dict:
    files = snapshot_files(path)
    meta = _scan(files, part_type)
    d = hdf5.describe(path, part_type)
    d["units"].update(_labels(meta["conversions"]))
    d.update(format=FORMAT, cosmology=meta["cosmology"], kernel=meta["kernel"],
             kernel_gamma=meta["gamma"], virtual=meta["virtual"])
    return d

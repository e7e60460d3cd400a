"""Reader of EAGLE-style snapshots: the common layout with per-dataset conversions.

::

    /Header      BoxSize, NumPart_*, MassTable, ExpansionFactor, HubbleParam, Redshift, ...
    /PartType0   Coordinates, Mass, Velocity, SmoothingLength, Density, ...
                 each with CGSConversionFactor, h-scale-exponent, aexp-scale-exponent

Values keep the file's units: a dataset holds value x CGSConversionFactor x h^(h-scale
exponent) x a^(aexp-scale exponent) in cgs, so lengths are comoving and per h, and the
labels say so (``cMpc/h``, ``10¹⁰ M☉/h``). ``Snapshot.physical_factor(name)`` gives the
factor to physical cgs with the file's h and a. Masses may be named ``Mass`` and
velocities ``Velocity``; smoothing lengths are the kernel's full reach already.
"""

from __future__ import annotations

import re

from . import hdf5
from .attrs import first_float
from .files import first_file_passes, snapshot_files
from .snapshot import SnapshotError, h5py_module, reason
from .units import FieldUnit, header_units, unit_label

FORMAT = "eagle"

# Dimensions (length, mass, velocity, temperature) of the fields whose unit this layout
# gives only as a cgs factor.
DIMENSIONS = {
    "Coordinates": (1, 0, 0, 0), "SmoothingLength": (1, 0, 0, 0),
    "Mass": (0, 1, 0, 0), "Masses": (0, 1, 0, 0), "InitialMass": (0, 1, 0, 0),
    "Velocity": (0, 0, 1, 0), "Velocities": (0, 0, 1, 0),
    "Density": (-3, 1, 0, 0), "InternalEnergy": (0, 0, 2, 0), "Temperature": (0, 0, 0, 1),
    "MassTable": (0, 1, 0, 0), "StarFormationRate": (-1, 1, 1, 0), "Pressure": (-3, 1, 2, 0),
    "BirthDensity": (-3, 1, 0, 0), "MaximumTemperature": (0, 0, 0, 1),
    "Metallicity": (0, 0, 0, 0), "SmoothedMetallicity": (0, 0, 0, 0),
    "InitialMetallicity": (0, 0, 0, 0), "StellarFormationTime": (0, 0, 0, 0),
    "AExpMaximumTemperature": (0, 0, 0, 0), "OnEquationOfState": (0, 0, 0, 0),
}
MASS_NAMES = ("Mass", "Masses")


def _first_group(f):
    for k in range(6):
        g = f.get(f"PartType{k}")
        if g is not None and "Coordinates" in g:
            return g
    return None


def _is_eagle(f) -> bool:
    g = _first_group(f)
    return g is not None and "CGSConversionFactor" in g["Coordinates"].attrs


def claims(path: str) -> bool:
    return first_file_passes(path, _is_eagle)


def conversion(attrs) -> dict | None:
    if "CGSConversionFactor" not in attrs:
        return None
    return {"cgs": first_float(attrs["CGSConversionFactor"]),
            "h": first_float(attrs.get("h-scale-exponent", 0)) or 0.0,
            "a": first_float(attrs.get("aexp-scale-exponent", 0)) or 0.0}


def label(name: str, conv: dict) -> str:
    u = field_unit(name, None, conv)
    if u is not None:
        return u.label
    # Unknown dimensions: the factor to cgs is all the file says.
    cgs, tail = conv["cgs"], unit_label(1.0, a=conv["a"], h=conv["h"])
    if abs(cgs - 1.0) <= 1e-6 and not (conv["a"] or conv["h"]):
        return ""
    return f"{cgs:.4g} cgs" + ("" if not tail else tail if tail.startswith("/") else " " + tail)


def field_unit(name: str, attrs, conv: dict):
    """The FieldUnit of a dataset: its conversion with the dimensions of its name, else
    those of the cgs unit its VarDescription ends with ("... [g cm^-3]"); None when
    neither says."""
    dims = DIMENSIONS.get(name)
    if dims is not None:
        length, mass, speed, temp = dims
        return FieldUnit(conv["cgs"], length + speed, mass, -speed, temp, a=conv["a"], h=conv["h"])
    text = attrs.get("VarDescription") if attrs is not None else None
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    m = re.search(r"\[([^\]]+)\]\s*$", text) if isinstance(text, str) else None
    u = FieldUnit.from_text(m.group(1)) if m else None
    if u is None:
        return None
    return FieldUnit(conv["cgs"], *u.dims, a=conv["a"], h=conv["h"])


def cosmology(header: dict) -> dict:
    out = {"cosmological": "ExpansionFactor" in header or "HubbleParam" in header}
    for key, name in (("h", "HubbleParam"), ("a", "ExpansionFactor"), ("redshift", "Redshift"),
                      ("Omega_m", "Omega0"), ("Omega_b", "OmegaBaryon"),
                      ("Omega_lambda", "OmegaLambda")):
        if name in header:
            out[key] = first_float(header[name])
    return out


def _scan(files: list, ptype: int):
    """The conversions of the group's datasets; a mass table (no Mass dataset) is in code
    mass units, per h when the file's lengths are."""
    fname = files[0]
    grp = f"PartType{ptype}"
    try:
        with h5py_module().File(fname, "r") as f:
            code = header_units(f)
            coords = next((g["Coordinates"] for g in (f.get(grp), _first_group(f))
                           if g is not None and "Coordinates" in g), None)
            per_h = coords is not None and (conversion(coords.attrs) or {}).get("h") == -1
            convs, fus = {}, {}
            if grp in f:
                for name, ds in f[grp].items():
                    c = conversion(ds.attrs) if hasattr(ds, "shape") else None
                    if c:
                        convs[name] = c
                        u = field_unit(name, ds.attrs, c)
                        if u is not None:
                            fus[name] = u
    except OSError as e:
        raise SnapshotError(f"{fname}: not a readable HDF5 file ({reason(e)})") from None
    if not any(m in convs for m in MASS_NAMES) and code.get("mass"):
        convs["MassTable"] = {"cgs": code["mass"], "h": -1.0 if per_h else 0.0, "a": 0.0}
        fus["MassTable"] = field_unit("MassTable", None, convs["MassTable"])
    return convs, fus


def _labels(convs: dict, fus: dict) -> dict:
    units = {n: fus[n].label if n in fus else label(n, c) for n, c in convs.items()}
    units = {k: v for k, v in units.items() if v}
    if "Coordinates" in units:
        units["length"] = units["Coordinates"]
    m = next((n for n in (*MASS_NAMES, "MassTable") if n in units), None)
    if m:
        units["mass"] = units[m]
    return units


def _standard_names(fus: dict, quantity) -> dict:
    """*fus* with the names every reader gives: length, mass and the quantity."""
    out = dict(fus)
    if "Coordinates" in out:
        out["length"] = out["Coordinates"]
    m = next((n for n in (*MASS_NAMES, "MassTable") if n in out), None)
    if m:
        out["mass"] = out[m]
    if quantity and quantity not in out:
        base = quantity.strip().strip("|").split("[")[0].strip()
        if base in out:
            out[quantity] = out[base]
    return out


def read(path: str, quantity=None, part_type: int = 0, *, rows=None, counts=None):
    """As :func:`vantorix.io.hdf5.read` (*rows*, *counts* too), with the per-dataset
    conversions and the masses under ``Mass``."""
    files = snapshot_files(path)
    convs, fus = _scan(files, part_type)
    snap = hdf5.read(path, quantity, part_type, mass_names=MASS_NAMES, rows=rows, counts=counts)
    units = _labels(convs, fus)
    if quantity and quantity not in units:
        base = quantity.strip().strip("|").split("[")[0].strip()
        if base in units:
            units[quantity] = units[base]
    snap.units.update(units)
    snap.format = FORMAT
    snap.cosmology = cosmology(snap.header)
    snap.conversions = convs
    snap.field_units = _standard_names(fus, quantity)
    return snap


def describe(path: str, part_type: int = 0) -> dict:
    files = snapshot_files(path)
    d = hdf5.describe(path, part_type)
    d["units"].update(_labels(*_scan(files, part_type)))
    d.update(format=FORMAT, cosmology=cosmology(d["header"]))
    return d

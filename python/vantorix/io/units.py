"""Unit labels: from a dataset's own attributes or the code units of the file's header."""

from __future__ import annotations

import re

from .snapshot import first_float as _float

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


def dataset_unit(attrs) -> str | None:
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


def header_units(f) -> dict:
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


def standard_unit(name: str, code: dict) -> str | None:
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

"""Unit labels: from a dataset's own attributes or the code units of the file's header."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

from .attrs import first_float as _float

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
    u = dataset_field_unit(attrs)
    return None if u is None else u.label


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


def standard_unit(name: str, code: dict, cosmological: bool = False) -> str | None:
    """Label of a standard field in the header's code units, None when it is not one or
    the header lacks a unit it needs."""
    u = standard_field_unit(name, code, cosmological)
    return None if u is None else u.label


# Powers of a and h in GADGET's standard fields of a cosmological run: comoving
# coordinates and masses per h; velocities are sqrt(a) times the peculiar ones.
GADGET_COSMOLOGY = {
    "Coordinates": (1.0, -1.0), "SmoothingLength": (1.0, -1.0), "SmoothingLengths": (1.0, -1.0),
    "Masses": (0.0, -1.0), "Velocities": (0.5, 0.0), "Density": (-3.0, 2.0),
    "InternalEnergy": (0.0, 0.0),
}


def standard_field_unit(name: str, code: dict, cosmological: bool = False):
    """The :class:`FieldUnit` of a standard field from the header's code units (with
    GADGET's powers of a and h in a cosmological run), None when it is not one or the
    header lacks a unit it needs."""
    dims = _STANDARD_DIMS.get(name)
    if dims is None:
        return None
    factor = 1.0
    for e, key in zip(dims, ("length", "mass", "velocity")):
        if e:
            if key not in code:
                return None
            factor *= code[key] ** e
    a, h = GADGET_COSMOLOGY.get(name, (0.0, 0.0)) if cosmological else (0.0, 0.0)
    return FieldUnit(factor, length=dims[0] + dims[2], mass=dims[1], time=-dims[2], a=a, h=h)


def mass_table_unit(code: dict, length=None):
    """The unit of a mass table: the header's code mass, per h when the lengths are."""
    if not code.get("mass"):
        return None
    return FieldUnit(code["mass"], mass=1.0, h=-1.0 if length is not None and length.h == -1 else 0.0)


def dataset_field_unit(attrs):
    """The :class:`FieldUnit` that a dataset's own attributes state, None when they state
    none (or a text unit that is not read)."""
    s = _attr(attrs, "units", "Units", "unit", "Unit")
    if isinstance(s, str) and s.strip():
        return FieldUnit.from_text(s)
    def get(name):
        return _float(attrs.get(name, 0)) or 0.0
    if "to_cgs" in attrs:  # factor plus *_scaling exponents
        v = get("velocity_scaling")
        return FieldUnit(_float(attrs["to_cgs"]), length=get("length_scaling") + v,
                         mass=get("mass_scaling"), time=-v, a=get("a_scaling"), h=get("h_scaling"))
    key = "Conversion factor to CGS (not including cosmological corrections)"
    if key in attrs:  # factor plus U_L/U_M/U_t/U_T exponents
        return FieldUnit(_float(attrs[key]), get("U_L exponent"), get("U_M exponent"),
                         get("U_t exponent"), get("U_T exponent"), a=get("a-scale exponent"),
                         h=get("h-scale exponent"))
    return None


def gadget_cosmology(f, header: dict) -> dict:
    """Whether a run in the common layout is cosmological, with its a and h: the
    parameter ComovingIntegrationOn where the file keeps it, else a header with Omega0
    and HubbleParam whose Time is the scale factor of its Redshift."""
    flag = None
    for grp in ("Parameters", "Header"):
        if grp in f and "ComovingIntegrationOn" in f[grp].attrs:
            flag = bool(_float(f[grp].attrs["ComovingIntegrationOn"]))
            break
    t, z = _float(header.get("Time")), _float(header.get("Redshift"))
    h, om = _float(header.get("HubbleParam")), _float(header.get("Omega0"))
    if flag is None:
        flag = bool(h and om and h > 0 and om > 0 and t is not None and z is not None
                    and t > 0 and abs(t * (1 + z) - 1) < 1e-3)
    out = {"cosmological": flag, "a": t if flag and t else 1.0}
    if h and h > 0:
        out["h"] = h
    if flag and z is not None:
        out["redshift"] = z
    if om is not None:
        out["Omega_m"] = om
    return out


# ---------------------------------------------------------------- units as records

# Named units of the pieces of a unit, in the order they are tried: (factor to cgs, label,
# FITS name, unyt name). A file's constant counts as the named unit within NAMED_TOLERANCE
# (GADGET's 1.989e43 g is 10¹⁰ M☉).
NAMED_TOLERANCE = 1e-3
_LENGTH_NAMES = [(3.085678e24, "Mpc", "Mpc", "Mpc"), (3.085678e21, "kpc", "kpc", "kpc"),
                 (3.085678e18, "pc", "pc", "pc"), (1e5, "km", "km", "km"),
                 (1.0, "cm", "cm", "cm"), (1.495978707e13, "AU", "AU", "AU"),
                 (6.957e10, "R☉", "solRad", "Rsun")]
_MASS_NAMES = [(1.98841e43, "10¹⁰ M☉", "10**10 solMass", "1e10*Msun"),
               (1.98841e33, "M☉", "solMass", "Msun"), (1.0, "g", "g", "g")]
_VELOCITY_NAMES = [(1e5, "km/s", "km s-1", "km/s"), (1.0, "cm/s", "cm s-1", "cm/s")]
_TEMPERATURE_NAMES = [(1.0, "K", "K", "K")]
_SECONDS = [(1.0, "s", "s", "s")]


@dataclass(frozen=True)
class FieldUnit:
    """The unit of a field's stored values: a stored value times ``cgs`` times a^``a``
    times h^``h`` is the physical value in the cgs units of the dimensions (cm^length
    g^mass s^time K^temperature), a being the scale factor and h the Hubble parameter in
    units of 100 km/s/Mpc, as the field's files state them (comoving lengths have a
    exponent 1, lengths per h an h exponent -1). ``text`` keeps a unit the file wrote out.
    """

    cgs: float
    length: float = 0.0
    mass: float = 0.0
    time: float = 0.0
    temperature: float = 0.0
    a: float = 0.0
    h: float = 0.0
    text: str | None = None

    def __mul__(self, other: "FieldUnit") -> "FieldUnit":
        return FieldUnit(self.cgs * other.cgs, *(x + y for x, y in zip(self._exps(), other._exps())))

    def __truediv__(self, other: "FieldUnit") -> "FieldUnit":
        return self * other ** -1

    def __pow__(self, k: float) -> "FieldUnit":
        return FieldUnit(self.cgs ** k, *(x * k for x in self._exps()))

    def _exps(self):
        return (self.length, self.mass, self.time, self.temperature, self.a, self.h)

    @property
    def dims(self) -> tuple:
        """Exponents of length, mass, time and temperature."""
        return (self.length, self.mass, self.time, self.temperature)

    @property
    def cosmological(self) -> bool:
        """Whether the stored values carry powers of a or h."""
        return bool(self.a or self.h)

    def physical(self) -> "FieldUnit":
        """The same dimensions without a or h: the unit of ``factor(a, h)`` times a
        stored value."""
        return FieldUnit(self.cgs, *self.dims)

    def factor(self, a: float = 1.0, h: float = 1.0) -> float:
        """a^a h^h: what turns a stored value into a value in :meth:`physical`."""
        return (a ** self.a if self.a else 1.0) * (h ** self.h if self.h else 1.0)

    @property
    def label(self) -> str:
        """A short label (``cMpc/h``, ``10¹⁰ M☉``, ``km/s``); the file's own text when it
        wrote one."""
        if self.text:
            return self.text
        v, l, t = _velocity_basis(self.dims)
        return unit_label(self.cgs, length=l, mass=self.mass, velocity=v, time=t,
                          temperature=self.temperature, a=self.a, h=self.h)

    def named(self):
        """The physical unit (a and h aside) as named pieces: (power of ten, [(table row,
        exponent), ...], rest), where rest is the factor no name covers (1 when the
        names hold it), or None for dimensions these names do not span."""
        return _named_pieces(self.cgs, self.dims)

    def fits(self) -> tuple[str, float]:
        """(unit in the FITS form astropy parses, factor): a stored value times factor
        times a^a h^h is in that unit. Named units where they hold the value (factor 1),
        else cgs base units with the factor to them."""
        pieces = self.named()
        if pieces is not None and pieces[2] == 1.0:
            k, parts, _ = pieces
            parts = sorted(parts, key=lambda p: p[0] not in _MASS_NAMES)  # masses first
            words = ([f"10**{k}"] if k else []) + [_fits_power(row[2], e) for row, e in parts]
            return " ".join(w for w in words if w) or "", 1.0
        words = [_fits_power(n, e) for n, e in zip(("cm", "g", "s", "K"), self.dims)]
        return " ".join(w for w in words if w), self.cgs

    @classmethod
    def from_unyt(cls, unit) -> "FieldUnit | None":
        """The FieldUnit of a unyt unit (its label its own text); None for None or a
        unit of other dimensions than length, mass, time and temperature."""
        if unit is None:
            return None
        from unyt import dimensions as d
        powers = unit.dimensions.as_powers_dict()
        names = {d.length: 0, d.mass: 1, d.time: 2, d.temperature: 3}
        exps = [0.0] * 4
        for sym, p in powers.items():
            if sym == 1:
                continue
            if sym not in names:
                return None
            exps[names[sym]] = float(p)
        cgs = float(unit.get_conversion_factor(unit.get_cgs_equivalent())[0])
        return cls(cgs, *exps, text=str(unit))

    @classmethod
    def from_text(cls, text: str) -> "FieldUnit | None":
        """A unit a file wrote out ("km s^-1", "K", "Msun/kpc^2"), None when neither
        astropy nor unyt reads it; dimensions other than length, mass, time and
        temperature are not taken."""
        t = text.strip()
        try:
            from astropy import units as au
            u = au.Unit(t.replace("^", "**"), format="generic", parse_strict="raise")
            cgs_u = u.cgs
        except Exception:  # astropy missing, or a text it does not read
            return None
        dims = {"cm": 0.0, "g": 0.0, "s": 0.0, "K": 0.0}
        for base, power in zip(cgs_u.bases, cgs_u.powers):
            name = base.to_string()
            if name not in dims:
                return None
            dims[name] += float(power)
        return cls(float(cgs_u.scale), dims["cm"], dims["g"], dims["s"], dims["K"], text=t)


def _velocity_basis(dims):
    """(velocity, length, time) exponents that write length^l time^t with speeds as
    speeds, as the labels do: cm s⁻¹ is a velocity, cm² s⁻² its square."""
    length, _, time, _ = dims
    v = min(length, -time) if length > 0 and time < 0 else 0.0
    return v, length - v, time + v


def _fits_power(name: str, e: float) -> str:
    if not e:
        return ""
    parts = name.split()
    out = []
    for p in parts:  # "km s-1" to a power: each word's own power
        base, _, own = p.partition("-")
        pe = -float(own) if own else 1.0
        if p.startswith("10**"):
            continue
        out.append(base + ("" if pe * e == 1 else f"{pe * e:g}"))
    return " ".join(out)


def _named_pieces(cgs: float, dims: tuple, speeds: bool = True):
    """See :meth:`FieldUnit.named`: the first choice of named length, mass, speed and
    temperature whose product holds *cgs* exactly, else up to a power of ten; None when
    no choice does. Without *speeds* times are seconds and no speed is named (unyt
    folds two units of one dimension, such as km and Mpc, into a number)."""
    mass, temp = dims[1], dims[3]
    if speeds:
        v, length, time = _velocity_basis(dims)
        if time:  # a time left over: write it as length over speed
            v, length = v - time, length + time
        want = [(_LENGTH_NAMES, length), (_MASS_NAMES, mass), (_VELOCITY_NAMES, v),
                (_TEMPERATURE_NAMES, temp)]
    else:
        want = [(_LENGTH_NAMES, dims[0]), (_MASS_NAMES, mass), (_SECONDS, dims[2]),
                (_TEMPERATURE_NAMES, temp)]
    used = [(table, e) for table, e in want if e]
    best = None
    for choice in _choices([t for t, _ in used]):
        factor = 1.0
        for row, (_, e) in zip(choice, used):
            factor *= row[0] ** e
        ratio = cgs / factor
        k = round(math.log10(ratio)) if ratio > 0 else 0
        if abs(ratio - 1) <= NAMED_TOLERANCE:
            k = 0
        elif abs(ratio / 10 ** k - 1) > NAMED_TOLERANCE:
            continue
        if best is None or (k == 0) > (best[0] == 0):
            best = (k, choice)
            if k == 0:
                break
    if best is None:
        return (0, [], cgs) if not used else None
    k, choice = best
    parts = [(row, e) for row, (_, e) in zip(choice, used)]
    # the mass names' powers of ten move to the front: 10¹⁰ M☉ squared is 10²⁰ M☉²
    for row, e in parts:
        if row[2].startswith("10**"):
            k += int(round(float(row[2].split()[0][4:]) * e))
    return k, parts, 1.0


def _choices(tables):
    if not tables:
        yield ()
        return
    for row in tables[0]:
        for rest in _choices(tables[1:]):
            yield (row,) + rest


# The unyt symbols of the stored units of a cosmological snapshot, as yt names its own:
# exact, with the snapshot's a and h in their values.
CODE_SYMBOLS = {"length": "code_length", "mass": "code_mass", "velocity": "code_velocity"}
_SI = {"length": 1e-2, "mass": 1e-3, "velocity": 1e-2}  # cgs to the SI base unyt counts in


class UnitSystem:
    """The units of one snapshot: its scale factor ``a`` and Hubble parameter ``h`` and
    the stored units of its lengths, masses and speeds (:class:`FieldUnit` or None).

    :meth:`unyt_unit` turns a field's unit into a unyt unit. Stored units that carry a or
    h become the symbols ``code_length``, ``code_mass`` and ``code_velocity`` of a unit
    registry of this snapshot (as yt names them), whose values hold the snapshot's a and
    h: ``img.weight.to("Msun/kpc**2")`` is then the physical surface density. (unyt folds
    dimensionless symbols such as a bare ``a`` or ``h`` into numbers, so they cannot stand
    in a unit of their own.)
    """

    def __init__(self, a: float = 1.0, h: float = 1.0, length=None, mass=None, velocity=None):
        self.a, self.h = float(a), float(h)
        self.bases = {"length": length, "mass": mass, "velocity": velocity}
        self._registry = None

    def __repr__(self):
        have = ", ".join(f"{k} {u.label}" for k, u in self.bases.items() if u is not None)
        return f"UnitSystem(a={self.a:g}, h={self.h:g}{', ' + have if have else ''})"

    @property
    def registry(self):
        """The unyt registry with the code symbols of the stored units that carry a or h."""
        if self._registry is None:
            from unyt import UnitRegistry, dimensions
            reg = UnitRegistry()
            for key, u in self.bases.items():
                if u is not None and u.cosmological:
                    reg.add(CODE_SYMBOLS[key], u.cgs * u.factor(self.a, self.h) * _SI[key],
                            getattr(dimensions, key), tex_repr=r"\rm{" + CODE_SYMBOLS[key] + "}")
            self._registry = reg
        return self._registry

    def unyt_unit(self, unit: FieldUnit | None, physical: bool = False):
        """(unyt unit, scale): values stored in *unit*, times scale, are in that unit.

        Stored units (*physical* False) keep the code symbols where the unit's powers of
        a and h are those of the code units it is made of (a density of comoving lengths
        and masses per h is; GADGET's specific energy, which has no a, is not), and scale
        is 1 there. Everything else is physical (a and h applied) in named units without
        a numeric prefactor (M☉, not 10¹⁰ M☉: unyt 2.9 cannot take the mean of an array
        whose unit has one), else in cgs base units. None gives (dimensionless, 1).
        """
        from unyt import Unit
        if unit is None:
            return Unit("dimensionless", registry=self.registry), 1.0
        if not physical and unit.cosmological:
            coded = self._coded(unit)
            if coded is not None:
                return coded
        return self._named(unit, unit.factor(self.a, self.h))

    def _coded(self, unit):
        """*unit* as a product of the code symbols (the cosmological bases) and named
        units (the others), or None when its powers of a and h are not that product's."""
        from unyt import Unit
        v, length, time = _velocity_basis(unit.dims)
        if time:
            v, length = v - time, length + time
        want = {"length": length, "mass": unit.mass, "velocity": v}
        a = h = 0.0
        words, rest = [], unit.cgs
        plain = FieldUnit(1.0, temperature=unit.temperature)
        for key, e in want.items():
            if not e:
                continue
            base = self.bases[key]
            if base is not None and base.cosmological and base.dims == _BASE_DIMS[key]:
                a, h = a + e * base.a, h + e * base.h
                rest /= base.cgs ** e
                words.append(f"{CODE_SYMBOLS[key]}**({e!r})")
            else:
                plain = plain * FieldUnit(1.0, *_BASE_DIMS[key]) ** e
        if (a, h) != (unit.a, unit.h) or not words:
            return None
        more, scale = _named_words(FieldUnit(rest, *plain.dims))
        return Unit("*".join(words + more), registry=self.registry), scale

    def _named(self, unit, factor):
        """(named unyt unit without prefactor, scale) of the physical *unit*; values
        stored in it are multiplied by *factor* (a^a h^h) as well."""
        from unyt import Unit
        words, scale = _named_words(unit)
        return Unit("*".join(words) or "dimensionless", registry=self.registry), factor * scale


def _named_words(unit: FieldUnit):
    """(unyt words, scale) of a physical unit: named lengths, masses, seconds and
    kelvins without prefactor (the scale holds it), else cgs bases."""
    pieces = _named_pieces(unit.cgs, unit.dims, speeds=False)
    if pieces is not None:
        k, parts, rest = pieces
        return [f"{row[3].replace('1e10*', '')}**({e!r})" for row, e in parts], rest * 10.0 ** k
    return ([f"{n}**({e!r})" for n, e in zip(("cm", "g", "s", "K"), unit.dims) if e],
            unit.cgs)


_BASE_DIMS = {"length": (1.0, 0.0, 0.0, 0.0), "mass": (0.0, 1.0, 0.0, 0.0),
              "velocity": (1.0, 0.0, -1.0, 0.0)}

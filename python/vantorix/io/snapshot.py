"""The snapshot record every reader returns, its error, and what readers share."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

import numpy as np

from ..periodic import Box
from .units import UnitSystem

#: Smoothing-length dataset names of the HDF5 layouts.
HSML_NAMES = ("SmoothingLength", "SmoothingLengths")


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
    states them. ``box`` is the header's periodic box (a :class:`vantorix.periodic.Box`,
    all three lengths), None when it gives no valid one. ``format`` names the reader; layouts that state them fill
    ``cosmology`` (``h``, the scale factor ``a``, ...) and ``conversions`` (per field: its
    factor to cgs ``cgs`` and the exponents ``a`` and ``h`` of the scale factor and the
    Hubble parameter in it). ``field_units`` maps the same names to
    :class:`~vantorix.io.units.FieldUnit` records (factor to cgs, dimensions, powers of
    a and h), the source of the labels, the FITS units and the unyt units of images;
    ``part_type`` is the type read (a tuple when several were read together) and
    ``physical`` says whether the values were turned physical (a and h applied, see
    :func:`vantorix.io.to_physical`).
    """

    path: str
    files: list
    pos: np.ndarray
    mass: np.ndarray
    hsml: np.ndarray | None = None
    quantity: np.ndarray | None = None
    quantity_name: str | None = None
    box: Box | None = None
    time: float | None = None
    redshift: float | None = None
    header: dict = field(default_factory=dict)
    fields: dict = field(default_factory=dict)
    units: dict = field(default_factory=dict)
    format: str = ""
    cosmology: dict = field(default_factory=dict)
    conversions: dict = field(default_factory=dict)
    field_units: dict = field(default_factory=dict)
    part_type: object = 0
    physical: bool = False
    types: dict = field(default_factory=dict)
    stored_units: dict | None = None
    # A share of the set (an MPI rank's): its (first, end) in file order over the set
    # and each file's particles of the type, so that a field read later is read alike.
    rows: tuple | None = None
    counts: list | None = None

    def cosmology_factor(self, name: str) -> float:
        """a^a h^h of field *name* (or ``"length"``, ``"mass"``) as the file stores it:
        what turns its stored values physical, in the same unit otherwise; 1 when the
        file states no powers of a and h for it."""
        a, h = self.cosmology.get("a", 1.0), self.cosmology.get("h", 1.0)
        u = (self.stored_units or self.field_units).get(name)
        if u is not None:
            return u.factor(a, h)
        c = self.conversions.get(name)
        if c is None:
            return 1.0
        return (a ** c["a"] if c["a"] else 1.0) * (h ** c["h"] if c["h"] else 1.0)

    def to_physical(self) -> "Snapshot":
        """A copy with physical values: positions, lengths, masses, the quantity and
        the box times their a^a h^h (comoving lengths times a, lengths per h divided
        by h), and units without a or h. A snapshot already physical, or one whose
        file states no such powers, comes back as it is."""
        import dataclasses
        if self.physical:
            return self
        fl, fm = self.cosmology_factor("length"), self.cosmology_factor("mass")
        hname = next((n for n in HSML_NAMES if n in self.field_units), "length")
        fhs = self.cosmology_factor(hname)
        fq = self.cosmology_factor(self.quantity_name) if self.quantity_name else 1.0

        def scaled(arr, f):
            if arr is None or f == 1.0:
                return arr
            return arr * (arr.dtype.type(f) if arr.dtype.kind == "f" else f)

        fus = {k: u.physical() for k, u in self.field_units.items()}
        header = dict(self.header)
        if header.get("BoxSize") is not None:  # the period is a comoving length too
            b = np.asarray(header["BoxSize"], dtype=np.float64) * fl
            header["BoxSize"] = b.tolist() if b.ndim else float(b)
        units = dict(self.units)
        for k, u in fus.items():
            if not u.text:
                units[k] = u.label
        out = dataclasses.replace(
            self, pos=scaled(self.pos, fl), mass=scaled(self.mass, fm),
            hsml=scaled(self.hsml, fhs), quantity=scaled(self.quantity, fq),
            box=None if self.box is None else Box.of(self.box.lengths * fl),
            header=header, field_units=fus, units=units, physical=True,
            stored_units=self.field_units)
        for attr in ("kernel",):
            if hasattr(self, attr):
                setattr(out, attr, getattr(self, attr))
        return out

    def __repr__(self) -> str:
        types = self.part_type if isinstance(self.part_type, tuple) else (self.part_type,)
        kind = "+".join(f"PartType{t}" for t in types) if self.format != "npz" else "particles"
        bits = [f"{self.n} {kind}", f"format={self.format or '?'}"]
        if self.box is not None:
            bits.append(f"box={self.box.text()}{' ' + self.unit('length') if self.unit('length') else ''}")
        if self.redshift is not None:
            bits.append(f"z={self.redshift:g}")
        if self.quantity_name:
            bits.append(f"quantity={self.quantity_name!r}")
        bits.append("lengths stored" if self.hsml is not None else "no lengths")
        if self.physical:
            bits.append("physical")
        return f"Snapshot({files_text(self.files)!r}, {', '.join(bits)})"

    def field_unit(self, name: str):
        """The :class:`~vantorix.io.units.FieldUnit` of a field (or ``"length"``,
        ``"mass"``), None when the file does not state it."""
        return self.field_units.get(name)

    @property
    def unit_system(self):
        """The snapshot's :class:`~vantorix.io.units.UnitSystem`: its a and h and the
        stored units of its lengths, masses and speeds."""
        vel = next((self.field_units[v] for v in ("Velocities", "Velocity")
                    if v in self.field_units), None)
        return UnitSystem(self.cosmology.get("a", 1.0), self.cosmology.get("h", 1.0),
                          length=self.field_units.get("length"),
                          mass=self.field_units.get("mass"), velocity=vel)

    def physical_factor(self, name: str) -> float:
        """Factor that turns the stored values of field *name* into physical cgs:
        cgs x a^(a exponent) x h^(h exponent), with the snapshot's own a and h."""
        c = self.conversions.get(name)
        if c is None:
            raise KeyError(f"{self.path}: the file states no conversion for field {name!r}")
        a = self.cosmology.get("a", 1.0) if c["a"] else 1.0
        h = self.cosmology.get("h", 1.0) if c["h"] else 1.0
        return c["cgs"] * a ** c["a"] * h ** c["h"]

    @property
    def box_size(self) -> float | None:
        """The box's largest side (None without a box)."""
        return None if self.box is None else self.box.largest

    @property
    def n(self) -> int:
        return len(self.pos)

    def unit(self, name: str) -> str:
        """Unit label of a field (or ``"length"``/``"mass"``), '' when unknown."""
        return self.units.get(name, "")


def h5py_module():
    try:
        import h5py
    except ImportError:  # pragma: no cover - Debian package python3-h5py
        raise SnapshotError("reading HDF5 snapshots needs h5py (Debian: python3-h5py)") from None
    return h5py


def reason(e: Exception) -> str:
    s = str(e).strip()
    if "signature not found" in s:
        return "no HDF5 signature"
    s = re.sub(r"^\[Errno \d+\]\s*", "", s)
    m = re.search(r"\(([^()]*)\)\s*$", s)  # h5py puts the cause in parentheses
    return (m.group(1) if m else s) or type(e).__name__


def resolve_quantity(name: str, fields: dict, fname: str, grp: str):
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


def files_text(files: list) -> str:
    """The files of a snapshot as its messages name them: the first, and how many more."""
    more = len(files) - 1
    return files[0] if not more else f"{files[0]} (and {more} more file{'s' if more > 1 else ''})"


def check_values(s: Snapshot, first: int = 0) -> None:
    """Every value finite, masses and lengths not negative; a fault names the
    particle by its number in the set (``first``: the number of the first read)."""
    name = files_text(s.files)
    for label, arr in (("Coordinates", s.pos), ("Masses", s.mass), ("SmoothingLength", s.hsml),
                       (s.quantity_name, s.quantity)):
        if arr is None:
            continue
        bad = ~np.isfinite(arr)
        if bad.any():
            idx = first + int(np.argwhere(bad)[0][0])
            raise SnapshotError(f"{name}: field {label} has a non-finite value at particle {idx}")
    if (s.mass < 0).any():
        raise SnapshotError(f"{name}: field Masses has a negative value at particle "
                            f"{first + int(np.argmax(s.mass < 0))}")
    if s.hsml is not None and (s.hsml < 0).any():
        raise SnapshotError(f"{name}: field SmoothingLength has a negative value at particle "
                            f"{first + int(np.argmax(s.hsml < 0))}")

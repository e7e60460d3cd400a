"""The units of an image: what its channels and extent are in, and its channels as unyt
arrays.

:class:`ImageUnits` holds the unit of the lengths, of what each particle deposits (its
mass, or another field) and of the quantity, as :class:`~vantorix.io.units.FieldUnit`
records with their powers of a and h, and the snapshot's
:class:`~vantorix.io.units.UnitSystem`. The labels of pictures and the FITS header are
made from it; :func:`with_units` makes the channels unyt arrays in those units.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import numpy as np

from ..io.units import FieldUnit, UnitSystem

#: Names of the weight that mean each particle's mass.
MASS_WEIGHTS = (None, "Masses", "Mass", "mass", "masses")

#: The channels, and which unit each is in.
CHANNEL_KINDS = {"weight": "weight", "weight_attenuated": "weight",
                 "quantity": "quantity", "quantity_attenuated": "quantity"}


@dataclass(frozen=True)
class ImageUnits:
    """Units of an image's lengths, of what was deposited and of its quantity (each a
    FieldUnit, or None where unknown). The weight channels are *deposit* per unit area
    (:attr:`weight`). ``physical`` says the values were turned physical (a and h
    applied) before drawing. ``given`` holds unyt units handed in with the inputs
    (``{"weight": Unit, "quantity": Unit}``), which the channels then keep exactly."""

    length: FieldUnit | None = None
    deposit: FieldUnit | None = None
    quantity: FieldUnit | None = None
    system: UnitSystem | None = None
    physical: bool = False
    weight_name: str | None = None
    quantity_name: str | None = None
    given: dict | None = None
    texts: dict | None = None  # labels of units the file wrote out but no FieldUnit holds
    volume: bool = False  # a slice: the weight channels are per unit volume

    @property
    def weight(self) -> FieldUnit | None:
        """The unit of the weight channels: what was deposited per unit area (a
        slice's: per unit volume)."""
        if self.length is None or self.deposit is None:
            return None
        return self.deposit / self.length ** (3 if self.volume else 2)

    def _label(self, kind: str) -> str:
        u = getattr(self, kind)
        return u.label if u is not None else (self.texts or {}).get(kind, "")

    @property
    def length_label(self) -> str:
        return self._label("length")

    @property
    def weight_label(self) -> str:
        """'10¹⁰ M☉/h / (cMpc/h)²': the deposited unit over the length's squared; ''
        when either is unknown."""
        m, l = self._label("deposit"), self._label("length")
        return f"{m} / ({l}){'³' if self.volume else '²'}" if m and l else ""

    @property
    def quantity_label(self) -> str:
        return self._label("quantity")

    @classmethod
    def of_snapshot(cls, snap, weight=None) -> "ImageUnits":
        """The units of an image of *snap* whose particles deposit their mass or the
        field *weight*, with the snapshot's quantity."""
        dname = "mass" if weight in MASS_WEIGHTS else weight
        q = snap.quantity_name
        texts = {"length": snap.unit("length"), "deposit": snap.unit(dname),
                 "quantity": snap.unit(q) if q else ""}
        return cls(length=snap.field_unit("length"), deposit=snap.field_unit(dname),
                   quantity=snap.field_unit(q) if q else None, system=snap.unit_system,
                   physical=snap.physical, weight_name=None if weight in MASS_WEIGHTS else weight,
                   quantity_name=q, texts=texts)

    @classmethod
    def of_arrays(cls, pos, mass, quantity=None) -> "ImageUnits | None":
        """The units of unyt inputs (None when *pos* carries none): the weight channels
        in mass's unit over pos's squared, the quantity in its own."""
        pu = _unyt_units(pos)
        if pu is None:
            return None
        mu, qu = _unyt_units(mass), _unyt_units(quantity)
        from unyt import Unit
        given = {"weight": (mu if mu is not None else Unit("dimensionless")) / pu ** 2,
                 "length": pu}
        if qu is not None:
            given["quantity"] = qu
        return cls(length=FieldUnit.from_unyt(pu), deposit=FieldUnit.from_unyt(mu),
                   quantity=FieldUnit.from_unyt(qu), given=given)

    def unyt(self, kind: str):
        """(unyt unit, scale) of the channels of *kind* ('weight' or 'quantity'):
        values times scale are in that unit."""
        if self.given is not None:
            from unyt import Unit
            return self.given.get(kind, Unit("dimensionless")), 1.0
        system = self.system or UnitSystem()
        return system.unyt_unit(self.weight if kind == "weight" else self.quantity)


def _unyt_units(x):
    """The unyt unit of an array, None for a plain one."""
    u = getattr(x, "units", None)
    if u is None or type(x).__module__.split(".")[0] != "unyt":
        return None
    return u


def strip(x, unit):
    """A unyt array's values in *unit* (a plain ndarray view when it is in it already);
    anything else as it is."""
    u = _unyt_units(x)
    if u is None or unit is None:
        return x
    return np.asarray(x.to(unit).view(np.ndarray) if u != unit else x.view(np.ndarray))


def with_units(img, units: ImageUnits | None):
    """*img* with ``units`` set and, where the units are known, its four channels as unyt
    arrays in them (values scaled where the unit is named without its prefactor: 10¹⁰ M☉
    deposits give channels in M☉). Without units the channels stay plain arrays."""
    if units is None:
        return img
    if getattr(img, "plane", None) is not None and not units.volume:  # a slice: a density
        given = units.given
        if given and "weight" in given and "length" in given:
            given = {**given, "weight": given["weight"] / given["length"]}
        units = dataclasses.replace(units, volume=True, given=given)
    out = {"units": units}
    for name, kind in CHANNEL_KINDS.items():
        fu = units.weight if kind == "weight" else units.quantity
        if fu is None and not (units.given and kind in units.given):
            continue
        from unyt import unyt_array
        unit, scale = units.unyt(kind)
        arr = getattr(img, name)
        arr = np.asarray(arr, dtype=np.float32)
        if scale != 1.0:
            arr = arr * np.float32(scale)
        out[name] = unyt_array(arr, unit, bypass_validation=True)
    return dataclasses.replace(img, **out)

"""Several particle types read as one set of particles: gas and stars in one picture.

Each type is read by the snapshot's reader as it would be alone, then the types are put
one after the other in the order asked. Values of a type whose stored unit differs from
the first type's are turned into the first's, so that one unit holds for each array.
``Snapshot.types`` says which rows hold which type; smoothing lengths a type lacks are
zeros, for the caller to compute from that type's own particles.
"""

from __future__ import annotations

import numpy as np

from .snapshot import Snapshot, SnapshotError


def part_types(part_type) -> tuple:
    """The types asked for, as a tuple of distinct whole numbers in the order given."""
    if isinstance(part_type, (int, np.integer)):
        return (int(part_type),)
    try:
        types = tuple(int(t) for t in part_type)
    except (TypeError, ValueError):
        raise ValueError(f"part_type must be a type number or a list of them, got {part_type!r}") from None
    if not types or len(set(types)) != len(types):
        raise ValueError(f"part_type needs distinct type numbers, got {part_type!r}")
    return types


def _ratio(first, other, a, h) -> float:
    """What turns values in unit *other* into values in unit *first* (1 when either is
    unknown: the same unit is then assumed)."""
    if first is None or other is None:
        return 1.0
    if first.dims != other.dims:
        raise SnapshotError(f"the types' units differ in kind ({first.label} and {other.label})")
    return (other.cgs * other.factor(a, h)) / (first.cgs * first.factor(a, h))


def _scaled(arr, r):
    return arr if r == 1.0 else (arr * arr.dtype.type(r) if arr.dtype.kind == "f" else arr * r)


def combine(snaps: list, types: tuple) -> Snapshot:
    """One Snapshot of the snapshots *snaps* of the types *types* of one file set."""
    first = snaps[0]
    a, h = first.cosmology.get("a", 1.0), first.cosmology.get("h", 1.0)
    pos, mass, hsml, quant = [], [], [], []
    info, start = {}, 0
    for t, s in zip(types, snaps):
        rl = _ratio(first.field_unit("length"), s.field_unit("length"), a, h)
        rm = _ratio(first.field_unit("mass"), s.field_unit("mass"), a, h)
        q = first.quantity_name
        rq = _ratio(first.field_unit(q), s.field_unit(q), a, h) if q else 1.0
        pos.append(_scaled(s.pos, rl))
        mass.append(_scaled(s.mass, rm))
        hsml.append(None if s.hsml is None else _scaled(s.hsml, rl))
        quant.append(None if s.quantity is None else _scaled(s.quantity, rq))
        info[t] = {"slice": slice(start, start + s.n), "fields": s.fields,
                   "field_units": s.field_units, "files": s.files, "rows": s.rows,
                   "counts": s.counts}
        start += s.n
    any_h = any(x is not None for x in hsml)
    h_all = None
    if any_h:
        dt = np.result_type(*[x.dtype for x in hsml if x is not None])
        h_all = np.concatenate([x if x is not None else np.zeros(len(p), dt)
                                for x, p in zip(hsml, pos)])
    common = {k: v for k, v in first.fields.items() if all(k in s.fields for s in snaps[1:])}
    out = Snapshot(path=first.path, files=first.files, pos=np.concatenate(pos),
                   mass=np.concatenate(mass), hsml=h_all,
                   quantity=None if quant[0] is None else np.concatenate(quant),
                   quantity_name=first.quantity_name, box=first.box, time=first.time,
                   redshift=first.redshift, header=first.header, fields=common,
                   units=dict(first.units), format=first.format, cosmology=first.cosmology,
                   conversions=first.conversions, field_units=dict(first.field_units),
                   part_type=types)
    out.types = info
    for attr in ("kernel",):
        if hasattr(first, attr):
            setattr(out, attr, getattr(first, attr))
    return out

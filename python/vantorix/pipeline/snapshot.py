"""Images of a snapshot: its particles with their stored lengths, box and units.

:func:`render_snapshot` is the commonest job in one call: read a snapshot (one type or
several summed, stored or physical values), fill in the smoothing lengths it lacks
(each type from its own particles), wrap its periodic box, render, and hand back an
:class:`Image` whose channels are unyt arrays in the snapshot's units. The pieces it is
made of serve the command line too.
"""

from __future__ import annotations

import numpy as np

from .. import io as vio
from ..camera import Camera
from ..camera.rotation import bulk_velocity
from .api import render
from .units import MASS_WEIGHTS, ImageUnits, with_units

#: The quantity that is the velocity along the line of sight.
LOS_VELOCITY = "los-velocity"


def deposit_weight(snap, name=None, first=0) -> np.ndarray:
    """What each particle deposits: its mass, or the field *name* (one value each, not
    negative: a negative weight would subtract from the picture). *first* is the index
    in the whole set of the snapshot's first particle (a rank's share), so that a fault
    names the particle as one process does."""
    if name is None or name.strip() in MASS_WEIGHTS:
        return snap.mass
    w = vio.read_field(snap, name)
    where = f"{snap.files[0]}: field {name}"
    if w.ndim != 1:
        raise vio.SnapshotError(f"{where} is a vector; a weight takes one value per particle"
                                f" ({name}[0] or |{name}|)")
    if (w < 0).any():
        raise vio.SnapshotError(f"{where} has a negative value at particle"
                                f" {first + int(np.argmax(w < 0))}; a weight must not be negative")
    return w


def type_lengths(snap, n_neighbours=32, hmax=None, box=None, **call) -> np.ndarray:
    """The snapshot's smoothing lengths with the missing ones computed: stored lengths
    are kept, and each particle type of a snapshot of several finds its neighbours
    among its own particles (dark matter among dark matter, stars among stars)."""
    from .. import pipeline  # looked up when called, where tests and callers may wrap it
    smoothing_lengths = pipeline.smoothing_lengths
    given = snap.hsml
    if given is not None and np.all(given > 0):
        return given
    if not snap.types:
        return smoothing_lengths(snap.pos, n_neighbours, hmax, hsml=given, box=box, **call)
    h = np.zeros(snap.n, np.float32) if given is None else np.array(given, dtype=np.float32)
    for info in snap.types.values():
        sl = info["slice"]
        part = h[sl]
        if sl.stop > sl.start and not np.all(part > 0):
            h[sl] = smoothing_lengths(snap.pos[sl], n_neighbours, hmax, hsml=part, box=box, **call)
    return h


def los_velocity(snap, camera, centre=None, radius=None, box=None, total=None) -> np.ndarray:
    """Each particle's velocity along the line of sight (positive away from the camera),
    less the mass-weighted mean velocity of the particles within *radius* of *centre*
    when a centre is given (nearest periodic images in *box*). *camera*: a
    :class:`Camera` or a direction. The line of sight is the camera's direction for an
    orthographic camera (or a direction), and from a perspective camera each particle's
    own, from the camera to it (to its image nearest the camera in *box*, which its
    periodic copies share). *total*: how the mean velocity's sums are made
    (:func:`vantorix.camera.rotation.bulk_velocity`; over the ranks of a job)."""
    vel = vio.read_velocities(snap)
    bulk = None
    if centre is not None:
        if radius is None:
            raise ValueError("the velocity about a centre needs the radius of the region"
                             " whose mean velocity is taken")
        bulk = bulk_velocity(snap.pos, snap.mass, vel, centre, radius, box, total=total)
    if isinstance(camera, Camera) and camera.perspective:
        from .._binding.los_velocity import los_velocity as along_sight
        from ..periodic import Box
        return along_sight(snap.pos, vel, camera.position, (0.0, 0.0, 0.0) if bulk is None
                           else bulk, None if box is None else Box.of(box).lengths)
    d = np.asarray(camera.frame()[0] if isinstance(camera, Camera) else camera, dtype=np.float64)
    d = d / np.linalg.norm(d)
    if bulk is not None:
        vel = vel - bulk
    return vel @ d


def with_los_velocity(snap, camera, centre=None, radius=None, box=None, total=None):
    """A copy of *snap* whose quantity is :func:`los_velocity` (named ``los-velocity``,
    in the unit of the velocities)."""
    import dataclasses
    q = los_velocity(snap, camera, centre, radius, box, total)
    units, fus = dict(snap.units), dict(snap.field_units)
    vu = velocity_unit(snap)
    name = next((v for v in vio.VELOCITY_NAMES if v in snap.fields), None)
    units[LOS_VELOCITY] = snap.unit(name) if name else ""
    if vu is not None:
        fus[LOS_VELOCITY] = vu
    return dataclasses.replace(snap, quantity=q, quantity_name=LOS_VELOCITY, units=units,
                               field_units=fus)


def velocity_unit(snap):
    """The FieldUnit of the snapshot's velocities, None when the file states none."""
    name = next((v for v in vio.VELOCITY_NAMES if v in snap.fields), None)
    return snap.field_unit(name) if name else None


def snapshot_box(snap):
    """The snapshot's periodic box (the header's BoxSize, one length or three) when its
    particles lie in it, else None."""
    box = snap.box
    return box if box is not None and box.holds(snap.pos) else None


def render_snapshot(snapshot, quantity=None, *, types=0, weight=None, physical=False,
                    camera=None, extent=None, resolution=256, depth=None, slices=None,
                    tau=np.inf, n_neighbours=32, hmax=None, box="auto", centre=None,
                    radius=None, keep_subpixel_mass=True, verbose=False, progress=None,
                    isolated=None):
    """Render a snapshot with its stored lengths, box and units.

    Args:
        snapshot: a path (any name :func:`vantorix.io.read_snapshot` takes) or a
            :class:`~vantorix.io.Snapshot` already read.
        quantity: the field whose mean is imaged (``"Temperature"``,
            ``"Velocities[2]"``), or ``"los-velocity"``: the velocity along the
            line of sight (the camera's direction; from a perspective camera each
            particle's own, from the camera to it), positive away from the camera, less the mean
            velocity of the particles within *radius* of *centre* when a centre
            is given.
        types: particle type, or several (``(0, 4)``: gas and stars summed, each
            type's missing smoothing lengths from its own particles), when a path is
            given (a Snapshot holds the types it was read with).
        weight: a field deposited instead of the mass (``"Density"``); the
            quantity is then its weighted mean.
        physical: turn the values physical first (comoving lengths times a,
            values per h divided by h); the units then carry no a or h.
        box: ``"auto"`` (default) wraps the header's BoxSize when every particle
            lies in it, None never wraps, a length (or three) wraps that period.
        centre, radius: the region about which ``"los-velocity"`` is taken.
        camera, extent, ..., isolated: as :func:`vantorix.render`, lengths in the
            snapshot's unit (physical ones with *physical*).

    Returns:
        :class:`Image` with ``units`` set and its channels unyt arrays where the
        snapshot states its units (``img.weight.to("Msun/kpc**2")``).
    """
    los = quantity is not None and quantity.strip().lower() == LOS_VELOCITY
    if isinstance(snapshot, vio.Snapshot):
        if vio.part_types(types) != vio.part_types(snapshot.part_type) and types != 0:
            raise ValueError(f"the snapshot holds type(s) {snapshot.part_type}, not {types}:"
                             " read it with those types, or pass its path")
        snap = snapshot.to_physical() if physical else snapshot
        if quantity and not los and snap.quantity_name != quantity:
            raise ValueError(f"the snapshot was read with quantity {snap.quantity_name!r}, not"
                             f" {quantity!r}: read it with that quantity, or pass its path")
    else:
        snap = vio.read_snapshot(snapshot, None if los else quantity, types, physical=physical)
    if box == "auto":
        box = snapshot_box(snap)
    camera = camera if camera is not None else Camera()
    call = dict(verbose=verbose, progress=progress, isolated=isolated)
    if los:
        snap = with_los_velocity(snap, camera, centre, radius, box)
    units = ImageUnits.of_snapshot(snap, weight)
    hsml = type_lengths(snap, n_neighbours, hmax, box, **call)
    img = render(snap.pos, deposit_weight(snap, weight), quantity=snap.quantity, hsml=hsml,
                 camera=camera,
                 extent=extent, resolution=resolution, depth=depth, slices=slices, tau=tau,
                 n_neighbours=n_neighbours, hmax=hmax, box=box,
                 keep_subpixel_mass=keep_subpixel_mass, **call)
    return with_units(img, units)

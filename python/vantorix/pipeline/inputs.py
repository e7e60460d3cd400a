"""The render's inputs, checked and converted once: the particles' arrays as
the library takes them (C-contiguous float32), and the options (camera,
neighbour count, cap, box, attenuation, grid)."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .._binding import front
from .._binding import validate as V
from .._binding.raw import writable_array
from ..camera import Camera
from ..periodic import Box
from . import kept


@dataclass
class Particles:
    """The particles of one call: (N, 3) positions (in the cell when periodic)
    and (N,) masses, quantities and smoothing lengths (0: to compute), all
    float32."""

    pos: np.ndarray
    mass: np.ndarray
    quantity: np.ndarray
    hsml: np.ndarray
    span: np.ndarray | None = None  # the positions' extent along x, y, z, when known
    zeros: int | None = None        # how many lengths are 0, when known

    @property
    def n(self) -> int:
        return len(self.pos)


@dataclass(frozen=True)
class Options:
    """A render's options, checked: the camera, the neighbour count, the cap
    (None: the default), the periodic box (None: none), tau as a float32
    value, and the grid (ny None: from the extent or the field of view)."""

    camera: Camera
    k: int
    hmax: float | None
    box: Box | None
    tau: float
    nx: int
    ny: int | None
    nz: int


def positions(pos) -> np.ndarray:
    return checked_positions(pos)[0]


def checked_positions(pos) -> tuple[np.ndarray, np.ndarray]:
    """(positions, their extent along x, y, z), checked in one pass."""
    arr, span, _ = checked_positions_and_bounds(pos)
    return arr, span


def checked_positions_and_bounds(pos):
    """(positions, their extent, (smallest, largest) float32 per axis),
    checked in one pass."""
    arr = V.as_float32_array("pos", pos, (None, 3), copy=False)
    lo, hi = V.checked_bounds("pos", arr)
    return arr, hi.astype(np.float64) - lo.astype(np.float64), (lo, hi)


def _filled(n, value) -> np.ndarray:
    """n copies of one float32 value (zeros as the system gives them)."""
    if value == 0 and math.copysign(1.0, value) > 0:
        return np.zeros(n, dtype=np.float32)
    return front.full(n, value)


def per_particle(name, value, n, default=None, weight=False) -> np.ndarray:
    """One float32 value per particle: an array of n, or one value for all
    (a ``weight``: none negative)."""
    if value is None or np.ndim(value) == 0:
        v = float(np.float32(default)) if value is None else V.as_float32(name, value)
        V.check_value(name, v, n, weight)
        return _filled(n, v)
    arr = V.as_float32_array(name, value, (n,), copy=False)
    V.check_values(name, arr, weight)
    return arr


def masses(mass, n) -> np.ndarray:
    """Masses are weights: a negative one would subtract from the picture and
    make the attenuation brighten instead of dim."""
    return per_particle("mass", mass, n, weight=True)


def lengths(hsml, n, in_place=False) -> np.ndarray:
    """Starting smoothing lengths (0: to compute): a copy, or with ``in_place``
    the caller's own writeable float32 array."""
    return lengths_and_zeros(hsml, n, in_place)[0]


def lengths_and_zeros(hsml, n, in_place=False, share=False) -> tuple[np.ndarray, int]:
    """:func:`lengths`, and how many of them are 0. ``share``: a float32 array
    without a zero, which nothing will fill, is taken where it is (a read-only
    view of it) rather than copied."""
    if hsml is None:
        return np.zeros(n, dtype=np.float32), n
    if np.ndim(hsml) == 0 and not in_place:
        v = V.as_float32("hsml", hsml)
        V.check_value("hsml", v, n)
        if n and v < 0:
            raise ValueError("hsml must not be negative (0 marks a length to compute)")
        return _filled(n, v), (n if v == 0 else 0)
    if in_place:
        arr = writable_array("hsml", hsml, (n,), True)
        scan = V.check_values("hsml", arr)
    else:
        given = np.asarray(hsml)
        if given.dtype == np.float32 and given.flags.c_contiguous and given.shape == (n,):
            if share:
                scan = V.check_values("hsml", given)
                arr = front.copy(given) if scan.zeros else _read_only(given)
            else:
                arr, scan = front.copy_scan(given)  # the copy and the checks in one pass
                V.check_scan("hsml", scan, arr)
        else:
            arr = V.as_float32_array("hsml", hsml, (n,), copy=True)
            scan = V.check_values("hsml", arr)
    if scan.negative:
        raise ValueError("hsml must not be negative (0 marks a length to compute)")
    return arr, scan.zeros


def _read_only(arr) -> np.ndarray:
    view = arr.view(np.ndarray)
    view.flags.writeable = False
    return view


def neighbours(n_neighbours) -> int:
    return V.as_int("n_neighbours", n_neighbours, minimum=1)


def cap(hmax) -> float | None:
    """A given cap as the float32 value the library holds; None stays None."""
    if hmax is None:
        return None
    value = V.as_float32("hmax", hmax)
    if not value >= 0:
        raise ValueError(f"hmax must be zero or positive, got {hmax!r}")
    return value


def camera_of(camera) -> Camera:
    if camera is None:
        return Camera()
    if not isinstance(camera, Camera):
        raise TypeError(f"camera must be a vantorix.Camera, got {type(camera).__name__}")
    return camera


def tau_of(value) -> float:
    t = V.as_float32("tau", value)
    if not t > 0:
        raise ValueError(f"tau must be positive (inf for no attenuation), got {value!r}")
    return t


def slices_of(value, t) -> int:
    """Depth slices: given, or 1 without attenuation and 32 with."""
    return V.as_int("slices", value if value is not None else (1 if math.isinf(t) else 32), minimum=1)


def resolution_of(resolution):
    """(nx, ny or None) of ``nx`` or ``(nx, ny)``."""
    if np.ndim(resolution) == 0:
        return V.as_int("resolution", resolution, minimum=1), None
    if len(resolution) != 2:
        raise ValueError(f"resolution must be nx or (nx, ny), got {resolution!r}")
    return (V.as_int("resolution[0]", resolution[0], minimum=1),
            V.as_int("resolution[1]", resolution[1], minimum=1))


def render_inputs(pos, mass, quantity, hsml, camera, n_neighbours, hmax, box, tau, slices,
                  resolution, stacklevel=3):
    """Every argument of a render checked, in the order the messages name
    them: (Particles, Options). With a box the positions are wrapped into
    the cell."""
    p, span, bounds = checked_positions_and_bounds(pos)
    n = len(p)
    m = masses(mass, n)
    # No quantity: zeros kept between calls (the library only reads them).
    q = kept.zeros(n) if quantity is None else per_particle("quantity", quantity, n)
    # Complete lengths are only read (the image stage never writes them): no copy.
    h, zeros = lengths_and_zeros(hsml, n, share=True)
    cam = camera_of(camera)
    k = neighbours(n_neighbours)
    cell = None
    if box is not None:
        cell = Box.of(box)
        wrapped = cell.wrap(p, stacklevel=stacklevel + 1, bounds=bounds)
        if wrapped is not p:
            p, span = wrapped, V.span(wrapped)
    top = cap(hmax)
    t = tau_of(tau)
    nz = slices_of(slices, t)
    nx, ny = resolution_of(resolution)
    return Particles(p, m, q, h, span, zeros), Options(cam, k, top, cell, t, nx, ny, nz)

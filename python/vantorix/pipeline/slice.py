"""Slices: a cross-section of the smoothed field on a plane across an
orthographic view, the kernel's three-dimensional value summed at every pixel
centre of the plane.

The library only projects (each particle's kernel integrated along the view),
so the sum is the front end's own, in compiled code (``vtxf_slice`` of
``libvantorix_front.so``): with weights w and quantities q, a pixel holds
sum w W(r, h) (a density: weight per unit volume) and the w W-weighted mean of
q, W being the cubic spline of support h normalised in three dimensions. A
particle smaller than a pixel that no pixel centre falls within leaves no
trace: the plane is sampled, not averaged, so there is no sub-pixel raise.
"""

from __future__ import annotations

import ctypes
import math
from dataclasses import replace

import numpy as np

from .._binding import front
from . import draw as draw_stage
from .image import Image
from .view import offset_extent

_P, _I64, _I32, _D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32, ctypes.c_double
_SIGNATURES = {"vtxf_slice": (_I64, [_P, _P, _P, _P, _I64, _P, _D, _D, _D, _D, _I32, _I32, _P, _P,
                                     ctypes.c_int])}


def _function():
    return front.declare(_SIGNATURES).vtxf_slice


def plane_sum(pos, h, weight, quantity, view, plane, threads=0):
    """(weight (ny, nx), mean quantity (ny, nx), particles that cut the plane in
    the image) of the plane at depth ``plane`` from the camera of ``view``
    (orthographic: its extent and pixel, world coordinates along its axes)."""
    p = np.ascontiguousarray(pos, dtype=np.float32).reshape(-1, 3)
    n = len(p)
    arrays = [np.ascontiguousarray(a, dtype=np.float32).reshape(n) for a in (h, weight, quantity)]
    out_w = np.empty((view.ny, view.nx), dtype=np.float32)
    out_q = np.empty((view.ny, view.nx), dtype=np.float32)
    f = front.frame(view.camera.position, view.direction, view.x_axis, view.y_axis, False)
    count = _function()(p.ctypes.data, *(a.ctypes.data for a in arrays), n, ctypes.byref(f),
                        float(plane), float(view.extent[0]), float(view.extent[2]),
                        float(view.pixel), int(view.nx), int(view.ny), out_w.ctypes.data,
                        out_q.ctypes.data, int(threads))
    return out_w, out_q, int(count)


def plane_depth(value, camera, lib, depth, tau, slices) -> float:
    """The depth from the camera of the slice ``value`` (for a camera with a centre,
    an offset from it along the view), checked: an orthographic view without a depth
    range, attenuation or depth slices of its own."""
    try:
        z = float(value)
    except (TypeError, ValueError):
        z = math.nan
    if not math.isfinite(z):
        raise ValueError(f"slice must be a finite number (a depth along the view), got {value!r}")
    if camera.perspective:
        raise ValueError("slice is for orthographic cameras: a perspective camera sees no plane"
                         " across its view at one depth")
    if depth is not None:
        raise ValueError("give slice or depth, not both: a slice is one plane")
    if math.isfinite(tau) or slices not in (None, 1):
        raise ValueError("a slice has no attenuation: leave out tau and slices")
    if camera.centre is not None:
        c = np.asarray(camera.centre, dtype=np.float64) - np.asarray(camera.position, dtype=np.float64)
        z += float(c @ lib.direction)
    return z


def framing_depth(plane) -> tuple:
    """A depth range about the plane, for the view record (the drawing takes the
    plane itself)."""
    s = 1e-3 * max(abs(plane), 1.0)
    return (plane - s, plane + s)


def draw(particles, h, view, plane, hmax, log, *, box=None) -> Image:
    """The Image of the slice at depth ``plane`` from the camera: lengths ``h``
    (capped at ``hmax`` when given), with a periodic ``box`` through the copies
    of the particles whose kernels reach the plane inside the image."""
    p, m, q = particles.pos, particles.mass, particles.quantity
    used = h if hmax is None else np.minimum(h, np.float32(hmax))
    p_all, h_all, m_all, q_all = p, used, m, q
    if box is not None:
        reach = float(np.max(used, initial=0.0))
        near = replace(view, zmin=plane - reach, zmax=plane + reach)  # every kernel that cuts it
        shifts = draw_stage.copy_shifts(used, near, box, reach if reach > 0 else np.inf)
        index, _, c = draw_stage.copies(p, used, np.inf, near, box, shifts)
        if len(index):
            p_all = np.concatenate([p, c])
            h_all, m_all, q_all = (np.concatenate([a, a[index]]) for a in (used, m, q))
    weight, quantity, count = plane_sum(p_all, h_all, m_all, q_all, view, plane)
    lib = view.lib
    return Image(weight=weight, weight_attenuated=weight.copy(), quantity=quantity,
                 quantity_attenuated=quantity.copy(), extent=offset_extent(view),
                 pixel_size=view.pixel,
                 perspective=False, camera=view.camera, direction=lib.direction, x_axis=lib.x_axis,
                 y_axis=lib.y_axis, depth=(plane, plane), slices=1, tau=math.inf, hsml=h,
                 hsml_used=used, particles_in_view=count, log=log, centre=view.camera.centre,
                 plane=plane)

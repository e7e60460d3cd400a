"""The per-particle passes the front end makes around a library call: plain
arrays in, plain arrays out.

Each function here touches every particle once (the camera frame's depths and
projections, each particle's pixel at its depth, the sub-pixel raise, the
footprints behind the particle count and the work estimate, the columns a
footprint covers, float rounding, the extremes the view is framed by). The
stages decide what to ask for. Those on the path of a render run in the
package's compiled helpers (:mod:`vantorix._binding.front`), in parallel,
straight from the positions and the camera (no per-particle depth or
projection arrays), with the results of the numpy forms kept in
``tests/plain_forms.py`` bit for bit (float64 arithmetic in the order
written, float32 where a result is handed to the library); the work
estimate is a sum of fixed blocks, the same at any thread count.
"""

from __future__ import annotations

import math

import numpy as np

from .._binding import front
from .._binding import validate as V
from .._binding.mirror import FOOTPRINT_REACH, HMIN_MARGIN

# A smoothing length just over this many pixels reaches the centre of the
# pixel the particle lies in, wherever in that pixel it lies (the farthest
# point, a corner, is sqrt(2)/2 pixels away), with the margin the library
# puts on its own lower bound of half a pixel.
SUBPIXEL_FACTOR = HMIN_MARGIN * math.sqrt(0.5)

# The library's own lower bound on a drawn length, in pixels.
HALF_PIXEL = HMIN_MARGIN * 0.5


def round_up_f32(x):
    """float32 values not below ``x`` (x may be an array)."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):  # beyond the float range, inf is the value not below x
        f = x.astype(np.float32)
    low = f.astype(np.float64) < x
    f[low] = np.nextafter(f[low], np.float32(np.inf))
    return f


def round_down_f32(x) -> float:
    """The largest float32 not above the number ``x``."""
    f = np.float32(x)
    if f > x:
        f = np.nextafter(f, np.float32(-np.inf))
    return float(f)


def span(pos) -> np.ndarray:
    """Extent of the particles' bounding box along x, y, z (zeros for none)."""
    return V.span(pos)


def camera_frame(position, direction, x_axis, y_axis, perspective):
    """The camera for the compiled passes: its position (taken in float32)
    and the library's unit direction and image axes."""
    return front.frame(position, direction, x_axis, y_axis, perspective)


def depth(pos, position, direction) -> np.ndarray:
    """Depth along the viewing direction from the camera, as the library
    forms it: float32 offsets, float64 dot product, x and y added first."""
    return front.depth(pos, camera_frame(position, direction, (0, 0, 0), (0, 0, 0), False))


def frame_coords(pos, position, direction, x_axis, y_axis, perspective):
    """(zeta, uv): each position's depth from the camera and its image-plane
    coordinates (N, 2): world coordinates along the image axes
    (orthographic), or offsets from the camera along them over the depth
    (perspective, tangent-plane units)."""
    f = camera_frame(position, direction, x_axis, y_axis, perspective)
    return front.depth(pos, f), front.project(pos, f)


def extremes(pos, frame, perspective):
    """((zmin,), (zmax,)) of the depths and, orthographic, ((umin, vmin),
    (umax, vmax)) of the image-plane coordinates (None in perspective, and
    both None for no particles), in one pass: all that framing a view reads
    of the particles."""
    if len(pos) == 0:
        return None, None
    r = front.frame_range(pos, frame, with_uv=not perspective)
    zeta = (np.array(r[:1]), np.array(r[1:2]))
    return zeta, (None if perspective else (np.array([r[2], r[4]]), np.array([r[3], r[5]])))


def own_pixel(zeta, pixel, tan_x, nx) -> np.ndarray:
    """Width of each particle's own pixel at its depth, in length units:
    ``pixel`` orthographic (``tan_x`` 0), 2 tan_x zeta / nx in perspective
    (0 behind the camera)."""
    if tan_x:
        return np.where(zeta > 0, 2 * tan_x * zeta / nx, 0.0)
    return np.full(len(zeta), pixel)


def raised(h, own) -> np.ndarray:
    """The sub-pixel raise: each length at least just over sqrt(2)/2 of its
    own pixel, in float32."""
    return np.maximum(h, round_up_f32(SUBPIXEL_FACTOR * own))


def capped(h, computed, cap) -> np.ndarray:
    """``h`` with every ``computed`` entry at most ``cap`` (in place);
    ``computed`` None: every entry."""
    return front.cap_lengths(h, cap, computed)


def zeros(h) -> int:
    """How many lengths are 0 (to compute)."""
    return front.scan_values(h).zeros


def zero_mask(h) -> np.ndarray:
    """``h == 0``."""
    return front.zero_mask(h)


def largest(h) -> float:
    """The largest length, at least 0."""
    return front.max_value(h)


def drawn(pos, h, frame, depth, cap, extent, pixel, size, tan_x, raise_=True, out=None):
    """One pass over particles at ``pos`` as the camera ``frame`` sees them:
    (lengths drawn, their largest (0 without the raise), particles drawn,
    kernel evaluations). The lengths drawn are ``h`` :func:`raised` at each
    particle's own depth (``raise_``; one value of floor orthographic,
    ``tan_x`` 0; into ``out`` when given), else ``h`` itself; the count and
    work are those of :func:`footprints` over them."""
    im = front.image(depth[0], depth[1], cap, extent[0], extent[2], pixel, size[0], size[1],
                     2 * tan_x, HALF_PIXEL, FOOTPRINT_REACH)
    floor = None
    if raise_:
        floor = 0.0 if tan_x else float(round_up_f32(SUBPIXEL_FACTOR * pixel))
    return front.draw_pass(pos, h, frame, im, floor=floor, factor=SUBPIXEL_FACTOR, out=out)


def _footprint_pixels(h, own, cap, uv, extent, pixel):
    """Each footprint's radius in its own pixels (after the library's half-pixel
    floor and the cap) and its centre in the image's pixels."""
    r = np.minimum(np.maximum(np.asarray(h, np.float64), HALF_PIXEL * own), cap)
    return r / own, (uv[:, 0] - extent[0]) / pixel, (uv[:, 1] - extent[2]) / pixel


def footprints(h, own, zeta, depth, cap, uv, extent, pixel, size):
    """(particles drawn, kernel evaluations): every particle in the depth
    range whose footprint reaches the image sums its kernel over the whole
    footprint, about (2 h / pixel + 1)**2 pixels. Footprints the library
    skips (reaching beyond the int range of pixel indices) count for
    neither."""
    with np.errstate(all="ignore"):
        ok = (zeta >= depth[0]) & (zeta <= depth[1]) & (own > 0)
        hp, px, py = _footprint_pixels(h, own, cap, uv, extent, pixel)
        hp, px, py = hp[ok], px[ok], py[ok]
        reach = (px + hp >= 0) & (px - hp <= size[0]) & (py + hp >= 0) & (py - hp <= size[1])
        far = np.maximum.reduce([np.abs(px) + hp, np.abs(py) + hp])
        reach &= far <= FOOTPRINT_REACH
        return int(np.count_nonzero(reach)), float(np.sum((2 * hp[reach] + 1) ** 2))


def footprint_columns(uv, zeta, h, own, depth, cap, extent, pixel, size):
    """(may touch, first column, last column, work) of each footprint: the
    columns it may touch with one of slack on each side, and which particles
    can touch the image at all, generous enough that none the library draws
    is left out."""
    near, far = depth
    tol = 1e-6 * max(abs(near), abs(far), far - near)
    with np.errstate(all="ignore"):
        ok = (zeta >= near - tol) & (zeta <= far + tol) & (own > 0)
        hp, px, py = _footprint_pixels(h, own, cap * (1 + 1e-6), uv, extent, pixel)
        ok &= (px + hp >= -1) & (px - hp <= size[0] + 1) & (py + hp >= -1) & (py - hp <= size[1] + 1)
        ok &= np.isfinite(px) & np.isfinite(py) & np.isfinite(hp)
        first = np.floor(px - hp + 0.5) - 1
        last = np.floor(px + hp - 0.5) + 1
    first = np.clip(np.where(ok, first, 0), 0, size[0] - 1).astype(np.int64)
    last = np.clip(np.where(ok, last, 0), 0, size[0] - 1).astype(np.int64)
    work = np.where(ok, (2 * np.where(ok, hp, 0) + 1) ** 2, 0.0)
    return ok, first, last, work

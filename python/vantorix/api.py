"""The friendly API: smoothing lengths and images from numpy arrays."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from . import _orient, periodic, raw
from . import _validate as V
from ._mirror import HMIN_MARGIN
from .camera import Camera
from .image import Image

# A smoothing length just over this many pixels reaches the centre of the
# pixel the particle lies in, wherever in that pixel it lies (the farthest
# point, a corner, is sqrt(2)/2 pixels away), with the margin the library
# puts on its own lower bound of half a pixel.
SUBPIXEL_FACTOR = HMIN_MARGIN * math.sqrt(0.5)

# Image width in pixels handed to the neighbour search along with the
# particles' extent: the octree then separates coincident particles in cubes
# below 1e-5 of that extent, about 17 levels down. Smaller cubes would cost
# more nodes per group of coincident particles; larger ones would misplace
# genuine close neighbours.
_HSML_XPIXELS = 1


def _round_up_f32(x):
    """float32 values not below ``x`` (x may be an array)."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):  # beyond the float range, inf is the value not below x
        f = x.astype(np.float32)
    low = f.astype(np.float64) < x
    f[low] = np.nextafter(f[low], np.float32(np.inf))
    return f


def _positions(pos) -> np.ndarray:
    arr = V.as_float32_array("pos", pos, (None, 3), copy=False)
    V.check_finite("pos", arr)
    return arr


def _per_particle(name, value, n, default=None) -> np.ndarray:
    if value is None:
        return np.full(n, default, dtype=np.float32)
    if np.ndim(value) == 0:
        scalar = V.as_float32(name, value)
        arr = np.full(n, scalar, dtype=np.float32)
    else:
        arr = V.as_float32_array(name, value, (n,), copy=False)
    V.check_finite(name, arr)
    return arr


def _masses(mass, n) -> np.ndarray:
    """Masses are weights: a negative one would subtract from the picture and
    make the attenuation brighten instead of dim."""
    m = _per_particle("mass", mass, n)
    V.check_not_negative("mass", m)
    return m


def _cap_computed(h, computed, cap):
    """The library's search may stop up to 1.26 times beyond its cap; no
    computed length is let above it."""
    np.minimum(h, np.float32(cap), out=h, where=computed)
    return h


def _hsml_array(hsml, n, in_place=False) -> np.ndarray:
    if hsml is None:
        return np.zeros(n, dtype=np.float32)
    if in_place:
        arr = raw._writable_array("hsml", hsml, (n,), True)
    elif np.ndim(hsml) == 0:
        arr = np.full(n, V.as_float32("hsml", hsml), dtype=np.float32)
    else:
        arr = V.as_float32_array("hsml", hsml, (n,), copy=True)
    V.check_finite("hsml", arr)
    if np.any(arr < 0):
        raise ValueError("hsml must not be negative (0 marks a length to compute)")
    return arr


def _span(pos) -> np.ndarray:
    """Extent of the particles' bounding box along x, y, z."""
    if len(pos) == 0:
        return np.zeros(3)
    return np.array([float(c.max()) - float(c.min()) for c in pos.T])


def _hmax(hmax, span) -> float:
    """The given cap, or one just over the diagonal of the particles' box, so
    that the neighbour search never gives up before it has looked at all."""
    if hmax is not None:
        value = V.as_float32("hmax", hmax)
        if not value >= 0:
            raise ValueError(f"hmax must be zero or positive, got {hmax!r}")
        return value
    return float(_round_up_f32(float(np.sqrt(np.sum(span * span))) * 1.0001))


def _search_width(span) -> tuple[float, float]:
    """Image bounds for the smoothing-length stage: the particles' widest
    extent (1 if they all coincide), so that the octree can separate
    coincident particles."""
    width = float(np.max(span))
    return 0.0, width if width > 0 else 1.0


def smoothing_lengths(pos, n_neighbours=32, hmax=None, hsml=None, *, box=None, in_place=False,
                      verbose=False, progress=None, isolated=None) -> np.ndarray:
    """Smoothing lengths from the n-th nearest neighbour.

    Each particle whose ``hsml`` is zero gets the distance to its
    ``n_neighbours``-th nearest particle, the particle itself counted as the
    first (so ``n_neighbours=1`` gives 0). Nonzero entries are kept.

    Args:
        pos: (N, 3) positions, any real dtype (used as float32).
        n_neighbours: neighbour count, at least 1. With more than N
            particles' worth, every searched particle gets ``hmax``.
        hmax: the largest smoothing length computed: none exceeds it, and
            a particle with fewer than ``n_neighbours`` particles within
            ``hmax`` gets ``hmax``. Lengths given in ``hsml`` are kept as
            they are. Default: just over the diagonal of the particles'
            bounding box.
        hsml: (N,) starting values; zeros are filled. Default all zeros.
        box: the period of a periodic box: one length, or three (Lx, Ly,
            Lz), the cell being [0, L) on each axis. Distances then follow
            the minimum-image convention (positions outside the cell are
            wrapped into it first), and the default hmax becomes just over
            half the cell's diagonal. None (default): no period.
        in_place: fill ``hsml`` itself (a writeable float32 array) instead of
            a copy.
        verbose, progress, isolated: see :func:`vantorix.raw.call`.

    Returns:
        (N,) float32 smoothing lengths, in the unit of ``pos``.

    Raises:
        ValueError: ``box`` is not one or three finite positive lengths.

    Warns:
        vantorix.periodic.FarOutsideWarning: with ``box``, positions more
            than one period outside the cell (they are wrapped all the same).
    """
    p = _positions(pos)
    n = len(p)
    k = V.as_int("n_neighbours", n_neighbours, minimum=1)
    h = _hsml_array(hsml, n, in_place)
    if box is not None:
        L = periodic.as_box(box)
        cap = _hmax(hmax, None) if hmax is not None else None
        if n == 0:
            return h
        out, _ = _periodic_search(periodic.wrap(p, L, stacklevel=3), h, k, cap, L, verbose=verbose,
                                  progress=progress, isolated=isolated)
        h[:] = out
        return h
    span = _span(p)
    cap = _hmax(hmax, span)
    if n == 0:
        return h
    # The library permutes the positions and puts them back: with in_place
    # it may use the caller's own float32 array, saving a copy.
    p_arg = p if p.flags.writeable else p.copy()
    computed = h == 0
    found = _search(p_arg, h, k, cap, _search_width(span), in_place=in_place,
                    verbose=verbose, progress=progress, isolated=isolated).Hsml
    return _cap_computed(found, computed, cap)


def _search(p, h, k, cap, width, *, cam_dir=None, in_place=False, verbose=False, progress=None,
            isolated=None) -> raw.RawResult:
    """The library's smoothing-length stage alone, over the search ``width``."""
    xmin, xmax = width
    return raw.call(P=p, Hsml=h, Xmin=xmin, Xmax=xmax, Ymin=xmin, Ymax=xmax,
                    Xpixels=_HSML_XPIXELS, Ypixels=1, DesDensNgb=k, Hmax=cap, CamDir=cam_dir,
                    FlagUseHsml=0, FlagHsmlOnly=1, in_place=in_place,
                    verbose=verbose, progress=progress, isolated=isolated)


def _periodic_search(p, h, k, cap, box, **kw):
    """Minimum-image lengths over wrapped positions ``p``, capped at ``cap``
    (see :func:`vantorix.periodic.lengths`), and the library's output."""
    width = _search_width(_span(p))  # the plain call's, so the octree splits alike
    logs = []

    def search(points, hh, hmax):  # arrays made for this call: the library may work in them
        res = _search(points, hh, k, hmax, width, in_place=True, **kw)
        logs.append(res.output)
        return res.Hsml

    return periodic.lengths(p, box, k, search, hsml=h, hmax=cap), "".join(logs)


#: Kernel evaluations above which render warns that it will take long.
KERNEL_WORK_WARNING = 1e10

# The library skips a particle whose footprint reaches farther than this many
# pixels from the image origin.
_FOOTPRINT_REACH = 2147483646.0


class SlowRenderWarning(UserWarning):
    """An image that will take long to draw (see :func:`render`)."""


class EmptyImageWarning(UserWarning):
    """An image in which nothing was drawn (see :func:`render`)."""


def _footprints(h, own_pixel, zeta, depth, cap, uv, extent, pixel, size):
    """(particles drawn, kernel evaluations): every particle in the depth
    range whose footprint reaches the image sums its kernel over the whole
    footprint, about (2 h / pixel + 1)**2 pixels. Footprints the library
    skips (reaching beyond the int range of pixel indices) count for
    neither."""
    with np.errstate(all="ignore"):
        ok = (zeta >= depth[0]) & (zeta <= depth[1]) & (own_pixel > 0)
        h = np.minimum(np.maximum(np.asarray(h, np.float64), HMIN_MARGIN * 0.5 * own_pixel), cap)
        hp = h[ok] / own_pixel[ok]
        px = (uv[ok, 0] - extent[0]) / pixel
        py = (uv[ok, 1] - extent[2]) / pixel
        reach = (px + hp >= 0) & (px - hp <= size[0]) & (py + hp >= 0) & (py - hp <= size[1])
        far = np.maximum.reduce([np.abs(px) + hp, np.abs(py) + hp])
        reach &= far <= _FOOTPRINT_REACH
        return int(np.count_nonzero(reach)), float(np.sum((2 * hp[reach] + 1) ** 2))


def _resolution(resolution):
    if np.ndim(resolution) == 0:
        return V.as_int("resolution", resolution, minimum=1), None
    if len(resolution) != 2:
        raise ValueError(f"resolution must be nx or (nx, ny), got {resolution!r}")
    return (V.as_int("resolution[0]", resolution[0], minimum=1),
            V.as_int("resolution[1]", resolution[1], minimum=1))


def _height_pixels(nx, ny, height, pixel, what):
    """Pixels are square: the height in pixels follows from the width."""
    want = height / pixel
    if ny is None:
        return max(1, int(round(want)))
    if abs(ny - want) > 1:
        raise ValueError(f"resolution {nx}x{ny} does not fit {what}: pixels are square, so that "
                         f"height holds {want:.1f} pixels")
    return ny


def _extent(extent, uv, nx, ny):
    """Orthographic bounds in world coordinates along the image axes: given,
    or the particles' box with a 5% margin. Returns (x0, x1, y0, ny)."""
    if extent is None:
        if len(uv):
            lo = np.array([c.min() for c in uv.T])  # per column: much faster than axis=0
            hi = np.array([c.max() for c in uv.T])
        else:
            lo = hi = np.zeros(2)
        size = max(float(np.max(hi - lo)), 0.0) or 1.0
        centre = (lo + hi) / 2
        half = np.maximum((hi - lo) / 2, 0) + 0.05 * size
        x0, x1 = centre[0] - half[0], centre[0] + half[0]
        pixel = (x1 - x0) / nx
        if ny is None:
            ny = max(1, int(round(2 * half[1] / pixel)))
        y0 = centre[1] - ny * pixel / 2
        return float(x0), float(x1), float(y0), ny
    vals = V.float64_or_none(extent)
    if vals is None or vals.shape != (4,) or not np.all(np.isfinite(vals)):
        raise ValueError(f"extent must be four finite numbers (xmin, xmax, ymin, ymax), got {extent!r}")
    x0, x1, y0, y1 = (V.as_float32(f"extent[{i}]", v) for i, v in enumerate(vals))
    if not (x1 > x0 and y1 > y0):
        raise ValueError(f"extent must have xmax > xmin and ymax > ymin, got {extent!r}")
    pixel = (x1 - x0) / nx
    ny = _height_pixels(nx, ny, y1 - y0, pixel, f"extent {tuple(vals)}")
    return x0, x1, y0, ny


def _depth(depth, zeta, perspective):
    """Depth range: given, or the particles' (from the camera, perspective)."""
    if depth is not None:
        vals = V.float64_or_none(depth)
        if vals is None or vals.shape != (2,) or not np.all(np.isfinite(vals)):
            raise ValueError(f"depth must be two finite numbers (near, far), got {depth!r}")
        near, far = V.as_float32("depth[0]", vals[0]), V.as_float32("depth[1]", vals[1])
        if not far > near:
            raise ValueError(f"depth must have far > near, got {depth!r}")
        return near, far
    lo = float(zeta.min()) if len(zeta) else 0.0
    hi = float(zeta.max()) if len(zeta) else 1.0
    if perspective:
        lo = 0.0
        if hi <= 0:
            hi = 1.0
    pad = 1e-5 * max(hi - lo, abs(lo), abs(hi), 1e-30)
    near = np.float32(lo - pad)
    if near > lo - pad / 2:
        near = np.nextafter(near, np.float32(-np.inf))
    far = _round_up_f32(hi + pad)
    return (0.0 if perspective else float(near)), float(far)


def render(pos, mass, quantity=None, hsml=None, camera=None, extent=None, resolution=256,
           depth=None, slices=None, tau=np.inf, n_neighbours=32, hmax=None, *, box=None,
           keep_subpixel_mass=True, verbose=False, progress=None, isolated=None) -> Image:
    """Render particles as the camera sees them.

    Args:
        pos: (N, 3) positions (length unit of your choice).
        mass: (N,) masses, or one mass for all; zero or positive
            (ValueError names the first negative one, as the command line
            does for a snapshot's Masses).
        quantity: (N,) quantity whose weighted mean is imaged, or one value;
            default 0.
        hsml: (N,) smoothing lengths, or one for all; zeros (and None:
            all) are computed from the ``n_neighbours``-th nearest neighbour.
        camera: a :class:`Camera`; default looks down -z orthographically.
        extent: orthographic only: (xmin, xmax, ymin, ymax) in WORLD
            coordinates along the image axes, as ``--extent`` on the command
            line: looking down -z, the x and y range drawn, wherever the
            camera stands. In any view a point p lies at (p . x_axis,
            p . y_axis) of :meth:`Camera.frame`, so the region of width w
            about the point looked at, t, is (t . x_axis - w/2, t . x_axis
            + w/2, t . y_axis - w/2, t . y_axis + w/2). (Earlier versions
            measured it from the camera position.) Default: the particles'
            projected box plus 5% of its size on each side.
        resolution: nx, or (nx, ny). Pixels are square: with nx alone the
            height follows from the extent (perspective: from the vertical
            field of view, or square); a pair must agree with it to a pixel.
        depth: (near, far) along the viewing direction, from the camera;
            particles outside are not drawn. Default: the particles' range
            (perspective: from the camera to the farthest particle).
        slices: number of depth slices; default 1 when ``tau`` is infinite,
            else 32.
        tau: attenuation scale, in the unit of the weight (the Image's,
            in both projections); default infinite (no attenuation).
        n_neighbours: neighbour count for computed smoothing lengths.
        hmax: the largest smoothing length: no computed length exceeds it,
            and every length is capped at it for drawing (a cap below the
            pixel scale undoes the sub-pixel raise). Default: the diagonal
            of the particles' box for the search; no cap for drawing.
        keep_subpixel_mass: True (default) raises each smoothing length to
            just over sqrt(2)/2 of its own pixel (at its own depth in
            perspective) before drawing, so that every particle whose
            footprint lies inside the image deposits its whole mass. False
            returns the library's own result, in which a particle smaller
            than a pixel and far from every pixel centre deposits nothing.
        box: the period of a periodic box (one length or three, the cell
            being [0, L) on each axis), or None (default) for none. Positions
            are wrapped into the cell, smoothing lengths follow the
            minimum-image convention (see :func:`smoothing_lengths`), and
            every particle also deposits through each periodic copy of it
            that the view reaches: an extent or depth range beyond the cell
            shows the neighbouring copies, and a projection of exactly the
            cell holds all of its mass, with no seam. Defaults change to the
            cell: orthographic extent, the rectangle the cell's corners
            project to (for an axis-aligned camera, the face of the cell);
            depth, the particles' own range, without margin, so that no copy
            enters it along an axis. At most
            :data:`vantorix.periodic.MAX_COPIES` copies of the cell are drawn.
        verbose, progress, isolated: see :func:`vantorix.raw.call`. By
            default a call that is not quick runs in a child process where
            Ctrl-C can be pressed (a notebook, a terminal), so that Ctrl-C
            stops it at once (see :mod:`vantorix`).

    Returns:
        :class:`Image`.

    Raises:
        ValueError: a bad argument; with ``box``, also a box that is not one
            or three finite positive lengths, or a view that reaches more
            copies of the cell than the bound (the message says how many).

    Warns:
        SlowRenderWarning: the drawing would evaluate the kernel more than
            :data:`KERNEL_WORK_WARNING` times: each particle sums its kernel
            over its whole footprint, so particles very close to a
            perspective camera, or far larger than a pixel, make an image
            slow.
        EmptyImageWarning: nothing was drawn; the message says how many
            particles fell in the view (extent and depth range).
    """
    p = _positions(pos)
    n = len(p)
    m = _masses(mass, n)
    q = _per_particle("quantity", quantity, n, default=0.0)
    h = _hsml_array(hsml, n)
    if camera is None:
        camera = Camera()
    if not isinstance(camera, Camera):
        raise TypeError(f"camera must be a vantorix.Camera, got {type(camera).__name__}")
    k = V.as_int("n_neighbours", n_neighbours, minimum=1)
    L = None
    if box is not None:
        L = periodic.as_box(box)
        p = periodic.wrap(p, L)
    span = _span(p)
    search_cap = _hmax(hmax, span) if L is None or hmax is not None else periodic.default_hmax(L)
    search_width = _search_width(span)
    t = V.as_float32("tau", tau)
    if not t > 0:
        raise ValueError(f"tau must be positive (inf for no attenuation), got {tau!r}")
    nz = V.as_int("slices", slices if slices is not None else (1 if math.isinf(t) else 32), minimum=1)
    nx, ny = _resolution(resolution)

    frame = _frame(camera, p)
    if L is not None:
        if extent is None and not camera.perspective:
            extent = periodic.cell_extent(frame.view.x_axis, frame.view.y_axis, L)
        if depth is None:
            depth = _periodic_depth(frame.zeta, camera.perspective)
    bounds = _bounds(frame, extent, depth, nx, ny, nz, search_width, t)
    log = ""
    computed = h == 0
    if np.any(computed):  # a call of its own, so that the lengths can be capped and raised
        if L is not None:
            h, log = _periodic_search(p, h, k, None if hmax is None else search_cap, L,
                                      cam_dir=frame.view.cam_dir, verbose=verbose,
                                      progress=progress, isolated=isolated)
        else:
            first = _search(p, h, k, search_cap, search_width, cam_dir=frame.view.cam_dir,
                            verbose=verbose, progress=progress, isolated=isolated)
            h, log = _cap_computed(first.Hsml, computed, search_cap), first.output
    return _draw(p, m, q, h, k, hmax, search_cap, frame, bounds, t, log, box=L,
                 keep_subpixel_mass=keep_subpixel_mass, verbose=verbose, progress=progress,
                 isolated=isolated)


def _periodic_depth(zeta, perspective):
    """The particles' depth range rounded out to float32 only: a copy one
    period away along an axis stays outside. None (the usual default) when
    the particles share one depth."""
    if not len(zeta):
        return None
    lo, hi = float(zeta.min()), float(zeta.max())
    if perspective:
        lo = 0.0
    if not hi > lo:
        return None
    near = np.float32(lo)
    if near > lo:
        near = np.nextafter(near, np.float32(-np.inf))
    return float(near), float(_round_up_f32(hi))


@dataclass
class _Frame:
    """The camera and where it sees each particle."""

    camera: Camera
    view: _orient.LibraryView  # the library's slots, and the picture's frame
    zeta: np.ndarray  # depth along the viewing direction
    uv: np.ndarray    # image-plane coordinates (see Camera.project)


@dataclass
class _Bounds:
    """The image stage's slots that set the picture, and the picture's extent."""

    nx: int
    ny: int
    nz: int
    xmin: float
    xmax: float
    ymin: float
    ymax: float
    zmin: float
    zmax: float
    fov: np.ndarray
    pixel: float          # pixel width in the units of extent
    extent: tuple         # (left, right, bottom, top) of the Image
    tau: float            # Tau slot: the Image's tau in the library's weight unit
    tan_x: float = 0.0    # perspective: tan of the horizontal half-angle

    def own_pixel(self, zeta) -> np.ndarray:
        """Width of each particle's own pixel at its depth, in length units."""
        if self.tan_x:
            return np.where(zeta > 0, 2 * self.tan_x * zeta / self.nx, 0.0)
        return np.full(len(zeta), self.pixel)


def _frame(camera, p) -> _Frame:
    return _Frame(camera, camera.library_view(), camera.depth(p), camera.project(p))


# The library divides a perspective particle's mass by a quarter of its
# pixel's area at its depth; the Image holds mass per unit area, so both
# weight channels are divided by 4 and tau, in the Image's unit, is
# multiplied by 4 on the way in (exact in binary floating point).
_PERSPECTIVE_WEIGHT = 4.0


def _bounds(frame, extent, depth, nx, ny, nz, search_width, tau) -> _Bounds:
    """Image bounds, resolution and depth range; checks the grid fits."""
    camera = frame.camera
    fov = np.zeros(2, dtype=np.float32)
    tx = 0.0
    if camera.perspective:
        if extent is not None:
            raise ValueError("extent is for orthographic cameras; a perspective image is set by the camera fov")
        tx = math.tan(float(np.float32(camera.fov_x)))
        if camera.fov_y is not None:
            ny = _height_pixels(nx, ny, 2 * math.tan(camera.fov_y), 2 * tx / nx,
                                f"fov {camera.fov}")
            fov[:] = camera.fov_x, camera.fov_y
        else:
            ny = ny if ny is not None else nx
            fov[:] = camera.fov_x, math.atan(tx * ny / nx)
        ty = math.tan(float(fov[1]))
        pixel = 2 * tx / nx
        xmin, xmax = search_width
        ymin = ymax = 0.0
        image_extent = (-tx, tx, -ty, -ty + ny * pixel)
        tau *= _PERSPECTIVE_WEIGHT
        tau = float(np.float32(tau)) if tau <= V.FLOAT32_MAX else math.inf
    else:
        x0, x1, y0, ny = _extent(extent, frame.uv, nx, ny)
        # The library measures the extent from the camera, along its own axes.
        view = frame.view
        origin = np.asarray(camera.position, dtype=np.float64)
        ox, oy = float(origin @ view.x_axis), float(origin @ view.y_axis)
        xmin, xmax = _orient.library_x_range(V.as_float32("extent xmin", x0 - ox),
                                             V.as_float32("extent xmax", x1 - ox), view.flip_x)
        ymin = V.as_float32("extent ymin", y0 - oy)
        pixel = float(np.float32(xmax) - np.float32(xmin)) / nx
        ymax = ymin + ny * pixel
        image_extent = (x0, x0 + nx * pixel, y0, y0 + ny * pixel)
    V.check_grid(nx, ny, nz, names=("resolution x", "resolution y", "slices"))
    zmin, zmax = _depth(depth, frame.zeta, camera.perspective)
    return _Bounds(nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, fov, pixel,
                   tuple(float(e) for e in image_extent), tau, tx)


def _periodic_view(frame, b) -> periodic.View:
    """The view in the terms of :mod:`vantorix.periodic`."""
    camera, lv = frame.camera, frame.view
    extent = b.extent
    if not camera.perspective:  # measured from the camera, as periodic.View wants it
        origin = np.asarray(camera.position, dtype=np.float64)
        ox, oy = float(origin @ lv.x_axis), float(origin @ lv.y_axis)
        extent = (extent[0] - ox, extent[1] - ox, extent[2] - oy, extent[3] - oy)
    return periodic.View(position=camera.position, direction=tuple(lv.direction),
                         x_axis=tuple(lv.x_axis), y_axis=tuple(lv.y_axis),
                         perspective=camera.perspective, extent=extent, depth=(b.zmin, b.zmax),
                         pixel=b.pixel)


def _periodic_copies(p, hsml_used, draw_cap, frame, b, box):
    """The periodic copies of the particles that the view reaches: (index,
    positions, their frame), or None when there are none."""
    camera, lv = frame.camera, frame.view
    view = _periodic_view(frame, b)
    shifts = periodic.view_shifts(view, box, periodic.reach(hsml_used, view, draw_cap))
    index, shift = periodic.copies_in_view(p, hsml_used, box, view, shifts, draw_cap)
    if not len(index):
        return None
    c = periodic.shifted(p, box, index, shift)
    return index, c, _Frame(camera, lv, camera.depth(c), camera.project(c))


def _draw(p, m, q, h, k, hmax, search_cap, frame, bounds, t, log, *, keep_subpixel_mass,
          verbose, progress, isolated, box=None) -> Image:
    """The image stage over smoothing lengths ``h``, raised to the sub-pixel
    bound unless ``keep_subpixel_mass`` is False; with ``box``, through the
    particles' periodic copies too."""
    b = bounds

    def raised(h, frame):
        own_pixel = b.own_pixel(frame.zeta)
        return (*_drawn_lengths(h, own_pixel, hmax, search_cap, keep_subpixel_mass), own_pixel)

    def footprints(used, own_pixel, frame, cap):
        return _footprints(used, own_pixel, frame.zeta, (b.zmin, b.zmax), cap,
                           frame.uv, b.extent, b.pixel, (b.nx, b.ny))

    hsml_used, draw_cap, own_pixel = raised(h, frame)
    p_all, m_all, q_all, h_all = p, m, q, hsml_used
    copies = _periodic_copies(p, hsml_used, draw_cap, frame, b, box) if box is not None else None
    if copies is not None:
        # Each copy is raised to the pixel at its own depth.
        index, c, cframe = copies
        used_c, cap_c, own_c = raised(h[index], cframe)
        draw_cap = max(draw_cap, cap_c)
    in_view, work = footprints(hsml_used, own_pixel, frame, draw_cap)
    if copies is not None:
        in_copies, work_c = footprints(used_c, own_c, cframe, draw_cap)
        in_view, work = in_view + in_copies, work + work_c
        # Only now the arrays for the library: the counts' temporaries are gone.
        p_all, m_all, q_all = np.concatenate([p, c]), np.concatenate([m, m[index]]), np.concatenate([q, q[index]])
        h_all = np.concatenate([hsml_used, used_c])
    _warn_if_slow(work, stacklevel=4)
    res = raw._call(P=p_all, Hsml=h_all, Hmax=draw_cap, FlagUseHsml=1, Mass=m_all, Quantity=q_all,
                    **_image_slots(frame, b, k),
                    in_place=copies is not None,  # arrays of our own: no copies of them
                    verbose=verbose, progress=progress, isolated=isolated, kernel_work=work)
    return _picture(res.Value, res.ValueQuantity, res.CamDir, frame, b, t, h, hsml_used, in_view,
                    len(p), log + res.output, stacklevel=4)


def _drawn_lengths(h, own_pixel, hmax, search_cap, keep_subpixel_mass, top=None):
    """(lengths handed to the image stage, its Hmax). ``top``: the largest raised
    length over every particle drawn (default: these)."""
    if not keep_subpixel_mass:
        return h, search_cap  # exactly what one call of the library would do
    hsml_used = np.maximum(h, _round_up_f32(SUBPIXEL_FACTOR * own_pixel))
    if top is None:
        top = float(hsml_used.max(initial=0))
    return hsml_used, (search_cap if hmax is not None else float(max(search_cap, top)))


def _warn_if_slow(work, stacklevel):
    if work > KERNEL_WORK_WARNING:
        warnings.warn(f"this image evaluates the kernel about {work:.2g} times (particles close to "
                      f"the camera, or much larger than a pixel, cover many pixels each) and may "
                      f"take long; a larger near depth or a smaller hmax makes it cheaper, and "
                      f"Ctrl-C stops it", SlowRenderWarning, stacklevel=stacklevel)


def _image_slots(frame, b, k) -> dict:
    """The image stage's slots besides the particles' arrays and Hmax."""
    camera, view = frame.camera, frame.view
    return dict(Xmin=b.xmin, Xmax=b.xmax, Ymin=b.ymin, Ymax=b.ymax, Zmin=b.zmin, Zmax=b.zmax,
                Xpixels=b.nx, Ypixels=b.ny, Zpixels=b.nz, DesDensNgb=k,
                CamPos=np.asarray(camera.position, dtype=np.float32), CamDir=view.cam_dir.copy(),
                CamAngle=view.cam_angle, CamFOV=b.fov, Tau=b.tau)


def _picture(value, vq, cam_dir, frame, b, t, h, hsml_used, in_view, n, log, stacklevel) -> Image:
    """The Image of the library's Value and ValueQuantity (columns in the library's
    order), with a warning when nothing was drawn."""
    camera, view = frame.camera, frame.view
    value = _orient.picture_columns(value, view.flip_x)
    vq = _orient.picture_columns(vq, view.flip_x)
    weights = [np.ascontiguousarray(value[:, :, c].T) for c in (1, 0)]  # plain, attenuated
    if camera.perspective:
        for w in weights:
            w *= np.float32(1 / _PERSPECTIVE_WEIGHT)
    img = Image(weight=weights[0], weight_attenuated=weights[1],
                quantity=np.ascontiguousarray(vq[:, :, 1].T),
                quantity_attenuated=np.ascontiguousarray(vq[:, :, 0].T),
                extent=b.extent, pixel_size=b.pixel,
                perspective=camera.perspective, camera=camera,
                direction=np.asarray(cam_dir).astype(np.float64), x_axis=view.x_axis,
                y_axis=view.y_axis, depth=(b.zmin, b.zmax), slices=b.nz, tau=t, hsml=h,
                hsml_used=hsml_used, particles_in_view=in_view, log=log)
    if not img.weight.any():
        warnings.warn(f"the image is empty: {in_view} of {n} particles fall in its extent and "
                      f"depth range" + (", and none of them added any weight" if in_view else ""),
                      EmptyImageWarning, stacklevel=stacklevel)
    return img

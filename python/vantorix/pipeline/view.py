"""The view: one record per render of everything that sets the picture (the
camera frame, the grid, the bounds in the library's terms and the picture's,
the pixel size, the depth range, the library's camera slots), built once from
the options and the particles' extremes, and used by the drawing, the
periodic copies, the work estimate and the ranks of an MPI job alike."""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cached_property

import numpy as np

from .._binding import validate as V
from .._binding.mirror import PERSPECTIVE_WEIGHT
from ..camera import Camera
from ..camera import orient
from . import passes


@dataclass(frozen=True)
class Frame:
    """A set of particles as the camera sees them: the positions and the
    camera frame the compiled passes take. Depth from the camera (N,) and
    image-plane coordinates (N, 2) (world coordinates along the image axes
    orthographic, tangent-plane units in perspective) are formed only when
    asked for; the render's own passes compute them on the way."""

    pos: np.ndarray
    camera: object  # the frame for the compiled passes (passes.camera_frame)
    perspective: bool

    def extremes(self):
        """(zeta range, uv range), each (lo, hi) or None (no particles; uv in
        perspective): all that framing a view reads of the particles."""
        return passes.extremes(self.pos, self.camera, self.perspective)

    @cached_property
    def zeta(self) -> np.ndarray:
        return passes.frame_coords(self.pos, *self._axes)[0]

    @cached_property
    def uv(self) -> np.ndarray:
        return passes.frame_coords(self.pos, *self._axes)[1]

    @property
    def _axes(self):
        c = self.camera
        return (tuple(c.position), tuple(c.direction), tuple(c.x_axis), tuple(c.y_axis),
                self.perspective)


@dataclass(frozen=True)
class View:
    """One render's view.

    Attributes:
        camera: the :class:`Camera`.
        lib: what the library is handed for it and the picture's frame
            (:class:`vantorix.camera.orient.LibraryView`).
        nx, ny, nz: pixels across and up, depth slices.
        xmin, xmax, ymin, ymax, zmin, zmax: the library's bounds slots
            (orthographic: measured from the camera along its own axes).
        fov: the CamFOV slot (float32 half-angles, zeros orthographic).
        tau: the attenuation scale asked for (the Image's, float32 value).
        tau_slot: the Tau slot: ``tau`` in the library's weight unit.
        pixel: pixel width in the units of ``extent``.
        extent: (left, right, bottom, top) of the Image.
        camera_extent: the same measured from the camera (orthographic:
            lengths along the image axes; perspective: as ``extent``).
        tan_x: perspective: tan of the horizontal half-angle (0 otherwise).
        copies: a periodic box's copies that the view reaches are drawn too
            (False: the cell alone, or no box; see :func:`draws_copies`).
        origin: orthographic: the camera's centre along the image axes, which
            the Image's extent is measured from ((0, 0) without a centre);
            ``extent`` itself is in world coordinates along the axes.
    """

    camera: Camera
    lib: orient.LibraryView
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
    tau: float
    tau_slot: float
    pixel: float
    extent: tuple
    camera_extent: tuple
    tan_x: float = 0.0
    copies: bool = False
    origin: tuple = (0.0, 0.0)

    # The terms the periodic copies are found in (vantorix.periodic.copies).
    @property
    def position(self) -> tuple:
        return self.camera.position

    @property
    def direction(self) -> np.ndarray:
        return self.lib.direction

    @property
    def x_axis(self) -> np.ndarray:
        return self.lib.x_axis

    @property
    def y_axis(self) -> np.ndarray:
        return self.lib.y_axis

    @property
    def perspective(self) -> bool:
        return self.camera.perspective

    @property
    def depth(self) -> tuple:
        return (self.zmin, self.zmax)

    @property
    def size(self) -> tuple:
        return (self.nx, self.ny)

    def frame(self, pos) -> Frame:
        """Where this view sees the positions ``pos``."""
        return frame_of(self.camera, self.lib, pos)

    def own_pixel(self, zeta) -> np.ndarray:
        """Width of each particle's own pixel at its depth, in length units."""
        return passes.own_pixel(zeta, self.pixel, self.tan_x, self.nx)

    def slots(self, k) -> dict:
        """The image stage's slots besides the particles' arrays and Hmax."""
        return dict(Xmin=self.xmin, Xmax=self.xmax, Ymin=self.ymin, Ymax=self.ymax,
                    Zmin=self.zmin, Zmax=self.zmax, Xpixels=self.nx, Ypixels=self.ny,
                    Zpixels=self.nz, DesDensNgb=k,
                    CamPos=np.asarray(self.camera.position, dtype=np.float32),
                    CamDir=self.lib.cam_dir.copy(), CamAngle=self.lib.cam_angle, CamFOV=self.fov,
                    Tau=self.tau_slot)


def frame_of(camera, lib, pos) -> Frame:
    """Where the camera (its library view ``lib``) sees the positions ``pos``."""
    return Frame(pos, passes.camera_frame(camera.position, lib.direction, lib.x_axis, lib.y_axis,
                                          camera.perspective), camera.perspective)


def _height_pixels(nx, ny, height, pixel, what):
    """Pixels are square: the height in pixels follows from the width."""
    want = height / pixel
    if ny is None:
        return max(1, int(round(want)))
    if abs(ny - want) > 1:
        raise ValueError(f"resolution {nx}x{ny} does not fit {what}: pixels are square, so that "
                         f"height holds {want:.1f} pixels")
    return ny


def _extent(extent, uv_range, nx, ny):
    """Orthographic bounds in world coordinates along the image axes: given,
    or the particles' box with a 5% margin. Returns (x0, x1, y0, ny)."""
    if extent is None:
        lo, hi = uv_range if uv_range is not None else (np.zeros(2), np.zeros(2))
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


def _depth(depth, zeta_range, perspective):
    """Depth range: given, or the particles' (from the camera, perspective)."""
    if depth is not None:
        vals = V.float64_or_none(depth)
        if vals is None or vals.shape != (2,) or not np.all(np.isfinite(vals)):
            raise ValueError(f"depth must be two finite numbers (near, far), got {depth!r}")
        near, far = V.as_float32("depth[0]", vals[0]), V.as_float32("depth[1]", vals[1])
        if not far > near:
            raise ValueError(f"depth must have far > near, got {depth!r}")
        return near, far
    lo = float(zeta_range[0][0]) if zeta_range is not None else 0.0
    hi = float(zeta_range[1][0]) if zeta_range is not None else 1.0
    if perspective:
        lo = 0.0
        if hi <= 0:
            hi = 1.0
    pad = 1e-5 * max(hi - lo, abs(lo), abs(hi), 1e-30)
    near = np.float32(lo - pad)
    if near > lo - pad / 2:
        near = np.nextafter(near, np.float32(-np.inf))
    far = passes.round_up_f32(hi + pad)
    return (0.0 if perspective else float(near)), float(far)


def _periodic_depth(zeta_range, perspective):
    """The particles' depth range rounded out to float32 only: a copy one
    period away along an axis stays outside. None (the usual default) when
    the particles share one depth."""
    if zeta_range is None:
        return None
    lo, hi = float(zeta_range[0][0]), float(zeta_range[1][0])
    if perspective:
        lo = 0.0
    if not hi > lo:
        return None
    return passes.round_down_f32(lo), float(passes.round_up_f32(hi))


def draws_copies(camera, box, depth_given, copies=None) -> bool:
    """Whether a view of a periodic ``box`` draws the copies of the cell it
    reaches: as ``copies`` says when it is True or False; by default always,
    except that a perspective camera standing outside the cell with no depth
    range given sees the cell alone, as an object (the copies around it
    would fill its view with hundreds of boxes)."""
    if box is None:
        return False
    if copies is not None:
        return bool(copies)
    return depth_given or not camera.perspective or box.holds(np.asarray([camera.position]))


def region_depth(camera, corners):
    """(near, far) from ``camera`` that holds the region with these (8, 3)
    corners: its nearest to its farthest corner with 1e-4 of its size on
    either side; in perspective from at least 1% of its size, so that a camera
    inside the region leaves out particles that would cover the whole picture
    many times over. None when the region lies wholly behind a perspective
    camera."""
    corners = np.asarray(corners, dtype=np.float64)
    scale = float(np.max(corners.max(axis=0) - corners.min(axis=0))) or 1.0
    z = (corners - np.asarray(camera.position)) @ camera.frame()[0]
    near, far = float(z.min()) - 1e-4 * scale, float(z.max()) + 1e-4 * scale
    if camera.perspective:
        near = max(near, 0.01 * scale)
    return (near, far) if far > near else None


def build(camera, lib, extremes, extent, depth, nx, ny, nz, search_width, tau, box=None,
          copies=None) -> View:
    """The view of ``camera`` (its library view ``lib``) over particles whose
    :meth:`Frame.extremes` are ``extremes`` (or what a call of ``extremes``
    gives, made only when the extent or the depth range is not given): the
    extent and depth range given or the particles' (with a periodic ``box``:
    the cell's face and the particles' own depth range); checks that the
    grid fits. ``copies``: see :func:`draws_copies`."""
    perspective = camera.perspective
    extent, depth, centre_uv = _about_centre(camera, lib, extent, depth)
    with_copies = draws_copies(camera, box, depth is not None, copies)
    if box is not None and extent is None and not perspective:
        extent = box.cell_extent(lib.x_axis, lib.y_axis)
    zeta_range = uv_range = None
    if depth is None or (extent is None and not perspective):
        zeta_range, uv_range = extremes() if callable(extremes) else extremes
    if box is not None and depth is None:
        depth = _periodic_depth(zeta_range, perspective)
    fov = np.zeros(2, dtype=np.float32)
    tx = 0.0
    slot = tau
    if perspective:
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
        slot = tau * PERSPECTIVE_WEIGHT
        slot = float(np.float32(slot)) if slot <= V.FLOAT32_MAX else math.inf
        from_camera = tuple(float(e) for e in image_extent)
    else:
        x0, x1, y0, ny = _extent(extent, uv_range, nx, ny)
        # The library measures the extent from the camera, along its own axes.
        origin = np.asarray(camera.position, dtype=np.float64)
        ox, oy = float(origin @ lib.x_axis), float(origin @ lib.y_axis)
        xmin, xmax = orient.library_x_range(V.as_float32("extent xmin", x0 - ox),
                                            V.as_float32("extent xmax", x1 - ox), lib.flip_x)
        ymin = V.as_float32("extent ymin", y0 - oy)
        pixel = float(np.float32(xmax) - np.float32(xmin)) / nx
        ymax = ymin + ny * pixel
        image_extent = (x0, x0 + nx * pixel, y0, y0 + ny * pixel)
        e = tuple(float(v) for v in image_extent)
        from_camera = (e[0] - ox, e[1] - ox, e[2] - oy, e[3] - oy)
    V.check_grid(nx, ny, nz, names=("resolution x", "resolution y", "slices"))
    zmin, zmax = _depth(depth, zeta_range, perspective)
    return View(camera, lib, nx, ny, nz, xmin, xmax, ymin, ymax, zmin, zmax, fov, tau, slot, pixel,
                tuple(float(e) for e in image_extent), from_camera, tx, with_copies, centre_uv)


def _about_centre(camera, lib, extent, depth):
    """(extent in world coordinates along the image axes, depth, origin) for a camera
    framed about its centre: a given extent is offsets from it; with a radius the
    default extent is the square of that half-width about it and the default depth the
    sphere's."""
    if camera.centre is None:
        return extent, depth, (0.0, 0.0)
    c = np.asarray(camera.centre, dtype=np.float64)
    r = camera.radius
    if depth is None and r is not None:
        dc = float((c - np.asarray(camera.position, dtype=np.float64)) @ lib.direction)
        depth = (dc - r, dc + r)
    if camera.perspective:
        return extent, depth, (0.0, 0.0)
    origin = (float(c @ lib.x_axis), float(c @ lib.y_axis))
    if extent is None and r is not None:
        extent = (-r, r, -r, r)
    vals = V.float64_or_none(extent) if extent is not None else None
    if vals is not None and vals.shape == (4,):  # else the checks of _extent speak
        extent = tuple(vals + np.array([origin[0], origin[0], origin[1], origin[1]]))
    return extent, depth, origin


def offset_extent(view) -> tuple:
    """The Image's extent: the view's, measured from its origin."""
    ox, oy = view.origin
    x0, x1, y0, y1 = view.extent
    return (x0 - ox, x1 - ox, y0 - oy, y1 - oy)

"""View planning: the camera, extent, depth and resolution that show a region.

:class:`ViewRequest` holds what a command asks for (typed, from the options or
from code); :func:`plan_view` turns it and the region into a :class:`vantorix.camera.Shot`.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from ..camera import Camera, FovUnitWarning, Shot
from ..movie.frames import corners as region_corners
from ..pipeline.view import draws_copies, region_depth
from . import args as A
from .args import numbers
from .errors import CliError, UsageError

DEFAULT_RESOLUTION = 800
AUTO_DEPTH = 2.0  # mean optical depth over the image that --tau auto aims for

# Views along an axis: direction, roll (degrees), the world axes that run right and up.
# Each looks the way that shows those two axes unmirrored (right x up points at the
# viewer): down -z, along +y, down -x.
AXIS_VIEWS = {
    "z": ((0.0, 0.0, -1.0), 0.0, ("x", "y")),
    "y": ((0.0, 1.0, 0.0), 0.0, ("x", "z")),
    "x": ((-1.0, 0.0, 0.0), 90.0, ("y", "z")),
}


#: The planned view: a :class:`vantorix.camera.Shot` (camera, extent, depth range,
#: pixels, axis labels).
View = Shot


@dataclass(frozen=True)
class ViewRequest:
    """What a view is asked to be; None leaves a choice to :func:`plan_view`.

    Lengths are world coordinates, angles degrees. ``extent`` is (xmin, xmax,
    ymin, ymax) along the image axes, ``depth`` (near, far) from the camera,
    ``slab`` (lo, hi) along ``axis``; ``resolution`` is (nx, ny or None).
    """

    extent: tuple | None = None
    depth: tuple | None = None
    slab: tuple | None = None
    camera: tuple | None = None
    direction: tuple | None = None
    look_at: tuple | None = None
    axis: str | None = None
    roll: float = 0.0
    up: tuple | None = None         # free cameras: the world direction up the picture
    fov: float | None = None
    resolution: tuple | None = None
    rotation: tuple | None = None   # 3x3: a face-on or edge-on view of a sphere
    centre: tuple | None = None     # the sphere that --face-on and --edge-on show
    radius: float | None = None

    @classmethod
    def from_args(cls, args) -> "ViewRequest":
        """The request of `vantorix render`'s options (numbers as words or comma lists)."""
        return cls(extent=numbers(args.extent, 4, "--extent") if args.extent else None,
                   depth=numbers(args.depth, 2, "--depth") if args.depth else None,
                   slab=numbers(args.slab, 2, "--slab") if args.slab else None,
                   camera=args.camera, direction=args.direction, look_at=args.look_at,
                   axis=args.axis, roll=args.roll, up=getattr(args, "up", None), fov=args.fov,
                   resolution=args.resolution)


def add_options(p, series=False):
    """The options of one view, a block for `vantorix render` and a movie's series
    (``series``: a movie, whose --orbit and --path move the camera themselves)."""
    mark = "series: " if series else ""
    p.add_argument("--axis", choices=("x", "y", "z"), default=None,
                   help="series: look along this axis, as 'vantorix render' does (default z)"
                   if series else
                   "look along this axis (z: down -z, x right, y up; y: along +y, x right,"
                   " z up; x: down -x, y right, z up; never mirrored); default z")
    p.add_argument("--camera", type=A.vec3, metavar="X,Y,Z",
                   help=mark + "camera position" + ("" if series else
                                                    " (default: outside the box, so that it fits the view)"))
    look = p.add_mutually_exclusive_group()
    look.add_argument("--look-at", type=A.vec3, metavar="X,Y,Z",
                      help=mark + "point the camera at this position"
                      + ("" if series else " (default: the box centre)"))
    look.add_argument("--direction", type=A.vec3, metavar="DX,DY,DZ", help=mark + "viewing direction")
    p.add_argument("--up", type=A.vec3, metavar="X,Y,Z",
                   help=mark + "with --camera, --direction or --look-at: the world direction"
                   " that points up the picture (default 0,1,0, as for Camera.look_at and movie"
                   " keys; looking along the y axis, +z)")
    p.add_argument("--roll", type=A.finite_float, default=0.0, metavar="DEG",
                   help=mark + "turn the picture about the viewing direction")
    p.add_argument("--extent", nargs="+", metavar="XMIN XMAX YMIN YMAX",
                   help="series: region of the orthographic view, as for 'vantorix render'"
                   if series else
                   "region of the orthographic view along the image axes, as four words or"
                   " 'XMIN,XMAX,YMIN,YMAX': world coordinates for a view along an axis, offsets"
                   " from the point looked at (--look-at, else the box centre) or from --centre"
                   " for the others (default: the box; --face-on/--edge-on: the sphere)")
    p.add_argument("--depth", nargs="+", metavar="ZMIN ZMAX",
                   help="series: depth range along the view, from the camera" if series else
                   "depth range along the view, measured from the camera (default: the box;"
                   " a perspective camera inside it starts at 1%% of its size)")
    p.add_argument("--fov", type=A.fov, metavar="DEG",
                   help="horizontal field of view in degrees: a perspective view"
                   + (" (--orbit: from a distance at which the box fits)" if series else ""))
    p.add_argument("--slices", type=A.positive_int, default=None, metavar="N",
                   help="depth slices for the attenuation (default 1, or 32 with --tau)")
    p.add_argument("--tau", type=A.tau, default=None, metavar="T",
                   help=f"attenuation scale, or 'auto' (mean optical depth {AUTO_DEPTH:g} over the"
                        " first frame), kept for the whole movie" if series else
                   "attenuation scale, in weight units, or 'auto' (mean optical depth"
                   f" {AUTO_DEPTH:g} over the image); the picture shows the attenuated channel")


def region(lo, hi, box=None, top_hsml=None):
    """(lo, hi) corners of the region to show, for particles whose bounding box runs
    from ``lo`` to ``hi``: the periodic ``box`` (a :class:`vantorix.periodic.Box`) when
    they spread over it, else (a zoom or an isolated object in a large box) their
    bounding box; ``top_hsml``, their largest stored smoothing length (None: none
    stored), sizes the region of particles that all sit at one place."""
    lo, hi = np.asarray(lo, dtype=np.float64), np.asarray(hi, dtype=np.float64)
    if box is not None:
        L = box.lengths
        if np.all(lo >= -1e-6 * L) and np.all(hi <= L * (1 + 1e-6)) and np.all(hi - lo > 0.5 * L):
            return np.zeros(3), L.copy()
    span = float(np.max(hi - lo))
    mid = (lo + hi) / 2
    if span == 0:  # one particle, or all at one place: a region its smoothing lengths fill
        span = 2 * float(top_hsml) if top_hsml is not None and top_hsml > 0 else 1.0
        return mid - 0.55 * span, mid + 0.55 * span
    size = np.maximum(hi - lo, 0.01 * span) * 1.1  # 5% margin on each side
    return mid - size / 2, mid + size / 2


def bounds(snap):
    """:func:`region` of a snapshot held whole."""
    pos = snap.pos
    h = snap.hsml
    return region(pos.min(axis=0), pos.max(axis=0), snap.box,
                  None if h is None else float(h.max()))


def about_labels(point, unit, perspective=False):
    """Axis labels of a picture framed about *point*."""
    where = ", ".join(f"{float(c):.4g}" for c in point)
    at = ", at its distance" if perspective else ""
    return (f"x about ({where}){at}{unit}", f"y about ({where}){at}{unit}")


def _unit(v, what):
    v = np.asarray(v, dtype=np.float64)
    n = float(np.linalg.norm(v))
    if n == 0:
        raise UsageError(f"vantorix render: error: {what} has zero length (see vantorix render --help)")
    return v / n


def _aim(camera_cls, position, direction, roll, up=None):
    """A camera at *position* looking along *direction* with *up* (default: the world's +y,
    as every camera and movie key takes it) up the picture, turned by *roll* degrees."""
    d = _unit(direction, "the viewing direction")
    # a target one unit away would round onto a far camera's own position
    reach = max(1.0, float(np.max(np.abs(position))))
    cam = camera_cls(position=tuple(position))
    try:
        cam = cam.look_at(tuple(np.asarray(position) + reach * d), up=up)
    except ValueError as e:
        if up is None or "parallel" not in str(e):
            raise
        raise UsageError("vantorix render: error: --up is along the viewing direction; give one"
                         " across it (see vantorix render --help)") from None
    return camera_cls(position=cam.position, direction=cam.direction, roll=cam.roll + roll)


def plan_view(req: ViewRequest, lo, hi, length_unit="") -> Shot:
    """The camera, extent, depth and resolution of `vantorix render` for region (lo, hi)."""
    prog = "vantorix render"
    size = hi - lo
    centre = (lo + hi) / 2
    scale = float(np.max(size))
    roll = req.roll
    persp = req.fov is not None
    nx, ny = req.resolution or (DEFAULT_RESOLUTION, None)
    extent, depth, slab = req.extent, req.depth, req.slab
    free = req.camera is not None or req.direction is not None or req.look_at is not None
    if persp and extent:
        raise UsageError(f"{prog}: error: --extent is for orthographic views; --fov sets the"
                         f" width of a perspective view (see {prog} --help)")
    if req.look_at is not None and req.camera is None:
        raise UsageError(f"{prog}: error: --look-at needs --camera X,Y,Z (see {prog} --help)")
    if free and req.axis:
        raise UsageError(f"{prog}: error: --axis chooses a view of its own; leave out --camera,"
                         f" --direction and --look-at with it (see {prog} --help)")
    if slab and (free or persp or depth):
        raise UsageError(f"{prog}: error: --slab cuts an orthographic view along --axis;"
                         f" use --depth with other views (see {prog} --help)")
    if req.up is not None:
        if not free:
            raise UsageError(f"{prog}: error: --up turns the picture of a --camera, --direction or"
                             f" --look-at view; --axis, --face-on and --edge-on choose their own"
                             f" (--roll turns them) (see {prog} --help)")
        _unit(req.up, "--up")
    unit = f" [{length_unit}]" if length_unit else ""
    if req.rotation is not None:
        if free or req.axis or slab:
            raise UsageError(f"{prog}: error: --face-on and --edge-on choose the view; leave out"
                             f" --axis, --camera, --direction, --look-at and --slab with them"
                             f" (see {prog} --help)")
        return _plan_rotated(req, extent, depth, nx, ny, unit)

    if not free:
        direction, axis_roll, names = AXIS_VIEWS[req.axis or "z"]
        labels = tuple(n + unit for n in names)
        direction = np.array(direction)
        cam_roll = axis_roll + roll
    else:
        labels = ("image x" + unit, "image y" + unit)
        if req.direction is not None:
            direction = np.array(req.direction)
        elif req.look_at is not None:
            direction = np.array(req.look_at) - np.array(req.camera)
        else:
            direction = centre - np.array(req.camera)
        direction = _unit(direction, "the viewing direction")
    # Reach of the region along the view, on either side of its centre.
    reach = 0.5 * float(np.sum(np.abs(direction) / np.linalg.norm(direction) * size))
    if req.camera is not None:
        position = np.array(req.camera)
    elif persp:
        probe = Camera(position=tuple(centre), direction=tuple(direction), roll=cam_roll) \
            if not free else _aim(Camera, centre, direction, roll, req.up)
        _, ex, ey = probe.frame()
        half = 0.5 * max(float(np.sum(np.abs(ex) * size)), float(np.sum(np.abs(ey) * size)))
        fx = math.radians(req.fov) / 2
        position = centre - _unit(direction, "") * (reach + 1.02 * half / math.tan(fx))
    else:
        position = centre - _unit(direction, "") * (reach + 0.01 * scale)
    target = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FovUnitWarning)  # --fov is in degrees by its name
        if not free:
            cam = Camera(position=tuple(position), direction=tuple(direction), roll=cam_roll,
                         fov=req.fov if persp else 0.0)
        else:
            cam = _aim(Camera, position, direction, roll, req.up)
            # framed about the point looked at: --look-at, else the point of the view's
            # axis nearest the region's centre
            d = np.asarray(cam.frame()[0])
            p0 = np.asarray(cam.position, dtype=np.float64)
            target = np.asarray(req.look_at, dtype=np.float64) if req.look_at is not None \
                else p0 + float((centre - p0) @ d) * d
            cam = Camera(position=cam.position, direction=cam.direction, roll=cam.roll,
                         fov=req.fov if persp else 0.0, centre=tuple(target))
            labels = about_labels(target, unit, persp)
    d, ex, ey = cam.frame()
    corners = region_corners(lo, hi)
    if depth is not None:
        near, far = depth
        if not far > near:
            raise UsageError(f"{prog}: error: --depth needs ZMIN < ZMAX (see {prog} --help)")
    elif slab is not None:
        a = "xyz".index(req.axis or "z")
        s0, s1 = slab
        if not s1 > s0:
            raise UsageError(f"{prog}: error: --slab needs LO < HI (see {prog} --help)")
        # along the axis, either way: depth = (coordinate - camera's) * direction's component
        near, far = sorted(((s0 - cam.position[a]) * d[a], (s1 - cam.position[a]) * d[a]))
    else:
        # as a movie's frames take it: the region's corners, from 1% of its size in perspective
        held = region_depth(cam, corners)
        if held is None:
            raise CliError("the region lies behind the camera; point it with --look-at or"
                           " --direction")
        near, far = held
    if persp and far <= 0:
        raise CliError("the region lies behind the camera; point it with --look-at or --direction")
    if persp:
        distance = None if target is None else float((target - np.asarray(cam.position)) @ d)
        return Shot(cam, depth=(near, far), resolution=(nx, ny if ny else nx), labels=labels,
                    distance=distance)
    if extent is None:
        ox, oy = cam.origin()
        u, v = corners @ ex - ox, corners @ ey - oy
        extent = (float(u.min()), float(u.max()), float(v.min()), float(v.max()))
    return _orthographic(cam, extent, (near, far), nx, ny, labels)


def _rolled(R, roll):
    """*R* with its picture axes turned by *roll* (radians) about the view, x towards y."""
    c, s = math.cos(roll), math.sin(roll)
    x, y = c * R[0] + s * R[1], c * R[1] - s * R[0]
    return np.array([x, y, R[2]])


def _plan_rotated(req, extent, depth, nx, ny, unit) -> Shot:
    """A camera of the given rotation on the axis through the sphere's centre: the
    picture and the depth range hold the sphere (the radius on every side of the centre)
    unless --extent or --depth say otherwise."""
    prog = "vantorix render"
    R = _rolled(np.asarray(req.rotation, dtype=np.float64), math.radians(req.roll))
    c, r = np.asarray(req.centre, dtype=np.float64), float(req.radius)
    persp = req.fov is not None
    # Perspective: far enough that the sphere fits the field of view.
    dist = r * (1.02 / math.sin(math.radians(req.fov) / 2) if persp else 1.01)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FovUnitWarning)  # --fov is in degrees by its name
        cam = Camera(position=tuple(c + dist * R[2]), rotation=R, fov=req.fov if persp else 0.0,
                     centre=tuple(c), radius=r)
    if depth is not None:
        near, far = depth
        if not far > near:
            raise UsageError(f"{prog}: error: --depth needs ZMIN < ZMAX (see {prog} --help)")
    else:
        near, far = dist - r, dist + r
    labels = about_labels(c, unit, persp)
    if persp:
        return Shot(cam, depth=(near, far), resolution=(nx, ny if ny else nx), labels=labels,
                    distance=dist)
    if extent is None:
        extent = (-r, r, -r, r)  # about the centre
    return _orthographic(cam, extent, (near, far), nx, ny, labels)


def _orthographic(cam, extent, depth, nx, ny, labels) -> Shot:
    """The orthographic view of *extent* (as the camera takes it) with square pixels: a
    height in pixels that does not fit keeps the centre."""
    prog = "vantorix render"
    x0, x1, y0, y1 = extent
    if not (x1 > x0 and y1 > y0):
        raise UsageError(f"{prog}: error: --extent needs XMIN < XMAX and YMIN < YMAX"
                         f" (see {prog} --help)")
    pixel = (x1 - x0) / nx
    want = (y1 - y0) / pixel
    if ny is None:
        ny = max(1, int(round(want)))
    if abs(ny - want) > 0.5:  # square pixels: keep the centre, fit the height to ny
        mid = (y0 + y1) / 2
        y0, y1 = mid - ny * pixel / 2, mid + ny * pixel / 2
    else:
        y1 = y0 + ny * pixel
    return Shot(cam, extent=(x0, x1, y0, y1), depth=depth, resolution=(nx, ny), labels=labels)


def periodic_drawing(view, box, depth_asked=False):
    """(depth, copies, note) of a view in a periodic *box* (a
    :class:`vantorix.periodic.Box`, None: not periodic): the depth range handed to the
    render (None: the particles' own, so that no copy enters it along the axis), whether
    the copies of the box are drawn (None: the render's default, those within the bound),
    and a line to say when they are not. *depth_asked*: --depth, --slab or the sphere of
    --face-on/--edge-on set the depth range."""
    if box is None:
        return view.depth, None, None
    if not view.perspective:
        return (view.depth if depth_asked else None), True, None
    if depth_asked:
        return view.depth, True, None  # every copy the range reaches, or the count
    if draws_copies(view.camera, box, False):
        return view.depth, None, None  # as many as the bound allows, said when fewer
    return view.depth, False, ("a perspective camera outside the periodic box sees the box"
                               " alone; --depth NEAR FAR shows the copies around it")


def auto_tau(pos, mass, view, depth_target=AUTO_DEPTH, total=None):
    """The attenuation scale at which the image's mean optical depth is *depth_target*.

    The optical depth of a pixel is the sum over its slices of the slice weight over
    tau (in perspective the weight times the square of the slice's distance from the
    near end), so its mean over the image follows from the particles in view. Their
    terms are summed exactly and rounded once, so the scale does not depend on their
    order; *total* (terms -> their sum) may sum them over the ranks of a job too.
    """
    from .._binding.exact_sum import exact_sum
    cam = view.camera
    z = cam.depth(pos)
    near, far = view.depth
    inside = (z >= near) & (z <= far)
    uv = cam.project(pos[inside])
    m = mass[inside] if np.ndim(mass) else np.full(int(inside.sum()), float(mass))
    if view.perspective:
        nx, ny = view.resolution
        tx = math.tan(cam.fov_x)
        ty = tx * ny / nx
        ok = (np.abs(uv[:, 0]) <= tx) & (np.abs(uv[:, 1]) <= ty)
        zz = z[inside][ok]
        lev = zz - near
        terms, area = m[ok] * (lev / zz) ** 2, 4 * tx * ty
    else:
        x0, x1, y0, y1 = view.extent
        ok = (uv[:, 0] >= x0) & (uv[:, 0] <= x1) & (uv[:, 1] >= y0) & (uv[:, 1] <= y1)
        terms, area = m[ok], (x1 - x0) * (y1 - y0)
    mean = (exact_sum if total is None else total)(terms) / area
    if not mean > 0:
        raise CliError("--tau auto: no particles in view")
    return mean / depth_target

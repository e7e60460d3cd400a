"""The ``vantorix`` command line: render snapshots, compute smoothing lengths, describe files.

    vantorix demo [--out DIR]
    vantorix render SNAPSHOT -o OUT.png|.npy|.fits [options]
    vantorix hsml SNAPSHOT -o OUT.npy [--ngb K] [--hmax H]
    vantorix info SNAPSHOT

Exit status: 0 success, 1 a snapshot, output or run that fails, 2 a bad command line.
Every failure is one line on standard error.
"""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
import time

import numpy as np

from . import io as vio

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2

OUTPUT_KINDS = (".png", ".npy", ".fits")
CHANNELS = ("weight", "quantity")
DEFAULT_NGB = 32
DEFAULT_RESOLUTION = 800
AUTO_DEPTH = 2.0  # mean optical depth over the image that --tau auto aims for


class UsageError(Exception):
    """A bad command line (exit status 2)."""


class CliError(Exception):
    """A failure the user can act on (exit status 1)."""


# --------------------------------------------------------------------------- parsing

class _Formatter(argparse.HelpFormatter):
    """Shows '--extent XMIN XMAX YMIN YMAX' for options that take a fixed count of numbers
    as separate words or one comma-separated word."""

    def _format_args(self, action, default_metavar):
        if action.nargs == "+" and isinstance(action.metavar, str) and " " in action.metavar:
            return action.metavar
        return super()._format_args(action, default_metavar)


class _Parser(argparse.ArgumentParser):
    """ArgumentParser whose errors become one line instead of usage text and exit."""

    def __init__(self, *a, **kw):
        kw.setdefault("formatter_class", _Formatter)
        super().__init__(*a, **kw)

    def error(self, message):
        raise UsageError(f"{self.prog}: error: {message} (see {self.prog} --help)")


def _positive_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {v}")
    return v


def _nonneg_float(text):
    v = _float(text)
    if v < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return v


def _float(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return v


def _resolution(text):
    """'800' or '800x600' -> (nx, ny or None)."""
    parts = text.lower().replace("×", "x").split("x")
    try:
        nums = [int(p) for p in parts]
    except ValueError:
        nums = []
    if len(nums) not in (1, 2) or min(nums) < 1:
        raise argparse.ArgumentTypeError(f"expected NX or NXxNY with positive whole numbers, got {text!r}")
    if max(nums) > 32768:
        raise argparse.ArgumentTypeError(f"at most 32768 pixels a side, got {text!r}")
    return (nums[0], nums[1] if len(nums) == 2 else None)


def _vec3(text):
    parts = [p for p in text.replace(",", " ").split() if p]
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers X,Y,Z, got {text!r}")
    return tuple(_float(p) for p in parts)


def _tau(text):
    if text.strip().lower() == "auto":
        return "auto"
    v = _float(text)
    if v <= 0:
        raise argparse.ArgumentTypeError(f"must be positive (or 'auto'), got {text}")
    return v


def _fov(text):
    v = _float(text)
    if not 0 < v < 180:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 180 degrees, got {text}")
    return v


def _numbers(values, n, option):
    """Numbers given as separate words or comma-separated: '--extent 0 1 0 1' or '0,1,0,1'."""
    words = [w for v in values for w in v.replace(",", " ").split()]
    if len(words) != n:
        raise UsageError(f"vantorix render: error: {option} takes {n} numbers, got {len(words)}"
                         f" (see vantorix render --help)")
    try:
        return tuple(_float(w) for w in words)
    except argparse.ArgumentTypeError as e:
        raise UsageError(f"vantorix render: error: {option}: {e} (see vantorix render --help)") from None


def _add_lengths(p):
    p.add_argument("--ngb", type=_positive_int, default=DEFAULT_NGB, metavar="K",
                   help=f"neighbours that define a computed smoothing length (default {DEFAULT_NGB})")
    p.add_argument("--hmax", type=_nonneg_float, default=None, metavar="H",
                   help="largest smoothing length, in the snapshot's length unit"
                        " (default: no limit in practice)")


def _add_common(p, part_type=True):
    if part_type:
        p.add_argument("--part-type", type=int, default=0, metavar="K",
                       help="particle type group PartType<K> of an HDF5 snapshot (default 0, gas)")
    p.add_argument("-v", "--verbose", action="store_true",
                   help="pass the library's own progress and timing messages through")


SNAPSHOT_HELP = ("HDF5 snapshot (one file, any file of a multi-file set snap_N.0.hdf5 ..., the"
                 " set's stem snap_N, or its directory) or .npz with pos, mass [, hsml, ...]")


def build_parser() -> argparse.ArgumentParser:
    top = _Parser(
        prog="vantorix",
        description="Render SPH particle snapshots as a camera sees them.",
        epilog="Exit status: 0 success, 1 failed (unreadable snapshot, unknown field, output"
               " not written), 2 bad command line. 'vantorix COMMAND --help' describes each"
               " command.")
    sub = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    d = sub.add_parser("demo", help="write the built-in sample snapshot and render it",
                       description="Write the built-in sample (a Zel'dovich cosmic-web gas box),"
                                   " compute its smoothing lengths and render three pictures:"
                                   " the column density and the mean temperature projected over"
                                   " the box, and a perspective view with attenuation.")
    d.add_argument("--out", default="demo-out", metavar="DIR",
                   help="folder for the snapshot and the pictures (default demo-out)")
    d.add_argument("--particles", type=_positive_int, default=64, metavar="N",
                   help="N^3 particles in the sample, N from 8 to 256 (default 64)")
    d.add_argument("--resolution", type=_resolution, default=(512, None), metavar="NX[xNY]",
                   help="pixels of each picture (default 512)")
    d.add_argument("--seed", type=int, default=20061, help="seed of the random field")
    _add_common(d, part_type=False)

    r = sub.add_parser(
        "render", help="render a snapshot to .png, .npy or .fits",
        description="Render the gas of a snapshot. Without camera options the view is"
                    " orthographic along -z over the whole box (x to the right, y up).",
        epilog="Outputs: .png shows one channel with a colour bar (--bare: the image alone,"
               " NX by NY pixels); .npy holds float32 (4, NY, NX): weight, attenuated weight,"
               " mean quantity, attenuated mean quantity, row 0 at the bottom of the picture;"
               " .fits holds the same cube with the extent and the camera in its header."
               " Lengths are in the snapshot's length unit, angles in degrees.")
    r.add_argument("snapshot", metavar="SNAPSHOT", help=SNAPSHOT_HELP)
    r.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="output file: .png, .npy or .fits")
    r.add_argument("--quantity", metavar="NAME",
                   help="field whose mass-weighted mean is imaged (Temperature, Density,"
                        " InternalEnergy, Velocities[2], |Velocities| ...)")
    r.add_argument("--extent", nargs="+", metavar="XMIN XMAX YMIN YMAX",
                   help="region of the orthographic view in world coordinates along the image"
                        " axes, as four words or 'XMIN,XMAX,YMIN,YMAX' (default: the box)")
    r.add_argument("--depth", nargs="+", metavar="ZMIN ZMAX",
                   help="depth range along the view, measured from the camera (default: the box;"
                        " a perspective camera inside it starts at 1%% of its size)")
    r.add_argument("--slab", nargs="+", metavar="LO HI",
                   help="only the particles whose coordinate along --axis lies in [LO, HI]")
    r.add_argument("--resolution", type=_resolution, default=None, metavar="NX[xNY]",
                   help=f"pixels (default {DEFAULT_RESOLUTION} wide; the height follows the"
                        " extent; pixels are square, so NXxNY fits the extent's height to NY"
                        " about its centre)")
    r.add_argument("--axis", choices=("x", "y", "z"), default=None,
                   help="look along this axis (z: x right, y up; y: x right, z up;"
                        " x: y right, z up); default z")
    r.add_argument("--camera", type=_vec3, metavar="X,Y,Z",
                   help="camera position (default: outside the box, so that it fits the view)")
    look = r.add_mutually_exclusive_group()
    look.add_argument("--look-at", type=_vec3, metavar="X,Y,Z",
                      help="point the camera at this position (default: the box centre)")
    look.add_argument("--direction", type=_vec3, metavar="DX,DY,DZ", help="viewing direction")
    r.add_argument("--roll", type=_float, default=0.0, metavar="DEG",
                   help="turn the picture about the viewing direction")
    r.add_argument("--fov", type=_fov, metavar="DEG",
                   help="horizontal field of view in degrees: a perspective view")
    r.add_argument("--slices", type=_positive_int, default=None, metavar="N",
                   help="depth slices for the attenuation (default 1, or 32 with --tau)")
    r.add_argument("--tau", type=_tau, default=None, metavar="T",
                   help="attenuation scale, in weight units, or 'auto' (mean optical depth"
                        f" {AUTO_DEPTH:g} over the image); the picture shows the attenuated channel")
    _add_lengths(r)
    r.add_argument("--channel", choices=CHANNELS, default=None,
                   help="what the .png shows: weight or quantity (default quantity when"
                        " --quantity is given)")
    r.add_argument("--cmap", default=None, metavar="NAME", help="matplotlib colour map")
    r.add_argument("--linear", action="store_true", help="linear colour scale instead of log")
    r.add_argument("--range", nargs=2, type=_float, metavar=("LO", "HI"),
                   help="values at the ends of the colour scale")
    r.add_argument("--bare", action="store_true",
                   help=".png: the coloured image alone, exactly NX by NY pixels")
    r.add_argument("--title", default=None, help=".png: title above the picture")
    _add_common(r)

    h = sub.add_parser("hsml", help="compute smoothing lengths and save them as .npy",
                       description="Compute the smoothing length of every particle (the"
                                   " distance to its K-th nearest neighbour; lengths in the file"
                                   " are kept) and save them, float32 in file order, as .npy.")
    h.add_argument("snapshot", metavar="SNAPSHOT", help=SNAPSHOT_HELP)
    h.add_argument("-o", "--output", required=True, metavar="OUT.npy", help="output .npy file")
    h.add_argument("--recompute", action="store_true",
                   help="ignore smoothing lengths stored in the snapshot")
    _add_lengths(h)
    _add_common(h)

    i = sub.add_parser("info", help="particle counts, fields, box and units of a snapshot",
                       description="Describe a snapshot without reading its particle data.")
    i.add_argument("snapshot", metavar="SNAPSHOT", help=SNAPSHOT_HELP)
    i.add_argument("--part-type", type=int, default=0, metavar="K",
                   help="particle type whose fields are listed (default 0, gas)")
    return top


# --------------------------------------------------------------------------- output helpers

def _say(msg=""):
    print(msg, flush=True)


def _check_output(path, kinds, prog):
    ext = os.path.splitext(path)[1].lower()
    if ext not in kinds:
        raise UsageError(f"{prog}: error: output {path!r} must end in {', '.join(kinds)}"
                         f" (see {prog} --help)")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise CliError(f"{path}: cannot write: folder {parent} does not exist")
    return ext


def _fmt_time(seconds):
    return f"{seconds:.2f} s" if seconds < 10 else f"{seconds:.1f} s"


# --------------------------------------------------------------------------- info

def cmd_info(args) -> int:
    d = vio.describe(args.snapshot, part_type=args.part_type)
    files = d["files"]
    kind = "HDF5" if d["format"] == "hdf5" else ".npz"
    more = f" (and {len(files) - 1} more files)" if len(files) > 1 else ""
    _say(f"snapshot   {files[0]}{more}  [{kind}]")
    counts = d["counts"]
    if d["format"] == "hdf5":
        parts = [f"PartType{k}: {c}" for k, c in enumerate(counts) if c]
        _say(f"particles  {', '.join(parts) if parts else 'none'}")
    else:
        _say(f"particles  {counts[0]}")
    units = d["units"]
    lu = units.get("Coordinates") or units.get("length") or ""
    if d["box_size"] is not None:
        _say(f"box        {d['box_size']:g}{(' ' + lu) if lu else ''}")
    if d["time"] is not None or d["redshift"] is not None:
        t = f"{d['time']:g}" if d["time"] is not None else "?"
        z = f", redshift {d['redshift']:g}" if d["redshift"] is not None else ""
        _say(f"time       {t}{z}")
    fields = d["fields"]
    grp = f"PartType{args.part_type}" if d["format"] == "hdf5" else "arrays"
    if not fields:
        _say(f"fields     none in {grp}")
        return EXIT_OK
    _say(f"fields     {grp}:")
    width = max(len(n) for n in fields)
    for name in sorted(fields):
        shape, dtype = fields[name]
        shp = "(N, " + ", ".join(str(s) for s in shape) + ")" if shape else "(N,)"
        u = units.get(name, "")
        _say(f"  {name:<{width}}  {shp:<8} {np.dtype(dtype).name:<8} {u}".rstrip())
    mt = d["mass_table"]
    k = args.part_type
    if d["format"] == "hdf5" and "Masses" not in fields:
        if mt and len(mt) > k and mt[k]:
            mu = units.get("mass", "")
            _say(f"masses     all {mt[k]:g}{(' ' + mu) if mu else ''} (Header MassTable)")
        else:
            _say("masses     missing: no Masses field and no MassTable entry")
    hs = [n for n in (*vio.HSML_NAMES, "hsml", "smoothing_length") if n in fields]
    _say("smoothing  " + (f"stored ({hs[0]})" if hs else
                          f"not stored; computed from the {DEFAULT_NGB} nearest neighbours"))
    return EXIT_OK


# --------------------------------------------------------------------------- front end

def _front_end():
    try:
        import vantorix
    except ImportError as e:  # pragma: no cover - a broken installation
        raise CliError(f"cannot load the vantorix package: {e}") from None
    return vantorix


def _isolated():
    """Calls from the command line run in a child process unless VANTORIX_ISOLATED=0:
    a library exit (a failed allocation) then becomes a message instead of a silent end."""
    v = os.environ.get("VANTORIX_ISOLATED", "").strip().lower()
    return v not in ("0", "false", "no", "off")


def _library_call(fn, *a, **kw):
    """A front-end call whose failures are the user's to act on, as CliError."""
    vtx = _front_end()
    try:
        return fn(*a, **kw)
    except vtx.LibraryExit as e:
        raise CliError(f"the library stopped with status {e.status}: {_one_line(e)}") from None
    except vtx.LibraryNotFoundError as e:
        raise CliError(_one_line(e)) from None
    except ValueError as e:
        raise CliError(_one_line(e)) from None


def _progress():
    """A progress bar for long calls on a terminal; none into a pipe or a log."""
    return None if sys.stderr.isatty() else False


def compute_hsml(pos, given, ngb, hmax, verbose=False):
    """Smoothing lengths: the given ones kept, zeros (or all, when None) computed."""
    vtx = _front_end()
    return _library_call(vtx.smoothing_lengths, pos, n_neighbours=ngb, hmax=hmax, hsml=given,
                         verbose=verbose, progress=_progress(), isolated=_isolated())


# --------------------------------------------------------------------------- views

# Views along an axis: direction, roll (radians), the world axes that run right and up.
AXIS_VIEWS = {
    "z": ((0.0, 0.0, -1.0), 0.0, ("x", "y")),
    "y": ((0.0, -1.0, 0.0), 0.0, ("x", "z")),  # the library fixes x right, z up here
    "x": ((-1.0, 0.0, 0.0), math.pi / 2, ("y", "z")),
}


class View:
    """Everything the image stage needs, worked out from the command line and the box."""

    def __init__(self, camera, resolution, depth, extent=None, shown_extent=None,
                 labels=("image x", "image y"), perspective=False):
        self.camera = camera
        self.resolution = resolution    # (nx, ny)
        self.depth = depth              # (near, far) from the camera
        self.extent = extent            # orthographic: from the camera, along the image axes
        self.shown_extent = shown_extent  # orthographic: world coordinates along the image axes
        self.labels = labels
        self.perspective = perspective


def bounds(snap):
    """(lo, hi) corners of the region to show: the periodic box when the particles spread
    over it, else (a zoom or an isolated object in a large box) their bounding box."""
    pos = snap.pos
    lo, hi = pos.min(axis=0).astype(np.float64), pos.max(axis=0).astype(np.float64)
    box = snap.box_size
    if box and np.all(lo >= -1e-6 * box) and np.all(hi <= box * (1 + 1e-6)) \
            and np.all(hi - lo > 0.5 * box):
        return np.zeros(3), np.full(3, float(box))
    span = float(np.max(hi - lo))
    if span == 0:  # one particle, or all at one place: a region its smoothing lengths fill
        h = snap.hsml
        span = 2 * float(h.max()) if h is not None and h.max() > 0 else 1.0
    size = np.maximum(hi - lo, 0.01 * span) * 1.1  # 5% margin on each side
    mid = (lo + hi) / 2
    return mid - size / 2, mid + size / 2


def _corners(lo, hi):
    return np.array([[(lo, hi)[i][0], (lo, hi)[j][1], (lo, hi)[k][2]]
                     for i in (0, 1) for j in (0, 1) for k in (0, 1)], dtype=np.float64)


def _unit(v, what):
    v = np.asarray(v, dtype=np.float64)
    n = float(np.linalg.norm(v))
    if n == 0:
        raise UsageError(f"vantorix render: error: {what} has zero length (see vantorix render --help)")
    return v / n


def _aim(camera_cls, position, direction, roll):
    """A camera at *position* looking along *direction*, the world's up kept up, turned by *roll*."""
    import warnings
    d = _unit(direction, "the viewing direction")
    up = (0.0, 1.0, 0.0) if abs(d[2]) > 0.7 else (0.0, 0.0, 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # near the y axis: mirrored image, said in --help
        cam = camera_cls(position=tuple(position)).look_at(tuple(np.asarray(position) + d), up=up)
    return camera_cls(position=cam.position, direction=cam.direction, roll=cam.roll + roll)


def plan_view(args, lo, hi, length_unit=""):
    """The camera, extent, depth and resolution of `vantorix render` for region (lo, hi)."""
    vtx = _front_end()
    Camera = vtx.Camera
    prog = "vantorix render"
    size = hi - lo
    centre = (lo + hi) / 2
    scale = float(np.max(size))
    roll = math.radians(args.roll)
    persp = args.fov is not None
    nx, ny = args.resolution or (DEFAULT_RESOLUTION, None)
    extent = _numbers(args.extent, 4, "--extent") if args.extent else None
    depth = _numbers(args.depth, 2, "--depth") if args.depth else None
    slab = _numbers(args.slab, 2, "--slab") if args.slab else None
    free = args.camera is not None or args.direction is not None or args.look_at is not None
    if persp and extent:
        raise UsageError(f"{prog}: error: --extent is for orthographic views; --fov sets the"
                         f" width of a perspective view (see {prog} --help)")
    if args.look_at is not None and args.camera is None:
        raise UsageError(f"{prog}: error: --look-at needs --camera X,Y,Z (see {prog} --help)")
    if free and args.axis:
        raise UsageError(f"{prog}: error: --axis chooses a view of its own; leave out --camera,"
                         f" --direction and --look-at with it (see {prog} --help)")
    if slab and (free or persp or depth):
        raise UsageError(f"{prog}: error: --slab cuts an orthographic view along --axis;"
                         f" use --depth with other views (see {prog} --help)")
    unit = f" [{length_unit}]" if length_unit else ""

    if not free:
        direction, axis_roll, names = AXIS_VIEWS[args.axis or "z"]
        labels = tuple(n + unit for n in names)
        direction = np.array(direction)
        cam_roll = axis_roll + roll
    else:
        labels = ("image x" + unit, "image y" + unit)
        if args.direction is not None:
            direction = np.array(args.direction)
        elif args.look_at is not None:
            direction = np.array(args.look_at) - np.array(args.camera)
        else:
            direction = centre - np.array(args.camera)
        direction = _unit(direction, "the viewing direction")
    # Reach of the region along the view, on either side of its centre.
    reach = 0.5 * float(np.sum(np.abs(direction) / np.linalg.norm(direction) * size))
    if args.camera is not None:
        position = np.array(args.camera)
    elif persp:
        probe = Camera(position=tuple(centre), direction=tuple(direction), roll=cam_roll) \
            if not free else _aim(Camera, centre, direction, roll)
        _, ex, ey = probe.frame()
        half = 0.5 * max(float(np.sum(np.abs(ex) * size)), float(np.sum(np.abs(ey) * size)))
        fx = math.radians(args.fov) / 2
        position = centre - _unit(direction, "") * (reach + 1.02 * half / math.tan(fx))
    else:
        position = centre - _unit(direction, "") * (reach + 0.01 * scale)
    if not free:
        cam = Camera(position=tuple(position), direction=tuple(direction), roll=cam_roll,
                     fov=math.radians(args.fov) / 2 if persp else 0.0)
    else:
        cam = _aim(Camera, position, direction, roll)
        if persp:
            cam = Camera(position=cam.position, direction=cam.direction, roll=cam.roll,
                         fov=math.radians(args.fov) / 2)
    d, ex, ey = cam.frame()
    corners = _corners(lo, hi)
    zc = (corners - np.asarray(cam.position)) @ d
    if depth is not None:
        near, far = depth
        if not far > near:
            raise UsageError(f"{prog}: error: --depth needs ZMIN < ZMAX (see {prog} --help)")
    elif slab is not None:
        a = "xyz".index(args.axis or "z")
        s0, s1 = sorted(slab)
        # looking down -axis from above: depth = camera coordinate - world coordinate
        near, far = cam.position[a] - s1, cam.position[a] - s0
    else:
        near, far = float(zc.min()), float(zc.max())
        if persp:
            # A camera inside the region: leave out what is nearer than 1% of its size,
            # where a particle would cover the whole image many times over.
            near = max(near, 0.01 * scale)
        pad = 1e-4 * scale
        near, far = (near if persp else near - pad), far + pad
    if persp and far <= 0:
        raise CliError("the region lies behind the camera; point it with --look-at or --direction")
    if persp:
        return View(cam, (nx, ny if ny else nx), (near, far), labels=labels, perspective=True)

    origin = np.asarray(cam.position) @ ex, np.asarray(cam.position) @ ey
    if extent is None:
        u, v = corners @ ex, corners @ ey
        extent = (float(u.min()), float(u.max()), float(v.min()), float(v.max()))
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
    rel = (x0 - origin[0], x1 - origin[0], y0 - origin[1], y1 - origin[1])
    return View(cam, (nx, ny), (near, far), extent=rel, shown_extent=(x0, x1, y0, y1),
                labels=labels)


def auto_tau(pos, mass, view, depth_target=AUTO_DEPTH):
    """The attenuation scale at which the image's mean optical depth is *depth_target*.

    The optical depth of a pixel is the sum over its slices of the slice weight over
    tau (in perspective the weight times the square of the slice's distance from the
    near end), so its mean over the image follows from the particles in view.
    """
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
        total = float(np.sum(4 * m[ok] * (lev / zz) ** 2)) / (4 * tx * ty)
    else:
        x0, x1, y0, y1 = view.extent
        ok = (uv[:, 0] >= x0) & (uv[:, 0] <= x1) & (uv[:, 1] >= y0) & (uv[:, 1] <= y1)
        total = float(np.sum(m[ok])) / ((x1 - x0) * (y1 - y0))
    if not total > 0:
        raise CliError("--tau auto: no particles in view")
    return total / depth_target


# --------------------------------------------------------------------------- hsml

def cmd_hsml(args) -> int:
    _check_output(args.output, (".npy",), "vantorix hsml")
    t0 = time.perf_counter()
    snap = vio.read_snapshot(args.snapshot, part_type=args.part_type)
    _say(f"read {snap.n} particles from {_files_text(snap)} in {_fmt_time(time.perf_counter() - t0)}")
    t0 = time.perf_counter()
    given = None if args.recompute else snap.hsml
    hsml = compute_hsml(snap.pos, given, args.ngb, args.hmax, args.verbose)
    kept = 0 if given is None else int(np.count_nonzero(given))
    note = f" ({kept} kept from the file)" if kept else ""
    _say(f"smoothing lengths from {args.ngb} neighbours{note} in {_fmt_time(time.perf_counter() - t0)}")
    _save_npy(args.output, np.asarray(hsml, dtype=np.float32))
    _say(f"wrote {args.output}  ({len(hsml)} float32, file order)")
    return EXIT_OK


def _files_text(snap) -> str:
    return snap.files[0] if len(snap.files) == 1 else f"{snap.files[0]} (+{len(snap.files) - 1} files)"


def _save_npy(path, arr):
    try:
        np.save(path, arr)
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None
    # np.save appends .npy when missing; the name was checked to end in .npy


# --------------------------------------------------------------------------- pictures

BACKGROUND = "#0d0d12"
FOREGROUND = "#e8e8ee"


def signed(data, mask=None):
    """True when the shown values change sign (a velocity component, say)."""
    v = data if mask is None else data[mask]
    v = v[np.isfinite(v)]
    return bool(v.size) and v.min() < 0 < v.max()


def colour_limits(data, log, vrange=None, mask=None):
    """(lo, hi) of the colour scale: the asked range, or robust percentiles of the data.

    A log scale spans at most six decades below the top, so that a few empty or nearly
    empty pixels do not wash the picture out.
    """
    if vrange is not None:
        return float(vrange[0]), float(vrange[1])
    v = data[np.isfinite(data)] if mask is None else data[mask & np.isfinite(data)]
    if log:
        v = v[v > 0]
    if v.size == 0:
        return (1.0, 10.0) if log else (0.0, 1.0)
    hi = float(np.percentile(v, 99.8))
    lo = float(np.percentile(v, 0.5))
    if log:
        hi = hi if hi > 0 else float(v.max())
        lo = max(lo, hi * 1e-6)
        if lo >= hi:
            lo, hi = hi / 10, hi * 10
    elif lo < 0 < hi:  # signed: centre the scale on zero
        lo, hi = -max(-lo, hi), max(-lo, hi)
    elif lo >= hi:
        lo, hi = lo - 0.5 * abs(lo or 1), hi + 0.5 * abs(hi or 1)
    return lo, hi


def _tick_text(v, sci):
    e = math.floor(math.log10(v) + 1e-9)
    if not sci:
        return f"{v:g}"
    mant = v / 10 ** e
    return f"$10^{{{e}}}$" if abs(mant - 1) < 1e-6 else f"${mant:g}\\times10^{{{e}}}$"


def _log_ticks(cb, lo, hi):
    """Labels at 1, 2, 5 times powers of ten when the scale spans few decades; plain
    numbers when every label is short, powers of ten otherwise."""
    from matplotlib import ticker
    decades = math.log10(hi / lo)
    subs = (1.0,) if decades > 3.5 else (1.0, 3.0) if decades > 1.8 else (1.0, 2.0, 5.0)
    sci = hi >= 1e4 or lo < 1e-2
    cb.ax.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=subs))
    cb.ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: _tick_text(v, sci)))
    cb.ax.yaxis.set_minor_formatter(ticker.NullFormatter())


def _colour_map(name):
    import matplotlib
    matplotlib.use("Agg", force=False)
    try:
        return matplotlib.colormaps[name].copy()
    except KeyError:
        raise CliError(f"--cmap {name}: no such matplotlib colour map") from None


def save_picture(path, data, extent, *, label, xlabel="x", ylabel="y", title=None,
                 cmap="magma", log=True, vrange=None, bare=False, mask=None, note=None,
                 axes=True):
    """Write one channel as a PNG.

    *data* is (NY, NX) with row 0 at the bottom; *mask* marks the pixels that hold a
    value (the others are drawn in the background colour). The image keeps one screen
    pixel (or an integer multiple, for small images) per image pixel; *bare* writes the
    coloured image alone at exactly NX by NY pixels; *axes* False leaves out the ticks
    and axis labels (a perspective view has no length scale across it).
    """
    import matplotlib
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    from matplotlib import colors

    data = np.asarray(data, dtype=np.float64)
    if log and vrange is None and np.any((data if mask is None else data[mask]) < 0):
        log = False  # a signed quantity: a log scale would hide half of it
    lo, hi = colour_limits(data, log, vrange, mask)
    norm = colors.LogNorm(lo, hi, clip=False) if log else colors.Normalize(lo, hi, clip=False)
    cm = _colour_map(cmap)
    shown = np.where(mask, data, np.nan) if mask is not None else data.copy()
    if log:
        shown = np.where(shown > 0, shown, lo * 0.5)
    cm.set_bad(BACKGROUND)
    cm.set_under(cm(0.0))
    cm.set_over(cm(1.0))
    ny, nx = data.shape
    try:
        if bare:
            rgba = cm(norm(np.ma.masked_invalid(shown)))
            plt.imsave(path, rgba[::-1], format="png")
            return
        scale = math.ceil(256 / max(nx, ny)) if max(nx, ny) < 256 else 1  # room for labels
        w, h = nx * scale, ny * scale
        left, right, bottom, top = (78, 118, 58, 44 if title else 18) if axes else \
            (18, 118, 18, 44 if title else 18)
        dpi = 100
        fig = plt.figure(figsize=((left + w + right) / dpi, (bottom + h + top) / dpi), dpi=dpi,
                         facecolor=BACKGROUND)
        W, H = left + w + right, bottom + h + top
        ax = fig.add_axes((left / W, bottom / H, w / W, h / H))
        ax.set_facecolor(BACKGROUND)
        im = ax.imshow(shown, origin="lower", extent=extent, cmap=cm, norm=norm,
                       interpolation="nearest", aspect="auto")
        for spine in ax.spines.values():
            spine.set_color("#55556a")
        if axes:
            ax.tick_params(colors=FOREGROUND, labelsize=9, direction="out")
            ax.set_xlabel(xlabel, color=FOREGROUND, fontsize=10)
            ax.set_ylabel(ylabel, color=FOREGROUND, fontsize=10)
        else:
            ax.set_xticks([])
            ax.set_yticks([])
        if title:
            ax.set_title(title, color=FOREGROUND, fontsize=11, pad=8, loc="left")
        if note:
            ax.text(0.985, 0.015, note, transform=ax.transAxes, ha="right", va="bottom",
                    color=FOREGROUND, fontsize=8,
                    bbox=dict(facecolor=BACKGROUND, alpha=0.6, edgecolor="none", pad=2))
        cax = fig.add_axes(((left + w + 12) / W, bottom / H, 16 / W, h / H))
        cb = fig.colorbar(im, cax=cax, extend="neither")
        if log:
            _log_ticks(cb, lo, hi)
        cb.outline.set_edgecolor("#55556a")
        cb.ax.tick_params(colors=FOREGROUND, labelsize=9, which="both")
        cb.set_label(label, color=FOREGROUND, fontsize=10)
        fig.savefig(path, dpi=dpi, facecolor=BACKGROUND)
        plt.close(fig)
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None


# --------------------------------------------------------------------------- render

def _channels(img):
    """The four channels as (4, NY, NX) float32, in the order the .npy and .fits hold them."""
    return np.stack([img.weight_plain, img.weight, img.quantity_plain, img.quantity]).astype(np.float32)


CHANNEL_NAMES = ("weight", "weight_attenuated", "quantity", "quantity_attenuated")


def weight_label(snap, attenuated):
    m, l = snap.unit("mass"), snap.unit("length")
    unit = f" [{m} / ({l})²]" if m and l else ""
    what = "attenuated surface density" if attenuated else "surface density"
    return what + unit


def quantity_label(snap, name, attenuated):
    u = snap.unit(name)
    return f"mean {name}{', attenuated' if attenuated else ''}{f' [{u}]' if u else ''}"


def picture_data(img, channel, attenuated):
    """(data, mask) of the channel a picture shows; perspective weights become surface
    densities (the library's are four times the mass per pixel area at the depth)."""
    w = img.weight if attenuated else img.weight_plain
    if channel == "weight":
        data = w / 4.0 if img.perspective else w
        return data, None
    q = img.quantity if attenuated else img.quantity_plain
    return q, w > 0


_SUPERSCRIPTS = str.maketrans({"⁻": "-", "⁰": "0", "¹": "1", "²": "2", "³": "3", "⁴": "4",
                               "⁵": "5", "⁶": "6", "⁷": "7", "⁸": "8", "⁹": "9"})


def fits_text(text):
    """FITS cards hold printable ASCII: '10¹⁰ M☉/h' becomes '10^10 Msun/h'."""
    out = []
    for part in re.split(r"([⁻⁰¹²³⁴⁵⁶⁷⁸⁹]+)", text):
        if part and part[0] in "⁻⁰¹²³⁴⁵⁶⁷⁸⁹":
            out.append("^" + part.translate(_SUPERSCRIPTS))
        else:
            out.append(part.replace("☉", "sun").replace("×", "x").replace("°", " deg"))
    s = "".join(out)
    return "".join(c if 32 <= ord(c) < 127 else "?" for c in s)


def write_fits(path, img, view, snap, args_info):
    try:
        from astropy.io import fits
    except ImportError:  # pragma: no cover - Debian package python3-astropy
        raise CliError("writing .fits needs astropy (Debian: python3-astropy)") from None
    cube = _channels(img)
    hdu = fits.PrimaryHDU(cube)
    h = hdu.header
    nx, ny = img.resolution
    cam = view.camera
    h["PROJECT"] = ("PERSPECTIVE" if img.perspective else "ORTHOGRAPHIC", "projection")
    for i, name in enumerate(CHANNEL_NAMES, 1):
        h[f"CHAN{i}"] = (name, f"plane {i} of axis 3")
    if img.perspective:
        x0, x1, y0, y1 = img.extent
        h["EXTUNIT"] = ("tangent", "extent in offset/depth units")
    else:
        x0, x1, y0, y1 = view.shown_extent
        h["EXTUNIT"] = (fits_text(snap.unit("length")) or "length", "extent in world length units")
    h["XMIN"], h["XMAX"], h["YMIN"], h["YMAX"] = x0, x1, y0, y1
    pix = (x1 - x0) / nx
    for ax, (lo, label) in enumerate(((x0, view.labels[0]), (y0, view.labels[1])), 1):
        h[f"CTYPE{ax}"] = ("LINEAR", fits_text(label))
        h[f"CRPIX{ax}"] = 1.0
        h[f"CRVAL{ax}"] = (lo + pix / 2, "centre of the first pixel")
        h[f"CDELT{ax}"] = pix
    h["CTYPE3"] = ("CHANNEL", "see CHAN1..CHAN4")
    for i, c in enumerate("XYZ"):
        h[f"CAMPOS{c}"] = (float(cam.position[i]) + 0.0, "camera position")
    for i, c in enumerate("XYZ"):
        h[f"CAMDIR{c}"] = (float(img.direction[i]) + 0.0, "viewing direction (unit)")
    for i, c in enumerate("XYZ"):
        h[f"CAMX{c}"] = (float(img.x_axis[i]) + 0.0, "image x axis")
    for i, c in enumerate("XYZ"):
        h[f"CAMY{c}"] = (float(img.y_axis[i]) + 0.0, "image y axis")
    h["ROLL"] = (math.degrees(cam.roll), "[deg] roll about the viewing direction")
    fx = cam.fov_x
    h["FOVX"] = (math.degrees(2 * fx), "[deg] horizontal field of view, 0: orthographic")
    h["FOVY"] = (math.degrees(2 * math.atan(math.tan(fx) * ny / nx)) if img.perspective else 0.0,
                 "[deg] vertical field of view")
    h["ZMIN"], h["ZMAX"] = (float(img.depth[0]), "depth range from the camera"), float(img.depth[1])
    h["NSLICES"] = img.slices
    h["TAU"] = (float(img.tau) if math.isfinite(img.tau) else 0.0, "attenuation scale, 0: none")
    for k, v in args_info.items():
        h[k] = fits_text(v) if isinstance(v, str) else v
    m, l = snap.unit("mass"), snap.unit("length")
    if m and l:
        h["WUNIT"] = (fits_text(f"{m} / ({l})^2"), "unit of the weight planes")
    if args_info.get("QUANTITY") and snap.unit(args_info["QUANTITY"]):
        h["QUNIT"] = (fits_text(snap.unit(args_info["QUANTITY"])), "unit of the quantity planes")
    if img.perspective:
        h["COMMENT"] = "Perspective weights are 4 x mass per pixel area at the particle's depth."
    h["LUNIT"] = (fits_text(snap.unit("length")) or "unknown", "length unit")
    h["MUNIT"] = (fits_text(snap.unit("mass")) or "unknown", "mass unit")
    if snap.time is not None:
        h["TIME"] = snap.time
    if snap.redshift is not None:
        h["REDSHIFT"] = snap.redshift
    if snap.box_size is not None:
        h["BOXSIZE"] = snap.box_size
    try:
        hdu.writeto(path, overwrite=True)
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None


def camera_note(cam, length_unit=""):
    pos = ", ".join(f"{c:.3g}" for c in cam.position)
    return (f"camera at ({pos}){(' ' + length_unit) if length_unit else ''},"
            f" field of view {math.degrees(2 * cam.fov_x):.0f}°")


def cmd_render(args) -> int:
    prog = "vantorix render"
    ext = _check_output(args.output, OUTPUT_KINDS, prog)
    channel = args.channel or ("quantity" if args.quantity else "weight")
    if channel == "quantity" and not args.quantity:
        raise UsageError(f"{prog}: error: --channel quantity needs --quantity NAME (see {prog} --help)")
    if ext == ".png" and args.cmap:
        _colour_map(args.cmap)
    if args.range and not args.range[1] > args.range[0]:
        raise UsageError(f"{prog}: error: --range needs LO < HI (see {prog} --help)")
    if args.range and not args.linear and args.range[0] <= 0:
        raise UsageError(f"{prog}: error: --range {args.range[0]:g} {args.range[1]:g}: a log scale"
                         f" needs positive ends (or add --linear) (see {prog} --help)")
    vtx = _front_end()
    t0 = time.perf_counter()
    snap = vio.read_snapshot(args.snapshot, quantity=args.quantity, part_type=args.part_type)
    _say(f"read {snap.n} particles from {_files_text(snap)} in {_fmt_time(time.perf_counter() - t0)}")
    lo, hi = bounds(snap)
    view = plan_view(args, lo, hi, snap.unit("length"))

    hsml = snap.hsml
    if hsml is None or not np.all(hsml > 0):
        t0 = time.perf_counter()
        hsml = compute_hsml(snap.pos, hsml, args.ngb, args.hmax, args.verbose)
        _say(f"smoothing lengths from {args.ngb} neighbours in {_fmt_time(time.perf_counter() - t0)}")
    tau = args.tau
    if tau == "auto":
        tau = auto_tau(snap.pos, snap.mass, view)
        _say(f"tau {tau:.4g} (mean optical depth {AUTO_DEPTH:g})")
    attenuated = tau is not None
    t0 = time.perf_counter()
    img = _library_call(vtx.render, snap.pos, snap.mass, quantity=snap.quantity, hsml=hsml,
                        camera=view.camera, extent=view.extent, resolution=view.resolution,
                        depth=view.depth, slices=args.slices, tau=tau if attenuated else np.inf,
                        n_neighbours=args.ngb, hmax=args.hmax, verbose=args.verbose,
                        progress=_progress(), isolated=_isolated())
    nx, ny = img.resolution
    _say(f"rendered {nx}x{ny} {'perspective' if img.perspective else 'orthographic'}"
         f"{f', {img.slices} slices, tau {img.tau:.4g}' if attenuated else ''}"
         f" in {_fmt_time(time.perf_counter() - t0)}")

    t0 = time.perf_counter()
    if ext == ".npy":
        _save_npy(args.output, _channels(img))
        what = f"float32 (4, {ny}, {nx}): {', '.join(CHANNEL_NAMES)}"
    elif ext == ".fits":
        info = {"SNAPSHOT": os.path.basename(snap.files[0]), "QUANTITY": args.quantity or "",
                "NGB": args.ngb}
        write_fits(args.output, img, view, snap, info)
        what = f"(4, {ny}, {nx}) cube with extent and camera in the header"
    else:
        data, mask = picture_data(img, channel, attenuated)
        cmap = args.cmap or ("magma" if channel == "weight" else
                             "RdBu_r" if signed(data, mask) else "inferno")
        label = (weight_label(snap, attenuated) if channel == "weight"
                 else quantity_label(snap, args.quantity, attenuated))
        extent = img.extent if img.perspective else view.shown_extent
        xl, yl = view.labels
        note = camera_note(view.camera, snap.unit("length")) if img.perspective else None
        save_picture(args.output, data, extent, label=label, xlabel=xl, ylabel=yl,
                     title=args.title, cmap=cmap, log=not args.linear,
                     vrange=tuple(args.range) if args.range else None, bare=args.bare, mask=mask,
                     note=note, axes=not img.perspective)
        what = f"{nx}x{ny} {channel}" + (" picture" if args.bare else " picture with colour bar")
    _say(f"wrote {args.output}  ({what}) in {_fmt_time(time.perf_counter() - t0)}")
    return EXIT_OK


# --------------------------------------------------------------------------- demo

class _Steps:
    """Prints one line per step: what it made and how long it took."""

    def __init__(self):
        self.t_start = time.perf_counter()
        self.t = self.t_start

    def done(self, what, detail=""):
        now = time.perf_counter()
        _say(f"  {what:<34} {_fmt_time(now - self.t):>8}   {detail}".rstrip())
        self.t = now

    def total(self):
        return time.perf_counter() - self.t_start


def cmd_demo(args) -> int:
    from . import sample
    vtx = _front_end()
    n = args.particles
    if not 8 <= n <= 256:
        raise UsageError(f"vantorix demo: error: --particles must lie between 8 and 256, got {n}"
                         " (see vantorix demo --help)")
    out = args.out
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise CliError(f"{out}: cannot make the folder ({e.strerror or e})") from None
    nx, ny = args.resolution
    ny = ny or nx
    _say(f"vantorix demo: a Zel'dovich cosmic-web box of {n}^3 gas particles -> {out}/")
    steps = _Steps()
    written = []
    snap_path = os.path.join(out, "sample.hdf5")
    try:
        sample.write_sample(snap_path, n=n, seed=args.seed)
    except OSError as e:
        raise CliError(f"{snap_path}: cannot write ({e.strerror or e})") from None
    written.append(snap_path)
    steps.done("sample snapshot", f"{snap_path}  ({n ** 3} particles)")

    snap = vio.read_snapshot(snap_path, quantity="Temperature")
    steps.done("read back", f"fields {', '.join(sorted(snap.fields))}")
    hsml = compute_hsml(snap.pos, None, DEFAULT_NGB, None, args.verbose)
    steps.done(f"smoothing lengths ({DEFAULT_NGB} neighbours)",
               f"median {np.median(hsml):.3g} {snap.unit('length')}")

    box = snap.box_size
    lo, hi = np.zeros(3), np.full(3, box)
    ns = argparse.Namespace(extent=None, depth=None, slab=None, camera=None, direction=None,
                            look_at=None, axis=None, roll=0.0, fov=None, resolution=(nx, None))
    view = plan_view(ns, lo, hi, snap.unit("length"))
    img = _library_call(vtx.render, snap.pos, snap.mass, quantity=snap.quantity, hsml=hsml,
                        camera=view.camera, extent=view.extent, resolution=view.resolution,
                        depth=view.depth, verbose=args.verbose, progress=_progress(), isolated=_isolated())
    steps.done("orthographic render", f"{nx}x{view.resolution[1]}, along -z through the box")
    xl, yl = view.labels
    path = os.path.join(out, "column_density.png")
    save_picture(path, img.weight_plain, view.shown_extent,
                 label=weight_label(snap, False), xlabel=xl, ylabel=yl,
                 title="Gas surface density, projected through the box", cmap="magma")
    written.append(path)
    steps.done("column density picture", path)
    path = os.path.join(out, "temperature.png")
    save_picture(path, img.quantity_plain, view.shown_extent, mask=img.weight_plain > 0,
                 label=quantity_label(snap, "Temperature", False), xlabel=xl, ylabel=yl,
                 title="Mass-weighted mean gas temperature", cmap="inferno")
    written.append(path)
    steps.done("temperature picture", path)

    # A camera beside the box, off one corner, that sees it whole: attenuation lets the
    # near side hide the far one, so sheets and filaments stand out in depth.
    cam_pos = (2.05 * box, -0.7 * box, 1.62 * box)
    fov = 45.0
    ns.camera, ns.look_at, ns.fov, ns.resolution = cam_pos, (0.5 * box,) * 3, fov, (nx, ny)
    pview = plan_view(ns, lo, hi, snap.unit("length"))
    tau = auto_tau(snap.pos, snap.mass, pview)
    slices = 24
    pimg = _library_call(vtx.render, snap.pos, snap.mass, quantity=snap.quantity, hsml=hsml,
                         camera=pview.camera, resolution=pview.resolution, depth=pview.depth,
                         slices=slices, tau=tau, verbose=args.verbose, progress=_progress(), isolated=_isolated())
    steps.done("perspective render", f"{nx}x{ny}, fov {fov:.0f}°, {slices} slices, tau {tau:.3g}")
    path = os.path.join(out, "perspective.png")
    data, mask = picture_data(pimg, "quantity", True)
    save_picture(path, data, pimg.extent, mask=mask, axes=False,
                 label=quantity_label(snap, "Temperature", True),
                 title="The box seen from outside, nearer gas hiding farther gas",
                 cmap="inferno", note=camera_note(pview.camera, snap.unit("length")))
    written.append(path)
    steps.done("perspective picture", path)
    _say(f"wrote {len(written)} files into {out}/ in {_fmt_time(steps.total())}:")
    for p in written:
        _say(f"  {p}")
    return EXIT_OK


# --------------------------------------------------------------------------- main

def main(argv=None) -> int:
    """Run the command line; returns the exit status."""
    import warnings
    parser = build_parser()
    prog = "vantorix"

    def note(message, category, filename, lineno, file=None, line=None):
        # a warning (a slow image, say) is one line as it happens, not a source excerpt
        print(f"{prog}: note: {_one_line(message)}", file=sys.stderr, flush=True)

    saved = warnings.showwarning
    warnings.showwarning = note
    try:
        args = parser.parse_args(argv)
        prog = f"vantorix {args.command}"
        return COMMANDS[args.command](args)
    except UsageError as e:
        print(str(e), file=sys.stderr)
        return EXIT_USAGE
    except (CliError, vio.SnapshotError) as e:
        print(f"{prog}: error: {_one_line(e)}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # output piped into a reader that stopped (| head)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so that the exit's flush does not fail again
        return EXIT_FAILED
    except SystemExit as e:  # --help prints and exits 0
        return e.code if isinstance(e.code, int) else EXIT_OK
    finally:
        warnings.showwarning = saved


def _one_line(e) -> str:
    return " ".join(str(e).split())


COMMANDS = {"info": cmd_info, "hsml": cmd_hsml, "render": cmd_render, "demo": cmd_demo}

"""`vantorix movie`: a camera path through one snapshot, or a series of snapshots."""

from __future__ import annotations

import math
import time
from dataclasses import replace

import numpy as np

from .. import io as vio
from .. import movie as vmovie
from ..camera import path as vpath
from ..movie import video
from .._binding.isolate import LibraryExit
from .._binding.lib import LibraryNotFoundError
from . import args as A
from . import library, periodic
from .errors import EXIT_OK, CliError, UsageError, one_line
from . import pictures
from .frames import choose_look, movie_frames, painter, shown
from .render import add_slice_option, check_slice, slice_of
from .report import files_text, fmt_time, say
from .view import AUTO_DEPTH, ViewRequest, auto_tau, bounds, periodic_drawing, plan_view
from .view import add_options as add_view_options

NAME = "movie"
PROG = "vantorix movie"
DEFAULT_FRAMES = 120
DEFAULT_FPS = 24.0
DEFAULT_RESOLUTION = 480
DEFAULT_ELEVATION = 20.0
# View options that belong to a series (a fixed view); a path moves the camera itself.
_SERIES_VIEW = ("axis", "camera", "look_at", "direction", "up", "extent", "depth")


def add_parser(sub):
    m = sub.add_parser(
        "movie", help="a movie: the camera moving through a snapshot, or a series of snapshots",
        description="Make a movie. With --orbit or --path the camera moves through one"
                    " snapshot; otherwise every snapshot named (a list, or a quoted glob such"
                    " as 'snap_*.hdf5', in natural order) is one frame, all seen from one"
                    " view (the view options are those of 'vantorix render') with its time,"
                    " or its redshift when that changes over the series, written on it.",
        epilog="Smoothing lengths are computed once per snapshot; in a periodic box they"
               " reach across its faces, and every frame draws the periodic copies its camera"
               " reaches as 'vantorix render' does (a perspective camera outside the box sees"
               " the box alone unless the keys give a depth range). One colour scale holds for"
               " the whole movie: --range, or else the one that suits a few frames spread"
               " over it (those are kept until their turn; every other frame is made, written"
               " and let go one at a time). Output: .mp4 (H.264, through ffmpeg), .gif (through"
               " ffmpeg), or a name without an extension (or an existing folder): a folder of"
               " frame_00000.png ... (no ffmpeg needed). The movie is written under a"
               " temporary name beside it and renamed when complete. A series shares one"
               " box and images one particle type: a snapshot with another box or without"
               " that type is refused. The key file holds {\"frames\": F, \"closed\": false,"
               " \"keys\": [{\"position\": [x, y, z], \"target\": [x, y, z], \"up\": [0, 1, 0],"
               " \"fov\": DEG, \"depth\": [near, far], \"width\": W, \"frame\": I}, ...]}:"
               " at least two keys, position and target required; positions and targets"
               " follow a smooth spline through the keys. Lengths are in the snapshot's unit,"
               " angles in degrees.")
    m.add_argument("snapshots", nargs="+", metavar="SNAPSHOT",
                   help="one snapshot for --orbit/--path; several, or a quoted glob, for a series")
    m.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="movie.mp4, movie.gif, or a folder for PNG frames")
    how = m.add_mutually_exclusive_group()
    how.add_argument("--orbit", action="store_true",
                     help="circle the box centre about the y axis, starting from the view"
                          " down -z")
    how.add_argument("--path", metavar="KEYS.json", help="follow the camera keys in this file")
    m.add_argument("--frames", type=A.positive_int, default=None, metavar="N",
                   help=f"frames of an --orbit or --path movie (default {DEFAULT_FRAMES}, or"
                        " the key file's)")
    m.add_argument("--elevation", type=A.finite_float, default=DEFAULT_ELEVATION, metavar="DEG",
                   help=f"--orbit: height of the circle above the box's xz plane (default"
                        f" {DEFAULT_ELEVATION:g})")
    m.add_argument("--fps", type=A.finite_float, default=DEFAULT_FPS, metavar="F",
                   help=f"frames per second (default {DEFAULT_FPS:g})")
    m.add_argument("--resolution", type=A.resolution, default=None, metavar="NX[xNY]",
                   help=f"pixels of each frame's image (default {DEFAULT_RESOLUTION}; square"
                        " unless NXxNY)")
    add_view_options(m, series=True)
    A.add_lengths(m)
    A.add_physical(m)
    periodic.add_flag(m)
    m.add_argument("--quantity", metavar="NAME",
                   help="field whose mass-weighted mean is imaged (Temperature, Density, ...)")
    add_slice_option(m)
    pictures.add_options(m, frames=True)
    A.add_common(m)
    m.set_defaults(slab=None)  # the render view's slab, which a movie does not offer


# --------------------------------------------------------------------------- checks

def _usage(message):
    return UsageError(f"{PROG}: error: {message} (see {PROG} --help)")


def _check_args(args):
    channel = pictures.check_options(args, PROG)
    if args.quantity and args.quantity.strip().lower() == "los-velocity":
        raise _usage("--quantity los-velocity is vantorix render's; a movie images a field")
    moving = args.orbit or args.path is not None
    if moving:
        given = [f"--{o.replace('_', '-')}" for o in _SERIES_VIEW if getattr(args, o)]
        if args.roll:
            given.append("--roll")
        if given:
            raise _usage(f"{', '.join(given)} set{'s' if len(given) == 1 else ''} the view of a"
                         f" series; --orbit and --path move the camera themselves")
        if len(args.snapshots) != 1:
            raise _usage(f"--orbit and --path move through one snapshot, got {len(args.snapshots)}")
        if args.path is not None and args.fov is not None:
            raise _usage("--fov is for --orbit and series; a key file gives each key's fov")
        if args.slice is not None:
            raise _usage("--slice is for a series, whose view the render options set; --orbit"
                         " and --path move the camera")
    else:
        if args.frames is not None:
            raise _usage("--frames is for --orbit and --path; a series has one frame per snapshot")
        if args.elevation != DEFAULT_ELEVATION:
            raise _usage("--elevation is for --orbit")
    check_slice(args, PROG)
    if not 0 < args.fps <= 1000:
        raise _usage(f"--fps must lie between 0 and 1000, got {args.fps:g}")
    if not -90 <= args.elevation <= 90:
        raise _usage(f"--elevation must lie between -90 and 90, got {args.elevation:g}")
    try:
        video.check_output(args.output)
    except video.MovieError as e:
        raise CliError(one_line(e)) from None
    return channel


def _guarded(frames):
    """Library and input failures while frames are rendered, as one-line errors."""
    try:
        yield from frames
    except LibraryExit as e:
        raise CliError(f"the library stopped with status {e.status}: {one_line(e)}") from None
    except (LibraryNotFoundError, ValueError) as e:
        raise CliError(one_line(e)) from None


def _write(output, frames, fps, total):
    try:
        return vmovie.write_movie(output, frames, fps, total=total)
    except video.MovieError as e:
        raise CliError(one_line(e)) from None


def _finish(args, look, count, samples, rest, *, labels=("", ""), axes=False, stamps=None):
    """Paint and write every frame; returns (frames written, seconds)."""
    t0 = time.perf_counter()
    paint = painter(look, labels=labels, axes=axes)
    frames = movie_frames(count, samples, rest)
    painted = (paint(s, stamps[i] if stamps else None) for i, s in enumerate(frames))
    try:
        n = _write(args.output, painted, args.fps, count)
    finally:
        paint.close()
    return n, time.perf_counter() - t0


def _done(args, n, seconds):
    kind = video.movie_kind(args.output)
    what = f"{n} PNG frames" if kind == "frames" else f"{n} frames at {args.fps:g} per second"
    say(f"wrote {args.output}  ({what}) in {fmt_time(seconds)}")


def _range_note(look, picks, what, seconds):
    say(f"colour range {look.vrange[0]:.4g} .. {look.vrange[1]:.4g} from {len(picks)} {what}"
        f" in {fmt_time(seconds)}")


# --------------------------------------------------------------------------- a camera path

def _resolution(args):
    nx, ny = args.resolution or (DEFAULT_RESOLUTION, None)
    return nx, ny or nx


def orbit_path(lo, hi, frames, elevation, fov=None):
    """An orbit about the region's centre: orthographic from outside the region, or,
    with a field of view, from where the region's bounding sphere just fits."""
    centre = (lo + hi) / 2
    half_diagonal = 0.5 * float(np.linalg.norm(hi - lo)) or 1.0
    if fov:
        radius = 1.02 * half_diagonal / math.sin(math.radians(fov) / 2)
    else:
        radius = 2 * half_diagonal
    return vpath.orbit(centre, radius, frames, elevation, fov=fov or 0.0)


def _auto_tau_path(snap, cam_path, resolution, region):
    nx, ny = resolution
    return auto_tau(snap.pos, snap.mass, vmovie.view_of(cam_path, vmovie.corners(*region), (nx, ny))(0))


def make_path_movie(snap, hsml, cam_path, args, channel, region, report=True, box=None):
    """Render *cam_path* through *snap* into args.output; returns (frames, seconds).
    *report* False leaves out the lines on tau and the colour range; a periodic *box*
    wraps the particles into its cell, which the frames show alone."""
    resolution = _resolution(args)
    tau = args.tau
    if tau == "auto":
        tau = _auto_tau_path(snap, cam_path, resolution, region)
        if report:
            say(f"tau {tau:.4g} (mean optical depth {AUTO_DEPTH:g} over the first frame)")
    attenuated = tau is not None
    common = dict(quantity=snap.quantity, hsml=hsml, resolution=resolution,
                  tau=tau if attenuated else np.inf, slices=args.slices, n_neighbours=args.ngb,
                  hmax=args.hmax, region=region, box=box, verbose=args.verbose,
                  isolated=library.isolated())

    def render(frames):
        for img in _guarded(vmovie.render_path(snap.pos, snap.mass, cam_path, frames=frames,
                                               **common)):
            yield shown(img, channel, attenuated)

    t0 = time.perf_counter()
    picks = [] if args.range else vmovie.sample_frames(len(cam_path))
    samples = dict(zip(picks, render(picks)))
    look = choose_look(args, channel, attenuated, snap, list(samples.values()))
    if picks and report:
        _range_note(look, picks, "frames", time.perf_counter() - t0)
    return _finish(args, look, len(cam_path), samples, render)


def _run_path(args, channel):
    try:
        files = vmovie.series_files(args.snapshots, vio.snapshot_files)
    except ValueError as e:
        raise CliError(one_line(e)) from None
    if len(files) != 1:
        raise _usage(f"--orbit and --path move through one snapshot; {args.snapshots[0]!r}"
                     f" matches {len(files)}")
    t0 = time.perf_counter()
    snap = vio.read_snapshot(files[0], quantity=args.quantity, part_type=args.part_type,
                             physical=args.physical)
    say(f"read {snap.n} particles from {files_text(snap)} in {fmt_time(time.perf_counter() - t0)}")
    box, note = periodic.choose_for(args.periodic, snap)
    say(note)
    lo, hi = bounds(snap)
    try:
        if args.orbit:
            cam_path = orbit_path(lo, hi, args.frames or DEFAULT_FRAMES, args.elevation, args.fov)
        else:
            cam_path = vpath.load(args.path, frames=args.frames or DEFAULT_FRAMES)
    except vpath.PathError as e:
        raise CliError(one_line(e)) from None
    hsml = library.filled_hsml(snap, args, box)
    try:
        n, seconds = make_path_movie(snap, hsml, cam_path, args, channel, (lo, hi), box=box)
    except ValueError as e:
        raise CliError(one_line(e)) from None
    _done(args, n, seconds)
    return EXIT_OK


# --------------------------------------------------------------------------- a series

def _run_series(args, channel):
    try:
        files = vmovie.series_files(args.snapshots, vio.snapshot_files)
        entries = vmovie.check_series(files, args.part_type)
    except ValueError as e:
        raise CliError(one_line(e)) from None
    say(f"series of {len(files)} snapshots: {files[0]} ... {files[-1]}" if len(files) > 1
        else f"series of one snapshot: {files[0]}")
    label_of = vmovie.series_label(entries)
    first = vio.read_snapshot(files[0], quantity=args.quantity, part_type=args.part_type,
                              physical=args.physical)
    box, note = periodic.choose_for(args.periodic, first)
    say(note)
    lo, hi = bounds(first)
    req = ViewRequest.from_args(args)
    req = ViewRequest(**{**req.__dict__, "resolution": args.resolution or (DEFAULT_RESOLUTION, None)})
    view = plan_view(req, lo, hi, first.unit("length"))
    depth, copies, note = periodic_drawing(view, box, bool(args.depth))
    if note:
        say(note)
    plane = slice_of(args, view)
    if plane is not None:
        depth = None  # one plane, as render --slice
    tau = args.tau
    if tau == "auto":
        tau = auto_tau(first.pos, first.mass, view)
        say(f"tau {tau:.4g} (mean optical depth {AUTO_DEPTH:g} over the first frame)")
    attenuated = tau is not None
    # for the labels: the first snapshot's units without its particles, since each frame
    # reads its own snapshot
    look_snap = replace(first, pos=first.pos[:0], mass=first.mass[:0], hsml=None, quantity=None)
    del first

    def render(numbers):
        images = vmovie.render_series(
            files, view.camera, view.extent, view.resolution, quantity=args.quantity,
            part_type=args.part_type, physical=args.physical, frames=numbers, depth=depth,
            slices=args.slices, slice=plane,
            tau=tau if attenuated else np.inf, n_neighbours=args.ngb, hmax=args.hmax, box=box,
            copies=copies, verbose=args.verbose, isolated=library.isolated())
        for img in _guarded(images):
            yield shown(img, channel, attenuated, view.picture_extent(img))

    t0 = time.perf_counter()
    picks = [] if args.range else vmovie.sample_frames(len(files))
    samples = dict(zip(picks, render(picks)))
    look = choose_look(args, channel, attenuated, look_snap, list(samples.values()),
                       volume=plane is not None)
    if picks:
        _range_note(look, picks, "snapshots", time.perf_counter() - t0)
    n, seconds = _finish(args, look, len(files), samples, render, labels=view.labels,
                         axes=view.axes, stamps=[label_of(e) for e in entries])
    _done(args, n, seconds)
    return EXIT_OK


def options(snapshot, output, *extra):
    """The options of `vantorix movie SNAPSHOT -o OUTPUT EXTRA...`, for other commands."""
    from .args import Parser
    top = Parser(prog="vantorix")
    add_parser(top.add_subparsers(dest="command", parser_class=Parser))
    return top.parse_args(["movie", str(snapshot), "-o", str(output), *map(str, extra)])


def run(args) -> int:
    channel = _check_args(args)
    if args.orbit or args.path is not None:
        return _run_path(args, channel)
    return _run_series(args, channel)

"""`vantorix render`: a snapshot to .png, .npy or .fits."""

from __future__ import annotations

import os
import time
import warnings
from dataclasses import replace

import numpy as np

from .. import io as vio
from ..camera import rotation as rot
from . import args as A
from . import library, periodic
from .errors import EXIT_OK, CliError, UsageError
from .fits import write_fits
from .outputs import CHANNEL_NAMES, channels, check_output, save_npy
from . import pictures
from .pictures import (camera_note, default_cmap, picture_data, quantity_label, save_picture,
                       weight_label)
from .report import files_text, fmt_time, say
from ..pipeline.snapshot import LOS_VELOCITY, deposit_weight, with_los_velocity
from .view import (AUTO_DEPTH, DEFAULT_RESOLUTION, ViewRequest, auto_tau, bounds, periodic_drawing,
                   plan_view)
from .view import add_options as add_view_options

NAME = "render"
OUTPUT_KINDS = (".png", ".npy", ".fits")


def add_parser(sub):
    r = sub.add_parser(
        "render", help="render a snapshot to .png, .npy or .fits",
        description="Render the gas of a snapshot. Without camera options the view is"
                    " orthographic along -z over the whole box (x to the right, y up).",
        epilog="Outputs: .png shows one channel with a colour bar (--bare: the image alone,"
               " NX by NY pixels); .npy holds float32 (4, NY, NX): weight, attenuated weight,"
               " mean quantity, attenuated mean quantity, row 0 at the bottom of the picture;"
               " .fits holds the same cube with the extent and the camera in its header."
               " Lengths are in the snapshot's length unit, angles in degrees.")
    r.add_argument("snapshot", metavar="SNAPSHOT", help=A.SNAPSHOT_HELP)
    r.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="output file: .png, .npy or .fits")
    r.add_argument("--quantity", metavar="NAME",
                   help="field whose mass-weighted mean is imaged (Temperature, Density,"
                        " InternalEnergy, Velocities[2], |Velocities| ...), or los-velocity:"
                        " the velocity along the line of sight (the camera's direction; in"
                        " perspective each particle's own line from the camera; positive away"
                        " from the camera), less the mean velocity within --radius of --centre when"
                        " they are given")
    r.add_argument("--weight", metavar="NAME", default=None,
                   help="field deposited as the weight instead of the mass (Density,"
                        " StarFormationRate ...; default Masses): the weight channel is then"
                        " that field summed per unit area and --quantity its NAME-weighted mean")
    r.add_argument("--slab", nargs="+", metavar="LO HI",
                   help="only the particles whose coordinate along --axis lies in [LO, HI]")
    r.add_argument("--resolution", type=A.resolution, default=None, metavar="NX[xNY]",
                   help=f"pixels (default {DEFAULT_RESOLUTION} wide; the height follows the"
                        " extent; pixels are square, so NXxNY fits the extent's height to NY"
                        " about its centre)")
    spin = r.add_mutually_exclusive_group()
    spin.add_argument("--face-on", action="store_true",
                      help="look down the angular momentum of the particles within --radius"
                           " of --centre (about their mean velocity; nearest periodic images"
                           " in a box): they turn counter-clockwise in the picture, which,"
                           " with the depth range, holds that sphere unless --extent or"
                           " --depth say otherwise")
    spin.add_argument("--edge-on", action="store_true",
                      help="as --face-on, but seen edge-on with the angular momentum up")
    r.add_argument("--centre", "--center", type=A.vec3, metavar="X,Y,Z",
                   help="centre of the region of --face-on or --edge-on, or of the mean"
                        " velocity that --quantity los-velocity is taken about")
    r.add_argument("--radius", type=A.positive_float, metavar="R",
                   help="radius of that region")
    add_slice_option(r)
    add_view_options(r)
    A.add_lengths(r)
    A.add_physical(r)
    periodic.add_flag(r)
    pictures.add_options(r)
    A.add_common(r)


def add_slice_option(p):
    p.add_argument("--slice", type=A.finite_float, default=None, metavar="Z",
                   help="a cross-section instead of a projection: the smoothed field on the"
                        " plane across the orthographic view at Z (along --axis: the coordinate"
                        " Z on that axis; other views: Z along the viewing direction from the"
                        " point looked at, or from --centre); the weight is then a density,"
                        " per unit volume")


def check_request(args):
    """The checks made before any work: (output kind, channel)."""
    prog = "vantorix render"
    ext = check_output(args.output, OUTPUT_KINDS, prog)
    channel = pictures.check_options(args, prog, cmap=ext == ".png")
    spin = spin_of(args)
    if spin and (args.centre is None or args.radius is None):
        raise UsageError(f"{prog}: error: --{spin} needs --centre X,Y,Z and --radius R"
                         f" (see {prog} --help)")
    los = is_los(args.quantity)
    if not spin and not los and (args.centre is not None or args.radius is not None):
        raise UsageError(f"{prog}: error: --centre and --radius choose the region of --face-on"
                         f" or --edge-on, or of --quantity {LOS_VELOCITY} (see {prog} --help)")
    if los and (args.centre is None) != (args.radius is None):
        raise UsageError(f"{prog}: error: --quantity {LOS_VELOCITY} about a centre needs both"
                         f" --centre X,Y,Z and --radius R (see {prog} --help)")
    check_slice(args, prog)
    return ext, channel


def check_slice(args, prog):
    """--slice is one plane across an orthographic view: no options of a projection."""
    if args.slice is not None:
        given = [o for o, v in (("--fov", args.fov), ("--tau", args.tau), ("--slices", args.slices),
                                ("--depth", args.depth), ("--slab", args.slab)) if v is not None]
        if given:
            raise UsageError(f"{prog}: error: --slice is one plane across an orthographic view;"
                             f" leave out {', '.join(given)} (see {prog} --help)")


def is_los(quantity) -> bool:
    return quantity is not None and quantity.strip().lower() == LOS_VELOCITY


def run(args) -> int:
    ext, channel = check_request(args)
    spin = spin_of(args)
    t0 = time.perf_counter()
    los = is_los(args.quantity)
    snap = vio.read_snapshot(args.snapshot, quantity=None if los else args.quantity,
                             part_type=args.part_type, physical=args.physical)
    say(f"read {snap.n} particles from {files_text(snap)} in {fmt_time(time.perf_counter() - t0)}"
        + (" (physical values)" if args.physical else ""))
    box, note = periodic.choose_for(args.periodic, snap)
    say(note)
    weight = deposit_weight(snap, args.weight)
    req = view_request(args, snap, box)
    lo, hi = bounds(snap)
    view = library.library_call(plan_view, req, lo, hi, snap.unit("length"))
    depth, copies, note = periodic_drawing(view, box, bool(args.depth or args.slab or spin))
    if note:
        say(note)
    if args.slice is not None:
        depth = None  # one plane

    if los:
        snap = library.library_call(with_los_velocity, snap, view.camera,
                                    args.centre, args.radius, box)
    hsml = library.filled_hsml(snap, args, box)
    tau = args.tau
    if tau == "auto":
        tau = auto_tau(snap.pos, weight, view)
        say(f"tau {tau:.4g} (mean optical depth {AUTO_DEPTH:g})")
    attenuated = tau is not None
    t0 = time.perf_counter()
    img = library.render(snap.pos, weight, quantity=snap.quantity, hsml=hsml,
                         camera=view.camera, extent=view.extent, resolution=view.resolution,
                         depth=depth, slices=args.slices, tau=tau if attenuated else np.inf,
                         n_neighbours=args.ngb, hmax=args.hmax, box=box, copies=copies,
                         slice=slice_of(args, view), verbose=args.verbose)
    if args.quantity and img.weight.any() and not img.quantity.any():
        warnings.warn(f"{args.quantity} is 0 at every pixel")
    nx, ny = img.resolution
    kind = 'perspective' if img.perspective else 'orthographic'
    if img.plane is not None:
        kind = slice_kind(args, view)
    say(f"rendered {nx}x{ny} {kind}"
        f"{f', {img.slices} slices, tau {img.tau:.4g}' if attenuated else ''}"
        f" in {fmt_time(time.perf_counter() - t0)}")

    t0 = time.perf_counter()
    what = write_output(args, args.output, ext, channel, attenuated, img, view, snap)
    say(f"wrote {args.output}  ({what}) in {fmt_time(time.perf_counter() - t0)}")
    return EXIT_OK


def slice_kind(args, view) -> str:
    """What the summary calls the slice of --slice Z."""
    return f"slice at {'z' if not args.axis else args.axis} = {args.slice:g}" \
        if view.camera.centre is None else f"slice {args.slice:g} from the centre"


def slice_of(args, view):
    """The render's slice for --slice Z: along an axis the plane at coordinate Z, as a
    depth from the camera; a view framed about a centre takes Z from it as it is."""
    if args.slice is None:
        return None
    cam = view.camera
    if cam.centre is not None:
        return args.slice
    a = "xyz".index(args.axis or "z")
    return (args.slice - cam.position[a]) * float(cam.frame()[0][a])


def write_output(args, path, ext, channel, attenuated, img, view, snap) -> str:
    """Writes the image to ``path`` in the kind ``ext``; returns what was written."""
    nx, ny = img.resolution
    if ext == ".npy":
        save_npy(path, channels(img))
        what = f"float32 (4, {ny}, {nx}): {', '.join(CHANNEL_NAMES)}"
    elif ext == ".fits":
        info = {"SNAPSHOT": os.path.basename(snap.files[0]), "QUANTITY": args.quantity or "",
                "WEIGHT": args.weight or "Masses", "NGB": args.ngb}
        write_fits(path, img, view, snap, info)
        what = f"(4, {ny}, {nx}) cube with extent and camera in the header"
    else:
        data, mask = picture_data(img, channel, attenuated)
        cmap = args.cmap or default_cmap(channel, data, mask)
        label = (weight_label(snap, attenuated, args.weight, img.plane is not None)
                 if channel == "weight"
                 else quantity_label(snap, args.quantity, attenuated, args.weight))
        extent = view.picture_extent(img)
        xl, yl = view.labels
        note = camera_note(view.camera, snap.unit("length")) if img.perspective else None
        save_picture(path, data, extent, label=label, xlabel=xl, ylabel=yl,
                     title=args.title, cmap=cmap, log=not args.linear,
                     vrange=tuple(args.range) if args.range else None, bare=args.bare, mask=mask,
                     note=note, axes=view.axes)
        what = f"{nx}x{ny} {channel}" + (" picture" if args.bare else " picture with colour bar")
    return what


def spin_of(args):
    """"face-on", "edge-on" or None: the rotated view asked for."""
    return "face-on" if args.face_on else "edge-on" if args.edge_on else None


def view_request(args, snap, box, total=None) -> ViewRequest:
    """The view the options ask for, turned face-on or edge-on about --centre when
    asked (*total* as in :func:`spin_rotation`)."""
    req = ViewRequest.from_args(args)
    spin = spin_of(args)
    if spin:
        req = replace(req, rotation=spin_rotation(snap, spin, args.centre, args.radius, box,
                                                  total),
                      centre=args.centre, radius=args.radius)
    return req


def spin_rotation(snap, spin, centre, radius, box=None, total=None):
    """The rotation of a face-on or edge-on view of the sphere (centre, radius); in a
    periodic *box* the particles count at their nearest images. *total* (terms -> their
    sum over every rank) makes it one rank's part of a job: every check is then over
    all ranks, and its failure raised alike on each."""
    vel = vio.read_velocities(snap)
    try:
        L = rot.angular_momentum(snap.pos, snap.mass, vel, centre, radius, box=box, total=total)
    except ValueError as e:
        err = CliError(f"--{spin}: {e}")
        err.agreed = total is not None
        raise err from None
    u = L / np.linalg.norm(L)
    say(f"{spin}: the angular momentum within {radius:g} of the centre points along"
        f" ({u[0]:.3f}, {u[1]:.3f}, {u[2]:.3f})")
    return rot.face_on(L) if spin == "face-on" else rot.edge_on(L)

"""`vantorix demo`: the built-in sample snapshot, written and rendered."""

from __future__ import annotations

import os
from dataclasses import replace

import numpy as np

from .. import io as vio
from ..io import atomic
from .. import sample
from ..movie import video
from . import args as A
from . import library, movie
from .errors import EXIT_OK, CliError, UsageError
from .pictures import camera_note, picture_data, quantity_label, save_picture, weight_label
from .report import Steps, fmt_time, say
from .view import ViewRequest, auto_tau, plan_view

NAME = "demo"
DEMO_MOVIE_FRAMES = 48     # two seconds at 24 frames per second
DEMO_MOVIE_RESOLUTION = 256


def add_parser(sub):
    d = sub.add_parser("demo", help="write the built-in sample snapshot and render it",
                       description="Write the built-in sample (a Zel'dovich cosmic-web gas box),"
                                   " compute its smoothing lengths and render three pictures:"
                                   " the column density and the mean temperature projected over"
                                   " the box, and a perspective view with attenuation; then"
                                   " a two-second orbit movie about the box (orbit.mp4, or"
                                   " PNG frames in orbit/ without ffmpeg).")
    d.add_argument("--out", default="demo-out", metavar="DIR",
                   help="folder for the snapshot and the pictures (default demo-out)")
    d.add_argument("--particles", type=A.positive_int, default=64, metavar="N",
                   help="N^3 particles in the sample, N from 8 to 256 (default 64)")
    d.add_argument("--resolution", type=A.resolution, default=(512, None), metavar="NX[xNY]",
                   help="pixels of each picture (default 512)")
    d.add_argument("--seed", type=int, default=20061, help="seed of the random field")
    A.add_common(d, part_type=False)


def run(args) -> int:
    n = args.particles
    if not 8 <= n <= 256:
        raise UsageError(f"vantorix demo: error: --particles must lie between 8 and 256, got {n}"
                         " (see vantorix demo --help)")
    out = args.out
    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise CliError(f"{out}: cannot make the folder ({e.strerror or e})") from None
    try:
        atomic.check(os.path.join(out, "sample.hdf5"))
    except OSError as e:
        raise CliError(f"{out}: cannot write into the folder ({e.strerror or e})") from None
    nx, ny = args.resolution
    ny = ny or nx
    say(f"vantorix demo: a Zel'dovich cosmic-web box of {n}^3 gas particles -> {out}/")
    steps = Steps()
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
    box = snap.box
    side = box.largest
    # The sample is a periodic box: lengths and the projection wrap across its faces.
    hsml = library.compute_hsml(snap, A.DEFAULT_NGB, None, args.verbose, box=box)
    steps.done(f"smoothing lengths ({A.DEFAULT_NGB} neighbours, periodic)",
               f"median {np.median(hsml):.3g} {snap.unit('length')}")

    lo, hi = np.zeros(3), box.lengths
    request = ViewRequest(resolution=(nx, None))
    view = plan_view(request, lo, hi, snap.unit("length"))
    img = library.render(snap.pos, snap.mass, quantity=snap.quantity, hsml=hsml,
                         camera=view.camera, extent=view.extent, resolution=view.resolution,
                         box=box, verbose=args.verbose)
    steps.done("orthographic render", f"{nx}x{view.resolution[1]}, along -z through the periodic box")
    xl, yl = view.labels
    path = os.path.join(out, "column_density.png")
    save_picture(path, img.weight, view.extent,
                 label=weight_label(snap, False), xlabel=xl, ylabel=yl,
                 title="Gas surface density, projected through the box", cmap="magma")
    written.append(path)
    steps.done("column density picture", path)
    path = os.path.join(out, "temperature.png")
    save_picture(path, img.quantity, view.extent, mask=img.weight > 0,
                 label=quantity_label(snap, "Temperature", False), xlabel=xl, ylabel=yl,
                 title="Mass-weighted mean gas temperature", cmap="inferno")
    written.append(path)
    steps.done("temperature picture", path)

    # A camera beside the box, off one corner, that sees it whole: attenuation lets the
    # near side hide the far one, so sheets and filaments stand out in depth. The box is
    # drawn alone here (no periodic copies around it): it is the object looked at.
    cam_pos = (2.05 * side, -0.7 * side, 1.62 * side)
    fov = 45.0
    request = replace(request, camera=cam_pos, look_at=(0.5 * side,) * 3, fov=fov, resolution=(nx, ny))
    pview = plan_view(request, lo, hi, snap.unit("length"))
    tau = auto_tau(snap.pos, snap.mass, pview)
    slices = 24
    pimg = library.render(snap.pos, snap.mass, quantity=snap.quantity, hsml=hsml,
                          camera=pview.camera, resolution=pview.resolution, depth=pview.depth,
                          slices=slices, tau=tau, verbose=args.verbose)
    steps.done("perspective render", f"{nx}x{ny}, fov {fov:.0f}°, {slices} slices, tau {tau:.3g}")
    path = os.path.join(out, "perspective.png")
    data, mask = picture_data(pimg, "quantity", True)
    save_picture(path, data, pimg.extent, mask=mask, axes=False,
                 label=quantity_label(snap, "Temperature", True),
                 title="The box seen from outside, nearer gas hiding farther gas",
                 cmap="inferno", note=camera_note(pview.camera, snap.unit("length")))
    written.append(path)
    steps.done("perspective picture", path)

    # A short orbit about the box: frames share the smoothing lengths and one colour scale.
    frames, size = DEMO_MOVIE_FRAMES, min(nx, DEMO_MOVIE_RESOLUTION)
    path = os.path.join(out, "orbit.mp4")
    try:
        video.check_output(path)
    except video.MovieError:  # no ffmpeg: the frames as PNGs instead
        path = os.path.join(out, "orbit")
    opts = movie.options(snap_path, path, "--orbit", "--frames", frames, "--resolution", size,
                         "--title", "Orbiting the box: gas surface density")
    n, _ = movie.make_path_movie(snap, hsml, movie.orbit_path(lo, hi, frames, opts.elevation),
                                 opts, "weight", (lo, hi), report=False, box=box)
    written.append(path)
    steps.done("orbit movie", f"{path}  ({n} frames, {size}x{size}"
                              f"{'' if path.endswith('.mp4') else ', PNG: no ffmpeg'})")
    say(f"wrote {len(written)} files into {out}/ in {fmt_time(steps.total())}:")
    for p in written:
        say(f"  {p}")
    return EXIT_OK

"""Movies: one snapshot seen along a camera path, or a series of snapshots from one view.

>>> from vantorix import movie, path
>>> p = path.orbit(centre=(50, 50, 50), radius=200, frames=120)
>>> for i, img in enumerate(movie.render_path(pos, mass, p, resolution=400)):  # doctest: +SKIP
...     ...                                  # one vantorix.Image per frame, in order

Smoothing lengths are computed once, before the first frame, and every frame reuses them;
frames are rendered one at a time as they are asked for, so a movie needs the memory of
one image. :func:`sample_frames` picks the few frames that fix one colour scale for a
whole movie; :func:`write_movie` writes coloured frames with a progress bar over them.
"""

from __future__ import annotations

import glob
import os
import re
from dataclasses import dataclass

import numpy as np

from .periodic import Box
from .pipeline import render, smoothing_lengths
from .camera.path import Path
from .video import MovieWriter

__all__ = ["render_path", "render_series", "view_of", "sample_frames", "series_files",
           "check_series", "SeriesEntry", "series_label", "write_movie"]

#: Frames rendered to fix the colour range when none is given.
RANGE_SAMPLES = 8
# An orthographic view without a width shows the particles' box seen from every frame,
# with this margin on each side.
_MARGIN = 0.05


def _filled_hsml(pos, hsml, n_neighbours, hmax, box=None, **call):
    """Smoothing lengths with every zero computed (minimum-image ones in a periodic
    *box*); a length that comes out zero (coincident particles) becomes the smallest
    positive float32, which the drawing raises to its pixel, so that no frame searches
    again."""
    h = None if hsml is None else np.asarray(hsml, dtype=np.float32)
    if h is None or not np.all(h > 0):
        h = smoothing_lengths(pos, n_neighbours=n_neighbours, hmax=hmax, hsml=h, box=box, **call)
    return np.where(h > 0, h, np.finfo(np.float32).tiny).astype(np.float32)


def _corners(pos):
    lo, hi = pos.min(axis=0).astype(np.float64), pos.max(axis=0).astype(np.float64)
    return np.array([[(lo, hi)[i][0], (lo, hi)[j][1], (lo, hi)[k][2]]
                     for i in (0, 1) for j in (0, 1) for k in (0, 1)])


@dataclass(frozen=True)
class FrameView:
    """What :func:`vantorix.render` needs besides the particles for one frame."""

    camera: object
    extent: tuple | None
    depth: tuple | None


def view_of(path: Path, corners, resolution):
    """A function giving the :class:`FrameView` of frame i.

    Orthographic frames are centred on the target, with the path's width or else one
    width for the whole movie that holds the region *corners* (8, 3) from every frame.
    Frames without a depth range reach from the region's nearest corner to its farthest
    (in perspective at least 1% of the region's size from the camera).
    """
    nx, ny = resolution
    corners = np.asarray(corners, dtype=np.float64)
    scale = float(np.max(corners.max(axis=0) - corners.min(axis=0))) or 1.0
    half = None
    if path.width is None and not path[0].perspective:
        reach = 0.0
        for i in range(len(path)):
            _, ex, ey = path[i].frame()
            rel = corners - path.targets[i]
            reach = max(reach, float(np.max(np.abs(rel @ ex))),
                        float(np.max(np.abs(rel @ ey))) * nx / ny)
        half = reach * (1 + _MARGIN) or 0.5 * scale

    def at(i):
        f = path.frame(i)
        cam = f.camera
        depth = f.depth
        extent = None
        d, ex, ey = cam.frame()
        if not cam.perspective:
            w2 = f.width / 2 if f.width is not None else half
            h2 = w2 * ny / nx
            tu, tv = float(np.dot(f.target, ex)), float(np.dot(f.target, ey))
            extent = (tu - w2, tu + w2, tv - h2, tv + h2)  # world coordinates about the target
        if depth is None:
            z = (corners - np.asarray(cam.position)) @ d
            near, far = float(z.min()) - 1e-4 * scale, float(z.max()) + 1e-4 * scale
            if cam.perspective:
                near = max(near, 0.01 * scale)
            depth = (near, far) if far > near else None
        return FrameView(cam, extent, depth)
    return at


def render_path(pos, mass, path: Path, quantity=None, hsml=None, resolution=256, *,
                frames=None, tau=np.inf, slices=None, n_neighbours=32, hmax=None,
                region=None, box=None, verbose=False, progress=False, isolated=None):
    """One :class:`vantorix.Image` per frame of *path*, rendered as they are asked for.

    Args:
        pos, mass, quantity, hsml: the particles, as for :func:`vantorix.render`.
            Smoothing lengths missing from *hsml* are computed once, before the
            first frame.
        path: a :class:`vantorix.path.Path`.
        resolution: nx or (nx, ny); frames are square when ny is left out.
        frames: the frame numbers to render (default all, in order).
        region: (lo, hi) corners of the region to show (default the particles'
            bounding box, or the cell of a periodic *box*); it sets the width of
            orthographic frames without one and the depth range of frames without
            one.
        box: the period of a periodic box (one length or three): positions are
            wrapped into the cell and smoothing lengths reach across its faces
            (minimum image). The frames show the cell as an object, without the
            periodic copies around it.
        tau, slices, n_neighbours, hmax, verbose, isolated: as for
            :func:`vantorix.render`; *progress* is the library's own bar for
            each call (off by default: a movie has its bar over frames).

    Yields:
        Image, frame by frame.
    """
    p = np.asarray(pos)
    nx, ny = (resolution, resolution) if np.ndim(resolution) == 0 else tuple(resolution)
    call = dict(verbose=verbose, progress=progress, isolated=isolated)
    cell = None
    if box is not None:
        cell = Box.of(box)
        p = cell.wrap(p, stacklevel=3)
        if region is None:
            region = (np.zeros(3), cell.lengths)
    h = _filled_hsml(p, hsml, n_neighbours, hmax, box=cell, **call)
    corners = _corners(p) if region is None else _corners(np.asarray(region, dtype=np.float64))
    view = view_of(path, corners, (nx, ny))
    for i in (range(len(path)) if frames is None else frames):
        v = view(i)
        img = render(p, mass, quantity, h, camera=v.camera, extent=v.extent,
                     resolution=(nx, ny), depth=v.depth, slices=slices, tau=tau,
                     n_neighbours=n_neighbours, hmax=hmax, **call)
        yield img


def sample_frames(count, samples=RANGE_SAMPLES):
    """Up to *samples* frame numbers spread evenly over *count* frames, ends included."""
    if count <= samples:
        return list(range(count))
    return sorted({int(round(x)) for x in np.linspace(0, count - 1, samples)})


# --------------------------------------------------------------------------- series

def _natural(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


def series_files(names, snapshot_files=None) -> list:
    """The snapshots of a series, in order: *names* is a glob pattern or a list of
    names (each may itself be a pattern). Files of one multi-file set count once.

    Raises:
        ValueError: nothing matches.
    """
    from . import io as vio
    names = [names] if isinstance(names, (str, os.PathLike)) else list(names)
    found = []
    for name in names:
        name = os.fspath(name)
        hits = sorted(glob.glob(name), key=_natural) if glob.has_magic(name) else [name]
        if not hits:
            raise ValueError(f"{name}: no snapshot matches")
        found.extend(vio.without_derived(hits) if glob.has_magic(name) else hits)
    if not found:
        raise ValueError("no snapshots given")
    seen, out = set(), []
    for name in found:
        files = tuple((snapshot_files or vio.snapshot_files)(name))
        if files not in seen:
            seen.add(files)
            out.append(name if len(files) == 1 else files[0])
    return out


@dataclass(frozen=True)
class SeriesEntry:
    """One snapshot of a series, described without reading its particles."""

    path: str
    count: int
    box_size: float | None
    time: float | None
    redshift: float | None


def check_series(files, part_type=0) -> list:
    """Describe every snapshot and refuse a series that cannot share one view.

    Every snapshot must hold particles of type *part_type* and the same box as the
    first (to a part in a million). Returns a :class:`SeriesEntry` per file.

    Raises:
        ValueError: naming the first snapshot that does not fit, and why.
    """
    from . import io as vio
    out = []
    for f in files:
        d = vio.describe(f, part_type=part_type)
        counts = d["counts"]
        n = counts[part_type] if part_type < len(counts) else 0
        fmt_type = f"PartType{part_type}" if d.get("format") == "hdf5" else "particles"
        if not n:
            first = f" unlike {out[0].path}" if out else ""
            raise ValueError(f"{f}: no {fmt_type} particles{first}; a series images one"
                             f" particle type throughout")
        e = SeriesEntry(f, int(n), d["box_size"], d["time"], d["redshift"])
        if out:
            b0, b = out[0].box_size, e.box_size
            if (b0 is None) != (b is None) or (b0 is not None and abs(b - b0) > 1e-6 * abs(b0)):
                show = lambda x: "none" if x is None else f"{x:g}"  # noqa: E731
                raise ValueError(f"{f}: box {show(b)} differs from {show(b0)} in {out[0].path};"
                                 f" a series shares one box and one view")
        out.append(e)
    return out


def series_label(entries):
    """A function giving the text for each snapshot: the redshift when it changes
    over the series, else the time."""
    zs = [e.redshift for e in entries]
    use_z = all(z is not None for z in zs) and len({round(z, 6) for z in zs}) > 1

    def label(e):
        if use_z:
            return f"z = {e.redshift:.2f}"
        if e.time is not None:
            return f"t = {e.time:.4g}"
        return os.path.basename(e.path)
    return label


def render_series(files, camera=None, extent=None, resolution=256, *, quantity=None,
                  part_type=0, frames=None, depth=None, tau=np.inf, slices=None,
                  n_neighbours=32, hmax=None, box=None, verbose=False, progress=False,
                  isolated=None):
    """One :class:`vantorix.Image` per snapshot of a series, all from one view.

    *files* are the snapshots in order (see :func:`series_files` and
    :func:`check_series`); each is read when its frame is made, its missing smoothing
    lengths computed once, and it is let go before the next is read. *frames* picks
    the snapshots to render by number (default all, in order). The view arguments,
    *box* and the rest are those of :func:`vantorix.render` (with *box*, smoothing
    lengths and images wrap across the faces of the periodic box).
    """
    from . import io as vio
    for i in (range(len(files)) if frames is None else frames):
        snap = vio.read_snapshot(files[i], quantity=quantity, part_type=part_type)
        call = dict(verbose=verbose, progress=progress, isolated=isolated)
        h = _filled_hsml(snap.pos, snap.hsml, n_neighbours, hmax, box=box, **call)
        img = render(snap.pos, snap.mass, snap.quantity, h, camera=camera, extent=extent,
                     resolution=resolution, depth=depth, slices=slices, tau=tau,
                     n_neighbours=n_neighbours, hmax=hmax, box=box, **call)
        del snap, h
        yield img


# --------------------------------------------------------------------------- output

def write_movie(output, frames, fps=24.0, *, total=None, progress=None, desc="frames"):
    """Write RGB frames ((height, width, 3) uint8, as an iterable) to *output*.

    *output* ends in ``.mp4`` or ``.gif``, or names a folder for numbered PNGs (see
    :class:`vantorix.video.MovieWriter`). *progress* is a tqdm bar over the frames:
    None (default) on a terminal only, True always, False never. Returns the number
    of frames written.
    """
    writer = MovieWriter(output, fps=fps)
    bar = None
    if progress is not False:
        try:
            from tqdm import tqdm
            bar = tqdm(total=total, desc=desc, unit="frame", leave=True,
                       disable=None if progress is None else False)
        except ImportError:  # pragma: no cover - Debian package python3-tqdm
            bar = None
    try:
        with writer:
            for rgb in frames:
                writer.write(rgb)
                if bar is not None:
                    bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return writer.frames

"""Frames of a camera path: one snapshot seen along a path.

>>> from vantorix import movie, path
>>> p = path.orbit(centre=(50, 50, 50), radius=200, frames=120)
>>> for i, img in enumerate(movie.render_path(pos, mass, p, resolution=400)):  # doctest: +SKIP
...     ...                                  # one vantorix.Image per frame, in order

Smoothing lengths are computed once, before the first frame, and every frame reuses them;
frames are rendered one at a time as they are asked for, so a movie needs the memory of
one image. :func:`sample_frames` picks the few frames that fix one colour scale for a
whole movie.
"""

from __future__ import annotations

import warnings

import numpy as np

from ..camera import Shot
from ..camera.path import Path
from ..periodic import Box
from ..pipeline import CopiesBoundWarning, render, smoothing_lengths
from ..pipeline.view import draws_copies, region_depth

__all__ = ["FrameView", "corners", "filled_lengths", "render_path", "sample_frames", "view_of"]

#: Frames rendered to fix the colour range when none is given.
RANGE_SAMPLES = 8
# An orthographic view without a width shows the particles' box seen from every frame,
# with this margin on each side.
_MARGIN = 0.05


def filled_lengths(pos, hsml, n_neighbours, hmax, box=None, **call):
    """Smoothing lengths with every zero computed (minimum-image ones in a periodic
    *box*); a length that comes out zero (coincident particles) becomes the smallest
    positive float32, which the drawing raises to its pixel, so that no frame searches
    again."""
    h = None if hsml is None else np.asarray(hsml, dtype=np.float32)
    if h is None or not np.all(h > 0):
        h = smoothing_lengths(pos, n_neighbours=n_neighbours, hmax=hmax, hsml=h, box=box, **call)
    return np.where(h > 0, h, np.finfo(np.float32).tiny).astype(np.float32)


def corners(lo, hi) -> np.ndarray:
    """(8, 3) float64 corners of the box from ``lo`` to ``hi``."""
    return np.array([[(lo, hi)[i][0], (lo, hi)[j][1], (lo, hi)[k][2]]
                     for i in (0, 1) for j in (0, 1) for k in (0, 1)], dtype=np.float64)


def _corners_of(pos):
    """Corners of the particles' bounding box."""
    return corners(pos.min(axis=0).astype(np.float64), pos.max(axis=0).astype(np.float64))


#: The shot of one frame (an older name).
FrameView = Shot


def view_of(path: Path, corners, resolution):
    """A function giving the :class:`vantorix.camera.Shot` of frame i (camera,
    extent, depth range and pixels).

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
            depth = region_depth(cam, corners)  # as vantorix render takes it
        return Shot(cam, extent, depth, (nx, ny))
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
            wrapped into the cell, smoothing lengths reach across its faces
            (minimum image), and each frame draws the periodic copies it reaches
            as :func:`vantorix.render` does for its camera: orthographic frames
            over the particles' own depth range (unless the path gives one), a
            perspective camera outside the cell the cell alone unless the path
            gives a depth range.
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
    h = filled_lengths(p, hsml, n_neighbours, hmax, box=cell, **call)
    box_corners = _corners_of(p) if region is None else _corners_of(np.asarray(region, dtype=np.float64))
    view = view_of(path, box_corners, (nx, ny))
    bounded, said = False, {}  # the warnings' registry of this movie: each said once
    for i in (range(len(path)) if frames is None else frames):
        v = view(i)
        depth, copies = v.depth, None
        if cell is not None:
            given = path.depth is not None
            if not (given or v.camera.perspective):
                depth = None  # the particles' own range: no copy enters it along an axis
            # a depth range given draws every copy it reaches; else the render's
            # default bounds them, or the box alone from outside
            copies = True if given else (None if draws_copies(v.camera, cell, False) else False)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            img = render(p, mass, quantity, h, camera=v.camera, extent=v.extent,
                         resolution=(nx, ny), depth=depth, slices=slices, tau=tau,
                         n_neighbours=n_neighbours, hmax=hmax, box=cell, copies=copies, **call)
        for w in caught:  # a bounded depth said once for the frames, not once a frame
            if issubclass(w.category, CopiesBoundWarning):
                if bounded:
                    continue
                bounded = True
                w.message = CopiesBoundWarning(f"frame {i}: {w.message} (so too on later"
                                               " frames that reach as many, each to its own depth)")
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno, registry=said)
        yield img


def sample_frames(count, samples=RANGE_SAMPLES):
    """Up to *samples* frame numbers spread evenly over *count* frames, ends included."""
    if count <= samples:
        return list(range(count))
    return sorted({int(round(x)) for x in np.linspace(0, count - 1, samples)})

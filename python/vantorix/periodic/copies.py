"""The periodic copies a view reaches: the copies of the cell (a bounded
number), and the particle copies in them that the view may draw.

A view here is any record with ``position``, ``direction``, ``x_axis``,
``y_axis`` (the camera frame as the library builds it), ``perspective``,
``camera_extent`` (x0, x1, y0, y1 of the image measured from the camera:
lengths along the image axes, or tangent-plane units in perspective),
``depth`` (near, far) and ``pixel`` (the pixel width in the units of the
extent): the render's own view record, or :class:`View` for a caller of its
own.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass

import numpy as np

from .._binding import front
from . import passes
from .box import Box

#: Largest number of copies of the box (the box itself included) one image
#: may reach; each copy can hold as many particles as the box.
MAX_COPIES = 64


@dataclass(frozen=True)
class View:
    """What a view sees, in the library's terms.

    Attributes:
        position: camera position (3,).
        direction, x_axis, y_axis: the camera frame as the library builds
            it (unit vectors, float64).
        perspective: True for a perspective camera.
        extent: (x0, x1, y0, y1) of the image: lengths along the image axes
            from the camera (orthographic), tangent-plane units (perspective).
        depth: (near, far) along the viewing direction from the camera.
        pixel: pixel width, in the units of ``extent``.
    """

    position: tuple
    direction: tuple
    x_axis: tuple
    y_axis: tuple
    perspective: bool
    extent: tuple
    depth: tuple
    pixel: float

    @property
    def camera_extent(self) -> tuple:
        return self.extent


def _view_corners(view, grow: float) -> np.ndarray:
    """The 8 corners of the region whose points the image can show; an
    orthographic image's sides pushed out by ``grow``."""
    c = np.asarray(view.position, dtype=np.float64)
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (view.direction, view.x_axis, view.y_axis))
    x0, x1, y0, y1 = view.camera_extent
    near, far = view.depth
    out = []
    if view.perspective:
        near = max(near, 0.0)
        for z in (near, far):
            for u in (x0, x1):
                for v in (y0, y1):
                    out.append(c + z * (d + u * ex + v * ey))
    else:
        for z in (near, far):
            for u in (x0 - grow, x1 + grow):
                for v in (y0 - grow, y1 + grow):
                    out.append(c + z * d + u * ex + v * ey)
    return np.array(out)


def _axes(view) -> np.ndarray:
    """Separating axes for the view's region against a box: the box's axes,
    the region's face normals and the cross products of edges."""
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (view.direction, view.x_axis, view.y_axis))
    edges = [d, ex, ey]
    if view.perspective:
        x0, x1, y0, y1 = view.camera_extent
        edges += [d + u * ex + v * ey for u in (x0, x1) for v in (y0, y1)]
    box_axes = list(np.eye(3))
    axes = box_axes + [np.cross(a, b) for a, b in itertools.combinations(edges, 2)]
    axes += [np.cross(a, b) for a in edges for b in box_axes]
    axes = np.array(axes)
    norm = np.linalg.norm(axes, axis=1)
    return axes[norm > 1e-9] / norm[norm > 1e-9, None]


def reach(h, view, cap=np.inf, top=None) -> float:
    """Largest footprint radius in world units that :func:`copies_in_view`
    allows for: the drawn length or a pixel at the far depth, plus a pixel.
    ``top``: the largest of ``h`` when known (one pass fewer)."""
    top = front.max_value(h) if top is None else top
    hd = max(0.0, min(float(top), float(cap)))  # the largest of min(h, cap), at least 0
    own = view.pixel * (max(view.depth[1], 0.0) if view.perspective else 1.0)
    return max(hd, own) + own


def _region(view, grow: float):
    """Corners of the region whose points the view may draw, and the growth
    of each box copy that the corners leave out (perspective)."""
    grow_box = grow if view.perspective else 0.0
    return _view_corners(view, 0.0 if view.perspective else grow), grow_box


def view_shifts(view, box, reach: float, max_copies: int = MAX_COPIES) -> np.ndarray:
    """The copies of the cell that the view reaches.

    A copy counts when some point inside it could be drawn: its centre within
    the depth range and a footprint of radius ``reach`` (world units)
    reaching the image. Exact for the region's shape (a box or a frustum),
    a little generous where footprints reach past the depth range of a
    perspective view.

    Returns:
        (C, 3) int64 shifts, the cell itself (0, 0, 0) first when reached.

    Raises:
        ValueError: the view would reach more than ``max_copies`` copies.
    """
    L = Box.of(box).lengths
    if view.perspective and view.depth[1] <= 0:
        return np.zeros((0, 3), dtype=np.int64)
    corners, grow_box = _region(view, reach)
    lo = corners.min(axis=0) - grow_box
    hi = corners.max(axis=0) + grow_box
    # A connected region spanning S along an axis meets at least S / L cells.
    least = int(np.max(np.ceil((hi - lo) / L)))
    if least > max_copies:
        _too_many(f"at least {least}", max_copies)
    first = np.floor(lo / L).astype(np.int64)
    last = np.floor(hi / L).astype(np.int64)
    grids = np.meshgrid(*(np.arange(f, l + 1) for f, l in zip(first, last)), indexing="ij")
    cand = np.stack([g.ravel() for g in grids], axis=1)
    axes = _axes(view)
    pv = corners @ axes.T                                   # (8, A)
    v_mid, v_rad = (pv.max(0) + pv.min(0)) / 2, (pv.max(0) - pv.min(0)) / 2
    centre = (cand + 0.5) * L                               # (K, 3)
    b_rad = np.abs(axes) @ (L / 2 + grow_box)               # (A,)
    gap = np.abs(centre @ axes.T - v_mid) - v_rad - b_rad   # (K, A)
    # Overlap, not mere contact: a depth range or an image side that ends on
    # a face does not reach the cell beyond it.
    tol = 1e-9 * (float(np.max(np.abs(corners))) + float(L.max()))
    shifts = cand[np.all(gap < -tol, axis=1)]
    if len(shifts) > max_copies:
        _too_many(str(len(shifts)), max_copies)
    return shifts[np.argsort(np.any(shifts != 0, axis=1), kind="stable")]


def _too_many(count, max_copies):
    raise ValueError(f"this view reaches {count} periodic copies of the box, more than the "
                     f"{max_copies} it may draw: narrow the extent or the depth range (or bring "
                     f"the camera nearer the box), or render without the box")


def copies_in_view(pos, h, box, view, shifts, cap=np.inf):
    """The particle copies, other than the particles themselves, that the
    view may draw: centre within the depth range, footprint reaching the
    image. Generous by a pixel, so that the library's own tests decide.

    Args:
        pos: (N, 3) float32 positions inside the cell.
        h: (N,) smoothing lengths as they will be drawn.
        box: the period.
        view: the view.
        shifts: the copies of the cell to look in (:func:`view_shifts`).
        cap: the largest smoothing length drawn.

    Returns:
        (index, shift): (M,) int64 indices and (M, 3) int64 shifts, by
        shift (in the order of ``shifts``), then by particle.
    """
    index, shift, _ = copies_seen(pos, h, box, view, shifts, cap, points=False)
    return index, shift


def copies_seen(pos, h, box, view, shifts, cap=np.inf, reach_=None, points=True, head=False,
                make=None):
    """:func:`copies_in_view` and, with ``points``, the copies' float32
    positions (else None): (index, shift, positions). ``reach_``: the largest
    footprint, :func:`reach` (default: computed from ``h``). ``head``: the
    positions follow the particles' own in one array (``pos`` itself when
    there is no copy), the one the image stage takes; ``make``: makes that
    (R, 3) float32 array for R rows (default: a new one)."""
    L = Box.of(box).lengths
    near, far = view.depth
    pad = 1e-6 * max(abs(near), abs(far), 1e-30)
    others = np.array([s for s in np.asarray(shifts) if np.any(s)], dtype=np.int64).reshape(-1, 3)
    corners, grow_box = _region(view, reach(h, view, cap) if reach_ is None else reach_)
    # The corners are float64 sums from the camera; a particle whose float32
    # depth is the range's end may lie a rounding beyond them: the test that
    # decides is the copies' own, with its own slack.
    slack = pad + 1e-6 * (float(np.max(np.abs(corners))) + float(L.max()))
    lo, hi = corners.min(axis=0) - grow_box - slack, corners.max(axis=0) + grow_box + slack
    f = front.frame(view.position, view.direction, view.x_axis, view.y_axis, view.perspective)
    v = front.view(*view.camera_extent, near, far, pad, view.pixel, cap)
    index, which, pts = front.copies(pos, h, L, others, lo, hi, f, v, points=points, head=head,
                                     make=make)
    return index, others[which], pts

"""Periodic boxes: wrapping, ghost copies for the neighbour search, and the
periodic copies of the box that a view reaches.

The library knows nothing of periods; everything here works on plain numpy
arrays, so that other drivers (a distributed one, say) can reuse it:

* :func:`as_box` checks a period and gives three lengths.
* :func:`wrap` puts positions into the cell [0, L) on every axis.
* :func:`ghosts` lists the copies lying within a margin outside the faces,
  edges and corners; :func:`shifted` gives their positions.
* :func:`lengths` gives each particle the distance to its k-th nearest
  neighbour under the minimum-image convention, from a neighbour search over
  real particles plus ghosts (one library call per pass, supplied by the
  caller), growing the margin until every result is exact.
* :func:`view_shifts` lists the copies of the box a view reaches (with a
  bound) and :func:`copies_in_view` the particle copies it draws.

A copy is the particle ``index`` moved by ``shift * L``, ``shift`` being an
integer vector.
"""

from __future__ import annotations

import itertools
import math
import os
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np

#: Largest number of copies of the box (the box itself included) one image
#: may reach; each copy can hold as many particles as the box.
MAX_COPIES = 64

#: Smoothing length given to copies in a search: any nonzero value marks a
#: particle the library counts as a neighbour but does not search itself.
PLACEHOLDER = np.float32(1.0)

# The 26 shifts to the neighbouring cells.
_NEIGHBOUR_SHIFTS = np.array([s for s in itertools.product((-1, 0, 1), repeat=3) if any(s)],
                             dtype=np.int8)


def _cell_text(L) -> str:
    """The cell as a user reads it: [0, L) for a cube, one interval an axis otherwise."""
    if np.all(L == L[0]):
        return f"[0, {L[0]:g})"
    return " x ".join(f"[0, {v:g})" for v in L)


class FarOutsideWarning(UserWarning):
    """Positions more than one period outside the box were wrapped."""


def as_box(box) -> np.ndarray:
    """The period as three float64 lengths (Lx, Ly, Lz).

    Args:
        box: one length for a cube, or three.

    Raises:
        ValueError: not one or three numbers, or a length that is not a
            finite positive number (in single precision too, where the
            positions live).
    """
    try:
        raw = np.asarray(box)
    except (TypeError, ValueError):
        raw = np.asarray(None)
    if raw.dtype.kind not in "iuf":
        raise ValueError(f"box must be one length or three (Lx, Ly, Lz), got {box!r}")
    arr = raw.astype(np.float64)
    if arr.ndim == 0:
        arr = np.full(3, float(arr))
    if arr.shape != (3,):
        raise ValueError(f"box must be one length or three (Lx, Ly, Lz), got shape {arr.shape}")
    with np.errstate(over="ignore", invalid="ignore"):
        f32 = arr.astype(np.float32)
    if not (np.all(np.isfinite(arr)) and np.all(arr > 0) and np.all(np.isfinite(f32)) and np.all(f32 > 0)):
        raise ValueError(f"box lengths must be finite and positive, got {arr.tolist()}")
    return arr


def _below(box) -> np.ndarray:
    """Per axis, the largest float32 value below the period."""
    f = box.astype(np.float32)
    return np.where(f.astype(np.float64) < box, f, np.nextafter(f, np.float32(0))).astype(np.float32)


def wrap(pos, box, stacklevel=2) -> np.ndarray:
    """Positions moved into the cell [0, L) by whole periods.

    Positions already inside are left bit for bit as they are (the input
    array itself is returned when nothing moves). Positions more than one
    period outside are wrapped too, with one :class:`FarOutsideWarning`.

    Args:
        pos: (N, 3) positions (float32 is kept; others become float32).
        box: the period, see :func:`as_box`.

    Returns:
        (N, 3) float32 positions, every coordinate in [0, L).
    """
    L = as_box(box)
    p = np.asarray(pos)
    if p.dtype != np.float32:
        p = p.astype(np.float32)
    outside = (p < 0) | (p >= L)
    if not outside.any():
        return p
    far = (p < -L) | (p >= 2 * L)
    if far.any():
        warnings.warn(f"{int(far.any(axis=1).sum())} particles lie more than one period outside the "
                      f"box {_cell_text(L)}; they were wrapped into it",
                      FarOutsideWarning, stacklevel=stacklevel)
    rows, cols = np.nonzero(outside)
    period = L[cols]
    w = np.mod(p[rows, cols].astype(np.float64), period)
    w = np.where(w >= period, 0.0, w)  # mod can round up to the period itself
    out = p.copy()
    out[rows, cols] = np.minimum(w.astype(np.float32), _below(L)[cols])
    return out


def ghosts(pos, box, margin):
    """The periodic copies of particles that lie within ``margin`` outside
    the cell: across each face, edge and corner.

    A particle at x < margin on an axis has a copy at x + L there, one at
    x >= L - margin a copy at x - L; near an edge or a corner the copies
    combine. Margins are capped at one period (no copy is two periods away).

    Args:
        pos: (N, 3) positions inside the cell [0, L).
        box: the period.
        margin: one margin or three (per axis), not negative.

    Returns:
        (index, shift): (G,) int64 particle indices and (G, 3) int8 shifts,
        each in {-1, 0, 1}.
    """
    L = as_box(box)
    p = np.asarray(pos)
    m = np.minimum(np.broadcast_to(np.asarray(margin, dtype=np.float64), (3,)), L)
    lo = p < m
    hi = p >= L - m
    cand = np.flatnonzero((lo | hi).any(axis=1))
    lo, hi = lo[cand], hi[cand]
    index, shift = [], []
    for s in _NEIGHBOUR_SHIFTS:
        mask = np.ones(len(cand), dtype=bool)
        for a in range(3):
            if s[a] > 0:
                mask &= lo[:, a]
            elif s[a] < 0:
                mask &= hi[:, a]
        sel = cand[mask]
        index.append(sel)
        shift.append(np.broadcast_to(s, (len(sel), 3)))
    return np.concatenate(index).astype(np.int64), np.concatenate(shift).astype(np.int8)


def shifted(pos, box, index, shift) -> np.ndarray:
    """float32 positions of the copies ``pos[index] + shift * L``."""
    L = as_box(box)
    return (np.asarray(pos)[index].astype(np.float64) + shift * L).astype(np.float32)


def _shifted_into(out, pos, box, index, shift, step=1 << 18):
    """:func:`shifted` written into ``out``, in pieces so that the float64
    temporaries stay small."""
    for k in range(0, len(index), step):
        sl = slice(k, k + step)
        out[sl] = np.asarray(pos)[index[sl]].astype(np.float64) + shift[sl] * box


def default_hmax(box) -> float:
    """Just over half the cell's diagonal, in float32: no minimum-image
    distance is longer, so the search never gives up early."""
    L = as_box(box)
    h = 0.5 * math.sqrt(float(np.sum(L * L))) * 1.0001
    f = np.float32(h)
    return float(f if f >= h else np.nextafter(f, np.float32(np.inf)))


def _face_distance(p, L) -> np.ndarray:
    """Distance to the nearest face, in float32 (its rounding is far below
    the slack the acceptance test leaves)."""
    out = np.minimum(p[:, 0], np.float32(L[0]) - p[:, 0])
    for a in (1, 2):
        np.minimum(out, np.minimum(p[:, a], np.float32(L[a]) - p[:, a]), out=out)
    return out


def _accept(c, bound, hmax):
    """Which results are exact: those below the distance up to which every
    periodic image is present once, and capped ones whose cap lies there."""
    return (c < bound) | ((c >= hmax) & (hmax < bound))


def _threads() -> int:
    """Threads for numpy work split in pieces: OMP_NUM_THREADS when set (as
    the library takes it), else the usable cores; at most 8."""
    try:
        want = int(os.environ.get("OMP_NUM_THREADS", "").split(",")[0])
    except ValueError:
        want = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, min(8, want))


def _in_order(fn, pieces) -> list:
    """``[fn(x) for x in pieces]``, the pieces shared among threads (numpy
    lets go of the interpreter lock in the work that matters here), the
    results in the pieces' order, so the outcome is that of one thread."""
    threads = min(_threads(), len(pieces))
    if threads <= 1:
        return [fn(x) for x in pieces]
    with ThreadPoolExecutor(threads) as pool:
        return list(pool.map(fn, pieces))


class _Cover:
    """The union of the cubes of half-side ``radius`` about ``pos``, rounded
    out to a grid: a superset, built without a loop over particles."""

    def __init__(self, pos, radius):
        self.lo = (pos - radius[:, None]).min(axis=0)
        hi = (pos + radius[:, None]).max(axis=0)
        # At most 128 cells along the longest axis, none thinner than the smallest cube.
        self.cell = max(float(np.max(hi - self.lo)) / 128, 1e-30)
        self.n = np.maximum(1, np.ceil((hi - self.lo) / self.cell).astype(np.int64))
        first = np.clip(self._cells(pos - radius[:, None]), 0, self.n - 1)
        last = np.clip(self._cells(pos + radius[:, None]), 0, self.n - 1) + 1
        # Inclusion-exclusion at the cubes' corners, then a running sum per axis.
        shape = tuple(self.n + 1)
        at = np.concatenate([np.ravel_multi_index(
            tuple(np.where(c, last[:, a], first[:, a]) for a, c in enumerate(corner)), shape)
            for corner in itertools.product((0, 1), repeat=3)])
        sign = np.repeat([(-1.0) ** sum(c) for c in itertools.product((0, 1), repeat=3)], len(pos))
        diff = np.bincount(at, weights=sign, minlength=int(np.prod(shape))).astype(np.int32)
        diff = diff.reshape(shape)
        for a in range(3):  # in place: the grid may hold millions of cells
            np.cumsum(diff, axis=a, out=diff)
        self.covered = diff[:-1, :-1, :-1] > 0

    def _cells(self, x):
        return np.floor((x - self.lo) / self.cell).astype(np.int64)

    def __call__(self, points) -> np.ndarray:
        c = self._cells(points)
        inside = np.all((c >= 0) & (c < self.n), axis=1)
        out = np.zeros(len(points), dtype=bool)
        ci = c[inside]
        out[inside] = self.covered[ci[:, 0], ci[:, 1], ci[:, 2]]
        return out


def _in_box(p, L, shifts, lo, hi):
    """For each shift, the particles whose copy lies in the box [lo, hi]
    (tested axis by axis, each axis and shift value once)."""
    masks = [{} for _ in range(3)]
    for a in range(3):
        x = p[:, a].astype(np.float64)
        for t in np.unique(shifts[:, a]):
            masks[a][int(t)] = (x >= lo[a] - int(t) * L[a]) & (x <= hi[a] - int(t) * L[a])
    for s in shifts:
        yield s, np.flatnonzero(masks[0][int(s[0])] & masks[1][int(s[1])] & masks[2][int(s[2])])


_LATTICE = np.array(list(itertools.product(range(4), repeat=3)), dtype=np.float64)


def _around(pos, L, who, centre):
    """Positions of all particles at their nearest image to particle ``who``,
    moved so that ``who`` lies at ``centre``."""
    x = pos[who].astype(np.float64)
    d = np.mod(pos.astype(np.float64) - x + L / 2, L) - L / 2
    d[who] = 0
    return (centre + d).astype(np.float32)


def initial_margin(n, box, n_neighbours) -> float:
    """First margin: three quarters of the k-th neighbour distance in a
    uniform box of the same density. Wider margins make more ghosts for
    every particle near a face (the first pass holds the most particles, so
    its ghosts set the peak memory, about 60 bytes each); narrower ones leave
    more particles to the second pass, whose search covers every image
    within their first result, a slab along the faces. On a clustered box
    of a million particles (one thread), half this distance made 8.6%
    ghosts and left 3.6% of the particles to a second pass over half the
    box; three quarters makes 13% ghosts, leaves 1.5% and a second pass over
    a third, and came out faster; wider still cost more memory than it
    saved time."""
    L = as_box(box)
    r = (3 * n_neighbours * float(np.prod(L)) / (4 * math.pi * max(n, 1))) ** (1 / 3)
    return min(0.75 * r, 0.5 * float(L.min()))


def lengths(pos, box, n_neighbours, search, hsml=None, hmax=None, margin=None) -> np.ndarray:
    """Distance to the k-th nearest neighbour under the minimum-image
    convention, for every particle whose ``hsml`` is zero.

    ``search(points, hsml, hmax)`` is one library call: it fills the zero
    entries of ``hsml`` with the k-th neighbour distance among ``points``
    and returns the lengths. Passes:

    1. the particles plus their ghosts within ``margin`` of the faces. A
       result is exact when every image of every particle closer than it is
       present, and present once: it lies within margin + the particle's
       distance from the nearest face, and below half the shortest period;
    2. the particles not yet exact, searched again among every image that
       lies within their first result (or half the shortest period) of them;
    3. the few still left, whose k-th neighbour lies beyond half the
       shortest period, each among the particles at their nearest image to
       it (many such sets side by side in one call).

    Args:
        pos: (N, 3) float32 positions inside the cell [0, L).
        box: the period.
        n_neighbours: k, the particle itself counted as the first.
        search: the neighbour search, as above.
        hsml: (N,) float32 starting values; zeros are computed, others kept
            (and counted as neighbours like every particle). Default zeros.
        hmax: cap: a particle whose k-th neighbour lies farther gets hmax.
            Default :func:`default_hmax` (never binds).
        margin: first ghost margin; default :func:`initial_margin`.

    Returns:
        (N,) float32 lengths.
    """
    L = as_box(box)
    p = np.asarray(pos)
    n = len(p)
    cap = float(np.float32(default_hmax(L) if hmax is None else hmax))
    given = None if hsml is None else np.asarray(hsml, dtype=np.float32)
    wanted = np.ones(n, dtype=bool) if given is None else given == 0
    if not wanted.any():
        return np.zeros(n, dtype=np.float32) if given is None else np.array(given, dtype=np.float32)
    if n_neighbours > n:
        h = np.zeros(n, dtype=np.float32) if given is None else np.array(given, dtype=np.float32)
        h[wanted] = cap  # fewer particles than neighbours wanted, however far one looks
        return h
    # Up to this distance no particle has two images: slack for float rounding.
    slack = 1e-6 * float(L.max())
    distinct = 0.5 * float(L.min()) - slack
    m = initial_margin(n, L, n_neighbours) if margin is None else float(margin)
    m = min(m, float(L.min()), cap * (1 + 1e-6) + slack)

    # Pass 1: ghosts within the margin, written straight after the particles
    # into the one array the library works in (no second copy of either).
    gi, gs = ghosts(p, L, m)
    pts = np.empty((n + len(gi), 3), dtype=np.float32)
    pts[:n] = p
    _shifted_into(pts[n:], p, L, gi, gs)
    del gi, gs
    hh = np.empty(len(pts), dtype=np.float32)
    if given is None:
        hh[:n] = 0
    else:
        hh[:n] = given
    hh[n:] = PLACEHOLDER
    found = search(pts, hh, cap)
    del pts
    # The first n entries become the result (the lengths given stay as given).
    h = hh[:n] if found is hh else np.array(found[:n])
    if given is not None:
        h[~wanted] = given[~wanted]
    del found
    todo = np.flatnonzero(wanted)
    del wanted
    c = np.minimum(h[todo], np.float32(cap))
    bound = np.minimum(m + _face_distance(p[todo], L) - slack, distinct)
    ok = _accept(c, bound, cap)
    h[todo[ok]] = c[ok]
    todo, c = todo[~ok], c[~ok]
    del bound, ok
    if len(h) != len(hh):
        h = h.copy()  # let the ghosts' part go
    del hh
    if len(todo) == 0:
        return h

    # Pass 2: every image within the first result of the particles left.
    radius = np.minimum(c.astype(np.float64) * (1 + 1e-5) + 2 * slack, 0.5 * float(L.min()))
    q = p[todo]
    lo = (q - radius[:, None]).min(axis=0)
    hi = (q + radius[:, None]).max(axis=0)
    cover = _Cover(q, radius)
    step = 1 << 14  # in pieces: the temporaries of all threads stay small beside the particles
    pieces = [(s, near[k:k + step])
              for s, near in _in_box(p, L, np.concatenate([np.zeros((1, 3), np.int8), _NEIGHBOUR_SHIFTS]), lo, hi)
              for k in range(0, len(near), step)]
    index = _in_order(lambda piece: piece[1][cover(p[piece[1]] + piece[0] * L)], pieces)
    shift = [np.broadcast_to(s, (len(keep), 3)) for (s, _), keep in zip(pieces, index)]
    del cover, pieces
    index = np.concatenate(index)
    shift = np.concatenate(shift).astype(np.int8)
    pts = np.empty((len(index), 3), dtype=np.float32)
    _shifted_into(pts, p, L, index, shift)
    hh = np.full(len(index), PLACEHOLDER, dtype=np.float32)
    own = np.zeros(n, dtype=bool)
    own[todo] = True
    # Each particle left lies in its own cube, and the unshifted copies come
    # first in ascending order: the searched entries follow todo's order.
    real = index[:np.count_nonzero(np.all(shift == 0, axis=1))]
    at = np.flatnonzero(own[real])
    if not np.array_equal(real[at], todo):
        raise RuntimeError("internal error: a particle left out of its own second search")
    del index, shift, own, real
    hh[at] = 0
    c = np.minimum(search(pts, hh, cap)[at], np.float32(cap))
    del pts, hh
    ok = _accept(c, np.minimum(radius - slack, distinct), cap)
    h[todo[ok]] = c[ok]
    todo = todo[~ok]

    # Pass 3: neighbours beyond half a period. Each particle is searched among
    # all particles at their nearest image to it; up to 64 such arrangements
    # share one call, centred three periods apart: two periods of empty space
    # between them, more than the farthest nearest image (half the diagonal).
    batch = int(max(1, min(len(_LATTICE), 2 * 10**7 // n)))
    for start in range(0, len(todo), batch):
        who = todo[start:start + batch]
        pts = np.concatenate([_around(p, L, i, 3 * L.max() * _LATTICE[j]) for j, i in enumerate(who)])
        hh = np.full(len(pts), PLACEHOLDER, dtype=np.float32)
        hh[np.arange(len(who)) * n + who] = 0
        found = search(pts, hh, cap)[np.arange(len(who)) * n + who]
        h[who] = np.minimum(found, np.float32(cap))
    return h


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


def _view_corners(view: View, grow: float) -> np.ndarray:
    """The 8 corners of the region whose points the image can show; an
    orthographic image's sides pushed out by ``grow``."""
    c = np.asarray(view.position, dtype=np.float64)
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (view.direction, view.x_axis, view.y_axis))
    x0, x1, y0, y1 = view.extent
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


def _axes(view: View) -> np.ndarray:
    """Separating axes for the view's region against a box: the box's axes,
    the region's face normals and the cross products of edges."""
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (view.direction, view.x_axis, view.y_axis))
    edges = [d, ex, ey]
    if view.perspective:
        x0, x1, y0, y1 = view.extent
        edges += [d + u * ex + v * ey for u in (x0, x1) for v in (y0, y1)]
    box_axes = list(np.eye(3))
    axes = box_axes + [np.cross(a, b) for a, b in itertools.combinations(edges, 2)]
    axes += [np.cross(a, b) for a in edges for b in box_axes]
    axes = np.array(axes)
    norm = np.linalg.norm(axes, axis=1)
    return axes[norm > 1e-9] / norm[norm > 1e-9, None]


def reach(h, view: View, cap=np.inf) -> float:
    """Largest footprint radius in world units that :func:`copies_in_view`
    allows for: the drawn length or a pixel at the far depth, plus a pixel."""
    hd = float(np.max(np.minimum(np.asarray(h, dtype=np.float64), cap), initial=0.0))
    own = view.pixel * (max(view.depth[1], 0.0) if view.perspective else 1.0)
    return max(hd, own) + own


def _region(view: View, grow: float):
    """Corners of the region whose points the view may draw, and the growth
    of each box copy that the corners leave out (perspective)."""
    grow_box = grow if view.perspective else 0.0
    return _view_corners(view, 0.0 if view.perspective else grow), grow_box


def view_shifts(view: View, box, reach: float, max_copies: int = MAX_COPIES) -> np.ndarray:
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
    L = as_box(box)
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


def _frame_coords(pos, view):
    """Depth and image-plane coordinates as the library forms them."""
    c = np.asarray(view.position, dtype=np.float32)
    rel = (pos - c).astype(np.float64)
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (view.direction, view.x_axis, view.y_axis))
    def dot(e):
        return (rel[:, 0] * e[0] + rel[:, 1] * e[1]) + rel[:, 2] * e[2]
    return dot(d), dot(ex), dot(ey)


def copies_in_view(pos, h, box, view: View, shifts, cap=np.inf):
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
        (index, shift): (M,) int64 indices and (M, 3) int64 shifts.
    """
    L = as_box(box)
    p = np.asarray(pos)
    hd = np.minimum(np.asarray(h, dtype=np.float64), cap)
    x0, x1, y0, y1 = view.extent
    near, far = view.depth
    pad = 1e-6 * max(abs(near), abs(far), 1e-30)
    others = np.array([s for s in np.asarray(shifts) if np.any(s)], dtype=np.int64).reshape(-1, 3)
    corners, grow_box = _region(view, reach(h, view, cap))
    lo, hi = corners.min(axis=0) - grow_box, corners.max(axis=0) + grow_box
    index, shift = [np.zeros(0, dtype=np.int64)], [np.zeros((0, 3), dtype=np.int64)]
    for s, cand in _in_box(p, L, others, lo, hi):
        q = (p[cand].astype(np.float64) + s * L).astype(np.float32)
        zeta, u, v = _frame_coords(q, view)
        hc = hd[cand]
        if view.perspective:
            with np.errstate(divide="ignore", invalid="ignore"):
                own = view.pixel * zeta
                r = (np.maximum(hc, own) + own) / zeta
                u, v = u / zeta, v / zeta
            ok = zeta > 0
        else:
            r = np.maximum(hc, view.pixel) + view.pixel
            ok = np.ones(len(q), dtype=bool)
        ok &= (zeta >= near - pad) & (zeta <= far + pad)
        ok &= (u + r >= x0) & (u - r <= x1) & (v + r >= y0) & (v - r <= y1)
        sel = cand[ok]
        index.append(sel)
        shift.append(np.broadcast_to(s, (len(sel), 3)))
    return np.concatenate(index), np.concatenate(shift)


def cell_extent(x_axis, y_axis, box):
    """The orthographic image rectangle (x0, x1, y0, y1) that the cell's
    corners project to, in world coordinates along the image axes."""
    L = as_box(box)
    corners = np.array(list(itertools.product(*((0.0, v) for v in L))))
    u, v = corners @ np.asarray(x_axis, dtype=np.float64), corners @ np.asarray(y_axis, dtype=np.float64)
    return float(u.min()), float(u.max()), float(v.min()), float(v.max())

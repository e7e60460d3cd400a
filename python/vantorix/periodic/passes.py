"""The per-particle passes of periodic boxes: plain arrays in, plain arrays out.

Everything here touches every particle (or every copy) once: wrapping into the
cell, the ghost copies near the faces and their positions, the distances to
the faces, the tests of which copies a search or a view needs. Periods come as
(3,) float64 lengths, positions as (N, 3) float32. The rest of the package
decides what to ask for; these bodies are what compiled code may replace, with
the same results bit for bit.
"""

from __future__ import annotations

import itertools

import numpy as np

# The 26 shifts to the neighbouring cells.
NEIGHBOUR_SHIFTS = np.array([s for s in itertools.product((-1, 0, 1), repeat=3) if any(s)],
                            dtype=np.int8)


def wrap(p, L, below):
    """(positions in [0, L), how many lay more than a period outside).

    ``p`` float32 (N, 3); ``below`` the largest float32 under each period.
    Positions already inside are kept bit for bit, and ``p`` itself is
    returned when nothing moves."""
    outside = (p < 0) | (p >= L)
    if not outside.any():
        return p, 0
    far = (p < -L) | (p >= 2 * L)
    count = int(far.any(axis=1).sum()) if far.any() else 0
    rows, cols = np.nonzero(outside)
    period = L[cols]
    w = np.mod(p[rows, cols].astype(np.float64), period)
    w = np.where(w >= period, 0.0, w)  # mod can round up to the period itself
    out = p.copy()
    out[rows, cols] = np.minimum(w.astype(np.float32), below[cols])
    return out, count


def ghosts(p, L, margin):
    """(index, shift) of the copies within ``margin`` (one or three, capped at a
    period) outside the cell: across each face, edge and corner. (G,) int64
    indices and (G, 3) int8 shifts in {-1, 0, 1}, by shift then by index."""
    m = np.minimum(np.broadcast_to(np.asarray(margin, dtype=np.float64), (3,)), L)
    lo = p < m
    hi = p >= L - m
    cand = np.flatnonzero((lo | hi).any(axis=1))
    lo, hi = lo[cand], hi[cand]
    index, shift = [], []
    for s in NEIGHBOUR_SHIFTS:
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


def shifted(p, L, index, shift) -> np.ndarray:
    """float32 positions of the copies ``p[index] + shift * L``."""
    return (np.asarray(p)[index].astype(np.float64) + shift * L).astype(np.float32)


def shifted_into(out, p, L, index, shift, step=1 << 18):
    """:func:`shifted` written into ``out``, in pieces so that the float64
    temporaries stay small."""
    for k in range(0, len(index), step):
        sl = slice(k, k + step)
        out[sl] = np.asarray(p)[index[sl]].astype(np.float64) + shift[sl] * L


def face_distance(p, L) -> np.ndarray:
    """Distance to the nearest face, in float32 (its rounding is far below
    the slack the acceptance test leaves)."""
    out = np.minimum(p[:, 0], np.float32(L[0]) - p[:, 0])
    for a in (1, 2):
        np.minimum(out, np.minimum(p[:, a], np.float32(L[a]) - p[:, a]), out=out)
    return out


def accept(c, bound, hmax):
    """Which results are exact: those below the distance up to which every
    periodic image is present once, and capped ones whose cap lies there."""
    return (c < bound) | ((c >= hmax) & (hmax < bound))


class Cover:
    """The union of the cubes of half-side ``radius`` about ``pos``, rounded
    out to a grid: a superset, built without a loop over particles. Called
    with points, it says which lie in it."""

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


def in_box(p, L, shifts, lo, hi):
    """For each shift, the particles whose copy lies in the box [lo, hi]
    (tested axis by axis, each axis and shift value once): yields (shift,
    indices)."""
    masks = [{} for _ in range(3)]
    for a in range(3):
        x = p[:, a].astype(np.float64)
        for t in np.unique(shifts[:, a]):
            masks[a][int(t)] = (x >= lo[a] - int(t) * L[a]) & (x <= hi[a] - int(t) * L[a])
    for s in shifts:
        yield s, np.flatnonzero(masks[0][int(s[0])] & masks[1][int(s[1])] & masks[2][int(s[2])])


def around(pos, L, who, centre):
    """Positions of all particles at their nearest image to particle ``who``,
    moved so that ``who`` lies at ``centre``."""
    x = pos[who].astype(np.float64)
    d = np.mod(pos.astype(np.float64) - x + L / 2, L) - L / 2
    d[who] = 0
    return (centre + d).astype(np.float32)


def camera_coords(q, position, direction, x_axis, y_axis):
    """Depth and image-plane offsets of float32 positions from the camera, as
    the library forms them: (zeta, u, v), float64."""
    c = np.asarray(position, dtype=np.float32)
    rel = (q - c).astype(np.float64)
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in (direction, x_axis, y_axis))

    def dot(e):
        return (rel[:, 0] * e[0] + rel[:, 1] * e[1]) + rel[:, 2] * e[2]
    return dot(d), dot(ex), dot(ey)


def copies_seen(q, hc, view, extent, depth, pad) -> np.ndarray:
    """Which copies at float32 positions ``q`` with drawn lengths ``hc`` the
    view may draw: centre within the depth range (``pad`` of slack), footprint
    (generous by a pixel) reaching the camera-relative ``extent``."""
    x0, x1, y0, y1 = extent
    near, far = depth
    zeta, u, v = camera_coords(q, view.position, view.direction, view.x_axis, view.y_axis)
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
    return ok

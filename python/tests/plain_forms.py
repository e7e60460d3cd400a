"""The plain numpy forms of the front end's per-particle passes.

The package computes these in compiled code (``vantorix._binding.front``);
these are the expressions it must reproduce bit for bit, kept here as the
reference for ``test_front.py``. (The array forms the package still holds,
pipeline.passes' sub-pixel raise and footprint count, serve as their own
reference.)
"""

import itertools

import numpy as np

from vantorix.periodic import Box
from vantorix.periodic.passes import NEIGHBOUR_SHIFTS  # noqa: F401 (the order copies come in)


def depth(pos, position, d):
    rel = (np.asarray(pos, dtype=np.float32) - np.asarray(position, dtype=np.float32)).astype(np.float64)
    return (rel[:, 0] * d[0] + rel[:, 1] * d[1]) + rel[:, 2] * d[2]


def project(pos, position, d, ex, ey, perspective):
    if perspective:
        rel = (np.asarray(pos, dtype=np.float32) - np.asarray(position, dtype=np.float32)).astype(np.float64)
    else:
        rel = np.asarray(pos, dtype=np.float64)
    uv = np.stack([(rel[:, 0] * e[0] + rel[:, 1] * e[1]) + rel[:, 2] * e[2] for e in (ex, ey)], axis=1)
    if perspective:
        with np.errstate(divide="ignore", invalid="ignore"):
            uv = uv / depth(pos, position, d)[:, None]
    return uv


def wrap(p, L):
    outside = (p < 0) | (p >= L)
    far = (p < -L) | (p >= 2 * L)
    n_far = int(far.any(axis=1).sum())
    if not outside.any():
        return p, int(outside.sum()), n_far
    rows, cols = np.nonzero(outside)
    period = L[cols]
    w = np.mod(p[rows, cols].astype(np.float64), period)
    w = np.where(w >= period, 0.0, w)
    out = p.copy()
    out[rows, cols] = np.minimum(w.astype(np.float32), Box(L).below()[cols])
    return out, int(outside.sum()), n_far


def ghosts(p, L, margin):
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


def shifted(pos, L, index, shift):
    return (np.asarray(pos)[index].astype(np.float64) + shift * L).astype(np.float32)


def face_distance(p, L):
    out = np.minimum(p[:, 0], np.float32(L[0]) - p[:, 0])
    for a in (1, 2):
        np.minimum(out, np.minimum(p[:, a], np.float32(L[a]) - p[:, a]), out=out)
    return out


def accept_first(p, h, given, L, m, slack, distinct, cap):
    """The first search's acceptance as periodic.lengths makes it: h after,
    the indices left and their capped lengths."""
    n = len(p)
    h = h.copy()
    wanted = np.ones(n, dtype=bool) if given is None else given == 0
    if given is not None:
        h[~wanted] = given[~wanted]
    todo = np.flatnonzero(wanted)
    c = np.minimum(h[todo], np.float32(cap))
    bound = np.minimum(m + face_distance(p[todo], L) - slack, distinct)
    ok = (c < bound) | ((c >= cap) & (cap < bound))
    h[todo[ok]] = c[ok]
    return h, todo[~ok], c[~ok]


def in_box(p, L, shifts, lo, hi):
    masks = [{} for _ in range(3)]
    for a in range(3):
        x = p[:, a].astype(np.float64)
        for t in np.unique(shifts[:, a]):
            masks[a][int(t)] = (x >= lo[a] - int(t) * L[a]) & (x <= hi[a] - int(t) * L[a])
    for s in shifts:
        yield s, np.flatnonzero(masks[0][int(s[0])] & masks[1][int(s[1])] & masks[2][int(s[2])])


def covered(points, grid_lo, cell, grid):
    c = np.floor((points - grid_lo) / cell).astype(np.int64)
    n = np.array(grid.shape)
    inside = np.all((c >= 0) & (c < n), axis=1)
    out = np.zeros(len(points), dtype=bool)
    ci = c[inside]
    out[inside] = grid[ci[:, 0], ci[:, 1], ci[:, 2]]
    return out


def cover_grid(first, last, cells):
    """Inclusion-exclusion at the boxes' corners, then a running sum per axis."""
    shape = tuple(np.asarray(cells) + 1)
    at = np.concatenate([np.ravel_multi_index(
        tuple(np.where(c, last[:, a], first[:, a]) for a, c in enumerate(corner)), shape)
        for corner in itertools.product((0, 1), repeat=3)])
    sign = np.repeat([(-1.0) ** sum(c) for c in itertools.product((0, 1), repeat=3)], len(first))
    diff = np.bincount(at, weights=sign, minlength=int(np.prod(shape))).astype(np.int32)
    diff = diff.reshape(shape)
    for a in range(3):
        np.cumsum(diff, axis=a, out=diff)
    return diff[:-1, :-1, :-1] > 0


def cover_points(p, L, shifts, lo, hi, grid, grid_lo, cell):
    index, shift = [], []
    for s, near in in_box(p, L, shifts, lo, hi):
        keep = near[covered(p[near] + s * L, grid_lo, cell, grid)]
        index.append(keep)
        shift.append(np.broadcast_to(s, (len(keep), 3)))
    index = np.concatenate(index)
    shift = np.concatenate(shift).astype(np.int8)
    return index, shift, shifted(p, L, index, shift)


def around(pos, L, who, centre):
    x = pos[who].astype(np.float64)
    d = np.mod(pos.astype(np.float64) - x + L / 2, L) - L / 2
    d[who] = 0
    return (centre + d).astype(np.float32)


def frame_coords(pos, position, d, ex, ey):
    c = np.asarray(position, dtype=np.float32)
    rel = (pos - c).astype(np.float64)

    def dot(e):
        return (rel[:, 0] * e[0] + rel[:, 1] * e[1]) + rel[:, 2] * e[2]
    return dot(d), dot(ex), dot(ey)


def copies_in_view(p, h, L, others, lo, hi, position, d, ex, ey, perspective, extent, depth, pixel,
                   cap):
    hd = np.minimum(np.asarray(h, dtype=np.float64), cap)
    x0, x1, y0, y1 = extent
    near, far = depth
    pad = 1e-6 * max(abs(near), abs(far), 1e-30)
    index, shift = [np.zeros(0, dtype=np.int64)], [np.zeros((0, 3), dtype=np.int64)]
    for s, cand in in_box(p, L, others, lo, hi):
        q = (p[cand].astype(np.float64) + s * L).astype(np.float32)
        zeta, u, v = frame_coords(q, position, d, ex, ey)
        hc = hd[cand]
        if perspective:
            with np.errstate(divide="ignore", invalid="ignore"):
                own = pixel * zeta
                r = (np.maximum(hc, own) + own) / zeta
                u, v = u / zeta, v / zeta
            ok = zeta > 0
        else:
            r = np.maximum(hc, pixel) + pixel
            ok = np.ones(len(q), dtype=bool)
        ok &= (zeta >= near - pad) & (zeta <= far + pad)
        ok &= (u + r >= x0) & (u - r <= x1) & (v + r >= y0) & (v - r <= y1)
        sel = cand[ok]
        index.append(sel)
        shift.append(np.broadcast_to(s, (len(sel), 3)))
    return np.concatenate(index), np.concatenate(shift), pad

"""Smoothing lengths in a periodic box: each particle's distance to its k-th
nearest neighbour under the minimum-image convention, from neighbour searches
(one library call each, supplied by the caller) over the particles and their
ghost copies across the faces, the margin growing until every result is exact.
"""

from __future__ import annotations

import itertools
import math

import numpy as np

from .._binding import front
from . import passes
from .box import Box

#: Smoothing length given to copies in a search: any nonzero value marks a
#: particle the library counts as a neighbour but does not search itself.
PLACEHOLDER = np.float32(1.0)

#: Particles of a second search per thread of its team (see :func:`lengths`).
SEARCHED_PER_THREAD = 4096

_LATTICE = np.array(list(itertools.product(range(4), repeat=3)), dtype=np.float64)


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
    L = Box.of(box).lengths
    r = (3 * n_neighbours * float(np.prod(L)) / (4 * math.pi * max(n, 1))) ** (1 / 3)
    return min(0.75 * r, 0.5 * float(L.min()))


#: How much a particle left to the second search costs against one ghost of
#: the first: its images (about six) enter a second tree and it is searched
#: again (about 5.6 against 0.5 microseconds on one core at a million).
LEFT_PER_GHOST = 12.0

#: Margins tried by :func:`fitted_margin`: the first margin times these.
MARGIN_STEPS = 2.0 ** (np.arange(9) / 4)

#: Particles sampled by :func:`fitted_margin` (every n // SAMPLE-th), and
#: how many of them a cell of its density grid holds on average.
SAMPLE = 1 << 13
PER_CELL = 32


def fitted_margin(p, L, n_neighbours, below=None) -> float:
    """The first margin fitted to the density near the faces: of the
    margins :func:`initial_margin` times :data:`MARGIN_STEPS`, the one that
    minimises the ghosts made plus :data:`LEFT_PER_GHOST` times the
    particles it would leave to the second search, both counted on a sample.

    A particle's k-th neighbour distance is estimated from the sample's
    count in its cell of a coarse grid (:data:`PER_CELL` a cell on average),
    a tenth over; it is left when that reaches the margin plus its distance
    to the nearest face. Only the time and the first search's memory depend
    on this choice: every length is exact whatever the margin (see
    :func:`lengths`). Clumps in a thin background (a million particles, a
    quarter of them uniform) take 2.8 times the first margin: 6.9% ghosts
    and nobody left, where the first margin made 2.3% and left 2.3% of the
    particles to a second search over 13% of their number; a uniform box and
    a cosmic-web one take 1.7 times it. ``below``: some of ``p`` lie outside
    the cell: the sample is wrapped (see :meth:`Box.below`)."""
    n = len(p)
    m0 = initial_margin(n, L, n_neighbours)
    margins = m0 * MARGIN_STEPS[m0 * MARGIN_STEPS <= 0.5 * float(L.min())]
    if len(margins) < 2:
        return m0
    stride = max(1, n // SAMPLE)
    s = np.ascontiguousarray(p[::stride])
    if below is not None:
        s = passes.wrap(s, L, below)
    g = int(np.clip(round((len(s) / PER_CELL) ** (1 / 3)), 1, 64))
    cell = np.minimum((s * (g / L).astype(np.float32)).astype(np.intp), g - 1)
    flat = (cell[:, 0] * g + cell[:, 1]) * g + cell[:, 2]
    density = np.bincount(flat, minlength=g ** 3)[flat] * (stride * g ** 3 / float(np.prod(L)))
    reach = 1.1 * (3 * n_neighbours / (4 * math.pi * density)) ** (1 / 3)
    x, y, z = np.minimum(s, L.astype(np.float32) - s).T
    near, far = np.minimum(np.minimum(x, y), z), np.maximum(np.maximum(x, y), z)

    def below(v):  # how many of v lie below each margin
        return np.cumsum(np.bincount(np.searchsorted(margins, v, side="right"),
                                     minlength=len(margins) + 1))[:len(margins)]
    # A particle nearer than the margin to j faces of different axes has
    # 2^j - 1 ghosts: 1, 2 and 4 more as its first, second, third nearest pass.
    ghosts = below(near) + 2 * below(x + y + z - near - far) + 4 * below(far)
    left = len(s) - below(reach - near)
    return float(margins[np.argmin(ghosts + LEFT_PER_GHOST * left)])


def lengths(pos, box, n_neighbours, search, hsml=None, hmax=None, margin=None,
            outside=False) -> np.ndarray:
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
            Default :meth:`Box.default_hmax` (never binds).
        margin: first ghost margin; default :func:`fitted_margin`.
        outside: some positions lie outside the cell: the first pass wraps
            them in (:meth:`Box.wrap`) as it copies them for its search, and
            the later passes read that copy (no wrapped copy of its own).

    Returns:
        (N,) float32 lengths.
    """
    cell = Box.of(box)
    L = cell.lengths
    p = np.ascontiguousarray(pos, dtype=np.float32)
    n = len(p)
    cap = float(np.float32(cell.default_hmax() if hmax is None else hmax))
    given = None if hsml is None else np.ascontiguousarray(hsml, dtype=np.float32)
    if given is not None and not front.scan_values(given).zeros:
        return np.array(given, dtype=np.float32)
    if n == 0:
        return np.zeros(0, dtype=np.float32)
    if n_neighbours > n:
        h = np.zeros(n, dtype=np.float32) if given is None else np.array(given, dtype=np.float32)
        h[h == 0] = cap  # fewer particles than neighbours wanted, however far one looks
        return h
    # Up to this distance no particle has two images: slack for float rounding.
    slack = 1e-6 * float(L.max())
    distinct = 0.5 * float(L.min()) - slack
    below = cell.below() if outside else None
    m = fitted_margin(p, L, n_neighbours, below) if margin is None else float(margin)
    m = min(m, float(L.min()), cap * (1 + 1e-6) + slack)

    # Pass 1: ghosts within the margin, written straight after the particles
    # (wrapped on the way when some lie outside) into the one array the
    # library works in (no second copy of either).
    pts = passes.with_ghosts(p, L, m, below)
    hh = np.empty(len(pts), dtype=np.float32)
    if given is None:
        front.fill(hh[:n], 0)
    else:
        front.copy(given, out=hh[:n])
    front.fill(hh[n:], PLACEHOLDER)
    found = search(pts, hh, cap)
    if below is not None:  # the library leaves them in order: the particles wrapped
        p = pts[:n]
    del pts
    # The first n entries become the result: the exact ones (and the lengths
    # given, as given) written, the others listed with their first result.
    h = hh[:n] if found is hh else np.array(found[:n])
    del found
    todo, c = passes.accept_first(p, h, given, L, m, slack, distinct, cap)
    if len(hh) - n > n // 8:
        h = front.copy(h)  # let the ghosts' part go (a few are not worth a pass)
    del hh
    if len(todo) == 0:
        return h

    # Pass 2: every image within the first result of the particles left.
    radius = np.minimum(c.astype(np.float64) * (1 + 1e-5) + 2 * slack, 0.5 * float(L.min()))
    q = p[todo]
    lo = (q - radius[:, None]).min(axis=0)
    hi = (q + radius[:, None]).max(axis=0)
    cover = passes.Cover(q, radius)
    shifts = np.concatenate([np.zeros((1, 3), np.int8), passes.NEIGHBOUR_SHIFTS])
    index, shift, pts = cover.images(p, L, shifts, lo, hi)
    del cover
    hh = front.full(len(index), PLACEHOLDER)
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
    # A small search on all cores spends more on waking and waiting for the
    # team than it saves (several times the whole search on a busy machine):
    # a thread per SEARCHED_PER_THREAD particles searched.
    with front.team_at_most(len(todo) // SEARCHED_PER_THREAD + 1):
        c = np.minimum(search(pts, hh, cap)[at], np.float32(cap))
    del pts, hh
    ok = passes.accept(c, np.minimum(radius - slack, distinct), cap)
    h[todo[ok]] = c[ok]
    todo = todo[~ok]

    # Pass 3: neighbours beyond half a period. Each particle is searched among
    # all particles at their nearest image to it; up to 64 such arrangements
    # share one call, centred three periods apart: two periods of empty space
    # between them, more than the farthest nearest image (half the diagonal).
    batch = int(max(1, min(len(_LATTICE), 2 * 10**7 // n)))
    for start in range(0, len(todo), batch):
        who = todo[start:start + batch]
        pts = np.empty((len(who) * n, 3), dtype=np.float32)
        for j, i in enumerate(who):
            passes.around(p, L, i, 3 * L.max() * _LATTICE[j], out=pts[j * n:(j + 1) * n])
        hh = front.full(len(pts), PLACEHOLDER)
        hh[np.arange(len(who)) * n + who] = 0
        found = search(pts, hh, cap)[np.arange(len(who)) * n + who]
        h[who] = np.minimum(found, np.float32(cap))
    return h


def shifted(pos, box, index, shift) -> np.ndarray:
    """float32 positions of the copies ``pos[index] + shift * L``."""
    return passes.shifted(pos, Box.of(box).lengths, index, shift)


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
    return passes.ghosts(np.asarray(pos), Box.of(box).lengths, margin)

"""The per-particle passes of periodic boxes: plain arrays in, plain arrays out.

Everything here touches every particle (or every copy) once: wrapping into the
cell, the ghost copies near the faces and their positions, which first
results are exact, the images a second search needs, the nearest-image
arrangements of a third. Periods come as (3,) float64 lengths, positions as
(N, 3) float32. The rest of the package decides what to ask for; the passes
run in the package's compiled helpers (:mod:`vantorix._binding.front`), in
parallel, with the results of the numpy forms kept in ``tests/plain_forms.py``
bit for bit and in the same order.
"""

from __future__ import annotations

import itertools

import numpy as np

from .._binding import front

# The 26 shifts to the neighbouring cells.
NEIGHBOUR_SHIFTS = np.array([s for s in itertools.product((-1, 0, 1), repeat=3) if any(s)],
                            dtype=np.int8)


def outside(p, L):
    """(coordinates of float32 ``p`` (N, 3) outside [0, L), particles more
    than one period outside)."""
    return front.wrap_scan(p, L)


def wrap(p, L, below):
    """Positions in [0, L): ``p`` float32 (N, 3), ``below`` the largest
    float32 under each period. Positions already inside are kept bit for
    bit; a coordinate outside becomes its remainder in double (never the
    period itself, which mod can round up to)."""
    return front.wrap(p, L, below)


def inside(bounds, L) -> bool:
    """Whether float32 coordinates within ``bounds`` (smallest, largest per
    axis, finite) all lie in [0, L), as :func:`wrap` tests each."""
    lo, hi = (np.asarray(b, dtype=np.float32) for b in bounds)
    return bool(np.all(lo >= 0) and np.all(hi.astype(np.float64) < L))


def _margins(margin, L) -> np.ndarray:
    return np.minimum(np.broadcast_to(np.asarray(margin, dtype=np.float64), (3,)), L)


def ghosts(p, L, margin):
    """(index, shift) of the copies within ``margin`` (one or three, capped at a
    period) outside the cell: across each face, edge and corner. (G,) int64
    indices and (G, 3) int8 shifts in {-1, 0, 1}, by shift then by index."""
    index, shift, _ = front.ghosts(p, L, _margins(margin, L))
    return index, shift


def with_ghosts(p, L, margin, below=None) -> np.ndarray:
    """The particles followed by their :func:`ghosts`' positions, (N + G, 3)
    float32: the one array a first search works in. ``below``: the
    particles are wrapped as :func:`wrap` does on the way (see Box.below)."""
    _, _, pts = front.ghosts(p, L, _margins(margin, L), head=True, index=False, shift=False,
                             points=True, below=below)
    return pts


def shifted(p, L, index, shift) -> np.ndarray:
    """float32 positions of the copies ``p[index] + shift * L``."""
    sh = np.asarray(shift)
    if sh.size and np.abs(sh).max() > 127:  # beyond the compiled form's int8 shifts
        return (np.asarray(p)[index].astype(np.float64) + sh * L).astype(np.float32)
    return front.shifted(p, L, index, sh.astype(np.int8, copy=False))


def accept_first(p, h, given, L, margin, slack, distinct, cap):
    """The first search's results: in ``h`` (in place) each wanted length
    (``given`` None, or 0 there) that is exact, capped at ``cap``, and the
    given lengths as given; returns (indices left, their capped lengths).
    A result is exact below the distance up to which every periodic image is
    present once, min(margin + distance to the nearest face - slack,
    distinct) in float32, or capped with the cap below that."""
    return front.accept(p, h, given, np.asarray(L).astype(np.float32),
                        (margin, slack, distinct, cap))


def accept(c, bound, hmax):
    """Which results are exact: those below the distance up to which every
    periodic image is present once, and capped ones whose cap lies there."""
    return (c < bound) | ((c >= hmax) & (hmax < bound))


class Cover:
    """The union of the cubes of half-side ``radius`` about ``pos``, rounded
    out to a grid: a superset, built without a loop over particles.
    :meth:`images` lists the copies of particles that lie in it."""

    def __init__(self, pos, radius):
        self.lo = (pos - radius[:, None]).min(axis=0)
        hi = (pos + radius[:, None]).max(axis=0)
        # At most 128 cells along the longest axis, none thinner than the smallest cube.
        self.cell = max(float(np.max(hi - self.lo)) / 128, 1e-30)
        self.n = np.maximum(1, np.ceil((hi - self.lo) / self.cell).astype(np.int64))
        first = np.clip(self._cells(pos - radius[:, None]), 0, self.n - 1)
        last = np.clip(self._cells(pos + radius[:, None]), 0, self.n - 1) + 1
        self.covered = front.cover_grid(first, last, self.n)

    def _cells(self, x):
        return np.floor((x - self.lo) / self.cell).astype(np.int64)

    def images(self, p, L, shifts, lo, hi):
        """(index, shift, positions) of the copies ``p + shift * L`` for each
        of ``shifts`` (by shift, then by particle) that lie in the box [lo,
        hi] and in the cover."""
        return front.cover_points(p, L, shifts, lo, hi, self.covered, self.lo, self.cell)


def around(pos, L, who, centre, out=None):
    """Positions of all particles at their nearest image to particle ``who``,
    moved so that ``who`` lies at ``centre`` (into ``out`` when given)."""
    return front.around(pos, L, who, centre, out=out)

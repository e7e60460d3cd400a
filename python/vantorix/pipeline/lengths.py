"""The smoothing-length stage: the library's neighbour search over the
particles (with ghosts across the faces of a periodic box), its cap and its
bounds, and :func:`smoothing_lengths`."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._binding import front, raw, validate
from .._binding.mirror import MAX_POSITION_EXTENT
from ..periodic import Box
from ..periodic import search as minimum_image
from . import inputs, kept, passes

# Image width in pixels handed to the neighbour search along with the
# particles' extent: the octree then separates coincident particles in cubes
# below 1e-5 of that extent, about 17 levels down. Smaller cubes would cost
# more nodes per group of coincident particles; larger ones would misplace
# genuine close neighbours.
SEARCH_XPIXELS = 1


@dataclass(frozen=True)
class Search:
    """What the search is given besides the particles: its Hmax (``cap``)
    and the image bounds (``width``: Xmin = Ymin, Xmax = Ymax)."""

    cap: float
    width: tuple


def default_cap(span) -> float:
    """Just over the diagonal of the particles' box, so that the neighbour
    search never gives up before it has looked at all."""
    return float(passes.round_up_f32(float(np.sqrt(np.sum(span * span))) * 1.0001))


def search_width(span) -> tuple:
    """Image bounds for the search: the particles' widest extent (1 if they
    all coincide), so that the octree can separate coincident particles."""
    width = float(np.max(span))
    return 0.0, width if width > 0 else 1.0


def search_setup(span, hmax, box=None) -> Search:
    """The search over particles spanning ``span`` (x, y, z): ``hmax`` (a
    checked cap, or None) or the default cap (half the cell's diagonal in a
    periodic ``box``)."""
    if hmax is not None:
        cap = hmax
    elif box is None:
        cap = default_cap(span)
    else:
        cap = box.default_hmax()
    return Search(cap, search_width(span))


def search(p, h, k, cap, width, *, span=None, cam_dir=None, in_place=False, verbose=False,
           progress=None, isolated=None) -> raw.RawResult:
    """The library's smoothing-length stage alone, over the search ``width``,
    on finite positions ``p`` (their extent ``span`` when known)."""
    if span is None:
        span = passes.span(p)
    validate.check_spread("pos", span, MAX_POSITION_EXTENT)  # named as the caller knows it
    xmin, xmax = width
    return raw.call_counted(P=p, Hsml=h, Xmin=xmin, Xmax=xmax, Ymin=xmin, Ymax=xmax,
                            Xpixels=SEARCH_XPIXELS, Ypixels=1, DesDensNgb=k, Hmax=cap,
                            CamDir=cam_dir, FlagUseHsml=0, FlagHsmlOnly=1, in_place=in_place,
                            verbose=verbose, progress=progress, isolated=isolated,
                            positions_checked=True)


def periodic_search(p, h, k, cap, box, span=None, zeros=None, outside=False, **kw):
    """Minimum-image lengths over wrapped positions ``p`` (their extent
    ``span`` when known), capped at ``cap`` (None: the box's default; see
    :func:`vantorix.periodic.lengths`), and the library's output. ``zeros``:
    how many of ``h`` are 0, when known (all of them: no pass reads ``h``).
    ``outside``: some of ``p`` lie outside the cell, to be wrapped by the
    first pass (``span`` then unknown)."""
    n = len(p)
    # The plain call's, so the octree splits alike; of the wrapped particles,
    # which head the first search's points, when only that search has them.
    width = None if span is None and outside else search_width(passes.span(p) if span is None else span)
    logs = []
    # Every point a periodic search hands over lies within ten periods of the
    # cell (ghosts a period out, the third pass's arrangements three periods
    # apart): short of the limit, their spread needs no scan.
    reach = np.full(3, 10 * float(np.max(box.lengths)))
    known = reach if np.all(reach <= MAX_POSITION_EXTENT) else None

    def one(points, hh, hmax):  # arrays made for this call: the library may work in them
        nonlocal width
        if width is None:
            width = search_width(passes.span(points[:n]))
        res = search(points, hh, k, hmax, width, span=known, in_place=True, **kw)
        logs.append(res.output)
        return res.Hsml

    given = None if zeros == len(h) else h
    return minimum_image.lengths(p, box, k, one, hsml=given, hmax=cap, outside=outside), "".join(logs)


def fill(particles, k, hmax, setup, box=None, **call):
    """The particles' lengths with every zero computed and capped: (lengths,
    the library's output). ``setup`` is the :class:`Search`; ``hmax`` the
    caller's cap (None: the default)."""
    h = particles.hsml
    zeros = passes.zeros(h) if particles.zeros is None else particles.zeros
    if not zeros:
        return h, ""
    if box is not None:
        return periodic_search(particles.pos, h, k, None if hmax is None else setup.cap, box,
                               particles.span, zeros, **call)
    computed = None if zeros == len(h) else passes.zero_mask(h)
    # The lengths are a copy of our own already: the library fills them where
    # they are; it works in a copy of the positions (it permutes them).
    first = search(front.copy(particles.pos), h, k, setup.cap, setup.width, span=particles.span,
                   in_place=True, **call)
    return passes.capped(first.Hsml, computed, setup.cap), first.output


def smoothing_lengths(pos, n_neighbours=32, hmax=None, hsml=None, *, box=None, in_place=False,
                      verbose=False, progress=None, isolated=None) -> np.ndarray:
    """Smoothing lengths from the n-th nearest neighbour.

    Each particle whose ``hsml`` is zero gets the distance to its
    ``n_neighbours``-th nearest particle, the particle itself counted as the
    first (so ``n_neighbours=1`` gives 0). Nonzero entries are kept.

    Args:
        pos: (N, 3) positions, any real dtype (used as float32).
        n_neighbours: neighbour count, at least 1. With more than N
            particles' worth, every searched particle gets ``hmax``.
        hmax: the largest smoothing length computed: none exceeds it, and
            a particle with fewer than ``n_neighbours`` particles within
            ``hmax`` gets ``hmax``. Lengths given in ``hsml`` are kept as
            they are. Default: just over the diagonal of the particles'
            bounding box.
        hsml: (N,) starting values; zeros are filled. Default all zeros.
        box: the period of a periodic box: one length, or three (Lx, Ly,
            Lz), the cell being [0, L) on each axis (or a
            :class:`vantorix.periodic.Box`). Distances then follow the
            minimum-image convention (positions outside the cell are wrapped
            into it first), and the default hmax becomes just over half the
            cell's diagonal. None (default): no period.
        in_place: fill ``hsml`` itself (a writeable float32 array) instead of
            a copy.
        verbose, progress, isolated: see :func:`vantorix.raw.call`.

    Returns:
        (N,) float32 smoothing lengths, in the unit of ``pos``.

    Raises:
        ValueError: ``box`` is not one or three finite positive lengths.

    Warns:
        vantorix.periodic.FarOutsideWarning: with ``box``, positions more
            than one period outside the cell (they are wrapped all the same).
    """
    p, span, bounds = inputs.checked_positions_and_bounds(pos)
    n = len(p)
    k = inputs.neighbours(n_neighbours)
    h, zeros = inputs.lengths_and_zeros(hsml, n, in_place)
    call = dict(verbose=verbose, progress=progress, isolated=isolated)
    if box is not None:
        cell = Box.of(box)
        cap = inputs.cap(hmax)
        if n == 0:
            return h
        # Positions outside the cell are wrapped by the search's first pass.
        outside = cell.outside(p, stacklevel=3, bounds=bounds)
        out, _ = periodic_search(p, h, k, cap, cell, None if outside else span, zeros,
                                 outside=outside, **call)
        if not in_place:  # h is a copy of our own: the result may stand in for it
            return out
        front.copy(out, out=h)
        return h
    setup = search_setup(span, inputs.cap(hmax))
    if n == 0:
        return h
    # The library permutes the positions and puts them back: with in_place
    # it may use the caller's own float32 array, saving a copy; else the
    # array converting them made, if they needed converting, or a copy. The
    # lengths (the caller's with in_place, else a copy or zeros of our own)
    # are filled where they are.
    own = not (p.flags.writeable if in_place else _made_here(p, pos))
    p_arg = front.copy(p, out=kept.arrays("positions", p.shape)[0]) if own else p
    computed = None if zeros == n else passes.zero_mask(h)
    found = search(p_arg, h, k, setup.cap, setup.width, span=span, in_place=True, **call).Hsml
    return passes.capped(found, computed, setup.cap)


def _made_here(arr, given) -> bool:
    """Whether ``arr``, made from the caller's ``given``, is a new array that
    holds memory of its own (a conversion's), not the caller's."""
    return arr is not given and arr.flags.owndata and arr.flags.writeable

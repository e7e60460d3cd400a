"""The default far depth of a perspective view that draws a periodic box's
copies: a wide view from inside the box can reach more copies than one image
may draw, and then by default draws those within the largest depth that keeps
the count in the bound, saying so; a depth range asked for with its copies
(``copies=True``) draws every copy it reaches or stops with the count."""

from __future__ import annotations

import dataclasses
import itertools
import warnings

import numpy as np

from .. import periodic
from ..periodic import MAX_COPIES, Box
from . import passes
from .passes import SUBPIXEL_FACTOR

# Halvings of the depth range: the far depth found to about 1e-12 of it.
_STEPS = 40


class CopiesBoundWarning(UserWarning):
    """A perspective view of a periodic box drew its copies only to a depth
    nearer than its own (see :func:`vantorix.render`)."""


def _count(view, box, far, top, cap):
    """How many copies of the cell the view reaches with its far depth at
    ``far`` (None: more than the bound), for footprints of lengths up to
    ``top``."""
    v = dataclasses.replace(view, zmax=far)
    try:
        return len(periodic.view_shifts(v, box, periodic.reach(None, v, cap, top=top)))
    except ValueError:
        return None


def _raised_top(view, box, top):
    """A bound on the largest length after the sub-pixel raise: a particle in the
    cell lies no deeper than the cell's farthest corner, and its length is raised
    to at most that depth's pixel (just over sqrt(2)/2 of it)."""
    L = Box.of(box).lengths
    corners = np.array(list(itertools.product(*((0.0, x) for x in L))))
    deepest = float(np.max((corners - np.asarray(view.position, dtype=np.float64))
                           @ np.asarray(view.direction, dtype=np.float64)))
    return max(float(top), SUBPIXEL_FACTOR * (1 + 1e-6) * view.pixel * max(deepest, 0.0))


def within_bound(view, box, top, cap=np.inf, raised=True, stacklevel=2):
    """``view`` with its far depth brought in so that it reaches at most
    :data:`MAX_COPIES` copies of the cell, for lengths up to ``top`` (the
    largest smoothing length, over every particle drawn, so that every rank of
    a job finds the same depth; with ``raised``, before the sub-pixel raise,
    which is bounded here) capped at ``cap``; ``view`` itself when it already
    does, or when even its near depth reaches more (the copy search then says
    how many). Warns with the depth drawn. The lengths bound the drawing's own,
    so its count is within the bound too."""
    if not (view.perspective and view.copies) or box is None:
        return view
    if raised:
        top = _raised_top(view, box, top)
    near, far = view.depth
    if _count(view, box, far, top, cap) is not None:
        return view
    lo, hi = max(near, 0.0), far
    if _count(view, box, lo, top, cap) is None:
        return view
    for _ in range(_STEPS):
        mid = 0.5 * (lo + hi)
        if _count(view, box, mid, top, cap) is None:
            hi = mid
        else:
            lo = mid
    zmax = float(passes.round_down_f32(lo))
    if not zmax > near:
        return view
    n = _count(view, box, zmax, top, cap)
    warnings.warn(f"this perspective view reaches more than {MAX_COPIES} periodic copies of the"
                  f" box: drawn are the {n} copies within depth {zmax:.4g} of the camera (its own"
                  f" far depth {far:.4g}); a depth range asked for with its copies (--depth, or"
                  f" depth= with copies=True) draws farther", CopiesBoundWarning,
                  stacklevel=stacklevel + 1)
    return dataclasses.replace(view, zmax=zmax)

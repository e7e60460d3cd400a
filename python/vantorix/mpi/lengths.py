"""Smoothing lengths of particles spread over ranks, for the caller's own arrays."""

from __future__ import annotations

import numpy as np

from .. import api, periodic
from . import _world
from .decompose import decompose, origin
from .exchange import bounding_box, exchange, offsets
from .hsml import domain_lengths


def search_setup(comm, pos, hmax):
    """Global bounding box, the search cap and width one process would use."""
    lo, hi = bounding_box(comm, pos)
    span = hi - lo
    return lo, hi, api._hmax(hmax, span), api._search_width(span)[1]


def in_domains(comm, pos, hsml, k, hmax, *, box=None, isolated=None, stats=None, extra=None):
    """Decompose along the curve and compute the lengths there. Returns the domain
    rows (``pos``, ``hsml`` filled, ``gidx``, the rank ``src`` and row ``idx`` each
    came from, and ``extra``'s). ``box``: three periods of a periodic cell that
    holds ``pos`` (wrapped)."""
    n = len(pos)
    first, total = offsets(comm, n)
    lo, hi, cap, width = search_setup(comm, pos, hmax)
    if box is not None:  # as the one-process periodic search
        cap = periodic.default_hmax(box) if hmax is None else api._hmax(hmax, None)
        if k > total:  # fewer particles than neighbours wanted, however far one looks
            hsml = np.where(hsml == 0, np.float32(cap), hsml).astype(np.float32)
    rows = {"pos": pos, "hsml": hsml, "gidx": first + np.arange(n, dtype=np.int64)}
    rows.update(extra or {})
    rows = _world.together(comm, decompose, comm, rows, lo, hi)
    starts = np.concatenate([[0], np.cumsum(comm.allgather(n))]).astype(np.int64)
    rows["src"], rows["idx"] = origin(starts, rows["gidx"])
    if stats is not None:
        stats["domain"] = len(rows["pos"])
    rows["hsml"] = _world.together(comm, domain_lengths, comm, rows["pos"], rows["hsml"], k, cap,
                                   width, lo, hi, box=box, isolated=isolated, stats=stats)
    return rows, cap


def smoothing_lengths(pos, n_neighbours=32, hmax=None, hsml=None, *, box=None, comm=None,
                      verbose=False, progress=None, isolated=None,
                      stats: dict | None = None) -> np.ndarray:
    """:func:`vantorix.smoothing_lengths` over the particles of every rank of ``comm``.

    Each rank passes its own particles and gets their lengths back in its own
    order; the lengths are those one process would give for all particles
    concatenated in rank order, bit for bit (computed lengths capped at hmax as
    there). ``box``: a periodic cell, as there; a particle whose k-th neighbour
    lies beyond half the shortest period raises RankFailure (one process finds
    it with the whole box at hand). Collective: every rank of ``comm`` must call
    it. ``comm`` None (or one rank) is exactly :func:`vantorix.smoothing_lengths`.
    ``stats``, when a dict, receives the rounds of ghost exchange and the ghosts
    received per round.
    """
    if _world.size_of(comm) <= 1:
        return api.smoothing_lengths(pos, n_neighbours, hmax, hsml, box=box, verbose=verbose,
                                     progress=progress, isolated=isolated)

    def check():
        p = api._positions(pos)
        k = api.V.as_int("n_neighbours", n_neighbours, minimum=1)
        h = api._hsml_array(hsml, len(p))
        if hmax is not None:
            api._hmax(hmax, np.zeros(3))
        L = None
        if box is not None:
            L = periodic.as_box(box)
            p = periodic.wrap(p, L, stacklevel=4)
        return p, k, h, L

    p, k, h, L = _world.together(comm, check)
    rows, _ = in_domains(comm, p, h, k, hmax, box=L, isolated=isolated, stats=stats)
    back = _world.together(comm, exchange, comm, {"h": rows["hsml"], "idx": rows["idx"]},
                           rows["src"])
    out = np.empty(len(p), dtype=np.float32)
    out[back["idx"]] = back["h"]
    return out

"""Smoothing lengths of particles spread over ranks, for the caller's own arrays."""

from __future__ import annotations

import numpy as np

from .. import pipeline
from .._binding import validate
from .._binding.mirror import MAX_POSITION_EXTENT
from ..pipeline import inputs
from ..pipeline.lengths import search_setup as setup_of
from ..periodic import Box
from . import ranks
from .decompose import decompose, origin
from .exchange import bounding_box, exchange, offsets
from .hsml import domain_lengths


def search_setup(comm, pos, hmax, box=None):
    """Global bounding box and the search one process would make
    (:class:`vantorix.pipeline.lengths.Search`); ``hmax`` checked, or None."""
    lo, hi = bounding_box(comm, pos)
    ranks.together(comm, validate.check_spread, "pos", hi - lo, MAX_POSITION_EXTENT)  # as one
    return lo, hi, setup_of(hi - lo, hmax, box)


def in_domains(comm, pos, hsml, k, hmax, *, box=None, isolated=None, stats=None, extra=None):
    """Decompose along the curve and compute the lengths there. Returns the domain
    rows (``pos``, ``hsml`` filled, ``gidx``, the rank ``src`` and row ``idx`` each
    came from, and ``extra``'s). ``hmax``: the checked cap, or None; ``box``: the
    :class:`vantorix.periodic.Box` whose cell holds ``pos`` (wrapped)."""
    n = len(pos)
    first, total = offsets(comm, n)
    lo, hi, setup = search_setup(comm, pos, hmax, box)
    cap, width = setup.cap, setup.width[1]
    if box is not None:  # as the one-process periodic search
        if k > total:  # fewer particles than neighbours wanted, however far one looks
            hsml = np.where(hsml == 0, np.float32(cap), hsml).astype(np.float32)
    rows = {"pos": pos, "hsml": hsml, "gidx": first + np.arange(n, dtype=np.int64)}
    rows.update(extra or {})
    rows = ranks.together(comm, decompose, comm, rows, lo, hi)
    if stats is not None:
        stats["domain"] = len(rows["pos"])
    held = [rows.pop("pos")]  # handed over: the search may hold them in its own buffer
    rows["hsml"] = ranks.together(comm, domain_lengths, comm, held, rows["hsml"], k, cap,
                                   width, lo, hi, box=box, isolated=isolated, stats=stats,
                                   own_lengths=True)  # the domain's rows are ours
    rows["pos"] = held.pop()
    # Where each row came from, once the search no longer needs the room.
    starts = np.concatenate([[0], np.cumsum(ranks.checked(comm).allgather(n))]).astype(np.int64)
    rows["src"], rows["idx"] = origin(starts, rows["gidx"])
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
    if ranks.size_of(comm) <= 1:
        return pipeline.smoothing_lengths(pos, n_neighbours, hmax, hsml, box=box, verbose=verbose,
                                          progress=progress, isolated=isolated)
    comm = ranks.checked(comm)
    # A failure anywhere on any rank reaches every rank at its next check.
    return ranks.together(comm, _on_ranks, comm, pos, n_neighbours, hmax, hsml, box, isolated,
                           stats)


def _on_ranks(comm, pos, n_neighbours, hmax, hsml, box, isolated, stats):
    def check():  # in the order one process checks
        p = inputs.positions(pos)
        k = inputs.neighbours(n_neighbours)
        h = inputs.lengths(hsml, len(p))
        cell = None
        if box is not None:
            cell = Box.of(box)
            p = cell.wrap(p, stacklevel=4)
        return p, k, h, inputs.cap(hmax), cell

    p, k, h, top, cell = ranks.together(comm, check)
    rows, _ = in_domains(comm, p, h, k, top, box=cell, isolated=isolated, stats=stats)
    back = ranks.together(comm, exchange, comm, {"h": rows["hsml"], "idx": rows["idx"]},
                           rows["src"])
    out = np.empty(len(p), dtype=np.float32)
    out[back["idx"]] = back["h"]
    return out

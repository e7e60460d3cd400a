"""Smoothing lengths of particles spread over ranks, for the caller's own arrays."""

from __future__ import annotations

import numpy as np

from .. import pipeline
from .._binding import domains, validate
from .._binding.mirror import MAX_POSITION_EXTENT
from ..pipeline import inputs
from ..pipeline.lengths import search_setup as setup_of
from ..periodic import Box
from . import ranks
from .decompose import decompose
from . import curve
from .exchange import allsum, bounding_box, exchange, offsets
from .hsml import domain_lengths


def search_setup(comm, pos, hmax, box=None):
    """Global bounding box and the search one process would make
    (:class:`vantorix.pipeline.lengths.Search`); ``hmax`` checked, or None."""
    lo, hi = bounding_box(comm, pos)
    ranks.together(comm, validate.check_spread, "pos", hi - lo, MAX_POSITION_EXTENT)  # as one
    return lo, hi, setup_of(hi - lo, hmax, box)


def in_domains(comm, pos, hsml, k, hmax, *, box=None, isolated=None, stats=None, extra=None,
               index=True):
    """Decompose along the curve and compute the lengths there. Returns the domain
    rows (``pos``, ``hsml`` filled, ``src`` the rank each came from, with
    ``index`` their global index ``gidx`` and row there ``idx``, and ``extra``'s).
    ``hmax``: the checked cap, or None; ``box``: the
    :class:`vantorix.periodic.Box` whose cell holds ``pos`` (wrapped). ``hsml``
    None: every length to be found (no array is sent for them).
    Without ``index`` the rows of one source rank are in its own particles'
    order along the curve (:func:`curve_order`), by which :func:`home` brings
    results back."""
    n = len(pos)
    first, total = offsets(comm, n)
    lo, hi, setup = search_setup(comm, pos, hmax, box)
    cap, width = setup.cap, setup.width[1]
    rows = {"pos": pos}
    if hsml is not None:
        rows["hsml"] = hsml
    if box is not None:  # as the one-process periodic search
        if k > total:  # fewer particles than neighbours wanted, however far one looks
            base = np.zeros(n, np.float32) if hsml is None else hsml
            rows["hsml"] = np.where(base == 0, np.float32(cap), base).astype(np.float32)
    if index:
        rows["gidx"] = first + np.arange(n, dtype=np.int64)
    rows.update(extra or {})
    del pos, hsml  # the rows go with the exchange: nothing else here holds them
    rows = ranks.together(comm, decompose, comm, rows, lo, hi, sources="src")
    if stats is not None:
        stats["domain"] = len(rows["pos"])
    held = [rows.pop("pos")]  # handed over: the search may hold them in its own buffer
    start = rows.pop("hsml") if "hsml" in rows else np.zeros(len(held[0]), dtype=np.float32)
    rows["hsml"] = ranks.together(comm, domain_lengths, comm, held, start, k, cap,
                                   width, lo, hi, box=box, isolated=isolated, stats=stats,
                                   own_lengths=True)  # the domain's rows are ours
    del start
    rows["pos"] = held.pop()
    if index:  # each row's place at its source, once the search no longer needs the room
        starts = np.concatenate([[0], np.cumsum(ranks.checked(comm).allgather(n))]).astype(np.int64)
        rows["idx"] = rows["gidx"] - starts[rows["src"]]
    return rows, cap


def curve_order(pos, lo, hi) -> np.ndarray:
    """This rank's rows in (curve key, row) order: the order in which its
    particles lie in the domains (rank by rank, each in its own order)."""
    return curve.order(pos, lo, hi)


def home(comm, values: dict, src, pos, lo, hi) -> dict:
    """Arrays of domain rows (``src`` their source ranks, rows of one source in
    its curve order) back at the ranks their particles came from, each in that
    rank's own order of ``pos``. Collective."""
    got = exchange(comm, values, src, consume=True)
    order = curve_order(pos, lo, hi)
    out = {}
    for name in list(got):
        arr = got.pop(name)
        out[name] = domains.scatter(arr, order, np.empty_like(arr))
    return out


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
        h, zeros = inputs.lengths_and_zeros(hsml, len(p))
        cell = None
        if box is not None:
            cell = Box.of(box)
            p = cell.wrap(p, stacklevel=4)
        return p, k, (None if zeros == len(p) else h), inputs.cap(hmax), cell

    p, k, h, top, cell = ranks.together(comm, check)
    if allsum(comm, [float(h is not None)])[0]:  # some given: every rank sends its own
        h = np.zeros(len(p), dtype=np.float32) if h is None else h
    lo, hi = bounding_box(comm, p)
    rows, _ = in_domains(comm, p, h, k, top, box=cell, isolated=isolated, stats=stats,
                         index=False)
    del h
    return ranks.together(comm, home, comm, {"h": rows.pop("hsml")}, rows.pop("src"), p,
                          lo, hi)["h"]

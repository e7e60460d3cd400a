"""Domains: contiguous, equally long ranges of the library's curve over the global
bounding box, found by a sample sort. Equal keys are ordered by the particles'
global index (their place in the file, ranks in order), as the library's stable
sort orders equal keys by index."""

from __future__ import annotations

import numpy as np

from . import curve
from .exchange import counts_of_ranges, exchange, exchange_rows, offsets

# Samples each rank contributes per rank for the splitters, counting at most this
# many ranks: every rank sorts all samples, so they must not grow as R^2 (the
# exact balance afterwards makes up for rougher splitters).
SAMPLES_PER_RANK = 32
SAMPLED_RANKS = 64


# Bits of a curve key: 10 per axis.
KEY_BITS = 3 * curve.BITS


def index_bits(total: int) -> int:
    """Low bits of the domain order that hold a global index below ``total``:
    up to 2^34 particles fit; ValueError beyond."""
    bits = max(int(total - 1).bit_length(), 1)
    if KEY_BITS + bits > 64:
        raise ValueError(f"{total} particles: the domain order holds at most 2^{64 - KEY_BITS}")
    return bits


def order_keys(key, gidx, total: int) -> np.ndarray:
    """One uint64 per particle that sorts as (curve key, global index): the key in
    the high bits, the index in as many low bits as ``total`` needs."""
    bits = index_bits(total)
    key = np.asarray(key, dtype=np.int64).astype(np.uint64)
    gidx = np.asarray(gidx, dtype=np.int64).astype(np.uint64)
    key <<= np.uint64(bits)
    key |= gidx
    return key


def origin(starts, gidx):
    """(rank, row there) of global indices, given each rank's first index (R + 1)."""
    src = np.searchsorted(starts, gidx, side="right") - 1
    return src, gidx - starts[src]


def decompose(comm, rows: dict, lo, hi, *, sources: str | None = None) -> dict:
    """Redistribute ``rows`` (a dict of arrays with one row per particle, in this
    rank's order; ``pos`` the float32 positions) so that rank r holds the r-th of
    R equal ranges of the curve order, sorted along it: by (curve key, global
    index), the global index of a row being its place in this rank's rows after
    those of the ranks before it. Counts differ by at most one between ranks.
    ``sources``: a name under which each row's sending rank is returned too."""
    size = comm.Get_size()
    first, total = offsets(comm, len(rows["pos"]))
    n = len(rows["pos"])
    shift = index_bits(total)

    # Sample sort: samples of every rank's keys give the splitters; the rows go to
    # the splitters' ranges unsorted and are sorted once where they arrive.
    take = min(n, SAMPLES_PER_RANK * min(size, SAMPLED_RANKS))
    picks = np.sort(np.random.default_rng(n).choice(n, size=take, replace=False)) if take else \
        np.zeros(0, dtype=np.int64)
    mine = order_keys(curve.keys(rows["pos"][picks], lo, hi), first + picks, total)
    pooled = np.sort(np.concatenate(comm.allgather(mine)))
    if len(pooled):
        splitters = pooled[(np.arange(1, size) * len(pooled)) // size]
    else:
        splitters = np.zeros(size - 1, dtype=np.uint64)
    # Each row's domain, the counts and whether the rows are grouped already, in
    # one pass: no per-row order key is kept.
    dest, counts, grouped = curve.domains_of(rows["pos"], lo, hi, shift, first, splitters)
    rows = exchange(comm, rows, dest, consume=True, sources=sources, counts=counts,
                    grouped=grouped)
    del dest
    # Rows arrive by sending rank in rank order, each rank's in its own order:
    # in global index order, so a stable sort by the curve key alone orders them
    # by (key, global index), as the splitters did.
    order = curve.order(rows["pos"], lo, hi)

    # Exact balance: in that order, move each row to the rank whose equal share
    # of the global positions holds it (mostly a few rows a boundary); the rows
    # kept are gathered into sorted place directly.
    first, total = offsets(comm, len(order))
    bounds = (np.arange(size + 1, dtype=np.int64) * total) // size
    return exchange_rows(comm, rows, order, counts_of_ranges(bounds, first, len(order)),
                         consume=True)

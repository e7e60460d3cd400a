"""Keys along the library's Peano-Hilbert curve, for cutting particles into
domains: 10 bits per axis over the global bounding box, cells and tables as
the library's own ordering uses them, so that a domain is a contiguous range
of the order in which the library walks the particles."""

from __future__ import annotations

import numpy as np

from .._binding.mirror import (PEANO_BITS, PEANO_QUADRANTS, PEANO_ROTX, PEANO_ROTXMAP, PEANO_ROTY,
                               PEANO_ROTYMAP, PEANO_SENSE)

BITS = PEANO_BITS

_QUADRANTS = np.array(PEANO_QUADRANTS, dtype=np.int64)
_ROTXMAP, _ROTYMAP, _ROTX, _ROTY = PEANO_ROTXMAP, PEANO_ROTYMAP, PEANO_ROTX, PEANO_ROTY
_SENSE = np.array(PEANO_SENSE, dtype=np.int64)


def _next_rotation() -> np.ndarray:
    """Rotation after each quadrant, from each rotation: the table walk folded."""
    out = np.empty((24, 8), dtype=np.int64)
    for rot in range(24):
        for quad in range(8):
            r = rot
            for _ in range(_ROTX[quad]):
                r = _ROTXMAP[r]
            for _ in range(_ROTY[quad]):
                r = _ROTYMAP[r]
            out[rot, quad] = r
    return out


def _state_tables():
    """The walk as one table lookup a level: state = rotation * 2 + (sense < 0), entry
    state * 8 + octant (bitx * 4 + bity * 2 + bitz) gives the key digit and the next
    state, exactly as the library's loop computes them."""
    nxt = _next_rotation()
    digit = np.empty(48 * 8, dtype=np.int64)
    state = np.empty(48 * 8, dtype=np.int16)
    for rot in range(24):
        for neg in range(2):
            for octant in range(8):
                quad = int(_QUADRANTS[rot, octant >> 2, (octant >> 1) & 1, octant & 1])
                e = (rot * 2 + neg) * 8 + octant
                digit[e] = 7 - quad if neg else quad
                flip = _SENSE[quad] < 0
                state[e] = nxt[rot, quad] * 2 + (neg ^ int(flip))
    return digit, state


_DIGIT, _STATE = _state_tables()


def keys_of_cells(x, y, z, bits: int = BITS) -> np.ndarray:
    """Curve keys of integer cells (arrays), as the library computes them."""
    x, y, z = (np.asarray(a, dtype=np.int64) for a in (x, y, z))
    key = np.zeros(np.broadcast(x, y, z).shape, dtype=np.int64)
    if bits <= 0:
        return key
    state = np.zeros(key.shape, dtype=np.int64)
    for level in range(bits - 1, -1, -1):
        entry = state * 8 + (((x >> level) & 1) << 2 | ((y >> level) & 1) << 1 | ((z >> level) & 1))
        key = key * 8 + _DIGIT[entry]
        state = _STATE[entry]
    return key


def cells(pos, lo, length) -> np.ndarray:
    """(N, 3) cells of float32 positions in the box from ``lo`` with side
    ``length`` (doubles), clamped and truncated as the library does."""
    p = np.asarray(pos, dtype=np.float32).astype(np.float64)
    if len(p) == 0 or length == 0:
        return np.zeros((len(p), 3), dtype=np.int64)
    scale = (1.0 / length) * 1023.0
    v = (p - np.asarray(lo, dtype=np.float64)) * scale
    with np.errstate(invalid="ignore"):
        v = np.where(v > 0, v, 0.0)
        v = np.where(v >= 1023.0, 1023.0, v)
    return v.astype(np.int64)


# Positions keyed at a time by the numpy form: its temporaries stay small.
BLOCK = 1 << 18


def _cube(lo, hi):
    lo = np.asarray(lo, dtype=np.float64)
    hi = np.asarray(hi, dtype=np.float64)
    return lo, float(np.max(hi - lo)) if len(lo) else 0.0


def keys(pos, lo, hi) -> np.ndarray:
    """Curve keys of positions within the bounding box lo..hi (per axis), in
    compiled parallel code (bit for bit :func:`keys_plain`)."""
    from .._binding import domains
    lo, length = _cube(lo, hi)
    return domains.curve_keys(pos, lo, length, _DIGIT, _STATE, BITS)


def order(pos, lo, hi) -> np.ndarray:
    """Rows of positions in curve key order, equal keys by row: the stable
    argsort of :func:`keys`, in compiled parallel code."""
    from .._binding import domains
    lo, length = _cube(lo, hi)
    return domains.curve_order(pos, lo, length, _DIGIT, _STATE, BITS)


def domains_of(pos, lo, hi, index_bits: int, first: int, splitters):
    """(dest, counts, grouped) of positions by the domain order, curve key <<
    ``index_bits`` | global index (``first`` + row), against ascending uint64
    ``splitters``: bit for bit ``np.searchsorted(splitters, order, side="right")``,
    with each domain's count and whether the rows are grouped by domain
    already, in one compiled parallel pass."""
    from .._binding import domains
    lo, length = _cube(lo, hi)
    return domains.domain_of(pos, lo, length, _DIGIT, _STATE, BITS, index_bits, first, splitters)


def keys_plain(pos, lo, hi) -> np.ndarray:
    """:func:`keys` in numpy."""
    lo, length = _cube(lo, hi)
    out = np.empty(len(pos), dtype=np.int64)
    for a in range(0, len(pos), BLOCK):
        c = cells(pos[a:a + BLOCK], lo, length)
        out[a:a + BLOCK] = keys_of_cells(c[:, 0], c[:, 1], c[:, 2])
    return out

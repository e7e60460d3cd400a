"""Keys along the library's Peano-Hilbert curve, for cutting particles into
domains: 10 bits per axis over the global bounding box, cells and tables as
the library's own ordering uses them, so that a domain is a contiguous range
of the order in which the library walks the particles."""

from __future__ import annotations

import numpy as np

BITS = 10

_QUADRANTS = np.array([
    [[[0, 7], [1, 6]], [[3, 4], [2, 5]]], [[[7, 4], [6, 5]], [[0, 3], [1, 2]]],
    [[[4, 3], [5, 2]], [[7, 0], [6, 1]]], [[[3, 0], [2, 1]], [[4, 7], [5, 6]]],
    [[[1, 0], [6, 7]], [[2, 3], [5, 4]]], [[[0, 3], [7, 4]], [[1, 2], [6, 5]]],
    [[[3, 2], [4, 5]], [[0, 1], [7, 6]]], [[[2, 1], [5, 6]], [[3, 0], [4, 7]]],
    [[[6, 1], [7, 0]], [[5, 2], [4, 3]]], [[[1, 2], [0, 3]], [[6, 5], [7, 4]]],
    [[[2, 5], [3, 4]], [[1, 6], [0, 7]]], [[[5, 6], [4, 7]], [[2, 1], [3, 0]]],
    [[[7, 6], [0, 1]], [[4, 5], [3, 2]]], [[[6, 5], [1, 2]], [[7, 4], [0, 3]]],
    [[[5, 4], [2, 3]], [[6, 7], [1, 0]]], [[[4, 7], [3, 0]], [[5, 6], [2, 1]]],
    [[[6, 7], [5, 4]], [[1, 0], [2, 3]]], [[[7, 0], [4, 3]], [[6, 1], [5, 2]]],
    [[[0, 1], [3, 2]], [[7, 6], [4, 5]]], [[[1, 6], [2, 5]], [[0, 7], [3, 4]]],
    [[[2, 3], [1, 0]], [[5, 4], [6, 7]]], [[[3, 4], [0, 7]], [[2, 5], [1, 6]]],
    [[[4, 5], [7, 6]], [[3, 2], [0, 1]]], [[[5, 2], [6, 1]], [[4, 3], [7, 0]]]], dtype=np.int64)
_ROTXMAP = [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 17, 18, 19, 16, 23, 20, 21, 22]
_ROTYMAP = [1, 2, 3, 0, 16, 17, 18, 19, 11, 8, 9, 10, 22, 23, 20, 21, 14, 15, 12, 13, 4, 5, 6, 7]
_ROTX = [3, 0, 0, 2, 2, 0, 0, 1]
_ROTY = [0, 1, 1, 2, 2, 3, 3, 0]
_SENSE = np.array([-1, -1, -1, 1, 1, -1, -1, -1], dtype=np.int64)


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


# Positions keyed at a time: the temporaries of a block stay small.
BLOCK = 1 << 18


def keys(pos, lo, hi) -> np.ndarray:
    """Curve keys of positions within the bounding box lo..hi (per axis)."""
    lo = np.asarray(lo, dtype=np.float64)
    hi = np.asarray(hi, dtype=np.float64)
    length = float(np.max(hi - lo)) if len(lo) else 0.0
    out = np.empty(len(pos), dtype=np.int64)
    for a in range(0, len(pos), BLOCK):
        c = cells(pos[a:a + BLOCK], lo, length)
        out[a:a + BLOCK] = keys_of_cells(c[:, 0], c[:, 1], c[:, 2])
    return out

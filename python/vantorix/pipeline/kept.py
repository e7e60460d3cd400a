"""Memory a render keeps for the next one, so that a call like the last lands
in pages already mapped. Every page the library touches for the first time
costs a page fault (4-5 us on a virtual machine, about a thousand of them
per 4 MB array), and the C heap hands freed memory back to the system
between calls: a fresh array per call would pay them all again.

Kept, each bounded:

* zeros for the quantity a caller does not give (the library only reads
  them), one read-only array whose views serve every call up to its length;
* arrays a render hands on in its :class:`Image` (the image arrays the
  library writes, whose views are the pictures, and the raised lengths),
  taken again only once nothing outside this module holds them: an Image
  still alive keeps its own;
* the copy of the positions a lengths search works in (the library
  permutes what it is given), taken again once its call has returned;
* the arrays a periodic render hands the library for the particles and
  their copies together (positions, masses, lengths), whose length changes
  with the copies a view draws: views of kept arrays with room to spare.
"""

from __future__ import annotations

import math
import sys
import threading

import numpy as np


#: Zeros kept for calls of up to this many particles (a larger call makes
#: its own); read-only zero pages take no memory of their own.
KEPT_ZEROS = 1 << 24

#: Arrays kept of each kind (the image pair, the raised lengths, the
#: positions a lengths search works in): at most
#: KEPT_SETS sets of up to KEPT_FLOATS floats an array (a caller that keeps
#: the previous image while it makes the next needs two).
KEPT_FLOATS = 1 << 22
KEPT_SETS = 2

#: Room a kept array of :func:`rows` is made with over the length asked
#: for, so that the next frame's few more copies land in it too.
ROWS_ROOM = 1 / 8

_lock = threading.Lock()
_zeros = np.zeros(0, dtype=np.float32)
_sets: dict[str, list[tuple[np.ndarray, ...]]] = {}


def _read_only(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


def is_zeros(a: np.ndarray) -> bool:
    """Whether ``a`` is (a view of) the kept zeros."""
    return a is _zeros or a.base is _zeros


def zeros(n: int) -> np.ndarray:
    """n float32 zeros, read-only (views of one kept array up to KEPT_ZEROS)."""
    global _zeros
    if n > KEPT_ZEROS:
        return _read_only(np.zeros(n, dtype=np.float32))
    with _lock:
        if len(_zeros) < n:
            _zeros = _read_only(np.zeros(max(n, min(2 * len(_zeros), KEPT_ZEROS)), dtype=np.float32))
        return _zeros[:n]


def _unheld(kept: list, i: int) -> bool:
    """Whether nothing but the pool holds set i (the only other reference
    counted is getrefcount's own argument)."""
    return all(sys.getrefcount(kept[i][j]) == 2 for j in range(len(kept[i])))


def _make_room(kept: list) -> None:
    """Room for one more set within the bounds: the oldest free set let
    go, else the oldest (whoever holds it keeps it)."""
    if len(kept) >= KEPT_SETS:
        free = [i for i in range(len(kept)) if _unheld(kept, i)]
        kept.pop(free[0] if free else 0)


def arrays(kind: str, shape: tuple, count: int = 1) -> tuple[np.ndarray, ...]:
    """``count`` writeable float32 arrays of ``shape`` that nothing else
    holds, of any values: a kept set of that kind and shape when one is free,
    else a new one, kept in place of a free set of another shape, else of the
    oldest (within the bounds)."""
    shape = tuple(int(x) for x in shape)
    if math.prod(shape) > KEPT_FLOATS:
        return tuple(np.empty(shape, dtype=np.float32) for _ in range(count))
    with _lock:
        kept = _sets.setdefault(kind, [])
        for i in range(len(kept)):
            if kept[i][0].shape == shape and len(kept[i]) == count and _unheld(kept, i):
                found = kept.pop(i)
                kept.append(found)  # the most recent last
                return found
        _make_room(kept)
        made = tuple(np.empty(shape, dtype=np.float32) for _ in range(count))
        kept.append(made)
        return made


def rows(kind: str, n: int, width: int = 1, count: int = 1) -> tuple[np.ndarray, ...]:
    """``count`` writeable float32 arrays of ``n`` rows of ``width`` (shape
    (n,) for width 1) that nothing else holds, of any values: views of a
    kept set of that kind at least that long when one is free, else of a new
    one made with :data:`ROWS_ROOM` to spare, kept in place of a free set
    too short, else of the oldest (within the bounds)."""
    n, width = int(n), int(width)
    shape = (n,) if width == 1 else (n, width)
    size = n * width
    if size > KEPT_FLOATS:
        return tuple(np.empty(shape, dtype=np.float32) for _ in range(count))
    with _lock:
        kept = _sets.setdefault("rows " + kind, [])
        for i in range(len(kept)):
            if kept[i][0].size >= size and len(kept[i]) == count and _unheld(kept, i):
                found = kept.pop(i)
                kept.append(found)  # the most recent last
                return tuple(a[:size].reshape(shape) for a in found)
        _make_room(kept)
        room = min(KEPT_FLOATS, size + int(size * ROWS_ROOM))
        made = tuple(np.empty(room, dtype=np.float32) for _ in range(count))
        kept.append(made)
        return tuple(a[:size].reshape(shape) for a in made)

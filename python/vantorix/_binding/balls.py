"""The compiled pass of the MPI lengths' second search (``front/balls.cpp``):
which positions lie in any of some balls, bit for bit
:func:`vantorix.mpi.hsml.in_balls_plain`."""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P, _I64, _I32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
_SIGNATURES = {"vtxf_in_balls": (None, [_P, _I64, _P, _P, _P, _I32, _P, _P, _P, _I32])}


def in_balls(p, centre, reach, start, glo, ghi, threads=0) -> np.ndarray:
    """Which float32 positions ``p`` lie within ``reach[j]`` of ``centre[j]`` (in
    double) for some ball j. The balls come in groups, rows ``start[g]`` to
    ``start[g + 1]``, each group's balls inside its box ``glo[g]..ghi[g]``."""
    q = np.ascontiguousarray(p, dtype=np.float32).reshape(-1, 3)
    c = np.ascontiguousarray(centre, dtype=np.float64).reshape(-1, 3)
    r = np.ascontiguousarray(reach, dtype=np.float64)
    s = np.ascontiguousarray(start, dtype=np.int64)
    lo = np.ascontiguousarray(glo, dtype=np.float64).reshape(-1, 3)
    hi = np.ascontiguousarray(ghi, dtype=np.float64).reshape(-1, 3)
    if (r.shape != (len(c),) or lo.shape != hi.shape or s.shape != (len(lo) + 1,)
            or s[0] != 0 or s[-1] != len(c) or np.any(np.diff(s) < 0)):
        raise ValueError("one reach per centre, groups of rows start..end in order, "
                         "one upper corner per lower")
    out = np.empty(len(q), dtype=np.bool_)
    front.declare(_SIGNATURES).vtxf_in_balls(q.ctypes.data, len(q), c.ctypes.data, r.ctypes.data,
                                             s.ctypes.data, len(lo), lo.ctypes.data,
                                             hi.ctypes.data, out.ctypes.data, threads)
    return out

"""The compiled passes of the MPI images (``front/bands.cpp``): the columns
each footprint may touch, with the work spread over the image's columns
(bit for bit :func:`vantorix.pipeline.passes.footprint_columns`), and the rows
each band of columns is sent."""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P, _I64, _I32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
_SIGNATURES = {
    "vtxf_band_columns": (None, [_P, _P, _P, _I64, _P, _I64, _I64, _I32, _P, _P, _P, _P, _I32]),
    "vtxf_band_rows": (_I32, [_P, _P, _P, _I64, _P, _I64, _P, _P, _P, _I32]),
}


def _lib():
    return front.declare(_SIGNATURES)


def columns(p, frame, h, depth, cap, extent, pixel, size, tan_x, half, flip, column_work=None,
            threads=0):
    """(first, last, work) of each footprint of positions ``p`` (float32) seen
    through the compiled ``frame``, lengths ``h``: int32 columns it may touch,
    one of slack either side, in the library's column order (``flip``), -1
    where it cannot touch the image; its work (2 h / pixel + 1)^2. The work is
    added, spread over each footprint's columns, to ``column_work`` (nx
    doubles, made when None; returned as the fourth item)."""
    q = np.ascontiguousarray(p, dtype=np.float32).reshape(-1, 3)
    hh = np.ascontiguousarray(h, dtype=np.float32)
    if len(hh) != len(q):
        raise ValueError("one length per position")
    nx, ny = int(size[0]), int(size[1])
    if column_work is None:
        column_work = np.zeros(nx, dtype=np.float64)
    near, far = float(depth[0]), float(depth[1])
    tol = 1e-6 * max(abs(near), abs(far), far - near)
    params = np.array([near, far, tol, float(cap) * (1 + 1e-6), float(extent[0]), float(extent[2]),
                       float(pixel), 2 * float(tan_x), float(half)], dtype=np.float64)
    n = len(q)
    first = np.empty(n, dtype=np.int32)
    last = np.empty(n, dtype=np.int32)
    work = np.empty(n, dtype=np.float64)
    _lib().vtxf_band_columns(q.ctypes.data, ctypes.byref(frame), hh.ctypes.data, n,
                             params.ctypes.data, nx, ny, int(bool(flip)), first.ctypes.data,
                             last.ctypes.data, work.ctypes.data, column_work.ctypes.data, threads)
    return first, last, work, column_work


def rows(first, last, work, cuts, threads=0):
    """(rows, counts, work per band): the indices of the footprints each band
    of columns ``cuts[b]..cuts[b + 1] - 1`` meets, band by band and in order
    within each, how many each band gets and the work they carry."""
    f = np.ascontiguousarray(first, dtype=np.int32)
    la = np.ascontiguousarray(last, dtype=np.int32)
    w = np.ascontiguousarray(work, dtype=np.float64)
    c = np.ascontiguousarray(cuts, dtype=np.int64)
    nb = len(c) - 1
    counts = np.zeros(nb, dtype=np.int64)
    work_of = np.zeros(nb, dtype=np.float64)
    lib = _lib()
    lib.vtxf_band_rows(f.ctypes.data, la.ctypes.data, w.ctypes.data, len(f), c.ctypes.data, nb,
                       counts.ctypes.data, work_of.ctypes.data, None, threads)
    out = np.empty(int(counts.sum()), dtype=np.int64)
    if lib.vtxf_band_rows(f.ctypes.data, la.ctypes.data, w.ctypes.data, len(f), c.ctypes.data, nb,
                          counts.ctypes.data, work_of.ctypes.data, out.ctypes.data, threads):
        raise RuntimeError("band rows: the two passes counted differently")
    return out, counts, work_of

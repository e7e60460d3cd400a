"""The compiled passes of the MPI domains (``front/domains.cpp``): curve keys
and which positions lie in any of some boxes, each bit for bit the numpy form
(:func:`vantorix.mpi.curve.keys`, :func:`vantorix.mpi.hsml.in_any_plain`,
:func:`vantorix.mpi.hsml.balls_inside_plain`)."""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P, _I64, _I32, _D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_double
_SIGNATURES = {
    "vtxf_curve_keys": (None, [_P, _I64, _P, _D, _P, _P, _I32, _P, _I32]),
    "vtxf_in_boxes": (None, [_P, _I64, _P, _P, _I32, _P, _I32]),
    "vtxf_balls_inside": (None, [_P, _P, _P, _I64, _D, _P, _P, _P, _P, _I32]),
    "vtxf_argsort_i64": (None, [_P, _I64, _P, _I32]),
    "vtxf_argsort_u64": (None, [_P, _I64, _P, _I32]),
}


def _lib():
    return front.declare(_SIGNATURES)


def _positions(p) -> np.ndarray:
    return np.ascontiguousarray(p, dtype=np.float32).reshape(-1, 3)


def curve_keys(p, lo, length, digit, state, bits, threads=0) -> np.ndarray:
    """int64 keys of float32 positions in the cube from ``lo`` with side ``length``."""
    q = _positions(p)
    lo = np.ascontiguousarray(lo, dtype=np.float64).reshape(3)
    d = np.ascontiguousarray(digit, dtype=np.int64)
    s = np.ascontiguousarray(state, dtype=np.int16)
    out = np.empty(len(q), dtype=np.int64)
    _lib().vtxf_curve_keys(q.ctypes.data, len(q), lo.ctypes.data, float(length), d.ctypes.data,
                           s.ctypes.data, int(bits), out.ctypes.data, threads)
    return out


def in_boxes(p, lo, hi, threads=0) -> np.ndarray:
    """Which positions lie in any of the closed boxes lo[j]..hi[j] ((B, 3) each)."""
    q = _positions(p)
    lo = np.ascontiguousarray(lo, dtype=np.float64).reshape(-1, 3)
    hi = np.ascontiguousarray(hi, dtype=np.float64).reshape(-1, 3)
    if lo.shape != hi.shape:
        raise ValueError("one upper corner per lower corner")
    out = np.empty(len(q), dtype=np.bool_)
    _lib().vtxf_in_boxes(q.ctypes.data, len(q), lo.ctypes.data, hi.ctypes.data, len(lo),
                         out.ctypes.data, threads)
    return out


def balls_inside(p, idx, c, slack, region, lo, hi, threads=0) -> np.ndarray:
    """Whether the ball of radius ``c[j] * slack`` (and 1e-30) about position
    ``idx[j]`` lies in the box ``lo[region[j]]..hi[region[j]]`` ((B, 3) each)."""
    q = _positions(p)
    ii = np.ascontiguousarray(idx, dtype=np.int64)
    cc = np.ascontiguousarray(c, dtype=np.float32)
    rr = np.ascontiguousarray(region, dtype=np.int64)
    lo = np.ascontiguousarray(lo, dtype=np.float64).reshape(-1, 3)
    hi = np.ascontiguousarray(hi, dtype=np.float64).reshape(-1, 3)
    if not (len(ii) == len(cc) == len(rr)) or lo.shape != hi.shape:
        raise ValueError("one radius and one region per ball, one upper corner per lower")
    for a, top in ((ii, len(q)), (rr, len(lo))):
        if len(a) and (a.min() < 0 or a.max() >= top):
            raise IndexError("balls_inside: index out of range")
    out = np.empty(len(ii), dtype=np.bool_)
    _lib().vtxf_balls_inside(q.ctypes.data, ii.ctypes.data, cc.ctypes.data, len(ii), float(slack),
                             rr.ctypes.data, lo.ctypes.data, hi.ctypes.data, out.ctypes.data,
                             threads)
    return out


def argsort(key, threads=0) -> np.ndarray:
    """``np.argsort(key, kind="stable")`` of int64 or uint64 ``key``, by the team."""
    k = np.ascontiguousarray(key)
    if k.dtype not in (np.int64, np.uint64) or k.ndim != 1:
        raise TypeError("argsort takes a 1-d int64 or uint64 array")
    out = np.empty(len(k), dtype=np.int64)
    fn = _lib().vtxf_argsort_i64 if k.dtype == np.int64 else _lib().vtxf_argsort_u64
    fn(k.ctypes.data, len(k), out.ctypes.data, threads)
    return out

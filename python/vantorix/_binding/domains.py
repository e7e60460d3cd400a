"""The compiled passes of the MPI domains (``front/domains.cpp``): curve keys,
which positions lie in any of some boxes, sorts and row moves, each bit for
bit the numpy form
(:func:`vantorix.mpi.curve.keys`, :func:`vantorix.mpi.hsml.in_any_plain`,
:func:`vantorix.mpi.hsml.balls_inside_plain`)."""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P, _I64, _I32, _D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_double
_SIGNATURES = {
    "vtxf_curve_keys": (None, [_P, _I64, _P, _D, _P, _P, _I32, _P, _I32]),
    "vtxf_curve_order": (None, [_P, _I64, _P, _D, _P, _P, _I32, _P, _I32]),
    "vtxf_in_boxes": (None, [_P, _I64, _P, _P, _I32, _P, _I32]),
    "vtxf_balls_inside": (None, [_P, _P, _P, _I64, _D, _P, _P, _P, _P, _I32]),
    "vtxf_argsort_i64": (None, [_P, _I64, _P, _I32]),
    "vtxf_argsort_u64": (None, [_P, _I64, _P, _I32]),
    "vtxf_argsort_bits": (None, [_P, _I32, _I64, _I32, _P, _I32]),
    "vtxf_domain_of": (_I32, [_P, _I64, _P, _D, _P, _P, _I32, _I32, _I64, _P, _I32, _P, _P, _I32]),
    "vtxf_gather_rows": (_I32, [_P, _I64, _I64, _P, _I64, _P, _I32]),
    "vtxf_scatter_rows": (_I32, [_P, _I64, _I64, _P, _I64, _P, _I32]),
    "vtxf_copy_bytes": (None, [_P, _I64, _P, _I32]),
}


def _lib():
    return front.declare(_SIGNATURES)


def _positions(p) -> np.ndarray:
    return np.ascontiguousarray(p, dtype=np.float32).reshape(-1, 3)


def _curve_call(fn, p, lo, length, digit, state, bits, threads):
    """One int64 a position from a pass over the curve (keys or their order)."""
    q = _positions(p)
    lo = np.ascontiguousarray(lo, dtype=np.float64).reshape(3)
    d = np.ascontiguousarray(digit, dtype=np.int64)
    s = np.ascontiguousarray(state, dtype=np.int16)
    out = np.empty(len(q), dtype=np.int64)
    fn(q.ctypes.data, len(q), lo.ctypes.data, float(length), d.ctypes.data, s.ctypes.data,
       int(bits), out.ctypes.data, threads)
    return out


def curve_keys(p, lo, length, digit, state, bits, threads=0) -> np.ndarray:
    """int64 keys of float32 positions in the cube from ``lo`` with side ``length``."""
    return _curve_call(_lib().vtxf_curve_keys, p, lo, length, digit, state, bits, threads)


def curve_order(p, lo, length, digit, state, bits, threads=0) -> np.ndarray:
    """``np.argsort(curve_keys(...), kind="stable")``, in one compiled call."""
    if not 0 <= bits <= 10:
        raise ValueError("curve_order takes keys of at most 30 bits")
    return _curve_call(_lib().vtxf_curve_order, p, lo, length, digit, state, bits, threads)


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


def argsort_bits(key, bits: int, threads=0) -> np.ndarray:
    """``np.argsort(key, kind="stable")`` of integer ``key`` all in 0..2^bits - 1,
    by radix passes of the team (uint16, int32 and int64 keys read as they are)."""
    k = np.asarray(key)
    if k.dtype not in (np.uint16, np.int32, np.int64):
        k = k.astype(np.int64)
    k = np.ascontiguousarray(k)
    if k.ndim != 1 or not 0 <= bits <= 62:
        raise ValueError("argsort_bits takes a 1-d array and 0..62 bits")
    if len(k) and (k.min() < 0 or int(k.max()) >> bits):
        raise ValueError(f"argsort_bits: a key outside 0..2^{bits} - 1")
    out = np.empty(len(k), dtype=np.int64)
    _lib().vtxf_argsort_bits(k.ctypes.data, k.itemsize, len(k), int(bits), out.ctypes.data,
                             threads)
    return out


def domain_of(p, lo, length, digit, state, bits, index_bits, first, splitters, threads=0):
    """(dest, counts, grouped) of float32 positions: dest (int32) the number of
    ``splitters`` (ascending uint64) at or below each position's place in the
    domain order, curve key << index_bits | (first + row), as
    ``np.searchsorted(splitters, order, side="right")``; counts the positions
    each of the len(splitters) + 1 domains gets; grouped whether dest never
    decreases."""
    q = _positions(p)
    lo = np.ascontiguousarray(lo, dtype=np.float64).reshape(3)
    d = np.ascontiguousarray(digit, dtype=np.int64)
    s = np.ascontiguousarray(state, dtype=np.int16)
    sp = np.ascontiguousarray(splitters, dtype=np.uint64).reshape(-1)
    if 3 * bits + index_bits > 64 or index_bits < 0 or len(sp) >= 2**31 - 1:
        raise ValueError("domain_of: the order does not fit 64 bits")
    if len(sp) > 1 and np.any(sp[1:] < sp[:-1]):
        raise ValueError("domain_of: splitters must ascend")
    dest = np.empty(len(q), dtype=np.int32)
    counts = np.zeros(len(sp) + 1, dtype=np.int64)
    grouped = _lib().vtxf_domain_of(q.ctypes.data, len(q), lo.ctypes.data, float(length),
                                    d.ctypes.data, s.ctypes.data, int(bits), int(index_bits),
                                    int(first), sp.ctypes.data, len(sp), dest.ctypes.data,
                                    counts.ctypes.data, threads)
    return dest, counts, bool(grouped)


def _rows(a):
    a = np.ascontiguousarray(a)
    return a, (a.itemsize * int(np.prod(a.shape[1:], dtype=np.int64)) if a.ndim else 0)


def _moved(fn, s, size, rows, idx, out, threads) -> bool:
    """Rows moved by ``fn`` (gather or scatter), the indices checked as they go
    against ``rows``; True where one lies outside them."""
    if not len(idx):
        return False
    if not size:  # rows of no bytes: nothing to move, the indices checked alone
        return bool(idx.min() < 0 or idx.max() >= rows)
    return fn(s.ctypes.data, size, rows, idx.ctypes.data, len(idx), out.ctypes.data,
              threads) != 0


def gather(src, index, threads=0, out=None) -> np.ndarray:
    """``src[index]`` (rows along the first axis) of any contiguous array (into
    ``out`` when given: contiguous, of ``src``'s rows, one a row of index)."""
    s, size = _rows(src)
    idx = np.ascontiguousarray(index, dtype=np.int64)
    if s.ndim == 0 or idx.ndim != 1:
        raise ValueError("gather takes an array of rows and a 1-d index")
    if out is None:
        out = np.empty((len(idx),) + s.shape[1:], dtype=s.dtype)
    elif (out.shape != (len(idx),) + s.shape[1:] or out.dtype != s.dtype
          or not out.flags.c_contiguous or not out.flags.writeable):
        raise ValueError("gather: out must be contiguous, of src's rows, one a row of index")
    if _moved(_lib().vtxf_gather_rows, s, size, len(s), idx, out, threads):
        raise IndexError("gather: index out of range")
    return out


def copy_rows(src, out, threads=0) -> np.ndarray:
    """``out[...] = src`` of two contiguous arrays of the same shape and type, by
    the team."""
    s = np.ascontiguousarray(src)
    if (out.shape != s.shape or out.dtype != s.dtype or not out.flags.c_contiguous
            or not out.flags.writeable):
        raise ValueError("copy_rows: out must be contiguous and of src's shape and type")
    if s.nbytes:
        _lib().vtxf_copy_bytes(s.ctypes.data, s.nbytes, out.ctypes.data, threads)
    return out


def scatter(src, index, out, threads=0) -> np.ndarray:
    """``out[index] = src`` (rows along the first axis), ``index`` a permutation of
    some of ``out``'s rows, ``out`` contiguous of ``src``'s type."""
    s, size = _rows(src)
    idx = np.ascontiguousarray(index, dtype=np.int64)
    if (idx.ndim != 1 or len(idx) != len(s) or out.dtype != s.dtype or out.shape[1:] != s.shape[1:]
            or not out.flags.c_contiguous or not out.flags.writeable):
        raise ValueError("scatter: one index per row, out contiguous and of src's rows")
    if _moved(_lib().vtxf_scatter_rows, s, size, len(out), idx, out, threads):
        raise IndexError("scatter: index out of range")  # out holds the rows in range
    return out

"""Exact sums of float64 values (``front/exact_sum.cpp``): the same total
whatever the order of the terms, the threads or the MPI ranks that add them.

A sum comes in two steps: :func:`limbs` gives the exact partial sum of some
terms as integers, which add exactly (over ranks too, as int64); :func:`value`
rounds a total of them once, to the nearest float64 (ties to even).
"""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P, _I64, _I32 = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int
_SIGNATURES = {
    "vtxf_sum_limbs": (_I32, []),
    "vtxf_sum_low_exponent": (_I32, []),
    "vtxf_exact_sum": (None, [_P, _I64, _P, _P, _P, _I32]),
}
_ready = {}  # the library's limb count and lowest exponent, read once


def _lib():
    lib = front.declare(_SIGNATURES)
    if not _ready:
        _ready.update(limbs=lib.vtxf_sum_limbs(), low=lib.vtxf_sum_low_exponent())
    return lib


def limbs(values, where=None, threads=0) -> np.ndarray:
    """The exact sum of ``values`` (where ``where`` holds) as int64: the limbs,
    then the counts of NaN, +inf and -inf."""
    lib = _lib()
    a = np.ascontiguousarray(values, dtype=np.float64).ravel()
    w = None if where is None else np.ascontiguousarray(where, dtype=np.bool_).ravel()
    if w is not None and w.shape != a.shape:
        raise ValueError("where must match values")
    out = np.empty(_ready["limbs"] + 3, dtype=np.int64)
    lib.vtxf_exact_sum(a.ctypes.data, a.size, None if w is None else w.ctypes.data,
                       out.ctypes.data, out[_ready["limbs"]:].ctypes.data, threads)
    return out


def value(total) -> float:
    """The float64 nearest the exact sum that :func:`limbs` results add up to."""
    _lib()
    t = np.asarray(total, dtype=np.int64)
    nan, pos_inf, neg_inf = (int(c) for c in t[_ready["limbs"]:])
    if nan or (pos_inf and neg_inf):
        return float("nan")
    if pos_inf or neg_inf:
        return float("inf") if pos_inf else float("-inf")
    exact = sum(int(v) << (32 * i) for i, v in enumerate(t[:_ready["limbs"]]))
    try:  # int over int rounds correctly
        return exact / (1 << -_ready["low"])
    except OverflowError:
        return float("inf") if exact > 0 else float("-inf")


def exact_sum(values, where=None) -> float:
    """The correctly rounded sum of ``values`` (where ``where`` holds)."""
    return value(limbs(values, where))

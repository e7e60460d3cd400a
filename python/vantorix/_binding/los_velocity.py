"""Each particle's velocity along its own line of sight from a perspective
camera (``front/los_velocity.cpp``), in one compiled pass."""

from __future__ import annotations

import ctypes

import numpy as np

from . import front

_P = ctypes.c_void_p
_SIGNATURES = {"vtxf_los_velocity": (None, [_P, _P, ctypes.c_int, ctypes.c_int64, _P, _P, _P, _P,
                                             ctypes.c_int])}


def _function():
    return front.declare(_SIGNATURES).vtxf_los_velocity


def los_velocity(pos, vel, camera, bulk=(0.0, 0.0, 0.0), box=None, threads=0) -> np.ndarray:
    """(N,) float32: ``(vel - bulk) . r / |r|`` with ``r`` from ``camera`` to each of
    ``pos`` (its nearest periodic image in ``box``, three lengths, when given); 0
    for a particle at the camera. ``vel``: float32 or float64 (N, 3)."""
    p = np.ascontiguousarray(pos, dtype=np.float32).reshape(-1, 3)
    v = np.asarray(vel)
    v = np.ascontiguousarray(v, dtype=np.float64 if v.dtype == np.float64 else np.float32)
    if v.shape != p.shape:
        raise ValueError(f"velocities of shape {v.shape} do not match positions {p.shape}")
    c, b = (np.ascontiguousarray(x, dtype=np.float64).reshape(3) for x in (camera, bulk))
    L = None if box is None else np.ascontiguousarray(np.broadcast_to(
        np.asarray(box, dtype=np.float64), (3,)))
    out = np.empty(len(p), dtype=np.float32)
    _function()(p.ctypes.data, v.ctypes.data, int(v.dtype == np.float64), len(p), c.ctypes.data,
                b.ctypes.data, None if L is None else L.ctypes.data, out.ctypes.data, int(threads))
    return out

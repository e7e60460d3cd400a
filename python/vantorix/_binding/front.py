"""The front end's compiled per-particle passes: ``libvantorix_front.so``.

What the package must know about every particle before it calls the library
(the lengths an image draws, which particles and periodic copies a view
reaches, the ghosts of a periodic search, the argument scans) is computed by
this small parallel library, built by the same CMake as ``libvantorix.so``
and installed beside it. Each function here takes and returns numpy arrays
and gives bit for bit what the plain numpy form gives (``tests/
test_front.py`` holds them side by side), at any thread count.

``threads`` is the team size of one call; 0 (the default) takes the OpenMP
default, the library's own (``OMP_NUM_THREADS``).
"""

from __future__ import annotations

import ctypes
import os
import threading
from contextlib import contextmanager
from dataclasses import dataclass

import numpy as np

from . import lib as _lib

LIBRARY_NAME = "libvantorix_front.so"


class HelpersNotFoundError(_lib.LibraryNotFoundError):
    """No libvantorix_front.so where the package looks for it."""


def candidate_paths() -> list[tuple[str, str]]:
    """The places searched, in order: beside the library in use, beside the
    package, the source tree's build folder."""
    places = []
    try:
        places.append(("beside the library", os.path.join(os.path.dirname(_lib.library_path()),
                                                          LIBRARY_NAME)))
    except _lib.LibraryNotFoundError:
        pass
    return places + _lib.package_places(LIBRARY_NAME)


_P, _I64, _I32, _D, _F = ctypes.c_void_p, ctypes.c_int64, ctypes.c_int, ctypes.c_double, ctypes.c_float


class _Frame(ctypes.Structure):
    _fields_ = [("position", _F * 3), ("perspective", ctypes.c_int32), ("direction", _D * 3),
                ("x_axis", _D * 3), ("y_axis", _D * 3)]


class _Image(ctypes.Structure):
    _fields_ = [(name, _D) for name in ("near", "far", "cap", "x0", "y0", "pixel", "nx", "ny",
                                        "tan2", "hmin_scale", "reach")]


class _Raise(ctypes.Structure):
    _fields_ = [("floor", _F), ("factor", _D)]


class _View(ctypes.Structure):
    _fields_ = [(name, _D) for name in ("x0", "x1", "y0", "y1", "near", "far", "pad", "pixel", "cap")]


_SIGNATURES = {
    "vtxf_block_size": (_I64, []),
    "vtxf_blocks": (_I64, [_I64]),
    "vtxf_max_threads": (_I32, []),
    "vtxf_set_threads": (None, [_I32]),
    "vtxf_f64_to_f32": (_I64, [_P, _I64, _P, _I32]),
    "vtxf_copy_f32": (None, [_P, _I64, _P, _I32]),
    "vtxf_fill_f32": (None, [_P, _I64, _F, _I32]),
    "vtxf_gather_f32": (None, [_P, _P, _I64, _I32, _P, _I32]),
    "vtxf_scan_values": (None, [_P, _I64, _I32, _P]),
    "vtxf_copy_scan": (None, [_P, _I64, _P, _I32, _P]),
    "vtxf_scan_positions": (_I64, [_P, _I64, _I32, _P, _P]),
    "vtxf_cap_lengths": (None, [_P, _I64, _F, _P, _I32]),
    "vtxf_zero_mask": (None, [_P, _I64, _P, _I32]),
    "vtxf_max_f32": (_F, [_P, _I64, _I32]),
    "vtxf_depth": (None, [_P, _I64, _P, _P, _I32]),
    "vtxf_project": (None, [_P, _I64, _P, _P, _I32]),
    "vtxf_frame_range": (None, [_P, _I64, _P, _I32, _P, _I32]),
    "vtxf_draw_pass": (_I64, [_P, _P, _I64, _P, _P, _P, _P, _P, _I32]),
    "vtxf_picture_channels": (None, [_P, _I64, _I64, _I32, _F, _P, _P, _I32]),
    "vtxf_picture_in_place": (None, [_P, _F, _P, _I64, _I64, _I32, _I32]),
    "vtxf_wrap_scan": (None, [_P, _I64, _P, _I32, _P]),
    "vtxf_wrap": (None, [_P, _I64, _P, _P, _P, _I32]),
    "vtxf_ghosts_count": (_I64, [_P, _I64, _P, _P, _P, _P, _I32]),
    "vtxf_ghosts_fill": (_I32, [_P, _I64, _P, _P, _P, _P, _P, _P, _P, _P, _I32]),
    "vtxf_shifted": (None, [_P, _P, _P, _P, _I64, _P, _I32]),
    "vtxf_accept_count": (_I64, [_P, _P, _P, _I64, _P, _P, _P, _P, _I32]),
    "vtxf_accept_fill": (_I32, [_P, _I64, _F, _P, _P, _P, _P, _I32]),
    "vtxf_cover_count": (_I64, [_P, _I64, _P, _P, _I32, _P, _P, _P, _P, _P, _P, _I32]),
    "vtxf_cover_fill": (_I32, [_P, _I64, _P, _P, _I32, _P, _P, _P, _P, _P, _P, _P, _P, _P, _I32]),
    "vtxf_cover_grid": (_I32, [_P, _P, _I64, _P, _P, _I32]),
    "vtxf_around": (None, [_P, _I64, _P, _I64, _P, _P, _I32]),
    "vtxf_copies_count": (_I64, [_P, _P, _I64, _P, _P, _I32, _P, _P, _P, _P, _P, _I32]),
    "vtxf_copies_fill": (_I32, [_P, _P, _I64, _P, _P, _I32, _P, _P, _P, _P, _P, _P, _P, _P, _P, _I32]),
}

_lock = threading.Lock()
_loaded = None


def library_path() -> str:
    """Absolute path of the helpers that calls use.

    Raises:
        HelpersNotFoundError: listing every place searched.
    """
    return _lib.first_file(
        candidate_paths(), HelpersNotFoundError, f"{LIBRARY_NAME}, the package's compiled helpers",
        "Build them with ./run build (from a checkout), or reinstall the package with "
        "pip install ./python, which builds both libraries.")


def _lib_handle():
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                lib = ctypes.CDLL(library_path(), mode=os.RTLD_NOW | os.RTLD_LOCAL)
                for name, (res, args) in _SIGNATURES.items():
                    fn = getattr(lib, name)
                    fn.restype, fn.argtypes = res, args
                _loaded = lib
    return _loaded


@contextmanager
def team_at_most(n: int):
    """Library calls made in the block (from this thread, in this process)
    use at most ``n`` threads: for calls too small to share among a large
    team, whose every step would wait for its slowest member."""
    lib = _lib_handle()
    before = lib.vtxf_max_threads()
    if n >= before:
        yield
        return
    lib.vtxf_set_threads(max(1, n))
    try:
        yield
    finally:
        lib.vtxf_set_threads(before)


_declared: set = set()


def declare(signatures: dict):
    """The helpers' handle with every function of ``signatures`` (name:
    (restype, argtypes)) declared, each once, under the loading lock: the
    passes that keep their signatures in modules of their own."""
    lib = _lib_handle()
    if not _declared.issuperset(signatures):
        with _lock:
            for name, (res, args) in signatures.items():
                if name not in _declared:
                    fn = getattr(lib, name)
                    fn.restype, fn.argtypes = res, args
                    _declared.add(name)
    return lib


def _ptr(a):
    return None if a is None else a.ctypes.data


def _f32(a, shape=None) -> np.ndarray:
    out = np.ascontiguousarray(a, dtype=np.float32)
    if shape is not None and out.shape != shape:
        raise ValueError(f"expected shape {shape}, got {out.shape}")
    return out


def _f64(a, shape=None) -> np.ndarray:
    out = np.ascontiguousarray(a, dtype=np.float64)
    if shape is not None and out.shape != shape:
        raise ValueError(f"expected shape {shape}, got {out.shape}")
    return out


def _positions(p) -> np.ndarray:
    return _f32(p).reshape(-1, 3)


def _counts(n, ncat) -> np.ndarray:
    return np.empty((max(_lib_handle().vtxf_blocks(n), 1), ncat), dtype=np.int64)


def _marks(blocks) -> np.ndarray:
    """A selection's marks: a bit a particle, whole words a block."""
    return np.empty(blocks * (_lib_handle().vtxf_block_size() // 64), dtype=np.uint64)


def _filled(status):
    if status != 0:
        raise RuntimeError("internal error: an array changed while the particles were selected")


# --------------------------------------------------------------------------- arrays

def to_float32(a, threads=0) -> tuple[np.ndarray, int]:
    """(a as float32, how many finite values lie beyond the float range)."""
    src = _f64(a)
    out = np.empty(src.shape, dtype=np.float32)
    beyond = _lib_handle().vtxf_f64_to_f32(_ptr(src), src.size, _ptr(out), threads)
    return out, int(beyond)


def copy(a, out=None, threads=0) -> np.ndarray:
    """A copy of float32 ``a`` (into ``out`` when given)."""
    src = _f32(a)
    if out is None:
        out = np.empty(src.shape, dtype=np.float32)
    elif out.size != src.size or out.dtype != np.float32 or not out.flags.c_contiguous:
        raise ValueError("out must be a contiguous float32 array of a's size")
    _lib_handle().vtxf_copy_f32(_ptr(src), src.size, _ptr(out), threads)
    return out


def full(n, value, threads=0) -> np.ndarray:
    """``np.full(n, value, float32)``."""
    return fill(np.empty(int(n), dtype=np.float32), value, threads)


def fill(out, value, threads=0) -> np.ndarray:
    """``out[:] = value`` for a contiguous float32 ``out``."""
    if out.dtype != np.float32 or not out.flags.c_contiguous or not out.flags.writeable:
        raise ValueError("out must be a writeable contiguous float32 array")
    _lib_handle().vtxf_fill_f32(_ptr(out), out.size, float(np.float32(value)), threads)
    return out


def gather(src, index, out=None, threads=0) -> np.ndarray:
    """``src[index]`` for a float32 (N,) or (N, 3) ``src``."""
    s = _f32(src)
    idx = np.ascontiguousarray(index, dtype=np.int64)
    width = 1 if s.ndim == 1 else s.shape[1]
    if len(idx) and (idx.min() < 0 or idx.max() >= len(s)):
        raise IndexError("gather: index out of range")
    shape = (len(idx),) + s.shape[1:]
    if out is None:
        out = np.empty(shape, dtype=np.float32)
    elif out.shape != shape or out.dtype != np.float32 or not out.flags.c_contiguous:
        raise ValueError(f"out must be a contiguous float32 array of shape {shape}")
    _lib_handle().vtxf_gather_f32(_ptr(s), _ptr(idx), len(idx), width, _ptr(out), threads)
    return out


@dataclass(frozen=True)
class ValueScan:
    """What one pass over a float32 array found."""

    nonfinite: int
    negative: int
    first_negative: int  # -1: none
    zeros: int


def scan_values(a, threads=0) -> ValueScan:
    """Non-finite, negative (the first by index) and zero values of ``a``."""
    s = _f32(a)
    out = np.empty(4, dtype=np.int64)
    _lib_handle().vtxf_scan_values(_ptr(s), s.size, threads, _ptr(out))
    return ValueScan(*(int(v) for v in out))


def copy_scan(a, threads=0) -> tuple[np.ndarray, ValueScan]:
    """(a copy of float32 ``a``, :func:`scan_values` of it), in one pass."""
    s = _f32(a)
    dst = np.empty(s.shape, dtype=np.float32)
    out = np.empty(4, dtype=np.int64)
    _lib_handle().vtxf_copy_scan(_ptr(s), s.size, _ptr(dst), threads, _ptr(out))
    return dst, ValueScan(*(int(v) for v in out))


def scan_positions(p, threads=0) -> tuple[int, np.ndarray, np.ndarray]:
    """(non-finite coordinates, per-axis smallest, largest) of (N, 3)
    float32 positions; the extremes hold over the finite ones."""
    q = _positions(p)
    lo, hi = np.empty(3, dtype=np.float32), np.empty(3, dtype=np.float32)
    bad = _lib_handle().vtxf_scan_positions(_ptr(q), len(q), threads, _ptr(lo), _ptr(hi))
    return int(bad), lo, hi


def cap_lengths(h, cap, where=None, threads=0) -> np.ndarray:
    """``np.minimum(h, float32(cap), out=h, where=where)`` on float32 ``h`` in place."""
    if h.dtype != np.float32 or not h.flags.c_contiguous or not h.flags.writeable:
        raise ValueError("h must be a writeable contiguous float32 array")
    w = None if where is None else np.ascontiguousarray(where, dtype=np.bool_)
    if w is not None and w.shape != h.shape:
        raise ValueError("where must match h")
    _lib_handle().vtxf_cap_lengths(_ptr(h), h.size, float(np.float32(cap)),
                                   None if w is None else w.ctypes.data, threads)
    return h


def zero_mask(a, threads=0) -> np.ndarray:
    """``a == 0`` for float32 ``a``."""
    s = _f32(a)
    out = np.empty(s.shape, dtype=np.bool_)
    _lib_handle().vtxf_zero_mask(_ptr(s), s.size, _ptr(out), threads)
    return out


def max_value(a, threads=0) -> float:
    """``float(a.max(initial=0))`` for float32 ``a``."""
    s = _f32(a)
    return float(_lib_handle().vtxf_max_f32(_ptr(s), s.size, threads))


# --------------------------------------------------------------------------- camera frame

def frame(position, direction, x_axis, y_axis, perspective) -> _Frame:
    """The camera for the passes below: its position (held in float32) and
    the library's unit direction and image axes."""
    f = _Frame()
    f.position[:] = [float(v) for v in np.asarray(position, dtype=np.float32)]
    f.perspective = bool(perspective)
    for name, v in (("direction", direction), ("x_axis", x_axis), ("y_axis", y_axis)):
        getattr(f, name)[:] = [float(x) for x in np.asarray(v, dtype=np.float64)]
    return f


def depth(p, f: _Frame, threads=0) -> np.ndarray:
    """Depth of each position along the viewing direction (Camera.depth)."""
    q = _positions(p)
    out = np.empty(len(q), dtype=np.float64)
    _lib_handle().vtxf_depth(_ptr(q), len(q), ctypes.byref(f), _ptr(out), threads)
    return out


def project(p, f: _Frame, threads=0) -> np.ndarray:
    """(N, 2) image-plane coordinates (Camera.project)."""
    q = _positions(p)
    out = np.empty((len(q), 2), dtype=np.float64)
    _lib_handle().vtxf_project(_ptr(q), len(q), ctypes.byref(f), _ptr(out), threads)
    return out


def frame_range(p, f: _Frame, with_uv=False, threads=0) -> tuple:
    """(zmin, zmax) of the depths, and with ``with_uv`` (orthographic) also
    (umin, umax, vmin, vmax) of the image-plane coordinates. N > 0."""
    q = _positions(p)
    if not len(q):
        raise ValueError("frame_range needs at least one particle")
    out = np.empty(6, dtype=np.float64)
    _lib_handle().vtxf_frame_range(_ptr(q), len(q), ctypes.byref(f), int(bool(with_uv)),
                                   _ptr(out), threads)
    return tuple(float(v) for v in (out if with_uv else out[:2]))


# --------------------------------------------------------------------------- drawing

def image(near, far, cap, x0, y0, pixel, nx, ny, tan2, hmin_scale, reach) -> _Image:
    """An image for :func:`draw_pass` (see front/vantorix_front.h)."""
    return _Image(float(near), float(far), float(cap), float(x0), float(y0), float(pixel),
                  float(nx), float(ny), float(tan2), float(hmin_scale), float(reach))


def draw_pass(p, h, f: _Frame, im: _Image, floor=None, factor=0.0, out=None, threads=0):
    """One pass over the particles an image draws: (lengths drawn, their
    largest (at least 0), particles whose footprint reaches the image,
    kernel evaluations).

    With ``floor`` (not None) the lengths are raised first: ``max(h, floor)``
    orthographic, ``max(h, round_up_f32(factor * own pixel))`` in
    perspective, the own pixel ``im.tan2 * depth / im.nx`` (0 behind the
    camera), into ``out`` (a new array by default; may be ``h``). Without,
    the lengths drawn are ``h`` itself and the largest is 0. The footprints
    take the lengths drawn capped at ``im.cap``.
    """
    q = _positions(p)
    hh = _f32(h, (len(q),))
    r = None
    if floor is not None:
        r = _Raise(float(np.float32(floor)), float(factor))
        if out is None:
            out = np.empty(len(q), dtype=np.float32)
        elif out.shape != (len(q),) or out.dtype != np.float32 or not out.flags.c_contiguous:
            raise ValueError("out must be a contiguous float32 array, one entry per particle")
    res = np.zeros(2, dtype=np.float64)
    count = _lib_handle().vtxf_draw_pass(_ptr(q), _ptr(hh), len(q), ctypes.byref(f),
                                         None if r is None else ctypes.byref(r), ctypes.byref(im),
                                         _ptr(out) if r is not None else None, _ptr(res), threads)
    return (out if r is not None else hh), float(res[0]), int(count), float(res[1])


def picture_channels(value, flip, scale=1.0, threads=0) -> tuple[np.ndarray, np.ndarray]:
    """``(value[::-1] if flip else value)[:, :, c].T`` for c = 0, 1, as new
    C-contiguous (ny, nx) float32 arrays, times ``scale`` unless it is 1."""
    v = _f32(value)
    if v.ndim != 3 or v.shape[2] != 2:
        raise ValueError("value must be (nx, ny, 2)")
    nx, ny = v.shape[:2]
    out = np.empty((2, ny, nx), dtype=np.float32)
    _lib_handle().vtxf_picture_channels(_ptr(v), nx, ny, int(bool(flip)), float(np.float32(scale)),
                                        _ptr(out[0]), _ptr(out[1]), threads)
    return out[0], out[1]


def picture_in_place(value, flip, scale=1.0, threads=0, second=None):
    """:func:`picture_channels` in the memory of ``value`` (a writeable
    C-contiguous float32 (nx, ny, 2) array, whose contents it replaces):
    the two pictures are views of it. With ``second`` (an array like it),
    its pictures too, unscaled, in one pass: ((value's two), (second's two))."""
    arrays = (value,) if second is None else (value, second)
    for a in arrays:
        if (not isinstance(a, np.ndarray) or a.dtype != np.float32 or a.ndim != 3
                or a.shape[2] != 2 or not a.flags.c_contiguous or not a.flags.writeable
                or a.shape != value.shape):
            raise ValueError("value must be a writeable C-contiguous float32 (nx, ny, 2) array"
                             + ("" if second is None else ", second one of the same shape"))
    if second is not None and np.shares_memory(value, second):
        raise ValueError("value and second must not share memory")
    nx, ny = value.shape[:2]
    _lib_handle().vtxf_picture_in_place(_ptr(value), float(np.float32(scale)),
                                        None if second is None else _ptr(second), nx, ny,
                                        int(bool(flip)), threads)
    planes = tuple((p[0], p[1]) for p in (a.reshape(2, ny, nx) for a in arrays))
    return planes[0] if second is None else planes


# --------------------------------------------------------------------------- periodic box

def wrap_scan(p, L, threads=0) -> tuple[int, int]:
    """(coordinates outside [0, L), particles more than one period outside)."""
    q = _positions(p)
    box = _f64(L, (3,))
    out = np.empty(2, dtype=np.int64)
    _lib_handle().vtxf_wrap_scan(_ptr(q), len(q), _ptr(box), threads, _ptr(out))
    return int(out[0]), int(out[1])


def wrap(p, L, below, threads=0) -> np.ndarray:
    """A copy of ``p`` with every coordinate outside [0, L) wrapped in."""
    q = _positions(p)
    box, low = _f64(L, (3,)), _f32(below, (3,))
    out = np.empty_like(q)
    _lib_handle().vtxf_wrap(_ptr(q), len(q), _ptr(box), _ptr(low), _ptr(out), threads)
    return out


def ghosts(p, L, m, head=0, index=True, shift=True, points=False, threads=0, below=None):
    """The ghosts within margin ``m`` (3,) of the faces: (index, shift,
    points), each None unless asked for; ``points`` is a (head + G, 3)
    float32 array whose first ``head`` rows are left for the caller, or
    with ``head=True`` hold the particles themselves (copied in the same
    pass: the array a first search works in). ``below``: the largest
    float32 under each period: the particles are wrapped into the cell on
    the way, as :func:`wrap` does (no copy of their own)."""
    q = _positions(p)
    box, margin = _f64(L, (3,)), _f64(m, (3,))
    low = None if below is None else _f32(below, (3,))
    lib = _lib_handle()
    counts = _counts(len(q), 26)
    g = lib.vtxf_ghosts_count(_ptr(q), len(q), _ptr(box), _ptr(margin), _ptr(low), _ptr(counts),
                              threads)
    rows = len(q) if head is True else int(head)
    idx = np.empty(g, dtype=np.int64) if index else None
    sh = np.empty((g, 3), dtype=np.int8) if shift else None
    pts = np.empty((rows + g, 3), dtype=np.float32) if points else None
    own = pts.ctypes.data if head is True and points else None
    _filled(lib.vtxf_ghosts_fill(_ptr(q), len(q), _ptr(box), _ptr(margin), _ptr(low), _ptr(counts),
                                 _ptr(idx), _ptr(sh), None if pts is None else pts[rows:].ctypes.data,
                                 own, threads))
    return idx, sh, pts


def shifted(p, L, index, shift, out=None, threads=0) -> np.ndarray:
    """float32 ``p[index] + shift * L`` (shifts int8)."""
    q = _positions(p)
    box = _f64(L, (3,))
    idx = np.ascontiguousarray(index, dtype=np.int64)
    sh = np.ascontiguousarray(shift, dtype=np.int8).reshape(-1, 3)
    if len(sh) != len(idx):
        raise ValueError("one shift per index")
    if len(idx) and (idx.min() < 0 or idx.max() >= len(q)):
        raise IndexError("shifted: index out of range")
    if out is None:
        out = np.empty((len(idx), 3), dtype=np.float32)
    elif out.shape != (len(idx), 3) or out.dtype != np.float32 or not out.flags.c_contiguous:
        raise ValueError("out must be a contiguous (K, 3) float32 array")
    _lib_handle().vtxf_shifted(_ptr(q), _ptr(box), _ptr(idx), _ptr(sh), len(idx), _ptr(out), threads)
    return out


def accept(p, h, given, L32, bounds, threads=0) -> tuple[np.ndarray, np.ndarray]:
    """The first search's exact results: writes them (and the given lengths)
    into ``h`` in place; returns (indices left, their capped lengths).
    ``bounds``: (margin, slack, distinct, cap), taken in float32."""
    q = _positions(p)
    n = len(q)
    if h.dtype != np.float32 or not h.flags.c_contiguous or h.shape != (n,):
        raise ValueError("h must be a contiguous float32 array, one entry per particle")
    g = None if given is None else _f32(given, (n,))
    box, b = _f32(L32, (3,)), _f32(bounds, (4,))
    lib = _lib_handle()
    counts = _counts(n, 1)
    kept = _marks(len(counts))  # which are left, for the fill
    k = lib.vtxf_accept_count(_ptr(q), _ptr(h), _ptr(g), n, _ptr(box), _ptr(b), _ptr(counts),
                              _ptr(kept), threads)
    todo, left = np.empty(k, dtype=np.int64), np.empty(k, dtype=np.float32)
    if k:  # none left (a fitted margin's usual case): no pass to list them
        _filled(lib.vtxf_accept_fill(_ptr(h), n, float(b[3]), _ptr(counts), _ptr(kept),
                                     _ptr(todo), _ptr(left), threads))
    return todo, left


def cover_points(p, L, shifts, lo, hi, covered, grid_lo, cell, threads=0):
    """The images a second search takes: for each shift (in order), the
    particles whose copy lies in the box [lo, hi] and in a covered cell of
    the grid (``covered`` a 3-d bool array of cells of side ``cell`` from
    ``grid_lo``). Returns (index, shift (int8), points (float32))."""
    q = _positions(p)
    box = _f64(L, (3,))
    sh = np.ascontiguousarray(shifts, dtype=np.int8).reshape(-1, 3)
    if not 0 < len(sh) <= 27 or np.any(np.abs(sh) > 1):
        raise ValueError("between 1 and 27 shifts, each in {-1, 0, 1}")
    bounds = _f64(np.concatenate([np.asarray(lo, np.float64), np.asarray(hi, np.float64)]), (6,))
    cov = np.ascontiguousarray(covered, dtype=np.bool_)
    if cov.ndim != 3:
        raise ValueError("covered must be a 3-d array")
    cells = np.array(cov.shape, dtype=np.int64)
    grid = _f64(np.append(np.asarray(grid_lo, np.float64), float(cell)), (4,))
    lib = _lib_handle()
    counts = _counts(len(q), len(sh))
    kept = _marks(len(counts))  # which particles have images, for the fill
    k = lib.vtxf_cover_count(_ptr(q), len(q), _ptr(box), _ptr(sh), len(sh), _ptr(bounds), _ptr(cov),
                             _ptr(cells), _ptr(grid), _ptr(counts), _ptr(kept), threads)
    index = np.empty(k, dtype=np.int64)
    shift = np.empty((k, 3), dtype=np.int8)
    pts = np.empty((k, 3), dtype=np.float32)
    _filled(lib.vtxf_cover_fill(_ptr(q), len(q), _ptr(box), _ptr(sh), len(sh), _ptr(bounds),
                                _ptr(cov), _ptr(cells), _ptr(grid), _ptr(kept), _ptr(counts),
                                _ptr(index), _ptr(shift), _ptr(pts), threads))
    return index, shift, pts


def cover_grid(first, last, cells, threads=0) -> np.ndarray:
    """The union of the boxes of cells [first, last) ((M, 3) indices each,
    inside the grid, the end excluded) on a grid of ``cells`` (3) cells: a
    bool array of that shape, True where a box reaches."""
    f = np.ascontiguousarray(first, dtype=np.int64).reshape(-1, 3)
    e = np.ascontiguousarray(last, dtype=np.int64).reshape(-1, 3)
    n = np.ascontiguousarray(cells, dtype=np.int64).reshape(3)
    if f.shape != e.shape or np.any(n < 1) or np.any(f < 0) or np.any(e > n) or np.any(f > e):
        raise ValueError("boxes must lie inside a grid of at least one cell per axis")
    covered = np.empty(tuple(int(x) for x in n), dtype=np.bool_)
    _filled(_lib_handle().vtxf_cover_grid(_ptr(f), _ptr(e), len(f), _ptr(n), _ptr(covered), threads))
    return covered


def around(p, L, who, centre, out=None, threads=0) -> np.ndarray:
    """Every particle at its nearest image to particle ``who``, moved so
    that ``who`` lies at ``centre``: float32 (N, 3), into ``out`` if given."""
    q = _positions(p)
    box, c = _f64(L, (3,)), _f64(centre, (3,))
    if not 0 <= int(who) < len(q):
        raise IndexError("around: who out of range")
    if out is None:
        out = np.empty_like(q)
    elif out.shape != q.shape or out.dtype != np.float32 or not out.flags.c_contiguous:
        raise ValueError("out must be a contiguous float32 array shaped as p")
    _lib_handle().vtxf_around(_ptr(q), len(q), _ptr(box), int(who), _ptr(c), _ptr(out), threads)
    return out


def view(x0, x1, y0, y1, near, far, pad, pixel, cap) -> _View:
    """A view for :func:`copies` (see front/vantorix_front.h)."""
    return _View(*(float(v) for v in (x0, x1, y0, y1, near, far, pad, pixel, cap)))


def copies(p, h, L, shifts, lo, hi, f: _Frame, v: _View, which=True, points=True, head=False,
           threads=0, make=None):
    """The particle copies a view may draw, for each shift of ``shifts``
    (none zero, at most 63) in order: (index, which shift (int32) or None,
    float32 positions or None). ``head``: the positions are an (N + M, 3)
    array, the particles themselves first (copied in the same pass), as
    the image stage takes them; the particles' own array when no copy is
    drawn. ``make``: makes the (R, 3) float32 positions array for R rows
    (default: a new one)."""
    q = _positions(p)
    hh = _f32(h, (len(q),))
    box = _f64(L, (3,))
    sh = np.ascontiguousarray(shifts, dtype=np.int64).reshape(-1, 3)
    if len(sh) > 63:
        raise ValueError("at most 63 shifts")
    rows = len(q) if head and points else 0
    if not len(sh):
        return (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int32) if which else None,
                q if rows else np.zeros((0, 3), dtype=np.float32) if points else None)
    bounds = _f64(np.concatenate([np.asarray(lo, np.float64), np.asarray(hi, np.float64)]), (6,))
    lib = _lib_handle()
    counts = _counts(len(q), len(sh))
    args = (_ptr(q), _ptr(hh), len(q), _ptr(box), _ptr(sh), len(sh), _ptr(bounds), ctypes.byref(f),
            ctypes.byref(v))
    marks = _marks(len(counts))  # which particles have copies, for the fill
    k = lib.vtxf_copies_count(*args, _ptr(counts), _ptr(marks), threads)
    index = np.empty(k, dtype=np.int64)
    w = np.empty(k, dtype=np.int32) if which else None
    if rows and not k:
        return index, w, q
    pts = None
    if points:
        pts = np.empty((rows + k, 3), dtype=np.float32) if make is None else make(rows + k)
    if k:  # a view no copy reaches: no second pass
        _filled(lib.vtxf_copies_fill(*args, _ptr(counts), _ptr(marks), _ptr(index), _ptr(w),
                                     None if pts is None else pts[rows:].ctypes.data,
                                     pts.ctypes.data if rows else None, threads))
    return index, w, pts

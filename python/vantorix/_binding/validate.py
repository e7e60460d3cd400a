"""Argument checks that run before the library sees anything.

The library checks almost nothing and ends the process on the few things it
does check, so everything that could end the interpreter, write outside an
array or never finish is refused here with an exception naming the argument.
"""

from __future__ import annotations

import math
import numbers
import os

import numpy as np

from . import front
from .mirror import INT_MAX, grid_bytes

FLOAT32_MAX = float(np.finfo(np.float32).max)


def as_int(name: str, value, minimum: int | None = None, allow_bool: bool = False) -> int:
    """A C int: an integral, non-float value within the int range."""
    if isinstance(value, (bool, np.bool_)) and not allow_bool:
        raise TypeError(f"{name} must be an integer, not a bool")
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if not isinstance(value, (numbers.Integral, np.integer, bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__} {value!r}")
    value = int(value)
    if not -INT_MAX - 1 <= value <= INT_MAX:
        raise ValueError(f"{name}={value} does not fit a 32-bit int")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return value


def as_float32(name: str, value) -> float:
    """A C float, returned as the Python float that holds it exactly."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__} {value!r}")
    value = float(value)
    if math.isfinite(value) and abs(value) > FLOAT32_MAX:
        raise ValueError(f"{name}={value!r} is beyond the single-precision range")
    return float(np.float32(value))


def as_float32_array(name: str, value, shape: tuple, copy: bool) -> np.ndarray:
    """A C-contiguous float32 array of ``shape`` (None entries: any length).

    Integer and floating input is converted; booleans, complex numbers,
    strings and objects raise TypeError; finite values beyond the float32
    range raise ValueError rather than becoming infinite.
    """
    try:
        arr = np.asarray(value)
    except ValueError:  # ragged nested lists
        raise ValueError(f"{name} must be an array of numbers, got rows of different lengths") from None
    if arr.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim != len(shape) or any(s is not None and s != a for s, a in zip(shape, arr.shape)):
        want = "(" + ", ".join("N" if s is None else str(s) for s in shape) + ("," if len(shape) == 1 else "") + ")"
        raise ValueError(f"{name} must have shape {want}, got {arr.shape}")
    if arr.dtype == np.float64 and arr.flags.c_contiguous:
        out, beyond = front.to_float32(arr)  # a new array: the copy asked for, if asked
        if beyond:
            raise ValueError(f"{name} holds values beyond the single-precision range")
        return out
    if arr.dtype.kind == "f" and arr.dtype.itemsize > 4 and arr.size:
        with np.errstate(invalid="ignore"):
            big = np.abs(arr) > FLOAT32_MAX
        if np.any(big & np.isfinite(arr)):
            raise ValueError(f"{name} holds values beyond the single-precision range")
    if arr.dtype == np.float32 and arr.flags.c_contiguous:
        return front.copy(arr) if copy else arr
    if copy:
        return np.array(arr, dtype=np.float32, order="C", copy=True)
    return np.ascontiguousarray(arr, dtype=np.float32)


def float64_or_none(value) -> np.ndarray | None:
    """``value`` as float64 numbers, None where it holds something else (text, ragged lists),
    so that the caller can name what it expected."""
    try:
        return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        return None


def check_values(name: str, arr: np.ndarray, weight: bool = False) -> "front.ValueScan":
    """Finite values in a float array (a ``weight`` also none negative: the
    first one that is, by index), in one pass; returns what the pass found."""
    return check_scan(name, front.scan_values(arr), arr, weight)


def check_scan(name: str, scan, arr: np.ndarray, weight: bool = False) -> "front.ValueScan":
    """:func:`check_values` on what a scan of ``arr`` found."""
    if scan.nonfinite:
        raise ValueError(f"{name} holds {scan.nonfinite} non-finite value(s) (NaN or infinity)")
    if weight and scan.negative:
        i = scan.first_negative
        raise ValueError(f"{name} has a negative value at particle {i} "
                         f"({float(np.ravel(arr)[i]):g}; {scan.negative} in all): {name} must be "
                         f"zero or positive")
    return scan


def check_value(name: str, value: float, n: int, weight: bool = False) -> None:
    """:func:`check_values` on ``n`` copies of one value."""
    if n and not math.isfinite(value):
        raise ValueError(f"{name} holds {n} non-finite value(s) (NaN or infinity)")
    if n and weight and value < 0:
        raise ValueError(f"{name} has a negative value at particle 0 ({value:g}; {n} in all): "
                         f"{name} must be zero or positive")


def check_finite(name: str, arr: np.ndarray) -> None:
    check_values(name, arr)


def checked_span(name: str, pos: np.ndarray) -> np.ndarray:
    """The extent of (N, 3) positions along x, y, z (zeros for none), from
    the pass that checks them finite."""
    lo, hi = checked_bounds(name, pos)
    return hi.astype(np.float64) - lo.astype(np.float64)


def checked_bounds(name: str, pos: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(smallest, largest) float32 coordinates of (N, 3) positions per axis
    (zeros for none), from the pass that checks them finite."""
    if len(pos) == 0:
        return np.zeros(3, dtype=np.float32), np.zeros(3, dtype=np.float32)
    bad, lo, hi = front.scan_positions(pos)
    if bad:
        raise ValueError(f"{name} holds {bad} non-finite value(s) (NaN or infinity)")
    return lo, hi


def check_not_negative(name: str, arr: np.ndarray) -> None:
    """A weight must not be negative: the first one that is, by index."""
    check_values(name, arr, weight=True)


def available_memory() -> int | None:
    """Bytes this process can still allocate: the smaller of the machine's
    available memory and what its control group leaves, None if unknown."""
    limits = []
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
                    break
    except OSError:
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as fh:
            top = fh.read().strip()
        if top != "max":
            with open("/sys/fs/cgroup/memory.current") as fh:
                limits.append(int(top) - int(fh.read().strip()))
    except (OSError, ValueError):
        pass
    if not limits:
        try:
            limits.append(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (ValueError, OSError):
            return None
    return max(min(limits), 0)


def check_memory(need: int, what: str) -> None:
    have = available_memory()
    if have is not None and need > have:
        raise ValueError(f"{what} needs about {need / 2**30:.2f} GiB, more than the "
                         f"{have / 2**30:.2f} GiB this machine has available")


def check_grid(xpixels: int, ypixels: int, zpixels: int, names=("Xpixels", "Ypixels", "Zpixels")) -> None:
    """Positive counts, every index within the int range, memory at hand."""
    for name, n in zip(names, (xpixels, ypixels, zpixels)):
        if n < 1:
            raise ValueError(f"{name} must be at least 1, got {n}")
    cells = xpixels * ypixels * zpixels
    values = 2 * xpixels * ypixels
    if values > INT_MAX:
        raise ValueError(f"2*{names[0]}*{names[1]} = 2*{xpixels}*{ypixels} = {values} image values "
                         f"(two channels per pixel) is beyond {INT_MAX}, the int range of the "
                         f"library's image index: at most {INT_MAX // 2} pixels")
    if cells > INT_MAX:
        raise ValueError(f"{names[0]}*{names[1]}*{names[2]} = {xpixels}*{ypixels}*{zpixels} = {cells} "
                         f"depth cells is beyond {INT_MAX}, the int range of the library's grid "
                         f"index: use fewer slices or pixels")
    check_memory(grid_bytes(xpixels, ypixels, zpixels) + 16 * xpixels * ypixels,
                 f"the depth grid of {names[0]}*{names[1]}*{names[2]} = {cells} cells")


def check_extent(name: str, pos: np.ndarray, limit: float) -> None:
    """Positions whose spread along each axis is at most ``limit``."""
    if len(pos) == 0:
        return
    check_spread(name, span(pos), limit)


def span(pos) -> np.ndarray:
    """Extent of finite (N, 3) positions along x, y, z (zeros for none)."""
    if len(pos) == 0:
        return np.zeros(3)
    _, lo, hi = front.scan_positions(pos)
    return hi.astype(np.float64) - lo.astype(np.float64)


def check_spread(name: str, span, limit: float) -> None:
    """A bounding box whose sides ``span`` are at most ``limit``."""
    span = np.asarray(span, dtype=np.float64)
    if np.any(span > limit):
        raise ValueError(f"{name} spreads over {float(span.max()):g} along one axis, beyond the {limit:g} "
                         f"whose distances single precision holds: use another length unit")


def check_fov(fov: np.ndarray, threshold: float) -> None:
    """Half-angles a perspective view can use: numbers below pi/2 (radians)."""
    fx, fy = float(fov[0]), float(fov[1])
    if math.isnan(fx) or (fx > threshold and not (fx < math.pi / 2 and abs(fy) < math.pi / 2)):
        raise ValueError(f"CamFOV={[fx, fy]} must hold half-angles below pi/2 in radians for a "
                         f"perspective view")

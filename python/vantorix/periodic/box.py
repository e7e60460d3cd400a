"""The periodic box: its three lengths, checked once where it enters, and what
follows from them alone (wrapping, the default search cap, the minimum image,
the rectangle the cell projects to)."""

from __future__ import annotations

import itertools
import math
import warnings

import numpy as np

from . import passes


class FarOutsideWarning(UserWarning):
    """Positions more than one period outside the box were wrapped."""


class Box:
    """A periodic cell [0, Lx) x [0, Ly) x [0, Lz).

    ``Box.of(value)`` checks a period once (one length for a cube, or three)
    and returns a Box; given a Box it returns it as it is, so that code handed
    a box it has checked already checks nothing again.

    Attributes:
        lengths: (3,) float64 (Lx, Ly, Lz).
    """

    __slots__ = ("lengths",)

    def __init__(self, lengths):
        self.lengths = lengths

    @classmethod
    def of(cls, value, name: str = "box") -> "Box":
        """The Box of ``value``; ValueError naming ``name`` unless it is one or
        three finite positive lengths (in single precision too, where the
        positions live)."""
        if isinstance(value, Box):
            return value
        try:
            raw = np.asarray(value)
        except (TypeError, ValueError):
            raw = np.asarray(None)
        if raw.dtype.kind not in "iuf":
            raise ValueError(f"{name} must be one length or three (Lx, Ly, Lz), got {value!r}")
        arr = raw.astype(np.float64)
        if arr.ndim == 0:
            arr = np.full(3, float(arr))
        if arr.shape != (3,):
            raise ValueError(f"{name} must be one length or three (Lx, Ly, Lz), got shape {arr.shape}")
        with np.errstate(over="ignore", invalid="ignore"):
            f32 = arr.astype(np.float32)
        if not (np.all(np.isfinite(arr)) and np.all(arr > 0) and np.all(np.isfinite(f32))
                and np.all(f32 > 0)):
            raise ValueError(f"{name} lengths must be finite and positive, got {arr.tolist()}")
        return cls(arr)

    @classmethod
    def or_none(cls, value) -> "Box | None":
        """The Box of ``value``, None when it is absent or not a valid period (a
        header's BoxSize of 0, say)."""
        if value is None:
            return None
        try:
            return cls.of(value)
        except ValueError:
            return None

    def __array__(self, dtype=None, copy=None):
        return self.lengths if dtype is None else self.lengths.astype(dtype)

    def __repr__(self) -> str:
        return f"Box({self.text()})"

    def __eq__(self, other) -> bool:
        return isinstance(other, Box) and bool(np.array_equal(self.lengths, other.lengths))

    def __hash__(self):
        return hash(tuple(self.lengths.tolist()))

    @property
    def cube(self) -> bool:
        """All three lengths equal."""
        return bool(np.all(self.lengths == self.lengths[0]))

    @property
    def largest(self) -> float:
        return float(self.lengths.max())

    @property
    def shortest(self) -> float:
        return float(self.lengths.min())

    def text(self) -> str:
        """The lengths as a user reads them: one for a cube, 'Lx x Ly x Lz' otherwise."""
        L = self.lengths
        return f"{L[0]:g}" if self.cube else " x ".join(f"{v:g}" for v in L)

    def cell_text(self) -> str:
        """The cell as a user reads it: [0, L) for a cube, one interval an axis otherwise."""
        L = self.lengths
        if self.cube:
            return f"[0, {L[0]:g})"
        return " x ".join(f"[0, {v:g})" for v in L)

    def below(self) -> np.ndarray:
        """Per axis, the largest float32 value below the period."""
        L = self.lengths
        f = L.astype(np.float32)
        return np.where(f.astype(np.float64) < L, f, np.nextafter(f, np.float32(0))).astype(np.float32)

    def wrap(self, pos, stacklevel=2, bounds=None) -> np.ndarray:
        """Positions moved into the cell [0, L) by whole periods.

        Positions already inside are left bit for bit as they are (the input
        array itself is returned when nothing moves). Positions more than one
        period outside are wrapped too, with one :class:`FarOutsideWarning`.
        ``bounds``: the float32 positions' (smallest, largest) coordinates
        per axis when a pass has found them: inside them, no scan.

        Returns:
            (N, 3) float32 positions, every coordinate in [0, L).
        """
        p = np.asarray(pos)
        if p.dtype != np.float32:
            p = p.astype(np.float32)
        if not self.outside(p, stacklevel=stacklevel + 1, bounds=bounds):
            return p
        return passes.wrap(p, self.lengths, self.below())

    def outside(self, pos, stacklevel=2, bounds=None) -> bool:
        """Whether :meth:`wrap` would move some coordinate of float32
        ``pos``, with its :class:`FarOutsideWarning`; ``bounds`` as there."""
        if bounds is not None and passes.inside(bounds, self.lengths):
            return False
        outside, far = passes.outside(pos, self.lengths)
        if far:
            warnings.warn(f"{far} particles lie more than one period outside the box "
                          f"{self.cell_text()}; they were wrapped into it",
                          FarOutsideWarning, stacklevel=stacklevel)
        return outside > 0

    def default_hmax(self) -> float:
        """Just over half the cell's diagonal, in float32: no minimum-image
        distance is longer, so the search never gives up early."""
        L = self.lengths
        h = 0.5 * math.sqrt(float(np.sum(L * L))) * 1.0001
        f = np.float32(h)
        return float(f if f >= h else np.nextafter(f, np.float32(np.inf)))

    def minimum_image(self, offsets) -> np.ndarray:
        """Offsets (N, 3) turned into their nearest periodic images."""
        L = self.lengths
        return offsets - L * np.round(offsets / L)

    def holds(self, pos) -> bool:
        """Every coordinate lies in [0, L] (the closed cell)."""
        p = np.asarray(pos)
        return bool(np.all(p >= 0) and np.all(p <= self.lengths))

    def cell_extent(self, x_axis, y_axis):
        """The orthographic image rectangle (x0, x1, y0, y1) that the cell's
        corners project to, in world coordinates along the image axes."""
        corners = np.array(list(itertools.product(*((0.0, v) for v in self.lengths))))
        u = corners @ np.asarray(x_axis, dtype=np.float64)
        v = corners @ np.asarray(y_axis, dtype=np.float64)
        return float(u.min()), float(u.max()), float(v.min()), float(v.max())


def as_box(box) -> np.ndarray:
    """The period as three float64 lengths (Lx, Ly, Lz); see :meth:`Box.of`."""
    return Box.of(box).lengths


def wrap(pos, box, stacklevel=2) -> np.ndarray:
    """:meth:`Box.wrap` for a period given as one length or three."""
    return Box.of(box).wrap(pos, stacklevel=stacklevel + 1)


def default_hmax(box) -> float:
    """:meth:`Box.default_hmax` for a period given as one length or three."""
    return Box.of(box).default_hmax()


def cell_extent(x_axis, y_axis, box):
    """:meth:`Box.cell_extent` for a period given as one length or three."""
    return Box.of(box).cell_extent(x_axis, y_axis)

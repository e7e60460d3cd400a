"""Camera paths for movies: keyframes interpolated into one :class:`Camera` per frame.

A key holds a camera position, the point it looks at, an up vector, a field of view and
optionally a depth range and an orthographic width. Between keys, positions and targets
follow a natural cubic spline through the keys (a periodic one for a closed path), the
field of view, depth range and width vary smoothly, and the up vector is carried along
by parallel transport: it turns only as much as the viewing direction does, plus a
smooth roll that brings it onto each key's own up. A path that looks straight along its
up vector (over a pole) therefore turns through it instead of flipping.

>>> from vantorix import path
>>> p = path.orbit(centre=(50, 50, 50), radius=150, frames=120, elevation=20)
>>> cam = p[0]                       # an ordinary vantorix.Camera
>>> len(p), p.frame(0).target
(120, (50.0, 50.0, 50.0))

Angles here are in degrees: ``fov`` is the full horizontal field of view (0: an
orthographic camera), ``elevation`` and ``azimuth`` place an orbit.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import dataclass

import numpy as np

from .camera import Camera
from .motion import PathError, linear, oriented_ups, perp, spline

__all__ = ["Key", "Frame", "Path", "PathError", "orbit", "fly", "zoom", "load", "from_json"]

@dataclass(frozen=True)
class Key:
    """One keyframe.

    Args:
        position: camera position.
        target: the point the camera looks at.
        up: the direction that should point up in the picture (made perpendicular
            to the view).
        fov: full horizontal field of view in degrees, or (horizontal, vertical);
            0 is orthographic.
        depth: (near, far) from the camera, or None for the particles' range.
        width: orthographic width of the view across the target, or None.
        frame: where the key sits (a frame index, may be fractional), or None to
            spread the keys evenly.
    """

    position: tuple
    target: tuple
    up: tuple = (0.0, 1.0, 0.0)
    fov: float | tuple = 0.0
    depth: tuple | None = None
    width: float | None = None
    frame: float | None = None


@dataclass(frozen=True)
class Frame:
    """One frame of a path: the camera and what goes with it."""

    index: int
    camera: Camera
    target: tuple
    depth: tuple | None
    width: float | None


def _vec3(what, v):
    a = np.asarray(v, dtype=np.float64)
    if a.shape != (3,) or not np.all(np.isfinite(a)):
        raise PathError(f"{what} must be three finite numbers, got {v!r}")
    return a


# --------------------------------------------------------------------------- the path

class Path:
    """A camera for every frame of a movie.

    Built from keys (:meth:`from_keys`, :func:`load`) or by :func:`orbit`, :func:`fly`
    and :func:`zoom`. ``path[i]`` is the :class:`Camera` of frame i, iterating gives
    the cameras in order, and :meth:`frame` gives a camera with its target, depth range
    and orthographic width.
    """

    def __init__(self, positions, targets, ups, fov, depth=None, width=None):
        self.positions = np.asarray(positions, dtype=np.float64)
        self.targets = np.asarray(targets, dtype=np.float64)
        self.ups = np.asarray(ups, dtype=np.float64)
        n = len(self.positions)
        if n < 1 or self.positions.shape != (n, 3) or self.targets.shape != (n, 3) \
                or self.ups.shape != (n, 3):
            raise PathError("a path needs (F, 3) positions, targets and up vectors, F >= 1")
        self.fov = np.asarray(fov, dtype=np.float64).reshape(n, -1)
        self.depth = None if depth is None else np.asarray(depth, dtype=np.float64).reshape(n, 2)
        self.width = None if width is None else np.asarray(width, dtype=np.float64).reshape(n)
        self._cameras = [None] * n

    def __len__(self):
        return len(self.positions)

    def __getitem__(self, i) -> Camera:
        n = len(self)
        if not -n <= i < n:
            raise IndexError(f"frame {i} of a path of {n} frames")
        i %= n
        if self._cameras[i] is None:
            fov = [float(f) for f in self.fov[i]]
            fov = fov[0] if len(fov) == 1 else tuple(fov)
            cam = Camera(position=tuple(self.positions[i]), fov=fov).look_at(
                tuple(self.targets[i]), up=tuple(self.ups[i]))
            self._cameras[i] = cam
        return self._cameras[i]

    def __iter__(self):
        return (self[i] for i in range(len(self)))

    def frame(self, i) -> Frame:
        """Camera, target, depth range and width of frame i."""
        cam = self[i]
        i %= len(self)
        return Frame(i, cam, tuple(float(c) for c in self.targets[i]),
                     None if self.depth is None else tuple(float(c) for c in self.depth[i]),
                     None if self.width is None else float(self.width[i]))

    def frames(self):
        """Every :class:`Frame` in order."""
        return (self.frame(i) for i in range(len(self)))

    @classmethod
    def from_keys(cls, keys, frames, closed=False) -> "Path":
        """Interpolate *keys* (at least two :class:`Key`) into *frames* frames.

        Keys without a ``frame`` are spread evenly from the first frame to the last
        (a closed path: over one period of *frames*, the first key again after the
        last). With ``frame`` on every key they sit there, in increasing order.
        """
        keys = list(keys)
        frames = _frame_count(frames)
        if len(keys) < 2:
            raise PathError(f"a camera path needs at least two keys, got {len(keys)}")
        pos = np.array([_vec3(f"key {i}: position", k.position) for i, k in enumerate(keys)])
        tgt = np.array([_vec3(f"key {i}: target", k.target) for i, k in enumerate(keys)])
        up = np.array([_vec3(f"key {i}: up", k.up) for i, k in enumerate(keys)])
        for i in range(len(keys)):
            if np.linalg.norm(tgt[i] - pos[i]) == 0:
                raise PathError(f"key {i}: target is the camera position")
            if np.linalg.norm(up[i]) == 0:
                raise PathError(f"key {i}: up has zero length")
        fov, depth, width = _key_fields(keys)
        if np.any(fov > 0) and np.any(fov == 0):
            raise PathError("keys mix orthographic (fov 0) and perspective cameras")
        t = _key_times(keys, frames, closed)
        if closed:  # the first key again, one period on
            t = np.append(t, t[0] + frames)
            pos, tgt, up, fov = (np.vstack([a, a[:1]]) for a in (pos, tgt, up, fov))
            depth = None if depth is None else np.vstack([depth, depth[:1]])
            width = None if width is None else np.append(width, width[:1])
        ft = np.arange(frames, dtype=np.float64)
        p_at, g_at = spline(t, pos, closed), spline(t, tgt, closed)
        ups = oriented_ups(p_at, g_at, t, up, ft)
        # fields that must stay in range follow the keys piecewise linearly (a spline
        # could overshoot below zero); a width varies geometrically, as in a zoom
        out_fov = linear(t, fov, ft)
        out_depth = None if depth is None else linear(t, depth, ft)
        out_width = None if width is None else np.exp(linear(t, np.log(width)[:, None], ft))[:, 0]
        return cls(p_at(ft), g_at(ft), ups, out_fov, out_depth, out_width)


def _frame_count(frames):
    if isinstance(frames, bool) or not isinstance(frames, (int, np.integer)) or frames < 1:
        raise PathError(f"frames must be a whole number of at least 1, got {frames!r}")
    return int(frames)


def _key_fov(keys):
    rows = []
    for i, k in enumerate(keys):
        try:
            f = np.atleast_1d(np.asarray(k.fov, dtype=np.float64))
        except (TypeError, ValueError):
            f = np.array([np.nan])
        if f.shape not in ((1,), (2,)) or not np.all(np.isfinite(f)) or np.any(f < 0) \
                or np.any(f >= 180):
            raise PathError(f"key {i}: fov must be one or two angles from 0 to below 180"
                            f" degrees, got {k.fov!r}")
        rows.append(f)
    if len({len(r) for r in rows}) != 1:
        raise PathError("keys mix one-number and two-number fields of view")
    return np.array(rows)


def _key_fields(keys):
    """Field of view, depth range and width of the keys, each checked."""
    depth = _optional(keys, "depth", 2)
    width = _optional(keys, "width", 1)
    if width is not None and np.any(width <= 0):
        raise PathError("key width must be positive")
    if depth is not None and np.any(depth[:, 1] <= depth[:, 0]):
        raise PathError("key depth must have far > near")
    return _key_fov(keys), depth, width


def _optional(keys, name, n):
    vals = [getattr(k, name) for k in keys]
    given = [v is not None for v in vals]
    if not any(given):
        return None
    if not all(given):
        raise PathError(f"{name} must be given on every key or on none")
    out = []
    for i, v in enumerate(vals):
        a = np.atleast_1d(np.asarray(v, dtype=np.float64))
        if a.shape != (n,) or not np.all(np.isfinite(a)):
            raise PathError(f"key {i}: {name} must be {n} finite number{'s' if n > 1 else ''}, got {v!r}")
        out.append(a)
    return np.array(out) if n > 1 else np.array(out)[:, 0]


def _key_times(keys, frames, closed):
    """Frame number of each key: given on every key, or spread evenly."""
    given = [k.frame is not None for k in keys]
    if not any(given):
        if closed:
            return np.arange(len(keys)) * (frames / len(keys))
        return np.linspace(0.0, max(frames - 1, 1), len(keys))
    if not all(given):
        raise PathError("frame must be given on every key or on none")
    try:
        t = np.array([float(k.frame) for k in keys])
    except (TypeError, ValueError):
        raise PathError("key frame must be a number") from None
    if not np.all(np.isfinite(t)) or np.any(np.diff(t) <= 0):
        raise PathError(f"key frames must increase, got {t.tolist()}")
    if t[0] != 0:
        raise PathError(f"the first key must be at frame 0, got {t[0]:g}")
    last = frames if closed else max(frames - 1, 1)
    if (t[-1] >= last) if closed else (t[-1] != last):
        raise PathError(f"the last key must be at frame {last:g} (the last frame), got {t[-1]:g}"
                        if not closed else
                        f"a closed path's keys must lie below frame {frames}, got {t[-1]:g}")
    return t


def _build(p_at, g_at, key_t, key_up, frames, fov, depth, width):
    """A path from the camera position and target as functions of the frame number."""
    ft = np.arange(frames, dtype=np.float64)
    ups = oriented_ups(p_at, g_at, np.asarray(key_t, dtype=np.float64),
                        np.asarray(key_up, dtype=np.float64), ft)
    # the same checks as a key's, on the one field of view, depth range and width
    fov, depth, width = _key_fields([Key((0, 0, 0), (0, 0, 1), fov=fov, depth=depth,
                                         width=width)])
    return Path(p_at(ft), g_at(ft), ups, np.tile(fov, (frames, 1)),
                None if depth is None else np.tile(depth, (frames, 1)),
                None if width is None else np.tile(width, frames))


# --------------------------------------------------------------------------- ready-made

def _ease(s, ease):
    return 3 * s * s - 2 * s * s * s if ease else s


def _basis(axis):
    """Unit axis and two unit vectors across it; for the y axis those are z and x, so
    that azimuth 0 at elevation 0 is the default view down -z."""
    a = _vec3("axis", axis)
    if np.linalg.norm(a) == 0:
        raise PathError("axis has zero length")
    a = a / np.linalg.norm(a)
    ref = np.array([0.0, 0.0, 1.0]) if abs(a[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
    e1, _ = perp(ref, a)
    e1 /= np.linalg.norm(e1)
    return a, e1, np.cross(a, e1)


def _positive(what, v):
    try:
        f = float(v)
    except (TypeError, ValueError):
        f = math.nan
    if not (math.isfinite(f) and f > 0):
        raise PathError(f"{what} must be a positive number, got {v!r}")
    return f


def orbit(centre, radius, frames, elevation=0.0, *, axis=(0.0, 1.0, 0.0), azimuth=0.0,
          turns=1.0, fov=0.0, depth=None, width=None) -> Path:
    """A camera circling *centre* at distance *radius*, looking at it.

    The circle turns about *axis* (default +y, the picture's up in the default view)
    at *elevation* degrees above the plane across it, starting at *azimuth* degrees
    (0: on the +z side of the centre for the y axis, so the first frame is the default
    view down -z) and going round *turns* times, counter-clockwise seen from the axis'
    tip. With a whole number of turns the movie loops: the frame after the last would
    be the first again. Up is the axis; looking along it (elevation ±90) the picture
    keeps the turn it had.
    """
    c = _vec3("centre", centre)
    r = _positive("radius", radius)
    frames = _frame_count(frames)
    try:
        el = float(elevation)
        turns = float(turns)
        az = float(azimuth)
    except (TypeError, ValueError):
        raise PathError("elevation, azimuth and turns must be numbers") from None
    if not -90 <= el <= 90:
        raise PathError(f"elevation must lie between -90 and 90 degrees, got {elevation!r}")
    a, e1, e2 = _basis(axis)
    loop = turns != 0 and turns == round(turns)
    per_frame = 2 * math.pi * turns / (frames if loop or frames == 1 else frames - 1)
    el = math.radians(el)

    def p_at(x):
        phi = math.radians(az) + per_frame * np.asarray(x, dtype=np.float64)
        return c + r * (math.cos(el) * (np.cos(phi)[..., None] * e1 + np.sin(phi)[..., None] * e2)
                        + math.sin(el) * a)

    def g_at(x):
        return np.broadcast_to(c, np.shape(x) + (3,)).copy()

    return _build(p_at, g_at, np.arange(frames), np.tile(a, (frames, 1)), frames, fov, depth, width)


def fly(start, end, frames, *, target=None, up=(0.0, 1.0, 0.0), fov=0.0, depth=None,
        width=None, ease=True) -> Path:
    """A camera moving in a straight line from *start* to *end*.

    It looks ahead along the line, or at *target* when one is given. *ease* starts and
    stops the motion gently (a smoothstep in time); False moves at constant speed.
    """
    p0, p1 = _vec3("start", start), _vec3("end", end)
    frames = _frame_count(frames)
    last = max(frames - 1, 1)
    if target is None and np.linalg.norm(p1 - p0) == 0:
        raise PathError("fly: start and end coincide; give a target to look at")
    g = None if target is None else _vec3("target", target)

    def p_at(x):
        s = _ease(np.asarray(x, dtype=np.float64) / last, ease)
        return p0 + s[..., None] * (p1 - p0)

    def g_at(x):
        if g is None:
            return p_at(x) + (p1 - p0)
        return np.broadcast_to(g, np.shape(x) + (3,)).copy()

    up = _vec3("up", up)
    return _build(p_at, g_at, [0, frames - 1] if frames > 1 else [0, 1], [up, up], frames,
                  fov, depth, width)


def zoom(position, target, frames, factor, *, up=(0.0, 1.0, 0.0), fov=0.0, depth=None,
         width=None, ease=True) -> Path:
    """A camera closing in on *target* by *factor*.

    The distance to the target shrinks (grows, for a factor below 1) by *factor*
    geometrically, so the picture grows at a steady rate; an orthographic *width*
    shrinks by the same factor, and so does a given depth range.
    """
    p0, g = _vec3("position", position), _vec3("target", target)
    f = _positive("zoom factor", factor)
    frames = _frame_count(frames)
    if np.linalg.norm(g - p0) == 0:
        raise PathError("zoom: position is the target")
    last = max(frames - 1, 1)
    scale = f ** -_ease(np.arange(frames) / last, ease)

    def p_at(x):
        s = f ** -_ease(np.asarray(x, dtype=np.float64) / last, ease)
        return g + s[..., None] * (p0 - g)

    def g_at(x):
        return np.broadcast_to(g, np.shape(x) + (3,)).copy()

    up = _vec3("up", up)
    path = _build(p_at, g_at, [0, frames - 1] if frames > 1 else [0, 1], [up, up], frames,
                  fov, depth, width)
    if path.depth is not None:
        path.depth = path.depth * scale[:, None]
    if path.width is not None:
        path.width = path.width * scale
    return path


# --------------------------------------------------------------------------- key files

_KEY_FIELDS = {"position", "target", "up", "fov", "depth", "width", "frame"}


def from_json(obj, frames=None, where="keys") -> Path:
    """A path from parsed JSON: ``{"frames": F, "closed": false, "keys": [...]}`` or a
    bare list of keys, each ``{"position": [x, y, z], "target": [x, y, z]}`` with
    optional ``up``, ``fov``, ``depth`` [near, far], ``width`` and ``frame``.
    *frames* is used when the object names none.
    """
    closed = False
    if isinstance(obj, dict):
        unknown = set(obj) - {"frames", "closed", "keys"}
        if unknown:
            raise PathError(f"{where}: unknown entr{'ies' if len(unknown) > 1 else 'y'} "
                            f"{', '.join(sorted(unknown))} (expected frames, closed, keys)")
        if "keys" not in obj:
            raise PathError(f"{where}: no list 'keys'")
        if obj.get("frames") is not None:
            frames = obj["frames"]
        closed = obj.get("closed", False)
        if not isinstance(closed, bool):
            raise PathError(f"{where}: closed must be true or false, got {closed!r}")
        items = obj["keys"]
    else:
        items = obj
    if not isinstance(items, list):
        raise PathError(f"{where}: keys must be a list of objects")
    if frames is None:
        raise PathError(f"{where}: no frame count (give \"frames\" in the file)")
    if len(items) < 2:
        raise PathError(f"{where}: a camera path needs at least two keys, got {len(items)}")
    keys = []
    for i, item in enumerate(items):
        if not isinstance(item, dict):
            raise PathError(f"{where}: key {i} is not an object")
        unknown = set(item) - _KEY_FIELDS
        if unknown:
            raise PathError(f"{where}: key {i}: unknown field {sorted(unknown)[0]!r}"
                            f" (expected {', '.join(sorted(_KEY_FIELDS))})")
        for name in ("position", "target"):
            if name not in item:
                raise PathError(f"{where}: key {i}: no {name}")
        try:
            keys.append(Key(**{k: _plain(v) for k, v in item.items()}))
        except (TypeError, ValueError) as e:
            raise PathError(f"{where}: key {i}: {e}") from None
    try:
        return Path.from_keys(keys, frames, closed=closed)
    except PathError as e:
        raise PathError(f"{where}: {e}") from None


def _plain(v):
    if isinstance(v, list):
        if not all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v):
            raise ValueError(f"expected numbers, got {v!r}")
        return tuple(float(x) for x in v)
    if v is None or (isinstance(v, (int, float)) and not isinstance(v, bool)):
        return v
    raise ValueError(f"expected a number or a list of numbers, got {v!r}")


def load(filename, frames=None) -> Path:
    """A path from a JSON key file (see :func:`from_json`)."""
    name = os.fspath(filename)
    try:
        with open(name, encoding="utf-8") as fh:
            obj = json.load(fh)
    except OSError as e:
        raise PathError(f"{name}: cannot read ({e.strerror or e})") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise PathError(f"{name}: not valid JSON ({e})") from None
    return from_json(obj, frames, where=name)

"""How a camera moves between keys: natural (or periodic) cubic splines through
positions and targets, fields that follow the keys piecewise linearly, and the up
vector carried along by parallel transport, turned by a smooth roll onto each
key's own up. Used by :mod:`vantorix.camera.path`."""

from __future__ import annotations

import math

import numpy as np

# Largest turn of the viewing direction between two transport steps; finer steps are
# inserted where the path turns faster, so that the transported up stays accurate.
_MAX_STEP = math.radians(2.0)
# An up vector closer than this (sine of the angle) to the viewing direction gives no
# roll of its own; the transported up is kept there.
_PARALLEL = 1e-3


class PathError(ValueError):
    """A camera path that cannot be built: too few keys, a malformed key file."""


def norm(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def perp(v, d):
    """v made perpendicular to the unit vector d, and the length that is left."""
    p = v - np.dot(v, d) * d
    return p, float(np.linalg.norm(p))


def rotate(v, axis, angle):
    """v turned by angle about the unit vector axis (right-handed)."""
    c, s = math.cos(angle), math.sin(angle)
    return v * c + np.cross(axis, v) * s + axis * np.dot(axis, v) * (1 - c)


def transport(v, a, b):
    """v carried by the smallest rotation that takes unit a onto unit b."""
    k = np.cross(a, b)
    s = float(np.linalg.norm(k))
    c = float(np.dot(a, b))
    if s < 1e-12:
        return v
    return rotate(v, k / s, math.atan2(s, c))


def any_perp(d):
    e = np.zeros(3)
    e[int(np.argmin(np.abs(d)))] = 1.0
    p, _ = perp(e, d)
    return p / np.linalg.norm(p)


def signed_angle(u, w, d):
    """Angle about d that turns u onto w (both perpendicular to d)."""
    return math.atan2(float(np.dot(np.cross(u, w), d)), float(np.dot(u, w)))


def spline(t, y, closed=False):
    """A C2 cubic spline through (t[k], y[k]); y may be (K,) or (K, m).

    Natural end conditions for an open path; a closed path repeats with period
    t[-1] - t[0], the last key then being the first again. Returns a function of t.
    """
    t = np.asarray(t, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    scalar = y.ndim == 1
    y = y.reshape(len(t), -1)
    k = len(t)
    if k == 2 and not closed:
        def line(x):
            x = np.asarray(x, dtype=np.float64)
            s = ((x - t[0]) / (t[1] - t[0]))[..., None]
            out = y[0] + s * (y[1] - y[0])
            return out[..., 0] if scalar else out
        return line
    h = np.diff(t)
    dy = np.diff(y, axis=0) / h[:, None]
    if closed:
        # unknowns: second derivatives at keys 0..k-2 (key k-1 is key 0 again)
        n = k - 1
        a = np.zeros((n, n))
        r = np.zeros((n, y.shape[1]))
        for i in range(n):
            hp, hn = h[i - 1], h[i]  # h[-1] is the last interval, before key 0 again
            a[i, (i - 1) % n] += hp / 6
            a[i, i] += (hp + hn) / 3
            a[i, (i + 1) % n] += hn / 6
            r[i] = dy[i] - dy[i - 1]
        m = np.linalg.solve(a, r)
        m = np.vstack([m, m[:1]])
    else:
        # natural ends (no curvature at the first and last key): a tridiagonal system
        # for the inner keys, solved in one sweep each way
        m = np.zeros((k, y.shape[1]))
        diag = (h[:-1] + h[1:]) / 3
        upper = h[1:-1] / 6
        rhs = dy[1:] - dy[:-1]
        for i in range(1, k - 2):
            w = (h[i] / 6) / diag[i - 1]
            diag[i] -= w * upper[i - 1]
            rhs[i] -= w * rhs[i - 1]
        m[k - 2] = rhs[-1] / diag[-1]
        for i in range(k - 4, -1, -1):
            m[i + 1] = (rhs[i] - upper[i] * m[i + 2]) / diag[i]

    def value(x):
        x = np.asarray(x, dtype=np.float64)
        if closed:
            x = t[0] + np.mod(x - t[0], t[-1] - t[0])
        i = np.clip(np.searchsorted(t, x, side="right") - 1, 0, k - 2)
        hi = h[i][..., None]
        u = (t[i + 1][..., None] - x[..., None]) / hi
        v = 1 - u
        out = (u * y[i] + v * y[i + 1]
               + ((u ** 3 - u) * m[i] + (v ** 3 - v) * m[i + 1]) * hi * hi / 6)
        return out[..., 0] if scalar else out
    return value


def linear(t, y, x):
    y = np.asarray(y, dtype=np.float64)
    xs = np.clip(x, t[0], t[-1])
    return np.stack([np.interp(xs, t, y[:, j]) for j in range(y.shape[1])], axis=1)


def oriented_ups(p_at, g_at, key_t, key_up, frame_t):
    """Up vectors for the frames: the first key's up carried along by parallel
    transport, turned about the view by a roll that is smooth between the keys and
    brings the up onto each key's own (where that is not along the view)."""
    # every frame and every key on one sorted grid, refined where the view turns fast
    grid = refine(np.union1d(frame_t, key_t), lambda x: norm(g_at(x) - p_at(x)))
    with np.errstate(invalid="ignore", divide="ignore"):
        dirs = norm(g_at(grid) - p_at(grid))
    if not np.all(np.isfinite(dirs)):
        raise PathError("the camera passes through the point it looks at")
    u = np.empty_like(dirs)
    u0, n0 = perp(key_up[0], dirs[0])
    u[0] = u0 / n0 if n0 > _PARALLEL * np.linalg.norm(key_up[0]) else any_perp(dirs[0])
    for i in range(1, len(grid)):
        v, n = perp(transport(u[i - 1], dirs[i - 1], dirs[i]), dirs[i])
        u[i] = v / n
    # roll at each key, unwrapped so that consecutive keys differ by at most half a
    # turn; a key whose up lies along its view keeps the roll it is given
    rolls = []
    for j, k in enumerate(np.searchsorted(grid, key_t)):
        w, n = perp(key_up[j], dirs[k])
        if n <= _PARALLEL * np.linalg.norm(key_up[j]):
            rolls.append(rolls[-1] if rolls else 0.0)
            continue
        a = signed_angle(u[k], w / n, dirs[k])
        if rolls:
            a = rolls[-1] + (a - rolls[-1] + math.pi) % (2 * math.pi) - math.pi
        rolls.append(a)
    roll_at = spline(key_t, np.array(rolls)) if len(key_t) > 1 else (lambda x: np.full(np.shape(x), rolls[0]))
    where = np.searchsorted(grid, frame_t)
    r = roll_at(frame_t)
    return np.array([rotate(u[k], dirs[k], float(a)) for k, a in zip(where, r)])


def refine(grid, dir_at):
    """Insert points into the sorted grid until the view turns by at most _MAX_STEP
    between neighbours (at most 2^12 points per interval)."""
    for _ in range(12):
        with np.errstate(invalid="ignore", divide="ignore"):
            d = dir_at(grid)
        turn = np.arccos(np.clip(np.sum(d[1:] * d[:-1], axis=1), -1.0, 1.0))
        fast = ~(turn <= _MAX_STEP)  # NaN (through the target) counts as fast
        if not np.any(fast):
            break
        grid = np.sort(np.concatenate([grid, 0.5 * (grid[:-1][fast] + grid[1:][fast])]))
    else:
        raise PathError("the camera passes through (or right by) the point it looks at")
    return grid

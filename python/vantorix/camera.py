"""The camera: where it stands, where it looks, how wide it sees.

Frame convention (the library's): ``direction`` is the viewing direction;
the image's y axis is the world's +y axis made perpendicular to it, the x
axis is ``direction`` x y, and ``roll`` turns both about ``direction``. For a
camera looking down -z this gives x = +x and y = +y: the image shows the xy
plane as seen from above, x to the right, y up. Within 0.81 degrees of the
±y axis the library fixes the x axis to world +x and the y axis to ∓z, and
the image comes out mirrored.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, replace

import numpy as np

from ._mirror import NULL_DIRECTION, PERSPECTIVE_THRESHOLD, POLE, library_frame

__all__ = ["Camera", "library_frame", "PERSPECTIVE_THRESHOLD"]


def _vec(name, value, n):
    arr = np.asarray(value, dtype=np.float64)
    if arr.shape != (n,):
        raise ValueError(f"{name} must have {n} components, got shape {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} must be finite, got {arr.tolist()}")
    return arr


@dataclass(frozen=True)
class Camera:
    """A camera for :func:`vantorix.render`.

    Args:
        position: camera position, in the particles' length unit.
        direction: viewing direction (any length). None builds it from
            ``theta`` and ``phi``.
        theta, phi: polar angle and azimuth (radians) of the direction from
            the scene towards the camera: the camera looks along
            -(sin θ cos φ, sin θ sin φ, cos θ); θ = 0 looks down -z.
            Used only when ``direction`` is None.
        roll: turn of the image axes about the viewing direction (radians);
            a positive roll turns the x axis towards the unrolled y axis.
        fov: half-angle of the field of view (radians). 0 (or anything up
            to 0.001) is an orthographic camera; above 0.001 a perspective
            camera whose image spans ±tan(fov) times the depth across. A pair
            (fov_x, fov_y) gives both half-angles; with one value the image
            height follows from the resolution.
    """

    position: tuple = (0.0, 0.0, 0.0)
    direction: tuple | None = None
    theta: float = 0.0
    phi: float = 0.0
    roll: float = 0.0
    fov: float | tuple = 0.0

    def __post_init__(self):
        object.__setattr__(self, "position", tuple(_vec("camera position", self.position, 3)))
        if self.direction is not None:
            d = _vec("camera direction", self.direction, 3)
            if not np.any(np.abs(d) >= NULL_DIRECTION):
                raise ValueError(f"camera direction must have a component of at least {NULL_DIRECTION:g} in "
                                 f"magnitude (use theta/phi instead), got {d.tolist()}")
            if np.max(np.abs(d)) > 1e18:
                raise ValueError(f"camera direction is too long to normalise in single precision: {d.tolist()}")
            object.__setattr__(self, "direction", tuple(d))
        for name in ("theta", "phi", "roll"):
            v = getattr(self, name)
            if not isinstance(v, (int, float, np.floating, np.integer)) or not math.isfinite(v):
                raise ValueError(f"camera {name} must be a finite number, got {v!r}")
            object.__setattr__(self, name, float(v))
        fov = np.atleast_1d(np.asarray(self.fov, dtype=np.float64))
        if fov.shape not in ((1,), (2,)):
            raise ValueError(f"camera fov must be one half-angle or a pair, got {self.fov!r}")
        if not np.all(np.isfinite(fov)) or np.any(fov < 0) or np.any(fov >= math.pi / 2):
            raise ValueError(f"camera fov half-angles must lie in [0, pi/2), got {fov.tolist()}")
        object.__setattr__(self, "fov", float(fov[0]) if fov.shape == (1,) else tuple(fov.tolist()))

    @property
    def perspective(self) -> bool:
        """True when the field of view selects the perspective projection."""
        return float(np.float32(self.fov_x)) > PERSPECTIVE_THRESHOLD

    @property
    def fov_x(self) -> float:
        """The horizontal half-angle of the field of view (radians)."""
        return self.fov if isinstance(self.fov, float) else self.fov[0]

    @property
    def fov_y(self) -> float | None:
        """The vertical half-angle, None when it follows from the resolution."""
        return None if isinstance(self.fov, float) else self.fov[1]

    def cam_dir(self) -> np.ndarray:
        """The CamDir slot: the direction, or zeros to have it built from the angles."""
        return np.array(self.direction if self.direction is not None else (0.0, 0.0, 0.0), dtype=np.float32)

    def cam_angle(self) -> np.ndarray:
        """The CamAngle slot: theta, phi, roll."""
        return np.array((self.theta, self.phi, self.roll), dtype=np.float32)

    def frame(self):
        """(direction, x_axis, y_axis) as unit vectors, as the library builds them."""
        d, ex, ey, _ = library_frame(self.cam_dir(), self.cam_angle())
        return d.astype(np.float64), ex, ey

    def depth(self, pos) -> np.ndarray:
        """Depth of each position along the viewing direction, from the camera."""
        d, _, _ = self.frame()
        rel = (np.asarray(pos, dtype=np.float32) - np.asarray(self.position, dtype=np.float32)).astype(np.float64)
        return (rel[:, 0] * d[0] + rel[:, 1] * d[1]) + rel[:, 2] * d[2]

    def project(self, pos) -> np.ndarray:
        """Image-plane coordinates (N, 2) of positions.

        Orthographic: lengths along the image axes, measured from the camera
        position. Perspective: those lengths divided by the depth (the
        tangent-plane coordinates that :attr:`Image.extent` uses).
        """
        _, ex, ey = self.frame()
        rel = (np.asarray(pos, dtype=np.float32) - np.asarray(self.position, dtype=np.float32)).astype(np.float64)
        uv = np.stack([(rel[:, 0] * e[0] + rel[:, 1] * e[1]) + rel[:, 2] * e[2] for e in (ex, ey)], axis=1)
        if self.perspective:
            with np.errstate(divide="ignore", invalid="ignore"):
                uv = uv / self.depth(pos)[:, None]
        return uv

    def look_at(self, target, up=(0.0, 1.0, 0.0)) -> "Camera":
        """A copy of this camera turned to look at ``target``.

        The roll is chosen so that ``up``, made perpendicular to the viewing
        direction, points along the image's +y axis.

        Raises:
            ValueError: ``target`` is the camera position, or ``up`` is
                parallel to the viewing direction.
        """
        target = _vec("look_at target", target, 3)
        up = _vec("look_at up", up, 3)
        d = target - np.asarray(self.position)
        if not np.any(np.abs(d) >= NULL_DIRECTION * max(1.0, float(np.max(np.abs(d))))) or np.linalg.norm(d) == 0:
            raise ValueError("look_at target coincides with the camera position")
        d = d / np.max(np.abs(d))  # any length will do; keep it well inside float range
        unit, ex, ey, _ = library_frame(d, (0.0, 0.0, 0.0))
        c = unit.astype(np.float64)
        up_p = up - np.dot(up, c) * c
        if np.linalg.norm(up_p) < 1e-6 * max(np.linalg.norm(up), 1e-300):
            raise ValueError("look_at up is parallel to the viewing direction")
        if abs(c[1]) > POLE:
            warnings.warn("viewing direction within 0.81 degrees of the y axis: the library "
                          "fixes the image axes there and the image is mirrored", stacklevel=2)
        roll = math.atan2(-float(np.dot(up_p, ex)), float(np.dot(up_p, ey)))
        return replace(self, direction=tuple(d), roll=roll)

"""The camera: where it stands, where it looks, how wide it sees.

Frame: ``direction`` is the viewing direction; the image's y axis is the
world's +y axis made perpendicular to it, the x axis is ``direction`` x y,
and ``roll`` turns both about ``direction``. For a camera looking down -z
this gives x = +x and y = +y: the xy plane as seen from above, x to the
right, y up. Within 0.81 degrees of the ±y axis, where the world's y axis
cannot serve, y is +z (x = -x looking down -y, x = +x looking along +y).
The image axes and the direction always form the frame a viewer sees
(x_axis x y_axis = -direction): a picture is never a mirror image.

Angles are in degrees and the field of view is the full horizontal angle,
as on the command line; :mod:`vantorix.raw` keeps the library's radians and
half-angles.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, replace

import numpy as np

from .._binding import front
from .._binding.mirror import NULL_DIRECTION, PERSPECTIVE_THRESHOLD, library_frame
from .._binding.validate import FLOAT32_MAX
from . import orient as _orient
from . import rotation as _rot
from .rotation import as_rotation

__all__ = ["Camera", "FovUnitWarning", "library_frame", "MIN_FOV", "PERSPECTIVE_THRESHOLD"]

#: The narrowest full field of view, in degrees, that is drawn in perspective.
MIN_FOV = math.degrees(2 * PERSPECTIVE_THRESHOLD)


class FovUnitWarning(UserWarning):
    """A field of view that reads as radians (see :class:`Camera`)."""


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
        theta, phi: polar angle and azimuth, in DEGREES, of the direction
            from the scene towards the camera: the camera looks along
            -(sin θ cos φ, sin θ sin φ, cos θ); θ = 0 looks down -z.
            Used only when ``direction`` is None.
        roll: turn of the image axes about the viewing direction, in
            DEGREES; a positive roll turns the x axis towards the unrolled
            y axis.
        fov: the FULL horizontal field of view in DEGREES, as ``--fov`` on
            the command line: 0 (the default) is an orthographic camera;
            from 0.1146 (the library's threshold) up to, not including, 180 a
            perspective camera whose image spans ±tan(fov / 2) times the
            depth across. A pair (horizontal, vertical) gives both full
            angles; with one value the height follows from the resolution.

    Note:
        Earlier versions took ``fov`` as a half-angle and every angle in
        radians. Code written for them must convert: ``fov=0.5`` (radians,
        half) is now ``fov=57.3`` (degrees, full), and ``roll=math.pi / 2``
        is ``roll=90``. A fov below pi/2 warns, since it reads as radians.

    Raises:
        ValueError: a fov outside [0, 180), or so narrow (below 0.1146
            degrees) that the library would draw it orthographically.

    Warns:
        FovUnitWarning: a nonzero fov below pi/2 (1.5708), which reads as
            a half-angle in radians: 0.5 is taken as half a degree across,
            and the warning gives the value in degrees the caller may have
            meant.

    A 3x3 ``rotation`` can stand in for ``direction`` and ``roll``: its rows
    are, in world coordinates, the picture's x axis, its y axis and the axis
    from the scene towards the camera (the camera looks along
    ``-rotation[2]``), so ``rotation @ p`` gives a point's picture
    coordinates and height. ``direction`` and ``roll`` then follow from it;
    a reflection (determinant -1) is refused, since it would mirror the
    picture. :meth:`face_on` and :meth:`edge_on` build one from a region's
    angular momentum.

    ``centre`` frames an orthographic picture about a point, as a rotated
    view is read: ``extent`` is then given, and :attr:`Image.extent` returned,
    as offsets from ``centre`` along the image axes (``(-10, 10, -10, 10)``:
    10 on each side of it), and :meth:`project` measures from it. With
    ``radius`` too, the default extent is the square of that half-width about
    the centre and the default depth range the sphere's. :meth:`face_on` and
    :meth:`edge_on` set both to the sphere asked for; without a centre an
    extent is in world coordinates along the image axes.
    """

    position: tuple = (0.0, 0.0, 0.0)
    direction: tuple | None = None
    theta: float = 0.0
    phi: float = 0.0
    roll: float = 0.0
    fov: float | tuple = 0.0
    rotation: tuple | None = None
    centre: tuple | None = None
    radius: float | None = None

    def __post_init__(self):
        position = _vec("camera position", self.position, 3)
        if np.any(np.abs(position) > FLOAT32_MAX):  # the library holds it as a C float
            raise ValueError(f"camera position is beyond the single-precision range, got {position.tolist()}")
        object.__setattr__(self, "position", tuple(position))
        if self.centre is not None:
            centre = _vec("camera centre", self.centre, 3)
            if np.any(np.abs(centre) > FLOAT32_MAX):
                raise ValueError(f"camera centre is beyond the single-precision range, got {centre.tolist()}")
            object.__setattr__(self, "centre", tuple(float(c) for c in centre))
        if self.radius is not None:
            r = self.radius
            if not isinstance(r, (int, float, np.floating, np.integer)) or not (math.isfinite(r) and r > 0):
                raise ValueError(f"camera radius must be a positive length, got {r!r}")
            if self.centre is None:
                raise ValueError("a camera radius frames the picture about its centre: give centre too")
            object.__setattr__(self, "radius", float(r))
        if self.rotation is not None:
            self._take_rotation()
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
                raise ValueError(f"camera {name} must be a finite number (degrees), got {v!r}")
            object.__setattr__(self, name, float(v))
        fov = np.atleast_1d(np.asarray(self.fov, dtype=np.float64))
        if fov.shape not in ((1,), (2,)):
            raise ValueError(f"camera fov must be one full angle in degrees or a pair, got {self.fov!r}")
        if not np.all(np.isfinite(fov)) or np.any(fov < 0) or np.any(fov >= 180):
            raise ValueError(f"camera fov must lie in [0, 180) degrees (the full angle), got {fov.tolist()}")
        if fov[0] > 0 or (fov.shape == (2,) and fov[1] > 0):
            if not (np.all(fov > 0) and np.float32(math.radians(fov[0]) / 2) > PERSPECTIVE_THRESHOLD
                    and np.float32(math.radians(fov[-1]) / 2) > PERSPECTIVE_THRESHOLD):
                raise ValueError(f"camera fov {fov.tolist()} degrees is too narrow for a perspective "
                                 f"view (the least is {MIN_FOV:.4f} degrees); 0 is orthographic")
            if np.any(fov < math.pi / 2):
                meant = ", ".join(f"{math.degrees(2 * f):.4g}" for f in fov)
                warnings.warn(f"camera fov {', '.join(f'{f:g}' for f in fov)} is read as the full "
                              f"angle in degrees; if it is a half-angle in radians, pass "
                              f"fov={meant if len(fov) == 1 else '(' + meant + ')'}",
                              FovUnitWarning, stacklevel=3)
        object.__setattr__(self, "fov", float(fov[0]) if fov.shape == (1,) else tuple(fov.tolist()))

    def _take_rotation(self):
        R = as_rotation(self.rotation)
        d = -R[2]
        if self.direction is not None:  # also what dataclasses.replace passes back
            given = _vec("camera direction", self.direction, 3)
            if not np.allclose(given / np.linalg.norm(given), d, rtol=0, atol=1e-6):
                raise ValueError("give the camera a rotation or a direction, not both (the"
                                 " rotation's last row points from the scene to the camera)")
        # The roll that turns the picture's unrolled x axis onto the rotation's first row.
        _, ex0, ey0 = Camera(direction=tuple(d)).frame()
        roll = math.degrees(math.atan2(float(np.dot(R[0], ey0)), float(np.dot(R[0], ex0))))
        object.__setattr__(self, "direction", tuple(d))
        object.__setattr__(self, "roll", roll)
        object.__setattr__(self, "rotation", tuple(tuple(float(x) for x in row) for row in R))

    @classmethod
    def face_on(cls, pos, mass, vel, centre, radius, *, distance=None, box=None, fov=0.0,
                box_size=None) -> "Camera":
        """A camera that sees the region face-on: looking down the angular momentum of
        the particles within *radius* of *centre* (about their mean motion), so that
        they turn counter-clockwise in the picture. The camera is framed about the
        sphere (its ``centre`` and ``radius``): by default an image shows the square of
        half-width *radius* about *centre* and the sphere's depth, and extents are
        offsets from *centre*.

        The camera stands on that axis, *distance* (default 3 x *radius*) from
        *centre*; *box* (``box_size``, its older name) takes the nearest periodic
        image of every particle;
        *fov* is the full field of view in degrees as for :class:`Camera` (0:
        orthographic).

        Raises:
            ValueError: no particle in the region, or no net rotation in it.
        """
        L = _rot.angular_momentum(pos, mass, vel, centre, radius, box, box_size=box_size)
        return cls._on_axis(_rot.face_on(L), centre, radius, distance, fov)

    @classmethod
    def edge_on(cls, pos, mass, vel, centre, radius, *, distance=None, box=None, fov=0.0,
                box_size=None) -> "Camera":
        """A camera that sees the region edge-on, its angular momentum pointing up the
        picture; otherwise as :meth:`face_on`."""
        L = _rot.angular_momentum(pos, mass, vel, centre, radius, box, box_size=box_size)
        return cls._on_axis(_rot.edge_on(L), centre, radius, distance, fov)

    @classmethod
    def _on_axis(cls, R, centre, radius, distance, fov):
        c = _vec("centre", centre, 3)
        dist = 3.0 * float(radius) if distance is None else float(distance)
        if not (math.isfinite(dist) and dist > 0):
            raise ValueError(f"distance must be positive, got {distance!r}")
        return cls(position=tuple(c + dist * R[2]), rotation=R, fov=fov, centre=tuple(c),
                   radius=radius)

    @property
    def perspective(self) -> bool:
        """True for a perspective camera (a nonzero fov)."""
        return self.fov_x > 0

    @property
    def fov_x(self) -> float:
        """The horizontal half-angle of the field of view, in radians."""
        return math.radians(self.fov if isinstance(self.fov, float) else self.fov[0]) / 2

    @property
    def fov_y(self) -> float | None:
        """The vertical half-angle in radians, None when it follows from the resolution."""
        return None if isinstance(self.fov, float) else math.radians(self.fov[1]) / 2

    def cam_dir(self) -> np.ndarray:
        """The CamDir slot: the direction, or zeros to have it built from the angles."""
        return np.array(self.direction if self.direction is not None else (0.0, 0.0, 0.0), dtype=np.float32)

    def library_view(self) -> "_orient.LibraryView":
        """What the library is handed for this camera (CamDir, CamAngle in
        radians, whether the picture's columns are reversed) and the frame
        of the picture."""
        return _orient.library_view(self.cam_dir(), math.radians(self.theta),
                                    math.radians(self.phi), math.radians(self.roll))

    def frame(self):
        """(direction, x_axis, y_axis) of the picture, as unit vectors."""
        v = self.library_view()
        return v.direction, v.x_axis, v.y_axis

    def _passes_frame(self):
        """This camera as the compiled passes take it (position in float32,
        the library's unit direction and image axes)."""
        return front.frame(self.position, *self.frame(), self.perspective)

    def depth(self, pos) -> np.ndarray:
        """Depth of each position along the viewing direction, from the camera."""
        return front.depth(pos, self._passes_frame())

    def project(self, pos) -> np.ndarray:
        """Image-plane coordinates (N, 2) of positions.

        Orthographic: world coordinates along the image axes (the dot
        products with :attr:`x_axis` and :attr:`y_axis`; looking down -z,
        simply x and y), measured from :attr:`centre` when the camera has one:
        the coordinates ``extent`` is given in.
        Perspective: offsets from the camera along the image axes divided by
        the depth (the tangent-plane coordinates of :attr:`Image.extent`).
        """
        uv = front.project(pos, self._passes_frame())
        if self.centre is not None and not self.perspective:
            uv = uv - np.asarray(self.origin())
        return uv

    def origin(self) -> tuple:
        """Where the centre lies along the image axes (world coordinates): what an
        orthographic extent is measured from; (0, 0) without a centre."""
        if self.centre is None:
            return (0.0, 0.0)
        _, ex, ey = self.frame()
        c = np.asarray(self.centre, dtype=np.float64)
        return (float(c @ ex), float(c @ ey))

    def look_at(self, target, up=None) -> "Camera":
        """A copy of this camera turned to look at ``target``.

        The roll is chosen so that ``up``, made perpendicular to the viewing
        direction, points along the image's +y axis. Without ``up`` the
        picture is framed as every camera is by default (the world's +y made
        perpendicular to the view; within 0.81 degrees of the ±y axis, +z): the
        same frame as ``Camera(direction=target - position)``, the command
        line's ``--look-at`` and a movie key's default up.

        Raises:
            ValueError: ``target`` is the camera position, or ``up`` is
                parallel to the viewing direction.
        """
        target = _vec("look_at target", target, 3)
        d = target - np.asarray(self.position)
        if not np.any(np.abs(d) >= NULL_DIRECTION * max(1.0, float(np.max(np.abs(d))))) or np.linalg.norm(d) == 0:
            raise ValueError("look_at target coincides with the camera position")
        d = d / np.max(np.abs(d))  # any length will do; keep it well inside float range
        if up is None:
            return replace(self, direction=tuple(d), roll=0.0, rotation=None)
        up = _vec("look_at up", up, 3)
        unrolled = _orient.library_view(np.asarray(d, dtype=np.float32), 0.0, 0.0, 0.0)
        c, ex, ey = unrolled.direction, unrolled.x_axis, unrolled.y_axis
        up_p = up - np.dot(up, c) * c
        if np.linalg.norm(up_p) < 1e-6 * max(np.linalg.norm(up), 1e-300):
            raise ValueError("look_at up is parallel to the viewing direction")
        roll = math.degrees(math.atan2(-float(np.dot(up_p, ex)), float(np.dot(up_p, ey))))
        return replace(self, direction=tuple(d), roll=roll, rotation=None)

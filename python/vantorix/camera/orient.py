"""Pictures the right way round.

Within 0.81 degrees of the ±y axis the library fixes the image axes itself
(x = +x, y = ±z), and there the axes and the viewing direction form a
left-handed frame: the picture it draws is a mirror image. Everywhere else
x_axis × y_axis = -direction, which is what a viewer looking along the
direction sees (x to the right, y up).

The front end never hands a mirror image back. Near ±y it asks the library
for the mirror of the wanted picture: the roll reversed (and turned half a
turn when looking along +y, so that +z stays up), the x range reversed;
reversing the columns of the result then gives the wanted picture exactly,
since the library's pixel columns are symmetric about the middle of the
range in both projections.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .._binding.mirror import POLE, library_frame


@dataclass(frozen=True)
class LibraryView:
    """How to ask the library for a picture, and what the picture is.

    Attributes:
        cam_dir: (3,) float32 for the CamDir slot.
        cam_angle: (3,) float32 for the CamAngle slot (radians).
        flip_x: the library's columns run against the picture's x axis: hand
            it the x range negated and reversed, and reverse its columns.
        direction, x_axis, y_axis: the picture's frame (float64 unit vectors),
            always with x_axis × y_axis = -direction.
    """

    cam_dir: np.ndarray
    cam_angle: np.ndarray
    flip_x: bool
    direction: np.ndarray
    x_axis: np.ndarray
    y_axis: np.ndarray


def library_view(cam_dir, theta, phi, roll) -> LibraryView:
    """The library arguments for a camera; angles in radians.

    ``roll`` turns the picture's x axis towards its y axis. Away from ±y the
    library's own frame is the picture's; near ±y the picture's frame before
    the roll is x = -x, y = +z (looking along -y) or x = +x, y = +z (along +y).
    """
    cam_dir = np.asarray(cam_dir, dtype=np.float32).reshape(3)
    angle = np.array((theta, phi, roll), dtype=np.float32)
    d, ex, ey, _ = library_frame(cam_dir, angle)
    c1 = float(d[1])
    if not abs(c1) > POLE:
        return LibraryView(cam_dir, angle, False, d.astype(np.float64), ex, ey)
    # Mirror: library roll -roll (pi - roll along +y); picture x = -library x.
    lib_roll = -float(roll) if c1 < 0 else math.pi - float(roll)
    angle = np.array((theta, phi, lib_roll), dtype=np.float32)
    d, ex, ey, _ = library_frame(cam_dir, angle)
    return LibraryView(cam_dir, angle, True, d.astype(np.float64), -ex, ey)


def library_x_range(x0: float, x1: float, flip_x: bool) -> tuple[float, float]:
    """The library's (Xmin, Xmax) for the picture's x range (x0, x1)."""
    return (-x1, -x0) if flip_x else (x0, x1)

"""A shot: what one picture is asked for, before the render frames it."""

from __future__ import annotations

from dataclasses import dataclass

from .camera import Camera


@dataclass(frozen=True)
class Shot:
    """The camera and the framing asked of one picture.

    Attributes:
        camera: the :class:`Camera`.
        extent: (x0, x1, y0, y1) of an orthographic picture in world coordinates
            along the image axes; None leaves it to the render.
        depth: (near, far) from the camera; None leaves it to the render.
        resolution: (nx, ny) pixels; None leaves it to the caller.
        labels: the names of the picture's two axes.
    """

    camera: Camera
    extent: tuple | None = None
    depth: tuple | None = None
    resolution: tuple | None = None
    labels: tuple = ("image x", "image y")

    @property
    def perspective(self) -> bool:
        return self.camera.perspective

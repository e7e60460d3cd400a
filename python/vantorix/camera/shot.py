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
        distance: in perspective, how far the camera's centre (the point looked
            at) lies along the view: the depth at which the picture's axes
            measure lengths (None: no length scale across the picture).

    An orthographic extent is in the coordinates the camera takes (world
    coordinates along the image axes, or offsets from its centre).
    """

    camera: Camera
    extent: tuple | None = None
    depth: tuple | None = None
    resolution: tuple | None = None
    labels: tuple = ("image x", "image y")
    distance: float | None = None

    @property
    def perspective(self) -> bool:
        return self.camera.perspective

    @property
    def axes(self) -> bool:
        """A picture has length axes: orthographic, or perspective about a centre."""
        return not self.perspective or self.distance is not None

    def picture_extent(self, img) -> tuple:
        """The extent a picture of ``img`` is drawn with: the shot's (orthographic),
        the image's tangent-plane one times the centre's distance (lengths across the
        plane through the centre), or the image's own."""
        if not self.perspective:
            return tuple(self.extent if self.extent is not None else img.extent)
        if self.distance is None:
            return tuple(img.extent)
        return tuple(float(e) * self.distance for e in img.extent)

"""The rendered image: its channels, extent and camera."""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np

from ..camera import Camera


@dataclass
class Image:
    """A rendered image.

    Every channel is a (ny, nx) float32 array indexed ``[iy, ix]``: ``ix``
    counts pixels along the image's x axis (:attr:`x_axis`), ``iy`` along its
    y axis, and pixel (0, 0) is the corner with the smallest coordinates. So
    ``plt.imshow(img.weight, origin="lower", extent=img.extent)`` shows it
    the right way round, never mirrored: x_axis x y_axis = -direction.

    Channels (the names of the planes of the command line's files):

    * ``weight``: the column weight, a surface density (mass / length**2).
      Orthographic: mass per unit area; the sum of ``weight *
      pixel_size**2`` is the mass drawn. Perspective: each particle's mass
      per unit area at its own depth z, where a pixel spans pixel_size * z:
      the sum of ``weight * (pixel_size * z)**2`` over a particle's pixels is
      its mass (:attr:`weight_unit` says which).
    * ``weight_attenuated``: the same with attenuation.
    * ``quantity``, ``quantity_attenuated``: the mean of the particles'
      quantity weighted with ``weight`` and ``weight_attenuated`` (unit of the
      quantity); 0 where nothing was drawn.

    Attenuation: the depth range is cut into ``slices``; each slice dims what
    lies behind it by exp(-w / tau), w being its weight (perspective: its
    weight times the square of the slice centre's distance from the near end
    of the depth range). With one slice, or ``tau`` infinite,
    ``weight_attenuated`` equals ``weight``.

    Attributes:
        extent: (left, right, bottom, top) of the image. Orthographic: world
            coordinates along the image axes (a point p lies at p . x_axis,
            p . y_axis; looking down -z these are x and y), or, for a camera
            framed about a centre (:meth:`Camera.face_on`, ``Camera(centre=)``),
            offsets from :attr:`centre` along those axes. Perspective:
            tangent-plane units (offset from the camera / depth).
        centre: the point the extent is measured from (the camera's centre),
            None when the extent is in world coordinates.
        plane: a slice's depth from the camera (``render(slice=...)``), None
            for a projection. A slice's ``weight`` is the smoothed field's
            density there, weight per unit VOLUME (mass / length**3 for the
            mass), ``quantity`` its weighted mean; the attenuated channels
            repeat them.
        pixel_size: width (= height) of a pixel in the units of ``extent``.
        perspective: True for a perspective camera.
        direction, x_axis, y_axis: the camera frame in world coordinates.
        depth: (near, far) along the viewing direction, from the camera.
        hsml: the smoothing lengths (computed ones filled in, at most hmax).
            Lengths given as a float32 array without a zero are not copied:
            this is then a read-only view of the caller's array.
        hsml_used: what the image stage received (after the sub-pixel raise;
            without it, ``hsml`` itself).
        particles_in_view: particles in the depth range whose footprint
            reaches the image.
        log: the library's standard output for this image.
        units: an :class:`~vantorix.pipeline.units.ImageUnits` when the units are
            known (a snapshot's, or those of unyt inputs), else None. The four
            channels are then ``unyt_array`` (numpy arrays with a unit:
            ``img.weight.to("Msun/kpc**2")``); a snapshot's comoving and per-h
            units are the symbols ``code_length``, ``code_mass`` and
            ``code_velocity`` of its registry, as yt names them, whose values hold
            its a and h.

    Old names, kept as deprecated aliases (they warn with
    ``DeprecationWarning``): ``weight_plain`` is ``weight`` and
    ``quantity_plain`` is ``quantity``, the plain channels they always were.
    The old ``weight`` and ``quantity`` were the attenuated channels, now
    ``weight_attenuated`` and ``quantity_attenuated``: code that read
    ``img.weight`` for the attenuated map must read ``weight_attenuated``.
    Perspective weights are now the surface density itself, a quarter of
    the numbers older releases gave.
    """

    weight: np.ndarray
    weight_attenuated: np.ndarray
    quantity: np.ndarray
    quantity_attenuated: np.ndarray
    extent: tuple
    pixel_size: float
    perspective: bool
    camera: Camera
    direction: np.ndarray
    x_axis: np.ndarray
    y_axis: np.ndarray
    depth: tuple
    slices: int
    tau: float
    hsml: np.ndarray
    hsml_used: np.ndarray
    particles_in_view: int
    log: str
    centre: tuple | None = None
    units: object = None
    plane: float | None = None

    def __repr__(self) -> str:
        nx, ny = self.resolution
        kind = "perspective" if self.perspective else "orthographic"
        w = np.asarray(self.weight)
        if self.plane is not None:  # a density: no mass to count
            kind = f"slice at depth {self.plane:g}"
            what = f"peak weight={float(w.max(initial=0)):.6g}"
        elif self.perspective:  # a pixel's area depends on each particle's depth
            what = f"peak weight={float(w.max(initial=0)):.6g}"
        else:
            drawn = float(w.sum(dtype=np.float64)) * self.pixel_size ** 2
            mass = ""
            if self.units is not None and self.units.weight is not None:
                mass = self.units.deposit.label
                if hasattr(self.weight, "units") and self.units.given is None:
                    drawn /= self.units.unyt("weight")[1]  # the channel's named unit's scale
            what = f"mass drawn={drawn:.6g}{' ' + mass if mass else ''}"
        unit = f" [{self.weight_unit}]" if self.units is not None else ""
        return (f"Image({nx}x{ny} {kind}, extent={tuple(round(e, 6) for e in self.extent)}, "
                f"slices={self.slices}, tau={self.tau:g}, {what}{unit})")

    @property
    def weight_plain(self) -> np.ndarray:
        """Deprecated: the plain column weight, now ``weight``."""
        _renamed("weight_plain", "weight")
        return self.weight

    @property
    def quantity_plain(self) -> np.ndarray:
        """Deprecated: the plain mean quantity, now ``quantity``."""
        _renamed("quantity_plain", "quantity")
        return self.quantity

    @property
    def resolution(self) -> tuple[int, int]:
        """(nx, ny) in pixels."""
        return self.weight.shape[1], self.weight.shape[0]

    @property
    def weight_unit(self) -> str:
        """What the numbers of the weight channels are: the unit when known
        ('10¹⁰ M☉/h / (cMpc/h)²'), else 'mass / length^2' in the inputs' units."""
        known = self.units.weight_label if self.units is not None else ""
        unit = known or ("mass / length^3" if self.plane is not None else "mass / length^2")
        if self.perspective:
            return unit + " (per unit area at each particle's own depth)"
        return unit

    @property
    def length_unit(self) -> str:
        """The label of the unit of the extent ('' when unknown); perspective extents are
        tangents, without unit."""
        if self.perspective or self.units is None:
            return ""
        return self.units.length_label

    def pixel_of(self, pos) -> np.ndarray:
        """(N, 2) pixel coordinates (x, y) of positions; pixel (ix, iy)
        covers [ix, ix + 1) x [iy, iy + 1)."""
        uv = self.camera.project(np.atleast_2d(pos))
        return np.stack([(uv[:, 0] - self.extent[0]) / self.pixel_size,
                         (uv[:, 1] - self.extent[2]) / self.pixel_size], axis=1)

    def plot(self, ax=None, channel="weight", log=True, **kw):
        """Draw one channel on matplotlib axes with a labelled colour bar, as the
        command line's pictures are drawn; see :func:`vantorix.plot.plot_image` for
        ``cmap``, ``vrange``, ``label`` and ``colorbar``. Returns the axes."""
        from .plot import plot_image
        return plot_image(self, ax, channel=channel, log=log, **kw)

    def _repr_png_(self):
        """The weight channel as a picture, for notebooks; None without matplotlib."""
        try:
            from .plot import image_png
            return image_png(self)
        except ImportError:
            return None


def _renamed(old: str, new: str) -> None:
    warnings.warn(f"Image.{old} is deprecated: it is Image.{new}, the plain channel "
                  f"(the attenuated one is Image.{new}_attenuated)",
                  DeprecationWarning, stacklevel=3)

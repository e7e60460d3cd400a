"""Cameras: where one stands, where it looks, how wide it sees, and how it moves.

* :class:`Camera` (``camera``): position, direction, roll or a rotation,
  field of view (degrees), projection; :meth:`Camera.face_on` and
  :meth:`Camera.edge_on`.
* ``orient``: pictures never mirrored, what the library is asked for near
  the ±y axis.
* ``rotation``: rotation checks, a region's angular momentum, face-on and
  edge-on rotations.
* ``path``: camera paths for movies, keys splined into one Camera a frame
  (also :mod:`vantorix.path`); ``motion`` the splines and the up vector's
  transport between keys.
* ``shot``: :class:`Shot`, what one picture is asked for (camera, extent,
  depth range, pixels, axis labels), from the command line or a movie frame.
"""

from .camera import MIN_FOV, PERSPECTIVE_THRESHOLD, Camera, FovUnitWarning, library_frame
from .shot import Shot

__all__ = ["Camera", "FovUnitWarning", "library_frame", "MIN_FOV", "PERSPECTIVE_THRESHOLD", "Shot"]

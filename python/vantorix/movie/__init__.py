"""Movies: one snapshot seen along a camera path, or a series of snapshots from one view.

>>> from vantorix import movie, path
>>> p = path.orbit(centre=(50, 50, 50), radius=200, frames=120)
>>> for i, img in enumerate(movie.render_path(pos, mass, p, resolution=400)):  # doctest: +SKIP
...     ...                                  # one vantorix.Image per frame, in order

* ``frames``: the frames of a path (:func:`render_path`, :func:`view_of`),
  smoothing lengths computed once; :func:`sample_frames` picks the few frames
  that fix one colour scale for a whole movie.
* ``series``: a series of snapshots (:func:`series_files`, :func:`check_series`,
  :func:`series_label`, :func:`render_series`).
* ``video``: writing the frames (:class:`~.video.MovieWriter`: ``.mp4``,
  ``.gif`` or a folder of PNGs; :func:`write_movie` with a progress bar), also
  :mod:`vantorix.video`.
"""

from .frames import RANGE_SAMPLES, FrameView, corners, filled_lengths, render_path, sample_frames, view_of
from .series import SeriesEntry, check_series, render_series, series_files, series_label
from .video import write_movie

__all__ = ["render_path", "render_series", "view_of", "sample_frames", "series_files",
           "check_series", "SeriesEntry", "series_label", "write_movie"]

"""vantorix: images of SPH particles as a camera sees them.

A thin layer over the shared library's one entry point, loaded with ctypes.

>>> import numpy as np, vantorix
>>> pos = np.random.default_rng(1).normal(size=(10000, 3))
>>> img = vantorix.render(pos, mass=1.0 / len(pos), extent=(-3, 3, -3, 3), resolution=128)
>>> img.weight.shape                          # indexed [iy, ix]
(128, 128)

* :func:`smoothing_lengths` fills in smoothing lengths from the n-th
  nearest neighbour.
* :func:`render` draws an :class:`Image` through a :class:`Camera`
  (``Camera(rotation=R)``, :meth:`Camera.face_on`, :meth:`Camera.edge_on`
  orient it); ``img.plot()`` draws it on matplotlib axes.
* ``box=`` on both wraps a periodic box; :mod:`vantorix.periodic` holds the
  wrapping, the ghost copies and the copies of the box a view reaches.
* :func:`vantorix.raw.call` is the argument vector itself, one named
  parameter per slot.
* :mod:`vantorix.path` (camera paths: keys, orbit, fly, zoom),
  :mod:`vantorix.movie` (the frames of a path or a snapshot series) and
  :mod:`vantorix.video` (``.mp4``, ``.gif`` or PNG frames) make movies.

Library: found through the ``VANTORIX_LIBRARY`` setting, else beside the
package, else in the source tree's ``build/`` (see :func:`library_path`).

Conventions: as on the command line, angles are in degrees, a camera's
``fov`` is the full horizontal angle, and an orthographic ``extent`` is in
world coordinates along the image axes; pictures are never mirrored.
:mod:`vantorix.raw` keeps the library's radians, half-angles and
camera-relative extents.

Modes. The arguments are checked first (ValueError/TypeError naming the
argument) against everything on which the library would end the process:
bad counts, grids beyond the int range or the machine's memory, positions
spread wider than single precision measures, a field of view of half a turn
or more, a camera direction that cannot be normalised. That leaves only a failed allocation or the out-of-memory
killer, so a call may run in this process, which costs nothing: no child to
start, no copy of the arrays. But Ctrl-C cannot stop the library inside this
process, so by default a call that is not quick runs in a child process
wherever Ctrl-C can be pressed (a notebook, an interactive interpreter, a
terminal): Ctrl-C then stops it at once, raising KeyboardInterrupt, and the
session goes on (``vantorix._binding.interrupt`` tells the rule). Quick calls and
batch jobs run in this process. Pass ``isolated=False`` (or set
``VANTORIX_ISOLATED=0``) to run every call here. Pass ``isolated=True``
(or set ``VANTORIX_ISOLATED=1``) to run each call in a fresh child process
that shares the arrays through an anonymous memory buffer; if the child
dies, :class:`LibraryExit`, a ``RuntimeError``, carries the library's last
message and exit status, and your interpreter goes on. Isolated calls can
also run side by side from several threads; in-process calls are serialised
by a lock, since the library's state is process-wide.

Output. The library's standard output is captured at the file-descriptor
level. ``verbose=True`` passes it through as it is written; by default its
progress marks drive a progress bar (in a terminal or notebook, for calls
lasting more than half a second) and the rest is kept on the result (``Image.log``,
``RawResult.output``) and sent line by line to the ``vantorix`` logger at
DEBUG level. What is kept is bounded: the first 64 kB and the last 1 MB, with one
line between them saying how many lines were left out (a grid without depth slices
makes the library warn once per pixel).
"""

from ._binding.isolate import LibraryExit
from ._binding.lib import LibraryNotFoundError, library_path
from .camera import Camera, FovUnitWarning
from .pipeline import (CopiesBoundWarning, EmptyImageWarning, Image, SlowRenderWarning, render, render_snapshot,
                       smoothing_lengths)
from . import periodic, raw

# Older names of modules that moved, kept: the same module objects under both
# names, for ``import vantorix.path`` and attribute access alike.
import sys as _sys
from . import pipeline as _pipeline
from .camera import path as _path, rotation as _rotation
from .movie import video as _video
from .pipeline import image as _image, plot as _plot

for _old, _module in (("api", _pipeline), ("image", _image), ("plot", _plot), ("path", _path),
                      ("rotation", _rotation), ("video", _video)):
    _sys.modules[f"{__name__}.{_old}"] = _module
    globals()[_old] = _module
del _old, _module

__version__ = "0.1.0"

__all__ = ["Camera", "CopiesBoundWarning", "EmptyImageWarning", "FovUnitWarning", "Image", "LibraryExit", "LibraryNotFoundError", "library_path", "periodic", "raw",
           "render", "render_snapshot", "SlowRenderWarning", "smoothing_lengths"]

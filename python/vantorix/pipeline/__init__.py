"""The render pipeline: from numpy arrays to an :class:`Image`, stage by stage.

* :mod:`.inputs`: the particles' arrays and the options, checked once
  (:func:`~.inputs.render_inputs`).
* :mod:`.lengths`: the smoothing-length stage (:func:`~.lengths.search_setup`,
  :func:`~.lengths.fill`) and :func:`smoothing_lengths`.
* :mod:`.view`: the one view record of a render (:func:`~.view.build`) and
  where it sees each particle (:class:`~.view.Frame`).
* :mod:`.draw`: the drawn lengths, the periodic copies, the work estimate,
  the library's image call and the :class:`Image` of its result.
* :mod:`.passes`: every per-particle pass the stages make, arrays in and out.
* :mod:`.image` (:class:`Image`) and :mod:`.plot` (its pictures).
* :mod:`.units`: the units of an image (:class:`ImageUnits`), its channels as unyt arrays.
* :mod:`.snapshot`: :func:`render_snapshot`, a snapshot rendered with its stored lengths,
  box and units, and the pieces the command line shares with it.

:func:`render` (:mod:`.api`) runs the stages in order; :mod:`vantorix.mpi`
runs the same stages over ranks.
"""

from .api import render, smoothing_lengths
from .bounded import CopiesBoundWarning
from .draw import KERNEL_WORK_WARNING, EmptyImageWarning, SlowRenderWarning
from .image import Image
from .passes import SUBPIXEL_FACTOR
from .snapshot import render_snapshot
from .units import ImageUnits

__all__ = ["CopiesBoundWarning", "EmptyImageWarning", "Image", "ImageUnits", "KERNEL_WORK_WARNING", "SUBPIXEL_FACTOR",
           "SlowRenderWarning", "render", "render_snapshot", "smoothing_lengths"]

"""Periodic boxes: the box, wrapping, ghost copies for the neighbour search,
and the periodic copies of the box that a view reaches.

The library knows nothing of periods; everything here works on plain numpy
arrays, so that other drivers (a distributed one, say) can reuse it:

* :class:`Box` checks a period once and owns what follows from its three
  lengths: :meth:`Box.wrap` puts positions into the cell [0, L) on every
  axis, :meth:`Box.default_hmax`, :meth:`Box.minimum_image`,
  :meth:`Box.cell_extent`. :func:`as_box`, :func:`wrap`,
  :func:`default_hmax` and :func:`cell_extent` take a period as one length
  or three.
* :func:`ghosts` lists the copies lying within a margin outside the faces,
  edges and corners; :func:`shifted` gives their positions.
* :func:`lengths` gives each particle the distance to its k-th nearest
  neighbour under the minimum-image convention, from a neighbour search over
  real particles plus ghosts (one library call per pass, supplied by the
  caller), growing the margin until every result is exact.
* :func:`view_shifts` lists the copies of the box a view reaches (with a
  bound) and :func:`copies_in_view` the particle copies it draws.

A copy is the particle ``index`` moved by ``shift * L``, ``shift`` being an
integer vector. The per-particle passes all of these make are in
:mod:`vantorix.periodic.passes`.

Modules: ``box`` the box; ``search`` the minimum-image lengths (and ghosts);
``copies`` the copies a view reaches; ``passes`` the per-particle passes.
"""

from .box import Box, FarOutsideWarning, as_box, cell_extent, default_hmax, wrap
from .copies import MAX_COPIES, View, copies_in_view, reach, view_shifts
from .search import PLACEHOLDER, ghosts, initial_margin, lengths, shifted

__all__ = ["Box", "FarOutsideWarning", "MAX_COPIES", "PLACEHOLDER", "View", "as_box", "cell_extent",
           "copies_in_view", "default_hmax", "ghosts", "initial_margin", "lengths", "reach",
           "shifted", "view_shifts", "wrap"]

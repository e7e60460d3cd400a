"""vantorix on MPI: smoothing lengths and images of particles spread over ranks.

For programs that already hold their particles spread over the ranks of an MPI
communicator (mpi4py)::

    from mpi4py import MPI
    import vantorix.mpi as vmpi
    h = vmpi.smoothing_lengths(my_pos, comm=MPI.COMM_WORLD)      # every rank: its own
    img = vmpi.render(my_pos, my_mass, comm=MPI.COMM_WORLD)     # rank 0: the Image

Both are collective: every rank calls them with the same options. The lengths
are those one process gives for all particles in rank order, bit for bit; the
image is the one-process image, bit for bit with one thread per rank and to
float rounding otherwise (the order in which threads add into a pixel); ``box=``
gives a periodic box as there. With ``comm=None`` or a single rank they are
exactly :func:`vantorix.smoothing_lengths` and :func:`vantorix.render`. A failure
on any rank raises :class:`RankFailure` on every rank, naming the first failing
rank and its cause.

:func:`world` gives ``MPI.COMM_WORLD`` when the launcher started more than one
rank, else None, without importing mpi4py for a single process.
"""

from .ranks import RankFailure, launched_size, world
from .image import render
from .lengths import smoothing_lengths

__all__ = ["RankFailure", "launched_size", "render", "smoothing_lengths", "world"]

"""Which ranks take part, and agreeing on failures between them.

mpi4py is imported only when the launcher says there is more than one rank:
a single process, with or without ``mpirun -n 1``, never loads MPI.
"""

from __future__ import annotations

import os
import sys

# Launchers' settings holding the number of ranks in the job.
SIZE_VARIABLES = ("OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_SIZE", "MPI_LOCALNRANKS",
                  "SLURM_NTASKS", "MV2_COMM_WORLD_SIZE")


def launched_size(environ=None) -> int:
    """Ranks the launcher started (1 without one): the first setting that holds a
    positive whole number wins."""
    env = os.environ if environ is None else environ
    for name in SIZE_VARIABLES:
        text = env.get(name, "").strip()
        if text.isdigit() and int(text) > 0:
            return int(text)
    return 1


def world():
    """The job's communicator when there is more than one rank, else None."""
    if launched_size() <= 1:
        return None
    from mpi4py import MPI
    return MPI.COMM_WORLD


def size_of(comm) -> int:
    return 1 if comm is None else comm.Get_size()


def rank_of(comm) -> int:
    return 0 if comm is None else comm.Get_rank()


class RankFailure(RuntimeError):
    """Some rank failed in a step that every rank runs; the message names the first
    failing rank and its cause. Every rank raises it, so all leave together."""

    def __init__(self, rank: int, cause: str):
        super().__init__(f"rank {rank}: {cause}")
        self.rank = rank
        self.cause = cause


def cause_of(err: BaseException) -> str:
    """One line saying why a step failed."""
    if isinstance(err, MemoryError):
        text = str(err)
        return "cannot allocate memory" + (f" ({text})" if text else "")
    text = str(err).strip().splitlines()
    return text[0] if text else type(err).__name__


def together(comm, step, *args, **kwargs):
    """Run ``step`` on every rank and agree on the outcome: its result where all
    succeeded, RankFailure naming the lowest failing rank on all ranks otherwise.
    Without a communicator it is a plain call."""
    if comm is None:
        return step(*args, **kwargs)
    try:
        result, cause = step(*args, **kwargs), None
    except RankFailure:  # agreed on by every rank already, inside the step
        raise
    except Exception as err:  # every error is turned into the job's one message
        result, cause = None, cause_of(err)
    causes = comm.allgather(cause)
    for r, c in enumerate(causes):
        if c is not None:
            raise RankFailure(r, c)
    return result


def abort(comm, message: str, status: int = 1):
    """End the whole job from one rank (used where the others may be blocked)."""
    sys.stderr.write(message.rstrip("\n") + "\n")
    sys.stderr.flush()
    if comm is None:
        raise SystemExit(status)
    comm.Abort(status)

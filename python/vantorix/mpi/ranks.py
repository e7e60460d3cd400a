"""Which ranks take part, and agreeing on failures between them.

mpi4py is imported only when the launcher says there is more than one rank:
a single process, with or without ``mpirun -n 1``, never loads MPI.

Failures: every collective step of the package goes through :class:`Checked`,
which makes all ranks meet at a check first (one small reduction saying
whether any rank has failed). A rank whose step raises calls that same check
with its cause instead of the step's next collective, so whatever collective
the others are about to enter, they meet it at the check and all raise
:class:`RankFailure` together, naming the lowest failing rank. Nothing a rank
does between two checks can leave the others waiting in a collective it
never enters.
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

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


# Arrays above this many bytes get pages of their own from the C allocator.
LARGE_ARRAY_BYTES = 1 << 20


def map_large_arrays(threshold: int = LARGE_ARRAY_BYTES) -> bool:
    """Have glibc map every allocation above ``threshold`` on its own, so that a
    freed array's memory goes back to the system at once. Without it the
    threshold grows with the arrays freed, and a rank that frees its send and
    receive buffers keeps their pages as its peak. False where the C library
    has no such setting."""
    import ctypes
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    M_MMAP_THRESHOLD = -3
    return bool(mallopt(M_MMAP_THRESHOLD, int(threshold)))


def size_of(comm) -> int:
    return 1 if comm is None else comm.Get_size()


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


# A failed rank waits this long for the others to meet its check, then ends the
# job itself (None: it waits as long as they take). The command line sets it.
_stuck = {"seconds": None, "prefix": ""}

# Test switch: (rank, n) makes that rank fail at its n-th check, as an allocation
# failing just before a collective would; None in normal runs.
FAIL_AT = None


def end_job_when_stuck(seconds, prefix: str = "") -> None:
    """A failed rank whose peers have not met its check after ``seconds`` writes
    ``prefix`` + ``rank R: cause`` to standard error and aborts the job, so a peer
    busy for long (in the library, say) cannot keep the job alive. None: wait."""
    _stuck.update(seconds=seconds, prefix=prefix)


def _wait(req, seconds=None) -> bool:
    """Wait for a request, sleeping between tests so that this process's signal
    handlers run and an idle rank leaves its core to the others; False when
    ``seconds`` passed first."""
    if req.Test():
        return True
    start = time.monotonic()
    pause = 0.0
    while not req.Test():
        if seconds is not None and time.monotonic() - start > seconds:
            return False
        time.sleep(pause)
        pause = min(max(2 * pause, 2e-5), 1e-3)
    return True


class Checked:
    """A communicator whose collectives each begin with the failure check.

    Only the operations the package uses are offered, so that no collective can
    bypass the check. Point-to-point messages are not offered: a receive from a
    failed rank would wait for ever.
    """

    def __init__(self, comm):
        self.comm = comm.comm if isinstance(comm, Checked) else comm
        self.checks = 0

    def Get_rank(self) -> int:
        return self.comm.Get_rank()

    def Get_size(self) -> int:
        return self.comm.Get_size()

    def check(self, cause: str | None = None) -> None:
        """Meet every rank; raise RankFailure on all when any brings a cause."""
        from mpi4py import MPI
        if cause is None:
            self.checks += 1
            if FAIL_AT is not None and FAIL_AT == (self.Get_rank(), self.checks):
                cause = cause_of(MemoryError(f"injected before check {self.checks}"))
        size = self.Get_size()
        mine = np.array([size if cause is None else self.Get_rank()], dtype=np.int64)
        first = np.empty(1, dtype=np.int64)
        req = self.comm.Iallreduce(mine, first, op=MPI.MIN)
        if not _wait(req, None if cause is None else _stuck["seconds"]):
            abort(self.comm, f"{_stuck['prefix']}rank {self.Get_rank()}: {cause}")
        if first[0] < size:
            r = int(first[0])
            raise RankFailure(r, self.comm.bcast(cause, root=r))

    # The collectives, each after the check.
    def allgather(self, obj):
        self.check()
        return self.comm.allgather(obj)

    def gather(self, obj, root=0):
        self.check()
        return self.comm.gather(obj, root=root)

    def bcast(self, obj, root=0):
        self.check()
        return self.comm.bcast(obj, root=root)

    def allreduce(self, obj, op=None):
        self.check()
        return self.comm.allreduce(obj) if op is None else self.comm.allreduce(obj, op=op)

    def alltoall(self, obj):
        self.check()
        return self.comm.alltoall(obj)

    def Allreduce(self, send, recv, op):
        self.check()
        self.comm.Allreduce(send, recv, op=op)

    def Alltoallv(self, send, recv):
        self.check()
        self.comm.Alltoallv(send, recv)

    def Allgatherv(self, send, recv):
        self.check()
        self.comm.Allgatherv(send, recv)

    def Gatherv(self, send, recv, root=0):
        self.check()
        self.comm.Gatherv(send, recv, root=root)

    def announce(self, obj, root=0):
        """A broadcast without the check: one rank's word after the last check,
        where the others have nothing left that could fail."""
        return self.comm.bcast(obj, root=root)


def checked(comm):
    """``comm`` as a :class:`Checked` communicator (None stays None)."""
    if comm is None or isinstance(comm, Checked):
        return comm
    return Checked(comm)


def together(comm, step, *args, **kwargs):
    """Run ``step`` on every rank and agree on the outcome: its result where all
    succeeded, RankFailure naming the lowest failing rank on all ranks otherwise.
    An error whose ``agreed`` attribute is true (raised alike on every rank) passes
    through as it is. Without a communicator it is a plain call."""
    if comm is None:
        return step(*args, **kwargs)
    comm = checked(comm)
    try:
        result, cause = step(*args, **kwargs), None
    except Exception as err:  # every error is turned into the job's one message
        if isinstance(err, RankFailure) or getattr(err, "agreed", False):
            raise  # raised alike on every rank already, inside the step
        result, cause = None, cause_of(err)
    comm.check(cause)  # raises on every rank when any brings a cause
    return result


def guarded(comm, step, *args, **kwargs):
    """:func:`together` without the check after a success: for a whole program
    whose last collective is its last word. A failure still reaches every rank at
    its next check."""
    comm = checked(comm)
    try:
        return step(*args, **kwargs)
    except Exception as err:
        if isinstance(err, RankFailure) or getattr(err, "agreed", False):
            raise
        comm.check(cause_of(err))
        raise  # not reached: a check with a cause raises


def abort(comm, message: str, status: int = 1):
    """End the whole job from one rank (used where the others may be blocked)."""
    sys.stderr.write(message.rstrip("\n") + "\n")
    sys.stderr.flush()
    if comm is None:
        raise SystemExit(status)
    (comm.comm if isinstance(comm, Checked) else comm).Abort(status)

"""Moving rows of arrays between ranks, and the reductions the stages share."""

from __future__ import annotations

import numpy as np

from .ranks import checked


def exchange(comm, arrays: dict, dest) -> dict:
    """Send row i of every array to rank ``dest[i]``; returns the rows this rank
    receives, grouped by sending rank in rank order (rows of one sender keep their
    order). Rows are counted as rows of a derived type, so no count is in bytes."""
    from mpi4py import MPI
    comm = checked(comm)
    size = comm.Get_size()
    dest = np.asarray(dest, dtype=np.int64)
    # Ranks fit 16 bits: numpy sorts those by radix, in linear time.
    order = np.argsort(dest.astype(np.int16) if size < 2**15 else dest, kind="stable")
    send_counts = np.bincount(dest, minlength=size).astype(np.int64)
    recv_counts = np.asarray(comm.alltoall(send_counts.tolist()), dtype=np.int64)
    big = send_counts.max(initial=0) >= 2**31 or recv_counts.max(initial=0) >= 2**31
    if comm.allreduce(bool(big)):  # every rank leaves here, or none
        raise ValueError("more than 2^31 particles for one rank in one exchange")
    out = {}
    sdisp = np.concatenate([[0], np.cumsum(send_counts)[:-1]])
    rdisp = np.concatenate([[0], np.cumsum(recv_counts)[:-1]])
    total = int(recv_counts.sum())
    for name, arr in arrays.items():
        arr = np.asarray(arr)
        send = np.ascontiguousarray(arr[order])
        recv = np.empty((total,) + arr.shape[1:], dtype=arr.dtype)
        row = max(int(np.prod(arr.shape[1:], dtype=np.int64)) * arr.dtype.itemsize, 1)
        rowtype = MPI.BYTE.Create_contiguous(row).Commit()
        try:
            comm.Alltoallv([send.view(np.uint8) if send.size else np.zeros(1, np.uint8),
                            (send_counts.tolist(), sdisp.tolist()), rowtype],
                           [recv.view(np.uint8) if recv.size else np.zeros(1, np.uint8),
                            (recv_counts.tolist(), rdisp.tolist()), rowtype])
        finally:
            rowtype.Free()
        out[name] = recv
    return out


def _allreduce(comm, values, op) -> np.ndarray:
    from mpi4py import MPI
    v = np.ascontiguousarray(values, dtype=np.float64)
    out = np.empty_like(v)
    checked(comm).Allreduce(v, out, op=getattr(MPI, op))
    return out


def allmin(comm, values) -> np.ndarray:
    return _allreduce(comm, values, "MIN")


def allmax(comm, values) -> np.ndarray:
    return _allreduce(comm, values, "MAX")


def allsum(comm, values) -> np.ndarray:
    return _allreduce(comm, values, "SUM")


def bounding_box(comm, pos):
    """Per-axis (lo, hi) of every rank's float32 positions, as doubles; (0, 0) for none."""
    p = np.asarray(pos, dtype=np.float32)
    lo = p.min(axis=0).astype(np.float64) if len(p) else np.full(3, np.inf)
    hi = p.max(axis=0).astype(np.float64) if len(p) else np.full(3, -np.inf)
    lo, hi = allmin(comm, lo), allmax(comm, hi)
    if not np.all(np.isfinite(lo)):
        lo = hi = np.zeros(3)
    return lo, hi


def offsets(comm, n: int):
    """(first global index of this rank's rows, total rows)."""
    counts = checked(comm).allgather(int(n))
    rank = comm.Get_rank()
    return sum(counts[:rank]), sum(counts)

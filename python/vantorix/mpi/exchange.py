"""Moving rows of arrays between ranks, and the reductions the stages share."""

from __future__ import annotations

import numpy as np

from .._binding import domains, front
from .ranks import checked

# Bytes this process has sent to other ranks in exchanges (benchmarks read it).
SENT = {"bytes": 0}


def exchange(comm, arrays: dict, dest, *, consume=False, sources=None, counts=None,
             grouped=None) -> dict:
    """Send row i of every array to rank ``dest[i]``; returns the rows this rank
    receives, grouped by sending rank in rank order (rows of one sender keep their
    order). Rows are counted as rows of a derived type, so no count is in bytes.
    ``consume``: the arrays are dropped from ``arrays`` as they are sent.
    ``sources``: a name under which the sending rank of each row received is
    returned too (uint16 up to 2^16 ranks, else int32). ``counts`` (rows for
    each rank) and ``grouped`` (dest never decreases), where the caller has
    them already."""
    size = checked(comm).Get_size()
    dest = np.asarray(dest)
    if dest.dtype.kind not in "iu":
        dest = dest.astype(np.int64)
    if counts is None:
        counts = np.bincount(dest, minlength=size)
    send_counts = np.asarray(counts, dtype=np.int64)
    if grouped is None:
        grouped = len(dest) < 2 or bool(np.all(dest[1:] >= dest[:-1]))
    # Rows already grouped by rank in order are sent as they are; else a stable
    # sort by rank, by radix passes of the team.
    order = None if grouped else domains.argsort_bits(dest, max(int(size - 1).bit_length(), 1))
    return exchange_rows(comm, arrays, order, send_counts, consume=consume, sources=sources)


def counts_of_ranges(bounds, first: int, n: int) -> np.ndarray:
    """Rows this rank sends each rank when rank q takes the global rows
    bounds[q]..bounds[q+1] and this rank holds rows first..first+n (in order)."""
    b = np.asarray(bounds, dtype=np.int64)
    return np.clip(np.minimum(b[1:], first + n) - np.maximum(b[:-1], first), 0, None)


def taken(arr, rows) -> np.ndarray:
    """``arr[rows]`` along the first axis, in compiled parallel code."""
    return domains.gather(arr, rows)


def source_ranks(counts) -> np.ndarray:
    """The rank each of ``counts[q]`` rows from rank q came from, rank by rank."""
    counts = np.asarray(counts, dtype=np.int64)
    kind = np.uint16 if len(counts) <= 2**16 else np.int32
    return np.repeat(np.arange(len(counts), dtype=kind), counts)


def exchange_rows(comm, arrays: dict, rows, send_counts, *, consume=False, sources=None) -> dict:
    """:func:`exchange` of rows already grouped by destination: ``rows`` (indices)
    holds ``send_counts[0]`` rows for rank 0, then rank 1's, and so on (None: the
    arrays' own rows are in that order). Each array is sent before the next,
    so one array's rows for the other ranks at a time are held beside what is
    received; the rows a rank keeps go straight to their place (no pass
    through MPI's buffers, no send copy)."""
    from mpi4py import MPI
    comm = checked(comm)
    rank = comm.Get_rank()
    send_counts = np.asarray(send_counts, dtype=np.int64)
    recv_counts = np.asarray(comm.alltoall(send_counts.tolist()), dtype=np.int64)
    big = send_counts.max(initial=0) >= 2**31 or recv_counts.max(initial=0) >= 2**31
    if comm.allreduce(bool(big)):  # every rank leaves here, or none
        raise ValueError("more than 2^31 particles for one rank in one exchange")
    out = {}
    sdisp = np.concatenate([[0], np.cumsum(send_counts)[:-1]]).astype(np.int64)
    rdisp = np.concatenate([[0], np.cumsum(recv_counts)[:-1]]).astype(np.int64)
    total = int(recv_counts.sum())
    kept = int(send_counts[rank])
    s0, r0 = int(sdisp[rank]), int(rdisp[rank])
    mpi_send, mpi_recv = send_counts.copy(), recv_counts.copy()
    mpi_send[rank] = mpi_recv[rank] = 0
    if rows is not None:  # the rows kept, and the others' before and after them
        rows = np.ascontiguousarray(rows, dtype=np.int64)
        own_rows, before, after = rows[s0:s0 + kept], rows[:s0], rows[s0 + kept:]
        sdisp = np.concatenate([[0], np.cumsum(mpi_send)[:-1]]).astype(np.int64)
    for name in list(arrays):
        arr = np.ascontiguousarray(arrays.pop(name) if consume else arrays[name])
        recv = np.empty((total,) + arr.shape[1:], dtype=arr.dtype)
        if rows is None:
            send = arr
            domains.copy_rows(arr[s0:s0 + kept], recv[r0:r0 + kept])
        else:
            send = np.empty((len(before) + len(after),) + arr.shape[1:], dtype=arr.dtype)
            domains.gather(arr, before, out=send[:len(before)])
            domains.gather(arr, after, out=send[len(before):])
            domains.gather(arr, own_rows, out=recv[r0:r0 + kept])
        del arr  # with consume, the input goes once its rows are out
        row = max(int(np.prod(send.shape[1:], dtype=np.int64)) * send.dtype.itemsize, 1)
        rowtype = MPI.BYTE.Create_contiguous(row).Commit()
        try:
            comm.Alltoallv([send.view(np.uint8) if send.size else np.zeros(1, np.uint8),
                            (mpi_send.tolist(), sdisp.tolist()), rowtype],
                           [recv.view(np.uint8) if recv.size else np.zeros(1, np.uint8),
                            (mpi_recv.tolist(), rdisp.tolist()), rowtype])
        finally:
            rowtype.Free()
        del send
        out[name] = recv
        SENT["bytes"] += int(mpi_send.sum()) * row
    if sources is not None:
        out[sources] = source_ranks(recv_counts)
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


def extremes(pos):
    """Per-axis (lo, hi) of float32 positions as doubles, (inf, -inf) for none; NaN
    where a coordinate is NaN, as numpy's min and max give it."""
    p = np.asarray(pos, dtype=np.float32).reshape(-1, 3)
    if len(p) == 0:
        return np.full(3, np.inf), np.full(3, -np.inf)
    bad, lo, hi = front.scan_positions(p)  # one compiled pass
    if bad:  # numpy's NaN rule
        return p.min(axis=0).astype(np.float64), p.max(axis=0).astype(np.float64)
    return lo.astype(np.float64), hi.astype(np.float64)


def bounding_box(comm, pos):
    """Per-axis (lo, hi) of every rank's float32 positions, as doubles; (0, 0) for none."""
    lo, hi = extremes(pos)
    lo, hi = allmin(comm, lo), allmax(comm, hi)
    if not np.all(np.isfinite(lo)):
        lo = hi = np.zeros(3)
    return lo, hi


def offsets(comm, n: int):
    """(first global index of this rank's rows, total rows)."""
    counts = checked(comm).allgather(int(n))
    rank = comm.Get_rank()
    return sum(counts[:rank]), sum(counts)

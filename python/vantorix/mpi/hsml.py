"""Smoothing lengths over ranks, bit for bit those of one process on all particles.

Each rank computes the lengths of its own domain with the library, with ghost
copies of the other domains' particles that lie within a margin of its own. A
length found with fewer particles is never shorter than the true one; when the
ball of the found length lies inside the region whose particles are all present,
no particle is missing from it, so the length is the true k-th distance, bit for
bit (the library's distance arithmetic does not depend on which particles are
present). Particles whose ball leaves the region are searched again with a
grown margin, until none is left.

Lengths are capped at Hmax, as the front end caps them: a particle with fewer
than k neighbours within Hmax gets Hmax, which its ball of radius Hmax settles
whatever radius the library's search carried along its curve, so the lengths are
exact where Hmax binds too.
"""

from __future__ import annotations

import itertools
import math
import time

import numpy as np

from .._binding import balls as balls_pass, domains, front
from ..pipeline.lengths import search
from ..periodic import passes as periodic_passes
from . import ranks
from .exchange import allsum, extremes

# Chunks a domain is cut into along the curve; each has its own box and margin,
# so ghosts follow the domain's shape more closely than one box would.
CHUNKS = 16
# Found lengths are checked with this relative slack: the library compares
# distances rounded to float.
SLACK = 1.0 + 1e-5


def _chunk_bounds(n: int) -> np.ndarray:
    c = min(CHUNKS, n)
    return (np.arange(c + 1) * n) // max(c, 1)


def _boxes(pos, bounds):
    ends = [extremes(pos[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
    return (np.array([e[0] for e in ends], dtype=np.float64).reshape(-1, 3),
            np.array([e[1] for e in ends], dtype=np.float64).reshape(-1, 3))


def _first_margins(lo, hi, counts, k, length):
    """The radius holding k particles at each chunk's mean density. A wider
    margin leaves fewer particles to a second round but sends more ghosts, the
    most of a rank's bytes above one process's share when ranks are many; the
    second round, in the balls of the particles left, costs little (10^7
    particles on 15 ranks: a quarter wider, 0.42 ghosts a particle and 163 B a
    particle at the peak; this, 0.36 and 156 B at the same time)."""
    floor = max(length, 1e-30) * 1e-6
    side = np.maximum(hi - lo, floor)
    vol = np.prod(side, axis=1)
    return np.cbrt(3.0 * k * vol / (4.0 * math.pi * np.maximum(counts, 1)))


def _inside(p, lo, hi):
    return ((p[:, 0] >= lo[0]) & (p[:, 0] <= hi[0]) & (p[:, 1] >= lo[1]) & (p[:, 1] <= hi[1])
            & (p[:, 2] >= lo[2]) & (p[:, 2] <= hi[2]))


def _in_any(p, lo, hi, chunks=None):
    """Which of the points ``p`` lie in any of the boxes lo..hi. ``chunks`` (bounds,
    boxes' lo, hi) says that rows bounds[c]..bounds[c+1] lie in box c: only chunks
    whose box meets a box are tested against it. Compiled parallel code, bit for
    bit :func:`in_any_plain`."""
    hit = np.zeros(len(p), dtype=bool)
    if len(lo) == 0 or len(p) == 0:
        return hit
    if chunks is None:
        return domains.in_boxes(p, lo, hi)
    bounds, clo, chi = chunks
    meets = np.all((clo[:, None, :] <= hi[None, :, :]) & (chi[:, None, :] >= lo[None, :, :]),
                   axis=2)
    for c in np.flatnonzero(meets.any(axis=1)):
        a, b = bounds[c], bounds[c + 1]
        hit[a:b] = domains.in_boxes(p[a:b], lo[meets[c]], hi[meets[c]])
    return hit


def in_any_plain(p, lo, hi, chunks=None):
    """:func:`_in_any` in numpy."""
    hit = np.zeros(len(p), dtype=bool)
    if len(lo) == 0 or len(p) == 0:
        return hit
    if chunks is None:
        cand = np.flatnonzero(_inside(p, lo.min(axis=0), hi.max(axis=0)))
        for c in range(len(lo)):
            hit[cand] |= _inside(p[cand], lo[c], hi[c])
        return hit
    bounds, clo, chi = chunks
    meets = np.all((clo[:, None, :] <= hi[None, :, :]) & (chi[:, None, :] >= lo[None, :, :]), axis=2)
    for c, j in zip(*np.nonzero(meets)):
        a, b = bounds[c], bounds[c + 1]
        hit[a:b] |= _inside(p[a:b], lo[j], hi[j])
    return hit


def in_balls_plain(p, centre, reach, start, glo, ghi):
    """:func:`vantorix._binding.balls.in_balls` in numpy."""
    hit = np.zeros(len(p), dtype=bool)
    q = np.asarray(p, dtype=np.float32).astype(np.float64)
    for j in range(len(reach)):
        d = q - centre[j]
        hit |= (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2] <= reach[j] * reach[j]
    return hit


def _in_request(p, request, off=0.0, chunks=None):
    """Which of the points ``p`` lie in what a rank asks for, moved by ``-off``:
    (lo, hi, None) any of the boxes lo..hi; (lo, hi, (centre, reach, start))
    any of the balls, in groups start[g]..start[g+1] inside the boxes lo[g]..hi[g].
    ``chunks`` as for :func:`_in_any`: chunks whose box meets no box are skipped."""
    lo, hi, balls = request
    if balls is None:
        return _in_any(p, lo - off, hi - off, chunks)
    lo, hi = lo - off, hi - off
    centre, reach, start = balls
    centre = centre - off
    if chunks is None or len(lo) == 0:
        return balls_pass.in_balls(p, centre, reach, start, lo, hi)
    hit = np.zeros(len(p), dtype=bool)
    bounds, clo, chi = chunks
    meets = np.all((clo[:, None, :] <= hi[None, :, :]) & (chi[:, None, :] >= lo[None, :, :]),
                   axis=2).any(axis=1)
    for c in np.flatnonzero(meets):
        a, b = bounds[c], bounds[c + 1]
        hit[a:b] = balls_pass.in_balls(p[a:b], centre, reach, start, lo, hi)
    return hit


def _ghosts_for(comm, pos, requests, sent, chunks, box=None):
    """Copies of this rank's particles to send to each rank: those inside what
    that rank asks for now (:func:`_in_request`) and inside nothing it asked for
    before (``sent[q]``, updated). In a periodic ``box`` also the particles' images one
    period away (to this rank too), made as the one-process search makes them.
    Returns (positions, destination)."""
    rank = comm.Get_rank()
    shifts = [np.zeros(3, dtype=np.int8)] if box is None else \
        [np.array(s, dtype=np.int8) for s in itertools.product((0, -1, 1), repeat=3)]
    out, dests = [], []
    for q, request in enumerate(requests):
        if len(request[0]) == 0:
            continue
        old = sent[q]
        for s in shifts:
            if q == rank and not s.any():
                continue  # its own particles are there already
            off = 0.0 if box is None else s * box.lengths
            # The images of the chunks' boxes that meet what is asked for.
            idx = np.flatnonzero(_in_request(pos, request, off, chunks))
            if old and len(idx):  # those already sent: few, tested alone
                near = domains.gather(pos, idx)
                before = np.zeros(len(idx), dtype=bool)
                for o in old:
                    before |= _in_request(near, o, off)
                idx = idx[~before]
                del near, before
            if len(idx):
                out.append(domains.gather(pos, idx) if not s.any() else
                           periodic_passes.shifted(pos, box.lengths, idx,
                                                   np.broadcast_to(s, (len(idx), 3))))
                dests.append(np.full(len(idx), q, dtype=np.int32))
        sent[q] = old + [request]
    if not out:
        return np.zeros((0, 3), dtype=np.float32), np.zeros(0, dtype=np.int32)
    # One copy of the ghosts to send: the pieces joined, none made again.
    joined = out[0] if len(out) == 1 else np.concatenate(out)
    return joined.astype(np.float32, copy=False), np.concatenate(dests)


def _search_round(held, ghosts, todo, request, chunks, k, cap, width, isolated):
    """Lengths of the particles left (zeros elsewhere). Searched: the particles left;
    neighbours: every particle, own or ghost, inside what this rank asked for
    (:func:`_in_request`: the expanded boxes of their chunks, or the balls of the
    particles left; a ball is accepted only inside these, so nothing outside them
    can change a result). ``held``: a list holding the domain's positions;
    where every own particle is searched, the search's copy takes their place
    there before the call (the library restores the order it permutes them in),
    so that the two are not held at once; ``ghosts`` likewise holds the ghosts,
    whose place the search's copy takes when it takes the own particles'."""
    pos, got = held[0], ghosts[0]
    near_own = todo.copy() if todo.all() else _in_request(pos, request, 0.0, chunks) | todo
    near_got = _in_request(got, request)
    n_own, n_got = int(np.count_nonzero(near_own)), int(np.count_nonzero(near_got))
    # The library's arrays made in place: own particles, then ghosts.
    pts = np.empty((n_own + n_got, 3), dtype=np.float32)
    work = np.ones(n_own + n_got, dtype=np.float32)  # nonzero: kept, not searched
    sub = slice(None) if n_own == len(pos) else np.flatnonzero(near_own)
    del near_own
    if n_own == len(pos):
        front.copy(pos, out=pts[:n_own])
        held[0] = pts[:n_own]
    else:
        front.gather(pos, sub, out=pts[:n_own])
    n = len(pos)
    del pos  # the holder's alone now
    work[:n_own][todo[sub]] = 0
    if n_own == n and n_got == len(got):
        front.copy(got, out=pts[n_own:])
        ghosts[0] = pts[n_own:]  # pts is held for the own particles anyway
    else:
        pts[n_own:] = got[near_got]
    del near_got, got
    found = search(pts, work, k, cap, (0.0, width),
                   in_place=True,  # the arrays are this call's own: no second copy
                   progress=False, isolated=isolated).Hsml
    del pts, work
    if n_own == n:
        return found[:n]  # the library's own array, nothing else holds it
    result = np.zeros(n, dtype=np.float32)
    result[sub] = found[:n_own]
    return result


def balls_inside_plain(pos, idx, c, slack, region, lo, hi) -> np.ndarray:
    """:func:`vantorix._binding.domains.balls_inside` in numpy."""
    reach = np.asarray(c, dtype=np.float32).astype(np.float64) * slack + 1e-30
    p = pos[idx].astype(np.float64)
    return np.all((p - reach[:, None] >= lo[region]) & (p + reach[:, None] <= hi[region]), axis=1)


def _accept(result, pos, h, todo, idx, region, elo, ehi, cap, glo, ghi, box=None, reach=None):
    """Keeps the results of particles ``idx``, capped at Hmax, whose balls lie
    inside their region (row ``region`` of the boxes ``elo``..``ehi``), where
    every particle is present (in ``h``, off ``todo``); with ``reach``, inside
    their own balls of that radius instead, the particles' present being those
    in such balls alone. In a periodic box a ball
    must also stay below half the shortest period, where no particle has two
    images. Returns
    (the results of those left, particles beyond half a period)."""
    every = len(idx) == len(result)  # idx is every row, in order
    c = result if every else result[idx]  # the caller's result is not used again
    np.minimum(c, np.float32(cap), out=c)
    if reach is None:
        inside = domains.balls_inside(pos, idx, c, SLACK, region, elo, ehi)
    else:  # as balls_inside reckons a ball's radius
        inside = c.astype(np.float64) * SLACK + 1e-30 <= reach
    if box is None:
        if reach is None:
            whole = np.all((elo <= glo) & (ehi >= ghi), axis=1)  # every particle is present
            ok = whole[region] | inside
        else:
            ok = inside
        beyond = 0
    else:
        distinct = 0.5 * box.shortest * (1 - 1e-6)
        single = (c < distinct) | ((c >= cap) & (cap < distinct))
        beyond = int(np.count_nonzero(inside & ~single))
        ok = inside & single
    rows = ok if every else idx[ok]
    h[rows] = c[ok]
    todo[rows] = False
    return c[~ok], beyond


# Particles left after the first round ask for ghosts in groups of at most this
# many along the curve, each group for the box of its members' balls; a group
# ends where the next particle left is more than GAP rows further on, so that
# no group box spans the domain between two patches of its surface.
GROUP = 256
GAP = 64


def _local_regions(pos, idx, bound, box=None):
    """(lo, hi) per group of GROUP particles ``idx`` (curve order), each
    particle's row in them, and the balls (centres, radii, each group's first
    row and one past its last): the balls of radius ``bound`` (an upper bound of
    the true length: a length found with fewer particles) and the boxes that
    hold each group's, so that the next search in the balls finds the true one."""
    reach = bound.astype(np.float64) * SLACK + 1e-30
    if box is not None:  # no ball is accepted beyond half a period
        reach = np.minimum(reach, box.shortest)
    p = pos[idx].astype(np.float64)
    # Runs of rows at most GAP apart, cut into pieces of GROUP.
    new_run = np.concatenate([[True], np.diff(idx) > GAP])
    run = np.cumsum(new_run) - 1
    in_run = np.arange(len(idx)) - np.flatnonzero(new_run)[run]
    group = np.cumsum(new_run | (in_run % GROUP == 0)) - 1
    starts = np.flatnonzero(np.concatenate([[True], group[1:] != group[:-1]]))
    lo = np.minimum.reduceat(p - reach[:, None], starts, axis=0)
    hi = np.maximum.reduceat(p + reach[:, None], starts, axis=0)
    return lo, hi, group, (p, reach, np.append(starts, len(idx)).astype(np.int64))


def _part_near(request, clo, chi):
    """The part of ``request`` (:func:`_in_request`) whose boxes meet any of the
    boxes clo..chi: all a rank whose particles lie in those boxes can hold."""
    lo, hi, balls = request
    if len(clo) == 0:
        return _NONE
    near = np.any(np.all((lo[:, None, :] <= chi[None, :, :]) & (hi[:, None, :] >= clo[None, :, :]),
                         axis=2), axis=1)
    if not near.any():
        return _NONE
    if near.all():
        return request
    if balls is None:
        return lo[near], hi[near], None
    centre, reach, start = balls
    rows = np.repeat(near, np.diff(start))
    sizes = np.diff(start)[near]
    return lo[near], hi[near], (centre[rows], reach[rows],
                                np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64))


_NONE = (np.zeros((0, 3)), np.zeros((0, 3)), None)


def _addressed(comm, request, domain_boxes, box=None):
    """What this rank asks each rank for (:func:`_in_request`): the part of
    ``request`` near that rank's chunks (their boxes ``domain_boxes``), all of
    it to every rank in a periodic ``box`` (whose images reach anywhere), and
    nothing of itself: a second round's balls are many, and each rank holds
    the particles of few of them."""
    if request is None:
        return [_NONE] * comm.Get_size()
    if box is not None:
        return [request] * comm.Get_size()
    return [_NONE if q == comm.Get_rank() else _part_near(request, clo, chi)
            for q, (clo, chi) in enumerate(domain_boxes)]


def _give_back_ghost_rows(held):
    """Where ``held[0]`` is the search's buffer (own rows, then the ghosts),
    the buffer cut to the own rows in place: the rows that follow the search
    need not hold the ghosts' memory (a render goes on with them). A copy
    where anything else still views the buffer."""
    own = held[0]
    base = own.base
    if (not isinstance(base, np.ndarray) or base.base is not None or base.ndim != 2
            or len(base) == len(own) or own.ctypes.data != base.ctypes.data):
        return
    n = len(own)
    held[0] = own = None  # the view goes; the buffer alone is left
    try:
        base.resize((n, 3), refcheck=True)
    except ValueError:
        base = base[:n].copy()
    held[0] = base


def domain_lengths(comm, pos, hsml, k: int, cap: float, width: float, lo_all, hi_all, *,
                   box=None, isolated=None, stats: dict | None = None,
                   own_lengths=False) -> np.ndarray:
    """Lengths of this rank's domain (rows along the curve, float32 ``pos``), capped
    at ``cap``; nonzero ``hsml`` entries are kept (``own_lengths``: filled in place
    when float32). ``pos`` as a one-item list hands the positions over: the list
    then holds equal positions in the search's buffer, the caller's array freed
    before the search and the ghosts' rows after it. ``box``: the
    :class:`vantorix.periodic.Box` whose cell holds the positions: minimum-image distances, as
    :func:`vantorix.periodic.lengths` finds them for a length below half the
    shortest period (a longer one raises ValueError). Collective over ``comm``."""
    from .exchange import exchange
    held = pos if isinstance(pos, list) else [pos]
    held[0] = pos = np.ascontiguousarray(held[0], dtype=np.float32)
    h = np.array(hsml, dtype=np.float32, copy=not own_lengths)
    n = len(pos)
    bounds = _chunk_bounds(n)

    def chunk_of(rows):  # rows ascending: each chunk's run of them
        counts = np.diff(np.searchsorted(rows, bounds))
        return np.repeat(np.arange(len(counts), dtype=np.int64), counts)

    lo, hi = _boxes(pos, bounds)
    domain_boxes = comm.allgather((lo, hi))  # where each rank's particles lie
    length = float(np.max(np.asarray(hi_all) - np.asarray(lo_all)))
    margin = _first_margins(lo, hi, np.diff(bounds), k, length)
    todo = h == 0
    rounds, ghost_counts, searched, seconds = 0, [], [], []
    sent = [[] for _ in range(comm.Get_size())]  # what each rank has been sent ghosts for
    ghosts = [np.zeros((0, 3), dtype=np.float32)]  # holds the ghosts so far
    glo, ghi = np.asarray(lo_all, dtype=np.float64), np.asarray(hi_all, dtype=np.float64)
    # First round: each chunk's box with its margin. Later rounds: the particles
    # left, each within its ball of its last length (the group boxes that hold
    # the balls only say which ranks and chunks can hold particles in them).
    # Only chunks with particles left ask for ghosts.
    want = np.bincount(chunk_of(np.flatnonzero(todo)), minlength=len(margin)) > 0
    mine = (lo[want] - margin[want, None], hi[want] + margin[want, None], None)
    region_of_chunk = np.cumsum(want) - 1
    region = None  # each particle left's row in mine (None: its chunk's)
    del pos  # held[0] from here on: a search may put its equal copy there
    while True:
        active = bool(todo.any())
        if not allsum(comm, [float(active)])[0]:
            break
        rounds += 1
        searched.append(int(np.count_nonzero(todo)))
        t0 = time.perf_counter()
        asked = comm.alltoall(_addressed(comm, mine if active else None, domain_boxes, box))
        copies, dest = _ghosts_for(comm, held[0], asked, sent, (bounds, lo, hi), box)
        del asked
        new = exchange(comm, {"pos": copies}, dest)["pos"]
        del copies, dest
        ghost_counts.append(len(new))
        ghosts[0] = new if len(ghosts[0]) == 0 else np.concatenate([ghosts[0], new])
        del new
        # Agreed on by every rank: a failure here must not leave the others waiting.
        result = ranks.together(comm, lambda: _search_round(
            held, ghosts, todo, mine, (bounds, lo, hi), k, cap, width, isolated) if active else None)
        beyond = 0
        if active:
            idx = np.flatnonzero(todo)
            row = region_of_chunk[chunk_of(idx)] if region is None else region
            left, beyond = _accept(result, held[0], h, todo, idx, row, mine[0], mine[1], cap,
                                   glo, ghi, box, None if region is None else mine[2][1])
            del result
            idx = np.flatnonzero(todo)
            if len(idx):
                # Not found where the region was whole or inside it: a twice
                # longer bound (a length found with fewer particles bounds the
                # true one from above, so the next round settles these).
                bound = left if region is None else 2 * left
                rlo, rhi, region, balls = _local_regions(held[0], idx, bound, box)
                mine = (rlo, rhi, balls)
        seconds.append(time.perf_counter() - t0)
        beyond = int(allsum(comm, [beyond])[0])
        if beyond:
            raise ValueError(f"particles ({beyond} so far) have their k-th neighbour beyond "
                             "half the period; their lengths need the whole box on one rank")
    ghosts[0] = None
    _give_back_ghost_rows(held)
    if stats is not None:
        stats["rounds"] = rounds
        stats["ghosts"] = ghost_counts
        stats["searched"] = searched  # particles left to find, per round
        stats["round_s"] = seconds  # each round's time on this rank
    return h

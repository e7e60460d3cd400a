"""A slice over the ranks of a job. The particles whose kernels reach the plane
(themselves or through a periodic copy) are a thin slab of the set: each rank
picks its own, checked as one process checks them, and rank 0 gathers them in
file order and sums the plane as one process does. Every pixel's sums then run
over the same particles and copies in the same order: one process's bytes."""

from __future__ import annotations

import math
from dataclasses import replace

import numpy as np

from ..pipeline import api, inputs
from ..pipeline import draw as draw_stage
from ..pipeline import slice as slice_stage
from ..pipeline import view as view_stage
from . import ranks
from .exchange import allmax


def _reaching(parts, opts, extent, plane, comm):
    """Which of this rank's particles may reach the plane: a kernel that cuts it (a
    little generous: the sum's own test decides) or a periodic copy that may."""
    cam = opts.camera
    lib = cam.library_view()
    used = parts.hsml if opts.hmax is None else np.minimum(parts.hsml, np.float32(opts.hmax))
    used = np.broadcast_to(used, (len(parts.pos),))
    dz = (parts.pos.astype(np.float64) - np.asarray(cam.position, dtype=np.float64)) @ lib.direction
    slack = 1e-5 * (abs(plane) + float(np.max(used, initial=0.0))) + 1e-30
    keep = np.abs(dz - plane) <= used.astype(np.float64) + slack
    if opts.box is not None:
        # the copies the one-process sum draws: the same view, the largest length of all
        view = view_stage.build(cam, lib, None, extent, slice_stage.framing_depth(plane), opts.nx,
                                opts.ny, opts.nz, (0.0, 0.0), opts.tau, opts.box)
        reach = float(allmax(comm, [float(np.max(used, initial=0.0))])[0])
        near = replace(view, zmin=plane - reach, zmax=plane + reach)
        shifts = draw_stage.copy_shifts(used, near, opts.box, reach if reach > 0 else np.inf)
        index, _, _ = draw_stage.copies(parts.pos, np.ascontiguousarray(used), np.inf, near,
                                        opts.box, shifts)
        keep[index] = True
    return keep


def render_slice(pos, mass, quantity, hsml, camera, extent, resolution, slice, *, hmax=None,
                 box=None, comm=None, verbose=False, isolated=None):
    """:func:`vantorix.render` with ``slice`` over every rank's particles (in file
    order, rank after rank, with their smoothing lengths): the Image on rank 0, None
    on the others. Collective."""
    comm = ranks.checked(comm)

    def pick():
        parts, opts = inputs.render_inputs(pos, mass, quantity, hsml, camera, 32, hmax, box,
                                           math.inf, None, resolution, 4)
        plane = slice_stage.plane_depth(slice, opts.camera, opts.camera.library_view(), None,
                                        math.inf, None)
        keep = _reaching(parts, opts, extent, plane, comm)
        n = len(parts.pos)
        return tuple(np.ascontiguousarray(np.broadcast_to(a, (n,) + np.shape(a)[1:])[keep])
                     for a in (parts.pos, parts.mass, parts.quantity, parts.hsml))

    mine = ranks.together(comm, pick)
    every = comm.gather(mine)

    def draw():
        if comm.Get_rank() != 0:
            return None
        p, m, q, h = (np.concatenate(a) for a in zip(*every))
        return api.render(p, m, q, h, camera=camera, extent=extent, resolution=resolution,
                          hmax=hmax, box=box, slice=slice, verbose=verbose, isolated=isolated)

    return ranks.together(comm, draw)

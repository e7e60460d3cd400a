"""Images of particles spread over ranks, cut into bands of pixel columns.

Every rank renders with the whole image's camera, pixel size and pixel centres
bit for bit, into a grid of columns of its own around its band
(:mod:`vantorix.mpi.bands`; a perspective grid is the whole image's), and is
given only the particles whose footprints meet its band. Each particle's
normalisation is summed over its whole footprint, and a column's depth grid and
its integration hold every particle that reaches the column, so the band equals
the one-process image there up to the order in which threads add deposits: the
band's particles are drawn in the one process's order, so with one thread per
rank the image is the same bit for bit. Bands are cut by the deposition work, so
that a clump does not leave most ranks idle; rank 0 assembles the image.
"""

from __future__ import annotations

import dataclasses
import time

import numpy as np

from .. import periodic, pipeline
from .._binding import domains, front
from ..pipeline import bounded, draw, inputs, passes
from ..pipeline import view as view_stage
from ..pipeline.lengths import search_setup
from . import bands, ranks
from .._binding import bands as band_pass
from .exchange import taken, allmax, allmin, allsum, bounding_box, exchange, exchange_rows, offsets
from .lengths import in_domains


def _global_range(comm, rng, width):
    """A (lo, hi) column range over every rank's (None: no particles), None when
    no rank holds a finite one."""
    lo = allmin(comm, rng[0] if rng is not None else np.full(width, np.inf))
    hi = allmax(comm, rng[1] if rng is not None else np.full(width, -np.inf))
    return (lo, hi) if np.all(np.isfinite(lo)) else None


def _one_value(comm, value, default):
    """The float32 value of every particle on every rank when each rank gives one
    value for all its particles (None: ``default``, when there is one) and all
    give the same bits; else None. Collective."""
    mine = None
    if value is None and default is not None or value is not None and np.ndim(value) == 0:
        mine = int(np.float32(default if value is None else value).view(np.uint32))
    every = ranks.checked(comm).allgather(mine)
    if mine is None or any(e != mine for e in every):
        return None
    return np.uint32(mine).view(np.float32)


def _extremes(comm, frame):
    """:meth:`Frame.extremes` over every rank's particles: all that framing the
    view reads of them, so that every rank frames the one process's view."""
    zeta_range, uv_range = frame.extremes()
    return _global_range(comm, zeta_range, 1), _global_range(comm, uv_range, 2)


def _assembled(comm, part, cuts, nx, ny):
    """The whole image's (nx, ny, 2) float32 array at rank 0 from every rank's
    band of columns ``cuts[rank]..cuts[rank + 1] - 1`` (None elsewhere): the
    bands received straight into their columns, a column counted as one row."""
    from mpi4py import MPI
    rank = comm.Get_rank()
    whole = np.zeros((nx, ny, 2), dtype=np.float32) if rank == 0 else None
    column = MPI.FLOAT.Create_contiguous(max(ny * 2, 1)).Commit()
    try:
        mine = np.ascontiguousarray(part, dtype=np.float32)
        counts = np.diff(np.asarray(cuts, dtype=np.int64)).tolist()
        starts = np.asarray(cuts[:-1], dtype=np.int64).tolist()
        comm.Gatherv([mine if mine.size else np.zeros(1, np.float32), len(mine), column],
                     [whole, (counts, starts), column] if rank == 0 else None, root=0)
    finally:
        column.Free()
    return whole


def render(pos, mass, quantity=None, hsml=None, camera=None, extent=None, resolution=256,
           depth=None, slices=None, tau=np.inf, n_neighbours=32, hmax=None, *, box=None,
           copies=None, keep_subpixel_mass=True, comm=None, verbose=False, progress=None,
           isolated=None, stats: dict | None = None):
    """:func:`vantorix.render` over the particles of every rank of ``comm``.

    Every rank passes its own particles; rank 0 gets the :class:`vantorix.Image`
    of all of them (``hsml`` and ``hsml_used`` of rank 0's own particles), the
    others None. Lengths that are zero are computed as
    :func:`smoothing_lengths` does; ``box``: a periodic box, whose copies the
    view reaches are drawn too (``copies`` as for :func:`vantorix.render`). The image
    is the one-process image, bit for bit
    with one thread per rank, else to float rounding (the order in which threads
    add into a pixel). Collective.
    ``stats``, when a dict, receives per-rank figures: particles drawn, work
    estimate, drawing time and the balance (largest over mean) of both.
    """
    if ranks.size_of(comm) <= 1:
        return pipeline.render(pos, mass, quantity, hsml, camera, extent, resolution, depth, slices,
                               tau, n_neighbours, hmax, box=box, copies=copies,
                               keep_subpixel_mass=keep_subpixel_mass, verbose=verbose,
                               progress=progress, isolated=isolated)
    comm = ranks.checked(comm)
    # A failure anywhere on any rank reaches every rank at its next check.
    return ranks.together(comm, _on_ranks, comm, pos, mass, quantity, hsml, camera, extent,
                           resolution, depth, slices, tau, n_neighbours, hmax, box, copies,
                           keep_subpixel_mass, verbose, progress, isolated, stats)


def _on_ranks(comm, pos, mass, quantity, hsml, camera, extent, resolution, depth, slices, tau,
              n_neighbours, hmax, box, copies, keep_subpixel_mass, verbose, progress, isolated,
              stats):
    rank, size = comm.Get_rank(), comm.Get_size()
    parts, opts = ranks.together(comm, inputs.render_inputs, pos, mass, quantity, hsml, camera,
                                  n_neighbours, hmax, box, tau, slices, resolution, 4)
    p, m, q, h = parts.pos, parts.mass, parts.quantity, parts.hsml
    cam, k, cell = opts.camera, opts.k, opts.box
    lo, hi = bounding_box(comm, p)
    setup = search_setup(hi - lo, opts.hmax, cell)
    search_cap = setup.cap

    # The one process's view, from every rank's extremes (all that it reads).
    lib = cam.library_view()
    frame = view_stage.frame_of(cam, lib, p)
    view = ranks.together(comm, view_stage.build, cam, lib, _extremes(comm, frame), extent, depth,
                        opts.nx, opts.ny, opts.nz, setup.width, opts.tau, cell, copies)

    # Lengths first, in domains along the curve, where any is zero on any rank.
    need = bool(allsum(comm, [float(np.any(h == 0))])[0])
    own = {"n": len(p)}
    first_index, n_all = offsets(comm, len(p))
    # Each particle's place in the file orders what a band draws only where rows
    # arrive out of that order (lengths found in domains, a box's copies).
    gidx = first_index + np.arange(len(p), dtype=np.int64) if cell is not None and not need \
        else None
    if need:
        rows, _ = in_domains(comm, p, h, k, opts.hmax, box=cell, isolated=isolated,
                             extra={"mass": m, "quantity": q})
        p, h, m, q, gidx = rows["pos"], rows["hsml"], rows["mass"], rows["quantity"], rows["gidx"]
        own.update(src=rows["src"], idx=rows["idx"])
        frame = view.frame(p)
    if copies is None and cell is not None:  # the one process's bounded far depth
        cap = search_cap if opts.hmax is not None or not keep_subpixel_mass else np.inf
        view = bounded.within_bound(view, cell, float(allmax(comm, [front.max_value(h)])[0]), cap,
                                    keep_subpixel_mass)
    # Lengths drawn and footprints, in one compiled pass over the particles (and
    # their copies), as one process makes them: capping at nothing where the
    # lengths are raised without a cap, below the image's Hmax by construction.
    hsml_used, draw_cap, top, in_view, work_here = draw.drawn(
        p, h, frame, view, opts.hmax, search_cap, keep_subpixel_mass)
    if keep_subpixel_mass and opts.hmax is None:
        draw_cap = float(max(search_cap, allmax(comm, [top])[0]))
    nx, ny, depth_range = view.nx, view.ny, view.depth
    column = dict(depth=depth_range, extent=view.extent, pixel=view.pixel, size=view.size,
                  tan_x=view.tan_x, half=passes.HALF_PIXEL, flip=lib.flip_x)
    # What is drawn: the particles, then (periodic box) their copies that the view
    # reaches, ordered as one process orders them: copies after every particle, by
    # the cell's copy, then by particle.
    drawn = dict(pos=p, hsml=hsml_used, mass=m, quantity=q, key=gidx)
    if cell is not None:
        reach = float(allmax(comm, [periodic.reach(hsml_used, view, draw_cap)])[0])
        shifts = draw.copy_shifts(hsml_used, view, cell, draw_cap, reach)
        index, shift, c = draw.copies(p, hsml_used, draw_cap, view, cell, shifts)
        used_c, cap_c, top_c, in_c, work_c = draw.drawn(c, h[index], frame, view, opts.hmax,
                                                        search_cap, keep_subpixel_mass)
        if keep_subpixel_mass and opts.hmax is None:
            cap_c = float(max(search_cap, allmax(comm, [top_c])[0]))
        in_view, work_here = in_view + in_c, work_here + work_c
        if allsum(comm, [float(len(index))])[0]:
            draw_cap = max(draw_cap, cap_c)
        others = np.array([s_ for s_ in np.asarray(shifts) if np.any(s_)], dtype=np.int64)
        code = lambda w: ((w[..., 0] + 8) * 17 + w[..., 1] + 8) * 17 + w[..., 2] + 8  # noqa: E731
        place = np.zeros(17 ** 3, dtype=np.int64)
        place[code(others.reshape(-1, 3))] = np.arange(len(others))
        which = place[code(np.asarray(shift, dtype=np.int64).reshape(-1, 3))]
        copy = dict(pos=c, hsml=used_c, mass=m[index], quantity=q[index],
                    key=n_all + which * n_all + gidx[index])
        drawn = {name: np.concatenate([drawn[name], copy[name]]) for name in drawn}
        del copy, c, used_c
    in_view, work = (float(x) for x in allsum(comm, [in_view, work_here]))
    if rank == 0:
        draw.warn_if_slow(work, stacklevel=4)

    # Bands by deposition work: each footprint's work spread over its columns.
    first, last, pwork, spread = band_pass.columns(drawn["pos"], frame.camera, drawn["hsml"],
                                                   cap=draw_cap, **column)
    column_work = allsum(comm, spread)
    cuts = bands.cut_bands(column_work, size, None if view.perspective else
                           bands.exact_edges(view.xmin, view.xmax, nx)[0])
    sel, counts, band_work = band_pass.rows(first, last, pwork, cuts)
    del first, last, pwork
    kernel_work = float(np.sum(ranks.checked(comm).alltoall(band_work.tolist())))
    frame = rows = None  # the rows go with the exchange: nothing else holds them
    del p, m, q, gidx
    # Only what differs between particles travels: a value every rank gives for
    # all its particles is made again where they arrive, and the order travels
    # only where the rows arrive out of it (below).
    alike = {name: v for name, v in (("mass", _one_value(comm, mass, None)),
                                     ("quantity", _one_value(comm, quantity, 0.0)))
             if v is not None}
    reorder = need or cell is not None
    for name in list(alike) + ([] if reorder else ["key"]):
        del drawn[name]
    got = ranks.together(comm, exchange_rows, comm, drawn, sel, counts, consume=True)
    del drawn, sel
    for name, v in alike.items():
        got[name] = inputs.per_particle(name, v, len(got["pos"]))
    # In the one process's order: with one thread each pixel then receives the same
    # deposits in the same order, so the band is that image's bit for bit. Rows
    # arrive by sending rank, each rank's in its own order: already in order when
    # every rank holds a run of the file and draws no copies.
    if reorder:
        order = domains.argsort(got["key"])
        for key in list(got):  # one array at a time, the unsorted one freed as it goes
            got[key] = taken(got.pop(key), order)
        del order

    b0, b1 = int(cuts[rank]), int(cuts[rank + 1])
    common = dict(verbose=verbose and rank == 0, progress=progress if rank == 0 else False,
                  isolated=isolated, kernel_work=kernel_work)
    # The band's own grid where its pixels can be the image's bit for bit (an
    # orthographic view); a perspective grid is always the whole image's.
    g0, width, gx0, gx1 = (0, nx, view.xmin, view.xmax) if view.perspective else \
        bands.band_grid(view.xmin, view.xmax, nx, b0, b1)
    grid = dataclasses.replace(view, xmin=float(gx0), xmax=float(gx1), nx=width)

    def deposit():
        if b1 <= b0 or len(got["pos"]) == 0:
            zero = np.zeros((b1 - b0, ny, 2), dtype=np.float32)
            return zero, zero.copy(), None, ""
        res = draw.call_library(grid, k, np.ascontiguousarray(got["pos"], dtype=np.float32),
                                np.ascontiguousarray(got["hsml"], dtype=np.float32), got["mass"],
                                got["quantity"], draw_cap,
                                in_place=True, **common)  # the received copies are ours
        keep = slice(b0 - g0, b1 - g0)
        return res.Value[keep].copy(), res.ValueQuantity[keep].copy(), res.CamDir, res.output

    t0 = time.perf_counter()
    value, vq, cam_dir, log = ranks.together(comm, deposit)
    seconds = time.perf_counter() - t0
    figures = comm.gather((len(got["pos"]), kernel_work, seconds, b1 - b0, width))
    dirs = comm.gather(cam_dir)
    full_v, full_q = (_assembled(comm, part, cuts, nx, ny) for part in (value, vq))

    # Lengths back to the ranks that own the particles, for Image.hsml.
    if need:
        back = exchange(comm, {"h": h.astype(np.float32), "u": np.asarray(hsml_used, np.float32),
                               "idx": own["idx"]}, own["src"])
        h = np.empty(own["n"], np.float32)
        hsml_used = np.empty(own["n"], np.float32)
        h[back["idx"]], hsml_used[back["idx"]] = back["h"], back["u"]
    if rank != 0:
        return None
    for d in dirs:
        cam_dir = d if cam_dir is None else cam_dir
    if stats is not None:
        counts, works, times, widths, grids = (np.array(c, dtype=np.float64)
                                               for c in zip(*figures))
        stats.update(ranks=size, particles=counts.tolist(), work=works.tolist(),
                     seconds=times.tolist(), columns=widths.tolist(), grid_columns=grids.tolist(),
                     work_balance=float(works.max() / works.mean()) if works.mean() > 0 else 1.0,
                     time_balance=float(times.max() / times.mean()) if times.mean() > 0 else 1.0)
    if cam_dir is None:
        cam_dir = lib.cam_dir
    return draw.picture(full_v, full_q, cam_dir, view, h, hsml_used, int(in_view), n_all, log,
                        stacklevel=4)

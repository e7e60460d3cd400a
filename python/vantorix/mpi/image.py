"""Images of particles spread over ranks, cut into bands of pixel columns.

Every rank renders with the whole image's extent, pixel counts and camera, so the
pixel centres, the pixel size and each particle's footprint are the whole image's
bit for bit (a band's own float extent could not put them there), but it is
given only the particles whose footprints meet its band, and keeps only its
band's columns. A column's depth grid and its integration hold every particle
that reaches the column, so the band equals the one-process image there up to
the order in which threads add deposits: the band's particles are drawn in the
one process's order, so with one thread per rank the image is the same bit for bit. Bands are cut by the deposition work, so
that a clump does not leave most ranks idle; rank 0 assembles the image.
"""

from __future__ import annotations

import math
import time

import numpy as np

from .. import api, periodic, raw
from ..camera import Camera
from . import _world
from .exchange import allmax, allmin, allsum, bounding_box, exchange, offsets
from .lengths import in_domains


def _extremes(comm, values, width):
    """Global (min row, max row) of a (N, width) array, as a 2-row array (none: 0 rows)."""
    v = np.asarray(values, dtype=np.float64).reshape(-1, width)
    lo = allmin(comm, v.min(axis=0) if len(v) else np.full(width, np.inf))
    hi = allmax(comm, v.max(axis=0) if len(v) else np.full(width, -np.inf))
    return np.stack([lo, hi]) if np.all(np.isfinite(lo)) else np.zeros((0, width))


def footprint_columns(uv, zeta, h, own_pixel, depth, cap, extent, pixel, size):
    """Columns (first, last) each particle's footprint may touch, one column of
    slack on each side, and which particles can touch the image at all (with
    slack, so that none the library would draw is left out)."""
    near, far = depth
    tol = 1e-6 * max(abs(near), abs(far), far - near)
    with np.errstate(all="ignore"):
        ok = (zeta >= near - tol) & (zeta <= far + tol) & (own_pixel > 0)
        hp = np.minimum(np.maximum(h, 0.5005 * own_pixel), cap * (1 + 1e-6)) / own_pixel
        px = (uv[:, 0] - extent[0]) / pixel
        py = (uv[:, 1] - extent[2]) / pixel
        ok &= (px + hp >= -1) & (px - hp <= size[0] + 1) & (py + hp >= -1) & (py - hp <= size[1] + 1)
        ok &= np.isfinite(px) & np.isfinite(py) & np.isfinite(hp)
        first = np.floor(px - hp + 0.5) - 1
        last = np.floor(px + hp - 0.5) + 1
    first = np.clip(np.where(ok, first, 0), 0, size[0] - 1).astype(np.int64)
    last = np.clip(np.where(ok, last, 0), 0, size[0] - 1).astype(np.int64)
    work = np.where(ok, (2 * np.where(ok, hp, 0) + 1) ** 2, 0.0)
    return ok, first, last, work


def cut_bands(column_work, nbands: int) -> np.ndarray:
    """Column boundaries (nbands + 1) of contiguous bands of about equal work; every
    band at least one column wide while columns last."""
    nx = len(column_work)
    cum = np.concatenate([[0.0], np.cumsum(column_work, dtype=np.float64)])
    if cum[-1] <= 0:
        return (np.arange(nbands + 1) * nx) // nbands
    targets = cum[-1] * np.arange(1, nbands) / nbands
    cuts = np.searchsorted(cum, targets, side="left")
    bounds = np.concatenate([[0], cuts, [nx]]).astype(np.int64)
    for i in range(1, nbands):  # widen empty bands to a column where possible
        bounds[i] = min(max(bounds[i], bounds[i - 1] + 1), nx - (nbands - i))
    return np.clip(bounds, 0, nx)


def render(pos, mass, quantity=None, hsml=None, camera=None, extent=None, resolution=256,
           depth=None, slices=None, tau=np.inf, n_neighbours=32, hmax=None, *, box=None,
           keep_subpixel_mass=True, comm=None, verbose=False, progress=None, isolated=None,
           stats: dict | None = None):
    """:func:`vantorix.render` over the particles of every rank of ``comm``.

    Every rank passes its own particles; rank 0 gets the :class:`vantorix.Image`
    of all of them (``hsml`` and ``hsml_used`` of rank 0's own particles), the
    others None. Lengths that are zero are computed as
    :func:`smoothing_lengths` does; ``box``: a periodic box, whose copies the
    view reaches are drawn too. The image is the one-process image, bit for bit
    with one thread per rank, else to float rounding (the order in which threads
    add into a pixel). Collective.
    ``stats``, when a dict, receives per-rank figures: particles drawn, work
    estimate, drawing time and the balance (largest over mean) of both.
    """
    if _world.size_of(comm) <= 1:
        return api.render(pos, mass, quantity, hsml, camera, extent, resolution, depth, slices, tau,
                          n_neighbours, hmax, box=box, keep_subpixel_mass=keep_subpixel_mass,
                          verbose=verbose, progress=progress, isolated=isolated)
    rank, size = comm.Get_rank(), comm.Get_size()

    def check():
        p = api._positions(pos)
        n = len(p)
        m = api._masses(mass, n)
        q = api._per_particle("quantity", quantity, n, default=0.0)
        h = api._hsml_array(hsml, n)
        cam = Camera() if camera is None else camera
        if not isinstance(cam, Camera):
            raise TypeError(f"camera must be a vantorix.Camera, got {type(cam).__name__}")
        k = api.V.as_int("n_neighbours", n_neighbours, minimum=1)
        t = api.V.as_float32("tau", tau)
        if not t > 0:
            raise ValueError(f"tau must be positive (inf for no attenuation), got {tau!r}")
        nz = api.V.as_int("slices", slices if slices is not None else (1 if math.isinf(t) else 32),
                          minimum=1)
        nx, ny = api._resolution(resolution)
        L = None
        if box is not None:
            L = periodic.as_box(box)
            p = periodic.wrap(p, L, stacklevel=4)
        return p, m, q, h, cam, k, t, nz, nx, ny, L

    p, m, q, h, cam, k, t, nz, nx, ny, L = _world.together(comm, check)
    lo, hi = bounding_box(comm, p)
    span = hi - lo
    search_cap = api._hmax(hmax, span) if L is None or hmax is not None else \
        periodic.default_hmax(L)
    search_width = api._search_width(span)

    # The one process's bounds, from every rank's extremes (all that they use).
    frame = api._frame(cam, p)
    whole = api._Frame(cam, frame.view, _extremes(comm, frame.zeta, 1)[:, 0],
                       _extremes(comm, frame.uv, 2))
    if L is not None:
        if extent is None and not cam.perspective:
            extent = periodic.cell_extent(frame.view.x_axis, frame.view.y_axis, L)
        if depth is None:
            depth = api._periodic_depth(whole.zeta, cam.perspective)
    b = _world.together(comm, api._bounds, whole, extent, depth, nx, ny, nz, search_width, t)

    # Lengths first, in domains along the curve, where any is zero on any rank.
    need = bool(allsum(comm, [float(np.any(h == 0))])[0])
    own = {"n": len(p)}
    first_index, n_all = offsets(comm, len(p))
    gidx = first_index + np.arange(len(p), dtype=np.int64)
    if need:
        rows, _ = in_domains(comm, p, h, k, hmax, box=L, isolated=isolated,
                             extra={"mass": m, "quantity": q})
        p, h, m, q, gidx = rows["pos"], rows["hsml"], rows["mass"], rows["quantity"], rows["gidx"]
        own.update(src=rows["src"], idx=rows["idx"])
        frame = api._frame(cam, p)
    zeta, uv = frame.zeta, frame.uv
    own_pixel = b.own_pixel(zeta)
    top = float(allmax(comm, [float(np.max(api._drawn_lengths(h, own_pixel, hmax, search_cap,
                                                              True)[0], initial=0))])[0])
    hsml_used, draw_cap = api._drawn_lengths(h, own_pixel, hmax, search_cap, keep_subpixel_mass,
                                             top)
    # What is drawn: the particles, then (periodic box) their copies that the view
    # reaches, ordered as one process orders them: copies after every particle, by
    # the cell's copy, then by particle.
    drawn = dict(pos=p, hsml=hsml_used, mass=m, quantity=q, key=gidx, zeta=zeta, uv=uv,
                 own=own_pixel)
    if L is not None:
        pv = api._periodic_view(frame, b)
        reach = float(allmax(comm, [periodic.reach(hsml_used, pv, draw_cap)])[0])
        shifts = periodic.view_shifts(pv, L, reach)
        index, shift = periodic.copies_in_view(p, hsml_used, L, pv, shifts, draw_cap)
        c = periodic.shifted(p, L, index, shift)
        cz, cuv = cam.depth(c), cam.project(c)
        c_own = b.own_pixel(cz)
        c_top = float(allmax(comm, [float(np.max(api._drawn_lengths(h[index], c_own, hmax,
                                                                    search_cap, True)[0],
                                                 initial=0))])[0])
        used_c, cap_c = api._drawn_lengths(h[index], c_own, hmax, search_cap, keep_subpixel_mass,
                                           c_top)
        any_copy = bool(allsum(comm, [float(len(index))])[0])
        if any_copy:
            draw_cap = max(draw_cap, cap_c)
        others = np.array([s_ for s_ in np.asarray(shifts) if np.any(s_)], dtype=np.int64)
        code = lambda v: ((v[..., 0] + 8) * 17 + v[..., 1] + 8) * 17 + v[..., 2] + 8  # noqa: E731
        place = np.zeros(17 ** 3, dtype=np.int64)
        place[code(others.reshape(-1, 3))] = np.arange(len(others))
        which = place[code(np.asarray(shift, dtype=np.int64).reshape(-1, 3))]
        copy = dict(pos=c, hsml=used_c, mass=m[index], quantity=q[index],
                    key=n_all + which * n_all + gidx[index], zeta=cz, uv=cuv, own=c_own)
        drawn = {name: np.concatenate([drawn[name], copy[name]]) for name in drawn}
    image_extent, pixel = b.extent, b.pixel
    in_view, work_here = api._footprints(drawn["hsml"], drawn["own"], drawn["zeta"],
                                         (b.zmin, b.zmax), draw_cap, drawn["uv"], image_extent,
                                         pixel, (nx, b.ny))
    in_view, work = (float(v) for v in allsum(comm, [in_view, work_here]))
    if rank == 0:
        api._warn_if_slow(work, stacklevel=3)
    ny, zmin, zmax = b.ny, b.zmin, b.zmax

    # Bands by deposition work: each particle's work spread over its columns.
    ok, first, last, pwork = footprint_columns(drawn["uv"], drawn["zeta"], drawn["hsml"],
                                               drawn["own"], (zmin, zmax), draw_cap,
                                               image_extent, pixel, (nx, ny))
    if frame.view.flip_x:  # the library's columns run against the picture's
        first, last = nx - 1 - last, nx - 1 - first
    spread = np.zeros(nx + 1)
    share = np.where(ok, pwork / (last - first + 1), 0.0)
    np.add.at(spread, first[ok], share[ok])
    np.add.at(spread, last[ok] + 1, -share[ok])
    column_work = allsum(comm, np.cumsum(spread)[:nx])
    cuts = cut_bands(column_work, size)
    b_first = np.searchsorted(cuts, first, side="right") - 1
    b_last = np.searchsorted(cuts, last, side="right") - 1
    copies = np.where(ok, b_last - b_first + 1, 0)
    sel = np.repeat(np.arange(len(drawn["pos"])), copies)
    dest = np.repeat(b_first, copies) + (np.arange(len(sel)) - np.repeat(np.cumsum(copies) - copies, copies))
    got = _world.together(comm, exchange, comm,
                          {"pos": drawn["pos"][sel], "hsml": drawn["hsml"][sel].astype(np.float32),
                           "mass": drawn["mass"][sel], "quantity": drawn["quantity"][sel],
                           "work": pwork[sel], "gidx": drawn["key"][sel]}, dest)
    del drawn
    # In the one process's order: with one thread each pixel then receives the same
    # deposits in the same order, so the band is that image's bit for bit.
    order = np.argsort(got["gidx"], kind="stable")
    got = {key: v[order] for key, v in got.items()}

    b0, b1 = int(cuts[rank]), int(cuts[rank + 1])
    common = dict(Mass=got["mass"], Quantity=got["quantity"], **api._image_slots(frame, b, k),
                  verbose=verbose and rank == 0, progress=progress if rank == 0 else False,
                  isolated=isolated, kernel_work=float(got["work"].sum()))

    def draw():
        if b1 <= b0 or len(got["pos"]) == 0:
            zero = np.zeros((b1 - b0, ny, 2), dtype=np.float32)
            return zero, zero.copy(), None, ""
        res = raw._call(P=np.ascontiguousarray(got["pos"], dtype=np.float32),
                        Hsml=np.ascontiguousarray(got["hsml"], dtype=np.float32), Hmax=draw_cap,
                        FlagUseHsml=1, in_place=True, **common)  # the received copies are ours
        return res.Value[b0:b1].copy(), res.ValueQuantity[b0:b1].copy(), res.CamDir, res.output

    t0 = time.perf_counter()
    value, vq, cam_dir, log = _world.together(comm, draw)
    seconds = time.perf_counter() - t0
    figures = comm.gather((len(got["pos"]), float(got["work"].sum()), seconds, b1 - b0))
    pieces = comm.gather((b0, value, vq, cam_dir))

    # Lengths back to the ranks that own the particles, for Image.hsml.
    if need:
        back = exchange(comm, {"h": h.astype(np.float32), "u": np.asarray(hsml_used, np.float32),
                               "idx": own["idx"]}, own["src"])
        h = np.empty(own["n"], np.float32)
        hsml_used = np.empty(own["n"], np.float32)
        h[back["idx"]], hsml_used[back["idx"]] = back["h"], back["u"]
    if rank != 0:
        return None
    full_v = np.zeros((nx, ny, 2), dtype=np.float32)
    full_q = np.zeros((nx, ny, 2), dtype=np.float32)
    for start, v, qq, d in pieces:
        full_v[start:start + len(v)] = v
        full_q[start:start + len(qq)] = qq
        cam_dir = d if cam_dir is None else cam_dir
    if stats is not None:
        counts, works, times, widths = (np.array(c, dtype=np.float64) for c in zip(*figures))
        stats.update(ranks=size, particles=counts.tolist(), work=works.tolist(),
                     seconds=times.tolist(), columns=widths.tolist(),
                     work_balance=float(works.max() / works.mean()) if works.mean() > 0 else 1.0,
                     time_balance=float(times.max() / times.mean()) if times.mean() > 0 else 1.0)
    if cam_dir is None:
        cam_dir = frame.view.cam_dir
    return api._picture(full_v, full_q, cam_dir, frame, b, t, h, hsml_used, int(in_view), n_all,
                        log, stacklevel=2)

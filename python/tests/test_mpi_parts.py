"""The pieces of vantorix.mpi that need no second rank."""

import os
import subprocess
import sys

import numpy as np
import pytest

from vantorix._binding import domains
from vantorix.mpi import curve, launched_size
from vantorix.mpi.decompose import order_keys
from vantorix.mpi import bands
from vantorix.mpi.bands import cut_bands


@pytest.mark.parametrize("environ, size", [
    ({}, 1),
    ({"OMPI_COMM_WORLD_SIZE": "4"}, 4),
    ({"PMI_SIZE": "3"}, 3),
    ({"OMPI_COMM_WORLD_SIZE": "1", "PMI_SIZE": "5"}, 1),
    ({"OMPI_COMM_WORLD_SIZE": "", "PMIX_SIZE": "2"}, 2),
    ({"OMPI_COMM_WORLD_SIZE": "0", "SLURM_NTASKS": "x"}, 1),
])
def test_rank_count_from_the_launcher(environ, size):
    assert launched_size(environ) == size


def test_one_process_never_loads_mpi4py():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI", "PMIX"))}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = ("import sys, numpy as np, vantorix, vantorix.mpi as m, vantorix.cli\n"
            "h = m.smoothing_lengths(np.random.default_rng(0).random((50, 3)), 8)\n"
            "assert m.world() is None and len(h) == 50\n"
            "print('mpi4py' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


# The library's own key table (tests/test_peano.cpp).
@pytest.mark.parametrize("x, y, z, bits, key", [
    (0, 0, 0, 1, 0), (0, 1, 0, 1, 1), (1, 1, 0, 1, 2), (1, 0, 0, 1, 3), (1, 0, 1, 1, 4),
    (1, 1, 1, 1, 5), (0, 1, 1, 1, 6), (0, 0, 1, 1, 7), (1, 2, 3, 2, 48), (3, 3, 3, 2, 41),
    (0, 0, 1023, 10, 1073741823), (1023, 0, 0, 10, 421827145), (512, 0, 0, 10, 450588086),
    (1023, 1023, 1023, 10, 690262601), (1 + 4, 2, 3 + 8, 2, 48), (5, 6, 7, 0, 0),
])
def test_keys_are_the_library_keys(x, y, z, bits, key):
    assert int(curve.keys_of_cells(x, y, z, bits)) == key


@pytest.mark.parametrize("bits", [1, 2, 3, 4])
def test_curve_visits_every_cell_once_in_face_steps(bits):
    side = 1 << bits
    g = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), -1).reshape(-1, 3)
    k = curve.keys_of_cells(g[:, 0], g[:, 1], g[:, 2], bits)
    assert np.array_equal(np.sort(k), np.arange(side ** 3))
    walk = g[np.argsort(k)]
    assert np.all(np.abs(np.diff(walk, axis=0)).sum(axis=1) == 1)


def test_cells_clamp_as_the_library_does():
    pos = np.array([[0, 0, 0], [1, 1, 1], [-1, 0.5, np.nan], [np.inf, -np.inf, 0.25]], np.float32)
    c = curve.cells(pos, [0, 0, 0], 1.0)
    assert c.tolist() == [[0, 0, 0], [1023, 1023, 1023], [0, 511, 0], [1023, 0, 255]]
    assert curve.cells(pos[:2], [0, 0, 0], 0.0).tolist() == [[0, 0, 0], [0, 0, 0]]


@pytest.mark.parametrize("total", [4, 2**33 - 5, 2**33 + 7, 2**34])
def test_equal_keys_keep_the_global_index_order(total):
    # Ties within a cell, at the highest and lowest keys, indices on both sides of
    # 2^33 where a total fits: the order must be (key, index) exactly.
    rng = np.random.default_rng(total % 1000)
    keys = rng.choice(np.array([0, 1, 5, 2**30 - 1], dtype=np.int64), 400)
    ends = np.array([0, 1, total // 2, 2**33 - 1, 2**33, 2**33 + 1, total - 2, total - 1])
    gidx = rng.choice(ends[ends < total], 400)
    order = np.argsort(order_keys(keys, gidx, total), kind="stable")
    expect = np.lexsort((np.arange(400), gidx, keys))
    assert np.array_equal(keys[order], keys[expect]) and np.array_equal(gidx[order], gidx[expect])


def test_more_particles_than_the_order_holds_are_refused():
    with pytest.raises(ValueError, match="at most 2\\^34"):
        order_keys(np.zeros(2, np.int64), np.arange(2), 2**34 + 1)


@pytest.mark.parametrize("work, bands, expect", [
    (np.zeros(10), 4, [0, 2, 5, 7, 10]),
    (np.ones(12), 3, [0, 4, 8, 12]),
    (np.r_[np.zeros(50), 1000.0, np.zeros(49)], 4, None),  # all the work in one column
    (np.r_[np.ones(3)], 5, None),                           # more bands than columns
])
def test_bands_follow_the_work(work, bands, expect):
    b = cut_bands(work, bands)
    assert len(b) == bands + 1 and b[0] == 0 and b[-1] == len(work)
    assert np.all(np.diff(b) >= 0)
    if expect is not None:
        assert b.tolist() == expect
    if len(work) >= bands:
        assert np.all(np.diff(b) >= 1)  # no band without a column while columns last


def test_cuts_move_to_exact_edges_without_emptying_a_band():
    work = np.ones(100)
    assert cut_bands(work, 4, edges=[0, 20, 47, 52, 80, 100]).tolist() == [0, 20, 52, 80, 100]
    # Two cuts near one edge: only one takes it.
    assert cut_bands(np.r_[np.zeros(45), np.ones(10), np.zeros(45)], 3,
                     edges=[0, 50, 100]).tolist()[1:3].count(50) == 1


@pytest.mark.parametrize("xmin, xmax, nx", [
    (-0.5, 0.5, 1024), (0.0, 100.0, 800), (-1.1, 1.05, 1024), (0.123, 0.789, 8192),
    (-3.7, 12.2, 96), (-50.0, 50.0, 8192),
])
def test_band_grids_have_the_image_pixels_bit_for_bit(xmin, xmax, nx):
    ps = bands.pixel_size(xmin, xmax, nx)
    centre = float(np.float32(xmin)) + (np.arange(nx) + 0.5) * ps
    cuts = (np.arange(6) * nx) // 5
    for b0, b1 in zip(cuts[:-1], cuts[1:]):
        g0, w, x0, x1 = bands.band_grid(xmin, xmax, nx, int(b0), int(b1))
        assert g0 <= b0 and g0 + w >= b1 and x0.dtype == x1.dtype == np.float32
        assert bands.pixel_size(x0, x1, w) == ps  # as the library forms it
        assert np.array_equal(float(x0) + (np.arange(w) + 0.5) * ps, centre[g0:g0 + w])
    # Round extents and pixel counts give every rank just its band.
    if nx in (1024, 8192) and xmax - xmin in (1.0, 100.0):
        assert bands.band_grid(xmin, xmax, nx, int(cuts[2]), int(cuts[3]))[:2] == \
            (int(cuts[2]), int(cuts[3] - cuts[2]))


def test_compiled_domain_passes_are_their_numpy_forms():
    from vantorix.mpi import hsml
    rng = np.random.default_rng(1)
    pos = rng.normal(0.5, 0.3, (200_000, 3)).astype(np.float32)
    pos[:6] = [[np.nan, 0, 0], [np.inf, 0, 0], [-np.inf, 1, 1], [2, 2, 2], [-1, -1, -1], [0, 0, 0]]
    lo, hi = np.array([0.0, -0.1, 0.05]), np.array([1.0, 1.2, 0.9])
    assert np.array_equal(curve.keys(pos, lo, hi), curve.keys_plain(pos, lo, hi))
    assert np.array_equal(curve.keys(pos, lo, lo), curve.keys_plain(pos, lo, lo))
    for bits in (1, 3, 4, 9):  # fewer levels, odd and even: the walk of the same tables
        got = domains.curve_keys(pos, lo, 1.2, curve._DIGIT, curve._STATE, bits)
        assert np.array_equal(got, curve.keys_of_cells(*curve.cells(pos, lo, 1.2).T, bits))
    for a, b in ((lo, hi), (lo, lo)):  # ties of clamped, NaN and one-cell positions by row
        assert np.array_equal(curve.order(pos, a, b),
                              np.argsort(curve.keys_plain(pos, a, b), kind="stable"))
    blo = rng.uniform(0, 0.6, (7, 3))
    bhi = blo + rng.uniform(0, 0.4, (7, 3))
    bhi[0] = blo[0] = pos[10]  # a box that is one point
    bounds = np.linspace(0, len(pos), 9).astype(np.int64)
    clo = np.array([pos[a:b].min(0) for a, b in zip(bounds[:-1], bounds[1:])], np.float64)
    chi = np.array([pos[a:b].max(0) for a, b in zip(bounds[:-1], bounds[1:])], np.float64)
    for chunks in (None, (bounds, clo, chi)):
        assert np.array_equal(hsml._in_any(pos, blo, bhi, chunks),
                              hsml.in_any_plain(pos, blo, bhi, chunks))
    # Many small boxes over positions in curve order, as the later rounds ask.
    order = np.argsort(curve.keys_plain(pos[6:], lo, hi), kind="stable")
    walk = np.concatenate([pos[:6], pos[6:][order]])
    centres = walk[rng.choice(len(walk), 600)].astype(np.float64)
    slo, shi = centres - 0.01, centres + rng.uniform(0, 0.03, (600, 3))
    got = hsml._in_any(walk, slo, shi)
    assert np.array_equal(got, hsml.in_any_plain(walk, slo, shi)) and got.any()
    idx = rng.choice(len(pos), 5000, replace=False)
    c = rng.uniform(0, 0.2, len(idx)).astype(np.float32)
    c[:3] = [np.nan, np.inf, 0]
    region = rng.integers(0, 40, len(idx))
    elo = rng.uniform(-0.5, 0.6, (40, 3))
    ehi = elo + rng.uniform(0, 1.0, (40, 3))
    got = domains.balls_inside(pos, idx, c, hsml.SLACK, region, elo, ehi)
    assert np.array_equal(got, hsml.balls_inside_plain(pos, idx, c, hsml.SLACK, region, elo, ehi))
    assert 0 < got.sum() < len(idx)
    from vantorix.mpi.exchange import extremes
    for p in (pos, pos[6:], pos[:0]):  # NaN and infinities among them; finite; none
        want = (p.min(0), p.max(0)) if len(p) else (np.full(3, np.inf), np.full(3, -np.inf))
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(extremes(p), want))
    for key in (rng.integers(-3, 3, 70_000), rng.integers(0, 2**63, 70_000, dtype=np.uint64)):
        assert np.array_equal(domains.argsort(key), np.argsort(key, kind="stable"))


def test_which_positions_lie_in_the_balls_of_a_second_round():
    from vantorix._binding import balls
    from vantorix.mpi import hsml
    rng = np.random.default_rng(4)
    pos = rng.normal(0.5, 0.2, (50_000, 3)).astype(np.float32)
    lo, hi = np.zeros(3), np.ones(3)
    pos = pos[np.argsort(curve.keys_plain(pos, lo, hi), kind="stable")]  # as a domain lies
    pos[:3] = [[np.nan, 0.5, 0.5], [np.inf, 0, 0], [0.5, -np.inf, 0.5]]
    # Balls about particles left, in groups along the curve as the rounds make them.
    idx = np.sort(rng.choice(np.arange(5, len(pos)), 1000, replace=False))
    bound = rng.uniform(0.001, 0.03, len(idx)).astype(np.float32)
    glo, ghi, _, (centre, reach, start) = hsml._local_regions(pos, idx, bound)
    # A position exactly at a ball's radius is in it, one step further out is not.
    edge = centre[5] + np.array([reach[5], 0.0, 0.0])
    pos[3] = np.float32(edge[0]), edge[1], edge[2]
    reach[5] = float(np.float32(edge[0])) - centre[5, 0]
    pos[4] = np.nextafter(pos[3], np.float32(np.inf))
    cases = [(pos, start), (pos[:0], start), (pos, np.array([0]))]
    for p, s in cases:
        g = len(s) - 1
        c, r = (centre, reach) if g else (centre[:0], reach[:0])
        got = balls.in_balls(p, c, r, s, glo[:g], ghi[:g])
        assert np.array_equal(got, hsml.in_balls_plain(p, c, r, s, glo[:g], ghi[:g]))
    got = balls.in_balls(pos, centre, reach, start, glo, ghi)
    assert got[3] and not got[4] and not got[:3].any() and got[idx].all()
    assert 0 < got.sum() < len(pos) // 2
    with pytest.raises(ValueError):
        balls.in_balls(pos, centre, reach, start[:-1], glo, ghi)


@pytest.mark.parametrize("bits", [0, 1, 3, 11, 12, 30, 33, 62])
@pytest.mark.parametrize("threads", [1, 3])
def test_radix_argsort_is_a_stable_argsort(bits, threads):
    rng = np.random.default_rng(bits)
    key = rng.integers(0, 2**bits, 100_003) if bits else np.zeros(100_003, np.int64)
    key[:40_000] = key[7]  # a long run of ties, spread over the threads' stretches
    narrow = [np.int32] if bits <= 31 else []
    for dtype in [np.int64] + narrow + ([np.uint16] if bits <= 16 else []):
        for k in (key, key[:1], key[:0], np.sort(key)[::-1].copy()):
            k = k.astype(dtype)
            assert np.array_equal(domains.argsort_bits(k, bits, threads=threads),
                                  np.argsort(k, kind="stable"))
    with pytest.raises(ValueError):
        domains.argsort_bits(np.array([2**bits]), bits)


@pytest.mark.parametrize("ranks", [1, 2, 5, 40])
def test_domain_pass_is_the_sorted_search_of_the_order_keys(ranks):
    # Positions on both sides of the box (clamped), NaN, and runs of one cell,
    # so that splitters fall between equal keys and the index decides.
    from vantorix.mpi.decompose import index_bits
    rng = np.random.default_rng(ranks)
    pos = rng.uniform(-0.1, 1.1, (150_000, 3)).astype(np.float32)
    pos[1000:60_000] = pos[5]
    pos[7] = np.nan
    lo, hi, first, total = np.zeros(3), np.ones(3), 3_000_000, 2**33 + 9
    order = order_keys(curve.keys(pos, lo, hi), first + np.arange(len(pos)), total)
    splitters = np.sort(rng.choice(order, ranks - 1))
    dest, counts, grouped = curve.domains_of(pos, lo, hi, index_bits(total), first, splitters)
    want = np.searchsorted(splitters, order, side="right")
    assert dest.dtype == np.int32 and np.array_equal(dest, want)
    assert np.array_equal(counts, np.bincount(want, minlength=ranks))
    assert grouped == (ranks == 1)
    ordered = np.sort(order)
    # Rows in key order with rising indices: grouped, across the team's blocks too.
    keys_only = curve.keys(pos, lo, hi)
    walk = pos[np.argsort(keys_only, kind="stable")]
    dest, _, grouped = curve.domains_of(walk, lo, hi, index_bits(total), first, np.sort(
        order_keys(curve.keys(walk, lo, hi), first + np.arange(len(walk)), total))[
            (np.arange(1, ranks) * len(walk)) // ranks])
    assert grouped and np.all(np.diff(dest) >= 0) and len(set(dest.tolist())) == ranks
    with pytest.raises(ValueError):
        curve.domains_of(pos, lo, hi, 35, 0, splitters)
    with pytest.raises(ValueError):
        curve.domains_of(pos, lo, hi, 3, 0, ordered[[5, 1]])


@pytest.mark.parametrize("arr", [
    np.arange(90_000, dtype=np.float32).reshape(-1, 3), np.arange(30_000, dtype=np.uint16),
    np.arange(30_000, dtype=np.int64) << 40, np.arange(150_000, dtype=np.int8).reshape(-1, 5),
    np.arange(60_000, dtype=np.float64).reshape(-1, 2) + 0.5])
def test_row_gather_and_scatter_are_fancy_indexing(arr):
    rng = np.random.default_rng(1)
    perm = rng.permutation(len(arr))
    assert np.array_equal(domains.gather(arr, perm), arr[perm])
    assert np.array_equal(domains.gather(arr, perm[:10]), arr[perm[:10]])
    out = np.zeros_like(arr)
    domains.scatter(arr[perm], perm, out)
    assert np.array_equal(out, arr)
    into = np.zeros_like(arr)
    domains.gather(arr, perm[5:], out=into[5:])  # into a part of a larger array
    assert np.array_equal(into[5:], arr[perm[5:]]) and not into[:5].any()
    domains.copy_rows(arr[3:], into[:-3])
    assert np.array_equal(into[:-3], arr[3:])
    with pytest.raises(ValueError):
        domains.gather(arr, perm, out=into[1:])
    far = perm.copy()
    far[-3] = len(arr)  # out of range in the last of the team's blocks
    for bad in ([len(arr)], far, -1 - perm):
        with pytest.raises(IndexError):
            domains.gather(arr, bad)
        with pytest.raises(IndexError):
            domains.scatter(arr[:len(bad)], bad, np.zeros_like(arr))
    with pytest.raises(IndexError):
        domains.scatter(arr[:1], [-1], out)


@pytest.mark.parametrize("perspective, flip", [(False, False), (False, True), (True, False)])
def test_compiled_band_passes_are_their_numpy_forms(perspective, flip):
    from vantorix._binding import bands as band_pass
    from vantorix.pipeline import passes
    rng = np.random.default_rng(3)
    n, nx, ny = 150_000, 96, 80
    pos = rng.normal(0, 1.0, (n, 3)).astype(np.float32)
    pos[:4] = [[np.nan, 0, 0], [np.inf, 0, 0], [0, 0, 6], [0, 0, 40]]  # 6: at the camera
    h = rng.uniform(0, 0.3, n).astype(np.float32)
    h[4:8] = [np.nan, np.inf, 0, 1e30]
    cam = ((0.0, 0.0, 6.0), (0.0, 0.0, -1.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    f = passes.camera_frame(*cam, perspective)
    zeta, uv = passes.frame_coords(pos, *cam, perspective)
    tan_x = 0.4 if perspective else 0.0
    extent = (-0.4, 0.4, -0.3, 0.35) if perspective else (-2.0, 2.5, -1.5, 2.2)
    pixel = (extent[1] - extent[0]) / nx
    depth, cap = (0.5, 9.0), 0.8
    own = passes.own_pixel(zeta, pixel, tan_x, nx)
    ok, first, last, work = passes.footprint_columns(uv, zeta, h, own, depth, cap, extent, pixel,
                                                     (nx, ny))
    if flip:
        first, last = nx - 1 - last, nx - 1 - first
    spread = np.zeros(nx + 1)
    np.add.at(spread, first[ok], work[ok] / (last[ok] - first[ok] + 1))
    np.add.at(spread, last[ok] + 1, -work[ok] / (last[ok] - first[ok] + 1))
    args = (pos, f, h, depth, cap, extent, pixel, (nx, ny), tan_x, passes.HALF_PIXEL, flip)
    f1, l1, w1, cw1 = band_pass.columns(*args, threads=1)
    assert np.array_equal(f1 >= 0, ok) and 0 < ok.sum() < n
    assert np.array_equal(f1[ok], first[ok]) and np.array_equal(l1[ok], last[ok])
    assert np.array_equal(w1[ok], work[ok])
    assert np.allclose(cw1, np.cumsum(spread)[:nx], rtol=1e-12, atol=1e-9)
    f8, l8, w8, cw8 = band_pass.columns(*args, threads=8)  # the same sums at any team
    assert np.array_equal(cw8, cw1) and np.array_equal(f8, f1) and np.array_equal(l8, l1)

    cuts = np.array([0, 10, 11, 40, 40, nx])  # an empty band and a one-column band
    sel, counts, work_of = band_pass.rows(f1, l1, w1, cuts)
    b_first = np.searchsorted(cuts, f1, side="right") - 1
    b_last = np.searchsorted(cuts, l1, side="right") - 1
    want = [np.flatnonzero(ok & (b_first <= b) & (b_last >= b)) for b in range(len(cuts) - 1)]
    assert np.array_equal(counts, [len(w) for w in want])
    assert np.array_equal(sel, np.concatenate(want))
    assert np.allclose(work_of, [w1[w].sum() for w in want], rtol=1e-12)


def test_the_search_buffer_gives_back_its_ghost_rows():
    from vantorix.mpi import hsml
    for viewed in (False, True):
        buf = np.empty((10, 3), np.float32)
        buf[:] = np.arange(30).reshape(10, 3)
        other = buf[6:] if viewed else None  # a view of the ghost rows left elsewhere
        held, addr = [buf[:4]], buf.ctypes.data
        del buf
        hsml._give_back_ghost_rows(held)
        own = held[0]
        assert own.shape == (4, 3) and own.base is None and own.flags.owndata
        assert np.array_equal(own, np.arange(12).reshape(4, 3))
        assert (own.ctypes.data == addr) != viewed  # in place, or a copy beside the view
        if viewed:
            assert np.array_equal(other, np.arange(18, 30).reshape(4, 3))
    given = np.zeros((5, 3), np.float32)  # the caller's own array: left as it is
    held = [given]
    hsml._give_back_ghost_rows(held)
    assert held[0] is given

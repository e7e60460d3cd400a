"""The compiled per-particle passes (vantorix._binding.front) against their plain
numpy forms (plain_forms.py): bit for bit, on one thread and on many, over
several blocks of particles, with edges (faces of the box, the camera plane,
NaN, empty arrays)."""

import itertools
import math
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import plain_forms as plain
import vantorix
from vantorix import Camera
from vantorix._binding.mirror import FOOTPRINT_REACH
from vantorix.pipeline import passes
from vantorix._binding import front as _front
from vantorix import periodic as P
from vantorix.periodic import copies as periodic_copies
from vantorix.periodic import passes as periodic_passes

# More than two of the compiled code's blocks, so that block edges and the
# order of partial results show.
N = 2 * int(_front._lib_handle().vtxf_block_size()) + 4321

THREADS = [1, 7, 0]


def same(a, b):
    """Bit for bit, NaN included."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert np.array_equal(a.view(np.uint8), b.view(np.uint8))


@pytest.fixture(scope="module")
def particles():
    return make_particles()


def make_particles():
    """Positions in and around the unit box: a clump, a uniform part, the
    faces themselves and a few far outside; lengths of all sizes."""
    rng = np.random.default_rng(7)
    pos = np.concatenate([rng.normal(0.5, 0.05, (N // 2, 3)), rng.uniform(0, 1, (N - N // 2, 3))])
    pos = pos.astype(np.float32)
    pos[:50] = 0.0
    pos[50:100] = np.float32(1.0)
    pos[100:150, 1] = np.nextafter(np.float32(1), np.float32(0))
    pos[150:200] = rng.uniform(-2.5, 3.5, (50, 3))
    pos[200:210, 0] = -0.0
    pos = pos[rng.permutation(N)]
    h = (rng.lognormal(-4, 1.5, N)).astype(np.float32)
    h[rng.integers(0, N, 300)] = 0
    return pos, h


FRAMES = {  # camera, perspective
    "down -z": (Camera(position=(0.3, 0.4, 2.0)), False),
    "oblique": (Camera(position=(0.5, 0.5, 0.5), direction=(1, -2, 0.3), roll=20), False),
    "perspective inside": (Camera(position=(0.5, 0.45, 0.55), direction=(0.2, 0.1, -1), fov=70), True),
    "perspective outside": (Camera(position=(-1.5, 0.5, 0.5), direction=(1, 0.01, 0), fov=30), True),
}


def frame_of(camera):
    lv = camera.library_view()
    return lv, _front.frame(camera.position, lv.direction, lv.x_axis, lv.y_axis, camera.perspective)


# --------------------------------------------------------------------------- arrays

@pytest.mark.parametrize("threads", THREADS)
def test_array_passes(particles, threads):
    pos, h = particles
    x = np.concatenate([pos.ravel().astype(np.float64) * 1e3,
                        [np.inf, -np.inf, np.nan, 3.5e38, -4e38, 1e-46, 2e-39, -0.0]])
    with np.errstate(over="ignore"):
        want = x.astype(np.float32)
    got, beyond = _front.to_float32(x, threads=threads)
    same(got, want)
    assert beyond == 2

    same(_front.copy(pos, threads=threads), pos.copy())
    copied, scan = _front.copy_scan(h, threads=threads)
    same(copied, h)
    assert scan == _front.scan_values(h)
    same(_front.full(N, 0.25, threads=threads), np.full(N, 0.25, dtype=np.float32))
    idx = np.random.default_rng(1).integers(0, N, 3 * N)
    same(_front.gather(pos, idx, threads=threads), pos[idx])
    same(_front.gather(h, idx, threads=threads), h[idx])
    with pytest.raises(IndexError):
        _front.gather(h, [N])

    a = h.copy()
    a[[5, 900, N - 1]] = [-1.0, np.nan, -np.inf]
    a[77] = -0.0
    s = _front.scan_values(a, threads=threads)
    assert s == _front.ValueScan(nonfinite=2, negative=2, first_negative=5,
                                 zeros=int(np.count_nonzero(a == 0)))
    assert _front.scan_values(h, threads=threads).first_negative == -1

    bad, lo, hi = _front.scan_positions(pos, threads=threads)
    assert bad == 0
    same(lo, np.array([c.min() for c in pos.T]))
    same(hi, np.array([c.max() for c in pos.T]))
    q = pos.copy()
    q[3, 1], q[N - 2, 2] = np.nan, np.inf
    assert _front.scan_positions(q, threads=threads)[0] == 2

    same(_front.zero_mask(h, threads=threads), h == 0)
    assert _front.max_value(h, threads=threads) == float(h.max(initial=0))
    assert _front.max_value(-np.abs(h) - 1, threads=threads) == 0.0
    for where in (None, h > 0.01):
        want = h.copy()
        np.minimum(want, np.float32(0.05), out=want, where=True if where is None else where)
        same(_front.cap_lengths(h.copy(), 0.05, where, threads=threads), want)


def test_empty_arrays():
    e3, e1 = np.zeros((0, 3), np.float32), np.zeros(0, np.float32)
    assert _front.to_float32(np.zeros(0))[0].shape == (0,)
    assert _front.scan_values(e1) == _front.ValueScan(0, 0, -1, 0)
    assert _front.scan_positions(e3)[0] == 0
    assert _front.max_value(e1) == 0.0
    _, f = frame_of(Camera())
    assert _front.depth(e3, f).shape == (0,) and _front.project(e3, f).shape == (0, 2)
    im = _front.image(0, 1, np.inf, 0, 0, 1, 8, 8, 0, 0.5005, FOOTPRINT_REACH)
    used, top, count, work = _front.draw_pass(e3, e1, f, im, floor=1.0)
    assert used.shape == (0,) and (top, count, work) == (0.0, 0, 0.0)
    L = np.ones(3)
    assert _front.wrap_scan(e3, L) == (0, 0)
    idx, sh, pts = _front.ghosts(e3, L, np.full(3, 0.1), points=True)
    assert idx.shape == (0,) and sh.shape == (0, 3) and pts.shape == (0, 3)
    todo, left = _front.accept(e3, e1.copy(), None, np.ones(3, np.float32), [0.1, 1e-6, 0.5, 1])
    assert todo.shape == (0,) and left.shape == (0,)


# --------------------------------------------------------------------------- camera frame

@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", FRAMES)
def test_depth_projection_and_ranges(particles, name, threads):
    pos, _ = particles
    cam, persp = FRAMES[name]
    q = pos.copy()
    q[10] = cam.position  # on the camera: depth 0, projection inf or NaN
    lv, f = frame_of(cam)
    zeta = plain.depth(q, cam.position, lv.direction)
    uv = plain.project(q, cam.position, lv.direction, lv.x_axis, lv.y_axis, persp)
    same(_front.depth(q, f, threads=threads), zeta)
    same(_front.project(q, f, threads=threads), uv)
    assert _front.frame_range(q, f, threads=threads) == (zeta.min(), zeta.max())
    if not persp:
        want = (zeta.min(), zeta.max(), uv[:, 0].min(), uv[:, 0].max(), uv[:, 1].min(), uv[:, 1].max())
        assert _front.frame_range(q, f, with_uv=True, threads=threads) == want
    q[N - 3, 0] = np.nan
    assert all(math.isnan(v) for v in _front.frame_range(q, f, with_uv=not persp, threads=threads))


# --------------------------------------------------------------------------- drawing

def image_case(pos, cam, persp, nx=300, ny=200):
    """(own pixel per particle, tan_x, pixel, extent, depth) of a view."""
    if persp:
        tan_x = math.tan(float(np.float32(cam.fov_x)))
        pixel = 2 * tan_x / nx
        extent = (-tan_x, tan_x, -0.6 * tan_x, -0.6 * tan_x + ny * pixel)
        depth = (0.0, 3.0)
    else:
        tan_x = 0.0
        pixel = 1.1 / nx
        extent = (-0.05, -0.05 + nx * pixel, 0.02, 0.02 + ny * pixel)
        depth = (0.5, 2.5) if cam.position[2] == 2.0 else (-0.4, 0.6)
    return tan_x, pixel, extent, depth


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", FRAMES)
def test_drawn_lengths_and_footprints(particles, name, threads):
    """One pass: the sub-pixel raise (or none) and the footprints' count and
    work over the lengths drawn, capped or not."""
    pos, h = particles
    cam, persp = FRAMES[name]
    lv, f = frame_of(cam)
    nx, ny = 300, 200
    tan_x, pixel, extent, depth = image_case(pos, cam, persp, nx, ny)
    zeta = plain.depth(pos, cam.position, lv.direction)
    uv = plain.project(pos, cam.position, lv.direction, lv.x_axis, lv.y_axis, persp)
    own = passes.own_pixel(zeta, pixel, tan_x, nx)
    factor = passes.SUBPIXEL_FACTOR
    raised = passes.raised(h, own)
    floor = 0.0 if persp else float(passes.round_up_f32(factor * pixel))
    for raise_, cap in ((True, np.inf), (True, 0.02), (False, 0.02), (False, np.inf)):
        want = raised if raise_ else h
        count, work = passes.footprints(want, own, zeta, depth, cap, uv, extent, pixel, (nx, ny))
        im = _front.image(depth[0], depth[1], cap, extent[0], extent[2], pixel, nx, ny, 2 * tan_x,
                          1.001 * 0.5, FOOTPRINT_REACH)
        kw = dict(floor=floor, factor=factor) if raise_ else {}
        used, top, got_count, got_work = _front.draw_pass(pos, h, f, im, threads=threads, **kw)
        same(used, want)
        assert top == (float(raised.max(initial=0)) if raise_ else 0.0)
        assert got_count == count and count > 0
        assert got_work == pytest.approx(work, rel=1e-12)
        # The sum is one of fixed blocks: the same at every thread count.
        assert got_work == _front.draw_pass(pos, h, f, im, threads=1, **kw)[3]
    inplace = h.copy()
    _front.draw_pass(pos, inplace, f, im, floor=floor, factor=factor, out=inplace, threads=threads)
    same(inplace, raised)


DRAW_FORMS = """
import hashlib, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import test_front as T
pos, h = T.make_particles()
digest = hashlib.sha256()
for name, (cam, persp) in T.FRAMES.items():
    lv, f = T.frame_of(cam)
    tan_x, pixel, extent, depth = T.image_case(pos, cam, persp)
    im = T._front.image(depth[0], depth[1], 0.05, extent[0], extent[2], pixel, 300, 200, 2 * tan_x,
                        0.5005, T.FOOTPRINT_REACH)
    used, top, count, work = T._front.draw_pass(pos, h, f, im, floor=1e-3, factor=0.7)
    digest.update(used.tobytes() + repr((top, count, work)).encode())
print(digest.hexdigest())
"""


def test_draw_pass_forms_agree():
    """The vector form the processor allows and the narrowest one
    (VANTORIX_SIMD=sse2) give the same lengths, counts and work."""
    out = []
    for simd in ("", "sse2"):
        env = dict(os.environ, VANTORIX_SIMD=simd, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", DRAW_FORMS, os.path.dirname(__file__)],
                             capture_output=True, text=True, env=env)
        assert run.returncode == 0, run.stderr
        out.append(run.stdout)
    assert out[0] == out[1]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("flip", [False, True])
def test_picture_channels(flip, threads):
    value = np.random.default_rng(2).normal(size=(601, 357, 2)).astype(np.float32)
    value[5, 7, 1] = np.nan
    for scale in (1.0, 0.25):
        got = _front.picture_channels(value, flip, scale, threads=threads)
        for c in (0, 1):
            want = np.ascontiguousarray((value[::-1] if flip else value)[:, :, c].T)
            if scale != 1.0:
                want *= np.float32(scale)
            same(got[c], want)
            assert got[c].flags.c_contiguous


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("flip", [False, True])
def test_picture_in_place_is_the_pictures_in_the_values_memory(flip, threads):
    # Two sizes in turn (the copy kept between calls grows, and is reused for
    # the smaller), one beyond what is kept; scaled and not.
    rng = np.random.default_rng(3)
    for shape, scale in (((601, 357, 2), 1.0), ((2051, 2049, 2), 0.25), ((64, 200, 2), 0.25)):
        value = rng.normal(size=shape).astype(np.float32)
        value[5, 7, 1] = np.nan
        want = _front.picture_channels(value, flip, scale)
        got = _front.picture_in_place(value, flip, scale, threads=threads)
        for c in (0, 1):
            same(got[c], want[c])
            assert got[c].flags.c_contiguous and np.shares_memory(got[c], value)
        # With a second array (the quantity), in one pass: its own pictures,
        # unscaled, in its own memory; the copy's blocks span the two arrays.
        value = rng.normal(size=shape).astype(np.float32)
        second = rng.normal(size=shape).astype(np.float32)
        wants = (_front.picture_channels(value, flip, scale), _front.picture_channels(second, flip))
        gots = _front.picture_in_place(value, flip, scale, threads=threads, second=second)
        for got, want, memory in zip(gots, wants, (value, second)):
            for c in (0, 1):
                same(got[c], want[c])
                assert np.shares_memory(got[c], memory)
    with pytest.raises(ValueError):
        _front.picture_in_place(np.zeros((4, 4, 2)), flip)  # float64: not the library's array
    v = np.zeros((4, 4, 2), np.float32)
    for second in (np.zeros((4, 5, 2), np.float32), v):  # another shape; the same memory
        with pytest.raises(ValueError):
            _front.picture_in_place(v, flip, second=second)


def test_picture_in_place_from_threads_at_once():
    # Threads that meet at the kept copy take one of their own.
    from concurrent.futures import ThreadPoolExecutor
    values = [np.random.default_rng(i).random((300 + i, 200, 2)).astype(np.float32) for i in range(8)]
    wants = [_front.picture_channels(v, True, 0.25) for v in values]
    with ThreadPoolExecutor(4) as pool:
        gots = list(pool.map(lambda v: _front.picture_in_place(v, True, 0.25), values))
    for got, want in zip(gots, wants):
        same(got[0], want[0])
        same(got[1], want[1])


def test_team_at_most_bounds_the_calls_in_it_and_restores_the_team():
    lib = _front._lib_handle()
    before = lib.vtxf_max_threads()
    with _front.team_at_most(1):
        assert lib.vtxf_max_threads() == 1
    assert lib.vtxf_max_threads() == before
    with pytest.raises(KeyError):
        with _front.team_at_most(1):
            raise KeyError("a failing call")
    assert lib.vtxf_max_threads() == before
    with _front.team_at_most(before + 3):  # never more than the process allows
        assert lib.vtxf_max_threads() == before


# --------------------------------------------------------------------------- periodic box

BOXES = [np.array([1.0, 1.0, 1.0]), np.array([1.0, 0.7, 1.3])]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("L", BOXES, ids=["cube", "brick"])
def test_wrap(particles, L, threads):
    pos, _ = particles
    q = pos.copy()
    q[400] = [-1e-9, -1e-30, np.nextafter(np.float32(L[2]), np.float32(9))]
    want, outside, far = plain.wrap(q, L)
    assert _front.wrap_scan(q, L, threads=threads) == (outside, far)
    assert far > 0 and outside > far
    same(_front.wrap(q, L, P.Box(L).below(), threads=threads), want)
    assert np.all((want >= 0) & (want < L))
    inside = want
    assert _front.wrap_scan(inside, L, threads=threads)[0] == 0


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("L", BOXES, ids=["cube", "brick"])
@pytest.mark.parametrize("margin", [0.03, (0.01, 0.2, 0.05), 0.6], ids=["thin", "per axis", "wide"])
def test_ghosts_and_shifted(particles, L, margin, threads):
    pos, _ = particles
    p, _, _ = plain.wrap(pos, L)
    m = np.minimum(np.broadcast_to(np.asarray(margin, dtype=np.float64), (3,)), L)
    index, shift = plain.ghosts(p, L, m)
    pts = plain.shifted(p, L, index, shift)
    gi, gs, gp = _front.ghosts(p, L, m, head=5, points=True, threads=threads)
    same(gi, index)
    same(gs, shift)
    same(gp[5:], pts)
    assert len(index) > 0
    same(_front.shifted(p, L, index, shift, threads=threads), pts)
    # Positions outside the cell wrapped on the way: the ghosts of the
    # wrapped positions, which head the points.
    assert not np.array_equal(p, pos)
    wi, ws, wp = _front.ghosts(pos, L, m, head=True, points=True, threads=threads,
                               below=P.Box(L).below())
    same(wi, index)
    same(ws, shift)
    same(wp, np.concatenate([p, pts]))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("given", [False, True], ids=["all wanted", "some given"])
def test_first_search_acceptance(particles, given, threads):
    pos, h = particles
    L = BOXES[1]
    p, _, _ = plain.wrap(pos, L)
    found = np.abs(h * 3).astype(np.float32)
    g = None
    if given:
        g = np.where(np.arange(N) % 3 == 0, np.float32(0.3), np.float32(0)).astype(np.float32)
    m, slack = 0.05, 1e-6 * float(L.max())
    distinct, cap = 0.5 * float(L.min()) - slack, float(np.float32(0.2))
    want_h, want_todo, want_c = plain.accept_first(p, found, g, L, m, slack, distinct, cap)
    got_h = found.copy()
    todo, left = _front.accept(p, got_h, g, L.astype(np.float32), [m, slack, distinct, cap],
                               threads=threads)
    same(todo, want_todo)
    same(left, want_c)
    same(got_h, want_h)
    assert 0 < len(todo) < N


@pytest.mark.parametrize("threads", THREADS)
def test_second_search_images(particles, threads):
    pos, h = particles
    L = BOXES[1]
    p, _, _ = plain.wrap(pos, L)
    todo = np.flatnonzero(np.any((p < 0.04) | (p > L - 0.04), axis=1))[:2000]
    radius = np.minimum(np.abs(h[todo]).astype(np.float64) * 4 + 0.01, 0.35)
    q = p[todo]
    lo = (q - radius[:, None]).min(axis=0)
    hi = (q + radius[:, None]).max(axis=0)
    cover = periodic_passes.Cover(q, radius)
    shifts = np.concatenate([np.zeros((1, 3), np.int8), plain.NEIGHBOUR_SHIFTS])
    want = plain.cover_points(p, L, shifts, lo, hi, cover.covered, cover.lo, cover.cell)
    got = _front.cover_points(p, L, shifts, lo, hi, cover.covered, cover.lo, cover.cell,
                              threads=threads)
    for a, b in zip(got, want):
        same(a, b)
    assert len(want[0]) > len(todo)


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("cells,m", [((1, 1, 1), 3), ((7, 1, 5), 40), ((53, 41, 67), 3000)])
def test_second_search_grid_is_the_union_of_the_boxes(cells, m, threads):
    """Overlapping boxes, boxes touching the grid's far faces and one-cell
    boxes, on grids too small and large enough to be shared by a team."""
    rng = np.random.default_rng(m)
    n = np.array(cells)
    a, b = rng.integers(0, n + 1, (m, 3)), rng.integers(0, n + 1, (m, 3))
    first, last = np.minimum(a, b), np.maximum(a, b)
    last[::7] = n
    first[1::5] = np.minimum(first[1::5], n - 1)
    last[1::5] = first[1::5] + 1
    got = _front.cover_grid(first, last, n, threads=threads)
    same(got, plain.cover_grid(first, last, n))
    want = np.zeros(cells, dtype=bool)
    for f, e in zip(first[:50], last[:50]):
        want[f[0]:e[0], f[1]:e[1], f[2]:e[2]] = True
    assert not np.any(want & ~got)
    with pytest.raises(ValueError):
        _front.cover_grid(first, last + 1, n)


@pytest.mark.parametrize("threads", THREADS)
def test_nearest_images_around_a_particle(particles, threads):
    pos, _ = particles
    L = BOXES[1]
    p, _, _ = plain.wrap(pos, L)
    for who, centre in ((0, np.zeros(3)), (N - 1, 3 * L.max() * np.array([1.0, 2.0, 3.0]))):
        same(_front.around(p, L, who, centre, threads=threads), plain.around(p, L, who, centre))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("name", FRAMES)
def test_copies_in_view(particles, name, threads):
    pos, h = particles
    L = BOXES[0]
    p, _, _ = plain.wrap(pos, L)
    cam, persp = FRAMES[name]
    lv, f = frame_of(cam)
    tan_x, pixel, extent, depth = image_case(p, cam, persp)
    if not persp:  # measured from the camera, as the periodic view takes it
        ox, oy = float(np.asarray(cam.position) @ lv.x_axis), float(np.asarray(cam.position) @ lv.y_axis)
        extent = (extent[0] - ox - 0.3, extent[1] - ox + 0.3, extent[2] - oy - 0.3, extent[3] - oy + 0.3)
    view = P.View(position=cam.position, direction=tuple(lv.direction), x_axis=tuple(lv.x_axis),
                  y_axis=tuple(lv.y_axis), perspective=persp, extent=extent, depth=depth, pixel=pixel)
    cap = 0.05
    hh = np.minimum(h, 0.2)
    shifts = P.view_shifts(view, L, P.reach(hh, view, cap))
    others = np.array([s for s in shifts if np.any(s)], dtype=np.int64).reshape(-1, 3)
    corners, grow = periodic_copies._region(view, P.reach(hh, view, cap))
    lo, hi = corners.min(axis=0) - grow, corners.max(axis=0) + grow
    index, shift, pad = plain.copies_in_view(p, hh, L, others, lo, hi, cam.position, lv.direction,
                                             lv.x_axis, lv.y_axis, persp, extent, depth, pixel, cap)
    v = _front.view(*extent, *depth, pad, pixel, cap)
    gi, which, pts = _front.copies(p, hh, L, others, lo, hi, f, v, threads=threads)
    same(gi, index)
    same(others[which], shift)
    same(pts, plain.shifted(p, L, index, shift))
    assert len(index) > 0
    # the image stage's array: the particles, then their copies; the particles alone when none
    gi, _, whole = _front.copies(p, hh, L, others, lo, hi, f, v, head=True, threads=threads)
    same(gi, index)
    same(whole, np.concatenate([p, pts]))
    far = np.full(3, 50.0)
    alone = _front.copies(p, hh, L, others, far, far + 1, f, v, head=True, threads=threads)[2]
    assert np.shares_memory(alone, p) and alone.shape == p.shape
    # many shifts (up to 63)
    many = np.concatenate([others] * (33 // len(others) + 1))[:40]
    index, shift, _ = plain.copies_in_view(p, hh, L, many, lo, hi, cam.position, lv.direction,
                                           lv.x_axis, lv.y_axis, persp, extent, depth, pixel, cap)
    gi, which, _ = _front.copies(p, hh, L, many, lo, hi, f, v, points=False, threads=threads)
    same(gi, index)
    same(many[which], shift)
    # five shift values along each axis: the box test's general form (no copy two
    # periods out reaches this view, but the box lets them through to the footprint test)
    wide = np.array([s for s in itertools.product(range(-2, 3), repeat=3) if any(s)][::2],
                    dtype=np.int64)
    index, shift, _ = plain.copies_in_view(p, hh, L, wide, lo - L, hi + L, cam.position,
                                           lv.direction, lv.x_axis, lv.y_axis, persp, extent,
                                           depth, pixel, cap)
    gi, which, _ = _front.copies(p, hh, L, wide, lo - L, hi + L, f, v, points=False,
                                 threads=threads)
    same(gi, index)
    same(wide[which], shift)
    assert len(index) > 0


# --------------------------------------------------------------------------- through the API

RUN = """
import json, sys
import numpy as np
import vantorix
r = np.random.default_rng(5)
pos = np.concatenate([r.normal(0.5, 0.05, (60000, 3)), r.uniform(0, 1, (40000, 3))]).astype("f4")
h = vantorix.smoothing_lengths(pos, 16, box=1.0, progress=False)
out = {"h": h.view(np.uint32).tolist()[::97]}
for name, kw in (("ortho", dict(extent=(0.1, 0.9, 0.1, 0.9))),
                 ("persp", dict(camera=vantorix.Camera(position=(0.5, 0.5, 1.6), fov=50))),
                 ("box", dict(box=1.0))):
    img = vantorix.render(pos, 1e-5, hsml=h, resolution=200, progress=False, **kw)
    out[name] = [img.particles_in_view, img.hsml_used.view(np.uint32).tolist()[::97]]
print(json.dumps(out))
"""


def test_the_front_ends_own_results_are_the_same_on_one_thread_and_many():
    """Lengths (periodic ones), drawn lengths and particle counts through the
    API, whatever OMP_NUM_THREADS gives the compiled passes (and the search)."""
    got = []
    for threads in ("1", "6"):
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        out = subprocess.run([sys.executable, "-c", RUN], capture_output=True, text=True, env=env)
        assert out.returncode == 0, out.stderr
        got.append(out.stdout)
    assert got[0] == got[1]


@pytest.mark.parametrize("name, value", [("mass", -2.0), ("mass", np.nan), ("quantity", np.inf),
                                         ("hsml", -1.0), ("hsml", np.nan)])
def test_one_value_for_all_is_refused_as_the_same_array_is(name, value):
    """A scalar is checked once, not per particle: the message is the one
    the array of that value gives; with no particles there is nothing wrong."""
    pos = np.random.default_rng(1).uniform(size=(40, 3))
    args = dict(mass=1.0, hsml=0.1)
    messages = []
    for given in (value, np.full(40, value)):
        with pytest.raises(ValueError) as e:
            vantorix.render(pos, **{**args, name: given})
        messages.append(str(e.value))
    assert messages[0] == messages[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # an empty image
        vantorix.render(pos[:0], **{**args, name: value})


# --------------------------------------------------------------------------- loading

def test_missing_helpers_say_where_they_were_looked_for(tmp_path):
    code = ("import vantorix._binding.front as F\n"
            "F.candidate_paths = lambda: [('nowhere', %r)]\n"
            "try:\n"
            "    F.depth([[0, 0, 0]], F.frame((0, 0, 0), (0, 0, -1), (1, 0, 0), (0, 1, 0), False))\n"
            "except F.HelpersNotFoundError as e:\n"
            "    print(type(e).__mro__[1].__name__, e)\n" % str(tmp_path / "none.so"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("LibraryNotFoundError cannot find libvantorix_front.so")
    assert str(tmp_path / "none.so") in out.stdout and "./run build" in out.stdout

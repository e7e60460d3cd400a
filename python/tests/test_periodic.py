"""Periodic boxes: wrapping, ghosts, minimum-image smoothing lengths and
the copies of the box a view reaches (vantorix.periodic on its own)."""

import itertools
import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vantorix
from vantorix import periodic, raw
from vantorix.periodic import search as periodic_search
from vantorix.camera import Camera

BOX = 10.0


def library_search(k, width=BOX, calls=None):
    """One library call per pass, as the front end makes it."""

    def search(points, hsml, hmax):
        if calls is not None:
            calls.append((len(points), int(np.sum(hsml == 0))))
        return raw.call(P=points, Hsml=hsml, Xmin=0.0, Xmax=width, Ymin=0.0, Ymax=width,
                        Xpixels=1, Ypixels=1, DesDensNgb=k, Hmax=hmax, FlagUseHsml=0,
                        FlagHsmlOnly=1).Hsml

    return search


def periodic_kth(pos, k, box=BOX):
    d, _ = cKDTree(pos.astype(np.float64), boxsize=box).query(pos.astype(np.float64), k=k)
    return d[:, -1]


@pytest.fixture
def straddling(rng):
    """Clumps cut by a face and by a corner, a few inside, and a thin background."""
    centres = np.array([[0.0, 5.0, 5.0], [0.0, 0.0, 0.0], [BOX, 2.0, BOX], [4.0, 6.0, 3.0]])
    clumps = [c + rng.normal(scale=0.4, size=(700, 3)) for c in centres]
    pos = np.concatenate(clumps + [rng.uniform(0, BOX, size=(300, 3))])
    return periodic.wrap(pos, BOX)


# --- the period and wrapping ------------------------------------------------

@pytest.mark.parametrize("box", [0, -1.0, math.nan, math.inf, (1.0, 2.0), (1.0, 0.0, 1.0),
                                 [[1.0, 1.0, 1.0]], "ten", 1e39])
def test_bad_boxes_are_refused(box):
    with pytest.raises(ValueError, match="box"):
        periodic.as_box(box)


def test_box_is_one_length_or_three():
    assert periodic.as_box(2).tolist() == [2.0, 2.0, 2.0]
    assert periodic.as_box((1, 2, 3)).tolist() == [1.0, 2.0, 3.0]


def test_positions_inside_are_left_alone(straddling):
    assert periodic.wrap(straddling, BOX) is straddling


def test_positions_outside_are_wrapped_into_the_cell():
    below = np.nextafter(np.float32(BOX), np.float32(0))
    pos = np.array([[-1e-9, 10.0, 3.0], [-2.5, 12.5, 9.999999], [-10.0, 19.999, 0.0]], dtype=np.float32)
    out = periodic.wrap(pos, BOX)
    assert np.all(out >= 0) and np.all(out < BOX)
    assert out[0, 0] == below  # a hair below 0 lands just below L, not on it
    assert out[0, 1] == 0 and out[0, 2] == 3
    np.testing.assert_allclose(out[1], [7.5, 2.5, pos[1, 2]], rtol=1e-6)
    assert out[2, 0] == 0
    assert pos[0, 0] == np.float32(-1e-9)  # the caller's array is not touched


@pytest.mark.parametrize("box, row", [
    (BOX, [0.0, 5.0, 9.999999]),            # inside
    (BOX, [-0.0, 5.0, 5.0]),                # -0 is inside, as 0
    (BOX, [10.0, 5.0, 5.0]),                # on the period: outside
    (0.1, [0.1, 0.05, 0.05]),               # float32(0.1) lies above the period
    ((1.0, 2.0, 3.0), [0.5, 1.5, 3.0]),     # the third axis' period
    (BOX, [-1e-9, 5.0, 5.0]),               # a hair below 0
])
def test_wrap_from_the_scanned_bounds_is_the_scanned_wrap(box, row):
    # The render's positions scan gives the bounds; wrapping from them skips
    # the period's own scan only when it would have moved nothing.
    from vantorix._binding import validate
    pos = np.array([row, [0.01, 0.01, 0.01]], dtype=np.float32)
    cell = periodic.Box.of(box)
    plain = cell.wrap(pos)
    known = cell.wrap(pos, bounds=validate.checked_bounds("pos", pos))
    assert (known is pos) == (plain is pos)
    assert np.array_equal(known, plain) and np.array_equal(np.signbit(known), np.signbit(plain))


def test_far_positions_are_wrapped_with_one_warning():
    pos = np.array([[25.0, 1.0, 1.0], [-31.0, 1.0, 1.0], [-5.0, 1.0, 1.0]], dtype=np.float32)
    with pytest.warns(periodic.FarOutsideWarning, match=r"2 particles .* box \[0, 10\);") as record:
        out = periodic.wrap(pos, BOX)
    assert len(record) == 1
    np.testing.assert_allclose(out[:, 0], [5.0, 9.0, 5.0])


# --- ghosts -----------------------------------------------------------------

@pytest.mark.parametrize("margin", [0.0, 0.7, (0.3, 1.2, 2.0), 6.0])
def test_ghosts_are_every_image_within_the_margin(rng, margin):
    pos = rng.uniform(0, BOX, size=(500, 3)).astype(np.float32)
    index, shift = periodic.ghosts(pos, BOX, margin)
    got = {(int(i), tuple(int(v) for v in s)) for i, s in zip(index, shift)}
    assert len(got) == len(index)  # no copy twice
    m = np.minimum(np.broadcast_to(margin, (3,)), BOX)
    want = set()
    for s in itertools.product((-1, 0, 1), repeat=3):
        if any(s):
            img = pos.astype(np.float64) + np.array(s) * BOX
            inside = np.all((img >= -m) & (img < BOX + m), axis=1)
            want |= {(int(i), s) for i in np.flatnonzero(inside)}
    assert got == want
    q = periodic.shifted(pos, BOX, index, shift)
    np.testing.assert_allclose(q, pos[index] + shift * BOX, rtol=1e-6)


# --- smoothing lengths --------------------------------------------------------

@pytest.mark.parametrize("k", [8, 32])
def test_lengths_agree_with_ckdtree(straddling, k):
    h = periodic.lengths(straddling, BOX, k, library_search(k))
    np.testing.assert_allclose(h, periodic_kth(straddling, k), rtol=1e-5)


def test_lengths_far_from_faces_are_those_of_the_plain_call(straddling):
    h = periodic.lengths(straddling, BOX, 32, library_search(32))
    plain = library_search(32)(straddling, np.zeros(len(straddling), np.float32), 30.0)
    face = np.minimum(straddling, BOX - straddling).min(axis=1)
    far = face > 1.01 * plain
    assert far.sum() > 1000
    assert np.array_equal(h[far], plain[far])
    # and near a face the plain lengths are the island's, too long
    assert np.max(plain / periodic_kth(straddling, 32)) > 1.3


@pytest.mark.parametrize("margin", [None, 0.0, 0.05, 3.0])
def test_margin_grows_until_every_length_is_exact(rng, margin):
    # A dense clump two units inside the x = L face and a sparse pair half a
    # unit inside x = 0: the pair's neighbours are the clump's copies across
    # the face, beyond any margin fitted to the clump's density.
    clump = np.array([8.0, 5.0, 5.0]) + rng.normal(scale=0.05, size=(20000, 3))
    lone = np.array([[0.5, 5.0, 5.0], [0.7, 5.1, 4.9]])
    pos = periodic.wrap(np.concatenate([clump, lone]), BOX)
    calls = []
    h = periodic.lengths(pos, BOX, 32, library_search(32, calls=calls), margin=margin)
    np.testing.assert_allclose(h, periodic_kth(pos, 32), rtol=1e-5)
    if margin is None or margin < 1:
        assert len(calls) >= 2 and calls[1][1] >= 2  # the lone pair searched again


def test_fitted_margin_settles_a_thin_background_in_the_first_search(rng):
    # A clump in the middle sets the mean density; the faces see only the
    # thin background, whose balls reach past the uniform box's margin.
    pos = periodic.wrap(np.concatenate([5.0 + rng.normal(scale=0.3, size=(30000, 3)),
                                        rng.uniform(0, BOX, size=(6000, 3))]), BOX)
    L = np.full(3, BOX)
    fitted, first = periodic_search.fitted_margin(pos, L, 32), periodic.initial_margin(len(pos), L, 32)
    assert first < fitted <= 0.5 * BOX
    runs = {}
    for m in (first, None):
        calls = []
        runs[m] = periodic.lengths(pos, BOX, 32, library_search(32, calls=calls), margin=m)
        assert (len(calls) > 1) == (m is not None)
    assert np.array_equal(runs[first], runs[None])
    np.testing.assert_allclose(runs[None], periodic_kth(pos, 32), rtol=1e-5)


@pytest.mark.parametrize("extra", [{}, {"hmax": 0.3}, {"hsml": "every third given"}])
def test_lengths_do_not_depend_on_which_pass_finds_them(straddling, extra):
    # The first margin only moves particles between passes: a margin that
    # leaves nearly all to the second pass, the default, and one so wide the
    # first pass settles every particle give the same lengths, bit for bit.
    if "hsml" in extra:
        given = np.zeros(len(straddling), np.float32)
        given[::3] = 0.125
        extra = {"hsml": given}
    got = [periodic.lengths(straddling, BOX, 32, library_search(32), margin=m, **extra)
           for m in (0.0, None, 4.0)]
    assert np.array_equal(got[0], got[1]) and np.array_equal(got[1], got[2])


@pytest.mark.parametrize("margin", [None, 0.0])
@pytest.mark.parametrize("given", [False, True])
def test_positions_outside_the_cell_give_the_lengths_of_their_wrapped_ones(straddling, rng,
                                                                           monkeypatch, margin, given):
    # Positions outside are wrapped by the first search's own copy, which the
    # later passes then read: every pass must see the wrapped positions.
    moved = straddling.astype(np.float64)
    moved[::3] += BOX * rng.integers(-1, 2, size=(len(moved[::3]), 3))
    moved = moved.astype(np.float32)
    moved[1, 0] = BOX  # on the period: wrapped to 0
    moved[2, 2] = np.float32(-1e-9)  # a hair below 0: just below the period
    if margin is not None:  # a margin that leaves many particles to the second pass
        monkeypatch.setattr(periodic_search, "fitted_margin", lambda *a, **k: margin)
    hsml = None
    if given:
        hsml = np.zeros(len(moved), np.float32)
        hsml[::4] = 0.125
    wrapped = periodic.wrap(moved, BOX)
    assert not np.array_equal(wrapped, moved)
    before = moved.copy()
    got = vantorix.smoothing_lengths(moved, 32, hsml=hsml, box=BOX)
    assert np.array_equal(moved, before)  # the caller's positions untouched
    assert np.array_equal(got, vantorix.smoothing_lengths(wrapped, 32, hsml=hsml, box=BOX))
    # and a few particles whose neighbours lie past half the period (third pass)
    few = (rng.uniform(0, 1, size=(20, 3)) * BOX).astype(np.float32)
    few_out = (few - np.float32(BOX)).astype(np.float32)
    assert np.array_equal(vantorix.smoothing_lengths(few_out, 12, box=BOX),
                          vantorix.smoothing_lengths(periodic.wrap(few_out, BOX), 12, box=BOX))


def test_second_pass_shared_among_threads_gives_the_one_thread_lengths(straddling, monkeypatch):
    runs = []
    for threads in ("1", "4"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        runs.append(periodic.lengths(straddling, BOX, 32, library_search(32), margin=0.0))
    # and the team the front end gives a small second search: one thread, or all
    for per_thread in (10**9, 1):
        monkeypatch.setattr(periodic_search, "SEARCHED_PER_THREAD", per_thread)
        runs.append(periodic.lengths(straddling, BOX, 32, library_search(32), margin=0.0))
    assert all(np.array_equal(runs[0], r) for r in runs[1:])
    np.testing.assert_allclose(runs[1], periodic_kth(straddling, 32), rtol=1e-5)


@pytest.mark.parametrize("box", [BOX, (10.0, 6.0, 1.5)])
def test_neighbours_beyond_half_the_box(rng, box):
    # Few particles: the 12th neighbour lies past half the period, where a
    # particle has two images near it; each is then searched on its own.
    pos = (rng.uniform(0, 1, size=(20, 3)) * box).astype(np.float32)
    h = periodic.lengths(pos, box, 12, library_search(12))
    ref = periodic_kth(pos, 12, box=box)
    assert np.any(ref > np.min(box) / 2)
    np.testing.assert_allclose(h, ref, rtol=1e-5)


def test_too_few_particles_get_hmax(rng):
    pos = rng.uniform(0, BOX, size=(10, 3)).astype(np.float32)
    h = periodic.lengths(pos, BOX, 11, library_search(11))
    assert np.all(h == np.float32(periodic.default_hmax(BOX)))
    assert periodic.default_hmax(BOX) >= math.sqrt(3) * BOX / 2


def test_given_lengths_are_kept_and_counted(straddling):
    given = np.zeros(len(straddling), np.float32)
    given[::3] = 0.125
    h = periodic.lengths(straddling, BOX, 32, library_search(32), hsml=given)
    ref = periodic_kth(straddling, 32)
    assert np.all(h[::3] == np.float32(0.125))
    todo = given == 0
    np.testing.assert_allclose(h[todo], ref[todo], rtol=1e-5)


def test_hmax_caps_the_lengths(straddling):
    h = periodic.lengths(straddling, BOX, 32, library_search(32), hmax=0.3)
    np.testing.assert_allclose(h, np.minimum(periodic_kth(straddling, 32), np.float32(0.3)), rtol=1e-5)
    assert h.max() == np.float32(0.3)


def test_anisotropic_box(rng):
    box = (4.0, 10.0, 2.5)
    pos = np.concatenate([rng.normal(scale=0.3, size=(1500, 3)),
                          rng.uniform(0, 1, size=(800, 3)) * box])
    pos = periodic.wrap(pos, box)
    h = periodic.lengths(pos, box, 32, library_search(32))
    np.testing.assert_allclose(h, periodic_kth(pos, 32, box=box), rtol=1e-5)


# --- copies of the box a view reaches ----------------------------------------

def view_of(camera, extent, depth, pixel=0.1):
    """A view; ``extent`` measured from the camera along the image axes."""
    d, ex, ey = camera.frame()
    return periodic.View(position=camera.position, direction=tuple(d), x_axis=tuple(ex),
                         y_axis=tuple(ey), perspective=camera.perspective, extent=extent,
                         depth=depth, pixel=pixel)


def shift_set(shifts):
    return {tuple(int(v) for v in s) for s in shifts}


def test_full_box_projection_reaches_its_eight_neighbours_in_the_plane():
    view = view_of(Camera(position=(0, 0, 20)), (0, BOX, 0, BOX), (10.0, 20.0))
    shifts = periodic.view_shifts(view, BOX, reach=0.5)
    assert tuple(shifts[0]) == (0, 0, 0)
    assert shift_set(shifts) == {(i, j, 0) for i in (-1, 0, 1) for j in (-1, 0, 1)}
    # footprints that reach no face need no copy
    assert shift_set(periodic.view_shifts(view_of(Camera(position=(0, 0, 20)), (2, 8, 2, 8),
                                                  (10.0, 20.0)), BOX, reach=0.5)) == {(0, 0, 0)}


def test_a_wide_deep_view_reaches_the_copies_it_covers():
    view = view_of(Camera(position=(0, 0, 0)), (-15, 5, -1, 1), (-25.0, -5.0))
    # x from -15 to 5 (three cells), y about 0 (two), depth z from 5 to 25 (three)
    want = {(i, j, k) for i in (-2, -1, 0) for j in (-1, 0) for k in (0, 1, 2)}
    assert shift_set(periodic.view_shifts(view, BOX, reach=0.0)) == want


def test_too_many_copies_are_refused_with_the_count():
    view = view_of(Camera(position=(0, 0, 0)), (-45, 45, -45, 45), (-5.0, 5.0))
    with pytest.raises(ValueError, match=r"reaches (at least )?\d+ periodic copies.*narrow"):
        periodic.view_shifts(view, BOX, reach=0.0)
    with pytest.raises(ValueError, match="reaches at least 1000 periodic copies"):
        far = view_of(Camera(position=(0, 0, 0)), (-1, 1, -1, 1), (-1e4, 0.0))
        periodic.view_shifts(far, BOX, reach=0.0)


def test_perspective_camera_inside_the_box_sees_the_copies_around_it():
    cam = Camera(position=(5, 5, 5), fov=137.5)  # degrees across, looking down -z
    t = math.tan(cam.fov_x)
    view = view_of(cam, (-t, t, -t, t), (0.0, 12.0))
    got = shift_set(periodic.view_shifts(view, BOX, reach=0.2))
    assert (0, 0, -1) in got and (1, 1, -1) in got and (0, 0, 1) not in got
    assert all(s[2] <= 0 for s in got)


def test_copies_in_view_are_the_footprints_that_cross_a_face(rng):
    pos = rng.uniform(0, BOX, size=(4000, 3)).astype(np.float32)
    h = np.full(len(pos), 0.3, np.float32)
    view = view_of(Camera(position=(0, 0, 20)), (0, BOX, 0, BOX), (10.0, 20.0))
    shifts = periodic.view_shifts(view, BOX, periodic.reach(h, view))
    index, shift = periodic.copies_in_view(pos, h, BOX, view, shifts)
    q = periodic.shifted(pos, BOX, index, shift)
    assert np.all(shift[:, 2] == 0)
    # every copy reaches the image, and every particle within 0.3 of a side face has one
    assert np.all((q[:, :2] > -0.5) & (q[:, :2] < BOX + 0.5))
    near = np.minimum(pos[:, :2], BOX - pos[:, :2]).min(axis=1) < 0.3
    assert set(np.flatnonzero(near)) <= set(index.tolist())

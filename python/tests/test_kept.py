"""Arrays a render keeps for the next one: an Image still held never shares
memory with a later one, a kept array taken again starts as a fresh one
would, and the zeros standing for an unset quantity give what zeros given
give."""

import threading

import numpy as np
import pytest

import vantorix
from vantorix import Camera

CHANNELS = ("weight", "weight_attenuated", "quantity", "quantity_attenuated", "hsml_used")

# (camera, keep_subpixel_mass, box)
VIEWS = {
    "ortho": (Camera(position=(1.5, 1.5, 8)), True, None),
    "ortho no floor": (Camera(position=(1.5, 1.5, 8)), False, None),
    "persp floor": (Camera(position=(1.5, 1.2, 7), fov=40).look_at((1.5, 1.5, 1.5)), True, None),
    "periodic": (Camera(position=(1.5, 1.5, 8)), True, 3.0),
}


def _address(a):
    return a.__array_interface__["data"][0]


def _outputs(img):
    return {c: np.array(getattr(img, c)) for c in CHANNELS}


def _assert_same(got, want):
    for c in CHANNELS:
        np.testing.assert_array_equal(got[c], want[c], err_msg=c)


@pytest.fixture
def particles(rng):
    n = 3000
    pos = np.mod(rng.normal(1.5, 0.6, (n, 3)), 3).astype(np.float32)
    mass = rng.uniform(0.5, 1.5, n).astype(np.float32)
    return pos, mass, rng.uniform(1, 2, n).astype(np.float32)


@pytest.mark.parametrize("view", VIEWS)
def test_an_image_held_keeps_its_arrays_and_a_dropped_ones_are_taken_again_clean(particles, view):
    pos, mass, temp = particles
    camera, keep, box = VIEWS[view]

    def render(q):
        return vantorix.render(pos, mass, quantity=q, resolution=40 if box else (40, 30), camera=camera,
                               keep_subpixel_mass=keep, box=box, tau=2.0, slices=3)

    first = render(temp)
    want = _outputs(first)
    where = {c: _address(getattr(first, c)) for c in ("weight", "quantity", "hsml_used")}
    second = render(2 * temp)  # same shapes, other values, while the first is held
    _assert_same(_outputs(first), want)
    for c in CHANNELS:
        if c != "hsml_used" or keep:
            assert not np.shares_memory(getattr(first, c), getattr(second, c)), c
    del first
    third = render(temp)  # the first's arrays are free again: taken, and cleared
    _assert_same(_outputs(third), want)
    assert _address(third.weight) == where["weight"]
    assert _address(third.quantity) == where["quantity"]
    if keep:
        assert _address(third.hsml_used) == where["hsml_used"]
    np.testing.assert_array_equal(second.quantity[second.weight > 0] > 1.5, True)


def test_arrays_taken_again_for_an_empty_image_hold_no_earlier_picture(particles):
    # The image arrays are handed over as the last image left them: the
    # library must clear them also where it draws nothing.
    pos, mass, temp = particles
    first = vantorix.render(pos, mass, quantity=temp, resolution=32, extent=(0, 3, 0, 3))
    where = _address(first.weight)
    del first
    with pytest.warns(vantorix.EmptyImageWarning):
        empty = vantorix.render(pos, mass, quantity=temp, resolution=32, extent=(0, 3, 0, 3),
                                depth=(50, 60))
    assert _address(empty.weight) == where
    for c in CHANNELS[:4]:
        assert not getattr(empty, c).any(), c


@pytest.mark.parametrize("tau", [np.inf, 1.5])
@pytest.mark.parametrize("camera", [Camera(position=(1.5, 1.5, 8)),
                                    Camera(position=(1.5, 1.2, 7), fov=40).look_at((1.5, 1.5, 1.5))],
                         ids=["ortho", "persp"])
def test_an_unset_quantity_draws_as_zeros_given(particles, camera, tau):
    pos, mass, _ = particles
    # Masses whose square overflows float32 beside ordinary ones: whatever
    # the library forms from them, the unset quantity must match given zeros.
    heavy = mass.copy()
    heavy[::7] = 3e38
    for m in (mass, heavy):
        args = dict(resolution=32, camera=camera, tau=tau, slices=3 if np.isfinite(tau) else None)
        given = vantorix.render(pos, m, quantity=np.zeros(len(pos), np.float32), **args)
        unset = vantorix.render(pos, m, **args)
        _assert_same(_outputs(unset), _outputs(given))
    later = vantorix.render(pos[:100], mass[:100], resolution=16)  # a view of the same zeros
    assert not later.quantity.any()


def test_renders_from_several_threads_each_get_their_own_arrays(particles):
    pos, mass, temp = particles
    cams = [Camera(position=(1.5, 1.5, 8), roll=r) for r in (0, 30, 60, 90)]

    def render(i):
        return vantorix.render(pos, mass, quantity=temp * (i + 1), camera=cams[i], resolution=36,
                               tau=2.0, slices=2)

    want = [_outputs(render(i)) for i in range(len(cams))]
    got = [[] for _ in cams]

    def work(i):
        for _ in range(3):
            got[i].append(_outputs(render(i)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(cams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(len(cams)):
        for g in got[i]:
            _assert_same(g, want[i])


def test_lengths_searched_in_a_kept_copy_of_the_positions(particles):
    # The library permutes the positions it is given: it works in a copy
    # kept between calls, which no two calls may share and which must never
    # be the caller's array.
    pos = particles[0]
    sets = [pos, np.mod(pos + 0.7, 3).astype(np.float32), np.mod(pos * 1.3, 3).astype(np.float32)]
    before = [p.copy() for p in sets]
    want = [vantorix.smoothing_lengths(p, 16) for p in sets]
    got = [[] for _ in sets]

    def work(i):
        for _ in range(3):
            got[i].append(vantorix.smoothing_lengths(sets[i], 16))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(sets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, p in enumerate(sets):
        np.testing.assert_array_equal(p, before[i])
        for g in got[i]:
            np.testing.assert_array_equal(g, want[i])


def test_rows_are_views_of_kept_memory_a_held_one_never_shared():
    from vantorix.pipeline import kept
    a, b = kept.rows("test rows", 1000, count=2)
    assert a.shape == b.shape == (1000,) and not np.shares_memory(a, b)
    where = _address(a)
    held = kept.rows("test rows", 900, count=2)  # a, b still held: a new set
    assert not any(np.shares_memory(x, y) for x in held for y in (a, b))
    del a, b
    shorter = kept.rows("test rows", 1100, count=2)  # the freed set made with room to spare
    assert _address(shorter[0]) == where and shorter[0].shape == (1100,)
    del shorter
    longer = kept.rows("test rows", 5000, count=2)  # longer than the room: made anew
    assert longer[0].shape == (5000,)
    assert not any(np.shares_memory(x, y) for x in longer for y in held)
    p = kept.rows("test rows", 10, 3)[0]
    assert p.shape == (10, 3) and p.flags.c_contiguous and p.flags.writeable
    big = kept.rows("test rows", kept.KEPT_FLOATS + 1)[0]
    assert big.base is None  # beyond the bound: nothing kept


@pytest.mark.parametrize("quantity", ["unset", "given"])
def test_periodic_frames_whose_copies_change_draw_as_each_alone(particles, quantity):
    # The particles' copies go to the library in kept arrays longer than a
    # frame with fewer copies needs: nothing of a longer frame may show.
    pos, mass, temp = particles
    q = None if quantity == "unset" else temp
    frames = [dict(extent=(-1, 4, -1, 4)), dict(extent=(0.5, 2.5, 0.5, 2.5)),
              dict(extent=(-0.5, 3.5, -0.5, 3.5))]

    def render(f):
        return _outputs(vantorix.render(pos, mass, quantity=q, resolution=32, box=3.0,
                                        camera=Camera(position=(1.5, 1.5, 8)), **f))
    want = [render(f) for f in frames]
    for order in ([0, 1, 2], [2, 1, 0, 1]):
        for i in order:
            _assert_same(render(frames[i]), want[i])
    if q is not None:
        return
    given = vantorix.render(pos, mass, quantity=np.zeros(len(pos), np.float32), resolution=32,
                            box=3.0, camera=Camera(position=(1.5, 1.5, 8)), **frames[0])
    unset = vantorix.render(pos, mass, resolution=32, box=3.0, camera=Camera(position=(1.5, 1.5, 8)),
                            **frames[0])
    _assert_same(_outputs(unset), _outputs(given))

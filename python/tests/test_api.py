"""The friendly API: orientation, mass conservation, smoothing lengths,
camera helpers."""

import math
import warnings

import numpy as np
import pytest

import vantorix
from vantorix import Camera


# --- orientation -----------------------------------------------------------

# (camera, world direction of image +x, world direction of image +y)
FRAMES = [
    (Camera(direction=(0, 0, -1)), (1, 0, 0), (0, 1, 0)),
    (Camera(direction=(0, 0, 1)), (-1, 0, 0), (0, 1, 0)),
    (Camera(direction=(1, 0, 0)), (0, 0, 1), (0, 1, 0)),
    (Camera(direction=(0, 0, -1), roll=90.0), (0, 1, 0), (-1, 0, 0)),
    (Camera(theta=90.0, phi=0.0), (0, 0, -1), (0, 1, 0)),  # looks along -x
    (Camera(direction=(0, -1, 0)), (-1, 0, 0), (0, 0, 1)),  # down -y: z up, not mirrored
]


@pytest.mark.parametrize("camera, ex, ey", FRAMES, ids=["-z", "+z", "+x", "roll90", "theta-phi", "-y"])
def test_particle_lands_at_the_documented_pixel(camera, ex, ey):
    # Image over [0, 8) x [0, 4) with unit pixels; one sub-pixel particle at
    # the centre of pixel (ix, iy) must show up at img.weight[iy, ix].
    ex, ey = np.array(ex, float), np.array(ey, float)
    d = np.cross(ey, ex) if camera.direction is None else np.array(camera.direction, float)
    d = d / np.linalg.norm(d)
    ix, iy = 6, 1
    pos = [(ix + 0.5) * ex + (iy + 0.5) * ey + 2.0 * d]
    img = vantorix.render(pos, mass=3.0, hsml=[0.01], camera=camera, extent=(0, 8, 0, 4),
                          resolution=8)
    assert img.weight.shape == (4, 8) and img.resolution == (8, 4)
    assert img.weight[iy, ix] == pytest.approx(3.0)
    assert np.count_nonzero(img.weight) == 1
    np.testing.assert_allclose(img.x_axis, ex, atol=1e-6)
    np.testing.assert_allclose(img.y_axis, ey, atol=1e-6)
    np.testing.assert_allclose(img.pixel_of(pos)[0], [ix + 0.5, iy + 0.5], atol=1e-5)


def test_perspective_orientation_and_extent():
    # Camera at z = 10 looking down -z with a 40 degree field of view: a
    # particle at (x, y, 0) sits at tangent-plane coordinates (x, y) / 10.
    cam = Camera(position=(0, 0, 10), direction=(0, 0, -1), fov=40.0)
    nx = 20
    t = math.tan(math.radians(20.0))
    pixel = 2 * t / nx
    ix, iy = 15, 4
    u, v = -t + (ix + 0.5) * pixel, -t + (iy + 0.5) * pixel
    img = vantorix.render([[10 * u, 10 * v, 0.0]], mass=1.0, hsml=[1e-4], camera=cam, resolution=nx)
    assert img.perspective and img.resolution == (20, 20)
    assert img.extent == pytest.approx((-t, t, -t, t))
    assert np.unravel_index(np.argmax(img.weight), img.weight.shape) == (iy, ix)
    assert np.count_nonzero(img.weight) == 1


# --- mass conservation -----------------------------------------------------

def interior_cloud(rng, n=300):
    """Particles well inside [0, 1]^2, far smaller than any pixel used."""
    pos = np.column_stack([rng.uniform(0.1, 0.9, n), rng.uniform(0.1, 0.9, n), rng.uniform(-1, 1, n)])
    return pos, rng.uniform(0.5, 1.5, n), np.full(n, 1e-5)


@pytest.mark.parametrize("nx", [7, 16, 33, 64])
def test_orthographic_image_holds_the_mass_of_interior_particles(rng, nx):
    pos, mass, hsml = interior_cloud(rng)
    kw = dict(hsml=hsml, camera=Camera(position=(0, 0, 5)), extent=(0, 1, 0, 1), resolution=nx)
    img = vantorix.render(pos, mass, **kw)
    total = img.weight.sum(dtype=np.float64) * img.pixel_size ** 2
    assert total == pytest.approx(mass.sum(), rel=1e-5)
    np.testing.assert_array_equal(img.weight_attenuated, img.weight)  # one slice, no attenuation
    lib = vantorix.render(pos, mass, keep_subpixel_mass=False, **kw)
    lost = 1 - lib.weight.sum(dtype=np.float64) * lib.pixel_size ** 2 / mass.sum()
    assert 0.1 < lost < 0.35  # about a fifth of sub-pixel particles reach no pixel centre


@pytest.mark.parametrize("nx", [9, 24, 50])
def test_perspective_weight_is_mass_per_pixel_area_at_depth(rng, nx):
    # Each particle's mass, divided by its own pixel's area at its own
    # depth, must be in the image: a surface density, as orthographic.
    n = 200
    fov = 0.4  # half-angle, radians
    depth = rng.uniform(2.0, 6.0, n)
    tangent = rng.uniform(-0.7, 0.7, (n, 2)) * math.tan(fov)
    pos = np.column_stack([tangent[:, 0] * depth, tangent[:, 1] * depth, 10.0 - depth])
    mass = rng.uniform(0.5, 1.5, n)
    cam = Camera(position=(0, 0, 10), direction=(0, 0, -1), fov=math.degrees(2 * fov))
    kw = dict(hsml=np.full(n, 1e-6), camera=cam, resolution=nx, depth=(0.0, 10.0))
    zeta = cam.depth(pos)
    pixel_at_depth = 2 * math.tan(np.float32(fov)) * zeta / nx
    want = np.sum(mass / pixel_at_depth ** 2)
    img = vantorix.render(pos, mass, **kw)
    assert img.weight.sum(dtype=np.float64) == pytest.approx(want, rel=1e-4)
    assert "depth" in img.weight_unit
    lib = vantorix.render(pos, mass, keep_subpixel_mass=False, **kw)
    assert lib.weight.sum(dtype=np.float64) < 0.9 * want


def test_large_particles_are_left_alone(rng):
    # Smoothing lengths above the pixel scale are not raised, so both modes
    # give the library's own image.
    pos, mass, _ = interior_cloud(rng, 100)
    kw = dict(hsml=np.full(100, 0.08), extent=(0, 1, 0, 1), resolution=32, camera=Camera(position=(0, 0, 5)))
    a = vantorix.render(pos, mass, **kw)
    b = vantorix.render(pos, mass, keep_subpixel_mass=False, **kw)
    np.testing.assert_allclose(a.weight, b.weight, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(a.hsml_used, np.float32(0.08))


def test_quantity_channels_are_weighted_means():
    # Two equal particles in one pixel with quantities 1 and 3: mean 2.
    pos = [[0.5, 0.5, -1.0], [0.5, 0.5, -1.5]]
    img = vantorix.render(pos, mass=1.0, quantity=[1.0, 3.0], hsml=[0.1, 0.1],
                          extent=(0, 1, 0, 1), resolution=1, depth=(0, 2))
    assert img.quantity[0, 0] == pytest.approx(2.0)
    assert img.quantity_attenuated[0, 0] == pytest.approx(2.0)


def test_attenuation_dims_what_lies_behind():
    pos = [[0.5, 0.5, -0.5], [0.5, 0.5, -1.5]]  # near, far
    img = vantorix.render(pos, mass=[1.0, 2.0], quantity=[10.0, 20.0], hsml=[0.1, 0.1],
                          extent=(0, 1, 0, 1), resolution=1, depth=(0, 2), slices=2, tau=0.5)
    att = math.exp(-1.0 / 0.5)
    assert img.weight_attenuated[0, 0] == pytest.approx(2 * att + 1, rel=1e-6)
    assert img.weight[0, 0] == pytest.approx(3.0)
    assert img.quantity_attenuated[0, 0] == pytest.approx((40 * att + 10) / (2 * att + 1), rel=1e-6)
    assert img.quantity[0, 0] == pytest.approx(50.0 / 3.0, rel=1e-6)


@pytest.mark.parametrize("old, new", [("weight_plain", "weight"), ("quantity_plain", "quantity")])
def test_old_plain_names_warn_and_give_the_plain_channel(old, new):
    # Attenuated and plain channels differ here, so an alias that picked
    # the attenuated one (the old meaning of the bare name) would show.
    pos = [[0.5, 0.5, -0.5], [0.5, 0.5, -1.5]]
    img = vantorix.render(pos, mass=[1.0, 2.0], quantity=[10.0, 20.0], hsml=[0.1, 0.1],
                          extent=(0, 1, 0, 1), resolution=1, depth=(0, 2), slices=2, tau=0.5)
    assert getattr(img, new)[0, 0] != getattr(img, new + "_attenuated")[0, 0]
    with pytest.warns(DeprecationWarning, match=f"{old}.*{new}"):
        channel = getattr(img, old)
    assert channel is getattr(img, new)


def test_defaults_frame_every_particle(cloud):
    pos, mass = cloud
    img = vantorix.render(pos, mass, hsml=np.full(len(pos), 1e-3), resolution=64)
    # Every particle lies inside the default extent and depth range.
    assert img.weight.sum(dtype=np.float64) * img.pixel_size ** 2 == pytest.approx(1.0, rel=1e-5)
    assert img.depth[0] < img.camera.depth(pos).min() and img.camera.depth(pos).max() < img.depth[1]
    assert "N=400" in img.log


def test_computed_smoothing_lengths_are_returned_unraised(cloud, kth_distance):
    pos, mass = cloud
    img = vantorix.render(pos, mass, resolution=16, n_neighbours=8)
    np.testing.assert_allclose(img.hsml, kth_distance(pos, 8), rtol=1e-5)
    assert np.all(img.hsml_used >= img.hsml)


def test_warns_before_a_particle_at_the_lens_stalls_the_image(rng):
    # A particle 1e-4 in front of a perspective camera, with h = 0.1, covers
    # about 1e10 pixels of its own footprint: warn before drawing (turned
    # into an error here, so the slow call never starts).
    pos = np.vstack([rng.uniform(-1, 1, (50, 3)) - [0, 0, 3], [[0, 0, -1e-4]]])
    kw = dict(mass=1.0, hsml=np.full(51, 0.1), camera=Camera(fov=math.degrees(1.0)), resolution=64)
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantorix.SlowRenderWarning)
        with pytest.raises(vantorix.SlowRenderWarning, match="kernel about 1.4e"):
            vantorix.render(pos, **kw)
        img = vantorix.render(pos, depth=(0.5, 5.0), **kw)  # a near plane leaves it out
    assert img.weight.any()


# --- smoothing lengths -----------------------------------------------------

@pytest.mark.parametrize("k", [1, 2, 8, 32])
def test_smoothing_lengths_match_brute_force(cloud, kth_distance, k):
    pos, _ = cloud
    h = vantorix.smoothing_lengths(pos, n_neighbours=k)
    assert h.dtype == np.float32 and h.shape == (len(pos),)
    np.testing.assert_allclose(h, kth_distance(pos, k), rtol=1e-5)


def test_given_lengths_are_kept_and_zeros_filled(cloud, kth_distance):
    pos, _ = cloud
    given = np.zeros(len(pos))
    given[::3] = 0.123
    h = vantorix.smoothing_lengths(pos, n_neighbours=6, hsml=given)
    want = kth_distance(pos, 6)
    want[::3] = 0.123
    np.testing.assert_allclose(h, want, rtol=1e-5)
    assert np.all(given[1::3] == 0)  # the caller's array is not touched


def test_in_place_fills_the_callers_array(cloud, kth_distance):
    pos, _ = cloud
    h = np.zeros(len(pos), dtype=np.float32)
    out = vantorix.smoothing_lengths(pos, n_neighbours=4, hsml=h, in_place=True)
    assert out is h
    np.testing.assert_allclose(h, kth_distance(pos, 4), rtol=1e-5)
    with pytest.raises(TypeError, match="hsml"):
        vantorix.smoothing_lengths(pos, hsml=np.zeros(len(pos)), in_place=True)


@pytest.mark.parametrize("form", ["float32", "float32 view", "memoryview", "float64", "strided"])
def test_the_search_never_works_in_the_callers_positions(cloud, kth_distance, monkeypatch, form):
    # The library permutes the positions it is handed while it runs: they must
    # be an array of the front end's own, however the caller's were given.
    from vantorix._binding import raw
    pos, _ = cloud
    store = np.zeros((len(pos), 6), dtype=np.float32)
    store[:, :3] = pos
    given = {"float32": pos.copy(), "float32 view": store[:, :3].copy()[:],
             "memoryview": memoryview(pos.copy()), "float64": pos.astype(np.float64),
             "strided": store[:, :3]}[form]
    seen = []
    real = raw.call_counted

    def record(**kw):
        seen.append(kw["P"])
        return real(**kw)
    monkeypatch.setattr(raw, "call_counted", record)
    h = vantorix.smoothing_lengths(given, n_neighbours=4)
    callers = np.asarray(given)
    assert len(seen) == 1 and not np.may_share_memory(seen[0], callers)
    np.testing.assert_allclose(h, kth_distance(pos, 4), rtol=1e-5)


@pytest.mark.parametrize("given, shared", [
    ("complete float32", True), ("with a zero", False), ("float64", False)])
def test_render_reads_complete_lengths_where_they_are(cloud, given, shared):
    # Complete float32 lengths are only read: the Image holds a read-only view
    # of them; lengths to fill, or to convert, are a copy; the caller's array
    # never changes either way.
    pos, mass = cloud
    h = vantorix.smoothing_lengths(pos)  # as render finds them
    arr = {"complete float32": h.copy(), "with a zero": h.copy(),
           "float64": h.astype(np.float64)}[given]
    if given == "with a zero":
        arr[7] = 0
    before = arr.copy()
    for keep in (False, True):
        img = vantorix.render(pos, mass, hsml=arr, resolution=24, keep_subpixel_mass=keep)
        np.testing.assert_array_equal(arr, before)
        assert np.shares_memory(img.hsml, arr) is shared
        assert img.hsml.flags.writeable is not shared
        np.testing.assert_array_equal(img.hsml, h)  # the zero filled as the search finds it
        same = vantorix.render(pos, mass, hsml=h.copy(), resolution=24, keep_subpixel_mass=keep)
        np.testing.assert_array_equal(img.weight, same.weight)


def test_coincident_particles_get_their_smoothing_lengths(kth_distance):
    # The search gets a positive image width, so the octree can separate
    # particles that share a position.
    pos = np.random.default_rng(8).random((200, 3))
    pos[100:110] = pos[:10]
    pos[150] = pos[151] = pos[0]
    h = vantorix.smoothing_lengths(pos, n_neighbours=5)
    np.testing.assert_allclose(h, kth_distance(pos, 5), rtol=1e-5)


def test_every_particle_in_a_pair_gets_its_smoothing_length(kth_distance):
    # The chains of nodes exceed the octree's first budget; the library grows
    # its node store, in process.
    pos = np.repeat(np.random.default_rng(9).random((40, 3)), 2, axis=0)
    h = vantorix.smoothing_lengths(pos, n_neighbours=5, isolated=False)
    np.testing.assert_allclose(h, kth_distance(pos, 5), rtol=1e-5)


def test_too_few_particles_get_hmax(cloud):
    pos, _ = cloud
    h = vantorix.smoothing_lengths(pos[:10], n_neighbours=11, hmax=2.5)
    np.testing.assert_array_equal(h, np.float32(2.5))


def test_no_particles():
    assert vantorix.smoothing_lengths(np.zeros((0, 3))).shape == (0,)
    with pytest.warns(vantorix.EmptyImageWarning, match="0 of 0 particles"):
        img = vantorix.render(np.zeros((0, 3)), mass=np.zeros(0), extent=(0, 1, 0, 1), resolution=4)
    assert img.weight.shape == (4, 4) and not img.weight.any()


# --- camera ----------------------------------------------------------------

@pytest.mark.parametrize("position, target, up", [
    ((0, 0, 5), (0, 0, 0), (0, 1, 0)),
    ((3, -2, 4), (0.5, 0.5, 0), (0, 0, 1)),
    ((1, 2, 3), (-1, 0, 2), (1, 1, 0)),
])
def test_look_at_points_the_camera_and_keeps_up_up(position, target, up):
    cam = Camera(position=position).look_at(target, up=up)
    d, ex, ey = cam.frame()
    want = np.subtract(target, position) / np.linalg.norm(np.subtract(target, position))
    np.testing.assert_allclose(d, want, atol=1e-6)
    up_p = np.asarray(up, float) - np.dot(up, d) * d
    np.testing.assert_allclose(ey, up_p / np.linalg.norm(up_p), atol=1e-6)
    np.testing.assert_allclose(np.cross(ex, ey), -d, atol=1e-6)  # x right, y up for the viewer
    # The target appears at the image centre.
    img = vantorix.render([target], mass=1.0, hsml=[1e-4], camera=cam.__class__(
        position=cam.position, direction=cam.direction, roll=cam.roll, fov=60.0), resolution=9)
    assert np.unravel_index(np.argmax(img.weight), img.weight.shape) == (4, 4)


def test_look_at_along_the_y_axis_keeps_up_up_without_a_mirror():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cam = Camera(position=(0, 5, 0)).look_at((0, 0, 0), up=(1, 0, 0))
    d, ex, ey = cam.frame()
    np.testing.assert_allclose(ey, (1, 0, 0), atol=1e-6)
    np.testing.assert_allclose(np.cross(ex, ey), -d, atol=1e-6)


def test_look_at_refuses_degenerate_input():
    with pytest.raises(ValueError, match="target"):
        Camera(position=(1, 1, 1)).look_at((1, 1, 1))
    with pytest.raises(ValueError, match="up"):
        Camera(position=(0, 0, 5)).look_at((0, 0, 0), up=(0, 0, 1))


def test_direction_from_angles():
    theta, phi = 0.7, 1.9
    d, _, _ = Camera(theta=math.degrees(theta), phi=math.degrees(phi)).frame()
    want = -np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    np.testing.assert_allclose(d, want, atol=1e-6)


@pytest.mark.parametrize("fov, perspective", [(0.0, False), (0.1146, True), (30.0, True),
                                              ((50.0, 20.0), True)])
def test_perspective_threshold(fov, perspective):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vantorix.FovUnitWarning)
        assert Camera(fov=fov).perspective is perspective


# --- docs ------------------------------------------------------------------

def test_readme_example_runs_as_written(tmp_path):
    import os
    import re
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__))))
    readme = open(os.path.join(root, "README.md")).read()
    section = readme.split("## Python", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(code.strip().splitlines()) <= 10
    env = dict(os.environ, MPLBACKEND="Agg",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__))))
    env["VANTORIX_LIBRARY"] = vantorix.library_path()
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr

"""Periodic boxes through the API and the command line: lengths that wrap,
images that wrap, and the command line's choice of period."""

import itertools
import math
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree

import vantorix
from vantorix import periodic
from vantorix.camera import Camera

from cliruns import run

L = 10.0


def mass_drawn(img):
    return float(img.weight.sum(dtype=np.float64)) * img.pixel_size ** 2


@pytest.fixture(scope="module")
def box_set():
    """Clumps cut by a face, an edge and a corner, one inside, a thin background;
    masses summing to 1 and periodic smoothing lengths."""
    rng = np.random.default_rng(7)
    centres = [(0.0, 5.0, 5.0), (0.0, 0.0, 5.0), (L, L, 0.0), (3.0, 7.0, 4.0)]
    pos = np.concatenate([np.array(c) + rng.normal(scale=0.5, size=(1500, 3)) for c in centres]
                         + [rng.uniform(0, L, size=(1000, 3))])
    pos = periodic.wrap(pos, L)
    mass = np.full(len(pos), 1.0 / len(pos), dtype=np.float32)
    return pos, mass, vantorix.smoothing_lengths(pos, box=L)


def replicated(pos, mass, h, n=1):
    """Every copy of the box within n periods, as plain particles."""
    shifts = np.array(list(itertools.product(range(-n, n + 1), repeat=3)))
    index = np.repeat(np.arange(len(pos)), len(shifts))
    shift = np.tile(shifts, (len(pos), 1))
    return periodic.shifted(pos, L, index, shift), mass[index], h[index]


# --- smoothing lengths ------------------------------------------------------------

def test_smoothing_lengths_wrap(box_set):
    pos, _, h = box_set
    d, _ = cKDTree(pos.astype(np.float64), boxsize=L).query(pos.astype(np.float64), k=32)
    np.testing.assert_allclose(h, d[:, -1], rtol=1e-5)
    # the same particles given whole periods away get the same lengths
    moved = pos + np.float32(L) * np.array([1, -1, 0], dtype=np.float32)
    np.testing.assert_allclose(vantorix.smoothing_lengths(moved, box=L), h, rtol=1e-5)


def test_in_place_fills_the_callers_array(box_set):
    pos, _, h = box_set
    out = np.zeros(len(pos), dtype=np.float32)
    assert vantorix.smoothing_lengths(pos, hsml=out, in_place=True, box=(L, L, L)) is out
    np.testing.assert_array_equal(out, h)


@pytest.mark.parametrize("box", [0.0, -10.0, math.nan, math.inf, (10.0, 10.0), "10"])
def test_bad_box_is_refused_before_anything_runs(box_set, box):
    pos, mass, h = box_set
    with pytest.raises(ValueError, match="box"):
        vantorix.smoothing_lengths(pos, box=box)
    with pytest.raises(ValueError, match="box"):
        vantorix.render(pos, mass, hsml=h, box=box)


def test_far_positions_warn_once(box_set):
    pos, mass, h = box_set
    far = pos.copy()
    far[:5, 0] += 3 * L
    with pytest.warns(periodic.FarOutsideWarning, match="5 particles") as record:
        img = vantorix.render(far, mass, hsml=h, resolution=32, box=L)
    assert len(record) == 1
    np.testing.assert_allclose(mass_drawn(img), 1.0, rtol=1e-5)


# --- images -------------------------------------------------------------------------

@pytest.mark.parametrize("camera", [Camera(), Camera(direction=(-1, 0, 0), roll=90.0)],
                         ids=["along-z", "along-x"])
def test_full_box_projection_holds_the_mass_without_a_seam(box_set, camera):
    pos, mass, h = box_set
    img = vantorix.render(pos, mass, hsml=h, camera=camera, resolution=64, box=L)
    assert img.weight.shape == (64, 64)
    np.testing.assert_allclose(mass_drawn(img), 1.0, rtol=1e-5)
    plain = vantorix.render(pos, mass, hsml=h, camera=camera, extent=img.extent, resolution=64)
    assert mass_drawn(plain) < 0.99  # the island loses what crosses the faces
    # Rolled by half the box, the image rolls by half its pixels.
    half = np.float32(L / 2) * np.ones(3, dtype=np.float32)
    rolled = vantorix.render(periodic.wrap(pos + half, L), mass, hsml=h, camera=camera,
                             resolution=64, box=L)
    np.testing.assert_allclose(rolled.weight, np.roll(img.weight, (32, 32), axis=(0, 1)),
                               atol=1e-4 * float(img.weight.max()))


@pytest.fixture(scope="module")
def wide_set():
    """1000 particles spread over the box with lengths from their 32nd neighbour, about a
    fifth of the box: half of them cross a face."""
    pos = np.random.default_rng(3).uniform(0, L, (1000, 3)).astype(np.float32)
    return pos, vantorix.smoothing_lengths(pos, box=L)


@pytest.mark.parametrize("position", [(0, 0, 0), (5, 5, 10.1), (0, 0, 10.1), (3, 7, -20),
                                      (5, 5, 5)])
def test_a_full_box_map_keeps_all_its_mass_wherever_the_camera_stands(wide_set, position):
    # The copies one period across an x or y face of the particles at either end of the
    # depth range were missed where the camera's float32 position rounds their depth
    # past the range the copy search looked in (99.96% of the mass from z = 10.1).
    pos, h = wide_set
    img = vantorix.render(pos, 1.0, hsml=h, camera=Camera(position=position), resolution=100,
                          box=L)
    assert mass_drawn(img) == pytest.approx(1000.0, rel=1e-7)


def test_a_perspective_camera_outside_the_box_sees_the_box_alone(wide_set):
    pos, h = wide_set
    cam = Camera(position=(30, 40, 20), fov=60.0).look_at((5, 5, 5))
    img = vantorix.render(pos, 1.0, hsml=h, camera=cam, resolution=48, box=L)
    alone = vantorix.render(pos, 1.0, hsml=h, camera=cam, resolution=48, depth=img.depth)
    np.testing.assert_array_equal(img.weight, alone.weight)
    forced = vantorix.render(pos, 1.0, hsml=h, camera=cam, resolution=48, box=L, copies=False)
    np.testing.assert_array_equal(forced.weight, alone.weight)
    # a depth range asked for shows the copies in it
    near = Camera(position=(12, 5, 5), fov=40.0).look_at((5, 5, 5))
    alone = vantorix.render(pos, 1.0, hsml=h, camera=near, resolution=32, box=L)
    deep = vantorix.render(pos, 1.0, hsml=h, camera=near, resolution=32, box=L, depth=(1, 25))
    assert deep.weight.sum(dtype=np.float64) > 2 * alone.weight.sum(dtype=np.float64)
    inside = Camera(position=(1, 1, 5), fov=60.0)  # sees across the x = 0 and y = 0 faces
    with_copies = vantorix.render(pos, 1.0, hsml=h, camera=inside, resolution=32, box=L)
    without = vantorix.render(pos, 1.0, hsml=h, camera=inside, resolution=32, box=L, copies=False)
    assert with_copies.weight.sum(dtype=np.float64) > 1.2 * without.weight.sum(dtype=np.float64)


def test_a_corner_clump_is_whole_in_a_view_centred_on_the_corner():
    rng = np.random.default_rng(3)
    pos = periodic.wrap(np.array([L, L, 5.0]) + rng.normal(scale=0.4, size=(3000, 3)), L)
    mass = np.full(len(pos), 1.0 / len(pos), dtype=np.float32)
    img = vantorix.render(pos, mass, extent=(-2.5, 2.5, -2.5, 2.5), resolution=100, box=L)
    np.testing.assert_allclose(mass_drawn(img), 1.0, rtol=1e-5)
    w = img.weight
    quarters = [w[:50, :50].sum(), w[:50, 50:].sum(), w[50:, :50].sum(), w[50:, 50:].sum()]
    assert min(quarters) > 0.2 * sum(quarters)
    np.testing.assert_allclose(np.unravel_index(np.argmax(w), w.shape), (50, 50), atol=4)
    island = vantorix.render(pos, mass, extent=(-2.5, 2.5, -2.5, 2.5), resolution=100)
    assert mass_drawn(island) < 0.3


@pytest.mark.parametrize("extent, depth, copies", [
    ((-L, 2 * L, 0, L), None, 3),              # three boxes side by side
    ((-L, 2 * L, -L, 2 * L), None, 9),
    ((0, L, 0, L), (-2 * L, 0.0), 2),          # two boxes deep, camera at z = 0
    ((4, 14, -3, 7), (-2 * L, 0.0), 2),        # shifted across two faces
])
def test_views_beyond_the_box_show_its_copies(box_set, extent, depth, copies):
    pos, mass, h = box_set
    img = vantorix.render(pos, mass, hsml=h, extent=extent, depth=depth, resolution=60, box=L)
    np.testing.assert_allclose(mass_drawn(img), copies, rtol=1e-5)


@pytest.mark.parametrize("camera, extent, depth", [
    (Camera(position=(5, 5, 5), direction=(1, 2, 3)), 9.0, (-9.0, 9.0)),
    (Camera(position=(5, 5, 5), direction=(0.3, -0.2, -1), fov=70.0), None, (0.0, 7.0)),
    (Camera(position=(-12, 14, 25), direction=(1, -0.6, -1.4), fov=23.0), None, (0.0, 42.0)),
], ids=["oblique-orthographic", "perspective-inside", "perspective-outside"])
def test_any_view_sees_what_the_replicated_box_shows(box_set, camera, extent, depth):
    pos, mass, h = box_set
    if extent is not None:  # a square of that half-width about the camera
        _, ex, ey = camera.frame()
        u, v = np.dot(camera.position, ex), np.dot(camera.position, ey)
        extent = (u - extent, u + extent, v - extent, v + extent)
    img = vantorix.render(pos, mass, hsml=h, camera=camera, extent=extent, depth=depth,
                          resolution=48, slices=4, tau=0.5, box=L)
    rp, rm, rh = replicated(pos, mass, h, n=2 if camera.position[0] < 0 else 1)
    ref = vantorix.render(rp, rm, hsml=rh, camera=camera, extent=extent, depth=depth,
                          resolution=48, slices=4, tau=0.5, hmax=float(img.hsml_used.max()) * 2)
    for a, b in ((img.weight, ref.weight), (img.weight_attenuated, ref.weight_attenuated)):
        np.testing.assert_allclose(a, b, atol=1e-5 * float(b.max()))


def test_a_view_needing_too_many_copies_is_refused(box_set):
    pos, mass, h = box_set
    with pytest.raises(ValueError, match=r"reaches \d+ periodic copies.*narrow the extent"):
        vantorix.render(pos, mass, hsml=h, extent=(-40, 40, -40, 40), box=L)
    with pytest.raises(ValueError, match="at least"):
        vantorix.render(pos, mass, hsml=h, camera=Camera(position=(5, 5, 5), fov=100.0),
                        depth=(0.0, 1e4), box=L, copies=True)


@pytest.mark.parametrize("depth", [None, (0.0, 1e4)], ids=["default-depth", "depth-given"])
def test_a_wide_view_from_inside_draws_the_copies_within_a_bounded_depth(box_set, depth):
    pos, mass, h = box_set
    cam = Camera(position=(5, 5, 5), direction=(1, 0.3, 0.2), fov=150.0)
    with pytest.raises(ValueError, match=r"reaches .*periodic copies"):
        vantorix.render(pos, mass, hsml=h, camera=cam, depth=depth, box=L, copies=True,
                        resolution=32)
    with pytest.warns(vantorix.CopiesBoundWarning, match=r"drawn are the \d+ copies within depth"):
        img = vantorix.render(pos, mass, hsml=h, camera=cam, depth=depth, box=L, resolution=32)
    near, far = img.depth
    assert 1.0 < far < 8.7  # nearer than the farthest corner of the box, yet beyond the cell
    # exactly what that depth range draws when asked for, and it is the farthest in the bound
    asked = vantorix.render(pos, mass, hsml=h, camera=cam, depth=(near, far), box=L, copies=True,
                            resolution=32)
    np.testing.assert_array_equal(img.weight, asked.weight)
    with pytest.raises(ValueError, match="periodic copies"):
        vantorix.render(pos, mass, hsml=h, camera=cam, depth=(near, far * 1.01), box=L,
                        copies=True, resolution=32)


def test_a_view_within_the_bound_is_drawn_whole_without_a_note(box_set):
    pos, mass, h = box_set
    cam = Camera(position=(5, 5, 5), direction=(1, 0.3, 0.2), fov=60.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantorix.CopiesBoundWarning)
        img = vantorix.render(pos, mass, hsml=h, camera=cam, box=L, resolution=32)
    asked = vantorix.render(pos, mass, hsml=h, camera=cam, depth=img.depth, box=L, copies=True,
                            resolution=32)
    np.testing.assert_array_equal(img.weight, asked.weight)


# --- command line -------------------------------------------------------------------


@pytest.fixture
def edge_snap(tmp_path):
    """A heavy particle 0.2 from the x = 0 face among light ones, in a 10-box, as .npz
    carrying its period as ``box``."""
    g = (np.indices((4, 4, 4)).reshape(3, -1).T + 0.5) * 2.5
    pos = np.vstack([g, [[0.2, 5.0, 5.0]]]).astype(np.float32)
    mass = np.full(len(pos), 1e-6, dtype=np.float32)
    mass[-1] = 1.0
    hsml = np.full(len(pos), 1.0, dtype=np.float32)

    def write(name, **extra):
        path = tmp_path / name
        np.savez(path, pos=pos, mass=mass, hsml=hsml, **extra)
        return path

    return write


@pytest.mark.parametrize("key, flags, wraps", [
    ("box", [], True),
    ("box_size", [], True),
    ("box", ["--no-periodic"], False),
    (None, [], False),
])
def test_render_wraps_by_default_for_a_box(capsys, tmp_path, edge_snap, key, flags, wraps):
    path = edge_snap("s.npz", **({key: L} if key else {}))
    out = tmp_path / "w.npy"
    status, stdout, err = run(capsys, "render", path, "-o", out, "--resolution", "50", *flags)
    assert status == 0, err
    assert ("periodic box 10" in stdout) == wraps
    w = np.load(out)[0]
    right = w[:, -3:].sum() / w.sum()  # the part beyond x = 0 lands on the right edge
    assert (right > 0.05) == wraps


def test_a_box_of_three_lengths_is_kept_whole_from_file_to_picture(capsys, tmp_path):
    # The snapshot keeps all three periods: the default picture is the cell's face
    # (10 x 20, so 40 x 80 pixels), holding all the mass, with no copy beyond it.
    rng = np.random.default_rng(8)
    L = np.array([10.0, 20.0, 5.0])
    pos = (rng.random((3000, 3)) * L).astype(np.float32)
    path = tmp_path / "b.npz"
    np.savez(path, pos=pos, mass=np.ones(len(pos)), box=L)
    from vantorix import io as vio
    snap = vio.read_snapshot(path)
    assert snap.box == periodic.Box.of(L) and snap.box_size == 20.0
    out = tmp_path / "b.npy"
    status, stdout, err = run(capsys, "render", path, "-o", out, "--resolution", "40")
    assert status == 0, err
    assert "periodic box 10 x 20 x 5" in stdout
    w = np.load(out)[0]
    assert w.shape == (80, 40)
    assert w.sum(dtype=np.float64) * (10.0 / 40) ** 2 == pytest.approx(len(pos), rel=1e-5)


def test_coordinates_outside_the_box_turn_the_default_off(capsys, tmp_path, edge_snap):
    path = edge_snap("s.npz", box=4.0)
    status, stdout, _ = run(capsys, "hsml", path, "-o", tmp_path / "h.npy")
    assert status == 0 and "not periodic: some coordinates lie outside [0, 4]" in stdout
    status, stdout, _ = run(capsys, "hsml", path, "-o", tmp_path / "h2.npy", "--periodic",
                            "--recompute")
    assert status == 0 and "wrapped" in stdout
    with pytest.warns(periodic.FarOutsideWarning):
        pos = periodic.wrap(np.load(path)["pos"], 4.0)
    np.testing.assert_array_equal(np.load(tmp_path / "h2.npy"), vantorix.smoothing_lengths(pos, box=4.0))


def test_periodic_without_a_box_is_an_error_and_writes_nothing(capsys, tmp_path, edge_snap):
    path = edge_snap("s.npz")
    out = tmp_path / "w.png"
    status, _, err = run(capsys, "render", path, "-o", out, "--periodic")
    assert status != 0 and "--periodic needs a positive BoxSize" in err
    assert not out.exists()


@pytest.mark.parametrize("box, words", [(-1.0, "finite and positive"), (0.0, "finite and positive"),
                                        (np.nan, "finite and positive"),
                                        ([10.0, 10.0], "one length or three")])
def test_a_bad_box_in_an_npz_is_one_line_and_writes_nothing(capsys, tmp_path, edge_snap, box, words):
    # Silently dropping a box the user wrote (or keeping its first length) draws a wrong map.
    out = tmp_path / "w.png"
    status, _, err = run(capsys, "render", edge_snap("s.npz", box=box), "-o", out)
    lines = err.strip().splitlines()
    assert status == 1 and len(lines) == 1 and words in lines[0] and "box" in lines[0]
    assert not out.exists()


def test_an_npz_box_of_three_lengths_wraps_on_each_axis(capsys, tmp_path, edge_snap):
    status, stdout, err = run(capsys, "hsml", edge_snap("s.npz", box=[10.0, 11.0, 12.0]),
                              "-o", tmp_path / "h.npy")
    assert status == 0, err
    assert "periodic box 10 x 11 x 12" in stdout


def test_too_many_copies_on_the_command_line(capsys, tmp_path, edge_snap):
    path = edge_snap("s.npz", box=L)
    out = tmp_path / "w.png"
    status, _, err = run(capsys, "render", path, "-o", out, "--extent", "-300", "300", "-300", "300")
    assert status != 0 and "periodic copies" in err and "--no-periodic" not in err
    assert not out.exists()


def test_the_command_line_wide_view_from_inside_is_bounded_unless_a_depth_is_asked(
        capsys, tmp_path, edge_snap):
    path = edge_snap("s.npz", box=L)
    view = ["--camera", "5,5,5", "--direction", "1,0.3,0.2", "--fov", "150", "--resolution", "32"]
    out = tmp_path / "w.png"
    status, _, err = run(capsys, "render", path, "-o", out, *view)
    assert status == 0 and "copies within depth" in err and "--depth" in err, err
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "d.png", *view,
                         "--depth", "0.1", "40")
    assert status != 0 and "periodic copies" in err


def test_the_command_line_full_box_map_and_a_view_from_outside(capsys, tmp_path, wide_set):
    pos, h = wide_set
    path = tmp_path / "wide.npz"
    np.savez(path, pos=pos, mass=np.ones(len(pos), np.float32), box=L)  # lengths computed
    status, stdout, err = run(capsys, "render", path, "-o", tmp_path / "m.npy", "--resolution",
                              "100")
    assert status == 0, err
    assert float(np.load(tmp_path / "m.npy")[0].sum(dtype=np.float64)) * (L / 100) ** 2 == \
        pytest.approx(1000.0, rel=1e-7)
    # the first thing a user tries from outside the box: the box alone, and it says so
    view = ["--camera", "30,40,20", "--look-at", "5,5,5", "--fov", "60", "--resolution", "48"]
    status, stdout, err = run(capsys, "render", path, "-o", tmp_path / "p.npy", *view)
    assert status == 0, err
    assert "sees the box alone; --depth NEAR FAR shows the copies" in stdout
    near = ["--camera", "12,5,5", "--look-at", "5,5,5", "--fov", "40", "--resolution", "32"]
    status, stdout, err = run(capsys, "render", path, "-o", tmp_path / "a.npy", *near)
    assert status == 0 and "alone" in stdout, err
    status, stdout, err = run(capsys, "render", path, "-o", tmp_path / "d.npy", *near,
                              "--depth", "1", "25")
    assert status == 0 and "alone" not in stdout, err
    assert np.load(tmp_path / "d.npy")[0].sum() > 2 * np.load(tmp_path / "a.npy")[0].sum()


@pytest.mark.parametrize("extra, says", [({"box": L}, "periodic   yes, box 10"),
                                         ({}, "periodic   no")])
def test_info_says_whether_the_box_is_periodic(capsys, edge_snap, extra, says):
    status, out, _ = run(capsys, "info", edge_snap("s.npz", **extra))
    assert status == 0 and says in out


def test_readme_periodic_example_runs_as_written(tmp_path):
    import os
    import re
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__))))
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    code = re.search(r"Periodic boxes:.*?```python\n(.*?)```", readme, re.S).group(1)
    env = dict(os.environ, PYTHONPATH=os.path.join(root, "python"),
               VANTORIX_LIBRARY=vantorix.library_path())
    done = subprocess.run([sys.executable, "-c", code + "\nprint(img.weight.shape, corner.weight.shape)"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "(512, 512) (256, 256)"

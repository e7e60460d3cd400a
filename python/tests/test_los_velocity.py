"""The line-of-sight velocity from a perspective camera: each particle's own
line of sight, from the camera to it (its nearest image in a periodic box)."""

import numpy as np
import pytest

import vantorix
from vantorix import io as vio
from vantorix._binding.los_velocity import los_velocity as along_sight
from vantorix.camera import Camera
from vantorix.pipeline.snapshot import los_velocity

from cliruns import run


def direct(pos, vel, camera, bulk, box):
    r = pos.astype(np.float64) - np.asarray(camera, dtype=np.float64)
    if box is not None:
        r -= box * np.rint(r / box)
    d = np.linalg.norm(r, axis=1)
    w = vel.astype(np.float64) - bulk
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(d > 0, (w * r).sum(axis=1) / d, 0.0)


@pytest.mark.parametrize("vel_type", [np.float32, np.float64])
@pytest.mark.parametrize("box", [None, np.array([10.0, 10.0, 12.0])], ids=["open", "periodic"])
def test_each_particle_s_own_line_of_sight_matches_a_direct_sum(vel_type, box):
    rng = np.random.default_rng(3)
    n = 70_000  # more than one block, so that a team shares the pass
    pos = rng.uniform(0, 10, (n, 3)).astype(np.float32)
    vel = rng.normal(0, 100, (n, 3)).astype(vel_type)
    camera, bulk = (9.5, 0.5, 6.0), np.array([3.0, -2.0, 1.0])
    pos[7] = camera  # at the camera: no line of sight
    got = along_sight(pos, vel, camera, bulk, box, threads=1)
    want = direct(pos, vel, camera, bulk, box)
    assert got.dtype == np.float32 and got[7] == 0
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=1e-4)
    np.testing.assert_array_equal(along_sight(pos, vel, camera, bulk, box, threads=5), got)


def test_mismatched_velocities_are_refused():
    with pytest.raises(ValueError, match="do not match"):
        along_sight(np.zeros((3, 3), np.float32), np.zeros((2, 3)), (0, 0, 0))


@pytest.fixture
def spin_snap(tmp_path):
    """Gas turning about the x axis through (5, 5, -5): every velocity is square to
    the line from that point, so a camera there sees no motion along any line of
    sight, while the velocities along its direction reach +-100."""
    rng = np.random.default_rng(4)
    pos = rng.uniform(0, 10, (3000, 3))
    r = pos - (5.0, 5.0, -5.0)
    vel = 10.0 * np.cross((1.0, 0.0, 0.0), r)
    path = tmp_path / "spin.hdf5"
    vio.write_snapshot(path, pos, np.ones(len(pos)), fields={"Velocities": vel})
    return path


def test_a_perspective_camera_sees_motion_along_its_lines_of_sight(spin_snap, tmp_path, capsys):
    snap = vio.read_snapshot(spin_snap)
    vel = vio.read_velocities(snap)
    cam = Camera(position=(5, 5, -5), direction=(0, 0, 1), fov=60)
    np.testing.assert_allclose(los_velocity(snap, cam), direct(snap.pos, vel, cam.position, 0, None),
                               rtol=2e-6, atol=1e-4)
    # orthographic: the camera's direction, as before
    flat = Camera(position=(5, 5, -5), direction=(0, 0, 1))
    np.testing.assert_array_equal(los_velocity(snap, flat), vel @ np.array([0.0, 0.0, 1.0]))
    out = tmp_path / "los.npy"
    status, _, err = run(capsys, "render", spin_snap, "-o", out, "--quantity", "los-velocity",
                         "--camera", "5,5,-5", "--direction", "0,0,1", "--fov", "60",
                         "--resolution", "24", "--no-periodic")
    assert status == 0, err
    weight, q = np.load(out)[0], np.load(out)[2]
    assert weight.min() > 0 and np.abs(q).max() < 1e-3
    img = vantorix.render_snapshot(spin_snap, quantity="los-velocity", camera=flat, box=None,
                                   extent=(-5, 5, -5, 5), resolution=12, isolated=False)
    assert float(np.abs(img.quantity).max()) > 20  # along the direction it is not zero

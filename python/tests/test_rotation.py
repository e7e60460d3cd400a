"""Rotations on the camera, and face-on / edge-on views from a region's angular momentum."""

import numpy as np
import pytest

import vantorix
from vantorix import rotation as rot


def random_rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def disc(normal, centre=(0.0, 0.0, 0.0), n=3000, seed=7, bulk=(0.0, 0.0, 0.0)):
    """A thin disc turning counter-clockwise about *normal*: (pos, mass, vel)."""
    rng = np.random.default_rng(seed)
    z = np.asarray(normal, dtype=float)
    z /= np.linalg.norm(z)
    x = np.cross(z, [0.3, 0.5, 0.8])
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    r = np.sqrt(rng.uniform(0.04, 1.0, n))
    phi = rng.uniform(0, 2 * np.pi, n)
    h = rng.normal(scale=0.02, size=n)
    pos = (np.outer(r * np.cos(phi), x) + np.outer(r * np.sin(phi), y) + np.outer(h, z)
           + np.asarray(centre))
    speed = 1.0
    vel = (np.outer(-speed * np.sin(phi), x) + np.outer(speed * np.cos(phi), y)
           + np.asarray(bulk))
    return pos, np.full(n, 1.0 / n), vel


# ------------------------------------------------------------------ the matrix itself

def test_camera_takes_its_frame_from_the_rotation():
    for seed in range(5):
        R = random_rotation(seed)
        cam = vantorix.Camera(position=(1.0, 2.0, 3.0), rotation=R)
        d, ex, ey = cam.frame()
        np.testing.assert_allclose(ex, R[0], atol=2e-6)
        np.testing.assert_allclose(ey, R[1], atol=2e-6)
        np.testing.assert_allclose(d, -R[2], atol=2e-6)
        np.testing.assert_allclose(cam.rotation, R)


def test_rotated_image_matches_rotated_coordinates(rng):
    """The picture of a rotated camera is the picture down -z of R @ pos."""
    R = random_rotation(11)
    pos = rng.normal(scale=0.4, size=(600, 3))
    h = np.full(len(pos), 0.15)
    # Both cameras stand on the view axis through the origin, so the default extents
    # (the particles' projected box) agree too.
    cam = vantorix.Camera(position=tuple(3 * R[2]), rotation=R)
    img = vantorix.render(pos, mass=1.0, hsml=h, camera=cam, resolution=48)
    turned = pos @ R.T
    ref = vantorix.render(turned, mass=1.0, hsml=h,
                          camera=vantorix.Camera(position=(0.0, 0.0, 3.0)), resolution=48)
    np.testing.assert_allclose(img.extent, ref.extent, atol=1e-5)
    np.testing.assert_allclose(img.weight, ref.weight,
                               atol=2e-3 * float(ref.weight.max()))


@pytest.mark.parametrize("value, words", [
    (np.eye(2), "3x3"),
    (np.diag([1.0, 1.0, -1.0]), "mirror"),
    (np.eye(3) * 1.01, "orthonormal"),
    (np.full((3, 3), np.nan), "finite"),
])
def test_bad_rotations_are_refused(value, words):
    with pytest.raises(ValueError, match=words):
        vantorix.Camera(rotation=value)


def test_rotation_and_a_different_direction_cannot_both_be_given():
    with pytest.raises(ValueError, match="rotation or a direction"):
        vantorix.Camera(direction=(1.0, 0.0, 0.0), rotation=np.eye(3))
    # what dataclasses.replace hands back is the rotation's own direction: kept
    from dataclasses import replace
    cam = replace(vantorix.Camera(rotation=random_rotation(3)), position=(1.0, 1.0, 1.0))
    np.testing.assert_allclose(cam.frame()[1], random_rotation(3)[0], atol=2e-6)
    # turning it to look elsewhere drops the rotation
    assert cam.look_at((5.0, 5.0, 0.0)).rotation is None


# ------------------------------------------------------------------ angular momentum

def test_angular_momentum_of_the_region_about_its_own_motion():
    normal = np.array([1.0, -2.0, 0.5])
    pos, mass, vel = disc(normal, centre=(5.0, 5.0, 5.0), bulk=(30.0, -10.0, 4.0))
    L = rot.angular_momentum(pos, mass, vel, (5.0, 5.0, 5.0), 1.5)
    np.testing.assert_allclose(L / np.linalg.norm(L), normal / np.linalg.norm(normal), atol=0.02)
    # A counter-rotating clump outside the radius does not count.
    far = np.array([[9.0, 9.0, 9.0], [9.2, 9.0, 9.0]])
    pos2 = np.vstack([pos, far])
    vel2 = np.vstack([vel, [[0, 0, 50.0], [0, 0, -50.0]]])
    L2 = rot.angular_momentum(pos2, np.append(mass, [1.0, 1.0]), vel2, (5.0, 5.0, 5.0), 1.5)
    np.testing.assert_allclose(L2, L)


def test_angular_momentum_across_a_periodic_edge():
    pos, mass, vel = disc((0.0, 1.0, 1.0), centre=(0.2, 9.9, 5.0))
    L = rot.angular_momentum(pos, mass, vel, (0.2, 9.9, 5.0), 1.5)
    wrapped = np.mod(pos, 10.0)
    Lw = rot.angular_momentum(wrapped, mass, vel, (0.2, 9.9, 5.0), 1.5, box_size=10.0)
    np.testing.assert_allclose(Lw, L, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("centre, radius, vel_scale, words", [
    ((50.0, 50.0, 50.0), 1.0, 1.0, "no particle"),
    ((0.0, 0.0, 0.0), 1.5, 0.0, "no net rotation"),
    ((0.0, 0.0, 0.0), -1.0, 1.0, "radius"),
])
def test_angular_momentum_refuses_regions_without_an_orientation(centre, radius, vel_scale, words):
    pos, mass, vel = disc((0.0, 0.0, 1.0))
    with pytest.raises(ValueError, match=words):
        rot.angular_momentum(pos, mass, vel * vel_scale, centre, radius)


# ------------------------------------------------------------------ face-on / edge-on

def moments(w):
    """Weighted mean pixel (mx, my) of a picture and its variances (sx, sy) along x, y."""
    w = np.asarray(w, dtype=np.float64)
    iy, ix = np.indices(w.shape)
    m = w.sum()
    mx, my = (w * ix).sum() / m, (w * iy).sum() / m
    return mx, my, (w * (ix - mx) ** 2).sum() / m, (w * (iy - my) ** 2).sum() / m


@pytest.mark.parametrize("normal", [(0.0, 0.0, 1.0), (0.0, 1.0, 0.0), (1.0, 1.0, -0.3),
                                    (0.0, -1.0, 0.0), (-0.2, 0.1, -1.0)])
def test_face_on_sees_the_disc_round_and_turning_counter_clockwise(normal):
    centre = np.array([2.0, 3.0, 4.0])
    pos, mass, vel = disc(normal, centre=centre)
    cam = vantorix.Camera.face_on(pos, mass, vel, centre, 1.5)
    d, ex, ey = cam.frame()
    n = np.asarray(normal) / np.linalg.norm(normal)
    np.testing.assert_allclose(d, -n, atol=0.02)
    assert np.dot(np.cross(ex, ey), d) < 0  # a right-handed picture, never mirrored
    rel = pos - centre
    u, v = rel @ ex, rel @ ey
    vu, vv = vel @ ex, vel @ ey
    assert np.mean(u * vv - v * vu) > 0.5  # counter-clockwise as seen
    img = vantorix.render(pos, mass, hsml=0.08, camera=cam, resolution=64)
    _, _, sx, sy = moments(img.weight)
    assert abs(sx - sy) < 0.1 * (sx + sy)


@pytest.mark.parametrize("normal", [(0.0, 0.0, 1.0), (1.0, 1.0, -0.3), (0.0, 1.0, 0.0)])
def test_edge_on_sees_the_disc_thin_with_its_spin_up(normal):
    centre = np.array([2.0, 3.0, 4.0])
    pos, mass, vel = disc(normal, centre=centre)
    cam = vantorix.Camera.edge_on(pos, mass, vel, centre, 1.5)
    d, ex, ey = cam.frame()
    n = np.asarray(normal) / np.linalg.norm(normal)
    np.testing.assert_allclose(ey, n, atol=0.02)
    assert abs(np.dot(d, n)) < 0.02
    assert np.dot(np.cross(ex, ey), d) < 0
    rel = pos - centre
    u, v = rel @ ex, rel @ ey
    assert np.std(v) < 0.1 * np.std(u)


@pytest.mark.parametrize("spin", ["face_on", "edge_on"])
def test_a_face_on_camera_frames_the_sphere_about_its_centre(spin):
    # by default the picture and the depth range are the sphere asked for, and extents
    # (given or returned) are offsets from the centre: no R[0] . centre by hand
    centre = np.array([2.0, 3.0, 4.0])
    pos, mass, vel = disc((1.0, 1.0, -0.3), centre=centre)
    cam = getattr(vantorix.Camera, spin)(pos, mass, vel, centre, 1.5)
    assert cam.centre == tuple(centre) and cam.radius == 1.5
    img = vantorix.render(pos, mass, hsml=0.08, camera=cam, resolution=60)
    np.testing.assert_allclose(img.extent, (-1.5, 1.5, -1.5, 1.5), atol=1e-5)
    np.testing.assert_allclose(img.depth, (4.5 - 1.5, 4.5 + 1.5), rtol=1e-5)  # at 3 radii
    assert img.centre == tuple(centre)
    np.testing.assert_allclose(img.pixel_of([centre])[0], (30, 30), atol=1e-4)
    _, ex, ey = cam.frame()
    u, v = centre @ ex, centre @ ey
    plain = vantorix.Camera(position=cam.position, rotation=cam.rotation)  # no centre
    world = vantorix.render(pos, mass, hsml=0.08, camera=plain, resolution=60, depth=img.depth,
                            extent=(u - 1.5, u + 1.5, v - 1.5, v + 1.5))
    np.testing.assert_array_equal(img.weight, world.weight)
    assert world.centre is None
    np.testing.assert_allclose(world.extent, np.array(img.extent) + (u, u, v, v), atol=1e-5)
    part = vantorix.render(pos, mass, hsml=0.08, camera=cam, resolution=60,
                           extent=(-0.5, 1.0, -0.5, 1.0))
    np.testing.assert_allclose(part.pixel_of([centre])[0], (20, 20), atol=1e-4)
    with pytest.raises(ValueError, match="radius"):
        vantorix.Camera(centre=(1, 2, 3), radius=-1.0)
    with pytest.raises(ValueError, match="centre"):
        vantorix.Camera(radius=1.0)


# ------------------------------------------------------------------ the command line

@pytest.fixture
def disc_snapshot(tmp_path):
    """A tilted disc at (6, 5, 4) in a 10-box, with velocities, in the common layout;
    a second, counter-rotating disc far away must not change the view."""
    from vantorix import io as vio
    pos, mass, vel = disc((1.0, 1.0, -0.3), centre=(6.0, 5.0, 4.0))
    pos2, mass2, vel2 = disc((0.0, 0.0, -1.0), centre=(1.5, 1.5, 8.5), n=500, seed=3)
    path = tmp_path / "disc.hdf5"
    vio.write_snapshot(path, np.vstack([pos, pos2]), np.append(mass, mass2),
                       hsml=np.full(len(pos) + len(pos2), 0.08),
                       fields={"Velocities": np.vstack([vel, vel2])}, box_size=10.0)
    return path


@pytest.mark.parametrize("spin, fov", [("--face-on", []), ("--edge-on", []),
                                       ("--face-on", ["--fov", "20"])])
def test_cli_face_on_and_edge_on_views(tmp_path, capsys, disc_snapshot, spin, fov):
    from vantorix import cli
    out = tmp_path / "v.npy"
    status = cli.main(["render", str(disc_snapshot), "-o", str(out), "--resolution", "64",
                       spin, "--centre", "6,5,4", "--radius", "1.2", *fov])
    stdout, err = capsys.readouterr()
    assert status == 0, err
    assert "angular momentum" in stdout
    w = np.load(out)[0]
    assert w.shape == (64, 64)  # the sphere's square, the radius on every side
    mx, my, sx, sy = moments(w)
    assert abs(mx - 31.5) < 1 and abs(my - 31.5) < 1  # centred on the region
    if spin == "--face-on":
        assert abs(sx - sy) < 0.1 * (sx + sy)
    else:
        assert sy < 0.05 * sx


def test_cli_rotated_views_are_framed_about_the_centre(tmp_path, capsys, disc_snapshot):
    from astropy.io import fits

    from vantorix import cli
    out = tmp_path / "v.fits"
    status = cli.main(["render", str(disc_snapshot), "-o", str(out), "--resolution", "48",
                       "--face-on", "--centre", "6,5,4", "--radius", "1.2", "--extent",
                       "-0.3", "0.9", "-0.3", "0.9"])
    capsys.readouterr()
    assert status == 0
    with fits.open(out) as hdul:
        h, w = hdul[0].header, hdul[0].data[0]
    assert (h["XMIN"], h["XMAX"], h["YMIN"], h["YMAX"]) == pytest.approx((-0.3, 0.9, -0.3, 0.9))
    assert (h["CENTREX"], h["CENTREY"], h["CENTREZ"]) == (6.0, 5.0, 4.0)
    assert h.comments["CTYPE1"] == "x about (6, 5, 4)"
    # the hole at the disc's centre (nothing within 0.2 of it) at offset 0: pixel 12
    assert w[11:14, 11:14].max() == 0 and w[12, 26] > 0 and w[26, 12] > 0 and w[0, 0] > 0


def test_cli_face_on_across_a_periodic_face(tmp_path, capsys):
    """A disc cut by the box's face: its picture comes whole from the nearest images."""
    from vantorix import cli
    from vantorix import io as vio
    pos, mass, vel = disc((1.0, 1.0, -0.3), centre=(0.1, 5.0, 5.0))
    path = tmp_path / "edge.hdf5"
    vio.write_snapshot(path, np.mod(pos, 10.0), mass, hsml=np.full(len(pos), 0.08),
                       fields={"Velocities": vel}, box_size=10.0)
    out = tmp_path / "v.npy"
    status = cli.main(["render", str(path), "-o", str(out), "--resolution", "64",
                       "--face-on", "--centre", "0.1,5,5", "--radius", "1.2"])
    stdout, err = capsys.readouterr()
    assert status == 0, err
    assert "(0.69" in stdout  # the tilted disc's axis
    w = np.load(out)[0]
    assert float(w.sum(dtype=np.float64)) * (2.4 / 64) ** 2 == pytest.approx(1.0, rel=0.02)  # whole
    mx, my, sx, sy = moments(w)
    assert abs(mx - 31.5) < 1 and abs(my - 31.5) < 1 and abs(sx - sy) < 0.1 * (sx + sy)


@pytest.mark.parametrize("extra, status, words", [
    (["--face-on"], 2, "--centre"),
    (["--radius", "1"], 2, "--face-on"),
    (["--face-on", "--edge-on", "--centre", "6,5,4", "--radius", "1"], 2, "not allowed"),
    (["--face-on", "--centre", "6,5,4", "--radius", "1", "--axis", "x"], 2, "--axis"),
    (["--face-on", "--centre", "6,5,4", "--radius", "0"], 2, "positive"),
    (["--edge-on", "--centre", "0,0,9.9", "--radius", "0.1"], 1, "no particle"),
])
def test_cli_face_on_mistakes(tmp_path, capsys, disc_snapshot, extra, status, words):
    from vantorix import cli
    got = cli.main(["render", str(disc_snapshot), "-o", str(tmp_path / "v.npy"), *extra])
    _, err = capsys.readouterr()
    assert got == status and words in err
    assert len(err.strip().splitlines()) == 1


def test_cli_face_on_needs_velocities(tmp_path, capsys):
    from vantorix import cli
    pos, mass, _ = disc((0.0, 0.0, 1.0), centre=(5.0, 5.0, 5.0), n=200)
    np.savez(tmp_path / "still.npz", pos=pos, mass=mass)
    got = cli.main(["render", str(tmp_path / "still.npz"), "-o", str(tmp_path / "v.npy"),
                    "--face-on", "--centre", "5,5,5", "--radius", "1"])
    _, err = capsys.readouterr()
    assert got == 1 and "no velocity field" in err

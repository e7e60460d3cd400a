"""Slices: the smoothed field's cross-section on a plane, against a direct kernel sum."""

import math

import numpy as np
import pytest

import vantorix
from vantorix import Camera, cli, periodic
from vantorix.pipeline import slice as slice_stage

from cliruns import run


def kernel(r, h):
    """The cubic spline of support h, normalised in three dimensions."""
    u = r / h
    w = np.where(u < 0.5, 1 - 6 * u ** 2 + 6 * u ** 3, 2 * (1 - u) ** 3)
    return np.where(u < 1, 8 / (math.pi * h ** 3) * w, 0.0)


def direct(pos, h, w, q, img, camera):
    """Every particle's kernel at every pixel centre's point in space, summed in float64."""
    d, ex, ey = (np.asarray(v, dtype=np.float64) for v in img.camera.frame())
    c = np.asarray(camera.position, dtype=np.float64)
    ny, nx = img.weight.shape
    x0, _, y0, _ = img.extent
    ox, oy = img.camera.origin()
    u = ox + x0 + (np.arange(nx) + 0.5) * img.pixel_size
    v = oy + y0 + (np.arange(ny) + 0.5) * img.pixel_size
    # the point on the plane over each pixel centre, in world coordinates
    base = c + img.plane * d - (c @ ex) * ex - (c @ ey) * ey
    pts = base + u[None, :, None] * ex + v[:, None, None] * ey
    r = np.linalg.norm(pts[:, :, None, :] - np.asarray(pos, np.float64)[None, None], axis=-1)
    k = kernel(r, np.asarray(h, np.float64))
    sw = (k * w).sum(axis=-1)
    sq = (k * w * q).sum(axis=-1)
    return sw, np.where(sw > 0, sq / np.where(sw > 0, sw, 1), 0.0)


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(5)
    pos = rng.uniform(0, 1, (300, 3)).astype(np.float32)
    h = rng.uniform(0.08, 0.3, 300).astype(np.float32)
    m = rng.uniform(0.5, 2.0, 300).astype(np.float32)
    q = rng.normal(size=300).astype(np.float32)
    return pos, h, m, q


@pytest.mark.parametrize("camera, plane", [
    (Camera(position=(0.5, 0.5, 3.0)), 2.5),                       # z = 0.5, down -z
    (Camera(position=(0.5, 0.5, 3.0)), 2.93),                      # near the top face
    (Camera(position=(-2, 1.5, 0.7), direction=(1, -0.4, 0.1), roll=25.0), 2.6),
    (Camera(position=(0.3, 0.2, 0.4), rotation=vantorix.rotation.face_on((1.0, 2.0, 2.0)),
            centre=(0.5, 0.5, 0.5)), -0.1),                          # offset from the centre
], ids=["middle", "near-face", "oblique", "centred"])
def test_a_slice_is_the_direct_kernel_sum(cloud, camera, plane):
    pos, h, m, q = cloud
    img = vantorix.render(pos, m, q, hsml=h, camera=camera, slice=plane, resolution=(24, 20),
                          extent=(-0.1, 1.1, 0.0, 1.0) if camera.centre is None
                          else (-0.6, 0.6, -0.5, 0.5))
    assert img.weight.shape == (20, 24) and img.weight.max() > 0
    sw, mean = direct(pos, h, m, q, img, camera)
    np.testing.assert_allclose(img.weight, sw, rtol=1e-5, atol=1e-6 * sw.max())
    held = sw > 1e-3 * sw.max()
    np.testing.assert_allclose(img.quantity[held], mean[held], rtol=1e-4, atol=1e-5)
    np.testing.assert_array_equal(img.weight_attenuated, img.weight)
    assert img.plane == pytest.approx(img.depth[0]) and img.depth[0] == img.depth[1]
    assert img.weight_unit == "mass / length^3"


def test_the_sum_is_the_same_at_any_thread_count(cloud):
    pos, h, m, q = cloud
    img = vantorix.render(pos, m, q, hsml=h, camera=Camera(position=(0.5, 0.5, 3.0)), slice=2.5,
                          resolution=64, extent=(0, 1, 0, 1))
    from vantorix.pipeline import view as view_stage
    cam = img.camera
    lib = cam.library_view()
    view = view_stage.build(cam, lib, view_stage.frame_of(cam, lib, pos).extremes(),
                            (0, 1, 0, 1), (2.4, 2.6), 64, None, 1, (0.0, 1.0), math.inf)
    outs = [slice_stage.plane_sum(pos, h, m, q, view, 2.5, threads=t) for t in (1, 3, 8)]
    for w, qq, n in outs[1:]:
        np.testing.assert_array_equal(w, outs[0][0])
        np.testing.assert_array_equal(qq, outs[0][1])
        assert n == outs[0][2] > 0
    np.testing.assert_array_equal(outs[0][0], img.weight)


def test_a_uniform_box_has_its_mean_density_on_any_plane():
    # the three-dimensional normalisation, and the periodic copies across the faces
    L = 10.0
    g = (np.indices((12, 12, 12)).reshape(3, -1).T + 0.5) * (L / 12)
    pos = periodic.wrap(g + np.random.default_rng(2).normal(scale=0.05, size=g.shape), L)
    h = vantorix.smoothing_lengths(pos, n_neighbours=48, box=L)
    for plane in (0.02, 4.3, 9.97):  # the camera stands at z = 10: depth = 10 - z
        img = vantorix.render(pos, 1.0, hsml=h, slice=10.0 - plane, resolution=40, box=L,
                              camera=Camera(position=(0, 0, 10.0)), extent=(0, L, 0, L))
        assert np.median(img.weight) == pytest.approx(len(pos) / L ** 3, rel=0.05)
        assert img.weight.min() > 0.5 * len(pos) / L ** 3  # no seam at the faces


def test_a_periodic_slice_equals_the_replicated_box(cloud):
    pos, h, m, q = cloud
    cam = Camera(position=(0.5, 0.5, 3.0))
    img = vantorix.render(pos, m, q, hsml=h, camera=cam, slice=2.95, box=1.0, resolution=30,
                          extent=(-0.2, 1.2, -0.2, 1.2))
    shifts = np.array([(i, j, k) for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)])
    index = np.repeat(np.arange(len(pos)), len(shifts))
    rp = periodic.shifted(pos, 1.0, index, np.tile(shifts, (len(pos), 1)))
    ref = vantorix.render(rp, m[index], q[index], hsml=h[index], camera=cam, slice=2.95,
                          resolution=30, extent=(-0.2, 1.2, -0.2, 1.2))
    np.testing.assert_allclose(img.weight, ref.weight, rtol=1e-5, atol=1e-6 * ref.weight.max())


@pytest.mark.parametrize("kw, words", [
    (dict(camera=Camera(position=(0.5, 0.5, 3), fov=40.0)), "orthographic"),
    (dict(depth=(1, 2)), "not both"),
    (dict(tau=2.0), "attenuation"),
    (dict(slices=4), "attenuation"),
    (dict(slice=math.nan), "finite"),
])
def test_slice_mistakes(cloud, kw, words):
    pos, h, m, q = cloud
    kw = {"slice": 1.0, **kw}
    with pytest.raises(ValueError, match=words):
        vantorix.render(pos, m, q, hsml=h, **kw)


def test_render_slice_on_the_command_line(capsys, tmp_path, cloud):
    pos, h, m, q = cloud
    path = tmp_path / "c.npz"
    np.savez(path, pos=pos, mass=m, hsml=h)
    out = tmp_path / "s.npy"
    status, stdout, err = run(capsys, "render", path, "-o", out, "--slice", "0.5", "--resolution",
                              "32", "--extent", "0", "1", "0", "1")
    assert status == 0, err
    assert "slice" in stdout
    got = np.load(out)
    # --axis z: the plane z = 0.5, the camera's depth is its own business
    cam = Camera(position=(0.5, 0.5, 3.0))
    img = vantorix.render(pos, m, hsml=h, camera=cam, slice=2.5, resolution=32,
                          extent=(0, 1, 0, 1))
    np.testing.assert_allclose(got[0], img.weight, rtol=1e-5, atol=1e-6 * img.weight.max())
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "s.png", "--slice", "0.5",
                         "--resolution", "32")
    assert status == 0, err
    # --axis x: the plane x = 0.3
    status, _, err = run(capsys, "render", path, "-o", out, "--slice", "0.3", "--axis", "x",
                         "--resolution", "32", "--extent", "0", "1", "0", "1")
    assert status == 0, err
    cam = Camera(position=(3.0, 0.5, 0.5), direction=(-1, 0, 0), roll=90.0)
    img = vantorix.render(pos, m, hsml=h, camera=cam, slice=2.7, resolution=32,
                          extent=(0, 1, 0, 1))
    np.testing.assert_allclose(np.load(out)[0], img.weight, rtol=1e-5,
                               atol=1e-6 * img.weight.max())


@pytest.mark.parametrize("extra, words", [
    (["--fov", "40"], "--slice"),
    (["--tau", "2"], "--slice"),
    (["--depth", "0", "1"], "--slice"),
    (["--slab", "0", "1"], "--slice"),
])
def test_render_slice_mistakes(capsys, tmp_path, cloud, extra, words):
    pos, h, m, q = cloud
    path = tmp_path / "c.npz"
    np.savez(path, pos=pos, mass=m, hsml=h)
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "s.npy", "--slice", "0.5",
                         *extra)
    assert status == 2 and words in err and len(err.strip().splitlines()) == 1


def test_a_slice_of_unyt_inputs_is_a_density_in_their_units(cloud):
    from unyt import unyt_array
    pos, h, m, q = cloud
    img = vantorix.render(unyt_array(pos, "kpc"), unyt_array(m, "Msun"), hsml=h, slice=2.5,
                          camera=Camera(position=(0.5, 0.5, 3.0)), resolution=16,
                          extent=(0, 1, 0, 1))
    assert img.weight.units == unyt_array(1.0, "Msun/kpc**3").units
    assert "kpc" in img.weight_unit and "³" in img.weight_unit

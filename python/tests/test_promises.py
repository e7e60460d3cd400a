"""The front end keeps what it says: caps, units, labels, warnings, and one
meaning for every option in the API and on the command line."""

import os
import subprocess
import warnings

import numpy as np
import pytest
from astropy.io import fits

import vantorix
from vantorix import Camera, cli
from vantorix.cli import fits as cli_fits
from vantorix.cli import outputs as cli_outputs
from vantorix.cli import pictures as cli_pictures
from vantorix import io as vio

from cliruns import run

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__)))
ROOT = os.path.dirname(PYTHON_DIR)



@pytest.fixture
def sparse(rng):
    """Particles so sparse that a small hmax binds for most of them."""
    return rng.uniform(0, 10, size=(500, 3)).astype(np.float32)


# --- hmax is the largest smoothing length ----------------------------------

def test_hmax_caps_every_computed_length(sparse, kth_distance):
    h = vantorix.smoothing_lengths(sparse, n_neighbours=32, hmax=3.0)
    exact = kth_distance(sparse, 32)
    assert h.max() <= np.float32(3.0)
    # where the cap does not bind, the length is the neighbour distance
    free = exact < 3.0
    assert 0.2 < free.mean() < 0.8
    np.testing.assert_allclose(h[free], exact[free], rtol=1e-6)
    np.testing.assert_array_equal(h[~free], np.float32(3.0))


def test_hmax_caps_the_lengths_an_image_is_drawn_with(sparse):
    cam = Camera(position=(5, 5, 20))
    kw = dict(camera=cam, extent=(0, 10, 0, 10), resolution=40)
    img = vantorix.render(sparse, 1.0, hmax=3.0, **kw)
    assert img.hsml.max() <= np.float32(3.0) and img.hsml_used.max() <= np.float32(3.0)
    same = vantorix.render(sparse, 1.0, hsml=img.hsml, hmax=3.0, **kw)
    np.testing.assert_allclose(img.weight, same.weight, rtol=1e-5)  # threads add in any order


def test_cli_hsml_keeps_hmax(capsys, tmp_path, sparse):
    snap = tmp_path / "s.npz"
    np.savez(snap, pos=sparse, mass=np.ones(len(sparse), np.float32))
    status, _, err = run(capsys, "hsml", snap, "-o", tmp_path / "h.npy", "--hmax", "3.0")
    assert status == 0, err
    assert np.load(tmp_path / "h.npy").max() <= np.float32(3.0)
    status, out, _ = run(capsys, "hsml", "--help")
    assert "no computed length is above H" in " ".join(out.split())


# --- the API speaks as the command line does -------------------------------

def test_look_at_with_a_world_extent_draws_the_whole_region(rng):
    pos = rng.uniform(0, 10, size=(2000, 3)).astype(np.float32)
    cam = Camera(position=(5, 5, 30)).look_at((5, 5, 5))
    img = vantorix.render(pos, 1.0 / len(pos), hsml=0.05, camera=cam, extent=(0, 10, 0, 10),
                          resolution=100)
    assert img.extent == pytest.approx((0, 10, 0, 10))
    mass = img.weight.sum(dtype=np.float64) * img.pixel_size ** 2
    assert mass == pytest.approx(1.0, rel=2e-3)  # the cube's border loses a little
    # the world point (2.05, 7.05, z) is drawn in the pixel over x = 2..2.1, y = 7..7.1
    one = vantorix.render([[2.05, 7.05, 4.0]], 1.0, hsml=0.01, camera=cam, extent=(0, 10, 0, 10),
                          resolution=100)
    iy, ix = np.unravel_index(np.argmax(one.weight), one.weight.shape)
    assert (ix, iy) == (20, 70)


def test_fov_is_the_full_horizontal_angle_in_degrees():
    cam = Camera(position=(0, 0, 10), direction=(0, 0, -1), fov=90.0)
    assert cam.perspective
    img = vantorix.render([[0.0, 0.0, 0.0]], 1.0, hsml=0.1, camera=cam, resolution=10)
    assert img.extent == pytest.approx((-1, 1, -1, 1), rel=1e-6)  # tan(45 deg) = 1
    # a particle 10 along x at depth 10 lies on the edge of a 90 degree view
    assert cam.project([[10.0, 0.0, 0.0]])[0, 0] == pytest.approx(1.0)
    wide = Camera(fov=(90.0, 60.0))
    assert wide.fov == (90.0, 60.0)


@pytest.mark.parametrize("fov", [0.3, 1.2, (0.5, 0.4)])
def test_a_fov_that_looks_like_radians_warns(fov):
    with pytest.warns(UserWarning, match="degrees"):
        Camera(fov=fov)


@pytest.mark.parametrize("fov", [0.05, 180.0, 200.0, -1.0])
def test_a_fov_no_perspective_can_use_is_refused(fov):
    with pytest.raises(ValueError, match="fov"):
        Camera(fov=fov)


def test_angles_are_degrees():
    _, ex, ey = Camera(direction=(0, 0, -1), roll=90.0).frame()
    np.testing.assert_allclose(ex, (0, 1, 0), atol=1e-6)
    np.testing.assert_allclose(ey, (-1, 0, 0), atol=1e-6)
    d, _, _ = Camera(theta=90.0, phi=0.0).frame()
    np.testing.assert_allclose(d, (-1, 0, 0), atol=1e-6)


def test_raw_keeps_the_library_conventions():
    # half-angle in radians, extent measured from the camera along the library's axes
    res = vantorix.raw.call(P=[[5.0, 5.0, 0.0]], Hsml=[0.01], Mass=[1.0], FlagUseHsml=1,
                            Xmin=-1, Xmax=1, Ymin=-1, Ymax=1, Zmin=-20, Zmax=20, Xpixels=2,
                            Ypixels=2, CamPos=(4.5, 4.5, 10), CamFOV=(0, 0))
    assert res.Value[1, 1, 1] > 0 and res.Value[0, 0, 1] == 0


# --- one unit for the weight -----------------------------------------------

@pytest.fixture(scope="module")
def unit_snap(tmp_path_factory):
    """A box with header units and a mass table (no Masses field)."""
    d = tmp_path_factory.mktemp("units")
    pos = np.random.default_rng(3).uniform(0, 10, size=(400, 3)).astype(np.float32)
    path = d / "mt.hdf5"
    vio.write_snapshot(path, pos, None, mass_table=0.25, box_size=10.0,
                       fields={"Temperature": np.full(400, 1e4, np.float32)},
                       attrs={"Temperature": {"units": "K"}},
                       units={"UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.989e43,
                              "UnitVelocity_in_cm_per_s": 1e5})
    return path


@pytest.mark.parametrize("view", [[], ["--camera", "5,5,40", "--fov", "30"]],
                         ids=["orthographic", "perspective"])
def test_fits_states_its_units_and_agrees_with_the_picture(capsys, tmp_path, unit_snap, view):
    out = tmp_path / "c.fits"
    status, _, err = run(capsys, "render", unit_snap, "-o", out, "--quantity", "Temperature",
                         "--resolution", "32", *view)
    assert status == 0, err
    h = fits.getheader(out)
    from astropy import units as u
    assert u.Unit(h["BUNIT"], format="fits") == u.Unit("1e10 solMass / kpc2")
    assert h["QUNIT"] == "K"
    if not view:
        assert h["CUNIT1"] == h["CUNIT2"] == "kpc"
    else:
        assert "CUNIT1" not in h  # tangents have no unit
    # the picture's colour bar and the file state one unit
    snap = vio.read_snapshot(unit_snap)
    assert cli_fits.fits_text(cli_pictures.weight_unit(snap)) == h["WUNIT"]
    assert cli_pictures.weight_unit(snap) in cli_pictures.weight_label(snap, False)


def test_image_channel_names_match_the_files(unit_snap):
    snap = vio.read_snapshot(unit_snap, quantity="Temperature")
    img = vantorix.render(snap.pos, snap.mass, quantity=snap.quantity, resolution=24,
                          camera=Camera(position=(5, 5, 20)), extent=(0, 10, 0, 10),
                          tau=0.5, slices=32)
    # the planes of the files are the Image's channels of the same names
    cube = cli_outputs.channels(img)
    for i, name in enumerate(cli.CHANNEL_NAMES):
        np.testing.assert_array_equal(cube[i], getattr(img, name))
    assert (img.weight_attenuated <= img.weight * (1 + 1e-6)).all()
    assert img.weight_attenuated.sum() < img.weight.sum()


# --- nothing silent ---------------------------------------------------------

def test_an_empty_image_says_so(rng):
    pos = rng.uniform(0, 10, size=(300, 3))
    with pytest.warns(vantorix.EmptyImageWarning, match="0 of 300 particles"):
        img = vantorix.render(pos, 1.0, hsml=0.1, extent=(20, 30, 20, 30), resolution=16)
    assert not img.weight.any()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vantorix.render(pos, 1.0, hsml=0.1, extent=(0, 10, 0, 10), resolution=16)


@pytest.mark.parametrize("argv, words", [
    (["--axis", "z", "--slab", "20", "30"], "0 of 400 particles"),
    (["--quantity", "Zero", "--channel", "quantity"], "Zero is 0 at every pixel"),
])
def test_cli_empty_pictures_warn_in_one_line(capsys, tmp_path, argv, words):
    pos = np.random.default_rng(5).uniform(0, 10, size=(400, 3)).astype(np.float32)
    snap = tmp_path / "s.npz"
    np.savez(snap, pos=pos, mass=np.ones(400, np.float32), hsml=np.full(400, 0.5, np.float32),
             Zero=np.zeros(400, np.float32))
    status, _, err = run(capsys, "render", snap, "-o", tmp_path / "e.png", "--resolution", "32",
                         *argv)
    assert status == 0, err
    notes = [ln for ln in err.splitlines() if words in ln]
    assert len(notes) == 1 and notes[0].startswith("vantorix render: note:"), err


def test_an_empty_picture_gets_a_truthful_colour_bar():
    scale = cli_pictures.colour_scale(np.zeros((4, 4)), log=True)
    assert scale.empty and scale.lo == scale.hi == 0.0
    full = cli_pictures.colour_scale(np.arange(16.0).reshape(4, 4) + 1, log=True)
    assert not full.empty and 0 < full.lo < full.hi


def test_a_faint_rim_does_not_squeeze_a_weight_map_into_its_top_decade():
    # An island seen whole: structure between 10 and 500 on 30% of the pixels, the
    # kernels' faint rim (1e-5 .. 1e-2) on 40%, nothing on the rest.
    rng = np.random.default_rng(5)
    data = np.concatenate([10 ** rng.uniform(1, 2.7, 3000), 10 ** rng.uniform(-5, -2, 4000),
                           np.zeros(3000)])
    weight = cli_pictures.colour_scale(data, log=True, additive=True)
    assert 1 < weight.lo < 20 and weight.hi > 400  # the structure spans the scale
    mean = cli_pictures.colour_scale(data, log=True)  # a quantity map keeps its percentiles
    assert mean.lo < 1e-2


# --- one rule for both interfaces ------------------------------------------

def test_negative_masses_are_refused_alike(capsys, tmp_path):
    pos = np.random.default_rng(2).uniform(0, 1, size=(50, 3)).astype(np.float32)
    mass = np.ones(50, np.float32)
    mass[7] = -1.0
    with pytest.raises(ValueError, match="negative") as api:
        vantorix.render(pos, mass, hsml=0.1)
    snap = tmp_path / "neg.npz"
    np.savez(snap, pos=pos, mass=mass)
    status, _, err = run(capsys, "render", snap, "-o", tmp_path / "n.npy")
    assert status == 1 and "negative" in err and "particle 7" in err and "particle 7" in str(api.value)


def test_grid_limit_message_names_the_real_limit():
    with pytest.raises(ValueError) as e:
        vantorix.render([[0.0, 0.0, 0.0]], 1.0, hsml=0.1, extent=(0, 1, 0, 1), resolution=40000)
    msg = str(e.value)
    assert "2*40000*40000" in msg.replace(" ", "") and "3200000000" in msg


@pytest.mark.parametrize("option", [["--slab", "6", "4"], ["--extent", "9", "1", "0", "1"],
                                    ["--depth", "5", "2"]])
def test_reversed_ranges_are_refused(capsys, tmp_path, option):
    snap = tmp_path / "s.npz"
    np.savez(snap, pos=np.random.default_rng(0).uniform(0, 10, (20, 3)), mass=np.ones(20))
    status, _, err = run(capsys, "render", snap, "-o", tmp_path / "x.npy", *option)
    assert status == 2 and option[0] in err and len(err.strip().splitlines()) == 1


def test_a_particle_far_away_costs_nothing_and_stays_finite(rng):
    # Its smoothing length reaches the image, but its footprint lies beyond
    # the pixel indices the library can form, so the library skips it: no
    # slow-image warning (it used to say "about inf times"), finite lengths.
    pos = np.vstack([rng.uniform(0, 1, (40, 3)), [[1e30, 0.0, 0.0]]])
    with warnings.catch_warnings():
        warnings.simplefilter("error", vantorix.SlowRenderWarning)
        img = vantorix.render(pos, 1.0, resolution=16, extent=(0, 1, 0, 1))
    assert np.isfinite(img.hsml).all() and img.weight.any()


def test_readme_command_lines_work_where_python3_is_another_interpreter(tmp_path):
    # a python3 first on the PATH without the system's packages must not matter
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\necho 'not this python' >&2\nexit 3\n")
    (fake / "python3").chmod(0o755)
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    for line in readme.splitlines():
        if "PYTHONPATH=python" in line:
            assert "PYTHONPATH=python /usr/bin/python3" in line, line
    assert "bin/vantorix" in readme
    env = dict(os.environ, PATH=f"{fake}{os.pathsep}{os.environ['PATH']}")
    env["VANTORIX_LIBRARY"] = vantorix.library_path()
    env.pop("PYTHONPATH", None)
    snap = tmp_path / "s.npz"
    np.savez(snap, pos=np.random.default_rng(0).uniform(0, 1, (50, 3)), mass=np.ones(50))
    done = subprocess.run([os.path.join(ROOT, "bin", "vantorix"), "info", str(snap)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "particles  50" in done.stdout

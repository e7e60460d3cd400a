"""The vantorix command: each command end to end on small inputs, and user mistakes."""

import os
import re
import struct
import subprocess
import sys

import h5py
import numpy as np
import pytest

import vantorix
from vantorix import cli, sample
from vantorix import io as vio

from cliruns import run

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def png_size(path):
    """(width, height) from a PNG's header, after checking its signature."""
    with open(path, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    assert head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.fixture(scope="module")
def snap(tmp_path_factory):
    """The built-in sample at 16^3 particles."""
    path = tmp_path_factory.mktemp("snap") / "box.hdf5"
    sample.write_sample(path, n=16)
    return path


@pytest.fixture
def point(tmp_path):
    """One heavy particle at (2, 5, 8) among light ones, in a 10-box, as .npz.

    The light particles sit on a coarse lattice so that the box is filled; the heavy
    one carries nearly all the mass, so the weight peaks where it lies.
    """
    g = (np.indices((4, 4, 4)).reshape(3, -1).T + 0.5) * 2.5
    pos = np.vstack([g, [[2.0, 5.0, 8.0]]]).astype(np.float32)
    mass = np.full(len(pos), 1e-6, dtype=np.float32)
    mass[-1] = 1.0
    hsml = np.full(len(pos), 0.6, dtype=np.float32)
    path = tmp_path / "point.npz"
    np.savez(path, pos=pos, mass=mass, hsml=hsml, box_size=10.0)
    return path


def peak(channel):
    """(ix, iy) of the largest pixel of a [iy, ix] channel."""
    iy, ix = np.unravel_index(np.argmax(channel), channel.shape)
    return ix, iy


def test_demo_in_a_fresh_process_writes_pictures(tmp_path):
    out = tmp_path / "demo"
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-m", "vantorix", "demo", "--out", str(out),
                           "--particles", "16", "--resolution", "96"],
                          capture_output=True, text=True, env=env, timeout=120)
    assert proc.returncode == 0, proc.stderr
    pictures = ["column_density.png", "temperature.png", "perspective.png"]
    for name in pictures:
        w, h = png_size(out / name)
        assert w > 96 and h > 96  # the image plus axes and a colour bar
        assert str(out / name) in proc.stdout
    s = vio.read_snapshot(out / "sample.hdf5")
    assert s.n == 16 ** 3
    # one timing line per step, then the folder and the files it wrote
    for step in ("sample snapshot", "smoothing lengths", "orthographic render",
                 "perspective render"):
        line = next(l for l in proc.stdout.splitlines() if step in l)
        assert re.search(r" \d+\.\d+ s ", line), line
    assert f"into {out}/" in proc.stdout


def test_render_png_bare_is_the_asked_size(capsys, tmp_path, snap):
    out = tmp_path / "img.png"
    status, stdout, _ = run(capsys, "render", snap, "-o", out, "--resolution", "48x32", "--bare")
    assert status == 0
    assert png_size(out) == (48, 32)
    status, _, _ = run(capsys, "render", snap, "-o", tmp_path / "fig.png", "--resolution", "48",
                       "--quantity", "Temperature")
    assert status == 0
    w, h = png_size(tmp_path / "fig.png")
    assert w > 48 and h > 48


@pytest.mark.parametrize("args, expect", [
    ([], (2, 5)),                         # along -z: x right, y up
    (["--axis", "y"], (2, 8)),            # x right, z up
    (["--axis", "x"], (5, 8)),            # y right, z up
    (["--extent", "0", "5", "3", "8"], (2, 5)),  # a zoom, in world coordinates
    (["--extent", "0,5,3,8"], (2, 5)),
])
def test_render_npy_puts_the_particle_where_the_axes_say(capsys, tmp_path, point, args, expect):
    out = tmp_path / "img.npy"
    status, _, err = run(capsys, "render", point, "-o", out, "--resolution", "50", *args)
    assert status == 0, err
    cube = np.load(out)
    assert cube.dtype == np.float32 and cube.shape[0] == 4
    ny, nx = cube.shape[1:]
    extent = [0, 10, 0, 10] if "--extent" not in args else [0, 5, 3, 8]
    px = (extent[1] - extent[0]) / nx
    ix, iy = peak(cube[0])
    assert abs((extent[0] + (ix + 0.5) * px) - expect[0]) <= px
    assert abs((extent[2] + (iy + 0.5) * px) - expect[1]) <= px


@pytest.mark.parametrize("words", [["-2e0", "8", "0", "10"], ["-2,8,0,10"], ["-.2e1,8,0,1e1"]])
def test_negative_numbers_in_any_notation_are_values_not_options(capsys, tmp_path, point, words):
    # argparse alone reads "-2e0" or "-2,8,..." as an unknown option and says
    # "expected at least one argument".
    plain, other = tmp_path / "plain.npy", tmp_path / "other.npy"
    assert run(capsys, "render", point, "-o", plain, "--resolution", "20",
               "--extent", "-2", "8", "0", "10")[0] == 0
    status, _, err = run(capsys, "render", point, "-o", other, "--resolution", "20", "--extent", *words)
    assert status == 0, err
    np.testing.assert_array_equal(np.load(other), np.load(plain))
    status, _, err = run(capsys, "render", point, "-o", other, "--camera", "-10,5,8", "--look-at", "2,5,8")
    assert status == 0, err


@pytest.mark.parametrize("slab, axis, inside", [
    ("7 9", "z", True), ("0 6", "z", False), ("4 6", "y", True), ("6 10", "y", False),
])
def test_render_slab_keeps_only_its_layer(capsys, tmp_path, point, slab, axis, inside):
    out = tmp_path / "img.npy"
    status, _, err = run(capsys, "render", point, "-o", out, "--resolution", "20",
                         "--axis", axis, "--slab", *slab.split())
    assert status == 0, err
    weight = np.load(out)[0]
    assert (weight.max() > 0.1) == inside  # the heavy particle dominates where it is drawn


def test_render_perspective_centres_the_target(capsys, tmp_path, point):
    out = tmp_path / "p.npy"
    status, _, err = run(capsys, "render", point, "-o", out, "--resolution", "41",
                         "--camera", "2,5,30", "--look-at", "2,5,8", "--fov", "30")
    assert status == 0, err
    cube = np.load(out)
    assert cube.shape == (4, 41, 41)
    assert peak(cube[0]) == (20, 20)


def test_render_fits_header_carries_extent_and_camera(capsys, tmp_path, snap):
    from astropy.io import fits
    out = tmp_path / "img.fits"
    status, _, err = run(capsys, "render", snap, "-o", out, "--resolution", "40",
                         "--extent", "10", "90", "20", "60", "--quantity", "Density")
    assert status == 0, err
    with fits.open(out) as hdul:
        h, data = hdul[0].header, hdul[0].data
    assert data.shape == (4, 20, 40)
    assert (h["XMIN"], h["XMAX"], h["YMIN"], h["YMAX"]) == pytest.approx((10, 90, 20, 60))
    assert h["CDELT1"] == pytest.approx(2.0) and h["CRVAL1"] == pytest.approx(11.0)
    assert h["PROJECT"] == "ORTHOGRAPHIC"
    assert (h["CAMDIRX"], h["CAMDIRY"], h["CAMDIRZ"]) == pytest.approx((0, 0, -1))
    assert h["CAMPOSZ"] > 100  # above the box, looking down
    assert [h[f"CHAN{i}"] for i in range(1, 5)] == list(cli.CHANNEL_NAMES)
    assert h["QUANTITY"] == "Density"


def test_render_tau_attenuates(capsys, tmp_path, snap):
    out = tmp_path / "a.npy"
    status, stdout, err = run(capsys, "render", snap, "-o", out, "--resolution", "32",
                              "--tau", "auto", "--slices", "8")
    assert status == 0, err
    assert "tau " in stdout and "8 slices" in stdout
    plain, att = np.load(out)[:2]
    assert np.all(att <= plain * (1 + 1e-5))
    assert att.sum() < 0.9 * plain.sum()


@pytest.mark.parametrize("flags, box", [([], 100.0), (["--no-periodic"], None)],
                         ids=["periodic-by-default", "no-periodic"])
def test_hsml_command_matches_the_front_end(capsys, tmp_path, snap, flags, box):
    out = tmp_path / "h.npy"
    status, stdout, err = run(capsys, "hsml", snap, "-o", out, "--ngb", "16", *flags)
    assert status == 0, err
    h = np.load(out)
    pos = vio.read_snapshot(snap).pos
    np.testing.assert_array_equal(h, vantorix.smoothing_lengths(pos, n_neighbours=16, box=box))
    assert f"wrote {out}" in stdout


def test_info_lists_counts_fields_box_units(capsys, tmp_path):
    sample.write_sample(tmp_path / "set", n=8, nfiles=2)
    status, out, _ = run(capsys, "info", tmp_path / "set")
    assert status == 0
    assert "set.0.hdf5 (and 1 more file)" in out
    assert "PartType0: 512" in out
    assert "box        100 cMpc/h" in out
    line = next(l for l in out.splitlines() if l.strip().startswith("Temperature"))
    assert line.split()[1:] == ["(N,)", "float32", "K"]
    assert "not stored" in out  # no smoothing lengths in the sample


@pytest.mark.parametrize("argv, status, words", [
    (["render", "{missing}", "-o", "{out}.png"], 1, ["no such file"]),
    (["render", "{snap}", "-o", "{out}.png", "--quantity", "Pressure"], 1,
     ["no field PartType0/Pressure", "Temperature"]),
    (["render", "{snap}", "-o", "{out}.jpg"], 2, ["must end in .png, .npy, .fits"]),
    (["render", "{snap}", "-o", "{tmp}/nowhere/x.png"], 1, ["does not exist"]),
    (["render", "{snap}"], 2, ["-o/--output"]),
    (["render", "{snap}", "-o", "{out}.png", "--resolution", "0"], 2, ["--resolution"]),
    (["render", "{snap}", "-o", "{out}.png", "--resolution", "wide"], 2, ["--resolution"]),
    (["render", "{snap}", "-o", "{out}.png", "--tau", "-1"], 2, ["--tau", "positive"]),
    (["render", "{snap}", "-o", "{out}.png", "--fov", "200"], 2, ["--fov"]),
    (["render", "{snap}", "-o", "{out}.png", "--camera", "5,5,1e39", "--look-at", "5,5,5"], 1,
     ["camera position", "single-precision"]),
    (["render", "{snap}", "-o", "{out}.png", "--extent", "1", "2", "3"], 2, ["--extent takes 4"]),
    (["render", "{snap}", "-o", "{out}.png", "--extent", "5", "1", "0", "1"], 2, ["XMIN < XMAX"]),
    (["render", "{snap}", "-o", "{out}.png", "--fov", "40", "--extent", "0", "1", "0", "1"], 2,
     ["--extent is for orthographic"]),
    (["render", "{snap}", "-o", "{out}.png", "--axis", "x", "--up", "0,0,1"], 2,
     ["--up", "--axis"]),
    (["render", "{snap}", "-o", "{out}.png", "--direction", "0,0,-1", "--up", "0,0,2"], 2,
     ["--up is along the viewing direction"]),
    (["render", "{snap}", "-o", "{out}.png", "--direction", "1,0,0", "--up", "0,0,0"], 2,
     ["--up has zero length"]),
    (["render", "{snap}", "-o", "{out}.png", "--channel", "quantity"], 2, ["needs --quantity"]),
    (["render", "{snap}", "-o", "{out}.png", "--cmap", "no-such-map"], 1, ["--cmap"]),
    (["render", "{snap}", "-o", "{out}.png", "--frobnicate"], 2, ["unrecognized", "--frobnicate"]),
    (["hsml", "{snap}", "-o", "{out}.png"], 2, ["must end in .npy"]),
    (["hsml", "{snap}", "-o", "{out}.npy", "--ngb", "0"], 2, ["--ngb", "at least 1"]),
    (["info", "{notsnap}"], 1, ["not a readable HDF5 file"]),
    (["info", "{nocoords}"], 1, ["no field PartType0/Coordinates"]),
    (["render", "{snap}", "-o", "{out}.npy", "--part-type", "7"], 1,
     ["no particle type 7", "types 0 to 5"]),
    (["hsml", "{snap}", "-o", "{out}.npy", "--part-type", "-1"], 1, ["no particle type -1"]),
    (["demo", "--out", "{out}", "--particles", "2"], 2, ["--particles", "between 8 and 256"]),
    (["paint"], 2, ["invalid choice"]),
    ([], 2, ["required"]),
])
def test_user_mistakes_give_one_line_and_a_status(capsys, tmp_path, snap, argv, status, words):
    (tmp_path / "notes.txt").write_text("not a snapshot")
    vio.write_snapshot(tmp_path / "nocoords.hdf5", np.zeros((3, 3)), np.ones(3))
    with h5py.File(tmp_path / "nocoords.hdf5", "a") as f:
        del f["PartType0/Coordinates"]
    fill = dict(snap=snap, missing=tmp_path / "nope.hdf5", out=tmp_path / "out",
                tmp=tmp_path, notsnap=tmp_path / "notes.txt", nocoords=tmp_path / "nocoords.hdf5")
    got, out, err = run(capsys, *[a.format(**fill) for a in argv])
    assert got == status
    lines = err.strip().splitlines()
    assert len(lines) == 1, err
    assert "Traceback" not in err and "error" in lines[0]
    for w in words:
        assert w in lines[0]
    assert not any(tmp_path.glob("out*"))


def test_library_not_found_is_one_line(capsys, monkeypatch, tmp_path, snap):
    monkeypatch.setenv("VANTORIX_LIBRARY", str(tmp_path / "libnothing.so"))
    status, _, err = run(capsys, "hsml", snap, "-o", tmp_path / "h.npy")
    assert status == 1
    assert len(err.strip().splitlines()) == 1 and "libnothing.so" in err


@pytest.mark.parametrize("command", [[], ["demo"], ["render"], ["hsml"], ["info"]])
def test_help_on_every_command(capsys, command):
    status, out, err = run(capsys, *command, "--help")
    assert status == 0 and err == ""
    assert out.startswith("usage: vantorix")


def test_console_process_reports_mistake_without_traceback(tmp_path):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-m", "vantorix", "info", str(tmp_path / "gone")],
                          capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 1
    assert proc.stderr == f"vantorix info: error: {tmp_path / 'gone'}: no such file\n"


def test_readme_render_line_runs(capsys, tmp_path, monkeypatch):
    readme = os.path.join(os.path.dirname(PYTHON_DIR), "README.md")
    with open(readme, encoding="utf-8") as fh:
        line = next(l.strip() for l in fh if l.startswith("vantorix render "))
    argv = line.split()[1:]
    snapshot, out = argv[1], argv[argv.index("-o") + 1]
    sample.write_sample(tmp_path / snapshot, n=8)
    monkeypatch.chdir(tmp_path)
    argv[argv.index("--resolution") + 1] = "64"  # the same line, smaller
    status, _, err = run(capsys, *argv)
    assert status == 0, err
    png_size(tmp_path / out)


def test_front_end_warning_is_one_note_line(capsys, monkeypatch, tmp_path, snap):
    import warnings
    original = vantorix.smoothing_lengths

    def warning_then_work(*a, **kw):
        warnings.warn("this image may take long", vantorix.SlowRenderWarning)
        return original(*a, **kw)

    monkeypatch.setattr(vantorix.api, "smoothing_lengths", warning_then_work)
    status, _, err = run(capsys, "hsml", snap, "-o", tmp_path / "h.npy")
    assert status == 0
    assert err == "vantorix hsml: note: this image may take long\n"

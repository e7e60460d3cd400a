"""`vantorix movie` end to end on small samples: both kinds of movie, and bad input."""

import json
import os
import subprocess

import matplotlib.image
import numpy as np
import pytest

from vantorix import sample
from vantorix import io as vio

from cliruns import run
from videoprobe import probe


def frames_of(folder):
    names = sorted(os.listdir(folder))
    return [matplotlib.image.imread(os.path.join(folder, n))[..., :3] for n in names]


@pytest.fixture(scope="module")
def box(tmp_path_factory):
    path = tmp_path_factory.mktemp("box") / "box.hdf5"
    sample.write_sample(path, n=16)
    return path


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """The sample at redshifts 2, 1 and 0 as snap_000 ... snap_002."""
    d = tmp_path_factory.mktemp("series")
    for i, z in enumerate((2.0, 1.0, 0.0)):
        sample.write_sample(d / f"snap_{i:03d}.hdf5", n=16, redshift=z)
    return d




def no_leftovers(folder):
    return [n for n in os.listdir(folder) if ".vtx-" in n]


def test_orbit_movie(capsys, box, tmp_path, count_calls):
    out = tmp_path / "orbit.mp4"
    status, text, err = run(capsys, "movie", box, "--orbit", "--frames", 12, "--resolution", 64,
                            "-o", out)
    assert status == 0, err
    assert count_calls["hsml"] == 1          # once for the snapshot, reused by every frame
    assert count_calls["image"] == 12        # the colour scale's sample frames are not drawn twice
    n, w, h = probe(out)
    assert n == 12 and w > 64 and h > 64    # the image with its colour bar around it
    assert f"wrote {out}" in text and "12 frames" in text
    assert no_leftovers(tmp_path) == []


def test_series_to_png_frames_with_one_colour_scale(capsys, series, tmp_path, count_calls):
    """Bare frames of a growing web: one scale for all, so the frames differ; and each
    snapshot read, searched and drawn once."""
    out = tmp_path / "evolution"
    status, text, err = run(capsys, "movie", series / "snap_*.hdf5", "--bare", "--resolution", 48,
                            "--quantity", "Temperature", "-o", out)
    assert status == 0, err
    assert count_calls == {"hsml": 3, "image": 3}
    frames = frames_of(out)
    assert len(frames) == 3 and all(f.shape == (48, 48, 3) for f in frames)
    # the later, hotter snapshot is brighter on the shared scale (away from the label)
    assert frames[2][24:, :].mean() > frames[0][24:, :].mean() + 0.05


def test_series_writes_each_snapshots_time(capsys, tmp_path, monkeypatch):
    """Two snapshots with the same particles at different times: the frames differ
    only where the time is written."""
    monkeypatch.setenv("OMP_NUM_THREADS", "1")  # the same sums in the same order: equal pixels
    pos = np.random.default_rng(1).uniform(0, 10, (300, 3))
    for i, t in enumerate((0.25, 0.5)):
        vio.write_snapshot(tmp_path / f"s_{i}.hdf5", pos, np.ones(300), box_size=10.0, time=t)
    out = tmp_path / "f"
    status, _, err = run(capsys, "movie", tmp_path / "s_0.hdf5", tmp_path / "s_1.hdf5", "--bare",
                         "--resolution", 128, "-o", out)
    assert status == 0, err
    a, b = frames_of(out)
    differ = np.any(a != b, axis=2)  # row 0 at the top: the label's corner
    assert differ[:24, :80].any() and not differ[24:, :].any() and not differ[:, 80:].any()


def test_key_file_movie(capsys, box, tmp_path):
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps({"frames": 6, "keys": [
        {"position": [50, 50, 260], "target": [50, 50, 50], "fov": 40},
        {"position": [260, 60, 50], "target": [50, 50, 50], "fov": 30}]}))
    out = tmp_path / "fly.gif"
    status, _, err = run(capsys, "movie", box, "--path", keys, "--resolution", 48, "--bare",
                         "-o", out)
    assert status == 0, err
    assert probe(out) == (6, 48, 48)


@pytest.mark.parametrize("case, message", [
    ("empty glob", "no snapshot matches"),
    ("other box", "differs from"),
    ("malformed keys", "not valid JSON"),
    ("one key", "at least two keys"),
    ("no folder", "does not exist"),
    ("no type", "no PartType3 particles"),
])
def test_bad_input_is_one_line_and_exit_1(capsys, box, series, tmp_path, case, message):
    out = tmp_path / "m.mp4"
    argv = ["movie", series / "snap_*.hdf5", "-o", out]
    if case == "empty glob":
        argv[1] = tmp_path / "nothing_*.hdf5"
    elif case == "other box":
        other = tmp_path / "other.hdf5"
        vio.write_snapshot(other, np.ones((8, 3)), np.ones(8), box_size=50.0)
        argv[1:2] = [series / "snap_000.hdf5", other]
    elif case in ("malformed keys", "one key"):
        keys = tmp_path / "keys.json"
        keys.write_text("{frames: 3" if case == "malformed keys" else
                        '{"frames": 3, "keys": [{"position": [0, 0, 1], "target": [0, 0, 0]}]}')
        argv = ["movie", box, "--path", keys, "-o", out]
    elif case == "no folder":
        argv[-1] = tmp_path / "missing" / "m.mp4"
    elif case == "no type":
        argv += ["--part-type", 3]
    status, _, err = run(capsys, *argv)
    assert status == 1
    assert err.startswith("vantorix movie: error:") and message in err
    assert err.count("\n") == 1
    assert os.listdir(tmp_path) in ([], ["keys.json"], ["other.hdf5"])


def test_ffmpeg_missing(capsys, box, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    status, _, err = run(capsys, "movie", box, "--orbit", "--frames", 2, "-o", tmp_path / "m.mp4")
    assert status == 1 and "Debian package ffmpeg" in err and "PNG frames" in err
    status, _, err = run(capsys, "movie", box, "--orbit", "--frames", 2, "--resolution", 32,
                         "-o", tmp_path / "frames")
    assert status == 0, err
    assert len(os.listdir(tmp_path / "frames")) == 2


@pytest.mark.parametrize("extra, message", [
    (["--frames", 5], "--frames is for --orbit and --path"),
    (["--orbit", "--axis", "x"], "--axis sets the view of a series"),
    (["--orbit", "--path", "k.json"], "not allowed with"),
    (["--fps", 0], "--fps must lie between"),
    (["--orbit", "--elevation", 95], "--elevation must lie between"),
    (["--range", 0, 1], "a log scale needs positive ends"),
    (["--channel", "quantity"], "needs --quantity"),
    (["--orbit", "--slice", 5], "--slice is for a series"),
    (["--slice", 5, "--fov", 30], "leave out --fov"),
    (["--slice", 5, "--tau", 1], "leave out --tau"),
])
def test_usage_errors(capsys, series, tmp_path, extra, message):
    snaps = [series / "snap_000.hdf5"]
    status, _, err = run(capsys, "movie", *snaps, "-o", tmp_path / "m.mp4", *extra)
    assert status == 2 and message in err
    assert os.listdir(tmp_path) == []


def test_orbit_needs_one_snapshot(capsys, series, tmp_path):
    status, _, err = run(capsys, "movie", series / "snap_000.hdf5", series / "snap_001.hdf5",
                         "--orbit", "-o", tmp_path / "m.mp4")
    assert status == 2 and "one snapshot, got 2" in err
    status, _, err = run(capsys, "movie", series / "snap_*.hdf5", "--orbit", "-o", tmp_path / "m.mp4")
    assert status == 2 and "matches 3" in err


def test_help(capsys):
    status, out, _ = run(capsys, "movie", "--help")
    assert status == 0
    for option in ("--orbit", "--path", "--frames", "--fps", "--bare", "-o"):
        assert option in out


@pytest.mark.parametrize("bare, corner", [(False, None), (True, None), (True, "z = 1.00")],
                         ids=["colour bar", "bare", "bare with label"])
def test_pictures_drawn_once_match_fresh_pictures(bare, corner):
    """A movie's figure is built once and updated: each frame equals the picture
    drawn from scratch."""
    from vantorix.cli import pictures
    rng = np.random.default_rng(5)
    kw = dict(label="surface density", vrange=(0.1, 1.1), bare=bare, axes=not bare)
    frames = pictures.PictureFrames(**kw)
    try:
        for i in range(3):
            data = rng.random((40, 56)) + 0.1
            mask = data > 0.3
            title = None if bare else f"t = {i}"
            text = f"{corner} ({i})" if corner else None
            fast = frames(data, (0, 1, 0, 0.7), mask=mask, title=title, corner_text=text)
            fresh = pictures.picture_rgb(data, (0, 1, 0, 0.7), mask=mask, title=title,
                                         corner_text=text, **kw)
            np.testing.assert_array_equal(fast, fresh)
    finally:
        frames.close()


def test_readme_movie_example_runs_as_written(tmp_path):
    # The README's Python movie lines, on a small box and a short orbit so that they
    # take seconds: only the frame count and the resolution are changed.
    import re
    import sys

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sample.__file__))))
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    code = re.search(r"Movies from Python:.*?```python\n(.*?)```", readme, re.S).group(1)
    small = code.replace("frames=120", "frames=3").replace("resolution=400", "resolution=24")
    assert small.count("frames=3") == 1 and small.count("resolution=24") == 1
    (tmp_path / "demo-out").mkdir()
    sample.write_sample(tmp_path / "demo-out" / "sample.hdf5", n=16)
    env = dict(os.environ, MPLBACKEND="Agg",
               PYTHONPATH=os.path.join(root, "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, "-c", small], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert probe(tmp_path / "orbit.mp4") == (3, 24, 24)


def test_a_slice_movie_frame_is_the_still_slice(capsys, series, tmp_path, monkeypatch):
    """movie --slice Z draws on each frame the plane render --slice Z draws: the same
    numbers, and the same picture but for the corner where the frame says its redshift."""
    from vantorix.cli import movie as cli_movie
    drawn = []
    shown = cli_movie.shown

    def recorded(img, *rest):
        drawn.append((img.plane, np.array(img.weight), np.array(img.quantity)))
        return shown(img, *rest)

    monkeypatch.setattr(cli_movie, "shown", recorded)
    look = ["--bare", "--range", "1e-4", "1", "--resolution", 128, "--axis", "y", "--slice", 37.5,
            "--quantity", "Temperature"]
    status, _, err = run(capsys, "movie", series / "snap_*.hdf5", "-o", tmp_path / "cut", *look)
    assert status == 0, err
    frames = frames_of(tmp_path / "cut")
    assert len(drawn) == 3 and all(plane is not None for plane, _, _ in drawn)
    for k in range(3):
        still = tmp_path / f"still_{k}"
        for ext in (".png", ".npy"):
            status, _, err = run(capsys, "render", series / f"snap_{k:03d}.hdf5", "-o",
                                 still.with_suffix(ext), *look)
            assert status == 0, err
        cube = np.load(still.with_suffix(".npy"))
        np.testing.assert_array_equal(drawn[k][1], cube[0])
        np.testing.assert_array_equal(drawn[k][2], cube[2])
        a = matplotlib.image.imread(still.with_suffix(".png"))[..., :3]
        b = frames[k].copy()
        b[:24, :80] = a[:24, :80]
        assert a.shape == b.shape and a.std() > 0.01
        np.testing.assert_allclose(b, a, rtol=0, atol=1.01 / 255)  # colours rounded to a step
    assert not np.array_equal(drawn[0][1], drawn[2][1])

"""Movie files: written and read back with ffprobe, PNG folders, failures that leave nothing behind."""

import os

import numpy as np
import pytest

from vantorix import video

from videoprobe import probe


def frames(n, w=48, h=32):
    """Frames that differ: a bright bar moving across a gradient."""
    for i in range(n):
        f = np.zeros((h, w, 3), dtype=np.uint8)
        f[..., 0] = np.linspace(0, 255, w, dtype=np.uint8)[None, :]
        f[:, (i * 3) % w, :] = 255
        yield f


def leftovers(folder):
    return [n for n in os.listdir(folder) if ".vtx-" in n]


@pytest.mark.parametrize("name, size", [("m.mp4", (48, 32)), ("m.gif", (48, 32)),
                                        ("odd.mp4", (49, 33))])
def test_movie_read_back(tmp_path, name, size):
    out = tmp_path / name
    with video.MovieWriter(out, fps=12) as m:
        for f in frames(10, *size):
            m.write(f)
    n, w, h = probe(out)
    assert n == 10
    # yuv420p needs even sides: an odd one gets a row or column of padding
    want = tuple(s + s % 2 for s in size) if name.endswith(".mp4") else size
    assert (w, h) == want
    assert leftovers(tmp_path) == []


def test_png_folder(tmp_path):
    out = tmp_path / "frames"
    with video.MovieWriter(out) as m:
        for f in frames(3):
            m.write(f)
    names = sorted(os.listdir(out))
    assert names == ["frame_00000.png", "frame_00001.png", "frame_00002.png"]
    import matplotlib.image
    back = matplotlib.image.imread(out / names[1])
    np.testing.assert_array_equal((back[..., :3] * 255).round().astype(np.uint8), list(frames(3))[1])
    # writing again replaces an earlier movie's frames
    with video.MovieWriter(out) as m:
        m.write(next(frames(1)))
    assert os.listdir(out) == ["frame_00000.png"]
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("name", ["m.mp4", "m.gif", "frames"])
def test_failure_leaves_nothing(tmp_path, name):
    out = tmp_path / name
    with pytest.raises(RuntimeError, match="boom"):
        with video.MovieWriter(out) as m:
            m.write(next(frames(1)))
            raise RuntimeError("boom")
    assert os.listdir(tmp_path) == []


def test_existing_movie_kept_until_the_new_one_is_complete(tmp_path):
    out = tmp_path / "m.mp4"
    out.write_bytes(b"old movie")
    with pytest.raises(video.MovieError, match="is 40x32"):
        with video.MovieWriter(out) as m:
            m.write(next(frames(1)))
            m.write(next(frames(1, w=40)))
    assert out.read_bytes() == b"old movie" and leftovers(tmp_path) == []


def test_ffmpeg_missing(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    for name in ("m.mp4", "m.gif"):
        with pytest.raises(video.MovieError, match="Debian package ffmpeg") as e:
            video.MovieWriter(tmp_path / name)
        assert "PNG frames" in str(e.value)
    with video.MovieWriter(tmp_path / "frames") as m:  # PNG frames need no ffmpeg
        m.write(next(frames(1)))
    assert os.listdir(tmp_path / "frames") == ["frame_00000.png"]


@pytest.mark.parametrize("setup, name, message", [
    (None, "missing/m.mp4", "does not exist"),
    (None, "m.avi", "a movie is .mp4, .gif or a folder"),
    ("file", "taken", "not a folder"),
    ("other", "taken", "other files"),
    ("folder", "taken.mp4", "is a folder"),
])
def test_bad_outputs(tmp_path, setup, name, message):
    target = tmp_path / name
    if setup == "file":
        target.write_text("x")
    elif setup == "other":
        target.mkdir()
        (target / "notes.txt").write_text("keep me")
    elif setup == "folder":
        target.mkdir()
    with pytest.raises(video.MovieError, match=message):
        video.MovieWriter(target)
    if setup == "other":
        assert (target / "notes.txt").read_text() == "keep me"


def test_no_frames_is_a_failure(tmp_path):
    with pytest.raises(video.MovieError, match="no frames"):
        with video.MovieWriter(tmp_path / "m.mp4"):
            pass
    assert os.listdir(tmp_path) == []


def test_ffmpeg_failure_is_reported(tmp_path, monkeypatch):
    """An ffmpeg that fails: its message, and nothing under the output name."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "ffmpeg"
    fake.write_text("#!/bin/sh\necho 'Unknown encoder libx264' >&2\nexit 1\n")
    fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(bin_dir))
    out = tmp_path / "movies"
    out.mkdir()
    with pytest.raises(video.MovieError, match="ffmpeg failed: Unknown encoder libx264"):
        with video.MovieWriter(out / "m.mp4") as m:
            for f in frames(50, 256, 256):
                m.write(f)
    assert os.listdir(out) == []

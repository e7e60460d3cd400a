"""Movies through the Python API: smoothing lengths reused, views of a path, series checks."""

import os

import h5py
import numpy as np
import pytest

import vantorix
from vantorix import movie, path
from vantorix import io as vio




def test_smoothing_lengths_once_and_frames_as_single_renders(cloud, count_calls):
    pos, mass = cloud
    p = path.orbit((0, 0, 0), 3.0, 5, elevation=30)
    imgs = list(movie.render_path(pos, mass, p, resolution=32))
    assert count_calls == {"hsml": 1, "image": 5}
    assert len(imgs) == 5
    # each frame is what one render with those smoothing lengths and that view gives
    view = movie.view_of(p, movie.corners(pos.min(axis=0), pos.max(axis=0)), (32, 32))
    h = imgs[0].hsml
    for i, img in enumerate(imgs):
        v = view(i)
        one = vantorix.render(pos, mass, hsml=h, camera=v.camera, extent=v.extent,
                              resolution=32, depth=v.depth)
        # the deposition sums in thread order: equal to rounding, not bit for bit
        np.testing.assert_allclose(img.weight, one.weight, rtol=1e-5, atol=1e-7 * one.weight.max())
        np.testing.assert_array_equal(img.hsml, h)


def test_given_smoothing_lengths_are_not_searched_again(cloud, count_calls):
    pos, mass = cloud
    h = np.full(len(pos), 0.1, dtype=np.float32)
    h[0] = 0  # one to compute
    list(movie.render_path(pos, mass, path.orbit((0, 0, 0), 3.0, 3), hsml=h, resolution=16))
    assert count_calls == {"hsml": 1, "image": 3}
    count_calls["hsml"] = 0
    list(movie.render_path(pos, mass, path.orbit((0, 0, 0), 3.0, 3), hsml=np.full(len(pos), 0.1),
                           resolution=16))
    assert count_calls["hsml"] == 0


def test_orbit_frames_hold_the_whole_cloud(cloud):
    """Without a width, orthographic frames share one width that shows the particles'
    box from every side: every frame draws all the mass."""
    pos, mass = cloud
    p = path.orbit(pos.mean(axis=0), 5.0, 6, elevation=20)
    widths = set()
    for img in movie.render_path(pos, mass, p, resolution=(48, 32)):
        assert img.resolution == (48, 32)
        drawn = float(img.weight.sum(dtype=np.float64)) * img.pixel_size ** 2
        assert drawn == pytest.approx(float(mass.sum()), rel=1e-3)
        widths.add(round(img.extent[1] - img.extent[0], 9))
    assert len(widths) == 1


def test_views_along_y_are_not_mirrored():
    """A heavy particle on the +x side: seen from above along -y with +z up... its
    pixel lies where a slightly tilted (unmirrored) view puts it."""
    g = (np.indices((5, 5, 5)).reshape(3, -1).T - 2.0) * 0.5
    pos = np.vstack([g, [[0.8, 0.0, 0.3]]]).astype(np.float32)
    mass = np.full(len(pos), 1e-4)
    mass[-1] = 1.0
    h = np.full(len(pos), 0.2)
    along = path.fly((0, 10, 0), (0, 9, 0), 2, target=(0, 0, 0), up=(0, 0, -1))
    tilted = path.fly((0, 10, 0.5), (0, 9, 0.45), 2, target=(0, 0, 0), up=(0, 0, -1))
    peaks = []
    for p in (along, tilted):
        img = next(movie.render_path(pos, mass, p, hsml=h, resolution=40, region=((-2,) * 3, (2,) * 3)))
        iy, ix = np.unravel_index(np.argmax(img.weight), img.weight.shape)
        peaks.append((ix, iy))
    assert abs(peaks[0][0] - peaks[1][0]) <= 1 and abs(peaks[0][1] - peaks[1][1]) <= 2
    assert peaks[0][0] > 20  # +x shows on the right with +z... pointing down


def test_sample_frames():
    assert movie.sample_frames(5) == [0, 1, 2, 3, 4]
    s = movie.sample_frames(240)
    assert s[0] == 0 and s[-1] == 239 and len(s) == movie.RANGE_SAMPLES


@pytest.fixture
def series(tmp_path):
    """Snapshots snap_2, snap_10 and snap_1 (a two-file set), box 10."""
    rng = np.random.default_rng(3)
    out = []
    for k, nfiles in ((2, 1), (10, 1), (1, 2)):
        pos = rng.uniform(0, 10, (64, 3))
        name = tmp_path / (f"snap_{k}.hdf5" if nfiles == 1 else f"snap_{k}")
        vio.write_snapshot(name, pos, np.ones(64), box_size=10.0, time=0.1 * k, redshift=3.0 / k,
                           nfiles=nfiles)
        out.append(name)
    return tmp_path


def test_series_files_in_natural_order(series):
    with h5py.File(series / "snap_1.0.hsml.hdf5", "w") as f:  # what yt leaves beside a piece
        f.create_dataset("SmoothingLength", data=np.ones(32))
    files = movie.series_files(str(series / "snap_*"))
    assert [os.path.basename(f) for f in files] == ["snap_1.0.hdf5", "snap_2.hdf5", "snap_10.hdf5"]
    entries = movie.check_series(files)
    assert [e.count for e in entries] == [64, 64, 64]
    label = movie.series_label(entries)
    assert [label(e) for e in entries] == ["z = 3.00", "z = 1.50", "z = 0.30"]
    with pytest.raises(ValueError, match="no snapshot matches"):
        movie.series_files(str(series / "nothing_*.hdf5"))


def test_series_refuses_another_box_or_no_particles(series):
    odd = series / "odd.hdf5"
    vio.write_snapshot(odd, np.zeros((4, 3)), np.ones(4), box_size=20.0)
    with pytest.raises(ValueError, match="box 20 differs from 10"):
        movie.check_series([series / "snap_2.hdf5", odd])
    with pytest.raises(ValueError, match="no PartType1 particles"):
        movie.check_series([series / "snap_2.hdf5"], part_type=1)


def test_write_movie_progress(tmp_path, capsys):
    frames = (np.full((8, 8, 3), i * 20, dtype=np.uint8) for i in range(4))
    assert movie.write_movie(tmp_path / "f", frames, total=4, progress=True) == 4
    assert "4/4" in capsys.readouterr().err
    assert len(os.listdir(tmp_path / "f")) == 4


def test_series_smoothing_lengths_once_per_snapshot(series, count_calls):
    files = movie.series_files(str(series / "snap_*"))
    imgs = list(movie.render_series(files, resolution=16, extent=(-12, 12, -12, 12)))
    assert len(imgs) == 3 and count_calls == {"hsml": 3, "image": 3}
    assert [img.resolution for img in imgs] == [(16, 16)] * 3
    assert len(list(movie.render_series(files, resolution=8, frames=[2]))) == 1


def test_path_through_a_periodic_box(rng, count_calls):
    """With box, lengths reach across the faces (a particle at a face is no larger
    than one inside), particles outside the cell are wrapped in, and every frame is
    what vantorix.render draws for its camera in that box: the periodic copies an
    orthographic frame reaches; a perspective camera outside the box sees the box
    alone, all of its mass."""
    g = (np.indices((8, 8, 8)).reshape(3, -1).T + 0.5) * 1.25  # a lattice filling [0, 10)
    pos = g + rng.uniform(-0.05, 0.05, g.shape)
    mass = np.full(len(pos), 1.0 / len(pos))
    p = path.orbit((5, 5, 5), 30.0, 3, elevation=25)
    plain = next(movie.render_path(pos, mass, p, resolution=32))
    moved = pos.copy()
    moved[:, 0] += 10.0  # one period along x: the same box
    imgs = list(movie.render_path(moved, mass, p, resolution=32, box=10.0))
    assert count_calls["hsml"] == 2
    h = imgs[0].hsml
    assert h.max() < 1.1 * np.median(h) < plain.hsml.max()
    view = movie.view_of(p, movie.corners((0, 0, 0), (10, 10, 10)), (32, 32))
    for i, img in enumerate(imgs):
        v = view(i)
        one = vantorix.render(pos, mass, hsml=h, camera=v.camera, extent=v.extent, resolution=32,
                              box=10.0)
        np.testing.assert_allclose(img.weight, one.weight, rtol=1e-4, atol=1e-6 * one.weight.max())
        drawn = float(img.weight.sum(dtype=np.float64)) * img.pixel_size ** 2
        assert drawn > 1.5  # the corners of the square show the neighbouring boxes
    ref = next(movie.render_path(pos, mass, p, resolution=32, box=10.0))
    np.testing.assert_allclose(imgs[0].weight, ref.weight, rtol=1e-4, atol=1e-6 * ref.weight.max())
    far = path.orbit((5, 5, 5), 30.0, 2, elevation=25, fov=40.0)
    for img in movie.render_path(pos, mass, far, hsml=h, resolution=64, box=10.0):
        alone = vantorix.render(pos, mass, hsml=h, camera=img.camera, resolution=64,
                                depth=img.depth)
        np.testing.assert_allclose(img.weight, alone.weight, rtol=1e-4,
                                   atol=1e-6 * alone.weight.max())


def test_frames_from_inside_a_box_say_their_bounded_depth_once(recwarn):
    """A wide view from inside a periodic box draws the copies within a bounded depth
    on every frame; the movie says so once, not once a frame."""
    import vantorix
    from vantorix import movie
    from vantorix.camera import path as vpath
    rng = np.random.default_rng(2)
    pos = rng.uniform(0, 10, (1500, 3)).astype(np.float32)
    p = vpath.fly((5, 5, 5), (5, 5.2, 5), 3, target=(9, 6.2, 5.8), fov=150.0)
    images = list(movie.render_path(pos, np.ones(1500, np.float32), p, resolution=16, box=10.0,
                                    isolated=False))
    said = [w for w in recwarn if issubclass(w.category, vantorix.CopiesBoundWarning)]
    assert len(images) == 3 and len(said) == 1 and "frame 0:" in str(said[0].message)
    assert all(img.depth[1] < 7.0 for img in images)  # each drawn to its own bounded depth

"""Camera paths: keys reached, smooth in between, no flip over a pole, ready-made paths, key files."""

import json
import math

import numpy as np
import pytest

from vantorix import Camera, path


def image_axes(cam):
    """(direction, image x, image y) of a camera, as the library builds them."""
    return cam.frame()


def turn_deg(a, b):
    return math.degrees(math.acos(float(np.clip(np.dot(a, b), -1.0, 1.0))))


def up_in_view(up, d):
    p = np.asarray(up, float) - np.dot(up, d) * d
    return p / np.linalg.norm(p)


KEYS = [path.Key((0, 0, 10), (0, 0, 0)),
        path.Key((8, 2, 6), (1, 0, 0), up=(0, 1, 0.3)),
        path.Key((9, -3, -4), (0, 1, 0), up=(0.2, 1, 0)),
        path.Key((-5, 1, -8), (0, 0, 0))]


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_keys_are_reached_with_their_view_and_up(closed):
    frames = 60 if closed else 61
    p = path.Path.from_keys(KEYS, frames, closed=closed)
    assert len(p) == frames and all(isinstance(c, Camera) for c in p)
    for k, i in zip(KEYS, (0, 15, 30, 45) if closed else (0, 20, 40, 60)):
        cam = p[i]
        d, _, ey = image_axes(cam)
        np.testing.assert_allclose(cam.position, k.position, atol=1e-9)
        want = np.subtract(k.target, k.position)
        np.testing.assert_allclose(d, want / np.linalg.norm(want), atol=1e-6)
        np.testing.assert_allclose(ey, up_in_view(k.up, d), atol=1e-5)


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_motion_is_smooth_between_keys(closed):
    """Positions change with a speed that varies gradually (no kinks at the keys),
    and the view and the picture's up turn by small steps."""
    p = path.Path.from_keys(KEYS, 200, closed=closed)
    pos = p.positions
    if closed:  # the frame after the last is the first again
        pos = np.vstack([pos, pos[:2]])
    v = np.diff(pos, axis=0)
    a = np.diff(v, axis=0)
    assert np.max(np.linalg.norm(a, axis=1)) < 0.1 * np.max(np.linalg.norm(v, axis=1))
    axes = [image_axes(c) for c in p]
    for (d0, _, y0), (d1, _, y1) in zip(axes, axes[1:]):
        assert turn_deg(d0, d1) < 10 and turn_deg(y0, y1) < 10


def test_no_flip_over_the_pole():
    """Keys over the top of a target with up along the pole: the picture's up
    turns steadily instead of jumping where the view lines up with it."""
    keys = [path.Key((10, 0, 0), (0, 0, 0), up=(0, 0, 1)),
            path.Key((0, 0, 10), (0, 0, 0), up=(0, 0, 1)),   # up along the view here
            path.Key((-10, 0, 0), (0, 0, 0), up=(0, 0, 1))]
    p = path.Path.from_keys(keys, 81)
    ys = [image_axes(c)[2] for c in p]
    steps = [turn_deg(a, b) for a, b in zip(ys, ys[1:])]
    assert max(steps) < 12  # a flip would be a single step near 180 degrees
    np.testing.assert_allclose(ys[0], (0, 0, 1), atol=1e-5)
    np.testing.assert_allclose(ys[-1], (0, 0, 1), atol=1e-5)


@pytest.mark.parametrize("elevation", [0.0, 35.0, -60.0, 89.0])
def test_orbit(elevation):
    c = np.array([50.0, 40.0, 30.0])
    p = path.orbit(c, 120, 36, elevation)
    assert len(p) == 36
    rel = p.positions - c
    np.testing.assert_allclose(np.linalg.norm(rel, axis=1), 120)
    np.testing.assert_allclose(np.degrees(np.arcsin(rel[:, 1] / 120)), elevation, atol=1e-9)
    steps = np.linalg.norm(np.diff(np.vstack([p.positions, p.positions[:1]]), axis=0), axis=1)
    np.testing.assert_allclose(steps, steps[0])  # a loop: the last frame leads back to the first
    for i, cam in enumerate(p):
        d, _, ey = image_axes(cam)
        np.testing.assert_allclose(d, -rel[i] / 120, atol=1e-6)
        np.testing.assert_allclose(ey, up_in_view((0, 1, 0), d), atol=1e-5)


def test_orbit_starts_at_the_default_view():
    cam = path.orbit((0, 0, 0), 5, 8)[0]
    d, ex, ey = image_axes(cam)
    np.testing.assert_allclose(cam.position, (0, 0, 5))
    np.testing.assert_allclose(d, (0, 0, -1), atol=1e-7)
    np.testing.assert_allclose(ex, (1, 0, 0), atol=1e-7)
    np.testing.assert_allclose(ey, (0, 1, 0), atol=1e-7)


def test_fly_and_zoom():
    f = path.fly((0, 0, 0), (10, 0, 0), 11, up=(0, 0, 1))
    np.testing.assert_allclose(f.positions[[0, -1]], [(0, 0, 0), (10, 0, 0)])
    assert np.all(np.diff(f.positions[:, 0]) > 0)
    for cam in f:
        d, _, ey = image_axes(cam)
        np.testing.assert_allclose(d, (1, 0, 0), atol=1e-7)
        np.testing.assert_allclose(ey, (0, 0, 1), atol=1e-6)
    z = path.zoom((0, 0, 20), (0, 0, 0), 9, 4.0, width=8.0, depth=(0.5, 40.0))
    dist = np.linalg.norm(z.positions, axis=1)
    np.testing.assert_allclose(dist[[0, -1]], [20, 5])
    np.testing.assert_allclose(z.width / dist, 8.0 / 20)
    np.testing.assert_allclose(z.depth[-1], (0.125, 10.0))
    assert z.frame(3).width == pytest.approx(z.width[3])


def test_key_file(tmp_path):
    keys = {"frames": 30, "keys": [
        {"position": [0, 0, 10], "target": [0, 0, 0], "fov": 40, "depth": [1, 30]},
        {"position": [10, 0, 0], "target": [0, 0, 0], "up": [0, 1, 0], "fov": 20, "depth": [1, 20]}]}
    f = tmp_path / "keys.json"
    f.write_text(json.dumps(keys))
    p = path.load(f)
    assert len(p) == 30
    assert p.frame(0).depth == (1, 30) and p.frame(29).depth == (1, 20)
    assert p.fov[0, 0] == 40 and p.fov[-1, 0] == 20
    assert math.degrees(2 * p[0].fov_x) == pytest.approx(40)
    assert len(path.load(f, frames=99)) == 30  # the file's own count wins
    keys.pop("frames")
    f.write_text(json.dumps(keys["keys"]))
    assert len(path.load(f, frames=12)) == 12


@pytest.mark.parametrize("text, message", [
    ("{not json", "not valid JSON"),
    ('{"frames": 10, "keys": [{"position": [0,0,1], "target": [0,0,0]}]}', "at least two keys"),
    ('{"frames": 10, "keys": []}', "at least two keys"),
    ('{"frames": 10, "keys": [{"position": [0,0,1]}, {"position": [1,0,0], "target": [0,0,0]}]}',
     "key 0: no target"),
    ('{"frames": 10, "keys": [{"position": [0,0], "target": [0,0,0]},'
     ' {"position": [1,0,0], "target": [0,0,0]}]}', "key 0: position"),
    ('{"frames": 10, "keys": [{"position": [0,0,1], "target": [0,0,0], "zoom": 2},'
     ' {"position": [1,0,0], "target": [0,0,0]}]}', "unknown field 'zoom'"),
    ('{"frames": 10, "keys": [{"position": [0,0,1], "target": [0,0,0], "fov": 30},'
     ' {"position": [1,0,0], "target": [0,0,0]}]}', "mix orthographic"),
    ('{"frames": 0, "keys": [{"position": [0,0,1], "target": [0,0,0]},'
     ' {"position": [1,0,0], "target": [0,0,0]}]}', "frames must be"),
    ('{"frames": 10, "keys": [{"position": [0,0,1], "target": [0,0,1]},'
     ' {"position": [1,0,0], "target": [0,0,0]}]}', "target is the camera position"),
    ('{"frames": 10, "keys": [{"position": [0,0,1], "target": [0,0,0], "frame": 0},'
     ' {"position": [1,0,0], "target": [0,0,0], "frame": 5}]}', "last key must be at frame 9"),
    ('[1, 2]', "frame count"),
])
def test_bad_key_files(tmp_path, text, message):
    f = tmp_path / "keys.json"
    f.write_text(text)
    with pytest.raises(path.PathError, match=message) as e:
        path.load(f)
    assert str(f) in str(e.value) and "\n" not in str(e.value)


def test_bad_ready_made_paths():
    with pytest.raises(path.PathError, match="radius"):
        path.orbit((0, 0, 0), 0, 10)
    with pytest.raises(path.PathError, match="elevation"):
        path.orbit((0, 0, 0), 1, 10, elevation=100)
    with pytest.raises(path.PathError, match="frames"):
        path.orbit((0, 0, 0), 1, 0)
    with pytest.raises(path.PathError, match="coincide"):
        path.fly((1, 1, 1), (1, 1, 1), 5)
    with pytest.raises(path.PathError, match="passes through"):
        path.Path.from_keys([path.Key((-1, 0, 0), (1, 0, 0)), path.Key((2, 0, 0), (1.5, 0, 0))], 50)


@pytest.mark.parametrize("make", [
    lambda **kw: path.orbit((0, 0, 0), 10, 6, **kw),
    lambda **kw: path.fly((0, 0, 10), (0, 0, 5), 6, target=(0, 0, 0), **kw),
    lambda **kw: path.zoom((0, 0, 10), (0, 0, 0), 6, 2.0, **kw),
])
@pytest.mark.parametrize("fields, message", [
    ({"depth": (5.0, 1.0)}, "far > near"),
    ({"depth": (1.0, 2.0, 3.0)}, "depth must be 2 finite numbers"),
    ({"width": -2.0}, "width must be positive"),
])
def test_ready_made_paths_check_depth_and_width(make, fields, message):
    with pytest.raises(path.PathError, match=message):
        make(**fields)

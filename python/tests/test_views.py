"""Pictures are never mirrored: every axis-aligned view, in the API and on the
command line, against particles whose picture tells left from right."""

import math

import numpy as np
import pytest
from astropy.io import fits

import vantorix
from vantorix import Camera, cli

# A heavy clump and a light one on an L: the heavy one lies off the centre
# along every world axis, so its place in any axis-aligned picture shows
# whether that picture is mirrored.
CENTRE = np.array([5.0, 5.0, 5.0])
HEAVY = CENTRE + (3.1, 2.1, 1.1)  # at pixel centres of the 0.2 pixels below
LIGHT = CENTRE + (-2.0, 0.0, 0.0)

AXES = {"+x": (1, 0, 0), "-x": (-1, 0, 0), "+y": (0, 1, 0), "-y": (0, -1, 0),
        "+z": (0, 0, 1), "-z": (0, 0, -1)}


def l_shape():
    arm = np.linspace(0.0, 1.0, 11)[:, None]
    pos = np.vstack([CENTRE + arm * (HEAVY - CENTRE), CENTRE + arm * (LIGHT - CENTRE),
                     [HEAVY], [LIGHT]]).astype(np.float32)
    mass = np.full(len(pos), 0.01, dtype=np.float32)
    mass[-2], mass[-1] = 5.0, 1.0
    return pos, mass


def assert_right_handed(direction, x_axis, y_axis):
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    np.testing.assert_allclose(np.cross(x_axis, y_axis), -d, atol=1e-5)


def peak(channel):
    iy, ix = np.unravel_index(np.argmax(channel), channel.shape)
    return ix, iy


def expected_pixel(point, x_axis, y_axis, extent, nx, ny):
    """Pixel of a point in a picture of that extent along those axes."""
    x0, x1, y0, y1 = extent
    u, v = np.dot(point, x_axis), np.dot(point, y_axis)
    return int((u - x0) / (x1 - x0) * nx), int((v - y0) / (y1 - y0) * ny)


@pytest.mark.parametrize("name", AXES)
@pytest.mark.parametrize("how", ["direction", "rolled", "look_at"])
def test_api_orthographic_views_are_not_mirrored(name, how):
    d = np.array(AXES[name], float)
    pos, mass = l_shape()
    if how == "look_at":
        cam = Camera(position=CENTRE - 20 * d).look_at(CENTRE, up=(0, 0, 1) if abs(d[2]) < 1 else (0, 1, 0))
    else:
        cam = Camera(position=CENTRE - 20 * d, direction=d, roll=30.0 if how == "rolled" else 0.0)
    _, ex, ey = cam.frame()
    c = np.array([np.dot(CENTRE, ex), np.dot(CENTRE, ey)])
    extent = (c[0] - 5, c[0] + 5, c[1] - 5, c[1] + 5)  # world coordinates about the centre
    img = vantorix.render(pos, mass, hsml=0.2, camera=cam, extent=extent, resolution=50)
    assert_right_handed(d, img.x_axis, img.y_axis)
    np.testing.assert_allclose(img.direction, d, atol=1e-6)
    assert peak(img.weight) == expected_pixel(HEAVY, img.x_axis, img.y_axis, extent, 50, 50)
    # the whole L is in the picture, where the camera says it is
    assert img.weight.sum(dtype=np.float64) * img.pixel_size ** 2 == pytest.approx(mass.sum(), rel=1e-3)
    np.testing.assert_allclose(img.pixel_of([HEAVY])[0], np.array(peak(img.weight)) + 0.5, atol=0.6)


@pytest.mark.parametrize("name", AXES)
def test_api_perspective_views_are_not_mirrored(name):
    d = np.array(AXES[name], float)
    pos, mass = l_shape()
    cam = Camera(position=CENTRE - 20 * d, direction=d, fov=40.0)
    img = vantorix.render(pos, mass, hsml=0.2, camera=cam, resolution=60, slices=4, tau=50.0)
    assert_right_handed(d, img.x_axis, img.y_axis)
    ix, iy = peak(img.weight_attenuated)
    np.testing.assert_allclose(img.pixel_of([HEAVY])[0], (ix + 0.5, iy + 0.5), atol=0.75)


def test_views_near_the_y_axis_turn_smoothly_with_the_roll():
    # Within 0.81 degrees of y the library picks the axes itself; the picture
    # must still turn with the roll the way it does elsewhere.
    for roll in (0.0, 90.0, 200.0):
        _, ex0, ey0 = Camera(direction=(0, -1, 0)).frame()
        _, ex, ey = Camera(direction=(0, -1, 0), roll=roll).frame()
        r = math.radians(roll)
        np.testing.assert_allclose(ex, math.cos(r) * ex0 + math.sin(r) * ey0, atol=1e-6)
        np.testing.assert_allclose(ey, math.cos(r) * ey0 - math.sin(r) * ex0, atol=1e-6)
    # looking down from +y with +z up, as just outside the library's cone
    _, ex, ey = Camera(direction=(0, -1, 0)).frame()
    np.testing.assert_allclose(ey, (0, 0, 1), atol=1e-6)
    np.testing.assert_allclose(ex, (-1, 0, 0), atol=1e-6)


@pytest.fixture(scope="module")
def l_snapshot(tmp_path_factory):
    pos, mass = l_shape()
    path = tmp_path_factory.mktemp("views") / "l.npz"
    np.savez(path, pos=pos, mass=mass, hsml=np.full(len(pos), 0.2, np.float32))
    return path


def header_frame(h):
    get = lambda k: np.array([h[f"{k}{c}"] for c in "XYZ"])
    return get("CAMDIR"), get("CAMX"), get("CAMY")


CLI_VIEWS = [
    (["--axis", "z"], (0, 0, -1), ((1, 0, 0), (0, 1, 0))),
    (["--axis", "y"], (0, 1, 0), ((1, 0, 0), (0, 0, 1))),  # x right, z up, as --help says
    (["--axis", "x"], (-1, 0, 0), ((0, 1, 0), (0, 0, 1))),
] + [(["--camera=" + ",".join(f"{c:g}" for c in CENTRE - 20 * np.array(d)),
       "--look-at=" + ",".join(f"{c:g}" for c in CENTRE)], d, None) for d in AXES.values()]


@pytest.mark.parametrize("fov", [None, "40"])
@pytest.mark.parametrize("view, direction, axes", CLI_VIEWS,
                         ids=["axis-z", "axis-y", "axis-x"] + [f"camera{n}" for n in AXES])
def test_cli_views_are_not_mirrored(tmp_path, capsys, l_snapshot, view, direction, axes, fov):
    if fov:
        view = view + ["--fov", fov]
    out = tmp_path / "v.fits"
    status = cli.main(["render", str(l_snapshot), "-o", str(out), "--resolution", "64",
                       "--tau", "auto", *view])
    _, err = capsys.readouterr()
    assert status == 0, err
    with fits.open(out) as hdul:
        h, cube = hdul[0].header, hdul[0].data
    d, ex, ey = header_frame(h)
    np.testing.assert_allclose(d, direction, atol=1e-6)
    assert_right_handed(d, ex, ey)
    if axes is not None:
        np.testing.assert_allclose(ex, axes[0], atol=1e-6)
        np.testing.assert_allclose(ey, axes[1], atol=1e-6)
    nx, ny = h["NAXIS1"], h["NAXIS2"]
    extent = (h["XMIN"], h["XMAX"], h["YMIN"], h["YMAX"])
    for plane in (0, 1):  # plain and attenuated weight
        got = peak(cube[plane])
        if fov:
            rel = HEAVY - np.array([h["CAMPOSX"], h["CAMPOSY"], h["CAMPOSZ"]])
            point = rel / np.dot(rel, d)  # tangent-plane coordinates
        elif "CENTREX" in h:  # a free camera's extent: offsets from the point looked at
            centre = np.array([h["CENTREX"], h["CENTREY"], h["CENTREZ"]])
            np.testing.assert_allclose(centre, CENTRE)
            point = HEAVY - centre
        else:
            point = HEAVY
        want = expected_pixel(point, ex, ey, extent, nx, ny)
        assert abs(got[0] - want[0]) <= 1 and abs(got[1] - want[1]) <= 1, (plane, got, want)



@pytest.mark.parametrize("fov", [15, None])
def test_a_still_and_the_same_frame_of_a_path_are_the_same_picture(tmp_path, capsys, l_snapshot,
                                                                   fov):
    # One convention: +y up the picture unless told otherwise, in render and in movie keys
    # alike (render took +z up for this camera, and the two pictures came out turned);
    # an orthographic still's extent is offsets about the point looked at, as a key's width.
    import json

    import matplotlib.image as mpimg

    key = {"position": [30, 40, 20], "target": [5, 5, 5]}
    key.update({"fov": fov} if fov else {"width": 8})
    keys = tmp_path / "keys.json"
    keys.write_text(json.dumps({"frames": 2, "keys": [key, {**key, "position": [30, 40, 30]}]}))
    look = ["--bare", "--range", "1e-3", "30", "--resolution", "64"]
    view = ["--fov", str(fov)] if fov else ["--extent", "-4", "4", "-4", "4"]
    still, frames = tmp_path / "still.png", tmp_path / "frames"
    assert cli.main(["render", str(l_snapshot), "-o", str(still), "--camera", "30,40,20",
                     "--look-at", "5,5,5", *view, *look]) == 0
    assert cli.main(["movie", str(l_snapshot), "--path", str(keys), "-o", str(frames), *look]) == 0
    capsys.readouterr()
    a = mpimg.imread(still)[..., :3]
    b = mpimg.imread(frames / "frame_00000.png")[..., :3]
    assert a.shape == b.shape == (64, 64, 3) and a.max() > 0.5
    np.testing.assert_allclose(a, b, atol=2 / 255)
    if not fov:
        return
    # and it is the picture of the API's look_at, +y up
    cam = Camera(position=(30, 40, 20), fov=15.0).look_at((5, 5, 5))
    d, ex, ey = cam.frame()
    assert abs(ex[1]) < 1e-6 and ey[1] == pytest.approx(math.sqrt(1 - d[1] ** 2))
    img = vantorix.render(*l_shape(), hsml=0.2, camera=cam, resolution=64, depth=(1.0, 80.0))
    lum = a.sum(axis=2)[::-1]
    assert np.unravel_index(np.argmax(lum), lum.shape)[::-1] == peak(img.weight)


@pytest.mark.parametrize("up, want", [([], (0, 1, 0)), (["--up", "0,0,1"], (0, 0, 1)),
                                      (["--up", "1,-1,0"], (1, -1, 0))])
def test_cli_up_points_up_the_picture(tmp_path, capsys, l_snapshot, up, want):
    out = tmp_path / "u.fits"
    assert cli.main(["render", str(l_snapshot), "-o", str(out), "--resolution", "16",
                     "--camera", "20,12,9", "--look-at", "5,5,5", *up]) == 0
    capsys.readouterr()
    with fits.open(out) as hdul:
        d, ex, ey = header_frame(hdul[0].header)
    w = np.asarray(want, float)
    w = w - np.dot(w, d) * d
    np.testing.assert_allclose(ey, w / np.linalg.norm(w), atol=1e-6)
    assert_right_handed(d, ex, ey)

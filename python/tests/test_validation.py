"""Bad input raises, naming the argument, before the library sees it."""

import math

import numpy as np
import pytest

import vantorix
from vantorix import Camera, raw
from vantorix._binding import validate as _validate

N = 20


def good_render_args():
    rng = np.random.default_rng(11)
    return dict(pos=rng.random((N, 3)), mass=np.ones(N), resolution=8)


def with_nan(shape, where=0):
    a = np.ones(shape)
    a.flat[where] = np.nan
    return a


RENDER_CASES = [
    # (override, exception, name expected in the message)
    (dict(pos=np.zeros((N, 2))), ValueError, "pos"),
    (dict(pos=np.zeros((N, 3), dtype=complex)), TypeError, "pos"),
    (dict(pos=np.array([["a", "b", "c"]] * N)), TypeError, "pos"),
    (dict(pos=with_nan((N, 3), 7)), ValueError, "pos"),
    (dict(pos=[[0, 0, 0], [1, 1]]), ValueError, "pos"),  # ragged rows
    (dict(pos=np.full((N, 3), 1e300)), ValueError, "pos"),
    (dict(pos=np.array([[-1.5e38, 0, 0], [1.5e38, 0, 0]] * (N // 2))), ValueError, "pos spreads"),
    (dict(mass=np.ones(N - 1)), ValueError, "mass"),
    (dict(mass=with_nan(N)), ValueError, "mass"),
    (dict(mass=np.inf), ValueError, "mass"),
    (dict(quantity=with_nan(N, 3)), ValueError, "quantity"),
    (dict(quantity=np.ones((N, 2))), ValueError, "quantity"),
    (dict(hsml=-np.ones(N)), ValueError, "hsml"),
    (dict(hsml=with_nan(N)), ValueError, "hsml"),
    (dict(n_neighbours=0), ValueError, "n_neighbours"),
    (dict(n_neighbours=2.5), TypeError, "n_neighbours"),
    (dict(hmax=-1.0), ValueError, "hmax"),
    (dict(hmax=float("nan")), ValueError, "hmax"),
    (dict(resolution=0), ValueError, "resolution"),
    (dict(resolution=(8, -2)), ValueError, "resolution"),
    (dict(resolution=8.0), TypeError, "resolution"),
    (dict(resolution=(50000, 50000)), ValueError, "resolution"),  # 2*nx*ny beyond int
    (dict(resolution=(2000, 2000), slices=600), ValueError, "slices"),  # grid beyond int
    (dict(slices=0), ValueError, "slices"),
    (dict(tau=0.0), ValueError, "tau"),
    (dict(tau=-1.0), ValueError, "tau"),
    (dict(extent=(1, 0, 0, 1)), ValueError, "extent"),
    (dict(extent=(0, 1, 0)), ValueError, "extent"),
    (dict(extent="wide"), ValueError, "extent"),
    (dict(depth=("near", "far")), ValueError, "depth"),
    (dict(extent=(0, 1, 0, 1), resolution=(8, 3)), ValueError, "resolution"),  # pixels are square
    (dict(depth=(2.0, 1.0)), ValueError, "depth"),
    (dict(depth=(0.0, math.inf)), ValueError, "depth"),
    (dict(camera="down -z"), TypeError, "camera"),
    (dict(camera=Camera(fov=30.0), extent=(0, 1, 0, 1)), ValueError, "extent"),
]


@pytest.mark.parametrize("override, exc, name", RENDER_CASES,
                         ids=[f"{c[2]}-{i}" for i, c in enumerate(RENDER_CASES)])
def test_render_refuses(override, exc, name):
    args = good_render_args()
    args.update(override)
    with pytest.raises(exc, match=name):
        vantorix.render(**args)


@pytest.mark.parametrize("kwargs, name", [
    (dict(position=(0, 0)), "position"),
    (dict(position=(0, 0, math.nan)), "position"),
    (dict(position=(0, 0, 1e39)), "position"),  # beyond the library's float
    (dict(direction=(0, 0, 0)), "direction"),
    (dict(direction=(1e30, 0, 0)), "direction"),  # cannot be normalised in float
    (dict(fov=-0.1), "fov"),
    (dict(fov=180.0), "fov"),
    (dict(fov=(10, 20, 30)), "fov"),
    (dict(roll=math.inf), "roll"),
])
def test_camera_refuses(kwargs, name):
    with pytest.raises(ValueError, match=name):
        Camera(**kwargs)


@pytest.mark.parametrize("kwargs, exc, name", [
    (dict(pos=np.zeros((N, 4))), ValueError, "pos"),
    (dict(hsml=np.zeros(N + 1)), ValueError, "hsml"),
    (dict(n_neighbours=-3), ValueError, "n_neighbours"),
    (dict(hmax=-0.5), ValueError, "hmax"),
    (dict(pos=with_nan((N, 3))), ValueError, "pos"),
    (dict(pos=np.array([[0, 0, 0], [3e38, 3e38, 3e38]] * 5)), ValueError, "pos spreads over"),
])
@pytest.mark.filterwarnings("error::RuntimeWarning")  # the refusal alone, no numpy overflow note
def test_smoothing_lengths_refuses(kwargs, exc, name):
    args = dict(pos=np.random.default_rng(12).random((N, 3)))
    args.update(kwargs)
    with pytest.raises(exc, match=name):
        vantorix.smoothing_lengths(**args)


RAW_CASES = [
    (dict(NumPart=N + 1), ValueError, "NumPart"),
    (dict(NumPart=2**31), ValueError, "NumPart"),
    (dict(Hsml=np.zeros(N - 1)), ValueError, "Hsml"),
    (dict(Mass=np.zeros((N, 1))), ValueError, "Mass"),
    (dict(CamPos=(0, 0)), ValueError, "CamPos"),
    (dict(CamFOV=(0, 0, 0)), ValueError, "CamFOV"),
    (dict(Value=np.zeros((8, 8))), ValueError, "Value"),
    (dict(DesDensNgb=0), ValueError, "DesDensNgb"),
    (dict(Hmax=-1.0), ValueError, "Hmax"),
    (dict(Xpixels=0), ValueError, "Xpixels"),
    (dict(Ypixels=-1), ValueError, "Ypixels"),
    (dict(Zpixels=0), ValueError, "Zpixels"),
    (dict(Xpixels=8.0), TypeError, "Xpixels"),
    (dict(Xpixels=True), TypeError, "Xpixels"),
    (dict(Xpixels=2**31), ValueError, "Xpixels"),
    (dict(Xpixels=2000, Ypixels=2000, Zpixels=600, Value=None), ValueError, "Zpixels"),
    (dict(Xmin="left"), TypeError, "Xmin"),
    (dict(Tau=1e39), ValueError, "Tau"),
    (dict(CamDir=(3e19, 0, 0)), ValueError, "CamDir"),
    (dict(P=np.array([[-1.5e38, 0, 0], [1.5e38, 0, 0]] * (N // 2))), ValueError, "P spreads"),
    (dict(CamFOV=(2.0, 2.0)), ValueError, "CamFOV"),
    (dict(CamFOV=(float("nan"), 0.0)), ValueError, "CamFOV"),
    (dict(P=with_nan((N, 3))), ValueError, "P"),
]


@pytest.mark.parametrize("override, exc, name", RAW_CASES,
                         ids=[f"{c[2]}-{i}" for i, c in enumerate(RAW_CASES)])
def test_raw_call_refuses(override, exc, name):
    args = dict(P=np.random.default_rng(13).random((N, 3)), DesDensNgb=4)
    args.update(override)
    with pytest.raises(exc, match=name):
        raw.call(**args)


def test_hsml_only_call_does_not_need_an_image(kth_distance):
    # Pixel and camera slots are not used without an image: no refusal.
    pos = np.random.default_rng(14).random((N, 3))
    r = raw.call(P=pos, DesDensNgb=4, Ypixels=0, Zpixels=0, CamDir=(3e19, 0, 0), FlagHsmlOnly=1)
    np.testing.assert_allclose(r.Hsml, kth_distance(pos, 4), rtol=1e-6)


def test_memory_estimate_against_the_machine(monkeypatch):
    monkeypatch.setattr(_validate, "available_memory", lambda: 10 * 2**20)
    args = good_render_args()
    del args["resolution"]
    with pytest.raises(ValueError, match="depth grid.*GiB"):
        vantorix.render(**args, resolution=512, slices=8)  # 16 MiB of grid
    vantorix.render(**args, resolution=64)  # 32 KiB: fine
    with pytest.raises(ValueError, match="octree.*NumPart"):
        vantorix.smoothing_lengths(np.random.default_rng(15).random((50000, 3)))


def test_available_memory_is_plausible():
    have = _validate.available_memory()
    assert have is None or 0 < have < 2**50


def test_conversions_keep_the_data():
    # Integer and float64 input become float32 copies of the same values.
    pos = np.arange(3 * N).reshape(N, 3)
    r = raw.call(P=pos, Mass=np.arange(N, dtype=np.int16), FlagUseHsml=1, Hsml=np.ones(N),
                 FlagHsmlOnly=1)
    np.testing.assert_array_equal(r.P, pos.astype(np.float32))
    assert r.P.dtype == np.float32 and r.P.flags.c_contiguous

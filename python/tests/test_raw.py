"""The raw call: slot order and types, result arrays, in-place semantics,
library lookup."""

import math
import os

import numpy as np
import pytest

import vantorix
from vantorix import raw
from vantorix._binding import lib as _lib


def one_pixel_call(**kw):
    """A 7x5 orthographic image over [0, 7] x [0, 5] with unit pixels, seen
    from the origin looking down -z (image x = +x, y = +y)."""
    args = dict(Xmin=0.0, Xmax=7.0, Ymin=0.0, Ymax=5.0, Zmin=0.0, Zmax=2.0, Xpixels=7, Ypixels=5,
                Zpixels=1, CamPos=(0, 0, 0), CamDir=(0, 0, -1), FlagUseHsml=1)
    args.update(kw)
    return raw.call(**args)


def test_scalar_slots_reach_their_variables():
    # Distinct values in every scalar slot; the library echoes them back.
    pos = np.random.default_rng(3).random((10, 3), dtype=np.float32)
    r = raw.call(P=pos, Xmin=-1.25, Xmax=2.75, Ymin=-0.5, Ymax=3.5, Zmin=-2, Zmax=3,
                 Xpixels=7, Ypixels=5, Zpixels=3, DesDensNgb=4, Hmax=0.625,
                 CamPos=(0.5, 0.25, 4), CamDir=(0, 0, -2), CamAngle=(0.1, 0.2, 0.3), Tau=1.5)
    lines = r.output.splitlines()
    for expected in ["CamDir = [0, 0, -2]", "N=10", "CamPos set to [0.5, 0.25, 4]",
                     "CamAngle = [0.1, 0.2, 0.3]",
                     "Orthogonal projection, nX=7, nY=5, X=[-1.25, 2.75], Y=[-0.5, 3.5], "
                     "pixsize=0.571429, hmin_all=0.286",
                     "Hmax=0.625", "Setting up temporary arrays with 105 elements...",
                     "finding neighbours..."]:
        assert expected in lines
    r = raw.call(P=pos, Hsml=np.ones(10), FlagUseHsml=1, CamFOV=(0.5, 0.25), Xpixels=7, Ypixels=5)
    assert "Perspectivic projection (FOV=0.5/0.25), nX=7, nY=5" in r.output.splitlines()
    assert "finding neighbours..." not in r.output


def test_hsml_only_fills_hsml_and_leaves_the_image_arrays(kth_distance):
    pos = np.random.default_rng(4).random((60, 3)).astype(np.float32)
    hsml = np.zeros(60, dtype=np.float32)
    hsml[::7] = 0.5  # given values stay
    r = raw.call(P=pos, Hsml=hsml, DesDensNgb=5, Hmax=10.0, CamDir=(0, 0, -2), FlagHsmlOnly=1,
                 Value=np.full((8, 8, 2), 7.0))
    want = kth_distance(pos, 5)
    want[::7] = 0.5
    np.testing.assert_allclose(r.Hsml, want, rtol=1e-6)
    assert r.CamDir.tolist() == [0, 0, -2]
    assert np.all(r.Value == 7.0)
    assert "projecting..." not in r.output
    assert r.Hsml.dtype == np.float32 and r.Value.shape == (8, 8, 2)


def test_value_layout_is_x_then_y_then_channel():
    # A particle at the centre of pixel (5, 2), smaller than a pixel, lands
    # wholly in that pixel: weight mass / pixel area, its own quantity.
    r = one_pixel_call(P=[[5.5, 2.5, -1.0]], Hsml=[0.3], Mass=[2.0], Quantity=[3.0])
    assert r.Value.shape == (7, 5, 2)
    assert r.Value[5, 2].tolist() == pytest.approx([2.0, 2.0])
    assert r.ValueQuantity[5, 2].tolist() == pytest.approx([3.0, 3.0])
    others = np.ones((7, 5), bool)
    others[5, 2] = False
    assert not np.any(r.Value[others]) and not np.any(r.ValueQuantity[others])
    assert r.CamDir.tolist() == [0, 0, -1]


def test_depth_slices_and_tau():
    # Two particles in one pixel column, near and far, and one beyond Zmax.
    # Orthographic: the far slice is dimmed by exp(-w_near / Tau).
    tau = 1.5
    r = one_pixel_call(P=[[1.5, 1.5, -0.5], [1.5, 1.5, -1.5], [1.5, 1.5, -3.0]],
                       Hsml=[0.1, 0.1, 0.1], Mass=[1.0, 2.0, 5.0], Quantity=[10.0, 20.0, 99.0],
                       Zpixels=2, Tau=tau)
    att = math.exp(-1.0 / tau)
    val_map = 2 * att + 1
    assert r.Value[1, 1].tolist() == pytest.approx([val_map, 3.0], rel=1e-6)
    assert r.ValueQuantity[1, 1].tolist() == pytest.approx(
        [(2 * 20 * att + 10) / val_map, 50 / 3], rel=1e-6)


@pytest.mark.parametrize("isolated", [False, True], ids=["in-process", "isolated"])
def test_copies_unless_in_place(isolated):
    rng = np.random.default_rng(5)
    pos = rng.random((50, 3), dtype=np.float32)
    pos_before = pos.copy()
    hsml = np.zeros(50, dtype=np.float32)
    cam_dir = np.array([0, 0, -2], dtype=np.float32)
    value = np.full((8, 8, 2), -1.0, dtype=np.float32)
    args = dict(P=pos, Hsml=hsml, DesDensNgb=4, CamDir=cam_dir, Value=value,
                Xmin=-0.5, Xmax=1.5, Ymin=-0.5, Ymax=1.5, Zmin=-1, Zmax=2, isolated=isolated)

    r = raw.call(**args)
    assert np.all(hsml == 0) and cam_dir.tolist() == [0, 0, -2] and np.all(value == -1)
    assert np.all(r.Hsml > 0) and r.CamDir.tolist() == [0, 0, -1] and r.Value.sum() > 0
    np.testing.assert_array_equal(r.P, pos_before)
    for mine, theirs in ((pos, r.P), (hsml, r.Hsml), (cam_dir, r.CamDir), (value, r.Value)):
        assert not np.shares_memory(mine, theirs)

    r2 = raw.call(in_place=True, **args)
    assert r2.Hsml is hsml and r2.Value is value and r2.P is pos
    np.testing.assert_array_equal(hsml, r.Hsml)
    assert cam_dir.tolist() == [0, 0, -1]
    np.testing.assert_allclose(value, r.Value, rtol=1e-6)
    np.testing.assert_array_equal(pos, pos_before)  # order restored, values untouched


@pytest.mark.parametrize("bad, why", [
    (np.zeros(50), "float64"),
    (np.zeros(100, dtype=np.float32)[::2], "not contiguous"),
    ([0.0] * 50, "list"),
])
def test_in_place_refuses_arrays_it_would_have_to_copy(bad, why):
    pos = np.random.default_rng(6).random((50, 3), dtype=np.float32)
    with pytest.raises(TypeError, match="Hsml"):
        raw.call(P=pos, Hsml=bad, in_place=True, FlagHsmlOnly=1)


def test_float64_input_is_converted_not_truncated_in_shape():
    pos = np.random.default_rng(7).random((30, 3))  # float64, as most callers have
    r = raw.call(P=pos, DesDensNgb=3, FlagHsmlOnly=1)
    assert r.P.dtype == np.float32
    np.testing.assert_array_equal(r.P, pos.astype(np.float32))


class TestLibraryLookup:
    def test_setting_that_names_no_file_is_an_error(self, monkeypatch, tmp_path):
        missing = tmp_path / "nowhere.so"
        monkeypatch.setenv("VANTORIX_LIBRARY", str(missing))
        with pytest.raises(vantorix.LibraryNotFoundError, match="nowhere.so"):
            vantorix.library_path()

    def test_error_lists_every_place_searched(self, monkeypatch, tmp_path):
        monkeypatch.delenv("VANTORIX_LIBRARY", raising=False)
        monkeypatch.setattr(_lib, "_here", str(tmp_path / "pkg" / "vantorix"))
        with pytest.raises(vantorix.LibraryNotFoundError) as err:
            vantorix.library_path()
        msg = str(err.value)
        assert str(tmp_path / "pkg" / "vantorix" / "libvantorix.so") in msg
        assert str(tmp_path / "build" / "libvantorix.so") in msg
        assert "VANTORIX_LIBRARY" in msg

    @pytest.mark.parametrize("where", ["beside", "build"])
    def test_search_order(self, monkeypatch, tmp_path, where):
        pkg = tmp_path / "python" / "vantorix"
        pkg.mkdir(parents=True)
        (tmp_path / "build").mkdir()
        beside, build = pkg / "libvantorix.so", tmp_path / "build" / "libvantorix.so"
        build.write_bytes(b"")
        if where == "beside":
            beside.write_bytes(b"")
        monkeypatch.delenv("VANTORIX_LIBRARY", raising=False)
        monkeypatch.setattr(_lib, "_here", str(pkg))
        assert vantorix.library_path() == str(beside if where == "beside" else build)
        monkeypatch.setenv("VANTORIX_LIBRARY", str(build))
        assert vantorix.library_path() == str(build)  # the setting comes first

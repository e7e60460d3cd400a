"""Notebook display and plotting of an Image: the picture the command line draws."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib import colors  # noqa: E402

import vantorix  # noqa: E402


@pytest.fixture(scope="module")
def img():
    rng = np.random.default_rng(4)
    pos = rng.normal(scale=0.3, size=(500, 3))
    q = pos[:, 0] * 10  # signed: a velocity-like quantity
    return vantorix.render(pos, mass=1.0 / 500, quantity=q, resolution=40,
                           extent=(-2, 2, -3, 3), depth=(-5, 5))


def test_repr_png_is_a_picture_and_leaves_no_figure_open(img):
    before = plt.get_fignums()
    data = img._repr_png_()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(data) > 2000
    assert plt.get_fignums() == before


def test_plot_draws_the_channel_with_a_labelled_colour_bar(img):
    fig, ax = plt.subplots()
    try:
        assert img.plot(ax=ax) is ax
        (im,) = ax.get_images()
        arr = np.asarray(im.get_array())
        full = img.weight > 0
        assert full.any() and (~full).any()
        np.testing.assert_allclose(arr[full], img.weight[full], rtol=1e-6)
        assert isinstance(im.norm, colors.LogNorm)
        assert np.all(arr[~full] < im.norm.vmin)  # empty pixels take the bottom colour
        assert tuple(im.get_extent()) == pytest.approx(img.extent)
        cbar = im.colorbar
        assert cbar is not None and cbar.ax.get_ylabel()
        assert cbar.ax.get_ylabel() == f"surface density [{img.weight_unit}]"
    finally:
        plt.close(fig)


def test_plot_quantity_masks_empty_pixels_and_goes_linear_for_signed_values(img):
    fig, ax = plt.subplots()
    try:
        img.plot(ax=ax, channel="quantity")
        (im,) = ax.get_images()
        arr = np.ma.masked_invalid(np.asarray(im.get_array(), dtype=float))
        empty = img.weight <= 0
        assert empty.any() and np.all(np.ma.getmaskarray(arr)[empty])
        np.testing.assert_allclose(arr[~empty], img.quantity[~empty], rtol=1e-6)
        assert not isinstance(im.norm, colors.LogNorm)  # a log scale would hide half of it
        assert im.norm.vmin == pytest.approx(-im.norm.vmax)  # centred on zero
        assert "quantity" in im.colorbar.ax.get_ylabel()
    finally:
        plt.close(fig)


def test_plot_without_axes_makes_a_figure_and_takes_linear_scale(img):
    ax = img.plot(log=False)
    try:
        (im,) = ax.get_images()
        assert not isinstance(im.norm, colors.LogNorm)
    finally:
        plt.close(ax.figure)


@pytest.mark.parametrize("kw, words", [
    (dict(channel="mass"), "channel"),
    (dict(vrange=(1.0, 0.5)), "lo < hi"),
    (dict(vrange=(0.0, 1.0)), "positive"),
    (dict(cmap="no-such-map"), "colour map"),
])
def test_plot_refuses_bad_requests(img, kw, words):
    with pytest.raises(ValueError, match=words):
        img.plot(**kw)
    plt.close("all")


def test_perspective_weight_is_drawn_as_the_command_line_draws_it():
    from vantorix.cli import pictures
    pos = np.random.default_rng(8).normal(scale=0.3, size=(400, 3))
    cam = vantorix.Camera(position=(0.0, 0.0, 3.0), direction=(0.0, 0.0, -1.0), fov=35.0)
    pimg = vantorix.render(pos, mass=1.0 / 400, camera=cam, resolution=32)
    fig, ax = plt.subplots()
    try:
        pimg.plot(ax=ax, channel="weight_attenuated")
        (im,) = ax.get_images()
        arr = np.asarray(im.get_array())
        cli_data, _ = pictures.picture_data(pimg, "weight", True)
        full = pimg.weight_attenuated > 0
        np.testing.assert_allclose(arr[full], cli_data[full], rtol=1e-6)
        assert pimg.weight_unit in im.colorbar.ax.get_ylabel()
    finally:
        plt.close(fig)


def test_empty_picture_says_so_as_the_command_line_does(img):
    with pytest.warns(UserWarning, match="empty"):
        empty = vantorix.render(np.zeros((1, 3)) + 50.0, mass=1.0, hsml=0.1, resolution=16,
                                extent=(-2, 2, -2, 2))
    fig, ax = plt.subplots()
    try:
        empty.plot(ax=ax)
        (im,) = ax.get_images()
        assert [t.get_text() for t in ax.texts] == ["0 at every pixel"]
        assert [t.get_text() for t in im.colorbar.ax.get_yticklabels()] == ["0"]
    finally:
        plt.close(fig)


def test_side_by_side_panels_keep_their_labels_apart(img):
    fig, (a, b) = plt.subplots(1, 2, figsize=(7, 3))
    try:
        img.plot(ax=a)
        img.plot(ax=b)
        fig.canvas.draw()
        r = fig.canvas.get_renderer()
        bar_label = a.get_images()[0].colorbar.ax.yaxis.label.get_window_extent(r)
        right_panel = b.get_tightbbox(r)  # its tick labels and y label
        assert bar_label.x1 < right_panel.x0
    finally:
        plt.close(fig)


def test_the_default_colour_range_tops_out_at_the_brightest_pixel():
    # a halo's centre, far above the 99.8th percentile, keeps its colour
    from vantorix.pipeline.plot import colour_scale
    w = np.full((50, 50), 1.0)
    w[25, 25] = 1e4
    assert colour_scale(w, log=True, additive=True).hi == 1e4
    assert colour_scale(w, log=False, additive=True).hi == 1e4
    q = np.linspace(0.0, 1.0, 2500).reshape(50, 50)
    q[0, 0] = 1e6  # a mean quantity on a linear scale: one extreme pixel does not set it
    assert colour_scale(q, log=False).hi < 2.0


@pytest.mark.parametrize("size", [16, 64, 200])
def test_a_long_colour_bar_label_stays_inside_the_picture(size):
    from vantorix.cli import pictures
    data = np.random.default_rng(1).uniform(0.1, 10.0, (size, size))
    label = "attenuated surface density [10¹⁰ M☉/h / (cMpc/h)²]"
    _, fig, _ = pictures._picture(data, (0, 1, 0, 1), label=label)
    try:
        fig.canvas.draw()
        r = fig.canvas.get_renderer()
        (cax,) = [ax for ax in fig.axes if "density" in ax.get_ylabel()]
        box = cax.yaxis.label.get_window_extent(r)
        W, H = fig.canvas.get_width_height()
        assert 0 <= box.y0 and box.y1 <= H and box.x1 <= W, (box, W, H)
        assert "M☉/h" in cax.get_ylabel()
    finally:
        plt.close(fig)

"""Pictures: one channel as a PNG with matplotlib, its labels and colour scale."""

from __future__ import annotations

import math
from dataclasses import replace

import numpy as np

from ..pipeline import plot
# The API's pictures (Image.plot) and these share one colour scale and one drawing.
from ..pipeline.plot import ColourScale, colour_scale, default_cmap, signed  # noqa: F401
from ..pipeline.units import MASS_WEIGHTS, ImageUnits
from . import args as A
from .errors import CliError, UsageError
from .outputs import written

#: What a picture shows.
CHANNELS = ("weight", "quantity")

BACKGROUND = "#0d0d12"
FOREGROUND = "#e8e8ee"


def colour_map(name):
    """:func:`vantorix.plot.colour_map` with the command line's message, off screen."""
    import matplotlib
    matplotlib.use("Agg", force=False)
    try:
        return plot.colour_map(name)
    except ValueError:
        raise CliError(f"--cmap {name}: no such matplotlib colour map") from None



def add_options(p, frames=False):
    """The options of how pictures look, one block for `vantorix render` (a .png)
    and `vantorix movie` (its frames, ``frames``)."""
    what = "the frames show" if frames else "the .png shows: weight or quantity"
    p.add_argument("--channel", choices=CHANNELS, default=None,
                   help=f"what {what} (default quantity when --quantity is given)")
    p.add_argument("--cmap", default=None, metavar="NAME", help="matplotlib colour map")
    p.add_argument("--linear", action="store_true", help="linear colour scale instead of log")
    p.add_argument("--range", nargs=2, type=A.finite_float, metavar=("LO", "HI"),
                   help="values at the ends of the colour scale" + (", for every frame" if frames else "")
                   + " (default: the brightest pixel at the top, the 0.5th percentile at the"
                     " bottom, at most six decades below on a log scale; a mean quantity on a"
                     " linear scale up to its 99.8th percentile)")
    p.add_argument("--bare", action="store_true",
                   help="frames are the coloured image alone, NX by NY pixels (a series still"
                        " writes its time in the corner)" if frames else
                        ".png: the coloured image alone, exactly NX by NY pixels")
    p.add_argument("--title", default=None,
                   help="title above every frame" if frames else ".png: title above the picture")


def check_options(args, prog, cmap=True) -> str:
    """The checks of :func:`add_options`' options before any work; returns the
    channel shown. ``cmap`` False leaves --cmap unchecked (no picture is drawn)."""
    def usage(message):
        return UsageError(f"{prog}: error: {message} (see {prog} --help)")

    channel = args.channel or ("quantity" if args.quantity else "weight")
    if channel == "quantity" and not args.quantity:
        raise usage("--channel quantity needs --quantity NAME")
    if cmap and args.cmap:
        colour_map(args.cmap)
    if args.range and not args.range[1] > args.range[0]:
        raise usage("--range needs LO < HI")
    if args.range and not args.linear and args.range[0] <= 0:
        raise usage(f"--range {args.range[0]:g} {args.range[1]:g}: a log scale needs positive"
                    f" ends (or add --linear)")
    return channel


def _picture(data, extent, *, label, xlabel="x", ylabel="y", title=None, cmap="magma",
             log=True, vrange=None, bare=False, mask=None, note=None, axes=True):
    """The picture of one channel: (rgba, None, None) when bare (row 0 at the bottom),
    else (None, figure, (axes, image))."""
    import matplotlib
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    data = np.asarray(data, dtype=np.float64)
    cm = colour_map(cmap)
    ny, nx = data.shape
    if bare:
        shown, norm, cm, _ = plot.scale(data, log, vrange, mask, cm, BACKGROUND)
        return cm(norm(np.ma.masked_invalid(shown))), None, None
    scale = math.ceil(256 / max(nx, ny)) if max(nx, ny) < 256 else 1  # room for labels
    w, h = nx * scale, ny * scale
    label, size = bar_label(label, h)
    wide = 14 if "\n" in label else 0  # a second line beside the bar
    left, right, bottom, top = (78, 118 + wide, 58, 44 if title else 18) if axes else \
        (18, 118 + wide, 18, 44 if title else 18)
    fig = plt.figure(figsize=((left + w + right) / DPI, (bottom + h + top) / DPI), dpi=DPI,
                     facecolor=BACKGROUND)
    W, H = left + w + right, bottom + h + top
    ax = fig.add_axes((left / W, bottom / H, w / W, h / H))
    ax.set_facecolor(BACKGROUND)
    cax = fig.add_axes(((left + w + 12) / W, bottom / H, 16 / W, h / H))
    im, cb = plot.draw(ax, data, extent, label=label, cmap=cm, log=log, vrange=vrange,
                       mask=mask, background=BACKGROUND, cax=cax, text_colour=FOREGROUND)
    for spine in ax.spines.values():
        spine.set_color("#55556a")
    if axes:
        ax.tick_params(colors=FOREGROUND, labelsize=9, direction="out")
        ax.set_xlabel(xlabel, color=FOREGROUND, fontsize=10)
        ax.set_ylabel(ylabel, color=FOREGROUND, fontsize=10)
    else:
        ax.set_xticks([])
        ax.set_yticks([])
    if title:
        ax.set_title(title, color=FOREGROUND, fontsize=11, pad=8, loc="left")
    if note:
        ax.text(0.985, 0.015, note, transform=ax.transAxes, ha="right", va="bottom",
                color=FOREGROUND, fontsize=8,
                bbox=dict(facecolor=BACKGROUND, alpha=0.6, edgecolor="none", pad=2))
    cb.outline.set_edgecolor("#55556a")
    cb.ax.tick_params(colors=FOREGROUND, labelsize=9, which="both")
    cb.set_label(label, color=FOREGROUND, fontsize=size)
    return None, fig, (ax, im)


DPI = 100
LABEL_SIZE = 10


def _text_length(text, size) -> float:
    """Length in pixels of the longest line of *text* at *size* points."""
    from matplotlib.textpath import TextPath
    return max(TextPath((0, 0), line, size=size).get_extents().width
               for line in text.split("\n")) * DPI / 72


def bar_label(label, height):
    """(label, font size) that fit beside a colour bar *height* pixels tall: the label
    as it is, else broken before its unit onto a second line, else in smaller type."""
    room = height - 4
    if not label or _text_length(label, LABEL_SIZE) <= room:
        return label, LABEL_SIZE
    if " [" in label:
        label = label.replace(" [", "\n[", 1)
    length = _text_length(label, LABEL_SIZE)
    return label, (LABEL_SIZE if length <= room else max(5.0, LABEL_SIZE * room / length))


_shown = plot.shown_values


def save_picture(path, data, extent, **kw):
    """Write one channel as a PNG.

    *data* is (NY, NX) with row 0 at the bottom; *mask* marks the pixels that hold a
    value (the others are drawn in the background colour). The image keeps one screen
    pixel (or an integer multiple, for small images) per image pixel; *bare* writes the
    coloured image alone at exactly NX by NY pixels; *axes* False leaves out the ticks
    and axis labels (a perspective view has no length scale across it).
    """
    import matplotlib.pyplot as plt
    rgba, fig, _ = _picture(data, extent, **kw)
    try:
        with written(path) as f:
            if fig is None:
                plt.imsave(f, rgba[::-1], format="png")
            else:
                fig.savefig(f, format="png", dpi=DPI, facecolor=BACKGROUND)
    finally:
        if fig is not None:
            plt.close(fig)


def _canvas_rgb(fig):
    fig.canvas.draw()
    return np.asarray(fig.canvas.buffer_rgba())[..., :3].copy()


def _fit(rgb, ny, nx):
    """Exactly ny by nx pixels (a figure's size in inches may round a pixel off)."""
    rgb = np.pad(rgb, ((0, max(0, ny - rgb.shape[0])), (0, max(0, nx - rgb.shape[1])), (0, 0)))
    return rgb[:ny, :nx]


def _bare_rgb(rgba):
    return (np.asarray(rgba)[::-1, :, :3] * 255).round().astype(np.uint8)


def _corner_figure(rgb, text):
    import matplotlib.pyplot as plt
    ny, nx = rgb.shape[:2]
    fig = plt.figure(figsize=(nx / DPI, ny / DPI), dpi=DPI)
    fig.figimage(rgb, resize=False)
    label = fig.text(6 / nx, 1 - 6 / ny, text, ha="left", va="top", color=FOREGROUND,
                     fontsize=10, bbox=dict(facecolor=BACKGROUND, alpha=0.6, edgecolor="none",
                                            pad=2))
    return fig, label


def picture_rgb(data, extent, *, corner_text=None, **kw) -> np.ndarray:
    """The picture :func:`save_picture` writes, as (height, width, 3) uint8 pixels, row
    0 at the top. *corner_text* is written in the top left corner of a bare picture."""
    import matplotlib.pyplot as plt
    rgba, fig, _ = _picture(data, extent, **kw)
    if fig is None:
        rgb = _bare_rgb(rgba)
        if not corner_text:
            return rgb
        fig, _ = _corner_figure(rgb, corner_text)
    try:
        out = _canvas_rgb(fig)
    finally:
        plt.close(fig)
    return _fit(out, *rgba.shape[:2]) if rgba is not None else out


class PictureFrames:
    """Pictures of many frames on one colour scale: what :func:`picture_rgb` draws,
    with the figure (axes, colour bar, labels) built once and only the image and the
    texts changed from frame to frame.

    *kw* are :func:`picture_rgb`'s options, fixed for every frame; ``vrange`` must be
    given, and whether there is a title must not change.
    """

    def __init__(self, **kw):
        if kw.get("vrange") is None:
            raise ValueError("PictureFrames needs a fixed vrange")
        self.kw = kw
        self.fig = None
        self.handles = None
        self.label = None

    def __call__(self, data, extent, *, mask=None, title=None, corner_text=None) -> np.ndarray:
        kw = self.kw
        if self.fig is None:
            rgba, fig, handles = _picture(data, extent, mask=mask, title=title, **kw)
            if fig is None:  # bare
                rgb = _bare_rgb(rgba)
                if corner_text is None:
                    return rgb
                fig, self.label = _corner_figure(rgb, corner_text)
            self.fig, self.handles, self._title = fig, handles, bool(title)
        elif self.handles is None:  # bare
            rgba, _, _ = _picture(data, extent, mask=mask, title=title, **kw)
            rgb = _bare_rgb(rgba)
            if self.label is None:
                return rgb
            self.fig.images[0].set_data(rgb)
            self.label.set_text(corner_text or "")
        else:
            if bool(title) != self._title:
                raise ValueError("every frame has a title, or none does")
            ax, im = self.handles
            log = kw.get("log", True)
            lo = kw["vrange"][0]
            im.set_data(_shown(np.asarray(data, dtype=np.float64), mask, log, lo))
            im.set_extent(extent)
            if title:
                ax.set_title(title, color=FOREGROUND, fontsize=11, pad=8, loc="left")
        out = _canvas_rgb(self.fig)
        if self.handles is None:
            ny, nx = np.shape(data)[:2]
            out = _fit(out, ny, nx)
        return out

    def close(self):
        import matplotlib.pyplot as plt
        if self.fig is not None:
            plt.close(self.fig)
            self.fig = None


def weight_unit(snap, weight=None, volume=False):
    """Unit of the weight channels: what was deposited (the mass, or the field *weight*)
    per area (in perspective at each particle's depth; a slice's: per *volume*), '' when
    the snapshot does not say."""
    return replace(ImageUnits.of_snapshot(snap, weight), volume=volume).weight_label


def weight_label(snap, attenuated, weight=None, volume=False):
    """The weight channel: surface density, or the deposited field per unit area (a
    slice's: density, or the field per unit *volume*)."""
    unit = weight_unit(snap, weight, volume)
    if volume:
        what = "density" if weight in MASS_WEIGHTS else f"{weight} per unit volume"
    else:
        what = "surface density" if weight in MASS_WEIGHTS else f"{weight} per unit area"
    return ("attenuated " if attenuated else "") + what + (f" [{unit}]" if unit else "")


def quantity_label(snap, name, attenuated, weight=None):
    u = snap.unit(name)
    mean = "mean" if weight in MASS_WEIGHTS else f"{weight}-weighted mean"
    return f"{mean} {name}{', attenuated' if attenuated else ''}{f' [{u}]' if u else ''}"


def picture_data(img, channel, attenuated):
    """(data, mask) of the channel a picture shows (see :func:`vantorix.plot.channel_data`)."""
    return plot.channel_data(img, channel + ("_attenuated" if attenuated else ""))


def camera_note(cam, length_unit=""):
    pos = ", ".join(f"{c:.3g}" for c in cam.position)
    return (f"camera at ({pos}){(' ' + length_unit) if length_unit else ''},"
            f" field of view {math.degrees(2 * cam.fov_x):.0f}°")

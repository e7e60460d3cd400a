"""Pictures: one channel as a PNG with matplotlib, its labels and colour scale."""

from __future__ import annotations

import math

import numpy as np

from .errors import CliError

BACKGROUND = "#0d0d12"
FOREGROUND = "#e8e8ee"


def signed(data, mask=None):
    """True when the shown values change sign (a velocity component, say)."""
    v = data if mask is None else data[mask]
    v = v[np.isfinite(v)]
    return bool(v.size) and v.min() < 0 < v.max()


class ColourScale:
    """The ends of a picture's colour scale; *empty* when no shown pixel holds anything
    but 0, which the bar then says instead of inventing a range."""

    def __init__(self, lo, hi, log, empty=False):
        self.lo, self.hi, self.log, self.empty = lo, hi, log, empty


def colour_scale(data, log, vrange=None, mask=None, additive=False):
    """The colour scale: the asked range, or robust percentiles of the data.

    A log scale spans at most six decades below the top, so that a few empty or nearly
    empty pixels do not wash the picture out; with no positive value it is linear. For an
    *additive* map (a weight: mass per area) the low end of a log scale is where the
    faintest pixels holding 0.5% of the map's total end, so that the wide faint rim an
    island's kernels leave around it does not squeeze its structure into the top decade.
    """
    if vrange is not None:
        return ColourScale(float(vrange[0]), float(vrange[1]), log)
    v = data[np.isfinite(data)] if mask is None else data[mask & np.isfinite(data)]
    if not np.any(v != 0):
        return ColourScale(0.0, 0.0, False, empty=True)
    if log and not np.any(v > 0):
        log = False
    if log:
        v = v[v > 0]
    hi = float(np.percentile(v, 99.8))
    lo = float(np.percentile(v, 0.5))
    if log and additive:
        s = np.sort(v.astype(np.float64))
        total = np.cumsum(s)
        lo = max(lo, float(s[min(np.searchsorted(total, 0.005 * total[-1]), len(s) - 1)]))
    if log:
        hi = hi if hi > 0 else float(v.max())
        lo = max(lo, hi * 1e-6)
        if lo >= hi:
            lo, hi = hi / 10, hi * 10
    elif lo < 0 < hi:  # signed: centre the scale on zero
        lo, hi = -max(-lo, hi), max(-lo, hi)
    elif lo >= hi:
        lo, hi = lo - 0.5 * abs(lo or 1), hi + 0.5 * abs(hi or 1)
    return ColourScale(lo, hi, log)


def _tick_text(v, sci):
    e = math.floor(math.log10(v) + 1e-9)
    if not sci:
        return f"{v:g}"
    mant = v / 10 ** e
    return f"$10^{{{e}}}$" if abs(mant - 1) < 1e-6 else f"${mant:g}\\times10^{{{e}}}$"


def _log_ticks(cb, lo, hi):
    """Labels at 1, 2, 5 times powers of ten when the scale spans few decades; plain
    numbers when every label is short, powers of ten otherwise."""
    from matplotlib import ticker
    decades = math.log10(hi / lo)
    subs = (1.0,) if decades > 3.5 else (1.0, 3.0) if decades > 1.8 else (1.0, 2.0, 5.0)
    sci = hi >= 1e4 or lo < 1e-2
    cb.ax.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=subs))
    cb.ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: _tick_text(v, sci)))
    cb.ax.yaxis.set_minor_formatter(ticker.NullFormatter())


def colour_map(name):
    import matplotlib
    matplotlib.use("Agg", force=False)
    try:
        return matplotlib.colormaps[name].copy()
    except KeyError:
        raise CliError(f"--cmap {name}: no such matplotlib colour map") from None


def _picture(data, extent, *, label, xlabel="x", ylabel="y", title=None, cmap="magma",
             log=True, vrange=None, bare=False, mask=None, note=None, axes=True):
    """The picture of one channel: (rgba, None, None) when bare (row 0 at the bottom),
    else (None, figure, (axes, image))."""
    import matplotlib
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    from matplotlib import colors

    data = np.asarray(data, dtype=np.float64)
    if log and vrange is None and np.any((data if mask is None else data[mask]) < 0):
        log = False  # a signed quantity: a log scale would hide half of it
    cscale = colour_scale(data, log, vrange, mask, additive=mask is None)
    lo, hi, log = cscale.lo, cscale.hi, cscale.log
    cm = colour_map(cmap)
    if cscale.empty:  # one colour and one tick: there is nothing to scale
        cm = colors.ListedColormap([cm(0.0)])
        lo, hi = -1.0, 1.0
    norm = colors.LogNorm(lo, hi, clip=False) if log else colors.Normalize(lo, hi, clip=False)
    shown = _shown(data, mask, log, lo)
    cm.set_bad(BACKGROUND)
    cm.set_under(cm(0.0))
    cm.set_over(cm(1.0))
    ny, nx = data.shape
    if bare:
        return cm(norm(np.ma.masked_invalid(shown))), None, None
    scale = math.ceil(256 / max(nx, ny)) if max(nx, ny) < 256 else 1  # room for labels
    w, h = nx * scale, ny * scale
    left, right, bottom, top = (78, 118, 58, 44 if title else 18) if axes else \
        (18, 118, 18, 44 if title else 18)
    fig = plt.figure(figsize=((left + w + right) / DPI, (bottom + h + top) / DPI), dpi=DPI,
                     facecolor=BACKGROUND)
    W, H = left + w + right, bottom + h + top
    ax = fig.add_axes((left / W, bottom / H, w / W, h / H))
    ax.set_facecolor(BACKGROUND)
    im = ax.imshow(shown, origin="lower", extent=extent, cmap=cm, norm=norm,
                   interpolation="nearest", aspect="auto")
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
    if cscale.empty:
        ax.text(0.5, 0.5, "0 at every pixel", transform=ax.transAxes, ha="center",
                va="center", color=FOREGROUND, fontsize=10)
    if note:
        ax.text(0.985, 0.015, note, transform=ax.transAxes, ha="right", va="bottom",
                color=FOREGROUND, fontsize=8,
                bbox=dict(facecolor=BACKGROUND, alpha=0.6, edgecolor="none", pad=2))
    cax = fig.add_axes(((left + w + 12) / W, bottom / H, 16 / W, h / H))
    cb = fig.colorbar(im, cax=cax, extend="neither")
    if cscale.empty:
        cb.set_ticks([0.0])
        cb.set_ticklabels(["0"])
    elif log:
        _log_ticks(cb, lo, hi)
    cb.outline.set_edgecolor("#55556a")
    cb.ax.tick_params(colors=FOREGROUND, labelsize=9, which="both")
    cb.set_label(label, color=FOREGROUND, fontsize=10)
    return None, fig, (ax, im)


DPI = 100


def _shown(data, mask, log, lo):
    """The values drawn: masked pixels NaN (background), on a log scale the empty ones
    just below its bottom."""
    shown = np.where(mask, data, np.nan) if mask is not None else np.array(data, dtype=np.float64)
    if log:
        shown = np.where(shown > 0, shown, lo * 0.5)
    return shown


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
        if fig is None:
            plt.imsave(path, rgba[::-1], format="png")
        else:
            fig.savefig(path, dpi=DPI, facecolor=BACKGROUND)
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None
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


def weight_unit(snap):
    """Unit of the weight channels, mass per area (in perspective at each particle's
    depth), '' when the snapshot does not say."""
    m, l = snap.unit("mass"), snap.unit("length")
    return f"{m} / ({l})²" if m and l else ""


def weight_label(snap, attenuated):
    unit = weight_unit(snap)
    what = "attenuated surface density" if attenuated else "surface density"
    return what + (f" [{unit}]" if unit else "")


def quantity_label(snap, name, attenuated):
    u = snap.unit(name)
    return f"mean {name}{', attenuated' if attenuated else ''}{f' [{u}]' if u else ''}"


def picture_data(img, channel, attenuated):
    """(data, mask) of the channel a picture shows."""
    w = img.weight_attenuated if attenuated else img.weight
    if channel == "weight":
        return w, None
    q = img.quantity_attenuated if attenuated else img.quantity
    return q, w > 0


def camera_note(cam, length_unit=""):
    pos = ", ".join(f"{c:.3g}" for c in cam.position)
    return (f"camera at ({pos}){(' ' + length_unit) if length_unit else ''},"
            f" field of view {math.degrees(2 * cam.fov_x):.0f}°")

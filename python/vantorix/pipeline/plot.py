"""Pictures of images: one channel on matplotlib axes with a labelled colour bar.

The command line's PNG files and :meth:`vantorix.Image.plot` draw through the same
functions here: the same colour limits, the same colour maps and the same masking of empty
pixels in a mean quantity.

The default colour range (``--range`` and ``vrange`` set another): the top is the brightest
pixel, so that no halo centre saturates, except on a linear scale of a mean quantity, whose
top is its 99.8th percentile (centred on zero when it changes sign); the bottom is the
0.5th percentile, on a log scale no lower than six decades below the top and, for a weight
map, where the faintest pixels holding 0.5% of its total end.
"""

from __future__ import annotations

import io
import math

import numpy as np

#: Channel names of an Image that can be drawn.
CHANNELS = ("weight", "weight_attenuated", "quantity", "quantity_attenuated")


def signed(data, mask=None) -> bool:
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
    # the brightest pixel on top (a halo's centre must not saturate), except for a mean
    # quantity on a linear scale, where one extreme pixel would flatten the rest
    hi = float(v.max()) if log or additive else float(np.percentile(v, 99.8))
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


def log_ticks(cb, lo, hi):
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
    """A copy of the named matplotlib colour map; ValueError for an unknown name."""
    import matplotlib
    try:
        return matplotlib.colormaps[name].copy()
    except KeyError:
        raise ValueError(f"{name!r} is not a matplotlib colour map") from None


def default_cmap(channel_kind, data=None, mask=None, *, is_signed=None) -> str:
    """magma for weights, inferno for a quantity, a diverging map for a signed one
    (``is_signed``, or from *data* where *mask* is set)."""
    if channel_kind == "weight":
        return "magma"
    if is_signed is None:
        is_signed = signed(data, mask)
    return "RdBu_r" if is_signed else "inferno"


def draw(ax, data, extent, *, label, cmap="magma", log=True, vrange=None, mask=None,
         background=None, cax=None, colorbar=True, text_colour=None):
    """Draw *data* ((NY, NX), row 0 at the bottom) on *ax* with a colour bar labelled
    *label*; returns (image artist, colour bar or None).

    *mask* marks the pixels that hold a value; the others show *background* (or stay
    transparent). A log scale with negative values falls back to a linear one, since it
    would hide half of a signed quantity; a picture that is 0 everywhere gets one colour,
    a bar with the one tick 0 and says so. The colour bar goes into *cax* when given,
    else beside *ax*.
    """
    shown, norm, cm, cscale = scale(data, log, vrange, mask, cmap, background)
    im = ax.imshow(shown, origin="lower", extent=extent, cmap=cm, norm=norm,
                   interpolation="nearest", aspect="auto" if cax is not None else "equal")
    if cscale.empty:
        ax.text(0.5, 0.5, "0 at every pixel", transform=ax.transAxes, ha="center",
                va="center", color=text_colour, fontsize=10)
    cb = None
    if colorbar:
        fig = ax.figure
        cb = fig.colorbar(im, cax=cax, ax=None if cax is not None else ax, extend="neither")
        if cscale.empty:
            cb.set_ticks([0.0])
            cb.set_ticklabels(["0"])
        elif cscale.log:
            log_ticks(cb, cscale.lo, cscale.hi)
        cb.set_label(label)
    return im, cb


def scale(data, log, vrange=None, mask=None, cmap="magma", background=None):
    """(values to show, norm, colour map, :class:`ColourScale`) of a picture: empty pixels
    of a log scale at its bottom colour, masked ones NaN in *background* (or
    transparent); a signed quantity gets a linear scale, since a log one would hide half
    of it."""
    from matplotlib import colors

    data = np.asarray(data, dtype=np.float64)
    if log and vrange is None and np.any((data if mask is None else data[mask]) < 0):
        log = False
    cscale = colour_scale(data, log, vrange, mask, additive=mask is None)  # a weight map
    lo, hi, log = cscale.lo, cscale.hi, cscale.log
    cm = colour_map(cmap) if isinstance(cmap, str) else cmap
    if cscale.empty:  # one colour and one tick: there is nothing to scale
        cm = colors.ListedColormap([cm(0.0)])
        lo, hi = -1.0, 1.0
    norm = colors.LogNorm(lo, hi, clip=False) if log else colors.Normalize(lo, hi, clip=False)
    shown = shown_values(data, mask, log, lo)
    if background is not None:
        cm.set_bad(background)
    else:
        cm.set_bad(alpha=0.0)
    cm.set_under(cm(0.0))
    cm.set_over(cm(1.0))
    return shown, norm, cm, cscale


def shown_values(data, mask, log, lo):
    """The values drawn: masked pixels NaN (background), on a log scale the empty ones
    just below its bottom *lo*."""
    shown = np.where(mask, data, np.nan) if mask is not None else np.array(data, dtype=np.float64)
    if log:
        shown = np.where(shown > 0, shown, lo * 0.5)
    return shown


def channel_data(img, channel):
    """(data, mask) of the channel a picture shows: *mask* marks the pixels where a mean
    quantity has a value (some weight was deposited), None for a weight."""
    if channel not in CHANNELS:
        raise ValueError(f"channel must be one of {', '.join(CHANNELS)}, got {channel!r}")
    attenuated = channel.endswith("_attenuated")
    w = np.asarray(img.weight_attenuated if attenuated else img.weight)
    if channel.startswith("weight"):
        return w, None
    return np.asarray(img.quantity_attenuated if attenuated else img.quantity), w > 0


def channel_label(img, channel) -> str:
    """What the numbers of *channel* are, for the colour bar."""
    attenuated = channel.endswith("_attenuated")
    units = getattr(img, "units", None)
    if channel.startswith("weight"):
        what, unit = "surface density", getattr(img, "weight_unit", "mass / length²")
        if units is not None and units.weight_name:
            what = f"{units.weight_name} per unit area"
    else:
        name = units.quantity_name if units is not None and units.quantity_name else "quantity"
        what, unit = f"mean {name}", units.quantity_label if units is not None else ""
    what += ", attenuated" if attenuated else ""
    return f"{what} [{unit}]" if unit else what


def plot_image(img, ax=None, channel="weight", log=True, *, cmap=None, vrange=None,
               label=None, colorbar=True):
    """Draw one channel of *img* on *ax* (default: new axes of a new pyplot figure).

    Returns the axes. A mean quantity is drawn only where some weight was deposited.
    A figure without a layout engine is given matplotlib's constrained layout, so that
    panels side by side keep their colour bars and labels apart. The colour range is
    the module's default (see :mod:`vantorix.pipeline.plot`) unless *vrange* is given.
    Orthographic images are drawn in the coordinates of :attr:`Image.extent` (world
    coordinates along the image axes, or offsets from :attr:`Image.centre`); perspective
    ones in tangent-plane units, without a length scale.
    """
    data, mask = channel_data(img, channel)
    if ax is not None and ax.figure.get_layout_engine() is None:
        # side by side, each panel's colour bar and labels keep out of the next panel
        ax.figure.set_layout_engine("constrained")
    if vrange is not None:
        vrange = (float(vrange[0]), float(vrange[1]))
        if not vrange[1] > vrange[0]:
            raise ValueError(f"vrange needs lo < hi, got {vrange}")
        if log and vrange[0] <= 0:
            raise ValueError(f"vrange {vrange}: a log scale needs positive ends (or log=False)")
    kind = "weight" if channel.startswith("weight") else "quantity"
    if ax is None:
        import matplotlib.pyplot as plt
        _, ax = plt.subplots(layout="constrained")
    draw(ax, data, img.extent, label=label if label is not None else channel_label(img, channel),
         cmap=cmap or default_cmap(kind, data, mask), log=log, vrange=vrange, mask=mask,
         colorbar=colorbar)
    if img.perspective:
        ax.set_xlabel("tangent-plane x")
        ax.set_ylabel("tangent-plane y")
    else:
        unit = f" [{img.length_unit}]" if getattr(img, "length_unit", "") else ""
        centre = getattr(img, "centre", None)
        if centre is not None:  # offsets from the point the picture is framed about
            where = ", ".join(f"{float(c):.4g}" for c in centre)
            ax.set_xlabel(f"x about ({where}){unit}")
            ax.set_ylabel(f"y about ({where}){unit}")
        else:
            ax.set_xlabel(axis_name(img.x_axis, "image x") + unit)
            ax.set_ylabel(axis_name(img.y_axis, "image y") + unit)
    return ax


def axis_name(axis, other: str) -> str:
    """'x', 'y' or 'z' for an image axis along a world axis ('-x' against it), else
    *other*."""
    a = np.asarray(axis, dtype=np.float64)
    k = int(np.argmax(np.abs(a)))
    if abs(abs(a[k]) - 1) > 1e-9:
        return other
    return ("" if a[k] > 0 else "-") + "xyz"[k]


def image_png(img, channel="weight", log=True, dpi=100) -> bytes:
    """PNG bytes of :func:`plot_image`, drawn off screen (no pyplot figure is left open)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(5.6, 4.4), dpi=dpi, layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    plot_image(img, ax, channel=channel, log=log)
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    return buf.getvalue()

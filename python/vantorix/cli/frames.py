"""A movie's frames as pictures: one colour scale for the whole movie (:class:`Look`,
from a few sample frames), what each frame shows (:class:`Shown`), and the painter
that turns it into pixels with the figure built once."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .pictures import (PictureFrames, colour_scale, default_cmap, picture_data, quantity_label,
                       signed, weight_label)


@dataclass
class Look:
    """How frames are coloured and labelled: one scale for the whole movie."""

    log: bool
    vrange: tuple
    cmap: str
    label: str
    title: str | None
    bare: bool


@dataclass
class Shown:
    """What one frame shows: the channel's values, the pixels that hold one, the extent."""

    data: np.ndarray
    mask: np.ndarray | None
    extent: tuple


def shown(img, channel, attenuated, extent=None):
    data, mask = picture_data(img, channel, attenuated)
    return Shown(np.asarray(data, dtype=np.float32), mask,
                 tuple(img.extent) if extent is None else tuple(extent))


def choose_look(args, channel, attenuated, snap, samples, volume=False):
    """The colour scale: --range, or the one that suits the sample frames pooled;
    *volume*: the frames are slices (a weight per unit volume)."""
    log = not args.linear
    if args.range:
        vrange = tuple(args.range)
    else:
        data = np.concatenate([s.data.ravel() for s in samples]) if samples else np.zeros(0)
        masks = [s.mask for s in samples]
        mask = None if any(m is None for m in masks) else \
            np.concatenate([m.ravel() for m in masks]) if masks else None
        if log and np.any((data if mask is None else data[mask]) < 0):
            log = False  # a signed quantity: a log scale would hide half of it
        scale = colour_scale(data, log, None, mask, additive=mask is None)
        log, vrange = scale.log, (scale.lo, scale.hi)
        if scale.empty:  # nothing but zeros in the samples: a plain 0..1 scale
            vrange = (0.0, 1.0)
    signed_data = any(signed(s.data, s.mask) for s in samples) or \
        (args.range is not None and args.range[0] < 0 < args.range[1])
    cmap = args.cmap or default_cmap(channel, is_signed=signed_data)
    label = (weight_label(snap, attenuated, volume=volume) if channel == "weight"
             else quantity_label(snap, args.quantity, attenuated))
    return Look(log, vrange, cmap, label, args.title, args.bare)


def painter(look, *, labels=("", ""), axes=False):
    """A function giving one frame's pixels, (height, width, 3) uint8, from what it
    shows; the figure around the images is built once for the whole movie."""
    pictures = PictureFrames(label=look.label, xlabel=labels[0], ylabel=labels[1],
                             cmap=look.cmap, log=look.log, vrange=look.vrange, bare=look.bare,
                             axes=axes)

    def paint(s: Shown, stamp=None):
        title = look.title
        if stamp and not look.bare:
            title = f"{title}    {stamp}" if title else stamp
        return pictures(s.data, s.extent, mask=s.mask, title=title,
                        corner_text=stamp if look.bare else None)
    paint.close = pictures.close
    return paint


def movie_frames(count, samples, rest):
    """Every frame's :class:`Shown` in order: the sampled ones (a dict by frame number,
    emptied as they are used) as they were rendered for the colour scale, the others
    from *rest*, a function of the frame numbers left that yields theirs in order."""
    others = iter(rest([i for i in range(count) if i not in samples]))
    for i in range(count):
        yield samples.pop(i) if i in samples else next(others)

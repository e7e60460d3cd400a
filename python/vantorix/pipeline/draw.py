"""The drawing stage: the lengths handed to the image stage (the sub-pixel
raise), the periodic copies the view reaches, the work estimate behind the
slow-image warning and the default mode, the library's image call, and the
:class:`Image` of its result."""

from __future__ import annotations

import warnings

import numpy as np

from .._binding import front, raw
from .._binding.mirror import PERSPECTIVE_WEIGHT
from ..periodic import copies as periodic_copies
from ..periodic import reach, view_shifts
from . import kept, passes
from .image import Image
from .view import offset_extent

#: Kernel evaluations above which render warns that it will take long.
KERNEL_WORK_WARNING = 1e10


class SlowRenderWarning(UserWarning):
    """An image that will take long to draw (see :func:`vantorix.render`)."""


class EmptyImageWarning(UserWarning):
    """An image in which nothing was drawn (see :func:`vantorix.render`)."""


def drawn_lengths(h, own, hmax, search_cap, keep_subpixel_mass, top=None):
    """(lengths handed to the image stage, its Hmax). ``top``: the largest raised
    length over every particle drawn (default: these)."""
    if not keep_subpixel_mass:
        return h, search_cap  # exactly what one call of the library would do
    hsml_used = passes.raised(h, own)
    if top is None:
        top = float(hsml_used.max(initial=0))
    return hsml_used, (search_cap if hmax is not None else float(max(search_cap, top)))


def drawn(pos, h, frame, view, hmax, search_cap, keep_subpixel_mass, kept_out=False):
    """One pass over particles at ``pos``: (lengths handed to the image
    stage, its Hmax, their largest or None, particles drawn, kernel
    evaluations), :func:`drawn_lengths` and the footprint count of each
    particle (or copy) at its own depth. ``kept_out``: raised lengths into
    an array kept between calls (:mod:`.kept`)."""
    # The footprints count the lengths capped at the image stage's Hmax. Raised
    # lengths under no given cap never exceed it (it is at least the largest of
    # them), so this pass need not know it: it caps at nothing.
    raised = keep_subpixel_mass
    cap = np.inf if raised and hmax is None else search_cap
    out = kept.arrays("raised", (len(pos),))[0] if raised and kept_out else None
    used, top, count, work = passes.drawn(pos, h, frame.camera, view.depth, cap, view.extent,
                                          view.pixel, view.size, view.tan_x, raised, out)
    if not raised:
        return h, search_cap, None, count, work  # exactly what one call of the library would do
    return used, (search_cap if hmax is not None else float(max(search_cap, top))), top, count, work


def copy_shifts(used, view, box, cap, reach_=None):
    """The copies of the cell the view reaches for footprints up to ``reach_``
    (default: these particles' own); the cell alone when the view draws no
    copies."""
    if not view.copies:
        return np.zeros((1, 3), dtype=np.int64)
    if reach_ is None:
        reach_ = reach(used, view, cap)
    return view_shifts(view, box, reach_)


def copies(pos, used, cap, view, box, shifts, reach_=None, head=False, make=None):
    """(index, shift, positions) of the particle copies the view may draw;
    ``reach_``: the largest footprint (default: these particles' own);
    ``head``: positions after the particles' own, ``make`` their array (see
    copies_seen)."""
    return periodic_copies.copies_seen(pos, used, box, view, shifts, cap, reach_, head=head,
                                       make=make)


def kept_positions(rows):
    """Positions of the particles and their copies in memory kept between
    calls (:mod:`.kept`)."""
    return kept.rows("positions and copies", rows, 3)[0]


def warn_if_slow(work, stacklevel):
    if work > KERNEL_WORK_WARNING:
        warnings.warn(f"this image evaluates the kernel about {work:.2g} times (particles close to "
                      f"the camera, or much larger than a pixel, cover many pixels each) and may "
                      f"take long; a larger near depth or a smaller hmax makes it cheaper, and "
                      f"Ctrl-C stops it", SlowRenderWarning, stacklevel=stacklevel + 1)


def call_library(view, k, pos, hsml, mass, quantity, cap, *, in_place, kernel_work, **call):
    """The library's image stage over lengths given, into image arrays kept
    between calls (:mod:`.kept`), as they are: the library clears both
    before it draws."""
    slots = view.slots(k)
    value, value_quantity = kept.arrays("image", (slots["Xpixels"], slots["Ypixels"], 2), 2)
    return raw.call_counted(P=pos, Hsml=hsml, Hmax=cap, FlagUseHsml=1, Mass=mass, Quantity=quantity,
                            Value=value, ValueQuantity=value_quantity, **slots, in_place=in_place,
                            own=("Value", "ValueQuantity"), kernel_work=kernel_work, **call)


def draw(particles, h, view, frame, k, hmax, search_cap, log, *, keep_subpixel_mass, box=None,
         **call) -> Image:
    """The image stage over smoothing lengths ``h``, raised to the sub-pixel
    bound unless ``keep_subpixel_mass`` is False; with ``box``, through the
    particles' periodic copies too."""
    p, m, q = particles.pos, particles.mass, particles.quantity
    hsml_used, draw_cap, top, in_view, work = drawn(p, h, frame, view, hmax, search_cap,
                                                    keep_subpixel_mass, kept_out=True)
    p_all, m_all, q_all, h_all = p, m, q, hsml_used
    index = ()
    if box is not None:
        reach_ = reach(hsml_used, view, draw_cap, top)
        # The positions for the library come as one array: the particles, then their copies.
        index, _, p_all = copies(p, hsml_used, draw_cap, view, box,
                                 copy_shifts(hsml_used, view, box, draw_cap, reach_), reach_,
                                 head=True, make=kept_positions)
    if len(index):
        n, nc = len(p), len(index)
        c = p_all[n:]
        used_c, cap_c, _, in_copies, work_c = drawn(c, front.gather(h, index), frame, view, hmax,
                                                    search_cap, keep_subpixel_mass)
        draw_cap = max(draw_cap, cap_c)
        in_view, work = in_view + in_copies, work + work_c
        # Kept between calls, so that the library's call finds the heap as the
        # plain render leaves it; an unset quantity stays the kept zeros.
        m_all, h_all = kept.rows("masses and lengths of copies", n + nc, count=2)
        front.copy(hsml_used, out=h_all[:n])
        front.copy(used_c, out=h_all[n:])
        whole_of = [(m_all, m)]
        if kept.is_zeros(q):
            q_all = kept.zeros(n + nc)
        else:
            q_all = kept.rows("quantities of copies", n + nc)[0]
            whole_of.append((q_all, q))
        for whole, own in whole_of:
            front.copy(own, out=whole[:n])
            front.gather(own, index, out=whole[n:])
        del c, used_c
    warn_if_slow(work, stacklevel=3)
    res = call_library(view, k, p_all, h_all, m_all, q_all, draw_cap,
                       in_place=len(index) > 0,  # arrays of our own: no copies of them
                       kernel_work=work, **call)
    return picture(res.Value, res.ValueQuantity, res.CamDir, view, h, hsml_used, in_view,
                   len(p), log + res.output, stacklevel=3, in_place=True)  # arrays of the call's own


def picture(value, vq, cam_dir, view, h, hsml_used, in_view, n, log, stacklevel,
            in_place=False) -> Image:
    """The Image of the library's Value and ValueQuantity (columns in the library's
    order), with a warning when nothing was drawn; ``in_place``: the channels are
    made in the memory of ``value`` and ``vq``, which nothing else holds."""
    camera, lib = view.camera, view.lib
    scale = 1 / PERSPECTIVE_WEIGHT if camera.perspective else 1.0
    # Rows [iy][ix] of the library's [ix][iy] planes, its columns in the picture's order.
    if in_place:
        (w_att, w), (q_att, q) = front.picture_in_place(value, lib.flip_x, scale, second=vq)
    else:
        w_att, w = front.picture_channels(value, lib.flip_x, scale)  # attenuated, plain
        q_att, q = front.picture_channels(vq, lib.flip_x)
    img = Image(weight=w, weight_attenuated=w_att, quantity=q, quantity_attenuated=q_att,
                extent=offset_extent(view), pixel_size=view.pixel,
                perspective=camera.perspective, camera=camera,
                direction=np.asarray(cam_dir).astype(np.float64), x_axis=lib.x_axis,
                y_axis=lib.y_axis, depth=(view.zmin, view.zmax), slices=view.nz,
                tau=view.tau, hsml=h, hsml_used=hsml_used, particles_in_view=in_view,
                log=log, centre=camera.centre)
    if not img.weight.any():
        warnings.warn(f"the image is empty: {in_view} of {n} particles fall in its extent and "
                      f"depth range" + (", and none of them added any weight" if in_view else ""),
                      EmptyImageWarning, stacklevel=stacklevel + 1)
    return img

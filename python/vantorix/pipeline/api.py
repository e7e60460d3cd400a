"""The public functions: :func:`render` as its stages in order (inputs,
search setup, frame and view, smoothing lengths, drawing), and
:func:`smoothing_lengths` (:mod:`.lengths`)."""

from __future__ import annotations

import numpy as np

from .._binding import front
from . import bounded
from . import draw as draw_stage
from . import inputs, lengths, passes
from . import slice as slice_stage
from . import view as view_stage
from .image import Image
from .lengths import smoothing_lengths
from .units import ImageUnits, strip, with_units

__all__ = ["render", "smoothing_lengths"]


def render(pos, mass, quantity=None, hsml=None, camera=None, extent=None, resolution=256,
           depth=None, slices=None, tau=np.inf, n_neighbours=32, hmax=None, *, box=None,
           copies=None, slice=None, keep_subpixel_mass=True, verbose=False, progress=None,
           isolated=None) -> Image:
    """Render particles as the camera sees them.

    Inputs may be unyt arrays (as yt and swiftsimio give them): lengths (``hsml``,
    ``extent``, ``depth``, ``box``, ``hmax``) are then taken in the unit of ``pos``, and
    the Image's channels are unyt arrays, the weights in mass's unit over pos's squared
    and the quantity in its own (see :func:`render_snapshot` for a snapshot's units).

    Args:
        pos: (N, 3) positions (length unit of your choice).
        mass: (N,) masses, or one mass for all; zero or positive
            (ValueError names the first negative one, as the command line
            does for a snapshot's Masses).
        quantity: (N,) quantity whose weighted mean is imaged, or one value;
            default 0.
        hsml: (N,) smoothing lengths, or one for all; zeros (and None:
            all) are computed from the ``n_neighbours``-th nearest neighbour.
        camera: a :class:`Camera`; default looks down -z orthographically.
        extent: orthographic only: (xmin, xmax, ymin, ymax) in WORLD
            coordinates along the image axes: looking down -z, the x and y
            range drawn, wherever the camera stands; for a camera framed about
            a centre (:meth:`Camera.face_on`, :meth:`Camera.edge_on`,
            ``Camera(centre=...)``) offsets from it along the image axes, and by
            default the square of its ``radius`` about it. In any view a point p lies at (p . x_axis,
            p . y_axis) of :meth:`Camera.frame`, so the region of width w
            about the point looked at, t, is (t . x_axis - w/2, t . x_axis
            + w/2, t . y_axis - w/2, t . y_axis + w/2). (Earlier versions
            measured it from the camera position.) Default: the particles'
            projected box plus 5% of its size on each side.
        resolution: nx, or (nx, ny). Pixels are square: with nx alone the
            height follows from the extent (perspective: from the vertical
            field of view, or square); a pair must agree with it to a pixel.
        depth: (near, far) along the viewing direction, from the camera;
            particles outside are not drawn. Default: the particles' range
            (perspective: from the camera to the farthest particle).
        slices: number of depth slices; default 1 when ``tau`` is infinite,
            else 32.
        tau: attenuation scale, in the unit of the weight (the Image's,
            in both projections); default infinite (no attenuation).
        n_neighbours: neighbour count for computed smoothing lengths.
        hmax: the largest smoothing length: no computed length exceeds it,
            and every length is capped at it for drawing (a cap below the
            pixel scale undoes the sub-pixel raise). Default: the diagonal
            of the particles' box for the search; no cap for drawing.
        slice: instead of a projection, a cross-section of the smoothed field
            on the plane across an orthographic view at this depth from the
            camera (for a camera framed about a centre: this offset from the
            centre along the viewing direction, 0 through it): at every pixel
            centre the sum of the particles' weights times their kernel's
            three-dimensional value, a density (mass / length**3), and the
            mean quantity weighted so (see :mod:`vantorix.pipeline.slice`).
            No depth range, attenuation or sub-pixel raise goes with it.
        keep_subpixel_mass: True (default) raises each smoothing length to
            just over sqrt(2)/2 of its own pixel (at its own depth in
            perspective) before drawing, so that every particle whose
            footprint lies inside the image deposits its whole mass. False
            returns the library's own result, in which a particle smaller
            than a pixel and far from every pixel centre deposits nothing.
        box: the period of a periodic box (one length or three, the cell
            being [0, L) on each axis), or None (default) for none. Positions
            are wrapped into the cell, smoothing lengths follow the
            minimum-image convention (see :func:`smoothing_lengths`), and
            every particle also deposits through each periodic copy of it
            that the view reaches: an extent or depth range beyond the cell
            shows the neighbouring copies, and a projection of exactly the
            cell holds all of its mass, with no seam. Defaults change to the
            cell: orthographic extent, the rectangle the cell's corners
            project to (for an axis-aligned camera, the face of the cell);
            depth, the particles' own range, without margin, so that no copy
            enters it along an axis. At most
            :data:`vantorix.periodic.MAX_COPIES` copies of the cell are drawn.
        copies: with ``box``, whether the copies of the cell that the view
            reaches are drawn: None (default) draws them, except for a
            perspective camera standing outside the cell with no ``depth``
            given, which sees the cell alone, as an object (give a depth, or
            ``copies=True``, to see the copies around it); False draws the
            cell alone in every view. By default a perspective view that
            would reach more copies than the bound (a wide view from inside
            the cell) draws those within the largest far depth that keeps
            their count in it, and warns (:class:`CopiesBoundWarning`) with
            that depth; True draws every copy the depth range reaches, or
            stops with the count.
        verbose, progress, isolated: see :func:`vantorix.raw.call`. By
            default a call that is not quick runs in a child process where
            Ctrl-C can be pressed (a notebook, a terminal), so that Ctrl-C
            stops it at once (see :mod:`vantorix`).

    Returns:
        :class:`Image`, whose arrays are its own (or views of the caller's
        lengths): no later render writes into them. For the next call,
        render keeps the memory of up to two images and their raised
        lengths (4 M floats an array at most) once no Image holds it, and
        with ``box`` the arrays of the particles with their copies, so that
        a render like the last lands in pages already mapped.

    Raises:
        ValueError: a bad argument; with ``box``, also a box that is not one
            or three finite positive lengths, or a view that reaches more
            copies of the cell than the bound (the message says how many).

    Warns:
        SlowRenderWarning: the drawing would evaluate the kernel more than
            :data:`KERNEL_WORK_WARNING` times: each particle sums its kernel
            over its whole footprint, so particles very close to a
            perspective camera, or far larger than a pixel, make an image
            slow.
        EmptyImageWarning: nothing was drawn; the message says how many
            particles fell in the view (extent and depth range).
    """
    given = ImageUnits.of_arrays(pos, mass, quantity)
    if given is not None:  # unyt inputs: every length in pos's unit, the rest plain
        lu = pos.units
        pos, hsml, hmax, box = (strip(x, lu) for x in (pos, hsml, hmax, box))
        extent = None if extent is None else [strip(x, lu) for x in extent]
        depth = None if depth is None else [strip(x, lu) for x in depth]
        mass, quantity = strip(mass, getattr(mass, "units", None)), strip(quantity, getattr(quantity, "units", None))
    parts, opts = inputs.render_inputs(pos, mass, quantity, hsml, camera, n_neighbours, hmax, box,
                                       tau, slices, resolution)
    setup = lengths.search_setup(parts.span, opts.hmax, opts.box)
    cam = opts.camera
    lib = cam.library_view()
    frame = view_stage.frame_of(cam, lib, parts.pos)
    plane = None
    if slice is not None:
        plane = slice_stage.plane_depth(slice, cam, lib, depth, opts.tau, slices)
        depth = slice_stage.framing_depth(plane)
    view = view_stage.build(cam, lib, frame.extremes, extent, depth, opts.nx, opts.ny, opts.nz,
                            setup.width, opts.tau, opts.box, copies)
    call = dict(verbose=verbose, progress=progress, isolated=isolated)
    # A search call of its own, so that the lengths can be capped and raised.
    h, log = lengths.fill(parts, opts.k, opts.hmax, setup, opts.box, cam_dir=lib.cam_dir, **call)
    # Only a perspective view drawing its copies may reach too many (see within_bound).
    if copies is None and opts.box is not None and view.perspective and view.copies:
        cap = setup.cap if opts.hmax is not None or not keep_subpixel_mass else np.inf
        view = bounded.within_bound(view, opts.box, front.max_value(h), cap, keep_subpixel_mass,
                                    stacklevel=2)
    if plane is not None:
        img = slice_stage.draw(parts, h, view, plane, opts.hmax, log, box=opts.box)
    else:
        img = draw_stage.draw(parts, h, view, frame, opts.k, opts.hmax, setup.cap, log,
                              keep_subpixel_mass=keep_subpixel_mass, box=opts.box, **call)
    return with_units(img, given)

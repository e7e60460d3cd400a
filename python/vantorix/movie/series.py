"""A series of snapshots, one frame each, from one view: their order, the checks that
they can share a view, their time labels, and their images."""

from __future__ import annotations

import glob
import os
import re
from dataclasses import dataclass

import numpy as np

from ..pipeline import render
from .frames import filled_lengths

__all__ = ["SeriesEntry", "check_series", "render_series", "series_files", "series_label"]


def _natural(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


def series_files(names, snapshot_files=None) -> list:
    """The snapshots of a series, in order: *names* is a glob pattern or a list of
    names (each may itself be a pattern). Files of one multi-file set count once.

    Raises:
        ValueError: nothing matches.
    """
    from .. import io as vio
    names = [names] if isinstance(names, (str, os.PathLike)) else list(names)
    found = []
    for name in names:
        name = os.fspath(name)
        hits = sorted(glob.glob(name), key=_natural) if glob.has_magic(name) else [name]
        if not hits:
            raise ValueError(f"{name}: no snapshot matches")
        found.extend(vio.without_derived(hits) if glob.has_magic(name) else hits)
    if not found:
        raise ValueError("no snapshots given")
    seen, out = set(), []
    for name in found:
        files = tuple((snapshot_files or vio.snapshot_files)(name))
        if files not in seen:
            seen.add(files)
            out.append(name if len(files) == 1 else files[0])
    return out


@dataclass(frozen=True)
class SeriesEntry:
    """One snapshot of a series, described without reading its particles."""

    path: str
    count: int
    box: object  # vantorix.periodic.Box, or None
    time: float | None
    redshift: float | None

    @property
    def box_size(self) -> float | None:
        """The box's largest side (None without a box)."""
        return None if self.box is None else self.box.largest


def check_series(files, part_type=0) -> list:
    """Describe every snapshot and refuse a series that cannot share one view.

    Every snapshot must hold particles of type *part_type* (of every type, given several)
    and the same box as the first (to a part in a million). Returns a :class:`SeriesEntry` per file.

    Raises:
        ValueError: naming the first snapshot that does not fit, and why.
    """
    from .. import io as vio
    out = []
    types = vio.part_types(part_type)
    for f in files:
        d = vio.describe(f, part_type=types[0])
        counts = d["counts"]
        have = [counts[t] if t < len(counts) else 0 for t in types]
        n = sum(have) if all(have) else 0
        missing = next((t for t, c in zip(types, have) if not c), types[0])
        fmt_type = f"PartType{missing}" if d.get("format") != "npz" else "particles"
        if not n:
            first = f" unlike {out[0].path}" if out else ""
            raise ValueError(f"{f}: no {fmt_type} particles{first}; a series images one"
                             f" particle type throughout")
        e = SeriesEntry(f, int(n), d.get("box"), d["time"], d["redshift"])
        if out:
            b0, b = out[0].box, e.box
            if (b0 is None) != (b is None) or (b0 is not None and np.any(
                    np.abs(b.lengths - b0.lengths) > 1e-6 * np.abs(b0.lengths))):
                show = lambda x: "none" if x is None else x.text()  # noqa: E731
                raise ValueError(f"{f}: box {show(b)} differs from {show(b0)} in {out[0].path};"
                                 f" a series shares one box and one view")
        out.append(e)
    return out


def series_label(entries):
    """A function giving the text for each snapshot: the redshift when it changes
    over the series, else the time."""
    zs = [e.redshift for e in entries]
    use_z = all(z is not None for z in zs) and len({round(z, 6) for z in zs}) > 1

    def label(e):
        if use_z:
            return f"z = {e.redshift:.2f}"
        if e.time is not None:
            return f"t = {e.time:.4g}"
        return os.path.basename(e.path)
    return label


def render_series(files, camera=None, extent=None, resolution=256, *, quantity=None,
                  part_type=0, physical=False, frames=None, depth=None, tau=np.inf,
                  slices=None, slice=None, n_neighbours=32, hmax=None, box=None, copies=None,
                  verbose=False, progress=False, isolated=None):
    """One :class:`vantorix.Image` per snapshot of a series, all from one view.

    *files* are the snapshots in order (see :func:`series_files` and
    :func:`check_series`); each is read when its frame is made, its missing smoothing
    lengths computed once, and it is let go before the next is read. *frames* picks
    the snapshots to render by number (default all, in order); *part_type* and
    *physical* are those of :func:`vantorix.io.read_snapshot` (several types: each
    type's missing lengths from its own particles; physical values: each snapshot's
    periodic box is its own, a times the comoving one). The view arguments, *slice*
    (each frame the cross-section on that plane), *box*, *copies* and the rest are those
    of :func:`vantorix.render` (with *box*, smoothing lengths and images wrap across the
    faces of the periodic box).
    """
    from .. import io as vio
    from ..pipeline.snapshot import type_lengths
    for i in (range(len(files)) if frames is None else frames):
        snap = vio.read_snapshot(files[i], quantity=quantity, part_type=part_type,
                                 physical=physical)
        call = dict(verbose=verbose, progress=progress, isolated=isolated)
        cell = snap.box if physical and box is not None and snap.box is not None else box
        h = type_lengths(snap, n_neighbours, hmax, cell, **call) if snap.types else snap.hsml
        h = filled_lengths(snap.pos, h, n_neighbours, hmax, box=cell, **call)
        img = render(snap.pos, snap.mass, snap.quantity, h, camera=camera, extent=extent,
                     resolution=resolution, depth=depth, slices=slices, tau=tau,
                     n_neighbours=n_neighbours, hmax=hmax, box=cell, copies=copies, slice=slice,
                     **call)
        del snap, h
        yield img

"""Whether a command treats the snapshot as a periodic box, and with which period."""

from __future__ import annotations

import argparse

import numpy as np

from .errors import CliError

HELP = ("treat the snapshot as a periodic box: smoothing lengths and images wrap across its"
        " faces (default: periodic when the header has a positive BoxSize and every coordinate"
        " lies in [0, BoxSize]; --no-periodic treats the particles as an island)")


def add_flag(p):
    p.add_argument("--periodic", action=argparse.BooleanOptionalAction, default=None, help=HELP)


def header_box(header, box_size=None):
    """The header's BoxSize as three lengths (one value: a cube), None unless every
    length is finite and positive."""
    v = header.get("BoxSize") if header else None
    if v is None:
        v = box_size
    if v is None:
        return None
    try:
        a = np.asarray(v, dtype=np.float64).ravel()
    except (TypeError, ValueError):
        return None
    if a.size == 1:
        a = np.full(3, a[0])
    if a.shape != (3,) or not np.all(np.isfinite(a)) or not np.all(a > 0):
        return None
    return a


def box_text(box) -> str:
    return f"{box[0]:g}" if np.all(box == box[0]) else " x ".join(f"{v:g}" for v in box)


def choose(flag, snap):
    """(box or None, a line saying which applies) for --periodic/--no-periodic/neither."""
    box = header_box(snap.header, snap.box_size)
    if flag is False:
        return None, "not periodic (--no-periodic)"
    if box is None:
        if flag:
            raise CliError("--periodic needs a positive BoxSize in the snapshot's header"
                           " (.npz: an array named box)")
        return None, "not periodic (no positive BoxSize in the header)"
    pos = snap.pos
    inside = bool(np.all(pos >= 0) and np.all(pos <= box))
    if flag:
        extra = "" if inside else "; particles outside it are wrapped in"
        return box, f"periodic box {box_text(box)} (--periodic{extra})"
    if not inside:
        return None, (f"not periodic: some coordinates lie outside [0, {box_text(box)}]"
                      " (--periodic wraps them)")
    return box, f"periodic box {box_text(box)} (the header's BoxSize; --no-periodic to turn off)"

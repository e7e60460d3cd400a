"""Whether a command treats the snapshot as a periodic box, and with which period."""

from __future__ import annotations

import argparse

from .errors import CliError

HELP = ("treat the snapshot as a periodic box: smoothing lengths and images wrap across its"
        " faces (default: periodic when the header has a positive BoxSize and every coordinate"
        " lies in [0, BoxSize]; --no-periodic treats the particles as an island)")


def add_flag(p):
    p.add_argument("--periodic", action=argparse.BooleanOptionalAction, default=None, help=HELP)


def choose(flag, box, inside):
    """(box or None, a line saying which applies) for --periodic/--no-periodic/neither:
    ``box`` is the snapshot's (:attr:`Snapshot.box`, None without one) and ``inside``
    whether every coordinate lies in the closed cell (a function of the box, asked
    only when there is one)."""
    if flag is False:
        return None, "not periodic (--no-periodic)"
    if box is None:
        if flag:
            raise CliError("--periodic needs a positive BoxSize in the snapshot's header"
                           " (.npz: an array named box)")
        return None, "not periodic (no positive BoxSize in the header)"
    held = inside(box)
    if flag:
        extra = "" if held else "; particles outside it are wrapped in"
        return box, f"periodic box {box.text()} (--periodic{extra})"
    if not held:
        return None, (f"not periodic: some coordinates lie outside [0, {box.text()}]"
                      " (--periodic wraps them)")
    return box, f"periodic box {box.text()} (the header's BoxSize; --no-periodic to turn off)"


def choose_for(flag, snap):
    """:func:`choose` for a snapshot held whole."""
    return choose(flag, snap.box, lambda box: box.holds(snap.pos))

"""Argument parsing: the parser whose errors are one line, and the option types."""

from __future__ import annotations

import argparse
import math
import re

from .errors import UsageError

DEFAULT_NGB = 32

# A word that starts like a negative number ("-1e6", "-10,5,5", "-.5", "-inf"):
# a value, never an option.
_NEGATIVE_NUMBERS = re.compile(r"^-(\.?\d|inf|nan)[0-9a-z.,+-]*$", re.IGNORECASE)


class Formatter(argparse.HelpFormatter):
    """Shows '--extent XMIN XMAX YMIN YMAX' for options that take a fixed count of numbers
    as separate words or one comma-separated word."""

    def _format_args(self, action, default_metavar):
        if action.nargs == "+" and isinstance(action.metavar, str) and " " in action.metavar:
            return action.metavar
        return super()._format_args(action, default_metavar)


class Parser(argparse.ArgumentParser):
    """ArgumentParser whose errors become one line instead of usage text and exit."""

    def __init__(self, *a, **kw):
        kw.setdefault("formatter_class", Formatter)
        super().__init__(*a, **kw)
        # argparse takes only -5 and -.5 for numbers and any other word after a dash
        # for an option, so '--extent -1e6 ...' or '--camera -10,5,5' failed with
        # "expected one argument"; no option here starts with a digit or a dot.
        self._negative_number_matcher = _NEGATIVE_NUMBERS

    def error(self, message):
        raise UsageError(f"{self.prog}: error: {message} (see {self.prog} --help)")


def positive_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if v < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {v}")
    return v


def nonneg_float(text):
    v = finite_float(text)
    if v < 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return v


def positive_float(text):
    v = finite_float(text)
    if not v > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return v


def finite_float(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(v):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return v


def resolution(text):
    """'800' or '800x600' -> (nx, ny or None)."""
    parts = text.lower().replace("×", "x").split("x")
    try:
        nums = [int(p) for p in parts]
    except ValueError:
        nums = []
    if len(nums) not in (1, 2) or min(nums) < 1:
        raise argparse.ArgumentTypeError(f"expected NX or NXxNY with positive whole numbers, got {text!r}")
    if max(nums) > 32768:
        raise argparse.ArgumentTypeError(f"at most 32768 pixels a side, got {text!r}")
    return (nums[0], nums[1] if len(nums) == 2 else None)


def vec3(text):
    parts = [p for p in text.replace(",", " ").split() if p]
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers X,Y,Z, got {text!r}")
    return tuple(finite_float(p) for p in parts)


def tau(text):
    if text.strip().lower() == "auto":
        return "auto"
    v = finite_float(text)
    if v <= 0:
        raise argparse.ArgumentTypeError(f"must be positive (or 'auto'), got {text}")
    return v


def fov(text):
    v = finite_float(text)
    if not 0 < v < 180:
        raise argparse.ArgumentTypeError(f"must lie between 0 and 180 degrees, got {text}")
    return v


def numbers(values, n, option):
    """Numbers given as separate words or comma-separated: '--extent 0 1 0 1' or '0,1,0,1'."""
    words = [w for v in values for w in v.replace(",", " ").split()]
    if len(words) != n:
        raise UsageError(f"vantorix render: error: {option} takes {n} numbers, got {len(words)}"
                         f" (see vantorix render --help)")
    try:
        return tuple(finite_float(w) for w in words)
    except argparse.ArgumentTypeError as e:
        raise UsageError(f"vantorix render: error: {option}: {e} (see vantorix render --help)") from None


def add_physical(p):
    p.add_argument("--physical", action="store_true",
                   help="turn the snapshot's values physical before drawing: comoving lengths"
                        " times the scale factor a, values per h divided by h, as the file's"
                        " units say (lengths given on the command line are then physical too);"
                        " labels and FITS units carry no a or h")


def add_lengths(p):
    p.add_argument("--ngb", type=positive_int, default=DEFAULT_NGB, metavar="K",
                   help=f"neighbours that define a computed smoothing length (default {DEFAULT_NGB})")
    p.add_argument("--hmax", type=nonneg_float, default=None, metavar="H",
                   help="largest smoothing length, in the snapshot's length unit: no computed"
                        " length is above H, and a particle with fewer than K neighbours within"
                        " H gets H; lengths stored in the file are kept, and every length is"
                        " drawn at most H (default: no limit in practice)")


def part_types(text):
    """'4' -> 4, '0,4' -> (0, 4): one particle type, or several drawn together."""
    words = [w for w in text.replace(",", " ").split() if w]
    try:
        nums = [int(w) for w in words]
    except ValueError:
        nums = []
    if not nums or len(set(nums)) != len(nums):
        raise argparse.ArgumentTypeError(f"expected a type number K or distinct ones K,K2,...,"
                                         f" got {text!r}")
    return nums[0] if len(nums) == 1 else tuple(nums)


def add_common(p, part_type=True, several=True):
    if part_type:
        p.add_argument("--part-type", type=part_types if several else int, default=0,
                       metavar="K[,K2...]" if several else "K",
                       help="particle type group PartType<K> of an HDF5 snapshot (default 0, gas)"
                            + ("; several, as 0,4, are drawn together (gas and stars summed),"
                               " each type's missing smoothing lengths from its own particles"
                               if several else ""))
    p.add_argument("-v", "--verbose", action="store_true",
                   help="pass the library's own progress and timing messages through")


SNAPSHOT_HELP = ("HDF5 snapshot in the common layout, SWIFT's (also its virtual file) or"
                 " EAGLE-style (one file, any file of a multi-file set snap_N.0.hdf5 ..., the"
                 " set's stem snap_N, or its directory) or .npz with pos, mass [, hsml, ...]")

"""Output files: checking the name before the work, .npy arrays, the channel cube."""

from __future__ import annotations

import os

import numpy as np

from .errors import CliError, UsageError

#: Planes of the .npy and .fits cube, in order.
CHANNEL_NAMES = ("weight", "weight_attenuated", "quantity", "quantity_attenuated")


def check_output(path, kinds, prog):
    ext = os.path.splitext(path)[1].lower()
    if ext not in kinds:
        raise UsageError(f"{prog}: error: output {path!r} must end in {', '.join(kinds)}"
                         f" (see {prog} --help)")
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise CliError(f"{path}: cannot write: folder {parent} does not exist")
    return ext


def save_npy(path, arr):
    try:
        np.save(path, arr)
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None
    # np.save appends .npy when missing; the name was checked to end in .npy


def channels(img):
    """The four channels as (4, NY, NX) float32, in the order the .npy and .fits hold them."""
    return np.stack([getattr(img, name) for name in CHANNEL_NAMES]).astype(np.float32)

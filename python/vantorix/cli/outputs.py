"""Output files: checking the name before the work, writing under a temporary name,
.npy arrays, the channel cube."""

from __future__ import annotations

import os
from contextlib import contextmanager

import numpy as np

from ..io import atomic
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
    if os.path.isdir(path):
        raise CliError(f"{path}: cannot write: is a folder")
    try:
        atomic.check(path)
    except OSError as e:
        where = "" if e.filename == os.fspath(path) else f" into folder {parent}"
        raise CliError(f"{path}: cannot write{where} ({e.strerror or e})") from None
    return ext


@contextmanager
def written(path):
    """An open binary file for the block, which appears as *path* only when the block
    ends without an error (see :mod:`vantorix.io.atomic`)."""
    try:
        with atomic.Output(path) as out, open(out.temp, "wb") as f:
            yield f
    except OSError as e:
        raise CliError(f"{path}: cannot write ({e.strerror or e})") from None


def save_npy(path, arr):
    with written(path) as f:
        np.save(f, arr)


def channels(img):
    """The four channels as (4, NY, NX) float32, in the order the .npy and .fits hold them."""
    return np.stack([getattr(img, name) for name in CHANNEL_NAMES]).astype(np.float32)

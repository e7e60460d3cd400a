"""Numbers read from header attributes, which a layout may store as a scalar, an
array of one or a string."""

from __future__ import annotations

import numpy as np


def first_float(v):
    """The first number of an attribute, None when it holds none."""
    try:
        return float(np.asarray(v).ravel()[0])
    except (TypeError, ValueError, IndexError):
        return None

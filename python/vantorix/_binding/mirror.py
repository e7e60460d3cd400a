"""Every figure and rule Python copies from the library, in one place.

The front end checks arguments, estimates memory and predicts the camera
frame before the library runs, so it must compute some things exactly as the
library does. Each entry says which library behaviour it follows; the tests
in ``tests/test_mirror.py`` hold each one against the library (or against
``include/vantorix.h``), so a change on one side fails on the other.
"""

from __future__ import annotations

import math

import numpy as np

# --------------------------------------------------------------------------- argument vector

#: Slot names in argument-vector order (enum vantorix_slot).
SLOTS = ("NumPart", "P", "Hsml", "Mass", "Quantity", "Xmin", "Xmax", "Ymin", "Ymax", "Zmin", "Zmax",
         "Xpixels", "Ypixels", "Zpixels", "DesDensNgb", "Hmax", "CamPos", "CamDir", "CamAngle",
         "CamFOV", "Value", "ValueQuantity", "FlagUseHsml", "Tau", "FlagHsmlOnly")
INT_SLOTS = ("NumPart", "Xpixels", "Ypixels", "Zpixels", "DesDensNgb", "FlagUseHsml", "FlagHsmlOnly")
FLOAT_SLOTS = ("Xmin", "Xmax", "Ymin", "Ymax", "Zmin", "Zmax", "Hmax", "Tau")
ARRAY_SLOTS = ("P", "Hsml", "Mass", "Quantity", "CamPos", "CamDir", "CamAngle", "CamFOV",
               "Value", "ValueQuantity")
#: Arrays the library changes in place.
WRITTEN_SLOTS = ("P", "Hsml", "CamDir", "Value", "ValueQuantity")

#: Number of slots (VTX_NARGS); any other argc ends the process.
NARGS = 25

#: Exit statuses with which the library ends the process (enum
#: vantorix_exit_status): header name -> (status, meaning).
EXIT_STATUSES = {
    "VTX_EXIT_NODE_BUDGET": (1, "octree node budget exhausted"),
    "VTX_EXIT_WRONG_ARGC": (2, "wrong argument count"),
    "VTX_EXIT_ALLOC_TREE": (3, "octree node block or neighbour list cannot be allocated"),
    "VTX_EXIT_ALLOC_NEXTNODE": (4, "octree 'Nextnode' array cannot be allocated"),
    "VTX_EXIT_ALLOC_FATHER": (5, "octree 'Father' array cannot be allocated"),
    "VTX_EXIT_ALLOC_GRID": (6, "depth grid cannot be allocated"),
    "VTX_EXIT_GRID_TOO_LARGE": (7, "image grid beyond the int range"),
    "VTX_EXIT_BAD_DESDENSNGB": (8, "DesDensNgb below 1"),
    "VTX_EXIT_NEGATIVE_HMAX": (9, "negative Hmax"),
    "VTX_EXIT_ALLOC_PEANO": (10, "Peano-Hilbert sort vectors cannot be allocated"),
    "VTX_EXIT_NEGATIVE_NUMPART": (11, "NumPart below 0"),
    "VTX_EXIT_BAD_POSITIONS": (12, "positions spread beyond what the neighbour search can measure"),
    "VTX_EXIT_BAD_FOV": (13, "field-of-view half-angle at or above pi/2, or NaN"),
    "VTX_EXIT_THREADS": (14, "the thread team cannot be started"),
    "VTX_EXIT_CAMERA": (101, "camera frame consistency test failed"),
}


def exit_meaning(status: int) -> str:
    """What an exit status of the library means."""
    return next((m for s, m in EXIT_STATUSES.values() if s == status), "unexpected status")


# --------------------------------------------------------------------------- sizes

#: The library indexes with C ints.
INT_MAX = 2**31 - 1

#: Bytes of one octree node (struct NODE), and the per-particle arrays the
#: smoothing-length stage holds beside them: Nextnode and Father (int each),
#: the neighbour list entry (8) and the Peano-Hilbert sort vectors (24).
NODE_BYTES = 48
PER_PARTICLE_BYTES = 4 + 4 + 8 + 24
# Kept on top of each node in the estimate, for the stage's smaller blocks.
NODE_SLACK_BYTES = 4

#: Most particles whose node budget fits an int (compute_maxnodes).
MAX_PARTICLES = 858993459


def nodes_per_particle(num_part: int) -> float:
    """The octree's node budget per particle: 5 below a million particles,
    2.5 above (compute_maxnodes)."""
    return 5.0 if num_part < 1000000 else 2.5


def node_budget(num_part: int) -> int:
    """Octree nodes the library allocates, saturating at the int range."""
    return int(min(num_part * nodes_per_particle(num_part), INT_MAX))


def tree_bytes(num_part: int) -> int:
    """What the smoothing-length stage allocates, about: the node store,
    per-particle links, neighbour list and sort vectors."""
    nodes = int(num_part * nodes_per_particle(num_part))
    return nodes * (NODE_BYTES + NODE_SLACK_BYTES) + num_part * PER_PARTICLE_BYTES


def grid_bytes(xpixels: int, ypixels: int, zpixels: int) -> int:
    """The depth grid: two float cells per pixel and slice."""
    return 8 * xpixels * ypixels * zpixels


#: Widest spread of the positions along one axis that the smoothing-length
#: stage takes (MAX_POSITION_EXTENT): the octree's cube and every distance
#: stay finite float32 values.
MAX_POSITION_EXTENT = 1e38


# --------------------------------------------------------------------------- Peano-Hilbert curve

#: The tables of the curve the library orders particles along before its
#: neighbour search (peano_hilbert_key): the octant's digit at each rotation,
#: the rotations after an x or a y turn, the turns after each digit and the
#: sense it leaves.
PEANO_QUADRANTS = (
    [[[0, 7], [1, 6]], [[3, 4], [2, 5]]], [[[7, 4], [6, 5]], [[0, 3], [1, 2]]],
    [[[4, 3], [5, 2]], [[7, 0], [6, 1]]], [[[3, 0], [2, 1]], [[4, 7], [5, 6]]],
    [[[1, 0], [6, 7]], [[2, 3], [5, 4]]], [[[0, 3], [7, 4]], [[1, 2], [6, 5]]],
    [[[3, 2], [4, 5]], [[0, 1], [7, 6]]], [[[2, 1], [5, 6]], [[3, 0], [4, 7]]],
    [[[6, 1], [7, 0]], [[5, 2], [4, 3]]], [[[1, 2], [0, 3]], [[6, 5], [7, 4]]],
    [[[2, 5], [3, 4]], [[1, 6], [0, 7]]], [[[5, 6], [4, 7]], [[2, 1], [3, 0]]],
    [[[7, 6], [0, 1]], [[4, 5], [3, 2]]], [[[6, 5], [1, 2]], [[7, 4], [0, 3]]],
    [[[5, 4], [2, 3]], [[6, 7], [1, 0]]], [[[4, 7], [3, 0]], [[5, 6], [2, 1]]],
    [[[6, 7], [5, 4]], [[1, 0], [2, 3]]], [[[7, 0], [4, 3]], [[6, 1], [5, 2]]],
    [[[0, 1], [3, 2]], [[7, 6], [4, 5]]], [[[1, 6], [2, 5]], [[0, 7], [3, 4]]],
    [[[2, 3], [1, 0]], [[5, 4], [6, 7]]], [[[3, 4], [0, 7]], [[2, 5], [1, 6]]],
    [[[4, 5], [7, 6]], [[3, 2], [0, 1]]], [[[5, 2], [6, 1]], [[4, 3], [7, 0]]])
PEANO_ROTXMAP = [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 17, 18, 19, 16, 23, 20, 21, 22]
PEANO_ROTYMAP = [1, 2, 3, 0, 16, 17, 18, 19, 11, 8, 9, 10, 22, 23, 20, 21, 14, 15, 12, 13, 4, 5, 6, 7]
PEANO_ROTX = [3, 0, 0, 2, 2, 0, 0, 1]
PEANO_ROTY = [0, 1, 1, 2, 2, 3, 3, 0]
PEANO_SENSE = [-1, -1, -1, 1, 1, -1, -1, -1]

#: Bits per axis of the library's curve keys, over the particles' bounding box.
PEANO_BITS = 10


# --------------------------------------------------------------------------- output

# Lines after which the library prints a line of progress marks, and the mark.
MARK_LINES = {
    "finding neighbours...": "x",  # one "x" per step of the neighbour search
}
DOTS_PREFIX = "...done in"  # the depth grid is ready; "." per deposited step


def expected_marks(num_part: int) -> int:
    """Marks one stage prints for ``num_part`` particles: one every
    NumPart // min(NumPart, 100) particles (progress_step)."""
    if num_part <= 0:
        return 0
    step = num_part // min(num_part, 100)
    return -(-num_part // step)


# --------------------------------------------------------------------------- image stage

#: The image stage raises every smoothing length to HMIN_MARGIN times half a
#: pixel (hmin = 1.001 * pixelsize * 0.5).
HMIN_MARGIN = 1.001

#: The image stage skips a particle whose footprint reaches farther than
#: this many pixels from the image origin (pixel indices stay within int).
FOOTPRINT_REACH = 2147483646.0

#: A perspective particle's mass is divided by a quarter of its pixel's area
#: at its depth: the front end divides both weight channels by this, and
#: multiplies tau by it on the way in, to speak of mass per unit area (exact
#: in binary floating point).
PERSPECTIVE_WEIGHT = 4.0

#: CamFOV[0] above this selects the perspective projection.
PERSPECTIVE_THRESHOLD = 0.001

#: A CamDir with every component below this in magnitude is rebuilt from
#: theta and phi of CamAngle.
NULL_DIRECTION = 0.001

#: Within this of +-1 the direction's y component fixes the image axes.
POLE = 0.9999


def library_frame(cam_dir, cam_angle):
    """The frame the library builds from CamDir and CamAngle.

    Follows the library's precision step by step (single-precision
    normalisation, double-precision axes), so that depths and projected
    positions computed here agree with the library's to rounding.

    Returns:
        (direction, x_axis, y_axis, consistent): the unit direction as the
        library writes it back (float32), the two image axes (float64), and
        False where the library would end the process on its consistency
        test.
    """
    d = np.array(cam_dir, dtype=np.float32).reshape(3)
    ang = np.array(cam_angle, dtype=np.float32).reshape(3)
    with np.errstate(all="ignore"):
        if np.all(np.abs(d.astype(np.float64)) < NULL_DIRECTION):
            th, ph = float(ang[0]), float(ang[1])
            d = np.array([-math.sin(th) * math.cos(ph), -math.sin(th) * math.sin(ph),
                          -np.cos(np.float32(th))], dtype=np.float32)
        else:
            s = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
            length = math.sqrt(float(s)) if math.isfinite(float(s)) else math.inf
            d = np.array([float(c) / length for c in d], dtype=np.float32)
        c = d.astype(np.float64)
        consistent = True
        if c[1] < -POLE:
            ey, ex = np.array([0.0, 0.0, 1.0]), np.array([1.0, 0.0, 0.0])
        elif c[1] > POLE:
            ey, ex = np.array([0.0, 0.0, -1.0]), np.array([1.0, 0.0, 0.0])
        else:
            ey = np.array([-float(d[0] * d[1]), 1.0 - float(d[1] * d[1]), -float(d[1] * d[2])])
            ey = ey / math.sqrt((ey[0] * ey[0] + ey[1] * ey[1]) + ey[2] * ey[2])
            ex = np.array([c[1] * ey[2] - c[2] * ey[1], c[2] * ey[0] - c[0] * ey[2],
                           c[0] * ey[1] - c[1] * ey[0]])
            dl = (ex[0] * ex[0] + ex[1] * ex[1]) + ex[2] * ex[2]
            consistent = not (dl > 1.01 or dl < 0.99)
        rho = float(ang[2])
        sr, cr = math.sin(rho), math.cos(rho)
        x_axis = cr * ex + sr * ey
        y_axis = cr * ey - sr * ex
    return d, x_axis, y_axis, consistent

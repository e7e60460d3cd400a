"""Rotations for the camera: checking a 3x3 rotation, and the face-on and edge-on
orientations of a region from its angular momentum.

Convention (as in the field's projection tools): the rows of a rotation R are, in world
coordinates, the image's x axis, its y axis and the axis pointing from the scene towards
the camera, so ``R @ (p - centre)`` gives a particle's (image x, image y, height towards
the camera) and the camera looks along ``-R[2]``.
"""

from __future__ import annotations

import numpy as np

from ..periodic import Box

#: Largest departure of R @ R.T from the identity accepted as a rotation.
ORTHONORMAL_TOLERANCE = 1e-6


def as_rotation(value) -> np.ndarray:
    """*value* as a float64 proper rotation (3, 3); ValueError naming the fault otherwise.

    A reflection (determinant -1) is refused: it would show the scene mirrored.
    """
    r = np.asarray(value, dtype=np.float64)
    if r.shape != (3, 3):
        raise ValueError(f"rotation must be a 3x3 matrix, got shape {r.shape}")
    if not np.all(np.isfinite(r)):
        raise ValueError("rotation must be finite")
    err = float(np.max(np.abs(r @ r.T - np.eye(3))))
    if err > ORTHONORMAL_TOLERANCE:
        raise ValueError(f"rotation must be orthonormal (R @ R.T departs from the identity by "
                         f"{err:.3g})")
    if np.linalg.det(r) < 0:
        raise ValueError("rotation has determinant -1: a reflection, which would mirror the"
                         " picture; swap two rows or negate one")
    return r


def _region(pos, centre, radius, box):
    pos = np.asarray(pos, dtype=np.float64)
    if pos.ndim != 2 or pos.shape[1] != 3:
        raise ValueError(f"pos must have shape (N, 3), got {pos.shape}")
    c = np.asarray(centre, dtype=np.float64)
    if c.shape != (3,) or not np.all(np.isfinite(c)):
        raise ValueError(f"centre must be three finite numbers, got {centre!r}")
    r = float(radius)
    if not (np.isfinite(r) and r > 0):
        raise ValueError(f"radius must be positive and finite, got {radius!r}")
    rel = pos - c
    if box is not None:  # nearest periodic image of every particle
        rel = Box.of(box).minimum_image(rel)
    inside = np.einsum("ij,ij->i", rel, rel) <= r * r
    return rel, inside


def angular_momentum(pos, mass, vel, centre, radius, box=None, *, box_size=None,
                     total=None) -> np.ndarray:
    """Total angular momentum of the particles within *radius* of *centre*.

    Positions are taken about *centre* and velocities about the region's mass-weighted
    mean velocity (:func:`bulk_velocity`), so a moving galaxy gives its own spin. With
    *box* (one length or three, or a :class:`vantorix.periodic.Box`; ``box_size`` is
    its older name) the nearest periodic image of each particle counts. Its sums are
    exact, rounded once, so that they do not depend on the particles' order; *total*
    (terms -> their sum) may sum them over the ranks of a job too, every check then
    holding for the particles of all ranks. Returns a float64 (3,) vector.

    Raises:
        ValueError: bad shapes, no particle in the region, or a region without net
            rotation (zero angular momentum), where no orientation follows.
    """
    from .._binding.exact_sum import exact_sum
    add = exact_sum if total is None else total
    rel, inside = _region(pos, centre, radius, box if box is not None else box_size)
    n = len(rel)
    m = np.asarray(mass, dtype=np.float64)
    m = np.full(n, float(m)) if m.ndim == 0 else m
    v = np.asarray(vel, dtype=np.float64)
    if m.shape != (n,):
        raise ValueError(f"mass must have shape ({n},) or be one value, got {m.shape}")
    if v.shape != (n, 3):
        raise ValueError(f"vel must have shape ({n}, 3), got {v.shape}")
    mi, ri, vi = m[inside], rel[inside], v[inside]
    finite = np.isfinite(mi) & np.isfinite(vi).all(axis=1)
    if add((~finite).astype(np.float64)) > 0:
        raise ValueError("mass and vel must be finite within the region")
    if not add(finite.astype(np.float64)) > 0:
        raise ValueError(f"no particle lies within radius {radius:g} of centre"
                         f" {tuple(float(x) for x in centre)}")
    vi = vi - _mean_velocity(mi, vi, add, "the particles within the region have no positive"
                             " total mass")
    c = np.cross(ri, vi)
    L = np.array([add(mi * c[:, k]) for k in range(3)])
    scale = float(np.sqrt(add(mi * np.einsum("ij,ij->i", ri, ri))
                          * add(mi * np.einsum("ij,ij->i", vi, vi))))
    if not np.linalg.norm(L) > 1e-12 * scale:
        raise ValueError("the region has no net rotation (zero angular momentum):"
                         " no face-on or edge-on orientation follows from it")
    return L


def _mean_velocity(mi, vi, add, fault) -> np.ndarray:
    """The mass-weighted mean of velocities *vi* (N, 3) of masses *mi*, from the sums
    *add* makes; ValueError(*fault*) when the masses sum to nothing positive."""
    msum = add(mi)
    if not msum > 0:
        raise ValueError(fault)
    return np.array([add(mi * vi[:, k]) for k in range(3)]) / msum


def _perpendicular(axis: np.ndarray) -> np.ndarray:
    """A unit vector perpendicular to *axis*: the world axis least along it, made
    perpendicular, so that the choice is stable as *axis* changes a little."""
    ref = np.eye(3)[int(np.argmin(np.abs(axis)))]
    p = ref - np.dot(ref, axis) * axis
    return p / np.linalg.norm(p)


def face_on(L) -> np.ndarray:
    """Rotation that looks down the angular momentum *L*: the disc seen from above,
    turning counter-clockwise in the picture."""
    z = np.asarray(L, dtype=np.float64)
    z = z / np.linalg.norm(z)
    x = _perpendicular(z)
    return np.array([x, np.cross(z, x), z])


def edge_on(L) -> np.ndarray:
    """Rotation that sees the disc of angular momentum *L* edge-on, *L* pointing up."""
    y = np.asarray(L, dtype=np.float64)
    y = y / np.linalg.norm(y)
    x = _perpendicular(y)
    return np.array([x, y, np.cross(x, y)])


def bulk_velocity(pos, mass, vel, centre, radius, box=None, *, box_size=None,
                  total=None) -> np.ndarray:
    """The mass-weighted mean velocity of the particles within *radius* of *centre*
    (nearest periodic images with *box*; ``box_size`` is its older name), float64 (3,);
    ValueError when no particle with mass lies there. Its sums are exact, rounded
    once, so that they do not depend on the particles' order; *total* (terms -> their
    sum) may sum them over the ranks of a job too."""
    from .._binding.exact_sum import exact_sum
    add = exact_sum if total is None else total
    _, inside = _region(pos, centre, radius, box if box is not None else box_size)
    m = np.asarray(mass, dtype=np.float64)
    m = np.full(len(inside), float(m)) if m.ndim == 0 else m
    mi, vi = m[inside], np.asarray(vel, dtype=np.float64)[inside]
    return _mean_velocity(mi, vi, add, f"no particle with mass lies within radius {radius:g}"
                          f" of centre {tuple(float(x) for x in centre)}")

"""Bands of pixel columns: where the image is cut between ranks, and the grid of
columns each rank hands the library for its band.

A rank draws its band into a grid of its own, narrower than the image, whose
left edge is one of the image's pixel edges exactly: then the library's pixel
size and every pixel centre of the grid are the image's to the bit, and the
band's columns hold what the whole image holds there. Edges are exact where
the float32 edge the library takes equals the image's edge; the image's own two
edges always are, so a band without exact edges nearer than those draws into
the whole image's grid, as one process does.
"""

from __future__ import annotations

import numpy as np

# Exact edges tried on either side of a band before the whole image's are taken.
NEAR_EDGES = 64


def cut_bands(column_work, nbands: int, edges=None) -> np.ndarray:
    """Column boundaries (nbands + 1) of contiguous bands of about equal work; every
    band at least one column wide while columns last. ``edges``: the columns where
    a band's own grid may start or end; a cut moves to the one of them nearest in
    work within a quarter of a band's mean width, so that grids are the bands."""
    nx = len(column_work)
    cum = np.concatenate([[0.0], np.cumsum(column_work, dtype=np.float64)])
    if cum[-1] <= 0:
        bounds = (np.arange(nbands + 1) * nx) // nbands
        targets = bounds[1:-1].astype(np.float64)
        cum = np.arange(nx + 1, dtype=np.float64)
    else:
        targets = cum[-1] * np.arange(1, nbands) / nbands
        bounds = np.concatenate([[0], np.searchsorted(cum, targets, side="left"), [nx]])
    bounds = bounds.astype(np.int64)
    if edges is not None and nbands > 1:
        edges = np.asarray(edges, dtype=np.int64)
        reach = max(1, nx // (4 * nbands))
        for i in range(1, nbands):  # never emptying a band on either side
            near = edges[(edges >= bounds[i] - reach) & (edges <= bounds[i] + reach) &
                         (edges > bounds[i - 1]) & (edges < bounds[i + 1])]
            if len(near):
                bounds[i] = near[np.argmin(np.abs(cum[near] - targets[i - 1]))]
    for i in range(1, nbands):  # widen empty bands to a column where possible
        bounds[i] = min(max(bounds[i], bounds[i - 1] + 1), nx - (nbands - i))
    return np.clip(bounds, 0, nx)


def pixel_size(xmin, xmax, nx) -> float:
    """The library's pixel size: the float32 width over the pixel count, in double."""
    return float(np.float32(xmax) - np.float32(xmin)) / nx


def exact_edges(xmin, xmax, nx):
    """(column indices, float32 edges) of the image's pixel edges that a float32
    holds exactly, the image's own two always among them."""
    ps = pixel_size(xmin, xmax, nx)
    e = np.arange(nx + 1, dtype=np.int64)
    edge = float(np.float32(xmin)) + e * ps
    f = edge.astype(np.float32)
    ok = f.astype(np.float64) == edge
    ok[0] = ok[-1] = True
    f[0], f[-1] = np.float32(xmin), np.float32(xmax)
    return e[ok], f[ok]


def _same_pixels(xmin, ps, g0, x0, x1, width) -> bool:
    """Does a grid from x0 to x1 (float32) of ``width`` columns from column g0 have
    the image's pixel size and pixel centres, bit for bit?"""
    if pixel_size(x0, x1, width) != ps:
        return False
    j = np.arange(width, dtype=np.float64)
    return bool(np.array_equal(float(x0) + (j + 0.5) * ps,
                               float(np.float32(xmin)) + (g0 + j + 0.5) * ps))


def band_grid(xmin, xmax, nx, b0, b1):
    """(first column, columns, float32 xmin, xmax) of the narrowest grid holding the
    columns b0..b1-1 whose pixels are the image's bit for bit (the whole image's
    grid when no narrower one is)."""
    if b1 <= b0:
        return 0, 0, np.float32(xmin), np.float32(xmin)
    cols, edges = exact_edges(xmin, xmax, nx)
    ps = pixel_size(xmin, xmax, nx)
    left = np.flatnonzero(cols <= b0)[::-1][:NEAR_EDGES]
    right = np.flatnonzero(cols >= b1)[:NEAR_EDGES]
    best = (0, len(cols) - 1)
    for i in left:
        for j in right:
            if cols[j] - cols[i] >= cols[best[1]] - cols[best[0]]:
                break
            if _same_pixels(xmin, ps, cols[i], edges[i], edges[j], int(cols[j] - cols[i])):
                best = (i, j)
                break
    i, j = best
    return int(cols[i]), int(cols[j] - cols[i]), edges[i], edges[j]

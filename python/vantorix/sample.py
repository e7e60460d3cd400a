"""A built-in sample snapshot: a cosmic-web gas box in the Zel'dovich approximation.

The box is made from a seeded Gaussian random field with a cold-dark-matter-like power
spectrum (numpy FFT). Particles start on a grid and are moved along the linear
displacement field; where streams cross, the flows converge into sheets, filaments and
knots. The gas gets a temperature from a photo-ionised floor that follows the density
and a shock-heating term that grows with how far the particle's neighbourhood has
collapsed (the deformation tensor's eigenvalues beyond one), so filaments and knots are
hot and voids cold.

Units are those of a cosmological run: lengths in comoving Mpc/h, masses in 10¹⁰ M☉/h,
velocities in km/s, specific internal energy in (km/s)², temperature in K. The same seed
and size always give the same file contents.
"""

from __future__ import annotations

import numpy as np

from .io import write_snapshot

__all__ = ["zeldovich_box", "write_sample"]

MPC_CM = 3.085678e24
MSUN_G = 1.98841e33
_KB = 1.380649e-16      # erg/K
_MP = 1.67262192e-24    # g
_MU = 0.59              # mean molecular weight of ionised primordial gas


def _power(k, gamma=0.21, ns=0.965):
    """CDM-like power spectrum shape: k^ns times the BBKS transfer function squared."""
    q = np.where(k > 0, k, 1.0) / gamma
    t = (np.log1p(2.34 * q) / (2.34 * q)
         * (1 + 3.89 * q + (16.1 * q) ** 2 + (5.46 * q) ** 3 + (6.71 * q) ** 4) ** -0.25)
    return np.where(k > 0, k ** ns * t * t, 0.0)


def _cic_weights(pos, n, box):
    """Cloud-in-cell indices (8 per particle) and weights on a periodic n^3 grid."""
    x = pos / (box / n) - 0.5
    i0 = np.floor(x).astype(np.int64)
    f = x - i0
    idx, wts = [], []
    for dx in (0, 1):
        wx = f[:, 0] if dx else 1 - f[:, 0]
        for dy in (0, 1):
            wy = f[:, 1] if dy else 1 - f[:, 1]
            for dz in (0, 1):
                wz = f[:, 2] if dz else 1 - f[:, 2]
                ii = (i0 + (dx, dy, dz)) % n
                idx.append((ii[:, 0] * n + ii[:, 1]) * n + ii[:, 2])
                wts.append(wx * wy * wz)
    return idx, wts


def _cic_field(idx, wts, values, n, smooth_cells=1.0):
    """Deposit per-particle *values*, smooth the grid with a Gaussian of *smooth_cells*
    cells (with about one particle a cell the raw grid is mostly shot noise) and read it
    back at the particles."""
    grid = np.zeros(n ** 3)
    for i, w in zip(idx, wts):
        grid += np.bincount(i, weights=w * values, minlength=n ** 3)
    k = 2 * np.pi * np.fft.fftfreq(n)
    kz = 2 * np.pi * np.fft.rfftfreq(n)
    kx, ky, kz = np.meshgrid(k, k, kz, indexing="ij", sparse=True)
    gauss = np.exp(-0.5 * (kx * kx + ky * ky + kz * kz) * smooth_cells ** 2)
    grid = np.fft.irfftn(np.fft.rfftn(grid.reshape(n, n, n)) * gauss, s=(n, n, n)).ravel()
    back = np.zeros(len(values))
    for i, w in zip(idx, wts):
        back += w * grid[i]
    return back


def zeldovich_box(n: int = 64, box: float = 100.0, seed: int = 20061, sigma: float = 1.6,
                  smoothing: float = 1.5):
    """Particles of a Zel'dovich cosmic-web box.

    *n*³ particles in a periodic cube of side *box* (Mpc/h). The linear field is
    smoothed with a Gaussian of *smoothing* (Mpc/h) before the particles are moved,
    which keeps the streams that have crossed in thin sheets and filaments instead of
    letting them overshoot; *sigma* is the rms of that smoothed density contrast at the
    output time and sets how far the web has collapsed. Returns a dict of float32
    arrays ``Coordinates`` (N, 3), ``Velocities`` (N, 3), ``Masses``, ``Density``,
    ``InternalEnergy``, ``Temperature``, the int8 ``Streams`` (how many axes of the
    particle's neighbourhood have collapsed: 0 void, 1 sheet, 2 filament, 3 knot) and
    the ``box`` side.
    """
    if n < 2:
        raise ValueError(f"n must be at least 2, got {n}")
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal((n, n, n))
    kf = 2 * np.pi * np.fft.fftfreq(n, d=box / n)
    kz = 2 * np.pi * np.fft.rfftfreq(n, d=box / n)
    kx, ky, kz = np.meshgrid(kf, kf, kz, indexing="ij", sparse=True)
    k2 = kx * kx + ky * ky + kz * kz
    delta_k = (np.fft.rfftn(noise) * np.sqrt(_power(np.sqrt(k2)))
               * np.exp(-0.5 * k2 * smoothing * smoothing))
    delta = np.fft.irfftn(delta_k, s=(n, n, n))
    delta_k *= sigma / delta.std()
    inv_k2 = np.where(k2 > 0, 1.0 / np.where(k2 > 0, k2, 1.0), 0.0)
    kvec = (kx, ky, kz)
    # Displacement psi = -grad(phi) with laplace(phi) = delta: flows converge on overdensities.
    psi = np.stack([np.fft.irfftn(1j * kc * inv_k2 * delta_k, s=(n, n, n)).ravel()
                    for kc in kvec], axis=1)
    # Deformation tensor -d(psi_i)/d(q_j); an eigenvalue above 1 means the flow has
    # crossed itself along that axis.
    tensor = np.empty((n ** 3, 3, 3))
    for i in range(3):
        for j in range(i, 3):
            t = np.fft.irfftn(kvec[i] * kvec[j] * inv_k2 * delta_k, s=(n, n, n)).ravel()
            tensor[:, i, j] = tensor[:, j, i] = t
    lam = np.linalg.eigvalsh(tensor)
    del tensor
    collapse = np.maximum(lam - 1.0, 0.0)
    streams = (lam > 1.0).sum(axis=1).astype(np.int8)

    q = (np.indices((n, n, n)).reshape(3, -1).T + 0.5) * (box / n)
    pos = np.mod(q + psi, box)
    vel = 100.0 * 0.5 * psi  # a H f psi at a = 1 with f ~ 0.5, km/s for Mpc/h

    npart = n ** 3
    rho_crit = 2.775e11 * 1e-10  # 10^10 Msun/h per (Mpc/h)^3
    omega_b = 0.049
    mass = np.full(npart, omega_b * rho_crit * box ** 3 / npart)

    idx, wts = _cic_weights(pos, n, box)
    overdensity = _cic_field(idx, wts, np.ones(npart), n)  # mean count per cell is 1
    density = overdensity * mass / (box / n) ** 3
    # Photo-heated gas follows the density adiabatically; gas that has gone through a
    # caustic is shock-heated, the more the more axes have collapsed.
    temperature = (1.0e4 * np.clip(overdensity, 1e-2, None) ** (2.0 / 3.0)
                   + 1.0e6 * collapse.sum(axis=1) ** 2)
    temperature = np.clip(temperature, 1.0e3, 1.0e8)
    energy = 1.5 * _KB * temperature / (_MU * _MP) / 1e10  # (km/s)^2
    f32 = np.float32
    return {"Coordinates": pos.astype(f32), "Velocities": vel.astype(f32),
            "Masses": mass.astype(f32), "Density": density.astype(f32),
            "InternalEnergy": energy.astype(f32), "Temperature": temperature.astype(f32),
            "Streams": streams, "box": float(box)}


# Attributes in the common form: factor to cgs, then exponents of a, h and dimensions.
def _units(to_cgs, a=0.0, h=0.0, length=0.0, mass=0.0, velocity=0.0):
    return {"to_cgs": float(to_cgs), "a_scaling": float(a), "h_scaling": float(h),
            "length_scaling": float(length), "mass_scaling": float(mass),
            "velocity_scaling": float(velocity)}


def write_sample(path, n: int = 64, seed: int = 20061, box: float = 100.0,
                 sigma: float = 1.6, nfiles: int = 1, redshift: float = 0.0) -> list:
    """Write the Zel'dovich sample as an HDF5 snapshot at *path*; returns the files.

    The file has the usual Header attributes and ``PartType0`` datasets with unit
    attributes, and no smoothing lengths: readers compute them, as for many real
    snapshots. *nfiles* > 1 writes a multi-file set ``<stem>.0.hdf5`` ... A *redshift*
    above 0 gives the same box earlier on: the contrast *sigma* shrinks with the
    matter-era growth factor 1/(1 + z) and the header's Time is the scale factor, so
    one seed at several redshifts makes a time series.
    """
    if not redshift >= 0:
        raise ValueError(f"redshift must be zero or positive, got {redshift!r}")
    d = zeldovich_box(n=n, box=box, seed=seed, sigma=sigma / (1.0 + redshift))
    h = 0.7
    attrs = {
        "Coordinates": _units(MPC_CM, a=1, h=-1, length=1),
        "Velocities": _units(1e5, velocity=1),
        "Masses": _units(1e10 * MSUN_G, h=-1, mass=1),
        "Density": _units(1e10 * MSUN_G / MPC_CM ** 3, a=-3, h=2, length=-3, mass=1),
        "InternalEnergy": _units(1e10, velocity=2),
        "Temperature": {"units": "K"},
    }
    fields = {k: d[k] for k in ("Velocities", "Density", "InternalEnergy", "Temperature")}
    header_units = {"UnitLength_in_cm": MPC_CM, "UnitMass_in_g": 1e10 * MSUN_G,
                    "UnitVelocity_in_cm_per_s": 1e5, "HubbleParam": h,
                    "Omega0": 0.3, "OmegaLambda": 0.7, "OmegaBaryon": 0.049}
    return write_snapshot(path, d["Coordinates"], d["Masses"], fields=fields, box=box,
                          time=1.0 / (1.0 + redshift), redshift=float(redshift), nfiles=nfiles,
                          units=header_units,
                          attrs=attrs)

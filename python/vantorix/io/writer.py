"""Writing gas particles as an HDF5 snapshot in the layout that the HDF5 reader reads."""

from __future__ import annotations

import os
import re

import numpy as np

from . import atomic
from ..periodic import Box
from .snapshot import h5py_module


def write_snapshot(path, pos, mass=None, hsml=None, fields=None, *, box=None, time=0.0,
                   redshift=0.0, mass_table=None, nfiles=1, units=None, attrs=None,
                   box_size=None) -> list:
    """Write gas particles as an HDF5 snapshot in the layout that :func:`read_snapshot` reads.

    *path* is the file name (``snap.hdf5``), or the stem of a set when *nfiles* > 1
    (``snap`` gives ``snap.0.hdf5`` ...). *mass* None with *mass_table* set writes no
    Masses dataset. *fields* maps further names to (N,) or (N, k) arrays; *attrs* maps a
    dataset name to attributes (such as units) written on it; *units* gives the
    ``UnitLength_in_cm``-style header attributes; *box* (one length or three, or a
    :class:`vantorix.periodic.Box`; ``box_size`` is its older name) the header's BoxSize.
    Each file appears under its name only when complete (:mod:`vantorix.io.atomic`).
    Returns the files written.
    """
    if box is None:
        box = box_size
    h5py = h5py_module()
    pos = np.asarray(pos)
    n = len(pos)
    fields = dict(fields or {})
    if mass is not None:
        fields = {"Masses": mass, **fields}
    if hsml is not None:
        fields = {"SmoothingLength": hsml, **fields}
    fields = {"Coordinates": pos, **fields}
    path = os.fspath(path)
    if nfiles == 1:
        names = [path]
    else:
        stem = re.sub(r"\.(hdf5|h5)$", "", path)
        names = [f"{stem}.{i}.hdf5" for i in range(nfiles)]
    bounds = [n * i // nfiles for i in range(nfiles + 1)]
    mt = np.zeros(6)
    if mass_table is not None:
        mt[0] = mass_table
    for i, fname in enumerate(names):
        lo, hi = bounds[i], bounds[i + 1]
        with atomic.Output(fname) as out, h5py.File(out.temp, "w") as f:
            h = f.create_group("Header")
            this = np.zeros(6, dtype=np.int32)
            this[0] = hi - lo
            total = np.zeros(6, dtype=np.uint32)
            total[0] = n & 0xFFFFFFFF
            high = np.zeros(6, dtype=np.uint32)
            high[0] = n >> 32
            h.attrs["NumPart_ThisFile"] = this
            h.attrs["NumPart_Total"] = total
            h.attrs["NumPart_Total_HighWord"] = high
            h.attrs["MassTable"] = mt
            h.attrs["Time"] = float(time)
            h.attrs["Redshift"] = float(redshift)
            h.attrs["NumFilesPerSnapshot"] = np.int32(nfiles)
            if box is not None:
                b = Box.or_none(box)  # one length for a cube, as files usually hold it
                h.attrs["BoxSize"] = (np.asarray(box, dtype=np.float64) if b is None
                                      else float(b.lengths[0]) if b.cube else b.lengths)
            for k, v in (units or {}).items():
                h.attrs[k] = v
            g = f.create_group("PartType0")
            for name, arr in fields.items():
                ds = g.create_dataset(name, data=np.asarray(arr)[lo:hi])
                for k, v in ((attrs or {}).get(name) or {}).items():
                    ds.attrs[k] = v
    return names

"""`vantorix info`: particle counts, fields, box and units of a snapshot."""

from __future__ import annotations

import numpy as np

from .. import io as vio
from . import args as A
from .errors import EXIT_OK, CliError
from ..io.snapshot import files_text
from .report import say

NAME = "info"

KINDS = {"hdf5": "HDF5", "swift": "SWIFT HDF5", "eagle": "EAGLE-style HDF5", "npz": ".npz"}


def add_parser(sub):
    i = sub.add_parser("info", help="particle counts, fields, box and units of a snapshot",
                       description="Describe a snapshot without reading its particle data.")
    i.add_argument("snapshot", metavar="SNAPSHOT", help=A.SNAPSHOT_HELP)
    i.add_argument("--part-type", type=int, default=0, metavar="K",
                   help="particle type whose fields are listed (default 0, gas)")


def run(args) -> int:
    d = vio.describe(args.snapshot, part_type=args.part_type)
    files = d["files"]
    kind = KINDS.get(d["format"], d["format"])
    hdf5 = d["format"] != "npz"
    positions = "Coordinates" if hdf5 else "pos"
    if d["fields"] and positions not in d["fields"]:  # nothing to render or search
        where = f"PartType{args.part_type}/" if hdf5 else ""
        raise CliError(f"{files[0]}: no field {where}{positions}")

    say(f"snapshot   {files_text(files)}  [{kind}]")
    counts = d["counts"]
    if hdf5:
        parts = [f"PartType{k}: {c}" for k, c in enumerate(counts) if c]
        say(f"particles  {', '.join(parts) if parts else 'none'}")
    else:
        say(f"particles  {counts[0]}")
    units = d["units"]
    lu = units.get("Coordinates") or units.get("length") or ""
    box = d.get("box")
    if box is not None:
        say(f"box        {box.text()}{(' ' + lu) if lu else ''}")
    if box is None:
        say("periodic   no: no positive BoxSize in the header (render and hsml treat the"
            " particles as an island)")
    else:
        say(f"periodic   yes, box {box.text()}: render and hsml wrap across its faces"
            " when every coordinate lies in [0, BoxSize] (--periodic / --no-periodic decide)")
    if d["time"] is not None or d["redshift"] is not None:
        t = f"{d['time']:g}" if d["time"] is not None else "?"
        z = f", redshift {d['redshift']:g}" if d["redshift"] is not None else ""
        say(f"time       {t}{z}")
    fields = d["fields"]
    cosmo = d.get("cosmology") or {}
    if cosmo.get("cosmological"):
        parts = [f"{k} {cosmo[k]:g}" for k in ("h", "a", "Omega_m", "Omega_lambda") if k in cosmo]
        say(f"cosmology  {', '.join(parts)}")
    grp = f"PartType{args.part_type}" if hdf5 else "arrays"
    if not fields:
        say(f"fields     none in {grp}")
        return EXIT_OK
    say(f"fields     {grp}:")
    width = max(len(n) for n in fields)
    for name in sorted(fields):
        shape, dtype = fields[name]
        shp = "(N, " + ", ".join(str(s) for s in shape) + ")" if shape else "(N,)"
        u = units.get(name, "")
        say(f"  {name:<{width}}  {shp:<8} {np.dtype(dtype).name:<8} {u}".rstrip())
    mt = d["mass_table"]
    k = args.part_type
    if hdf5 and not any(m in fields for m in ("Masses", "Mass")):
        if mt and len(mt) > k and mt[k]:
            mu = units.get("mass", "")
            say(f"masses     all {mt[k]:g}{(' ' + mu) if mu else ''} (Header MassTable)")
        else:
            say("masses     missing: no Masses field and no MassTable entry")
    hs = [n for n in (*vio.HSML_NAMES, "hsml", "smoothing_length") if n in fields]
    kernel = ""
    if hs and d.get("kernel"):
        g = d.get("kernel_gamma")
        kernel = (f", {d['kernel']} kernel: drawn {g:g} times longer" if g else
                  f", {d['kernel']} kernel: unknown here, so they cannot be drawn")
    say("smoothing  " + (f"stored ({hs[0]}{kernel})" if hs else
                         f"not stored; computed from the {A.DEFAULT_NGB} nearest neighbours"))
    return EXIT_OK

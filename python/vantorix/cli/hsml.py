"""`vantorix hsml`: smoothing lengths of a snapshot, saved as .npy."""

from __future__ import annotations

import time
from dataclasses import replace

import numpy as np

from .. import io as vio
from . import args as A
from . import periodic
from .errors import EXIT_OK
from .errors import UsageError
from .library import compute_hsml
from .outputs import check_output, save_npy
from .report import files_text, fmt_time, say

NAME = "hsml"


def add_parser(sub):
    h = sub.add_parser("hsml", help="compute smoothing lengths and save them as .npy",
                       description="Compute the smoothing length of every particle (the"
                                   " distance to its K-th nearest neighbour; lengths in the file"
                                   " are kept, SWIFT's scaled to the kernel's reach) and save"
                                   " them, float32 in file order, as .npy.")
    h.add_argument("snapshot", metavar="SNAPSHOT", help=A.SNAPSHOT_HELP)
    h.add_argument("-o", "--output", required=True, metavar="OUT.npy", help="output .npy file")
    h.add_argument("--recompute", action="store_true",
                   help="ignore smoothing lengths stored in the snapshot")
    A.add_lengths(h)
    periodic.add_flag(h)
    A.add_common(h)


def refuse_on_ranks(args):
    """Several particle types are one process's work: refused under mpirun."""
    if isinstance(args.part_type, tuple):
        raise UsageError("vantorix hsml: error: --part-type with several types runs in one"
                         " process only; start the command without mpirun"
                         " (see vantorix hsml --help)")


def run(args) -> int:
    check_output(args.output, (".npy",), "vantorix hsml")
    t0 = time.perf_counter()
    snap = vio.read_snapshot(args.snapshot, part_type=args.part_type)
    say(f"read {snap.n} particles from {files_text(snap)} in {fmt_time(time.perf_counter() - t0)}")
    t0 = time.perf_counter()
    given = None if args.recompute else snap.hsml
    box, note = periodic.choose_for(args.periodic, snap)
    say(note)
    hsml = compute_hsml(replace(snap, hsml=given), args.ngb, args.hmax, args.verbose, box=box)
    kept = 0 if given is None else int(np.count_nonzero(given))
    note = f" ({kept} kept from the file)" if kept else ""
    say(f"smoothing lengths from {args.ngb} neighbours{note} in {fmt_time(time.perf_counter() - t0)}")
    save_npy(args.output, np.asarray(hsml, dtype=np.float32))
    say(f"wrote {args.output}  ({len(hsml)} float32, file order)")
    return EXIT_OK

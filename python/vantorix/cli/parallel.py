"""The command line on MPI: ``mpirun -n R python3 -m vantorix render|hsml ...``.

Rank 0 parses the command line and broadcasts it, so every rank runs the same
options. Each rank reads its own share of the snapshot, the lengths and the image
are computed over all ranks (:mod:`vantorix.mpi`), and rank 0 writes the output
under a temporary name in the output's folder, renamed when complete, and prints
the summary. The other ranks print nothing but errors. A failure on any rank
ends every rank with one message on rank 0 naming the rank and its cause, and
no output file; a fault outside the shared steps aborts the job from the rank
that met it (OpenMPI then names that rank, as it does for a rank that is killed).
Other commands run on rank 0 alone.
"""

from __future__ import annotations

import os
import sys
import time
import warnings

import numpy as np

from .. import io as vio
from .. import mpi
from .._binding.isolate import LibraryExit
from ..io import atomic
from ..mpi import ranks
from ..mpi.exchange import allmax, allmin
from ..mpi import slice as mpi_slice
from ..mpi.read import read_share
from . import hsml as H
from . import library, periodic
from .errors import EXIT_FAILED, EXIT_OK, EXIT_USAGE, CliError, UsageError, one_line
from .outputs import check_output
from .report import files_text, fmt_time, say
from .view import AUTO_DEPTH, auto_tau, periodic_drawing, plan_view, region


# How long a failed rank waits for the others to learn of it before it ends the job.
STUCK_SECONDS = 5.0


def _extremes(comm, snap):
    """(lo, hi, largest stored length or None) of every rank's particles: what the
    one-process choice of the box and the region reads of them (positions in the
    file's precision, as there)."""
    p = snap.pos
    lo = allmin(comm, p.min(axis=0) if len(p) else np.full(3, np.inf))
    hi = allmax(comm, p.max(axis=0) if len(p) else np.full(3, -np.inf))
    top = None
    if snap.hsml is not None:
        top = float(allmax(comm, [float(snap.hsml.max()) if len(snap.hsml) else 0.0])[0])
    return lo, hi, top


def _period(comm, args, snap, lo, hi):
    """(box or None, the line saying which applies): the one-process choice, from
    every rank's extremes."""
    return _root(comm, periodic.choose, args.periodic, snap.box,
                 lambda box: box.holds(np.stack([lo, hi])))


def _ranks_text(comm) -> str:
    return f"on {comm.Get_size()} ranks"


def _balance(seconds) -> str:
    t = np.asarray(seconds, dtype=np.float64)
    return f"balance {t.max() / t.mean():.2f} (slowest rank over mean)" if t.mean() > 0 else ""


def _together(comm, step, *a, **kw):
    """A shared step; the front end's own failures keep their one-line wording."""
    def call():
        try:
            return step(*a, **kw)
        except LibraryExit as e:
            raise CliError(f"the library stopped with status {e.status}: {one_line(e)}") from None
    return ranks.together(comm, call)


def _last_word(comm, step):
    """Once every rank is through (a check), rank 0 alone runs ``step`` and tells the
    others how it went: its result, or its failure raised alike on every rank. The
    others have nothing left to do that could fail."""
    comm.check()
    outcome = None
    if comm.Get_rank() == 0:
        try:
            outcome = ("ok", step())
        except OSError as e:
            outcome = ("fail", f"{e.filename or 'output'}: cannot write ({e.strerror or e})")
        except (CliError, vio.SnapshotError) as e:
            outcome = ("fail", one_line(e))
        except LibraryExit as e:
            outcome = ("fail", f"the library stopped with status {e.status}: {one_line(e)}")
        except Exception as e:
            outcome = ("fail", f"rank 0: {ranks.cause_of(e)}")
    kind, value = comm.announce(outcome)
    if kind == "fail":
        err = CliError(value)
        err.agreed = True
        raise err
    return value


def _written(comm, path, step, shape):
    """A float32 .npy of ``shape`` at path, whose rows every rank writes: rank 0 makes
    it under a temporary name beside path, ``step(temp)`` runs on every rank, and
    once every rank is through, rank 0 renames it onto path. Nothing is left under
    either name if any rank fails, and nothing can fail on any rank after the
    rename."""
    out = None
    if comm.Get_rank() == 0:
        try:
            out = atomic.Output(path)
            np.lib.format.open_memmap(out.temp, mode="w+", dtype="<f4", shape=shape).flush()
        except OSError as e:
            if out is not None:
                out.discard()
            raise CliError(f"{path}: cannot write ({e.strerror or e})") from None
    try:
        temp = comm.bcast(None if out is None else out.temp)
        result = _together(comm, step, temp)
        _last_word(comm, lambda: out.commit())
    finally:
        if out is not None:
            out.discard()  # nothing left to do once committed
    return result


def _root(comm, step, *a):
    """A step that rank 0 makes for all (checks of the command line, the view): its
    result, or its failure raised alike on every rank."""
    outcome = None
    if comm.Get_rank() == 0:
        try:
            outcome = ("ok", step(*a))
        except UsageError as e:
            outcome = ("usage", str(e))
        except (CliError, vio.SnapshotError) as e:
            outcome = ("fail", one_line(e))
        except Exception as e:  # reported as rank 0's, like any shared step's
            outcome = ("rank", ranks.cause_of(e))
    kind, value = comm.bcast(outcome)
    if kind == "usage":
        err = UsageError(value)
        err.agreed = True
        raise err
    if kind == "fail":
        err = CliError(value)
        err.agreed = True
        raise err
    if kind == "rank":
        raise ranks.RankFailure(0, value)
    return value


def run_hsml(args, comm) -> int:
    rank = comm.Get_rank()
    _root(comm, check_output, args.output, (".npy",), "vantorix hsml")
    _root(comm, H.refuse_on_ranks, args)
    t0 = time.perf_counter()
    snap, first, total = read_share(args.snapshot, comm, part_type=args.part_type)
    say(f"read {total} particles from {files_text(snap)} {_ranks_text(comm)} in "
        f"{fmt_time(time.perf_counter() - t0)}")
    t0 = time.perf_counter()
    given = None if args.recompute else snap.hsml
    lo, hi, _ = _extremes(comm, snap)
    box, note = _period(comm, args, snap, lo, hi)
    say(note)
    h = mpi.smoothing_lengths(snap.pos, args.ngb, args.hmax, given, box=box, comm=comm,
                              verbose=args.verbose and rank == 0, progress=False,
                              isolated=library.isolated())
    seconds = comm.gather(time.perf_counter() - t0)
    kept = int(comm.allreduce(0 if given is None else int(np.count_nonzero(given))))
    note = f" ({kept} kept from the file)" if kept else ""
    if rank == 0:
        say(f"smoothing lengths from {args.ngb} neighbours{note} {_ranks_text(comm)} in "
            f"{fmt_time(time.perf_counter() - t0)}, {_balance(seconds)}")
    _written(comm, args.output,
             lambda temp: _write_lengths(temp, np.asarray(h, dtype=np.float32), first),
             shape=(total,))
    if rank == 0:
        say(f"wrote {args.output}  ({total} float32, file order)")
    return EXIT_OK


def _write_lengths(temp, h, first):
    """This rank's lengths into their place in the .npy that rank 0 made."""
    with open(temp, "r+b") as f:
        major, _ = np.lib.format.read_magic(f)
        (np.lib.format.read_array_header_1_0 if major == 1 else
         np.lib.format.read_array_header_2_0)(f)
        f.seek(f.tell() + 4 * first)
        f.write(memoryview(np.ascontiguousarray(h, dtype="<f4")).cast("B"))
        f.flush()
        os.fsync(f.fileno())


def run_render(args, comm) -> int:
    from . import render as R
    rank = comm.Get_rank()
    ext, channel = _root(comm, R.check_request, args)
    t0 = time.perf_counter()
    los = R.is_los(args.quantity)
    snap, first, total = read_share(args.snapshot, comm, quantity=None if los else args.quantity,
                                    part_type=args.part_type, physical=args.physical)
    each = {t: int(comm.allreduce(i["slice"].stop - i["slice"].start)) for t, i in snap.types.items()}
    say(f"read {total} particles from {files_text(snap, each)} {_ranks_text(comm)} in "
        f"{fmt_time(time.perf_counter() - t0)}" + (" (physical values)" if args.physical else ""))
    lo, hi, top = _extremes(comm, snap)
    box, note = _period(comm, args, snap, lo, hi)
    say(note)
    weight = _together(comm, R.deposit_weight, snap, args.weight, first)
    lo, hi = _root(comm, region, lo, hi, snap.box, top)
    req = _together(comm, R.view_request, args, snap, box, _exact_total(comm))
    view = _root(comm, lambda: plan_view(req, lo, hi, snap.unit("length")))
    depth, copies, note = periodic_drawing(view, box, bool(args.depth or args.slab or
                                                          R.spin_of(args)))
    if note:
        say(note)
    if los:  # each particle's own, the mean velocity about the centre summed over all ranks
        snap = _together(comm, R.with_los_velocity, snap, view.camera, args.centre, args.radius,
                         box, _exact_total(comm))

    hsml = _type_lengths(comm, snap, args, box)
    tau = args.tau
    if tau == "auto":
        tau = _auto_tau(comm, snap.pos, weight, view)
        say(f"tau {tau:.4g} (mean optical depth {AUTO_DEPTH:g})")
    attenuated = tau is not None
    t0 = time.perf_counter()
    stats = {}
    try:
        if args.slice is not None:  # the plane's slab gathered on rank 0, summed there
            img = mpi_slice.render_slice(snap.pos, weight, snap.quantity, hsml, view.camera,
                                         view.extent, view.resolution, R.slice_of(args, view),
                                         hmax=args.hmax, box=box, comm=comm,
                                         verbose=args.verbose and rank == 0,
                                         isolated=library.isolated())
        else:
            img = mpi.render(snap.pos, weight, snap.quantity, hsml, view.camera, view.extent,
                             view.resolution, depth, args.slices,
                             tau if attenuated else np.inf, args.ngb, args.hmax, box=box,
                             copies=copies, comm=comm,
                             verbose=args.verbose and rank == 0, progress=False,
                             isolated=library.isolated(), stats=stats)
    except ValueError as e:  # checks that every rank made alike
        raise CliError(one_line(e)) from None
    if rank == 0 and args.slice is not None:
        if args.quantity and img.weight.any() and not img.quantity.any():
            warnings.warn(f"{args.quantity} is 0 at every pixel")
        nx, ny = img.resolution
        say(f"rendered {nx}x{ny} {R.slice_kind(args, view)} {_ranks_text(comm)} in"
            f" {fmt_time(time.perf_counter() - t0)}")
    elif rank == 0:
        if args.quantity and img.weight.any() and not img.quantity.any():
            warnings.warn(f"{args.quantity} is 0 at every pixel")
        nx, ny = img.resolution
        say(f"rendered {nx}x{ny} {'perspective' if img.perspective else 'orthographic'}"
            f"{f', {img.slices} slices, tau {img.tau:.4g}' if attenuated else ''}"
            f" {_ranks_text(comm)} in {fmt_time(time.perf_counter() - t0)}, bands of "
            f"{'/'.join(str(int(c)) for c in stats['columns'])} columns, drawing "
            f"{_balance(stats['seconds'])}, work balance {stats['work_balance']:.2f}")
    t0 = time.perf_counter()
    # Rank 0 alone writes, once every rank is through: the writer's own temporary
    # name keeps a failed write from leaving anything.
    what = _last_word(comm, lambda: R.write_output(args, args.output, ext, channel, attenuated,
                                                   img, view, snap))
    if rank == 0:
        say(f"wrote {args.output}  ({what}) in {fmt_time(time.perf_counter() - t0)}")
    return EXIT_OK


def _op(name):
    from mpi4py import MPI
    return getattr(MPI, name)


def _type_lengths(comm, snap, args, box):
    """The snapshot's smoothing lengths with the missing ones computed over every rank,
    as one process computes them (pipeline.snapshot.type_lengths): each type of
    several among its own particles."""
    rank = comm.Get_rank()

    def missing(h):
        return comm.allreduce(bool(h is None or not np.all(h > 0)), op=_op("LOR"))

    def search(pos, given):
        return mpi.smoothing_lengths(pos, args.ngb, args.hmax, given, box=box, comm=comm,
                                     verbose=args.verbose and rank == 0, progress=False,
                                     isolated=library.isolated())

    given = snap.hsml
    if not missing(given):
        return given
    t0 = time.perf_counter()
    if not snap.types:
        h = search(snap.pos, given)
    else:
        h = np.zeros(snap.n, np.float32) if given is None else np.array(given, dtype=np.float32)
        for info in snap.types.values():
            sl = info["slice"]
            if missing(h[sl]):  # on some rank: that type's lengths over every rank
                h[sl] = search(snap.pos[sl], h[sl])
    say(f"smoothing lengths from {args.ngb} neighbours {_ranks_text(comm)} in "
        f"{fmt_time(time.perf_counter() - t0)}")
    return h


def _exact_total(comm):
    """terms -> their sum over every rank, exact and rounded once: one process's value
    at any rank count."""
    from .._binding import exact_sum

    def total(terms):
        limbs = exact_sum.limbs(terms)
        out = np.empty_like(limbs)
        comm.Allreduce(limbs, out, op=_op("SUM"))
        return exact_sum.value(out)
    return total


def _auto_tau(comm, pos, weight, view):
    """auto_tau over every rank: its terms summed exactly over all ranks, so the
    value is one process's at any rank count."""
    try:
        return auto_tau(pos, weight, view, total=_exact_total(comm))
    except CliError as e:  # from the total over every rank: raised alike on each
        e.agreed = True
        raise


def main(argv, build_parser, commands) -> int:
    """The command line on every rank of the job."""
    comm = ranks.checked(ranks.world())
    ranks.map_large_arrays()  # a rank's peak is then what it holds
    rank = comm.Get_rank()
    parsed = None
    if rank == 0:
        try:
            args = build_parser().parse_args(argv)
            parsed = ("ok", args)
        except UsageError as e:
            parsed = ("stop", EXIT_USAGE, str(e))
        except SystemExit as e:  # --help has printed
            parsed = ("stop", e.code if isinstance(e.code, int) else EXIT_OK, None)
    mine = parsed
    try:
        parsed = comm.bcast(parsed)
    except ranks.RankFailure as e:  # a rank failed before the command line reached it
        if rank == 0:
            prog = f"vantorix {mine[1].command}" if mine[0] == "ok" else "vantorix"
            print(f"{prog}: error: {one_line(e)}", file=sys.stderr, flush=True)
        return EXIT_FAILED
    if parsed[0] == "stop":
        if rank == 0 and parsed[2]:
            print(parsed[2], file=sys.stderr)
        return parsed[1]
    args = parsed[1]
    prog = f"vantorix {args.command}"
    quiet = open(os.devnull, "w") if rank != 0 else None
    saved_out = sys.stdout
    saved_warn = warnings.showwarning
    if quiet:
        sys.stdout = quiet  # summaries are rank 0's
        warnings.simplefilter("ignore")
    else:
        def note(message, category, filename, lineno, file=None, line=None):
            print(f"{prog}: note: {one_line(message)}", file=sys.stderr, flush=True)
        warnings.showwarning = note
    # A rank that fails ends the job itself if the others do not meet it soon.
    ranks.end_job_when_stuck(STUCK_SECONDS, f"{prog}: error: ")
    try:
        if args.command == "hsml":
            return ranks.guarded(comm, run_hsml, args, comm)
        if args.command == "render":
            return ranks.guarded(comm, run_render, args, comm)
        if rank != 0:
            return EXIT_OK
        return next(c for c in commands if c.NAME == args.command).run(args)
    except UsageError as e:  # raised alike on every rank
        if rank == 0:
            print(str(e), file=sys.stderr, flush=True)
        return EXIT_USAGE
    except (ranks.RankFailure, CliError, vio.SnapshotError) as e:
        if isinstance(e, ranks.RankFailure) or getattr(e, "agreed", False):
            if rank == 0:
                print(f"{prog}: error: {one_line(e)}", file=sys.stderr, flush=True)
            return EXIT_FAILED
        ranks.abort(comm, f"{prog}: error: rank {rank}: {one_line(e)}")
    except Exception as e:  # a fault on this rank alone: the others may be waiting for it
        ranks.abort(comm, f"{prog}: error: rank {rank}: {type(e).__name__}: {one_line(e)}")
    finally:
        ranks.end_job_when_stuck(None)
        sys.stdout = saved_out
        warnings.showwarning = saved_warn
        if quiet:
            quiet.close()
    return EXIT_FAILED

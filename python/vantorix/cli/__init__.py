"""The ``vantorix`` command line: render snapshots, compute smoothing lengths, describe files.

    vantorix demo [--out DIR]
    vantorix render SNAPSHOT -o OUT.png|.npy|.fits [options]
    vantorix movie SNAPSHOT --orbit|--path KEYS.json -o OUT.mp4|.gif|FOLDER [options]
    vantorix movie 'snap_*.hdf5' -o OUT.mp4|.gif|FOLDER [options]
    vantorix hsml SNAPSHOT -o OUT.npy [--ngb K] [--hmax H]
    vantorix info SNAPSHOT

Exit status: 0 success, 1 a snapshot, output or run that fails, 2 a bad command line.
Every failure is one line on standard error.

Each command is a module of this package with ``NAME``, ``add_parser(sub)``
and ``run(args) -> int``; :data:`COMMANDS` registers it.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

from .. import io as vio
from . import demo, hsml, info, movie, render
from .args import Parser
from .errors import EXIT_FAILED, EXIT_OK, EXIT_USAGE, CliError, UsageError, one_line
from .interrupts import interrupts_kept
from .outputs import CHANNEL_NAMES

__all__ = ["main", "build_parser", "COMMANDS", "CHANNEL_NAMES", "CliError", "UsageError"]

#: The commands, in the order --help lists them.
COMMANDS = (demo, render, movie, hsml, info)


def build_parser() -> argparse.ArgumentParser:
    top = Parser(
        prog="vantorix",
        description="Render SPH particle snapshots as a camera sees them.",
        epilog="Exit status: 0 success, 1 failed (unreadable snapshot, unknown field, output"
               " not written), 2 bad command line. 'vantorix COMMAND --help' describes each"
               " command. Library calls run in a child process, so that a library exit (a"
               " failed allocation) is reported instead of ending the command silently;"
               " VANTORIX_ISOLATED=0 runs them in this process. (The Python API's default"
               " differs: in-process, except long calls where Ctrl-C can be pressed.) Under"
               " 'mpirun -n R' with R > 1, render and hsml run over the R ranks: each reads"
               " its share of the snapshot, rank 0 writes the output and the summary.")
    sub = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True

    for command in COMMANDS:
        command.add_parser(sub)
    return top


def main(argv=None) -> int:
    """Run the command line; returns the exit status."""
    from ..mpi import launched_size
    if launched_size() > 1:  # started by mpirun with several ranks
        from . import parallel
        return parallel.main(argv, build_parser, COMMANDS)
    parser = build_parser()
    prog = "vantorix"

    def note(message, category, filename, lineno, file=None, line=None):
        # a warning (a slow image, say) is one line as it happens, not a source excerpt
        print(f"{prog}: note: {one_line(message)}", file=sys.stderr, flush=True)

    saved = warnings.showwarning
    warnings.showwarning = note
    try:
        args = parser.parse_args(argv)
        prog = f"vantorix {args.command}"
        with interrupts_kept():
            return next(c for c in COMMANDS if c.NAME == args.command).run(args)
    except UsageError as e:
        print(str(e), file=sys.stderr)
        return EXIT_USAGE
    except (CliError, vio.SnapshotError) as e:
        print(f"{prog}: error: {one_line(e)}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # output piped into a reader that stopped (| head)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())  # so that the exit's flush does not fail again
        return EXIT_FAILED
    except SystemExit as e:  # --help prints and exits 0
        return e.code if isinstance(e.code, int) else EXIT_OK
    finally:
        warnings.showwarning = saved

"""Strong scaling of vantorix on MPI: smoothing lengths and one image of the same
particles with R ranks, threads per rank = cores / R, on this machine (shared
memory and loopback only).

    /usr/bin/python3 bench/mpi_scaling.py [--n 1e7] [--ranks 1,2,4,8] [--res 1024]
                                          [--cores N] [--check] [--repeat K]

R = 1 is one process without MPI. Each rank makes its own share of one clustered
particle set (so no rank holds the whole set), and the figures are per run: wall
time of the lengths (domains, ghosts and search) and of the image (bands,
exchange, drawing, assembly), the ghosts received per particle, the balance of
the drawing work (largest rank over mean) and the peak memory of the largest
rank, and the widest grid of columns a rank drew into. --check compares the lengths
and the image with the first run's (kept on disk): "yes" both bit for bit, "h only"
the lengths alone (images made with several threads a rank differ in the order of
additions, as one process's do from run to run).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import procmem  # bench/, beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CHUNK = 1 << 20
MPI_ENV = {"OMPI_MCA_btl": "self,vader", "OMPI_MCA_btl_tcp_if_include": "lo",
           "OMPI_MCA_oob_tcp_if_include": "lo", "OMPI_ALLOW_RUN_AS_ROOT": "1",
           "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1", "OMPI_MCA_rmaps_base_oversubscribe": "1",
           # The shared-memory transport's single copy left at OpenMPI's default
           # (the kernel's cross-memory copy here), as the README's commands run:
           # without it every message passes through shared fragments, of which a
           # rank keeps ~9 MB at 15 ranks. Set it to "none" in the environment
           # where a container forbids the copy.
           # Large arrays mapped on their own, so that freeing one gives its memory
           # back at once (as the MPI command line sets it): peaks then show what
           # is held, for one process as for ranks.
           "MALLOC_MMAP_THRESHOLD_": str(1 << 20)}


def particles(n, lo, hi, seed=7):
    """Particles lo..hi-1 of a set of n: 60% in 64 Gaussian clumps, 40% uniform in
    the unit cube; made chunk by chunk, so any range comes out the same."""
    centres = np.random.default_rng(seed).uniform(0.1, 0.9, size=(64, 3))
    widths = np.random.default_rng(seed + 1).uniform(0.005, 0.03, size=64)
    out = []
    for c in range(lo // CHUNK, (hi + CHUNK - 1) // CHUNK):
        a, b = c * CHUNK, min(n, (c + 1) * CHUNK)
        rng = np.random.default_rng([seed, c])
        m = b - a
        which = rng.integers(0, 64, size=m)
        clumped = rng.random(m) < 0.6
        p = np.where(clumped[:, None], centres[which] + rng.normal(size=(m, 3)) * widths[which, None],
                     rng.random((m, 3)))
        out.append(p.astype(np.float32)[max(lo, a) - a:min(hi, b) - a])
    return np.concatenate(out) if out else np.zeros((0, 3), np.float32)


def _status_mb(field):
    return max(procmem.status_kb(field + ":"), 0) / 1024.0


def worker(args):
    from vantorix import mpi
    from vantorix.mpi import exchange
    comm = mpi.world()
    fixed = _status_mb("VmRSS")  # the interpreter and the modules, before any particle
    size = 1 if comm is None else comm.Get_size()
    rank = 0 if comm is None else comm.Get_rank()
    b = (np.arange(size + 1) * args.n) // size
    pos = particles(args.n, int(b[rank]), int(b[rank + 1]))
    mass = np.full(len(pos), 1.0 / args.n, dtype=np.float32)
    best = None
    peaks = [0.0, 0.0]
    for _ in range(args.repeat):  # the best of a few: the machine may be shared
        if comm is not None:
            comm.Barrier()
        st = {}
        procmem.reset_peak()
        t0 = time.perf_counter()
        h = mpi.smoothing_lengths(pos, 32, comm=comm, stats=st)
        if comm is not None:
            comm.Barrier()
        t1 = time.perf_counter()
        peaks[0] = max(peaks[0], _status_mb("VmHWM"))
        procmem.reset_peak()
        ist = {}
        img = mpi.render(pos, mass, hsml=h, comm=comm, resolution=args.res,
                         extent=(0, 1, 0, 1), stats=ist)
        if comm is not None:
            comm.Barrier()
        t2 = time.perf_counter()
        peaks[1] = max(peaks[1], _status_mb("VmHWM"))
        best = (t1 - t0, t2 - t1) if best is None else (min(best[0], t1 - t0), min(best[1], t2 - t1))
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    if peaks[0] or peaks[1]:
        rss = max(peaks)
    # A library call isolated in a child process maps the arrays the parent holds;
    # its own peak counts beside the parent's.
    child = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    ghosts = sum(st.get("ghosts", [0]))
    mine = (rss, ghosts, st.get("domain", len(pos)), peaks[0], peaks[1], fixed, child, len(pos),
            exchange.SENT["bytes"] / max(args.repeat, 1))
    rows = [mine] if comm is None else comm.gather(mine)
    if args.keep:
        parts = [(0, h)] if comm is None else comm.gather((int(b[rank]), h))
    if rank == 0:
        if args.keep:
            np.concatenate([p[1] for p in sorted(parts, key=lambda t: t[0])]).tofile(args.keep)
            np.stack([img.weight, img.weight_attenuated]).tofile(args.keep + ".image")
        rss_all = [r[0] for r in rows]
        top = max(rows, key=lambda r: r[0])
        print(json.dumps({
            "ranks": size, "threads": int(os.environ.get("OMP_NUM_THREADS", "0")),
            "hsml_s": best[0], "image_s": best[1],
            "ghosts_per_particle": sum(r[1] for r in rows) / max(sum(r[2] for r in rows), 1),
            "work_balance": ist.get("work_balance", 1.0),
            "time_balance": ist.get("time_balance", 1.0),
            "peak_mb_max": max(rss_all), "peak_mb_mean": sum(rss_all) / len(rss_all),
            "peak_hsml_mb": max(r[3] for r in rows), "peak_image_mb": max(r[4] for r in rows),
            "fixed_mb": top[5], "child_mb_max": max(r[6] for r in rows),
            # Bytes per particle of the largest rank above its fixed cost, over its share.
            "bytes_per_particle": (top[0] - top[5]) * 2**20 / max(args.n / size, 1),
            "exchanged_per_particle": sum(r[8] for r in rows) / max(args.n, 1),
            "grid_columns_max": max(ist.get("grid_columns", [args.res])),
            "weight_sum": float(img.weight.sum(dtype=np.float64) * img.pixel_size ** 2)}),
            flush=True)


def launch(args, ranks, threads, keep=None):
    env = dict(os.environ, **MPI_ENV, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.path.join(ROOT, "python"),
               VANTORIX_LIBRARY=os.environ.get("VANTORIX_LIBRARY",
                                               os.path.join(ROOT, "build", "libvantorix.so")))
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--n", str(args.n),
           "--res", str(args.res), "--repeat", str(args.repeat)] + (["--keep", keep] if keep else [])
    if ranks > 1:
        cmd = ["mpirun", "-n", str(ranks), "-x", "OMP_NUM_THREADS", "-x", "MALLOC_MMAP_THRESHOLD_",
               "--bind-to", "none"] + cmd
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.exit(f"run with {ranks} ranks failed:\n{proc.stdout[-2000:]}{proc.stderr[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=float, default=1e7)
    ap.add_argument("--ranks", default="1,2,4,8")
    ap.add_argument("--res", type=int, default=1024)
    ap.add_argument("--cores", type=int, default=os.cpu_count())
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--repeat", type=int, default=1, help="runs per rank count; the best is shown")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--keep", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.n = int(args.n)
    if args.worker:
        return worker(args)
    tmp = tempfile.mkdtemp()
    print(f"{args.n:.3g} particles, {args.res}^2 image, {args.cores} cores")
    print(f"{'R':>3} {'thr':>4} {'hsml s':>8} {'image s':>8} {'total':>8} {'speedup':>8} "
          f"{'ghosts/p':>9} {'balance':>8} {'peak MB/rank':>13} {'hsml/img MB':>12} {'fixed MB':>9} "
          f"{'B/p':>6} {'x one':>6} {'sent B/p':>9} {'grid cols':>9} {'same':>6}")
    base = one = None
    for r in (int(x) for x in args.ranks.split(",")):
        keep = os.path.join(tmp, f"h{r}.f32") if args.check else None
        f = launch(args, r, max(1, args.cores // r), keep)
        total = f["hsml_s"] + f["image_s"]
        base = base or total
        one = one or f["bytes_per_particle"]
        same = ""
        if args.check:  # lengths, then the image (bit for bit only with one thread a rank)
            first = os.path.join(tmp, f"h{args.ranks.split(',')[0]}.f32")
            same = "".join("yes" if np.array_equal(np.fromfile(a, np.uint32), np.fromfile(b, np.uint32))
                           else "NO" for a, b in ((keep, first), (keep + ".image", first + ".image")))
            same = {"yesyes": "yes", "yesNO": "h only"}.get(same, "NO")
        print(f"{r:>3} {f['threads']:>4} {f['hsml_s']:>8.2f} {f['image_s']:>8.2f} {total:>8.2f} "
              f"{base / total:>8.2f} {f['ghosts_per_particle']:>9.3f} {f['time_balance']:>8.2f} "
              f"{f['peak_mb_max']:>13.0f} {f['peak_hsml_mb']:>5.0f}/{f['peak_image_mb']:<6.0f} "
              f"{f['fixed_mb']:>9.0f} {f['bytes_per_particle']:>6.0f} "
              f"{f['bytes_per_particle'] / one:>6.2f} {f['exchanged_per_particle']:>9.1f} "
              f"{f['grid_columns_max']:>9} {same:>6}", flush=True)


if __name__ == "__main__":
    main()

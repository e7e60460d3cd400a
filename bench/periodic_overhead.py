#!/usr/bin/python3
"""What wrapping a periodic box costs: a periodic call against a plain one.

    bench/periodic_overhead.py [--n-side 100] [--resolution 1024] [--repeat 3] [--threads N]

On the built-in cosmic-web box (n-side^3 clustered particles, a million by
default) it times, each in a fresh child process:

* smoothing_lengths(pos) against smoothing_lengths(pos, box=L);
* a full-box orthographic render (resolution^2 pixels, lengths given)
  without and with box=L;

and prints the best wall and CPU time of the repeats (CPU time, summed
over threads, is the steadier figure on a busy machine), the memory the first call
added to the process at its peak (after a small call has loaded the
library), and the periodic/plain ratios. Times are wall times: on a
machine shared with other work, take the ratios of a quiet moment, or
give --threads 1 (OMP_NUM_THREADS for the children), whose figures move
least under other load. Run after ./run build;
the library is found as the tests find it (VANTORIX_LIBRARY or build/).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"

CHILD = r"""
import json, sys, time
import numpy as np
import vantorix
from procmem import reset_peak, status_kb

data, kind, periodic, res, repeat = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4]), int(sys.argv[5])
z = np.load(data)
pos, mass, hsml, box = z["pos"], z["mass"], z["hsml"], float(z["box"])
kw = {"box": box} if periodic else {}
def run(sl=slice(None)):
    if kind == "hsml":
        return vantorix.smoothing_lengths(pos[sl], progress=False, **kw)
    return vantorix.render(pos[sl], mass[sl], hsml=hsml[sl], extent=(0, box, 0, box), resolution=res,
                           progress=False, **kw)
run(slice(0, 2000))  # load the library; a small call of the same kind
# Memory: what the first full call adds to the process at its peak.
base = status_kb("VmRSS:")
reset_peak()
t, c = time.perf_counter(), time.process_time()
run()
best, cpu = time.perf_counter() - t, time.process_time() - c
peak = status_kb("VmHWM:") - base
for _ in range(repeat - 1):
    t, c = time.perf_counter(), time.process_time()
    run()
    best, cpu = min(best, time.perf_counter() - t), min(cpu, time.process_time() - c)
mass_drawn = None
if kind == "render":
    img = run()
    mass_drawn = float(img.weight.sum(dtype=np.float64)) * img.pixel_size ** 2 / float(mass.sum(dtype=np.float64))
print(json.dumps({"time": best, "cpu": cpu, "peak_kb": peak, "mass_drawn": mass_drawn}))
"""


def child(data, kind, periodic, res, repeat, threads=None):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(ROOT, "python"), os.path.join(ROOT, "bench")]
                                        + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    out = subprocess.run([PY, "-c", CHILD, data, kind, "1" if periodic else "0", str(res), str(repeat)],
                         env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n-side", type=int, default=100, help="particles per side (default 100: 10^6)")
    ap.add_argument("--resolution", type=int, default=1024, help="image side in pixels (default 1024)")
    ap.add_argument("--repeat", type=int, default=3, help="repeats per case; the best time counts")
    ap.add_argument("--threads", type=int, default=None,
                    help="OpenMP threads for the timed calls (default: the library's own choice)")
    args = ap.parse_args(argv)

    sys.path.insert(0, os.path.join(ROOT, "python"))
    import numpy as np
    import vantorix
    from vantorix.sample import zeldovich_box

    t = time.perf_counter()
    snap = zeldovich_box(n=args.n_side)
    box = float(snap["box"])
    pos = vantorix.periodic.wrap(snap["Coordinates"], box)
    hsml = vantorix.smoothing_lengths(pos, box=box, progress=False)
    n = len(pos)
    print(f"periodic overhead: {n} clustered particles (cosmic-web box of side {box:g}), "
          f"set up in {time.perf_counter() - t:.1f} s; best of {args.repeat}"
          f"{f'; {args.threads} thread(s)' if args.threads else ''}")
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "particles.npz")
        np.savez(data, pos=pos, mass=snap["Masses"], hsml=hsml, box=box)
        rows = []
        for kind, label in (("hsml", "smoothing_lengths"),
                            ("render", f"render {args.resolution}^2 full box")):
            plain = child(data, kind, False, args.resolution, args.repeat, args.threads)
            per = child(data, kind, True, args.resolution, args.repeat, args.threads)
            rows.append((label, plain, per))
    head = f"{'plain':>8s} {'periodic':>9s} {'ratio':>6s}"
    print(f"{'':26s} {'wall time (s)':^25s} {'CPU time, all threads (s)':^25s} {'peak memory (MB)':^25s}")
    print(f"{'':26s} {head} {head} {head}")
    for label, plain, per in rows:
        cells = []
        for key, scale in (("time", 1), ("cpu", 1), ("peak_kb", 1 / 1024)):
            a, b = plain[key] * scale, per[key] * scale
            cells.append(f"{a:8.2f} {b:9.2f} {b / a if a else float('nan'):6.3f}")
        print(f"{label:26s} {' '.join(cells)}")
        if plain["mass_drawn"] is not None:
            print(f"{'':28s} mass drawn / total: plain {plain['mass_drawn']:.6f}, periodic {per['mass_drawn']:.6f}")


if __name__ == "__main__":
    main()

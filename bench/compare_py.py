"""Measurements that run inside one Python process, for bench/compare.

    python3 compare_py.py TASK POSFILE N REPEAT OUTFILE [ARGS...]

    ckdtree  K WORKERS         scipy's cKDTree, queries in the tree's order
    pykdtree K                 pykdtree on the particles sorted along a
                               Morton curve (sorting untimed, as for stored
                               sorted snapshots); OMP_NUM_THREADS threads
    yt       HSMLFILE NPIX XMIN XMAX
                               yt's SPH projection pixeliser (column density)
    vtx-pairs BUDGET WHAT HSMLFILE HMAX NPIX
                               REPEAT pairs of the front end and the call
                               it makes, in turn in this process (fewer
                               past BUDGET seconds: at least 3, or 2 past
                               twice BUDGET); WHAT: one of PAIR_TASKS

POSFILE holds N*3 float32. Every task builds whatever it needs (trees,
arrays) inside the timed interval exactly when a user's call would; data
loading is outside it. OUTFILE receives the k-th neighbour distances (float64)
or the plain column map [iy][ix] (float32). Prints one JSON line with the
best time of REPEAT runs ("total_s") and a breakdown where there is one;
vtx-pairs prints every pair's times and each side's largest rise of the peak
resident size over what the process held before the call.
"""
import json
import os
import sys
import time

import numpy as np

from procmem import reset_peak, status_kb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))


def best(repeat, fn):
    """fn() -> (seconds, payload); the fastest of `repeat` runs."""
    top = None
    for _ in range(repeat):
        r = fn()
        if top is None or r[0] < top[0]:
            top = r
    return top


def morton_order(pos):
    """Indices sorting the particles along a 3-d Morton curve (21 bits per axis)."""
    lo, hi = pos.min(axis=0), pos.max(axis=0)
    scale = np.where(hi > lo, (2**21 - 1) / np.maximum(hi - lo, 1e-30), 0.0)
    cell = ((pos - lo) * scale).astype(np.uint64)

    def spread(v):
        v = v & np.uint64(0x1FFFFF)
        for shift, mask in ((32, 0x1F00000000FFFF), (16, 0x1F0000FF0000FF), (8, 0x100F00F00F00F00F),
                            (4, 0x10C30C30C30C30C3), (2, 0x1249249249249249)):
            v = (v | (v << np.uint64(shift))) & np.uint64(mask)
        return v
    key = spread(cell[:, 0]) | (spread(cell[:, 1]) << np.uint64(1)) | (spread(cell[:, 2]) << np.uint64(2))
    return np.argsort(key, kind="stable")


def task_ckdtree(pos, repeat, k, workers):
    from scipy.spatial import cKDTree

    def once():
        t0 = time.perf_counter()
        tree = cKDTree(pos)
        t1 = time.perf_counter()
        order = tree.indices
        d, _ = tree.query(pos[order], k=[k], workers=workers)
        out = np.empty(len(pos))
        out[order] = d[:, 0]
        t2 = time.perf_counter()
        return t2 - t0, (t1 - t0, t2 - t1, out)
    t, (tb, tq, out) = best(repeat, once)
    return {"total_s": t, "build_s": tb, "query_s": tq}, out


def task_pykdtree(pos, repeat, k):
    from pykdtree.kdtree import KDTree
    t0 = time.perf_counter()
    order = morton_order(pos)
    sorted_pos = np.ascontiguousarray(pos[order])
    sort_s = time.perf_counter() - t0

    def once():
        t0 = time.perf_counter()
        tree = KDTree(sorted_pos)
        t1 = time.perf_counter()
        d, _ = tree.query(sorted_pos, k=k)
        t2 = time.perf_counter()
        return t2 - t0, (t1 - t0, t2 - t1, d[:, k - 1] if k > 1 else d)
    t, (tb, tq, dk) = best(repeat, once)
    out = np.empty(len(pos))
    out[order] = dk
    return {"total_s": t, "build_s": tb, "query_s": tq, "sort_s": sort_s}, out


def task_yt(pos, repeat, hsml, npix, xmin, xmax):
    from yt.utilities.lib.pixelization_routines import pixelize_sph_kernel_projection
    n = len(pos)
    # The arrays yt holds for a particle data set once it is indexed: double
    # positions, lengths, masses and densities (any positive density gives
    # the column map of the mass).
    px, py = (np.ascontiguousarray(pos[:, i], dtype=np.float64) for i in (0, 1))
    h = hsml.astype(np.float64)
    mass = np.full(n, 1.0 / n)
    dens = mass / np.maximum(h, 1e-30) ** 3
    bounds = (xmin, xmax, xmin, xmax)

    def once():
        buff = np.zeros((npix, npix))
        t0 = time.perf_counter()
        pixelize_sph_kernel_projection(buff, px, py, h, mass, dens, dens, bounds, check_period=0)
        return time.perf_counter() - t0, buff
    t, buff = best(repeat, once)
    return {"total_s": t}, np.ascontiguousarray(buff.T, dtype=np.float32)  # [iy][ix]


class Peak:
    """The largest rise of the peak resident size over the calls measured."""

    def __init__(self):
        self.kb = 0

    def __call__(self, fn):
        reset_peak()
        before = status_kb("VmRSS:")
        out = fn()
        self.kb = max(self.kb, status_kb("VmHWM:") - before)
        return out


# The views of the front-end overhead rows: (camera, extent, depth, box).
# "ortho" is bench_compare_vantorix's column map; "cell" and "cell-box" the
# unit cell's face without and with the period, at the particles' own depth
# range.
VIEWS = {
    "ortho": (dict(position=(0.0, 0.0, 2.0)), (-0.1, 1.1, -0.1, 1.1), (0.0, 4.0), None),
    "persp": (dict(position=(0.5, 0.5, 2.5), fov=40.0), None, (0.0, 4.0), None),
    "cell": (dict(position=(0.0, 0.0, 2.0)), (0.0, 1.0, 0.0, 1.0), None, None),
    "cell-box": (dict(position=(0.0, 0.0, 2.0)), (0.0, 1.0, 0.0, 1.0), None, 1.0),
}


def view_render(view, pos, mass, hsml, hmax, npix, keep):
    import vantorix
    cam, extent, depth, box = VIEWS[view]
    return vantorix.render(pos, mass, hsml=hsml, camera=vantorix.Camera(**cam), extent=extent,
                           resolution=npix, depth=depth, hmax=hmax, box=box,
                           keep_subpixel_mass=keep)


# ------------------------------------------------ front end over the call --
# The front end against the library call it makes, both in this process and
# in turn: the front end's calls are recorded once (their slots and arrays
# as handed over), then made bare through ctypes (the same arrays, fresh
# copies of those the library writes made beforehand, its output to
# /dev/null) alternately with the front end's own call, the order swapped
# every pair. Timings of separate processes differ by 20-30% on a shared
# machine; pairs a second apart share its state, so their ratio is the
# front end's own cost. Periodic tasks are paired with the plain front end.

PAIR_TASKS = ("hsml", "hsml-box") + tuple(v + f for v in ("ortho", "persp", "cell", "cell-box")
                                          for f in ("", "-floor"))


def recorded_calls(fn):
    """fn() run once, every library call it makes recorded: (its result, the
    keyword arguments of each call, arrays copied as they were handed over)."""
    from vantorix._binding import raw
    calls = []
    real = raw.call_counted

    def record(**kw):
        calls.append({k: np.array(v) if isinstance(v, np.ndarray) else v for k, v in kw.items()})
        return real(**kw)
    raw.call_counted = record
    try:
        out = fn()
    finally:
        raw.call_counted = real
    return out, calls


class BareCall:
    """One recorded call made straight into findVantorix: the argument
    vector built once, the arrays the library writes copied afresh before
    every call (outside the time)."""

    def __init__(self, kw):
        import ctypes
        import inspect
        from vantorix._binding import lib, mirror as M, raw
        self.ctypes, self.M = ctypes, M
        self.fn = lib.load(lib.library_path()).findVantorix
        default = {k: p.default for k, p in inspect.signature(raw.call_counted).parameters.items()}
        val = {k: kw.get(k, default.get(k)) for k in M.SLOTS}
        n = len(val["P"])
        val["NumPart"] = n if val["NumPart"] is None else val["NumPart"]
        shape = (int(val["Xpixels"]), int(val["Ypixels"]), 2)
        fill = {"Hsml": (n,), "Mass": (n,), "Quantity": (n,), "Value": shape, "ValueQuantity": shape}
        start = {"Mass": 1.0}
        self.arrays = {}
        for name in M.ARRAY_SLOTS:
            v = val[name]
            if v is None:
                v = [0.0, 0.0, -1.0] if name == "CamDir" else np.full(fill[name], start.get(name, 0.0))
            self.arrays[name] = np.ascontiguousarray(v, dtype=np.float32)
        self.scalars = [ctypes.c_int(int(val[k])) if k in M.INT_SLOTS else ctypes.c_float(float(val[k]))
                        for k in M.SLOTS if k not in M.ARRAY_SLOTS]

    def __call__(self, peak=None):
        """(seconds, the arrays after the call); ``peak``: a Peak to measure
        the call with."""
        ctypes, M = self.ctypes, self.M
        work = {k: (v.copy() if k in M.WRITTEN_SLOTS else v) for k, v in self.arrays.items()}
        argv = (ctypes.c_void_p * M.NARGS)()
        scalars = iter(self.scalars)
        for i, name in enumerate(M.SLOTS):
            argv[i] = work[name].ctypes.data if name in work else ctypes.addressof(next(scalars))
        sys.stdout.flush()
        saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        try:
            t0 = time.perf_counter()
            (peak or (lambda f: f()))(lambda: self.fn(M.NARGS, argv))
            t = time.perf_counter() - t0
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(null)
        return t, work


def pair_task(what, pos, hsml, hmax, npix):
    """(front-end call, bare calls or the plain front end's call, what the
    result is compared on) for one task of PAIR_TASKS."""
    import vantorix
    if what in ("hsml", "hsml-box"):
        def lengths(box=None):
            return vantorix.smoothing_lengths(pos, 32, hmax=hmax, **({"box": box} if box else {}))
        if what == "hsml-box":
            return (lambda: lengths(1.0)), (lambda: lengths()), None
        out, calls = recorded_calls(lengths)
        return (lambda: lengths()), [BareCall(kw) for kw in calls], ("Hsml", out)
    view, keep = (what[:-len("-floor")], True) if what.endswith("-floor") else (what, False)
    mass = np.full(len(pos), 1.0 / len(pos), dtype=np.float32)

    def front(v=view):
        return view_render(v, pos, mass, hsml, hmax, npix, keep)
    if view == "cell-box":
        return front, (lambda: front("cell")), None
    img, calls = recorded_calls(front)
    # The front end gives perspective weights per unit area: a quarter.
    return front, [BareCall(kw) for kw in calls], ("Value", img.weight / np.float32(
        0.25 if view == "persp" else 1.0))


def task_vtx_pairs(pos, pairs, budget, what, hsml, hmax, npix):
    front, base, compare = pair_task(what, pos, hsml, hmax, npix)
    peak = {"front": Peak(), "base": Peak()}
    bare = isinstance(base, list)

    def run_base():
        if not bare:
            t0 = time.perf_counter()
            peak["base"](base)
            return time.perf_counter() - t0, None
        t, out = 0.0, None
        for call in base:
            s, out = call(peak["base"])
            t += s
        return t, out

    def run_front():
        t0 = time.perf_counter()
        peak["front"](front)
        return time.perf_counter() - t0

    if not bare:
        run_base()  # the recording warmed the front end, this the plain one
    fs, bs, same = [], [], None
    start = time.perf_counter()
    for i in range(pairs):
        if i % 2:
            fs.append(run_front())
            bs.append(run_base()[0])
        else:
            t, last = run_base()
            bs.append(t)
            fs.append(run_front())
            if compare and same is None:
                slot, want = compare
                got = last[slot] if slot == "Hsml" else np.ascontiguousarray(last[slot][:, :, 1].T)
                same = bool(np.array_equal(got, want))
        if i >= 1 and time.perf_counter() - start > budget * (1 if i >= 2 else 2):
            break
    return {"front_s": fs, "base_s": bs, "bare": bare, "same": same,
            "front_peak_kb": peak["front"].kb, "base_peak_kb": peak["base"].kb}


def main():
    task, posfile, n, repeat, outfile, *rest = sys.argv[1:]
    n, repeat = int(n), int(repeat)
    pos = np.fromfile(posfile, dtype=np.float32, count=3 * n).reshape(n, 3)
    if task == "ckdtree":
        info, out = task_ckdtree(pos, repeat, int(rest[0]), int(rest[1]))
    elif task == "pykdtree":
        info, out = task_pykdtree(pos, repeat, int(rest[0]))
    elif task == "yt":
        hsml = np.fromfile(rest[0], dtype=np.float32, count=n)
        info, out = task_yt(pos, repeat, hsml, int(rest[1]), float(rest[2]), float(rest[3]))
    elif task == "vtx-pairs":
        hsml = np.fromfile(rest[2], dtype=np.float32, count=n)
        print(json.dumps(task_vtx_pairs(pos, repeat, float(rest[0]), rest[1], hsml,
                                        float(rest[3]), int(rest[4]))))
        return
    else:
        raise SystemExit(f"unknown task {task}")
    np.ascontiguousarray(out).tofile(outfile)
    print(json.dumps(info))


if __name__ == "__main__":
    main()

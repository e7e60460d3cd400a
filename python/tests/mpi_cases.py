"""Cases run under mpirun by test_mpi.py: every rank runs this; rank 0 compares
with one process on all particles and writes the findings as JSON."""

import json
import os
import sys

import numpy as np

import vantorix
from vantorix import mpi
from vantorix import io as vio
from vantorix.mpi.read import read_share

comm = mpi.world()
R = 1 if comm is None else comm.Get_size()
rank = 0 if comm is None else comm.Get_rank()
out_path, scratch = sys.argv[1], sys.argv[2]
found = {"ranks": R, "mpi4py_loaded": "mpi4py" in sys.modules}


def gather(x):
    return [x] if comm is None else comm.gather(x)


def share(n, r=rank):
    b = (np.arange(R + 1) * n) // R
    return slice(int(b[r]), int(b[r + 1]))


def same_bits(a, b):
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint32), b.view(np.uint32)))


def clustered(n, seed):
    rng = np.random.default_rng(seed)
    k = n // 3
    pos = np.concatenate([rng.normal(scale=0.04, size=(k, 3)) + 0.3,
                          rng.normal(scale=0.15, size=(k, 3)) - 0.2,
                          rng.uniform(-1, 1, size=(n - 2 * k, 3))]).astype(np.float32)
    return pos, rng.uniform(0.5, 1.5, n).astype(np.float32), rng.uniform(1, 3, n).astype(np.float32)


def lengths_case(name, pos, mine, **kw):
    st = {}
    h = mpi.smoothing_lengths(pos[mine], comm=comm, stats=st, **kw)
    parts = gather((mine.start, h))
    if rank == 0:
        got = np.concatenate([p[1] for p in sorted(parts, key=lambda t: t[0])])
        ref = vantorix.smoothing_lengths(pos, **kw)
        found[name] = {"identical": same_bits(got, ref), "rounds": st.get("rounds", 0)}
        return got, ref
    return None, None


def image_case(name, pos, mass, q, mine, hsml=None, mine_mass=None, mine_q=None, **kw):
    """``mass``, ``q``: all particles' (arrays, one value or None); ``mine_mass``,
    ``mine_q``: what this rank passes instead of its share of them."""
    st = {}
    of_mine = lambda a: a[mine] if isinstance(a, np.ndarray) else a  # noqa: E731
    img = mpi.render(pos[mine], of_mine(mass) if mine_mass is None else mine_mass,
                     of_mine(q) if mine_q is None else mine_q,
                     None if hsml is None else hsml[mine], comm=comm, stats=st, **kw)
    if rank == 0:
        ref = vantorix.render(pos, mass, q, hsml, **kw)
        chans = ("weight", "weight_attenuated", "quantity", "quantity_attenuated")
        peak = {c: float(np.max(np.abs(getattr(ref, c)))) for c in chans}
        found[name] = {
            "identical": all(same_bits(getattr(img, c), getattr(ref, c)) for c in chans),
            "worst": max(float(np.max(np.abs(getattr(img, c) - getattr(ref, c)))) / max(peak[c], 1e-30)
                         for c in chans),
            "extent": list(img.extent) == list(ref.extent), "depth": img.depth == ref.depth,
            "in_view": img.particles_in_view == ref.particles_in_view,
            "hsml": same_bits(img.hsml, ref.hsml[mine]),
            "columns": st.get("columns", [ref.resolution[0]]), "peak": peak["weight"],
            "grid": st.get("grid_columns", [ref.resolution[0]])}


pos, mass, q = clustered(6000, 11)
mine = share(len(pos))
lengths_case("lengths", pos, mine)
given = np.where(np.arange(len(pos)) % 5 == 0, np.float32(0.05), np.float32(0))
h = mpi.smoothing_lengths(pos[mine], hsml=given[mine], n_neighbours=20, comm=comm)
parts = gather((mine.start, h))
if rank == 0:
    got = np.concatenate([p[1] for p in sorted(parts, key=lambda t: t[0])])
    found["lengths_given"] = {"identical": same_bits(got, vantorix.smoothing_lengths(
        pos, n_neighbours=20, hsml=given))}
# Lengths given on the first rank's particles alone: the others pass none, and
# every rank must still send the same arrays.
first = share(len(pos), 0)
h = mpi.smoothing_lengths(pos[mine], hsml=given[mine] if mine == first else None,
                          n_neighbours=20, comm=comm)
parts = gather((mine.start, h))
if rank == 0:
    got = np.concatenate([p[1] for p in sorted(parts, key=lambda t: t[0])])
    some = np.where(np.arange(len(pos)) < first.stop, given, np.float32(0))
    found["lengths_given_on_one_rank"] = {"identical": same_bits(got, vantorix.smoothing_lengths(
        pos, n_neighbours=20, hsml=some))}

# A binding Hmax: every computed length is capped at it, in one process and here.
lengths_case("lengths_hmax", pos, mine, hmax=0.08)
lengths_case("lengths_hmax_most", pos, mine, hmax=0.02)

image_case("ortho", pos, mass, q, mine, resolution=96)
image_case("ortho_tau", pos, mass, q, mine, resolution=(80, 60), extent=(-1, 1, -0.75, 0.75),
           tau=0.02, slices=12)
# Looking along +y: the library's columns run against the picture's.
side = vantorix.Camera(position=(0, -3, 0), direction=(0, 1, 0))
image_case("ortho_mirrored", pos, mass, q, mine, camera=side, resolution=70, tau=0.05, slices=6)
cam = vantorix.Camera(position=(0.2, -0.1, 2.5), direction=(-0.05, 0.05, -1), fov=50)
image_case("perspective_tau", pos, mass, q, mine, camera=cam, resolution=72, tau=0.05, slices=10)
given_h = np.full(len(pos), 0.03, dtype=np.float32)
image_case("given_hsml", pos, mass, q, mine, hsml=given_h, resolution=64)
# One value for every particle: no quantity, or one mass, stays home and is made
# again in each band; given as one value on one rank and as an array of it on the
# others, or as different values, it travels.
image_case("given_hsml_no_quantity", pos, mass, None, mine, hsml=given_h, resolution=64)
image_case("one_mass_one_quantity", pos, 2.0, 3.0, mine, resolution=64, tau=0.05, slices=6)
image_case("one_value_on_one_rank", pos, np.full(len(pos), 2.0, np.float32), 3.0, mine,
           mine_mass=2.0 if rank == 0 else None, resolution=64, tau=0.05, slices=6)
image_case("one_value_differing", pos, np.where(np.arange(len(pos)) < share(len(pos), 0).stop,
                                                np.float32(2.0), np.float32(0.5)), q, mine,
           mine_mass=2.0 if rank == 0 else 0.5, resolution=64)

# A clump narrower than a band, inside a sparse background: the bands follow the work.
rng = np.random.default_rng(3)
clump = np.concatenate([rng.normal(scale=0.01, size=(3000, 3)) + [0.5, 0, 0],
                        rng.uniform(-1, 1, size=(300, 3))]).astype(np.float32)
cm, cq = np.ones(len(clump), np.float32), rng.uniform(1, 2, len(clump)).astype(np.float32)
image_case("clump", clump, cm, cq, share(len(clump)), resolution=128, extent=(-1, 1, -1, 1))

# A periodic box: a clump across the corner of the cell, wrapped lengths and the
# copies of the cell a view reaches.
rng = np.random.default_rng(8)
cell = np.concatenate([rng.normal(0.03, 0.04, (2500, 3)) % 1.0,
                       rng.uniform(0, 1, (1500, 3))]).astype(np.float32)
cell[:5] += np.float32(1.0)  # outside the cell: wrapped in
pm, pq = rng.uniform(0.5, 1.5, len(cell)).astype(np.float32), rng.uniform(1, 2, len(cell)).astype(np.float32)
pmine = share(len(cell))
lengths_case("periodic_lengths", cell, pmine, box=1.0)
lengths_case("periodic_lengths_hmax", cell, pmine, box=1.0, hmax=0.03)
image_case("periodic_cell", cell, pm, pq, pmine, resolution=64, box=1.0)
image_case("periodic_wide", cell, pm, pq, pmine, resolution=72, extent=(-0.6, 1.4, -0.6, 1.4),
           tau=0.05, slices=6, box=1.0)
image_case("periodic_perspective", cell, pm, pq, pmine, resolution=56, box=1.0,
           camera=vantorix.Camera(position=(0.5, 0.5, 1.8), direction=(0, 0, -1), fov=70))
# A wide view from inside the cell: its copies within the bounded far depth, the one
# process's (from the largest length over every rank).
image_case("periodic_inside_wide", cell, pm, pq, pmine, resolution=48, box=1.0,
           camera=vantorix.Camera(position=(0.5, 0.5, 0.5), direction=(1, 0.3, 0.2), fov=150))

# Too few particles for the box: k-th neighbours beyond half the period.
sparse = np.random.default_rng(9).uniform(0, 1, (40, 3)).astype(np.float32)
try:
    mpi.smoothing_lengths(sparse[share(40)], 32, box=1.0, comm=comm)
    message = None
except mpi.RankFailure as e:
    message = str(e)
messages = gather(message)
if rank == 0:
    found["periodic_sparse"] = {"messages": messages}

# Every particle on rank 0; the other ranks bring none.
image_case("all_on_rank0", pos, mass, q, slice(0, len(pos)) if rank == 0 else slice(0, 0),
           resolution=48)
lengths_case("lengths_all_on_rank0", pos, slice(0, len(pos)) if rank == 0 else slice(0, 0))
# Fewer particles than ranks.
few = pos[:2]
lengths_case("lengths_two_particles", few, share(2), n_neighbours=2)

# A failure on one rank reaches every rank as one error naming it.
bad = pos[mine].copy()
if rank == R - 1:
    bad[0, 0] = np.nan
try:
    mpi.smoothing_lengths(bad, comm=comm)
    message = None
except (mpi.RankFailure, ValueError) as e:
    message = str(e)
messages = gather(message)
if rank == 0:
    found["failure"] = {"messages": messages}

# A rank failing anywhere: rank R - 1 fails as each of its checks begins in turn
# (as an allocation just before any collective would); every rank must raise the
# same RankFailure naming it, and the ranks stay in step for the next call. At
# three ranks only: the other counts run the same steps.
if R == 3:
    from vantorix.mpi import ranks
    small = share(1500)
    steps = {
        "lengths": lambda c: mpi.smoothing_lengths(cell[small], 16, box=1.0, comm=c),
        "render": lambda c: mpi.render(cell[small], pm[small], pq[small], resolution=24, box=1.0,
                                       tau=0.05, slices=3, comm=c),
    }
    for name, step in steps.items():
        probe = ranks.Checked(comm)
        step(probe)
        checks = comm.allreduce(probe.checks, op=__import__("mpi4py").MPI.MAX)
        seen, stray = set(), []
        for n in range(1, checks + 1):
            ranks.FAIL_AT = (R - 1, n)
            try:
                step(ranks.Checked(comm))
                message = None
            except mpi.RankFailure as e:
                message = str(e)
            finally:
                ranks.FAIL_AT = None
            agreed = gather(message)
            if rank == 0:
                if len(set(agreed)) != 1 or agreed[0] != f"rank {R - 1}: cannot allocate memory " \
                        f"(injected before check {n})":
                    stray.append((n, agreed))
                seen.add(n)
        if rank == 0:
            found[f"inject_{name}"] = {"checks": checks, "stray": stray[:3],
                                       "tried": len(seen)}

# Reading shares: a 5-file set and one file in slabs.
if rank == 0:
    vio.write_snapshot(os.path.join(scratch, "set"), pos, mass=mass, hsml=np.zeros(len(pos)),
                       fields={"Density": q}, nfiles=5, box_size=2.0)
    vio.write_snapshot(os.path.join(scratch, "one.hdf5"), pos, mass=mass, fields={"Density": q})
if comm is not None:
    comm.Barrier()
for name, path in (("read_set", os.path.join(scratch, "set")),
                   ("read_one", os.path.join(scratch, "one.hdf5"))):
    snap, first, total = read_share(path, comm, quantity="Density")
    parts = gather((first, snap.pos, snap.mass, snap.quantity, len(snap.files)))
    if rank == 0:
        whole = vio.read_snapshot(path, quantity="Density")
        parts.sort(key=lambda t: t[0])
        found[name] = {
            "identical": all(np.array_equal(np.concatenate([p[i] for p in parts]), ref)
                             for i, ref in ((1, whole.pos), (2, whole.mass), (3, whole.quantity))),
            "sizes": [len(p[1]) for p in parts], "total": total, "files": parts[0][4],
            "box": snap.box_size}

# Every HDF5 family is read in slabs through the io readers, with its own mass names,
# units and smoothing-length scale: SWIFT (a set and its virtual file), EAGLE (a set
# whose masses are named Mass).
import test_families as fam  # noqa: E402

fp = fam.particles(n=1001, seed=4)
swift_set, eagle_set = os.path.join(scratch, "swift"), os.path.join(scratch, "eagle")
if rank == 0:
    os.makedirs(swift_set, exist_ok=True)
    fam.write_swift_virtual(swift_set, fp, nfiles=3)
    bounds = [0, 400, 401, 1001]  # one file of a single particle
    for k in range(3):
        fam.write_eagle(os.path.join(scratch, f"eagle.{k}.hdf5"), fp, bounds[k], bounds[k + 1],
                        nfiles=3)
if comm is not None:
    comm.Barrier()
for name, path, quantity in (("read_swift_set", os.path.join(swift_set, "snap_0000.0.hdf5"), "Densities"),
                             ("read_swift_virtual", os.path.join(swift_set, "snap_0000.hdf5"), "Densities"),
                             ("read_eagle", eagle_set, "Density")):
    snap, first, total = read_share(path, comm, quantity=quantity)
    parts = gather((first, snap.pos, snap.mass, snap.hsml, snap.quantity, snap.units, snap.format))
    if rank == 0:
        whole = vio.read_snapshot(path, quantity=quantity)
        parts.sort(key=lambda t: t[0])
        found[name] = {
            "identical": all(np.array_equal(np.concatenate([p[i] for p in parts]), ref)
                             for i, ref in ((1, whole.pos), (2, whole.mass), (3, whole.hsml),
                                            (4, whole.quantity))),
            "labels": all(p[5] == whole.units and p[6] == whole.format for p in parts),
            "sizes": [len(p[1]) for p in parts], "total": total, "format": whole.format}
# Rows to ranks: in any order (rows gathered, this rank's own kept in place), and
# already grouped (sent as they lie); rows of several shapes and types, a rank
# sending none to some and one sending nothing at all.
if comm is not None:
    from vantorix.mpi.exchange import exchange, exchange_rows
    n_mine = 0 if rank == 1 else 3000 + 500 * rank
    gid = rank * 100_000 + np.arange(n_mine, dtype=np.int64)
    to = np.random.default_rng(rank).integers(0, R, n_mine)
    to[to == R - 1] = 0 if rank == 0 else R - 1  # rank 0 sends the last rank none
    def rows_of(ids):
        return {"pos": (ids[:, None] * [1, 2, 3]).astype(np.float32),
                "small": (ids % 65_521).astype(np.uint16),
                "wide": (ids[:, None] + np.arange(5)).astype(np.int8)}
    everyone = gather((gid, to))
    everyone = comm.bcast(everyone)
    want = np.concatenate([g[t == rank] for g, t in everyone])
    got = exchange(comm, rows_of(gid), to, sources="src")
    ok = all(np.array_equal(got[k], v) for k, v in rows_of(want).items())
    ok &= np.array_equal(got["src"], np.concatenate([np.full(np.sum(t == rank), q)
                                                     for q, (g, t) in enumerate(everyone)]))
    got = exchange_rows(comm, rows_of(gid[np.argsort(to, kind="stable")]), None,
                        np.bincount(to, minlength=R), consume=True)
    ok &= all(np.array_equal(got[k], v) for k, v in rows_of(want).items())
    oks = gather(bool(ok))
    if rank == 0:
        found["exchange"] = {"every_rank": all(oks)}


try:
    read_share(os.path.join(scratch, "missing"), comm)
    message = None
except (mpi.RankFailure, vio.SnapshotError) as e:
    message = str(e)
messages = gather(message)
if rank == 0:
    found["read_missing"] = {"messages": messages}
    with open(out_path, "w") as f:
        json.dump(found, f)

"""What Python copies from the library (vantorix._binding.mirror), held against the
public header and against what the library itself does, so that a change on
one side fails here."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from vantorix._binding import mirror as M
from vantorix import raw

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADER = os.path.join(ROOT, "include", "vantorix.h")


def header_enum(name):
    """{member: value} of one enum of include/vantorix.h."""
    with open(HEADER, encoding="utf-8") as fh:
        text = re.sub(r"/\*.*?\*/", "", fh.read(), flags=re.S)
    body = re.search(r"enum\s+" + name + r"\s*\{(.*?)\}", text, re.S)
    assert body, f"enum {name} not found in {HEADER}"
    return {m: int(v) for m, v in re.findall(r"(\w+)\s*=\s*(\d+)", body.group(1))}


def test_slot_order_and_count_match_the_header():
    enum = header_enum("vantorix_slot")
    nargs = enum.pop("VTX_NARGS")
    # the header spells FlagUseHsml as VTX_FLAG_USE_HSML, ValueQuantity as VTX_VALUEQUANTITY
    header = {m[len("VTX_"):].replace("_", ""): v for m, v in enum.items()}
    python = {name.upper(): i for i, name in enumerate(M.SLOTS)}
    assert header == python
    assert nargs == M.NARGS == len(M.SLOTS)
    assert sorted(M.INT_SLOTS + M.FLOAT_SLOTS + M.ARRAY_SLOTS) == sorted(M.SLOTS)
    assert set(M.WRITTEN_SLOTS) <= set(M.ARRAY_SLOTS)


def test_exit_statuses_match_the_header():
    assert header_enum("vantorix_exit_status") == {k: s for k, (s, _) in M.EXIT_STATUSES.items()}


def library_lines(output, prefix):
    return [ln for ln in output.splitlines() if ln.startswith(prefix)]


def image_call(**slots):
    args = dict(P=np.zeros((1, 3)), Hsml=np.ones(1), Xmin=-1, Xmax=1, Ymin=-1, Ymax=1, Zmin=-2,
                Zmax=2, Xpixels=8, Ypixels=8, FlagUseHsml=1)
    args.update(slots)
    return raw.call(**args)


FRAMES = [  # CamDir, CamAngle (theta, phi, roll)
    ((0, 0, -1), (0, 0, 0)),
    ((1, 2, 3), (0, 0, 0)),
    ((3, -4, 0.5), (0, 0, 1.0)),
    ((0, 0, 0), (0.7, 1.9, 0.3)),        # rebuilt from theta and phi
    ((0.0005, 0, 0.0009), (2.5, -1.0, 0)),  # below the null threshold: rebuilt as well
    ((0.001, -1, 0), (0, 0, 0.2)),       # near -y: the fixed axes
    ((0, 1, 0.01), (0, 0, 0)),           # near +y
    ((0.03, 1, 0), (0, 0, 0)),           # just outside the fixed-axes cone
]


@pytest.mark.parametrize("cam_dir, cam_angle", FRAMES)
def test_camera_frame_is_the_libraries(cam_dir, cam_angle):
    d, ex, ey, consistent = M.library_frame(cam_dir, cam_angle)
    r = image_call(CamDir=cam_dir, CamAngle=cam_angle)
    assert consistent
    assert r.CamDir.tobytes() == d.tobytes()  # the direction as the library writes it back
    (line,) = library_lines(r.output, "Basis vectors determined as")
    assert line == "Basis vectors determined as [{:g}, {:g}, {:g}], [{:g}, {:g}, {:g}]".format(*ex, *ey)


@pytest.mark.parametrize("xmax, xpixels", [(1.0, 8), (4.0, 8), (3.0, 1)])
def test_half_pixel_bound_is_the_libraries(xmax, xpixels):
    r = image_call(Xmin=0.0, Xmax=xmax, Xpixels=xpixels)
    (line,) = library_lines(r.output, "Orthogonal projection")
    pixel = xmax / xpixels  # exact in binary for these cases
    assert line.endswith(f"pixsize={pixel:g}, hmin_all={M.HMIN_MARGIN * pixel * 0.5:g}")


@pytest.mark.parametrize("h, drawn", [(np.float32(2**31 - 512), True), (np.float32(2**31), False)])
def test_footprint_reach_is_the_libraries(h, drawn):
    # One particle in an 8x8 image of unit pixels: its footprint's far bound, about
    # 4 + h pixels from the origin, just inside or just beyond FOOTPRINT_REACH. The
    # library draws it or skips it, and the front end's count says the same.
    from vantorix.pipeline import passes
    r = raw.call(P=np.array([[4.25, 4.25, 0.5]], np.float32), Hsml=np.array([h], np.float32),
                 Mass=np.ones(1, np.float32), Xmin=0, Xmax=8, Ymin=0, Ymax=8, Zmin=0, Zmax=1,
                 Xpixels=8, Ypixels=8, Hmax=1e12, FlagUseHsml=1, CamPos=(0, 0, 1), isolated=False)
    assert (r.Value[:, :, 1].sum() > 0) == drawn
    count, _ = passes.footprints(np.array([h]), np.ones(1), np.array([0.5]), (0.0, 1.0), np.inf,
                                 np.array([[4.25, 4.25]]), (0.0, 8.0, 0.0, 8.0), 1.0, (8, 8))
    assert count == int(drawn)


def test_perspective_weight_is_the_libraries():
    # A perspective particle's weight over its pixels, each (pixel width at its depth)
    # squared in area, sums to PERSPECTIVE_WEIGHT times its mass.
    nx, fov, z, mass = 64, 0.5, 2.0, 3.0
    r = image_call(P=np.array([[0.01, 0.02, -z]], np.float32), Hsml=np.array([0.1], np.float32),
                   Mass=np.full(1, mass, np.float32), Zmin=0, Zmax=10, Xpixels=nx, Ypixels=nx,
                   Xmin=0, Xmax=1, Ymin=0, Ymax=0, Hmax=10, CamFOV=(fov, fov))
    width = 2 * math.tan(np.float32(fov)) * z / nx
    total = float(r.Value[:, :, 1].astype(np.float64).sum()) * width * width
    assert total == pytest.approx(M.PERSPECTIVE_WEIGHT * mass, rel=1e-6)


def test_curve_tables_give_the_order_the_library_gives_particles():
    # Particles handed over in the order the Python tables give (over their bounding
    # box, equal keys in index order) are the library's order already: it says so
    # when it must re-arrange them, and only then.
    from vantorix.mpi import curve
    pos = np.random.default_rng(21).normal(size=(4000, 3)).astype(np.float32)
    pos[:40] = pos[40:80]  # some equal keys too
    keys = curve.keys(pos, pos.min(axis=0), pos.max(axis=0))
    order = np.argsort(keys, kind="stable")

    def rearranged(p):
        r = raw.call(P=p, DesDensNgb=8, Xmin=0.0, Xmax=1.0, Hmax=10.0, FlagHsmlOnly=1,
                     isolated=False)
        return "Input was not in PH order" in r.output

    assert not rearranged(pos[order])
    step = np.flatnonzero(np.diff(keys[order]))[len(pos) // 2]  # two neighbours of other keys
    swapped = order.copy()
    swapped[[step, step + 1]] = swapped[[step + 1, step]]
    assert rearranged(pos[swapped])
    assert rearranged(pos)


@pytest.mark.parametrize("fov", [0.0, 0.0009, 0.001, 0.0011, 0.3])
def test_perspective_threshold_is_the_libraries(fov):
    r = image_call(CamFOV=(fov, fov))
    perspective = bool(library_lines(r.output, "Perspectivic projection"))
    assert perspective == (float(np.float32(fov)) > M.PERSPECTIVE_THRESHOLD)


@pytest.mark.parametrize("xmin, xmax", [
    (0.5, 0.5 + 1e-44),  # the same float32: no extent at all
    (0.0, 1e-44),        # an extent whose hundredth underflows float32
    (0.0, 1e-40),
    (0.0, 1.0),
])
def test_softening_separates_coincident_particles_whatever_the_image(xmin, xmax):
    # Where the image gives no positive softening, the library forms one from
    # the particles' extent: the twins are each other's neighbour either way.
    pos = np.random.default_rng(3).random((200, 3)).astype(np.float32)
    pos[1] = pos[0]
    call = dict(P=pos, DesDensNgb=2, Xmin=xmin, Xmax=xmax, Xpixels=1, Hmax=2.0, FlagHsmlOnly=1,
                validate=False, isolated=True)
    assert raw.call(**call).Hsml[0] == 0


# Loads the library, then caps the data segment so that the octree's node store
# (and nothing before it) cannot be had; the library's message on fd 1 names the
# node count and the bytes.
_STARVED = """
import contextlib, resource, sys, types
import numpy as np
from vantorix._binding import mirror as M, raw
n = int(sys.argv[1])
pos = np.random.default_rng(1).random((n, 3)).astype(np.float32)
hsml = np.zeros(n, dtype=np.float32)
args = dict(DesDensNgb=2, Xmin=0, Xmax=1, Hmax=2.0, FlagHsmlOnly=1, isolated=False)
raw.call(P=pos[:10].copy(), **args)
raw._capture.capture_fd1 = lambda *a, **k: contextlib.nullcontext(types.SimpleNamespace(text=""))
vmdata = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmData:"))
cap = vmdata + (M.node_budget(n) + 1) * M.NODE_BYTES // 2
resource.setrlimit(resource.RLIMIT_DATA, (cap, cap))
raw.call(P=pos, Hsml=hsml, in_place=True, validate=False, **args)
"""


@pytest.mark.parametrize("n", [200_000, 1_000_000])  # either side of the budget's change of rate
def test_node_budget_and_node_bytes_are_the_libraries(n):
    env = dict(os.environ, OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.join(ROOT, "python") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run([sys.executable, "-c", _STARVED, str(n)], capture_output=True, text=True,
                          env=env, timeout=120)
    if proc.returncode == 0:
        pytest.skip("this system does not enforce a data-segment limit")
    assert proc.returncode == M.EXIT_STATUSES["VTX_EXIT_ALLOC_TREE"][0], proc.stderr
    nodes = M.node_budget(n)
    mb = (nodes + 1) * M.NODE_BYTES / 1048576.0
    assert f"failed to allocate memory for {nodes} tree-nodes ({mb:g} MB)." in proc.stdout
    assert nodes == int(n * M.nodes_per_particle(n))


def test_most_particles_is_where_the_budget_leaves_the_int_range():
    # the budget is truncated to an int
    assert int(M.MAX_PARTICLES * M.nodes_per_particle(M.MAX_PARTICLES)) <= M.INT_MAX
    assert int((M.MAX_PARTICLES + 1) * M.nodes_per_particle(M.MAX_PARTICLES + 1)) > M.INT_MAX

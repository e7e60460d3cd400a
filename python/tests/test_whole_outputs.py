"""Outputs appear whole or not at all: a command killed at any moment of writing leaves
the previous output or the complete new one, its temporaries go on failures and
signals (or with the next run, after a kill -9), and an output folder that cannot be
written stops a command before any work."""

import contextlib
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vantorix
from vantorix import io as vio
from vantorix.io import atomic

from cliruns import run
from signals import default_actions
from test_mpi import MPI_ENV

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__)))
SNAP = "snap.hdf5"


def command(*argv):
    return [sys.executable, "-m", "vantorix", *map(str, argv)]


def contents(path):
    """A file's bytes, or a folder's {name: bytes}; None when missing."""
    if os.path.isdir(path):
        return {n: contents(os.path.join(path, n)) for n in sorted(os.listdir(path))}
    if os.path.exists(path):
        with open(path, "rb") as fh:
            return fh.read()
    return None


def size_of(path):
    try:
        if os.path.isdir(path):
            return sum(size_of(os.path.join(path, n)) for n in os.listdir(path))
        return os.stat(path).st_size
    except FileNotFoundError:
        return 0


def hidden(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


@pytest.fixture(scope="module")
def particles(tmp_path_factory):
    """A snapshot with stored lengths (quick to render) and one without (for hsml)."""
    d = tmp_path_factory.mktemp("particles")
    r = np.random.default_rng(4)
    vio.write_snapshot(d / "drawn.hdf5", r.random((3000, 3)).astype("f4"), np.ones(3000, "f4"),
                       hsml=np.full(3000, 0.05, "f4"))
    vio.write_snapshot(d / "searched.hdf5", r.random((60000, 3)).astype("f4"),
                       np.ones(60000, "f4"))
    vio.write_snapshot(d / "box.hdf5", r.random((2000, 3)).astype("f4") * 10, np.ones(2000, "f4"),
                       hsml=np.full(2000, 0.5, "f4"), box_size=10.0)
    return d


# --------------------------------------------------------------------------- kill -9

# (output, snapshot, command after the snapshot, the line printed just before writing)
KINDS = {
    "npy": ("out.npy", "drawn", ["render", "--resolution", 1024], "rendered"),
    "fits": ("out.fits", "drawn", ["render", "--resolution", 512], "rendered"),
    "png": ("out.png", "drawn", ["render", "--resolution", 384], "rendered"),
    "hsml": ("out.npy", "searched", ["hsml", "--recompute"], "smoothing lengths"),
    "frames": ("out", "box", ["movie", "--orbit", "--frames", 12, "--resolution", 48],
               "colour range"),
    "mp4": ("out.mp4", "box", ["movie", "--orbit", "--frames", 12, "--resolution", 48],
            "colour range"),
}
if shutil.which("mpirun"):  # rank 0 writes what two ranks made (lengths as it receives them)
    KINDS["mpi-npy"] = ("out.npy", "drawn", ["render", "--resolution", 1024], "rendered")
    KINDS["mpi-hsml"] = ("out.npy", "searched", ["hsml", "--recompute"], "smoothing lengths")
# When to kill: as soon as the line is out (the write about to begin), then at the
# first change in the folder after it, when the file written holds half of the full
# output, and when it holds all of it (not yet renamed, or just renamed).
MOMENTS = ("line", "begun", "half", "full")


def argv_of(kind, folder, particles):
    output, snap, words, _ = KINDS[kind]
    argv = command(words[0], particles / f"{snap}.hdf5", "-o", folder / output, *words[1:])
    return ["mpirun", "-n", "2", "-x", "OMP_NUM_THREADS"] + argv if kind.startswith("mpi") else argv


def child_env():
    return dict(os.environ, **MPI_ENV, PYTHONPATH=PYTHON_DIR,
                VANTORIX_LIBRARY=vantorix.library_path(), MPLBACKEND="Agg",
                OMP_NUM_THREADS="1", VANTORIX_ISOLATED="0")


def kill_all_writing_into(folder):
    """kill -9 every process of this test that names the folder, and wait for them."""
    mark = str(folder).encode()
    for _ in range(500):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if mark in f.read():
                        found.append(int(pid))
            except OSError:
                continue
        if not found:
            return
        for pid in found:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.01)
    raise AssertionError(f"processes writing into {folder} would not end")


def state(folder):
    """{name: (size, mtime)} of what the folder holds now."""
    out = {}
    for n in os.listdir(folder):
        try:
            out[n] = (size_of(folder / n), os.stat(folder / n).st_mtime_ns)
        except FileNotFoundError:  # renamed or removed meanwhile
            pass
    return out


def kill_at(argv, folder, line, moment, full_size):
    """Run argv and kill -9 it at the moment; returns whether it was still running.
    The command's own children (ffmpeg, MPI ranks) go with it: an orphan would go on
    writing into the temporary while the next run cleans up."""
    seen = threading.Event()
    before = state(folder)
    proc = subprocess.Popen(argv, env=child_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=folder, start_new_session=True)

    def watch():
        for text in proc.stdout:
            if text.decode().startswith(line):
                seen.set()
    reader = threading.Thread(target=watch, daemon=True)
    reader.start()
    deadline = time.monotonic() + 120
    killed = False
    while proc.poll() is None and time.monotonic() < deadline:
        if moment in ("line", "begun") and not seen.is_set():
            time.sleep(0.001)
            continue
        now = state(folder)
        grown = [s for n, (s, t) in now.items() if before.get(n) != (s, t)]
        if (moment == "line" or (moment == "begun" and (grown or now.keys() != before.keys()))
                or (moment == "half" and any(s >= full_size // 2 for s in grown))
                or (moment == "full" and any(s >= full_size for s in grown))):
            os.killpg(proc.pid, signal.SIGKILL)
            kill_all_writing_into(folder)
            killed = True
            break
    proc.wait()
    reader.join(5)
    return killed


def kill_everywhere(kind, folder, particles):
    """The checks for one kind of output: every kill leaves the previous output or the
    new one whole, and the next complete run leaves no temporary behind."""
    output, _, _, line = KINDS[kind]
    argv = argv_of(kind, folder, particles)
    subprocess.run(argv, env=child_env(), cwd=folder, check=True, stdout=subprocess.DEVNULL)
    new = contents(folder / output)
    full = size_of(folder / output)
    previous = {"frame_00000.png": b"earlier movie"} if kind == "frames" else b"earlier output"
    problems = []
    for moment in MOMENTS:
        if kind == "frames":
            for n in os.listdir(folder / output):
                os.unlink(folder / output / n)
            (folder / output / "frame_00000.png").write_bytes(previous["frame_00000.png"])
        else:
            (folder / output).write_bytes(previous)
        kill_at(argv, folder, line, moment, full)
        got = contents(folder / output)
        if got != previous and got != new:
            problems.append(f"{kind} killed at {moment}: output neither the previous nor the"
                            f" new one ({size_of(folder / output)} of {full} bytes)")
        visible = sorted(n for n in os.listdir(folder) if not n.startswith("."))
        if visible != [output]:
            problems.append(f"{kind} killed at {moment}: the folder shows {visible}")
    subprocess.run(argv, env=child_env(), cwd=folder, check=True, stdout=subprocess.DEVNULL)
    if contents(folder / output) != new:
        problems.append(f"{kind}: the run after the kills wrote another output")
    if hidden(folder):
        problems.append(f"{kind}: temporaries left after the next run: {hidden(folder)}")
    return problems


def test_a_kill_at_any_moment_of_a_write_leaves_the_old_output_or_the_whole_new_one(
        tmp_path, particles):
    # Every kind at once, each in its own folder, to keep the test short.
    results = {}

    def one(kind):
        folder = tmp_path / kind
        folder.mkdir()
        try:
            results[kind] = kill_everywhere(kind, folder, particles)
        except Exception as e:  # reported below with the others
            results[kind] = [f"{kind}: {type(e).__name__}: {e}"]
    threads = [threading.Thread(target=one, args=(k,)) for k in KINDS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    problems = [p for k in KINDS for p in results[k]]
    assert not problems, "\n".join(problems)


# --------------------------------------------------------------------------- signals

@pytest.mark.parametrize("output, sig, status", [
    ("out", signal.SIGTERM, 128 + signal.SIGTERM),
    ("out.mp4", signal.SIGINT, 130),
    ("out.mp4", signal.SIGHUP, 128 + signal.SIGHUP),
])
def test_a_signal_while_a_movie_is_written_removes_its_temporary(tmp_path, particles, output,
                                                                 sig, status):
    previous = tmp_path / output
    if output == "out":
        previous.mkdir()
        (previous / "frame_00000.png").write_bytes(b"earlier movie")
    else:
        previous.write_bytes(b"earlier movie")
    before = contents(previous)
    proc = subprocess.Popen(command("movie", particles / "box.hdf5", "-o", previous, "--orbit",
                                    "--frames", 2000, "--resolution", 32, "--range", 1, 2),
                            env=child_env(), cwd=tmp_path, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=default_actions)
    deadline = time.monotonic() + 60
    while not any(size_of(tmp_path / n) for n in hidden(tmp_path)):  # frames on their way
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
        time.sleep(0.01)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err
    assert hidden(tmp_path) == [] and contents(previous) == before


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_removes_the_temporary_and_ends_with_its_status(tmp_path, sig):
    # Once the output is in place the signal's own default holds again.
    code = (f"import os, signal, time\nfrom vantorix.io import atomic\n"
            f"out = atomic.Output({str(tmp_path / 'a.npy')!r})\n"
            f"open(out.temp, 'wb').write(b'half')\n"
            f"if os.environ['STAGE'] == 'after':\n    out.commit()\n"
            f"os.kill(os.getpid(), {int(sig)})\ntime.sleep(30)\n")
    for stage, status in (("writing", 128 + sig), ("after", -sig)):
        done = subprocess.run([sys.executable, "-c", code], env=dict(child_env(), STAGE=stage),
                              timeout=60, capture_output=True, text=True,
                              preexec_fn=default_actions)
        assert done.returncode == status, done.stderr
        assert hidden(tmp_path) == []
    assert (tmp_path / "a.npy").read_bytes() == b"half"


# --------------------------------------------------------------------------- folders

@contextlib.contextmanager
def read_only(folder):
    """*folder* refuses new entries, even to root (immutable), while the block runs."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        try:
            yield
        finally:
            folder.chmod(0o755)
        return
    get, put, immutable = 0x80086601, 0x40086602, 0x10  # FS_IOC_GETFLAGS/SETFLAGS
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, get, struct.pack("i", 0)))[0]
        try:
            fcntl.ioctl(fd, put, struct.pack("i", flags | immutable))
        except OSError as e:
            pytest.skip(f"cannot make a folder read-only for root here ({e.strerror})")
        try:
            yield
        finally:
            fcntl.ioctl(fd, put, struct.pack("i", flags))
    finally:
        os.close(fd)


@pytest.mark.parametrize("argv", [
    ["render", "{drawn}", "-o", "{ro}/out.npy"],
    ["render", "{drawn}", "-o", "{ro}/out.png"],
    ["hsml", "{searched}", "-o", "{ro}/out.npy"],
    ["movie", "{box}", "--orbit", "--frames", "4", "-o", "{ro}/orbit.mp4"],
    ["movie", "{box}", "--orbit", "--frames", "4", "-o", "{ro}/frames"],
    ["demo", "--particles", "8", "--out", "{ro}"],
], ids=["npy", "png", "hsml", "mp4", "frames", "demo"])
def test_an_output_folder_that_cannot_be_written_stops_the_command_first(capsys, tmp_path,
                                                                         particles, argv):
    ro = tmp_path / "ro"
    ro.mkdir()
    fill = dict(ro=ro, drawn=particles / "drawn.hdf5", searched=particles / "searched.hdf5",
                box=particles / "box.hdf5")
    with read_only(ro):
        t0 = time.monotonic()
        status, out, err = run(capsys, *[a.format(**fill) for a in argv])
    assert status == 1 and out == "", out  # nothing read, nothing rendered
    lines = err.strip().splitlines()
    assert len(lines) == 1 and "cannot write" in lines[0] and str(ro) in lines[0], err
    assert os.listdir(ro) == [] and time.monotonic() - t0 < 5


def test_stale_temporaries_are_cleaned_and_live_ones_kept(tmp_path):
    host = atomic._host()
    gone, alive = dead_pid(), os.getppid()
    unreaped = subprocess.Popen([sys.executable, "-c", "pass"])  # a killed writer not yet reaped
    while open(f"/proc/{unreaped.pid}/stat").read().rsplit(")", 1)[-1].split()[0] != "Z":
        time.sleep(0.01)
    (tmp_path / "old.png").mkdir()  # an output of its own, to stay
    made = {
        f".a.npy.vtx-tmp-{gone}@{host}": (b"partial", False),              # killed: removed
        f".b.vtx-tmp-{gone}@{host}": ({"frame_00000.png": b"f"}, False),   # killed movie
        f".c.npy.vtx-tmp-{alive}@{host}": (b"being written", True),        # its writer lives
        f".d.npy.vtx-tmp-{gone}@another-{host}": (b"elsewhere", True),     # another machine's
        f".e.npy.vtx-tmp-xyz": (b"not ours", True),
        f".f.npy.vtx-tmp-{unreaped.pid}@{host}": (b"partial", False),       # dead, unreaped
        f".old.png.vtx-old-{gone}@{host}": ({"frame_00000.png": b"o"}, False),  # out is there
        f".movie.vtx-old-{gone}@{host}": ({"frame_00000.png": b"m"}, False),  # put back
    }
    for name, (data, _) in made.items():
        if isinstance(data, dict):
            (tmp_path / name).mkdir()
            for n, b in data.items():
                (tmp_path / name / n).write_bytes(b)
        else:
            (tmp_path / name).write_bytes(data)
    (tmp_path / "old.png" / "frame_00000.png").write_bytes(b"x")
    with atomic.Output(tmp_path / "new.npy") as out:
        open(out.temp, "wb").write(b"new")
    left = set(os.listdir(tmp_path))
    for name, (_, stays) in made.items():
        assert (name in left) == stays, name
    assert contents(tmp_path / "movie") == {"frame_00000.png": b"m"}
    assert contents(tmp_path / "new.npy") == b"new"
    unreaped.wait()


# --------------------------------------------------------------------------- the helper

def test_a_failed_write_keeps_the_previous_output_and_leaves_nothing(tmp_path):
    (tmp_path / "a.npy").write_bytes(b"previous")
    with pytest.raises(ZeroDivisionError):
        with atomic.Output(tmp_path / "a.npy") as out:
            open(out.temp, "wb").write(b"half")
            1 / 0
    assert os.listdir(tmp_path) == ["a.npy"] and (tmp_path / "a.npy").read_bytes() == b"previous"


def test_a_link_is_written_through(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "a.npy").write_bytes(b"previous")
    (tmp_path / "link.npy").symlink_to(tmp_path / "real" / "a.npy")
    with atomic.Output(tmp_path / "link.npy") as out:
        open(out.temp, "wb").write(b"new")
    assert (tmp_path / "link.npy").is_symlink()
    assert (tmp_path / "real" / "a.npy").read_bytes() == b"new"
    assert hidden(tmp_path) == [] and hidden(tmp_path / "real") == []


@pytest.mark.parametrize("exchange", [True, False], ids=["exchanged", "two-renames"])
def test_a_folder_replaces_the_previous_one_whole(tmp_path, monkeypatch, exchange):
    if not exchange:
        monkeypatch.setattr(atomic, "_exchange", lambda a, b: False)
    (tmp_path / "frames").mkdir()
    for i in range(3):
        (tmp_path / "frames" / f"frame_{i:05d}.png").write_bytes(b"old")
    with atomic.Output(tmp_path / "frames", folder=True) as out:
        (open(os.path.join(out.temp, "frame_00000.png"), "wb")).write(b"new")
    assert contents(tmp_path / "frames") == {"frame_00000.png": b"new"}
    assert hidden(tmp_path) == []


def test_a_temporary_name_carries_the_process_and_the_host(tmp_path):
    out = atomic.Output(tmp_path / "a.npy")
    try:
        assert os.path.basename(out.temp) == f".a.npy.vtx-tmp-{os.getpid()}@{atomic._host()}"
        with pytest.raises(OSError, match="being written"):
            atomic.Output(tmp_path / "a.npy")
    finally:
        out.discard()
    assert os.listdir(tmp_path) == []


def test_an_output_kept_from_writing_is_not_replaced(capsys, tmp_path, particles, monkeypatch):
    # chmod a-w on a file: a rename could replace it, the previous writers could not
    (tmp_path / "out.npy").write_bytes(b"kept")
    real = os.access
    monkeypatch.setattr(os, "access", lambda p, mode, **kw: (
        False if os.fspath(p).endswith("out.npy") and mode & os.W_OK else real(p, mode, **kw)))
    status, out, err = run(capsys, "render", particles / "drawn.hdf5", "-o", tmp_path / "out.npy")
    assert status == 1 and out == ""
    assert err.strip().endswith("out.npy: cannot write (the existing output is not writeable)")
    assert (tmp_path / "out.npy").read_bytes() == b"kept" and hidden(tmp_path) == []

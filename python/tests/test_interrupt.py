"""Ctrl-C stops a long call at once and leaves the interpreter usable."""

import os
import pty
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import vantorix
from signals import default_actions
from vantorix._binding import interrupt as _interrupt

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(vantorix.__file__)))

# An image that would take minutes: particles all around a perspective camera
# cover the whole picture many times over. The interpreter is told it is
# interactive (as in a notebook or at the prompt), the call is left to the
# default mode, and SIGINT arrives while it runs.
SCRIPT = textwrap.dedent("""
    import sys, time, warnings
    sys.ps1 = ">>> "
    import numpy as np, vantorix
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)
    pos = rng.normal(scale=1.0, size=(200_000, 3)).astype(np.float32)
    cam = vantorix.Camera(position=(0, 0, 0), direction=(0, 0, -1), fov=120.0)
    print("start", flush=True)
    t0 = time.monotonic()
    try:
        vantorix.render(pos, 1.0, hsml=0.5, camera=cam, resolution=1024, depth=(1e-3, 10.0),
                        slices=4, tau=1.0, keep_subpixel_mass=False, progress=False)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted after {time.monotonic() - t0:.2f} s", flush=True)
    img = vantorix.render(pos[:1000], 1.0, resolution=16, progress=False)
    print(f"usable {img.weight.sum() > 0}", flush=True)
""")


def read_line(fd, deadline):
    buf = b""
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no line in time; so far {buf!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                raise AssertionError(f"child closed its output; so far {buf!r}")
            buf += chunk
    return buf.decode().strip()


def children_of(pid):
    """Live processes whose parent is ``pid``."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def test_ctrl_c_stops_a_long_render_and_the_interpreter_goes_on():
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR, VANTORIX_LIBRARY=vantorix.library_path())
    env.pop("VANTORIX_ISOLATED", None)
    primary, secondary = pty.openpty()  # a terminal on stderr, as an interactive session has
    proc = subprocess.Popen([sys.executable, "-c", SCRIPT], stdout=subprocess.PIPE,
                            stderr=secondary, stdin=subprocess.DEVNULL, env=env,
                            preexec_fn=default_actions)
    os.close(secondary)
    try:
        out = proc.stdout.fileno()
        assert read_line(out, time.monotonic() + 60) == "start"
        # Wait until the library's child runs, then interrupt the interpreter.
        deadline = time.monotonic() + 60
        while not children_of(proc.pid):
            assert time.monotonic() < deadline, "the call never started a child process"
            time.sleep(0.05)
        worker = children_of(proc.pid)[0]
        time.sleep(0.5)
        os.kill(proc.pid, signal.SIGINT)
        line = read_line(out, time.monotonic() + 60)  # a hang guard, not a timing goal
        assert line.startswith("interrupted"), line
        assert read_line(out, time.monotonic() + 60) == "usable True"
        assert proc.wait(timeout=60) == 0
        assert worker not in children_of(proc.pid)  # the library's process is gone
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(primary)


@pytest.mark.parametrize("interactive, n, isolated", [
    (True, 200_000, True),    # someone can press Ctrl-C and the call takes a while
    (True, 100, False),       # too quick to be worth a child
    (False, 200_000, False),  # a batch job: no one to press Ctrl-C, no copy of the arrays
])
def test_default_mode_isolates_long_interactive_calls(monkeypatch, interactive, n, isolated):
    monkeypatch.setattr(_interrupt, "can_interrupt", lambda: interactive)
    assert _interrupt.run_isolated(n, 1, 64, None, 12 * n) is isolated


def test_notebook_kernel_counts_as_interactive(monkeypatch):
    monkeypatch.setitem(sys.modules, "ipykernel", sys)
    assert _interrupt.can_interrupt()


def test_explicit_mode_wins(monkeypatch):
    # VANTORIX_ISOLATED=0 keeps calls in this process even when interactive
    monkeypatch.setattr(_interrupt, "can_interrupt", lambda: True)
    monkeypatch.setenv("VANTORIX_ISOLATED", "0")
    pos = np.random.default_rng(0).normal(size=(30_000, 3))
    seen = []
    real = vantorix._binding.isolate.run
    monkeypatch.setattr(vantorix._binding.isolate, "run", lambda *a, **k: seen.append(1) or real(*a, **k))
    vantorix.smoothing_lengths(pos, progress=False)
    assert not seen
    monkeypatch.delenv("VANTORIX_ISOLATED")
    vantorix.smoothing_lengths(pos, progress=False)
    assert seen

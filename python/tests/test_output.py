"""The library's standard output: kept quiet by default, passed through with
verbose=True, marks counted for the progress bar, lines sent to logging."""

import logging

import numpy as np
import pytest

import vantorix
from vantorix._binding import capture as _capture, mirror as _mirror


def test_quiet_by_default(capfd, cloud, isolated):
    pos, mass = cloud
    print("before")
    img = vantorix.render(pos, mass, resolution=16, isolated=isolated)
    print("after")
    out, err = capfd.readouterr()
    assert out == "before\nafter\n"  # nothing of the library, Python's own output intact
    assert err == ""  # a quick call shows no progress bar
    assert "N=400" in img.log and "finding neighbours..." in img.log


def test_verbose_passes_output_through(capfd, cloud, isolated):
    pos, _ = cloud
    vantorix.smoothing_lengths(pos, verbose=True, isolated=isolated)
    out, _ = capfd.readouterr()
    assert "N=400\n" in out and "finding neighbours...\n" in out
    assert "x" * 100 + "\n" in out


def test_verbose_reaches_a_replaced_sys_stdout(capsys, cloud):
    # Notebooks replace sys.stdout with an object that has no file descriptor.
    pos, _ = cloud
    vantorix.smoothing_lengths(pos, verbose=True)
    assert "finding neighbours..." in capsys.readouterr().out


def test_lines_go_to_logging(caplog, cloud):
    pos, mass = cloud
    with caplog.at_level(logging.DEBUG, logger="vantorix"):
        vantorix.render(pos, mass, resolution=8)
    messages = [r.getMessage() for r in caplog.records if r.name == "vantorix"]
    assert "N=400" in messages and "Done generating SPH image." in messages
    assert not any(m and set(m) <= {"x", "."} for m in messages)  # marks are progress, not log lines


@pytest.mark.parametrize("n", [1, 57, 100, 250, 400])
def test_marks_are_counted_from_the_real_output(n):
    # Feed a real call's output a byte at a time: only the two mark lines
    # count, not the dots of "order..." or "...done".
    pos = np.random.default_rng(n).random((n, 3))
    r = vantorix.raw.call(P=pos, DesDensNgb=1, Xmin=0, Xmax=1, Ymin=0, Ymax=1, Zmin=-2, Zmax=2)
    sink = _capture.OutputSink()
    for i in range(len(r.output)):
        sink.feed(r.output[i:i + 1].encode())
    sink.close()
    lines = r.output.splitlines()
    x_line = lines[lines.index("finding neighbours...") + 1]
    dot_line = lines[[i for i, ln in enumerate(lines) if ln.startswith("...done in")][0] + 1]
    assert set(x_line) == {"x"} and set(dot_line) == {"."}
    assert sink.marks == len(x_line) + len(dot_line) == 2 * _mirror.expected_marks(n)


def test_progress_bar_on_request(capfd, cloud, isolated):
    pos, mass = cloud
    vantorix.render(pos, mass, resolution=8, progress=True, keep_subpixel_mass=False, isolated=isolated)
    out, err = capfd.readouterr()
    assert out == ""
    assert "vantorix" in err and "mark" in err


@pytest.mark.parametrize("watched, progress, shown", [
    (True, None, True), (True, False, False), (False, None, False), (False, True, True)])
def test_progress_bar_only_where_someone_watches(capfd, cloud, monkeypatch, watched, progress, shown):
    monkeypatch.setattr(_capture, "PROGRESS_DELAY", 0.0)  # every call counts as long
    monkeypatch.setattr(_capture, "interactive", lambda: watched)
    pos, mass = cloud
    vantorix.render(pos, mass, resolution=8, progress=progress, keep_subpixel_mass=False)
    out, err = capfd.readouterr()
    assert out == ""
    assert ("vantorix" in err) is shown


def test_works_without_any_stdout(tmp_path):
    # A daemon may run with fd 1 closed: the call still captures its output
    # and leaves fd 1 closed.
    import os
    import subprocess
    import sys

    code = ("import os, numpy as np, vantorix\n"
            "h = vantorix.smoothing_lengths(np.random.default_rng(1).random((50, 3)), n_neighbours=4)\n"
            "assert h.shape == (50,) and (h > 0).all()\n"
            "try:\n    os.fstat(1)\nexcept OSError:\n    pass\nelse:\n    raise SystemExit('fd 1 left open')\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(vantorix.__file__)),
               VANTORIX_LIBRARY=vantorix.library_path())
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=False,
                          stderr=subprocess.PIPE, text=True, timeout=60,
                          preexec_fn=lambda: os.close(1))
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("lines", [3, 300_000])
@pytest.mark.parametrize("spool", [False, True])
def test_captured_output_is_every_byte_in_order_spooled_or_piped(lines, spool):
    # C stdio (buffered until the end), raw writes to fd 1 between, more than a
    # pipe holds: the sink sees what a reader thread would have seen, and a
    # spooled capture starts no reader thread at all.
    import ctypes
    import os
    import threading

    libc = ctypes.CDLL(None)
    with _capture.capture_fd1(spool=spool) as sink:
        libc.printf(b"from C %d\n", 1)
        _capture._lib.flush_c_stdio()
        os.write(1, b"raw line\n")
        for _ in range(lines // 1000):
            os.write(1, FLOOD_LINE * 1000)
        libc.printf(b"last from C\n")
        readers = [t for t in threading.enumerate() if t.name == "vantorix-stdout"]
    assert bool(readers) is not spool
    kept = sink.text.splitlines()
    assert kept[:2] == ["from C 1", "raw line"] and kept[-1] == "last from C"
    assert kept.count(FLOOD_LINE.decode().strip()) + sink.dropped_lines == lines // 1000 * 1000


def test_a_spooled_capture_goes_live_when_someone_watches(caplog):
    import threading

    with caplog.at_level(logging.DEBUG, logger="vantorix"):
        with _capture.capture_fd1(spool=True):
            assert any(t.name == "vantorix-stdout" for t in threading.enumerate())


# --------------------------------------------------------------------------- floods

FLOOD_LINE = b"WARNING! iz=-1\n"


def _feed_flood(sink, lines, chunk_lines=4096):
    """The start of a real call, *lines* warnings in pipe-sized chunks, the end."""
    sink.feed(b"N=400\nfinding neighbours...\n" + b"x" * 100 + b"\n...done in 0.1 s\n"
              + b"." * 100 + b"\n")
    chunk = FLOOD_LINE * chunk_lines
    for _ in range(lines // chunk_lines):
        sink.feed(chunk)
    sink.feed(FLOOD_LINE * (lines % chunk_lines) + b"Done generating SPH image.\n")


@pytest.mark.parametrize("lines", [10, 2_000_003])
def test_a_flood_of_output_is_kept_bounded_with_a_count_of_what_was_left_out(lines):
    import tracemalloc
    sink = _capture.OutputSink()
    tracemalloc.start()
    try:
        _feed_flood(sink, lines)
        sink.close()
        text = sink.text
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    kept = text.splitlines()
    assert kept[:2] == ["N=400", "finding neighbours..."] and kept[-1] == "Done generating SPH image."
    assert sink.marks == 200  # the marks are counted whatever floods around them
    warnings = kept.count(FLOOD_LINE.decode().strip())
    if lines == 10:
        assert warnings == 10 and sink.dropped_lines == 0 and "left out" not in text
        return
    assert peak < 6 * (_capture.HEAD_BYTES + _capture.TAIL_BYTES)  # 30 MB fed
    assert len(text) < _capture.HEAD_BYTES + _capture.TAIL_BYTES + 200
    note = [ln for ln in kept if "left out" in ln]
    assert len(note) == 1 and note[0].startswith(f"[vantorix: {sink.dropped_lines} lines (")
    assert warnings + sink.dropped_lines == lines  # each line kept whole or counted


def test_an_endless_line_is_kept_bounded():
    sink = _capture.OutputSink()
    for _ in range(400):
        sink.feed(b"WARNING: iz = -1" * 4096)  # printed without a line end
    sink.feed(b"\nDone generating SPH image.\n")
    sink.close()
    assert len(sink.text) < _capture.HEAD_BYTES + _capture.TAIL_BYTES + 200
    assert sink.text.endswith("Done generating SPH image.\n")
    assert sink.dropped_lines == 1 and len(sink._line) == 0


def test_the_librarys_own_flood_is_kept_bounded(isolated):
    # A grid without slices: the library warns once per pixel of every footprint
    # (188 particles covering 64x64 pixels: 770,048 lines, 11.6 MB).
    pos = np.random.default_rng(5).random((188, 3)).astype(np.float32)
    r = vantorix.raw.call(P=pos, Hsml=np.full(188, 4.0, np.float32), FlagUseHsml=1,
                          Xmin=0, Xmax=1, Ymin=0, Ymax=1, Zmin=-2, Zmax=2,
                          Xpixels=64, Ypixels=64, Zpixels=0, validate=False, isolated=isolated)
    lines = r.output.splitlines()
    note = [ln for ln in lines if ln.startswith("[vantorix: ")]
    assert len(r.output) < _capture.HEAD_BYTES + _capture.TAIL_BYTES + 200
    assert len(note) == 1 and lines[0].startswith("CamDir") and lines[-1] == "done"
    dropped = int(note[0].split()[1])
    warned = sum(ln.endswith("WARNING! iz=-1") for ln in lines)  # some after progress dots
    assert warned + dropped == 188 * 64 * 64

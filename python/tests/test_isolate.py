"""Isolated mode: the call runs in a child; a library exit becomes an
exception carrying the message and exit status."""

import threading

import numpy as np
import pytest

import vantorix
from vantorix import raw
from vantorix._binding import isolate as _isolate

N = 20

EXITS = [
    # (slots, exit status, part of the library's message)
    (dict(DesDensNgb=0), 8, "DesDensNgb=0"),
    (dict(Hmax=-1.0), 9, "Hmax=-1"),
    (dict(P=np.array([[-1.5e38, 0, 0], [1.5e38, 0, 0]] * 10)), 12, "beyond the 1e+38"),
    (dict(CamFOV=(2.0, 2.0), FlagUseHsml=1), 13, "CamFOV = [2, 2]"),
    (dict(CamDir=(3e19, 0, 0), FlagUseHsml=1), 101, "EpsXDash"),
    (dict(Xpixels=1300, Ypixels=1300, Zpixels=1300, FlagUseHsml=1), 7, "must fit an int"),
]


@pytest.mark.parametrize("slots, status, message", EXITS, ids=[str(e[1]) for e in EXITS])
def test_library_exit_becomes_runtime_error(slots, status, message):
    args = dict(P=np.random.default_rng(21).random((N, 3)), DesDensNgb=4, Hsml=np.ones(N))
    if "P" in slots:
        args["Hsml"] = None
    args.update(slots)
    with pytest.raises(RuntimeError, match=f"exit status {status}") as err:
        raw.call(validate=False, isolated=True, **args)
    assert isinstance(err.value, vantorix.LibraryExit)
    assert err.value.status == status
    assert message in str(err.value) and message in err.value.output
    # The interpreter is still here and the library still works.
    ok = raw.call(P=np.random.default_rng(21).random((N, 3)), DesDensNgb=1, FlagHsmlOnly=1, isolated=True)
    assert not np.any(ok.Hsml)


def test_isolated_results_equal_in_process_results(cloud):
    pos, mass = cloud
    kw = dict(resolution=24, n_neighbours=10, slices=3, tau=50.0, camera=vantorix.Camera(fov=45.0, position=(0, 0, 3)))
    a = vantorix.render(pos, mass, isolated=False, **kw)
    b = vantorix.render(pos, mass, isolated=True, **kw)
    np.testing.assert_array_equal(a.hsml, b.hsml)
    for ch in ("weight", "weight_attenuated", "quantity", "quantity_attenuated"):
        # Parallel deposition may add in another order: last-bit differences.
        np.testing.assert_allclose(getattr(a, ch), getattr(b, ch), rtol=1e-5, atol=1e-7 * getattr(a, ch).max())
    np.testing.assert_array_equal(a.direction, b.direction)


@pytest.mark.parametrize("isolated", [False, True])
def test_read_only_inputs_are_read_not_written(cloud, isolated):
    pos, mass = cloud
    h = np.full(len(pos), 0.3, dtype=np.float32)
    arrays = [np.array(a, dtype=np.float32) for a in (pos, mass, h)]
    for a in arrays:
        a.setflags(write=False)
    img = vantorix.render(*arrays[:2], hsml=arrays[2], resolution=16, isolated=isolated)
    ref = vantorix.render(pos, mass, hsml=h, resolution=16, isolated=False)
    np.testing.assert_array_equal(img.weight, ref.weight)
    assert img.weight.sum() > 0


def test_isolated_calls_run_side_by_side(cloud, kth_distance):
    pos, _ = cloud
    results, errors = {}, []

    def work(k):
        try:
            results[k] = vantorix.smoothing_lengths(pos, n_neighbours=k, isolated=True)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in (3, 5, 7)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, h in results.items():
        np.testing.assert_allclose(h, kth_distance(pos, k), rtol=1e-5)


def test_setting_selects_the_default_mode(monkeypatch, cloud):
    calls = []
    real = _isolate.run
    monkeypatch.setattr(_isolate, "run", lambda *a, **k: calls.append(1) or real(*a, **k))
    pos, _ = cloud
    monkeypatch.delenv("VANTORIX_ISOLATED", raising=False)
    vantorix.smoothing_lengths(pos[:50])
    assert calls == []
    monkeypatch.setenv("VANTORIX_ISOLATED", "1")
    vantorix.smoothing_lengths(pos[:50])
    assert calls == [1]
    vantorix.smoothing_lengths(pos[:50], isolated=False)  # an explicit choice wins
    assert calls == [1]


def test_child_that_cannot_load_the_library_says_so(tmp_path):
    # Not to be mistaken for a library exit status.
    bogus = tmp_path / "libvantorix.so"
    bogus.write_bytes(b"not a shared object")
    sink = vantorix._binding.capture.OutputSink()
    with pytest.raises(RuntimeError, match="could not call the library.*OSError") as err:
        _isolate.run(str(bogus), {1: np.zeros((1, 3), np.float32)}, {0: 1}, {}, sink)
    assert not isinstance(err.value, vantorix.LibraryExit)


@pytest.mark.parametrize("value, api_isolates, cli_isolates", [
    (None, False, True), ("1", True, True), ("0", False, False), (" Yes ", True, True),
    ("off", False, False), ("maybe", False, True),  # a value neither way keeps each default
])
def test_one_setting_two_defaults(monkeypatch, tmp_path, cloud, value, api_isolates, cli_isolates):
    from vantorix import cli
    calls = []
    real = _isolate.run
    monkeypatch.setattr(_isolate, "run", lambda *a, **k: calls.append(1) or real(*a, **k))
    if value is None:
        monkeypatch.delenv("VANTORIX_ISOLATED", raising=False)
    else:
        monkeypatch.setenv("VANTORIX_ISOLATED", value)
    pos, _ = cloud
    vantorix.smoothing_lengths(pos[:50])
    assert len(calls) == api_isolates
    np.savez(tmp_path / "s.npz", pos=pos[:50], mass=np.ones(50))
    assert cli.main(["hsml", str(tmp_path / "s.npz"), "-o", str(tmp_path / "h.npy")]) == 0
    assert len(calls) == api_isolates + cli_isolates

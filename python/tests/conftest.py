"""Shared fixtures for the Python tests.

The tests run against the real library: ``./run test`` sets
VANTORIX_LIBRARY to the freshly built build/libvantorix.so; run by hand,
the package finds build/ itself or takes VANTORIX_LIBRARY.
"""

import numpy as np
import pytest

import vantorix


@pytest.fixture(scope="session")
def library():
    """Path of the library under test (fails clearly if none is built)."""
    return vantorix.library_path()


@pytest.fixture
def rng():
    return np.random.default_rng(20261221)


@pytest.fixture
def cloud(rng):
    """A small Gaussian clump: (positions (N, 3) float32, masses summing to 1)."""
    n = 400
    pos = rng.normal(scale=0.3, size=(n, 3)).astype(np.float32)
    mass = np.full(n, 1.0 / n, dtype=np.float32)
    return pos, mass


@pytest.fixture(params=[False, True], ids=["in-process", "isolated"])
def isolated(request):
    """Run the test once in each mode."""
    return request.param


@pytest.fixture
def kth_distance():
    """Brute force: distance to the k-th nearest particle, itself counted."""

    def distance(pos, k):
        p = np.asarray(pos, dtype=np.float64)
        d2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(axis=2)
        return np.sqrt(np.sort(d2, axis=1)[:, k - 1])

    return distance


@pytest.fixture
def count_calls(monkeypatch):
    """Counts neighbour searches (one per smoothing-length computation, however many
    library calls a periodic box takes; in smoothing_lengths or inside render) and
    drawing calls of the library."""
    from vantorix._binding import raw
    from vantorix.pipeline import lengths
    calls = {"hsml": 0, "image": 0}
    inside = []
    real_search, real_periodic, real_call = lengths.search, lengths.periodic_search, raw.call_counted

    def search(*a, **kw):
        if not inside:
            calls["hsml"] += 1
        return real_search(*a, **kw)

    def periodic_search(*a, **kw):
        calls["hsml"] += 1
        inside.append(1)
        try:
            return real_periodic(*a, **kw)
        finally:
            inside.pop()

    def call(**kw):  # every library call passes here
        if not kw.get("FlagHsmlOnly"):
            calls["image"] += 1
        return real_call(**kw)

    monkeypatch.setattr(lengths, "search", search)
    monkeypatch.setattr(lengths, "periodic_search", periodic_search)
    monkeypatch.setattr(raw, "call_counted", call)
    return calls

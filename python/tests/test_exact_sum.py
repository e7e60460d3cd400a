"""Exact sums (front/exact_sum.cpp): correctly rounded, whatever the split of the
terms into parts (ranks), blocks or threads."""

import math

import numpy as np
import pytest

from vantorix._binding import exact_sum as E


def _wide(n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=n) * 10.0 ** rng.integers(-300, 300, n)


@pytest.mark.parametrize("values", [
    _wide(200_000, 1),
    np.random.default_rng(2).random(300_000).astype(np.float32).astype(np.float64),
    np.array([1.0, 2.0 ** -53, 2.0 ** -53 * 1e-10]),   # the tie broken by a far term
    np.array([5e-324, 3e-320, -1e-310, 1.0, -1.0]),    # subnormals
    np.array([2.0 ** 1023, -2.0 ** 1023, 1.5]),
    np.zeros(0),
])
@pytest.mark.parametrize("threads", [1, 4])
def test_sums_are_correctly_rounded_however_split(values, threads):
    want = math.fsum(values)
    assert E.value(E.limbs(values, threads=threads)) == want
    cuts = np.sort(np.random.default_rng(len(values)).integers(0, len(values) + 1, 5))
    parts = np.split(values[::-1].copy(), cuts)  # other order, other blocks
    total = sum(E.limbs(p, threads=threads) for p in parts)
    assert E.value(total) == want


def test_selected_terms_and_values_beyond_the_float_range():
    a = _wide(50_000, 3)
    where = np.random.default_rng(4).random(len(a)) < 0.3
    assert E.exact_sum(a, where) == math.fsum(a[where])
    assert E.exact_sum(np.array([1e308, 1e308, -1e308])) == 1e308  # exact in between
    assert E.exact_sum(np.array([1.7e308, 1.7e308])) == math.inf


@pytest.mark.parametrize("values, want", [
    ([np.inf, 1.0], math.inf), ([-np.inf, 1.0], -math.inf), ([np.inf, -np.inf], math.nan),
    ([np.nan, 1.0], math.nan),
])
def test_non_finite_terms(values, want):
    got = E.exact_sum(np.array(values))
    assert (math.isnan(got) and math.isnan(want)) or got == want


@pytest.mark.parametrize("fov", [None, 40.0])
def test_auto_tau_does_not_depend_on_the_order_of_the_particles(fov):
    from vantorix.cli.view import ViewRequest, auto_tau, plan_view
    rng = np.random.default_rng(5)
    pos = rng.normal(0.5, 0.2, (20_000, 3)).astype(np.float32)
    mass = rng.uniform(0.1, 2.0, len(pos)).astype(np.float32)
    view = plan_view(ViewRequest(resolution=(64, None), fov=fov), pos.min(0), pos.max(0))
    perm = rng.permutation(len(pos))
    tau = auto_tau(pos, mass, view)
    assert auto_tau(pos[perm], mass[perm], view) == tau
    halves = [auto_tau(pos[perm], mass[perm], view, total=lambda t: E.value(
        E.limbs(t[: len(t) // 3]) + E.limbs(t[len(t) // 3:])))]
    assert halves == [tau]

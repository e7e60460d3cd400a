"""The built-in sample: deterministic, a cosmic web, written as a real snapshot."""

import h5py
import numpy as np
import pytest

from vantorix import io as vio
from vantorix import sample


def cell_counts(pos, box, cells=8):
    counts, _ = np.histogramdd(pos, bins=cells, range=[[0, box]] * 3)
    return counts.ravel()


def test_same_seed_same_box_other_seed_other_box():
    a = sample.zeldovich_box(n=16, seed=3)
    b = sample.zeldovich_box(n=16, seed=3)
    c = sample.zeldovich_box(n=16, seed=4)
    for k in ("Coordinates", "Velocities", "Masses", "Density", "Temperature", "InternalEnergy"):
        assert a[k].tobytes() == b[k].tobytes(), k
    assert not np.array_equal(a["Coordinates"], c["Coordinates"])


def test_cosmic_web_contrast_and_hot_dense_gas():
    d = sample.zeldovich_box(n=16)
    pos, box = d["Coordinates"], d["box"]
    assert pos.shape == (16 ** 3, 3) and pos.dtype == np.float32
    assert pos.min() >= 0 and pos.max() <= box
    counts = cell_counts(pos, box)  # 8 particles a cell on average
    # A uniform random box has std/mean = 1/sqrt(8) = 0.35 and its fullest cell about
    # 2.4 times the mean; the lattice it starts from has neither.
    assert counts.std() / counts.mean() > 0.7
    assert counts.max() / counts.mean() > 4
    assert np.mean(counts == 0) > 0.005  # voids: a uniform box leaves e^-8 = 0.03% empty
    rho, temp = d["Density"], d["Temperature"]
    order = np.argsort(rho)
    dense, thin = order[-len(order) // 10:], order[:len(order) // 2]
    assert temp[dense].mean() > 3 * temp[thin].mean()
    assert np.all(np.isfinite(temp)) and temp.min() > 0


@pytest.mark.parametrize("nfiles", [1, 2])
def test_written_sample_reads_as_a_snapshot(tmp_path, nfiles):
    files = sample.write_sample(tmp_path / ("s.hdf5" if nfiles == 1 else "s"), n=16, nfiles=nfiles)
    assert len(files) == nfiles
    s = vio.read_snapshot(files[0], quantity="Temperature")
    d = sample.zeldovich_box(n=16)
    np.testing.assert_array_equal(s.pos, d["Coordinates"])
    np.testing.assert_array_equal(s.quantity, d["Temperature"])
    assert s.hsml is None  # the reader's user computes them, as for many real files
    assert s.box_size == d["box"]
    assert s.unit("Coordinates") == "cMpc/h"
    assert s.unit("Temperature") == "K"
    with h5py.File(files[0]) as f:
        h = f["Header"].attrs
        assert list(h["NumPart_Total"][:2]) == [16 ** 3, 0]
        assert h["NumFilesPerSnapshot"] == nfiles
        assert h["Redshift"] == 0.0

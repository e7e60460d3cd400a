"""`vantorix render --weight FIELD`: any field deposited as the weight."""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from vantorix import cli
from vantorix import io as vio

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def pair(tmp_path):
    """Two particles at one place, one light, dense and cold, one heavy, thin and hot,
    with positions, masses, Density, Temperature and Velocities, in the common layout."""
    pos = np.array([[5.0, 5.0, 5.0], [5.0, 5.0, 5.0]])
    path = tmp_path / "pair.hdf5"
    vio.write_snapshot(path, pos, mass=np.array([1.0, 3.0]), hsml=np.array([1.0, 1.0]),
                       fields={"Density": np.array([6.0, 2.0]),
                               "Temperature": np.array([100.0, 1000.0]),
                               "Velocities": np.zeros((2, 3)),
                               "Cooling": np.array([1.0, -1.0])},
                       units={"UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.98841e43,
                              "UnitVelocity_in_cm_per_s": 1e5})
    return path


@pytest.mark.parametrize("weight, total, mean", [
    ([], 4.0, (1 * 100 + 3 * 1000) / 4),                    # the mass, as before
    (["--weight", "Masses"], 4.0, (1 * 100 + 3 * 1000) / 4),
    (["--weight", "Density"], 8.0, (6 * 100 + 2 * 1000) / 8),
])
def test_weight_field_is_deposited_and_weights_the_mean(tmp_path, capsys, pair, weight, total,
                                                          mean):
    out = tmp_path / "w.fits"
    status = cli.main(["render", str(pair), "-o", str(out), "--resolution", "33",
                       "--extent", "3,7,3,7", "--quantity", "Temperature", *weight])
    _, err = capsys.readouterr()
    assert status == 0, err
    from astropy.io import fits
    with fits.open(out) as hdul:
        cube, h = hdul[0].data, hdul[0].header
    px = h["CDELT1"]
    assert float(cube[0].sum(dtype=np.float64)) * px * px == pytest.approx(total, rel=1e-4)
    drawn = cube[0] > 0
    np.testing.assert_allclose(cube[2][drawn], mean, rtol=1e-5)
    if weight and weight[1] == "Density":
        assert h["WEIGHT"] == "Density"
        assert h["WUNIT"].endswith("g cm^-3 / (kpc)^2")  # the density's unit per area


def test_weight_label_on_the_picture(tmp_path, capsys, pair):
    from vantorix.cli import pictures
    snap = vio.read_snapshot(pair)
    assert pictures.weight_label(snap, False, "Density").startswith("Density per unit area [")
    assert pictures.quantity_label(snap, "Temperature", False, "Density").startswith(
        "Density-weighted mean Temperature")
    status = cli.main(["render", str(pair), "-o", str(tmp_path / "w.png"), "--resolution", "40",
                       "--weight", "Density"])
    _, err = capsys.readouterr()
    assert status == 0, err


@pytest.mark.parametrize("name, words", [
    ("Pressure", "no field PartType0/Pressure"),
    ("Velocities", "is a vector"),
    ("Cooling", "negative value at particle 1"),
])
def test_weight_mistakes_are_one_line(tmp_path, capsys, pair, name, words):
    status = cli.main(["render", str(pair), "-o", str(tmp_path / "w.npy"), "--weight", name])
    _, err = capsys.readouterr()
    assert status == 1 and words in err
    assert len(err.strip().splitlines()) == 1


@pytest.mark.skipif(shutil.which("mpirun") is None, reason="needs openmpi-bin")
def test_a_bad_weight_under_mpirun_names_the_particle_of_the_whole_set(tmp_path, pair):
    """The negative weight sits in rank 1's share (its first particle): named by its
    place in the file, as one process names it, and no output is left."""
    from test_mpi import MPI_ENV
    env = dict(os.environ, **MPI_ENV, OMP_NUM_THREADS="1",
               PYTHONPATH=PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.run(["mpirun", "-n", "2", "-x", "OMP_NUM_THREADS", sys.executable, "-m",
                           "vantorix", "render", str(pair), "-o", str(tmp_path / "w.npy"),
                           "--weight", "Cooling"],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1, proc.stderr
    assert "negative value at particle 1;" in proc.stderr
    assert not (tmp_path / "w.npy").exists()


def test_particles_at_one_place_are_shown_whole(tmp_path, capsys, pair):
    """Without --extent the view is the region their smoothing lengths fill, not a
    hundredth of it."""
    out = tmp_path / "w.fits"
    status = cli.main(["render", str(pair), "-o", str(out), "--resolution", "33"])
    _, err = capsys.readouterr()
    assert status == 0, err
    from astropy.io import fits
    with fits.open(out) as hdul:
        cube, h = hdul[0].data, hdul[0].header
    assert h["XMAX"] - h["XMIN"] == pytest.approx(2.2)  # 2 h and a 5% margin each side
    px = h["CDELT1"]
    assert float(cube[0].sum(dtype=np.float64)) * px * px == pytest.approx(4.0, rel=1e-4)

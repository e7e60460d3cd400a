"""Snapshot reading: HDF5 single and multi-file sets, mass tables, .npz, units, errors."""

import os

import h5py
import numpy as np
import pytest

from vantorix import io as vio


@pytest.fixture
def particles():
    rng = np.random.default_rng(7)
    n = 30
    return {"pos": rng.uniform(0, 10, (n, 3)).astype(np.float32),
            "mass": rng.uniform(1, 2, n).astype(np.float32),
            "hsml": rng.uniform(0.1, 0.5, n).astype(np.float32),
            "u": rng.uniform(1e3, 1e5, n).astype(np.float32),
            "vel": rng.normal(0, 100, (n, 3)).astype(np.float32)}


def write(path, p, nfiles=1, **kw):
    kw.setdefault("mass", p["mass"])
    kw.setdefault("fields", {"InternalEnergy": p["u"], "Velocities": p["vel"]})
    return vio.write_snapshot(path, p["pos"], hsml=kw.pop("hsml", p["hsml"]), nfiles=nfiles,
                              box_size=10.0, **kw)


def test_single_file_round_trip(tmp_path, particles):
    path = tmp_path / "snap_005.hdf5"
    write(path, particles, time=0.5, redshift=1.0)
    s = vio.read_snapshot(path, quantity="InternalEnergy")
    assert s.files == [str(path)]
    np.testing.assert_array_equal(s.pos, particles["pos"])
    np.testing.assert_array_equal(s.mass, particles["mass"])
    np.testing.assert_array_equal(s.hsml, particles["hsml"])
    np.testing.assert_array_equal(s.quantity, particles["u"])
    assert (s.box_size, s.time, s.redshift) == (10.0, 0.5, 1.0)
    assert set(s.fields) == {"Coordinates", "Masses", "SmoothingLength", "InternalEnergy", "Velocities"}


@pytest.mark.parametrize("name", ["snap_005", "snap_005.0.hdf5", "snap_005.2.hdf5", "DIR"])
def test_multi_file_set_read_whole_from_any_name(tmp_path, particles, name):
    files = write(tmp_path / "snap_005", particles, nfiles=3)
    assert [os.path.basename(f) for f in files] == [f"snap_005.{i}.hdf5" for i in range(3)]
    s = vio.read_snapshot(tmp_path if name == "DIR" else tmp_path / name, quantity="InternalEnergy")
    assert s.files == files
    np.testing.assert_array_equal(s.pos, particles["pos"])  # pieces joined in file order
    np.testing.assert_array_equal(s.mass, particles["mass"])
    np.testing.assert_array_equal(s.quantity, particles["u"])


@pytest.mark.parametrize("rows", [(0, 30), (4, 23), (10, 20), (12, 12)],
                         ids=["all", "across-files", "one-file", "none"])
def test_a_share_of_a_set_reads_later_fields_for_its_own_rows(tmp_path, particles, rows):
    files = write(tmp_path / "snap", particles, nfiles=3)  # 10 particles a file
    counts = [10, 10, 10]
    s = vio.read_snapshot(files[0], part_type=0, rows=rows, counts=counts)
    lo, hi = rows
    np.testing.assert_array_equal(s.pos, particles["pos"][lo:hi])
    np.testing.assert_array_equal(vio.read_velocities(s), particles["vel"][lo:hi])
    np.testing.assert_array_equal(vio.read_field(s, "InternalEnergy"), particles["u"][lo:hi])


def test_piece_without_gas_is_skipped(tmp_path, particles):
    files = write(tmp_path / "snap", particles, nfiles=3)
    with h5py.File(files[1], "r+") as f:  # as codes write it: no group for an empty type
        del f["PartType0"]
        this = f["Header"].attrs["NumPart_ThisFile"]
        this[0] = 0
        f["Header"].attrs["NumPart_ThisFile"] = this
    for name in files:
        with h5py.File(name, "r+") as f:
            total = f["Header"].attrs["NumPart_Total"]
            total[0] = 20
            f["Header"].attrs["NumPart_Total"] = total
    with h5py.File(files[2], "r") as f:
        tail = f["PartType0/Coordinates"][...]
    head = particles["pos"][:10]
    s = vio.read_snapshot(tmp_path / "snap")
    np.testing.assert_array_equal(s.pos, np.concatenate([head, tail]))


def test_mass_table_instead_of_masses(tmp_path, particles):
    path = tmp_path / "s.hdf5"
    write(path, particles, mass=None, mass_table=0.25)
    with h5py.File(path) as f:
        assert "Masses" not in f["PartType0"]
    s = vio.read_snapshot(path)
    np.testing.assert_array_equal(s.mass, np.full(len(particles["pos"]), 0.25))


def test_plural_smoothing_length_name_and_absent_lengths(tmp_path, particles):
    a, b = tmp_path / "a.hdf5", tmp_path / "b.hdf5"
    write(a, particles, hsml=None, fields={"SmoothingLengths": particles["hsml"]})
    write(b, particles, hsml=None)
    np.testing.assert_array_equal(vio.read_snapshot(a).hsml, particles["hsml"])
    assert vio.read_snapshot(b).hsml is None


@pytest.mark.parametrize("name, expect", [
    ("Velocities[1]", lambda v: v[:, 1]),
    ("|Velocities|", lambda v: np.sqrt((v.astype(np.float64) ** 2).sum(axis=1))),
    ("Velocities", lambda v: np.sqrt((v.astype(np.float64) ** 2).sum(axis=1))),
])
def test_vector_field_as_quantity(tmp_path, particles, name, expect):
    path = tmp_path / "s.hdf5"
    write(path, particles)
    s = vio.read_snapshot(path, quantity=name)
    np.testing.assert_allclose(s.quantity, expect(particles["vel"]), rtol=1e-6)


def _drop(field):
    def edit(f):
        del f["PartType0"][field]
    return edit


def _set_attr(name, value):
    def edit(f):
        f["Header"].attrs[name] = value
    return edit


def _reshape(field):
    def edit(f):
        data = f["PartType0"][field][...]
        del f["PartType0"][field]
        f["PartType0"][field] = data[:-1]
    return edit


def _nan_position(f):
    pos = f["PartType0/Coordinates"]
    pos[3, 1] = np.nan


# (edit of a good single file, quantity asked, words the one-line message must hold)
BROKEN = [
    (_drop("Coordinates"), None, ["PartType0/Coordinates"]),
    (_drop("Masses"), None, ["PartType0/Masses", "MassTable[0]"]),
    (None, "Temperature", ["PartType0/Temperature", "InternalEnergy"]),
    (None, "Velocities[3]", ["Velocities", "component 3"]),
    (_reshape("InternalEnergy"), "InternalEnergy", ["PartType0/InternalEnergy", "shape"]),
    (_reshape("Masses"), None, ["PartType0/Masses", "shape"]),
    (_set_attr("NumPart_Total", np.array([99, 0, 0, 0, 0, 0], dtype=np.uint32)), None,
     ["NumPart_Total", "99"]),
    (_nan_position, None, ["Coordinates", "non-finite", "particle 3"]),
    (lambda f: f.__delitem__("Header"), None, ["Header"]),
]


@pytest.mark.parametrize("edit, quantity, words", BROKEN)
def test_broken_file_names_file_and_field(tmp_path, particles, edit, quantity, words):
    path = tmp_path / "bad.hdf5"
    write(path, particles)
    if edit is not None:
        with h5py.File(path, "r+") as f:
            edit(f)
    with pytest.raises(vio.SnapshotError) as err:
        vio.read_snapshot(path, quantity=quantity)
    msg = str(err.value)
    assert "\n" not in msg
    assert msg.startswith(str(path) + ": ")
    for w in words:
        assert w in msg


@pytest.mark.parametrize("make, words", [
    (lambda d: d / "nothing.hdf5", ["nothing.hdf5", "no such file"]),
    (lambda d: (d / "text.hdf5").write_text("not hdf5") and d / "text.hdf5", ["text.hdf5", "HDF5"]),
    (lambda d: (write(d / "set", _P, nfiles=3), os.remove(d / "set.1.hdf5"), d / "set.0.hdf5")[2],
     ["set.1.hdf5", "no such file", "NumFilesPerSnapshot=3"]),
    (lambda d: (write(d / "set", _P, nfiles=2), os.remove(d / "set.0.hdf5"), d / "set.1.hdf5")[2],
     ["set.0.hdf5", "no such file"]),
    (lambda d: d, ["holds no .hdf5 snapshot"]),
])
def test_missing_or_unreadable_files(tmp_path, make, words):
    path = make(tmp_path)
    with pytest.raises(vio.SnapshotError) as err:
        vio.read_snapshot(path)
    for w in words:
        assert w in str(err.value)


_P = {"pos": np.arange(12, dtype=np.float32).reshape(4, 3), "mass": np.ones(4, np.float32),
      "hsml": np.ones(4, np.float32), "u": np.ones(4, np.float32), "vel": np.zeros((4, 3), np.float32)}


def test_npz_round_trip_and_errors(tmp_path, particles):
    p = particles
    good = tmp_path / "p.npz"
    np.savez(good, pos=p["pos"], mass=p["mass"], hsml=p["hsml"], Temperature=p["u"], box_size=10.0)
    s = vio.read_snapshot(good, quantity="Temperature")
    np.testing.assert_array_equal(s.pos, p["pos"])
    np.testing.assert_array_equal(s.mass, p["mass"])
    np.testing.assert_array_equal(s.hsml, p["hsml"])
    np.testing.assert_array_equal(s.quantity, p["u"])
    assert s.box_size == 10.0
    np.savez(tmp_path / "scalar.npz", pos=p["pos"], mass=2.0)
    np.testing.assert_array_equal(vio.read_snapshot(tmp_path / "scalar.npz").mass, 2.0)

    cases = [(dict(pos=p["pos"]), None, "no field mass"),
             (dict(pos=p["pos"][:, :2], mass=p["mass"]), None, "field pos has shape"),
             (dict(pos=p["pos"], mass=p["mass"][:-1]), None, "field mass has shape"),
             (dict(pos=p["pos"], mass=p["mass"]), "Density", "no field Density")]
    for i, (arrays, q, words) in enumerate(cases):
        bad = tmp_path / f"bad{i}.npz"
        np.savez(bad, **arrays)
        with pytest.raises(vio.SnapshotError, match=words) as err:
            vio.read_snapshot(bad, quantity=q)
        assert str(err.value).startswith(str(bad))


@pytest.mark.parametrize("kw, label", [
    (dict(to_cgs=3.085678e21, length=1, a=1, h=-1), "ckpc/h"),
    (dict(to_cgs=3.085678e24, length=1), "Mpc"),
    (dict(to_cgs=1.989e43, mass=1, h=-1), "10¹⁰ M☉/h"),
    (dict(to_cgs=1e5, velocity=1), "km/s"),
    (dict(to_cgs=1e10, velocity=2), "(km/s)²"),
    (dict(to_cgs=6.77e-22, length=-3, mass=1, a=-3, h=2), "6.77e-22 g cm⁻³ h² a⁻³"),
    (dict(to_cgs=1.0), ""),
    (dict(to_cgs=None, length=1), ""),
])
def test_unit_labels(kw, label):
    assert vio.unit_label(**kw) == label


def test_units_from_dataset_attributes_and_header(tmp_path, particles):
    path = tmp_path / "s.hdf5"
    write(path, particles, units={"UnitLength_in_cm": 3.085678e21, "UnitMass_in_g": 1.989e43,
                                  "UnitVelocity_in_cm_per_s": 1e5},
          attrs={"Velocities": {"units": "km s^-1"},
                 "InternalEnergy": {
                     "Conversion factor to CGS (not including cosmological corrections)": 1e10,
                     "U_L exponent": 2.0, "U_t exponent": -2.0}})
    s = vio.read_snapshot(path)
    assert s.unit("Velocities") == "km s^-1"          # a string attribute wins
    assert s.unit("InternalEnergy") == "(km/s)²"      # factor and exponents
    assert s.unit("Coordinates") == "kpc"             # the header's code units
    assert s.unit("Density") == ""                    # no such field
    assert (s.unit("length"), s.unit("mass")) == ("kpc", "10¹⁰ M☉")


def test_describe_reads_counts_and_fields_without_data(tmp_path, particles):
    files = write(tmp_path / "snap", particles, nfiles=2)
    with h5py.File(files[0], "r+") as f:  # a set larger than 2^32 in type 1
        f["Header"].attrs["NumPart_Total_HighWord"] = np.array([0, 1, 0, 0, 0, 0], dtype=np.uint32)
        tot = f["Header"].attrs["NumPart_Total"]
        tot[1] = 5
        f["Header"].attrs["NumPart_Total"] = tot
    d = vio.describe(tmp_path / "snap")
    assert d["files"] == files
    assert d["counts"][:2] == [len(particles["pos"]), 2 ** 32 + 5]
    assert d["fields"]["Velocities"][0] == (3,)
    assert d["fields"]["Masses"][0] == ()
    assert d["box_size"] == 10.0


def test_describe_states_the_units_that_reading_finds(tmp_path, particles):
    path = tmp_path / "s.hdf5"
    write(path, particles, units={"UnitLength_in_cm": 3.085678e24, "UnitMass_in_g": 1.98841e43},
          attrs={"InternalEnergy": {"to_cgs": 1e10, "velocity_scaling": 2.0}})
    s, d = vio.read_snapshot(path), vio.describe(path)
    assert d["fields"] == s.fields
    assert d["units"] == s.units and d["units"]["InternalEnergy"] == "(km/s)²"


def test_a_registered_reader_takes_the_paths_it_claims(tmp_path, particles, monkeypatch):
    import types
    fake = types.SimpleNamespace(
        FORMAT="fake", claims=lambda path: path.endswith(".fake"),
        read=lambda path, quantity, part_type: vio.Snapshot(path=path, files=[path],
                                                            pos=particles["pos"],
                                                            mass=particles["mass"]),
        describe=lambda path, part_type: {"format": "fake", "files": [path]})
    monkeypatch.setattr(vio, "READERS", (fake,) + vio.READERS)
    s = vio.read_snapshot(tmp_path / "a.fake")
    assert s.n == len(particles["pos"]) and vio.describe(tmp_path / "a.fake")["format"] == "fake"
    write(tmp_path / "b.hdf5", particles)  # the others still read theirs
    assert vio.read_snapshot(tmp_path / "b.hdf5").n == len(particles["pos"])
    bad = particles["mass"].copy()
    bad[3] = -1
    fake.read = lambda path, quantity, part_type: vio.Snapshot(path=path, files=[path],
                                                               pos=particles["pos"], mass=bad)
    with pytest.raises(vio.SnapshotError, match="negative value at particle 3"):
        vio.read_snapshot(tmp_path / "a.fake")  # every reader's values are checked


def test_every_subpackage_is_installed_by_pip():
    # A package missing from pyproject's list imports from the source tree but not
    # after `pip install` (vantorix.mpi was left out once).
    import tomllib

    import vantorix

    root = os.path.dirname(os.path.abspath(vantorix.__file__))
    with open(os.path.join(os.path.dirname(root), "pyproject.toml"), "rb") as fh:
        listed = set(tomllib.load(fh)["tool"]["setuptools"]["packages"])
    found = {"vantorix." + os.path.relpath(d, root).replace(os.sep, ".") if d != root else "vantorix"
             for d, _, files in os.walk(root) if "__init__.py" in files}
    assert found == listed


def _derived(path, n):
    """A file another tool wrote beside a snapshot piece (yt's smoothing lengths)."""
    with h5py.File(path, "w") as f:
        f.create_dataset("SmoothingLength", data=np.ones(n, np.float32))


def _catalogue(path):
    """A group catalogue: a Header, but no particle counts and no PartType group."""
    with h5py.File(path, "w") as f:
        f.create_group("Header").attrs["Ngroups_ThisFile"] = 3
        f.create_group("Group").create_dataset("GroupMass", data=np.ones(3))


def test_folder_with_derived_files_reads_its_one_snapshot(tmp_path, particles):
    files = write(tmp_path / "snap_012", particles, nfiles=2)
    for i in range(2):
        _derived(tmp_path / f"snap_012.{i}.hsml.hdf5", 15)
    _derived(tmp_path / "snap_012.hsml.hdf5", 30)
    _catalogue(tmp_path / "fof_subhalo_tab_012.0.hdf5")
    assert vio.snapshot_files(tmp_path) == files
    s = vio.read_snapshot(tmp_path)
    np.testing.assert_array_equal(s.pos, particles["pos"])
    # a single-file snapshot with its derived file and a catalogue
    single = tmp_path / "one"
    single.mkdir()
    write(single / "snap_003.hdf5", particles)
    _derived(single / "snap_003.hsml.hdf5", 30)
    _catalogue(single / "groups_003.hdf5")
    assert vio.snapshot_files(single) == [str(single / "snap_003.hdf5")]


def test_folder_with_two_snapshots_names_them(tmp_path, particles):
    write(tmp_path / "snap_012", particles, nfiles=2)
    write(tmp_path / "snap_013.hdf5", particles)
    _derived(tmp_path / "snap_012.0.hsml.hdf5", 15)
    with pytest.raises(vio.SnapshotError) as err:
        vio.read_snapshot(tmp_path)
    msg = str(err.value)
    assert "2 snapshots" in msg and "snap_012.N.hdf5 (2 files)" in msg and "snap_013.hdf5" in msg
    assert "hsml" not in msg

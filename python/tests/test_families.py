"""SWIFT and EAGLE-style snapshots, written here in each code's own layout, read with the
right units, labels and smoothing lengths; the common layout is still read as before."""

import os

import h5py
import numpy as np
import pytest

from vantorix import cli
from vantorix import io as vio

MPC, MSUN10, KMS = 3.08567758e24, 1.98841e43, 1e5
N = 300


def particles(n=N, seed=2):
    rng = np.random.default_rng(seed)
    return {"pos": rng.uniform(0, 10, size=(n, 3)).astype(np.float32),
            "mass": rng.uniform(0.5, 1.5, n).astype(np.float32),
            "hsml": rng.uniform(0.5, 1.0, n).astype(np.float32),
            "vel": rng.normal(size=(n, 3)).astype(np.float32),
            "rho": rng.uniform(1, 2, n).astype(np.float32)}


# ------------------------------------------------------------------ SWIFT

def swift_units(ds, cgs, L=0, M=0, t=0, T=0, a=0, physical=None):
    at = ds.attrs
    at["Conversion factor to CGS (not including cosmological corrections)"] = [cgs]
    for k, v in (("U_L", L), ("U_M", M), ("U_t", t), ("U_I", 0), ("U_T", T)):
        at[f"{k} exponent"] = [float(v)]
    at["a-scale exponent"] = [float(a)]
    at["h-scale exponent"] = [0.0]
    if physical is not None:
        at["Value stored as physical"] = [int(physical)]


SWIFT_FIELDS = {  # name: (key in particles(), cgs factor, exponents)
    "Coordinates": ("pos", MPC, dict(L=1, a=1)),
    "Masses": ("mass", MSUN10, dict(M=1)),
    "SmoothingLengths": ("hsml", MPC, dict(L=1, a=1)),
    "Velocities": ("vel", KMS, dict(L=1, t=-1)),
    "Densities": ("rho", MSUN10 / MPC ** 3, dict(M=1, L=-3, a=-3)),
}


def swift_header(f, n_this, n_total, nfiles=1, cosmological=True, kernel="Wendland C2",
                 virtual=False):
    h = f.create_group("Header")
    this = np.zeros(7, dtype=np.int64)
    this[0] = n_this
    tot = np.zeros(7, dtype=np.int64)
    tot[0] = n_total
    h.attrs["NumPart_ThisFile"] = this
    h.attrs["NumPart_Total"] = tot
    h.attrs["NumPart_Total_HighWord"] = np.zeros(7, dtype=np.int64)
    h.attrs["MassTable"] = np.zeros(7)
    h.attrs["BoxSize"] = [10.0, 10.0, 10.0]
    h.attrs["NumFilesPerSnapshot"] = [nfiles]
    h.attrs["Scale-factor"] = [0.5]
    h.attrs["Redshift"] = [1.0]
    h.attrs["Time"] = [0.5]
    h.attrs["Code"] = b"SWIFT"
    h.attrs["Virtual"] = [int(virtual)]
    u = f.create_group("Units")
    u.attrs["Unit length in cgs (U_L)"] = [MPC]
    u.attrs["Unit mass in cgs (U_M)"] = [MSUN10]
    u.attrs["Unit time in cgs (U_t)"] = [MPC / KMS]
    u.attrs["Unit current in cgs (U_I)"] = [1.0]
    u.attrs["Unit temperature in cgs (U_T)"] = [1.0]
    c = f.create_group("Cosmology")
    c.attrs["Cosmological run"] = [int(cosmological)]
    c.attrs["h"] = [0.6777]
    c.attrs["Omega_m"] = [0.307]
    c.attrs["Omega_lambda"] = [0.693]
    c.attrs["Scale-factor"] = [0.5]
    if kernel is not None:
        f.create_group("HydroScheme").attrs["Kernel function"] = kernel.encode()


def write_swift(path, p, lo=0, hi=None, **kw):
    hi = len(p["pos"]) if hi is None else hi
    with h5py.File(path, "w") as f:
        swift_header(f, hi - lo, len(p["pos"]), **kw)
        g = f.create_group("PartType0")
        for name, (key, cgs, ex) in SWIFT_FIELDS.items():
            swift_units(g.create_dataset(name, data=p[key][lo:hi]), cgs, **ex)


def write_swift_virtual(folder, p, nfiles=3):
    """A distributed snapshot snap_0000.<k>.hdf5 and the virtual file snap_0000.hdf5 over it."""
    n = len(p["pos"])
    bounds = [n * k // nfiles for k in range(nfiles + 1)]
    for k in range(nfiles):
        write_swift(os.path.join(folder, f"snap_0000.{k}.hdf5"), p, bounds[k], bounds[k + 1],
                    nfiles=nfiles)
    vpath = os.path.join(folder, "snap_0000.hdf5")
    with h5py.File(vpath, "w") as f:
        swift_header(f, n, n, virtual=True)
        g = f.create_group("PartType0")
        for name, (key, cgs, ex) in SWIFT_FIELDS.items():
            arr = p[key]
            layout = h5py.VirtualLayout(shape=arr.shape, dtype=arr.dtype)
            for k in range(nfiles):
                lo, hi = bounds[k], bounds[k + 1]
                # sources named relative to the virtual file, as SWIFT writes them
                layout[lo:hi] = h5py.VirtualSource(f"snap_0000.{k}.hdf5", f"PartType0/{name}",
                                                   shape=(hi - lo,) + arr.shape[1:])
            swift_units(g.create_virtual_dataset(name, layout, fillvalue=0), cgs, **ex)
    return vpath


def test_swift_file_reads_with_comoving_labels_cosmology_and_kernel_reach(tmp_path):
    p = particles()
    write_swift(tmp_path / "snap.hdf5", p)
    s = vio.read_snapshot(tmp_path / "snap.hdf5", quantity="Densities")
    np.testing.assert_array_equal(s.pos, p["pos"])
    np.testing.assert_array_equal(s.mass, p["mass"])
    # SWIFT's h times the Wendland C2 kernel's gamma: where the kernel ends
    np.testing.assert_allclose(s.hsml, p["hsml"] * 1.936492, rtol=1e-6)
    assert s.format == "swift"
    assert s.unit("length") == "cMpc" and s.unit("mass") == "10¹⁰ M☉"
    assert s.unit("Velocities") == "km/s"
    assert "a⁻³" in s.unit("Densities")
    assert s.cosmology["h"] == pytest.approx(0.6777) and s.cosmology["a"] == pytest.approx(0.5)
    assert s.box_size == pytest.approx(10.0)
    # physical cgs: comoving Mpc times a
    assert s.physical_factor("Coordinates") == pytest.approx(MPC * 0.5)
    assert s.physical_factor("Densities") == pytest.approx(MSUN10 / MPC ** 3 / 0.125)


@pytest.mark.parametrize("kw, length, gamma", [
    (dict(cosmological=False), "Mpc", 1.936492),      # no cosmology: no a in the labels
    (dict(kernel="Cubic spline (M4)"), "cMpc", 1.825742),
    (dict(kernel=None), "cMpc", 1.825742),            # SWIFT's default kernel
    (dict(kernel="Quintic spline (M6)"), "cMpc", 2.195775),
])
def test_swift_kernel_and_cosmology_choices(tmp_path, kw, length, gamma):
    p = particles(50)
    write_swift(tmp_path / "snap.hdf5", p, **kw)
    s = vio.read_snapshot(tmp_path / "snap.hdf5")
    assert s.unit("length") == length
    np.testing.assert_allclose(s.hsml, p["hsml"] * gamma, rtol=1e-6)


def test_swift_unknown_kernel_is_an_error_not_a_guess(tmp_path):
    write_swift(tmp_path / "snap.hdf5", particles(20), kernel="Gaussian")
    with pytest.raises(vio.SnapshotError, match="Kernel function 'Gaussian'"):
        vio.read_snapshot(tmp_path / "snap.hdf5")
    assert vio.describe(tmp_path / "snap.hdf5")["kernel"] == "Gaussian"  # still described


def test_swift_values_stored_as_physical_carry_no_a(tmp_path):
    p = particles(20)
    write_swift(tmp_path / "snap.hdf5", p)
    with h5py.File(tmp_path / "snap.hdf5", "r+") as f:
        f["PartType0/Densities"].attrs["Value stored as physical"] = [1]
    s = vio.read_snapshot(tmp_path / "snap.hdf5")
    assert "a" not in s.unit("Densities").replace("M☉", "")


def test_swift_virtual_file_reads_its_pieces_in_order(tmp_path, monkeypatch):
    p = particles()
    folder = tmp_path / "out"
    folder.mkdir()
    vpath = write_swift_virtual(str(folder), p)
    monkeypatch.chdir(tmp_path)  # the pieces are found beside the virtual file
    for named in (vpath, str(folder), str(folder / "snap_0000")):
        s = vio.read_snapshot(named, quantity="Velocities[2]")
        assert s.files == [vpath]
        np.testing.assert_array_equal(s.pos, p["pos"])
        np.testing.assert_array_equal(s.quantity, p["vel"][:, 2])
        np.testing.assert_allclose(s.hsml, p["hsml"] * 1.936492, rtol=1e-6)
    # a piece of the set named on its own reads the whole set the same way
    s = vio.read_snapshot(folder / "snap_0000.1.hdf5")
    np.testing.assert_array_equal(s.pos, p["pos"])
    assert vio.describe(vpath)["virtual"]


def test_swift_virtual_file_with_a_missing_piece_is_refused(tmp_path):
    vpath = write_swift_virtual(str(tmp_path), particles())
    os.remove(tmp_path / "snap_0000.2.hdf5")
    with pytest.raises(vio.SnapshotError, match=r"snap_0000\.2\.hdf5"):
        vio.read_snapshot(vpath)


# ------------------------------------------------------------------ EAGLE

EAGLE_FIELDS = {  # name: (key, cgs factor, h exponent, a exponent)
    "Coordinates": ("pos", MPC, -1.0, 1.0),
    "Mass": ("mass", MSUN10, -1.0, 0.0),
    "SmoothingLength": ("hsml", MPC, -1.0, 1.0),
    "Velocity": ("vel", KMS, 0.0, 0.5),
    "Density": ("rho", MSUN10 / MPC ** 3, 2.0, -3.0),
}


def write_eagle(path, p, lo=0, hi=None, nfiles=1):
    hi = len(p["pos"]) if hi is None else hi
    with h5py.File(path, "w") as f:
        h = f.create_group("Header")
        this = np.zeros(6, dtype=np.int32)
        this[0] = hi - lo
        tot = np.zeros(6, dtype=np.uint32)
        tot[0] = len(p["pos"])
        h.attrs["NumPart_ThisFile"] = this
        h.attrs["NumPart_Total"] = tot
        h.attrs["NumPart_Total_HighWord"] = np.zeros(6, dtype=np.uint32)
        h.attrs["MassTable"] = np.zeros(6)
        h.attrs["BoxSize"] = 10.0
        h.attrs["ExpansionFactor"] = 0.25
        h.attrs["HubbleParam"] = 0.6777
        h.attrs["Redshift"] = 3.0
        h.attrs["Time"] = 0.25
        h.attrs["NumFilesPerSnapshot"] = nfiles
        h.attrs["Omega0"] = 0.307
        g = f.create_group("PartType0")
        for name, (key, cgs, hexp, aexp) in EAGLE_FIELDS.items():
            ds = g.create_dataset(name, data=p[key][lo:hi])
            ds.attrs["CGSConversionFactor"] = cgs
            ds.attrs["h-scale-exponent"] = hexp
            ds.attrs["aexp-scale-exponent"] = aexp
            ds.attrs["VarDescription"] = b"..."


def test_eagle_files_read_with_h_and_a_in_the_labels(tmp_path):
    p = particles()
    half = N // 2
    write_eagle(tmp_path / "snap_028.0.hdf5", p, 0, half, nfiles=2)
    write_eagle(tmp_path / "snap_028.1.hdf5", p, half, N, nfiles=2)
    s = vio.read_snapshot(tmp_path / "snap_028", quantity="Density")
    np.testing.assert_array_equal(s.pos, p["pos"])
    np.testing.assert_array_equal(s.mass, p["mass"])  # from the field named Mass
    np.testing.assert_array_equal(s.hsml, p["hsml"])  # already the kernel's reach
    assert s.format == "eagle"
    assert s.unit("length") == "cMpc/h"
    assert s.unit("mass") == "10¹⁰ M☉/h"
    assert "h²" in s.unit("Density") and "a⁻³" in s.unit("Density")
    assert s.cosmology["h"] == pytest.approx(0.6777) and s.cosmology["a"] == pytest.approx(0.25)
    assert s.physical_factor("Coordinates") == pytest.approx(MPC * 0.25 / 0.6777)
    assert s.physical_factor("Density") == pytest.approx(
        MSUN10 / MPC ** 3 * 0.6777 ** 2 / 0.25 ** 3)
    d = vio.describe(tmp_path / "snap_028.0.hdf5")
    assert d["format"] == "eagle" and d["units"]["Velocity"].startswith("km/s")


def test_eagle_mass_table_is_per_h_like_the_rest(tmp_path):
    """Dark matter has no Mass dataset: its mass, from the table, is in code units per h."""
    p = particles(40)
    write_eagle(tmp_path / "snap.hdf5", p)
    with h5py.File(tmp_path / "snap.hdf5", "r+") as f:
        f.move("PartType0", "PartType1")
        del f["PartType1/Mass"]
        for key in ("NumPart_ThisFile", "NumPart_Total"):
            f["Header"].attrs[key] = np.roll(f["Header"].attrs[key], 1)
        f["Header"].attrs["MassTable"] = [0, 0.5, 0, 0, 0, 0]
        u = f.create_group("Units")
        u.attrs["UnitMass_in_g"] = MSUN10
        u.attrs["UnitLength_in_cm"] = MPC
    s = vio.read_snapshot(tmp_path / "snap.hdf5", part_type=1)
    np.testing.assert_array_equal(s.mass, 0.5)
    assert s.unit("mass") == "10¹⁰ M☉/h" and s.unit("length") == "cMpc/h"


def test_command_line_labels_swift_and_eagle_pictures(tmp_path, capsys):
    from astropy.io import fits
    p = particles()
    write_swift(tmp_path / "swift.hdf5", p)
    write_eagle(tmp_path / "eagle.hdf5", p)
    for name, length, mass in (("swift", "cMpc", "10^10 Msun"),
                               ("eagle", "cMpc/h", "10^10 Msun/h")):
        out = tmp_path / f"{name}.fits"
        status = cli.main(["render", str(tmp_path / f"{name}.hdf5"), "-o", str(out),
                           "--resolution", "16"])
        _, err = capsys.readouterr()
        assert status == 0, err
        with fits.open(out) as hdul:
            h = hdul[0].header
        assert h["LUNIT"] == length and h["MUNIT"] == mass
    for name, kind, smoothing in (
            ("swift", "[SWIFT HDF5]",
             "stored (SmoothingLengths, Wendland C2 kernel: drawn 1.93649"),
            ("eagle", "[EAGLE-style HDF5]", "stored (SmoothingLength)")):
        status = cli.main(["info", str(tmp_path / f"{name}.hdf5")])
        out, _ = capsys.readouterr()
        assert status == 0 and kind in out
        assert "cosmology  h 0.6777" in out and smoothing in out
        assert "masses" not in out  # EAGLE's field Mass holds them


@pytest.mark.parametrize("family", ["swift", "eagle"])
def test_rows_are_read_from_the_files_that_hold_them_only(tmp_path, family):
    # A share of a set (what each MPI rank reads) opens no file outside its rows: the
    # last file's datasets are gone, and a share of the first two files reads all the same.
    from vantorix.io import hdf5
    p = particles(n=90)
    names = [str(tmp_path / f"snap_0000.{k}.hdf5") for k in range(3)]
    for k, name in enumerate(names):
        if family == "swift":
            write_swift(name, p, 30 * k, 30 * k + 30, nfiles=3)
        else:
            write_eagle(name, p, 30 * k, 30 * k + 30, nfiles=3)
    counts = [hdf5.file_counts(names, 0, range(3))[k] for k in range(3)]
    whole = vio.read_snapshot(names[0], quantity="Density" if family == "eagle" else "Densities")
    with h5py.File(names[2], "a") as f:
        for name in list(f["PartType0"]):
            del f["PartType0"][name]
    quantity = "Density" if family == "eagle" else "Densities"
    part = vio.read_snapshot(names[0], quantity=quantity, rows=(10, 55), counts=counts)
    for field in ("pos", "mass", "hsml", "quantity"):
        np.testing.assert_array_equal(getattr(part, field), getattr(whole, field)[10:55])
    assert part.units == whole.units and part.format == whole.format == family
    with pytest.raises(vio.SnapshotError, match=r"snap_0000\.2\.hdf5"):
        vio.read_snapshot(names[0], quantity=quantity, rows=(10, 65), counts=counts)

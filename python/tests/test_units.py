"""Units that programs read: the readers' units with their powers of a and h, FITS
headers astropy parses, Image channels as unyt arrays, physical values, several particle
types in one picture and the line-of-sight velocity."""

import h5py
import numpy as np
import pytest
from astropy import units as au
from astropy.io import fits

import vantorix
from vantorix import io as vio
from vantorix.io.units import FieldUnit, UnitSystem

from cliruns import run
from test_families import EAGLE_FIELDS, MPC, MSUN10, particles, write_eagle, write_swift

KPC = MPC / 1e3
A, H = 0.25, 0.6777  # the EAGLE files' scale factor and h


def write_gadget(path, p, cosmological=True, types=(0,)):
    """A GADGET file: units in the header only; PartType0 gas with lengths, PartType1 dark
    matter from the mass table, PartType4 stars without lengths, each the same particles
    moved by 1000 along x... (types as asked)."""
    n = len(p["pos"])
    with h5py.File(path, "w") as f:
        h = f.create_group("Header")
        counts = np.zeros(6, np.int32)
        for t in types:
            counts[t] = n
        h.attrs["NumPart_ThisFile"] = counts
        h.attrs["NumPart_Total"] = counts.astype(np.uint32)
        h.attrs["NumPart_Total_HighWord"] = np.zeros(6, np.uint32)
        mt = np.zeros(6)
        mt[1] = 0.5
        h.attrs["MassTable"] = mt
        h.attrs["BoxSize"] = 10.0
        h.attrs["Time"] = 0.5 if cosmological else 3.0
        h.attrs["Redshift"] = 1.0 if cosmological else 0.0
        h.attrs["HubbleParam"] = 0.7
        h.attrs["Omega0"] = 0.3 if cosmological else 0.0
        h.attrs["NumFilesPerSnapshot"] = 1
        h.attrs["UnitLength_in_cm"] = KPC
        h.attrs["UnitMass_in_g"] = MSUN10
        h.attrs["UnitVelocity_in_cm_per_s"] = 1e5
        for t in types:
            g = f.create_group(f"PartType{t}")
            g["Coordinates"] = p["pos"]
            g["Velocities"] = p["vel"]
            if t != 1:
                g["Masses"] = p["mass"]
            if t == 0:
                g["SmoothingLength"] = p["hsml"]
                g["Density"] = p["rho"]


# ---------------------------------------------------------------- readers

@pytest.mark.parametrize("family", ["gadget", "swift", "eagle"])
def test_readers_give_field_units_with_powers_of_a_and_h(tmp_path, family):
    p = particles(50)
    path = tmp_path / "snap.hdf5"
    {"gadget": write_gadget, "swift": write_swift, "eagle": write_eagle}[family](path, p)
    s = vio.read_snapshot(path)
    a, h = {"gadget": (0.5, 0.7), "swift": (0.5, 0.6777), "eagle": (A, H)}[family]
    length, mass = s.field_unit("length"), s.field_unit("mass")
    # comoving lengths (a¹); GADGET and EAGLE per h, SWIFT not
    expect = {"gadget": (KPC, 1, -1), "swift": (MPC, 1, 0), "eagle": (MPC, 1, -1)}[family]
    assert (length.cgs, length.a, length.h) == pytest.approx(expect)
    assert length.dims == (1, 0, 0, 0) and mass.dims == (0, 1, 0, 0)
    assert mass.h == (0 if family == "swift" else -1)
    assert s.unit_system.a == pytest.approx(a) and s.unit_system.h == pytest.approx(h)
    assert s.cosmology_factor("length") == pytest.approx(a * h ** length.h)
    vel = s.field_unit("Velocity" if family == "eagle" else "Velocities")
    assert vel.dims == (1, 0, -1, 0) and vel.cgs == pytest.approx(1e5)
    assert vel.a == {"gadget": 0.5, "swift": 0.0, "eagle": 0.5}[family]  # GADGET's sqrt(a)


def test_a_gadget_run_without_cosmology_has_no_a_or_h(tmp_path):
    write_gadget(tmp_path / "s.hdf5", particles(20), cosmological=False)
    s = vio.read_snapshot(tmp_path / "s.hdf5")
    assert not s.field_unit("length").cosmological and s.unit("length") == "kpc"
    assert s.to_physical().pos is s.pos or np.array_equal(s.to_physical().pos, s.pos)


def test_every_type_keeps_its_units(tmp_path):
    """Dark matter from the mass table and a type written without unit attributes borrow
    the units the file states elsewhere."""
    p = particles(30)
    write_gadget(tmp_path / "g.hdf5", p, types=(0, 1, 4))
    for t in (1, 4):
        s = vio.read_snapshot(tmp_path / "g.hdf5", part_type=t)
        assert s.unit("length") == "ckpc/h" and s.unit("mass") == "10¹⁰ M☉/h"
    # the sample's units are on PartType0's datasets only: a copy as PartType4 borrows them
    path = vantorix.sample.write_sample(str(tmp_path / "sample.hdf5"), n=8)[0]
    with h5py.File(path, "r+") as f:
        g = f.create_group("PartType4")
        for name in ("Coordinates", "Masses", "Velocities"):
            g[name] = f["PartType0"][name][...]
        counts = f["Header"].attrs["NumPart_ThisFile"]
        counts[4] = counts[0]
        f["Header"].attrs["NumPart_ThisFile"] = counts
        f["Header"].attrs["NumPart_Total"] = counts.astype(np.uint32)
    s = vio.read_snapshot(path, part_type=4)
    assert s.unit("length") == "cMpc/h" and s.field_unit("Masses").h == -1


# ---------------------------------------------------------------- unit records

@pytest.mark.parametrize("unit, fits_text", [
    (FieldUnit(MPC, 1, a=1, h=-1), "Mpc"),
    (FieldUnit(MSUN10, 0, 1) / FieldUnit(KPC, 1) ** 2, "10**10 solMass kpc-2"),
    (FieldUnit(1.989e43, 0, 1), "10**10 solMass"),           # GADGET's constant
    (FieldUnit(1e5, 1, 0, -1), "km s-1"),
    (FieldUnit(1e10, 2, 0, -2), "km2 s-2"),
    (FieldUnit(MSUN10 / MPC ** 3, -3, 1, a=-3, h=2), "10**10 solMass Mpc-3"),
    (FieldUnit(MSUN10 / (MPC / 1e5), 0, 1, -1), "10**10 solMass Mpc-1 km s-1"),
    (FieldUnit(1.0, temperature=1), "K"),
])
def test_fits_units_parse_in_astropy_and_hold_the_factor(unit, fits_text):
    text, factor = unit.fits()
    assert text == fits_text and factor == 1.0
    parsed = au.Unit(text, format="fits")
    cgs = parsed.cgs
    assert cgs.scale == pytest.approx(unit.cgs, rel=1e-3)
    assert au.Unit(text, format="generic") == parsed


def test_unnamed_unit_is_cgs_with_its_factor():
    text, factor = FieldUnit(3.2e21, 1).fits()
    assert (text, factor) == ("cm", 3.2e21)
    u, scale = UnitSystem().unyt_unit(FieldUnit(3.2e21, 1))
    assert str(u) == "cm" and scale == 3.2e21


def test_unyt_units_are_exact_and_survive_arithmetic():
    L = FieldUnit(MPC, 1, a=1, h=-1)
    M = FieldUnit(MSUN10, 0, 1, h=-1)
    system = UnitSystem(A, H, length=L, mass=M)
    from unyt import unyt_array
    for fu, name in ((M / L ** 2, "code_mass/code_length**2"),
                     (FieldUnit(MSUN10 / MPC ** 3, -3, 1, a=-3, h=2), "code_mass/code_length**3")):
        unit, scale = system.unyt_unit(fu)
        assert str(unit) == name and scale == 1.0
        x = unyt_array(np.full(4, 2.0, np.float32), unit)
        # to physical cgs: the stored value times cgs a^a h^h
        expect = 2.0 * fu.cgs * fu.factor(A, H)
        assert float(x.in_cgs()[0]) == pytest.approx(expect, rel=1e-5)
        for y in (x * 3, x.mean(), x.sum(), x / 2, x + x, np.sqrt(x * x)):
            assert float(y.in_cgs().v.max() / y.v.max()) == pytest.approx(
                fu.cgs * fu.factor(A, H), rel=1e-5)
        phys, pscale = system.unyt_unit(fu, physical=True)
        assert "code" not in str(phys)
        assert float(x.to(phys).v[0]) == pytest.approx(2.0 * pscale, rel=1e-5)


# ---------------------------------------------------------------- FITS headers

@pytest.mark.parametrize("family", ["gadget", "swift", "eagle"])
@pytest.mark.parametrize("physical", [False, True], ids=["stored", "physical"])
def test_fits_headers_parse_and_hold_a_and_h(tmp_path, capsys, family, physical):
    p = particles(200)
    path = tmp_path / "snap.hdf5"
    {"gadget": write_gadget, "swift": write_swift, "eagle": write_eagle}[family](path, p)
    q = {"gadget": "Density", "swift": "Densities", "eagle": "Density"}[family]
    out = tmp_path / "o.fits"
    status, _, err = run(capsys, "render", path, "-o", out, "--quantity", q, "--resolution", "24",
                         *(["--physical"] if physical else []))
    assert status == 0, err
    with fits.open(out) as hdul:
        h, cube = hdul[0].header, hdul[0].data
    snap = vio.read_snapshot(path)
    a, hh = snap.unit_system.a, snap.unit_system.h
    assert h["AEXP"] == pytest.approx(a) and h["HUBBLE"] == pytest.approx(hh)
    assert h["PHYSICAL"] is physical
    for key, prefix in (("BUNIT", "B"), ("QUNIT", "Q"), ("CUNIT1", "C"), ("CUNIT2", "C")):
        unit = au.Unit(h[key], format="fits")  # every unit parses
        # stored value x TOCGS x a^AEXP x h^HEXP is cgs, and the unit says the same
        assert unit.cgs.scale == pytest.approx(h[f"{prefix}TOCGS"], rel=1e-3)
        if physical:
            assert h[f"{prefix}AEXP"] == 0 and h[f"{prefix}HEXP"] == 0
    L = snap.field_unit("length")
    assert (h["CAEXP"], h["CHEXP"]) == ((0, 0) if physical else (L.a, L.h))
    # the mass drawn: the weight plane over the box, times the pixel area, in physical cgs
    mass = float(np.sum(snap.mass, dtype=np.float64)) * snap.field_unit("mass").cgs \
        * snap.cosmology_factor("mass")
    drawn = float(cube[0].sum(dtype=np.float64)) * h["CDELT1"] * h["CDELT2"] * h["BTOCGS"] \
        * h["CTOCGS"] ** 2 * a ** (h["BAEXP"] + 2 * h["CAEXP"]) * hh ** (h["BHEXP"] + 2 * h["CHEXP"])
    assert drawn == pytest.approx(mass, rel=1e-3)


# ---------------------------------------------------------------- Image channels

def test_image_channels_carry_the_snapshots_units(tmp_path):
    p = particles(300)
    write_eagle(tmp_path / "e.hdf5", p)
    img = vantorix.render_snapshot(tmp_path / "e.hdf5", quantity="Density", resolution=32,
                                   isolated=False)
    assert str(img.weight.units) == "code_mass/code_length**2"
    assert img.weight_unit == "10¹⁰ M☉/h / (cMpc/h)²" and img.length_unit == "cMpc/h"
    # the mass drawn over the box is the particles' physical mass
    area = (img.pixel_size * MPC * A / H) ** 2
    total = float((img.weight.to("g/cm**2") * area).sum())
    assert total == pytest.approx(float(p["mass"].sum()) * MSUN10 / H, rel=1e-3)
    # arithmetic keeps the unit; the plain numbers are still the stored ones
    doubled = img.weight * 2
    assert doubled.units == img.weight.units
    assert isinstance(img.weight, np.ndarray) and img.weight.dtype == np.float32
    ratio = img.weight / img.weight_attenuated.max()
    assert ratio.units.is_dimensionless
    assert float(img.quantity.to("g/cm**3").max()) == pytest.approx(
        float(img.quantity.max()) * EAGLE_FIELDS["Density"][1] * H ** 2 / A ** 3, rel=1e-3)
    # physical values: the same picture in physical units
    phys = vantorix.render_snapshot(tmp_path / "e.hdf5", resolution=32, physical=True,
                                    isolated=False)
    assert "code" not in str(phys.weight.units) and phys.weight_unit == "10¹⁰ M☉ / (Mpc)²"
    np.testing.assert_allclose(phys.extent, np.array(img.extent) * A / H, rtol=1e-5)
    np.testing.assert_allclose(phys.weight.to("Msun/kpc**2").v, img.weight.to("Msun/kpc**2").v,
                               rtol=2e-3, atol=1e-6 * float(img.weight.to("Msun/kpc**2").max()))


def test_unyt_inputs_give_unyt_channels(rng):
    import unyt
    pos = unyt.unyt_array(rng.normal(scale=0.2, size=(500, 3)), "kpc")
    mass = unyt.unyt_array(np.full(500, 1e5), "Msun")
    img = vantorix.render(pos.to("pc"), mass, resolution=16, extent=(-1000, 1000, -1000, 1000),
                          isolated=False)
    assert str(img.weight.units) == "Msun/pc**2"
    same = vantorix.render(pos, mass, resolution=16, extent=unyt.unyt_array([-1, 1, -1, 1], "kpc"),
                           isolated=False)
    np.testing.assert_allclose(same.weight.to("Msun/pc**2").v, img.weight.v, rtol=1e-4,
                               atol=1e-6 * float(img.weight.max()))
    plain = vantorix.render(np.asarray(pos), 1.0, resolution=8, isolated=False)
    assert type(plain.weight) is np.ndarray and plain.units is None


# ---------------------------------------------------------------- several types

def test_several_types_are_summed_each_with_its_own_lengths(tmp_path, capsys):
    p = particles(200)
    path = tmp_path / "g.hdf5"
    write_gadget(path, p, types=(0, 1, 4))
    with h5py.File(path, "r+") as f:  # stars elsewhere: their own neighbours are far apart
        f["PartType4/Coordinates"][...] = p["pos"] * 0.5 + 2.5
    s = vio.read_snapshot(path, part_type=(0, 4), quantity="Velocities[2]")
    assert s.n == 400 and set(s.types) == {0, 4}
    np.testing.assert_array_equal(s.hsml[:200], p["hsml"])
    assert not s.hsml[200:].any()  # the stars have none: computed later from their own
    h = vantorix.pipeline.snapshot.type_lengths(s, 8, isolated=False)
    stars_alone = vantorix.smoothing_lengths(s.pos[200:], 8, isolated=False)
    np.testing.assert_array_equal(h[200:], stars_alone)
    np.testing.assert_array_equal(h[:200], p["hsml"])
    np.testing.assert_array_equal(vio.read_field(s, "Velocities")[200:], p["vel"])
    # the command line: the picture holds both types' mass, in the file's units
    out = tmp_path / "both.fits"
    status, _, err = run(capsys, "render", path, "-o", out, "--part-type", "0,4",
                         "--resolution", "32", "--no-periodic", "--extent", "-2,12,-2,12")
    assert status == 0, err
    with fits.open(out) as hdul:
        cube, hd = hdul[0].data, hdul[0].header
    total = float(cube[0].sum(dtype=np.float64)) * hd["CDELT1"] ** 2
    assert total == pytest.approx(2 * float(p["mass"].sum()), rel=1e-3)
    assert au.Unit(hd["BUNIT"], format="fits") == au.Unit("10**10 solMass kpc-2")
    assert (hd["BHEXP"], hd["CAEXP"]) == (1.0, 1.0)
    # the lengths command gives both types' lengths in file order, each from its own kind
    status, _, err = run(capsys, "hsml", path, "-o", tmp_path / "h.npy", "--part-type", "0,4",
                         "--ngb", "8", "--no-periodic")
    assert status == 0, err
    np.testing.assert_array_equal(np.load(tmp_path / "h.npy"), h)
    # a series of such snapshots: every type must be there, and each frame sums them
    from vantorix import movie
    entries = movie.check_series([path], part_type=(0, 4))
    assert entries[0].count == 400
    with pytest.raises(ValueError, match="no PartType5 particles"):
        movie.check_series([path], part_type=(0, 5))
    frame = next(movie.render_series([path], part_type=(0, 4), resolution=16,
                                     extent=(-2, 12, -2, 12), n_neighbours=8, isolated=False))
    px = frame.pixel_size
    assert float(frame.weight.sum(dtype=np.float64)) * px * px == pytest.approx(
        2 * float(p["mass"].sum()), rel=1e-3)
    # dark matter alone keeps its units too; a type missing the quantity is named
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "dm.png", "--part-type", "1",
                         "--resolution", "16")
    assert status == 0, err
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "x.png", "--part-type", "0,1",
                         "--quantity", "Density")
    assert status == 1 and "PartType1/Density" in err


# ---------------------------------------------------------------- line-of-sight velocity

def test_los_velocity_along_the_camera_less_the_mean_about_the_centre(tmp_path, capsys):
    """Two clumps, the left one moving towards -z faster than the right: seen down -z
    (positive away from the camera) the left recedes, about their mean velocity."""
    rng = np.random.default_rng(5)
    n = 400
    pos = np.concatenate([rng.normal((3, 5, 5), 0.3, (n, 3)), rng.normal((7, 5, 5), 0.3, (n, 3))])
    vel = np.zeros((2 * n, 3))
    vel[:n, 2], vel[n:, 2] = -110.0, -90.0
    path = tmp_path / "two.hdf5"
    vio.write_snapshot(path, pos, np.ones(2 * n), fields={"Velocities": vel},
                       units={"UnitLength_in_cm": KPC, "UnitMass_in_g": MSUN10,
                              "UnitVelocity_in_cm_per_s": 1e5})
    for centre, (left, right) in ((None, (110, 90)), ("5,5,5", (10, -10))):
        out = tmp_path / "los.npy"
        extra = ["--centre", centre, "--radius", "10"] if centre else []
        status, _, err = run(capsys, "render", path, "-o", out, "--quantity", "los-velocity",
                             "--extent", "0,10,0,10", "--resolution", "20", *extra)
        assert status == 0, err
        q = np.load(out)[2]
        assert q[10, 6] == pytest.approx(left, rel=1e-4) and q[10, 13] == pytest.approx(right, rel=1e-4)
    img = vantorix.render_snapshot(path, quantity="los-velocity", centre=(5, 5, 5), radius=10,
                                   extent=(0, 10, 0, 10), resolution=20, isolated=False)
    assert str(img.quantity.units) == "km/s" and float(img.quantity[10, 6]) == pytest.approx(10, rel=1e-4)
    status, _, err = run(capsys, "render", path, "-o", tmp_path / "x.npy", "--quantity",
                         "los-velocity", "--centre", "5,5,5")
    assert status == 2 and "--radius" in err


# ---------------------------------------------------------------- what users read

def test_reprs_and_plot_labels_say_the_units(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    p = particles(300)
    write_eagle(tmp_path / "e.hdf5", p)
    snap = vio.read_snapshot(tmp_path / "e.hdf5", quantity="Density")
    text = repr(snap)
    assert len(text) < 200 and "300 PartType0" in text and "cMpc/h" in text and "[" not in text
    img = vantorix.render_snapshot(snap, quantity="Density", resolution=32, isolated=False)
    # the mass drawn over the whole box, in the mass unit (not a pixel sum)
    assert f"mass drawn={float(p['mass'].sum()):.4g}"[:14] in repr(img)
    assert "10¹⁰ M☉/h" in repr(img)
    ax = Figure().add_subplot()
    img.plot(ax)
    assert ax.get_xlabel() == "x [cMpc/h]" and ax.get_ylabel() == "y [cMpc/h]"
    assert ax.images[0].colorbar.ax.get_ylabel() == "surface density [10¹⁰ M☉/h / (cMpc/h)²]"
    ax = Figure().add_subplot()
    img.plot(ax, channel="quantity")
    assert ax.images[0].colorbar.ax.get_ylabel().startswith("mean Density [")

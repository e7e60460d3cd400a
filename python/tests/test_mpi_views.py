"""Views of a snapshot under mpirun beyond the plain projection: physical values,
several particle types (each with its own lengths), a field as the weight, face-on and
edge-on views, the line-of-sight velocity and slices. With one thread per rank the images are one process's bit for bit."""

import numpy as np
import pytest

from test_mpi import cli, one_process, pytestmark  # noqa: F401 (the mpirun skip)

KPC, MSUN10 = 3.085678e21, 1.989e43


def write_set(stem, rng, counts):
    """A cosmological GADGET set of len(counts) files; counts[i] = (gas, stars) of
    file i (a file without stars has no PartType4 group). Gas carries no lengths but a
    Density, stars lie in a clump of their own; every particle moves."""
    import h5py
    total = np.sum(counts, axis=0)
    for i, (ng, ns) in enumerate(counts):
        with h5py.File(f"{stem}.{i}.hdf5", "w") as f:
            h = f.create_group("Header")
            this = np.zeros(6, np.int32)
            this[0], this[4] = ng, ns
            tot = np.zeros(6, np.uint32)
            tot[0], tot[4] = total
            h.attrs.update({"NumPart_ThisFile": this, "NumPart_Total": tot,
                            "NumPart_Total_HighWord": np.zeros(6, np.uint32),
                            "MassTable": np.zeros(6), "BoxSize": 10.0, "Time": 0.5,
                            "Redshift": 1.0, "HubbleParam": 0.7, "Omega0": 0.3,
                            "NumFilesPerSnapshot": len(counts), "UnitLength_in_cm": KPC,
                            "UnitMass_in_g": MSUN10, "UnitVelocity_in_cm_per_s": 1e5})
            for t, n, where, spread in ((0, ng, 5.0, 2.5), (4, ns, 3.0, 0.6)):
                if n == 0:
                    continue
                g = f.create_group(f"PartType{t}")
                g["Coordinates"] = (np.clip(rng.normal(where, spread, (n, 3)), 0.01, 9.99)
                                    .astype(np.float32))
                g["Velocities"] = rng.normal(0, 80, (n, 3)).astype(np.float32)
                g["Masses"] = rng.uniform(0.5, 1.5, n).astype(np.float32)
                if t == 0:
                    g["Density"] = rng.uniform(0.01, 2.0, n).astype(np.float32)


@pytest.fixture(scope="module")
def typed(tmp_path_factory):
    d = tmp_path_factory.mktemp("mpiviews")
    write_set(str(d / "mix"), np.random.default_rng(6), [(1800, 300), (1500, 0), (1700, 500)])
    return d


CASES = {
    "types-physical": ["--part-type", "0,4", "--physical", "--resolution", "48"],
    "los-about-centre": ["--part-type", "0,4", "--quantity", "los-velocity", "--centre", "3,3,3",
                         "--radius", "2", "--axis", "x", "--resolution", "40"],
    "los-perspective": ["--quantity", "los-velocity", "--camera", "5,5,-12", "--look-at", "5,5,5",
                        "--fov", "50", "--physical", "--resolution", "40"],
    # each rank's share of the field deposited, also in the optical depth and the slice
    "weight-quantity-tau": ["--weight", "Density", "--quantity", "Velocities[2]", "--tau", "auto",
                            "--resolution", "40"],
    "weight-slice": ["--weight", "Density", "--axis", "x", "--slice", "4", "--resolution", "40"],
    # the rotation from the angular momentum summed over every rank
    "face-on-types": ["--part-type", "0,4", "--face-on", "--centre", "3,3,3", "--radius", "2",
                      "--resolution", "40"],
    "edge-on-weight-los": ["--edge-on", "--centre", "5,5,5", "--radius", "3", "--weight",
                           "Density", "--quantity", "los-velocity", "--resolution", "40"],
    # the sphere across the box's face: its particles at their nearest images
    "face-on-across-a-face-slice": ["--face-on", "--centre", "0.5,5,5", "--radius", "2.5",
                                    "--slice", "0.2", "--resolution", "40"],
    "slice-types": ["--part-type", "0,4", "--axis", "y", "--slice", "3", "--resolution", "40"],
    # across the box's faces: the plane cuts copies of the particles too
    "slice-oblique-copies": ["--camera", "20,14,9", "--look-at", "5,5,5", "--slice", "0.5",
                             "--extent", "-7", "7", "-7", "7", "--quantity", "los-velocity",
                             "--resolution", "40"],
}


@pytest.mark.parametrize("ranks", [1, 2, 3])
@pytest.mark.parametrize("case", list(CASES))
def test_transformed_reads_render_what_one_process_renders(typed, case, ranks):
    args = ["render", "mix.0.hdf5", *CASES[case]]
    name = f"{case}{ranks}.npy"
    one = one_process(args + ["-o", "one_" + name], typed)
    assert one.returncode == 0, one.stderr
    proc = cli(ranks, args + ["-o", name], typed)
    assert proc.returncode == 0, proc.stderr
    got, want = np.load(typed / name), np.load(typed / ("one_" + name))
    assert want[0].any() and ("los" not in " ".join(CASES[case]) or np.abs(want[2]).max() > 1)
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    assert len(proc.stdout.splitlines()) == len(one.stdout.splitlines())


def test_a_rotated_view_of_an_empty_sphere_fails_as_in_one_process(typed):
    """The region's checks are over every rank: one message, one process's, no rank
    named and no output."""
    args = ["render", "mix.0.hdf5", "--edge-on", "--centre", "9.9,0.1,9.9", "--radius", "0.05",
            "-o", "empty.npy"]
    one = one_process(args, typed)
    assert one.returncode == 1 and "no particle lies within radius" in one.stderr
    proc = cli(3, args, typed)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[0] == one.stderr.strip()  # then mpirun's own lines
    assert not (typed / "empty.npy").exists()

"""vantorix.mpi under mpirun on this machine: shared memory and loopback only.

Each rank count runs mpi_cases.py once; rank 0 compares with one process on all
particles. With one thread per rank the lengths and images must be the
one-process ones bit for bit."""

import json
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(shutil.which("mpirun") is None, reason="needs openmpi-bin")

# OpenMPI kept to this machine: shared memory and loopback, run as root if need be,
# more ranks than cores allowed. Set here, for the child only.
MPI_ENV = {
    "OMPI_MCA_btl": "self,vader",
    "OMPI_MCA_btl_tcp_if_include": "lo",
    "OMPI_MCA_oob_tcp_if_include": "lo",
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    # Shared memory without cross-process copies, which containers often forbid.
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


def mpirun(ranks, args, threads=1, timeout=150, network=None, **kw):
    env = dict(os.environ, **MPI_ENV, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.path.dirname(HERE) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    if network:
        env["OMPI_MCA_btl"] = network
    cmd = ["mpirun", "-n", str(ranks), "-x", "OMP_NUM_THREADS", sys.executable] + list(args)
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)


RUNS = {"1": (1, 1), "2": (2, 1), "3": (3, 1), "4": (4, 1), "2x2threads": (2, 2)}


@pytest.fixture(scope="module", params=list(RUNS))
def run(request, tmp_path_factory):
    ranks, threads = RUNS[request.param]
    where = tmp_path_factory.mktemp(f"mpi{request.param}")
    out = where / "found.json"
    proc = mpirun(ranks, [os.path.join(HERE, "mpi_cases.py"), str(out), str(where)], threads)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    found = json.loads(out.read_text())
    found["threads"] = threads
    return found


def test_ranks_and_mpi4py_only_when_needed(run):
    assert run["mpi4py_loaded"] == (run["ranks"] > 1)


@pytest.mark.parametrize("case", ["lengths", "lengths_given", "lengths_given_on_one_rank",
                                  "lengths_all_on_rank0",
                                  "lengths_two_particles", "lengths_hmax", "lengths_hmax_most",
                                  "periodic_lengths", "periodic_lengths_hmax"])
def test_lengths_are_the_one_process_ones_bit_for_bit(run, case):
    assert run[case]["identical"]
    if case == "lengths" and run["ranks"] > 1:  # the later rounds' regions were tried too
        assert run[case]["rounds"] >= 2


@pytest.mark.parametrize("case", ["ortho", "ortho_tau", "ortho_mirrored", "perspective_tau",
                                  "given_hsml", "given_hsml_no_quantity",
                                  "one_mass_one_quantity", "one_value_on_one_rank",
                                  "one_value_differing", "clump", "all_on_rank0", "periodic_cell",
                                  "periodic_wide", "periodic_perspective",
                                  "periodic_inside_wide"])
def test_images_match_one_process(run, case):
    found = run[case]
    assert found["extent"] and found["depth"] and found["hsml"] and found["in_view"]
    if run["threads"] == 1:
        assert found["identical"]
    else:  # threads add deposits in varying order, in one process too
        assert found["worst"] <= 1e-5
    assert len(found["columns"]) == run["ranks"] and min(found["columns"]) >= 1


@pytest.mark.parametrize("case", ["clump", "periodic_cell"])
def test_each_rank_draws_into_a_grid_of_its_band_alone(run, case):
    # Round extents: the bands' edges are the image's pixel edges in float32.
    assert run[case]["grid"] == run[case]["columns"]


def test_exchanges_bring_every_rank_its_rows_in_sending_order(run):
    if run["ranks"] == 1:
        pytest.skip("one process exchanges nothing")
    assert run["exchange"]["every_rank"]


def test_a_failing_rank_stops_every_rank_with_one_message(run):
    messages = run["failure"]["messages"]
    assert len(set(messages)) == 1
    if run["ranks"] > 1:
        assert messages[0].startswith(f"rank {run['ranks'] - 1}: pos holds 1 non-finite")
    messages = run["read_missing"]["messages"]
    assert len(set(messages)) == 1 and "missing: no such file" in messages[0]


@pytest.mark.parametrize("step", ["lengths", "render"])
def test_a_rank_failing_before_any_collective_stops_every_rank(run, step):
    if run["ranks"] != 3:
        pytest.skip("tried at three ranks")
    found = run[f"inject_{step}"]
    assert found["checks"] > 20 and found["tried"] == found["checks"]
    assert found["stray"] == []


def test_neighbours_beyond_half_the_period_are_refused_on_several_ranks(run):
    messages = run["periodic_sparse"]["messages"]
    if run["ranks"] == 1:
        assert messages == [None]  # one process searches the whole box around them
    else:
        assert len(set(messages)) == 1 and "beyond half the period" in messages[0]


@pytest.mark.parametrize("case, files", [("read_set", 5), ("read_one", 1)])
def test_each_rank_reads_an_equal_share(run, case, files):
    found = run[case]
    assert found["identical"] and found["total"] == 6000 and found["files"] == files
    assert max(found["sizes"]) - min(found["sizes"]) <= 1 and len(found["sizes"]) == run["ranks"]


@pytest.mark.parametrize("case, family", [("read_swift_set", "swift"), ("read_swift_virtual", "swift"),
                                          ("read_eagle", "eagle")])
def test_every_hdf5_family_is_read_in_shares_with_its_own_names_and_units(run, case, family):
    found = run[case]
    assert found["identical"] and found["labels"] and found["format"] == family
    assert found["total"] == 1001 and sum(found["sizes"]) == 1001
    assert max(found["sizes"]) - min(found["sizes"]) <= 1 and len(found["sizes"]) == run["ranks"]


# --------------------------------------------------------------------------- command line

def cli(ranks, args, cwd, threads=1, **kw):
    return mpirun(ranks, ["-m", "vantorix"] + list(args), threads, cwd=cwd, **kw)


def one_process(args, cwd):
    env = dict(os.environ, OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.dirname(HERE) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-m", "vantorix"] + list(args), cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def snapdir(tmp_path_factory):
    import numpy as np
    from vantorix import io as vio
    d = tmp_path_factory.mktemp("mpicli")
    rng = np.random.default_rng(2)
    n = 20000
    pos = np.concatenate([rng.normal(0.4, 0.04, (n // 2, 3)), rng.uniform(0, 1, (n - n // 2, 3))])
    fields = {"Density": rng.uniform(1, 2, n)}
    vio.write_snapshot(d / "set", pos, mass=np.full(n, 1.0 / n), fields=fields, nfiles=5,
                       box_size=1.0)
    vio.write_snapshot(d / "bad", pos, mass=np.full(n, 1.0 / n), fields=fields, nfiles=5,
                       box_size=1.0)
    (d / "bad.3.hdf5").write_bytes(b"not hdf5")
    rng2 = np.random.default_rng(3)
    vio.write_snapshot(d / "big.hdf5", rng2.uniform(0, 1, (1_500_000, 3)).astype(np.float32),
                       mass=np.full(1_500_000, 1e-6, dtype=np.float32), box_size=1.0)
    return d


@pytest.mark.parametrize("ranks, args", [
    (4, ["render", "set", "--quantity", "Density", "--tau", "auto", "--resolution", "160"]),
    (3, ["render", "set", "--fov", "50", "--camera", "0.5,0.5,2.5", "--tau", "3", "--slices", "8",
         "--resolution", "120"]),
    (3, ["render", "set", "--tau", "auto", "--resolution", "96", "--no-periodic"]),
    (3, ["render", "set", "--fov", "40", "--camera", "0.5,0.5,2.2", "--tau", "auto",
         "--resolution", "64"]),
    (2, ["render", "set", "--no-periodic", "--axis", "y", "--resolution", "90"]),
    (2, ["hsml", "set"]),
    (3, ["hsml", "set", "--no-periodic"]),
])
def test_command_line_writes_what_one_process_writes(snapdir, ranks, args):
    import numpy as np
    name = f"{args[0]}{ranks}{len(args)}.npy"
    one = one_process(args + ["-o", "one_" + name], snapdir)
    assert one.returncode == 0, one.stderr
    proc = cli(ranks, args + ["-o", name], snapdir)
    assert proc.returncode == 0, proc.stderr
    assert np.array_equal(np.load(snapdir / name), np.load(snapdir / ("one_" + name)))
    lines = proc.stdout.splitlines()
    assert len(lines) == len(one.stdout.splitlines())  # rank 0 alone reports
    assert f"on {ranks} ranks" in proc.stdout and "balance" in proc.stdout
    assert proc.stderr == ""


def test_ranks_over_tcp_on_loopback_write_what_one_process_writes(snapdir):
    # No shared memory between the ranks: every message takes the network path.
    import numpy as np
    for args in (["hsml", "set"], ["render", "set", "--tau", "auto", "--resolution", "80"]):
        name = f"tcp_{args[0]}.npy"
        one = one_process(args + ["-o", "one_" + name], snapdir)
        assert one.returncode == 0, one.stderr
        proc = cli(3, args + ["-o", name], snapdir, network="self,tcp")
        assert proc.returncode == 0, proc.stderr
        assert np.array_equal(np.load(snapdir / name), np.load(snapdir / ("one_" + name)))


def _leftovers(d, stem):
    return [p.name for p in d.iterdir() if p.name.startswith(stem) or p.name.startswith("." + stem)]


def test_an_unreadable_file_stops_the_job_with_one_message(snapdir):
    proc = cli(3, ["render", "bad", "-o", "bad_out.png", "--no-periodic"], snapdir)
    assert proc.returncode != 0
    mine = [line for line in proc.stderr.splitlines() if line.startswith("vantorix")]
    assert mine == ["vantorix render: error: rank 0: bad.3.hdf5: not a readable HDF5 file "
                    "(no HDF5 signature)"]
    assert _leftovers(snapdir, "bad_out") == []


@pytest.mark.parametrize("command", [["hsml", "set"],
                                     ["render", "set", "--tau", "auto", "--resolution", "64"]])
def test_a_rank_failing_anywhere_ends_the_job_with_one_line(snapdir, command):
    import time
    out = f"fail_{command[0]}.npy"
    args = command + ["-o", out]
    probe = mpirun(3, [os.path.join(HERE, "mpi_fail.py"), "2", "0"] + args, cwd=snapdir)
    assert probe.returncode == 0, probe.stderr
    checks = int((snapdir / "checks.txt").read_text())
    os.unlink(snapdir / out)
    for n in sorted({1, checks // 2, checks - 1, checks}):
        t0 = time.monotonic()
        proc = mpirun(3, [os.path.join(HERE, "mpi_fail.py"), "2", str(n)] + args, cwd=snapdir)
        assert time.monotonic() - t0 < 60
        assert proc.returncode == 1, (n, proc.stderr)
        mine = [line for line in proc.stderr.splitlines() if line.startswith("vantorix")]
        assert "Traceback" not in proc.stderr and mine == [f"vantorix {command[0]}: error: rank 2: cannot allocate memory "
                        f"(injected before check {n})"], (n, proc.stderr)
        assert _leftovers(snapdir, "fail_") == [], n


def test_a_failed_rank_ends_the_job_when_a_peer_is_busy(tmp_path):
    import time
    code = ("import time\n"
            "from vantorix import mpi\n"
            "from vantorix.mpi import ranks\n"
            "comm = ranks.checked(mpi.world())\n"
            "ranks.end_job_when_stuck(1.0, 'test: ')\n"
            "def step():\n"
            "    if comm.Get_rank() == 1:\n"
            "        raise OSError('the disk went away')\n"
            "    time.sleep(120)\n"
            "ranks.together(comm, step)\n")
    t0 = time.monotonic()
    proc = mpirun(2, ["-c", code], timeout=100)
    assert time.monotonic() - t0 < 30
    assert proc.returncode != 0
    assert proc.stderr.splitlines()[0] == "test: rank 1: the disk went away"


def test_a_killed_rank_ends_the_job_without_output(snapdir):
    import signal
    import time
    env = dict(os.environ, **MPI_ENV, OMP_NUM_THREADS="1",
               PYTHONPATH=os.path.dirname(HERE) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out_name = f"killed{os.getpid()}.npy"  # also finds this job's ranks among the machine's
    proc = subprocess.Popen(["mpirun", "-n", "3", "-x", "OMP_NUM_THREADS", sys.executable, "-m",
                             "vantorix", "render", "big.hdf5", "-o", out_name, "--no-periodic"],
                            cwd=snapdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline().startswith("read 1500000 particles")
        victim = None
        for _ in range(200):
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        environ = f.read().split(b"\0")
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        cmd = f.read()
                except OSError:
                    continue
                if b"OMPI_COMM_WORLD_RANK=2" in environ and out_name.encode() in cmd:
                    victim = int(pid)
            if victim:
                break
            time.sleep(0.05)
        assert victim, "rank 2 not found"
        os.kill(victim, signal.SIGKILL)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode != 0
    assert "rank 2" in err and "signal 9" in err
    assert _leftovers(snapdir, "killed") == []

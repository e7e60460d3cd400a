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
}


def mpirun(ranks, args, threads=1, timeout=150, **kw):
    env = dict(os.environ, **MPI_ENV, OMP_NUM_THREADS=str(threads),
               PYTHONPATH=os.path.dirname(HERE) + os.pathsep + os.environ.get("PYTHONPATH", ""))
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


@pytest.mark.parametrize("case", ["lengths", "lengths_given", "lengths_all_on_rank0",
                                  "lengths_two_particles"])
def test_lengths_are_the_one_process_ones_bit_for_bit(run, case):
    assert run[case]["identical"]


def test_binding_hmax_differs_only_where_one_side_gave_hmax(run):
    found = run["lengths_hmax"]
    if run["ranks"] == 1:
        assert found["identical"]
    assert found["only_at_cap"]
    assert found["largest"] < 0.5  # a length stops below about 1.39 Hmax


@pytest.mark.parametrize("case", ["ortho", "ortho_tau", "perspective_tau", "given_hsml", "clump",
                                  "all_on_rank0"])
def test_images_match_one_process(run, case):
    found = run[case]
    assert found["extent"] and found["depth"] and found["hsml"]
    if run["threads"] == 1:
        assert found["identical"]
    else:  # threads add deposits in varying order, in one process too
        assert found["worst"] <= 1e-5
    assert len(found["columns"]) == run["ranks"] and min(found["columns"]) >= 1


def test_a_failing_rank_stops_every_rank_with_one_message(run):
    messages = run["failure"]["messages"]
    assert len(set(messages)) == 1
    if run["ranks"] > 1:
        assert messages[0].startswith(f"rank {run['ranks'] - 1}: pos holds 1 non-finite")
    messages = run["read_missing"]["messages"]
    assert len(set(messages)) == 1 and "missing: no such file" in messages[0]


@pytest.mark.parametrize("case, files", [("read_set", 5), ("read_one", 1)])
def test_each_rank_reads_an_equal_share(run, case, files):
    found = run[case]
    assert found["identical"] and found["total"] == 6000 and found["files"] == files
    assert max(found["sizes"]) - min(found["sizes"]) <= 1 and len(found["sizes"]) == run["ranks"]

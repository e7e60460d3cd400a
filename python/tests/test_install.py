"""`pip install ./python` alone gives a working package: the library is compiled by the
package build and installed beside it, the `vantorix` command is on the venv's PATH.

The install runs on a copy of the checkout in a fresh venv (system site packages for
numpy and friends, no index), with no VANTORIX_LIBRARY and no PYTHONPATH, from a folder
outside the checkout, so nothing but the installed files can be found.
"""

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

# The checkout without its build trees, caches and any library built before.
SKIPPED = shutil.ignore_patterns(".git", "build", "build-*", "*.egg-info", "__pycache__",
                                 ".pytest_cache", "libvantorix.so", "libvantorix_front.so", "demo-out",
                                 "out")


def _clean_env(tmp):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VANTORIX_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env["HOME"] = str(tmp)  # no per-user pip settings or caches
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["MPLBACKEND"] = "Agg"
    return env


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(venv python, venv bin folder, environment, work folder) after the install."""
    if shutil.which("cmake") is None:
        pytest.fail("cmake is needed to build the package (Debian: cmake)")
    tmp = tmp_path_factory.mktemp("install")
    src = tmp / "checkout"
    shutil.copytree(REPO, src, ignore=SKIPPED)
    env = _clean_env(tmp)
    venv = tmp / "venv"
    subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True, env=env, cwd=tmp)
    py = str(venv / "bin" / "python")
    proc = subprocess.run([py, "-m", "pip", "install", "--no-build-isolation", str(src / "python")],
                          env=env, cwd=tmp, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    # The build's scratch folders may go; the installed package must not need them.
    shutil.rmtree(src)
    work = tmp / "work"
    work.mkdir()
    return py, str(venv / "bin"), env, work


def test_installed_package_renders_with_its_own_library(installed):
    py, bindir, env, work = installed
    code = (
        "import numpy as np, vantorix, vantorix._binding.front, os, sys\n"
        "lib = vantorix.library_path()\n"
        "assert lib.startswith(sys.prefix), (lib, sys.prefix)\n"
        "helpers = vantorix._binding.front.library_path()\n"
        "assert helpers.startswith(sys.prefix), (helpers, sys.prefix)\n"
        "pos = np.random.default_rng(3).normal(size=(2000, 3))\n"
        "img = vantorix.render(pos, mass=1.0 / len(pos), extent=(-8, 8, -8, 8), resolution=64)\n"
        "total = float((img.weight.astype(np.float64) * img.pixel_size ** 2).sum())\n"
        "print(lib, total)\n")
    proc = subprocess.run([py, "-c", code], env=env, cwd=work, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    lib, total = proc.stdout.split()
    assert os.path.basename(lib) == "libvantorix.so"
    assert abs(float(total) - 1.0) < 1e-3  # the whole mass lies in view


def test_installed_command_renders_a_snapshot(installed):
    py, bindir, env, work = installed
    rng = np.random.default_rng(5)
    np.savez(work / "blob.npz", pos=rng.uniform(0, 1, size=(500, 3)), mass=np.full(500, 0.002))
    command = os.path.join(bindir, "vantorix")
    assert os.path.isfile(command)
    proc = subprocess.run([command, "render", "blob.npz", "-o", "blob.png", "--resolution", "48"],
                          env=env, cwd=work, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    with open(work / "blob.png", "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"

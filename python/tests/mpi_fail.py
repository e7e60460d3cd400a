"""The command line under mpirun with one rank failing at its n-th check (the test
switch of vantorix.mpi.ranks): ``mpi_fail.py RANK N ARGS...``. N = 0 fails nowhere
and has that rank print how many checks the command made."""

import sys

from vantorix.cli import main
from vantorix.mpi import ranks

made = []
_init = ranks.Checked.__init__


def _counting(self, comm):
    _init(self, comm)
    made.append(self)


ranks.Checked.__init__ = _counting
rank, n = int(sys.argv[1]), int(sys.argv[2])
ranks.FAIL_AT = (rank, n) if n > 0 else None
status = main(sys.argv[3:])
if n == 0 and made and made[0].Get_rank() == rank:
    print(f"checks {made[0].checks}", flush=True)
sys.exit(status)

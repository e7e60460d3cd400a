"""The command line under mpirun with one rank failing at its n-th check (the test
switch of vantorix.mpi.ranks): ``mpi_fail.py RANK N ARGS...``. N = 0 fails nowhere
and has that rank write how many checks the command made to ``checks.txt``."""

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
    with open("checks.txt", "w") as f:
        f.write(str(made[0].checks))
sys.exit(status)

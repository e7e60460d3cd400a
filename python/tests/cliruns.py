"""Running the command line inside a test, with its output captured."""

from vantorix import cli


def run(capsys, *argv):
    """(exit status, standard output, standard error) of ``vantorix ARGV``."""
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err
